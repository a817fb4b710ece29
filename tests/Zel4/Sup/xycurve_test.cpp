// XY curves: look-up with extrapolation, learning that keeps the shape,
// re-shaping, and a saver-like reader running while the regulator learns.
#include "Zel4/Sup/xycurve.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Five points over 0..100 (step 25) with the given Y values.
std::unique_ptr<ZelXyCurve> MakeCurve(std::vector<double> const& y, unsigned window = 1) {
  auto c = std::make_unique<ZelXyCurve>(static_cast<unsigned>(y.size()), 0.0, 100.0, 0.0, 1.0, window);
  for (unsigned i = 0; i < y.size(); ++i) c->SetPoint(i, y[i], false);
  return c;
}

std::vector<double> Points(XyCurve const& c) {
  std::vector<double> v;
  for (unsigned i = 0; i < c.GetSize(); ++i) v.push_back(c.GetPoint(i, true));
  return v;
}

TEST(ZelXyCurve, LookUpInterpolatesAndExtrapolatesWithTheEndSlopes) {
  ZelXyCurve& c = *MakeCurve({0, 1, 2, 3, 5}).release();
  std::unique_ptr<ZelXyCurve> owner(&c);
  struct {
    double x, y;
  } const cases[] = {{0, 0}, {12.5, 0.5}, {90, 4.2}, {100, 5}, {125, 7}, {150, 9}, {-25, -1}};
  for (auto const& k : cases) EXPECT_DOUBLE_EQ(c.LookUp(k.x), k.y) << "x=" << k.x;
  EXPECT_EQ(c.GetPoint(5, true), 0.0);   // outside the curve
  EXPECT_EQ(c.Invers(2.0), -1.0);
}

TEST(ZelXyCurve, ShapeRulesOnConstruction) {
  ZelXyCurve c(2, 10.0, 10.0, 5.0, 5.0, 0);   // too few points, empty ranges
  EXPECT_EQ(c.GetSize(), 3u);
  EXPECT_DOUBLE_EQ(c.GetMaxX(), 10.1);
  EXPECT_DOUBLE_EQ(c.GetPoint(2, true), 5.1);
  EXPECT_EQ(c.GetFltBuf(), 1u);
}

TEST(ZelXyCurve, LearningDownKeepsEarlierPointsBelow) {
  ZelXyCurve c(5, 0.0, 100.0, 0.0, 40.0, 1);   // 0 10 20 30 40
  c.Update(55.0, -50.0);                        // segment 2..3, far below
  std::vector<double> p = Points(c);
  for (unsigned j = 0; j < 2; ++j) EXPECT_LE(p[j], p[2]) << j;
  EXPECT_LE(p[2], p[3]);
  EXPECT_LT(c.LookUp(55.0), 0.0);
}

TEST(ZelXyCurve, LearningUpKeepsLaterPointsAbove) {
  ZelXyCurve c(5, 0.0, 100.0, 0.0, 40.0, 1);
  c.Update(30.0, 200.0);                        // segment 1..2, far above
  std::vector<double> p = Points(c);
  for (unsigned j = 3; j < 5; ++j) EXPECT_GE(p[j], p[2]) << j;
  EXPECT_GE(p[2], p[1]);
  EXPECT_DOUBLE_EQ(p[0], 0.0);                  // untouched
}

TEST(ZelXyCurve, LearningAtTheLastPointMovesOnlyIt) {
  ZelXyCurve c(5, 0.0, 100.0, 0.0, 40.0, 1);
  c.Update(100.0, 50.0);
  EXPECT_EQ(Points(c), (std::vector<double>{0, 10, 20, 30, 50}));
}

int told = 0;
void Count(const ZelCurve&, void* ctx, int n) {
  if (ctx == &told && n == 1) ++told;
}

// A pair below the minimum lies at a negative position: it is outside the
// curve (subscribers told, nothing learned), never taken as point 0.
TEST(ZelXyCurve, PairsOutsideTheCurveOnlyNotify) {
  static bool subscribed = false;
  if (!subscribed) ZelCurve::Subcribe(Count, &told);
  subscribed = true;
  for (double x : {-10.0, -0.001, 125.1, 1e300}) {
    ZelXyCurve c(5, 0.0, 100.0, 0.0, 40.0, 1);
    told = 0;
    c.Update(x, 1000.0);
    EXPECT_EQ(Points(c), (std::vector<double>{0, 10, 20, 30, 40})) << "x=" << x;
    EXPECT_EQ(told, 1) << "x=" << x;
  }
}

TEST(ZelXyCurve, ReshapingKeepsTheCurve) {
  std::unique_ptr<ZelXyCurve> owner = MakeCurve({0, 1, 2, 3, 5}, 3);
  ZelXyCurve& c = *owner;
  c.SetFltBuf(4);
  EXPECT_EQ(c.GetFltBuf(), 5u);
  c.SetSize(9);                                // new points on the old curve
  EXPECT_DOUBLE_EQ(c.GetPoint(1, true), 0.5);
  EXPECT_DOUBLE_EQ(c.GetPoint(7, true), 4.0);
  EXPECT_EQ(c.GetFltBuf(), 5u);
  c.SetRange(0.0, 50.0, false);                // the old curve sampled at new X
  EXPECT_DOUBLE_EQ(c.GetPoint(8, true), 2.0);
  EXPECT_DOUBLE_EQ(c.GetMaxX(), 50.0);
  std::unique_ptr<XyCurve> copy(c.Allocate(4, 0.0, 30.0, 1.0, 4.0));
  EXPECT_EQ(copy->GetFltBuf(), 5u);
  EXPECT_DOUBLE_EQ(copy->LookUp(10.0), 2.0);
}

// The saver reads and resizes while the regulator learns: every read sees a
// whole curve (run under the address sanitizer to catch a freed point).
TEST(ZelXyCurve, ReadersNeverMeetAHalfChangedCurve) {
  ZelXyCurve c(5, 0.0, 100.0, 0.0, 40.0, 3);
  std::atomic<bool> stop{false};
  std::thread regulator([&] {
    for (int i = 0; !stop.load(); ++i) c.Update((i * 7) % 100, (i % 13) * 3.0);
  });
  for (int i = 0; i < 3000; ++i) {
    c.SetSize(3 + i % 5);
    unsigned n = c.GetSize();
    ASSERT_GE(n, 3u);
    for (unsigned k = 0; k < n; ++k) (void)c.GetPoint(k, true);
    c.SetRange(0.0, 100.0 + i % 2, true);
  }
  stop = true;
  regulator.join();
}

}  // namespace
