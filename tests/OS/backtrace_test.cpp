// Back-traces of the caller and of other threads.

#include "OS/backtrace.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/OS/os_test_util.h"
#include "tests/support/wait_until.h"

namespace {

using namespace ostest;
using zeltest::WaitUntil;

// ------------------------------------------------------------------ back-traces

namespace {
std::string BackTrace(pthread_t t) {
  FILE* f = tmpfile();
  if (!f) return "tmpfile failed";
  linuxHlpTaskBackTraceShow(t, f);
  std::string s = ReadAll(f);
  fclose(f);
  return s;
}
bool UnderQemu() {
  char const* q = getenv("ZEL_UNDER_QEMU");
  return q && strcmp(q, "1") == 0;
}
}  // namespace

TEST(BackTrace, OfTheCaller) {
  std::string s = BackTrace(0);
  EXPECT_NE(s.find('\n'), std::string::npos);
  EXPECT_EQ(s.find("no backtrace found"), std::string::npos) << s;
}

// Skipped under qemu-user, which does not unwind from a signal handler on
// another thread reliably.
TEST(BackTrace, OfAnotherThread) {
  if (UnderQemu()) GTEST_SKIP() << "back-traces of other threads under qemu-user";
  Parked p("bt-target");
  ASSERT_TRUE(WaitUntil([&] { return strcmp(linuxHlpTaskStatusGet(p.tid), "semwait") == 0; }));
  for (int i = 0; i < 3; ++i) {
    std::string s = BackTrace(p.tid);
    EXPECT_NE(s.find('\n'), std::string::npos);
    EXPECT_EQ(s.find("backtracing ;"), std::string::npos) << s;
  }
}

// A target that does not answer times out; the guard is usable afterwards
// and no late answer is mistaken for a later request.
TEST(BackTrace, UnansweredRequestTimesOut) {
  struct Deaf {
    linuxHlpSem* go = linuxHlpSemCreate(0, 1);
    std::atomic<bool> ready{false};
    static void* Entry(void* arg) {
      Deaf* d = static_cast<Deaf*>(arg);
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGUSR1);
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      d->ready = true;
      linuxHlpSemWait(d->go, -1);
      return nullptr;   // the pending signal dies with the thread
    }
  } deaf;
  pthread_t t = linuxHlpTaskCreate("bt-deaf", Deaf::Entry, &deaf, 0, 0);
  ASSERT_TRUE(WaitUntil([&] { return deaf.ready.load(); }));
  std::string s = BackTrace(t);
  EXPECT_NE(s.find("backtracing ; timeout waiting for signal handler"), std::string::npos) << s;
  EXPECT_NE(s.find("backtracing ; no backtrace found"), std::string::npos) << s;
  linuxHlpSemSignal(deaf.go);
  linuxHlpTaskWait(t);

  // A thread that has ended is refused without a signal.
  s = BackTrace(t);
  EXPECT_NE(s.find("backtracing ; pthread_sigqueue failed : "), std::string::npos) << s;
  linuxHlpTaskDestroy(t);
  linuxHlpSemDestroy(deaf.go);

  if (UnderQemu()) return;
  Parked p("bt-after");
  ASSERT_TRUE(WaitUntil([&] { return strcmp(linuxHlpTaskStatusGet(p.tid), "semwait") == 0; }));
  s = BackTrace(p.tid);
  EXPECT_EQ(s.find("backtracing ;"), std::string::npos) << s;
}

}  // namespace
