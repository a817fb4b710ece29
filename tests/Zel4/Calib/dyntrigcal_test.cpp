// The trigger-delay method on an on/off actuator over a timed output whose
// feedback the test gives back a fixed time after each trigger fired.
//
// Worked table (the learner averages the last 4 delays of a direction):
//   up   feedback 28, 32, 28, 32 ... ms after the trigger -> measured 30;
//        offset "DynOffsUp" 10   -> "DelayUp"   40
//   down feedback 40, 50, 40, 50 ... ms after the trigger -> measured 45;
//        offset "DynOffsDown" 5  -> "DelayDown" 50
// 40 switches, one every 300 ms (the first step more than 200 ms after the
// last switch), begin 100 ms after the start: switch k at 100 + 300 (k - 1)
// ms; the run ends in the step of the 40th switch (at 11800 ms).
#include "Zel4/Calib/dyntrigcal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Zel4/Dev/Actuators/actuator.h"
#include "Zel4/Dev/zeltrigdevice.h"
#include "filters/movingaverage.h"
#include "tests/Zel4/Calib/cal_fixture.h"
#include "tests/Zel4/Dev/actuator_plant.h"
#include "OS/locks.h"

namespace {

using acttest::RecOut;
using caltest::CalFixture;

// A timed on/off output recording each value it puts out with the trigger
// time it was due at (the clock steps 1 ms at a time, so the two agree).
class TrigOut : public ZelTrigDevice {
 public:
  struct Shot {
    double value;
    uint32_t at;
  };
  explicit TrigOut(const char* name) : ZelTrigDevice(name, false, 7, 10) {
    SetRange(0.0, 1.0);
    Publish();
  }
  ~TrigOut() override {
    Retire();
  }
  void TrigNow(double v) override {
    std::lock_guard<::Mutex> g(mx);
    shots.push_back({v, linuxHlpClockMs()});
  }
  std::vector<Shot> Take() {
    std::lock_guard<::Mutex> g(mx);
    std::vector<Shot> r;
    r.swap(shots);
    return r;
  }

