// Configuration, filter, curve and calibration commands (259 to 262) on
// in-test objects: the configuration state and instances, filters and
// coefficient sets (a value that is no number never reaches the set),
// linear curves and curve stores with their multicast payload, calibrators
// by id, their start arguments, runs and reports cut to the reply's room,
// the progress payload, and the firewall over the commands that change
// state.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "OS/alarm.h"
#include "Zel4/Dev/Sensors/sensor.h"
#include "Zel4/Qal/qalcalibcmd.h"
#include "Zel4/Qal/qalcfgcmds.h"
#include "Zel4/Qal/qalclntmgr.h"
#include "Zel4/Qal/qalcurvecmd.h"
#include "Zel4/Sup/curveman.h"
#include "Zel4/Sup/linkcfg.h"
#include "filters/filter.h"
#include "tests/Zel4/DevTables/listed.h"
#include "tests/Zel4/Qal/fake_sender.h"
#include "tests/Zel4/data_dirs.h"
#include "tests/lib/core/cfg/cfg_test_util.h"
#include "tests/support/fake_device.h"
#include "tests/support/scratch_dir.h"

namespace {

using zeltest::Bytes;
using zeltest::FakeSender;
using zeltest::Req;

struct Outcome {
  std::string err;   // "" for success
  std::vector<Bytes> sent;
};

Outcome Ask(qal_err (*handler)(QalDataSender&, const QalData&), const Req& r) {
  FakeSender ep;
  Bytes bytes = r.bytes;
  QalDataStatic m(bytes.data(), static_cast<uint32_t>(bytes.size()));
  m.pop_qalcmd();
  qal_err const err = handler(ep, m);
  return {err.text() != nullptr ? err.text() : "", ep.Sent()};
}

Req Cmd(unsigned cmd, uint8_t sub) { return Req().b(0x05).b(0xFF).b(static_cast<uint8_t>(cmd - 255)).b(sub); }

Req& Dword(Req& r, uint32_t v) {
  return r.b(static_cast<uint8_t>(v >> 24)).b(static_cast<uint8_t>(v >> 16)).b(static_cast<uint8_t>(v >> 8)).b(
      static_cast<uint8_t>(v));
}

// Reads a reply by format letters (b byte, u dword, i integer, f/r real,
// s text) into one text per value.
std::vector<std::string> Values(const Bytes& reply, const char* layout) {
  Bytes copy = reply;
  QalDataStatic m(copy.data(), static_cast<uint32_t>(copy.size()));
  std::vector<std::string> out;
  uint32_t pos = 1;
  while (pos < m.Length()) {
    for (const char* l = layout; *l != 0 && pos < m.Length(); ++l) {
      char text[64];
      switch (*l) {
        case 'b': snprintf(text, sizeof text, "%u", m.get_byte(pos)); break;
        case 'u': snprintf(text, sizeof text, "%u", m.get_dword(pos)); break;
        case 'i': snprintf(text, sizeof text, "%d", m.get_int(pos)); break;
        case 'f':
        case 'r': snprintf(text, sizeof text, "%g", m.get_double(pos)); break;
        case 's': {
          const char* s = m.get_string(pos);
          out.push_back(s != nullptr ? s : "?");
          continue;
        }
      }
      out.push_back(text);
    }
  }
  return out;
}

using Texts = std::vector<std::string>;

bool Contains(const Texts& all, const Texts& part) {
  return std::search(all.begin(), all.end(), part.begin(), part.end()) != all.end();
}

// A "ZEL" domain of linear curves, loaded from text.
class ZelCmds : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    dirs.emplace(dir);
    domain.emplace("ZEL", 2, 0);
    domain->AddType(&lin);
  }
  void TearDown() override {
    for (unsigned i = 0; i < lin.InstanceCount(); ++i) cfgtest::KeepReachable(lin.Instance(i));
    domain.reset();
    dirs.reset();
    ScratchDirTest::TearDown();
  }
  int Load(const std::string& body) { return cfgtest::LoadDomain("ZEL", body); }

  std::optional<domtest::DataDirs> dirs;
  std::optional<CfgDomain> domain;
  NamedCfgType<LinearCurve> lin;
};

// ---------------------------------------------------------------- 259

