// Operating-system layer: clocks, named threads with fixed priorities, the
// process-wide lock, sleeping, semaphores, mutexes, message queues, the
// per-thread records of the task list and back-traces of other threads.
#include "OS/linuxhlp.h"

#include <execinfo.h>
#include <linux/futex.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "OS/exchandler.h"
#include "lib/core/sys/zel_assert.h"

namespace {

// Source name passed with every fatal report this file raises.
constexpr char const kSource[] = "OS\\linuxhlp";
constexpr int kLockPriority = 56;   // above every priority the system gives its threads
// Capacity of one back-trace request; backtrace never returns more frames than this.
constexpr int kBtFrames = 1024;

// Fatal report of a failed pthread call that returns its error code.
void PthreadFailed(int rc, int line, char const* expr) {
  // pthread calls return their error code instead of setting errno, so the code is stored in errno
  // before the errno-based fatal report.
  errno = rc;
  _AssertErrnoFailed(kSource, line, expr);
}
// Evaluates the call exactly once; __LINE__ expands at the place of use, so the report names the
// line of the failing call.
#define PTHREAD_CHECK(call, text)                    \
  do {                                               \
    int rc_ = (call);                                \
    if (rc_ != 0) PthreadFailed(rc_, __LINE__, text); \
  } while (0)

// ------------------------------------------------------------------ clocks

int64_t RealMonoNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The seconds are widened to 64 bits before the multiplication, so a 32-bit time_t does not
  // overflow.
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Splits nanoseconds with floor division so tv_nsec stays in 0..999999999 even for negative input;
// for example -1500000000 gives sec -1, rem -500000000, corrected to sec -2, nsec 500000000.
timespec NsToTimespec(int64_t ns) {
  int64_t sec = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    --sec;
  }
  timespec ts;
  ts.tv_sec = static_cast<time_t>(sec);
  ts.tv_nsec = static_cast<long>(rem);
  return ts;
}

// Deadline on the real monotonic clock, timeout ms from now (at most about
// three years ahead, so that a huge 64-bit time-out cannot overflow).
timespec MonoDeadline(long timeoutMs) {
  // 100000000000 ms is about 3.17 years; times 1000000 it is 1e17 ns, well inside int64. A
  // negative time-out is not clamped and gives a deadline already passed.
  int64_t const maxMs = 100000000000LL;
  int64_t ms = static_cast<int64_t>(timeoutMs);
  if (ms > maxMs) ms = maxMs;
  return NsToTimespec(RealMonoNs() + ms * 1000000);
}

// The manual clock: a 64-bit value written under a mutex and read without
// one through a sequence counter (plain 64-bit atomics are not lock-free on
// the 32-bit board).
std::atomic<bool> manualOn{false};
// Sequence counter of the manual clock: odd while a write is in progress, even otherwise; it
// starts at 0 (even).
std::atomic<uint32_t> manualSeq{0};
std::atomic<uint32_t> manualHi{0};
std::atomic<uint32_t> manualLo{0};
std::mutex manualWrite;

// Seqlock read: spins while the counter is odd, then reads both halves and retries if the counter
// moved, so a value torn between two writes is never returned.
int64_t ManualRead() {
  for (;;) {
    uint32_t s1 = manualSeq.load(std::memory_order_acquire);
    if (s1 & 1) continue;
    uint32_t hi = manualHi.load(std::memory_order_acquire);
    uint32_t lo = manualLo.load(std::memory_order_acquire);
    if (manualSeq.load(std::memory_order_acquire) == s1)
      return static_cast<int64_t>((static_cast<uint64_t>(hi) << 32) | lo);
  }
}

// Makes the counter odd, stores both halves, then makes it even again. Callers hold manualWrite,
// so there is only one writer at a time.
void ManualWrite(int64_t ns) {
  uint64_t v = static_cast<uint64_t>(ns);
  manualSeq.fetch_add(1, std::memory_order_acq_rel);
  manualHi.store(static_cast<uint32_t>(v >> 32), std::memory_order_release);
  manualLo.store(static_cast<uint32_t>(v), std::memory_order_release);
  manualSeq.fetch_add(1, std::memory_order_acq_rel);
}

// ------------------------------------------------------------------ thread records

// One record per thread that was named or looked up. Records are never
// freed: a removed record goes to a free list and is reused, so a reader
// walking the list without the lock never touches freed memory. Names are
// interned and never freed, so a name handed out stays readable.
struct thread_info {
  // The fields are atomic because FindUnlocked and linuxHlpTaskNext read them without listLock.
  std::atomic<thread_info*> next{nullptr};
  std::atomic<pthread_t> tid{0};
  std::atomic<char const*> name{nullptr};
  std::atomic<char const*> status{nullptr};
  std::atomic<int> pri{0};
  // Set when the thread has looked up its own record: its exit is then
  // seen (thread-specific key destructor) and marks the record ended.
  std::atomic<bool> tracked{false};
  std::atomic<bool> ended{false};
  // Set by linuxHlpTaskDestroy on a running tracked thread; OnThreadExit then frees the record
  // instead of marking it ended.
  std::atomic<bool> destroyPending{false};
  // CPU times in us; under listLock (64-bit values are not atomic on the board).
  int64_t cpuBase = 0;
  int64_t cpuFinal = 0;
};

// Storage for one interned name: 31 characters plus the terminating NUL.
struct InternedName {
  InternedName* next;
  char text[32];
};

// Guards every change to the record list, both free lists, the interned names, the CPU fields and
// the baselines.
pthread_mutex_t listLock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<thread_info*> listHead{nullptr};
InternedName* names = nullptr;           // under listLock
// Per-thread pointer to the thread's own record; its destructor OnThreadExit runs at thread exit.
pthread_key_t selfKey;
pthread_once_t selfKeyOnce = PTHREAD_ONCE_INIT;

// Process baselines in us, under listLock.
int64_t baseMonoUs = 0;
int64_t baseProcUs = 0;
bool baselinesSet = false;

// Default status; linuxHlpTaskStatusGet compares against its text with strcmp, so any equal string
// counts as running.
char const kRunning[] = "running";

