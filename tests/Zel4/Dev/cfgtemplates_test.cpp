// Configuration type templates of the device domain, driven through real
// configuration text: a small device class ("TPUMP"), two curve kinds
// without names of their own ("TLINCURVE", "TIDXCURVE") and an action-only
// keyword ("TSETGAIN").
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/core/cfg/cfgcodes.h"
#include "Zel4/Dev/zeldevice.h"
#include "Zel4/Dev/zeldomain.h"
#include "lib/core/cfg/cfgtemplates.h"
#include "tests/lib/core/cfg/cfg_test_util.h"

using cfgtest::Event;
using cfgtest::EventRecorder;
using cfgtest::OutText;
using cfgtest::ScanText;

namespace {

// ---------------------------------------------------------------- test classes

class TestPump : public ZelDevice {
 public:
  TestPump(const dstr& name, int32_t g, ZelDevice* in)
      : ZelDevice(name, false, 3, 1), gain(g), input(in) {}
  int32_t gain;
  ZelDevice* input;
};

struct TestCurve {
  virtual ~TestCurve() = default;
  int32_t points = 0;
};
// Two kinds with the base first and second, so that a kind's pointer and
// its base pointer differ for the second.
struct TestLinCurve : TestCurve {};
struct Padding {
  virtual ~Padding() = default;
  int32_t pad = 0;
};
struct TestIdxCurve : Padding, TestCurve {};

struct TestGain {};   // tag of the action keyword

}  // namespace

// Keywords and entry readers of the test classes.
template <>
const char* const CfgType<TestPump>::TypeName = "TPUMP";
template <>
const char* const NamedCfgType<TestLinCurve>::TypeName = "TLINCURVE";
template <>
const char* const NamedCfgType<TestIdxCurve>::TypeName = "TIDXCURVE";
template <>
const char* const DynCfgType<TestGain>::TypeName = "TSETGAIN";

template <>
struct CfgBaseKinds<TestCurve> {
  using List = CfgKindList<TestLinCurve, TestIdxCurve>;
};

// TPUMP: "name" (required), "gain" (optional integer), "use_input"
// (optional device).
template <>
TestPump* CfgType<TestPump>::Create() const {
  dstr name = GetString("name");
  if (ZelDevice::FindExisting(name) != nullptr) {
    CfgMessage("dupl name");
    return nullptr;
  }
  int32_t gain = 0;
  GetLong("gain", &gain);
  ZelDevice* input = nullptr;
  dstr ref;
  if (GetString("use_input", &ref) && strlen(ref) > 0) {
    input = ZelDevice::FindExisting(ref);
    if (input == nullptr) {
      CfgMessage("dev not found");
      return nullptr;
    }
  }
  return ZelDevice::Make<TestPump>(name, gain, input);
}

template <>
bool CfgType<TestPump>::Recall(TestPump* obj) const {
  PutLong("gain", obj->gain);
  if (obj->input != nullptr) PutString("use_input", dstr(obj->input->Name()));
  return true;
}

template <>
TestLinCurve* NamedCfgType<TestLinCurve>::Create() const {
  int32_t points = 0;
  if (!GetLong("points", &points) || points < 2) {
    CfgMessage("invalid curve");
    return nullptr;
  }
  auto* c = new TestLinCurve;
  c->points = points;
  return c;
}
template <>
void NamedCfgType<TestLinCurve>::Recall(TestLinCurve* obj) const {
  PutLong("points", obj->points);
}

template <>
TestIdxCurve* NamedCfgType<TestIdxCurve>::Create() const {
  auto* c = new TestIdxCurve;
  GetLong("points", &c->points);
  return c;
}
template <>
void NamedCfgType<TestIdxCurve>::Recall(TestIdxCurve* obj) const {
  PutLong("points", obj->points);
}

