// The unconnected message manager against a scripted node on a simulated
// bus: identifiers, message-id states, the answers to open and close
// requests, the client opens, the probes and the node search.
//
// The node under test has MAC id 10; the scripted peer speaks as MAC 5 (and
// as other MAC ids in the node search). Client calls run on a thread of
// their own while the test answers their frames; the manual clock moves only
// while the call waits, the bus is quiet and every answer has been handed to
// the node, so a time-out happens exactly where a test lets it happen.
//
// Expected identifiers, worked out by hand: group 1 = message x 64 + MAC,
// group 2 = 0x400 + MAC x 8 + message, group 3 = 0x600 + message x 64 + MAC;
// e.g. group 3 message 4 of MAC 10 = 0x600 + 0x100 + 0x0A = 0x70A.
#include "DEVNET/ucmm.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "CAN/can.h"
#include "DEVNET/connection.h"
#include "OS/clock.h"
#include "tests/DEVNET/dn_fixture.h"
#include "tests/support/log_records.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/wait_until.h"

namespace {

using dntest::Bytes;
using zelplat::CanFrame;
using zelplat::CanPort;
using zelplat::CanRecv;
using Sent = std::pair<uint32_t, Bytes>;

constexpr uint8_t kOwn = 10;
constexpr uint8_t kPeer = 5;
constexpr uint32_t kOwnRequest = 0x780 + kOwn;
constexpr uint32_t kOwnResponse = 0x740 + kOwn;
constexpr uint32_t kPeerRequest = 0x780 + kPeer;
constexpr uint32_t kPeerResponse = 0x740 + kPeer;
constexpr uint32_t kPeerPredefRequest = 0x406 + 8 * kPeer;    // 0x42E
constexpr uint32_t kPeerPredefResponse = 0x403 + 8 * kPeer;   // 0x42B

CanFrame Frame(uint32_t id, Bytes const& b) {
  CanFrame f;
  f.id = id;
  f.len = static_cast<uint8_t>(b.size());
  for (size_t i = 0; i < b.size() && i < 8; ++i) f.data[i] = b[i];
  return f;
}

Bytes Data(CAN_MESSAGE const& m) { return Bytes(m.data, m.data + m.length); }

// A consumer that holds ids and ignores their frames.
class Holder final : public LINK_CONSUMER {
 public:
  using LINK_CONSUMER::LINK_CONSUMER;
  ~Holder() override { release_connection_ids(); }
  void consume_data(CAN_MESSAGE const&) override {}
};

// ---------------------------------------------------------------- identifiers

TEST(UcmmIds, ComposeAndDecompose) {
  struct Case {
    uint8_t group, message, mac;
    uint16_t id;
  };
  for (Case c : {Case{2, 5, 63, 0x5FD}, Case{3, 4, 1, 0x701}, Case{1, 15, 63, 0x3FF}, Case{1, 0, 0, 0x000},
                 Case{2, 0, 0, 0x400}, Case{3, 0, 0, 0x600}, Case{3, 4, 63, 0x73F}}) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(compose_connection_id(c.group, c.message, c.mac), c.id);
  }
  // Every composed id decomposes to what made it (group 2 carries the MAC
  // as the source of messages 0, 1 and 3, as the destination of the rest).
  for (uint8_t g = 1; g <= 3; ++g)
    for (uint8_t m = 0; m < (g == 1 ? 16 : g == 2 ? 6 : 5); ++m)
      for (uint8_t mac : {0, 1, 33, 63}) {
        uint8_t group, message, source, destination;
        ASSERT_TRUE(decompose_connection_id(compose_connection_id(g, m, mac), &group, &message, &source,
                                            &destination));
        bool const sourceMac = g != 2 || m == 0 || m == 1 || m == 3;
        EXPECT_EQ(group, g);
        EXPECT_EQ(message, m);
        EXPECT_EQ(source, sourceMac ? mac : 255);
        EXPECT_EQ(destination, sourceMac ? 255 : mac);
      }
  uint8_t group, message, source, destination;
  ASSERT_TRUE(decompose_connection_id(0x7EE, &group, &message, &source, &destination));
  EXPECT_EQ(group, 4);
  EXPECT_EQ(message, 46);
  EXPECT_EQ(source, 255);
  EXPECT_EQ(destination, 255);
  ASSERT_TRUE(decompose_connection_id(0x7BF, &group, &message, &source, &destination));
  EXPECT_EQ(group, 3);
  EXPECT_EQ(message, 6);   // the unconnected request of MAC 63
  for (uint16_t bad : {0x7EF, 0x7FF, 0xFFFF}) EXPECT_FALSE(decompose_connection_id(bad, &group, &message, &source, &destination)) << bad;
}

TEST(UcmmIds, MsgGroupContainsOnlyRealGroups) {
  MsgGroup const list(3, 2, 0, 0);
  EXPECT_TRUE(list.contains(3));
  EXPECT_TRUE(list.contains(2));
  EXPECT_FALSE(list.contains(1));
  EXPECT_FALSE(list.contains(0));   // "none" is not a group
  EXPECT_FALSE(MsgGroup(4).contains(5));
  EXPECT_TRUE(MsgGroup(1, 4).contains(4));
}

// ---------------------------------------------------------------- node fixture

class UcmmTest : public dntest::ManualTime {
 protected:
  struct Answer {
    CanFrame frame;
    bool reaches = true;   // the node holds its id (so the link hands it over)
  };
  using Script = std::function<std::vector<Answer>(uint32_t id, Bytes const& data)>;

