// Device base class: registry order and look-ups, two-step construction,
// observers, range-tested parameter writes, handles and concurrent use.
#include "Zel4/Dev/zeldevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/lang/lang_str.h"

namespace {

// A device with one settable parameter (3, range [0, 10]) and a value.
class TestDevice : public ZelDevice {
 public:
  explicit TestDevice(const dstr& name, bool acceptSet = true)
      : ZelDevice(name, false, 3, 3), accept(acceptSet) {}

  bool Read(int sig, double* v) const override {
    if (sig == 3) {
      *v = value;
      return true;
    }
    return ZelDevice::Read(sig, v);
  }
  const char* ParamName(int par) const override {
    return par == 3 ? "Gain" : ZelDevice::ParamName(par);
  }
  bool DefParam(int par, double* def, double* min, double* max) const override {
    if (par != 3) return false;
    *def = 1.0;
    *min = 0.0;
    *max = 10.0;
    return true;
  }
  bool SetParam(int par, double v) override {
    ++setCalls;
    if (par != 3 || !accept) return false;
    param = v;
    return true;
  }
  ZelDevice* GetConnection(int conn, const char** name, int* peer) override {
    if (conn == 1 && name != nullptr) *name = "Owner";
    return ZelDevice::GetConnection(conn, name, peer);
  }
  bool TrigWrite(double v, uint32_t time) override {
    lastTrig = v;
    lastTime = time;
    return true;
  }

  double value = 4.5;
  double param = 1.0;
  bool accept;
  int setCalls = 0;
  double lastTrig = 0.0;
  uint32_t lastTime = 0;
};

// Records what it is told.
class Recorder : public ZelDevEvent {
 public:
  explicit Recorder(std::vector<std::string>* log, const char* tag) : out(log), id(tag) { JoinObservers(); }
  void OnDevCreated(const ZelDevice* dev) override {
    out->push_back(std::string(id) + ":created:" + dev->Name());
  }
  void OnParamChanged(const ZelDevice* dev, int par, double value) override {
    out->push_back(std::string(id) + ":param:" + dev->Name() + ":" + std::to_string(par) + "=" +
                   std::to_string(static_cast<int>(value)));
  }

