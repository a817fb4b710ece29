// Clocks, the manual clock, times and sleeping.

#include "OS/clock.h"
#include "OS/mailbox.h"
#include "OS/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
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

class ManualClock : public ::testing::Test {
 protected:
  void TearDown() override { linuxHlpClockManual(false); }
};

// ------------------------------------------------------------------ clocks

TEST_F(ManualClock, DrivesAllThreeClocksAcrossTheMillisecondWrap) {
  int64_t start = (int64_t{0xFFFFFFFF} - 4) * 1000000 + 123456;   // 5 ms before the wrap
  linuxHlpClockManual(true, start);
  EXPECT_TRUE(linuxHlpClockIsManual());
  EXPECT_EQ(clock_ns(), start);
  uint32_t ms0 = linuxHlpClockMs();
  uint32_t us0 = linuxHlpClockUs();
  EXPECT_EQ(ms0, 0xFFFFFFFBu);
  EXPECT_EQ(us0, static_cast<uint32_t>(start / 1000));

  linuxHlpClockAdvanceMs(10);
  EXPECT_EQ(clock_ns(), start + 10000000);
  EXPECT_EQ(linuxHlpClockMs(), 5u);   // wrapped
  EXPECT_EQ(static_cast<int32_t>(linuxHlpClockMs() - ms0), 10);
  EXPECT_EQ(static_cast<int32_t>(linuxHlpClockUs() - us0), 10000);

  linuxHlpClockManual(false);
  EXPECT_FALSE(linuxHlpClockIsManual());
  int64_t a = clock_ns();
  int64_t b = clock_ns();
  EXPECT_LE(a, b);
  EXPECT_NE(a, start + 10000000);
}

// Readers on other threads never see a half-written 64-bit value, also when
// the low word carries into the high word.
TEST_F(ManualClock, ReadersNeverSeeATornValue) {
  int64_t const start = 0xFFFFF000LL;
  int64_t const step = 16;
  int const steps = 20000;
  linuxHlpClockManual(true, start);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    int64_t last = start;
    while (!done) {
      int64_t v = clock_ns();
      if (v < last || v > start + step * steps || (v - start) % step != 0) ++bad;
      last = v;
    }
  });
  for (int i = 0; i < steps; ++i) linuxHlpClockAdvance(step);
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(clock_ns(), start + step * steps);
}

TEST_F(ManualClock, TimeSpecFromLocalAbsorbsTheWrap) {
  int64_t start = (int64_t{0xFFFFFFFF} - 4) * 1000000 + 250;   // ms clock 0xFFFFFFFB
  linuxHlpClockManual(true, start);
  struct Case {
    uint32_t ms;
    int64_t deltaMs;
  } const cases[] = {
      {0xFFFFFFFBu, 0}, {3u, 8}, {0xFFFFFFF0u, -11}, {0x7FFFFFF0u, 0x7FFFFFF5LL},
  };
  for (auto const& c : cases) {
    TimeSpec t;
    t.FromLocal(static_cast<long>(c.ms));
    EXPECT_TRUE(t.nsValid);
    EXPECT_EQ(t.ns, start + c.deltaMs * 1000000) << c.ms;
  }
}

// A due time made from a delay lies where the sign of its difference to the
// clock tells it: the past is now, and no further ahead than 2^31 - 1 ms;
// the same on both sides of the clock's wrap and at the ends of the range.
TEST(DueTime, KeptInTheClocksReachAtTheRangeEndsAndAcrossTheWrap) {
  const uint32_t nows[] = {0u, 1000u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFF00u, 0xFFFFFFFFu};
  struct Case {
    int64_t offset;
    int32_t due;   // ms from now
  } const cases[] = {
      {INT64_MIN / 2, 0}, {-4294967296LL, 0}, {-2147483649LL, 0}, {-2147483648LL, 0}, {-2147483647, 0},
      {-2147483646, 0},   {-(1LL << 30), 0},  {-1, 0},            {0, 0},             {1, 1},
      {1LL << 30, 1 << 30}, {2147483646, 2147483646}, {2147483647, 2147483647}, {2147483648LL, 2147483647},
      {4294967297LL, 2147483647}, {INT64_MAX / 2, 2147483647},
  };
  for (uint32_t now : nows) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "now " << now << " offset " << c.offset);
      const uint32_t due = linuxHlpClockMsIn(c.offset, now);
      EXPECT_EQ(c.due, static_cast<int32_t>(due - now));
      // A due time moved by the offset lands the same way, from a due time
      // now, from one a moment past and from one as far ahead as it goes.
      EXPECT_EQ(due, linuxHlpClockMsShift(now, c.offset, now));
      EXPECT_EQ(due, linuxHlpClockMsShift(now - 5, c.offset + 5, now));
      EXPECT_EQ(linuxHlpClockMsIn(c.offset + 2147483647, now), linuxHlpClockMsShift(now + 2147483647u, c.offset, now));
    }
  }
}

