// FPGA configuration methods, the I/O-board image download and the
// CPU-board FPGA's load.
#include "Zel4Drv/Bsp/fpgacfg.h"

#include <unistd.h>

#include <cstring>

#include "OS/clock.h"
#include "lib/core/sys/cpio.h"
#include "lib/core/sys/file.h"
#include "lib/core/sys/moduleinfo.h"

namespace {

// The application's module name; its image archive is "<name>.cpi".
constexpr char kAppModule[] = "ZelApp";

// The CPU-board FPGA's configuration lines on them.
constexpr uint32_t kPinData = 0x10;
constexpr uint32_t kPinNConfig = 0x20;
constexpr uint32_t kPinDclk = 0x40;
constexpr uint32_t kPinConfDone = 0x80;          // data-in
constexpr uint32_t kPinNStatus = 0x02000000;     // wake-up data-in
constexpr uint32_t kPinCfgEnable = 0x80000000;   // wake-up data-out
constexpr uint32_t kPinSpare = 0x1000;           // simple GPIO, driven as output

// Register interfaces of the CPU-board FPGA towards the I/O board.
constexpr uint8_t kSerialIdle = 0x3E;
constexpr uint8_t kSerialFinal = 0x3E | 0x40 | 0x01;
// Worked value: a 1 bit goes out as 0x08 | 0x76 = 0x7E and a 0 bit as 0x76, one write per bit,
// least significant bit first.
constexpr uint8_t kSerialDataIdle = 0x76;
constexpr uint8_t kSerialDataBit = 0x08;
constexpr uint8_t kParallelIdle = 0xA0;
constexpr uint8_t kParallelFinal = 0x01;
constexpr uint8_t kParallelOff = 0x00;
constexpr uint8_t kIfNConfig = 0x40;
constexpr uint8_t kIfNStatus = 0x20;
// Same bit as kIfNConfig: the control register's 0x40 bit is written as nCONFIG and read back as
// CONF_DONE.
constexpr uint8_t kIfConfDone = 0x40;

}  // namespace

// ---------------------------------------------------------------- common

int FpgaCfgMode::Program(FILE* stream, int length) {
  if (stream == nullptr) return 0;
  // Each retry rewinds to this position, not to the file's start, so a stream placed at an archive
  // entry's data replays just that entry.
  long const start = ftell(stream);
  // A failed ftell or a negative length (Download passes -1 for sizes beyond int) skips every
  // attempt and ends in cleanup() with 0.
  if (start >= 0 && length >= 0) {
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      // A failed rewind uses up the attempt without printing anything.
      if (fseek(stream, start, SEEK_SET) != 0) continue;
      if (attempt == 1)
        fprintf(out, " - programming");
      else
        fprintf(out, " - attempt %d of %d", attempt, kAttempts);
      fflush(out);
      int64_t const began = clock_ns();
      preProgramming();
      // Exactly `length` bytes are sent; programmingSuccessful() is only asked when none were
      // missing.
      bool const complete = programBytes(stream, length);
      // An image cut short never counts, whatever the lines say.
      if (complete && programmingSuccessful()) {
        postProgramming();
        // The clock counts nanoseconds: 1500000000 ns prints as 1.50 sec.
        double const seconds = static_cast<double>(clock_ns() - began) / 1e9;
        fprintf(out, " %d bytes in %.2f sec.\n", length, seconds);
        fflush(out);
        return 1;
      }
    }
  }
  // cleanup() runs once, after the last failed attempt; between attempts the next preProgramming()
  // pulses nCONFIG again instead.
  cleanup();
  return 0;
}

int FpgaCfgMode::Program(const char* name) {
  FILE* f = File::FindAndOpen(name, "rb", nullptr);
  if (f == nullptr) return 0;
  int result = 0;
  if (fseek(f, 0, SEEK_END) == 0) {
    long const length = ftell(f);
    // A size that does not fit an int returns 0 without calling Program, so cleanup() is not run
    // on that path.
    if (length >= 0 && length <= 0x7FFFFFFF && fseek(f, 0, SEEK_SET) == 0)
      result = Program(f, static_cast<int>(length));
  }
  fclose(f);
  return result;
}

