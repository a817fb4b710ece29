// The shell command "cfg": loading files, patterns, directories and the
// session's input, dumps, status, time-out, failures, and two sessions at
// once.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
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
std::string const kEnd = "CFG_END\n";

// Runs one "cfg" line with the session's own streams.
int CfgOn(std::string const& line, FILE* in, FILE* out) {
  std::vector<char> buf(line.begin(), line.end());
  buf.push_back(0);
  TokenList words(buf.data());
  return CfgCmdInit()->Execute(words, in, out);
}

// Runs one "cfg" line in a thread of its own and waits at most a few
// seconds for it; true with its result when it ended in time. A command
// that never ends is left running (the test has failed by then).
bool CfgWithin(std::string const& line, Result* r) {
  auto task = std::make_shared<std::packaged_task<Result()>>([line] { return Cfg(line); });
  std::future<Result> done = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
  *r = done.get();
  return true;
}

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
                               "error creating file '%d/no/such.cfg': No such file or directory\n"},
                      FailCase{"DumpUnknownInstance", "cfg dump tst item V9",
                               "TST:CFG_2.0::\n\nno 'item' named 'V9' to dump\n"},
                      FailCase{"DumpUnknownInstanceToFile", "cfg dump %d/keep.cfg tst item V9",
                               "saving active config to '%d/keep.cfg'\nno 'item' named 'V9' to dump\n"}),
    [](auto const& info) { return std::string(info.param.what); });

// A dump of what is not there says so, answers 3 and opens no file.
TEST_F(CfgCmdTest, UnknownDomainsAndTypesAreRefusedBeforeTheFile) {
  struct Case {
    char const* line;
    char const* out;
  } const cases[] = {
      {"cfg dump TST VALVE", "unknown type 'VALVE' in domain 'TST'\n"},
      {"cfg dump %d/keep.cfg NOSUCH", "unknown configuration domain 'NOSUCH'\n"},
      {"cfg dump %d/keep.cfg tst VALVE", "unknown type 'VALVE' in domain 'tst'\n"},
  };
  for (Case const& c : cases) {
    std::string line = c.line;
    for (size_t p; (p = line.find("%d")) != std::string::npos;) line.replace(p, 2, dir.path);
    Result r = Cfg(line);
    EXPECT_EQ(r.code, 3) << line;
    EXPECT_EQ(r.out, c.out) << line;
    EXPECT_FALSE(std::filesystem::exists(dir.path + "/keep.cfg")) << line;
  }
}

// Files whose input may never end or never come are refused like a file
// that cannot be opened, at once.
TEST_F(CfgCmdTest, CharacterDevicesFifosAndSocketsAreNotLoaded) {
  std::string const fifo = dir.path + "/pipe.cfg";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string const sock = dir.path + "/sock.cfg";
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  for (auto const& [path, kind] : {std::pair<std::string, std::string>{"/dev/zero", "a character device"},
                                   {fifo, "a FIFO"}, {sock, "a socket"}}) {
    auto before = CfgDomain::LoadHistory();
    Result r;
    ASSERT_TRUE(CfgWithin("cfg load " + path, &r)) << path << " still loading";
    EXPECT_EQ(r.code, 4) << path;
    EXPECT_EQ(r.out, "error opening file '" + path + "': not a regular file: " + kind + "\n");
    EXPECT_EQ(CfgDomain::LoadHistory().failed, before.failed) << path;
  }
  close(s);
}

// A load takes at most CfgDomain::kMaxInput bytes; input that ends with
// "CFG_END" before the bound loads whatever follows it.
TEST_F(CfgCmdTest, InputBeyondTheBoundIsTooBigAndFailsTheLoad) {
  // Comment lines of the longest length the reader takes, then one object.
  // Comment lines of the longest length the reader takes, then "CFG_END".
  auto text = [](size_t size, std::string const& tail) {
    std::string t = kHead + "V1\n" + tail;
    std::string const comment = "#" + std::string(CfgDomain::kMaxLine - 2, 'c') + "\n";
    size_t const body = size - kEnd.size();
    while (t.size() + comment.size() < body) t += comment;
    if (body > t.size()) t += std::string(body - t.size() - 1, '#') + "\n";
    return t + kEnd;
  };
  size_t const max = CfgDomain::kMaxInput;
  struct Case {
    char const* what;
    std::string text;
    int code;
    char const* result;
  } const cases[] = {
      {"AtTheBound", text(max, ""), 0, "created 1 item(s)\n"},
      {"OneByteMore", text(max + 1, ""), 4, "file too big\n"},
      {"EndedBeforeTheBound", text(max + 100, "CFG_END\n"), 0, "created 1 item(s)\n"},
  };
  for (auto const& c : cases) {
    dom.item.items.clear();
    std::string const p = dir.Write("big.cfg", c.text);
    auto before = CfgDomain::LoadHistory();
    Result r = Cfg("cfg load " + p);
    EXPECT_EQ(r.code, c.code) << c.what;
    EXPECT_EQ(r.out, "loading config file '" + p + "' -> " + c.result) << c.what;
    EXPECT_EQ(dom.item.items.size(), c.code == 0 ? 1u : 0u) << c.what;
    EXPECT_EQ(CfgDomain::LoadHistory().failed, before.failed + (c.code == 0 ? 0 : 1)) << c.what;
  }
  // The same from the session's input.
  Result r = Cfg("cfg load", text(max + 1, ""));
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.out, "give it to me ..\n -> file too big\n");
}

