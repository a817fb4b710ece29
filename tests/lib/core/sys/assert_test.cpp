// Assertion and check reports: texts, the assert log file, and that the fatal
// ones go through the exit-handler chain.
#include "lib/core/sys/zel_assert.h"

#include <pthread.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "OS/exchandler.h"
#include "OS/threads.h"
#include "tests/lib/core/sys/sys_test_util.h"
#include "OS/locks.h"

using namespace zeltest;

namespace {

// Opening a log file writes this header first, so every expected log starts with it, even when the
// report itself is not logged.
char const kLogStart[] = "=================== LOG START ==================\n";

// Each test gets its own scratch directory for log files, and TearDown switches file logging off
// so no later test keeps writing to this test's file.
class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = scratch.path;
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override { AssertSetLogFile(nullptr); }
  ScratchDir scratch;
  std::string dir;
};

// A thread that stays alive, named, while a report names it.
class NamedThread {
 public:
  // The thread blocks on cv until stop is set, so it stays alive and keeps its name while a report
  // looks that name up by id.
  explicit NamedThread(char const* name) {
    th = std::thread([this] {
      std::unique_lock<Mutex> lk(m);
      cv.wait(lk, [this] { return stop; });
    });
    linuxHlpTaskNameSet(th.native_handle(), name);
  }
  // stop is set under the lock before notify_all so the wait predicate cannot miss it; the id is
  // taken before join and handed to linuxHlpTaskDestroy afterwards.
  ~NamedThread() {
    pthread_t id = th.native_handle();
    {
      std::lock_guard<Mutex> lk(m);
      stop = true;
    }
    cv.notify_all();
    th.join();
    linuxHlpTaskDestroy(id);
  }
  unsigned long Id() { return static_cast<unsigned long>(th.native_handle()); }

 private:
  Mutex m;
  std::condition_variable_any cv;
  bool stop = false;
  std::thread th;
};

