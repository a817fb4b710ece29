// Filter kinds (IIR, moving average, median, PID) and the tuning operations.
//
// Reference numbers not worked out by hand were computed with a plain Python
// script (no libraries beyond math/cmath), written apart from this code:
//  - low-pass sets: pre-warped bilinear transform in double precision,
//    w = 2*pi*fc, K = w/tan(w*T/2), order 1: b0 = b1 = w/(K+w),
//    a1 = (K-w)/(K+w); order 2: D = K^2+2*zeta*K*w+w^2, b0 = w^2/D,
//    b1 = 2*b0, b2 = b0, a1 = 2*(K^2-w^2)/D, a2 = (2*zeta*K*w-K^2-w^2)/D;
//    its magnitude |B(z)/(1-a1 z^-1-a2 z^-2)| at fc is 1/sqrt(2) for the
//    first-order and the zeta = 0.7071068 second-order design;
//  - the step response of the first-order set by direct recursion from rest;
//  - the PID sequence from the textbook back-calculation form
//    P = 1000*Kp, D = P*Td, I' = P*T/Ti, T' = 5000*T/sqrt(Td*Ti) limited to
//    the output range, u = clamp((P*(b*r-y) + D*(c*r-y - previous) + I)/1000),
//    I += I'*e + T'*(u - v).
#include <cfloat>
#include <cmath>

#include <gtest/gtest.h>

#include "filters/filter.h"
#include "tests/filters/filter_test_util.h"

using flttest::TestUser;

