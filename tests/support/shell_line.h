// Running shell lines in tests: one line given as text, or a table of lines
// each with the result code and the output it must give.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sysutil/USERCMD/usercmd.h"

namespace zeltest {

// Runs one shell line (UserCmd::Do cuts the line in place, so it gets a copy).
inline int RunLine(std::string const& line, FILE* in, FILE* out) {
  std::vector<char> buf(line.begin(), line.end());
  buf.push_back('\0');
  return UserCmd::Do(buf.data(), in, out);
}

// One row of a table of shell lines: the line, its result code and the
// whole output it writes.
struct ShellCase {
  char const* line;
  int code;
  std::string text;
};

// Runs each line in turn through run(line, out), which returns the result
// code, with out a temporary file (a real descriptor, so commands that hand
// their output to programs work too); expects each row's code and output.
// Failures name the line.
template <class Run>
void ExpectShellCases(std::span<ShellCase const> cases, Run run) {
  for (ShellCase const& c : cases) {
    FILE* out = tmpfile();
    ASSERT_NE(out, nullptr);
    int code = run(c.line, out);
    fflush(out);
    rewind(out);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, out)) > 0) text.append(buf, n);
    fclose(out);
    EXPECT_EQ(code, c.code) << c.line;
    EXPECT_EQ(text, c.text) << c.line;
  }
}

// The same with each line run as it stands, reading from in.
inline void ExpectShellCases(std::span<ShellCase const> cases, FILE* in = nullptr) {
  ExpectShellCases(cases, [in](char const* line, FILE* out) { return RunLine(line, in, out); });
}

}  // namespace zeltest