TEST(TimeSpecTest, ConversionsBetweenForms) {
  TimeSpec none;
  none.MakeNsValid();
  EXPECT_TRUE(none.nsValid);
  EXPECT_EQ(none.ns, 0);
  TimeSpec none2;
  none2.MakeTsValid();
  EXPECT_TRUE(none2.tsValid);
  EXPECT_EQ(none2.ts.tv_sec, 0);
  EXPECT_EQ(none2.ts.tv_nsec, 0);

  TimeSpec a;
  a.ns = 12345678901LL;
  a.nsValid = true;
  a.MakeTsValid();
  EXPECT_EQ(a.ts.tv_sec, 12);
  EXPECT_EQ(a.ts.tv_nsec, 345678901);

  TimeSpec b;
  b.ts = {7, 5};
  b.tsValid = true;
  b.MakeNsValid();
  EXPECT_EQ(b.ns, 7000000005LL);

  // A negative time still gives a normalised timespec.
  TimeSpec c;
  c.ns = -1;
  c.nsValid = true;
  c.MakeTsValid();
  EXPECT_EQ(c.ts.tv_sec, -1);
  EXPECT_EQ(c.ts.tv_nsec, 999999999);
}

TEST(TimeSpecTest, AddMsNormalises) {
  struct Case {
    timespec in;
    long ms;
    timespec out;
  } const cases[] = {
      {{1, 999999999}, 1, {2, 999999}},
      {{5, 0}, -1, {4, 999000000}},
      {{0, 500000000}, 2500, {3, 0}},
      {{10, 0}, 0, {10, 0}},
      {{2, 100}, -2000, {0, 100}},
  };
  for (auto const& c : cases) {
    timespec t = c.in;
    timespec_addms(t, c.ms);
    EXPECT_EQ(t.tv_sec, c.out.tv_sec) << c.ms;
    EXPECT_EQ(t.tv_nsec, c.out.tv_nsec) << c.ms;
  }
}

// ------------------------------------------------------------------ sleeping

TEST(Sleep, SleepUntilReachesTheTime) {
  int64_t t0 = MonoMs();
  EXPECT_EQ(linuxHlpSleepUntil(static_cast<long>(linuxHlpClockMs() + 30)), 0);
  EXPECT_GE(MonoMs() - t0, 29);
  // A time already passed returns at once.
  EXPECT_EQ(linuxHlpSleepUntil(static_cast<long>(linuxHlpClockMs() - 1000)), 0);

  Parked sleeper("sleep-status");
  sleeper.Finish();
  std::atomic<pthread_t> who{0};
  std::thread t([&] {
    who = pthread_self();
    linuxHlpSleep(300);
  });
  EXPECT_TRUE(WaitUntil([&] {
    return who.load() != 0 && strcmp(linuxHlpTaskStatusGet(who), "sleeping") == 0;
  }));
  t.join();
  linuxHlpTaskDestroy(who);
}

// ------------------------------------------------------------------ waits on the manual clock

// A wait run on its own thread; the test steps the manual clock under it.
class Waiter {
 public:
  explicit Waiter(std::function<int()> wait)
      : thread([this, wait] {
          who = pthread_self();
          result = wait();
          done = true;
        }) {}
  ~Waiter() {
    if (!done) linuxHlpClockManual(false);   // ends every manual wait
    thread.join();
    linuxHlpTaskDestroy(who);
  }
  bool Shows(char const* status) {
    return who.load() != 0 && strcmp(linuxHlpTaskStatusGet(who), status) == 0;
  }
  // True when the wait is still going after a short real pause.
  bool StillWaiting() {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !done;
  }
  std::atomic<pthread_t> who{0};
  std::atomic<int> result{-1};
  std::atomic<bool> done{false};

 private:
  std::thread thread;
};

// Every sleep and timed wait ends exactly when a step reaches its deadline,
// not on real time (its 60 s outlast the test's real-time patience); several
// steps add up.
TEST_F(ManualClock, StepsEndSleepsAndTimedWaitsAtTheirDeadline) {
  Semaphore sem(0, 1);
  MailBox box(4, 2);
  struct Case {
    char const* what;
    char const* status;
    std::function<int()> wait;
    int result;   // what the wait returns at its deadline
  } const cases[] = {
      {"sleep", "sleeping", [] { linuxHlpSleep(60000); return 0; }, 0},
      {"sleep until", "sleepto",
       [] { return linuxHlpSleepUntil(static_cast<long>(linuxHlpClockMs() + 60000)); }, 0},
      {"watched sleep", "sleeping", [] {
         SleepWake wake;
         linuxHlpSleepWatch(&wake);
         linuxHlpSleep(60000);
         linuxHlpSleepWatch(nullptr);
         return 0;
       }, 0},
      {"watched sleep until", "sleepto", [] {
         SleepWake wake;
         linuxHlpSleepWatch(&wake);
         int r = linuxHlpSleepUntil(static_cast<long>(linuxHlpClockMs() + 60000));
         linuxHlpSleepWatch(nullptr);
         return r;
       }, 0},
      {"semaphore", "semwait@T", [&] { return sem.Wait(60000) ? 0 : 2; }, 2},
      {"mailbox", "semwait@T", [&] {
         char m[4];
         return box.Receive(m, 60000) ? 0 : 2;
       }, 2},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    // Just before the ms clock wraps: deadlines run on past it.
    linuxHlpClockManual(true, (int64_t{0xFFFFFFFF} - 2000) * 1000000);
    Waiter w(c.wait);
    ASSERT_TRUE(WaitUntil([&] { return w.Shows(c.status); }));
    linuxHlpClockAdvanceMs(3000);
    linuxHlpClockAdvanceMs(56999);
    EXPECT_TRUE(w.StillWaiting());
    linuxHlpClockAdvanceMs(1);
    ASSERT_TRUE(WaitUntil([&] { return w.done.load(); }));
    EXPECT_EQ(w.result.load(), c.result);
  }
}