 private:
  std::vector<std::string>* out;
  const char* id;
};

// Devices made by a test are unlinked and destroyed at its end, so the
// shared registry holds only what other tests expect.
class DeviceTest : public ::testing::Test {
 protected:
  template <class D = TestDevice, class... A>
  D* Make(A&&... args) {
    D* d = ZelDevice::Make<D>(std::forward<A>(args)...);
    made.push_back(d);
    return d;
  }
  // Built, not published.
  template <class D = TestDevice, class... A>
  D* Build(A&&... args) {
    D* d = new D(std::forward<A>(args)...);
    made.push_back(d);
    return d;
  }
  void TearDown() override {
    for (ZelDevice* d : made) ZelDevice::Destroy(d);
  }
  std::vector<ZelDevice*> made;
};

// The names of registered devices that start with prefix, in list order.
std::vector<ZelDevice*> Listed(const char* prefix) {
  std::vector<ZelDevice*> out;
  size_t const n = std::string(prefix).size();
  for (ZelDevice* d = ZelDevice::FindNext(nullptr); d != nullptr; d = ZelDevice::FindNext(d))
    if (_strnicmp(d->Name(), prefix, n) == 0) out.push_back(d);
  return out;
}

TEST_F(DeviceTest, RegistryIsSortedIgnoringCaseAndFindsTheNewestDuplicate) {
  TestDevice* abd = Make("regt_abd");
  TestDevice* ab = Make("regt_ab");
  TestDevice* abc = Make("regt_Abc");
  EXPECT_EQ(ZelDevice::FindExisting("REGT_ABC"), abc);
  EXPECT_EQ(ZelDevice::FindExisting(dstr("regt_abc")), abc);
  EXPECT_EQ(ZelDevice::FindExisting("regt_abcd"), nullptr);
  EXPECT_EQ(ZelDevice::FindExisting("regt_a"), nullptr);
  EXPECT_EQ(ZelDevice::FindExisting(static_cast<const char*>(nullptr)), nullptr);
  EXPECT_EQ(Listed("regt_"), (std::vector<ZelDevice*>{ab, abc, abd}));

  // A second device with an equal name goes before the first and is found.
  TestDevice* ab2 = Make("REGT_AB");
  EXPECT_EQ(ZelDevice::FindExisting("regt_ab"), ab2);
  EXPECT_EQ(Listed("regt_"), (std::vector<ZelDevice*>{ab2, ab, abc, abd}));

  // Whole-registry order holds with whatever other devices exist.
  ZelDevice* prev = nullptr;
  for (ZelDevice* d = ZelDevice::FindNext(nullptr); d != nullptr; prev = d, d = ZelDevice::FindNext(d))
    if (prev != nullptr) {
      EXPECT_LE(_stricmp(prev->Name(), d->Name()), 0) << prev->Name();
    }

  ZelDevice::ListRemove(ab2);
  EXPECT_FALSE(ab2->IsRegistered());
  EXPECT_EQ(ZelDevice::FindExisting("regt_ab"), ab);
  ZelDevice::ListRemove(ab2);  // not listed: ignored
  EXPECT_EQ(Listed("regt_"), (std::vector<ZelDevice*>{ab, abc, abd}));
}

// Names that differ around the 16th character, by case, by characters that
// sort between the cases ("_") and by bytes above 0x7F keep the order of the
// case-insensitive text comparison, and each is found.
TEST_F(DeviceTest, OrderAgreesWithTextComparison) {
  std::vector<std::string> names = {
      "ordt_abcdefghijk",   "ordt_abcdefghijkl",  "ordt_ABCDEFGHIJKLm", "ordt_abcdefghijkL_",
      "ordt_abcdefghijj",   "ordt_a_",            "ordt_aZ",            "ordt_a",
      "ordt_\xc3\xa4x",     "ordt_\xc3\xa4",      "ordt_\x7f",           "ordt_abcdefghijklmnopq",
      "ordt_abcdefghijklmnopR", "ordt_abcdefghijklmnopr2", "ordt_9", "ordt_"};
  for (std::string const& n : names) Make(dstr(n.c_str()));
  std::vector<std::string> listed;
  for (ZelDevice* d : Listed("ordt_")) listed.push_back(d->Name());
  std::vector<std::string> sorted = names;
  std::stable_sort(sorted.begin(), sorted.end(), [](std::string const& a, std::string const& b) {
    return _stricmp(a.c_str(), b.c_str()) < 0;
  });
  EXPECT_EQ(listed, sorted);
  for (std::string const& n : names) {
    ZelDevice* d = ZelDevice::FindExisting(n.c_str());
    ASSERT_NE(d, nullptr) << n;
    EXPECT_STREQ(d->Name(), n.c_str());
  }
  EXPECT_EQ(ZelDevice::FindExisting("ordt_abcdefghijklmnop"), nullptr);
  EXPECT_EQ(ZelDevice::FindExisting("ordt_abcdefghijklmnopqr"), nullptr);
}

// What a walk of the sorted list finds: the first registered device whose
// name equals n ignoring case. The index must give exactly this.
ZelDevice* WalkFind(const char* n) {
  if (n == nullptr || std::strlen(n) > ZelDevice::NameMax) return nullptr;
  for (ZelDevice* d = ZelDevice::FindNext(nullptr); d != nullptr; d = ZelDevice::FindNext(d))
    if (_stricmp(d->Name(), n) == 0) return d;
  return nullptr;
}

// Registers devices by name and keeps, apart from the registry, the order a
// sorted list must show: by name ignoring case, equal names newest first.
class IndexTest : public DeviceTest {
 protected:
  TestDevice* Add(std::string const& n) {
    TestDevice* d = Make(dstr(n.c_str()));
    EXPECT_TRUE(d->IsRegistered()) << n;
    order.insert(order.begin(), d);
    return d;
  }
  void Remove(ZelDevice* d) {
    ZelDevice::ListRemove(d);
    order.erase(std::find(order.begin(), order.end(), d));
  }
  void ReAdd(ZelDevice* d) {
    EXPECT_TRUE(ZelDevice::ListAddSorted(d)) << d->Name();
    order.insert(order.begin(), d);
  }
  // Every probe, its upper- and lower-case forms and its neighbours by one
  // character give what the list walk gives; the listed devices of the test
  // stand in the expected order.
  void ExpectAgreement(std::vector<std::string> const& probes, const char* prefix) {
    for (std::string const& p : probes) {
      std::string up = p, low = p, shorter = p.substr(0, p.size() - 1);
      for (char& c : up) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
      for (char& c : low) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      for (std::string const& q : {p, up, low, shorter, p + "x", p + "_"})
        EXPECT_EQ(ZelDevice::FindExisting(q.c_str()), WalkFind(q.c_str())) << "\"" << q << "\"";
    }
    std::vector<ZelDevice*> expected = order;
    std::stable_sort(expected.begin(), expected.end(), [](ZelDevice* a, ZelDevice* b) {
      return _stricmp(a->Name(), b->Name()) < 0;
    });
    EXPECT_EQ(Listed(prefix), expected);
  }
  std::vector<ZelDevice*> order;  // newest first
};

TEST_F(IndexTest, LookUpGivesWhatTheListWalkGives) {
  std::string const at63 = "ix_" + std::string(ZelDevice::NameMax - 4, 'm');
  ASSERT_EQ(at63.size() + 1, ZelDevice::NameMax);
  std::vector<std::string> const names = {
      "ix_valve", "IX_VALVE", "Ix_Valve",              // equal ignoring case
      "ix_abcdefghijklm1", "ix_abcdefghijklm2",        // the first 16 characters equal
      "IX_ABCDEFGHIJKLM1x", "ix_abcdefghijklm",        // ... and longer or shorter
      at63 + "a", at63 + "A", at63 + "b",              // NameMax characters, last differs
      "ix_a_", "ix_a^", "ix_aZ", "ix_a",                // characters between the cases
      "ix_\xc3\xa4", "ix_\xc3\x84", "ix_-",            // bytes above 0x7F are not folded
  };
  std::vector<TestDevice*> devs;
  for (std::string const& n : names) devs.push_back(Add(n));
  std::vector<std::string> probes = names;
  probes.push_back(at63 + "a" + "b");  // too long, starts like a registered name
  ExpectAgreement(probes, "ix_");

  // The newest of equal names is found, each time one leaves or comes back.
  EXPECT_EQ(ZelDevice::FindExisting("ix_VALVE"), devs[2]);
  Remove(devs[2]);
  EXPECT_EQ(ZelDevice::FindExisting("ix_VALVE"), devs[1]);
  Remove(devs[0]);
  EXPECT_EQ(ZelDevice::FindExisting("ix_VALVE"), devs[1]);
  ReAdd(devs[0]);
  EXPECT_EQ(ZelDevice::FindExisting("ix_VALVE"), devs[0]);
  Remove(devs[7]);
  EXPECT_EQ(ZelDevice::FindExisting((at63 + "A").c_str()), devs[8]);
  ReAdd(devs[7]);
  ReAdd(devs[2]);
  ExpectAgreement(probes, "ix_");

  // Enough devices to rebuild the index several times over: equal names keep
  // their order through each rebuild.
  for (int i = 0; i < 2100; ++i) Add("ix_fill" + std::to_string(i * 7 % 2100));
  Add("IX_FILL5");
  EXPECT_EQ(ZelDevice::FindExisting("ix_valve"), devs[2]);
  EXPECT_STREQ(ZelDevice::FindExisting("ix_fill5")->Name(), "IX_FILL5");
  probes.push_back("ix_fill5");
  probes.push_back("ix_fill2099");
  probes.push_back("ix_fill2100");
  ExpectAgreement(probes, "ix_");
  for (ZelDevice* d : order) ASSERT_EQ(ZelDevice::FindExisting(d->Name()), WalkFind(d->Name()));
}

// Devices added, removed and added again at random, with many equal names,
// at the head, in the middle and at the end of the list: the list keeps the
// order and the look-ups agree with it after every step.
TEST_F(IndexTest, RandomAddsAndRemovesKeepTheOrder) {
  char const* const pool[] = {"rnd_a", "RND_A", "rnd_b", "rnd_B_", "rnd_", "rnd_zz", "rnd_Zz", "rnd_m"};
  std::vector<ZelDevice*> out;  // removed, may come back
  uint32_t seed = 7;
  auto rnd = [&](size_t n) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<size_t>((seed >> 8) % n);
  };
  for (int step = 0; step < 300; ++step) {
    size_t const r = rnd(3);
    if (r == 0 || order.empty()) {
      Add(pool[rnd(sizeof pool / sizeof pool[0])]);
    } else if (r == 1) {
      ZelDevice* d = order[rnd(order.size())];
      Remove(d);
      out.push_back(d);
    } else if (!out.empty()) {
      size_t const k = rnd(out.size());
      ReAdd(out[k]);
      out.erase(out.begin() + static_cast<long>(k));
    }
    std::vector<ZelDevice*> expected = order;
    std::stable_sort(expected.begin(), expected.end(), [](ZelDevice* a, ZelDevice* b) {
      return _stricmp(a->Name(), b->Name()) < 0;
    });
    ASSERT_EQ(Listed("rnd_"), expected) << "step " << step;
    for (char const* n : pool) ASSERT_EQ(ZelDevice::FindExisting(n), WalkFind(n)) << n << " step " << step;
  }
}

