// QAL over DeviceNet: the frames of a message byte for byte, reassembly of
// every message length up to 2000 bytes, the doubling filter, lost and
// overlong fragment runs, fragment ids, the "dnpi" command, and the server
// object's identifier service and client check.
//
// The node has MAC id 10 on a DeviceNet stack whose controller records the
// frames written and receives nothing; received frames are handed to the
// links' consume_data as the link's receive task would.
//
// Expected frames, worked out by hand from the frame layout (message bytes
// 0xA0, 0xA1, ...; counter from 0, so odd frames carry the toggle 0x40):
//   8 bytes:  [0x1A A0..A6] (high nibble of A7 in the control byte),
//             [0xD7 02]  (0x80 last | 0x40 toggle | 0x10 id 1 | low nibble 7,
//             trailer 2 frames)
//   15 bytes: [0x1A A0..A6], [0x57 A8..AE] (frame full), [0x90 03]: the
//             count opens a third frame and counts it
//   22 bytes: [0x1A A0..A6], [0x57 A8..AE], [0x10 AF..B5], [0xD4]: the count
//             4 is split over the nibbles of the last two frames.
// Group-1 identifiers of MAC 10 are message x 64 + 10; the UCMM gives them
// from message 14 down (15 is reserved with the predefined set).
#include "Zel4/Qal/qaldn.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "DEVNET/connection.h"
#include "DEVNET/dncodes.h"
#include "DEVNET/ucmm.h"
#include "OS/locks.h"
#include "Zel4/Qal/qalcmd.h"
#include "tests/DEVNET/dn_fixture.h"
#include "tests/Zel4/Qal/qal_fakes.h"
#include "tests/support/log_records.h"
#include "tests/support/shell_line.h"

namespace {

using dntest::Bytes;

constexpr uint8_t kOwn = 10;
constexpr uint16_t kPeerId = 0x123;   // an identifier the peer sends on

uint16_t Group1(uint8_t message) { return static_cast<uint16_t>(message * 64 + kOwn); }

Bytes Pattern(size_t n, uint8_t first = 0xA0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i * 7 + (i >> 8));
  return b;
}

// A controller that keeps the frames written and receives nothing.
class FrameRecorder final : public CAN_CONTROLLER {
 public:
  FrameRecorder() : CAN_CONTROLLER("qaldn") { Publish(); }
  void set_baudrate(CAN_BAUD_RATE) override {}
  bool Read(CAN_MESSAGE&, int32_t) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return false;
  }
  bool Write(const CAN_MESSAGE& m) override {
    std::lock_guard<Mutex> g(lock);
    if (refuseAfter == 0) return false;
    if (refuseAfter > 0) --refuseAfter;
    frames.push_back(m);
    return true;
  }
  std::vector<CAN_MESSAGE> Take() {
    std::lock_guard<Mutex> g(lock);
    return std::exchange(frames, {});
  }
  int refuseAfter = -1;   // frames accepted before the next are refused; -1 all

 private:
  Mutex lock;
  std::vector<CAN_MESSAGE> frames;
};

Bytes Data(const CAN_MESSAGE& m) { return Bytes(m.data, m.data + m.length); }

// A link that keeps what it receives.
class RecordingLink final : public DnQalLink {
 public:
  using DnQalLink::DnQalLink;
  ~RecordingLink() override { CleanupAll(); }
  void DataReceived(uint16_t canid, QalData& message) override {
    got.emplace_back(canid, Bytes(message.Buffer(), message.Buffer() + message.Length()));
  }
  std::vector<std::pair<uint16_t, Bytes>> got;
};

class QalDnTest : public dntest::ManualTime {
 protected:
  void SetUp() override {
    ManualTime::SetUp();
    cls = std::make_unique<CONNECTION_C>(net.Number(), params, controller, LED::NoLed(), LED::NoLed(), flags,
                                         true, 1);
    cls->Publish();
    cls->OnLine();
    link = std::make_unique<RecordingLink>(net.Number(), cls->Link(), &cls->Ucmm());
    DnQalLink::SetProductionInhibit(0);
    controller.Take();
    log.Forget();
  }
  void TearDown() override {
    link.reset();
    flags.shutdown = 1;
    cls.reset();
    DnQalLink::SetProductionInhibit(1);
    ManualTime::TearDown();
  }

