// Helpers of the standard-command tests: the command set created once,
// streams whose text the test reads, running one shell line.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sysutil/USERCMD/stdcmds.h"
#include "sysutil/USERCMD/usercmd.h"
#include "tests/support/lines.h"
#include "tests/support/shell_line.h"

namespace cmdtest {

// The shell commands, through the start-up's own list (repeated calls
// create nothing new).
inline void InitCommands() { ShellCmdInit(); }

// An output stream backed by a temporary file (it has a descriptor, so
// commands that hand it to programs work too).
class Out {
 public:
  Out() : f(tmpfile()) {}
  ~Out() {
    if (f) fclose(f);
  }
  Out(Out const&) = delete;
  Out& operator=(Out const&) = delete;
  FILE* get() const { return f; }
  std::string Text() const {
    fflush(f);
    long pos = ftell(f);
    std::string s;
    rewind(f);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fseek(f, pos, SEEK_SET);
    return s;
  }
  // The text so far, and starts afresh.
  std::string Take() {
    std::string s = Text();
    fflush(f);
    if (ftruncate(fileno(f), 0) != 0) s += "<truncate failed>";
    rewind(f);
    return s;
  }

 private:
  FILE* f;
};

// An input stream with a given text.
class In {
 public:
  explicit In(std::string const& text) : f(tmpfile()) {
    fputs(text.c_str(), f);
    rewind(f);
  }
  ~In() {
    if (f) fclose(f);
  }
  In(In const&) = delete;
  In& operator=(In const&) = delete;
  FILE* get() const { return f; }

 private:
  FILE* f;
};

// Death-test children start the test binary afresh, except under the
// user-mode emulator, where they are forked.
inline void ChooseDeathTestStyle() {
  GTEST_FLAG_SET(death_test_style, getenv("ZEL_UNDER_QEMU") ? "fast" : "threadsafe");
}

// Runs one shell line; returns the result code.
inline int Exec(std::string const& line, FILE* out = nullptr, FILE* in = nullptr) {
  return zeltest::RunLine(line, in, out);
}

// Runs one line and gives its result and output.
struct Result {
  int code;
  std::string text;
};
inline Result RunText(std::string const& line, FILE* in = nullptr) {
  Out out;
  int code = Exec(line, out.get(), in);
  return {code, out.Text()};
}

inline bool Contains(std::string const& text, std::string const& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace cmdtest
