// The shell command "cfg": loading files, patterns, directories and the
// session's input, dumps, status, time-out, failures, and two sessions at
// once.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "OS/clock.h"
#include "sysutil/USERCMD/cfgcmd.h"
#include "tests/lib/core/cfg/cfg_test_util.h"

using namespace cfgtest;

namespace {

struct Result {
  int code;
  std::string out;
};

// Runs one "cfg" line with the given input text.
Result Cfg(std::string const& line, std::string const& input = "") {
  std::vector<char> buf(line.begin(), line.end());
  buf.push_back(0);
  TokenList words(buf.data());
  InText in(input);
  OutText out;
  int code = CfgCmdInit()->Execute(words, in.get(), out.get());
  return {code, out.str()};
}

std::string const kHead = "TST:CFG_2.0::\nITEM:\n";

class CfgCmdTest : public ::testing::Test {
 protected:
  std::vector<std::string> Names() {
    std::vector<std::string> v;
    for (auto const& it : dom.item.items) v.push_back(it.name);
    return v;
  }
  TestDomain dom;
  EventRecorder rec;
  TempDir dir;
};

TEST_F(CfgCmdTest, IsRegisteredOnceAsCfg) {
  CfgCmd* c = CfgCmdInit();
  EXPECT_EQ(CfgCmdInit(), c);
  EXPECT_EQ(UserCmd::Find("CFG"), c);
  char line[] = "cfg status";
  OutText out;
  EXPECT_EQ(UserCmd::Do(line, stdin, out.get()), CMD_OK);
  EXPECT_NE(out.str().find("success cfg loads = "), std::string::npos);
}

struct FailCase {
  char const* what;
  char const* line;
  char const* out;   // printed text ("%d" stands for the temp directory)
};

class CfgCmdFail : public CfgCmdTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(CfgCmdFail, ReturnsFourWithItsMessage) {
  auto const& c = GetParam();
  std::string line = c.line, expected = c.out;
  for (std::string* s : {&line, &expected})
    for (size_t p; (p = s->find("%d")) != std::string::npos;) s->replace(p, 2, dir.path);
  uint32_t timeout = CfgDomain::GetTimeout();
  Result r = Cfg(line);
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(CfgDomain::GetTimeout(), timeout);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CfgCmdFail,
    ::testing::Values(FailCase{"NoSubCommand", "cfg", "missing argument\n"},
                      FailCase{"UnknownService", "cfg frobnicate", "Unknown service 'frobnicate'\n"},
                      FailCase{"TimeoutWithoutNumber", "cfg timeout", ""},
                      FailCase{"MissingFile", "cfg load %d/none.cfg", "error opening file '%d/none.cfg'\n"},
                      FailCase{"DumpFileNotCreated", "cfg dump %d/no/such.cfg",
                               "error creating file '%d/no/such.cfg'\n"},
                      FailCase{"DumpUnknownType", "cfg dump TST VALVE", "TST:CFG_2.0::\n\n"},
                      FailCase{"DumpUnknownInstance", "cfg dump tst item V9", "TST:CFG_2.0::\n\n"}),
    [](auto const& info) { return std::string(info.param.what); });

TEST_F(CfgCmdTest, StatusShowsHistoryOrLoadInProgress) {
  auto h = CfgDomain::LoadHistory();
  Result r = Cfg("cfg STATUS");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "success cfg loads = " + std::to_string(h.success) + "\nfailure cfg loads = " +
                       std::to_string(h.failed) + "\ncfg items created = " + std::to_string(h.created) +
                       "\n");

  struct Busy : CfgDomain {
    Busy() : CfgDomain("BUSY", 1, 0) {}
    bool Loading() override { return true; }
  } busy;
  r = Cfg("cfg status");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "load in progress\n");
}

TEST_F(CfgCmdTest, TimeoutIsSecondsFromNow) {
  linuxHlpClockManual(true, 7'000'000'000LL);
  uint32_t now = linuxHlpClockMs();
  EXPECT_EQ(Cfg("cfg timeout 30").code, 0);
  EXPECT_EQ(CfgDomain::GetTimeout(), now + 30000);
  linuxHlpClockManual(false);
}

TEST_F(CfgCmdTest, LoadWithoutPathReadsTheSessionInput) {
  Result r = Cfg("cfg load", kHead + "V1 -Gain 4\nV2\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "give it to me ..\n -> created 2 item(s)\n");
  EXPECT_EQ(Names(), (std::vector<std::string>{"V1", "V2"}));
}

TEST_F(CfgCmdTest, LoadFileReportsItemsOrErrorAndEchoesWhenVerbose) {
  std::string text = kHead + "V1\n";
  std::string p = dir.Write("a.cfg", text);
  Result r = Cfg("cfg load " + p);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "loading config file '" + p + "' -> created 1 item(s)\n");

  r = Cfg("cfg Load " + p + " VERBOSE");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "loading config file '" + p + "'" + text + " -> created 1 item(s)\n");

  std::string bad = dir.Write("bad.cfg", "TST:CFG_9.0::\n");
  r = Cfg("cfg load " + bad + " verbose");
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.out, "loading config file '" + bad + "'TST:CFG_9.0::\n ->  error\n");
}

