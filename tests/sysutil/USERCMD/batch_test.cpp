// Batch files ("call") and NFS mounts ("nfs").
#include "sysutil/USERCMD/callcmd.h"
#include "sysutil/USERCMD/nfscmd.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/memstream.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/shell_line.h"

#include "OS/clock.h"
#include "OS/platform/platform.h"

namespace {

using zeltest::MemOut;

// "zbret <result> [words]": prints "out <words>" and returns the result.
class RetCmd : public UserCmd {
 public:
  RetCmd() : UserCmd("zbret", "<result> [text]") {}
  int Execute(TokenList& words, FILE*, FILE* out) override {
    ++runs;
    sawNullOut = sawNullOut || out == nullptr;
    fputs("out", out);
    for (uint32_t i = 2; i < words.Count(); ++i) fprintf(out, " %s", words[i]);
    fputc('\n', out);
    lastArgs = words.Count() > 2 ? words[2] : "";
    return words.Count() > 1 ? atoi(words[1]) : 0;
  }
  int runs = 0;
  bool sawNullOut = false;
  std::string lastArgs;
};

RetCmd& Ret() {
  static RetCmd* cmd = new RetCmd;   // commands live until the process ends
  return *cmd;
}

using zeltest::ReadFile;
using zeltest::WriteFile;

// Runs one shell line.
int Do(const std::string& line, FILE* out) { return zeltest::RunLine(line, stdin, out); }

// Each test works in a fresh directory of its own.
class BatchDirTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    CallCmdInit();
    NFSmountCmdInit();
    Ret().runs = 0;
    ScratchDirTest::SetUp();
  }
};

// ---------------------------------------------------------------- call

using CallTest = BatchDirTest;

TEST_F(CallTest, EchoShowsEveryLineAndItsResult) {
  WriteFile("a.bat", "zbret 0 one\n\n# note\nzbret 3 two\n");
  MemOut out;
  EXPECT_EQ(CallCmd::Run("a.bat", stdin, out.get(), false, true), CMD_OK);
  EXPECT_EQ(out.Text(),
            "zbret 0 one\nout one\n($0)\n"
            "\n($0)\n"
            "# note\n($0)\n"
            "zbret 3 two\nout two\n($3)\n");
  EXPECT_EQ(Ret().runs, 2);
}

TEST_F(CallTest, SilentRunShowsOnlyFailures) {
  // Indented lines are silenced too; a line already silenced stays so.
  WriteFile("a.bat", "zbret 0 one\n   zbret 5 two\n!zbret 6 three\n\tzbret 0 four\n");
  MemOut out;
  EXPECT_EQ(CallCmd::Run("a.bat", stdin, out.get(), false, false), CMD_OK);
  EXPECT_EQ(out.Text(), "($5)\n($6)\n");
  EXPECT_EQ(Ret().runs, 4);
}

TEST_F(CallTest, CheckStopsAtTheFirstFailure) {
  WriteFile("a.bat", "zbret 0\nzbret 2\nzbret 0\n");
  MemOut out;
  EXPECT_EQ(CallCmd::Run("a.bat", stdin, out.get(), true, false), 4);
  EXPECT_EQ(Ret().runs, 2);
  EXPECT_EQ(out.Text(), "($2)\n");
}

// A batch line of more than 78 characters is refused whole ("line too
// long", result 3): no piece of it runs, and with check the run stops there.
TEST_F(CallTest, OverlongLinesAreRefusedWhole) {
  std::string word70(70, 'w');
  std::string exact = "zbret 0 " + word70;              // 78 characters: one line
  std::string longer = "zbret 0 " + word70 + "zbret 0 tail";   // its tail reads as a command
  WriteFile("a.bat", exact + "\n" + longer + "\n" + exact + "\r\nzbret 0 last\n");
  {
    MemOut out;
    EXPECT_EQ(CallCmd::Run("a.bat", stdin, out.get(), false, false), CMD_OK);
    EXPECT_EQ(Ret().runs, 3);
    EXPECT_EQ(Ret().lastArgs, "last");
    EXPECT_EQ(out.Text(), "line too long\n($3)\n");
  }
  Ret().runs = 0;
  {
    MemOut out;
    EXPECT_EQ(CallCmd::Run("a.bat", stdin, out.get(), true, true), 4);
    EXPECT_EQ(Ret().runs, 1);
    EXPECT_EQ(out.Text(), exact + "\nout " + word70 + "\n($0)\nline too long\n($3)\n");
  }
}

