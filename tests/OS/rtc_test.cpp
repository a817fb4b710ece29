// Real-time clock: state machine, offset updates, conversions, compact
// stamps, following and writing the operating-system clock.
#include "OS/rtc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "OS/alarm.h"
#include "OS/clock.h"
#include "OS/platform/platform.h"
#include "lib/core/lang/histogram.h"

namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kSec = 1000000000;

int64_t HostRealtimeNs() {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return int64_t(t.tv_sec) * kSec + t.tv_nsec;
}

int64_t SimOsNs() {
  timespec t{};
  zelplat::OsClockGet(&t);
  return int64_t(t.tv_sec) * kSec + t.tv_nsec;
}

// Puts the simulated OS clock back on the host's time.
void RestoreSimOsClock() {
  int64_t ns = HostRealtimeNs();
  timespec t{static_cast<time_t>(ns / kSec), static_cast<long>(ns % kSec)};
  zelplat::OsClockSet(t);
}

int ClockSetRecords() {
  int n = 0;
  for (auto const& r : zelplat::Recorded())
    if (r.rfind("clock_settime ", 0) == 0) ++n;
  return n;
}

timespec Ts(int64_t ns) { return timespec{static_cast<time_t>(ns / kSec), static_cast<long>(ns % kSec)}; }

// Steps the clock onto realNs (state Invalid afterwards).
void SetClockTo(int64_t realNs) {
  int64_t local = clock_ns();
  RealTimeClock::SetState(RealTimeClock::Invalid);
  // Only an offset of more than 1 s steps the whole way from Invalid.
  if (std::llabs(RealTimeClock::NsNow() - realNs) <= 2 * kSec)
    RealTimeClock::Sync(Ts(realNs + 100 * kSec), local);
  RealTimeClock::Sync(Ts(realNs), local);
}

// Manual monotonic clock, no OS-clock synchronisation in either direction.
class RtcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    linuxHlpClockManual(true, int64_t(5000) * kSec);
    RealTimeClock::SyncToOs(0);
    RealTimeClock::SetState(RealTimeClock::Invalid);
  }
  void TearDown() override {
    RealTimeClock::SyncToOs(0);
    RealTimeClock::SetState(RealTimeClock::Invalid);
    linuxHlpClockManual(false);
  }
};

// ---------------------------------------------------------------- state machine

struct SyncStep {
  int64_t offset;       // measured: this clock minus the reference
  int state;            // state afterwards
  int64_t adjustment;   // how far the clock moved back
};

struct SyncCase {
  char const* name;
  int startState;
  std::vector<SyncStep> steps;
};

using RTC = RealTimeClock;

std::vector<SyncCase> const kSyncCases = {
    {"StepThenHalveThenTrack", RTC::Invalid,
     {{5 * kSec, RTC::Invalid, 5 * kSec},
      {300 * kMs, RTC::Valid, 150 * kMs},
      {10 * kMs, RTC::Tracking, 500000}}},
    {"OutOfTrackTwiceThenValid", RTC::Tracking,
     {{25 * kMs, RTC::OutOfTrack, 0},
      {25 * kMs, RTC::OutOfTrack, 0},
      {25 * kMs, RTC::Valid, 12500000}}},
    {"OutOfTrackBackToTracking", RTC::Tracking,
     {{25 * kMs, RTC::OutOfTrack, 0}, {-5 * kMs, RTC::Tracking, -500000}}},
    {"OutOfTrackFarOffBecomesInvalid", RTC::Tracking,
     {{2 * kSec, RTC::OutOfTrack, 0},
      {2 * kSec, RTC::OutOfTrack, 0},
      {-2 * kSec, RTC::Invalid, -2 * kSec}}},
    {"TrackingSmallOffsetsHalved", RTC::Tracking,
     {{400000, RTC::Tracking, 200000},
      {-999999, RTC::Tracking, -499999},
      {20 * kMs, RTC::Tracking, 500000}}},
    {"ValidBoundaries", RTC::Valid,
     {{1 * kSec, RTC::Valid, 500 * kMs},
      {20 * kMs, RTC::Valid, 10 * kMs},
      {1 * kSec + 1, RTC::Invalid, 1 * kSec + 1}}},
    {"NegativeOffsetsFromInvalid", RTC::Invalid,
     {{-999999999, RTC::Valid, -499999999}, {-19999999, RTC::Tracking, -500000}}},
    {"InvalidStaysWhileFarOff", RTC::Invalid,
     {{1 * kSec, RTC::Invalid, 1 * kSec}, {-3 * kSec, RTC::Invalid, -3 * kSec}}},
    {"MasterFarOffTakesNoAdjustment", RTC::Master,
     {{2 * kSec, RTC::Master, 0}, {500 * kMs, RTC::Valid, 250 * kMs}}},
    {"UnknownStateBecomesInvalid", 255, {{7 * kMs, RTC::Invalid, 7 * kMs}}},
};