  void SetUp() override {
    ManualTime::SetUp();
    ASSERT_FALSE(scratch.path.empty());
    std::string const bus = scratch.path + "/bus";
    controller = std::make_unique<CanSockContr>(bus.c_str());
    peer = CanPort::Open(bus.c_str(), nullptr);
    ASSERT_NE(peer, nullptr);
    cls = std::make_unique<CONNECTION_C>(net.Number(), params, *controller, LED::NoLed(), LED::NoLed(),
                                         flags, true, 1);
    cls->Publish();
    log.Forget();
  }
  void TearDown() override {
    flags.shutdown = 1;
    cls.reset();
    ManualTime::TearDown();
  }

  UCMM& Ucmm() { return cls->Ucmm(); }
  void GoOnline() { cls->OnLine(); }

  void PeerSends(uint32_t id, Bytes const& b) { ASSERT_TRUE(peer->Send(Frame(id, b))); }
  // The next frame of the node (waits up to 10 s of real time).
  Sent NodeSends() {
    CanFrame f;
    if (peer->Receive(&f, 10000) != CanRecv::kFrame) return {0xFFFF, {}};
    return {f.id, Bytes(f.data, f.data + f.len)};
  }
  // A request from the peer and the node's answer to it.
  Bytes Ask(Bytes const& request, uint32_t from = kPeerRequest) {
    uint64_t const before = cls->Link().Dispatched();
    PeerSends(from, request);
    Sent const a = NodeSends();
    EXPECT_EQ(a.first, kOwnResponse);
    // The node answered from inside the hand-over, which is counted after.
    WaitDispatched(before + 1);
    return a.second;
  }
  // The link counts a frame once its consumer has returned, so a thread
  // that the frame woke (an answer sent, a waiting call) runs ahead of the
  // count: waits until the count has caught up with n.
  void WaitDispatched(uint64_t n) {
    EXPECT_TRUE(zeltest::WaitUntil([&] { return cls->Link().Dispatched() >= n; }))
        << "frames handed to the node: " << cls->Link().Dispatched() << " of " << n;
  }

  // Runs call on a thread of its own and answers each frame it sends with
  // what the script gives; the frames are kept in seen. The manual clock
  // moves on to the next deadline only while no frame is on its way and
  // every answer that reaches the node has been handed over (counted from
  // the start of the call: what came before is counted already).
  template <class F>
  auto Drive(F call, Script const& script = {}) -> decltype(call()) {
    seen.clear();
    auto done = std::async(std::launch::async, call);
    uint64_t expected = cls->Link().Dispatched();
    bool stepped = false;
    while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      if (TakeFrame(script, &expected, stepped ? 0 : 1)) continue;
      stepped = false;
      int64_t due;
      if (cls->Link().Dispatched() < expected || !linuxHlpClockNextDeadline(&due)) continue;
      // What the call wrote before it began to wait is queued by now.
      if (TakeFrame(script, &expected, 0)) continue;
      // The earliest deadline may be another thread's, and the call may
      // begin a wait of its own (its frame sent) after it was read: one
      // step never passes kMaxStepMs, shorter than any wait a call begins,
      // so such a wait is seen, and its frame taken, before it is due.
      int64_t const now = clock_ns();
      if (due > now) {
        linuxHlpClockAdvance(std::min<int64_t>(due - now, kMaxStepMs * 1000000));
        stepped = true;
      }
    }
    while (TakeFrame(script, &expected, 0)) {
    }
    // The call may have returned on a reply whose hand-over is not counted
    // yet: the next Drive must not take that count for one of its own.
    WaitDispatched(expected);
    return done.get();
  }
  bool TakeFrame(Script const& script, uint64_t* expected, int32_t waitMs) {
    CanFrame f;
    if (peer->Receive(&f, waitMs) != CanRecv::kFrame) return false;
    Bytes const data(f.data, f.data + f.len);
    seen.emplace_back(f.id, data);
    if (script)
      for (Answer const& a : script(f.id, data)) {
        EXPECT_TRUE(peer->Send(a.frame));
        if (a.reaches) ++*expected;
      }
    return true;
  }
  // The longest step of the manual clock in Drive; the calls' shortest
  // waits are 50 ms (probes, the node search's pass).
  static constexpr int64_t kMaxStepMs = 10;
  // A script that answers one request id with one frame.
  static Script Reply(uint32_t onId, uint32_t replyId, Bytes const& reply) {
    return [=](uint32_t id, Bytes const&) {
      return id == onId ? std::vector<Answer>{{Frame(replyId, reply)}} : std::vector<Answer>{};
    };
  }

  zeltest::LogRecords log;
  ScratchDir scratch{"zel_ucmm_"};
  dntest::TestNetwork net{dntest::NextNetworkNumber()};
  DNParameter params{kOwn};
  std::unique_ptr<CanSockContr> controller;
  std::unique_ptr<CanPort> peer;
  LINK_FLAGS flags;
  std::unique_ptr<CONNECTION_C> cls;
  std::vector<Sent> seen;
};

// ---------------------------------------------------------------- message ids

TEST_F(UcmmTest, MessageIdsAreTakenFromEitherEndUntilNoneIsLeft) {
  uint8_t m = 0xEE;
  EXPECT_EQ(Ucmm().allocate_message_id(3, &m, true), -1);   // off line
  GoOnline();
  EXPECT_EQ(Ucmm().allocate_message_id(0, &m, true), -1);
  EXPECT_EQ(Ucmm().allocate_message_id(4, &m, true), -1);
  ASSERT_EQ(Ucmm().allocate_message_id(3, &m, true), 0);
  EXPECT_EQ(m, 4);
  ASSERT_EQ(Ucmm().allocate_message_id(3, &m, false), 0);
  EXPECT_EQ(m, 0);
  for (uint8_t expect : {1, 2, 3}) {
    ASSERT_EQ(Ucmm().allocate_message_id(3, &m, false), 0);
    EXPECT_EQ(m, expect);
  }
  EXPECT_EQ(Ucmm().allocate_message_id(3, &m, true), 2);
  EXPECT_TRUE(log.WaitFor("UCMM", "Allocate message id failed"));
  EXPECT_EQ(Ucmm().allocate_connection_id(3, true), 0xFFFF);
  EXPECT_EQ(Ucmm().deallocate_message_id(3, 2), 0);
  EXPECT_EQ(Ucmm().deallocate_message_id(3, 2), -1);   // already free
  EXPECT_EQ(Ucmm().deallocate_message_id(3, 5), -1);   // no such id
  EXPECT_EQ(Ucmm().allocate_connection_id(3, true), 0x600 + 2 * 64 + kOwn);
}

