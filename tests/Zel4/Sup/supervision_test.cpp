// Supervision passes: periods, priorities, the 32-bit millisecond wrap, and
// objects joining and leaving while a pass runs on another thread.
#include "Zel4/Sup/supervision.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "OS/clock.h"
#include "tests/support/wait_until.h"

namespace {

class Probe : public ZelAlarm {
 public:
  explicit Probe(int32_t period, bool hi = false) {
    SetPeriod(period);
    SetHiPri(hi);
  }
  ~Probe() override { Unlist(); }
  void CheckState(int32_t elapsed) override {
    calls.push_back(elapsed);
    at.push_back(linuxHlpClockMs());
  }
  std::vector<int32_t> calls;
  std::vector<uint32_t> at;
};

// Manual clock started 50 ms before the 32-bit millisecond count wraps.
class SupervisionTest : public ::testing::Test {
 protected:
  static constexpr int64_t kStartMs = 0x100000000LL - 50;
  void SetUp() override { linuxHlpClockManual(true, kStartMs * 1000000); }
  void TearDown() override { linuxHlpClockManual(false); }
  static void Cycle(int ms, bool hi) {
    linuxHlpClockAdvanceMs(ms);
    ZelAlarm::Monitor(hi);
  }
};

TEST_F(SupervisionTest, RunsAtFirstCycleAtOrAfterPeriodAcrossWrap) {
  struct Case {
    int32_t period;
    int cycleMs;
    int32_t expectElapsed;  // first multiple of cycleMs at or above period
  };
  const Case cases[] = {{100, 16, 112}, {16, 16, 16}, {64, 16, 64}, {1, 16, 16}, {200, 64, 256}};
  for (const Case& c : cases) {
    linuxHlpClockManual(true, kStartMs * 1000000);
    Probe hi(c.period, true);
    Probe lo(c.period, false);
    for (int i = 0; i < 40; ++i) Cycle(c.cycleMs, true);
    SCOPED_TRACE(c.period);
    ASSERT_FALSE(hi.calls.empty());
    for (int32_t e : hi.calls) EXPECT_EQ(e, c.expectElapsed);
    EXPECT_EQ(hi.calls.size(), static_cast<size_t>(40 * c.cycleMs / c.expectElapsed));
    EXPECT_TRUE(lo.calls.empty()) << "low-priority object run by the high-priority pass";
    // The wrap lies inside the first 50 ms: some checks ran after it.
    EXPECT_LT(hi.at.back(), 0x10000u);
  }
}

TEST_F(SupervisionTest, PeriodZeroNeverChecksButFollowsPasses) {
  Probe p(0, false);
  for (int i = 0; i < 10; ++i) {
    Cycle(64, false);
    EXPECT_EQ(p.LastCheck(), linuxHlpClockMs());
  }
  EXPECT_TRUE(p.calls.empty());
  // Enabling later measures from the last pass, not from construction.
  p.SetPeriod(100);
  Cycle(64, false);
  EXPECT_TRUE(p.calls.empty());
  Cycle(64, false);
  ASSERT_EQ(p.calls.size(), 1u);
  EXPECT_EQ(p.calls[0], 128);
}

TEST_F(SupervisionTest, ChangingPriorityKeepsLastCheck) {
  Probe p(100, false);
  Cycle(64, false);   // 64: not due
  p.SetHiPri(true);
  Cycle(16, false);   // 80: the low pass no longer sees it
  Cycle(16, true);    // 96: not due
  EXPECT_TRUE(p.calls.empty());
  Cycle(16, true);    // 112: due, measured from construction
  ASSERT_EQ(p.calls.size(), 1u);
  EXPECT_EQ(p.calls[0], 112);
}

TEST_F(SupervisionTest, UnlistedObjectIsNotChecked) {
  Probe a(16, true), b(16, true), c(16, true);
  b.Unlist();
  b.Unlist();  // repeating does nothing
  Cycle(16, true);
  EXPECT_EQ(a.calls.size(), 1u);
  EXPECT_TRUE(b.calls.empty());
  EXPECT_EQ(c.calls.size(), 1u);
}

// A pass running on its own thread while objects are created and destroyed:
// under the address sanitizer a pass touching a freed object fails the run.
TEST(SupervisionConcurrency, ObjectsComeAndGoDuringPasses) {
  struct Busy : ZelAlarm {
    Busy() { SetPeriod(1); SetHiPri(false); }
    ~Busy() override { Unlist(); }
    void CheckState(int32_t) override { ++*counter; }
    std::unique_ptr<int> counter = std::make_unique<int>(0);
  };
  uint32_t passes = zeltest::WhilePassesRun([] { ZelAlarm::Monitor(false); }, [](auto nextPass) {
    std::vector<std::unique_ptr<Busy>> live;
    for (int round = 0; round < 300; ++round) {
      live.push_back(std::make_unique<Busy>());
      if (live.size() > 8) live.erase(live.begin() + (round % 8));
      // Let a pass run between changes.
      if (!nextPass()) break;
    }
  });
  EXPECT_GT(passes, 0u);
}

// An object may leave the list from inside its own check.
TEST_F(SupervisionTest, LeavingFromInsideCheck) {
  struct SelfLeave : ZelAlarm {
    SelfLeave() { SetPeriod(16); SetHiPri(true); }
    ~SelfLeave() override { Unlist(); }
    void CheckState(int32_t) override { ++calls; Unlist(); }
    int calls = 0;
  };
  SelfLeave s;
  Probe after(16, true);
  Cycle(16, true);
  Cycle(16, true);
  EXPECT_EQ(s.calls, 1);
  EXPECT_EQ(after.calls.size(), 2u);
}

TEST(SupervisionRate, SetAndGet) {
  ZelAlarm::SetRate(64);
  EXPECT_EQ(ZelAlarm::GetRate(), 64);
}

}  // namespace