namespace {

// ---------------------------------------------------------------- IIR

TEST(IIR, DefaultSetPassesThroughAndTheClampedValueIsFedBack) {
  IIRCoeff pass(nullptr, 0, 0, 1, 0, 0);
  IIRFilter f;
  f.SampleReal(5);  // without a set nothing happens
  EXPECT_EQ(f.RealValue(true), 0.0);
  ASSERT_TRUE(f.SetCoeff(&pass));
  f.SampleReal(5);
  EXPECT_EQ(f.RealValue(true), 5.0);
  f.SetLimitsReal(0, 10, 0);
  f.SampleReal(12);
  EXPECT_EQ(f.RealValue(true), 10.0);
  EXPECT_EQ(f.RealValue(false), 12.0);

  // With feedback a1 = 0.5 the clamped 10, not 12, is what returns.
  IIRCoeff fb(nullptr, 0.5f, 0, 1, 0, 0);
  ASSERT_TRUE(f.SetCoeff(&fb));
  f.SampleReal(0);
  EXPECT_EQ(f.RealValue(true), 5.0);
  f.SampleReal(-100);
  EXPECT_EQ(f.RealValue(true), 0.0);
}

TEST(IIR, AllFiveTermsAndHistory) {
  // y = a2*y2 + a1*y1 + b0*x + b1*x1 + b2*x2 (feedback added).
  IIRCoeff c(nullptr, 0.5f, 0.25f, 1, 2, 4);
  IIRFilter f;
  ASSERT_TRUE(f.SetCoeff(&c));
  f.SetHistory(1, 2);  // x1 = x2 = 1, y1 = y2 = 2
  f.SampleReal(3);     // 0.5 + 1 + 3 + 2 + 4
  EXPECT_DOUBLE_EQ(f.RealValue(true), 10.5);
  f.SampleReal(0);  // 0.25*2 + 0.5*10.5 + 0 + 2*3 + 4*1
  EXPECT_DOUBLE_EQ(f.RealValue(true), 15.75);
}

TEST(IIR, OnlyAnIIRSetIsTaken) {
  IIRCoeff c(nullptr, 0, 0, 1, 0, 0);
  PIDCoeff p(nullptr, 1, 1, 0, 1, 1);
  IIRFilter f;
  ASSERT_TRUE(f.SetCoeff(&c));
  EXPECT_FALSE(f.SetCoeff(&p));
  EXPECT_FALSE(f.SetCoeff(nullptr));
  EXPECT_EQ(f.GetCoeff(), &c);
  double lo = 0, hi = 0;
  EXPECT_TRUE(f.GetLimits(&lo, &hi));
  EXPECT_EQ(lo, -1e100);
  EXPECT_EQ(hi, 1e100);
}

// ---------------------------------------------------------------- moving average

TEST(MovingAverageKind, HistoryAndSamples) {
  MovingAverage m(4);
  EXPECT_EQ(m.NumberOfPoints(), 4u);
  m.SetHistory(1, 2);
  EXPECT_EQ(m.RealValue(true), 2.0);
  m.SampleReal(5);
  EXPECT_EQ(m.RealValue(true), 3.0);  // (2*4 - 1 + 5) / 4
  EXPECT_EQ(m.RealValue(false), 5.0);
  // Each further sample replaces one of the 1s of the history: 16, 20, 24.
  for (double x : {5.0, 5.0, 5.0}) m.SampleReal(x);
  EXPECT_EQ(m.RealValue(true), 6.0);
  m.SampleReal(9);  // replaces the first 5: 24 - 5 + 9 = 28
  EXPECT_EQ(m.RealValue(true), 7.0);
}

TEST(MovingAverageKind, SizeZeroIsInertInsteadOfDividingByZero) {
  MovingAverage m(0);
  EXPECT_EQ(m.NumberOfPoints(), 0u);
  m.SetHistory(3, 3);
  m.SampleReal(4);
  EXPECT_EQ(m.RealValue(true), 0.0);
  EXPECT_EQ(m.RealValue(false), 0.0);
}

// A window larger than the board can hold is refused before anything is
// allocated: the moving average stays inert, the median keeps its window.
TEST(FilterWindow, SizesAboveWhatTheBoardHoldsAreRefused) {
  uint64_t const max = MovingAverage::MaxPoints();
  ASSERT_GT(max, 1000u);
  ASSERT_LT(max, uint64_t{UINT32_MAX});
  MovingAverage m(static_cast<unsigned>(max + 1));
  EXPECT_EQ(m.NumberOfPoints(), 0u);
  m.SampleReal(4);
  EXPECT_EQ(m.RealValue(true), 0.0);
  MovingAverage huge(UINT32_MAX);
  EXPECT_EQ(huge.NumberOfPoints(), 0u);

  MedianFilter med(3);
  med.SetHistory(2, 2);
  EXPECT_FALSE(med.SetSize(UINT32_MAX));
  EXPECT_FALSE(med.SetSize(static_cast<unsigned>(FilterWindowMax(2 * sizeof(double)) + 1)));
  EXPECT_EQ(med.Size(), 3u);
  EXPECT_EQ(med.RealValue(true), 2.0);
}

// What the windows take together is bounded as one window is: a window
// the budget no longer holds stays inert and takes nothing, and a window
// that goes gives its bytes back.
TEST(FilterWindow, AllWindowsTogetherStayWithinOneBudget) {
  uint64_t const before = FilterWindowTaken();
  ASSERT_LT(before, FilterWindowBudget());
  unsigned const half = static_cast<unsigned>((FilterWindowBudget() - before) / sizeof(double) / 2);
  ASSERT_GT(half, 1000u);
  {
    MovingAverage a(half);
    MovingAverage b(half);
    EXPECT_EQ(a.NumberOfPoints(), half);
    EXPECT_EQ(b.NumberOfPoints(), half);
    uint64_t const full = FilterWindowTaken();
    EXPECT_EQ(full, before + uint64_t{2} * half * sizeof(double));
    MovingAverage c(half);
    EXPECT_EQ(c.NumberOfPoints(), 0u);
    EXPECT_EQ(FilterWindowTaken(), full);
  }
  EXPECT_EQ(FilterWindowTaken(), before);
  MovingAverage whole(2 * half);
  EXPECT_EQ(whole.NumberOfPoints(), 2 * half);
}

// ---------------------------------------------------------------- median

TEST(MedianKind, WindowsOfOddAndEvenSize) {
  MedianFilter m(4);
  for (double x : {1.0, 2.0, 3.0, 4.0}) m.SampleReal(x);
  EXPECT_EQ(m.RealValue(true), 3.0);  // upper middle of an even window
  EXPECT_EQ(m.RealValue(false), 4.0);
  MedianFilter n(3);
  n.SetHistory(0, 0);
  for (double x : {10.0, -5.0, 7.0}) n.SampleReal(x);
  EXPECT_EQ(n.RealValue(true), 7.0);
  n.SampleReal(100);  // window 100, -5, 7
  EXPECT_EQ(n.RealValue(true), 7.0);
  n.SampleReal(-1);  // window 100, -1, 7
  EXPECT_EQ(n.RealValue(true), 7.0);
  n.SampleReal(-2);  // window -2, -1, 7
  EXPECT_EQ(n.RealValue(true), -1.0);
}

TEST(MedianKind, ClearHistoryKeepsTheMedianAndLetsNewSamplesIn) {
  MedianFilter m(5);
  m.SetHistory(3, 3);
  m.ClearHistory();
  EXPECT_EQ(m.RealValue(true), 3.0);
  m.SampleReal(4);
  EXPECT_EQ(m.RealValue(true), 4.0);
  m.SampleReal(6);
  EXPECT_EQ(m.RealValue(true), 4.0);
  // Starting below zero the fillers begin with the high extreme.
  MedianFilter k(2);
  k.SetHistory(-2, -2);
  k.ClearHistory();  // -2, +1e100
  EXPECT_EQ(k.RealValue(true), 1e100);
  k.SampleReal(-3);  // -2, -3
  EXPECT_EQ(k.RealValue(true), -2.0);
}

TEST(MedianKind, OutlierBounds) {
  MedianFilter m(3);
  for (double x : {1.0, 5.0, 9.0}) m.SampleReal(x);
  m.KeepOver(6);  // 6, 6, 9
  EXPECT_EQ(m.RealValue(true), 6.0);
  m.KeepUnder(7);  // 6, 6, 7
  m.SampleReal(8);  // replaces the oldest of the window: 6, 7, 8 in some order
  EXPECT_EQ(m.RealValue(true), 7.0);
}

TEST(MedianKind, ResizingKeepsTheNewestSampleAndZeroIsRefused) {
  MedianFilter m(3);
  for (double x : {1.0, 2.0, 9.0}) m.SampleReal(x);
  EXPECT_FALSE(m.SetSize(0));
  EXPECT_EQ(m.Size(), 3u);
  EXPECT_EQ(m.RealValue(true), 2.0);
  EXPECT_TRUE(m.SetSize(5));
  EXPECT_EQ(m.Size(), 5u);
  EXPECT_EQ(m.RealValue(true), 9.0);
  EXPECT_EQ(m.RealValue(false), 9.0);

  MedianFilter empty(0);  // inert until it gets a window
  empty.SampleReal(4);
  empty.ClearHistory();
  empty.KeepOver(1);
  EXPECT_EQ(empty.RealValue(true), 0.0);
  EXPECT_TRUE(empty.SetSize(2));
  EXPECT_EQ(empty.RealValue(true), 0.0);
  empty.SampleReal(4);
  EXPECT_EQ(empty.RealValue(true), 4.0);
}

// ---------------------------------------------------------------- PID

TEST(PID, ProportionalOnlyOutputsTheError) {
  PIDCoeff c(nullptr, 1.0f, FLT_MAX, 0, 1, 1);
  PIDFilter f;
  TestUser u("kpid/Value", 16);
  ASSERT_TRUE(u.SetFilter(&f));
  ASSERT_TRUE(f.SetCoeff(&c));
  for (double e : {0.5, -3.0, 12.0}) {
    f.SampleReal(e);
    EXPECT_NEAR(f.RealValue(true), e, 1e-9) << e;
  }
}

TEST(PID, SequenceAgainstReferenceTable) {
  PIDCoeff c(nullptr, 2.0f, 0.5f, 0.1f, 0.5f, 0.25f);
  PIDFilter f;
  TestUser u("kpid/Seq", 16);
  ASSERT_TRUE(u.SetFilter(&f));
  f.SetLimitsReal(-5, 5, 3);
  ASSERT_TRUE(f.SetCoeff(&c));
  PIDFilter::Gains g = f.WorkingGains();
  EXPECT_DOUBLE_EQ(g.p, 2000.0);
  EXPECT_NEAR(g.d, 200.0, 1e-4);
  EXPECT_DOUBLE_EQ(g.i, 64.0);
  EXPECT_EQ(g.t, 5.0);  // 357.8 limited to the output range
  EXPECT_EQ(g.b, 0.5);
  EXPECT_EQ(g.c, 0.25);
  struct Row {
    double e, u, integral;
  } const table[] = {
      {1.0, -1.25, 64},
      {1.5, 0.164, 160},
      {4.0, 5, 412.7},
      {4.0, 5, 666.6365},
      {-2.0, -5, 551.3033175},
      {0.5, -0.9486966825, 583.3033175},
  };
  for (auto const& r : table) {
    f.SampleReal(r.e);
    EXPECT_NEAR(f.RealValue(true), r.u, 1e-5) << r.e;
    EXPECT_NEAR(f.Integral(), r.integral, 1e-4) << r.e;
  }
}

TEST(PID, TrackingBleedsTheIntegralAndTinyTiDisablesBoth) {
  // Kp 1, Ti 1 s, T 100 ms: I' = 100, T' = 500 limited to the range 0..1000.
  PIDCoeff c(nullptr, 1.0f, 1.0f, 0, 1, 1);
  PIDFilter f;
  TestUser u("kpid/Track", 100);
  f.SetLimitsReal(0, 1000, 0);
  ASSERT_TRUE(u.SetFilter(&f));
  ASSERT_TRUE(f.SetCoeff(&c));
  f.SetLimitsReal(0, 1, 0);  // T' now limited to 1
  EXPECT_EQ(f.WorkingGains().t, 1.0);
  f.SampleReal(2);  // v = 2, u = 1: I = 0 + 100*2 + 1*(1 - 2) = 199
  EXPECT_EQ(f.RealValue(true), 1.0);
  EXPECT_DOUBLE_EQ(f.Integral(), 199.0);

  DigitalCoeff::SetFactor(c, 1, 1e-6f);
  ASSERT_TRUE(f.SetCoeff(&c));
  PIDFilter::Gains g = f.WorkingGains();
  EXPECT_EQ(g.i, 0.0);
  EXPECT_EQ(g.t, 0.0);
  f.SampleReal(2);
  EXPECT_DOUBLE_EQ(f.Integral(), 199.0);
}

TEST(PID, DerivativeGoesThroughTheSlotFilter) {
  // Kp 1, Td 0.5, no integral, reference 0: d = 500*(d1 - d0) on -y = e.
  PIDCoeff c(nullptr, 1.0f, 0.0f, 0.5f, 1, 1);
  PIDFilter f("kpidDeriv");
  ASSERT_TRUE(f.SetCoeff(&c));
  f.SampleReal(2);  // p = 2000, d = 500*(2 - 0) = 1000 -> 3
  EXPECT_DOUBLE_EQ(f.RealValue(true), 3.0);
  f.SampleReal(2);  // d = 0
  EXPECT_DOUBLE_EQ(f.RealValue(true), 2.0);
  // A two-point mean in the slot halves the step of the derivative input.
  MovingAverage smooth(2);
  smooth.SetHistory(2, 2);
  ASSERT_TRUE(f.DFilter().SetFilter(&smooth));
  f.SampleReal(4);  // mean 2 -> 3: p = 4000, d = 500 -> 4.5
  EXPECT_DOUBLE_EQ(f.RealValue(true), 4.5);
}

TEST(PID, CoefficientKindsAndReleaseBehaviour) {
  PIDCoeff c(nullptr, 1, 1, 0, 3, -2);
  IIRCoeff i(nullptr, 0, 0, 1, 0, 0);
  PIDFilter f;
  EXPECT_FALSE(f.SetCoeff(&i));
  ASSERT_TRUE(f.SetCoeff(&c));
  EXPECT_EQ(f.WorkingGains().b, 1.0);  // weights limited to 0..1
  EXPECT_EQ(f.WorkingGains().c, 0.0);
  EXPECT_EQ(f.GetCoeff(), &c);
  EXPECT_TRUE(f.SetCoeff(nullptr));
  EXPECT_EQ(f.GetCoeff(), nullptr);
  ASSERT_TRUE(f.SetCoeff(&c));
  // The integral gain needs the user's sample period.
  EXPECT_EQ(f.WorkingGains().i, 0.0);
  TestUser u("kpid/Rel", 50);
  ASSERT_TRUE(u.SetFilter(&f));
  EXPECT_DOUBLE_EQ(f.WorkingGains().i, 50.0);
  f.SetLimitsReal(-1, 1, 7);
  ASSERT_TRUE(u.SetFilter(nullptr));
  double lo = 0, hi = 0;
  EXPECT_TRUE(f.GetLimits(&lo, &hi));
  EXPECT_EQ(lo, -1e100);
  EXPECT_EQ(hi, 1e100);
  EXPECT_EQ(f.WorkingGains().i, 0.0);
  // Reference back to 0: error e gives e with the proportional gain 1.
  f.SampleReal(1);
  EXPECT_DOUBLE_EQ(f.RealValue(true), 1.0);
}

// ---------------------------------------------------------------- tuning

class Tuning : public ::testing::Test {
 protected:
  IIRCoeff iir{nullptr, 0, 0, 1, 0, 0};
  PIDCoeff pid{nullptr, 1, FLT_MAX, 0, 1, 1};
  IIRFilter fi;
  PIDFilter fp;
  TestUser ui{"tune/Iir", 16};
  TestUser up{"tune/Pid", 16};
  void SetUp() override {
    ASSERT_TRUE(fi.SetCoeff(&iir));
    ASSERT_TRUE(fp.SetCoeff(&pid));
    ASSERT_TRUE(ui.SetFilter(&fi));
    ASSERT_TRUE(up.SetFilter(&fp));
  }
  std::vector<float> Factors(DigitalCoeff const& c) {
    std::vector<float> v;
    for (int k = 0; k < 5; ++k) v.push_back(c.GetFactor(k));
    return v;
  }
};

TEST_F(Tuning, PidFactorsIntoAPidSet) {
  ASSERT_TRUE(flt_util_pid_apply(&fp, 2.0f, 0.5f, 0.1f, 0.3f));
  EXPECT_EQ(Factors(pid), (std::vector<float>{2.0f, 0.5f, 0.1f, 1.0f, 0.3f}));
  EXPECT_DOUBLE_EQ(fp.WorkingGains().i, 64.0);  // the filter took them at once
  ASSERT_TRUE(flt_util_pid_apply(&fp, 3.0f, 0.5f, 0.1f, -1.0f));
  EXPECT_EQ(pid.GetFactor(4), 0.3f);  // a negative dw leaves DW
  float kp, ti, td;
  ASSERT_TRUE(flt_util_pid_fetch(&fp, &kp, &ti, &td));
  EXPECT_EQ(kp, 3.0f);
  EXPECT_EQ(ti, 0.5f);
  EXPECT_EQ(td, 0.1f);
}

// A factor that is no finite number is refused by both set kinds on every
// path; a design with such a factor changes no factor at all.
TEST_F(Tuning, FactorsThatAreNoFiniteNumberAreRefused) {
  for (float bad : {NAN, INFINITY, -INFINITY}) {
    EXPECT_FALSE(DigitalCoeff::SetFactor(pid, 0, bad));
    EXPECT_FALSE(DigitalCoeff::SetFactor(iir, 3, bad));
  }
  EXPECT_EQ(Factors(pid), (std::vector<float>{1, FLT_MAX, 0, 1, 1}));
  EXPECT_EQ(Factors(iir), (std::vector<float>{1, 0, 0, 0, 0}));
  // Ti at its default raised by 10 % is beyond a float: nothing changes,
  // not even the kp before it.
  EXPECT_FALSE(flt_util_pid_apply(&fp, 2.0f, FLT_MAX * 1.1f, 0.0f, 0.5f));
  EXPECT_EQ(Factors(pid), (std::vector<float>{1, FLT_MAX, 0, 1, 1}));
  EXPECT_FALSE(flt_util_pid_apply(&fi, FLT_MAX, 1e-30f, 0.0f, 1.0f));
  EXPECT_EQ(Factors(iir), (std::vector<float>{1, 0, 0, 0, 0}));
}

TEST_F(Tuning, PidFactorsIntoAnIIRSetAndBack) {
  // By hand, T = 0.016: b0 = 2 + 2*0.016/0.5 + 2*0.1/0.016 = 14.564,
  // b1 = -2 - 25 = -27, b2 = 12.5.
  ASSERT_TRUE(flt_util_pid_apply(&fi, 2.0f, 0.5f, 0.1f, 1.0f));
  std::vector<float> f = Factors(iir);
  EXPECT_NEAR(f[0], 14.564f, 1e-4);
  EXPECT_NEAR(f[1], -27.0f, 1e-4);
  EXPECT_NEAR(f[2], 12.5f, 1e-4);
  EXPECT_EQ(f[3], 1.0f);
  EXPECT_EQ(f[4], 0.0f);
  // Reading back takes only sets with b0 > -b1: here 14.564 < 27.
  float kp = 0, ti = 0, td = 0;
  EXPECT_FALSE(flt_util_pid_fetch(&fi, &kp, &ti, &td));
  // With td 0.0001: b0 = 2.0765, b1 = -2.025, b2 = 0.0125, read back as
  // kp = 2.025 - 0.025, ti = 2*0.016/0.064, td = 0.0125*0.016/2.
  ASSERT_TRUE(flt_util_pid_apply(&fi, 2.0f, 0.5f, 0.0001f, 1.0f));
  EXPECT_NEAR(iir.GetFactor(0), 2.0765f, 1e-5);
  ASSERT_TRUE(flt_util_pid_fetch(&fi, &kp, &ti, &td));
  EXPECT_NEAR(kp, 2.0f, 1e-5);
  EXPECT_NEAR(ti, 0.5f, 1e-3);
  EXPECT_NEAR(td, 0.0001f, 1e-7);
}

TEST_F(Tuning, IIRConversionRefusesMissingPeriodAndNonPositiveTi) {
  std::vector<float> before = Factors(iir);
  IIRFilter lone;
  ASSERT_TRUE(lone.SetCoeff(&iir));
  EXPECT_FALSE(flt_util_pid_apply(&lone, 2.0f, 0.5f, 0.1f, 1.0f));  // no user
  for (float ti : {0.0f, -0.5f}) EXPECT_FALSE(flt_util_pid_apply(&fi, 2.0f, ti, 0.1f, 1.0f)) << ti;
  EXPECT_EQ(Factors(iir), before);
  for (float v : Factors(iir)) EXPECT_TRUE(std::isfinite(v));
  EXPECT_FALSE(flt_util_pid_apply(&DummyFilter, 1.0f, 1.0f, 0.0f, 1.0f));
}

TEST_F(Tuning, FetchFromIIRNeedsTheVelocityForm) {
  float kp = -1, ti = -1, td = -1;
  EXPECT_FALSE(flt_util_pid_fetch(&fi, &kp, &ti, &td));  // a1 = 0
  EXPECT_EQ(kp, -1.0f);
  DigitalCoeff::SetFactor(iir, 3, 1.0f);
  DigitalCoeff::SetFactor(iir, 1, 0.5f);  // b0 > -b1 but kp = -0.5
  EXPECT_FALSE(flt_util_pid_fetch(&fi, &kp, &ti, &td));
}

TEST_F(Tuning, ZieglerNicholsFormsAndSwap) {
  ASSERT_TRUE(flt_util_pid_apply(&fp, true, 10.0f, 2.0f, -1.0f));
  EXPECT_NEAR(pid.GetFactor(0), 6.0f, 1e-5);
  EXPECT_NEAR(pid.GetFactor(1), 1.0f, 1e-6);
  EXPECT_NEAR(pid.GetFactor(2), 0.24f, 1e-6);
  bool isPid = false;
  float ku = 0, tu = 0;
  ASSERT_TRUE(flt_util_pid_fetch(&fp, &isPid, &ku, &tu));
  EXPECT_TRUE(isPid);
  EXPECT_NEAR(ku, 10.0f, 1e-5);
  EXPECT_NEAR(tu, 2.0f, 1e-5);
  ASSERT_TRUE(flt_util_pid_swap(&fp));
  EXPECT_NEAR(pid.GetFactor(0), 4.5f, 1e-5);
  EXPECT_NEAR(pid.GetFactor(1), 1.7f, 1e-5);
  EXPECT_EQ(pid.GetFactor(2), 0.0f);
  ASSERT_TRUE(flt_util_pid_fetch(&fp, &isPid, &ku, &tu));
  EXPECT_FALSE(isPid);
  EXPECT_NEAR(ku, 10.0f, 1e-5);
  EXPECT_NEAR(tu, 2.0f, 1e-5);
}

TEST_F(Tuning, LowPassDesignsAgainstReferenceTable) {
  struct Row {
    float fc, zeta;
    int order;
    int32_t rateMs;
    double b0, b1, b2, a1, a2;
  } const table[] = {
      {1.0f, 1.0f, 1, 16, 0.0478982031, 0.0478982031, 0, 0.904203594, 0},
      {5.0f, 0.7071068f, 2, 16, 0.0461318018, 0.0922636036, 0.0461318018, 1.30728502, -0.491812227},
      {2.0f, 0.5f, 2, 10, 0.00371014698, 0.00742029397, 0.00371014698, 1.86721722, -0.882057805},
  };
  for (auto const& r : table) {
    ui.rate = r.rateMs;
    ASSERT_TRUE(flt_util_lowpass_apply(&fi, r.fc, r.zeta, r.order)) << r.fc;
    std::vector<float> f = Factors(iir);
    double const want[] = {r.b0, r.b1, r.b2, r.a1, r.a2};
    for (int k = 0; k < 5; ++k) EXPECT_NEAR(f[k], want[k], 2e-5) << r.fc << " factor " << k;
  }
}

TEST_F(Tuning, LowPassStepResponseAgainstReferenceTable) {
  ASSERT_TRUE(flt_util_lowpass_apply(&fi, 1.0f, 1.0f, 1));
  double const step[] = {0.0478982031, 0.139106134, 0.221576672, 0.29614683, 0.363573434,
                         0.424540812,  0.479667734, 0.529513695, 0.574584592, 0.61533786};
  fi.InitReal(0);
  for (double want : step) EXPECT_NEAR(ui.SampleReal(1.0), want, 1e-5);
}

TEST_F(Tuning, LowPassRefusals) {
  std::vector<float> before = Factors(iir);
  EXPECT_FALSE(flt_util_lowpass_apply(&fi, 31.3f, 0.7f, 2));  // above 1/(2T) = 31.25 Hz
  EXPECT_FALSE(flt_util_lowpass_apply(&fi, 0.0f, 0.7f, 2));
  EXPECT_FALSE(flt_util_lowpass_apply(&fi, 1.0f, 0.0f, 2));
  EXPECT_FALSE(flt_util_lowpass_apply(&fi, 1.0f, 0.7f, 3));
  EXPECT_FALSE(flt_util_lowpass_apply(&fp, 1.0f, 0.7f, 2));  // a PID set
  ui.rate = 0;
  EXPECT_FALSE(flt_util_lowpass_apply(&fi, 1.0f, 0.7f, 2));
  EXPECT_EQ(Factors(iir), before);
}

}  // namespace
