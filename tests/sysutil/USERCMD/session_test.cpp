// Shell sessions: prompt and result framing, line pieces, stream failures,
// the session thread on a pseudo-terminal, terminal control sequences.
#include "sysutil/USERCMD/session.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OS/log.h"
#include "tests/support/proc_counts.h"
#include "tests/support/log_records.h"
#include "tests/support/pty.h"
#include "OS/platform/platform.h"
#include "sysutil/USERCMD/stdcmds.h"
#include "sysutil/USERCMD/usercmd.h"

namespace {

// The node's MAC id, as the board support reports it, for the prompts.
int const kMacSetting = [] {
  setenv("ZEL_SIM_MACID", "17", 1);
  return 0;
}();

std::string const kPrompt = "17>\x1a";

// "zsecho <words>": prints the words, result = their number.
class SessEchoCmd : public UserCmd {
 public:
  SessEchoCmd() : UserCmd("zsecho", "<words>") {}
  int Execute(TokenList& w, FILE*, FILE* out) override {
    for (uint32_t i = 1; i < w.Count(); ++i) fprintf(out, i > 1 ? " %s" : "%s", w[i]);
    fputc('\n', out);
    return static_cast<int>(w.Count()) - 1;
  }
};

// "zslen <word>": prints the length of its first argument.
class SessLenCmd : public UserCmd {
 public:
  SessLenCmd() : UserCmd("zslen", "<word>") {}
  int Execute(TokenList& w, FILE*, FILE* out) override {
    fprintf(out, "len=%zu\n", w.Count() > 1 ? strlen(w[1]) : 0);
    return 0;
  }
};

void RegisterCommands() {
  static SessEchoCmd echo;
  static SessLenCmd len;
}

using Records = zeltest::LogRecords;

// Runs the session loop on an in-memory input; returns everything written.
std::string RunLoopOn(std::string const& input, UserCmdTask::End* why) {
  std::string copy = input;
  FILE* in = fmemopen(copy.data(), copy.size(), "r");
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  EXPECT_TRUE(in && out);
  *why = UserCmdTask::RunLoop(in, out, true, nullptr);
  fclose(in);
  fclose(out);
  std::string s(buf, len);
  free(buf);
  return s;
}

std::string Written(void (*write)(FILE*, int, char const*), int macid, char const* name) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  write(out, macid, name);
  fclose(out);
  std::string s(buf, len);
  free(buf);
  return s;
}

class SessionLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterCommands(); }
};

TEST_F(SessionLoopTest, PromptIsMacIdOfTheBoard) {
  EXPECT_EQ(zelplat::Identity().macid, 17);
  UserCmdTask::End why;
  EXPECT_EQ(RunLoopOn("zsecho a\n", &why), kPrompt + "a\n$1\n" + kPrompt);
}

TEST_F(SessionLoopTest, FramingOfLines) {
  struct Case {
    char const* input;
    std::string output;
  } const cases[] = {
      {"zsecho a b\n", kPrompt + "a b\n$2\n" + kPrompt},
      // Lines starting with LF or CR run nothing and print no result line.
      {"\n\r\n\rzsecho x\nzsecho y\n", kPrompt + kPrompt + kPrompt + kPrompt + "y\n$1\n" + kPrompt},
      {"nosuchcmd\n", kPrompt + "Unknown command: 'nosuchcmd'.\n$1\n" + kPrompt},
      // Comments and blank words do reach the shell: result 0.
      {"# note\n", kPrompt + "$0\n" + kPrompt},
      {"  \t\n", kPrompt + "$0\n" + kPrompt},
      // The last line may end without a newline.
      {"zsecho last", kPrompt + "last\n$1\n" + kPrompt},
  };
  for (auto const& c : cases) {
    UserCmdTask::End why;
    EXPECT_EQ(RunLoopOn(c.input, &why), c.output) << c.input;
    EXPECT_EQ(why, UserCmdTask::End::InputEof) << c.input;
  }
}

