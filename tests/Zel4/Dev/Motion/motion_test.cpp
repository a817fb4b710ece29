// Interpolation axes over servos, the two-joint manipulator and their
// configuration keywords.
//
// Reference positions were worked out independently with python3: the
// velocity profile v(t) = min(a t, vpeak, a (t3 - t)) of each move
// (vpeak = sqrt(a d) and t3 = 2 vpeak / a for these triangles) was
// integrated numerically (200000 trapezoid-rule steps per sample) at the
// monitor times t = 0.016 k and rounded to 1e-9. A second axis moving half
// the distance runs with half the acceleration, so its positions are half
// of the first one's.
#include "Zel4/Dev/Motion/ipolaxis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "OS/clock.h"
#include "Zel4/Dev/zelservo.h"
#include "tests/Zel4/domain_events.h"
#include "tests/lib/core/cfg/cfg_test_util.h"

namespace {

// A drive whose position follows every command while its motor runs; it
// records the positions it was sent.
class FakeServo : public ZelServo {
 public:
  // Publish and EnableMonitor run at construction, so the device is registered before any axis
  // takes it as output, and the configuration tests can find the servos "mtK1" to "mtK3" by name.
  explicit FakeServo(const char* name) : ZelServo(name, false, 9, 12) {
    Publish();
    EnableMonitor(true);
  }
  // StopServo and Retire undo the constructor's registration; gtest runs TearDown, which drops the
  // axes over this servo, before fixture members are destroyed.
  ~FakeServo() override {
    StopServo();
    Retire();
  }
  void SetDirection(bool) override {}
  bool GetDirection() const override { return false; }
  void SetMotorOn(bool on) override { motor = on; }
  bool GetMotorOn() const override { return motor; }
  void SetVelocity(double) override {}
  double GetVelocity() const override { return 0.0; }
  // Every command is recorded in sent, even with the motor off, but position only follows while
  // motor is set. The tests compare sent.back() with the reference at each sample.
  void SetPosition(double p) override {
    sent.push_back(p);
    if (motor) position = p;
  }
  double GetPosition() const override { return position; }
  void SetTorque(trq_set, double) override {}
  double GetTorque(trq_get) const override { return 3.0; }
  bool SetServoType(ZelServoType) override { return true; }