// Null, empty and over-long names find nothing, also with devices whose
// names start like them.
TEST_F(IndexTest, NamesThatFindNothing) {
  std::string const at63 = "nf_" + std::string(ZelDevice::NameMax - 3, 'q');
  std::string const at64 = at63 + "q", at263 = at63 + std::string(200, 'q');
  Add(at63);
  Add("-");
  for (const char* n : {static_cast<const char*>(nullptr), "", "nf_", at64.c_str(), at263.c_str()})
    EXPECT_EQ(ZelDevice::FindExisting(n), nullptr) << (n == nullptr ? "null" : n);
  EXPECT_EQ(ZelDevice::FindExisting(dstr("")), nullptr);
  EXPECT_NE(ZelDevice::FindExisting(at63.c_str()), nullptr);
  EXPECT_NE(ZelDevice::FindExisting("-"), nullptr);
}

TEST_F(DeviceTest, ConstructionRegistersNothingUntilPublished) {
  std::vector<std::string> log;
  Recorder rec(&log, "r");
  TestDevice* d = Build("delay_dev1~");
  EXPECT_STREQ(d->Name(), "delay_dev1");
  EXPECT_FALSE(d->IsRegistered());
  EXPECT_EQ(ZelDevice::FindExisting("delay_dev1"), nullptr);
  EXPECT_TRUE(log.empty());

  EXPECT_TRUE(d->Publish());
  EXPECT_EQ(ZelDevice::FindExisting("delay_dev1"), d);
  EXPECT_EQ(log, (std::vector<std::string>{"r:created:delay_dev1"}));

  // A second publication must not link the device twice (that would loop the list).
  EXPECT_FALSE(d->Publish());
  EXPECT_EQ(Listed("delay_dev").size(), 1u);
  EXPECT_EQ(log.size(), 1u);
}

