// Running shell command lines: output streams, error output, refusals, the
// board's own programs, which the simulated board records, and the sandbox
// the simulated board runs every other line in.
#include "lib/core/sys/system.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OS/log.h"
#include "OS/platform/platform.h"
#include "tests/lib/core/sys/sys_test_util.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/log_records.h"

namespace {

// Collects the log records of one source.
class SourceSink : public zeltest::LogRecords {
 public:
  // Records of earlier tests are not ours.
  explicit SourceSink(const char* src) : source(src) { Forget(); }
  // The texts from the source so far; severities gets their severities.
  std::vector<std::string> Texts() {
    Log::Flush(10000);
    std::vector<std::string> texts;
    severities.clear();
    for (Rec const& r : From(source)) {
      texts.push_back(r.text);
      severities.push_back(r.sev);
    }
    return texts;
  }
  std::vector<Severity> severities;

 private:
  std::string source;
};

// Redirects one descriptor (1 or 2) into a file for its lifetime.
class FdCapture {
 public:
  FdCapture(int fd_, const std::string& path_) : fd(fd_), path(path_) {
    fflush(stdout);
    fflush(stderr);
    saved = dup(fd);
    int f = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(f, fd);
    close(f);
  }
  ~FdCapture() { Restore(); }
  std::string Text() {
    fflush(stdout);
    fflush(stderr);
    return zeltest::ReadFile(path);
  }
  void Restore() {
    if (saved < 0) return;
    fflush(stdout);
    fflush(stderr);
    dup2(saved, fd);
    close(saved);
    saved = -1;
  }

 private:
  int fd;
  std::string path;
  int saved = -1;
};

class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch.path.empty());
    dir = scratch.path;
    // The shell runs as another user (nobody when the tests run as root);
    // the lines of these tests work in this directory.
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  }

  static std::string Content(FILE* f) {
    std::string s;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
  }
  bool Exists(const std::string& name) { return zeltest::FileExists(dir + "/" + name); }

  ScratchDir scratch;
  std::string dir;
};

TEST_F(SystemTest, OutputGoesIntoTheStreamFromItsStart) {
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  fputs("old text that is longer than the new one\n", f);
  EXPECT_TRUE(System::Execute("echo hello", f));
  // Truncated before and rewound after the run.
  EXPECT_EQ(Content(f), "hello\n");
  EXPECT_TRUE(System::Execute("echo out; echo err 1>&2", f));
  EXPECT_EQ(Content(f), "out\n");   // error output discarded
  fclose(f);
}

TEST_F(SystemTest, StreamsAboveDescriptorNineAndWithoutDescriptor) {
  // A descriptor of two digits, which some shells cannot name in " >&fd".
  FILE* t = tmpfile();
  ASSERT_NE(t, nullptr);
  int high = fcntl(fileno(t), F_DUPFD, 20);
  ASSERT_GE(high, 20);
  FILE* f = fdopen(high, "w+");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(System::Execute("echo high", f));
  EXPECT_EQ(Content(f), "high\n");
  fclose(f);
  fclose(t);

  // A memory stream has no descriptor: the output is copied into it.
  char* buf = nullptr;
  size_t len = 0;
  FILE* m = open_memstream(&buf, &len);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(System::Execute("echo memory; echo err 1>&2", m));
  fflush(m);
  EXPECT_EQ(std::string(buf, len), "memory\n");
  fclose(m);
  free(buf);
}

TEST_F(SystemTest, NoStreamDiscardsConsoleShowsShellKeepsErrors) {
  FdCapture out(1, dir + "/stdout.txt");
  FdCapture err(2, dir + "/stderr.txt");
  EXPECT_TRUE(System::Execute("echo discarded; echo lost 1>&2", nullptr));
  EXPECT_TRUE(System::Execute("echo shown; echo shown-err 1>&2", stdout));
  EXPECT_TRUE(System::Execute("sh -c 'echo kept 1>&2'", nullptr));
  std::string o = out.Text();
  std::string e = err.Text();
  out.Restore();
  err.Restore();
  EXPECT_EQ(o, "shown\n");
  // The console keeps error output, as does a line that is a shell.
  EXPECT_NE(e.find("shown-err"), std::string::npos) << e;
  EXPECT_NE(e.find("kept"), std::string::npos) << e;
  EXPECT_EQ(e.find("lost"), std::string::npos) << e;
}

