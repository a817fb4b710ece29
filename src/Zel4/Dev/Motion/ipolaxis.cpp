// Interpolation axes over servos and manipulators, and the manipulator.
#include "Zel4/Dev/Motion/ipolaxis.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "OS/clock.h"
#include "Zel4/Dev/zelcfgkeys.h"
#include "Zel4/Dev/zelelog.h"
#include "Zel4/Dev/zelservo.h"

namespace {

// Signal numbers of the axis. In manipulator mode, signal 16 + k is the set position of child k.
// It exists only while that child exists (below kSigCart + nChild).
constexpr int kSigSetPos = kSigValue;
constexpr int kSigActPos = 7;
constexpr int kSigMove = 8;
constexpr int kSigInPos = 9;
constexpr int kSigSpeed = 10;
constexpr int kSigPaths = 11;
constexpr int kSigPosDev = 12;
constexpr int kSigRefPos = 13;
constexpr int kSigRefVel = 14;
constexpr int kSigActVel = 15;
constexpr int kSigCart = 16;

// Parameters 7 to 10 follow the base's. kParamLast is passed to the base constructor as the number
// of the last parameter.
constexpr int kParVelMax = 7;
constexpr int kParAccMax = 8;
constexpr int kParRotary = 9;
constexpr int kParGearFac = 10;
constexpr int kParamLast = 10;

// Connection 2 is the servo or manipulator; child k is connection 3 + k. kOwnerForced is passed
// with this to the output: with a peer connection it takes ownership, with 0 it releases it.
constexpr int kOutputConn = 2;
constexpr int kFirstChildConn = 3;
constexpr int kOwnerForced = static_cast<int>(ZelDevice::ConnOwnerReq) | 1;
// kBound stands for an unlimited range. Within kNear of the reference, the actual position snaps
// to the reference (UpdateActual), and kNear also bounds deviation and velocity for InPos.
constexpr double kBound = 1e100;
constexpr double kNear = 0.1;

// Index k of the Cartesian children and of the joints; CartName and AxisName guard the range.
const char* const kCartNames[IpolAxis::kMaxAxes] = {"AxisX", "AxisY", "AxisZ", "AngleA", "AngleB", "AngleC"};
const char* const kJointNames[IpolManip::kMaxJoints] = {"Axis1", "Axis2", "Axis3", "Axis4", "Axis5", "Axis6"};

// A manipulator is recognised by its signal 4 being named "Axis1" before the dynamic_cast; a null
// device or any other device gives null.
IpolManip* AsManip(ZelDevice* dev) {
  if (dev == nullptr) return nullptr;
  const char* s4 = dev->SignalName(4);
  if (s4 == nullptr || std::strcmp(s4, kJointNames[0]) != 0) return nullptr;
  return dynamic_cast<IpolManip*>(dev);
}

// The joint count of a manipulator, else 0. It sizes the signal count (15 + joints) and the path
// dimension in the constructor.
int AxesOf(ZelDevice* dev) {
  IpolManip* m = AsManip(dev);
  return m != nullptr ? m->Joints() : 0;
}

// Euclidean length of at most the first three components (AxisX to AxisZ); the angles never count.
// Example: {3, 4, 12, 90} gives sqrt(9 + 16 + 144) = 13.
double Norm3(const double* v, int n) {
  double s = 0.0;
  for (int k = 0; k < n && k < 3; ++k) s += v[k] * v[k];
  return std::sqrt(s);
}

// The monitor rate serves as the cycle time in ms: velocities divide by it and ws_motor sleeps two
// of it. A rate of 0 or below becomes 1, so no division by zero happens.
int32_t Period() {
  const int32_t r = ZelInputDevice::MonitorRate();
  return r > 0 ? r : 1;
}

}  // namespace

// ================================================================ IpolAxis

const char IpolAxis::kRangeFlagName[] = "RangeErr";

const char* IpolAxis::CartName(int k) { return k >= 0 && k < kMaxAxes ? kCartNames[k] : nullptr; }

// The output device decides the mode: a manipulator gives ManipMode with 15 + joints signals and a
// path of that dimension, anything else gives ServoMode with a one-dimensional path. The device
// and signal are only kept here; OnWhole makes the connection.
IpolAxis::IpolAxis(const dstr& name, ZelDevice* dev, int sig)
    : ZelInOutDevice(name, false, 15 + AxesOf(dev), kParamLast),
      mode(AsManip(dev) != nullptr ? ManipMode : ServoMode),
      parent(nullptr),
      index(0) {
  configured = dev;
  configuredSig = sig;
  path = std::make_unique<Path>(mode == ManipMode ? AxesOf(dev) : 1);
  Init();
}

// A child axis (one Cartesian coordinate k of the parent) has 15 signals and no path of its own;
// its step limits live in the parent's path at index k.
IpolAxis::IpolAxis(const dstr& name, IpolAxis* p, int k)
    : ZelInOutDevice(name, false, 15, kParamLast), mode(ChildMode), parent(p), index(k) {
  Init();
}

void IpolAxis::Init() {
  // A range failure blocks the axis through this named flag (an alarm flag:
  // "zel stat" and "why" name it).
  rangeFlag = Negotiate(17, kRangeFlagName);
  // Children are unbounded, and those from index 3 on (AngleA to AngleC) are rotary.
  if (mode == ChildMode) {
    SetRange(-kBound, kBound);
    rotary.store(index >= 3);
  }
}

// Children have nothing to connect. Flag 0 is set inside a counted notifying section, so
// DirectWrite ignores the writes this causes. Then the output is attached (InitOutput runs through
// SetConnection), ownership is taken by ws_connect, and the output starts disabled. This order is
// needed because ws_connect works on Output().
void IpolAxis::OnWhole() {
  ZelInOutDevice::OnWhole();
  if (mode == ChildMode) return;
  notifying.fetch_add(1);
  NotifyEx(true, 0, false);  // not connected yet
  notifying.fetch_sub(1);
  EnableMonitor(true);
  SetConnection(kOutputConn, configured, configuredSig);
  ws_connect(true);
  Output()->Write(kSigEnable, 0.0, 0);
  motor.store(false);
}

