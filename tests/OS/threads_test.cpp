// Thread records (names, states, list, CPU times) and priorities.

#include "OS/threads.h"
#include "OS/clock.h"

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "OS/exchandler.h"
#include "OS/locks.h"
#include "OS/syswrap.h"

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

// ------------------------------------------------------------------ thread records

TEST(ThreadRecords, NamesOfCreatedUnnamedAndRenamedThreads) {
  Parked named("rec-named");
  EXPECT_STREQ(linuxHlpTaskName(named.tid), "rec-named");

  Parked longName("a-thread-name-longer-than-thirty-one-characters");
  // A record keeps at most 31 characters, so the longer name comes back as its first 31.
  EXPECT_STREQ(linuxHlpTaskName(longName.tid), "a-thread-name-longer-than-thirt");

  // The operating system knows a created thread by its name, cut to the 15
  // characters it keeps.
  struct OsCase {
    pthread_t tid;
    char const* expect;
  } const osCases[] = {{named.tid, "rec-named"}, {longName.tid, "a-thread-name-l"}};
  for (auto const& c : osCases) {
    char os[32] = "";
    // The name is polled until it matches, and the failure message shows the last OS name read.
    ASSERT_TRUE(WaitUntil([&] { return pthread_getname_np(c.tid, os, sizeof os) == 0 && strcmp(os, c.expect) == 0; }))
        << "OS name \"" << os << "\", expected \"" << c.expect << "\"";
  }

  // This thread is started by std::thread, not through linuxHlpTaskCreate. Its record gets a
  // default name built from its pthread_t with "tid:%p".
  std::atomic<pthread_t> started{0};
  std::atomic<bool> release{false};
  std::thread t([&] {
    started = pthread_self();
    while (!release) linuxHlpSleep(1);
  });
  ASSERT_TRUE(WaitUntil([&] { return started.load() != 0; }));
  pthread_t plain = started;
  char expect[40];
  snprintf(expect, sizeof expect, "tid:%p", reinterpret_cast<void*>(plain));
  EXPECT_STREQ(linuxHlpTaskName(plain), expect);
  // Renaming replaces the default name in the record.
  linuxHlpTaskNameSet(plain, "renamed");
  EXPECT_STREQ(linuxHlpTaskName(plain), "renamed");
  release = true;
  t.join();
  // The joined thread's record stays until it is destroyed explicitly.
  linuxHlpTaskDestroy(plain);
}

// block_state sets the caller's status for its scope and puts back the previous one on exit. A
// null status reads as "running".
TEST(ThreadRecords, StatusOfCallerOtherAndBlockedThreads) {
  EXPECT_STREQ(linuxHlpTaskStatusGet(0), "running");
  {
    block_state bs("custom");
    EXPECT_STREQ(linuxHlpTaskStatusGet(0), "custom");
    {
      block_state inner(nullptr);
      EXPECT_STREQ(linuxHlpTaskStatusGet(0), "running");
    }
    EXPECT_STREQ(linuxHlpTaskStatusGet(0), "custom");
  }
  EXPECT_STREQ(linuxHlpTaskStatusGet(0), "running");

  // Another thread that is not blocked is "runable".
  std::atomic<bool> spin{true};
  std::atomic<pthread_t> busy{0};
  std::thread t([&] {
    // Clearing its own status first gives the thread a record before it publishes its id.
    linuxHlpTaskStatusSet(0, nullptr);
    busy = pthread_self();
    // The thread busy-waits instead of sleeping, so it never enters a call that would show a
    // blocked status.
    while (spin) {
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return busy.load() != 0; }));
  // Another thread that is not blocked reads "runable", as spelled here, while the caller reads
  // "running".
  EXPECT_STREQ(linuxHlpTaskStatusGet(busy), "runable");
  spin = false;
  t.join();
  linuxHlpTaskDestroy(busy);

  // Blocked threads show what they wait for.
  Parked p("rec-status");
  EXPECT_TRUE(WaitUntil([&] { return strcmp(linuxHlpTaskStatusGet(p.tid), "semwait") == 0; }));
}

