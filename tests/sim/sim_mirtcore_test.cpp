// The simulated Mirt board's core: identity pins and bytes per board type,
// the CPU-board and I/O-board FPGA configuration lines, the I/O board's
// test words and the front LEDs, seen through register windows as the
// program sees them.
#include <gtest/gtest.h>

#include "OS/platform/platform.h"
#include "OS/platform/regwin.h"
#include "OS/platform/simboard.h"
#include "sim/sim_models.h"

namespace {

constexpr uint64_t kCoreFpga = 0xE0000000u;
constexpr uint64_t kIo = 0xE0100000u;
constexpr uint64_t kCoreMbar = 0xF0000000u;
constexpr uint32_t kGpio = 0xB00;

class SimMirtCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fpga = zelplat::RegWindow::Open("fpga", kCoreFpga, 0x10000, nullptr);
    io = zelplat::RegWindow::Open("io", kIo, 0x10000, nullptr);
    mbar = zelplat::RegWindow::Open("mbar", kCoreMbar, 0xC000, nullptr);
    ASSERT_TRUE(fpga && io && mbar);
  }
  void TearDown() override {
    zelplat::SimSetFault("fpga", false);
    zelplat::SimSetFault("mirtfpga", false);
    zelplat::SimResetRegisters();
  }
  static void Install(int type) {
    zelplat::SimResetRegisters();
    zelplat::SimBoardInstall(type);
  }
  uint32_t Mbar32(uint32_t off) {
    uint32_t v = 0;
    mbar->Read32(off, &v);
    return v;
  }
  uint8_t Fpga8(uint32_t off) {
    uint8_t v = 0;
    fpga->Read8(off, &v);
    return v;
  }
  // The CPU-board FPGA's lines: nCONFIG pulse, then `bytes` bytes clocked.
  void LoadCpu(unsigned bytes) {
    mbar->Write32(kGpio + 0x10, 0x00);
    mbar->Write32(kGpio + 0x10, 0x20);
    for (unsigned i = 0; i < bytes * 8; ++i) {
      mbar->Write32(kGpio + 0x10, 0x20 | 0x40);
      mbar->Write32(kGpio + 0x10, 0x20);
    }
  }
  bool CpuDone() { return (Mbar32(kGpio + 0x14) & 0x80) && (Mbar32(kGpio + 0x120) & 0x02000000); }

  std::unique_ptr<zelplat::RegWindow> fpga, io, mbar;
};

TEST_F(SimMirtCoreTest, IdentityPinsPerBoardType) {
  struct Case {
    int type;
    uint8_t idByte;   // id byte >> 1 by the board table, << 1
    bool idOnGpio;
  } const cases[] = {{19, 0x00, false}, {25, 0x06, false}, {34, 0x0C, false}, {32, 0x0E, false},
                     {33, 0x10, true},  {35, 0x14, true},  {255, 0xFE, false}, {20, 0x12, false}};
  int const macid = zelplat::Identity().macid;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.type);
    Install(c.type);
    EXPECT_EQ(Mbar32(0x600 + 0x2C) & 0x100, 0x100u);   // carrier
    uint32_t const din = Mbar32(kGpio + 0x14);
    EXPECT_EQ((din >> 16) & 1, c.idOnGpio ? 0u : 1u);
    uint8_t const gpioId = static_cast<uint8_t>(((din >> 8) & 0xF) | (((Mbar32(kGpio + 0x3C) >> 16) & 3) << 4) |
                                                (((din >> 12) & 3) << 6));
    EXPECT_EQ(gpioId, c.idOnGpio ? c.idByte : 0);
    // Byte 1 is the second most significant byte of the big-endian word 0.
    uint32_t word0 = 0;
    ASSERT_TRUE(fpga->Read32(0, &word0));
    EXPECT_EQ((word0 >> 17) & 0x7F, c.idByte >> 1u);
    if (c.type == 25)
      EXPECT_EQ(word0 & 0xFF, macid == 5 ? 0x4u : 0u);
    else if (c.type == 19 || c.type == 34)
      EXPECT_EQ((word0 >> 16) & 1, macid == 5 ? 1u : 0u);
    else
      EXPECT_EQ(word0 & 0x3F, static_cast<uint32_t>(macid));
    // Revision pins.
    uint32_t const wake = Mbar32(kGpio + 0x120);
    int const rev = static_cast<int>(((din >> 26) & 0xC) | ((wake >> 29) & 1) | ((wake >> 27) & 2));
    EXPECT_EQ(rev, zelplat::Identity().revision & 0xF);
  }
  // The generic board has no carrier.
  Install(1);
  EXPECT_EQ(Mbar32(0x600 + 0x2C), 0u);
}

