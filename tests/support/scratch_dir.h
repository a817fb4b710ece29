// Temporary directories for tests: made fresh, removed with everything in
// them at the end, optionally the working directory meanwhile; and reading
// and writing whole files in them.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

class ScratchDir {
 public:
  // Made as "/tmp/<prefix>XXXXXX"; path stays empty when that fails. Tests
  // of length limits choose a prefix to know the path's length.
  explicit ScratchDir(char const* prefix = "zel_test_") {
    std::string t = std::string("/tmp/") + prefix + "XXXXXX";
    std::vector<char> tmpl(t.begin(), t.end());
    tmpl.push_back('\0');
    if (mkdtemp(tmpl.data()) != nullptr) path = tmpl.data();
  }
  ~ScratchDir() {
    Leave();
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  ScratchDir(ScratchDir const&) = delete;
  ScratchDir& operator=(ScratchDir const&) = delete;

  // Makes it the working directory (for use inside a death test's child).
  void Enter() const {
    if (chdir(path.c_str()) != 0) _exit(3);
  }

  // Makes it the working directory until Leave (or destruction) goes back
  // to the one before; false when either step fails.
  bool WorkIn() {
    char cwd[4096];
    if (path.empty() || getcwd(cwd, sizeof cwd) == nullptr) return false;
    oldDir = cwd;
    return chdir(path.c_str()) == 0;
  }
  bool Leave() {
    if (oldDir.empty()) return true;
    bool ok = chdir(oldDir.c_str()) == 0;
    oldDir.clear();
    return ok;
  }

  std::string path;

 private:
  std::string oldDir;
};

// A fixture whose tests work in a fresh scratch directory (its path in dir)
// and go back to the directory before at the end.
class ScratchDirTest : public ::testing::Test {
 protected:
  explicit ScratchDirTest(char const* prefix = "zel_test_") : scratch(prefix) {}
  void SetUp() override {
    ASSERT_FALSE(scratch.path.empty());
    ASSERT_TRUE(scratch.WorkIn());
    dir = scratch.path;
  }
  void TearDown() override { EXPECT_TRUE(scratch.Leave()); }

  ScratchDir scratch;
  std::string dir;
};

namespace zeltest {

// The whole content of a file ("" when it cannot be read).
inline std::string ReadFile(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes or replaces a file with exactly this text.
inline void WriteFile(std::string const& path, std::string const& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace zeltest
