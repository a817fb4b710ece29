// The feed-forward regulator and its configuration keyword.
#include "Zel4/Dev/Regulators/ffwdreg.h"

#include "Zel4/Dev/zelcfgkeys.h"

#include <new>

#include "OS/clock.h"
#include "Zel4/Dev/zelelog.h"
#include "Zel4/Sup/xycurve.h"
#include "lib/core/sys/zel_assert.h"
#include "OS/locks.h"

namespace {

constexpr int kParHoldOffUp = 9;
constexpr int kParHoldOffDn = 10;
constexpr int kParCompHoldUp = 11;
constexpr int kParCompHoldDn = 12;
constexpr int kParCompAbsLim = 13;
constexpr int kParCompRelLim = 14;
constexpr int kParCompWarnLim = 15;
constexpr int kParCompCutReg = 16;
constexpr int kParCrvEnable = 17;
constexpr int kParCrvFilter = 18;
constexpr int32_t kHoldMax = 10000;
// The Actual device's unfiltered value, read when a hold-off ends.
constexpr int kSigActualRaw = 6;
// A queued set point counts as due this many ms before the step that
// reaches it (the step's own jitter).
constexpr int32_t kDueMarginMs = 10;

// Guards the set-point queues of all feed-forward regulators. Taken under a
// regulator's step lock; ranked as the trigger rings it stands for.
Mutex queueMx{LockRank::TriggerRing};

}  // namespace

FeedFwdReg::FeedFwdReg(const dstr& name, ZelDevice& out, ZelDevice& act, ZelDevice* tog)
    : Regulator(name, out, act, tog, kSignalLast, kParamLast) {
  {
    std::lock_guard<Mutex> g(StepLock());
    compAbsLim = OutMax();
  }
  curves = new (std::nothrow) CurveMan(
      *this, CurveMan::kPairedCount,
      new ZelXyCurve(kCurvePoints, MinValue(), MaxValue(), OutMin(), OutMax(), kCurveFilter));
  Write(kSigCurveNo, 0.0, 0);
  {
    std::lock_guard<Mutex> g(StepLock());
    LoadCurves(0);
  }
}

void FeedFwdReg::OnWhole() {
  Regulator::OnWhole();
  SetPeriod(1);
  EnableMonitor(true);
}

FeedFwdReg::~FeedFwdReg() {
  Unlist();
  EnableMonitor(false);
  delete curves;
}

void FeedFwdReg::OnOutputConnected() {
  std::lock_guard<Mutex> g(StepLock());
  compAbsLim = OutMax();
}

void FeedFwdReg::LoadCurves(unsigned n) {
  if (curves == nullptr) return;
  refCurve = curves->FindOrCreate(n);
  learnCurve = curves->FindOrCreate(n + kCurveNumbers);
  loadedCurve = n;
}

// ---------------------------------------------------------------- the queue

unsigned FeedFwdReg::Pending() const {
  std::lock_guard<Mutex> g(queueMx);
  return queue.Pending();
}

unsigned FeedFwdReg::QueueSize() const {
  std::lock_guard<Mutex> g(queueMx);
  return queue.Size();
}

void FeedFwdReg::TrigSet(double sp, uint32_t time) {
  bool report = false;
  {
    std::lock_guard<Mutex> g(queueMx);
    Queue::Node& last = queue.Last();
    if (sp == last.value) return;
    const uint32_t t = time - static_cast<uint32_t>(GetTrigOffset(last.value, sp));
    const bool wasPending = !queue.Empty();
    if (wasPending && last.extra.curveMark) {
      last.value = sp;
      last.time = t;
      last.extra.curveMark = false;
    } else {
      switch (queue.Queue(sp, t, CurvePick{selectedCurve, false})) {
        case Queue::Put::Stored: break;
        case Queue::Put::Overwritten:
          // Not after the last queued value: that one took the new value and
          // keeps its time.
          report = time != last.time;
          break;
        case Queue::Put::NoRoom:
          // The queue is full: the newest entry takes the write, the entries
          // due before it stay.
          if (wasPending) {
            last.value = sp;
            last.time = t;
            report = true;
          }
          break;
      }
    }
  }
  if (report) ZelElog::Send(ZelElog::Error, ZelElog::TrigOvertaken, this, kSigValue);
  if (ZelDevice* m = Mirror()) m->TrigWrite(sp, time);
}

