// One-shot timers on the monotonic clock and the timed-job service.
#include "OS/alarm.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "OS/exchandler.h"
#include "OS/log.h"
#include "OS/osinternal.h"

// ======================================================================
// Timers
// ======================================================================
//
// Every timer record keeps its deadline on the real monotonic clock; the
// timer thread runs the callback of every armed record whose deadline has
// passed. What wakes the thread is either a POSIX timer per record that sends
// SIGRTMIN+5 to the timer thread alone (the thread blocks the signal and takes
// it with sigwaitinfo, so the callbacks run in plain thread context, not in a
// signal handler), or, where such timers do not work, a condition variable
// waited on until the earliest deadline.

struct linuxHlpTimerEx {
  timer_t id{};
  bool hasId = false;
  uint32_t trigTime = 0;           // linuxHlpClockMs time of the last arming
  linuxHlpTimerFunc callback = nullptr;
  void* arg = nullptr;
  bool armed = false;
  int64_t deadline = 0;            // real monotonic ns
  linuxHlpTimerEx* next = nullptr;
};

namespace {

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerSec = 1000000000;

int64_t MonoNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNsPerSec + ts.tv_nsec;
}

timespec NsToTs(int64_t ns) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / kNsPerSec);
  ts.tv_nsec = static_cast<long>(ns % kNsPerSec);
  return ts;
}

int TimerSignal() { return SIGRTMIN + 5; }

struct TimerService {
  pthread_mutex_t mx = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t wake;      // condition-variable form: re-evaluate the deadline
  pthread_cond_t changed;   // thread ready, callback finished
  bool started = false;
  bool ready = false;
  bool wantFallback = false;
  bool signalMode = false;
  pid_t tid = 0;
  pthread_t thread{};
  linuxHlpTimerEx* list = nullptr;
  linuxHlpTimerEx* busy = nullptr;   // record whose callback runs now
};

TimerService& Timers() {
  // Never destroyed: the timer thread runs until the process ends.
  static TimerService* s = [] {
    auto* t = new TimerService;
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&t->wake, &ca);
    pthread_cond_init(&t->changed, &ca);
    pthread_condattr_destroy(&ca);
    return t;
  }();
  return *s;
}

// The deadline on the real monotonic clock at which linuxHlpClockMs reaches
// ms. Times are compared by the sign of their 32-bit difference, so a time
// more than ~24.8 days back counts as ahead; a time not ahead is due now.
int64_t DeadlineOf(uint32_t ms) {
  int64_t real = MonoNs();
  // The ms clock is the real clock moved by the board's start offset.
  int64_t const offset = oshlp::ClockOffsetNs();
  int64_t const local = real + offset;
  uint32_t nowMs = linuxHlpClockIsManual() ? linuxHlpClockMs()
                                           : static_cast<uint32_t>(local / kNsPerMs);
  int32_t d = static_cast<int32_t>(ms - nowMs);
  if (d <= 0) return real;
  return (local / kNsPerMs + d) * kNsPerMs - offset;
}

// Waits for the probe timer's signal; tells whether POSIX timers can wake
// this thread by its thread id.
bool ProbeSignalTimers(pid_t tid, sigset_t const& set) {
  sigevent sev;
  std::memset(&sev, 0, sizeof sev);
  sev.sigev_notify = SIGEV_THREAD_ID;
  sev.sigev_signo = TimerSignal();
  sev._sigev_un._tid = tid;
  timer_t probe;
  if (timer_create(CLOCK_MONOTONIC, &sev, &probe) != 0) return false;
  itimerspec its;
  std::memset(&its, 0, sizeof its);
  its.it_value.tv_nsec = 1000000;   // 1 ms from now
  bool ok = false;
  if (timer_settime(probe, 0, &its, nullptr) == 0) {
    int64_t end = MonoNs() + 2 * kNsPerSec;
    for (;;) {
      int64_t left = end - MonoNs();
      if (left <= 0) break;
      timespec to = NsToTs(left);
      siginfo_t si;
      int r = sigtimedwait(&set, &si, &to);
      if (r == TimerSignal()) { ok = true; break; }
      if (r < 0 && errno != EINTR) break;
    }
  }
  timer_delete(probe);
  return ok;
}

