// Signal subscriptions behind the handle table: the source subscription of
// a local signal follows its first and last subscriber, remote
// subscriptions are kept in step by the background job (stepped by hand),
// a lost server frees its records and slots, and a lost client has its
// subscriptions cleaned up.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "OS/alarm.h"
#include "OS/clock.h"
#include "Zel4/Dev/zeldevice.h"
#include "Zel4/Qal/qalsubscr.h"
#include "Zel4/Sup/connect.h"
#include "tests/Zel4/Qal/fake_sender.h"
#include "tests/Zel4/Qal/qal_fakes.h"
#include "tests/support/wait_until.h"

namespace {

// Signals 1..4; 3 and 4 readable, so polled links can be made.
class Meter : public ZelDevice {
 public:
  // The 4 gives the meter signals 1..4, so signal 5 is past the last one and signal 4 is the
  // highest that can be subscribed.
  explicit Meter(const char* name) : ZelDevice(dstr(name), false, 4, 0) {}
  ~Meter() override { Retire(); }
  // Signals 3 and 4 both report the same value, so one write in Change() shows on both; every
  // other signal, including the ones used to make a subscription fail, is left to ZelDevice::Read.
  bool Read(int sig, double* v) const override {
    if (sig == 3 || sig == 4) {
      *v = value;
      return true;
    }
    return ZelDevice::Read(sig, v);
  }
  // Starts at 1.0; Change() overwrites it before each polled pass.
  std::atomic<double> value{1.0};
};

// What the signal links hand to the data multicast.
struct Appended {
  uint16_t id;
  double value;
};
// Guards gAppended, which RecordAppend fills and TakeAppended empties.
Mutex gAppendLock;
std::vector<Appended> gAppended;
// Installed as the multicast append hook; only the id and the value are kept, and the bool and the
// second uint16_t are dropped.
void RecordAppend(uint16_t id, double value, bool, uint16_t) {
  std::lock_guard<Mutex> g(gAppendLock);
  gAppended.push_back({id, value});
}
// Swapping with an empty vector under the lock returns exactly what was appended since the
// previous call and leaves the record empty for the next step.
std::vector<Appended> TakeAppended() {
  std::lock_guard<Mutex> g(gAppendLock);
  std::vector<Appended> out;
  out.swap(gAppended);
  return out;
}

// A null text means success and becomes "", so results compare directly against string literals.
std::string Err(qal_err e) { return e.text() != nullptr ? e.text() : ""; }

// Only the addresses of these ints are used, as keys for two distinct subscribers; their values
// are never read.
int gClientA, gClientB;   // local subscribers stand for clients by address

class Subscr : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hook goes in before anything subscribes, and TakeAppended then drops whatever earlier
    // tests left behind.
    SignalLink::SetMcastAppend(&RecordAppend);
    TakeAppended();
    // Registers the meter in the handle table; every test below addresses its signals as handle |
    // signal.
    handle = ZelDevMap::find_or_create(&meter);
    ASSERT_NE(handle, 0);
  }
  void TearDown() override {
    // Both hooks are reset, because the Remote fixture replaces the remote subscribe function as
    // well.
    SignalLink::SetMcastAppend(nullptr);
    ZelDevMap::SetRemoteSubscribe(nullptr);
  }
  // A change of the meter's signal 3 as the polled pass sees it.
  std::vector<Appended> Change(double v) {
    meter.value = v;
    // The polled pass reads signal 3 through Read and hands any change to RecordAppend; the result
    // lists only what this pass produced.
    Connection::MonitorPolled();
    return TakeAppended();
  }

  Meter meter{"SbMeter"};
  QalSignalHandle handle = 0;
};

TEST_F(Subscr, SourceSubscriptionFollowsTheFirstAndLastClient) {
  ASSERT_EQ(Err(ZelDevMap::Subscribe(&gClientA, handle, 3, true)), "");
  // The first subscriber makes the link report its present value at once.
  auto first = TakeAppended();
  ASSERT_EQ(first.size(), 1u);
  // The signal number sits in the low bits of the id, as with 0x140 | 3 = 0x143 in the translation
  // test.
  EXPECT_EQ(first[0].id, handle | 3);
  ASSERT_EQ(Err(ZelDevMap::Subscribe(&gClientB, handle, 3, true)), "");
  EXPECT_EQ(TakeAppended().size(), 1u) << "the second client gets the present value too";
  EXPECT_TRUE(ClientSubscription::IsSubscribed(handle, 3));

  ASSERT_EQ(Err(ZelDevMap::Subscribe(&gClientA, handle, 3, false)), "");
  EXPECT_EQ(Change(2.0).size(), 1u) << "one client still subscribed";
  EXPECT_TRUE(ClientSubscription::IsSubscribed(handle, 3));

  ASSERT_EQ(Err(ZelDevMap::Subscribe(&gClientB, handle, 3, false)), "");
  EXPECT_TRUE(Change(3.0).empty()) << "the last client left: the source stops";
  // After the last unsubscribe, the handle and signal pair is no longer known as subscribed.
  EXPECT_FALSE(ClientSubscription::IsSubscribed(handle, 3));
  // The signal record went back to the free list.
  EXPECT_EQ(ClientSubscription::SignalListInfoGet().inuse, 0u);
}

