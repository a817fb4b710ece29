// Paths, finding files, stream helpers and file-system type names.
#include "lib/core/sys/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/lib/core/sys/sys_test_util.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/pty.h"

namespace {

// Works in a fresh directory under /tmp and goes back afterwards.
class InTempDir : public ScratchDirTest {
 protected:
  InTempDir() : ScratchDirTest("zelfile.") {}
  static void Touch(const std::string& path, const char* text = "x") {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    fputs(text, f);
    fclose(f);
  }
  // What f wrote, read back from the start.
  static std::string Content(FILE* f) {
    fflush(f);
    rewind(f);
    std::string s;
    int c;
    while ((c = fgetc(f)) != EOF) s += static_cast<char>(c);
    return s;
  }
};

struct AbsCase {
  const char* path;
  const char* want;   // null: fails
};

TEST(PathTest, AbsoluteFromTmp) {
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir("/tmp"), 0);
  const AbsCase cases[] = {
      {"a/../b", "/tmp/b"},
      {"./x", "/tmp/x"},
      {".profile", nullptr},          // a hidden name
      {"a/.git/b", nullptr},
      {"/a//b/./c/../d", "/a/b/d"},
      {"a\\b\\c", "/tmp/a/b/c"},
      {"...", "/tmp/..."},
      {"..x", "/tmp/..x"},
      {"x/", "/tmp/x"},
      {"../..", "/"},                 // nothing above the root
      {"/", "/"},
      {"", "/tmp"},
      {nullptr, "/tmp"},
  };
  for (const AbsCase& c : cases) {
    char out[64];
    memset(out, '#', sizeof out);
    const char* r = File::Path::GetAbsolute(c.path, out, sizeof out);
    if (!c.want) {
      EXPECT_EQ(r, nullptr) << c.path;
    } else {
      ASSERT_NE(r, nullptr) << (c.path ? c.path : "(null)");
      EXPECT_STREQ(r, c.want) << (c.path ? c.path : "(null)");
    }
  }
  ASSERT_EQ(chdir(saved), 0);
}

TEST(PathTest, AbsoluteNeverCutsAndWorksInPlace) {
  char out[16];
  // "/abc/def/ghi" needs 13 bytes with its NUL.
  EXPECT_EQ(File::Path::GetAbsolute("/abc/def/ghi", out, 12), nullptr);
  EXPECT_STREQ(File::Path::GetAbsolute("/abc/def/ghi", out, 13), "/abc/def/ghi");
  // The working directory itself must fit.
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir("/tmp"), 0);
  EXPECT_EQ(File::Path::GetAbsolute("x", out, 4), nullptr);
  EXPECT_STREQ(File::Path::GetAbsolute("x", out, 7), "/tmp/x");
  ASSERT_EQ(chdir(saved), 0);

  char inPlace[32] = "/a/b/../c";
  EXPECT_STREQ(File::Path::GetAbsolute(inPlace, inPlace, sizeof inPlace), "/a/c");
}

TEST(PathTest, DirectoryAndFileName) {
  struct Case {
    const char* path;
    const char* dir;
    const char* name;
  } const cases[] = {
      {"a/b/c.txt", "a/b/", "c.txt"},
      {"a\\b\\c", "a\\b\\", "c"},
      {"name", "", "name"},
      {"/", "/", ""},
      {"dir/", "dir/", ""},
  };
  for (const Case& c : cases) {
    char out[32];
    EXPECT_STREQ(File::Path::GetDirectoryName(c.path, out, sizeof out), c.dir) << c.path;
    EXPECT_STREQ(File::Path::GetFileName(c.path, nullptr, 0), c.name) << c.path;
    EXPECT_STREQ(File::Path::GetFileName(c.path, out, sizeof out), c.name) << c.path;
  }
  // Without out the name is a pointer into the path.
  const char* p = "x/y/zz";
  EXPECT_EQ(File::Path::GetFileName(p, nullptr, 0), p + 4);

  // In place, and refusals that leave out as it was.
  char buf[16] = "abc/def/g.txt";
  EXPECT_STREQ(File::Path::GetDirectoryName(nullptr, buf, sizeof buf), "abc/def/");
  char small[8] = "keep";
  EXPECT_EQ(File::Path::GetDirectoryName("abc/def/g", small, sizeof small), nullptr);
  EXPECT_STREQ(small, "keep");
  EXPECT_STREQ(File::Path::GetDirectoryName("abc/de/g", small, 8), "abc/de/");   // just fits
  EXPECT_EQ(File::Path::GetDirectoryName("a/b", nullptr, 8), nullptr);
  EXPECT_EQ(File::Path::GetFileName("a/12345678", small, sizeof small), nullptr);
  EXPECT_STREQ(File::Path::GetFileName("a/1234567", small, sizeof small), "1234567");
}

