// Digital filter framework: a common way for process objects to smooth,
// limit or regulate a stream of samples. The kinds of filter are declared in
// headers of their own (filters/filter.h includes them all).
//
// A filter (DigitalFilter) is a sampled operator with a history, output limits
// and, for the parameterised kinds, a coefficient set (DigitalCoeff). Named
// filters and coefficient sets live in global registries so that
// configuration, the shell and remote commands find them by name. A filter is
// put to work by assigning it to a FilterUser (a slot addressed by a path,
// e.g. "device/Signal"); each filter serves at most one user at a time.
//
// Threads: the regulator samples through its FilterUser (SampleReal,
// RealValue, InitReal, SetLimitsReal on the user), which holds the user's lock
// for the whole sample; assigning or releasing a filter takes the same lock,
// so a filter is never sampled after its user let it go. Each filter guards
// its own state, so tuning from a shell thread meets a consistent filter.
// A class derived from DigitalFilter calls Release() first in its destructor;
// a class derived from FilterUser calls Leave() first in its destructor.
//
// Lock order (a thread holding one of these takes only later ones):
//   1. the assignment lock (FilterUser::AssignLock), held by every
//      assignment and release of a filter and by a selector's switch;
//   2. the locks along the sampling path from the outside in: a slot's lock
//      (FilterUser), then the switch mutex of a selector filter it holds
//      (SelectorFilterBase), then that selector's own slot, and so on;
//   3. a filter's own state lock and a selector's stored-limits lock.
// So nothing that holds a slot's lock or a switch mutex waits for the
// assignment lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "lib/core/lang/dstr.h"
#include "OS/locks.h"

class DigitalCoeff;
class FilterUser;

// Longest filter name kept; longer names are cut.
constexpr unsigned kFilterNameMax = 31;

// The bytes that the moving averages' windows may take together: a
// sixteenth of the RAM the board support reports (of the memory the
// operating system reports where the board tells none), 16 MB on a board
// of 256 MB. A window is taken from it before it is allocated and given
// back when it goes, so that no number of configuration entries makes
// windows the node cannot hold.
uint64_t FilterWindowBudget();
// Takes bytes from the budget; false, and nothing taken, when the windows
// would then take more than the budget. Any thread.
bool FilterWindowTake(uint64_t bytes);
void FilterWindowGive(uint64_t bytes);
// The bytes the windows take now.
uint64_t FilterWindowTaken();

// The most points one filter window (a moving average's, a median
// filter's) may hold when each point takes pointBytes: the budget's worth,
// so that no configuration entry or parameter makes a window the node
// cannot hold. Sizes are checked against it before anything is allocated.
// (A median filter's window is sized by its device's parameters, a few
// points, and is not taken from the budget.)
uint64_t FilterWindowMax(size_t pointBytes);

// ------------------------------------------------------------------ filter

class DigitalFilter {
 public:
  explicit DigitalFilter(char const* name = nullptr);
  virtual ~DigitalFilter();
  DigitalFilter(DigitalFilter const&) = delete;
  DigitalFilter& operator=(DigitalFilter const&) = delete;

  // Long forms: convert and forward to the real forms; LongValue truncates
  // toward zero.
  virtual void InitLong(int32_t v);
  virtual void SampleLong(int32_t v);
  virtual int32_t LongValue(bool filtered) const;
  virtual void SetLimitsLong(int32_t low, int32_t high, int32_t reference);

  // Pre-loads the history as if fed `input` long enough to give `output`.
  virtual void SetHistory(double input, double output);
  virtual void SampleReal(double x);
  // true: the filtered output; false: the last raw input.
  virtual double RealValue(bool filtered) const;
  // Output range; reference is the set point of the loop the filter works in.
  virtual void SetLimitsReal(double low, double high, double reference);
  virtual bool GetLimits(double* low, double* high) const;
  virtual bool SetCoeff(DigitalCoeff* c);
  virtual DigitalCoeff* GetCoeff() const;
  // Taking a user: refused (false) while another user holds the filter, true
  // when u already holds it. Releasing (null) resets the limits to +-1e100.
  virtual bool SetUser(FilterUser* u);

  // Resets the filter to one value (SetHistory(v, v)).
  void InitReal(double v) { SetHistory(v, v); }

  // Registry iteration: null gives the most recently created named filter.
  static DigitalFilter* GetNext(DigitalFilter const* f);
  // Named filter by name, ignoring case; null when none.
  static DigitalFilter* Find(char const* name);
  char const* Name() const { return mName; }
  FilterUser* GetUser() const { return mUser.load(std::memory_order_acquire); }
  // Sample period of the user in seconds, 0 without a user.
  double SamplePeriod() const;

 protected:
  // Takes the filter away from its user (which falls back to pass-through)
  // and waits for a running sample of that user to end. Derived classes call
  // it first in their destructors.
  void Release();

 private:
  std::atomic<FilterUser*> mUser{nullptr};
  DigitalFilter* mNext = nullptr;
  char* mName = nullptr;
};