TEST_F(ReportTest, NonFatalReportsGoToStderrAndTheLogFile) {
  NamedThread other("OtherTask");
  linuxHlpTaskNameSet(linuxHlpTaskCurrent(), "ReportTask");
  std::string enoent = strerror(ENOENT);

  struct Case {
    char const* name;
    std::function<void()> report;
    std::string line;
    bool toLog;
  };
  Case const cases[] = {
      {"check", [] { _CheckFailed("a/b.cpp", 12, "x > 0"); }, "a/b.cpp(12) : Check (x > 0) failed\n",
       true},
      {"check errno",
       [] {
         // errno is set just before the call because the report prints its number and strerror
         // text.
         errno = ENOENT;
         _CheckErrnoFailed("c.cpp", 3, "open(p) >= 0");
       },
       "c.cpp(3) : error 2: " + enoent + ". Check (open(p) >= 0) failed\n", true},
      {"internal error", [] { _InternalError("ZelApp", 269, "device missing"); },
       "ZelApp(269) : INTERNAL ERROR: device missing\n", true},
      {"reentrancy check", [&other] { _ReentrancyCheckFailed("r.cpp", 9, other.Id()); },
       "r.cpp(9) : Reentrancy check failed, task A: 'OtherTask' task B: 'ReportTask'\n", true},
      {"todo", [] { _ToDo("t.cpp", 1, "later"); }, "t.cpp(1) : TODO: later\n", false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string log = dir + "/" + c.name + ".log";
    ASSERT_TRUE(AssertSetLogFile(log.c_str()));
    // Capture starts after AssertSetLogFile, so the "Logging ... to" line it prints is not part of
    // the compared text.
    StderrCapture err(dir);
    c.report();
    err.Restore();
    EXPECT_EQ(err.Text(), c.line);
    EXPECT_EQ(ReadFile(log), std::string(kLogStart) + (c.toLog ? c.line : ""));
  }
}

// With no log file a failed Check prints exactly one line and returns; a holding Check prints
// nothing, so the text has one newline.
TEST_F(ReportTest, CheckWithoutLogFilePrintsOneLineAndReturns) {
  ASSERT_TRUE(AssertSetLogFile(nullptr));
  StderrCapture err(dir);
  Check(1 + 1 == 3);
  Check(2 > 1);   // holds: no report
  err.Restore();
  std::string text = err.Text();
  EXPECT_EQ(CountOf(text, "\n"), 1);
  EXPECT_NE(text.find(") : Check (1 + 1 == 3) failed\n"), std::string::npos) << text;
}

// A failed AssertSetLogFile prints why, and later reports go to no file: the earlier log keeps
// only its header.
TEST_F(ReportTest, SetLogFileInMissingDirectoryFailsAndSwitchesLoggingOff) {
  std::string good = dir + "/good.log";
  ASSERT_TRUE(AssertSetLogFile(good.c_str()));
  std::string bad = dir + "/missing/assert.log";
  StderrCapture err(dir);
  EXPECT_FALSE(AssertSetLogFile(bad.c_str()));
  _CheckFailed("f.cpp", 1, "after");
  err.Restore();
  EXPECT_NE(err.Text().find("sys\\Assert\\AssertBase: Failed to open " + bad +
                            " for logging of Internal Errors and failed Checks\n"),
            std::string::npos)
      << err.Text();
  EXPECT_EQ(ReadFile(good), kLogStart);   // the earlier file got nothing more
  EXPECT_FALSE(FileExists(bad));
}

// The log is opened for appending (the earlier line stays, a new header follows), and the path is
// copied, so overwriting the caller's buffer changes nothing.
TEST_F(ReportTest, SetLogFileAppendsAndKeepsItsOwnCopyOfThePath) {
  std::string log = dir + "/assert.log";
  {
    std::ofstream out(log);
    out << "earlier\n";
  }
  char path[256];
  snprintf(path, sizeof path, "%s", log.c_str());
  StderrCapture err(dir);
  ASSERT_TRUE(AssertSetLogFile(path));
  // The caller's buffer is reused: reports still go to the file set.
  snprintf(path, sizeof path, "%s/other.log", dir.c_str());
  _InternalError("g.cpp", 5, "kept");
  err.Restore();
  EXPECT_EQ(ReadFile(log), std::string("earlier\n") + kLogStart + "g.cpp(5) : INTERNAL ERROR: kept\n");
  EXPECT_FALSE(FileExists(path));
  EXPECT_EQ(FirstNonEmptyLine(err.Text()),
            "sys\\Assert\\AssertBase: Logging Internal Errors and failed Checks to " + log);
}

// Fatal reports hand their text to the exit chain; a handler that does not
// call on keeps the process alive, so the text can be seen here.
std::string chainText;
// Returning 0 without calling the previous handler ends the chain here, so the fatal report
// returns and the test continues.
int RecordingHandler(char const* reason) {
  chainText = reason ? reason : "(null)";
  return 0;
}

TEST_F(ReportTest, FatalReportsHandTheirTextToTheExitChain) {
  NamedThread other("First");
  linuxHlpTaskNameSet(linuxHlpTaskCurrent(), "Second");
  std::string eacces = strerror(EACCES);
  struct Case {
    char const* name;
    std::function<void()> report;
    std::string text;
  };
  // The Assert macro sits on the line after this one, so its __LINE__ equals assertLine in the
  // expected text.
  int const assertLine = __LINE__ + 1;
  auto assertCall = [] { Assert(1 == 2); };
  Case const cases[] = {
      {"assert macro", assertCall,
       std::string(__FILE__) + "(" + std::to_string(assertLine) + ") : Assert (1 == 2) failed\n"},
      {"assert", [] { _AssertFailed("a.cpp", 10, "p != 0"); }, "a.cpp(10) : Assert (p != 0) failed\n"},
      {"not implemented", [] { _AssertNotImplemented("n.cpp", 4, "rewind"); },
       "n.cpp(4) : rewind not implemented\n"},
      {"errno",
       [] {
         errno = EACCES;
         _AssertErrnoFailed("e.cpp", 8, "write(fd) == n");
       },
       "e.cpp(8) : error 13: " + eacces + ". Assert (write(fd) == n) failed\n"},
      {"reentrancy", [&other] { _ReentrancyAssertionFailed("q.cpp", 2, other.Id()); },
       "q.cpp(2) : Reentrancy assertion failed, 1st task:First 2nd task:Second\n"},
  };
  // The recording handler is installed only around the cases, and the previous one is put back at
  // the end.
  linuxExitHandler previous = linuxHandlerInstall(RecordingHandler);
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    chainText.clear();
    c.report();
    EXPECT_EQ(chainText, c.text);
  }
  chainText.clear();
  Assert(2 > 1);   // holds: the chain is not called
  EXPECT_EQ(chainText, "");
  linuxHandlerInstall(previous);
}

class FatalReportTest : public FatalDir {};

// In the child the working directory is the scratch directory; the process exits with 255 and an
// exception line on stderr, and the dump it leaves there must hold the same report.
TEST_F(FatalReportTest, AssertEndsTheProcessWithTheDump) {
  EXPECT_EXIT(
      {
        EnterChild();
        _AssertFailed("m.cpp", 7, "ready");
      },
      ::testing::ExitedWithCode(255), "\\*\\* Exception in task [^\n]* ; m\\.cpp\\(7\\) : Assert \\(ready\\) failed");
  EXPECT_NE(TakeDump().find("m.cpp(7) : Assert (ready) failed"), std::string::npos);
}

}  // namespace
