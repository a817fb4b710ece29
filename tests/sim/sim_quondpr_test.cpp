// The simulated QUON-02B board's DSP on the dual-port RAM, driven through
// the CPU-board window and the control verb "hvdpr". The DSP runs one cycle
// at each read of a word it writes, so the tests count cycles by reads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "OS/platform/regwin.h"
#include "OS/platform/simboard.h"
#include "tests/sim/dpr_fixture.h"
#include "sim/sim_dsp.h"

namespace sim_quondpr_test {

using simtest::kDprOffset;
using simtest::kMirtFpga;

// RAM words.
constexpr unsigned kState = 0;
constexpr unsigned kSetPoint = 1;
constexpr unsigned kStatus = 4;
constexpr unsigned kError = 5;
constexpr unsigned kError2 = 6;
constexpr unsigned kActVolt = 8;
constexpr unsigned kActCurrent = 9;
constexpr unsigned kDprTest = 120;
constexpr unsigned kParamWrite = 125;
constexpr unsigned kAlive = 126;
constexpr unsigned kErrorAck = 128;
constexpr unsigned kError2Ack = 129;
constexpr unsigned kCascadeAdc = 259;

constexpr uint16_t kHVEnabled = 0x8000;
constexpr uint16_t kRamping = 0x2000;
constexpr uint16_t kErrorShutdown = 0x1000;

class SimQuonDprTest : public simtest::SimDprTest<35> {
 protected:
  // The device side: no DSP cycle.
  static uint16_t Peek(unsigned w) {
    uint32_t v = 0;
    zelplat::SimPeek(kMirtFpga + kDprOffset + 2 * w, 2, &v);
    return static_cast<uint16_t>(v);
  }
  // Boots the DSP and runs it up to Ready (state 4).
  void BootToReady() {
    zelplat::SimDspForceBoot();
    for (int i = 0; i < 10 && Rd(kState) != 4; ++i) {
    }
    ASSERT_EQ(Rd(kState), 4);
  }
  static std::string Ctl(std::string const& line) { return zelplat::SimControl(line); }
};

TEST_F(SimQuonDprTest, BootedDspRunsThroughItsStartStatesToReady) {
  // Not booted: reads change nothing.
  EXPECT_EQ(Rd(kState), 0);
  EXPECT_EQ(Rd(kDprTest), 0);
  EXPECT_EQ(Rd(kAlive), 0);
  zelplat::SimDspForceBoot();
  for (uint16_t want : {1, 2, 3, 4, 4})
    EXPECT_EQ(Rd(kState), want);
  EXPECT_GT(Rd(kDprTest), 4) << "word 120 counts the cycles";

  // Held in reset the program stops; the next boot starts it again.
  ASSERT_TRUE(fpga->ClearBits32(0x58, 0x400));
  uint16_t const count = Rd(kDprTest);
  EXPECT_EQ(Rd(kDprTest), count);
  zelplat::SimDspForceBoot();
  EXPECT_EQ(Rd(kState), 1);

  // A DSP whose start fails stays in the state it shows after its boot.
  EXPECT_EQ(Ctl("hvdpr bootstate 11"), "ok");
  ASSERT_TRUE(fpga->ClearBits32(0x58, 0x400));
  EXPECT_EQ(Rd(kState), 1);
  zelplat::SimDspForceBoot();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Rd(kState), 11);
}