TEST_F(RtcTest, SyncFollowsStateTable) {
  for (auto const& c : kSyncCases) {
    SCOPED_TRACE(c.name);
    RealTimeClock::SetState(c.startState);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      SyncStep const& s = c.steps[i];
      int64_t before = RealTimeClock::Offset();
      RealTimeClock::Sync(s.offset);
      EXPECT_EQ(RealTimeClock::State(), s.state)
          << RealTimeClock::StateText(RealTimeClock::State());
      EXPECT_EQ(before - RealTimeClock::Offset(), s.adjustment);
    }
  }
}

TEST_F(RtcTest, SyncCountsAdjustmentsAndHistogramsOffsets) {
  RealTimeClock::Sync(0);   // makes sure the statistics exist
  RealTimeClock::ClearSyncInfo();
  RealTimeClock::SetState(RealTimeClock::Invalid);
  for (int64_t off : {5 * kSec, 300 * kMs, 10 * kMs, 25 * kMs, 25 * kMs, -3 * kMs - 900000})
    RealTimeClock::Sync(off);
  bool read = RealTimeClock::ReadSyncInfo([](RealTimeClock::SyncInfo const& si) {
    EXPECT_EQ(si.invalid, 1u);
    EXPECT_EQ(si.valid, 1u);
    EXPECT_EQ(si.tracking, 2u);   // 10 ms, then back from OutOfTrack at -3.9 ms
    EXPECT_EQ(si.outOfTrack, 2u);
    Histogram const& h = *si.histogram;
    EXPECT_EQ(h.BinCount(), 42u);
    // 5000, 300, 25 and 25 ms lie beyond 20 ms.
    EXPECT_EQ(h.Observations(h.BinCount() - 1), 4u);
    EXPECT_EQ(h.Observations(h.Bin(10)), 1u);
    EXPECT_EQ(h.Observations(h.Bin(-3)), 1u);           // -3.9 ms counts as -3
    EXPECT_EQ(h.CummulatedObservations(h.BinCount()), 6u);
  });
  EXPECT_TRUE(read);
  RealTimeClock::ClearSyncInfo();
  RealTimeClock::ReadSyncInfo([](RealTimeClock::SyncInfo const& si) {
    EXPECT_EQ(si.valid + si.invalid + si.tracking + si.outOfTrack, 0u);
    EXPECT_EQ(si.histogram->CummulatedObservations(100), 0u);
  });
}

TEST_F(RtcTest, SyncAgainstReferenceAtLocalInstant) {
  // The reference says that at local instant L the time was R: after a step
  // in state Invalid the clock reads R at L exactly.
  int64_t local = clock_ns() - 250 * kMs;
  timespec ref{1700000000, 123456789};
  RealTimeClock::Sync(ref, local);
  EXPECT_EQ(RealTimeClock::State(), RealTimeClock::Invalid);
  int64_t refNs = int64_t(ref.tv_sec) * kSec + ref.tv_nsec;
  EXPECT_EQ(RealTimeClock::NsNow(), refNs + 250 * kMs);
  EXPECT_TRUE(RealTimeClock::IsValid());
}

// ---------------------------------------------------------------- conversions

