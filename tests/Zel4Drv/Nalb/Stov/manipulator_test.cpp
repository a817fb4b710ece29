/*
 * Tests Manipulator and ManipulatorManager against a simulated register window, fake remote
 * devices and two system ports backed by host words. The fixture first clears faults and every
 * software-enable reason, then zeroes the window's first 16 words and empties the register log.
 * Each test makes manipulators by index and drives them with CheckState. It then checks the words
 * written to the window, the shared enable error word, reads and writes forwarded to the brake
 * device, and the posted events. The fake remote devices are registered under the agent paths the
 * tests expect each manipulator to build, such as "Mac5/".
 */
#include "Zel4Drv/Nalb/Stov/manipulator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "OS/platform/regwin.h"
#include "OS/platform/simboard.h"
#include "Zel4/Dev/SysPort/sysport.h"
#include "Zel4Drv/Nalb/Stov/swerror.h"
#include "lib/util/sup/port.h"
#include "tests/support/event_recorder.h"

namespace {

using stov::Manipulator;
using stov::ManipulatorManager;

// Bounds of the simulated window the fixture opens; the register-log watch covers exactly kBase to
// kBase + kSize - 1.
constexpr uint64_t kBase = 0x7B000000u;
constexpr uint32_t kSize = 24 * 1024;

// A device of a manipulator's board as the remote-device path gives it:
// signal 3 reads value (or fails), writes are kept (or refused).
class FakeRemote : public ZelDevice {
 public:
  // last is handed to ZelDevice as the device's last signal; the chain-fault cases use 8, 10 and
  // 11 and expect different events for each.
  FakeRemote(const char* name, int last) : ZelDevice(name, false, last, 0) {}
  // Only signal 3 can be read, and only while readable is set. Tests put out-of-range values here,
  // such as -1 or NaN, to check that the manipulator treats them as a failed read.
  bool Read(int sig, double* v) const override {
    if (sig != 3 || !readable) return false;
    PutValue(v, value);
    return true;
  }
  // Accepted writes are appended in call order as (signal, value) pairs; with refuse set the write
  // fails and nothing is recorded.
  bool Write(int sig, double v, uint32_t) override {
    if (refuse) return false;
    writes.push_back({sig, v});
    return true;
  }
  double value = 0;
  bool readable = true;
  bool refuse = false;
  std::vector<std::pair<int, double>> writes;
};

// The host words behind the two safety ports the manipulators read.
WORD outWord = 0;
// The chain-fault test sets horvWord to 1 to press the panel button, and resets both words to 0
// before each case so that a press never carries over.
WORD horvWord = 0;

class ManipulatorTest : public ::testing::Test {
 protected:
  // Faults and every enable reason are cleared before anything else so no state leaks from an
  // earlier test. Words 0 to 15 (byte offsets 0 to 30) are zeroed so Word() starts from 0. The log
  // is taken after the watch is set so that later checks see only this test's writes.
  ManipulatorTest() {
    Manipulator::ForgetFaults();
    stov::SetSwEnableError(0xFFFF, false);
    outWord = horvWord = 0;
    win = zelplat::RegWindow::Open("ManTest", kBase, kSize, nullptr);
    for (unsigned i = 0; i < 16; ++i) win->Write16(2 * i, 0);
    zelplat::SimRegLogWatch(kBase, kBase + kSize - 1);
    zelplat::SimRegLogTake();
  }
  // The manager is unlisted before it is destroyed, and the manipulators are destroyed before the
  // reasons are cleared again. The final watch call passes a range whose end lies below its start.
  ~ManipulatorTest() override {
    if (mgr) ZelFxDevManager::ListRemove(mgr.get());
    mgr.reset();
    made.clear();
    stov::SetSwEnableError(0xFFFF, false);
    zelplat::SimRegLogWatch(1, 0);
  }
  ManipulatorManager& Mgr() {
    // The manager is made on first use only, so tests that never call Mgr() have none.
    if (!mgr) mgr = std::make_unique<ManipulatorManager>(FpgaArea{win.get(), 0});
    return *mgr;
  }
  // A manipulator with the ports present; index 0 is "Man1".
  Manipulator& Man(unsigned index) {
    // The device is named "TMan" plus index + 1 (index 2 gives "TMan3"). It lives in made until
    // made.clear() or teardown, which also invalidates the returned reference.
    made.emplace_back(ZelDevice::Make<Manipulator>(("TMan" + std::to_string(index + 1)).c_str(), index,
                                                   FpgaArea{win.get(), 0}));
    return *made.back();
  }
  // Word n is the 16-bit word at byte offset 2n; for example, Word(2) is the word written by
  // Write16(4, ...).
  uint16_t Word(unsigned n) {
    uint16_t v = 0;
    win->Read16(2 * n, &v);
    return v;
  }
  // With n == 0 it waits 30 ms and returns whatever has arrived; otherwise it waits for n events.
  // Each event is formatted as "<code> <args...>".
  std::vector<std::string> Events(size_t n) {
    if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::vector<std::string> out;
    for (const zeltest::ElogEvent& e : n == 0 ? rec.Take() : rec.Take(n, 5000)) {
      std::string s = std::to_string(e.code);
      for (const std::string& a : e.args) s += " " + a;
      out.push_back(s);
    }
    return out;
  }

