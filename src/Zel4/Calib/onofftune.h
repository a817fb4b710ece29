// Relay auto-tuning of a feed-forward regulator ("Aastroem-Haegglund On/Off
// Autotuning", method name "ahoo"): the regulator's RegGain filter is
// replaced by a relay (TuneFilter) that first learns how often the sensor
// delivers new values, then waits at a base output until the process is
// quiet, and then switches between base + d and base - d around the quiet
// level. Seven periods with steady amplitude and length give the ultimate
// gain Ku = 4 d / (pi x swing) and period Tu, from which the regulator's own
// filter gets PI or PID coefficients.
//
// Threads: the relay is sampled by the regulator thread through the filter
// slot; CalInit runs on the front end's thread, CalMore and CalEnd on the
// calibration job (calibrator.h). The relay guards its state with its own
// mutex, so GetStuff from the job meets a consistent relay.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "Zel4/Calib/calibrator.h"
#include "filters/digitalfilter.h"
#include "OS/locks.h"

class TuneFilter : public DigitalFilter {
 public:
  static constexpr unsigned kRing = 16;
  static constexpr unsigned kPeriods = 7;

  TuneFilter() = default;
  ~TuneFilter() override { Release(); }

  void InitSequence(double base, double amplitude, double tolerancePercent);
  // Sample period of the sensor, quiet level, relay amplitude and, once
  // known, the steady period (ms) and peak-to-peak swing; 0 while unknown.
  // Times are in ms of the filter user's sample rate. Returns the progress
  // in percent.
  double GetStuff(unsigned* sampleMs, double* level, unsigned* periodMs, double* amplitude, double* swing) const;

  void SampleReal(double x) override;
  double RealValue(bool filtered) const override;
  void SetLimitsReal(double low, double high, double reference) override;

  // Mean of n values, 0 as soon as one deviates from it by more than tol
  // relative to it; *score is the fraction examined before that value.
  static double RobustMean(double const* v, unsigned n, double tol, double* score);

 private:
  int32_t Rate() const;

  mutable ::Mutex mx;
  double ref = 0.0;
  double relay = 0.0;
  double base = 0.0;
  double d = 0.0;
  double tol = 0.05;
  double level = 0.0;
  double buf[kRing] = {};
  double lo = 0.0, hi = 0.0;
  unsigned index = 0;
  unsigned stored = 0;
  unsigned decimation = 0;
  unsigned counter = 0;
  double fill = 0.0;
  double quiet = 0.0;
  std::atomic<int32_t> lastRate{0};
};

class OnOffTune : public Calibrator {
 public:
  // A tuning that has not completed after this long ends as failed (the
  // regulator is given back its filter and curve use).
  static constexpr int32_t kTimeoutMs = 600000;

  struct Record : Calibration {
    TuneFilter tune;
    DigitalFilter* saved = nullptr;
    double savedCrv = 0.0;
    bool pid = false;
    bool installed = false;   // the relay and the curve setting are in place
    uint32_t started = 0;
  };
  OnOffTune() : Calibrator("ahoo") {}
  char const* CalDescription() const override { return "Aastroem-Haegglund On/Off Autotuning"; }
  Calibration* CalAble(ZelDevice const* device, Calibration* cal) const override;
  bool CalInit(CalStartArg& args, Calibration* cal) override;
  void CalEnd(Calibration* cal, bool ok) override;
  bool CalMore(Calibration* cal) override;

 private:
  // true when the relay has steady results; final applies them.
  static bool Evaluate(Record& r, bool final, bool report);
};
