// Published signals and parameters of the actuators, the mixers and the
// selector. Outputs are recording devices in volts over 0..10 (no curve:
// set point and output agree), so the ranges worked out through the output
// are 0..10 and ZeroOutput reaches down to -1.
#include <memory>
#include <string>

#include "OS/clock.h"
#include "Zel4/Dev/Actuators/actuator.h"
#include "Zel4/Dev/Actuators/mixer.h"
#include "Zel4/Dev/Actuators/selector.h"
#include "tests/Zel4/Dev/actuator_plant.h"
#include "tests/Zel4/DevTables/devtables_check.h"

using acttest::RecOut;
using devtables::ExpectParams;
using devtables::ExpectRowRules;
using devtables::ExpectSignals;

namespace {

template <class T>
using Ptr = std::unique_ptr<T, acttest::Unregister>;

constexpr ZelUnit kMlSec = Accumulated(kUnitMlPerMin);

}  // namespace

// Set-point unit ml/min, given without a feedback device.
TEST(ActuatorsTables, Actuator) {
  RecOut out("tabActOut", 0.0, 10.0);
  Ptr<Actuator> a(ZelDevice::Make<Actuator>(dstr("tabAct"), out, 3, kUnitMlPerMin, nullptr));
  ExpectSignals(*a, {{2, "Connect", kUnitBoolean},
                     {3, "SetPoint", kUnitMlPerMin},
                     {4, "Mean", kUnitMlPerMin},
                     {5, "Accu", kMlSec},
                     {7, "Actual", kUnitMlPerMin},
                     {8, "UseDynDelay", kUnitBoolean},
                     {9, "DynDelayUp", kUnitMs},
                     {10, "DynDelayDown", kUnitMs},
                     {11, "Alarm", kUnitBoolean}});
  EXPECT_EQ(a->SignalUnit(100), kUnitMlPerMin);
  ExpectParams(*a, {{1, "MinVal", kUnitMlPerMin, true, 0, 0, 10},
                    {2, "MaxVal", kUnitMlPerMin, true, 10, 0, 10},
                    {3, "DelayUp", kUnitMs, true, 0, -1000, 1000},
                    {4, "DelayDown", kUnitMs, true, 0, -1000, 1000},
                    {5, "LinearDelay", kUnitBoolean, true, 0, 0, 1},
                    {6, "ZeroOutput", kUnitVolt, true, 0, -1, 10},
                    {7, "DynOffsUp", kUnitMs, true, 0, -1000, 1000},
                    {8, "DynOffsDown", kUnitMs, true, 0, -1000, 1000},
                    {9, "DynFbInvert", kUnitBoolean, true, 0, 0, 1},
                    {10, "DynFbPulse", kUnitBoolean, true, 0, 0, 1},
                    {11, "StepResponse", kUnitPercent, true, 100, 0, 300},
                    {12, "StepInterval", kUnitMs, true, 200, -1, 2000},
                    {13, "StepFullTime", kUnitMs, true, 200, 10, 2000},
                    {14, "AlarmAutoAck", kUnitBoolean, true, 1, 0, 1}});
  // A negative step interval (one step) is a plain number.
  ASSERT_TRUE(a->SetParam(11, 50.0));
  ASSERT_TRUE(a->SetParam(12, -1.0));
  EXPECT_EQ(a->ParamUnit(12), kUnitInteger);
}

// An on/off set point: "Mean" in %; a unit above 100 has no accumulated
// form. The feedback device gives the unit.
TEST(ActuatorsTables, ActuatorUnitsFollowTheSetPointUnit) {
  RecOut out("tabActOut2", 0.0, 1.0, kUnitVolt);
  RecOut feedback("tabActFb", 0.0, 1.0, kUnitOnOff);
  Ptr<Actuator> onoff(ZelDevice::Make<Actuator>(dstr("tabActOnOff"), out, 3, feedback, nullptr));
  ExpectSignals(*onoff, {{3, "SetPoint", kUnitOnOff},
                         {4, "Mean", kUnitPercent},
                         {5, "Accu", Accumulated(kUnitOnOff)},
                         {7, "Actual", kUnitOnOff}});
  onoff.reset();
  RecOut plain("tabActOut3", 0.0, 1.0, kUnitInteger);
  Ptr<Actuator> integer(ZelDevice::Make<Actuator>(dstr("tabActInt"), plain, 3, kUnitInteger, nullptr));
  ExpectSignals(*integer, {{4, "Mean", kUnitInteger}, {5, "Accu", kUnitInteger}});
}

