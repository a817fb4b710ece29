// The process lock and mutexes.

#include "OS/locks.h"

#include <arpa/inet.h>
#include <sched.h>

#include "OS/clock.h"
#include "OS/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/OS/os_test_util.h"
#include "tests/support/fifo_thread.h"
#include "tests/support/wait_until.h"

namespace {

using namespace ostest;
using zeltest::WaitUntil;

TEST(Priorities, LockReturnsOldPriorityAndRestoresIt) {
  struct Probe {
    int returned = -2, during = -2, after = -2, nested = -2;
    static void* Entry(void* arg) {
      Probe* p = static_cast<Probe*>(arg);
      int old = linuxHlpLock();
      p->returned = old;
      p->during = linuxHlpTaskPri(0);
      int inner = linuxHlpLock();   // the lock is recursive
      p->nested = inner;
      linuxHlpUnLock(inner);
      linuxHlpUnLock(old);
      p->after = linuxHlpTaskPri(0);
      return nullptr;
    }
  } probe;
  pthread_t t = linuxHlpTaskCreate("lock-10", Probe::Entry, &probe, 0, 10);
  linuxHlpTaskWait(t);
  linuxHlpTaskDestroy(t);
  EXPECT_EQ(probe.returned, 10);
  EXPECT_EQ(probe.during, 56);
  EXPECT_EQ(probe.nested, 56);
  EXPECT_EQ(probe.after, 10);
}

// The process lock excludes other threads, also on several cores and
// without real-time scheduling.
TEST(Priorities, LockExcludesOtherThreads) {
  struct Shared {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    long counter = 0;   // only touched under the lock
  } shared;
  auto work = [](void* arg) -> void* {
    Shared* s = static_cast<Shared*>(arg);
    for (int i = 0; i < 2000; ++i) {
      int p = linuxHlpLock();
      if (s->inside.fetch_add(1) != 0) s->overlaps.fetch_add(1);
      long v = s->counter;
      sched_yield();
      s->counter = v + 1;
      s->inside.fetch_sub(1);
      linuxHlpUnLock(p);
    }
    return nullptr;
  };
  pthread_t a = linuxHlpTaskCreate("lock-a", work, &shared, 0, 0);
  pthread_t b = linuxHlpTaskCreate("lock-b", work, &shared, 0, 0);
  pthread_t c = linuxHlpTaskCreate("lock-c", work, &shared, 0, 0);
  for (pthread_t t : {a, b, c}) {
    linuxHlpTaskWait(t);
    linuxHlpTaskDestroy(t);
  }
  EXPECT_EQ(shared.overlaps.load(), 0);
  EXPECT_EQ(shared.counter, 6000);
}


// ------------------------------------------------------------------ mutexes

// Priority inheritance where the kernel has it; an emulator of the other
// byte order cannot provide it (a contended lock would never wake).
TEST(Mutexes, PriorityInheritanceWhereTheKernelHasIt) {
  char const* q = getenv("ZEL_UNDER_QEMU");
  bool qemu = q && strcmp(q, "1") == 0;
  bool bigEndian = htonl(1) == 1;
  if (qemu && !bigEndian) GTEST_SKIP() << "same byte order under qemu";
  EXPECT_EQ(linuxHlpMutexInherits(), !qemu);
}

TEST(Mutexes, RecursiveTakeExcludesOthersUntilTheLastGive) {
  linuxHlpMutex* m = linuxHlpMutexCreate();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(linuxHlpMutexTake(m, -1), 0);
  EXPECT_EQ(linuxHlpMutexTake(m, 0), 0);

  auto other = [m](long timeout) {
    int rc = -1;
    std::thread t([&] {
      rc = linuxHlpMutexTake(m, timeout);
      if (rc == 0) linuxHlpMutexGive(m);
    });
    t.join();
    return rc;
  };
  EXPECT_EQ(other(0), 2);
  EXPECT_EQ(other(-7), 2);   // an expired time-out tries once
  int64_t t0 = MonoMs();
  EXPECT_EQ(other(60), 2);   // times out on the monotonic clock
  EXPECT_GE(MonoMs() - t0, 59);

  EXPECT_EQ(linuxHlpMutexGive(m), 0);
  EXPECT_EQ(other(0), 2);   // still held once
  EXPECT_EQ(linuxHlpMutexGive(m), 0);
  EXPECT_EQ(other(0), 0);
#if !defined(__SANITIZE_THREAD__)
  // ThreadSanitizer stops the program at this deliberate misuse.
  EXPECT_EQ(linuxHlpMutexGive(m), 1);   // not the owner any more
#endif
  linuxHlpMutexDestroy(m);
}

TEST(Mutexes, BlockedTakerShowsItsStateAndGetsTheMutex) {
  struct Case {
    long timeout;
    char const* status;
  } const cases[] = {{-1, "mutextake"}, {60000, "mutextake@T"}};
  for (auto const& c : cases) {
    Mutex m;
    EXPECT_EQ(m.Take(), 0);
    std::atomic<pthread_t> who{0};
    std::atomic<bool> took{false};
    std::thread t([&] {
      who = pthread_self();
      took = c.timeout < 0 ? m.Take() == 0 : m.Take(c.timeout);
      if (took) m.Give();
    });
    ASSERT_TRUE(WaitUntil([&] {
      return who.load() != 0 && strcmp(linuxHlpTaskStatusGet(who), c.status) == 0;
    })) << c.status;
    EXPECT_FALSE(took.load());
    EXPECT_EQ(m.Give(), 0);
    t.join();
    EXPECT_TRUE(took.load());
    linuxHlpTaskDestroy(who);
  }
}

// ------------------------------------------------------- priority inheritance
//
// The regulator (priority 40) needs a lock that a low thread (10) holds while
// a CPU-bound thread of middle priority (25) is ready on the same core, all
// under SCHED_FIFO. With inheritance the low thread runs at the regulator's
// priority until it gives the lock, so the regulator waits no longer than
// the rest of the hold (30 ms of CPU time); a mutex without inheritance
// leaves the low thread behind the middle one, and the regulator waits
// until the middle thread ends (2 s here).

constexpr int kLowPri = 10;
constexpr int kMiddlePri = 25;
constexpr int kRegulatorPri = 40;
constexpr int64_t kHoldCpuMs = 30;
constexpr int64_t kMiddleMs = 2000;

int64_t ThreadCpuMs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

template <class Lock>
struct InversionRun {
  Lock& lock;
  int cpu;
  std::atomic<bool> held{false};
  std::atomic<bool> stop{false};
  bool started = true;
  int64_t waitedMs = -1;