TEST_F(SimQuonDprTest, ActualVoltageFollowsTheSetPointInClosedLoop) {
  BootToReady();
  Wr(kSetPoint, 16000);
  EXPECT_EQ(Rd(kState), 5);
  uint16_t const status = Rd(kStatus);
  EXPECT_EQ(status & (kHVEnabled | kRamping), kHVEnabled | kRamping);
  // First order, 1/8 of the difference a cycle: rising, never beyond the
  // set point, settled within 1/64 of full scale after some 60 cycles.
  int16_t last = 0;
  for (int i = 0; i < 60; ++i) {
    int16_t const v = static_cast<int16_t>(Rd(kActVolt));
    EXPECT_GE(v, last);
    EXPECT_LE(v, 16000);
    last = v;
  }
  EXPECT_GT(last, 16000 - 512);
  EXPECT_EQ(Rd(kStatus) & (kHVEnabled | kRamping), kHVEnabled);
  EXPECT_NEAR(static_cast<int16_t>(Rd(kActCurrent)), last / 4, 200);

  // Set point 0: back to Ready, HV off, the voltage falls.
  Wr(kSetPoint, 0);
  EXPECT_EQ(Rd(kState), 4);
  EXPECT_EQ(Rd(kStatus) & kHVEnabled, 0);
  for (int i = 0; i < 60; ++i) Rd(kActVolt);
  EXPECT_LT(static_cast<int16_t>(Rd(kActVolt)), 512);
}

TEST_F(SimQuonDprTest, AliveWordIsSetEachCycleUnlessParametersAreWrittenOrContactIsLost) {
  struct Case {
    const char* name;
    uint16_t paramWrite;
    const char* contact;
    uint16_t want;
  } const cases[] = {
      {"running", 0, "hvdpr contact 1", 1},
      {"parameters being written", 1, "hvdpr contact 1", 0},
      {"contact lost", 0, "hvdpr contact 0", 0},
  };
  BootToReady();
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Ctl(c.contact), "ok");
    Wr(kParamWrite, c.paramWrite);
    Wr(kAlive, 0);   // the CPU's check clears it
    Rd(kState);      // one DSP cycle
    EXPECT_EQ(Rd(kAlive), c.want);
  }
}

TEST_F(SimQuonDprTest, ErrorBitsStayUntilAckedAfterTheFaultEnded) {
  BootToReady();
  Wr(kSetPoint, 8000);
  Rd(kState);
  ASSERT_EQ(Ctl("hvdpr error 0x100 0x8000"), "ok");
  EXPECT_EQ(Rd(kState), 6);
  EXPECT_EQ(Rd(kError), 0x100);
  EXPECT_EQ(Rd(kError2), 0x8000);
  EXPECT_EQ(Rd(kStatus) & (kHVEnabled | kErrorShutdown), kErrorShutdown);

  // Acked while the fault lasts: the bit and the ack stay.
  Wr(kErrorAck, 0x100);
  Rd(kState);
  EXPECT_EQ(Rd(kError), 0x100);
  EXPECT_EQ(Rd(kErrorAck), 0x100);

  // The fault ends: the acked bit clears and leaves the ack word; the bit
  // not yet acked stays, and so does the error state.
  ASSERT_EQ(Ctl("hvdpr error 0 0"), "ok");
  Rd(kState);
  EXPECT_EQ(Rd(kError), 0);
  EXPECT_EQ(Rd(kErrorAck), 0);
  EXPECT_EQ(Rd(kError2), 0x8000);
  EXPECT_EQ(Rd(kState), 6);

  Wr(kError2Ack, 0x8000);
  EXPECT_EQ(Rd(kState), 7) << "ErrorRecovery";
  EXPECT_EQ(Peek(kError2), 0);
  EXPECT_EQ(Peek(kError2Ack), 0);
  EXPECT_EQ(Rd(kState), 4);
  EXPECT_EQ(Rd(kState), 5) << "the set point still stands";
}

TEST_F(SimQuonDprTest, CascadeReadingIsLeftAlignedAndSettable) {
  BootToReady();
  EXPECT_EQ(Rd(kCascadeAdc), 350 << 4);
  EXPECT_EQ(Ctl("hvdpr cascade 1600"), "ok");
  EXPECT_EQ(Rd(kCascadeAdc), 1600 << 4);
  std::string const state = Ctl("hvdpr state");
  EXPECT_EQ(state.rfind("ok running 1 state 4 ", 0), 0u) << state;
  for (const char* bad : {"hvdpr cascade 4096", "hvdpr error 0x10000 0", "hvdpr contact 2", "hvdpr"})
    EXPECT_EQ(Ctl(bad).rfind("error usage:", 0), 0u) << bad;
}

}  // namespace sim_quondpr_test