// ---------------------------------------------------------------- set points

void FeedFwdReg::PreSetVal(double sp) {
  std::lock_guard<Mutex> g(StepLock());
  const double outMin = OutMin();
  const double outMax = OutMax();
  if (sp > SetPointLocked()) {
    holdOffLeft = holdOffUp;
    compHoldLeft = compHoldUp;
  } else {
    holdOffLeft = holdOffDn;
    compHoldLeft = compHoldDn;
  }
  if (crvEnable == 0 || refCurve == nullptr || learnCurve == nullptr) {
    compHigh = warnHigh = outMax;
    compLow = warnLow = outMin;
    holdOffLeft = 0;
    preset = 0.0;
  } else {
    const double r = refCurve->LookUp(sp);
    double band = compRelLim < 1.0 ? r * compRelLim : outMax;
    if (compAbsLim > band) band = compAbsLim;
    compHigh = r + band;
    compLow = r - band;
    warnHigh = r + band * compWarnLim;
    warnLow = r - band * compWarnLim;
    Filter().InitReal(0.0);
    preset = (crvEnable == 1 ? learnCurve : refCurve)->LookUp(sp);
    lastOutput = preset;
  }
  const double hi = compCutReg && compHigh < outMax ? compHigh : outMax;
  const double lo = compCutReg && compLow > outMin ? compLow : outMin;
  const double gain = RegGainLocked();
  Filter().SetLimitsReal((lo - preset) / gain, (hi - preset) / gain, sp);
}

void FeedFwdReg::DirectWrite(double value) {
  const double v = RangeTrunc(value);
  {
    std::lock_guard<Mutex> g(StepLock());
    {
      std::lock_guard<Mutex> q(queueMx);
      queue.DropAll();
    }
    if (!IsEnabled() || !IsConnected()) return;
    unsigned selected;
    {
      std::lock_guard<Mutex> q(queueMx);
      queue.Last().value = v;
      selected = selectedCurve;
    }
    ZelDevice* out = OutputDevice();
    if (v == 0.0) {
      Filter().InitReal(0.0);
      if (ZeroOutputLocked() != -1.0) out->DirectWrite(ZeroOutputLocked());
    } else {
      if (selected != loadedCurve) LoadCurves(selected);
      PreSetVal(v);
      if (crvEnable != 0) out->DirectWrite(preset);
    }
    SetSetPointLocked(v);
  }
  if (ZelDevice* m = Mirror()) m->DirectWrite(v);
}

// ---------------------------------------------------------------- the step

