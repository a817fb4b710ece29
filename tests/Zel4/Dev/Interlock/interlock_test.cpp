// The interlocker: arbitration between its members, the safety-zone delay,
// enable and holder reports, connections and chains of interlockers under
// writers on several threads; the strobe device; the "INTERLOCKER" and
// "STROBEDEVICE" keywords.
#include "Zel4/Dev/Interlock/interlock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Zel4/Dev/zelelog.h"
#include "Zel4/Sup/connect.h"
#include "lib/core/cfg/cfgcodes.h"
#include "lib/core/cfg/cfgdomain.h"
#include "tests/Zel4/Dev/regulator_plant.h"
#include "tests/Zel4/domain_events.h"
#include "tests/lib/core/cfg/cfg_test_util.h"

namespace {

using domtest::EventCatcher;
using IlPtr = std::unique_ptr<InterLocker, regtest::Unregister>;

// An on/off output whose hardware is a value; records the time of the last
// checked write. A turn-on asks the test's watcher whether another group
// is on at that moment.
class Member : public ZelInOutDevice {
 public:
  explicit Member(const char* name) : ZelInOutDevice(name, false, 7, 6) { Publish(); }
  ~Member() override {
    Retire();
  }
  void DirectWrite(double v) override {
    if (v != 0.0 && onTurnOn != nullptr) onTurnOn(this);
    value.store(v);
  }
  void TrigSet(double v, uint32_t time) override {
    lastTime.store(time);
    ZelInOutDevice::TrigSet(v, time);
  }
  bool Read(int sig, double* v) const override {
    if (sig == 3) return *v = value.load(), true;
    return ZelInOutDevice::Read(sig, v);
  }
  bool On() const { return value.load() != 0.0; }
  std::atomic<double> value{0.0};
  std::atomic<uint32_t> lastTime{0};
  void (*onTurnOn)(Member*) = nullptr;
};

bool Write(ZelDevice& d, int sig, double v, uint32_t t = 1000) { return d.Write(sig, v, t); }

double ReadSig(const ZelDevice& d, int sig) {
  double v = -1.0;
  EXPECT_TRUE(d.Read(sig, &v)) << d.Name() << " " << sig;
  return v;
}

class InterlockTest : public ::testing::Test {
 protected:
  // Refusals post events: they are taken here, not left to later tests.
  EventCatcher events;
  Member a{"ilkA"}, b{"ilkB"}, c{"ilkC"};
  IlPtr il{ZelDevice::Make<InterLocker>(dstr("ilk"))};
  void SetUp() override {
    ASSERT_TRUE(il->SetConnection(4, &a, 3));
    ASSERT_TRUE(il->SetConnection(5, &b, 3));
    ASSERT_TRUE(ZelDevice::SetParam(il.get(), InterLocker::kParSafetyZone, 50));
  }
  void TearDown() override { events.Drain(); }
};

TEST_F(InterlockTest, SwitchOnForcesTheHolderOffAndIsRefusedOnceThenDelayed) {
  events.Drain();
  ASSERT_TRUE(Write(a, 3, 1, 1000));
  EXPECT_TRUE(a.On());
  EXPECT_EQ(a.lastTime, 1050u) << "a new holder waits for the safety zone";
  EXPECT_EQ(il->Holder(), &a);
  EXPECT_EQ(ReadSig(*il, 3), 1.0) << "Active reads the holder";

  EXPECT_FALSE(Write(b, 3, 1, 2000));
  EXPECT_FALSE(a.On());
  EXPECT_FALSE(b.On());
  EXPECT_EQ(il->Holder(), nullptr);
  auto ev = events.Drain();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].code, ZelElog::InterlockRefused);
  EXPECT_EQ(ev[0].type, ZelElog::Error);
  EXPECT_EQ(ev[0].text, "ilkB");

  ASSERT_TRUE(Write(b, 3, 1, 3000));
  EXPECT_TRUE(b.On());
  EXPECT_EQ(b.lastTime, 3050u);
  ASSERT_TRUE(Write(b, 3, 1, 4000));
  EXPECT_EQ(b.lastTime, 4000u) << "the holder's own switch-on is not delayed";
  ASSERT_TRUE(Write(b, 3, 0, 5000));
  EXPECT_EQ(il->Holder(), nullptr);
  // Writing through the interlocker's member signals goes the same way.
  ASSERT_TRUE(Write(*il, 4, 1, 6000));
  EXPECT_TRUE(a.On());
  EXPECT_EQ(ReadSig(*il, 4), 1.0);
  EXPECT_EQ(ReadSig(*il, 5), 0.0);
  EXPECT_FALSE(Write(*il, 3, 1)) << "Active is read only";
  EXPECT_TRUE(events.Drain().empty());
}

