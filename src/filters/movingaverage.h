// Moving-average filter.
#pragma once

#include <mutex>

#include "filters/digitalfilter.h"
#include "OS/locks.h"

// Moving average over n points. A size of 0, one above MaxPoints, or one
// whose window the budget of all windows no longer holds
// (FilterWindowTake) makes an inert filter (samples are ignored, output 0,
// no window allocated); configuration refuses each.
class MovingAverage : public DigitalFilter {
 public:
  explicit MovingAverage(unsigned n, char const* name = nullptr);
  ~MovingAverage() override;
  // The largest window this board can hold (FilterWindowMax).
  static uint64_t MaxPoints();
  unsigned NumberOfPoints() const { return mN; }
  void SetHistory(double x, double y) override;
  void SampleReal(double x) override;
  double RealValue(bool filtered) const override;

 private:
  mutable Mutex mLock;
  double* mRing = nullptr;
  double mSum = 0.0;
  unsigned mN;
  unsigned mIndex = 0;
};

