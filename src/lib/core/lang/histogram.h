// Counting histogram over [min, max) in bins of a fixed width, with an
// underflow bin (0) and an overflow bin (last), and the smallest and largest
// observed values with their times.
#pragma once

#include <cstdio>
#include <ctime>

class Histogram {
 public:
  // Requires min < max and width > 0 (fatal assertions).
  Histogram(double min, double max, double width);
  virtual ~Histogram();
  Histogram(Histogram const&) = delete;
  Histogram& operator=(Histogram const&) = delete;

  // All counters 0, no smallest or largest observation.
  void Clear();

  // Bin of a value: 0 below min, the last at or above max (and for a value
  // that is not a number), else trunc((x - min) / width) + 1.
  unsigned Bin(double x) const;
  unsigned BinCount() const { return count; }
  double BinLow(unsigned i) const;
  double BinHigh(unsigned i) const;
  // Counter of bin i, 0 beyond the last bin.
  unsigned Observations(unsigned i) const;
  // Sum of the counters of bins 0 .. min(i, last).
  unsigned CummulatedObservations(unsigned i) const;

  void AddObservation(double x, time_t when);
  void AddObservation(double x);

  double SmallestObserved() const { return minObserved; }
  double LargestObserved() const { return maxObserved; }
  time_t SmallestTime() const { return minTime; }
  time_t LargestTime() const { return maxTime; }

  // Table of the non-empty bins with their intervals and counters.
  void Dump(FILE* out, char const* title = nullptr, char const* unit = nullptr,
            bool cumulated = false) const;

 private:
  double min;
  double max;
  double width;
  unsigned count;
  double minObserved;
  double maxObserved;
  time_t minTime;
  time_t maxTime;
  unsigned* bins;
};
