// Servo base: motor switching around the set point, the start torque limit,
// the idle shutdown, the servo types and the enable rules of a position
// servo.
#include "Zel4/Dev/zelservo.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "OS/clock.h"
#include "tests/Zel4/domain_events.h"

namespace {

constexpr uint32_t kStartMs = 300000;

std::string Num(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%g", v);
  return b;
}

// A drive that records every call it gets.
class SimServo : public ZelServo {
 public:
  explicit SimServo(const char* name) : ZelServo(name, false, 9, 12) { EnableMonitor(true); }
  ~SimServo() override { StopServo(); }

  void SetDirection(bool cw) override { clockwise = cw; }
  bool GetDirection() const override { return clockwise; }
  void SetMotorOn(bool on) override {
    motor = on;
    calls.push_back(on ? "motor on" : "motor off");
  }
  bool GetMotorOn() const override { return motor; }
  // Runs once before the next set point takes its place in the ring.
  void TrigSet(double v, uint32_t t) override {
    if (std::function<void()> f = std::exchange(beforeQueue, nullptr)) f();
    ZelServo::TrigSet(v, t);
  }
  std::function<void()> beforeQueue;
  void SetVelocity(double v) override { calls.push_back("velocity " + Num(v)); }
  double GetVelocity() const override { return velocity; }
  void SetPosition(double p) override { calls.push_back("position " + Num(p)); }
  double GetPosition() const override { return position; }
  void SetTorque(trq_set which, double v) override {
    calls.push_back((which == TrqSetLimit ? "limit " : "torque ") + Num(v));
  }
  double GetTorque(trq_get which) const override { return which == TrqGetMax ? maxTorque : torque; }
  bool SetServoType(ZelServoType t) override {
    calls.push_back("type " + std::to_string(t));
    return acceptType;
  }

  std::vector<std::string> Take() {
    std::vector<std::string> c;
    c.swap(calls);
    return c;
  }

  bool clockwise = false;
  bool motor = false;
  double velocity = 0.0, position = 0.0, torque = 0.0, maxTorque = 3.0;
  bool acceptType = true;
  std::vector<std::string> calls;
};

using Calls = std::vector<std::string>;

class ServoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    monitorRate = ZelInputDevice::MonitorRate();
    ZelInputDevice::SetMonitorRate(16);
    linuxHlpClockManual(true, int64_t{kStartMs} * 1000000);
    AlarmJob::ManualDispatch(true);
    // The run limit sent ten cycles after construction is out of the way.
    for (int i = 0; i < 10; ++i) ZelInputDevice::MonitorAll();
    servo.Take();
  }
  void TearDown() override {
    AlarmJob::ManualDispatch(false);
    linuxHlpClockManual(false);
    ZelInputDevice::SetMonitorRate(monitorRate);
  }
  static uint32_t Now() { return linuxHlpClockMs(); }
  // Steps the clock by ms and runs the due jobs of both levels.
  static void Step(int64_t ms) {
    linuxHlpClockAdvanceMs(ms);
    AlarmTask::RunDue(AlarmJobPriHi, Now());
    AlarmTask::RunDue(AlarmJobPriLo, Now());
  }
  // A set point through the write path, applied at once.
  bool Set(double v) {
    const bool ok = servo.Write(3, v, Now());
    Step(0);
    return ok;
  }
  static void Cycles(int n) {
    for (int i = 0; i < n; ++i) ZelInputDevice::MonitorAll();
  }

  int32_t monitorRate = 16;
  SimServo servo{"SimServo"};
};

TEST_F(ServoTest, RunLimitFollowsTenCyclesAfterConstruction) {
  SimServo fresh("SimServoFresh");
  Cycles(9);
  EXPECT_TRUE(fresh.Take().empty());
  Cycles(1);
  EXPECT_EQ(fresh.Take(), Calls{"limit 0.5"});
  Cycles(5);
  EXPECT_TRUE(fresh.Take().empty());
}

