// The brush device: where a brush is looked up (global table for numbers
// above 900), what reaches the channels (factors, skipped values, SysLag),
// a failed brush write, table loads, the global table replaced whole while
// readers use it, the cache file name, and the "BRUSHDEVICE" keyword.
#include "Zel4/Dev/Brush/brushdev.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OS/clock.h"
#include "tests/Zel4/Dev/regulator_plant.h"
#include "tests/Zel4/domain_events.h"
#include "tests/lib/core/cfg/cfg_test_util.h"
#include "tests/support/fake_device.h"
#include "tests/support/scratch_dir.h"

namespace {

constexpr uint32_t kStartMs = 700000;

// A channel: records every write (signal, value, time).
using Channel = zeltest::FakeDevice;

using BrushPtr = std::unique_ptr<BrushDevice, regtest::Unregister>;

class BrushDevTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    linuxHlpClockManual(true, int64_t{kStartMs} * 1000000);
    home = dir + "/tables";
    mkdir(home.c_str(), 0777);
    // Table 1: three brushes over five channels.
    zeltest::WriteFile(home + "/Table1.bt",
                       "10, 20, 30, 40, 50\n"
                       "1, 2, -999, 4, 5\n"
                       "7, 8, 9, 10, 11\n");
  }
  void TearDown() override {
    linuxHlpClockManual(false);
    ScratchDirTest::TearDown();
  }
  BrushPtr Make(const char* name = "bdDev") {
    BrushPtr b(ZelDevice::Make<BrushDevice>(name, home.c_str()));
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(b->SetConnection(BrushDevice::kFirstChannelConn + k, ch[k], 3));
    return b;
  }
  bool LoadTable(BrushDevice& b, uint32_t n) {
    if (!b.Write(BrushDevice::kSigTable, n, 0)) return false;
    double idx = -1;
    return b.Read(BrushDevice::kSigTable, &idx) && idx == n;
  }
  std::vector<double> Sent() {
    std::vector<double> v;
    for (Channel* c : ch) {
      std::vector<double> w = c->TakeValues();
      v.push_back(w.empty() ? -1.0 : w.back());   // -1: nothing sent
    }
    return v;
  }
  static uint32_t Now() { return linuxHlpClockMs(); }

  std::string home;
  Channel c1{"bdCh1", 7, 2}, c2{"bdCh2", 7, 2}, c3{"bdCh3", 7, 2};
  Channel* ch[3] = {&c1, &c2, &c3};
  domtest::EventCatcher events;
};

}  // namespace

TEST_F(BrushDevTest, BrushesGoToTheChannelsWithFactorsAndSkips) {
  BrushPtr b = Make();
  ASSERT_TRUE(LoadTable(*b, 1));
  ASSERT_TRUE(ZelDevice::SetParam(b.get(), BrushDevice::kParFirstOffset + 1, 50));
  ASSERT_TRUE(ZelDevice::SetParam(b.get(), BrushDevice::kParSysLag, 40));
  double v = 0;
  ASSERT_TRUE(b->GetParam(2, &v));
  EXPECT_EQ(v, 3.0);
  ASSERT_TRUE(b->GetParam(3, &v));
  EXPECT_EQ(v, 3.0);

  struct Case {
    uint32_t brush;
    std::vector<double> sent;   // per channel; -1: untouched
  } const cases[] = {
      {1, {10, 10, 30}},   // Offset2 50 %: channel 2 halved
      {2, {1, 1, -1}},     // -999 leaves channel 3 alone
      {3, {7, 4, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.brush);
    ASSERT_TRUE(b->Write(BrushDevice::kSigNumber, c.brush, Now() + 100));
    EXPECT_EQ(Sent(), c.sent);
    ASSERT_TRUE(b->Read(BrushDevice::kSigNumber, &v));
    EXPECT_EQ(v, c.brush);
  }
  // Channel writes are due at the write time plus SysLag.
  ASSERT_TRUE(b->Write(BrushDevice::kSigNumber, 1, Now() + 100));
  std::vector<Channel::Written> w = c1.Take();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].time, Now() + 140);
  Sent();
  // "Param2" reads the brush value; writing it sends value x factor.
  ASSERT_TRUE(b->Read(BrushDevice::kSigFirstParam + 1, &v));
  EXPECT_EQ(v, 20.0);
  ASSERT_TRUE(b->Write(BrushDevice::kSigFirstParam + 1, 8, Now()));
  EXPECT_EQ(c2.TakeValues(), std::vector<double>{4});
  EXPECT_FALSE(b->Read(BrushDevice::kSigFirstParam + 4, &v));   // channel 5 is empty
}

