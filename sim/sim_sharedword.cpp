// Shared words mapped from files, guarded against the file shrinking under
// the mapping (see sim_sharedword.h).
#include "sim_sharedword.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <mutex>

namespace zelplat {
namespace {

// The guarded pages: a page's address, with kDetached set once an anonymous
// page took its place; 0 is a free slot. A page is entered after it is
// mapped and before it is used, and taken out before it is unmapped, so a
// bus error on a guarded page always finds it here. The signal handler reads
// the table with lock-free atomic loads only.
constexpr int kGuardSlots = 1024;
constexpr uintptr_t kDetached = 1;
std::atomic<uintptr_t> guardedPages[kGuardSlots];
static_assert(std::atomic<uintptr_t>::is_always_lock_free, "read from a signal handler");

std::atomic<uintptr_t> guardPageSize{0};

// The word the thread is accessing (null: none), for the signal handler.
// The fault's own address is not used: not every system reports it exactly.
// Initial-exec: read without allocation from the handler.
thread_local uint32_t* volatile sharedWordInUse __attribute__((tls_model("initial-exec"))) = nullptr;

template <class Op>
auto InUse(uint32_t* word, Op op) {
  sharedWordInUse = word;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  auto result = op(std::atomic_ref<uint32_t>(*word));
  std::atomic_signal_fence(std::memory_order_seq_cst);
  sharedWordInUse = nullptr;
  return result;
}

// The SIGBUS disposition found when the guard was installed (under
// guardInstallMutex), for the bus errors that are not the guard's.
std::mutex guardInstallMutex;
struct sigaction busHandlerBefore;

// Hands a bus error that is not on a guarded page to what was there before.
// Async-signal-safe.
void PassOnBusError(int sig, siginfo_t* info, void* context) {
  if (busHandlerBefore.sa_flags & SA_SIGINFO) {
    if (busHandlerBefore.sa_sigaction) {
      busHandlerBefore.sa_sigaction(sig, info, context);
      return;
    }
  } else if (busHandlerBefore.sa_handler != SIG_DFL && busHandlerBefore.sa_handler != SIG_IGN) {
    busHandlerBefore.sa_handler(sig);
    return;
  }
  // The default: the process ends with the signal, as it would without the
  // guard. A fault ends it when the access runs again on return; a signal
  // sent by someone has no access to run again and is raised anew (it
  // arrives once this handler returns).
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGBUS, &dfl, nullptr);
  if (!info || info->si_code <= 0) raise(SIGBUS);
}

// The SIGBUS handler. Async-signal-safe: atomic loads and stores, mmap.
void OnBusError(int sig, siginfo_t* info, void* context) {
  int const saved = errno;
  uintptr_t const size = guardPageSize.load(std::memory_order_relaxed);
  uint32_t* const word = sharedWordInUse;
  // A fault (not a sent signal) of the thread's access to a guarded word.
  if (info && info->si_code > 0 && size != 0 && word) {
    uintptr_t const page = reinterpret_cast<uintptr_t>(word) & ~(size - 1);
    for (auto& slot : guardedPages) {
      uintptr_t const v = slot.load(std::memory_order_acquire);
      if (v == 0 || (v & ~kDetached) != page) continue;
      // An anonymous page in place of the file's: the access that faulted
      // runs again on it when the handler returns.
      void* const got = mmap(reinterpret_cast<void*>(page), size, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
      if (got == MAP_FAILED) break;
      slot.store(page | kDetached, std::memory_order_release);
      errno = saved;
      return;
    }
  }
  errno = saved;
  PassOnBusError(sig, info, context);
}

// Installs OnBusError, unless it is the handler already; the handler found
// is kept for the bus errors that are not the guard's.
bool InstallBusGuard() {
  std::lock_guard<std::mutex> lk(guardInstallMutex);
  if (guardPageSize.load() == 0) {
    long const size = sysconf(_SC_PAGESIZE);
    if (size <= 0) return false;
    guardPageSize.store(static_cast<uintptr_t>(size));
  }
  struct sigaction now{};
  if (sigaction(SIGBUS, nullptr, &now) != 0) return false;
  if ((now.sa_flags & SA_SIGINFO) && now.sa_sigaction == OnBusError) return true;
  busHandlerBefore = now;
  struct sigaction sa{};
  sa.sa_sigaction = OnBusError;
  sa.sa_mask = now.sa_mask;
  // On the thread's fault stack where it has one, as the handler before.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | (now.sa_flags & SA_NODEFER);
  return sigaction(SIGBUS, &sa, nullptr) == 0;
}

bool EnterGuardedPage(uintptr_t page) {
  for (auto& slot : guardedPages) {
    uintptr_t free = 0;
    if (slot.compare_exchange_strong(free, page, std::memory_order_acq_rel)) return true;
  }
  return false;
}

std::atomic<uintptr_t>* GuardSlotOf(uint32_t const* word) {
  uintptr_t const page = reinterpret_cast<uintptr_t>(word);
  for (auto& slot : guardedPages) {
    uintptr_t const v = slot.load(std::memory_order_acquire);
    if (v != 0 && (v & ~kDetached) == page) return &slot;
  }
  return nullptr;
}

}  // namespace

uint32_t* MapSharedWord(int fd) {
  if (!InstallBusGuard()) return nullptr;
  void* const word = mmap(nullptr, sizeof(uint32_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (word == MAP_FAILED) return nullptr;
  if (!EnterGuardedPage(reinterpret_cast<uintptr_t>(word))) {
    munmap(word, sizeof(uint32_t));
    return nullptr;
  }
  return static_cast<uint32_t*>(word);
}

uint32_t SharedWordLoad(uint32_t* word) {
  return InUse(word, [](std::atomic_ref<uint32_t> w) { return w.load(std::memory_order_relaxed); });
}

void SharedWordAdd(uint32_t* word, uint32_t n) {
  InUse(word, [n](std::atomic_ref<uint32_t> w) { return w.fetch_add(n, std::memory_order_relaxed); });
}

void SharedWordStore(uint32_t* word, uint32_t value) {
  InUse(word, [value](std::atomic_ref<uint32_t> w) {
    w.store(value, std::memory_order_relaxed);
    return 0;
  });
}

void UnmapSharedWord(uint32_t*& word) {
  if (!word) return;
  if (auto* slot = GuardSlotOf(word)) slot->store(0, std::memory_order_release);
  munmap(word, sizeof(uint32_t));
  word = nullptr;
}

bool SharedWordDetached(uint32_t const* word) {
  auto* slot = word ? GuardSlotOf(word) : nullptr;
  return slot && (slot->load(std::memory_order_acquire) & kDetached) != 0;
}

}  // namespace zelplat
