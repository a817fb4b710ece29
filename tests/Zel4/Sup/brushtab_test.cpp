// Brush tables: loading through the collection, the load states against
// the file-time cache, the file errors and their events, the cache file, a
// deferred delegate worker, and readers meeting reloads.
#include "Zel4/Sup/brushtab.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Zel4/Dev/zeldelegate.h"
#include "sup_events.h"
#include "tests/support/scratch_dir.h"

namespace {

// n lines of channels values each equal to v, joined by ",".
std::string Lines(unsigned n, unsigned channels, int v) {
  // Lines(2, 3, 1) gives "1,1,1\n1,1,1\n".
  std::string line;
  for (unsigned c = 0; c < channels; ++c) line += (c ? "," : "") + std::to_string(v);
  std::string text;
  for (unsigned i = 0; i < n; ++i) text += line + "\n";
  return text;
}

// The collection compares file times with its cache, so the tests set both times to a fixed second
// instead of relying on the wall clock. ASSERT here leaves only this helper.
void SetMtime(const std::string& path, time_t sec) {
  timespec ts[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

class BrushTabTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    // The home directory does not exist yet. Write creates it, and its mkdir result is ignored
    // when the directory is already there.
    home = dir + "/brush";
  }
  std::string Table(uint32_t n) { return home + "/Table" + std::to_string(n) + ".bt"; }
  // Every Write with the default gives the file the same time. That is how "unchanged" is produced
  // in RequestsAndLoadStates.
  void Write(uint32_t n, const std::string& text, time_t mtime = 1000000) {
    mkdir(home.c_str(), 0777);
    zeltest::WriteFile(Table(n), text);
    SetMtime(Table(n), mtime);
  }

  std::string home;
  suptest::EventCatcher events;
};

TEST_F(BrushTabTest, LoadsBrushesAsSinglePrecisionValues) {
  BrushTabCollection c(home.c_str(), "cache.txt");
  EXPECT_EQ(std::string(c.HomePath().c_str()), home);
  EXPECT_FALSE(c.Tables());
  EXPECT_EQ(c.Current(), nullptr);
  // Spaces, tabs, a trailing # comment and CRLF are all accepted. The first line's four values fix
  // four channels for every brush.
  Write(3, "1, 2.5 ,3,0.1  # first\n-5,6,7,8\n\t9,10,11,12\r\n");
  ASSERT_TRUE(c.LoadTable(3));
  ASSERT_TRUE(c.Tables());
  std::shared_ptr<const BrushTab> t = c.Current();
  EXPECT_EQ(t->Index(), 3u);
  EXPECT_TRUE(*t == 3u);
  EXPECT_EQ(t->Brushes(), 3u);
  EXPECT_EQ(t->Capacity(), BrushTab::kCapacity);
  // State 1 means the file was read. State 2, further down, means the cache's time matched.
  EXPECT_EQ(t->LoadState(), 1u);
  EXPECT_FALSE(t->Reloaded());
  const BrushPar& b1 = t->get_brush(1);
  ASSERT_TRUE(b1);
  EXPECT_EQ(b1.Channels(), 4u);
  EXPECT_EQ(b1[1], 2.5);
  // Values are kept as float, so 0.1 reads back as the float nearest 0.1, not as the double 0.1.
  EXPECT_EQ(b1[3], static_cast<double>(0.1f));
  EXPECT_EQ(b1[4], 0.0);   // past the channels: constant 0
  EXPECT_EQ(t->get_brush(2)[0], -5.0);
  EXPECT_EQ(t->get_brush(3)[3], 12.0);

  // Brush 0 is the shared zero brush: valid, with no channels. Brush numbers past the last one
  // give an invalid brush.
  EXPECT_EQ(&t->get_brush(0), &BrushPar::Zero());
  EXPECT_TRUE(t->get_brush(0));
  EXPECT_EQ(t->get_brush(0).Channels(), 0u);
  EXPECT_FALSE(t->get_brush(4));
  EXPECT_FALSE(t->get_brush(0xFFFFFFFFu));

  BrushPar p(2);
  p[0] = 1.0;
  p[7] = 9.0;   // the dummy value: harmless, reads 0 again
  EXPECT_EQ(p[7], 0.0);
  EXPECT_EQ(p[0], 1.0);
  EXPECT_FALSE(BrushTab::Empty().Valid());
  EXPECT_FALSE(BrushTab::Empty().get_brush(1));
  EXPECT_TRUE(events.Drain().empty());
}

TEST_F(BrushTabTest, RequestsAndLoadStates) {
  Write(4, Lines(2, 3, 1));
  {
    BrushTabCollection c(home.c_str(), "cache.txt");
    // Numbers above kMaxTable are refused without a load.
    EXPECT_FALSE(c.LoadTable(BrushTabCollection::kMaxTable + 1));
    ASSERT_TRUE(c.LoadTable(4));
    EXPECT_EQ(c.Current()->LoadState(), 1u);

    // Unchanged: state 2, and the file is not read again (new text with the
    // old time stays unseen).
    Write(4, Lines(5, 3, 2));
    ASSERT_TRUE(c.LoadTable(4));
    std::shared_ptr<const BrushTab> t = c.Current();
    EXPECT_EQ(t->LoadState(), 2u);
    EXPECT_TRUE(t->Reloaded());
    EXPECT_EQ(t->Brushes(), 2u);

    // Touched: read again, state 1.
    SetMtime(Table(4), 1000100);
    // The newer file time makes the collection read the file again, so the five new brushes
    // appear.
    ASSERT_TRUE(c.LoadTable(4));
    t = c.Current();
    EXPECT_EQ(t->LoadState(), 1u);
    EXPECT_EQ(t->Brushes(), 5u);
    EXPECT_EQ(t->get_brush(5)[2], 2.0);

    // A refused number leaves the table not valid; 0 also clears its number.
    EXPECT_FALSE(c.LoadTable(1000000));
    EXPECT_FALSE(c.Tables());
    // A refused number keeps the old table's index but clears Tables.
    EXPECT_EQ(c.Current()->Index(), 4u);
    EXPECT_TRUE(c.LoadTable(0));
    EXPECT_EQ(c.Current()->Index(), 0u);
    EXPECT_FALSE(c.Tables());
    EXPECT_EQ(c.Current()->Brushes(), 5u);
  }
  // After a restart the cache knows the file: read (no table yet), state 2.
  BrushTabCollection again(home.c_str(), "cache.txt");
  // The new collection has no table yet, but the cache file remembers the time, so state 2 is
  // expected even though the file is read.
  ASSERT_TRUE(again.LoadTable(4));
  EXPECT_EQ(again.Current()->LoadState(), 2u);
  EXPECT_EQ(again.Current()->Brushes(), 5u);
  EXPECT_TRUE(events.Drain().empty());
}

TEST_F(BrushTabTest, WrongFilesAreRefusedWithTheirLine) {
  std::string const longRest = " #" + std::string(252, 'c');   // 254 characters
  struct Case {
    const char* what;
    bool fourChannelsFirst;   // a valid 4-channel table is current before
    std::string text;
    const char* error;        // null: valid
    int line;
    uint32_t brushes;         // of a valid table
  } const cases[] = {
      {"11 values", false, "1,2,3,4,5,6,7,8,9,10,11\n", "Too many params", 1, 0},
      {"10 values", false, "1,2,3,4,5,6,7,8,9,10\n", nullptr, 0, 1},
      {"no value", false, "# only a comment\n1,2\n", "No params detected", 1, 0},
      {"empty, no table", false, "", "No params detected", 1, 0},
      {"empty, 4 channels", true, "", "No brushes found", 0, 0},
      {"too few values", false, "1,2,3\n4,5\n", "Param count mismatch", 2, 0},
      {"bad value", false, "1,2\n3,x\n", "Param count mismatch", 2, 0},
      {"rest not a comment", false, "1,2 x\n", "Syntax error", 1, 0},
      {"5 values, 4 channels", true, "1,2,3,4,5\n", "Syntax error", 1, 0},
      {"rest of 254", false, "1,2\n3,4" + longRest + "\n", nullptr, 0, 2},
      {"rest of 255", false, "1,2\n3,4" + longRest + "c\n", "Too long comment", 2, 0},
      {"line past the buffer", false, "1,2" + std::string(600, ' ') + "\n5,6\n", "Too long comment", 1, 0},
      {"200 brushes", false, Lines(200, 2, 7), nullptr, 0, 200},
      {"201 brushes", false, Lines(201, 2, 7), "Too many brushes", 201, 0},
      {"ends at a line without value", false, "1,2\n\n3,4\n", nullptr, 0, 1},
  };
  // Each case writes a newer time, so no case is taken as unchanged from the cache.
  time_t mtime = 2000000;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    BrushTabCollection c(home.c_str(), "cache.txt");
    if (k.fourChannelsFirst) {
      Write(1, Lines(1, 4, 1), ++mtime);
      ASSERT_TRUE(c.LoadTable(1));
      ASSERT_TRUE(c.Tables());
    }
    Write(9, k.text, ++mtime);
    // LoadTable returns true even for a bad file. The fault is reported only through the event.
    ASSERT_TRUE(c.LoadTable(9));
    std::shared_ptr<const BrushTab> t = c.Current();
    std::vector<suptest::Event> ev = events.Drain();
    if (k.error == nullptr) {
      ASSERT_TRUE(t && t->Valid());
      EXPECT_EQ(t->Index(), 9u);
      EXPECT_EQ(t->Brushes(), k.brushes);
      EXPECT_TRUE(ev.empty());
      continue;
    }
    EXPECT_FALSE(c.Tables());
    // t may be null when no table was ever current.
    if (t) {
      EXPECT_EQ(t->Index(), 0u);
    }
    ASSERT_EQ(suptest::EventCatcher::Codes(ev), std::vector<int>{ZelElog::FileLineWrong});
    EXPECT_EQ(ev[0].type, ZelElog::Error);
    // The event's arguments are the file path, the line number as text, and the error text.
    EXPECT_EQ(ev[0].args, (std::vector<std::string>{Table(9), std::to_string(k.line), k.error}));
  }
}

