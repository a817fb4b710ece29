// The DeviceNet object on the simulated bus, with a raw port of the bus as
// the other node: the duplicate MAC id check frame by frame, answers to
// other nodes' checks, a duplicate, the node search, the attributes and the
// allocation and release of the predefined connection set.
#include "DEVNET/devicenet.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DEVNET/connection.h"
#include "DEVNET/devnet.h"
#include "DEVNET/ucmm.h"
#include "OS/alarm.h"
#include "OS/clock.h"
#include "sysutil/USERCMD/reset.h"
#include "tests/DEVNET/dn_fixture.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/wait_until.h"

namespace devicenet_test {

using dntest::Bytes;
using zelplat::CanFrame;
using zelplat::CanPort;

constexpr uint8_t kMac = 5;
constexpr uint16_t kOwnCheckId = 0x407 + 8 * kMac;
constexpr uint8_t kSerial[4] = {0x44, 0x33, 0x22, 0x11};

// Node parameters with a serial number of their own and, on request, a MAC
// id that the network may change.
class TestParams final : public DNParameter {
 public:
  explicit TestParams(bool macSettable = false) : DNParameter(kMac), macSettable(macSettable) {}
  uint16_t VendorId() override { return kZelVendorId; }
  uint32_t SerialNumber() override { return 0x11223344; }
  // The stack reads the MAC id on its own threads.
  uint8_t MACId() override { return mac.load(); }
  int SetMACId(uint8_t id) override {
    if (!macSettable) return -1;
    mac = id;
    return 0;
  }

 private:
  bool macSettable;
  std::atomic<uint8_t> mac{kMac};
};

// An LED that keeps what it shows.
class ShownLed final : public LED {
 public:
  ~ShownLed() override { Cancel(0); }
  int Shown() const { return shown.load(); }   // -1 never switched

 protected:
  void setled(bool on) override { shown = on ? 1 : 0; }

 private:
  std::atomic<int> shown{-1};
};

// The application object of the predefined set: polled data in and out,
// change-of-state data out.
class IoObject final : public ASC {
 public:
  using ASC::ASC;
  DeviceNetResult GetAttributeSingle(uint8_t, uint8_t* buffer, uint16_t* length) override {
    if (*length < 2) return dn::kReplyDataTooLarge;
    buffer[0] = 1;
    buffer[1] = 2;
    *length = 2;
    return dn::kSuccess;
  }
  DeviceNetResult SetAttributeSingle(uint8_t, uint8_t const*, uint16_t) override { return dn::kSuccess; }
};

struct Reply {
  bool ok;
  uint8_t general;
  uint8_t additional;
  Bytes data;
};

// The node under test on a bus of its own, started on the manual clock.
class DeviceNetTest : public dntest::ManualTime {
 protected:
  void SetUp() override {
    dntest::ManualTime::SetUp();
    ASSERT_FALSE(scratch.path.empty());
    bus = scratch.path + "/bus";
    peer = CanPort::Open(bus.c_str(), nullptr);
    ASSERT_NE(peer, nullptr);
    controller = std::make_unique<CanSockContr>(bus.c_str());
    ASSERT_NE(controller->Port(), nullptr);
  }
  void TearDown() override {
    stack.reset();
    controller.reset();
    dntest::ManualTime::TearDown();
  }

  void Start(bool macSettable = false) {
    params = std::make_unique<TestParams>(macSettable);
    stack = std::make_unique<Devnet>(*params, *controller, -1, true, idRed, idGreen, netRed, netGreen, 1);
  }
  DEVICE_NET_O& Dn() { return stack->DeviceNet(); }
  // The physical port number in a check frame (7 bits).
  uint8_t Port() const { return static_cast<uint8_t>((controller->Number() + 1) & 0x7F); }

  // The next frame the other node sees (id 0 with length 0xFF when none
  // comes within the time-out, real time).
  CanFrame PeerReads(int32_t timeoutMs = 5000) {
    CanFrame f;
    if (peer->Receive(&f, timeoutMs) != zelplat::CanRecv::kFrame) {
      f.id = 0;
      f.len = 0xFF;
    }
    return f;
  }
  void PeerSends(uint16_t id, Bytes const& data) {
    CanFrame f;
    f.id = id;
    f.len = static_cast<uint8_t>(data.size());
    for (size_t i = 0; i < data.size(); ++i) f.data[i] = data[i];
    ASSERT_TRUE(peer->Send(f));
  }
  // The check frame of this node as the other node sees it.
  Bytes CheckFrame(bool response) const {
    return {static_cast<uint8_t>(Port() | (response ? 0x80 : 0)), 0xA5, 0x03, kSerial[0], kSerial[1], kSerial[2],
            kSerial[3]};
  }
  static Bytes DataOf(CanFrame const& f) { return Bytes(f.data, f.data + (f.len <= 8 ? f.len : 0)); }