TEST_F(SystemTest, ResultIsTheExitStatusAndFailuresAreLogged) {
  SourceSink log("systemCmd");
  EXPECT_TRUE(System::Execute("true", nullptr));
  EXPECT_FALSE(System::Execute("exit 3", nullptr));
  EXPECT_FALSE(System::Execute("no_such_program_zel", nullptr));
  auto texts = log.Texts();
  ASSERT_EQ(texts.size(), 2u) << ::testing::PrintToString(texts);
  EXPECT_EQ(texts[0].rfind("[exit 3 2>/dev/null >/dev/null] -> ", 0), 0u) << texts[0];
  EXPECT_EQ(log.severities[0], Log::Debug);
}

TEST_F(SystemTest, LineThatDoesNotFitIsRefusedAndNothingRuns) {
  // With no stream the shell line gets " 2>/dev/null >/dev/null" (23
  // characters) and may have 255: a command of 232 runs, one of 233 not.
  auto command = [&](const std::string& marker, size_t length) {
    std::string c = "touch " + dir + "/" + marker + " #";
    c.append(length - c.size(), 'x');
    return c;
  };
  SourceSink log("systemCmd");
  EXPECT_TRUE(System::Execute(command("fits", 232).c_str(), nullptr));
  EXPECT_TRUE(Exists("fits"));
  EXPECT_FALSE(System::Execute(command("cut", 233).c_str(), nullptr));
  EXPECT_FALSE(Exists("cut"));
  auto texts = log.Texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("too long"), std::string::npos) << texts[0];

  // The room the redirection needs counts as well.
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  std::string suffix = " 2>/dev/null >&" + std::to_string(fileno(f));
  EXPECT_TRUE(System::Execute(command("fits2", 255 - suffix.size()).c_str(), f));
  EXPECT_FALSE(System::Execute(command("cut2", 256 - suffix.size()).c_str(), f));
  EXPECT_TRUE(Exists("fits2"));
  EXPECT_FALSE(Exists("cut2"));
  fclose(f);
}

TEST_F(SystemTest, ExecuteFpReturnsTheOutputAtItsStart) {
  FILE* f = System::Execute_fp("echo a; echo b");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(Content(f), "a\nb\n");
  fclose(f);
  EXPECT_EQ(System::Execute_fp("exit 1"), nullptr);
}

