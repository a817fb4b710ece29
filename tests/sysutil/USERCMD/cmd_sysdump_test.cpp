// "sysdump": the command's settings, dumps on request and on an error event,
// at least 6 s apart and at most "maxfiles" until cleared, driven by the
// manual clock and dispatched by hand; and one real dump through "call".
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OS/alarm.h"
#include "OS/elog.h"
#include "OS/clock.h"
#include "tests/sysutil/USERCMD/cmd_test_util.h"

using namespace cmdtest;

namespace {

// Records the lines it would run instead of running them.
class RecordingSysDump : public SysDumpCmd {
 public:
  // Registers this instance under "zcsysdump", so these tests drive it by that name and leave the
  // plain "sysdump" name used by RealDump alone.
  RecordingSysDump() : SysDumpCmd("zcsysdump") {}
  ~RecordingSysDump() override { Cancel(0); }
  // Each line the command would have run, in order; the tests compare it against Log(i).
  std::vector<std::string> lines;

 protected:
  // Only records the line, so no batch file is read and no log file is written in these tests.
  void RunLine(char* line) override { lines.push_back(line); }
};

// Made on first use (SetUp calls it) and never deleted, so the one registered command outlives
// every test and its destructor never runs.
RecordingSysDump& Dump() {
  static RecordingSysDump* d = new RecordingSysDump;   // registered for good
  return *d;
}

class SysDumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitCommands();
    // From here, alarm jobs run only when Step calls RunDue, which lets each test decide exactly
    // when a queued dump happens.
    AlarmJob::ManualDispatch(true);
    // Each test starts far beyond the times the earlier ones left behind.
    static int64_t baseS = 100000;
    // The start time grows by 100000 s per test: the first test starts at 200000 s, the next at
    // 300000 s. Dump times left by earlier tests are therefore always far more than 6 s behind.
    baseS += 100000;
    linuxHlpClockManual(true, baseS * 1000000000LL);
    Dump();
    // Index, trigger and limit are reset first; then Cancel and lines.clear() drop anything these
    // set-up commands may have queued or recorded.
    Exec("zcsysdump clear");
    Exec("zcsysdump clear trigger");
    Exec("zcsysdump cfg maxfiles 10");
    Dump().Cancel(0);
    Dump().lines.clear();
    // One millisecond on, with due jobs run, so each test starts from a clock that has moved past
    // the set-up.
    Step(1);
  }
  void TearDown() override {
    // The shared command keeps its settings between tests, so the trigger is cleared before
    // another test raises error events.
    Exec("zcsysdump clear trigger");
    Dump().Cancel(0);
    linuxHlpClockManual(false);
    AlarmJob::ManualDispatch(false);
  }
  // Moves the clock on and runs what is due on the low job level.
  static void Step(uint32_t ms) {
    linuxHlpClockAdvanceMs(ms);
    // Step(0) runs what is due now without moving the clock; tests use it right after a command or
    // an event to let a queued dump run.
    AlarmTask::RunDue(AlarmJobPriLo, linuxHlpClockMs());
  }
  // Example: Log(2) is "call sysdump.bat sysdump2.log", and the number is the file index at the
  // time of the dump.
  static std::string Log(int i) { return "call sysdump.bat sysdump" + std::to_string(i) + ".log"; }
};

TEST_F(SysDumpTest, SettingsAndMessages) {
  zeltest::ShellCase const cases[] = {
      {"zcsysdump", CMD_MISSING_PARAM, "Missing arguments\n"},
      {"zcsysdump bogus", CMD_ILLEGAL_PARAM, "Unknown parameter: 'bogus'\n"},
      {"zcsysdump trigger", CMD_MISSING_PARAM, "Missing arguments\n"},
      {"zcsysdump trigger elog", CMD_MISSING_PARAM, "Missing arguments\n"},
      {"zcsysdump cfg maxfiles", CMD_MISSING_PARAM, "Missing arguments\n"},
      {"zcsysdump trigger event 5", CMD_ILLEGAL_PARAM, "Invalid arguments\n"},
      {"zcsysdump cfg files 5", CMD_ILLEGAL_PARAM, "Invalid arguments\n"},
      {"zcsysdump trigger elog 133250", CMD_OK, "Trigger set up on elog 133250\n"},
      {"zcsysdump cfg maxfiles 3", CMD_OK, "Maximum number of files set to 3\n"},
      {"zcsysdump clear other", CMD_OK, "Reset log file index\n"},
      {"zcsysdump clear", CMD_OK, "Reset log file index\n"},
  };
  // The cases run in order on the same command, so the trigger and the limit they set are what the
  // next two checks read.
  zeltest::ExpectShellCases(cases);
  EXPECT_EQ(Dump().Trigger(), 133250);
  EXPECT_EQ(Dump().MaxFiles(), 3);
  EXPECT_EQ(RunText("zcsysdump clear trigger").text, "Clear trigger\n");
  EXPECT_EQ(Dump().Trigger(), 0);
  EXPECT_TRUE(Dump().lines.empty());
  EXPECT_FALSE(Dump().Armed());
  // The help text names the command "sysdump", whatever name this instance was registered under.
  Result help = RunText("help zcsysdump");
  EXPECT_EQ(help.text,
            "ex. of usage:\n"
            "sysdump run - Run sysdump.bat file immediately\n"
            "sysdump trigger elog 133250 - Set up trigger on elog 133250\n"
            "sysdump cfg maxfiles - Set maximum number of log files\n"
            "sysdump clear - Reset log file index\n"
            "sysdump clear trigger - Clear trigger\n");
}

