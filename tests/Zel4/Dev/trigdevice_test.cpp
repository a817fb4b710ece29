// Timed outputs: when triggers fire, how a later write overtakes a pending
// one, DirectWrite, the ring under concurrent writers and the job, and the
// learner of reaction delays with its calibration file.
#include "Zel4/Dev/zeltrigdevice.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "OS/clock.h"
#include "Zel4/Dev/zelelog.h"
#include "Zel4/Dev/zelpath.h"
#include "filters/digitalfilter.h"
#include "tests/Zel4/data_dirs.h"
#include "tests/Zel4/domain_events.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/wait_until.h"
#include "OS/locks.h"

namespace {

constexpr uint32_t kStartMs = 100000;

using domtest::Event;
using domtest::EventCatcher;

// A timed output whose hardware records each value with the time it got it.
class TrigOut : public ZelTrigDevice {
 public:
  struct Shot {
    double value;
    uint32_t at;
  };
  explicit TrigOut(const char* name, double lo = 0.0, double hi = 1.0)
      : ZelTrigDevice(name, false, 7, 10) {
    SetRange(lo, hi);
  }
  ~TrigOut() override {
    Retire();
  }
  void TrigNow(double v) override {
    if (hold.load() == static_cast<int>(v)) {
      holding.store(true);
      while (hold.load() == static_cast<int>(v)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard<Mutex> g(mx);
    shots.push_back({v, linuxHlpClockMs()});
  }
  std::vector<Shot> Shots() {
    std::lock_guard<Mutex> g(mx);
    return shots;
  }
  void ClearShots() {
    std::lock_guard<Mutex> g(mx);
    shots.clear();
  }
  // TrigNow of this whole value waits (holding turns true) until hold
  // changes.
  static constexpr int kNoHold = INT32_MIN;
  std::atomic<int> hold{kNoHold};
  std::atomic<bool> holding{false};

 private:
  Mutex mx;
  std::vector<Shot> shots;
};

// An output that is not timed.
class PlainOut : public ZelInOutDevice {
 public:
  explicit PlainOut(const char* name) : ZelInOutDevice(name, false, 7, 6) {}
  ~PlainOut() override { Retire(); }
};

// The device owning a learner: its parameters 3 and 4 hold the delays.
class Owner : public ZelDevice {
 public:
  explicit Owner(const char* name, bool downReadable = true)
      : ZelDevice(name, false, 3, 4), downReadable(downReadable) {}
  bool DefParam(int par, double* def, double* min, double* max) const override {
    if (par != 3 && par != 4) return false;
    *def = 0.0, *min = -1000.0, *max = 1000.0;
    return true;
  }
  bool GetParam(int par, double* v) const override {
    if (par == 3) return *v = up, true;
    if (par == 4 && downReadable) return *v = down, true;
    return false;
  }
  bool SetParam(int par, double v) override {
    if (par == 3) return up = v, true;
    if (par == 4) return down = v, true;
    return false;
  }
  double up = 0.0, down = 0.0;  // the test's thread only
  bool downReadable;
};

class TrigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    linuxHlpClockManual(true, int64_t{kStartMs} * 1000000);
    AlarmJob::ManualDispatch(true);
  }
  void TearDown() override {
    ZelTrigDevice::TrigMirrorDebugMode = false;
    AlarmJob::ManualDispatch(false);
    linuxHlpClockManual(false);
  }
  // Steps the clock to the absolute time t and runs the due jobs.
  static void RunTo(uint32_t t) {
    const int32_t d = static_cast<int32_t>(t - linuxHlpClockMs());
    if (d > 0) linuxHlpClockAdvanceMs(d);
    AlarmTask::RunDue(AlarmJobPriHi, linuxHlpClockMs());
  }
  static uint32_t Now() { return linuxHlpClockMs(); }
};

// ---------------------------------------------------------------- trigger times

TEST_F(TrigTest, TriggerFiresEarlierByTheDelayOfItsStep) {
  struct Case {
    const char* what;
    double lo, hi;
    int up, down;
    bool linear;
    double from, to;
    int32_t delay;
  } const cases[] = {
      {"rising uses DelayUp", 0, 1, 50, 100, false, 0.0, 1.0, 50},
      {"falling uses DelayDown", 0, 1, 50, 100, false, 1.0, 0.0, 100},
      {"linear scales by the step's share of the range", 0, 10, 100, 0, true, 2.0, 7.0, 50},
      {"without linear the whole delay", 0, 10, 100, 0, false, 2.0, 7.0, 100},
      {"negative delay fires late", 0, 1, -20, 0, false, 0.0, 1.0, -20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TrigOut out("trig-times", c.lo, c.hi);
    ASSERT_TRUE(out.SetParam(3, c.up));
    ASSERT_TRUE(out.SetParam(4, c.down));
    EXPECT_EQ(c.hi - c.lo > 1.0, out.SetParam(5, c.linear ? 1.0 : 0.0));
    out.DirectWrite(c.from);
    out.ClearShots();
    EXPECT_EQ(c.delay, out.GetTrigOffset(c.from, c.to));

    const uint32_t t = Now() + 1000;
    ASSERT_TRUE(out.Write(3, c.to, t));
    double latest = 0.0;
    EXPECT_TRUE(out.Read(100, &latest));
    EXPECT_EQ(c.to, latest) << "the requested set point is seen before it fires";
    RunTo(t - c.delay - 1);
    EXPECT_TRUE(out.Shots().empty()) << "fired early";
    RunTo(t - c.delay);
    std::vector<TrigOut::Shot> shots = out.Shots();
    ASSERT_EQ(1u, shots.size());
    EXPECT_EQ(c.to, shots[0].value);
    EXPECT_EQ(t - c.delay, shots[0].at);
  }
}

TEST_F(TrigTest, LinearDelayOnlyWhereTheRangeIsWiderThanOne) {
  TrigOut unit("trig-unit");
  double v = -1.0;
  EXPECT_FALSE(unit.SetParam(5, 1.0));
  EXPECT_FALSE(unit.GetParam(5, &v));
  TrigOut wide("trig-wide", 0.0, 10.0);
  EXPECT_TRUE(wide.SetParam(5, 1.0));
  EXPECT_TRUE(wide.GetParam(5, &v));
  EXPECT_EQ(1.0, v);
}

// A write timed far in the past is due now, whatever its distance: taken as
// it was, a time more than 2^31 ms behind the clock read as 24.8 days ahead
// by the time the job looked at it, and every later write waited behind it.
TEST_F(TrigTest, WriteTimedFarInThePastFiresAtOnceAndHoldsNoLaterWrite) {
  struct Case {
    int64_t offset;   // ms from now of the write's time
    int up;           // DelayUp
  } const cases[] = {
      {-2147483648LL, 0}, {-2147483647, 0}, {-2147483646, 0}, {-(1LL << 30), 0},
      {-1, 0},            {0, 0},           {-2147483647, 50}, {-1, 2147483647},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " DelayUp " << c.up);
    TrigOut out("trig-past", 0.0, 10.0);
    ASSERT_TRUE(out.SetParam(3, c.up));
    const uint32_t t0 = Now();
    ASSERT_TRUE(out.Write(3, 5.0, t0 + static_cast<uint32_t>(c.offset)));
    RunTo(t0 + 5);   // the job thread comes a few ms later
    std::vector<TrigOut::Shot> shots = out.Shots();
    ASSERT_EQ(1u, shots.size()) << "not fired at once";
    EXPECT_EQ(5.0, shots[0].value);
    EXPECT_EQ(0u, out.Pending());
    ASSERT_TRUE(out.Write(3, 3.0, Now() + 10));   // falling: DelayDown 0
    RunTo(Now() + 10);
    shots = out.Shots();
    ASSERT_EQ(2u, shots.size()) << "a later write waited behind the first";
    EXPECT_EQ(3.0, shots[1].value);
  }
}

// The furthest time ahead waits for its time (the clock stepped there);
// meanwhile a write not after it takes its place and keeps that time.
TEST_F(TrigTest, WriteAtTheFurthestTimeAheadWaitsForIt) {
  EventCatcher events;
  TrigOut out("trig-far", 0.0, 10.0);
  const uint32_t t0 = Now();
  const uint32_t far = t0 + 2147483647u;
  ASSERT_TRUE(out.Write(3, 7.0, far));
  RunTo(t0 + 5000);
  EXPECT_TRUE(out.Shots().empty());
  ASSERT_TRUE(out.Write(3, 8.0, Now() + 10));   // not after the pending one
  EXPECT_EQ(1u, out.Pending());
  std::vector<Event> ev = events.Drain();
  ASSERT_EQ(1u, ev.size());
  EXPECT_EQ(zelevent::TrigOvertaken, ev[0].code);
  RunTo(far - 1);
  EXPECT_TRUE(out.Shots().empty());
  RunTo(far);
  std::vector<TrigOut::Shot> shots = out.Shots();
  ASSERT_EQ(1u, shots.size());
  EXPECT_EQ(8.0, shots[0].value);
  EXPECT_EQ(far, shots[0].at);
}

// A disable drops the timed set points that wait and says so with error
// 3202 once; with none waiting it posts nothing.
TEST_F(TrigTest, DisableThatDropsPendingSetPointsPostsAnError) {
  EventCatcher events;
  for (unsigned pending : {0u, 1u, 3u}) {
    SCOPED_TRACE(testing::Message() << pending << " pending");
    TrigOut out("trig-disable", 0.0, 10.0);
    for (unsigned i = 0; i < pending; ++i) ASSERT_TRUE(out.Write(3, 1.0 + i, Now() + 100 + 10 * i));
    events.Drain();
    ASSERT_TRUE(out.Write(1, 0.0, Now()));
    std::vector<Event> ev = events.Drain();
    if (pending == 0) {
      EXPECT_TRUE(ev.empty());
    } else {
      ASSERT_EQ(1u, ev.size());
      EXPECT_EQ(zelevent::OnOffDisabled, ev[0].code);
      EXPECT_EQ(ZelElog::Error, ev[0].type);
      EXPECT_EQ("trig-disable", ev[0].text);
    }
    EXPECT_EQ(0u, out.Pending());
    RunTo(Now() + 200);
    for (const TrigOut::Shot& s : out.Shots()) EXPECT_EQ(0.0, s.value) << "a dropped set point landed";
  }
}

// A disable that comes between a write's enable test and the set point's
// place in the ring (writer and disable in two threads at once): the set
// point never lands on the disabled output, and its loss is said once.
class RacedOut : public TrigOut {
 public:
  using TrigOut::TrigOut;
  void TrigSet(double value, uint32_t time) override {
    if (disableFirst) {
      disableFirst = false;
      Write(1, 0.0, time);
    }
    TrigOut::TrigSet(value, time);
  }
  // A direct write that read the enable switch before a disable and puts
  // its value on after the disable's rest (it waited for the apply lock).
  void DirectWrite(double value) override {
    if (value != 0.0 && disableBeforeApply) {
      disableBeforeApply = false;
      Write(1, 0.0, linuxHlpClockMs());
      TrigNow(value);
      return;
    }
    TrigOut::DirectWrite(value);
  }
  bool disableFirst = false;
  bool disableBeforeApply = false;
};

TEST_F(TrigTest, DisableBetweenAWritesTestAndItsQueueingDropsItAndSaysSo) {
  EventCatcher events;
  RacedOut out("trig-raced", 0.0, 10.0);
  out.disableFirst = true;
  events.Drain();
  EXPECT_TRUE(out.Write(3, 4.0, Now() + 100));
  EXPECT_FALSE(out.IsEnabled());
  EXPECT_EQ(0u, out.Pending());
  std::vector<Event> ev = events.Drain();
  ASSERT_EQ(1u, ev.size());
  EXPECT_EQ(zelevent::OnOffDisabled, ev[0].code);
  EXPECT_EQ("trig-raced", ev[0].text);
  RunTo(Now() + 200);
  for (const TrigOut::Shot& s : out.Shots()) EXPECT_EQ(0.0, s.value) << "a set point landed on a disabled output";
}

// The same race on a direct write: its value went on after the disable's
// rest, and the rest put again after it reaches the disabled output.
TEST_F(TrigTest, DisableBetweenADirectWritesTestAndItsValuePutsTheOutputAtRestAfterIt) {
  RacedOut out("trig-raced-direct", 0.0, 10.0);
  out.disableBeforeApply = true;
  EXPECT_TRUE(out.DirectSet(4.0));
  EXPECT_FALSE(out.IsEnabled());
  const std::vector<TrigOut::Shot> shots = out.Shots();
  ASSERT_FALSE(shots.empty());
  EXPECT_EQ(0.0, shots.back().value) << "the output was left on while disabled";
}

// ---------------------------------------------------------------- overtaking

TEST_F(TrigTest, WriteNotAfterThePendingTriggerOverwritesIt) {
  struct Case {
    const char* what;
    int up, down;
    bool report;          // overwrite-report flag
    double first, second;
    int32_t secondAt;     // ms after the first write's time
    int type;             // 0: no event
  } const cases[] = {
      {"same time, rising: nothing to report", 0, 0, true, 0.5, 1.0, 0, 0},
      {"40 ms early is an error", 50, 100, true, 1.0, 0.0, 10, ZelElog::Error},
      {"2 ms early is a warning", 0, 0, true, 1.0, 0.0, -2, ZelElog::Warning},
      {"3 ms early is an error", 0, 0, true, 1.0, 0.0, -3, ZelElog::Error},
      {"quiet flag: non-zero over non-zero", 0, 0, false, 1.0, 0.5, -10, 0},
      {"quiet flag: zero over non-zero still reported", 0, 0, false, 1.0, 0.0, -10, ZelElog::Error},
  };
  EventCatcher events;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TrigOut out("trig-over");
    out.SetParam(3, c.up);
    out.SetParam(4, c.down);
    out.SetOverwriteReport(c.report);
    const uint32_t t = Now() + 1000;
    ASSERT_TRUE(out.Write(3, c.first, t));
    ASSERT_TRUE(out.Write(3, c.second, t + c.secondAt));
    EXPECT_EQ(1u, out.Pending());
    std::vector<Event> ev = events.Drain();
    if (c.type == 0) {
      EXPECT_TRUE(ev.empty());
    } else {
      ASSERT_EQ(1u, ev.size());
      EXPECT_EQ(zelevent::TrigOvertaken, ev[0].code);
      EXPECT_EQ(c.type, ev[0].type);
      EXPECT_EQ("trig-over", ev[0].text);
    }
    // The kept trigger time, with the newer value.
    const uint32_t kept = t - c.up;
    RunTo(kept);
    std::vector<TrigOut::Shot> shots = out.Shots();
    ASSERT_EQ(1u, shots.size());
    EXPECT_EQ(c.second, shots[0].value);
    EXPECT_EQ(kept, shots[0].at);
  }
}