TEST(PathTest, AppendJoinsWithOneSlash) {
  struct Case {
    const char* dir;
    const char* name;
    const char* want;
  } const cases[] = {
      {"dir", "x", "dir/x"},
      {"dir/", "x", "dir/x"},
      {"dir\\", "x", "dir/x"},
      {"", "x", "x"},
      {"a\\b", "c\\d", "a/b/c/d"},
  };
  for (const Case& c : cases) {
    char out[32];
    EXPECT_STREQ(File::Path::Append(c.dir, c.name, out, sizeof out), c.want) << c.dir;
  }
  // A null dir, or out itself, appends to what out holds.
  char out[16] = "base";
  EXPECT_STREQ(File::Path::Append(nullptr, "n", out, sizeof out), "base/n");
  EXPECT_STREQ(File::Path::Append(out, "m", out, sizeof out), "base/n/m");
  // "base/n/m/longer" needs 16 bytes: refused, out untouched.
  EXPECT_EQ(File::Path::Append(out, "longerx", out, sizeof out), nullptr);
  EXPECT_STREQ(out, "base/n/m");
  EXPECT_STREQ(File::Path::Append(out, "longer", out, sizeof out), "base/n/m/longer");

  char slashes[] = "a\\b\\c";
  EXPECT_STREQ(File::Path::CorrectSlash(slashes), "a/b/c");
}

TEST(ApplicationTest, OwnPathNameAndDirectory) {
  char path[4096], dir[4096], name[256];
  ASSERT_NE(File::Application::GetPath(path, sizeof path), nullptr);
  ASSERT_NE(File::Application::GetDirectory(dir, sizeof dir), nullptr);
  ASSERT_NE(File::Application::GetFileName(name, sizeof name), nullptr);
  EXPECT_EQ(std::string(dir) + name, path);
  EXPECT_EQ(dir[strlen(dir) - 1], '/');
  // Too small: refused, never cut.
  size_t n = strlen(name);
  EXPECT_EQ(File::Application::GetFileName(name, static_cast<unsigned>(n)), nullptr);
  EXPECT_EQ(File::Application::GetPath(path, static_cast<unsigned>(strlen(path))), nullptr);
}

TEST_F(InTempDir, FindAndOpenTriesWorkingDirectoryFirst) {
  Touch("here.txt", "local");
  FILE* log = tmpfile();
  ASSERT_NE(log, nullptr);
  FILE* f = File::FindAndOpen("here.txt", "r", log);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(Content(f), "local");
  fclose(f);
  EXPECT_EQ(Content(log), "Searching for here.txt in:\n\tCurrent directory... found\n");
  fclose(log);
}

TEST_F(InTempDir, FindAndOpenFallsBackToProgramDirectory) {
  char progDir[4096];
  if (!File::Application::GetDirectory(progDir, sizeof progDir)) {
    // The program's own path cannot be read here (an emulator started with
    // a relative path): only the working directory is tried.
    EXPECT_EQ(File::FindAndOpen("no_such_file_anywhere.txt", "r", nullptr), nullptr);
    GTEST_SKIP() << "program path not readable";
  }
  std::string name = "zel_findopen_" + std::to_string(getpid()) + ".txt";
  std::string there = std::string(progDir) + name;
  Touch(there, "beside the program");

  FILE* log = tmpfile();
  FILE* f = File::FindAndOpen(name.c_str(), "r", log);
  unlink(there.c_str());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(Content(f), "beside the program");
  fclose(f);
  if (strlen(progDir) + name.size() < 120) {
    EXPECT_EQ(Content(log), "Searching for " + name + " in:\n\tCurrent directory...\n\t" +
                                std::string(progDir) + "... found\n");
  }
  fclose(log);

  // Found nowhere: null with ENOENT, and without a log stream nothing is
  // printed. A name that is there but cannot be opened (a link to itself)
  // gives its own error, whatever the later places say.
  errno = 0;
  EXPECT_EQ(File::FindAndOpen("no_such_file_anywhere.txt", "r", nullptr), nullptr);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(symlink("looped.txt", "looped.txt"), 0);
  log = tmpfile();
  EXPECT_EQ(File::FindAndOpen("looped.txt", "r", log), nullptr);
  EXPECT_EQ(errno, ELOOP);
  fclose(log);
  EXPECT_EQ(File::FindAndOpen(nullptr, "r", nullptr), nullptr);
}

