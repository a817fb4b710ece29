// The simulated board's DSP, driven through its registers alone: what boot
// stream makes it run, and its control verb.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "OS/platform/regwin.h"
#include "OS/platform/simboard.h"
#include "sim/sim_dsp.h"
#include "tests/support/wait_until.h"

namespace {

// Drives the simulated DSP of board type 33 only through register windows, as a program would.
// SetUp opens the MBAR and CPU-board FPGA windows and puts PSC6 in SPI mode with its transmitter
// on. Boot bytes then go out through PSC6, and an FPGA bit holds or releases the DSP. One test
// checks which boot streams leave it running after release; the other drives the "dsp" control
// verb and its stuck mode.
constexpr uint64_t kMbar = 0xF0000000u;
constexpr uint64_t kFpga = 0xE0000000u;
constexpr uint32_t kPsc6 = 0x2C00;

class SimDspTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zelplat::SimResetRegisters();
    ASSERT_TRUE(zelplat::SimBoardInstall(33));
    mbar = zelplat::RegWindow::Open("mbar", kMbar, 0xC000, nullptr);
    fpga = zelplat::RegWindow::Open("fpga", kFpga, 0x10000, nullptr);
    ASSERT_TRUE(mbar && fpga);
    // PSC6 in SPI mode, its pins routed, transmitter on.
    zelplat::SimPoke(kMbar + kPsc6 + 0x40, 4, 0x01008000);
    zelplat::SimPoke(kMbar + 0xB00, 4, 0x700000);
    mbar->Write8(kPsc6 + 0x08, 0x04);
  }
  void TearDown() override { zelplat::SimResetRegisters(); }

  // Release(false) holds the DSP, and while it is held the bytes sent stay in the PSC6 FIFO.
  // Release(true) lets the FIFO drain into the DSP.
  void Release(bool on) {
    if (on)
      fpga->SetBits32(0x58, 0x400);
    else
      fpga->ClearBits32(0x58, 0x400);
  }
  void Send(std::string const& bytes) {
    for (char c : bytes) mbar->Write8(kPsc6 + 0x0C, static_cast<uint8_t>(c));
  }
  // The number of bytes still waiting in the PSC6 transmit FIFO; after a release the test waits
  // for it to fall to 0.
  uint16_t Level() {
    uint16_t v = 0;
    mbar->Read16(kPsc6 + 0x78, &v);
    return v;
  }

  std::unique_ptr<zelplat::RegWindow> mbar, fpga;
};

TEST_F(SimDspTest, RunsOnlyOnAWholeImageAfterRelease) {
  std::string const zeros(2, '\0');
  struct Case {
    const char* name;
    std::string stream;
    bool booted;
  } const cases[] = {
      {"whole image", zeros + "ZDSP00000004" + std::string("\0\1\2\3", 4), true},
      {"empty payload", zeros + "ZDSP00000000", true},
      {"last byte missing", zeros + "ZDSP00000004" + std::string("\0\1\2", 3), false},
      {"wrong key", zeros + "ZDSQ00000000", false},
      {"length not hexadecimal", zeros + "ZDSP0000000g", false},
  };
  // Each case holds the DSP and empties the FIFO first. The check that the DSP has not booted
  // before release shows that holding also undoes a boot from the case before.
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Release(false);
    mbar->Write8(kPsc6 + 0x08, 0x30);   // empties the FIFO
    mbar->Write8(kPsc6 + 0x08, 0x04);
    Send(c.stream);
    EXPECT_EQ(Level(), c.stream.size()) << "nothing leaves while the DSP is held";
    EXPECT_FALSE(zelplat::SimDspBooted());
    Release(true);
    ASSERT_TRUE(zeltest::WaitUntil([&] { return Level() == 0; }));
    EXPECT_EQ(zelplat::SimDspBooted(), c.booted);
    uint32_t word = 0;
    fpga->Read32(0x58, &word);
    // Bit 0x2 of FPGA word 0x58 reads clear exactly when the model booted.
    EXPECT_EQ((word & 0x2) == 0, c.booted) << "status bit of a running DSP";
  }
}

TEST_F(SimDspTest, ControlVerb) {
  EXPECT_EQ(zelplat::SimControl("dsp state"), "ok booted 0 held 1 fifo 0");
  // A FIFO setting of 0 stops the FIFO from draining, so the four bytes sent after release stay
  // counted.
  EXPECT_EQ(zelplat::SimControl("dsp fifo 0"), "ok");
  Release(true);
  Send("ZDSP");
  EXPECT_EQ(zelplat::SimControl("dsp state"), "ok booted 0 held 0 fifo 4") << "the FIFO stalls";
  EXPECT_EQ(zelplat::SimControl("dsp boot"), "ok");
  EXPECT_TRUE(zelplat::SimDspBooted());
  EXPECT_EQ(zelplat::SimControl("dsp mode stuck"), "ok");
  // The mode and fifo settings take only words the model knows; any other word gets a reply
  // starting with "error".
  EXPECT_EQ(zelplat::SimControl("dsp mode loud").rfind("error", 0), 0u);
  EXPECT_EQ(zelplat::SimControl("dsp fifo fast").rfind("error", 0), 0u);
  // Stuck: a transfer never ends.
  fpga->Write16(0x48, 3);
  // In stuck mode the transfer started here stays busy, so its status at 0x206 keeps reading 0x1.
  fpga->Write32(0x200, 0x30000);
  uint16_t st = 0;
  fpga->Read16(0x206, &st);
  EXPECT_EQ(st, 0x1);
}

}  // namespace