TEST_F(BrushTabTest, MissingFilesLog3259) {
  BrushTabCollection c(home.c_str(), "cache.txt");
  Write(2, Lines(1, 2, 1));
  ASSERT_TRUE(c.LoadTable(2));
  ASSERT_TRUE(c.LoadTable(5));   // queued (run here): the file is missing
  EXPECT_FALSE(c.Tables());
  std::vector<suptest::Event> ev = events.Drain();
  ASSERT_EQ(suptest::EventCatcher::Codes(ev), std::vector<int>{ZelElog::FileOpenFailed});
  EXPECT_EQ(ev[0].type, ZelElog::Error);
  EXPECT_EQ(ev[0].text, Table(5));

  // Reading a table directly: information event for a missing file, and
  // the table passed in is marked not valid.
  std::shared_ptr<BrushTab> direct = BrushTab::FromFile(Table(2).c_str(), nullptr);
  ASSERT_NE(direct, nullptr);
  EXPECT_EQ(direct->Brushes(), 1u);
  EXPECT_TRUE(direct->Valid());
  EXPECT_EQ(BrushTab::FromFile(Table(6).c_str(), direct.get()), nullptr);
  EXPECT_FALSE(direct->Valid());
  ev = events.Drain();
  ASSERT_EQ(suptest::EventCatcher::Codes(ev), std::vector<int>{ZelElog::FileOpenFailed});
  EXPECT_EQ(ev[0].type, ZelElog::Info);
  EXPECT_EQ(ev[0].text, Table(6));
}