bool FpgaCfgMode::programBytes(FILE* stream, int length) {
  // Worked split: length 1003 with 8 chunks gives 125 bytes per chunk and 128 in the last one; a
  // length below the chunk count puts everything in the last chunk.
  int const each = length / chunks;
  int sent = 0;
  for (int chunk = 0; chunk < chunks; ++chunk) {
    int const n = chunk == chunks - 1 ? length - sent : each;
    beginChunk();
    for (int i = 0; i < n; ++i) {
      int const c = fgetc(stream);
      // Running out early returns false, so Program never reports a short image as loaded.
      if (c == EOF) {
        fprintf(out, " : image ends after %d of %d bytes\n", sent, length);
        fflush(out);
        return false;
      }
      sendByte(static_cast<unsigned char>(c));
      ++sent;
    }
    fputc('.', out);
    fflush(out);
  }
  return true;
}

bool FpgaCfgMode::StatusLinesHigh() {
  unsigned char const done = getSignal(kConfDone);
  unsigned char const status = getSignal(kNStatus);
  if (done && status) return true;
  // The printed values are the raw getSignal() results, so the register-based modes print the
  // masked bit (32 or 64) rather than 1.
  fprintf(out, "CONF_DONE=%d NSTATUS=%d\n", done, status);
  fflush(out);
  return false;
}

// ---------------------------------------------------------------- passive serial

void Cyclone_FpgaSerial::preProgramming() {
  // Pulling nCONFIG low and high again restarts the device's configuration before any data goes
  // out.
  setSignal(kNConfig, 0);
  linuxHlpSleep(1);
  setSignal(kNConfig, 1);
}

bool Cyclone_FpgaSerial::programmingSuccessful() { return StatusLinesHigh(); }

void Cyclone_FpgaSerial::postProgramming() {
  setSignal(kNConfig, 1);
  linuxHlpSleep(1);
}

// ---------------------------------------------------------------- GPIO pins

Fpga5200Prog::Fpga5200Prog() : gpio(Gpio::Instance().GetGpioRegs()) {}

void Fpga5200Prog::preProgramming() {
  // DATA, nCONFIG and DCLK driven, CONF_DONE read.
  gpio.Modify32(gpioreg::kPortConfig, 0x70, 0);
  gpio.Modify32(gpioreg::kOpenDrain, 0xF0, 0);
  // Modify32 clears the first mask and then sets the second: CONF_DONE becomes an input, DATA,
  // nCONFIG and DCLK outputs.
  gpio.Modify32(gpioreg::kDirection, kPinConfDone, kPinData | kPinNConfig | kPinDclk);
  gpio.Modify32(gpioreg::kEnable, 0, 0xF0);
  // The configuration-enable line, driven.
  gpio.Modify32(gpioreg::kWakeEnable, 0, kPinCfgEnable);
  gpio.Modify32(gpioreg::kWakeOpenDrain, kPinCfgEnable, 0);
  gpio.Modify32(gpioreg::kWakeDirection, 0, kPinCfgEnable);
  gpio.Modify32(gpioreg::kOpenDrain, kPinSpare, 0);
  gpio.Modify32(gpioreg::kDirection, 0, kPinSpare);
  gpio.Modify32(gpioreg::kEnable, 0, kPinSpare);
  // nSTATUS, read.
  gpio.Modify32(gpioreg::kWakeOpenDrain, kPinNStatus, 0);
  gpio.Modify32(gpioreg::kWakeDirection, kPinNStatus, 0);
  gpio.Modify32(gpioreg::kWakeEnable, 0, kPinNStatus);
  // The configuration-enable line is low while the image streams; postProgramming() sets it high
  // again.
  gpio.Modify32(gpioreg::kWakeDataOut, kPinCfgEnable, 0);
  Cyclone_FpgaSerial::preProgramming();
  linuxHlpSleep(1);
}

void Fpga5200Prog::postProgramming() {
  Cyclone_FpgaSerial::postProgramming();
  gpio.Modify32(gpioreg::kWakeDataOut, 0, kPinCfgEnable);
}

void Fpga5200Prog::setSignal(unsigned char signal, unsigned char value) {
  // Only nCONFIG is driven through here; data and clock go through writeData() and sendByte().
  if (signal == kNConfig) gpio.Modify32(gpioreg::kDataOut, kPinNConfig, value ? kPinNConfig : 0);
}

