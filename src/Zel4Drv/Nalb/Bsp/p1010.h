// The P1010 processor's configuration registers on the Nalb CPU board (one
// window over the whole register space, made on first use) with the views
// of its GPIO and global-utilities blocks, and the passive-serial loader of
// the Stov FPGA on the GPIO pins.
//
// Threads: Instance() may be called from any thread; the window's accesses
// are thread-safe. A loader is a short-lived object of the start-up thread.
#pragma once

#include <cstdint>

#include "Zel4Drv/Bsp/fpgacfg.h"
#include "Zel4Drv/Bsp/mirtwin.h"

constexpr uint64_t kCcsrPhys = 0xFF700000u;
constexpr uint32_t kCcsrSize = 0x100000;
constexpr uint32_t kP1010GpioOffset = 0xF000;
constexpr uint32_t kP1010GutsOffset = 0xE0000;

// Registers of the GPIO block (32-bit, offsets from the block).
namespace p1010gpio {
constexpr uint32_t kDirection = 0x0;   // bit set: output
constexpr uint32_t kOpenDrain = 0x4;
constexpr uint32_t kData = 0x8;
}  // namespace p1010gpio

// Pin-multiplex registers of the global-utilities block.
namespace p1010guts {
constexpr uint32_t kPinMux1 = 0x60;
constexpr uint32_t kPinMux2 = 0x64;
}  // namespace p1010guts

// The Stov FPGA's configuration lines on the GPIO data register.
namespace stovpins {
constexpr uint32_t kNConfig = 0x00200000;   // output
constexpr uint32_t kData = 0x00100000;      // output
constexpr uint32_t kDclk = 0x00080000;      // output
constexpr uint32_t kConfDone = 0x00040000;  // input
constexpr uint32_t kNStatus = 0x00020000;   // input
constexpr uint32_t kEnable = 0x00010000;    // output: low while configuring
}  // namespace stovpins

// The whole configuration register space (1 MiB at 0xFF700000).
class CCSRCore {
 public:
  static CCSRCore& Instance();
  zelplat::RegWindow* GetCCSRCorePtr() const { return win; }
  virtual ~CCSRCore() = default;

 private:
  CCSRCore();
  zelplat::RegWindow* win;
};

class P1010Gpio {
 public:
  static P1010Gpio& Instance();
  MbarBlock GetGpioRegs() const;
  virtual ~P1010Gpio() = default;

 private:
  P1010Gpio() = default;
};

class P1010Guts {
 public:
  static P1010Guts& Instance();
  MbarBlock GetGutsRegs() const;
  virtual ~P1010Guts() = default;

 private:
  P1010Guts() = default;
};

// Passive serial over the GPIO pins: the Stov FPGA's loader.
class Fpga1010Prog : public Cyclone_FpgaSerial {
 public:
  Fpga1010Prog();

 protected:
  void preProgramming() override;
  void postProgramming() override;
  void cleanup() override {}
  void setSignal(unsigned char signal, unsigned char value) override;
  unsigned char getSignal(unsigned char signal) override;
  void writeData(unsigned char value) override;
  void sendByte(unsigned char value) override;
  void beginChunk() override;

 private:
  MbarBlock gpio;
  MbarBlock guts;
  uint32_t dataOut = 0;   // the data register as streaming leaves it (DCLK low)
};
