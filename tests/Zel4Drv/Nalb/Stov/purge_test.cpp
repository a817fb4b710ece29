/*
 * Tests PurgeStatus: its signals from window words, posting and acknowledging error bits, and
 * passes that send a config-timeout command to the system's other boards through FakeNet. The
 * fixture puts alarms and the clock in manual mode, so Step advances the clock by kStepMs and runs
 * the low-priority jobs that are due. A register hook plays the FPGA side by clearing acknowledged
 * error bits. Passes run on a distribution thread, so tests wait with Distributed before reading
 * the commands, and FakeNet's mutex guards the command list shared with that thread.
 */
#include "Zel4Drv/Nalb/Stov/purge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "OS/alarm.h"
#include "OS/clock.h"
#include "OS/platform/regwin.h"
#include "OS/semaphore.h"
#include "lib/core/cfg/cfgdomain.h"
#include "tests/support/event_recorder.h"

namespace {

using stov::PurgeNet;
using stov::PurgeStatus;

// A window of FPGA words of its own, away from every board's registers.
constexpr uint64_t kBase = 0x7A000000u;
// Size of the simulated window the fixture opens at kBase.
constexpr uint32_t kSize = 24 * 1024;

// The boards on two ports, and the commands they got.
class FakeNet : public PurgeNet {
 public:
  // One RemoteCommand call as received: port, MAC and command line.
  struct Command {
    int port;
    int mac;
    std::string line;
  };
  // While block is set, the call waits on gate first, which holds a pass inside its board search.
  // Ports outside 1 to 2, or ports that never got a board, fail.
  bool Present(int port, uint64_t* mask) override {
    if (block.load()) gate.Wait(20000);
    if (port < 1 || port > 2 || !hasPort[port - 1]) return false;
    *mask = present[port - 1];
    return true;
  }
  // Boards that were never added give code 0, because codes is zero-initialised.
  uint16_t ProductCode(int port, int mac) override { return codes[port - 1][mac]; }
  // MAC 1 is reported as this board, so a board at MAC 1 stands for the device's own board.
  int OwnMac() override { return 1; }
  // The distribution thread calls this while the test thread may call Take, hence the lock. When
  // failing is set it returns 4 instead of 0.
  int RemoteCommand(int port, int mac, const char* line, FILE*) override {
    std::lock_guard<std::mutex> g(mx);
    commands.push_back({port, mac, line});
    return failing ? 4 : 0;
  }
  // The list is swapped out under the lock, so each command is returned once.
  std::vector<Command> Take() {
    std::lock_guard<std::mutex> g(mx);
    std::vector<Command> out;
    out.swap(commands);
    return out;
  }
  // mac must be below 64, both for the shift on uint64_t and for the codes row.
  void AddBoard(int port, int mac, uint16_t code) {
    hasPort[port - 1] = true;
    present[port - 1] |= uint64_t{1} << mac;
    codes[port - 1][mac] = code;
  }

  bool hasPort[2] = {false, false};
  uint64_t present[2] = {0, 0};
  uint16_t codes[2][64] = {};
  bool failing = false;
  std::atomic<bool> block{false};
  // The destructor signals gate so that a Present still waiting can return.
  Semaphore gate{0, 1};

