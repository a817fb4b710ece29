// Path planner: profile times, synchronised axes, the two-segment queue,
// stopping and the speed and limit ranges.
//
// Reference positions were worked out independently with python3: the
// velocity profile v(t) = min(a t, vpeak, a (t3 - t)) (vpeak = v for a
// trapezoid, sqrt(a d) for a triangle; t3 = d/v + v/a or 2 vpeak / a) was
// integrated numerically (200000 trapezoid-rule steps per sample) and the
// positions rounded to 1e-9; times and peak speeds by hand from the same
// profile.
#include "filters/pathplan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(PathProfile, TrapezoidsAndTrianglesHaveTheirTimes) {
  struct Case {
    double p0, p1, a, v;
    double t1, t2, t3, peak;
  } const cases[] = {
      {0, 1, 100, 100, 0.1, 0.1, 0.2, 10},       // triangle
      {0, 100, 100, 10, 0.1, 10, 10.1, 10},      // trapezoid
      {5, 4, 100, 100, 0.1, 0.1, 0.2, -10},      // triangle backwards
      {0, 10, 100, 20, 0.2, 0.5, 0.7, 20},       // trapezoid
      {3, 3, 100, 100, 0, 0, 0, 100},            // no distance
      {0, 1, 0, 100, 0, 0, 0, 100},              // no acceleration: no motion
      {0, 1, 100, std::numeric_limits<double>::infinity(), 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.p0 << "->" << c.p1 << " a " << c.a << " v " << c.v);
    pp_settings s{c.a, c.v, c.p0, c.p1, 1};
    pp_times t{};
    pp_interpol_path(&s, &t, 0.0);
    EXPECT_NEAR(t.t1, c.t1, 1e-12);
    EXPECT_NEAR(t.t2, c.t2, 1e-12);
    EXPECT_NEAR(t.t3, c.t3, 1e-12);
    if (std::isfinite(c.v) && c.a != 0) {
      EXPECT_NEAR(s.v, c.peak, 1e-12);
    }
    for (double time : {-1.0, 0.05, c.t3 / 2, c.t3, c.t3 + 1}) {
      const double p = pp_generate_point(&s, &t, time);
      EXPECT_TRUE(std::isfinite(p)) << time;
      pp_point pt{};
      pp_generate_trajectory(&s, &t, &pt, time);
      EXPECT_NEAR(pt.pos, p, 1e-12) << time;
    }
  }
}

TEST(PathProfile, TwoAxesArriveTogetherWithScaledLimits) {
  pp_settings* s = pp_init_settings_mm(2, 100, 100);
  s[0].p1 = 10;
  s[1].p0 = 2;
  s[1].p1 = -3;
  pp_times t{};
  pp_interpol_path_mm(s, &t, 1.0);
  EXPECT_DOUBLE_EQ(std::fabs(s[1].a), 50);
  EXPECT_LT(s[1].a, 0);
  EXPECT_NEAR(t.t3, 1.0 + 2 * std::sqrt(1000.0) / 100, 1e-12);
  double pos[2];
  pp_generate_point_mm(s, &t, pos, t.t3);
  EXPECT_DOUBLE_EQ(pos[0], 10);
  EXPECT_DOUBLE_EQ(pos[1], -3);
  pp_point pts[2];
  pp_generate_trajectory_mm(s, &t, pts, (t.t0 + t.t3) / 2);
  EXPECT_NEAR(pts[1].vel, -pts[0].vel / 2, 1e-9);
  pp_cleanup_mm(s, nullptr);
}

class PathTest : public ::testing::Test {
 protected:
  // n steps of 16 ms, the last position of axis 0.
  double Steps(Path& p, int n, double* pos) {
    for (int i = 0; i < n; ++i) p.MoveStep(16, pos);
    return pos[0];
  }
};

TEST_F(PathTest, StepsFollowTheIndependentTrapezoid) {
  Path p(1);
  p.SetMove(true);
  const double start = 0.0;
  p.ResetStartPos(&start);
  const double target = 10.0;
  p.SetGlobalVel(20.0);
  ASSERT_EQ(p.AddTargetPos(&target), 1);
  EXPECT_EQ(p.Pending(), 1);
  const struct {
    int step;
    double pos;
  } expected[] = {{1, 0.0128}, {5, 0.32}, {10, 1.28}, {20, 4.4}, {40, 9.82}, {44, 10.0}, {60, 10.0}};
  double pos = 0;
  int done = 0;
  for (const auto& e : expected) {
    Steps(p, e.step - done, &pos);
    done = e.step;
    EXPECT_NEAR(pos, e.pos, 1e-9) << "step " << e.step;
  }
  EXPECT_EQ(p.Pending(), 0);
  EXPECT_TRUE(p.Move());
  EXPECT_EQ(p.Speed(), 100);
}

