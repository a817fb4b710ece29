// The device domain "ZEL": its registration, the load state with the wait
// handler of the fixed-device managers, "createqaltopo" and the routines
// that cut and build device names.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OS/clock.h"
#include "Zel4/Dev/zeldomain.h"
#include "Zel4/Dev/zelfxdevmanager.h"
#include "tests/lib/core/cfg/cfg_test_util.h"
#include "tests/support/wait_until.h"

using cfgtest::OutText;

namespace {

// ---------------------------------------------------------------- cutting

struct CutCase {
  const char* text;
  const char* mask;
  int result;
  const char* rest;   // the text at the cursor afterwards
};

TEST(ZelNameCut, CutMaskMatchesIgnoringCaseAndTellsWhetherTextFollows) {
  const CutCase cases[] = {
      {"CAN1/x", "can", 1, "1/x"},
      {"CAN1/x", "can1/x", 2, ""},
      {"CAN1/x", "can2", 0, "CAN1/x"},
      {"CAN1/x", "", 1, "CAN1/x"},     // an empty mask always matches
      {"", "", 2, ""},
      {"ca", "can", 0, "ca"},          // text ends inside the mask
      {"", "x", 0, ""},
  };
  for (const CutCase& c : cases) {
    const char* cursor = c.text;
    EXPECT_EQ(CutMask(cursor, c.mask), c.result) << c.text << " / " << c.mask;
    EXPECT_STREQ(cursor, c.rest) << c.text << " / " << c.mask;
  }
}

TEST(ZelNameCut, CutLongTakesPlainDecimalNumbersOnly) {
  struct Case {
    const char* text;
    int result;
    unsigned value;
    const char* rest;
  };
  const Case cases[] = {
      {"abc", 0, 77, "abc"},
      {"0/", 1, 0, "/"},
      {"-3", 0, 77, "-3"},
      {"+3", 0, 77, "+3"},
      {"42", 2, 42, ""},
      {"007)", 1, 7, ")"},
      {"4294967295", 2, 4294967295u, ""},
      {"4294967296", 0, 77, "4294967296"},   // beyond 32 bits: no match
      {"", 0, 77, ""},
  };
  for (const Case& c : cases) {
    const char* cursor = c.text;
    unsigned v = 77;
    EXPECT_EQ(CutLong(cursor, v), c.result) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
    EXPECT_STREQ(cursor, c.rest) << c.text;
  }
}

TEST(ZelNameCut, CutPortReadsFirstAndLastBetweenParentheses) {
  struct Case {
    const char* text;
    int result;
    unsigned first, last;
    const char* rest;
  };
  const Case cases[] = {
      {"(3-5)", 2, 3, 5, ""},
      {"(3-5)/x", 1, 3, 5, "/x"},
      {"(3,5)", 0, 0, 0, "(3,5)"},
      {"(3-5", 0, 0, 0, "(3-5"},
      {"3-5)", 0, 0, 0, "3-5)"},
      {"(-5)", 0, 0, 0, "(-5)"},
  };
  for (const Case& c : cases) {
    const char* cursor = c.text;
    unsigned first = 0, last = 0;
    EXPECT_EQ(CutPort(cursor, first, last), c.result) << c.text;
    EXPECT_EQ(first, c.first) << c.text;
    EXPECT_EQ(last, c.last) << c.text;
    EXPECT_STREQ(cursor, c.rest) << c.text;
  }
}

TEST(ZelNameCut, NullCursorNeverMatches) {
  const char* cursor = nullptr;
  unsigned a = 0, b = 0;
  EXPECT_EQ(CutMask(cursor, ""), 0);
  EXPECT_EQ(CutLong(cursor, a), 0);
  EXPECT_EQ(CutPort(cursor, a, b), 0);
}

TEST(ZelNameBuild, PathAndPortTexts) {
  EXPECT_STREQ(MakePath(dstr("")).c_str(), "");
  EXPECT_STREQ(MakePath(dstr("mac5")).c_str(), "mac5/");
  EXPECT_STREQ(MakePort(dstr("in"), 1, 8).c_str(), "in(1-8)");
  EXPECT_STREQ(MakePort(dstr("out"), 17, 1).c_str(), "out(17-17)");

  // A port text built here cuts back into the same numbers.
  dstr port = MakePort(dstr("in"), 9, 16);
  const char* cursor = port.c_str();
  unsigned first = 0, last = 0;
  ASSERT_EQ(CutMask(cursor, "IN"), 1);
  EXPECT_EQ(CutPort(cursor, first, last), 2);
  EXPECT_EQ(first, 9u);
  EXPECT_EQ(last, 24u);
}

// ---------------------------------------------------------------- domain

// The wait state is one per process and outlives every domain. Brings it
// back to that of a fresh process: nothing awaited, no previous wait to
// repeat, waits not honoured. Uses a domain of its own and sends the
// progress it prints nowhere; every hook it touches is reset to none.
void ForgetWaits() {
  FILE* sink = fopen("/dev/null", "w");
  ZelDomain::SetWaitOutput(sink);
  ZelDomain::SetSupervisionSwitch(nullptr);
  {
    ZelDomain dom(nullptr);
    dom.EnterLoadState(true);
    // A node wait (mac / 256 == 1) returns at once; its text is one no test
    // waits for, so the next wait of any test prints its own header.
    ZelDomain::WaitFunc(0x100, "\x01forget");
    dom.EnterLoadState(false);
    dom.ResetWaitFor();
  }
  ZelFxDevManager::SetTimeoutHandler(nullptr);
  ZelDomain::SetWaitOutput(nullptr);
  if (sink != nullptr) fclose(sink);
}

ZelDomain* initSeen = nullptr;
unsigned initTypes = 0;

TEST(ZelDomainCore, RegistersAsZelVersion2AndRunsItsInit) {
  ForgetWaits();
  initSeen = nullptr;
  initTypes = 77;
  {
    ZelDomain dom([](ZelDomain* d) {
      initSeen = d;
      initTypes = d->TypeCount();
    });
    EXPECT_EQ(initSeen, &dom);
    EXPECT_EQ(CfgDomain::Find(dstr("zel")), &dom);
    EXPECT_EQ(dom.Version(), 2);
    EXPECT_EQ(dom.Minor(), 0);
    EXPECT_FALSE(dom.Loading());
    EXPECT_STREQ(dom.WaitingFor().c_str(), "");

    // A header of this domain is taken, with any minor and in any case.
    EXPECT_EQ(cfgtest::ScanText("zel:cfg_2.7::\nCFG_END\n"), 0);
    EXPECT_EQ(cfgtest::ScanText("ZEL:CFG_3.0::\n"), -1);
  }
  EXPECT_EQ(CfgDomain::Find(dstr("ZEL")), nullptr);
  EXPECT_EQ(initTypes, 0u);
}

// Load state fixture: manual clock far from 0 (so that the never-pressed
// Ctrl-C stamp 0 is not recent), wait output captured. Waits run on a thread
// of their own while the test steps the manual clock to each sleep's end and
// notes its length.
class ZelLoadState : public ::testing::Test {
 protected:
  static constexpr int64_t kStartMs = 5000000;

