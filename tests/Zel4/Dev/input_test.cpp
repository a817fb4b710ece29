// Input devices: the monitor pass, mirrors, hardware inputs with their
// refresh list and input filter, and both lists changing while the passes
// run on another thread.
#include "Zel4/Dev/zelinput.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Zel4/Dev/zeloutput.h"
#include "filters/filter.h"
#include "tests/support/wait_until.h"

namespace {

// An input that counts its monitor passes; it leaves after `stay` passes
// (the base behaviour once the count is reached).
class CountIn : public ZelInputDevice {
 public:
  explicit CountIn(const char* name, int stay = 1 << 30)
      : ZelInputDevice(name, false, 6, 2), stay(stay) {}
  ~CountIn() override { Retire(); }
  void MonitorState() override {
    order->push_back(this);
    if (++passes >= stay) ZelInputDevice::MonitorState();
  }
  bool Read(int sig, double* v) const override {
    if (sig != 3) return ZelInputDevice::Read(sig, v);
    *v = value;
    return true;
  }
  int passes = 0;
  int stay;
  double value = 0.0;
  std::vector<ZelInputDevice*>* order = &sink;
  std::vector<ZelInputDevice*> sink;
};

// A hardware input whose refresh feeds the next sample into its filter.
class HwIn : public ZelHwInputDevice {
 public:
  explicit HwIn(const char* name) : ZelHwInputDevice(name, false, 6, 2) {}
  ~HwIn() override { Retire(); }
  void RefreshInput() override {
    refreshes.fetch_add(1, std::memory_order_relaxed);
    InputFilter().SampleReal(sample);
  }
  std::atomic<int> refreshes{0};
  double sample = 0.0;
};

// An output that records direct writes.
class Out : public ZelInOutDevice {
 public:
  explicit Out(const char* name) : ZelInOutDevice(name, false, 7, 6) { SetRange(-100, 100); }
  ~Out() override { Retire(); }
  void DirectWrite(double v) override { writes.push_back(v); }
  std::vector<double> writes;
};

// A refresh partner that accepts or refuses the input as its owner.
class Partner : public ZelDevice {
 public:
  explicit Partner(const char* name) : ZelDevice(name, false, 3, 2) {}
  bool SetConnection(int conn, ZelDevice* dev, int peer) override {
    calls.push_back({conn, dev, peer});
    return accept;
  }
  struct Call {
    int conn;
    ZelDevice* dev;
    int peer;
  };
  std::vector<Call> calls;
  bool accept = true;
};

int hookCalls = 0;
std::vector<ZelInputDevice*>* hookOrder = nullptr;
void Hook() {
  ++hookCalls;
  if (hookOrder != nullptr) hookOrder->push_back(nullptr);
}

constexpr int kMirror = static_cast<int>(0x80000003u);
constexpr int kPartner = static_cast<int>(0x80000006u);

// ------------------------------------------------------------- monitor list

TEST(InputMonitor, PassRunsMembersInJoinOrderThenTheHook) {
  std::vector<ZelInputDevice*> order;
  CountIn a("mon-a"), b("mon-b"), c("mon-c", 1);
  for (CountIn* d : {&a, &b, &c}) d->order = &order;
  a.EnableMonitor(true);
  c.EnableMonitor(true);
  b.EnableMonitor(true);
  a.EnableMonitor(true);  // already on: stays in place
  hookOrder = &order;
  hookCalls = 0;
  ZelInputDevice::SetExtraMonitor(&Hook);
  ZelInputDevice::MonitorAll();
  ZelInputDevice::MonitorAll();
  ZelInputDevice::SetExtraMonitor(nullptr);
  hookOrder = nullptr;
  // c does not keep the pass: it is on the list for one pass only.
  std::vector<ZelInputDevice*> want = {&a, &c, &b, nullptr, &a, &b, nullptr};
  EXPECT_EQ(order, want);
  EXPECT_EQ(hookCalls, 2);
  EXPECT_FALSE(c.IsMonitored());
  b.EnableMonitor(false);
  ZelInputDevice::MonitorAll();
  EXPECT_EQ(a.passes, 3);
  EXPECT_EQ(b.passes, 2);
}

TEST(InputMonitor, DeviceLeavingDuringPassDoesNotCutThePass) {
  // The first device makes the second leave; the third still runs.
  struct Kicker : CountIn {
    using CountIn::CountIn;
    void MonitorState() override {
      CountIn::MonitorState();
      if (victim != nullptr) victim->EnableMonitor(false);
    }
    ZelInputDevice* victim = nullptr;
  };
  Kicker k("mon-kick");
  CountIn v("mon-victim"), after("mon-after");
  k.victim = &v;
  k.EnableMonitor(true);
  v.EnableMonitor(true);
  after.EnableMonitor(true);
  ZelInputDevice::MonitorAll();
  EXPECT_EQ(v.passes, 0);
  EXPECT_EQ(after.passes, 1);
  // The leaver may join again, at the end.
  v.EnableMonitor(true);
  ZelInputDevice::MonitorAll();
  EXPECT_EQ(after.passes, 2);
}

// Members leaving from the head, the middle or the end of the monitor and
// refresh lists: the passes run the others, in order, and those that join
// later.
TEST(InputLists, MembersLeaveFromAnyPlaceOfBothLists) {
  for (int leaves = 0; leaves < 4; ++leaves) {
    SCOPED_TRACE(leaves);
    std::vector<ZelInputDevice*> order;
    std::vector<ZelDevice::Owner<HwIn>> hw;
    std::vector<ZelDevice::Owner<CountIn>> mon;
    for (int i = 0; i < 5; ++i) {
      hw.push_back(ZelDevice::Owner<HwIn>(ZelDevice::Make<HwIn>(("lst-hw" + std::to_string(i)).c_str())));
      mon.push_back(ZelDevice::Owner<CountIn>(ZelDevice::Make<CountIn>(("lst-mon" + std::to_string(i)).c_str())));
      mon.back()->order = &order;
    }
    auto at = [](auto& v, int i) { return v[static_cast<size_t>(i)].get(); };
    for (int i = 0; i < 4; ++i) {
      at(hw, i)->EnableRefresh(true);
      at(mon, i)->EnableMonitor(true);
    }
    at(hw, leaves)->EnableRefresh(false);
    at(mon, leaves)->EnableMonitor(false);
    ZelHwInputDevice::RefreshInputs();
    ZelInputDevice::MonitorAll();
    std::vector<ZelInputDevice*> want;
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(at(hw, i)->refreshes.load(), i == leaves ? 0 : 1) << i;
      if (i != leaves) want.push_back(at(mon, i));
    }
    EXPECT_EQ(order, want);

    // The leaver joins again, the last and the first leave, a new one joins.
    order.clear();
    at(hw, leaves)->EnableRefresh(true);
    at(mon, leaves)->EnableMonitor(true);
    for (int i : {3, 0}) {
      at(hw, i)->EnableRefresh(false);
      at(mon, i)->EnableMonitor(false);
    }
    at(hw, 4)->EnableRefresh(true);
    at(mon, 4)->EnableMonitor(true);
    ZelHwInputDevice::RefreshInputs();
    ZelInputDevice::MonitorAll();
    want.clear();
    for (int i : {1, 2}) {
      if (i != leaves) want.push_back(at(mon, i));
      EXPECT_EQ(at(hw, i)->refreshes.load(), i == leaves ? 1 : 2) << i;
    }
    if (leaves == 1 || leaves == 2) want.push_back(at(mon, leaves));  // joined again at the end
    want.push_back(at(mon, 4));
    EXPECT_EQ(order, want);
    EXPECT_EQ(at(hw, 4)->refreshes.load(), 1);
    for (int i : {0, 3}) EXPECT_EQ(at(hw, i)->refreshes.load(), i == leaves ? 0 : 1) << i;
  }
}

