// The OS layer's clocks, the manual clock, sleeping and the registry of
// waits that run on the manual clock.
#include "OS/clock.h"

#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "OS/osinternal.h"
#include "OS/platform/platform.h"
#include "OS/threads.h"
#include "lib/core/sys/zel_assert.h"

namespace {

// The manual clock: a 64-bit value written under a mutex and read without
// one through a sequence counter (plain 64-bit atomics are not lock-free on
// the 32-bit board).
std::atomic<bool> manualOn{false};
// Odd while ManualWrite is between its two stores; readers retry until they see the same even
// value before and after reading both halves.
std::atomic<uint32_t> manualSeq{0};
std::atomic<uint32_t> manualHi{0};
std::atomic<uint32_t> manualLo{0};
std::mutex manualWrite;

// Retries while a write is in progress (odd sequence) or one finished during the read (sequence
// changed), so hi and lo always come from the same write.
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

// Callers hold manualWrite, so only one writer bumps the sequence at a time. For example
// 5,000,000,000 ns is stored as hi 1 and lo 705,032,704.
void ManualWrite(int64_t ns) {
  uint64_t v = static_cast<uint64_t>(ns);
  manualSeq.fetch_add(1, std::memory_order_acq_rel);
  manualHi.store(static_cast<uint32_t>(v >> 32), std::memory_order_release);
  manualLo.store(static_cast<uint32_t>(v), std::memory_order_release);
  manualSeq.fetch_add(1, std::memory_order_acq_rel);
}

// Waits registered on the manual clock; see osinternal.h.
pthread_mutex_t waitsLock = PTHREAD_MUTEX_INITIALIZER;
// Doubly linked through prev and next, so a wait can unlink itself without a search. Entries live
// on their waiters' stacks and must be removed before those frames end.
oshlp::ManualWait* waits = nullptr;   // under waitsLock

// Called after every change of the manual clock.
void WakeManualWaits() {
  // Taking each waiter's mutex before broadcasting means the wake cannot fall between a waiter's
  // ManualPassed check and its pthread_cond_wait, because the waiter holds that mutex across both.
  // The lock order is waitsLock, then a waiter's mutex.
  pthread_mutex_lock(&waitsLock);
  for (oshlp::ManualWait* w = waits; w; w = w->next) {
    pthread_mutex_lock(w->mutex);
    pthread_cond_broadcast(w->cond);
    pthread_mutex_unlock(w->mutex);
  }
  pthread_mutex_unlock(&waitsLock);
}

// Caps at 1e11 ms so that the later multiplication by 1,000,000 (1e17) stays within int64.
// Negative values pass unchanged and give a deadline already passed.
int64_t CappedMs(int64_t timeoutMs) {
  int64_t const maxMs = 100000000000LL;
  int64_t ms = static_cast<int64_t>(timeoutMs);
  return ms > maxMs ? maxMs : ms;
}

// Sleeps until the manual clock reaches deadlineNs or is switched off.
void ManualSleepUntil(int64_t deadlineNs) {
  // The wait is registered before the first ManualPassed check, so a step made after the check
  // still finds it and wakes it.
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t c = PTHREAD_COND_INITIALIZER;
  oshlp::ManualWait w{&m, &c, deadlineNs};
  oshlp::ManualWaitAdd(&w);
  pthread_mutex_lock(&m);
  while (!oshlp::ManualPassed(deadlineNs)) pthread_cond_wait(&c, &m);
  pthread_mutex_unlock(&m);
  oshlp::ManualWaitRemove(&w);
  pthread_cond_destroy(&c);
  pthread_mutex_destroy(&m);
}

}  // namespace

// ================================================================== shared helpers

