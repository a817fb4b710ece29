/*
 * Implements the regulator calibrations declared in regcal.h, plus the curve snapshot, the
 * stability band and the least-squares slope they share. Each method follows the same pattern.
 * CalAble accepts only its regulator type. CalInit reads and checks the arguments and, only when a
 * report is attached, snapshots the curves and changes device settings. CalMore advances one step
 * per call. CalEnd drives outputs to 0 and either commits the learned curves or restores the
 * snapshots. QuibCal hands the per-frequency sampling to its Sampler job and exchanges results
 * with it only under the sampler's mutex; its final settings run later, on that job.
 */
#include "Zel4/Calib/regcal.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>

#include "OS/clock.h"
#include "Zel4/Dev/Regulators/bellreg.h"
#include "Zel4/Dev/Regulators/ffwdreg.h"
#include "Zel4/Dev/Regulators/quibctl.h"
#include "Zel4/Dev/zelunit.h"
#include "Zel4/Sup/curveman.h"
#include "Zel4/Sup/xycurve.h"
#include "OS/locks.h"

namespace {

constexpr ZelUnit kUnitSeconds = 184;

// Subtracting in unsigned and then casting to int32_t keeps the test right across a wrap of the
// millisecond clock: since = 0xFFFFFF00 and now = 0x100 give 512 ms. The test is strictly greater
// than limit.
bool Elapsed(uint32_t since, int32_t limit) {
  return static_cast<int32_t>(linuxHlpClockMs() - since) > limit;
}


// Falls back to the text of kNoUnit when dev is null, so a missing output device still prints a
// column heading.
dstr Unit(ZelDevice* dev, int sig) { return UnitText(dev ? dev->SignalUnit(sig) : kNoUnit); }

// The curve arguments shared by both curve methods; false when the device
// lacks what they need.
struct CurveArgs {
  double lo = 0.0, hi = 0.0;
};

// The range defaults are the curve's own range clamped into the device's parameters 1 and 2, and
// "max range" may not go below the chosen minimum. For example, curve 0..120 with params 10 and
// 100 gives defaults 10 and 100. Resetting stableMs here makes the band start empty.
bool ReadCurveArgs(CalStartArg& args, ZelDevice& dev, XyCurve const& curve, CalBand& band, CurveArgs& out) {
  double minVal = 0.0, maxVal = 0.0;
  if (!dev.GetParam(1, &minVal) || !dev.GetParam(2, &maxVal)) return false;
  const ZelUnit u = dev.SignalUnit(3);
  double def = std::fmin(std::fmax(curve.GetMinX(), minVal), maxVal);
  out.lo = args.Get("min range", minVal, maxVal, def, u);
  def = std::fmin(std::fmax(curve.GetMaxX(), out.lo), maxVal);
  out.hi = args.Get("max range", out.lo, maxVal, def, u);
  // Seconds are truncated to whole milliseconds, so the default 5 becomes 5000.
  band.calTimeMs = static_cast<int32_t>(args.Get("cal time", 1, 15, 5, kUnitSeconds) * 1000.0);
  band.relLimit = args.Get("rel limit", 0, 20, 4, kUnitPercent);
  // The absolute band defaults to a fifth of the maximum, e.g. 20 for a maximum of 100.
  band.absLimit = args.Get("abs limit", maxVal / 1000.0, maxVal, maxVal / 5.0, u);
  band.stableMs = 0;
  return true;
}

}  // namespace

// Records the range and each point so that Restore can bring the curve back; valid marks that
// there is something to restore.
void CurveSnap::Take(XyCurve const& c) {
  min = c.GetMinX();
  max = c.GetMaxX();
  y.clear();
  for (unsigned i = 0; i < c.GetSize(); ++i) y.push_back(c.GetPoint(i, true));
  valid = true;
}

