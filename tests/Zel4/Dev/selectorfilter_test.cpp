// The selector filter: choosing a family member by number, handing history
// and limits over on each switch, the refusals with their events, the
// device side (status, "User" connection, path) and the "SELECTORFILTER"
// keyword.
//
// Expected numbers: the moving average over 4 points of 2, 4, 6, 8 is
// (2 + 4 + 6 + 8) / 4 = 5 (by hand); after a switch the new filter starts
// from that output, so the output stays 5.
#include "Zel4/Dev/selectorfilter.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "Zel4/Dev/zelcodes.h"
#include "filters/movingaverage.h"
#include "tests/Zel4/domain_events.h"
#include "tests/filters/filter_test_util.h"
#include "tests/lib/core/cfg/cfg_test_util.h"

namespace {

// A filter that records what the selector hands it; its output is the last
// history output plus the samples since.
class Probe : public DigitalFilter {
 public:
  explicit Probe(const char* name) : DigitalFilter(name) {}
  ~Probe() override { Release(); }
  void SetHistory(double in, double out) override {
    history.push_back({in, out});
    last = in;
    value = out;
  }
  void SampleReal(double x) override {
    last = x;
    value += x;
  }
  double RealValue(bool filtered) const override { return filtered ? value : last; }
  void SetLimitsReal(double lo, double hi, double ref) override { limits = {lo, hi, ref}; }
  std::vector<std::vector<double>> history;
  std::vector<double> limits;
  double last = 0.0;
  double value = 0.0;
};

struct Unregister {
  void operator()(SelectorFilter* s) const {
    ZelDevice::Destroy(s);
  }
};
using SelPtr = std::unique_ptr<SelectorFilter, Unregister>;

double FilterNo(const SelectorFilter& s) {
  double v = -1;
  EXPECT_TRUE(s.Read(SelectorFilter::kSigFilterNo, &v));
  return v;
}

}  // namespace

TEST(SelectorFilter, NumberSelectsTheFamilyMember) {
  domtest::EventCatcher events;
  Probe one("sfA1"), two("sfA2"), three("SFA3"), other("sfB4"), word("sfA2b"), bare("sfA");
  SelPtr sel(ZelDevice::Make<SelectorFilter>("sfa"));
  EXPECT_EQ(sel->CurrentFilter(), nullptr) << "starts on the pass-through";
  struct Case {
    double number;
    bool ok;
    DigitalFilter* current;
    int event;
  } const cases[] = {
      {2, true, &two, 0},
      {3, true, &three, 0},                            // case ignored
      {2.9, true, &two, 0},                            // truncated
      {4, false, &two, ZelElog::AxisRefused},          // another family's number
      {0, true, nullptr, 0},
      {0, true, nullptr, 0},                           // the same number again
      {-1, false, nullptr, 0},
  };
  events.Drain();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(sel->Write(SelectorFilter::kSigFilterNo, c.number, 0), c.ok);
    EXPECT_EQ(sel->CurrentFilter(), c.current);
    const std::vector<int> codes = domtest::EventCatcher::Codes(events.Drain());
    EXPECT_EQ(codes, c.event == 0 ? std::vector<int>{} : std::vector<int>{c.event});
  }
  EXPECT_EQ(sel->FindMember(1), &one);
  EXPECT_EQ(sel->FindMember(22), nullptr);
  EXPECT_STREQ(sel->SignalName(4), "FilterNo");
  EXPECT_EQ(sel->SignalUnit(4), kUnitInteger);
}

