// The limit alarm and its configuration keyword.
#include "Zel4/Dev/Alarms/limitalarm.h"

#include "Zel4/Dev/Alarms/alarmutil.h"
#include "Zel4/Dev/zelcfgkeys.h"
#include "Zel4/Dev/zelsigutil.h"
#include "Zel4/Dev/zelelog.h"

namespace {
// ORed into a slot's handle when it is passed back to Negotiate, which marks that call as giving
// the handle up rather than asking for a new one.
constexpr int kReleaseMark = 128;
// The four limits may be set anywhere from -1e100 to 1e100, as DefParam reports.
constexpr double kLimitRange = 1e100;
constexpr int32_t kErrTimeMax = 10000;
}  // namespace

// With a null target the watched signal is kSigValue, whatever sig says; the four limits are then
// read from whatever Target() the base chose.
LimitAlarm::LimitAlarm(const dstr& name, ZelDevice* t, int sig)
    : AlarmDevice(name, t, kSignalLast, kParamLast), signal(t != nullptr ? sig : kSigValue) {
  ReadLimits(Target());
  // This goes through the "Enable" table writer, so the periodic check starts with state and
  // accumulator reset.
  Write(kSigEnable, 1.0, 0);
}

LimitAlarm::~LimitAlarm() {
  Unlist();
  // Every slot is released, so no notified device is left holding a halt request from this alarm.
  for (int i = 0; i < kNotifySlots; ++i) Release(i);
}

// Each warning limit starts equal to its alarm limit, so no warning state can arise until a
// warning limit is moved inside the alarm limits.
void LimitAlarm::ReadLimits(const ZelDevice* dev) {
  const double lo = ZelRangeParam(dev, kParMinVal);
  const double hi = ZelRangeParam(dev, kParMaxVal);
  tooLow.store(lo);
  lowWarn.store(lo);
  tooHigh.store(hi);
  highWarn.store(hi);
}

// Only a fault of the watched device shows in the status; warnings and limit violations leave it
// 0.
uint32_t LimitAlarm::Status() const { return State() == NotInOrder ? 4u : 0u; }

namespace {
// The four limits, parameters 1 to 4, share the unit and default rules below.
bool IsLimit(int par) { return par >= kParMinVal && par <= LimitAlarm::kParHighWarn; }
}  // namespace

