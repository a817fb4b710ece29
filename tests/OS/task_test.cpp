// Tasks (start hand-shake, destruction, self-delete) and cyclic tasks
// (grid and lost cycles stepped by hand, statistics, safe destruction).
#include "tests/support/wait_until.h"
#include "OS/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using zeltest::WaitUntil;

bool Listed(pthread_t t) {
  for (pthread_t p = linuxHlpTaskNext(0); p; p = linuxHlpTaskNext(p))
    if (pthread_equal(p, t)) return true;
  return false;
}

bool InCyclicList(CyclicTask const* task) {
  for (CyclicTask* t = CyclicTask::First(); t; t = t->Next())
    if (t == task) return true;
  return false;
}

// ------------------------------------------------------------------ Task

// The base does not release the start; the most-derived class does, last.
class StartBase : public Task {
 public:
  StartBase() : Task("task-start", 0, 4096) {}
};

class StartLeaf : public StartBase {
 public:
  explicit StartLeaf(bool release) {
    linuxHlpSleep(20);   // time for a thread that was not held to run early
    constructed = true;
    if (release) ReleaseStart();
  }
  ~StartLeaf() override { WaitFinished(); }
  void Main() override {
    sawConstructed = constructed.load();
    mainRuns.fetch_add(1);
    ran.Signal();
  }
  static std::atomic<int> mainRuns;
  std::atomic<bool> constructed{false};
  std::atomic<bool> sawConstructed{false};
  Semaphore ran{0, 1};
};

std::atomic<int> StartLeaf::mainRuns{0};

TEST(TaskTest, MainRunsOnlyAfterTheMostDerivedConstructor) {
  StartLeaf t(true);
  EXPECT_STREQ(linuxHlpTaskName(t.ThreadId()), "task-start");
  ASSERT_TRUE(t.ran.Wait(20000));
  EXPECT_TRUE(t.sawConstructed.load());
}

// A constructor that never releases the start leaves the thread waiting at
// the start mutex; destroying the task then neither hangs nor runs Main.
TEST(TaskTest, UnreleasedTaskWaitsAndIsDestroyedWithoutRunningMain) {
  StartLeaf::mainRuns = 0;
  pthread_t tid;
  {
    StartLeaf t(false);
    tid = t.ThreadId();
    ASSERT_TRUE(
        WaitUntil([&] { return strcmp(linuxHlpTaskStatusGet(tid), "mutextake") == 0; }));
    EXPECT_FALSE(t.ran.Wait(30));
  }
  EXPECT_EQ(StartLeaf::mainRuns.load(), 0);
  EXPECT_FALSE(Listed(tid));
}

// Same, joined only by ~Task: by then Main is no longer the derived one.
class HeldOnly : public Task {
 public:
  HeldOnly() : Task("task-held", 0, 0) {}
  void Main() override { mainRuns.fetch_add(1); }
  static std::atomic<int> mainRuns;
};

std::atomic<int> HeldOnly::mainRuns{0};

TEST(TaskTest, UnreleasedTaskJoinedOnlyByTheBaseDestructor) {
  HeldOnly::mainRuns = 0;
  for (int i = 0; i < 5; ++i) {
    HeldOnly* t = new HeldOnly;
    pthread_t tid = t->ThreadId();
    // Waiting at the start mutex, the way a thread that was never let go does.
    ASSERT_TRUE(
        WaitUntil([&] { return strcmp(linuxHlpTaskStatusGet(tid), "mutextake") == 0; }));
    delete t;
    EXPECT_FALSE(Listed(tid));
  }
  EXPECT_EQ(HeldOnly::mainRuns.load(), 0);
}

class Finite : public Task {
 public:
  explicit Finite(std::atomic<int>* counter) : Task("task-finite", 0, 0), count(counter) {
    ReleaseStart();
  }
  ~Finite() override { WaitFinished(); }
  void Main() override {
    linuxHlpSleep(10);
    count->fetch_add(1);
  }
  std::atomic<int>* count;
};