TEST_F(TrigTest, LaterTriggersQueueAndEqualValuesAreIgnored) {
  TrigOut out("trig-queue");
  const uint32_t t = Now() + 100;
  ASSERT_TRUE(out.Write(3, 1.0, t));
  ASSERT_TRUE(out.Write(3, 1.0, t + 5));  // the latest set point already
  ASSERT_TRUE(out.Write(3, 0.0, t + 10));
  ASSERT_TRUE(out.Write(3, 0.5, t + 20));
  EXPECT_EQ(3u, out.Pending());
  RunTo(t + 20);
  std::vector<TrigOut::Shot> shots = out.Shots();
  ASSERT_EQ(3u, shots.size());
  EXPECT_EQ(1.0, shots[0].value);
  EXPECT_EQ(0.0, shots[1].value);
  EXPECT_EQ(0.5, shots[2].value);
}

// ---------------------------------------------------------------- DirectWrite

TEST_F(TrigTest, DirectWriteDropsPendingTriggersAndLaterWritesStillFire) {
  TrigOut out("trig-direct", 0.0, 10.0);
  const uint32_t t = Now() + 100;
  ASSERT_TRUE(out.Write(3, 1.0, t));
  ASSERT_TRUE(out.Write(3, 2.0, t + 10));
  ASSERT_TRUE(out.Write(3, 3.0, t + 20));
  out.DirectWrite(12.0);  // clamped into the range
  std::vector<TrigOut::Shot> shots = out.Shots();
  ASSERT_EQ(1u, shots.size());
  EXPECT_EQ(10.0, shots[0].value);
  EXPECT_EQ(0u, out.Pending());
  double latest = 0.0;
  out.Read(100, &latest);
  EXPECT_EQ(10.0, latest);
  RunTo(t + 50);
  EXPECT_EQ(1u, out.Shots().size()) << "a dropped trigger fired";

  ASSERT_TRUE(out.Write(3, 4.0, t + 100));
  RunTo(t + 100);
  shots = out.Shots();
  ASSERT_EQ(2u, shots.size());
  EXPECT_EQ(4.0, shots[1].value);
  ZelTrigDevice::TrigCounts n = out.Counts();
  EXPECT_EQ(4u, n.stored);
  EXPECT_EQ(3u, n.dropped);
  EXPECT_EQ(1u, n.fired);
}