// TSETGAIN: sets the gain of an existing pump.
template <>
int DynCfgType<TestGain>::Create() const {
  dstr name = GetString("name");
  auto* pump = dynamic_cast<TestPump*>(ZelDevice::FindExisting(name));
  if (pump == nullptr) {
    CfgMessage("dev not found");
    return 0;
  }
  int32_t gain = 0;
  if (!GetLong("gain", &gain)) return 0;
  pump->gain = gain;
  return 1;
}

namespace {

// The domain with the test keywords; takes down everything its entries
// made (the templates own none of it).
struct Plant {
  CfgType<TestPump> pumps;
  NamedCfgType<TestLinCurve> lin;
  NamedCfgType<TestIdxCurve> idx;
  DynCfgType<TestGain> setGain;
  std::unique_ptr<ZelDomain> dom;

  static Plant* building;
  Plant() {
    building = this;
    dom = std::make_unique<ZelDomain>([](ZelDomain* d) {
      d->AddType(&building->pumps);
      d->AddType(&building->lin);
      d->AddType(&building->idx);
      d->AddType(&building->setGain);
    });
  }
  ~Plant() {
    dom.reset();
    for (unsigned i = 0; i < pumps.InstanceCount(); ++i) {
      TestPump* p = pumps.Instance(i);
      ZelDevice::Destroy(p);
    }
    for (unsigned i = 0; i < lin.InstanceCount(); ++i) delete lin.Instance(i);
    for (unsigned i = 0; i < idx.InstanceCount(); ++i) delete idx.Instance(i);
  }

  std::string Dump() { return cfgtest::DumpDomain("ZEL"); }
};
Plant* Plant::building = nullptr;

std::vector<std::string> Names(CfgTypeBase& type) {
  std::vector<std::string> names;
  for (unsigned i = 0; i < type.InstanceCount(); ++i) {
    dstr n;
    EXPECT_TRUE(type.GetInstanceName(i, &n));
    names.push_back(n.c_str());
  }
  return names;
}

class CfgTemplates : public ::testing::Test {
 protected:
  Plant plant;
  EventRecorder rec;
  unsigned created0 = CfgDomain::LoadHistory().created;

