// Fixed-device managers: the order in which a look-up asks them, the node
// address cache, re-entrancy locking with protocol workers, and the
// find-extension for devices of other nodes.
#include "Zel4/Dev/zelfxdevmanager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Zel4/Dev/zeldevice.h"
#include "tests/support/wait_until.h"

namespace {

// Makes a device for every name containing its token (ignoring case). A
// name containing "slow" waits in Create until released; one containing
// "parent" looks up a child device of the same manager from inside Create.
class FakeManager : public ZelFxDevManager {
 public:
  FakeManager(const char* name, const char* tok, bool first = false)
      : ZelFxDevManager(nullptr), token(tok) {
    CtorFinalize(name, first);
  }
  ~FakeManager() override {
    ListRemove(this);
    for (ZelDevice* d : made) ZelDevice::Destroy(d);
  }

  ZelDevice* Create(const dstr& name) override {
    calls.fetch_add(1);
    std::string const n = strlwr(name).c_str();
    if (n.find(token) == std::string::npos) return nullptr;
    if (ZelDevice* d = ZelDevice::FindExisting(name)) return d;
    if (n.find("slow") != std::string::npos) {
      inSlow = true;
      zeltest::WaitUntil([this] { return release.load(); });
    }
    if (n.find("parent") != std::string::npos &&
        ZelDevice::FindOrCreate(dstr((token + "child").c_str())) == nullptr)
      return nullptr;
    ZelDevice* d = ZelDevice::Make<ZelDevice>(name, true, 3, 0);
    made.push_back(d);
    return d;
  }

  std::string token;
  std::atomic<int> calls{0};
  std::atomic<bool> inSlow{false};
  std::atomic<bool> release{false};
  std::vector<ZelDevice*> made;
};

thread_local bool tDelegate = false;
bool IsDelegateThread() { return tDelegate; }

class FxManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { ZelFxDevManager::SetDelegateTest(IsDelegateThread); }
  void TearDown() override {
    ZelFxDevManager::SetDelegateTest(nullptr);
    ZelFxDevManager::SetFindExHandler(nullptr);
    ZelFxDevManager::SetTimeoutHandler(nullptr);
  }
  // B joins first, so a full pass asks it before A.
  FakeManager b{"fxtB", "fxtb_"};
  FakeManager a{"fxtA", "fxta_"};
};

TEST_F(FxManagerTest, NodeCacheSendsLookUpsStraightToItsManager) {
  struct Case {
    const char* first;   // made in the full pass, teaches A its node
    const char* second;  // same node
    bool targeted;       // second found without asking B
  } const cases[] = {
      {"can1/mac5/fxta_in1", "CAN1/MAC5/fxta_in2", true},
      {"can2/mac63/fxta_in1", "can2/mac63/fxta_in2", true},
      {"can1/mac64/fxta_in1", "can1/mac64/fxta_in2", false},  // 64 and above never cached
      {"fxta_local1", "fxta_local2", false},                   // no address: 255
  };
  ZelFxDevManager::ListRemove(&a);  // a fresh manager answers each case
  for (Case const& c : cases) {
    FakeManager a2{"fxtA2", "fxta_"};
    ZelDevice* first = ZelDevice::FindOrCreate(dstr(c.first));
    ASSERT_NE(first, nullptr) << c.first;
    EXPECT_EQ(a2.made.size(), 1u);
    int const bBefore = b.calls.load();
    ZelDevice* second = ZelDevice::FindOrCreate(dstr(c.second));
    ASSERT_NE(second, nullptr) << c.second;
    EXPECT_STREQ(second->Name(), c.second);
    EXPECT_EQ(b.calls.load() == bBefore, c.targeted) << c.second;
    // Known devices come from the registry without asking anybody.
    int const aBefore = a2.calls.load();
    EXPECT_EQ(ZelDevice::FindOrCreate(dstr(c.first)), first);
    EXPECT_EQ(a2.calls.load(), aBefore);
  }
}

TEST_F(FxManagerTest, ListOrderAndNames) {
  FakeManager head{"fxt_head", "fxth_", true};
  FakeManager tail{"fxt_a_very_long_manager_name", "fxtt_"};
  EXPECT_EQ(ZelFxDevManager::Next(nullptr), &head);
  EXPECT_STREQ(tail.Name(), "fxt_a_very_long");  // 15 characters
  const ZelFxDevManager* last = nullptr;
  std::vector<const ZelFxDevManager*> order;
  for (const ZelFxDevManager* m = ZelFxDevManager::Next(nullptr); m != nullptr;
       m = ZelFxDevManager::Next(m)) {
    order.push_back(m);
    last = m;
  }
  EXPECT_EQ(last, &tail);
  // b before a, as they joined.
  auto pos = [&](const ZelFxDevManager* m) {
    for (size_t i = 0; i < order.size(); ++i)
      if (order[i] == m) return i;
    return order.size();
  };
  EXPECT_LT(pos(&b), pos(&a));
  // The head manager is asked first: a name both could make goes to it.
  ZelDevice* d = ZelDevice::FindOrCreate(dstr("fxth_fxta_x"));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(head.made.size(), 1u);
  EXPECT_TRUE(a.made.empty());
}