  std::vector<CAN_MESSAGE> Send(const Bytes& message, uint16_t& counter, uint16_t to = kPeerId) {
    QalData m(const_cast<uint8_t*>(message.data()), static_cast<uint32_t>(message.size()), 2000);
    EXPECT_TRUE(link->SendTo(to, counter, m)) << message.size();
    return controller.Take();
  }
  // Frames as the receive task hands them over, from the peer's identifier.
  void Feed(const std::vector<CAN_MESSAGE>& frames, uint16_t from = kPeerId) {
    for (CAN_MESSAGE f : frames) {
      f.id = from;
      link->consume_data(f);
    }
  }

  zeltest::LogRecords log;
  dntest::TestNetwork net{dntest::NextNetworkNumber()};
  DNParameter params{kOwn};
  FrameRecorder controller;
  LINK_FLAGS flags;
  std::unique_ptr<CONNECTION_C> cls;
  std::unique_ptr<RecordingLink> link;
};

// ---------------------------------------------------------------- framing

TEST_F(QalDnTest, MessagesAreCutIntoTheFramesOfTheLayout) {
  struct Case {
    size_t length;
    uint16_t counter;
    std::vector<Bytes> frames;
  };
  Bytes m(22);
  for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(0xA0 + i);
  auto bytes = [&](size_t from, size_t to) { return Bytes(m.begin() + from, m.begin() + to); };
  auto frame = [](uint8_t control, Bytes rest) {
    rest.insert(rest.begin(), control);
    return rest;
  };
  Case const cases[] = {
      {0, 0, {{0x80}}},
      {7, 0, {frame(0x80, bytes(0, 7))}},
      {7, 1, {frame(0xC0, bytes(0, 7))}},
      {8, 0, {frame(0x1A, bytes(0, 7)), {0xD7, 0x02}}},
      {15, 0, {frame(0x1A, bytes(0, 7)), frame(0x57, bytes(8, 15)), {0x90, 0x03}}},
      {22, 0, {frame(0x1A, bytes(0, 7)), frame(0x57, bytes(8, 15)), frame(0x10, bytes(15, 22)), {0xD4}}},
  };
  for (Case const& c : cases) {
    uint16_t counter = c.counter;
    std::vector<CAN_MESSAGE> const sent = Send(bytes(0, c.length), counter);
    ASSERT_EQ(sent.size(), c.frames.size()) << c.length;
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].id, kPeerId);
      EXPECT_EQ(Data(sent[i]), c.frames[i]) << c.length << " frame " << i;
    }
    EXPECT_EQ(counter, c.counter + c.frames.size()) << c.length;
  }
}

TEST_F(QalDnTest, EveryLengthUpTo2000BytesComesBackWhole) {
  // Lengths past 952 bytes need more than 127 frames and the 2-byte count.
  ASSERT_TRUE(link->ReceiveFrom(kPeerId));
  uint16_t counter = 0;
  for (size_t n = 0; n <= 2000; ++n) {
    Bytes const message = Pattern(n, static_cast<uint8_t>(n));
    std::vector<CAN_MESSAGE> const frames = Send(message, counter);
    for (size_t i = 0; i + 1 < frames.size(); ++i) ASSERT_EQ(frames[i].length, 8) << n;
    ASSERT_TRUE(frames.back().data[0] & 0x80) << n;
    Feed(frames);
    ASSERT_EQ(link->got.size(), 1u) << n;
    ASSERT_EQ(link->got[0].first, kPeerId);
    ASSERT_EQ(link->got[0].second, message) << n;
    link->got.clear();
  }
  EXPECT_EQ(log.Count("defrag error"), 0);
  EXPECT_EQ(log.Count("doubling"), 0);
}

TEST_F(QalDnTest, LongerOrInvalidMessagesAreNotSent) {
  uint8_t buffer[2100] = {};
  uint16_t counter = 0;
  QalData tooLong(buffer, 2001, sizeof buffer);
  EXPECT_FALSE(link->SendTo(kPeerId, counter, tooLong));
  QalData invalid(buffer, 30, 20);
  EXPECT_FALSE(link->SendTo(kPeerId, counter, invalid));
  EXPECT_TRUE(controller.Take().empty());
  EXPECT_EQ(counter, 0);
}

TEST_F(QalDnTest, ARefusedFrameEndsTheSendAndFreesItsFragmentId) {
  uint16_t counter = 0;
  Bytes const message = Pattern(40);
  QalData m(const_cast<uint8_t*>(message.data()), 40, 2000);
  for (int i = 0; i < 4; ++i) {
    controller.refuseAfter = 1;
    EXPECT_FALSE(link->SendTo(kPeerId, counter, m));
    EXPECT_EQ(controller.Take().size(), 1u);
  }
  controller.refuseAfter = -1;
  EXPECT_TRUE(link->SendTo(kPeerId, counter, m));
  EXPECT_EQ(log.Count("no fragid available"), 0);
}

