// The board support over the simulated board's registers: board table,
// identity pins, MAC id rules, front LEDs, serial number, memory and clock,
// reset, and what it hands to the shell.
//
// Expected values come from the board's wiring: the board-id byte is byte 1
// of the CPU-board FPGA (the second most significant byte of the big-endian
// 32-bit word 0), the address switches are that word's low six bits.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OS/platform/platform.h"
#include "OS/platform/regwin.h"
#include "OS/platform/simboard.h"
#include "Zel4Drv/Bsp/bsp.h"
#include "Zel4Drv/Bsp/mirtwin.h"
#include "sysutil/USERCMD/reset.h"
#include "sysutil/USERCMD/stdcmds.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/shell_line.h"

namespace {

constexpr uint64_t kFpga = 0xE0000000u;
constexpr uint64_t kGpio = 0xF0000B00u;

void WriteFile(std::string const& path, std::string const& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A board of the given type with a small CPU-board image in the working
// directory; the board support is started by each test when its registers
// are as it wants them.
class BspTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.WorkIn());
    WriteFile("MIRT_TOP.rbf", std::string(40, '\x5A'));
    unsetenv("ZEL_SIM_CPUINFO");
    unsetenv("ETHADDRESS");
  }
  void TearDown() override {
    zelplat::SimSetFault("mirtfpga", false);
    dir.Leave();
  }
  void Board(int type) {
    zelplat::SimResetRegisters();
    zelplat::SimBoardInstall(type);
  }
  // Starts the board support; its standard output.
  std::string Init() {
    testing::internal::CaptureStdout();
    linux_bsp_init();
    return testing::internal::GetCapturedStdout();
  }
  static uint32_t Peek(uint64_t phys, unsigned width) {
    uint32_t v = 0;
    zelplat::SimPeek(phys, width, &v);
    return v;
  }
  ScratchDir dir;
};

bool LoadedCpuImage(std::string const& out) {
  return out.find("Loading fpga file MIRT_TOP.rbf") != std::string::npos;
}

TEST_F(BspTest, BoardTableFromTheFpgaOrTheGpioPins) {
  struct Case {
    int simType;
    int type;
    char const* name;
    bool idFromFpga;
    uint32_t carrierControl;   // CPU-board FPGA word at byte 0x14 after init
  } const cases[] = {
      {19, 19, "TIRV-03", true, 0x4},     {21, 21, "NESH-03", true, 0x4},
      {22, 22, "LOSK-05", true, 0x4},     {25, 25, "TIRV-01", true, 0xC00C},
      {17, 17, "WEMB-03", true, 0x4},     {26, 26, "FRAD", true, 0x4},
      {34, 34, "MESK-02", true, 0x4},     {32, 32, "QUON-02", true, 0x4},
      {33, 33, "RYV", false, 0},          {35, 35, "QUON-02B", false, 0},
      {255, 255, "TESTADAPTER", true, 0x4},
      {20, 0, "Undefined", true, 0x4},   // a carrier whose id is in no row
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.simType);
    Board(c.simType);
    std::string const out = Init();
    EXPECT_TRUE(BspCarrierPresent());
    EXPECT_EQ(BspFpgaIdFlag(), c.idFromFpga);
    EXPECT_EQ(linux_bsp_board_type(), c.type);
    EXPECT_STREQ(linux_bsp_board_name(), c.name);
    EXPECT_STREQ(BspBoardTypeName(c.type), c.name);
    // The boards with the id on GPIO pins (id bytes 0x10 and 0x14) load
    // their own image into the CPU-board FPGA later.
    EXPECT_EQ(LoadedCpuImage(out), c.idFromFpga) << out;
    EXPECT_EQ(Peek(kFpga + 0x14, 4), c.carrierControl);
  }
  EXPECT_STREQ(BspBoardTypeName(1), "Undefined");
}