// A trigger the job is putting on the hardware lands before a DirectWrite
// made meanwhile, never after it.
TEST_F(TrigTest, DirectWriteDuringAFiringTriggerEndsOnTheHardware) {
  TrigOut out("trig-order", 0.0, 10.0);
  out.hold = 1;
  const uint32_t t = Now() + 10;
  ASSERT_TRUE(out.Write(3, 1.0, t));
  std::thread job([&] { RunTo(t); });
  ASSERT_TRUE(zeltest::WaitUntil([&] { return out.holding.load(); }));
  std::atomic<bool> done{false};
  std::thread direct([&] {
    out.DirectWrite(2.0);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(done.load()) << "DirectWrite did not wait for the firing trigger";
  out.hold = TrigOut::kNoHold;
  job.join();
  direct.join();
  std::vector<TrigOut::Shot> shots = out.Shots();
  ASSERT_EQ(2u, shots.size());
  EXPECT_EQ(1.0, shots[0].value);
  EXPECT_EQ(2.0, shots[1].value);
}

TEST_F(TrigTest, DisabledDeviceOnlyStoresADirectWrite) {
  TrigOut out("trig-off", 0.0, 10.0);
  ASSERT_TRUE(out.Write(1, 0.0, Now()));
  out.ClearShots();
  out.DirectWrite(3.0);
  EXPECT_TRUE(out.Shots().empty());
  double latest = 0.0;
  out.Read(100, &latest);
  EXPECT_EQ(3.0, latest);
}

// Several writers, direct writes and the job thread share the ring: every
// stored trigger fires once or is dropped, none is lost, and the hardware
// ends with the latest requested set point.
TEST_F(TrigTest, ConcurrentWritersAndJobNeitherLoseNorRepeatTriggers) {
  TrigOut out("trig-race", -1e9, 1e9);
  constexpr int kWriters = 4;
  constexpr int kWrites = 3000;
  std::atomic<bool> stop{false};
  std::thread job([&] {
    while (!stop.load()) {
      linuxHlpClockAdvanceMs(1);
      AlarmTask::RunDue(AlarmJobPriHi, linuxHlpClockMs());
    }
  });
  std::thread direct([&] {
    for (int k = 1; k <= 200; ++k) {
      out.DirectWrite(-k);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int k = 0; k < kWrites; ++k) {
        const double v = w * 1000000.0 + k + 1;  // every value distinct
        out.TrigWrite(v, linuxHlpClockMs() + static_cast<uint32_t>(k % 4));
      }
    });
  }
  for (std::thread& th : writers) th.join();
  direct.join();
  EXPECT_TRUE(zeltest::WaitUntil([&] { return out.Pending() == 0; })) << "triggers stuck in the ring";
  stop.store(true);
  job.join();

  std::vector<TrigOut::Shot> shots = out.Shots();
  ZelTrigDevice::TrigCounts n = out.Counts();
  EXPECT_EQ(static_cast<uint32_t>(kWriters * kWrites), n.stored + n.overwritten);
  EXPECT_EQ(n.stored, n.fired + n.dropped);
  EXPECT_EQ(n.fired + 200, shots.size());
  std::set<double> seen;
  for (const TrigOut::Shot& s : shots) EXPECT_TRUE(seen.insert(s.value).second) << s.value << " fired twice";
  ASSERT_FALSE(shots.empty());
  double latest = 0.0;
  out.Read(100, &latest);
  EXPECT_EQ(latest, shots.back().value);
}

// ---------------------------------------------------------------- mirror

// An output following a timed output: records what reaches it.
class MirrorOut : public ZelInOutDevice {
 public:
  explicit MirrorOut(const char* name) : ZelInOutDevice(name, false, 7, 6) {}
  ~MirrorOut() override { Retire(); }
  bool TrigWriteEx(double value, uint32_t time, uint32_t extra) override {
    timed.push_back({value, time, extra});
    return true;
  }
  void DirectWrite(double value) override { direct.push_back(value); }
  struct Timed {
    double value;
    uint32_t time, trigTime;
  };
  std::vector<Timed> timed;
  std::vector<double> direct;
};

TEST_F(TrigTest, MirrorGetsTheTimedWriteOrInDebugModeTheFiredValue) {
  TrigOut out("trig-mirrored");
  MirrorOut mirror("trig-mirror");
  ASSERT_TRUE(out.SetConnection(static_cast<int>(ZelDevice::ConnSide | 3), &mirror, 3));
  ASSERT_EQ(&mirror, out.Mirror());
  out.SetParam(3, 50);
  out.SetParam(4, 100);
  const uint32_t t = Now() + 1000;
  ASSERT_TRUE(out.Write(3, 1.0, t));
  ASSERT_TRUE(out.Write(3, 0.0, t + 10));  // overwrites: the kept time goes on
  ASSERT_EQ(2u, mirror.timed.size());
  EXPECT_EQ(1.0, mirror.timed[0].value);
  EXPECT_EQ(t, mirror.timed[0].time);
  EXPECT_EQ(t - 50, mirror.timed[0].trigTime);
  EXPECT_EQ(0.0, mirror.timed[1].value);
  EXPECT_EQ(t + 10, mirror.timed[1].time);
  EXPECT_EQ(t - 50, mirror.timed[1].trigTime);
  RunTo(t);
  EXPECT_TRUE(mirror.direct.empty());

  ZelTrigDevice::TrigMirrorDebugMode = true;
  const uint32_t t2 = Now() + 1000;
  ASSERT_TRUE(out.Write(3, 1.0, t2));
  RunTo(t2);
  ZelTrigDevice::TrigMirrorDebugMode = false;
  EXPECT_EQ(2u, mirror.timed.size()) << "debug mode passes no timed write on";
  EXPECT_EQ(std::vector<double>{1.0}, mirror.direct);
}

// ---------------------------------------------------------------- SafeCast

TEST_F(TrigTest, SafeCastKnowsTimedOutputsByTheirType) {
  TrigOut trig("trig-cast");
  PlainOut plain("plain-cast");
  EXPECT_EQ(&trig, ZelTrigDevice::SafeCast(&trig));
  EXPECT_EQ(nullptr, ZelTrigDevice::SafeCast(&plain));
  EXPECT_EQ(nullptr, ZelTrigDevice::SafeCast(&ZelDevice::DummyDevice));
  EXPECT_EQ(nullptr, ZelTrigDevice::SafeCast(nullptr));

  // Parameter reads of timed outputs on another thread do not confuse it.
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    double v;
    while (!stop.load()) trig.GetParam(0, &v);
  });
  int wrong = 0;
  for (int i = 0; i < 20000; ++i) {
    if (ZelTrigDevice::SafeCast(&plain) != nullptr) ++wrong;
    if (ZelTrigDevice::SafeCast(&trig) != &trig) ++wrong;
  }
  stop.store(true);
  reader.join();
  EXPECT_EQ(0, wrong);
}

