// "repeat" (counts, time limits in ms and s, a key press, a failing command)
// and "sleep".
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OS/clock.h"
#include "OS/threads.h"
#include "tests/support/wait_until.h"
#include "tests/sysutil/USERCMD/cmd_test_util.h"

using namespace cmdtest;
using zeltest::WaitUntil;

namespace {

// "zccount": counts its runs and the words it got, moves the manual clock
// on by stepMs, "presses a key" (writes to keyFd) at run keyAt, returns
// failCode from run failAt on, and scribbles over its first argument.
class CountCmd : public UserCmd {
 public:
  CountCmd() : UserCmd("zccount", "") {}
  int Execute(TokenList& words, FILE*, FILE* out) override {
    ++runs;
    std::string w;
    for (uint32_t i = 0; i < words.Count(); ++i) w += std::string(i ? " " : "") + words[i];
    seen.push_back(w);
    if (words.Count() > 1) words[1][0] = '#';
    words.DeTokenize();
    fprintf(out, "run %d\n", runs);
    if (stepMs) linuxHlpClockAdvanceMs(stepMs);
    if (runs == keyAt && keyFd >= 0 && write(keyFd, "k", 1) != 1) return 99;
    return runs >= failAt ? failCode : CMD_OK;
  }
  void Reset() {
    runs = 0;
    seen.clear();
    stepMs = 0;
    keyAt = -1;
    keyFd = -1;
    failAt = 1 << 30;
    failCode = 0;
  }
  int runs = 0;
  std::vector<std::string> seen;
  int stepMs = 0;
  int keyAt = -1;
  int keyFd = -1;
  int failAt = 1 << 30;
  int failCode = 0;
};

CountCmd& Count() {
  static CountCmd* c = new CountCmd;
  return *c;
}

class RepeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitCommands();
    Count().Reset();
    linuxHlpClockManual(true, 1000000000LL * 100);
  }
  void TearDown() override {
    linuxHlpClockManual(false);
    Count().Reset();
  }
};

TEST_F(RepeatTest, CountsAndTimeLimits) {
  struct Case {
    char const* line;
    int stepMs;
    int runs;
  } const cases[] = {
      {"repeat 3 zccount", 0, 3},
      {"repeat 1 zccount", 0, 1},
      {"repeat 500ms zccount", 100, 6},    // ends with the first run past the limit
      {"repeat 300MS zccount", 100, 4},
      {"repeat 2s zccount", 100, 21},
      {"repeat 2sec zccount", 100, 21},
      {"repeat 1S zccount", 250, 5},
      {"repeat 0x2 zccount", 0, 2},
  };
  for (Case const& c : cases) {
    Count().Reset();
    Count().stepMs = c.stepMs;
    Result r = RunText(c.line);
    EXPECT_EQ(r.code, CMD_OK) << c.line;
    EXPECT_EQ(Count().runs, c.runs) << c.line;
  }
}

// A first word that begins like a number but is no count or time limit as
// typed is refused with a message naming it: nothing runs.
TEST_F(RepeatTest, RefusesCountsAndLimitsNotTakenAsTyped) {
  const zeltest::ShellCase cases[] = {
      {"repeat -2 zccount", 3, "'-2' is out of range (0 to 2147483647)\n"},
      {"repeat 3x zccount", 3, "'3x' is not a whole number\n"},
      {"repeat 3,5 zccount", 3, "'3,5' is not a whole number\n"},
      {"repeat 2.5s zccount", 3, "'2.5s' is not a whole number\n"},
      {"repeat 5min zccount", 3, "'5min' is not a whole number\n"},
      {"repeat 3000000s zccount", 3, "'3000000s' is out of range (0 to 2147483 s)\n"},
      {"repeat 0 zccount", 1, "Unknown command: '0'\n"},
  };
  zeltest::ExpectShellCases(cases);
  EXPECT_EQ(Count().runs, 0);
}

TEST_F(RepeatTest, EveryRunGetsTheWordsAsTyped) {
  Result r = RunText("repeat 3 zccount abc d");
  EXPECT_EQ(r.code, CMD_OK);
  EXPECT_EQ(Count().seen, (std::vector<std::string>{"zccount abc d", "zccount abc d", "zccount abc d"}));
  // No terminal: nothing but the command's own output.
  EXPECT_EQ(r.text, "run 1\nrun 2\nrun 3\n");
}

TEST_F(RepeatTest, AKeyPressEndsAnUnlimitedRepetition) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FILE* in = fdopen(fds[0], "r");
  ASSERT_NE(in, nullptr);
  Count().keyFd = fds[1];
  Count().keyAt = 5;
  Out out;
  EXPECT_EQ(Exec("repeat zccount", out.get(), in), CMD_OK);
  EXPECT_EQ(Count().runs, 5);
  // A waiting key also ends a counted or timed repetition.
  Count().runs = 0;
  Count().keyAt = -1;
  EXPECT_EQ(Exec("repeat 10 zccount", out.get(), in), CMD_OK);
  EXPECT_EQ(Count().runs, 1);
  fclose(in);
  close(fds[1]);
}

