// FPGA windows of the I/O boards that sit under the Mirt CPU board: the
// Gwin board (two windows), the Losk04, Tirv02 and Mesk01 boards (one
// 64 KiB window each). Each interface is a singleton made on the first
// Instance() and kept to the end of the process; it maps its windows with
// MapMem under their names in the memory-map list and hands out the areas
// (16-bit words) that the bring-up, the analog channels and the safety
// devices use. A window that cannot be mapped leaves null areas behind,
// which every user must check (FpgaArea's bool).
//
// FpgaLoaded() writes a test pattern (0x5A5A, 0xA5A5) into two words of the
// board's FPGA and tells whether both read back: an FPGA without its image
// does not hold them. The pattern stays in the words.
//
// Threads: Instance() may be called from any thread; the areas are fixed
// after construction. FpgaLoaded is meant for the bring-up (one thread).
#pragma once

#include <cstdint>

#include "OS/platform/regwin.h"
#include "Zel4Drv/Bsp/fpgaarea.h"

// Physical windows of the I/O boards' FPGAs.
constexpr uint64_t kIoFpgaPhys = 0xE0100000u;       // Losk04, Tirv02, Mesk01; Gwin's DP window
constexpr uint32_t kIoFpgaSize = 64 * 1024;
constexpr uint32_t kGwinDpSize = 2048;
constexpr uint64_t kGwinIoPhys = 0xE0004000u;       // Gwin's digital I/O window
constexpr uint32_t kGwinIoSize = 512;

// The two test words hold 0x5A5A and 0xA5A5 after writing them: true.
// False for an unmapped area or words outside it.
bool FpgaPatternHolds(const FpgaArea& area, unsigned firstWord, unsigned secondWord);

// The Gwin board: "Tirv01FpgaDpBase" (2 KiB at 0xE0100000: dividers from
// byte 0, inputs from byte 512, outputs from byte 1024) and
// "Tirv01FpgaIoBase" (512 bytes at 0xE0004000: digital I/O words).
class GwinFpgaInterface {
 public:
  static constexpr uint32_t kDivOffset = 0;
  static constexpr uint32_t kInputOffset = 512;
  static constexpr uint32_t kOutputOffset = 1024;
  static constexpr unsigned kTestWord1 = 254;   // output words
  static constexpr unsigned kTestWord2 = 255;

  static GwinFpgaInterface& Instance();
  FpgaArea DpDiv() const { return FpgaArea{dp, kDivOffset}; }
  FpgaArea DpInput() const { return FpgaArea{dp, kInputOffset}; }
  FpgaArea DpOutput() const { return FpgaArea{dp, kOutputOffset}; }
  FpgaArea DpIo() const { return FpgaArea{io, 0}; }
  bool FpgaLoaded() const;

 private:
  GwinFpgaInterface();
  zelplat::RegWindow* dp;
  zelplat::RegWindow* io;
};

// The Losk04 board: "LoskFpgaBase" (64 KiB at 0xE0100000): digital I/O from
// byte 0, inputs from 256, outputs from 512, the SPI loop block from 736.
class Losk04FpgaInterface {
 public:
  static constexpr uint32_t kInputOffset = 256;
  static constexpr uint32_t kOutputOffset = 512;
  static constexpr uint32_t kSpiOffset = 736;
  static constexpr unsigned kTestWord1 = 62;   // output words
  static constexpr unsigned kTestWord2 = 63;

  static Losk04FpgaInterface& Instance();
  FpgaArea DpIo() const { return FpgaArea{win, 0}; }
  FpgaArea DpInput() const { return FpgaArea{win, kInputOffset}; }
  FpgaArea DpOutput() const { return FpgaArea{win, kOutputOffset}; }
  FpgaArea DpSpi() const { return FpgaArea{win, kSpiOffset}; }
  bool FpgaLoaded() const;

 private:
  Losk04FpgaInterface();
  zelplat::RegWindow* win;
};

// The Tirv02 board: "Tirv02FpgaBase" (64 KiB at 0xE0100000): digital I/O
// from byte 0, inputs from 256, outputs from 512 (the analog output words,
// then the input channels' offset DACs).
class Tirv02FpgaInterface {
 public:
  static constexpr uint32_t kInputOffset = 256;
  static constexpr uint32_t kOutputOffset = 512;
  static constexpr unsigned kTestWord1 = 62;   // output words
  static constexpr unsigned kTestWord2 = 63;

  static Tirv02FpgaInterface& Instance();
  FpgaArea DigIo() const { return FpgaArea{win, 0}; }
  FpgaArea DpInput() const { return FpgaArea{win, kInputOffset}; }
  FpgaArea DpOutput() const { return FpgaArea{win, kOutputOffset}; }
  bool FpgaLoaded() const;

 private:
  Tirv02FpgaInterface();
  zelplat::RegWindow* win;
};

// The Mesk01 board: "MeskFpgaBase" (64 KiB at 0xE0100000): digital I/O from
// byte 0, the SPI loop block from 480.
class Mesk01FpgaInterface {
 public:
  static constexpr uint32_t kSpiOffset = 480;
  static constexpr unsigned kTestWord1 = 238;   // digital I/O words
  static constexpr unsigned kTestWord2 = 239;

  static Mesk01FpgaInterface& Instance();
  FpgaArea DpIo() const { return FpgaArea{win, 0}; }
  FpgaArea DpSpi() const { return FpgaArea{win, kSpiOffset}; }
  bool FpgaLoaded() const;

 private:
  Mesk01FpgaInterface();
  zelplat::RegWindow* win;
};