// Microseconds of the given clock, 0 when the clock cannot be read.
int64_t ClockUs(clockid_t id) {
  timespec ts;
  if (clock_gettime(id, &ts) != 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void ListLock() { pthread_mutex_lock(&listLock); }
void ListUnlock() { pthread_mutex_unlock(&listLock); }

struct ListGuard {
  ListGuard() { ListLock(); }
  ~ListGuard() { ListUnlock(); }
  ListGuard(ListGuard const&) = delete;
  ListGuard& operator=(ListGuard const&) = delete;
};

// Start of the window that idle time and process CPU usage are measured over.
void SetBaselinesLocked() {
  baseMonoUs = ClockUs(CLOCK_MONOTONIC);
  baseProcUs = ClockUs(CLOCK_PROCESS_CPUTIME_ID);
  baselinesSet = true;
}

// Interned copy of a name cut to 31 characters. Caller holds listLock.
char const* InternLocked(char const* text) {
  char cut[32];
  size_t n = strnlen(text, 31);
  memcpy(cut, text, n);
  cut[n] = '\0';
  for (InternedName* p = names; p; p = p->next)
    if (strcmp(p->text, cut) == 0) return p->text;
  InternedName* p = static_cast<InternedName*>(malloc(sizeof(InternedName)));
  if (!p) return "?";
  memcpy(p->text, cut, n + 1);
  p->next = names;
  names = p;
  return p->text;
}

void OnThreadExit(void* value);

// POSIX calls a key destructor only for a non-null value, so OnThreadExit runs only for threads
// that stored their record through SelfInfo.
void MakeSelfKey() { pthread_key_create(&selfKey, OnThreadExit); }

// Walks without listLock. Records are never freed and an unlinked one keeps its next pointer, so
// the walk always reaches the end; an unlinked record carries tid 0.
thread_info* FindUnlocked(pthread_t tid) {
  for (thread_info* r = listHead.load(std::memory_order_acquire); r;
       r = r->next.load(std::memory_order_acquire))
    if (r->tid.load(std::memory_order_acquire) == tid) return r;
  return nullptr;
}

// Caller holds listLock.
void UnlinkLocked(thread_info* rec) {
  // Searches the singly linked list for the predecessor. The flags are reset afterwards so that a
  // reused record starts clean.
  thread_info* prev = nullptr;
  for (thread_info* r = listHead.load(); r; r = r->next.load()) {
    if (r == rec) {
      thread_info* nx = r->next.load();
      if (prev)
        prev->next.store(nx, std::memory_order_release);
      else
        listHead.store(nx, std::memory_order_release);
      break;
    }
    prev = r;
  }
  // The record keeps its next pointer, so a reader standing on it walks on.
  rec->tid.store(0, std::memory_order_release);
  rec->tracked.store(false);
  rec->destroyPending.store(false);
  rec->ended.store(false);
}

// Free list link: kept apart from next, which readers may still follow.
struct FreeLink {
  thread_info* rec;
  FreeLink* next;
};
FreeLink* freeLinks = nullptr;   // under listLock; nodes recycled below
FreeLink* spareLinks = nullptr;  // under listLock

// Reuses a spare link node before calling malloc; if no node can be had, the record stays unlinked
// and is never reused.
void FreeRecordLocked(thread_info* rec) {
  UnlinkLocked(rec);
  FreeLink* l = spareLinks;
  if (l)
    spareLinks = l->next;
  else
    l = static_cast<FreeLink*>(malloc(sizeof(FreeLink)));
  if (!l) return;   // the record is simply not reused
  l->rec = rec;
  l->next = freeLinks;
  freeLinks = l;
}

// Takes a record from the free list when there is one and moves its link node to the spares. The
// tid and the name are set by the caller.
thread_info* NewRecordLocked() {
  thread_info* rec = nullptr;
  if (freeLinks) {
    FreeLink* l = freeLinks;
    freeLinks = l->next;
    rec = l->rec;
    l->next = spareLinks;
    spareLinks = l;
  } else {
    rec = new (std::nothrow) thread_info;
    if (!rec) return nullptr;
  }
  rec->status.store(kRunning);
  rec->pri.store(0);
  rec->tracked.store(false);
  rec->ended.store(false);
  rec->destroyPending.store(false);
  rec->cpuBase = 0;
  rec->cpuFinal = 0;
  return rec;
}

// Stores the tid before linking the record in. A reader that loads listHead with acquire order
// then never sees the new record with a stale tid.
void PublishLocked(thread_info* rec, pthread_t tid) {
  rec->tid.store(tid, std::memory_order_release);
  rec->next.store(listHead.load(), std::memory_order_release);
  listHead.store(rec, std::memory_order_release);
}

// Record of a thread, made on first look-up. Caller holds listLock.
thread_info* GetLocked(pthread_t tid) {
  // Unknown threads get the placeholder name "tid:<id>". The priority is read only for the
  // caller's own record; others start at 0 until set.
  thread_info* rec = FindUnlocked(tid);
  if (rec) return rec;
  rec = NewRecordLocked();
  if (!rec) return nullptr;
  char text[32];
  snprintf(text, sizeof text, "tid:%p", reinterpret_cast<void*>(tid));
  rec->name.store(InternLocked(text));
  int policy;
  sched_param sp;
  if (pthread_equal(tid, pthread_self()) && pthread_getschedparam(tid, &policy, &sp) == 0)
    rec->pri.store(sp.sched_priority);
  PublishLocked(rec, tid);
  return rec;
}

// The calling thread's own record; a stale record of an ended thread whose
// id the caller now carries is taken over.
thread_info* SelfInfo() {
  pthread_once(&selfKeyOnce, MakeSelfKey);
  pthread_t self = pthread_self();
  thread_info* rec = static_cast<thread_info*>(pthread_getspecific(selfKey));
  if (rec && rec->tid.load(std::memory_order_acquire) == self) return rec;
  ListGuard g;
  rec = GetLocked(self);
  if (!rec) return nullptr;
  if (rec->ended.load()) {
    rec->ended.store(false);
    rec->destroyPending.store(false);
    rec->status.store(kRunning);
    rec->cpuBase = 0;
    rec->cpuFinal = 0;
  }
  rec->tracked.store(true);
  pthread_setspecific(selfKey, rec);
  return rec;
}

// Any thread's record (0 = the caller), made on first look-up.
thread_info* Info(pthread_t tid) {
  // Thread 0 or the caller's own id goes through SelfInfo, so the caller's record becomes tracked.
  if (tid == 0 || pthread_equal(tid, pthread_self())) return SelfInfo();
  thread_info* rec = FindUnlocked(tid);
  if (rec) return rec;
  ListGuard g;
  return GetLocked(tid);
}

// Runs in the exiting thread (thread-specific key destructor).
void OnThreadExit(void* value) {
  // CPU time is read before taking the lock, while it is still this thread's own. If the record
  // now carries another tid it was taken over, and it is left alone.
  thread_info* rec = static_cast<thread_info*>(value);
  int64_t cpu = ClockUs(CLOCK_THREAD_CPUTIME_ID);
  ListGuard g;
  if (rec->tid.load() != pthread_self()) return;
  if (rec->destroyPending.load()) {
    FreeRecordLocked(rec);
    return;
  }
  // Keeps the final CPU time so run-time queries still work after the thread is gone.
  rec->cpuFinal = cpu;
  rec->status.store("ended");
  rec->ended.store(true);
}

// CPU time of a record's thread in us. Caller holds listLock, which keeps
// a tracked thread from finishing its exit meanwhile.
int64_t CpuUsLocked(thread_info* rec) {
  if (rec->ended.load()) return rec->cpuFinal;
  pthread_t tid = rec->tid.load();
  if (pthread_equal(tid, pthread_self())) return ClockUs(CLOCK_THREAD_CPUTIME_ID);
  clockid_t cid;
  if (pthread_getcpuclockid(tid, &cid) != 0) return 0;
  return ClockUs(cid);
}

// ------------------------------------------------------------------ real-time mode

// -1 not yet decided, 0 off, 1 on.
std::atomic<int> rtMode{-1};
std::atomic<bool> rtWarned{false};
std::atomic<bool> rtNoRtEnv{false};

// Only the exact value "1" of ZEL_NO_RT turns real time off. The compare-exchange keeps a value
// stored meanwhile by another thread, for example 0 after EPERM, and that value is returned.
int RtMode() {
  int m = rtMode.load();
  if (m >= 0) return m;
  char const* env = getenv("ZEL_NO_RT");
  bool off = env && strcmp(env, "1") == 0;
  rtNoRtEnv.store(off);
  int expected = -1;
  rtMode.compare_exchange_strong(expected, off ? 0 : 1);
  return rtMode.load();
}

// Prints at most once until linuxHlpRealTimeReset clears the flag.
void RtWarnOnce(char const* why) {
  if (rtWarned.exchange(true)) return;
  fprintf(stderr, "linuxhlp: real-time scheduling %s; threads run under SCHED_OTHER\n", why);
}

// ------------------------------------------------------------------ process lock

pthread_mutex_t processLock;
pthread_once_t processLockOnce = PTHREAD_ONCE_INIT;

// Whether priority-inheritance futexes work here. Releasing a PI futex word
// that holds our own thread id and no waiters succeeds on any kernel that
// has them; a kernel without them refuses, and so does an emulator that
// hands the word to a host kernel of the other byte order. There a
// contended PI mutex would never wake its waiters.
bool piWorks = false;
pthread_once_t piOnce = PTHREAD_ONCE_INIT;

// The futex word is set to the caller's own tid with no waiter bit. A working FUTEX_UNLOCK_PI
// releases it and returns 0.
void ProbePi() {
  int word = static_cast<int>(syscall(SYS_gettid));
  piWorks = syscall(SYS_futex, &word, FUTEX_UNLOCK_PI | FUTEX_PRIVATE_FLAG, 0, nullptr, nullptr,
                    0) == 0;
}

// Asks for priority inheritance only when the probe passed and the attribute is accepted;
// otherwise it uses no protocol.
void InitRecursivePi(pthread_mutex_t* m) {
  pthread_once(&piOnce, ProbePi);
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_PRIVATE);
  if (!piWorks || pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_INHERIT) != 0)
    pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_NONE);
  if (pthread_mutex_init(m, &a) != 0) {
    // Without priority inheritance rather than not at all.
    pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_NONE);
    PTHREAD_CHECK(pthread_mutex_init(m, &a), "pthread_mutex_init (&m->mutex, &attr) == 0");
  }
  pthread_mutexattr_destroy(&a);
}