TEST_F(DeviceTest, UnnamedDevicesAreNeverRegistered) {
  std::vector<std::string> log;
  Recorder rec(&log, "r");
  TestDevice* empty = Make(dstr(""));
  ZelDevice* internal = Make<ZelDevice>(4);
  for (ZelDevice* d : {static_cast<ZelDevice*>(empty), internal, &ZelDevice::DummyDevice}) {
    EXPECT_STREQ(d->Name(), "-");
    EXPECT_FALSE(d->IsRegistered());
    EXPECT_FALSE(d->Publish());
  }
  EXPECT_TRUE(internal->IsFixedDevice());
  EXPECT_EQ(internal->SignalLast(), 0);
  EXPECT_EQ(internal->ParamLast(), 4);
  EXPECT_TRUE(log.empty());
}

TEST_F(DeviceTest, ObserversAreToldNewestFirstAndLeaveWhenDestroyed) {
  std::vector<std::string> log;
  Recorder older(&log, "old");
  {
    Recorder newer(&log, "new");
    Make("obs_dev1");
    EXPECT_EQ(log, (std::vector<std::string>{"new:created:obs_dev1", "old:created:obs_dev1"}));
  }
  log.clear();
  Make("obs_dev2");
  EXPECT_EQ(log, (std::vector<std::string>{"old:created:obs_dev2"}));
}

// An observer is told nothing before its most-derived constructor has
// finished: a device made while it is built passes it by. A device joins
// when Make publishes it (and hears of its own creation), any other observer
// through JoinObservers.
struct HeardWhileBuilding {
  bool built = false;
  std::vector<std::string> half, whole;
  void Told(const ZelDevice* d) { (built ? whole : half).push_back(d->Name()); }
};

struct PlainObserver : ZelDevEvent {
  explicit PlainObserver(std::function<void()> const& meanwhile) {
    meanwhile();
    heard.built = true;
    JoinObservers();
  }
  void OnDevCreated(const ZelDevice* d) override { heard.Told(d); }
  HeardWhileBuilding heard;
};

