// Ending and resetting: the reset-handler chain and "reset" (the board reset
// only recorded by the simulated board), "quit" in child processes, and
// "system" (board programs recorded, not run).
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OS/exchandler.h"
#include "OS/platform/platform.h"
#include "sysutil/USERCMD/reset.h"
#include "tests/sysutil/USERCMD/cmd_test_util.h"

using namespace cmdtest;

namespace {

std::vector<std::string> resets;
void ResetA(int reason) { resets.push_back("A" + std::to_string(reason)); }
void ResetB(int reason) { resets.push_back("B" + std::to_string(reason)); }
void ResetC(int reason) { resets.push_back("C" + std::to_string(reason)); }

// The test's handlers, installed once per process (the chain keeps them).
void InstallHandlers() {
  static bool const done = [] {
    EXPECT_NE(ResetHandlerInstall(ResetA, 1), nullptr);
    EXPECT_NE(ResetHandlerInstall(ResetB, 0), nullptr);   // at the front
    EXPECT_NE(ResetHandlerInstall(ResetC, 1), nullptr);
    return true;
  }();
  (void)done;
}

TEST(ResetTest, ChainOrderAndReasons) {
  InitCommands();
  InstallHandlers();
  EXPECT_EQ(ResetHandlerInstall(nullptr, 1), nullptr);
  struct Case {
    char const* line;
    std::vector<std::string> calls;
  } const cases[] = {
      {"reset", {"B0", "A0", "C0"}},
      {"reset direct", {"B1", "A1", "C1"}},
      {"reset other", {"B0", "A0", "C0"}},
  };
  for (Case const& c : cases) {
    resets.clear();
    Result r = RunText(c.line);
    EXPECT_EQ(r.code, CMD_OK) << c.line;
    EXPECT_EQ(r.text, "") << c.line;
    EXPECT_EQ(resets, c.calls) << c.line;
  }
}

TEST(ResetTest, BoardResetIsRecordedNotDone) {
  InitCommands();
  InstallHandlers();
  BspResetEnable();
  BspResetEnable();   // installs once
  for (char const* line : {"reset", "reset direct"}) {
    zelplat::ClearRecorded();
    resets.clear();
    EXPECT_EQ(RunText(line).code, CMD_OK);
    // (Other components' handlers may record their own work.)
    std::vector<std::string> rec = zelplat::Recorded();
    EXPECT_EQ(std::count(rec.begin(), rec.end(), "system reboot -f"), 1) << line;
    EXPECT_EQ(resets.size(), 3u);   // the other handlers ran as well
  }
}

// ---------------------------------------------------------------- quit

linuxExitHandler previous = nullptr;
int SayExitHandler(char const* reason) {
  fprintf(stderr, "exit handler ran (%s)\n", reason ? reason : "no reason");
  return previous(reason);
}
void SayAtExit() { fprintf(stderr, "atexit ran\n"); }
void FailAtExit() { _exit(77); }

// In a child: runs the line after installing an exit handler and a clean-up
// function that either reports itself or turns the exit code into 77.
void Quit(char const* line, void (*atExit)()) {
  InitCommands();
  previous = linuxHandlerInstall(SayExitHandler);
  atexit(atExit);
  Exec(line, stdout);
  _exit(99);   // not reached
}

TEST(QuitTest, RunsTheExitChainAndEnds) {
  ChooseDeathTestStyle();
  // Without "cleanup" the clean-up functions do not run (they would exit 77).
  EXPECT_EXIT(Quit("quit", FailAtExit), ::testing::ExitedWithCode(0), "exit handler ran \\(no reason\\)");
  EXPECT_EXIT(Quit("quit 3", FailAtExit), ::testing::ExitedWithCode(3), "exit handler ran");
  EXPECT_EXIT(Quit("quit 5 cleanup", SayAtExit), ::testing::ExitedWithCode(5), "exit handler ran.*atexit ran");
  EXPECT_EXIT(Quit("quit 6 x", FailAtExit), ::testing::ExitedWithCode(77), "exit handler ran");
}

// ---------------------------------------------------------------- system

TEST(SystemTest, RunsTheLineIntoTheOutput) {
  InitCommands();
  zeltest::ShellCase const cases[] = {
      {"system", CMD_MISSING_PARAM, "Usage: system <system commands>\n"},
      {"system echo hello   world", CMD_OK, "hello world\n"},
      {"system false", 4, ""},
      {"system exit 3", 4, ""},
  };
  zeltest::ExpectShellCases(cases);
  // A program of the board image is recorded by the simulated board.
  zelplat::ClearRecorded();
  EXPECT_EQ(RunText("system reboot -f").code, CMD_OK);
  EXPECT_EQ(zelplat::Recorded(), std::vector<std::string>{"system reboot -f"});
}

}  // namespace
