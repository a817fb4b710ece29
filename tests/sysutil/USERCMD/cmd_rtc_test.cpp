// "rtc": showing, setting (through the platform's clock stand-in, never the
// host clock), synchronisation settings and statistics.
#include <ctime>
// g++ 12 reports uninitialised members inside <regex> at -O2 (a false alarm
// in the standard library).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <string>

#include <gtest/gtest.h>

#include "OS/platform/platform.h"
#include "OS/rtc.h"
#include "tests/sysutil/USERCMD/cmd_test_util.h"

using namespace cmdtest;

namespace {

// Printed after every argument error of "rtc"; the error test expects each message to be followed
// by it.
std::string const kUsage =
    "Usage: rtc [v] | [stat] | [clear] | [set yyyy-MM-dd hh:mm:ss] | [syncToOs <interval>] | "
    "[syncFromOs <interval>]\n";

// Puts the clock's settings back as they were and the clock on the host's
// time again.
class RtcTest : public ::testing::Test {
 protected:
  // Saves both sync intervals and the state so TearDown can restore what the tests change.
  void SetUp() override {
    InitCommands();
    toOs = RealTimeClock::SyncToOsInterval();
    fromOs = RealTimeClock::SyncFromOsInterval();
    state = RealTimeClock::State();
  }
  void TearDown() override {
    // As SyncDirectionAndVerboseState shows, setting one direction zeroes the other, so only the
    // direction that was active is restored; when both were 0, SyncToOs(0) leaves synchronisation
    // off.
    if (fromOs > 0)
      RealTimeClock::SyncFromOs(fromOs);
    else
      RealTimeClock::SyncToOs(toOs);
    RealTimeClock::SetState(state);
    timespec host;
    clock_gettime(CLOCK_REALTIME, &host);
    // Puts the clock back on the host's time, so later tests do not see a date set by "rtc set".
    RealTimeClock::Set(host);
  }
  long toOs = 0;
  long fromOs = 0;
  int state = 0;
};

// One leading word, a date, a time and 1 to 3 millisecond digits, ending in a newline; regex_match
// in the first test requires this to be the whole output, and regex_search finds it inside the
// verbose output.
std::regex const kTimeLine("^\\S+ [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{1,3}\n");

TEST_F(RtcTest, ShowsLocalTimeWithMilliseconds) {
  Result r = RunText("rtc");
  EXPECT_EQ(r.code, CMD_OK);
  EXPECT_TRUE(std::regex_match(r.text, kTimeLine)) << r.text;
}

TEST_F(RtcTest, SetGoesThroughThePlatformClock) {
  struct Case {
    char const* line;
    int year, mon, day, hour, min, sec;   // as local time after mktime
  } const cases[] = {
      {"rtc set 2016-03-04 05:06:07", 2016, 3, 4, 5, 6, 7},
      {"rtc set 2016-08-09 08:09:00", 2016, 8, 9, 8, 9, 0},   // leading zeros are decimal
  };
  for (Case const& c : cases) {
    zelplat::ClearRecorded();
    Result r = RunText(c.line);
    EXPECT_EQ(r.code, CMD_OK) << c.line;
    EXPECT_EQ(r.text, "");
    tm t{};
    t.tm_year = c.year - 1900;
    t.tm_mon = c.mon - 1;
    t.tm_mday = c.day;
    t.tm_hour = c.hour;
    t.tm_min = c.min;
    t.tm_sec = c.sec;
    // With tm_isdst set to -1, mktime decides for itself whether daylight saving applies to that
    // local time.
    t.tm_isdst = -1;
    time_t want = mktime(&t);
    int64_t now = RealTimeClock::NsNow() / 1000000000;
    // The clock keeps running after it is set, so a window of 30 s is allowed.
    EXPECT_GE(now, static_cast<int64_t>(want)) << c.line;
    EXPECT_LE(now, static_cast<int64_t>(want) + 30) << c.line;
    EXPECT_TRUE(RealTimeClock::IsValid());
    std::vector<std::string> rec = zelplat::Recorded();
    // The platform records the set as whole seconds with a zero nanosecond part.
    EXPECT_NE(std::find(rec.begin(), rec.end(), "clock_settime " + std::to_string(want) + ".000000000"), rec.end())
        << c.line;
    char date[32];
    // Seconds are left out because they may have advanced before the second "rtc".
    snprintf(date, sizeof date, " %04d-%02d-%02d %02d:%02d:", c.year, c.mon, c.day, c.hour, c.min);
    EXPECT_TRUE(Contains(RunText("rtc").text, date)) << RunText("rtc").text;
  }
  // A date or time that does not exist is refused, not carried over into
  // another one, and the clock is left alone; so is a number too long for
  // its field (2^32 + 3 is no March).
  for (char const* line : {"rtc set 2016-13-45 10:00:00", "rtc set 2017-02-29 10:00:00", "rtc set 2016-03-04 24:00:00",
                           "rtc set 2016-4294967299-04 05:06:07", "rtc set 4294969312-03-04 05:06:07",
                           "rtc set 2016-03-04 4294967301:06:07", "rtc set 2016-03-04 05:06:4294967303",
                           "rtc set 2016-003-04 05:06:07"}) {
    zelplat::ClearRecorded();
    Result r = RunText(line);
    EXPECT_EQ(r.code, CMD_ILLEGAL_PARAM) << line;
    EXPECT_TRUE(Contains(r.text, "Invalid time format")) << r.text;
    for (std::string const& e : zelplat::Recorded()) EXPECT_EQ(e.rfind("clock_settime", 0), std::string::npos) << line;
  }
}

TEST_F(RtcTest, ArgumentErrorsShowTheUsage) {
  zeltest::ShellCase const cases[] = {
      {"rtc set 2016-01-01", CMD_MISSING_PARAM, "Missing arguments\n" + kUsage},
      {"rtc set", CMD_MISSING_PARAM, "Missing arguments\n" + kUsage},
      {"rtc set 2016-01-01 1000", CMD_ILLEGAL_PARAM, "Invalid time format: '2016-01-01 1000'\n" + kUsage},
      {"rtc set 2016/01/01 10:00:00", CMD_ILLEGAL_PARAM, "Invalid time format: '2016/01/01 10:00:00'\n" + kUsage},
      {"rtc syncToOs", CMD_MISSING_PARAM, "Missing arguments\n" + kUsage},
      {"rtc syncFromOs", CMD_MISSING_PARAM, "Missing arguments\n" + kUsage},
      {"rtc syncToOs -1", CMD_ILLEGAL_PARAM, "Expected a nonnegative number: '-1'\n" + kUsage},
      {"rtc syncFromOs x", CMD_ILLEGAL_PARAM, "Expected a nonnegative number: 'x'\n" + kUsage},
      {"rtc bogus", CMD_ILLEGAL_PARAM, "Unknown parameter: 'bogus'\n" + kUsage},
  };
  // Saved before the cases so the test can check that no refused syncToOs or syncFromOs changed
  // the interval.
  long const interval = RealTimeClock::SyncToOsInterval();
  zeltest::ExpectShellCases(cases);
  EXPECT_EQ(RealTimeClock::SyncToOsInterval(), interval);
}

TEST_F(RtcTest, SyncDirectionAndVerboseState) {
  EXPECT_EQ(RunText("rtc syncToOs 30").code, CMD_OK);
  EXPECT_EQ(RealTimeClock::SyncToOsInterval(), 30);
  // The state is set directly so that the verbose output's mode and synchronised flags can be
  // predicted.
  RealTimeClock::SetState(RealTimeClock::Master);
  Result v = RunText("rtc v");
  EXPECT_EQ(v.code, CMD_OK);
  EXPECT_TRUE(std::regex_search(v.text, kTimeLine)) << v.text;
  EXPECT_TRUE(Contains(v.text, "\n\nSynchronizing OS RTC from application RTC @30s\n")) << v.text;
  EXPECT_TRUE(Contains(v.text,
                       "\nRTC state : 'Master'\n\tMaster Mode  : true\n\tSynchronized : true\n\tTime valid   : "))
      << v.text;

  EXPECT_EQ(RunText("rtc syncFromOs 7").code, CMD_OK);
  EXPECT_EQ(RealTimeClock::SyncFromOsInterval(), 7);
  // Choosing syncFromOs zeroes the syncToOs interval.
  EXPECT_EQ(RealTimeClock::SyncToOsInterval(), 0);
  RealTimeClock::SetState(RealTimeClock::Invalid);
  v = RunText("rtc v");
  EXPECT_TRUE(Contains(v.text, "Synchronizing application RTC from OS RTC @7s\n")) << v.text;
  EXPECT_TRUE(Contains(v.text, "\tMaster Mode  : false\n\tSynchronized : false\n")) << v.text;

  EXPECT_EQ(RunText("rtc syncToOs 0").code, CMD_OK);
  // Setting syncToOs to 0 also clears syncFromOs, leaving no synchronisation in either direction.
  EXPECT_EQ(RealTimeClock::SyncFromOsInterval(), 0);
  EXPECT_TRUE(Contains(RunText("rtc v").text, "No synchronizing of RTC between application and OS\n"));
}

TEST_F(RtcTest, StatisticsAndClear) {
  // ReadSyncInfo returns false when there is no sync data to read; only then are the empty
  // statistics checked.
  if (!RealTimeClock::ReadSyncInfo([](RealTimeClock::SyncInfo const&) {})) {
    // Nothing to show before the first synchronisation.
    EXPECT_EQ(RunText("rtc stat").text, "");
    EXPECT_TRUE(Contains(RunText("rtc v").text, "\nNo sync has been done on this RTC\n"));
  }
  RealTimeClock::SetState(RealTimeClock::Invalid);
  // Two syncs with offsets in nanoseconds, so at least one counter is non-zero and the histogram
  // is printed.
  RealTimeClock::Sync(3000000);   // 3 ms
  RealTimeClock::Sync(2000000);
  Result s = RunText("rtc stat");
  EXPECT_EQ(s.code, CMD_OK);
  EXPECT_TRUE(Contains(s.text, "Sync Offset Histogram")) << s.text;
  EXPECT_TRUE(Contains(s.text, "\nRTC sync counters\n\tValid     : ")) << s.text;
  EXPECT_FALSE(Contains(s.text, "\tValid     : 0\n\tInvalid   : 0\n\tTracking  : 0\n")) << s.text;
  EXPECT_FALSE(Contains(RunText("rtc v").text, "No sync has been done"));

  Result c = RunText("rtc clear");
  EXPECT_EQ(c.code, CMD_OK);
  EXPECT_EQ(c.text, "");
  // After clear, all four counters read 0, and clear itself prints nothing.
  EXPECT_TRUE(Contains(RunText("rtc stat").text,
                       "\nRTC sync counters\n\tValid     : 0\n\tInvalid   : 0\n\tTracking  : 0\n\tOutOfTrack: 0\n"));
}

}  // namespace
