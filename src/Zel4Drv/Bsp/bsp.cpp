// Board support of the Mirt CPU board, read from the processor's GPIO and
// timer registers and from the CPU-board FPGA.
#include "Zel4Drv/Bsp/bsp.h"

#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "OS/clock.h"
#include "OS/locks.h"
#include "OS/platform/platform.h"
#include "Zel4Drv/Bsp/mirtwin.h"
#include "lib/core/sys/datafile.h"
#include "sysutil/USERCMD/reset.h"
#include "sysutil/USERCMD/stdcmds.h"
#ifdef ZEL_HAVE_FUSE
#include "OS/fuse/iocfg.h"
#endif

BspOps bsp = {linux_bsp_init,       linux_bsp_reset,          {linux_bsp_ledset},
              linux_bsp_board_type, linux_bsp_board_revision, linux_bsp_board_serial,
              linux_bsp_board_name, linux_bsp_ramsize,        linux_bsp_ramstart,
              linux_bsp_cpuspeed,   linux_bsp_devnet_macid,   "MirtBsp",
              0x01000000u};

namespace {

// General-purpose timer 2 (offsets from the timer block).
constexpr uint32_t kTimer2Mode = 0x20;
constexpr uint32_t kTimer2Status = 0x2C;
constexpr uint32_t kTimerPinModes = 0x30;
constexpr uint32_t kCarrierPresent = 0x100;

// CPU-board FPGA bytes and words.
constexpr uint32_t kFpgaSwitches = 0x00;    // 32-bit: address switches, TIRV-01 select bit
constexpr uint32_t kFpgaIdByte = 0x01;
constexpr uint32_t kFpgaLedWord = 0x10;     // 16-bit word 8
constexpr uint32_t kFpgaCarrierCtl = 0x14;  // 32-bit carrier control

constexpr char kCpuImage[] = "MIRT_TOP.rbf";
constexpr char kMacIdFile[] = "devicenet.ini";

struct BoardEntry {
  unsigned idx;   // id byte >> 1
  int type;
  const char* name;
};
constexpr BoardEntry kBoards[] = {
    {0, 19, "TIRV-03"}, {1, 21, "NESH-03"},  {2, 22, "LOSK-05"}, {3, 25, "TIRV-01"},
    {4, 17, "WEMB-03"}, {5, 26, "FRAD"},     {6, 34, "MESK-02"}, {7, 32, "QUON-02"},
    {8, 33, "RYV"},     {10, 35, "QUON-02B"}, {127, 255, "TESTADAPTER"},
};
constexpr const char* kUndefined = "Undefined";

int TypeOfIdByte(unsigned id) {
  for (BoardEntry const& b : kBoards)
    if (b.idx == ((id & 0xFFu) >> 1)) return b.type;
  return 0;
}

// Boards that load their own image into the CPU-board FPGA in their
// bring-up, by id byte >> 1 from 8 on (0: load it at start-up).
constexpr uint16_t kOwnCpuImage[] = {33, 0, 35};

bool LoadsOwnCpuImage(unsigned id) {
  unsigned const idx = (id & 0xFFu) >> 1;
  return idx >= 8 && idx - 8 < sizeof kOwnCpuImage / sizeof kOwnCpuImage[0] && kOwnCpuImage[idx - 8] != 0;
}

// The state read at start-up and the caches of the slower answers.
// Written by init on the start-up thread before anything reads the board;
// the caches may be filled by any thread (the same value every time).
struct State {
  std::atomic<uint32_t> boardId{0};
  std::atomic<bool> carrier{false};
  std::atomic<int> revision{0};
  std::atomic<int> spare{0};
  std::atomic<bool> fpgaIdFlag{false};
  std::atomic<uint32_t> serial{0};
  std::atomic<bool> ramKnown{false};
  std::atomic<uint32_t> ramsize{0};
  std::atomic<bool> cpuKnown{false};
  std::atomic<uint32_t> cpuspeed{0};
  // DeviceNet address from the file: still to be tried, and the id (255
  // none). Guarded by MacMutex().
  bool macFileToTry = true;
  int macCached = 255;
};
State state;

Mutex& MacMutex() {
  static Mutex* const m = new Mutex;
  return *m;
}

zelplat::RegWindow* CpuFpga() { return MirtFpgaInterface::Instance().GetMirtFpgaMemMap(); }

uint8_t CpuFpgaByte(uint32_t offset) {
  uint8_t v = 0;
  if (zelplat::RegWindow* w = CpuFpga()) w->Read8(offset, &v);
  return v;
}

uint32_t CpuFpgaWord32(uint32_t offset) {
  uint32_t v = 0;
  if (zelplat::RegWindow* w = CpuFpga()) w->Read32(offset, &v);
  return v;
}

// A value of "/proc/cpuinfo": the number of the line "<key> : <number><unit>"
// scaled by factor per unit step ("k" once, "m" twice, "g" three times);
// 0 for another unit or when there is no such line.
uint32_t CpuInfoValue(const char* key, double factor) {
  FILE* f = zelplat::OpenCpuInfo();
  if (f == nullptr) return 0;
  char line[256];
  uint32_t result = 0;
  bool found = false;
  while (!found && fgets(line, sizeof line, f) != nullptr) {
    char name[31] = "";
    char unit[11] = "";
    double number = 0;
    int const n = sscanf(line, "%30s : %lf %10s", name, &number, unit);
    if (n < 2 || strcasecmp(name, key) != 0) continue;
    found = true;
    int steps = -1;
    switch (tolower(static_cast<unsigned char>(unit[0]))) {
      case 'k': steps = 1; break;
      case 'm': steps = 2; break;
      case 'g': steps = 3; break;
      default: break;
    }
    if (steps < 0 || !std::isfinite(number) || number <= 0) continue;
    double value = number;
    for (int i = 0; i < steps; ++i) value *= factor;
    result = value >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
  }
  fclose(f);
  return result;
}

// The MAC id of "devicenet.ini" (" can1.macid = <n>", n 0..63; other values
// are reported and the scan goes on); -1 when the file names none.
int MacIdFromFile() {
  FILE* f = FOpenRegular(kMacIdFile, "r", true);
  if (f == nullptr) return -1;
  char line[121];
  bool lineStart = true;
  int found = -1;
  while (found < 0 && fgets(line, sizeof line, f) != nullptr) {
    // The rest of an overlong line is no line of its own.
    bool const atStart = lineStart;
    lineStart = strchr(line, '\n') != nullptr;
    if (!atStart) continue;
    // Read wide, so that a number beyond an int is reported as written
    // rather than wrapped into a valid id.
    long long value = 0;
    if (sscanf(line, " can1.macid = %lli", &value) != 1) continue;
    if (value >= 0 && value <= 63) {
      printf("can1.macid=%lli read from %s\n", value, kMacIdFile);
      found = static_cast<int>(value);
    } else {
      printf("Invalid value (%lld) for can1.macid in %s \n", value, kMacIdFile);
    }
  }
  fflush(stdout);
  fclose(f);
  return found;
}

void ResetThroughSlot(int code) { bsp.reset(code); }

zelplat::BoardIdentity BspIdentity() {
  zelplat::BoardIdentity id;
  id.type = bsp.board_type();
  id.revision = bsp.board_revision();
  id.name = bsp.board_name();
  id.serial = bsp.board_serial();
  id.macid = bsp.devnet_macid();
  id.ramsize = bsp.ramsize();
  id.ramstart = bsp.ramstart();
  id.cpuspeed = bsp.cpuspeed();
  return id;
}

void StartFileLayer() {
#ifdef ZEL_HAVE_FUSE
  // Once per process: each start counts the layer as running once more,
  // and the reset's shutdown takes back one.
  static std::once_flag once;
  std::call_once(once, [] { iocfg_init(); });
#endif
}

void StopFileLayer() {
#ifdef ZEL_HAVE_FUSE
  iocfg_shutdown();
#endif
}

}  // namespace

