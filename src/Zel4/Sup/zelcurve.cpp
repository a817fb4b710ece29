// Transfer-curve base and its change subscribers.
#include "Zel4/Sup/zelcurve.h"

#include <mutex>
#include <vector>
#include "OS/locks.h"

namespace {

struct Subscriber {
  ZelCurve::Callback callback;
  void* context;
};

Mutex subscribersLock;
std::vector<Subscriber>& Subscribers() {   // oldest first; fired newest first
  // Allocated once and never freed, so it stays valid while other static objects are destroyed at
  // exit.
  static std::vector<Subscriber>* list = new std::vector<Subscriber>;
  return *list;
}

}  // namespace

ZelCurve ZelCurve::DummyCurve;

void ZelCurve::Subcribe(Callback callback, void* context) {
  if (callback == nullptr) return;
  std::lock_guard<Mutex> g(subscribersLock);
  Subscribers().push_back({callback, context});
}

void ZelCurve::FireCurveChanged(const ZelCurve& curve, int n) {
  std::vector<Subscriber> now;
  {
    std::lock_guard<Mutex> g(subscribersLock);
    // A copy is fired without the lock, so a callback may subscribe; a subscriber added meanwhile
    // is called only from the next firing on.
    now = Subscribers();
  }
  for (auto it = now.rbegin(); it != now.rend(); ++it) it->callback(curve, it->context, n);
}
