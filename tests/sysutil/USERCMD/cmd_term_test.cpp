// Terminal commands on a pseudo-terminal of the test's own: "con" on the
// session's streams and "baudrate" on standard output (in a child whose
// standard output is the pseudo-terminal or not a terminal at all). The
// test's own terminal is never touched.
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/pty.h"
#include "tests/sysutil/USERCMD/cmd_test_util.h"

using namespace cmdtest;

namespace {

using zeltest::Pty;

class ConTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitCommands();
    ASSERT_TRUE(pty.Ok());
    in = pty.Stream("r");
    out = pty.Stream("w");
    ASSERT_TRUE(in && out);
  }
  void TearDown() override {
    if (in) fclose(in);
    if (out) fclose(out);
  }
  // Runs a line on the terminal's streams with the messages going to msg.
  int Con(char const* line, Out& msg, FILE* input = nullptr) {
    return Exec(line, msg.get(), input ? input : in);
  }
  Pty pty;
  FILE* in = nullptr;
  FILE* out = nullptr;
};

TEST_F(ConTest, EchoActsOnTheInputTerminal) {
  Out msg;
  EXPECT_EQ(Con("con echooff", msg), CMD_OK);
  EXPECT_EQ(pty.Attr().c_lflag & ECHO, 0u);
  EXPECT_EQ(Con("con echoon", msg), CMD_OK);
  EXPECT_NE(pty.Attr().c_lflag & ECHO, 0u);
  EXPECT_EQ(msg.Text(), "");
}

TEST_F(ConTest, CrModActsOnTheOutputTerminal) {
  // The output stream is the terminal here; the messages have nowhere else
  // to go, so the terminal's own output is left unread.
  EXPECT_EQ(Exec("con crmodoff", out, in), CMD_OK);
  termios t = pty.Attr();
  EXPECT_EQ(t.c_iflag & ICRNL, 0u);
  EXPECT_EQ(t.c_oflag & ONLCR, 0u);
  EXPECT_EQ(Exec("con crmodon", out, in), CMD_OK);
  t = pty.Attr();
  EXPECT_NE(t.c_iflag & ICRNL, 0u);
  EXPECT_NE(t.c_oflag & ONLCR, 0u);
}

// Every word is checked before any is applied: a line with a word "con"
// does not take changes nothing; else each word is applied in turn and the
// first failure is the line's.
TEST_F(ConTest, WordsCheckedFirstThenAppliedKeepingTheFirstFailure) {
  struct Case {
    char const* line;
    int code;
    char const* text;
    bool echoAfter;
  } const cases[] = {
      {"con echooff bogus", CMD_ILLEGAL_PARAM, "bogus is not a valid argument - ignored\n", true},
      {"con bogus echooff", CMD_ILLEGAL_PARAM, "bogus is not a valid argument - ignored\n", true},
      {"con echooff \x1b[2J", CMD_ILLEGAL_PARAM, "\\x1B[2J is not a valid argument - ignored\n", true},
      {"con sevenbit", 4, "", true},
      {"con eightbit", 4, "", true},
      {"con eightbit echooff", 4, "", false},
      {"con echooff eightbit", 4, "", false},
      {"con echooff", CMD_OK, "", false},
  };
  for (auto const& c : cases) {
    Out msg;
    ASSERT_EQ(Con("con echoon", msg), CMD_OK);
    EXPECT_EQ(Con(c.line, msg), c.code) << c.line;
    EXPECT_EQ(msg.Text(), c.text) << c.line;
    EXPECT_EQ((pty.Attr().c_lflag & ECHO) != 0, c.echoAfter) << c.line;
  }
  Out msg;
  Con("con echoon", msg);
}

TEST_F(ConTest, StreamsThatAreNoTerminal) {
  In file("");
  Out msg;
  EXPECT_EQ(Con("con echoon", msg, file.get()), 4);
  EXPECT_EQ(msg.Take(), "con: the stream is not a terminal\n");
  EXPECT_EQ(Exec("con crmodon", msg.get(), in), 4);   // the output is a file
  EXPECT_EQ(msg.Take(), "con: the stream is not a terminal\n");
  // The serial error counters come from the board's console driver only.
  EXPECT_EQ(Con("con", msg, file.get()), 4);
  EXPECT_EQ(msg.Take(), "error querying console\n");
  EXPECT_EQ(Con("con", msg), 4);
  EXPECT_EQ(msg.Take(), "error querying console\n");
}

