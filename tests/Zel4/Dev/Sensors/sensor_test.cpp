// Sensors over simulated inputs: reading through a curve, per-second and
// per-minute accumulation, range parameters, status and mirror; the venturi
// flow sensor's fixed-point flow, mean and integral, parameters and status;
// the "SENSOR" and "VENTURISENSOR" keywords.
//
// How the expected venturi flows were worked out (python3, apart from the
// code under test, integers exactly):
//   bar = v (bar), v / 14.503 (psi), v / 1000 (mbar); 0 when not above 0
//   P1, P2 from P and D as the sensor says; p1x = int(P1 * 4096) etc.
//   beta4 = floor((16 o / t)^4 + 0.5), scale = floor(256 s + 0.5)
//   q = p2x * beta4 / p1x truncated toward zero; den = math.isqrt(65536 - q)
//   flow x 4096 = math.isqrt(p2x * dx) * scale // den  (0 when p2x * dx < 1)
// e.g. P 2 bar, D 0.1 bar, o 10, t 20, s 100: p1x 12288, p2x 11878, dx 409,
// beta4 4096, scale 25600, q 3959, den = isqrt(61577) = 248,
// isqrt(11878 x 409 = 4858102) = 2204, 2204 x 25600 // 248 = 227509
// (55.544 Nl/min; the floating formula gives 55.556).
#include "Zel4/Dev/Sensors/sensor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Zel4/Dev/zelcodes.h"
#include "Zel4/Sup/linearcurve.h"
#include "Zel4/Sup/linkcfg.h"
#include "lib/core/cfg/cfgcodes.h"
#include "lib/core/cfg/cfgdomain.h"
#include "tests/Zel4/Dev/regulator_plant.h"
#include "tests/lib/core/cfg/cfg_test_util.h"

