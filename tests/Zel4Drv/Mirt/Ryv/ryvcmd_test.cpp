// The "ryv" shell command on the simulated board's plain register memory
// (the dual-port RAM from byte 0x4000 of the CPU-board window).
#include "Zel4Drv/Mirt/Ryv/ryvcmd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "OS/platform/regwin.h"
#include "OS/platform/simboard.h"
#include "Zel4Drv/Bsp/mirtwin.h"
#include "Zel4Drv/Mirt/Ryv/ryvdev.h"
#include "tests/support/fake_device.h"
#include "tests/support/memstream.h"
#include "tests/support/scratch_dir.h"

namespace ryvcmd_test {

using namespace ryvdpr;
using zeltest::FakeDevice;

constexpr uint64_t kDprPhys = 0xE0000000u + kByteOffset;

void Poke(unsigned w, uint16_t v) { zelplat::SimPoke(kDprPhys + 2 * w, 2, v); }
uint16_t Peek(unsigned w) {
  uint32_t v = 0;
  zelplat::SimPeek(kDprPhys + 2 * w, 2, &v);
  return static_cast<uint16_t>(v);
}

FpgaArea Dpr() { return MirtFpgaInterface::Instance().Area(kByteOffset); }

// Commands stay in the shell's list for the life of the process: one for
// all tests.
RyvCmd& Cmd() {
  static RyvCmd* cmd = new RyvCmd(Dpr());
  return *cmd;
}

struct Result {
  int code;
  std::string text;
};

Result RunLine(const char* line) {
  std::vector<char> buf(line, line + strlen(line) + 1);
  TokenList words(buf.data());
  zeltest::MemOut out;
  const int code = Cmd().Execute(words, nullptr, out.get());
  return {code, out.Text()};
}

class RyvCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zelplat::SimResetRegisters();
    // Backups go to the test's own folder, never to the host's.
    RyvDev::SetCalibDir(dir.path + "/cfg");
  }
  void TearDown() override { zelplat::SimResetRegisters(); }
  ScratchDir dir{"ryv_cmd_"};
};

TEST_F(RyvCmdTest, MagdumpShowsOneOrAllChannelsAndRefusesOthers) {
  // Channel 2: status word 274, raw X/Y 272/273, counters bytes 517 (ok)
  // and 516 (errors).
  Poke(274, 7);
  Poke(272, static_cast<uint16_t>(-12));
  Poke(273, 34);
  zelplat::SimPoke(kDprPhys + 516, 1, 9);
  zelplat::SimPoke(kDprPhys + 517, 1, 200);
  Result r = RunLine("ryv magdump 2");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.text,
            "MagSens Status Ch2, [okCounter] [errorCounter] [sensorStatus]: 200 9 7\n"
            "MagSens Values Ch2, [rawPosX] [rawPosY]: -12  34\n");
  r = RunLine("ryv MAGdump");
  EXPECT_NE(r.text.find("Ch1"), std::string::npos);
  EXPECT_NE(r.text.find("Ch3"), std::string::npos);
  r = RunLine("ryv magdump 4");
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.text, "'4' is out of range (0 to 3)\n");
  r = RunLine("ryv magdump 2x");
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.text, "'2x' is not a whole number\n");
}