// The mixer is an actuator on component A, so its set point and the sums
// take A's unit (the published list gives them none of their own); the
// components' delays and the step response are not the mixer's.
TEST(ActuatorsTables, Mixer) {
  RecOut a("tabMixA", 0.0, 10.0, kUnitMlPerMin);
  RecOut b("tabMixB", 0.0, 10.0, kUnitMlPerMin);
  Ptr<Mixer> mix(ZelDevice::Make<Mixer>(dstr("tabMix"), a, b));
  ExpectSignals(*mix, {{2, "Connect", kUnitBoolean},
                       {3, "Value", kUnitMlPerMin},
                       {4, "Mean", kUnitMlPerMin},
                       {5, "Accu", kMlSec},
                       {7, "Actual", kUnitMlPerMin},
                       {12, "MixRatio", kUnitRealNumber},
                       {13, "MixActual", kUnitRealNumber}});
  ExpectParams(*mix, {{3, "DelayUp", kUnitMs, false, 0, 0, 0},
                      {4, "DelayDown", kUnitMs, false, 0, 0, 0},
                      {5, "LinearDelay", kUnitBoolean, false, 0, 0, 0},
                      {11, "StepResponse", kUnitPercent, false, 0, 0, 0},
                      {14, "AlarmAutoAck", kUnitBoolean, true, 1, 0, 1}});
  EXPECT_EQ(Mixer::SafeCast(mix.get()), mix.get());
}

TEST(ActuatorsTables, PulseMixer) {
  RecOut va("tabPmValveA", 0.0, 1.0, kUnitOnOff);
  RecOut vb("tabPmValveB", 0.0, 1.0, kUnitOnOff);
  RecOut ma("tabPmMeterA", 0.0, 10.0, kUnitMlPerMin);
  RecOut mb("tabPmMeterB", 0.0, 10.0, kUnitMlPerMin);
  Ptr<PulseMixer> pm(ZelDevice::Make<PulseMixer>(dstr("tabPm"), &va, vb, ma, mb));
  ExpectSignals(*pm, {{1, "Enable", kUnitBoolean},
                      {2, "Connect", kUnitBoolean},
                      {3, "Value", kUnitMlPerMin},
                      {4, "Mean", kUnitMlPerMin},
                      {5, "Accu", kMlSec},
                      {8, "MixRatio", kUnitRealNumber},
                      {9, "MixActualRaw", kUnitRealNumber},
                      {10, "MixActual", kUnitRealNumber}});
  ExpectParams(*pm, {{1, "MinVal", kUnitMlPerMin, false, 0, 0, 0},
                     {2, "MaxVal", kUnitMlPerMin, false, 0, 0, 0},
                     {7, "MixVolume", kMlSec, true, 100, 1, 10000},
                     {8, "MixUpdateRate", kUnitInteger, true, 1, 1, 100}});
  // The range test of the class itself.
  EXPECT_FALSE(pm->SetParam(7, 0.5));
  EXPECT_FALSE(pm->SetParam(8, 101.0));
  EXPECT_TRUE(pm->SetParam(8, 100.0));
}

// The first member of the family gives the set-point unit.
TEST(ActuatorsTables, Selector) {
  linuxHlpClockManual(true, int64_t{400000} * 1000000);
  {
    RecOut p1("tabSelPump1", 0.0, 10.0, kUnitBar);
    Ptr<Selector> sel(ZelDevice::Make<Selector>(dstr("tabSel"), dstr("tabSelPump")));
    ExpectSignals(*sel, {{3, "SetPoint", kUnitBar}, {12, "DeviceNo", kUnitInteger}});
    ExpectParams(*sel, {{6, "ZeroOutput", kUnitBar, true, 0, -1, 10}, {15, "KeepValue", kUnitBoolean, true, 0, 0, 1}});
  }
  linuxHlpClockManual(false);
}

namespace {

struct ActuatorRowCase {
  const char* cls;
  void (*check)();
};

const ActuatorRowCase kActuatorRowCases[] = {
    {"Actuator",
     [] {
       RecOut out("rowsActOut", 0.0, 10.0);
       Ptr<Actuator> a(new Actuator(dstr("rowsAct"), out, 3, kUnitMlPerMin, nullptr));
       ExpectRowRules(*a);
     }},
    {"Actuator on the output's Mean",
     [] {
       RecOut out("rowsActMeanOut", 0.0, 10.0);
       Ptr<Actuator> a(new Actuator(dstr("rowsActMean"), out, 4, kUnitMlPerMin, nullptr));
       ExpectRowRules(*a);
     }},
    {"Mixer",
     [] {
       RecOut a("rowsMixA", 0.0, 10.0, kUnitMlPerMin), b("rowsMixB", 0.0, 10.0, kUnitMlPerMin);
       Ptr<Mixer> mix(new Mixer(dstr("rowsMix"), a, b));
       ExpectRowRules(*mix);
     }},
    {"PulseMixer",
     [] {
       RecOut va("rowsPmValveA", 0.0, 1.0, kUnitOnOff), vb("rowsPmValveB", 0.0, 1.0, kUnitOnOff);
       RecOut ma("rowsPmMeterA", 0.0, 10.0, kUnitMlPerMin), mb("rowsPmMeterB", 0.0, 10.0, kUnitMlPerMin);
       Ptr<PulseMixer> pm(new PulseMixer(dstr("rowsPm"), &va, vb, ma, mb));
       ExpectRowRules(*pm);
     }},
    {"Selector",
     [] {
       RecOut p1("rowsSelPump1", 0.0, 10.0, kUnitBar), p2("rowsSelPump2", 0.0, 10.0, kUnitBar);
       Ptr<Selector> sel(new Selector(dstr("rowsSel"), dstr("rowsSelPump")));
       ExpectRowRules(*sel);
     }},
};

}  // namespace

