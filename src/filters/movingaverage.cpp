// Moving-average filter.
#include "filters/movingaverage.h"

#include <algorithm>
#include <new>
#include "OS/locks.h"

uint64_t MovingAverage::MaxPoints() { return FilterWindowMax(sizeof(double)); }

MovingAverage::MovingAverage(unsigned n, char const* name) : DigitalFilter(name), mN(n) {
  if (mN == 0) return;
  // The window is taken from what all windows may take before it is
  // allocated.
  if (mN > MaxPoints() || !FilterWindowTake(uint64_t{mN} * sizeof(double))) {
    mN = 0;
    return;
  }
  mRing = new (std::nothrow) double[mN];
  if (!mRing) {
    // The budget taken above is given back, so the shared count stays equal to what the windows
    // hold.
    FilterWindowGive(uint64_t{mN} * sizeof(double));
    mN = 0;
    return;
  }
  // Zero history: with n 4, a first sample of 8 gives an average of 2.
  std::fill(mRing, mRing + mN, 0.0);
}

MovingAverage::~MovingAverage() {
  Release();
  // Only a window that was allocated took from the budget.
  if (mRing != nullptr) FilterWindowGive(uint64_t{mN} * sizeof(double));
  delete[] mRing;
}

void MovingAverage::SetHistory(double x, double y) {
  std::lock_guard<Mutex> g(mLock);
  if (mN == 0) return;
  std::fill(mRing, mRing + mN, x);
  // The filtered value reads y at once while the raw value reads x.
  mSum = y * mN;
}

void MovingAverage::SampleReal(double x) {
  std::lock_guard<Mutex> g(mLock);
  if (mN == 0) return;
  mIndex = (mIndex + 1) % mN;
  // The outgoing sample leaves the running sum as the new one enters.
  mSum = mSum - mRing[mIndex] + x;
  mRing[mIndex] = x;
}

double MovingAverage::RealValue(bool filtered) const {
  std::lock_guard<Mutex> g(mLock);
  if (mN == 0) return 0.0;
  return filtered ? mSum / mN : mRing[mIndex];
}
