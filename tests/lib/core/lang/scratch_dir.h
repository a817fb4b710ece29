// Temporary directory for tests whose child processes write fatal reports
// into their working directory.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/zel_lang_XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  ScratchDir(ScratchDir const&) = delete;
  ScratchDir& operator=(ScratchDir const&) = delete;

  // Makes it the working directory (for use inside a death test's child).
  void Enter() const {
    if (chdir(path.c_str()) != 0) _exit(3);
  }

  std::string path;
};
