// Alarm device base (target connection, supervised state) and the grouping
// walk over the devices of a digital manager.
#include "Zel4/Dev/alarmdevice.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

class Alarm : public AlarmDevice {
 public:
  explicit Alarm(ZelDevice* target) : AlarmDevice("AlmTest", target, 5, 3) {}
  ~Alarm() override { Unlist(); }
  // Does nothing, so only the base class's behaviour is exercised.
  void CheckState(int32_t) override {}
};

TEST(AlarmDevice, TargetConnectionIsNeverNull) {
  ZelDevice valve("AlmValve", false, 3, 2);
  Alarm alarm(nullptr);
  const char* name = nullptr;
  int peer = 0;
  // With no target, connection 2 reports the dummy device, named Target, with peer signal 3.
  EXPECT_EQ(alarm.GetConnection(2, &name, &peer), &ZelDevice::DummyDevice);
  EXPECT_STREQ(name, "Target");
  EXPECT_EQ(peer, 3);
  EXPECT_FALSE(alarm.IsFixedDevice());

  EXPECT_TRUE(alarm.SetConnection(2, &valve, 3));
  EXPECT_EQ(alarm.Target(), &valve);
  // Only signal 3 of a target is watched.
  EXPECT_FALSE(alarm.SetConnection(2, &ZelDevice::DummyDevice, 4));
  EXPECT_EQ(alarm.Target(), &valve);
  // Other connections are the plain device's.
  EXPECT_FALSE(alarm.SetConnection(3, &valve, 3));
  EXPECT_EQ(alarm.GetConnection(3, nullptr, nullptr), nullptr);
  EXPECT_EQ(alarm.ConnectionNumber("Target"), 2);

  // Disconnecting puts the dummy device back rather than null.
  EXPECT_TRUE(alarm.SetConnection(2, nullptr, 3));
  EXPECT_EQ(alarm.GetConnection(2, nullptr, nullptr), &ZelDevice::DummyDevice);
}

TEST(AlarmDevice, SignalOneTellsWhetherItIsSupervised) {
  Alarm alarm(nullptr);
  double v = -1.0;
  ASSERT_TRUE(alarm.Read(1, &v));
  EXPECT_EQ(v, 0.0);
  // Signal 1 reads 0 until a period is set and 1 after; signal 3 is not readable.
  alarm.SetPeriod(200);
  ASSERT_TRUE(alarm.Read(1, &v));
  EXPECT_EQ(v, 1.0);
  EXPECT_FALSE(alarm.Read(3, &v));
}

// Registered devices of one manager, and some that only look alike.
class Grouping : public ::testing::Test {
 protected:
  Grouping() {
    // Only GrpBit1, grpbit2, GrpPort(5-8), GrpBit10 and GrpPort(14-15) are found by the walk
    // below; the rest are skipped.
    for (const char* n : {"GrpBit1", "grpbit2", "GrpPort(5-8)", "GrpBit10", "GrpPort(10-12)",
                          "GrpPort(14-15)", "GrpBit3x", "x/GrpBit4", "GrpBit", "GrpPort(6-7",
                          "GrpPort(16-17)x", "GrpBit99999999999", "GrpBit-20"})
      devs.emplace_back(ZelDevice::Make<ZelDevice>(n, false, 3, 2));
  }
  std::vector<ZelDevice::Owner<ZelDevice>> devs;
};

TEST_F(Grouping, WalksBitsAndFieldsInNumberOrder) {
  std::vector<std::string> seen;
  unsigned first = 1, last = 0;
  // guard caps the walk at 20 finds.
  for (int guard = 0; guard < 20; ++guard) {
    // The bit prefix matches whatever its case: grpBIT finds GrpBit1 and grpbit2.
    ZelDevice* d = FindGroupableDevice("grpBIT", "GrpPort", first, last);
    if (d == nullptr) break;
    seen.push_back(std::string(d->Name()) + "@" + std::to_string(first) + "-" + std::to_string(last));
    // A bit leaves last at 0, so the next search starts one past its number, while a field resumes
    // one past its last, e.g. 9 after GrpPort(5-8). GrpPort(10-12) is passed over because GrpBit10
    // wins at 10 and the search resumes at 11.
    first = (last != 0 ? last : first) + 1;
  }
  // A bit and a field starting at the same number give the bit.
  EXPECT_EQ(seen, (std::vector<std::string>{"GrpBit1@1-0", "grpbit2@2-0", "GrpPort(5-8)@5-8",
                                            "GrpBit10@10-0", "GrpPort(14-15)@14-15"}));
  // When nothing is left, first is set to 0x7FFFFFFF and last to 0.
  EXPECT_EQ(first, 0x7FFFFFFFu);
  EXPECT_EQ(last, 0u);
}

TEST_F(Grouping, FindsTheNextNumberFromAnyStart) {
  struct Case {
    unsigned from;
    const char* port;
    const char* name;  // null: none
    unsigned first, last;
  };
  // From 3 the field at 5 comes before bit 10, and from 10 the bit wins over the field at 10. With
  // no port prefix only bits count, so from 3 GrpPort(5-8) is skipped.
  const Case cases[] = {
      {3, "GrpPort", "GrpPort(5-8)", 5, 8},
      {10, "GrpPort", "GrpBit10", 10, 0},
      {3, nullptr, "GrpBit10", 10, 0},
      {12, "GrpPort", "GrpPort(14-15)", 14, 15},
      {16, "GrpPort", nullptr, 0x7FFFFFFFu, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    // last starts at 99 so that its overwrite shows; a bit sets it to 0.
    unsigned first = c.from, last = 99;
    ZelDevice* d = FindGroupableDevice("GrpBit", c.port, first, last);
    if (c.name == nullptr) {
      EXPECT_EQ(d, nullptr);
    } else {
      ASSERT_NE(d, nullptr);
      EXPECT_STREQ(d->Name(), c.name);
    }
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(last, c.last);
  }
}

}  // namespace
