// Files in the data directories: the name check for names made from device
// names, links planted at a file's name or at a temporary name, and the modes
// of what is made under the program's file-creation mask of 0.
#include "lib/core/sys/datafile.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "lib/core/sys/filestamp.h"
#include "tests/lib/core/sys/sys_test_util.h"
#include "tests/support/scratch_dir.h"

namespace {

TEST(SafeFileName, RefusesNamesThatLeaveTheDirectoryOrCarryControls) {
  struct Case {
    char const* name;
    bool ok;
  } const cases[] = {
      {"Bell1", true},     {"a.b-c_d", true},  {".hidden", true},  {"x.", true},
      {nullptr, false},    {"", false},        {"..", false},      {"../escR", false},
      {"a/b", false},      {"/abs", false},    {"a..b", false},    {"a\nb", false},
      {"a\rb", false},     {"\x1b[2J", false}, {"tab\t", false},   {"del\x7f", false},
  };
  for (auto const& c : cases) EXPECT_EQ(SafeFileName(c.name), c.ok) << (c.name ? c.name : "(null)");
}

mode_t ModeOf(std::string const& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool IsLink(std::string const& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A scratch directory as another local user could prepare it: a file
// "outside" (standing for one outside the data directory) that links point
// at. The program runs with the file-creation mask 0, so the fixture does too.
class DataFileTest : public ScratchDirTest {
 protected:
  DataFileTest() : ScratchDirTest("zeldata.") {}
  void SetUp() override {
    ScratchDirTest::SetUp();
    oldMask = umask(0);
    outside = dir + "/outside";
    zeltest::WriteFile(outside, "keep\n");
  }
  void TearDown() override {
    umask(oldMask);
    ScratchDirTest::TearDown();
  }
  void Plant(std::string const& at) { ASSERT_EQ(symlink(outside.c_str(), at.c_str()), 0) << at; }

  mode_t oldMask = 0;
  std::string outside;
};

TEST_F(DataFileTest, LinkAtTheNameIsNeverOpened) {
  std::string const path = dir + "/Bell1.log";
  Plant(path);
  for (char const* mode : {"r", "r+", "w", "w+", "a", "a+", "w+x"}) {
    errno = 0;
    FILE* f = FOpenNoFollow(path.c_str(), mode);
    EXPECT_EQ(f, nullptr) << mode;
    if (f) fclose(f);
    EXPECT_TRUE(errno == ELOOP || errno == EEXIST) << mode << ": " << errno;
  }
  EXPECT_LT(OpenNoFollow(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC), 0);
  EXPECT_EQ(zeltest::ReadFile(outside), "keep\n");
  EXPECT_TRUE(IsLink(path));
  // A link whose target does not exist yet is not created through either.
  std::string const dangling = dir + "/Bell2.log";
  ASSERT_EQ(symlink((dir + "/made").c_str(), dangling.c_str()), 0);
  EXPECT_EQ(FOpenNoFollow(dangling.c_str(), "w"), nullptr);
  EXPECT_FALSE(zeltest::FileExists(dir + "/made"));
  EXPECT_FALSE(SyncFile(path.c_str()));
}

// ReplaceFile puts a regular file in place of a link at the name and never
// writes through a link planted at any of the temporary names a writer of
// this process used to take ("<path>.<pid>-<n>.tmp").
TEST_F(DataFileTest, ReplaceFileNeitherFollowsNorRenamesPlantedLinks) {
  std::string const path = dir + "/Bell1.c00";
  for (int n = 0; n < 200; ++n) Plant(path + "." + std::to_string(getpid()) + "-" + std::to_string(n) + ".tmp");
  Plant(path);
  ASSERT_TRUE(ReplaceFile(path.c_str(), "1\n2\n", 4));
  EXPECT_FALSE(IsLink(path));
  EXPECT_EQ(zeltest::ReadFile(path), "1\n2\n");
  EXPECT_EQ(zeltest::ReadFile(outside), "keep\n");
  for (int n = 0; n < 200; ++n)
    ASSERT_TRUE(IsLink(path + "." + std::to_string(getpid()) + "-" + std::to_string(n) + ".tmp")) << n;
}

TEST_F(DataFileTest, TemporaryNamesAreNewAndUnforeseeable) {
  std::string const path = dir + "/x";
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    char tmp[256];
    int fd = CreateTempFile(path.c_str(), tmp, sizeof tmp);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string name = tmp;
    ASSERT_EQ(name.rfind(path + ".", 0), 0u) << name;
    EXPECT_EQ(name.size(), path.size() + 1 + 16 + 4) << name;
    EXPECT_EQ(name.find(std::to_string(getpid())), std::string::npos) << name;
    EXPECT_EQ(ModeOf(name), 0644u) << name;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 20u);
  char small[8];
  EXPECT_LT(CreateTempFile(path.c_str(), small, sizeof small), 0);
}

// The name's stem is cut, so that a temporary name fits the 30 characters a
// listing of node 1's share carries; dots at the cut's end would make "..".
TEST_F(DataFileTest, TemporaryNamesOfLongNamesStayShort) {
  struct Case {
    char const* name;
    char const* stem;
  } const cases[] = {
      {"autoexec.bat", "autoexec"},   {"a-very-long-file-name.cfg", "a-very-lo"},
      {"x", "x"},                     {"...", "t"},
      {"sub/short.cfg", "short.cfg"},
  };
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
  for (auto const& c : cases) {
    std::string const path = dir + "/" + c.name;
    char tmp[256];
    int fd = CreateTempFile(path.c_str(), tmp, sizeof tmp);
    ASSERT_GE(fd, 0) << c.name;
    close(fd);
    std::string const name = std::filesystem::path(tmp).filename().string();
    EXPECT_EQ(std::filesystem::path(tmp).parent_path(), std::filesystem::path(path).parent_path()) << c.name;
    EXPECT_EQ(name.substr(0, name.size() - 21), c.stem) << name;
    EXPECT_LE(name.size(), 30u) << name;
    EXPECT_TRUE(IsTempFileName(name.c_str())) << name;
  }
}

TEST(TempFileName, OnlyTheWritersOwnPatternIsTaken) {
  struct Case {
    char const* name;
    bool ours;
  } const cases[] = {
      {"y.cfg.0123456789abcdef.tmp", true},  {"a.0123456789abcdef.tmp", true},
      {".0123456789abcdef.tmp", false},      {"y.0123456789ABCDEF.tmp", false},
      {"y.0123456789abcde.tmp", false},      {"y.0123456789abcdefa.tmp", false},
      {"y.0123456789abcdeg.tmp", false},     {"y.0123456789abcdef.tmpx", false},
      {"y.0123456789abcdef.TMP", false},     {"y-0123456789abcdef.tmp", false},
      {"d/y.0123456789abcdef.tmp", false},   {"", false},
      {nullptr, false},
  };
  for (auto const& c : cases) EXPECT_EQ(IsTempFileName(c.name), c.ours) << (c.name ? c.name : "(null)");
}

// What a killed writer left goes; everything else stays: other names,
// links, directories, and files in other folders.
TEST_F(DataFileTest, LeftoversOfKilledWritesAreRemovedAndNothingElse) {
  std::string const sub = dir + "/sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  char tmp[256];
  int fd = CreateTempFile((dir + "/dump.cfg").c_str(), tmp, sizeof tmp);
  ASSERT_GE(fd, 0);
  close(fd);
  zeltest::WriteFile(dir + "/old.cfg.fedcba9876543210.tmp", "piece");
  zeltest::WriteFile(dir + "/keep.0123456789ABCDEF.tmp", "k");
  zeltest::WriteFile(sub + "/other.0123456789abcdef.tmp", "o");
  Plant(dir + "/link.0123456789abcdef.tmp");
  ASSERT_EQ(mkdir((dir + "/dir.0123456789abcdef.tmp").c_str(), 0755), 0);
  EXPECT_EQ(RemoveTempLeftovers(dir.c_str()), 2u);
  EXPECT_FALSE(zeltest::FileExists(tmp));
  EXPECT_FALSE(zeltest::FileExists(dir + "/old.cfg.fedcba9876543210.tmp"));
  EXPECT_TRUE(zeltest::FileExists(dir + "/keep.0123456789ABCDEF.tmp"));
  EXPECT_TRUE(zeltest::FileExists(sub + "/other.0123456789abcdef.tmp"));
  EXPECT_TRUE(IsLink(dir + "/link.0123456789abcdef.tmp"));
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/dir.0123456789abcdef.tmp"));
  EXPECT_EQ(zeltest::ReadFile(outside), "keep\n");
  EXPECT_EQ(RemoveTempLeftovers((dir + "/none").c_str()), 0u);
}

TEST_F(DataFileTest, MadeFilesAre0644AndDirectories0755) {
  ASSERT_TRUE(MakeDataDir((dir + "/calib").c_str()));
  EXPECT_TRUE(MakeDataDir((dir + "/calib").c_str()));   // an existing one is fine
  EXPECT_EQ(ModeOf(dir + "/calib"), 0755u);
  ASSERT_TRUE(ReplaceFile((dir + "/calib/r").c_str(), "r", 1));
  EXPECT_EQ(ModeOf(dir + "/calib/r"), 0644u);
  FILE* f = FOpenNoFollow((dir + "/calib/w").c_str(), "w+");
  ASSERT_NE(f, nullptr);
  EXPECT_GE(fputs("text", f), 0);
  fclose(f);
  EXPECT_EQ(zeltest::ReadFile(dir + "/calib/w"), "text");
  EXPECT_EQ(ModeOf(dir + "/calib/w"), 0644u);
  int fd = OpenNoFollow((dir + "/calib/o").c_str(), O_WRONLY | O_CREAT | O_EXCL);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(ModeOf(dir + "/calib/o"), 0644u);
  EXPECT_EQ(FOpenNoFollow((dir + "/calib/o").c_str(), "wx"), nullptr);   // exists already
  EXPECT_EQ(FOpenNoFollow((dir + "/calib/o").c_str(), "q"), nullptr);
}

// A file written through ReplacementFile is at its name whole or not at
// all: until Commit the earlier file stays as it was, a dropped one leaves
// it and nothing beside it, a committed one replaces it and keeps its mode
// (a new file gets 0644). A link at the name is refused and left, and so is
// a device.
TEST_F(DataFileTest, AReplacementLandsWholeOnCommitAndNothingOnDrop) {
  std::string const path = dir + "/dump.cfg";
  auto only = [&] {
    std::set<std::string> names;
    for (auto const& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  };
  int why = -1;
  {
    ReplacementFile r;
    FILE* f = r.Open(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("new\n", f);
    ASSERT_TRUE(r.Commit(&why));
    EXPECT_EQ(why, 0);
  }
  EXPECT_EQ(zeltest::ReadFile(path), "new\n");
  EXPECT_EQ(ModeOf(path), 0644u);
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  for (bool const commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "dropped");
    ReplacementFile r;
    FILE* f = r.Open(path.c_str(), "w+b");
    ASSERT_NE(f, nullptr);
    fputs("newer\n", f);
    fflush(f);
    EXPECT_EQ(zeltest::ReadFile(path), "new\n");   // not yet in place
    if (commit)
      ASSERT_TRUE(r.Commit(&why));
    else
      r.Drop();
    EXPECT_EQ(zeltest::ReadFile(path), commit ? "newer\n" : "new\n");
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(only(), (std::set<std::string>{"outside", "dump.cfg"}));
  }
  {
    ReplacementFile r;   // ended without a commit: dropped
    ASSERT_NE(r.Open((dir + "/never").c_str(), "w"), nullptr);
  }
  EXPECT_EQ(only(), (std::set<std::string>{"outside", "dump.cfg"}));
  std::string const link = dir + "/link.cfg";
  Plant(link);
  ReplacementFile r;
  errno = 0;
  EXPECT_EQ(r.Open(link.c_str(), "w"), nullptr);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_TRUE(IsLink(link));
  EXPECT_EQ(zeltest::ReadFile(outside), "keep\n");
  errno = 0;
  EXPECT_EQ(r.Open("/dev/null", "w"), nullptr);
  EXPECT_EQ(errno, kNotRegularFile);
  struct stat st;
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// Whether an opener gave something; closes it.
bool Opened(int fd) {
  if (fd >= 0) close(fd);
  return fd >= 0;
}
bool Opened(FILE* f) {
  if (f) fclose(f);
  return f != nullptr;
}

// What is not a regular file at a data file's name (a FIFO with no process
// at its other end or with one, a socket, a device, a directory) is refused
// by every opener at once, with the reason, and left as it is; a link to it
// is refused too, followed or not.
TEST_F(DataFileTest, WhatIsNotARegularFileIsRefusedWithoutWaiting) {
  std::string const fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string const sock = dir + "/sock";
  int const s = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string const link = dir + "/tofifo";
  ASSERT_EQ(symlink(fifo.c_str(), link.c_str()), 0);
  std::string const sub = dir + "/sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);

  struct Target {
    char const* what;
    std::string path;
    int peer;          // the FIFO's other end held open: 0 none, else these flags
    int error;         // when not followed
    char const* why;   // CreateFailure(error, path)
  } const targets[] = {
      {"a FIFO, no peer", fifo, 0, kNotRegularFile, "not a regular file: a FIFO"},
      {"a FIFO, a reader", fifo, O_RDONLY, kNotRegularFile, "not a regular file: a FIFO"},
      {"a FIFO, a writer", fifo, O_RDWR, kNotRegularFile, "not a regular file: a FIFO"},
      {"a socket", sock, 0, kNotRegularFile, "not a regular file: a socket"},
      {"a device", "/dev/null", 0, kNotRegularFile, "not a regular file: a character device"},
      {"a directory", sub, 0, EISDIR, nullptr},
      {"a link to a FIFO", link, 0, ELOOP, "a symbolic link is not followed"},
  };
  struct Opener {
    char const* what;
    bool follow;
    std::function<bool(std::string const&)> opens;   // false: refused
  } const openers[] = {
      {"read", true, [](std::string const& p) { return Opened(OpenRegular(p.c_str(), O_RDONLY, true)); }},
      {"write", false,
       [](std::string const& p) { return Opened(OpenNoFollow(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC)); }},
      {"fopen r", true, [](std::string const& p) { return Opened(FOpenRegular(p.c_str(), "r", true)); }},
      {"fopen a", false, [](std::string const& p) { return Opened(FOpenNoFollow(p.c_str(), "a")); }},
      {"replace", false, [](std::string const& p) { ReplacementFile r; return r.Open(p.c_str(), "w") != nullptr; }},
  };
  for (Target const& t : targets) {
    int const peer = t.peer ? open(t.path.c_str(), t.peer | O_NONBLOCK) : -1;
    for (Opener const& o : openers) {
      SCOPED_TRACE(std::string(t.what) + " / " + o.what);
      errno = 0;
      EXPECT_FALSE(o.opens(t.path));
      int const e = errno;
      int const want = t.error == ELOOP && o.follow ? kNotRegularFile : t.error;
      EXPECT_EQ(e, want) << strerror(e);
      char const* why = want == kNotRegularFile && t.error == ELOOP ? "not a regular file: a FIFO" : t.why;
      if (why) {
        EXPECT_STREQ(CreateFailure(e, t.path.c_str()), why);
      }
    }
    if (peer >= 0) close(peer);
  }
  struct stat st;
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "left as it was";
  EXPECT_STREQ(CreateFailure(kNotRegularFile), "not a regular file");
  close(s);
}

}  // namespace