// A line of more than 119 characters is refused whole: no piece of it runs,
// not even a tail that reads as a command of its own, and the next line
// runs as usual.
TEST_F(SessionLoopTest, OverlongLineIsRefusedWhole) {
  std::string const x113(113, 'x');
  struct Case {
    std::string input;
    std::string output;
  } const cases[] = {
      // 119 characters: the longest line, with LF or CR LF.
      {"zslen " + x113 + "\n", kPrompt + "len=113\n$0\n" + kPrompt},
      {"zslen " + x113 + "\r\n", kPrompt + "len=113\n$0\n" + kPrompt},
      {"zslen " + x113, kPrompt + "len=113\n$0\n" + kPrompt},
      // 120 and 200 characters, then a good line.
      {"zslen " + x113 + "y\nzsecho ok\n", kPrompt + "line too long\n$3\n" + kPrompt + "ok\n$1\n" + kPrompt},
      {"zslen " + std::string(194, 'x') + "\nzsecho ok\n",
       kPrompt + "line too long\n$3\n" + kPrompt + "ok\n$1\n" + kPrompt},
      // A pasted line whose tail past the buffer is a command.
      {"zsecho " + std::string(112, 'p') + "zsecho tail\n", kPrompt + "line too long\n$3\n" + kPrompt},
      // An overlong last line without its line end.
      {"zslen " + std::string(300, 'x'), kPrompt + "line too long\n$3\n" + kPrompt},
  };
  for (auto const& c : cases) {
    UserCmdTask::End why;
    EXPECT_EQ(RunLoopOn(c.input, &why), c.output) << c.input;
  }
}

// Ctrl-C drops the line typed so far, as a terminal's interrupt does, and
// shows a fresh prompt on a new line; what follows it is a line of its own.
TEST_F(SessionLoopTest, CtrlCDropsTheLineTypedSoFar) {
  std::string const fresh = "\n" + kPrompt;
  struct Case {
    std::string input;
    std::string output;
  } const cases[] = {
      {"\x03zsecho a\n", kPrompt + fresh + "a\n$1\n" + kPrompt},
      {"zsecho half\x03zsecho b c\n", kPrompt + fresh + "b c\n$2\n" + kPrompt},
      // Ctrl-C then the line end (a terminal that sends both): one prompt more.
      {"zsecho gone\x03\nzsecho d\n", kPrompt + fresh + kPrompt + "d\n$1\n" + kPrompt},
      {"\x03\x03zsecho e\n", kPrompt + fresh + fresh + "e\n$1\n" + kPrompt},
      // At the last place of a full buffer, and in the tail of a refused line.
      {"zslen " + std::string(113, 'x') + "\x03zsecho f\n", kPrompt + fresh + "f\n$1\n" + kPrompt},
      {"zslen " + std::string(150, 'x') + "\x03zsecho g\n",
       kPrompt + "line too long\n$3\n" + kPrompt + "g\n$1\n" + kPrompt},
      {"zsecho end\x03", kPrompt + fresh},
  };
  for (auto const& c : cases) {
    UserCmdTask::End why;
    EXPECT_EQ(RunLoopOn(c.input, &why), c.output) << c.input;
  }
}

