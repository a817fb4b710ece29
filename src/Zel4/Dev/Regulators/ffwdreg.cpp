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

// Parameter numbers 9 to 18 of the rows in ClassTables; each constant below is the `par` of one
// row in `params`.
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
// Upper bound in ms for the four hold parameters; SetHold turns any time outside 0 to kHoldMax
// into a cleared hold (count 0).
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

// The curve store is built with nothrow, so `curves` may be null; LoadCurves, PickCurve and the
// CurveSize and CrvFilter rows all check it before use.
FeedFwdReg::FeedFwdReg(const dstr& name, ZelDevice& out, ZelDevice& act, ZelDevice* tog)
    : Regulator(name, out, act, tog, kSignalLast, kParamLast) {
  {
    // The absolute compensation band starts at the output maximum; OnOutputConnected sets it again
    // when another Output is connected.
    std::lock_guard<Mutex> g(StepLock());
    compAbsLim = OutMax();
  }
  curves = new (std::nothrow) CurveMan(
      *this, CurveMan::kPairedCount,
      new ZelXyCurve(kCurvePoints, MinValue(), MaxValue(), OutMin(), OutMax(), kCurveFilter));
  // Curve 0 is selected through the CurveNo signal's writer before pair 0 is loaded, so
  // `loadedCurve` and the selection start out matching.
  Write(kSigCurveNo, 0.0, 0);
  {
    std::lock_guard<Mutex> g(StepLock());
    LoadCurves(0);
  }
}

// The base class connects first; only then is the period set to 1 and the monitor started, so
// MonitorState never runs on an unconnected regulator.
void FeedFwdReg::OnWhole() {
  Regulator::OnWhole();
  SetPeriod(1);
  EnableMonitor(true);
}

// The regulator leaves the list and stops the monitor before the store is deleted, since
// `refCurve` and `learnCurve` point into it.
FeedFwdReg::~FeedFwdReg() {
  Unlist();
  EnableMonitor(false);
  delete curves;
}

// This discards any CompAbsLim written earlier and replaces it with the new Output's maximum.
void FeedFwdReg::OnOutputConnected() {
  std::lock_guard<Mutex> g(StepLock());
  compAbsLim = OutMax();
}

// Pair n is reference curve n plus learn curve n + kCurveNumbers, both created when absent;
// callers hold the step lock, and a null store leaves the pointers unchanged.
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

// With queueMx held, TrigSet queues a set point due earlier than `time` by the trigger offset for
// the step from the newest value to `sp`. A value equal to the newest is ignored, and the mirror
// is not told either.
void FeedFwdReg::TrigSet(double sp, uint32_t time) {
  bool report = false;
  bool replaced = false;
  {
    std::lock_guard<Mutex> g(queueMx);
    // Last() is the newest set point even when nothing is pending; DirectWrite and Read use it the
    // same way.
    Queue::Node& last = queue.Last();
    if (sp == last.value) return;
    const uint32_t t =
        linuxHlpClockMsShift(time, -static_cast<int64_t>(GetTrigOffset(last.value, sp)), linuxHlpClockMs());
    const bool wasPending = !queue.Empty();
    // A node that PickCurve queued only to change the curve (curveMark) is taken over by this set
    // point; it keeps its curve number and loses the mark.
    if (wasPending && last.extra.curveMark) {
      last.value = sp;
      last.time = t;
      last.extra.curveMark = false;
    } else {
      // A new node carries the curve selected now, so a later curve pick does not reach back to
      // it.
      switch (queue.Queue(sp, t, CurvePick{selectedCurve, false})) {
        case Queue::Put::Stored: break;
        case Queue::Put::Overwritten:
          // Not after the last queued value: that one took the new value and
          // keeps its time.
          report = time != last.time;
          replaced = true;
          break;
        case Queue::Put::NoRoom:
          // The queue is full: the newest entry takes the write, the entries
          // due before it stay.
          if (wasPending) {
            last.value = sp;
            last.time = t;
            report = true;
            replaced = true;
          }
          break;
      }
    }
  }
  // Dropping is noted only after queueMx is released.
  if (replaced) NoteDropped();
  // A disable's rest that took a waiting value's place dropped it: the
  // disable says so (3202).
  if (report && !Resting()) ZelElog::Send(ZelElog::Error, ZelElog::TrigOvertaken, this, kSigValue);
  // The mirror gets the caller's `time`, not the shifted due time, and gets it even when an entry
  // was replaced.
  if (ZelDevice* m = Mirror()) m->TrigWrite(sp, time);
}

