// The device keywords of the domain "ZEL" as the start-up registers them:
// refusals that the device families' own tests leave open, and a dump of
// every device keyword that loads back into the same devices.
//
// The domain is the one the start-up's first phase makes; the devices the
// entries refer to are small plant devices of this file, made once and kept
// for the whole run (devices made by entries are never deleted, and they
// keep pointers to what they were wired to).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Zel4/Dev/zelcodes.h"
#include "Zel4/Dev/zeldevcmds.h"
#include "Zel4/Dev/zeldomain.h"
#include "Zel4/Init/zelinit.h"
#include "lib/core/cfg/cfgcodes.h"
#include "lib/core/cfg/cfgtype.h"
#include "tests/Zel4/Dev/regulator_plant.h"
#include "tests/Zel4/data_dirs.h"
#include "tests/lib/core/cfg/cfg_test_util.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/shell_line.h"

namespace {

// Plant devices that report a unit for their signal 3.
class UnitOut : public regtest::PlantOut {
 public:
  UnitOut(const char* name, int unit) : PlantOut(name, 0.0, 100.0), unit(unit) {}
  int SignalUnit(int sig) const override { return sig == 3 ? unit : PlantOut::SignalUnit(sig); }
  const int unit;
};
class UnitIn : public regtest::PlantIn {
 public:
  UnitIn(const char* name, int unit) : PlantIn(name, 0.0, 100.0), unit(unit) {}
  int SignalUnit(int sig) const override { return sig == 3 ? unit : PlantIn::SignalUnit(sig); }
  const int unit;
};

// What every test of this file shares, made on first use and kept: the
// domain with all keywords, the data directories and three sets of plant
// devices, each named with its prefix ("kw", "rtA_", "rtB_"): "Out1".."Out24"
// (volts), "In1".."In3" (bar) and the set "q*" a controller of high voltage
// is wired to.
struct World {
  CfgDomain* domain = nullptr;
  ScratchDir scratch{"zel_kw_"};
  domtest::DataDirs dirs{scratch.path};
  std::vector<ZelDevice*> plant;