// Ownership of the output is released only while connected; the children made by MakeChildren are
// destroyed with the axis.
IpolAxis::~IpolAxis() {
  if (mode != ChildMode && connected.load()) Output()->SetConnection(kOwnerForced, this, 0);
  for (int k = 0; k < nChild; ++k) {
    ZelDevice::Destroy(child[k]);
  }
}

// In servo mode, only a servo that takes parameter 9 = 1 becomes the output; otherwise the output
// stays unset. For a manipulator, the children are made before the output is stored.
void IpolAxis::InitOutput(ZelDevice* dev, int) {
  if (dev == nullptr) return;
  if (mode == ServoMode) {
    if (ZelServo::IsServo(dev, false) && dev->SetParam(9, 1.0)) output.store(dev);
    return;
  }
  IpolManip* m = AsManip(dev);
  if (m == nullptr) return;
  MakeChildren(m);
  output.store(dev);
}

// The guard nChild < n keeps a repeated call from adding children beyond the joint count. Each
// child is named after the axis plus its coordinate, e.g. "Arm" gives "ArmAxisX". The child
// pointer is stored before nChild grows, so readers that check sig < kSigCart + nChild never see
// an unset pointer.
void IpolAxis::MakeChildren(IpolManip* m) {
  const int n = std::min(m->Joints(), kMaxAxes);
  for (int k = 0; k < n && nChild < n; ++k) {
    auto* c = ZelDevice::Make<IpolAxis>(dstr(Name()) + dstr(kCartNames[k]), this, k);
    const int at = nChild.load();
    child[at] = c;
    nChild.store(at + 1);
    c->SetConnection(1, this, kFirstChildConn + k);
  }
}

// A joint is a servo-mode axis owned by a manipulator; the manipulator then drives it with
// DirectWrite instead of the axis's own monitor pass.
bool IpolAxis::IsJoint() const {
  return mode == ServoMode && dynamic_cast<IpolManip*>(Owner()) != nullptr;
}

uint32_t IpolAxis::Status() const { return ZelInOutDevice::Status(); }

// ---------------------------------------------------------------- connect, motor

bool IpolAxis::ws_connect(bool on) {
  // Connecting sets flag 2 (released by Notify only once the output is ready), marks the axis
  // connected, clears flag 0 and takes ownership of the output. A refusal sets flag 0 again. The
  // result is true while the axis is not self-blocked.
  ZelDevice* out = Output();
  if (on) {
    Notify(true, 2);
    connected.store(true);
    Notify(false, 0);
    if (!out->SetConnection(kOwnerForced, this, kOutputConn)) Notify(true, 0);
    return (Flags() & kSelfBlock) == 0;
  }
  // Disconnecting raises flags 2 and 0 before the output is released.
  Notify(true, 2);
  Notify(true, 0);
  connected.store(false);
  out->SetConnection(kOwnerForced, this, 0);
  return true;
}

bool IpolAxis::ws_motor(bool on) {
  // A child has no motor; switching to the present state succeeds at once.
  if (mode == ChildMode) return false;
  if (on == motor.load()) return true;
  if (on) {
    if (!VerifyFlagsOnly()) return false;
    if (!Output()->Write(kSigEnable, 1.0, 0)) return false;
    motor.store(true);
    // On success the call returns only after two monitor periods, e.g. 2 × 10 ms = 20 ms, so the
    // monitor pass runs with the motor on before the caller goes on.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * Period()));
    return true;
  }
  // Switching off also stops the path, so no movement resumes when the motor is switched on again.
  Output()->Write(kSigEnable, 0.0, 0);
  motor.store(false);
  path->SetMove(false);
  return true;
}

// The notifying count makes DirectWrite ignore the writes NotifyEx may cause. A block that arrives
// while the motor is on disables the output, clears the motor and stops the path.
void IpolAxis::Notify(bool set, int bit) {
  // Flag 2 (the output) is released only while the output is ready.
  if (!set && bit == 2 && mode != ChildMode && Output()->Status() != kOwnerBit) set = true;
  notifying.fetch_add(1);
  NotifyEx(set, bit, false);
  notifying.fetch_sub(1);
  if (IsBlocked() && motor.load() && mode != ChildMode) {
    Output()->Write(kSigEnable, 0.0, 0);
    motor.store(false);
    path->SetMove(false);
  }
}

// ---------------------------------------------------------------- set positions

bool IpolAxis::CheckRange(double value) {
  // NaN and infinity are refused without a log entry. The allowed range is widened to take in the
  // present set position. Example: with MinVal 0, MaxVal 100 and a set position of 120, targets 0
  // to 120 pass. A target of 130 logs ClipMax and sets the range flag, which blocks the axis until
  // a Connect write of 1.
  if (!std::isfinite(value)) return false;
  const double cur = SetPos();
  const double lo = std::min(MinValue(), cur);
  const double hi = std::max(MaxValue(), cur);
  if (value >= lo && value <= hi) return true;
  ZelElog::Send(ZelElog::Error, value > hi ? ZelElog::ClipMax : ZelElog::ClipMin, this, kSigSetPos);
  Notify(true, rangeFlag);
  return false;
}

bool IpolAxis::TrigWrite(double value, uint32_t time) {
  // Only a servo-mode axis takes a timed target. With more than one segment pending, AxisRefused
  // is logged but the target still goes on.
  if (mode != ServoMode) return false;
  // With the motor off the set position follows the actual one: a target
  // would be gone at the next monitor pass.
  if (!MotorOn()) {
    ZelClampNote::RecordRefusal(this, "the motor is off");
    return false;
  }
  if (path->Pending() > 1) ZelElog::Send(ZelElog::Error, ZelElog::AxisRefused, this, kSigSetPos);
  if (!CheckRange(value)) return false;
  // The note catches a refusal recorded by TrigSet; the write counts as taken only when none was
  // recorded.
  ZelClampNote const note(this);
  TrigSet(value, time);
  return note.Refusal() == nullptr;
}

