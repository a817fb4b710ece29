// The actuator: set point through a transfer curve onto another device.
#include "Zel4/Dev/Actuators/actuator.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "OS/clock.h"
#include "Zel4/Dev/zelcfgkeys.h"
#include "Zel4/Dev/zelunit.h"
#include "Zel4/Sup/linkcfg.h"
#include "OS/locks.h"

namespace {

constexpr int kOwnerConn = 1;
constexpr int kOwnerClaim = static_cast<int>(ZelDevice::ConnOwnerReq) | kOwnerConn;
constexpr int kMirrorConn = static_cast<int>(ZelDevice::ConnSide) | 3;
constexpr double kHuge = 1e100;
constexpr double kLimitNudge = 0.001;

// The connection names; SafeCast tells an actuator by the identity of this
// text.
const char kOutputName[] = "Output";
const char kActualName[] = "Actual";

bool UnitInRange(ZelUnit u) { return u >= 1 && u <= 205; }

double ParamOr(ZelDevice* dev, int par, double fallback) {
  double v = 0.0;
  return dev != nullptr && dev->GetParam(par, &v) ? v : fallback;
}

}  // namespace

// ---------------------------------------------------------------- construction

Actuator::Actuator(const dstr& name, ZelDevice& out, int outSig, ZelDevice& act, ZelCurve* crv, int signals,
                   int params)
    : Actuator(Shape{}, name, out, outSig, act.SignalUnit(3), crv, signals, params) {
  Init(out, outSig, &act);
  Finish();
}

Actuator::Actuator(const dstr& name, ZelDevice& out, int outSig, ZelUnit u, ZelCurve* crv, int signals,
                   int params)
    : Actuator(Shape{}, name, out, outSig, u, crv, signals, params) {
  Init(out, outSig, nullptr);
  Finish();
}

Actuator::Actuator(Shape, const dstr& name, ZelDevice&, int, ZelUnit u, ZelCurve* crv, int signals,
                   int params)
    : ZelInOutDevice(CtorDelay(name), false, signals, params),
      curve(crv != nullptr ? crv : &ZelCurve::DummyCurve),
      unit(u) {
  if (curve != &ZelCurve::DummyCurve)
    ZelCurve::Subcribe(&Actuator::CurveChanged, reinterpret_cast<void*>(static_cast<uintptr_t>(Handle())));
}

void Actuator::Init(ZelDevice& out, int outSig, ZelDevice* act) {
  if (act != nullptr) {
    std::lock_guard<Mutex> g(mx);
    actual = act;
  }
  SetConnection(kConnOutput, &out, outSig);
}

Actuator::~Actuator() {
  LeaveLists();
  const Links links = Snap();
  ZelDevice* out = links.output;
  ZelDevice* act = links.actual;
  int sig = links.outSignal;
  DynTrig* learner = links.learner;
  if (learner != nullptr) {
    learner->Enable(false);
    if (learner->Owner() == this) learner->DetachSlots();
    if (act != nullptr) act->SetConnection(kOwnerConn, this, 0);
  }
  if (sig == 3 && out != &ZelDevice::DummyDevice) out->SetConnection(kOwnerConn, this, 0);
}

void Actuator::CurveChanged(const ZelCurve& c, void* context, int) {
  // The context is the device's handle: a destroyed actuator is not found.
  ZelDevice* dev = ZelDevice::FromHandle(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context)));
  Actuator* a = dynamic_cast<Actuator*>(dev);
  if (a != nullptr && a->GetCurve() == &c) a->RangeChange();
}

// ---------------------------------------------------------------- accessors

ZelCurve* Actuator::GetCurve() const {
  std::lock_guard<Mutex> g(mx);
  return curve == &ZelCurve::DummyCurve ? nullptr : curve;
}

ZelDevice* Actuator::OutputDevice() const {
  std::lock_guard<Mutex> g(mx);
  return output;
}

int Actuator::OutputSignal() const {
  std::lock_guard<Mutex> g(mx);
  return outSignal;
}

ZelDevice* Actuator::ActualDevice() const {
  std::lock_guard<Mutex> g(mx);
  return actual;
}

ZelUnit Actuator::Unit() const {
  std::lock_guard<Mutex> g(mx);
  return unit;
}

