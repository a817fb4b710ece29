// The CPU-board FPGA's pins on the simulated TIRV-01 board: pin allocation
// by key, edges from the model's "/dev/mirtio" through the interrupt task
// to the devices, encoder speed and position from stepped counts and time
// stamps, output levels in the output block (board byte order), and the
// Trosk and Dwen output modules.
//
// Encoder figures, worked out by hand (refresh every 16 ms, so a standstill
// is 1000 / 16 = 62 empty cycles; 31968750 time-stamp ticks per second):
//   100 counts in 3196875 ticks (0.1 s)      -> 1000 counts/s, raw 1024000
//   the same on a two-phase pair (x 4 ticks) -> 250 counts/s
//   empty cycle k bounds the raw speed to 1024000 / (16 k): 64000, 32000,
//   ..., cycle 62: 1032; the next cycle gives 0
//   -50 counts in 1598437 ticks              -> raw -1024000 (-1000.0003
//   counts/s x 1024, cut toward 0)
//   count now, 10 ms (319687 ticks) after the last count change at raw
//   1024000: 319687 x 1024000 / 31968750 = 10239, / 1024 = 9 counts more
#include "Zel4Drv/Mirt/CpuFpga/mirtfpgaio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OS/platform/platform.h"
#include "OS/platform/regwin.h"
#include "OS/platform/simboard.h"
#include "Zel4Drv/Bsp/mirtwin.h"
#include "tests/Zel4/DevTables/devtables_check.h"
#include "tests/support/fake_device.h"
#include "tests/support/log_records.h"
#include "tests/support/wait_until.h"

