// The Connection class on a simulated bus: a raw CAN port in a scratch bus
// directory plays the peer, frames are compared byte for byte. The own MAC
// id is 5 and the peer's 1; the explicit connection of the tests consumes
// requests on 0x42C (group 2 message 4 of MAC 5) and answers on 0x42B
// (message 3). Time is the manual clock, stepped with the alarm jobs run
// on the test thread; the link's receive task and the connection task run
// on their own threads, so a test waits for their frames.
//
// Expected frames, worked out by hand:
// - Get_Attribute_Single of attribute N of the test object (class 0x64,
//   instance 1) answers 0x8E and the N bytes 1, 2, ..., N.
// - A 20-byte reply (N = 19) goes as 6-byte fragments 0x00, 0x41, 0x42, 0x83
//   behind the header 0x80 + MAC 1 (+ 0x40 with the transaction bit).
// - Watchdog: 4 x expected_packet_rate, at least 10 000 ms before the first
//   message: 2500 ms gives 10 000 ms; 1000 ms gives 10 000 ms, then 4000 ms.
#include "DEVNET/connection.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CAN/can.h"
#include "CAN/canlink.h"
#include "DEVNET/msgrtr.h"
#include "DEVNET/ucmm.h"
#include "tests/DEVNET/dn_fixture.h"
#include "tests/support/log_records.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/wait_until.h"

using namespace dntest;
using zelplat::CanFrame;
using zelplat::CanPort;

namespace {

constexpr uint8_t kOwnMac = 5;
constexpr uint8_t kPeerMac = 1;
constexpr uint16_t kProduced = 0x42B;
constexpr uint16_t kConsumed = 0x42C;
constexpr uint16_t kObjClass = 0x64;
constexpr uint8_t kIoDataAttr = 100;   // the object's I/O data

// The application object: attribute N < 100 reads N bytes 1 .. N; the data
// attribute reads and takes the I/O data.
class AppObject : public ASC {
 public:
  AppObject(uint16_t network, uint16_t instance) : ASC(network, kObjClass, instance) {}

  DeviceNetResult GetAttributeSingle(uint8_t attribute, uint8_t* buffer, uint16_t* length) override {
    if (attribute == kIoDataAttr) {
      getting = true;
      while (holdGet) std::this_thread::yield();
      getting = false;
    }
    std::lock_guard<Mutex> g(mx);
    Bytes v = data;
    if (attribute != kIoDataAttr) {
      v.clear();
      for (uint8_t i = 1; i <= attribute; ++i) v.push_back(i);
    }
    if (v.size() > *length) return dn::kReplyDataTooLarge;
    std::copy(v.begin(), v.end(), buffer);
    *length = static_cast<uint16_t>(v.size());
    return dn::kSuccess;
  }
  DeviceNetResult SetAttributeSingleEx(uint8_t attribute, uint8_t const* d, uint16_t length,
                                       DnConnection*) override {
    std::lock_guard<Mutex> g(mx);
    if (attribute != kIoDataAttr) return dn::kAttributeNotSupported;
    consumed.emplace_back(d, d + length);
    return dn::kSuccess;
  }
  // Service 0x4B runs the hook (the set-up a master's allocate request
  // does) and answers one byte.
  DeviceNetResult OtherServices(uint8_t service, uint8_t const*, uint16_t, uint8_t* reply, uint16_t* replyLength,
                                uint8_t*) override {
    std::function<void()> hook;
    {
      std::lock_guard<Mutex> g(mx);
      hook = allocate;
    }
    if (service != 0x4B || !hook) return dn::kServiceNotSupported;
    hook();
    reply[0] = 0;
    *replyLength = 1;
    return dn::kSuccess;
  }
  void OnAllocate(std::function<void()> f) {
    std::lock_guard<Mutex> g(mx);
    allocate = std::move(f);
  }
  void AttributeSingleProduced() override { ++produced; }
  void Connect(DnConnection*) override { ++connects; }
  void Disconnect(DnConnection*, DisconnectReason r) override {
    std::lock_guard<Mutex> g(mx);
    disconnects.push_back(r);
  }

  void SetData(Bytes d) {
    std::lock_guard<Mutex> g(mx);
    data = std::move(d);
  }
  std::vector<Bytes> Consumed() {
    std::lock_guard<Mutex> g(mx);
    return consumed;
  }
  std::vector<int> Disconnects() {
    std::lock_guard<Mutex> g(mx);
    return disconnects;
  }
  std::atomic<int> produced{0}, connects{0};
  // holdGet: a read of the I/O data waits (the production holds its
  // connection) until it is cleared; getting: a read waits.
  std::atomic<bool> holdGet{false}, getting{false};

 private:
  Mutex mx;
  Bytes data;
  std::function<void()> allocate;
  std::vector<Bytes> consumed;
  std::vector<int> disconnects;
};

// The local client of explicit requests; can hold the connection task inside
// a response.
class Client : public EXP_MESSAGE_USER {
 public:
  void response_exp(uint8_t const* data, uint16_t length) override {
    {
      std::lock_guard<Mutex> g(mx);
      responses.emplace_back(data, data + length);
    }
    inside = true;
    while (hold) std::this_thread::yield();
    inside = false;
  }
  std::vector<Bytes> Responses() {
    std::lock_guard<Mutex> g(mx);
    return responses;
  }
  std::atomic<bool> hold{false}, inside{false};

 private:
  Mutex mx;
  std::vector<Bytes> responses;
};

class ConnTest : public ManualTime {
 protected:
  void SetUp() override {
    ManualTime::SetUp();
    ASSERT_FALSE(scratch.path.empty());
    std::string bus = scratch.path + "/bus";
    controller = std::make_unique<CanSockContr>(bus.c_str());
    ASSERT_NE(controller->Port(), nullptr);
    peer = CanPort::Open(bus.c_str(), nullptr);
    ASSERT_NE(peer, nullptr);
    cls = std::make_unique<CONNECTION_C>(net.Number(), params, *controller, LED::NoLed(), LED::NoLed(), flags,
                                         true, 1);
    cls->Publish();
    cls->OnLine();
    app.Publish();
    log.Forget();
  }
  void TearDown() override {
    flags.shutdown = 1;
    cls.reset();
    ManualTime::TearDown();
  }