TEST_F(SimMirtCoreTest, CpuFpgaLoadsOncePulsedAndClocked) {
  for (int type : {1, 32}) {
    SCOPED_TRACE(type);
    Install(type);
    EXPECT_FALSE(CpuDone());
    LoadCpu(0);   // pulsed, nothing clocked
    EXPECT_FALSE(CpuDone());
    EXPECT_EQ(Fpga8(4), 0);
    LoadCpu(1);
    EXPECT_TRUE(CpuDone());
    EXPECT_EQ(Fpga8(4), 2);
    EXPECT_EQ(Fpga8(5), 3);
    // A new pulse starts over.
    mbar->Write32(kGpio + 0x10, 0x00);
    EXPECT_FALSE(CpuDone());
    // Clocks before the pulse do not count.
    Install(type);
    for (int i = 0; i < 64; ++i) {
      mbar->Write32(kGpio + 0x10, 0x60);
      mbar->Write32(kGpio + 0x10, 0x20);
    }
    EXPECT_FALSE(CpuDone());
    zelplat::SimSetFault("mirtfpga", true);
    LoadCpu(16);
    EXPECT_FALSE(CpuDone());
    zelplat::SimSetFault("mirtfpga", false);
  }
}

TEST_F(SimMirtCoreTest, IoFpgaThroughBothInterfacesOpensTheTestWords) {
  struct Case {
    int type;
    uint32_t testWord;   // byte offset in the I/O window
    bool parallel;
  } const cases[] = {{25, 1024 + 2 * 254, false}, {22, 512 + 2 * 62, false},
                     {19, 512 + 2 * 62, true},    {34, 2 * 238, false}};
  for (Case const& c : cases) {
    for (bool fault : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.type << (fault ? " fault" : ""));
      Install(c.type);
      zelplat::SimSetFault("fpga", fault);
      for (uint32_t w : {c.testWord, c.testWord + 2}) {
        io->Write16(w, 0x1234);
        uint16_t v = 0;
        io->Read16(w, &v);
        EXPECT_EQ(v, 0xFFFF);
      }
      uint8_t const idle = c.parallel ? 0xA0 : 0x3E;
      fpga->Write8(12, idle);
      fpga->Write8(12, idle | 0x40);
      for (int i = 0; i < 8; ++i) {
        if (c.parallel)
          fpga->Write8(10, 0x5A);
        else
          fpga->Write8(14, 0x7E);
      }
      uint8_t status = 0;
      fpga->Read8(12, &status);
      EXPECT_EQ(status & 0x60, fault ? 0 : 0x60);
      EXPECT_EQ(zelplat::SimIoFpgaLoaded(), !fault);
      // Released, the interface keeps the load.
      fpga->Write8(12, c.parallel ? 0x01 : 0x7F);
      io->Write16(c.testWord, 0x5A5A);
      uint16_t v = 0;
      io->Read16(c.testWord, &v);
      EXPECT_EQ(v, fault ? 0xFFFF : 0x5A5A);
    }
  }
  zelplat::SimSetFault("fpga", false);
  // A new nCONFIG pulse clears the load.
  fpga->Write8(12, 0x3E);
  EXPECT_FALSE(zelplat::SimIoFpgaLoaded());
}

TEST_F(SimMirtCoreTest, LedWordSwitchesTheFrontLeds) {
  for (int type : {1, 22}) {
    SCOPED_TRACE(type);
    Install(type);
    for (int led = 0; led < 8; ++led) zelplat::FrontLedSet(led, 0);
    // LED 2 = 0x4, 3 = 0x8, 4 = 0x1, 5 = 0x2, 6 = 0x40, 7 = 0x80; 0x10 and
    // 0x20 (LEDs 8 and 9) are not shown.
    fpga->Write16(0x10, 0x4 | 0x2 | 0x80 | 0x10);
    EXPECT_EQ(zelplat::SimFrontLeds(), (1u << 2) | (1u << 5) | (1u << 7));
    fpga->Write16(0x10, 0x8 | 0x1 | 0x40);
    EXPECT_EQ(zelplat::SimFrontLeds(), (1u << 3) | (1u << 4) | (1u << 6));
    fpga->Write16(0x10, 0);
    EXPECT_EQ(zelplat::SimFrontLeds(), 0u);
  }
}

}  // namespace
