/*
 * Tests Histogram: the bins it derives from min, max and width, and how observations are counted
 * per bin. It also checks how the smallest and largest values are kept with their times, the text
 * table Dump writes, and the assertions on bad limits. Dump output is captured through a memory
 * stream and compared as whole strings.
 */
#include "lib/core/lang/histogram.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/scratch_dir.h"

namespace {

// fclose must come before buf and size are read, since the memory stream only sets them on flush
// or close.
std::string DumpText(Histogram const& h, char const* title, char const* unit, bool cumulated) {
  char* buf = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&buf, &size);
  h.Dump(f, title, unit, cumulated);
  fclose(f);
  std::string s(buf, size);
  free(buf);
  return s;
}

// Formats a time the way ctime_r does, local time with a trailing newline, to match the times Dump
// prints.
std::string CTime(time_t t) {
  char buf[64];
  return ctime_r(&t, buf);
}

TEST(Histogram, BinsAndBounds) {
  // Min 0, max 10 and width 3 give floor(10 / 3) = 3 inner bins, plus bin 0 for values below min
  // and a last bin 4. Values from 9 up, and NaN, fall into bin 4.
  Histogram h(0, 10, 3);
  ASSERT_EQ(h.BinCount(), 5u);
  struct Case {
    double x;
    unsigned bin;
  } const cases[] = {
      {-1, 0}, {-1e300, 0}, {0, 1}, {2.999, 1}, {3, 2}, {8.99, 3},
      {9, 4},  {9.5, 4},    {10, 4}, {1e300, 4}, {NAN, 4},
  };
  for (auto const& c : cases) EXPECT_EQ(h.Bin(c.x), c.bin) << c.x;

  EXPECT_EQ(h.BinLow(0), -DBL_MAX);
  EXPECT_EQ(h.BinHigh(0), 0.0);
  EXPECT_EQ(h.BinLow(1), 0.0);
  EXPECT_EQ(h.BinHigh(1), 3.0);
  EXPECT_EQ(h.BinLow(3), 6.0);
  EXPECT_EQ(h.BinHigh(3), 9.0);
  EXPECT_EQ(h.BinLow(4), 10.0);
  EXPECT_EQ(h.BinHigh(4), DBL_MAX);

  // An exact multiple still has its two extra bins.
  EXPECT_EQ(Histogram(0, 9, 3).BinCount(), 5u);
  // A width larger than the range leaves no inner bin: floor(2 / 10) = 0, so only the two extra
  // bins remain.
  EXPECT_EQ(Histogram(-1, 1, 10).BinCount(), 2u);
}

TEST(Histogram, CountsAndExtremes) {
  Histogram h(0, 10, 3);
  h.AddObservation(-1, 100);
  h.AddObservation(3, 200);
  h.AddObservation(3.5, 150);
  h.AddObservation(9.5, 300);
  h.AddObservation(NAN, 400);  // counted as overflow, not an extreme
  EXPECT_EQ(h.Observations(0), 1u);
  EXPECT_EQ(h.Observations(1), 0u);
  EXPECT_EQ(h.Observations(2), 2u);
  EXPECT_EQ(h.Observations(4), 2u);
  // Bin 5, one past the last, reads as 0.
  EXPECT_EQ(h.Observations(5), 0u);
  // The cumulated count up to bin 2 adds bins 0 to 2: 1 + 0 + 2 = 3. Any index past the end sums
  // all bins, 5 here including the NaN.
  EXPECT_EQ(h.CummulatedObservations(2), 3u);
  EXPECT_EQ(h.CummulatedObservations(100), 5u);
  EXPECT_EQ(h.SmallestObserved(), -1.0);
  EXPECT_EQ(h.SmallestTime(), 100);
  EXPECT_EQ(h.LargestObserved(), 9.5);
  EXPECT_EQ(h.LargestTime(), 300);

  time_t before = time(nullptr);
  // Without a time argument the observation is stamped with the current time.
  h.AddObservation(20);
  EXPECT_GE(h.LargestTime(), before);
  EXPECT_EQ(h.LargestObserved(), 20.0);

  h.Clear();
  EXPECT_EQ(h.CummulatedObservations(4), 0u);
  // Clear resets the extremes to DBL_MAX and -DBL_MAX so the next value replaces both.
  EXPECT_EQ(h.SmallestObserved(), DBL_MAX);
  EXPECT_EQ(h.LargestObserved(), -DBL_MAX);
}

TEST(Histogram, DumpTable) {
  Histogram h(0, 10, 3);
  // Without observations only the title lines and "No observations" are written, and a null title
  // drops the title lines.
  EXPECT_EQ(DumpText(h, "Title", "mA", true), "\nTitle\n\nNo observations\n");
  EXPECT_EQ(DumpText(h, nullptr, nullptr, false), "No observations\n");

  h.AddObservation(-1, 100);
  h.AddObservation(3, 200);
  h.AddObservation(3.5, 150);
  h.AddObservation(9.5, 300);
  // The empty bins 1 and 3 are left out of the table. The cumulated column still adds across them:
  // 1, 3, 4.
  std::string want =
      "\nTitle\n\n"
      "Bin Interval (mA)         Observations Cummulated\n"
      "  0          ...0                    1          1\n"
      "  2         3...6                    2          3\n"
      "  4        10...                     1          4\n"
      "Total observations:                  4\n"
      "\nMin observed value: -1 mA @ " +
      CTime(100) + "Max observed value: 9.5 mA @ " + CTime(300) + "\n";
  EXPECT_EQ(DumpText(h, "Title", "mA", true), want);

  std::string plain = DumpText(h, nullptr, nullptr, false);
  EXPECT_EQ(plain.substr(0, plain.find('\n', 0) + 1), "Bin Interval              Observations\n");
  EXPECT_NE(plain.find("\n  2         3...6                    2\n"), std::string::npos);
  // A null unit prints as empty, which leaves two spaces before the "@".
  EXPECT_NE(plain.find("Min observed value: -1  @ "), std::string::npos);
}

TEST(Histogram, LongUnitShiftsTheCounters) {
  Histogram h(0, 10, 3);
  h.AddObservation(3, 200);
  std::string s = DumpText(h, nullptr, "a very long unit", false);
  size_t headerEnd = s.find('\n');
  size_t rowEnd = s.find('\n', headerEnd + 1);
  // The counter column ends under the end of "Observations".
  EXPECT_EQ(rowEnd - (headerEnd + 1), headerEnd);
  EXPECT_EQ(s.substr(0, headerEnd), "Bin Interval (a very long unit) Observations");
}

TEST(HistogramDeathTest, LimitsAreChecked) {
  ScratchDir dir;
  // Each child process enters the scratch directory first. The message gives the source name, the
  // line in parentheses and the failed condition.
  EXPECT_DEATH(
      {
        dir.Enter();
        Histogram h(5, 5, 1);
      },
      "lang.Math.Histogram\\([0-9]+\\) : Assert \\(min < max\\) failed");
  EXPECT_DEATH(
      {
        dir.Enter();
        Histogram h(0, 1, 0);
      },
      "lang.Math.Histogram\\([0-9]+\\) : Assert \\(width > 0\\.0\\) failed");
}

}  // namespace