// wrap_read shows "read" while it blocks on the empty pipe. The one-byte write then lets it
// return.
TEST(ThreadRecords, BlockingWrappersShowTheirCall) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::atomic<pthread_t> reader{0};
  char got = 0;
  ssize_t n = 0;
  std::thread t([&] {
    reader = pthread_self();
    n = wrap_read(fds[0], &got, 1);
  });
  ASSERT_TRUE(WaitUntil([&] {
    return reader.load() != 0 && strcmp(linuxHlpTaskStatusGet(reader), "read") == 0;
  }));
  EXPECT_EQ(wrap_write(fds[1], "x", 1), 1);
  t.join();
  EXPECT_EQ(n, 1);
  EXPECT_EQ(got, 'x');
  EXPECT_EQ(wrap_close(fds[0]), 0);
  EXPECT_EQ(wrap_close(fds[1]), 0);
  linuxHlpTaskDestroy(reader);
}

TEST(ThreadRecords, ListWalkAndDestroy) {
  Parked a("rec-walk-a");
  Parked b("rec-walk-b");
  EXPECT_TRUE(Listed(a.tid));
  EXPECT_TRUE(Listed(b.tid));
  // Looking up the caller's name with 0 creates the caller's record.
  linuxHlpTaskName(0);   // a record is made on first look-up
  EXPECT_TRUE(Listed(pthread_self()));

  // A name handed out stays readable after its record is recycled.
  char const* nameA = linuxHlpTaskName(a.tid);
  pthread_t aTid = a.tid;
  // The thread ends first, so destroying its record removes it at once.
  a.Finish();
  linuxHlpTaskDestroy(aTid);
  EXPECT_FALSE(Listed(aTid));
  Parked c("rec-walk-c");   // may take over the freed record
  EXPECT_STREQ(nameA, "rec-walk-a");
  EXPECT_STREQ(linuxHlpTaskName(c.tid), "rec-walk-c");

  // Destroying the record of a running thread: it goes when the thread ends.
  pthread_t bTid = b.tid;
  // Here the order is reversed: the record of a live thread is destroyed, and it leaves the list
  // only when b's thread ends.
  linuxHlpTaskDestroy(bTid);
  b.Finish();
  EXPECT_FALSE(Listed(bTid));
  EXPECT_TRUE(Listed(c.tid));
}

// Burner spins on its own thread CPU clock until 30 ms has been used. It then blocks on go, so the
// thread stays alive while its time is read.
TEST(ThreadRecords, CpuTimesAndReset) {
  struct Burner {
    linuxHlpSem* go = linuxHlpSemCreate(0, 1);
    std::atomic<bool> burnt{false};
    static void* Entry(void* arg) {
      Burner* b = static_cast<Burner*>(arg);
      timespec ts{0, 0};
      do {
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      } while (ts.tv_sec == 0 && ts.tv_nsec < 30000000);
      b->burnt = true;
      linuxHlpSemWait(b->go, -1);
      return nullptr;
    }
  } burner;
  pthread_t t = linuxHlpTaskCreate("rec-burn", Burner::Entry, &burner, 0, 0);
  ASSERT_TRUE(WaitUntil([&] { return burner.burnt.load(); }));
  // 30 ms of CPU time must read as at least 30000, which matches microseconds.
  EXPECT_GE(linuxHlpTaskRunTime(t), 30000);
  // After linuxHlpInfoReset the time counts again from the reset, so it lies below 30000 but is
  // not negative.
  linuxHlpInfoReset();
  EXPECT_LT(linuxHlpTaskRunTime(t), 30000);
  EXPECT_GE(linuxHlpTaskRunTime(t), 0);

  // A finished thread keeps its last CPU time and can still be asked.
  linuxHlpSemSignal(burner.go);
  // Once the thread has been waited for, its time is fixed, and two reads give the same value.
  linuxHlpTaskWait(t);
  int64_t after = linuxHlpTaskRunTime(t);
  EXPECT_GE(after, 0);
  EXPECT_LT(after, 30000);
  EXPECT_EQ(linuxHlpTaskRunTime(t), after);
  linuxHlpTaskDestroy(t);
  linuxHlpSemDestroy(burner.go);

  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  linuxHlpTaskDbgInfoShow(f);
  std::string out = ReadAll(f);
  fclose(f);
  // usage starts at -2, so the -1 lower bound shows that sscanf filled it in. The format expects a
  // blank line, the process CPU usage, a blank line, then the pid.
  int usage = -2, pid = 0;
  ASSERT_EQ(sscanf(out.c_str(), "\nprocess cpu usage = %d %%\n\npid = %d\n", &usage, &pid), 2)
      << out;
  EXPECT_GE(usage, -1);
  EXPECT_EQ(pid, getpid());
}

