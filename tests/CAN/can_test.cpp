// CAN controller over the simulated bus: software acceptance, pseudo frames
// for error frames, bus off and own echoes, read failures that neither spin
// nor pass for time-outs, the expedited server and the controller list.
//
// Every test has a bus of its own (a fresh directory). A frame that must not
// be delivered is followed by one that must: Read returning the second shows
// that the first was dropped, without waiting for a time-out.
#include "CAN/can.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OS/clock.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/wait_until.h"

namespace {

using zelplat::CanFrame;
using zelplat::CanPort;
using zelplat::CanRecv;

constexpr int32_t kWait = 5000;   // ms: a frame that is sent arrives well within this

CanFrame Frame(uint32_t id, std::vector<uint8_t> data) {
  CanFrame f;
  f.id = id;
  f.len = static_cast<uint8_t>(data.size());
  for (size_t i = 0; i < data.size(); ++i) f.data[i] = data[i];
  return f;
}

CAN_MESSAGE Message(uint32_t id, std::vector<uint8_t> data) {
  CAN_MESSAGE m;
  m.id = id;
  m.length = static_cast<uint8_t>(data.size());
  for (size_t i = 0; i < data.size(); ++i) m.data[i] = data[i];
  return m;
}

class CanControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch.path.empty());
    bus = scratch.path + "/bus";
    ctl = std::make_unique<CanSockContr>(bus.c_str());
    ASSERT_NE(ctl->Port(), nullptr);
    peer = CanPort::Open(bus.c_str(), nullptr);
    ASSERT_NE(peer, nullptr);
  }
  void TearDown() override { linuxHlpClockManual(false); }

  void PeerSends(uint32_t id, std::vector<uint8_t> data = {1, 2}) {
    ASSERT_TRUE(peer->Send(Frame(id, data)));
  }
  // The next message the controller delivers (id 0xFFFFFFFF when none came).
  CAN_MESSAGE Next() {
    CAN_MESSAGE m;
    if (!ctl->Read(m, kWait)) m.id = 0xFFFFFFFF;
    return m;
  }

  ScratchDir scratch{"zel_can_"};
  std::string bus;
  std::unique_ptr<CanSockContr> ctl;
  std::unique_ptr<CanPort> peer;
};

TEST_F(CanControllerTest, DeliversOnlyIdsThatHoldAReference) {
  ctl->set_receive_id(0x10);
  PeerSends(0x11);   // no reference
  PeerSends(0x10, {7, 8, 9});
  CAN_MESSAGE m = Next();
  EXPECT_EQ(m.id, 0x10u);
  EXPECT_EQ(m.handle, -1);
  ASSERT_EQ(m.length, 3);
  EXPECT_EQ(m.data[0], 7);
  EXPECT_EQ(m.data[2], 9);

  // Two references and one release: still receiving; the second release ends it.
  ctl->set_receive_id(0x10);
  ctl->release_receive_id(0x10);
  EXPECT_TRUE(ctl->IsReceiving(0x10));
  ctl->release_receive_id(0x10);
  EXPECT_FALSE(ctl->IsReceiving(0x10));
  ctl->release_receive_id(0x10);   // stays at 0
  ctl->set_receive_id(0x20);
  PeerSends(0x10);
  PeerSends(0x20);
  EXPECT_EQ(Next().id, 0x20u);
}

TEST_F(CanControllerTest, OpenReceiveIdsDeliversEveryStandardFrameAndNothingElse) {
  ctl->set_receive_id(CAN_ID_COUNT);   // beyond the table: nothing changes
  EXPECT_FALSE(ctl->IsReceiving(CAN_ID_COUNT));
  bool hw = true;
  EXPECT_FALSE(ctl->IsReceiving(CAN_ID_COUNT, &hw));
  EXPECT_FALSE(hw);
  EXPECT_TRUE(ctl->IsReceiving(5, &hw));   // the port accepts every id itself
  EXPECT_TRUE(hw);

  ctl->open_receive_ids();
  PeerSends(zelplat::kCanEffFlag | 0x123);   // extended
  PeerSends(zelplat::kCanRtrFlag | 0x124);   // remote request
  PeerSends(2040);                           // above 2031
  PeerSends(0);
  PeerSends(CAN_MAX_ID);
  EXPECT_EQ(Next().id, 0u);
  EXPECT_EQ(Next().id, CAN_MAX_ID);

  ctl->reset_receive_ids();
  ctl->set_receive_id(0x30);
  PeerSends(0x31);
  PeerSends(0x30);
  EXPECT_EQ(Next().id, 0x30u);
}

