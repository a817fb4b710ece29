// The I/O boards' FPGA windows: where each area lies in the physical address
// space and in which byte order its words are, the window sizes, the names
// in the memory-map list and the "FPGA loaded" test pattern.
//
// The register memory is plain simulated memory (SimResetRegisters): a word
// written reads back, so the loaded test passes; a hook that makes a test
// word read 0xFFFF plays an I/O board whose FPGA holds no image.
#include "Zel4Drv/Mirt/IoBoard/iofpga.h"

#include <gtest/gtest.h>

#include <functional>

#include "OS/platform/regwin.h"
#include "OS/platform/simboard.h"
#include "sysutil/USERCMD/stdcmds.h"

// A named namespace: the test files of a folder share unity batches.
namespace iofpga_test {

using zelplat::SimPeek;

class IoFpgaTest : public ::testing::Test {
 protected:
  void SetUp() override { zelplat::SimResetRegisters(); }
  void TearDown() override { zelplat::SimResetRegisters(); }

  static uint32_t PeekByte(uint64_t phys) {
    uint32_t v = 0xDEAD;
    EXPECT_TRUE(SimPeek(phys, 1, &v)) << std::hex << phys;
    return v;
  }
};

struct AreaCase {
  const char* what;
  std::function<FpgaArea()> area;
  uint64_t phys;       // physical address of the area's word 0
  unsigned lastWord;   // last word inside the window
};

const AreaCase kAreas[] = {
    {"Gwin DpDiv", [] { return GwinFpgaInterface::Instance().DpDiv(); }, 0xE0100000, 1023},
    {"Gwin DpInput", [] { return GwinFpgaInterface::Instance().DpInput(); }, 0xE0100200, 767},
    {"Gwin DpOutput", [] { return GwinFpgaInterface::Instance().DpOutput(); }, 0xE0100400, 511},
    {"Gwin DpIo", [] { return GwinFpgaInterface::Instance().DpIo(); }, 0xE0004000, 255},
    {"Losk04 DpIo", [] { return Losk04FpgaInterface::Instance().DpIo(); }, 0xE0100000, 32767},
    {"Losk04 DpInput", [] { return Losk04FpgaInterface::Instance().DpInput(); }, 0xE0100100, 32767 - 128},
    {"Losk04 DpOutput", [] { return Losk04FpgaInterface::Instance().DpOutput(); }, 0xE0100200, 32767 - 256},
    {"Losk04 DpSpi", [] { return Losk04FpgaInterface::Instance().DpSpi(); }, 0xE01002E0, 32767 - 368},
    {"Tirv02 DigIo", [] { return Tirv02FpgaInterface::Instance().DigIo(); }, 0xE0100000, 32767},
    {"Tirv02 DpInput", [] { return Tirv02FpgaInterface::Instance().DpInput(); }, 0xE0100100, 32767 - 128},
    {"Tirv02 DpOutput", [] { return Tirv02FpgaInterface::Instance().DpOutput(); }, 0xE0100200, 32767 - 256},
    {"Mesk01 DpIo", [] { return Mesk01FpgaInterface::Instance().DpIo(); }, 0xE0100000, 32767},
    {"Mesk01 DpSpi", [] { return Mesk01FpgaInterface::Instance().DpSpi(); }, 0xE01001E0, 32767 - 240},
};

TEST_F(IoFpgaTest, AreasLieAtTheirPhysicalAddressesInBoardByteOrder) {
  for (const AreaCase& c : kAreas) {
    SCOPED_TRACE(c.what);
    const FpgaArea a = c.area();
    ASSERT_TRUE(a);
    // Word 5 of the area: the high byte first, at the lower address.
    ASSERT_TRUE(a.Write16(5, 0x12A4));
    EXPECT_EQ(PeekByte(c.phys + 10), 0x12u);
    EXPECT_EQ(PeekByte(c.phys + 11), 0xA4u);
    // The port view of the same word.
    EXPECT_EQ(a.Word(5).Read(), 0x12A4);
    // The window ends where the board's window ends.
    EXPECT_TRUE(a.Write16(c.lastWord, 1));
    EXPECT_FALSE(a.Write16(c.lastWord + 1, 1));
  }
}

TEST_F(IoFpgaTest, WindowsAreNamedInTheMemoryMapList) {
  // Made on first use, so the windows exist once the interfaces do.
  GwinFpgaInterface::Instance();
  Losk04FpgaInterface::Instance();
  Tirv02FpgaInterface::Instance();
  Mesk01FpgaInterface::Instance();
  struct {
    const char* name;
    uintptr_t phys;
  } const names[] = {
      {"Tirv01FpgaDpBase", 0xE0100000}, {"Tirv01FpgaIoBase", 0xE0004000}, {"LoskFpgaBase", 0xE0100000},
      {"Tirv02FpgaBase", 0xE0100000},   {"MeskFpgaBase", 0xE0100000},
  };
  for (const auto& n : names)
    EXPECT_EQ(reinterpret_cast<uintptr_t>(MapMemList::Lookup(n.name)), n.phys) << n.name;
}

struct LoadedCase {
  const char* what;
  std::function<bool()> loaded;
  uint64_t word1, word2;   // physical addresses of the two test words
};

const LoadedCase kLoaded[] = {
    {"Gwin", [] { return GwinFpgaInterface::Instance().FpgaLoaded(); }, 0xE0100400 + 2 * 254,
     0xE0100400 + 2 * 255},
    {"Losk04", [] { return Losk04FpgaInterface::Instance().FpgaLoaded(); }, 0xE0100200 + 2 * 62,
     0xE0100200 + 2 * 63},
    {"Tirv02", [] { return Tirv02FpgaInterface::Instance().FpgaLoaded(); }, 0xE0100200 + 2 * 62,
     0xE0100200 + 2 * 63},
    {"Mesk01", [] { return Mesk01FpgaInterface::Instance().FpgaLoaded(); }, 0xE0100000 + 2 * 238,
     0xE0100000 + 2 * 239},
};

TEST_F(IoFpgaTest, LoadedWhenBothTestWordsHoldThePattern) {
  for (const LoadedCase& c : kLoaded) {
    SCOPED_TRACE(c.what);
    zelplat::SimResetRegisters();
    EXPECT_TRUE(c.loaded());
    // The pattern went to the two words, high byte first.
    EXPECT_EQ(PeekByte(c.word1), 0x5Au);
    EXPECT_EQ(PeekByte(c.word2), 0xA5u);
    EXPECT_EQ(PeekByte(c.word2 + 1), 0xA5u);
  }
}

TEST_F(IoFpgaTest, NotLoadedWhenEitherTestWordReadsLikeAnEmptyFpga) {
  zelplat::RegHook empty;
  empty.onRead = [](uint32_t) { return 0xFFFFu; };
  for (const LoadedCase& c : kLoaded) {
    for (uint64_t word : {c.word1, c.word2}) {
      SCOPED_TRACE(c.what);
      SCOPED_TRACE(word);
      zelplat::SimResetRegisters();
      ASSERT_TRUE(zelplat::SimSetRegHook(word, 2, empty));
      EXPECT_FALSE(c.loaded());
    }
  }
}

}  // namespace iofpga_test