struct DeviceObserver : ZelDevice, ZelDevEvent {
  explicit DeviceObserver(std::function<void()> const& meanwhile)
      : ZelDevice("half_obs", false, 3, 3) {
    meanwhile();
    heard.built = true;
  }
  void OnDevCreated(const ZelDevice* d) override { heard.Told(d); }
  HeardWhileBuilding heard;
};

TEST_F(DeviceTest, HalfBuiltObserversAreNotTold) {
  PlainObserver plain([this] { Make("half_dev1"); });
  EXPECT_EQ(plain.heard.half, std::vector<std::string>{});
  DeviceObserver* dev = Make<DeviceObserver>([this] { Make("half_dev2"); });
  EXPECT_EQ(dev->heard.half, std::vector<std::string>{});
  EXPECT_EQ(dev->heard.whole, std::vector<std::string>{"half_obs"});
  Make("half_dev3");
  EXPECT_EQ(plain.heard.whole, (std::vector<std::string>{"half_dev2", "half_obs", "half_dev3"}));
  EXPECT_EQ(dev->heard.whole, (std::vector<std::string>{"half_obs", "half_dev3"}));
}

TEST_F(DeviceTest, RangeTestedParameterWrite) {
  std::vector<std::string> log;
  Recorder rec(&log, "r");
  TestDevice* d = Make("param_dev");
  TestDevice* refusing = Make("param_ref", false);
  double const nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    ZelDevice* dev;
    int par;
    double value;
    bool result;
    int setCalls;  // calls that reach the device's own SetParam
  } const cases[] = {
      {nullptr, 3, 1.0, false, 0},  {d, 1, 1.0, false, 0},       // no device; not settable
      {d, 3, -0.5, false, 0},       {d, 3, 10.5, false, 0},      // outside the range
      {d, 3, nan, false, 0},        {d, 3, 0.0, true, 1},        // NaN; lower end
      {d, 3, 10.0, true, 1},        {refusing, 3, 5.0, false, 1},  // upper end; device refuses
      {d, 3, 1e-50, false, 0},      {d, 3, 1e-40, true, 1},      // a float holds 0; smallest floats
  };
  for (Case const& c : cases) {
    log.clear();
    d->setCalls = refusing->setCalls = 0;
    EXPECT_EQ(ZelDevice::SetParam(c.dev, c.par, c.value), c.result) << c.par << " " << c.value;
    auto* td = static_cast<TestDevice*>(c.dev);
    if (td != nullptr) {
      EXPECT_EQ(td->setCalls, c.setCalls) << c.value;
    }
    if (c.result) {
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0], std::string("r:param:param_dev:3=") + std::to_string(static_cast<int>(c.value)));
      EXPECT_EQ(d->param, c.value);
    } else {
      EXPECT_TRUE(log.empty()) << c.value;
    }
  }
}

TEST_F(DeviceTest, BaseBehaviour) {
  ZelDevice* base = Make<ZelDevice>(dstr("base_dev"), true, 3, 2);
  TestDevice* t = Make("base_tdev");
  EXPECT_TRUE(base->IsFixedDevice());
  EXPECT_FALSE(t->IsFixedDevice());

  double v = -1.0;
  EXPECT_FALSE(base->Read(100, &v));
  EXPECT_FALSE(base->Read(3, &v));
  EXPECT_TRUE(t->Read(100, &v));  // alias of signal 3
  EXPECT_EQ(v, 4.5);

  struct NameCase {
    int n;
    const char* signal;
    int sigUnit;
    const char* param;
    int parUnit;
  } const names[] = {
      {1, "Enable", kUnitBoolean, "MinVal", kNoUnit},
      {2, "Connect", kUnitBoolean, "MaxVal", kNoUnit},
      {3, "Value", kNoUnit, "- undef -", kUnitInteger},
      {100, "- undef -", kNoUnit, "- undef -", kUnitInteger},
      {0, "- undef -", kNoUnit, "- undef -", kUnitInteger},
      {-1, "- undef -", kNoUnit, "- undef -", kUnitInteger},
  };
  for (NameCase const& c : names) {
    EXPECT_STREQ(base->SignalName(c.n), c.signal) << c.n;
    EXPECT_EQ(base->SignalUnit(c.n), c.sigUnit) << c.n;
    EXPECT_STREQ(base->ParamName(c.n), c.param) << c.n;
    EXPECT_EQ(base->ParamUnit(c.n), c.parUnit) << c.n;
  }

  EXPECT_TRUE(base->SetConnection(1, nullptr, 0));
  EXPECT_FALSE(base->SetConnection(1, t, 0));
  int peer = 7;
  EXPECT_EQ(base->GetConnection(1, nullptr, &peer), nullptr);
  EXPECT_EQ(peer, 0);
  EXPECT_FALSE(base->GetParam(1, &v));
  EXPECT_EQ(v, 0.0);
  EXPECT_FALSE(base->Write(3, 1.0, 0));
  EXPECT_EQ(base->Negotiate(17, "alarm"), -1);
  EXPECT_EQ(base->RangeTrunc(5.0), 0.0);
  EXPECT_EQ(base->Status(), 0u);
  uint32_t when = 1234;
  EXPECT_FALSE(base->AccessTest(t, 1.0, when));
  EXPECT_EQ(when, 1234u);
  EXPECT_TRUE(t->TrigWriteEx(2.5, 0xFFFFFFF0u, 99));  // forwarded without the extra time
  EXPECT_EQ(t->lastTrig, 2.5);
  EXPECT_EQ(t->lastTime, 0xFFFFFFF0u);
}