// ---------------------------------------------------------------- learner

std::string& gCalib = domtest::DataDirs::calib;

class LearnTest : public TrigTest {
 protected:
  void SetUp() override {
    TrigTest::SetUp();
    dirs.emplace(dir.path);
  }
  void TearDown() override {
    dirs.reset();
    TrigTest::TearDown();
  }
  std::optional<domtest::DataDirs> dirs;
  static std::string Read(const std::string& name) {
    std::ifstream f(gCalib + name);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  static void Put(const std::string& name, const std::string& text) { std::ofstream(gCalib + name) << text; }
  static std::vector<std::string> Files() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(gCalib)) out.push_back(e.path().filename());
    return out;
  }
  ScratchDir dir{"zel_trig_"};
};

TEST_F(LearnTest, CreateRefusesWhatCannotLearn) {
  TrigOut trig("learn-refuse");
  PlainOut plain("learn-plain");
  Owner owner("learn-owner0");
  EXPECT_EQ(nullptr, DynTrig::Create(&plain, &owner, nullptr, nullptr));
  EXPECT_EQ(nullptr, DynTrig::Create(&trig, nullptr, nullptr, nullptr));
  EXPECT_EQ(nullptr, DynTrig::Create(nullptr, &owner, nullptr, nullptr));
  EXPECT_EQ(nullptr, trig.Learner());
}