// Runs the callbacks of all due records; called and returns with s.mx held.
void RunDueTimers(TimerService& s) {
  bool again = true;
  while (again) {
    again = false;
    int64_t now = MonoNs();
    for (linuxHlpTimerEx* r = s.list; r; r = r->next) {
      if (!r->armed || r->deadline > now) continue;
      r->armed = false;
      linuxHlpTimerFunc cb = r->callback;
      void* arg = r->arg;
      s.busy = r;
      pthread_mutex_unlock(&s.mx);
      {
        block_state running(nullptr);
        if (cb) cb(arg);
      }
      pthread_mutex_lock(&s.mx);
      s.busy = nullptr;
      pthread_cond_broadcast(&s.changed);
      again = true;   // the list may have changed meanwhile
      break;
    }
  }
}

void* TimerThreadMain(void*) {
  TimerService& s = Timers();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, TimerSignal());
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));

  pthread_mutex_lock(&s.mx);
  bool tryTimers = !s.wantFallback;
  pthread_mutex_unlock(&s.mx);
  bool signalMode = tryTimers && ProbeSignalTimers(tid, set);

  pthread_mutex_lock(&s.mx);
  s.thread = pthread_self();
  s.tid = tid;
  s.signalMode = signalMode;
  s.ready = true;
  pthread_cond_broadcast(&s.changed);
  for (;;) {
    RunDueTimers(s);
    if (s.signalMode) {
      pthread_mutex_unlock(&s.mx);
      bool failed = false;
      {
        block_state wait("timerwait");
        siginfo_t si;
        while (sigwaitinfo(&set, &si) < 0) {
          if (errno != EINTR) { failed = true; break; }
        }
      }
      pthread_mutex_lock(&s.mx);
      // Deadlines are kept for every record, so the condition-variable form
      // can take over at any time.
      if (failed) s.signalMode = false;
    } else {
      bool any = false;
      int64_t earliest = 0;
      for (linuxHlpTimerEx* r = s.list; r; r = r->next) {
        if (r->armed && (!any || r->deadline < earliest)) {
          earliest = r->deadline;
          any = true;
        }
      }
      block_state wait("timerwait");
      if (any) {
        timespec abs = NsToTs(earliest);
        pthread_cond_timedwait(&s.wake, &s.mx, &abs);
      } else {
        pthread_cond_wait(&s.wake, &s.mx);
      }
    }
  }
  return nullptr;
}

// Starts the timer thread once and waits until it is ready. Called with s.mx
// held; false when the thread did not come up.
bool EnsureTimerThread(TimerService& s) {
  if (s.ready) return true;
  if (!s.started) {
    s.started = true;
    pthread_mutex_unlock(&s.mx);
    linuxHlpTaskCreate("[timer-thread]", TimerThreadMain, nullptr, 4000, 55);
    pthread_mutex_lock(&s.mx);
    // Stray process-directed timer signals must not end the process; the
    // timer thread itself blocks the signal and takes it synchronously.
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = [](int, siginfo_t*, void*) {};
    sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (sigaction(TimerSignal(), &sa, nullptr) != 0) {
      pthread_mutex_unlock(&s.mx);
      linuxExceptionHandler("sigaction:2");
      pthread_mutex_lock(&s.mx);
    }
  }
  int64_t end = MonoNs() + 30 * kNsPerSec;
  while (!s.ready) {
    timespec abs = NsToTs(end);
    if (pthread_cond_timedwait(&s.changed, &s.mx, &abs) == ETIMEDOUT && !s.ready) {
      pthread_mutex_unlock(&s.mx);
      linuxExceptionHandler("timer_init:timer_pid");
      pthread_mutex_lock(&s.mx);
      return s.ready;
    }
  }
  return true;
}

bool OnTimerThread(TimerService& s) {
  return s.ready && pthread_equal(pthread_self(), s.thread);
}

// Arms or disarms the POSIX timer of a record; called with s.mx held.
bool ArmPosix(linuxHlpTimerEx* rec, int64_t deadline) {
  if (!rec->hasId) return true;
  itimerspec its;
  std::memset(&its, 0, sizeof its);
  if (deadline > 0) its.it_value = NsToTs(deadline);
  return timer_settime(rec->id, TIMER_ABSTIME, &its, nullptr) == 0;
}

}  // namespace

