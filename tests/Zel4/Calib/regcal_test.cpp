// The regulator calibrations on simulated processes: the feed-forward curve,
// the bell's two open-loop curves (paint switched through a device handler),
// their time-outs, and the frequency sweep of the high-voltage controller.
//
// How the expected numbers were worked out (python3 and by hand, from the
// process models alone):
// - Feed-forward: the process x[k+1] = 0.5 x[k] + 0.5 x 1.6 u[k] rests at
//   x = 1.6 u, so holding a set point s needs u = s / 1.6 = 0.625 s. The
//   calibration runs 10 points over 10 .. 90 (step 80 / 9 = 8.889); each is
//   learned a hundredth of a step above its grid value, where the learned
//   point i comes out as 0.625 (x_i + 0.0889) - 0.01 (y_(i+1) - y_i) =
//   0.625 x_i: 6.250 11.806 17.361 22.917 28.472 34.028 39.583 45.139
//   50.694 56.250 (tolerance: half the band, 0.1 of output).
// - Bell: the same process with gain 1.6 with paint off and 1.25 with paint
//   on (the load slows the bell): off point i = 0.625 x_i, on point i =
//   0.8 x_i with x_i = 10 + 8.889 i.
// - High voltage: the sweep from 18 kHz in steps of 0.26 (python3, the
//   rules of the sweep): up 18.00 .. 24.76, turned by -0.39 to 24.63, down
//   to 12.15, turned by +0.39 to 12.28, up to 17.74, then 18.00 is reached
//   and the run ends: 98 frequencies. With the output made 20 + 4 |f - 19.3|
//   % the lowest is at 19.30 kHz (20.0 %), the highest at 12.15 kHz
//   (48.6 %).
#include "Zel4/Calib/regcal.h"

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Zel4/Dev/Regulators/bellreg.h"
#include "Zel4/Dev/Regulators/ffwdreg.h"
#include "Zel4/Dev/Regulators/quibctl.h"
#include "Zel4/Dev/zelinput.h"
#include "Zel4/Sup/curveman.h"
#include "Zel4/Sup/xycurve.h"
#include "filters/pidfilter.h"
#include "tests/Zel4/Calib/cal_fixture.h"
#include "tests/Zel4/Dev/regulator_plant.h"

namespace {

using caltest::CalFixture;
using regtest::PlantIn;
using regtest::PlantOut;

constexpr int32_t kRate = 16;

// An actuator whose signal 3 reads what reached it.
class ReadOut : public PlantOut {
 public:
  using PlantOut::PlantOut;
  bool Read(int sig, double* v) const override {
    if (sig == 3) return *v = Value(), true;
    return PlantOut::Read(sig, v);
  }
};

double GridX(unsigned i) { return 10.0 + 80.0 / 9.0 * i; }

class RegCalTest : public CalFixture {
 protected:
  void SetUp() override {
    CalFixture::SetUp();
    ZelInputDevice::SetMonitorRate(kRate);
    Regulator::SetTick(0);
    ASSERT_TRUE(pid.SetCoeff(&coeff));
  }
  void TearDown() override {
    ZelInputDevice::SetExtraMonitor(nullptr);
    CalFixture::TearDown();
  }
  // One monitor tick: regulation, the process, the clock and the low job
  // level (the calibration job among them).
  void Tick(double gain) {
    Regulator::RegulateAll();
    in.x = 0.5 * in.x + 0.5 * gain * out.Value();
    Run(kRate);
  }
  static Calibration* RecordOf(ZelDevice const* d) {
    Calibration* found = nullptr;
    for (Calibration* r = Calibrator::FirstRecord(); r; r = r->next)
      if (r->device == d && found == nullptr) found = r;
    return found;
  }
  int StartCurves(ZelDevice& dev) {
    CalStartArgArray args(dev);
    for (double v : {10.0, 90.0, 1.0, 1.0, 0.2}) args.push(v);
    return Calibrator::Start(args, nullptr, nullptr);
  }
  void EndRun(ZelDevice* d) {
    if (Calibrator::Stop(d, nullptr)) Run(100);
  }