  std::atomic<bool> motor{false};
  std::atomic<double> position{0.0};
  std::vector<double> sent;
};

// Releases a device made by ZelDevice::Make through ZelDevice::Destroy; the template lets callers
// pass typed pointers such as IpolAxis* or GlonIpol*.
template <class T>
void Drop(T* dev) {
  ZelDevice::Destroy(dev);
}

// -12345 is left in v when Read fails, so a failed read shows up twice: in the EXPECT naming the
// device and signal, and as a value no test expects.
double Get(ZelDevice* d, int sig) {
  double v = -12345;
  EXPECT_TRUE(d->Read(sig, &v)) << d->Name() << " signal " << sig;
  return v;
}

class MotionTest : public ::testing::Test {
 protected:
  // Saves the global monitor rate and fixes it at 16 ms, so pass k falls at t = 0.016 k, the
  // sample times of the reference positions; TearDown puts the saved rate back.
  void SetUp() override {
    rate = ZelInputDevice::MonitorRate();
    ZelInputDevice::SetMonitorRate(16);
  }
  void TearDown() override { ZelInputDevice::SetMonitorRate(rate); }
  // Time is counted in monitor passes rather than on the wall clock, so each check lands on an
  // exact sample step.
  static void Passes(int n) {
    for (int i = 0; i < n; ++i) ZelInputDevice::MonitorAll();
  }
  static uint32_t Now() { return linuxHlpClockMs(); }
  int32_t rate = 16;
};

// One axis over one servo, motor on and Move set.
class AxisTest : public MotionTest {
 protected:
  void SetUp() override {
    MotionTest::SetUp();
    axis = ZelDevice::Make<IpolAxis>("mtAxis", &servo, 3);
  }
  void TearDown() override {
    Drop(axis);
    MotionTest::TearDown();
  }
  // Sets signal 1 (motor) and signal 8 (Move), runs one pass, then empties sent, so later checks
  // only see commands of the move under test.
  void Start() {
    ASSERT_TRUE(axis->Write(1, 1, Now()));
    ASSERT_TRUE(axis->Write(8, 1, Now()));
    Passes(1);
    servo.sent.clear();
  }
  FakeServo servo{"mtServo"};
  IpolAxis* axis = nullptr;
};

TEST_F(AxisTest, FollowsPlannedSegmentsOnTheServo) {
  EXPECT_EQ(axis->Output(), &servo);
  EXPECT_EQ(servo.Type(), ServoPosition) << "the axis made it a position servo";
  EXPECT_EQ(servo.Owner(), axis);
  EXPECT_EQ(Get(axis, 2), 1.0) << "connected";
  EXPECT_EQ(Get(&servo, 1), 0.0) << "motor off after construction";
  Start();
  EXPECT_EQ(Get(&servo, 1), 1.0);
  // Target 1.0 on signal 3 queues one segment (signal 11 counts pending segments).
  ASSERT_TRUE(axis->Write(3, 1.0, Now()));
  EXPECT_EQ(Get(axis, 11), 1.0) << "one segment pending";
  EXPECT_EQ(Get(axis, 9), 0.0) << "not in position while moving";
  // Distance 1, a = v = 100: a triangle of 0.2 s.
  const double expected[] = {0.0128, 0.0512, 0.1152, 0.2048, 0.32,   0.4608, 0.6128,
                             0.7408, 0.8432, 0.92,   0.9712, 0.9968, 1.0};
  // Pass k checks t = 0.016 k. Step 1 gives 0.5 x 100 x 0.016^2 = 0.0128. Step 13 (t = 0.208) is
  // past the 0.2 s end of the triangle, so it gives the full 1.0.
  for (double e : expected) {
    Passes(1);
    ASSERT_FALSE(servo.sent.empty());
    EXPECT_NEAR(servo.sent.back(), e, 1e-9);
    EXPECT_NEAR(Get(axis, 13), e, 1e-9) << "RefPos";
  }
  // Three more passes empty the queue and bring ActPos (7) to 1. In-position (9) is still 0 until
  // the ten passes below.
  Passes(3);
  EXPECT_EQ(Get(axis, 11), 0.0);
  EXPECT_DOUBLE_EQ(Get(axis, 7), 1.0);
  EXPECT_EQ(Get(axis, 9), 0.0) << "the actual velocity still settles";
  Passes(10);
  EXPECT_EQ(Get(axis, 9), 1.0) << "in position";
  ASSERT_TRUE(axis->Write(8, 0, Now()));
  EXPECT_EQ(Get(axis, 9), 0.0) << "never in position with Move clear";

  // The same target again plans nothing.
  ASSERT_TRUE(axis->Write(8, 1, Now()));
  ASSERT_TRUE(axis->Write(3, 1.0, Now()));
  EXPECT_EQ(Get(axis, 11), 0.0);
  for (double p : servo.sent) EXPECT_TRUE(std::isfinite(p));
}

TEST_F(AxisTest, MotorOffTracksTheActualPositionSoSwitchOnDoesNotJump) {
  // Writing the fake's position directly stands for motion with the motor off; within two passes
  // the axis takes it over as both set position and ActPos.
  servo.position = 3.0;  // moved by hand
  Passes(2);
  EXPECT_DOUBLE_EQ(Get(axis, 3), 3.0) << "set position follows";
  EXPECT_DOUBLE_EQ(Get(axis, 7), 3.0);
  EXPECT_FALSE(axis->Write(8, 1, Now())) << "Move needs the motor";
  // Re-homing: ActPos goes to the servo (divided by the gear factor).
  ASSERT_TRUE(ZelDevice::SetParam(axis, 10, 2.0));
  ASSERT_TRUE(ZelDevice::SetParam(axis, 2, 100.0));
  EXPECT_FALSE(axis->Write(7, 101.0, Now())) << "outside the range";
  ASSERT_TRUE(axis->Write(7, 10.0, Now()));
  EXPECT_DOUBLE_EQ(servo.PositionOffset(), 3.0 - 5.0);
  Passes(2);
  EXPECT_DOUBLE_EQ(Get(axis, 7), 10.0);
  // Back at gear 1, ActPos 3 matches the servo's 3.0 again, so after switch-on every command sent
  // is 3.0 and nothing jumps.
  ASSERT_TRUE(ZelDevice::SetParam(axis, 10, 1.0));
  ASSERT_TRUE(axis->Write(7, 3.0, Now()));
  Passes(2);
  EXPECT_DOUBLE_EQ(Get(axis, 3), 3.0);
  Start();
  Passes(5);
  for (double p : servo.sent) EXPECT_DOUBLE_EQ(p, 3.0);
  ASSERT_TRUE(axis->Write(1, 0, Now()));
  EXPECT_EQ(Get(axis, 8), 0.0) << "switching off clears Move";
  EXPECT_EQ(Get(&servo, 1), 0.0);
}

TEST_F(AxisTest, RangeFailureBlocksTheAxisUntilItConnectsAgain) {
  domtest::EventCatcher events;
  // The position limit of 5 is forwarded to the servo, as the read-back of the servo's param 2
  // shows.
  ASSERT_TRUE(ZelDevice::SetParam(axis, 2, 5.0));
  double max = 0;
  ASSERT_TRUE(servo.GetParam(2, &max));
  EXPECT_EQ(max, 5.0) << "forwarded to the servo";
  Start();
  events.Drain();
  // Target 7 exceeds the limit of 5. The write fails, sets the range flag bit in Status, clears
  // connected (2) and the motor (1), and leaves event code 3214 among the drained events.
  EXPECT_FALSE(axis->Write(3, 7.0, Now()));
  // The test requires RangeFlag to lie in 2..25, the bits it treats as blocking; the flag's signal
  // name sits at flag + 50.
  const int flag = axis->RangeFlag();
  ASSERT_GE(flag, 2);
  ASSERT_LE(flag, 25) << "a flag that blocks";
  EXPECT_NE(axis->Status() & (1u << flag), 0u);
  EXPECT_EQ(Get(axis, 2), 0.0);
  EXPECT_EQ(Get(axis, 1), 0.0) << "the block switched the motor off";
  EXPECT_STREQ(axis->SignalName(flag + 50), IpolAxis::kRangeFlagName);
  std::vector<int> codes = domtest::EventCatcher::Codes(events.Drain());
  EXPECT_NE(std::find(codes.begin(), codes.end(), 3214), codes.end());

  EXPECT_FALSE(axis->Write(3, 4.0, Now())) << "blocked";
  EXPECT_FALSE(axis->Write(1, 1, Now())) << "no motor while blocked";
  // Writing 1 to signal 2 lifts the block; only after that do motor and targets work again.
  ASSERT_TRUE(axis->Write(2, 1, Now()));
  EXPECT_EQ(Get(axis, 2), 1.0);
  Start();
  EXPECT_TRUE(axis->Write(3, 4.0, Now()));
  // A target far below the range is refused as well and leaves code 3215 among the drained events.
  EXPECT_FALSE(axis->Write(3, -1e101, Now()));
  codes = domtest::EventCatcher::Codes(events.Drain());
  EXPECT_NE(std::find(codes.begin(), codes.end(), 3215), codes.end());
}

TEST_F(AxisTest, SpeedLimitsAndGearStayUsable) {
  // Speed (signal 10) is clamped to 0..100 and cut to a whole number: 250 -> 100, 37.9 -> 37, -5
  // -> 0. A NaN write is refused.
  const struct {
    double in;
    bool ok;
    double stored;
  } speeds[] = {{250, true, 100}, {37.9, true, 37}, {-5, true, 0}, {std::nan(""), false, 0}, {64, true, 64}};
  for (const auto& s : speeds) {
    EXPECT_EQ(axis->Write(10, s.in, Now()), s.ok) << s.in;
    if (s.ok) {
      EXPECT_EQ(Get(axis, 10), s.stored) << s.in;
    }
  }
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    int par;
    double value;
    bool ok;
  } params[] = {{7, 0.0, false}, {7, 50.0, true}, {8, 0.5, false}, {8, 200.0, true},
                {10, 0.0, false}, {10, 2.0, true}, {9, 1.0, true}};
  for (const auto& p : params) EXPECT_EQ(ZelDevice::SetParam(axis, p.par, p.value), p.ok) << p.par << "=" << p.value;
  // The typed SetParam refuses an infinite value and a NaN as well; param 7 keeps the 50 set from
  // the table.
  EXPECT_FALSE(axis->SetParam(7, inf));
  EXPECT_FALSE(axis->SetParam(10, std::nan("")));
  double v = 0;
  ASSERT_TRUE(axis->GetParam(7, &v));
  EXPECT_EQ(v, 50.0);
  EXPECT_EQ(axis->SignalUnit(3), 116) << "rotary positions are angles";