TEST_F(ServoTest, VelocityStartGetsTheStartLimitThenTheRunLimit) {
  ASSERT_TRUE(Set(100));
  // Once when the write is taken, once when the set point is applied.
  EXPECT_EQ(servo.Take(), (Calls{"motor on", "motor on", "limit 1.5", "velocity 100"}));
  EXPECT_EQ(servo.SetPoint(), 100.0);
  // 100 ms at 16 ms per cycle: six cycles.
  Cycles(5);
  EXPECT_TRUE(servo.Take().empty());
  Cycles(1);
  EXPECT_EQ(servo.Take(), Calls{"limit 0.5"});

  // A torque time shorter than one cycle still brings the run limit back.
  ASSERT_TRUE(servo.SetParam(12, 0));
  ASSERT_TRUE(Set(50));
  EXPECT_EQ(servo.Take(), (Calls{"limit 1.5", "velocity 50"}));
  Cycles(1);
  EXPECT_EQ(servo.Take(), Calls{"limit 0.5"});

  // A new run limit reaches the drive on the next cycle.
  ASSERT_TRUE(ZelDevice::SetParam(&servo, 10, 0.75));
  Cycles(1);
  EXPECT_EQ(servo.Take(), Calls{"limit 0.75"});
}

TEST_F(ServoTest, IdleMotorIsSwitchedOffAfterTheTimeOut) {
  struct Case {
    const char* what;
    int idle;
    int64_t offAfterMs;  // -1: never
  } const cases[] = {
      {"default 20 s", 20, 20000},
      {"5 s", 5, 5000},
      {"never", -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimServo s("SimServoIdle");
    ASSERT_TRUE(ZelDevice::SetParam(&s, 8, c.idle));
    ASSERT_TRUE(s.Write(3, 100, Now()));
    Step(0);
    ASSERT_TRUE(s.motor);
    ASSERT_TRUE(s.Write(3, 0, Now()));
    Step(0);
    EXPECT_TRUE(s.motor) << "still on right after the set point went to 0";
    if (c.offAfterMs < 0) {
      Step(3600 * 1000);
      EXPECT_TRUE(s.motor);
      continue;
    }
    Step(c.offAfterMs - 1);
    EXPECT_TRUE(s.motor);
    Step(1);
    EXPECT_FALSE(s.motor);
  }
}

TEST_F(ServoTest, NewSetPointBeforeTheTimeOutKeepsTheMotorRunning) {
  ASSERT_TRUE(Set(100));
  ASSERT_TRUE(Set(0));
  Step(19000);
  ASSERT_TRUE(Set(10));
  Step(1000);
  EXPECT_TRUE(servo.motor);
  ASSERT_TRUE(Set(0));
  Step(20000);
  EXPECT_FALSE(servo.motor);
}

TEST_F(ServoTest, MotorOnIsWritableOnlyWhileEnabledAtSetPointZero) {
  EXPECT_TRUE(servo.Write(9, 1, Now()));
  EXPECT_TRUE(servo.motor);
  EXPECT_TRUE(servo.IdleAlarm().Armed()) << "switched on by hand, it still times out";
  Step(20000);
  EXPECT_FALSE(servo.motor);

  ASSERT_TRUE(Set(100));
  EXPECT_FALSE(servo.Write(9, 0, Now())) << "refused while the set point is not 0";
  EXPECT_TRUE(servo.motor);
  ASSERT_TRUE(Set(0));

  ASSERT_TRUE(servo.Write(1, 0, Now()));
  EXPECT_FALSE(servo.motor);
  EXPECT_FALSE(servo.Write(9, 1, Now())) << "refused while disabled";
  EXPECT_FALSE(servo.motor);
}

TEST_F(ServoTest, DisablingStopsTheMotorAndTheDrive) {
  ASSERT_TRUE(Set(100));
  servo.Take();
  ASSERT_TRUE(servo.Write(1, 0, Now()));
  EXPECT_EQ(servo.Take(), (Calls{"motor off", "velocity 0"}));
  EXPECT_EQ(servo.SetPoint(), 0.0);
  double v = -1;
  ASSERT_TRUE(servo.Read(1, &v));
  EXPECT_EQ(v, 0.0);
}

TEST_F(ServoTest, ServoTypeChangesOnlyAtSetPointZero) {
  ASSERT_TRUE(Set(100));
  servo.Take();
  EXPECT_FALSE(servo.SetParam(9, 1));
  EXPECT_EQ(servo.Type(), ServoVelocity);
  EXPECT_TRUE(servo.Take().empty()) << "the drive is not asked";

  ASSERT_TRUE(Set(0));
  servo.acceptType = false;
  EXPECT_FALSE(servo.SetParam(9, 2));
  EXPECT_EQ(servo.Type(), ServoVelocity);

  servo.acceptType = true;
  EXPECT_TRUE(servo.SetParam(9, 2));
  EXPECT_EQ(servo.Type(), ServoTorque);
  EXPECT_STREQ(servo.SignalName(8), "Velocity");
  EXPECT_EQ(servo.SignalUnit(3), kUnitNewtonMetre);
  EXPECT_TRUE(servo.SetParam(9, 2)) << "the same type again";

  EXPECT_TRUE(servo.SetParam(9, 1));
  EXPECT_EQ(servo.Type(), ServoPosition);
  double idle = -1;
  ASSERT_TRUE(servo.GetParam(8, &idle));
  EXPECT_EQ(idle, 0.0) << "a position servo has no idle time-out";
  EXPECT_STREQ(servo.SignalName(5), "Velocity");
  EXPECT_EQ(servo.SignalUnit(3), 105);
  EXPECT_FALSE(servo.SetParam(8, 20)) << "and takes none";
}

TEST_F(ServoTest, TorqueLimitRangesFollowEachOtherAndTheDrive) {
  struct Case {
    int par;
    double value;
    bool ok;
  } const cases[] = {
      {10, 1.5, true},   // up to the start limit
      {10, 1.6, false},  // above the start limit
      {11, 3.0, true},   // up to the drive's maximum
      {11, 3.1, false},
      {11, 0.4, false},  // below the run limit
      {12, 1000, true},
      {12, 1001, false},
  };
  for (const Case& c : cases) {
    SimServo s("SimServoTrq");
    EXPECT_EQ(ZelDevice::SetParam(&s, c.par, c.value), c.ok) << c.par << " = " << c.value;
  }
  servo.maxTorque = 1.0;
  double lo = 0, hi = 0;
  ASSERT_TRUE(servo.DefParam(10, nullptr, &lo, &hi));
  EXPECT_EQ(hi, 1.0) << "the drive's maximum below the start limit";
}

TEST_F(ServoTest, CalibrationOfThePositionOffset) {
  servo.position = 10.0;
  ASSERT_TRUE(servo.Write(5, 4.0, Now()));
  double v = 0;
  ASSERT_TRUE(servo.Read(5, &v));
  EXPECT_EQ(v, 4.0);
  EXPECT_EQ(servo.PositionOffset(), 6.0);
  EXPECT_FALSE(servo.Write(7, 1.0, Now())) << "Actual of a velocity servo is no calibration";
  EXPECT_EQ(servo.PositionOffset(), 6.0);
}

// A position servo switched to type 1 at set point 0.
class PositionServoTest : public ServoTest {
 protected:
  void SetUp() override {
    ServoTest::SetUp();
    ASSERT_TRUE(servo.SetParam(9, 1));
    servo.Take();
  }
};

TEST_F(PositionServoTest, EnableRules) {
  ASSERT_TRUE(servo.Write(1, 0, Now()));
  EXPECT_EQ(servo.Take(), Calls{"motor off"});

  // Disabled: Actual calibrates, the range may change.
  servo.position = 10.0;
  ASSERT_TRUE(servo.Write(7, 3.0, Now()));
  EXPECT_EQ(servo.PositionOffset(), 7.0);
  ASSERT_TRUE(servo.SetParam(1, 0.0));
  ASSERT_TRUE(servo.SetParam(2, 2.0));

  // Enabling with the position (3) outside 0..2 takes it as set point and
  // starts the motor (no idle time-out).
  ASSERT_TRUE(servo.Write(1, 1, Now()));
  EXPECT_EQ(servo.SetPoint(), 3.0);
  EXPECT_EQ(servo.Take(), Calls{"motor on"});

  // Enabled: no calibration, no range change; set points are not clipped.
  EXPECT_FALSE(servo.Write(7, 5.0, Now()));
  EXPECT_EQ(servo.PositionOffset(), 7.0);
  EXPECT_FALSE(servo.SetParam(1, -5.0));
  EXPECT_FALSE(servo.SetParam(2, 5.0));
  ASSERT_TRUE(Set(50.0));
  EXPECT_EQ(servo.Take(), Calls{"position 50"});
}

// A position servo's disable keeps the set points that wait; one whose
// write was tested before the disable and queued after it is kept too,
// without an error.
TEST_F(PositionServoTest, DisableRacingAWriteKeepsItsSetPoint) {
  domtest::EventCatcher events;
  servo.beforeQueue = [this] { ASSERT_TRUE(servo.Write(1, 0, Now())); };
  events.Drain();
  ASSERT_TRUE(servo.Write(3, 50.0, Now() + 100));
  double en = -1;
  ASSERT_TRUE(servo.Read(1, &en));
  EXPECT_EQ(en, 0.0);
  EXPECT_EQ(servo.Pending(), 1u);
  double latest = -1;
  ASSERT_TRUE(servo.Read(100, &latest));
  EXPECT_EQ(latest, 50.0);
  EXPECT_TRUE(events.Drain().empty());
}

TEST_F(PositionServoTest, BlockingFlagsKeepItDisabled) {
  // A flag on the enabled servo disables it and stops the motor.
  ASSERT_TRUE(servo.Write(9, 1, Now())) << "MotorOn acts as Enable";
  servo.motor = true;
  servo.Notify(true, 5);
  double en = -1;
  ASSERT_TRUE(servo.Read(1, &en));
  EXPECT_EQ(en, 0.0);
  EXPECT_FALSE(servo.motor);

  servo.Take();
  EXPECT_FALSE(servo.Write(1, 1, Now())) << "flags must pass";
  ASSERT_TRUE(servo.Read(1, &en));
  EXPECT_EQ(en, 0.0);
  EXPECT_TRUE(servo.Take().empty()) << "the motor is not started";

  servo.Notify(false, 5);
  EXPECT_TRUE(servo.Write(1, 1, Now()));
  EXPECT_TRUE(servo.motor);
}

TEST(ServoIdentity, IsServoByTextOrByNameObject) {
  // A device whose signal 9 has the same text in another object.
  class Lookalike : public ZelDevice {
   public:
    Lookalike() : ZelDevice("Lookalike", false, 9, 2) {}
    const char* SignalName(int sig) const override { return sig == 9 ? text : ZelDevice::SignalName(sig); }
    char text[8] = "MotorOn";
  } look;
  SimServo servo("SimServoId");
  EXPECT_TRUE(ZelServo::IsServo(&servo, false));
  EXPECT_TRUE(ZelServo::IsServo(&servo, true));
  EXPECT_FALSE(ZelServo::IsServo(&look, false));
  EXPECT_TRUE(ZelServo::IsServo(&look, true));
  EXPECT_FALSE(ZelServo::IsServo(nullptr, true));
  EXPECT_FALSE(ZelServo::IsServo(&ZelDevice::DummyDevice, true));
}

TEST(ServoIdentity, ShutdownAlarmRunsOnTheLowLevel) {
  SimServo servo("SimServoJob");
  EXPECT_EQ(servo.IdleAlarm().Level(), AlarmJobPriLo);
  EXPECT_STREQ(servo.IdleAlarm().Name(), "ShutdownAlarm");
}

}  // namespace