linuxHlpTimerEx* linuxHlpTimerExCreate(linuxHlpTimerFunc callback, void* arg) {
  TimerService& s = Timers();
  pthread_mutex_lock(&s.mx);
  if (!EnsureTimerThread(s)) {
    pthread_mutex_unlock(&s.mx);
    return nullptr;
  }
  auto* rec = new linuxHlpTimerEx;
  rec->callback = callback;
  rec->arg = arg;
  rec->trigTime = linuxHlpClockMs();
  if (s.signalMode) {
    sigevent sev;
    std::memset(&sev, 0, sizeof sev);
    sev.sigev_notify = SIGEV_THREAD_ID;
    sev.sigev_signo = TimerSignal();
    sev.sigev_value.sival_ptr = rec;
    sev._sigev_un._tid = s.tid;
    if (timer_create(CLOCK_MONOTONIC, &sev, &rec->id) != 0) {
      pthread_mutex_unlock(&s.mx);
      delete rec;
      linuxExceptionHandler("timer_create");
      return nullptr;
    }
    rec->hasId = true;
  }
  rec->next = s.list;
  s.list = rec;
  pthread_mutex_unlock(&s.mx);
  return rec;
}

void linuxHlpTimerExSet(linuxHlpTimerEx* rec, uint32_t ms) {
  if (!rec) return;
  TimerService& s = Timers();
  pthread_mutex_lock(&s.mx);
  rec->trigTime = ms;
  rec->deadline = DeadlineOf(ms);
  rec->armed = true;
  bool ok = ArmPosix(rec, rec->deadline);
  pthread_cond_signal(&s.wake);
  pthread_mutex_unlock(&s.mx);
  if (!ok) linuxExceptionHandler("timer_set");
}

void linuxHlpTimerExCancel(linuxHlpTimerEx* rec) {
  if (!rec) return;
  TimerService& s = Timers();
  pthread_mutex_lock(&s.mx);
  rec->armed = false;
  bool ok = ArmPosix(rec, 0);
  pthread_mutex_unlock(&s.mx);
  if (!ok) linuxExceptionHandler("timer_cancel");
}

uint32_t linuxHlpTimerExTrigTime(linuxHlpTimerEx* rec) {
  if (!rec) return 0;
  TimerService& s = Timers();
  pthread_mutex_lock(&s.mx);
  uint32_t t = rec->trigTime;
  pthread_mutex_unlock(&s.mx);
  return t;
}

timespec linuxHlpTimerExRelTrigTime(linuxHlpTimerEx* rec) {
  timespec left{0, 0};
  if (!rec) return left;
  TimerService& s = Timers();
  pthread_mutex_lock(&s.mx);
  if (rec->armed) {
    int64_t d = rec->deadline - MonoNs();
    if (d > 0) left = NsToTs(d);
  }
  pthread_mutex_unlock(&s.mx);
  return left;
}

bool linuxHlpTimerExActive(linuxHlpTimerEx* rec) {
  timespec left = linuxHlpTimerExRelTrigTime(rec);
  return left.tv_sec != 0 || left.tv_nsec != 0;
}

void linuxHlpTimerExDestroy(linuxHlpTimerEx* rec) {
  if (!rec) return;
  TimerService& s = Timers();
  pthread_mutex_lock(&s.mx);
  for (linuxHlpTimerEx** p = &s.list; *p; p = &(*p)->next) {
    if (*p == rec) {
      *p = rec->next;
      break;
    }
  }
  rec->armed = false;
  bool ok = !rec->hasId || timer_delete(rec->id) == 0;
  rec->hasId = false;
  if (!OnTimerThread(s)) {
    while (s.busy == rec) pthread_cond_wait(&s.changed, &s.mx);
  }
  pthread_mutex_unlock(&s.mx);
  delete rec;
  if (!ok) linuxExceptionHandler("timer_delete");
}

int linuxHlpTimerRes() {
  timespec res;
  if (clock_getres(CLOCK_MONOTONIC, &res) != 0) return 0;
  return static_cast<int>(res.tv_sec * 1000 + res.tv_nsec / kNsPerMs);
}

bool linuxHlpTimerExUseFallback() {
  TimerService& s = Timers();
  pthread_mutex_lock(&s.mx);
  bool honoured = !s.started;
  if (honoured) s.wantFallback = true;
  pthread_mutex_unlock(&s.mx);
  return honoured;
}

bool linuxHlpTimerExSignalMode() {
  TimerService& s = Timers();
  pthread_mutex_lock(&s.mx);
  bool on = s.ready && s.signalMode;
  pthread_mutex_unlock(&s.mx);
  return on;
}