TEST_F(PathTest, QueueTakesTwoSegmentsAndRefusesNoMotion) {
  Path p(1);
  p.SetMove(true);
  const double zero = 0;
  p.ResetStartPos(&zero);
  const double a = 1, b = 2, c = 3;
  EXPECT_EQ(p.AddTargetPos(&zero), 0) << "target at the end position";
  EXPECT_EQ(p.Pending(), 0);
  EXPECT_EQ(p.AddTargetPos(&a), 1);
  EXPECT_EQ(p.AddTargetPos(&b), 1);
  EXPECT_EQ(p.AddTargetPos(&c), 0) << "both slots run";
  EXPECT_EQ(p.Pending(), 2);
  double pos = 0;
  Steps(p, 13, &pos);  // first segment (0.2 s) done
  EXPECT_EQ(p.Pending(), 1);
  EXPECT_EQ(p.AddTargetPos(&c), 1) << "a slot is free again";
  Steps(p, 100, &pos);
  EXPECT_DOUBLE_EQ(pos, 3);
  EXPECT_EQ(p.Pending(), 0);
  // Idle for long: a new segment starts at once from where the path stands.
  const double back = 2.5;
  ASSERT_EQ(p.AddTargetPos(&back), 1);
  Steps(p, 1, &pos);
  EXPECT_NEAR(pos, 3 - 0.0128, 1e-12);
  // Resetting mid-segment clears the count, which never goes below 0.
  p.ResetStartPos(&zero);
  EXPECT_EQ(p.Pending(), 0);
  Steps(p, 50, &pos);
  EXPECT_EQ(p.Pending(), 0);
  EXPECT_DOUBLE_EQ(pos, 0);
  EXPECT_TRUE(p.Move());
  EXPECT_EQ(p.Speed(), 100);
}

TEST_F(PathTest, ClearedMoveOrZeroSpeedStopsThePathSmoothly) {
  for (bool zeroSpeed : {false, true}) {
    SCOPED_TRACE(zeroSpeed ? "speed 0" : "Move cleared");
    Path p(1);
    p.SetMove(true);
    ASSERT_TRUE(p.SetGlobalVel(10));  // cruising from 0.1 s on
    const double zero = 0, far = 100;
    p.ResetStartPos(&zero);
    ASSERT_EQ(p.AddTargetPos(&far), 1);
    double pos = 0;
    Steps(p, 20, &pos);
    if (zeroSpeed)
      p.SetSpeed(0);
    else
      p.SetMove(false);
    double last = pos, prevStep = 1e9;
    for (int i = 0; i < 200; ++i) {
      p.MoveStep(16, &pos);
      const double step = pos - last;
      EXPECT_LE(step, prevStep + 1e-12) << "slows down without a jump";
      prevStep = step;
      last = pos;
    }
    const double stopped = pos;
    Steps(p, 10, &pos);
    EXPECT_EQ(pos, stopped);
    EXPECT_LT(stopped, 100);
    // Going on ramps back up and reaches the target.
    p.SetSpeed(100);
    p.SetMove(true);
    Steps(p, 2000, &pos);
    EXPECT_DOUBLE_EQ(pos, 100);
  }
}

TEST_F(PathTest, SpeedAndLimitsStayInTheirRanges) {
  Path p(2);
  p.SetMove(true);
  const struct {
    int32_t in, stored;
  } speeds[] = {{250, 100}, {37, 37}, {-5, 0}, {0, 0}, {100, 100}, {-1000000, 0}};
  for (const auto& s : speeds) {
    p.SetSpeed(s.in);
    EXPECT_EQ(p.Speed(), s.stored) << s.in;
    EXPECT_TRUE(p.Move()) << "no other bit touched by " << s.in;
    EXPECT_EQ(p.Pending(), 0) << s.in;
  }
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  for (double bad : {0.0, -1.0, inf, nan}) {
    EXPECT_FALSE(p.SetGlobalVel(bad)) << bad;
    EXPECT_FALSE(p.SetGlobalAcc(bad)) << bad;
    EXPECT_FALSE(p.SetAxisVel(1, bad)) << bad;
    EXPECT_FALSE(p.SetAxisAcc(1, bad)) << bad;
  }
  EXPECT_FALSE(p.SetAxisVel(2, 5)) << "no third axis";
  EXPECT_EQ(p.GlobalVel(), 100);
  // The axis limit is the smaller of its own and the global one.
  ASSERT_TRUE(p.SetAxisVel(1, 10));
  EXPECT_EQ(path_plan::get_vel(p, 1), 10);
  EXPECT_EQ(path_plan::get_vel(p, 0), 100);
  Path one(1);
  double v = 0;
  EXPECT_FALSE(one.AxisVel(0, &v)) << "one axis has only the global limits";
}

}  // namespace
