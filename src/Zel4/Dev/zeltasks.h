// The three threads of the device domain and the statistics they share.
//
// - ZelRegTask "Zel Regulator" (cyclic, normally priority 40, 16 ms): once
//   per period the regulator cycle below.
// - ZelLinkTask "Zel Connections" (normally priority 25, 16 ms): the polled
//   signal connections.
// - ZelSupTask "Zel Supervisor" (normally priority 30, 64 ms): the
//   low-priority supervision pass.
// The start-up creates each once; in service they never end. Tests destroy
// them: the destructors stop and join the thread first.
//
// The regulator cycle, in this order, on the regulator thread (one list of
// steps in zeltasks.cpp, kRegulatorCycle):
//   1. ZelDevice::MonitorTime := the compact global time of the cycle's grid
//      point;
//   2. ZelHwInputDevice::RefreshInputs(): every hardware input reads its
//      hardware;
//   3. ZelInputDevice::MonitorAll(): the monitor pass, ending with the extra
//      monitor hook (ZelInputDevice::SetExtraMonitor), which the regulators
//      fill with their regulation pass;
//   4. ZelAlarm::Monitor(true): the high-priority supervision;
//   5. the connection-status hook (SetConnectionStatusHook), filled by the
//      signal connections with their status pass;
//   6. the multicast hook (SetMulticastHook), filled by the data multicast
//      with the sending of changed values.
// An empty hook is skipped. The connection task runs the polled-connections
// hook (ZelLinkTask::SetPolledHook), filled by the signal connections.
// Hooks are set once at start-up, before or after the threads start; any
// thread may set them (they are atomic), and a pass that has already read a
// hook may still call the one before.
#pragma once

#include <atomic>
#include <cstdint>

#include "OS/task.h"

// Statistics interface of the domain threads, listed newest first for the
// "zel task" listing. Times are in us.
class ZelTask {
 public:
  ZelTask();            // joins the list at its head
  virtual ~ZelTask();   // leaves it
  ZelTask(const ZelTask&) = delete;
  ZelTask& operator=(const ZelTask&) = delete;

  virtual Task* GetTask() = 0;
  virtual long Interval() const = 0;       // period in ms
  virtual uint32_t BestLoop() const = 0;   // shortest measured pass, us
  virtual uint32_t WorstLoop() const = 0;  // longest measured pass, us
  virtual int32_t LoopsLost() const = 0;   // lost cycles; -1 when not counted
  virtual void ClearInfo() = 0;

  // The task after t; null gives the first, the last gives null. Walkers
  // must not race the destruction of a task (tasks live for ever in
  // service).
  static ZelTask* Next(const ZelTask* t);
  // ClearInfo() on every task.
  static void ClearStat();

 private:
  ZelTask* next = nullptr;   // under the list mutex
};

// The regulation tick: the ms of regulation passes run so far. The pass
// advances it by the monitor rate and runs each regulator whose interval the
// tick is a whole multiple of. Unsigned 64-bit, so it does not wrap in
// service (it would take 5.8e8 years of ms), and the phase of every interval
// stays on its multiples where a 32-bit counter would wrap. Used by the one
// thread that runs the regulation pass.
class RegulationTick {
 public:
  explicit RegulationTick(uint64_t start = 0) : tick(start) {}
  void Advance(int32_t ms) {
    if (ms > 0) tick += static_cast<uint64_t>(ms);
  }
  // True when the tick is a whole multiple of interval; never for an
  // interval of 0 or less.
  bool Due(int32_t interval) const {
    return interval > 0 && tick % static_cast<uint64_t>(interval) == 0;
  }
  uint64_t Value() const { return tick; }

 private:
  uint64_t tick;
};

class ZelRegTask : public ZelTask, public CyclicTask {
 public:
  // The cyclic task "Zel Regulator": records itself as the regulator task
  // (one per process), answers ZelDevice::IsMonitorThread, applies
  // SetInterval(period) and lets the thread start. With start false the
  // thread never runs: the cycle is stepped by hand with Step (tests).
  ZelRegTask(int priority, long period, bool start = true);
  ~ZelRegTask() override;