TEST_F(CallTest, OpenStreamWithoutOutput) {
  // As the batch engine runs its files: no output stream at all.
  WriteFile("a.bat", "zbret 0 x\nzbret 1 y\n");
  FILE* f = fopen("a.bat", "r");
  ASSERT_NE(f, nullptr);
  Ret().sawNullOut = false;
  EXPECT_EQ(CallCmd::Run(f, stdin, nullptr, false, true), CMD_OK);
  fclose(f);
  EXPECT_EQ(Ret().runs, 2);
  EXPECT_FALSE(Ret().sawNullOut);
}

TEST_F(CallTest, CommandWordsAndMessages) {
  WriteFile("a.bat", "zbret 0 x\nzbret 7 y\nzbret 0 z\n");
  zeltest::ShellCase const cases[] = {
      {"call", 2, "no bat file specified\n"},
      {"call missing.bat", 3, "'missing.bat' not found\n"},
      {"call a.bat check", 4, "zbret 0 x\nout x\n($0)\nzbret 7 y\nout y\n($7)\n"},
      // An output that cannot be opened: the batch runs with its output
      // here, and the call fails.
      {"call a.bat nodir/log.txt", 4,
       "Could not open 'nodir/log.txt' for writing: No such file or directory\n"
       "zbret 0 x\nout x\n($0)\nzbret 7 y\nout y\n($7)\nzbret 0 z\nout z\n($0)\n"},
  };
  zeltest::ExpectShellCases(cases, stdin);
}

TEST_F(CallTest, OutputFileTakesTheResults) {
  WriteFile("a.bat", "zbret 0 x\nzbret 7 y\n");
  MemOut out;
  // Typed silently: the commands' output is discarded, the file gets the
  // results that are not 0.
  EXPECT_EQ(Do("!call a.bat log.txt", out.get()), CMD_OK);
  EXPECT_EQ(out.Text(), "");
  EXPECT_EQ(ReadFile("log.txt"), "($7)\n");
  EXPECT_EQ(Do("call a.bat log.txt", out.get()), CMD_OK);
  EXPECT_EQ(ReadFile("log.txt"), "zbret 0 x\nout x\n($0)\nzbret 7 y\nout y\n($7)\n");
}

// The output file is not writable by others (the program's file-creation
// mask is 0), and a link planted at its name is refused, never followed.
TEST_F(CallTest, OutputFileIsNotWritableByOthersNorALink) {
  mode_t const oldMask = umask(0);
  WriteFile("a.bat", "zbret 0 x\n");
  WriteFile("victim", "v");
  ASSERT_EQ(symlink((dir + "/victim").c_str(), "planted"), 0);
  MemOut out;
  EXPECT_EQ(Do("call a.bat log.txt", out.get()), CMD_OK);
  struct stat st {};
  ASSERT_EQ(stat("log.txt", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  MemOut refused;
  EXPECT_EQ(Do("call a.bat planted", refused.get()), CMD_FAILED);
  EXPECT_EQ(refused.Text().rfind("Could not open 'planted' for writing: a symbolic link is not followed\n", 0), 0u)
      << refused.Text();
  EXPECT_EQ(ReadFile("victim"), "v");
  umask(oldMask);
}

// Of several output words the last one that opens takes the output; the
// ones given up for it, and an output whose run failed, keep what they held.
TEST_F(CallTest, OutputFilesGivenUpKeepTheirEarlierContent) {
  WriteFile("a.bat", "zbret 0 x\n");
  WriteFile("first.log", "earlier\n");
  MemOut out;
  EXPECT_EQ(Do("call a.bat first.log second.log", out.get()), CMD_OK);
  EXPECT_EQ(ReadFile("first.log"), "earlier\n");
  EXPECT_EQ(ReadFile("second.log"), "zbret 0 x\nout x\n($0)\n");
  std::set<std::string> names;
  for (auto const& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"a.bat", "first.log", "second.log"}));
}

