/*
 * Implements the port kinds over RegWord. A RegWord reads and writes either a host word through
 * std::atomic_ref or a 16-bit word of a register window, and its Key identifies the register.
 * HwDoPort and HwDoRwPort are found by that key in process-wide lists, each list under its own
 * mutex, so devices naming the same register share one port. HwDoPort keeps an atomic shadow and
 * pushes it to the register under its mutex, while HwDoRwPort modifies the register itself.
 * HwDiPort reads without a lock, and BytePort reads and changes bytes under its mutex.
 */
#include "lib/util/sup/port.h"

#include <dirent.h>

#include <cstdlib>

#include "OS/exchandler.h"
#include "OS/platform/regwin.h"
#include "lib/core/sys/zel_assert.h"
#include "OS/locks.h"

// ---------------------------------------------------------------- RegWord

WORD RegWord::Read() const {
  // Host words are read atomically, so a concurrent Modify is never seen half-done. A RegWord with
  // neither a window nor a word reads 0.
  if (host) return std::atomic_ref<WORD>(*host).load(std::memory_order_acquire);
  WORD v = 0;
  if (win) win->Read16(off, &v);
  return v;
}

void RegWord::Write(WORD value) {
  if (host) {
    std::atomic_ref<WORD>(*host).store(value, std::memory_order_release);
    return;
  }
  if (win) win->Write16(off, value);
}

void RegWord::Modify(WORD clear, WORD set) {
  if (host) {
    std::atomic_ref<WORD> w(*host);
    WORD old = w.load(std::memory_order_relaxed);
    // Each failed exchange reloads old with the current value, so a concurrent change is folded in
    // instead of being overwritten.
    while (!w.compare_exchange_weak(old, static_cast<WORD>((old & ~clear) | set),
                                    std::memory_order_acq_rel)) {
    }
    return;
  }
  if (win) win->Modify16(off, clear, set);
}

uint64_t RegWord::Key() const {
  // A host word's key is its address. Example: window base 0x1000 and offset 4 give 0x1004 with
  // bit 63 set. An empty RegWord keys 0, so two empty ones compare equal.
  if (host) return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(host));
  // Physical addresses and host addresses never meet: a physical key has
  // bit 63 set.
  return win ? ((win->Base() + off) | (uint64_t{1} << 63)) : 0;
}

// ---------------------------------------------------------------- Port

namespace {

// Example: len 3 gives 0x0007. A len of 16 or more gives 0xFFFF, which also keeps the shift below
// the width of unsigned.
WORD FieldMask(WORD len) { return len >= 16 ? 0xFFFF : static_cast<WORD>((1u << len) - 1u); }

// idx 12 with len 4 passes (12 + 4 = 16); len 5 stops.
void Check16(WORD idx, WORD len) {
  Assert(idx<16);
  Assert(idx+len<=16);
}

}  // namespace

// Defaults for input-only ports: always operational, and the setters ignore the call.
bool Port::Operational() const { return true; }
void Port::SetBit(WORD, bool) {}
void Port::SetAt(WORD, WORD, WORD) {}
Port::~Port() = default;

// ---------------------------------------------------------------- HwDoPort

namespace {

// Every HwDoPort, newest first, guarded by doListMx.
Mutex doListMx;
HwDoPort* doList = nullptr;

// True when the calling thread is the only one of the process.
bool OnlyThreadLeft() {
  // Each entry under /proc/self/task other than "." and ".." is one thread. If the directory
  // cannot be opened, the answer is false and the ports are kept.
  DIR* d = opendir("/proc/self/task");
  if (!d) return false;
  int threads = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++threads;
  closedir(d);
  return threads == 1;
}

void KillPortsAtExit() {
  // An exit handler of this thread still running (it called exit) may
  // still drive outputs: leave the ports to the end of the process.
  if (!linuxExitChainClose()) return;
  // Threads still running (jobs driving LEDs, the regulator writing
  // outputs) may use a port until the process is gone: the ports are freed
  // only when nothing else can reach them.
  if (!OnlyThreadLeft()) return;
  HwDoPort::KillPorts();
}

}  // namespace

