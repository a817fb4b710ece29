// The deviation alarm and its configuration keyword.
#include "Zel4/Dev/Alarms/deviationalarm.h"

#include <cmath>

#include "OS/clock.h"
#include "Zel4/Dev/Alarms/alarmutil.h"
#include "Zel4/Dev/zelcfgkeys.h"
#include "Zel4/Dev/zelsigutil.h"
#include "Zel4/Dev/zelelog.h"
#include "Zel4/Sup/connect.h"

namespace {
// This mark is ORed into the handle to give it back to the supervised device.
constexpr int kReleaseMark = 128;
// A positive answer to this negotiation is the handle that enables Notify and blocks the owner
// connection.
constexpr int kNegotiateCode = 17;
constexpr int kSigAccu = 5;
// This is the actual signal of the target used when the alarm has no input of its own.
constexpr int kDefaultActual = 7;
constexpr int32_t kMsMax = 10000;
constexpr int32_t kCounterMax = 0x3FFFFFFF;

enum : int32_t { Good = 0, WarnLow = 1, WarnHigh = 2, TooLow = 3, TooHigh = 4, NoSignal = 5 };

// The counter stops at kCounterMax instead of overflowing. The new count is returned for Count to
// compare with errCount.
int32_t Inc(std::atomic<int32_t>& c) {
  const int32_t v = c.load();
  const int32_t n = v < kCounterMax ? v + 1 : v;
  c.store(n);
  return n;
}
}  // namespace

// Without its own actual device, the target is both supervised and measured, through its signal 7.
// ownInput records this for the write-back of use_input.
DeviationAlarm::DeviationAlarm(const dstr& name, ZelDevice* sup, int supSig, ZelDevice* act, int actSig)
    : AlarmDevice(name, sup, kSignalLast, kParamLast),
      supSignal(sup != nullptr ? supSig : kSigValue),
      actual(act != nullptr ? act : Target()),
      actSignal(act != nullptr ? actSig : kDefaultActual),
      ownInput(act != nullptr) {
  const uint32_t now = linuxHlpClockMs();
  spTime.store(now);
  fbkTime.store(now);
  absLimit.store(ZelRangeParam(Target(), kParMaxVal));
  // The set point connection is made while no handle is held, so that the
  // alarm is taken as the owner of its signal 3 and gets each set point
  // through DirectWrite/TrigWrite.
  if (sup != nullptr) Connection::Create(sup, supSignal, this, kSigValue, false, nullptr);
  // The handle is kept only when the answer is positive; otherwise it stays as it was.
  if (sup != nullptr) {
    const int h = sup->Negotiate(kNegotiateCode, Name());
    if (h > 0) handle.store(h);
  }
  Write(1, 1.0, now);
}

// The alarm leaves the list before its handle is given back. exchange makes sure the release is
// sent at most once, and only for a held handle.
DeviationAlarm::~DeviationAlarm() {
  Unlist();
  const int h = handle.exchange(-1);
  if (h > 0) Target()->Negotiate(h | kReleaseMark, nullptr);
}