  CONNECTION_O* Explicit(bool server = true, uint16_t instance = 1) {
    return cls->CreateObject(kProduced, kConsumed, 2, 0, kPeerMac, 0, server, instance);
  }
  void Send(uint32_t id, Bytes b) {
    CanFrame f;
    f.id = id;
    f.len = static_cast<uint8_t>(b.size());
    std::copy(b.begin(), b.end(), f.data);
    ASSERT_TRUE(peer->Send(f));
  }
  // The next frame on the bus (its id in *id), or nothing within the wait.
  std::optional<Bytes> Recv(uint32_t* id = nullptr, int32_t ms = 5000) {
    CanFrame f;
    if (peer->Receive(&f, ms) != zelplat::CanRecv::kFrame) return std::nullopt;
    if (id != nullptr) *id = f.id;
    return Bytes(f.data, f.data + f.len);
  }
  // Waits until the connection task has run every event posted so far.
  void Drain() {
    ASSERT_TRUE(cls->PostEvent(0, CONNECTION_O::EV_GET_ATTRIBUTE));
    ASSERT_TRUE(zeltest::WaitUntil([&] { return cls->PendingEvents() == 0; }));
  }
  // With the Guard held by the caller: the connection task blocks on its
  // first event and the mailbox fills up (the next post fails). The first
  // event's place is free once the task has taken it out: the post after
  // the box's worth gets in then.
  void FillMailbox() {
    for (unsigned i = 0; i < CONNECTION_C::kMailboxEvents; ++i)
      ASSERT_TRUE(cls->PostEvent(0, CONNECTION_O::EV_GET_ATTRIBUTE));
    ASSERT_TRUE(zeltest::WaitUntil([&] { return cls->PostEvent(0, CONNECTION_O::EV_GET_ATTRIBUTE); }));
    EXPECT_EQ(cls->PendingEvents(), CONNECTION_C::kMailboxEvents + 1);
    log.Forget();
    EXPECT_FALSE(cls->PostEvent(0, CONNECTION_O::EV_GET_ATTRIBUTE));
  }
  bool Gone(uint16_t instance) {
    return zeltest::WaitUntil([&] { return cls->Connection(instance) == nullptr; });
  }
  // A service on a connection; the reply, or the general status in *status.
  // requester: the explicit connection the request came through, as the
  // router names it (0: this node's own).
  Bytes Service(ASC* o, uint8_t service, Bytes request, uint8_t* status, uint8_t* add = nullptr,
                uint16_t requester = 0) {
    uint8_t reply[64];
    uint16_t len = sizeof reply;
    uint8_t general = static_cast<uint8_t>(requester), additional = 0xFF;
    CONNECTION_C::Guard g(*cls);
    bool ok = o->execute(service, request.data(), static_cast<uint16_t>(request.size()), reply, &len, &general,
                         &additional);
    *status = ok ? 0 : general;
    if (add != nullptr) *add = additional;
    return ok ? Bytes(reply, reply + len) : Bytes();
  }

  TestNetwork net{NextNetworkNumber()};
  zeltest::LogRecords log;
  ScratchDir scratch{"zel_conn_"};
  DNParameter params{kOwnMac};
  LINK_FLAGS flags;
  std::unique_ptr<CanSockContr> controller;
  std::unique_ptr<CanPort> peer;
  AppObject app{net.Number(), 1};
  std::unique_ptr<CONNECTION_C> cls;
};

// ---------------------------------------------------------------- explicit messaging

TEST_F(ConnTest, ShortReplyEchoesTheTransactionBitOfTheRequest) {
  ASSERT_NE(Explicit(), nullptr);
  struct Case {
    uint8_t header;
    Bytes reply;
  } const cases[] = {
      {0x01, {0x01, 0x8E, 1, 2, 3}},
      {0x41, {0x41, 0x8E, 1, 2, 3}},
      {0x01, {0x01, 0x8E, 1, 2, 3}},
  };
  for (Case const& c : cases) {
    Send(kConsumed, {c.header, 0x0E, kObjClass, 0x01, 3});
    uint32_t id = 0;
    auto got = Recv(&id);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(id, kProduced);
    EXPECT_EQ(*got, c.reply);
  }
}

TEST_F(ConnTest, TwentyByteReplyGoesInFragmentsEachAfterTheAcknowledge) {
  ASSERT_NE(Explicit(), nullptr);
  Send(kConsumed, {0x41, 0x0E, kObjClass, 0x01, 19});
  Bytes const frames[] = {
      {0xC1, 0x00, 0x8E, 1, 2, 3, 4, 5},
      {0xC1, 0x41, 6, 7, 8, 9, 10, 11},
      {0xC1, 0x42, 12, 13, 14, 15, 16, 17},
      {0xC1, 0x83, 18, 19},
  };
  for (Bytes const& want : frames) {
    auto got = Recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, want);
    EXPECT_FALSE(Recv(nullptr, 50).has_value());   // waits for the acknowledge
    Send(kConsumed, {0xC1, static_cast<uint8_t>(0xC0 | (want[1] & 0x3F)), 0x00});
  }
  EXPECT_FALSE(Recv(nullptr, 50).has_value());
  EXPECT_TRUE(zeltest::WaitUntil([&] { return !cls->Connection(1)->TransmitBusy(); }));
}

TEST_F(ConnTest, LostAcknowledgeCostsOneRetryAfter500MsThenTheReplyIsDropped) {
  CONNECTION_O* c = Explicit();
  ASSERT_NE(c, nullptr);
  Send(kConsumed, {0x01, 0x0E, kObjClass, 0x01, 19});
  Bytes const first = {0x81, 0x00, 0x8E, 1, 2, 3, 4, 5};
  auto got = Recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, first);
  Run(499);
  EXPECT_FALSE(Recv(nullptr, 50).has_value());
  Run(1);
  got = Recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, first);
  Run(500);
  Drain();
  EXPECT_FALSE(c->TransmitBusy());
  EXPECT_FALSE(Recv(nullptr, 50).has_value());
  // A late acknowledge changes nothing.
  Send(kConsumed, {0x81, 0xC0, 0x00});
  EXPECT_FALSE(Recv(nullptr, 100).has_value());
}

