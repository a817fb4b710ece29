// Clocks, thread records, priorities, the process lock, semaphores, mutexes,
// message queues and back-traces of the operating-system layer.
#include "tests/support/wait_until.h"
#include "OS/linuxhlp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "OS/exchandler.h"

namespace {

using zeltest::WaitUntil;

// Elapsed ms on the real monotonic clock.
int64_t MonoMs() {
  // Reads the real monotonic clock directly, independent of the manual clock some tests switch on.
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Flushes pending output and rewinds, so the whole file is read from the start.
std::string ReadAll(FILE* f) {
  fflush(f);
  rewind(f);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

// Walks the thread list, starting from 0 and stopping when the next entry is 0.
bool Listed(pthread_t t) {
  for (pthread_t p = linuxHlpTaskNext(0); p; p = linuxHlpTaskNext(p))
    if (pthread_equal(p, t)) return true;
  return false;
}

// A thread started with linuxHlpTaskCreate that waits until released.
struct Parked {
  // Starts at 0, so the thread blocks until Finish signals it.
  linuxHlpSem* go = linuxHlpSemCreate(0, 1);
  std::atomic<bool> started{false};
  pthread_t tid = 0;

  // started is set before blocking, so a test can tell the thread has run.
  static void* Entry(void* arg) {
    Parked* p = static_cast<Parked*>(arg);
    p->started = true;
    linuxHlpSemWait(p->go, -1);
    return nullptr;
  }
  explicit Parked(char const* name, int priority = 0) {
    tid = linuxHlpTaskCreate(name, Entry, this, 0, priority);
  }
  // Signals, waits for the thread to end and clears tid, so a second call or the destructor does
  // nothing more.
  void Finish() {
    if (!tid) return;
    linuxHlpSemSignal(go);
    linuxHlpTaskWait(tid);
    tid = 0;
  }
  ~Parked() {
    Finish();
    // Destroyed only after Finish, because the thread may still be waiting on it.
    linuxHlpSemDestroy(go);
  }
};

class ManualClock : public ::testing::Test {
 protected:
  // Returns to the real clock even when a test stops half-way.
  void TearDown() override { linuxHlpClockManual(false); }
};

}  // namespace

// ------------------------------------------------------------------ clocks

TEST_F(ManualClock, DrivesAllThreeClocksAcrossTheMillisecondWrap) {
  // start is 0xFFFFFFFB ms plus 123456 ns. The millisecond clock therefore reads 0xFFFFFFFB, and
  // the microsecond clock reads the low 32 bits of start / 1000.
  int64_t start = (int64_t{0xFFFFFFFF} - 4) * 1000000 + 123456;   // 5 ms before the wrap
  linuxHlpClockManual(true, start);
  EXPECT_TRUE(linuxHlpClockIsManual());
  EXPECT_EQ(clock_ns(), start);
  uint32_t ms0 = linuxHlpClockMs();
  uint32_t us0 = linuxHlpClockUs();
  EXPECT_EQ(ms0, 0xFFFFFFFBu);
  EXPECT_EQ(us0, static_cast<uint32_t>(start / 1000));

  // 10 ms later the millisecond value is 0xFFFFFFFB + 10 = 0x100000005, which is 5 in 32 bits. The
  // differences, taken as signed 32-bit values, stay 10 ms and 10000 us across the wrap.
  linuxHlpClockAdvanceMs(10);
  EXPECT_EQ(clock_ns(), start + 10000000);
  EXPECT_EQ(linuxHlpClockMs(), 5u);   // wrapped
  EXPECT_EQ(static_cast<int32_t>(linuxHlpClockMs() - ms0), 10);
  EXPECT_EQ(static_cast<int32_t>(linuxHlpClockUs() - us0), 10000);

  linuxHlpClockManual(false);
  EXPECT_FALSE(linuxHlpClockIsManual());
  int64_t a = clock_ns();
  int64_t b = clock_ns();
  EXPECT_LE(a, b);
  // Back on the real clock, the time no longer equals the manual value.
  EXPECT_NE(a, start + 10000000);
}

// Readers on other threads never see a half-written 64-bit value, also when
// the low word carries into the high word.
TEST_F(ManualClock, ReadersNeverSeeATornValue) {
  // The value starts 4096 ns below 2^32, so after 256 steps of 16 ns the low word carries into the
  // high word while the reader runs.
  int64_t const start = 0xFFFFF000LL;
  int64_t const step = 16;
  int const steps = 20000;
  linuxHlpClockManual(true, start);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    int64_t last = start;
    while (!done) {
      int64_t v = clock_ns();
      // A value that goes back, passes the end or is not a whole number of steps from start can
      // only come from a torn read.
      if (v < last || v > start + step * steps || (v - start) % step != 0) ++bad;
      last = v;
    }
  });
  for (int i = 0; i < steps; ++i) linuxHlpClockAdvance(step);
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(clock_ns(), start + step * steps);
}