TEST_F(UcmmTest, ReservedIdsSurviveInitializeAndCannotBeFreed) {
  GoOnline();
  // The predefined set's group 1 message 15 is reserved from the start.
  EXPECT_EQ(Ucmm().MessageIdState(1, 15), UCMM::kReserved);
  uint8_t m;
  ASSERT_EQ(Ucmm().allocate_message_id(1, &m, true), 0);
  EXPECT_EQ(m, 14);
  EXPECT_EQ(Ucmm().reserve_message_id(1, 14), 2);   // in use
  EXPECT_EQ(Ucmm().reserve_message_id(2, 5), 0);
  EXPECT_EQ(Ucmm().reserve_message_id(2, 5), 2);
  EXPECT_EQ(Ucmm().reserve_message_id(4, 0), 2);
  EXPECT_EQ(Ucmm().deallocate_message_id(2, 5), -1);
  Ucmm().initialize();
  EXPECT_EQ(Ucmm().MessageIdState(2, 5), UCMM::kReserved);
  EXPECT_EQ(Ucmm().MessageIdState(1, 15), UCMM::kReserved);
  EXPECT_EQ(Ucmm().MessageIdState(1, 14), UCMM::kFree);
  ASSERT_EQ(Ucmm().allocate_message_id(2, &m, true), 0);
  EXPECT_EQ(m, 4);
}

TEST_F(UcmmTest, OnlyOwnConnectionIdsAreGivenBack) {
  GoOnline();
  uint16_t const id = Ucmm().allocate_connection_id(2, false);
  ASSERT_EQ(id, 0x400 + 8 * kOwn);
  EXPECT_EQ(Ucmm().deallocate_connection_id(0x400 + 8 * kPeer), -1);   // another node's
  EXPECT_EQ(Ucmm().deallocate_connection_id(0x406 + 8 * kOwn), -1);   // a fixed id, not allocatable
  EXPECT_EQ(Ucmm().deallocate_connection_id(0x7C0), -1);
  EXPECT_EQ(Ucmm().deallocate_connection_id(0x7EF), -1);
  EXPECT_EQ(Ucmm().MessageIdState(2, 0), UCMM::kAllocated);
  EXPECT_EQ(Ucmm().deallocate_connection_id(id), 0);
  EXPECT_EQ(Ucmm().MessageIdState(2, 0), UCMM::kFree);
}

TEST_F(UcmmTest, OnLineFollowsEnableAndDisable) {
  EXPECT_FALSE(Ucmm().IsDevnetOnline(0));
  EXPECT_FALSE(Ucmm().IsDevnetOnline(UcmmCallback{}));
  GoOnline();
  EXPECT_TRUE(Ucmm().IsDevnetOnline(0));
  EXPECT_TRUE(Ucmm().IsDevnetOnline(0));   // the wait gives the token back
  EXPECT_EQ(cls->Link().get_user(0x780), &Ucmm());
  EXPECT_EQ(cls->Link().get_user(0x7BF), &Ucmm());
  EXPECT_EQ(cls->Link().get_user(0x406 + 8 * kOwn), &Ucmm());   // the group-2-only port
  Ucmm().EnableConnection();   // again: keeps every request id
  EXPECT_EQ(Ucmm().Ids(), 65);
  Ucmm().DisableConnection();
  EXPECT_FALSE(Ucmm().IsDevnetOnline(0));
  EXPECT_EQ(Ucmm().Ids(), 0);
  // While off line the callback is asked until it gives up.
  std::vector<std::string> asked;
  bool const on = Drive([&] {
    return Ucmm().IsDevnetOnline([&](int mac, char const* what) {
      asked.push_back(std::to_string(mac) + " " + what);
      return asked.size() < 3;
    });
  });
  EXPECT_FALSE(on);
  EXPECT_EQ(asked, (std::vector<std::string>(3, "10 ucmm get online")));
}

// ---------------------------------------------------------------- server side

