// The Nalb board support over the simulated Nalb board: board type and name
// from the application id, serial number, memory and clock from
// "/proc/cpuinfo" (saturating), the front LEDs on the Stov FPGA's LED word,
// the temperature sensor and the Stov FPGA's loader on the P1010 pins.
#include <dirent.h>
#include <stdio.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "OS/platform/platform.h"
#include "OS/platform/regwin.h"
#include "OS/platform/simboard.h"
#include "Zel4Drv/Bsp/mirtwin.h"
#include "Zel4Drv/Nalb/Bsp/i2ctemp.h"
#include "Zel4Drv/Nalb/Bsp/nalbbsp.h"
#include "Zel4Drv/Nalb/Bsp/p1010.h"
#include "tests/support/scratch_dir.h"

namespace nalbbsp_test {

constexpr uint64_t kStov = 0xE0000000u;
constexpr uint64_t kGuts = 0xFF700000u + 0xE0000;

// v starts at 0, so a read that leaves it unset returns 0.
uint32_t Peek(uint64_t phys, unsigned width) {
  uint32_t v = 0;
  zelplat::SimPeek(phys, width, &v);
  return v;
}

// What "zerezaappid" prints in the next test step (null: nothing).
const char* appIdText = nullptr;
// Installed as the board program's answer: it writes appIdText to out when both are set and always
// returns 0.
int AnswerAppId(const char*, FILE* out) {
  if (appIdText != nullptr && out != nullptr) fputs(appIdText, out);
  return 0;
}

// "." and "..", as well as the descriptor opendir uses, are counted each time. Only differences
// between two calls are meaningful.
int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

// The board type, serial number and cpuinfo values are cached per process. SetUp and TearDown
// clear those caches, the program answer, the FPGA fault and ETHADDRESS so no case sees another's.
class NalbBspTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zelplat::SimResetRegisters();
    zelplat::SimBoardInstall(zelplat::kBoardStov);
    nalbbsp::ResetCaches();
  }
  void TearDown() override {
    zelplat::SetBoardProgramAnswer(nullptr);
    zelplat::SimSetFault("stovfpga", false);
    unsetenv("ETHADDRESS");
    nalbbsp::ResetCaches();
  }
};

// Only the low 8 bits of the printed id count, so 266 is 10, which is type 23, STOV. An unknown id
// or no output gives type 0, "Undefined", and the fatal message on stdout.
TEST_F(NalbBspTest, BoardTypeAndNameFromTheApplicationId) {
  struct Case {
    const char* printed;   // null: nothing
    int type;
    const char* name;
    const char* message;   // printed on the first board-type question
  } const cases[] = {
      {"10\n", 23, "STOV", ""},
      {"266\n", 23, "STOV", ""},   // the low 8 bits
      {"255\n", 255, "TESTADAPTER", ""},
      {"7\n", 0, "Undefined", "FATAL ERROR: unknown board (7)!\n"},
      {nullptr, 0, "Undefined", "Nothing returned from zerezaappid\nFATAL ERROR: unknown board (0)!\n"},
  };
  zelplat::SetBoardProgramAnswer(AnswerAppId);
  for (Case const& c : cases) {
    SCOPED_TRACE(c.printed ? c.printed : "(nothing)");
    // ResetCaches forgets the cached type so each case asks the board program again.
    nalbbsp::ResetCaches();
    appIdText = c.printed;
    zelplat::ClearRecorded();
    testing::internal::CaptureStdout();
    EXPECT_EQ(linux_nalb_bsp_board_type(), c.type);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
    EXPECT_STREQ(linux_nalb_bsp_board_name(), c.name);
    // Asked once per process, through the board program.
    appIdText = "10\n";
    EXPECT_EQ(linux_nalb_bsp_board_type(), c.type);
    auto const rec = zelplat::Recorded();
    EXPECT_EQ(std::count(rec.begin(), rec.end(), std::string("system zerezaappid")), 1);
  }
}

TEST_F(NalbBspTest, FixedAnswersAndTheTable) {
  BspOps table{};
  NalbBspInstall(table);
  EXPECT_STREQ(table.name, "NalbBsp");
  EXPECT_EQ(table.version, 0x01000000u);
  EXPECT_EQ(table.board_type, &linux_nalb_bsp_board_type);
  EXPECT_EQ(table.ledset.load(), &linux_nalb_bsp_ledset);
  EXPECT_EQ(linux_nalb_bsp_devnet_macid(), 1);
  EXPECT_EQ(linux_nalb_bsp_board_revision(), 1);
  EXPECT_EQ(linux_nalb_bsp_ramstart(), 0u);
}