unsigned char Fpga5200Prog::getSignal(unsigned char signal) {
  uint32_t v = 0;
  switch (signal) {
    case kNStatus:
      // && binds before ?:, so a failed register read counts as a low line.
      return gpio.Read32(gpioreg::kWakeDataIn, &v) && (v & kPinNStatus) ? 1 : 0;
    case kConfDone:
      return gpio.Read32(gpioreg::kDataIn, &v) && (v & kPinConfDone) ? 1 : 0;
    default:
      // An unknown signal reads as 255 here, whereas the register-based modes return 0.
      return 255;
  }
}

void Fpga5200Prog::writeData(unsigned char value) {
  // One bit per call, bit 0 only: the data bit is set with the clock low, then the clock is raised
  // and lowered.
  gpio.Modify32(gpioreg::kDataOut, kPinData | kPinDclk, (value & 1) ? kPinData : 0);
  gpio.Modify32(gpioreg::kDataOut, 0, kPinDclk);
  gpio.Modify32(gpioreg::kDataOut, kPinDclk, 0);
}

void Fpga5200Prog::beginChunk() {
  // While the image streams nothing else drives this register (the load
  // runs on the start-up thread before the board's outputs are made), so
  // the bits are written from a copy taken once per chunk.
  uint32_t v = 0;
  // When the read fails, dataOut keeps the copy from the previous chunk.
  if (gpio.Read32(gpioreg::kDataOut, &v)) dataOut = v & ~(kPinDclk | kPinData);
}

void Fpga5200Prog::sendByte(unsigned char value) {
  for (int bit = 0; bit < 8; ++bit) {
    // Three writes per bit (clock low, rising edge, clock low), least significant bit first, so
    // each byte costs 24 register writes.
    uint32_t const d = dataOut | (((value >> bit) & 1) ? kPinData : 0);
    gpio.Write32(gpioreg::kDataOut, d);
    gpio.Write32(gpioreg::kDataOut, d | kPinDclk);
    gpio.Write32(gpioreg::kDataOut, d);
  }
}

// ---------------------------------------------------------------- serial interface

FpgaSerial::FpgaSerial(zelplat::RegWindow* win, uint32_t byteOffset)
    : win(win), control(byteOffset), data(byteOffset + 2) {}

void FpgaSerial::postProgramming() {
  Cyclone_FpgaSerial::postProgramming();
  // The interface is left at the final value once the base class has raised nCONFIG.
  if (win) win->Write8(control, kSerialFinal);
}

void FpgaSerial::setSignal(unsigned char signal, unsigned char value) {
  if (signal == kNConfig && win)
    win->Write8(control, value ? static_cast<uint8_t>(kSerialIdle | kIfNConfig) : kSerialIdle);
}

unsigned char FpgaSerial::getSignal(unsigned char signal) {
  uint8_t v = 0;
  // An unmapped window or a failed read reads as low, so StatusLinesHigh() fails.
  if (win == nullptr || !win->Read8(control, &v)) return 0;
  if (signal == kNStatus) return v & kIfNStatus;
  if (signal == kConfDone) return v & kIfConfDone;
  return 0;
}

void FpgaSerial::writeData(unsigned char value) {
  // The value's bits are ORed onto the idle pattern, so any of its bits in 0x76 are always set.
  if (win) win->Write8(data, static_cast<uint8_t>(value | kSerialDataIdle));
}

void FpgaSerial::sendByte(unsigned char value) {
  if (win == nullptr) return;
  for (int bit = 0; bit < 8; ++bit)
    win->Write8(data, static_cast<uint8_t>((((value >> bit) & 1) ? kSerialDataBit : 0) | kSerialDataIdle));
}

// ---------------------------------------------------------------- byte-wide

void ACEX1K_FpgaParallel::preProgramming() {
  // Data is put at 0 before the pulse; the longer pause after nCONFIG goes high comes before the
  // first byte.
  writeData(0);
  setSignal(kNConfig, 0);
  linuxHlpSleep(1);
  setSignal(kNConfig, 1);
  linuxHlpSleep(100);
}

bool ACEX1K_FpgaParallel::programmingSuccessful() { return StatusLinesHigh(); }

void ACEX1K_FpgaParallel::postProgramming() {
  // Two more clocks let the device start up.
  writeData(0);
  writeData(0);
  setSignal(kNConfig, 1);
}

FpgaParallel::FpgaParallel(zelplat::RegWindow* win, uint32_t byteOffset)
    : win(win), data(byteOffset), control(byteOffset + 2) {}