TEST_F(ConTest, Help) {
  EXPECT_EQ(RunText("help con").text,
            "con             - Console statistics\n"
            "con echoon      - Echo input\n"
            "con echooff     - Do not echo input\n"
            "con crmodon     - Translate lf -> crlf\n"
            "con crmodoff    - Do not translate lf\n"
            "con sevenbit    - Strip parity bit from 8 bit input\n"
            "con eightbit    - Do not strip parity bit\n");
}

// ---------------------------------------------------------------- baudrate

// In a child: standard output becomes a pseudo-terminal at 9600 baud, then
// every case runs; the child's exit code counts the failures.
void BaudrateOnATerminal() {
  InitCommands();
  Pty pty;
  if (!pty.Ok()) _exit(100);
  termios t = pty.Attr();
  cfsetispeed(&t, B9600);
  cfsetospeed(&t, B9600);
  if (tcsetattr(pty.slave, TCSANOW, &t) != 0 || dup2(pty.slave, STDOUT_FILENO) < 0) _exit(101);
  struct Case {
    char const* line;
    int code;
    char const* text;
    speed_t speed;   // afterwards
  } const cases[] = {
      {"baudrate", CMD_OK, "Current baudrate: 9600\n", B9600},
      {"baudrate 115200", CMD_OK, "Current baudrate: 115200\n", B115200},
      {"baudrate 110", CMD_ILLEGAL_PARAM, "illegal baudrate, command ignored\nCurrent baudrate: 115200\n", B115200},
      {"baudrate 12345", CMD_ILLEGAL_PARAM, "illegal baudrate, command ignored\nCurrent baudrate: 115200\n", B115200},
      {"baudrate -9600", CMD_ILLEGAL_PARAM, "illegal baudrate, command ignored\nCurrent baudrate: 115200\n", B115200},
      {"baudrate 0", CMD_ILLEGAL_PARAM, "Illegal baudrate\nCurrent baudrate: 0\n", B115200},
      {"baudrate fast", CMD_ILLEGAL_PARAM, "'fast' is not a whole number\nIllegal baudrate\nCurrent baudrate: 0\n",
       B115200},
      {"baudrate 9600x", CMD_ILLEGAL_PARAM, "'9600x' is not a whole number\nIllegal baudrate\nCurrent baudrate: 0\n",
       B115200},
      {"baudrate 50", CMD_OK, "Current baudrate: 50\n", B50},
      {"baudrate 460800", CMD_OK, "Current baudrate: 460800\n", B460800},
      {"baudrate", CMD_OK, "Current baudrate: 460800\n", B460800},
  };
  int bad = 0;
  for (auto const& c : cases) {
    Result r = RunText(c.line);
    speed_t now = cfgetospeed(&(t = pty.Attr()));
    if (r.code != c.code || r.text != c.text || now != c.speed || cfgetispeed(&t) != c.speed) {
      fprintf(stderr, "%s -> %d [%s] speed %u\n", c.line, r.code, r.text.c_str(), static_cast<unsigned>(now));
      ++bad;
    }
  }
  _exit(bad);
}

void BaudrateWithoutATerminal() {
  InitCommands();
  int null = open("/dev/null", O_WRONLY);
  if (null < 0 || dup2(null, STDOUT_FILENO) < 0) _exit(100);
  int bad = 0;
  for (char const* line : {"baudrate", "baudrate 9600"}) {
    Result r = RunText(line);
    if (r.code != 4 || r.text != "baudrate: the console is not a terminal\n") {
      fprintf(stderr, "%s -> %d [%s]\n", line, r.code, r.text.c_str());
      ++bad;
    }
  }
  _exit(bad);
}

TEST(BaudrateTest, SetsTheConsoleTerminal) {
  ChooseDeathTestStyle();
  EXPECT_EXIT(BaudrateOnATerminal(), ::testing::ExitedWithCode(0), "");
}

TEST(BaudrateTest, FailsWhenTheConsoleIsNoTerminal) {
  ChooseDeathTestStyle();
  EXPECT_EXIT(BaudrateWithoutATerminal(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
