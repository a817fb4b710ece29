// Named threads and periodic threads.
#include "OS/task.h"

#include "lib/core/sys/zel_assert.h"

// ------------------------------------------------------------------ Task

Task::Task(char const* name, int priority, unsigned stack) : startMutex(linuxHlpMutexCreate()) {
  Assert(startMutex != nullptr);
  // Held until the most-derived constructor has finished.
  linuxHlpMutexTake(startMutex, -1);
  thread.store(linuxHlpTaskCreate(name, TaskMain, this, stack, priority));
}

Task::~Task() {
  if (thread.load() != 0) Join();
  if (startMutex) {
    if (!released.exchange(true)) linuxHlpMutexGive(startMutex);
    linuxHlpMutexDestroy(startMutex);
    startMutex = nullptr;
  }
}

void Task::ReleaseStart() {
  if (!released.exchange(true)) linuxHlpMutexGive(startMutex);
}

void Task::WaitFinished() { Join(); }

void Task::Join() {
  std::lock_guard<std::mutex> g(joinLock);
  if (joined) return;
  pthread_t t = thread.load();
  // Nothing to join, or a task ending its own object: it cannot join itself.
  if (t == 0 || pthread_equal(t, pthread_self())) return;
  if (!released.load()) {
    // Never released: let the thread go, but not into Main.
    cancelled.store(true);
    ReleaseStart();
  }
  // Dropped by the thread itself as it ends, before its id can be reused.
  linuxHlpTaskDestroy(t);
  linuxHlpTaskWait(t);
  joined = true;
}

void* Task::TaskMain(void* arg) {
  Task* task = static_cast<Task*>(arg);
  if (linuxHlpMutexTake(task->startMutex, -1) != 0) return nullptr;
  linuxHlpMutexGive(task->startMutex);
  if (task->cancelled.load()) return nullptr;
  task->Main();
  if (task->selfDelete.load()) {
    linuxHlpMutexDestroy(task->startMutex);
    task->startMutex = nullptr;
    task->thread.store(0);
    // Nobody joins a task that deletes itself.
    pthread_detach(pthread_self());
    delete task;
    // Last, so that nothing the destructors show revives the record.
    linuxHlpTaskDestroy(0);
  }
  return nullptr;
}

// ------------------------------------------------------------------ CyclicTask

std::atomic<CyclicTask*> CyclicTask::theFirst{nullptr};
std::mutex CyclicTask::listLock;

CyclicTask::CyclicTask(char const* name, int priority, long periodMs, unsigned stack)
    : Task(name, priority, stack), period(periodMs) {
  grid.period = periodMs;
  std::lock_guard<std::mutex> g(listLock);
  next.store(theFirst.load());
  theFirst.store(this);
}

CyclicTask::~CyclicTask() {
  Stop();
  std::lock_guard<std::mutex> g(listLock);
  CyclicTask* prev = nullptr;
  for (CyclicTask* t = theFirst.load(); t; prev = t, t = t->next.load()) {
    if (t != this) continue;
    if (prev)
      prev->next.store(next.load());
    else
      theFirst.store(next.load());
    break;
  }
}

void CyclicTask::Stop() { CyclicTask::WaitFinished(); }

void CyclicTask::WaitFinished() {
  stop.store(true);
  Task::WaitFinished();
}

void CyclicTask::SetPeriod(long ms) {
  if (ms > 0) period.store(ms, std::memory_order_relaxed);
}

void CyclicTask::StartGrid(uint32_t nowMs, int64_t nowNs) {
  grid.Start(nowMs);
  nextNs = nowNs;
  gridStarted = true;
}

void CyclicTask::Main() {
  while (!stop.load()) {
    int64_t const nowNs = clock_ns();
    uint32_t const now = static_cast<uint32_t>(nowNs / 1000000);
    if (!gridStarted) StartGrid(now, nowNs);
    if (grid.Decide(now) >= 0 && nextNs > nowNs) {
      // Never more than one period at a time, even when the clock stands
      // still; after a shortened wait the grid point is decided afresh.
      int64_t const cap = nowNs + static_cast<int64_t>(grid.period) * 1000000;
      bool const capped = nextNs > cap;
      linuxHlpSleepUntilNs(capped ? cap : nextNs);
      if (stop.load()) break;
      if (capped) continue;
    }
    Step(now);
  }
}

bool CyclicTask::Step(uint32_t now) {
  if (!gridStarted) StartGrid(now, static_cast<int64_t>(now) * 1000000);
  bool due = grid.Decide(now) >= 0;
  if (due)
    RunCycle();
  else
    lost.fetch_add(1, std::memory_order_relaxed);
  grid.period = period.load(std::memory_order_relaxed);
  grid.Advance();
  nextNs += static_cast<int64_t>(grid.period) * 1000000;
  return due;
}

void CyclicTask::RunCycle() {
  uint32_t t0 = linuxHlpClockUs();
  DoCycle();
  uint32_t r = linuxHlpClockUs() - t0;
  if (r > worst.load(std::memory_order_relaxed)) worst.store(r, std::memory_order_relaxed);
  uint32_t b = best.load(std::memory_order_relaxed);
  if (b == 0 || r < b) best.store(r, std::memory_order_relaxed);
}

void CyclicTask::ResetOwnStatistics() {
  best.store(0, std::memory_order_relaxed);
  worst.store(0, std::memory_order_relaxed);
  lost.store(0, std::memory_order_relaxed);
}

void CyclicTask::ResetStatistics() {
  std::lock_guard<std::mutex> g(listLock);
  for (CyclicTask* t = theFirst.load(); t; t = t->next.load()) {
    t->best.store(0, std::memory_order_relaxed);
    t->worst.store(0, std::memory_order_relaxed);
    t->lost.store(0, std::memory_order_relaxed);
  }
}
