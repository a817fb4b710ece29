// Transfer-curve base and its change subscribers.
#include "Zel4/Sup/zelcurve.h"

#include <mutex>
#include <vector>

namespace {

struct Subscriber {
  ZelCurve::Callback callback;
  void* context;
};

std::mutex subscribersLock;
std::vector<Subscriber>& Subscribers() {   // oldest first; fired newest first
  static std::vector<Subscriber>* list = new std::vector<Subscriber>;
  return *list;
}

}  // namespace

ZelCurve ZelCurve::DummyCurve;

void ZelCurve::Subcribe(Callback callback, void* context) {
  if (callback == nullptr) return;
  std::lock_guard<std::mutex> g(subscribersLock);
  Subscribers().push_back({callback, context});
}

void ZelCurve::FireCurveChanged(const ZelCurve& curve, int n) {
  std::vector<Subscriber> now;
  {
    std::lock_guard<std::mutex> g(subscribersLock);
    now = Subscribers();
  }
  for (auto it = now.rbegin(); it != now.rend(); ++it) it->callback(curve, it->context, n);
}