TEST_F(ZelCmds, ConfigurationStateAndInstanceNames) {
  ASSERT_EQ(Load("LINEARCURVE:\n-name \"qcLin\" -factor 2\n-name \"" + std::string(40, 'L') + "\" -factor 1\n"), 2);
  Outcome o = Ask(&QalZelCfgCmd::ExecuteRequest, Cmd(259, 0));
  ASSERT_EQ(o.err, "");
  ASSERT_EQ(o.sent.size(), 1u);
  // No load runs: the counts and no texts.
  Texts v = Values(o.sent[0], "iiiiib");
  ASSERT_EQ(v.size(), 6u);
  CfgDomain::History const h = CfgDomain::LoadHistory();
  EXPECT_EQ(v[0], std::to_string(h.success));
  EXPECT_EQ(v[1], std::to_string(h.failed));
  EXPECT_EQ(v[2], std::to_string(h.created));
  EXPECT_EQ(v[5], "1");

  o = Ask(&QalZelCfgCmd::ExecuteRequest, Cmd(259, 1).s("linearcurve"));
  ASSERT_EQ(o.err, "");
  EXPECT_EQ(Values(o.sent.at(0), "s"), (Texts{"qcLin", std::string(31, 'L')}));
  EXPECT_EQ(Ask(&QalZelCfgCmd::ExecuteRequest, Cmd(259, 1).s("NOSUCHTYPE")).err, "cfg type not found");
  EXPECT_EQ(Ask(&QalZelCfgCmd::ExecuteRequest, Cmd(259, 1)).err, "cfg type not found");
  EXPECT_EQ(Ask(&QalZelCfgCmd::ExecuteRequest, Cmd(259, 2)).err, "cmd not found");
}

// ---------------------------------------------------------------- 260

// A coefficient set that counts the values its own store takes (the set
// refuses a factor it has not and a value that is no finite number).
class CountingCoeff : public PIDCoeff {
 public:
  using PIDCoeff::PIDCoeff;
  int stores = 0;

 protected:
  bool SetFactor(int i, float v) override {
    bool const taken = PIDCoeff::SetFactor(i, v);
    if (taken) ++stores;
    return taken;
  }
};

TEST(QalFilterCmd, FiltersSetsAndFactors) {
  DigitalFilter bare("QcBare");
  CountingCoeff set("QcSet", 1.5f, 2.0f, 0.0f, 1.0f, 1.0f);
  PIDFilter pid("QcPid");
  ASSERT_TRUE(pid.SetCoeff(&set));
  Outcome o = Ask(&QalZelFilterCmd::ExecuteRequest, Cmd(260, 0));
  ASSERT_EQ(o.err, "");
  Texts const v = Values(o.sent.at(0), "sss");
  // A filter without set and user: two empty names.
  EXPECT_TRUE(Contains(v, {"QcBare", "", ""})) << ::testing::PrintToString(v);
  EXPECT_TRUE(Contains(v, {"QcPid", "QcSet", ""})) << ::testing::PrintToString(v);

  o = Ask(&QalZelFilterCmd::ExecuteRequest, Cmd(260, 1).s("qcset"));
  ASSERT_EQ(o.err, "");
  Texts const f = Values(o.sent.at(0), "sf");
  ASSERT_GE(f.size(), 2u);
  EXPECT_EQ(f[0], set.FactorName(0));
  EXPECT_EQ(f[1], "1.5");

  // 260/2: a number lands in the set; NaN, an infinity and a missing value
  // never do.
  Bytes const two{0x50, 0x40, 0x00, 0x00, 0x00};   // f 2.0
  Bytes const nan{0x50, 0x7F, 0xC0, 0x00, 0x00};   // f NaN
  Bytes const inf{0x50, 0x7F, 0x80, 0x00, 0x00};   // f +infinity
  o = Ask(&QalZelFilterCmd::ExecuteRequest, Cmd(260, 2).s("QcSet").x({0x08}).x(two));
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.sent, (std::vector<Bytes>{{0x05}}));
  EXPECT_EQ(set.stores, 1);
  EXPECT_FLOAT_EQ(set.GetFactor(0), 2.0f);
  struct Case {
    const char* what;
    Req request;
    const char* err;
    int stores;
  } const cases[] = {
      {"NaN", Cmd(260, 2).s("QcSet").x({0x08}).x(nan), "coeff value rejected", 1},
      {"infinity", Cmd(260, 2).s("QcSet").x({0x08}).x(inf), "coeff value rejected", 1},
      {"no value", Cmd(260, 2).s("QcSet").x({0x08}), "coeff value rejected", 1},
      {"factor the set has not", Cmd(260, 2).s("QcSet").x({0x08 + 7}).x(two), "coeff value rejected", 1},
      {"no such set", Cmd(260, 2).s("QcNone").x({0x08}).x(two), "coeff not found", 1},
      {"list of no set", Cmd(260, 1).s("QcNone"), "coeff not found", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome r = Ask(&QalZelFilterCmd::ExecuteRequest, c.request);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.sent.empty());
    EXPECT_EQ(set.stores, c.stores);
  }
  EXPECT_FLOAT_EQ(set.GetFactor(0), 2.0f);
}