TEST_F(UcmmTest, BadRequestsAreAnsweredWithErrors) {
  GoOnline();
  struct Case {
    char const* what;
    Bytes request;
    Bytes answer;
  };
  Case const cases[] = {
      {"open, 3 bytes", {kOwn, 0x4B, 0}, {kPeer, 0x94, 0x13, 0xFF}},
      {"open, 6 bytes", {kOwn, 0x4B, 0, 0x31, 0x32, 0}, {kPeer, 0x94, 0x15, 0xFF}},
      {"open, group select 2", {kOwn, 0x4B, 0, 0x20}, {kPeer, 0x94, 0x20, 0x01}},
      {"open, group select 4", {kOwn, 0x4B, 0, 0x40}, {kPeer, 0x94, 0x20, 0x01}},
      {"open, group 3 message 5", {kOwn, 0x4B, 0, 0x35}, {kPeer, 0x94, 0x20, 0x02}},
      {"open, group 3 message 6", {kOwn, 0x4B, 0, 0x36}, {kPeer, 0x94, 0x20, 0x02}},
      {"open, group 3 message 7", {kOwn, 0x4B, 0, 0x37}, {kPeer, 0x94, 0x20, 0x01}},
      // Ids the requester names that no group has are refused, not composed.
      {"open, chosen id group 3 message 9", {kOwn, 0x4B, 0, 0x31, 0x39}, {kPeer, 0x94, 0x20, 0x01}},
      {"open, chosen id group 5", {kOwn, 0x4B, 0, 0x31, 0x51}, {kPeer, 0x94, 0x20, 0x01}},
      {"open, source group 3 message 9, 5 bytes", {kOwn, 0x4B, 0, 0x39, 0x32}, {kPeer, 0x94, 0x20, 0x01}},
      {"close, 3 bytes", {kOwn, 0x4C, 6}, {kPeer, 0x94, 0x13, 0xFF}},
      {"close, 5 bytes", {kOwn, 0x4C, 6, 0, 0}, {kPeer, 0x94, 0x15, 0xFF}},
      {"close, instance 0", {kOwn, 0x4C, 0, 0}, {kPeer, 0x94, 0x16, 0xFF}},
      {"close, no such instance", {kOwn, 0x4C, 0x34, 0x12}, {kPeer, 0x94, 0x16, 0xFF}},
      {"other service", {kOwn, 0x0E, 1, 1}, {kPeer, 0x94, 0x08, 0xFF}},
      {"transaction bit echoed", {kOwn | 0x40, 0x10}, {kPeer | 0x40, 0x94, 0x08, 0xFF}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Ask(c.request), c.answer);
  }
  // Nothing was allocated for the refused opens.
  for (uint8_t m = 0; m < 5; ++m) EXPECT_EQ(Ucmm().MessageIdState(3, m), UCMM::kFree);
}

TEST_F(UcmmTest, FramesForOtherNodesAndStrayResponsesGetNoAnswer) {
  GoOnline();
  PeerSends(kPeerRequest, {kOwn + 1, 0x0E, 1, 1});   // another node's request
  PeerSends(kPeerRequest, {kOwn, 0xCB, 0, 0xF4, 6, 0});   // a response nobody awaits
  PeerSends(kPeerRequest, {kOwn});                   // no service
  // The first answer is to the request after them.
  EXPECT_EQ(Ask({kOwn, 0x05}), (Bytes{kPeer, 0x94, 0x08, 0xFF}));
}

TEST_F(UcmmTest, AnOpenWithoutFreeIdsFreesWhatItTook) {
  GoOnline();
  uint8_t m;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Ucmm().allocate_message_id(3, &m, true), 0);
  EXPECT_EQ(Ask({kOwn, 0x4B, 0, 0x31}), (Bytes{kPeer, 0x94, 0x02, 0x03}));
  EXPECT_TRUE(log.WaitFor("UCMM", "Allocate message id failed"));
  // Group 2 needs two ids; with one left it takes none.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Ucmm().allocate_message_id(2, &m, false), 0);
  EXPECT_EQ(Ask({kOwn, 0x4B, 0, 0x10}), (Bytes{kPeer, 0x94, 0x02, 0x03}));
  EXPECT_EQ(Ucmm().MessageIdState(2, 5), UCMM::kFree);
}

TEST_F(UcmmTest, ARequestIsDroppedWhileTheConnectionClassStaysBusy) {
  GoOnline();
  {
    // The receive task must not wait for ever: the holder may be waiting
    // for the receive task's hand-over (set_connection_id, release).
    std::lock_guard<Mutex> held(cls->ClassLock());
    PeerSends(kPeerRequest, {kOwn, 0x4C, 7, 0});
    EXPECT_TRUE(log.WaitFor("UCMM", "close request from 5 dropped: connection class busy"));
    PeerSends(kPeerRequest, {kOwn, 0x4B, 0, 0x31});
    EXPECT_TRUE(log.WaitFor("UCMM", "open request from 5 dropped: connection class busy"));
  }
  EXPECT_EQ(Ask({kOwn, 0x05}), (Bytes{kPeer, 0x94, 0x08, 0xFF}));
  EXPECT_EQ(Ask({kOwn, 0x4C, 7, 0}), (Bytes{kPeer, 0x94, 0x16, 0xFF}));
  EXPECT_EQ(Ucmm().MessageIdState(3, 4), UCMM::kFree);
}

// ---------------------------------------------------------------- exchanges

TEST_F(UcmmTest, FakeOpenProbes) {
  struct Case {
    bool predefined;
    uint8_t mac;
    uint32_t id;
    Bytes data;
    uint32_t reply;
  };
  for (Case const& c : {Case{true, 5, 0x42E, {kOwn, 0x4B, 3, 1, 0, 0xFF, 0}, 0x42B},
                        Case{true, 63, 0x5FE, {kOwn, 0x4B, 3, 1, 0, 0xFF, 0}, 0x5FB},
                        Case{false, 5, kOwnRequest, {5, 0x4B}, 0x745},
                        Case{false, 0, kOwnRequest, {0, 0x4B}, 0x740}}) {
    SCOPED_TRACE(c.id);
    CAN_MESSAGE m;
    m.data[7] = 0x77;
    EXPECT_EQ(Ucmm().FakeOpen(m, c.mac, c.predefined), c.reply);
    EXPECT_EQ(m.id, c.id);
    EXPECT_EQ(Data(m), c.data);
    EXPECT_EQ(m.data[7], 0);
  }
}

TEST_F(UcmmTest, AReplyCountsOnlyOnTheIdItWasAwaitedOn) {
  GoOnline();
  CAN_MESSAGE m;
  uint32_t const reply = Ucmm().FakeOpen(m, kPeer, false);
  int const r = Drive([&] { return Ucmm().SendAndReceive(m, 200, reply); },
                      [&](uint32_t id, Bytes const&) {
                        if (id != kOwnRequest) return std::vector<Answer>{};
                        // A response on an unconnected request id first: not the awaited reply.
                        return std::vector<Answer>{{Frame(kPeerRequest, {kOwn, 0xCB, 1, 0xF4, 6, 0})},
                                                   {Frame(kPeerResponse, {kOwn, 0x94, 0x13, 0xFF})}};
                      });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(m.id, kPeerResponse);
  EXPECT_EQ(Data(m), (Bytes{kOwn, 0x94, 0x13, 0xFF}));
  EXPECT_EQ(seen, (std::vector<Sent>{{kOwnRequest, {kPeer, 0x4B}}}));
  EXPECT_EQ(cls->Link().get_user(kPeerResponse), nullptr);
}