TEST_F(RyvCmdTest, DumpsReadTheirWords) {
  struct Case {
    const char* line;
    std::vector<std::pair<unsigned, uint16_t>> words;
    const char* expected;
  };
  const Case cases[] = {
      {"ryv power", {{kErrBits, kErrPower}}, "RYV power supply is out of range\n"},
      {"ryv power", {{kErrBits, 0x1F}}, "RYV power OK\n"},
      {"ryv tdump", {{kTemp1, 25}, {kTemp2, static_cast<uint16_t>(-3)}}, "PelkTemp: 25\nHeskTemp: -3\n"},
      {"ryv addump",
       {{296, 0x0100}, {299, 0xFFF0}, {303, 0x8000}, {288, 0x0010}},
       "AD1 raw values: 16 0 0 -1\nAD2 raw values: 0 0 0 -2048\n"
       "AD1 filtered values: 1 0 0 0\nAD2 filtered values: 0 0 0 0\n"},
      {"ryv fsel 5", {}, "Filer in fpga set to set no 5\n"},
      {"ryv cdump", {}, "Dump calibrationdata:\n"},
  };
  for (const Case& c : cases) {
    zelplat::SimResetRegisters();
    for (const auto& [w, v] : c.words) Poke(w, v);
    const Result r = RunLine(c.line);
    EXPECT_EQ(r.code, 0) << c.line;
    EXPECT_EQ(r.text, c.expected) << c.line;
  }
  EXPECT_EQ(Peek(311), 0);
  RunLine("ryv fsel 5");
  EXPECT_EQ(Peek(311), 5);
  // A line without a sub-command, or with one the command does not know,
  // says so and answers its code.
  const Result unknown = RunLine("ryv unknown");
  EXPECT_EQ(unknown.code, 3);
  EXPECT_EQ(unknown.text, "Unknown parameter: 'unknown'\n");
  const Result none = RunLine("ryv");
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.text, "missing sub-command\n");
}

TEST_F(RyvCmdTest, MtestPutsEveryMotorIntoItsTest) {
  Poke(kCalibEnable, 1);
  EXPECT_EQ(RunLine("ryv mtest").code, 0);
  EXPECT_EQ(Peek(kCalibEnable), 0);
  for (unsigned n = 1; n <= kChannels; ++n) {
    EXPECT_EQ(Peek(ChannelWord(n, kChMode)), 3);
    EXPECT_EQ(Peek(ChannelWord(n, kChCalibState)), 14);
  }
}