TEST_F(DeviceTest, NumbersByName) {
  TestDevice* t = Make("num_dev");
  EXPECT_EQ(t->SignalNumber("value"), 3);
  EXPECT_EQ(t->SignalNumber("ENABLE"), 1);
  EXPECT_EQ(t->SignalNumber("- undef -"), 0);
  EXPECT_EQ(t->SignalNumber("Mean"), 0);
  EXPECT_EQ(t->SignalNumber(nullptr), 0);
  EXPECT_EQ(t->ParamNumber("gain"), 3);
  EXPECT_EQ(t->ParamNumber("maxval"), 2);
  EXPECT_EQ(t->ParamNumber("nothing"), 0);
  EXPECT_EQ(t->ConnectionNumber("owner"), 1);
  EXPECT_EQ(t->ConnectionNumber("peer"), 0);
}

TEST_F(DeviceTest, FindExistingLeanMatchesTheOnlyNameEnding) {
  TestDevice* n2 = Make("lean2/qzx1");
  EXPECT_EQ(ZelDevice::FindExistingLean("qzx1"), n2);
  EXPECT_EQ(ZelDevice::FindExistingLean("QZX1"), n2);
  TestDevice* n3 = Make("lean3/qzx1");
  EXPECT_NE(n3, nullptr);
  // Two endings match: the exact name decides.
  EXPECT_EQ(ZelDevice::FindExistingLean("qzx1"), nullptr);
  TestDevice* exact = Make("qzx1");
  EXPECT_EQ(ZelDevice::FindExistingLean("qzx1"), exact);
  EXPECT_EQ(ZelDevice::FindExistingLean(nullptr), nullptr);
}

TEST_F(DeviceTest, NamesBeyondTheLookUpLengthAreRefused) {
  std::string const longest = "namelen_" + std::string(ZelDevice::NameMax - 8, 'a');
  ASSERT_EQ(longest.size(), 63u);
  TestDevice* fits = Make(dstr(longest.c_str()));
  EXPECT_TRUE(fits->IsRegistered());
  EXPECT_EQ(ZelDevice::FindExisting(longest.c_str()), fits);
  EXPECT_EQ(ZelDevice::FindExistingLean(longest.c_str()), fits);

  // One character more: refused, so no device exists that cannot be found.
  std::string const tooLong = longest + "b";
  std::vector<std::string> log;
  Recorder rec(&log, "r");
  TestDevice* refused = Make(dstr(tooLong.c_str()));
  EXPECT_FALSE(refused->IsRegistered());
  EXPECT_TRUE(log.empty());
  EXPECT_STREQ(refused->Name(), tooLong.c_str());
  // Its look-up must not land on the device named after its first 63 characters.
  EXPECT_EQ(ZelDevice::FindExisting(tooLong.c_str()), nullptr);
  EXPECT_EQ(ZelDevice::FindOrCreate(dstr(tooLong.c_str())), nullptr);
  EXPECT_EQ(Listed("namelen_").size(), 1u);
}

