// The explicit-message client between two DeviceNet stacks on one simulated
// bus: the server node (MAC 1) and the client node (MAC 2), plus a spy port
// on the bus that sees every frame and can speak for a node that is gone.
//
// Time: the manual clock runs; a call of the client runs on a thread of its
// own and the clock moves on to the next deadline only once the bus and
// both stacks' mailboxes have been quiet for a while, so a reply that is on
// its way is never overtaken by a time-out. Alarm jobs are not dispatched:
// no watchdog ends a connection behind a test's back.
//
// Expected identifiers: group 1 = message x 64 + MAC, so the poll response
// of MAC 1 is 15 x 64 + 1 = 0x3C1.
#include "DEVNET/expclient.h"

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CAN/can.h"
#include "DEVNET/connection.h"
#include "DEVNET/devicenet.h"
#include "DEVNET/devnet.h"
#include "DEVNET/identity.h"
#include "DEVNET/ucmm.h"
#include "OS/clock.h"
#include "OS/platform/canport.h"
#include "tests/DEVNET/dn_fixture.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/wait_until.h"

namespace expclient_test {

using dntest::Bytes;
using zelplat::CanFrame;
using zelplat::CanPort;
using zelplat::CanRecv;

constexpr uint8_t kServerMac = 1;
constexpr uint8_t kClientMac = 2;
constexpr uint16_t kDataClass = 0x64;

// Attribute n (1 .. 40) is n bytes: n, n+1, ...
class SizedObject final : public ASC {
 public:
  explicit SizedObject(uint16_t network) : ASC(network, kDataClass, 1) {}
  DeviceNetResult GetAttributeSingle(uint8_t attribute, uint8_t* buffer, uint16_t* length) override {
    if (attribute == 0 || attribute > 40) return dn::kAttributeNotSupported;
    if (*length < attribute) return dn::kReplyDataTooLarge;
    for (uint8_t i = 0; i < attribute; ++i) buffer[i] = static_cast<uint8_t>(attribute + i);
    *length = attribute;
    return dn::kSuccess;
  }
  DeviceNetResult SetAttributeSingle(uint8_t, uint8_t const*, uint16_t) override { return dn::kSuccess; }
};

Bytes Sized(uint8_t n) {
  Bytes b;
  for (uint8_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(n + i));
  return b;
}

class ExpClientTest : public dntest::ManualTime {
 protected:
  void SetUp() override {
    ManualTime::SetUp();
    ASSERT_FALSE(scratch.path.empty());
    bus = scratch.path + "/bus";
    clientCan = std::make_unique<CanSockContr>(bus.c_str());
    spy = CanPort::Open(bus.c_str(), nullptr);
    ASSERT_NE(spy, nullptr);
    LED& no = LED::NoLed();
    client = std::make_unique<Devnet>(clientParams, *clientCan, -1, true, no, no, no, no, 1);
    localObject = std::make_unique<SizedObject>(client->Number());
    localObject->Publish();
    ASSERT_NO_FATAL_FAILURE(StartServer());
  }
  // The server node with its data object (again, after OpenThenRemoveServer),
  // once it and the client are on line.
  void StartServer() {
    if (!server) serverCan = std::make_unique<CanSockContr>(bus.c_str());
    LED& no = LED::NoLed();
    server = std::make_unique<Devnet>(serverParams, *serverCan, -1, true, no, no, no, no, 1);
    object = std::make_unique<SizedObject>(server->Number());
    object->Publish();
    // The duplicate MAC id checks: the clock moves in small steps, so a
    // check task that starts late still sees its whole wait.
    ASSERT_TRUE(zeltest::WaitUntil([&] {
      if (server->DeviceNet().OnLine() && client->DeviceNet().OnLine()) return true;
      if (Quiet()) linuxHlpClockAdvanceMs(10);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return false;
    }));
    Drain();
  }
  void TearDown() override {
    if (exp && exp->IsOpen()) {
      uint8_t g, a;
      Pump([&] { return exp->Close(&g, &a); });
    }
    exp.reset();
    // The stacks first: their connections may still use the objects.
    client.reset();
    server.reset();
    localObject.reset();
    object.reset();
    ManualTime::TearDown();
  }