TEST_F(ManualClock, TimeSpecFromLocalAbsorbsTheWrap) {
  // The millisecond clock stands at 0xFFFFFFFB, and FromLocal reads a 32-bit time as a signed
  // offset from it. So 3 is 8 ms ahead, 0xFFFFFFF0 is 11 ms back, and 0x7FFFFFF0 is 0x7FFFFFF5 ms
  // ahead, still below 2^31.
  int64_t start = (int64_t{0xFFFFFFFF} - 4) * 1000000 + 250;   // ms clock 0xFFFFFFFB
  linuxHlpClockManual(true, start);
  struct Case {
    uint32_t ms;
    int64_t deltaMs;
  } const cases[] = {
      {0xFFFFFFFBu, 0}, {3u, 8}, {0xFFFFFFF0u, -11}, {0x7FFFFFF0u, 0x7FFFFFF5LL},
  };
  for (auto const& c : cases) {
    TimeSpec t;
    t.FromLocal(static_cast<long>(c.ms));
    EXPECT_TRUE(t.nsValid);
    EXPECT_EQ(t.ns, start + c.deltaMs * 1000000) << c.ms;
  }
}

// A TimeSpec with neither form valid converts to zero.
TEST(TimeSpecTest, ConversionsBetweenForms) {
  TimeSpec none;
  none.MakeNsValid();
  EXPECT_TRUE(none.nsValid);
  EXPECT_EQ(none.ns, 0);
  TimeSpec none2;
  none2.MakeTsValid();
  EXPECT_TRUE(none2.tsValid);
  EXPECT_EQ(none2.ts.tv_sec, 0);
  EXPECT_EQ(none2.ts.tv_nsec, 0);

  // 12345678901 ns splits into 12 s and 345678901 ns.
  TimeSpec a;
  a.ns = 12345678901LL;
  a.nsValid = true;
  a.MakeTsValid();
  EXPECT_EQ(a.ts.tv_sec, 12);
  EXPECT_EQ(a.ts.tv_nsec, 345678901);

  TimeSpec b;
  b.ts = {7, 5};
  b.tsValid = true;
  b.MakeNsValid();
  EXPECT_EQ(b.ns, 7000000005LL);

  // A negative time still gives a normalised timespec.
  TimeSpec c;
  c.ns = -1;
  c.nsValid = true;
  c.MakeTsValid();
  EXPECT_EQ(c.ts.tv_sec, -1);
  EXPECT_EQ(c.ts.tv_nsec, 999999999);
}

// Carries and borrows keep tv_nsec within 0 to 999999999. For example, 1.999999999 s plus 1 ms
// gives 2.000999999 s, and 5 s minus 1 ms gives 4.999 s.
TEST(TimeSpecTest, AddMsNormalises) {
  struct Case {
    timespec in;
    long ms;
    timespec out;
  } const cases[] = {
      {{1, 999999999}, 1, {2, 999999}},
      {{5, 0}, -1, {4, 999000000}},
      {{0, 500000000}, 2500, {3, 0}},
      {{10, 0}, 0, {10, 0}},
      {{2, 100}, -2000, {0, 100}},
  };
  for (auto const& c : cases) {
    timespec t = c.in;
    timespec_addms(t, c.ms);
    EXPECT_EQ(t.tv_sec, c.out.tv_sec) << c.ms;
    EXPECT_EQ(t.tv_nsec, c.out.tv_nsec) << c.ms;
  }
}

// ------------------------------------------------------------------ thread records