 private:
  std::mutex mx;
  std::vector<Command> commands;
};

class PurgeTest : public ::testing::Test {
 protected:
  // Supervision is forgotten before the device is made, so a new device starts unsupervised with
  // Countdown -1. The deadline is set to the current manual time.
  PurgeTest() {
    AlarmJob::ManualDispatch(true);
    linuxHlpClockManual(true, int64_t{100000} * 1000000);
    win = zelplat::RegWindow::Open("PurgeTest", kBase, kSize, nullptr);
    for (unsigned w : {80u, 81u, 82u, 630u, 631u}) Poke(w, 0);
    // The FPGA side of the acknowledge: a 1 written clears the error bit.
    zelplat::SimSetRegHook(kBase + 2 * PurgeStatus::kAckWord, 2,
                           {nullptr, [this](uint32_t, uint32_t written) {
                              // The hook records each written value and clears exactly those bits:
                              // with error word 0x01F1, writing 0x0001 leaves 0x01F0.
                              acks.push_back(static_cast<uint16_t>(written));
                              uint16_t e = 0;
                              win->Read16(2 * PurgeStatus::kErrorWord, &e);
                              win->Write16(2 * PurgeStatus::kErrorWord, static_cast<uint16_t>(e & ~written));
                              return written;
                            }});
    CfgDomain::SetTimeout(linuxHlpClockMs());
    PurgeStatus::ForgetSupervision();
    dev.reset(ZelDevice::Make<PurgeStatus>(FpgaArea{win.get(), 0}, net));
  }
  // A blocked Present is released before dev is destroyed so the pass can finish. The hook, which
  // captures this, is removed only after the device is gone.
  ~PurgeTest() override {
    net.block.store(false);
    net.gate.Signal();
    dev.reset();
    zelplat::SimSetRegHook(kBase + 2 * PurgeStatus::kAckWord, 2, {});
    linuxHlpClockManual(false);
    AlarmJob::ManualDispatch(false);
  }

