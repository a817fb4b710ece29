// The Stov FPGA's fast channels on the simulated Nalb/Stov board: channel
// allocation by name, edges from the model's "/dev/nalbio" through the
// interrupt task to the target device with their time, the input level and
// its share of monitor passes, encoder speed and position from stepped
// counts and edge times.
//
// Encoder figures, worked out by hand (refresh every 16 ms, so a standstill
// is 1000 / 16 = 62 empty cycles; 99 000 000 ticks per second):
//   100 counts in 9900000 ticks (0.1 s)      -> 1000 counts/s, raw 1024000
//   the same on a two-phase pair (x 4 ticks) -> 250 counts/s, raw 256000
//   empty cycle k bounds the raw speed to 1024000 / (16 k): 64000, 32000,
//   ..., cycle 62: 1032; the next cycle gives 0
//   -50 counts in 4950000 ticks              -> raw -1024000
//   count now, 990000 ticks (10 ms) after the last edge at raw 1024000 with
//   pulses pending: 990000 x 1024000 / 99000000 = 10240, / 1024 = 10 counts
//   more
#include "Zel4Drv/Nalb/Stov/fastio.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "OS/clock.h"
#include "OS/platform/platform.h"
#include "OS/platform/regwin.h"
#include "OS/platform/simboard.h"
#include "tests/support/fake_device.h"
#include "tests/support/log_records.h"
#include "tests/support/wait_until.h"