// ---------------------------------------------------------------- handles
int alarm_construct(alarm_t* handle, linuxHlpTimerFunc callback, void* arg) {
  *handle = linuxHlpTimerExCreate(callback, arg);
  return *handle ? 0 : 1;
}
void alarm_destroy(alarm_t handle) { linuxHlpTimerExDestroy(handle); }
void alarm_set(alarm_t handle, uint32_t ms) { linuxHlpTimerExSet(handle, ms); }
void alarm_cancel(alarm_t handle) { linuxHlpTimerExCancel(handle); }
uint32_t alarm_trig_time(alarm_t handle) { return linuxHlpTimerExTrigTime(handle); }
timespec alarm_rel_trig_time(alarm_t handle) { return linuxHlpTimerExRelTrigTime(handle); }
bool alarm_active(alarm_t handle) { return linuxHlpTimerExActive(handle); }

// ---------------------------------------------------------------- Alarm
Alarm::Alarm() { alarm_construct(&timer, &Alarm::myTrig, this); }

Alarm::~Alarm() { alarm_destroy(timer); }

void Alarm::Cancel() { alarm_cancel(timer); }

void Alarm::Set(uint32_t ms) { alarm_set(timer, ms); }

bool Alarm::Active() const { return alarm_active(timer); }

uint32_t Alarm::TrigTime() const { return alarm_trig_time(timer); }

timespec Alarm::RelTrigTime() const { return alarm_rel_trig_time(timer); }

void Alarm::Stop() {
  alarm_cancel(timer);
  if (!timer) return;
  TimerService& s = Timers();
  pthread_mutex_lock(&s.mx);
  if (!OnTimerThread(s)) {
    while (s.busy == timer) pthread_cond_wait(&s.changed, &s.mx);
  }
  pthread_mutex_unlock(&s.mx);
}

void Alarm::myTrig(void* self) { static_cast<Alarm*>(self)->Trig(); }

// ======================================================================
// Run-time check
// ======================================================================

namespace {
void CopyName(char* dst, size_t size, char const* src) {
  std::snprintf(dst, size, "%s", src ? src : "");
}
}  // namespace

TimeIt::TimeIt(uint32_t limitMs, char const* n1, char const* n2)
    : limit(limitMs), start(linuxHlpClockMs()) {
  CopyName(name1, sizeof name1, n1);
  CopyName(name2, sizeof name2, n2);
}

TimeIt::~TimeIt() { check_it(linuxHlpClockMs()); }

void TimeIt::Start(uint32_t now, char const* n2) {
  start = now;
  CopyName(name2, sizeof name2, n2);
}

bool TimeIt::check_it(uint32_t now) {
  int32_t elapsed = static_cast<int32_t>(now - start);
  if (elapsed <= static_cast<int32_t>(limit)) return false;
  Log::Msg(Log::Warning, "Runtime Profiling", "Timeout : %s : %s : %d", name1, name2,
           static_cast<int>(elapsed));
  return true;
}

// ======================================================================
// Timed jobs
// ======================================================================

namespace {

struct LevelInfo {
  char const* name;
  int priority;
  unsigned stack;
  uint32_t limit;
};
constexpr LevelInfo kLevelInfo[AlarmTask::kLevels] = {
    {"AlarmJobHi", 50, 4000, 5},
    {"AlarmJobMed", 25, 4000, 200},
    {"AlarmJobLo", 0, 8000, 4000},
};

}  // namespace

// The armed jobs of one level in the order they run: by trigger time, and
// among jobs armed for the same time the one armed last first. Trigger times
// are 32-bit ms compared by the sign of their difference (the armed times of
// a level lie within half the clock's range of each other). A binary heap
// whose jobs carry their own place in it, so arming, cancelling and taking
// the next job cost a logarithm of the armed jobs, not a walk. The storage
// is reserved ahead and only grows when more jobs are armed at once than
// ever before, so arming on a job thread does not allocate in service.
class AlarmTriggerQueue {
 public:
  static constexpr size_t kReserve = 1024;

  AlarmTriggerQueue() { heap.reserve(kReserve); }

  bool Empty() const { return heap.empty(); }
  AlarmJob* Top() const { return heap.empty() ? nullptr : heap.front(); }
  size_t Size() const { return heap.size(); }
  AlarmJob* At(size_t i) const { return heap[i]; }

  void Push(AlarmJob* job) {
    heap.push_back(job);
    Place(heap.size() - 1);
    SiftUp(heap.size() - 1);
  }