  // Gear factor 2: the servo gets half of every position.
  ASSERT_TRUE(axis->Write(10, 100, Now()));
  Start();
  EXPECT_FALSE(axis->SetParam(10, 3.0)) << "not while the motor runs";
  EXPECT_FALSE(axis->Write(3, inf, Now()));
  EXPECT_FALSE(axis->Write(3, std::nan(""), Now()));
  // With gear factor 2, target 2.0 reaches the servo as 1.0, while ActPos reads 2.0. Speed 100
  // lets the move finish well inside the 200 passes.
  ASSERT_TRUE(axis->Write(3, 2.0, Now()));
  Passes(200);
  ASSERT_FALSE(servo.sent.empty());
  EXPECT_DOUBLE_EQ(servo.sent.back(), 1.0);
  EXPECT_DOUBLE_EQ(Get(axis, 7), 2.0);
  for (double p : servo.sent) EXPECT_TRUE(std::isfinite(p));
}

TEST_F(MotionTest, AxisOverNoServoStaysUnconnected) {
  // A plain ZelDevice is not a servo, so the axis falls back to DummyDevice as its output, stays
  // unconnected and refuses the motor. The two passes run the monitor over this unconnected axis.
  ZelDevice plain("mtPlain", false, 3, 0);
  auto* axis = ZelDevice::Make<IpolAxis>("mtNoServo", &plain, 3);
  EXPECT_EQ(axis->Output(), &ZelDevice::DummyDevice);
  EXPECT_EQ(Get(axis, 2), 0.0);
  EXPECT_FALSE(axis->Write(1, 1, Now()));
  Passes(2);
  Drop(axis);
}

