// Counting semaphores; timed waits follow the manual clock when it is on.
#include "OS/semaphore.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <new>

#include "OS/clock.h"
#include "OS/osinternal.h"
#include "OS/threads.h"
#include "lib/core/sys/zel_assert.h"

namespace {

constexpr char const kSource[] = "OS\\linuxhlp";

}  // namespace

struct linuxHlpSem {
  unsigned maximum;
  unsigned count;
  unsigned waiters;
  std::atomic<unsigned> wakers;   // signallers between unlock and wake-up
  pthread_mutex_t lock;
  pthread_cond_t cond;
};

linuxHlpSem* linuxHlpSemCreate(unsigned initial, unsigned maximum) {
  linuxHlpSem* sem = new (std::nothrow) linuxHlpSem;
  if (!sem) return nullptr;
  sem->maximum = maximum;
  sem->count = initial > maximum ? maximum : initial;
  sem->waiters = 0;
  sem->wakers.store(0, std::memory_order_relaxed);
  pthread_mutexattr_t ma;
  pthread_mutexattr_init(&ma);
  pthread_mutexattr_settype(&ma, PTHREAD_MUTEX_RECURSIVE);
  OSHLP_PTHREAD_CHECK(pthread_mutex_init(&sem->lock, &ma), "pthread_mutex_init (&sem->lock, &attr) == 0");
  pthread_mutexattr_destroy(&ma);
  pthread_condattr_t ca;
  pthread_condattr_init(&ca);
  pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
  OSHLP_PTHREAD_CHECK(pthread_cond_init(&sem->cond, &ca), "pthread_cond_init (&sem->cond, &attr) == 0");
  pthread_condattr_destroy(&ca);
  return sem;
}

int linuxHlpSemSignal(linuxHlpSem* sem) {
  if (!sem) return 1;
  OSHLP_PTHREAD_CHECK(pthread_mutex_lock(&sem->lock), "pthread_mutex_lock (&sem->lock) == 0");
  int result = 1;
  bool wake = false;
  if (sem->count < sem->maximum) {
    ++sem->count;
    result = 0;
    wake = sem->waiters > 0;
    // The waiter may take the count and destroy the semaphore before the
    // wake-up below: the destruction waits for it (linuxHlpSemDestroy).
    if (wake) sem->wakers.fetch_add(1, std::memory_order_relaxed);
  }
  OSHLP_PTHREAD_CHECK(pthread_mutex_unlock(&sem->lock), "pthread_mutex_unlock (&sem->lock) == 0");
  // Woken after the unlock, the waiter finds the mutex free instead of
  // blocking on it straight away.
  if (wake) {
    OSHLP_PTHREAD_CHECK(pthread_cond_signal(&sem->cond), "pthread_cond_signal (&sem->cond) == 0");
    sem->wakers.fetch_sub(1, std::memory_order_release);
  }
  return result;
}

int linuxHlpSemWait(linuxHlpSem* sem, long timeout) {
  if (!sem) return 1;
  // A timed wait under the manual clock registers before it takes the lock
  // and waits for a signal or a step of the clock (clock.h).
  bool const manual = timeout > 0 && linuxHlpClockIsManual();
  oshlp::ManualWait step{&sem->lock, &sem->cond, 0};
  int64_t manualDeadline = 0;
  if (manual) {
    manualDeadline = oshlp::ManualDeadlineNs(timeout);
    step.deadlineNs = manualDeadline;
    oshlp::ManualWaitAdd(&step);
  }
  OSHLP_PTHREAD_CHECK(pthread_mutex_lock(&sem->lock), "pthread_mutex_lock (&sem->lock) == 0");
  int result = 0;
  if (sem->count == 0) {
    if (timeout == -1 || manual) {
      // For ever, or until a step of the manual clock passes the deadline.
      block_state bs(manual ? "semwait@T" : "semwait");
      ++sem->waiters;
      while (sem->count == 0) {
        if (manual && oshlp::ManualPassed(manualDeadline)) {
          result = 2;
          break;
        }
        int rc = pthread_cond_wait(&sem->cond, &sem->lock);
        if (rc != 0) {
          oshlp::PthreadFailed(kSource, rc, __LINE__, "pthread_cond_wait (&sem->cond, &sem->lock) == 0");
          result = 1;
          break;
        }
      }
      --sem->waiters;
    } else if (timeout > 0) {
      block_state bs("semwait@T");
      timespec deadline = oshlp::MonoDeadline(timeout);
      ++sem->waiters;
      while (sem->count == 0) {
        int rc = pthread_cond_timedwait(&sem->cond, &sem->lock, &deadline);
        if (rc == ETIMEDOUT) {
          if (sem->count == 0) result = 2;
          break;
        }
        if (rc != 0) {
          oshlp::PthreadFailed(kSource, rc, __LINE__, "pthread_cond_timedwait (&sem->cond, &sem->lock, &ts) == 0");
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
  OSHLP_PTHREAD_CHECK(pthread_mutex_unlock(&sem->lock), "pthread_mutex_unlock (&sem->lock) == 0");
  if (manual) oshlp::ManualWaitRemove(&step);
  return result;
}

unsigned linuxHlpSemValueGet(linuxHlpSem* sem) {
  if (!sem) return 0;
  OSHLP_PTHREAD_CHECK(pthread_mutex_lock(&sem->lock), "pthread_mutex_lock (&sem->lock) == 0");
  unsigned v = sem->count;
  OSHLP_PTHREAD_CHECK(pthread_mutex_unlock(&sem->lock), "pthread_mutex_unlock (&sem->lock) == 0");
  return v;
}

void linuxHlpSemDestroy(linuxHlpSem* sem) {
  if (!sem) return;
  // A signaller that raised the count may still be waking its waiter.
  while (sem->wakers.load(std::memory_order_acquire) != 0) sched_yield();
  pthread_cond_destroy(&sem->cond);
  pthread_mutex_destroy(&sem->lock);
  delete sem;
}

Semaphore::Semaphore(unsigned initial, unsigned maximum)
    : sem(linuxHlpSemCreate(initial, maximum)) {
  Assert(sem != nullptr);
}
Semaphore::~Semaphore() { linuxHlpSemDestroy(sem); }
int Semaphore::Wait() { return linuxHlpSemWait(sem, -1); }
bool Semaphore::Wait(long timeout) { return linuxHlpSemWait(sem, timeout) == 0; }
bool Semaphore::Signal() { return linuxHlpSemSignal(sem) == 0; }
unsigned Semaphore::Value() const { return linuxHlpSemValueGet(sem); }