TEST_F(Subscr, RefusesWhatCouldNeverBeSent) {
  struct Case {
    const char* what;
    QalSignalHandle handle;
    int signal;
    const char* err;
  } const cases[] = {
      {"signal 32 has no bit", handle, 32, "invalid signal (devmap)"},
      {"signal 40 of a 0-based handle", handle, 40, "invalid signal (devmap)"},
      {"past the device's last signal", handle, 5, "invalid signal (devmap)"},
      {"negative signal", handle, -1, "invalid signal (devmap)"},
      {"empty slot", static_cast<QalSignalHandle>(handle + 32 * 100), 1, "invalid devdef (devmap)"},
      {"no device below 32", 5, 1, "invalid devdef (devmap)"},
      {"last signal is fine", handle, 4, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Err(ZelDevMap::Subscribe(&gClientA, c.handle, c.signal, true)), c.err);
  }
  // Only the final "last signal is fine" case succeeded, so gClientA holds exactly one signal.
  EXPECT_EQ(ClientSubscription::SignalsOf(&gClientA), 1u);
}

// ---------------------------------------------------------------- remote

struct RemoteCall {
  uint8_t server;
  QalSignalHandle handle;
  int signal;
  bool on;
};
// Every call FakeRemote receives, in order, for checking server, handle, signal and direction.
std::vector<RemoteCall> gRemoteCalls;
int gRemoteFailures = 0;
// The first gRemoteFailures calls fail with a transmission error and count it down; later calls
// succeed.
qal_err FakeRemote(uint8_t server, QalSignalHandle handle, int signal, bool on) {
  gRemoteCalls.push_back({server, handle, signal, on});
  if (gRemoteFailures > 0) {
    --gRemoteFailures;
    return "cmd transmission failed";
  }
  return nullptr;
}

class Remote : public Subscr {
 protected:
  void SetUp() override {
    Subscr::SetUp();
    // With manual dispatch the background job runs only when Step calls RunDue, which makes its
    // timing exact.
    AlarmJob::ManualDispatch(true);
    gRemoteCalls.clear();
    gRemoteFailures = 0;
    ZelDevMap::SetRemoteSubscribe(&FakeRemote);
    // The path's first hop is 3, and that is the server the remote calls are addressed to.
    uint8_t hops[] = {3, 7, 0};
    path = QalPath(hops, 0);
    // Stands for the server's handle 0x140 with 6 signals; the translation test accepts
    // 0x140..0x146 and no more.
    proxy = RemoteDev::FindOrCreateProxy(path, 0x140, 6);
    ASSERT_NE(proxy, 0);
  }
  void TearDown() override {
    unsigned d = 0, s = 0;
    // Frees the record and its slot even when a test did not; the counts are not needed here.
    ZelDevMap::RemoteServerLost(path, &d, &s);
    AlarmJob::ManualDispatch(false);
    Subscr::TearDown();
  }
  // Moves the clock on by ms and runs the background job when due.
  void Step(uint32_t ms) {
    // The clock moves first, so RunDue sees the new time and runs every job that has come due by
    // then.
    linuxHlpClockAdvanceMs(ms);
    AlarmTask::RunDue(AlarmJobPriLo, linuxHlpClockMs());
  }
  // Holds the clock that linuxHlpClockAdvanceMs moves for the duration of each test.
  qaltest::ManualClock clock;
  QalPath path;
  QalSignalHandle proxy = 0;
};