TEST(BoardProgramTest, RecognisesTheBoardsProgramsInAnyCommand) {
  struct Case {
    const char* line;
    bool board;
  } const cases[] = {
      {"reboot -f", true},
      {"hostname node5", true},
      {"/sbin/reboot", true},
      {"mount -t nfs srv:/x /mnt", true},
      {"umount /mnt", true},
      {"setnetwork eth0 dhcp", true},
      {"getnetwork eth0 >/tmp/user_net_setup", true},
      {"ifconfig can0 >&5", true},
      {"ip link", true},
      {"showmount -e srv|grep -i dir", true},
      {"df -a -t nfs --human-readable", true},
      {"ping -c 1 -W 1 10.1.2.3", true},
      {"zerezapppd stop", true},
      {"echo ; grep -i x /proc/net/dev ; ifconfig eth0", true},
      {"ls && hostname x", true},
      {"sh -c 'reboot -f'", true},
      {"FOO=1 sudo -n reboot", true},
      {"nice -n 5 halt", true},
      {"(date -s 2020-01-01)", true},
      {"echo hello", false},
      {"ls -l | grep ip", false},
      {"echo hostname", false},
      {"mkdir -p /tmp/x", false},
      {"dfx", false},
      {"cat /etc/hostname", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(System::IsBoardProgram(c.line), c.board) << c.line;
  EXPECT_FALSE(System::IsBoardProgram(nullptr));
}

TEST_F(SystemTest, BoardProgramsAreRecordedNotRun) {
  char before[256] = {}, after[256] = {};
  ASSERT_EQ(gethostname(before, sizeof before - 1), 0);
  zelplat::ClearRecorded();
  EXPECT_TRUE(System::Execute("hostname zelnode5", nullptr));
  EXPECT_TRUE(System::Execute("reboot -f", stdout));
  FILE* f = tmpfile();
  EXPECT_TRUE(System::Execute(("echo x >" + dir + "/ran; umount -l /mnt").c_str(), f));
  fclose(f);
  EXPECT_TRUE(System::Execute("echo ordinary", nullptr));
  ASSERT_EQ(gethostname(after, sizeof after - 1), 0);
  EXPECT_STREQ(before, after);
  EXPECT_FALSE(Exists("ran"));   // the whole line went to the recorder

  auto rec = zelplat::Recorded();
  auto has = [&](const std::string& what) { return std::find(rec.begin(), rec.end(), what) != rec.end(); };
  EXPECT_TRUE(has("system hostname zelnode5"));
  EXPECT_TRUE(has("system reboot -f"));
  EXPECT_TRUE(has("system echo x >" + dir + "/ran; umount -l /mnt"));
  for (const auto& r : rec) EXPECT_EQ(r.find("ordinary"), std::string::npos) << r;
}

// What the sandboxed shell reports about itself, one "name value" a line.
std::string Inside(const char* line) {
  FILE* f = System::Execute_fp(line);
  if (!f) return "(did not run)";
  std::string s;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

std::string OwnNamespace(const char* kind) {
  char link[128] = {};
  ssize_t n = readlink((std::string("/proc/self/ns/") + kind).c_str(), link, sizeof link - 1);
  return n > 0 ? std::string(link, static_cast<size_t>(n)) : "";
}

TEST_F(SystemTest, ShellRunsUnprivilegedInNamespacesOfItsOwn) {
  std::string text = Inside(
      "echo uid $(id -u); echo gid $(id -g); grep -E '^(CapEff|CapPrm|CapBnd|NoNewPrivs|Groups):' /proc/self/status;"
      " for n in user net uts mnt ipc; do echo $n $(readlink /proc/self/ns/$n); done");
  std::string const uid = std::to_string(geteuid() == 0 ? 65534u : geteuid());
  std::string const gid = std::to_string(geteuid() == 0 ? 65534u : getegid());
  for (std::string const& want :
       {"uid " + uid + "\n", "gid " + gid + "\n", std::string("CapEff:\t0000000000000000\n"),
        std::string("CapPrm:\t0000000000000000\n"), std::string("CapBnd:\t0000000000000000\n"),
        std::string("NoNewPrivs:\t1\n")})
    EXPECT_NE(text.find(want), std::string::npos) << want << " in\n" << text;
  // Root's supplementary groups do not go along (unless this user namespace
  // denies dropping them: then they are an ordinary user's anyway).
  size_t groups = text.find("Groups:");
  ASSERT_NE(groups, std::string::npos) << text;
  if (geteuid() == 0 && zeltest::ReadFile("/proc/self/setgroups") == "allow\n") {
    std::string list = text.substr(groups + 7, text.find('\n', groups) - groups - 7);
    EXPECT_EQ(list.find_first_not_of(" \t"), std::string::npos) << list;
  }
  // Under the emulator the child cannot have a user namespace (the
  // emulator's threads live on in it); it runs as nobody of ours instead.
  // The same under ThreadSanitizer, whose runtime starts its own thread
  // again in every forked child.
#if defined(__SANITIZE_THREAD__)
  bool const emulated = true;
#else
  bool const emulated = getenv("ZEL_UNDER_QEMU") != nullptr;
#endif
  for (const char* kind : {"user", "net", "uts", "mnt", "ipc"}) {
    std::string own = OwnNamespace(kind);
    ASSERT_FALSE(own.empty()) << kind;
    EXPECT_NE(text.find(std::string(kind) + " " + kind + ":["), std::string::npos) << kind << " in\n" << text;
    if (emulated && std::string(kind) == "user") continue;
    EXPECT_EQ(text.find(std::string(kind) + " " + own + "\n"), std::string::npos) << kind << " shared:\n" << text;
  }
}

TEST_F(SystemTest, OrdinaryCommandsSeeTheCallersDirectoryAndFiles) {
  {
    std::ofstream(dir + "/note.txt") << "first line\nsecond line\n";
  }
  ASSERT_EQ(chdir(dir.c_str()), 0);
  // The program runs with a file-creation mask of 0; what a line makes is
  // still not writable by others.
  mode_t const oldMask = umask(0);
  std::string text = Inside("ls; cat note.txt; pwd; echo made >made.txt; mkdir made.d");
  umask(oldMask);
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_EQ(text, "note.txt\nfirst line\nsecond line\n" + dir + "\n");
  EXPECT_EQ(zeltest::ReadFile(dir + "/made.txt"), "made\n");
  struct stat st {};
  ASSERT_EQ(stat((dir + "/made.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(stat((dir + "/made.d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// Spellings of "hostname" that no reading of the line's text catches.
const char* const kHiddenHostName[] = {
    "hos\\tname zz-x",
    "'host'name zz-x",
    "h=host; ${h}name zz-x",
    "/usr/bin/hos\"\"tname zz-x",
};

// In a child of the test: gives the process a UTS namespace of its own
// (without root, in a user namespace that maps the caller's ids) and runs
// each line there. 0 when the namespace's name stayed and each line reached
// the program, which was refused; nothing runs without the namespace.
int RenameFromTheSandbox() {
  if (geteuid() == 0) {
    if (unshare(CLONE_NEWUTS) != 0) return 2;
  } else {
    std::string const uid = std::to_string(geteuid());
    std::string const gid = std::to_string(getegid());
    if (unshare(CLONE_NEWUSER | CLONE_NEWUTS) != 0) return 2;
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << uid << " " << uid << " 1\n";
    std::ofstream("/proc/self/gid_map") << gid << " " << gid << " 1\n";
  }
  if (sethostname("zel-sbx-test", 12) != 0) return 3;
  for (const char* line : kHiddenHostName) {
    std::string said = Inside((std::string(line) + " 2>&1; echo status $?; uname -n").c_str());
    char name[256] = {};
    int code = 0;
    if (gethostname(name, sizeof name - 1) != 0 || std::string(name) != "zel-sbx-test")
      code = 10;
    else if (said.find("status 0\n") != std::string::npos || said.find("status ") == std::string::npos ||
             said.find("zel-sbx-test\n") == std::string::npos)
      code = 11;
    if (code) {
      fprintf(stderr, "%s -> %s", line, said.c_str());
      return code;
    }
  }
  return 0;
}

// The lines reach the shell, which must not be able to rename the namespace
// the application runs in; the host's own name is never at stake.
TEST_F(SystemTest, HiddenHostNameChangeStaysInsideTheSandbox) {
  for (const char* line : kHiddenHostName) EXPECT_FALSE(System::IsBoardProgram(line)) << line;
  zeltest::ChooseDeathTestStyle();
  EXPECT_EXIT(_exit(RenameFromTheSandbox()), ::testing::ExitedWithCode(0), "");
}

TEST_F(SystemTest, WithoutItsSandboxNoLineRuns) {
  ASSERT_EQ(setenv("ZEL_SIM_SHELL_REFUSE", "1", 1), 0);
  errno = 0;
  pid_t pid = zelplat::SpawnShell(("touch " + dir + "/direct").c_str(), zelplat::kShellNull, true);
  int err = errno;
  bool ran = System::Execute(("touch " + dir + "/through").c_str(), nullptr);
  FILE* f = System::Execute_fp("echo x");
  unsetenv("ZEL_SIM_SHELL_REFUSE");
  EXPECT_EQ(pid, -1);
  EXPECT_EQ(err, EPERM);
  EXPECT_FALSE(ran);
  EXPECT_EQ(f, nullptr);
  if (f) fclose(f);
  // Nothing is left behind: no file made, no child left to reap.
  EXPECT_FALSE(Exists("direct"));
  EXPECT_FALSE(Exists("through"));
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_TRUE(System::Execute(("touch " + dir + "/after").c_str(), nullptr));
  EXPECT_TRUE(Exists("after"));
}

}  // namespace
