// Median filter with outlier bounds.
#include "filters/medianfilter.h"

#include <algorithm>
#include <new>
#include "OS/locks.h"

// mN starts at 0 so SetSize sees a change; a refused size leaves the filter inert.
MedianFilter::MedianFilter(unsigned n) : DigitalFilter(nullptr), mN(0) { SetSize(n); }

MedianFilter::~MedianFilter() {
  Release();
  delete[] mRing;
  delete[] mSorted;
}

unsigned MedianFilter::Size() const {
  std::lock_guard<Mutex> g(mLock);
  return mN;
}

bool MedianFilter::SetSize(unsigned n) {
  // The limit is checked before locking; both buffers are allocated before the old ones are freed,
  // so a failed allocation leaves the filter as it was.
  if (n == 0 || n > FilterWindowMax(2 * sizeof(double))) return false;
  std::lock_guard<Mutex> g(mLock);
  if (n == mN) return true;
  // The newest sample fills the new window, or 0 when there was none.
  double keep = mN ? mRing[mIndex] : 0.0;
  double* ring = new (std::nothrow) double[n];
  double* sorted = new (std::nothrow) double[n];
  if (!ring || !sorted) {
    delete[] ring;
    delete[] sorted;
    return false;
  }
  delete[] mRing;
  delete[] mSorted;
  mRing = ring;
  mSorted = sorted;
  mN = n;
  mIndex = 0;
  std::fill(mRing, mRing + mN, keep);
  std::fill(mSorted, mSorted + mN, keep);
  return true;
}

void MedianFilter::Sort() {
  std::copy(mRing, mRing + mN, mSorted);
  std::sort(mSorted, mSorted + mN);
}

void MedianFilter::SampleReal(double x) {
  std::lock_guard<Mutex> g(mLock);
  if (mN == 0) return;
  mIndex = (mIndex + 1) % mN;
  mRing[mIndex] = x;
  // The whole window is re-sorted on every sample; for n 4, ring 1 5 3 4 sorts to 1 3 4 5 and the
  // median at index 2 is 4.
  Sort();
}

void MedianFilter::SetHistory(double x, double) {
  std::lock_guard<Mutex> g(mLock);
  if (mN == 0) return;
  std::fill(mRing, mRing + mN, x);
  Sort();
}

double MedianFilter::RealValue(bool filtered) const {
  std::lock_guard<Mutex> g(mLock);
  if (mN == 0) return 0.0;
  return filtered ? mSorted[mN / 2] : mRing[mIndex];
}

void MedianFilter::KeepOver(double v) {
  std::lock_guard<Mutex> g(mLock);
  bool changed = false;
  for (unsigned i = 0; i < mN; ++i) {
    if (mRing[i] < v) {
      mRing[i] = v;
      changed = true;
    }
  }
  if (changed) Sort();
}

void MedianFilter::KeepUnder(double v) {
  std::lock_guard<Mutex> g(mLock);
  bool changed = false;
  for (unsigned i = 0; i < mN; ++i) {
    if (mRing[i] > v) {
      mRing[i] = v;
      changed = true;
    }
  }
  if (changed) Sort();
}

void MedianFilter::ClearHistory() {
  std::lock_guard<Mutex> g(mLock);
  if (mN == 0) return;
  double median = mSorted[mN / 2];
  // Example n 3: slot 0 gets the median and slots 1 and 2 get one low and one high extreme, so the
  // median stays; the next sample lands in slot 1.
  bool low = mRing[0] >= 0.0;
  mRing[0] = median;
  for (unsigned i = 1; i < mN; ++i) {
    mRing[i] = low ? -1e100 : 1e100;
    low = !low;
  }
  mIndex = 0;
  Sort();
}