void InitProcessLock() { InitRecursivePi(&processLock); }

// ------------------------------------------------------------------ back-traces

// One back-trace request at a time. The target's SIGUSR1 handler claims the
// published request atomically, fills it and posts the done semaphore; a
// requester that timed out reclaims the request, or, when the handler has
// already claimed it, waits for it to finish writing.
struct BtRequest {
  // target is the thread whose stack is wanted; count is 0 until the handler fills frames.
  pthread_t target;
  int count;
  void* frames[kBtFrames];
};

// access serializes requesters from enter to leave. published holds the open request, and done is
// posted once the frames are filled.
struct btprotect {
  static pthread_once_t once;
  static pthread_mutex_t access;
  static sem_t done;
  static std::atomic<BtRequest*> published;

  static void Init();
  static void Handler(int);
  static void enter(BtRequest* r);
  static bool leave(long ms);
};

pthread_once_t btprotect::once = PTHREAD_ONCE_INIT;
pthread_mutex_t btprotect::access = PTHREAD_MUTEX_INITIALIZER;
sem_t btprotect::done;
std::atomic<BtRequest*> btprotect::published{nullptr};

// errno is saved and restored so the interrupted code of the target thread does not see it change.
// Only the target thread claims the request, and the compare-exchange lets exactly one of the
// handler or the requester's reclaim win.
void btprotect::Handler(int) {
  int saved = errno;
  BtRequest* r = published.load(std::memory_order_acquire);
  if (r && pthread_equal(r->target, pthread_self()) &&
      published.compare_exchange_strong(r, nullptr)) {
    r->count = backtrace(r->frames, kBtFrames);
    sem_post(&done);
  }
  errno = saved;
}

// SA_RESTART makes system calls interrupted in the target thread resume instead of failing with
// EINTR.
void btprotect::Init() {
  sem_init(&done, 0, 0);
  // Loads the unwinder now: the handler must not be the first to use it.
  void* warm[4];
  backtrace(warm, 4);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = Handler;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR1, &sa, nullptr);
}

// Takes access, to be released by leave, so every enter needs one leave. Leftover counts of done
// are drained so the wait in leave sees only this request's post.
void btprotect::enter(BtRequest* r) {
  pthread_once(&once, Init);
  pthread_mutex_lock(&access);
  while (sem_trywait(&done) == 0) {
  }
  published.store(r, std::memory_order_release);
}

