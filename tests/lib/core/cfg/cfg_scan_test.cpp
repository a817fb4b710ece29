// Reading configuration text: tokens of a line, the structure of a file,
// its errors, the load record.
#include <random>
#include <string>

#include "lib/core/cfg/cfgcodes.h"
#include "OS/clock.h"
#include "tests/lib/core/cfg/cfg_test_util.h"

using namespace cfgtest;

namespace {

std::vector<std::string> Texts(CfgToken& t) {
  std::vector<std::string> v;
  for (unsigned i = 0; i < t.Count(); ++i) v.push_back(t[i].Text().c_str());
  return v;
}

// ---------------------------------------------------------------- CfgToken

TEST(CfgToken, SplitsAtSeparatorsAndKeepsQuotedTextWhole) {
  CfgToken t(nullptr);
  t.Add("a.cfg", 7, dstr("  V1 -Gain,5\t-Mode \"fast, slow\" end\r\n"));
  EXPECT_EQ(Texts(t), (std::vector<std::string>{"V1", "-Gain", "5", "-Mode", "\"fast, slow\"", "end"}));
  EXPECT_EQ(t[0].Column(), 2u);
  EXPECT_EQ(t[4].Column(), 19u);
  EXPECT_EQ(t[4].LineNum(), 7u);
  EXPECT_STREQ(t[3].CfgFileName(), "a.cfg");
}

TEST(CfgToken, CommentRunsFromTheFirstHashAlsoInsideQuotes) {
  CfgToken t(nullptr);
  t.Add("a.cfg", 1, dstr("V1 -Mode \"a#b\" -Gain 5\n"));
  EXPECT_EQ(Texts(t), (std::vector<std::string>{"V1", "-Mode", "\"a"}));
}

TEST(CfgToken, UnclosedQuoteRunsToTheEndOfTheLine) {
  CfgToken t(nullptr);
  t.Add("a.cfg", 1, dstr("V1 \"open text\n"));
  EXPECT_EQ(Texts(t), (std::vector<std::string>{"V1", "\"open text"}));
}

TEST(CfgToken, RemovedNodesAreReusedAndPositionsCountUsedOnes) {
  CfgToken t(nullptr);
  t.Add("f", 1, dstr("a b c"));
  unsigned pos = 99;
  ASSERT_TRUE(t.Find("B", &pos));
  EXPECT_EQ(pos, 1u);
  t[1].Remove();
  EXPECT_EQ(Texts(t), (std::vector<std::string>{"a", "c"}));
  EXPECT_FALSE(t.Find("b", &pos));
  t.Add(dstr("d"), 2, 0);   // fills the free node between a and c
  EXPECT_EQ(Texts(t), (std::vector<std::string>{"a", "d", "c"}));
  t.Clear();
  EXPECT_EQ(t.Count(), 0u);
  EXPECT_EQ(&t[0], &t);   // no used node: the head
}

// The list keeps its count, its first free node and the node last found by
// position on the side; after any mix of adding, removing, taking by
// position and clearing it must still agree with a plain list of the texts.
TEST(CfgToken, PositionsStayRightThroughAnyMixOfChanges) {
  CfgToken t(nullptr);
  std::vector<std::string> model;   // the used tokens in list order
  std::vector<bool> usedAt;          // per node of the chain
  std::vector<std::string> nodeText;
  std::mt19937 rng(7);
  auto check = [&](int step) {
    ASSERT_EQ(t.Count(), model.size()) << step;
    for (unsigned i = 0; i < model.size(); ++i) ASSERT_EQ(t[i].Text().c_str(), model[i]) << step << " at " << i;
  };
  for (int step = 0; step < 4000; ++step) {
    unsigned const op = rng() % 10;
    if (op < 4) {   // add: into the first free node, else at the end
      std::string text = "t" + std::to_string(step);
      t.Add(text.c_str(), 1, 0);
      size_t node = 0;
      while (node < usedAt.size() && usedAt[node]) ++node;
      if (node == usedAt.size()) {
        usedAt.push_back(false);
        nodeText.push_back("");
      }
      usedAt[node] = true;
      nodeText[node] = text;
    } else if (op < 7 && !model.empty()) {   // remove at a position
      unsigned const pos = rng() % model.size();
      CfgToken& node = t[pos];
      node.Remove();
      node.Remove();   // a second removal of a node changes nothing
      unsigned seen = 0;
      for (size_t node = 0; node < usedAt.size(); ++node) {
        if (!usedAt[node]) continue;
        if (seen++ == pos) {
          usedAt[node] = false;
          break;
        }
      }
    } else if (op < 9 && !model.empty()) {   // take one by position
      unsigned const pos = rng() % model.size();
      (void)t[pos];
    } else if (rng() % 8 == 0) {
      t.Clear();
      usedAt.assign(usedAt.size(), false);
    }
    model.clear();
    for (size_t node = 0; node < usedAt.size(); ++node)
      if (usedAt[node]) model.push_back(nodeText[node]);
    if (step % 16 == 0 || op >= 9) check(step);
    if (HasFatalFailure()) return;
  }
  check(-1);
}

TEST(CfgToken, FileNameIsCutTo63Characters) {
  CfgToken t(nullptr);
  std::string longName(100, 'n');
  t.Add(longName.c_str(), 1, dstr("x"));
  EXPECT_EQ(std::string(t.CfgFileName()), std::string(63, 'n'));
}

TEST(CfgToken, ErrorReportsTokenFileLineAndColumnFromOne) {
  EventRecorder rec;
  CfgToken t(nullptr);
  std::string longTok(100, 'x');
  t.Add("a.cfg", 3, dstr(("  " + longTok).c_str()));
  t[0].Error("illegal token");
  auto ev = rec.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].code, cfgevent::TokenError);
  EXPECT_EQ(ev[0].args, (std::vector<std::string>{"illegal token", std::string(79, 'x'), "a.cfg", "3", "3"}));
}

