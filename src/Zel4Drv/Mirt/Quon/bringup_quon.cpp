// Bring-up of the high-voltage controller boards: QUON-02 (board type 32,
// variant 0), whose DSP talks through the telegram block of the CPU-board
// FPGA, and QUON-02B (board type 35, variant 1), whose DSP shares a
// dual-port RAM with the CPU in the CPU-board FPGA it loads itself.
//
// Order: FPGA and RAM (variant 1), the CPU-board words, the DSP held in
// reset and booted over the PSC6 (at most five attempts, each judged by the
// board's liveness test), then the high-voltage device's creator and the
// shell command, the handlers, and variant 1's last words. The telegram
// interface of variant 0 is made only after the boot: the bring-up's write
// of 2 to the CPU-board word 36 deselects the telegram block, which the
// interface's set-up selects again, and the interface's settling wait
// counts on a running DSP.
//
// Threads: the start-up thread; the handlers run on whatever thread exits
// or resets the board and only touch the DSP's reset line.
#include <cstdio>
#include <mutex>

#include "OS/clock.h"
#include "OS/exchandler.h"
#include "Zel4/Dev/Regulators/quibctl.h"
#include "Zel4Drv/Bsp/dspspi.h"
#include "Zel4Drv/Bsp/fpgaarea.h"
#include "Zel4Drv/Bsp/mirtwin.h"
#include "Zel4Drv/Mirt/bringup.h"
#include "Zel4Drv/Mirt/Quon/quon02adev.h"
#include "Zel4Drv/Mirt/Quon/quon02dev.h"
#include "Zel4Drv/Mirt/Quon/quon02dspif.h"
#include "Zel4Drv/Mirt/Quon/quoncmd.h"
#include "Zel4Drv/Mirt/Quon/quondpr.h"
#include "sysutil/USERCMD/reset.h"