// Returns true when the frames were filled. With ms of 0 or less there is no wait. exchange
// returns the request when the handler never claimed it, and the handler then ignores it; it
// returns null after a wait only when the handler claimed it, and then the post is awaited.
bool btprotect::leave(long ms) {
  bool got = false;
  if (ms > 0) {
    timespec deadline = MonoDeadline(ms);
    int rc;
    // Waits again when a signal interrupts the wait; the absolute deadline keeps the total time
    // bounded.
    while ((rc = sem_clockwait(&done, CLOCK_MONOTONIC, &deadline)) != 0 && errno == EINTR) {
    }
    got = rc == 0;
  }
  if (!got) {
    if (published.exchange(nullptr) == nullptr && ms > 0) {
      // The handler claimed the request: it is writing into it right now.
      while (sem_wait(&done) != 0 && errno == EINTR) {
      }
      got = true;
    }
  }
  pthread_mutex_unlock(&access);
  return got;
}

// ------------------------------------------------------------------ thread creation

struct StartInfo {
  // Allocated by the creator and deleted by the new thread once the gate opens.
  linuxHlpTaskEntry start;
  void* arg;
  sem_t gate;
};

// Blocks on the gate until the creator has set up the record and the priority. It then copies
// start and arg and frees the block before running start, so the block is not held for the
// thread's lifetime.
void* ThreadStart(void* p) {
  StartInfo* si = static_cast<StartInfo*>(p);
  // The creator registers the record and sets the priority first.
  while (sem_wait(&si->gate) != 0 && errno == EINTR) {
  }
  linuxHlpTaskEntry start = si->start;
  void* arg = si->arg;
  sem_destroy(&si->gate);
  delete si;
  // A fault in this thread (even a stack overflow) can still be reported.
  linuxFaultStackInstall();
  // Stores the record in the thread-specific key, so OnThreadExit sees this thread's end.
  SelfInfo();
  return start(arg);
}

}  // namespace

// ================================================================== clocks

int64_t clock_ns() {
  // Switches to the manual value as soon as manual mode is on; otherwise it reads the real
  // monotonic clock.
  if (manualOn.load(std::memory_order_acquire)) return ManualRead();
  return RealMonoNs();
}

// The cast truncates to 32 bits, so the value wraps about every 49.7 days.
uint32_t linuxHlpClockMs() { return static_cast<uint32_t>(clock_ns() / 1000000); }

// The 32-bit truncation wraps this value about every 71.6 minutes.
uint32_t linuxHlpClockUs() { return static_cast<uint32_t>(clock_ns() / 1000); }

// The start value is written before the mode flag is set, so a reader that sees manual mode on
// already reads startNs. Turning it off leaves the stored value as it was.
void linuxHlpClockManual(bool on, int64_t startNs) {
  std::lock_guard<std::mutex> g(manualWrite);
  if (on) ManualWrite(startNs);
  manualOn.store(on, std::memory_order_release);
}

bool linuxHlpClockIsManual() { return manualOn.load(std::memory_order_acquire); }

// The read and the write happen under one mutex, so concurrent advances add up instead of
// overwriting each other.
void linuxHlpClockAdvance(int64_t ns) {
  std::lock_guard<std::mutex> g(manualWrite);
  ManualWrite(ManualRead() + ns);
}

// ms is a value of the wrapping 32-bit ms clock. The difference is taken modulo 2^32 and read as
// signed, so the target lies within about 24.8 days either side of now. Example: nowMs 4294967000
// and ms 200 give a diff of 496, so the target is 496 ms ahead across the wrap.
void TimeSpec::FromLocal(long ms) {
  int64_t nowNs = clock_ns();
  uint32_t nowMs = static_cast<uint32_t>(nowNs / 1000000);
  int32_t diff = static_cast<int32_t>(static_cast<uint32_t>(ms) - nowMs);
  ns = nowNs + static_cast<int64_t>(diff) * 1000000;
  nsValid = true;
  tsValid = false;
}

void TimeSpec::MakeNsValid() {
  if (nsValid) return;
  // When neither form is valid, the result is 0.
  ns = tsValid ? static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec : 0;
  nsValid = true;
}

void TimeSpec::MakeTsValid() {
  if (tsValid) return;
  if (nsValid) {
    ts = NsToTimespec(ns);
  } else {
    ts.tv_sec = 0;
    ts.tv_nsec = 0;
  }
  tsValid = true;
}

// The sum is normalized through NsToTimespec, so a negative ms or a nanosecond carry gives a
// proper timespec.
void timespec_addms(timespec& ts, long ms) {
  int64_t total = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec +
                  static_cast<int64_t>(ms) * 1000000;
  ts = NsToTimespec(total);
}

// ================================================================== threads

bool linuxHlpRealTime() { return RtMode() == 1; }

// The next RtMode call reads ZEL_NO_RT again, and the warning can be printed once more.
void linuxHlpRealTimeReset() {
  rtWarned.store(false);
  rtMode.store(-1);
}

// The stack argument is not used. On failure, 0 is returned after the exception handler is called.
pthread_t linuxHlpTaskCreate(char const* name, linuxHlpTaskEntry start, void* arg,
                             unsigned /*stack*/, int priority) {
  StartInfo* si = new (std::nothrow) StartInfo;
  if (!si) {
    linuxExceptionHandler("pthread_create");
    return 0;
  }
  si->start = start;
  si->arg = arg;
  sem_init(&si->gate, 0, 0);
  pthread_t tid;
  int rc = pthread_create(&tid, nullptr, ThreadStart, si);
  if (rc != 0) {
    sem_destroy(&si->gate);
    delete si;
    errno = rc;
    linuxExceptionHandler("pthread_create");
    return 0;
  }
  {
    ListGuard g;
    // Finds a record left by an earlier thread with the same id, or makes a new one.
    thread_info* rec = GetLocked(tid);
    if (rec) {
      // A record of an earlier thread with the same id is stale now.
      rec->ended.store(false);
      rec->destroyPending.store(false);
      rec->status.store(kRunning);
      rec->cpuBase = 0;
      rec->cpuFinal = 0;
      rec->name.store(InternLocked(name ? name : "?"));
      // The thread claims the record before it runs start, so its end is
      // always seen.
      rec->tracked.store(true);
    }
  }
  // The new thread is still waiting on the gate, so it starts running only after its priority is
  // set.
  linuxHlpTaskPriSet(tid, priority);
  sem_post(&si->gate);
  return tid;
}