  void SetUp() override {
    linuxHlpClockManual(true, kStartMs * 1000000);
    ForgetWaits();
    sleeps.clear();
    switches.clear();
    ZelDomain::SetWaitOutput(out.get());
    ZelDomain::SetSupervisionSwitch([](bool enable) { switches.push_back(enable); });
    dom = new ZelDomain(nullptr);
  }
  void TearDown() override {
    dom->EnterLoadState(false);
    delete dom;
    ZelFxDevManager::SetTimeoutHandler(nullptr);
    ZelDomain::SetSupervisionSwitch(nullptr);
    ZelDomain::SetWaitOutput(nullptr);
    linuxHlpClockManual(false);
  }

  // Runs call() on a thread; each time it sleeps in manual time, steps the
  // clock to the end of the sleep and notes the sleep's length.
  template <class F>
  static bool Stepped(F call) {
    std::atomic<bool> done{false};
    bool result = false;
    std::thread t([&] {
      result = call();
      done = true;
    });
    for (;;) {
      int64_t due = 0;
      int64_t now = 0;
      bool ok = zeltest::WaitUntil([&] {
        now = clock_ns();
        return done.load() || (linuxHlpClockNextDeadline(&due) && due > now);
      });
      if (!ok || done.load()) break;
      sleeps.push_back(static_cast<unsigned>((due - now) / 1000000));
      linuxHlpClockAdvance(due - now);
    }
    t.join();
    return result;
  }
  static bool Wait(int mac, const char* what) {
    return Stepped([&] { return ZelDomain::WaitFunc(mac, what); });
  }