  World() {
    domain = CfgDomain::Find(dstr("ZEL"));
    if (domain == nullptr) domain = new ZelDomain(zelInit);  // lives on, as in the program
    for (const std::string prefix : {"kw", "rtA_", "rtB_"}) {
      for (int i = 1; i <= 24; ++i)
        plant.push_back(ZelDevice::Make<UnitOut>((prefix + "Out" + std::to_string(i)).c_str(), kUnitVolt));
      for (int i = 1; i <= 3; ++i) plant.push_back(ZelDevice::Make<UnitIn>((prefix + "In" + std::to_string(i)).c_str(), kUnitBar));
      struct Q {
        const char* name;
        bool out;
        int unit;
      } const quib[] = {
          {"qOut", true, kUnitMilliamp},  {"qAct", false, kUnitVolt},       {"qTog", true, kUnitOnOff},
          {"qEn", true, kUnitOnOff},      {"qCurLim", true, kUnitMilliamp}, {"qSlpLim", true, kUnitMilliamp},
          {"qFrq", true, kUnitMilliamp},  {"qCur", false, kUnitVolt},       {"qTrf", false, kUnitVolt},
          {"qCurErr", false, kUnitOnOff}, {"qSlpErr", false, kUnitOnOff}};
      for (const Q& q : quib) {
        const std::string name = prefix + q.name;
        plant.push_back(q.out ? static_cast<ZelDevice*>(ZelDevice::Make<UnitOut>(name.c_str(), q.unit))
                              : static_cast<ZelDevice*>(ZelDevice::Make<UnitIn>(name.c_str(), q.unit)));
      }
    }
  }
};

World& TheWorld() {
  static World* w = new World;  // outlives the devices the entries make
  return *w;
}

// Each test runs its body in a child process, which passes when the body
// did: the devices and shell commands that entries make stay in the child,
// and the start-up test of this binary still finds a domain without them.
class Keywords : public ::testing::Test {
 protected:
  template <class Body>
  void InChild(Body body) {
    GTEST_FLAG_SET(death_test_style, getenv("ZEL_UNDER_QEMU") ? "fast" : "threadsafe");
    EXPECT_EXIT(
        {
          dup2(2, 1);  // the child's failures show in the parent's report
          world = &TheWorld();
          rec.emplace();
          body();
          rec.reset();
          fflush(nullptr);
          _exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
  }

  static int Load(const std::string& body) { return cfgtest::LoadDomain("ZEL", body, "kw.cfg"); }
  std::vector<std::string> Messages() {
    std::vector<std::string> m;
    for (const auto& e : rec->Events())
      if ((e.code == cfgevent::TypeMessage || e.code == cfgevent::TokenError) && !e.args.empty())
        m.push_back(e.args[0]);
    rec->Clear();
    return m;
  }
  static std::string Dump(const char* type = nullptr, const char* instance = nullptr) {
    cfgtest::OutText text;
    EXPECT_TRUE(CfgDomain::Dump(text.get(), "ZEL", type, instance));
    return text.str();
  }
  unsigned Count(const char* keyword) const {
    CfgTypeBase* t = world->domain->FindType(dstr(keyword));
    EXPECT_NE(t, nullptr) << keyword;
    return t != nullptr ? t->InstanceCount() : 0;
  }

  World* world = nullptr;
  std::optional<cfgtest::EventRecorder> rec;
};

// A name already registered, whatever made it, is refused before any other
// attribute is read: the entry's own attributes below would each fail with
// a message of their own.
TEST_F(Keywords, ATakenNameIsRefusedFirstAndChangesNothing) {
  InChild([&] {
    struct Case {
      const char* keyword;
      const char* attributes;
    } const cases[] = {
        {"BELLREGULATOR", "-use_output \"kwNowhere\""},
        {"PULSEMIXER", "-use_compa \"kwNowhere\""},
        {"PWMDEVICE", "-use_output \"kwNowhere\""},
        {"DEVIATIONALARM", "-supervise \"kwNowhere\""},
        {"POTLIFEALARM", "-supervise \"kwNowhere\""},
        {"PEAKDETECTALARM", "-supervise \"kwNowhere\""},
        {"BRUSHDEVICE", "-use_file \"elsewhere\""},
        {"BATCHENGINE", "-use_file \"\""},
        {"MCENGINE", "-use_file \"\""},
        {"FILTERDEVICE", "-use_output \"kwNowhere\""},
        {"LOGICDEVICE", "-use_input \"kwNowhere\""},
        {"ELOGCATCHER", "-use_file \"kwcatch.def\""},
        {"SELECTORFILTER", ""},
        {"GLON_IPOL", "-use_Axis1 \"kwNowhere\""},
        {"VARIABLEDEVICE", "-unit 0"},
    };
    ZelDevice* const taken = ZelDevice::FindExisting(dstr("kwOut1"));
    ASSERT_NE(taken, nullptr);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.keyword);
      const unsigned before = Count(c.keyword);
      EXPECT_EQ(Load(std::string(c.keyword) + ":\n-name \"kwOut1\" " + c.attributes + "\n"), -1);
      EXPECT_EQ(Messages(), std::vector<std::string>{"dupl name"});
      EXPECT_EQ(Count(c.keyword), before);
      EXPECT_EQ(ZelDevice::FindExisting(dstr("kwOut1")), taken);
    }
  });
}

// Refusals of attribute values: the message of the row, and whether the
// device made before the failing step stays registered by its name.
TEST_F(Keywords, BadAttributesAreRefusedWithTheRowsMessage) {
  InChild([&] {
    const std::string longName = "kwSelectorFilterWithAVeryLongName";  // 33 characters
    ASSERT_EQ(Load("SELECTORFILTER:\n-name \"" + longName.substr(0, 31) + "\"\n"), 1);
    ASSERT_TRUE(Messages().empty());
    struct Case {
      std::string entry;
      std::vector<std::string> messages;
      bool left;  // the entry's name (cut to 31) is registered afterwards, not counted
    } const cases[] = {
        // The optional toggle, read after the brake, must name a device.
        {"BELLREGULATOR:\n-name \"kwBad1\" -use_output \"kwOut2\" -use_input \"kwIn1\" -use_toggle \"kwNowhere\"",
         {"dev not found"},
         false},
        {"PULSEMIXER:\n-name \"kwBad2\" -use_compa_actual \"kwIn1\" -use_compb_actual \"kwIn2\"",
         {"dev not found"},
         false},
        {"APPLICATOR:\n-name \"kwBad3\" -use_needle \"kwOut2\" -use_fluid \"kwOut3\" -use_atom \"kwNowhere\"",
         {"dev not found"},
         false},
        {"APPLICATOR:\n-name \"kwBad4\" -use_needle \"kwOut2\" -use_fluid \"kwOut3\" -use_highvolt \"kwNowhere\"",
         {"dev not found"},
         false},
        // A bad input reference is reported with its own text.
        {"DEVIATIONALARM:\n-name \"kwBad5\" -supervise \"kwIn1\" -use_input \"kwIn2:NoSuchSignal\"",
         {"kwIn2:NoSuchSignal"},
         false},
        {"FILTERDEVICE:\n-name \"kwBad6\"", {"dev not found"}, false},
        {"LOGICDEVICE:\n-name \"kwBad7\"", {"dev not found"}, true},
        {"GLON_IPOL:\n-name \"kwBad8\" -use_Axis1 \"kwNowhere\" -use_Axis2 \"kwOut2\"", {"dev not found"}, false},
        // The name is cut to 31 characters before it is looked up.
        {"SELECTORFILTER:\n-name \"" + longName + "\"", {"dupl name"}, true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.entry);
      const std::string keyword = c.entry.substr(0, c.entry.find(':'));
      const unsigned before = Count(keyword.c_str());
      EXPECT_EQ(Load(c.entry + "\n"), -1);
      EXPECT_EQ(Messages(), c.messages);
      EXPECT_EQ(Count(keyword.c_str()), before);
      const size_t from = c.entry.find('"') + 1;
      const std::string name = c.entry.substr(from, std::min<size_t>(c.entry.find('"', from) - from, 31));
      EXPECT_EQ(ZelDevice::FindExisting(dstr(name.c_str())) != nullptr, c.left) << name;
    }
  });
}

// One entry of every device keyword, in the order a dump writes them (a
// reference names a plant device or a device of an earlier keyword).
struct Entry {
  const char* keyword;
  const char* attributes;  // after the name, as the dump writes them back
  const char* name;
};
const Entry kEntries[] = {
    {"INTERLOCKER", "-supervise \"rtA_Out21\" -supervise \"rtA_Out22\" -supervise \"rtA_Out23\"", "rtA_Lock"},
    {"STROBEDEVICE", "", "rtA_Strobe"},
    {"SENSOR", "-use_input \"rtA_In1\" -unit 1", "rtA_Press"},
    {"SENSOR", "-use_input \"rtA_In2:RawVal\" -unit 15", "rtA_Delta"},
    {"VENTURISENSOR",
     "-use_prsens \"rtA_Press\" -use_dpsens \"rtA_Delta\" -out_side -orif_diam 10 -tube_diam 20 -scale_fac 2",
     "rtA_Venturi"},
    {"ACTUATOR", "-use_output \"rtA_Out1\" -unit 205", "rtA_ActA"},
    {"ACTUATOR", "-use_output \"rtA_Out2\" -use_input \"rtA_In3\"", "rtA_ActB"},
    {"ACTUATOR", "-use_output \"rtA_Out3\"", "rtA_ActC"},
    {"QUIBCONTROLLER",
     "-type \"Dravon\" -use_output \"rtA_qOut\" -use_input \"rtA_qAct\" -use_enable \"rtA_qEn\" "
     "-use_curlim \"rtA_qCurLim\" -use_slplim \"rtA_qSlpLim\" -use_frqcmd \"rtA_qFrq\" -use_curact \"rtA_qCur\" "
     "-use_curtrf \"rtA_qTrf\" -use_curint \"rtA_qCurErr\" -use_slpint \"rtA_qSlpErr\" -use_toggle \"rtA_qTog\"",
     "rtA_Quib"},
    {"REGULATOR", "-use_output \"rtA_ActA\" -use_input \"rtA_Press\" -use_toggle \"rtA_Out4\"", "rtA_Reg"},
    {"BELLREGULATOR",
     "-use_output \"rtA_ActC\" -use_input \"rtA_In2\" -use_toggle \"rtA_Out5\" -use_brake \"rtA_Out6\"", "rtA_Bell"},
    {"SELECTOR", "-use_output \"kwSel\"", "rtA_Sel"},
    {"MIXER", "-use_compa \"rtA_Out7\" -use_compb \"rtA_Out8\"", "rtA_Mix"},
    {"PULSEMIXER",
     "-use_compa \"rtA_Out9\" -use_compb \"rtA_Out10\" -use_compa_actual \"rtA_In1\" -use_compb_actual \"rtA_In2\"",
     "rtA_PMix"},
    {"APPLICATOR",
     "-use_needle \"rtA_Out11\" -use_fluid \"rtA_Out12\" -use_atom \"rtA_Out13\" -use_shape \"rtA_Out14\" "
     "-use_shape \"rtA_Out15\" -use_highvolt \"rtA_Out16\"",
     "rtA_Gun"},
    {"PWMDEVICE", "-use_output \"rtA_Out17\"", "rtA_Pwm"},
    {"LIMITALARM", "-supervise \"rtA_Press\" -notify \"rtA_Out19\" -notify \"rtA_Out20\"", "rtA_Lim"},
    {"DEVIATIONALARM", "-supervise \"rtA_Reg\" -use_input \"rtA_In3\"", "rtA_Dev"},
    {"POTLIFEALARM", "-supervise \"rtA_Mix\"", "rtA_Pot"},
    {"PEAKDETECTALARM", "-supervise \"rtA_Delta\"", "rtA_Peak"},
    {"PARTLOGGER", "-use_input \"rtA_Press\"", "rtA_Log"},
    {"BRUSHDEVICE", "-use_file \"brushes\"", "rtA_Brush"},
    {"BATCHENGINE", "-use_file \"kwjob%d.bat\"", "rtA_Batch"},
    {"MCENGINE", "-use_file \"kw.tab\"", "rtA_Mc"},
    {"VARIABLEDEVICE", "-unit 7", "rtA_Var"},
    {"FILTERDEVICE", "-use_output \"rtA_Out18\"", "rtA_Filt"},
    {"LOGICDEVICE", "-use_input \"rtA_Var\" -use_input \"rtA_In1\" -use_input \"rtA_Press\"", "rtA_Logic"},
    {"ELOGCATCHER", "-use_file \"kwcatch.def\"", "rtA_Catch"},
    {"SELECTORFILTER", "", "rtA_SelF"},
    {"IPOLAXIS", "-use_output \"rtA_Out24\"", "rtA_Ax1"},
    {"IPOLAXIS", "-use_output \"rtA_Var\"", "rtA_Ax2"},
    {"GLON_IPOL", "-use_Axis1 \"rtA_Ax1\" -use_Axis2 \"rtA_Ax2\"", "rtA_Glon"},
};

std::string Renamed(std::string text) {
  for (size_t at = text.find("rtA_"); at != std::string::npos; at = text.find("rtA_", at)) text.replace(at, 4, "rtB_");
  return text;
}

// The dump's text with its continued lines joined.
std::string Unwrapped(std::string text) {
  for (size_t at = text.find(" \\\n  "); at != std::string::npos; at = text.find(" \\\n  ", at))
    text.replace(at, 5, " ");
  return text;
}

// Every attribute an entry gives is written back; what a dump writes loads
// back (under new names) into devices that dump the same.
TEST_F(Keywords, EveryDeviceKeywordDumpsWhatLoadsBackIntoTheSameDevices) {
  InChild([&] {
    std::string file;
    for (const Entry& e : kEntries)
      file += std::string(e.keyword) + ":\n-name \"" + e.name + "\" " + e.attributes + "\n";
    const int entries = static_cast<int>(std::size(kEntries));
    const int made = Load(file);
    for (const auto& e : rec->Events())
      if (e.module == kCfgElogModule) ADD_FAILURE() << ::testing::PrintToString(e.args);
    rec->Clear();
    ASSERT_EQ(made, entries) << file;

    for (const Entry& e : kEntries) {
      SCOPED_TRACE(e.name);
      const std::string one = Unwrapped(Dump(e.keyword, e.name));
      const std::string line = std::string("-name \"") + e.name + "\" " + e.attributes;
      EXPECT_NE(one.find(line), std::string::npos) << one;
    }

    // The dump also sets again the parameters that are off their defaults
    // (set by the keywords' own attributes): one more item each.
    const std::string dump = Dump();
    int params = 0;
    for (size_t at = dump.find("\n-path \""); at != std::string::npos; at = dump.find("\n-path \"", at + 1)) ++params;
    EXPECT_EQ(Load(Renamed(dump)), entries + params) << dump;
    EXPECT_EQ(Messages(), std::vector<std::string>{});
    for (const Entry& e : kEntries) {
      SCOPED_TRACE(e.name);
      const std::string again = Renamed(e.name);
      EXPECT_EQ(Dump(e.keyword, again.c_str()), Renamed(Dump(e.keyword, e.name)));
    }
  });
}

// Every keyword that names a device names one that a keyword later in the
// dump's list makes (variable, logic and filter devices, axes, what an
// interpolation makes under its name, a selector's family), loaded in an
// order in which each reference resolves. The dump loads back (under new
// names) into devices that dump the same.
const char kForward[] = R"(VARIABLEDEVICE:
-name "fwA_VLk1"
-name "fwA_VLk2"
-name "fwA_VPr" -unit 1
-name "fwA_VDp" -unit 15
-name "fwA_V1"
-name "fwA_V2"
-name "fwA_V3"
-name "fwA_V4"
-name "fwA_V5"
-name "fwA_V6"
-name "fwA_V7"
-name "fwA_V8"
-name "fwA_VSel1" -unit 81
-name "fwA_VSel2" -unit 81
-name "fwA_V9"
-name "fwA_V10"
-name "fwA_V11"
-name "fwA_V12"
-name "fwA_V13"
-name "fwA_V14"
-name "fwA_V15"
-name "fwA_V16"
-name "fwA_V17"
-name "fwA_V18"
-name "fwA_V19"
-name "fwA_V20"
-name "fwA_V21"
-name "fwA_V22"
-name "fwA_V23"
-name "fwA_V24"
-name "fwA_V25"
-name "fwA_V26"
-name "fwA_V27"
-name "fwA_V28"
-name "fwA_V29"
-name "fwA_V30"
-name "fwA_V31"
-name "fwA_QOut" -unit 82
-name "fwA_QAct" -unit 81
-name "fwA_QTog" -unit 84
-name "fwA_QEn" -unit 84
-name "fwA_QCurLim" -unit 82
-name "fwA_QSlpLim" -unit 82
-name "fwA_QFrq" -unit 82
-name "fwA_QCur" -unit 81
-name "fwA_QTrf" -unit 81
-name "fwA_QCurErr" -unit 84
-name "fwA_QSlpErr" -unit 84
IPOLAXIS:
-name "fwA_Ax1" -use_output "fwA_V28"
-name "fwA_Ax2" -use_output "fwA_V29"
GLON_IPOL:
-name "fwA_Glon" -use_Axis1 "fwA_Ax1" -use_Axis2 "fwA_Ax2"
IPOLAXIS:
-name "fwA_Ax3" -use_output "fwA_GlonAxisY"
-name "fwA_Ax4" -use_output "fwA_V30"
-name "fwA_Ax5" -use_output "fwA_V31"
SELECTORFILTER:
-name "fwA_SelF"
LOGICDEVICE:
-name "fwA_Lgc" -use_input "fwA_V25" -use_input "fwA_V26"
-name "fwA_Lgc2" -use_input "fwA_Ax1" -use_input "fwA_SelF"
FILTERDEVICE:
-name "fwA_Flt" -use_output "fwA_V27"
-name "fwA_Flt2" -use_output "fwA_Ax4"
LINEARCURVE:
-name "fwA_Lc" -offset 0 -factor 2
INTERLOCKER:
-name "fwA_Lock" -supervise "fwA_VLk1" -supervise "fwA_VLk2"
SENSOR:
-name "fwA_Sen" -use_input "fwA_Lgc" -unit 1
-name "fwA_Sen2" -use_input "fwA_V1"
VENTURISENSOR:
-name "fwA_Ven" -use_prsens "fwA_VPr" -use_dpsens "fwA_VDp"
ACTUATOR:
-name "fwA_Ac" -use_output "fwA_V2" -use_curve "fwA_Lc"
-name "fwA_AcIn" -use_output "fwA_V3" -use_input "fwA_Lgc"
QUIBCONTROLLER:
-name "fwA_Quib" -type "Dravon" -use_output "fwA_QOut" -use_input "fwA_QAct" -use_enable "fwA_QEn" -use_curlim "fwA_QCurLim" -use_slplim "fwA_QSlpLim" -use_frqcmd "fwA_QFrq" -use_curact "fwA_QCur" -use_curtrf "fwA_QTrf" -use_curint "fwA_QCurErr" -use_slpint "fwA_QSlpErr" -use_toggle "fwA_QTog"
REGULATOR:
-name "fwA_Reg" -use_output "fwA_V4" -use_input "fwA_Flt" -use_toggle "fwA_V5"
BELLREGULATOR:
-name "fwA_Bell" -use_output "fwA_V6" -use_input "fwA_Lgc" -use_toggle "fwA_V7" -use_brake "fwA_V8"
SELECTOR:
-name "fwA_Sel" -use_output "fwA_VSel"
MIXER:
-name "fwA_Mix" -use_compa "fwA_V9" -use_compb "fwA_V10"
PULSEMIXER:
-name "fwA_PMix" -use_compa "fwA_V11" -use_compb "fwA_V12" -use_compa_actual "fwA_Lgc" -use_compb_actual "fwA_V13"
APPLICATOR:
-name "fwA_Gun" -use_needle "fwA_V14" -use_fluid "fwA_V15" -use_atom "fwA_V16" -use_shape "fwA_V17" -use_shape "fwA_V18" -use_highvolt "fwA_V19"
PWMDEVICE:
-name "fwA_Pwm" -use_output "fwA_V20"
-name "fwA_Pwm2" -use_output "fwA_Ax5"
LIMITALARM:
-name "fwA_VLim" -supervise "fwA_V1" -notify "fwA_V21"
-name "fwA_VLim2" -supervise "fwA_Ax1"
DEVIATIONALARM:
-name "fwA_Dev" -supervise "fwA_V22" -use_input "fwA_Lgc"
-name "fwA_Dev2" -supervise "fwA_GlonAxisX" -use_input "fwA_Ax2"
POTLIFEALARM:
-name "fwA_Pot" -supervise "fwA_V23"
-name "fwA_Pot2" -supervise "fwA_SelF"
PEAKDETECTALARM:
-name "fwA_Peak" -supervise "fwA_V24"
-name "fwA_Peak2" -supervise "fwA_Glon"
PARTLOGGER:
-name "fwA_Plog" -use_input "fwA_Lgc"
-name "fwA_Plog2" -use_input "fwA_GlonMan"
)";