TEST_F(DeviceTest, HandlesAreNonZeroUniqueAndDieWithTheDevice) {
  TestDevice* a = Make("handle_a");
  TestDevice* b = Make("handle_b");
  EXPECT_NE(a->Handle(), 0u);
  EXPECT_NE(b->Handle(), 0u);
  EXPECT_NE(a->Handle(), b->Handle());
  EXPECT_NE(ZelDevice::DummyDevice.Handle(), 0u);
  EXPECT_EQ(ZelDevice::FromHandle(a->Handle()), a);
  EXPECT_EQ(ZelDevice::FromHandle(b->Handle()), b);  // unregistered devices too
  EXPECT_EQ(ZelDevice::FromHandle(ZelDevice::DummyDevice.Handle()), &ZelDevice::DummyDevice);
  for (uint32_t h : {0u, 0xFFFFFFFFu, 0x80000000u, b->Handle() + 100000u})
    EXPECT_EQ(ZelDevice::FromHandle(h), nullptr) << h;

  uint32_t const gone = a->Handle();
  ZelDevice::Destroy(a);
  made.erase(made.begin());
  EXPECT_EQ(ZelDevice::FromHandle(gone), nullptr);
  TestDevice* c = Make("handle_c");
  EXPECT_NE(c->Handle(), gone);  // never reused
}

TEST_F(DeviceTest, FilterSlotFollowsItsDevice) {
  TestDevice* d = Make("filt_dev");
  auto* slot = new ZelFilter(d, 3, 16);
  EXPECT_STREQ(slot->Path().c_str(), "filt_dev/Value");
  EXPECT_EQ(slot->SampleRate(), 16);
  slot->SetSampleRate(32);
  EXPECT_EQ(slot->SampleRate(), 32);
  int sig = 0;
  EXPECT_EQ(ZelFilter::GetDevice(slot, &sig), d);
  EXPECT_EQ(sig, 3);

  // The device reaches its slot by signal.
  DigitalFilter* f = reinterpret_cast<DigitalFilter*>(1);
  EXPECT_TRUE(d->GetFilter(3, &f));
  EXPECT_EQ(f, nullptr);
  DigitalFilter mean;
  EXPECT_TRUE(d->SetFilter(3, &mean));
  EXPECT_TRUE(d->GetFilter(3, &f));
  EXPECT_EQ(f, &mean);
  EXPECT_FALSE(d->SetFilter(1, &mean));  // no slot "filt_dev/Enable"
  EXPECT_TRUE(d->SetFilter(3, nullptr));

  ZelDevice::ListRemove(d);
  sig = 0;
  EXPECT_EQ(ZelFilter::GetDevice(slot, &sig), nullptr);
  EXPECT_EQ(sig, 0);
  delete slot;
}

// Look-ups run while another thread inserts: every walk sees a sorted list
// and every device published before a look-up is found by it.
TEST_F(DeviceTest, LookUpsWhileInserting) {
  constexpr int kDevices = 1500;
  std::vector<std::string> names;
  for (int i = 0; i < kDevices; ++i) {
    // Scattered order, mixed case.
    int const k = (i * 7919) % kDevices;
    names.push_back((k % 2 ? "CONC_" : "conc_") + std::to_string(k));
  }
  std::vector<TestDevice*> devs(kDevices, nullptr);
  std::atomic<int> published{0};
  std::atomic<bool> done{false};
  std::atomic<int> faults{0};

  auto reader = [&] {
    while (!done.load()) {
      int const seen = published.load(std::memory_order_acquire);
      if (seen > 0) {
        int const i = seen - 1;
        if (ZelDevice::FindExisting(names[i].c_str()) != devs[i]) ++faults;
      }
      ZelDevice* prev = nullptr;
      int count = 0;
      for (ZelDevice* d = ZelDevice::FindNext(nullptr); d != nullptr; d = ZelDevice::FindNext(d)) {
        if (prev != nullptr && _stricmp(prev->Name(), d->Name()) > 0) ++faults;
        if (_strnicmp(d->Name(), "conc_", 5) == 0) ++count;
        prev = d;
      }
      if (count < seen) ++faults;
    }
  };
  std::thread r1(reader), r2(reader);
  for (int i = 0; i < kDevices; ++i) {
    devs[i] = ZelDevice::Make<TestDevice>(dstr(names[i].c_str()));
    published.store(i + 1, std::memory_order_release);
  }
  done = true;
  r1.join();
  r2.join();
  for (TestDevice* d : devs) made.push_back(d);
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(Listed("conc_").size(), static_cast<size_t>(kDevices));
}