TEST_F(RepeatTest, AFailingRunEndsWithItsResult) {
  Count().failAt = 2;
  Count().failCode = 7;
  EXPECT_EQ(RunText("repeat 5 zccount").code, 7);
  EXPECT_EQ(Count().runs, 2);
  Count().Reset();
  Count().failAt = 3;
  Count().failCode = 4;
  EXPECT_EQ(RunText("repeat zccount").code, 4);
  EXPECT_EQ(Count().runs, 3);
}

TEST_F(RepeatTest, MissingOrUnknownCommand) {
  zeltest::ShellCase const cases[] = {
      {"repeat", CMD_MISSING_PARAM, "Missing parameters\n"},
      {"repeat 3", CMD_MISSING_PARAM, "Missing parameters\n"},
      {"repeat 3 zcnothing", CMD_UNKNOWN, "Unknown command: 'zcnothing'\n"},
      {"repeat zcnothing", CMD_UNKNOWN, "Unknown command: 'zcnothing'\n"},
  };
  zeltest::ExpectShellCases(cases);
  EXPECT_EQ(Count().runs, 0);
}

// ---------------------------------------------------------------- sleep

// A shell line run on its own thread, so that the test can step the manual
// clock while the line sleeps.
class Sleeper {
 public:
  explicit Sleeper(std::string line, bool withStream = true)
      : thread([this, line, withStream] {
          code = Exec(line, withStream ? out.get() : nullptr);
          done = true;
        }) {}
  ~Sleeper() {
    if (!done) linuxHlpClockAdvanceMs(0xFFFFFFFFLL);   // no sleep outlasts this
    thread.join();
  }
  bool Sleeping() {
    return std::strcmp(linuxHlpTaskStatusGet(thread.native_handle()), "sleeping") == 0;
  }
  // Steps the clock to one ms short of ms after the sleep began, checks that
  // the line still sleeps, then steps the last ms and waits for its end.
  void ExpectSleeps(int64_t ms) {
    ASSERT_TRUE(WaitUntil([&] { return Sleeping() || done; }));
    ASSERT_FALSE(done) << "returned without sleeping";
    linuxHlpClockAdvanceMs(ms - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done) << "woke before " << ms << " ms";
    linuxHlpClockAdvanceMs(1);
    ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  }
  Out out;
  int code = -1;
  std::atomic<bool> done{false};

 private:
  std::thread thread;
};

class SleepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitCommands();
    linuxHlpClockManual(true, 1000000000LL * 100);
  }
  void TearDown() override { linuxHlpClockManual(false); }
};

TEST_F(SleepTest, SleepsTheGivenTime) {
  struct Case {
    char const* line;
    int code;
    char const* text;
    int64_t sleepMs;   // 0: returns without the clock being stepped
  } const cases[] = {
      {"sleep", CMD_MISSING_PARAM, "Usage: sleep <ms>\n", 0},
      {"sleep 250", CMD_OK, "", 250},
      {"sleep 1", CMD_OK, "", 1},
      {"sleep 0", CMD_OK, "", 0},
      {"sleep 0xFFFFFFFE", CMD_OK, "", 0xFFFFFFFELL},   // the longest; all ones would be "for ever"
      {"sleep -5", CMD_ILLEGAL_PARAM, "'-5' is out of range (0 to 4294967294)\n", 0},
      {"sleep 99999999999", CMD_ILLEGAL_PARAM, "'99999999999' is out of range (0 to 4294967294)\n", 0},
      {"sleep abc", CMD_ILLEGAL_PARAM, "'abc' is not a whole number\n", 0},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.line);
    Sleeper s(c.line);
    if (c.sleepMs > 0)
      s.ExpectSleeps(c.sleepMs);
    else
      ASSERT_TRUE(WaitUntil([&] { return s.done.load(); }));
    EXPECT_EQ(s.code, c.code);
    EXPECT_EQ(s.out.Text(), c.text);
  }
}

TEST_F(SleepTest, RandSaysHowLongItSleeps) {
  {
    Sleeper s("sleep rand");
    ASSERT_TRUE(WaitUntil([&] { return s.Sleeping(); }));
    std::string text = s.out.Text();
    long ms = -1;
    ASSERT_EQ(sscanf(text.c_str(), "Sleeping %ld ms\n", &ms), 1) << text;
    EXPECT_EQ(text, "Sleeping " + std::to_string(ms) + " ms\n");
    ASSERT_GE(ms, 0);
    ASSERT_LT(ms, 10000);
    if (ms > 0) s.ExpectSleeps(ms);
    ASSERT_TRUE(WaitUntil([&] { return s.done.load(); }));
    EXPECT_EQ(s.code, CMD_OK);
  }
  // No stream: no message, but still a sleep of less than 10 s.
  Sleeper quiet("sleep rand", false);
  ASSERT_TRUE(WaitUntil([&] { return quiet.Sleeping() || quiet.done; }));
  linuxHlpClockAdvanceMs(10000);
  ASSERT_TRUE(WaitUntil([&] { return quiet.done.load(); }));
  EXPECT_EQ(quiet.code, CMD_OK);
}

}  // namespace