TEST_F(QalDnTest, AFourthFragmentedMessageToOneDestinationFindsNoFragmentId) {
  uint32_t const key = (static_cast<uint32_t>(net.Number()) << 16) | kPeerId;
  EXPECT_EQ(DnQalLink::FragIdAlloc(key, 7), 128);
  EXPECT_EQ(DnQalLink::FragIdAlloc(key, 8), 1);
  EXPECT_EQ(DnQalLink::FragIdAlloc(key, 100), 2);
  EXPECT_EQ(DnQalLink::FragIdAlloc(key, 2000), 3);
  uint16_t counter = 0;
  Bytes const longer = Pattern(8), single = Pattern(7);
  QalData l(const_cast<uint8_t*>(longer.data()), 8, 8), s(const_cast<uint8_t*>(single.data()), 7, 7);
  EXPECT_FALSE(link->SendTo(kPeerId, counter, l));
  EXPECT_TRUE(log.WaitFor("qal/dnlink", "no fragid available"));
  EXPECT_TRUE(link->SendTo(kPeerId, counter, s));    // one frame needs no id
  EXPECT_TRUE(link->SendTo(kPeerId + 1, counter, l));   // another destination
  EXPECT_EQ(controller.Take().size(), 3u);
  DnQalLink::FragIdFree(key, 2);
  EXPECT_EQ(DnQalLink::FragIdAlloc(key, 8), 2);
  for (uint8_t id : {1, 2, 3}) DnQalLink::FragIdFree(key, id);
  EXPECT_TRUE(link->SendTo(kPeerId, counter, l));
}

// ---------------------------------------------------------------- receiving

TEST_F(QalDnTest, TheDoublingFilterDropsARepeatedFrameOnce) {
  ASSERT_TRUE(link->ReceiveFrom(kPeerId));
  uint16_t counter = 0;
  std::vector<CAN_MESSAGE> const a = Send({1, 2}, counter);   // toggle clear
  std::vector<CAN_MESSAGE> const b = Send({3}, counter);      // toggle set
  std::vector<CAN_MESSAGE> const c = Send({4}, counter);      // toggle clear
  Feed(a);
  Feed(a);   // the same frame again: dropped
  Feed(b);
  Feed(b);
  Feed(c);
  std::vector<std::pair<uint16_t, Bytes>> const want = {{kPeerId, {1, 2}}, {kPeerId, {3}}, {kPeerId, {4}}};
  EXPECT_EQ(link->got, want);
  EXPECT_TRUE(log.WaitCount("message doubling ; skipped", 2));
  // The same toggle with other bytes is taken, with a sequence error logged.
  std::vector<CAN_MESSAGE> d = c;
  d[0].data[1] = 5;
  Feed(d);
  ASSERT_EQ(link->got.size(), 4u);
  EXPECT_EQ(link->got[3].second, Bytes{5});
  EXPECT_TRUE(log.WaitFor("qal/dnlink", "flip-flop (sequence) error"));
  // ReceiveFrom starts the filter afresh: the last frame is taken again.
  ASSERT_TRUE(link->ReceiveFrom(kPeerId));
  Feed(d);
  EXPECT_EQ(link->got.size(), 5u);
  EXPECT_FALSE(link->ReceiveFrom(2032));
}

TEST_F(QalDnTest, AWrongFrameCountLosesTheWholeMessage) {
  ASSERT_TRUE(link->ReceiveFrom(kPeerId));
  uint16_t counter = 0;
  Bytes const message = Pattern(29);
  std::vector<CAN_MESSAGE> frames = Send(message, counter);
  // 29 bytes: 7 + 1 + 7 + 7 + 1 + 6 in four frames, the count 4 behind them.
  ASSERT_EQ(frames.size(), 4u);
  ASSERT_EQ(frames.back().data[frames.back().length - 1], 4);
  frames.back().data[frames.back().length - 1] = 5;
  Feed(frames);
  EXPECT_TRUE(link->got.empty());
  EXPECT_TRUE(log.WaitFor("qal/dnlink", "defrag error ; message lost !"));
  // A frame lost on the way gives the same; the next message comes whole.
  frames = Send(message, counter);
  frames.erase(frames.begin() + 1);
  Feed(frames);
  EXPECT_TRUE(link->got.empty());
  Feed(Send(message, counter));
  ASSERT_EQ(link->got.size(), 1u);
  EXPECT_EQ(link->got[0].second, message);
}