namespace {

using zeltest::FakeDevice;
using zeltest::WaitUntil;

constexpr uint64_t kFpga = kMirtFpgaPhys;

uint32_t Peek(uint32_t off, unsigned width) {
  uint32_t v = 0;
  EXPECT_TRUE(zelplat::SimPeek(kFpga + off, width, &v)) << off;
  return v;
}

void Poke(uint32_t off, unsigned width, uint32_t v) { ASSERT_TRUE(zelplat::SimPoke(kFpga + off, width, v)); }

std::string Ctl(const std::string& line) { return zelplat::SimControl(line); }

double Sig(ZelDevice* d, int sig) {
  double v = -1.0;
  EXPECT_TRUE(d->Read(sig, &v)) << d->Name() << " signal " << sig;
  return v;
}

// The simulated TIRV-01 board; the interrupt task is stopped after each
// test, so the next starts afresh.
class MirtIo : public ::testing::Test {
 protected:
  void SetUp() override {
    MirtFpgaInt::Shutdown();
    zelplat::SimResetRegisters();
    ASSERT_TRUE(zelplat::SimBoardInstall(zelplat::kBoardTirv01));
    savedRate = ZelHwInputDevice::RefreshRate();
    savedMonitor = ZelInputDevice::MonitorRate();
    ZelInputDevice::SetMonitorRate(16);
  }
  void TearDown() override {
    MirtFpgaInt::Shutdown();
    ZelDevice::SetMonitorThreadTest(nullptr);
    ZelHwInputDevice::SetRefreshRate(savedRate);
    ZelInputDevice::SetMonitorRate(savedMonitor);
  }
  int32_t savedRate = 0;
  int32_t savedMonitor = 0;
};

// ---------------------------------------------------------------- allocation

TEST_F(MirtIo, PinsAreHandedOutByKeyAndNeverTwice) {
  struct Step {
    const char* key;
    const char* made;   // null: nothing
  };
  struct Case {
    WORD in, inv, out;
    std::vector<Step> steps;
    WORD usedAfter;
  } const cases[] = {
      {255, 255, 0,
       {{"IntDigin9", nullptr},            // only eight input pins
        {"TwoPhaseEnc1", "TwoPhaseEnc1"},  // pins 0 and 1
        {"IntDigin1", nullptr},            // pin 0 taken
        {"TwoPhaseEnc1", "TwoPhaseEnc1"},  // the existing device
        {"IntDigin3", "IntDigin3"},
        {"OnePhaseEnc3", nullptr},         // pin 2 taken
        {"OnePhaseEnc4", "OnePhaseEnc4"},
        {"TwoPhaseEnc2", nullptr},         // pins 2 and 3 taken
        {"TwoPhaseEnc5", nullptr},
        {"IntDigout1", nullptr},           // no output pins
        {"IntDigin", nullptr},
        {"IntDigin0", nullptr},
        {"IntDigin4x", nullptr}},
       0xFF0F},
      {195, 195, 0,   // pins 0, 1, 6, 7
       {{"OnePhaseEnc3", "OnePhaseEnc7"},  // the third input pin is pin 6
        {"TwoPhaseEnc2", nullptr},         // pair 6/7: pin 6 taken
        {"TwoPhaseEnc1", "TwoPhaseEnc1"}},
       0xFF7F},
      {31, 0, 1024,   // pins 0..4 in, pin 10 out
       {{"TwoPhaseEnc3", nullptr},         // pair 4/5: pin 5 is no input
        {"IntDigout1", "IntDigout1"},
        {"IntDigout2", nullptr},
        {"IntDigin5", "IntDigin5"}},
       0xFFF0},
  };
  for (const Case& c : cases) {
    MirtEncManager mgr(c.in, c.inv, c.out, 0);
    for (const Step& s : c.steps) {
      ZelDevice* d = mgr.Create(dstr(s.key));
      if (s.made == nullptr) {
        EXPECT_EQ(d, nullptr) << s.key << " gave " << d->Name();
      } else {
        ASSERT_NE(d, nullptr) << s.key;
        EXPECT_STREQ(d->Name(), s.made);
        EXPECT_EQ(ZelDevice::FindExisting(s.made), d);
      }
    }
    EXPECT_EQ(mgr.UsedPins(), c.usedAfter) << "masks " << c.in << "/" << c.out;
  }
  EXPECT_EQ(ZelDevice::FindExisting("IntDigin3"), nullptr);   // gone with its manager
}

TEST_F(MirtIo, DevicesConfigureTheirPins) {
  MirtEncManager mgr(0x00FF, 0, 0, 0);
  ASSERT_NE(mgr.Create(dstr("TwoPhaseEnc1")), nullptr);
  ASSERT_NE(mgr.Create(dstr("OnePhaseEnc3")), nullptr);
  ZelDevice* in = mgr.Create(dstr("IntDigin4"));
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(Ctl("pinconf 0"), "ok 130");
  EXPECT_EQ(Ctl("pinconf 2"), "ok 2");
  EXPECT_EQ(Ctl("pinconf 3"), "ok 0");
  EXPECT_TRUE(in->SetParam(MirtFpgaDigin::kParEdgeEnable, 1.0));
  EXPECT_EQ(Ctl("pinconf 3"), "ok 12");
  double v = 0;
  EXPECT_TRUE(in->GetParam(MirtFpgaDigin::kParEdgeEnable, &v));
  EXPECT_EQ(v, 1.0);
  EXPECT_TRUE(in->SetParam(MirtFpgaDigin::kParEdgeEnable, 0.0));
  EXPECT_EQ(Ctl("pinconf 3"), "ok 0");
  // Without its window the switch is refused and changes nothing.
  ZelDevice::Owner<MirtFpgaDigin> lost(ZelDevice::Make<MirtFpgaDigin>(dstr("IntDiginNoWin"), nullptr, 9u, false));
  EXPECT_FALSE(lost->SetParam(MirtFpgaDigin::kParEdgeEnable, 1.0));
  EXPECT_TRUE(lost->GetParam(MirtFpgaDigin::kParEdgeEnable, &v));
  EXPECT_EQ(v, 0.0);
}

// ---------------------------------------------------------------- edges

// The interrupt enable is set and stale edges are cleared when the task
// starts; the task wakes on the model's byte, hands each pending edge to
// its pin's input in bit order and acknowledges each bit by itself.
TEST_F(MirtIo, PendingEdgesGoToTheirPinsInOrderEachAcknowledged) {
  // Static: a lock on the stack may share its address with a lock of
  // another test, which a race detector would take for one lock.
  static std::mutex acksMx;
  static std::vector<uint32_t> acks;
  zelplat::RegHook w1c;
  w1c.onWrite = [](uint32_t stored, uint32_t written) {
    std::lock_guard<std::mutex> g(acksMx);
    acks.push_back(written);
    return stored & ~written;
  };
  ASSERT_TRUE(zelplat::SimSetRegHook(kFpga + mirtio::kPending, 4, w1c));
  Poke(mirtio::kPending, 4, 0x3);   // stale edges from before the start

  MirtEncManager mgr(0x0003, 0, 0, 0);
  ASSERT_NE(MirtFpgaInt::Running(), nullptr);
  EXPECT_EQ(Peek(mirtio::kIntEnable, 2) & 1u, 1u);
  EXPECT_EQ(Peek(mirtio::kPending, 4), 0u);
  ZelDevice* in1 = mgr.Create(dstr("IntDigin1"));
  ZelDevice* in2 = mgr.Create(dstr("IntDigin2"));
  ASSERT_TRUE(in1 && in2);
  FakeDevice sink("EdgeSink", 8, 0);
  ASSERT_TRUE(in1->SetConnection(1, &sink, 5));
  ASSERT_TRUE(in2->SetConnection(1, &sink, 7));

  // The device side raises bits 0 and 2 (pin 0 and pin 1, both rising)
  // and wakes the task by enabling its interrupt anew.
  {
    std::lock_guard<std::mutex> g(acksMx);
    acks.clear();
  }
  Poke(mirtio::kPending, 4, 0x5);
  auto win = zelplat::RegWindow::Open("t", kFpga, 0x100, nullptr);
  win->ClearBits16(mirtio::kIntEnable, 1);
  win->SetBits16(mirtio::kIntEnable, 1);

  ASSERT_TRUE(WaitUntil([&] { return sink.Writes().size() >= 2; }));
  auto w = sink.Take();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].sig, 5);
  EXPECT_EQ(w[0].value, 0.0);
  EXPECT_EQ(w[1].sig, 7);
  EXPECT_EQ(w[1].value, 0.0);
  // The task acknowledges an edge after it has passed it on: wait for the
  // second acknowledgement before looking.
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> g(acksMx);
    return acks.size() >= 2;
  }));
  {
    std::lock_guard<std::mutex> g(acksMx);
    EXPECT_EQ(acks, (std::vector<uint32_t>{0x1, 0x4}));
  }
  EXPECT_TRUE(WaitUntil([&] { return Peek(mirtio::kPending, 4) == 0u; }));
  EXPECT_EQ(MirtFpgaInt::Running()->Interrupts(), 2u);
  in1->SetConnection(1, nullptr, 0);
  in2->SetConnection(1, nullptr, 0);
}

