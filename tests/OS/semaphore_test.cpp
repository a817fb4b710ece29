// Semaphores.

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

// ------------------------------------------------------------------ semaphores

TEST(Semaphores, ImmediateResults) {
  // Each row gives the initial count, the maximum, the timeout passed to linuxHlpSemWait, the
  // expected return code and the count afterwards: 0 means a count was taken, 2 means none was
  // there. A timeout of 0 or -5 returns at once on an empty semaphore. In the last row the initial
  // 5 is cut to the maximum 2, and the wait then leaves 1.
  struct Case {
    unsigned initial, maximum;
    long timeout;
    int rc;
    unsigned after;
  } const cases[] = {
      {0, 1, 0, 2, 0},  {1, 1, 0, 0, 0},   {0, 1, -5, 2, 0}, {1, 1, -5, 0, 0},
      {2, 3, -1, 0, 1}, {3, 3, 500, 0, 2}, {5, 2, 0, 0, 1},  // initial above maximum is cut
  };
  for (auto const& c : cases) {
    linuxHlpSem* s = linuxHlpSemCreate(c.initial, c.maximum);
    ASSERT_NE(s, nullptr);
    int64_t t0 = MonoMs();
    EXPECT_EQ(linuxHlpSemWait(s, c.timeout), c.rc) << c.initial << "/" << c.timeout;
    // No row blocks: each has a count to take, or a timeout of 0 or -5. The 500 ms row returns at
    // once because a count is there.
    EXPECT_LT(MonoMs() - t0, 400);   // none of these waits
    EXPECT_EQ(linuxHlpSemValueGet(s), c.after);
    linuxHlpSemDestroy(s);
  }
}

// linuxHlpSemSignal returns 0 when it raised the count and 1 when the count was already at the
// maximum, which leaves the count as it was. Semaphore reports the same as a bool.
TEST(Semaphores, SignalStopsAtTheMaximum) {
  linuxHlpSem* s = linuxHlpSemCreate(1, 2);
  EXPECT_EQ(linuxHlpSemSignal(s), 0);
  EXPECT_EQ(linuxHlpSemValueGet(s), 2u);
  EXPECT_EQ(linuxHlpSemSignal(s), 1);
  EXPECT_EQ(linuxHlpSemValueGet(s), 2u);
  linuxHlpSemDestroy(s);

  Semaphore sem(1, 1);
  EXPECT_FALSE(sem.Signal());
  EXPECT_EQ(sem.Value(), 1u);
  // Wait() with no timeout returns an int code, while Wait(ms) returns a bool.
  EXPECT_EQ(sem.Wait(), 0);
  EXPECT_FALSE(sem.Wait(0));
  EXPECT_TRUE(sem.Signal());
  EXPECT_TRUE(sem.Wait(0));
}

// A timed wait runs to its deadline on the monotonic clock: it neither
// returns early nor waits for ever (a deadline on another clock does one or
// the other).
TEST(Semaphores, TimedWaitTimesOutOnTheMonotonicClock) {
  Semaphore sem(0, 1);
  int64_t t0 = MonoMs();
  EXPECT_FALSE(sem.Wait(60));
  // 59 rather than 60 leaves one millisecond of slack between the two millisecond readings.
  EXPECT_GE(MonoMs() - t0, 59);
  EXPECT_EQ(sem.Value(), 0u);
}

// Each case blocks a thread on an empty semaphore, polls until its status reads as the case's
// string, then signals once.
TEST(Semaphores, WaitersAreWokenAndShowTheirState) {
  struct Case {
    long timeout;
    char const* status;
  } const cases[] = {{-1, "semwait"}, {60000, "semwait@T"}};
  for (auto const& c : cases) {
    Semaphore sem(0, 1);
    // who starts at 0 so the poll can tell when the thread has published its id.
    std::atomic<pthread_t> who{0};
    std::atomic<int> result{-1};
    std::thread t([&] {
      who = pthread_self();
      // The timed Wait's bool is mapped onto the 0/2 codes, so both cases compare against 0.
      result = c.timeout < 0 ? sem.Wait() : (sem.Wait(c.timeout) ? 0 : 2);
    });
    ASSERT_TRUE(WaitUntil([&] {
      return who.load() != 0 && strcmp(linuxHlpTaskStatusGet(who), c.status) == 0;
    })) << c.status;
    // Signal succeeds because the count is 0, below the maximum of 1. The woken waiter takes that
    // count, so the value is 0 again after the join.
    EXPECT_TRUE(sem.Signal());
    t.join();
    EXPECT_EQ(result.load(), 0) << c.status;
    EXPECT_EQ(sem.Value(), 0u);
    // The thread's status was read through a record, and that record stays after the join until it
    // is destroyed here.
    linuxHlpTaskDestroy(who);
  }
}

}  // namespace
