// Register windows: device registers at a physical address, seen through a
// bounds-checked window.
//
// Byte order: the board's local bus is big-endian. A 16- or 32-bit register
// at offset o is made of the bytes o, o+1, ... of the window, the most
// significant byte first (byte o). Read and write values are host numbers;
// the window converts. Byte 1 of a window is therefore the low byte of the
// 16-bit word at 0 and the second most significant byte of the 32-bit word
// at 0, on every host.
//
// Accesses: 8, 16 and 32 bits, at an offset naturally aligned for their width
// (a device register never straddles its width). An access that is not
// aligned or that does not lie wholly inside the window fails (returns false,
// *value untouched) and touches nothing.
//
// Real board: the window is a shared, synchronous mapping of "/dev/mem".
// Simulated board: the window is memory of a process-wide simulated physical
// address space (zero at first use, kept until the process ends), so two
// windows over the same or over overlapping physical ranges see the same
// bytes. Models of devices (FPGA, DSP) and tests can install hooks on single
// registers of that space (SimSetRegHook).
//
// Threads: all operations may be called from any thread. Reads and writes of
// one register are whole (a reader never sees half of a write). The
// read-modify-write helpers are atomic with respect to one another in the
// whole process, through any window, so bits changed by concurrent SetBits
// and ClearBits never get lost; on the simulated board they are atomic with
// respect to plain reads and writes too. Accesses from outside the process
// (the device itself on the real board) are not covered.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zelplat {

class RegWindow {
 public:
  // Opens a window of `size` bytes at physical address `base`; `name` is
  // kept for diagnostics. Returns null on failure (size 0, range beyond the
  // physical address space, "/dev/mem" not openable, mapping refused) with
  // a one-line reason in *error (when not null). The caller owns the window;
  // closing it unmaps only this view (simulated memory stays).
  static std::unique_ptr<RegWindow> Open(const char* name, uint64_t base, uint32_t size,
                                         std::string* error);
  ~RegWindow();
  RegWindow(const RegWindow&) = delete;
  RegWindow& operator=(const RegWindow&) = delete;

  const std::string& Name() const;
  uint64_t Base() const;
  uint32_t Size() const;

  bool Read8(uint32_t offset, uint8_t* value) const { return ReadAs(offset, value); }
  bool Read16(uint32_t offset, uint16_t* value) const { return ReadAs(offset, value); }
  bool Read32(uint32_t offset, uint32_t* value) const { return ReadAs(offset, value); }
  bool Write8(uint32_t offset, uint8_t value) { return Write(offset, 1, value); }
  bool Write16(uint32_t offset, uint16_t value) { return Write(offset, 2, value); }
  bool Write32(uint32_t offset, uint32_t value) { return Write(offset, 4, value); }

  // Read-modify-write: new = (old & ~clear) | set, as one step (see above).
  // The old value goes to *old when that is not null. On the simulated board
  // the read and the write pass through the register's hooks.
  bool Modify8(uint32_t offset, uint8_t clear, uint8_t set, uint8_t* old = nullptr) {
    return ModifyAs(offset, clear, set, old);
  }
  bool Modify16(uint32_t offset, uint16_t clear, uint16_t set, uint16_t* old = nullptr) {
    return ModifyAs(offset, clear, set, old);
  }
  bool Modify32(uint32_t offset, uint32_t clear, uint32_t set, uint32_t* old = nullptr) {
    return ModifyAs(offset, clear, set, old);
  }
  bool SetBits16(uint32_t offset, uint16_t bits) { return Modify16(offset, 0, bits); }
  bool ClearBits16(uint32_t offset, uint16_t bits) { return Modify16(offset, bits, 0); }
  bool SetBits32(uint32_t offset, uint32_t bits) { return Modify32(offset, 0, bits); }
  bool ClearBits32(uint32_t offset, uint32_t bits) { return Modify32(offset, bits, 0); }

  struct Impl;

 private:
  explicit RegWindow(Impl* impl);

  // The platform's accesses of width 1, 2 or 4 bytes; values in the low bits.
  bool Read(uint32_t offset, unsigned width, uint32_t* value) const;
  bool Write(uint32_t offset, unsigned width, uint32_t value);
  bool Modify(uint32_t offset, unsigned width, uint32_t clear, uint32_t set, uint32_t* old);

  template <class T>
  bool ReadAs(uint32_t offset, T* value) const {
    uint32_t v;
    if (!Read(offset, sizeof(T), &v)) return false;
    *value = static_cast<T>(v);
    return true;
  }
  template <class T>
  bool ModifyAs(uint32_t offset, T clear, T set, T* old) {
    uint32_t o;
    if (!Modify(offset, sizeof(T), clear, set, &o)) return false;
    if (old) *old = static_cast<T>(o);
    return true;
  }

  Impl* impl_;
};

// Hooks of one simulated register (physical address and width 1, 2 or 4).
// A hook runs for accesses of exactly that address and width through any
// window; accesses of other widths that overlap the register reach the
// memory directly. Hooks run on the accessing thread under the lock of the
// simulated address space: they may access registers through windows (those
// nested accesses reach memory directly, without hooks) but must not wait
// for another thread that accesses registers.
struct RegHook {
  // Value the reader sees; `stored` is what the memory holds. The memory
  // keeps `stored`. Empty: the reader sees `stored`.
  std::function<uint32_t(uint32_t stored)> onRead;
  // Value the memory keeps after a write of `written` over `stored`
  // (e.g. stored & ~written for a write-1-to-clear register). Empty: the
  // memory keeps `written`.
  std::function<uint32_t(uint32_t stored, uint32_t written)> onWrite;
};

// Installs (or, with both functions empty, removes) the hooks of a register
// of the simulated address space. False for a width other than 1, 2, 4, a
// misaligned address, and always on the real board.
bool SimSetRegHook(uint64_t physical, unsigned width, RegHook hook);

// Simulated board: zeroes all simulated register memory and removes every
// hook (windows stay open and valid). Does nothing on the real board.
void SimResetRegisters();

}  // namespace zelplat