// An edge made at the pin by the model reaches the connected device; the
// level reads through the inversion; a pin with its edges off raises none.
TEST_F(MirtIo, PinChangesReachTheConnectedDeviceEndToEnd) {
  MirtEncManager mgr(0x0003, 0x0002, 0, 0);
  ZelDevice* plain = mgr.Create(dstr("IntDigin1"));
  ZelDevice* inverted = mgr.Create(dstr("IntDigin2"));
  ASSERT_TRUE(plain && inverted);
  FakeDevice sink("EdgeSink", 8, 0);
  ASSERT_TRUE(plain->SetConnection(1, &sink, 3));
  ASSERT_TRUE(inverted->SetConnection(1, &sink, 4));
  EXPECT_EQ(Sig(plain, kSigValue), 0.0);
  EXPECT_EQ(Sig(inverted, kSigValue), 1.0);

  ASSERT_EQ(Ctl("pin 1 1"), "ok");   // edges off: level only
  EXPECT_EQ(Sig(inverted, kSigValue), 0.0);
  EXPECT_EQ(Peek(mirtio::kPending, 4), 0u);

  ASSERT_TRUE(plain->SetParam(MirtFpgaDigin::kParEdgeEnable, 1));
  ASSERT_EQ(Ctl("pin 0 1"), "ok");
  ASSERT_TRUE(WaitUntil([&] { return sink.Writes().size() >= 1; }));
  ASSERT_EQ(Ctl("pin 0 0"), "ok");
  ASSERT_TRUE(WaitUntil([&] { return sink.Writes().size() >= 2; }));
  auto w = sink.Take();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].sig, 3);
  EXPECT_EQ(w[0].value, 0.0);   // rising
  EXPECT_EQ(w[1].sig, 3);
  EXPECT_EQ(w[1].value, 1.0);   // falling
  EXPECT_EQ(Ctl("edges 0 50"), "ok 50");
  ASSERT_TRUE(WaitUntil([&] { return sink.Writes().size() >= 50; }));

  // Argument 0 detaches: edges still come and are acknowledged, nobody
  // takes them.
  plain->SetConnection(1, &sink, 0);
  sink.Take();
  ASSERT_EQ(Ctl("pin 0 1"), "ok");
  ASSERT_TRUE(WaitUntil([&] { return MirtFpgaInt::Running()->Interrupts() >= 53; }));
  EXPECT_TRUE(sink.Take().empty());
  inverted->SetConnection(1, nullptr, 0);
}