// Signals 3 to 8 read the latched state; writing any of them latches the
// current state. "AbsLimit" takes the unit and range of the supervised
// signal; "Notify" reads and takes a value only while the negotiation
// handle is held; "ErrTime" is kept in check periods.
const ZelDeviceTables& DeviationAlarm::ClassTables() {
  using D = DeviationAlarm;
  // Writing any state signal copies current into latched, so an alarm that has cleared stops
  // showing.
  static constexpr auto latch = [](D& d, double) { d.latched.store(d.current.load()); };
  static constexpr ZelSignalSpec signals[] = {
      {kSigEnable, "Enable", kUnitBoolean, ZelAccess::ReadWrite,
       {nullptr, ZelWriteBy<D, [](D& d, double v) {
          // 0 stops the periodic check. Every write withdraws a notification made through the
          // handle and resets current to Good, but leaves latched as it is.
          d.SetPeriod(v != 0.0 ? alarms::kCheckPeriodMs : 0);
          const int h = d.handle.load();
          if (0 < h) d.Target()->Notify(false, h);
          d.current.store(Good);
        }>}},
      {kSigValue, "Active", kUnitOnOff, ZelAccess::ReadCommand,
       {ZelGetBy<D, [](const D& d) { return d.LatchedState() >= TooLow; }>, ZelWriteBy<D, latch>}},
      {kSigTooHi, "DevTooHi", kUnitOnOff, ZelAccess::ReadCommand,
       {ZelGetBy<D, [](const D& d) { return d.LatchedState() == TooHigh; }>, ZelWriteBy<D, latch>}},
      {kSigTooLo, "DevTooLo", kUnitOnOff, ZelAccess::ReadCommand,
       {ZelGetBy<D, [](const D& d) { return d.LatchedState() == TooLow || d.LatchedState() == NoSignal; }>,
        ZelWriteBy<D, latch>}},
      {kSigWarnHi, "DevWarnHi", kUnitOnOff, ZelAccess::ReadCommand,
       {ZelGetBy<D, [](const D& d) { return d.LatchedState() == WarnHigh || d.LatchedState() == TooHigh; }>,
        ZelWriteBy<D, latch>}},
      {kSigWarnLo, "DevWarnLo", kUnitOnOff, ZelAccess::ReadCommand,
       {ZelGetBy<D, [](const D& d) {
          // NoSignal counts as too low, so a missing signal shows on both low outputs.
          const int32_t s = d.LatchedState();
          return s == WarnLow || s == TooLow || s == NoSignal;
        }>,
        ZelWriteBy<D, latch>}},
      {kSigNoSignal, "NoSignal", kUnitOnOff, ZelAccess::ReadCommand,
       {ZelGetBy<D, [](const D& d) { return d.LatchedState() == NoSignal; }>, ZelWriteBy<D, latch>}},
  };
  // ErrTime is kept in whole check periods, for example 200 ms becomes 200 / 64 = 3 and reads back
  // as 192 ms. RelLimit and WarnLimit are stored as fractions of 100%.
  static constexpr ZelParamSpec params[] = {
      {kParHoldOff, "HoldOff", kUnitMs, 200.0, 0.0, kMsMax, ZelRange::Fixed, ZelAccess::ReadWrite,
       ZelField<&D::holdOff>::Param, nullptr, true},
      {kParErrTime, "ErrTime", kUnitMs, 0.0, 0.0, kMsMax, ZelRange::Fixed, ZelAccess::ReadWrite,
       {ZelGetBy<D, [](const D& d) { return static_cast<double>(d.errCount.load()) * alarms::kCheckPeriodMs; }>,
        ZelSetBy<D, [](D& d, double v) { d.errCount.store(static_cast<int32_t>(v) / alarms::kCheckPeriodMs); }>},
       nullptr, true},
      {kParAbsLimit, "AbsLimit", kUnitByRule, 0.0, 0.0, 0.0, ZelRange::ByRule, ZelAccess::ReadWrite,
       ZelField<&D::absLimit>::Param},
      {kParRelLimit, "RelLimit", kUnitPercent, 100.0, 0.0, 100.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       {ZelGetBy<D, [](const D& d) { return d.relLimit.load() * 100.0; }>,
        ZelSetBy<D, [](D& d, double v) { d.relLimit.store(v / 100.0); }>}},
      {kParWarnLimit, "WarnLimit", kUnitPercent, 100.0, 0.0, 100.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       {ZelGetBy<D, [](const D& d) { return d.warnLimit.load() * 100.0; }>,
        ZelSetBy<D, [](D& d, double v) { d.warnLimit.store(v / 100.0); }>}},
      {kParNotify, "Notify", kUnitBoolean, 0.0, 0.0, 0.0, ZelRange::ByRule, ZelAccess::ReadWrite,
       {ZelGetBy<D, [](const D& d, double* v) {
          // While no handle is held, Notify reads 0 and the read fails.
          const bool held = 0 < d.handle.load();
          PutValue(v, held && d.notify.load() ? 1.0 : 0.0);
          return held;
        }>,
        ZelField<&D::notify>::Set},
       ZelWhenBy<D, [](const D& d) { return 0 < d.handle.load(); }>},
      {kParZeroSup, "ZeroSup", kUnitBoolean, 1.0, 0.0, 1.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       ZelField<&D::zeroSup>::Param},
      {kParFbkHoldOff, "FbkHoldOff", kUnitMs, 200.0, 0.0, kMsMax, ZelRange::Fixed, ZelAccess::ReadWrite,
       ZelField<&D::fbkHoldOff>::Param, nullptr, true},
  };
  static const ZelDeviceTables tables{signals, params, &AlarmDevice::ClassTables()};
  return tables;
}

