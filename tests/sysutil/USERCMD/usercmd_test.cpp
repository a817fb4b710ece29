// Shell core: cutting lines into words, the command list, look-up with
// near-match suggestions, running lines (silent mode, comments, unknown
// words, the error handler) and the help texts.
#include "sysutil/USERCMD/usercmd.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OS/threads.h"
#include "tests/support/memstream.h"

namespace {

using zeltest::MemOut;

// Records what it was run with; prints a fixed text and returns a fixed result.
class RecordCmd : public UserCmd {
 public:
  RecordCmd(char const* w, char const* u, int r, char const* text) : UserCmd(w, u), result(r), text(text) {}
  int Execute(TokenList& words, FILE*, FILE* out) override {
    ++runs;
    lastWords.clear();
    for (uint32_t i = 0; i < words.Count(); ++i) lastWords.push_back(words[i]);
    lastOut = out;
    fputs(text, out);
    return result;
  }
  int result;
  char const* text;
  int runs = 0;
  std::vector<std::string> lastWords;
  FILE* lastOut = nullptr;
};

// Stateless: prints "[i]word" for every word and returns the word count, so
// it can run in several threads at once.
class EchoCmd : public UserCmd {
 public:
  EchoCmd() : UserCmd("zqecho", "<words>") {}
  int Execute(TokenList& words, FILE*, FILE* out) override {
    for (uint32_t i = 0; i < words.Count(); ++i) fprintf(out, "[%u]%s", static_cast<unsigned>(i), words[i]);
    fputc('\n', out);
    return static_cast<int>(words.Count());
  }
};

class HelpTextCmd : public UserCmd {
 public:
  HelpTextCmd() : UserCmd("zqxhelp", "<x>") {}
  int Execute(TokenList&, FILE*, FILE*) override { return CMD_OK; }
  void ExtendedHelp(FILE* out) override {
    PrintUsage(out);
    fputs("more about zqxhelp\n", out);
  }
};

// The test commands, registered once for the whole test program (commands
// live until the process ends). All words start with "zq" so that commands
// of other tests in this program cannot match them.
struct TestCmds {
  RecordCmd* help = new RecordCmd("zqhelp", "[<command>]", CMD_OK, "zqhelp ran\n");
  RecordCmd* ver = new RecordCmd("zqver", "", 7, "zqver output\n");
  EchoCmd* echo = new EchoCmd;
  HelpTextCmd* xhelp = new HelpTextCmd;
  RecordCmd* upper = new RecordCmd("ZQUPPER", "u", CMD_OK, "");
  RecordCmd* dupFirst = new RecordCmd("zqdup", "first", 11, "");
  RecordCmd* dupSecond = new RecordCmd("zqdup", "second", 12, "");
  RecordCmd* nmShort = new RecordCmd("zqnma", "", CMD_OK, "");
  RecordCmd* nmLong = new RecordCmd("zqnmabc", "", CMD_OK, "");
};

TestCmds& Cmds() {
  static TestCmds* cmds = new TestCmds;
  return *cmds;
}

std::vector<std::string> WordsOf(TokenList const& t) {
  std::vector<std::string> v;
  for (uint32_t i = 0; i < t.Count(); ++i) v.push_back(t[i]);
  return v;
}

std::string NumberedWords(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? " w" : "w") + std::to_string(i);
  return s;
}

// A heap buffer of exactly the text's size, so that a write past its end is
// caught by the address sanitizer.
std::unique_ptr<char[]> ExactBuffer(std::string const& s) {
  std::unique_ptr<char[]> b(new char[s.size() + 1]);
  memcpy(b.get(), s.c_str(), s.size() + 1);
  return b;
}

// ---------------------------------------------------------------- TokenList

TEST(TokenList, CutsAtTheFiveSeparators) {
  struct Case {
    std::string line;
    std::vector<std::string> words;
  } const cases[] = {
      {"", {}},
      {" \t\r\n\x1a", {}},
      {"ver", {"ver"}},
      {"  a\t\tb\r\n", {"a", "b"}},
      {"a\x1a" "b\x1a", {"a", "b"}},
      {"cfg load  x.cfg verbose\n", {"cfg", "load", "x.cfg", "verbose"}},
      {"\"a b\" 'c d'", {"\"a", "b\"", "'c", "d'"}},  // no quoting
      {"a,b;c\\ d", {"a,b;c\\", "d"}},                 // no escapes, no other separators
      {"\xe9t\xe9 \x80", {"\xe9t\xe9", "\x80"}},       // bytes above 127 are word characters
      {"\va\f", {"\va\f"}},                            // VT and FF are not separators
  };
  for (auto const& c : cases) {
    std::vector<char> buf(c.line.begin(), c.line.end());
    buf.push_back(0);
    TokenList t(buf.data());
    EXPECT_EQ(WordsOf(t), c.words) << "line: '" << c.line << "'";
    EXPECT_EQ(t.Count(), c.words.size());
  }
}