TEST_F(LearnTest, CreateMovesTheTriggerDevicesFileToTheOwnerAndReadsIt) {
  Put("learn-trig.cpa", "updelay = 40\ndowndelay = 70\n");
  TrigOut trig("learn-trig");
  Owner owner("learn-owner");
  NullFilter up, down;
  DynTrig* d = DynTrig::Create(&trig, &owner, &up, &down);
  ASSERT_NE(nullptr, d);
  EXPECT_EQ(d, trig.Learner());
  EXPECT_TRUE(d->Enabled());
  EXPECT_EQ(std::vector<std::string>{"learn-owner.cpa"}, Files()) << "old file left or temporary file kept";
  EXPECT_EQ("updelay = 40\ndowndelay = 70\n", Read("learn-owner.cpa"));
  EXPECT_EQ(40.0, owner.up);
  EXPECT_EQ(70.0, owner.down);
  EXPECT_EQ(40, d->GetDynDelay(true));
  EXPECT_EQ(70, d->GetDynDelay(false));

  // A second Create keeps the learner; out-of-range and unknown lines
  // change nothing.
  Put("learn-owner.cpa", "updelay = 5000\nnoise\ndowndelay = 12\n");
  EXPECT_EQ(d, DynTrig::Create(&trig, &owner, &up, &down));
  EXPECT_EQ(40.0, owner.up);
  EXPECT_EQ(12.0, owner.down);
}

