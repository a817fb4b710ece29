// A share of the CPU for a thread that peers can keep busy (requests from
// the network, frames from a bus).
//
// Within its share the thread runs at its real-time priority; beyond it, it
// goes on outside the real-time classes (SCHED_OTHER) until its credit is
// back, then returns to its priority. So no rate of work that peers send can
// use up the real-time budget of the processor, and yet the thread never
// stops while the CPU has time to spare: its work waits only behind the
// real-time threads. Without real-time scheduling (refused, or ZEL_NO_RT=1)
// only the accounting runs.
//
// The credit is in microseconds of the thread's own CPU time: it grows by
// the share of the wall time passed, up to BurstUs, and shrinks by the CPU
// time the thread uses at its priority (time used outside costs nothing).
// At 0 or below the thread leaves; it returns with ReturnUs of credit (so
// that it does not flap between the classes under a steady load). A thread
// calls Account before it waits for work too, so that it waits at its
// priority when its credit is back.
//
// One object per thread, used by that thread alone (not reentrant: it
// takes no mutex of its own).
#pragma once

#include <cstdint>

class CpuShare {
 public:
  static constexpr int64_t BurstUs = 2000;
  static constexpr int64_t ReturnUs = 1000;
  // Account reads the thread's CPU clock (a system call) only when this
  // much wall time has passed since it last did: between, the thread can
  // have used no more than that.
  static constexpr int64_t StepUs = 100;

  // percent of one CPU, 1 to 100 (100: no bound).
  explicit CpuShare(unsigned percent) : m_percent(percent) {}
  CpuShare(CpuShare const&) = delete;
  CpuShare& operator=(CpuShare const&) = delete;
  ~CpuShare();

  // One step at wall time wallUs with the thread's CPU time cpuUs (both in
  // us, any origin, each never going back): whether the thread is within
  // its share after it. The first step takes the baselines (full credit).
  bool Step(int64_t wallUs, int64_t cpuUs);
  // The step with the monotonic clock and the calling thread's CPU clock;
  // the calling thread leaves or returns to its real-time class when that
  // changes. Call it between pieces of work (a datagram, a frame, a job).
  bool Account();
  // Makes this the share of the calling thread for Checkpoint, until the
  // object ends.
  void Attach();
  // Account() of the calling thread's attached share, if it has one. The
  // OS layer's mutexes call it when they are released, so that one long
  // piece of work (a request that moves a value through many devices)
  // cannot keep its thread at its priority past its share.
  static void Checkpoint();

  bool Within() const { return m_within; }
  unsigned Percent() const { return m_percent; }
  int64_t Credit() const { return m_credit / 100; }   // us
  // How often the thread left its class for its share.
  uint64_t Departures() const { return m_departures; }

  // A percentage setting from the environment (1 to 100); fallback when it
  // is not set or not valid (an error is logged for the latter).
  static unsigned PercentSetting(char const* name, unsigned fallback);

 private:
  bool Apply(bool within);

  unsigned m_percent;
  bool m_started = false;
  bool m_within = true;
  int64_t m_wall = 0;
  int64_t m_cpu = 0;
  int64_t m_credit = BurstUs * 100;   // hundredths of a us
  uint64_t m_departures = 0;
};
