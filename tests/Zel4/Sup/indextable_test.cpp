// Index tables and the index-table curve: loading, the missing file, the
// look-up modes, reloading on a file change, names that would leave the
// index directory, and look-ups while the table reloads.
#include "Zel4/Sup/indextable.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Zel4/Dev/zelpath.h"
#include "sup_events.h"
#include "tests/Zel4/data_dirs.h"
#include "tests/support/memstream.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/wait_until.h"

namespace {

std::string& indexDir = domtest::DataDirs::index;

class IndexTableTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    dirs.emplace(dir);
  }
  void TearDown() override {
    dirs.reset();
    ScratchDirTest::TearDown();
  }
  std::optional<domtest::DataDirs> dirs;
  std::string File(const char* name) { return indexDir + name; }
  static double Value(CurveTable& t, unsigned i, int32_t* key) {
    auto g = t.ReadLock();
    void* d = t.get_by_index(i, key);
    return d ? *static_cast<double*>(d) : -1.0;
  }

  suptest::EventCatcher events;
};

TEST_F(IndexTableTest, MissingFileIsCreatedEmptyOnce) {
  IndexCurve c("new.txt", 7.0, 0.0, true);
  EXPECT_EQ(zeltest::ReadFile(File("new.txt")), "");
  EXPECT_TRUE(std::filesystem::exists(File("new.txt")));
  EXPECT_FALSE(suptest::TempLeftIn(indexDir));
  EXPECT_EQ(c.LookUp(3.0), 7.0);   // empty table: the default result
  std::vector<suptest::Event> ev = events.Drain();
  ASSERT_EQ(suptest::EventCatcher::Codes(ev), std::vector<int>{ZelElog::FileEntryIgnored});
  EXPECT_EQ(ev[0].args, (std::vector<std::string>{"IndexData", File("new.txt")}));
}

TEST_F(IndexTableTest, LinesLoadInFilePositionsAndBadOnesAreSkipped) {
  zeltest::WriteFile(File("t.txt"), "# head\n5, 1.5\n  7,3\n8 3\n5,2.5\n-2,4\n");
  IndexCurve c("t.txt", 0.0, 0.0, true);
  CurveTable& t = c.Table();
  ASSERT_EQ(t.Count(), 3u);
  int32_t key = 0;
  EXPECT_EQ(Value(t, 0, &key), 2.5);   // the later line wins, at the first place
  EXPECT_EQ(key, 5);
  EXPECT_EQ(Value(t, 2, &key), 4.0);
  EXPECT_EQ(key, -2);
  {
    auto g = t.ReadLock();
    EXPECT_EQ(*static_cast<double*>(t.find_item(7)), 3.0);
    EXPECT_EQ(t.find_item(8), nullptr);
  }
  EXPECT_EQ(c.GetMinX(), 5.0);
  EXPECT_EQ(c.GetMaxX(), -2.0);
  std::vector<suptest::Event> ev = events.Drain();
  ASSERT_EQ(suptest::EventCatcher::Codes(ev), std::vector<int>{ZelElog::FileLineWrong});
  EXPECT_EQ(ev[0].args, (std::vector<std::string>{File("t.txt"), "4", "syntax error"}));
}

TEST_F(IndexTableTest, KeysAndValuesAreTakenAsWrittenOrTheLineIsRefused) {
  // Line: text; a refused line never changes another key's item.
  zeltest::WriteFile(File("n.txt"),
                     "1,10\n"
                     "4294967297,5\n"      // would wrap onto key 1
                     "-2147483649,5\n"     // below 32 bits
                     "2,nan\n"
                     "3,inf\n"
                     "4,-INF\n"
                     "5,1.5V\n"
                     "6x,1\n"
                     "2147483647 ,7\n"     // the largest key, a blank before the ","
                     "8, 2.5e3 \r\n"
                     "9,\n");             // a key alone: 0
  IndexCurve c("n.txt", -1.0, 0.0, true);
  CurveTable& t = c.Table();
  ASSERT_EQ(t.Count(), 4u);
  int32_t key = 0;
  EXPECT_EQ(Value(t, 0, &key), 10.0);
  EXPECT_EQ(key, 1);
  EXPECT_EQ(Value(t, 1, &key), 7.0);
  EXPECT_EQ(key, INT32_MAX);
  EXPECT_EQ(Value(t, 2, &key), 2500.0);
  EXPECT_EQ(Value(t, 3, &key), 0.0);
  std::vector<suptest::Event> ev = events.Drain();
  std::vector<std::string> lines;
  for (suptest::Event const& e : ev) {
    EXPECT_EQ(e.code, ZelElog::FileLineWrong);
    ASSERT_EQ(e.args.size(), 3u);
    EXPECT_EQ(e.args[2], "syntax error");
    lines.push_back(e.args[1]);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"2", "3", "4", "5", "6", "7", "8"}));
}