TEST_F(CanControllerTest, ErrorFramesBecomePseudoFrames) {
  struct Case {
    uint32_t classes;
    uint32_t id;
    uint8_t code;
  } cases[] = {
      {zelplat::kCanErrBusOff, CAN_PSEUDO_BUS_OFF, 0x40},
      {zelplat::kCanErrBusOff | zelplat::kCanErrCrtl, CAN_PSEUDO_BUS_OFF, 0x44},
      {zelplat::kCanErrCrtl, CAN_PSEUDO_ERROR, 0x04},
      {zelplat::kCanErrProt | zelplat::kCanErrBusError, CAN_PSEUDO_ERROR, 0x88},
      {zelplat::kCanErrRestarted, CAN_PSEUDO_ERROR, 0x00},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(zelplat::SimCanInjectError(*ctl->Port(), c.classes));
    CAN_MESSAGE m = Next();
    EXPECT_EQ(m.id, c.id) << c.classes;
    EXPECT_EQ(m.length, 2);
    EXPECT_EQ(m.data[0], CAN_ERROR_DRIVER);
    EXPECT_EQ(m.data[1], c.code) << c.classes;
  }
  EXPECT_STREQ(ctl->ErrorMessage(CAN_ERROR_DRIVER), "CanSock Driver Error");
  EXPECT_STREQ(ctl->ErrorMessage(CAN_ERROR_READ), "CanSock Read Error");
  EXPECT_STREQ(ctl->ErrorMessage(1), "undef");
}

TEST_F(CanControllerTest, OwnEchoComesBackOnceWithThePseudoBits) {
  ctl->set_receive_id(0x407);
  ASSERT_TRUE(ctl->Write(Message(CAN_PSEUDO_ECHO | 0x407, {0xDE, 0xAD})));
  CanFrame seen;   // the bus carries the 11-bit id only
  ASSERT_EQ(peer->Receive(&seen, kWait), CanRecv::kFrame);
  EXPECT_EQ(seen.id, 0x407u);
  EXPECT_EQ(seen.len, 2);

  CAN_MESSAGE m = Next();
  EXPECT_EQ(m.id, CAN_PSEUDO_ECHO | 0x407);
  EXPECT_EQ(m.data[1], 0xAD);
  // The echo is delivered once: the same frame from a peer is a plain frame.
  PeerSends(0x407, {0xDE, 0xAD});
  EXPECT_EQ(Next().id, 0x407u);

  // Echo done: own frames no longer come back.
  ASSERT_TRUE(ctl->Write(Message(0x407, {1})));
  PeerSends(0x407, {2});
  m = Next();
  EXPECT_EQ(m.id, 0x407u);
  EXPECT_EQ(m.data[0], 2);
}

// Own frames that come back are echoes or nothing: a second copy of the
// awaited frame (an echo of an earlier send that came late) and a frame
// sent while the echo was awaited never reach a consumer as another node's.
TEST_F(CanControllerTest, OwnFramesBesidesTheAwaitedEchoAreDropped) {
  ctl->set_receive_id(0x407);
  ASSERT_TRUE(ctl->Write(Message(CAN_PSEUDO_ECHO | 0x407, {0xDE, 0xAD})));
  ASSERT_TRUE(ctl->Write(Message(CAN_PSEUDO_ECHO | 0x407, {0xDE, 0xAD})));
  ASSERT_TRUE(ctl->Write(Message(0x407, {7})));
  CAN_MESSAGE m = Next();
  EXPECT_EQ(m.id, CAN_PSEUDO_ECHO | 0x407);
  PeerSends(0x407, {0x55});
  m = Next();
  EXPECT_EQ(m.id, 0x407u);
  EXPECT_EQ(m.length, 1);
  EXPECT_EQ(m.data[0], 0x55);
}

