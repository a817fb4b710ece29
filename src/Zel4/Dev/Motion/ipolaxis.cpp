// Interpolation axes over servos and manipulators, and the manipulator.
#include "Zel4/Dev/Motion/ipolaxis.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "Zel4/Dev/zelcfgkeys.h"
#include "Zel4/Dev/zelelog.h"
#include "Zel4/Dev/zelservo.h"

namespace {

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

constexpr int kParVelMax = 7;
constexpr int kParAccMax = 8;
constexpr int kParRotary = 9;
constexpr int kParGearFac = 10;
constexpr int kParamLast = 10;

constexpr int kOutputConn = 2;
constexpr int kFirstChildConn = 3;
constexpr int kOwnerForced = static_cast<int>(ZelDevice::ConnOwnerReq) | 1;
constexpr double kBound = 1e100;
constexpr double kNear = 0.1;

const char* const kCartNames[IpolAxis::kMaxAxes] = {"AxisX", "AxisY", "AxisZ", "AngleA", "AngleB", "AngleC"};
const char* const kJointNames[IpolManip::kMaxJoints] = {"Axis1", "Axis2", "Axis3", "Axis4", "Axis5", "Axis6"};

IpolManip* AsManip(ZelDevice* dev) {
  if (dev == nullptr) return nullptr;
  const char* s4 = dev->SignalName(4);
  if (s4 == nullptr || std::strcmp(s4, kJointNames[0]) != 0) return nullptr;
  return dynamic_cast<IpolManip*>(dev);
}

int AxesOf(ZelDevice* dev) {
  IpolManip* m = AsManip(dev);
  return m != nullptr ? m->Joints() : 0;
}

double Norm3(const double* v, int n) {
  double s = 0.0;
  for (int k = 0; k < n && k < 3; ++k) s += v[k] * v[k];
  return std::sqrt(s);
}

int32_t Period() {
  const int32_t r = ZelInputDevice::MonitorRate();
  return r > 0 ? r : 1;
}

}  // namespace

// ================================================================ IpolAxis

const char IpolAxis::kRangeFlagName[] = "RangeErr";

const char* IpolAxis::CartName(int k) { return k >= 0 && k < kMaxAxes ? kCartNames[k] : nullptr; }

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

IpolAxis::IpolAxis(const dstr& name, IpolAxis* p, int k)
    : ZelInOutDevice(name, false, 15, kParamLast), mode(ChildMode), parent(p), index(k) {
  Init();
}

void IpolAxis::Init() {
  // A range failure blocks the axis through this named flag (an alarm flag:
  // "zel stat" and "why" name it).
  rangeFlag = Negotiate(17, kRangeFlagName);
  if (mode == ChildMode) {
    SetRange(-kBound, kBound);
    rotary.store(index >= 3);
  }
}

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

IpolAxis::~IpolAxis() {
  if (mode != ChildMode && connected.load()) Output()->SetConnection(kOwnerForced, this, 0);
  for (int k = 0; k < nChild; ++k) {
    ZelDevice::Destroy(child[k]);
  }
}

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

bool IpolAxis::IsJoint() const {
  return mode == ServoMode && dynamic_cast<IpolManip*>(Owner()) != nullptr;
}

uint32_t IpolAxis::Status() const { return ZelInOutDevice::Status(); }

// ---------------------------------------------------------------- connect, motor

bool IpolAxis::ws_connect(bool on) {
  ZelDevice* out = Output();
  if (on) {
    Notify(true, 2);
    connected.store(true);
    Notify(false, 0);
    if (!out->SetConnection(kOwnerForced, this, kOutputConn)) Notify(true, 0);
    return (Flags() & kSelfBlock) == 0;
  }
  Notify(true, 2);
  Notify(true, 0);
  connected.store(false);
  out->SetConnection(kOwnerForced, this, 0);
  return true;
}

bool IpolAxis::ws_motor(bool on) {
  if (mode == ChildMode) return false;
  if (on == motor.load()) return true;
  if (on) {
    if (!VerifyFlagsOnly()) return false;
    if (!Output()->Write(kSigEnable, 1.0, 0)) return false;
    motor.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * Period()));
    return true;
  }
  Output()->Write(kSigEnable, 0.0, 0);
  motor.store(false);
  path->SetMove(false);
  return true;
}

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
  if (mode != ServoMode) return false;
  if (path->Pending() > 1) ZelElog::Send(ZelElog::Error, ZelElog::AxisRefused, this, kSigSetPos);
  if (!CheckRange(value)) return false;
  TrigSet(value, time);
  return true;
}