// ---------------------------------------------------------------- Scan

class CfgScan : public ::testing::Test {
 protected:
  TestDomain dom;
  EventRecorder rec;
};

TEST_F(CfgScan, HeaderTypeAndObjectsCreateObjectsAndCountTheLoad) {
  auto before = CfgDomain::LoadHistory();
  int n = ScanText(
      "TST:CFG_2.0::\n"
      "\n"
      "ITEM:\n"
      "  V1 -Gain 5 -Ratio 0.5 -Mode \"fast\" -On\n"
      "  V2 -Gain -3\n"
      "CFG_END\n");
  EXPECT_EQ(n, 2);
  ASSERT_EQ(dom.item.items.size(), 2u);
  EXPECT_EQ(dom.item.items[0], (Item{"V1", 5, 0.5f, "fast", true}));
  EXPECT_EQ(dom.item.items[1], (Item{"V2", -3, 0.0f, "", false}));
  auto after = CfgDomain::LoadHistory();
  EXPECT_EQ(after.success, before.success + 1);
  EXPECT_EQ(after.failed, before.failed);
  EXPECT_EQ(after.created, before.created + 2);
  EXPECT_TRUE(rec.Events().empty());
  auto st = CfgDomain::LoadProgress();
  EXPECT_STREQ(st.fileName.c_str(), "");
  EXPECT_EQ(st.line, 0u);
  EXPECT_EQ(st.items, 0u);
}

TEST_F(CfgScan, NamesAndKeywordsIgnoreCaseAndTheMinorIsNotChecked) {
  EXPECT_EQ(ScanText("tst:cfg_2.7::\nitem:\nV1\ncfg_end\n"), 1);
  EXPECT_EQ(dom.item.items.size(), 1u);
}

struct FormatCase {
  char const* what;
  char const* text;
  char const* error;
  char const* token;
  int line;
  int column;
};