// The rest of a refused line is dropped also when it arrives with a later
// read (a slow client, a pipe written in pieces).
TEST_F(SessionLoopTest, RestOfARefusedLineArrivingLaterIsDropped) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FILE* in = fdopen(fds[0], "r");
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  std::thread writer([fd = fds[1]] {
    std::string head = "zsecho " + std::string(150, 'h');
    std::string tail = " zsecho tail\nzsecho next\n";
    EXPECT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(write(fd, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
    close(fd);
  });
  UserCmdTask::RunLoop(in, out, true, nullptr);
  writer.join();
  fclose(in);
  fclose(out);
  std::string got(buf, len);
  free(buf);
  EXPECT_EQ(got, kPrompt + "line too long\n$3\n" + kPrompt + "next\n$1\n" + kPrompt);
}

TEST_F(SessionLoopTest, PromptForms) {
  struct Case {
    int macid;
    std::string expect;
  } const cases[] = {
      {0, std::string("0>\x1a")},
      {63, std::string("63>\x1a")},
      {64, std::string("NODE-B>\x1a")},
      {255, std::string("NODE-B>\x1a")},
  };
  for (auto const& c : cases)
    EXPECT_EQ(Written(UserCmdTask::WritePrompt, c.macid, "NODE-B"), c.expect) << c.macid;
}

TEST_F(SessionLoopTest, NoSubAfterPromptOnStandardOutput) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  dup2(p[1], STDOUT_FILENO);
  UserCmdTask::WritePrompt(stdout, 17, "X");
  UserCmdTask::WritePrompt(stdout, 64, "X");
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(p[1]);
  char buf[32] = {};
  ssize_t n = read(p[0], buf, sizeof buf - 1);
  close(p[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "17>X>");
}

TEST_F(SessionLoopTest, FailingStreamsEndALossSession) {
  // A directory opens as a stream but every read fails; a stream opened for
  // reading fails every write.
  struct Case {
    char const* inPath;
    char const* outMode;
    UserCmdTask::End why;
  } const cases[] = {
      {"/dev/null", "w", UserCmdTask::End::InputEof},
      {"/", "w", UserCmdTask::End::InputError},
      {"/dev/null", "r", UserCmdTask::End::OutputError},
  };
  for (auto const& c : cases) {
    FILE* in = fopen(c.inPath, "r");
    FILE* out = fopen("/dev/null", c.outMode);
    ASSERT_TRUE(in && out);
    setvbuf(out, nullptr, _IONBF, 0);
    EXPECT_EQ(UserCmdTask::RunLoop(in, out, true, nullptr), c.why) << c.inPath;
    fclose(in);
    fclose(out);
  }
  EXPECT_STREQ(UserCmdTask::EndText(UserCmdTask::End::OutputError),
               "Error writing to output => Lost connection to client");
  EXPECT_STREQ(UserCmdTask::EndText(UserCmdTask::End::InputEof),
               "EOF on input => Client is closing user command session");
  EXPECT_STREQ(UserCmdTask::EndText(UserCmdTask::End::InputError),
               "Error reading input => Lost connection to client");
}

TEST_F(SessionLoopTest, ConsoleSessionRetriesAfterEndOfInput) {
  // Without the end-on-loss flag a failed read is retried (after a pause)
  // until the stop flag is set.
  std::atomic<bool> stop{false};
  FILE* in = fopen("/dev/null", "r");
  FILE* out = fopen("/dev/null", "w");
  ASSERT_TRUE(in && out);
  std::atomic<bool> done{false};
  UserCmdTask::End why = UserCmdTask::End::InputEof;
  std::thread t([&] {
    why = UserCmdTask::RunLoop(in, out, false, &stop);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load());
  stop = true;
  t.join();
  EXPECT_EQ(why, UserCmdTask::End::Stopped);
  fclose(in);
  fclose(out);
}

TEST_F(SessionLoopTest, NullStreamIsReportedAndNeverRuns) {
  struct Case {
    bool nullIn;
    char const* report;
  } const cases[] = {{true, "Check (pin != 0) failed"}, {false, "Check (pout != 0) failed"}};
  for (auto const& c : cases) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* mem = open_memstream(&buf, &len);
    FILE* dn = fopen("/dev/null", "r");
    ASSERT_TRUE(mem && dn);
    testing::internal::CaptureStderr();
    {
      UserCmdTask t("zsNull", 0, c.nullIn ? nullptr : dn, c.nullIn ? mem : nullptr,
                    UserCmdTask::kStackSize);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.report), std::string::npos) << err;
    // The stream given was closed by the task: no prompt was ever written.
    if (c.nullIn) {
      fclose(dn);
    } else {
      fclose(mem);
    }
    EXPECT_EQ(len, 0u);
    free(buf);
  }
}

// ------------------------------------------------------------------ session thread on a pty

using zeltest::Pty;

// A session that ends on a lost connection and deletes itself.
std::atomic<int> lossSessionsAlive{0};
class LossSession : public UserCmdTask {
 public:
  LossSession(FILE* in, FILE* out) : UserCmdTask("zsLoss", 0, in, out, kStackSize, true) {
    lossSessionsAlive++;
    ReleaseStart();
  }
  ~LossSession() override { lossSessionsAlive--; }
};