int linux_bsp_init() {
  state.boardId = 0;
  state.revision = 0;
  state.spare = 0;
  state.fpgaIdFlag = false;
  state.serial = 0;
  state.ramKnown = false;
  state.cpuKnown = false;
  {
    MutexLock g(MacMutex());
    state.macFileToTry = true;
    state.macCached = 255;
  }

  // Timer 2's pin as a plain input: its level tells whether a carrier
  // board is present.
  MbarBlock const timer = GpTimer::Instance().GetGpTimerRegs();
  timer.Modify32(kTimer2Mode, kTimerPinModes, 0);
  uint32_t status = 0;
  timer.Read32(kTimer2Status, &status);
  state.carrier = (status & kCarrierPresent) != 0;

  unsigned gpioId = 0;
  if (state.carrier) {
    MbarBlock const gpio = Gpio::Instance().GetGpioRegs();
    uint32_t din = 0, wake = 0, irq = 0;
    // Revision pins.
    gpio.Modify32(gpioreg::kPortConfig, 0x00700000, 0);
    gpio.Modify32(gpioreg::kWakeEnable, 0, 0x30000000);
    gpio.Modify32(gpioreg::kEnable, 0, 0x30000000);
    gpio.Modify32(gpioreg::kWakeDirection, 0x30000000, 0);
    gpio.Modify32(gpioreg::kDirection, 0x30000000, 0);
    gpio.Read32(gpioreg::kDataIn, &din);
    gpio.Read32(gpioreg::kWakeDataIn, &wake);
    state.revision = static_cast<int>(((din >> 26) & 0xC) | ((wake >> 29) & 1) | ((wake >> 27) & 2));
    // Spare input.
    gpio.Modify32(gpioreg::kPortConfig, 0x7, 0x4);
    gpio.Modify32(gpioreg::kWakeEnable, 0, 0x01000000);
    gpio.Modify32(gpioreg::kWakeDirection, 0x01000000, 0);
    gpio.Read32(gpioreg::kWakeDataIn, &wake);
    state.spare = static_cast<int>((wake >> 24) & 1);
    // Board-id pins and the FPGA-id flag.
    gpio.Modify32(gpioreg::kPortConfig, 0xF00 | 0x3000, 0);
    constexpr uint32_t kSimpleIdLines = 0x100 | 0x200 | 0x400 | 0x800 | 0x1000 | 0x2000 | 0x10000;
    gpio.Modify32(gpioreg::kEnable, 0, kSimpleIdLines);
    gpio.Modify32(gpioreg::kDirection, kSimpleIdLines, 0);
    constexpr uint32_t kIntIdLines = 0x01000000 | 0x02000000 | 0x04000000;
    gpio.Modify32(gpioreg::kIntEnable, 0, kIntIdLines);
    gpio.Modify32(gpioreg::kIntDirection, kIntIdLines, 0);
    gpio.Modify32(gpioreg::kWakeEnable, 0, 0x04000000);
    gpio.Modify32(gpioreg::kWakeDirection, 0x04000000, 0);
    gpio.Read32(gpioreg::kDataIn, &din);
    gpio.Read32(gpioreg::kIntDataIn, &irq);
    state.fpgaIdFlag = ((din >> 16) & 1) != 0;
    gpioId = ((din >> 8) & 0xF) | (((irq >> 16) & 0x3) << 4) | (((din >> 12) & 0x3) << 6);
  }

  if (!(state.carrier && !state.fpgaIdFlag && LoadsOwnCpuImage(gpioId)))
    MirtFpgaInterface::Instance().LoadFpga(kCpuImage);

  if (state.carrier) {
    if (state.fpgaIdFlag) {
      if (zelplat::RegWindow* w = CpuFpga()) {
        w->SetBits32(kFpgaCarrierCtl, 0x4);
        if ((CpuFpgaByte(kFpgaIdByte) >> 1) == 3) w->SetBits32(kFpgaCarrierCtl, 0x8000 | 0x8 | 0x4000);
      }
    } else {
      state.boardId = gpioId;
    }
  }

  StartFileLayer();

  // From now on the rest of the system asks the board support.
  BspServeFromTable();
  return 0;
}

