/*
 * Tunes a feed-forward regulator by the relay method. CalInit swaps the regulator's gain filter
 * for a TuneFilter, which answers each sample with base plus or minus the excitation and so makes
 * the loop oscillate. The filter first learns how often the sensor delivers new values, then waits
 * for the error to settle at a steady level, then records the swing and length of each oscillation
 * period. CalMore polls it through Evaluate until both averages agree within the accuracy, or
 * until it times out. CalEnd restores the saved filter and curve setting and, on success, applies
 * PI or PID coefficients to the saved filter.
 */
#include "Zel4/Calib/onofftune.h"

#include <cmath>
#include <cstdarg>

#include "OS/clock.h"
#include "Zel4/Dev/Regulators/ffwdreg.h"
#include "Zel4/Dev/zelunit.h"
#include "filters/filtertuning.h"
#include "OS/locks.h"

namespace {

// Regulator parameter saved and set to 0 by CalInit, then restored by CalEnd.
constexpr int kParCrvEnable = 17;


// Prints the factors of the filter's coefficient set, then every registered filter sharing that
// set with its range and user. Prints nothing without an output or coefficients.
void ShowCoeff(FILE* out, DigitalFilter* f, char const* label) {
  if (out == nullptr || f == nullptr || f->GetCoeff() == nullptr) return;
  DigitalCoeff* c = f->GetCoeff();
  fprintf(out, "%s parameters for %s:\n", label, c->Name() ? c->Name() : "coeffs");
  for (int i = 0;; ++i) {
    char const* n = c->FactorName(i);
    if (n == nullptr) break;
    fprintf(out, "%-8s -> %g\n", n, static_cast<double>(c->GetFactor(i)));
  }
  fputs("used by following filters:\n", out);
  for (DigitalFilter* g = DigitalFilter::GetNext(nullptr); g; g = DigitalFilter::GetNext(g)) {
    if (g->GetCoeff() != c) continue;
    fputs(g->Name() ? g->Name() : "-", out);
    double lo, hi;
    if (g->GetLimits(&lo, &hi)) fprintf(out, " [range %g - %g]", lo, hi);
    if (FilterUser* u = g->GetUser())
      fprintf(out, " (used by %s @%ld ms)\n", u->Path().c_str(), static_cast<long>(u->SampleRate()));
    else
      fputs(" : unused !!\n", out);
  }
}

}  // namespace

// ---------------------------------------------------------------- relay

double TuneFilter::RobustMean(double const* v, unsigned n, double tolerance, double* score) {
  // The mean is accepted only when every value lies within tolerance times |mean| of it; otherwise
  // the result is 0. score is the fraction of values checked before the first outlier. Example:
  // {10, 11, 30} with tolerance 0.1 gives mean 17; 10 is 7 away, more than 1.7, so the result is 0
  // with score 0/3. An empty set gives 0 with score 0.
  double sum = 0.0;
  for (unsigned i = 0; i < n; ++i) sum += v[i];
  const double mean = n ? sum / n : 0.0;
  for (unsigned i = 0; i < n; ++i)
    if (std::fabs(v[i] - mean) > tolerance * std::fabs(mean)) {
      if (score) *score = static_cast<double>(i) / n;
      return 0.0;
    }
  if (score) *score = n ? 1.0 : 0.0;
  return mean;
}

// Resets every phase; tolerancePercent 5 gives tol 0.05. Until a level is found the relay output
// stays at base.
void TuneFilter::InitSequence(double b, double amplitude, double tolerancePercent) {
  std::lock_guard<::Mutex> g(mx);
  relay = base = b;
  d = amplitude;
  tol = tolerancePercent / 100.0;
  level = fill = quiet = 0.0;
  index = stored = decimation = counter = 0;
  for (double& x : buf) x = 0.0;
  lastRate.store(0, std::memory_order_relaxed);
}

int32_t TuneFilter::Rate() const {
  // The rate of the slot that sampled the relay: still known once the
  // regulator has its own filter back.
  FilterUser* u = GetUser();
  if (u != nullptr) return u->SampleRate();
  return lastRate.load(std::memory_order_relaxed);
}

