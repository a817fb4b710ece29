// Delegation hook and its stand-in that runs on the caller.
#include "Zel4/Dev/zeldelegate.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>

namespace {

std::atomic<ZelDelegateHook> gHook{nullptr};

bool RunHere(void (*function)(void*), const void* data, unsigned size) {
  // A copy aligned for any type, as a queued message would be.
  size_t const units = (size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
  std::unique_ptr<std::max_align_t[]> copy(new std::max_align_t[units > 0 ? units : 1]);
  if (size > 0 && data != nullptr) std::memcpy(copy.get(), data, size);
  function(copy.get());
  return true;
}

}  // namespace

bool ZelDelegate(void (*function)(void*), const void* data, unsigned size, bool high) {
  if (function == nullptr) return false;
  ZelDelegateHook hook = gHook.load(std::memory_order_acquire);
  if (hook != nullptr) return hook(function, data, size, high);
  return RunHere(function, data, size);
}

ZelDelegateHook SetZelDelegateHook(ZelDelegateHook hook) {
  return gHook.exchange(hook, std::memory_order_acq_rel);
}