TEST_F(QalDnTest, ARunOfFramesPastTheBufferIsDroppedUpToItsLastFrame) {
  ASSERT_TRUE(link->ReceiveFrom(kPeerId));
  // 300 full frames of fragment id 1 without the last-frame bit carry
  // 2250 bytes, more than any message; then the run's last frame.
  for (int i = 0; i < 300; ++i) {
    CAN_MESSAGE f;
    f.id = kPeerId;
    f.length = 8;
    f.data[0] = static_cast<uint8_t>(0x10 | (i & 1 ? 0x40 : 0) | (i & 0x0F));
    for (int j = 1; j < 8; ++j) f.data[j] = static_cast<uint8_t>(i + j);
    link->consume_data(f);
  }
  CAN_MESSAGE last;
  last.id = kPeerId;
  last.length = 2;
  last.data[0] = 0x90;
  last.data[1] = 0x2D;   // 301 frames would need the 2-byte count: wrong in any case
  link->consume_data(last);
  EXPECT_TRUE(link->got.empty());
  EXPECT_TRUE(log.WaitCount("defrag error ; message lost !", 1));
  // The next message on the same fragment id is reassembled from its start.
  uint16_t counter = 1;
  Bytes const message = Pattern(2000);
  Feed(Send(message, counter));
  ASSERT_EQ(link->got.size(), 1u);
  EXPECT_EQ(link->got[0].second, message);
  EXPECT_EQ(log.Count("defrag error"), 1);
}

TEST_F(QalDnTest, FreeClientLinkGivesTheIdentifiersBackToTheirOwners) {
  uint16_t const a = link->AllocateId(), b = link->AllocateId();
  ASSERT_EQ(a, Group1(14));
  ASSERT_EQ(b, Group1(13));
  ASSERT_TRUE(link->ReceiveFrom(a));
  ASSERT_TRUE(link->ReceiveFrom(kPeerId));
  EXPECT_EQ(cls->Link().get_user(a), link.get());
  link->FreeClientLink(a, b);
  EXPECT_EQ(cls->Link().get_user(a), nullptr);
  EXPECT_EQ(cls->Link().get_user(kPeerId), link.get());
  EXPECT_EQ(cls->Ucmm().MessageIdState(1, 14), UCMM::kFree);
  EXPECT_EQ(cls->Ucmm().MessageIdState(1, 13), UCMM::kFree);
  // An identifier that the link did not take from the UCMM stays with it.
  uint8_t message = 0;
  ASSERT_EQ(cls->Ucmm().allocate_message_id(1, &message, false), 0);
  link->FreeClientLink(Group1(message), 0xFFFF);
  EXPECT_EQ(cls->Ucmm().MessageIdState(1, message), UCMM::kAllocated);
  link->CleanupAll();
  EXPECT_EQ(cls->Link().get_user(kPeerId), nullptr);
}

TEST_F(QalDnTest, DnpiSetsTheProductionInhibitWithin0To100) {
  DnQalInit();
  DnQalLink::SetProductionInhibit(1);
  zeltest::ShellCase const cases[] = {
      {"dnpi 5", 0, "current production inhibit : 5\n"},
      {"dnpi 101", 3, "current production inhibit : 5\n"},
      {"dnpi -1", 3, "current production inhibit : 5\n"},
      {"dnpi", 3, "current production inhibit : 5\n"},
      {"dnpi 0", 0, "current production inhibit : 0\n"},
      {"dnpi 100", 0, "current production inhibit : 100\n"},
  };
  zeltest::ExpectShellCases(cases);
}

// ---------------------------------------------------------------- server object

constexpr qal_cmd kDnEchoCmd = 211;

// Echoes its arguments.
qal_err DnEcho(QalDataSender& sender, const QalData& request) {
  QalData* reply = QalData::Create(request.Header(), true);
  uint32_t const from = request.ReadPos();
  reply->put_bytes(request.Buffer() + from, request.Length() - from);
  return QalCmd::SendAndFreeResponse(nullptr, sender, reply);
}

class DnQalServerTest : public QalDnTest {
 protected:
  static constexpr uint8_t kClient = 5;

