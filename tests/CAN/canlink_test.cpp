// CAN link over the simulated bus: frames reach the consumer of their id,
// ids move between consumers, own echoes, bus off and errors, the network
// LEDs, a failed controller that does not spin the receive task, and
// consumers removed while the receive task hands them a frame.
#include "CAN/canlink.h"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OS/clock.h"
#include "tests/support/log_records.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/wait_until.h"

namespace {

using zelplat::CanFrame;
using zelplat::CanPort;

CanFrame Frame(uint32_t id, uint8_t first) {
  CanFrame f;
  f.id = id;
  f.len = 1;
  f.data[0] = first;
  return f;
}

// An LED that keeps what it was last switched to.
class RecLed final : public LED {
 public:
  ~RecLed() override { Cancel(0); }
  int Shown() const { return shown.load(); }   // -1 never switched
 protected:
  void setled(bool on) override { shown = on ? 1 : 0; }
 private:
  std::atomic<int> shown{-1};
};

// A consumer that keeps the ids and first data bytes it was handed.
class Recorder final : public LINK_CONSUMER {
 public:
  explicit Recorder(LINK_BASE& link) : LINK_CONSUMER(link) {}
  ~Recorder() override { release_connection_ids(); }
  void consume_data(const CAN_MESSAGE& m) override {
    std::lock_guard<Mutex> lk(mx);
    got.emplace_back(m.id, m.data[0]);
  }
  std::vector<std::pair<uint32_t, int>> Got() {
    std::lock_guard<Mutex> lk(mx);
    return got;
  }
  size_t Count() {
    std::lock_guard<Mutex> lk(mx);
    return got.size();
  }

 private:
  Mutex mx;
  std::vector<std::pair<uint32_t, int>> got;
};

class CanLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch.path.empty());
    bus = scratch.path + "/bus";
    controller = std::make_unique<CanSockContr>(bus.c_str());
    ASSERT_NE(controller->Port(), nullptr);
    peer = CanPort::Open(bus.c_str(), nullptr);
    ASSERT_NE(peer, nullptr);
    flags.read_timeout = -1;   // as the stacks run it: shutdown must still end the task
    link = std::make_unique<LINK_BASE>(*controller, red, green, flags);
    marker = std::make_unique<Recorder>(*link);
    log.Forget();
  }
  void TearDown() override {
    marker.reset();
    flags.shutdown = 1;
    link.reset();
  }

  void PeerSends(uint32_t id, uint8_t first) { ASSERT_TRUE(peer->Send(Frame(id, first))); }
  // Sends a marker on an id of its own and waits until the link handed it
  // over: every frame sent before it has been dealt with.
  void Sync() {
    uint64_t before = link->Dispatched();
    size_t seen = marker->Count();
    marker->set_connection_id(0x7EF);
    PeerSends(0x7EF, 0);
    ASSERT_TRUE(zeltest::WaitUntil([&] { return link->Dispatched() > before && marker->Count() > seen; }));
    marker->release_connection_ids();
  }

  zeltest::LogRecords log;
  ScratchDir scratch{"zel_canlink_"};
  std::string bus;
  std::unique_ptr<CanSockContr> controller;
  std::unique_ptr<CanPort> peer;
  LINK_FLAGS flags;
  RecLed red, green;
  std::unique_ptr<LINK_BASE> link;
  std::unique_ptr<Recorder> marker;   // Sync's
};

TEST_F(CanLinkTest, FramesReachTheConsumerOfTheirId) {
  Recorder a(*link), b(*link);
  a.set_connection_id(0x10);
  a.set_connection_id(0x11);
  b.set_connection_id(0x20);
  EXPECT_EQ(link->get_user(0x10), &a);
  EXPECT_EQ(link->get_user(0x20), &b);
  EXPECT_EQ(link->get_user(0x30), nullptr);
  EXPECT_EQ(link->get_user(CAN_ID_COUNT), nullptr);
  PeerSends(0x10, 1);
  PeerSends(0x30, 2);   // no consumer: dropped
  PeerSends(0x20, 3);
  PeerSends(0x11, 4);
  Sync();
  EXPECT_EQ(a.Got(), (std::vector<std::pair<uint32_t, int>>{{0x10, 1}, {0x11, 4}}));
  EXPECT_EQ(b.Got(), (std::vector<std::pair<uint32_t, int>>{{0x20, 3}}));
  EXPECT_FALSE(controller->IsReceiving(0x30));

  a.reset_connection_id(0x10);
  EXPECT_EQ(a.Ids(), 1);
  EXPECT_FALSE(controller->IsReceiving(0x10));
  PeerSends(0x10, 5);
  Sync();
  EXPECT_EQ(a.Got().size(), 2u);
}