TEST(ThreadRecords, NamesOfCreatedUnnamedAndRenamedThreads) {
  Parked named("rec-named");
  EXPECT_STREQ(linuxHlpTaskName(named.tid), "rec-named");

  // Names are kept to their first 31 characters.
  Parked longName("a-thread-name-longer-than-thirty-one-characters");
  EXPECT_STREQ(linuxHlpTaskName(longName.tid), "a-thread-name-longer-than-thirt");

  pthread_t plain = 0;
  std::atomic<bool> release{false};
  // A thread not made by linuxHlpTaskCreate gets a record on first look-up, named "tid:" followed
  // by its pthread handle.
  std::thread t([&] {
    plain = pthread_self();
    while (!release) linuxHlpSleep(1);
  });
  ASSERT_TRUE(WaitUntil([&] { return plain != 0; }));
  char expect[40];
  snprintf(expect, sizeof expect, "tid:%p", reinterpret_cast<void*>(plain));
  EXPECT_STREQ(linuxHlpTaskName(plain), expect);
  // Renaming works on another thread's record.
  linuxHlpTaskNameSet(plain, "renamed");
  EXPECT_STREQ(linuxHlpTaskName(plain), "renamed");
  release = true;
  t.join();
  // The record outlives the std::thread, so the test removes it.
  linuxHlpTaskDestroy(plain);
}

// block_state sets the caller's status for its lifetime and restores the previous one on exit. A
// null status shows as "running".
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
    // Clears the status and then spins without blocking, so other threads see the thread as
    // "runable".
    linuxHlpTaskStatusSet(0, nullptr);
    busy = pthread_self();
    while (spin) {
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return busy.load() != 0; }));
  EXPECT_STREQ(linuxHlpTaskStatusGet(busy), "runable");
  spin = false;
  t.join();
  linuxHlpTaskDestroy(busy);

  // Blocked threads show what they wait for.
  Parked p("rec-status");
  // A Parked thread blocked in its unbounded semaphore wait shows "semwait".
  EXPECT_TRUE(WaitUntil([&] { return strcmp(linuxHlpTaskStatusGet(p.tid), "semwait") == 0; }));
}