// The range is set first, then as many points as both the curve and the snapshot hold; only the
// last SetPoint gets true. An invalid snapshot does nothing.
void CurveSnap::Restore(XyCurve& c) const {
  if (!valid) return;
  c.SetRange(min, max, true);
  const unsigned n = std::min<unsigned>(c.GetSize(), static_cast<unsigned>(y.size()));
  for (unsigned i = 0; i < n; ++i) c.SetPoint(i, y[i], i + 1 == n);
}

// Least-squares slope; n must be the number of Add calls. d is 0 when every x is the same (or n is
// 0), and 0 is returned instead of dividing.
double SimpleStat::Slope(unsigned n) const {
  const double d = n * sxx - sx * sx;
  if (d == 0.0) return 0.0;
  return (n * sxy - sx * sy) / d;
}

// The band half-width is the larger of absLimit and relLimit percent of s. For s = 50, relLimit 4
// and absLimit 20, that is max(20, 2) = 20, so any a from 30 to 70 counts. Each call adds 100 ms,
// which matches the 100 ms step; one sample outside resets the time to 0.
bool CalBand::Sample(double s, double a) {
  double rel = s * relLimit / 100.0;
  double w = std::fmax(absLimit, rel);
  if (a >= s - w && a <= s + w)
    stableMs += 100;
  else
    stableMs = 0;
  return stableMs >= calTimeMs;
}

double CalBand::Fraction() const {
  // A non-positive cal time would divide by zero, so it counts as complete.
  if (calTimeMs <= 0) return 1.0;
  double f = static_cast<double>(stableMs) / calTimeMs;
  return f > 1.0 ? 1.0 : f;
}

// ---------------------------------------------------------------- feed-forward

Calibration* FFwdRegCal::CalAble(ZelDevice const* device, Calibration* cal) const {
  // Reuses a record that is passed in and otherwise allocates a new one.
  if (dynamic_cast<FeedFwdReg const*>(device) == nullptr) return nullptr;
  return cal ? cal : new Record;
}

double FFwdRegCal::PointSetValue(XyCurve const& learn, unsigned i) {
  if (i >= learn.GetSize()) return 0.0;
  const double step = learn.GetStep();
  // Each set point lies a hundredth of a step above its grid value and is capped at the curve's
  // maximum. For min 0 and step 10, point 3 gives 30.1.
  return std::fmin(learn.GetMinX() + step * i + step / 100.0, learn.GetMaxX());
}

bool FFwdRegCal::CalInit(CalStartArg& args, Calibration* cal) {
  auto* r = static_cast<Record*>(cal);
  auto* reg = dynamic_cast<FeedFwdReg*>(args.device);
  if (reg == nullptr || reg->Curves() == nullptr) return false;
  double curveNo = 0.0;
  if (!reg->Read(Regulator::kSigCurveNo, &curveNo)) return false;
  // The curve number is read as a double and truncated; the learning curve is the paired number
  // above it.
  const unsigned n = static_cast<unsigned>(curveNo);
  r->first = reg->Curves()->FindOrCreate(n);
  r->learn = reg->Curves()->FindOrCreate(n + CurveMan::kPairedNumbers);
  if (r->first == nullptr || r->learn == nullptr) return false;
  CurveArgs ca;
  if (!ReadCurveArgs(args, *reg, *r->first, r->band, ca)) return false;
  // Without a report, only the arguments are checked and nothing on the device or curves changes.
  if (args.report == nullptr) return true;
  double check = 0.0, cut = 0.0;
  // Compensation check and parameter 16 are saved before they are zeroed for the run, and CalEnd
  // writes them back only while saved is set.
  if (!reg->Read(FeedFwdReg::kSigCompCheck, &check) || !reg->GetParam(16, &cut)) return false;
  r->firstSnap.Take(*r->first);
  r->learnSnap.Take(*r->learn);
  r->first->SetRange(ca.lo, ca.hi, true);
  r->learn->SetRange(ca.lo, ca.hi, false);
  r->savedCompCheck = check;
  r->savedCompCutReg = cut;
  r->saved = true;
  reg->Write(FeedFwdReg::kSigCompCheck, 0.0, 0);
  reg->SetParam(16, 0.0);
  r->index = 0;
  r->measuring = false;
  r->band.stableMs = 0;
  CalPut(cal, "Calibrating curve %u of %s:\n", n, reg->Name());
  CalPut(cal, "     setval actual output\n");
  ZelDevice* out = reg->OutputDevice();
  (void)out;
  CalPut(cal, "pnt  %6s %6s %6s\n", Unit(reg, 3).c_str(), Unit(reg, 3).c_str(),
      UnitText(reg->ParamUnit(13)).c_str());
  return true;
}