// ---------------------------------------------------------------- manipulator

class ManipTest : public MotionTest {
 protected:
  void SetUp() override {
    MotionTest::SetUp();
    // Making the GlonIpol also makes its joint axes and the Cartesian axis. TearDown drops only
    // the manipulator; cart is never dropped on its own.
    manip = ZelDevice::Make<GlonIpol>("mtP", &s1, &s2);
    cart = manip->Cartesian();
  }
  void TearDown() override {
    Drop(manip);
    MotionTest::TearDown();
  }
  FakeServo s1{"mtJ1"};
  FakeServo s2{"mtJ2"};
  GlonIpol* manip = nullptr;
  IpolAxis* cart = nullptr;
};

// The manipulator, its joints and its Cartesian axis are published only
// once the manipulator is fully built: every device made while it is built
// (each tells the creation observers) finds it absent or complete.
TEST_F(MotionTest, AManipulatorIsPublishedOnlyOnceBuilt) {
  // Joins the creation observers. For each new device, once "mtQMan" can be found, it records the
  // device's name, and records it again in early if that object's dynamic type is not yet
  // GlonIpol.
  struct Watch : ZelDevEvent {
    Watch() { JoinObservers(); }
    void OnDevCreated(const ZelDevice* dev) override {
      const ZelDevice* m = ZelDevice::FindExisting("mtQMan");
      if (m == nullptr) return;
      seen.push_back(dev->Name());
      // During a base constructor the object's type is still that base.
      if (typeid(*m) != typeid(GlonIpol)) early.push_back(dev->Name());
    }
    std::vector<std::string> seen, early;
  };
  FakeServo a{"mtQ1"}, b{"mtQ2"};
  Watch watch;
  GlonIpol* m = ZelDevice::Make<GlonIpol>("mtQ", &a, &b);
  // Only devices created after mtQMan became findable are listed, in this order. An empty early
  // list shows that no observer met the manipulator half-built.
  EXPECT_EQ(watch.seen, (std::vector<std::string>{"mtQMan", "mtQAxis1", "mtQAxis2", "mtQAxisX", "mtQAxisY", "mtQ"}));
  EXPECT_EQ(watch.early, std::vector<std::string>{});
  EXPECT_EQ(m->Joint(0)->GetConnection(1, nullptr, nullptr), m) << "joints connected";
  Drop(m);
}

