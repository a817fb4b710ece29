// The deviation alarm and its configuration keyword.
#include "Zel4/Dev/Alarms/deviationalarm.h"

#include <cmath>

#include "OS/clock.h"
#include "Zel4/Dev/Alarms/alarmutil.h"
#include "Zel4/Dev/zelcfgkeys.h"
#include "Zel4/Dev/zelelog.h"
#include "Zel4/Sup/connect.h"

namespace {
constexpr int kReleaseMark = 128;
constexpr int kNegotiateCode = 17;
constexpr int kSigAccu = 5;
constexpr int kDefaultActual = 7;
constexpr int32_t kMsMax = 10000;
constexpr int32_t kCounterMax = 0x3FFFFFFF;

enum : int32_t { Good = 0, WarnLow = 1, WarnHigh = 2, TooLow = 3, TooHigh = 4, NoSignal = 5 };

int32_t Inc(std::atomic<int32_t>& c) {
  const int32_t v = c.load();
  const int32_t n = v < kCounterMax ? v + 1 : v;
  c.store(n);
  return n;
}
}  // namespace

DeviationAlarm::DeviationAlarm(const dstr& name, ZelDevice* sup, int supSig, ZelDevice* act, int actSig)
    : AlarmDevice(CtorDelay(name), sup, kSignalLast, kParamLast),
      supSignal(sup != nullptr ? supSig : 3),
      actual(act != nullptr ? act : Target()),
      actSignal(act != nullptr ? actSig : kDefaultActual),
      ownInput(act != nullptr) {
  const uint32_t now = linuxHlpClockMs();
  spTime.store(now);
  fbkTime.store(now);
  absLimit.store(alarms::RangeParam(Target(), 2));
  // The set point connection is made while no handle is held, so that the
  // alarm is taken as the owner of its signal 3 and gets each set point
  // through DirectWrite/TrigWrite.
  if (sup != nullptr) Connection::Create(sup, supSignal, this, 3, false, nullptr);
  if (sup != nullptr) {
    const int h = sup->Negotiate(kNegotiateCode, Name());
    if (h > 0) handle.store(h);
  }
  Write(1, 1.0, now);
  CtorFinalize();
}

DeviationAlarm::~DeviationAlarm() {
  Withdraw();
  Unlist();
  const int h = handle.exchange(-1);
  if (h > 0) Target()->Negotiate(h | kReleaseMark, nullptr);
}

const char* DeviationAlarm::SignalName(int sig) const {
  switch (sig) {
    case 3: return "Active";
    case 4: return "DevTooHi";
    case 5: return "DevTooLo";
    case 6: return "DevWarnHi";
    case 7: return "DevWarnLo";
    case 8: return "NoSignal";
    default: return AlarmDevice::SignalName(sig);
  }
}

int DeviationAlarm::SignalUnit(int sig) const {
  return sig >= 3 && sig <= kSignalLast ? kUnitOnOff : AlarmDevice::SignalUnit(sig);
}

bool DeviationAlarm::Read(int sig, double* value) const {
  const int32_t s = LatchedState();
  bool on;
  switch (sig) {
    case 3: on = s >= TooLow; break;
    case 4: on = s == TooHigh; break;
    case 5: on = s == TooLow || s == NoSignal; break;
    case 6: on = s == WarnHigh || s == TooHigh; break;
    case 7: on = s == WarnLow || s == TooLow || s == NoSignal; break;
    case 8: on = s == NoSignal; break;
    default: return AlarmDevice::Read(sig, value);
  }
  PutValue(value, on ? 1.0 : 0.0);
  return true;
}

bool DeviationAlarm::Write(int sig, double value, uint32_t) {
  if (sig == 1) {
    SetPeriod(value != 0.0 ? alarms::kCheckPeriodMs : 0);
    const int h = handle.load();
    if (h > 0) Target()->Notify(false, h);
    current.store(Good);
    return true;
  }
  if (sig >= 3 && sig <= kSignalLast) {
    latched.store(current.load());
    return true;
  }
  return false;
}

bool DeviationAlarm::SetConnection(int conn, ZelDevice* dev, int peerConn) {
  if ((conn & ~static_cast<int>(ConnOwnerReq)) == 1) return handle.load() <= 0;
  if ((conn == kTargetConn || conn == kActualConn) && dev != nullptr && ClosesCircle(dev)) return false;
  if (conn == kTargetConn) {
    if (peerConn != supSignal || !alarms::Readable(dev, peerConn)) return false;
    AlarmDevice::SetConnection(conn, dev, kTargetSignal);
    absLimit.store(alarms::RangeParam(dev, 2));
    return true;
  }
  return AlarmDevice::SetConnection(conn, dev, peerConn);
}