TEST_F(CallTest, PatternRunsEveryFileInNameOrder) {
  WriteFile("b.bat", "zbret 0 b1\nzbret 5 b2\nzbret 0 b3\n");
  WriteFile("A.bat", "zbret 6 a1\nzbret 0 a2\n");
  WriteFile("c.BAT", "zbret 0 c1\n");
  WriteFile("d.txt", "zbret 9 never\n");
  MemOut out;
  EXPECT_EQ(Do("call *.bat check", out.get()), 4);
  EXPECT_EQ(out.Text(),
            "call {1:3} ./A.bat\nzbret 6 a1\nout a1\n($6)\n"
            "call {2:3} ./b.bat\nzbret 0 b1\nout b1\n($0)\nzbret 5 b2\nout b2\n($5)\n"
            "call {3:3} ./c.BAT\nzbret 0 c1\nout c1\n($0)\n");
}

TEST_F(CallTest, DirectoryRunsItsFilesAndSubdirectories) {
  ASSERT_EQ(mkdir("d", 0777), 0);
  ASSERT_EQ(mkdir("d/sub", 0777), 0);
  ASSERT_EQ(mkdir("empty", 0777), 0);
  WriteFile("d/x.bat", "zbret 3 x\n");
  WriteFile("d/sub/y.bat", "zbret 0 y\n");
  MemOut out;
  // Without check a file's run ends with 0 whatever its lines gave.
  EXPECT_EQ(CallCmd::Run("d", stdin, out.get(), false, false), CMD_OK);
  EXPECT_EQ(out.Text(), "call {1:2} d/sub\ncall {1:1} d/sub/y.bat\ncall {2:2} d/x.bat\n($3)\n");
  MemOut empty;
  EXPECT_EQ(CallCmd::Run("empty", stdin, empty.get(), false, true), CMD_OK);
  EXPECT_EQ(empty.Text(), "skipping empty directory 'empty'\n");
}

TEST_F(CallTest, SelfCallingFileEndsInsteadOfOverflowing) {
  WriteFile("loop.bat", "zbret 0\ncall loop.bat check\n");
  MemOut out;
  EXPECT_EQ(CallCmd::Run("loop.bat", stdin, out.get(), true, true), 4);
  EXPECT_EQ(Ret().runs, static_cast<int>(CallCmd::kMaxNesting));
  EXPECT_NE(out.Text().find("'loop.bat' nested too deep\n"), std::string::npos);
}

// Runs f on a thread of its own and gives its result, or -1 when it has
// not returned within the time-out (the thread is then left behind).
template <class F>
int WithinSeconds(int seconds, F f) {
  auto task = std::make_shared<std::packaged_task<int()>>(f);
  std::future<int> done = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (done.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) return -1;
  return done.get();
}