// ------------------------------------------------------------------ priorities and the lock

TEST(Priorities, CreatedThreadReportsItsPriority) {
  Parked p("pri-10", 10);
  EXPECT_EQ(linuxHlpTaskPri(p.tid), 10);
  Parked q("pri-0", 0);
  EXPECT_EQ(linuxHlpTaskPri(q.tid), 0);
  // With ZEL_NO_RT=1, real time is reported off, and even the priority-10 thread runs under
  // SCHED_OTHER.
  if (getenv("ZEL_NO_RT") && strcmp(getenv("ZEL_NO_RT"), "1") == 0) {
    EXPECT_FALSE(linuxHlpRealTime());
    int policy;
    sched_param sp;
    ASSERT_EQ(pthread_getschedparam(p.tid, &policy, &sp), 0);
    EXPECT_EQ(policy, SCHED_OTHER);
  }
}

// A refused real-time priority (no rights) runs the thread under SCHED_OTHER,
// keeps the requested priority as the reported one, warns once and is not
// fatal. The calling thread gives up its right to real-time priorities for
// the test: capabilities are per thread, the soft limit is restored after.
namespace {
char const* exceptionReason = nullptr;
int RecordingHandler(char const* reason) {
  exceptionReason = reason;
  return 0;
}
void* ParkForever(void* arg) {
  linuxHlpSemWait(static_cast<linuxHlpSem*>(arg), -1);
  return nullptr;
}

// The constructor lowers the soft RLIMIT_RTPRIO to 0 and clears CAP_SYS_NICE from the calling
// thread's effective set. The destructor puts both back. ok is false only when the drop itself
// failed.
class NoRealTimeRights {
 public:
  NoRealTimeRights() {
    getrlimit(RLIMIT_RTPRIO, &oldLimit);
    rlimit rl = oldLimit;
    rl.rlim_cur = 0;
    setrlimit(RLIMIT_RTPRIO, &rl);
    hdr.version = _LINUX_CAPABILITY_VERSION_3;
    hdr.pid = 0;
    // CAP_SYS_NICE is below 32, so its bit lies in the first data word.
    if (syscall(SYS_capget, &hdr, caps) == 0 && (caps[0].effective & (1u << CAP_SYS_NICE))) {
      __user_cap_data_struct less[2] = {caps[0], caps[1]};
      less[0].effective &= ~(1u << CAP_SYS_NICE);
      dropped = syscall(SYS_capset, &hdr, less) == 0;
      ok = dropped;
    } else {
      ok = true;   // no right to begin with
    }
  }
  ~NoRealTimeRights() {
    // The saved capabilities are written back only if this object changed them.
    if (dropped) syscall(SYS_capset, &hdr, caps);
    setrlimit(RLIMIT_RTPRIO, &oldLimit);
  }
  bool ok = false;

