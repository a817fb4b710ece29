// The linear curve: mapping both ways, its X limits and its parameters.
#include "Zel4/Sup/linearcurve.h"

#include <atomic>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(LinearCurve, MapsBothWaysAndLimitsX) {
  struct {
    double factor, offset, x, y, minX, maxX;
  } const cases[] = {
      {2.0, 1.0, 3.0, 7.0, -5e99, 5e99},
      {-4.0, 0.0, 1.0, -4.0, -2.5e99, 2.5e99},
      {1e-300, 0.0, 1.0, 1e-300, -1e100, 1e100},   // limited to +-1e100
  };
  for (auto const& k : cases) {
    LinearCurve c(k.factor, k.offset);
    EXPECT_DOUBLE_EQ(c.LookUp(k.x), k.y);
    EXPECT_DOUBLE_EQ(c.Invers(k.y), k.x);
    EXPECT_DOUBLE_EQ(c.GetMinX(), k.minX) << k.factor;
    EXPECT_DOUBLE_EQ(c.GetMaxX(), k.maxX) << k.factor;
  }
}

// The subscription stays for the rest of the program, and other tests change
// curves from other threads: only changes of the watched curve are noted.
std::string seen;
std::atomic<const ZelCurve*> watched{nullptr};
void Seen(const ZelCurve& curve, void* ctx, int n) {
  if (ctx == &seen && &curve == watched.load()) seen += std::to_string(n);
}

TEST(LinearCurve, ParametersAndTheirRefusals) {
  ZelCurve::Subcribe(Seen, &seen);
  LinearCurve c(2.0, 1.0);
  watched = &c;
  double v = 0.0;
  EXPECT_STREQ(c.ParamGet(0, nullptr), "invalid result pointer");
  EXPECT_STREQ(c.ParamGet(2, &v), "param does not exist");
  EXPECT_STREQ(LinearCurve::ParamName(1), "factor");
  EXPECT_EQ(LinearCurve::ParamName(2), nullptr);
  seen.clear();
  EXPECT_STREQ(c.ParamSet(1, 0.0), "factor value cannot be null");
  EXPECT_STREQ(c.ParamSet(-1, 3.0), "param does not exist");
  // The configuration keeps both as floats: what a float cannot hold is
  // refused, so that a dump always loads again.
  EXPECT_STREQ(c.ParamSet(0, 1e300), "param value out of range");
  EXPECT_STREQ(c.ParamSet(1, -3.5e38), "param value out of range");
  EXPECT_STREQ(c.ParamSet(1, 1e-50), "factor value cannot be null");
  EXPECT_EQ(seen, "");
  EXPECT_EQ(c.ParamGet(1, &v), nullptr);
  EXPECT_EQ(v, 2.0);
  EXPECT_EQ(c.ParamSet(0, -3.0), nullptr);
  EXPECT_EQ(c.ParamSet(1, 0.5), nullptr);
  EXPECT_EQ(seen, "01");
  EXPECT_DOUBLE_EQ(c.LookUp(4.0), -1.0);
  watched = nullptr;
}

TEST(LinearCurve, FlatCurveInvertsToTheEnds) {
  LinearCurve c(0.0, 5.0);
  EXPECT_EQ(c.Invers(-1.0), -1e100);
  EXPECT_EQ(c.Invers(0.0), 1e100);
}

}  // namespace