  bool Quiet() const {
    return (!server || server->Connections().PendingEvents() == 0) && client->Connections().PendingEvents() == 0;
  }
  // Runs call on a thread of its own; every frame on the bus goes to
  // onFrame (and into seen); the clock moves on only while all is quiet.
  template <class F>
  auto Pump(F call, std::function<void(CanFrame const&)> const& onFrame = {}) -> decltype(call()) {
    return dntest::PumpWhileQuiet(call, [&] {
      CanFrame f;
      if (spy->Receive(&f, 10) != CanRecv::kFrame) return false;
      seen.push_back(f);
      if (onFrame) onFrame(f);
      return true;
    }, [&] { return Quiet(); });
  }
  void Drain() {
    CanFrame f;
    while (spy->Receive(&f, 20) == CanRecv::kFrame) {
    }
    seen.clear();
  }
  int Open(MsgGroup const& groups, uint16_t rate, uint8_t* choice = nullptr) {
    if (!exp) exp = std::make_unique<EXP_CONNECTION_CLIENT>(client->Number());
    return Pump([&] { return exp->open_request(kServerMac, groups, {}, rate, choice); });
  }
  struct Result {
    int r;
    uint8_t general, additional;
    Bytes reply;
  };
  Result Get(uint16_t cls, uint16_t inst, uint8_t attribute, uint16_t capacity,
             std::function<void(CanFrame const&)> const& onFrame = {}) {
    Result res{0, 0xAB, 0xCD, {}};
    uint8_t buf[64];
    uint16_t len = capacity;
    res.r = Pump([&] { return exp->transmit_exp(dn::kGetAttributeSingle, cls, inst, &attribute, 1, buf, &len,
                                                &res.general, &res.additional); },
                 onFrame);
    if (res.r == 0) res.reply.assign(buf, buf + len);
    return res;
  }
  uint16_t RemoteInstance() {
    return exp->LocalConnection() ? exp->LocalConnection()->RemoteInstance() : 0;
  }
  bool ServerHas(uint16_t instance) {
    std::lock_guard<Mutex> g(server->Connections().ClassLock());
    return server->Connections().Connection(instance) != nullptr;
  }
  // Opens a dynamic explicit connection, notes the id and the header byte
  // of the server's replies from a real reply, then takes the server away:
  // from then on the spy answers in its place (SpyReply).
  void OpenThenRemoveServer(uint16_t rate = 2500) {
    ASSERT_EQ(Open(MsgGroup(3), rate), 0);
    replyId = exp->LocalConnection()->ConsumedConnectionId();
    ASSERT_EQ(Get(kDataClass, 1, 1, 8, [&](CanFrame const& f) {
                if (f.id == replyId) replyHeader = f.data[0];
              }).r,
              0);
    server.reset();
    object.reset();
    Drain();
  }
  // A reply of body (after the header byte) on the server's reply id.
  void SpyReply(Bytes const& body) {
    CanFrame r;
    r.id = replyId;
    r.data[0] = replyHeader;
    for (size_t i = 0; i < body.size(); ++i) r.data[i + 1] = body[i];
    r.len = static_cast<uint8_t>(body.size() + 1);
    EXPECT_TRUE(spy->Send(r));
  }