 private:
  rlimit oldLimit{};
  __user_cap_header_struct hdr{};
  __user_cap_data_struct caps[2]{};
  bool dropped = false;
};

// Collects what is written to stderr meanwhile.
class StderrCapture {
 public:
  // stderr is flushed before fd 2 is redirected, so output buffered earlier still goes to the real
  // stderr. Stop flushes again, restores fd 2 and returns what the file collected.
  StderrCapture() : file(tmpfile()) {
    fflush(stderr);
    saved = dup(2);
    dup2(fileno(file), 2);
  }
  std::string Stop() {
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string s = ReadAll(file);
    fclose(file);
    return s;
  }

 private:
  FILE* file;
  int saved;
};
}  // namespace

TEST(Priorities, RefusedRealTimeFallsBackWithOneWarning) {
  char const* noRt = getenv("ZEL_NO_RT");
  std::string savedNoRt = noRt ? noRt : "";
  std::string warnings;
  pthread_t a = 0, b = 0;
  linuxHlpSem* sem = linuxHlpSemCreate(0, 2);
  bool realTime = true;
  int priA = -1, priB = -1, policyA = -1, lockOld = -1, lockDuring = -1, afterUnlock = -1;
  exceptionReason = nullptr;
  // RecordingHandler notes the reason of any fatal exception and returns 0. The previous handler
  // is put back after the scope.
  linuxExitHandler previous = linuxHandlerInstall(RecordingHandler);
  {
    NoRealTimeRights rights;
    ASSERT_TRUE(rights.ok);
    // The variable is removed and linuxHlpRealTimeReset is called, so the library decides about
    // real time again under the reduced rights.
    unsetenv("ZEL_NO_RT");
    linuxHlpRealTimeReset();
    StderrCapture capture;
    // Both threads park on sem, whose maximum of 2 lets the two signals after the scope release
    // one thread each.
    a = linuxHlpTaskCreate("rt-a", ParkForever, sem, 0, 20);
    b = linuxHlpTaskCreate("rt-b", ParkForever, sem, 0, 30);
    realTime = linuxHlpRealTime();
    priA = linuxHlpTaskPri(a);
    priB = linuxHlpTaskPri(b);
    sched_param sp;
    if (pthread_getschedparam(a, &policyA, &sp) != 0) policyA = -1;
    // While the lock is held, the caller's priority reads 56. linuxHlpLock returns the old
    // priority, which linuxHlpUnLock is given back.
    lockOld = linuxHlpLock();
    lockDuring = linuxHlpTaskPri(0);
    linuxHlpUnLock(lockOld);
    afterUnlock = linuxHlpTaskPri(0);
    // Capture stops inside the scope, before the rights object restores the limit and
    // capabilities.
    warnings = capture.Stop();
  }
  linuxHandlerInstall(previous);
  if (!savedNoRt.empty()) setenv("ZEL_NO_RT", savedNoRt.c_str(), 1);
  linuxHlpRealTimeReset();
  linuxHlpSemSignal(sem);
  linuxHlpSemSignal(sem);
  linuxHlpTaskWait(a);
  linuxHlpTaskWait(b);
  linuxHlpTaskDestroy(a);
  linuxHlpTaskDestroy(b);
  linuxHlpSemDestroy(sem);

  // The handler was never called, so the refusal was not treated as fatal.
  EXPECT_EQ(exceptionReason, nullptr) << exceptionReason;
  EXPECT_FALSE(realTime);
  EXPECT_EQ(priA, 20);
  EXPECT_EQ(priB, 30);
  EXPECT_EQ(policyA, SCHED_OTHER);
  EXPECT_EQ(lockDuring, 56);
  EXPECT_EQ(afterUnlock, lockOld);
  size_t first = warnings.find("real-time scheduling refused");
  EXPECT_NE(first, std::string::npos) << warnings;
  // Searching again from just past the first match checks that the warning appears only once.
  EXPECT_EQ(warnings.find("real-time scheduling", first + 1), std::string::npos) << warnings;
}

}  // namespace
