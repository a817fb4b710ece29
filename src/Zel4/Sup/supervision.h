// Supervised objects: everything that must be examined periodically (alarm
// devices, drive supervisors, trigger-delay learners, watchdogs). Each object
// has its own check period and belongs to the high-priority pass (run in
// every regulator cycle) or to the low-priority pass (run by the supervisor
// task); Monitor walks the global list for one of them.
//
// Objects join the list at its head in their constructor and may be created
// and destroyed at run time while passes run on other threads: the passes
// walk atomic links without a lock, and leaving the list waits until no pass
// still stands on the object. A derived destructor calls Unlist() first, so
// no pass calls CheckState on a half-destroyed object.
#pragma once

#include <atomic>
#include <cstdint>

class ZelAlarm {
 public:
  ZelAlarm();
  virtual ~ZelAlarm();
  ZelAlarm(const ZelAlarm&) = delete;
  ZelAlarm& operator=(const ZelAlarm&) = delete;

  // The periodic check, given the ms since the previous check.
  virtual void CheckState(int32_t elapsed) = 0;

  // One pass over the objects of one priority.
  static void Monitor(bool hiPri);

  void SetHiPri(bool on) { hiPri.store(on, std::memory_order_release); }
  bool IsHiPri() const { return hiPri.load(std::memory_order_acquire); }
  // Check period in ms; 0 never runs the check.
  void SetPeriod(int32_t ms) { period.store(ms, std::memory_order_release); }
  int32_t Period() const { return period.load(std::memory_order_acquire); }
  uint32_t LastCheck() const { return lastCheck.load(std::memory_order_acquire); }

  // Period of the supervisor task.
  static void SetRate(int32_t ms);
  static int32_t GetRate();

  // Leaves the list and waits until no pass still stands on this object.
  // Idempotent; from inside a pass it does not wait for that pass.
  void Unlist();

 private:
  std::atomic<int32_t> period{0};
  std::atomic<ZelAlarm*> next{nullptr};
  std::atomic<uint32_t> lastCheck;
  std::atomic<bool> hiPri{false};
  std::atomic<bool> listed{false};
};