  ScratchDir scratch{"zel_expclient_"};
  std::string bus;
  IONodeDeviceNetParam serverParams{DN_QAL_DEVICE, kServerMac, 13, 0x043C, "server"};
  IONodeDeviceNetParam clientParams{DN_QAL_DEVICE, kClientMac, 13, 0x043C, "client"};
  std::unique_ptr<CanSockContr> serverCan, clientCan;
  std::unique_ptr<CanPort> spy;
  std::unique_ptr<Devnet> server, client;
  std::unique_ptr<SizedObject> object, localObject;
  std::unique_ptr<EXP_CONNECTION_CLIENT> exp;
  std::vector<CanFrame> seen;
  uint16_t replyId = 0;      // of OpenThenRemoveServer
  uint8_t replyHeader = 0;
};

// ---------------------------------------------------------------- without a connection

TEST_F(ExpClientTest, WithoutAConnectionNothingIsSentAndTheErrorBytesStay) {
  exp = std::make_unique<EXP_CONNECTION_CLIENT>(client->Number());
  uint8_t g = 0xAB, a = 0xCD;
  uint8_t attr = 1, buf[8];
  uint16_t len = sizeof buf;
  EXPECT_EQ(exp->transmit_exp(dn::kGetAttributeSingle, 1, 1, &attr, 1, buf, &len, &g, &a), -1);
  EXPECT_EQ(exp->Close(&g, &a), -1);
  EXPECT_EQ(g, 0xAB);
  EXPECT_EQ(a, 0xCD);
  EXPECT_EQ(exp->RemoteMac(), EXP_CONNECTION_CLIENT::kNoMac);
  // A network without a stack binds to nothing.
  EXP_CONNECTION_CLIENT none(uint16_t{999});
  EXPECT_EQ(none.ConnectionClass(), nullptr);
  EXPECT_EQ(none.UseDevnet(client->Number()), 0);
  EXPECT_EQ(none.ConnectionClass(), &client->Connections());
  EXPECT_EQ(none.UseDevnet(999), -1);
}

// ---------------------------------------------------------------- UCMM open, requests, close

TEST_F(ExpClientTest, OpenThroughTheUcmmReadsTheRemoteIdentityAndCloseDeletesTheRemoteInstance) {
  ASSERT_EQ(Open(MsgGroup(3), 1000), 0);
  uint16_t const remote = RemoteInstance();
  ASSERT_GE(remote, CONNECTION_C::kFirstDynamicInstance);
  ASSERT_TRUE(ServerHas(remote));
  {
    std::lock_guard<Mutex> g(server->Connections().ClassLock());
    EXPECT_EQ(server->Connections().Connection(remote)->ExpectedPacketRate(), 1000);
  }
  EXPECT_EQ(exp->LocalConnection()->ExpectedPacketRate(), 1000);
  // A second open is refused while one is open.
  EXPECT_EQ(Open(MsgGroup(3), 1000), -1);

  // The vendor id of the remote Identity object, as the server reads it.
  uint8_t local[8];
  uint16_t localLen = sizeof local;
  ASSERT_EQ(server->Identity().GetAttributeSingle(1, local, &localLen), dn::kSuccess);
  Result const id = Get(dn::kIdentityClass, 1, 1, 8);
  ASSERT_EQ(id.r, 0);
  EXPECT_EQ(id.reply, Bytes(local, local + localLen));
  EXPECT_EQ(exp->TransferState(), EXP_CONNECTION_CLIENT::kReplyReceived);

  Drain();
  uint8_t g = 0xAB, a = 0xCD;
  EXPECT_EQ(Pump([&] { return exp->Close(&g, &a); }), 0);
  EXPECT_FALSE(exp->IsOpen());
  EXPECT_FALSE(ServerHas(remote));
  // The Delete request: service 0x09 to class 5, the remote instance.
  bool deleteSent = false;
  for (CanFrame const& f : seen)
    if (f.len >= 4 && f.data[1] == dn::kDelete && f.data[2] == dn::kConnectionClass && f.data[3] == remote)
      deleteSent = true;
  EXPECT_TRUE(deleteSent);
  // The client may be opened again.
  EXPECT_EQ(Open(MsgGroup(3), 2500), 0);
}

TEST_F(ExpClientTest, RepliesAreCheckedAgainstTheCallersBuffer) {
  ASSERT_EQ(Open(MsgGroup(3), 2500), 0);
  struct Case {
    char const* what;
    uint8_t attribute;
    uint16_t capacity;
    int r;
    uint8_t general, additional;
  };
  Case const cases[] = {
      {"fits exactly", 4, 4, 0, 0x00, 0xFF},
      {"one byte too long", 5, 4, -1, 0x1F, 0x02},
      {"fragmented reply", 20, 20, 0, 0x00, 0xFF},
      {"error reply of the node", 41, 8, -1, dn::kAttributeNotSupported, 0xFF},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    Result const res = Get(kDataClass, 1, c.attribute, c.capacity);
    EXPECT_EQ(res.r, c.r);
    EXPECT_EQ(res.general, c.general);
    EXPECT_EQ(res.additional, c.additional);
    if (c.r == 0) {
      EXPECT_EQ(res.reply, Sized(c.attribute));
    }
  }
  // With a protocol: the first reply byte is its header, the last its
  // trailer, the rest goes to the caller; the length counts all of them.
  uint8_t proto[2] = {0, 0};
  EXP_USER_PROTOCOL const protocol{0, 1, 0, 1, proto};
  uint8_t attr = 6, buf[8] = {};
  uint16_t len = 4;
  uint8_t g = 0xAB, a = 0xCD;
  ASSERT_EQ(Pump([&] {
              return exp->transmit_exp(dn::kGetAttributeSingle, kDataClass, 1, &attr, 1, buf, &len, &g, &a, &protocol);
            }),
            0);
  EXPECT_EQ(len, 6);
  EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{7, 8, 9, 10}));
  EXPECT_EQ(proto[0], 6);
  EXPECT_EQ(proto[1], 11);
}

