// "zel <device> bt": the brush table of a brush device shown and edited from
// the shell. The device here is a plain device whose table collection the
// look-up hands out; the table file has three brushes of three channels.
#include "Zel4/Sup/brushcmd.h"

#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Zel4/Dev/zeldevice.h"
#include "Zel4/Sup/brushtab.h"
#include "tests/support/log_records.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/shell_line.h"

namespace {

using zeltest::ShellCase;

class BrushHolder : public ZelDevice {
 public:
  BrushHolder(const char* name, const dstr& home) : ZelDevice(name, false, 3, 0), tables(home, "bh.cache") {
    Publish();
  }
  ~BrushHolder() override {
    Withdraw();
    Retire();
  }
  BrushTabCollection tables;
};

BrushHolder* holder = nullptr;

BrushTabCollection* Lookup(ZelDevice* dev) { return dev == holder ? &holder->tables : nullptr; }

class BrushCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BrushCmdInit();
    BrushCmd::SetTableLookup(Lookup);
    std::ofstream(dir.path + "/Table7.bt") << "1, 2, 3\n4.5, 5, 6 # second\n7, 8, 9\n";
    dev = ZelDevice::Owner<BrushHolder>(ZelDevice::Make<BrushHolder>("BtDev", dstr(dir.path.c_str())));
    holder = dev.get();
  }
  void TearDown() override {
    holder = nullptr;
    BrushCmd::SetTableLookup(nullptr);
  }

  ScratchDir dir;
  ZelDevice::Owner<BrushHolder> dev;
};

TEST_F(BrushCmdTest, ShowsAndRefusesWithoutTable) {
  const ShellCase before[] = {
      {"zel NoSuchDev bt", 4, ""},
      {"zel BtDev bt", 4, "no table loaded\n"},
  };
  zeltest::ExpectShellCases(before);
  ASSERT_TRUE(dev->tables.LoadTable(7));
  const ShellCase after[] = {
      {"zel BtDev bt", 0,
       "brush  1 |   1.00 |   2.00 |   3.00\n"
       "brush  2 |   4.50 |   5.00 |   6.00\n"
       "brush  3 |   7.00 |   8.00 |   9.00\n"},
      {"zel BtDev bt 0", 0,
       "brush  1 |   1.00 |   2.00 |   3.00\n"
       "brush  2 |   4.50 |   5.00 |   6.00\n"
       "brush  3 |   7.00 |   8.00 |   9.00\n"},
      {"zel BtDev bt 2", 0, "brush  2 |   4.50 |   5.00 |   6.00\n"},
      {"zel BtDev bt 4", 4, "brush 4 not found\n"},
      {"zel BtDev bt 9 1 5", 0, "table does not have a brush 9\n"},
      {"zel BtDev bt 1 4 5", 4, "brush only has 3 params\n"},
  };
  zeltest::ExpectShellCases(after);
}

TEST_F(BrushCmdTest, EditsSwapInACopyAndAreLogged) {
  ASSERT_TRUE(dev->tables.LoadTable(7));
  std::shared_ptr<const BrushTab> old = dev->tables.Current();
  zeltest::LogRecords log;
  log.Forget();
  const ShellCase edits[] = {
      {"zel BtDev bt 2 3 -1.25", 0, ""},
      // "=" sets as many channels as values were given, leaving the rest.
      {"zel BtDev bt 3 = 10 11", 0, ""},
      {"zel BtDev bt", 0,
       "brush  1 |   1.00 |   2.00 |   3.00\n"
       "brush  2 |   4.50 |   5.00 |  -1.25\n"
       "brush  3 |  10.00 |  11.00 |   9.00\n"},
  };
  zeltest::ExpectShellCases(edits);
  // A reader holding the table from before sees it unchanged.
  EXPECT_EQ(old->get_brush(2)[2], 6.0);
  EXPECT_EQ(dev->tables.Current()->Index(), 7u);
  EXPECT_TRUE(dev->tables.Current()->Valid());
  EXPECT_TRUE(log.WaitCount("BtDev brush 2 channel 3 set to -1.25 (session ", 1));
  EXPECT_TRUE(log.WaitCount("BtDev brush 3 channel 1 set to 10, 11 (session ", 1));
}

}  // namespace