void FeedFwdReg::MonitorState() {
  std::lock_guard<Mutex> g(StepLock());
  const uint32_t now = linuxHlpClockMs();
  Heartbeat();
  ZelDevice* act = ActualDevice();
  ZelDevice* out = OutputDevice();
  double a = 0.0;
  ZelDevice::ReadInput(act, kSigValue, &a);
  actualValue = a;

  const int32_t interval = Interval();
  bool changing = false;
  {
    std::lock_guard<Mutex> q(queueMx);
    changing = !queue.Empty() && static_cast<int32_t>(queue.Next().time - now) < 2 * interval + kDueMarginMs;
  }
  if (changing) {
    // A change is near: learn what the loop needed for the present set point.
    const double sp = SetPointLocked();
    if (crvEnable != 0 && sp != 0.0 && lastOutput != preset && learnCurve != nullptr) {
      const bool inBand = compHoldLeft == 0 && lastOutput > compLow && lastOutput < compHigh;
      if (!compCheck || inBand) learnCurve->Update(sp, lastOutput);
    }
    preset = lastOutput;
  }
  for (;;) {
    Queue::Node e;
    {
      std::lock_guard<Mutex> q(queueMx);
      if (queue.Empty() || static_cast<int32_t>(queue.Next().time - now) >= interval + kDueMarginMs) break;
      e = queue.Next();
      queue.Pop();
    }
    changing = true;
    // The range may have narrowed while the value waited: it is kept inside
    // and the node goes on.
    if (e.value < MinValue()) {
      Check(e.value >= MinValue());
      e.value = MinValue();
    } else if (e.value > MaxValue()) {
      Check(e.value <= MaxValue());
      e.value = MaxValue();
    }
    if (e.value != 0.0) {
      if (e.extra.curveNo != loadedCurve) LoadCurves(e.extra.curveNo);
      PreSetVal(e.value);
      if (crvEnable != 0) out->TrigWrite(preset, e.time);
    } else {
      Filter().InitReal(0.0);
      if (ZeroOutputLocked() != -1.0) out->TrigWrite(ZeroOutputLocked(), e.time);
    }
    SetSetPointLocked(e.value);
  }
  if (changing) return;

  const double sp = SetPointLocked();
  if (sp == 0.0 || !regEnable) return;
  if (compHoldLeft > 0) --compHoldLeft;
  if (holdOffLeft > 0) {
    if (--holdOffLeft == 0) {
      double raw = 0.0;
      if (ZelDevice::ReadInput(act, kSigActualRaw, &raw)) actualValue = raw;
      act->Write(kSigValue, actualValue, now);
    }
    return;
  }
  Filter().SampleReal(sp - actualValue);
  lastOutput = Filter().RealValue(true) * RegGainLocked() + preset;
  out->DirectWrite(lastOutput);
}

bool FeedFwdReg::CheckActive() const { return compCheck && SetPointLocked() != 0.0 && compHoldLeft == 0; }

void FeedFwdReg::CheckState(int32_t) {
  ZelElog::Type type = ZelElog::Warning;
  ZelElog::QuickEvent code = ZelElog::OutputAtMax;
  {
    std::lock_guard<Mutex> g(StepLock());
    if (!CheckActive()) return;
    const double o = lastOutput;
    if (o >= OutMax()) {
      code = ZelElog::OutputAtMax;
    } else if (o <= OutMin()) {
      code = ZelElog::OutputAtMin;
    } else if (o >= compHigh) {
      type = ZelElog::Error, code = ZelElog::CompHighLimit;
    } else if (o <= compLow) {
      type = ZelElog::Error, code = ZelElog::CompLowLimit;
    } else if (compWarnLim < 1.0 && o > warnHigh) {
      code = ZelElog::CompHighLimit;
    } else if (compWarnLim < 1.0 && o < warnLow) {
      code = ZelElog::CompLowLimit;
    } else {
      return;
    }
  }
  ZelElog::Send(type, code, this, kSigValue);
}

// ---------------------------------------------------------------- signals

namespace {
constexpr ZelSignalSpec kSignals[] = {
    {Regulator::kSigCurveNo, "CurveNo", kUnitInteger, ZelAccess::ReadWrite},
    {Regulator::kSigRegEnable, "RegEnable", kUnitBoolean, ZelAccess::ReadWrite},
    {FeedFwdReg::kSigCompCheck, "CompCheck", kUnitBoolean, ZelAccess::ReadWrite},
    {FeedFwdReg::kSigCompError, "CompError", kUnitOnOff, ZelAccess::Read},
    {FeedFwdReg::kSigCompTooHi, "CompTooHi", kUnitOnOff, ZelAccess::Read},
    {FeedFwdReg::kSigCompTooLo, "CompTooLo", kUnitOnOff, ZelAccess::Read},
};
constexpr ZelParamSpec kParams[] = {
    {Regulator::kParCurveSize, "CurveSize", kUnitInteger, FeedFwdReg::kCurvePoints, ZelXyCurve::kMinPoints, 32},
    {kParHoldOffUp, "HoldOffUp", kUnitMs, 0, 0, kHoldMax},
    {kParHoldOffDn, "HoldOffDn", kUnitMs, 0, 0, kHoldMax},
    {kParCompHoldUp, "CompHoldUp", kUnitMs, 0, 0, kHoldMax},
    {kParCompHoldDn, "CompHoldDn", kUnitMs, 0, 0, kHoldMax},
    {kParCompAbsLim, "CompAbsLim", kUnitByRule, 0, 0, 0, ZelRange::ByRule},
    {kParCompRelLim, "CompRelLim", kUnitPercent, 100, 1, 100},
    {kParCompWarnLim, "CompWarnLim", kUnitPercent, 100, 1, 100},
    {kParCompCutReg, "CompCutReg", kUnitBoolean, 0, 0, 1},
    {kParCrvEnable, "CrvEnable", kUnitInteger, 1, 0, 2},
    {kParCrvFilter, "CrvFilter", kUnitInteger, FeedFwdReg::kCurveFilter, 1, 9},
};
}  // namespace