// Each point takes two kinds of call. A non-measuring call starts the point: it applies the set
// point for point 0, while later points already had theirs applied when the previous point was
// taken. Measuring calls then sample the band every 100 ms until the point is stable. When index
// reaches size, the next non-measuring call prints the last learned output and completes.
bool FFwdRegCal::CalMore(Calibration* cal) {
  auto* r = static_cast<Record*>(cal);
  ZelDevice* dev = cal->device;
  const unsigned size = r->learn->GetSize();
  // Any failure to apply a set point tries to drive the set point to 0 and ends the run by
  // returning false.
  auto apply = [&](double sp) {
    if (DeviceHandler::SetValue(dev, sp, CalSoon())) return true;
    DeviceHandler::SetValue(dev, 0.0, CalSoon());
    CalPut(cal, "\nerror running setpoints to %s\n", dev->Name());
    return false;
  };
  if (!r->measuring) {
    if (r->index < size) {
      r->measuring = true;
      if (r->index == 0) {
        if (!apply(PointSetValue(*r->learn, 0))) return false;
        r->stepStart = linuxHlpClockMs();
      } else {
        // The output learned for the previous point is printed only now, when the next point
        // begins.
        CalPut(cal, "%6.2f\n", r->learn->GetPoint(r->index - 1, true));
      }
      CalPut(cal, "%3u) %6.1f ", r->index + 1, PointSetValue(*r->learn, r->index));
    } else {
      CalPut(cal, "%6.2f\n", r->learn->GetPoint(size - 1, true));
      cal->state = Calibration::kComplete;
    }
    return true;
  }
  double act = 0.0;
  dev->Read(Regulator::kSigActual, &act);
  if (r->band.Sample(PointSetValue(*r->learn, r->index), act)) {
    CalPut(cal, "%6.1f ", act);
    ++r->index;
    r->band.stableMs = 0;
    // After the last point, index equals size and PointSetValue returns 0, so the set point drops
    // to 0.
    if (!apply(PointSetValue(*r->learn, r->index))) return false;
    r->stepStart = linuxHlpClockMs();
    r->measuring = false;
  } else if (Elapsed(r->stepStart, kTimeoutMs)) {
    CalPut(cal, "\ntimeout reaching setpoint\n");
    return false;
  }
  const double f = r->measuring ? r->band.Fraction() : 0.0;
  // For example, 10 points, index 3 and a band fraction of 0.5 give 35 %.
  cal->progress = size ? 100.0 * (r->index + f) / size : 0.0;
  return true;
}