void BspServeFromTable() {
  SetBspVersionInfo(bsp.name, bsp.version);
  SetBspResetHook(ResetThroughSlot);
  zelplat::SetIdentitySource(BspIdentity);
}

void linux_bsp_reset(int code) {
  StopFileLayer();
  if (code == 0) {
    printf("\n->bsp reset (cold)");
    fflush(stdout);
    zelplat::RunBoardProgram("reboot -f", nullptr);
  } else if (code == 1) {
    printf("\n->bsp reset (warm)");
    fflush(stdout);
    _exit(12);
  }
  // The board goes down meanwhile. Where the reboot was only recorded
  // (the simulated board) nothing goes down: the caller goes on at once.
  if (zelplat::BoardProgramsTakeEffect()) linuxHlpSleep(15000);
}

int linux_bsp_ledset(int led, int on) {
  static constexpr uint16_t kLedBits[] = {0x4, 0x8, 0x1, 0x2, 0x40, 0x80, 0x10, 0x20};   // LEDs 2..9
  if (led < 2 || led > 9) return -1;
  zelplat::RegWindow* w =
      state.carrier ? CpuFpga() : StovFpgaInterface::Instance().GetStovFpgaMemMap();
  if (w == nullptr) return 0;
  uint16_t const bit = kLedBits[led - 2];
  w->Modify16(kFpgaLedWord, on ? 0 : bit, on ? bit : 0);
  return 0;
}