TEST_F(SysDumpTest, RunDumpsAtOnceButNotTwiceWithinSixSeconds) {
  EXPECT_EQ(RunText("zcsysdump run").text, "Run sysdump.bat file immediately\n");
  Step(0);
  EXPECT_EQ(Dump().lines, std::vector<std::string>{Log(0)});
  EXPECT_EQ(Dump().FileIndex(), 1);

  // 5999 ms after the first dump is too soon. The refused request then restarts the wait, so 6000
  // ms after it is still refused, and only 6001 ms after that succeeds: the gap must exceed 6000
  // ms.
  Step(5999);
  Exec("zcsysdump run");
  Step(0);
  EXPECT_EQ(Dump().lines.size(), 1u);   // too soon; and the wait starts again
  Step(6000);
  Exec("zcsysdump run");
  Step(0);
  EXPECT_EQ(Dump().lines.size(), 1u);   // not yet past
  Step(6001);
  Exec("zcsysdump run");
  Step(0);
  EXPECT_EQ(Dump().lines, (std::vector<std::string>{Log(0), Log(1)}));
}

TEST_F(SysDumpTest, AnErrorEventOfTheTriggerArmsTheDump) {
  Exec("zcsysdump trigger elog 133250");
  // Three near misses (a warning, another code, another module) must leave the command unarmed.
  Elog::Warning(13, 3250, "");      // not an error
  Elog::Error(13, 3251, "");        // another code
  Elog::Error(14, 3250, "d", 1);    // another module
  EXPECT_FALSE(Dump().Armed());
  Step(10);
  EXPECT_TRUE(Dump().lines.empty());

  Elog::Error(13, 3250, "s", "x");
  // Two matching errors before dispatch still give a single dump.
  Elog::Error(13, 3250, "");
  EXPECT_TRUE(Dump().Armed());
  Step(0);
  EXPECT_EQ(Dump().lines, std::vector<std::string>{Log(0)});
  Step(3000);
  Elog::Error(13, 3250, "");        // within 6 s of the dump
  Step(0);
  EXPECT_EQ(Dump().lines.size(), 1u);

  // After the trigger is cleared, a matching error well outside the 6 s window must not arm the
  // dump.
  Exec("zcsysdump clear trigger");
  Step(10000);
  Elog::Error(13, 3250, "");
  EXPECT_FALSE(Dump().Armed());
}

TEST_F(SysDumpTest, StopsAtTheMaximumUntilCleared) {
  Exec("zcsysdump trigger elog 133250");
  // Each round is 6001 ms apart, so the interval never blocks. Only the limit of 10 stops the
  // dumps, which leaves indexes 0 to 9.
  for (int i = 0; i < 12; ++i) {
    Step(6001);
    Elog::Error(13, 3250, "");
    Step(0);
  }
  ASSERT_EQ(Dump().lines.size(), 10u);
  EXPECT_EQ(Dump().lines.back(), Log(9));

  // Raising the limit to 11 allows exactly one more dump, with index 10.
  Exec("zcsysdump cfg maxfiles 11");
  Step(6001);
  Exec("zcsysdump run");
  Step(0);
  EXPECT_EQ(Dump().lines.back(), Log(10));

  // Clearing resets the index, so the next dump writes file 0 again and the record holds 12 lines.
  Exec("zcsysdump clear");
  Step(6001);
  Exec("zcsysdump run");
  Step(0);
  EXPECT_EQ(Dump().lines.back(), Log(0));
  EXPECT_EQ(Dump().lines.size(), 12u);
}

// The real thing in a child of its own working directory: "sysdump.bat" runs
// through "call" into "sysdump0.log".
void RealDump() {
  char dir[] = "/tmp/zcdumpXXXXXX";
  // Exit codes 100 and 101 tell set-up and clean-up failures apart from a failed check, which
  // exits with 1.
  if (!mkdtemp(dir) || chdir(dir) != 0) _exit(100);
  {
    std::ofstream bat("sysdump.bat");
    // The log must later contain "ZEL v" and "zcnothing", so both lines of this batch file leave
    // their trace in it.
    bat << "ver appinfo\nzcnothing\n";
  }
  InitCommands();
  AlarmJob::ManualDispatch(true);
  linuxHlpClockManual(true, 5000000000000LL);
  // The real command under its default name; the child ends with _exit, so it is never deleted.
  SysDumpCmd* dump = new SysDumpCmd;
  linuxHlpClockAdvanceMs(1);
  Exec("sysdump trigger elog 133250");
  Elog::Error(13, 3250, "");
  // This dispatch runs the dump armed by the error, which runs the batch file through "call" into
  // sysdump0.log.
  AlarmTask::RunDue(AlarmJobPriLo, linuxHlpClockMs());
  std::ifstream log("sysdump0.log");
  std::stringstream text;
  text << log.rdbuf();
  // The log goes to standard error, so it shows in the test's output when the child's exit code is
  // not 0.
  fprintf(stderr, "[%s]", text.str().c_str());
  bool ok = dump->FileIndex() == 1 && text.str().find("ZEL v") != std::string::npos &&
            text.str().find("zcnothing") != std::string::npos;
  unlink("sysdump0.log");
  unlink("sysdump.bat");
  if (chdir("/") != 0 || rmdir(dir) != 0) _exit(101);
  // _exit skips static destructors and test-framework teardown in the child.
  _exit(ok ? 0 : 1);
}

TEST(SysDumpReal, RunsTheBatchFileIntoTheFirstLogFile) {
  InitCommands();
  // Without a "call" command the batch file cannot run, so the test is skipped rather than failed.
  if (UserCmd::Find("call") == nullptr) GTEST_SKIP() << "no batch files in this build";
  ChooseDeathTestStyle();
  // A child process keeps the chdir and the manual clock away from the rest of the test binary.
  EXPECT_EXIT(RealDump(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