TEST_F(InterlockTest, ActiveCountsMembersOnWithoutHolder) {
  a.DirectWrite(1);
  b.DirectWrite(1);
  EXPECT_EQ(ReadSig(*il, 3), 2.0);
  // A member already on counts as holding the resource: the next switch-on
  // is refused and turns it off.
  ASSERT_TRUE(il->SetConnection(6, &c, 3));
  EXPECT_FALSE(Write(c, 3, 1));
  EXPECT_FALSE(a.On());
  EXPECT_FALSE(b.On());
  EXPECT_TRUE(Write(c, 3, 1));
  // The holder's next switch-on turns a member off that came on past the
  // interlocker.
  a.DirectWrite(1);
  EXPECT_TRUE(Write(c, 3, 1));
  EXPECT_FALSE(a.On());
  EXPECT_TRUE(c.On());
}

TEST_F(InterlockTest, EnableHolderReportsAndDisabledInterlocker) {
  ASSERT_TRUE(Write(a, 3, 1));
  // A blocking report of the holder turns every member off.
  a.Notify(true, 20);
  EXPECT_FALSE(a.On());
  EXPECT_EQ(il->Holder(), nullptr);
  a.Notify(false, 20);
  ASSERT_TRUE(Write(a, 3, 1));
  // A report of another member changes nothing.
  b.Notify(true, 20);
  b.Notify(false, 20);
  EXPECT_TRUE(a.On());
  // Enabling (again) turns every member off.
  ASSERT_TRUE(Write(*il, 1, 1));
  EXPECT_FALSE(a.On());
  EXPECT_EQ(il->Holder(), nullptr);
  // Disabled, the interlocker lets everything through.
  ASSERT_TRUE(Write(*il, 1, 0));
  EXPECT_TRUE(Write(a, 3, 1));
  EXPECT_TRUE(Write(b, 3, 1));
  EXPECT_TRUE(a.On() && b.On());
  EXPECT_EQ(a.lastTime, 1000u) << "no safety zone while disabled";
}

TEST_F(InterlockTest, ConnectionsAndParameters) {
  const char* name = nullptr;
  int peer = 0;
  EXPECT_EQ(il->GetConnection(4, &name, &peer), &a);
  EXPECT_STREQ(name, "ilkA");
  EXPECT_EQ(peer, 3);
  EXPECT_STREQ(il->SignalName(5), "ilkB");
  for (int conn : {2, 3, 6}) {
    EXPECT_EQ(il->GetConnection(conn, &name, nullptr), nullptr);
    EXPECT_STREQ(name, "dummy");
  }
  EXPECT_EQ(a.Owner(&peer), il.get());
  EXPECT_EQ(peer, 4);

  // A device owned by another refuses; the slot stays as it was.
  Member other{"ilkOwner"};
  regtest::PlantOut owned{"ilkOwned", 0, 1};
  ASSERT_TRUE(owned.SetConnection(1, &other, 2));
  EXPECT_FALSE(il->SetConnection(6, &owned, 3));
  EXPECT_EQ(il->Member(6), nullptr);
  owned.SetConnection(1, &other, 0);
  // Replacing a member releases the previous one.
  ASSERT_TRUE(Write(b, 3, 1));
  ASSERT_TRUE(il->SetConnection(5, &c, 3));
  EXPECT_EQ(b.Owner(), nullptr);
  EXPECT_EQ(il->Holder(), nullptr);
  EXPECT_EQ(c.Owner(&peer), il.get());
  EXPECT_FALSE(il->SetConnection(14, &b, 3));

  // Only another interlocker may own one, and never in a circle.
  EXPECT_FALSE(il->SetConnection(1, &other, 4));
  IlPtr top{ZelDevice::Make<InterLocker>(dstr("ilkTop"))};
  ASSERT_TRUE(top->SetConnection(4, il.get(), 3));
  EXPECT_EQ(il->Owner(), top.get());
  EXPECT_FALSE(il->SetConnection(6, top.get(), 3));
  EXPECT_EQ(top->Owner(), nullptr);

  double v = 0;
  EXPECT_TRUE(il->GetParam(7, &v));
  EXPECT_EQ(v, 50.0);
  EXPECT_FALSE(il->GetParam(1, &v));
  EXPECT_FALSE(il->DefParam(2, &v, nullptr, nullptr));
  EXPECT_FALSE(ZelDevice::SetParam(il.get(), 7, 201));
  EXPECT_FALSE(il->SetParam(7, -1));
  EXPECT_FALSE(il->SetParam(3, 1));
  EXPECT_EQ(il->ParamNumber("SafetyZone"), 7);
}

