// Register windows of the real board: shared, synchronous mappings of
// "/dev/mem". Built only for the board, never for hosts.
#include "OS/platform/regwin.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace zelplat {
namespace {

// Read-modify-write of device registers of the whole process (reservation
// instructions do not work on cache-inhibited memory, so a lock it is).
std::mutex rmwMutex;

// The board is big-endian like its bus; the conversions keep the contract
// should the code ever run on a little-endian CPU.
uint16_t Bus16(uint16_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return __builtin_bswap16(v);
#else
  return v;
#endif
}
uint32_t Bus32(uint32_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return __builtin_bswap32(v);
#else
  return v;
#endif
}

}  // namespace

// regs points at base inside the page-aligned mapping; every access goes through Check before
// touching it.
struct RegWindow::Impl {
  std::string name;
  uint64_t base = 0;
  uint32_t size = 0;
  void* map = nullptr;        // page-aligned mapping
  size_t mapLength = 0;
  volatile uint8_t* regs = nullptr;   // base inside the mapping

  // width <= size is tested first so size - width cannot underflow; alignment is judged on the
  // physical address. With size 8 and width 4, offsets 0 to 4 pass and 5 fails; base 0x1002 with
  // offset 2 is aligned.
  bool Check(uint32_t offset, unsigned width) const {
    return width <= size && offset <= size - width && (base + offset) % width == 0;
  }
  // Values come from bus byte order through Bus16 and Bus32.
  uint32_t Load(uint32_t offset, unsigned width) const {
    volatile void* p = regs + offset;
    switch (width) {
      case 1: return *static_cast<volatile uint8_t*>(p);
      case 2: return Bus16(*static_cast<volatile uint16_t*>(p));
      default: return Bus32(*static_cast<volatile uint32_t*>(p));
    }
  }
  void Store(uint32_t offset, unsigned width, uint32_t v) const {
    volatile void* p = regs + offset;
    switch (width) {
      case 1: *static_cast<volatile uint8_t*>(p) = static_cast<uint8_t>(v); break;
      case 2: *static_cast<volatile uint16_t*>(p) = Bus16(static_cast<uint16_t>(v)); break;
      default: *static_cast<volatile uint32_t*>(p) = Bus32(v); break;
    }
  }
  bool Read(uint32_t offset, unsigned width, uint32_t* v) const {
    if (!Check(offset, width)) return false;
    *v = Load(offset, width);
    return true;
  }
  bool Write(uint32_t offset, unsigned width, uint32_t v) const {
    if (!Check(offset, width)) return false;
    Store(offset, width, v);
    return true;
  }
  // Clear is applied before set, so a bit in both ends up set: old 0xF0, clear 0x30, set 0x01
  // writes 0xC1. The mutex orders only Modify calls of this process against each other, not plain
  // Write.
  bool Modify(uint32_t offset, unsigned width, uint32_t clear, uint32_t set, uint32_t* old) const {
    if (!Check(offset, width)) return false;
    std::lock_guard<std::mutex> lk(rmwMutex);
    uint32_t o = Load(offset, width);
    Store(offset, width, (o & ~clear) | set);
    if (old) *old = o;
    return true;
  }
};

// The mapping starts at the page holding base and covers up to base + size: page 4096, base
// 0x1234, size 0x10 give start 0x1000 and length 0x244.
std::unique_ptr<RegWindow> RegWindow::Open(const char* name, uint64_t base, uint32_t size,
                                           std::string* error) {
  long pageSize = sysconf(_SC_PAGESIZE);
  uint64_t page = pageSize > 0 ? static_cast<uint64_t>(pageSize) : 4096;
  uint64_t start = base & ~(page - 1);
  uint64_t length = base - start + size;
  // Rejects an empty window, a range that wraps past 2^64, a start off_t cannot hold and a length
  // size_t cannot hold.
  if (size == 0 || base + size < base || static_cast<uint64_t>(static_cast<off_t>(start)) != start ||
      length != static_cast<size_t>(length)) {
    if (error) *error = "register window outside the physical address space";
    return nullptr;
  }
  int fd = open("/dev/mem", O_RDWR | O_SYNC | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = "/dev/mem could not be opened.";
    return nullptr;
  }
  void* map = mmap(nullptr, static_cast<size_t>(length), PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                   static_cast<off_t>(start));
  // errno is saved before close, which may overwrite it.
  int err = errno;
  close(fd);
  if (map == MAP_FAILED) {
    if (error) *error = std::string(strerror(err)) + ": Memory map failed.";
    return nullptr;
  }
  auto* impl = new Impl;
  impl->name = name ? name : "";
  impl->base = base;
  impl->size = size;
  impl->map = map;
  impl->mapLength = static_cast<size_t>(length);
  impl->regs = static_cast<volatile uint8_t*>(map) + (base - start);
  return std::unique_ptr<RegWindow>(new RegWindow(impl));
}

RegWindow::RegWindow(Impl* impl) : impl_(impl) {}
// Unmaps the whole page-aligned range, not just the window.
RegWindow::~RegWindow() {
  munmap(impl_->map, impl_->mapLength);
  delete impl_;
}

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

// No register model on the board: hooks cannot be set.
bool SimSetRegHook(uint64_t, unsigned, RegHook) { return false; }
void SimResetRegisters() {}

}  // namespace zelplat

// The real board has no model: simboard.h does nothing here.
#include "OS/platform/simboard.h"

namespace zelplat {

// Every simulation call is a no-op that reports failure, zero or nothing.
bool SimBoardInstall(int) { return false; }
int SimBoardType() { return 0; }
bool SimFault(const char*) { return false; }
void SimSetFault(const char*, bool) {}
bool SimPeek(uint64_t, unsigned, uint32_t*) { return false; }
bool SimPoke(uint64_t, unsigned, uint32_t) { return false; }
bool SimPokeBits(uint64_t, unsigned, uint32_t, uint32_t) { return false; }
void SimRegLogWatch(uint64_t, uint64_t) {}
std::vector<SimRegWrite> SimRegLogTake() { return {}; }
void SimControlAdd(const char*, SimControlHandler) {}
std::string SimControl(const std::string&) { return "error no simulated board"; }
void SimBoardDeviceAdd(const char*, SimDeviceOpener) {}

}  // namespace zelplat