// The requested priority is stored even without real time, so linuxHlpTaskPri can report it. A
// positive priority means SCHED_FIFO at that level; 0 or less means SCHED_OTHER.
void linuxHlpTaskPriSet(pthread_t thread, int priority) {
  thread_info* rec = Info(thread);
  pthread_t tid = thread ? thread : pthread_self();
  if (rec) rec->pri.store(priority);
  if (RtMode() != 1) {
    if (priority > 0) RtWarnOnce(rtNoRtEnv.load() ? "turned off (ZEL_NO_RT=1)" : "refused");
    return;
  }
  sched_param sp;
  memset(&sp, 0, sizeof sp);
  sp.sched_priority = priority > 0 ? priority : 0;
  int policy = priority > 0 ? SCHED_FIFO : SCHED_OTHER;
  int rc;
  {
    // Holding listLock keeps a tracked thread from finishing its exit, so its id cannot pass to a
    // new thread between the ended check and the call.
    ListGuard g;
    if (rec && rec->ended.load()) return;
    rc = pthread_setschedparam(tid, policy, &sp);
  }
  // ESRCH, a thread already gone, is ignored. EPERM turns real-time mode off for every later call.
  if (rc == 0 || rc == ESRCH) return;
  if (rc == EPERM) {
    rtMode.store(0);
    RtWarnOnce("refused");
    return;
  }
  errno = rc;
  linuxExceptionHandler("pthread_setschedparam");
}

// Without real time it returns the stored priority. It returns -1 when there is no record, the
// thread has ended, or the query fails.
int linuxHlpTaskPri(pthread_t thread) {
  thread_info* rec = Info(thread);
  if (RtMode() != 1) return rec ? rec->pri.load() : -1;
  pthread_t tid = thread ? thread : pthread_self();
  ListGuard g;
  if (rec && rec->ended.load()) return -1;
  int policy;
  sched_param sp;
  if (pthread_getschedparam(tid, &policy, &sp) != 0) return -1;
  return sp.sched_priority;
}

// Returns the caller's previous priority for linuxHlpUnLock and raises the caller to kLockPriority
// while the lock is held. When nested, the inner call returns 56, so the inner unlock keeps 56 and
// the outer unlock restores the original. If the priority cannot be read, 0 is returned and the
// priority is left unchanged.
int linuxHlpLock() {
  pthread_once(&processLockOnce, InitProcessLock);
  PTHREAD_CHECK(pthread_mutex_lock(&processLock), "pthread_mutex_lock (&processLock) == 0");
  int p = linuxHlpTaskPri(0);
  if (p < 0) return 0;
  linuxHlpTaskPriSet(0, kLockPriority);
  return p;
}

void linuxHlpUnLock(int p) {
  pthread_once(&processLockOnce, InitProcessLock);
  linuxHlpTaskPriSet(0, p);
  pthread_mutex_unlock(&processLock);
}

pthread_t linuxHlpTaskCurrent() { return pthread_self(); }

// Lock-free walk of the list that skips unlinked records (tid 0). Thread 0 starts at the head; an
// id not in the list gives 0.
pthread_t linuxHlpTaskNext(pthread_t thread) {
  thread_info* r;
  if (thread == 0) {
    r = listHead.load(std::memory_order_acquire);
  } else {
    r = FindUnlocked(thread);
    if (!r) return 0;
    r = r->next.load(std::memory_order_acquire);
  }
  for (; r; r = r->next.load(std::memory_order_acquire)) {
    pthread_t t = r->tid.load(std::memory_order_acquire);
    if (t != 0) return t;
  }
  return 0;
}

// An unknown thread gets a record with a placeholder name on first look-up.
char const* linuxHlpTaskName(pthread_t thread) {
  thread_info* rec = Info(thread);
  return rec ? rec->name.load() : "?";
}

void linuxHlpTaskNameSet(pthread_t thread, char const* name) {
  thread_info* rec = Info(thread);
  if (!rec) return;
  ListGuard g;
  rec->name.store(InternLocked(name ? name : "?"));
}

// Returns the previous text so it can be restored, as block_state does. The pointer is stored as
// given, not copied, so the text must stay valid while it is set.
char const* linuxHlpTaskStatusSet(pthread_t thread, char const* text) {
  thread_info* rec = Info(thread);
  if (!rec) return kRunning;
  return rec->status.exchange(text ? text : kRunning);
}

char const* linuxHlpTaskStatusGet(pthread_t thread) {
  thread_info* rec = Info(thread);
  if (!rec) return kRunning;
  char const* s = rec->status.load();
  // Another thread whose status reads running is shown as "runable".
  bool self = thread == 0 || pthread_equal(thread, pthread_self());
  if (!self && strcmp(s, kRunning) == 0) return "runable";
  return s;
}

// Waiting for the caller itself returns at once instead of joining.
void linuxHlpTaskWait(pthread_t thread) {
  if (thread == 0 || pthread_equal(thread, pthread_self())) return;
  block_state bs("threadjoin");
  pthread_join(thread, nullptr);
}

// For the caller itself, the key is cleared first, so OnThreadExit does not later touch the freed
// record.
void linuxHlpTaskDestroy(pthread_t thread) {
  pthread_once(&selfKeyOnce, MakeSelfKey);
  bool self = thread == 0 || pthread_equal(thread, pthread_self());
  pthread_t tid = self ? pthread_self() : thread;
  ListGuard g;
  thread_info* rec = FindUnlocked(tid);
  if (!rec) return;
  if (self) {
    pthread_setspecific(selfKey, nullptr);
    FreeRecordLocked(rec);
  } else if (rec->tracked.load() && !rec->ended.load()) {
    // Still running: the thread drops its record itself when it ends, so
    // the id cannot meanwhile pass to a new thread.
    rec->destroyPending.store(true);
  } else {
    FreeRecordLocked(rec);
  }
}

// CPU time since the base set by linuxHlpInfoReset, or since the thread started if no reset has
// happened.
int64_t linuxHlpTaskRunTime(pthread_t thread) {
  thread_info* rec = Info(thread);
  if (!rec) return 0;
  ListGuard g;
  return CpuUsLocked(rec) - rec->cpuBase;
}