TEST_F(UcmmTest, SendAndReceiveTimesOutAndKeepsOffABusyReplyId) {
  GoOnline();
  CAN_MESSAGE m;
  uint32_t const reply = Ucmm().FakeOpen(m, kPeer, false);
  EXPECT_EQ(Drive([&] { return Ucmm().SendAndReceive(m, 200, reply); }), 1);
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(cls->Link().get_user(reply), nullptr);
  Holder other(cls->Link());
  other.set_connection_id(reply);
  EXPECT_EQ(Drive([&] { return Ucmm().SendAndReceive(m, 200, reply); }), 3);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(cls->Link().get_user(reply), &other);
}

TEST_F(UcmmTest, IsNodeOnlineTriesBothProbes) {
  GoOnline();
  Sent const unconnected{kOwnRequest, {kPeer, 0x4B}};
  Sent const predefined{kPeerPredefRequest, {kOwn, 0x4B, 3, 1, 0, 0xFF, 0}};
  struct Case {
    char const* what;
    bool answerUnconnected, answerPredefined, callback;
    int result;
    std::vector<Sent> frames;
    size_t asked;
  };
  Case const cases[] = {
      {"answers the unconnected probe", true, true, false, 1, {unconnected}, 0},
      {"answers the predefined probe", false, true, false, 2, {unconnected, predefined}, 0},
      {"silent", false, false, false, 0, {unconnected, predefined}, 0},
      {"silent, the callback gives up", false, false, true, 0, {unconnected}, 1},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> asked;
    UcmmCallback cb;
    if (c.callback) cb = [&](int mac, char const* what) {
        asked.push_back(std::to_string(mac) + " " + what);
        return false;
      };
    int const r = Drive([&] { return Ucmm().IsNodeOnline(kPeer, cb); }, [&](uint32_t id, Bytes const&) {
      std::vector<Answer> a;
      if (id == kOwnRequest && c.answerUnconnected)
        a.push_back({Frame(kPeerResponse, {kOwn, 0x94, 0x13, 0xFF})});
      if (id == kPeerPredefRequest && c.answerPredefined)
        a.push_back({Frame(kPeerPredefResponse, {kOwn, 0x94, 0x09, 0x02})});
      return a;
    });
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(seen, c.frames);
    EXPECT_EQ(asked.size(), c.asked);
    if (!asked.empty()) {
      EXPECT_EQ(asked[0], "5 ping");
    }
  }
}

TEST_F(UcmmTest, WhoProbesOnceAndReusesRecentAnswers) {
  GoOnline();
  auto onlyMacs = [](std::initializer_list<int> macs) {
    uint64_t keep = 0;
    for (int m : macs) keep |= uint64_t{1} << m;
    return ~keep;
  };
  bool threeAnswers = true;
  Script const nodes = [&](uint32_t id, Bytes const& data) {
    std::vector<Answer> a;
    if (id == kOwnRequest && data[0] == 3 && threeAnswers) a.push_back({Frame(0x743, {kOwn, 0x94, 0x13, 0xFF})});
    if (id == 0x406 + 8 * 7) a.push_back({Frame(0x403 + 8 * 7, {kOwn, 0x94, 0x09, 0x02})});
    return a;
  };
  Sent const p3{0x406 + 8 * 3, {kOwn, 0x4B, 3, 1, 0, 0xFF, 0}}, u3{kOwnRequest, {3, 0x4B}};
  Sent const p5{0x406 + 8 * 5, {kOwn, 0x4B, 3, 1, 0, 0xFF, 0}}, u5{kOwnRequest, {5, 0x4B}};
  Sent const p7{0x406 + 8 * 7, {kOwn, 0x4B, 3, 1, 0, 0xFF, 0}}, u7{kOwnRequest, {7, 0x4B}};
  Sent const u9{kOwnRequest, {9, 0x4B}};

  // MAC 3 answers the unconnected probe, 7 the predefined one, 5 nothing;
  // the node's own MAC is never probed.
  uint64_t found = Drive([&] { return Ucmm().Who(onlyMacs({3, 5, 7, kOwn}), true, 20000); }, nodes);
  EXPECT_EQ(found, (uint64_t{1} << 3) | (uint64_t{1} << 7));
  EXPECT_EQ(seen, (std::vector<Sent>{p3, u3, p5, u5, p7, u7}));
  // Within the age nothing asked already is asked again.
  found = Drive([&] { return Ucmm().Who(onlyMacs({3, 5, 7}), true, 20000); }, nodes);
  EXPECT_EQ(found, (uint64_t{1} << 3) | (uint64_t{1} << 7));
  EXPECT_TRUE(seen.empty());
  // Only the new MAC id is probed, and without the flag only unconnected;
  // 7 answered only the predefined probe, so it is not counted now.
  found = Drive([&] { return Ucmm().Who(onlyMacs({3, 5, 7, 9}), false, 20000); }, nodes);
  EXPECT_EQ(found, uint64_t{1} << 3);
  EXPECT_EQ(seen, (std::vector<Sent>{u9}));
  // Older answers are dropped and everyone asked again.
  linuxHlpClockAdvanceMs(20001);
  threeAnswers = false;
  found = Drive([&] { return Ucmm().Who(onlyMacs({3, 7}), true, 20000); }, nodes);
  EXPECT_EQ(found, uint64_t{1} << 7);
  EXPECT_EQ(seen, (std::vector<Sent>{p3, u3, p7, u7}));
  EXPECT_EQ(Ucmm().Ids(), 65);   // the reply ids went back
}