// The server is gone; the spy answers in its place on the client's
// consumed id.
TEST_F(ExpClientTest, MalformedRepliesAndTheTimeOutOfADynamicConnection) {
  ASSERT_NO_FATAL_FAILURE(OpenThenRemoveServer());
  uint16_t const local = exp->LocalConnection()->InstanceNo();

  struct Case {
    char const* what;
    Bytes reply;   // after the header byte; empty: none
    uint8_t general, additional, state;
  };
  Case const cases[] = {
      {"error reply of 2 bytes", {0x94, 0x08}, 0x1F, 0x02, EXP_CONNECTION_CLIENT::kReplyMalformed},
      {"error reply of 4 bytes", {0x94, 0x08, 0xFF, 0x00}, 0x1F, 0x02, EXP_CONNECTION_CLIENT::kReplyMalformed},
      {"reply of another service", {0x90, 0x01}, 0x1F, 0x02, EXP_CONNECTION_CLIENT::kReplyMalformed},
      {"error reply", {0x94, 0x16, 0x05}, 0x16, 0x05, EXP_CONNECTION_CLIENT::kErrorReply},
      {"no reply", {}, 0x1F, 0x01, EXP_CONNECTION_CLIENT::kNoReply},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    Result const res = Get(kDataClass, 1, 1, 8, [&](CanFrame const& f) {
      if (f.id == replyId || c.reply.empty()) return;
      SpyReply(c.reply);
    });
    EXPECT_EQ(res.r, -1);
    EXPECT_EQ(res.general, c.general);
    EXPECT_EQ(res.additional, c.additional);
    EXPECT_EQ(exp->TransferState(), c.state);
  }
  // The time-out deleted the dynamic connection here.
  EXPECT_FALSE(exp->IsOpen());
  std::lock_guard<Mutex> g(client->Connections().ClassLock());
  EXPECT_EQ(client->Connections().Connection(local), nullptr);
}

// The semaphore of the responses is shared by all clients: a response that
// reaches another client (whose requester gave up on it) while this one
// waits must neither end this transaction nor take its place.
TEST_F(ExpClientTest, AResponseToAnotherClientDoesNotEndThisTransaction) {
  ASSERT_NO_FATAL_FAILURE(OpenThenRemoveServer());
  EXP_CONNECTION_CLIENT other(client->Number());
  Result const res = Get(kDataClass, 1, 1, 8, [&](CanFrame const& f) {
    if (f.id == replyId) return;
    uint8_t const late[] = {0x8E, 0x77};
    other.response_exp(late, sizeof late);
    SpyReply({0x8E, 0x42});
  });
  EXPECT_EQ(res.r, 0);
  EXPECT_EQ(res.reply, (Bytes{0x42}));
}

// ---------------------------------------------------------------- the server comes on line anew

// A duplicate MAC id check frame on the server's check id, as the spy sends
// it: a request, or a response (the node answers another node's search);
// serial is the sender's serial number.
void SendServerCheck(CanPort& spy, bool response, uint8_t serial = 1) {
  CanFrame f;
  f.id = 0x407 + 8 * kServerMac;
  f.len = 7;
  uint8_t const data[7] = {static_cast<uint8_t>(response ? 0x81 : 0x01), 0xA5, 0x03, serial, 0, 0, 0};
  for (int i = 0; i < 7; ++i) f.data[i] = data[i];
  EXPECT_TRUE(spy.Send(f));
}

// Waits until the client's receive task has dealt with the frames sent
// before: the answer to a check of the client's own MAC id comes after them.
void ClientCaughtUp(CanPort& spy) {
  CanFrame f;
  f.id = 0x407 + 8 * kClientMac;
  f.len = 7;
  uint8_t const data[7] = {0x01, 0xA5, 0x03, 9, 0, 0, 0};
  for (int i = 0; i < 7; ++i) f.data[i] = data[i];
  ASSERT_TRUE(spy.Send(f));
  for (int i = 0; i < 200; ++i)
    if (spy.Receive(&f, 10) == CanRecv::kFrame && f.id == 0x407 + 8 * kClientMac && (f.data[0] & 0x80)) return;
  FAIL() << "the client does not answer a check of its MAC id";
}