TEST_F(ConnTest, FragmentedRequestIsAcknowledgedAndAnswered) {
  ASSERT_NE(Explicit(), nullptr);
  // Set_Attribute_Single of attribute 9 (1000 ms) on connection 1, with two
  // bytes too many to fit one frame: answered 0x15 after reassembly.
  Send(kConsumed, {0x81, 0x00, 0x10, 0x05, 0x01, 0x09, 0xE8, 0x03});
  EXPECT_EQ(Recv(), (Bytes{0x81, 0xC0, 0x00}));
  Send(kConsumed, {0x81, 0x81, 0x00});
  EXPECT_EQ(Recv(), (Bytes{0x81, 0xC1, 0x00}));
  EXPECT_EQ(Recv(), (Bytes{0x01, 0x94, 0x15, 0xFF}));
  // A doubled middle fragment is acknowledged again and logged.
  Send(kConsumed, {0x81, 0x00, 0x0E, kObjClass, 0x01, 2, 0, 0});
  EXPECT_EQ(Recv(), (Bytes{0x81, 0xC0, 0x00}));
  Send(kConsumed, {0x81, 0x41, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(Recv(), (Bytes{0x81, 0xC1, 0x00}));
  Send(kConsumed, {0x81, 0x41, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(Recv(), (Bytes{0x81, 0xC1, 0x00}));
  EXPECT_TRUE(log.WaitCount("defrag error exp (doubled msg), count:12, dlc:8 data:81 41 0 0 0 0 0 0", 1));
  // A fragment out of order restarts the message and is not acknowledged.
  Send(kConsumed, {0x81, 0x83, 0});
  EXPECT_TRUE(log.WaitCount("defrag error exp (sequence error), count:12, dlc:3", 1));
  EXPECT_FALSE(Recv(nullptr, 100).has_value());
  std::string const n = std::to_string(controller->Number());
  int seen = 0;
  for (auto const& r : log.Records()) {
    if (r.text.find("sequence error") == std::string::npos) continue;
    ++seen;
    EXPECT_EQ(r.source, "CONNECTION_O");
    EXPECT_EQ(r.text, "can#" + n + " (42c); defrag error exp (sequence error), count:12, dlc:3 data:81 83 0 0 0 0 0 0");
  }
  EXPECT_EQ(seen, 1);
}

TEST_F(ConnTest, RequestsSentThroughAClientConnection) {
  CONNECTION_O* c = Explicit(false, 0);
  ASSERT_NE(c, nullptr);
  Client client;
  uint8_t const four[] = {0xA, 0xB, 0xC, 0xD, 0xE};
  // 7 bytes: one frame.
  ASSERT_EQ(c->transmit_exp(&client, 0x10, 0x01, 0x01, four, 4), 0);
  EXPECT_EQ(Recv(), (Bytes{0x01, 0x10, 0x01, 0x01, 0xA, 0xB, 0xC, 0xD}));
  // 8 bytes: fragmented, busy until acknowledged.
  ASSERT_EQ(c->transmit_exp(&client, 0x10, 0x01, 0x01, four, 5), 0);
  EXPECT_EQ(Recv(), (Bytes{0x81, 0x00, 0x10, 0x01, 0x01, 0xA, 0xB, 0xC}));
  EXPECT_EQ(c->transmit_exp(&client, 0x0E, 0x01, 0x01, nullptr, 0), -1);
  Send(kConsumed, {0x81, 0xC0, 0x00});
  EXPECT_EQ(Recv(), (Bytes{0x81, 0x81, 0xD, 0xE}));
  Send(kConsumed, {0x81, 0xC1, 0x00});
  ASSERT_TRUE(zeltest::WaitUntil([&] { return !c->TransmitBusy(); }));
  // The response goes to the client.
  Send(kConsumed, {0x01, 0x90});
  ASSERT_TRUE(zeltest::WaitUntil([&] { return client.Responses().size() == 1; }));
  EXPECT_EQ(client.Responses()[0], (Bytes{0x90}));

  // Body format 2 (16/16) with a protocol's bytes around the data; longer
  // than the produced size fails.
  CONNECTION_O* wide = cls->CreateObject(0x5C3, 0x5C4, 2, 2, 3, 0, false, 0);
  ASSERT_NE(wide, nullptr);
  uint8_t around[] = {0x11, 0x22, 0x99};
  EXP_USER_PROTOCOL p{2, 0, 1, 0, around};
  ASSERT_EQ(wide->transmit_exp(&client, 0x4B, 0x0123, 0x0456, four, 1, &p), 0);
  uint32_t id = 0;
  EXPECT_EQ(Recv(&id), (Bytes{0x83, 0x00, 0x4B, 0x23, 0x01, 0x56, 0x04, 0x11}));
  EXPECT_EQ(id, 0x5C3u);
  Send(0x5C4, {0x83, 0xC0, 0x00});
  EXPECT_EQ(Recv(), (Bytes{0x83, 0x81, 0x22, 0xA, 0x99}));
  std::vector<uint8_t> big(260, 0);
  Send(0x5C4, {0x83, 0xC1, 0x00});
  ASSERT_TRUE(zeltest::WaitUntil([&] { return !wide->TransmitBusy(); }));
  EXPECT_EQ(wide->transmit_exp(&client, 0x4B, 1, 1, big.data(), 252), -1);
}

// Service, class and instance of a request in the four body formats (8/8,
// 8/16, 16/16, 16/8), little-endian.
TEST_F(ConnTest, RequestHeadersInEachBodyFormat) {
  struct Case {
    uint8_t format;
    Bytes frame;
  } const cases[] = {
      {0, {0x03, 0x0E, 0x23, 0x56, 0x07}},
      {1, {0x03, 0x0E, 0x23, 0x56, 0x04, 0x07}},
      {2, {0x03, 0x0E, 0x23, 0x01, 0x56, 0x04, 0x07}},
      {3, {0x03, 0x0E, 0x23, 0x01, 0x56, 0x07}},
  };
  Client client;
  uint8_t const attribute = 7;
  for (Case const& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.format));
    CONNECTION_O* conn = cls->CreateObject(0x5C3, 0x5C4, 2, c.format, 3, 0, false, 0);
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(conn->transmit_exp(&client, 0x0E, 0x0123, 0x0456, &attribute, 1), 0);
    uint32_t id = 0;
    EXPECT_EQ(Recv(&id), c.frame);
    EXPECT_EQ(id, 0x5C3u);
    cls->DeleteObject(conn);
  }
}

TEST_F(ConnTest, ARequestMayReplaceTheConnectionItCameOn) {
  CONNECTION_O* old = Explicit();
  ASSERT_NE(old, nullptr);
  CONNECTION_O* made = nullptr;
  app.OnAllocate([&] {
    CONNECTION_O* c = cls->Connection(1);
    cls->DeleteObject(c);
    made = Explicit();
  });
  Send(kConsumed, {0x01, 0x4B, kObjClass, 0x01});
  EXPECT_EQ(Recv(), (Bytes{0x01, 0xCB, 0x00}));
  Drain();
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(cls->Connection(1), made);
  EXPECT_EQ(ASC::instance(net.Number(), dn::kConnectionClass, 1), made);
  EXPECT_EQ(made->State(), CONNECTION_O::ESTABLISHED);
  // The new connection takes the requests.
  Send(kConsumed, {0x41, 0x0E, kObjClass, 0x01, 1});
  EXPECT_EQ(Recv(), (Bytes{0x41, 0x8E, 1}));
}

TEST_F(ConnTest, CloseDownDeletesEveryConnection) {
  ASSERT_NE(Explicit(), nullptr);
  ASSERT_NE(cls->CreateObject(0), nullptr);
  EXPECT_EQ(cls->Link().NetworkState(), NETWORK_CONNECTED);
  cls->CloseDown();
  EXPECT_TRUE(Gone(1));
  EXPECT_TRUE(Gone(6));
  EXPECT_FALSE(controller->IsReceiving(kConsumed));
  cls->OffLine();
  EXPECT_EQ(cls->Link().NetworkState(), NETWORK_NOT_ON_LINE);
}

// ---------------------------------------------------------------- watchdog

TEST_F(ConnTest, WatchdogDeletesAnIdleExplicitConnection) {
  struct Case {
    uint16_t rate;
    bool messageFirst;
    uint32_t deletedAfter;
  } const cases[] = {
      {0, false, 10000},      // the default 2500 ms
      {1000, false, 10000},   // before the first message
      {1000, true, 4000},
  };
  for (Case const& c : cases) {
    CONNECTION_O* conn = Explicit();
    ASSERT_NE(conn, nullptr);
    if (c.rate != 0) {
      ASSERT_EQ(conn->set_expected_packet_rate(c.rate), 0);
    }
    if (c.messageFirst) {
      Send(kConsumed, {0x01, 0x0E, kObjClass, 0x01, 1});
      ASSERT_TRUE(Recv().has_value());
    }
    Run(c.deletedAfter - 1);
    Drain();
    EXPECT_NE(cls->Connection(1), nullptr) << c.deletedAfter;
    Run(1);
    EXPECT_TRUE(Gone(1)) << c.deletedAfter;
    EXPECT_EQ(ASC::instance(net.Number(), dn::kConnectionClass, 1), nullptr);
    EXPECT_EQ(controller->IsReceiving(kConsumed), false);
  }
}

TEST_F(ConnTest, IoWatchdogActionsAndReset) {
  // A server I/O connection that only consumes, rate 100 ms: 10 000 ms
  // before its first message.
  CONNECTION_O* c = cls->CreateObject(0x3C1, 4, ASC::path(kObjClass, 1, kIoDataAttr), 0x80, 0);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->State(), CONNECTION_O::ESTABLISHED);
  ASSERT_EQ(c->set_expected_packet_rate(100), 0);
  uint64_t const handed = cls->Link().Dispatched();
  Send(0x3C1, {1, 2});
  // The frame restarts the watchdog after the object took its data: wait
  // until the receive task is done with it before the clock moves.
  ASSERT_TRUE(zeltest::WaitUntil([&] { return cls->Link().Dispatched() > handed; }));
  ASSERT_EQ(app.Consumed().size(), 1u);
  Run(400);
  Drain();
  EXPECT_EQ(c->State(), CONNECTION_O::TIMED_OUT);
  EXPECT_EQ(cls->Link().NetworkState(), NETWORK_TIMED_OUT);
  EXPECT_EQ(app.Disconnects(), (std::vector<int>{ASC::kWatchdogExpired}));
  // Frames are not taken while timed out; a Reset brings it back.
  Send(0x3C1, {3});
  EXPECT_FALSE(zeltest::WaitUntil([&] { return app.Consumed().size() > 1; }, 1));
  uint8_t status = 0;
  Service(c, dn::kReset, {}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(c->State(), CONNECTION_O::ESTABLISHED);
  EXPECT_EQ(cls->Link().NetworkState(), NETWORK_CONNECTED);
  // Auto reset keeps it established.
  uint8_t const autoReset[] = {12, CONNECTION_O::AUTO_RESET};
  Service(c, dn::kSetAttributeSingle, Bytes(autoReset, autoReset + 2), &status);
  EXPECT_EQ(status, 0);
  Run(400);
  Drain();
  EXPECT_EQ(c->State(), CONNECTION_O::ESTABLISHED);
}

// ---------------------------------------------------------------- services and attributes

TEST_F(ConnTest, ServicesInTheWrongStateAreRefused) {
  CONNECTION_O* io = cls->CreateObject(0);
  CONNECTION_O* ex = Explicit();
  ASSERT_NE(io, nullptr);
  ASSERT_NE(ex, nullptr);
  struct Case {
    CONNECTION_O* c;
    uint8_t service;
    Bytes request;
    uint8_t status;
    Bytes reply;
  } const cases[] = {
      {io, dn::kReset, {}, dn::kObjectStateConflict, {}},
      {ex, dn::kApplyAttributes, {}, dn::kObjectStateConflict, {}},
      {ex, dn::kReset, {1}, dn::kTooMuchData, {}},
      {ex, dn::kSetAttributeSingle, {9, 0xE8, 0x03}, 0, {0xE8, 0x03}},   // the stored value
      {ex, dn::kSetAttributeSingle, {5, 0x00, 0x04}, dn::kAttributeNotSettable, {}},
      {ex, dn::kSetAttributeSingle, {11, 0}, dn::kAttributeNotSupported, {}},
      {ex, dn::kSetAttributeSingle, {12, 0}, dn::kInvalidAttributeValue, {}},
      {ex, dn::kSetAttributeSingle, {12, 3}, 0, {}},
      {ex, dn::kSetAttributeSingle, {9, 0x01}, dn::kNotEnoughData, {}},
      {ex, dn::kGetAttributeSingle, {1}, 0, {CONNECTION_O::ESTABLISHED}},
      {ex, dn::kGetAttributeSingle, {3}, 0, {0x83}},
      {ex, dn::kGetAttributeSingle, {4}, 0, {0x2B, 0x04}},
      {ex, dn::kGetAttributeSingle, {6}, 0, {0x21}},
      {ex, dn::kGetAttributeSingle, {7}, 0, {0x00, 0x01}},
      {ex, dn::kGetAttributeSingle, {13}, 0, {0x00, 0x00}},
      {ex, dn::kGetAttributeSingle, {14}, 0, {}},
      {ex, dn::kGetAttributeSingle, {18}, dn::kAttributeNotSupported, {}},
      {ex, dn::kGetAttributeSingle, {}, dn::kNotEnoughData, {}},
      {ex, dn::kGetAttributeSingle, {1, 1}, dn::kTooMuchData, {}},
      {io, dn::kGetAttributeSingle, {3}, 0, {0xFF}},
      {io, dn::kSetAttributeSingle, {1, 3}, dn::kAttributeNotSettable, {}},
      {io, dn::kSetAttributeSingle, {3, 0x01}, dn::kInvalidAttributeValue, {}},   // class 1
      {io, dn::kSetAttributeSingle, {3, 0x30}, dn::kInvalidAttributeValue, {}},   // client trigger above 0x20
      {io, dn::kSetAttributeSingle, {4, 0xF0, 0x07}, dn::kInvalidParameter, {}},  // above 2031
      {io, dn::kSetAttributeSingle, {6, 0x24}, dn::kInvalidParameter, {}},
      {io, dn::kSetAttributeSingle, {7, 0x01, 0x01}, dn::kInvalidAttributeValue, {}},   // 257
      {io, dn::kSetAttributeSingle, {14, 0x20, 0x77, 0x24, 0x01}, dn::kInvalidAttributeValue, {}},
      {io, dn::kSetAttributeSingle, {14, 0x20, kObjClass, 0x24, 0x01, 0x30, kIoDataAttr}, 0, {}},
      {io, dn::kGetAttributeSingle, {13}, 0, {6, 0}},
      {io, dn::kGetAttributeSingle, {14}, 0, {0x20, kObjClass, 0x24, 0x01, 0x30, kIoDataAttr}},
      {io, dn::kApplyAttributes, {}, dn::kInvalidAttributeValue, {}},   // trigger unset
  };
  for (Case const& c : cases) {
    uint8_t status = 0xEE;
    Bytes got = Service(c.c, c.service, c.request, &status);
    std::string what = std::to_string(c.service) + " " + (c.request.empty() ? "-" : std::to_string(c.request[0]));
    EXPECT_EQ(status, c.status) << what;
    EXPECT_EQ(got, c.reply) << what;
  }
  // The failing attribute comes back as the additional code.
  uint8_t status = 0, additional = 0;
  Service(io, dn::kApplyAttributes, {}, &status, &additional);
  EXPECT_EQ(additional, 3);
}

TEST_F(ConnTest, DeleteServiceDeletesOnTheConnectionTask) {
  CONNECTION_O* c = cls->CreateObject(0);
  ASSERT_NE(c, nullptr);
  uint16_t const n = c->InstanceNo();
  uint8_t status = 0xEE;
  EXPECT_EQ(Service(c, dn::kDelete, {}, &status), Bytes{});
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(Gone(n));
}

TEST_F(ConnTest, ClassServices) {
  struct Case {
    uint8_t service;
    Bytes request;
    uint8_t status;
    Bytes reply;
  } const cases[] = {
      {dn::kGetAttributeSingle, {1}, 0, {1, 0}},
      {dn::kGetAttributeSingle, {2}, dn::kAttributeNotSupported, {}},
      {dn::kGetAttributeSingle, {}, dn::kNotEnoughData, {}},
      {dn::kGetAttributeSingle, {1, 0}, dn::kTooMuchData, {}},
      {dn::kCreate, {}, 0, {6, 0}},
      {dn::kCreate, {}, 0, {7, 0}},
      {dn::kCreate, {1}, dn::kTooMuchData, {}},
  };
  for (Case const& c : cases) {
    uint8_t status = 0xEE;
    EXPECT_EQ(Service(cls.get(), c.service, c.request, &status), c.reply);
    EXPECT_EQ(status, c.status);
  }
  CONNECTION_O* made = cls->Connection(7);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->State(), CONNECTION_O::CONFIGURING);
  // Off line nothing can be made.
  cls->OffLine();
  uint8_t status = 0;
  Service(cls.get(), dn::kCreate, {}, &status);
  EXPECT_EQ(status, dn::kResourceUnavailable);
}

TEST_F(ConnTest, DynamicInstanceNumbersWrapAndRunOut) {
  std::vector<CONNECTION_O*> made;
  for (int i = 6; i <= 255; ++i) {
    CONNECTION_O* c = cls->CreateObject(0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->InstanceNo(), i);
    made.push_back(c);
  }
  EXPECT_EQ(cls->CreateObject(0), nullptr);
  CONNECTION_O* gone = cls->Connection(10);
  cls->DeleteObject(gone);
  EXPECT_EQ(gone, nullptr);
  CONNECTION_O* again = cls->CreateObject(0);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->InstanceNo(), 10);   // from 255 on, wrapped to 6
  // A predefined number is taken as it is.
  CONNECTION_O* poll = cls->CreateObject(2);
  ASSERT_NE(poll, nullptr);
  EXPECT_EQ(poll->InstanceNo(), 2);
  EXPECT_EQ(cls->CreateObject(2), nullptr);   // in use
}