// ------------------------------------------------------------- mirror

TEST(InputMirror, MirrorFollowsTheFilteredValue) {
  HwIn in("mir-in");
  Out o("mir-out");
  in.InputFilter().SampleReal(2.5);
  ASSERT_TRUE(in.SetConnection(kMirror, &o, 3));
  EXPECT_EQ(in.Mirror(), &o);
  int peer = 0;
  EXPECT_EQ(o.GetConnection(1, nullptr, &peer), &in);
  EXPECT_EQ(peer, kMirror);
  EXPECT_TRUE(in.IsMonitored());
  in.InputFilter().SampleReal(4.0);
  ZelInputDevice::MonitorAll();
  EXPECT_EQ(o.writes.back(), 4.0);
  EXPECT_FALSE(in.SetConnection(kMirror, &o, 4));

  // Without a mirror the hardware input leaves the monitor list.
  ASSERT_TRUE(in.SetConnection(kMirror, nullptr, 3));
  EXPECT_EQ(o.GetConnection(1, nullptr, nullptr), nullptr);
  ZelInputDevice::MonitorAll();
  EXPECT_FALSE(in.IsMonitored());
}

TEST(InputMirror, InitialValueAndSwitching) {
  CountIn in("mir-src");
  in.value = 7.0;
  Out o1("mir-o1"), o2("mir-o2");
  ZelDevice* m = nullptr;
  ASSERT_TRUE(in.InitMirror(&o1, m, 3));
  EXPECT_EQ(m, &o1);
  EXPECT_EQ(o1.writes, std::vector<double>{7.0});
  // The same device again keeps its owner.
  ASSERT_TRUE(in.InitMirror(&o1, m, 3));
  EXPECT_EQ(o1.GetConnection(1, nullptr, nullptr), &in);
  // A new mirror takes over, the old one is released.
  ASSERT_TRUE(in.InitMirror(&o2, m, 3));
  EXPECT_EQ(m, &o2);
  EXPECT_EQ(o1.GetConnection(1, nullptr, nullptr), nullptr);
  EXPECT_EQ(o2.GetConnection(1, nullptr, nullptr), &in);
  in.EnableMonitor(false);
}