// Wall time since the baseline minus the thread's CPU time; the first call sets the baseline.
// Example: 10 s since the baseline and 2 s of CPU give 8000000 us.
int64_t linuxHlpTaskIdleTime(pthread_t thread) {
  int64_t run = linuxHlpTaskRunTime(thread);
  int64_t base;
  {
    ListGuard g;
    if (!baselinesSet) SetBaselinesLocked();
    base = baseMonoUs;
  }
  return ClockUs(CLOCK_MONOTONIC) - base - run;
}

// Starts a new measuring window: every live record's current CPU time becomes its base.
void linuxHlpInfoReset() {
  ListGuard g;
  for (thread_info* r = listHead.load(); r; r = r->next.load())
    if (r->tid.load() != 0) r->cpuBase = CpuUsLocked(r);
  SetBaselinesLocked();
}

void linuxHlpTaskDbgInfoShow(FILE* out) {
  int64_t mono, proc;
  {
    ListGuard g;
    if (!baselinesSet) SetBaselinesLocked();
    mono = ClockUs(CLOCK_MONOTONIC) - baseMonoUs;
    proc = ClockUs(CLOCK_PROCESS_CPUTIME_ID) - baseProcUs;
  }
  // Process CPU time covers all threads, so it can pass 100 % on several cores; for example 3 s of
  // CPU over 2 s of wall time gives 150. It is -1 when no wall time has passed.
  int usage = mono > 0 ? static_cast<int>(100 * proc / mono) : -1;
  fprintf(out, "\nprocess cpu usage = %d %%\n", usage);
  fprintf(out, "\npid = %d\n", static_cast<int>(getpid()));
}

void linuxHlpTaskBackTraceShow(pthread_t thread, FILE* out) {
  static char const kBt[] = "backtracing";
  block_state bs(kBt);
  BtRequest* req = new (std::nothrow) BtRequest;
  if (!req) return;
  // The calling thread's own stack is read directly. Any other thread is asked through SIGUSR1 and
  // has its stack filled in by the handler.
  bool self = thread == 0 || pthread_equal(thread, pthread_self());
  int skip = 0;
  bool found;
  if (self) {
    req->count = backtrace(req->frames, kBtFrames);
    found = req->count > 0;
  } else {
    req->target = thread;
    req->count = 0;
    btprotect::enter(req);
    int rc;
    {
      // Under listLock a tracked thread cannot finish exiting, so the signal does not reach a
      // reused id after the ended check.
      ListGuard g;
      thread_info* rec = FindUnlocked(thread);
      if (rec && rec->ended.load()) {
        rc = ESRCH;
      } else {
        sigval v;
        v.sival_ptr = nullptr;
        rc = pthread_sigqueue(thread, SIGUSR1, v);
      }
    }
    if (rc != 0) fprintf(out, "%s ; pthread_sigqueue failed : %d\n", kBt, rc);
    // When the signal was not sent, leave(0) reclaims the request without waiting. On failure the
    // frames count as absent.
    if (!btprotect::leave(rc == 0 ? 2000 : 0)) {
      if (rc == 0) fprintf(out, "%s ; timeout waiting for signal handler\n", kBt);
      req->count = 0;
    }
    // The two innermost frames were taken inside the signal handling and are left out, so a result
    // needs more than two frames.
    skip = 2;
    found = req->count > 2;
  }
  if (!found) {
    fprintf(out, "%s ; no backtrace found\n", kBt);
  } else {
    // backtrace_symbols_fd writes straight to the descriptor, so buffered stdio output is flushed
    // first to keep the order.
    fflush(out);
    backtrace_symbols_fd(req->frames + skip, req->count - skip, fileno(out));
  }
  delete req;
}