// ---------------------------------------------------------------- 261

// A sensor that leaves the registry with the test.
class QcSensor : public Sensor {
 public:
  QcSensor(const char* name, ZelDevice& input, ZelCurve* curve)
      : Sensor(dstr(name), input, 3, kNoUnit, curve, Sensor::kSignalLast, Sensor::kParamLast) {}
};

TEST_F(ZelCmds, LinearCurvesOfSensorsAndTheirParameters) {
  ASSERT_EQ(Load("LINEARCURVE:\n-name \"qcFlow\" -factor 2.5 -offset -1\n"), 1);
  LinearCurve* curve = NamedCfgType<LinearCurve>::Find(&*domain, dstr("qcFlow"));
  ASSERT_NE(curve, nullptr);
  zeltest::FakeDevice input("QcIn", 4, 0);
  devtables::Listed<QcSensor> sensor("QcSensor", input, curve);
  LinearCurve unnamed(1.0, 0.0);
  devtables::Listed<QcSensor> other("QcOther", input, &unnamed);

  Outcome o = Ask(&QalZelCurveCmd::ExecuteRequest, Cmd(261, 0));
  ASSERT_EQ(o.err, "");
  EXPECT_EQ(Values(o.sent.at(0), "srrs"), (Texts{"qcFlow", "-1", "2.5", "QcSensor"}));
  EXPECT_TRUE(QalZelCurveCmd::Subscribed());

  Bytes const three{0x0B};
  o = Ask(&QalZelCurveCmd::ExecuteRequest, Cmd(261, 1).s("qcFlow").x({0x09}).x(three));
  EXPECT_EQ(o.err, "");
  double factor = 0.0;
  curve->ParamGet(1, &factor);
  EXPECT_DOUBLE_EQ(factor, 3.0);
  EXPECT_EQ(Ask(&QalZelCurveCmd::ExecuteRequest, Cmd(261, 1).s("qcFlow").x({0x09}).x({0x08})).err,
            "factor value cannot be null");
  EXPECT_EQ(Ask(&QalZelCurveCmd::ExecuteRequest, Cmd(261, 1).s("qcFlow").x({0x0A}).x(three)).err,
            "param does not exist");
  EXPECT_EQ(Ask(&QalZelCurveCmd::ExecuteRequest, Cmd(261, 1).s("qcNone").x({0x09}).x(three)).err, "curve not found");
  // A request cut before its value, or cut inside it, changes nothing.
  for (Req const& cut : {Cmd(261, 1).s("qcFlow").x({0x08}), Cmd(261, 1).s("qcFlow").x({0x08}).x({0x60, 0x00})}) {
    EXPECT_EQ(Ask(&QalZelCurveCmd::ExecuteRequest, cut).err, "param does not exist");
    double offset = 0.0;
    curve->ParamGet(0, &offset);
    EXPECT_DOUBLE_EQ(offset, -1.0);
  }
  EXPECT_EQ(Ask(&QalZelCurveCmd::ExecuteRequest, Cmd(261, 4)).err, "cmd not found");
}