const ZelDeviceTables& FeedFwdReg::ClassTables() {
  static const ZelDeviceTables tables{kSignals, kParams, &Regulator::ClassTables()};
  return tables;
}

bool FeedFwdReg::Read(int sig, double* value) const {
  double v;
  if (sig == kSigValueAlias) {
    std::lock_guard<Mutex> q(queueMx);
    v = queue.Last().value;
  } else if (sig == kSigCurveNo) {
    std::lock_guard<Mutex> q(queueMx);
    v = selectedCurve;
  } else {
    std::lock_guard<Mutex> g(StepLock());
    const bool active = CheckActive();
    switch (sig) {
      case kSigActual: v = IsConnected() ? actualValue : 0.0; break;
      case kSigRegEnable: v = regEnable ? 1.0 : 0.0; break;
      case kSigCompCheck: v = compCheck ? 1.0 : 0.0; break;
      case kSigCompError: v = active && (lastOutput >= compHigh || lastOutput <= compLow) ? 1.0 : 0.0; break;
      case kSigCompTooHi: v = active && lastOutput >= compHigh ? 1.0 : 0.0; break;
      case kSigCompTooLo: v = active && lastOutput <= compLow ? 1.0 : 0.0; break;
      default: return Regulator::Read(sig, value);
    }
  }
  PutValue(value, v);
  return true;
}

bool FeedFwdReg::Write(int sig, double value, uint32_t time) {
  switch (sig) {
    case kSigCurveNo: {
      if (!(value >= 0.0) || value >= kCurveNumbers || curves == nullptr) return false;
      const unsigned n = static_cast<unsigned>(value);
      {
        std::lock_guard<Mutex> q(queueMx);
        if (n == selectedCurve) return true;
      }
      curves->FindOrCreate(n);
      curves->FindOrCreate(n + kCurveNumbers);
      std::lock_guard<Mutex> g(StepLock());
      const double sp = SetPointLocked();
      std::lock_guard<Mutex> q(queueMx);
      selectedCurve = n;
      if (!queue.Empty()) {
        if (queue.Last().value != 0.0) queue.Last().extra.curveNo = n;
      } else if (sp != 0.0) {
        queue.Store(sp, linuxHlpClockMs(), CurvePick{n, true});
      }
      return true;
    }
    case kSigRegEnable:
    case kSigCompCheck: {
      std::lock_guard<Mutex> g(StepLock());
      (sig == kSigRegEnable ? regEnable : compCheck) = value != 0.0;
      return true;
    }
    default: return Regulator::Write(sig, value, time);
  }
}

// ---------------------------------------------------------------- parameters

int FeedFwdReg::ParamUnit(int par) const {
  if (par == kParCompAbsLim) return OutputDevice()->SignalUnit(kSigValue);
  return Regulator::ParamUnit(par);
}