TEST_F(IndexTableTest, AFifoAtTheFileIsSaidOnceAndNeverRead) {
  ASSERT_EQ(mkfifo(File("p.txt").c_str(), 0644), 0);
  IndexCurve c("p.txt", 7.0, 0.0, true);
  // Look-ups come every cycle: one event, not one each.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(c.LookUp(1.0), 7.0);
  std::vector<suptest::Event> ev = events.Drain();
  ASSERT_EQ(suptest::EventCatcher::Codes(ev), std::vector<int>{ZelElog::FileOpenFailed});
  EXPECT_EQ(ev[0].text, File("p.txt"));
  // A regular file there again is read.
  ASSERT_EQ(unlink(File("p.txt").c_str()), 0);
  zeltest::WriteFile(File("p.txt"), "1,3\n");
  c.Table().reload_file();
  EXPECT_EQ(c.LookUp(1.0), 3.0);
  EXPECT_TRUE(events.Drain().empty());
}

TEST_F(IndexTableTest, UnmatchedValuesByMode) {
  zeltest::WriteFile(File("m.txt"), "1,10\n2,20\n");
  struct {
    double mode;
    bool quiet;
    double lookUp, invers;
    size_t events;
  } const cases[] = {
      {IndexCurve::kPassThrough, false, 4.0, 33.0, 1},
      {IndexCurve::kPassThrough, true, 4.0, 33.0, 0},
      {-1.0, false, -1.0, 0.0, 1},
  };
  for (auto const& k : cases) {
    IndexCurve c("m.txt", k.mode, 0.1, k.quiet);
    EXPECT_EQ(c.LookUp(2.05), 20.0);
    EXPECT_EQ(c.Invers(20.0), 2.0);
    EXPECT_EQ(c.LookUp(4.0), k.lookUp);
    EXPECT_EQ(c.Invers(33.0), k.invers);
    std::vector<suptest::Event> ev = events.Drain();
    ASSERT_EQ(ev.size(), k.events) << k.mode;
    if (k.events) {
      EXPECT_EQ(ev[0].args, (std::vector<std::string>{File("m.txt"), "4"}));
    }
  }
}

// Several points within the tolerance: the first in file order wins, for a
// narrow tolerance (keys asked one by one) and a wide one (points scanned).
TEST_F(IndexTableTest, FirstMatchInFileOrderWins) {
  zeltest::WriteFile(File("o.txt"), "7,70\n2,20\n1,10\n");
  struct {
    double tolerance, x, y;
  } const cases[] = {{0.5, 1.5, 20}, {1.0, 1.0, 20}, {0.0, 1.0, 10}, {100.0, -50.0, 70}, {0.4, 1.5, -1}};
  for (auto const& k : cases) {
    IndexCurve c("o.txt", -1.0, k.tolerance, true);
    EXPECT_EQ(c.LookUp(k.x), k.y) << k.tolerance << " " << k.x;
  }
}

TEST_F(IndexTableTest, InterpolatingCurve) {
  zeltest::WriteFile(File("i.txt"), "0,0\n10,100\n");
  IndexCurve c("i.txt", IndexCurve::kInterpolate, 0.0, false);
  EXPECT_DOUBLE_EQ(c.LookUp(15.0), 150.0);
  EXPECT_DOUBLE_EQ(c.LookUp(-1.0), -10.0);
  EXPECT_DOUBLE_EQ(c.Invers(15.0), 1.5);
  EXPECT_TRUE(c.IsCoherent());
  EXPECT_EQ(c.GetMaxX(), 1e100);
}