  void SetUp() override {
    QalDnTest::SetUp();
    qaltest::InstallHooks();
    QalCmd::Install(kDnEchoCmd, &DnEcho, 1);
    link.reset();
    holder = std::make_unique<DnQalServer>(net.Number());
    server = holder->Object();
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(DnQalServerO::Of(net.Number()), server);
    // Explicit connections from the client, from this node itself and one
    // whose peer the server cannot know.
    CONNECTION_C::Guard g(*cls);
    fromClient = cls->CreateObject(0x600 + kClient, 0x600 + kOwn, 3, 0, kClient, 1, true, 0)->InstanceNo();
    fromSelf = cls->CreateObject(0x640 + kOwn, 0x640 + kOwn, 3, 0, kOwn, 1, true, 0)->InstanceNo();
  }
  void TearDown() override {
    delete server;
    holder.reset();
    QalCmd::Install(kDnEchoCmd, nullptr, 0);
    QalDnTest::TearDown();
  }

  struct Reply {
    bool ok;
    uint8_t general;
    Bytes data;
  };
  Reply Service(uint8_t service, const Bytes& request, uint16_t fromInstance, uint16_t capacity = 6) {
    uint8_t reply[16] = {};
    uint16_t length = capacity;
    uint8_t general = static_cast<uint8_t>(fromInstance), additional = 0;
    bool const ok = server->execute(service, request.data(), static_cast<uint16_t>(request.size()), reply,
                                    &length, &general, &additional);
    return {ok, ok ? uint8_t{0} : general, Bytes(reply, reply + length)};
  }
  // Asks for a pair of identifiers: (reply id, request id) of the client.
  std::pair<uint16_t, uint16_t> Connect() {
    Reply const r = Service(8, {0x01, 0x05, 0x01, 0x45}, fromClient);
    EXPECT_TRUE(r.ok);
    if (r.data.size() != 6) return {0xFFFF, 0xFFFF};
    return {static_cast<uint16_t>(r.data[2] << 8 | r.data[3]), static_cast<uint16_t>(r.data[4] << 8 | r.data[5])};
  }

  std::unique_ptr<DnQalServer> holder;
  DnQalServerO* server = nullptr;
  uint16_t fromClient = 0, fromSelf = 0;
};

TEST_F(DnQalServerTest, Service8GivesTheMulticastIdAndAPairOfIdentifiers) {
  // Offline until the first keep-alive multicast took an identifier.
  EXPECT_EQ(Service(8, {}, fromClient).general, 0x1F);
  EXPECT_FALSE(server->Online());
  Run(10);
  ASSERT_TRUE(server->Online());
  EXPECT_EQ(server->McastId(), Group1(14));
  std::vector<CAN_MESSAGE> const keepAlive = controller.Take();
  ASSERT_EQ(keepAlive.size(), 1u);
  EXPECT_EQ(keepAlive[0].id, Group1(14));
  EXPECT_EQ(Data(keepAlive[0]), Bytes{0x80});

  struct Case {
    const char* what;
    uint8_t service;
    Bytes request;
    uint16_t from;
    uint16_t capacity;
    bool ok;
    Bytes data;
  };
  uint16_t const unknown = 200;
  Case const cases[] = {
      {"multicast id", 8, {}, fromClient, 6, true, {0x03, 0x8A}},
      {"pair", 8, {0x01, 0x05, 0x01, 0x45}, fromClient, 6, true, {0x03, 0x8A, 0x03, 0x4A, 0x03, 0x0A}},
      {"3 bytes", 8, {0x01, 0x05, 0x01}, fromClient, 6, false, {}},
      {"5 bytes", 8, {0x01, 0x05, 0x01, 0x45, 0x00}, fromClient, 6, false, {}},
      {"other service", 14, {}, fromClient, 6, false, {}},
      {"reply capacity 5", 8, {}, fromClient, 5, false, {}},
      {"own MAC id", 8, {}, fromSelf, 6, false, {}},
      {"unknown requester", 8, {}, unknown, 6, false, {}},
  };
  for (Case const& c : cases) {
    Reply const r = Service(c.service, c.request, c.from, c.capacity);
    EXPECT_EQ(r.ok, c.ok) << c.what;
    EXPECT_EQ(r.general, c.ok ? 0 : 0x1F) << c.what;
    EXPECT_EQ(r.data, c.data) << c.what;
  }
  EXPECT_EQ(server->ClientCount(), 1u);
}