namespace oshlp {

// pthread calls return their error instead of setting errno, so rc is put into errno for the
// errno-based assertion report.
void PthreadFailed(char const* source, int rc, int line, char const* expr) {
  errno = rc;
  _AssertErrnoFailed(source, line, expr);
}

int64_t RealMonoNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Floors toward minus infinity so tv_nsec is always in [0, 1e9): -1,500,000,000 ns gives sec -1
// and rem -500,000,000, which becomes sec -2 and rem 500,000,000.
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

// An absolute deadline on the raw monotonic clock, without ClockOffsetNs, as clock_nanosleep and
// the CLOCK_MONOTONIC conditions expect.
timespec MonoDeadline(int64_t timeoutMs) {
  return NsToTimespec(RealMonoNs() + CappedMs(timeoutMs) * 1000000);
}

void ManualWaitAdd(ManualWait* w) {
  pthread_mutex_lock(&waitsLock);
  w->prev = nullptr;
  w->next = waits;
  if (waits) waits->prev = w;
  waits = w;
  pthread_mutex_unlock(&waitsLock);
}

// w must currently be on the list; when it has no prev it is taken to be the head.
void ManualWaitRemove(ManualWait* w) {
  pthread_mutex_lock(&waitsLock);
  if (w->prev)
    w->prev->next = w->next;
  else
    waits = w->next;
  if (w->next) w->next->prev = w->prev;
  w->prev = w->next = nullptr;
  pthread_mutex_unlock(&waitsLock);
}

// Makes clock_ns read startMs at the moment of the first call: with startMs 1000 and a monotonic
// reading of 5e9 ns, the offset is -4e9. When the platform gives no start, the offset is 0 and the
// host's clock is used as it stands.
int64_t ClockOffsetNs() {
  // Fixed at the first reading of the clocks, early in the start-up.
  static int64_t const offset = [] {
    uint32_t startMs = 0;
    if (!zelplat::ClockStartMs(&startMs)) return int64_t{0};
    return static_cast<int64_t>(startMs) * 1000000 - RealMonoNs();
  }();
  return offset;
}

// The clocks take their start value as the program loads, before any
// thread reads them.
[[maybe_unused]] int64_t const clockOffsetAtLoad = ClockOffsetNs();

int64_t ManualDeadlineNs(int64_t timeoutMs) { return ManualRead() + CappedMs(timeoutMs) * 1000000; }

// True when the manual clock is off, so switching it off ends every manual wait.
bool ManualPassed(int64_t deadlineNs) {
  return !manualOn.load(std::memory_order_acquire) || ManualRead() >= deadlineNs;
}

}  // namespace oshlp

// ================================================================== clocks

int64_t clock_ns() {
  if (manualOn.load(std::memory_order_acquire)) return ManualRead();
  return oshlp::RealMonoNs() + oshlp::ClockOffsetNs();
}

// Truncation to 32 bits gives the wrap every 2^32 ms.
uint32_t linuxHlpClockMs() { return static_cast<uint32_t>(clock_ns() / 1000000); }

uint32_t linuxHlpClockUs() { return static_cast<uint32_t>(clock_ns() / 1000); }

// Scans every registered wait, including those of SleepWake sleeps.
bool linuxHlpClockNextDeadline(int64_t* ns) {
  bool any = false;
  int64_t first = 0;
  pthread_mutex_lock(&waitsLock);
  for (oshlp::ManualWait* w = waits; w; w = w->next) {
    if (!any || w->deadlineNs < first) first = w->deadlineNs;
    any = true;
  }
  pthread_mutex_unlock(&waitsLock);
  if (any && ns) *ns = first;
  return any;
}

// The start value is written before manualOn is published, so a reader that sees the clock on also
// sees startNs. Waiters are woken after manualWrite is released.
void linuxHlpClockManual(bool on, int64_t startNs) {
  {
    std::lock_guard<std::mutex> g(manualWrite);
    if (on) ManualWrite(startNs);
    manualOn.store(on, std::memory_order_release);
  }
  WakeManualWaits();
}

bool linuxHlpClockIsManual() { return manualOn.load(std::memory_order_acquire); }

// The read and the write happen under manualWrite so that two concurrent steps both count.
void linuxHlpClockAdvance(int64_t ns) {
  {
    std::lock_guard<std::mutex> g(manualWrite);
    ManualWrite(ManualRead() + ns);
  }
  WakeManualWaits();
}