// The set point always goes to 0. On success, the learned values are copied into both the first
// and the learning curve. Otherwise, the snapshots are restored, and a snapshot that was never
// taken restores nothing.
void FFwdRegCal::CalEnd(Calibration* cal, bool ok) {
  auto* r = static_cast<Record*>(cal);
  auto* reg = dynamic_cast<FeedFwdReg*>(cal->device);
  DeviceHandler::SetValue(cal->device, 0.0, CalSoon());
  if (reg != nullptr && r->saved) {
    reg->Write(FeedFwdReg::kSigCompCheck, r->savedCompCheck, 0);
    reg->SetParam(16, r->savedCompCutReg);
  }
  r->saved = false;
  CalPut(cal, "\ncalibration %s\n", ok ? "successfully completed" : "failed");
  if (ok && reg != nullptr) {
    const unsigned size = r->learn->GetSize();
    for (unsigned i = 0; i < size; ++i) {
      const double y = r->learn->GetPoint(i, true);
      r->first->SetPoint(i, y, i + 1 == size);
      r->learn->SetPoint(i, y, i + 1 == size);
    }
    reg->Curves()->UpdateAll();
  } else {
    r->firstSnap.Restore(*r->first);
    r->learnSnap.Restore(*r->learn);
  }
  // Invalidating the snapshots makes any later Restore a no-op until the next CalInit takes new
  // ones.
  r->firstSnap.valid = r->learnSnap.valid = false;
}

// ---------------------------------------------------------------- bell

Calibration* BellRegCal::CalAble(ZelDevice const* device, Calibration* cal) const {
  if (dynamic_cast<BellSpdReg const*>(device) == nullptr) return nullptr;
  return cal ? cal : new Record;
}

double BellRegCal::PointSetValue(XyCurve const& off, unsigned i) {
  if (i >= off.GetSize()) return 0.0;
  // Unlike the feed-forward method there is no offset. Past the end, 0 is returned, which case 1
  // applies as the final set point.
  return off.GetMinX() + i * off.GetStep();
}

bool BellRegCal::CalInit(CalStartArg& args, Calibration* cal) {
  auto* r = static_cast<Record*>(cal);
  auto* reg = dynamic_cast<BellSpdReg*>(args.device);
  if (reg == nullptr || reg->Curves() == nullptr) return false;
  ZelDevice* out = reg->OutputDevice();
  double curveNo = 0.0, paint = 0.0;
  // A real output device is required, because the learned values are read from its signal 3.
  if (out == nullptr || out == &ZelDevice::DummyDevice || !reg->Read(Regulator::kSigCurveNo, &curveNo) ||
      !reg->GetParam(BellSpdReg::kParPntCrvLevel, &paint))
    return false;
  const unsigned n = static_cast<unsigned>(curveNo);
  r->off = reg->Curves()->FindOrCreate(n);
  r->on = reg->Curves()->FindOrCreate(n + CurveMan::kPairedNumbers);
  if (r->off == nullptr || r->on == nullptr) return false;
  CurveArgs ca;
  if (!ReadCurveArgs(args, *reg, *r->off, r->band, ca)) return false;
  if (args.report == nullptr) return true;
  r->offSnap.Take(*r->off);
  r->onSnap.Take(*r->on);
  r->off->SetRange(ca.lo, ca.hi, true);
  r->on->SetRange(ca.lo, ca.hi, true);
  r->index = 0;
  r->phase = 0;
  CalPut(cal, "device: %s, curve number: %u\n", reg->Name(), n);
  CalPut(cal, "calibrating paint = 0     paint = %g\n", paint);
  CalPut(cal, "     setval actual output actual output\n");
  CalPut(cal, "pnt  %6s %6s %6s %6s %6s\n", Unit(reg, 3).c_str(), Unit(reg, 3).c_str(), Unit(out, 3).c_str(),
      Unit(reg, 3).c_str(), Unit(out, 3).c_str());
  return true;
}