// 0xFFFFFFFF suspends the thread forever. Otherwise the sleep is retried after interrupts against
// an absolute deadline, so signals do not lengthen it.
void linuxHlpSleep(unsigned ms) {
  if (ms == 0xFFFFFFFFu) {
    block_state bs("suspended");
    for (;;) pause();
  }
  block_state bs("sleeping");
  timespec deadline = MonoDeadline(static_cast<long>(ms));
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

// The target is a value of the 32-bit ms clock, as in TimeSpec::FromLocal. It returns 0 when the
// deadline was reached and 1 when the sleep was interrupted or failed.
int linuxHlpSleepUntil(long ms) {
  block_state bs("sleepto");
  timespec deadline;
  if (linuxHlpClockIsManual()) {
    // The manual clock does not move while we sleep: sleep the difference.
    int32_t d = static_cast<int32_t>(static_cast<uint32_t>(ms) - linuxHlpClockMs());
    // A target already passed gives a deadline of now, so the call returns at once.
    deadline = MonoDeadline(d > 0 ? d : 0);
  } else {
    TimeSpec t;
    t.FromLocal(ms);
    t.MakeTsValid();
    deadline = t.ts;
  }
  int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
  return rc == 0 ? 0 : 1;
}

// ================================================================== semaphores

struct linuxHlpSem {
  // Counting semaphore whose count never exceeds maximum; waiters counts the threads blocked on
  // cond.
  unsigned maximum;
  unsigned count;
  unsigned waiters;
  pthread_mutex_t lock;
  pthread_cond_t cond;
};

linuxHlpSem* linuxHlpSemCreate(unsigned initial, unsigned maximum) {
  linuxHlpSem* sem = new (std::nothrow) linuxHlpSem;
  if (!sem) return nullptr;
  sem->maximum = maximum;
  // The initial count is clamped to maximum.
  sem->count = initial > maximum ? maximum : initial;
  sem->waiters = 0;
  pthread_mutexattr_t ma;
  pthread_mutexattr_init(&ma);
  pthread_mutexattr_settype(&ma, PTHREAD_MUTEX_RECURSIVE);
  PTHREAD_CHECK(pthread_mutex_init(&sem->lock, &ma), "pthread_mutex_init (&sem->lock, &attr) == 0");
  pthread_mutexattr_destroy(&ma);
  pthread_condattr_t ca;
  pthread_condattr_init(&ca);
  // The condition waits on the monotonic clock, matching the deadlines MonoDeadline builds.
  pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
  PTHREAD_CHECK(pthread_cond_init(&sem->cond, &ca), "pthread_cond_init (&sem->cond, &attr) == 0");
  pthread_condattr_destroy(&ca);
  return sem;
}

// Returns 0 when the count rose. It returns 1 for a null semaphore or when the count is already at
// maximum, and the signal is then dropped.
int linuxHlpSemSignal(linuxHlpSem* sem) {
  if (!sem) return 1;
  PTHREAD_CHECK(pthread_mutex_lock(&sem->lock), "pthread_mutex_lock (&sem->lock) == 0");
  int result = 1;
  if (sem->count < sem->maximum) {
    if (sem->waiters > 0)
      PTHREAD_CHECK(pthread_cond_signal(&sem->cond), "pthread_cond_signal (&sem->cond) == 0");
    ++sem->count;
    result = 0;
  }
  PTHREAD_CHECK(pthread_mutex_unlock(&sem->lock), "pthread_mutex_unlock (&sem->lock) == 0");
  return result;
}

// A time-out of -1 waits forever, a positive one waits that many ms, and 0 or other negatives only
// try. Results: 0 taken, 1 error or null, 2 timed out or unavailable.
int linuxHlpSemWait(linuxHlpSem* sem, long timeout) {
  if (!sem) return 1;
  PTHREAD_CHECK(pthread_mutex_lock(&sem->lock), "pthread_mutex_lock (&sem->lock) == 0");
  int result = 0;
  if (sem->count == 0) {
    if (timeout == -1) {
      block_state bs("semwait");
      ++sem->waiters;
      while (sem->count == 0) {
        int rc = pthread_cond_wait(&sem->cond, &sem->lock);
        if (rc != 0) {
          PthreadFailed(rc, __LINE__, "pthread_cond_wait (&sem->cond, &sem->lock) == 0");
          result = 1;
          break;
        }
      }
      --sem->waiters;
    } else if (timeout > 0) {
      block_state bs("semwait@T");
      timespec deadline = MonoDeadline(timeout);
      ++sem->waiters;
      while (sem->count == 0) {
        int rc = pthread_cond_timedwait(&sem->cond, &sem->lock, &deadline);
        if (rc == ETIMEDOUT) {
          // A signal can arrive together with the time-out, so the count is checked again before
          // reporting 2.
          if (sem->count == 0) result = 2;
          break;
        }
        if (rc != 0) {
          PthreadFailed(rc, __LINE__, "pthread_cond_timedwait (&sem->cond, &sem->lock, &ts) == 0");
          result = 1;
          break;
        }
      }
      --sem->waiters;
    } else {
      result = 2;
    }
  }
  if (result == 0) --sem->count;
  PTHREAD_CHECK(pthread_mutex_unlock(&sem->lock), "pthread_mutex_unlock (&sem->lock) == 0");
  return result;
}

unsigned linuxHlpSemValueGet(linuxHlpSem* sem) {
  if (!sem) return 0;
  PTHREAD_CHECK(pthread_mutex_lock(&sem->lock), "pthread_mutex_lock (&sem->lock) == 0");
  unsigned v = sem->count;
  PTHREAD_CHECK(pthread_mutex_unlock(&sem->lock), "pthread_mutex_unlock (&sem->lock) == 0");
  return v;
}

void linuxHlpSemDestroy(linuxHlpSem* sem) {
  if (!sem) return;
  pthread_cond_destroy(&sem->cond);
  pthread_mutex_destroy(&sem->lock);
  delete sem;
}

// ================================================================== mutexes

struct linuxHlpMutex {
  pthread_mutex_t mutex;
};

bool linuxHlpMutexInherits() {
  pthread_once(&piOnce, ProbePi);
  return piWorks;
}

linuxHlpMutex* linuxHlpMutexCreate() {
  linuxHlpMutex* m = new (std::nothrow) linuxHlpMutex;
  if (!m) return nullptr;
  InitRecursivePi(&m->mutex);
  return m;
}

// Same time-out convention and result codes as linuxHlpSemWait; EBUSY and ETIMEDOUT both give 2.
int linuxHlpMutexTake(linuxHlpMutex* m, long timeout) {
  if (!m) return 1;
  int rc;
  if (timeout == -1) {
    block_state bs("mutextake");
    rc = pthread_mutex_lock(&m->mutex);
  } else if (timeout > 0) {
    block_state bs("mutextake@T");
    timespec deadline = MonoDeadline(timeout);
    rc = pthread_mutex_clocklock(&m->mutex, CLOCK_MONOTONIC, &deadline);
    if (rc == EINVAL) {
      // A kernel without monotonic deadlines for priority-inheritance
      // mutexes: poll up to the same deadline.
      for (;;) {
        rc = pthread_mutex_trylock(&m->mutex);
        if (rc != EBUSY) break;
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > deadline.tv_sec ||
            (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec)) {
          rc = ETIMEDOUT;
          break;
        }
        // Polls in steps of 1 ms, so the time-out is met to within about one step.
        timespec step{0, 1000000};
        nanosleep(&step, nullptr);
      }
    }
  } else {
    rc = pthread_mutex_trylock(&m->mutex);
  }
  if (rc == 0) return 0;
  if (rc == EBUSY || rc == ETIMEDOUT) return 2;
  return 1;
}

int linuxHlpMutexGive(linuxHlpMutex* m) {
  if (!m) return 1;
  return pthread_mutex_unlock(&m->mutex) == 0 ? 0 : 1;
}

void linuxHlpMutexDestroy(linuxHlpMutex* m) {
  if (!m) return;
  pthread_mutex_destroy(&m->mutex);
  delete m;
}

// ================================================================== message queues

struct mail_queue {
  // Ring of count slots of size bytes each. used counts filled slots, free counts empty ones, and
  // mutex guards the indices and copies.
  unsigned size;
  unsigned count;
  unsigned windex;
  unsigned rindex;
  unsigned char* buffer;
  linuxHlpSem* used;
  linuxHlpSem* free;
  linuxHlpMutex* mutex;
};

void mail_destroy(mail_queue* q) {
  if (!q) return;
  linuxHlpSemDestroy(q->used);
  linuxHlpSemDestroy(q->free);
  linuxHlpMutexDestroy(q->mutex);
  delete[] q->buffer;
  delete q;
}