// Works in three phases on the error ref - x: fill the ring with new samples to learn a
// decimation, wait for a steady level, then switch the relay around that level.
void TuneFilter::SampleReal(double x) {
  if (FilterUser* u = GetUser()) lastRate.store(u->SampleRate(), std::memory_order_relaxed);
  std::lock_guard<::Mutex> g(mx);
  const double v = ref - x;
  ++counter;
  if (decimation == 0) {
    // Identical samples are the sensor not having delivered anew.
    if (stored > 0 && v == buf[(index + kRing - 1) % kRing]) return;
    buf[index] = v;
    ++stored;
    index = (index + 1) % kRing;
    fill = index == 0 ? 1.0 : static_cast<double>(index) / kRing;
    // Decimation is calls per distinct value: 3·kRing calls to fill the ring give 3, so the level
    // phase keeps one sample in three.
    if (index == 0) decimation = counter / kRing > 0 ? counter / kRing : 1;
    return;
  }
  if (level == 0.0) {
    if (counter % decimation != 0) return;
    buf[index] = v;
    index = (index + 1) % kRing;
    const double mean = RobustMean(buf, kRing, tol, &quiet);
    // A nonzero robust mean means the error is steady. The relay steps up, and the ring is reused
    // for per-period records.
    if (mean != 0.0) {
      level = mean;
      relay = base + d;
      for (double& b : buf) b = 0.0;
      index = 0;
      counter = 0;
      lo = hi = level;
    }
    return;
  }
  if (v < lo) lo = v;
  if (v > hi) hi = v;
  // The relay stays high until the error exceeds the level, then low until it drops below it. Each
  // low-to-high turn closes a period and stores its swing and its sample count.
  if (relay > base) {
    if (v > level) relay = base - d;
  } else if (v < level) {
    buf[index % kPeriods] = hi - lo;
    buf[kPeriods + index % kPeriods] = counter;   // samples of this period
    ++index;
    lo = hi = level;
    relay = base + d;
    counter = 0;
  }
}

double TuneFilter::RealValue(bool) const {
  std::lock_guard<::Mutex> g(mx);
  return relay;
}

void TuneFilter::SetLimitsReal(double, double, double reference) {
  std::lock_guard<::Mutex> g(mx);
  ref = reference;
}

// Swing and period are robust means over the last kPeriods periods and stay 0 until these agree.
// Progress weighs ring fill (15), level steadiness (5) and the two period scores (40 each), for at
// most 100.
double TuneFilter::GetStuff(unsigned* sampleMs, double* lvl, unsigned* periodMs, double* amplitude,
                            double* swing) const {
  const int32_t rate = Rate();
  std::lock_guard<::Mutex> g(mx);
  const double ms = rate > 0 ? rate : 0;
  *sampleMs = static_cast<unsigned>(decimation * ms);
  *lvl = level;
  *amplitude = d;
  *periodMs = 0;
  *swing = 0.0;
  double sSwing = 0.0, sPeriod = 0.0;
  if (decimation != 0 && level != 0.0) {
    *swing = RobustMean(buf, kPeriods, tol, &sSwing);
    *periodMs = static_cast<unsigned>(RobustMean(buf + kPeriods, kPeriods, tol, &sPeriod) * ms);
  }
  return 15.0 * fill + 5.0 * quiet + 40.0 * (sSwing + sPeriod);
}

// ---------------------------------------------------------------- method

Calibration* OnOffTune::CalAble(ZelDevice const* device, Calibration* cal) const {
  if (dynamic_cast<FeedFwdReg const*>(device) == nullptr) return nullptr;
  return cal ? cal : new Record;
}

bool OnOffTune::CalInit(CalStartArg& args, Calibration* cal) {
  auto* r = static_cast<Record*>(cal);
  auto* reg = dynamic_cast<FeedFwdReg*>(args.device);
  if (reg == nullptr) return false;
  ZelDevice* out = reg->OutputDevice();
  double lo = 0.0, hi = 0.0;
  if (out == nullptr || !out->GetParam(1, &lo) || !out->GetParam(2, &hi)) return false;
  const ZelUnit u = out->SignalUnit(3);
  // Ranges follow the output's span: with limits 0 and 100 the excitation is 2..50 (default 10),
  // and the base keeps one excitation away from either limit.
  const double exc = args.Get("exitation", (hi - lo) / 50.0, (hi - lo) * 0.5, (hi - lo) / 10.0, u);
  const double base = args.Get("baseoutput", lo + exc, hi - exc, hi * 0.5, u);
  const double acc = args.Get("accuracy", 1, 30, 5, kUnitPercent);
  r->pid = args.Get("pi=0,pid=1", 0, 1, 0, kUnitBoolean) != 0.0;
  r->installed = false;
  // A probe (no report) only reads the arguments and changes nothing on the device.
  if (args.report == nullptr) return true;

  auto fail = [&](char const* what) {
    CalPut(cal, "initilization error : %s\n", what);
    return false;
  };
  double regMin = 0.0, regMax = 0.0;
  if (!reg->GetParam(1, &regMin) || !reg->GetParam(2, &regMax)) return fail("regulator range not found");
  if (!reg->GetParam(kParCrvEnable, &r->savedCrv) || !reg->SetParam(kParCrvEnable, 0.0))
    return fail("error tweaking curve usage");
  // From here on a failure gives back what was changed.
  DigitalFilter* saved = nullptr;
  if (!reg->GetFilter(Regulator::kSigRegGain, &saved)) {
    reg->SetParam(kParCrvEnable, r->savedCrv);
    return fail("regulator filter not found");
  }
  r->saved = saved;
  r->tune.InitSequence(base, exc, acc);
  double gain = 0.0;
  // A failure here undoes in reverse order: first the filter, then the curve setting.
  if (!reg->Read(Regulator::kSigRegGain, &gain) || !reg->SetFilter(Regulator::kSigRegGain, &r->tune)) {
    reg->SetFilter(Regulator::kSigRegGain, saved);
    reg->SetParam(kParCrvEnable, r->savedCrv);
    return fail("error tweaking regulator filter");
  }
  r->installed = true;
  if (gain != 100.0) CalPut(cal, "reggain     = %s <- bad idea !!\n", UnitFormat(gain, kUnitPercent).c_str());
  // A set point at 90% of the regulator's maximum starts the loop; a refusal is only written to
  // the report.
  if (!reg->Write(Regulator::kSigSetPoint, regMax * 9.0 / 10.0, static_cast<uint32_t>(CalSoon())))
    CalPut(cal, "initilization error : %s\n", "setpoint rejected");
  r->started = linuxHlpClockMs();
  return true;
}