// AddTargetPos may change value through its pointer. The stored set position and the mirror get
// the value as the path took it.
void IpolAxis::TrigSet(double value, uint32_t time) {
  // A target the path cannot queue (it holds two segments) is refused, not
  // shown as the set position; one at the present set position plans no
  // segment and is where the axis goes already.
  if (path->AddTargetPos(&value) == 0 && value != SetPos()) {
    ZelClampNote::RecordRefusal(this, "the path holds two segments already");
    return;
  }
  setPos.store(value);
  if (ZelDevice* m = Mirror()) m->TrigWrite(value, time);
}

bool IpolAxis::DirectSet(double value) {
  // An axis in the monitor pass takes the value as the target of its path
  // at once (its DirectWrite only stops the path); a joint puts it on.
  if (!IsJoint()) return TrigWrite(value, linuxHlpClockMs());
  // A joint hands the value to the base's DirectSet, which reaches the servo through DirectWrite.
  return ZelDevice::DirectSet(value);
}

void IpolAxis::DirectWrite(double value) {
  // Blocking drives an output to zero; an axis stays where it is.
  if (notifying.load() > 0) return;
  // A joint is refused while blocked or out of range. Otherwise it sends the value at once, since
  // no monitor pass of its own moves it.
  if (IsJoint()) {
    if (IsBlocked() || !CheckRange(value)) {
      ZelClampNote::RecordRefusal(this, "the joint did not take the position");
      return;
    }
    setPos.store(value);
    SendNow(value);
    return;
  }
  if (path) path->SetMove(false);
}

// Nothing is sent with the motor off. The reference moves as if over one period. The servo gets
// the value in its own units, e.g. 90 degrees with gear factor 2 sends 45, while the mirror gets
// the axis value.
void IpolAxis::SendNow(double value) {
  if (!motor.load()) return;
  UpdateReference(value, Period());
  Output()->DirectWrite(value / gearFac.load());
  if (ZelDevice* m = Mirror()) m->DirectWrite(value);
}

// The percentage is clamped and cut to an integer: 55.9 gives 55, -5 gives 0, 250 gives 100. NaN
// is refused.
bool IpolAxis::SetSpeedValue(double value) {
  if (std::isnan(value)) return false;
  const double v = std::clamp(value, 0.0, 100.0);
  path->SetSpeed(static_cast<int32_t>(v));
  return true;
}

// ---------------------------------------------------------------- signals

// The table describes a servo-mode axis; a manipulator-mode axis swaps
// signals 3 and 8 (Read and Write swap the number before the rows are
// asked). Positions and speeds are in mm (mm/s), or in degrees (degrees/s)
// for a rotary axis. The Cartesian axes 16 + k exist only with their
// children: they stay out of the table, so a number beyond them keeps the
// base's answer. A child axis reads only its positions and speeds and
// takes no signal write (Read, Write).
const ZelDeviceTables& IpolAxis::ClassTables() {
  using A = IpolAxis;
  // Signal rows of the axis; ClassTables chains them to the base's rows through tables.
  static constexpr ZelSignalSpec signals[] = {
      {kSigEnable, "Enable", kUnitBoolean, ZelAccess::ReadWrite,
       {ZelCall<&A::MotorOn>::Get, ZelWriteBy<A, [](A& a, double v) { return a.ws_motor(v != 0.0); }>}},
      // Reads whether the axis is not blocked. A write of 1 releases a range
      // block (of the children in manipulator mode, where that is all it
      // does) and in servo mode connects the output, 0 releases it: what
      // reads back depends on the output too.
      {kSigConnect, "Connect", kUnitBoolean, ZelAccess::ReadCommand,
       {ZelGetBy<A, [](const A& a) { return !a.IsBlocked(); }>,
        ZelWriteBy<A, [](A& a, double v) { return a.WriteConnect(v != 0.0); }>}},
      {kSigSetPos, "SetPos", kUnitByRule, ZelAccess::ReadWrite,
       {ZelCall<&A::SetPos>::Get, ZelWriteBy<A, [](A& a, double v, uint32_t time) {
          // Only a servo-mode axis takes SetPos. VerifyFlags may refuse the write or change its
          // due time before TrigWrite.
          if (a.mode != ServoMode) return false;
          if (std::isnan(v) || !a.VerifyFlags(v, &time)) return false;
          return a.TrigWrite(v, time);
        }>}},
      // Written to the servo (in its units) within MinVal..MaxVal.
      {kSigActPos, "ActPos", kUnitByRule, ZelAccess::ReadWrite,
       {ZelGetBy<A, [](const A& a, double* v) { return a.ReadActPos(v); }>,
        ZelWriteBy<A, [](A& a, double v, uint32_t time) {
          // A blocked axis or a value outside MinVal..MaxVal is refused.
          if (a.mode != ServoMode || a.IsBlocked()) return false;
          if (v < a.MinValue() || (v > a.MaxValue())) return false;
          return a.Output()->Write(kSigActPos, v / a.gearFac.load(), time);
        }>}},
      // Moving needs the motor; a refused start stops the path.
      {kSigMove, "Move", kUnitBoolean, ZelAccess::ReadWrite,
       {ZelGetBy<A, [](const A& a) { return a.path->Move(); }>, ZelWriteBy<A, [](A& a, double v) {
          if (!a.MotorOn()) {
            a.path->SetMove(false);
            return false;
          }
          a.path->SetMove(v != 0.0);
          return true;
        }>}},
      {kSigInPos, "InPos", kUnitBoolean, ZelAccess::Read,
       {ZelGetBy<A, [](const A& a) {
          // In position means: moving is on, no segment is pending, and both the deviation and the
          // actual velocity are under 0.1.
          return a.path->Move() && a.path->Pending() == 0 && std::fabs(a.posDev.load()) < kNear &&
                 std::fabs(a.actVel.load()) < kNear;
        }>}},
      {kSigSpeed, "Speed", kUnitPercent, ZelAccess::ReadWrite,
       {ZelGetBy<A, [](const A& a) { return a.path->Speed(); }>,
        ZelWriteBy<A, [](A& a, double v) { return a.SetSpeedValue(v); }>}},
      {kSigPaths, "Paths", kUnitInteger, ZelAccess::Read, {ZelGetBy<A, [](const A& a) { return a.path->Pending(); }>}},
      {kSigPosDev, "PosDev", kUnitByRule, ZelAccess::Read, ZelField<&A::posDev>::ReadOnly},
      {kSigRefPos, "RefPos", kUnitByRule, ZelAccess::Read, {ZelCall<&A::RefPos>::Get}},
      {kSigRefVel, "RefVel", kUnitByRule, ZelAccess::Read, ZelField<&A::refVel>::ReadOnly},
      {kSigActVel, "ActVel", kUnitByRule, ZelAccess::Read, ZelField<&A::actVel>::ReadOnly},
  };
  // The limits take the position unit, "VelMax" the speed unit; "Rotary" and
  // "GearFac" are defined and set in servo mode only, the gear factor only
  // with the motor off. NaN is never taken.
  static constexpr ZelParamSpec params[] = {
      {kParMinVal, "MinVal", kUnitByRule, -kBound, -kBound, kBound, ZelRange::Fixed, ZelAccess::ReadWrite,
       {nullptr, ZelSetBy<A, [](A& a, double v) { return a.SetLimit(kParMinVal, v); }>}, nullptr, true},
      {kParMaxVal, "MaxVal", kUnitByRule, kBound, -kBound, kBound, ZelRange::Fixed, ZelAccess::ReadWrite,
       {nullptr, ZelSetBy<A, [](A& a, double v) { return a.SetLimit(kParMaxVal, v); }>}, nullptr, true},
      {kParVelMax, "VelMax", kUnitByRule, 100.0, 0.0, 10000.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       {ZelGetBy<A, [](const A& a, double* v) { return a.StepLimit(kParVelMax, v); }>,
        ZelSetBy<A, [](A& a, double v) { return a.SetStepLimit(kParVelMax, v); }>}},
      {kParAccMax, "AccMax", kUnitRealNumber, 100.0, 1.0, 10000.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       {ZelGetBy<A, [](const A& a, double* v) { return a.StepLimit(kParAccMax, v); }>,
        ZelSetBy<A, [](A& a, double v) { return a.SetStepLimit(kParAccMax, v); }>}},
      {kParRotary, "Rotary", kUnitBoolean, 0.0, 0.0, 0.0, ZelRange::ByRule, ZelAccess::ReadWrite,
       {ZelField<&A::rotary>::Get, ZelSetBy<A, [](A& a, double v) {
          if (std::isnan(v)) return false;
          a.rotary.store(v != 0.0);
          return true;
        }>},
       ZelWhenBy<A, [](const A& a) { return a.mode == ServoMode; }>},
      // A gear factor of 0 would send infinite positions to the servo.
      {kParGearFac, "GearFac", kUnitRealNumber, 0.0, 0.0, 0.0, ZelRange::ByRule, ZelAccess::ReadWrite,
       {ZelField<&A::gearFac>::Get, ZelSetBy<A, [](A& a, double v) {
          // The new factor rescales the limits read back from the servo (DeriveRange).
          if (!std::isfinite(v) || v <= 0.0) return false;
          a.gearFac.store(v);
          a.DeriveRange();
          return true;
        }>},
       ZelWhenBy<A, [](const A& a) { return a.mode == ServoMode && !a.MotorOn(); }>},
  };
  static const ZelDeviceTables tables{signals, params, &ZelInOutDevice::ClassTables()};
  return tables;
}