// ---------------------------------------------------------------- set points

void FeedFwdReg::PreSetVal(double sp) {
  std::lock_guard<Mutex> g(StepLock());
  const double outMin = OutMin();
  const double outMax = OutMax();
  // A rising set point uses the Up hold counts; an equal or falling one uses the Dn counts.
  if (sp > SetPointLocked()) {
    holdOffLeft = holdOffUp;
    compHoldLeft = compHoldUp;
  } else {
    holdOffLeft = holdOffDn;
    compHoldLeft = compHoldDn;
  }
  // With curves off or missing, the band opens to the full output range and there is no hold-off;
  // a preset of 0 leaves the loop alone to drive the output.
  if (crvEnable == 0 || refCurve == nullptr || learnCurve == nullptr) {
    compHigh = warnHigh = outMax;
    compLow = warnLow = outMin;
    holdOffLeft = 0;
    preset = 0.0;
  } else {
    // Example: r 50 with CompRelLim 20% gives a band of 10; a CompAbsLim of 15 raises it to 15, so
    // the band is 35..65, and with CompWarnLim 80% the warnings fall at 38 and 62. A CompRelLim of
    // 100% takes OutMax as the relative band.
    const double r = refCurve->LookUp(sp);
    double band = compRelLim < 1.0 ? r * compRelLim : outMax;
    if (compAbsLim > band) band = compAbsLim;
    compHigh = r + band;
    compLow = r - band;
    warnHigh = r + band * compWarnLim;
    warnLow = r - band * compWarnLim;
    // The filter is cleared so the loop's correction starts from zero on top of the new preset.
    Filter().InitReal(0.0);
    // CrvEnable 1 presets from the learned curve, 2 from the reference curve.
    preset = (crvEnable == 1 ? learnCurve : refCurve)->LookUp(sp);
    // Setting lastOutput to the preset makes MonitorState skip learning until the loop has moved
    // the output away from it.
    lastOutput = preset;
  }
  // CompCutReg narrows the loop's limits to the band where it is tighter. The limits are turned
  // into filter units because output = filter x gain + preset: lo 35, hi 65, preset 50 and gain 2
  // give -7.5..7.5.
  const double hi = compCutReg && compHigh < outMax ? compHigh : outMax;
  const double lo = compCutReg && compLow > outMin ? compLow : outMin;
  const double gain = RegGainLocked();
  Filter().SetLimitsReal((lo - preset) / gain, (hi - preset) / gain, sp);
}

// DirectWrite applies a set point at once, bypassing the queue. Every queued entry is dropped
// first, even when the write is then refused.
void FeedFwdReg::DirectWrite(double value) {
  const double v = RangeTrunc(value);
  {
    std::lock_guard<Mutex> g(StepLock());
    unsigned dropped;
    {
      std::lock_guard<Mutex> q(queueMx);
      CountDrop();
      dropped = queue.DropAll();
    }
    if (dropped != 0) NoteDropped();
    if (!PutsSetPoints() || !IsConnected()) {
      ZelClampNote::RecordRefusal(this, PutsSetPoints() ? "the regulator is not connected" : "the device is disabled");
      return;
    }
    unsigned selected;
    {
      std::lock_guard<Mutex> q(queueMx);
      // Later TrigSet calls compare against this value and skip it if it repeats.
      queue.Last().value = v;
      selected = selectedCurve;
    }
    ZelDevice* out = OutputDevice();
    // For set point 0 a ZeroOutput of -1 means the Output is not written.
    if (v == 0.0) {
      Filter().InitReal(0.0);
      if (ZeroOutputLocked() != -1.0) out->DirectWrite(ZeroOutputLocked());
    } else {
      // A curve picked while nothing was queued takes effect here.
      if (selected != loadedCurve) LoadCurves(selected);
      PreSetVal(v);
      // With CrvEnable 0 the Output is not written here; the regulation step drives it.
      if (crvEnable != 0) out->DirectWrite(preset);
    }
    SetSetPointLocked(v);
  }
  // The mirror is written outside the step lock.
  if (ZelDevice* m = Mirror()) m->DirectWrite(v);
}