TEST_F(RtcTest, TsNowCarriesValidityInLowestBit) {
  RealTimeClock::SetState(RealTimeClock::Invalid);
  timespec t = RealTimeClock::TsNow();
  EXPECT_EQ(t.tv_nsec & 1, 0);
  for (int s : {RTC::Valid, RTC::Tracking, RTC::OutOfTrack, RTC::Master}) {
    RealTimeClock::SetState(s);
    RealTimeClock::TsNow(&t);
    EXPECT_EQ(t.tv_nsec & 1, 1) << s;
    EXPECT_EQ(RealTimeClock::TsFromLocal(linuxHlpClockMs()).tv_nsec & 1, 1);
  }
  RealTimeClock::SetState(RealTimeClock::Invalid);
  EXPECT_EQ(RealTimeClock::TsFromLocal(linuxHlpClockMs()).tv_nsec & 1, 0);
}

TEST_F(RtcTest, LocalTimesConvertBothWaysAcrossTheMsWrap) {
  // Put the 32-bit ms clock 16 ms before its wrap.
  linuxHlpClockManual(true, (int64_t(1) << 32) * kMs - 16 * kMs);
  SetClockTo(int64_t(1600000000) * kSec);
  uint32_t now = linuxHlpClockMs();
  ASSERT_EQ(now, 0xFFFFFFF0u);
  int64_t nsNow = RealTimeClock::NsNow();
  struct {
    uint32_t ms;
    int64_t expect;
  } const cases[] = {
      {now, nsNow},
      {now + 0x20u, nsNow + 32 * kMs},   // wraps to 0x10
      {now - 5000u, nsNow - 5000 * kMs},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(RealTimeClock::FromLocal(c.ms), c.expect) << c.ms;
    EXPECT_EQ(RealTimeClock::ToLocalMs(c.expect), c.ms);
  }
}

TEST_F(RtcTest, CompactStampsRoundTripAndInvalidIsZero) {
  SetClockTo(int64_t(1600000000) * kSec);
  RealTimeClock::SetState(RealTimeClock::Invalid);
  uint32_t now = linuxHlpClockMs();
  EXPECT_EQ(CompactGlobalTime::FromLocal(now).Raw(), 0);
  EXPECT_EQ(RealTimeClock::CgtNow().Raw(), 0);
  EXPECT_EQ(CompactGlobalTime::FromLocal(nullptr).Raw(), 0);
  // An invalid stamp means "now".
  EXPECT_EQ(CompactGlobalTime().ToLocal(), now);
  EXPECT_EQ(CompactGlobalTime::ToLocal(static_cast<unsigned short>(0)), now);

  RealTimeClock::SetState(RealTimeClock::Valid);
  for (int32_t delta : {0, 1, 7, -1, -250, 10000, -16000, 16000}) {
    uint32_t ms = now + static_cast<uint32_t>(delta);
    CompactGlobalTime cgt = CompactGlobalTime::FromLocal(&ms);
    ASSERT_TRUE(cgt.IsValid()) << delta;
    EXPECT_EQ(cgt.Raw(), static_cast<uint16_t>((RealTimeClock::FromLocal(ms) / 500000) | 1));
    int32_t back = static_cast<int32_t>(cgt.ToLocal() - ms);
    EXPECT_LE(std::abs(back), 1) << delta;
    EXPECT_LE(std::abs(static_cast<int32_t>(CompactGlobalTime::ToLocal(cgt.Raw()) - ms)), 1);
  }
  // A stamp taken 5 s ago still reads as 5 s ago after time has moved on.
  CompactGlobalTime old = RealTimeClock::CgtNow();
  linuxHlpClockAdvanceMs(5000);
  EXPECT_LE(std::abs(static_cast<int32_t>(old.ToLocal() - now)), 1);
}