// A switch of the selector, a sample through the slot that holds it and an
// assignment to that slot, each in a thread of its own and over and over,
// take their locks in one order and all finish. The threads run in a child
// process: should they deadlock, the child ends with a failure after a
// generous wait instead of the test hanging.
TEST(SelectorFilterLocks, SwitchSampleAndAssignmentTogetherFinish) {
  // The emulator cannot start the test program again: the child forks only.
  GTEST_FLAG_SET(death_test_style, getenv("ZEL_UNDER_QEMU") ? "fast" : "threadsafe");
  auto body = [] {
    MovingAverage one(4, "sfL1");
    MovingAverage two(4, "sfL2");
    SelectorFilterBase sel("sfL");
    flttest::TestUser slot("lock/Out");
    if (!slot.SetFilter(&sel)) _exit(2);
    constexpr int kRounds = 200000;
    auto all = std::async(std::launch::async, [&] {
      std::thread select([&] {
        for (int i = 0; i < kRounds; ++i) sel.SelectFilter(i % 2 == 0 ? &one : &two, 1 + i % 2);
      });
      std::thread sample([&] {
        for (int i = 0; i < kRounds; ++i) slot.SampleReal(i);
      });
      std::thread assign([&] {
        for (int i = 0; i < kRounds; ++i) slot.SetFilter(&sel);
      });
      select.join();
      sample.join();
      assign.join();
    });
    const bool finished = all.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    fflush(nullptr);
    _exit(finished ? 0 : 1);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

TEST(SelectorFilter, SwitchHandsHistoryAndLimitsOver) {
  Probe one("sfH1"), two("sfH2");
  SelPtr sel(ZelDevice::Make<SelectorFilter>("sfH"));
  flttest::TestUser loop("loop/Out");
  ASSERT_TRUE(loop.SetFilter(sel.get()));
  ASSERT_TRUE(sel->Write(SelectorFilter::kSigFilterNo, 1, 0));
  loop.SetLimitsReal(-5.0, 5.0, 0.0);
  EXPECT_EQ(one.limits, (std::vector<double>{-5.0, 5.0, 0.0}));
  loop.SampleReal(3.0);
  loop.SampleReal(4.0);  // input 4, output 7

  ASSERT_TRUE(sel->Write(SelectorFilter::kSigFilterNo, 2, 0));
  EXPECT_EQ(two.limits, (std::vector<double>{-5.0, 5.0, 0.0}));
  EXPECT_EQ(two.history, (std::vector<std::vector<double>>{{4.0, 7.0}}));
  EXPECT_EQ(loop.RealValue(true), 7.0) << "the output does not jump";
  EXPECT_EQ(one.GetUser(), nullptr);
  EXPECT_EQ(one.limits, (std::vector<double>{-1e100, 1e100, 0.0})) << "the old filter is let go";
  double lo = 0, hi = 0;
  ASSERT_TRUE(sel->GetLimits(&lo, &hi));
  EXPECT_EQ(lo, -5.0);
  EXPECT_EQ(hi, 5.0);

  // A loop with a reference starts the new filter from input 0.
  loop.SetLimitsReal(-5.0, 5.0, 2.5);
  ASSERT_TRUE(sel->Write(SelectorFilter::kSigFilterNo, 1, 0));
  EXPECT_EQ(one.history.back(), (std::vector<double>{0.0, 7.0}));
  // The pass-through starts from the last input.
  ASSERT_TRUE(sel->Write(SelectorFilter::kSigFilterNo, 0, 0));
  EXPECT_EQ(loop.RealValue(true), 0.0);
}

TEST(SelectorFilter, MovingAverageTakesOverWithoutAJump) {
  MovingAverage first(4, "sfM1"), second(4, "sfM2");
  SelPtr sel(ZelDevice::Make<SelectorFilter>("sfM"));
  flttest::TestUser loop("loop/Avg");
  ASSERT_TRUE(loop.SetFilter(sel.get()));
  ASSERT_TRUE(sel->Write(SelectorFilter::kSigFilterNo, 1, 0));
  for (double x : {2.0, 4.0, 6.0, 8.0}) loop.SampleReal(x);
  ASSERT_EQ(loop.RealValue(true), 5.0);
  ASSERT_TRUE(sel->Write(SelectorFilter::kSigFilterNo, 2, 0));
  EXPECT_EQ(loop.RealValue(true), 5.0);
  EXPECT_EQ(loop.SampleReal(8.0), 5.0 + (8.0 - 8.0) / 4.0) << "the new average goes on from there";
}

TEST(SelectorFilter, MemberServingAnotherUserOrHoldingTheSelectorIsRefused) {
  domtest::EventCatcher events;
  Probe taken("sfR1");
  Probe outer("sfR2");
  SelPtr sel(ZelDevice::Make<SelectorFilter>("sfR"));
  flttest::TestUser elsewhere("else/Sig");
  ASSERT_TRUE(elsewhere.SetFilter(&taken));
  // sfR2 holds the selector in a slot of its own: selecting it would make
  // the selector sample itself.
  FilterFilterUser slot(&outer, "Inner");
  ASSERT_TRUE(slot.SetFilter(sel.get()));
  events.Drain();
  for (double n : {1.0, 2.0}) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(sel->Write(SelectorFilter::kSigFilterNo, n, 0));
    EXPECT_EQ(FilterNo(*sel), 0.0);
    EXPECT_EQ(domtest::EventCatcher::Codes(events.Drain()), std::vector<int>{ZelElog::OwnedByOther});
  }
  EXPECT_EQ(taken.GetUser(), &elsewhere);
  EXPECT_EQ(outer.GetUser(), nullptr);
  slot.SetFilter(nullptr);
}

TEST(SelectorFilter, DeviceSideShowsItsUser) {
  SelPtr sel(ZelDevice::Make<SelectorFilter>("sfU"));
  EXPECT_EQ(sel->Status(), 0u);
  EXPECT_EQ(sel->SampleRate(), 0);
  EXPECT_STREQ(sel->Path().c_str(), "sfU");
  EXPECT_EQ(ZelDevice::FindExisting("sfu"), static_cast<ZelDevice*>(sel.get()));
  ZelDevice dev("sfDev", false, 3, 2);
  ZelFilter slot(&dev, 3, 32);
  ASSERT_TRUE(dev.Publish());
  ASSERT_TRUE(slot.SetFilter(sel.get()));
  EXPECT_EQ(sel->Status(), 2u);
  EXPECT_EQ(sel->SampleRate(), 32);
  EXPECT_STREQ(sel->Path().c_str(), "sfU->sfDev/Value");
  const char* name = nullptr;
  int peer = 0;
  EXPECT_EQ(sel->GetConnection(1, &name, &peer), &dev);
  EXPECT_STREQ(name, "User");
  EXPECT_EQ(peer, 3);
  slot.SetFilter(nullptr);
  ZelDevice::ListRemove(&dev);
}

// ---------------------------------------------------------------- keyword

namespace {

struct SelTypes {
  CfgDomain domain{"SFT", 2, 0};
  CfgType<SelectorFilter> sel;
  SelTypes() { domain.AddType(&sel); }
  ~SelTypes() {
    for (unsigned i = 0; SelectorFilter* s = sel.Instance(i); ++i) Unregister()(s);
  }
};

}  // namespace

TEST(SelectorFilterCfg, NameIsCutAndMustBeNew) {
  cfgtest::EventRecorder rec;
  std::optional<SelTypes> types{std::in_place};
  Probe existing("sfExisting");
  const std::string longName = "sfLong0123456789012345678901234567890";
  EXPECT_EQ(cfgtest::ScanText("SFT:CFG_2.0::\nSELECTORFILTER:\n-name \"" + longName + "\"\nCFG_END\n"), 1);
  SelectorFilter* s = types->sel.Instance(0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(s->Name()), longName.substr(0, 31));
  EXPECT_EQ(ZelDevice::FindExisting(longName.substr(0, 31).c_str()), static_cast<ZelDevice*>(s));
  for (const char* name : {"sfExisting", "sfLong012345678901234567890123499"}) {
    SCOPED_TRACE(name);
    rec.Clear();
    EXPECT_EQ(cfgtest::ScanText(std::string("SFT:CFG_2.0::\nSELECTORFILTER:\n-name \"") + name + "\"\n"), -1);
    bool dupl = false;
    for (const auto& e : rec.Events())
      if (!e.args.empty() && e.args[0] == "dupl name") dupl = true;
    EXPECT_TRUE(dupl);
  }
  EXPECT_EQ(types->sel.InstanceCount(), 1u);
  cfgtest::OutText text;
  ASSERT_TRUE(CfgDomain::Dump(text.get(), "SFT", nullptr, nullptr));
  EXPECT_NE(text.str().find("SELECTORFILTER:\n-name \"" + longName.substr(0, 31) + "\" \n"), std::string::npos)
      << text.str();
}
