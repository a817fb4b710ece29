// Exit-handler chain, fatal report, fault and Ctrl-C handlers. Everything that
// ends the process or changes signal handling runs in a death-test child.
#include "OS/exchandler.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OS/clock.h"
#include "OS/threads.h"
#include "lib/core/sys/zel_assert.h"
#include "tests/lib/core/sys/sys_test_util.h"

using namespace zeltest;

namespace {

using ::testing::ExitedWithCode;

// ------------------------------------------------------------ in-process

std::vector<std::string> calls;
linuxExitHandler prevA = nullptr;
linuxExitHandler prevB = nullptr;

int HandlerA(char const* reason) {
  calls.push_back(std::string("A:") + (reason ? reason : "null"));
  return prevA(reason);
}
int HandlerB(char const* reason) {
  calls.push_back(std::string("B:") + (reason ? reason : "null"));
  return prevB(reason);
}

TEST(ExitChain, NullReasonRunsTheChainNewestFirstAndReturns) {
  EXPECT_EQ(linuxExceptionHandler(nullptr), 0);

  calls.clear();
  prevA = linuxHandlerInstall(HandlerA);
  prevB = linuxHandlerInstall(HandlerB);
  EXPECT_EQ(prevB, HandlerA);
  EXPECT_EQ(linuxExceptionHandler(nullptr), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"B:null", "A:null"}));

  EXPECT_EQ(linuxHandlerInstall(prevA), HandlerB);
}

// ------------------------------------------------------------ children

class FatalPath : public FatalDir {};

// Writes a marker on standard error, then calls on.
linuxExitHandler prevMarkA = nullptr;
linuxExitHandler prevMarkB = nullptr;
int MarkA(char const* reason) {
  if (write(2, "A\n", 2) < 0) _exit(98);
  return prevMarkA(reason);
}
int MarkB(char const* reason) {
  if (write(2, "B\n", 2) < 0) _exit(98);
  return prevMarkB(reason);
}

TEST_F(FatalPath, InstalledHandlersRunNewestFirstThenTheDumpEndsTheProcess) {
  EXPECT_EXIT(
      {
        EnterChild();
        prevMarkA = linuxHandlerInstall(MarkA);
        prevMarkB = linuxHandlerInstall(MarkB);
        linuxExceptionHandler("boom");
      },
      ExitedWithCode(255), "B\nA\n\n\\*\\* Exception in task [^\n]* ; boom\n");
  std::string dump = TakeDump();
  EXPECT_NE(dump.find("\n** Obtained "), std::string::npos) << dump;
  EXPECT_NE(dump.find(" stack frames\n"), std::string::npos) << dump;
  EXPECT_EQ(dump.substr(dump.size() < 5 ? 0 : dump.size() - 5), "\n**\n\n");
}

// A page that faults on any access; neither sanitizer checks it beforehand.
volatile int* FaultAddress() {
  static void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return static_cast<volatile int*>(page);
}

void* FaultInThreadX(void*) {
  linuxHlpTaskNameSet(linuxHlpTaskCurrent(), "X");
  *FaultAddress() = 1;
  return nullptr;
}

TEST_F(FatalPath, SegmentationFaultInNamedThreadWritesTheDump) {
  EXPECT_EXIT(
      {
        EnterChild();
        linuxOsInit();
        FaultAddress();
        pthread_t th;
        pthread_create(&th, nullptr, FaultInThreadX, nullptr);
        pthread_join(th, nullptr);
      },
      ExitedWithCode(255), "\\*\\* Exception in task X ; exception \\(signal\\) 11 caught !\n");
  std::string dump = TakeDump();
  EXPECT_EQ(FirstNonEmptyLine(dump), "** Exception in task X ; exception (signal) 11 caught !");
  EXPECT_EQ(DumpFiles(), 0);
}

// A handler that neither ends the process nor calls on must not make a fault
// return into the faulting code (it would fault again for ever).
int StopChain(char const*) {
  if (write(2, "stopped\n", 8) < 0) _exit(98);
  return 0;
}

TEST_F(FatalPath, FaultEndsTheProcessEvenWhenTheChainReturns) {
  EXPECT_EXIT(
      {
        EnterChild();
        linuxOsInit();
        linuxHandlerInstall(StopChain);
        *FaultAddress() = 1;
      },
      ExitedWithCode(255), "stopped\n\n\\*\\* Exception in task Main ; exception \\(signal\\) 11 caught !\n");
  EXPECT_EQ(CountOf(TakeDump(), "** Exception in task"), 1);
}