// Phases: 1 applies the point's set point; 2 waits for stability with paint off and stores the
// output in the off curve; 3 turns paint on at the paint-curve level; 4 waits again, stores the
// output in the on curve, turns paint off and moves to the next index. f runs from 0 to 2 per
// point. For example, 4 points at index 1 in phase 4 with a band fraction of 0.5 give 100 × (1 +
// 1.5 / 2) / 4 = 43.75 %.
bool BellRegCal::CalMore(Calibration* cal) {
  auto* r = static_cast<Record*>(cal);
  auto* reg = static_cast<BellSpdReg*>(cal->device);
  const unsigned size = r->off->GetSize();
  double f = 0.0;
  if (r->phase == 0) r->phase = 1;
  switch (r->phase) {
    case 1: {
      const double sp = PointSetValue(*r->off, r->index);
      if (!DeviceHandler::SetValue(reg, sp, CalSoon())) {
        CalPut(cal, "\nerror running setpoints\n");
        return false;
      }
      // The set point is applied before the end test, so the finishing call drives it to 0.
      if (r->index >= size) {
        cal->state = Calibration::kComplete;
        return true;
      }
      r->band.stableMs = 0;
      r->phaseStart = linuxHlpClockMs();
      r->phase = 2;
      CalPut(cal, "%3u) %6.1f ", r->index + 1, sp);
      break;
    }
    case 2:
    case 4: {
      double act = 0.0;
      reg->Read(Regulator::kSigActual, &act);
      if (r->band.Sample(PointSetValue(*r->off, r->index), act)) {
        double outVal = 0.0;
        reg->OutputDevice()->Read(3, &outVal);
        CalPut(cal, "%6.1f ", act);
        CalPut(cal, "%6.2f ", outVal);
        if (r->phase == 2) {
          // Points are written as soon as they are taken; on failure, CalEnd puts the snapshots
          // back.
          r->off->SetPoint(r->index, outVal, true);
          r->phase = 3;
          f = 1.0;
        } else {
          r->on->SetPoint(r->index, outVal, true);
          r->phase = 1;
          if (!DeviceHandler::SetPaint(reg, 0.0, CalSoon())) {
            CalPut(cal, "\nerror resetting paint\n");
            return false;
          }
          CalPut(cal, "\n");
          ++r->index;
        }
      } else if (Elapsed(r->phaseStart, kTimeoutMs)) {
        CalPut(cal, "\ntimeout while calibrating\n");
        return false;
      } else {
        f = (r->phase == 4 ? 1.0 : 0.0) + r->band.Fraction();
      }
      break;
    }
    case 3: {
      double paint = 0.0;
      if (!reg->GetParam(BellSpdReg::kParPntCrvLevel, &paint) || !DeviceHandler::SetPaint(reg, paint, CalSoon())) {
        CalPut(cal, "\nerror setting paint\n");
        return false;
      }
      r->band.stableMs = 0;
      r->phaseStart = linuxHlpClockMs();
      r->phase = 4;
      f = 1.0;
      break;
    }
    default: break;
  }
  if (size > 0 && r->index < size) cal->progress = 100.0 * (r->index + f / 2.0) / size;
  return true;
}

// Set point and paint go to 0 whatever the outcome.
void BellRegCal::CalEnd(Calibration* cal, bool ok) {
  auto* r = static_cast<Record*>(cal);
  auto* reg = dynamic_cast<BellSpdReg*>(cal->device);
  DeviceHandler::SetValue(cal->device, 0.0, CalSoon());
  DeviceHandler::SetPaint(cal->device, 0.0, CalSoon());
  if (ok && reg != nullptr) {
    reg->Curves()->UpdateAll();
    CalPut(cal, "\ncalibrated %s.\n", reg->Name());
  } else {
    r->offSnap.Restore(*r->off);
    r->onSnap.Restore(*r->on);
  }
  r->offSnap.valid = r->onSnap.valid = false;
}

// ---------------------------------------------------------------- high voltage

Calibration* QuibCal::CalAble(ZelDevice const* device, Calibration* cal) const {
  if (dynamic_cast<QuibController const*>(device) == nullptr) return nullptr;
  return cal ? cal : new Record;
}