TEST_F(FxManagerTest, NamesNoManagerMayMakeAskNobody) {
  std::string const tooLong = "fxta_" + std::string(ZelDevice::NameMax, 'x');
  // Nor a name that would put control bytes on a terminal.
  for (const char* n : {"", tooLong.c_str(), "fxta_V\x1b]0;X\x07", "fxta_W\xc2\x9b" "31m", "fxta_\x9b", "fxta_Y\x7f\x08Z",
                        "fxta_\t"}) {
    EXPECT_EQ(ZelDevice::FindOrCreate(dstr(n)), nullptr);
    EXPECT_EQ(a.calls.load(), 0) << n;
  }
  EXPECT_EQ(ZelDevice::FindOrCreate(dstr("fxt_nobody")), nullptr);
  EXPECT_GE(a.calls.load(), 1);
}

TEST_F(FxManagerTest, ManagerMayLookUpItsOwnDevicesWhileCreating) {
  ZelDevice* p = ZelDevice::FindOrCreate(dstr("fxta_parent"));
  ASSERT_NE(p, nullptr);
  EXPECT_NE(ZelDevice::FindExisting("fxta_child"), nullptr);
}

ZelDevice* gProxy = nullptr;
int gProxyCalls = 0;
ZelDevice* ProxyHandler(const dstr&) {
  ++gProxyCalls;
  return gProxy;
}
bool LoadingHandler(int, const char*) { return true; }

TEST_F(FxManagerTest, FindExtensionIsLastAndWorkersSkipItWhileLoading) {
  ZelDevice proxy(dstr("fxt_proxy~"), false, 3, 0);  // never registered
  gProxy = &proxy;
  EXPECT_EQ(ZelDevice::FindOrCreate(dstr("can1/mac9/remote")), nullptr);  // no handler
  ZelFxDevManager::SetFindExHandler(ProxyHandler);
  struct Case {
    bool loading;
    bool delegate;
    bool proxied;
  } const cases[] = {
      {false, false, true}, {false, true, true}, {true, false, true}, {true, true, false}};
  for (Case const& c : cases) {
    ZelFxDevManager::SetTimeoutHandler(c.loading ? LoadingHandler : nullptr);
    tDelegate = c.delegate;
    gProxyCalls = 0;
    EXPECT_EQ(ZelDevice::FindOrCreate(dstr("can1/mac9/remote")), c.proxied ? &proxy : nullptr)
        << c.loading << c.delegate;
    EXPECT_EQ(gProxyCalls, c.proxied ? 1 : 0);
    tDelegate = false;
  }
  // Devices that managers make never reach the extension.
  gProxyCalls = 0;
  EXPECT_NE(ZelDevice::FindOrCreate(dstr("fxtb_local")), nullptr);
  EXPECT_EQ(gProxyCalls, 0);
  gProxy = nullptr;
}

TEST_F(FxManagerTest, WorkersSkipABusyManagerOthersWaitForIt) {
  ZelDevice* slow = nullptr;
  std::thread creator([&] { slow = ZelDevice::FindOrCreate(dstr("fxta_slow")); });
  ASSERT_TRUE(zeltest::WaitUntil([&] { return a.inSlow.load(); }));

  // A protocol worker is not held up: A is skipped, B still answers.
  tDelegate = true;
  int const aCalls = a.calls.load();
  EXPECT_EQ(ZelDevice::FindOrCreate(dstr("fxta_other")), nullptr);
  EXPECT_NE(ZelDevice::FindOrCreate(dstr("fxtb_other")), nullptr);
  EXPECT_EQ(a.calls.load(), aCalls);
  tDelegate = false;

  // Any other thread waits for A and then gets its device.
  ZelDevice* waited = nullptr;
  std::atomic<bool> waiterDone{false};
  std::thread waiter([&] {
    waited = ZelDevice::FindOrCreate(dstr("fxta_other"));
    waiterDone = true;
  });
  EXPECT_FALSE(waiterDone.load());
  a.release = true;
  creator.join();
  waiter.join();
  ASSERT_NE(slow, nullptr);
  ASSERT_NE(waited, nullptr);
  EXPECT_STREQ(waited->Name(), "fxta_other");
}

TEST(FxAddressTest, PortAndNodeFromTheName) {
  struct Case {
    const char* name;
    uint16_t port;
    uint8_t mac;
  } const cases[] = {
      {"can1/mac12/in1", 1, 12},   {"CAN2/MAC3/x", 2, 3},        {"in1", 1, 255},
      {"mac7/x", 1, 7},            {"can3/x", 3, 255},           {"can/mac5/x", 1, 255},
      {"can1mac5/x", 1, 255},      {"can1/mac300/x", 1, 255},    {"can70000/mac5/x", 1, 255},
      {"can0/mac0/x", 0, 0},       {"can1/mac-3/x", 1, 255},     {"", 1, 255},
      {"can65535/mac63/", 65535, 63},
      {"can99999999999999999999/mac5/x", 1, 255},  // huge numbers do not wrap
  };
  for (Case const& c : cases) {
    uint16_t port = 0;
    uint8_t mac = 0;
    ZelFxDevManager::ParseAddress(c.name, &port, &mac);
    EXPECT_EQ(port, c.port) << c.name;
    EXPECT_EQ(mac, c.mac) << c.name;
  }
}

}  // namespace