class CfgScanFormat : public CfgScan, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(CfgScanFormat, EndsTheScanWithOneEvent) {
  FormatCase const& c = GetParam();
  auto before = CfgDomain::LoadHistory();
  // An object line after the error shows that the scan stopped there.
  EXPECT_EQ(ScanText(std::string(c.text) + "ITEM:\nAFTER\n", "bad.cfg"), -1);
  for (auto const& it : dom.item.items) EXPECT_NE(it.name, "AFTER");
  auto after = CfgDomain::LoadHistory();
  EXPECT_EQ(after.failed, before.failed + 1);
  EXPECT_EQ(after.success, before.success);
  auto ev = rec.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].code, cfgevent::TokenError);
  EXPECT_EQ(ev[0].args, (std::vector<std::string>{c.error, c.token, "bad.cfg", std::to_string(c.line),
                                                  std::to_string(c.column)}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CfgScanFormat,
    ::testing::Values(
        FormatCase{"VersionConflict", "TST:CFG_3.0::\n", "version conflict", "TST:CFG_3.0::", 1, 1},
        FormatCase{"UnknownDomain", "NOPE:CFG_2.0::\n", "unknown domain", "NOPE:CFG_2.0::", 1, 1},
        FormatCase{"TokenAfterHeader", "TST:CFG_2.0:: x\n", "illegal token", "x", 1, 15},
        FormatCase{"ObjectBeforeHeader", "# c\nV1 -Gain 1\n", "invalid domain", "V1", 2, 1},
        FormatCase{"ObjectBeforeType", "TST:CFG_2.0::\n  V1\n", "invalid type", "V1", 2, 3},
        FormatCase{"TokenAfterType", "TST:CFG_2.0::\nITEM: x\n", "illegal token", "x", 2, 7},
        FormatCase{"UnknownType", "TST:CFG_2.0::\nVALVE:\n", "unknown type", "VALVE:", 2, 1},
        FormatCase{"TokenAfterContinuation", "TST:CFG_2.0::\nITEM:\na \\ b\n", "illegal token", "b", 3,
                   5}),
    [](auto const& info) { return std::string(info.param.what); });

TEST_F(CfgScan, ContinuationJoinsPhysicalLinesIntoOneObjectLine) {
  EXPECT_EQ(ScanText("TST:CFG_2.0::\nITEM:\nV1 -Gain \\\n  7 \\\n\\\n -On\nV2 \\\n\nV3\nCFG_END\n"), 3);
  ASSERT_EQ(dom.item.items.size(), 3u);
  EXPECT_EQ(dom.item.items[0], (Item{"V1", 7, 0.0f, "", true}));
  // A blank line ends a continued line like any other line.
  EXPECT_EQ(dom.item.items[1].name, "V2");
}

// A text that stops before "CFG_END" is a cut copy: what it made stays, the
// load fails with one event that names the last line read.
TEST_F(CfgScan, TextEndingWithoutEndTokenFailsTheLoad) {
  struct Case {
    char const* what;
    std::string text;
    std::vector<std::string> made;
    int lastLine;
  };
  Case const cases[] = {
      {"CutAfterObjects", "TST:CFG_2.0::\nITEM:\nV1 -Gain 2\nV2\n", {"V1", "V2"}, 4},
      {"CutInsideALine", "TST:CFG_2.0::\nITEM:\nV1 -Gain 2\nV2 -Ga", {"V1", "V2"}, 4},
      // A line still open after a "\" is taken as it is.
      {"CutAfterContinuation", "TST:CFG_2.0::\nITEM:\nV1 -Gain 3 \\", {"V1"}, 3},
      {"OnlyTheHeader", "TST:CFG_2.0::\n\n", {}, 2},
      {"Empty", "", {}, 0},
      {"EndTokenInsideAnObjectLine", "TST:CFG_2.0::\nITEM:\nV1 CFG_END\n", {"V1"}, 3},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    dom.item.items.clear();
    rec.Clear();
    auto before = CfgDomain::LoadHistory();
    EXPECT_EQ(ScanText(c.text, "cut.cfg"), -1);
    std::vector<std::string> names;
    for (auto const& it : dom.item.items) names.push_back(it.name);
    EXPECT_EQ(names, c.made);
    EXPECT_EQ(CfgDomain::LoadHistory().failed, before.failed + 1);
    EXPECT_EQ(CfgDomain::LoadHistory().success, before.success);
    auto ev = rec.Events();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back().code, cfgevent::MissingEnd);
    EXPECT_EQ(ev.back().args, (std::vector<std::string>{"missing CFG_END", "cut.cfg", std::to_string(c.lastLine)}));
  }
  // The same texts whole load.
  dom.item.items.clear();
  rec.Clear();
  EXPECT_EQ(ScanText("TST:CFG_2.0::\nITEM:\nV1 -Gain 3 \\\nCFG_END\n"), -1);   // "CFG_END" joined to V1
  EXPECT_EQ(ScanText("TST:CFG_2.0::\nITEM:\nV1 -Gain 2\nV2\nCFG_END\n"), 2);
  EXPECT_EQ(ScanText("CFG_END\n"), 0);
}