TEST_F(LearnTest, UpdateCacheWritesReadableParametersWhole) {
  TrigOut trig("cache-trig");
  Owner full("cache-owner");
  full.up = 33.0;
  full.down = -7.0;
  DynTrig* d = DynTrig::Create(&trig, &full, nullptr, nullptr);
  ASSERT_NE(nullptr, d);
  ASSERT_TRUE(d->UpdateCache());
  EXPECT_EQ("updelay = 33\ndowndelay = -7\n", Read("cache-owner.cpa"));

  TrigOut trig2("cache-trig2");
  Owner half("cache-half", false);
  half.up = 9.0;
  DynTrig* d2 = DynTrig::Create(&trig2, &half, nullptr, nullptr);
  ASSERT_TRUE(d2->UpdateCache());
  EXPECT_EQ("updelay = 9\n", Read("cache-half.cpa"));
}

// Devices named to step out of the calibration directory have no cache
// files: the files beside it are neither read, moved, written nor removed.
TEST_F(LearnTest, NamesLeavingTheDirectoryHaveNoCacheFile) {
  const std::string outTrig = dir.path + "/escT.cpa";
  const std::string outOwner = dir.path + "/escR.cpa";
  zeltest::WriteFile(outTrig, "updelay = 41\n");
  zeltest::WriteFile(outOwner, "updelay = 77\n");
  char path[256];
  EXPECT_FALSE(DynTrig::CachePath("../escR", path, sizeof path));
  EXPECT_FALSE(DynTrig::CachePath("esc\nR", path, sizeof path));
  EXPECT_FALSE(DynTrig::CachePath(nullptr, path, sizeof path));
  TrigOut trig("../escT");
  Owner owner("../escR");
  DynTrig* d = DynTrig::Create(&trig, &owner, nullptr, nullptr);
  ASSERT_NE(nullptr, d);
  EXPECT_EQ(0.0, owner.up);
  owner.up = 5.0;
  EXPECT_FALSE(d->UpdateCache());
  EXPECT_EQ("updelay = 41\n", zeltest::ReadFile(outTrig));
  EXPECT_EQ("updelay = 77\n", zeltest::ReadFile(outOwner));
  EXPECT_TRUE(Files().empty());
}