TEST_F(CanControllerTest, StatisticsCountBothDirections) {
  ctl->set_receive_id(1);
  ASSERT_TRUE(ctl->Write(Message(2, {1})));
  PeerSends(3);   // dropped: handled, not delivered
  PeerSends(1);
  ASSERT_EQ(Next().id, 1u);
  CAN_MESSAGE tooLong = Message(2, {});
  tooLong.length = 9;
  EXPECT_FALSE(ctl->Write(tooLong));
  CAN_STAT st;
  ctl->GetStatistics(st);
  EXPECT_EQ(st.interrupt_count, 3u);
  EXPECT_EQ(st.rx_frames, 1u);
  EXPECT_EQ(st.tx_first, 1u);
  EXPECT_EQ(st.rx_lost, 1u);
  ctl->ResetStatistics();
  ctl->GetStatistics(st);
  EXPECT_EQ(st.interrupt_count + st.rx_frames + st.tx_first + st.rx_lost, 0u);
}

// A plain time-out is no failure: nothing delivered, nothing counted.
TEST_F(CanControllerTest, TimeOutIsNotAReadFailure) {
  CAN_MESSAGE m;
  EXPECT_FALSE(ctl->Read(m, 0));
  EXPECT_FALSE(ctl->Read(m, 20));
  EXPECT_EQ(ctl->ReadFailures(), 0u);
}

// Runs Read with timeoutMs on a thread of its own, over and over, and keeps
// what each call gave.
class Reader {
 public:
  Reader(CAN_CONTROLLER& c, int32_t timeoutMs)
      : thread([this, &c, timeoutMs] {
          while (!stop) {
            CAN_MESSAGE m;
            bool got = c.Read(m, timeoutMs);
            std::lock_guard<Mutex> lk(mx);
            results.push_back(got ? m.id : 0);
            if (got) last = m;
          }
        }) {}
  ~Reader() {
    stop = true;
    thread.join();
  }
  size_t Calls() {
    std::lock_guard<Mutex> lk(mx);
    return results.size();
  }
  std::vector<uint32_t> Results() {
    std::lock_guard<Mutex> lk(mx);
    return results;
  }
  CAN_MESSAGE Last() {
    std::lock_guard<Mutex> lk(mx);
    return last;
  }

 private:
  std::atomic<bool> stop{false};
  Mutex mx;
  std::vector<uint32_t> results;   // id delivered, 0 for false
  CAN_MESSAGE last;
  std::thread thread;
};

// True while a wait on the manual clock is due after the present moment.
bool WaitsAhead() {
  int64_t due;
  return linuxHlpClockNextDeadline(&due) && due > clock_ns();
}

// Steps the manual clock by ms once the reader waits in it again.
void StepWhenWaiting(int64_t ms) {
  ASSERT_TRUE(zeltest::WaitUntil(WaitsAhead));
  linuxHlpClockAdvanceMs(ms);
}

// A failed port neither spins the reader nor floods it with failure frames:
// each Read waits out its time-out; one failure frame per second.
void ExpectPacedFailures(CanSockContr& c, int err) {
  Reader reader(c, 100);
  ASSERT_TRUE(zeltest::WaitUntil([&] { return reader.Calls() >= 1; }));
  CAN_MESSAGE first = reader.Last();
  EXPECT_EQ(first.id, CAN_PSEUDO_ERROR);
  EXPECT_EQ(first.length, 2);
  EXPECT_EQ(first.data[0], CAN_ERROR_READ);
  EXPECT_EQ(first.data[1], err);
  for (int step = 1; step <= 10; ++step) ASSERT_NO_FATAL_FAILURE(StepWhenWaiting(100));
  // Ten waits of 100 ms: one per step, and at 1000 ms the second failure frame.
  ASSERT_TRUE(zeltest::WaitUntil([&] { return reader.Calls() >= 12; }));
  ASSERT_TRUE(zeltest::WaitUntil(WaitsAhead));
  std::vector<uint32_t> r = reader.Results();
  ASSERT_EQ(r.size(), 12u);
  std::vector<uint32_t> want(12, 0);
  want[0] = want[11] = CAN_PSEUDO_ERROR;
  EXPECT_EQ(r, want);
  c.Close();   // ends the wait at once
  linuxHlpClockManual(false);
}