// Each configuration event of a load becomes one line of text, in the order
// posted, when the caller asks for them.
TEST_F(CfgScan, MessagesOfALoadComeBackAsLines) {
  std::string const text =
      "TST:CFG_2.0::\nITEM:\n"
      "V1 -Fail\n"
      "V2 -Gain x\n"
      "V3 -Gain 4\n";
  InText in(text);
  std::vector<std::string> messages;
  EXPECT_EQ(CfgDomain::Scan("m.cfg", in.get(), nullptr, nullptr, &messages), -1);
  EXPECT_EQ(messages, (std::vector<std::string>{"m.cfg(3): refused", "m.cfg(4,4): unknown token '-Gain'",
                                                 "m.cfg(5): missing CFG_END"}));
  // The events themselves are posted as before.
  EXPECT_EQ(rec.Events().size(), 3u);

  // A load that passes has none; one that does not ask gets none.
  messages.clear();
  InText good("TST:CFG_2.0::\nITEM:\nV4\nCFG_END\n");
  EXPECT_EQ(CfgDomain::Scan("g.cfg", good.get(), nullptr, nullptr, &messages), 1);
  EXPECT_TRUE(messages.empty());
}

TEST(CfgMessageLine, EachEventCodeHasItsForm) {
  auto line = [](int code, std::vector<TagVaList> args) {
    return CfgDomain::MessageLine(code, static_cast<int>(args.size()), args.data());
  };
  auto s = [](char const* t) {
    TagVaList a;
    a.tag = 's';
    a.value.s = t;
    return a;
  };
  auto d = [](int v) {
    TagVaList a;
    a.tag = 'd';
    a.value.d = v;
    return a;
  };
  struct Case {
    int code;
    std::vector<TagVaList> args;
    std::string want;
  };
  Case const cases[] = {
      {cfgevent::LineTooLong, {s("line too long"), s("a.cfg"), d(7)}, "a.cfg(7): line too long"},
      {cfgevent::AttributeError, {s("Not a number"), s("Gain"), s("a.cfg"), d(8)}, "a.cfg(8): Not a number -Gain"},
      {cfgevent::TypeMessage, {s("dev not found"), s("a.cfg"), d(9)}, "a.cfg(9): dev not found"},
      {cfgevent::TokenError, {s("unknown token"), s("-x"), s("a.cfg"), d(10), d(12)}, "a.cfg(10,12): unknown token '-x'"},
      {cfgevent::MissingEnd, {s("missing CFG_END"), s("a.cfg"), d(11)}, "a.cfg(11): missing CFG_END"},
      {cfgevent::NumberValue, {s("Trailing characters ignored"), s("unit"), s("8l"), s("a.cfg"), d(2)},
       "a.cfg(2): Trailing characters ignored -unit '8l'"},
      // Text from the file cannot steer the terminal or start a line.
      {cfgevent::TypeMessage, {s("x\n\033[2J"), s("a\rb.cfg"), d(1)}, "a\\rb.cfg(1): x\\n\\x1B[2J"},
      // Missing arguments give empty parts, other codes no line.
      {cfgevent::TypeMessage, {s("short")}, "(0): short"},
      {3999, {s("x"), s("a.cfg"), d(1)}, ""},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(line(c.code, c.args), c.want);
  }
}

TEST_F(CfgScan, CommentsAndBlankLinesAreSkipped) {
  EXPECT_EQ(ScanText("# head\n\nTST:CFG_2.0:: # the domain\n \t\nITEM: # type\n# V0\nV1 -Gain 2 # -Gain 3\nCFG_END\n"), 1);
  ASSERT_EQ(dom.item.items.size(), 1u);
  EXPECT_EQ(dom.item.items[0].gain, 2);
  EXPECT_TRUE(rec.Events().empty());
}

TEST_F(CfgScan, EndTokenEndsTheLoadOnlyAsAWholeToken) {
  EXPECT_EQ(ScanText("TST:CFG_2.0::\nITEM:\nMY_CFG_END_VALVE\nV2\ncfg_end\nV3\n"), 2);
  ASSERT_EQ(dom.item.items.size(), 2u);
  EXPECT_EQ(dom.item.items[0].name, "MY_CFG_END_VALVE");
  EXPECT_EQ(dom.item.items[1].name, "V2");
  // At the very start too, and the rest of the input is not read.
  InText in("CFG_END\ngarbage line\n");
  EXPECT_EQ(CfgDomain::Scan("x", in.get(), nullptr), 0);
  char buf[32];
  EXPECT_STREQ(fgets(buf, sizeof buf, in.get()), "garbage line\n");
  EXPECT_TRUE(rec.Events().empty());
}

