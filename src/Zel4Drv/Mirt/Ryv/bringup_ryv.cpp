// Bring-up of the RYV pressure/flow board (board type 33): the CPU-board
// FPGA's image, the DSP's reset line and boot, the SPI I/O loop, the
// motor-position drivers, the board's device managers and shell command,
// the handlers that shut the valves, and the calibration backup.
#include <cstdio>
#include <cstdlib>

#include "OS/clock.h"
#include "OS/exchandler.h"
#include "OS/platform/platform.h"
#include "Zel4Drv/Bsp/dspspi.h"
#include "Zel4Drv/Bsp/mirtwin.h"
#include "Zel4Drv/Mirt/bringup.h"
#include "Zel4Drv/Mirt/Ryv/bringup_ryv.h"
#include "Zel4Drv/Mirt/CpuFpga/mirtfpgaio.h"
#include "Zel4Drv/Mirt/Ryv/ryvcmd.h"
#include "Zel4Drv/Mirt/Ryv/ryvdev.h"
#include "Zel4Drv/Mirt/Ryv/ryvmanager.h"
#include "Zel4Drv/Mirt/Spi/spi.h"
#include "lib/util/sup/led.h"
#include "sysutil/USERCMD/reset.h"

namespace ryvboard {

namespace {

// The RAM's layout: the board and channel words lie in the block cleared
// at bring-up, the drivers' words after it, the calibration block and the
// real-time log at the end of the 16384 bytes.
static_assert(ryvdpr::ChannelWord(ryvdpr::kChannels, ryvdpr::kChannelWords) * 2 <= 512);
static_assert(kDriverWord * 2 >= 512 && kDriverStatus[2] < ryvdpr::kCalib);
static_assert((ryvdpr::kCalib + ryvdpr::kRtLogWords) * 2 == ryvdpr::kSizeBytes);

// CPU-board FPGA words (byte offsets) the bring-up programs.
constexpr uint32_t kLoopLeds = 0x50;        // 32-bit: bits 0x10, 0x20, low = on
constexpr uint32_t kSpiLoopBlock = 0x2E0;
constexpr uint32_t kDspSelectWord = 2 * 36; // 16-bit word 36
constexpr uint32_t kOutputWord = 2 * 49;    // 16-bit word 49
constexpr uint32_t kClearBytes = 512;

// GPIO lines 0x100 .. 0x2000 are outputs; 0x800 is the DSP's reset.
constexpr uint32_t kGpioLines = 0x3F00;
constexpr uint32_t kGpioDspReset = 0x800;

void Tell(const char* text) {
  fputs(text, stdout);
  fflush(stdout);
}

zelplat::RegWindow* MirtWin() { return MirtFpgaInterface::Instance().GetMirtFpgaMemMap(); }

FpgaArea Dpr() { return MirtFpgaInterface::Instance().Area(ryvdpr::kByteOffset); }

uint16_t Word(const FpgaArea& dpr, unsigned w) {
  uint16_t v = 0;
  return dpr.Read16(w, &v) ? v : 0;
}

// Waits (1 ms polls) until the drivers' word reads their answer.
bool WaitDrivers(const FpgaArea& dpr) {
  for (unsigned ms = 0; ms <= kDriverWaitMs; ++ms) {
    if (Word(dpr, kDriverWord) == kDriverDone) return true;
    linuxHlpSleep(1);
  }
  return false;
}

DriverInit NoAnswer(int retries) {
  printf(" - init motorposition drivers: no answer within %u ms, number of retries: %d\n", kDriverWaitMs,
         retries);
  fflush(stdout);
  return {DriverInit::kNoAnswer, retries};
}

// A loop LED of the SPI loop: a bit of the CPU-board FPGA's word at 0x50,
// low = on.
class Ryv01SpiLed : public LED {
 public:
  explicit Ryv01SpiLed(uint32_t bit) : bit(bit) {}

 protected:
  void setled(bool on) override {
    if (zelplat::RegWindow* w = MirtWin()) w->Modify32(kLoopLeds, on ? bit : 0, on ? 0 : bit);
  }

