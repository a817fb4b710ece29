// The abstract servo drive and its idle shutdown.
#include "Zel4/Dev/zelservo.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "OS/clock.h"
#include "Zel4/Dev/zelcodes.h"

namespace {

// Signal numbers of the servo's table; 3, 5, 7 and 8 change their unit with the servo type, and 5
// and 8 their name too (SignalUnit, SignalName).
constexpr int kSigSetPoint = 3;
constexpr int kSigAccu = 5;
constexpr int kSigActual = 7;
constexpr int kSigTorque = 8;
constexpr int kSigMotorOn = 9;

// Parameter numbers added to those of ZelTrigDevice (MinVal, MaxVal and 3 to 5 come from the
// bases).
constexpr int kParClockWise = 7;
constexpr int kParIdle = 8;
constexpr int kParType = 9;
constexpr int kParRunLim = 10;
constexpr int kParStartLim = 11;
constexpr int kParTimeLim = 12;

// kRangeStart gives the range -2000..2000 set by the constructor; kRangeBound is the widest value
// MinVal and MaxVal accept.
constexpr double kRangeStart = 2000.0;
constexpr double kRangeBound = 1e100;
// Upper bounds of IdleTmOut (in s) and TrqTimeLim (in ms).
constexpr int32_t kIdleMax = 3600;
constexpr int32_t kTimeLimMax = 1000;
// Monitor cycles after construction until the run limit reaches the drive.
constexpr int32_t kFirstTorqueDelay = 10;

void PutDef(double* def, double* min, double* max, double d, double lo, double hi) {
  ZelDevice::PutParamDef(def, min, max, d, lo, hi);
}

}  // namespace

// ---------------------------------------------------------------- ShutdownAlarm

ShutdownAlarm::ShutdownAlarm(ZelServo& s) : AlarmJob(AlarmJobPriLo, "ShutdownAlarm"), servo(s) {}

// Cancel(0) waits for a running StartJob, so no job reaches the servo reference after the alarm
// goes.
ShutdownAlarm::~ShutdownAlarm() { Cancel(0); }

void ShutdownAlarm::SetAlarm(bool on) {
  // A negative time-out returns before arming or cancelling. For example, -1 leaves the motor on
  // indefinitely, while 20 arms the job for now + 20000 ms.
  const int32_t t = TimeOut();
  if (t < 0) return;
  if (on)
    Set(linuxHlpClockMs() + static_cast<uint32_t>(t) * 1000u);
  else
    Cancel(0);
}

// Runs on the low job thread and may race a writer's SetMotorOn(true).
void ShutdownAlarm::StartJob() { servo.SetMotorOn(false); }

// ---------------------------------------------------------------- ZelServo

const char ZelServo::kMotorOnName[] = "MotorOn";

ZelServo::ZelServo(const dstr& name, bool fixed, int signalLast, int paramLast)
    : ZelTrigDevice(name, fixed, signalLast, paramLast), trqDelay(kFirstTorqueDelay), idle(*this) {
  // trqDelay starts at kFirstTorqueDelay, so the tenth MonitorState call (the one that takes the
  // counter from 1 to 0) gives the drive the run limit.
  SetRange(-kRangeStart, kRangeStart);
}

ZelServo::~ZelServo() { StopServo(); }

void ZelServo::StopServo() {
  // The trigger job first: once it is gone nothing re-arms the idle alarm.
  Cancel(0);
  // Off the lists no MonitorState call reaches the drive; the idle alarm goes last, since nothing
  // left can re-arm it.
  LeaveLists();
  idle.Cancel(0);
}

bool ZelServo::IsServo(const ZelDevice* dev, bool byText) {
  if (dev == nullptr) return false;
  const char* n = dev->SignalName(kSigMotorOn);
  // Without byText only the very object kMotorOnName counts, so a device whose signal 9 uses
  // another "MotorOn" string is a servo only when compared by text.
  if (byText) return n != nullptr && std::strcmp(n, kMotorOnName) == 0;
  return n == kMotorOnName;
}

int32_t ZelServo::TypeUnit() const {
  switch (Type()) {
    case ServoPosition: return Accumulated(kUnitRpm);
    case ServoTorque: return kUnitNewtonMetre;
    default: return kUnitRpm;
  }
}