TEST_F(RtcTest, CompactStampReadsAgainstTheClockEvenWhileInvalid) {
  SetClockTo(int64_t(1600000000) * kSec);
  RealTimeClock::SetState(RealTimeClock::Valid);
  uint32_t now = linuxHlpClockMs();
  CompactGlobalTime remote = CompactGlobalTime::FromLocal(now - 3000u);
  // Our own clock lost its validity meanwhile; a received valid stamp still
  // means "3 s before now", not a time relative to an empty stamp.
  RealTimeClock::SetState(RealTimeClock::Invalid);
  EXPECT_LE(std::abs(static_cast<int32_t>(remote.ToLocal() - (now - 3000u))), 1);
}

TEST(RtcStateText, NamesEveryState) {
  struct {
    int state;
    char const* text;
  } const cases[] = {{-1, "Invalid"},   {0, "Valid"},     {1, "Tracking"},  {2, "OutOfTrack"},
                     {3, "Master"},     {4, "Undefined"}, {255, "Undefined"}, {-2, "Undefined"}};
  for (auto const& c : cases) EXPECT_STREQ(RealTimeClock::StateText(c.state), c.text);
}

// ---------------------------------------------------------------- two writers

// The follower job and the time keeper both write the offset. Every offset
// written here has equal upper and lower 32-bit halves; a reader that ever
// sees unequal halves saw a torn or mixed update.
TEST_F(RtcTest, TwoWritersNeverTearTheOffset) {
  auto target = [](uint32_t k) { return static_cast<int64_t>((uint64_t(k) << 32) | k); };
  RealTimeClock::SetState(RealTimeClock::Invalid);
  int64_t local = clock_ns();
  // In state Invalid every measured offset of more than 1 s steps the clock
  // onto the reference exactly; the two writers never write the same value
  // twice in a row, so the state stays Invalid.
  auto writer = [&](uint32_t first) {
    for (int i = 0; i < 4000; ++i) {
      uint32_t k = first + 2u * static_cast<uint32_t>(i % 5);   // parity keeps writers apart
      int64_t ref = local + target(k);
      RealTimeClock::Sync(Ts(ref), local);
    }
  };
  std::atomic<bool> done{false};
  std::atomic<long> bad{0};
  std::atomic<long> reads{0};
  auto reader = [&] {
    while (!done.load()) {
      uint64_t v = static_cast<uint64_t>(RealTimeClock::Offset());
      if (v != 0 && (v >> 32) != (v & 0xFFFFFFFFu)) bad.fetch_add(1);
      reads.fetch_add(1);
    }
  };
  RealTimeClock::Sync(Ts(local + target(100)), local);
  std::thread r1(reader), r2(reader);
  std::thread w1(writer, 10u), w2(writer, 11u);
  w1.join();
  w2.join();
  done = true;
  r1.join();
  r2.join();
  EXPECT_EQ(bad.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_EQ(RealTimeClock::State(), RealTimeClock::Invalid);
  uint64_t last = static_cast<uint64_t>(RealTimeClock::Offset());
  EXPECT_EQ(last >> 32, last & 0xFFFFFFFFu);
}

// ---------------------------------------------------------------- OS clock

TEST_F(RtcTest, SetWritesOnlyTheSimulatedOsClock) {
  zelplat::ClearRecorded();
  int64_t hostBefore = HostRealtimeNs();
  timespec t{978307200, 250000000};   // 2001-01-01
  EXPECT_EQ(RealTimeClock::Set(t), 0);
  EXPECT_TRUE(RealTimeClock::IsValid());
  EXPECT_EQ(RealTimeClock::NsNow(), int64_t(978307200) * kSec + 250000000);
  std::vector<std::string> rec = zelplat::Recorded();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0], "clock_settime 978307200.250000000");
  // The process sees the new OS time; the host clock did not move.
  EXPECT_LT(std::llabs(RealTimeClock::OsNow() - (int64_t(978307200) * kSec + 250000000)),
            60 * kSec);
  int64_t hostAfter = HostRealtimeNs();
  EXPECT_GE(hostAfter, hostBefore);
  EXPECT_LT(hostAfter - hostBefore, 60 * kSec);
  EXPECT_GT(hostAfter, int64_t(1600000000) * kSec);
  RestoreSimOsClock();
}

