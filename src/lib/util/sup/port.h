// Digital ports: bit and bit-field access to one 16-bit board register or to
// a byte array, hiding whether the register can be read back.
//
// Bit 0 is the least significant bit; the field of `len` bits at `idx` is
// (value >> idx) masked to `len` bits. Callers pass only bits and fields
// inside the port: a call that breaks a limit stops the program with an
// assertion naming the condition.
//
// Threads: any thread may read or write a port (alarm jobs, device monitors,
// shell sessions). Output ports serialise their register writes; bits and
// fields changed by concurrent writers are never lost.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include "OS/locks.h"

namespace zelplat {
class RegWindow;
}

typedef uint16_t WORD;

// One 16-bit register word as the ports see it: a word of a register window
// (board byte order, converted by the window) or a plain host word (memory
// ports and tests). Copied by value; the window or the word must outlive
// every port made over it.
class RegWord {
 public:
  RegWord(zelplat::RegWindow* window, uint32_t offset) : win(window), off(offset) {}
  explicit RegWord(WORD* word) : host(word) {}

  WORD Read() const;
  void Write(WORD value);
  // new = (old & ~clear) | set as one step (against other Modify calls).
  void Modify(WORD clear, WORD set);

  // Identity of the register: ports over equal keys share one port.
  uint64_t Key() const;
  bool operator==(const RegWord& o) const { return Key() == o.Key(); }

 private:
  zelplat::RegWindow* win = nullptr;
  uint32_t off = 0;
  WORD* host = nullptr;
};

class Port {
 public:
  Port() = default;
  Port(Port const&) = delete;
  Port& operator=(Port const&) = delete;

  // False when the hardware does not answer; true in the base.
  virtual bool Operational() const;
  // 0 or 1.
  virtual WORD GetBit(WORD idx) const = 0;
  virtual WORD GetAt(WORD idx, WORD len) const = 0;
  // The base setters do nothing (input ports).
  virtual void SetBit(WORD idx, bool on);
  virtual void SetAt(WORD idx, WORD len, WORD value);
  virtual ~Port();
};

// A 16-bit output register that cannot be read back: reads come from a
// shadow word, writes change the shadow atomically and then bring the
// register up to date. Shared per register: one port per register word, so
// that every device owning bits of it writes through the same shadow.
class HwDoPort : public Port {
 public:
  // The listed port on that register, else a new one (shadow 0; nothing is
  // written to the register yet) put at the head of the list. The first
  // port made arranges that KillPorts runs when the process exits, after
  // the exit handlers that may still drive outputs, and only when no other
  // thread is left that could still write through a port (otherwise the
  // ports stay until the process is gone).
  static HwDoPort* FindOrCreate(const RegWord& reg);
  // Deletes every listed port. Nothing may use a port afterwards.
  static void KillPorts();

  WORD GetBit(WORD idx) const override;
  WORD GetAt(WORD idx, WORD len) const override;
  // Atomic OR / AND-NOT of the bit into the shadow, then Refresh.
  void SetBit(WORD idx, bool on) override;
  // Compare-and-swap of the field into the shadow, then Refresh.
  void SetAt(WORD idx, WORD len, WORD value) override;
  // Writes the shadow's low 16 bits to the register, again while the shadow
  // differs from what was written (a change made meanwhile by another
  // thread reaches the register too).
  void Refresh();

  WORD Shadow() const { return static_cast<WORD>(shadow.load(std::memory_order_acquire)); }

 private:
  explicit HwDoPort(const RegWord& reg);
  ~HwDoPort() override;

  Mutex mx{LockRank::Port};
  std::atomic<uint32_t> shadow{0};
  RegWord reg;
  HwDoPort* next = nullptr;
};

// A 16-bit output register that reads back: read-modify-write of the
// register under the port's mutex. Shared per register like HwDoPort, in a
// list of its own; these ports are never deleted.
class HwDoRwPort : public Port {
 public:
  static HwDoRwPort* FindOrCreate(const RegWord& reg);

  WORD GetBit(WORD idx) const override;
  WORD GetAt(WORD idx, WORD len) const override;
  void SetBit(WORD idx, bool on) override;
  void SetAt(WORD idx, WORD len, WORD value) override;

 private:
  explicit HwDoRwPort(const RegWord& reg);

  HwDoRwPort* next = nullptr;
  RegWord reg;
  mutable Mutex mx{LockRank::Port};
};

// A 16-bit input register; the bits of `invert` read inverted.
class HwDiPort : public Port {
 public:
  HwDiPort(const RegWord& reg, WORD invert);

  WORD GetBit(WORD idx) const override;
  WORD GetAt(WORD idx, WORD len) const override;
  // Points the port at another register (a window mapped after the devices
  // were made). Not safe against concurrent reads of the port.
  void ChangeHwPtr(const RegWord& reg);

 private:
  RegWord reg;
  WORD invert;
};

// An array of bytes as a port: bit i lies in byte i / 8 at position i mod
// 8, so a field of up to 16 bits may span three bytes, the lower byte
// holding the lower bits. The array is not owned and must outlive the port.
// The bytes are host memory, or consecutive byte registers of a window
// from `offset` on (each read and written through the window).
class BytePort : public Port {
 public:
  BytePort(uint8_t* bytes, unsigned count);
  BytePort(zelplat::RegWindow* window, uint32_t offset, unsigned count);

  WORD GetBit(WORD idx) const override;
  WORD GetAt(WORD idx, WORD len) const override;
  void SetBit(WORD idx, bool on) override;
  void SetAt(WORD idx, WORD len, WORD value) override;

  unsigned Bytes() const { return mBytes; }

 private:
  uint8_t Byte(unsigned i) const;
  void SetByte(unsigned i, uint8_t v);

  mutable Mutex mx{LockRank::Port};
  uint8_t* bytes = nullptr;
  zelplat::RegWindow* win = nullptr;
  uint32_t offset = 0;
  unsigned mBytes;
};