// Signals 3 to 7 read the state; writing "Enable" switches the check on or
// off and clears the state. The four limits take the unit of the watched
// signal and default to the target's range; "HaltPos"/"HaltNeg" renegotiate
// every notify slot.
const ZelDeviceTables& LimitAlarm::ClassTables() {
  using L = LimitAlarm;
  static constexpr ZelSignalSpec signals[] = {
      {kSigEnable, "Enable", kUnitBoolean, ZelAccess::ReadWrite,
       {nullptr, ZelWriteBy<L, [](L& a, double v) {
          a.SetPeriod(v != 0.0 ? alarms::kCheckPeriodMs : 0);
          // The exchange resets the state and tells whether a halt was in force; only then are the
          // notified devices released. The accumulator restarts so "ErrTime" counts from zero
          // again.
          if (a.state.exchange(Good) >= NotInOrder) a.NotifyAll(false);
          a.accu.store(0);
        }>}},
      {kSigValue, "Value", kUnitOnOff, ZelAccess::Read, {ZelGetBy<L, [](const L& a) { return a.State() >= NotInOrder; }>}},
      {kSigTooLo, "ValTooLo", kUnitOnOff, ZelAccess::Read, {ZelGetBy<L, [](const L& a) { return a.State() == TooLow; }>}},
      {kSigTooHi, "ValTooHi", kUnitOnOff, ZelAccess::Read, {ZelGetBy<L, [](const L& a) { return a.State() == TooHigh; }>}},
      {kSigWarnLo, "ValWarnLo", kUnitOnOff, ZelAccess::Read,
       {ZelGetBy<L, [](const L& a) { return a.State() == WarnLow || a.State() == TooLow; }>}},
      {kSigWarnHi, "ValWarnHi", kUnitOnOff, ZelAccess::Read,
       {ZelGetBy<L, [](const L& a) { return a.State() == WarnHigh || a.State() == TooHigh; }>}},
  };
  static constexpr ZelParamSpec params[] = {
      {kParMinVal, "MinVal", kUnitByRule, 0.0, 0.0, 0.0, ZelRange::ByRule, ZelAccess::ReadWrite,
       ZelField<&L::tooLow>::Param},
      {kParMaxVal, "MaxVal", kUnitByRule, 0.0, 0.0, 0.0, ZelRange::ByRule, ZelAccess::ReadWrite,
       ZelField<&L::tooHigh>::Param},
      {kParLowWarn, "LowWarn", kUnitByRule, 0.0, 0.0, 0.0, ZelRange::ByRule, ZelAccess::ReadWrite,
       ZelField<&L::lowWarn>::Param},
      {kParHighWarn, "HighWarn", kUnitByRule, 0.0, 0.0, 0.0, ZelRange::ByRule, ZelAccess::ReadWrite,
       ZelField<&L::highWarn>::Param},
      {kParHaltPos, "HaltPos", kUnitBoolean, 1.0, 0.0, 1.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       {ZelGetBy<L, [](const L& a) { return (a.halt.load() & 1u) != 0; }>,
        ZelSetBy<L, [](L& a, double v) { return a.SetHalt(1u, v != 0.0); }>}},
      {kParHaltNeg, "HaltNeg", kUnitBoolean, 1.0, 0.0, 1.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       {ZelGetBy<L, [](const L& a) { return (a.halt.load() & 2u) != 0; }>,
        ZelSetBy<L, [](L& a, double v) { return a.SetHalt(2u, v != 0.0); }>}},
      {kParSilent, "Silent", kUnitBoolean, 0.0, 0.0, 1.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       ZelField<&L::silent>::Param},
      {kParErrTime, "ErrTime", kUnitMs, 0.0, 0.0, kErrTimeMax, ZelRange::Fixed, ZelAccess::ReadWrite,
       ZelField<&L::errTime>::Param, nullptr, true},
      {kParHighPri, "HighPri", kUnitBoolean, 0.0, 0.0, 1.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       {ZelGetBy<L, [](const L& a) { return a.IsHiPri(); }>,
        ZelSetBy<L, [](L& a, double v) { a.SetHiPri(v != 0.0); }>}},
  };
  static const ZelDeviceTables tables{signals, params, &AlarmDevice::ClassTables()};
  return tables;
}

// ---------------------------------------------------------------- notify

int LimitAlarm::HaltCode() const {
  // Bit 1 is "HaltPos", bit 2 "HaltNeg"; with neither set the code is 0 and Renegotiate leaves the
  // slots without a handle.
  switch (halt.load()) {
    case 1: return 26;
    case 2: return 29;
    case 3: return 17;
    default: return 0;
  }
}

void LimitAlarm::Release(int i) {
  // The handle is cleared before it is released, so releasing the same slot twice sends nothing
  // the second time.
  const int h = slots[i].handle.exchange(0);
  ZelDevice* dev = slots[i].dev.load();
  if (h != 0 && dev != nullptr) dev->Negotiate(h | kReleaseMark, nullptr);
}

bool LimitAlarm::Renegotiate(int i) {
  // Any earlier handle is dropped first, since a new device or new halt flags need a fresh
  // negotiation.
  Release(i);
  ZelDevice* dev = slots[i].dev.load();
  const int code = HaltCode();
  // No device or no halt flag: the slot stays without a handle and this counts as success.
  if (dev == nullptr || code == 0) return true;
  const int h = dev->Negotiate(code, Name());
  // A 0 handle means the device refused; the slot stays released and the caller gets false.
  if (h == 0) return false;
  slots[i].handle.store(h);
  // CheckState notifies only on a change of state, so a device joined while the alarm is already
  // active is told here at once.
  if (State() >= NotInOrder) dev->Notify(true, h);
  return true;
}

void LimitAlarm::NotifyAll(bool active) {
  for (Slot& s : slots) {
    ZelDevice* dev = s.dev.load();
    const int h = s.handle.load();
    if (dev != nullptr && h != 0) dev->Notify(active, h);
  }
}