// ================================================================== sleeping

namespace {

// The wake-up that the calling thread's sleeps watch (linuxHlpSleepWatch).
thread_local SleepWake* sleepWatch = nullptr;

}  // namespace

// The condition uses CLOCK_MONOTONIC so that timed waits take the raw monotonic deadlines that
// callers pass.
SleepWake::SleepWake() {
  pthread_mutex_init(&mutex, nullptr);
  pthread_condattr_t ca;
  pthread_condattr_init(&ca);
  pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
  pthread_cond_init(&cond, &ca);
  pthread_condattr_destroy(&ca);
}

SleepWake::~SleepWake() {
  pthread_cond_destroy(&cond);
  pthread_mutex_destroy(&mutex);
}

void SleepWake::Wake() {
  pthread_mutex_lock(&mutex);
  woken = true;
  pthread_cond_broadcast(&cond);
  pthread_mutex_unlock(&mutex);
}

bool SleepWake::Woken() const {
  // Locking changes the mutex, so it is cast from const for this const reader.
  pthread_mutex_t* m = const_cast<pthread_mutex_t*>(&mutex);
  pthread_mutex_lock(m);
  bool w = woken;
  pthread_mutex_unlock(m);
  return w;
}

bool SleepWake::SleepTill(bool forever, bool manual, int64_t deadlineNs) {
  // A manual-clock sleep is registered with this wake-up's own mutex and
  // condition, so a step and a wake both reach it.
  oshlp::ManualWait w{&mutex, &cond, deadlineNs};
  // A sleep for ever ignores the manual flag and is never registered.
  bool const onManual = manual && !forever;
  if (onManual) oshlp::ManualWaitAdd(&w);
  timespec const ts = oshlp::NsToTimespec(deadlineNs);
  pthread_mutex_lock(&mutex);
  while (!woken) {
    if (forever) {
      pthread_cond_wait(&cond, &mutex);
    } else if (onManual) {
      if (oshlp::ManualPassed(deadlineNs)) break;
      pthread_cond_wait(&cond, &mutex);
    } else if (pthread_cond_timedwait(&cond, &mutex, &ts) == ETIMEDOUT) {
      break;
    }
  }
  // Read under the mutex, so a wake that lands together with the time-out is still reported as
  // woken.
  bool const wasWoken = woken;
  pthread_mutex_unlock(&mutex);
  // Removed after unlocking, because removal takes waitsLock, and holding this mutex while taking
  // it would reverse WakeManualWaits' lock order.
  if (onManual) oshlp::ManualWaitRemove(&w);
  return wasWoken;
}

SleepWake* linuxHlpSleepWatch(SleepWake* w) {
  SleepWake* before = sleepWatch;
  sleepWatch = w;
  return before;
}