TEST_F(MirtIo, MonitorPassesGiveShareAndTimeActive) {
  MirtEncManager mgr(0x0001, 0, 0, 0);
  auto* in = static_cast<MirtFpgaDigin*>(mgr.Create(dstr("IntDigin1")));
  ASSERT_NE(in, nullptr);
  for (int i = 0; i < 100; ++i) {
    Ctl(i < 25 ? "pin 0 1" : "pin 0 0");
    in->MonitorState();
  }
  EXPECT_DOUBLE_EQ(Sig(in, MirtFpgaDigin::kSigMean), 25.0);
  EXPECT_DOUBLE_EQ(Sig(in, MirtFpgaDigin::kSigAccu), 0.4);   // 25 x 16 ms
  EXPECT_TRUE(in->Write(MirtFpgaDigin::kSigAccu, 0, 0));
  EXPECT_EQ(Sig(in, MirtFpgaDigin::kSigMean), 0.0);
}

// A stopped task ends at once although it waits in its read; a dead FPGA
// whose pending word never clears is reported, never loops for ever.
TEST_F(MirtIo, TaskStopsWhileWaitingAndSurvivesADeadFpga) {
  {
    MirtEncManager mgr(0x0001, 0, 0, 0);
    ASSERT_NE(MirtFpgaInt::Running(), nullptr);
  }
  MirtFpgaInt::Shutdown();
  EXPECT_EQ(MirtFpgaInt::Running(), nullptr);

  zeltest::LogRecords logs;
  zelplat::RegHook dead;
  dead.onRead = [](uint32_t) { return 0xFFFFFFFFu; };
  MirtEncManager mgr(0x0001, 0, 0, 0);
  FakeDevice sink("EdgeSink", 8, 0);
  ZelDevice* in = mgr.Create(dstr("IntDigin1"));
  ASSERT_TRUE(in->SetConnection(1, &sink, 2));
  ASSERT_TRUE(zelplat::SimSetRegHook(kFpga + mirtio::kPending, 4, dead));
  auto win = zelplat::RegWindow::Open("t", kFpga, 0x100, nullptr);
  zelplat::SimPoke(kFpga + mirtio::kPending, 4, 1);
  win->ClearBits16(mirtio::kIntEnable, 1);
  win->SetBits16(mirtio::kIntEnable, 1);
  ASSERT_TRUE(WaitUntil([] { return MirtFpgaInt::Running()->StuckRounds() >= 1; }));
  EXPECT_TRUE(logs.WaitCount("pending edges do not clear", 1));
  MirtFpgaInt::Shutdown();   // wakes the task's pause
  EXPECT_EQ(MirtFpgaInt::Running(), nullptr);
  in->SetConnection(1, nullptr, 0);
}

// ---------------------------------------------------------------- encoder