// After Cancel(0), a Finishing step that is still pending is done here under the sampler's mutex,
// with phase set to Idle first so it runs only once. This applies the previous run's frequency and
// gain before a new run changes them.
void QuibCal::FinishNow(Record& r) {
  // A run that ended moments ago still owes its last settings.
  r.sampler.Cancel(0);
  std::lock_guard<::Mutex> g(r.sampler.mx);
  if (r.sampler.phase != Sampler::Finishing) return;
  r.sampler.phase = Sampler::Idle;
  QuibController* q = r.sampler.finishDev;
  if (q == nullptr) return;
  q->SetParam(QuibController::kParFrqCmd, r.sampler.finishFrq);
  // The calibration is accepted only if the run succeeded at a level of at least 50.
  q->Calibrate(0.0, r.sampler.finishOk && r.sampler.calLevelAtEnd >= 50.0);
  q->Write(Regulator::kSigRegGain, 100.0, 0);
}

// In report mode the start frequency seeds both the current and the best frequency. bestOut starts
// at 100, so any lower stable output replaces it, and the peaks start at 0. The gain is halved and
// the controller is calibrated at the chosen level for the sweep.
bool QuibCal::CalInit(CalStartArg& args, Calibration* cal) {
  auto* r = static_cast<Record*>(cal);
  auto* q = dynamic_cast<QuibController*>(args.device);
  double maxVal = 0.0;
  if (q == nullptr || !q->GetParam(2, &maxVal)) return false;
  if (args.report != nullptr) FinishNow(*r);
  r->extraLog = args.Get("extra log", -1, 1, 0, kUnitBoolean) != 0.0;
  r->calLevel = args.Get("cal level", 5, maxVal, 50, kUnitKilovolt);
  r->timeoutS = static_cast<int32_t>(args.Get("timeout", 1, 20, 5, kUnitSeconds));
  r->slopeLimit = args.Get("slp limit", 0.02, 1, 0.2, kUnitRealNumber);
  if (args.report == nullptr) return true;
  double frq = 0.0;
  if (!q->GetParam(QuibController::kParFrqCmd, &frq)) return false;
  CalPut(cal, "calibration starting (%.1f kV)\n", r->calLevel);
  r->startFrq = r->bestFrq = r->frq = frq;
  r->bestOut = 100.0;
  r->bestCur = 0.0;
  r->peakOut = 0.0;
  r->peakCur = 0.0;
  r->peakFrq = 0.0;
  r->sweepEnd = kTop;
  r->returning = false;
  r->steps = 0;
  {
    std::lock_guard<::Mutex> g(r->sampler.mx);
    r->sampler.phase = Sampler::Idle;
  }
  q->Write(Regulator::kSigRegGain, 50.0, 0);
  q->Calibrate(r->calLevel, true);
  return true;
}

// Starts the sampling of the present frequency (calibration mutex held).
void QuibCal::Begin(Record& r, QuibController& q) {
  Sampler& s = r.sampler;
  std::lock_guard<::Mutex> g(s.mx);
  s.samples = 0;
  s.stable = false;
  s.output = s.current = 0.0;
  s.limitMs = r.timeoutS * 1000;
  s.downPolls = 0;
  const uint32_t now = linuxHlpClockMs();
  if (r.steps == 0) {
    s.limitMs += 4000;   // the start frequency
    s.phase = Sampler::Sampling;
    s.start = now;
  } else {
    double sp = 1.0;
    q.Read(Regulator::kSigSetPoint, &sp);
    if (sp == 0.0) {
      s.limitMs += 4000;
      s.phase = Sampler::WaitDown;
    } else {
      s.phase = Sampler::Sampling;
      s.start = now;
    }
  }
  ++r.steps;
  s.Set(now + (s.phase == Sampler::Sampling ? kSampleMs : 100u));
}