bool LimitAlarm::SetHalt(uint32_t bit, bool on) {
  if (on)
    halt.fetch_or(bit);
  else
    halt.fetch_and(~bit);
  bool ok = true;
  // Renegotiate comes before the && so that a failed slot does not stop the later slots from being
  // renegotiated.
  for (int i = 0; i < kNotifySlots; ++i) ok = Renegotiate(i) && ok;
  return ok;
}

// ---------------------------------------------------------------- connections

bool LimitAlarm::SetConnection(int conn, ZelDevice* dev, int peerConn) {
  if (conn == kTargetConn) {
    // Detaching falls back to kTargetSignal and rereads the limits with no device.
    if (dev == nullptr || dev == &DummyDevice) {
      AlarmDevice::SetConnection(conn, nullptr, kTargetSignal);
      signal.store(kTargetSignal);
      ReadLimits(nullptr);
      return true;
    }
    // Signal numbers below 1, unreadable signals and a target that would close a circle are
    // refused; the previous target and limits stay.
    if (peerConn < 1 || !ZelReadable(dev, peerConn) || ClosesCircle(dev)) return false;
    signal.store(peerConn);
    AlarmDevice::SetConnection(conn, dev, kTargetSignal);
    ReadLimits(dev);
    return true;
  }
  if (conn >= kFirstNotifyConn && conn < kFirstNotifyConn + kNotifySlots) {
    const int i = conn - kFirstNotifyConn;
    Release(i);
    // The dummy device is stored as null, so NotifyDevice and Recall see the slot as empty.
    slots[i].dev.store(dev == &DummyDevice ? nullptr : dev);
    return Renegotiate(i);
  }
  return AlarmDevice::SetConnection(conn, dev, peerConn);
}

ZelDevice* LimitAlarm::GetConnection(int conn, const char** name, int* peerConn) {
  if (conn == kTargetConn) {
    ZelDevice* t = AlarmDevice::GetConnection(conn, name, peerConn);
    // The reported peer is the watched signal, not what the base connection holds.
    if (peerConn != nullptr) *peerConn = Signal();
    return t;
  }
  if (conn >= kFirstNotifyConn && conn < kFirstNotifyConn + kNotifySlots) {
    if (name != nullptr) *name = "Notify";
    if (peerConn != nullptr) *peerConn = static_cast<int>(kNotifyPeer);
    return NotifyDevice(conn - kFirstNotifyConn);
  }
  return AlarmDevice::GetConnection(conn, name, peerConn);
}

// ---------------------------------------------------------------- parameters

int LimitAlarm::ParamUnit(int par) const {
  // For example, when the target's signal is in bar, all four limits are shown in bar.
  if (IsLimit(par)) return ZelLimitUnit(Target(), Signal());
  return AlarmDevice::ParamUnit(par);
}

// The low limits default to the target's "MinVal", the high ones to its
// "MaxVal".
bool LimitAlarm::DefParam(int par, double* def, double* min, double* max) const {
  if (!IsLimit(par)) return AlarmDevice::DefParam(par, def, min, max);
  // "MinVal" and "LowWarn" default to the target's "MinVal", "MaxVal" and "HighWarn" to its
  // "MaxVal", each within ±kLimitRange.
  const bool low = par == kParMinVal || par == kParLowWarn;
  return PutParamDef(def, min, max, ZelRangeParam(Target(), low ? kParMinVal : kParMaxVal), -kLimitRange,
                     kLimitRange);
}

// ---------------------------------------------------------------- check

