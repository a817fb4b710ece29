// Helpers shared by the OS layer's own files (clocks, threads, locks,
// semaphores, back-traces); nothing outside src/OS includes this header.
#pragma once

#include <pthread.h>
#include <cstdint>
#include <ctime>

namespace oshlp {

// Fatal report of a failed pthread call that returns its error code; source
// is the reporting file's name as shown in assertion reports.
void PthreadFailed(char const* source, int rc, int line, char const* expr);

#define OSHLP_PTHREAD_CHECK(call, text)                              \
  do {                                                               \
    int rc_ = (call);                                                \
    if (rc_ != 0) ::oshlp::PthreadFailed(kSource, rc_, __LINE__, text); \
  } while (0)

// The real monotonic clock in ns, whatever the manual clock does.
int64_t RealMonoNs();
// clock_ns() less the real monotonic clock while the manual clock is off:
// where the board's settings start the clocks (platform ClockStartMs), else 0.
// A clock_ns() instant t is t - ClockOffsetNs() on CLOCK_MONOTONIC.
int64_t ClockOffsetNs();
timespec NsToTimespec(int64_t ns);
// Deadline on the real monotonic clock, timeoutMs from now (at most about
// three years ahead, so that a huge 64-bit time-out cannot overflow).
timespec MonoDeadline(int64_t timeoutMs);

// ---------------------------------------------------------------- manual waits
// A thread that waits in manual time registers its wait before it takes
// `mutex`, and removes it after it has released `mutex`. Stepping the clock
// or switching it on or off broadcasts `cond` of every registered wait while
// holding its `mutex`, so a waiter that checks ManualPassed under `mutex`
// before each wait on `cond` never misses a step. Registered waits must not
// take the registry (so a waiter never adds or removes while holding `mutex`).
struct ManualWait {
  pthread_mutex_t* mutex;
  pthread_cond_t* cond;
  int64_t deadlineNs;   // manual-clock time at which the wait ends
  ManualWait* prev = nullptr;
  ManualWait* next = nullptr;
};
void ManualWaitAdd(ManualWait* w);
void ManualWaitRemove(ManualWait* w);
// Manual-clock deadline timeoutMs from the manual now (capped as above).
int64_t ManualDeadlineNs(int64_t timeoutMs);
// True when the manual clock has reached deadlineNs, or is no longer on.
bool ManualPassed(int64_t deadlineNs);

// ---------------------------------------------------------------- thread records
// Sends sig to a thread unless its record shows that it has ended; holds the
// record list's lock meanwhile, so an ended thread's id is never signalled.
// Returns 0 or the error code (ESRCH for an ended thread).
int SignalIfRunning(pthread_t thread, int sig);

}  // namespace oshlp