  // The regulator cycle for the grid point of the cycle (see above).
  void DoCycle() override;
  // One cycle at time now in ms, without the thread (a task built with
  // start false): runs the cycle when its grid point has not passed, else
  // counts it lost (see CyclicTask::Step).
  using CyclicTask::Step;
  // The next grid point in ms (while the cycle runs: its own).
  using CyclicTask::NextStart;

  Task* GetTask() override { return this; }
  long Interval() const override { return Period(); }
  uint32_t BestLoop() const override { return BestUs(); }
  uint32_t WorstLoop() const override { return WorstUs(); }
  int32_t LoopsLost() const override { return static_cast<int32_t>(LostCycles()); }
  void ClearInfo() override { ResetOwnStatistics(); }

  // The sample rate of every hardware-input filter, the monitor rate and
  // the period of the regulator task (when there is one). Any thread.
  static void SetInterval(long ms);
  // True on the regulator task's thread.
  static bool IsMonitorThread();
  // The regulator task; null before it is built.
  static ZelRegTask* Regulator();

  // Steps 5 and 6 of the cycle; null empties a hook.
  static void SetConnectionStatusHook(void (*hook)());
  static void SetMulticastHook(void (*hook)());
};

class ZelSupTask : public ZelTask, public Task {
 public:
  // The task "Zel Supervisor" (stack 3500): sets the supervision rate to
  // period, installs EnableSupervision as the domain's supervision switch
  // and lets the thread start (unless start is false: tests call Pass).
  ZelSupTask(int priority, long period, bool start = true);
  ~ZelSupTask() override;

  // For ever: Pass, then sleep Interval() ms (not corrected for the time
  // the pass took).
  void Main() override;
  // When supervision is enabled, times ZelAlarm::Monitor(false) and keeps
  // the shortest and longest time; else does nothing.
  void Pass();

  Task* GetTask() override { return this; }
  long Interval() const override;
  uint32_t BestLoop() const override { return best.load(std::memory_order_relaxed); }
  uint32_t WorstLoop() const override { return worst.load(std::memory_order_relaxed); }
  int32_t LoopsLost() const override { return -1; }
  void ClearInfo() override;

  // Off while a configuration loads. Initially on. Any thread.
  static void EnableSupervision(bool on);
  static bool SupervisionEnabled();
  // The supervision rate (ZelAlarm::SetRate), which is this task's period.
  static void SetInterval(long ms);

 private:
  std::atomic<uint32_t> best{0x7FFFFFFF};
  std::atomic<uint32_t> worst{0};
  std::atomic<bool> stop{false};
};

class ZelLinkTask : public ZelTask, public Task {
 public:
  // The task "Zel Connections" (stack 3000) with its period in ms; lets the
  // thread start unless start is false (tests call Pass).
  ZelLinkTask(int priority, long period, bool start = true);
  ~ZelLinkTask() override;

  // For ever: Pass, then sleep the period in ms.
  void Main() override;
  // Times the polled-connections hook and keeps the shortest and longest
  // time (an empty hook is timed too: the pass then costs nothing).
  void Pass();

  Task* GetTask() override { return this; }
  long Interval() const override { return period; }
  uint32_t BestLoop() const override { return best.load(std::memory_order_relaxed); }
  uint32_t WorstLoop() const override { return worst.load(std::memory_order_relaxed); }
  int32_t LoopsLost() const override { return -1; }
  void ClearInfo() override;

  // The polled signal connections; null empties the hook.
  static void SetPolledHook(void (*hook)());

 private:
  long period;
  std::atomic<uint32_t> best{0x7FFFFFFF};
  std::atomic<uint32_t> worst{0};
  std::atomic<bool> stop{false};
};