// Hex digits are read without regard to case, and single-digit groups are allowed. The last four
// bytes form the serial, high first. A nonzero serial is cached, but 0 is not, so the next call
// reads ETHADDRESS again.
TEST_F(NalbBspTest, SerialFromTheEthernetAddress) {
  EXPECT_EQ(nalbbsp::SerialOfEthAddress("00:11:22:33:44:55"), 0x22334455u);
  EXPECT_EQ(nalbbsp::SerialOfEthAddress("0:1:a2:B3:c4:D5"), 0xA2B3C4D5u);
  EXPECT_EQ(nalbbsp::SerialOfEthAddress("0000:0000:0012:0034:0056"), 0x12340000u);   // 20 characters
  setenv("ETHADDRESS", "00:11:22:33:44:55", 1);
  EXPECT_EQ(linux_nalb_bsp_board_serial(), 0x22334455u);
  setenv("ETHADDRESS", "00:11:00:00:00:01", 1);
  EXPECT_EQ(linux_nalb_bsp_board_serial(), 0x22334455u);   // cached
  nalbbsp::ResetCaches();
  unsetenv("ETHADDRESS");
  EXPECT_EQ(linux_nalb_bsp_board_serial(), 0u);
  setenv("ETHADDRESS", "00:11:00:00:00:01", 1);
  EXPECT_EQ(linux_nalb_bsp_board_serial(), 1u);   // a 0 is asked again
}