TEST(TokenList, CountsAtMostFortyWordsAndCutsOneMore) {
  for (int n : {39, 40, 41, 45}) {
    std::string line = NumberedWords(n);
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back(0);
    TokenList t(buf.data());
    uint32_t const expected = n < 40 ? n : 40;
    ASSERT_EQ(t.Count(), expected) << n << " words";
    for (uint32_t i = 0; i < expected; ++i) EXPECT_EQ(std::string(t[i]), "w" + std::to_string(i));
    EXPECT_EQ(t[40], nullptr) << "an uncounted word is not handed out";
    if (n >= 42) {
      // The 41st word was cut, the rest of the line was not looked at.
      char* w41 = strstr(buf.data() + line.find(" w41") + 1, "w41");
      ASSERT_NE(w41, nullptr);
      EXPECT_EQ(w41[-1], 0) << "word 41 is terminated";
      EXPECT_EQ(w41[3], ' ') << "text after word 41 is untouched";
    }
  }
}

TEST(TokenList, AddStopsAtForty) {
  char word[] = "x";
  TokenList t;
  EXPECT_EQ(t.Count(), 0u);
  for (int i = 0; i < 45; ++i) t.Add(word);
  EXPECT_EQ(t.Count(), 40u);
  EXPECT_EQ(t[39], word);
  EXPECT_EQ(t[40], nullptr);
}

TEST(TokenList, DeTokenizeJoinsAndEndsWithNewline) {
  struct Case {
    std::string line;
    std::string joined;  // text from word 0 on
  } const cases[] = {
      {"node 5  ver x\n", "node 5  ver x\n"},  // inner runs of separators stay
      {"  node\t5 ver   ", "node 5 ver\n"},      // the cut separator becomes a space
      {"a b\x1a", "a b\n"},
      {"one\r\n", "one\n"},
  };
  for (auto const& c : cases) {
    auto buf = ExactBuffer(c.line);
    TokenList t(buf.get());
    char* start = t[0];
    EXPECT_TRUE(t.DeTokenize()) << c.line;
    EXPECT_EQ(std::string(start), c.joined);
    EXPECT_EQ(t.Count(), 0u);
    // The joined line can be cut again (done by commands that pass on the
    // rest of their line).
    TokenList again(start);
    TokenList orig(ExactBuffer(c.line).get());
    EXPECT_EQ(again.Count(), orig.Count());
  }
}

TEST(TokenList, DeTokenizeOfFortyWordsStopsAfterTheFortieth) {
  std::string line = NumberedWords(45);
  auto buf = ExactBuffer(line);
  TokenList t(buf.get());
  ASSERT_TRUE(t.DeTokenize());
  EXPECT_EQ(std::string(buf.get()), NumberedWords(40) + "\n");
}

// A line that ends with its last word has no byte for the newline: it is
// joined without one instead of being written past its end.
TEST(TokenList, DeTokenizeNeverWritesPastTheLine) {
  struct Case {
    std::string line, joined;
  } const cases[] = {{"node 5 ver", "node 5 ver"}, {"  x", "x"}, {"a\tb\t\tc", "a b \tc"}};
  for (auto const& [line, joined] : cases) {
    auto buf = ExactBuffer(line);
    TokenList t(buf.get());
    char* start = t[0];
    EXPECT_FALSE(t.DeTokenize()) << line;
    EXPECT_EQ(std::string(start), joined);
    EXPECT_EQ(t.Count(), 0u);
  }
}

// ---------------------------------------------------------------- the list

class UserCmdTest : public ::testing::Test {
 protected:
  void SetUp() override { Cmds(); }
  void TearDown() override { UserCmd::SetErrorHandler(nullptr); }