TEST_F(CfgCmdTest, PatternLoadsEveryMatchAndOneBrokenFileFailsOnlyItself) {
  mkdir((dir.path + "/conf").c_str(), 0700);
  std::string a = dir.Write("conf/a.cfg", kHead + "A1\nA2\n");
  std::string b = dir.Write("conf/B.cfg", kHead + "B1 -Gain x\n");
  std::string c = dir.Write("conf/c.cfg", kHead + "C1\n");
  dir.Write("conf/notes.txt", "not a configuration\n");
  std::string pattern = dir.path + "/conf/*.cfg";
  Result r = Cfg("cfg load " + pattern);
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.out, "loading config directory '" + pattern + "' - 3 entries\n" +
                       "loading config file '" + a + "' -> created 2 item(s)\n" +
                       "loading config file '" + b + "' ->  error\n" +
                       "loading config file '" + c + "' -> created 1 item(s)\n");
  EXPECT_EQ(Names(), (std::vector<std::string>{"A1", "A2", "B1", "C1"}));
}

TEST_F(CfgCmdTest, DirectoryLoadsAllEntriesAndStopsAtALoopOfLinks) {
  mkdir((dir.path + "/d").c_str(), 0700);
  dir.Write("d/one.cfg", kHead + "D1\n");
  Result r = Cfg("cfg load " + dir.path + "/d");
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("loading config directory '" + dir.path + "/d' - 1 entries\n"), std::string::npos);
  EXPECT_EQ(Names(), (std::vector<std::string>{"D1"}));

  // A link back to the directory itself: the load ends, and fails.
  ASSERT_EQ(symlink((dir.path + "/d").c_str(), (dir.path + "/d/self").c_str()), 0);
  dom.item.items.clear();
  r = Cfg("cfg load " + dir.path + "/d");
  EXPECT_EQ(r.code, 4);
  EXPECT_NE(r.out.find("error opening file"), std::string::npos);
  EXPECT_FALSE(dom.item.items.empty());
}

TEST_F(CfgCmdTest, DumpToOutputAndToAFileThatLoadsBack) {
  dom.item.items = {{"V1", 5, 0.25f, "fast", true}, {"V2", 6, 0, "", false}};
  Result r = Cfg("cfg dump tst item v2");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "TST:CFG_2.0::\n\nV2 -Gain 6 -Ratio 0 -Mode \"\" \nCFG_END\n");

  r = Cfg("cfg dump");
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("TST:CFG_2.0::\n\nITEM:\nV1 -Gain 5 -Ratio 0.25 -Mode \"fast\" -On \n"),
            std::string::npos);

  std::string file = dir.path + "/saved.cfg";
  r = Cfg("cfg dump " + file + " TST");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "saving active config to '" + file + "'\n");
  auto const before = dom.item.items;
  dom.item.items.clear();
  r = Cfg("cfg load " + file);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(dom.item.items, before);
  EXPECT_TRUE(rec.Events().empty());
}

// Two shell sessions load and dump at the same time, each with its own
// streams.
TEST_F(CfgCmdTest, TwoSessionsAtOnceDoNotCorruptEachOther) {
  ItemType other("OTHERITEM");
  dom.domain.AddType(&other);
  constexpr int kLines = 100, kRounds = 5;
  std::string ta = kHead, tb = "TST:CFG_2.0::\nOTHERITEM:\n";
  for (int i = 0; i < kLines; ++i) {
    ta += "A" + std::to_string(i) + " -Gain " + std::to_string(i) + "\n";
    tb += "B" + std::to_string(i) + " -Mode \"b" + std::to_string(i) + "\"\n";
  }
  std::string pa = dir.Write("a.cfg", ta), pb = dir.Write("b.cfg", tb);
  std::atomic<int> failures{0};
  auto session = [&](std::string const& path, std::string const& input) {
    for (int round = 0; round < kRounds; ++round) {
      Result r = Cfg("cfg load " + path);
      if (r.code != 0 || r.out.find("created " + std::to_string(kLines) + " item(s)") == std::string::npos)
        ++failures;
      r = Cfg("cfg load", input);   // from the session's own input
      if (r.code != 0) ++failures;
      r = Cfg("cfg dump TST");
      if (r.code != 0 || r.out.rfind("TST:CFG_2.0::\n\n", 0) != 0) ++failures;
    }
  };
  std::thread a(session, pa, ta), b(session, pb, tb);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(rec.Events().empty());
  ASSERT_EQ(dom.item.items.size(), static_cast<size_t>(2 * kRounds * kLines));
  ASSERT_EQ(other.items.size(), static_cast<size_t>(2 * kRounds * kLines));
  for (size_t i = 0; i < dom.item.items.size(); ++i) {
    int n = static_cast<int>(i % kLines);
    EXPECT_EQ(dom.item.items[i], (Item{"A" + std::to_string(n), n, 0, "", false}));
    EXPECT_EQ(other.items[i], (Item{"B" + std::to_string(n), 0, 0, "b" + std::to_string(n), false}));
  }
}

}  // namespace
