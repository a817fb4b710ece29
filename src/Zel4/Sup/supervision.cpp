// Supervised objects and the two supervision passes.
#include "Zel4/Sup/supervision.h"


#include <mutex>
#include <thread>

#include "OS/clock.h"
#include "OS/passmark.h"
#include "OS/locks.h"

namespace {

struct AlarmList {
  Mutex changeMx;  // joining and leaving
  std::atomic<ZelAlarm*> head{nullptr};
  PassMark pass[2];  // [0] low priority, [1] high priority
};

AlarmList& List() {
  static AlarmList list;
  return list;
}

std::atomic<int32_t> supRate{0};

}  // namespace

ZelAlarm::ZelAlarm() : lastCheck(linuxHlpClockMs()) {
  AlarmList& l = List();
  std::lock_guard<Mutex> g(l.changeMx);
  next.store(l.head.load(std::memory_order_relaxed), std::memory_order_relaxed);
  listed.store(true, std::memory_order_relaxed);
  // Publish only once the link is in place: a pass never meets a half-linked
  // object.
  l.head.store(this, std::memory_order_release);
}

ZelAlarm::~ZelAlarm() { Unlist(); }

void ZelAlarm::Unlist() {
  AlarmList& l = List();
  {
    std::lock_guard<Mutex> g(l.changeMx);
    if (!listed.load(std::memory_order_relaxed)) return;
    ZelAlarm* succ = next.load(std::memory_order_relaxed);
    ZelAlarm* cur = l.head.load(std::memory_order_relaxed);
    if (cur == this) {
      l.head.store(succ, std::memory_order_release);
    } else {
      while (cur != nullptr) {
        ZelAlarm* n = cur->next.load(std::memory_order_relaxed);
        if (n == this) {
          cur->next.store(succ, std::memory_order_release);
          break;
        }
        cur = n;
      }
    }
    // The own link stays: a pass standing here walks on to the rest.
    listed.store(false, std::memory_order_release);
  }
  l.pass[0].WaitIdle();
  l.pass[1].WaitIdle();
}

void ZelAlarm::Monitor(bool hiPri) {
  AlarmList& l = List();
  PassMark& mark = l.pass[hiPri ? 1 : 0];
  const uint32_t now = linuxHlpClockMs();
  mark.Begin();
  for (ZelAlarm* a = l.head.load(std::memory_order_acquire); a != nullptr;
       a = a->next.load(std::memory_order_acquire)) {
    if (!a->listed.load(std::memory_order_acquire) || a->IsHiPri() != hiPri) continue;
    const int32_t period = a->Period();
    if (period == 0) {
      a->lastCheck.store(now, std::memory_order_release);
      continue;
    }
    const uint32_t elapsed = now - a->lastCheck.load(std::memory_order_acquire);
    // Wrap-safe: due when elapsed - period is not negative as a 32-bit value.
    if (static_cast<int32_t>(elapsed - static_cast<uint32_t>(period)) < 0) continue;
    a->CheckState(static_cast<int32_t>(elapsed));
    a->lastCheck.store(now, std::memory_order_release);
  }
  mark.End();
}

void ZelAlarm::SetRate(int32_t ms) { supRate.store(ms, std::memory_order_release); }

int32_t ZelAlarm::GetRate() { return supRate.load(std::memory_order_acquire); }