TEST(InputMirror, RefusedMirrorKeepsTheOldOne) {
  HwIn in("mir-keep");
  Out o1("mir-k1"), taken("mir-taken");
  Partner other("mir-other");
  ASSERT_TRUE(taken.SetConnection(1, &other, 2));
  ASSERT_TRUE(in.SetConnection(kMirror, &o1, 3));
  EXPECT_FALSE(in.SetConnection(kMirror, &taken, 3));
  EXPECT_EQ(in.Mirror(), &o1);
  EXPECT_EQ(o1.GetConnection(1, nullptr, nullptr), &in);
  EXPECT_EQ(taken.GetConnection(1, nullptr, nullptr), &other);
}

// ------------------------------------------------------------- hardware input

TEST(HwInput, WritingSignal3ReinitialisesTheFilter) {
  HwIn in("hw-write");
  MovingAverage ma(4);
  ASSERT_TRUE(in.InputFilter().SetFilter(&ma));
  struct Case {
    double write;
    double filtered;  // after the write
  };
  // Each case starts from samples 0, 0, 0, 4: filtered 1, raw 4.
  const Case cases[] = {{0.0, 0.0}, {-1.0, 1.0}, {1.0, 4.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.write);
    in.InputFilter().InitReal(0.0);
    for (double x : {0.0, 0.0, 0.0, 4.0}) in.InputFilter().SampleReal(x);
    ASSERT_DOUBLE_EQ(in.InputFilter().RealValue(true), 1.0);
    EXPECT_FALSE(in.Write(3, c.write, 0));
    EXPECT_DOUBLE_EQ(in.InputFilter().RealValue(true), c.filtered);
  }
  EXPECT_FALSE(in.Write(1, 1.0, 0));
  ASSERT_TRUE(in.InputFilter().SetFilter(nullptr));
}