// Writers create, remove and re-add devices of their own (the index is
// rebuilt several times meanwhile) while readers look up stable devices,
// walk the list and resolve handles. Every look-up of a stable device finds
// exactly it, an absent name finds nothing, the walk stays sorted, and a
// handle resolves to a device carrying that handle. Devices are destroyed
// only after every thread has ended.
TEST(RegistryConcurrency, LookUpsWhileAddingAndRemoving) {
  constexpr int kStable = 64, kWriters = 3, kOwn = 500, kRounds = 4, kReaders = 3;
  std::vector<TestDevice*> stable;
  for (int i = 0; i < kStable; ++i)
    stable.push_back(ZelDevice::Make<TestDevice>(dstr(("rcs_" + std::to_string(i)).c_str())));
  std::vector<std::string> probes;  // case differs from the registered names
  for (int i = 0; i < kStable; ++i) probes.push_back("RCS_" + std::to_string(i));
  std::vector<std::vector<TestDevice*>> own(kWriters);
  std::atomic<uint32_t> lastHandle{stable.back()->Handle()};
  std::atomic<int> writing{kWriters};
  std::atomic<bool> go{false};
  std::atomic<int> faults{0}, writerFaults{0};
  std::atomic<long> lookUps{0};

  auto writer = [&](int w) {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kOwn; ++i) {
      // Registered once fully built: the walker calls Name(), a virtual.
      auto* d = new TestDevice(dstr(("rcw" + std::to_string(w) + "_" + std::to_string(i)).c_str()));
      if (!d->Publish()) ++writerFaults;
      own[w].push_back(d);
      lastHandle.store(d->Handle());
      if (ZelDevice::FindExisting(d->Name()) != d) ++writerFaults;
    }
    for (int r = 0; r < kRounds; ++r) {
      for (TestDevice* d : own[w]) {
        ZelDevice::ListRemove(d);
        if (ZelDevice::FindExisting(d->Name()) != nullptr) ++writerFaults;
      }
      for (TestDevice* d : own[w]) {
        ZelDevice::ListAddSorted(d);
        if (ZelDevice::FindExisting(d->Name()) != d) ++writerFaults;
      }
    }
    writing.fetch_sub(1);
  };
  auto reader = [&](int seed) {
    while (!go.load()) std::this_thread::yield();
    uint32_t k = static_cast<uint32_t>(seed);
    while (writing.load() > 0) {
      for (int i = 0; i < kStable; ++i) {
        int const j = static_cast<int>((k + static_cast<uint32_t>(i) * 17u) % kStable);
        if (ZelDevice::FindExisting(probes[j].c_str()) != stable[j]) ++faults;
        if (ZelDevice::FromHandle(stable[j]->Handle()) != stable[j]) ++faults;
      }
      if (ZelDevice::FindExisting("rcs_absent") != nullptr) ++faults;
      // Handles around the newest, some of devices still being built.
      uint32_t const h = lastHandle.load() + (k % 8) - 3;
      ZelDevice* d = ZelDevice::FromHandle(h);
      if (d != nullptr && d->Handle() != h) ++faults;
      lookUps.fetch_add(kStable);
      ++k;
    }
  };
  auto walker = [&] {
    while (!go.load()) std::this_thread::yield();
    while (writing.load() > 0) {
      ZelDevice* prev = nullptr;
      for (ZelDevice* d = ZelDevice::FindNext(nullptr); d != nullptr;
           prev = d, d = ZelDevice::FindNext(d))
        if (prev != nullptr && _stricmp(prev->Name(), d->Name()) > 0) ++faults;
    }
  };

  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) threads.emplace_back(reader, r * 5);
  threads.emplace_back(walker);
  for (int w = 0; w < kWriters; ++w) threads.emplace_back(writer, w);
  go = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(writerFaults.load(), 0);
  EXPECT_GT(lookUps.load(), 0);
  for (int i = 0; i < kStable; ++i) EXPECT_EQ(ZelDevice::FindExisting(probes[i].c_str()), stable[i]);

  for (auto const& list : own)
    for (TestDevice* d : list) ZelDevice::Destroy(d);
  for (TestDevice* d : stable) ZelDevice::Destroy(d);
}

}  // namespace