TEST_F(MirtIo, EncoderSpeedFollowsCountsAndDecaysToStandstill) {
  ZelHwInputDevice::SetRefreshRate(16);
  Poke(mirtio::PinCount(2), 2, 65500);
  Poke(mirtio::PinStamp(2), 4, 1000);
  MirtEncManager mgr(0x000F, 0, 0, 0);
  auto* one = static_cast<MirtFpgaEncoder*>(mgr.Create(dstr("OnePhaseEnc1")));
  auto* two = static_cast<MirtFpgaEncoder*>(mgr.Create(dstr("TwoPhaseEnc2")));   // pins 2, 3
  ASSERT_TRUE(one && two);
  auto step = [](unsigned pin, uint16_t count, uint32_t stamp) {
    Poke(mirtio::PinCount(pin), 2, count);
    Poke(mirtio::PinStamp(pin), 4, stamp);
  };
  struct Case {
    uint16_t count;
    uint32_t stamp;
    int64_t raw;
  } const cases[] = {
      {100, 3196875, 0},         // first counts after standstill: no speed yet
      {200, 6393750, 1024000},   // 1000 counts/s
      {200, 6393750, 64000},     // empty cycle 1
      {200, 6393750, 32000},     // empty cycle 2
      {150, 7992187, -1024000},  // backwards
      {150, 7992187, -64000},
  };
  for (const Case& c : cases) {
    step(0, c.count, c.stamp);
    one->RefreshInput();
    EXPECT_EQ(one->RawSpeed(), c.raw) << c.count;
    EXPECT_DOUBLE_EQ(Sig(one, MirtFpgaEncoder::kSigRaw), static_cast<double>(c.raw) / 1024);
  }
  for (int k = 2; k <= 62; ++k) one->RefreshInput();
  EXPECT_EQ(one->RawSpeed(), -1032);
  one->RefreshInput();
  EXPECT_EQ(one->RawSpeed(), 0);
  EXPECT_EQ(one->CountNow(), 150);

  // Two-phase: four ticks per count; the count wraps at 16 bits.
  step(2, 64, 1000 + 3196875);            // 65500 -> 64: 100 counts
  two->RefreshInput();
  step(2, 164, 1000 + 2 * 3196875);
  two->RefreshInput();
  EXPECT_EQ(two->RawSpeed(), 256000);
  EXPECT_EQ(two->CountNow(), 200);
  EXPECT_DOUBLE_EQ(Sig(two, MirtFpgaEncoder::kSigPosition), 50.0);
  double lo = 0, hi = 0;
  EXPECT_TRUE(two->GetParam(kParMinVal, &lo));
  EXPECT_TRUE(two->GetParam(kParMaxVal, &hi));
  EXPECT_EQ(lo, -250000.0);
  EXPECT_EQ(hi, 250000.0);
  EXPECT_FALSE(one->SetParam(kParMinVal, -5.0));   // one-phase: lower limit stays 0
  EXPECT_TRUE(two->SetParam(kParMinVal, -5.0));
  EXPECT_FALSE(two->SetParam(kParMaxVal, 0.0));
}