bool DeviationAlarm::SetConnection(int conn, ZelDevice* dev, int peerConn) {
  // Connection 1, with or without the owner-request bit, is the owner connection. It is accepted
  // only while no handle is held, which is why the constructor connects before negotiating.
  if ((conn & ~static_cast<int>(ConnOwnerReq)) == 1) return handle.load() <= 0;
  // A target or actual device that would close a circle of supervision is refused.
  if ((conn == kTargetConn || conn == kActualConn) && dev != nullptr && ClosesCircle(dev)) return false;
  if (conn == kTargetConn) {
    // The new target must offer the supervised signal and be readable. absLimit then restarts from
    // its MaxVal.
    if (peerConn != supSignal || !ZelReadable(dev, peerConn)) return false;
    AlarmDevice::SetConnection(conn, dev, kTargetSignal);
    absLimit.store(ZelRangeParam(dev, kParMaxVal));
    return true;
  }
  return AlarmDevice::SetConnection(conn, dev, peerConn);
}

ZelDevice* DeviationAlarm::GetConnection(int conn, const char** name, int* peerConn) {
  if (conn == kTargetConn) {
    ZelDevice* t = AlarmDevice::GetConnection(conn, name, peerConn);
    // The basic form is an actual equal to the target, supervising signal 3 against its signal 7.
    // Only outside that form is the target called Supervise and the Actual connection shown.
    const bool basic = actual == t && supSignal == kSigValue && actSignal == kDefaultActual;
    if (name != nullptr) *name = basic ? "Target" : "Supervise";
    if (peerConn != nullptr) *peerConn = supSignal;
    return t;
  }
  if (conn == kActualConn && !(actual == Target() && supSignal == kSigValue && actSignal == kDefaultActual)) {
    if (name != nullptr) *name = "Actual";
    if (peerConn != nullptr) *peerConn = actSignal;
    return actual;
  }
  return AlarmDevice::GetConnection(conn, name, peerConn);
}

// ---------------------------------------------------------------- parameters

// "AbsLimit" takes the unit of the supervised signal.
int DeviationAlarm::ParamUnit(int par) const {
  if (par == kParAbsLimit) return Target()->SignalUnit(supSignal);
  return AlarmDevice::ParamUnit(par);
}

// "AbsLimit" ranges up to the target's "MaxVal"; "Notify" is defined only
// while the negotiation handle is held.
bool DeviationAlarm::DefParam(int par, double* def, double* min, double* max) const {
  if (par == kParAbsLimit) {
    const double hi = ZelRangeParam(Target(), kParMaxVal);
    // The range is 0 to the target's MaxVal, with MaxVal as default. For example, MaxVal 50 gives
    // 50 in 0..50.
    return PutParamDef(def, min, max, hi, 0.0, hi);
  }
  if (par == kParNotify) return handle.load() > 0 && PutParamDef(def, min, max, 0.0, 0.0, 1.0);
  return AlarmDevice::DefParam(par, def, min, max);
}

// ---------------------------------------------------------------- set point

void DeviationAlarm::DirectWrite(double value) { TrigWrite(value, linuxHlpClockMs()); }

bool DeviationAlarm::TrigWrite(double value, uint32_t time) {
  // An unchanged set point keeps its time and counters, so repeated writes do not restart the
  // hold-off.
  if (value == setPoint.load()) return true;
  setPoint.store(value);
  spTime.store(time);
  warnCounter.store(0);
  alarmCounter.store(0);
  // A non-zero set point clears latched warnings, but a present alarm state (TooLow and above)
  // stays latched.
  if (value != 0.0) {
    const int32_t c = current.load();
    latched.store(c < TooLow ? Good : c);
  }
  return true;
}

// ---------------------------------------------------------------- check