TEST(TaskTest, WaitFinishedJoinsAndDropsTheRecord) {
  std::atomic<int> count{0};
  Finite t(&count);
  pthread_t tid = t.ThreadId();
  t.WaitFinished();
  EXPECT_EQ(count.load(), 1);
  t.WaitFinished();   // a second join is harmless
  EXPECT_FALSE(Listed(tid));
}

std::atomic<int> selfDeleted{0};
std::atomic<pthread_t> selfDeletingTid{0};

class SelfDeleting : public Task {
 public:
  SelfDeleting() : Task("task-selfdel", 0, 0) {
    SetSelfDelete(true);
    ReleaseStart();
  }
  ~SelfDeleting() override { selfDeleted.fetch_add(1); }
  void Main() override {
    selfDeletingTid = ThreadId();
    linuxHlpSleep(5);
  }
};

TEST(TaskTest, SelfDeletingTaskDeletesItselfAndItsRecord) {
  selfDeleted = 0;
  selfDeletingTid = 0;
  new SelfDeleting;   // may be gone at any time from here on
  ASSERT_TRUE(WaitUntil([] { return selfDeleted.load() == 1; }));
  pthread_t tid = selfDeletingTid;
  EXPECT_TRUE(WaitUntil([&] { return !Listed(tid); }));
}

// ------------------------------------------------------------------ CyclicTask stepped by hand

// Stepped from the test thread with the manual clock; its own thread ends
// at once.
class Stepped : public CyclicTask {
 public:
  explicit Stepped(long period) : CyclicTask("cyc-stepped", 0, period, 0) { ReleaseStart(); }
  ~Stepped() override { Stop(); }
  void Main() override {}
  void DoCycle() override {
    starts.push_back(linuxHlpClockMs());
    linuxHlpClockAdvanceMs(nextCost);
  }
  // What Main does: sleep (here: move the clock) up to the grid point, step.
  bool Run() {
    uint32_t now = linuxHlpClockMs();
    int32_t d = static_cast<int32_t>(NextStart() - now);
    if (started && d > 0) linuxHlpClockAdvanceMs(d);
    started = true;
    return Step(now);
  }
  using CyclicTask::Step;
  using CyclicTask::NextStart;
  std::vector<uint32_t> starts;
  long nextCost = 0;
  bool started = false;
};

class CyclicStep : public ::testing::Test {
 protected:
  void TearDown() override { linuxHlpClockManual(false); }
};

// Period 10 ms, one cycle takes 35 ms: three grid points are lost and the
// task continues on the same grid; also across the wrap of the ms clock.
TEST_F(CyclicStep, OverrunLosesGridPointsAndKeepsTheGrid) {
  for (uint32_t startMs : {1000u, 0xFFFFFFF6u}) {
    linuxHlpClockManual(true, static_cast<int64_t>(startMs) * 1000000);
    Stepped t(10);
    long const costs[] = {1, 35, 1, 1};
    int runs = 0;
    while (runs < 4) {
      t.nextCost = costs[runs];
      if (t.Run()) ++runs;
    }
    ASSERT_EQ(t.starts.size(), 4u);
    int32_t const expect[] = {0, 10, 50, 60};
    for (size_t i = 0; i < 4; ++i)
      EXPECT_EQ(static_cast<int32_t>(t.starts[i] - startMs), expect[i]) << startMs << " " << i;
    EXPECT_EQ(t.LostCycles(), 3u);
    EXPECT_EQ(static_cast<int32_t>(t.NextStart() - startMs), 70);
    linuxHlpClockManual(false);
  }
}

TEST_F(CyclicStep, ACycleDueExactlyNowRuns) {
  linuxHlpClockManual(true, 5000000000LL);
  Stepped t(10);
  EXPECT_TRUE(t.Step(5000));                   // grid starts at 5000
  EXPECT_TRUE(t.Step(5010));                   // exactly due
  EXPECT_FALSE(t.Step(5021));                  // 5020 has passed
  EXPECT_TRUE(t.Step(5021));                   // 5030 is still ahead
  EXPECT_EQ(t.LostCycles(), 1u);
}