  // Once the check has seen its own request (state 2), steps the manual
  // clock from deadline to deadline (other threads may wait on it too)
  // until done() holds.
  template <class Done>
  void StepCheckUntil(Done done) {
    ASSERT_TRUE(zeltest::WaitUntil([&] { return Dn().CheckState() == DEVICE_NET_O::kWaitingResponse; }));
    ASSERT_TRUE(zeltest::WaitUntil([&] {
      if (done()) return true;
      int64_t ns;
      if (linuxHlpClockNextDeadline(&ns) && ns > clock_ns()) linuxHlpClockAdvance(ns - clock_ns());
      return false;
    }));
  }
  // The next request of the check, which a time-out sends.
  CanFrame StepToNextRequest() {
    CanFrame f;
    f.len = 0xFF;
    StepCheckUntil([&] { return peer->Receive(&f, 0) == zelplat::CanRecv::kFrame; });
    return f;
  }
  // On line: the check's state, then the Connection class's.
  void StepToOnLine() {
    StepCheckUntil([&] {
      return Dn().OnLine() && stack->Connections().Link().NetworkState() != NETWORK_NOT_ON_LINE;
    });
  }

  // Runs the check to the end with nobody else on the bus: the other node
  // only listens.
  void GoOnLine() {
    Start();
    ASSERT_EQ(PeerReads().id, kOwnCheckId);
    ASSERT_EQ(StepToNextRequest().id, kOwnCheckId);
    StepToOnLine();
  }

  Reply Call(ASC& object, uint8_t service, Bytes const& request, uint8_t requester = 0) {
    uint8_t buf[64];
    uint16_t len = sizeof buf;
    Reply r{};
    r.general = requester;
    r.additional = dn::kNoAdditional;
    r.ok = object.execute(service, request.data(), static_cast<uint16_t>(request.size()), buf, &len, &r.general,
                          &r.additional);
    if (r.ok) r.data.assign(buf, buf + len);
    return r;
  }