TEST_F(CfgScan, PhysicalLinesUpToTheLimitPassAndLongerOnesFail) {
  std::string head = "TST:CFG_2.0::\nITEM:\n";
  unsigned const limit = CfgDomain::kMaxLine;   // characters with the line feed
  // Lines the old 80-byte reader refused (78 characters and more) pass.
  for (unsigned len : {78u, 79u, 200u, limit}) {
    std::string name(len - 1, 'n');
    EXPECT_EQ(ScanText(head + name + "\nCFG_END\n"), 1) << len;
    ASSERT_FALSE(dom.item.items.empty());
    EXPECT_EQ(dom.item.items.back().name.size(), len - 1);
  }
  EXPECT_TRUE(rec.Events().empty());

  std::string tooLong(limit, 'n');
  EXPECT_EQ(ScanText(head + tooLong + "\nAFTER\n", "long.cfg"), -1);
  auto ev = rec.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].code, cfgevent::LineTooLong);
  EXPECT_EQ(ev[0].args, (std::vector<std::string>{"line too long", "long.cfg", "3"}));
  EXPECT_NE(dom.item.items.back().name, "AFTER");
}

// Lines are measured in the bytes read: NUL bytes are characters of their
// line, not its end, so a run of them is a line too long and ends the load.
TEST_F(CfgScan, NulBytesCountAsCharactersOfTheLine) {
  std::string zeros(3 * CfgDomain::kMaxLine, '\0');
  EXPECT_EQ(ScanText(zeros, "zero.cfg"), -1);
  auto ev = rec.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].code, cfgevent::LineTooLong);
  EXPECT_EQ(ev[0].args, (std::vector<std::string>{"line too long", "zero.cfg", "1"}));

  // Within a line of allowed length the text ends at the NUL.
  EXPECT_EQ(ScanText(std::string("TST:CFG_2.0::\nITEM:\nV1\0 -Gain 5\nV2 -Gain 6\n", 43) + "CFG_END\n", "nul.cfg"), 2);
  ASSERT_EQ(dom.item.items.size(), 2u);
  EXPECT_EQ(dom.item.items[0], (Item{"V1", 0, 0, "", false}));
  EXPECT_EQ(dom.item.items[1], (Item{"V2", 6, 0, "", false}));
}

TEST_F(CfgScan, BadObjectLineIsSkippedAndTheLoadFailsAtTheEnd) {
  auto before = CfgDomain::LoadHistory();
  int n = ScanText(
      "TST:CFG_2.0::\nITEM:\n"
      "V1 -Gain 1\n"
      "V2 -Fail\n"
      "V3 -Gain x\n"
      "V4 -Gain 4\n"
      "CFG_END\n",
      "skip.cfg");
  EXPECT_EQ(n, -1);
  std::vector<std::string> names;
  for (auto const& it : dom.item.items) names.push_back(it.name);
  // V3 was made before its left-over tokens failed the line; it stays.
  EXPECT_EQ(names, (std::vector<std::string>{"V1", "V3", "V4"}));
  auto after = CfgDomain::LoadHistory();
  EXPECT_EQ(after.failed, before.failed + 1);
  EXPECT_EQ(after.success, before.success);
  EXPECT_EQ(after.created, before.created + 2);
  auto ev = rec.Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].code, cfgevent::TypeMessage);
  EXPECT_EQ(ev[0].args, (std::vector<std::string>{"refused", "skip.cfg", "4"}));
  EXPECT_EQ(ev[1].code, cfgevent::TokenError);
  EXPECT_EQ(ev[1].args, (std::vector<std::string>{"unknown token", "-Gain", "skip.cfg", "5", "4"}));
}

TEST_F(CfgScan, EchoGetsEveryPhysicalLine) {
  std::string text = "# c\nTST:CFG_2.0::\nITEM:\nV1 \\\n -On\nCFG_END\n";
  OutText echo;
  EXPECT_EQ(ScanText(text, "e.cfg", echo.get()), 1);
  EXPECT_EQ(echo.str(), text);
}