int IpolAxis::SignalUnit(int sig) const {
  // In manipulator mode, 3 and 8 swap before the switch. Positions take the accumulated form of
  // the speed unit (mm or degrees); velocities take the speed unit itself. A Cartesian signal
  // takes its child's position unit.
  if (mode == ManipMode && (sig == kSigSetPos || sig == kSigMove)) sig = sig == kSigSetPos ? kSigMove : kSigSetPos;
  const ZelUnit speed = rotary.load() ? kUnitDegreePerSec : kUnitMmPerSec;
  switch (sig) {
    case kSigSetPos:
    case kSigActPos:
    case kSigPosDev:
    case kSigRefPos: return Accumulated(speed);
    case kSigRefVel:
    case kSigActVel: return speed;
    default: break;
  }
  if (sig >= kSigCart && sig < kSigCart + nChild) return child[sig - kSigCart]->SignalUnit(kSigSetPos);
  return ZelInOutDevice::SignalUnit(sig);
}

const char* IpolAxis::SignalName(int sig) const {
  if (mode == ManipMode && (sig == kSigSetPos || sig == kSigMove)) sig = sig == kSigSetPos ? kSigMove : kSigSetPos;
  if (sig >= kSigCart && sig < kSigCart + nChild) return kCartNames[sig - kSigCart];
  return ZelInOutDevice::SignalName(sig);
}

int IpolAxis::Swapped(int sig) const {
  if (mode == ManipMode && (sig == kSigSetPos || sig == kSigMove)) return sig == kSigSetPos ? kSigMove : kSigSetPos;
  return sig;
}

// A joint is not moved by its own monitor pass, so its actual position would not be updated. Its
// servo is read directly and scaled by the gear factor.
bool IpolAxis::ReadActPos(double* value) const {
  // A joint is out of the monitor pass: its actual position is read from
  // the servo at once.
  if (IsJoint() && !IsMonitored() && !IsBlocked()) {
    double r = 0.0;
    if (!ZelDevice::ReadInput(Output(), kSigActPos, &r)) return false;
    PutValue(value, r * gearFac.load());
    return true;
  }
  PutValue(value, ActPos());
  return true;
}

bool IpolAxis::Read(int sig, double* value) const {
  sig = Swapped(sig);
  // A child answers only position and speed signals; the control signals of the parent read false.
  if (mode == ChildMode) {
    switch (sig) {
      case kSigEnable:
      case kSigConnect:
      case kSigMove:
      case kSigInPos:
      case kSigSpeed:
      case kSigPaths: return false;
      default: break;
    }
  }
  // A Cartesian signal reads the child's set position, not its actual position.
  if (sig >= kSigCart && sig < kSigCart + nChild) {
    PutValue(value, child[sig - kSigCart]->SetPos());
    return true;
  }
  return ZelInOutDevice::Read(sig, value);
}

