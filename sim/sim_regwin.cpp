// Simulated register windows: one process-wide physical address space made
// of zeroed 4 KiB pages, created when a window first covers them, with
// optional per-register hooks for device models.
#include "OS/platform/regwin.h"
#include "OS/platform/simboard.h"
#include "sim_models.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace zelplat {
namespace {

// Page numbers are addresses shifted right by 12, so physical address 0x12345 is byte 0x345 of
// page 0x12.
constexpr unsigned kPageShift = 12;
constexpr uint64_t kPageSize = uint64_t(1) << kPageShift;
// Physical addresses of the board: 36 bits.
constexpr uint64_t kPhysLimit = uint64_t(1) << 36;

// All simulated registers share this state, and every access to pages, hooks, watch ranges or the
// log is made under its mutex. The mutex is recursive, so a hook or a holder of SimRegSpaceLock
// can make further accesses on the same thread.
struct Space {
  std::recursive_mutex mutex;
  // Pages are only ever added, never erased. This keeps the raw pointers cached by open windows
  // valid.
  std::map<uint64_t, std::unique_ptr<uint8_t[]>> pages;       // by page number
  std::unordered_map<uint64_t, RegHook> hooks;                 // by HookKey
  std::vector<std::pair<uint64_t, uint64_t>> watched;          // logged ranges
  std::vector<SimRegWrite> log;
  bool modelTried = false;
};

Space& TheSpace() {
  static Space* s = new Space;   // kept to the end: windows may outlive statics
  return *s;
}

// Widths 1, 2 and 4 fit in the low three bits: address 0x100 at width 2 gives key 0x802. A hook
// fires only for accesses of exactly its registered address and width.
uint64_t HookKey(uint64_t physical, unsigned width) { return (physical << 3) | width; }

// Nesting depth of hook calls on this thread: nested accesses skip hooks.
thread_local int hookDepth = 0;

// Caller holds the space's mutex.
void LogWrite(uint64_t phys, unsigned width, uint32_t v) {
  Space& s = TheSpace();
  // Only the write's start address is tested against the inclusive ranges. The first matching
  // range logs it, so overlapping ranges never log a write twice.
  for (auto const& [first, last] : s.watched) {
    if (phys < first || phys > last) continue;
    // Only tests take the log; a long-running program keeps its newest half.
    if (s.log.size() >= 65536) s.log.erase(s.log.begin(), s.log.begin() + 32768);
    s.log.push_back(SimRegWrite{phys, width, v});
    SimRegLogAppend(phys, width, v);
    return;
  }
}

// The byte at a physical address, its page made when missing. Caller holds
// the space's mutex.
uint8_t* PhysByte(uint64_t phys) {
  // operator[] inserts an empty slot for a new page number, which is then filled with a zeroed
  // page.
  auto& page = TheSpace().pages[phys >> kPageShift];
  if (!page) page.reset(new uint8_t[kPageSize]());
  return page.get() + (phys & (kPageSize - 1));
}

// Alignment keeps each access within one page: a 4-byte access at 0xFFC covers 0xFFC to 0xFFF.
bool DeviceAccessOk(uint64_t physical, unsigned width) {
  return (width == 1 || width == 2 || width == 4) && physical % width == 0 &&
         physical < kPhysLimit;
}

uint32_t DeviceLoad(uint64_t phys, unsigned width) {
  uint32_t v = 0;
  // Big-endian: the byte at the lowest address is most significant, so bytes 12 34 read at width 2
  // give 0x1234.
  for (unsigned i = 0; i < width; ++i) v = (v << 8) | *PhysByte(phys + i);
  return v;
}

void DeviceStore(uint64_t phys, unsigned width, uint32_t v) {
  // The reverse of DeviceLoad: storing 0x1234 at width 2 puts 0x34 at phys+1 and 0x12 at phys.
  // Bits above the width are dropped.
  for (unsigned i = width; i-- > 0;) {
    *PhysByte(phys + i) = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

}  // namespace

struct RegWindow::Impl {
  std::string name;
  uint64_t base = 0;
  uint32_t size = 0;
  // Indexed by page number minus the base's page number.
  std::vector<uint8_t*> pages;   // pages covering base .. base + size - 1

  uint8_t* At(uint64_t phys) const {
    return pages[(phys >> kPageShift) - (base >> kPageShift)] + (phys & (kPageSize - 1));
  }
  bool Check(uint32_t offset, unsigned width) const {
    // width <= size is tested first so that size - width cannot wrap. Alignment is checked on the
    // physical address, not the offset: with size 6 and width 4, only offsets 0 to 2 pass the
    // range test.
    return width <= size && offset <= size - width && (base + offset) % width == 0;
  }
  uint32_t Load(uint64_t phys, unsigned width) const {
    uint32_t v = 0;
    for (unsigned i = 0; i < width; ++i) v = (v << 8) | *At(phys + i);
    return v;
  }
  void Store(uint64_t phys, unsigned width, uint32_t v) const {
    for (unsigned i = width; i-- > 0;) {
      *At(phys + i) = static_cast<uint8_t>(v);
      v >>= 8;
    }
  }
  // Caller holds the space's mutex.
  const RegHook* Hook(uint64_t phys, unsigned width) const {
    Space& s = TheSpace();
    // While a hook's function runs on this thread, its own register accesses see raw memory, so
    // hooks cannot recurse into each other.
    if (hookDepth > 0 || s.hooks.empty()) return nullptr;
    auto it = s.hooks.find(HookKey(phys, width));
    return it == s.hooks.end() ? nullptr : &it->second;
  }
  uint32_t ReadLocked(uint64_t phys, unsigned width) const {
    uint32_t stored = Load(phys, width);
    const RegHook* h = Hook(phys, width);
    // A read hook's return value goes to the caller only; memory keeps the stored value.
    if (!h || !h->onRead) return stored;
    // The function is copied because calling it may run SimSetRegHook, which can replace or erase
    // the map entry h points to.
    auto fn = h->onRead;   // the hook may replace itself
    ++hookDepth;
    uint32_t v = fn(stored);
    --hookDepth;
    return v;
  }
  void WriteLocked(uint64_t phys, unsigned width, uint32_t v) const {
    const RegHook* h = Hook(phys, width);
    if (h && h->onWrite) {
      auto fn = h->onWrite;
      ++hookDepth;
      // The hook receives the currently stored value and the written value. Its result is what
      // gets stored and logged.
      v = fn(Load(phys, width), v);
      --hookDepth;
    }
    Store(phys, width, v);
    LogWrite(phys, width, v);
  }
  bool Read(uint32_t offset, unsigned width, uint32_t* v) const {
    if (!Check(offset, width)) return false;
    std::lock_guard<std::recursive_mutex> lk(TheSpace().mutex);
    *v = ReadLocked(base + offset, width);
    return true;
  }
  bool Write(uint32_t offset, unsigned width, uint32_t v) const {
    if (!Check(offset, width)) return false;
    std::lock_guard<std::recursive_mutex> lk(TheSpace().mutex);
    WriteLocked(base + offset, width, v);
    return true;
  }
  // The read and the write happen under one lock hold, and both pass through hooks. Stored 0x00F0
  // with clear 0x0030 and set 0x0001 writes 0x00C1. old receives the value after the read hook.
  bool Modify(uint32_t offset, unsigned width, uint32_t clear, uint32_t set, uint32_t* old) const {
    if (!Check(offset, width)) return false;
    std::lock_guard<std::recursive_mutex> lk(TheSpace().mutex);
    uint32_t o = ReadLocked(base + offset, width);
    WriteLocked(base + offset, width, (o & ~clear) | set);
    if (old) *old = o;
    return true;
  }
};

std::unique_ptr<RegWindow> RegWindow::Open(const char* name, uint64_t base, uint32_t size,
                                           std::string* error) {
  // Comparing size against kPhysLimit - base avoids overflowing base + size.
  if (size == 0 || base >= kPhysLimit || size > kPhysLimit - base) {
    if (error) *error = "register window outside the physical address space";
    return nullptr;
  }
  auto* impl = new Impl;
  impl->name = name ? name : "";
  impl->base = base;
  impl->size = size;
  Space& s = TheSpace();
  std::lock_guard<std::recursive_mutex> lk(s.mutex);
  // The board's model comes with the first window.
  if (!s.modelTried) {
    s.modelTried = true;
    SimBoardInstallFromSettings();
  }
  // Every page the window touches is created: base 0xFF8 with size 16 covers pages 0 and 1.
  for (uint64_t p = base >> kPageShift; p <= (base + size - 1) >> kPageShift; ++p) {
    auto& page = s.pages[p];
    if (!page) page.reset(new uint8_t[kPageSize]());
    impl->pages.push_back(page.get());
  }
  return std::unique_ptr<RegWindow>(new RegWindow(impl));
}

RegWindow::RegWindow(Impl* impl) : impl_(impl) {}
// Destroying a window leaves its pages and their contents in the space.
RegWindow::~RegWindow() { delete impl_; }

const std::string& RegWindow::Name() const { return impl_->name; }
uint64_t RegWindow::Base() const { return impl_->base; }
uint32_t RegWindow::Size() const { return impl_->size; }

bool RegWindow::Read(uint32_t offset, unsigned width, uint32_t* value) const {
  return impl_->Read(offset, width, value);
}
bool RegWindow::Write(uint32_t offset, unsigned width, uint32_t value) {
  return impl_->Write(offset, width, value);
}
bool RegWindow::Modify(uint32_t offset, unsigned width, uint32_t clear, uint32_t set, uint32_t* old) {
  return impl_->Modify(offset, width, clear, set, old);
}

bool SimSetRegHook(uint64_t physical, unsigned width, RegHook hook) {
  if ((width != 1 && width != 2 && width != 4) || physical % width != 0 ||
      physical >= kPhysLimit)
    return false;
  Space& s = TheSpace();
  std::lock_guard<std::recursive_mutex> lk(s.mutex);
  // A hook with neither function removes any hook at that key; otherwise it replaces the existing
  // one.
  if (!hook.onRead && !hook.onWrite)
    s.hooks.erase(HookKey(physical, width));
  else
    s.hooks[HookKey(physical, width)] = std::move(hook);
  return true;
}

void SimResetRegisters() {
  Space& s = TheSpace();
  std::lock_guard<std::recursive_mutex> lk(s.mutex);
  // Pages are zeroed rather than freed, so windows that are still open keep valid pointers.
  for (auto& [n, page] : s.pages) std::fill(page.get(), page.get() + kPageSize, uint8_t(0));
  s.hooks.clear();
  s.watched.clear();
  s.log.clear();
  // Marking the model as tried stops the next Open from installing the board from settings.
  s.modelTried = true;   // a test installs the model it wants
}

// Peek and poke skip hooks and the write log entirely, which lets device models change registers
// without triggering themselves.
bool SimPeek(uint64_t physical, unsigned width, uint32_t* value) {
  if (!DeviceAccessOk(physical, width)) return false;
  std::lock_guard<std::recursive_mutex> lk(TheSpace().mutex);
  *value = DeviceLoad(physical, width);
  return true;
}

bool SimPoke(uint64_t physical, unsigned width, uint32_t value) {
  if (!DeviceAccessOk(physical, width)) return false;
  std::lock_guard<std::recursive_mutex> lk(TheSpace().mutex);
  DeviceStore(physical, width, value);
  return true;
}

bool SimPokeBits(uint64_t physical, unsigned width, uint32_t clear, uint32_t set) {
  if (!DeviceAccessOk(physical, width)) return false;
  std::lock_guard<std::recursive_mutex> lk(TheSpace().mutex);
  // The read and the store happen under a single lock hold, so no other access can fall between
  // them.
  DeviceStore(physical, width, (DeviceLoad(physical, width) & ~clear) | set);
  return true;
}

void SimRegLogWatch(uint64_t first, uint64_t last) {
  std::lock_guard<std::recursive_mutex> lk(TheSpace().mutex);
  // Both ends of the range are inclusive. Ranges persist until SimResetRegisters.
  TheSpace().watched.emplace_back(first, last);
}

std::vector<SimRegWrite> SimRegLogTake() {
  std::lock_guard<std::recursive_mutex> lk(TheSpace().mutex);
  std::vector<SimRegWrite> out;
  // The swap hands over the whole log and leaves it empty.
  out.swap(TheSpace().log);
  return out;
}

// Lock and unlock calls must pair on the same thread. While the lock is held, other threads'
// accesses block, but this thread can still access registers.
void SimRegSpaceLock(bool lock) {
  if (lock)
    TheSpace().mutex.lock();
  else
    TheSpace().mutex.unlock();
}

}  // namespace zelplat