// ---------------------------------------------------------------- client opens

TEST_F(UcmmTest, ClientOpenFailuresFreeTheOwnIds) {
  GoOnline();
  struct Case {
    char const* what;
    Bytes reply;   // empty: none
    uint8_t general, additional;
  };
  Case const cases[] = {
      {"no reply", {}, 0x1F, 0x01},
      {"error response", {kOwn, 0x94, 0x02, 0x03}, 0x1F, 0x02},
      {"body format 4", {kOwn, 0xCB, 4, 0xF2, 6, 0}, 0x1F, 0x02},
      {"short answer", {kOwn, 0xCB, 0, 0xF2, 6}, 0x1F, 0x02},
      {"answer id outside group 3", {kOwn, 0xCB, 0, 0xF7, 6, 0}, 0x1F, 0x02},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t g = 0, a = 0;
    Script const script = c.reply.empty() ? Script{} : Reply(kOwnRequest, kPeerResponse, c.reply);
    CONNECTION_O* conn = Drive([&] { return Ucmm().open_request(kPeer, 0, 3, &g, &a); }, script);
    EXPECT_EQ(conn, nullptr);
    EXPECT_EQ(g, c.general);
    EXPECT_EQ(a, c.additional);
    EXPECT_EQ(seen, (std::vector<Sent>{{kOwnRequest, {kPeer, 0x4B, 0, 0x34}}}));
    EXPECT_EQ(Ucmm().MessageIdState(3, 4), UCMM::kFree);
  }
  // No own id free: nothing is sent.
  uint8_t m, g = 0, a = 0;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Ucmm().allocate_message_id(3, &m, true), 0);
  EXPECT_EQ(Drive([&] { return Ucmm().open_request(kPeer, 0, 3, &g, &a); }), nullptr);
  EXPECT_EQ(g, 0x1F);
  EXPECT_EQ(a, 0xFF);
  EXPECT_TRUE(seen.empty());
}

TEST_F(UcmmTest, PredefinedOpenPassesTheNodesRefusalOn) {
  GoOnline();
  uint8_t g = 0, a = 0;
  CONNECTION_O* conn =
      Drive([&] { return Ucmm().open_predef_exp(kPeer, 0x02, &g, &a); },
            Reply(kPeerPredefRequest, kPeerPredefResponse, {kOwn, 0x94, 0x0C, 0x01}));
  EXPECT_EQ(conn, nullptr);
  EXPECT_EQ(g, 0x0C);
  EXPECT_EQ(a, 0x01);
  EXPECT_EQ(seen, (std::vector<Sent>{{kPeerPredefRequest, {kOwn, 0x4B, 3, 1, 0x03, kOwn}}}));
  conn = Drive([&] { return Ucmm().open_predef_exp(kPeer, 0, &g, &a); },
               Reply(kPeerPredefRequest, kPeerPredefResponse, {kOwn, 0xCB, 4}));
  EXPECT_EQ(conn, nullptr);
  EXPECT_EQ(g, 0x1F);
  EXPECT_EQ(a, 0x02);
}

TEST_F(UcmmTest, GroupListStopsWhenGroupTwoIsRefusedForResources) {
  GoOnline();
  uint8_t g = 0, a = 0;
  CONNECTION_O* conn = Drive([&] { return Ucmm().open_request(kPeer, MsgGroup(3, 2, 1), {}, 0x02, &g, &a); },
                             Reply(kPeerPredefRequest, kPeerPredefResponse, {kOwn, 0x94, 0x02, 0x02}));
  EXPECT_EQ(conn, nullptr);
  EXPECT_EQ(g, 0x02);
  EXPECT_EQ(a, 0x02);
  // Group 2 came first; groups 3 and 1 were not tried.
  EXPECT_EQ(seen, (std::vector<Sent>{{kPeerPredefRequest, {kOwn, 0x4B, 3, 1, 0x03, kOwn}}}));
  // With group 4 in the list the open asks for two own ids in one request.
  conn = Drive([&] { return Ucmm().open_request(kPeer, MsgGroup(4), {}, 0, &g, &a); });
  EXPECT_EQ(conn, nullptr);
  EXPECT_EQ(g, 0x1F);
  EXPECT_EQ(a, 0x01);
  EXPECT_EQ(seen, (std::vector<Sent>{{kOwnRequest, {kPeer, 0x4B, 0, 0x34, 0x33}}}));
}

TEST_F(UcmmTest, OpenRetriesAskTheCallbackAndStopAtAPresentNode) {
  GoOnline();
  uint8_t g = 0, a = 0;
  // Own MAC and MAC ids above 63 are never opened.
  EXPECT_EQ(Drive([&] { return Ucmm().open_request(kOwn, 3, {}, 0, &g, &a); }), nullptr);
  EXPECT_EQ(Drive([&] { return Ucmm().open_request(64, 3, {}, 0, &g, &a); }), nullptr);
  EXPECT_TRUE(seen.empty());
  // The unconnected open times out; the node answers the predefined probe:
  // it is there but does not open, so the loop ends.
  std::vector<std::string> asked;
  UcmmCallback const cb = [&](int mac, char const* what) {
    asked.push_back(std::to_string(mac) + " " + what);
    return true;
  };
  CONNECTION_O* conn = Drive([&] { return Ucmm().open_request(kPeer, 3, cb, 0, &g, &a); },
                             Reply(kPeerPredefRequest, kPeerPredefResponse, {kOwn, 0x94, 0x09, 0x02}));
  EXPECT_EQ(conn, nullptr);
  EXPECT_EQ(asked, (std::vector<std::string>{"5 ucmm open (predef) exp"}));
  EXPECT_EQ(seen, (std::vector<Sent>{{kOwnRequest, {kPeer, 0x4B, 0, 0x34}},
                                     {kPeerPredefRequest, {kOwn, 0x4B, 3, 1, 0, 0xFF, 0}}}));
  EXPECT_EQ(Ucmm().MessageIdState(3, 4), UCMM::kFree);
}