mail_queue* mail_create(unsigned size, unsigned count) {
  // Refuses a size times count that would overflow unsigned; for example size 65536 and count
  // 65537 exceeds UINT_MAX / 65536 = 65535.
  if (size != 0 && count > UINT_MAX / size) return nullptr;
  mail_queue* q = new (std::nothrow) mail_queue;
  if (!q) return nullptr;
  q->size = size;
  q->count = count;
  q->windex = 0;
  q->rindex = 0;
  // The extra byte keeps the allocation non-empty when size or count is 0.
  q->buffer = new (std::nothrow) unsigned char[static_cast<size_t>(size) * count + 1];
  q->used = linuxHlpSemCreate(0, count);
  q->free = linuxHlpSemCreate(count, count);
  q->mutex = linuxHlpMutexCreate();
  if (!q->buffer || !q->used || !q->free || !q->mutex) {
    mail_destroy(q);
    return nullptr;
  }
  return q;
}

// Takes a free slot first, copies under the mutex, then signals used, so a receiver never reads an
// unfilled slot. It returns the semaphore's codes: 2 when no slot is free in time.
int mail_send(mail_queue* q, void const* msg, long timeout) {
  if (!q) return 1;
  int rc = linuxHlpSemWait(q->free, timeout);
  if (rc != 0) return rc;
  linuxHlpMutexTake(q->mutex, -1);
  memcpy(q->buffer + static_cast<size_t>(q->windex) * q->size, msg, q->size);
  q->windex = (q->windex + 1) % q->count;
  linuxHlpMutexGive(q->mutex);
  linuxHlpSemSignal(q->used);
  return 0;
}

// Mirror of mail_send: takes a filled slot, copies it out, then releases one free slot.
int mail_receive(mail_queue* q, void* msg, long timeout) {
  if (!q) return 1;
  int rc = linuxHlpSemWait(q->used, timeout);
  if (rc != 0) return rc;
  linuxHlpMutexTake(q->mutex, -1);
  memcpy(msg, q->buffer + static_cast<size_t>(q->rindex) * q->size, q->size);
  q->rindex = (q->rindex + 1) % q->count;
  linuxHlpMutexGive(q->mutex);
  linuxHlpSemSignal(q->free);
  return 0;
}

// Filled slots at the moment of the call.
unsigned mail_msgcount(mail_queue* q) { return q ? linuxHlpSemValueGet(q->used) : 0; }

// ================================================================== classes

Semaphore::Semaphore(unsigned initial, unsigned maximum)
    : sem(linuxHlpSemCreate(initial, maximum)) {
  Assert(sem != nullptr);
}
Semaphore::~Semaphore() { linuxHlpSemDestroy(sem); }
int Semaphore::Wait() { return linuxHlpSemWait(sem, -1); }
// True only when the semaphore was taken within the time-out.
bool Semaphore::Wait(long timeout) { return linuxHlpSemWait(sem, timeout) == 0; }
bool Semaphore::Signal() { return linuxHlpSemSignal(sem) == 0; }
unsigned Semaphore::Value() const { return linuxHlpSemValueGet(sem); }

Mutex::Mutex() : m(linuxHlpMutexCreate()) { Assert(m != nullptr); }
Mutex::~Mutex() { linuxHlpMutexDestroy(m); }
int Mutex::Take() { return linuxHlpMutexTake(m, -1); }
bool Mutex::Take(long timeout) { return linuxHlpMutexTake(m, timeout) == 0; }
int Mutex::Give() {
  int rc = linuxHlpMutexGive(m);
  // A failed release, such as giving a mutex the caller does not hold, goes to the exception
  // handler.
  if (rc != 0) linuxExceptionHandler("Mutex::Give()");
  return rc;
}

MailBox::MailBox(unsigned size, unsigned count) : q(mail_create(size, count)) {
  Assert(q != nullptr);
}
MailBox::~MailBox() { mail_destroy(q); }
bool MailBox::Send(void const* msg, long timeout) { return mail_send(q, msg, timeout) == 0; }
bool MailBox::Receive(void* msg, long timeout) { return mail_receive(q, msg, timeout) == 0; }
unsigned MailBox::Count() const { return mail_msgcount(q); }

// Shows text as the caller's status for the object's lifetime and restores the previous status on
// destruction, so nested states unwind in order.
block_state::block_state(char const* text) : previous(linuxHlpTaskStatusSet(0, text)) {}
block_state::~block_state() { linuxHlpTaskStatusSet(0, previous); }

// ================================================================== system-call wrappers

ssize_t wrap_read(int fd, void* buf, size_t n) {
  // Each wrapper shows its call name as the thread's status while the call blocks.
  block_state bs("read");
  return read(fd, buf, n);
}
ssize_t wrap_write(int fd, void const* buf, size_t n) {
  block_state bs("write");
  return write(fd, buf, n);
}
int wrap_close(int fd) {
  block_state bs("close");
  return close(fd);
}
int wrap_socket(int domain, int type, int protocol) {
  block_state bs("socket");
  return socket(domain, type, protocol);
}
int wrap_bind(int fd, sockaddr const* addr, socklen_t len) {
  block_state bs("bind");
  return bind(fd, addr, len);
}
int wrap_listen(int fd, int backlog) {
  block_state bs("listen");
  return listen(fd, backlog);
}
int wrap_accept(int fd, sockaddr* addr, socklen_t* len) {
  block_state bs("accept");
  return accept(fd, addr, len);
}
int wrap_connect(int fd, sockaddr const* addr, socklen_t len) {
  block_state bs("connect");
  return connect(fd, addr, len);
}
ssize_t wrap_recv(int fd, void* buf, size_t n, int flags) {
  block_state bs("recv");
  return recv(fd, buf, n, flags);
}
ssize_t wrap_recvfrom(int fd, void* buf, size_t n, int flags, sockaddr* from, socklen_t* len) {
  block_state bs("recvfrom");
  return recvfrom(fd, buf, n, flags, from, len);
}
ssize_t wrap_send(int fd, void const* buf, size_t n, int flags) {
  block_state bs("send");
  return send(fd, buf, n, flags);
}
ssize_t wrap_sendto(int fd, void const* buf, size_t n, int flags, sockaddr const* to,
                    socklen_t len) {
  block_state bs("sendto");
  return sendto(fd, buf, n, flags, to, len);
}
int wrap_select(int n, fd_set* r, fd_set* w, fd_set* e, timeval* timeout) {
  // The "@T" suffix marks a select with a time-out, as with semwait@T.
  block_state bs(timeout ? "select@T" : "select");
  return select(n, r, w, e, timeout);
}