TEST_F(DnQalServerTest, RequestsOnTheGrantedIdentifierAreAnsweredOnTheOther) {
  Run(10);
  controller.Take();
  auto const [replyId, requestId] = Connect();
  ASSERT_EQ(replyId, Group1(13));
  ASSERT_EQ(requestId, Group1(12));
  EXPECT_EQ(cls->Link().get_user(requestId), static_cast<LINK_CONSUMER*>(server));

  // A request of 1500 bytes as the client's link cuts it, answered in
  // frames to the reply identifier.
  Bytes request = {0x05, static_cast<uint8_t>(kDnEchoCmd)};
  Bytes const args = Pattern(1500);
  request.insert(request.end(), args.begin(), args.end());
  uint16_t clientCounter = 0;
  RecordingLink client(net.Number(), cls->Link(), nullptr);
  QalData m(request.data(), static_cast<uint32_t>(request.size()), 2000);
  ASSERT_TRUE(client.SendTo(requestId, clientCounter, m));
  std::vector<CAN_MESSAGE> const frames = controller.Take();
  for (const CAN_MESSAGE& f : frames) server->consume_data(f);
  qaltest::DrainWorkers();   // the command runs on the high delegate worker
  std::vector<CAN_MESSAGE> const reply = controller.Take();
  ASSERT_FALSE(reply.empty());
  for (const CAN_MESSAGE& f : reply) EXPECT_EQ(f.id, replyId);
  // The reply reassembled is the header and the arguments.
  RecordingLink peer(net.Number(), cls->Link(), nullptr);
  ASSERT_TRUE(peer.ReceiveFrom(0x7E0));
  for (CAN_MESSAGE f : reply) {
    f.id = 0x7E0;
    peer.consume_data(f);
  }
  ASSERT_EQ(peer.got.size(), 1u);
  Bytes want = {0x05};
  want.insert(want.end(), args.begin(), args.end());
  EXPECT_EQ(peer.got[0].second, want);

  // Frames on an identifier of no client.
  server->DataReceived(0x7E1, m);
  EXPECT_TRUE(log.WaitCount("invalid client request!", 1));
}

TEST_F(DnQalServerTest, ASilentClientIsForgottenAndItsIdentifiersReturn) {
  Run(10);
  auto const [replyId, requestId] = Connect();
  ASSERT_EQ(server->ClientCount(), 1u);
  // Keep-alives (empty messages) keep the client for as long as they come.
  uint16_t counter = 0;
  RecordingLink client(net.Number(), cls->Link(), nullptr);
  for (int i = 0; i < 4; ++i) {
    Run(600);
    QalData empty(nullptr, 0, 0);
    ASSERT_TRUE(client.SendTo(requestId, counter, empty));
    for (const CAN_MESSAGE& f : controller.Take())
      if (f.id == requestId) server->consume_data(f);
  }
  EXPECT_EQ(server->ClientCount(), 1u);
  // Silent for more than 910 ms: gone at the next check, with its ids.
  Run(911 + 910);
  EXPECT_EQ(server->ClientCount(), 0u);
  EXPECT_EQ(cls->Link().get_user(requestId), nullptr);
  EXPECT_EQ(cls->Ucmm().MessageIdState(1, static_cast<uint8_t>(replyId / 64)), UCMM::kFree);
  EXPECT_EQ(cls->Ucmm().MessageIdState(1, static_cast<uint8_t>(requestId / 64)), UCMM::kFree);
  // Shutdown gives the multicast id back and takes the server offline.
  server->Shutdown();
  EXPECT_FALSE(server->Online());
  EXPECT_EQ(cls->Ucmm().MessageIdState(1, 14), UCMM::kFree);
  EXPECT_EQ(Service(8, {}, fromClient).general, 0x1F);
}

TEST_F(DnQalServerTest, WithoutFreeIdentifiersAFreeProposalOfAnotherNodeIsGranted) {
  Run(10);
  // Every other group-1 id of the node taken.
  uint8_t message = 0;
  while (cls->Ucmm().allocate_message_id(1, &message, true) == 0) {
  }
  Reply r = Service(8, {0x01, 0x05, 0x01, 0x45}, fromClient);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.data, (Bytes{0x03, 0x8A, 0x01, 0x05, 0x01, 0x45}));
  // A proposal of this node's own identifiers, or of one in use, is refused.
  EXPECT_FALSE(Service(8, {0x01, 0x06, static_cast<uint8_t>(Group1(3) >> 8),
                           static_cast<uint8_t>(Group1(3))}, fromClient).ok);
  EXPECT_FALSE(Service(8, {0x01, 0x06, 0x07, 0x80 + kOwn}, fromClient).ok);
  EXPECT_EQ(server->ClientCount(), 1u);
}

}  // namespace