 private:
  ::Mutex mx;
  std::vector<Shot> shots;
};

class DynTrigCalTest : public CalFixture {
 protected:
  void SetUp() override {
    CalFixture::SetUp();
    act.reset(ZelDevice::Make<Actuator>(dstr("dtAct"), out, 3, feedback, nullptr));
    // Averaging filters assigned to the actuator's slots after it was
    // connected, as a configuration's filter assignment does: the learner
    // takes them from the slots.
    ASSERT_NE(out.Learner(), nullptr);
    ASSERT_TRUE(FilterUser::SetFilter(dstr("dtAct/DynDelayUp"), &up));
    ASSERT_TRUE(FilterUser::SetFilter(dstr("dtAct/DynDelayDown"), &down));
    ASSERT_TRUE(act->SetParam(7, 10.0));
    ASSERT_TRUE(act->SetParam(8, 5.0));
  }
  void TearDown() override {
    act.reset();
    CalFixture::TearDown();
  }
  // Runs 1 ms at a time, answering each trigger with its feedback, until
  // the calibration is no longer running or ms have passed.
  void RunWithFeedback(uint32_t ms) {
    for (uint32_t i = 0; i < ms; ++i) {
      Run(1);
      for (const TrigOut::Shot& s : out.Take()) {
        const bool on = s.value != 0.0;
        const uint32_t d = on ? (ups++ % 2 ? 32 : 28) : (downs++ % 2 ? 50 : 40);
        ASSERT_TRUE(act->Write(Actuator::kSigTransition, on ? 1.0 : 0.0, s.at + d));
      }
    }
  }
  static std::string Status() {
    char buf[64] = {};
    FILE* f = fmemopen(buf, sizeof buf - 1, "w");
    Calibrator::CheckCal(ZelDevice::FindExisting("dtAct"), f);
    fclose(f);
    return buf;
  }
  TrigOut out{"dtOut"};
  RecOut feedback{"dtFb", 0.0, 1.0, kUnitOnOff};
  MovingAverage up{4}, down{4};
  std::unique_ptr<Actuator, acttest::Unregister> act;
  unsigned ups = 0, downs = 0;
};

constexpr char kResult[] =
    "trigging up\n"
    "--------------------------\n"
    "  measured delay :  30 ms (average)\n"
    "+ offset delay   :  10 ms (configured)\n"
    "= static delay   :  40 ms\n\n"
    "trigging down\n"
    "--------------------------\n"
    "  measured delay :  45 ms (average)\n"
    "+ offset delay   :   5 ms (configured)\n"
    "= static delay   :  50 ms\n\n";

// Learning switched on (as made) or off by the user: the run measures
// either way and leaves the switch as it found it.
TEST_F(DynTrigCalTest, FortySwitchesTeachTheStaticDelays) {
  for (double learning : {1.0, 0.0}) {
    SCOPED_TRACE(learning);
    ASSERT_TRUE(act->Write(Actuator::kSigUseDynDelay, learning, 0));
    ASSERT_EQ(Calibrator::DefaultCalibrator(act.get())->CalDescription(),
              std::string("Automatic Trig delay Compensation"));
    CalStartArgArray args(*act);
    ASSERT_EQ(Calibrator::Start(args, nullptr, nullptr), 1);
    ups = downs = 0;
    RunWithFeedback(100 + 38 * 300 + 50);
    EXPECT_EQ(Status(), "calibrating\n");
    double v = 0.0;
    ASSERT_TRUE(act->Read(Actuator::kSigUseDynDelay, &v));
    EXPECT_EQ(v, 1.0) << "learning during the run";
    RunWithFeedback(300);
    EXPECT_EQ(Status(), "idle\n");
    EXPECT_EQ(ups, 20u);
    EXPECT_EQ(downs, 20u);

    const std::string rep = Report("dtAct.log");
    const size_t body = rep.find("Calibrating dtAct:\n");
    ASSERT_NE(body, std::string::npos) << rep;
    EXPECT_EQ(rep.substr(body), std::string("Calibrating dtAct:\n") + kResult);
    ASSERT_TRUE(act->GetParam(3, &v));
    EXPECT_EQ(v, 40.0);
    ASSERT_TRUE(act->GetParam(4, &v));
    EXPECT_EQ(v, 50.0);
    EXPECT_EQ(zeltest::ReadFile(domtest::DataDirs::calib + "dtAct.cpa"), "updelay = 40\ndowndelay = 50\n");
    ASSERT_TRUE(act->Read(Actuator::kSigUseDynDelay, &v));
    EXPECT_EQ(v, learning) << "the user's switch is given back";
    EXPECT_TRUE(out.Take().empty()) << "the end's set point 0 is already there";
  }
}

TEST_F(DynTrigCalTest, ProgressCountsTheSwitches) {
  CalStartArgArray args(*act);
  ASSERT_EQ(Calibrator::Start(args, nullptr, nullptr), 1);
  Calibration* rec = nullptr;
  for (Calibration* r = Calibrator::FirstRecord(); r; r = r->next)
    if (r->device == act.get() && r->state == Calibration::kRunning) rec = r;
  ASSERT_NE(rec, nullptr);
  RunWithFeedback(100);
  EXPECT_DOUBLE_EQ(rec->progress, 2.5);
  RunWithFeedback(300 * 9);
  EXPECT_DOUBLE_EQ(rec->progress, 25.0);
  ASSERT_EQ(Calibrator::Stop(act.get(), nullptr), 1);
  RunWithFeedback(100);
  EXPECT_EQ(Report("dtAct.log").find("trigging"), std::string::npos) << "a stopped run sets nothing";
  double v = -1.0;
  ASSERT_TRUE(act->GetParam(3, &v));
  EXPECT_EQ(v, 0.0);
}

TEST_F(DynTrigCalTest, RefusedSetPointOrUnsavedDelaysAreReported) {
  // The delays cannot be stored: the file's place is taken by a directory.
  std::filesystem::create_directory(domtest::DataDirs::calib + "dtAct.cpa");
  CalStartArgArray args(*act);
  ASSERT_EQ(Calibrator::Start(args, nullptr, nullptr), 1);
  RunWithFeedback(100 + 40 * 300);
  ASSERT_EQ(Status(), "idle\n");
  std::string rep = Report("dtAct.log");
  EXPECT_EQ(rep.substr(rep.find("Calibrating")), std::string("Calibrating dtAct:\n") + kResult + "*** unexpected error ***\n");

  // An actuator that refuses its set point (disabled) ends at the first
  // switch.
  ASSERT_TRUE(act->Write(1, 0.0, 0));
  ASSERT_EQ(Calibrator::Start(args, nullptr, nullptr), 1);
  RunWithFeedback(200);
  EXPECT_EQ(Status(), "error\n");
  rep = Report("dtAct.log");
  EXPECT_EQ(rep.substr(rep.find("Calibrating")), "Calibrating dtAct:\n\n\nerror setting dtAct\n");
}

TEST_F(DynTrigCalTest, OfferedOnlyForActuatorsWithALearner) {
  DynTrigCal* method = nullptr;
  for (Calibrator* c = Calibrator::FindNext(nullptr); c; c = Calibrator::FindNext(c))
    if (auto* d = dynamic_cast<DynTrigCal*>(c)) method = d;
  ASSERT_NE(method, nullptr);
  RecOut plainOut("dtPlainOut", 0.0, 1.0, kUnitOnOff);
  RecOut noFb("dtNoFbOut", 0.0, 1.0, kUnitOnOff);
  std::unique_ptr<Actuator, acttest::Unregister> volts(ZelDevice::Make<Actuator>(dstr("dtVolts"), plainOut, 3, kUnitVolt, nullptr));
  std::unique_ptr<Actuator, acttest::Unregister> noFeedback(
      ZelDevice::Make<Actuator>(dstr("dtNoFb"), noFb, 3, kUnitOnOff, nullptr));
  Calibration probe;
  EXPECT_EQ(method->CalAble(act.get(), &probe), &probe);
  EXPECT_TRUE(method->CanCalibrate(act.get()));
  EXPECT_FALSE(method->CanCalibrate(volts.get()));
  EXPECT_FALSE(method->CanCalibrate(noFeedback.get())) << "no feedback device, no learner";
  EXPECT_FALSE(method->CanCalibrate(&out)) << "not an actuator";
  EXPECT_EQ(Calibrator::DefaultCalibrator(noFeedback.get()), nullptr);
}

}  // namespace