  ScratchDir scratch{"zel_dnobj_"};
  std::string bus;
  std::unique_ptr<CanPort> peer;
  std::unique_ptr<CanSockContr> controller;
  std::unique_ptr<TestParams> params;
  ShownLed idRed, idGreen, netRed, netGreen;
  std::unique_ptr<Devnet> stack;
};

// ---------------------------------------------------------------- the check

TEST_F(DeviceNetTest, AloneOnTheBusGoesOnLineAfterTwoCountedTimeoutsWithTwoRequests) {
  Start();
  CanFrame first = PeerReads();
  EXPECT_EQ(first.id, kOwnCheckId);
  EXPECT_EQ(DataOf(first), CheckFrame(false));
  // The echo of the request counts it as seen; a time-out sends the next.
  CanFrame second = StepToNextRequest();
  EXPECT_EQ(second.id, kOwnCheckId);
  EXPECT_EQ(DataOf(second), CheckFrame(false));
  EXPECT_FALSE(Dn().OnLine());
  EXPECT_EQ(stack->Connections().Link().NetworkState(), NETWORK_NOT_ON_LINE);
  StepToOnLine();
  EXPECT_EQ(stack->Connections().Link().NetworkState(), NETWORK_ON_LINE);
  // No third request.
  EXPECT_EQ(PeerReads(200).len, 0xFF);
}

TEST_F(DeviceNetTest, AResponseWithTheOwnMacDuringTheCheckKeepsTheNodeOffLineWithTheRedLed) {
  Start();
  ASSERT_EQ(PeerReads().id, kOwnCheckId);
  PeerSends(kOwnCheckId, {0x81, 0x01, 0x00, 1, 2, 3, 4});
  ASSERT_TRUE(zeltest::WaitUntil([&] { return Dn().CheckState() == DEVICE_NET_O::kCommunicationFault; }));
  EXPECT_EQ(stack->Connections().Link().NetworkState(), NETWORK_CRITICAL);
  EXPECT_EQ(netRed.Shown(), 1);
  EXPECT_EQ(netGreen.Shown(), 0);
  // No more requests and no way on line as time passes.
  linuxHlpClockAdvanceMs(5000);
  EXPECT_EQ(PeerReads(200).len, 0xFF);
  EXPECT_EQ(Dn().CheckState(), DEVICE_NET_O::kCommunicationFault);
}

TEST_F(DeviceNetTest, ARequestOfAnotherNodeForTheOwnMacDuringTheCheckIsADuplicate) {
  Start();
  ASSERT_EQ(PeerReads().id, kOwnCheckId);
  PeerSends(kOwnCheckId, {0x01, 0x01, 0x00, 1, 2, 3, 4});
  ASSERT_TRUE(zeltest::WaitUntil([&] { return Dn().CheckState() == DEVICE_NET_O::kCommunicationFault; }));
  EXPECT_EQ(netRed.Shown(), 1);
}

TEST_F(DeviceNetTest, OnLineAnswersACheckForTheOwnMacWithAResponse) {
  GoOnLine();
  PeerSends(kOwnCheckId, {0x01, 0x01, 0x00, 1, 2, 3, 4});
  CanFrame answer = PeerReads();
  EXPECT_EQ(answer.id, kOwnCheckId);
  EXPECT_EQ(DataOf(answer), CheckFrame(true));
  EXPECT_EQ(answer.data[0], 0x80 + Port());
  EXPECT_TRUE(Dn().OnLine());
}

// On line, a duplicate takes the whole node off the bus: its connections
// and the unconnected port close, the red LED stays on.
TEST_F(DeviceNetTest, OnLineAResponseWithTheOwnMacIsADuplicate) {
  GoOnLine();
  CONNECTION_C& cls = stack->Connections();
  uint16_t n = 0;
  {
    // The connection task may release the connection at any time after it
    // is made: its number is read while the object tree holds still.
    std::lock_guard<Mutex> hold(PTRLST::TreeLock());
    CONNECTION_O* c = cls.CreateObject(0x605, 0x701, 3, 0, 1, 0, true, 0);
    ASSERT_NE(c, nullptr);
    n = c->InstanceNo();
  }
  // The unconnected port answers a probe (a truncated open request).
  PeerSends(0x780 + 1, {kMac, 0x4B});
  EXPECT_EQ(PeerReads().id, 0x740u + kMac);
  PeerSends(kOwnCheckId, {0x81, 0x01, 0x00, 1, 2, 3, 4});
  ASSERT_TRUE(zeltest::WaitUntil([&] { return Dn().CheckState() == DEVICE_NET_O::kCommunicationFault; }));
  ASSERT_TRUE(zeltest::WaitUntil([&] { return cls.Connection(n) == nullptr; }));
  // The connections go on the connection task, the port after them.
  EXPECT_TRUE(zeltest::WaitUntil([&] { return !cls.Ucmm().IsDevnetOnline(0); }));
  EXPECT_EQ(cls.Link().NetworkState(), NETWORK_CRITICAL);
  EXPECT_EQ(netRed.Shown(), 1);
  PeerSends(0x780 + 1, {kMac, 0x4B});
  PeerSends(kOwnCheckId, {0x01, 0x01, 0x00, 1, 2, 3, 4});
  EXPECT_EQ(PeerReads(300).len, 0xFF);
  EXPECT_EQ(cls.Link().NetworkState(), NETWORK_CRITICAL);
}

// Frames on the own check id that are no check message (7 bytes) change
// nothing, during the check and on line; a real answer still counts.
TEST_F(DeviceNetTest, MalformedFramesOnTheOwnCheckIdAreIgnored) {
  Bytes const frames[] = {
      {}, {0x81}, {0x01, 0x01}, {0x81, 0x01, 0x00, 1, 2, 3}, {0x01, 0x01, 0x00, 1, 2, 3},
      {0x81, 0x01, 0x00, 1, 2, 3, 4, 5}, {0x01, 0x01, 0x00, 1, 2, 3, 4, 5},
  };
  Start();
  ASSERT_EQ(PeerReads().id, kOwnCheckId);
  for (Bytes const& f : frames) PeerSends(kOwnCheckId, f);
  ASSERT_EQ(StepToNextRequest().id, kOwnCheckId);
  StepToOnLine();
  for (Bytes const& f : frames) {
    PeerSends(kOwnCheckId, f);
    // A check of another node is still answered, so the frame before it
    // was handled.
    PeerSends(kOwnCheckId, {0x01, 0x01, 0x00, 1, 2, 3, 4});
    CanFrame answer = PeerReads();
    EXPECT_EQ(answer.id, kOwnCheckId) << f.size();
    EXPECT_EQ(DataOf(answer), CheckFrame(true)) << f.size();
    EXPECT_EQ(Dn().CheckState(), DEVICE_NET_O::kOnLine) << f.size();
    EXPECT_EQ(netRed.Shown(), 0) << f.size();
  }
}

TEST_F(DeviceNetTest, RestartAfterADuplicateChecksAgain) {
  Start();
  ASSERT_EQ(PeerReads().id, kOwnCheckId);
  PeerSends(kOwnCheckId, {0x81, 0x01, 0x00, 1, 2, 3, 4});
  ASSERT_TRUE(zeltest::WaitUntil([&] { return Dn().CheckState() == DEVICE_NET_O::kCommunicationFault; }));
  Dn().Restart();
  // Off line again (LEDs off), then the first request of a new check.
  CanFrame again = PeerReads();
  EXPECT_EQ(again.id, kOwnCheckId);
  EXPECT_EQ(DataOf(again), CheckFrame(false));
  ASSERT_EQ(StepToNextRequest().id, kOwnCheckId);
  StepToOnLine();
}

std::atomic<int> boardResets{0};
void CountBoardReset(int) { ++boardResets; }

// The Identity object's Reset reaches the whole stack: the node stops
// listening, the reset chain of the board runs, the connections are closed
// and the duplicate MAC id check starts again.
TEST_F(DeviceNetTest, AnIdentityResetRunsTheResetChainAndChecksAgain) {
  static bool installed = false;
  if (!installed) ResetHandlerInstall(CountBoardReset, 1);
  installed = true;
  GoOnLine();
  int const before = boardResets.load();
  uint8_t reply[8];
  uint16_t len = sizeof reply;
  uint8_t general = 0, additional = 0;
  ASSERT_TRUE(stack->Identity().execute(dn::kReset, nullptr, 0, reply, &len, &general, &additional));
  // The node stops listening at once.
  EXPECT_FALSE(controller->IsReceiving(kOwnCheckId));
  // The reset runs the network LEDs' check, which sleeps its 250 ms steps:
  // those are stepped here while the reset job runs on a thread of its own.
  std::atomic<bool> resetDone{false};
  std::thread resetJob([&] {
    Run(IDENTITY_O::kResetLeadMs);
    resetDone = true;
  });
  while (!resetDone) {
    int64_t deadline;
    if (linuxHlpClockNextDeadline(&deadline) && deadline > clock_ns() &&
        deadline - clock_ns() <= int64_t{250} * 1000000)
      linuxHlpClockAdvance(deadline - clock_ns());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  resetJob.join();
  EXPECT_EQ(boardResets.load(), before + 1);
  CanFrame again = PeerReads();
  EXPECT_EQ(again.id, kOwnCheckId);
  EXPECT_EQ(DataOf(again), CheckFrame(false));
  EXPECT_EQ(stack->Connections().Link().NetworkState(), NETWORK_NOT_ON_LINE);
  ASSERT_EQ(StepToNextRequest().id, kOwnCheckId);
  StepToOnLine();
}

// Checks of other MAC ids are never duplicates: a request or a response on
// another node's check id (which the node watches) neither answers nor
// faults.
TEST_F(DeviceNetTest, ChecksOnAnotherMacIdAreNeverDuplicates) {
  GoOnLine();
  uint16_t const otherId = 0x407 + 8 * 9;
  EXPECT_EQ(stack->Connections().Link().get_user(otherId), &Dn());
  PeerSends(otherId, {0x01, 0x01, 0x00, 1, 2, 3, 4});
  PeerSends(otherId, {0x81, 0x01, 0x00, 1, 2, 3, 4});
  // A check of the own MAC still gets its answer: the frames before it were
  // dealt with.
  PeerSends(kOwnCheckId, {0x01, 0x01, 0x00, 1, 2, 3, 4});
  CanFrame answer = PeerReads();
  EXPECT_EQ(answer.id, kOwnCheckId);
  EXPECT_EQ(answer.data[0], 0x80 + Port());
  // The only answer: the request on the other id got none.
  EXPECT_EQ(PeerReads(200).len, 0xFF);
  EXPECT_TRUE(Dn().OnLine());
}

// The checks on other nodes' ids tell the UCMM which node came on line
// anew: the node's own check is two requests of one sender a check time-out
// apart that nobody answers; the node is back one and a half check
// time-outs after the second (or once it answers, a check time-out after
// it). A lone request (a search that the node missed, a device probing its
// id while it is busy), requests of two senders, requests too close or too
// far apart, and requests that the node answers (other nodes' searches) are
// no start.
TEST_F(DeviceNetTest, AnUnansweredCheckOfAnotherNodeTellsThatItCameOnLineAnew) {
  GoOnLine();
  UCMM& ucmm = stack->Connections().Ucmm();
  constexpr uint8_t kOther = 9;
  uint16_t const otherId = 0x407 + 8 * kOther;
  Bytes const request{0x01, 0x01, 0x00, 1, 2, 3, 4}, other{0x01, 0x34, 0x12, 0xEF, 0xCD, 0xAB, 0x00},
      response{0x81, 0x01, 0x00, 1, 2, 3, 4};
  // Frames on the other node's id, then a check of the own MAC id, whose
  // answer tells that the frames before it were dealt with.
  auto send = [&](std::vector<Bytes> const& frames) {
    for (Bytes const& f : frames) PeerSends(otherId, f);
    PeerSends(kOwnCheckId, request);
    EXPECT_EQ(PeerReads().id, kOwnCheckId);
  };
  // Steps: frames, then ms to wait before the next step.
  struct Step {
    std::vector<Bytes> frames;
    uint32_t waitMs;
  };
  struct Case {
    char const* what;
    std::vector<Step> steps;
    bool back;
  };
  uint32_t const t = UCMM::kCheckTimeoutMs, back = UCMM::kNodeBackMs;
  Case const cases[] = {
      {"the node's own check", {{{request}, t}, {{request}, back}}, true},
      {"a lone request", {{{request}, 10 * t}}, false},
      {"a lone request of a foreign device", {{{other}, 10 * t}}, false},
      {"two senders", {{{request}, t}, {{other}, 10 * t}}, false},
      {"too close", {{{request}, UCMM::kCheckGapMinMs - 1}, {{request}, 10 * t}}, false},
      {"too far apart", {{{request}, UCMM::kCheckGapMaxMs + 1}, {{request}, 10 * t}}, false},
      {"a search answered, twice", {{{request, response}, t}, {{request, response}, 10 * t}}, false},
      {"the second answered at once", {{{request}, t}, {{request, response}, 10 * t}}, false},
      {"on line and answering", {{{request}, t}, {{request}, t}, {{request, response}, 0}}, true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    // Far from the case before.
    linuxHlpClockAdvanceMs(10 * t);
    uint32_t const before = linuxHlpClockMs() - 1;
    for (Step const& step : c.steps) {
      EXPECT_FALSE(ucmm.NodeBackSince(kOther, before)) << "early";
      send(step.frames);
      linuxHlpClockAdvanceMs(step.waitMs);
    }
    EXPECT_EQ(ucmm.NodeBackSince(kOther, before), c.back);
  }
  // Back: since the first request of the check, and no later; a search that
  // the node answers afterwards leaves the start as it was.
  linuxHlpClockAdvanceMs(10 * t);
  uint32_t const before = linuxHlpClockMs() - 1;
  send({request});
  uint32_t const first = linuxHlpClockMs();
  linuxHlpClockAdvanceMs(t);
  send({request});
  linuxHlpClockAdvanceMs(back - 1);
  EXPECT_FALSE(ucmm.NodeBackSince(kOther, before)) << "still checking";
  linuxHlpClockAdvanceMs(1);
  EXPECT_TRUE(ucmm.NodeBackSince(kOther, before));
  EXPECT_FALSE(ucmm.NodeBackSince(kOther, first)) << "since its check";
  send({request, response});
  EXPECT_TRUE(ucmm.NodeBackSince(kOther, before));
  EXPECT_FALSE(ucmm.NodeBackSince(kOther, first));
  EXPECT_FALSE(ucmm.NodeBackSince(kOther + 1, before)) << "a node that never checked";
}

// Finds the nodes that answer a check request on their MAC id.
class AcceptResponses final : public DupMacCallback {
 public:
  bool Include(uint8_t mac, uint8_t const* data, uint8_t length) override {
    macs.push_back(mac);
    return length == 7 && (data[0] & 0x80);
  }
  std::vector<uint8_t> macs;
};

TEST_F(DeviceNetTest, WhoFindsTheNodesThatAnswerAndStaysOnLine) {
  GoOnLine();
  // The node search sleeps in 1 ms steps: on real time.
  linuxHlpClockManual(false);
  AcceptResponses found;
  uint64_t const exclude = ~((uint64_t{1} << 9) | (uint64_t{1} << 12));
  std::atomic<uint64_t> result{0};
  std::atomic<bool> done{false};
  std::thread who([&] {
    result = Dn().Who(exclude, &found);
    done = true;
  });
  // MAC 9 answers its request, MAC 12 does not exist. The search sends
  // nothing for the excluded ids.
  std::vector<uint16_t> asked;
  while (asked.size() < 2) {
    CanFrame f = PeerReads(2000);
    if (f.len == 0xFF) break;
    asked.push_back(static_cast<uint16_t>(f.id));
    EXPECT_EQ(DataOf(f), CheckFrame(false));
    if (f.id == 0x407 + 8 * 9) PeerSends(static_cast<uint16_t>(f.id), {0x81, 0x01, 0x00, 9, 9, 9, 9});
  }
  ASSERT_TRUE(zeltest::WaitUntil([&] { return done.load(); }));
  who.join();
  EXPECT_EQ(asked, (std::vector<uint16_t>{0x407 + 8 * 9, 0x407 + 8 * 12}));
  EXPECT_EQ(result.load(), uint64_t{1} << 9);
  EXPECT_EQ(found.macs, std::vector<uint8_t>{9});
  EXPECT_TRUE(Dn().OnLine());
  // The check ids stay with the node, which watches them.
  EXPECT_EQ(stack->Connections().Link().get_user(0x407 + 8 * 9), &Dn());
  EXPECT_EQ(stack->Connections().Link().get_user(0x407 + 8 * 12), &Dn());
  EXPECT_EQ(stack->Connections().Link().get_user(kOwnCheckId), &Dn());
}

// ---------------------------------------------------------------- attributes

struct AttributeCase {
  char const* what;
  uint8_t service;
  Bytes request;
  bool ok;
  uint8_t general;
  Bytes reply;
};

TEST_F(DeviceNetTest, AttributesAndTheirSetRules) {
  Start();
  AttributeCase const cases[] = {
      {"MAC id", dn::kGetAttributeSingle, {1}, true, 0, {kMac}},
      {"baud rate", dn::kGetAttributeSingle, {2}, true, 0, {2}},
      {"allocation, none", dn::kGetAttributeSingle, {5}, true, 0, {0, 255}},
      {"get without attribute", dn::kGetAttributeSingle, {}, false, dn::kNotEnoughData, {}},
      {"get with extra byte", dn::kGetAttributeSingle, {1, 0}, false, dn::kTooMuchData, {}},
      {"unknown attribute", dn::kGetAttributeSingle, {6}, false, dn::kAttributeNotSupported, {}},
      {"MAC id not storable", dn::kSetAttributeSingle, {1, 7}, false, dn::kAttributeNotSettable, {}},
      {"baud rate not storable", dn::kSetAttributeSingle, {2, 1}, false, dn::kAttributeNotSettable, {}},
      {"bus-off interrupt 2", dn::kSetAttributeSingle, {3, 2}, false, dn::kInvalidAttributeValue, {}},
      {"bus-off interrupt empty", dn::kSetAttributeSingle, {3}, false, dn::kNotEnoughData, {}},
      {"bus-off interrupt 1", dn::kSetAttributeSingle, {3, 1}, true, 0, {}},
      {"bus-off interrupt is 1", dn::kGetAttributeSingle, {3}, true, 0, {1}},
      {"bus-off counter set to 5", dn::kSetAttributeSingle, {4, 5}, true, 0, {}},
      {"bus-off counter is 0", dn::kGetAttributeSingle, {4}, true, 0, {0}},
      {"allocation not settable", dn::kSetAttributeSingle, {5, 1, 2}, false, dn::kAttributeNotSettable, {}},
      {"unknown service", dn::kReset, {}, false, dn::kServiceNotSupported, {}},
      {"release without polled I/O", 0x4C, {1}, false, dn::kServiceNotSupported, {}},
      {"allocate without polled I/O", 0x4B, {1, 2}, false, dn::kServiceNotSupported, {}},
  };
  for (AttributeCase const& c : cases) {
    Reply r = Call(Dn(), c.service, c.request);
    EXPECT_EQ(r.ok, c.ok) << c.what;
    if (c.ok)
      EXPECT_EQ(r.data, c.reply) << c.what;
    else
      EXPECT_EQ(r.general, c.general) << c.what;
  }
  // The class object: the revision.
  ASC* cls = ASC::instance(stack->Number(), dn::kDeviceNetClass, 0);
  ASSERT_NE(cls, nullptr);
  EXPECT_EQ(Call(*cls, dn::kGetAttributeSingle, {1}).data, (Bytes{2, 0}));
  EXPECT_EQ(Call(*cls, dn::kGetAttributeSingle, {2}).general, dn::kAttributeNotSupported);
  EXPECT_EQ(Call(*cls, dn::kSetAttributeSingle, {1, 0, 0}).general, dn::kServiceNotSupported);
}

TEST_F(DeviceNetTest, AStorableMacIdIsCheckedBeforeItIsStored) {
  Start(true);
  EXPECT_EQ(Call(Dn(), dn::kSetAttributeSingle, {1, 64}).general, dn::kInvalidAttributeValue);
  EXPECT_EQ(Call(Dn(), dn::kSetAttributeSingle, {1, 7, 7}).general, dn::kTooMuchData);
  EXPECT_EQ(Call(Dn(), dn::kSetAttributeSingle, {1}).general, dn::kNotEnoughData);
  EXPECT_EQ(params->MACId(), kMac);
  EXPECT_TRUE(Call(Dn(), dn::kSetAttributeSingle, {1, 63}).ok);
  EXPECT_EQ(params->MACId(), 63);
}

// ---------------------------------------------------------------- the predefined set

class PredefinedSetTest : public DeviceNetTest {
 protected:
  void SetUp() override {
    DeviceNetTest::SetUp();
    GoOnLine();
    io = std::make_unique<IoObject>(stack->Number(), 0x64, 1);
    io->Publish();
    Dn().set_polled_io(2, ASC::path(0x64, 1, 3), 2, ASC::path(0x64, 1, 4));
    Dn().set_change_of_state(2, ASC::path(0x64, 1, 4));
  }
  void TearDown() override {
    stack.reset();
    io.reset();
    DeviceNetTest::TearDown();
  }
  CONNECTION_O* Instance(uint16_t n) {
    std::lock_guard<Mutex> g(stack->Connections().ClassLock());
    return stack->Connections().Connection(n);
  }
  uint16_t ProducedId(uint16_t n) {
    std::lock_guard<Mutex> g(stack->Connections().ClassLock());
    CONNECTION_O* c = stack->Connections().Connection(n);
    return c ? c->ProducedConnectionId() : 0;
  }
  uint16_t ConsumedId(uint16_t n) {
    std::lock_guard<Mutex> g(stack->Connections().ClassLock());
    CONNECTION_O* c = stack->Connections().Connection(n);
    return c ? c->ConsumedConnectionId() : 0;
  }
  std::unique_ptr<IoObject> io;
};

TEST_F(PredefinedSetTest, AllocateMakesTheExplicitConnectionOfTheMaster) {
  Reply r = Call(Dn(), 0x4B, {0x01, 2}, 7);
  ASSERT_TRUE(r.ok) << int(r.general) << "/" << int(r.additional);
  EXPECT_EQ(r.data, Bytes{0});   // the message body format
  ASSERT_NE(Instance(1), nullptr);
  EXPECT_EQ(Instance(1)->State(), CONNECTION_O::ESTABLISHED);
  EXPECT_EQ(ProducedId(1), 0x400 + 8 * kMac + 3);
  EXPECT_EQ(ConsumedId(1), 0x400 + 8 * kMac + 4);
  EXPECT_EQ(Instance(1)->RemoteMac(), 2);
  EXPECT_TRUE(Dn().Owned());
  EXPECT_EQ(Call(Dn(), dn::kGetAttributeSingle, {5}).data, (Bytes{0x01, 2}));
  // The explicit connection is the parent of the set.
  EXPECT_FALSE(Dn().paternity_test(1));   // no I/O connection established yet
}

struct RefusedCase {
  char const* what;
  uint8_t service;
  Bytes request;
  uint8_t general;
  uint8_t additional;
};

TEST_F(PredefinedSetTest, RefusedAllocationsAndReleases) {
  ASSERT_TRUE(Call(Dn(), 0x4B, {0x01, 2}).ok);
  RefusedCase const cases[] = {
      {"allocate too short", 0x4B, {0x02}, dn::kNotEnoughData, dn::kNoAdditional},
      {"allocate too long", 0x4B, {0x02, 2, 0}, dn::kTooMuchData, dn::kNoAdditional},
      {"master above 63", 0x4B, {0x02, 64}, dn::kInvalidParameter, dn::kNoAdditional},
      {"another master", 0x4B, {0x02, 3}, dn::kObjectStateConflict, 1},
      {"already allocated", 0x4B, {0x01, 2}, dn::kAlreadyInState, 2},
      {"empty choice", 0x4B, {0x00, 2}, dn::kInvalidAttributeValue, 2},
      {"bit strobe not supported", 0x4B, {0x04, 2}, dn::kResourceUnavailable, 2},
      {"acknowledge suppression alone", 0x4B, {0x40, 2}, dn::kInvalidAttributeValue, 2},
      {"release empty", 0x4C, {}, dn::kNotEnoughData, dn::kNoAdditional},
      {"release too long", 0x4C, {0x01, 0}, dn::kTooMuchData, dn::kNoAdditional},
      {"release nothing", 0x4C, {0x00}, dn::kInvalidAttributeValue, 2},
      {"release unsupported", 0x4C, {0x04}, dn::kResourceUnavailable, 2},
      {"release not allocated", 0x4C, {0x02}, dn::kAlreadyInState, 2},
  };
  for (RefusedCase const& c : cases) {
    Reply r = Call(Dn(), c.service, c.request);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.general, c.general) << c.what;
    EXPECT_EQ(r.additional, c.additional) << c.what;
  }
  EXPECT_EQ(Dn().AllocationChoice(), 0x01);
}

TEST_F(PredefinedSetTest, PolledIsRefusedWhileChangeOfStateIsAllocated) {
  Reply cos = Call(Dn(), 0x4B, {0x10, 2}, 7);
  ASSERT_TRUE(cos.ok) << int(cos.general) << "/" << int(cos.additional);
  ASSERT_NE(Instance(4), nullptr);
  // Change of state with acknowledgement: produces on group 1 message 13,
  // takes the master's acknowledgements on group 2 message 2.
  EXPECT_EQ(ProducedId(4), 13 * 64 + kMac);
  EXPECT_EQ(ConsumedId(4), 0x400 + 8 * kMac + 2);
  // The polled connection it needs consumes the master's data.
  ASSERT_NE(Instance(2), nullptr);
  EXPECT_EQ(ConsumedId(2), 0x400 + 8 * kMac + 5);
  Reply polled = Call(Dn(), 0x4B, {0x02, 2}, 7);
  EXPECT_FALSE(polled.ok);
  EXPECT_EQ(polled.general, dn::kResourceUnavailable);
  EXPECT_EQ(polled.additional, 4);
}

TEST_F(PredefinedSetTest, ReleaseDeletesTheConnectionsAndFreesTheSet) {
  ASSERT_TRUE(Call(Dn(), 0x4B, {0x03, 2}).ok);
  ASSERT_NE(Instance(2), nullptr);
  EXPECT_EQ(ProducedId(2), 15 * 64 + kMac);
  EXPECT_EQ(ConsumedId(2), 0x400 + 8 * kMac + 5);
  EXPECT_EQ(Dn().AllocationChoice(), 0x03);
  Reply r = Call(Dn(), 0x4C, {0x02});
  ASSERT_TRUE(r.ok) << int(r.general);
  EXPECT_TRUE(r.data.empty());
  EXPECT_EQ(Instance(2), nullptr);
  EXPECT_EQ(Dn().AllocationChoice(), 0x01);
  // The explicit connection goes once its deferred deletion has run.
  ASSERT_TRUE(Call(Dn(), 0x4C, {0x01}).ok);
  ASSERT_TRUE(zeltest::WaitUntil([&] { return Instance(1) == nullptr; }));
  EXPECT_EQ(Call(Dn(), dn::kGetAttributeSingle, {5}).data, (Bytes{0, 255}));
  EXPECT_FALSE(Dn().Owned());
  // A new master may take the set now.
  EXPECT_TRUE(Call(Dn(), 0x4B, {0x01, 3}).ok);
  EXPECT_EQ(Dn().MasterMac(), 3);
}

}  // namespace devicenet_test