void IpolAxis::TrigSet(double value, uint32_t time) {
  setPos.store(value);
  path->AddTargetPos(&value);
  if (ZelDevice* m = Mirror()) m->TrigWrite(value, time);
}

void IpolAxis::DirectWrite(double value) {
  // Blocking drives an output to zero; an axis stays where it is.
  if (notifying.load() > 0) return;
  if (IsJoint()) {
    if (IsBlocked() || !CheckRange(value)) return;
    setPos.store(value);
    SendNow(value);
    return;
  }
  if (path) path->SetMove(false);
}

void IpolAxis::SendNow(double value) {
  if (!motor.load()) return;
  UpdateReference(value, Period());
  Output()->DirectWrite(value / gearFac.load());
  if (ZelDevice* m = Mirror()) m->DirectWrite(value);
}

bool IpolAxis::SetSpeedValue(double value) {
  if (std::isnan(value)) return false;
  const double v = std::clamp(value, 0.0, 100.0);
  path->SetSpeed(static_cast<int32_t>(v));
  return true;
}

// ---------------------------------------------------------------- signals

// The table describes a servo-mode axis; a manipulator-mode axis swaps
// signals 3 and 8. Positions and speeds are in mm (mm/s), or in degrees
// (degrees/s) for a rotary axis. The Cartesian axes 16 + k exist only with
// their children: they stay out of the table, so a number beyond them keeps
// the base's answer.
namespace {
constexpr ZelSignalSpec kAxisSignals[] = {
    {kSigEnable, "Enable", kUnitBoolean, ZelAccess::ReadWrite},
    {kSigConnect, "Connect", kUnitBoolean, ZelAccess::ReadWrite},
    {kSigSetPos, "SetPos", kUnitByRule, ZelAccess::ReadWrite},
    {kSigActPos, "ActPos", kUnitByRule, ZelAccess::ReadWrite},
    {kSigMove, "Move", kUnitBoolean, ZelAccess::ReadWrite},
    {kSigInPos, "InPos", kUnitBoolean, ZelAccess::Read},
    {kSigSpeed, "Speed", kUnitPercent, ZelAccess::ReadWrite},
    {kSigPaths, "Paths", kUnitInteger, ZelAccess::Read},
    {kSigPosDev, "PosDev", kUnitByRule, ZelAccess::Read},
    {kSigRefPos, "RefPos", kUnitByRule, ZelAccess::Read},
    {kSigRefVel, "RefVel", kUnitByRule, ZelAccess::Read},
    {kSigActVel, "ActVel", kUnitByRule, ZelAccess::Read},
};
// The limits take the position unit, "VelMax" the speed unit; "Rotary" and
// "GearFac" are defined in servo mode only.
constexpr ZelParamSpec kAxisParams[] = {
    {kParMinVal, "MinVal", kUnitByRule, -kBound, -kBound, kBound},
    {kParMaxVal, "MaxVal", kUnitByRule, kBound, -kBound, kBound},
    {kParVelMax, "VelMax", kUnitByRule, 100.0, 0.0, 10000.0},
    {kParAccMax, "AccMax", kUnitRealNumber, 100.0, 1.0, 10000.0},
    {kParRotary, "Rotary", kUnitBoolean, 0.0, 0.0, 0.0, ZelRange::ByRule},
    {kParGearFac, "GearFac", kUnitRealNumber, 0.0, 0.0, 0.0, ZelRange::ByRule},
};
}  // namespace

const ZelDeviceTables& IpolAxis::ClassTables() {
  static const ZelDeviceTables tables{kAxisSignals, kAxisParams, &ZelInOutDevice::ClassTables()};
  return tables;
}