ZelDevice* DeviationAlarm::GetConnection(int conn, const char** name, int* peerConn) {
  if (conn == kTargetConn) {
    ZelDevice* t = AlarmDevice::GetConnection(conn, name, peerConn);
    const bool basic = actual == t && supSignal == 3 && actSignal == kDefaultActual;
    if (name != nullptr) *name = basic ? "Target" : "Supervise";
    if (peerConn != nullptr) *peerConn = supSignal;
    return t;
  }
  if (conn == kActualConn && !(actual == Target() && supSignal == 3 && actSignal == kDefaultActual)) {
    if (name != nullptr) *name = "Actual";
    if (peerConn != nullptr) *peerConn = actSignal;
    return actual;
  }
  return AlarmDevice::GetConnection(conn, name, peerConn);
}

// ---------------------------------------------------------------- parameters

const char* DeviationAlarm::ParamName(int par) const {
  switch (par) {
    case 3: return "HoldOff";
    case 4: return "ErrTime";
    case 5: return "AbsLimit";
    case 6: return "RelLimit";
    case 7: return "WarnLimit";
    case 8: return "Notify";
    case 9: return "ZeroSup";
    case 10: return "FbkHoldOff";
    default: return AlarmDevice::ParamName(par);
  }
}

int DeviationAlarm::ParamUnit(int par) const {
  switch (par) {
    case 3:
    case 4:
    case 10: return kUnitMs;
    case 5: return Target()->SignalUnit(supSignal);
    case 6:
    case 7: return kUnitPercent;
    case 8:
    case 9: return kUnitBoolean;
    default: return AlarmDevice::ParamUnit(par);
  }
}

bool DeviationAlarm::GetParam(int par, double* value) const {
  double v;
  switch (par) {
    case 3: v = holdOff.load(); break;
    case 4: v = static_cast<double>(errCount.load()) * alarms::kCheckPeriodMs; break;
    case 5: v = absLimit.load(); break;
    case 6: v = relLimit.load() * 100.0; break;
    case 7: v = warnLimit.load() * 100.0; break;
    case 8:
      if (handle.load() <= 0) return AlarmDevice::GetParam(par, value);
      v = notify.load() ? 1.0 : 0.0;
      break;
    case 9: v = zeroSup.load() ? 1.0 : 0.0; break;
    case 10: v = fbkHoldOff.load(); break;
    default: return AlarmDevice::GetParam(par, value);
  }
  PutValue(value, v);
  return true;
}

bool DeviationAlarm::DefParam(int par, double* def, double* min, double* max) const {
  switch (par) {
    case 3:
    case 10: return PutParamDef(def, min, max, 200.0, 0.0, kMsMax);
    case 4: return PutParamDef(def, min, max, 0.0, 0.0, kMsMax);
    case 5: {
      const double hi = alarms::RangeParam(Target(), 2);
      return PutParamDef(def, min, max, hi, 0.0, hi);
    }
    case 6:
    case 7: return PutParamDef(def, min, max, 100.0, 0.0, 100.0);
    case 8:
      if (handle.load() <= 0) return AlarmDevice::DefParam(par, def, min, max);
      return PutParamDef(def, min, max, 0.0, 0.0, 1.0);
    case 9: return PutParamDef(def, min, max, 1.0, 0.0, 1.0);
    default: return AlarmDevice::DefParam(par, def, min, max);
  }
}

bool DeviationAlarm::SetParam(int par, double value) {
  switch (par) {
    case 3:
    case 4:
    case 10:
      if (!(value >= 0.0 && value <= kMsMax)) return false;
      if (par == 3) holdOff.store(static_cast<int32_t>(value));
      if (par == 10) fbkHoldOff.store(static_cast<int32_t>(value));
      if (par == 4) errCount.store(static_cast<int32_t>(value) / alarms::kCheckPeriodMs);
      return true;
    case 5: absLimit.store(value); return true;
    case 6: relLimit.store(value / 100.0); return true;
    case 7: warnLimit.store(value / 100.0); return true;
    case 8:
      if (handle.load() <= 0) return false;
      notify.store(value != 0.0);
      return true;
    case 9: zeroSup.store(value != 0.0); return true;
    default: return AlarmDevice::SetParam(par, value);
  }
}

// ---------------------------------------------------------------- set point

void DeviationAlarm::DirectWrite(double value) { TrigWrite(value, linuxHlpClockMs()); }

bool DeviationAlarm::TrigWrite(double value, uint32_t time) {
  if (value == setPoint.load()) return true;
  setPoint.store(value);
  spTime.store(time);
  warnCounter.store(0);
  alarmCounter.store(0);
  if (value != 0.0) {
    const int32_t c = current.load();
    latched.store(c < TooLow ? Good : c);
  }
  return true;
}

// ---------------------------------------------------------------- check