namespace {

using zeltest::FakeDevice;
using zeltest::WaitUntil;

constexpr uint64_t kStov = 0xE0000000u;

uint32_t Peek(uint32_t off, unsigned width) {
  uint32_t v = 0;
  EXPECT_TRUE(zelplat::SimPeek(kStov + off, width, &v)) << off;
  return v;
}

void Poke(uint32_t off, unsigned width, uint32_t v) { ASSERT_TRUE(zelplat::SimPoke(kStov + off, width, v)); }

std::string Ctl(const std::string& line) { return zelplat::SimControl(line); }

double Sig(ZelDevice* d, int sig) {
  double v = -1.0;
  EXPECT_TRUE(d->Read(sig, &v)) << d->Name() << " signal " << sig;
  return v;
}

zelplat::RegWindow* Window() {
  static zelplat::RegWindow* w = zelplat::RegWindow::Open("StovTest", kStov, 24 * 1024, nullptr).release();
  return w;
}

class StovFastIo : public ::testing::Test {
 protected:
  void SetUp() override {
    LinuxFpgaInt::Shutdown();
    zelplat::SimResetRegisters();
    ASSERT_TRUE(zelplat::SimBoardInstall(zelplat::kBoardStov));
    savedRate = ZelHwInputDevice::RefreshRate();
    savedMonitor = ZelInputDevice::MonitorRate();
    ZelInputDevice::SetMonitorRate(16);
    ZelHwInputDevice::SetRefreshRate(16);
  }
  void TearDown() override {
    LinuxFpgaInt::Shutdown();
    ZelDevice::SetMonitorThreadTest(nullptr);
    ZelHwInputDevice::SetRefreshRate(savedRate);
    ZelInputDevice::SetMonitorRate(savedMonitor);
  }
  int32_t savedRate = 0;
  int32_t savedMonitor = 0;
};

TEST_F(StovFastIo, ChannelsAreHandedOutByNameAndNeverTwice) {
  for (unsigned ch = 0; ch < 6; ++ch) Poke(stovio::Control(ch), 2, 0x8000 | 12);
  LinuxFpgaEncManager mgr(Window());
  for (unsigned ch = 0; ch < 6; ++ch) EXPECT_EQ(Ctl("fastconf " + std::to_string(ch)), "ok 0");
  struct Step {
    const char* name;
    const char* made;   // null: nothing
  } const steps[] = {
      {"TwoPhaseEnc1", "TwoPhaseEnc1"},   // channels 0 and 1
      {"IntDigin1", nullptr},             // channel 0 taken
      {"IntDigin2", nullptr},             // channel 1 taken
      {"twophaseenc1", "TwoPhaseEnc1"},   // the existing device, any case
      {"IntDigin7", nullptr},             // channels 6..15 never free
      {"OnePhaseEnc7", nullptr},
      {"TwoPhaseEnc4", nullptr},
      {"intdigin3", "IntDigin3"},
      {"OnePhaseEnc3", nullptr},          // channel 2 taken
      {"TwoPhaseEnc2", nullptr},          // channels 2 and 3: 2 taken
      {"OnePhaseEnc4", "OnePhaseEnc4"},
      {"TwoPhaseEnc3", "TwoPhaseEnc3"},   // channels 4 and 5
      {"IntDigin", nullptr},
      {"IntDigin0", nullptr},
      {"IntDigin5x", nullptr},
      {"OnePhaseEnc", nullptr},
  };
  for (const Step& s : steps) {
    ZelDevice* d = mgr.Create(dstr(s.name));
    if (s.made == nullptr) {
      EXPECT_EQ(d, nullptr) << s.name << " gave " << d->Name();
    } else {
      ASSERT_NE(d, nullptr) << s.name;
      EXPECT_STREQ(d->Name(), s.made);
    }
  }
  EXPECT_EQ(mgr.UsedChannels(), 0xFFFF);
  EXPECT_EQ(Ctl("fastconf 0"), "ok 130");
  EXPECT_EQ(Ctl("fastconf 2"), "ok 12");
  EXPECT_EQ(Ctl("fastconf 3"), "ok 2");
  EXPECT_EQ(Ctl("fastconf 4"), "ok 130");
}

// The input reads 1 while control bit 15 is clear; "EdgeEnable" reads what
// the channel does (on from the start) and switches it.
TEST_F(StovFastIo, InputLevelAndEdgeSwitch) {
  LinuxFpgaEncManager mgr(Window());
  auto* in = static_cast<LinuxFpgaDigin*>(mgr.Create(dstr("IntDigin2")));
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(Ctl("fastconf 1"), "ok 12");
  double v = -1;
  EXPECT_TRUE(in->GetParam(LinuxFpgaDigin::kParEdgeEnable, &v));
  EXPECT_EQ(v, 1.0);
  EXPECT_TRUE(in->SetParam(LinuxFpgaDigin::kParEdgeEnable, 0.0));
  EXPECT_EQ(Ctl("fastconf 1"), "ok 0");
  EXPECT_TRUE(in->GetParam(LinuxFpgaDigin::kParEdgeEnable, &v));
  EXPECT_EQ(v, 0.0);
  EXPECT_TRUE(in->SetParam(LinuxFpgaDigin::kParEdgeEnable, 1.0));
  EXPECT_EQ(Ctl("fastconf 1"), "ok 12");
  // Without its window the switch is refused and changes nothing.
  ZelDevice::Owner<LinuxFpgaDigin> lost(ZelDevice::Make<LinuxFpgaDigin>(dstr("IntDiginNoWin"), nullptr, 5u));
  EXPECT_FALSE(lost->SetParam(LinuxFpgaDigin::kParEdgeEnable, 0.0));
  EXPECT_TRUE(lost->GetParam(LinuxFpgaDigin::kParEdgeEnable, &v));
  EXPECT_EQ(v, 1.0);
  double def = -1, lo = -1, hi = -1;
  EXPECT_TRUE(in->DefParam(LinuxFpgaDigin::kParEdgeEnable, &def, &lo, &hi));
  EXPECT_EQ(def, 1.0);
  EXPECT_TRUE(in->GetParam(kParMaxVal, &v));
  EXPECT_EQ(v, 1.0);

  EXPECT_EQ(Sig(in, kSigValue), 0.0);
  for (int i = 0; i < 100; ++i) {
    Ctl(i < 25 ? "fastin 1 1" : "fastin 1 0");
    if (i == 0) {
      EXPECT_EQ(Sig(in, kSigValue), 1.0);
    }
    in->MonitorState();
  }
  EXPECT_DOUBLE_EQ(Sig(in, LinuxFpgaDigin::kSigMean), 25.0);
  EXPECT_DOUBLE_EQ(Sig(in, LinuxFpgaDigin::kSigAccu), 0.4);   // 25 x 16 ms
  EXPECT_TRUE(in->Write(LinuxFpgaDigin::kSigMean, 0, 0));
  EXPECT_EQ(Sig(in, LinuxFpgaDigin::kSigMean), 0.0);
}

// Stale status bits are cleared when the task starts; each edge made by
// the model reaches the target signal with the edge (0 rising, 1 falling)
// and the time of its wake-up, and is acknowledged.
TEST_F(StovFastIo, EdgesReachTheTargetWithTheirTime) {
  Poke(stovio::kIntStatus, 2, 0x0003);
  LinuxFpgaEncManager mgr(Window());
  EXPECT_EQ(LinuxFpgaInt::Running(), nullptr);   // with the first input
  ZelDevice* in = mgr.Create(dstr("IntDigin3"));
  ZelDevice* other = mgr.Create(dstr("IntDigin6"));
  ASSERT_TRUE(in && other);
  ASSERT_NE(LinuxFpgaInt::Running(), nullptr);
  EXPECT_EQ(Peek(stovio::kIntStatus, 2), 0u);
  FakeDevice sink("EdgeSink", 8, 0);
  ASSERT_TRUE(in->SetConnection(1, &sink, 5));
  ASSERT_TRUE(other->SetConnection(1, &sink, 7));

  uint32_t const before = linuxHlpClockMs();
  ASSERT_EQ(Ctl("fastin 2 1"), "ok");
  ASSERT_TRUE(WaitUntil([&] { return sink.Writes().size() >= 1; }));
  ASSERT_EQ(Ctl("fastin 5 1"), "ok");
  ASSERT_TRUE(WaitUntil([&] { return sink.Writes().size() >= 2; }));
  ASSERT_EQ(Ctl("fastin 2 0"), "ok");
  ASSERT_TRUE(WaitUntil([&] { return sink.Writes().size() >= 3; }));
  uint32_t const after = linuxHlpClockMs();
  auto w = sink.Take();
  ASSERT_EQ(w.size(), 3u);
  struct Want {
    int sig;
    double edge;
  } const want[] = {{5, 0.0}, {7, 0.0}, {5, 1.0}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(w[i].sig, want[i].sig) << i;
    EXPECT_EQ(w[i].value, want[i].edge) << i;
    EXPECT_GE(static_cast<int32_t>(w[i].time - before), 0) << i;
    EXPECT_LE(static_cast<int32_t>(w[i].time - after), 0) << i;
  }
  EXPECT_TRUE(WaitUntil([] { return Peek(stovio::kIntStatus, 2) == 0u; }));
  EXPECT_TRUE(WaitUntil([] { return LinuxFpgaInt::Running()->Interrupts() == 3u; }));

  // A burst: every edge is taken, none is lost.
  EXPECT_EQ(Ctl("fastedges 2 200"), "ok 200");
  ASSERT_TRUE(WaitUntil([&] { return sink.Writes().size() >= 200; }));
  // Edges off: the level moves, no edge comes.
  ASSERT_TRUE(in->SetParam(LinuxFpgaDigin::kParEdgeEnable, 0.0));
  sink.Take();
  uint32_t const n = LinuxFpgaInt::Running()->Interrupts();
  ASSERT_EQ(Ctl("fastin 2 1"), "ok");
  EXPECT_EQ(Sig(in, kSigValue), 1.0);
  EXPECT_EQ(Peek(stovio::kIntStatus, 2), 0u);
  EXPECT_EQ(LinuxFpgaInt::Running()->Interrupts(), n);
  in->SetConnection(1, nullptr, 0);
  other->SetConnection(1, nullptr, 0);
}

// A stopped task ends at once although it waits in its read; a status word
// that never clears is reported, never loops for ever.
TEST_F(StovFastIo, TaskStopsWhileWaitingAndSurvivesADeadFpga) {
  zeltest::LogRecords logs;
  LinuxFpgaEncManager mgr(Window());
  ZelDevice* in = mgr.Create(dstr("IntDigin1"));
  ASSERT_NE(in, nullptr);
  ASSERT_NE(LinuxFpgaInt::Running(), nullptr);
  zelplat::RegHook dead;
  dead.onRead = [](uint32_t) { return 0xFFFFu; };
  ASSERT_TRUE(zelplat::SimSetRegHook(kStov + stovio::kIntStatus, 2, dead));
  ASSERT_EQ(Ctl("fastin 0 1"), "ok");   // a byte for the driver
  ASSERT_TRUE(WaitUntil([] { return LinuxFpgaInt::Running()->StuckRounds() >= 1; }));
  EXPECT_TRUE(logs.WaitCount("pending edges do not clear", 1));
  LinuxFpgaInt::Shutdown();
  EXPECT_EQ(LinuxFpgaInt::Running(), nullptr);
}

// A driver whose reads fail is told of once a second, not read again at
// once for ever at the task's priority.
TEST_F(StovFastIo, FailingDriverIsReadAgainOnlyAfterAPause) {
  LinuxFpgaEncManager mgr(Window());
  ASSERT_NE(mgr.Create(dstr("IntDigin1")), nullptr);
  ASSERT_NE(LinuxFpgaInt::Running(), nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Ctl("nalbioclose").rfind("ok ", 0), 0u);
  usleep(300 * 1000);
  LinuxFpgaInt::Shutdown();   // wakes the pause at once
  std::string const err = testing::internal::GetCapturedStderr();
  size_t told = 0;
  for (size_t at = err.find("error from read()\n"); at != std::string::npos; at = err.find("error from read()\n", at + 1))
    ++told;
  EXPECT_EQ(told, 1u) << err.substr(0, 200);
  EXPECT_EQ(LinuxFpgaInt::Running(), nullptr);
}

TEST_F(StovFastIo, EncoderSpeedFollowsCountsAndDecaysToStandstill) {
  Poke(stovio::Count(2), 2, 65500);
  Poke(stovio::Stamp(2), 4, 1000);
  LinuxFpgaEncManager mgr(Window());
  auto* one = static_cast<LinuxFpgaEncoder*>(mgr.Create(dstr("OnePhaseEnc1")));
  auto* two = static_cast<LinuxFpgaEncoder*>(mgr.Create(dstr("TwoPhaseEnc2")));   // channels 2, 3
  ASSERT_TRUE(one && two);
  auto step = [](unsigned ch, uint16_t count, uint32_t stamp) {
    Poke(stovio::Count(ch), 2, count);
    Poke(stovio::Stamp(ch), 4, stamp);
  };
  struct Case {
    uint16_t count;
    uint32_t stamp;
    int32_t raw;
  } const cases[] = {
      {100, 9900000, 0},          // first counts after standstill: no speed yet
      {200, 19800000, 1024000},   // 1000 counts/s
      {200, 19800000, 64000},     // empty cycle 1
      {200, 19800000, 32000},     // empty cycle 2
      {150, 24750000, -1024000},  // backwards
      {150, 24750000, -64000},
  };
  for (const Case& c : cases) {
    step(0, c.count, c.stamp);
    one->RefreshInput();
    EXPECT_EQ(one->Speed(), c.raw) << c.count;
    EXPECT_DOUBLE_EQ(Sig(one, LinuxFpgaEncoder::kSigRaw), static_cast<double>(c.raw) / 1024);
  }
  for (int k = 2; k <= 62; ++k) one->RefreshInput();
  EXPECT_EQ(one->Speed(), -1032);
  one->RefreshInput();
  EXPECT_EQ(one->Speed(), 0);
  EXPECT_EQ(one->CountNow(), 150.0);
  EXPECT_DOUBLE_EQ(Sig(one, LinuxFpgaEncoder::kSigPosition), 150.0);
  EXPECT_TRUE(one->Write(LinuxFpgaEncoder::kSigPosition, 10.0, 0));
  EXPECT_DOUBLE_EQ(Sig(one, LinuxFpgaEncoder::kSigPosition), 10.0);
  EXPECT_TRUE(one->Write(4, 0.0, 0));
  EXPECT_DOUBLE_EQ(Sig(one, LinuxFpgaEncoder::kSigPosition), 0.0);

  // Two-phase: four ticks per count; the count wraps at 16 bits.
  step(2, 64, 1000 + 9900000);   // 65500 -> 64: 100 counts
  two->RefreshInput();
  step(2, 164, 1000 + 2 * 9900000);
  two->RefreshInput();
  EXPECT_EQ(two->Speed(), 256000);
  EXPECT_DOUBLE_EQ(Sig(two, LinuxFpgaEncoder::kSigPosition), 50.0);   // 200 counts / 4
  step(2, 65535, 1000 + 3 * 9900000);
  two->RefreshInput();
  step(2, 2, 1000 + 4 * 9900000);   // 65535 -> 2: 3 counts
  two->RefreshInput();
  EXPECT_DOUBLE_EQ(two->CountNow(), (200.0 - 165 + 3) / 4);

  double lo = 0, hi = 0;
  EXPECT_TRUE(two->GetParam(kParMinVal, &lo));
  EXPECT_TRUE(two->GetParam(kParMaxVal, &hi));
  EXPECT_EQ(lo, -1e100);
  EXPECT_EQ(hi, 1e100);
  EXPECT_TRUE(one->GetParam(kParMinVal, &lo));
  EXPECT_EQ(lo, 0.0);
  EXPECT_FALSE(one->SetParam(kParMinVal, -5.0));   // one-phase: stays 0
  EXPECT_TRUE(two->SetParam(kParMinVal, -5.0));
  EXPECT_FALSE(two->SetParam(kParMinVal, 5.0));
  EXPECT_FALSE(two->SetParam(kParMaxVal, 0.0));
  EXPECT_TRUE(two->SetParam(kParMaxVal, 7.0));
}

// Two edges a few ticks apart give the largest speed, never a wrapped one.
TEST_F(StovFastIo, GlitchSpeedSaturates) {
  LinuxFpgaEncManager mgr(Window());
  auto* one = static_cast<LinuxFpgaEncoder*>(mgr.Create(dstr("OnePhaseEnc1")));
  ASSERT_NE(one, nullptr);
  Poke(stovio::Count(0), 2, 1);
  Poke(stovio::Stamp(0), 4, 1000);
  one->RefreshInput();
  Poke(stovio::Count(0), 2, 2);
  Poke(stovio::Stamp(0), 4, 1010);   // 1 count in 10 ticks
  one->RefreshInput();
  EXPECT_EQ(one->Speed(), INT32_MAX);
  Poke(stovio::Count(0), 2, 1);
  Poke(stovio::Stamp(0), 4, 1020);
  one->RefreshInput();
  EXPECT_EQ(one->Speed(), INT32_MIN);
}

// Position now: the regulator thread sees the counts since the last
// refresh and the movement since the last edge worked out from the speed;
// other threads see the count of the last refresh.
TEST_F(StovFastIo, CountNowExtrapolatesOnTheRegulatorThreadOnly) {
  LinuxFpgaEncManager mgr(Window());
  auto* enc = static_cast<LinuxFpgaEncoder*>(mgr.Create(dstr("OnePhaseEnc1")));
  ASSERT_NE(enc, nullptr);
  static uint32_t fpgaNow = 0;
  zelplat::RegHook clock;
  clock.onRead = [](uint32_t) { return fpgaNow; };
  ASSERT_TRUE(zelplat::SimSetRegHook(kStov + stovio::kTimeCounter, 4, clock));
  Poke(stovio::Count(0), 2, 100);
  Poke(stovio::Stamp(0), 4, 9900000);
  enc->RefreshInput();
  Poke(stovio::Count(0), 2, 200);
  Poke(stovio::Stamp(0), 4, 19800000);
  enc->RefreshInput();
  ASSERT_EQ(enc->Speed(), 1024000);
  static bool onRegulator = false;
  ZelDevice::SetMonitorThreadTest([] { return onRegulator; });
  struct Case {
    bool regulator;
    uint16_t fpgaCount;
    uint32_t now;
    double count;
  } const cases[] = {
      {false, 200, 19800000 + 990000, 200},
      {true, 200, 19800000 + 990000, 200},   // no pulse since: no movement added
      {true, 203, 19800000 + 990000, 213},   // 3 pulses since, and 10 ms at 1000 counts/s
      {false, 203, 19800000 + 990000, 200},
      {true, 200, 19800000 - 5, 200},        // edge time ahead of the counter
  };
  for (const Case& c : cases) {
    onRegulator = c.regulator;
    fpgaNow = c.now;
    Poke(stovio::Count(0), 2, c.fpgaCount);
    EXPECT_DOUBLE_EQ(enc->CountNow(), c.count) << c.regulator << " " << c.fpgaCount;
  }
  onRegulator = false;
}

}  // namespace