  std::string Printed() {
    std::string all = out.str();
    std::string fresh = all.substr(seen);
    seen = all.size();
    return fresh;
  }

  static std::vector<unsigned> sleeps;
  static std::vector<bool> switches;
  OutText out;
  size_t seen = 0;
  ZelDomain* dom = nullptr;
};
std::vector<unsigned> ZelLoadState::sleeps;
std::vector<bool> ZelLoadState::switches;

TEST_F(ZelLoadState, EnterAndLeaveSwitchSupervisionHandlerAndTimeout) {
  uint32_t now = linuxHlpClockMs();
  dom->EnterLoadState(true);
  EXPECT_TRUE(dom->Loading());
  EXPECT_TRUE(CfgDomain::IsLoading());
  EXPECT_EQ(ZelFxDevManager::TimeoutHandler(), &ZelDomain::WaitFunc);
  EXPECT_EQ(CfgDomain::GetTimeout(), now + 120000u);

  linuxHlpClockAdvanceMs(1000);
  dom->EnterLoadState(false);
  EXPECT_FALSE(dom->Loading());
  EXPECT_FALSE(CfgDomain::IsLoading());
  EXPECT_EQ(ZelFxDevManager::TimeoutHandler(), nullptr);
  EXPECT_EQ(CfgDomain::GetTimeout(), now + 1000u);
  EXPECT_EQ(switches, (std::vector<bool>{false, true}));

  // Out of the load state waits are not honoured.
  EXPECT_FALSE(Wait(3, "drive"));
  EXPECT_EQ(Printed(), "");
}

TEST_F(ZelLoadState, NodeWaitPrintsHeaderAndReturnsAtOnce) {
  dom->EnterLoadState(true);
  EXPECT_TRUE(Wait(0x105, "drive"));
  EXPECT_EQ(Printed(), "\n   wait for : drive (mac 5) ");
  EXPECT_TRUE(sleeps.empty());
  EXPECT_STREQ(dom->WaitingFor().c_str(), "drive [mac 5]");
  EXPECT_STREQ(CfgDomain::LoadProgress().waitingFor.c_str(), "drive [mac 5]");

  // The same wait again only adds a dot.
  EXPECT_TRUE(Wait(0x105, "drive"));
  EXPECT_EQ(Printed(), ".");

  // Scanning the next line of a configuration forgets what was awaited.
  dom->ResetWaitFor();
  EXPECT_STREQ(dom->WaitingFor().c_str(), "");
}

TEST_F(ZelLoadState, RepeatedWaitsPrintDotsSlowDownAndRepeatTheHeader) {
  dom->EnterLoadState(true);
  const std::string header = "\n   wait for : io node ";
  ASSERT_TRUE(Wait(0, "io node"));
  EXPECT_EQ(Printed(), header);
  for (int i = 1; i <= 16; ++i) {
    ASSERT_TRUE(Wait(0, "io node")) << i;
    EXPECT_EQ(Printed(), ".") << i;
  }
  // After the 16th repetition the next call starts a new header.
  ASSERT_TRUE(Wait(0, "io node"));
  EXPECT_EQ(Printed(), header);
  EXPECT_STREQ(dom->WaitingFor().c_str(), "io node");

  // 200 ms per wait while the counter is at most 9, then 500 ms.
  ASSERT_EQ(sleeps.size(), 18u);
  for (unsigned i = 0; i < sleeps.size(); ++i)
    EXPECT_EQ(sleeps[i], (i >= 10 && i <= 16) ? 500u : 200u) << i;

  // Another wait starts its own header; a MAC of 0 shows no mac part.
  ASSERT_TRUE(Wait(7, "io node"));
  EXPECT_EQ(Printed(), "\n   wait for : io node (mac 7) ");
}

TEST_F(ZelLoadState, TimeoutEndsAllWaitsUntilRestart) {
  dom->EnterLoadState(true);
  ZelFxDevManager::TimeoutHandlerFn handler = ZelFxDevManager::TimeoutHandler();
  ASSERT_NE(handler, nullptr);
  linuxHlpClockAdvanceMs(119999);
  EXPECT_TRUE(Stepped([&] { return handler(2, "drive"); }));
  EXPECT_EQ(sleeps.size(), 1u);   // the sleep reached the time-out
  EXPECT_FALSE(Stepped([&] { return handler(2, "drive"); }));
  EXPECT_EQ(Printed(), "\n   wait for : drive (mac 2) . timeout");
  EXPECT_EQ(ZelFxDevManager::TimeoutHandler(), nullptr);

  // Every further wait fails at once, silently, also for a node.
  EXPECT_FALSE(Wait(2, "drive"));
  EXPECT_FALSE(Wait(0x102, "drive"));
  EXPECT_EQ(Printed(), "");
  EXPECT_EQ(sleeps.size(), 1u);

  // More time and a restart let waits go on.
  CfgDomain::SetTimeout(linuxHlpClockMs() + 10000);
  ZelDomain::RestartWait();
  EXPECT_TRUE(Wait(0, "share"));
  EXPECT_EQ(Printed(), "\n   wait for : share ");

  // A new load state also does.
  Wait(0, "share");
  linuxHlpClockAdvanceMs(20000);
  EXPECT_FALSE(Wait(0, "share"));
  dom->EnterLoadState(true);
  EXPECT_TRUE(Wait(0, "share"));
}

TEST_F(ZelLoadState, RecentCtrlCAbortsTheWait) {
  // Ctrl-C stamp 0 (never pressed in a test binary): a clock 300 ms after it
  // looks like a Ctrl-C just pressed.
  linuxHlpClockManual(true, 300 * int64_t{1000000});
  dom->EnterLoadState(true);
  EXPECT_FALSE(Wait(0, ""));
  EXPECT_EQ(Printed(), "\n   wait for :   aborted");
  EXPECT_EQ(ZelFxDevManager::TimeoutHandler(), nullptr);
  EXPECT_FALSE(Wait(0, ""));
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(ZelLoadState, LongWaitTextsAreComparedAsKeptAndNullIsEmpty) {
  dom->EnterLoadState(true);
  std::string longText(100, 'w');
  ASSERT_TRUE(Wait(1, longText.c_str()));
  EXPECT_EQ(Printed(), "\n   wait for : " + longText + " (mac 1) ");
  ASSERT_TRUE(Wait(1, longText.c_str()));
  EXPECT_EQ(Printed(), ".");
  ASSERT_TRUE(Wait(1, nullptr));
  EXPECT_EQ(Printed(), "\n   wait for :  (mac 1) ");
}

// ---------------------------------------------------------------- createqaltopo

class TopoProbe : public UserCmd {
 public:
  TopoProbe() : UserCmd("ztopoprobe", "") {}
  int Execute(TokenList& words, FILE*, FILE* out) override {
    ++runs;
    fprintf(out, "probe %s\n", words.Count() > 1 ? words[1] : "-");
    return 0;
  }
  int runs = 0;
};

TEST(ZelQalTopo, RunsTopoBatOfTheWorkingDirectory) {
  // Shell commands live for the whole process.
  static QalTopoCmd* topo = new QalTopoCmd;
  static TopoProbe* probe = new TopoProbe;
  EXPECT_EQ(UserCmd::Find("createqaltopo"), topo);
  EXPECT_STREQ(topo->Usage(), "");

  cfgtest::TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  // Runs in the directory, back to where it was whatever happens.
  struct InDir {
    std::filesystem::path back = std::filesystem::current_path();
    explicit InDir(const std::string& p) { ok = chdir(p.c_str()) == 0; }
    ~InDir() { (void)!chdir(back.c_str()); }
    bool ok = false;
  } inDir(dir.path);
  ASSERT_TRUE(inDir.ok);

  char line[] = "createqaltopo";
  TokenList words(line);
  OutText out;
  EXPECT_EQ(topo->Execute(words, stdin, out.get()), 3);   // no topo.bat
  EXPECT_NE(out.str().find("'topo.bat' not found"), std::string::npos);

  dir.Write("topo.bat", "ztopoprobe one\nztopoprobe two\n");
  OutText out2;
  int runsBefore = probe->runs;   // the probe outlives a repeated run
  EXPECT_EQ(topo->Execute(words, stdin, out2.get()), 0);
  EXPECT_EQ(probe->runs - runsBefore, 2);
  EXPECT_NE(out2.str().find("probe two"), std::string::npos);
}

}  // namespace
