/*
 * Counts double observations into an array of bins. Bin 0 takes values below min, bins 1 to count
 * - 2 each take a width-wide interval starting at min, and the last bin takes values at or above
 * max. The constructor sizes the array and zeroes it through Clear. AddObservation files each
 * value through Bin and tracks the smallest and largest value with their times. Dump prints the
 * non-empty bins, using BinLow and BinHigh for the interval bounds.
 */
#include "lib/core/lang/histogram.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <new>

#include "lib/core/sys/zel_assert.h"

namespace {
char const kSource[] = "lang\\Math\\Histogram";
}

Histogram::Histogram(double mn, double mx, double w) : min(mn), max(mx), width(w) {
  if (!(min < max)) {
    _AssertFailed(kSource, __LINE__, "min < max");
    max = min + 1.0;  // only reached when an exit handler returns
  }
  if (!(width > 0.0)) {
    _AssertFailed(kSource, __LINE__, "width > 0.0");
    width = max - min;
  }
  // The regular bins plus the underflow and overflow bins: min 0, max 10 and width 2 give trunc(5)
  // + 2 = 7 bins, where bins 1 to 5 cover [0,2) to [8,10).
  double n = std::trunc((max - min) / width) + 2.0;
  // The cap keeps the conversion to unsigned in range. A NaN or infinite n fails the comparison
  // and ends in the same assertion as a failed allocation.
  bins = n <= 0x10000000 ? new (std::nothrow) unsigned[static_cast<unsigned>(n)] : nullptr;
  if (bins == nullptr) {
    _AssertFailed(kSource, __LINE__, "bins != __null");
    abort();  // only reached when an exit handler returns
  }
  count = static_cast<unsigned>(n);
  Clear();
}

Histogram::~Histogram() { delete[] bins; }

void Histogram::Clear() {
  for (unsigned i = 0; i < count; ++i) bins[i] = 0;
  // Sentinels that any first observation replaces in both comparisons of AddObservation.
  minObserved = DBL_MAX;
  maxObserved = -DBL_MAX;
  minTime = 0;
  maxTime = 0;
}

unsigned Histogram::Bin(double x) const {
  if (x < min) return 0;
  if (!(x < max)) return count - 1;  // also a value that is not a number
  // With min 0 and width 2, x = 3.9 gives trunc(1.95) + 1 = 2, the bin from BinLow 2 to BinHigh 4.
  unsigned i = static_cast<unsigned>((x - min) / width) + 1;
  // Keeps the index within the array whatever the division yields.
  return i < count ? i : count - 1;
}

double Histogram::BinLow(unsigned i) const {
  if (i == 0) return -DBL_MAX;
  // The overflow bin starts at max and the underflow bin ends at min (see BinHigh), so the bounds
  // meet at both ends.
  if (i >= count - 1) return max;
  return min + (i - 1) * width;
}

double Histogram::BinHigh(unsigned i) const {
  if (i == 0) return min;
  if (i >= count - 1) return DBL_MAX;
  return min + i * width;
}

unsigned Histogram::Observations(unsigned i) const { return i < count ? bins[i] : 0; }

unsigned Histogram::CummulatedObservations(unsigned i) const {
  unsigned sum = 0;
  // Stopping at count lets any i beyond the last bin give the total, which Dump relies on by
  // passing count - 1.
  for (unsigned k = 0; k < count && k <= i; ++k) sum += bins[k];
  return sum;
}

void Histogram::AddObservation(double x, time_t when) {
  // A NaN lands in the last bin through Bin but fails both comparisons, so it never becomes the
  // smallest or largest value.
  ++bins[Bin(x)];
  if (x < minObserved) {
    minObserved = x;
    minTime = when;
  }
  if (x > maxObserved) {
    maxObserved = x;
    maxTime = when;
  }
}

void Histogram::AddObservation(double x) { AddObservation(x, time(nullptr)); }

void Histogram::Dump(FILE* out, char const* title, char const* unit, bool cumulated) const {
  if (title != nullptr) fprintf(out, "\n%s\n\n", title);
  unsigned total = CummulatedObservations(count - 1);
  if (total == 0) {
    fprintf(out, "No observations\n");
    return;
  }
  fprintf(out, "%3s", "Bin");
  int printed = unit != nullptr ? fprintf(out, " %s (%s)", "Interval", unit)
                                : fprintf(out, " %s", "Interval");
  // Each row's interval takes 22 characters (a 10-character low bound, then three dots and a
  // 9-character high bound), so the header is padded to match. A longer header leaves pad
  // negative, and each row is then padded by -pad instead.
  int pad = 22 - printed;
  if (pad > 0) fprintf(out, "%*s", pad, "");
  fprintf(out, " %s", "Observations");
  if (cumulated) fprintf(out, " %s", "Cummulated");
  fprintf(out, "\n");

  unsigned sum = 0;
  for (unsigned i = 0; i < count; ++i) {
    sum += bins[i];
    if (bins[i] == 0) continue;
    fprintf(out, "%3u", i);
    if (i == 0)
      fprintf(out, " %9s", "");
    else
      fprintf(out, " %9g", BinLow(i));
    if (i == count - 1)
      fprintf(out, "...%9s", "");
    else
      fprintf(out, "...%-9g", BinHigh(i));
    if (pad < 0) fprintf(out, "%*s", -pad, "");
    fprintf(out, " %12u", bins[i]);
    if (cumulated) fprintf(out, " %10u", sum);
    fprintf(out, "\n");
  }

  char tmin[64];
  char tmax[64];
  // ctime_r text ends in a newline, so the fallback supplies one when a time cannot be converted.
  // Both buffers exceed the 26 bytes that ctime_r needs.
  char const* smin = ctime_r(&minTime, tmin);
  char const* smax = ctime_r(&maxTime, tmax);
  fprintf(out, "Total observations: %18u\n", total);
  fprintf(out, "\nMin observed value: %g %s @ %s", minObserved, unit != nullptr ? unit : "",
          smin != nullptr ? smin : "\n");
  fprintf(out, "Max observed value: %g %s @ %s\n", maxObserved, unit != nullptr ? unit : "",
          smax != nullptr ? smax : "\n");
}