TEST_F(Remote, FailingSubscriptionIsRetriedEverySecond) {
  RemoteDev* rec = RemoteDev::FindOrCreate(path, 0x140, 0);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(RemoteDev::FindOrCreateProxy(path, 0x140, 6), proxy) << "one slot per record";
  // With two failures the calls land at 50 ms (fails), 1050 ms (fails) and 2050 ms (succeeds),
  // which the steps below trace: 49 + 1, then 999 + 1, then 1000.
  gRemoteFailures = 2;
  ASSERT_EQ(Err(ZelDevMap::Subscribe(&gClientA, proxy, 2, true)), "");
  Step(49);
  EXPECT_TRUE(gRemoteCalls.empty()) << "sent 50 ms after the change";
  Step(1);
  ASSERT_EQ(gRemoteCalls.size(), 1u);
  EXPECT_EQ(gRemoteCalls[0].server, 3) << "the first hop of the record's path";
  EXPECT_EQ(gRemoteCalls[0].handle, 0x140);
  EXPECT_EQ(gRemoteCalls[0].signal, 2);
  EXPECT_TRUE(gRemoteCalls[0].on);
  Step(999);
  EXPECT_EQ(gRemoteCalls.size(), 1u);
  Step(1);
  EXPECT_EQ(gRemoteCalls.size(), 2u);
  Step(1000);
  EXPECT_EQ(gRemoteCalls.size(), 3u);
  // Once a send succeeds, the record's done mask equals its wanted mask, and for signal 2 that is
  // 1 << 2 = 4.
  EXPECT_EQ(rec->Done(), rec->Wanted());
  EXPECT_EQ(rec->Wanted(), 1u << 2);
  Step(5000);
  EXPECT_EQ(gRemoteCalls.size(), 3u) << "in step: no further pass";

  // The last client leaving ends the remote subscription.
  ASSERT_EQ(Err(ZelDevMap::Subscribe(&gClientA, proxy, 2, false)), "");
  Step(50);
  ASSERT_EQ(gRemoteCalls.size(), 4u);
  EXPECT_FALSE(gRemoteCalls[3].on);
  // The off call clears the done mask, so the record holds no remote subscription.
  EXPECT_EQ(rec->Done(), 0u);
}

// A subscription made while a pass sends leaves the pass incomplete; the
// retry brings it in step.
QalSignalHandle gProxyForChange = 0;
qal_err ChangingRemote(uint8_t server, QalSignalHandle handle, int signal, bool on) {
  gRemoteCalls.push_back({server, handle, signal, on});
  // Subscribing during the first call changes the wanted set in the middle of a pass.
  if (gRemoteCalls.size() == 1) ZelDevMap::Subscribe(&gClientB, gProxyForChange, 4, true);
  return nullptr;
}

TEST_F(Remote, ChangeDuringPassIsRetried) {
  gProxyForChange = proxy;
  ZelDevMap::SetRemoteSubscribe(&ChangingRemote);
  ASSERT_EQ(Err(ZelDevMap::Subscribe(&gClientA, proxy, 1, true)), "");
  // The first pass reports that it is not in step, because signal 4 became wanted while it was
  // sending.
  EXPECT_TRUE(RemoteDev::UpdatePass() == false);
  ASSERT_EQ(gRemoteCalls.size(), 1u);
  // The retry sends only signal 4, since signal 1 was already done by the first pass.
  EXPECT_TRUE(RemoteDev::UpdatePass());
  ASSERT_EQ(gRemoteCalls.size(), 2u);
  EXPECT_EQ(gRemoteCalls[1].signal, 4);
}

TEST_F(Remote, TranslatesHandlesOfTheServer) {
  int sig = -1;
  EXPECT_EQ(ZelDevMap::translate(3, 0x143, &sig), proxy);
  // The signal is the offset from the server's base handle: 0x143 - 0x140 = 3.
  EXPECT_EQ(sig, 3);
  EXPECT_EQ(ZelDevMap::translate(3, 0x146, &sig), proxy) << "up to the signal count";
  // 0x147 would be a seventh signal and 0x13F lies below the base, so neither maps to the proxy.
  EXPECT_EQ(ZelDevMap::translate(3, 0x147, &sig), 0);
  EXPECT_EQ(ZelDevMap::translate(3, 0x13F, &sig), 0);
  EXPECT_EQ(ZelDevMap::translate(4, 0x143, &sig), 0) << "another server";
  // Server 0 is this node, so the handle comes back as given and the signal is still worked out
  // from it.
  EXPECT_EQ(ZelDevMap::translate(0, 0x143, &sig), 0x143) << "this node: the handle itself";
  EXPECT_EQ(sig, 3);
}