TEST_F(BspTest, GpioIdOnlyWhenTheFpgaIdFlagIsClear) {
  Board(33);
  // The FPGA's id byte says TIRV-01, the pins say RYV: the pins count.
  zelplat::SimPoke(kFpga + 1, 1, 0x06);
  Init();
  EXPECT_EQ(linux_bsp_board_type(), 33);
  // Id byte 0x12 (index 9) lies between the two boards that skip the load.
  Board(33);
  zelplat::SimPokeBits(kGpio + 0x14, 4, 0x3F00, 0x0200);
  zelplat::SimPokeBits(kGpio + 0x3C, 4, 0x30000, 0x10000);
  std::string const out = Init();
  EXPECT_EQ(linux_bsp_board_type(), 0);
  EXPECT_TRUE(LoadedCpuImage(out));
}

TEST_F(BspTest, NoCarrierBoard) {
  Board(1);
  std::string const out = Init();
  EXPECT_FALSE(BspCarrierPresent());
  EXPECT_EQ(linux_bsp_board_type(), 0);
  EXPECT_STREQ(linux_bsp_board_name(), "Undefined");
  EXPECT_EQ(linux_bsp_devnet_macid(), 1);
  EXPECT_NE(out.find("Loading fpga file MIRT_TOP.rbf - programming"), std::string::npos) << out;
  EXPECT_NE(out.find(" (Version 2.3) OK\n"), std::string::npos) << out;
}

TEST_F(BspTest, RevisionFromDataInAndWakeUpPins) {
  struct Case {
    uint32_t dataIn;
    uint32_t wakeIn;
    int revision;
  } const cases[] = {
      {0, 0, 0},
      {0, 0x20000000, 1},
      {0, 0x10000000, 2},
      {0x10000000, 0, 4},
      {0x20000000, 0, 8},
      {0x30000000, 0x30000000, 15},
      {0xCFFFFFFF, 0xC7FFFFFF, 0},   // the other bits count for nothing
  };
  for (Case const& c : cases) {
    Board(32);
    zelplat::SimPoke(kGpio + 0x14, 4, c.dataIn | 0x10000);
    zelplat::SimPoke(kGpio + 0x120, 4, c.wakeIn);
    Init();
    EXPECT_EQ(linux_bsp_board_revision(), c.revision) << std::hex << c.dataIn << " " << c.wakeIn;
  }
}

TEST_F(BspTest, MacIdFromSelectBitOrSwitches) {
  struct Case {
    int type;
    uint8_t idByte;
    uint8_t switchByte;   // low byte of the 32-bit word 0
    int macid;
  } const cases[] = {
      {25, 0x06, 0x04, 5}, {25, 0x06, 0x3B, 6},   // TIRV-01: bit 0x4 of word 0
      {19, 0x01, 0x00, 5}, {19, 0x00, 0x05, 6},   // TIRV-03: bit 0 of the id byte
      {34, 0x0D, 0x00, 5}, {34, 0x0C, 0x3F, 6},   // MESK-02 likewise
      {32, 0x0E, 0x2A, 42}, {32, 0x0E, 0xEA, 42},  // switches: the low six bits
      {255, 0xFE, 0x00, 0},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << " " << int(c.idByte) << " " << int(c.switchByte));
    Board(c.type);
    zelplat::SimPoke(kFpga + 1, 1, c.idByte);
    zelplat::SimPoke(kFpga + 3, 1, c.switchByte);
    Init();
    EXPECT_EQ(linux_bsp_board_type(), c.type);
    EXPECT_EQ(linux_bsp_devnet_macid(), c.macid);
  }
}

