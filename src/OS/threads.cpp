// Named threads with fixed priorities, the real-time scheduling mode and the
// per-thread records of the task list.
#include "OS/threads.h"

#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "OS/fault.h"
#include "OS/osinternal.h"

namespace {

// ------------------------------------------------------------------ thread records

// One record per thread that was named or looked up. Records are never
// freed: a removed record goes to a free list and is reused, so a reader
// walking the list without the lock never touches freed memory. Names are
// interned and never freed, so a name handed out stays readable.
struct thread_info {
  std::atomic<thread_info*> next{nullptr};
  std::atomic<pthread_t> tid{0};
  std::atomic<char const*> name{nullptr};
  std::atomic<char const*> status{nullptr};
  std::atomic<int> pri{0};
  // Set while the thread runs outside the real-time classes for its CPU
  // share (linuxHlpTaskOutsideRt); pri is applied again when it returns.
  std::atomic<bool> outside{false};
  // Set when the thread has looked up its own record: its exit is then
  // seen (thread-specific key destructor) and marks the record ended.
  std::atomic<bool> tracked{false};
  std::atomic<bool> ended{false};
  std::atomic<bool> destroyPending{false};
  // CPU times in us; under listLock (64-bit values are not atomic on the board).
  int64_t cpuBase = 0;
  int64_t cpuFinal = 0;
};

struct InternedName {
  InternedName* next;
  char text[32];
};

pthread_mutex_t listLock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<thread_info*> listHead{nullptr};
InternedName* names = nullptr;           // under listLock
pthread_key_t selfKey;
pthread_once_t selfKeyOnce = PTHREAD_ONCE_INIT;

// Process baselines in us, under listLock.
int64_t baseMonoUs = 0;
int64_t baseProcUs = 0;
bool baselinesSet = false;

char const kRunning[] = "running";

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

void MakeSelfKey() { pthread_key_create(&selfKey, OnThreadExit); }

thread_info* FindUnlocked(pthread_t tid) {
  for (thread_info* r = listHead.load(std::memory_order_acquire); r;
       r = r->next.load(std::memory_order_acquire))
    if (r->tid.load(std::memory_order_acquire) == tid) return r;
  return nullptr;
}

// Caller holds listLock.
void UnlinkLocked(thread_info* rec) {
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
  rec->outside.store(false);
  rec->tracked.store(false);
  rec->ended.store(false);
  rec->destroyPending.store(false);
  rec->cpuBase = 0;
  rec->cpuFinal = 0;
  return rec;
}

void PublishLocked(thread_info* rec, pthread_t tid) {
  rec->tid.store(tid, std::memory_order_release);
  rec->next.store(listHead.load(), std::memory_order_release);
  listHead.store(rec, std::memory_order_release);
}

// Record of a thread, made on first look-up. Caller holds listLock.
thread_info* GetLocked(pthread_t tid) {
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
  if (tid == 0 || pthread_equal(tid, pthread_self())) return SelfInfo();
  thread_info* rec = FindUnlocked(tid);
  if (rec) return rec;
  ListGuard g;
  return GetLocked(tid);
}

// Runs in the exiting thread (thread-specific key destructor).
void OnThreadExit(void* value) {
  thread_info* rec = static_cast<thread_info*>(value);
  int64_t cpu = ClockUs(CLOCK_THREAD_CPUTIME_ID);
  ListGuard g;
  if (rec->tid.load() != pthread_self()) return;
  if (rec->destroyPending.load()) {
    FreeRecordLocked(rec);
    return;
  }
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

void RtWarnOnce(char const* why) {
  if (rtWarned.exchange(true)) return;
  fprintf(stderr, "linuxhlp: real-time scheduling %s; threads run under SCHED_OTHER\n", why);
}

// ------------------------------------------------------------------ thread creation

struct StartInfo {
  linuxHlpTaskEntry start;
  void* arg;
  sem_t gate;
};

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
  // The task name also names the thread in the operating system (top, perf,
  // /proc), cut to the 15 characters it keeps.
  if (thread_info* rec = SelfInfo()) {
    char osName[16];
    snprintf(osName, sizeof osName, "%s", rec->name.load());
    pthread_setname_np(pthread_self(), osName);
  }
  return start(arg);
}

}  // namespace