HwDoPort* HwDoPort::FindOrCreate(const RegWord& reg) {
  std::lock_guard<Mutex> lock(doListMx);
  for (HwDoPort* p = doList; p; p = p->next)
    if (p->reg == reg) return p;
  // Registered once, under doListMx, when the first port is made.
  static bool exitArranged = false;
  if (!exitArranged) {
    exitArranged = true;
    atexit(KillPortsAtExit);
  }
  // The constructor is private, so ports come into being only here, one per register key.
  auto* p = new HwDoPort(reg);
  p->next = doList;
  doList = p;
  return p;
}

void HwDoPort::KillPorts() {
  HwDoPort* p;
  {
    // The list is detached under the lock and deleted outside it. A later FindOrCreate starts a
    // fresh list.
    std::lock_guard<Mutex> lock(doListMx);
    p = doList;
    doList = nullptr;
  }
  while (p) {
    HwDoPort* n = p->next;
    delete p;
    p = n;
  }
}

HwDoPort::HwDoPort(const RegWord& r) : reg(r) {}
HwDoPort::~HwDoPort() = default;

WORD HwDoPort::GetBit(WORD idx) const {
  Assert(idx<16);
  // Reads come from the shadow, which holds what was last asked for, never from the register.
  return static_cast<WORD>((shadow.load(std::memory_order_acquire) >> idx) & 1u);
}

WORD HwDoPort::GetAt(WORD idx, WORD len) const {
  Check16(idx, len);
  return static_cast<WORD>((shadow.load(std::memory_order_acquire) >> idx) & FieldMask(len));
}

void HwDoPort::SetBit(WORD idx, bool on) {
  Assert(idx<16);
  // The shadow is 32 bits wide, but idx below 16 keeps every set bit in the low 16 that Refresh
  // writes.
  uint32_t bit = 1u << idx;
  if (on)
    shadow.fetch_or(bit, std::memory_order_acq_rel);
  else
    shadow.fetch_and(~bit, std::memory_order_acq_rel);
  Refresh();
}

void HwDoPort::SetAt(WORD idx, WORD len, WORD value) {
  Check16(idx, len);
  uint32_t mask = static_cast<uint32_t>(FieldMask(len)) << idx;
  uint32_t bits = (static_cast<uint32_t>(value) << idx) & mask;
  // Example: idx 4, len 3, value 5 gives mask 0x70 and bits 0x50. Other bits of the shadow keep
  // whatever a concurrent setter left.
  uint32_t old = shadow.load(std::memory_order_relaxed);
  while (!shadow.compare_exchange_weak(old, (old & ~mask) | bits, std::memory_order_acq_rel)) {
  }
  Refresh();
}

void HwDoPort::Refresh() {
  // mx orders writers. Whoever writes last re-reads the shadow after the write, so the register
  // ends on the newest shadow even when two setters refresh at once.
  std::lock_guard<Mutex> lock(mx);
  WORD written;
  do {
    written = Shadow();
    reg.Write(written);
  } while (Shadow() != written);
}

// ---------------------------------------------------------------- HwDoRwPort

namespace {
// Registry of read-back ports. Entries are never removed, so pointers handed out stay valid for
// the life of the process.
Mutex rwListMx;
HwDoRwPort* rwList = nullptr;
}  // namespace

HwDoRwPort* HwDoRwPort::FindOrCreate(const RegWord& reg) {
  std::lock_guard<Mutex> lock(rwListMx);
  for (HwDoRwPort* p = rwList; p; p = p->next)
    if (p->reg == reg) return p;
  auto* p = new HwDoRwPort(reg);
  p->next = rwList;
  rwList = p;
  return p;
}

HwDoRwPort::HwDoRwPort(const RegWord& r) : reg(r) {}

WORD HwDoRwPort::GetBit(WORD idx) const {
  Assert(idx<16);
  return static_cast<WORD>((reg.Read() >> idx) & 1u);
}

WORD HwDoRwPort::GetAt(WORD idx, WORD len) const {
  Assert(idx<16);
  Assert(idx + len <= 16);
  return static_cast<WORD>((reg.Read() >> idx) & FieldMask(len));
}

void HwDoRwPort::SetBit(WORD idx, bool on) {
  Assert(idx<16);
  WORD bit = static_cast<WORD>(1u << idx);
  // mx makes each Modify one step against other setters of this port. The getters take no lock.
  std::lock_guard<Mutex> lock(mx);
  // Example idx 3: on clears 0 and sets 0x0008; off clears 0x0008 and sets 0.
  reg.Modify(on ? 0 : bit, on ? bit : 0);
}