// Reads signals 11 (output) and 14 (current) into the rings. A set point of 0 ends the frequency
// as unstable. Otherwise, from the ninth sample on, the slope of the last 8 outputs per second is
// tested: a rise of 0.003 per 20 ms sample is 0.15/s, which is below the default 0.2, so it is
// stable. Reaching limitMs ends the frequency with stable still false.
void QuibCal::Sampler::Sample(QuibController& q, uint32_t now) {
  double out = 0.0, cur = 0.0, sp = 0.0;
  q.Read(11, &out);
  q.Read(14, &cur);
  q.Read(Regulator::kSigSetPoint, &sp);
  outRing[samples % kRing] = out;
  curRing[samples % kRing] = cur;
  ++samples;
  bool end = false;
  if (sp == 0.0) {
    stable = false;
    end = true;
  } else if (samples > kRing) {
    SimpleStat st;
    // The last 8 samples, oldest first, at x = sample number x 20 ms.
    for (unsigned k = samples - kRing; k < samples; ++k) st.Add(k * kSampleMs / 1000.0, outRing[k % kRing]);
    if (std::fabs(st.Slope(kRing)) < rec.slopeLimit) {
      stable = true;
      end = true;
    }
  }
  if (!end && static_cast<int32_t>(now - start) >= limitMs) end = true;
  if (!end) {
    Set(now + kSampleMs);
    return;
  }
  // The result is the mean of the ring slots holding data: the last 8 samples, or all of them when
  // fewer were taken.
  const unsigned n = samples < kRing ? samples : kRing;
  double so = 0.0, sc = 0.0;
  for (unsigned k = 0; k < n; ++k) {
    so += outRing[k];
    sc += curRing[k];
  }
  output = n ? so / n : 0.0;
  current = n ? sc / n : 0.0;
  phase = Done;
}

void QuibCal::Sampler::StartJob() {
  std::lock_guard<::Mutex> g(mx);
  // Finishing uses the controller saved at CalEnd, because the record's device may already belong
  // to another run. A device that is not a QuibController ends the step as Done with zero results.
  auto* q = dynamic_cast<QuibController*>(phase == Finishing ? finishDev : rec.device);
  const uint32_t now = linuxHlpClockMs();
  if (q == nullptr) {
    phase = Done;
    return;
  }
  switch (phase) {
    case WaitDown: {
      double act = 0.0;
      q->Read(Regulator::kSigActual, &act);
      // The job waits for the actual value to fall to 5 or below, for at most 20 polls of 100 ms,
      // then recalibrates and settles for 100 ms before sampling.
      if (act > 5.0 && ++downPolls < 20) {
        Set(now + 100u);
        return;
      }
      q->Calibrate(rec.calLevel, true);
      phase = Settle;
      Set(now + 100u);
      return;
    }
    case Settle:
      phase = Sampling;
      start = now;
      Sample(*q, now);
      return;
    case Sampling:
      Sample(*q, now);
      return;
    case Finishing:
      q->SetParam(QuibController::kParFrqCmd, finishFrq);
      q->Calibrate(0.0, finishOk && calLevelAtEnd >= 50.0);
      q->Write(Regulator::kSigRegGain, 100.0, 0);
      phase = Idle;
      return;
    default: return;
  }
}