// Counted on the file-watch thread that reloads the table.
std::atomic<int> reloaded{0};
void Reloaded(const ZelCurve&, void* ctx, int n) {
  if (ctx == &reloaded && n == 0) ++reloaded;
}

TEST_F(IndexTableTest, ReloadsWhenTheFileChanges) {
  static bool subscribed = false;
  if (!subscribed) ZelCurve::Subcribe(Reloaded, &reloaded);
  subscribed = true;
  zeltest::WriteFile(File("w.txt"), "1,10\n");
  IndexCurve c("w.txt", 0.0, 0.0, true);
  ASSERT_TRUE(c.Table().Watched());
  reloaded = 0;
  zeltest::WriteFile(File("w.txt"), "1,11\n2,12\n");
  EXPECT_TRUE(zeltest::WaitUntil([&] { return c.LookUp(2.0) == 12.0; }));
  EXPECT_EQ(c.LookUp(1.0), 11.0);
  // Subscribers are told after the new items are in place.
  EXPECT_TRUE(zeltest::WaitUntil([&] { return reloaded.load() >= 1; }));
}

TEST_F(IndexTableTest, NamesStayInsideTheIndexDirectory) {
  std::string longName(IndexTable::kPathMax - indexDir.size() + 1, 'n');
  struct {
    std::string name;
    bool ok;
  } const cases[] = {
      {"a.txt", true},   {"sub/a.txt", true}, {"..a", true},        {"/etc/passwd", false},
      {"../a.txt", false}, {"a/../../b", false}, {"a/..", false}, {"", false},
      {longName, false}, {longName.substr(1), true},
  };
  for (auto const& k : cases)
    EXPECT_EQ(IndexTable::CheckName(k.name.c_str()) == nullptr, k.ok) << k.name;
  {
    IndexCurve c("../escape.txt", 0.0, 0.0, true);
    IndexCurve l(longName.c_str(), 0.0, 0.0, true);
    EXPECT_NE(c.Table().Refusal(), nullptr);
    EXPECT_EQ(c.LookUp(1.0), 0.0);
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/escape.txt"));
  EXPECT_TRUE(std::filesystem::is_empty(indexDir));   // no file under a cut name
}

// The regulator looks up while the table reloads again and again: it never
// reads freed items (run under the address sanitizer) and always sees one
// whole load. The file is replaced whole, so every reload reads a full one.
TEST_F(IndexTableTest, LookUpsDuringReloadsSeeWholeLoads) {
  zeltest::WriteFile(File("r.txt"), "1,1\n2,1\n");
  IndexCurve c("r.txt", -5.0, 0.0, true);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread regulator([&] {
    while (!stop.load()) {
      double a = c.LookUp(1.0), b = c.LookUp(2.0);
      if (a != 1.0 && a != 2.0) torn.fetch_add(1);
      (void)b;
    }
  });
  for (int i = 0; i < 300; ++i) {
    std::string v = std::to_string(1 + i % 2);
    std::string text;
    for (int k = 1; k <= 50 + i % 3; ++k) text += std::to_string(k) + "," + v + "\n";
    ASSERT_TRUE(ReplaceFile(File("r.txt").c_str(), text.data(), text.size()));
    c.Table().reload_file();
  }
  stop = true;
  regulator.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST_F(IndexTableTest, FatitShowsAndClearsEveryHistogram) {
  IndexCurve c("f.txt", 0.0, 0.0, true);
  zeltest::MemOut out;
  char line[] = "fatit clear";
  EXPECT_EQ(UserCmd::Do(line, stdin, out.get()), CMD_OK);
  std::string text = out.Text();
  EXPECT_NE(text.find("** file access time histogram for index table " + File("f.txt")), std::string::npos);
  EXPECT_NE(text.find("file access time histogram cleared"), std::string::npos);
}

}  // namespace