// A store lists its number of curves (its slots, 12 here, of which 6
// exist) and which of the first eight exist.
TEST_F(ZelCmds, CurveStoresCountTheirSlotsAndMaskTheFirstEight) {
  zeltest::FakeDevice owner("QcBell", 3, 2);
  CurveMan store(owner, 12, new ZelXyCurve(3, 0.0, 10.0, 1.0, 5.0, 1));
  for (unsigned i : {1u, 3u, 7u, 8u, 10u}) ASSERT_NE(store.FindOrCreate(i), nullptr);
  Outcome o = Ask(&QalZelCurveCmd::ExecuteRequest, Cmd(261, 2));
  ASSERT_EQ(o.err, "");
  Texts const v = Values(o.sent.at(0), "bbs");
  EXPECT_TRUE(Contains(v, {"12", std::to_string(0x01 | 0x02 | 0x08 | 0x80), "QcBell"})) << ::testing::PrintToString(v);

  o = Ask(&QalZelCurveCmd::ExecuteRequest, Cmd(261, 3).s("qcbell").b(0));
  ASSERT_EQ(o.err, "");
  EXPECT_EQ(Values(o.sent.at(0), "r"), (Texts{"0", "10", "1", "3", "5"}));
  EXPECT_EQ(Ask(&QalZelCurveCmd::ExecuteRequest, Cmd(261, 3).s("QcBell").b(2)).err, "xy-curve not found");
  EXPECT_EQ(Ask(&QalZelCurveCmd::ExecuteRequest, Cmd(261, 3).s("QcNone").b(0)).err, "xy-curve not found");

  // The multicast payload of a change: full (with the range) and points.
  QalDataBuf<200> full(4);
  CurveMcast m{&store, 0, true};
  ASSERT_TRUE(CurveMcast::Make(full, &m));
  Bytes fb(full.Buffer(), full.Buffer() + full.Length());
  EXPECT_EQ(Values(fb, "sbrrrrr"), (Texts{"QcBell", "0", "0", "10", "1", "3", "5"}));
  QalDataBuf<200> points(4);
  m.full = false;
  ASSERT_TRUE(CurveMcast::Make(points, &m));
  Bytes pb(points.Buffer(), points.Buffer() + points.Length());
  EXPECT_EQ(Values(pb, "sbrrr"), (Texts{"QcBell", "0", "1", "3", "5"}));
  m.number = 2;   // no such curve: nothing to send
  QalDataBuf<200> none(4);
  EXPECT_FALSE(CurveMcast::Make(none, &m));
}

// ---------------------------------------------------------------- 262

// A method for devices whose name begins with "QcCal"; one argument.
class QcCal : public Calibrator {
 public:
  QcCal() : Calibrator("qccal") {}
  char const* CalDescription() const override { return "qc method"; }
  Calibration* CalAble(ZelDevice const* d, Calibration* cal) const override {
    if (strncmp(d->Name(), "QcCal", 5) != 0) return nullptr;
    return cal != nullptr ? cal : new Calibration;
  }
  bool CalInit(CalStartArg& args, Calibration*) override {
    level = args.Get("level", 0, 10, 3, kUnitPercent);
    if (args.report != nullptr) fprintf(args.report, "init %g\n", level);
    return true;
  }
  void CalEnd(Calibration*, bool) override {}
  bool CalMore(Calibration*) override { return true; }
  double level = 0.0;
};

QcCal& Method() {
  static QcCal* m = new QcCal();   // methods live for the process
  return *m;
}

