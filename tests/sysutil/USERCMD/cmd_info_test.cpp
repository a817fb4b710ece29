// Information commands: number formatting of sizes and speeds, "ver",
// "help", "eula".
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "OS/platform/platform.h"
#include "lib/core/sys/moduleinfo.h"
#include "sysutil/USERCMD/appinfo.h"
#include "tests/sysutil/USERCMD/cmd_test_util.h"

using namespace cmdtest;

namespace {

TEST(SysFmt, ValueDividesAndNamesTheUnit) {
  struct Case {
    float value;
    int divisor;
    std::string text;
  } const cases[] = {
      {999.0f, 1000, "999.00"},
      {1000.0f, 1000, "1.00 k"},
      {400e6f, 1000, "400.00 M"},
      {1536.0f, 1024, "1.50 k"},
      {0.5f, 1000, "0.50"},
      {1099511627776.0f, 1024, "1.00 T"},          // 1024^4
      {1125899906842624.0f, 1024, "1.00 "},        // a fifth division: no letter
      {1152921504606846976.0f, 1024, "1.00 "},     // a sixth: still none, nothing read beyond
      {5.0f, 1, "5.00"},                           // divisors that never make it smaller
      {5.0f, 0, "5.00"},
      {-5.0f, 1000, "-5.00"},
  };
  for (Case const& c : cases)
    EXPECT_EQ(std::string(SysFmtValue(c.value, c.divisor).c_str()), c.text) << c.value << " / " << c.divisor;
  // An infinite value is not divided for ever.
  EXPECT_EQ(std::string(SysFmtValue(std::numeric_limits<float>::infinity(), 1000).c_str()), "inf");
}

TEST(SysFmt, RamSizeInBytesOrMegabytesAndCpuSpeed) {
  EXPECT_STREQ(SysFmtRamSize(512u * 1048576u).c_str(), "512.00 MB");
  // Bit 0 is set here on a value given in megabytes, so 4096 MB | 1 comes out as 4.00 GB.
  EXPECT_STREQ(SysFmtRamSize(512u | 1u).c_str(), "512.00 MB");    // bit 0: megabytes
  EXPECT_STREQ(SysFmtRamSize(4096u | 1u).c_str(), "4.00 GB");     // beyond 32 bits of bytes
  // Below the divisor no prefix is written and no space comes before the unit, as "999.00Hz" also
  // shows, so the space belongs only with a prefix letter.
  EXPECT_STREQ(SysFmtRamSize(1000u).c_str(), "1000.00B");
  EXPECT_STREQ(SysFmtCpuSpeed(400000000u).c_str(), "400.00 MHz");
  EXPECT_STREQ(SysFmtCpuSpeed(999u).c_str(), "999.00Hz");
  // With no argument the size is taken from the platform's board identity, so both calls must
  // print the same text.
  EXPECT_STREQ(SysFmtRamSize().c_str(), SysFmtRamSize(zelplat::Identity().ramsize).c_str());
}

// Keeps the application record as it was.
class VerTest : public ::testing::Test {
 protected:
  // The application record is saved before any test changes it, so TearDown can put it back for
  // tests that follow in the same process.
  void SetUp() override {
    InitCommands();
    saved = appinfo::Get();
  }
  void TearDown() override {
    // Name and version numbers are restored through Set and the build stamp through SetBuild, so
    // both calls are needed to bring back every field saved in SetUp.
    appinfo::Set(saved.name, saved.major, saved.minor, saved.revision, saved.build);
    appinfo::SetBuild(saved.buildDate, saved.buildTime);
  }
  appinfo::Info saved{};
};

TEST_F(VerTest, AppInfoShowsTheRevisionOnlyWhenThereIsOne) {
  appinfo::SetBuild("Jan  2 2025", "10:11:12");
  appinfo::Set("ZEL", 4, 60, 4, 5);
  Result r = RunText("ver appinfo");
  EXPECT_EQ(r.code, CMD_OK);
  EXPECT_EQ(r.text, "ZEL v4.60.4.5 Jan  2 2025 10:11:12\n");

  // With revision 0 the version stops at major.minor ("v4.61"), and the build number is not shown
  // either.
  appinfo::Set("ZEL", 4, 61, 0, 0);
  EXPECT_EQ(RunText("ver appinfo").text, "ZEL v4.61 Jan  2 2025 10:11:12\n");
}

TEST_F(VerTest, FullReportShowsBoardApplicationAndModules) {
  ModuleInfo firmware("zcfpga", ModuleInfo::Firmware, 3, 7);
  ModuleInfo os("zclinux", ModuleInfo::OperatingSystem, 5, 10);
  // "zcother" is given a kind as a plain number, not Firmware or OperatingSystem, and the report
  // below is expected not to list it.
  ModuleInfo other("zcother", 1, 9, 9);
  appinfo::SetBuild("Jan  2 2025", "10:11:12");
  appinfo::Set("ZEL", 4, 60, 4, 5);

  Result r = RunText("ver");
  EXPECT_EQ(r.code, CMD_OK);
  zelplat::BoardIdentity const& id = zelplat::Identity();
  // The board line is built with the same formatters the command uses, so the expectation follows
  // whatever board the platform reports.
  std::string board = "\t** Board Type   : " + id.name + ", " + SysFmtRamSize().c_str() + " RAM, " +
                      SysFmtCpuSpeed().c_str() + "\n";
  EXPECT_EQ(r.text.rfind(board, 0), 0u) << r.text;
  EXPECT_TRUE(Contains(r.text, "\t** Bsp Type     : linux_bsp-sim v1.0\n")) << r.text;
  EXPECT_TRUE(Contains(r.text,
                       "\t** Application  : ZEL version 4.60.4 (build no 5)\n"
                       "\t** Build Time   : Jan  2 2025 10:11:12\n"
                       "\t** Build Name   : "))
      << r.text;
  EXPECT_TRUE(Contains(r.text, "\t** Firmware     : zcfpga version 3.7\n")) << r.text;
  EXPECT_TRUE(Contains(r.text, "\t** System (OS)  : zclinux version 5.10\n")) << r.text;
  EXPECT_FALSE(Contains(r.text, "zcother")) << r.text;
  EXPECT_EQ(r.text.back(), '\n');
  // The report ends with an empty line, so its last two characters are both newlines.
  EXPECT_EQ(r.text.substr(r.text.size() - 2), "\n\n");

  // Without a revision the application line has no build number.
  appinfo::Set("ZEL", 4, 60, 0, 0);
  EXPECT_TRUE(Contains(RunText("ver").text, "\t** Application  : ZEL version 4.60\n"));
}

TEST(HelpCommand, ListsOneCommandOrReportsAnUnknownOne) {
  InitCommands();
  Result all = RunText("help");
  EXPECT_EQ(all.code, CMD_OK);
  for (char const* line : {"   ver [appinfo|buildname]\n", "   reset \n", "   sleep <ms> | 'rand'\n",
                           "   quit [<exit_code>] [cleanup]\n", "   task [reset]\n"})
    EXPECT_TRUE(Contains(all.text, line)) << line;

  Result one = RunText("help con");
  EXPECT_EQ(one.code, CMD_OK);
  // A command with a description is listed as its name padded to a column, followed by the
  // description.
  EXPECT_EQ(one.text.rfind("con             - Console statistics\n", 0), 0u) << one.text;

  Result plain = RunText("help sleep");
  // For sleep, help prints only a "Usage:" line with the command's syntax.
  EXPECT_EQ(plain.text, "Usage: sleep <ms> | 'rand'\n");

  Result unknown = RunText("help zcnothing");
  // An unknown name gives CMD_UNKNOWN and a message quoting the name.
  EXPECT_EQ(unknown.code, CMD_UNKNOWN);
  EXPECT_EQ(unknown.text, "Unknown command: 'zcnothing'\n");
}

TEST(EulaCommand, PrintsTheAgreement) {
  InitCommands();
  Result r = RunText("eula");
  EXPECT_EQ(r.code, CMD_OK);
  EXPECT_EQ(r.text.rfind("END USER LICENSE AGREEMENT\n", 0), 0u);
  // With no output stream at all (a timed job, a batch file without one).
  char line[] = "eula";
  // A run with both streams null must still succeed; the eula text then goes nowhere.
  EXPECT_EQ(UserCmd::Do(line, nullptr, nullptr), CMD_OK);
}

}  // namespace