TEST(HwInput, RefreshPartnerAndRefreshPass) {
  HwIn in("hw-ref");
  Partner p1("hw-p1"), p2("hw-p2");
  EXPECT_EQ(in.Partner(), &ZelDevice::DummyDevice);
  EXPECT_FALSE(in.IsRefreshed());
  EXPECT_FALSE(in.SetConnection(kPartner, &p1, 2));
  p1.accept = false;
  EXPECT_FALSE(in.SetConnection(kPartner, &p1, 3));
  EXPECT_FALSE(in.IsRefreshed());
  p1.accept = true;
  ASSERT_TRUE(in.SetConnection(kPartner, &p1, 3));
  ASSERT_EQ(p1.calls.size(), 2u);
  EXPECT_EQ(p1.calls[1].conn, 1);
  EXPECT_EQ(p1.calls[1].dev, &in);
  EXPECT_EQ(p1.calls[1].peer, 6);
  EXPECT_TRUE(in.IsRefreshed());
  in.sample = 3.0;
  ZelHwInputDevice::RefreshInputs();
  EXPECT_EQ(in.refreshes.load(), 1);
  EXPECT_EQ(in.InputFilter().RealValue(true), 3.0);
  // A new partner releases the old one.
  ASSERT_TRUE(in.SetConnection(kPartner, &p2, 3));
  ASSERT_EQ(p1.calls.size(), 3u);
  EXPECT_EQ(p1.calls[2].peer, 0);
  EXPECT_EQ(in.Partner(), &p2);
  ASSERT_TRUE(in.SetConnection(kPartner, nullptr, 3));
  EXPECT_EQ(in.Partner(), &ZelDevice::DummyDevice);
  in.EnableRefresh(false);
  ZelHwInputDevice::RefreshInputs();
  EXPECT_EQ(in.refreshes.load(), 1);
}

TEST(HwInput, RefreshRateReachesListedAndNewFilters) {
  const int32_t before = ZelHwInputDevice::RefreshRate();
  HwIn listed("hw-rate1"), unlisted("hw-rate2");
  listed.EnableRefresh(true);
  ZelHwInputDevice::SetRefreshRate(48);
  EXPECT_EQ(listed.InputFilter().SampleRate(), 48);
  EXPECT_EQ(unlisted.InputFilter().SampleRate(), before);
  HwIn later("hw-rate3");
  EXPECT_EQ(later.InputFilter().SampleRate(), 48);
  ZelHwInputDevice::SetRefreshRate(before);
}

TEST(InputSignals, NamesAndRefusedWrites) {
  CountIn in("sig-in");
  EXPECT_STREQ(in.SignalName(4), "Mean");
  EXPECT_STREQ(in.SignalName(5), "Accu");
  EXPECT_STREQ(in.SignalName(6), "RawVal");
  EXPECT_STREQ(in.SignalName(1), "Enable");
  EXPECT_FALSE(in.Write(3, 1.0, 0));
}

// ------------------------------------------------------------- concurrency

// The passes run on their own thread while devices join, leave and are
// destroyed: under the address sanitizer a pass touching a freed device, or
// a device seen half-linked, fails the run.
TEST(InputConcurrency, ListsChangeWhileThePassesRun) {
  Partner partner("conc-partner");
  Out sink("conc-sink");
  auto regulator = [] {
    ZelHwInputDevice::RefreshInputs();
    ZelInputDevice::MonitorAll();
  };
  uint32_t passes = zeltest::WhilePassesRun(regulator, [](auto nextPass) {
    std::vector<ZelDevice::Owner<HwIn>> live;
    for (int round = 0; round < 200; ++round) {
      auto d = ZelDevice::Owner<HwIn>(ZelDevice::Make<HwIn>("conc-in"));
      d->EnableRefresh(true);
      d->EnableMonitor(true);  // no mirror: leaves on its first pass
      live.push_back(std::move(d));
      if (round % 3 == 0) live.front()->EnableMonitor(true);
      if (live.size() > 6) live.erase(live.begin() + (round % 6));
      if (!nextPass()) break;
    }
  });
  EXPECT_GT(passes, 0u);
}

}  // namespace