namespace {

using SensorPtr = std::unique_ptr<Sensor, regtest::Unregister>;
using VenturiPtr = std::unique_ptr<VenturiSensor, regtest::Unregister>;

// An input with a value and a unit per signal (3 to 7), range parameters
// 1 and 2 (0 to 10, settable within -100..100), a status word, and a
// record of writes.
class Src : public ZelInputDevice {
 public:
  // Signals 3, 4 and 6 take the given unit and signal 5 takes that unit plus 100. Signal 7 has no
  // entry, so it reports unit 0 until a test fills it in. Publish runs only after the units are
  // set.
  explicit Src(const char* name, ZelUnit unit3 = kUnitBar) : ZelInputDevice(name, false, 7, 2) {
    units[3] = units[4] = units[6] = unit3;
    units[5] = unit3 + 100;
    Publish();
  }
  ~Src() override {
    Retire();
  }
  uint32_t Status() const override { return status; }
  // A signal with no entry in units reports unit 0.
  int SignalUnit(int sig) const override { return units.count(sig) ? units.at(sig) : 0; }
  bool Read(int sig, double* v) const override {
    // A signal with no entry in values fails and leaves *v as it was, so ReadSig then flags the
    // read and returns its -1.
    if (!values.count(sig)) return false;
    *v = values.at(sig);
    return true;
  }
  // Every write succeeds, and only the last value per signal is kept; the time argument is
  // ignored. Tests clear written to check that nothing reached the input.
  bool Write(int sig, double v, uint32_t) override {
    written[sig] = v;
    return true;
  }
  // Only range parameters 1 and 2 exist; they index range[0] and range[1].
  bool GetParam(int par, double* v) const override {
    if (par != 1 && par != 2) return false;
    *v = range[par - 1];
    return true;
  }
  // The defaults are 0 for parameter 1 and 10 for parameter 2, both bounded to -100..100; the
  // result of PutParamDef is passed on.
  bool DefParam(int par, double* def, double* min, double* max) const override {
    if (par != 1 && par != 2) return false;
    return PutParamDef(def, min, max, par == 1 ? 0.0 : 10.0, -100.0, 100.0);
  }
  // Stores any value without checking it against DefParam's bounds.
  bool SetParam(int par, double v) override {
    if (par != 1 && par != 2) return false;
    range[par - 1] = v;
    return true;
  }
  std::map<int, double> values;
  std::map<int, int> units;
  std::map<int, double> written;
  // Starts at the DefParam defaults, 0 to 10.
  double range[2] = {0.0, 10.0};
  uint32_t status = 0;
};

// -1 marks a failed read; the failure itself is reported with the device's name and the signal.
double ReadSig(const ZelDevice& d, int sig) {
  double v = -1.0;
  EXPECT_TRUE(d.Read(sig, &v)) << d.Name() << " " << sig;
  return v;
}

TEST(Sensor, ReadsTheInputThroughTheCurve) {
  Src in{"senIn", kUnitVolt};
  in.values = {{3, 2.0}, {4, 3.0}, {5, 4.0}, {6, 5.0}, {7, 6.0}};
  in.units[5] = Accumulated(kUnitBar);  // integrates per minute, as the sensor
  in.units[7] = kUnitVolt;
  LinearCurve curve(2.0, 1.0);  // y = 2x + 1
  // Makes a sensor on the input's signal 3, with unit bar and the curve. Signals 3 to 6 of the
  // input hold 2 to 5, so through y = 2x + 1 they read 5, 7, 9 and 11.
  SensorPtr s{ZelDevice::Make<Sensor>(dstr("sen"), in, 3, kUnitBar, &curve, 6, 2)};
  EXPECT_EQ(ReadSig(*s, 3), 5.0);
  EXPECT_EQ(ReadSig(*s, 4), 7.0);
  EXPECT_EQ(ReadSig(*s, 5), 9.0);
  EXPECT_EQ(ReadSig(*s, 6), 11.0);
  EXPECT_EQ(s->SignalUnit(3), kUnitBar);
  EXPECT_EQ(s->SignalUnit(5), Accumulated(kUnitBar));
  EXPECT_EQ(s->GetCurve(), &curve);
  // Writing "Mean" writes the input's through the inverse curve.
  ASSERT_TRUE(s->Write(4, 9.0, 0));
  // The inverse curve maps 9 back to (9 - 1) / 2 = 4, which is written to the input's signal 4.
  EXPECT_EQ(in.written[4], 4.0);
  // Signal 3, the value, is not writable.
  EXPECT_FALSE(s->Write(3, 1.0, 0));
  // Range parameters through the curve, set through its inverse.
  double v = 0;
  ASSERT_TRUE(s->GetParam(2, &v));
  // The input's parameter 2 is 10, so it reads here as 2 x 10 + 1 = 21.
  EXPECT_EQ(v, 21.0);
  double def = 0, lo = 0, hi = 0;
  ASSERT_TRUE(s->DefParam(2, &def, &lo, &hi));
  EXPECT_EQ(def, 21.0);
  // The input's bounds go through the curve too: 2 x -100 + 1 = -199 and 2 x 100 + 1 = 201.
  EXPECT_EQ(lo, -199.0);
  EXPECT_EQ(hi, 201.0);
  ASSERT_TRUE(ZelDevice::SetParam(s.get(), 2, 15.0));
  // 15 reaches the input as (15 - 1) / 2 = 7.
  EXPECT_EQ(in.range[1], 7.0);
  // A non-set-point signal of the input: only "Value", through the curve.
  SensorPtr s7{ZelDevice::Make<Sensor>(dstr("sen7"), in, 7, 0, &curve, 6, 2)};
  // The input's signal 7 holds 6, so the value reads 2 x 6 + 1 = 13.
  EXPECT_EQ(ReadSig(*s7, 3), 13.0);
  for (int sig : {4, 5, 6}) EXPECT_FALSE(s7->Read(sig, &v)) << sig;
  EXPECT_FALSE(s7->GetParam(2, &v));
  // ... and nothing is written through to the input either.
  in.written.clear();
  for (int sig : {4, 5}) EXPECT_FALSE(s7->Write(sig, 9.0, 0)) << sig;
  EXPECT_TRUE(in.written.empty());
  EXPECT_FALSE(s7->SetParam(2, 15.0));
  // The range stays at the 7 set above.
  EXPECT_EQ(in.range[1], 7.0);
  EXPECT_EQ(s7->SignalUnit(3), kUnitVolt) << "unit 0 takes the input signal's";
  // No curve: the identity; the dummy device reads nothing.
  SensorPtr plain{ZelDevice::Make<Sensor>(dstr("senPlain"), ZelDevice::DummyDevice, 3, 80, nullptr, 6, 2)};
  EXPECT_EQ(plain->GetCurve(), nullptr);
  EXPECT_FALSE(plain->Read(3, &v));
  // For unit 80 the accumulated signal reports 180.
  EXPECT_EQ(plain->SignalUnit(5), 180);
  ASSERT_TRUE(plain->SetConnection(2, &in, 3));
  // Once bound to in's signal 3, the sensor reads its 2.0 unchanged, with no curve in between.
  EXPECT_EQ(ReadSig(*plain, 3), 2.0);
}

TEST(Sensor, AccuIsConvertedBetweenPerSecondAndPerMinute) {
  struct Case {
    // sensor is the sensor's unit and inputAccu is the unit the input reports for signal 5. factor
    // is what the input's 120 is multiplied by when read through the sensor.
    ZelUnit sensor, inputAccu;
    double factor;
  } const cases[] = {
      {kUnitMlPerMin, Accumulated(kUnitMlPerSec), 1.0 / 60.0},
      {kUnitMlPerSec, Accumulated(kUnitMlPerMin), 60.0},
      {kUnitMlPerSec, Accumulated(kUnitMlPerSec), 1.0},
      {kUnitMlPerMin, Accumulated(kUnitMlPerMin), 1.0},
  };
  Src in{"senAccuIn"};
  in.values = {{3, 1.0}, {5, 120.0}};
  for (const Case& c : cases) {
    // Both units are folded into one number so that a failure names its case.
    SCOPED_TRACE(c.sensor * 1000 + c.inputAccu);
    in.units[5] = c.inputAccu;
    // A fresh sensor is made for each case under the same name; the previous one is released at
    // the end of its iteration.
    SensorPtr s{ZelDevice::Make<Sensor>(dstr("senAccu"), in, 3, c.sensor, nullptr, 6, 2)};
    EXPECT_DOUBLE_EQ(ReadSig(*s, 5), 120.0 * c.factor);
    // The reverse factor applies on writing. In the first case, 120 / 60 = 2 per minute written
    // through the sensor reaches the input, which counts per second, as 120.
    ASSERT_TRUE(s->Write(5, 120.0 * c.factor, 0));
    EXPECT_DOUBLE_EQ(in.written[5], 120.0);
  }
}

TEST(Sensor, StatusMirrorAndSafeCast) {
  Src in{"senStIn"};
  in.values = {{3, 4.0}};
  SensorPtr s{ZelDevice::Make<Sensor>(dstr("senSt"), in, 3, 0, nullptr, 6, 2)};
  struct Case {
    uint32_t input, status;
  } const cases[] = {{0, 0}, {2, 0}, {1, 4}, {6, 4}};
  for (const Case& c : cases) {
    in.status = c.input;
    // The cases expect 4 when the input's status has bit 0 or bit 2 set, and 0 for a status of 0
    // or of bit 1 alone.
    EXPECT_EQ(s->Status(), c.status) << c.input;
  }
  // SafeCast yields the pointer only for a Sensor; the plain input and the venturi sensor give
  // null.
  EXPECT_EQ(Sensor::SafeCast(s.get()), s.get());
  EXPECT_EQ(Sensor::SafeCast(&in), nullptr);
  VenturiPtr v{ZelDevice::Make<VenturiSensor>(dstr("senStV"))};
  EXPECT_EQ(Sensor::SafeCast(v.get()), nullptr);

  regtest::PlantOut mirror{"senMirror", 0, 10};
  // ConnSide | 3 connects a mirror of signal 3, and that alone makes the sensor monitored.
  ASSERT_TRUE(s->SetConnection(static_cast<int>(ZelDevice::ConnSide | 3u), &mirror, 3));
  EXPECT_TRUE(s->IsMonitored());
  in.values[3] = 6.0;
  // One monitor cycle copies the value now read, 6, to the mirror.
  s->MonitorState();
  EXPECT_EQ(mirror.Value(), 6.0);
  // Connecting null removes the mirror; after the next cycle the sensor is no longer monitored.
  ASSERT_TRUE(s->SetConnection(static_cast<int>(ZelDevice::ConnSide | 3u), nullptr, 3));
  s->MonitorState();
  EXPECT_FALSE(s->IsMonitored());
}

// ---------------------------------------------------------------- venturi

class VenturiTest : public ::testing::Test {
 protected:
  // Sets a 16 ms monitor period; the integral expected in MeanAndAccuRestartWhenWritten is scaled
  // by it.
  void SetUp() override { ZelInputDevice::SetMonitorRate(16); }
  Src press{"venP"}, delta{"venD"};
  VenturiPtr v{ZelDevice::Make<VenturiSensor>(dstr("ven"))};
  // The tube is set before the orifice because an orifice must be narrower than the tube in force.
  // "wide orifice" sets 20 against a tube of 21, which the starting tube of 16 would refuse.
  void Configure(bool out, double orif, double tube, double scale) {
    ASSERT_TRUE(v->SetConnection(2, &press, 3));
    ASSERT_TRUE(v->SetConnection(3, &delta, 3));
    ASSERT_TRUE(ZelDevice::SetParam(v.get(), 6, out ? 1 : 0));
    ASSERT_TRUE(ZelDevice::SetParam(v.get(), 4, tube));
    ASSERT_TRUE(ZelDevice::SetParam(v.get(), 3, orif));
    ASSERT_TRUE(ZelDevice::SetParam(v.get(), 5, scale));
  }
};

TEST_F(VenturiTest, FlowEqualsTheWorkedTableExactly) {
  struct Case {
    const char* name;
    double p;
    ZelUnit pu;
    double d;
    ZelUnit du;
    bool out;
    double orif, tube, scale;
    // beta4 is (16 o / t)^4 rounded. For example, 16 x 12 / 25 = 7.68 and 7.68^4 = 3478.9, giving
    // 3479; 16 x 5 / 40 = 2 gives 16.
    int32_t beta4;
    // The flow in units of 1/4096, worked out by the header's method; the last row needs more than
    // 32 bits.
    int64_t flow4096;
  } const cases[] = {
      {"gauge 2 bar, 0.1 bar across", 2.0, kUnitBar, 0.1, kUnitBar, false, 10, 20, 100, 4096, 227509},
      {"psi, mbar, outside", 30.0, kUnitPsi, 150.0, kUnitMillibar, true, 12, 25, 2500, 3479, 7137670},
      {"wide orifice", 10.0, kUnitBar, 8.0, kUnitBar, false, 20, 21, 4000, 53917, 91322595},
      {"beyond 32 bits", 100.0, kUnitBar, 50.0, kUnitBar, true, 8, 30, 4000, 331, 1168865882},
      {"differential above pressure", 0.5, kUnitBar, 2.0, kUnitBar, false, 10, 20, 100, 4096, 0},
      {"no differential", 3.0, kUnitBar, 0.0, kUnitBar, false, 10, 20, 100, 4096, 0},
      {"negative pressure counts 0", -1.0, kUnitBar, 0.3, kUnitBar, false, 10, 20, 100, 4096, 192102},
      {"beyond the pressure limit", 1e9, kUnitBar, 1e9, kUnitBar, true, 5, 40, 4000, 16, 8224133710305},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    press.units[3] = c.pu;
    delta.units[3] = c.du;
    press.values[3] = c.p;
    delta.values[3] = c.d;
    Configure(c.out, c.orif, c.tube, c.scale);
    EXPECT_EQ(v->Beta4(), c.beta4);
    // The flow is read after one monitor cycle.
    v->MonitorState();
    EXPECT_EQ(ReadSig(*v, 6), static_cast<double>(c.flow4096) / 4096.0);
    EXPECT_EQ(ReadSig(*v, 3), static_cast<double>(c.flow4096) / 4096.0) << "no filter: the same";
  }
  // Checks the floor root at the top of the 31-bit range: (2^31 - 1)^2 is exact, and one less
  // drops to 2^31 - 2.
  EXPECT_EQ(VenturiSensor::Isqrt(4611686014132420609), 2147483647);  // (2^31 - 1)^2
  EXPECT_EQ(VenturiSensor::Isqrt(4611686014132420608), 2147483646);
}

TEST_F(VenturiTest, MeanAndAccuRestartWhenWritten) {
  press.values[3] = 2.0;
  delta.values[3] = 0.1;
  Configure(false, 10, 20, 100);
  // f is the first table row's flow.
  const double f = 227509 / 4096.0;
  for (int i = 0; i < 3; ++i) v->MonitorState();
  EXPECT_DOUBLE_EQ(ReadSig(*v, 4), f);
  // Three cycles of f per minute, 16 ms each: 3 x 55.544 x 16 / 1000 / 60 = 0.0444.
  EXPECT_DOUBLE_EQ(ReadSig(*v, 5), 3 * f / 1000.0 / 60.0 * 16);
  for (int sig : {4, 5}) {
    // Writing either signal, whatever the value, zeroes both the mean and the integral; the cycle
    // after it starts them again.
    ASSERT_TRUE(v->Write(sig, 123.0, 0));
    EXPECT_EQ(ReadSig(*v, 4), 0.0);
    EXPECT_EQ(ReadSig(*v, 5), 0.0);
    v->MonitorState();
  }
  // With one cycle since the last reset, the mean is that cycle's flow.
  EXPECT_DOUBLE_EQ(ReadSig(*v, 4), f);
  // Writing the flow sets its filter.
  ASSERT_TRUE(v->Write(3, 12.5, 0));
  EXPECT_EQ(ReadSig(*v, 3), 12.5);
}

TEST_F(VenturiTest, StatusConnectionsAndParameters) {
  // Status is 1 before any sensor is connected, and it stays 1 with only the pressure sensor
  // connected.
  EXPECT_EQ(v->Status(), 1u);
  v->MonitorState();
  EXPECT_EQ(ReadSig(*v, 3), 0.0) << "both sensors missing";
  EXPECT_TRUE(v->IsMonitored());
  EXPECT_EQ(v->SignalUnit(3), kUnitNlPerMin);
  EXPECT_EQ(v->SignalUnit(5), Accumulated(kUnitNlPerMin));

  Src volts{"venV", kUnitVolt};
  // A volt input is refused as the pressure sensor, and any signal but 3 of the differential
  // sensor is refused too.
  EXPECT_FALSE(v->SetConnection(2, &volts, 3));
  EXPECT_FALSE(v->SetConnection(3, &delta, 6));
  ASSERT_TRUE(v->SetConnection(2, &press, 3));
  EXPECT_EQ(v->Status(), 1u);
  ASSERT_TRUE(v->SetConnection(3, &delta, 3));
  press.status = 2;
  delta.status = 1;
  // With both sensors connected, the status follows theirs: 2 and 1 here give 12.
  EXPECT_EQ(v->Status(), 12u);
  const char* name = nullptr;
  EXPECT_EQ(v->GetConnection(2, &name, nullptr), &press);
  EXPECT_STREQ(name, "Press");
  EXPECT_EQ(v->GetConnection(3, &name, nullptr), &delta);
  EXPECT_STREQ(name, "Delta");

  // Start values; the tube reads back from beta4.
  double x = 0;
  ASSERT_TRUE(v->GetParam(4, &x));
  // The starting tube reads 16 and the starting scale 1/256, one step of the 256-per-unit fixed
  // point.
  EXPECT_EQ(x, 16.0);
  ASSERT_TRUE(v->GetParam(5, &x));
  EXPECT_EQ(x, 1.0 / 256.0);
  struct Step {
    int par;
    double value;
    bool ok;
  } const steps[] = {
      {3, 17, false},      // wider than the tube (16)
      {4, 20, true},  {3, 10, true},  {4, 10.5, false},  // below orifice + 1
      {4, 41, false}, {5, 0.5, false}, {5, 4001, false}, {5, 2.5, true}, {6, 1, true},
  };
  // Each step is checked against the state the earlier steps left. Tube 20 lets orifice 10 pass,
  // and tube 10.5 is then below 10 + 1. Tube 41 is above the 40 accepted later. Scales 0.5 and
  // 4001 are refused while 2.5 passes, and 1 for parameter 6 turns OutSide on.
  for (const Step& s : steps) EXPECT_EQ(ZelDevice::SetParam(v.get(), s.par, s.value), s.ok) << s.par << " " << s.value;
  // (16 x 10 / 20)^4 = 8^4 = 4096.
  EXPECT_EQ(v->Beta4(), 4096);
  ASSERT_TRUE(v->GetParam(4, &x));
  EXPECT_DOUBLE_EQ(x, 20.0);
  // floor(256 x 2.5 + 0.5) = 640.
  EXPECT_EQ(v->Scale(), 640);
  EXPECT_TRUE(v->OutSide());
  // Setting the orifice keeps the tube.
  ASSERT_TRUE(ZelDevice::SetParam(v.get(), 3, 5));
  // (16 x 5 / 20)^4 = 4^4 = 256.
  EXPECT_EQ(v->Beta4(), 256);
  // A ratio whose beta4 rounds to 0 keeps the tube it was given.
  ASSERT_TRUE(ZelDevice::SetParam(v.get(), 3, 1));
  ASSERT_TRUE(ZelDevice::SetParam(v.get(), 4, 40));
  // (16 x 1 / 40)^4 = 0.0256, which rounds to 0.
  EXPECT_EQ(v->Beta4(), 0);
  ASSERT_TRUE(v->GetParam(4, &x));
  // The tube reads back as the 40 given rather than from beta4.
  EXPECT_EQ(x, 40.0);
  ASSERT_TRUE(ZelDevice::SetParam(v.get(), 3, 20));
  // (16 x 20 / 40)^4 = 8^4 = 4096 again.
  EXPECT_EQ(v->Beta4(), 4096);

  // "MaxVal": the floating formula at both sensors' maxima (10 bar each
  // here, outside): P2 = 11, P1 = 21, beta4 1/16: 2.5 sqrt(110 / (1 - 11/336)).
  ASSERT_TRUE(v->GetParam(2, &x));
  EXPECT_NEAR(x, 2.5 * std::sqrt(110.0 / (1.0 - 11.0 / 336.0)), 1e-9);
  ASSERT_TRUE(v->GetParam(1, &x));
  EXPECT_EQ(x, 0.0);
  // Parameter 2 refuses any set, here the 0 just read from parameter 1.
  EXPECT_FALSE(ZelDevice::SetParam(v.get(), 2, x));
}

// ---------------------------------------------------------------- keywords

struct SenTypes {
  CfgDomain domain{"SNT", 2, 0};
  NamedCfgType<LinearCurve> curves;
  CfgType<Sensor> sensor;
  CfgType<VenturiSensor> venturi;
  SenTypes() {
    domain.AddType(&curves);
    domain.AddType(&sensor);
    domain.AddType(&venturi);
  }
  ~SenTypes() {
    // Each curve still held by the type is handed to KeepReachable before the types go.
    for (unsigned i = 0; LinearCurve* c = curves.Instance(i); ++i) cfgtest::KeepReachable(c);
  }
};

class SensorCfg : public ::testing::Test {
 protected:
  void TearDown() override {
    // Every device a test here may have registered is unregistered by name before the types are
    // dropped.
    for (const char* n : {"cfgS1", "cfgS2", "cfgS3", "cfgS4", "cfgV1", "cfgV2", "cfgVBad"})
      if (ZelDevice* d = ZelDevice::FindExisting(n)) regtest::Unregister()(d);
    types.reset();
  }
  int Load(const std::string& body) { return cfgtest::LoadDomain("SNT", body); }
  std::string Dump() { return cfgtest::DumpDomain("SNT"); }
  std::vector<std::string> Messages() { return cfgtest::TakeMessages(rec); }
  Src in{"cfgIn", kUnitVolt};
  Src psi{"cfgPsi", kUnitPsi};
  Src mbar{"cfgMbar", kUnitMillibar};
  // Held in an optional so that a test can drop the types and make them afresh, as the reload
  // below does.
  std::optional<SenTypes> types{std::in_place};
  cfgtest::EventRecorder rec;
};

TEST_F(SensorCfg, EntriesMakeSensorsAndTheDumpLoadsBack) {
  // Six entries: one curve, three sensors and two venturi sensors; Load returns that count.
  ASSERT_EQ(Load("LINEARCURVE:\n-name \"cfgCurve\" -factor 2 -offset 1\n"
                 "SENSOR:\n"
                 "-name \"cfgS1\" -use_input \"cfgIn\"\n"
                 "-name \"cfgS2\" -use_input \"cfgIn:RawVal\" -unit 80 -use_curve \"cfgCurve\"\n"
                 "-name \"cfgS3\" -use_input \"cfgPsi\" -unit 1\n"
                 "VENTURISENSOR:\n"
                 "-name \"cfgV1\" -use_prsens \"cfgPsi\" -use_dpsens \"cfgMbar\" -out_side -orif_diam 20 "
                 "-tube_diam 25 -scale_fac 2.5\n"
                 "-name \"cfgV2\" -use_prsens \"cfgS3\" -use_dpsens \"cfgMbar\"\n"),
            6);
  EXPECT_TRUE(Messages().empty());
  auto* s1 = dynamic_cast<Sensor*>(ZelDevice::FindExisting("cfgS1"));
  auto* s2 = dynamic_cast<Sensor*>(ZelDevice::FindExisting("cfgS2"));
  auto* v1 = dynamic_cast<VenturiSensor*>(ZelDevice::FindExisting("cfgV1"));
  ASSERT_TRUE(s1 && s2 && v1);
  EXPECT_EQ(s1->InputSignal(), 3);
  // Without -unit the sensor takes its input's unit, volt for cfgIn.
  EXPECT_EQ(s1->Unit(), kUnitVolt) << "the input's unit";
  // The RawVal signal is 6.
  EXPECT_EQ(s2->InputSignal(), 6);
  EXPECT_EQ(s2->Unit(), 80);
  ASSERT_NE(s2->GetCurve(), nullptr);
  // With factor 2 and offset 1: 2 x 1 + 1 = 3.
  EXPECT_EQ(s2->GetCurve()->LookUp(1.0), 3.0);
  EXPECT_TRUE(v1->OutSide());
  EXPECT_EQ(v1->Orifice(), 20.0) << "an orifice that needs the entry's own tube";
  EXPECT_EQ(v1->TubeSet(), 25.0);
  // scale_fac 2.5 gives floor(256 x 2.5 + 0.5) = 640.
  EXPECT_EQ(v1->Scale(), 640);
  EXPECT_EQ(v1->Delta(), &mbar);

  const std::string dump = Dump();
  // The trailing blank and newline after cfgS1 pin that no -unit or -use_curve is dumped for it.
  for (const char* line : {"-name \"cfgS1\" -use_input \"cfgIn\" \n",
                           "-name \"cfgS2\" -use_input \"cfgIn:RawVal\" -unit 80 -use_curve \"cfgCurve\"",
                           "-name \"cfgV1\" -use_prsens \"cfgPsi\" -use_dpsens \"cfgMbar\" -out_side"})
    EXPECT_NE(dump.find(line), std::string::npos) << line << "\n" << dump;
  // Drops all devices and types, then loads the dump into fresh types. The same six entries come
  // back without messages and dump to the same text.
  TearDown();
  types.emplace();
  EXPECT_EQ(cfgtest::ScanText(dump), 6) << dump;
  EXPECT_TRUE(Messages().empty());
  EXPECT_EQ(Dump(), dump);
}

TEST_F(SensorCfg, BadEntriesAreRefusedWithTheirMessage) {
  struct Case {
    const char* keyword;
    const char* entry;
    const char* message;
    bool leftRegistered;
  } const cases[] = {
      {"SENSOR", "-name \"cfgIn\" -use_input \"cfgPsi\"", "dupl name", false},
      {"SENSOR", "-name \"cfgS4\" -use_input \"cfgNowhere\"", "dev not found", false},
      {"SENSOR", "-name \"cfgS4\" -use_input \"cfgIn:NoSuchSignal\"", "dev not found", false},
      {"SENSOR", "-name \"cfgS4\" -use_input \"cfgIn\" -unit 0", "unit range err", false},
      {"SENSOR", "-name \"cfgS4\" -use_input \"cfgIn\" -unit 81", "unit range err", false},
      {"SENSOR", "-name \"cfgS4\" -use_input \"cfgIn\" -use_curve \"cfgNoCurve\"", "curve not found", false},
      {"VENTURISENSOR", "-name \"cfgVBad\" -use_prsens \"cfgPsi\"", "dev not found", false},
      {"VENTURISENSOR", "-name \"cfgVBad\" -use_prsens \"cfgIn\" -use_dpsens \"cfgMbar\"", "connection failed",
       true},
      {"VENTURISENSOR", "-name \"cfgVBad\" -use_prsens \"cfgPsi\" -use_dpsens \"cfgMbar\" -scale_fac 4001",
       "setparam error", true},
      {"VENTURISENSOR", "-name \"cfgVBad\" -use_prsens \"cfgPsi\" -use_dpsens \"cfgMbar\" -orif_diam 30",
       "setparam error", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    // Every bad entry makes the load return -1 and leaves its message among those recorded.
    EXPECT_EQ(Load(std::string(c.keyword) + ":\n" + c.entry + "\n"), -1);
    const std::vector<std::string> m = Messages();
    EXPECT_NE(std::find(m.begin(), m.end(), c.message), m.end());
    // No instance of either type is kept, even where a device stays registered.
    EXPECT_EQ(types->sensor.InstanceCount() + types->venturi.InstanceCount(), 0u);
    EXPECT_EQ(ZelDevice::FindExisting("cfgS4"), nullptr);
    ZelDevice* bad = ZelDevice::FindExisting("cfgVBad");
    // Venturi entries that fail on a connection or a parameter leave cfgVBad registered. A missing
    // differential sensor, and each of the sensor cases, leave nothing.
    EXPECT_EQ(bad != nullptr, c.leftRegistered);
    // Unregistered here so that the next case can use the name again.
    if (bad != nullptr) regtest::Unregister()(bad);
  }
}

}  // namespace