TEST_F(BspTest, MacIdFromTheConfigurationFile) {
  Board(32);
  zelplat::SimPoke(kFpga + 3, 1, 9);
  // The first matching line is out of range: reported, the scan goes on.
  // A number beyond an int is reported as written, not wrapped to 1.
  WriteFile("devicenet.ini",
            "# node\n can1.macid = 64\ncan0.macid = 3\n can1.macid = -2\ncan1.macid = 4294967297\ncan1.macid=7\n");
  Init();
  testing::internal::CaptureStdout();
  EXPECT_EQ(linux_bsp_devnet_macid(), 7);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Invalid value (64) for can1.macid in devicenet.ini \n"
            "Invalid value (-2) for can1.macid in devicenet.ini \n"
            "Invalid value (4294967297) for can1.macid in devicenet.ini \n"
            "can1.macid=7 read from devicenet.ini\n");
  // Kept: the file is not read again.
  WriteFile("devicenet.ini", "can1.macid = 0x21\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(linux_bsp_devnet_macid(), 7);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  // A file that names no valid id is tried once; the switches answer.
  // The rest of an overlong line is no line of its own.
  WriteFile("devicenet.ini", "can1.macid = 99\n" + std::string(120, 'x') + " can1.macid = 4\n");
  Init();
  testing::internal::CaptureStdout();
  EXPECT_EQ(linux_bsp_devnet_macid(), 9);
  WriteFile("devicenet.ini", "can1.macid = 4\n");
  EXPECT_EQ(linux_bsp_devnet_macid(), 9);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid value (99) for can1.macid in devicenet.ini \n");
}

TEST_F(BspTest, FrontLedsOnTheLedWord) {
  struct Case {
    int led;
    uint16_t bit;
  } const cases[] = {{2, 0x4}, {3, 0x8}, {4, 0x1}, {5, 0x2}, {6, 0x40}, {7, 0x80}, {8, 0x10}, {9, 0x20}};
  for (int type : {32, 1}) {   // the CPU-board window, or the Stov window's word
    SCOPED_TRACE(type);
    Board(type);
    Init();
    zelplat::SimPoke(kFpga + 0x10, 2, 0x0100);
    for (Case const& c : cases) {
      EXPECT_EQ(BspLedSet(c.led, 1), 0);
      EXPECT_EQ(Peek(kFpga + 0x10, 2), 0x0100u | c.bit) << c.led;
      EXPECT_EQ(BspLedSet(c.led, 0), 0);
      EXPECT_EQ(Peek(kFpga + 0x10, 2), 0x0100u) << c.led;
    }
    for (int led : {-1, 0, 1, 10})
      EXPECT_EQ(linux_bsp_ledset(led, 1), -1) << led;
    EXPECT_EQ(Peek(kFpga + 0x10, 2), 0x0100u);
  }
}

TEST_F(BspTest, SerialFromTheEthernetAddress) {
  struct Case {
    char const* eth;
    uint32_t serial;
  } const cases[] = {
      {"02:00:00:12:34:56", 0x00123456},
      {"02:00:ab:12:34:56", 0xAB123456},
      {"12:34:56", 0x56000000},                  // missing fields are 0
      {"0002:0000:0012:0034:0056", 0x12340000},  // only the first 20 characters
  };
  Board(32);
  for (Case const& c : cases) {
    setenv("ETHADDRESS", c.eth, 1);
    Init();
    EXPECT_EQ(linux_bsp_board_serial(), c.serial) << c.eth;
    // Cached.
    setenv("ETHADDRESS", "02:00:00:00:00:01", 1);
    EXPECT_EQ(linux_bsp_board_serial(), c.serial) << c.eth;
  }
  // None: 0, asked again next time.
  unsetenv("ETHADDRESS");
  Init();
  EXPECT_EQ(linux_bsp_board_serial(), 0u);
  setenv("ETHADDRESS", "02:00:00:00:00:01", 1);
  EXPECT_EQ(linux_bsp_board_serial(), 1u);
  unsetenv("ETHADDRESS");
}

TEST_F(BspTest, MemoryAndClockFromCpuInfo) {
  struct Case {
    char const* text;
    uint32_t ramsize;
    uint32_t cpuspeed;
  } const cases[] = {
      {"processor\t: 0\nclock\t\t: 396.000000MHz\nmemory\t\t: 128M\n", 128u << 20, 396000000u},
      {"MEMORY : 2 GB\nClock : 1.5 ghz\n", 2048u << 20, 1500000000u},
      {"memory : 512 kB\nclock : 33333 kHz\n", 512u << 10, 33333000u},
      {"memory : 12 bytes\nclock : 400\n", 0, 0},   // units that do not scale
      {"cpu : e300c4\n", 0, 0},                      // no such lines
  };
  Board(32);
  for (Case const& c : cases) {
    setenv("ZEL_SIM_CPUINFO", c.text, 1);
    Init();
    EXPECT_EQ(linux_bsp_ramsize(), c.ramsize) << c.text;
    EXPECT_EQ(linux_bsp_cpuspeed(), c.cpuspeed) << c.text;
    EXPECT_EQ(linux_bsp_ramstart(), 0u);
  }
  unsetenv("ZEL_SIM_CPUINFO");
}