  ReadOut out{"calOut", 0.0, 100.0};
  PlantIn in{"calIn", 0.0, 100.0};
  PIDCoeff coeff{"calPI", 1.0f, 0.032f, 0.0f, 1.0f, 0.0f};
  PIDFilter pid{"calPID"};
};

TEST_F(RegCalTest, FeedForwardCurveLearnsWhatHoldsEachPoint) {
  std::unique_ptr<FeedFwdReg, regtest::Unregister> reg(ZelDevice::Make<FeedFwdReg>(dstr("ffCal"), out, in, nullptr));
  ASSERT_TRUE(ZelDevice::SetParam(reg.get(), 18, 1));   // learn at once (window 1)
  ASSERT_TRUE(reg->SetFilter(Regulator::kSigRegGain, &pid));
  ASSERT_EQ(StartCurves(*reg), 1);
  Calibration* cal = RecordOf(reg.get());
  ASSERT_NE(cal, nullptr);
  double check = -1, cut = -1;
  reg->Read(FeedFwdReg::kSigCompCheck, &check);
  EXPECT_EQ(check, 0.0);
  double lastProgress = 0.0;
  bool monotonic = true;
  for (int i = 0; i < 20000 && (cal->state & Calibration::kFinished) == 0; ++i) {
    Tick(1.6);
    if (cal->progress + 1e-9 < lastProgress) monotonic = false;
    lastProgress = cal->progress;
  }
  const std::string rep = Report("ffCal.log");
  ASSERT_EQ(cal->state, Calibration::kNew) << rep;
  EXPECT_TRUE(monotonic);
  EXPECT_NE(rep.find("Calibrating curve 0 of ffCal:\n     setval actual output\n"), std::string::npos) << rep;
  EXPECT_NE(rep.find("  1)   10.1 "), std::string::npos) << rep;
  EXPECT_NE(rep.find(" 10)   90.0 "), std::string::npos) << rep;
  EXPECT_NE(rep.find("\ncalibration successfully completed\n"), std::string::npos) << rep;
  XyCurve* first = reg->Curves()->FindExisting(0);
  XyCurve* learn = reg->Curves()->FindExisting(32);
  ASSERT_TRUE(first && learn);
  ASSERT_EQ(first->GetSize(), 10u);
  for (unsigned i = 0; i < 10; ++i) {
    EXPECT_NEAR(first->GetPoint(i, true), 0.625 * GridX(i), 0.1) << i;
    EXPECT_NEAR(learn->GetPoint(i, true), 0.625 * GridX(i), 0.1) << i;
  }
  reg->Read(FeedFwdReg::kSigCompCheck, &check);
  reg->GetParam(16, &cut);
  EXPECT_EQ(check, 1.0);
  EXPECT_EQ(cut, 0.0);
}

TEST_F(RegCalTest, FeedForwardPointNeverReachedTimesOut) {
  std::unique_ptr<FeedFwdReg, regtest::Unregister> reg(ZelDevice::Make<FeedFwdReg>(dstr("ffStuck"), out, in, nullptr));
  ASSERT_EQ(StartCurves(*reg), 1);
  Calibration* cal = RecordOf(reg.get());
  // The process never moves.
  for (int i = 0; i < 340 && (cal->state & Calibration::kFinished) == 0; ++i) Run(100);
  EXPECT_EQ(cal->state, Calibration::kFailed | Calibration::kFinished);
  EXPECT_NE(Report("ffStuck.log").find("\ntimeout reaching setpoint\n\ncalibration failed\n"), std::string::npos);
  EndRun(reg.get());
}

// Paint reaches the bell through a handler, as an applicator would.
class PaintHandler : public DeviceHandler {
 public:
  explicit PaintHandler(ZelDevice* d) : bell(d) {}
  int ApplyValue(ZelDevice*, double, long) override { return -1; }
  int ApplyPaint(ZelDevice* d, double v, long) override {
    if (d != bell) return -1;
    paint = v;
    ++calls;
    return 1;
  }
  ZelDevice* bell;
  double paint = 0.0;
  int calls = 0;
};

TEST_F(RegCalTest, BellLearnsPaintOffAndPaintOnCurves) {
  std::unique_ptr<BellSpdReg, regtest::Unregister> reg(
      ZelDevice::Make<BellSpdReg>(dstr("bellCal"), out, in, nullptr, nullptr));
  ASSERT_TRUE(reg->SetFilter(Regulator::kSigRegGain, &pid));
  PaintHandler paint(reg.get());
  ASSERT_EQ(StartCurves(*reg), 1);
  Calibration* cal = RecordOf(reg.get());
  ASSERT_NE(cal, nullptr);
  bool hundredEarly = false;
  for (int i = 0; i < 40000 && (cal->state & Calibration::kFinished) == 0; ++i) {
    Tick(paint.paint != 0.0 ? 1.25 : 1.6);
    if (cal->progress >= 100.0 && (cal->state & Calibration::kFinished) == 0) hundredEarly = true;
  }
  const std::string rep = Report("bellCal.log");
  ASSERT_EQ(cal->state, Calibration::kNew) << rep;
  EXPECT_FALSE(hundredEarly);
  EXPECT_NE(rep.find("device: bellCal, curve number: 0\ncalibrating paint = 0     paint = 400\n"),
            std::string::npos)
      << rep;
  EXPECT_NE(rep.find("\ncalibrated bellCal.\n"), std::string::npos) << rep;
  XyCurve* off = reg->Curves()->FindExisting(0);
  XyCurve* on = reg->Curves()->FindExisting(32);
  ASSERT_TRUE(off && on);
  for (unsigned i = 0; i < 10; ++i) {
    EXPECT_NEAR(off->GetPoint(i, true), 0.625 * GridX(i), 0.2) << i;
    EXPECT_NEAR(on->GetPoint(i, true), 0.8 * GridX(i), 0.2) << i;
  }
  // Ten points, paint on and off at each, and off once more at the end.
  EXPECT_EQ(paint.calls, 21);
  EXPECT_EQ(paint.paint, 0.0);
}

TEST_F(RegCalTest, BellWithoutPaintRouteFailsAndActualOutsideBandTimesOut) {
  std::unique_ptr<BellSpdReg, regtest::Unregister> reg(
      ZelDevice::Make<BellSpdReg>(dstr("bellStuck"), out, in, nullptr, nullptr));
  ASSERT_TRUE(reg->SetFilter(Regulator::kSigRegGain, &pid));
  ASSERT_EQ(StartCurves(*reg), 1);
  Calibration* cal = RecordOf(reg.get());
  for (int i = 0; i < 340 && (cal->state & Calibration::kFinished) == 0; ++i) Run(100);
  EXPECT_EQ(cal->state, Calibration::kFailed | Calibration::kFinished);
  EXPECT_NE(Report("bellStuck.log").find("\ntimeout while calibrating\n"), std::string::npos);
  // A process that answers, but no handler to carry the paint: the first
  // point's paint-off output was learned, then the run fails. The curves
  // are given back as they were (range and points).
  XyCurve* off = reg->Curves()->FindExisting(0);
  ASSERT_NE(off, nullptr);
  off->SetRange(0.0, 100.0, true);
  std::vector<double> before;
  for (unsigned i = 0; i < off->GetSize(); ++i) before.push_back(off->GetPoint(i, true));
  ASSERT_EQ(StartCurves(*reg), 1);
  for (int i = 0; i < 3000 && (cal->state & Calibration::kFinished) == 0; ++i) Tick(1.6);
  EXPECT_EQ(cal->state, Calibration::kFailed | Calibration::kFinished);
  const std::string rep = Report("bellStuck.log");
  EXPECT_NE(rep.find("  1)   10.0   10.0   6.25 \nerror setting paint\n"), std::string::npos) << rep;
  EXPECT_EQ(off->GetMinX(), 0.0);
  EXPECT_EQ(off->GetMaxX(), 100.0);
  for (unsigned i = 0; i < before.size(); ++i) EXPECT_DOUBLE_EQ(off->GetPoint(i, true), before[i]) << i;
  EndRun(reg.get());
}

// ---------------------------------------------------------------- high voltage

class UnitOut : public ReadOut {
 public:
  UnitOut(const char* name, double lo, double hi, int unit) : ReadOut(name, lo, hi), unit(unit) {}
  int SignalUnit(int sig) const override { return sig == 3 ? unit : PlantOut::SignalUnit(sig); }
  bool SetParam(int par, double v) override { return par == 7 ? true : PlantOut::SetParam(par, v); }
  const int unit;
};
class UnitIn : public PlantIn {
 public:
  UnitIn(const char* name, double lo, double hi, int unit) : PlantIn(name, lo, hi), unit(unit) {}
  int SignalUnit(int sig) const override { return sig == 3 ? unit : PlantIn::SignalUnit(sig); }
  const int unit;
};

// The generator devices of a high-voltage controller started at 18 kHz,
// 50 kV measured and 2 A transformer current.
struct QuibRig {
  UnitOut hvOut{"qcOut", 0.0, 10.0, kUnitMilliamp};
  UnitIn hvAct{"qcAct", 0.0, 10.0, kUnitVolt};
  UnitOut tog{"qcTog", 0.0, 1.0, kUnitOnOff};
  UnitOut en{"qcEn", 0.0, 100.0, kUnitOnOff};
  UnitOut curLim{"qcCurLim", 0.0, 20.0, kUnitMilliamp};
  UnitOut slpLim{"qcSlpLim", 0.0, 20.0, kUnitMilliamp};
  UnitOut frq{"qcFrq", 0.0, 20.0, kUnitMilliamp};
  UnitIn cur{"qcCur", 0.0, 10.0, kUnitVolt};
  UnitIn trf{"qcTrf", 0.0, 10.0, kUnitVolt};
  UnitIn curErr{"qcCurErr", 0.0, 1.0, kUnitOnOff};
  UnitIn slpErr{"qcSlpErr", 0.0, 1.0, kUnitOnOff};
  std::unique_ptr<QuibController, regtest::Unregister> q{ZelDevice::Make<QuibController>(
      dstr("qcCal"), 0, hvOut, hvAct, tog, en, curLim, slpLim, frq, cur, trf, curErr, slpErr)};
  QuibRig() {
    EXPECT_TRUE(q->SetParam(QuibController::kParFrqCmd, 18.0));
    hvAct.x = 5.0;
    trf.x = 2.0;
  }
  double Frq() const {
    double f = 0;
    q->GetParam(QuibController::kParFrqCmd, &f);
    return f;
  }
  // Controller steps every 4 ms until the run ends; the generator's output
  // follows the frequency command (20 + 4 |f - 19.3| %, read as 5 x the
  // device value), lowSide % more below 19.3 kHz. With shutAt, the
  // controller shuts down once when that frequency is first commanded.
  void Sweep(Calibration* cal, double shutAt = 0.0, double lowSide = 0.0) {
    bool shut = false;
    for (int i = 0; i < 200000 && (cal->state & Calibration::kFinished) == 0; ++i) {
      q->MonitorState();
      const double f = Frq();
      if (!shut && std::fabs(f - shutAt) < 1e-6) {
        q->Calibrate(0.0, false);
        shut = true;
      }
      hvOut.DirectWrite((20.0 + 4.0 * std::fabs(f - 19.3) + (f < 19.3 ? lowSide : 0.0)) / 5.0);
      CalFixture::Run(4);
    }
  }
  // The frequencies of the extra-log lines, as written.
  static std::vector<std::string> Measured(std::string const& rep) {
    std::vector<std::string> got;
    std::istringstream r(rep);
    std::string line, w;
    while (std::getline(r, line)) {
      auto k = line.find(" kHz -> output: ");
      if (k == std::string::npos) continue;
      std::istringstream l(line.substr(0, k));
      l >> w;
      got.push_back(w);
    }
    return got;
  }
};

const char* const kSweep =
    "18.0 18.3 18.5 18.8 19.0 19.3 19.6 19.8 20.1 20.3 20.6 20.9 21.1 21.4 21.6 21.9 22.2 22.4 22.7 22.9 23.2 "
    "23.5 23.7 24.0 24.2 24.5 24.8 24.6 24.4 24.1 23.9 23.6 23.3 23.1 22.8 22.6 22.3 22.0 21.8 21.5 21.3 21.0 "
    "20.7 20.5 20.2 20.0 19.7 19.4 19.2 18.9 18.7 18.4 18.1 17.9 17.6 17.3 17.1 16.8 16.6 16.3 16.0 15.8 15.5 "
    "15.3 15.0 14.7 14.5 14.2 14.0 13.7 13.4 13.2 12.9 12.7 12.4 12.1 12.3 12.5 12.8 13.1 13.3 13.6 13.8 14.1 "
    "14.4 14.6 14.9 15.1 15.4 15.7 15.9 16.2 16.4 16.7 17.0 17.2 17.5 17.7";

std::vector<std::string> Words(char const* text) {
  std::vector<std::string> v;
  std::istringstream s(text);
  std::string w;
  while (s >> w) v.push_back(w);
  return v;
}

TEST_F(RegCalTest, QuibSweepFindsTheLowestStableOutput) {
  QuibRig rig;
  QuibController* q = rig.q.get();
  CalStartArgArray args(*q);
  args.push(1);   // extra log
  Calibrator& m = *Calibrator::DefaultCalibrator(q);
  ASSERT_STREQ(m.CalDescription(), "QUIB Frequency Calibration");
  ASSERT_EQ(Calibrator::Start(args, nullptr, nullptr), 1);
  Calibration* cal = RecordOf(q);
  double gain = 0;
  q->Read(Regulator::kSigRegGain, &gain);
  EXPECT_EQ(gain, 50.0);
  // The first step starts the sampling of 18 kHz and returns: the job
  // level and the calibration mutex are free while the frequency is
  // sampled (a step that waited would never return on the manual clock).
  q->MonitorState();
  Run(100);
  {
    bool free = false;
    std::thread([&] {
      free = Calibrator::Mutex().try_lock();
      if (free) Calibrator::Mutex().unlock();
    }).join();
    EXPECT_TRUE(free);
    EXPECT_EQ(Report("qcCal.log").find(" kHz -> "), std::string::npos);
  }
  rig.Sweep(cal);
  const std::string rep = Report("qcCal.log");
  ASSERT_EQ(cal->state, Calibration::kNew) << rep;
  EXPECT_EQ(QuibRig::Measured(rep), Words(kSweep));
  EXPECT_NE(rep.find("19.3 kHz -> output: 20.00 % 2.00 A \n"), std::string::npos) << rep;
  EXPECT_NE(rep.find("calibration completed\nbest frequency found at 19.3 kHz\n"
                     "best output=20.0[%], trafocurrent=2.0[A]\npeak output=48.6[%], trafocurrent=2.0[A]\n"),
            std::string::npos)
      << rep;
  // 50 ms later the controller keeps the best frequency and its gain is
  // back to 100.
  Run(50);
  EXPECT_NEAR(rig.Frq(), 19.3, 1e-6);
  q->Read(Regulator::kSigRegGain, &gain);
  EXPECT_EQ(gain, 100.0);
  EXPECT_FALSE(q->SlotOn(QuibController::kSlotCalib));
  EndRun(q);
}

// A shut-down at 19.30 kHz: that frequency does not count; the sweep waits
// for the voltage (it stays up here: 20 polls), restarts the calibration
// mode and goes on. With 0.5 % more below 19.3 kHz the best stable
// frequency is then 19.43 kHz on the way down (20 + 4 x 0.13 = 20.52 %;
// 19.17 gives 21.02, 19.56 gives 21.04).
TEST_F(RegCalTest, QuibShutDownFrequencyIsSkippedAndTheSweepGoesOn) {
  QuibRig rig;
  QuibController* q = rig.q.get();
  CalStartArgArray args(*q);
  args.push(1);
  ASSERT_EQ(Calibrator::Start(args, nullptr, nullptr), 1);
  Calibration* cal = RecordOf(q);
  rig.Sweep(cal, 19.3, 0.5);
  const std::string rep = Report("qcCal.log");
  ASSERT_EQ(cal->state, Calibration::kNew) << rep;
  EXPECT_EQ(QuibRig::Measured(rep), Words(kSweep));
  EXPECT_NE(rep.find("best frequency found at 19.4 kHz\nbest output=20.5[%]"), std::string::npos) << rep;
  Run(50);
  EXPECT_NEAR(rig.Frq(), 19.43, 1e-6);
  EndRun(q);
}

}  // namespace