TEST_F(Keywords, ADumpWhoseKeywordsNameDevicesOfLaterKeywordsLoadsBack) {
  InChild([&] {
    // (keyword, name) of every entry of the file.
    std::vector<std::pair<std::string, std::string>> entries;
    std::string keyword;
    for (size_t at = 0, end = 0; at < sizeof kForward - 1; at = end + 1) {
      end = std::string(kForward).find('\n', at);
      const std::string line(kForward + at, kForward + end);
      if (line.back() == ':') keyword = line.substr(0, line.size() - 1);
      if (line.rfind("-name \"", 0) == 0) entries.emplace_back(keyword, line.substr(7, line.find('"', 7) - 7));
    }
    auto renamed = [](std::string text) {
      for (size_t at = text.find("fwA_"); at != std::string::npos; at = text.find("fwA_", at)) text.replace(at, 4, "fwB_");
      return text;
    };
    ASSERT_EQ(Load(kForward), static_cast<int>(entries.size()));
    ASSERT_EQ(Messages(), std::vector<std::string>{});

    // The dump also sets again the parameters that are off their defaults.
    const std::string dump = Dump();
    int params = 0;
    for (size_t at = dump.find("\n-path \""); at != std::string::npos; at = dump.find("\n-path \"", at + 1)) ++params;
    EXPECT_EQ(Load(renamed(dump)), static_cast<int>(entries.size()) + params) << dump;
    EXPECT_EQ(Messages(), std::vector<std::string>{}) << dump;
    // (a missing instance fails its dump; a selector takes its unit from
    // its family as it is made)
    for (const auto& [kw, name] : entries) {
      SCOPED_TRACE(name);
      const std::string again = renamed(name);
      EXPECT_EQ(Dump(kw.c_str(), again.c_str()), renamed(Dump(kw.c_str(), name.c_str())));
      const ZelDevice* a = ZelDevice::FindExisting(dstr(name.c_str()));
      const ZelDevice* b = ZelDevice::FindExisting(dstr(again.c_str()));
      EXPECT_EQ(a != nullptr, b != nullptr);
      if (a != nullptr && b != nullptr) {
        EXPECT_EQ(a->SignalUnit(kSigValue), b->SignalUnit(kSigValue));
      }
    }
  });
}