// Position now: the regulator thread sees the counts since the last
// refresh and the movement since the last count change; other threads
// see the count of the last refresh.
TEST_F(MirtIo, CountNowExtrapolatesOnTheRegulatorThreadOnly) {
  ZelHwInputDevice::SetRefreshRate(16);
  MirtEncManager mgr(0x0001, 0, 0, 0);
  auto* enc = static_cast<MirtFpgaEncoder*>(mgr.Create(dstr("OnePhaseEnc1")));
  ASSERT_NE(enc, nullptr);
  uint32_t fpgaNow = 0;
  zelplat::RegHook clock;
  clock.onRead = [&fpgaNow](uint32_t) { return fpgaNow; };
  ASSERT_TRUE(zelplat::SimSetRegHook(kFpga + mirtio::kTimeCounter, 4, clock));
  Poke(mirtio::PinCount(0), 2, 100);
  Poke(mirtio::PinStamp(0), 4, 3196875);
  enc->RefreshInput();
  Poke(mirtio::PinCount(0), 2, 200);
  Poke(mirtio::PinStamp(0), 4, 6393750);
  enc->RefreshInput();   // 1000 counts/s
  ASSERT_EQ(enc->RawSpeed(), 1024000);

  static bool onRegulator = false;
  ZelDevice::SetMonitorThreadTest([] { return onRegulator; });
  struct Case {
    bool regulator;
    uint16_t fpgaCount;
    uint32_t sinceChange;   // ticks
    int64_t expect;
  } const cases[] = {
      {false, 203, 319687, 200},      // other threads: the last refresh
      {true, 200, 319687, 200},       // nothing pending: no movement added
      {true, 203, 319687, 212},       // 3 pending + 9 moved in 10 ms
      {true, 203, 0, 203},
  };
  for (const Case& c : cases) {
    onRegulator = c.regulator;
    Poke(mirtio::PinCount(0), 2, c.fpgaCount);
    fpgaNow = 6393750 + c.sinceChange;
    EXPECT_EQ(enc->CountNow(), c.expect) << c.regulator << " " << c.fpgaCount << " " << c.sinceChange;
  }
  // A dead FPGA's stamps give an absurd speed: the movement that would
  // overflow 64 bits is left out, the pending counts still count.
  Poke(mirtio::PinCount(0), 2, 200 + 32767);
  Poke(mirtio::PinStamp(0), 4, 6393751);
  onRegulator = false;
  enc->RefreshInput();
  ASSERT_GT(enc->RawSpeed(), int64_t{1} << 49);
  onRegulator = true;
  Poke(mirtio::PinCount(0), 2, 200 + 32767 + 1);
  fpgaNow = 6393751 + 0x40000000u;
  EXPECT_EQ(enc->CountNow(), 200 + 32767 + 1);
  Poke(mirtio::PinCount(0), 2, 200);
  Poke(mirtio::PinStamp(0), 4, 6393750);
  enc->RefreshInput();

  // Writing the position moves the offset: the position reads the value.
  onRegulator = false;
  EXPECT_TRUE(enc->Write(MirtFpgaEncoder::kSigPosition, 1000.0, 0));
  EXPECT_DOUBLE_EQ(Sig(enc, MirtFpgaEncoder::kSigPosition), 1000.0);
  Poke(mirtio::PinCount(0), 2, 210);
  enc->RefreshInput();
  EXPECT_DOUBLE_EQ(Sig(enc, MirtFpgaEncoder::kSigPosition), 1010.0);
}

// Each number once in a table, a read-only number refuses writes, a
// writable one reads back what it took.
TEST_F(MirtIo, PinDevicesKeepTheRowRules) {
  MirtEncManager mgr(0x003F, 0, 0x0C00, 0);
  for (const char* key : {"IntDigin1", "OnePhaseEnc2", "TwoPhaseEnc2", "IntDigout1"}) {
    ZelDevice* d = mgr.Create(dstr(key));
    ASSERT_NE(d, nullptr) << key;
    devtables::ExpectRowRules(*d);
  }
}

// ---------------------------------------------------------------- outputs

TEST_F(MirtIo, OutputPinsDriveTheOutputBlockInBoardByteOrder) {
  const uint32_t block = mirtio::OutBlock();
  ASSERT_TRUE(block == 88 || block == 96);
  for (uint32_t w = 0; w < 4; ++w) Poke(block + 2 * w, 2, 0xFFFF);
  auto mgr = std::make_unique<MirtEncManager>(0x001F, 0, 0x0C00, 0);   // outputs on pins 10 and 11
  for (uint32_t w = 0; w < 4; ++w) EXPECT_EQ(Peek(block + 2 * w, 2), 0u) << "word " << w;

  ZelDevice* out1 = mgr->Create(dstr("IntDigout1"));
  ZelDevice* out2 = mgr->Create(dstr("IntDigout2"));
  ASSERT_TRUE(out1 && out2);
  EXPECT_EQ(Peek(block + 4, 2), 0x0C00u);   // both enabled
  EXPECT_EQ(Peek(block + 6, 2), 0x0C00u);
  out2->DirectWrite(1.0);
  EXPECT_EQ(Peek(block + 2, 2), 0x0800u);
  EXPECT_EQ(Peek(block + 2, 1), 0x08u);     // the high byte comes first
  EXPECT_EQ(Peek(block + 3, 1), 0x00u);
  EXPECT_EQ(Sig(out2, kSigValue), 1.0);
  EXPECT_EQ(Sig(out1, kSigValue), 0.0);
  out1->DirectWrite(0.5);                   // any non-zero value is on
  EXPECT_EQ(Peek(block + 2, 2), 0x0C00u);
  out2->DirectWrite(0.0);
  EXPECT_EQ(Peek(block + 2, 2), 0x0400u);

  auto* d1 = static_cast<MirtFpgaDigout*>(out1);
  for (int i = 0; i < 4; ++i) d1->MonitorState();
  out1->DirectWrite(0.0);
  for (int i = 0; i < 4; ++i) d1->MonitorState();
  EXPECT_DOUBLE_EQ(Sig(out1, MirtFpgaDigout::kSigMean), 50.0);
  EXPECT_DOUBLE_EQ(Sig(out1, MirtFpgaDigout::kSigAccu), 0.0);   // 4 x 16 ms: below a tenth
  out1->DirectWrite(1.0);
  mgr.reset();
  mgr = std::make_unique<MirtEncManager>(0x001F, 0, 0x0C00, 0);   // a new manager clears the block
  EXPECT_EQ(Peek(block + 2, 2), 0u);
}

