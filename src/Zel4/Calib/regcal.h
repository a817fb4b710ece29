// The calibration methods of the regulators (calibrator.h):
// - FFwdRegCal learns the feed-forward curve of a feed-forward regulator:
//   it runs the set points of the learning curve's grid (each a hundredth of
//   a step above its grid value), waits at each until the actual value has
//   stayed in the band for the cal time, and lets the regulator learn.
// - BellRegCal learns the two open-loop curves of a bell-speed regulator:
//   at each point the output that holds the set point with paint off, then
//   with paint on.
// - QuibCal sweeps the frequency command of a high-voltage controller up to
//   25 kHz, down to 12 kHz and back to the start, and keeps the frequency
//   with the lowest stable output.
//
// The methods run CalMore on the calibration job (low job level, 100 ms,
// calibration mutex held). QuibCal samples each frequency every 20 ms on
// a timed job of its own (the sampler, also on the low level), a short step
// at a time; the sampler never takes the calibration mutex, and CalMore only
// looks at its result under the sampler's own mutex.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "OS/alarm.h"
#include "Zel4/Calib/calibrator.h"
#include "OS/locks.h"

class XyCurve;
class QuibController;

// Least-squares sums of (x, y) pairs.
struct SimpleStat {
  double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
  void Add(double x, double y) {
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  // (n Sxy - Sx Sy) / (n Sxx - Sx^2); 0 when the x do not spread.
  double Slope(unsigned n) const;
};

// A copy of a curve's range and points, given back when a curve
// calibration fails, so that a run that did not complete leaves the curves
// as they were (the curve saver would otherwise store half-learned ones).
struct CurveSnap {
  bool valid = false;
  double min = 0.0, max = 0.0;
  std::vector<double> y;
  void Take(XyCurve const& c);
  void Restore(XyCurve& c) const;
};

// The band rule shared by the curve calibrations.
struct CalBand {
  int32_t calTimeMs = 5000;
  double relLimit = 4.0;
  double absLimit = 0.0;
  int32_t stableMs = 0;
  // One 100 ms step at set point s with actual a: true once the point is
  // taken (stable for the cal time).
  bool Sample(double s, double a);
  // Fraction of the cal time reached (0 .. 1).
  double Fraction() const;
};

class FFwdRegCal : public Calibrator {
 public:
  static constexpr int32_t kTimeoutMs = 32000;
  struct Record : Calibration {
    CalBand band;
    double savedCompCheck = 0.0;
    double savedCompCutReg = 0.0;
    bool saved = false;
    XyCurve* first = nullptr;
    XyCurve* learn = nullptr;
    unsigned index = 0;
    bool measuring = false;
    uint32_t stepStart = 0;
    CurveSnap firstSnap, learnSnap;
  };
  FFwdRegCal() : Calibrator(nullptr) {}
  char const* CalDescription() const override { return "Feed-forward curve Calibration"; }
  Calibration* CalAble(ZelDevice const* device, Calibration* cal) const override;
  bool CalInit(CalStartArg& args, Calibration* cal) override;
  void CalEnd(Calibration* cal, bool ok) override;
  bool CalMore(Calibration* cal) override;
  // Set point of point i of the learning curve (0 past its end).
  static double PointSetValue(XyCurve const& learn, unsigned i);
};

class BellRegCal : public Calibrator {
 public:
  static constexpr int32_t kTimeoutMs = 32000;
  struct Record : Calibration {
    CalBand band;
    unsigned index = 0;
    XyCurve* off = nullptr;
    XyCurve* on = nullptr;
    int phase = 0;
    uint32_t phaseStart = 0;
    CurveSnap offSnap, onSnap;
  };
  BellRegCal() : Calibrator(nullptr) {}
  char const* CalDescription() const override { return "Bell Limp-mode Calibration"; }
  Calibration* CalAble(ZelDevice const* device, Calibration* cal) const override;
  bool CalInit(CalStartArg& args, Calibration* cal) override;
  void CalEnd(Calibration* cal, bool ok) override;
  bool CalMore(Calibration* cal) override;
  static double PointSetValue(XyCurve const& off, unsigned i);
};

class QuibCal : public Calibrator {
 public:
  static constexpr double kStep = 0.26;
  static constexpr double kTurn = 0.39;
  static constexpr double kTop = 25.0;
  static constexpr double kBottom = 12.0;
  static constexpr uint32_t kSampleMs = 20;
  static constexpr unsigned kRing = 8;
  // A sweep from anywhere in the range measures far fewer frequencies; a
  // sweep that has not ended after this many is given up.
  static constexpr unsigned kMaxSteps = 400;

  struct Record;
  // The per-frequency sampling: a state machine stepped by its own timed
  // job. Fields below the mutex are shared with CalMore.
  class Sampler : public AlarmJob {
   public:
    enum Phase { Idle, WaitDown, Settle, Sampling, Done, Finishing };
    explicit Sampler(Record& r) : AlarmJob(AlarmJobPriLo, "QuibSample"), rec(r) {}
    ~Sampler() override { Cancel(0); }
    void StartJob() override;

    ::Mutex mx;
    Phase phase = Idle;
    // Sampling results (valid in Done).
    double output = 0.0, current = 0.0;
    bool stable = false;
    // Set up by CalMore before the job starts.
    uint32_t start = 0;
    int32_t limitMs = 0;
    int downPolls = 0;
    unsigned samples = 0;
    double outRing[kRing] = {}, curRing[kRing] = {};
    // The end of a run, done 50 ms after the output was written 0, on the
    // controller of that run (the record may meanwhile be taken for another).
    QuibController* finishDev = nullptr;
    bool finishOk = false;
    double finishFrq = 0.0;
    double calLevelAtEnd = 0.0;

   private:
    void Sample(QuibController& q, uint32_t now);
    Record& rec;
  };

  struct Record : Calibration {
    Record() : sampler(*this) {}
    bool extraLog = false;
    int32_t timeoutS = 5;
    double calLevel = 50.0;
    double slopeLimit = 0.2;
    double bestFrq = 0.0, bestOut = 100.0, bestCur = 0.0;
    double peakFrq = 0.0, peakOut = 0.0, peakCur = 0.0;
    double startFrq = 0.0, sweepEnd = kTop;
    double frq = 0.0;
    bool returning = false;   // the sweep end is the start frequency
    unsigned steps = 0;       // frequencies begun
    Sampler sampler;
  };

  QuibCal() : Calibrator(nullptr) {}
  char const* CalDescription() const override { return "QUIB Frequency Calibration"; }
  Calibration* CalAble(ZelDevice const* device, Calibration* cal) const override;
  bool CalInit(CalStartArg& args, Calibration* cal) override;
  void CalEnd(Calibration* cal, bool ok) override;
  bool CalMore(Calibration* cal) override;

 private:
  void Begin(Record& r, QuibController& q);
  static void FinishNow(Record& r);
};

// The methods, created once (idempotent; start-up thread): in the order
// relay tuning, feed-forward, bell, trigger delay, high voltage, so the
// registry lists them newest first; then the mixer and the applicator
// handlers (calcmd.cpp).
void CalibratorsInit();