// Every device the keywords make (and every device they make in turn) ends
// its list of connections: a walk of GetConnection reaches a number without
// a name, so "sr" over each device ends.
TEST_F(Keywords, EveryDevicesConnectionListEnds) {
  InChild([&] {
    std::string file;
    for (const Entry& e : kEntries)
      file += std::string(e.keyword) + ":\n-name \"" + e.name + "\" " + e.attributes + "\n";
    ASSERT_EQ(Load(file), static_cast<int>(std::size(kEntries)));
    ShowTreeCmdInit();
    for (ZelDevice* dev = ZelDevice::FindNext(nullptr); dev != nullptr; dev = ZelDevice::FindNext(dev)) {
      SCOPED_TRACE(dev->Name());
      int conn = 1;
      for (; conn <= ZelDevice::ConnectionProbeLast; ++conn) {
        const char* name = nullptr;
        int sig = 0;
        dev->GetConnection(conn, &name, &sig);
        if (name == nullptr) break;
      }
      if (conn > ZelDevice::ConnectionProbeLast) {
        ADD_FAILURE() << "connections without end";
        continue;
      }
      FILE* out = tmpfile();
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(zeltest::RunLine(std::string("zel ") + dev->Name() + " sr", nullptr, out), 0);
      fclose(out);
    }
  });
}