// Links another user planted at the cache names: the files they point at are
// neither read, moved nor written; the owner's link is replaced by the
// owner's own file, made 0644 under the program's file-creation mask 0.
TEST_F(LearnTest, PlantedLinksAtCacheFilesAreNeverFollowed) {
  const mode_t oldMask = umask(0);
  const std::string outside = dir.path + "/outside";
  zeltest::WriteFile(outside, "updelay = 77\n");
  ASSERT_EQ(symlink(outside.c_str(), (gCalib + "link-trig.cpa").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (gCalib + "link-owner.cpa").c_str()), 0);
  TrigOut trig("link-trig");
  Owner owner("link-owner");
  DynTrig* d = DynTrig::Create(&trig, &owner, nullptr, nullptr);
  ASSERT_NE(nullptr, d);
  EXPECT_EQ(0.0, owner.up);
  owner.up = 5.0;
  ASSERT_TRUE(d->UpdateCache());
  EXPECT_EQ("updelay = 77\n", zeltest::ReadFile(outside));
  struct stat st;
  ASSERT_EQ(lstat((gCalib + "link-owner.cpa").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ("updelay = 5\ndowndelay = 0\n", Read("link-owner.cpa"));
  umask(oldMask);
}

// A reader meets the old file or the whole new one, never a part of one.
TEST_F(LearnTest, CacheFileIsNeverSeenHalfWritten) {
  TrigOut trig("whole-trig");
  Owner owner("whole-owner");
  DynTrig* d = DynTrig::Create(&trig, &owner, nullptr, nullptr);
  ASSERT_TRUE(d->UpdateCache());
  std::atomic<bool> stop{false};
  std::atomic<int> partial{0};
  std::thread reader([&] {
    while (!stop.load()) {
      std::string s = Read("whole-owner.cpa");
      if (s.find("updelay = ") != 0 || s.find("downdelay = ") == std::string::npos || s.back() != '\n') ++partial;
    }
  });
  for (int i = 0; i < 1500; ++i) {
    owner.up = i % 900;
    owner.down = (i * 7) % 900;
    ASSERT_TRUE(d->UpdateCache());
  }
  stop.store(true);
  reader.join();
  EXPECT_EQ(0, partial.load());
  EXPECT_EQ(std::vector<std::string>{"whole-owner.cpa"}, Files());
}

TEST_F(LearnTest, FeedbackTransitionsTeachTheDelaysThatLaterWritesUse) {
  EventCatcher events;
  TrigOut trig("teach-trig");
  Owner owner("teach-owner");
  owner.up = 0.0;
  owner.down = 0.0;
  NullFilter up, down;
  DynTrig* d = DynTrig::Create(&trig, &owner, &up, &down);
  ASSERT_NE(nullptr, d);

  // No trigger has fired: an unexpected transition.
  d->Transition(1.0, Now());
  std::vector<Event> ev = events.Drain();
  ASSERT_EQ(1u, ev.size());
  EXPECT_EQ(zelevent::FeedbackUnexpected, ev[0].code);
  EXPECT_EQ(ZelElog::Warning, ev[0].type);
  EXPECT_EQ("teach-owner", ev[0].text);

  // Three triggers: two fire before any feedback comes, the third waits.
  // The fired ones keep their places in the ring until confirmed.
  const uint32_t t1 = Now() + 100;
  ASSERT_TRUE(trig.Write(3, 1.0, t1));
  RunTo(t1);
  const uint32_t t2 = t1 + 100;
  ASSERT_TRUE(trig.Write(3, 0.0, t2));
  RunTo(t2);
  ASSERT_TRUE(trig.Write(3, 1.0, t2 + 1000));
  d->Transition(1.0, t1 + 30);
  d->Transition(0.0, t2 + 45);
  EXPECT_EQ(30, d->GetDynDelay(true));
  EXPECT_EQ(45, d->GetDynDelay(false));
  EXPECT_TRUE(events.Drain().empty());

  // The pending write was planned with the old delay; new writes use the
  // learned ones plus the offsets, never closer to now than 5 ms.
  trig.DirectWrite(0.0);
  ASSERT_TRUE(d->SetParam(7, 10.0));
  uint32_t t = Now() + 1000;
  ASSERT_TRUE(trig.Write(3, 1.0, t));
  trig.ClearShots();
  RunTo(t - 40);
  ASSERT_EQ(1u, trig.Shots().size());
  t = Now() + 1000;
  ASSERT_TRUE(trig.Write(3, 0.0, t));
  RunTo(t - 45);
  ASSERT_EQ(2u, trig.Shots().size());
  t = Now() + 20;
  ASSERT_TRUE(trig.Write(3, 1.0, t));
  RunTo(t - 15);
  ASSERT_EQ(3u, trig.Shots().size()) << "capped at 5 ms from now";
  EXPECT_EQ(t - 15, trig.Shots().back().at);
}

TEST_F(LearnTest, DisabledLearnerLeavesTheConfiguredDelaysAndIgnoresFeedback) {
  EventCatcher events;
  TrigOut trig("off-trig");
  Owner owner("off-owner");
  owner.up = 80.0;
  NullFilter up, down;
  DynTrig* d = DynTrig::Create(&trig, &owner, &up, &down);
  ASSERT_NE(nullptr, d);
  trig.SetParam(3, 20);
  d->Enable(false);
  EXPECT_FALSE(d->Enabled());
  EXPECT_EQ(0, d->Period());
  const uint32_t t = Now() + 1000;
  ASSERT_TRUE(trig.Write(3, 1.0, t));
  RunTo(t - 20);
  ASSERT_EQ(1u, trig.Shots().size()) << "the configured DelayUp applies";
  d->Transition(0.0, t);
  EXPECT_TRUE(events.Drain().empty());
  EXPECT_EQ(80, d->GetDynDelay(true));

  d->Enable(true);
  EXPECT_EQ(200, d->Period());
  d->Transition(1.0, t);  // the trigger fired while disabled is not waited for
  std::vector<Event> ev = events.Drain();
  ASSERT_EQ(1u, ev.size());
  EXPECT_EQ(zelevent::FeedbackUnexpected, ev[0].code);
}

TEST_F(LearnTest, TransitionAgainstOrMissingIsReported) {
  struct Case {
    const char* what;
    bool invert, fallingOnly;
    double trigger, feedback;
    int code;        // 0: learned
    bool learnedUp;  // which filter learned
  } const cases[] = {
      {"rising confirms a non-zero trigger", false, false, 1.0, 1.0, 0, true},
      {"falling confirms a zero trigger", false, false, 0.0, 0.0, 0, false},
      {"falling against a non-zero trigger", false, false, 1.0, 0.0, zelevent::FeedbackAgainst, false},
      {"inverted feedback", true, false, 1.0, 0.0, 0, true},
      {"inverted feedback against", true, false, 1.0, 1.0, zelevent::FeedbackAgainst, false},
      {"falling only: rising takes the trigger's side", false, true, 0.0, 1.0, 0, false},
  };
  EventCatcher events;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TrigOut trig("side-trig");
    Owner owner("side-owner");
    NullFilter up, down;
    up.InitReal(-1), down.InitReal(-1);
    DynTrig* d = DynTrig::Create(&trig, &owner, &up, &down);
    d->SetParam(9, c.invert);
    d->SetParam(10, c.fallingOnly);
    if (c.trigger == 0.0) trig.DirectWrite(1.0);
    const uint32_t t = Now() + 10;
    ASSERT_TRUE(trig.Write(3, c.trigger, t));
    RunTo(t);
    d->Transition(c.feedback, t + 25);
    std::vector<Event> ev = events.Drain();
    if (c.code == 0) {
      EXPECT_TRUE(ev.empty());
      EXPECT_EQ(25, d->GetDynDelay(c.learnedUp));
    } else {
      ASSERT_EQ(1u, ev.size());
      EXPECT_EQ(c.code, ev[0].code);
      EXPECT_EQ(ZelElog::Error, ev[0].type);
      EXPECT_EQ("side-owner", ev[0].text);
      d->Transition(c.feedback, t + 30);  // the pending transition was given up
      ev = events.Drain();
      ASSERT_EQ(1u, ev.size());
      EXPECT_EQ(zelevent::FeedbackUnexpected, ev[0].code);
    }
  }
}

TEST_F(LearnTest, NoFeedbackWithin500msGivesTheTransitionUp) {
  EventCatcher events;
  for (double target : {1.0, 0.0}) {
    TrigOut trig("late-trig");
    Owner owner("late-owner");
    DynTrig* d = DynTrig::Create(&trig, &owner, nullptr, nullptr);
    if (target == 0.0) trig.DirectWrite(1.0);
    const uint32_t t = Now() + 10;
    ASSERT_TRUE(trig.Write(3, target, t));
    RunTo(t);
    RunTo(t + 500);
    d->CheckState(200);
    EXPECT_TRUE(events.Drain().empty()) << "gave up at 500 ms";
    RunTo(t + 501);
    d->CheckState(200);
    std::vector<Event> ev = events.Drain();
    ASSERT_EQ(1u, ev.size());
    EXPECT_EQ(target == 0.0 ? zelevent::NoFeedbackOff : zelevent::NoFeedbackOn, ev[0].code);
    EXPECT_EQ(ZelElog::Error, ev[0].type);
    d->Transition(target, t + 502);
    ev = events.Drain();
    ASSERT_EQ(1u, ev.size());
    EXPECT_EQ(zelevent::FeedbackUnexpected, ev[0].code);
  }
}

}  // namespace