TEST_F(ZelCmds, CalibratorsByIdTheirDevicesArgumentsRunsAndReports) {
  // The run is stepped by no job thread: the devices below live on this
  // test's stack.
  struct Manual {
    Manual() { AlarmJob::ManualDispatch(true); }
    ~Manual() { AlarmJob::ManualDispatch(false); }
  } const manual;
  QcCal& method = Method();
  uint32_t const id = QalZelCalibCmd::IdOf(&method);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(QalZelCalibCmd::ById(id), &method);
  EXPECT_EQ(QalZelCalibCmd::ById(0), nullptr);
  // The devices live for the process, as devices do: the calibration
  // record may be stepped once more after the test.
  static zeltest::FakeDevice* const devices[] = {new zeltest::FakeDevice("QcCalDev", 3, 2),
                                                 new zeltest::FakeDevice("QcOtherDev", 3, 2)};
  ASSERT_NE(devices[1], nullptr);

  Outcome o = Ask(&QalZelCalibCmd::ExecuteRequest, Cmd(262, 0));
  Texts const list = Values(o.sent.at(0), "us");
  EXPECT_TRUE(Contains(list, {std::to_string(id), "qc method"}));

  Req r = Cmd(262, 1);
  o = Ask(&QalZelCalibCmd::ExecuteRequest, Dword(r, id));
  EXPECT_EQ(Values(o.sent.at(0), "s"), (Texts{"QcCalDev"}));
  EXPECT_TRUE(QalZelCalibCmd::Subscribed());
  r = Cmd(262, 1);
  EXPECT_EQ(Ask(&QalZelCalibCmd::ExecuteRequest, Dword(r, 0xFFFF)).err, "calibration not found");

  r = Cmd(262, 2);
  o = Ask(&QalZelCalibCmd::ExecuteRequest, Dword(r, id).s("QcCalDev"));
  ASSERT_EQ(o.err, "");
  EXPECT_EQ(Values(o.sent.at(0), "rrrbs"), (Texts{"3", "0", "10", std::to_string(kUnitPercent & 0xFF), "level"}));
  r = Cmd(262, 2);
  EXPECT_EQ(Ask(&QalZelCalibCmd::ExecuteRequest, Dword(r, id).s("QcNoDev")).err, "calibration / device not found");
  r = Cmd(262, 2);   // no calibrator of the id, none by default
  EXPECT_EQ(Ask(&QalZelCalibCmd::ExecuteRequest, Dword(r, 0).s("QcOtherDev")).err, "calibration / device not found");

  // A run started with its argument, stopped, its report read back.
  r = Cmd(262, 3);
  o = Ask(&QalZelCalibCmd::ExecuteRequest, Dword(r, id).s("QcCalDev").x({0x0D}));
  ASSERT_EQ(o.err, "");
  EXPECT_DOUBLE_EQ(method.level, 5.0);
  r = Cmd(262, 3);
  EXPECT_EQ(Ask(&QalZelCalibCmd::ExecuteRequest, Dword(r, id).s("QcCalDev")).err, "cal start failed");
  EXPECT_EQ(Ask(&QalZelCalibCmd::ExecuteRequest, Cmd(262, 4).s("QcCalDev")).err, "");
  EXPECT_EQ(Ask(&QalZelCalibCmd::ExecuteRequest, Cmd(262, 4).s("QcCalDev")).err, "cal stop failed");
  EXPECT_EQ(Ask(&QalZelCalibCmd::ExecuteRequest, Cmd(262, 4).s("QcNoDev")).err, "cal stop failed");
  r = Cmd(262, 5);
  o = Ask(&QalZelCalibCmd::ExecuteRequest, Dword(r, id).s("QcCalDev"));
  ASSERT_EQ(o.err, "");
  std::string const report(o.sent.at(0).begin() + 1, o.sent.at(0).end());
  EXPECT_NE(report.find("init 5\n"), std::string::npos) << report;
  EXPECT_NE(report.find("aborted\n"), std::string::npos) << report;
  EXPECT_EQ(report.back(), '\0');
  r = Cmd(262, 5);
  EXPECT_EQ(Ask(&QalZelCalibCmd::ExecuteRequest, Dword(r, id).s("QcOtherDev")).err, "report fail");
  r = Cmd(262, 5);   // no calibrator of the id and no default method
  EXPECT_EQ(Ask(&QalZelCalibCmd::ExecuteRequest, Dword(r, 0).s("QcCalDev")).err, "report fail");
  r = Cmd(262, 5);
  EXPECT_EQ(Ask(&QalZelCalibCmd::ExecuteRequest, Dword(r, id).s("../QcCalDev")).err, "report fail");
}