void FpgaParallel::postProgramming() {
  ACEX1K_FpgaParallel::postProgramming();
  if (win) win->Write8(control, kParallelFinal);
}

void FpgaParallel::cleanup() {
  // Writing 0 also clears the 0x40 bit, leaving nCONFIG low after a failed load.
  if (win) win->Write8(control, kParallelOff);
}

void FpgaParallel::setSignal(unsigned char signal, unsigned char value) {
  if (signal == kNConfig && win)
    win->Write8(control, value ? static_cast<uint8_t>(kParallelIdle | kIfNConfig) : kParallelIdle);
}

unsigned char FpgaParallel::getSignal(unsigned char signal) {
  uint8_t v = 0;
  if (win == nullptr || !win->Read8(control, &v)) return 0;
  if (signal == kNStatus) return v & kIfNStatus;
  if (signal == kConfDone) return v & kIfConfDone;
  return 0;
}

void FpgaParallel::writeData(unsigned char value) {
  if (win) win->Write8(data, value);
}

// ---------------------------------------------------------------- loads

void FpgaConfiguration::Download(FpgaCfgMode& mode, const char* name) {
  FILE* const out = mode.Output();
  // Without a name only the header line is printed and nothing is loaded.
  if (name == nullptr) {
    fprintf(out, "FPGA Init\n");
    fflush(out);
    return;
  }
  // The search prints its own lines on standard output; the step's line
  // begins once they are done, so that it stays whole.
  long length = -1;
  FILE* f = File::FindAndOpen(name, "rb", stdout);
  if (f != nullptr) {
    if (fseek(f, 0, SEEK_END) == 0) length = ftell(f);
    // A failed seek or size leaves length at -1, which Program turns into cleanup() and 0.
    if (length < 0 || fseek(f, 0, SEEK_SET) != 0) length = -1;
  } else {
    char archive[64];
    // The archive searched is "ZelApp.cpi".
    snprintf(archive, sizeof archive, "%s.cpi", kAppModule);
    f = File::FindAndOpen(archive, "rb", stdout);
    if (f != nullptr) {
      Cpio cpio(fileno(f));
      unsigned size = 0;
      if (cpio.BinaryCpioFindFile(name, &size)) {
        // The reader moved the descriptor to the entry's data; the stream
        // (nothing read through it yet) follows it there.
        off_t const at = lseek(fileno(f), 0, SEEK_CUR);
        // length is the entry's size, so Program stops at the entry's end rather than at the end
        // of the archive.
        if (at >= 0 && fseek(f, static_cast<long>(at), SEEK_SET) == 0) length = static_cast<long>(size);
      }
      // An entry that is missing or cannot be reached closes the archive and is reported as not
      // found.
      if (length < 0) {
        fclose(f);
        f = nullptr;
      }
    }
  }
  fflush(stdout);
  fprintf(out, "FPGA Init");
  if (f == nullptr) {
    fprintf(out, ": error, image '%s' not found\n", name);
    fflush(out);
    return;
  }
  fflush(out);
  // Sizes beyond int become -1 rather than wrapping to a wrong length.
  if (length > 0x7FFFFFFF) length = -1;
  mode.Program(f, static_cast<int>(length));
  fclose(f);
  // The entry keeps its name for the process.
  new ModuleInfo(strdup(name), ModuleInfo::Firmware, 0, 0);
}

int MirtFpgaInterface::LoadFpga(const char* name) {
  fprintf(stdout, "Loading fpga file %s", name);
  fflush(stdout);
  // This load uses the processor's GPIO pins, not a register window.
  Fpga5200Prog prog;
  if (!prog.Program(name)) {
    fprintf(stdout, " : FAIL!\n");
    fflush(stdout);
    return 0;
  }
  uint8_t major = 0, minor = 0;
  if (win) {
    // The version bytes sit at window bytes 4 and 5; a failed read leaves 0 and prints "Version
    // 0.0".
    win->Read8(4, &major);
    win->Read8(5, &minor);
  }
  // strdup gives the entry its own copy of the name, which lasts for the process.
  new ModuleInfo(strdup(name), ModuleInfo::Firmware, major, minor);
  fprintf(stdout, " (Version %d.%d) OK\n", major, minor);
  fflush(stdout);
  return 1;
}