TEST_F(ConnTest, PathCodec) {
  struct Enc {
    ASC::path p;
    Bytes bytes;
  } const enc[] = {
      {ASC::path(0x64, 1, 3), {0x20, 0x64, 0x24, 0x01, 0x30, 0x03}},
      {ASC::path(0x1234, 0x100, 0xFFFF), {0x21, 0x34, 0x12, 0x25, 0x00, 0x01}},
      {ASC::path(5, 0xFFFF, 0xFFFF), {0x20, 0x05}},
      {ASC::path(), {}},
  };
  for (Enc const& e : enc) {
    uint8_t out[16];
    int n = CONNECTION_O::EncodePath(e.p, out, sizeof out);
    ASSERT_GE(n, 0);
    EXPECT_EQ(Bytes(out, out + n), e.bytes);
    ASC::path back;
    if (!e.bytes.empty()) {
      EXPECT_EQ(CONNECTION_O::DecodePath(e.bytes.data(), static_cast<uint16_t>(e.bytes.size()), &back), 0);
      EXPECT_EQ(back, e.p);
    }
  }
  uint8_t small[3];
  EXPECT_EQ(CONNECTION_O::EncodePath(ASC::path(1, 2, 3), small, sizeof small), -1);

  struct Dec {
    Bytes bytes;
    uint8_t status;
    ASC::path p;
  } const dec[] = {
      {{0x30, 0x07, 0x24, 0x02, 0x20, 0x64}, 0, ASC::path(0x64, 2, 7)},         // any order
      {{0x22, 0x01, 0x00, 0x03, 0x00, 0x26, 0x05, 0, 0, 0}, 0, ASC::path(1, 5, 0xFFFF)},   // 32-bit: low 16 bits
      {{0x23, 0x01}, dn::kInvalidParameter, {}},
      {{0x21, 0x01}, dn::kInvalidParameter, {}},
      {{0x20, 0x01, 0x40}, dn::kInvalidAttributeValue, {}},
  };
  for (Dec const& d : dec) {
    ASC::path p;
    EXPECT_EQ(CONNECTION_O::DecodePath(d.bytes.data(), static_cast<uint16_t>(d.bytes.size()), &p), d.status);
    if (d.status == 0) {
      EXPECT_EQ(p, d.p);
    }
  }
}