TEST(QalCalibCmd, ReportLongerThanTheRoomIsCutAMarginBeforeTheCapacity) {
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  std::string const text(3000, 'r');
  fwrite(text.data(), 1, text.size(), f);
  rewind(f);
  QalData* reply = QalData::Create(0x05);
  reply->append("u", 7u);
  QalZelCalibCmd::CopyReport(f, *reply);
  EXPECT_EQ(reply->Length(), reply->Capacity() - QalZelCalibCmd::ReplyMargin);
  // Copying again with no room left adds nothing.
  QalZelCalibCmd::CopyReport(f, *reply);
  EXPECT_EQ(reply->Length(), reply->Capacity() - QalZelCalibCmd::ReplyMargin);
  QalData::Free(reply);

  // The progress payload: id, device, state, progress, the report from
  // where the step began, an empty text.
  QcCal& method = Method();
  zeltest::FakeDevice dev("QcCalDev2", 3, 2);
  Calibration cal;
  cal.device = &dev;
  cal.calibrator = &method;
  cal.state = Calibration::kRunning;
  cal.progress = 40.0;
  cal.report = f;
  fseek(f, 2990, SEEK_SET);
  QalDataBuf<200> t(4);
  ASSERT_TRUE(CalibMcast::Make(t, &cal));
  Bytes tb(t.Buffer(), t.Buffer() + t.Length());
  Texts const v = Values(tb, "usbr");
  ASSERT_GE(v.size(), 4u);   // the report bytes follow
  EXPECT_EQ(v[0], std::to_string(QalZelCalibCmd::IdOf(&method)));
  EXPECT_EQ(v[1], "QcCalDev2");
  EXPECT_EQ(v[2], "0");
  EXPECT_EQ(v[3], "40");
  std::string const tail(std::string(10, 'r') + '\0');
  EXPECT_EQ(std::string(tb.end() - 11, tb.end()), tail);
  fclose(f);
}

// ---------------------------------------------------------------- firewall

TEST(QalZelCmdFirewall, UntrustedPeersMayNotChangeState) {
  QalClntManager::Install();
  QalZelCfgCmd::Install();
  QalZelFilterCmd::Install();
  QalZelCurveCmd::Install();
  QalZelCalibCmd::Install();
  FireWall::SetTrustedHosts(0x0A090901, 0);
  QalCmd::EnableFirewall(true);
  struct Case {
    const char* what;
    Req request;
    bool blocked;
  } const cases[] = {
      {"256/2 list", Cmd(256, 2), false},
      {"256/3 make", Cmd(256, 3).s("ip").s("10.0.0.1"), true},
      {"256/4 remove", Cmd(256, 4).b(1), true},
      {"256/6 reset", Cmd(256, 6).x({0x09}), true},
      {"259/0 state", Cmd(259, 0), false},
      {"260/0 list", Cmd(260, 0), false},
      {"260/2 factor", Cmd(260, 2).s("x").x({0x08, 0x08}), true},
      {"261/2 stores", Cmd(261, 2), false},
      {"261/1 curve", Cmd(261, 1).s("x").x({0x08, 0x08}), true},
      {"262/0 list", Cmd(262, 0), false},
      {"262/3 start", Cmd(262, 3).x({0, 0, 0, 1}).s("x"), true},
      {"262/4 stop", Cmd(262, 4).s("x"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSender ep("10.1.2.3");
    Bytes bytes = c.request.bytes;
    QalDataStatic m(bytes.data(), static_cast<uint32_t>(bytes.size()));
    qal_cmd const cmd = m.pop_qalcmd();
    QalCmd::HandleIncoming(2, static_cast<int>(cmd), ep, m);
    std::vector<Bytes> sent = ep.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0] == (Bytes{0x85, 0x01}), c.blocked);
    EXPECT_EQ(ep.Logs().size(), c.blocked ? 1u : 0u);
    if (c.blocked && !ep.Logs().empty()) {
      EXPECT_NE(ep.Logs()[0].find("currently blocked"), std::string::npos);
    }
  }
  // A trusted peer runs them.
  FakeSender trusted("10.9.9.1");
  Req r = Cmd(262, 4).s("QcNoDev");
  QalDataStatic m(r.bytes.data(), static_cast<uint32_t>(r.bytes.size()));
  QalCmd::HandleIncoming(2, static_cast<int>(m.pop_qalcmd()), trusted, m);
  EXPECT_EQ(trusted.Sent(), (std::vector<Bytes>{{0x85, 0x05}}));   // "cal stop failed"
  QalCmd::EnableFirewall(false);
  FireWall::SetTrustedHosts(0, 0);
}

}  // namespace
