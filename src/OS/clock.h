// The OS layer's clocks, the manual clock that tests step, and sleeping.
//
// Any thread may read the clocks and sleep.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <ctime>

// Monotonic clock in ms (32-bit, wraps after ~49.7 days) and us (32-bit,
// wraps after ~71.6 minutes); clock_ns() is the same clock in ns. They count
// from where the platform starts them (zelplat::ClockStartMs), else from the
// host's monotonic clock.
uint32_t linuxHlpClockMs();
uint32_t linuxHlpClockUs();
int64_t clock_ns();

// ---------------------------------------------------------------- due times
// A due time on linuxHlpClockMs() is compared with the clock by the sign of
// the 32-bit difference, so it is told right only while it lies less than
// 2^31 ms from the clock. These keep every due time made from a delay in that
// reach: a time in the past becomes now (it is due at once; kept as it was, a
// time more than 2^31 ms behind would read as ahead), and a time further ahead
// becomes the furthest the difference tells, now + 2^31 - 1.
//
// The time offsetMs from now.
uint32_t linuxHlpClockMsIn(int64_t offsetMs, uint32_t now);
uint32_t linuxHlpClockMsIn(int64_t offsetMs);   // now: linuxHlpClockMs()
// The due time `time` (read against now by the sign of the difference) moved
// by offsetMs, kept in reach the same way.
uint32_t linuxHlpClockMsShift(uint32_t time, int64_t offsetMs, uint32_t now);

// ---------------------------------------------------------------- manual clock
// Tests drive time by hand. While the manual clock is on:
// - the three clocks above read a value that moves only when
//   linuxHlpClockAdvance is called;
// - linuxHlpSleep, linuxHlpSleepUntil and every semaphore or mailbox wait
//   with a positive time-out (linuxHlpSem, Semaphore, mail_queue, MailBox) take
//   their deadline on the manual clock and return once a step has carried
//   the manual time to or past it. A signal, a message or room in a mailbox
//   still ends a wait at once, as always;
// - switching the clock off ends every such sleep and wait at once, a wait
//   as timed out; so a test that forgets a sleeping thread still gets it
//   back in its tear-down;
// - background threads that pause this way (poll loops, retry pauses)
//   pause in manual time too;
// - mutex takes, back-trace waits, sleeps "for ever" and waits without a
//   time-out keep their real-time behaviour.
// Switching on and off belongs to the test's main thread, outside any wait.
// Any thread may step (usually the test thread, sometimes code under test
// that stands for work taking time); a step wakes the waiting threads but
// does not wait for them to run: a test that steps past a sleeper's deadline
// and needs its effect waits for that effect (tests/support/wait_until.h).
// A sleep or wait started before the clock was switched on stays on real
// time. With the manual clock off nothing here changes production timing.
void linuxHlpClockManual(bool on, int64_t startNs = 0);
bool linuxHlpClockIsManual();
void linuxHlpClockAdvance(int64_t ns);
inline void linuxHlpClockAdvanceMs(int64_t ms) { linuxHlpClockAdvance(ms * 1000000); }
// The earliest deadline (manual-clock ns) of the sleeps and waits now
// waiting in manual time; false when none waits. Lets a test step exactly
// to the moment a sleeper is due.
bool linuxHlpClockNextDeadline(int64_t* ns);

// ---------------------------------------------------------------- sleeping
// Sleeps ms milliseconds; 0xFFFFFFFF sleeps for ever. The thread's status
// shows "sleeping" (or "suspended") meanwhile.
void linuxHlpSleep(unsigned ms);
// Sleeps until linuxHlpClockMs() reaches ms (compared by the sign of the
// 32-bit difference; a time not ahead returns at once). 0 slept, 1 failed
// (also when a watched wake-up, below, ended the sleep early).
int linuxHlpSleepUntil(long ms);
// Sleeps until clock_ns() reaches monoNs (an absolute instant of
// clock_ns(), on the manual clock while it is on); a time not ahead
// returns at once. On real time it wakes within the kernel's timer slack of
// the instant, not on a whole millisecond. 0 slept, 1 failed (also when a
// watched wake-up, below, ended the sleep early).
int linuxHlpSleepUntilNs(int64_t monoNs);

// A wake-up for the sleeps of the threads that serve one client: once woken
// it ends, for good, every linuxHlpSleep and linuxHlpSleepUntil of the
// threads that watch it, "for ever" included, and their later sleeps return
// at once. Timed sleeps keep the manual clock's contract above. Any thread
// may wake it; waking is not undone. It must outlive every watch of it.
class SleepWake {
 public:
  SleepWake();
  ~SleepWake();
  SleepWake(SleepWake const&) = delete;
  SleepWake& operator=(SleepWake const&) = delete;

  void Wake();
  bool Woken() const;

 private:
  friend void linuxHlpSleep(unsigned ms);
  friend int linuxHlpSleepUntil(long ms);
  friend int linuxHlpSleepUntilNs(int64_t monoNs);
// Sleeps until clock_ns() reaches monoNs (an absolute instant of
// clock_ns(), on the manual clock while it is on); a time not ahead
// returns at once. On real time it wakes within the kernel's timer slack of
// the instant, not on a whole millisecond. 0 slept, 1 failed (also when a
// watched wake-up, below, ended the sleep early).
int linuxHlpSleepUntilNs(int64_t monoNs);
  // Sleeps until woken or the deadline: manual-clock ns when manual, else
  // real monotonic ns; forever: no deadline. True when woken.
  bool SleepTill(bool forever, bool manual, int64_t deadlineNs);

  pthread_mutex_t mutex;
  pthread_cond_t cond;   // on the monotonic clock
  bool woken = false;    // under mutex
};

// Makes the calling thread's sleeps end when w is woken (null: no watch any
// more). Returns the watch before. Called by the thread itself.
SleepWake* linuxHlpSleepWatch(SleepWake* w);

// ---------------------------------------------------------------- times
// A time kept as monotonic ns, as a timespec, or both.
struct TimeSpec {
  bool nsValid = false;
  bool tsValid = false;
  int64_t ns = 0;
  timespec ts{0, 0};

  // The clock_ns() time at which linuxHlpClockMs() reads ms.
  void FromLocal(long ms);
  void MakeNsValid();
  void MakeTsValid();
};
void timespec_addms(timespec& ts, long ms);