// A wake-up ends the sleeps of the threads that watch it at once, on either
// clock and also a sleep "for ever", and every later sleep returns at once.
TEST_F(ManualClock, WakeEndsWatchedSleepsForGood) {
  struct Case {
    char const* what;
    char const* status;
    std::function<int()> sleep;
    int result;   // what the sleep gives when woken
  } const cases[] = {
      {"sleep", "sleeping", [] { linuxHlpSleep(0xFFFFFFFEu); return 0; }, 0},
      {"sleep for ever", "suspended", [] { linuxHlpSleep(0xFFFFFFFFu); return 0; }, 0},
      {"sleep until", "sleepto",
       [] { return linuxHlpSleepUntil(static_cast<long>(linuxHlpClockMs() + 2000000000u)); }, 1},
  };
  for (bool manual : {false, true}) {
    for (Case const& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (manual ? " on the manual clock" : " on real time"));
      if (manual) linuxHlpClockManual(true, int64_t{1000} * 1000000000);
      SleepWake wake;
      Waiter w([&wake, &c] {
        linuxHlpSleepWatch(&wake);
        int r = c.sleep();
        // Woken for good: this returns at once.
        linuxHlpSleep(3600000);
        linuxHlpSleepWatch(nullptr);
        return r;
      });
      ASSERT_TRUE(WaitUntil([&] { return w.Shows(c.status); }));
      EXPECT_TRUE(w.StillWaiting());
      EXPECT_FALSE(wake.Woken());
      wake.Wake();
      EXPECT_TRUE(wake.Woken());
      ASSERT_TRUE(WaitUntil([&] { return w.done.load(); }, 2));
      EXPECT_EQ(w.result.load(), c.result);
      linuxHlpClockManual(false);
    }
  }
}

// A signal, a message, or the manual clock switched off ends a wait at once,
// without a step.
TEST_F(ManualClock, WaitsEndWithoutAStepWhereTheyDidBefore) {
  linuxHlpClockManual(true, 1000000000);
  Semaphore sem(0, 1);
  {
    Waiter w([&] { return sem.Wait(5000) ? 0 : 2; });
    ASSERT_TRUE(WaitUntil([&] { return w.Shows("semwait@T"); }));
    EXPECT_TRUE(sem.Signal());
    ASSERT_TRUE(WaitUntil([&] { return w.done.load(); }));
    EXPECT_EQ(w.result.load(), 0);
  }
  MailBox box(4, 1);
  {
    Waiter w([&] {
      char m[4];
      return box.Receive(m, 5000) && memcmp(m, "abc", 4) == 0 ? 0 : 2;
    });
    ASSERT_TRUE(WaitUntil([&] { return w.Shows("semwait@T"); }));
    EXPECT_TRUE(box.Send("abc", 0));
    ASSERT_TRUE(WaitUntil([&] { return w.done.load(); }));
    EXPECT_EQ(w.result.load(), 0);
  }
  // Zero and negative time-outs still poll.
  EXPECT_FALSE(sem.Wait(0));
  EXPECT_FALSE(sem.Wait(-2));
  {
    Waiter sleeper([] { linuxHlpSleep(5000); return 0; });
    Waiter waiter([&] { return sem.Wait(5000) ? 0 : 2; });
    ASSERT_TRUE(WaitUntil([&] { return sleeper.Shows("sleeping") && waiter.Shows("semwait@T"); }));
    linuxHlpClockManual(false);
    ASSERT_TRUE(WaitUntil([&] { return sleeper.done && waiter.done; }));
    EXPECT_EQ(waiter.result.load(), 2);
  }
  // Back on real time: a timed wait runs its real time again.
  int64_t t0 = MonoMs();
  EXPECT_FALSE(sem.Wait(30));
  EXPECT_GE(MonoMs() - t0, 29);
}

}  // namespace
