// The look-up that asks the managers of fixed devices for a device by name.
// It reads the device registry, which asks it in turn for a name it does not
// hold; the managers' list and lock lie below both.
#include <cstring>

#include "Zel4/Dev/zeldevice.h"
#include "Zel4/Dev/zelfxdevmanager.h"
#include "lib/core/lang/lang_str.h"

namespace {

// Highest node address a manager learns as its address cache.
constexpr unsigned kMacCacheLimit = 64;

}  // namespace

ZelDevice* ZelFxDevManager::Find(const dstr& n) {
  // No device with a longer name can be registered, so none is made.
  if (strlen(n) == 0 || strlen(n) > ZelDevice::NameMax) return nullptr;
  // Nor one whose name would put control bytes on a terminal.
  if (!printable_text(n.c_str())) return nullptr;
  uint16_t port = 1;
  uint8_t mac = 255;
  ParseAddress(n.c_str(), &port, &mac);
  int32_t const wanted = static_cast<int32_t>(port) << 8 | mac;

  // Targeted pass: the managers that made devices of this node before.
  for (ZelFxDevManager* m = Next(nullptr); m != nullptr; m = Next(m)) {
    if (m->cache.load(std::memory_order_acquire) != wanted) continue;
    if (!m->Lock(n)) continue;
    ZelDevice* dev = m->Create(n);
    m->reentrancy.Give();
    if (dev != nullptr) return dev;
  }

  // Full pass; the first device a manager makes teaches it its node.
  for (ZelFxDevManager* m = Next(nullptr); m != nullptr; m = Next(m)) {
    if (!m->Lock(n)) continue;
    ZelDevice* dev = m->Create(n);
    if (dev != nullptr && m->cache.load(std::memory_order_relaxed) < 0) {
      uint16_t p = 1;
      uint8_t a = 255;
      ParseAddress(dev->Name(), &p, &a);
      if (a < kMacCacheLimit)
        m->cache.store(static_cast<int32_t>(p) << 8 | a, std::memory_order_release);
    }
    m->reentrancy.Give();
    if (dev != nullptr) return dev;
  }

  // Another thread may have made it meanwhile.
  if (ZelDevice* dev = ZelDevice::FindExisting(n)) return dev;

  FindExHandlerFn findEx = FindExtension();
  if (findEx == nullptr) return nullptr;
  // While a configuration loads, a protocol worker must not wait for the
  // remote node.
  if (TimeoutHandler() != nullptr && IsDelegate()) return nullptr;
  return findEx(n);
}