TEST(ThreadRecords, BlockingWrappersShowTheirCall) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::atomic<pthread_t> reader{0};
  char got = 0;
  ssize_t n = 0;
  std::thread t([&] {
    reader = pthread_self();
    // wrap_read shows the thread as blocked in "read" for the length of the call.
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
  // The calling thread was not made by linuxHlpTaskCreate, so only this look-up puts it on the
  // list.
  linuxHlpTaskName(0);   // a record is made on first look-up
  EXPECT_TRUE(Listed(pthread_self()));

  // A name handed out stays readable after its record is recycled.
  char const* nameA = linuxHlpTaskName(a.tid);
  pthread_t aTid = a.tid;
  a.Finish();
  linuxHlpTaskDestroy(aTid);
  EXPECT_FALSE(Listed(aTid));
  Parked c("rec-walk-c");   // may take over the freed record
  // nameA must still read the old name even if c took over a's record.
  EXPECT_STREQ(nameA, "rec-walk-a");
  EXPECT_STREQ(linuxHlpTaskName(c.tid), "rec-walk-c");

  // Destroying the record of a running thread: it goes when the thread ends.
  pthread_t bTid = b.tid;
  // The record stays listed while b runs; Finish lets b end, and the record goes with it.
  linuxHlpTaskDestroy(bTid);
  b.Finish();
  EXPECT_FALSE(Listed(bTid));
  EXPECT_TRUE(Listed(c.tid));
}

// The helper burns 30 ms of its own CPU time and then blocks. Run times are in microseconds, so 30
// ms is 30000.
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
  EXPECT_GE(linuxHlpTaskRunTime(t), 30000);
  // Reset starts counting again from now, so the still-blocked thread's time drops below 30000.
  linuxHlpInfoReset();
  EXPECT_LT(linuxHlpTaskRunTime(t), 30000);
  EXPECT_GE(linuxHlpTaskRunTime(t), 0);

  // A finished thread keeps its last CPU time and can still be asked.
  linuxHlpSemSignal(burner.go);
  linuxHlpTaskWait(t);
  int64_t after = linuxHlpTaskRunTime(t);
  EXPECT_GE(after, 0);
  EXPECT_LT(after, 30000);
  // Asking twice gives the same value, so a finished thread's time no longer changes.
  EXPECT_EQ(linuxHlpTaskRunTime(t), after);
  linuxHlpTaskDestroy(t);
  linuxHlpSemDestroy(burner.go);

  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  linuxHlpTaskDbgInfoShow(f);
  std::string out = ReadAll(f);
  fclose(f);
  int usage = -2, pid = 0;
  // The report begins with the process CPU usage and pid lines, and both fields must parse.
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
  // With ZEL_NO_RT=1, real-time scheduling is off and threads run under SCHED_OTHER.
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
// Set by RecordingHandler; stays null unless the code calls the installed exit handler.
char const* exceptionReason = nullptr;
// Records the reason and returns 0.
int RecordingHandler(char const* reason) {
  exceptionReason = reason;
  return 0;
}
// Blocks until the semaphore is signalled.
void* ParkForever(void* arg) {
  linuxHlpSemWait(static_cast<linuxHlpSem*>(arg), -1);
  return nullptr;
}

class NoRealTimeRights {
 public:
  // Sets the soft RLIMIT_RTPRIO to 0, then drops CAP_SYS_NICE from this thread's effective set if
  // it is there. ok is false only when that drop fails, because a thread without the capability
  // needs no drop.
  NoRealTimeRights() {
    getrlimit(RLIMIT_RTPRIO, &oldLimit);
    rlimit rl = oldLimit;
    rl.rlim_cur = 0;
    setrlimit(RLIMIT_RTPRIO, &rl);
    hdr.version = _LINUX_CAPABILITY_VERSION_3;
    hdr.pid = 0;
    // Version 3 capability sets are pairs of 32-bit words, and CAP_SYS_NICE lies in the first
    // word.
    if (syscall(SYS_capget, &hdr, caps) == 0 && (caps[0].effective & (1u << CAP_SYS_NICE))) {
      __user_cap_data_struct less[2] = {caps[0], caps[1]};
      less[0].effective &= ~(1u << CAP_SYS_NICE);
      dropped = syscall(SYS_capset, &hdr, less) == 0;
      ok = dropped;
    } else {
      ok = true;   // no right to begin with
    }
  }
  // Puts back the saved capability sets only if they were changed, then restores the old limit.
  ~NoRealTimeRights() {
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
  // stderr is flushed before fd 2 is redirected, so earlier output stays out of the capture. Until
  // Stop, writes to fd 2 go to the temporary file.
  StderrCapture() : file(tmpfile()) {
    fflush(stderr);
    saved = dup(2);
    dup2(fileno(file), 2);
  }
  // Flushes into the file before restoring the old descriptor, then reads and closes the file.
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

// Both threads are created while real-time rights are gone, yet they must start, report their
// requested priorities and run under SCHED_OTHER, with the refusal warned once. ZEL_NO_RT is unset
// and the real-time decision reset, so creation really tries real-time.
TEST(Priorities, RefusedRealTimeFallsBackWithOneWarning) {
  char const* noRt = getenv("ZEL_NO_RT");
  std::string savedNoRt = noRt ? noRt : "";
  std::string warnings;
  pthread_t a = 0, b = 0;
  linuxHlpSem* sem = linuxHlpSemCreate(0, 2);
  bool realTime = true;
  // Results are kept in locals and checked only after rights, stderr, handler and environment are
  // restored. A failure message is therefore not captured.
  int priA = -1, priB = -1, policyA = -1, lockOld = -1, lockDuring = -1, afterUnlock = -1;
  exceptionReason = nullptr;
  // A fatal path would call the exit handler; the recording handler lets the test see it instead
  // of ending.
  linuxExitHandler previous = linuxHandlerInstall(RecordingHandler);
  {
    NoRealTimeRights rights;
    ASSERT_TRUE(rights.ok);
    unsetenv("ZEL_NO_RT");
    linuxHlpRealTimeReset();
    StderrCapture capture;
    a = linuxHlpTaskCreate("rt-a", ParkForever, sem, 0, 20);
    b = linuxHlpTaskCreate("rt-b", ParkForever, sem, 0, 30);
    realTime = linuxHlpRealTime();
    priA = linuxHlpTaskPri(a);
    priB = linuxHlpTaskPri(b);
    sched_param sp;
    if (pthread_getschedparam(a, &policyA, &sp) != 0) policyA = -1;
    lockOld = linuxHlpLock();
    lockDuring = linuxHlpTaskPri(0);
    linuxHlpUnLock(lockOld);
    afterUnlock = linuxHlpTaskPri(0);
    warnings = capture.Stop();
  }
  linuxHandlerInstall(previous);
  if (!savedNoRt.empty()) setenv("ZEL_NO_RT", savedNoRt.c_str(), 1);
  // Reset again so later tests decide real-time afresh under the restored environment.
  linuxHlpRealTimeReset();
  linuxHlpSemSignal(sem);
  linuxHlpSemSignal(sem);
  linuxHlpTaskWait(a);
  linuxHlpTaskWait(b);
  linuxHlpTaskDestroy(a);
  linuxHlpTaskDestroy(b);
  linuxHlpSemDestroy(sem);

  EXPECT_EQ(exceptionReason, nullptr) << exceptionReason;
  EXPECT_FALSE(realTime);
  EXPECT_EQ(priA, 20);
  EXPECT_EQ(priB, 30);
  EXPECT_EQ(policyA, SCHED_OTHER);
  // Holding the process lock raises the caller to 56 even without real-time scheduling. Unlocking
  // returns to the priority linuxHlpLock handed back.
  EXPECT_EQ(lockDuring, 56);
  EXPECT_EQ(afterUnlock, lockOld);
  size_t first = warnings.find("real-time scheduling refused");
  EXPECT_NE(first, std::string::npos) << warnings;
  // The second search starts after the first hit, so any repeat of the warning would be found.
  EXPECT_EQ(warnings.find("real-time scheduling", first + 1), std::string::npos) << warnings;
}

// linuxHlpLock returns the caller's priority from before the lock, 10 here, and a nested lock
// returns the raised 56. Each unlock restores the value it is given, innermost first.
TEST(Priorities, LockReturnsOldPriorityAndRestoresIt) {
  struct Probe {
    int returned = -2, during = -2, after = -2, nested = -2;
    static void* Entry(void* arg) {
      Probe* p = static_cast<Probe*>(arg);
      int old = linuxHlpLock();
      p->returned = old;
      p->during = linuxHlpTaskPri(0);
      int inner = linuxHlpLock();   // the lock is recursive
      p->nested = inner;
      linuxHlpUnLock(inner);
      linuxHlpUnLock(old);
      p->after = linuxHlpTaskPri(0);
      return nullptr;
    }
  } probe;
  pthread_t t = linuxHlpTaskCreate("lock-10", Probe::Entry, &probe, 0, 10);
  linuxHlpTaskWait(t);
  linuxHlpTaskDestroy(t);
  EXPECT_EQ(probe.returned, 10);
  EXPECT_EQ(probe.during, 56);
  EXPECT_EQ(probe.nested, 56);
  EXPECT_EQ(probe.after, 10);
}

// The process lock excludes other threads, also on several cores and
// without real-time scheduling.
TEST(Priorities, LockExcludesOtherThreads) {
  struct Shared {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    long counter = 0;   // only touched under the lock
  } shared;
  // Reads the counter, yields, then writes back one more; without exclusion another thread could
  // write in between and an increment would be lost. inside counts threads in the section at the
  // same time.
  auto work = [](void* arg) -> void* {
    Shared* s = static_cast<Shared*>(arg);
    for (int i = 0; i < 2000; ++i) {
      int p = linuxHlpLock();
      if (s->inside.fetch_add(1) != 0) s->overlaps.fetch_add(1);
      long v = s->counter;
      sched_yield();
      s->counter = v + 1;
      s->inside.fetch_sub(1);
      linuxHlpUnLock(p);
    }
    return nullptr;
  };
  pthread_t a = linuxHlpTaskCreate("lock-a", work, &shared, 0, 0);
  pthread_t b = linuxHlpTaskCreate("lock-b", work, &shared, 0, 0);
  pthread_t c = linuxHlpTaskCreate("lock-c", work, &shared, 0, 0);
  for (pthread_t t : {a, b, c}) {
    linuxHlpTaskWait(t);
    linuxHlpTaskDestroy(t);
  }
  EXPECT_EQ(shared.overlaps.load(), 0);
  // Three threads times 2000 rounds.
  EXPECT_EQ(shared.counter, 6000);
}

// ------------------------------------------------------------------ sleeping

TEST(Sleep, SleepUntilReachesTheTime) {
  int64_t t0 = MonoMs();
  // The target is 30 ms ahead on the millisecond clock. The bound of 29 allows for the fraction of
  // a millisecond lost when the clocks are read.
  EXPECT_EQ(linuxHlpSleepUntil(static_cast<long>(linuxHlpClockMs() + 30)), 0);
  EXPECT_GE(MonoMs() - t0, 29);
  // A time already passed returns at once.
  EXPECT_EQ(linuxHlpSleepUntil(static_cast<long>(linuxHlpClockMs() - 1000)), 0);

  Parked sleeper("sleep-status");
  sleeper.Finish();
  std::atomic<pthread_t> who{0};
  // A plain thread sleeping in linuxHlpSleep shows "sleeping".
  std::thread t([&] {
    who = pthread_self();
    linuxHlpSleep(300);
  });
  EXPECT_TRUE(WaitUntil([&] {
    return who.load() != 0 && strcmp(linuxHlpTaskStatusGet(who), "sleeping") == 0;
  }));
  t.join();
  linuxHlpTaskDestroy(who);
}

// ------------------------------------------------------------------ semaphores

TEST(Semaphores, ImmediateResults) {
  // rc 2 means nothing was taken. A time-out of 0, or any negative one other than -1, tries once;
  // -1 waits without bound; a positive one waits only if needed. after is the count left, so an
  // initial 5 with maximum 2 leaves 1.
  struct Case {
    unsigned initial, maximum;
    long timeout;
    int rc;
    unsigned after;
  } const cases[] = {
      {0, 1, 0, 2, 0},  {1, 1, 0, 0, 0},   {0, 1, -5, 2, 0}, {1, 1, -5, 0, 0},
      {2, 3, -1, 0, 1}, {3, 3, 500, 0, 2}, {5, 2, 0, 0, 1},  // initial above maximum is cut
  };
  for (auto const& c : cases) {
    linuxHlpSem* s = linuxHlpSemCreate(c.initial, c.maximum);
    ASSERT_NE(s, nullptr);
    int64_t t0 = MonoMs();
    EXPECT_EQ(linuxHlpSemWait(s, c.timeout), c.rc) << c.initial << "/" << c.timeout;
    EXPECT_LT(MonoMs() - t0, 400);   // none of these waits
    EXPECT_EQ(linuxHlpSemValueGet(s), c.after);
    linuxHlpSemDestroy(s);
  }
}

// At the maximum, Signal answers 1 and leaves the count unchanged, which the Semaphore class
// reports as false. Its untimed Wait returns 0, and its timed Wait returns true when it took the
// semaphore.
TEST(Semaphores, SignalStopsAtTheMaximum) {
  linuxHlpSem* s = linuxHlpSemCreate(1, 2);
  EXPECT_EQ(linuxHlpSemSignal(s), 0);
  EXPECT_EQ(linuxHlpSemValueGet(s), 2u);
  EXPECT_EQ(linuxHlpSemSignal(s), 1);
  EXPECT_EQ(linuxHlpSemValueGet(s), 2u);
  linuxHlpSemDestroy(s);

  Semaphore sem(1, 1);
  EXPECT_FALSE(sem.Signal());
  EXPECT_EQ(sem.Value(), 1u);
  EXPECT_EQ(sem.Wait(), 0);
  EXPECT_FALSE(sem.Wait(0));
  EXPECT_TRUE(sem.Signal());
  EXPECT_TRUE(sem.Wait(0));
}

// A timed wait runs to its deadline on the monotonic clock: it neither
// returns early nor waits for ever (a deadline on another clock does one or
// the other).
TEST(Semaphores, TimedWaitTimesOutOnTheMonotonicClock) {
  Semaphore sem(0, 1);
  int64_t t0 = MonoMs();
  // The bound of 59 allows for the millisecond rounding of MonoMs.
  EXPECT_FALSE(sem.Wait(60));
  EXPECT_GE(MonoMs() - t0, 59);
  EXPECT_EQ(sem.Value(), 0u);
}

// A blocked waiter shows "semwait", with "@T" added for a bounded wait. Signal wakes it with 0 and
// leaves the count at 0.
TEST(Semaphores, WaitersAreWokenAndShowTheirState) {
  struct Case {
    long timeout;
    char const* status;
  } const cases[] = {{-1, "semwait"}, {60000, "semwait@T"}};
  for (auto const& c : cases) {
    Semaphore sem(0, 1);
    std::atomic<pthread_t> who{0};
    std::atomic<int> result{-1};
    std::thread t([&] {
      who = pthread_self();
      // Maps the timed form onto the untimed result: 0 for taken, 2 for not.
      result = c.timeout < 0 ? sem.Wait() : (sem.Wait(c.timeout) ? 0 : 2);
    });
    ASSERT_TRUE(WaitUntil([&] {
      return who.load() != 0 && strcmp(linuxHlpTaskStatusGet(who), c.status) == 0;
    })) << c.status;
    EXPECT_TRUE(sem.Signal());
    t.join();
    EXPECT_EQ(result.load(), 0) << c.status;
    EXPECT_EQ(sem.Value(), 0u);
    linuxHlpTaskDestroy(who);
  }
}

// ------------------------------------------------------------------ mutexes

// Priority inheritance where the kernel has it; an emulator of the other
// byte order cannot provide it (a contended lock would never wake).
TEST(Mutexes, PriorityInheritanceWhereTheKernelHasIt) {
  // ZEL_UNDER_QEMU=1 marks the emulator, and htonl(1) == 1 only on a big-endian host.
  char const* q = getenv("ZEL_UNDER_QEMU");
  bool qemu = q && strcmp(q, "1") == 0;
  bool bigEndian = htonl(1) == 1;
  if (qemu && !bigEndian) GTEST_SKIP() << "same byte order under qemu";
  // Inheritance is expected exactly when not running under the emulator.
  EXPECT_EQ(linuxHlpMutexInherits(), !qemu);
}

// The owner may take its mutex again without waiting. Each take needs its own give, and only the
// last give lets another thread in.
TEST(Mutexes, RecursiveTakeExcludesOthersUntilTheLastGive) {
  linuxHlpMutex* m = linuxHlpMutexCreate();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(linuxHlpMutexTake(m, -1), 0);
  EXPECT_EQ(linuxHlpMutexTake(m, 0), 0);

  // Tries from a new thread, which never owns the mutex, and gives back anything it takes so the
  // main thread's hold is unchanged.
  auto other = [m](long timeout) {
    int rc = -1;
    std::thread t([&] {
      rc = linuxHlpMutexTake(m, timeout);
      if (rc == 0) linuxHlpMutexGive(m);
    });
    t.join();
    return rc;
  };
  EXPECT_EQ(other(0), 2);
  EXPECT_EQ(other(-7), 2);   // an expired time-out tries once
  int64_t t0 = MonoMs();
  EXPECT_EQ(other(60), 2);   // times out on the monotonic clock
  EXPECT_GE(MonoMs() - t0, 59);

  EXPECT_EQ(linuxHlpMutexGive(m), 0);
  EXPECT_EQ(other(0), 2);   // still held once
  EXPECT_EQ(linuxHlpMutexGive(m), 0);
  EXPECT_EQ(other(0), 0);
  // After the last give the caller no longer owns the mutex, so a further give answers 1.
  EXPECT_EQ(linuxHlpMutexGive(m), 1);   // not the owner any more
  linuxHlpMutexDestroy(m);
}

// A blocked taker shows "mutextake", or "mutextake@T" with a bounded wait, and gets the mutex once
// the owner gives it.
TEST(Mutexes, BlockedTakerShowsItsStateAndGetsTheMutex) {
  struct Case {
    long timeout;
    char const* status;
  } const cases[] = {{-1, "mutextake"}, {60000, "mutextake@T"}};
  for (auto const& c : cases) {
    Mutex m;
    EXPECT_EQ(m.Take(), 0);
    std::atomic<pthread_t> who{0};
    std::atomic<bool> took{false};
    std::thread t([&] {
      who = pthread_self();
      took = c.timeout < 0 ? m.Take() == 0 : m.Take(c.timeout);
      if (took) m.Give();
    });
    ASSERT_TRUE(WaitUntil([&] {
      return who.load() != 0 && strcmp(linuxHlpTaskStatusGet(who), c.status) == 0;
    })) << c.status;
    // Still false while the owner holds the mutex, so the status seen was a real block.
    EXPECT_FALSE(took.load());
    EXPECT_EQ(m.Give(), 0);
    t.join();
    EXPECT_TRUE(took.load());
    linuxHlpTaskDestroy(who);
  }
}

// ------------------------------------------------------------------ message queues

TEST(MailQueues, FullQueueOrderAndWrap) {
  // The queue has three 4-byte slots. With a zero time-out, receiving from the empty queue and
  // sending to the full one both answer 2 at once, and the full queue keeps its 3 messages.
  mail_queue* q = mail_create(sizeof(uint32_t), 3);
  ASSERT_NE(q, nullptr);
  uint32_t v;
  EXPECT_EQ(mail_receive(q, &v, 0), 2);
  for (uint32_t i = 1; i <= 3; ++i) EXPECT_EQ(mail_send(q, &i, 0), 0);
  uint32_t extra = 99;
  EXPECT_EQ(mail_send(q, &extra, 0), 2);
  EXPECT_EQ(mail_msgcount(q), 3u);
  for (uint32_t i = 1; i <= 3; ++i) {
    ASSERT_EQ(mail_receive(q, &v, 0), 0);
    EXPECT_EQ(v, i);
  }
  // Indices wrap around the ring.
  for (uint32_t round = 0; round < 5; ++round) {
    // Two messages in and two out per round move both ends around the three-slot ring. Over five
    // rounds they wrap several times while order is kept.
    uint32_t a = 10 * round + 1, b = 10 * round + 2;
    EXPECT_EQ(mail_send(q, &a, 0), 0);
    EXPECT_EQ(mail_send(q, &b, 0), 0);
    ASSERT_EQ(mail_receive(q, &v, 0), 0);
    EXPECT_EQ(v, a);
    ASSERT_EQ(mail_receive(q, &v, 0), 0);
    EXPECT_EQ(v, b);
  }
  EXPECT_EQ(mail_msgcount(q), 0u);
  mail_destroy(q);
}

TEST(MailQueues, BlockingReceiveAndSendAcrossThreads) {
  // Two 8-byte slots carry 50 messages, so the sender blocks whenever the receiver falls behind,
  // and all messages must arrive in order.
  MailBox box(8, 2);
  std::vector<uint64_t> got;
  std::thread rx([&] {
    uint64_t v;
    for (int i = 0; i < 50; ++i)
      if (box.Receive(&v, -1)) got.push_back(v);
  });
  for (uint64_t i = 0; i < 50; ++i) EXPECT_TRUE(box.Send(&i, -1));
  rx.join();
  ASSERT_EQ(got.size(), 50u);
  for (uint64_t i = 0; i < 50; ++i) EXPECT_EQ(got[i], i);
  uint64_t v = 0;
  // On the empty queue, a 20 ms receive times out.
  EXPECT_FALSE(box.Receive(&v, 20));
  EXPECT_EQ(box.Count(), 0u);
}

// ------------------------------------------------------------------ back-traces

namespace {
// Writes the back-trace of t (0 for the caller) to a temporary file and returns its text, or a
// marker text when no file can be made.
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
  // Waits until the target is blocked, so the trace is of a settled thread.
  ASSERT_TRUE(WaitUntil([&] { return strcmp(linuxHlpTaskStatusGet(p.tid), "semwait") == 0; }));
  // Each of the repeated requests must get its own answer from the target.
  for (int i = 0; i < 3; ++i) {
    std::string s = BackTrace(p.tid);
    EXPECT_NE(s.find('\n'), std::string::npos);
    EXPECT_EQ(s.find("backtracing ;"), std::string::npos) << s;
  }
}

// A target that does not answer times out; the guard is usable afterwards
// and no late answer is mistaken for a later request.
TEST(BackTrace, UnansweredRequestTimesOut) {
  // Blocks SIGUSR1 for itself, so a back-trace request sent to it is never answered.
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
  // The request times out and no back-trace is printed.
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

  // The rest traces another thread, which is skipped under qemu-user as in OfAnotherThread.
  if (UnderQemu()) return;
  Parked p("bt-after");
  ASSERT_TRUE(WaitUntil([&] { return strcmp(linuxHlpTaskStatusGet(p.tid), "semwait") == 0; }));
  // A fresh request after the timed-out one must succeed normally and print no error line.
  s = BackTrace(p.tid);
  EXPECT_EQ(s.find("backtracing ;"), std::string::npos) << s;
}
