// The limit alarm and its configuration keyword.
#include "Zel4/Dev/Alarms/limitalarm.h"

#include "Zel4/Dev/Alarms/alarmutil.h"
#include "Zel4/Dev/zelcfgkeys.h"
#include "Zel4/Dev/zelelog.h"

namespace {
constexpr int kReleaseMark = 128;
constexpr double kLimitRange = 1e100;
constexpr int32_t kErrTimeMax = 10000;
}  // namespace

LimitAlarm::LimitAlarm(const dstr& name, ZelDevice* t, int sig)
    : AlarmDevice(CtorDelay(name), t, kSignalLast, kParamLast), signal(t != nullptr ? sig : 3) {
  ReadLimits(Target());
  Write(1, 1.0, 0);
  CtorFinalize();
}

LimitAlarm::~LimitAlarm() {
  Withdraw();
  Unlist();
  for (int i = 0; i < kNotifySlots; ++i) Release(i);
}

void LimitAlarm::ReadLimits(const ZelDevice* dev) {
  const double lo = alarms::RangeParam(dev, 1);
  const double hi = alarms::RangeParam(dev, 2);
  tooLow.store(lo);
  lowWarn.store(lo);
  tooHigh.store(hi);
  highWarn.store(hi);
}

uint32_t LimitAlarm::Status() const { return State() == NotInOrder ? 4u : 0u; }

const char* LimitAlarm::SignalName(int sig) const {
  switch (sig) {
    case 4: return "ValTooLo";
    case 5: return "ValTooHi";
    case 6: return "ValWarnLo";
    case 7: return "ValWarnHi";
    default: return AlarmDevice::SignalName(sig);
  }
}

int LimitAlarm::SignalUnit(int sig) const {
  return sig >= 3 && sig <= kSignalLast ? kUnitOnOff : AlarmDevice::SignalUnit(sig);
}

bool LimitAlarm::Read(int sig, double* value) const {
  const int32_t s = State();
  bool on;
  switch (sig) {
    case 3: on = s >= NotInOrder; break;
    case 4: on = s == TooLow; break;
    case 5: on = s == TooHigh; break;
    case 6: on = s == WarnLow || s == TooLow; break;
    case 7: on = s == WarnHigh || s == TooHigh; break;
    default: return AlarmDevice::Read(sig, value);
  }
  PutValue(value, on ? 1.0 : 0.0);
  return true;
}

bool LimitAlarm::Write(int sig, double value, uint32_t) {
  if (sig != 1) return false;
  SetPeriod(value != 0.0 ? alarms::kCheckPeriodMs : 0);
  if (state.exchange(Good) >= NotInOrder) NotifyAll(false);
  accu.store(0);
  return true;
}

// ---------------------------------------------------------------- notify

int LimitAlarm::HaltCode() const {
  switch (halt.load()) {
    case 1: return 26;
    case 2: return 29;
    case 3: return 17;
    default: return 0;
  }
}

void LimitAlarm::Release(int i) {
  const int h = slots[i].handle.exchange(0);
  ZelDevice* dev = slots[i].dev.load();
  if (h != 0 && dev != nullptr) dev->Negotiate(h | kReleaseMark, nullptr);
}

