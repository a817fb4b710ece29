// Register windows of the Mirt CPU board: the CPU-board FPGA, the Stov
// interface-board FPGA and the processor's internal registers with their
// blocks. Each is a singleton made on first use and kept to the end of the
// process; a window that cannot be mapped leaves a null window behind
// (after MapMem's message), which the accessors hand on.
//
// Threads: Instance() may be called from any thread; the windows' own
// accesses are thread-safe (regwin.h).
#pragma once

#include <cstdint>

#include "OS/platform/regwin.h"
#include "Zel4Drv/Bsp/fpgaarea.h"

// Maps `length` bytes of physical memory at `physical` (the real board:
// "/dev/mem"). Null on failure, after "/dev/mem could not be opened." or
// "<system message>Memory map failed.\n" on standard output. A non-null
// name also enters the window in the memory-map list (MapMemList).
zelplat::RegWindow* MapMem(uint64_t physical, uint32_t length, const char* name = nullptr);
zelplat::RegWindow* MapSharedMem(uint64_t physical, uint32_t length, const char* name = nullptr);

constexpr uint64_t kMirtFpgaPhys = 0xE0000000u;
constexpr uint32_t kMirtFpgaSize = 64 * 1024;
constexpr uint64_t kStovFpgaPhys = 0xE0000000u;
constexpr uint32_t kStovFpgaSize = 24 * 1024;
constexpr uint64_t kMbarPhys = 0xF0000000u;
constexpr uint32_t kMbarSize = 48 * 1024;
// Blocks inside the processor's internal registers (offsets from kMbarPhys).
constexpr uint32_t kCdmOffset = 0x200;
constexpr uint32_t kGpTimerOffset = 0x600;
constexpr uint32_t kGpioOffset = 0xB00;

// Registers of the GPIO block (offsets from the block): simple GPIO, the
// interrupt-capable lines and the wake-up lines.
namespace gpioreg {
constexpr uint32_t kPortConfig = 0x00;
constexpr uint32_t kEnable = 0x04;
constexpr uint32_t kOpenDrain = 0x08;
constexpr uint32_t kDirection = 0x0C;   // bit set: output
constexpr uint32_t kDataOut = 0x10;
constexpr uint32_t kDataIn = 0x14;
constexpr uint32_t kIntEnable = 0x20;
constexpr uint32_t kIntDirection = 0x28;
constexpr uint32_t kIntDataIn = 0x3C;
constexpr uint32_t kWakeEnable = 0x100;
constexpr uint32_t kWakeOpenDrain = 0x104;
constexpr uint32_t kWakeDirection = 0x108;
constexpr uint32_t kWakeDataOut = 0x10C;
constexpr uint32_t kWakeDataIn = 0x120;
}  // namespace gpioreg

// The CPU-board FPGA (64 KiB at 0xE0000000, "MirtFpgaBase").
class MirtFpgaInterface {
 public:
  static MirtFpgaInterface& Instance();
  zelplat::RegWindow* GetMirtFpgaMemMap() const { return win; }
  // The whole window as a region (offset 0).
  FpgaArea Area(uint32_t offset = 0) const { return FpgaArea{win, offset}; }
  // Loads the CPU-board FPGA's image (fpgacfg.cpp): 1 loaded, 0 failed.
  int LoadFpga(const char* name);

 private:
  MirtFpgaInterface();
  zelplat::RegWindow* win;
};

// The Stov interface-board FPGA (24 KiB at 0xE0000000, "StovFpgaBase").
class StovFpgaInterface {
 public:
  static StovFpgaInterface& Instance();
  zelplat::RegWindow* GetStovFpgaMemMap() const { return win; }
  // Test pattern on words 93 and 94, then whether word 259 or 267 moves
  // within 10 ms: 1 alive, 0 not.
  int FpgaLoaded();

 private:
  StovFpgaInterface();
  zelplat::RegWindow* win;
};

// The processor's internal registers (48 KiB at 0xF0000000, not listed).
// The block singletons hand out the window and their block's offset in it.
class MbarCore {
 public:
  static MbarCore& Instance();
  zelplat::RegWindow* GetMbarCorePtr() const { return win; }
  virtual ~MbarCore() = default;

 private:
  MbarCore();
  zelplat::RegWindow* win;
};

// One block of the internal registers: the window and the block's offset.
struct MbarBlock {
  zelplat::RegWindow* win = nullptr;
  uint32_t offset = 0;
  explicit operator bool() const { return win != nullptr; }
  bool Read32(uint32_t reg, uint32_t* v) const { return win && win->Read32(offset + reg, v); }
  bool Write32(uint32_t reg, uint32_t v) const { return win && win->Write32(offset + reg, v); }
  bool Modify32(uint32_t reg, uint32_t clear, uint32_t set) const {
    return win && win->Modify32(offset + reg, clear, set);
  }
  bool Read16(uint32_t reg, uint16_t* v) const { return win && win->Read16(offset + reg, v); }
  bool Write16(uint32_t reg, uint16_t v) const { return win && win->Write16(offset + reg, v); }
  bool Read8(uint32_t reg, uint8_t* v) const { return win && win->Read8(offset + reg, v); }
  bool Write8(uint32_t reg, uint8_t v) const { return win && win->Write8(offset + reg, v); }
  bool Modify8(uint32_t reg, uint8_t clear, uint8_t set) const {
    return win && win->Modify8(offset + reg, clear, set);
  }
};

class Gpio {
 public:
  static Gpio& Instance();
  MbarBlock GetGpioRegs() const;
  virtual ~Gpio() = default;

 private:
  Gpio() = default;
};

class GpTimer {
 public:
  static GpTimer& Instance();
  MbarBlock GetGpTimerRegs() const;
  virtual ~GpTimer() = default;

 private:
  GpTimer() = default;
};

class CDM {
 public:
  static CDM& Instance();
  MbarBlock GetCDMRegs() const;
  virtual ~CDM() = default;

 private:
  CDM() = default;
};

class Psc {
 public:
  static Psc& Instance();
  // PSC1..PSC5 at +0x2000 .. +0x2800, PSC6 at +0x2C00; other n: null block.
  MbarBlock GetPscRegs(int n) const;
  virtual ~Psc() = default;

 private:
  Psc() = default;
};
