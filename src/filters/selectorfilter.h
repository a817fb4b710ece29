// The switching part of the selector filter: a filter that does no work of
// its own but forwards every sample, value, history and limit to one other
// filter, its current filter, which it holds as that filter's user. The
// current filter is switched at run time; the switch hands the old filter's
// input and output over as the new filter's history and gives it the
// stored limits, so the output the loop sees does not jump. Without a
// selected filter the pass-through filter of its own slot works.
//
// The device side (the number signal, the family of filters selected by
// number, the domain events) is SelectorFilter in Zel4/Dev/selectorfilter.h.
//
// Threads: the owner's user samples from the regulator thread (SampleReal,
// RealValue, SetHistory, SetLimitsReal); SelectFilter runs in the shell,
// protocol or configuration thread. A switch and a sample exclude each
// other (one mutex), so a sample never meets a filter whose history is
// still being handed over. A switch takes the framework's assignment lock
// before that mutex (the lock order is in filters/digitalfilter.h).
// SetLimitsReal does not take the mutex: the framework calls it while
// assigning filters.
// Lifetime: the current filter is not owned; a filter that is destroyed
// leaves the slot on its own (the slot falls back to pass-through).
#pragma once

#include <cstdint>
#include <mutex>

#include "filters/digitalfilter.h"
#include "OS/locks.h"

class SelectorFilterBase : public DigitalFilter, public FilterUser {
 public:
  // name is cut to kFilterNameMax characters; the filter registers under it.
  explicit SelectorFilterBase(char const* name);
  // Stops being sampled by its user, then lets its current filter go.
  ~SelectorFilterBase() override;

  // ---- forwarded to the current filter
  void SampleReal(double x) override;
  double RealValue(bool filtered) const override;
  void SetHistory(double input, double output) override;
  // Stores the three values (handed to every filter switched to) and
  // forwards them.
  void SetLimitsReal(double low, double high, double reference) override;
  // The stored low and high (-1e100 and 1e100 until set); true.
  bool GetLimits(double* low, double* high) const override;

  // ---- the slot of the current filter
  // The filter's name, then "->" and the user's path while it has a user.
  dstr Path() const override;
  // The user's sample interval, 0 without a user.
  int32_t SampleRate() const override;
  // This filter: a filter containing it can never become its current one.
  DigitalFilter* OwnerFilter() const override;

  // Makes target the current filter under number n (null target: the own
  // pass-through filter). The same number again changes nothing. The
  // target must take this filter as its user: false, and nothing changes,
  // when it serves another user or contains this filter. On success the
  // target gets the stored limits and the history (h, output of the old
  // filter), h being the old filter's last input when the stored
  // reference is 0, else 0; the old filter is released (its limits reset).
  bool SelectFilter(DigitalFilter* target, unsigned n);
  // The number of the current filter (0: pass-through).
  unsigned CurrentNumber() const;
  // The current filter, null for the own pass-through filter.
  DigitalFilter* CurrentFilter() const { return GetFilter(); }

 private:
  // A switch against samples and history writes. Taken after the
  // assignment lock and after the lock of the slot that holds this filter,
  // before this filter's own slot (lock order in filters/digitalfilter.h).
  mutable Mutex switchMx;
  unsigned number = 0;          // under switchMx
  mutable Mutex limitMx;   // the stored limits
  double low = -1e100;
  double high = 1e100;
  double reference = 0.0;
};