// Every settable attribute of an I/O connection being configured reads back
// what was written; a read-only one refuses a write and keeps its value.
TEST_F(ConnTest, EveryWritableAttributeReadsBackWhatWasWritten) {
  CONNECTION_O* io = cls->CreateObject(0);
  ASSERT_NE(io, nullptr);
  Bytes const appPath = {0x20, kObjClass, 0x24, 0x01, 0x30, kIoDataAttr};
  std::map<uint8_t, Bytes> const written = {
      {3, {0x80}},        {4, {0xC5, 0x03}}, {5, {0xC6, 0x03}}, {6, {0x11}},
      {7, {0x08, 0x00}},  {8, {0x09, 0x00}}, {9, {0x00, 0x01}}, {12, {0x01}},
      {14, appPath},      {16, appPath},     {17, {0x10, 0x00}},
  };
  for (auto const& row : CONNECTION_O::Attributes()) {
    SCOPED_TRACE("attribute " + std::to_string(row.id));
    uint8_t status = 0xFF;
    Bytes const before = Service(io, dn::kGetAttributeSingle, {row.id}, &status);
    ASSERT_EQ(status, 0);
    if ((row.access & dnattr::kSet) == 0) {
      Bytes request = {row.id};
      request.insert(request.end(), before.begin(), before.end());
      if (request.size() == 1) request.push_back(0);
      Service(io, dn::kSetAttributeSingle, request, &status);
      EXPECT_EQ(status, dn::kAttributeNotSettable);
      EXPECT_EQ(Service(io, dn::kGetAttributeSingle, {row.id}, &status), before);
      continue;
    }
    auto const value = written.find(row.id);
    ASSERT_NE(value, written.end()) << "a settable attribute without a value to write";
    Bytes request = {row.id};
    request.insert(request.end(), value->second.begin(), value->second.end());
    Service(io, dn::kSetAttributeSingle, request, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Service(io, dn::kGetAttributeSingle, {row.id}, &status), value->second);
    EXPECT_EQ(status, 0);
  }
}

// ---------------------------------------------------------------- I/O