double ZelServo::GetValue(ZelServoType kind) const {
  switch (kind) {
    // posOffset comes from writes of Accu or Actual. For example, a drive position of 12.5 written
    // as 2.0 stores an offset of 10.5, and this read then gives 2.0.
    case ServoPosition: return GetPosition() - PositionOffset();
    case ServoTorque: return GetTorque(TrqGetActual);
    default: return GetVelocity();
  }
}

// Writes of 1, 4, 7 and 99 and of parameters 1, 2, 6 and 7 follow rules
// of state in code (Write, SetParam).
const ZelDeviceTables& ZelServo::ClassTables() {
  using S = ZelServo;
  static constexpr ZelSignalSpec signals[] = {
      {kSigEnable, "Enable", kUnitBoolean, ZelAccess::ReadWrite},
      {kSigConnect, "Connect", kUnitBoolean, ZelAccess::Read,
       {ZelGetBy<S, [](const S& s) { return (s.Flags() & ZelInOutDevice::kSelfBlock) == 0; }>}},
      {kSigSetPoint, "SetPoint", kUnitByRule, ZelAccess::ReadWrite, {ZelCall<&S::SetPoint>::Get}},
      {kSigAccu, kNameByRule, kUnitByRule, ZelAccess::ReadWrite,
       {ZelGetBy<S, [](const S& s) { return s.IsPositionServo() ? s.GetVelocity() : s.GetValue(ServoPosition); }>}},
      {kSigActual, "Actual", kUnitByRule, ZelAccess::ReadWrite, {ZelGetBy<S, [](const S& s) { return s.GetValue(s.Type()); }>}},
      {kSigTorque, kNameByRule, kUnitByRule, ZelAccess::Read,
       {ZelGetBy<S, [](const S& s) { return s.Type() == ServoTorque ? s.GetVelocity() : s.GetTorque(TrqGetActual); }>}},
      // IsServo knows a servo by this very text object.
      {kSigMotorOn, ZelServo::kMotorOnName, kUnitBoolean, ZelAccess::ReadWrite, {ZelCall<&S::GetMotorOn>::Get}},
  };
  static constexpr ZelParamSpec params[] = {
      {kParMinVal, "MinVal", kUnitOfValue, -kRangeStart, -kRangeBound, kRangeBound},
      {kParMaxVal, "MaxVal", kUnitOfValue, kRangeStart, -kRangeBound, kRangeBound},
      {kParClockWise, "ClockWise", kUnitBoolean, 0.0, 0.0, 1.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       {ZelCall<&S::GetDirection>::Get, ZelSetBy<S, [](S& s, double v) { s.SetDirection(v != 0.0); }>}},
      {kParIdle, "IdleTmOut", Accumulated(kUnitOnOff), 20.0, -1.0, kIdleMax, ZelRange::Fixed, ZelAccess::ReadWrite,
       {ZelGetBy<S, [](const S& s) { return s.idle.TimeOut(); }>}},
      {kParType, "ServoType", kUnitInteger, ServoVelocity, ServoVelocity, ServoTorque, ZelRange::Fixed, ZelAccess::ReadWrite,
       {ZelCall<&S::Type>::Get}},
      {kParRunLim, "TrqRunLim", kUnitNewtonMetre, 0.5, 0.0, 0.0, ZelRange::ByRule, ZelAccess::ReadWrite,
       {ZelField<&S::trqRunLim>::Get, ZelSetBy<S, [](S& s, double v) {
          // Adding one instead of storing lets a running countdown finish one cycle later. From 0
          // the counter becomes 1, so the next MonitorState sends the new run limit.
          s.trqRunLim.store(v, std::memory_order_release);
          s.trqDelay.fetch_add(1, std::memory_order_acq_rel);
        }>}},
      {kParStartLim, "TrqStartLim", kUnitNewtonMetre, 1.5, 0.0, 0.0, ZelRange::ByRule, ZelAccess::ReadWrite, ZelField<&S::trqStartLim>::Param},
      {kParTimeLim, "TrqTimeLim", kUnitMs, 100.0, 0.0, kTimeLimMax, ZelRange::Fixed, ZelAccess::ReadWrite, ZelField<&S::trqTimeLim>::Param},
  };
  // Signals and parameters not listed here are looked up in ZelTrigDevice's tables.
  static const ZelDeviceTables tables{signals, params, &ZelTrigDevice::ClassTables()};
  return tables;
}