int linux_bsp_board_type() {
  if (!state.carrier) return 0;
  unsigned const id = state.fpgaIdFlag ? CpuFpgaByte(kFpgaIdByte) : (state.boardId & 0xFFu);
  return TypeOfIdByte(id);
}

int linux_bsp_board_revision() { return state.revision; }

uint32_t linux_bsp_board_serial() {
  if (uint32_t const s = state.serial.load()) return s;
  std::string text;
  if (!zelplat::BootEnv("ETHADDRESS", &text)) return 0;
  text = text.substr(0, 20);
  uint32_t f[6] = {0, 0, 0, 0, 0, 0};
  size_t pos = 0;
  for (int i = 0; i < 6 && pos <= text.size(); ++i) {
    size_t const colon = text.find(':', pos);
    std::string const field = text.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
    f[i] = static_cast<uint32_t>(strtoul(field.c_str(), nullptr, 16));
    if (colon == std::string::npos) break;
    pos = colon + 1;
  }
  uint32_t const serial = (f[2] << 24) | (f[3] << 16) | (f[4] << 8) | f[5];
  state.serial = serial;
  return serial;
}

const char* linux_bsp_board_name() { return BspBoardTypeName(linux_bsp_board_type()); }

uint32_t linux_bsp_ramsize() {
  if (!state.ramKnown.load()) {
    state.ramsize = CpuInfoValue("memory", 1024.0);
    state.ramKnown = true;
  }
  return state.ramsize;
}

uint32_t linux_bsp_ramstart() { return 0; }

uint32_t linux_bsp_cpuspeed() {
  if (!state.cpuKnown.load()) {
    state.cpuspeed = CpuInfoValue("clock", 1000.0);
    state.cpuKnown = true;
  }
  return state.cpuspeed;
}

int linux_bsp_devnet_macid() {
  bool tryFile;
  {
    MutexLock g(MacMutex());
    if (state.macFileToTry && state.macCached < 255) return state.macCached;
    tryFile = state.macFileToTry;
  }
  if (tryFile) {
    // Read outside the lock: no caller waits for another's file access.
    int const fromFile = MacIdFromFile();
    MutexLock g(MacMutex());
    if (state.macFileToTry) {
      if (state.macCached < 255) return state.macCached;   // another caller was first
      if (fromFile >= 0) {
        state.macCached = fromFile;
        return fromFile;
      }
      state.macFileToTry = false;
    }
  }
  if (!state.carrier) return 1;
  switch (linux_bsp_board_type()) {
    case 25:
      return (CpuFpgaWord32(kFpgaSwitches) & 0x4) ? 5 : 6;
    case 19:
    case 34:
      return (CpuFpgaByte(kFpgaIdByte) & 1) ? 5 : 6;
    default:
      return static_cast<int>(CpuFpgaWord32(kFpgaSwitches) & 0x3F);
  }
}

const char* BspBoardTypeName(int type) {
  for (BoardEntry const& b : kBoards)
    if (b.type == type) return b.name;
  return kUndefined;
}

bool BspFpgaIdFlag() { return state.fpgaIdFlag; }
bool BspCarrierPresent() { return state.carrier; }