// Switching on clears the range flag of the axis and of every child. Outside servo mode nothing
// more happens, so a write of 0 reads as refused.
bool IpolAxis::WriteConnect(bool on) {
  if (on) {
    Notify(false, rangeFlag);
    for (int k = 0; k < nChild; ++k) child[k]->Notify(false, child[k]->rangeFlag);
  }
  if (mode != ServoMode) return on;
  return ws_connect(on);
}

bool IpolAxis::Write(int sig, double value, uint32_t time) {
  // Children take no writes.
  if (mode == ChildMode) return false;
  sig = Swapped(sig);
  // Each Cartesian write only stores that child's set position. The write of the last one queues
  // the target of all children at once. Example: with three children, writes to 16 and 17 store X
  // and Y, and the write to 18 queues {X, Y, Z}.
  if (sig >= kSigCart && sig < kSigCart + nChild) {
    if (!MotorOn() || IsBlocked()) return false;
    IpolAxis* c = child[sig - kSigCart];
    if (!c->CheckRange(value)) return false;
    c->setPos.store(value);
    if (sig == kSigCart + nChild - 1) {
      if (path->Pending() > 1) ZelElog::Send(ZelElog::Error, ZelElog::AxisRefused, this, sig);
      double t[kMaxAxes];
      for (int k = 0; k < nChild; ++k) t[k] = child[k]->SetPos();
      path->AddTargetPos(t);
    }
    return true;
  }
  // The rows; the base's code for Enable and SetPoint is not an axis's.
  return ZelDevice::Write(sig, value, time);
}

// ---------------------------------------------------------------- connections

bool IpolAxis::SetConnection(int conn, ZelDevice* dev, int peerConn) {
  // For the owner connections, a servo-mode axis monitors itself only when its owner is not a
  // manipulator; otherwise the manipulator drives it.
  if (conn == 1 || conn == kOwnerForced) {
    const bool ok = ZelInOutDevice::SetConnection(conn, dev, peerConn);
    // A joint of a manipulator is driven by the manipulator's axis.
    if (ok && mode == ServoMode) EnableMonitor(dynamic_cast<IpolManip*>(Owner()) == nullptr);
    return ok;
  }
  // For the output, ownership is released around the change and taken again if it was held.
  // InitOutput runs only while no output has been accepted yet.
  if (conn != kOutputConn || mode == ChildMode) return ZelInOutDevice::SetConnection(conn, dev, peerConn);
  const bool wasConnected = connected.load();
  if (wasConnected) Output()->SetConnection(kOwnerForced, this, 0);
  outputDev = dev;
  outputSig = peerConn;
  if (Output() == &ZelDevice::DummyDevice) InitOutput(dev, peerConn);
  if (wasConnected) ws_connect(true);
  // The limits are reset on every output change: 0 to 1 in manipulator mode, unbounded otherwise.
  if (mode == ManipMode)
    SetRange(0.0, 1.0);
  else
    SetRange(-kBound, kBound);
  return true;
}

ZelDevice* IpolAxis::GetConnection(int conn, const char** name, int* peerConn) {
  // While no output has been accepted, the configured device is shown, so write-back still names
  // it.
  if (conn == kOutputConn && mode != ChildMode) {
    if (name != nullptr) *name = mode == ManipMode ? "Manip" : "Servo";
    if (peerConn != nullptr) *peerConn = 3;
    ZelDevice* out = Output();
    return out != &ZelDevice::DummyDevice ? out : outputDev;
  }
  if (conn >= kFirstChildConn && conn < kFirstChildConn + nChild) {
    if (name != nullptr) *name = kCartNames[conn - kFirstChildConn];
    if (peerConn != nullptr) *peerConn = 3;
    return child[conn - kFirstChildConn];
  }
  return ZelInOutDevice::GetConnection(conn, name, peerConn);
}

// ---------------------------------------------------------------- parameters

int IpolAxis::ParamUnit(int par) const {
  // The limits take the unit of the position signal. In manipulator mode this is asked as 8, which
  // the swap turns back into SetPos.
  switch (par) {
    case kParMinVal:
    case kParMaxVal: return SignalUnit(mode == ManipMode ? kSigMove : kSigSetPos);
    case kParVelMax: return SignalUnit(kSigRefVel);
    default: return ZelInOutDevice::ParamUnit(par);
  }
}

bool IpolAxis::StepLimit(int par, double* value) const {
  double v = 0.0;
  // A child reads its own entry at index in the parent's path; a refused index gives false.
  if (mode == ChildMode) {
    Path* p = parent->GetPath();
    if (!(par == kParVelMax ? p->AxisVel(index, &v) : p->AxisAcc(index, &v))) return false;
  } else {
    v = par == kParVelMax ? path->GlobalVel() : path->GlobalAcc();
  }
  PutValue(value, v);
  return true;
}

bool IpolAxis::SetStepLimit(int par, double value) {
  if (std::isnan(value)) return false;
  // NaN is refused. A child sets its per-axis limit in the parent's path; the path decides whether
  // the value is taken.
  if (mode == ChildMode) {
    Path* p = parent->GetPath();
    return par == kParVelMax ? p->SetAxisVel(index, value) : p->SetAxisAcc(index, value);
  }
  return par == kParVelMax ? path->SetGlobalVel(value) : path->SetGlobalAcc(value);
}

bool IpolAxis::DefParam(int par, double* def, double* min, double* max) const {
  switch (par) {
    // Rotary and GearFac have definitions only in servo mode.
    case kParRotary: return mode == ServoMode && PutParamDef(def, min, max, 0.0, 0.0, 1.0);
    case kParGearFac: return mode == ServoMode && PutParamDef(def, min, max, 1.0, 0.0, kBound);
    default: return ZelInOutDevice::DefParam(par, def, min, max);
  }
}