// A connection that would drive the interlocker (its link asks to own it)
// is refused as every owner but another interlocker is, and the question
// whether the link is an interlocker is answered without asking the link
// for a parameter it does not have (that would be reported as an internal
// error on every load of such a configuration).
TEST_F(InterlockTest, AConnectionIsRefusedAsOwnerQuietly) {
  Member src{"ilkSrc"};
  testing::internal::CaptureStderr();
  Connection::Create(&src, 3, il.get(), 3, false, nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("not implemented"), std::string::npos) << err;
  EXPECT_EQ(il->Owner(), nullptr);
}

// Two groups under one top interlocker, plus a device of its own.
class ChainTest : public ::testing::Test {
 public:
  EventCatcher events;
  Member a1{"chA1"}, a2{"chA2"}, b1{"chB1"}, b2{"chB2"}, c{"chC"};
  IlPtr top{ZelDevice::Make<InterLocker>(dstr("chTop"))};
  IlPtr ga{ZelDevice::Make<InterLocker>(dstr("chGa"))};
  IlPtr gb{ZelDevice::Make<InterLocker>(dstr("chGb"))};
  void SetUp() override {
    ASSERT_TRUE(ga->SetConnection(4, &a1, 3));
    ASSERT_TRUE(ga->SetConnection(5, &a2, 3));
    ASSERT_TRUE(gb->SetConnection(4, &b1, 3));
    ASSERT_TRUE(gb->SetConnection(5, &b2, 3));
    ASSERT_TRUE(top->SetConnection(4, ga.get(), 3));
    ASSERT_TRUE(top->SetConnection(5, gb.get(), 3));
    ASSERT_TRUE(top->SetConnection(6, &c, 3));
  }

 protected:
  void TearDown() override {
    top.reset();
    events.Drain();
  }
  // Groups on: {a1, a2}, {b1, b2}, {c}.
  int GroupsOn() const { return (a1.On() || a2.On()) + (b1.On() || b2.On()) + c.On(); }
};

TEST_F(ChainTest, GroupsExcludeEachOtherMembersOfOneGroupMayShare) {
  ASSERT_TRUE(Write(a1, 3, 1));
  ASSERT_TRUE(Write(a2, 3, 1));
  EXPECT_TRUE(a1.On() && a2.On());
  EXPECT_EQ(top->Holder(), ga.get());
  EXPECT_FALSE(Write(b1, 3, 1));
  EXPECT_FALSE(a1.On() || a2.On());
  ASSERT_TRUE(Write(b1, 3, 1));
  EXPECT_EQ(top->Holder(), gb.get());
  // Switching off a member that is already off keeps the group holding
  // while another member is on.
  ASSERT_TRUE(Write(b2, 3, 0));
  EXPECT_EQ(top->Holder(), gb.get());
  EXPECT_FALSE(Write(c, 3, 1));
  EXPECT_FALSE(b1.On());
  ASSERT_TRUE(Write(c, 3, 1));
  ASSERT_TRUE(Write(c, 3, 0));
  EXPECT_EQ(top->Holder(), nullptr);
  ASSERT_TRUE(Write(a1, 3, 1));
  ASSERT_TRUE(Write(a1, 3, 0));
  EXPECT_EQ(top->Holder(), nullptr) << "the last member off frees the group";
}

