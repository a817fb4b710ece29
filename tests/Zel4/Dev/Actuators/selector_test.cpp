// The selector: choosing family members by number, moving the ownership,
// writing the old member 0, carrying the set point over at the pending
// trigger time, the accumulated total across switches, members that do not
// fit, and the "SELECTOR" keyword. Times run on the manual clock.
#include "Zel4/Dev/Actuators/selector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OS/clock.h"
#include "tests/Zel4/Dev/actuator_plant.h"
#include "tests/lib/core/cfg/cfg_test_util.h"

namespace {

using acttest::RecOut;
using SelPtr = std::unique_ptr<Selector, acttest::Unregister>;
using Steps = std::vector<std::pair<double, uint32_t>>;

// The manual clock starts here. SetUp widens it to int64_t before multiplying, because 400000 ms
// is 4e11 ns and does not fit in 32 bits.
constexpr uint32_t kStartMs = 400000;

// A refused Read fails the test. The value returned then stays -999.0.
double Sig(ZelDevice& d, int sig) {
  double v = -999.0;
  EXPECT_TRUE(d.Read(sig, &v)) << sig;
  return v;
}

class SelectorTest : public ::testing::Test {
 protected:
  void SetUp() override { linuxHlpClockManual(true, int64_t{kStartMs} * 1000000); }
  void TearDown() override {
    // The selector is unregistered while the manual clock is still running. It goes before the
    // members it may own.
    sel.reset();
    linuxHlpClockManual(false);
  }
  static uint32_t Now() { return linuxHlpClockMs(); }
  RecOut p1{"slPump1", 0.0, 10.0};
  RecOut p2{"slPump2", 0.0, 10.0};
  // The selector's unit is kUnitVolt, so selecting number 4 falls through to the dummy device,
  // number 0.
  RecOut p4{"slPump4", 0.0, 10.0, kUnitBar};   // another unit: not a fit
  // Declared after the three RecOut members, so they already exist when the selector is made. It
  // then picks member 1 at once, which the first test checks.
  SelPtr sel{ZelDevice::Make<Selector>(dstr("slSel"), dstr("slPump"))};
};

TEST_F(SelectorTest, SelectingMovesOwnershipAndZeroesTheOldMember) {
  EXPECT_EQ(sel->Unit(), kUnitVolt);
  EXPECT_EQ(Sig(*sel, Selector::kSigDeviceNo), 1.0);
  EXPECT_EQ(p1.Owner(), sel.get());
  EXPECT_EQ(Sig(*sel, 2), 1.0);
  EXPECT_TRUE(sel->Write(3, 4.0, Now()));
  // Timed() returns the writes recorded since its last call. A second call comes back empty, and
  // it is called elsewhere only to clear the record.
  EXPECT_EQ(p1.Timed(), (Steps{{4.0, Now()}}));
  // The same number again changes nothing.
  EXPECT_TRUE(sel->Write(Selector::kSigDeviceNo, 1.0, 0));
  EXPECT_TRUE(p1.Timed().empty());

  // Switching from 1 to 2 writes 0.0 to member 1 at the current time. Member 2 starts with no
  // write.
  EXPECT_TRUE(sel->Write(Selector::kSigDeviceNo, 2.0, 0));
  EXPECT_EQ(Sig(*sel, Selector::kSigDeviceNo), 2.0);
  EXPECT_EQ(p1.Timed(), (Steps{{0.0, Now()}}));
  EXPECT_EQ(p1.Owner(), nullptr);
  EXPECT_EQ(p2.Owner(), sel.get());
  EXPECT_TRUE(p2.Timed().empty());   // no set point carried without KeepValue
  EXPECT_TRUE(sel->Write(3, 6.0, Now()));
  EXPECT_EQ(p2.Timed(), (Steps{{6.0, Now()}}));

  // Another unit or no member at all: the dummy device, number 0.
  for (double n : {4.0, 9.0}) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(sel->Write(Selector::kSigDeviceNo, n, 0));
    EXPECT_EQ(Sig(*sel, Selector::kSigDeviceNo), 0.0);
    EXPECT_EQ(sel->OutputDevice(), &ZelDevice::DummyDevice);
    EXPECT_EQ(p2.Owner(), nullptr);
    EXPECT_EQ(p4.Owner(), nullptr);
  }
}

TEST_F(SelectorTest, KeepValueCarriesTheSetPointAtThePendingTime) {
  ASSERT_TRUE(sel->SetParam(Selector::kParKeepValue, 1.0));
  const uint32_t ahead = Now() + 500;
  EXPECT_TRUE(sel->Write(3, 5.0, ahead));
  // Discards member 1's record of the 5.0 write, so only the switch's writes are compared below.
  p1.Timed();
  EXPECT_TRUE(sel->Write(Selector::kSigDeviceNo, 2.0, 0));
  EXPECT_EQ(p1.Timed(), (Steps{{0.0, ahead}}));
  EXPECT_EQ(p2.Timed(), (Steps{{5.0, ahead}}));
  EXPECT_EQ(Sig(*sel, 3), 5.0);
  // Once that time has passed, the switch happens now.
  linuxHlpClockAdvanceMs(1000);
  EXPECT_TRUE(sel->Write(Selector::kSigDeviceNo, 1.0, 0));
  EXPECT_EQ(p2.Timed(), (Steps{{0.0, Now()}}));
  EXPECT_EQ(p1.Timed(), (Steps{{5.0, Now()}}));
}