  // Runs a line on a copy held in an exactly sized buffer.
  int Run(std::string const& line, std::string* text = nullptr) {
    MemOut out;
    auto buf = ExactBuffer(line);
    int r = UserCmd::Do(buf.get(), stdin, out.get());
    if (text) *text = out.Text();
    return r;
  }
};

TEST_F(UserCmdTest, ListIsInAscendingByteOrder) {
  UserCmd* prev = nullptr;
  for (UserCmd* c = UserCmd::First(); c != nullptr; c = c->Next()) {
    if (prev) {
      EXPECT_LE(strcmp(prev->Word(), c->Word()), 0) << prev->Word() << " before " << c->Word();
    }
    prev = c;
  }
  // Upper case sorts before lower case in byte order.
  bool seenUpper = false;
  for (UserCmd* c = UserCmd::First(); c != nullptr; c = c->Next()) {
    if (c == Cmds().upper) seenUpper = true;
    if (c == Cmds().help) {
      EXPECT_TRUE(seenUpper);
    }
  }
}

TEST_F(UserCmdTest, LaterRegistrationOfAWordStandsFirst) {
  EXPECT_EQ(Cmds().dupSecond->Next(), Cmds().dupFirst);
  EXPECT_EQ(UserCmd::Find("zqdup"), Cmds().dupSecond);
  EXPECT_EQ(Run("zqdup"), 12);
}

TEST_F(UserCmdTest, FindIgnoresCaseButNotLength) {
  struct Case {
    char const* word;
    UserCmd* found;
  } const cases[] = {
      {"zqhelp", Cmds().help}, {"ZQHELP", Cmds().help},  {"zQhElP", Cmds().help},
      {"zqupper", Cmds().upper}, {"zqhel", nullptr},     {"zqhelpx", nullptr},
      {"", nullptr},           {"zqhelp ", nullptr},
  };
  for (auto const& c : cases) EXPECT_EQ(UserCmd::Find(c.word), c.found) << c.word;
}

TEST_F(UserCmdTest, NearMatchAllowsOneCharacterTooManyOrLeftOut) {
  struct Case {
    char const* typed;
    UserCmd* near;
  } const cases[] = {
      {"zqhel", Cmds().help},     // left out at the end
      {"zqhlp", Cmds().help},     // left out inside
      {"qupper", Cmds().upper},   // left out at the start
      {"zqhelpp", Cmds().help},   // one too many at the end
      {"zqhealp", Cmds().help},   // one too many inside
      {"ZQHEL", Cmds().help},     // case is ignored
      {"zqhepl", nullptr},        // swapped
      {"zqhelq", nullptr},        // changed
      {"zqhe", nullptr},          // two left out
      {"zqhelppp", nullptr},      // two too many
      {"zqnmab", Cmds().nmShort}, // near both zqnma and zqnmabc: list order decides
  };
  for (auto const& c : cases) EXPECT_EQ(UserCmd::NearMatch(c.typed), c.near) << c.typed;
}

// ---------------------------------------------------------------- Do

TEST_F(UserCmdTest, EmptyAndCommentLinesDoNothing) {
  for (std::string line : {"", "   ", "\t\r\n\x1a", "# zqver", "   #zqver", "!", " ! \n", "!#zqver"}) {
    int runs = Cmds().ver->runs;
    std::string text = "unset";
    EXPECT_EQ(Run(line, &text), CMD_OK) << "'" << line << "'";
    EXPECT_EQ(text, "") << "'" << line << "'";
    EXPECT_EQ(Cmds().ver->runs, runs);
  }
}

TEST_F(UserCmdTest, RunsTheCommandWithItsWords) {
  struct Case {
    std::string line;
    int result;
    std::string text;
  } const cases[] = {
      {"zqecho a b", 3, "[0]zqecho[1]a[2]b\n"},
      {"  ZQEcho\tA\r\n", 2, "[0]ZQEcho[1]A\n"},  // word 0 as typed
      {"zqecho a.bat # run it", 2, "[0]zqecho[1]a.bat\n"},
      {"zqecho a#b c", 2, "[0]zqecho[1]a\n"},  // a comment also starts inside a word
      {"zqecho \"x # y\"", 2, "[0]zqecho[1]\"x\n"},
  };
  for (auto const& c : cases) {
    std::string text;
    EXPECT_EQ(Run(c.line, &text), c.result) << c.line;
    EXPECT_EQ(text, c.text) << c.line;
  }
}