// ---------------------------------------------------------------- the step

void FeedFwdReg::MonitorState() {
  std::lock_guard<Mutex> g(StepLock());
  // The clock is read once per step. Due checks use the signed difference of the ms clock, so they
  // hold across wrap-around.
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
    // Example: interval 20 ms, next node due at 1000 and now 990 gives a difference of 10, below 2
    // x 20 + 10 = 50, so a change is near.
    changing = !queue.Empty() && static_cast<int32_t>(queue.Next().time - now) < 2 * interval + kDueMarginMs;
  }
  if (changing) {
    // A change is near: learn what the loop needed for the present set point.
    const double sp = SetPointLocked();
    // With CompCheck set, a value is learned only once the comp hold has run out and the output
    // lies strictly inside the band.
    if (crvEnable != 0 && sp != 0.0 && lastOutput != preset && learnCurve != nullptr) {
      const bool inBand = compHoldLeft == 0 && lastOutput > compLow && lastOutput < compHigh;
      if (!compCheck || inBand) learnCurve->Update(sp, lastOutput);
    }
    // A step that sees a change coming returns before regulating, so lastOutput stays equal to the
    // preset and the next step learns nothing further.
    preset = lastOutput;
  }
  // Every node due within one interval plus the margin is applied in queue order. The Output is
  // written at each node's own time, and the last node applied becomes the set point.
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
      // Each node loads the curve pair it was queued with before its preset is computed.
      if (e.extra.curveNo != loadedCurve) LoadCurves(e.extra.curveNo);
      PreSetVal(e.value);
      if (crvEnable != 0) out->TrigWrite(preset, e.time);
    } else {
      Filter().InitReal(0.0);
      if (ZeroOutputLocked() != -1.0) out->TrigWrite(ZeroOutputLocked(), e.time);
    }
    SetSetPointLocked(e.value);
  }
  // A step that learned or applied set points does not regulate.
  if (changing) return;

  const double sp = SetPointLocked();
  if (sp == 0.0 || !regEnable) return;
  // The comp hold counts down on every regulating step, hold-off steps included.
  if (compHoldLeft > 0) --compHoldLeft;
  // During hold-off the output stays at the preset. On the last count, the Actual's raw value
  // replaces the filtered one when it can be read, and it is written to the Actual's value signal.
  if (holdOffLeft > 0) {
    if (--holdOffLeft == 0) {
      double raw = 0.0;
      if (ZelDevice::ReadInput(act, kSigActualRaw, &raw)) actualValue = raw;
      act->Write(kSigValue, actualValue, now);
    }
    return;
  }
  // Example: sp 100 and actual 90 feed an error of 10; the output is the filter value times the
  // gain plus the preset, written at once.
  Filter().SampleReal(sp - actualValue);
  lastOutput = Filter().RealValue(true) * RegGainLocked() + preset;
  out->DirectWrite(lastOutput);
}

bool FeedFwdReg::CheckActive() const { return compCheck && SetPointLocked() != 0.0 && compHoldLeft == 0; }

// The checks run in order: output at its maximum or minimum (warning), band breach (error), then
// the warning band, which is checked only when CompWarnLim is below 100%. The event is sent after
// the step lock is released.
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

