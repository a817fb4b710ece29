// Median filter with outlier bounds.
#pragma once

#include <mutex>

#include "filters/digitalfilter.h"
#include "OS/locks.h"

// Median over a window of n samples (for even n the upper middle value), with
// outlier bounds. Created unnamed by devices. A size of 0 makes an inert
// filter (samples are ignored, output 0) until SetSize gives it a window.
class MedianFilter : public DigitalFilter {
 public:
  explicit MedianFilter(unsigned n);
  ~MedianFilter() override;
  unsigned Size() const;
  // New window size keeping the newest sample as history. False (nothing
  // changes) for 0 and for a window larger than the board can hold
  // (FilterWindowMax, a ring and its sorted copy per point); true and
  // nothing changes for the current size.
  bool SetSize(unsigned n);
  void SampleReal(double x) override;
  void SetHistory(double x, double y) override;
  double RealValue(bool filtered) const override;
  void KeepOver(double v);   // raise stored samples below v to v
  void KeepUnder(double v);  // lower stored samples above v to v
  // Keeps the current median and fills the rest with alternating extremes,
  // so that new samples displace them one by one.
  void ClearHistory();

 private:
  void Sort();  // caller holds mLock
  mutable Mutex mLock;
  unsigned mN;
  unsigned mIndex = 0;
  double* mRing = nullptr;
  double* mSorted = nullptr;
};