int IpolAxis::SignalUnit(int sig) const {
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

bool IpolAxis::Read(int sig, double* value) const {
  if (mode == ManipMode && (sig == kSigSetPos || sig == kSigMove)) sig = sig == kSigSetPos ? kSigMove : kSigSetPos;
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
  double v;
  switch (sig) {
    case kSigEnable: v = MotorOn() ? 1.0 : 0.0; break;
    case kSigConnect: v = IsBlocked() ? 0.0 : 1.0; break;
    case kSigSetPos: v = SetPos(); break;
    case kSigActPos:
      v = ActPos();
      // A joint is out of the monitor pass: its actual position is read
      // from the servo at once.
      if (IsJoint() && !IsMonitored() && !IsBlocked()) {
        double r = 0.0;
        if (!ZelDevice::ReadInput(Output(), kSigActPos, &r)) return false;
        v = r * gearFac.load();
      }
      break;
    case kSigMove: v = path->Move() ? 1.0 : 0.0; break;
    case kSigInPos:
      v = path->Move() && path->Pending() == 0 && std::fabs(posDev.load()) < kNear && std::fabs(actVel.load()) < kNear
              ? 1.0
              : 0.0;
      break;
    case kSigSpeed: v = path->Speed(); break;
    case kSigPaths: v = path->Pending(); break;
    case kSigPosDev: v = posDev.load(); break;
    case kSigRefPos: v = RefPos(); break;
    case kSigRefVel: v = refVel.load(); break;
    case kSigActVel: v = actVel.load(); break;
    default:
      if (sig >= kSigCart && sig < kSigCart + nChild) {
        v = child[sig - kSigCart]->SetPos();
        break;
      }
      if (sig > kSigActVel && sig < 67) return false;
      if (sig >= 4 && sig <= 6) return false;
      return ZelInOutDevice::Read(sig, value);
  }
  PutValue(value, v);
  return true;
}

bool IpolAxis::Write(int sig, double value, uint32_t time) {
  if (mode == ChildMode) return false;
  if (mode == ManipMode && (sig == kSigSetPos || sig == kSigMove)) sig = sig == kSigSetPos ? kSigMove : kSigSetPos;
  switch (sig) {
    case kSigEnable: return ws_motor(value != 0.0);
    case kSigConnect:
      if (value != 0.0) {
        // Connecting again also releases a range block (of the children
        // in manipulator mode).
        Notify(false, rangeFlag);
        for (int k = 0; k < nChild; ++k) child[k]->Notify(false, child[k]->rangeFlag);
      }
      if (mode != ServoMode) return value != 0.0;
      return ws_connect(value != 0.0);
    case kSigSetPos:
      if (mode != ServoMode) return false;
      if (std::isnan(value) || !VerifyFlags(value, &time)) return false;
      return TrigWrite(value, time);
    case kSigActPos: {
      if (mode != ServoMode || IsBlocked()) return ZelInOutDevice::Write(sig, value, time);
      if (value < MinValue() || value > MaxValue()) return false;
      return Output()->Write(kSigActPos, value / gearFac.load(), time);
    }
    case kSigMove:
      if (!MotorOn()) {
        path->SetMove(false);
        return false;
      }
      path->SetMove(value != 0.0);
      return true;
    case kSigSpeed: return SetSpeedValue(value);
    default: break;
  }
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
  return false;
}

// ---------------------------------------------------------------- connections

bool IpolAxis::SetConnection(int conn, ZelDevice* dev, int peerConn) {
  if (conn == 1 || conn == kOwnerForced) {
    const bool ok = ZelInOutDevice::SetConnection(conn, dev, peerConn);
    // A joint of a manipulator is driven by the manipulator's axis.
    if (ok && mode == ServoMode) EnableMonitor(dynamic_cast<IpolManip*>(Owner()) == nullptr);
    return ok;
  }
  if (conn != kOutputConn || mode == ChildMode) return ZelInOutDevice::SetConnection(conn, dev, peerConn);
  const bool wasConnected = connected.load();
  if (wasConnected) Output()->SetConnection(kOwnerForced, this, 0);
  outputDev = dev;
  outputSig = peerConn;
  if (Output() == &ZelDevice::DummyDevice) InitOutput(dev, peerConn);
  if (wasConnected) ws_connect(true);
  if (mode == ManipMode)
    SetRange(0.0, 1.0);
  else
    SetRange(-kBound, kBound);
  return true;
}

ZelDevice* IpolAxis::GetConnection(int conn, const char** name, int* peerConn) {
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
  switch (par) {
    case kParMinVal:
    case kParMaxVal: return SignalUnit(mode == ManipMode ? kSigMove : kSigSetPos);
    case kParVelMax: return SignalUnit(kSigRefVel);
    default: return ZelInOutDevice::ParamUnit(par);
  }
}

bool IpolAxis::StepLimit(int par, double* value) const {
  if (mode == ChildMode) {
    Path* p = parent->GetPath();
    return par == kParVelMax ? p->AxisVel(index, value) : p->AxisAcc(index, value);
  }
  *value = par == kParVelMax ? path->GlobalVel() : path->GlobalAcc();
  return true;
}

bool IpolAxis::SetStepLimit(int par, double value) {
  if (mode == ChildMode) {
    Path* p = parent->GetPath();
    return par == kParVelMax ? p->SetAxisVel(index, value) : p->SetAxisAcc(index, value);
  }
  return par == kParVelMax ? path->SetGlobalVel(value) : path->SetGlobalAcc(value);
}

bool IpolAxis::GetParam(int par, double* value) const {
  double v;
  switch (par) {
    case kParVelMax:
    case kParAccMax:
      if (!StepLimit(par, &v)) return false;
      break;
    case kParRotary: v = rotary.load() ? 1.0 : 0.0; break;
    case kParGearFac: v = gearFac.load(); break;
    default: return ZelInOutDevice::GetParam(par, value);
  }
  PutValue(value, v);
  return true;
}

bool IpolAxis::DefParam(int par, double* def, double* min, double* max) const {
  switch (par) {
    case kParRotary: return mode == ServoMode && PutParamDef(def, min, max, 0.0, 0.0, 1.0);
    case kParGearFac: return mode == ServoMode && PutParamDef(def, min, max, 1.0, 0.0, kBound);
    default: return ZelInOutDevice::DefParam(par, def, min, max);
  }
}

bool IpolAxis::SetParam(int par, double value) {
  if (std::isnan(value)) return false;
  switch (par) {
    case kParMinVal:
    case kParMaxVal: {
      if (!ParamInRange(par, value)) return false;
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
    case kParVelMax:
    case kParAccMax: return SetStepLimit(par, value);
    case kParRotary:
      if (mode != ServoMode) return false;
      rotary.store(value != 0.0);
      return true;
    case kParGearFac:
      // A gear factor of 0 would send infinite positions to the servo.
      if (mode != ServoMode || MotorOn() || !std::isfinite(value) || value <= 0.0) return false;
      gearFac.store(value);
      DeriveRange();
      return true;
    default:
      if (par >= 3 && par <= 6 && MotorOn()) return false;
      return ZelInOutDevice::SetParam(par, value);
  }
}

void IpolAxis::DeriveRange() {
  ZelDevice* out = Output();
  if (out == &ZelDevice::DummyDevice) return;
  double v;
  for (int par : {kParMinVal, kParMaxVal})
    if (out->GetParam(par, &v)) OnParamChanged(out, par, v);
}

void IpolAxis::OnParamChanged(const ZelDevice* dev, int par, double value) {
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
  const double old = ActPos();
  const double ref = RefPos();
  posDev.store(reading - ref);
  const double now = std::fabs(reading - ref) < kNear ? ref : reading;
  actPos.store(now);
  actVel.store(((now - old) * 1000.0 / ms + actVel.load()) / 2.0);
}

void IpolAxis::UpdateReference(double ref, int32_t ms) {
  refVel.store((ref - RefPos()) * 1000.0 / ms);
  refPos.store(ref);
}

void IpolAxis::MonitorState() {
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
  if (!IsBlocked()) {
    double r = 0.0;
    if (!ZelDevice::ReadInput(out, kSigActPos, &r)) r = 0.0;
    UpdateActual(r * g, ms);
  }
  ZelDevice* m = Mirror();
  if (MotorOn()) {
    double ref = RefPos();
    path->MoveStep(ms, &ref);
    UpdateReference(ref, ms);
    out->DirectWrite(ref / g);
    if (m != nullptr) m->DirectWrite(ref);
    return;
  }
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
  if (!IsBlocked()) {
    const bool ok = manip->GetActPos(cycleVec);
    for (int k = 0; k < n; ++k) child[k]->UpdateActual(ok ? cycleVec[static_cast<size_t>(k)] : 0.0, ms);
  }
  for (int k = 0; k < n; ++k) {
    dev[k] = child[k]->posDev.load();
    vel[k] = child[k]->actVel.load();
  }
  posDev.store(Norm3(dev, n));
  actVel.store(Norm3(vel, n));
  double ref[kMaxAxes];
  const bool on = MotorOn();
  if (on) {
    path->MoveStep(ms, ref);
  } else {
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
  refVel.store(Norm3(step, n) * 1000.0 / ms);
  if (!on) {
    path->ResetStartPos(ref);
    return;
  }
  for (int k = 0; k < n; ++k) cycleVec[static_cast<size_t>(k)] = ref[k];
  manip->SetRefStep(cycleVec);
}

// ================================================================ IpolManip

const char* IpolManip::AxisName(int k) { return k >= 0 && k < kMaxJoints ? kJointNames[k] : nullptr; }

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
  NotifyEx(true, 0, false);
  for (int k = 0; k < n; ++k) {
    ZelDevice* d = given[k];
    if (d == nullptr) continue;
    if (ZelServo::IsServo(d, false)) {
      madeJoint[k] = ZelDevice::Make<IpolAxis>(base + dstr(kJointNames[k]), d, 3);
      joint[k] = madeJoint[k];
    } else if (dynamic_cast<IpolAxis*>(d) != nullptr) {
      joint[k] = d;
    }
  }
  ws_connect(true);
  ws_motor_on(false);
  cart = ZelDevice::Make<IpolAxis>(base, this, 3);
}

IpolManip::~IpolManip() {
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
namespace {
constexpr ZelSignalSpec kManipSignals[] = {
    {kSigEnable, "Enable", kUnitBoolean, ZelAccess::ReadWrite},
    {kSigConnect, "Connect", kUnitBoolean, ZelAccess::Read},
};
}  // namespace

const ZelDeviceTables& IpolManip::ClassTables() {
  static const ZelDeviceTables tables{kManipSignals, {}, &ZelInOutDevice::ClassTables()};
  return tables;
}

int IpolManip::SignalUnit(int sig) const {
  if (sig >= kSigFirstJoint && sig < kSigFirstJoint + n) return joint[sig - kSigFirstJoint]->SignalUnit(kSigValue);
  return ZelInOutDevice::SignalUnit(sig);
}

const char* IpolManip::SignalName(int sig) const {
  if (sig >= kSigFirstJoint && sig < kSigFirstJoint + n) return kJointNames[sig - kSigFirstJoint];
  return ZelInOutDevice::SignalName(sig);
}

bool IpolManip::Read(int sig, double* value) const {
  switch (sig) {
    case kSigEnable: PutValue(value, MotorOn() ? 1.0 : 0.0); return true;
    case kSigConnect: PutValue(value, IsBlocked() ? 0.0 : 1.0); return true;
    default: break;
  }
  if (sig >= kSigFirstJoint && sig < kSigFirstJoint + n)
    return ZelDevice::ReadInput(joint[sig - kSigFirstJoint], kSigValue, value);
  if (sig == kSigValue) return false;
  return ZelInOutDevice::Read(sig, value);
}

bool IpolManip::Write(int sig, double value, uint32_t) {
  if (sig == kSigEnable) return ws_motor_on(value != 0.0);
  return false;
}

ZelDevice* IpolManip::GetConnection(int conn, const char** name, int* peerConn) {
  if (conn >= 2 && conn < 2 + n) {
    if (name != nullptr) *name = kJointNames[conn - 2];
    if (peerConn != nullptr) *peerConn = 3;
    return joint[conn - 2];
  }
  return ZelInOutDevice::GetConnection(conn, name, peerConn);
}

bool IpolManip::ws_connect(bool on) {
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
  if (on && IsBlocked()) {
    VerifyFlagsOnly();
    return false;
  }
  if (on == motor.load()) return true;
  bool ok = true;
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
  if (IsBlocked() && motor.load()) {
    for (int k = 0; k < n; ++k) joint[k]->Write(1, 0.0, 0);
    motor.store(false);
  }
}

// The first n elements of v := m * (those elements), on the stack: the
// regulator calls this every cycle and must not allocate. The sums run in
// the order and with the fused steps of MatMulXpr, so results are the same.
static void MulHead(const miniMat<double>& m, miniVec<double>& v, int n) {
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
  if (v.size() < static_cast<size_t>(n)) return false;
  for (int k = 0; k < n; ++k) {
    double p = 0.0;
    if (!ZelDevice::ReadInput(joint[k], 7, &p)) return false;
    v[static_cast<size_t>(k)] = p;
  }
  return ForwardKinematic(v);
}

bool IpolManip::SetRefStep(miniVec<double>& v) {
  if (!InverseKinematic(v)) return false;
  for (int k = 0; k < n; ++k) joint[k]->DirectWrite(v[static_cast<size_t>(k)]);
  return true;
}

GlonIpol::GlonIpol(const dstr& name, ZelDevice* axis1, ZelDevice* axis2)
    : IpolManip(name, std::array<ZelDevice*, 2>{axis1, axis2}.data(), 2) {}

// ================================================================ keywords

template <>
const char* const CfgType<IpolAxis>::TypeName = "IPOLAXIS";

namespace {
constexpr ZelCfgAttr<IpolAxis> kAxisAttrs[] = {
    {"use_output", ZelCfgKind::SignalRefText,
     [](const IpolAxis& a) { return ZelCfgValue::Of(a.Configured(), a.ConfiguredSignal()); }, 0, "dev not found"},
};
}  // namespace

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