  void Poke(unsigned word, uint16_t v) { win->Write16(2 * word, v); }
  uint16_t Peek(unsigned word) {
    uint16_t v = 0;
    win->Read16(2 * word, &v);
    return v;
  }
  // One 500 ms step of the job.
  void Step() {
    linuxHlpClockAdvanceMs(PurgeStatus::kStepMs);
    AlarmTask::RunDue(AlarmJobPriLo, linuxHlpClockMs());
  }
  // Each event as "<code> <args...>".
  // The events, once n have come (the log delivers them on its own thread);
  // for n = 0 what came within a short while.
  std::vector<std::string> Events(size_t n = 0) {
    if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::vector<std::string> out;
    for (const zeltest::ElogEvent& e : n == 0 ? rec.Take() : rec.Take(n, 5000)) {
      std::string s = std::to_string(e.code);
      for (const std::string& a : e.args) s += " " + a;
      out.push_back(s);
    }
    return out;
  }
  // Waits (real time) until the distribution thread has no pass.
  bool Distributed() {
    // Polls in real time every 1 ms and gives false after 5 s.
    auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (dev->Distributing()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  double Sig(int sig) {
    // The -1 preset makes a failed read visible in the comparison.
    double v = -1;
    EXPECT_TRUE(dev->Read(sig, &v)) << sig;
    return v;
  }

  std::unique_ptr<zelplat::RegWindow> win;
  std::vector<uint16_t> acks;
  FakeNet net;
  zeltest::EventRecorder rec{zeltest::EventRecorder::Module(3)};
  ZelDevice::Owner<PurgeStatus> dev;
};

struct ErrorCase {
  unsigned bit;
  int code;
  const char* event;
};

// With the second sensor on, each of bits 0 to 12 posts one event, sets ErrorCode and signal 5 to
// the case's code, and is acknowledged with exactly its own bit. Bits 4 to 7 repeat bits 0 to 3
// with system argument 2, for example bit 4 gives "7075 2 1".
TEST_F(PurgeTest, EachErrorBitPostsItsEventAndIsAcknowledged) {
  const ErrorCase cases[] = {
      {0, 37075, "7075 1 1"}, {1, 37074, "7074 1 1"}, {2, 37077, "7077 1 1"},  {3, 37076, "7076 1 1"},
      {4, 37075, "7075 2 1"}, {5, 37074, "7074 2 1"}, {6, 37077, "7077 2 1"},  {7, 37076, "7076 2 1"},
      {8, 37078, "7078 1"},   {9, 37080, "7080 1"},   {10, 37081, "7081 1"},   {11, 37082, "7082 1"},
      {12, 37083, "7083 1"},
  };
  Poke(PurgeStatus::kInPort9, 1u << PurgeStatus::kDualSensor);
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.bit);
    acks.clear();
    Poke(PurgeStatus::kErrorWord, static_cast<uint16_t>(1u << c.bit));
    Step();
    EXPECT_EQ(Events(1), std::vector<std::string>{c.event});
    EXPECT_EQ(dev->ErrorCode(), c.code);
    EXPECT_EQ(Sig(5), c.code);
    EXPECT_EQ(acks, std::vector<uint16_t>{static_cast<uint16_t>(1u << c.bit)});
    EXPECT_EQ(Peek(PurgeStatus::kErrorWord), 0);
    Step();
    EXPECT_TRUE(Events().empty()) << "an acknowledged error is posted once";
  }
  // Bits 13-15 are no errors of this board.
  Poke(PurgeStatus::kErrorWord, 0xE000);
  acks.clear();
  Step();
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(acks.empty());
}

// Without the dual-sensor bit, 0x01F1 handles only bits 0 and 8, acknowledged in that order, and
// 0x00F0 is left set. Once the bit is on, bits 4 to 7 are posted at the next step.
TEST_F(PurgeTest, WithOneSensorTheSecondSystemsBitsStayUnacknowledged) {
  Poke(PurgeStatus::kErrorWord, 0x01F1);
  Step();
  EXPECT_EQ(Events(2), (std::vector<std::string>{"7075 1 1", "7078 1"}));
  EXPECT_EQ(dev->ErrorCode(), 37078) << "several bits: the code of the last one handled";
  EXPECT_EQ(acks, (std::vector<uint16_t>{0x0001, 0x0100}));
  EXPECT_EQ(Peek(PurgeStatus::kErrorWord), 0x00F0);
  Step();
  EXPECT_TRUE(Events().empty());
  // With the second sensor they are reported in their order.
  Poke(PurgeStatus::kInPort9, 1u << PurgeStatus::kDualSensor);
  Step();
  EXPECT_EQ(Events(4), (std::vector<std::string>{"7075 2 1", "7074 2 1", "7077 2 1", "7076 2 1"}));
  EXPECT_EQ(Peek(PurgeStatus::kErrorWord), 0);
}

TEST_F(PurgeTest, SignalsShowThePurgeInputs) {
  struct Case {
    uint16_t in9, state;
    double purgeState, cfgTime;
  };
  const Case cases[] = {
      {0, 0, 5, 0},          {0, 0x0001, 0, 0},      {0, 0x0014, 2, 0},     {0x0100, 0x0001, 5, 0},
      {0x0400, 0, 5, 10},    {0x0800, 0, 5, 180},    {0x1000, 0, 5, 300},   {0x2000, 0, 5, 60},
      {0x4000, 0, 5, 480},   {0x0C00, 0, 5, 0},
  };
  // Each case sets both words before reading. In the last case, 0x0C00 sets both the 0x0400 bit
  // and the 0x0800 bit and gives a configured time of 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in9);
    Poke(PurgeStatus::kInPort9, c.in9);
    Poke(PurgeStatus::kStateWord, c.state);
    EXPECT_EQ(Sig(4), c.purgeState);
    EXPECT_EQ(Sig(6), c.cfgTime);
  }
  Poke(PurgeStatus::kInPort9, 0x80A5);
  Poke(PurgeStatus::kTimerWord, 77);
  EXPECT_EQ(Sig(3), 1);
  EXPECT_EQ(Sig(7), 77);
  EXPECT_EQ(Sig(9), 0);
  EXPECT_EQ(Sig(10), 1);
  EXPECT_EQ(Sig(13), 1);   // 1P3FLOW, bit 0
  EXPECT_EQ(Sig(11), 1);   // 1P1MAX, bit 2
  EXPECT_EQ(Sig(12), 0);   // 1P2MIN, bit 3
  EXPECT_EQ(Sig(15), 1);   // 2P2MIN, bit 5
  double v = 0;
  // Signals 2 and 17 cannot be read, while a unit is still given for signal 40.
  EXPECT_FALSE(dev->Read(2, &v));
  EXPECT_FALSE(dev->Read(17, &v));
  EXPECT_EQ(dev->SignalUnit(3), kUnitBoolean);
  EXPECT_EQ(dev->SignalUnit(7), kUnitInteger);
  EXPECT_EQ(dev->SignalUnit(11), kUnitOnOff);
  EXPECT_EQ(dev->SignalUnit(40), kUnitOnOff);
}