namespace quonboard {

// CPU-board FPGA words of the bring-up (byte offsets of 32-bit words unless
// named as 16-bit words).
constexpr uint32_t kIoConfigWord = 0x18;     // variant 0
constexpr uint32_t kIoControlWord = 0x1C;    // variant 0
constexpr uint32_t kClockWord = 0x40;
constexpr uint32_t kSelectWord16 = 36;       // 16-bit word 36 (byte 0x48)
constexpr uint32_t kWord44 = 44;             // 16-bit word 44 (byte 0x58)
constexpr uint32_t kEnableWord = 0x5C;
constexpr uint32_t kQuonBWord48 = 0x48;      // variant 1, last words
constexpr uint32_t kQuonBWord4C = 0x4C;
constexpr uint32_t kQuonBTestWord = 0x60;    // variant 1: cascade test output and more
constexpr uint32_t kQuonBControlWord = 0x64;
constexpr uint32_t kDspNotRunning = 0x2;     // variant 0's liveness bit in the reset word
constexpr uint32_t kGpioWakeLine = 0x04000000;

constexpr int kBootAttempts = 5;
constexpr unsigned kBootSettleMs = 500;
constexpr unsigned kRetryHoldMs = 10;
constexpr unsigned kResetHoldMs = 2;

// The telegrams of variant 0 are sixteen words, 32 bytes on the wire.
static_assert(DSP_MESSAGE::kWords * 2 == 32);

const char* const kDspImage[2] = {"quon02dsp.bin", "quon02Adsp.bin"};

zelplat::RegWindow* MirtWin() { return MirtFpgaInterface::Instance().GetMirtFpgaMemMap(); }

void Say(const char* text) {
  fputs(text, stdout);
  fflush(stdout);
}

// The DSP's reset line: bit 0x400 of the CPU-board word at byte 0x58,
// clear holds the DSP.
void DspReset(bool hold) {
  if (hold) {
    quon02::PutDspIntoReset();
  } else if (zelplat::RegWindow* w = MirtWin()) {
    w->SetBits32(quon02::kDspResetWord, quon02::kDspRelease);
  }
}

// The dual-port RAM of variant 1, in a window of its own entered in the
// memory-map list (mapped once for the process).
FpgaArea QuonDpr() {
  static zelplat::RegWindow* const win =
      MapMem(quondpr::kPhysical, quondpr::kRtBuffer * 2 + quondpr::kRtWords * 2, quondpr::kMapName);
  return FpgaArea{win, 0};
}

// Variant 0: the DSP runs while the FPGA's bit 0x2 of the reset word reads
// clear. Variant 1: the DSP's state word shows a state of its program.
bool DspAlive(int variant, const FpgaArea& dpr) {
  if (variant == 0) {
    uint32_t v = 0;
    zelplat::RegWindow* w = MirtWin();
    return w != nullptr && w->Read32(quon02::kDspResetWord, &v) && (v & kDspNotRunning) == 0;
  }
  uint16_t state = 0;
  return dpr.Read16(quondpr::kState, &state) && quondpr::StateAlive(state);
}

// Boots the DSP: at most five attempts, each set-up, load, settling wait and
// liveness test; the DSP is held in reset after each failed attempt.
bool BootDsp(int variant, const FpgaArea& dpr) {
  DspReset(true);
  TI28xxSpiBoot_MIRT boot(DspReset);
  for (int attempt = 1; attempt <= kBootAttempts; ++attempt) {
    boot.SpiSetup();
    boot.Load(kDspImage[variant], stdout);   // the liveness test decides
    linuxHlpSleep(kBootSettleMs);
    if (DspAlive(variant, dpr)) return true;
    if (attempt == kBootAttempts) break;
    fprintf(stdout, "\n retry no %d:\n", attempt);
    fflush(stdout);
    DspReset(true);
    linuxHlpSleep(kRetryHoldMs);
  }
  return false;
}

linuxExitHandler quonPrevious = nullptr;

// At exit and at a board reset the DSP is held in reset: no high voltage.
int QuonExit(const char* reason) {
  DspReset(true);
  return quonPrevious ? quonPrevious(reason) : 0;
}
void QuonReset(int) {
  DspReset(true);
  linuxHlpSleep(kResetHoldMs);
}

// The board's high-voltage device creator and the "quon" command: over the
// telegram interface (variant 0) or the dual-port RAM (variant 1).
void InstallQuonDevice(int variant, Quon02DspIf* dspIf, const FpgaArea& dpr) {
  if (variant == 1) {
    Quon02ADevice::SetDpr(dpr);
    SetAlternativeQuibCreator(&Quon02ACreator);
    new QuonACmd(dpr);
  } else {
    SetAlternativeQuibCreator(&Quib02Creator);
    new QuonCmd(dspIf);
  }
}

int IoInit(int variant) {
  if (variant != 0 && variant != 1) return 0;
  zelplat::RegWindow* win = MirtWin();
  if (win == nullptr) return 0;
  FpgaArea dpr;
  if (variant == 1) {
    if (!MirtFpgaInterface::Instance().LoadFpga("QUON_TOP.rbf")) return 0;
    dpr = QuonDpr();
    if (!dpr) return 0;
    for (unsigned w = 0; w < quondpr::kControlBytes / 2; ++w) dpr.Write16(w, 0);
    win->ClearBits32(kQuonBTestWord, 0x10000 | 0x20000);
    win->SetBits32(kQuonBControlWord, 0x10000 | 0x1);
  } else {
    win->ClearBits32(kIoConfigWord, 0x30000);
    win->SetBits32(kIoControlWord, 0x10000 | 0x1);
  }
  win->Modify32(kClockWord, 0x20000, 0x10000);
  win->Write16(2 * kSelectWord16, 2);
  win->ClearBits32(quon02::kDspResetWord, quon02::kDspRelease);
  win->Write16(2 * kWord44, 0);
  win->SetBits32(kEnableWord, 0x04000000 | 0x400);
  if (variant == 1) {
    MbarBlock const gpio = Gpio::Instance().GetGpioRegs();
    gpio.Modify32(gpioreg::kWakeEnable, 0, kGpioWakeLine);
    gpio.Modify32(gpioreg::kWakeDirection, kGpioWakeLine, 0);
  } else {
    win->Modify32(kEnableWord, 0x20000, 0x2);
  }

  if (!BootDsp(variant, dpr)) {
    Say("Failed to download image. Unable to boot DSP\n");
    DspReset(true);
    return 0;
  }

  // The device and the command of variant 0 share the process's one
  // telegram interface.
  Quon02DspIf* const dspIf = variant == 0 ? Quon02DspIf::Create() : nullptr;
  InstallQuonDevice(variant, dspIf, dpr);
  static std::once_flag handlers;
  std::call_once(handlers, [] {
    quonPrevious = linuxHandlerInstall(QuonExit);
    ResetHandlerInstall(QuonReset, 0);
  });

  if (variant == 1) {
    win->SetBits32(kQuonBWord4C, 0x1 | 0x10 | 0x20 | 0x40 | 0x10000 | 0x100000 | 0x200000 | 0x400000);
    win->Modify32(kQuonBWord48, 0x40, 0x1 | 0x10 | 0x20);
    win->Write16(2 * kSelectWord16, 0);
  }
  return 1;
}

}  // namespace quonboard

int Quon02IoInit(int variant) { return quonboard::IoInit(variant); }
