// The curve base: identity behaviour and change subscribers (newest first).
#include "Zel4/Sup/zelcurve.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// Filled by the two subscribers in the order they are called, so one string shows both the calling
// order and the arguments each one got.
std::string order;

// Writes its tag, the change number and "+" for a non-null context or "-" for a null one.
void First(const ZelCurve&, void* ctx, int n) { order += "a" + std::to_string(n) + (ctx ? "+" : "-"); }
void Second(const ZelCurve&, void* ctx, int n) { order += "b" + std::to_string(n) + (ctx ? "+" : "-"); }

TEST(ZelCurve, BaseIsTheIdentity) {
  ZelCurve const& c = ZelCurve::DummyCurve;
  EXPECT_EQ(c.LookUp(3.5), 3.5);
  EXPECT_EQ(c.Invers(-2.0), -2.0);
  EXPECT_TRUE(c.IsCoherent());
  EXPECT_TRUE(c.IsBilinear());
  EXPECT_EQ(c.GetMinX(), -1e100);
  EXPECT_EQ(c.GetMaxX(), 1e100);
}

TEST(ZelCurve, SubscribersAreToldNewestFirst) {
  int ctx = 0;
  ZelCurve::Subcribe(First, nullptr);
  ZelCurve::Subcribe(Second, &ctx);
  ZelCurve::Subcribe(nullptr, &ctx);   // ignored
  order.clear();
  ZelCurve::FireCurveChanged(ZelCurve::DummyCurve, 7);
  // Second, subscribed later and with a context, runs before First, and the null callback adds
  // nothing.
  EXPECT_EQ(order, "b7+a7-");
}

}  // namespace