int ZelServo::SignalUnit(int sig) const {
  switch (sig) {
    case kSigSetPoint:
    case kSigActual: return TypeUnit();
    case kSigAccu: return IsPositionServo() ? kUnitRpm : Accumulated(kUnitRpm);
    case kSigTorque: return Type() == ServoTorque ? kUnitRpm : kUnitNewtonMetre;
    default: return ZelTrigDevice::SignalUnit(sig);
  }
}

const char* ZelServo::SignalName(int sig) const {
  switch (sig) {
    case kSigAccu: return IsPositionServo() ? "Velocity" : "Accu";
    case kSigTorque: return Type() == ServoTorque ? "Velocity" : "Torque";
    default: return ZelTrigDevice::SignalName(sig);
  }
}

bool ZelServo::Write(int sig, double value, uint32_t time) {
  const bool position = IsPositionServo();
  switch (sig) {
    case kSigEnable: return ws_enable(value != 0.0);
    case kSigMotorOn: {
      // With an idle time-out of 0 the motor follows the enable switch, so MotorOn acts as Enable.
      if (idle.TimeOut() == 0) return ws_enable(value != 0.0);
      // A manual MotorOn is taken only on an enabled, idle servo; switching on arms the idle
      // alarm, so the motor goes off again after the time-out.
      if (!IsEnabled() || SetPoint() != 0.0) return false;
      const bool on = value != 0.0;
      idle.SetAlarm(on);
      SetMotorOn(on);
      return true;
    }
    case kSigActual:
      // Only a disabled position servo is calibrated through Actual; an enabled one passes on to
      // the base write.
      if (!position || IsEnabled()) break;
      posOffset.store(GetPosition() - value, std::memory_order_release);
      return true;
    case kSigAccu:
      if (position) break;
      posOffset.store(GetPosition() - value, std::memory_order_release);
      return true;
    default: break;
  }
  // Every other case, and refused calibrations, pass to ZelInOutDevice::Write.
  return ZelInOutDevice::Write(sig, value, time);
}

bool ZelServo::ws_enable(bool on) {
  // Asking for the current state succeeds without any action.
  if (IsEnabled() == on) return true;
  const bool position = IsPositionServo();
  bool result = true;
  if (position) {
    // A position servo keeps its own enable switch; the switch is stored first and taken back when
    // the blocking flags refuse.
    StoreEnabled(on);
    if (on) {
      // Only the blocking flags count here, not the owner's access test.
      if (!VerifyFlags(1.0, nullptr)) {
        StoreEnabled(false);
        result = false;
      } else {
        const double p = GetValue(ServoPosition);
        // A drive position outside MinVal..MaxVal becomes the stored set point.
        if (p < MinValue() || p > MaxValue()) setPoint.store(p, std::memory_order_release);
      }
    }
    NotifyEx(!IsEnabled(), 32, true);
  }
  // Disabling always switches the motor off; enabling switches it on only without an idle time-out
  // and only when enabling succeeded.
  if (!on)
    SetMotorOn(false);
  else if (idle.TimeOut() == 0 && result)
    SetMotorOn(true);
  if (!position) result = ZelInOutDevice::Write(kSigEnable, on ? 1.0 : 0.0, 0);
  return result;
}

void ZelServo::Notify(bool set, int bit) {
  NotifyEx(set, bit, IsPositionServo());
  // With a time-out of 0 the motor runs whenever the servo is enabled, so a blocking flag set on
  // an enabled servo disables it.
  if (set && IsEnabled() && idle.TimeOut() == 0) Write(kSigEnable, 0.0, 0);
}

double ZelServo::RangeTrunc(double value) {
  if (IsPositionServo()) return value;
  return ZelTrigDevice::RangeTrunc(value);
}

bool ZelServo::DefParam(int par, double* def, double* min, double* max) const {
  switch (par) {
    case kParRunLim:
      // The run limit ranges from 0 to the smaller of the drive's maximum and the start limit. For
      // example, a maximum of 3.0 and a start limit of 1.5 give 0..1.5.
      PutDef(def, min, max, 0.5, 0.0,
             std::min(GetTorque(TrqGetMax), trqStartLim.load(std::memory_order_acquire)));
      return true;
    case kParStartLim:
      // The start limit ranges from the run limit (at least 0) to the drive's maximum.
      PutDef(def, min, max, 1.5, std::max(trqRunLim.load(std::memory_order_acquire), 0.0),
             GetTorque(TrqGetMax));
      return true;
    default: return ZelTrigDevice::DefParam(par, def, min, max);
  }
}