// Before supervision, four steps start no pass. Afterwards one step sends one command and sets
// Countdown to 40. It reaches 0 after 40 more steps, and the next step starts a new pass with 40
// again.
TEST_F(PurgeTest, PassesStartOnlyWhenSupervisedAndComeEveryTwentySeconds) {
  net.AddBoard(1, 5, 12);
  for (int i = 0; i < 4; ++i) Step();
  EXPECT_EQ(dev->Countdown(), -1);
  EXPECT_TRUE(net.Take().empty());
  PurgeStatus::SuperviseCfgTimeout();
  Step();
  ASSERT_TRUE(Distributed());
  EXPECT_EQ(net.Take().size(), 1u);
  EXPECT_EQ(dev->Countdown(), 40);
  for (int i = 0; i < 40; ++i) Step();
  EXPECT_EQ(dev->Countdown(), 0);
  Step();
  EXPECT_EQ(dev->Countdown(), 40);
  // A device made after start-up asked for the supervision (the hub made on
  // the first look-up of its name) starts supervised.
  dev.reset();
  dev.reset(ZelDevice::Make<PurgeStatus>(FpgaArea{win.get(), 0}, net));
  EXPECT_EQ(dev->Countdown(), 0);
}

// The manual clock is never advanced here, so now stays the same throughout. A timer word of 0
// gives "!cfg timeout 120", and a timer word of 10 gives 130 along with a deadline moved to now +
// 130000.
TEST_F(PurgeTest, TimerZeroGivesTwoMinutesAndTheOwnDeadlineMovesOnlyWhenThirtySecondsShort) {
  net.AddBoard(1, 5, 12);
  uint32_t const now = linuxHlpClockMs();
  // 20 s short of now + 120 s: kept.
  CfgDomain::SetTimeout(now + 100000);
  dev->SetCfgTimeout();
  ASSERT_TRUE(Distributed());
  EXPECT_EQ(CfgDomain::GetTimeout(), now + 100000);
  // The board is new, so it is told all the same.
  auto cmds = net.Take();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].line, "!cfg timeout 120\n");
  // Same boards, deadline not moved: nobody is told again.
  dev->SetCfgTimeout();
  ASSERT_TRUE(Distributed());
  EXPECT_TRUE(net.Take().empty());
  // 31 s short: moved to now + T, and every board is told again.
  CfgDomain::SetTimeout(now + 89000);
  Poke(PurgeStatus::kTimerWord, 10);
  dev->SetCfgTimeout();
  ASSERT_TRUE(Distributed());
  EXPECT_EQ(CfgDomain::GetTimeout(), now + 130000);
  cmds = net.Take();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].line, "!cfg timeout 130\n");
}