int32_t DeviationAlarm::Count(int32_t r) {
  // Debounce: a state counts only after more than errCount consecutive checks. For example,
  // errCount 3 reports it on the fourth check. Warnings need only warnCounter; alarms need both
  // counters.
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
  // r = -1 means undecided. The feedback, hold-off and deviation stages each act only while it is
  // still -1.
  int32_t r = -1;
  bool counted = true;

  // Feedback: the accumulated value must move while a set point is given.
  ZelDevice* fbk = actSignal == kSigValue ? actual : supSignal == kSigValue ? sup : nullptr;
  double acc = 0.0;
  if (fbk != nullptr && sp != 0.0 && ZelDevice::ReadInput(fbk, kSigAccu, &acc)) {
    // A newer set point moves the feedback reference time forward, so the feedback hold-off runs
    // from the set point change.
    if (static_cast<int32_t>(spTime.load() - fbkTime.load()) > 0) fbkTime.store(spTime.load());
    const uint32_t since = now - static_cast<uint32_t>(fbkHoldOff.load());
    // Accu is compared only once fbkHoldOff has passed since fbkTime. For example, hold-off 200
    // and fbkTime 1000 check first at now > 1200.
    if (static_cast<int32_t>(since - fbkTime.load()) > 0) {
      if (acc == fbkValue.load()) {
        r = NoSignal;
        // Feedback NoSignal skips the debounce and names the feedback device's Accu in the event.
        counted = false;
        who = fbk;
        whoSig = kSigAccu;
      }
      // The reference moves on after each comparison, so Accu must change within every fbkHoldOff
      // window.
      fbkTime.store(now);
      fbkValue.store(acc);
    }
  }
  if (r < 0) {
    const uint32_t since = now - static_cast<uint32_t>(holdOff.load());
    // A zero set point is Good unless ZeroSup is set. So is every check until now exceeds spTime +
    // holdOff.
    if ((sp == 0.0 && !zeroSup.load()) || static_cast<int32_t>(since - spTime.load()) < 1) {
      warnCounter.store(0);
      alarmCounter.store(0);
      r = Good;
      counted = false;
    }
  }
  if (r < 0) {
    double y = 0.0;
    // An unreadable actual gives NoSignal, which still passes through the debounce.
    if (!ZelDevice::ReadInput(actual, actSignal, &y)) {
      r = NoSignal;
    } else {
      // The sign makes positive mean beyond the set point on either side. For example, sp -10 with
      // y -14 gives d = 4.
      const double d = sp >= 0.0 ? y - sp : sp - y;
      // For example, absLimit 2, relLimit 0.1 and sp 50 give lim 5. With warnLimit 0.8, a
      // deviation above 4 warns and above 5 alarms.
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
      // A zero actual against a non-zero set point turns any non-Good result into NoSignal.
      if (r != Good && sp != 0.0 && y == 0.0) r = NoSignal;
    }
  }
  if (counted) r = Count(r);

  const int32_t old = current.load();
  const int h = handle.load();
  // The supervised device is told only when the state crosses between the warning-or-good side
  // (WarnHigh and below) and the alarm side.
  if (notify.load() && h > 0 && (r > WarnHigh) != (old > WarnHigh)) sup->Notify(r > WarnHigh, h);
  // Events are sent only when the state number rises. Warnings go as Warning, and alarms and
  // NoSignal as Error.
  if (r > old) {
    ZelElog::QuickEvent code = r == NoSignal                    ? ZelElog::SupervisedMissing
                               : (r == WarnHigh || r == TooHigh) ? ZelElog::StatusFault3
                                                                 : ZelElog::StatusFault4;
    ZelElog::Send(r <= WarnHigh ? ZelElog::Warning : ZelElog::Error, code, who, whoSig);
  }
  current.store(r);
  // Latched otherwise only rises, but any alarm state replaces it; for example, TooLow overwrites
  // a latched TooHigh.
  if (r > latched.load() || r >= TooLow) latched.store(r);
}

// ---------------------------------------------------------------- keyword

template <>
const char* const CfgType<DeviationAlarm>::TypeName = "DEVIATIONALARM";

namespace {
constexpr ZelCfgAttr<DeviationAlarm> kAttrs[] = {
    {"supervise", ZelCfgKind::SignalRefText,
     [](const DeviationAlarm& a) { return ZelCfgValue::Of(a.Target(), a.SupervisedSignal()); }},
    {"use_input", ZelCfgKind::OptSignalRefText,
     [](const DeviationAlarm& a) {
       // use_input is written back only when the alarm was made with its own input.
       return a.HasOwnInput() ? ZelCfgValue::Of(a.ActualDevice(), a.ActualSignal()) : ZelCfgValue();
     }},
};
}  // namespace

template <>
DeviationAlarm* CfgType<DeviationAlarm>::Create() const {
  dstr name;
  if (!ZelCfgNewName(*this, &name)) return nullptr;
  std::array<ZelCfgValue, std::size(kAttrs)> v;
  if (!ZelCfgReadAttrs(*this, kAttrs, &v)) return nullptr;
  const ZelCfgValue& sup = v[0];
  const ZelCfgValue& input = v[1];
  // Without use_input, the target's signal 7 is the actual, so only the value signal may be
  // supervised.
  if (!input.given && sup.sig != kSigValue) {
    CfgMessage("missing input signal");
    return nullptr;
  }
  // The input signal is used only when an input device is given.
  return ZelDevice::Make<DeviationAlarm>(name, sup.dev, sup.sig, input.dev, input.given ? input.sig : 0);
}

template <>
bool CfgType<DeviationAlarm>::Recall(DeviationAlarm* obj) const {
  ZelCfgRecallAttrs(*this, kAttrs, *obj);
  return true;
}