bool IpolAxis::SetLimit(int par, double value) {
  // With a servo attached, the servo must take the limit in its units first, e.g. MaxVal 180 with
  // gear 2 sets 90 on the servo. If the servo refuses, the axis keeps its limit.
  ZelDevice* out = Output();
  if (mode == ServoMode && out != &ZelDevice::DummyDevice) {
    const double g = gearFac.load();
    if (!ZelDevice::SetParam(out, par, value / g)) return false;
  }
  if (par == kParMinVal)
    SetMinValue(value);
  else
    SetMaxValue(value);
  return true;
}

void IpolAxis::DeriveRange() {
  // The servo's present limits go through OnParamChanged, which scales them by the gear factor.
  ZelDevice* out = Output();
  if (out == &ZelDevice::DummyDevice) return;
  double v;
  for (int par : {kParMinVal, kParMaxVal})
    if (out->GetParam(par, &v)) OnParamChanged(out, par, v);
}

void IpolAxis::OnParamChanged(const ZelDevice* dev, int par, double value) {
  // Only a change on the servo of a servo-mode axis counts. Example: a servo limit of 90 with gear
  // 2 becomes 180 on the axis. An unchanged value sends no notification.
  if (mode != ServoMode || dev != Output() || dev == &ZelDevice::DummyDevice) return;
  if (par != kParMinVal && par != kParMaxVal) return;
  const double v = value * gearFac.load();
  const double cur = par == kParMinVal ? MinValue() : MaxValue();
  if (v == cur) return;
  if (par == kParMinVal)
    SetMinValue(v);
  else
    SetMaxValue(v);
  NotifyParamChange(par, v);
}

// ---------------------------------------------------------------- monitor pass

void IpolAxis::UpdateActual(double reading, int32_t ms) {
  // The deviation is stored raw. The actual position snaps to the reference when within 0.1. The
  // velocity is the mean of the new difference quotient and the previous velocity. Example: a move
  // from 10 to 11 in 10 ms gives 100/s; with a previous 60/s, the result is 80/s.
  const double old = ActPos();
  const double ref = RefPos();
  posDev.store(reading - ref);
  const double now = std::fabs(reading - ref) < kNear ? ref : reading;
  actPos.store(now);
  actVel.store(((now - old) * 1000.0 / ms + actVel.load()) / 2.0);
}

void IpolAxis::UpdateReference(double ref, int32_t ms) {
  // Example: a reference moving from 10 to 10.5 in 10 ms gives 50/s.
  refVel.store((ref - RefPos()) * 1000.0 / ms);
  refPos.store(ref);
}

void IpolAxis::MonitorState() {
  // Children are moved by their parent's ManipPass.
  if (mode == ChildMode) return;
  const int32_t ms = Period();
  if (mode == ServoMode)
    ServoPass(ms);
  else
    ManipPass(ms);
}

void IpolAxis::ServoPass(int32_t ms) {
  ZelDevice* out = Output();
  const double g = gearFac.load();
  // A blocked axis keeps its actual position; a failed servo read counts as 0.
  if (!IsBlocked()) {
    double r = 0.0;
    if (!ZelDevice::ReadInput(out, kSigActPos, &r)) r = 0.0;
    UpdateActual(r * g, ms);
  }
  ZelDevice* m = Mirror();
  // With the motor on, the path steps from the present reference, and the servo gets the new
  // reference in its own units.
  if (MotorOn()) {
    double ref = RefPos();
    path->MoveStep(ms, &ref);
    UpdateReference(ref, ms);
    out->DirectWrite(ref / g);
    if (m != nullptr) m->DirectWrite(ref);
    return;
  }
  // With the motor off, the set position and reference follow the actual position, and the path
  // restarts from there, so the next move begins where the axis stands.
  const double act = ActPos();
  setPos.store(act);
  UpdateReference(act, ms);
  path->ResetStartPos(&act);
  if (m != nullptr) m->DirectWrite(act);
}

void IpolAxis::ManipPass(int32_t ms) {
  auto* manip = dynamic_cast<IpolManip*>(Output());
  const int n = nChild;
  if (manip == nullptr || n == 0) return;
  // Sized to the children once (the manipulator checks the size).
  cycleVec.resize(static_cast<size_t>(n));
  double dev[kMaxAxes] = {}, vel[kMaxAxes] = {};
  // A failed read of the manipulator gives 0 as the actual position of every child.
  if (!IsBlocked()) {
    const bool ok = manip->GetActPos(cycleVec);
    for (int k = 0; k < n; ++k) child[k]->UpdateActual(ok ? cycleVec[static_cast<size_t>(k)] : 0.0, ms);
  }
  for (int k = 0; k < n; ++k) {
    dev[k] = child[k]->posDev.load();
    vel[k] = child[k]->actVel.load();
  }
  // The axis's own deviation and velocity are lengths over X, Y and Z only.
  posDev.store(Norm3(dev, n));
  actVel.store(Norm3(vel, n));
  double ref[kMaxAxes];
  const bool on = MotorOn();
  if (on) {
    path->MoveStep(ms, ref);
  } else {
    // With the motor off, each child's reference and set position follow its actual position.
    for (int k = 0; k < n; ++k) {
      ref[k] = child[k]->ActPos();
      child[k]->setPos.store(ref[k]);
    }
  }
  double step[kMaxAxes];
  for (int k = 0; k < n; ++k) {
    step[k] = ref[k] - child[k]->RefPos();
    child[k]->UpdateReference(ref[k], ms);
  }
  // Example: a step of (3, 4, 0) in 10 ms gives 500.
  refVel.store(Norm3(step, n) * 1000.0 / ms);
  if (!on) {
    path->ResetStartPos(ref);
    return;
  }
  // The Cartesian reference goes to the manipulator, which turns it into joint values in place.
  for (int k = 0; k < n; ++k) cycleVec[static_cast<size_t>(k)] = ref[k];
  manip->SetRefStep(cycleVec);
}

// ================================================================ IpolManip

const char* IpolManip::AxisName(int k) { return k >= 0 && k < kMaxJoints ? kJointNames[k] : nullptr; }