// Only port 1 MAC 5 and port 2 MAC 20 are told. The own MAC, product code 14 and code 0 are
// skipped, and SavedMask keeps exactly the boards that were told.
TEST_F(PurgeTest, OnlyTheSystemsOtherBoardsAreTold) {
  net.AddBoard(1, 1, 13);    // this board
  net.AddBoard(1, 5, 12);
  net.AddBoard(1, 7, 14);    // another product
  net.AddBoard(1, 9, 0);     // does not answer
  net.AddBoard(2, 20, 13);
  dev->SetCfgTimeout();
  ASSERT_TRUE(Distributed());
  auto cmds = net.Take();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0].port, 1);
  EXPECT_EQ(cmds[0].mac, 5);
  EXPECT_EQ(cmds[1].port, 2);
  EXPECT_EQ(cmds[1].mac, 20);
  EXPECT_EQ(dev->SavedMask(1), uint64_t{1} << 5);
  EXPECT_EQ(dev->SavedMask(2), uint64_t{1} << 20);
  // A board that leaves changes the mask: the others are told again.
  net.present[0] &= ~(uint64_t{1} << 9);
  net.AddBoard(1, 6, 13);
  dev->SetCfgTimeout();
  ASSERT_TRUE(Distributed());
  cmds = net.Take();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0].mac, 5);
  EXPECT_EQ(cmds[1].mac, 6);
}

// With the purged-ok bit set, no pass runs and the deadline is untouched; clearing the bit later
// starts no pass within 50 steps.
TEST_F(PurgeTest, PurgedOkEndsThePassesForGood) {
  net.AddBoard(1, 5, 12);
  Poke(PurgeStatus::kInPort9, 1u << PurgeStatus::kPurgedOk);
  uint32_t const before = CfgDomain::GetTimeout();
  PurgeStatus::SuperviseCfgTimeout();
  Step();
  ASSERT_TRUE(Distributed());
  EXPECT_EQ(dev->Countdown(), -1);
  EXPECT_EQ(CfgDomain::GetTimeout(), before);
  EXPECT_TRUE(net.Take().empty());
  Poke(PurgeStatus::kInPort9, 0);
  for (int i = 0; i < 50; ++i) Step();
  EXPECT_TRUE(net.Take().empty());
}

TEST_F(PurgeTest, ASlowBusNeverHoldsTheAlarmJob) {
  net.AddBoard(1, 5, 12);
  net.block.store(true);
  PurgeStatus::SuperviseCfgTimeout();
  std::atomic<bool> stepped{false};
  // Step runs on its own thread, so a Step stuck behind the blocked board search would fail the 3
  // s real-time wait instead of hanging the test.
  std::thread job([&] {
    Step();
    stepped.store(true);
  });
  auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!stepped.load() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(stepped.load()) << "the step waited for the board search";
  // While the pass is still out, the next steps go on and start no other.
  if (stepped.load()) {
    EXPECT_TRUE(dev->Distributing());
    Poke(PurgeStatus::kErrorWord, 0x0100);
    // A 20000 ms advance runs the due job while the first pass is still blocked: the error is
    // posted, yet only one command arrives after the release.
    linuxHlpClockAdvanceMs(20000);
    AlarmTask::RunDue(AlarmJobPriLo, linuxHlpClockMs());
    EXPECT_EQ(Events(1), std::vector<std::string>{"7078 1"});
  }
  net.block.store(false);
  net.gate.Signal();
  job.join();
  ASSERT_TRUE(Distributed());
  EXPECT_EQ(net.Take().size(), 1u);
}

// A timer word of 60 sets the deadline to now + 180000. ExtendTimeout then refuses an earlier
// deadline and returns true only for a later one.
TEST_F(PurgeTest, TheStartUpsDeadlineKeepsALongerOneOfThePurge) {
  Poke(PurgeStatus::kTimerWord, 60);
  uint32_t const now = linuxHlpClockMs();
  dev->SetCfgTimeout();
  ASSERT_TRUE(Distributed());
  EXPECT_EQ(CfgDomain::GetTimeout(), now + 180000);
  // The end of the start-up gives the firmware mount 10 s.
  EXPECT_FALSE(CfgDomain::ExtendTimeout(now + 10000));
  EXPECT_EQ(CfgDomain::GetTimeout(), now + 180000);
  EXPECT_TRUE(CfgDomain::ExtendTimeout(now + 200000));
  EXPECT_EQ(CfgDomain::GetTimeout(), now + 200000);
}

}  // namespace
