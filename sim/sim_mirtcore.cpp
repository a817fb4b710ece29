// Part of the simulated Mirt board's model (sim_models.h): the carrier and
// the board's identity pins, the CPU-board FPGA's id byte, switches and
// version, the configuration of the CPU-board FPGA (GPIO pins) and of the
// I/O board's FPGA (the CPU-board FPGA's serial and byte-wide interfaces),
// the I/O board's "FPGA loaded" test words and the front LEDs.
//
// A configuration counts as loaded when CONF_DONE is read after nCONFIG was
// pulsed and at least one byte was clocked in since; the faults "mirtfpga"
// (CPU board) and "fpga" (I/O board) keep CONF_DONE and nSTATUS low.
//
// The model's state is touched only inside register hooks and by the
// installers, both under the simulated address space's lock.
#include "OS/platform/platform.h"
#include "OS/platform/regwin.h"
#include "OS/platform/simboard.h"
#include "sim_models.h"

#include <atomic>

namespace zelplat {
namespace {

// Processor registers.
constexpr uint64_t kTimer2Status = kSimMbarBase + 0x600 + 0x2C;
constexpr uint64_t kGpio = kSimMbarBase + 0xB00;
constexpr uint64_t kGpioDataIn = kGpio + 0x14;
constexpr uint64_t kGpioIntDataIn = kGpio + 0x3C;
constexpr uint64_t kWakeDataIn = kGpio + 0x120;
constexpr uint32_t kCarrierBit = 0x100;
constexpr uint32_t kFpgaIdFlag = 0x10000;   // data-in
constexpr uint32_t kPinNConfig = 0x20;      // data-out
constexpr uint32_t kPinDclk = 0x40;         // data-out
constexpr uint32_t kPinConfDone = 0x80;     // data-in
constexpr uint32_t kPinNStatus = 0x02000000;   // wake-up data-in

// CPU-board FPGA.
constexpr uint64_t kIdByte = kSimMirtFpgaBase + 1;
constexpr uint64_t kSwitchByte = kSimMirtFpgaBase + 3;   // low byte of the 32-bit word 0
constexpr uint64_t kVersionMajor = kSimMirtFpgaBase + 4;
constexpr uint64_t kVersionMinor = kSimMirtFpgaBase + 5;
constexpr uint64_t kLedWord = kSimMirtFpgaBase + 0x10;
constexpr uint64_t kIfParallelData = kSimMirtFpgaBase + 10;
constexpr uint64_t kIfControl = kSimMirtFpgaBase + 12;
constexpr uint64_t kIfSerialData = kSimMirtFpgaBase + 14;
constexpr uint32_t kIfRelease = 0x01;   // control: the interface leaves configuration
constexpr uint32_t kIfNConfig = 0x40;   // control, written
constexpr uint32_t kIfStatus = 0x20 | 0x40;   // status, read: nSTATUS, CONF_DONE

// The version the CPU-board FPGA's image reports once loaded.
constexpr uint8_t kImageMajor = 2;
constexpr uint8_t kImageMinor = 3;

// One FPGA's configuration sequence.
struct Config {
  bool low = false;      // nCONFIG held low
  bool pulsed = false;   // nCONFIG went low and came back
  uint64_t bits = 0;     // bits clocked in since
  void NConfig(bool high) {
    if (!high) {
      low = true;
      pulsed = false;
      bits = 0;
    } else if (low) {
      low = false;
      pulsed = true;
    }
  }
  void Clock(uint64_t n) {
    if (pulsed) bits += n;
  }
  bool Done(const char* fault) const { return pulsed && bits >= 8 && !SimFault(fault); }
};

Config cpu;
Config io;
std::atomic<bool> ioLoaded{false};

// Board-type code -> id byte >> 1 (9: a carrier the board support does
// not know).
unsigned IdIndex(int type) {
  switch (type) {
    case kBoardTirv03: return 0;
    case kBoardNesh: return 1;
    case kBoardLosk: return 2;
    case kBoardTirv01: return 3;
    case kBoardWemb: return 4;
    case kBoardFrad: return 5;
    case kBoardMesk: return 6;
    case kBoardQuon02: return 7;
    case kBoardRyv: return 8;
    case kBoardQuon02B: return 10;
    case kBoardTestAdapter: return 127;
    default: return 9;
  }
}

// Front LED n (2..7) on bit kLedBits[n - 2] of the LED word.
constexpr uint16_t kLedBits[] = {0x4, 0x8, 0x1, 0x2, 0x40, 0x80};

void InstallFrontLeds() {
  RegHook h;
  h.onWrite = [](uint32_t stored, uint32_t written) {
    for (int led = 2; led <= 7; ++led) {
      uint16_t const bit = kLedBits[led - 2];
      if ((stored ^ written) & bit) FrontLedSet(led, (written & bit) ? 1 : 0);
    }
    return written;
  };
  SimSetRegHook(kLedWord, 2, h);
}

void InstallCpuConfig() {
  cpu = Config{};
  RegHook out;
  out.onWrite = [](uint32_t stored, uint32_t written) {
    cpu.NConfig((written & kPinNConfig) != 0);
    if (!(stored & kPinDclk) && (written & kPinDclk)) cpu.Clock(1);
    return written;
  };
  SimSetRegHook(kSimGpioDataOut, 4, out);
  RegHook done;
  done.onRead = [](uint32_t stored) {
    if (!cpu.Done("mirtfpga")) return stored & ~kPinConfDone;
    SimPoke(kVersionMajor, 1, kImageMajor);
    SimPoke(kVersionMinor, 1, kImageMinor);
    return stored | kPinConfDone;
  };
  SimSetRegHook(kGpioDataIn, 4, done);
  RegHook status;
  status.onRead = [](uint32_t stored) {
    return cpu.Done("mirtfpga") ? (stored | kPinNStatus) : (stored & ~kPinNStatus);
  };
  SimSetRegHook(kWakeDataIn, 4, status);
}

void InstallIoConfig() {
  io = Config{};
  ioLoaded = false;
  RegHook control;
  control.onWrite = [](uint32_t, uint32_t written) {
    // Released, the interface no longer drives nCONFIG.
    if (!(written & kIfRelease)) {
      io.NConfig((written & kIfNConfig) != 0);
      if (!(written & kIfNConfig)) ioLoaded = false;
    }
    return written;
  };
  control.onRead = [](uint32_t stored) {
    bool const done = io.Done("fpga");
    if (done) ioLoaded = true;
    return (stored & ~kIfStatus) | (done ? kIfStatus : 0);
  };
  SimSetRegHook(kIfControl, 1, control);
  RegHook serial;
  serial.onWrite = [](uint32_t, uint32_t written) {
    io.Clock(1);
    return written;
  };
  SimSetRegHook(kIfSerialData, 1, serial);
  RegHook parallel;
  parallel.onWrite = [](uint32_t, uint32_t written) {
    io.Clock(8);
    return written;
  };
  SimSetRegHook(kIfParallelData, 1, parallel);
}

// The I/O board's test words read all ones until its FPGA is loaded.
void InstallIoTestWords(int type) {
  uint32_t first;
  switch (type) {
    case kBoardTirv01: first = 1024 + 2 * 254; break;
    case kBoardLosk:
    case kBoardTirv03: first = 512 + 2 * 62; break;
    case kBoardMesk: first = 2 * 238; break;
    default: return;
  }
  RegHook h;
  h.onRead = [](uint32_t stored) { return ioLoaded.load() ? stored : 0xFFFFu; };
  SimSetRegHook(kSimIoFpgaBase + first, 2, h);
  SimSetRegHook(kSimIoFpgaBase + first + 2, 2, h);
}

}  // namespace

void SimInstallMirtCommon() {
  SimRegSpaceLock(true);
  InstallFrontLeds();
  InstallCpuConfig();
  SimRegSpaceLock(false);
}

void SimInstallMirtCore(int type) {
  // The Nalb CPU board has no Mirt core: its Stov board's window lies where
  // the CPU-board FPGA would be.
  if (type == kBoardStov) return;
  BoardIdentity const& id = Identity();
  unsigned const idx = IdIndex(type);
  bool const selectBitBoard = type == kBoardTirv03 || type == kBoardMesk;
  uint8_t idByte = static_cast<uint8_t>(idx << 1);
  if (selectBitBoard && id.macid == 5) idByte |= 1;
  uint8_t const switches = type == kBoardTirv01 ? (id.macid == 5 ? 0x4 : 0)
                                                : static_cast<uint8_t>(id.macid & 0x3F);
  // The two boards that load their own CPU-board image give their id on
  // GPIO pins; all others through the FPGA.
  bool const idOnGpio = type == kBoardRyv || type == kBoardQuon02B;
  unsigned const rev = static_cast<unsigned>(id.revision) & 0xF;
  uint32_t din = ((rev >> 2) & 0x3u) << 28;
  uint32_t wake = ((rev & 1u) << 29) | (((rev >> 1) & 1u) << 28);
  uint32_t irq = 0;
  if (idOnGpio) {
    din |= ((idByte & 0xFu) << 8) | (((idByte >> 6) & 0x3u) << 12);
    irq |= ((idByte >> 4) & 0x3u) << 16;
  } else {
    din |= kFpgaIdFlag;
  }

  SimRegSpaceLock(true);
  SimPoke(kTimer2Status, 4, kCarrierBit);
  SimPoke(kGpioDataIn, 4, din);
  SimPoke(kWakeDataIn, 4, wake);
  SimPoke(kGpioIntDataIn, 4, irq);
  SimPoke(kIdByte, 1, idByte);
  SimPoke(kSwitchByte, 1, switches);
  InstallIoConfig();
  InstallIoTestWords(type);
  SimRegSpaceLock(false);
}

bool SimIoFpgaLoaded() { return ioLoaded.load(); }

}  // namespace zelplat
