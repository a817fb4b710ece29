// Number arguments of the standard commands: a word that is no number of
// the kind the command takes, or one out of its range, is refused with a
// message naming it, and the command changes nothing.
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "sysutil/USERCMD/cmdarg.h"
#include "tests/sysutil/USERCMD/cmd_test_util.h"

namespace {

using cmdtest::RunText;
using zeltest::ShellCase;

class CmdArgsTest : public ::testing::Test {
 protected:
  void SetUp() override { cmdtest::InitCommands(); }
};

TEST_F(CmdArgsTest, RefusedWordsAreNamed) {
  const ShellCase cases[] = {
      {"sleep abc", 3, "'abc' is not a whole number\n"},
      {"sleep 3,5", 3, "'3,5' is not a whole number\n"},
      {"sleep 10ms", 3, "'10ms' is not a whole number\n"},
      {"sleep -5", 3, "'-5' is out of range (0 to 4294967294)\n"},
      {"sleep 4294967295", 3, "'4294967295' is out of range (0 to 4294967294)\n"},
      {"sleep 0x0", 0, ""},
      {"sleep 00", 0, ""},
      {"sysdump trigger elog 133250x", 3, "'133250x' is not a whole number\n"},
      {"sysdump cfg maxfiles -1", 3, "'-1' is out of range (0 to 2147483647)\n"},
      {"sysdump cfg maxfiles ten", 3, "'ten' is not a whole number\n"},
      {"mem dump 10zz", 3, "'10zz' is not a hexadecimal number\n"},
      {"mem dump 0x", 3, "'0x' is not a hexadecimal number\n"},
      {"mem set 12x", 3, "'12x' is not a whole number\n"},
      {"mem set 70000", 3, "illegal value\n"},
      {"mem setx 1g", 3, "'1g' is not a hexadecimal number\n"},
      {"mem setx 0x1ffff", 3, "illegal value\n"},
      {"mem set 1 0xg", 3, "'0xg' is not a hexadecimal number\n"},
      {"mem setf x.bin 12q", 3, "'12q' is not a hexadecimal number\n"},
      {"ip abc", 3, "Illegal parameter 'abc'\n"},
      {"ip 0x", 3, "Illegal parameter '0x'\n"},
      {"ip 1.0", 3, "Illegal parameter '1.0'\n"},
      {"ft format /dev/null 1y", 3, "'1y' is not a whole number\n"},
  };
  zeltest::ExpectShellCases(cases);
}

TEST_F(CmdArgsTest, RtcTakesIntervalsAndTimesWhole) {
  struct Case {
    const char* line;
    int code;
    const char* message;
  } const cases[] = {
      {"rtc syncToOs 5x", 3, "Expected a nonnegative number: '5x'\n"},
      {"rtc syncFromOs -1", 3, "Expected a nonnegative number: '-1'\n"},
      {"rtc syncFromOs 1.5", 3, "Expected a nonnegative number: '1.5'\n"},
      {"rtc set 2016-01-01x 10:00:00", 3, "Invalid time format: '2016-01-01x 10:00:00'\n"},
      {"rtc set 2016-01-01 10:00:00pm", 3, "Invalid time format: '2016-01-01 10:00:00pm'\n"},
  };
  for (const auto& c : cases) {
    cmdtest::Result r = RunText(c.line);
    EXPECT_EQ(r.code, c.code) << c.line;
    EXPECT_EQ(r.text.rfind(c.message, 0), 0u) << c.line << ": " << r.text;
  }
}

// "quit" with an exit code that is no whole number does not end the
// program (run in a child, so that a quit that happens ends only it).
TEST_F(CmdArgsTest, QuitWithABadExitCodeIsRefused) {
  for (const char* line : {"quit abc", "quit 3,5", "quit 1x cleanup"}) {
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      cmdtest::Out out;
      int r = cmdtest::Exec(line, out.get());
      _exit(r == CMD_ILLEGAL_PARAM && cmdtest::Contains(out.Text(), "is not a whole number") ? 77 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << line;
    EXPECT_EQ(WEXITSTATUS(status), 77) << line;
  }
}

// The shared readers: messages name the word; a refused word leaves the
// value alone.
TEST(CmdArg, MessagesNameTheWord) {
  struct Case {
    const char* word;
    bool whole;
    const char* message;
  } const cases[] = {
      {"abc", true, "'abc' is not a whole number\n"},
      {"abc", false, "'abc' is not a number\n"},
      {nullptr, true, "missing value\n"},
      {"1e999", false, "'1e999' is out of range\n"},
      {"99999999999999999999", true, "'99999999999999999999' is out of range\n"},
  };
  for (const auto& c : cases) {
    cmdtest::Out out;
    double v = 7.0;
    EXPECT_FALSE(cmdarg::Value(out.get(), c.word, c.whole, &v));
    EXPECT_EQ(out.Text(), c.message);
    EXPECT_EQ(v, 7.0);
  }
  int8_t small = 5;
  cmdtest::Out out;
  EXPECT_FALSE(cmdarg::Whole(out.get(), "200", &small));
  EXPECT_EQ(out.Text(), "'200' is out of range (-128 to 127)\n");
  EXPECT_EQ(small, 5);
  EXPECT_TRUE(cmdarg::Whole(nullptr, "-0x80", &small));
  EXPECT_EQ(small, -128);
}

}  // namespace