TEST_F(CanControllerTest, PortThatFailedToOpenWaitsOutItsTimeOut) {
  int fd = open((scratch.path + "/file").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  linuxHlpClockManual(true);
  CanSockContr broken((scratch.path + "/file/bus").c_str());   // under a file: cannot open
  EXPECT_EQ(broken.Port(), nullptr);
  ExpectPacedFailures(broken, ENOTDIR);
  EXPECT_FALSE(broken.Write(Message(1, {})));
  EXPECT_GE(broken.ReadFailures(), 12u);
}

// A port that could not be opened at first (its bus was not there yet) is
// opened again by the reader once it can be, and then delivers the bus's
// frames without a new controller.
TEST_F(CanControllerTest, PortThatFailedToOpenIsOpenedWhenItCanBe) {
  const std::string blocker = scratch.path + "/later";
  int fd = open(blocker.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  CanSockContr late((blocker + "/bus").c_str());
  ASSERT_EQ(late.Port(), nullptr);
  late.set_receive_id(0x123);
  CAN_MESSAGE m;
  ASSERT_TRUE(late.Read(m, 10));   // the failure, said once
  EXPECT_EQ(m.id, CAN_PSEUDO_ERROR);
  ASSERT_EQ(unlink(blocker.c_str()), 0);
  ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);
  CanSockContr peer((blocker + "/bus").c_str());
  ASSERT_NE(peer.Port(), nullptr);
  bool got = false;
  for (int i = 0; i < 40 && !got; ++i) {
    if (late.Port() != nullptr) {
      ASSERT_TRUE(peer.Write(Message(0x123, {7})));
    }
    got = late.Read(m, 100) && m.id == 0x123 && m.length == 1 && m.data[0] == 7;
  }
  EXPECT_NE(late.Port(), nullptr) << "the port was not opened again";
  EXPECT_TRUE(got) << "no frame after the bus came";
  EXPECT_TRUE(late.Write(Message(0x124, {})));
}

TEST_F(CanControllerTest, PortThatDiedWaitsOutItsTimeOut) {
  linuxHlpClockManual(true);
  ASSERT_TRUE(zelplat::SimCanFailReceive(*ctl->Port(), EIO));
  ExpectPacedFailures(*ctl, EIO);
}

TEST_F(CanControllerTest, CloseEndsAReadThatWaitsWithoutLimit) {
  std::atomic<bool> returned{false};
  std::thread t([&] {
    CAN_MESSAGE m;
    EXPECT_FALSE(ctl->Read(m, -1));
    returned = true;
  });
  ctl->Close();
  t.join();
  EXPECT_TRUE(returned);
  CAN_MESSAGE m;
  EXPECT_FALSE(ctl->Read(m, -1));
  EXPECT_FALSE(ctl->Write(Message(1, {})));
}

TEST(CanController, ExpeditedServerIsHeldByOneIdAtATime) {
  struct Server : CAN_MESSAGE_SERVER {
    void consume_data(const CAN_MESSAGE&) override {}
  } a, b;
  ScratchDir scratch("zel_can_");
  CanSockContr c((scratch.path + "/bus").c_str());
  EXPECT_TRUE(c.set_expedited_message_server(5, &a));
  EXPECT_FALSE(c.set_expedited_message_server(5, &b));
  EXPECT_FALSE(c.set_expedited_message_server(6, nullptr));
  EXPECT_EQ(c.ExpeditedServer(), &a);
  EXPECT_TRUE(c.set_expedited_message_server(5, nullptr));
  EXPECT_EQ(c.ExpeditedId(), 0u);
  EXPECT_TRUE(c.set_expedited_message_server(6, &b));
  c.reset();   // clears the id, keeps the server
  EXPECT_EQ(c.ExpeditedId(), 0u);
  EXPECT_EQ(c.ExpeditedServer(), &b);
}

TEST(CanController, ListShowsPublishedControllersNewestFirst) {
  ScratchDir scratch("zel_can_");
  auto names = [] {
    std::vector<std::string> n;
    CAN_CONTROLLER::ForEach([&](CAN_CONTROLLER& c) { n.push_back(c.Name()); });
    return n;
  };
  std::vector<std::string> before = names();
  std::string a = scratch.path + "/a", b = scratch.path + "/b";
  auto first = std::make_unique<CanSockContr>(a.c_str());
  auto second = std::make_unique<CanSockContr>(b.c_str());
  EXPECT_EQ(second->Number(), first->Number() + 1);
  std::vector<std::string> n = names();
  ASSERT_EQ(n.size(), before.size() + 2);
  EXPECT_EQ(n[0], b);
  EXPECT_EQ(n[1], a);
  first.reset();
  n = names();
  ASSERT_EQ(n.size(), before.size() + 1);
  EXPECT_EQ(n[0], b);
}

}  // namespace