TEST(StreamTest, PeekCountsWaitingBytesAndClearsEof) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FILE* in = fdopen(fds[0], "r");
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(fpeek(in), 0);
  ASSERT_EQ(write(fds[1], "hello", 5), 5);
  EXPECT_EQ(fpeek(in), 5);
  // A stream that saw its end is readable again once bytes wait.
  int fl = fcntl(fds[0], F_GETFL);
  fcntl(fds[0], F_SETFL, fl | O_NONBLOCK);
  char buf[8];
  EXPECT_EQ(fread(buf, 1, sizeof buf, in), 5u);
  EXPECT_TRUE(feof(in) || ferror(in));
  ASSERT_EQ(write(fds[1], "!", 1), 1);
  EXPECT_EQ(fpeek(in), 1);
  EXPECT_FALSE(feof(in));
  EXPECT_FALSE(ferror(in));
  fclose(in);
  close(fds[1]);
  EXPECT_EQ(fpeek(nullptr), -1);
}

TEST(StreamTest, EchoOnATerminal) {
  zeltest::Pty pty;
  if (pty.master < 0) GTEST_SKIP() << "no pty";
  ASSERT_TRUE(pty.Ok());
  termios t;
  EXPECT_EQ(_setecho(pty.slave, false), 0);
  ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
  EXPECT_EQ(t.c_lflag & ECHO, 0u);
  FILE* f = pty.Stream("r+");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fsetecho(f, true), 0);
  ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
  EXPECT_NE(t.c_lflag & ECHO, 0u);
  fclose(f);

  // Not a terminal: the failing call's result.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(_setecho(fds[0], true), -1);
  close(fds[0]);
  close(fds[1]);
}

TEST_F(InTempDir, DescriptorLengthPositionAndEnd) {
  Touch("f", "12345");
  int fd = open("f", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(_filelength(fd), 5);
  // A plain file's driver does not answer the position request.
  EXPECT_EQ(_tell(fd), -1);
  EXPECT_EQ(_eof(fd), -1);
  close(fd);
  EXPECT_EQ(_filelength(fd), -1);
  EXPECT_EQ(setmode(0, 0), -1);
}

TEST(FsNameTest, NamesOfTypes) {
  struct Case {
    uint32_t magic;
    const char* name;
  } const cases[] = {
      {0xEF53, "EXT2"},        // also ext3 and ext4
      {0x6969, "NFS"},
      {0x4D44, "MSDOS"},
      {0x858458F6, "RAMFS"},   // above 0x7FFFFFFF: negative on the board
      {0x01021994, "TMPFS"},
      {0x72B6, "JFFS2"},
      {0, "UndefinedFS"},
      {0x12345678, "UnknownFS"},
  };
  for (const Case& c : cases) {
    struct statfs st;
    memset(&st, 0, sizeof st);
    st.f_type = static_cast<decltype(st.f_type)>(static_cast<int32_t>(c.magic));
    EXPECT_STREQ(statfs_name_get(&st), c.name) << std::hex << c.magic;
    // Setting the name gives a type that reads back as that name.
    if (strcmp(c.name, "UnknownFS") != 0) {
      memset(&st, 0, sizeof st);
      EXPECT_EQ(statfs_name_set(&st, c.name), 0);
      EXPECT_STREQ(statfs_name_get(&st), c.name);
    }
  }
  struct statfs st;
  memset(&st, 0, sizeof st);
  EXPECT_EQ(statfs_name_set(&st, "squashfs"), 0);   // case ignored
  EXPECT_EQ(static_cast<uint32_t>(st.f_type), 0x73717368u);
  EXPECT_NE(statfs_name_set(&st, "btrfs"), 0);
  EXPECT_EQ(static_cast<int32_t>(st.f_type), -1);
  EXPECT_STREQ(statfs_name_get(nullptr), "UnknownFS");
}

TEST(FsNameTest, TypeOfARealFileSystemReadsAsTheKernelReports) {
  // /proc is not in the table; the root's type is whatever the host uses.
  struct statfs st;
  ASSERT_EQ(statfs("/proc", &st), 0);
  EXPECT_STREQ(statfs_name_get(&st), "UnknownFS");
}

}  // namespace