// The key is matched without regard to case, on its first line that has a unit. The number is
// multiplied by base once for k, twice for M and three times for G: 512 MB is 512 x 1024 x 1024 =
// 536870912. Results clamp to 0..0xFFFFFFFF, as with 8 GB = 8589934592 and -5 MB.
TEST_F(NalbBspTest, CpuInfoScalesAndSaturates) {
  struct Case {
    const char* text;
    const char* key;
    float base;
    uint32_t value;
  } const cases[] = {
      {"processor : 0\nmemory : 512 MB\n", "memory", 1024, 536870912u},
      {"clock : 800 MHz\n", "clock", 1000, 800000000u},
      {"Clock\t: 400.000000MHz\n", "CLOCK", 1000, 400000000u},
      {"memory : 256 kB\n", "memory", 1024, 262144u},
      {"memory : 1 GB\n", "memory", 1024, 1073741824u},
      // Beyond 32 bits: held at the top, never wrapped.
      {"memory : 8 GB\n", "memory", 1024, 0xFFFFFFFFu},
      {"clock : 99999 GHz\n", "clock", 1000, 0xFFFFFFFFu},
      {"clock : 5000000 MHz\n", "clock", 1000, 0xFFFFFFFFu},
      {"memory : -5 MB\n", "memory", 1024, 0u},
      {"memory : 512 bytes\nmemory : 1 MB\n", "memory", 1024, 0u},   // the first line's unit counts
      {"memory : 512\nmemory : 1 MB\n", "memory", 1024, 1048576u},     // a line without unit is none
      {"cpu : e500\n", "memory", 1024, 0u},
  };
  for (Case const& c : cases) {
    FILE* f = fmemopen(const_cast<char*>(c.text), strlen(c.text), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(nalbbsp::CpuInfoValue(f, c.key, c.base), c.value) << c.text;
    fclose(f);
  }
  EXPECT_EQ(nalbbsp::CpuInfoValue(nullptr, "memory", 1024), 0u);
  EXPECT_EQ(nalbbsp::SaturateU32(std::numeric_limits<float>::quiet_NaN()), 0u);
  EXPECT_EQ(nalbbsp::SaturateU32(std::numeric_limits<float>::infinity()), 0xFFFFFFFFu);
  // Through the board's "/proc/cpuinfo", once per process.
  setenv("ZEL_SIM_CPUINFO", "clock : 99999 GHz\nmemory : 8 GB\n", 1);
  EXPECT_EQ(linux_nalb_bsp_ramsize(), 0xFFFFFFFFu);
  EXPECT_EQ(linux_nalb_bsp_cpuspeed(), 0xFFFFFFFFu);
  setenv("ZEL_SIM_CPUINFO", "clock : 1 MHz\nmemory : 1 MB\n", 1);
  EXPECT_EQ(linux_nalb_bsp_ramsize(), 0xFFFFFFFFu);
  unsetenv("ZEL_SIM_CPUINFO");
}

// LEDs 4 and 5 map to bits 0 and 1, LEDs 2 and 3 to bits 2 and 3, LEDs 8 and 9 to bits 4 and 5,
// and LEDs 6 and 7 to bits 6 and 7. The preset 0x0100 surviving every write shows the other bits
// are kept. LEDs outside 2-9 return -1 and write nothing.
TEST_F(NalbBspTest, FrontLedsOnTheStovLedWord) {
  struct Case {
    int led;
    uint16_t bit;
  } const cases[] = {{2, 0x04}, {3, 0x08}, {4, 0x01}, {5, 0x02}, {6, 0x40}, {7, 0x80}, {8, 0x10}, {9, 0x20}};
  zelplat::SimPoke(kStov + 0x10, 2, 0x0100);
  for (Case const& c : cases) {
    EXPECT_EQ(linux_nalb_bsp_ledset(c.led, 1), 0);
    EXPECT_EQ(Peek(kStov + 0x10, 2), 0x0100u | c.bit) << c.led;
    EXPECT_EQ(linux_nalb_bsp_ledset(c.led, 0), 0);
    EXPECT_EQ(Peek(kStov + 0x10, 2), 0x0100u) << c.led;
  }
  for (int led : {-1, 0, 1, 10}) EXPECT_EQ(linux_nalb_bsp_ledset(led, 1), -1) << led;
  EXPECT_EQ(Peek(kStov + 0x10, 2), 0x0100u);
}

// The first byte gives whole degrees, and the top two bits of the second give quarters: 0x00 0x40
// is 0.25 and 0xFF 0xC0 is 255 + 0.75. On failure the reader returns 0 and stores 0.0, overwriting
// the -1.
TEST_F(NalbBspTest, TemperatureFromTheSensor) {
  struct Case {
    const char* bytes;
    int ok;
    double celsius;
  } const cases[] = {
      {"0x19 0x00", 1, 25.0},
      {"0x00 0x40", 1, 0.25},
      {"0xFF 0xC0", 1, 255.75},   // the 10-bit count is unsigned
      {"0x32 0x3F", 1, 50.0},     // the low 6 bits are no part of it
      {"none", 0, 0.0},
  };
  i2cTempReader reader;
  int const before = OpenDescriptors();
  for (Case const& c : cases) {
    ASSERT_EQ(zelplat::SimControl(std::string("nalb temp ") + c.bytes), "ok");
    double t = -1;
    EXPECT_EQ(reader.GetTempCelsius(&t), c.ok) << c.bytes;
    EXPECT_DOUBLE_EQ(t, c.celsius) << c.bytes;
  }
  // Each read opens and closes the device, so the descriptor count is unchanged after five reads.
  EXPECT_EQ(OpenDescriptors(), before);   // never left open
  EXPECT_FALSE(reader.CloseDevice(0));
}

// The 4096-byte image is sent in 20 parts. The simulator reports 4096 x 8 = 32768 bits in one
// load, and afterwards the loaded flag is 1 and the enable line is high.
TEST_F(NalbBspTest, StovFpgaLoadsOverThePins) {
  ScratchDir dir;
  ASSERT_TRUE(dir.WorkIn());
  zeltest::WriteFile("stov.rbf", std::string(4096, static_cast<char>(0xA5)));
  zeltest::WriteFile("short.rbf", std::string(100, static_cast<char>(0xA5)));
  EXPECT_EQ(StovFpgaInterface::Instance().FpgaLoaded(), 0);
  {
    Fpga1010Prog prog;
    testing::internal::CaptureStdout();
    EXPECT_EQ(prog.Program("stov.rbf"), 1);
    std::string const out = testing::internal::GetCapturedStdout();
    // 20 parts, a dot after each.
    EXPECT_EQ(out.find(" - programming" + std::string(20, '.') + " 4096 bytes in "), 0u) << out;
  }
  EXPECT_EQ(zelplat::SimControl("nalb fpga"), "ok loaded 1 bits 32768 loads 1");
  EXPECT_EQ(StovFpgaInterface::Instance().FpgaLoaded(), 1);
  // The pins as GPIO.
  EXPECT_EQ(Peek(kGuts + 0x60, 4), 0x2A000000u);
  EXPECT_EQ(Peek(kGuts + 0x64, 4), 0x40000000u);
  // The enable line high after the load.
  EXPECT_NE(Peek(0xFF70F008u, 4) & stovpins::kEnable, 0u);

  // An image too short, or a device that never raises CONF_DONE: three
  // attempts, each reporting the lines.
  for (const char* fault : {"", "stovfpga"}) {
    SCOPED_TRACE(fault);
    zelplat::SimSetFault("stovfpga", *fault != '\0');
    Fpga1010Prog prog;
    testing::internal::CaptureStdout();
    EXPECT_EQ(prog.Program(*fault ? "stov.rbf" : "short.rbf"), 0);
    std::string const out = testing::internal::GetCapturedStdout();
    size_t lines = 0;
    for (size_t at = out.find("CONF_DONE=0 NSTATUS=1\n"); at != std::string::npos;
         at = out.find("CONF_DONE=0 NSTATUS=1\n", at + 1))
      ++lines;
    EXPECT_EQ(lines, 3u) << out;
    EXPECT_NE(out.find(" - attempt 3 of 3"), std::string::npos) << out;
    EXPECT_EQ(StovFpgaInterface::Instance().FpgaLoaded(), 0);
  }
  dir.Leave();
}

}  // namespace nalbbsp_test