Actuator* Actuator::SafeCast(const ZelDevice* dev) {
  if (dev == nullptr) return nullptr;
  const char* name = nullptr;
  const_cast<ZelDevice*>(dev)->GetConnection(kConnOutput, &name, nullptr);
  if (name != kOutputName) return nullptr;
  return dynamic_cast<Actuator*>(const_cast<ZelDevice*>(dev));
}

bool Actuator::SaveDynDelay() const {
  const Links links = Snap();
  DynTrig* learner = links.learner;
  // The learner may have passed to another actuator on the same output.
  return learner != nullptr && learner->Owner() == this && learner->UpdateCache();
}

bool Actuator::RangeIsUnitWidth() const { return MinValue() == 0.0 && MaxValue() == 1.0; }

double Actuator::ToOutput(double value) const {
  std::lock_guard<Mutex> g(mx);
  return value == 0.0 ? zeroOutput : curve->LookUp(value);
}

// ---------------------------------------------------------------- connections

bool Actuator::SetConnection(int conn, ZelDevice* dev, int peerConn) {
  if ((conn == kConnOutput || conn == kConnActual) && dev != nullptr && ClosesCircle(dev)) return false;
  if (conn == kConnOutput) return ConnectOutput(dev, peerConn);
  if (conn == kConnActual) return ConnectActual(dev, peerConn);
  if (conn == kMirrorConn) {
    bool coherent;
    int sig;
    {
      std::lock_guard<Mutex> g(mx);
      coherent = curve->IsCoherent();
      sig = outSignal;
    }
    if (sig != 3 || !coherent) return false;
  }
  return ZelInOutDevice::SetConnection(conn, dev, peerConn);
}

bool Actuator::ConnectOutput(ZelDevice* dev, int sig) {
  if (dev == nullptr) dev = &ZelDevice::DummyDevice;
  if (dev != &ZelDevice::DummyDevice) {
    if (sig == 3) {
      if (!is_output_device(dev)) return false;
    } else if (!dev->Write(sig, 0.0, 0)) {
      return false;
    }
  }
  const Links links = Snap();
  ZelDevice* old = links.output;
  int oldSig = links.outSignal;
  DynTrig* learner = links.learner;
  if (oldSig == 3) {
    Notify(true, kFlagOutput);
    old->SetConnection(kOwnerConn, this, 0);
    Notify(true, kFlagDisconnected);
    if (learner != nullptr) learner->Enable(false);
  }
  ZelDevice* act;
  {
    std::lock_guard<Mutex> g(mx);
    output = dev;
    outSignal = sig;
    if (!UnitInRange(unit)) unit = dev->SignalUnit(sig);
    act = actual;
  }
  if (sig != 3) {
    SetRange(-kHuge, kHuge);
    // No owner connection on another signal: nothing of the old output's
    // ownership may keep blocking the writes.
    Notify(false, kFlagDisconnected);
    Notify(false, kFlagOutput);
    return true;
  }
  if (act != nullptr && Unit() == kUnitOnOff) {
    {
      std::lock_guard<Mutex> g(mx);
      if (upSlot == nullptr) upSlot = std::make_unique<ZelFilter>(this, kSigDynDelayUp, 0);
      if (downSlot == nullptr) downSlot = std::make_unique<ZelFilter>(this, kSigDynDelayDown, 0);
    }
    DynTrig* made = DynTrig::CreateOnSlots(dev, this, upSlot.get(), downSlot.get());
    {
      std::lock_guard<Mutex> g(mx);
      dynTrig = made;
    }
    if (made != nullptr) act->SetConnection(kOwnerConn, this, kSigTransition);
  }
  RangeChange();
  Write(kSigConnect, 1.0, 0);
  return true;
}

void Actuator::ReplaceOutput(ZelDevice* dev) {
  std::lock_guard<Mutex> g(mx);
  output = dev != nullptr ? dev : &ZelDevice::DummyDevice;
  outSignal = 3;
}

bool Actuator::ConnectActual(ZelDevice* dev, int sig) {
  const Links links = Snap();
  ZelDevice* old = links.actual;
  DynTrig* learner = links.learner;
  if (learner != nullptr && old != nullptr) old->SetConnection(kOwnerConn, this, 0);
  if (dev == nullptr) {
    std::lock_guard<Mutex> g(mx);
    actual = nullptr;
    return true;
  }
  const ZelUnit u = dev->SignalUnit(sig);
  {
    std::lock_guard<Mutex> g(mx);
    actual = dev;
    unit = u;
  }
  if (learner != nullptr) dev->SetConnection(kOwnerConn, this, kSigTransition);
  return true;
}