TEST_F(CanLinkTest, TakingAnIdMakesItsHolderLoseAllOfItsIds) {
  Recorder a(*link), b(*link);
  a.set_connection_id(1);
  a.set_connection_id(2);
  a.set_connection_id(3);
  b.set_connection_id(2);
  EXPECT_EQ(a.Ids(), 0);
  EXPECT_EQ(b.Ids(), 1);
  EXPECT_EQ(link->get_user(1), nullptr);
  EXPECT_EQ(link->get_user(3), nullptr);
  EXPECT_FALSE(controller->IsReceiving(1));
  EXPECT_FALSE(controller->IsReceiving(3));
  EXPECT_TRUE(controller->IsReceiving(2));

  // The same consumer taking an id it holds ends up with that id alone.
  b.set_connection_id(4);
  b.set_connection_id(4);
  EXPECT_EQ(b.Ids(), 1);
  EXPECT_EQ(link->get_user(4), &b);
  EXPECT_EQ(link->get_user(2), nullptr);
  EXPECT_FALSE(controller->IsReceiving(2));
  EXPECT_TRUE(controller->IsReceiving(4));
}

TEST_F(CanLinkTest, ClaimingAnIdNeverTakesItFromItsHolder) {
  Recorder a(*link), b(*link);
  a.set_connection_id(1);
  a.set_connection_id(2);
  EXPECT_FALSE(b.claim_connection_id(2));   // held: refused, nothing changes
  EXPECT_EQ(a.Ids(), 2);
  EXPECT_EQ(b.Ids(), 0);
  EXPECT_EQ(link->get_user(2), &a);
  EXPECT_TRUE(b.claim_connection_id(3));    // free
  EXPECT_TRUE(b.claim_connection_id(3));    // its own already
  EXPECT_TRUE(b.claim_connection_id(4));    // beside what it holds
  EXPECT_EQ(b.Ids(), 2);
  EXPECT_EQ(link->get_user(3), &b);
  EXPECT_TRUE(controller->IsReceiving(4));
  PeerSends(2, 7);
  PeerSends(4, 8);
  Sync();
  EXPECT_EQ(a.Got(), (std::vector<std::pair<uint32_t, int>>{{2, 7}}));
  EXPECT_EQ(b.Got(), (std::vector<std::pair<uint32_t, int>>{{4, 8}}));
}

// The controller's expedited server sees the frames of its id before their
// consumer does (it stamps their arrival), and none once it cleared itself.
TEST_F(CanLinkTest, TheExpeditedServerOfAnIdGetsItsFramesBeforeTheConsumer) {
  Recorder a(*link);
  struct Stamper final : CAN_MESSAGE_SERVER {
    explicit Stamper(Recorder& r) : consumer(r) {}
    void consume_data(const CAN_MESSAGE& m) override {
      seen.push_back({m.data[0], consumer.Count()});   // receive task only
    }
    Recorder& consumer;
    std::vector<std::pair<int, size_t>> seen;   // first byte, consumer's count by then
  } stamper(a);
  a.set_connection_id(0x01);
  a.set_connection_id(0x02);
  ASSERT_TRUE(controller->set_expedited_message_server(0x01, &stamper));
  PeerSends(0x01, 1);
  PeerSends(0x02, 2);
  PeerSends(0x01, 3);
  Sync();
  EXPECT_EQ(a.Count(), 3u);
  std::vector<std::pair<int, size_t>> const expected{{1, 0}, {3, 2}};
  EXPECT_EQ(stamper.seen, expected);
  ASSERT_TRUE(controller->set_expedited_message_server(0x01, nullptr));
  PeerSends(0x01, 4);
  Sync();
  EXPECT_EQ(a.Count(), 4u);
  EXPECT_EQ(stamper.seen, expected);
}