TEST_F(FatalPath, ChainThatReturnsLeavesTheProcessRunning) {
  EXPECT_EXIT(
      {
        EnterChild();
        linuxHandlerInstall(StopChain);
        int first = linuxExceptionHandler("one");
        // Not taken for a fault inside the chain: the chain runs again.
        int second = linuxExceptionHandler("two");
        _exit(first == 0 && second == 0 ? 0 : 1);
      },
      ExitedWithCode(0), "stopped\nstopped\n");
  EXPECT_EQ(DumpFiles(), 0);
}

// A second fatal report from inside the chain (a fault, or an assertion in an
// exit handler) writes the report at once instead of running the chain again.
linuxExitHandler prevFaulty = nullptr;
std::atomic<int> faultyMode{0};
int FaultyHandler(char const* reason) {
  if (write(2, "in handler\n", 11) < 0) _exit(98);
  if (faultyMode == 0)
    *FaultAddress() = 1;
  else
    _AssertFailed("h.cpp", 1, "inner");
  return prevFaulty(reason);
}

TEST_F(FatalPath, FatalErrorInsideTheChainEndsWithOneReport) {
  struct Case {
    int mode;
    char const* reason;
  };
  Case const cases[] = {
      {0, "exception (signal) 11 caught !"},
      {1, "h.cpp(1) : Assert (inner) failed\n"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EXIT(
        {
          EnterChild();
          linuxOsInit();
          faultyMode = c.mode;
          prevFaulty = linuxHandlerInstall(FaultyHandler);
          linuxExceptionHandler("first");
        },
        ExitedWithCode(255), "^in handler\n\n\\*\\* Exception in task Main ; ");
    std::string dump = TakeDump();
    EXPECT_EQ(CountOf(dump, "** Exception in task"), 1) << dump;
    EXPECT_NE(dump.find(std::string("** Exception in task Main ; ") + c.reason), std::string::npos)
        << dump;
    EXPECT_NE(dump.find("\n** while handling: first\n"), std::string::npos) << dump;
  }
}

// While one thread runs the chain, a fatal report of another thread waits:
// the report is the first thread's, written once.
linuxExitHandler prevSlow = nullptr;
std::atomic<int> stage{0};
void WaitStage(int s) {
  for (int i = 0; i < 5000 && stage.load() < s; ++i) usleep(1000);
}
int SlowHandler(char const* reason) {
  if (strcmp(reason, "first") == 0) {
    stage = 1;
    WaitStage(2);
    usleep(200000);   // the other thread reaches its fatal call meanwhile
  }
  return prevSlow(reason);
}

TEST_F(FatalPath, FatalReportOfAnotherThreadWaitsForTheChain) {
  EXPECT_EXIT(
      {
        EnterChild();
        prevSlow = linuxHandlerInstall(SlowHandler);
        std::thread other([] {
          linuxHlpTaskNameSet(linuxHlpTaskCurrent(), "Other");
          WaitStage(1);
          stage = 2;
          linuxExceptionHandler("second");
        });
        other.detach();
        linuxHlpTaskNameSet(linuxHlpTaskCurrent(), "Owner");
        linuxExceptionHandler("first");
      },
      ExitedWithCode(255), "\\*\\* Exception in task Owner ; first\n");
  std::string dump = TakeDump();
  EXPECT_EQ(CountOf(dump, "** Exception in task"), 1) << dump;
  EXPECT_EQ(dump.find("second"), std::string::npos) << dump;
}

TEST_F(FatalPath, TerminateRunsTheChain) {
  EXPECT_EXIT(
      {
        EnterChild();
        linuxOsInit();
        std::terminate();
      },
      ExitedWithCode(255), "\\*\\* Exception in task Main ; terminate handler called\n");
  EXPECT_NE(TakeDump().find("terminate handler called"), std::string::npos);
}

// Stack overflow: reported from the alternate signal stack.
volatile int stopDepth = -1;
int Deep(int n) {
  volatile char pad[512];
  pad[n % 512] = static_cast<char>(n);
  if (n == stopDepth) return 0;
  return Deep(n + 1) + pad[(n * 7) % 512];
}

void* OverflowInThread(void*) {
  linuxFaultStackInstall();
  linuxHlpTaskNameSet(linuxHlpTaskCurrent(), "Deep");
  return reinterpret_cast<void*>(static_cast<intptr_t>(Deep(0)));
}

TEST_F(FatalPath, StackOverflowIsReported) {
  EXPECT_EXIT(
      {
        EnterChild();
        linuxOsInit();
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 512 * 1024);
        pthread_t th;
        pthread_create(&th, &attr, OverflowInThread, nullptr);
        pthread_join(th, nullptr);
      },
      ExitedWithCode(255), "\\*\\* Exception in task Deep ; exception \\(signal\\) 11 caught !\n");
  EXPECT_EQ(FirstNonEmptyLine(TakeDump()), "** Exception in task Deep ; exception (signal) 11 caught !");
}