// ---------------------------------------------------------------- Trosk, Dwen

class Modules : public ::testing::Test {
 protected:
  static constexpr uint64_t kBase = 0xE0100000u + 24;   // two words of the I/O window
  void SetUp() override {
    zelplat::SimResetRegisters();
    win = zelplat::RegWindow::Open("t", kBase, 8, nullptr);
    ASSERT_TRUE(win);
    zelplat::SimRegLogWatch(kBase, kBase + 7);
    zelplat::SimRegLogTake();
  }
  // The writes since the last call as (byte offset, value).
  std::vector<std::pair<uint32_t, uint32_t>> Writes() {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const auto& w : zelplat::SimRegLogTake())
      out.emplace_back(static_cast<uint32_t>(w.physical - kBase), w.value);
    return out;
  }
  using W = std::vector<std::pair<uint32_t, uint32_t>>;
  std::unique_ptr<zelplat::RegWindow> win;
};

TEST_F(Modules, DwenSkipsPhysicalBits26To31AndWritesOnlyChangedWords) {
  DwenDoPort port(RegWord(win.get(), 0), RegWord(win.get(), 2));
  EXPECT_EQ(port.NumBits(), 58u);
  struct Case {
    WORD idx, len, value;   // len 0: SetBit(idx, value)
    W writes;               // select (offset 0) then data (offset 2) per changed word
  } const cases[] = {
      {26, 0, 1, {{0, 4}, {2, 0x0001}}},                        // physical bit 32
      {25, 0, 1, {{0, 2}, {2, 0x0200}}},                        // physical bit 25
      {26, 0, 1, {}},                                           // no change, no write
      {20, 16, 0xFFFF, {{0, 2}, {2, 0x03F0}, {0, 4}, {2, 0x03FF}}},
      {57, 0, 1, {{0, 8}, {2, 0x8000}}},                        // physical bit 63
      {0, 0, 1, {{0, 1}, {2, 0x0001}}},
  };
  for (const Case& c : cases) {
    if (c.len == 0)
      port.SetBit(c.idx, c.value != 0);
    else
      port.SetAt(c.idx, c.len, c.value);
    EXPECT_EQ(Writes(), c.writes) << "bit " << c.idx;
  }
  EXPECT_EQ(port.GetBit(26), 1u);
  EXPECT_EQ(port.GetAt(20, 16), 0xFFFFu);
  EXPECT_EQ(port.GetAt(50, 8), 0x80u);
  port.SetAt(24, 4, 0x5);   // logical 24..27: physical 24, 25, 32, 33
  EXPECT_EQ(port.GetAt(24, 4), 0x5u);
  EXPECT_EQ(Writes(), (W{{0, 2}, {2, 0x01F0}, {0, 4}, {2, 0x03FD}}));
}