// A brush that is not found is refused on the timed and on the direct
// path alike: event 3269, and the brush and its channels stay as they were.
TEST_F(BrushDevTest, FailedBrushWriteLeavesTheBrushAndLogs3269) {
  BrushPtr b = Make();
  ASSERT_TRUE(LoadTable(*b, 1));
  ASSERT_TRUE(b->Write(BrushDevice::kSigNumber, 3, Now()));
  Sent();
  events.Drain();
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct" : "timed");
    EXPECT_FALSE(direct ? b->DirectSet(4) : b->Write(BrushDevice::kSigNumber, 4, Now()));
    EXPECT_EQ(Sent(), (std::vector<double>{-1, -1, -1}));
    double v = -1;
    ASSERT_TRUE(b->Read(BrushDevice::kSigNumber, &v));
    EXPECT_EQ(v, 3.0);
    std::vector<domtest::Event> ev = events.Drain();
    ASSERT_EQ(domtest::EventCatcher::Codes(ev), std::vector<int>{3269});
    EXPECT_EQ(ev[0].args, (std::vector<std::string>{"bdDev", "4", "1"}));
  }
  // A brush that exists lands on the direct path as on the timed one.
  EXPECT_TRUE(b->DirectSet(1));
  EXPECT_EQ(Sent(), (std::vector<double>{10, 20, 30}));
}

TEST_F(BrushDevTest, NumbersAbove900TryTheGlobalTableFirst) {
  BrushPtr b = Make();
  ASSERT_TRUE(LoadTable(*b, 1));
  // Without a global table, 905 is looked up in table 1 (which has no such brush).
  EXPECT_FALSE(b->Write(BrushDevice::kSigNumber, 905, Now()));
  Sent();
  zeltest::WriteFile(home + "/global.bt", "1,1,1\n2,2,2\n3,3,3\n4,4,4\n5,6,7\n");
  b->Global().Reload();
  ASSERT_TRUE(b->Write(BrushDevice::kSigNumber, 905, Now()));
  EXPECT_EQ(Sent(), (std::vector<double>{5, 6, 7}));
  // A number the global table lacks falls back to the current table.
  zeltest::WriteFile(home + "/global.bt", "1,1,1\n");
  b->Global().Reload();
  EXPECT_FALSE(b->Write(BrushDevice::kSigNumber, 905, Now()));
  // 900 itself is never global: brush 900 of the current table.
  EXPECT_FALSE(b->Write(BrushDevice::kSigNumber, 900, Now()));
  EXPECT_EQ(b->BrushTable(true)->Brushes(), 1u);
  // A broken global file leaves no global table.
  std::filesystem::remove(home + "/global.bt");
  b->Global().Reload();
  EXPECT_EQ(b->Global().Table(), nullptr);
  EXPECT_EQ(b->BrushTable(true)->Brushes(), 3u);   // the current table
  events.Drain();
}

TEST_F(BrushDevTest, ReadersMeetWholeGlobalTablesDuringReloads) {
  BrushPtr b = Make();
  // Two versions of the file: every value of version v is v.
  auto version = [](int v) {
    std::string line = std::to_string(v) + "," + std::to_string(v) + "," + std::to_string(v) + "\n";
    std::string t;
    for (int i = 0; i < 50; ++i) t += line;
    return t;
  };
  zeltest::WriteFile(home + "/global.bt", version(1));
  b->Global().Reload();
  std::atomic<bool> stop{false};
  std::atomic<long> torn{0}, reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      while (!stop) {
        std::shared_ptr<const BrushTab> t = b->BrushTable(true);
        for (uint32_t n = 1; n <= t->Brushes(); ++n) {
          const BrushPar& p = t->get_brush(n);
          if (p[0] != p[1] || p[1] != p[2] || p[0] != t->get_brush(1)[0]) ++torn;
        }
        ++reads;
      }
    });
  for (int i = 0; i < 100; ++i) {
    // Replaced through a rename, as an editor saving the file would.
    zeltest::WriteFile(home + "/global.tmp", version(i % 2 + 1));
    std::filesystem::rename(home + "/global.tmp", home + "/global.bt");
    b->Global().Reload();
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(torn, 0);
  EXPECT_GT(reads, 0);
  events.Drain();
}