// The joint count is clamped: 0 gives 1, anything above kMaxJoints gives kMaxJoints. The
// kinematics start as the identity and its inverse. Joints stay DummyDevice until OnRegistered;
// the given devices are kept for write-back.
IpolManip::IpolManip(const dstr& name, ZelDevice* const* devs, int count)
    : ZelInOutDevice(name + dstr("Man"), false, 3 + std::clamp(count, 1, kMaxJoints), 6),
      n(std::clamp(count, 1, kMaxJoints)),
      base(name),
      kin(identity<double>(static_cast<size_t>(n), static_cast<size_t>(n))) {
  kinInv = inv(kin);
  for (int k = 0; k < n; ++k) {
    given[k] = devs[k];
    joint[k] = &ZelDevice::DummyDevice;
  }
}

void IpolManip::OnRegistered() {
  // The manipulator starts not connected.
  NotifyEx(true, 0, false);
  for (int k = 0; k < n; ++k) {
    ZelDevice* d = given[k];
    if (d == nullptr) continue;
    // A servo gets an IpolAxis made for it as a joint, e.g. base "Glon" gives "GlonAxis1". An
    // existing IpolAxis is used as it is. Any other device leaves the joint a dummy.
    if (ZelServo::IsServo(d, false)) {
      madeJoint[k] = ZelDevice::Make<IpolAxis>(base + dstr(kJointNames[k]), d, 3);
      joint[k] = madeJoint[k];
    } else if (dynamic_cast<IpolAxis*>(d) != nullptr) {
      joint[k] = d;
    }
  }
  // The joints are connected and switched off before the Cartesian axis is made on this
  // manipulator. That axis is named base without "Man", and signal 4 "Axis1" puts it in
  // manipulator mode.
  ws_connect(true);
  ws_motor_on(false);
  cart = ZelDevice::Make<IpolAxis>(base, this, 3);
}

IpolManip::~IpolManip() {
  // The Cartesian axis goes first, then each joint is released; only joints made here are
  // destroyed.
  if (cart != nullptr) {
    ZelDevice::Destroy(cart);
  }
  for (int k = 0; k < n; ++k) {
    joint[k]->SetConnection(static_cast<int>(ZelDevice::ConnOwnerReq) | 1, this, 0);
    if (madeJoint[k] != nullptr) {
      ZelDevice::Destroy(madeJoint[k]);
    }
  }
}

// The joint signals 4 to 3 + n stay out of the table: beyond the joints the
// base answers.
const ZelDeviceTables& IpolManip::ClassTables() {
  using M = IpolManip;
  static constexpr ZelSignalSpec signals[] = {
      {kSigEnable, "Enable", kUnitBoolean, ZelAccess::ReadWrite,
       {ZelCall<&M::MotorOn>::Get, ZelWriteBy<M, [](M& m, double v) { return m.ws_motor_on(v != 0.0); }>}},
      {kSigConnect, "Connect", kUnitBoolean, ZelAccess::Read, {ZelGetBy<M, [](const M& m) { return !m.IsBlocked(); }>}},
  };
  static const ZelDeviceTables tables{signals, {}, &ZelInOutDevice::ClassTables()};
  return tables;
}

int IpolManip::SignalUnit(int sig) const {
  // A joint signal has the unit of the joint's value signal.
  if (sig >= kSigFirstJoint && sig < kSigFirstJoint + n) return joint[sig - kSigFirstJoint]->SignalUnit(kSigValue);
  return ZelInOutDevice::SignalUnit(sig);
}

const char* IpolManip::SignalName(int sig) const {
  if (sig >= kSigFirstJoint && sig < kSigFirstJoint + n) return kJointNames[sig - kSigFirstJoint];
  return ZelInOutDevice::SignalName(sig);
}

bool IpolManip::Read(int sig, double* value) const {
  if (sig >= kSigFirstJoint && sig < kSigFirstJoint + n)
    return ZelDevice::ReadInput(joint[sig - kSigFirstJoint], kSigValue, value);
  // The manipulator has no value of its own.
  if (sig == kSigValue) return false;
  return ZelInOutDevice::Read(sig, value);
}

bool IpolManip::AdmitSetPoint(double, double*) {
  // Targets reach the manipulator only as Cartesian steps of its axis (SetRefStep).
  ZelClampNote::RecordRefusal(this, "the manipulator takes its targets through its axis");
  return false;
}

bool IpolManip::Write(int sig, double value, uint32_t time) {
  // The rows alone: the base's set point and enable are not a manipulator's.
  return ZelDevice::Write(sig, value, time);
}

ZelDevice* IpolManip::GetConnection(int conn, const char** name, int* peerConn) {
  // Connections 2 to 1 + n are the joints, in order.
  if (conn >= 2 && conn < 2 + n) {
    if (name != nullptr) *name = kJointNames[conn - 2];
    if (peerConn != nullptr) *peerConn = 3;
    return joint[conn - 2];
  }
  return ZelInOutDevice::GetConnection(conn, name, peerConn);
}

bool IpolManip::ws_connect(bool on) {
  // Every joint flag is set first and later released by Notify only while the joint is ready. Flag
  // 0 is cleared for connecting and set for disconnecting. Each joint is owned with connection k +
  // 2 or released with 0. Any refusal on connecting sets flag 0 again and gives false.
  if (on == connected.load()) return true;
  for (int k = 0; k < n; ++k) NotifyEx(true, k + 2, false);
  NotifyEx(!on, 0, false);
  connected.store(on);
  bool refused = false;
  for (int k = 0; k < n; ++k)
    if (!joint[k]->SetConnection(static_cast<int>(ZelDevice::ConnOwnerReq) | 1, this, on ? k + 2 : 0)) refused = true;
  if (on && refused) NotifyEx(true, 0, false);
  return !(on && refused);
}

