// Bring-up of the high-voltage controller boards QUON-02 (variant 0) and
// QUON-02B (variant 1) against the simulated board: the DSP boot with its
// liveness tests and retries, the dual-port RAM, the order of the telegram
// block's selection, and the reset handler.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "OS/platform/regwin.h"
#include "OS/platform/simboard.h"
#include "Zel4Drv/Bsp/mirtwin.h"
#include "Zel4Drv/Mirt/bringup.h"
#include "sim/sim_dsp.h"
#include "sysutil/USERCMD/reset.h"
#include "sysutil/USERCMD/stdcmds.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/stepped_clock.h"

namespace bringup_quon_test {

constexpr uint64_t kFpga = 0xE0000000u;
constexpr uint64_t kDpr = kFpga + 0x4000;

uint32_t Peek(uint64_t phys, unsigned width) {
  uint32_t v = 0;
  zelplat::SimPeek(phys, width, &v);
  return v;
}

size_t Count(std::string const& text, std::string const& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class QuonBringUpTest : public ScratchDirTest {
 protected:
  void TearDown() override {
    zelplat::SimSetFault("dsp", false);
    zelplat::SimResetRegisters();
    ScratchDirTest::TearDown();
  }

  // The simulated board of the variant, the images in the working
  // directory; the DSP drains its FIFO at once, so that the load does not
  // depend on real time while the clock is stepped.
  void Board(int variant) {
    zelplat::SimResetRegisters();
    ASSERT_TRUE(zelplat::SimBoardInstall(variant == 0 ? 32 : 35));
    ASSERT_NE(MirtFpgaInterface::Instance().GetMirtFpgaMemMap(), nullptr);
    zelplat::SimDspSetFifoRate(1000000000u);
    std::string const payload(600, '\x5A');
    for (const char* image : {"quon02dsp.bin", "quon02Adsp.bin"})
      zeltest::WriteFile(image, "ZDSP00000258" + payload);
    zeltest::WriteFile("QUON_TOP.rbf", std::string(100, '\x77'));
  }

  // Runs the bring-up with the clock stepped; its output in `out`.
  int Run(int variant) {
    int result = -1;
    testing::internal::CaptureStdout();
    zeltest::RunStepped([&] { result = Quon02IoInit(variant); });
    out = testing::internal::GetCapturedStdout();
    return result;
  }

  std::string out;
};

TEST_F(QuonBringUpTest, BothVariantsBootTheirDspAndComeUp) {
  struct Case {
    int variant;
    uint16_t select;   // the CPU-board word 36 at the end
  } const cases[] = {
      {0, 3},   // the telegram block, selected after the bring-up's own write of 2
      {1, 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.variant);
    Board(c.variant);
    // Left-overs in the RAM's control words and beyond them.
    zelplat::SimPoke(kDpr + 2 * 3, 2, 0x1234);
    zelplat::SimPoke(kDpr + 2 * 255, 2, 0x1234);
    zelplat::SimPoke(kDpr + 2 * 256, 2, 0x5678);
    ASSERT_EQ(Run(c.variant), 1) << out;
    EXPECT_EQ(Count(out, " - loading dsp image..."), 1u) << out;
    EXPECT_EQ(out.find("retry no"), std::string::npos) << out;
    EXPECT_TRUE(zelplat::SimDspBooted());
    EXPECT_FALSE(zelplat::SimDspHeld());
    EXPECT_EQ(Peek(kFpga + 0x48, 2), c.select);
    if (c.variant == 1) {
      EXPECT_NE(out.find("Loading fpga file QUON_TOP.rbf"), std::string::npos) << out;
      EXPECT_EQ(Peek(kDpr + 2 * 3, 2), 0u) << "control words cleared";
      EXPECT_EQ(Peek(kDpr + 2 * 255, 2), 0u) << "control words cleared";
      EXPECT_NE(Peek(kDpr + 2 * 256, 2), 0x5678u) << "the DSP writes its ADC words";
      EXPECT_EQ(MapMemList::Lookup("QuonDpr"), reinterpret_cast<void*>(uintptr_t{0xE0004000}));
    }
  }
}

TEST_F(QuonBringUpTest, DspThatDoesNotComeUpIsTriedFiveTimesAndLeftInReset) {
  struct Case {
    const char* name;
    int variant;
    const char* fault;       // ZEL_SIM_FAULT word, or null
    const char* control;     // control line, or null
  } const cases[] = {
      {"QUON-02, DSP never boots", 0, "dsp", nullptr},
      {"QUON-02B, DSP never boots", 1, "dsp", nullptr},
      {"QUON-02B, DSP answers state 11", 1, nullptr, "hvdpr bootstate 11"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Board(c.variant);
    if (c.fault) zelplat::SimSetFault(c.fault, true);
    if (c.control) {
      ASSERT_EQ(zelplat::SimControl(c.control), "ok");
    }
    EXPECT_EQ(Run(c.variant), 0) << out;
    zelplat::SimSetFault("dsp", false);
    EXPECT_EQ(Count(out, " - loading dsp image..."), 5u) << out;
    size_t at = 0;
    // A retry line between attempts: four of them.
    for (int n = 1; n <= 4; ++n) {
      at = out.find("\n retry no " + std::to_string(n) + ":\n", at);
      EXPECT_NE(at, std::string::npos) << "retry " << n << "\n" << out;
    }
    EXPECT_EQ(out.find("retry no 5"), std::string::npos) << out;
    std::string const last = "Failed to download image. Unable to boot DSP\n";
    ASSERT_GE(out.size(), last.size());
    EXPECT_EQ(out.substr(out.size() - last.size()), last) << out;
    EXPECT_TRUE(zelplat::SimDspHeld());
  }
}

TEST_F(QuonBringUpTest, QuonBWithoutItsFpgaImageStopsBeforeTheDsp) {
  Board(1);
  std::remove("QUON_TOP.rbf");
  EXPECT_EQ(Run(1), 0);
  EXPECT_EQ(out.find(" - loading dsp image..."), std::string::npos) << out;
}

TEST_F(QuonBringUpTest, BoardResetHoldsTheDsp) {
  Board(1);
  ASSERT_EQ(Run(1), 1) << out;
  ASSERT_FALSE(zelplat::SimDspHeld());
  zeltest::RunStepped([] { ResetSystem(0); });
  EXPECT_TRUE(zelplat::SimDspHeld());
}

}  // namespace bringup_quon_test