TEST_F(SelectorTest, AccuCountsAcrossSwitchesWithKeepValue) {
  p1.SetAccu(10.0);
  p2.SetAccu(100.0);
  ASSERT_TRUE(sel->SetParam(Selector::kParKeepValue, 1.0));
  // Writing 0 to signal 5 zeroes the total. Member 1 then goes 10 -> 13 for 3. After the switch,
  // member 2 goes 100 -> 104, adding 4, for a total of 7.
  EXPECT_TRUE(sel->Write(5, 0.0, 0));
  EXPECT_EQ(Sig(*sel, 5), 0.0);
  p1.SetAccu(13.0);
  EXPECT_EQ(Sig(*sel, 5), 3.0);
  ASSERT_TRUE(sel->Write(Selector::kSigDeviceNo, 2.0, 0));
  p2.SetAccu(104.0);
  EXPECT_EQ(Sig(*sel, 5), 7.0);
  EXPECT_FALSE(sel->Read(4, nullptr));
  EXPECT_FALSE(sel->GetParam(6, nullptr));
  // Without KeepValue "Accu" is the selected member's own.
  ASSERT_TRUE(sel->SetParam(Selector::kParKeepValue, 0.0));
  EXPECT_EQ(Sig(*sel, 5), 104.0);
}

// With mask "sfValve", "sfValveX" and "sfValve" carry no number. "sfValve3" is the selector
// itself, so 3 finds nothing. -1 returns the first fitting member, a, and sets the number to 7.
TEST(SelectorFamily, MembersNeedTheMaskThenANumberAndNeverTheSelectorItself) {
  RecOut a{"sfValve7", 0.0, 1.0};
  RecOut b{"sfValveX", 0.0, 1.0};
  RecOut c{"sfValve", 0.0, 1.0};
  SelPtr s(ZelDevice::Make<Selector>(dstr("sfValve3"), dstr("sfValve")));
  unsigned no = 0;
  EXPECT_EQ(s->FindMember(7, &no), &a);
  EXPECT_EQ(no, 7u);
  EXPECT_EQ(s->FindMember(3, nullptr), nullptr);   // the selector's own name
  EXPECT_EQ(s->FindMember(-1, &no), &a);
  EXPECT_EQ(Sig(*s, Selector::kSigDeviceNo), 0.0);   // no member 1
  EXPECT_TRUE(s->Write(Selector::kSigDeviceNo, 7.0, 0));
  EXPECT_EQ(a.Owner(), s.get());
}

// ---------------------------------------------------------------- keyword

struct SelTypes {
  // Domain "SLT" version 2.0 matches the "SLT:CFG_2.0::" header in the scanned text.
  CfgDomain domain{"SLT", 2, 0};
  CfgType<Selector> sel;
  SelTypes() { domain.AddType(&sel); }
  ~SelTypes() {
    // Instance(i) returning null ends the loop, so every instance made by an entry is
    // unregistered.
    for (unsigned i = 0; Selector* s = sel.Instance(i); ++i) acttest::Unregister()(s);
  }
};

TEST(SelectorCfg, EntriesTakeTheMaskOrTheirNameAndLoadBack) {
  RecOut m1{"scMember1", 0.0, 10.0};
  // Optional so the types, and with them every instance, can be destroyed and rebuilt before the
  // dump is scanned back.
  std::optional<SelTypes> types{std::in_place};
  cfgtest::EventRecorder rec;
  // Two entries. "scSel" takes the mask from -use_output, and "scMember" takes its own name as the
  // mask.
  ASSERT_EQ(cfgtest::ScanText("SLT:CFG_2.0::\nSELECTOR:\n-name \"scSel\" -use_output \"scMember\"\n"
                              "-name \"scMember\"\nCFG_END\n"),
            2);
  auto* a = dynamic_cast<Selector*>(ZelDevice::FindExisting("scSel"));
  auto* b = dynamic_cast<Selector*>(ZelDevice::FindExisting("scMember"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(std::string(a->Mask().c_str()), "scMember");
  EXPECT_EQ(std::string(b->Mask().c_str()), "scMember");
  EXPECT_EQ(a->DeviceNo(), 1u);
  EXPECT_EQ(m1.Owner(), a);
  cfgtest::OutText text;
  ASSERT_TRUE(CfgDomain::Dump(text.get(), "SLT", nullptr, nullptr));
  const std::string dump = text.str();
  // A second "scSel" is refused with -1 and a "dupl name" type message.
  EXPECT_EQ(cfgtest::ScanText("SLT:CFG_2.0::\nSELECTOR:\n-name \"scSel\"\n"), -1);
  bool dupl = false;
  for (const auto& e : rec.Events())
    if (e.code == cfgevent::TypeMessage && !e.args.empty() && e.args[0] == "dupl name") dupl = true;
  EXPECT_TRUE(dupl);
  types.reset();
  types.emplace();
  // Reloading the dump into fresh types must give the same two entries and a dump that matches
  // byte for byte.
  EXPECT_EQ(cfgtest::ScanText(dump), 2) << dump;
  cfgtest::OutText again;
  ASSERT_TRUE(CfgDomain::Dump(again.get(), "SLT", nullptr, nullptr));
  EXPECT_EQ(again.str(), dump);
}

}  // namespace