void linuxHlpSleep(unsigned ms) {
  SleepWake* const watch = sleepWatch;
  // Without a watch nothing ends this sleep; pause returns after each handled signal, so it loops.
  if (ms == 0xFFFFFFFFu) {
    block_state bs("suspended");
    if (watch) {
      watch->SleepTill(true, false, 0);
      return;
    }
    for (;;) pause();
  }
  // The deadline is fixed before the status shows "sleeping", so a test that
  // sees the status may step the clock.
  if (linuxHlpClockIsManual()) {
    int64_t deadline = oshlp::ManualDeadlineNs(static_cast<int64_t>(ms));
    block_state bs("sleeping");
    if (watch)
      watch->SleepTill(false, true, deadline);
    else
      ManualSleepUntil(deadline);
    return;
  }
  // This is raw monotonic time, which is what SleepTill's real-time path and clock_nanosleep both
  // take.
  timespec deadline = oshlp::MonoDeadline(static_cast<int64_t>(ms));
  block_state bs("sleeping");
  if (watch) {
    watch->SleepTill(false, false,
                     static_cast<int64_t>(deadline.tv_sec) * 1000000000 + deadline.tv_nsec);
    return;
  }
  // The deadline is absolute, so restarting after a signal does not stretch the sleep.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

// Returns 1 only when a watched wake-up ends the sleep or clock_nanosleep reports an error or
// interruption. In manual time without a watch it always returns 0. The offset is removed to turn
// clock_ns time into raw monotonic time.
int linuxHlpSleepUntil(long ms) {
  SleepWake* const watch = sleepWatch;
  TimeSpec t;
  t.FromLocal(ms);
  block_state bs("sleepto");
  if (linuxHlpClockIsManual()) {
    if (watch) return watch->SleepTill(false, true, t.ns) ? 1 : 0;
    ManualSleepUntil(t.ns);
    return 0;
  }
  int64_t const real = t.ns - oshlp::ClockOffsetNs();
  if (watch) return watch->SleepTill(false, false, real) ? 1 : 0;
  timespec const ts = oshlp::NsToTimespec(real);
  int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
  return rc == 0 ? 0 : 1;
}

int linuxHlpSleepUntilNs(int64_t monoNs) {
  SleepWake* const watch = sleepWatch;
  block_state bs("sleepto");
  if (linuxHlpClockIsManual()) {
    if (watch) return watch->SleepTill(false, true, monoNs) ? 1 : 0;
    ManualSleepUntil(monoNs);
    return 0;
  }
  int64_t const real = monoNs - oshlp::ClockOffsetNs();
  if (watch) return watch->SleepTill(false, false, real) ? 1 : 0;
  timespec const ts = oshlp::NsToTimespec(real);
  int rc;
  while ((rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr)) == EINTR) {
  }
  return rc == 0 ? 0 : 1;
}

// ================================================================== times

void TimeSpec::FromLocal(long ms) {
  // The signed 32-bit difference handles the wrap: with nowMs 4,294,967,000 and ms 200, diff is
  // 496, so ns is now plus 496 ms. A time behind now gives a negative diff and a deadline already
  // passed.
  int64_t nowNs = clock_ns();
  uint32_t nowMs = static_cast<uint32_t>(nowNs / 1000000);
  int32_t diff = static_cast<int32_t>(static_cast<uint32_t>(ms) - nowMs);
  ns = nowNs + static_cast<int64_t>(diff) * 1000000;
  nsValid = true;
  tsValid = false;
}

// With neither form valid, the time becomes 0.
void TimeSpec::MakeNsValid() {
  if (nsValid) return;
  ns = tsValid ? static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec : 0;
  nsValid = true;
}

void TimeSpec::MakeTsValid() {
  if (tsValid) return;
  if (nsValid) {
    ts = oshlp::NsToTimespec(ns);
  } else {
    ts.tv_sec = 0;
    ts.tv_nsec = 0;
  }
  tsValid = true;
}

void timespec_addms(timespec& ts, long ms) {
  int64_t total = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec +
                  static_cast<int64_t>(ms) * 1000000;
  ts = oshlp::NsToTimespec(total);
}

// ---------------------------------------------------------------- due times

uint32_t linuxHlpClockMsIn(int64_t offsetMs, uint32_t now) {
  // Offset 0 or below gives now; 3e9 is capped to 2,147,483,647, the furthest a signed difference
  // still reads as ahead.
  if (offsetMs <= 0) return now;
  if (offsetMs > INT32_MAX) offsetMs = INT32_MAX;
  return now + static_cast<uint32_t>(offsetMs);
}

uint32_t linuxHlpClockMsIn(int64_t offsetMs) { return linuxHlpClockMsIn(offsetMs, linuxHlpClockMs()); }

// The time is first read as a signed offset from now: with time 10 ms behind now, offset 25 gives
// now + 15, while offset 5 gives -5 and so now.
uint32_t linuxHlpClockMsShift(uint32_t time, int64_t offsetMs, uint32_t now) {
  return linuxHlpClockMsIn(static_cast<int64_t>(static_cast<int32_t>(time - now)) + offsetMs, now);
}