  // The 3003 messages with their line numbers, and the other events' codes.
  std::vector<std::string> Messages() {
    std::vector<std::string> m;
    for (const Event& e : rec.Events()) {
      if (e.code == cfgevent::TypeMessage && e.args.size() == 3)
        m.push_back(e.args[0] + "@" + e.args[1] + ":" + e.args[2]);
      else
        m.push_back(std::to_string(e.code) + (e.args.empty() ? "" : " " + e.args[0]));
    }
    return m;
  }
};

TEST_F(CfgTemplates, DeviceEntriesCreateCountAndNameTheirObjectsAndErrorsDoNotStopTheLoad) {
  const char* text =
      "ZEL:CFG_2.0::\n"
      "TPUMP:\n"
      "  -name \"tplA\" -gain 4\n"                   // line 3
      "  -name \"tplB\" -use_input \"TPLa\"\n"       // 4: found ignoring case
      "  -name \"TPLA\"\n"                           // 5: dupl name
      "  -name \"tplC\" -use_input \"tplNone\"\n"    // 6: dev not found
      "  -name \"tplD\" -colour 3\n"                 // 7: made, then unknown token
      "  -name \"tplE\" -gain 1\n"                   // 8
      "CFG_END\n";
  // A file with a refused entry counts as a failed load, yet every other
  // entry of it is read.
  EXPECT_EQ(ScanText(text, "plant.cfg"), -1);
  EXPECT_EQ(CfgDomain::LoadHistory().created - created0, 3u);

  EXPECT_EQ(plant.pumps.InstanceCount(), 4u);
  EXPECT_EQ(Names(plant.pumps), (std::vector<std::string>{"tplA", "tplB", "tplD", "tplE"}));
  EXPECT_EQ(Messages(), (std::vector<std::string>{"dupl name@plant.cfg:5",
                                                   "dev not found@plant.cfg:6",
                                                   "3004 unknown token"}));
  // The object of the refused line stays registered and counted.
  EXPECT_EQ(ZelDevice::FindExisting("tpld"), plant.pumps.Instance(2));
  EXPECT_EQ(plant.pumps.Instance(1)->input, plant.pumps.Instance(0));
  EXPECT_EQ(plant.pumps.Instance(0)->gain, 4);
  EXPECT_EQ(plant.pumps.Instance(4), nullptr);

  dstr n("untouched");
  EXPECT_FALSE(plant.pumps.GetInstanceName(4, &n));
  EXPECT_FALSE(plant.pumps.GetInstanceName(0xFFFFFFFFu, &n));
  EXPECT_STREQ(n.c_str(), "untouched");
}

TEST_F(CfgTemplates, EmptyTypesAndTheActionKeywordReportTheirCounts) {
  EXPECT_EQ(plant.pumps.InstanceCount(), 0u);
  EXPECT_EQ(plant.lin.InstanceCount(), 0u);
  EXPECT_EQ(plant.setGain.InstanceCount(), 1u);
  dstr n;
  EXPECT_FALSE(plant.setGain.GetInstanceName(0, &n));
  EXPECT_FALSE(plant.pumps.RecallInstance(0));

  const char* text =
      "ZEL:CFG_2.0::\n"
      "TPUMP:\n"
      "  -name \"tplP\" -gain 1\n"
      "TSETGAIN:\n"
      "  -name \"tplP\" -gain 9\n"
      "  -name \"tplQ\" -gain 9\n"   // 6: no such pump
      "  -name \"tplP\" -gain x\n"   // 7: not a number
      "CFG_END\n";
  EXPECT_EQ(ScanText(text, "gain.cfg"), -1);
  EXPECT_EQ(CfgDomain::LoadHistory().created - created0, 2u);
  EXPECT_EQ(plant.pumps.Instance(0)->gain, 9);   // the bad number changed nothing
  EXPECT_EQ(plant.setGain.InstanceCount(), 1u);
  // A line whose entry failed is not also blamed for its unread value.
  EXPECT_EQ(Messages(), (std::vector<std::string>{"dev not found@gain.cfg:6"}));
}

TEST_F(CfgTemplates, CurvesAreFoundByConfigurationNameIgnoringCaseFirstEntryFirst) {
  const char* text =
      "ZEL:CFG_2.0::\n"
      "TLINCURVE:\n"
      "  -name \"Flow\" -points 5\n"
      "  -name \"FLOW\" -points 7\n"    // same name: kept, found second
      "  -name \"bad\" -points 1\n"     // refused by the kind
      "TIDXCURVE:\n"
      "  -name \"flow\" -points 11\n"
      "  -name \"table\" -points 12\n"
      "CFG_END\n";
  EXPECT_EQ(ScanText(text), -1);
  EXPECT_EQ(CfgDomain::LoadHistory().created - created0, 4u);
  EXPECT_EQ(Names(plant.lin), (std::vector<std::string>{"Flow", "FLOW"}));

  TestLinCurve* flow = NamedCfgType<TestLinCurve>::Find(plant.dom.get(), dstr("fLoW"));
  ASSERT_NE(flow, nullptr);
  EXPECT_EQ(flow->points, 5);
  EXPECT_EQ(NamedCfgType<TestLinCurve>::Find(plant.dom.get(), dstr("bad")), nullptr);
  EXPECT_EQ(NamedCfgType<TestLinCurve>::Find(nullptr, dstr("flow")), nullptr);

  // Over both kinds: the linear curve wins over an index curve of that name.
  EXPECT_EQ(BaseCfgType<TestCurve>::Find(plant.dom.get(), dstr("FLOW")), flow);
  TestCurve* table = BaseCfgType<TestCurve>::Find(plant.dom.get(), dstr("Table"));
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->points, 12);
  EXPECT_EQ(table, static_cast<TestCurve*>(plant.idx.Instance(1)));
  EXPECT_EQ(BaseCfgType<TestCurve>::Find(plant.dom.get(), dstr("none")), nullptr);