bool IpolManip::ws_motor_on(bool on) {
  // A blocked manipulator does not switch on; VerifyFlagsOnly runs for its side effects only.
  if (on && IsBlocked()) {
    VerifyFlagsOnly();
    return false;
  }
  if (on == motor.load()) return true;
  bool ok = true;
  // Signal 1 of every joint is written. If one refuses switching on, all are switched off again. A
  // refusal while switching off still records the motor as off but gives false.
  for (int k = 0; k < n; ++k)
    if (!joint[k]->Write(1, on ? 1.0 : 0.0, 0)) ok = false;
  if (on && !ok) {
    for (int k = 0; k < n; ++k) joint[k]->Write(1, 0.0, 0);
    return false;
  }
  motor.store(on);
  return ok;
}

void IpolManip::Notify(bool set, int bit) {
  // A joint's flag is released only while that joint is ready.
  if (!set && bit >= 2 && bit < 2 + n && joint[bit - 2]->Status() != kOwnerBit) set = true;
  NotifyEx(set, bit, false);
  // A block with the motor on switches every joint off.
  if (IsBlocked() && motor.load()) {
    for (int k = 0; k < n; ++k) joint[k]->Write(1, 0.0, 0);
    motor.store(false);
  }
}

// The first n elements of v := m * (those elements), on the stack: the
// regulator calls this every cycle and must not allocate. The sums run in
// the order and with the fused steps of MatMulXpr, so results are the same.
static void MulHead(const miniMat<double>& m, miniVec<double>& v, int n) {
  // Rows shorter than n use only their length. The result is staged in out, so every row reads the
  // unchanged input.
  double out[IpolManip::kMaxJoints];
  const size_t cnt = static_cast<size_t>(n);
  for (size_t i = 0; i < cnt; ++i) {
    const miniVec<double>& row = m[i];
    double sum = 0.0;
    for (size_t j = 0; j < row.size() && j < cnt; ++j) sum = std::fma(row[j], v[j], sum);
    out[i] = sum;
  }
  for (size_t i = 0; i < cnt; ++i) v[i] = out[i];
}

bool IpolManip::InverseKinematic(miniVec<double>& v) const {
  // Vectors shorter than the joint count are refused; only the first n elements change.
  if (v.size() < static_cast<size_t>(n)) return false;
  MulHead(kinInv, v, n);
  return true;
}

bool IpolManip::ForwardKinematic(miniVec<double>& v) const {
  if (v.size() < static_cast<size_t>(n)) return false;
  MulHead(kin, v, n);
  return true;
}

bool IpolManip::GetActPos(miniVec<double>& v) const {
  // Any failed joint read gives false, with the elements read so far already overwritten.
  // Otherwise the joint positions (signal 7) are turned into Cartesian ones in place.
  if (v.size() < static_cast<size_t>(n)) return false;
  for (int k = 0; k < n; ++k) {
    double p = 0.0;
    if (!ZelDevice::ReadInput(joint[k], 7, &p)) return false;
    v[static_cast<size_t>(k)] = p;
  }
  return ForwardKinematic(v);
}

bool IpolManip::SetRefStep(miniVec<double>& v) {
  // v is overwritten with joint values, which go straight to the joints.
  if (!InverseKinematic(v)) return false;
  for (int k = 0; k < n; ++k) joint[k]->DirectWrite(v[static_cast<size_t>(k)]);
  return true;
}

// A manipulator over exactly two joints.
GlonIpol::GlonIpol(const dstr& name, ZelDevice* axis1, ZelDevice* axis2)
    : IpolManip(name, std::array<ZelDevice*, 2>{axis1, axis2}.data(), 2) {}

// ================================================================ keywords

template <>
const char* const CfgType<IpolAxis>::TypeName = "IPOLAXIS";

namespace {
// "use_output" is the signal reference of the output; write-back uses the configured device and
// signal.
constexpr ZelCfgAttr<IpolAxis> kAxisAttrs[] = {
    {"use_output", ZelCfgKind::SignalRefText,
     [](const IpolAxis& a) { return ZelCfgValue::Of(a.Configured(), a.ConfiguredSignal()); }, 0, "dev not found"},
};
}  // namespace

// A missing name or an unresolved reference gives null, and no device is made.
template <>
IpolAxis* CfgType<IpolAxis>::Create() const {
  dstr name;
  if (!ZelCfgNewName(*this, &name)) return nullptr;
  std::array<ZelCfgValue, std::size(kAxisAttrs)> v;
  if (!ZelCfgReadAttrs(*this, kAxisAttrs, &v)) return nullptr;
  return ZelDevice::Make<IpolAxis>(name, v[0].dev, v[0].sig);
}

template <>
bool CfgType<IpolAxis>::Recall(IpolAxis* obj) const {
  ZelCfgRecallAttrs(*this, kAxisAttrs, *obj);
  return true;
}

template <>
const char* const CfgType<GlonIpolEntry>::TypeName = "GLON_IPOL";

namespace {
// The joints ("use_" and the joint name) must exist already: no device is
// made on demand here.
constexpr ZelCfgAttr<GlonIpolEntry> kGlonAttrs[] = {
    {"use_Axis1", ZelCfgKind::ExistingDevice,
     [](const GlonIpolEntry& e) { return ZelCfgValue::Of(e.Manip()->Given(0)); }},
    {"use_Axis2", ZelCfgKind::ExistingDevice,
     [](const GlonIpolEntry& e) { return ZelCfgValue::Of(e.Manip()->Given(1)); }},
};
}  // namespace

// The manipulator is made under the configured name and wrapped in the entry that write-back reads
// its joints from.
template <>
GlonIpolEntry* CfgType<GlonIpolEntry>::Create() const {
  dstr name;
  if (!ZelCfgNewName(*this, &name)) return nullptr;
  std::array<ZelCfgValue, std::size(kGlonAttrs)> v;
  if (!ZelCfgReadAttrs(*this, kGlonAttrs, &v)) return nullptr;
  return new GlonIpolEntry(name, ZelDevice::Make<GlonIpol>(name, v[0].dev, v[1].dev));
}

template <>
bool CfgType<GlonIpolEntry>::Recall(GlonIpolEntry* obj) const {
  ZelCfgRecallAttrs(*this, kGlonAttrs, *obj);
  return true;
}