bool ZelServo::SetParam(int par, double value) {
  const bool position = IsPositionServo();
  switch (par) {
    case kParMinVal:
      // A new minimum must lie below the maximum and is refused on an enabled position servo; the
      // result is whether the stored value now equals the request.
      if (value < MaxValue() && !(position && IsEnabled())) SetMinValue(value);
      return MinValue() == value;
    case kParMaxVal:
      if (value > MinValue() && !(position && IsEnabled())) SetMaxValue(value);
      return MaxValue() == value;
    case kParIdle: {
      const int32_t t = ZelTrunc32(value);
      // A position servo takes only a time-out of 0.
      if (position && t != 0) return false;
      idle.SetAlarm(false);
      idle.SetTimeOut(t);
      // On an idle servo the new time-out takes effect at once. On a position servo t is 0 here,
      // so the MotorOn write goes to ws_enable(false).
      if (SetPoint() == 0.0) {
        if (!position)
          idle.SetAlarm(true);
        else
          Write(kSigMotorOn, 0.0, 0);
      }
      return true;
    }
    case kParType: {
      const int32_t n = ZelTrunc32(value);
      // The type changes only while the set point is 0, within 0..2, and when the drive takes it;
      // a position servo then has no idle time-out. Asking for the current type returns true.
      if (SetPoint() == 0.0 && n != Type() && n >= ServoVelocity && n <= ServoTorque) {
        const ZelServoType t = static_cast<ZelServoType>(n);
        if (SetServoType(t)) {
          type.store(t, std::memory_order_release);
          if (t == ServoPosition) {
            idle.SetAlarm(false);
            idle.SetTimeOut(0);
          }
        }
      }
      return Type() == n;
    }
    default: return ZelTrigDevice::SetParam(par, value);
  }
}

void ZelServo::MonitorState() {
  int32_t d = trqDelay.load(std::memory_order_acquire);
  // The compare-exchange loop decrements only while the counter is positive, and it does not lose
  // a concurrent increment from the TrqRunLim setter; at 0 nothing happens.
  while (d > 0 && !trqDelay.compare_exchange_weak(d, d - 1, std::memory_order_acq_rel)) {
  }
  if (d == 1) SetTorque(TrqSetLimit, trqRunLim.load(std::memory_order_acquire));
}

void ZelServo::TrigSet(double value, uint32_t time) {
  // The motor runs before a first non-zero set point is timed in.
  if (value != 0.0 && SetPoint() == 0.0) {
    idle.SetAlarm(false);
    SetMotorOn(true);
  }
  ZelTrigDevice::TrigSet(value, time);
}

void ZelServo::TrigNow(double value) {
  const double old = SetPoint();
  // An unchanged set point leaves the drive, the motor and the alarm alone.
  if (value == old) return;
  const ZelServoType t = Type();
  if (t == ServoPosition) {
    // The owner bit does not stop the motor. When the motor should stop, only the idle alarm is
    // armed, so the motor goes off after the time-out.
    const bool run = IsEnabled() && (Flags() & ZelInOutDevice::kBlockMask & ~ZelInOutDevice::kOwnerBit) == 0;
    if (GetMotorOn() != run) {
      if (run) {
        idle.SetAlarm(false);
        SetMotorOn(true);
      } else {
        idle.SetAlarm(true);
      }
    }
  } else if ((value == 0.0) != (old == 0.0)) {
    if (value == 0.0) {
      idle.SetAlarm(true);
    } else {
      idle.SetAlarm(false);
      SetMotorOn(true);
    }
  }
  if (t == ServoVelocity && value != 0.0) {
    SetTorque(TrqSetLimit, trqStartLim.load(std::memory_order_acquire));
    const int32_t period = std::max<int32_t>(MonitorRate(), 1);
    // The start limit holds for TrqTimeLim in monitor cycles, at least one. For example, 100 ms at
    // a rate of 30 gives 3 cycles, and at a rate of 200 gives 1 cycle.
    trqDelay.store(std::max<int32_t>(trqTimeLim.load(std::memory_order_acquire) / period, 1),
                   std::memory_order_release);
  }
  setPoint.store(value, std::memory_order_release);
  switch (t) {
    case ServoPosition: SetPosition(value); break;
    case ServoTorque: SetTorque(TrqSetPoint, value); break;
    default: SetVelocity(value); break;
  }
}