bool WaitForZero(std::atomic<int> const& n, int timeoutMs = 10000) {
  for (int i = 0; i < timeoutMs / 10 && n.load() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return n.load() == 0;
}

using zeltest::ThreadCount;

// Waits until the process runs at most n threads.
bool WaitForThreads(size_t n, int timeoutMs = 10000) {
  for (int i = 0; i < timeoutMs / 10 && ThreadCount() > n; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return ThreadCount() <= n;
}

TEST_F(SessionLoopTest, ConsoleLikeSessionGoesOnAfterEndOfFile) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  FILE* in;
  FILE* out;
  pty.Streams(&in, &out);
  auto* task = new UserCmdTask("zsCons", 0, in, out, UserCmdTask::kStackSize);
  ASSERT_TRUE(pty.ReadUntil(kPrompt));
  EXPECT_TRUE(pty.Send("zsecho one\n"));
  // The terminal turns each newline into CR LF.
  ASSERT_TRUE(pty.ReadUntil("\r\none\r\n$1\r\n" + kPrompt)) << pty.got;
  // Ctrl-D: end of file for the session, which reads again.
  EXPECT_TRUE(pty.Send("\x04"));
  EXPECT_TRUE(pty.Send("zsecho two\n"));
  ASSERT_TRUE(pty.ReadUntil("\r\ntwo\r\n$1\r\n" + kPrompt)) << pty.got;
  // With the master gone every read fails; the owner can stop it now.
  pty.CloseMaster();
  delete task;
}

// "zsrun": counts its runs.
std::atomic<int> zsRuns{0};
class SessRunCmd : public UserCmd {
 public:
  SessRunCmd() : UserCmd("zsrun", "") {}
  int Execute(TokenList&, FILE*, FILE*) override {
    ++zsRuns;
    return 0;
  }
};

TEST_F(SessionLoopTest, EndingTheSessionWakesItsSleepAndStopsRepeats) {
  static SessRunCmd* run = new SessRunCmd;
  (void)run;
  SleepCmdInit();
  RepeatCmdInit();
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  FILE* in;
  FILE* out;
  pty.Streams(&in, &out);
  auto* task = new UserCmdTask("zsEnd", 0, in, out, UserCmdTask::kStackSize);
  ASSERT_TRUE(pty.ReadUntil(kPrompt));
  pty.got.clear();
  EXPECT_TRUE(pty.Send("sleep 4294967294\n"));
  ASSERT_TRUE(pty.ReadUntil("sleep 4294967294\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(pty.got.find("$0"), std::string::npos) << "did not sleep";
  task->EndSession();
  if (!pty.ReadUntil("$0\r\n" + kPrompt, 2000)) {
    ADD_FAILURE() << "the sleep went on: " << pty.got;
    return;   // the session is left behind
  }
  // Ended for good: a repeat whose output is discarded stops after one run,
  // and later sleeps return at once.
  pty.got.clear();
  zsRuns = 0;
  EXPECT_TRUE(pty.Send("!repeat 100000 zsrun\nsleep 4294967294\nzsecho done\n"));
  EXPECT_TRUE(pty.ReadUntil("done\r\n$1\r\n" + kPrompt, 2000)) << pty.got;
  EXPECT_EQ(zsRuns.load(), 1);
  pty.CloseMaster();
  delete task;
}

TEST_F(SessionLoopTest, LossSessionEndsLogsAndDeletesItself) {
  char const* eof = "EOF on input => Client is closing user command session";
  char const* error = "Error reading input => Lost connection to client";
  struct Case {
    bool closeMaster;   // else Ctrl-D
    std::vector<char const*> texts;
  } const cases[] = {
      {false, {eof}},
      // A slave whose master has gone reads an error, or end of file once
      // the terminal has been hung up.
      {true, {error, eof}},
  };
  for (auto const& c : cases) {
    Records log;
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    FILE* in;
    FILE* out;
    pty.Streams(&in, &out);
    size_t threads = ThreadCount();
    new LossSession(in, out);
    ASSERT_TRUE(pty.ReadUntil(kPrompt));
    if (c.closeMaster) {
      pty.CloseMaster();
    } else {
      EXPECT_TRUE(pty.Send("\x04"));
    }
    EXPECT_TRUE(WaitForZero(lossSessionsAlive)) << c.closeMaster;
    // The object is gone before its thread: wait for the thread to end too,
    // so that no session is still tearing down when the next case starts or
    // the process exits.
    EXPECT_TRUE(WaitForThreads(threads)) << c.closeMaster;
    EXPECT_TRUE(Log::Flush(10000));
    bool found = false;
    for (char const* t : c.texts) found = found || log.WaitFor("zsLoss", t, 0);
    EXPECT_TRUE(found) << c.closeMaster;
  }
}

// ------------------------------------------------------------------ terminal helpers

TEST(TerminalTest, SequencesOnlyOnATerminal) {
  struct Case {
    void (*call)(FILE*);
    char const* seq;
  } const cases[] = {
      {terminal_ClearScreen, "\x1b[2J"},
      {terminal_CursorHome, "\x1b[H"},
      {terminal_ClearRestOfLine, "\x1b[K"},
      {terminal_CursorUp, "\x1b[1A"},
      {terminal_CursorDown, "\x1b[1B"},
      {terminal_CursorLeft, "\x1b[1D"},
      {terminal_CursorRight, "\x1b[1C"},
      {[](FILE* f) { terminal_CursorSet(f, 5, 12); }, "\x1b[12;5H"},
  };
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  FILE* tty = fdopen(dup(pty.slave), "w");
  char* buf = nullptr;
  size_t len = 0;
  FILE* mem = open_memstream(&buf, &len);
  ASSERT_TRUE(tty && mem);
  for (auto const& c : cases) {
    pty.got.clear();
    c.call(tty);
    EXPECT_TRUE(pty.ReadUntil(c.seq, 5000));
    EXPECT_EQ(pty.got, c.seq);
    c.call(mem);
    c.call(nullptr);
  }
  fclose(tty);
  fclose(mem);
  EXPECT_EQ(len, 0u);
  free(buf);
}

}  // namespace