TEST_F(UserCmdTest, ALongLineRunsWithItsFirstFortyWords) {
  std::string text;
  EXPECT_EQ(Run("zqecho " + NumberedWords(44), &text), 40);
  std::string expected = "[0]zqecho";
  for (int i = 1; i < 40; ++i) expected += "[" + std::to_string(i) + "]w" + std::to_string(i - 1);
  EXPECT_EQ(text, expected + "\n");
}

TEST_F(UserCmdTest, BangRunsSilentlyAndKeepsTheResult) {
  MemOut out;
  char line[] = "!zqver a";
  EXPECT_EQ(UserCmd::Do(line, stdin, out.get()), 7);
  EXPECT_EQ(out.Text(), "");
  EXPECT_EQ(Cmds().ver->lastWords, (std::vector<std::string>{"!zqver", "a"}));
  EXPECT_NE(Cmds().ver->lastOut, out.get());

  // Without "!" the same command prints to the given stream.
  char plain[] = "zqver";
  EXPECT_EQ(UserCmd::Do(plain, stdin, out.get()), 7);
  EXPECT_EQ(out.Text(), "zqver output\n");
  EXPECT_EQ(Cmds().ver->lastOut, out.get());
}

TEST_F(UserCmdTest, UnknownWordsAreReportedWithASuggestion) {
  struct Case {
    std::string line;
    std::string text;
  } const cases[] = {
      {"zqhel", "Unknown command: 'zqhel'. (was 'zqhelp' intended?)\n"},
      {"zqhelpp x y", "Unknown command: 'zqhelpp'. (was 'zqhelp' intended?)\n"},
      {"ZQHEL", "Unknown command: 'ZQHEL'. (was 'zqhelp' intended?)\n"},
      {"zqhepl", "Unknown command: 'zqhepl'.\n"},
      {"zqnothing#zqhelp", "Unknown command: 'zqnothing'.\n"},
      {"!zqhel", ""},    // silent: the report is discarded too
      {"! zqhelp", ""},  // "!" alone names no command
  };
  for (auto const& c : cases) {
    std::string text;
    EXPECT_EQ(Run(c.line, &text), 1) << c.line;
    EXPECT_EQ(text, c.text) << c.line;
  }
}

struct HandlerLog {
  static inline std::atomic<bool> answer{false};
  static inline int calls = 0;
  static inline std::vector<std::string> words;
  static inline FILE* out = nullptr;
  static bool Handle(TokenList& w, FILE*, FILE* o) {
    ++calls;
    words = WordsOf(w);
    out = o;
    return answer;
  }
};

TEST_F(UserCmdTest, ErrorHandlerIsAskedAboutWordsNearNoCommand) {
  UserCmd::SetErrorHandler(&HandlerLog::Handle);
  MemOut out;

  HandlerLog::answer = true;
  HandlerLog::calls = 0;
  char handled[] = "zqnothing 1 2";
  EXPECT_EQ(UserCmd::Do(handled, stdin, out.get()), CMD_OK);
  EXPECT_EQ(out.Text(), "");
  EXPECT_EQ(HandlerLog::calls, 1);
  EXPECT_EQ(HandlerLog::words, (std::vector<std::string>{"zqnothing", "1", "2"}));
  EXPECT_EQ(HandlerLog::out, out.get());

  // Refused by the handler: reported as unknown.
  HandlerLog::answer = false;
  char refused[] = "zqnothing";
  EXPECT_EQ(UserCmd::Do(refused, stdin, out.get()), 1);
  EXPECT_EQ(out.Text(), "Unknown command: 'zqnothing'.\n");
  EXPECT_EQ(HandlerLog::calls, 2);

  // A word near a command never reaches the handler.
  HandlerLog::answer = true;
  std::string text;
  EXPECT_EQ(Run("zqhel", &text), 1);
  EXPECT_EQ(text, "Unknown command: 'zqhel'. (was 'zqhelp' intended?)\n");
  EXPECT_EQ(HandlerLog::calls, 2);

  // Found commands never reach it either.
  EXPECT_EQ(Run("zqver"), 7);
  EXPECT_EQ(HandlerLog::calls, 2);
}

// ---------------------------------------------------------------- help