// Returns at once until the sampler reports Done, then takes its results and sets it Idle under
// its mutex. Stable results track the lowest output (best) and the highest (peak). From a start of
// 20, the sweep climbs by 0.26 until 25.20 passes kTop. It then turns to 24.81 (minus kTurn) with
// sweepEnd 11 and descends. Below 12 it turns up by kTurn with sweepEnd set to the start, and it
// stops once a step reaches the start again.
bool QuibCal::CalMore(Calibration* cal) {
  auto* r = static_cast<Record*>(cal);
  auto* q = static_cast<QuibController*>(cal->device);
  if (r->steps == 0) {
    Begin(*r, *q);
    return true;
  }
  double out, cur;
  bool stable;
  {
    std::lock_guard<::Mutex> g(r->sampler.mx);
    if (r->sampler.phase != Sampler::Done) return true;
    out = r->sampler.output;
    cur = r->sampler.current;
    stable = r->sampler.stable;
    r->sampler.phase = Sampler::Idle;
  }
  const double f = r->frq;
  if (stable) {
    if (out < r->bestOut) r->bestFrq = f, r->bestOut = out, r->bestCur = cur;
    if (out > r->peakOut) r->peakFrq = f, r->peakOut = out, r->peakCur = cur;
  }
  if (r->extraLog)
    CalPut(cal, "%4.1f kHz -> output: %5.2f %% %4.2f A %s\n", f, out, cur,
        out > 0.0 ? "" : (stable ? "(unstable)" : "(shutdown)"));
  double next = f < r->sweepEnd ? f + kStep : f - kStep;
  bool last = false;
  // The way back up ends once it reaches the start (compared, never
  // matched: the sums of steps do not hit it exactly).
  if (r->returning && next >= r->startFrq - 1e-6)
    last = true;
  else
    cal->progress += 1.0;
  if (!last && (next > kTop || next < kBottom)) {
    // sweepEnd is above the start only on the way up, so this branch picks the top turn and the
    // other picks the bottom turn.
    if (r->sweepEnd > r->startFrq) {
      r->sweepEnd = 11.0;
      next -= kTurn;
    } else {
      r->sweepEnd = r->startFrq;
      r->returning = true;
      next += kTurn;
    }
  }
  r->frq = next;
  q->SetParam(QuibController::kParFrqCmd, next);
  if (last) {
    cal->state = Calibration::kComplete;
    // The run succeeds only if at least one stable frequency gave an output above 0.
    return r->peakOut > 0.0;
  }
  if (r->steps >= kMaxSteps) {
    CalPut(cal, "\nsweep did not end\n");
    return false;
  }
  Begin(*r, *q);
  return true;
}

// The output is written 0 directly. The run then arms the Finishing step 50 ms later, which
// applies the best frequency on success and the start frequency on failure.
void QuibCal::CalEnd(Calibration* cal, bool ok) {
  auto* r = static_cast<Record*>(cal);
  auto* q = dynamic_cast<QuibController*>(cal->device);
  r->sampler.Cancel(0);
  if (q == nullptr) return;
  ZelDevice* out = q->OutputDevice();
  if (out != nullptr) out->DirectWrite(0.0);
  if (ok) {
    CalPut(cal, "calibration completed\n");
    const double dc = r->peakCur - r->bestCur;
    // The warning fires when output varied by less than 1 over the sweep, or when current rose by
    // less than 0.2 A, e.g. 3.5 A at peak against 3.4 A at best.
    if (r->peakOut - r->bestOut < 1.0 || (dc > 0.0 && dc < 0.2))
      CalPut(cal, "**warning: frequency has small impact, quib dip-switch may be in manual mode\n");
    if (r->calLevel < 50.0) CalPut(cal, "**warning: calibration must be done at higher level before full acceptance\n");
    CalPut(cal, "best frequency found at %.1f kHz\n", r->bestFrq);
    CalPut(cal, "best output=%.1f[%%], trafocurrent=%.1f[A]\n", r->bestOut, r->bestCur);
    CalPut(cal, "peak output=%.1f[%%], trafocurrent=%.1f[A]\n", r->peakOut, r->peakCur);
  } else {
    CalPut(cal, "no good measurements! (use 'extra log' to debug)\n");
  }
  // The rest follows 50 ms after the output went to 0, on the sampler job,
  // so the job level is not held meanwhile.
  std::lock_guard<::Mutex> g(r->sampler.mx);
  r->sampler.finishDev = q;
  r->sampler.finishOk = ok;
  r->sampler.finishFrq = ok ? r->bestFrq : r->startFrq;
  r->sampler.calLevelAtEnd = r->calLevel;
  r->sampler.phase = Sampler::Finishing;
  r->sampler.Set(linuxHlpClockMs() + 50u);
}
