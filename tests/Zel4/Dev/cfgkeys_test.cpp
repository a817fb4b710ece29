// Signal references of the device keywords: "device" alone means signal 3,
// "device:signal" finds the signal by name ignoring case, split at the last
// colon.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Zel4/Dev/zelcfgkeys.h"
#include "Zel4/Dev/zeldomain.h"
#include "lib/core/cfg/cfgtemplates.h"
#include "tests/lib/core/cfg/cfg_test_util.h"
#include "tests/support/fake_device.h"

namespace {

// Each case starts from found = nullptr and sig = -1, and a failed parse must leave both as they
// were. "x:refPump:Value" fails because the text is split at its last colon into device
// "x:refPump" and signal "Value", and no device has that name.
TEST(CfgSignalRef, ResolvesDeviceAndSignalOrFailsWithoutTouchingTheResults) {
  zeltest::FakeDevice dev("refPump", 4, 1);
  // Signal 4 gets the name "Actual", so "REFPUMP:actual" resolves to signal 4 through a lookup
  // that ignores case on both the device and the signal.
  dev.signalNames = {{4, "Actual"}};
  struct Case {
    const char* text;
    bool ok;
    int sig;
  };
  const Case cases[] = {
      {"refPump", true, 3},        {"REFPUMP:actual", true, 4}, {"refPump:Value", true, 3},
      {"refPump:Enable", true, 1}, {"refPump:nosuch", false, 0}, {"refPump:", false, 0},
      {"noDev:Value", false, 0},   {"x:refPump:Value", false, 0}, {"", false, 0},
  };
  for (const Case& c : cases) {
    ZelDevice* found = nullptr;
    int sig = -1;
    EXPECT_EQ(ZelParseSignalRef(dstr(c.text), &found, &sig), c.ok) << c.text;
    EXPECT_EQ(found, c.ok ? &dev : nullptr) << c.text;
    EXPECT_EQ(sig, c.ok ? c.sig : -1) << c.text;
  }
}

// A device keyword read and written back through one attribute table.
class AttrDevice : public ZelDevice {
 public:
  AttrDevice(const dstr& name, ZelDevice* a, ZelDevice* b, int32_t n, ZelDevice* c, int cs)
      : ZelDevice(name, false, 3, 1), need(a), opt(b), count(n), ref(c), refSig(cs) {
    Publish();
  }
  ~AttrDevice() override {
    Withdraw();
    Retire();
  }
  ZelDevice* need;
  ZelDevice* opt;
  int32_t count;
  ZelDevice* ref;
  int refSig;
};

// Create reads the results by position, so v[0] to v[3] follow the order of this table. The
// trailing 7 on "count" is the value used when an entry leaves the key out, which is how attrB
// gets count 7.
constexpr ZelCfgAttr<AttrDevice> kAttrs[] = {
    {"use_need", ZelCfgKind::Device, [](const AttrDevice& d) { return ZelCfgValue::Of(d.need); }},
    {"use_opt", ZelCfgKind::OptDevice, [](const AttrDevice& d) { return ZelCfgValue::Of(d.opt); }},
    {"count", ZelCfgKind::OptLong, [](const AttrDevice& d) { return ZelCfgValue::Long(d.count); }, 7},
    {"use_ref", ZelCfgKind::SignalRef, [](const AttrDevice& d) { return ZelCfgValue::Of(d.ref, d.refSig); }},
};

}  // namespace

template <>
const char* const CfgType<AttrDevice>::TypeName = "TATTRDEV";

template <>
AttrDevice* CfgType<AttrDevice>::Create() const {
  dstr name;
  if (!ZelCfgNewName(*this, &name)) return nullptr;
  // One slot per table row. ZelCfgReadAttrs fills the slots and returns false to refuse the whole
  // entry.
  std::array<ZelCfgValue, std::size(kAttrs)> v;
  if (!ZelCfgReadAttrs(*this, kAttrs, &v)) return nullptr;
  // The signal-reference row fills two fields of its slot: the device in v[3].dev and the signal
  // number in v[3].sig.
  return ZelDevice::Make<AttrDevice>(name, v[0].dev, v[1].dev, v[2].num, v[3].dev, v[3].sig);
}