TEST_F(RtcTest, SyncToOsWritesAtMostOncePerInterval) {
  SetClockTo(int64_t(1700000000) * kSec);
  RealTimeClock::SetState(RealTimeClock::Valid);
  // Let one minute pass on the clock since any earlier write.
  linuxHlpClockAdvanceMs(61000);
  RealTimeClock::SyncToOs(60);
  zelplat::ClearRecorded();
  int expectWrites[] = {1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 3};   // one Sync every 10 s
  for (int i = 0; i < 13; ++i) {
    RealTimeClock::Sync(0);
    EXPECT_EQ(ClockSetRecords(), expectWrites[i]) << "at " << i * 10 << " s";
    linuxHlpClockAdvanceMs(10000);
  }
  // The written time is the clock's own time.
  std::vector<std::string> rec = zelplat::Recorded();
  ASSERT_FALSE(rec.empty());
  long long sec = 0;
  ASSERT_EQ(sscanf(rec.back().c_str(), "clock_settime %lld", &sec), 1);
  EXPECT_LE(std::llabs(sec - RealTimeClock::NsNow() / kSec), 11);
  // Writing is off with an interval of 0 or less.
  RealTimeClock::SyncToOs(0);
  zelplat::ClearRecorded();
  linuxHlpClockAdvanceMs(120000);
  RealTimeClock::Sync(0);
  RealTimeClock::SyncToOs(-5);
  RealTimeClock::Sync(0);
  EXPECT_EQ(ClockSetRecords(), 0);
  RestoreSimOsClock();
}

TEST_F(RtcTest, SyncToOsWritesAgainAfterTheClockWasSetBack) {
  SetClockTo(int64_t(1800000000) * kSec);
  linuxHlpClockAdvanceMs(61000);
  RealTimeClock::SyncToOs(60);
  zelplat::ClearRecorded();
  RealTimeClock::Sync(0);
  EXPECT_EQ(ClockSetRecords(), 1);
  // The reference puts the clock one hour back (state Invalid: a step).
  RealTimeClock::SetState(RealTimeClock::Invalid);
  RealTimeClock::Sync(3600 * kSec);
  EXPECT_EQ(ClockSetRecords(), 2);
  RestoreSimOsClock();
}

TEST_F(RtcTest, OsClockStillAt1970LeavesStateInvalid) {
  int64_t mono = clock_ns();
  SetClockTo(int64_t(1600000000) * kSec);
  RealTimeClock::SetState(RealTimeClock::Valid);
  int64_t before = RealTimeClock::Offset();
  EXPECT_FALSE(RealTimeClock::SyncFromOsStep(mono + 3649LL * 86400 * kSec, mono));
  EXPECT_EQ(RealTimeClock::State(), RealTimeClock::Invalid);
  EXPECT_EQ(RealTimeClock::Offset(), before);
  EXPECT_FALSE(RealTimeClock::SyncFromOsStep(mono + 3650LL * 86400 * kSec, mono));
  EXPECT_TRUE(RealTimeClock::SyncFromOsStep(mono + 3650LL * 86400 * kSec + 1, mono));
  EXPECT_EQ(RealTimeClock::NsNow(), mono + 3650LL * 86400 * kSec + 1);
}