ZelDevice* Actuator::GetConnection(int conn, const char** name, int* peerConn) {
  if (conn == kConnOutput || conn == kConnActual) {
    std::lock_guard<Mutex> g(mx);
    if (name != nullptr) *name = conn == kConnOutput ? kOutputName : kActualName;
    if (peerConn != nullptr) *peerConn = conn == kConnOutput ? outSignal : 3;
    return conn == kConnOutput ? output : actual;
  }
  return ZelInOutDevice::GetConnection(conn, name, peerConn);
}

bool Actuator::WriteConnect(bool want) {
  ZelDevice* out = OutputDevice();
  const bool disabled = (Flags() & (1u << kFlagDisconnected)) != 0;
  const bool connected = !disabled && out != &ZelDevice::DummyDevice;
  if ((want && connected) || (!want && disabled)) return true;
  Notify(true, kFlagOutput);
  Notify(!want, kFlagDisconnected);
  if (out == &ZelDevice::DummyDevice) {
    // Nothing can block the dummy device; it takes no owner.
    if (want) Notify(false, kFlagOutput);
    return true;
  }
  if (!out->SetConnection(kOwnerClaim, this, want ? kFlagOutput : 0)) {
    Notify(true, kFlagDisconnected);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- range

void Actuator::RangeChange() {
  ZelDevice* out = OutputDevice();
  OnParamChanged(out, 1, ParamOr(out, 1, -kHuge));
  OnParamChanged(out, 2, ParamOr(out, 2, kHuge));
  const double mine = IsSecUnit(SignalUnit(5)) ? 60.0 : 1.0;
  const double theirs = IsSecUnit(out->SignalUnit(5)) ? 60.0 : 1.0;
  std::lock_guard<Mutex> g(mx);
  accuFactor = mine / theirs;
}

void Actuator::OnParamChanged(const ZelDevice* dev, int par, double value) {
  if (par != 1 && par != 2) return;
  double y;
  {
    std::lock_guard<Mutex> g(mx);
    if (dev != output || outSignal != 3) return;
    y = curve->Invers(value);
    if (!curve->IsCoherent()) {
      y = par == 1 ? curve->GetMinX() : curve->GetMaxX();
    } else if (curve->LookUp(y) != value) {
      y += par == 1 ? kLimitNudge : -kLimitNudge;
    }
  }
  if (par == 1) {
    if (y == MinValue()) return;
    SetMinValue(y);
  } else {
    if (y == MaxValue()) return;
    SetMaxValue(y);
  }
  NotifyParamChange(par, y);
}

double Actuator::RangeTrunc(double value) {
  ZelDevice* out;
  {
    std::lock_guard<Mutex> g(mx);
    if (outSignal != 3 || curve != &ZelCurve::DummyCurve) out = nullptr;
    else out = output;
  }
  if (out != nullptr) return out->RangeTrunc(value);
  return ZelInOutDevice::RangeTrunc(value);
}

// ---------------------------------------------------------------- signals

int Actuator::SignalUnit(int sig) const {
  const ZelUnit u = Unit();
  switch (sig) {
    case 2:
    case 8:
    case 11: return kUnitBoolean;
    case 3:
    case 7:
    case 100: return u;
    case 4: return u == kUnitOnOff ? kUnitPercent : u;
    case 5: return u <= 100 ? Accumulated(u) : u;
    case 9:
    case 10: return kUnitMs;
    default: return ZelInOutDevice::SignalUnit(sig);
  }
}

const char* Actuator::SignalName(int sig) const {
  switch (sig) {
    case 2: return "Connect";
    case 8: return "UseDynDelay";
    case 9: return "DynDelayUp";
    case 10: return "DynDelayDown";
    case 11: return "Alarm";
    default: return ZelInOutDevice::SignalName(sig);
  }
}

bool Actuator::Read(int sig, double* value) const {
  ZelDevice* out;
  ZelDevice* act;
  int oSig;
  DynTrig* learner;
  bool haveBlock;
  double blockValue = 0.0;
  {
    std::lock_guard<Mutex> g(mx);
    out = output;
    act = actual;
    oSig = outSignal;
    learner = dynTrig;
    haveBlock = mod != nullptr;
    if (haveBlock) blockValue = mod->current;
  }
  switch (sig) {
    case 2:
      if (oSig != 3) return false;
      PutValue(value, (Flags() & (1u << kFlagDisconnected)) == 0 && out != &ZelDevice::DummyDevice ? 1.0 : 0.0);
      return true;
    case 8:
      if (learner == nullptr) return ZelInOutDevice::Read(sig, value);
      PutValue(value, learner->Enabled() ? 1.0 : 0.0);
      return true;
    case 9:
    case 10:
      if (learner == nullptr) return ZelInOutDevice::Read(sig, value);
      PutValue(value, learner->GetDynDelay(sig == 9));
      return true;
    case 11: {
      int flag;
      {
        std::lock_guard<Mutex> g(mx);
        flag = alarmFlag;
      }
      if (flag == 0) return false;
      PutValue(value, (Flags() & (1u << flag)) != 0 ? 1.0 : 0.0);
      return true;
    }
    case 3:
    case 4:
    case 5:
    case 7:
    case 100: break;
    default: return ZelInOutDevice::Read(sig, value);
  }
  if (sig == 4 || sig == 5 || sig == 7) {
    double pulse = 0.0, invert = 0.0;
    if (learner != nullptr) {
      learner->GetParam(10, &pulse);
      learner->GetParam(9, &invert);
    }
    if (act != nullptr && pulse == 0.0 && invert == 0.0) return ZelDevice::ReadInput(act, sig == 7 ? 3 : sig, value);
    bool bilinear;
    {
      std::lock_guard<Mutex> g(mx);
      bilinear = curve->IsBilinear();
    }
    if (sig != 7 && !bilinear) return false;
  }
  const bool setPoint = sig == 3 || sig == 100;
  if (oSig != 3 && sig != 3) return false;
  double raw = 0.0;
  if (haveBlock && setPoint) {
    raw = blockValue;
  } else if (!ZelDevice::ReadInput(out, oSig != 3 ? oSig : sig, &raw)) {
    raw = 0.0;
  }
  double v;
  {
    std::lock_guard<Mutex> g(mx);
    if ((Flags() & (1u << kFlagDisconnected)) != 0) v = 0.0;
    else if (setPoint && raw == zeroOutput) v = 0.0;
    else v = curve->Invers(raw);
    if (sig == 5) v *= accuFactor;
  }
  PutValue(value, v);
  return true;
}

bool Actuator::Write(int sig, double value, uint32_t time) {
  const Links links = Snap();
  ZelDevice* out = links.output;
  ZelDevice* act = links.actual;
  int oSig = links.outSignal;
  DynTrig* learner = links.learner;
  switch (sig) {
    case 2:
      if (oSig != 3) return false;
      return WriteConnect(value != 0.0);
    case 4:
    case 5: {
      if (oSig != 3) return ZelInOutDevice::Write(sig, value, time);
      double y;
      {
        std::lock_guard<Mutex> g(mx);
        y = curve->LookUp(value) / accuFactor;
      }
      const bool ok = out->Write(sig, y, time);
      if (act != nullptr && !act->Write(sig, value, time)) return false;
      return ok;
    }
    case 8:
      if (learner == nullptr) return false;
      learner->Enable(value != 0.0);
      return true;
    case kSigTransition:
      if (learner == nullptr) return false;
      learner->Transition(value, time);
      return true;
    case kSigPassOn: return out->Write(kSigPassOn, value, time);
    case 11: {
      int flag;
      bool needsAck;
      {
        std::lock_guard<Mutex> g(mx);
        flag = alarmFlag;
        needsAck = alarmNeedsAck;
      }
      if (!needsAck || value != 0.0 || flag == 0) return false;
      ZelInOutDevice::Notify(false, flag);
      if (IsEnabled() && IsBlocked()) {
        ZelInOutDevice::Notify(true, flag);
        return false;
      }
      return true;
    }
    default: return ZelInOutDevice::Write(sig, value, time);
  }
}

// ---------------------------------------------------------------- set points

void Actuator::TrigSet(double value, uint32_t time) {
  ZelDevice* out;
  int oSig;
  bool modulated;
  double y;
  bool skip;
  {
    std::lock_guard<Mutex> g(mx);
    out = output;
    oSig = outSignal;
    modulated = mod != nullptr;
    y = value == 0.0 ? zeroOutput : curve->LookUp(value);
    skip = value == 0.0 && zeroOutput == -1.0;
  }
  if (!skip) {
    if (modulated) Modulate(y, time);
    else if (oSig == 3) out->TrigWrite(y, time);
    else out->Write(oSig, y, time);
  }
  if (ZelDevice* m = Mirror()) m->TrigWrite(value, time);
}

void Actuator::DirectWrite(double value) {
  if (!IsEnabled()) return;
  ZelDevice* out;
  int oSig;
  double y;
  bool skip;
  {
    std::lock_guard<Mutex> g(mx);
    out = output;
    oSig = outSignal;
    y = value == 0.0 ? zeroOutput : curve->LookUp(value);
    skip = value == 0.0 && zeroOutput == -1.0;
  }
  if (!skip) {
    if (oSig == 3) {
      if ((Flags() & (1u << kFlagDisconnected)) == 0) out->DirectWrite(y);
    } else {
      out->Write(oSig, y, linuxHlpClockMs());
    }
    std::lock_guard<Mutex> g(mx);
    if (mod != nullptr) mod->current = y;
  }
  if (ZelDevice* m = Mirror()) m->DirectWrite(value);
}

bool Actuator::ModulateStep(double value, uint32_t time) { return OutputDevice()->TrigWrite(value, time); }

void Actuator::Modulate(double y, uint32_t time) {
  double cur, fraction, lo, hi;
  int32_t interval, fullTime;
  {
    std::lock_guard<Mutex> g(mx);
    if (mod == nullptr) return;
    cur = mod->current;
    fraction = mod->fraction;
    interval = mod->interval;
    fullTime = mod->fullTime;
    lo = curve->LookUp(MinValue());
    hi = curve->LookUp(MaxValue());
  }
  // A falling curve maps the set-point limits the other way round.
  if (lo > hi) std::swap(lo, hi);
  const double width = hi - lo;
  if (!(width > 0.0) || !std::isfinite(width)) {
    // No range to ramp across: the target at once.
    ModulateStep(y, time);
  } else {
    double first = std::clamp(cur + (y - cur) * fraction, lo, hi);
    if (interval < 0) {
      ModulateStep(first, time);
      ModulateStep(y, time + static_cast<uint32_t>(fullTime));
    } else {
      // A ramp never takes longer than the full time, whatever the step
      // from a value outside the present range.
      const double share = std::min(std::fabs(y - cur) / width, 1.0);
      const int32_t total = static_cast<int32_t>(fullTime * share);
      double inc = std::fabs(1.0 - fraction) * width * interval / fullTime;
      if (y < cur) inc = -inc;
      for (int32_t t = 0; t < total; t += interval) {
        ModulateStep(std::clamp(first, lo, hi), time + static_cast<uint32_t>(t));
        first += inc;
      }
      ModulateStep(y, time + static_cast<uint32_t>(total));
    }
  }
  std::lock_guard<Mutex> g(mx);
  if (mod != nullptr) mod->current = y;
}

// ---------------------------------------------------------------- parameters

int Actuator::ParamUnit(int par) const {
  switch (par) {
    case 1:
    case 2: return Unit();
    case 6: {
      ZelDevice* out;
      int sig;
      {
        std::lock_guard<Mutex> g(mx);
        out = output;
        sig = outSignal;
      }
      return out->SignalUnit(sig);
    }
    case 7:
    case 8:
    case 13: return kUnitMs;
    case 9:
    case 10:
    case 14: return kUnitBoolean;
    case 11: return kUnitPercent;
    case 12: {
      std::lock_guard<Mutex> g(mx);
      return mod != nullptr && mod->interval < 0 ? kUnitInteger : kUnitMs;
    }
    default: return ZelInOutDevice::ParamUnit(par);
  }
}

const char* Actuator::ParamName(int par) const {
  switch (par) {
    case 7: return "DynOffsUp";
    case 8: return "DynOffsDown";
    case 9: return "DynFbInvert";
    case 10: return "DynFbPulse";
    case 11: return "StepResponse";
    case 12: return "StepInterval";
    case 13: return "StepFullTime";
    case 14: return "AlarmAutoAck";
    default: return ZelInOutDevice::ParamName(par);
  }
}

bool Actuator::GetParam(int par, double* value) const {
  const Links links = Snap();
  ZelDevice* out = links.output;
  int oSig = links.outSignal;
  DynTrig* learner = links.learner;
  const bool plain = SignalLast() == kSignalLast && ParamLast() == kParamLast;
  if (oSig != 3 && par != 6 && par != 14) return false;
  switch (par) {
    case 3:
    case 4:
    case 5: return out->GetParam(par, value);
    case 6: {
      if (RangeIsUnitWidth()) return false;
      std::lock_guard<Mutex> g(mx);
      PutValue(value, zeroOutput);
      return true;
    }
    case 7:
    case 8:
    case 9:
    case 10:
      if (learner == nullptr) return ZelInOutDevice::GetParam(par, value);
      return learner->GetParam(par, value);
    case 11: {
      if (RangeIsUnitWidth()) return false;
      std::lock_guard<Mutex> g(mx);
      PutValue(value, mod != nullptr ? mod->fraction * 100.0 : 100.0);
      return true;
    }
    case 12:
    case 13: {
      std::lock_guard<Mutex> g(mx);
      if (mod == nullptr || mod->fraction == 1.0) return false;
      PutValue(value, par == 12 ? mod->interval : mod->fullTime);
      return true;
    }
    case 14: {
      if (!plain) return false;
      std::lock_guard<Mutex> g(mx);
      PutValue(value, alarmNeedsAck ? 0.0 : 1.0);
      return true;
    }
    default: return ZelInOutDevice::GetParam(par, value);
  }
}

bool Actuator::DefParam(int par, double* def, double* min, double* max) const {
  const Links links = Snap();
  ZelDevice* out = links.output;
  int oSig = links.outSignal;
  switch (par) {
    case 1:
    case 2: {
      const double outLo = ParamOr(out, 1, -kHuge);
      const double outHi = ParamOr(out, 2, kHuge);
      std::lock_guard<Mutex> g(mx);
      if (!curve->IsCoherent()) return false;
      double lo = curve->Invers(outLo);
      double hi = curve->Invers(outHi);
      if (lo > hi) std::swap(lo, hi);
      return PutParamDef(def, min, max, curve->Invers(par == 1 ? outLo : outHi), lo, hi);
    }
    case 3:
    case 4:
    case 5: return out->DefParam(par, def, min, max);
    case 6: {
      double lo = 0.0, hi = 0.0;
      if (!out->DefParam(2, nullptr, &lo, &hi)) {
        lo = ParamOr(out, 1, -kHuge);
        hi = ParamOr(out, 2, kHuge);
      }
      (void)oSig;
      std::lock_guard<Mutex> g(mx);
      return PutParamDef(def, min, max, curve->Invers(0.0), std::min(lo, -1.0), hi);
    }
    case 7:
    case 8: return PutParamDef(def, min, max, 0.0, -1000.0, 1000.0);
    case 9:
    case 10: return PutParamDef(def, min, max, 0.0, 0.0, 1.0);
    case 11: return PutParamDef(def, min, max, 100.0, 0.0, 300.0);
    case 12: return PutParamDef(def, min, max, 200.0, -1.0, 2000.0);
    case 13: return PutParamDef(def, min, max, 200.0, 10.0, 2000.0);
    case 14: return PutParamDef(def, min, max, 1.0, 0.0, 1.0);
    default: return ZelInOutDevice::DefParam(par, def, min, max);
  }
}

bool Actuator::SetParam(int par, double value) {
  const Links links = Snap();
  ZelDevice* out = links.output;
  int oSig = links.outSignal;
  DynTrig* learner = links.learner;
  if (oSig != 3 && par != 6) return false;
  switch (par) {
    case 1:
    case 2: {
      double y;
      {
        std::lock_guard<Mutex> g(mx);
        if (!curve->IsCoherent()) return false;
        y = curve->LookUp(value);
      }
      const bool ok = out->SetParam(par, y);
      // The output may not tell its observers; the mirror is brought up
      // to date either way.
      RangeChange();
      return ok;
    }
    case 3:
    case 4:
    case 5: return out->SetParam(par, value);
    case 6: {
      std::lock_guard<Mutex> g(mx);
      zeroOutput = value;
      return true;
    }
    case 7:
    case 8:
    case 9:
    case 10:
      if (learner == nullptr) return ZelInOutDevice::SetParam(par, value);
      return learner->SetParam(par, value);
    case 11: {
      // A new block starts from what the output holds now, so the first
      // ramp leads from there.
      double now = 0.0;
      if (!ZelDevice::ReadInput(out, 3, &now)) now = 0.0;
      std::lock_guard<Mutex> g(mx);
      if (mod == nullptr && value != 100.0) {
        mod = std::make_unique<Modulation>();
        mod->current = now;
      }
      if (mod != nullptr) mod->fraction = value / 100.0;
      return true;
    }
    case 12: {
      std::lock_guard<Mutex> g(mx);
      if (mod == nullptr || std::isnan(value)) return false;
      // Values beyond a 32-bit count of ms are kept at the largest one.
      mod->interval = value < 0.0 ? -1 : value < 10.0 ? 10 : static_cast<int32_t>(std::min(value, 2147483647.0));
      return true;
    }
    case 13: {
      std::lock_guard<Mutex> g(mx);
      if (mod == nullptr || std::isnan(value)) return false;
      // A full time below 1 ms would divide the ramp by zero.
      mod->fullTime = static_cast<int32_t>(std::clamp(value, 1.0, 2147483647.0));
      return true;
    }
    case 14: {
      int flag;
      if (value == 0.0) {
        {
          std::lock_guard<Mutex> g(mx);
          alarmNeedsAck = true;
          flag = alarmFlag;
        }
        if (flag == 0) {
          flag = Negotiate(17, "AlarmAck");
          std::lock_guard<Mutex> g(mx);
          alarmFlag = flag;
        }
      } else {
        {
          std::lock_guard<Mutex> g(mx);
          alarmNeedsAck = false;
          flag = alarmFlag;
        }
        if (flag != 0) ZelInOutDevice::Notify(false, flag);
      }
      if (flag != 0 && IsEnabled() && IsBlocked()) ZelInOutDevice::Notify(true, flag);
      return true;
    }
    default: return ZelInOutDevice::SetParam(par, value);
  }
}

// ---------------------------------------------------------------- alarm

void Actuator::Notify(bool set, int bit) {
  ZelInOutDevice::Notify(set, bit);
  int flag;
  bool needsAck;
  {
    std::lock_guard<Mutex> g(mx);
    flag = alarmFlag;
    needsAck = alarmNeedsAck;
  }
  if (flag == 0 || bit == flag) return;
  if (set) ZelInOutDevice::Notify(true, flag);
  else if (!needsAck) ZelInOutDevice::Notify(false, flag);
}

// ---------------------------------------------------------------- configuration

template <>
const char* const CfgType<Actuator>::TypeName = "ACTUATOR";

template <>
Actuator* CfgType<Actuator>::Create() const {
  dstr name;
  if (!ZelCfgNewName(*this, &name)) return nullptr;
  dstr ref = GetString("use_output");
  ZelDevice* out = nullptr;
  int sig = 3;
  if (!ZelParseSignalRef(ref, &out, &sig)) {
    CfgMessage("dev not found");
    return nullptr;
  }
  ZelCurve* curve = nullptr;
  if (!ZelCfgOptCurve(*this, "use_curve", &curve)) return nullptr;
  ZelDevice* in = nullptr;
  if (!ZelCfgOptDevice(*this, "use_input", &in)) return nullptr;
  if (in != nullptr) return new Actuator(name, *out, sig, *in, curve);
  int32_t unit = out->SignalUnit(sig);
  ZelCfgOptLong(*this, "unit", &unit);
  if (unit < 1 || unit > 205) {
    CfgMessage("unit range err");
    return nullptr;
  }
  return new Actuator(name, *out, sig, static_cast<ZelUnit>(unit), curve);
}

template <>
bool CfgType<Actuator>::Recall(Actuator* obj) const {
  ZelDevice* out = obj->OutputDevice();
  dstr ref(out->Name());
  if (obj->OutputSignal() != 3) {
    ref += ":";
    ref += out->SignalName(obj->OutputSignal());
  }
  PutString("use_output", ref);
  dstr curveName;
  if (ZelCurve* c = obj->GetCurve(); c != nullptr && BaseCfgType<ZelCurve>::GetName(Domain(), c, &curveName))
    PutString("use_curve", curveName);
  if (ZelDevice* act = obj->ActualDevice()) PutString("use_input", dstr(act->Name()));
  else PutLong("unit", obj->Unit());
  return true;
}