TEST_F(CyclicStep, BestWorstAndReset) {
  linuxHlpClockManual(true, 1000000000LL);
  Stepped t(10);
  Stepped other(20);
  EXPECT_EQ(t.BestUs(), 0u);
  EXPECT_EQ(t.WorstUs(), 0u);
  long const costs[] = {3, 1, 7, 2};
  for (long c : costs) {
    t.nextCost = c;
    ASSERT_TRUE(t.Run());
  }
  EXPECT_EQ(t.BestUs(), 1000u);
  EXPECT_EQ(t.WorstUs(), 7000u);
  other.nextCost = 25;   // overruns its 20 ms period
  ASSERT_TRUE(other.Run());
  other.Run();
  EXPECT_EQ(other.LostCycles(), 1u);

  CyclicTask::ResetStatistics();
  for (Stepped* s : {&t, &other}) {
    EXPECT_EQ(s->BestUs(), 0u);
    EXPECT_EQ(s->WorstUs(), 0u);
    EXPECT_EQ(s->LostCycles(), 0u);
  }
  t.nextCost = 4;
  while (!t.Run()) {
  }
  EXPECT_EQ(t.BestUs(), 4000u);
  EXPECT_EQ(t.WorstUs(), 4000u);
}

TEST_F(CyclicStep, DestroyedTasksLeaveTheList) {
  Stepped* a = new Stepped(10);
  Stepped* b = new Stepped(10);
  Stepped* c = new Stepped(10);
  EXPECT_EQ(CyclicTask::First(), c);   // newest first
  EXPECT_TRUE(InCyclicList(a));
  delete b;                           // from the middle
  EXPECT_TRUE(InCyclicList(a));
  EXPECT_TRUE(InCyclicList(c));
  delete c;                           // the head
  EXPECT_TRUE(InCyclicList(a));
  CyclicTask::ResetStatistics();      // walks only live tasks
  delete a;
  EXPECT_FALSE(InCyclicList(a));
}

// A new period moves the grid from the grid point after the next one on.
TEST_F(CyclicStep, NewPeriodTakesEffectAfterTheNextGridPoint) {
  linuxHlpClockManual(true, 2000000000LL);
  Stepped t(10);
  ASSERT_TRUE(t.Step(2000));
  t.SetPeriod(25);
  t.SetPeriod(0);                    // ignored
  EXPECT_EQ(t.Period(), 25);
  EXPECT_EQ(t.NextStart(), 2010u);   // already scheduled
  ASSERT_TRUE(t.Step(2010));
  EXPECT_EQ(t.NextStart(), 2035u);
}

// ------------------------------------------------------------------ CyclicTask on its thread

// Counts its cycles and notes the clock at the last start.
class Timed : public CyclicTask {
 public:
  Timed() : CyclicTask("cyc-timed", 0, 10, 0) { ReleaseStart(); }
  ~Timed() override { Stop(); }
  void DoCycle() override {
    lastNs.store(clock_ns());
    cycles.fetch_add(1);
  }
  std::atomic<int64_t> lastNs{0};
  std::atomic<int> cycles{0};
};

