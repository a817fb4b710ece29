// Runs one shell line given as text (UserCmd::Do cuts the line in place).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "sysutil/USERCMD/usercmd.h"

namespace zeltest {

inline int RunLine(std::string const& line, FILE* in, FILE* out) {
  std::vector<char> buf(line.begin(), line.end());
  buf.push_back('\0');
  return UserCmd::Do(buf.data(), in, out);
}

}  // namespace zeltest
