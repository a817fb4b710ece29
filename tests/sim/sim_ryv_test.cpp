// The simulated RYV board's DSP on the dual-port RAM, driven through the
// CPU-board window alone.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "OS/platform/regwin.h"
#include "OS/platform/simboard.h"
#include "tests/sim/dpr_fixture.h"
#include "sim/sim_dsp.h"
#include "tests/support/wait_until.h"

namespace sim_ryv_test {

// Fixture for board type 33.
class SimRyvTest : public simtest::SimDprTest<33> {
 protected:
  // Word k of channel n, with channels in blocks of 58 words from word 24: Ch(2, 35) is 24 + 58 +
  // 35 = 117.
  static unsigned Ch(unsigned n, unsigned k) { return 24 + 58 * (n - 1) + k; }
};

TEST_F(SimRyvTest, DspAnswersOnlyOnceItRuns) {
  EXPECT_EQ(Rd(8), 0);
  Wr(14, 21);
  Wr(15, 1);
  // Before the boot the request written to words 14 and 15 is left pending and word 6144 stays 0.
  EXPECT_EQ(Rd(15), 1);
  EXPECT_EQ(Rd(6144), 0);
  zelplat::SimDspForceBoot();
  EXPECT_EQ(Rd(8), 0x55AA);
  Wr(15, 1);
  EXPECT_EQ(Rd(15), 0);
  EXPECT_EQ(Rd(6144), 0x5631);
  EXPECT_EQ(Rd(6145), 0x5259);
  // Word 7 is polled until it grows, since the running DSP changes it over time.
  EXPECT_TRUE(zeltest::WaitUntil([&] { return Rd(7) > 0; }));
}

TEST_F(SimRyvTest, BoardPowerIsGoodUnlessTheFaultIsSet) {
  uint32_t v = 0;
  ASSERT_TRUE(fpga->Read32(0x20, &v));
  EXPECT_EQ(v & 0x20000, 0x20000u);
  zelplat::SimSetFault("ryvpower", true);
  ASSERT_TRUE(fpga->Read32(0x20, &v));
  // The fault is cleared before the check, so a failed expectation cannot leave it set for later
  // tests.
  zelplat::SimSetFault("ryvpower", false);
  EXPECT_EQ(v & 0x20000, 0u);
}

TEST_F(SimRyvTest, MotorDriversAnswerTheHandshakeAndRetryOnDemand) {
  EXPECT_EQ(zelplat::SimControl("ryv retries 1"), "ok");
  Wr(256, 177);
  // With one retry set, the first handshake answers 140 and sets bit 0x80 of word 268; the second
  // answers 140 with the bit clear.
  EXPECT_EQ(Rd(256), 140);
  EXPECT_EQ(Rd(268) & 0x80, 0x80);
  Wr(256, 49);
  EXPECT_EQ(Rd(256), 140);
  EXPECT_EQ(Rd(268) & 0x80, 0);
}

TEST_F(SimRyvTest, FlashKeepsWhatIsWrittenAndReportsABadChecksumOnDemand) {
  zelplat::SimDspForceBoot();
  Wr(14, 21);
  Wr(15, 1);
  EXPECT_EQ(Rd(6) & 0x2, 0);
  Wr(6144 + 10, 0xBEEF);
  // Request 22 stores the window; clearing word 6154 and then asking for request 21 shows the
  // value came back from flash.
  Wr(14, 22);
  Wr(15, 1);
  Wr(6144 + 10, 0);
  EXPECT_EQ(zelplat::SimControl("ryv badsum 1"), "ok");
  Wr(14, 21);
  Wr(15, 1);
  EXPECT_EQ(Rd(6144 + 10), 0xBEEF);
  EXPECT_EQ(Rd(6) & 0x2, 0x2);
  // Two flash reads were made: one before the store and one after it.
  EXPECT_EQ(zelplat::SimControl("ryv state"), "ok booted 1 flashreads 2");
  // The read-flash request is taken at once.
  Wr(4, 1);
  EXPECT_EQ(Rd(4), 0);
}

TEST_F(SimRyvTest, RunningDspGivesSupplyPressureAndAFlowScaleUntilOneIsWritten) {
  EXPECT_EQ(Rd(10), 0);
  EXPECT_EQ(Rd(Ch(2, 35)), 0);
  zelplat::SimDspForceBoot();
  EXPECT_EQ(Rd(10), 96);            // 6 bar in 1/16 bar
  for (unsigned n = 1; n <= 3; ++n) EXPECT_EQ(Rd(Ch(n, 35)), 800) << n;
  Wr(Ch(2, 35), 500);
  EXPECT_EQ(Rd(Ch(2, 35)), 500);
}

TEST_F(SimRyvTest, FaultsFromPowerOn) {
  // Checksum: the first flash read already reports it.
  zelplat::SimSetFault("ryvbadsum", true);
  // Installing the board again while the fault is set makes it hold from power-on; the model keeps
  // it after the setting is cleared.
  ASSERT_TRUE(zelplat::SimBoardInstall(33));
  zelplat::SimSetFault("ryvbadsum", false);
  zelplat::SimDspForceBoot();
  Wr(14, 21);
  Wr(15, 1);
  EXPECT_EQ(Rd(6) & 0x2, 0x2);
  // Drivers that never answer, drivers that always ask for a retry.
  zelplat::SimSetFault("ryvdrivers", true);
  Wr(256, 177);
  // No driver answers, so the written word stays as it was.
  EXPECT_EQ(Rd(256), 177);
  zelplat::SimSetFault("ryvdrivers", false);
  zelplat::SimSetFault("ryvretry", true);
  for (int i = 0; i < 3; ++i) {
    Wr(256, 177);
    EXPECT_EQ(Rd(256), 140);
    EXPECT_EQ(Rd(268) & 0x80, 0x80);
  }
  zelplat::SimSetFault("ryvretry", false);
}

TEST_F(SimRyvTest, PressureAndFlowFollowTheValve) {
  zelplat::SimDspForceBoot();
  Wr(Ch(2, 1), 5);
  Wr(Ch(2, 3), 80);   // 5 bar
  EXPECT_TRUE(zeltest::WaitUntil([&] { return Rd(Ch(2, 7)) >= 78; }));
  EXPECT_GT(Rd(Ch(2, 6)), 700);
  // With the valve shut the pressure falls back near zero, and channel 1, never opened, stays at
  // zero.
  Wr(Ch(2, 1), 2);   // shut
  EXPECT_TRUE(zeltest::WaitUntil([&] { return Rd(Ch(2, 7)) <= 2; }));
  EXPECT_EQ(Rd(Ch(1, 7)), 0);
}

}  // namespace sim_ryv_test
