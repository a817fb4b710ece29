// The CPU share of a thread that peers can keep busy: the accounting as
// pure steps, and the running thread leaving and regaining its real-time
// class.
#include "OS/cpushare.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <ctime>
#include <vector>

#include "OS/threads.h"

namespace {

TEST(CpuShare, StepsLeaveAndRegainTheClass) {
  struct Step {
    int64_t wall, cpu;
    bool within;
  };
  struct Case {
    const char* what;
    unsigned percent;
    std::vector<Step> steps;
  } const cases[] = {
      {"within the burst", 15, {{0, 0, true}, {1000, 1000, true}, {2000, 1900, true}}},
      // Credit 2000 + 150 (capped 2000) - 1000 = 1000, then 1000 + 150 -
      // 1500 = -350: outside; back with 1000 us, at 15 % 1350 us / 0.15 =
      // 9000 us later. Time used outside costs nothing.
      {"a debt is paid back outside",
       15,
       {{0, 0, true}, {1000, 1000, true}, {2000, 2500, false}, {10999, 11499, false}, {11000, 11500, true}}},
      // Idle time gives no more than the burst.
      {"idle time is capped", 15, {{0, 0, true}, {10000000, 0, true}, {10003000, 3000, false}}},
      // 4800 us of debt and 1000 us to return: 490 ms at 10 %.
      {"a long request", 10, {{0, 0, true}, {50000, 50000, false}, {539999, 50000, false}, {540000, 50000, true}}},
      {"100 % is no bound", 100, {{0, 0, true}, {1000, 50000, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CpuShare share(c.percent);
    for (const Step& st : c.steps) EXPECT_EQ(share.Step(st.wall, st.cpu), st.within) << st.wall;
  }
}

// A thread that works all the time uses its share of any stretch of time
// at its priority (within one burst and one job), and works on outside.
TEST(CpuShare, AThreadThatAlwaysWorksGetsItsShareAtItsPriority) {
  for (unsigned percent : {5u, 15u, 50u}) {
    SCOPED_TRACE(percent);
    CpuShare share(percent);
    int64_t wall = 0, cpu = 0, atPriority = 0;
    constexpr int64_t kJob = 300;
    while (wall < 1000000) {
      bool const within = share.Step(wall, cpu);
      wall += kJob;
      cpu += kJob;
      if (within) atPriority += kJob;
    }
    int64_t const due = wall * percent / 100;
    EXPECT_LE(atPriority, due + CpuShare::BurstUs + kJob);
    EXPECT_GE(atPriority, due - CpuShare::BurstUs - kJob);
    EXPECT_EQ(cpu, wall);   // never paused
  }
}

int Policy() {
  int policy = -1;
  sched_param sp{};
  pthread_getschedparam(pthread_self(), &policy, &sp);
  return policy;
}

void Spin(int64_t us) {
  timespec t0{}, t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
  do clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  while ((t.tv_sec - t0.tv_sec) * 1000000 + (t.tv_nsec - t0.tv_nsec) / 1000 < us);
}

struct Seen {
  std::atomic<bool> done{false};
  bool leftWhenSpent = false, policyOther = false, priorityKept = false, newPriorityTaken = false;
  bool returned = false, policyFifo = false;
  uint64_t departures = 0;
};

// Run by a thread of priority 20: spends its credit, leaves its class (its
// priority still reported), takes a priority set meanwhile on its return.
void* ShareThread(void* arg) {
  auto* seen = static_cast<Seen*>(arg);
  bool const rt = linuxHlpRealTime();
  {
    // 10 ms of work at 2 %: spent unless the work took 400 ms of wall time.
    CpuShare share(2);
    share.Account();
    Spin(10000);
    seen->leftWhenSpent = !share.Account() && linuxHlpTaskIsOutsideRt(0);
    seen->policyOther = !rt || Policy() == SCHED_OTHER;
    seen->priorityKept = linuxHlpTaskPri(0) == 20;
    linuxHlpTaskPriSet(0, 22);
    seen->newPriorityTaken = linuxHlpTaskPri(0) == 22 && (!rt || Policy() == SCHED_OTHER);
    // The debt (at most 8 ms) and the return credit (1 ms) come back at 2 %
    // in at most 450 ms of wall time.
    timespec const pause{0, 600 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    seen->returned = share.Account() && !linuxHlpTaskIsOutsideRt(0);
    seen->policyFifo = !rt || Policy() == SCHED_FIFO;
    seen->departures = share.Departures();
  }
  seen->done = true;
  return nullptr;
}

TEST(CpuShare, TheThreadGoesOnOutsideItsClassAndReturns) {
  Seen seen;
  pthread_t const t = linuxHlpTaskCreate("cpu share", &ShareThread, &seen, 4000, 20);
  ASSERT_NE(t, pthread_t{});
  linuxHlpTaskWait(t);
  ASSERT_TRUE(seen.done.load());
  EXPECT_TRUE(seen.leftWhenSpent);
  EXPECT_TRUE(seen.policyOther);
  EXPECT_TRUE(seen.priorityKept);
  EXPECT_TRUE(seen.newPriorityTaken);
  EXPECT_TRUE(seen.returned);
  EXPECT_TRUE(seen.policyFifo);
  EXPECT_EQ(seen.departures, 1u);
}

}  // namespace