  // Takes job out; it must be in this queue.
  void Remove(AlarmJob* job) {
    size_t const i = static_cast<size_t>(Pos(job));
    size_t const last = heap.size() - 1;
    Pos(job) = -1;
    if (i != last) {
      heap[i] = heap[last];
      heap.pop_back();
      Place(i);
      if (i > 0 && Before(heap[i], heap[(i - 1) / 2]))
        SiftUp(i);
      else
        SiftDown(i);
    } else {
      heap.pop_back();
    }
  }

  // True when a runs before b.
  static bool Before(AlarmJob const* a, AlarmJob const* b) {
    if (a->dueKey != b->dueKey) return a->dueKey < b->dueKey;
    return a->armSeq > b->armSeq;
  }

 private:
  static int32_t& Pos(AlarmJob* job) { return job->queuePos; }
  void Place(size_t i) { Pos(heap[i]) = static_cast<int32_t>(i); }
  void Swap(size_t i, size_t j) {
    std::swap(heap[i], heap[j]);
    Place(i);
    Place(j);
  }
  void SiftUp(size_t i) {
    while (i > 0) {
      size_t const parent = (i - 1) / 2;
      if (!Before(heap[i], heap[parent])) break;
      Swap(i, parent);
      i = parent;
    }
  }
  void SiftDown(size_t i) {
    size_t const n = heap.size();
    for (;;) {
      size_t const l = 2 * i + 1;
      if (l >= n) break;
      size_t const r = l + 1;
      size_t const first = r < n && Before(heap[r], heap[l]) ? r : l;
      if (!Before(heap[first], heap[i])) break;
      Swap(i, first);
      i = first;
    }
  }

  std::vector<AlarmJob*> heap;
};

namespace {

// State of one level, apart from its thread. Guarded by the access lock
// except the run mutex itself and the TimeIt (used only by the holder of the
// run mutex).
struct JobLevel {
  Mutex dispatch;                // one dispatch loop of a level at a time
  Mutex run;                     // held while a body of this level runs
  AlarmTriggerQueue queue;       // armed jobs in the order they run
  AlarmJob* running = nullptr;   // job whose body runs now (null when it was deleted)
  TimeIt timeit;
  AlarmTask* task = nullptr;     // the job thread, when started
  bool timerSet = false;         // what the level's timer was last armed for
  uint32_t timerTime = 0;
  // Run statistics by job name, under the access lock (AlarmJob::Stats).
  struct NamedStat {
    AlarmJob::Stat stat;
    int64_t lastStartUs;   // on clock_ns() / 1000: gaps of any length
  };
  NamedStat stats[AlarmJob::kStatNames] = {};
  size_t statCount = 0;
  uint32_t statEpoch = 0;        // counts ResetStats: a slot a job keeps is good within one

  explicit JobLevel(int i) : timeit(kLevelInfo[i].limit, kLevelInfo[i].name) {}
};

struct JobCore {
  Mutex access;
  JobLevel* levels[AlarmTask::kLevels];
  uint64_t armCount = 0;         // under access: orders jobs armed for the same time
  // Under access: the ms clock as last read by an arming, unwrapped (each
  // reading moves it by the signed 32-bit step from the one before).
  int64_t armClock = 0;
  uint32_t armClockRaw = 0;
  std::atomic<bool> manual{false};
  std::mutex startLock;          // serialises starting the job threads
  std::atomic<bool> threadsStarted{false};

  JobCore() {
    for (int i = 0; i < AlarmTask::kLevels; ++i) levels[i] = new JobLevel(i);
  }
};

// Created by the first job (or the first use of the service); lives until the
// process ends, like the job threads.
JobCore& Core() {
  static JobCore* core = new JobCore;
  return *core;
}

thread_local int tlsJobLevel = -1;

bool ValidLevel(int level) { return level >= 0 && level < AlarmTask::kLevels; }

class AccessLock {
 public:
  AccessLock() : m(Core().access) { m.Take(); }
  ~AccessLock() { m.Give(); }
  AccessLock(AccessLock const&) = delete;
  AccessLock& operator=(AccessLock const&) = delete;
 private:
  Mutex& m;
};

}  // namespace

// The place of a job name in its level's statistics (kStatNames when it has
// none); under the access lock.
static size_t FindStat(JobLevel const& L, char const* name) {
  for (size_t i = 0; i < L.statCount; ++i)
    if (std::strncmp(L.stats[i].stat.name, name, sizeof L.stats[i].stat.name) == 0) return i;
  return AlarmJob::kStatNames;
}