// A session whose client stalls (does not read its dump, or stops sending
// the configuration it loads) holds up no other session: the console's load
// ends at once. The stall is released afterwards in any case.
TEST_F(CfgCmdTest, StalledClientDoesNotHoldUpOtherSessions) {
  for (int i = 0; i < 3000; ++i) dom.item.items.push_back({"STALL_" + std::to_string(i), i, 0.5f, "mode", true});
  std::string const file = dir.Write("console.cfg", kHead + "C1\n" + kEnd);
  struct Case {
    char const* what;
    char const* line;
    bool dump;   // else the session loads its input
  } const cases[] = {{"DumpNobodyReads", "cfg dump", true}, {"LoadInputStops", "cfg load", false}};
  for (auto const& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    FILE* sessionIn = nullptr;
    FILE* sessionOut = nullptr;
    OutText text;
    InText none("");
    if (c.dump) {
      sessionIn = none.get();
      sessionOut = fdopen(fds[1], "w");
    } else {
      sessionIn = fdopen(fds[0], "r");
      sessionOut = text.get();
      std::string const part = kHead + "S1\nS2 -Gain \\\n";   // and then nothing more for a while
      ASSERT_EQ(write(fds[1], part.data(), part.size()), static_cast<ssize_t>(part.size()));
    }
    ASSERT_NE(sessionOut, nullptr);
    ASSERT_NE(sessionIn, nullptr);
    std::thread session([&] {
      CfgOn(c.line, sessionIn, sessionOut);
      if (c.dump) fclose(sessionOut);   // the reader below sees the end
    });
    if (c.dump) {   // until the pipe is full
      int queued = 0;
      for (int wait = 0; wait < 2000 && queued < 4096; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ioctl(fds[0], FIONREAD, &queued);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    auto console = std::async(std::launch::async, [&] { return Cfg("cfg load " + file); });
    bool const prompt = console.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(prompt) << c.what;

    // Release the stalled session.
    if (c.dump) {
      char sink[4096];
      while (read(fds[0], sink, sizeof sink) > 0) {
      }
    } else {
      std::string const rest = "7\nCFG_END\n";
      ASSERT_EQ(write(fds[1], rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
      close(fds[1]);
    }
    session.join();
    Result r = console.get();
    EXPECT_EQ(r.code, 0) << c.what << r.out;
    if (c.dump) {
      close(fds[0]);
    } else {
      fclose(sessionIn);
      EXPECT_EQ(text.str(), "give it to me ..\n -> created 2 item(s)\n") << c.what;
    }
  }
}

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
  Result r = Cfg("cfg load", kHead + "V1 -Gain 4\nV2\n" + kEnd);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "give it to me ..\n -> created 2 item(s)\n");
  EXPECT_EQ(Names(), (std::vector<std::string>{"V1", "V2"}));
}

TEST_F(CfgCmdTest, LoadFileReportsItemsOrErrorAndEchoesWhenVerbose) {
  std::string text = kHead + "V1\n" + kEnd;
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
  EXPECT_EQ(r.out, "loading config file '" + bad + "'TST:CFG_9.0::\n" + bad +
                       "(1,1): version conflict 'TST:CFG_9.0::'\nloading config file '" + bad + "' ->  error\n");
}

// The reasons a load failed are printed on the session that ran it, one
// line each in the order of the file, before the result; the result code
// stays 4.
TEST_F(CfgCmdTest, LoadPrintsWhatWentWrongBeforeItsResult) {
  struct Case {
    char const* what;
    std::string text;
    std::vector<std::string> messages;   // after the file name
  } const cases[] = {
      {"RefusedEntries", kHead + "V1 -Fail\nV2\nV3 -Gain x -On\n" + kEnd,
       {"(3): refused", "(5,4): unknown token '-Gain'"}},
      {"Cut", kHead + "V4\nV5 -Gain 2\n", {"(4): missing CFG_END"}},
      {"FormatError", "TST:CFG_2.0::\nV6\n" + kEnd, {"(2,1): invalid type 'V6'"}},
      {"TokenWithControlCharacters", kHead + "V7 \033[2J\n" + kEnd, {"(3,4): unknown token '\\x1B[2J'"}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    std::string const p = dir.Write("m.cfg", c.text);
    std::string want = "loading config file '" + p + "'\n";
    for (std::string const& m : c.messages) want += p + m + "\n";
    want += "loading config file '" + p + "' ->  error\n";
    Result r = Cfg("cfg load " + p);
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.out, want);
  }
  // From the session's input the lines name no file.
  Result r = Cfg("cfg load", kHead + "V8 -Fail\n" + kEnd);
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.out, "give it to me ..\n(3): refused\n ->  error\n");
}

TEST_F(CfgCmdTest, PatternLoadsEveryMatchAndOneBrokenFileFailsOnlyItself) {
  mkdir((dir.path + "/conf").c_str(), 0700);
  std::string a = dir.Write("conf/a.cfg", kHead + "A1\nA2\n" + kEnd);
  std::string b = dir.Write("conf/B.cfg", kHead + "B1 -Gain x\n" + kEnd);
  std::string c = dir.Write("conf/c.cfg", kHead + "C1\n" + kEnd);
  dir.Write("conf/notes.txt", "not a configuration\n");
  std::string pattern = dir.path + "/conf/*.cfg";
  Result r = Cfg("cfg load " + pattern);
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.out, "loading config directory '" + pattern + "' - 3 entries\n" +
                       "loading config file '" + a + "' -> created 2 item(s)\n" +
                       "loading config file '" + b + "'\n" + b + "(3,4): unknown token '-Gain'\n" +
                       "loading config file '" + b + "' ->  error\n" +
                       "loading config file '" + c + "' -> created 1 item(s)\n");
  EXPECT_EQ(Names(), (std::vector<std::string>{"A1", "A2", "B1", "C1"}));
}