// The report never goes through a link another user planted at its name;
// its text still reaches standard error.
TEST_F(FatalPath, DumpIsNeverWrittenThroughALink) {
  std::string const outside = dir + "/outside";
  WriteFile(outside, "keep\n");
  EXPECT_EXIT(
      {
        EnterChild();
        std::string name = "exc_dump_" + std::to_string(getpid());
        if (symlink("outside", name.c_str()) != 0) _exit(96);
        linuxExceptionHandler("linked");
      },
      ExitedWithCode(255), "\\*\\* Exception in task [^\n]* ; linked\n");
  EXPECT_EQ(ReadFile(outside), "keep\n");
  std::string pid = ReadFile(dir + "/pid");
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  struct stat st;
  ASSERT_EQ(lstat((dir + "/exc_dump_" + pid).c_str(), &st), 0) << pid;
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  unlink((dir + "/exc_dump_" + pid).c_str());
  unlink((dir + "/pid").c_str());
}

// Under the program's file-creation mask 0 the report is made 0644.
TEST_F(FatalPath, DumpIsMadeWithMode0644) {
  EXPECT_EXIT(
      {
        EnterChild();
        umask(0);
        linuxExceptionHandler("plain");
      },
      ExitedWithCode(255), "; plain\n");
  std::string pid = ReadFile(dir + "/pid");
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  struct stat st;
  ASSERT_EQ(lstat((dir + "/exc_dump_" + pid).c_str(), &st), 0) << pid;
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(FirstNonEmptyLine(TakeDump()).find("** Exception in task"), 0u);
}

// A report that does not fit the process's file-size limit (as on a full
// disk) still ends the process with its report: standard error says that
// the file is cut and gets the whole report. The limited process is a
// child of the death test's, which copies its standard error (a pipe) into
// the death test's own: the limit would cut that file too.
TEST_F(FatalPath, DumpBeyondTheFileSizeLimitReachesStandardErrorWhole) {
  EXPECT_EXIT(
      {
        int p[2];
        if (pipe(p) != 0) _exit(95);
        pid_t const limited = fork();
        if (limited == 0) {
          EnterChild();
          if (dup2(p[1], 2) != 2) _exit(94);
          close(p[0]);
          close(p[1]);
          linuxOsInit();
          struct rlimit small {};
          small.rlim_cur = small.rlim_max = 40;
          if (setrlimit(RLIMIT_FSIZE, &small) != 0) _exit(96);
          linuxExceptionHandler("too big");
        }
        close(p[1]);
        char buf[4096];
        ssize_t n;
        while ((n = read(p[0], buf, sizeof buf)) > 0)
          if (write(2, buf, static_cast<size_t>(n)) != n) break;
        int status = 0;
        if (limited < 0 || waitpid(limited, &status, 0) != limited) _exit(93);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
      },
      ExitedWithCode(255),
      "exc_dump_[0-9]+ cannot be written whole: File too large\n\n\\*\\* Exception in task [^\n]* ; too "
      "big\n\n\\*\\* Obtained [0-9]+ stack frames\n");
  EXPECT_EQ(TakeDump().size(), 40u);
}

TEST_F(FatalPath, CtrlCIsOnlyTimeStamped) {
  EXPECT_EXIT(
      {
        EnterChild();
        linuxHlpClockManual(true, int64_t(5000) * 1000000);
        uint32_t start = linuxHlpClockMs();
        linuxOsInit();
        bool ok = LastCtrlC() == start - 30000u;
        linuxHlpClockAdvanceMs(1234);
        raise(SIGINT);
        ok = ok && LastCtrlC() == start + 1234;
        linuxHlpClockAdvanceMs(100);
        raise(SIGINT);
        ok = ok && LastCtrlC() == start + 1334;
        _exit(ok ? 0 : 1);
      },
      ExitedWithCode(0), "");
}

}  // namespace