template <>
bool CfgType<AttrDevice>::Recall(AttrDevice* obj) const {
  ZelCfgRecallAttrs(*this, kAttrs, *obj);
  return true;
}

namespace {

struct AttrPlant {
  CfgType<AttrDevice> devs;
  std::unique_ptr<ZelDomain> dom;
  // The domain's setup lambda captures nothing, so it reaches the plant under construction through
  // this pointer. The pointer must be set before the domain is made.
  static AttrPlant* building;
  AttrPlant() {
    building = this;
    dom = std::make_unique<ZelDomain>([](ZelDomain* d) { d->AddType(&building->devs); });
  }
  // The domain is reset before the devices are destroyed. Instance(i) is read from devs while the
  // loop runs.
  ~AttrPlant() {
    dom.reset();
    for (unsigned i = 0; i < devs.InstanceCount(); ++i) ZelDevice::Destroy(devs.Instance(i));
  }
};
AttrPlant* AttrPlant::building = nullptr;

// Each attribute is read once: a quoted value is taken out of the entry
// when read, so a second reading of the same key would find nothing.
TEST(CfgAttrTable, ReadsEveryKindOnceAndTheDumpLoadsBack) {
  zeltest::FakeDevice pump("attrPump", 4, 1);
  pump.signalNames = {{4, "Actual"}};
  zeltest::FakeDevice valve("attrValve", 4, 1);
  valve.signalNames = {{4, "Actual"}};
  std::string dump;
  {
    AttrPlant plant;
    cfgtest::EventRecorder rec;
    // The expected count of 2 is the number of objects made from the two entries.
    ASSERT_EQ(cfgtest::LoadDomain("ZEL", "TATTRDEV:\n"
                                         "-name \"attrA\" -use_need \"attrPump\" -use_opt \"attrValve\" -count 12 "
                                         "-use_ref \"attrValve:Actual\"\n"
                                         "-name \"attrB\" -use_need \"attrValve\" -use_ref \"attrPump\"\n"),
              2);
    EXPECT_TRUE(cfgtest::TakeMessages(rec).empty());
    ASSERT_EQ(plant.devs.InstanceCount(), 2u);
    const AttrDevice* a = plant.devs.Instance(0);
    const AttrDevice* b = plant.devs.Instance(1);
    EXPECT_EQ(a->need, &pump);
    EXPECT_EQ(a->opt, &valve);
    EXPECT_EQ(a->count, 12);
    EXPECT_EQ(a->ref, &valve);
    EXPECT_EQ(a->refSig, 4);
    EXPECT_EQ(b->need, &valve);
    EXPECT_EQ(b->opt, nullptr);
    EXPECT_EQ(b->count, 7);
    EXPECT_EQ(b->ref, &pump);
    // attrB names only "attrPump" for -use_ref, so the device's default signal 3 is used.
    EXPECT_EQ(b->refSig, 3);
    // The dump is taken while the first plant still exists and is kept for the second half of the
    // test.
    dump = cfgtest::DumpDomain("ZEL");
    EXPECT_NE(dump.find("-use_need \"attrPump\" -use_opt \"attrValve\" -count 12 -use_ref"), std::string::npos) << dump;
    EXPECT_NE(dump.find("\"attrValve:Actual\""), std::string::npos) << dump;
  }
  // The first plant has been destroyed by now, so "attrA" and "attrB" can be created again when
  // the dump is scanned.
  AttrPlant plant;
  cfgtest::EventRecorder rec;
  EXPECT_EQ(cfgtest::ScanText(dump), 2) << dump;
  EXPECT_TRUE(cfgtest::TakeMessages(rec).empty());
  // An identical second dump shows that every attribute kind, including the default count and the
  // signal reference, survives the round trip.
  EXPECT_EQ(cfgtest::DumpDomain("ZEL"), dump);
}

}  // namespace