// While a request waits for its reply (the rate is long), the server's
// check id carries requests. Two of one sender a check time-out apart that
// nobody answers are the server coming on line anew, which knows the
// connection no more: the wait ends as unanswered one and a half check
// time-outs after the second, and the connection goes. A lone request (a
// search that the server missed), two of different senders, or requests
// that the server answers (another node's search) leave the wait to run
// its time.
TEST_F(ExpClientTest, AServerThatCameOnLineAnewEndsTheWaitForItsReply) {
  struct Case {
    char const* what;
    bool first;          // a request a check time-out before the one during the wait
    uint8_t firstSerial;
    bool answered;
    uint16_t rate;
    uint32_t atLeastMs, belowMs;
  };
  Case const cases[] = {
      {"the server's own check", true, 1, false, 15000, UCMM::kNodeBackMs, UCMM::kNodeBackMs + 500},
      {"a lone request", false, 1, false, 4000, 4000, 4500},
      {"requests of two senders", true, 2, false, 4000, 4000, 4500},
      {"another node's search, answered", true, 1, true, 4000, 4000, 4500},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(OpenThenRemoveServer(c.rate));
    if (c.first) {
      SendServerCheck(*spy, false, c.firstSerial);
      if (c.answered) SendServerCheck(*spy, true);
      ASSERT_NO_FATAL_FAILURE(ClientCaughtUp(*spy));
      linuxHlpClockAdvanceMs(UCMM::kCheckTimeoutMs);
    }
    bool sent = false;
    uint32_t const start = linuxHlpClockMs();
    Result const res = Get(kDataClass, 1, 1, 8, [&](CanFrame const& f) {
      if (sent || f.id == replyId) return;
      // The request is on the bus.
      sent = true;
      SendServerCheck(*spy, false);
      if (c.answered) SendServerCheck(*spy, true);
    });
    uint32_t const took = linuxHlpClockMs() - start;
    EXPECT_EQ(res.r, -1);
    EXPECT_EQ(res.general, EXP_CONNECTION_CLIENT::kOwnGeneral);
    EXPECT_EQ(res.additional, EXP_CONNECTION_CLIENT::kNoReplyInTime);
    EXPECT_EQ(exp->TransferState(), EXP_CONNECTION_CLIENT::kNoReply);
    EXPECT_GE(took, c.atLeastMs);
    EXPECT_LT(took, c.belowMs);
    EXPECT_FALSE(exp->IsOpen());
    ASSERT_NO_FATAL_FAILURE(StartServer());
    // The next case's checks are not taken for a second request of these.
    linuxHlpClockAdvanceMs(UCMM::kCheckGapMaxMs + 1);
  }
}

// An open connection to a server that came on line anew is no longer
// usable and closes without a request to the node (which would wait out
// the rate for an answer that never comes).
TEST_F(ExpClientTest, AConnectionToAServerThatCameOnLineAnewClosesWithoutARequest) {
  ASSERT_NO_FATAL_FAILURE(OpenThenRemoveServer(15000));
  EXPECT_TRUE(exp->Usable());
  SendServerCheck(*spy, false);
  ASSERT_NO_FATAL_FAILURE(ClientCaughtUp(*spy));
  linuxHlpClockAdvanceMs(UCMM::kCheckTimeoutMs);
  SendServerCheck(*spy, false);
  ASSERT_TRUE(zeltest::WaitUntil([&] {
    linuxHlpClockAdvanceMs(100);
    return !exp->Usable();
  }));
  EXPECT_TRUE(exp->IsOpen());
  Drain();
  uint8_t g = 0xAB, a = 0xCD;
  uint32_t const start = linuxHlpClockMs();
  EXPECT_EQ(Pump([&] { return exp->Close(&g, &a); }), 0);
  EXPECT_LT(linuxHlpClockMs() - start, 100u);
  EXPECT_TRUE(seen.empty()) << seen.size() << " frames, the first on 0x" << std::hex << seen[0].id;
  EXPECT_FALSE(exp->IsOpen());
}

// ---------------------------------------------------------------- the remote predefined set