TEST_F(CfgCmdTest, DirectoryLoadsAllEntriesAndStopsAtALoopOfLinks) {
  mkdir((dir.path + "/d").c_str(), 0700);
  dir.Write("d/one.cfg", kHead + "D1\n" + kEnd);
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

// Links to directories are never followed and no directory is entered
// twice in one load, so links back up the tree load every file once.
TEST_F(CfgCmdTest, LinksToDirectoriesAreNotFollowed) {
  std::string const d = dir.path + "/d";
  mkdir(d.c_str(), 0700);
  mkdir((d + "/sub").c_str(), 0700);
  dir.Write("d/one.cfg", kHead + "D1\n" + kEnd);
  dir.Write("d/sub/two.cfg", kHead + "S1\n" + kEnd);
  for (char const* link : {"/l1", "/l2", "/l3", "/sub/up"}) ASSERT_EQ(symlink(d.c_str(), (d + link).c_str()), 0);
  ASSERT_EQ(symlink((d + "/sub").c_str(), (d + "/tosub").c_str()), 0);
  // An entry whose name is a pattern over its own directory.
  dir.Write("d/sub/t*", "");

  Result r = Cfg("cfg load " + d);
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.out, "loading config directory '" + d + "' - 6 entries\n" +
                       "error opening file '" + d + "/l1'\n" +
                       "error opening file '" + d + "/l2'\n" +
                       "error opening file '" + d + "/l3'\n" +
                       "loading config file '" + d + "/one.cfg' -> created 1 item(s)\n" +
                       "loading config directory '" + d + "/sub' - 3 entries\n" +
                       "error opening file '" + d + "/sub/t*'\n" +
                       "loading config file '" + d + "/sub/two.cfg' -> created 1 item(s)\n" +
                       "error opening file '" + d + "/sub/up'\n" +
                       "error opening file '" + d + "/tosub'\n");
  EXPECT_EQ(Names(), (std::vector<std::string>{"D1", "S1"}));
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

// A dump file is made with mode 0644 whatever the process's file-creation
// mask, and a symbolic link planted under its name is refused, never
// followed (also a link to a file that does not exist yet).
TEST_F(CfgCmdTest, DumpFileIsMade0644AndNeverThroughALink) {
  dom.item.items = {{"V1", 5, 0.25f, "fast", true}};
  mode_t const mask = umask(0);
  std::string const file = dir.path + "/new.cfg";
  Result r = Cfg("cfg dump " + file + " TST");
  EXPECT_EQ(r.code, 0) << r.out;
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // An existing file is written over.
  dir.Write("old.cfg", std::string(10000, 'x'));
  r = Cfg("cfg dump " + dir.path + "/old.cfg TST");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(ReadFile(dir.path + "/old.cfg"), ReadFile(file));

  std::string const victim = dir.Write("victim.txt", "keep me\n");
  struct Link {
    char const* name;
    std::string target;
  } const links[] = {{"link.cfg", victim}, {"dangling.cfg", dir.path + "/planted.txt"}};
  for (auto const& l : links) {
    SCOPED_TRACE(l.name);
    std::string const path = dir.path + "/" + l.name;
    ASSERT_EQ(symlink(l.target.c_str(), path.c_str()), 0);
    r = Cfg("cfg dump " + path + " TST");
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.out, "error creating file '" + path + "': a symbolic link is not followed\n");
  }
  EXPECT_EQ(ReadFile(victim), "keep me\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/planted.txt"));
  umask(mask);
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
  ta += kEnd;
  tb += kEnd;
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