TEST_F(BspTest, PscBlocksOneToSix) {
  EXPECT_FALSE(Psc::Instance().GetPscRegs(0));
  EXPECT_FALSE(Psc::Instance().GetPscRegs(7));
  EXPECT_EQ(Psc::Instance().GetPscRegs(1).offset, 0x2000u);
  EXPECT_EQ(Psc::Instance().GetPscRegs(5).offset, 0x2800u);
  EXPECT_EQ(Psc::Instance().GetPscRegs(6).offset, 0x2C00u);
}

TEST_F(BspTest, StovFpgaAliveWhenItKeepsTheTestWordsAndItsCountersMove) {
  // Word 259 counts on its own in a configured FPGA; a dead one reads all
  // ones whatever is written.
  struct Case {
    bool counting;
    bool dead;
    int alive;
  } const cases[] = {{true, false, 1}, {false, false, 0}, {true, true, 0}};
  for (Case const& c : cases) {
    zelplat::SimResetRegisters();
    auto counter = std::make_shared<uint32_t>(0);
    if (c.counting) {
      zelplat::RegHook h;
      h.onRead = [counter](uint32_t) { return ++*counter & 0xFFFF; };
      zelplat::SimSetRegHook(kFpga + 2 * 259, 2, h);
    }
    if (c.dead) {
      zelplat::RegHook h;
      h.onRead = [](uint32_t) { return 0xFFFFu; };
      zelplat::SimSetRegHook(kFpga + 2 * 93, 2, h);
      zelplat::SimSetRegHook(kFpga + 2 * 94, 2, h);
    }
    EXPECT_EQ(StovFpgaInterface::Instance().FpgaLoaded(), c.alive) << c.counting << c.dead;
  }
}

TEST_F(BspTest, VerShowsTheBoardSupportOnceStarted) {
  Board(32);
  Init();
  VersionCmdInit();
  FILE* out = tmpfile();
  ASSERT_NE(out, nullptr);
  zeltest::RunLine("ver", nullptr, out);
  rewind(out);
  std::string text;
  char buf[256];
  while (fgets(buf, sizeof buf, out)) text += buf;
  fclose(out);
  EXPECT_NE(text.find("\t** Bsp Type     : MirtBsp v1.0\n"), std::string::npos) << text;
}

void WarmReset() {
  linux_bsp_init();
  BspResetEnable();
  ResetSystem(1);
  _exit(0);   // not reached
}

int handlerCalls = 0;
void CountReset(int reason) { handlerCalls += 1 + reason; }

// Before any test installs the board's handler in this process.
TEST_F(BspTest, WarmResetEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, getenv("ZEL_UNDER_QEMU") ? "fast" : "threadsafe");
  Board(32);
  EXPECT_EXIT(WarmReset(), testing::ExitedWithCode(12), "");
  // An empty chain: the handler installed at its end is the only link.
  EXPECT_EXIT(
      {
        EXPECT_NE(ResetHandlerInstall(CountReset, 1), nullptr);
        ResetSystem(4);
        _exit(handlerCalls);
      },
      testing::ExitedWithCode(5), "");
}

TEST_F(BspTest, ColdResetRunsReboot) {
  Board(32);
  Init();
  BspResetEnable();
  zelplat::ClearRecorded();
  testing::internal::CaptureStdout();
  // The chain ends in the board support's reset; the simulated board only
  // records the reboot, so the caller is not held.
  ResetSystem(0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n->bsp reset (cold)");
  std::vector<std::string> const rec = zelplat::Recorded();
  EXPECT_NE(std::find(rec.begin(), rec.end(), "system reboot -f"), rec.end());
}

}  // namespace