TEST_F(CallTest, DevicesFifosAndSocketsAreNoBatchFiles) {
  ASSERT_EQ(mkfifo("fifo", 0600), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string sockPath = dir + "/sock";
  ASSERT_LT(sockPath.size(), sizeof a.sun_path);
  strcpy(a.sun_path, sockPath.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(sock, 1), 0);
  for (auto const& [name, kind] : {std::pair<std::string, std::string>{"/dev/zero", "a character device"},
                                   {dir + "/fifo", "a FIFO"}, {sockPath, "a socket"}}) {
    // Each was read for ever, or waited for a writer that never came.
    auto out = std::make_shared<MemOut>();
    int r = WithinSeconds(5, [name, out] { return CallCmd::Run(name.c_str(), stdin, out->get(), false, true); });
    EXPECT_EQ(r, CMD_ILLEGAL_PARAM) << name;
    if (r >= 0) {
      EXPECT_EQ(out->Text(), "'" + name + "' cannot be read: not a regular file: " + kind + "\n");
    }
  }
  close(sock);
}

TEST_F(CallTest, NoDirectoryRunsTwiceAndDirectoryLinksAreNotFollowed) {
  ASSERT_EQ(mkdir("d", 0777), 0);
  WriteFile("d/a.bat", "zbret 0 a\n");
  // A nested call back into the directory, and links leading to it.
  WriteFile("d/b.bat", "call " + dir + "/d\n");
  ASSERT_EQ(symlink(".", "d/self"), 0);
  ASSERT_EQ(mkdir("e", 0777), 0);
  WriteFile("e/x.bat", "zbret 0 e\n");
  ASSERT_EQ(symlink("../e", "d/other"), 0);
  ASSERT_EQ(symlink("a.bat", "d/c.bat"), 0);   // a link to a file still runs
  MemOut out;
  EXPECT_EQ(CallCmd::Run("d", stdin, out.get(), false, true), CMD_OK);
  EXPECT_EQ(Ret().runs, 2) << out.Text();
  EXPECT_NE(out.Text().find("skipping directory '" + dir + "/d': called before\n"), std::string::npos) << out.Text();
  EXPECT_NE(out.Text().find("skipping directory link 'd/self'\n"), std::string::npos) << out.Text();
  EXPECT_NE(out.Text().find("skipping directory link 'd/other'\n"), std::string::npos) << out.Text();
  // A later call is a call of its own.
  EXPECT_EQ(CallCmd::Run("d", stdin, out.get(), false, false), CMD_OK);
  EXPECT_EQ(Ret().runs, 4);
}

// ---------------------------------------------------------------- nfs

// A network of one interface on 10.1.2.0/24 with a server at 10.1.2.3
// whose export list the test sets. The board programs are recorded by the
// simulated board, which answers them as the test says.
struct FakeNet {
  static inline uint32_t iface = 0;            // address of logical interface 1
  static inline std::string exports;           // "showmount -e" output
  static inline int pingFails = 0;             // failed pings before one answers
  static inline bool showmountFails = false;
  static inline int mountStatus = 0;

  static uint32_t ByName(const char* name) { return inet_addr(name); }
  static uint32_t ByIndex(int index) { return index == 1 ? iface : 0; }
  static int Answer(const char* cmd, FILE* out) {
    std::string c(cmd);
    if (c.rfind("ping ", 0) == 0 && pingFails > 0) {
      --pingFails;
      return 1;
    }
    if (c.rfind("showmount ", 0) == 0) {
      if (showmountFails) return 1;
      if (out) fputs(exports.c_str(), out);
    }
    if (c.rfind("mount ", 0) == 0) return mountStatus;
    return 0;
  }
  // The board programs run so far, in order.
  static std::vector<std::string> Commands() {
    std::vector<std::string> cmds;
    for (const std::string& r : zelplat::Recorded())
      if (r.rfind("system ", 0) == 0) cmds.push_back(r.substr(7));
    return cmds;
  }
};
const NFSmountCmd::Platform kFakeNet = {FakeNet::ByName, FakeNet::ByIndex};

// Waits asked for, and a wait that lets 200 ms pass on the manual clock.
std::vector<std::string> waits;
int waitBudget = 0;
bool StepWait(const char* what) {
  waits.push_back(what);
  if (waitBudget-- <= 0) return false;
  linuxHlpClockAdvanceMs(200);
  return true;
}

class NfsTest : public BatchDirTest {
 protected:
  void SetUp() override {
    BatchDirTest::SetUp();
    linuxHlpClockManual(true, 1000000000);
    NFSmountCmd::SetPlatform(&kFakeNet);
    FakeNet::iface = inet_addr("10.1.2.77");
    FakeNet::exports = "Export list for 10.1.2.3:\n/export/zeldata 10.1.2.0/24\n/export/firmware *\n";
    FakeNet::pingFails = 0;
    FakeNet::showmountFails = false;
    FakeNet::mountStatus = 0;
    zelplat::SetBoardProgramAnswer(FakeNet::Answer);
    waits.clear();
    waitBudget = 10;
    zelplat::ClearRecorded();
  }
  void TearDown() override {
    NFSmountCmd::UnmountAll(0);
    NFSmountCmd::SetPlatform(nullptr);
    zelplat::SetBoardProgramAnswer(nullptr);
    linuxHlpClockManual(false);
    BatchDirTest::TearDown();
  }
  static bool Recorded(const std::string& cmd) {
    auto cmds = FakeNet::Commands();
    return std::find(cmds.begin(), cmds.end(), cmd) != cmds.end();
  }
};

const char kMountCmd[] =
    "mount -o nolock,lookupcache=none,proto=udp,nordirplus,soft,rsize=1024,wsize=1024 -t nfs ";

TEST_F(NfsTest, MountsTheOneMatchingExportAndUnmountsAtReset) {
  MemOut out;
  EXPECT_TRUE(NFSmountCmd::mount("10.1.2.3", "zeldata", "mnt", out.get(), StepWait));
  EXPECT_EQ(out.Text(), "mounted '10.1.2.3:/export/zeldata' on 'mnt'\n");
  // The interface had to be there for more than 600 ms first.
  EXPECT_EQ(waits, (std::vector<std::string>{"network", "network", "network", "network"}));
  EXPECT_EQ(FakeNet::Commands(),
            (std::vector<std::string>{"ping -c 1 -W 1 10.1.2.3", "showmount -e 10.1.2.3",
                                      std::string(kMountCmd) + "10.1.2.3:/export/zeldata mnt"}));
  EXPECT_TRUE(Recorded(std::string(kMountCmd) + "10.1.2.3:/export/zeldata mnt"));
  struct stat st;
  ASSERT_EQ(stat("mnt", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  std::string const absolute = dir + "/mnt";
  EXPECT_EQ(NFSmountCmd::Mounted(), std::vector<std::string>{absolute});

  // At reset the board's own tool unmounts: on the simulated board it is
  // only recorded, nothing reaches the host.
  NFSmountCmd::SetPlatform(nullptr);
  zelplat::ClearRecorded();
  NFSmountCmd::UnmountAll(0);
  EXPECT_TRUE(Recorded("umount -l " + absolute));
  EXPECT_NE(stat("mnt", &st), 0);
  EXPECT_TRUE(NFSmountCmd::Mounted().empty());
}

TEST_F(NfsTest, AnEarlierMountOnThePointGoesFirst) {
  // A plain directory is only a mount point: nothing is unmounted.
  ASSERT_EQ(mkdir("plain", 0755), 0);
  MemOut out;
  EXPECT_TRUE(NFSmountCmd::mount("10.1.2.3", "zeldata", "plain", out.get(), StepWait));
  for (const std::string& c : FakeNet::Commands()) EXPECT_NE(c.rfind("umount", 0), 0u) << c;
  // What an ended run left (on the simulated board its link) is unmounted
  // with the board's tool before the new mount.
  ASSERT_EQ(symlink("/nowhere", "left"), 0);
  zelplat::ClearRecorded();
  MemOut again;
  EXPECT_TRUE(NFSmountCmd::mount("10.1.2.3", "zeldata", "left", again.get(), StepWait));
  auto cmds = FakeNet::Commands();
  ASSERT_EQ(cmds.size(), 4u);
  EXPECT_EQ(cmds[2], "umount -l " + dir + "/left");
  EXPECT_EQ(cmds[3], std::string(kMountCmd) + "10.1.2.3:/export/zeldata left");
}

TEST_F(NfsTest, WaitsForTheServerAndTheMount) {
  FakeNet::pingFails = 2;
  MemOut out;
  EXPECT_TRUE(NFSmountCmd::mount("10.1.2.3", "/export/firmware", "fw", out.get(), StepWait));
  EXPECT_EQ(std::count(waits.begin(), waits.end(), "10.1.2.3"), 2);

  // A server whose export list cannot be had: the typed directory is mounted
  // as it stands once the wait gives up.
  FakeNet::showmountFails = true;
  zelplat::ClearRecorded();
  waits.clear();
  waitBudget = 5;
  MemOut direct;
  EXPECT_TRUE(NFSmountCmd::mount("10.1.2.3", "/export/other", "other", direct.get(), StepWait));
  ASSERT_FALSE(FakeNet::Commands().empty());
  EXPECT_EQ(FakeNet::Commands().back(), std::string(kMountCmd) + "10.1.2.3:/export/other other");
}

TEST_F(NfsTest, Failures) {
  struct Case {
    const char* name;
    const char* remote;
    bool noInterface;
    int pingFails;
    const char* exports;
    int mountStatus;
    const char* text;
  } const cases[] = {
      {"no interface on the subnet", "zeldata", true, 0, nullptr, 0, "\nnfs-mount fail : netinit timeout\n"},
      {"server silent", "zeldata", false, 100, nullptr, 0, "\nnfs-mount fail : ping timeout\n"},
      {"export named twice", "export", false, 0, nullptr, 0, "mount 'mnt' from '10.1.2.3:export' failed\n"},
      {"export not there", "nothere", false, 0, nullptr, 0, "mount 'mnt' from '10.1.2.3:nothere' failed\n"},
      {"export word unsafe", "zeldata", false, 0, "/x;reboot zeldata\n", 0,
       "mount 'mnt' from '10.1.2.3:zeldata' failed\n"},
      {"mount fails", "zeldata", false, 0, nullptr, 32, "mount 'mnt' from '10.1.2.3:zeldata' failed\n"},
  };
  for (const Case& c : cases) {
    if (c.noInterface) FakeNet::iface = inet_addr("10.9.9.9");
    else FakeNet::iface = inet_addr("10.1.2.77");
    FakeNet::pingFails = c.pingFails;
    if (c.exports) FakeNet::exports = c.exports;
    else FakeNet::exports = "Export list for 10.1.2.3:\n/export/zeldata 10.1.2.0/24\n/export/firmware *\n";
    FakeNet::mountStatus = c.mountStatus;
    waitBudget = 6;
    MemOut out;
    EXPECT_FALSE(NFSmountCmd::mount("10.1.2.3", c.remote, "mnt", out.get(), StepWait)) << c.name;
    EXPECT_EQ(out.Text(), c.text) << c.name;
  }
  EXPECT_TRUE(NFSmountCmd::Mounted().empty());
}

TEST_F(NfsTest, WithoutWaitGivesUpAtOnce) {
  MemOut out;
  EXPECT_FALSE(NFSmountCmd::mount("10.1.2.3", "zeldata", "mnt", out.get(), nullptr));
  EXPECT_EQ(out.Text(), "\nnfs-mount fail : netinit timeout\n");
  EXPECT_TRUE(FakeNet::Commands().empty());
}

TEST_F(NfsTest, UnsafeWordsNeverReachTheBoardShell) {
  struct Case {
    const char* server;
    const char* remote;
    const char* local;
  } const cases[] = {
      {"10.1.2.3;reboot", "zeldata", "mnt"}, {"-oremote", "zeldata", "mnt"},
      {"", "zeldata", "mnt"},                {"a b", "zeldata", "mnt"},
      {"10.1.2.3", "/x/../etc", "mnt"},      {"10.1.2.3", "/x$(id)", "mnt"},
      {"10.1.2.3", "-o", "mnt"},             {"10.1.2.3", "zeldata", "mnt;rm"},
      {"10.1.2.3", "zeldata", "../mnt"},     {"10.1.2.3", "zeldata", "m nt"},
      {"10.1.2.3", "zeldata", "`x`"},        {"10.1.2.3", "zeldata", ""},
  };
  for (const Case& c : cases) {
    MemOut out;
    EXPECT_FALSE(NFSmountCmd::mount(c.server, c.remote, c.local, out.get(), StepWait))
        << c.server << " " << c.remote << " " << c.local;
    EXPECT_EQ(out.Text(), "\nnfs-mount fail : illegal argument\n");
  }
  EXPECT_TRUE(FakeNet::Commands().empty());
  EXPECT_TRUE(waits.empty());
}

TEST_F(NfsTest, ShellForm) {
  struct Case {
    const char* line;
    int result;
  } const cases[] = {
      {"nfs", 3}, {"nfs mount 10.1.2.3 zeldata", 3}, {"nfs x", 3},
      {"nfs mount 10.1.2.3;id zeldata mnt", 4},
  };
  for (const Case& c : cases) {
    MemOut out;
    EXPECT_EQ(Do(c.line, out.get()), c.result) << c.line;
  }
  EXPECT_TRUE(FakeNet::Commands().empty());

  // The shell waits a bounded time for the interface condition.
  linuxHlpClockManual(false);
  MemOut out;
  EXPECT_EQ(Do("nfs m 10.1.2.3 zeldata mnt", out.get()), CMD_OK);
  EXPECT_EQ(out.Text(), "mounted '10.1.2.3:/export/zeldata' on 'mnt'\n");

  MemOut show;
  EXPECT_EQ(Do("nfs show", show.get()), CMD_OK);
  bool dfRecorded = false;
  for (const std::string& r : zelplat::Recorded())
    dfRecorded = dfRecorded || r.find("df -a -t nfs --human-readable") != std::string::npos;
  EXPECT_TRUE(dfRecorded);
}

TEST(NfsWords, SafeWord) {
  EXPECT_TRUE(NFSmountCmd::SafeWord("/home/zeldata"));
  EXPECT_TRUE(NFSmountCmd::SafeWord("10.1.2.3:/a_b-c.d"));
  for (const char* bad : {"", "-x", "a..b", "a b", "a;b", "a|b", "a$b", "a'b", "a\\b", "a\nb", "a*"})
    EXPECT_FALSE(NFSmountCmd::SafeWord(bad)) << bad;
  EXPECT_FALSE(NFSmountCmd::SafeWord(nullptr));
}

}  // namespace