int32_t DeviationAlarm::Count(int32_t r) {
  const int32_t n = errCount.load();
  if (r == Good) {
    warnCounter.store(0);
    alarmCounter.store(0);
    return Good;
  }
  if (r == WarnLow || r == WarnHigh) return Inc(warnCounter) > n ? r : Good;
  const int32_t w = Inc(warnCounter);
  const int32_t a = Inc(alarmCounter);
  return w > n && a > n ? r : Good;
}

void DeviationAlarm::CheckState(int32_t) {
  const uint32_t now = linuxHlpClockMs();
  const double sp = setPoint.load();
  ZelDevice* sup = Target();
  ZelDevice* who = actual;
  int whoSig = actSignal;
  int32_t r = -1;
  bool counted = true;

  // Feedback: the accumulated value must move while a set point is given.
  ZelDevice* fbk = actSignal == 3 ? actual : supSignal == 3 ? sup : nullptr;
  double acc = 0.0;
  if (fbk != nullptr && sp != 0.0 && ZelDevice::ReadInput(fbk, kSigAccu, &acc)) {
    if (static_cast<int32_t>(spTime.load() - fbkTime.load()) > 0) fbkTime.store(spTime.load());
    const uint32_t since = now - static_cast<uint32_t>(fbkHoldOff.load());
    if (static_cast<int32_t>(since - fbkTime.load()) > 0) {
      if (acc == fbkValue.load()) {
        r = NoSignal;
        counted = false;
        who = fbk;
        whoSig = kSigAccu;
      }
      fbkTime.store(now);
      fbkValue.store(acc);
    }
  }
  if (r < 0) {
    const uint32_t since = now - static_cast<uint32_t>(holdOff.load());
    if ((sp == 0.0 && !zeroSup.load()) || static_cast<int32_t>(since - spTime.load()) < 1) {
      warnCounter.store(0);
      alarmCounter.store(0);
      r = Good;
      counted = false;
    }
  }
  if (r < 0) {
    double y = 0.0;
    if (!ZelDevice::ReadInput(actual, actSignal, &y)) {
      r = NoSignal;
    } else {
      const double d = sp >= 0.0 ? y - sp : sp - y;
      const double lim = std::fmax(absLimit.load(), relLimit.load() * std::fabs(sp));
      const double warn = warnLimit.load();
      if (d > lim)
        r = TooHigh;
      else if (d < -lim)
        r = TooLow;
      else if (warn < 1.0 && d > warn * lim)
        r = WarnHigh;
      else if (warn < 1.0 && d < -warn * lim)
        r = WarnLow;
      else
        r = Good;
      if (r != Good && sp != 0.0 && y == 0.0) r = NoSignal;
    }
  }
  if (counted) r = Count(r);

  const int32_t old = current.load();
  const int h = handle.load();
  if (notify.load() && h > 0 && (r > WarnHigh) != (old > WarnHigh)) sup->Notify(r > WarnHigh, h);
  if (r > old) {
    ZelElog::QuickEvent code = r == NoSignal                    ? ZelElog::SupervisedMissing
                               : (r == WarnHigh || r == TooHigh) ? ZelElog::StatusFault3
                                                                 : ZelElog::StatusFault4;
    ZelElog::Send(r <= WarnHigh ? ZelElog::Warning : ZelElog::Error, code, who, whoSig);
  }
  current.store(r);
  if (r > latched.load() || r >= TooLow) latched.store(r);
}

// ---------------------------------------------------------------- keyword

template <>
const char* const CfgType<DeviationAlarm>::TypeName = "DEVIATIONALARM";

template <>
DeviationAlarm* CfgType<DeviationAlarm>::Create() const {
  dstr name;
  if (!ZelCfgNewName(*this, &name)) return nullptr;
  const dstr ref = GetString("supervise");
  ZelDevice* sup = nullptr;
  int supSig = 3;
  if (!ZelParseSignalRef(ref, &sup, &supSig)) {
    CfgMessage(ref);
    return nullptr;
  }
  ZelDevice* act = nullptr;
  int actSig = 0;
  dstr input;
  if (GetString("use_input", &input)) {
    if (!ZelParseSignalRef(input, &act, &actSig)) {
      CfgMessage(input);
      return nullptr;
    }
  } else if (supSig != 3) {
    CfgMessage("missing input signal");
    return nullptr;
  }
  return new DeviationAlarm(name, sup, supSig, act, actSig);
}

template <>
bool CfgType<DeviationAlarm>::Recall(DeviationAlarm* obj) const {
  PutString("supervise", alarms::SignalRefText(obj->Target(), obj->SupervisedSignal()));
  if (obj->HasOwnInput()) PutString("use_input", alarms::SignalRefText(obj->ActualDevice(), obj->ActualSignal()));
  return true;
}