  // The reverse, by identity, also through the base pointer of a kind
  // whose base does not sit at its start.
  dstr n;
  EXPECT_TRUE(BaseCfgType<TestCurve>::GetName(plant.dom.get(), table, &n));
  EXPECT_STREQ(n.c_str(), "table");
  EXPECT_TRUE(NamedCfgType<TestLinCurve>::GetName(plant.dom.get(), plant.lin.Instance(1), &n));
  EXPECT_STREQ(n.c_str(), "FLOW");
  TestLinCurve stranger;
  EXPECT_FALSE(BaseCfgType<TestCurve>::GetName(plant.dom.get(), &stranger, &n));
}

TEST_F(CfgTemplates, NamedTypeAnswersFalseForAnIndexOutOfRange) {
  dstr n("untouched");
  EXPECT_FALSE(plant.lin.GetInstanceName(0, &n));
  EXPECT_FALSE(plant.lin.RecallInstance(0));
  ASSERT_EQ(ScanText("ZEL:CFG_2.0::\nTLINCURVE:\n -name \"c\" -points 2\nCFG_END\n"), 1);
  for (unsigned bad : {1u, 2u, 1000u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(plant.lin.GetInstanceName(bad, &n)) << bad;
    EXPECT_FALSE(plant.lin.RecallInstance(bad)) << bad;
    EXPECT_EQ(plant.lin.Instance(bad), nullptr) << bad;
  }
  EXPECT_STREQ(n.c_str(), "untouched");
  EXPECT_TRUE(plant.lin.GetInstanceName(0, &n));
  EXPECT_STREQ(n.c_str(), "c");
}

TEST_F(CfgTemplates, NamedEntryWithUnreadAttributeStaysCountedAndNamed) {
  EXPECT_EQ(ScanText("ZEL:CFG_2.0::\nTIDXCURVE:\n -name \"t1\" -points 3 -extra 1\nCFG_END\n"), -1);
  EXPECT_EQ(Names(plant.idx), (std::vector<std::string>{"t1"}));
  EXPECT_NE(NamedCfgType<TestIdxCurve>::Find(plant.dom.get(), dstr("T1")), nullptr);
  EXPECT_EQ(Messages(), (std::vector<std::string>{"3004 unknown token"}));
}

TEST_F(CfgTemplates, InstancesCanBeListedAndFoundWhileALoadAppends) {
  std::string text = "ZEL:CFG_2.0::\nTIDXCURVE:\n";
  const unsigned n = 300;
  for (unsigned i = 0; i < n; ++i)
    text += " -name \"c" + std::to_string(i) + "\" -points " + std::to_string(i) + "\n";

  std::atomic<bool> done{false};
  std::atomic<unsigned> wrong{0};
  // Two readers, as a protocol handler and a shell session listing at once.
  auto read = [&] {
    while (!done.load()) {
      unsigned count = plant.idx.InstanceCount();
      for (unsigned i = 0; i < count; ++i) {
        dstr name;
        if (!plant.idx.GetInstanceName(i, &name) || name != ("c" + std::to_string(i)).c_str())
          ++wrong;
        TestIdxCurve* c = plant.idx.Instance(i);
        if (c == nullptr || c->points != static_cast<int32_t>(i)) ++wrong;
      }
      if (count > 0 && NamedCfgType<TestIdxCurve>::Find(plant.dom.get(), dstr("C0")) == nullptr)
        ++wrong;
    }
  };
  std::thread reader1(read), reader2(read);
  EXPECT_EQ(ScanText(text + "CFG_END\n"), static_cast<int>(n));
  done.store(true);
  reader1.join();
  reader2.join();
  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_EQ(plant.idx.InstanceCount(), n);
}

const char* const kPlantText =
    "ZEL:CFG_2.0::\n"
    "TPUMP:\n"
    "  -name \"tplIn\" -gain -7\n"
    "  -name \"tplOut\" -gain 12 -use_input \"tplIn\"\n"
    "TLINCURVE:\n"
    "  -name \"Flow\" -points 5\n"
    "  -name \"flow\" -points 6\n"
    "TIDXCURVE:\n"
    "  -name \"table\" -points 12\n"
    "CFG_END\n";

TEST(CfgTemplatesDump, DumpedDomainScansBackIntoTheSameObjects) {
  std::string first;
  {
    Plant a;
    ASSERT_EQ(ScanText(kPlantText), 5);
    first = a.Dump();
  }
  EXPECT_EQ(first,
            "ZEL:CFG_2.0::\n\n"
            "TPUMP:\n"
            "-name \"tplIn\" -gain -7 \n"
            "-name \"tplOut\" -gain 12 -use_input \"tplIn\" \n\n"
            "TLINCURVE:\n"
            "-name \"Flow\" -points 5 \n"
            "-name \"flow\" -points 6 \n\n"
            "TIDXCURVE:\n"
            "-name \"table\" -points 12 \n\n"
            "TSETGAIN:\n\n"
            "CFG_END\n");

  Plant b;
  ASSERT_EQ(ScanText(first, "dump.cfg"), 5);
  ASSERT_EQ(Names(b.pumps), (std::vector<std::string>{"tplIn", "tplOut"}));
  EXPECT_EQ(b.pumps.Instance(0)->gain, -7);
  EXPECT_EQ(b.pumps.Instance(1)->gain, 12);
  EXPECT_EQ(b.pumps.Instance(1)->input, b.pumps.Instance(0));
  EXPECT_EQ(Names(b.lin), (std::vector<std::string>{"Flow", "flow"}));
  EXPECT_EQ(b.lin.Instance(1)->points, 6);
  EXPECT_EQ(BaseCfgType<TestCurve>::Find(b.dom.get(), dstr("TABLE"))->points, 12);
  EXPECT_EQ(b.Dump(), first);

  // One object of a type on its own.
  OutText one;
  ASSERT_TRUE(CfgDomain::Dump(one.get(), "zel", "tpump", "TPLOUT"));
  EXPECT_EQ(one.str(), "ZEL:CFG_2.0::\n\n-name \"tplOut\" -gain 12 -use_input \"tplIn\" \nCFG_END\n");
}

// A device class that writes no attributes of its own is left out of a
// dump rather than written as a line that would not read back.
struct MuteDev : ZelDevice {
  explicit MuteDev(const dstr& n) : ZelDevice(n, false, 3, 0) {}
};

}  // namespace

template <>
const char* const CfgType<MuteDev>::TypeName = "TMUTE";
template <>
MuteDev* CfgType<MuteDev>::Create() const {
  return ZelDevice::Make<MuteDev>(GetString("name"));
}

namespace {

TEST(CfgTemplatesDump, DeviceTypeWithoutRecallIsListedByNameOnly) {
  CfgType<MuteDev> mute;
  ZelDomain dom(nullptr);
  dom.AddType(&mute);
  ASSERT_EQ(ScanText("ZEL:CFG_2.0::\nTMUTE:\n -name \"tplMute\"\nCFG_END\n"), 1);
  EXPECT_EQ(Names(mute), (std::vector<std::string>{"tplMute"}));
  OutText out;
  ASSERT_TRUE(CfgDomain::Dump(out.get(), "ZEL", nullptr, nullptr));
  EXPECT_EQ(out.str(), "ZEL:CFG_2.0::\n\nTMUTE:\n\nCFG_END\n");
  MuteDev* d = mute.Instance(0);
  ZelDevice::Destroy(d);
}

}  // namespace