// Unnamed base filter: does nothing, outputs 0.
extern DigitalFilter DummyFilter;

// ------------------------------------------------------------------ coefficients

class DigitalCoeff {
 public:
  explicit DigitalCoeff(char const* name = nullptr);
  virtual ~DigitalCoeff();
  DigitalCoeff(DigitalCoeff const&) = delete;
  DigitalCoeff& operator=(DigitalCoeff const&) = delete;

  // Name of factor i, null for an index the set does not have.
  virtual char const* FactorName(int i) const;
  virtual float GetFactor(int i) const;

  // The only way to change a factor from outside the set: sets it and, on
  // success, tells every observer (newest first). Returns the set's answer.
  static bool SetFactor(DigitalCoeff& c, int i, float v);

  static DigitalCoeff* GetNext(DigitalCoeff const* c);
  // Named set by name, ignoring case; null when none.
  static DigitalCoeff* Find(char const* name);
  char const* Name() const { return mName; }

 protected:
  // The set's own store: false for an index it does not have (the PID and
  // IIR sets also for a value that is not a finite number).
  virtual bool SetFactor(int i, float v);

 private:
  DigitalCoeff* mNext = nullptr;
  char* mName = nullptr;
};

// Observer of coefficient changes, called in the changing thread.
class DigitalCoeffEvt {
 public:
  DigitalCoeffEvt();
  virtual ~DigitalCoeffEvt();
  DigitalCoeffEvt(DigitalCoeffEvt const&) = delete;
  DigitalCoeffEvt& operator=(DigitalCoeffEvt const&) = delete;
  virtual void OnCoeffChanged(DigitalCoeff const& c, int factor) = 0;

 private:
  friend class DigitalCoeff;
  DigitalCoeffEvt* mNext = nullptr;
};

// Pass-through: stores and returns the last input.
class NullFilter : public DigitalFilter {
 public:
  NullFilter() = default;
  ~NullFilter() override { Release(); }
  void SampleReal(double x) override;
  void SetHistory(double x, double) override;
  double RealValue(bool) const override;

 private:
  mutable Mutex mLock;
  double mValue = 0.0;
};

// ------------------------------------------------------------------ users

class FilterUser {
 public:
  FilterUser();
  virtual ~FilterUser();
  FilterUser(FilterUser const&) = delete;
  FilterUser& operator=(FilterUser const&) = delete;

  virtual dstr Path() const = 0;
  // Sample interval in ms.
  virtual int32_t SampleRate() const = 0;
  // The filter that holds this slot, null for slots of devices.
  virtual DigitalFilter* OwnerFilter() const { return nullptr; }

  // Assigns f (null: back to pass-through). False, and nothing changes, when
  // f serves another user. Assigning the filter already held changes nothing.
  bool SetFilter(DigitalFilter* f);
  // The assigned filter, null when passing through.
  DigitalFilter* GetFilter() const;

  // Sampling through the slot (the regulator's way in): each holds the
  // slot's lock, so assignment never meets a half-done sample.
  double SampleReal(double x);  // samples and returns the filtered output
  double RealValue(bool filtered) const;
  void InitReal(double v);
  void SetLimitsReal(double low, double high, double reference);
  bool GetLimits(double* low, double* high) const;

  static FilterUser* Find(dstr const& path);
  static bool SetFilter(dstr const& path, DigitalFilter* f);
  static bool GetFilter(dstr const& path, DigitalFilter** f);
  static FilterUser* GetNext(FilterUser const* u);

  // The assignment lock (first in the lock order above).
  static Mutex& AssignLock();

 protected:
  // SetFilter for a caller that holds AssignLock() already.
  bool SetFilterAssigning(DigitalFilter* f);
  struct Unlisted {};
  explicit FilterUser(Unlisted);  // a user outside the list (placeholders)
  // Leaves the user list and releases the assigned filter. Derived classes
  // call it first in their destructors; repeating it does nothing.
  void Leave();

 private:
  friend class DigitalFilter;
  bool mListed;
  NullFilter mEmbedded;
  DigitalFilter* mCurrent;
  FilterUser* mNext = nullptr;
  FilterUser* mPrev = nullptr;  // back link while listed, under the user-list lock
  mutable Mutex mLock;  // held while sampling and while switching filters
};

// Slot of a filter inside another filter, e.g. the derivative filter of a
// PID filter: path "<owner name>/<slot>". A filter that (directly or through
// its own slots) contains the owner is refused, so no filter samples itself.
class FilterFilterUser : public FilterUser {
 public:
  FilterFilterUser(DigitalFilter* owner, char const* slot);
  ~FilterFilterUser() override { Leave(); }
  dstr Path() const override;
  int32_t SampleRate() const override;
  DigitalFilter* OwnerFilter() const override { return mOwner; }

 private:
  DigitalFilter* mOwner;
  char const* mSlot;
};

// Limits a value to [low, high] (low wins when the limits cross); the
// clamp of every limited filter kind.
inline double FilterClamp(double v, double low, double high) {
  if (v < low) return low;
  if (v > high) return high;
  return v;
}