TEST_F(BrushDevTest, TableLoadsAndTheirFaults) {
  BrushPtr b = Make();
  double v = -1;
  ASSERT_TRUE(b->Read(BrushDevice::kSigTable, &v));
  EXPECT_EQ(v, 0.0);
  ASSERT_TRUE(b->GetParam(1, &v));
  EXPECT_EQ(v, 0.0);
  ASSERT_TRUE(LoadTable(*b, 1));
  ASSERT_TRUE(b->Read(BrushDevice::kSigChanged, &v));
  EXPECT_EQ(v, 1.0);   // read from a new file
  ASSERT_TRUE(b->Write(BrushDevice::kSigNumber, 2, Now()));
  // Loading a table resets the brush number.
  ASSERT_TRUE(LoadTable(*b, 1));
  ASSERT_TRUE(b->Read(BrushDevice::kSigNumber, &v));
  EXPECT_EQ(v, 0.0);
  ASSERT_TRUE(b->Read(BrushDevice::kSigChanged, &v));
  EXPECT_EQ(v, 0.0);   // unchanged file
  events.Drain();
  EXPECT_FALSE(b->Write(BrushDevice::kSigTable, BrushTabCollection::kMaxTable + 1, 0));
  std::vector<domtest::Event> ev = events.Drain();
  ASSERT_EQ(domtest::EventCatcher::Codes(ev), std::vector<int>{3268});
  EXPECT_EQ(ev[0].args[0], "bdDev");
}

TEST_F(BrushDevTest, CacheFileStaysInTheTableDirectory) {
  struct Case {
    const char* name;
    const char* file;
  } const cases[] = {
      {"plain", "plain.cache"},
      {"../../escape", ".._.._escape.cache"},
      {"/abs/path", "_abs_path.cache"},
      {"back\\slash", "back_slash.cache"},
  };
  for (const Case& c : cases) EXPECT_STREQ(BrushDevice::CacheName(c.name).c_str(), c.file) << c.name;

  {
    BrushPtr b(ZelDevice::Make<BrushDevice>("../bdUp", home.c_str()));
    ASSERT_TRUE(LoadTable(*b, 1));
  }
  EXPECT_TRUE(std::filesystem::exists(home + "/.._bdUp.cache"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/bdUp.cache"));
  events.Drain();
}

namespace {

struct BrushTypes {
  CfgDomain domain{"BDT", 2, 0};
  CfgType<BrushDevice> brush;
  BrushTypes() { domain.AddType(&brush); }
  ~BrushTypes() {
    for (unsigned i = 0; BrushDevice* d = brush.Instance(i); ++i) regtest::Unregister()(d);
  }
};

}  // namespace

TEST_F(BrushDevTest, KeywordDirectoryDefaultsToTheWorkingDirectory) {
  ScratchDir work;
  ASSERT_TRUE(work.WorkIn());
  cfgtest::EventRecorder rec;
  {
    std::optional<BrushTypes> types{std::in_place};
    const std::string entries = "BDT:CFG_2.0::\nBRUSHDEVICE:\n-name \"bdA\"\n-name \"bdB\" -use_file \"\"\n-name \"bdC\" -use_file \"" +
                                home + "\"\nCFG_END\n";
    ASSERT_EQ(cfgtest::ScanText(entries), 3);
    EXPECT_STREQ(types->brush.Instance(0)->Directory().c_str(), ".");
    EXPECT_STREQ(types->brush.Instance(1)->Directory().c_str(), ".");
    ASSERT_TRUE(LoadTable(*types->brush.Instance(2), 1));
    EXPECT_EQ(types->brush.Instance(2)->BrushTable(false)->Brushes(), 3u);

    cfgtest::OutText text;
    ASSERT_TRUE(CfgDomain::Dump(text.get(), "BDT", nullptr, nullptr));
    const std::string dump = text.str();
    types.reset();
    types.emplace();
    EXPECT_EQ(cfgtest::ScanText(dump), 3) << dump;
    EXPECT_STREQ(types->brush.Instance(2)->Directory().c_str(), home.c_str());
    EXPECT_STREQ(types->brush.Instance(0)->Directory().c_str(), ".");
    EXPECT_EQ(cfgtest::ScanText("BDT:CFG_2.0::\nBRUSHDEVICE:\n-name \"bdA\"\n"), -1);
  }
  work.Leave();
  events.Drain();
}

TEST_F(BrushDevTest, GlobalTableFollowsChangesOfItsFile) {
  zeltest::WriteFile(home + "/global.bt", "1,1,1\n");
  BrushPtr b = Make();
  ASSERT_NE(b->Global().Table(), nullptr);
  EXPECT_EQ(b->Global().Table()->Brushes(), 1u);
  zeltest::WriteFile(home + "/global.bt", "1,1,1\n2,2,2\n");
  EXPECT_TRUE(zeltest::WaitUntil([&] {
    std::shared_ptr<const BrushTab> t = b->Global().Table();
    return t != nullptr && t->Brushes() == 2;
  }));
  events.Drain();
}