bool FeedFwdReg::GetParam(int par, double* value) const {
  double v;
  if (par == kParCurveSize) {
    v = curves != nullptr ? curves->GetSize() : kCurvePoints;
  } else if (par == kParCrvFilter) {
    v = curves != nullptr ? curves->GetFltBuf() : kCurveFilter;
  } else {
    const int32_t interval = Interval();
    std::lock_guard<Mutex> g(StepLock());
    switch (par) {
      case kParHoldOffUp: v = static_cast<double>(holdOffUp) * interval; break;
      case kParHoldOffDn: v = static_cast<double>(holdOffDn) * interval; break;
      case kParCompHoldUp: v = static_cast<double>(compHoldUp) * interval; break;
      case kParCompHoldDn: v = static_cast<double>(compHoldDn) * interval; break;
      case kParCompAbsLim: v = compAbsLim; break;
      case kParCompRelLim: v = compRelLim * 100.0; break;
      case kParCompWarnLim: v = compWarnLim * 100.0; break;
      case kParCompCutReg: v = compCutReg ? 1.0 : 0.0; break;
      case kParCrvEnable: v = crvEnable; break;
      default: return Regulator::GetParam(par, value);
    }
  }
  PutValue(value, v);
  return true;
}

bool FeedFwdReg::DefParam(int par, double* def, double* min, double* max) const {
  if (par != kParCompAbsLim) return Regulator::DefParam(par, def, min, max);
  std::lock_guard<Mutex> g(StepLock());
  return PutParamDef(def, min, max, OutMax(), OutMin(), OutMax());
}

bool FeedFwdReg::SetParam(int par, double value) {
  if (par == kParCurveSize || par == kParCrvFilter) {
    if (curves == nullptr || !(value >= 0.0)) return false;
    const unsigned n = static_cast<unsigned>(value);
    if (par == kParCurveSize)
      curves->SetSize(n);
    else
      curves->SetFltBuf(n);
    return true;
  }
  const int32_t interval = Interval();
  // Hold times in whole regulation intervals, truncated.
  const int32_t count = value >= 0.0 && value <= kHoldMax ? static_cast<int32_t>(value) / interval : 0;
  std::lock_guard<Mutex> g(StepLock());
  switch (par) {
    case kParHoldOffUp: holdOffUp = count; return true;
    case kParHoldOffDn: holdOffDn = count; return true;
    case kParCompHoldUp: compHoldUp = count; return true;
    case kParCompHoldDn: compHoldDn = count; return true;
    case kParCompAbsLim: compAbsLim = value; return true;
    case kParCompRelLim: compRelLim = value / 100.0; return true;
    case kParCompWarnLim: compWarnLim = value / 100.0; return true;
    case kParCompCutReg: compCutReg = value != 0.0; return true;
    case kParCrvEnable: crvEnable = static_cast<int32_t>(value); return true;
    default: return Regulator::SetParam(par, value);
  }
}

// ---------------------------------------------------------------- keyword

template <>
const char* const CfgType<FeedFwdReg>::TypeName = "REGULATOR";

namespace {
constexpr ZelCfgAttr<FeedFwdReg> kAttrs[] = {
    {"use_output", ZelCfgKind::Device, [](const FeedFwdReg& r) { return ZelCfgValue::Of(r.OutputDevice()); }},
    {"use_input", ZelCfgKind::Device, [](const FeedFwdReg& r) { return ZelCfgValue::Of(r.ActualDevice()); }},
    {"use_toggle", ZelCfgKind::OptDevice, [](const FeedFwdReg& r) { return ZelCfgValue::Of(r.ToggleDevice()); }},
};
}  // namespace

template <>
FeedFwdReg* CfgType<FeedFwdReg>::Create() const {
  dstr name;
  if (!ZelCfgNewName(*this, &name)) return nullptr;
  std::array<ZelCfgValue, std::size(kAttrs)> v;
  if (!ZelCfgReadAttrs(*this, kAttrs, &v)) return nullptr;
  return ZelDevice::Make<FeedFwdReg>(name, *v[0].dev, *v[1].dev, v[2].dev);
}

template <>
bool CfgType<FeedFwdReg>::Recall(FeedFwdReg* obj) const {
  ZelCfgRecallAttrs(*this, kAttrs, *obj);
  return true;
}