TEST_F(Remote, LostServerFreesRecordsSlotsAndSubscriptions) {
  ASSERT_EQ(Err(ZelDevMap::Subscribe(&gClientA, proxy, 1, true)), "");
  // Signal 5 is valid here because the proxy was made with 6 signals, unlike the 4 of the local
  // meter.
  ASSERT_EQ(Err(ZelDevMap::Subscribe(&gClientA, proxy, 5, true)), "");
  // A device behind another server stays.
  uint8_t other[] = {4, 0};
  QalSignalHandle const kept = RemoteDev::FindOrCreateProxy(QalPath(other, 0), 0x60, 2);
  ASSERT_NE(kept, 0);
  uint8_t lost[] = {3, 0};
  unsigned devices = 0, signals = 0;
  // The lost path {3} matches the record whose path starts with hop 3, so one device and its two
  // subscribed signals are freed, while the device behind server 4 stays.
  ZelDevMap::RemoteServerLost(QalPath(lost, 0), &devices, &signals);
  EXPECT_EQ(devices, 1u);
  EXPECT_EQ(signals, 2u);
  EXPECT_EQ(ZelDevMap::remote(proxy), nullptr);
  EXPECT_EQ(ZelDevMap::translate(3, 0x141, nullptr), 0);
  EXPECT_FALSE(ClientSubscription::IsSubscribed(proxy, 1));
  EXPECT_EQ(ClientSubscription::SignalsOf(&gClientA), 0u);
  EXPECT_EQ(Err(ZelDevMap::Subscribe(&gClientA, proxy, 1, true)), "invalid devdef (devmap)");
  EXPECT_NE(ZelDevMap::remote(kept), nullptr);
  // The slot and the record are taken again by the next device.
  usage const before = RemoteDev::Usage();
  uint8_t again[] = {5, 0};
  QalSignalHandle const next = RemoteDev::FindOrCreateProxy(QalPath(again, 0), 0x80, 3);
  // The next proxy gets the freed slot back, and the unchanged allocation count shows the freed
  // record was reused too.
  EXPECT_EQ(next, proxy);
  EXPECT_EQ(RemoteDev::Usage().allocated, before.allocated);
  // TearDown frees only the fixture's path, so the two other servers are dropped here.
  ZelDevMap::RemoteServerLost(QalPath(other, 0), nullptr, nullptr);
  ZelDevMap::RemoteServerLost(QalPath(again, 0), nullptr, nullptr);
}

// ---------------------------------------------------------------- clients

TEST_F(Subscr, LostClientIsCleanedUpOnTheWorker) {
  qaltest::FakeServer server;
  QalClientConnection* client = server.ConnectClient(4000, 9);
  ASSERT_NE(client, nullptr);
  // The baseline reference count, used to see the clean-up take a reference and later to see all
  // references gone.
  int const refs = client->RefCount();
  zeltest::FakeSender notAClient;
  // A sender that is not a client connection is refused before any record is made.
  EXPECT_EQ(Err(QalClientSubscribe(notAClient, handle, 3, true)), "invalid client");
  ASSERT_EQ(Err(QalClientSubscribe(*client, handle, 3, true)), "");
  ASSERT_EQ(Err(QalClientSubscribe(*client, handle, 4, true)), "");
  EXPECT_EQ(ClientSubscription::SignalsOf(client), 2u);
  EXPECT_EQ(ClientSubscription::ClientListInfoGet().inuse, 1u);
  EXPECT_TRUE(ClientSubscription::IsSubscribed(&server, handle, 3));
  TakeAppended();

  // The transport forgets the silent client.
  server.ForgetClient(*client, 0);
  // The clean-up runs on a worker and has taken a reference, so the record stays valid until it
  // finishes.
  EXPECT_GT(client->RefCount(), refs) << "the clean-up holds the record";
  EXPECT_TRUE(zeltest::WaitUntil([&] { return ClientSubscription::ClientListInfoGet().inuse == 0; }));
  qaltest::DrainWorkers();
  EXPECT_EQ(ClientSubscription::SignalsOf(client), 0u);
  EXPECT_FALSE(ClientSubscription::IsSubscribed(handle, 3));
  EXPECT_TRUE(Change(7.0).empty()) << "the source subscription ended";
  EXPECT_TRUE(zeltest::WaitUntil([&] {
    // References come back asynchronously, so forgotten clients are released again on each poll
    // until the count reaches zero.
    QalServer::ReleaseForgottenClients();
    return client->RefCount() == 0;
  })) << "the clean-up and the removal gave their references back";

  // A removed client's late request is refused.
  EXPECT_EQ(Err(QalClientSubscribe(*client, handle, 3, true)), "invalid client");
}