void HwDoRwPort::SetAt(WORD idx, WORD len, WORD value) {
  Assert(idx<16);
  Assert(idx + len <= 16);
  WORD mask = static_cast<WORD>(FieldMask(len) << idx);
  std::lock_guard<Mutex> lock(mx);
  // Value bits beyond len are masked away. Example: idx 2, len 2, value 7 writes 0x000C.
  reg.Modify(mask, static_cast<WORD>((value << idx) & mask));
}

// ---------------------------------------------------------------- HwDiPort

HwDiPort::HwDiPort(const RegWord& r, WORD inv) : reg(r), invert(inv) {}

WORD HwDiPort::GetBit(WORD idx) const {
  Assert(idx<16);
  // invert applies before the shift. Example: invert 0x0001 over register 0x0000 reads bit 0 as 1.
  return static_cast<WORD>(((reg.Read() ^ invert) >> idx) & 1u);
}

WORD HwDiPort::GetAt(WORD idx, WORD len) const {
  Check16(idx, len);
  return static_cast<WORD>(((reg.Read() ^ invert) >> idx) & FieldMask(len));
}

void HwDiPort::ChangeHwPtr(const RegWord& r) { reg = r; }

// ---------------------------------------------------------------- BytePort

BytePort::BytePort(uint8_t* b, unsigned count) : bytes(b), mBytes(count) {}

BytePort::BytePort(zelplat::RegWindow* window, uint32_t off, unsigned count)
    : win(window), offset(off), mBytes(count) {}

uint8_t BytePort::Byte(unsigned i) const {
  // With no window, the host bytes are used; otherwise byte offset + i of the window.
  if (win == nullptr) return bytes[i];
  uint8_t v = 0;
  win->Read8(offset + i, &v);
  return v;
}

void BytePort::SetByte(unsigned i, uint8_t v) {
  if (win == nullptr)
    bytes[i] = v;
  else
    win->Write8(offset + i, v);
}

WORD BytePort::GetBit(WORD idx) const {
  // idx counts bits over all mBytes bytes. Example: count 2 allows 0 to 15.
  Assert(idx<mBytes*8);
  std::lock_guard<Mutex> lock(mx);
  return static_cast<WORD>((Byte(idx / 8) >> (idx % 8)) & 1u);
}

WORD BytePort::GetAt(WORD idx, WORD len) const {
  Assert(idx<mBytes*8);
  Assert(len<=16);
  Assert(idx+len<=mBytes*8);
  std::lock_guard<Mutex> lock(mx);
  // Up to three bytes hold the field: gather them, lowest byte lowest.
  unsigned first = idx / 8;
  // Example: idx 6, len 12 gives first 0 and last (6 + 12 + 7) / 8 = 3, so bytes 2, 1 and 0 make
  // 24 bits, which are then shifted right by 6.
  unsigned last = (idx + len + 7) / 8;  // one past the last byte touched
  uint32_t v = 0;
  for (unsigned b = last; b-- > first;) v = (v << 8) | Byte(b);
  return static_cast<WORD>((v >> (idx % 8)) & FieldMask(len));
}

void BytePort::SetBit(WORD idx, bool on) {
  Assert(idx<mBytes*8);
  std::lock_guard<Mutex> lock(mx);
  uint8_t bit = static_cast<uint8_t>(1u << (idx % 8));
  // One byte is read, changed and written back under mx.
  uint8_t const old = Byte(idx / 8);
  SetByte(idx / 8, static_cast<uint8_t>(on ? old | bit : old & ~bit));
}

void BytePort::SetAt(WORD idx, WORD len, WORD value) {
  Assert(idx<mBytes*8);
  Assert(len<=16);
  Assert(idx+len<=mBytes*8);
  std::lock_guard<Mutex> lock(mx);
  uint32_t mask = static_cast<uint32_t>(FieldMask(len)) << (idx % 8);
  uint32_t bits = (static_cast<uint32_t>(value) << (idx % 8)) & mask;
  // The mask drops one byte per pass, so the loop touches exactly the bytes the field covers. Each
  // byte keeps its bits outside the field.
  for (unsigned b = idx / 8; mask; ++b, mask >>= 8, bits >>= 8) {
    uint8_t m = static_cast<uint8_t>(mask);
    SetByte(b, static_cast<uint8_t>((Byte(b) & ~m) | (bits & m)));
  }
}