TEST_F(BrushTabTest, CacheFileIsWrittenWholeAndReadBack) {
  {
    BrushTabCollection c(home.c_str(), "cache.txt");
    Write(3, Lines(1, 2, 1), 1000003);
    Write(5, Lines(1, 2, 1), 1000005);
    ASSERT_TRUE(c.LoadTable(3));
    ASSERT_TRUE(c.LoadTable(5));
    SetMtime(Table(3), 1000033);
    ASSERT_TRUE(c.LoadTable(3));
  }
  // The expected order shows a new number put first and an updated one put last. 3 then 5 gives
  // "5, 3", and updating 3 leaves it last.
  EXPECT_EQ(zeltest::ReadFile(home + "/cache.txt"), "5, 1000005\n3, 1000033\n");
  // After the writes, no temporary file may remain in home.
  EXPECT_FALSE(suptest::TempLeftIn(home));

  FileTimeCache cache(home.c_str(), "cache.txt");
  EXPECT_EQ(std::string(cache.cachefile().c_str()), home + "/cache.txt");
  EXPECT_EQ(std::string(cache.brushfilename(12).c_str()), home + "/Table12.bt");
  int32_t time = 0;
  ASSERT_TRUE(cache.Lookup(3, &time));
  EXPECT_EQ(time, 1000033);
  // The same time again reports no change. A new time, even -1, or a new number reports one.
  EXPECT_FALSE(cache.CreateOrUpdate(5, 1000005));
  EXPECT_TRUE(cache.CreateOrUpdate(5, -1));
  EXPECT_TRUE(cache.CreateOrUpdate(8, 7));
  EXPECT_EQ(zeltest::ReadFile(home + "/cache.txt"), "8, 7\n3, 1000033\n5, -1\n");
  EXPECT_TRUE(events.Drain().empty());
}

