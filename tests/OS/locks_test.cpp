// The process lock and mutexes.

#include "OS/locks.h"

#include <arpa/inet.h>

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

}  // namespace