TEST_F(RyvCmdTest, MemoryTestPassesOnGoodRamAndStopsAtTheFirstFault) {
  EXPECT_EQ(RunLine("ryv dprtest").text, "Memorytest OK\n");

  // Bit 3 of the first word stuck at 0: the data bus test reports it once
  // and the other tests do not run.
  zelplat::RegHook stuck;
  stuck.onWrite = [](uint32_t, uint32_t written) { return written & ~0x8u; };
  ASSERT_TRUE(zelplat::SimSetRegHook(kDprPhys + 2 * kCalib, 2, stuck));
  std::string text = RunLine("ryv dprtest").text;
  EXPECT_NE(text.find("Error in memTestDataBus."), std::string::npos) << text;
  EXPECT_NE(text.find("expexted pattern: 8 actual pattern: 0\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("memTestAddressBus"), std::string::npos);
  EXPECT_EQ(text.find("memTestDevice"), std::string::npos);
  EXPECT_NE(text.find("Memorytest failed\n"), std::string::npos);

  // Address line 4 (word offset 16) tied to word 0: writing 0x5555 at
  // offset 0 shows there.
  zelplat::SimResetRegisters();
  zelplat::RegHook alias;
  alias.onRead = [](uint32_t) -> uint32_t { return Peek(kCalib); };
  ASSERT_TRUE(zelplat::SimSetRegHook(kDprPhys + 2 * (kCalib + 16), 2, alias));
  text = RunLine("ryv dprtest").text;
  EXPECT_NE(text.find("Error in memTestAddressBus, bits stuck high."), std::string::npos) << text;
  EXPECT_NE(text.find("expexted pattern: aaaa actual pattern 5555\n"), std::string::npos) << text;

  // One word that does not hold its value fails the device test.
  zelplat::SimResetRegisters();
  zelplat::RegHook weak;
  weak.onWrite = [](uint32_t, uint32_t written) { return written == 101 ? 100u : written; };
  ASSERT_TRUE(zelplat::SimSetRegHook(kDprPhys + 2 * (kCalib + 100), 2, weak));
  text = RunLine("ryv dprtest").text;
  EXPECT_NE(text.find("Error in memTestDevice, pattern: address: "), std::string::npos) << text;
  EXPECT_NE(text.find("expected pattern: 65 actual pattern 64\n"), std::string::npos) << text;
}

TEST_F(RyvCmdTest, MotorResponseRefusesWhatWouldNeverEnd) {
  zeltest::FakeDevice valve("ryvcmdtest/v1", {}, {{"MinVal"}, {"MaxVal"}, {"p3"}, {"p4"}, {"p5"}, {"p6"}, {"MotorMin"}, {"MotorClose"}});
  zeltest::FakeDevice other("ryvcmdtest/x", {}, {{"MinVal"}});
  struct Case {
    const char* line;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {"ryv mrespons ryvcmdtest/none 0 100 10 1", 4, "Device not found\n"},
      {"ryv mrespons ryvcmdtest/x 0 100 10 1", 4, "Device not not an RYV/V dev\n"},
      {"ryv mrespons ryvcmdtest/v1 0 100 0 1", 3, "Illegal parameter\n"},
      {"ryv mrespons ryvcmdtest/v1 0 100 -10 1", 3, "Illegal parameter\n"},
      {"ryv mrespons ryvcmdtest/v1 100 0 10 1", 3, "Illegal parameter\n"},
      {"ryv mrespons ryvcmdtest/v1 0 100", 3, "Illegal parameter\n"},
  };
  for (const Case& c : cases) {
    const Result r = RunLine(c.line);
    EXPECT_EQ(r.code, c.code) << c.line;
    EXPECT_EQ(r.text, c.text) << c.line;
  }
  EXPECT_TRUE(valve.Writes().empty());
}

// A sweep ends at its end however near the ends of an int it lies, and the
// approach to its start stops there rather than swinging past it.
TEST_F(RyvCmdTest, MotorResponseSweepsEndAtTheirEnd) {
  struct Case {
    const char* line;
    double comut;                  // where the motor stands
    std::vector<double> written;   // values of the commutation signal
  };
  const Case cases[] = {
      {"ryv mrespons ryvcmdtest/v2 2147483000 2147483647 200 0", 2147483000.0,
       {2147483000.0, 2147483000.0, 2147483200.0, 2147483400.0, 2147483600.0}},
      {"ryv mrespons ryvcmdtest/v2 -2147483000 -2147483648 -300 0", -2147483000.0,
       {-2147483000.0, -2147483000.0, -2147483300.0, -2147483600.0}},
      {"ryv mrespons ryvcmdtest/v2 150 150 1000 0", 0.0, {150.0, 150.0, 150.0}},
  };
  for (const Case& c : cases) {
    std::vector<zeltest::FakeDevice::Sig> sigs(18, zeltest::FakeDevice::Sig{nullptr});
    sigs[13 - 1].value = c.comut;
    zeltest::FakeDevice valve("ryvcmdtest/v2", sigs,
                              {{"MinVal"}, {"MaxVal"}, {"p3"}, {"p4"}, {"p5"}, {"p6"}, {"MotorMin"}, {"MotorClose"}});
    const Result r = RunLine(c.line);
    EXPECT_EQ(r.code, 0) << c.line << r.text;
    std::vector<double> comut;
    for (const auto& w : valve.Writes())
      if (w.sig == 13) comut.push_back(w.value);
    EXPECT_EQ(comut, c.written) << c.line;
  }
}

TEST_F(RyvCmdTest, CreatebackupForcesAFlashReadOnlyWithForce) {
  RyvDev::SetDspWaitMs(5);
  // No DSP: the first wait fails, which shows which word was waited for.
  Result r = RunLine("ryv createbackup forced");
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.text.find("read flash "), std::string::npos) << r.text;
  r = RunLine("ryv createbackup force");
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.text.rfind("read flash DSP did not answer (word 4)", 0), 0u) << r.text;
  RyvDev::SetDspWaitMs(RyvDev::kDefaultDspWaitMs);
}

}  // namespace ryvcmd_test
