// Helpers of the report and exit-chain tests: temporary directories, captured
// standard error and a directory shared with death-test children.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/lines.h"
#include "tests/support/scratch_dir.h"

namespace zeltest {

// Death-test children start the test binary again ("threadsafe"), except
// under the user-mode emulator, where a child cannot exec the target binary
// and is forked instead.
inline void ChooseDeathTestStyle() {
  GTEST_FLAG_SET(death_test_style, getenv("ZEL_UNDER_QEMU") ? "fast" : "threadsafe");
}

inline bool FileExists(std::string const& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

inline std::vector<std::string> ListDir(std::string const& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  return names;
}

// Redirects standard error (the descriptor) into a file for the lifetime of
// the object; Text() returns what was written so far.
class StderrCapture {
 public:
  explicit StderrCapture(std::string const& dir) : path(dir + "/stderr.txt") {
    fflush(stderr);
    saved = dup(2);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrCapture() { Restore(); }
  std::string Text() {
    fflush(stderr);
    return ReadFile(path);
  }
  void Restore() {
    if (saved < 0) return;
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    saved = -1;
  }

 private:
  std::string path;
  int saved = -1;
};

// A directory that a test and its death-test children share: the test makes
// it and hands its path on in the environment, a child (started again from
// the beginning of the test) finds it there. Children change into it, so the
// report "exc_dump_<pid>" lands in it, and leave their process id in "pid".
class FatalDir : public ::testing::Test {
 protected:
  static constexpr char const* kVar = "ZEL_TEST_FATAL_DIR";

  void SetUp() override {
    ChooseDeathTestStyle();
    if (char const* d = getenv(kVar)) {
      dir = d;
    } else {
      made = std::make_unique<ScratchDir>();
      dir = made->path;
      ASSERT_FALSE(dir.empty());
      setenv(kVar, dir.c_str(), 1);
      owner = true;
    }
  }
  void TearDown() override {
    if (!owner) return;
    unsetenv(kVar);
    made.reset();
  }

  // In the child: work in the shared directory.
  static void EnterChild() {
    char const* d = getenv(kVar);
    if (!d || chdir(d) != 0) _exit(97);
    alarm(60);   // a child that hangs fails instead of blocking the run
    if (FILE* f = fopen("pid", "w")) {
      fprintf(f, "%d\n", static_cast<int>(getpid()));
      fclose(f);
    }
  }

  // In the test, after a child ended: the content of the child's report
  // "exc_dump_<pid>" (empty when missing); the report and the pid file are
  // removed for the next child.
  std::string TakeDump() {
    std::string pid = ReadFile(dir + "/pid");
    while (!pid.empty() && (pid.back() == '\n')) pid.pop_back();
    std::string path = dir + "/exc_dump_" + pid;
    std::string text = pid.empty() ? "" : ReadFile(path);
    unlink(path.c_str());
    unlink((dir + "/pid").c_str());
    return text;
  }

  // Number of report files left in the directory.
  int DumpFiles() {
    int n = 0;
    for (auto const& name : ListDir(dir))
      if (name.rfind("exc_dump_", 0) == 0) ++n;
    return n;
  }

  std::string dir;
  bool owner = false;
  std::unique_ptr<ScratchDir> made;   // the directory, in the test that made it
};

using zeltest::FirstNonEmptyLine;

inline int CountOf(std::string const& text, std::string const& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

}  // namespace zeltest