void LimitAlarm::CheckState(int32_t elapsed) {
  ZelDevice* t = Target();
  const int sig = Signal();
  double v = 0.0;
  // A failed read takes the too-low limit as the value; that is not below itself, so such a pass
  // is never reported as too low.
  if (!ZelDevice::ReadInput(t, sig, &v)) v = tooLow.load();
  // Only status 0 and 2 count as in order; any other status gives NotInOrder before the limits are
  // looked at.
  const uint32_t st = t->Status();
  int32_t s;
  if (st != 0 && st != 2)
    s = NotInOrder;
  else if (v < tooLow.load())
    s = TooLow;
  else if (v > tooHigh.load())
    s = TooHigh;
  else if (v < lowWarn.load())
    s = WarnLow;
  else if (v > highWarn.load())
    s = WarnHigh;
  else
    s = Good;
  // Example: "ErrTime" 500 and 100 ms passes: a lasting violation reads Good while the accumulator
  // holds 0 to 400 and counts from the sixth pass, when it holds 500. With "ErrTime" 0 it counts
  // at once. Good and NotInOrder reset the count.
  if (s != Good && s != NotInOrder) {
    const int32_t a = accu.load();
    if (a < errTime.load()) s = Good;
    accu.store(alarms::AddSaturated(a, elapsed));
  } else {
    accu.store(0);
  }
  const int32_t old = State();
  // Notified devices hear only of crossings into or out of states 4 and above; moves among
  // NotInOrder, TooLow and TooHigh, or among warnings, send nothing.
  if ((old >= NotInOrder) != (s >= NotInOrder)) {
    // Published first, so a slot negotiated meanwhile sees the new state.
    state.store(s);
    NotifyAll(s >= NotInOrder);
  }
  // Only a worsening is logged: Good to WarnLow sends a warning, WarnLow to TooLow an error, going
  // back sends nothing, and NotInOrder is never logged here.
  if (!silent.load() && s > old && s != NotInOrder) {
    const bool low = s == WarnLow || s == TooLow;
    ZelElog::Send(s <= WarnHigh ? ZelElog::Warning : ZelElog::Error,
                  low ? ZelElog::StatusFault2 : ZelElog::StatusFault1, t, sig);
  }
  // The state is stored on every pass, whether or not it changed.
  state.store(s);
}

// ---------------------------------------------------------------- keyword

template <>
const char* const CfgType<LimitAlarm>::TypeName = "LIMITALARM";

namespace {
// "notify" may repeat: it is read and written back by hand after the table.
constexpr ZelCfgAttr<LimitAlarm> kAttrs[] = {
    {"supervise", ZelCfgKind::SignalRefText,
     [](const LimitAlarm& a) { return ZelCfgValue::Of(a.Target(), a.Signal()); }},
};
}  // namespace

template <>
LimitAlarm* CfgType<LimitAlarm>::Create() const {
  dstr name;
  if (!ZelCfgNewName(*this, &name)) return nullptr;
  std::array<ZelCfgValue, std::size(kAttrs)> v;
  if (!ZelCfgReadAttrs(*this, kAttrs, &v)) return nullptr;
  ZelDevice* notify[LimitAlarm::kNotifySlots] = {};
  int count = 0;
  dstr text;
  // All notify devices are found before the alarm is made, so an unresolved or eleventh one stops
  // the keyword before any alarm exists.
  while (GetString("notify", &text)) {
    if (count == LimitAlarm::kNotifySlots) {
      CfgMessage("unit range err");
      return nullptr;
    }
    ZelDevice* dev = ZelDevice::FindOrCreate(text);
    if (dev == nullptr) {
      CfgMessage("dev not found");
      return nullptr;
    }
    notify[count++] = dev;
  }
  LimitAlarm* alarm = ZelDevice::Make<LimitAlarm>(name, v[0].dev, v[0].sig);
  for (int i = 0; i < count; ++i) {
    // Each device is negotiated as it is connected; a refusal fails the whole keyword.
    if (!alarm->SetConnection(LimitAlarm::kFirstNotifyConn + i, notify[i], 0)) {
      CfgMessage("notify failed");
      return nullptr;
    }
  }
  return alarm;
}

template <>
bool CfgType<LimitAlarm>::Recall(LimitAlarm* obj) const {
  ZelCfgRecallAttrs(*this, kAttrs, *obj);
  // Empty slots are skipped; each notified device is written back and noted as a reference.
  for (int i = 0; i < LimitAlarm::kNotifySlots; ++i)
    if (ZelDevice* d = obj->NotifyDevice(i)) {
      PutString("notify", dstr(d->Name()));
      NoteRef(dstr(d->Name()));
    }
  return true;
}