TEST_F(CfgScan, LoadStateShowsFileLineAndItemsWhileLoading) {
  std::vector<CfgDomain::LoadState> seen;
  dom.probe.create = [&](ProbeType& t) {
    seen.push_back(CfgDomain::LoadProgress());
    CfgToken* tok = t.CurrentTokens();
    tok->Clear();
    return true;
  };
  EXPECT_EQ(ScanText("TST:CFG_2.0::\nPROBE:\na\n\nb\nCFG_END\n", "state.cfg"), 2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_STREQ(seen[0].fileName.c_str(), "state.cfg");
  EXPECT_EQ(seen[0].line, 3u);
  EXPECT_EQ(seen[0].items, 0u);
  EXPECT_EQ(seen[1].line, 5u);
  EXPECT_EQ(seen[1].items, 1u);
  EXPECT_STREQ(CfgDomain::LoadProgress().fileName.c_str(), "");
}

TEST_F(CfgScan, UnreadableInputFailsTheLoad) {
  auto before = CfgDomain::LoadHistory();
  EXPECT_EQ(CfgDomain::Scan("none", nullptr, nullptr), -1);
  FILE* w = tmpfile();   // opened for writing only: reading fails
  ASSERT_NE(w, nullptr);
  FILE* wo = fdopen(dup(fileno(w)), "w");
  ASSERT_NE(wo, nullptr);
  EXPECT_EQ(CfgDomain::Scan("wo", wo, nullptr), -1);
  fclose(wo);
  fclose(w);
  EXPECT_EQ(CfgDomain::LoadHistory().failed, before.failed + 2);
}

// ---------------------------------------------------------------- domains

class WaitingDomain : public CfgDomain {
 public:
  WaitingDomain() : CfgDomain("WAIT", 1, 0) {}
  bool Loading() override { return loading; }
  void ResetWaitFor() override { ++resets; }
  dstr WaitingFor() override { return dstr(waiting.c_str()); }
  bool loading = false;
  int resets = 0;
  std::string waiting;
};

TEST(CfgDomainList, FindAddTypeAndLoadStateOfDerivedDomains) {
  TestDomain dom;
  WaitingDomain wait;
  EXPECT_EQ(CfgDomain::Find(dstr("tst")), &dom.domain);
  EXPECT_EQ(CfgDomain::Find(dstr("wait")), &wait);
  EXPECT_EQ(CfgDomain::Find(dstr("none")), nullptr);
  EXPECT_EQ(CfgDomain::theFirst, &wait);   // newest first

  EXPECT_EQ(dom.domain.FindType(0u), &dom.item);
  EXPECT_EQ(dom.domain.FindType(1u), &dom.probe);
  EXPECT_EQ(dom.domain.FindType(2u), nullptr);
  EXPECT_EQ(dom.domain.FindType(dstr("probe")), &dom.probe);
  EXPECT_EQ(dom.item.Domain(), &dom.domain);
  {
    ItemType extra("EXTRA");
    dom.domain.AddType(&extra);
    EXPECT_EQ(dom.domain.FindType(2u), &extra);
  }
  EXPECT_EQ(dom.domain.TypeCount(), 2u);   // a destroyed type leaves its domain

  EXPECT_FALSE(CfgDomain::IsLoading());
  wait.loading = true;
  wait.waiting = "VALVE7";
  EXPECT_TRUE(CfgDomain::IsLoading());
  EXPECT_STREQ(CfgDomain::LoadProgress().waitingFor.c_str(), "VALVE7");
  wait.waiting = "";
  EXPECT_STREQ(CfgDomain::LoadProgress().waitingFor.c_str(), "");

  // ResetWaitFor runs for each logical line while the domain is current.
  EXPECT_EQ(ScanText("WAIT:CFG_1.0::\n\n# c\nCFG_END\n"), 0);
  EXPECT_EQ(wait.resets, 1);
}

TEST(CfgDomainList, TimeoutIsAbsoluteMs) {
  linuxHlpClockManual(true, 5'000'000'000LL);
  uint32_t now = linuxHlpClockMs();
  CfgDomain::SetTimeout(now + 30000);
  EXPECT_EQ(CfgDomain::GetTimeout(), now + 30000);
  linuxHlpClockManual(false);
}

}  // namespace