TEST_F(ExpClientTest, PredefinedOpenAllocatesTheRemoteSetAndCloseReleasesIt) {
  server->DeviceNet().set_polled_io(2, ASC::path(kDataClass, 1, 2), 2, ASC::path(kDataClass, 1, 2));
  uint8_t choice = DEVICE_NET_O::kChoicePolled;
  ASSERT_EQ(Open(MsgGroup(2), 2500, &choice), 0);
  EXPECT_EQ(choice, 0x03);
  EXPECT_EQ(RemoteInstance(), CONNECTION_O::kExplicitInstance);
  EXPECT_TRUE(server->DeviceNet().Owned());
  EXPECT_EQ(server->DeviceNet().MasterMac(), kClientMac);
  EXPECT_EQ(server->DeviceNet().AllocationChoice(), 0x03);
  // More than explicit messaging on the predefined set: no packet rate.
  EXPECT_EQ(exp->LocalConnection()->ExpectedPacketRate(), 0);

  Drain();
  uint8_t g = 0xAB, a = 0xCD;
  EXPECT_EQ(Pump([&] { return exp->Close(&g, &a); }), 0);
  EXPECT_FALSE(exp->IsOpen());
  // Release of the explicit connection: service 0x4C to class 3, instance 1.
  bool released = false;
  for (CanFrame const& f : seen)
    if (f.len == 5 && f.data[1] == 0x4C && f.data[2] == dn::kDeviceNetClass && f.data[3] == 1 && f.data[4] == 0x01)
      released = true;
  EXPECT_TRUE(released);
  EXPECT_EQ(server->DeviceNet().AllocationChoice() & DEVICE_NET_O::kChoiceExplicit, 0);
}

TEST_F(ExpClientTest, PolledIoOnThePredefinedSetAndCloseThatSendsNothing) {
  server->DeviceNet().set_polled_io(2, ASC::path(kDataClass, 1, 2), 2, ASC::path(kDataClass, 1, 2));
  uint8_t choice = DEVICE_NET_O::kChoicePolled;
  ASSERT_EQ(Open(MsgGroup(2), 2500, &choice), 0);
  EXP_CONNECTION_CLIENT::zov_spec produced, consumed;
  produced.application = ASC::path(kDataClass, 1, 2);
  produced.size = 2;
  consumed.connection = ASC::path(kDataClass, 1, 2);
  consumed.size = 2;
  uint16_t localInstance = 0, producedId = 0;
  int const r = Pump([&] {
    return exp->SetupIO(EXP_CONNECTION_CLIENT::kIoPolled, produced, consumed, 100, 0, false, false, false,
                        &localInstance, &producedId, 0);
  });
  ASSERT_EQ(r, 0);
  EXPECT_EQ(producedId, 0x400 + kServerMac * 8 + 5);   // group 2 message 5 of the server
  {
    std::lock_guard<Mutex> g(client->Connections().ClassLock());
    CONNECTION_O* io = client->Connections().Connection(localInstance);
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->ConsumedConnectionId(), 0x3C1);
  }
  uint16_t const requestId = exp->LocalConnection()->ProducedConnectionId();
  Drain();
  uint8_t g = 0xAB, a = 0xCD;
  EXPECT_EQ(Pump([&] { return exp->Close(&g, &a); }), 0);
  // No request left on the explicit connection (I/O frames may pass).
  for (CanFrame const& f : seen) EXPECT_NE(f.id, requestId);
  EXPECT_FALSE(exp->IsOpen());
  EXPECT_EQ(server->DeviceNet().AllocationChoice(), 0x03);
  CONNECTION_O* io = nullptr;
  {
    std::lock_guard<Mutex> lk(client->Connections().ClassLock());
    io = client->Connections().Connection(localInstance);
  }
  // Found again by its address under the tree and class locks.
  client->Connections().DeleteObject(io);
}