// Under the program's file-creation mask 0 the home directory is made 0755
// and the cache file 0644.
TEST_F(BrushTabTest, HomeAndCacheAreMadeWithExplicitModes) {
  const mode_t oldMask = umask(0);
  {
    FileTimeCache cache(home.c_str(), "cache.txt");
    EXPECT_TRUE(cache.CreateOrUpdate(2, 9));
  }
  // The mask is restored before any ASSERT can leave the test early.
  umask(oldMask);
  struct stat st;
  ASSERT_EQ(stat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat((home + "/cache.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(BrushTabTest, MalformedCacheLinesAreSkippedWithTheirLine) {
  mkdir(home.c_str(), 0777);
  zeltest::WriteFile(home + "/cache.txt",
                     "3, 100\nthree, 5\n  4 ,  200  \n" + std::string(50, '1') + ", 1\n6\n");
  FileTimeCache cache(home.c_str(), "cache.txt");
  int32_t time = 0;
  ASSERT_TRUE(cache.Lookup(3, &time));
  EXPECT_EQ(time, 100);
  ASSERT_TRUE(cache.Lookup(4, &time));
  EXPECT_EQ(time, 200);
  EXPECT_FALSE(cache.Lookup(6, &time));
  std::vector<suptest::Event> ev = events.Drain();
  std::vector<std::string> lines;
  for (const suptest::Event& e : ev) {
    EXPECT_EQ(e.code, ZelElog::FileLineWrong);
    ASSERT_EQ(e.args.size(), 3u);
    EXPECT_EQ(e.args[0], home + "/cache.txt");
    EXPECT_EQ(e.args[2], "syntax error");
    lines.push_back(e.args[1]);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"2", "4", "5"}));
}

// A delegate worker standing in for the protocol layer's: queues the calls
// and runs them when the test says.
struct DeferredWorker {
  static inline std::deque<std::pair<void (*)(void*), std::vector<char>>> queue;
  static inline bool refuse = false;
  // Loads are expected at normal priority. With refuse set, the hook turns the job down, and
  // LoadTable then returns false.
  static bool Hook(void (*f)(void*), const void* data, unsigned size, bool high) {
    EXPECT_FALSE(high);
    if (refuse) return false;
    const char* p = static_cast<const char*>(data);
    queue.emplace_back(f, std::vector<char>(p, p + size));
    return true;
  }
  static void RunAll() {
    while (!queue.empty()) {
      auto job = std::move(queue.front());
      queue.pop_front();
      // The job runs on an aligned copy of its bytes, as a delegate's data would be.
      alignas(std::max_align_t) char copy[64];
      memcpy(copy, job.second.data(), job.second.size());
      job.first(copy);
    }
  }
  DeferredWorker() { previous = SetZelDelegateHook(Hook); }
  // Jobs still queued are run before the previous hook is put back, so none reaches the next test.
  ~DeferredWorker() {
    RunAll();
    refuse = false;
    SetZelDelegateHook(previous);
  }
  ZelDelegateHook previous;
};

TEST_F(BrushTabTest, TableStaysNotValidUntilItsLatestRequestIsLoaded) {
  Write(1, Lines(2, 2, 1));
  Write(2, Lines(3, 2, 2));
  BrushTabCollection c(home.c_str(), "cache.txt");
  // This load happens before the worker is installed, so it is not deferred.
  ASSERT_TRUE(c.LoadTable(1));
  DeferredWorker worker;

  ASSERT_TRUE(c.LoadTable(2));
  std::shared_ptr<const BrushTab> held = c.Current();
  EXPECT_EQ(held->Index(), 1u);
  EXPECT_FALSE(held->Valid());   // not valid while the load is queued
  DeferredWorker::RunAll();
  ASSERT_TRUE(c.Tables());
  EXPECT_EQ(c.Current()->Index(), 2u);
  EXPECT_EQ(held->get_brush(2)[1], 1.0);   // the reader's table is intact

  // A load overtaken by a later request does not make its table valid.
  ASSERT_TRUE(c.LoadTable(1));
  // Loading 0 returns true at once. The queued load of 1 then runs but is overtaken, so no table
  // becomes valid.
  EXPECT_TRUE(c.LoadTable(0));
  DeferredWorker::RunAll();
  EXPECT_FALSE(c.Tables());
  EXPECT_EQ(c.Current()->Index(), 0u);
  ASSERT_TRUE(c.LoadTable(1));
  // With two loads queued, only the latest one, table 2, makes a valid current table.
  ASSERT_TRUE(c.LoadTable(2));
  DeferredWorker::RunAll();
  EXPECT_EQ(c.Current()->Index(), 2u);
  EXPECT_TRUE(c.Tables());

  DeferredWorker::refuse = true;
  // When the worker refuses the job, LoadTable fails and the table stays not valid.
  EXPECT_FALSE(c.LoadTable(1));
  EXPECT_FALSE(c.Tables());
  EXPECT_TRUE(events.Drain().empty());
}

// A delegate that has no hook runs at once on a copy of the data.
TEST(ZelDelegate, RunsAtOnceOnACopyWithoutHook) {
  int value = 41;
  static int* seenAddress;
  // The values are static so the lambda captures nothing and can be passed as a plain function
  // pointer.
  static int seen;
  EXPECT_TRUE(ZelDelegate(
      [](void* p) {
        seenAddress = static_cast<int*>(p);
        seen = *seenAddress + 1;
      },
      &value, sizeof value, true));
  EXPECT_EQ(seen, 42);
  // A different address shows the function got a copy of the value, not the value itself.
  EXPECT_NE(seenAddress, &value);
}

// Readers take the current table while several threads ask for tables one
// after the other: every table a reader holds is whole, with the values of
// one file, and stays so while it holds it.
TEST_F(BrushTabTest, ReadersMeetWholeTablesDuringReloads) {
  Write(1, Lines(50, 4, 1));
  Write(2, Lines(120, 4, 2));
  BrushTabCollection c(home.c_str(), "cache.txt");
  ASSERT_TRUE(c.LoadTable(1));
  std::atomic<bool> stop{false};
  std::atomic<unsigned> bad{0}, seen{0};
  auto reader = [&] {
    while (!stop.load()) {
      std::shared_ptr<const BrushTab> t = c.Current();
      uint32_t n = t->Brushes();
      double v = t->get_brush(1)[0];
      // A whole table is either 50 brushes of 1 or 120 brushes of 2. Every channel must equal
      // brush 1's value, and the brush after the last must be invalid.
      if (!((n == 50 && v == 1.0) || (n == 120 && v == 2.0))) ++bad;
      for (uint32_t i = 1; i <= n; ++i)
        for (uint32_t ch = 0; ch < 4; ++ch)
          if (t->get_brush(i)[ch] != v) ++bad;
      if (t->get_brush(n + 1)) ++bad;
      ++seen;
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.emplace_back(reader);
  std::vector<std::thread> askers;
  for (int a = 0; a < 3; ++a)
    askers.emplace_back([&, a] {
      // The offset a makes the three threads ask for different tables at the same step, so loads
      // overtake one another.
      for (int i = 0; i < 60; ++i) EXPECT_TRUE(c.LoadTable(static_cast<uint32_t>((i + a) % 2 + 1)));
    });
  for (std::thread& t : askers) t.join();
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0u);
  EXPECT_GT(seen.load(), 0u);
  ASSERT_TRUE(c.LoadTable(2));
  EXPECT_TRUE(c.Tables());
  EXPECT_EQ(c.Current()->Brushes(), 120u);
  EXPECT_TRUE(events.Drain().empty());
}

}  // namespace