std::atomic<int> violations{0};
ChainTest* watched = nullptr;
void Watch(Member* m) {
  // Runs under the interlockers' lock: no other member changes meanwhile.
  const bool inA = m == &watched->a1 || m == &watched->a2;
  const bool inB = m == &watched->b1 || m == &watched->b2;
  const bool aOn = watched->a1.On() || watched->a2.On();
  const bool bOn = watched->b1.On() || watched->b2.On();
  const bool cOn = watched->c.On();
  if ((!inA && aOn) || (!inB && bOn) || (m != &watched->c && cOn)) violations.fetch_add(1);
}

TEST_F(ChainTest, WritersOnBothLevelsNeverDeadlockNorOverlap) {
  violations = 0;
  watched = this;
  Member* ms[] = {&a1, &a2, &b1, &b2, &c};
  for (Member* m : ms) m->onTurnOn = Watch;
  std::atomic<bool> stop{false};
  std::atomic<long> writes{0};
  auto writer = [&](unsigned seed) {
    std::mt19937 rnd(seed);
    while (!stop) {
      const unsigned pick = rnd() % 9;
      const double v = rnd() % 2;
      switch (pick) {
        case 0: case 1: case 2: case 3: case 4: ms[pick]->Write(3, v, 1000); break;
        case 5: ga->Write(4 + rnd() % 2, v, 1000); break;   // through the group
        case 6: gb->Write(4 + rnd() % 2, v, 1000); break;
        case 7: top->Write(6, v, 1000); break;              // through the top
        default: (rnd() % 2 ? ga : gb)->Write(1, 1, 1000); break;  // enable: all off
      }
      ++writes;
    }
  };
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < 6; ++i) threads.emplace_back(writer, 17 + i);
  auto done = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    stop = true;
    for (auto& t : threads) t.join();
  });
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    std::fprintf(stderr, "writers deadlocked\n");
    std::_Exit(1);
  }
  for (Member* m : ms) m->onTurnOn = nullptr;
  EXPECT_GT(writes.load(), 1000);
  EXPECT_EQ(violations.load(), 0);
  EXPECT_LE(GroupsOn(), 1);
}

// ---------------------------------------------------------------- strobe

TEST(StrobeDevice, ValueLatchesOnRisingEdgeOnly) {
  std::unique_ptr<StrobeDevice, regtest::Unregister> s{ZelDevice::Make<StrobeDevice>(dstr("strobe"))};
  regtest::PlantOut mirror{"strobeMirror", 0, 100};
  ASSERT_TRUE(s->SetConnection(static_cast<int>(ZelDevice::ConnSide | 3u), &mirror, 3));
  struct Step {
    int sig;
    double v;
    double value, raw;  // reads after the step
  } const steps[] = {
      {3, 5, 0, 5}, {7, 1, 5, 5}, {3, 7, 5, 7}, {7, 1, 5, 7}, {7, 0, 5, 7}, {7, 2, 7, 7},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(testing::Message() << st.sig << "=" << st.v);
    ASSERT_TRUE(Write(*s, st.sig, st.v));
    EXPECT_EQ(ReadSig(*s, 3), st.value);
    EXPECT_EQ(ReadSig(*s, 6), st.raw);
  }
  EXPECT_EQ(mirror.Value(), 7.0);
  EXPECT_EQ(mirror.Writes(), 3) << "connection and two edges";
  EXPECT_EQ(ReadSig(*s, 7), 1.0);
  EXPECT_STREQ(s->SignalName(7), "Toggle");
  EXPECT_EQ(s->SignalUnit(3), kUnitInteger);
  EXPECT_EQ(s->SignalUnit(7), kUnitBoolean);
  s->SetConnection(static_cast<int>(ZelDevice::ConnSide | 3u), nullptr, 3);
}

// ---------------------------------------------------------------- keywords

struct IlTypes {
  CfgDomain domain{"ILT", 2, 0};
  CfgType<InterLocker> il;
  CfgType<StrobeDevice> strobe;
  IlTypes() {
    domain.AddType(&il);
    domain.AddType(&strobe);
  }
};

