// The second CAN controller's factory (secondcan.h).
#include "CAN/secondcan.h"

#include <atomic>
#include <mutex>

#include "OS/locks.h"

namespace {
// A function-local static, so the mutex is built on first use, whatever the order in which the
// program's statics are initialised.
Mutex& FactoryLock() {
  static Mutex mx;
  return mx;
}
bool handedOut = false;   // under FactoryLock
std::atomic<CAN_CONTROLLER*> controller{nullptr};
}  // namespace

CAN_CONTROLLER* SecondCanFactory(LED** led1, LED** led2) {
  std::lock_guard<Mutex> g(FactoryLock());
  if (handedOut) return nullptr;
  handedOut = true;
  LED* a = new DeviceNetLed(6);
  LED* b = new DeviceNetLed(7);
  if (led1 != nullptr) *led1 = a;
  if (led2 != nullptr) *led2 = b;
  CAN_CONTROLLER* c = new CanSockContr("can1");
  // The release store pairs with the acquire load in SecondCanController, so a thread that sees
  // the pointer also sees the finished controller.
  controller.store(c, std::memory_order_release);
  return c;
}

CAN_CONTROLLER* SecondCanController() { return controller.load(std::memory_order_acquire); }