TEST_F(ExpClientTest, ChangeOfStateRefusedIsAskedAgainWithoutIt) {
  // The server offers polled I/O only: change of state is refused.
  server->DeviceNet().set_polled_io(2, ASC::path(kDataClass, 1, 2), 2, ASC::path(kDataClass, 1, 2));
  uint8_t choice = DEVICE_NET_O::kChoicePolled | DEVICE_NET_O::kChoiceCos;
  ASSERT_EQ(Open(MsgGroup(2, 3), 2500, &choice), 0);
  EXPECT_EQ(choice, 0x03);
  std::vector<uint8_t> asked;   // the choice bytes of the allocations, in order
  for (CanFrame const& f : seen)
    if (f.len >= 6 && f.data[1] == 0x4B && f.data[2] == dn::kDeviceNetClass && f.data[5] == kClientMac)
      asked.push_back(f.data[4]);
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked.front(), 0x53);   // change of state asks for acknowledge suppression too
  EXPECT_EQ(asked.back(), 0x03);
  EXPECT_EQ(server->DeviceNet().AllocationChoice(), 0x03);
}

// ---------------------------------------------------------------- remote I/O instances

TEST_F(ExpClientTest, RemoteConnectionSetUpStopsAtTheFailingStepAndDeletesTheInstance) {
  ASSERT_EQ(Open(MsgGroup(3), 2500), 0);
  uint16_t const explicitInstance = RemoteInstance();
  struct Case {
    char const* what;
    uint8_t trigger;
    uint16_t consumedId;
    int code;
    uint8_t general;
  };
  Case const cases[] = {
      {"transport class 1", 0x01, 0x3C1, 0x83, dn::kInvalidAttributeValue},
      {"consumed id beyond the CAN ids", 0x83, 0x7F0, 0x84, dn::kInvalidParameter},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    uint16_t inst = 0xEEEE, producedId = 0;
    uint8_t g = 0, a = 0;
    int const r = Pump([&] {
      return exp->SetUpRemoteConnection(&inst, ASC::path(kDataClass, 1, 2), 2, ASC::path(kDataClass, 1, 3), 3, 100,
                                        c.consumedId, &producedId, c.trigger, &g, &a, 0, false);
    });
    EXPECT_EQ(r, c.code);
    EXPECT_EQ(g, c.general);
    EXPECT_EQ(inst, 0);
    // Only the explicit connection is left in the server (the Delete
    // service deletes on the server's connection task, after its answer).
    EXPECT_TRUE(zeltest::WaitUntil([&] {
      std::lock_guard<Mutex> lk(server->Connections().ClassLock());
      for (uint16_t i = CONNECTION_C::kFirstDynamicInstance; i <= 255; ++i)
        if (i != explicitInstance && server->Connections().Connection(i) != nullptr) return false;
      return true;
    }));
  }
}

TEST_F(ExpClientTest, DynamicIoPairConsumesWhatTheRemoteInstanceProduces) {
  ASSERT_EQ(Open(MsgGroup(3), 2500), 0);
  EXP_CONNECTION_CLIENT::zov_spec produced, consumed;
  produced.application = ASC::path(kDataClass, 1, 3);
  produced.connection = ASC::path(kDataClass, 1, 3);
  produced.size = 3;
  consumed.application = ASC::path(kDataClass, 1, 4);
  consumed.connection = ASC::path(kDataClass, 1, 4);
  consumed.size = 4;
  uint16_t localInstance = 0, producedId = 0;
  int const r = Pump([&] {
    return exp->SetupIO(EXP_CONNECTION_CLIENT::kIoDynamic, produced, consumed, 100, 0, true, true, false,
                        &localInstance, &producedId, 0);
  });
  ASSERT_EQ(r, 0);
  uint16_t consumedId = 0;
  {
    std::lock_guard<Mutex> g(client->Connections().ClassLock());
    CONNECTION_O* io = client->Connections().Connection(localInstance);
    ASSERT_NE(io, nullptr);
    consumedId = io->ConsumedConnectionId();
  }
  // The remote instance produces on the id the local one consumes.
  bool found = false;
  {
    std::lock_guard<Mutex> g(server->Connections().ClassLock());
    for (uint16_t i = CONNECTION_C::kFirstDynamicInstance; i <= 255; ++i) {
      CONNECTION_O* c = server->Connections().Connection(i);
      if (c != nullptr && c->InstanceType() == CONNECTION_O::IO_CONNECTION) {
        found = true;
        EXPECT_EQ(c->ProducedConnectionId(), consumedId);
        EXPECT_EQ(c->WatchdogTimeoutAction(), CONNECTION_O::AUTO_DELETE);
      }
    }
  }
  EXPECT_TRUE(found);
  // Both trigger kinds at once are refused before anything is made.
  EXPECT_EQ(Pump([&] {
              return exp->SetupIO(EXP_CONNECTION_CLIENT::kIoDynamic, produced, consumed, 100, 0, true, true, true,
                                  &localInstance, &producedId, 0);
            }),
            15);
  EXPECT_EQ(localInstance, 0);
  // Tree, then class: the deletions take the tree.
  CONNECTION_C::Guard lk(client->Connections());
  for (uint16_t i = 1; i <= 255; ++i) {
    CONNECTION_O* c = client->Connections().Connection(i);
    if (c != nullptr && c->InstanceType() == CONNECTION_O::IO_CONNECTION) client->Connections().DeleteObject(c);
  }
}