// The compensation flags read 1 only while the supervision is active.
const ZelDeviceTables& FeedFwdReg::ClassTables() {
  using F = FeedFwdReg;
  static constexpr ZelSignalSpec signals[] = {
      {kSigActual, "Actual", kUnitOfValue, ZelAccess::Read, {ZelGetBy<F, [](const F& f) {
         std::lock_guard<Mutex> g(f.StepLock());
         // The Actual signal reads 0 while the regulator is not connected.
         return f.IsConnected() ? f.actualValue : 0.0;
       }>}},
      {kSigCurveNo, "CurveNo", kUnitInteger, ZelAccess::ReadWrite,
       {ZelLockedField<&F::selectedCurve, &F::QueueLock>::Get,
        ZelWriteBy<F, [](F& f, double v) { return f.PickCurve(v); }>}},
      {kSigRegEnable, "RegEnable", kUnitBoolean, ZelAccess::ReadWrite,
       ZelLockedField<&F::regEnable, &F::StepLock>::Signal},
      {kSigCompCheck, "CompCheck", kUnitBoolean, ZelAccess::ReadWrite,
       ZelLockedField<&F::compCheck, &F::StepLock>::Signal},
      {kSigCompError, "CompError", kUnitOnOff, ZelAccess::Read, {ZelGetBy<F, [](const F& f) {
         std::lock_guard<Mutex> g(f.StepLock());
         return f.CheckActive() && (f.lastOutput >= f.compHigh || f.lastOutput <= f.compLow);
       }>}},
      {kSigCompTooHi, "CompTooHi", kUnitOnOff, ZelAccess::Read, {ZelGetBy<F, [](const F& f) {
         std::lock_guard<Mutex> g(f.StepLock());
         return f.CheckActive() && f.lastOutput >= f.compHigh;
       }>}},
      {kSigCompTooLo, "CompTooLo", kUnitOnOff, ZelAccess::Read, {ZelGetBy<F, [](const F& f) {
         std::lock_guard<Mutex> g(f.StepLock());
         return f.CheckActive() && f.lastOutput <= f.compLow;
       }>}},
  };
  // Hold times are kept in whole regulation intervals; the limits in % are
  // kept as fractions.
  static constexpr ZelParamSpec params[] = {
      {kParCurveSize, "CurveSize", kUnitInteger, kCurvePoints, ZelXyCurve::kMinPoints, 32, ZelRange::Fixed,
       ZelAccess::ReadWrite,
       {ZelGetBy<F, [](const F& f) { return f.curves != nullptr ? f.curves->GetSize() : kCurvePoints; }>,
        ZelSetBy<F, [](F& f, double v) {
          // Negative and NaN sizes are refused; a fraction is truncated.
          if (f.curves == nullptr || !(v >= 0.0)) return false;
          f.curves->SetSize(static_cast<unsigned>(v));
          return true;
        }>}},
      {kParHoldOffUp, "HoldOffUp", kUnitMs, 0, 0, kHoldMax, ZelRange::Fixed, ZelAccess::ReadWrite,
       {&F::GetHold<&F::holdOffUp>, &F::SetHold<&F::holdOffUp>}},
      {kParHoldOffDn, "HoldOffDn", kUnitMs, 0, 0, kHoldMax, ZelRange::Fixed, ZelAccess::ReadWrite,
       {&F::GetHold<&F::holdOffDn>, &F::SetHold<&F::holdOffDn>}},
      {kParCompHoldUp, "CompHoldUp", kUnitMs, 0, 0, kHoldMax, ZelRange::Fixed, ZelAccess::ReadWrite,
       {&F::GetHold<&F::compHoldUp>, &F::SetHold<&F::compHoldUp>}},
      {kParCompHoldDn, "CompHoldDn", kUnitMs, 0, 0, kHoldMax, ZelRange::Fixed, ZelAccess::ReadWrite,
       {&F::GetHold<&F::compHoldDn>, &F::SetHold<&F::compHoldDn>}},
      {kParCompAbsLim, "CompAbsLim", kUnitByRule, 0, 0, 0, ZelRange::ByRule, ZelAccess::ReadWrite,
       ZelLockedField<&F::compAbsLim, &F::StepLock>::Param},
      {kParCompRelLim, "CompRelLim", kUnitPercent, 100, 1, 100, ZelRange::Fixed, ZelAccess::ReadWrite,
       {&F::GetPercent<&F::compRelLim>, &F::SetPercent<&F::compRelLim>}},
      {kParCompWarnLim, "CompWarnLim", kUnitPercent, 100, 1, 100, ZelRange::Fixed, ZelAccess::ReadWrite,
       {&F::GetPercent<&F::compWarnLim>, &F::SetPercent<&F::compWarnLim>}},
      {kParCompCutReg, "CompCutReg", kUnitBoolean, 0, 0, 1, ZelRange::Fixed, ZelAccess::ReadWrite,
       ZelLockedField<&F::compCutReg, &F::StepLock>::Param},
      {kParCrvEnable, "CrvEnable", kUnitInteger, 1, 0, 2, ZelRange::Fixed, ZelAccess::ReadWrite,
       ZelLockedField<&F::crvEnable, &F::StepLock>::Param},
      {kParCrvFilter, "CrvFilter", kUnitInteger, kCurveFilter, 1, 9, ZelRange::Fixed, ZelAccess::ReadWrite,
       {ZelGetBy<F, [](const F& f) { return f.curves != nullptr ? f.curves->GetFltBuf() : kCurveFilter; }>,
        ZelSetBy<F, [](F& f, double v) {
          if (f.curves == nullptr || !(v >= 0.0)) return false;
          f.curves->SetFltBuf(static_cast<unsigned>(v));
          return true;
        }>}},
  };
  // Rows not found here are looked up in the Regulator's tables.
  static const ZelDeviceTables tables{signals, params, &Regulator::ClassTables()};
  return tables;
}