  std::unique_ptr<zelplat::RegWindow> win;
  // The members are built in declaration order, so win exists before the ports. The ports wrap
  // outWord and horvWord for the fixture's whole lifetime.
  ZelDevice::Held<SystemPort> out{"Safety/OutPort1", *HwDoRwPort::FindOrCreate(RegWord(&outWord)), nullptr};
  ZelDevice::Held<SystemPort> horv{"Spi1/Horv1/InPort1", *HwDoRwPort::FindOrCreate(RegWord(&horvWord)), nullptr};
  std::unique_ptr<ManipulatorManager> mgr;
  std::vector<ZelDevice::Owner<Manipulator>> made;
  // Only events of the manipulator's log module are recorded.
  zeltest::EventRecorder rec{zeltest::EventRecorder::Module(Manipulator::kElogModule)};
};

TEST_F(ManipulatorTest, AgentPathFollowsIndexAndConfiguration) {
  struct Case {
    unsigned index;
    uint16_t cfg;
    const char* path;
  };
  const Case cases[] = {
      {0, 9, "Mac5/"},        {1, 9, "Mac6/"},        {2, 9, "Can2/Mac5/"},   {3, 9, "Can2/Mac6/"},
      {7, 9, "Can2/Mac10/"},  {0, 0x1009, "Mac5/"},   {0, 0x9009, "Mac6/"},   {0, 0x2009, "Can2/Mac5/"},
      {2, 0xA009, "Can2/Mac6/"}, {3, 0x3009, "Mac5/"},
  };
  // Each case destroys its manipulator before the next one is made, so every case starts from a
  // fresh device with its configuration set once.
  for (const Case& c : cases) {
    Manipulator& m = Man(c.index);
    ASSERT_TRUE(ZelDevice::SetParam(&m, Manipulator::kParManCfg, c.cfg));
    EXPECT_STREQ(m.MakeAgentPath().c_str(), c.path) << c.index << " " << c.cfg;
    made.clear();
  }
}

// Only Man1 to Man8 are accepted. Names with a leading zero, a sign, a suffix or no number are
// refused, while "man8" is accepted and named "Man8".
TEST_F(ManipulatorTest, OnlyTheEightManipulatorsOfTheFpgaAreMade) {
  const char* refused[] = {"Man9", "Man57", "Man20000", "Man0", "Man", "Man01", "Man1x", "Man-1", "Man+2", "Mani"};
  for (const char* name : refused) {
    EXPECT_EQ(Mgr().Create(dstr(name)), nullptr) << name;
    EXPECT_EQ(ZelDevice::FindExisting(name), nullptr) << name;
  }
  EXPECT_EQ(Mgr().First(), nullptr);
  EXPECT_EQ(Mgr().AllocateManipulator(8, 0), nullptr);
  EXPECT_EQ(Mgr().AllocateManipulator(0, 1), nullptr);
  // An empty log proves that no refused name or refused allocation touched the window.
  EXPECT_TRUE(zelplat::SimRegLogTake().empty()) << "a refused name wrote to the window";

  ZelDevice* m8 = Mgr().Create(dstr("man8"));
  ASSERT_NE(m8, nullptr);
  EXPECT_STREQ(m8->Name(), "Man8");
  ZelDevice* m1 = Mgr().Create(dstr("Man1"));
  ASSERT_NE(m1, nullptr);
  // Creating an existing name returns the same device instead of a second one.
  EXPECT_EQ(Mgr().Create(dstr("Man1")), m1);
  EXPECT_EQ(Mgr().First(), m1) << "newest first";
  EXPECT_EQ(Mgr().First()->NextInList(), m8);
  // A name below a manipulator makes the manipulator and gives what exists.
  EXPECT_EQ(Mgr().Create(dstr("Man2/Nothing")), nullptr);
  EXPECT_NE(ZelDevice::FindExisting("Man2"), nullptr);
  EXPECT_EQ(Mgr().Create(dstr("Man9/Nothing")), nullptr);
  // next is read before Destroy because m is no longer valid afterwards.
  for (Manipulator* m = Mgr().First(); m != nullptr;) {
    Manipulator* next = m->NextInList();
    ZelDevice::Destroy(m);
    m = next;
  }
}

// Configuration 1 makes word 2 (index 2's word) equal 1 on every CheckState, even after the test
// overwrites it. Signals 2 and 3 read nothing, and words 1 and 3 stay 0.
TEST_F(ManipulatorTest, NotInUseWritesItsConfigurationAndReadsNothing) {
  Manipulator& m = Man(2);
  ASSERT_TRUE(ZelDevice::SetParam(&m, Manipulator::kParManCfg, 1));
  win->Write16(4, 0x5555);
  m.CheckState(250);
  EXPECT_EQ(Word(2), 1);
  win->Write16(4, 0);
  m.CheckState(250);
  EXPECT_EQ(Word(2), 1) << "written every step";
  double v = 0;
  EXPECT_FALSE(m.Read(2, &v));
  EXPECT_FALSE(m.Read(3, &v));
  EXPECT_STREQ(m.SignalName(4), "");
  EXPECT_EQ(Word(1), 0);
  EXPECT_EQ(Word(3), 0);
}

// The enable reason stays set until both the brake device and the chain device exist and the chain
// reads a valid word. At that point ChainType is 4 and word 0 holds 9.
TEST_F(ManipulatorTest, UnreachableBoardKeepsTheEnableOffUntilBothReadsSucceed) {
  Manipulator& m = Man(0);
  m.CheckState(250);
  EXPECT_EQ(stov::SwEnableErrorWord(), stov::kSwManipulator) << "no brake and no chain device";
  ZelDevice::Held<FakeRemote> brake("Mac5/SafBrake", 12);
  m.CheckState(250);
  EXPECT_EQ(stov::SwEnableErrorWord(), stov::kSwManipulator);
  ZelDevice::Held<FakeRemote> chain("Mac5/SafJeldEnaCh", 10);
  chain->value = 0x7E;
  m.CheckState(250);
  EXPECT_EQ(stov::SwEnableErrorWord(), 0);
  EXPECT_EQ(m.ChainType(), 4);
  EXPECT_EQ(Word(0), 9) << "configuration written once the chain is found";
  double v = 0;
  ASSERT_TRUE(m.Read(2, &v));
  EXPECT_EQ(v, 1);
  chain->readable = false;
  m.CheckState(250);
  EXPECT_EQ(stov::SwEnableErrorWord(), stov::kSwManipulator);
  // A peer's value that is no 16-bit word reads as a failed read.
  chain->readable = true;
  // Before each bad value the good value 0x7E is restored and the reason is checked clear, so each
  // bad value is seen to set it on its own.
  for (double bad : {-1.0, 65536.0, 1e300, std::nan("")}) {
    chain->value = 0x7E;
    m.CheckState(250);
    ASSERT_EQ(stov::SwEnableErrorWord(), 0);
    chain->value = bad;
    m.CheckState(250);
    EXPECT_EQ(stov::SwEnableErrorWord(), stov::kSwManipulator) << bad;
  }
  ASSERT_TRUE(m.Read(2, &v));
  EXPECT_EQ(v, 0);
}

// Man2 is stepped before Man1 each time. This shows that Man1's successful check does not clear
// the shared reason that Man2's missing board set.
TEST_F(ManipulatorTest, AReachableManipulatorNeverClearsTheReasonOfAnUnreachableOne) {
  Manipulator& m1 = Man(0);
  Manipulator& m2 = Man(1);
  ZelDevice::Held<FakeRemote> brake("Mac5/SafBrake", 12);
  ZelDevice::Held<FakeRemote> chain("Mac5/SafJeldEnaCh", 10);
  chain->value = 0x7E;
  for (int i = 0; i < 3; ++i) {
    m2.CheckState(250);
    m1.CheckState(250);
    EXPECT_EQ(stov::SwEnableErrorWord(), stov::kSwManipulator) << "Man2's board is not there";
  }
  ZelDevice::Held<FakeRemote> brake2("Mac6/SafBrake", 12);
  ZelDevice::Held<FakeRemote> chain2("Mac6/SafJeldEnaCh", 10);
  chain2->value = 0x7E;
  m2.CheckState(250);
  m1.CheckState(250);
  EXPECT_EQ(stov::SwEnableErrorWord(), 0);
}

// Writes are forwarded to the brake device, but not always under the same signal: manipulator
// signal 3 went out as brake signal 12. Later reads return the written values although the brake
// value is unchanged, and a refused write fails and sets the enable reason.
TEST_F(ManipulatorTest, BrakesReadAndWriteThroughTheBrakeDevice) {
  Manipulator& m = Man(1);
  ZelDevice::Held<FakeRemote> brake("Mac6/SafBrake", 12);
  ZelDevice::Held<FakeRemote> chain("Mac6/SafJeldEnaCh", 11);
  chain->value = 0xFF;
  brake->value = 0x0105;   // brakes 1 and 3, and bit 8 (L - 4)
  m.CheckState(250);
  double v = 0;
  ASSERT_TRUE(m.Read(3, &v));
  EXPECT_EQ(v, 1);
  ASSERT_TRUE(m.Read(6, &v));
  EXPECT_EQ(v, 1);
  ASSERT_TRUE(m.Read(5, &v));
  EXPECT_EQ(v, 0);
  EXPECT_FALSE(m.Read(12, &v));
  EXPECT_TRUE(m.Write(5, 1, 0));
  EXPECT_TRUE(m.Write(3, 0, 0));
  EXPECT_EQ(brake->writes, (std::vector<std::pair<int, double>>{{5, 1.0}, {12, 0.0}}));
  ASSERT_TRUE(m.Read(5, &v));
  EXPECT_EQ(v, 1);
  ASSERT_TRUE(m.Read(3, &v));
  EXPECT_EQ(v, 0);
  EXPECT_EQ(stov::SwEnableErrorWord(), 0);
  brake->refuse = true;
  EXPECT_FALSE(m.Write(4, 1, 0));
  EXPECT_EQ(stov::SwEnableErrorWord(), stov::kSwManipulator);
}

// Each case makes a fresh Man(0) with its own chain device and a reset button. The first step
// posts the case's events and an unchanged second step posts none. The button's rising edge posts
// the forced list, and holding the button adds nothing.
TEST_F(ManipulatorTest, ChainFaultsArePostedOncePerChangeAndAgainOnAnEdge) {
  struct Case {
    int lastSignal;
    uint16_t value;
    std::vector<std::string> first;
    std::vector<std::string> forced;
  };
  const std::vector<Case> cases = {
      {8, 0x00, {"559 1", "560 1"}, {"561 1", "559 1", "560 1"}},
      {8, 0x1E, {"252"}, {"252"}},
      {11, 0x00, {"566 1", "565 1", "567 1", "568 1", "569 1"},
       {"561 1", "566 1", "565 1", "567 1", "568 1", "569 1"}},
      {11, 0xF6, {}, {}},
      {11, 0xFE, {"252"}, {"252"}},
      {10, 0x04, {"252", "592 1", "593 1", "568 1", "569 1"}, {"561 1", "252", "592 1", "593 1", "568 1", "569 1"}},
      {10, 0x78, {}, {"561 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lastSignal) + " " + std::to_string(c.value));
    // Without this reset, the previous case's pressed button would already be high, and step 282
    // would see no edge.
    horvWord = 0;
    outWord = 0;
    Manipulator& m = Man(0);
    ZelDevice::Held<FakeRemote> brake("Mac5/SafBrake", 12);
    ZelDevice::Held<FakeRemote> chain("Mac5/SafJeldEnaCh", c.lastSignal);
    chain->value = c.value;
    m.CheckState(250);
    EXPECT_EQ(Events(c.first.size()), c.first);
    m.CheckState(250);
    EXPECT_TRUE(Events(0).empty()) << "an unchanged chain posts nothing";
    // The panel button pressed: every active fault again.
    horvWord = 1;
    m.CheckState(250);
    EXPECT_EQ(Events(c.forced.size()), c.forced);
    m.CheckState(250);
    EXPECT_TRUE(Events(0).empty()) << "held pressed is one edge";
    made.clear();
  }
}

}  // namespace