// ---------------------------------------------------------------- message ids

// However a connection ends (closed after a reply or an error reply, or its
// request unanswered because the node at the other end let it go), both
// nodes hold again the message ids they held before, open after open.
TEST_F(ExpClientTest, EveryWayAConnectionEndsGivesItsMessageIdsBack) {
  unsigned const clientStart = dntest::IdsInUse(*client), serverStart = dntest::IdsInUse(*server);
  struct Case {
    char const* what;
    MsgGroup groups;
    uint8_t attribute;    // asked of the data object; 99 is answered with an error
    bool peerLetsGo;      // the server deletes its instance before the request
  };
  Case const cases[] = {
      {"reply, then close (any group)", MsgGroup(4, 3, 2, 1), 1, false},
      {"reply, then close (group 3)", MsgGroup(3), 1, false},
      {"error reply, then close", MsgGroup(4, 3, 2, 1), 99, false},
      {"no reply: the peer let the connection go", MsgGroup(4, 3, 2, 1), 1, true},
      {"no reply: the peer let the connection go (group 3)", MsgGroup(3), 1, true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    for (int round = 0; round < 12; ++round) {
      ASSERT_EQ(Open(c.groups, 1000), 0);
      uint16_t const remote = RemoteInstance();
      if (c.peerLetsGo) {
        CONNECTION_C::Guard g(server->Connections());
        CONNECTION_O* r = server->Connections().Connection(remote);
        ASSERT_NE(r, nullptr);
        server->Connections().DeleteObject(r);
      }
      Result const res = Get(kDataClass, 1, c.attribute, 64);
      EXPECT_EQ(res.r, c.attribute == 1 && !c.peerLetsGo ? 0 : -1);
      if (exp->IsOpen()) {
        uint8_t g = 0, a = 0;
        Pump([&] { return exp->Close(&g, &a); });
      }
      ASSERT_FALSE(exp->IsOpen());
      Drain();
      ASSERT_EQ(dntest::IdsInUse(*client), clientStart) << "round " << round;
      ASSERT_EQ(dntest::IdsInUse(*server), serverStart) << "round " << round;
    }
  }
}

}  // namespace expclient_test

namespace expclient_test {

// As a data stream sets its pair up: the remote instance consumes what the
// local one produces (an id of this node's own, group 3) and stays when the
// explicit connection closes.
TEST_F(ExpClientTest, StreamPairSurvivesTheClose) {
  ASSERT_EQ(Open(MsgGroup(4, 3, 2, 1), 2500), 0);
  EXP_CONNECTION_CLIENT::zov_spec produced, consumed;
  produced.application = ASC::path(kDataClass, 1, 3);
  produced.connection = ASC::path(kDataClass, 1, 4);
  produced.size = 3;
  consumed.application = ASC::path(kDataClass, 1, 4);
  consumed.connection = ASC::path(kDataClass, 1, 3);
  consumed.size = 4;
  uint16_t localInstance = 0, producedId = 0, remote = 0;
  ASSERT_EQ(Pump([&] {
              return exp->SetupIO(EXP_CONNECTION_CLIENT::kIoDynamic, produced, consumed, 0, 0, false, true, false,
                                  &localInstance, &producedId, 0x3F, &remote);
            }),
            0);
  uint8_t g = 0, a = 0;
  ASSERT_EQ(Pump([&] { return exp->Close(&g, &a); }), 0);
  std::lock_guard<Mutex> lk(server->Connections().ClassLock());
  CONNECTION_O* c = server->Connections().Connection(remote);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->State(), CONNECTION_O::ESTABLISHED);
  EXPECT_EQ(c->ConsumedConnectionId(), producedId);
  EXPECT_EQ(server->Connections().Link().get_user(producedId), c);
}

}  // namespace expclient_test