// A subscription that fails leaves no record behind, whether the client
// had none before or others already.
TEST_F(Subscr, FailedSubscriptionLeavesNoRecord) {
  qaltest::FakeServer server;
  QalClientConnection* client = server.ConnectClient(4001, 9);
  ASSERT_NE(client, nullptr);
  struct Case {
    const char* what;
    QalSignalHandle handle;
    int signal;
    const char* err;
  } const cases[] = {
      {"unreadable signal", handle, 1, "local subscribe failed (devmap)"},
      {"signal beyond the device's", handle, 5, "invalid signal (devmap)"},
      {"signal without a bit", handle, 40, "invalid signal (devmap)"},
      {"no such device", static_cast<QalSignalHandle>(0x7FE0), 3, "invalid devdef (devmap)"},
  };
  // The failures are run twice, once with no record for the client and once with an existing one,
  // and each run must leave the counts unchanged.
  for (bool withOther : {false, true}) {
    if (withOther) {
      ASSERT_EQ(Err(QalClientSubscribe(*client, handle, 3, true)), "");
    }
    usage const clients = ClientSubscription::ClientListInfoGet();
    usage const sigs = ClientSubscription::SignalListInfoGet();
    unsigned const signals = ClientSubscription::SignalsOf(client);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (withOther ? ", another subscribed" : ""));
      EXPECT_EQ(Err(QalClientSubscribe(*client, c.handle, c.signal, true)), c.err);
      EXPECT_EQ(ClientSubscription::ClientListInfoGet().inuse, clients.inuse);
      EXPECT_EQ(ClientSubscription::SignalListInfoGet().inuse, sigs.inuse);
      EXPECT_EQ(ClientSubscription::SignalsOf(client), signals);
    }
  }
  // The subscription made for the second round survived every failed attempt.
  EXPECT_TRUE(ClientSubscription::IsSubscribed(handle, 3));
  server.ForgetClient(*client, 0);
  EXPECT_TRUE(zeltest::WaitUntil([&] { return ClientSubscription::ClientListInfoGet().inuse == 0; }));
  qaltest::DrainWorkers();
}

// More clients lost at once than the delegate rings hold, while the high
// worker is held: every one is cleaned up once the worker goes on.
TEST_F(Subscr, ManyClientsLostAtOnceAreAllCleanedUp) {
  // Drains first, so no leftover work from earlier tests sits in the worker rings.
  qaltest::DrainWorkers();
  qaltest::FakeServer server("many");
  server.SetClientLimits(0, 0);
  constexpr int Clients = 400;
  std::vector<QalClientConnection*> made;
  for (int i = 0; i < Clients; ++i) {
    made.push_back(server.ConnectClient(5000 + i, 7));
    ASSERT_EQ(Err(QalClientSubscribe(*made.back(), handle, 3, true)), "");
  }
  EXPECT_EQ(ClientSubscription::ClientListInfoGet().inuse, static_cast<uint32_t>(Clients));
  // Static so that the captureless lambda passed to QalDelegate can read it.
  static std::atomic<bool> hold;
  hold = true;
  // Blocks the high worker until hold is cleared, so each lost client's clean-up has to queue
  // behind it.
  ASSERT_TRUE(QalDelegate(
      [](void*) {
        while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      },
      nullptr, 0, true));
  for (QalClientConnection* c : made) server.ForgetClient(*c, 0);
  // With 400 losses queued behind the blocked worker, some delegations were dropped, yet every
  // client must still be cleaned up.
  EXPECT_GT(QalDelegateDropped(true), 0u) << "the high ring ran full";
  hold = false;
  // After the worker is released, the pending lost-client count falls to zero, and only then are
  // the lists checked.
  EXPECT_TRUE(zeltest::WaitUntil([&] { return QalClientConnection::LostPending() == 0; }));
  qaltest::DrainWorkers();
  EXPECT_EQ(ClientSubscription::ClientListInfoGet().inuse, 0u);
  EXPECT_EQ(ClientSubscription::SignalListInfoGet().inuse, 0u);
  EXPECT_FALSE(ClientSubscription::IsSubscribed(handle, 3));
  EXPECT_TRUE(zeltest::WaitUntil([&] {
    QalServer::ReleaseForgottenClients();
    for (QalClientConnection* c : made)
      if (c->RefCount() != 0) return false;
    return true;
  }));
}

}  // namespace