// ---------------------------------------------------------------- with connections

TEST_F(UcmmTest, ClientOpensCreateTheLocalConnection) {
  GoOnline();
  struct Case {
    char const* what;
    uint8_t group;
    Sent request;
    Bytes reply;
    uint16_t produced, consumed;
    uint8_t format;
  };
  Case const cases[] = {
      // Group 3: the node sends on its own message 4, hears the peer's message 2.
      {"group 3", 3, {kOwnRequest, {kPeer, 0x4B, 0, 0x34}}, {kOwn, 0xCB, 1, 0xF2, 0x07, 0x01}, 0x70A, 0x685, 1},
      // Group 2: the peer chose its messages 0 (it sends) and 1 (it hears).
      {"group 2", 2, {kOwnRequest, {kPeer, 0x4B, 0, 0x10}}, {kOwn, 0xCB, 0, 0x10, 0x07, 0x01}, 0x429, 0x428, 0},
      // Group 4: both ids the node's own, sent in the request.
      {"group 4", 4, {kOwnRequest, {kPeer, 0x4B, 0, 0x34, 0x33}}, {kOwn, 0xCB, 2, 0xFF, 0x07, 0x01}, 0x70A, 0x6CA, 2},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t g = 0xEE, a = 0;
    CONNECTION_O* conn = Drive([&] { return Ucmm().open_request(kPeer, 0, c.group, &g, &a); },
                               Reply(kOwnRequest, kPeerResponse, c.reply));
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(g, 0);
    EXPECT_EQ(seen, (std::vector<Sent>{c.request}));
    // Tree, then class: the deletion below takes the tree.
    CONNECTION_C::Guard lk(*cls);
    EXPECT_EQ(conn->ProducedConnectionId(), c.produced);
    EXPECT_EQ(conn->ConsumedConnectionId(), c.consumed);
    EXPECT_EQ(conn->RemoteMac(), kPeer);
    EXPECT_EQ(conn->RemoteInstance(), 0x107);
    EXPECT_EQ(conn->Group(), c.group);
    EXPECT_EQ(conn->BodyFormat(), c.format);
    cls->DeleteObject(conn);
  }
  // The ids come back with the connections.
  for (uint8_t m = 0; m < 5; ++m) EXPECT_EQ(Ucmm().MessageIdState(3, m), UCMM::kFree) << int(m);
}

TEST_F(UcmmTest, PredefinedOpenCreatesTheConnectionOfTheSet) {
  GoOnline();
  for (Bytes const& reply : {Bytes{kOwn, 0xCB, 1}, Bytes{kOwn, 0x94, 0x0B, 0x02}}) {
    uint8_t g = 0xEE, a = 0;
    CONNECTION_O* conn = Drive([&] { return Ucmm().open_predef_exp(kPeer, 0, &g, &a); },
                               Reply(kPeerPredefRequest, kPeerPredefResponse, reply));
    ASSERT_NE(conn, nullptr);
    // Tree, then class: the deletion below takes the tree.
    CONNECTION_C::Guard lk(*cls);
    EXPECT_EQ(conn->ProducedConnectionId(), 0x42C);
    EXPECT_EQ(conn->ConsumedConnectionId(), 0x42B);
    EXPECT_EQ(conn->Group(), 2);
    EXPECT_EQ(conn->RemoteMac(), kPeer);
    cls->DeleteObject(conn);
  }
}

TEST_F(UcmmTest, OpenRequestsAreAnsweredWithANewConnection) {
  GoOnline();
  struct Case {
    char const* what;
    Bytes request;
    uint8_t format, ids;
    uint16_t produced, consumed;
    uint8_t group;
  };
  Case const cases[] = {
      {"group 3", {kOwn, 0x4B, 0x02, 0x31}, 2, 0xF4, 0x70A, 0x645, 3},
      {"group 1", {kOwn, 0x4B, 0x01, 0x07}, 1, 0xFE, 14 * 64 + kOwn, 7 * 64 + kPeer, 1},
      {"group 2, unknown body format", {kOwn, 0x4B, 0x07, 0x10}, 0, 0x10, 0x450, 0x451, 2},
      {"group 3, the requester chose both", {kOwn, 0x4B, 0, 0x32, 0x31}, 0, 0xFF, 0x645, 0x685, 4},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes const answer = Ask(c.request);
    ASSERT_EQ(answer.size(), 6u);
    EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 4), (Bytes{kPeer, 0xCB, c.format, c.ids}));
    uint16_t const instance = static_cast<uint16_t>(answer[4] | answer[5] << 8);
    EXPECT_GE(instance, 6);
    std::lock_guard<Mutex> lk(cls->ClassLock());
    CONNECTION_O* conn = cls->Connection(instance);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->ProducedConnectionId(), c.produced);
    EXPECT_EQ(conn->ConsumedConnectionId(), c.consumed);
    EXPECT_EQ(conn->Group(), c.group);
    EXPECT_EQ(conn->BodyFormat(), c.format);
    EXPECT_EQ(conn->RemoteMac(), kPeer);
  }
}

