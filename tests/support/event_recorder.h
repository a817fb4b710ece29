// A recorder of event-log events for tests: subscribes on creation, keeps
// every event its filter lets through with the arguments as text, and lets a
// test wait for them (events are delivered by the log's own thread).
//
// Notify runs on the delivering thread; every other member is for the test's
// thread. Hold() makes the next delivery stop inside Notify (held turns true)
// until Release(), so a test can see what happens while a subscriber is slow.
#pragma once

#include <atomic>
#include <climits>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "OS/elog.h"
#include "OS/linuxhlp.h"
#include "OS/locks.h"

namespace zeltest {

struct ElogEvent {
  uint32_t time = 0;
  int module = 0;
  int type = 0;
  int code = 0;
  int count = 0;
  std::vector<char> tags;          // tag of each argument
  std::vector<std::string> args;   // each argument as TagVaListSPrintF writes it
  int order = 0;                   // place in the delivery order over all recorders
};

class EventRecorder : public ElogSubscriber {
 public:
  using Filter = std::function<bool(ElogEvent const&)>;

  // Records the events keep accepts (all when empty).
  explicit EventRecorder(Filter keep = nullptr) : ElogSubscriber(Deferred{}), keep(std::move(keep)) {
    Subscribe();
  }
  // Events of one module, optionally with codes in [lo, hi] only.
  static Filter Module(int module, int lo = INT32_MIN, int hi = INT32_MAX) {
    return [=](ElogEvent const& e) { return e.module == module && e.code >= lo && e.code <= hi; };
  }
  ~EventRecorder() override {
    Release();
    Unsubscribe();
  }
  EventRecorder(EventRecorder const&) = delete;
  EventRecorder& operator=(EventRecorder const&) = delete;

  void Notify(uint32_t time, int module, int type, int code, int count, TagVaList* args) override {
    ElogEvent e;
    e.time = time;
    e.module = module;
    e.type = type;
    e.code = code;
    e.count = count;
    for (int i = 0; i < count; ++i) {
      char buf[256];
      TagVaListSPrintF(buf, sizeof buf, args[i]);
      e.tags.push_back(args[i].tag);
      e.args.push_back(buf);
    }
    if (keep && !keep(e)) return;
    e.order = NextOrder().fetch_add(1);
    {
      std::lock_guard<Mutex> g(lock);
      events.push_back(std::move(e));
    }
    if (hold.load()) {
      held.store(true);
      gate.Wait(60000);
    }
  }

  // The events recorded so far (kept).
  std::vector<ElogEvent> Events() {
    std::lock_guard<Mutex> g(lock);
    return events;
  }
  // The events recorded so far, which are forgotten.
  std::vector<ElogEvent> Take() {
    std::lock_guard<Mutex> g(lock);
    std::vector<ElogEvent> out;
    out.swap(events);
    return out;
  }
  // Waits (real time) until at least n events are recorded, then takes them
  // all; fewer when the time-out passes first.
  std::vector<ElogEvent> Take(size_t n, int timeoutMs = 20000) {
    WaitCount(n, timeoutMs);
    return Take();
  }
  bool WaitCount(size_t n, int timeoutMs = 20000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      {
        std::lock_guard<Mutex> g(lock);
        if (events.size() >= n) return true;
      }
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void Clear() {
    std::lock_guard<Mutex> g(lock);
    events.clear();
  }

  void Hold() { hold.store(true); }
  void Release() {
    if (hold.exchange(false)) gate.Signal();
  }
  std::atomic<bool> held{false};

 private:
  static std::atomic<int>& NextOrder() {
    static std::atomic<int> n{0};
    return n;
  }

  Filter keep;
  Mutex lock;
  std::vector<ElogEvent> events;
  std::atomic<bool> hold{false};
  Semaphore gate{0, 1};
};

}  // namespace zeltest