// The hold is kept as a count of intervals and read back as count x interval ms.
template <int32_t FeedFwdReg::*Count>
bool FeedFwdReg::GetHold(const ZelDevice& d, double* value) {
  const FeedFwdReg& f = zelrow::As<FeedFwdReg>(d);
  const int32_t interval = f.Interval();
  std::lock_guard<Mutex> g(f.StepLock());
  PutValue(value, static_cast<double>(f.*Count) * interval);
  return true;
}

// Hold times in whole regulation intervals, truncated; a time outside
// 0..10000 ms clears the hold.
template <int32_t FeedFwdReg::*Count>
bool FeedFwdReg::SetHold(ZelDevice& d, double value) {
  FeedFwdReg& f = zelrow::As<FeedFwdReg>(d);
  const int32_t interval = f.Interval();
  // Example: with an interval of 20 ms, 55 ms stores 2 and reads back as 40 ms; 20000 ms stores 0.
  const int32_t count = value >= 0.0 && value <= kHoldMax ? static_cast<int32_t>(value) / interval : 0;
  std::lock_guard<Mutex> g(f.StepLock());
  f.*Count = count;
  return true;
}

template <double FeedFwdReg::*Fraction>
bool FeedFwdReg::GetPercent(const ZelDevice& d, double* value) {
  const FeedFwdReg& f = zelrow::As<FeedFwdReg>(d);
  std::lock_guard<Mutex> g(f.StepLock());
  PutValue(value, f.*Fraction * 100.0);
  return true;
}

template <double FeedFwdReg::*Fraction>
bool FeedFwdReg::SetPercent(ZelDevice& d, double value) {
  FeedFwdReg& f = zelrow::As<FeedFwdReg>(d);
  std::lock_guard<Mutex> g(f.StepLock());
  // The percent is stored as a fraction: 20 becomes 0.2, which PreSetVal and CheckState compare
  // against 1.0.
  f.*Fraction = value / 100.0;
  return true;
}

// The CurveNo row reads `selectedCurve` under the shared queue lock, which TrigSet also uses for
// it.
Mutex& FeedFwdReg::QueueLock() const { return queueMx; }

