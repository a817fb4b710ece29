// Status LEDs: the blink patterns in manual time, writes of a set() racing a
// running pattern, and the board's front LEDs.
#include "lib/util/sup/led.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "OS/clock.h"
#include "OS/locks.h"

namespace {

typedef std::vector<std::pair<uint32_t, bool>> Writes;   // (ms since start, on)

// Records every write of the hardware hook with the manual time.
class RecordingLed : public LED {
 public:
  explicit RecordingLed(uint32_t t0) : start(t0) {}
  ~RecordingLed() override { Cancel(0); }

  Writes Take() {
    std::lock_guard<Mutex> lock(mx);
    Writes w;
    w.swap(writes);
    return w;
  }
  bool Last() {
    std::lock_guard<Mutex> lock(mx);
    return writes.empty() ? false : writes.back().second;
  }

 protected:
  void setled(bool on) override {
    std::lock_guard<Mutex> lock(mx);
    writes.emplace_back(linuxHlpClockMs() - start, on);
  }

 private:
  uint32_t start;
  Mutex mx;
  Writes writes;
};

class LedPattern : public ::testing::Test {
 protected:
  // Close before the 32-bit ms clock wraps.
  static constexpr uint32_t kStart = 0xFFFFF000u;
  void SetUp() override {
    AlarmJob::ManualDispatch(true);
    linuxHlpClockManual(true, static_cast<int64_t>(kStart) * 1000000);
  }
  void TearDown() override { linuxHlpClockManual(false); }

  // Moves the manual clock on ms by ms, running the medium level's due jobs.
  static void Run(uint32_t ms) {
    for (uint32_t i = 0; i < ms; ++i) {
      linuxHlpClockAdvanceMs(1);
      AlarmTask::RunDue(AlarmJobPriMed, linuxHlpClockMs());
    }
  }
  static uint32_t Now() { return linuxHlpClockMs() - kStart; }
};

TEST_F(LedPattern, SetAndToggleWriteAtOnceAndNothingFollows) {
  RecordingLed led(kStart);
  led.set(true);
  Run(3000);
  led.toggle();
  Run(3000);
  EXPECT_EQ(led.Take(), (Writes{{0, true}, {3000, false}}));
  EXPECT_FALSE(led.State());
  EXPECT_EQ(led.Mode(), LED::ModeSteady);
}

TEST_F(LedPattern, FlashShowsShortFlashesThenHoldsTheLastOnPhaseEndlessly) {
  RecordingLed led(kStart);
  led.flash(3);
  EXPECT_EQ(led.Mode(), LED::ModeFlash);
  Run(4800);
  EXPECT_EQ(led.Take(), (Writes{{1000, true}, {1075, false}, {1375, true}, {1450, false},
                                {1750, true},   // third on phase: held 1000 ms
                                {2750, false}, {3050, true}, {3125, false}, {3425, true},
                                {3500, false}, {3800, true}, {4800, false}}));
}

TEST_F(LedPattern, PulseAlternatesOnAndOffTimes) {
  RecordingLed led(kStart);
  led.pulse(100, 400);
  Run(1100);
  EXPECT_EQ(led.Take(), (Writes{{100, true}, {200, false}, {600, true}, {700, false}, {1100, true}}));
  EXPECT_EQ(led.Mode(), LED::ModePulse);
}

TEST_F(LedPattern, BurstEndsOffAfterItsLastOnPhaseAndKeepsTheStoredState) {
  RecordingLed led(kStart);
  led.burst(3);
  Run(10000);
  EXPECT_EQ(led.Take(),
            (Writes{{1000, true}, {2000, false}, {3000, true}, {4000, false}, {5000, true}, {6000, false}}));
  EXPECT_EQ(led.Mode(), LED::ModeSteady);
  // The stored state is still on: a toggle stores off and writes off again.
  EXPECT_TRUE(led.State());
  led.toggle();
  EXPECT_FALSE(led.State());
  EXPECT_EQ(led.Take(), (Writes{{10000, false}}));
}

// The calls that end in a steady LED stop any running pattern.
TEST_F(LedPattern, DegenerateCallsLeaveTheLedSteady) {
  struct Case {
    char const* call;
    void (*op)(LED&);
    bool on;
  } const cases[] = {
      {"pulse(500, 0)", [](LED& l) { l.pulse(500, 0); }, true},
      {"pulse(0, 300)", [](LED& l) { l.pulse(0, 300); }, false},
      {"flash(0)", [](LED& l) { l.flash(0); }, false},
      {"burst(0)", [](LED& l) { l.burst(0); }, false},
      {"set(true)", [](LED& l) { l.set(true); }, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.call);
    RecordingLed led(kStart);
    led.pulse(100, 100);
    Run(950);   // on after the ninth event
    ASSERT_TRUE(led.Last());
    uint32_t t = Now();
    led.Take();
    c.op(led);
    Run(5000);
    EXPECT_EQ(led.Take(), (Writes{{t, c.on}}));
    EXPECT_EQ(led.State(), c.on);
    EXPECT_EQ(led.Mode(), LED::ModeSteady);
  }
}

// A set() from another thread while the pattern's events run: once set()
// has returned, the LED shows what it set and no event writes after it.
TEST_F(LedPattern, SetRacingTheJobThreadWinsAndStopsThePattern) {
  RecordingLed led(kStart);
  std::atomic<bool> stop{false};
  std::thread jobs([&] {
    while (!stop.load()) {
      linuxHlpClockAdvanceMs(25);
      AlarmTask::RunDue(AlarmJobPriMed, linuxHlpClockMs());
    }
  });
  for (int i = 0; i < 300; ++i) {
    bool on = (i & 1) != 0;
    led.flash(2);
    std::this_thread::sleep_for(std::chrono::microseconds(50 + 37 * (i % 7)));
    led.set(on);
    Writes w = led.Take();
    ASSERT_FALSE(w.empty());
    ASSERT_EQ(w.back().second, on) << "an event wrote after set(), round " << i;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_EQ(led.Take(), Writes{}) << "an event ran after set() returned, round " << i;
    ASSERT_EQ(led.State(), on);
  }
  stop = true;
  jobs.join();
}

Mutex boardMx;
std::vector<std::pair<int, int>> boardWrites;

int BoardLedSet(int led, int on) {
  std::lock_guard<Mutex> lock(boardMx);
  boardWrites.emplace_back(led, on);
  return 0;
}

TEST(DeviceNetLed, WritesThroughTheBoardSwitchOnceInstalled) {
  DeviceNetLed six(6), seven(7);
  six.set(true);   // nothing installed: nothing happens
  DeviceNetLed::SetBoardLedSet(BoardLedSet);
  seven.set(true);
  six.toggle();
  DeviceNetLed::SetBoardLedSet(nullptr);
  seven.set(false);
  EXPECT_EQ(boardWrites, (std::vector<std::pair<int, int>>{{7, 1}, {6, 0}}));
  EXPECT_EQ(six.FrontLed(), 6);
}

TEST(NoLed, OneLedForTheWholeProcess) {
  LED& led = LED::NoLed();
  EXPECT_EQ(&LED::NoLed(), &led);
  led.set(true);
  EXPECT_TRUE(led.State());
  led.set(false);
}

}  // namespace