TEST_F(ManipTest, MakesItsDevicesAndNamesItsAxes) {
  for (const char* n : {"mtPMan", "mtPAxis1", "mtPAxis2", "mtP", "mtPAxisX", "mtPAxisY"})
    EXPECT_NE(ZelDevice::FindExisting(n), nullptr) << n;
  ASSERT_NE(cart, nullptr);
  EXPECT_EQ(cart->AxisMode(), IpolAxis::ManipMode);
  EXPECT_EQ(cart->SignalLast(), 17);
  EXPECT_STREQ(cart->SignalName(16), "AxisX");
  EXPECT_STREQ(cart->SignalName(17), "AxisY");
  EXPECT_STREQ(cart->SignalName(3), "Move");
  EXPECT_STREQ(cart->SignalName(8), "SetPos");
  EXPECT_STREQ(manip->SignalName(4), "Axis1");
  EXPECT_EQ(Get(cart, 2), 1.0) << "connected through the joints";
  EXPECT_EQ(Get(manip, 2), 1.0);
  // The joint axes under cart run in ChildMode: they refuse direct writes and most reads, but
  // their reference position (13) stays readable.
  IpolAxis* child = cart->Child(0);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->AxisMode(), IpolAxis::ChildMode);
  EXPECT_FALSE(child->Write(3, 1, Now())) << "children are written by their parent";
  double v;
  for (int sig : {1, 2, 8, 9, 10, 11}) EXPECT_FALSE(child->Read(sig, &v)) << sig;
  EXPECT_TRUE(child->Read(13, &v));
  EXPECT_FALSE(cart->Write(16, 1, Now())) << "refused with the motor off";
  // A one-element vector is too short for two joints, so both calls return false.
  miniVec<double> shortVec(1);
  EXPECT_FALSE(manip->GetActPos(shortVec));
  EXPECT_FALSE(manip->SetRefStep(shortVec));
}

TEST_F(ManipTest, CartesianSegmentDrivesBothJointsTogether) {
  ASSERT_TRUE(cart->Write(1, 1, Now()));
  EXPECT_EQ(Get(&s1, 1), 1.0);
  EXPECT_EQ(Get(&s2, 1), 1.0);
  ASSERT_TRUE(cart->Write(3, 1, Now())) << "Move";
  Passes(1);
  s1.sent.clear();
  s2.sent.clear();
  // AxisX (16) only stores 10; AxisY (17) then queues one segment to (10, 5). Joint 1 follows x
  // and joint 2 follows y, so joint 2 moves half of joint 1's distance.
  ASSERT_TRUE(cart->Write(16, 10, Now()));
  EXPECT_EQ(Get(cart, 11), 0.0) << "AxisX alone only stores its target";
  EXPECT_EQ(Get(cart, 16), 10.0);
  ASSERT_TRUE(cart->Write(17, 5, Now()));
  EXPECT_EQ(Get(cart, 11), 1.0) << "AxisY queues the segment";
  const struct {
    int step;
    double x;
  } expected[] = {{1, 0.0128}, {5, 0.32}, {10, 1.28}, {20, 5.118577025}, {30, 8.837865537}, {39, 9.996425199}, {40, 10.0}};
  int done = 0;
  for (const auto& e : expected) {
    Passes(e.step - done);
    done = e.step;
    ASSERT_FALSE(s1.sent.empty());
    ASSERT_FALSE(s2.sent.empty());
    EXPECT_NEAR(s1.sent.back(), e.x, 1e-8) << "step " << e.step;
    EXPECT_NEAR(s2.sent.back(), e.x / 2, 1e-8) << "step " << e.step;
  }
  Passes(3);
  EXPECT_EQ(Get(cart, 11), 0.0);
  EXPECT_DOUBLE_EQ(Get(cart->Child(0), 7), 10.0);
  EXPECT_DOUBLE_EQ(Get(cart->Child(1), 7), 5.0);
  Passes(10);
  EXPECT_EQ(Get(cart, 9), 1.0) << "in position";
}

TEST_F(ManipTest, AChildRangeFailureStopsTheManipulator) {
  ASSERT_TRUE(cart->Write(1, 1, Now()));
  // A limit of 3 on the second child puts AxisY target 4 out of range. The child's failure blocks
  // the whole Cartesian axis and switches off the first joint's motor too.
  ASSERT_TRUE(ZelDevice::SetParam(cart->Child(1), 2, 3.0));
  EXPECT_FALSE(cart->Write(17, 4, Now()));
  EXPECT_EQ(Get(cart, 1), 0.0) << "motor off";
  EXPECT_EQ(Get(cart, 2), 0.0) << "blocked by the child";
  EXPECT_EQ(Get(&s1, 1), 0.0);
  // Connect on the Cartesian axis clears the block that came from the child; after that the motor
  // can be switched on again.
  ASSERT_TRUE(cart->Write(2, 1, Now())) << "releases the child's block";
  EXPECT_EQ(Get(cart, 2), 1.0);
  EXPECT_TRUE(cart->Write(1, 1, Now()));
}

// ---------------------------------------------------------------- keywords