namespace oshlp {

int SignalIfRunning(pthread_t thread, int sig) {
  ListGuard g;
  thread_info* rec = FindUnlocked(thread);
  if (rec && rec->ended.load()) return ESRCH;
  sigval v;
  v.sival_ptr = nullptr;
  return pthread_sigqueue(thread, sig, v);
}

}  // namespace oshlp

// ================================================================== threads

bool linuxHlpRealTime() { return RtMode() == 1; }

void linuxHlpRealTimeReset() {
  rtWarned.store(false);
  rtMode.store(-1);
}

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
  linuxHlpTaskPriSet(tid, priority);
  sem_post(&si->gate);
  return tid;
}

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
    ListGuard g;
    if (rec && rec->ended.load()) return;
    // Outside its class for its share, the thread takes the new priority
    // when it returns.
    if (rec && rec->outside.load()) return;
    rc = pthread_setschedparam(tid, policy, &sp);
  }
  if (rc == 0 || rc == ESRCH) return;
  if (rc == EPERM) {
    rtMode.store(0);
    RtWarnOnce("refused");
    return;
  }
  errno = rc;
  linuxExceptionHandler("pthread_setschedparam");
}

int linuxHlpTaskPri(pthread_t thread) {
  thread_info* rec = Info(thread);
  if (RtMode() != 1 || (rec && rec->outside.load())) return rec ? rec->pri.load() : -1;
  pthread_t tid = thread ? thread : pthread_self();
  ListGuard g;
  if (rec && rec->ended.load()) return -1;
  int policy;
  sched_param sp;
  if (pthread_getschedparam(tid, &policy, &sp) != 0) return -1;
  return sp.sched_priority;
}

bool linuxHlpTaskOutsideRt(bool out) {
  thread_info* rec = SelfInfo();
  if (!rec || rec->outside.load() == out) return false;
  bool const rt = RtMode() == 1;
  int rc = 0;
  {
    // Under the lock that linuxHlpTaskPriSet holds: a priority set by
    // another thread meanwhile is the one the thread returns to.
    ListGuard g;
    rec->outside.store(out);
    int const priority = rec->pri.load();
    // Not a real-time thread (or none at all): there is nothing to leave.
    if (!rt || priority <= 0) return false;
    sched_param sp;
    memset(&sp, 0, sizeof sp);
    sp.sched_priority = out ? 0 : priority;
    rc = pthread_setschedparam(pthread_self(), out ? SCHED_OTHER : SCHED_FIFO, &sp);
  }
  if (rc == EPERM) {
    rtMode.store(0);
    RtWarnOnce("refused");
  }
  return rc == 0;
}

bool linuxHlpTaskIsOutsideRt(pthread_t thread) {
  thread_info* rec = Info(thread);
  return rec != nullptr && rec->outside.load();
}

pthread_t linuxHlpTaskCurrent() { return pthread_self(); }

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

char const* linuxHlpTaskStatusSet(pthread_t thread, char const* text) {
  thread_info* rec = Info(thread);
  if (!rec) return kRunning;
  return rec->status.exchange(text ? text : kRunning);
}

char const* linuxHlpTaskStatusGet(pthread_t thread) {
  thread_info* rec = Info(thread);
  if (!rec) return kRunning;
  char const* s = rec->status.load();
  bool self = thread == 0 || pthread_equal(thread, pthread_self());
  if (!self && strcmp(s, kRunning) == 0) return "runable";
  return s;
}

void linuxHlpTaskWait(pthread_t thread) {
  if (thread == 0 || pthread_equal(thread, pthread_self())) return;
  block_state bs("threadjoin");
  pthread_join(thread, nullptr);
}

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

int64_t linuxHlpTaskRunTime(pthread_t thread) {
  thread_info* rec = Info(thread);
  if (!rec) return 0;
  ListGuard g;
  return CpuUsLocked(rec) - rec->cpuBase;
}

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
  int usage = mono > 0 ? static_cast<int>(100 * proc / mono) : -1;
  fprintf(out, "\nprocess cpu usage = %d %%\n", usage);
  fprintf(out, "\npid = %d\n", static_cast<int>(getpid()));
}


block_state::block_state(char const* text) : previous(linuxHlpTaskStatusSet(0, text)) {}
block_state::~block_state() { linuxHlpTaskStatusSet(0, previous); }
