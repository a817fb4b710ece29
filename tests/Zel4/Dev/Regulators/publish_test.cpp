// How every regulator class comes to life: the devices it drives are
// claimed by the whole regulator (the class being built, not a base still
// under construction), each once and before the regulator can be found by
// name; it is then registered and connected, and a new regulator drives
// nothing until a set point is written, also when it heartbeats a Toggle
// and its Actual's range starts above 0 (its "MinVal" then is 10).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "Zel4/Dev/Regulators/bellreg.h"
#include "Zel4/Dev/Regulators/ffwdreg.h"
#include "Zel4/Dev/Regulators/regulator.h"
#include "tests/Zel4/Dev/Regulators/regulator_fixture.h"
#include "tests/Zel4/Dev/regulator_plant.h"

namespace {

using regtest::PlantIn;
using regtest::PlantOut;
using Probe = regtest::ClaimProbe<PlantOut>;

constexpr uint32_t kStartMs = 500000;
constexpr int32_t kRate = 16;

// The base regulator as a device class of its own.
class PlainReg : public Regulator {
 public:
  PlainReg(const dstr& name, ZelDevice& out, ZelDevice& in, ZelDevice* tog)
      : Regulator(name, out, in, tog, 10, 8) {
    Publish();
    EnableMonitor(true);
  }
  ~PlainReg() override {
    EnableMonitor(false);
    Retire();
  }
};

using RegPtr = std::unique_ptr<Regulator, regtest::Unregister>;
using Maker = std::function<Regulator*(const dstr& name, ZelDevice& out, ZelDevice& in, ZelDevice* tog,
                                       ZelDevice* brake)>;

class PublishTest : public regtest::ManualTimeTest<kStartMs, kRate> {
 protected:
  Probe out{"pubOut", 0.0, 100.0};
  PlantIn in{"pubIn", 10.0, 100.0};
  Probe tog{"pubTog", 0.0, 1.0};
  Probe brake{"pubBrake", 0.0, 1.0};
};

TEST_F(PublishTest, DevicesAreClaimedOnceByTheWholeRegulatorBeforeItIsRegistered) {
  struct Case {
    const char* what;
    Maker make;
    std::type_index type;
    bool hasBrake;
  } const cases[] = {
      {"base",
       [](const dstr& n, ZelDevice& o, ZelDevice& i, ZelDevice* t, ZelDevice*) { return ZelDevice::Make<PlainReg>(n, o, i, t); },
       typeid(PlainReg), false},
      {"feed-forward",
       [](const dstr& n, ZelDevice& o, ZelDevice& i, ZelDevice* t, ZelDevice*) { return ZelDevice::Make<FeedFwdReg>(n, o, i, t); },
       typeid(FeedFwdReg), false},
      {"bell speed",
       [](const dstr& n, ZelDevice& o, ZelDevice& i, ZelDevice* t, ZelDevice* b) {
         return ZelDevice::Make<BellSpdReg>(n, o, i, t, b);
       },
       typeid(BellSpdReg), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (Probe* p : {&out, &tog, &brake}) p->seen.clear();
    RegPtr reg(c.make(dstr("pubReg"), out, in, &tog, c.hasBrake ? &brake : nullptr));

    std::vector<Probe*> claimed = {&out, &tog};
    if (c.hasBrake) claimed.push_back(&brake);
    for (Probe* p : claimed) {
      SCOPED_TRACE(p->Name());
      ASSERT_EQ(p->seen.size(), 1u) << "claimed once";
      EXPECT_EQ(p->seen[0].type, c.type) << "claimed by " << p->seen[0].type.name();
      EXPECT_FALSE(p->seen[0].registered) << "claimed before the regulator can be found";
      EXPECT_EQ(p->Owner(), reg.get());
    }
    EXPECT_EQ(ZelDevice::FindExisting("pubReg"), reg.get());
    EXPECT_TRUE(reg->IsConnected());

    double sp = -1.0;
    ASSERT_TRUE(reg->Read(Regulator::kSigSetPoint, &sp));
    EXPECT_EQ(sp, 0.0);
    Regulator::RegulateAll();
    EXPECT_EQ(out.Value(), 0.0) << "no drive without a set point";
  }
}

}  // namespace