TEST_F(ConnTest, IoMessageOfSixBytesArrivesAsTheSingleFragment) {
  CONNECTION_O* c = cls->CreateObject(0x3C2, 16, ASC::path(kObjClass, 1, kIoDataAttr), 0x80, 0);
  ASSERT_NE(c, nullptr);
  Send(0x3C2, {0x3F, 1, 2, 3, 4, 5, 6});
  Send(0x3C2, {0x00, 1, 2, 3, 4, 5, 6, 7});
  Send(0x3C2, {0x81, 8, 9});
  ASSERT_TRUE(zeltest::WaitUntil([&] { return app.Consumed().size() == 2; }));
  EXPECT_EQ(app.Consumed()[0], (Bytes{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(app.Consumed()[1], (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(ConnTest, PolledServerAnswersEachPollAtOnce) {
  CONNECTION_O* c = cls->CreateObject(0x3C3, 2, ASC::path(kObjClass, 1, kIoDataAttr), 0x3C4, 9,
                                      ASC::path(kObjClass, 1, kIoDataAttr), 0x82, 0);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->State(), CONNECTION_O::ESTABLISHED);
  app.SetData({1, 2, 3, 4, 5, 6, 7, 8, 9});
  Send(0x3C3, {0xAA, 0xBB});
  uint32_t id = 0;
  EXPECT_EQ(Recv(&id), (Bytes{0x00, 1, 2, 3, 4, 5, 6, 7}));   // produced size 9: fragments
  EXPECT_EQ(id, 0x3C4u);
  EXPECT_EQ(Recv(), (Bytes{0x81, 8, 9}));
  EXPECT_EQ(app.Consumed().at(0), (Bytes{0xAA, 0xBB}));
  EXPECT_TRUE(zeltest::WaitUntil([&] { return app.produced.load() == 1; }));
}

TEST_F(ConnTest, ProductionHeldBackByTheInhibitTimeThenTriggered) {
  // A change-of-state client producing 2 bytes on 0x3C5.
  app.SetData({0x11, 0x22});
  CONNECTION_O* c = cls->CreateObject(0x3C5, 2, ASC::path(kObjClass, 1, kIoDataAttr), 0x10, 0);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->State(), CONNECTION_O::ESTABLISHED);
  // Production starts with the trigger at once.
  Run(1);
  EXPECT_EQ(Recv(), (Bytes{0x11, 0x22}));
  ASSERT_EQ(c->set_production_inhibit_time(100), 0);
  Run(30);
  uint8_t const now[] = {0x33, 0x44};
  EXPECT_EQ(c->transmit_io(now, 2), -1);
  EXPECT_EQ(c->HeldBackProductions(), 1u);
  app.SetData({0x55, 0x66});
  Run(69);
  EXPECT_FALSE(Recv(nullptr, 50).has_value());
  Run(1);   // 100 ms after the last production
  EXPECT_EQ(Recv(), (Bytes{0x55, 0x66}));
  EXPECT_TRUE(zeltest::WaitUntil([&] { return c->HeldBackProductions() == 0; }));
  // A server connection does not take transmit_io.
  CONNECTION_O* server = cls->CreateObject(0x3C6, 2, ASC::path(kObjClass, 1, kIoDataAttr), 0x80, 0);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->transmit_io(now, 2), -1);
}

// ---------------------------------------------------------------- events never lost, never stale

TEST_F(ConnTest, FullMailboxIsLoggedAndTheWatchdogEventComesLater) {
  ASSERT_NE(Explicit(), nullptr);
  {
    // The task blocks on the first event while the mailbox fills.
    CONNECTION_C::Guard hold(*cls);
    FillMailbox();
    EXPECT_TRUE(log.WaitCount("mailbox full", 1));
    Run(10000);   // the watchdog fires into the full mailbox
    EXPECT_NE(cls->Connection(1), nullptr);
  }
  ASSERT_TRUE(zeltest::WaitUntil([&] { return cls->PendingEvents() == 0; }));
  EXPECT_NE(cls->Connection(1), nullptr);
  Run(10);   // the timer posts again
  EXPECT_TRUE(Gone(1));
}

TEST_F(ConnTest, RequestAndDeletionThatFindTheMailboxFullComeLater) {
  ASSERT_NE(Explicit(), nullptr);
  CONNECTION_O* io = cls->CreateObject(0);
  ASSERT_NE(io, nullptr);
  uint16_t const n = io->InstanceNo();
  {
    CONNECTION_C::Guard hold(*cls);
    FillMailbox();
    uint64_t const before = cls->Link().Dispatched();
    Send(kConsumed, {0x01, 0x0E, kObjClass, 0x01, 1});
    ASSERT_TRUE(zeltest::WaitUntil([&] { return cls->Link().Dispatched() > before; }));
    io->Delete();
    EXPECT_TRUE(io->DeletePending());
  }
  ASSERT_TRUE(zeltest::WaitUntil([&] { return cls->PendingEvents() == 0; }));
  EXPECT_FALSE(Recv(nullptr, 50).has_value());
  EXPECT_NE(cls->Connection(n), nullptr);
  Run(10);
  EXPECT_EQ(Recv(), (Bytes{0x01, 0x8E, 1}));
  EXPECT_TRUE(Gone(n));
}

TEST_F(ConnTest, EventForADeletedConnectionDoesNotReachItsSuccessor) {
  CONNECTION_O* a = cls->CreateObject(0);
  ASSERT_NE(a, nullptr);
  uint16_t const n = a->InstanceNo();
  CONNECTION_O* b = nullptr;
  {
    CONNECTION_C::Guard hold(*cls);
    ASSERT_TRUE(cls->PostEvent(n, CONNECTION_O::EV_DELETE_NOW));
    cls->DeleteObject(a);
    b = cls->CreateObject(0);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->InstanceNo(), n);   // the number is reused
  }
  Drain();
  EXPECT_EQ(cls->Connection(n), b);
  EXPECT_EQ(b->State(), CONNECTION_O::CONFIGURING);
}

// A frame that arrives while the connection is busy for longer than the
// receive task waits is kept and consumed later, in its order: a response
// behind another held by its client, the fragments of an I/O message behind
// a production that waits.
TEST_F(ConnTest, BusyConnectionKeepsItsFramesForLater) {
  CONNECTION_O* c = Explicit(false, 0);
  ASSERT_NE(c, nullptr);
  Client client;
  client.hold = true;
  ASSERT_EQ(c->transmit_exp(&client, 0x0E, 1, 1, nullptr, 0), 0);
  ASSERT_TRUE(Recv().has_value());
  Send(kConsumed, {0x01, 0x8E, 1});
  ASSERT_TRUE(zeltest::WaitUntil([&] { return client.inside.load(); }));
  uint64_t const before = cls->Link().Dispatched();
  Send(kConsumed, {0x01, 0x8E, 2});
  ASSERT_TRUE(zeltest::WaitUntil([&] { return cls->Link().Dispatched() > before; }));
  client.hold = false;
  ASSERT_TRUE(zeltest::WaitUntil([&] { return client.Responses().size() == 2; }));
  EXPECT_EQ(client.Responses()[1], (Bytes{0x8E, 2}));
  EXPECT_EQ(log.Count("busy ; must skip message"), 0);
}

TEST_F(ConnTest, FragmentsThatArriveDuringAProductionAreConsumedAfterIt) {
  // A cyclic client of class 3: consumes 9 bytes on 0x3C7, produces 2 on
  // 0x3C8; its first production starts with the trigger.
  app.SetData({0x11, 0x22});
  CONNECTION_O* c = cls->CreateObject(0x3C7, 16, ASC::path(kObjClass, 1, kIoDataAttr), 0x3C8, 2,
                                      ASC::path(kObjClass, 1, kIoDataAttr), 0x03, 0);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->State(), CONNECTION_O::ESTABLISHED);
  app.holdGet = true;
  Run(1);
  ASSERT_TRUE(zeltest::WaitUntil([&] { return app.getting.load(); }));
  uint64_t const before = cls->Link().Dispatched();
  Send(0x3C7, {0x00, 1, 2, 3, 4, 5, 6, 7});
  Send(0x3C7, {0x81, 8, 9});
  Send(0x3C7, {0x00, 11, 12, 13, 14, 15, 16, 17});
  ASSERT_TRUE(zeltest::WaitUntil([&] { return cls->Link().Dispatched() >= before + 3; }));
  app.holdGet = false;
  EXPECT_EQ(Recv(), (Bytes{0x11, 0x22}));
  Send(0x3C7, {0x81, 18});   // after the backlog: completes the second message
  ASSERT_TRUE(zeltest::WaitUntil([&] { return app.Consumed().size() == 2; }));
  EXPECT_EQ(app.Consumed()[0], (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(app.Consumed()[1], (Bytes{11, 12, 13, 14, 15, 16, 17, 18}));
  EXPECT_EQ(log.Count("busy ; must skip message"), 0);
}


// ---------------------------------------------------------------- connections of peers

// Peers 1 and 2 with an explicit connection each, opened through the
// unconnected port (group 3, their source message 4).
class PeerConnTest : public ConnTest {
 protected:
  void SetUp() override {
    ConnTest::SetUp();
    if (HasFatalFailure()) return;
    a = OpenFor(kPeerMac, 4);
    b = OpenFor(kOtherPeer, 4);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // No traffic reaches them on the bus: no watchdog.
    ASSERT_EQ(a->set_expected_packet_rate(0), 0);
    ASSERT_EQ(b->set_expected_packet_rate(0), 0);
  }
  // What the unconnected port makes for an open request of mac.
  CONNECTION_O* OpenFor(uint8_t mac, uint8_t source) {
    return cls->CreateObject(compose_connection_id(3, 0, kOwnMac), compose_connection_id(3, source, mac), 3, 0,
                             mac, 0, true, 0);
  }
  // A Create request of the peer of explicit connection via: the new
  // instance (0 when refused, the status in *status).
  uint16_t CreateVia(CONNECTION_O* via, uint8_t* status) {
    Bytes r = Service(cls.get(), dn::kCreate, {}, status, nullptr, via->InstanceNo());
    return r.size() == 2 ? static_cast<uint16_t>(r[0] | r[1] << 8) : 0;
  }
  // Class-0 server consuming into the application object, not applied.
  CONNECTION_O* ConsumerVia(CONNECTION_O* via) {
    uint8_t status = 0xEE;
    uint16_t n = CreateVia(via, &status);
    CONNECTION_O* c = n != 0 ? cls->Connection(n) : nullptr;
    if (c == nullptr) return nullptr;
    Bytes const path = {0x20, kObjClass, 0x24, 0x01, 0x30, kIoDataAttr};
    Bytes set = {3, 0x80};
    Service(c, dn::kSetAttributeSingle, set, &status, nullptr, via->InstanceNo());
    if (status != 0) return nullptr;
    set = {16};
    set.insert(set.end(), path.begin(), path.end());
    Service(c, dn::kSetAttributeSingle, set, &status, nullptr, via->InstanceNo());
    return status == 0 ? c : nullptr;
  }
  uint8_t SetConsumedId(CONNECTION_O* c, uint16_t id, CONNECTION_O* via) {
    uint8_t status = 0xEE;
    Service(c, dn::kSetAttributeSingle, {5, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)}, &status,
            nullptr, via->InstanceNo());
    return status;
  }
  uint8_t Apply(CONNECTION_O* c, CONNECTION_O* via) {
    uint8_t status = 0xEE;
    Service(c, dn::kApplyAttributes, {}, &status, nullptr, via->InstanceNo());
    return status;
  }

  static constexpr uint8_t kOtherPeer = 2;
  CONNECTION_O* a = nullptr;
  CONNECTION_O* b = nullptr;
};

TEST_F(PeerConnTest, APeerSetsAConsumedIdOnlyToAFreeIdOfItsOwn) {
  struct Case {
    char const* what;
    bool byOther;   // peer 2 sets it on peer 1's connection
    uint16_t id;
    uint8_t status;
  } const cases[] = {
      {"own group-1 id", false, compose_connection_id(1, 3, kPeerMac), 0},
      {"own group-2 id", false, compose_connection_id(2, 1, kPeerMac), 0},
      {"another peer's id", false, compose_connection_id(3, 1, kOtherPeer), dn::kInvalidParameter},
      {"unconnected request id", false, 0x782, dn::kInvalidParameter},
      {"unconnected request id of the peer", false, 0x781, dn::kInvalidParameter},
      {"own duplicate MAC id", false, 0x407 + 8 * kOwnMac, dn::kInvalidParameter},
      {"the peer's duplicate MAC id", false, 0x407 + 8 * kPeerMac, dn::kInvalidParameter},
      {"this node's id", false, compose_connection_id(1, 3, kOwnMac), dn::kInvalidParameter},
      {"held by the peer's explicit connection", false, compose_connection_id(3, 4, kPeerMac),
       dn::kResourceUnavailable},
      {"another client on the owner's connection", true, compose_connection_id(1, 3, kOtherPeer),
       dn::kInvalidParameter},
  };
  LINK_BASE& link = cls->Link();
  LINK_CONSUMER* const ucmm = link.get_user(0x782);
  ASSERT_NE(ucmm, nullptr);
  for (Case const& c : cases) {
    CONNECTION_O* io = ConsumerVia(a);
    ASSERT_NE(io, nullptr) << c.what;
    LINK_CONSUMER* const before = link.get_user(c.id);
    EXPECT_EQ(SetConsumedId(io, c.id, c.byOther ? b : a), c.status) << c.what;
    if (c.status == 0) {
      EXPECT_EQ(Apply(io, a), 0) << c.what;
      EXPECT_EQ(io->State(), CONNECTION_O::ESTABLISHED) << c.what;
      EXPECT_EQ(link.get_user(c.id), io) << c.what;
    } else {
      EXPECT_EQ(io->ConsumedConnectionId(), CONNECTION_O::kNoId) << c.what;
      EXPECT_EQ(link.get_user(c.id), before) << c.what;
    }
    EXPECT_EQ(link.get_user(0x782), ucmm) << c.what;
    EXPECT_EQ(link.get_user(compose_connection_id(3, 4, kPeerMac)), a) << c.what;
    CONNECTION_O* gone = io;
    cls->DeleteObject(gone);
  }
  // An established connection moved onto a held id keeps its own.
  CONNECTION_O* io = ConsumerVia(a);
  ASSERT_NE(io, nullptr);
  uint16_t const own = compose_connection_id(1, 7, kPeerMac);
  ASSERT_EQ(SetConsumedId(io, own, a), 0);
  ASSERT_EQ(Apply(io, a), 0);
  EXPECT_EQ(SetConsumedId(io, compose_connection_id(3, 4, kPeerMac), a), dn::kResourceUnavailable);
  EXPECT_EQ(io->ConsumedConnectionId(), own);
  EXPECT_EQ(link.get_user(own), io);
  EXPECT_EQ(link.get_user(compose_connection_id(3, 4, kPeerMac)), a);
  // A free id of its own moves it.
  uint16_t const next = compose_connection_id(1, 8, kPeerMac);
  EXPECT_EQ(SetConsumedId(io, next, a), 0);
  EXPECT_EQ(link.get_user(next), io);
  EXPECT_EQ(link.get_user(own), nullptr);
  // An id a peer took in configuring and another receiver took meanwhile
  // is refused at the apply.
  CONNECTION_O* late = ConsumerVia(a);
  ASSERT_NE(late, nullptr);
  ASSERT_EQ(SetConsumedId(late, own, a), 0);
  CONNECTION_O* other = ConsumerVia(a);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(SetConsumedId(other, own, a), 0);
  ASSERT_EQ(Apply(other, a), 0);
  EXPECT_EQ(Apply(late, a), dn::kResourceUnavailable);
  EXPECT_EQ(late->State(), CONNECTION_O::CONFIGURING);
  EXPECT_EQ(link.get_user(own), other);
}

TEST_F(PeerConnTest, EachPeerHoldsAtMostItsShareOfTheTable) {
  struct Case {
    char const* what;
    bool creates;   // Create requests, else open requests
  } const cases[] = {{"opens", false}, {"creates", true}};
  // The peer's own ids for its opens, each on one connection: every id of
  // its groups 1, 2 and 3 but the one its first explicit connection holds.
  // So many are its whole share; an open on the id of a connection that it
  // holds replaces that one.
  std::vector<uint16_t> ids;
  for (uint8_t g = 1; g <= 3; ++g)
    for (uint8_t m = 0; m < dnid::kGroupMessages[g]; ++m)
      if (compose_connection_id(g, m, kPeerMac) != a->ConsumedConnectionId())
        ids.push_back(compose_connection_id(g, m, kPeerMac));
  auto open = [&](uint16_t id) {
    return cls->CreateObject(compose_connection_id(3, 0, kOwnMac), id, 3, 0, kPeerMac, 0, true, 0);
  };
  for (Case const& c : cases) {
    // Peer 1 holds its explicit connection already.
    unsigned made = 1;
    for (size_t i = 0; i < (c.creates ? 300 : ids.size()); ++i) {
      uint8_t status = 0;
      bool const ok = c.creates ? CreateVia(a, &status) != 0 : open(ids[i]) != nullptr;
      if (!ok) {
        if (c.creates) {
          EXPECT_EQ(status, dn::kResourceUnavailable) << c.what;
        }
        break;
      }
      ++made;
    }
    EXPECT_EQ(made, CONNECTION_C::kMaxPeerConnections) << c.what;
    EXPECT_EQ(cls->PeerConnections(kPeerMac), CONNECTION_C::kMaxPeerConnections) << c.what;
    if (!c.creates) {
      EXPECT_NE(open(ids[0]), nullptr);
      EXPECT_EQ(cls->PeerConnections(kPeerMac), CONNECTION_C::kMaxPeerConnections);
    }
    // Another peer and this node itself are not held back.
    uint8_t status = 0xEE;
    EXPECT_NE(CreateVia(b, &status), 0) << c.what;
    EXPECT_NE(OpenFor(kOtherPeer, 1), nullptr) << c.what;
    EXPECT_NE(cls->CreateObject(0), nullptr) << c.what;
    EXPECT_EQ(cls->PeerConnections(kOtherPeer), 3u) << c.what;
    // Peer 1's connections other than its first explicit one go.
    for (uint16_t n = 1; n <= 255; ++n) {
      CONNECTION_O* x = cls->Connection(n);
      if (x != nullptr && x != a && x != b) cls->DeleteObject(x);
    }
  }
}

TEST_F(PeerConnTest, APeersConnectionNotSetUpGoesAfterTheTimeOutOrWithItsExplicitConnection) {
  CONNECTION_O* idle = ConsumerVia(a);
  CONNECTION_O* busy = ConsumerVia(a);
  CONNECTION_O* setUp = ConsumerVia(a);
  CONNECTION_O* own = cls->CreateObject(0);   // this node's own
  ASSERT_TRUE(idle && busy && setUp && own);
  uint16_t const idleNo = idle->InstanceNo(), busyNo = busy->InstanceNo();
  ASSERT_EQ(SetConsumedId(setUp, compose_connection_id(1, 2, kPeerMac), a), 0);
  ASSERT_EQ(Apply(setUp, a), 0);
  Run(CONNECTION_C::kConfiguringTimeoutMs / 2);
  uint8_t status = 0xEE;
  Service(busy, dn::kSetAttributeSingle, {7, 4, 0}, &status, nullptr, a->InstanceNo());
  ASSERT_EQ(status, 0);
  Run(CONNECTION_C::kConfiguringTimeoutMs / 2 - 1);
  Drain();
  EXPECT_NE(cls->Connection(idleNo), nullptr);
  Run(1);
  EXPECT_TRUE(Gone(idleNo));
  Drain();
  EXPECT_NE(cls->Connection(busyNo), nullptr);   // set again half-way
  Run(CONNECTION_C::kConfiguringTimeoutMs / 2);
  EXPECT_TRUE(Gone(busyNo));
  Drain();
  EXPECT_EQ(cls->Connection(setUp->InstanceNo()), setUp);
  EXPECT_EQ(cls->Connection(own->InstanceNo()), own);

  // The explicit connection goes: what it made and did not set up goes too.
  CONNECTION_O* orphan = ConsumerVia(a);
  CONNECTION_O* ofB = ConsumerVia(b);
  ASSERT_TRUE(orphan && ofB);
  uint16_t const orphanNo = orphan->InstanceNo();
  cls->DeleteObject(a);
  EXPECT_TRUE(Gone(orphanNo));
  Drain();
  EXPECT_EQ(cls->Connection(setUp->InstanceNo()), setUp);
  EXPECT_EQ(cls->Connection(ofB->InstanceNo()), ofB);
  EXPECT_EQ(cls->Connection(own->InstanceNo()), own);
}

}  // namespace