// The queue's newest set point stands for the trigger ring's.
bool FeedFwdReg::Read(int sig, double* value) const {
  if (sig != kSigValueAlias) return Regulator::Read(sig, value);
  std::lock_guard<Mutex> q(queueMx);
  PutValue(value, queue.Last().value);
  return true;
}

// A new curve number goes with the newest queued set point (not with one
// at 0); with none queued, a running set point is queued again to change
// the curve now.
bool FeedFwdReg::PickCurve(double value) {
  // Negative, NaN and too-large numbers are refused, as is any pick while the store is missing;
  // 3.7 selects 3.
  if (!(value >= 0.0) || value >= kCurveNumbers || curves == nullptr) return false;
  const unsigned n = static_cast<unsigned>(value);
  {
    std::lock_guard<Mutex> q(queueMx);
    // Re-selecting the current curve succeeds without touching the queue.
    if (n == selectedCurve) return true;
  }
  // Both curves of the pair are created before any lock is taken.
  curves->FindOrCreate(n);
  curves->FindOrCreate(n + kCurveNumbers);
  std::lock_guard<Mutex> g(StepLock());
  // The locks are taken step first, then queue, the same order as DirectWrite and MonitorState.
  const double sp = SetPointLocked();
  std::lock_guard<Mutex> q(queueMx);
  selectedCurve = n;
  if (!queue.Empty()) {
    // A newest node at 0 keeps its curve; `selectedCurve` still changes, so later TrigSet nodes
    // carry n.
    if (queue.Last().value != 0.0) queue.Last().extra.curveNo = n;
  } else if (sp != 0.0) {
    // The marked node is due at once, so the next step loads pair n and presets again; a TrigSet
    // arriving first takes the node over.
    queue.Store(sp, linuxHlpClockMs(), CurvePick{n, true});
  }
  return true;
}

// ---------------------------------------------------------------- parameters

int FeedFwdReg::ParamUnit(int par) const {
  // CompAbsLim takes the Output's value unit.
  if (par == kParCompAbsLim) return OutputDevice()->SignalUnit(kSigValue);
  return Regulator::ParamUnit(par);
}

bool FeedFwdReg::DefParam(int par, double* def, double* min, double* max) const {
  // CompAbsLim defaults to OutMax and ranges from OutMin to OutMax.
  if (par != kParCompAbsLim) return Regulator::DefParam(par, def, min, max);
  std::lock_guard<Mutex> g(StepLock());
  return PutParamDef(def, min, max, OutMax(), OutMin(), OutMax());
}

// ---------------------------------------------------------------- keyword

template <>
const char* const CfgType<FeedFwdReg>::TypeName = "REGULATOR";

namespace {
// The attribute order fixes the indices Create uses: output, input, then the optional toggle.
constexpr ZelCfgAttr<FeedFwdReg> kAttrs[] = {
    {"use_output", ZelCfgKind::Device, [](const FeedFwdReg& r) { return ZelCfgValue::Of(r.OutputDevice()); }},
    {"use_input", ZelCfgKind::Device, [](const FeedFwdReg& r) { return ZelCfgValue::Of(r.ActualDevice()); }},
    {"use_toggle", ZelCfgKind::OptDevice, [](const FeedFwdReg& r) { return ZelCfgValue::Of(r.ToggleDevice()); }},
};
}  // namespace

template <>
FeedFwdReg* CfgType<FeedFwdReg>::Create() const {
  dstr name;
  // A name that cannot be taken stops the creation with null.
  if (!ZelCfgNewName(*this, &name)) return nullptr;
  std::array<ZelCfgValue, std::size(kAttrs)> v;
  if (!ZelCfgReadAttrs(*this, kAttrs, &v)) return nullptr;
  // An absent toggle is passed on as null.
  return ZelDevice::Make<FeedFwdReg>(name, *v[0].dev, *v[1].dev, v[2].dev);
}

template <>
bool CfgType<FeedFwdReg>::Recall(FeedFwdReg* obj) const {
  // Recall writes back the three device names and always succeeds.
  ZelCfgRecallAttrs(*this, kAttrs, *obj);
  return true;
}