  static void* Low(void* arg) {
    auto* r = static_cast<InversionRun*>(arg);
    r->lock.lock();
    r->held = true;
    int64_t t0 = ThreadCpuMs();
    while (ThreadCpuMs() - t0 < kHoldCpuMs) {
    }
    r->lock.unlock();
    return nullptr;
  }
  static void* Middle(void* arg) {
    auto* r = static_cast<InversionRun*>(arg);
    int64_t t0 = MonoMs();
    while (!r->stop.load(std::memory_order_relaxed) && MonoMs() - t0 < kMiddleMs) {
    }
    return nullptr;
  }
  // The regulator: starts the low thread, waits until it holds the lock,
  // makes the middle thread ready and takes the lock.
  static void* Regulator(void* arg) {
    auto* r = static_cast<InversionRun*>(arg);
    pthread_t low, middle;
    if (!StartFifo(&low, kLowPri, r->cpu, Low, r)) {
      r->started = false;
      return nullptr;
    }
    while (!r->held) {
      timespec ms{0, 1000000};
      nanosleep(&ms, nullptr);
    }
    if (!StartFifo(&middle, kMiddlePri, r->cpu, Middle, r)) {
      r->started = false;
      pthread_join(low, nullptr);
      return nullptr;
    }
    int64_t t0 = MonoMs();
    r->lock.lock();
    r->waitedMs = MonoMs() - t0;
    r->stop = true;
    r->lock.unlock();
    pthread_join(middle, nullptr);
    pthread_join(low, nullptr);
    return nullptr;
  }

  // False where SCHED_FIFO is refused.
  bool Go() {
    if ((cpu = LastCpu()) < 0) return false;
    pthread_t t;
    if (!StartFifo(&t, kRegulatorPri, cpu, Regulator, this)) return false;
    pthread_join(t, nullptr);
    return started;
  }
};

TEST(Mutexes, RegulatorWaitIsBoundedByTheHoldUnderAMiddleLoad) {
  if (!linuxHlpMutexInherits()) GTEST_SKIP() << "no priority-inheritance futexes here";
  Mutex step(LockRank::RegulatorStep);
  LastCpuTurn turn;
  InversionRun<Mutex> run{step, 0};
  if (!run.Go()) GTEST_SKIP() << "SCHED_FIFO refused";
  EXPECT_GE(run.waitedMs, 0);
  EXPECT_LT(run.waitedMs, kHoldCpuMs + 470) << "the middle thread ran before the holder";
}

}  // namespace