// A node hands each of its message ids to one connection at a time: an
// open request that names an id on which an explicit connection of the
// same node is consumed comes from a node that has given that connection
// up (it took this node for come on line anew, or stopped waiting for a
// reply). The old connection goes at once; so a node that opens again and
// again never runs out of its share of connections, and nothing the old one
// still sends mixes with the new one's frames. Connections on other ids,
// and those of other nodes, stay.
TEST_F(UcmmTest, AnOpenOnTheIdOfAConnectionThePeerHoldsReplacesIt) {
  GoOnline();
  auto open = [&](Bytes const& request, uint32_t from = kPeerRequest) -> uint16_t {
    Bytes const answer = Ask(request, from);
    if (answer.size() != 6 || answer[1] != 0xCB) return 0;
    return static_cast<uint16_t>(answer[4] | answer[5] << 8);
  };
  auto exists = [&](uint16_t instance) {
    std::lock_guard<Mutex> lk(cls->ClassLock());
    return cls->Connection(instance) != nullptr;
  };
  constexpr uint8_t kOther = 6;
  uint16_t const kept = open({kOwn, 0x4B, 0, 0x32});                    // group 3, source id 2
  uint16_t const others = open({kOwn, 0x4B, 0, 0x31}, 0x780 + kOther);  // another node's id 1
  ASSERT_NE(kept, 0);
  ASSERT_NE(others, 0);
  struct Case {
    char const* what;
    Bytes request;
  } const cases[] = {
      {"group 3, the requester's id", {kOwn, 0x4B, 0, 0x31}},
      {"group 3, the requester chose both", {kOwn, 0x4B, 0, 0x30, 0x33}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    unsigned const before = cls->PeerConnections(kPeer);
    uint16_t last = 0;
    for (unsigned i = 0; i < CONNECTION_C::kMaxPeerConnections + 2; ++i) {
      last = open(c.request);
      ASSERT_NE(last, 0) << "open " << i + 1;
      EXPECT_EQ(cls->PeerConnections(kPeer), before + 1) << "open " << i + 1;
    }
    EXPECT_TRUE(exists(last));
  }
  EXPECT_TRUE(exists(kept));
  EXPECT_TRUE(exists(others));
}

// The group-2-only port: allocation and release go to the object they
// name through the router (none here: 0x16), anything else is refused; the
// one-frame answer on the own predefined response id is headed by the
// asker's MAC id with its transaction bit.
TEST_F(UcmmTest, TheGroup2OnlyPortAnswersAllocationRequestsInOneFrame) {
  GoOnline();
  struct Case {
    char const* what;
    Bytes request, answer;
  } const cases[] = {
      {"predefined probe", {kPeer, 0x4B, 3, 1, 0, 0xFF, 0}, {kPeer, 0x94, 0x16, 0xFF}},
      {"release, transaction bit", {kPeer | 0x40, 0x4C, 3, 1, 1}, {kPeer | 0x40, 0x94, 0x16, 0xFF}},
      {"other service", {kPeer, 0x0E, 1, 1, 1}, {kPeer, 0x94, 0x08, 0xFF}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    PeerSends(0x406 + 8 * kOwn, c.request);
    Sent const a = NodeSends();
    EXPECT_EQ(a.first, 0x403u + 8 * kOwn);
    EXPECT_EQ(a.second, c.answer);
  }
}

TEST_F(UcmmTest, OnlyTheOwnerClosesAConnection) {
  GoOnline();
  Bytes const answer = Ask({kOwn, 0x4B, 0, 0x31});
  ASSERT_EQ(answer.size(), 6u);
  uint8_t const lo = answer[4], hi = answer[5];
  uint16_t const instance = static_cast<uint16_t>(lo | hi << 8);
  EXPECT_EQ(Ucmm().MessageIdState(3, 4), UCMM::kAllocated);
  // Another node cannot close it.
  EXPECT_EQ(Ask({kOwn, 0x4C, lo, hi}, 0x780 + 6), (Bytes{6, 0x94, 0x16, 0xFF}));
  {
    std::lock_guard<Mutex> lk(cls->ClassLock());
    EXPECT_NE(cls->Connection(instance), nullptr);
  }
  EXPECT_EQ(Ask({kOwn, 0x4C, lo, hi}), (Bytes{kPeer, 0xCC}));
  {
    std::lock_guard<Mutex> lk(cls->ClassLock());
    EXPECT_EQ(cls->Connection(instance), nullptr);
  }
  EXPECT_EQ(Ucmm().MessageIdState(3, 4), UCMM::kFree);
  EXPECT_EQ(Ask({kOwn, 0x4C, lo, hi}), (Bytes{kPeer, 0x94, 0x16, 0xFF}));
}

TEST_F(UcmmTest, AConnectionWhoseDeletionIsPendingIsNotClosedAgain) {
  GoOnline();
  Bytes const answer = Ask({kOwn, 0x4B, 0, 0x31});
  ASSERT_EQ(answer.size(), 6u);
  uint16_t const instance = static_cast<uint16_t>(answer[4] | answer[5] << 8);
  {
    // The connection task takes one event and waits for the class while
    // the mailbox fills up behind it, so the deletion stays pending.
    std::lock_guard<Mutex> lk(cls->ClassLock());
    unsigned posted = 0;
    while (posted <= CONNECTION_C::kMailboxEvents && cls->PostEvent(instance, CONNECTION_O::EV_GET_ATTRIBUTE))
      ++posted;
    if (posted == CONNECTION_C::kMailboxEvents) {   // the task has not taken its event yet
      ASSERT_TRUE(zeltest::WaitUntil([&] { return cls->PostEvent(instance, CONNECTION_O::EV_GET_ATTRIBUTE); }));
    }
    CONNECTION_O* conn = cls->Connection(instance);
    ASSERT_NE(conn, nullptr);
    conn->Delete();
    EXPECT_TRUE(conn->DeletePending());
  }
  EXPECT_EQ(Ask({kOwn, 0x4C, answer[4], answer[5]}), (Bytes{kPeer, 0x94, 0x16, 0xFF}));
  std::lock_guard<Mutex> lk(cls->ClassLock());
  EXPECT_NE(cls->Connection(instance), nullptr);
}

}  // namespace