class InterlockCfg : public ::testing::Test {
 protected:
  void TearDown() override {
    // Every interlocker and strobe made, counted or not.
    for (const char* n : {"cfgIl", "cfgIl2", "cfgIlOne", "cfgIlMany", "cfgStrobe"})
      if (ZelDevice* d = ZelDevice::FindExisting(n)) regtest::Unregister()(d);
    types.reset();
  }
  int Load(const std::string& body) { return cfgtest::LoadDomain("ILT", body); }
  std::string Dump() { return cfgtest::DumpDomain("ILT"); }
  std::vector<std::string> Messages() { return cfgtest::TakeMessages(rec); }
  std::vector<std::unique_ptr<Member>> members = [] {
    std::vector<std::unique_ptr<Member>> v;
    for (int i = 1; i <= 11; ++i) v.emplace_back(ZelDevice::Make<Member>(("cfgM" + std::to_string(i)).c_str()));
    return v;
  }();
  std::optional<IlTypes> types{std::in_place};
  cfgtest::EventRecorder rec;
};

TEST_F(InterlockCfg, EntriesMakeDevicesAndTheDumpLoadsBack) {
  ASSERT_EQ(Load("INTERLOCKER:\n-name \"cfgIl\" -supervise \"cfgM1\" -supervise \"cfgM2\" -supervise \"cfgM3\"\n"
                 "STROBEDEVICE:\n-name \"cfgStrobe\"\n"),
            2);
  EXPECT_TRUE(Messages().empty());
  auto* il = dynamic_cast<InterLocker*>(ZelDevice::FindExisting("cfgIl"));
  ASSERT_NE(il, nullptr);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(il->Member(4 + i), members[i].get());
  EXPECT_EQ(il->Member(7), nullptr);
  const std::string dump = Dump();
  EXPECT_NE(dump.find("-name \"cfgIl\" -supervise \"cfgM1\" -supervise \"cfgM2\" -supervise \"cfgM3\""),
            std::string::npos)
      << dump;
  EXPECT_NE(dump.find("-name \"cfgStrobe\""), std::string::npos) << dump;
  TearDown();
  types.emplace();
  EXPECT_EQ(cfgtest::ScanText(dump), 2) << dump;
  EXPECT_EQ(Dump(), dump);
}

TEST_F(InterlockCfg, BadEntriesAreRefusedWithTheirMessage) {
  regtest::PlantOut owned{"cfgOwned", 0, 1};
  Member other{"cfgOther"};
  ASSERT_TRUE(owned.SetConnection(1, &other, 2));
  std::string eleven;
  for (int i = 1; i <= 11; ++i) eleven += " -supervise \"cfgM" + std::to_string(i) + "\"";
  struct Case {
    std::string entry;
    const char* message;
    const char* leftRegistered;  // the interlocker made before the failure
  } const cases[] = {
      {"-name \"cfgM1\" -supervise \"cfgM2\" -supervise \"cfgM3\"", "dupl name", nullptr},
      {"-name \"cfgIlOne\" -supervise \"cfgM1\"", "dev not found", "cfgIlOne"},
      {"-name \"cfgIl\" -supervise \"cfgM4\" -supervise \"cfgNowhere\"", "dev not found", "cfgIl"},
      {"-name \"cfgIl2\" -supervise \"cfgM5\" -supervise \"cfgOwned\"", "connection failed", "cfgIl2"},
      {"-name \"cfgIlMany\"" + eleven, "connection failed", "cfgIlMany"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(Load("INTERLOCKER:\n" + c.entry + "\n"), -1);
    const std::vector<std::string> m = Messages();
    EXPECT_NE(std::find(m.begin(), m.end(), c.message), m.end());
    EXPECT_EQ(types->il.InstanceCount(), 0u);
    if (c.leftRegistered != nullptr) {
      auto* il = dynamic_cast<InterLocker*>(ZelDevice::FindExisting(c.leftRegistered));
      EXPECT_NE(il, nullptr);
      if (il != nullptr) regtest::Unregister()(il);
    }
  }
  EXPECT_EQ(Load("STROBEDEVICE:\n-name \"cfgM1\"\n"), -1);
  EXPECT_EQ(Messages(), std::vector<std::string>{"dupl name"});
  owned.SetConnection(1, &other, 0);
}

}  // namespace