TEST_F(UserCmdTest, PrintHelpListsEveryCommandInListOrder) {
  MemOut out;
  EXPECT_EQ(UserCmd::PrintHelp(out.get(), nullptr), CMD_OK);
  std::string text = out.Text();
  std::string expected;
  for (UserCmd* c = UserCmd::First(); c != nullptr; c = c->Next())
    expected += std::string("   ") + c->Word() + " " + c->Usage() + "\n";
  EXPECT_EQ(text, expected);
  auto pos = [&](char const* line) { return text.find(line); };
  EXPECT_NE(pos("   zqver \n"), std::string::npos);
  EXPECT_LT(pos("   ZQUPPER u\n"), pos("   zqdup second\n"));
  EXPECT_LT(pos("   zqdup second\n"), pos("   zqdup first\n"));
  EXPECT_LT(pos("   zqdup first\n"), pos("   zqecho <words>\n"));
  EXPECT_LT(pos("   zqecho <words>\n"), pos("   zqhelp [<command>]\n"));
}

TEST_F(UserCmdTest, PrintHelpOfOneCommand) {
  struct Case {
    char const* word;
    int result;
    std::string text;
  } const cases[] = {
      {"ZQHELP", CMD_OK, "Usage: zqhelp [<command>]\n"},
      {"zqver", CMD_OK, "Usage: zqver \n"},
      {"zqxhelp", CMD_OK, "Usage: zqxhelp <x>\nmore about zqxhelp\n"},
      {"zqhel", 1, "Unknown command: 'zqhel'\n"},
  };
  for (auto const& c : cases) {
    MemOut out;
    EXPECT_EQ(UserCmd::PrintHelp(out.get(), c.word), c.result) << c.word;
    EXPECT_EQ(out.Text(), c.text) << c.word;
  }
}

// ---------------------------------------------------------------- threads

TEST_F(UserCmdTest, LinesRunConcurrentlyInSeveralThreads) {
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kLines; ++i) {
        MemOut out;
        std::string line = "zqecho t" + std::to_string(t) + " n" + std::to_string(i) + " # x";
        std::vector<char> buf(line.begin(), line.end());
        buf.push_back(0);
        int r = UserCmd::Do(buf.data(), stdin, out.get());
        std::string want = "[0]zqecho[1]t" + std::to_string(t) + "[2]n" + std::to_string(i) + "\n";
        if (r != 3 || out.Text() != want) ++failures;
        char silent[] = "!zqhelpp";
        if (UserCmd::Do(silent, stdin, out.get()) != 1) ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// Readers walking the list while a command registers see either the old or
// the new list, never a node that is not yet linked up.
TEST_F(UserCmdTest, ReadersSeeWholeNodesWhileCommandsRegister) {
  static char words[60][16];
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r)
    readers.emplace_back([&] {
      while (!done.load()) {
        for (UserCmd* c = UserCmd::First(); c != nullptr; c = c->Next())
          if (c->Word() == nullptr || c->Usage() == nullptr) ++failures;
        if (UserCmd::Find("zqhelp") != Cmds().help) ++failures;
      }
    });
  for (int i = 0; i < 60; ++i) {
    snprintf(words[i], sizeof words[i], "zqreg%02d", (i * 37) % 60);
    new RecordCmd(words[i], "", CMD_OK, "");  // lives for the rest of the program
  }
  done = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < 60; ++i) EXPECT_NE(UserCmd::Find(words[i]), nullptr) << words[i];
}

}  // namespace

// The origin is kept per thread; a thread without one is named by its
// thread name; a long text is cut.
TEST(SessionOrigin, PerThreadWithTheThreadNameAsFallback) {
  UserCmd::SetSessionOrigin("Console");
  std::string other;
  std::thread t([&] {
    linuxHlpTaskNameSet(linuxHlpTaskCurrent(), "OriginProbe");
    other = UserCmd::SessionOrigin();
    UserCmd::SetSessionOrigin(std::string(100, 'x').c_str());
    EXPECT_EQ(std::string(63, 'x'), UserCmd::SessionOrigin());
  });
  t.join();
  EXPECT_STREQ("Console", UserCmd::SessionOrigin());
  EXPECT_NE("Console", other);
  UserCmd::SetSessionOrigin(nullptr);
  EXPECT_STRNE("Console", UserCmd::SessionOrigin());
  EXPECT_STRNE("", UserCmd::SessionOrigin());
}