 private:
  const uint32_t bit;
};

linuxExitHandler previousExit = nullptr;

int RyvExit(const char* reason) {
  OutputsOff();
  return previousExit ? previousExit(reason) : 0;
}

void RyvReset(int) { OutputsOff(); }

}  // namespace

DriverInit InitMotorDrivers(const FpgaArea& dpr) {
  int retries = 0;
  for (;;) {
    dpr.Write16(kDriverWord, kDriverStart);
    if (!WaitDrivers(dpr)) return NoAnswer(retries);
    bool retry = false;
    for (unsigned i = 0; i < 3; ++i) {
      if ((Word(dpr, kDriverStatus[i]) & kDriverRetryBit) == 0) continue;
      printf("retry on %u\n", i + 1);
      retry = true;
    }
    fflush(stdout);
    if (!retry) break;
    if (retries >= kDriverMaxRetries) {
      printf(" - init motorposition drivers: still asking for retries, number of retries: %d\n", retries);
      fflush(stdout);
      return {DriverInit::kTooManyRetries, retries};
    }
    dpr.Write16(kDriverWord, kDriverRetry);
    ++retries;
    if (!WaitDrivers(dpr)) return NoAnswer(retries);
  }
  printf(" - init motorposition drivers, number of retries: %d\n", retries);
  fflush(stdout);
  return {DriverInit::kDone, retries};
}

void DspReset(bool hold) {
  MbarBlock const gpio = Gpio::Instance().GetGpioRegs();
  zelplat::RegWindow* w = MirtWin();
  if (hold) {
    gpio.Modify32(gpioreg::kDataOut, 0, kGpioDspReset);
    if (w) w->ClearBits32(ryvfpga::kDspResetWord, ryvfpga::kDspRun);
  } else {
    gpio.Modify32(gpioreg::kDataOut, kGpioDspReset, 0);
    if (w) w->SetBits32(ryvfpga::kDspResetWord, ryvfpga::kDspRun);
  }
}

bool BootDsp(const FpgaArea& dpr) {
  TI28xxSpiBoot_MIRT boot(DspReset);
  for (int attempt = 1; attempt <= kBootAttempts; ++attempt) {
    if (attempt > 1) {
      printf("\n retry no %d:\n", attempt - 1);
      fflush(stdout);
      DspReset(true);
      linuxHlpSleep(kRetryDelayMs);
    }
    if (!boot.SpiSetup() || boot.Load(kDspImage, stdout) != 1) continue;
    linuxHlpSleep(kReadyDelayMs);
    for (int poll = 0; poll < kReadyPolls; ++poll) {
      if (Word(dpr, ryvdpr::kReady) == ryvdpr::kReadyMark) {
        if (zelplat::RegWindow* w = MirtWin()) w->Write16(kDspSelectWord, 0);
        dpr.Write16(ryvdpr::kStartMark, ryvdpr::kStartMarkValue);
        return true;
      }
      linuxHlpSleep(kReadyPollMs);
    }
  }
  Tell("******** Unable to boot DSP *********\n");
  return false;
}

bool DprFits(const FpgaArea& dpr) {
  return dpr.win != nullptr && dpr.offset + ryvdpr::kSizeBytes <= dpr.win->Size();
}

void OutputsOff() {
  FpgaArea const dpr = Dpr();
  for (unsigned n = 1; n <= ryvdpr::kChannels; ++n)
    dpr.Write16(ryvdpr::ChannelWord(n, ryvdpr::kChMode), ryvdpr::kModeShut);
  if (zelplat::RegWindow* w = MirtWin()) w->Write16(kOutputWord, 0);
}

}  // namespace ryvboard

int RyvIoInit() {
  using namespace ryvboard;
  MirtFpgaInterface& fpga = MirtFpgaInterface::Instance();
  if (fpga.LoadFpga(kFpgaImage) == 0) return 0;
  zelplat::RegWindow* const win = fpga.GetMirtFpgaMemMap();
  if (win == nullptr) return 0;

  // Settings the board's devices use.
  RyvDev::SetCalibDir(zelplat::ConfigDir());

  MbarBlock const gpio = Gpio::Instance().GetGpioRegs();
  gpio.Modify32(gpioreg::kDirection, 0, kGpioLines);
  gpio.Modify32(gpioreg::kOpenDrain, kGpioLines, 0);

  win->SetBits32(0x40, 0x10000);
  win->Write16(kDspSelectWord, 2);
  win->ClearBits32(ryvfpga::kDspResetWord, ryvfpga::kDspRun);   // DSP held
  win->Write16(2 * 44, 0);
  win->SetBits32(0x5C, 0x04000000 | 0x400);
  win->Write16(2 * 40, 3);
  win->SetBits32(kLoopLeds, 0x10 | 0x20);   // both loop LEDs off
  win->SetBits32(0x54, 0x100000 | 0x200000 | 0x10 | 0x20);

  FpgaArea const dpr = Dpr();
  printf("Sizeof RyvDpr: %d\n", static_cast<int>(ryvdpr::kSizeBytes));
  fflush(stdout);

  Spi* loop = new Spi("Spi1", win, kSpiLoopBlock, 16, *new Ryv01SpiLed(0x20), *new Ryv01SpiLed(0x10), true);
  SpiLoopManagers(loop);

  InitMotorDrivers(dpr);

  if (!DprFits(dpr)) {
    Tell("RyvDpr does not fit the CPU-board window\n");
    return 0;
  }
  for (unsigned w = 0; w < kClearBytes / 2; ++w) dpr.Write16(w, 0);
  DspReset(true);

  if (!BootDsp(dpr)) return 0;

  new RyvManager("RYV", dpr);
  new MirtEncManager(63, 31, 64, 0);
  new RyvCmd(dpr);
  previousExit = linuxHandlerInstall(RyvExit);
  ResetHandlerInstall(RyvReset, 0);

  Tell(" - create calibration file backup.. ");
  Tell(RyvDev::CreateCalibBackUp(dpr, false, nullptr) ? "ok\n" : "failed\n");
  return 1;
}