struct MotionTypes {
  CfgDomain domain{"MOT", 2, 0};
  CfgType<IpolAxis> axes;
  CfgType<GlonIpolEntry> manips;
  // Both types are registered, so entries of either keyword load into the "MOT" domain.
  MotionTypes() {
    domain.AddType(&axes);
    domain.AddType(&manips);
  }
  // Drops each GlonIpolEntry's manipulator before deleting the entry, then drops every loaded
  // axis; each loop stops at the first null Instance.
  ~MotionTypes() {
    for (unsigned i = 0; GlonIpolEntry* e = manips.Instance(i); ++i) {
      Drop(e->Manip());
      delete e;
    }
    for (unsigned i = 0; IpolAxis* a = axes.Instance(i); ++i) Drop(a);
  }
};

class MotionCfg : public MotionTest {
 protected:
  // Resetting types before the base TearDown destroys every loaded device while the fake servos it
  // uses still exist, since fixture members outlive TearDown.
  void TearDown() override {
    types.reset();
    MotionTest::TearDown();
  }
  int Load(const std::string& body) { return cfgtest::LoadDomain("MOT", body); }
  std::string Dump() { return cfgtest::DumpDomain("MOT"); }
  std::vector<std::string> Messages() { return cfgtest::TakeMessages(rec); }
  FakeServo k1{"mtK1"};
  FakeServo k2{"mtK2"};
  FakeServo k3{"mtK3"};
  // Held in an optional, so a test can destroy and rebuild the domain and load a dump into an
  // empty one.
  std::optional<MotionTypes> types{std::in_place};
  cfgtest::EventRecorder rec;
};

TEST_F(MotionCfg, EntriesMakeAxesAndManipulatorsAndTheDumpLoadsBack) {
  // Two entries, one per keyword, give a count of 2. The manipulator's generated devices, such as
  // mtCfgPAxisY, come along with it.
  ASSERT_EQ(Load("IPOLAXIS:\n-name \"mtCfgAxis\" -use_output \"mtK3\"\n"
                 "GLON_IPOL:\n-name \"mtCfgP\" -use_Axis1 \"mtK1\" -use_Axis2 \"mtK2\"\n"),
            2);
  EXPECT_TRUE(Messages().empty());
  auto* axis = dynamic_cast<IpolAxis*>(ZelDevice::FindExisting("mtCfgAxis"));
  ASSERT_NE(axis, nullptr);
  EXPECT_EQ(axis->Output(), &k3);
  EXPECT_NE(ZelDevice::FindExisting("mtCfgPAxisY"), nullptr);
  const std::string dump = Dump();
  EXPECT_NE(dump.find("-name \"mtCfgAxis\" -use_output \"mtK3\""), std::string::npos) << dump;
  EXPECT_NE(dump.find("-name \"mtCfgP\" -use_Axis1 \"mtK1\" -use_Axis2 \"mtK2\""), std::string::npos) << dump;
  // Destroying the domain removes mtCfgP. A fresh domain scanning the dump makes both entries
  // again, and its dump must match the first one word for word.
  types.reset();
  ASSERT_EQ(ZelDevice::FindExisting("mtCfgP"), nullptr);
  types.emplace();
  EXPECT_EQ(cfgtest::ScanText(dump), 2) << dump;
  EXPECT_EQ(Dump(), dump);
}

TEST_F(MotionCfg, BadEntriesAreRefusedWithTheirMessage) {
  struct Case {
    const char* entry;
    const char* message;
  } const cases[] = {
      {"IPOLAXIS:\n-name \"mtK1\" -use_output \"mtK3\"", "dupl name"},
      {"IPOLAXIS:\n-name \"mtBad\" -use_output \"mtNowhere\"", "dev not found"},
      {"IPOLAXIS:\n-name \"mtBad\" -use_output \"mtK3:NoSuchSignal\"", "dev not found"},
      {"GLON_IPOL:\n-name \"mtBad\" -use_Axis1 \"mtK1\" -use_Axis2 \"mtNowhere\"", "dev not found"},
      {"GLON_IPOL:\n-name \"mtBad\" -use_Axis2 \"mtK2\"", "dev not found"},
  };
  // Each bad entry makes Load return -1 and reports its message. Neither mtBad nor its derived
  // mtBadMan may remain afterwards, even for the manipulator entry that lacks Axis1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(Load(std::string(c.entry) + "\n"), -1);
    const std::vector<std::string> m = Messages();
    EXPECT_NE(std::find(m.begin(), m.end(), c.message), m.end());
    EXPECT_EQ(ZelDevice::FindExisting("mtBad"), nullptr);
    EXPECT_EQ(ZelDevice::FindExisting("mtBadMan"), nullptr);
  }
}

}  // namespace