// Adds a run to the statistics of its job's name, at slot when that is its
// place (else found by name); under the access lock. startUs and endUs on
// clock_ns() / 1000, dueMs on linuxHlpClockMs(); the figures stop at
// UINT32_MAX us.
static void CountRun(JobLevel& L, int lvl, char const* name, size_t slot, int64_t startUs, int64_t endUs,
                     uint32_t dueMs) {
  auto us = [](int64_t v) { return v <= 0 ? 0u : v >= int64_t{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(v); };
  if (slot >= L.statCount) slot = FindStat(L, name);
  JobLevel::NamedStat* s = slot < L.statCount ? &L.stats[slot] : nullptr;
  if (s == nullptr) {
    if (L.statCount == AlarmJob::kStatNames) return;
    s = &L.stats[L.statCount++];
    *s = {};
    s->stat.level = lvl;
    CopyName(s->stat.name, sizeof s->stat.name, name);
  } else {
    uint32_t const gap = us(startUs - s->lastStartUs);
    if (gap > s->stat.maxGapUs) s->stat.maxGapUs = gap;
  }
  ++s->stat.runs;
  s->lastStartUs = startUs;
  uint32_t const run = us(endUs - startUs);
  if (run > s->stat.maxRunUs) s->stat.maxRunUs = run;
  // Late by the whole ms past the due time (told by the sign of the 32-bit
  // ms difference) and the part of a ms of the start; a run taken early
  // (manual dispatch) was not late.
  int32_t const lateMs = static_cast<int32_t>(static_cast<uint32_t>(startUs / 1000) - dueMs);
  if (lateMs >= 0) {
    uint32_t const late = us(int64_t{lateMs} * 1000 + startUs % 1000);
    if (late > s->stat.maxLateUs) s->stat.maxLateUs = late;
  }
}

// ---------------------------------------------------------------- AlarmTask
AlarmTask::AlarmTask(int lvl)
    : Task(kLevelInfo[lvl].name, kLevelInfo[lvl].priority, kLevelInfo[lvl].stack), level(lvl) {
  ReleaseStart();
}

AlarmTask::~AlarmTask() = default;

Mutex& AlarmTask::Access() { return Core().access; }

char const* AlarmTask::LevelName(int lvl) {
  return ValidLevel(lvl) ? kLevelInfo[lvl].name : "";
}

uint32_t AlarmTask::LevelLimit(int lvl) { return ValidLevel(lvl) ? kLevelInfo[lvl].limit : 0; }

void AlarmTask::Main() {
  tlsJobLevel = level;
  while (running) {
    trigger.Wait();
    Dispatch(level, linuxHlpClockMs(), true);
  }
}

// Runs on the timer thread: only wakes the job thread.
void AlarmTask::Trig() { trigger.Signal(); }

int AlarmTask::RunDue(AlarmJobPri lvl, uint32_t now) {
  if (!ValidLevel(lvl)) return 0;
  return Dispatch(lvl, now, false);
}

// Arms the level's timer for time; called under the access lock.
void AlarmTask::ArmLevel(int lvl, uint32_t time) {
  JobCore& c = Core();
  JobLevel& L = *c.levels[lvl];
  L.timerSet = true;
  L.timerTime = time;
  if (!c.manual.load() && L.task) L.task->Set(time);
}

void AlarmTask::StartThreads() {
  JobCore& c = Core();
  std::lock_guard<std::mutex> g(c.startLock);
  if (c.threadsStarted.load()) return;
  AlarmTask* tasks[kLevels];
  for (int i = 0; i < kLevels; ++i) tasks[i] = new AlarmTask(i);
  AccessLock lock;
  for (int i = 0; i < kLevels; ++i) c.levels[i]->task = tasks[i];
  c.threadsStarted.store(true);
}

// The dispatch loop of one level, shared by the job thread and RunDue.
int AlarmTask::Dispatch(int lvl, uint32_t now, bool fromThread) {
  JobCore& c = Core();
  JobLevel& L = *c.levels[lvl];
  int ran = 0;
  int savedLevel = tlsJobLevel;
  tlsJobLevel = lvl;
  L.dispatch.Take();
  // The run mutex always before the access lock: a body runs holding the
  // run mutex and takes the access lock (Set, Cancel) itself.
  L.run.Take();
  c.access.Take();
  while (!L.queue.Empty() && static_cast<int32_t>(L.queue.Top()->trigTime - now) <= 0) {
    if (fromThread && c.manual.load()) break;
    AlarmJob* job = L.queue.Top();
    L.queue.Remove(job);
    job->armed = false;
    job->runState = 1;
    job->runLevel = lvl;
    L.running = job;
    // The run mutex is held before the access lock goes, so that a
    // Cancel(0) that sees the job running always waits for its body.
    char jobName[sizeof job->name];
    std::memcpy(jobName, job->name, sizeof jobName);
    uint32_t const dueMs = job->trigTime;
    // The job keeps its name's place in the statistics once its name has
    // one, so that a run does not look it up by name.
    uint32_t const epoch = L.statEpoch;
    size_t slot = AlarmJob::kStatNames;
    if (job->statLevel == lvl && job->statEpoch == epoch) {
      slot = job->statSlot;
    } else if ((slot = FindStat(L, job->name)) < AlarmJob::kStatNames) {
      job->statLevel = lvl;
      job->statEpoch = epoch;
      job->statSlot = slot;
    }
    c.access.Give();

    int64_t const startUs = clock_ns() / 1000;
    L.timeit.Start(linuxHlpClockMs(), job->name);
    job->StartJob();
    // The job may be gone now (deleted by its own body): from here on only
    // the level's state is used, and the job only while it is still there.
    int64_t const endUs = clock_ns() / 1000;
    L.timeit.check_it(linuxHlpClockMs());
    ++ran;

    // Settle the job before the run mutex goes: a Cancel(0) waiting on it
    // returns only when this loop no longer touches the job.
    c.access.Take();
    CountRun(L, lvl, jobName, epoch == L.statEpoch ? slot : AlarmJob::kStatNames, startUs, endUs, dueMs);
    if (L.running == job) {
      job->runState = 0;
      job->runLevel = -1;
    }
    L.running = nullptr;
    // Between two bodies, a Cancel(0) or a switch to manual dispatch that
    // waits for the body gets in.
    c.access.Give();
    L.run.Give();
    L.run.Take();
    c.access.Take();
  }
  if (!L.queue.Empty() && !(fromThread && c.manual.load())) ArmLevel(lvl, L.queue.Top()->trigTime);
  c.access.Give();
  L.run.Give();
  L.dispatch.Give();
  tlsJobLevel = savedLevel;
  return ran;
}

// ---------------------------------------------------------------- AlarmJob
AlarmJob::AlarmJob(AlarmJobPri lvl, char const* jobName)
    : level(ValidLevel(lvl) ? lvl : AlarmJobPriLo) {
  CopyName(name, sizeof name, jobName ? jobName : "undef");
  JobCore& c = Core();
  if (!c.manual.load()) AlarmTask::StartThreads();
}

AlarmJob::~AlarmJob() {
  // Last line of defence: a derived class should already have done this.
  Cancel(0);
  AccessLock lock;
  // Still marked running here means this job is deleted by its own body:
  // tell the dispatch loop not to touch it after the body returns.
  for (int i = 0; i < AlarmTask::kLevels; ++i) {
    JobLevel& L = *Core().levels[i];
    if (L.running == this) L.running = nullptr;
  }
}

void AlarmJob::Set(uint32_t time, SetFlag flag) { Set(static_cast<AlarmJobPri>(-1), time, flag); }

void AlarmJob::Set(AlarmJobPri lvl, uint32_t time, SetFlag flag) {
  JobCore& c = Core();
  AccessLock lock;
  if (armed) {
    if (flag != 0) return;
    Cancel(1);
  }
  if (runState == 2) return;
  if (ValidLevel(lvl)) level = lvl;
  trigTime = time;
  // Ordered on the unwrapped clock: a job due a moment ago that waits for
  // its dispatch and one armed 2^31 - 1 ms ahead are more than 2^31 ms apart.
  uint32_t const now = linuxHlpClockMs();
  c.armClock += static_cast<int32_t>(now - c.armClockRaw);
  c.armClockRaw = now;
  dueKey = c.armClock + static_cast<int32_t>(time - now);
  armed = true;
  JobLevel& L = *c.levels[level];
  armSeq = ++c.armCount;
  L.queue.Push(this);
  if (L.queue.Top() == this) AlarmTask::ArmLevel(level, time);
}

void AlarmJob::Cancel(CancelFlag flag) {
  JobCore& c = Core();
  int waitLevel = -1;
  {
    AccessLock lock;
    if (armed) {
      if (queuePos >= 0) c.levels[level]->queue.Remove(this);
      armed = false;
    }
    if (flag == 0 && runState != 0 && ValidLevel(runLevel)) {
      runState = 2;
      waitLevel = runLevel;
    }
  }
  if (waitLevel >= 0) {
    // Returns once the body has finished; at once on the body's own thread.
    Mutex& run = c.levels[waitLevel]->run;
    run.Take();
    run.Give();
  }
}

bool AlarmJob::Armed() const {
  AccessLock lock;
  return armed;
}

int AlarmJob::RunState() const {
  AccessLock lock;
  return runState;
}

AlarmJobPri AlarmJob::Level() const {
  AccessLock lock;
  return level;
}

uint32_t AlarmJob::TrigTime() const {
  AccessLock lock;
  return trigTime;
}

int AlarmJob::CurrentJobPri() { return tlsJobLevel; }

void AlarmJob::ManualDispatch(bool on) {
  JobCore& c = Core();
  if (on) {
    {
      AccessLock lock;
      c.manual.store(true);
    }
    // Let a body that a job thread is running now finish first.
    for (int i = 0; i < AlarmTask::kLevels; ++i) {
      if (i == tlsJobLevel) continue;
      c.levels[i]->run.Take();
      c.levels[i]->run.Give();
    }
    return;
  }
  {
    AccessLock lock;
    c.manual.store(false);
  }
  AlarmTask::StartThreads();
  AccessLock lock;
  for (int i = 0; i < AlarmTask::kLevels; ++i) {
    JobLevel& L = *c.levels[i];
    if (!L.queue.Empty()) AlarmTask::ArmLevel(i, L.queue.Top()->trigTime);
  }
}

bool AlarmJob::IsManualDispatch() { return Core().manual.load(); }

size_t AlarmJob::Stats(Stat* out, size_t max) {
  JobCore& c = Core();
  AccessLock lock;
  size_t n = 0;
  for (int i = 0; i < AlarmTask::kLevels; ++i) {
    JobLevel& L = *c.levels[i];
    for (size_t k = 0; k < L.statCount; ++k, ++n)
      if (n < max) out[n] = L.stats[k].stat;
  }
  return n;
}

void AlarmJob::ResetStats() {
  JobCore& c = Core();
  AccessLock lock;
  for (int i = 0; i < AlarmTask::kLevels; ++i) {
    c.levels[i]->statCount = 0;
    ++c.levels[i]->statEpoch;
  }
}

void AlarmJob::PrintTrigList(FILE* out, bool full) {
  JobCore& c = Core();
  if (full) std::fprintf(out, "\n*** Warning ; this listing WILL affect (delay) pending AlarmJobs! ***\n");
  for (int i = 0; i < AlarmTask::kLevels; ++i) {
    JobLevel& L = *c.levels[i];
    // The full listing holds the lock while it prints; the short one only
    // while it reads the level's state.
    c.access.Take();
    uint32_t now = linuxHlpClockMs();
    bool active;
    uint32_t trig;
    timespec left{0, 0};
    if (L.task && !c.manual.load()) {
      active = L.task->Active();
      trig = L.task->TrigTime();
      left = L.task->RelTrigTime();
    } else {
      // Without a running timer show what it would have been armed for.
      int32_t d = static_cast<int32_t>(L.timerTime - now);
      active = L.timerSet && d > 0;
      trig = L.timerTime;
      if (active) left = NsToTs(static_cast<int64_t>(d) * kNsPerMs);
    }
    if (!full) c.access.Give();
    std::fprintf(out, "\nTrig list for task %s:\n", kLevelInfo[i].name);
    std::fprintf(out, "Trig timer active: %s\n", active ? "Yes" : "No");
    std::fprintf(out, "Time now: %ld\n", static_cast<long>(now));
    std::fprintf(out, "Trig time: %ld\n", static_cast<long>(trig));
    std::fprintf(out, "Remaining trig time (s): %ld.%09ld\n", static_cast<long>(left.tv_sec),
                 static_cast<long>(left.tv_nsec));
    if (full) {
      // In the order the jobs will run.
      std::vector<AlarmJob*> order;
      order.reserve(L.queue.Size());
      for (size_t k = 0; k < L.queue.Size(); ++k) order.push_back(L.queue.At(k));
      std::sort(order.begin(), order.end(), AlarmTriggerQueue::Before);
      for (AlarmJob* j : order) {
        std::fprintf(out, "Trig time %ld Delta time %4ld State %d Armed %d Name %s\n",
                     static_cast<long>(j->trigTime),
                     static_cast<long>(static_cast<int32_t>(j->trigTime - now)), j->runState,
                     j->armed ? 1 : 0, j->name);
      }
      c.access.Give();
    }
  }
}