bool LimitAlarm::Renegotiate(int i) {
  Release(i);
  ZelDevice* dev = slots[i].dev.load();
  const int code = HaltCode();
  if (dev == nullptr || code == 0) return true;
  const int h = dev->Negotiate(code, Name());
  if (h == 0) return false;
  slots[i].handle.store(h);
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

// ---------------------------------------------------------------- connections

bool LimitAlarm::SetConnection(int conn, ZelDevice* dev, int peerConn) {
  if (conn == kTargetConn) {
    if (dev == nullptr || dev == &DummyDevice) {
      AlarmDevice::SetConnection(conn, nullptr, kTargetSignal);
      signal.store(kTargetSignal);
      ReadLimits(nullptr);
      return true;
    }
    if (peerConn < 1 || !alarms::Readable(dev, peerConn) || ClosesCircle(dev)) return false;
    signal.store(peerConn);
    AlarmDevice::SetConnection(conn, dev, kTargetSignal);
    ReadLimits(dev);
    return true;
  }
  if (conn >= kFirstNotifyConn && conn < kFirstNotifyConn + kNotifySlots) {
    const int i = conn - kFirstNotifyConn;
    Release(i);
    slots[i].dev.store(dev == &DummyDevice ? nullptr : dev);
    return Renegotiate(i);
  }
  return AlarmDevice::SetConnection(conn, dev, peerConn);
}

ZelDevice* LimitAlarm::GetConnection(int conn, const char** name, int* peerConn) {
  if (conn == kTargetConn) {
    ZelDevice* t = AlarmDevice::GetConnection(conn, name, peerConn);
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

const char* LimitAlarm::ParamName(int par) const {
  switch (par) {
    case 3: return "LowWarn";
    case 4: return "HighWarn";
    case 5: return "HaltPos";
    case 6: return "HaltNeg";
    case 7: return "Silent";
    case 8: return "ErrTime";
    case 9: return "HighPri";
    default: return AlarmDevice::ParamName(par);
  }
}

int LimitAlarm::ParamUnit(int par) const {
  switch (par) {
    case 1:
    case 2:
    case 3:
    case 4: return alarms::LimitUnit(Target(), Signal());
    case 5:
    case 6:
    case 7:
    case 9: return kUnitBoolean;
    case 8: return kUnitMs;
    default: return AlarmDevice::ParamUnit(par);
  }
}

bool LimitAlarm::GetParam(int par, double* value) const {
  double v;
  switch (par) {
    case 1: v = tooLow.load(); break;
    case 2: v = tooHigh.load(); break;
    case 3: v = lowWarn.load(); break;
    case 4: v = highWarn.load(); break;
    case 5: v = (halt.load() & 1u) != 0 ? 1.0 : 0.0; break;
    case 6: v = (halt.load() & 2u) != 0 ? 1.0 : 0.0; break;
    case 7: v = silent.load() ? 1.0 : 0.0; break;
    case 8: v = errTime.load(); break;
    case 9: v = IsHiPri() ? 1.0 : 0.0; break;
    default: return AlarmDevice::GetParam(par, value);
  }
  PutValue(value, v);
  return true;
}

bool LimitAlarm::DefParam(int par, double* def, double* min, double* max) const {
  const ZelDevice* t = Target();
  switch (par) {
    case 1:
    case 3: return PutParamDef(def, min, max, alarms::RangeParam(t, 1), -kLimitRange, kLimitRange);
    case 2:
    case 4: return PutParamDef(def, min, max, alarms::RangeParam(t, 2), -kLimitRange, kLimitRange);
    case 5:
    case 6: return PutParamDef(def, min, max, 1.0, 0.0, 1.0);
    case 7:
    case 9: return PutParamDef(def, min, max, 0.0, 0.0, 1.0);
    case 8: return PutParamDef(def, min, max, 0.0, 0.0, kErrTimeMax);
    default: return AlarmDevice::DefParam(par, def, min, max);
  }
}

bool LimitAlarm::SetParam(int par, double value) {
  switch (par) {
    case 1: tooLow.store(value); return true;
    case 2: tooHigh.store(value); return true;
    case 3: lowWarn.store(value); return true;
    case 4: highWarn.store(value); return true;
    case 5:
    case 6: {
      const uint32_t bit = par == 5 ? 1u : 2u;
      if (value != 0.0)
        halt.fetch_or(bit);
      else
        halt.fetch_and(~bit);
      bool ok = true;
      for (int i = 0; i < kNotifySlots; ++i) ok = Renegotiate(i) && ok;
      return ok;
    }
    case 7: silent.store(value != 0.0); return true;
    case 8:
      if (value < 0.0 || value > kErrTimeMax) return false;
      errTime.store(static_cast<int32_t>(value));
      return true;
    case 9: SetHiPri(value != 0.0); return true;
    default: return AlarmDevice::SetParam(par, value);
  }
}

// ---------------------------------------------------------------- check

void LimitAlarm::CheckState(int32_t elapsed) {
  ZelDevice* t = Target();
  const int sig = Signal();
  double v = 0.0;
  if (!ZelDevice::ReadInput(t, sig, &v)) v = tooLow.load();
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
  if (s != Good && s != NotInOrder) {
    const int32_t a = accu.load();
    if (a < errTime.load()) s = Good;
    accu.store(alarms::AddSaturated(a, elapsed));
  } else {
    accu.store(0);
  }
  const int32_t old = State();
  if ((old >= NotInOrder) != (s >= NotInOrder)) {
    // Published first, so a slot negotiated meanwhile sees the new state.
    state.store(s);
    NotifyAll(s >= NotInOrder);
  }
  if (!silent.load() && s > old && s != NotInOrder) {
    const bool low = s == WarnLow || s == TooLow;
    ZelElog::Send(s <= WarnHigh ? ZelElog::Warning : ZelElog::Error,
                  low ? ZelElog::StatusFault2 : ZelElog::StatusFault1, t, sig);
  }
  state.store(s);
}

// ---------------------------------------------------------------- keyword

template <>
const char* const CfgType<LimitAlarm>::TypeName = "LIMITALARM";

template <>
LimitAlarm* CfgType<LimitAlarm>::Create() const {
  dstr name;
  if (!ZelCfgNewName(*this, &name)) return nullptr;
  const dstr ref = GetString("supervise");
  ZelDevice* target = nullptr;
  int sig = 3;
  if (!ZelParseSignalRef(ref, &target, &sig)) {
    CfgMessage(ref);
    return nullptr;
  }
  ZelDevice* notify[LimitAlarm::kNotifySlots] = {};
  int count = 0;
  dstr text;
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
  LimitAlarm* alarm = new LimitAlarm(name, target, sig);
  for (int i = 0; i < count; ++i) {
    if (!alarm->SetConnection(LimitAlarm::kFirstNotifyConn + i, notify[i], 0)) {
      CfgMessage("notify failed");
      return nullptr;
    }
  }
  return alarm;
}

template <>
bool CfgType<LimitAlarm>::Recall(LimitAlarm* obj) const {
  PutString("supervise", alarms::SignalRefText(obj->Target(), obj->Signal()));
  for (int i = 0; i < LimitAlarm::kNotifySlots; ++i)
    if (ZelDevice* d = obj->NotifyDevice(i)) PutString("notify", dstr(d->Name()));
  return true;
}