// An optional integer given as something that is not a number leaves the
// keyword's default: the device dumps as one made without the attribute,
// and its dump loads again.
TEST_F(Keywords, AnOptionalIntegerThatIsNoNumberKeepsTheDefault) {
  InChild([&] {
    struct Case {
      const char* keyword;
      const char* attributes;  // "%s" stands for the name's own plant output
      const char* outA;
      const char* outB;
    } const cases[] = {
        {"VARIABLEDEVICE", "", "", ""},
        {"SENSOR", "-use_input \"kwIn1\"", "", ""},
        {"ACTUATOR", "-use_output \"%s\"", "kwOut22", "kwOut23"},
    };
    auto Replace = [](std::string text, const std::string& from, const std::string& to) {
      for (size_t at = text.find(from); !from.empty() && at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
      return text;
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.keyword);
      const std::string attrs = c.attributes;
      const std::string bad = "kwNaN" + std::string(c.keyword), plain = "kwPlain" + std::string(c.keyword);
      // The engine refuses the entry for the word it could not take, but the
      // device is made.
      Load(std::string(c.keyword) + ":\n-name \"" + bad + "\" " + Replace(attrs, "%s", c.outA) + " -unit x7\n");
      ASSERT_NE(ZelDevice::FindExisting(dstr(bad.c_str())), nullptr);
      EXPECT_EQ(Load(std::string(c.keyword) + ":\n-name \"" + plain + "\" " + Replace(attrs, "%s", c.outB) + "\n"),
                1);
      EXPECT_EQ(Messages(), std::vector<std::string>{"unknown token"});
      const std::string dump = Dump(c.keyword, bad.c_str());
      EXPECT_EQ(Replace(Replace(dump, bad, plain), c.outA, c.outB), Dump(c.keyword, plain.c_str()));
      // The entry the dump wrote loads again (under a new name and output).
      const size_t from = dump.find("-name");
      ASSERT_NE(from, std::string::npos) << dump;
      const std::string entry = dump.substr(from, dump.find("CFG_END") - from);
      const std::string again = Replace(Replace(entry, bad, "kwAgain" + std::string(c.keyword)), c.outA, "kwOut24");
      EXPECT_EQ(Load(std::string(c.keyword) + ":\n" + again), 1) << dump;
      EXPECT_EQ(Messages(), std::vector<std::string>{});
    }
  });
}

}  // namespace