// At start-up the clock takes the time of the operating-system clock, which
// the board keeps while it is off, unless that clock still counts from 1970
// or a reference has already set this clock. Not being synchronised, it
// stays Invalid.
TEST_F(RtcTest, OsInitializeStartsFromAnOsClockThatWasSet) {
  struct Case {
    char const* name;
    bool osAt1970;
    bool synchronised;
    bool takesOsTime;
  };
  Case const cases[] = {
      {"FreshStart", false, false, true},
      {"OsClockNeverSet", true, false, false},
      {"AlreadySynchronised", false, true, false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    RestoreSimOsClock();
    SetClockTo(1000 * kSec);   // what a fresh process reads: 1970
    RealTimeClock::SetState(RealTimeClock::Invalid);
    RealTimeClock::mIsValid.store(c.synchronised);
    if (c.osAt1970) zelplat::OsClockSet(Ts(2000 * kSec));
    RealTimeClock::OsInitialize();
    if (c.takesOsTime)
      EXPECT_LT(std::llabs(RealTimeClock::NsNow() - SimOsNs()), 500 * kMs);
    else
      EXPECT_LT(std::llabs(RealTimeClock::NsNow() - 1000 * kSec), 500 * kMs);
    EXPECT_EQ(RealTimeClock::State(), RealTimeClock::Invalid);
    EXPECT_EQ(RealTimeClock::IsValid(), c.synchronised);
  }
  RestoreSimOsClock();
}

// The follower job, dispatched by hand: the first step copies the OS time,
// the next one moves to Valid with half the offset, and it stops re-arming
// when switched off.
TEST_F(RtcTest, SyncFromOsFollowsTheOsClockEveryInterval) {
  bool wasManual = AlarmJob::IsManualDispatch();
  AlarmJob::ManualDispatch(true);
  RestoreSimOsClock();
  SetClockTo(int64_t(1000000000) * kSec);

  RealTimeClock::SetState(RealTimeClock::Valid);
  RealTimeClock::SyncFromOs(2);
  EXPECT_EQ(RealTimeClock::State(), RealTimeClock::Invalid);
  EXPECT_EQ(RealTimeClock::SyncFromOsInterval(), 2);
  EXPECT_EQ(RealTimeClock::SyncToOsInterval(), 0);
  EXPECT_LT(std::llabs(RealTimeClock::NsNow() - SimOsNs()), 500 * kMs);

  // Two seconds on; the OS clock meanwhile went 300 ms further than ours.
  int64_t osNext = SimOsNs() + 2300 * kMs;
  int64_t offsetBefore = RealTimeClock::Offset();
  zelplat::OsClockSet(Ts(osNext));
  linuxHlpClockAdvanceMs(1999);
  EXPECT_EQ(AlarmTask::RunDue(AlarmJobPriHi, linuxHlpClockMs()), 0);
  linuxHlpClockAdvanceMs(1);
  EXPECT_EQ(AlarmTask::RunDue(AlarmJobPriHi, linuxHlpClockMs()), 1);
  EXPECT_EQ(RealTimeClock::State(), RealTimeClock::Valid);
  // Half of the 300 ms (and of what the OS clock moved in real time meanwhile).
  int64_t moved = RealTimeClock::Offset() - offsetBefore;
  EXPECT_GE(moved, 150 * kMs);
  EXPECT_LT(moved, 400 * kMs);

  // An OS clock at 1970 makes the clock Invalid and adjusts nothing.
  zelplat::OsClockSet(timespec{1000, 0});
  int64_t offsetValid = RealTimeClock::Offset();
  linuxHlpClockAdvanceMs(2000);
  EXPECT_EQ(AlarmTask::RunDue(AlarmJobPriHi, linuxHlpClockMs()), 1);
  EXPECT_EQ(RealTimeClock::State(), RealTimeClock::Invalid);
  EXPECT_EQ(RealTimeClock::Offset(), offsetValid);
  RestoreSimOsClock();

  // Switched off: the armed run still comes but arms no further one.
  RealTimeClock::SyncFromOs(0);
  linuxHlpClockAdvanceMs(2000);
  EXPECT_EQ(AlarmTask::RunDue(AlarmJobPriHi, linuxHlpClockMs()), 1);
  linuxHlpClockAdvanceMs(2000);
  EXPECT_EQ(AlarmTask::RunDue(AlarmJobPriHi, linuxHlpClockMs()), 0);

  // A negative period is taken as off, not as a job re-armed in the past.
  RealTimeClock::SyncFromOs(-1);
  EXPECT_EQ(RealTimeClock::SyncFromOsInterval(), 0);
  EXPECT_EQ(AlarmTask::RunDue(AlarmJobPriHi, linuxHlpClockMs()), 0);

  AlarmJob::ManualDispatch(wasManual);
}

}  // namespace