// When not final, this reports results once rate, level, period and swing are all known, and
// otherwise only updates progress. When final, it derives Ku = 4·amplitude/(π·swing) and Tu =
// period in seconds and applies them to the saved filter.
bool OnOffTune::Evaluate(Record& r, bool final, bool report) {
  unsigned sampleMs = 0, periodMs = 0;
  double level = 0.0, amp = 0.0, swing = 0.0;
  const double progress = r.tune.GetStuff(&sampleMs, &level, &periodMs, &amp, &swing);
  const bool complete = sampleMs != 0 && periodMs != 0 && level != 0.0 && swing != 0.0;
  ZelDevice* dev = r.device;
  const ZelUnit spUnit = dev->SignalUnit(3);
  if (!final) {
    if (complete) {
      if (report) {
        CalPut(&r, "tuning results:\n");
        CalPut(&r, "sensor rate = %s\n", UnitFormat(sampleMs, kUnitMs).c_str());
        CalPut(&r, "base level  = %s\n", UnitFormat(level, spUnit).c_str());
        CalPut(&r, "periode     = %s\n", UnitFormat(periodMs, kUnitMs).c_str());
        CalPut(&r, "amplitude   = %s\n", UnitFormat(swing, spUnit).c_str());
      }
    } else {
      r.progress = progress;
    }
    return complete;
  }
  if (!complete) return false;
  const float ku = 4.0f * static_cast<float>(amp) / (3.1415f * static_cast<float>(swing));
  const float tu = static_cast<float>(periodMs) / 1000.0f;
  ShowCoeff(r.report, r.saved, "exisiting");
  if (flt_util_pid_apply(r.saved, r.pid, ku, tu, -1.0f))
    ShowCoeff(r.report, r.saved, "calculated");
  else
    CalPut(&r, "error tweaking coeffs\n");
  return true;
}

bool OnOffTune::CalMore(Calibration* cal) {
  auto* r = static_cast<Record*>(cal);
  ZelDevice* reg = cal->device;
  double sp = 0.0;
  // Signal 100 reading 0 means the regulator stopped, which fails the run.
  if (!reg->Read(100, &sp) || sp == 0.0) {
    CalPut(cal, "device shut down\n");
    return false;
  }
  if (Evaluate(*r, false, true)) {
    cal->state = Calibration::kComplete;
    return true;
  }
  if (static_cast<int32_t>(linuxHlpClockMs() - r->started) > kTimeoutMs) {
    CalPut(cal, "tuning did not settle\n");
    return false;
  }
  unsigned sampleMs, periodMs;
  double level, amp, swing;
  r->tune.GetStuff(&sampleMs, &level, &periodMs, &amp, &swing);
  // Once a steady level is known the set point follows it, and is written only when it differs
  // from the value read.
  if (level != 0.0 && level != sp) {
    if (!reg->Write(Regulator::kSigSetPoint, level, static_cast<uint32_t>(CalSoon()))) {
      CalPut(cal, "setpoint rejected\n");
      return false;
    }
  }
  return true;
}

void OnOffTune::CalEnd(Calibration* cal, bool ok) {
  auto* r = static_cast<Record*>(cal);
  ZelDevice* reg = cal->device;
  // A set point of 0 stops the regulator before its filter and curve setting are given back.
  reg->Write(Regulator::kSigSetPoint, 0.0, static_cast<uint32_t>(CalSoon()));
  if (r->installed) {
    const bool crv = reg->SetParam(kParCrvEnable, r->savedCrv);
    const bool flt = reg->SetFilter(Regulator::kSigRegGain, r->saved);
    if (!crv || !flt) CalPut(cal, "\n\t** error restoring regulator to normal operation **\n");
    r->installed = false;
  }
  // With ok false this takes the non-final branch and only updates progress, so coefficients
  // change only after a successful run.
  Evaluate(*r, ok, false);
  CalPut(cal, "tuning %s\n", ok ? "succeeded" : "failed");
}