TEST_F(CanLinkTest, OwnEchoReachesTheConsumerWithItsPseudoBits) {
  Recorder a(*link);
  a.set_connection_id(0x407);
  CAN_MESSAGE m;
  m.id = CAN_PSEUDO_ECHO | 0x407;
  m.length = 1;
  m.data[0] = 9;
  ASSERT_TRUE(controller->Write(m));
  ASSERT_TRUE(zeltest::WaitUntil([&] { return a.Count() == 1; }));
  EXPECT_EQ(a.Got()[0], std::make_pair(CAN_PSEUDO_ECHO | 0x407u, 9));
}

TEST_F(CanLinkTest, BusOffTurnsTheRedLedOnSteadily) {
  link->set_network_state(NETWORK_CONNECTED);
  EXPECT_EQ(green.Shown(), 1);
  ASSERT_TRUE(zelplat::SimCanInjectError(*controller->Port(), zelplat::kCanErrBusOff));
  ASSERT_TRUE(zeltest::WaitUntil([&] { return link->NetworkState() == NETWORK_CRITICAL; }));
  ASSERT_TRUE(zeltest::WaitUntil([&] { return red.Shown() == 1; }));
  EXPECT_EQ(red.Mode(), LED::ModeSteady);
  EXPECT_EQ(green.Shown(), 0);
  std::string n = std::to_string(controller->Number());
  EXPECT_TRUE(log.WaitFor("Link Consumer", "Can#" + n + " : bus off"));

  ASSERT_TRUE(zelplat::SimCanInjectError(*controller->Port(), zelplat::kCanErrCrtl));
  EXPECT_TRUE(log.WaitFor("Link Consumer", "Can#" + n + " : CanSock Driver Error (4)"));
}

TEST_F(CanLinkTest, NetworkStatesShowOnTheLedPair) {
  struct Case {
    int32_t state;
    bool redOn, redFlashing, greenOn, greenFlashing;
  } cases[] = {
      {NETWORK_NOT_ON_LINE, false, false, false, false},
      {NETWORK_ON_LINE, false, false, false, true},
      {NETWORK_CONNECTED, false, false, true, false},
      {NETWORK_TIMED_OUT, false, true, false, false},
      {NETWORK_CRITICAL, true, false, false, false},
      {9, true, false, false, false},
  };
  for (const Case& c : cases) {
    link->set_network_state(c.state);
    EXPECT_EQ(red.Mode() == LED::ModePulse, c.redFlashing) << c.state;
    EXPECT_EQ(green.Mode() == LED::ModePulse, c.greenFlashing) << c.state;
    if (!c.redFlashing) {
      EXPECT_EQ(red.State(), c.redOn) << c.state;
    }
    if (!c.greenFlashing) {
      EXPECT_EQ(green.State(), c.greenOn) << c.state;
    }
  }
  link->set_network_state(NETWORK_NOT_ON_LINE);
}

