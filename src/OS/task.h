// Named threads (Task) and periodic threads (CyclicTask).
//
// A Task's thread waits on the start mutex until the most-derived constructor
// has released it (ReleaseStart), then runs Main. Destruction stops and joins
// the thread from the most-derived side: a derived class whose Main uses its
// own members calls Stop() (CyclicTask) or WaitFinished() in its destructor.
// A task whose start was never released is cancelled when it is joined or
// destroyed: its thread then ends without running Main. That release must
// come from the constructing thread, which owns the start mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <pthread.h>

#include "OS/linuxhlp.h"

class Task {
 public:
  Task(char const* name, int priority, unsigned stack);
  virtual ~Task();
  Task(Task const&) = delete;
  Task& operator=(Task const&) = delete;

  virtual void WaitFinished();   // joins the thread
  virtual void Main() = 0;

  pthread_t ThreadId() const { return thread; }

 protected:
  // Ends the most-derived constructor: lets the thread run Main.
  void ReleaseStart();
  // When set, the thread deletes its object after Main returns.
  void SetSelfDelete(bool on) { selfDelete = on; }

 private:
  static void* TaskMain(void* arg);
  void Join();

  linuxHlpMutex* startMutex;
  std::atomic<pthread_t> thread{0};
  std::atomic<bool> selfDelete{false};
  bool joined = false;                  // under joinLock
  std::atomic<bool> released{false};
  std::atomic<bool> cancelled{false};   // the thread must not run Main
  std::mutex joinLock;
};

// Pure schedule of a cyclic task: which grid points run and which are lost.
// Kept apart from the thread so that it can be stepped by hand.
struct CycleGrid {
  uint32_t next = 0;     // start of the next cycle (ms)
  long period = 0;       // ms

  void Start(uint32_t now) { next = now; }
  // Decides about the grid point `next` at time now: returns the ms to sleep
  // before it (>= 0) when it is still ahead or due, -1 when it has passed.
  // In both cases the caller then calls Advance().
  long Decide(uint32_t now) const {
    int32_t d = static_cast<int32_t>(next - now);
    return d >= 0 ? d : -1;
  }
  void Advance() { next += static_cast<uint32_t>(period); }
};

class CyclicTask : public Task {
 public:
  CyclicTask(char const* name, int priority, long period, unsigned stack);
  ~CyclicTask() override;

  void WaitFinished() override;   // sets the stop flag, then joins
  void Main() override;           // the cycle loop
  virtual void DoCycle() = 0;

  // Best, worst and lost cycles of every listed task back to 0.
  static void ResetStatistics();
  // The same for this task alone.
  void ResetOwnStatistics();
  // The list of all cyclic tasks, newest first. A task leaves it in its
  // destructor; walkers must not race the destruction of a task.
  static CyclicTask* First() { return theFirst.load(); }
  CyclicTask* Next() const { return next.load(); }

  // The period in ms. A new period takes effect from the next grid point:
  // the cycle in progress (or the one being waited for) keeps its start.
  // Any thread may set it; 0 or less is ignored.
  long Period() const { return period.load(std::memory_order_relaxed); }
  void SetPeriod(long ms);
  uint32_t BestUs() const { return best.load(std::memory_order_relaxed); }
  uint32_t WorstUs() const { return worst.load(std::memory_order_relaxed); }
  uint32_t LostCycles() const { return lost.load(std::memory_order_relaxed); }

 protected:
  // Stops the loop after the cycle in progress and joins the thread; derived
  // classes call it first thing in their destructors.
  void Stop();
  // One step of the loop at time now, without sleeping: runs DoCycle when the
  // grid point is not yet passed (returns true) or counts it lost, then moves
  // to the next grid point. The first step starts the grid at now. Main sleeps
  // up to the grid point before each step; tests drive the clock by hand.
  // Under the manual clock that sleep lasts until the clock is stepped past
  // the grid point (or switched off), so a test that lets the task's own
  // thread run steps the clock before it stops the task.
  // Main sleeps until the grid point as an absolute instant of the monotonic
  // clock (linuxHlpSleepUntilNs): the grid is kept in ns beside the ms grid,
  // starting at the ns time of the first step, so a cycle starts within the
  // timer slack of its grid point and no rounding to whole ms accumulates.
  bool Step(uint32_t now);
  // Start of the next grid point (ms); for the task's own thread and tests.
  // While DoCycle runs it is the grid point of the cycle in progress.
  uint32_t NextStart() const { return grid.next; }
  // The same grid point in ns of clock_ns().
  int64_t NextStartNs() const { return nextNs; }
  bool Stopping() const { return stop.load(); }

 private:
  void RunCycle();

  static std::atomic<CyclicTask*> theFirst;
  static std::mutex listLock;   // joining and leaving the list, ResetStatistics
  std::atomic<CyclicTask*> next{nullptr};
  void StartGrid(uint32_t nowMs, int64_t nowNs);

  CycleGrid grid;                 // the task's own thread (or a stepping test)
  int64_t nextNs = 0;             // grid.next in ns, same owner
  bool gridStarted = false;
  std::atomic<long> period;
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> best{0};
  std::atomic<uint32_t> worst{0};
  std::atomic<uint32_t> lost{0};
};
