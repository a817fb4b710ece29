// Simulated CAN bus: the frame codec, frame exchange between ports, error
// injection and bus state, time-outs and closing.
#include "OS/platform/canport.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fifo_thread.h"
#include "tests/support/scratch_dir.h"

namespace {

using zelplat::CanBusState;
using zelplat::CanFrame;
using zelplat::CanPort;
using zelplat::CanRecv;

CanFrame Frame(uint32_t id, std::vector<uint8_t> data) {
  CanFrame f;
  f.id = id;
  f.len = static_cast<uint8_t>(data.size());
  for (size_t i = 0; i < data.size() && i < 8; ++i) f.data[i] = data[i];
  return f;
}

bool Same(CanFrame const& a, CanFrame const& b) {
  return a.id == b.id && a.len == b.len && memcmp(a.data, b.data, 8) == 0;
}

TEST(CanFrameCodec, LayoutRoundTripAndRefusals) {
  struct Case {
    CanFrame frame;
    std::vector<uint8_t> wire;
  } const cases[] = {
      {Frame(0x407, {0xDE, 0xAD}),
       {0x00, 0x00, 0x04, 0x07, 2, 0, 0, 0, 0xDE, 0xAD, 0, 0, 0, 0, 0, 0}},
      {Frame(zelplat::kCanEffFlag | 0x1ABCDEF0, {1, 2, 3, 4, 5, 6, 7, 8}),
       {0x9A, 0xBC, 0xDE, 0xF0, 8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {Frame(zelplat::kCanRtrFlag | 0x7FF, {}),
       {0x40, 0x00, 0x07, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {Frame(zelplat::kCanErrFlag | zelplat::kCanErrBusOff, {0, 0, 0, 0, 0, 0, 0, 0}),
       {0x20, 0x00, 0x00, 0x40, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.frame.id);
    uint8_t buf[16];
    ASSERT_TRUE(zelplat::EncodeCanFrame(c.frame, buf, sizeof buf));
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 16), c.wire);
    CanFrame back;
    ASSERT_TRUE(zelplat::DecodeCanFrame(c.wire.data(), c.wire.size(), &back));
    EXPECT_TRUE(Same(back, c.frame));
  }

  uint8_t buf[17] = {};
  EXPECT_FALSE(zelplat::EncodeCanFrame(Frame(1, {}), buf, 15));
  CanFrame tooLong = Frame(1, {});
  tooLong.len = 9;
  EXPECT_FALSE(zelplat::EncodeCanFrame(tooLong, buf, sizeof buf));

  struct Bad {
    char const* why;
    size_t n;
    size_t at;   // byte made non-zero (16: none)
    uint8_t value;
  } const bad[] = {{"short", 15, 16, 0}, {"long", 17, 16, 0}, {"length 9", 16, 4, 9},
                   {"padding 5", 16, 5, 1}, {"padding 7", 16, 7, 0x80}};
  for (auto const& b : bad) {
    uint8_t in[17] = {};
    if (b.at < 16) in[b.at] = b.value;
    CanFrame f = Frame(0x123, {9});
    EXPECT_FALSE(zelplat::DecodeCanFrame(in, b.n, &f)) << b.why;
    EXPECT_TRUE(Same(f, Frame(0x123, {9}))) << b.why << ": frame changed";
  }
}

// Worst-case lengths on the bus, counted by hand from the frame format
// (start of frame 1, arbitration 12 or 32, control 6, data 8n, CRC 15;
// CRC delimiter, ACK 2, end of frame 7, interframe space 3; one stuff bit
// after every 4 bits of the stuffed part).
TEST(CanFrameCodec, WorstCaseBitsOnTheBus) {
  struct Case {
    CanFrame frame;
    uint32_t bits;
  } const cases[] = {
      {Frame(0x100, {}), 55},
      {Frame(0x100, {1, 2, 3, 4, 5, 6, 7, 8}), 135},
      {Frame(zelplat::kCanEffFlag | 0x100, {1, 2, 3, 4, 5, 6, 7, 8}), 160},
      {Frame(zelplat::kCanRtrFlag | 0x100, {1, 2, 3, 4, 5, 6, 7, 8}), 55},
  };
  for (auto const& c : cases) EXPECT_EQ(zelplat::CanFrameBits(c.frame), c.bits) << c.frame.id;
}

class SimCanBus : public ::testing::Test {
 protected:
  std::unique_ptr<CanPort> Attach() {
    std::string err;
    auto p = CanPort::Open(bus.c_str(), &err);
    EXPECT_NE(p, nullptr) << err;
    return p;
  }
  // The next frame within a generous time.
  static bool Next(CanPort& p, CanFrame* f) { return p.Receive(f, 5000) == CanRecv::kFrame; }
  static bool Quiet(CanPort& p) {
    CanFrame f;
    return p.Receive(&f, 0) == CanRecv::kTimeout;
  }

  ScratchDir dir;
  std::string bus = dir.path + "/bus";
};

TEST_F(SimCanBus, EveryOtherPortGetsEachFrameButNotTheSender) {
  auto a = Attach(), b = Attach(), c = Attach();
  ASSERT_TRUE(a && b && c);
  CanFrame const fromA = Frame(0x407, {1, 2, 3});
  CanFrame const fromB = Frame(zelplat::kCanEffFlag | 0x18FF0001, {8, 7, 6, 5, 4, 3, 2, 1});
  ASSERT_TRUE(a->Send(fromA));
  ASSERT_TRUE(b->Send(fromB));
  CanFrame f;
  ASSERT_TRUE(Next(*b, &f));
  EXPECT_TRUE(Same(f, fromA));
  ASSERT_TRUE(Next(*a, &f));
  EXPECT_TRUE(Same(f, fromB));
  ASSERT_TRUE(Next(*c, &f));
  EXPECT_TRUE(Same(f, fromA));
  ASSERT_TRUE(Next(*c, &f));
  EXPECT_TRUE(Same(f, fromB));
  EXPECT_TRUE(Quiet(*a) && Quiet(*b) && Quiet(*c));
}

// A sender lists the bus only when a port came or went: a port that joins
// or leaves long after the sender's last listing is still seen at once.
TEST_F(SimCanBus, PortsThatComeAndGoAreSeenAtTheNextSend) {
  auto a = Attach(), b = Attach();
  ASSERT_TRUE(a && b);
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  CanFrame f;
  ASSERT_TRUE(a->Send(Frame(0x100, {1})));
  ASSERT_TRUE(Next(*b, &f));
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  auto c = Attach();
  ASSERT_TRUE(c);
  ASSERT_TRUE(a->Send(Frame(0x101, {2})));
  ASSERT_TRUE(Next(*c, &f));
  EXPECT_EQ(f.id, 0x101u);
  ASSERT_TRUE(Next(*b, &f));
  c.reset();
  ASSERT_TRUE(a->Send(Frame(0x102, {3})));
  ASSERT_TRUE(Next(*b, &f));
  EXPECT_EQ(f.id, 0x102u);
}

TEST_F(SimCanBus, AlonePortHearsItselfOnlyWhenAsked) {
  auto a = Attach();
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(a->Send(Frame(0x10, {1})));
  EXPECT_TRUE(Quiet(*a));
  ASSERT_TRUE(a->SetReceiveOwn(true));
  ASSERT_TRUE(a->Send(Frame(0x11, {2})));
  CanFrame f;
  ASSERT_TRUE(Next(*a, &f));
  EXPECT_TRUE(Same(f, Frame(0x11, {2})));
  ASSERT_TRUE(a->SetReceiveOwn(false));
  ASSERT_TRUE(a->Send(Frame(0x12, {3})));
  EXPECT_TRUE(Quiet(*a));
}

TEST_F(SimCanBus, InjectedErrorFramesSetTheBusState) {
  auto a = Attach(), b = Attach();
  ASSERT_TRUE(a && b);
  uint8_t const passive[8] = {0, zelplat::kCanErrCrtlTxPassive, 0, 0, 0, 0, 0, 0};
  uint8_t const active[8] = {0, zelplat::kCanErrCrtlActive, 0, 0, 0, 0, 0, 0};
  struct Step {
    uint32_t classes;
    uint8_t const* data;
    CanBusState state;
    int sendErr;   // 0: sending works
  } const steps[] = {
      {zelplat::kCanErrProt, nullptr, CanBusState::kErrorActive, 0},
      {zelplat::kCanErrCrtl, passive, CanBusState::kErrorPassive, 0},
      {zelplat::kCanErrCrtl, active, CanBusState::kErrorActive, 0},
      {zelplat::kCanErrBusOff, nullptr, CanBusState::kBusOff, ENETDOWN},
      {zelplat::kCanErrRestarted, nullptr, CanBusState::kErrorActive, 0},
  };
  for (auto const& s : steps) {
    SCOPED_TRACE(s.classes);
    ASSERT_TRUE(zelplat::SimCanInjectError(*b, s.classes, s.data));
    CanFrame f;
    ASSERT_TRUE(Next(*b, &f));
    EXPECT_EQ(f.id, zelplat::kCanErrFlag | s.classes);
    EXPECT_EQ(f.len, 8);
    EXPECT_EQ(f.data[1], s.data ? s.data[1] : 0);
    EXPECT_EQ(b->BusState(), s.state);
    int err = 0;
    EXPECT_EQ(b->Send(Frame(0x20, {}), &err), s.sendErr == 0);
    EXPECT_EQ(err, s.sendErr);
    if (s.sendErr == 0) {
      ASSERT_TRUE(Next(*a, &f));
      EXPECT_EQ(f.id, 0x20u);
    }
    EXPECT_TRUE(Quiet(*a)) << "the error frame reached another port";
    EXPECT_EQ(a->BusState(), CanBusState::kErrorActive);
  }

  // Injection into the whole bus reaches every port.
  EXPECT_EQ(zelplat::SimCanInjectErrorOnBus(bus.c_str(), zelplat::kCanErrBusOff), 2);
  CanFrame f;
  ASSERT_TRUE(Next(*a, &f) && Next(*b, &f));
  EXPECT_EQ(a->BusState(), CanBusState::kBusOff);
  EXPECT_EQ(b->BusState(), CanBusState::kBusOff);
  EXPECT_EQ(zelplat::SimCanInjectErrorOnBus((dir.path + "/nobus").c_str(), zelplat::kCanErrBusOff), -1);
}

TEST_F(SimCanBus, InvalidFramesAreRefused) {
  auto a = Attach(), b = Attach();
  ASSERT_TRUE(a && b);
  CanFrame tooLong = Frame(1, {});
  tooLong.len = 9;
  CanFrame const bad[] = {tooLong, Frame(zelplat::kCanErrFlag | zelplat::kCanErrBusOff, {})};
  for (auto const& f : bad) {
    int err = 0;
    EXPECT_FALSE(a->Send(f, &err));
    EXPECT_EQ(err, EINVAL);
  }
  EXPECT_TRUE(Quiet(*b));
}

TEST_F(SimCanBus, ReceiveTimesOutAndCloseWakesAWaitingReceive) {
  auto a = Attach();
  ASSERT_NE(a, nullptr);
  CanFrame f;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(a->Receive(&f, 50), CanRecv::kTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));

  CanRecv got = CanRecv::kFrame;
  std::thread waiter([&] { got = a->Receive(&f, -1); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  a->Close();
  waiter.join();
  EXPECT_EQ(got, CanRecv::kClosed);
  EXPECT_EQ(zelplat::SimCanInjectErrorOnBus(bus.c_str(), zelplat::kCanErrProt), 0)
      << "a closed port is still on the bus";
  EXPECT_EQ(a->Receive(&f, -1), CanRecv::kClosed);
  int err = 0;
  EXPECT_FALSE(a->Send(Frame(1, {}), &err));
  EXPECT_EQ(err, EBADF);
}

TEST_F(SimCanBus, SocketsOfDeadPortsAreRemovedAndFullPeersDoNotStopTheBus) {
  auto a = Attach(), reader = Attach(), sleeper = Attach();
  ASSERT_TRUE(a && reader && sleeper);
  // A socket whose owner is gone.
  std::string dead = bus + "/999999-0.can";
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, dead.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  ASSERT_EQ(access(dead.c_str(), F_OK), 0);

  // The sleeper reads nothing while 100 frames pass; the reader gets all.
  constexpr int kFrames = 100;
  std::thread sender([&] {
    for (int i = 0; i < kFrames; ++i) EXPECT_TRUE(a->Send(Frame(0x100, {uint8_t(i)})));
  });
  for (int i = 0; i < kFrames; ++i) {
    CanFrame f;
    ASSERT_TRUE(Next(*reader, &f));
    EXPECT_EQ(f.data[0], i);
  }
  sender.join();
  EXPECT_NE(access(dead.c_str(), F_OK), 0) << "the dead port's socket is still there";

  // Once the sleeper has read its queue it gets new frames again.
  CanFrame f;
  while (sleeper->Receive(&f, 0) == CanRecv::kFrame) {
  }
  ASSERT_TRUE(a->Send(Frame(0x101, {0xEE})));
  ASSERT_TRUE(Next(*sleeper, &f));
  EXPECT_TRUE(Same(f, Frame(0x101, {0xEE})));
}

// A receiver that does not read loses frames, as a controller whose buffer
// overflows: far more frames than a socket queue holds pass while a port
// and a bare socket (no port, nothing counts for it) read nothing. Each of
// them holds the sender once, for a few ms, never again while it stays
// full; the reading port gets every frame; the port that did not read
// counts each frame it lost as its overrun; ports leave no file behind.
TEST_F(SimCanBus, AFullReceiverLosesCountedFramesAndNeverHoldsTheSender) {
  auto a = Attach(), reader = Attach(), sleeper = Attach();
  ASSERT_TRUE(a && reader && sleeper);
  int silent = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, (bus + "/silent.can").c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  constexpr int kFrames = 3000;
  std::atomic<int> got{0};
  TestThread readerTask{[&] {
    CanFrame f;
    for (int i = 0; i < kFrames && Next(*reader, &f); ++i) {
      EXPECT_EQ(f.data[0] | f.data[1] << 8, i);
      got = i + 1;
    }
  }};
  using Clock = std::chrono::steady_clock;
  Clock::duration longest{}, held{};   // the longest Send; the time in Sends of 4 ms and more
  TestThread sender{[&] {
    for (int i = 0; i < kFrames; ++i) {
      while (got < i - 4) sched_yield();   // the reader keeps up
      auto t0 = Clock::now();
      EXPECT_TRUE(a->Send(Frame(0x100, {uint8_t(i), uint8_t(i >> 8)})));
      auto took = Clock::now() - t0;
      longest = std::max(longest, took);
      if (took >= std::chrono::milliseconds(4)) held += took;
    }
  }};
  // Both at real-time priorities where allowed, on any CPUs: a busy host
  // then takes no time from a Send, and what the bound sees is the port's.
  const bool realTime = readerTask.StartFifoOrNot(20) && sender.StartFifoOrNot(10);
  if (!sender.started) sender.Start(0, -1);
  sender.Join();
  readerTask.Join();
  EXPECT_EQ(got, kFrames);
  auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  EXPECT_LT(ms(longest), 50) << "a full receiver held a Send";
  EXPECT_LT(ms(held), 60) << "full receivers held the sender" << (realTime ? "" : " (SCHED_FIFO refused)");

  int queued = 0;
  CanFrame f;
  while (sleeper->Receive(&f, 0) == CanRecv::kFrame) ++queued;
  EXPECT_GT(queued, 0);
  EXPECT_EQ(sleeper->Overruns(), uint64_t(kFrames - queued));
  EXPECT_EQ(reader->Overruns(), 0u);
  // Once it reads again it gets the frames and loses none.
  ASSERT_TRUE(a->Send(Frame(0x101, {0xEE})));
  ASSERT_TRUE(Next(*sleeper, &f));
  EXPECT_TRUE(Same(f, Frame(0x101, {0xEE})));
  EXPECT_EQ(sleeper->Overruns(), uint64_t(kFrames - queued));

  close(silent);
  unlink(addr.sun_path);
  a.reset();
  reader.reset();
  sleeper.reset();
  EXPECT_TRUE(std::filesystem::is_empty(bus)) << "a port left a file on the bus";
}

// A burst leaves at the bus's bit rate behind a transmit queue of 64 frames:
// a port that reads only every 5 ms (as a receiver sharing the sender's
// processor gets to) loses none of 300 frames of 8 bytes, more than its
// queue holds, and the burst takes at least the wire time of the frames
// beyond the transmit queue.
TEST_F(SimCanBus, ABurstLeavesAtTheBitRateSoAReceiverThatReadsNowAndThenLosesNothing) {
  auto a = Attach(), reader = Attach();
  ASSERT_TRUE(a && reader);
  constexpr int kFrames = 300;
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> sent{false};
  Clock::duration took{};
  std::thread sender([&] {
    auto t0 = Clock::now();
    for (int i = 0; i < kFrames; ++i) EXPECT_TRUE(a->Send(Frame(0x100, {uint8_t(i), uint8_t(i >> 8), 3, 4, 5, 6, 7, 8})));
    took = Clock::now() - t0;
    sent = true;
  });
  int got = 0, skipped = 0;
  for (bool last = false; !last;) {
    last = sent.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    CanFrame f;
    while (reader->Receive(&f, 0) == CanRecv::kFrame) {
      if ((f.data[0] | f.data[1] << 8) != got + skipped) skipped = (f.data[0] | f.data[1] << 8) - got;
      ++got;
    }
  }
  sender.join();
  EXPECT_EQ(got, kFrames);
  EXPECT_EQ(skipped, 0);
  EXPECT_EQ(reader->Overruns(), 0u);
  const auto wire = std::chrono::microseconds(int64_t{kFrames - 64} * 135 * 1000000 / zelplat::kSimCanBitRate);
  EXPECT_GE(took, wire - std::chrono::milliseconds(1));
}

// Frames get the transmit queue's places and the wire by identifier, as
// arbitration on a real bus decides: while one thread's long burst of
// low-priority frames (0x600) keeps the port's queue full, a real-time
// thread's frames of a higher priority (0x100) are not held behind it. Each
// of them still needs a place, but takes the next one that frees, before
// the burst's waiting frame: a round of 60 of them takes about their own
// wire time (16 ms), and the burst gets hardly a place meanwhile. Waiting
// behind the burst's 63 queued frames, or taking turns with it for the
// places, would take twice as long, and the burst would get as many places
// as the round. Both threads run at real-time priorities, so that the
// burst keeps the queue full and the sender is ready for each place as it
// frees also on a busy host (a sender that comes late leaves the place to
// the burst); the best of three rounds counts.
TEST_F(SimCanBus, AHigherPriorityFrameIsNotHeldBehindAnotherThreadsBurst) {
  auto a = Attach();
  ASSERT_TRUE(a);
  using Clock = std::chrono::steady_clock;
  constexpr int kRound = 60;
  const auto frameTime = std::chrono::microseconds(135 * 1000000 / zelplat::kSimCanBitRate);
  std::atomic<bool> stop{false};
  std::atomic<int> burst{0};
  TestThread low{[&] {
    for (int i = 0; i < 20000 && !stop; ++i, ++burst) a->Send(Frame(0x600, {1, 2, 3, 4, 5, 6, 7, 8}));
  }};
  int realTime = low.StartFifoOrNot(10);   // threads that got their real-time priority
  // The burst is held by the wire once it is past the queue.
  for (int i = 0; i < 5000 && burst < 100; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Clock::duration best = Clock::duration::max();
  int fewest = kRound;   // the fewest burst frames sent during a round
  TestThread high{[&] {
    for (int round = 0; round < 3; ++round) {
      const int before = burst;
      auto t0 = Clock::now();
      for (int i = 0; i < kRound; ++i) EXPECT_TRUE(a->Send(Frame(0x100, {uint8_t(i), 2, 3, 4, 5, 6, 7, 8})));
      best = std::min(best, Clock::now() - t0);
      fewest = std::min(fewest, burst - before);
      // The round's frames leave, and the burst fills the queue again.
      std::this_thread::sleep_for(frameTime * kRound * 3 / 2);
    }
  }};
  realTime += high.StartFifoOrNot(30);
  high.Join();
  const int during = burst;
  stop = true;
  low.Join();
  // The burst was still going (held by the wire) after the last round.
  EXPECT_LT(during, 20000);
  EXPECT_GE(during, 100);
  if (realTime != 2) GTEST_SKIP() << "SCHED_FIFO refused";
  EXPECT_LT(best, frameTime * kRound * 3 / 2);
  EXPECT_LT(fewest, kRound / 3);
}

// A real-time sender is not held by a sender of lower priority that was
// preempted while it held the port: all under SCHED_FIFO on the last CPU
// (which the test command keeps free of the integration scripts' real-time
// programs, and this test of other tests' real-time threads), a low
// thread (10) sends to 30 peers without pause, a middle one (25) takes the
// CPU for 40 ms after every pause of 2 ms, and a high one (40) sends a frame every
// 3 ms. Without priority inheritance the high sender waits, whenever the
// middle thread caught the low one inside a send, until the middle thread
// pauses (up to 40 ms); with it, the low thread finishes that send at the
// high priority at once, and the high sender's worst send takes less than
// half the middle thread's turn even on a busy host.
struct FifoInversion {
  std::unique_ptr<CanPort> port;
  int cpu = 0;
  std::atomic<bool> stop{false};
  std::atomic<bool> rest{false};
  int64_t worstNs = -1;
  int highSent = 0, highFailed = 0;

  static int64_t Now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
  }
  static void SleepUntil(int64_t ns) {
    timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
  }
  static void* Low(void* arg) {
    auto* r = static_cast<FifoInversion*>(arg);
    while (!r->stop)
      if (r->rest)
        SleepUntil(Now() + 1000000);
      else
        r->port->Send(Frame(0x300, {1, 2, 3, 4, 5, 6, 7, 8}));
    return nullptr;
  }
  // Also rests 10 ms after each turn, with the low thread, so that the
  // CPU is not all real-time (the kernel would throttle it).
  static void* Middle(void* arg) {
    auto* r = static_cast<FifoInversion*>(arg);
    for (int64_t t = Now(); !r->stop;) {
      SleepUntil(t += 2000000);
      for (t += 40000000; Now() < t && !r->stop;) {
      }
      r->rest = true;
      SleepUntil(t += 10000000);
      r->rest = false;
    }
    return nullptr;
  }
  static void* High(void* arg) {
    auto* r = static_cast<FifoInversion*>(arg);
    int64_t t = Now();
    for (int i = 0; i < 130; ++i) {
      SleepUntil(t += 3000000);
      const int64_t t0 = Now();
      (r->port->Send(Frame(0x080, {uint8_t(i), 2, 3, 4, 5, 6, 7, 8})) ? r->highSent : r->highFailed)++;
      r->worstNs = std::max(r->worstNs, Now() - t0);
    }
    r->stop = true;
    return nullptr;
  }
  // False where SCHED_FIFO is refused.
  bool Go() {
    if ((cpu = LastCpu()) < 0) return false;
    pthread_t low, middle, high;
    if (!StartFifo(&low, 10, cpu, Low, this)) return false;
    if (!StartFifo(&middle, 25, cpu, Middle, this)) {
      stop = true;
      pthread_join(low, nullptr);
      return false;
    }
    if (!StartFifo(&high, 40, cpu, High, this)) stop = true;
    else
      pthread_join(high, nullptr);
    pthread_join(middle, nullptr);
    pthread_join(low, nullptr);
    return worstNs >= 0;
  }
};

TEST_F(SimCanBus, ARealTimeSenderIsNotHeldByAPreemptedLowerPrioritySender) {
  // The emulator has no priority-inheriting futexes: there the lock is a
  // plain one, and nothing lends the low sender the high one's priority.
  if (getenv("ZEL_UNDER_QEMU")) GTEST_SKIP() << "no priority inheritance under the emulator";
  LastCpuTurn turn;
  FifoInversion run;
  run.port = Attach();
  ASSERT_TRUE(run.port);
  std::vector<std::unique_ptr<CanPort>> peers;
  for (int i = 0; i < 30; ++i) peers.push_back(Attach());
  if (!run.Go()) GTEST_SKIP() << "SCHED_FIFO refused";
  EXPECT_EQ(run.highSent, 130);
  EXPECT_EQ(run.highFailed, 0);
  EXPECT_LT(run.worstNs, 20000000) << "the high sender waited for the preempted low one";
}

// A port's count of lost frames is one 32-bit word that every sender adds to
// in place: the file keeps its 4 bytes however many frames are lost (and
// two senders' losses add up), and the port sets it back to 0.
TEST_F(SimCanBus, TheCountOfLostFramesKeepsItsSizeAndClears) {
  auto a = Attach(), b = Attach(), sleeper = Attach();
  ASSERT_TRUE(a && b && sleeper);
  // The count files on the bus: each 4 bytes; the sum of their words.
  auto counted = [this](uint64_t* sum) {
    *sum = 0;
    for (auto const& e : std::filesystem::directory_iterator(bus)) {
      std::string name = e.path().filename();
      if (name.size() < 5 || name.compare(name.size() - 5, 5, ".lost") != 0) continue;
      if (std::filesystem::file_size(e.path()) != 4) return false;
      std::ifstream in(e.path(), std::ios::binary);
      uint32_t word = 0;
      in.read(reinterpret_cast<char*>(&word), sizeof word);
      *sum += word;
    }
    return true;
  };
  constexpr int kFrames = 3000;   // each, far more than a socket queue holds
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(a->Send(Frame(0x100, {uint8_t(i)})));
    ASSERT_TRUE(b->Send(Frame(0x101, {uint8_t(i)})));
    // a and b read theirs, so that only the sleeper loses frames.
    CanFrame f;
    ASSERT_TRUE(Next(*a, &f));
    ASSERT_TRUE(Next(*b, &f));
  }
  uint64_t const lost = sleeper->Overruns();
  EXPECT_GT(lost, uint64_t(kFrames));
  EXPECT_EQ(a->Overruns() + b->Overruns(), 0u);
  uint64_t sum = 0;
  EXPECT_TRUE(counted(&sum)) << "a count file grew";
  EXPECT_EQ(sum, lost);

  sleeper->ClearOverruns();
  EXPECT_EQ(sleeper->Overruns(), 0u);
  EXPECT_TRUE(counted(&sum) && sum == 0) << "the count file was not set back: " << sum;
  // Counting goes on from 0 while the queue stays full.
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(a->Send(Frame(0x102, {uint8_t(i)})));
  EXPECT_EQ(sleeper->Overruns(), 7u);
  // Each frame was either queued or counted.
  int queued = 0;
  CanFrame f;
  while (sleeper->Receive(&f, 0) == CanRecv::kFrame) ++queued;
  EXPECT_EQ(lost + queued, uint64_t(2 * kFrames));
}

// Whatever lies under a silent receiver's count name other than its count
// (a FIFO, a link, a directory, a file of another size or with another
// link) is left as it is and never holds the sender.
TEST_F(SimCanBus, AnythingButACountAtTheCountsNameIsLeftAndNeverHoldsTheSender) {
  auto a = Attach();
  ASSERT_TRUE(a);
  ScratchDir outside;
  std::string const elsewhere = outside.path + "/word";
  auto writeFile = [](std::string const& path, std::string const& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  };
  auto content = [](std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::string const zeros(4, '\0');
  struct Case {
    char const* what;
    std::function<bool(std::string const&)> make;    // makes it at the count's name
    std::function<bool(std::string const&)> intact;  // it is as made
  } const cases[] = {
      {"a FIFO", [](std::string const& p) { return mkfifo(p.c_str(), 0600) == 0; },
       [](std::string const& p) {
         struct stat st;
         return lstat(p.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
       }},
      {"a link to a count elsewhere",
       [&](std::string const& p) {
         writeFile(elsewhere, zeros);
         return symlink(elsewhere.c_str(), p.c_str()) == 0;
       },
       [&](std::string const&) { return content(elsewhere) == zeros; }},
      {"a directory", [](std::string const& p) { return mkdir(p.c_str(), 0700) == 0; },
       [](std::string const& p) { return std::filesystem::is_directory(p) && std::filesystem::is_empty(p); }},
      {"a file of 1 byte",
       [&](std::string const& p) {
         writeFile(p, "x");
         return true;
       },
       [&](std::string const& p) { return content(p) == "x"; }},
      {"a second name of a count elsewhere",
       [&](std::string const& p) {
         writeFile(elsewhere, zeros);
         return link(elsewhere.c_str(), p.c_str()) == 0;
       },
       [&](std::string const&) { return content(elsewhere) == zeros; }},
  };
  int n = 0;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    // A bare socket that never reads, with the thing at its count's name.
    std::string const sock = bus + "/silent" + std::to_string(n++) + ".can";
    std::string const count = sock + ".lost";
    int silent = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_TRUE(c.make(count));

    constexpr int kFrames = 2000;   // far more than a socket queue holds
    auto sending = std::async(std::launch::async, [&] {
      for (int i = 0; i < kFrames; ++i)
        if (!a->Send(Frame(0x100, {uint8_t(i)}))) return false;
      return true;
    });
    bool const held = sending.wait_for(std::chrono::seconds(10)) != std::future_status::ready;
    // A sender stuck on a FIFO is let go by a reader, so that the test ends.
    int release = held ? open(count.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    bool const sent = sending.get();
    if (release >= 0) close(release);
    EXPECT_FALSE(held) << "the sender was held";
    EXPECT_TRUE(sent);
    EXPECT_TRUE(c.intact(count)) << "it was changed";
    close(silent);
    unlink(sock.c_str());
    std::filesystem::remove_all(count);
  }
}

// Changes made to a count file at any time, by whoever may write it.
struct CountChange {
  char const* what;
  std::function<bool(std::string const& count, std::string const& scratch)> make;
  bool stillMapped;   // the file at the name keeps the page a sender has mapped
};

std::vector<CountChange> CountChanges() {
  auto word = [](std::string const& path, uint32_t value) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<char const*>(&value), sizeof value);
    return chmod(path.c_str(), 0600) == 0;
  };
  return {
      {"truncated", [](std::string const& p, std::string const&) { return truncate(p.c_str(), 0) == 0; }, false},
      {"cut to 2 bytes", [](std::string const& p, std::string const&) { return truncate(p.c_str(), 2) == 0; },
       true},
      {"grown", [](std::string const& p, std::string const&) { return truncate(p.c_str(), 8) == 0; }, true},
      {"renamed over",
       [word](std::string const& p, std::string const& s) {
         return word(s + "/other", 5) && rename((s + "/other").c_str(), p.c_str()) == 0;
       },
       false},
      {"removed", [](std::string const& p, std::string const&) { return unlink(p.c_str()) == 0; }, false},
      {"a link",
       [word](std::string const& p, std::string const& s) {
         return word(s + "/target", 7) && unlink(p.c_str()) == 0 && symlink((s + "/target").c_str(), p.c_str()) == 0;
       },
       false},
      {"a second name",
       [](std::string const& p, std::string const& s) { return link(p.c_str(), (s + "/second").c_str()) == 0; },
       true},
  };
}

// What lies at a path: its kind, size and bytes ("" when nothing).
std::string Snapshot(std::string const& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "";
  std::ifstream in(path, std::ios::binary);
  return std::to_string(st.st_mode & S_IFMT) + ":" + std::to_string(st.st_size) + ":" +
         std::string(std::istreambuf_iterator<char>(in), {});
}

// A silent receiver's count changed while a sender has it mapped (the
// receiver's queue full): the sender goes on sending; what no longer holds
// the page it mapped (a file truncated to nothing, or another file put at
// the name) is left as it is.
TEST_F(SimCanBus, ACountChangedUnderTheSenderNeverEndsIt) {
  auto a = Attach();
  ASSERT_TRUE(a);
  int n = 0;
  for (auto const& c : CountChanges()) {
    SCOPED_TRACE(c.what);
    ScratchDir scratch;
    std::string const sock = bus + "/silent" + std::to_string(n++) + ".can";
    std::string const count = sock + ".lost";
    int silent = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    uint32_t const zero = 0;
    std::ofstream(count, std::ios::binary).write(reinterpret_cast<char const*>(&zero), sizeof zero);
    ASSERT_EQ(chmod(count.c_str(), 0600), 0);

    constexpr int kFrames = 2000;   // far more than a socket queue holds
    for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(a->Send(Frame(0x100, {uint8_t(i)})));
    uint32_t counted = 0;
    std::ifstream(count, std::ios::binary).read(reinterpret_cast<char*>(&counted), sizeof counted);
    ASSERT_GT(counted, 0u) << "nothing counted";
    ASSERT_TRUE(c.make(count, scratch.path));
    std::string const made = Snapshot(count);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(a->Send(Frame(0x100, {uint8_t(i)})));
    if (!c.stillMapped) {
      EXPECT_EQ(Snapshot(count), made) << "it was changed";
    }
    close(silent);
    unlink(sock.c_str());
    unlink(count.c_str());
  }
}

// A port's own count changed under it: reading or clearing it never ends
// the port; the port makes it again (a regular file of 4 bytes with one
// name, not what was put there), and frames lost afterwards are counted in
// the new file.
TEST_F(SimCanBus, APortsOwnCountChangedUnderItIsMadeAgain) {
  for (auto const& c : CountChanges()) {
    SCOPED_TRACE(c.what);
    ScratchDir scratch;
    auto sleeper = Attach();
    ASSERT_TRUE(sleeper);
    std::string count;
    for (auto const& e : std::filesystem::directory_iterator(bus))
      if (e.path().extension() == ".can") count = e.path().string() + ".lost";
    auto a = Attach();
    ASSERT_TRUE(a);
    constexpr int kFrames = 2000;   // far more than a socket queue holds
    auto lose = [&] {
      for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(a->Send(Frame(0x100, {uint8_t(i)})));
    };
    lose();
    uint64_t const lost = sleeper->Overruns();
    ASSERT_GT(lost, 0u);

    ASSERT_TRUE(c.make(count, scratch.path));
    std::string const put = Snapshot(count);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(a->Send(Frame(0x100, {uint8_t(i)})));
    uint64_t const read = sleeper->Overruns();
    struct stat st;
    ASSERT_EQ(lstat(count.c_str(), &st), 0) << "not made again";
    EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_size == 4 && st.st_nlink == 1)
        << "kind " << (st.st_mode & S_IFMT) << ", " << st.st_size << " bytes, " << st.st_nlink << " names";
    EXPECT_LE(read, lost + 100);
    if (std::string(c.what) == "renamed over") {
      EXPECT_NE(Snapshot(count), put);
    }

    // Counting goes on in the new file once the sender looks for it again
    // (the sleeper's queue emptied and full again).
    sleeper->ClearOverruns();
    CanFrame f;
    while (sleeper->Receive(&f, 0) == CanRecv::kFrame) {
    }
    lose();
    uint64_t const again = sleeper->Overruns();
    EXPECT_GT(again, uint64_t(kFrames / 2));
    uint32_t inFile = 0;
    std::ifstream(count, std::ios::binary).read(reinterpret_cast<char*>(&inFile), sizeof inFile);
    EXPECT_EQ(inFile, again);
    a.reset();
    sleeper.reset();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(count))) << "the count was left behind";
  }
}

TEST_F(SimCanBus, BusNamesAndLoadCount) {
  ScratchDir root;
  char const* old = getenv("ZEL_SIM_CANBUS_DIR");
  std::string saved = old ? old : "";
  setenv("ZEL_SIM_CANBUS_DIR", root.path.c_str(), 1);
  std::string err;
  auto byName = CanPort::Open("can0", &err);
  ASSERT_NE(byName, nullptr) << err;
  std::string path = root.path + "/can0";
  auto byPath = CanPort::Open(path.c_str(), &err);
  ASSERT_NE(byPath, nullptr) << err;
  EXPECT_EQ(CanPort::Open("", &err), nullptr);
  EXPECT_EQ(CanPort::Open("..", &err), nullptr);

  uint64_t before = zelplat::SimCanBusBitTimes("can0");
  ASSERT_TRUE(byName->Send(Frame(0x100, {1, 2, 3, 4, 5, 6, 7, 8})));
  ASSERT_TRUE(byPath->Send(Frame(zelplat::kCanEffFlag | 0x100, {1, 2, 3, 4, 5, 6, 7, 8})));
  EXPECT_EQ(zelplat::SimCanBusBitTimes("can0") - before, 135u + 160u);
  EXPECT_EQ(zelplat::SimCanBusBitTimes(path.c_str()) - before, 135u + 160u);
  CanFrame f;
  ASSERT_TRUE(Next(*byPath, &f));
  EXPECT_EQ(f.id, 0x100u);
  if (old)
    setenv("ZEL_SIM_CANBUS_DIR", saved.c_str(), 1);
  else
    unsetenv("ZEL_SIM_CANBUS_DIR");
}

// "can1" lies in the directory its own setting names, apart from the other
// buses; without the setting it is a bus of the common root like "can0".
TEST_F(SimCanBus, SecondControllerBusSetting) {
  ScratchDir root, second;
  char const* old = getenv("ZEL_SIM_CANBUS_DIR");
  std::string saved = old ? old : "";
  setenv("ZEL_SIM_CANBUS_DIR", root.path.c_str(), 1);
  std::string err;
  auto common = CanPort::Open((root.path + "/can1").c_str(), &err);
  ASSERT_NE(common, nullptr) << err;
  auto apart = CanPort::Open(second.path.c_str(), &err);
  ASSERT_NE(apart, nullptr) << err;
  {
    setenv("ZEL_SIM_CANBUS1_DIR", second.path.c_str(), 1);
    auto can1 = CanPort::Open("can1", &err);
    ASSERT_NE(can1, nullptr) << err;
    ASSERT_TRUE(can1->Send(Frame(0x161, {1})));
    CanFrame f;
    ASSERT_TRUE(Next(*apart, &f));
    EXPECT_EQ(f.id, 0x161u);
    EXPECT_NE(common->Receive(&f, 50), CanRecv::kFrame) << "the frame reached the common root's can1";
  }
  {
    unsetenv("ZEL_SIM_CANBUS1_DIR");
    auto can1 = CanPort::Open("can1", &err);
    ASSERT_NE(can1, nullptr) << err;
    ASSERT_TRUE(can1->Send(Frame(0x162, {2})));
    CanFrame f;
    ASSERT_TRUE(Next(*common, &f));
    EXPECT_EQ(f.id, 0x162u);
  }
  if (old)
    setenv("ZEL_SIM_CANBUS_DIR", saved.c_str(), 1);
  else
    unsetenv("ZEL_SIM_CANBUS_DIR");
}

// The default bus root lies in the shared /tmp: a root another user could
// reach (here: one open to all) is refused, and a private one is used.
TEST_F(SimCanBus, DefaultRootMustBePrivate) {
  char const* old = getenv("ZEL_SIM_CANBUS_DIR");
  std::string saved = old ? old : "";
  unsetenv("ZEL_SIM_CANBUS_DIR");
  std::string root = "/tmp/zel-canbus-" + std::to_string(getuid());
  struct stat st;
  bool existed = stat(root.c_str(), &st) == 0;
  mode_t mode = existed ? (st.st_mode & 07777) : 0700;
  if (!existed) {
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  }
  std::string err;
  ASSERT_EQ(chmod(root.c_str(), 0777), 0);
  EXPECT_EQ(CanPort::Open("zt-open-root", &err), nullptr);
  ASSERT_EQ(chmod(root.c_str(), 0700), 0);
  auto port = CanPort::Open("zt-open-root", &err);
  EXPECT_NE(port, nullptr) << err;
  port.reset();
  rmdir((root + "/zt-open-root").c_str());
  chmod(root.c_str(), mode);
  if (!existed) rmdir(root.c_str());
  if (old) setenv("ZEL_SIM_CANBUS_DIR", saved.c_str(), 1);
}

}  // namespace