// A controller whose port failed to open: the receive task waits out each
// read time-out instead of spinning, and logs the failure once a second.
TEST(CanLink, FailedControllerDoesNotSpinTheReceiveTask) {
  ScratchDir scratch("zel_canlink_");
  zeltest::LogRecords log;
  log.Forget();
  std::string file = scratch.path + "/file";
  ASSERT_TRUE(std::ofstream(file).good());
  linuxHlpClockManual(true);
  CanSockContr broken((file + "/bus").c_str());
  ASSERT_EQ(broken.Port(), nullptr);
  LINK_FLAGS flags;
  flags.read_timeout = 100;
  auto waitsAhead = [] {
    int64_t due;
    return linuxHlpClockNextDeadline(&due) && due > clock_ns();
  };
  {
    LINK_BASE link(broken, LED::NoLed(), LED::NoLed(), flags);
    // The task's start may itself wait in manual time: step until its first
    // read has failed, and count from there.
    while (broken.ReadFailures() == 0) {
      ASSERT_TRUE(zeltest::WaitUntil([&] { return waitsAhead() || broken.ReadFailures() > 0; }));
      if (broken.ReadFailures() == 0) linuxHlpClockAdvanceMs(100);
    }
    // At least 2.5 s; longer while the task has not yet been scheduled
    // enough to fail three times and log (a loaded machine, an emulator):
    // other threads of the process may wait in manual time too, so a step
    // can be taken while the task is between two waits.
    int steps = 0;
    auto enough = [&] { return broken.ReadFailures() >= 3 && log.Count("CanSock Read Error") >= 1; };
    for (; steps < 25 || (!enough() && steps < 300); ++steps) {
      ASSERT_TRUE(zeltest::WaitUntil(waitsAhead));
      linuxHlpClockAdvanceMs(100);
      if (steps >= 25) Log::Flush(10000);
    }
    Log::Flush(10000);
    // Each 100 ms step ends at most one waiting read, or two where the step
    // came between the task's reading the clock and its wait (a slow
    // emulator), and a read delivers the failure at once at most once a
    // second (and logs it): at most 2 * steps + steps / 10 + 1 reads and
    // steps / 10 + 1 log lines; a spinning task would read thousands of
    // times.
    EXPECT_LE(broken.ReadFailures(), static_cast<uint32_t>(2 * steps + steps / 10 + 2));
    EXPECT_GE(broken.ReadFailures(), 3u);
    EXPECT_LE(log.Count("CanSock Read Error"), steps / 10 + 1);
    EXPECT_GE(log.Count("CanSock Read Error"), 1);
    flags.shutdown = 1;
  }
  linuxHlpClockManual(false);
}

// A consumer that lingers in consume_data until its removal has begun.
class Lingering final : public LINK_CONSUMER {
 public:
  explicit Lingering(LINK_BASE& link) : LINK_CONSUMER(link) {}
  ~Lingering() override { release_connection_ids(); }
  void consume_data(const CAN_MESSAGE&) override {
    inside = true;
    while (!removing) std::this_thread::yield();
    // Long enough for a removal that does not wait to return meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    frames++;
    inside = false;
  }
  std::atomic<bool> inside{false}, removing{false};
  int frames = 0;   // the receive task's; read after removal
};

TEST_F(CanLinkTest, RemovalWaitsForTheFrameBeingHandedOver) {
  struct Case {
    const char* how;
    void (*remove)(Lingering& c, LINK_BASE& link);
  } cases[] = {
      {"release", [](Lingering& c, LINK_BASE&) { c.release_connection_ids(); }},
      {"reset", [](Lingering& c, LINK_BASE&) { c.reset_connection_id(0x55); }},
      {"taken", [](Lingering&, LINK_BASE& link) {
         Recorder other(link);
         other.set_connection_id(0x55);
         other.release_connection_ids();
       }},
  };
  for (const Case& c : cases) {
    auto consumer = std::make_unique<Lingering>(*link);
    consumer->set_connection_id(0x55);
    PeerSends(0x55, 1);
    ASSERT_TRUE(zeltest::WaitUntil([&] { return consumer->inside.load(); })) << c.how;
    consumer->removing = true;
    c.remove(*consumer, *link);
    EXPECT_FALSE(consumer->inside) << c.how;
    EXPECT_EQ(consumer->frames, 1) << c.how;
    consumer.reset();   // no frame may reach it any more
    PeerSends(0x55, 2);
    Sync();
  }
}

// Consumers come and go while frames stream to their id; the sanitizers
// catch any use of one after its removal.
TEST_F(CanLinkTest, ConsumersComeAndGoWhileFramesFlow) {
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    uint8_t n = 0;
    while (!stop) {
      peer->Send(Frame(0x66, n++));
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 300; ++i) {
    auto c = std::make_unique<Recorder>(*link);
    c->set_connection_id(0x66);
    if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (i % 2) c->reset_connection_id(0x66);
  }
  stop = true;
  sender.join();
  Sync();
  EXPECT_EQ(link->get_user(0x66), nullptr);
}

}  // namespace