TEST(ActuatorsTables, EveryClassKeepsTheRulesOfItsRows) {
  linuxHlpClockManual(true, int64_t{410000} * 1000000);
  for (const ActuatorRowCase& c : kActuatorRowCases) {
    SCOPED_TRACE(c.cls);
    c.check();
  }
  linuxHlpClockManual(false);
}

// What a class takes away from the numbers of its base stays away, and a
// parameter that does not read leaves the caller's value as it was.
TEST(ActuatorsTables, NumbersADerivedClassTakesAwayNeitherReadNorChangeTheValue) {
  linuxHlpClockManual(true, int64_t{420000} * 1000000);
  {
    RecOut a("hideMixA", 0.0, 10.0, kUnitMlPerMin), b("hideMixB", 0.0, 10.0, kUnitMlPerMin);
    Ptr<Mixer> mix(new Mixer(dstr("hideMix"), a, b));
    RecOut out("hideActOut", 0.0, 10.0);
    Ptr<Actuator> onMean(new Actuator(dstr("hideActMean"), out, 4, kUnitMlPerMin, nullptr));
    RecOut p1("hideSelPump1", 0.0, 10.0, kUnitBar);
    Ptr<Selector> sel(new Selector(dstr("hideSel"), dstr("hideSelPump")));
    struct Hidden {
      ZelDevice* dev;
      int par;
      bool takes;  // a write is still taken (by the base)
    };
    const Hidden params[] = {
        {mix.get(), Actuator::kParDelayUp, false},     {mix.get(), Actuator::kParDelayDown, false},
        {mix.get(), Actuator::kParLinearDelay, false}, {mix.get(), Actuator::kParStepResponse, false},
        {mix.get(), Actuator::kParZeroOutput, true},   {sel.get(), Actuator::kParZeroOutput, true},
        {onMean.get(), kParMinVal, false},             {onMean.get(), Actuator::kParDelayUp, false},
        {onMean.get(), Actuator::kParStepResponse, false},
    };
    for (const Hidden& h : params) {
      SCOPED_TRACE(std::string(h.dev->Name()) + " parameter " + std::to_string(h.par));
      double v = 42.0;
      EXPECT_FALSE(h.dev->GetParam(h.par, &v));
      EXPECT_EQ(v, 42.0);
      EXPECT_EQ(h.dev->SetParam(h.par, 2.0), h.takes);
    }
    // On another output signal only ZeroOutput is the actuator's; set
    // point and alias part ways, and Connect neither reads nor takes.
    double v = 0.0;
    EXPECT_TRUE(onMean->SetParam(Actuator::kParZeroOutput, 2.0));
    EXPECT_TRUE(onMean->GetParam(Actuator::kParZeroOutput, &v));
    EXPECT_EQ(v, 2.0);
    EXPECT_TRUE(onMean->Read(3, &v));
    EXPECT_FALSE(onMean->Read(100, &v));
    EXPECT_FALSE(onMean->Read(Actuator::kSigConnect, &v));
    EXPECT_FALSE(onMean->Write(Actuator::kSigConnect, 1.0, 0));
    // The selector's Mean does not read, yet a write reaches the member.
    EXPECT_FALSE(sel->Read(Actuator::kSigMean, &v));
    EXPECT_TRUE(sel->Write(Actuator::kSigMean, 3.0, 0));
    EXPECT_TRUE(p1.Read(5, &v));
    EXPECT_EQ(v, 3.0);
    // The learner's and the pass-on numbers are not published.
    EXPECT_STREQ(onMean->SignalName(Actuator::kSigPassOn), "- undef -");
    EXPECT_STREQ(onMean->SignalName(Actuator::kSigTransition), "- undef -");
  }
  linuxHlpClockManual(false);
}