// The thread sleeps to the grid instant itself, kept in ns from the first
// start: not rounded to whole ms and not a relative sleep from "now".
TEST(CyclicThread, SleepsToTheGridInstantToTheNanosecond) {
  int64_t const start = 3000LL * 1000000 + 400123;   // inside a ms
  linuxHlpClockManual(true, start);
  Timed* t = new Timed;
  ASSERT_TRUE(WaitUntil([&] { return t->cycles.load() == 1; }));
  EXPECT_EQ(t->lastNs.load(), start);
  int64_t due = 0;
  ASSERT_TRUE(WaitUntil([&] { return linuxHlpClockNextDeadline(&due); }));
  EXPECT_EQ(due, start + 10000000);
  linuxHlpClockAdvance(due - start - 1);   // 1 ns short of the grid point
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(t->cycles.load(), 1);
  linuxHlpClockAdvance(1);
  ASSERT_TRUE(WaitUntil([&] { return t->cycles.load() == 2; }));
  EXPECT_EQ(t->lastNs.load(), start + 10000000);
  // A wake-up 3.5 ms late runs that cycle and keeps the grid to the ns.
  linuxHlpClockAdvance(13500000);
  ASSERT_TRUE(WaitUntil([&] { return t->cycles.load() == 3; }));
  ASSERT_TRUE(WaitUntil([&] { return linuxHlpClockNextDeadline(&due); }));
  EXPECT_EQ(due, start + 30000000);
  EXPECT_EQ(t->LostCycles(), 0u);

  // The stop ends the loop at its next wake-up: step until it is gone.
  std::atomic<bool> gone{false};
  std::thread killer([&] {
    delete t;
    gone = true;
  });
  while (!gone.load()) {
    linuxHlpClockAdvanceMs(10);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  killer.join();
  linuxHlpClockManual(false);
}

std::atomic<int> cyclesAfterDeath{0};

// DoCycle uses members of the derived class; the derived destructor stops
// the loop first, then marks the object dead.
class Worker : public CyclicTask {
 public:
  explicit Worker(long period) : CyclicTask("cyc-worker", 0, period, 0) { ReleaseStart(); }
  ~Worker() override {
    Stop();
    dead = true;
  }
  void DoCycle() override {
    if (dead) cyclesAfterDeath.fetch_add(1);
    samples.push_back(static_cast<int>(samples.size()));
    linuxHlpSleep(2);
    ran.Signal();
  }
  std::atomic<bool> dead{false};
  std::vector<int> samples;
  Semaphore ran{0, 1};
};

TEST(CyclicThread, DestructionNeverRunsACycleOnAHalfDestroyedObject) {
  cyclesAfterDeath = 0;
  for (int i = 0; i < 20; ++i) {
    Worker* w = new Worker(1 + i % 3);
    ASSERT_TRUE(w->ran.Wait(20000));
    delete w;
  }
  EXPECT_EQ(cyclesAfterDeath.load(), 0);
}

std::atomic<int> gatedCycles{0};
std::atomic<bool> gatedCycleDone{false};

class Gated : public CyclicTask {
 public:
  Gated() : CyclicTask("cyc-gated", 0, 5, 0) { ReleaseStart(); }
  ~Gated() override { Stop(); }
  void DoCycle() override {
    gatedCycles.fetch_add(1);
    inCycle.Signal();
    gate.Wait();
    gatedCycleDone = true;
  }
  Semaphore inCycle{0, 1};
  Semaphore gate{0, 1};
};

TEST(CyclicThread, DestructionWaitsForTheCycleInProgress) {
  gatedCycles = 0;
  gatedCycleDone = false;
  Gated* g = new Gated;
  ASSERT_TRUE(g->inCycle.Wait(20000));
  std::atomic<bool> destroyed{false};
  std::atomic<bool> cycleDoneAtReturn{false};
  std::thread killer([&] {
    delete g;
    cycleDoneAtReturn = gatedCycleDone.load();
    destroyed = true;
  });
  linuxHlpSleep(30);
  // Still blocked in the cycle, so the destructor has not returned and g's
  // members are still there.
  EXPECT_FALSE(destroyed.load());
  g->gate.Signal();
  killer.join();
  EXPECT_TRUE(cycleDoneAtReturn.load());
  EXPECT_EQ(gatedCycles.load(), 1);   // no cycle after the stop
}

class NeverReleased : public CyclicTask {
 public:
  NeverReleased() : CyclicTask("cyc-held", 0, 1, 0) {}
  ~NeverReleased() override { Stop(); }
  void DoCycle() override { cycles.fetch_add(1); }
  std::atomic<int> cycles{0};
};

TEST(CyclicThread, UnreleasedCyclicTaskNeverCyclesAndIsDestroyed) {
  std::atomic<int> const* counter;
  {
    NeverReleased t;
    counter = &t.cycles;
    ASSERT_TRUE(WaitUntil(
        [&] { return strcmp(linuxHlpTaskStatusGet(t.ThreadId()), "mutextake") == 0; }));
    linuxHlpSleep(20);
    EXPECT_EQ(counter->load(), 0);
  }
}

TEST(CyclicThread, RunsOnItsPeriod) {
  Worker w(5);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(w.ran.Wait(20000));
  EXPECT_EQ(w.Period(), 5);
  EXPECT_GT(w.WorstUs(), 0u);
  EXPECT_LE(w.BestUs(), w.WorstUs());
}

}  // namespace