TEST_F(Modules, TroskChannelsScaleToTheirRangeAndSelectTheirChannel) {
  TroskAnoutManager mgr(RegWord(win.get(), 0));
  for (const char* bad : {"Trosk/Anout0", "Trosk/Anout5", "Anout1", "Trosk/Digout1", "Trosk/Anout1x"})
    EXPECT_EQ(mgr.Create(dstr(bad)), nullptr) << bad;
  struct Case {
    const char* name;
    bool current;
    double value;
    W writes;
  } const cases[] = {
      {"Trosk/Anout1", false, 10.0, {{0, 0x0000}, {0, 4095 | 0x1000}}},
      {"Trosk/Anout2", false, 5.0, {{0, 0x8000}, {0, 2047 | 0x1000}}},
      {"Trosk/Anout3", true, 20.0, {{0, 0x4000}, {0, 4095 | 0x1000}}},
      {"Trosk/Anout4", true, 10.0, {{0, 0xC000}, {0, 2047 | 0x1000}}},
      {"trosk/anout4", true, 0.0, {{0, 0xC000}, {0, 0x1000}}},
  };
  for (const Case& c : cases) {
    ZelDevice* d = mgr.Create(dstr(c.name));
    ASSERT_NE(d, nullptr) << c.name;
    EXPECT_STRCASEEQ(d->Name(), c.name);
    if (c.current) {
      EXPECT_TRUE(d->SetParam(ZelAnout::kParCurrent, 1.0));
    }
    Writes();
    d->DirectWrite(c.value);
    EXPECT_EQ(Writes(), c.writes) << c.name << " " << c.value;
  }
}

// A value outside the range that reaches the converter is put on the
// nearer limit and reported; the program goes on.
TEST_F(Modules, TroskClampsValuesOutsideItsRangeAndReportsThem) {
  zeltest::LogRecords logs;
  TroskAnoutManager mgr(RegWord(win.get(), 0));
  auto* out = static_cast<TroskAnout*>(mgr.Create(dstr("Trosk/Anout2")));
  ASSERT_NE(out, nullptr);
  struct Case {
    double value;
    uint32_t code;
    double applied;
  } const cases[] = {
      {-1.0, 0x1000, 0.0},
      {-0.001, 0x1000, 0.0},
      {12.5, 0x1FFF, 10.0},
      {std::nan(""), 0x1000, 0.0},
  };
  for (const Case& c : cases) {
    Writes();
    out->TrigNow(c.value);
    EXPECT_EQ(Writes(), (W{{0, 0x8000}, {0, c.code}})) << c.value;
    EXPECT_EQ(out->OutputValue(), c.applied);
  }
  EXPECT_TRUE(logs.WaitCount("below 0, set to 0", 3));
  EXPECT_TRUE(logs.WaitCount("above 10, set to 10", 1));
}

// Channels written from two threads at once: each value word follows the
// select word of its own channel.
TEST_F(Modules, TroskChannelsWrittenAtOnceNeverMixTheirWords) {
  TroskAnoutManager mgr(RegWord(win.get(), 0));
  ZelDevice* ch1 = mgr.Create(dstr("Trosk/Anout1"));   // select 0x0000, 10 V -> 0x1FFF
  ZelDevice* ch2 = mgr.Create(dstr("Trosk/Anout2"));   // select 0x8000, 5 V -> 0x17FF
  ASSERT_TRUE(ch1 && ch2);
  constexpr int kWrites = 2000;
  std::thread other([ch2] {
    for (int i = 0; i < kWrites; ++i) ch2->DirectWrite(5.0);
  });
  for (int i = 0; i < kWrites; ++i) ch1->DirectWrite(10.0);
  other.join();
  const W log = Writes();
  ASSERT_EQ(log.size(), 4u * kWrites);
  for (size_t i = 0; i < log.size(); i += 2) {
    const uint32_t sel = log[i].second, val = log[i + 1].second;
    ASSERT_TRUE((sel == 0x0000 && val == 0x1FFF) || (sel == 0x8000 && val == 0x17FF))
        << "write " << i << ": select " << sel << " then " << val;
  }
}

TEST_F(Modules, TroskIsPresentWhenItsStatusAnswers7) {
  RegWord ctrl(win.get(), 0), status(win.get(), 2);
  for (uint32_t s : {0x7000u, 0x7ABCu, 0x6000u, 0xF000u, 0xFFFFu}) {
    zelplat::SimPoke(kBase + 2, 2, s);
    EXPECT_EQ(TroskAnoutManager::HwPresent(ctrl, status), (s & 0xF000) == 0x7000) << s;
    EXPECT_EQ(Writes(), (W{{0, 0xC000}}));
  }
}

}  // namespace
