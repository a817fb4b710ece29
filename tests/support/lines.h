// Cutting text that tests collect (command output, log and report files)
// into lines.
#pragma once

#include <string>
#include <vector>

namespace zeltest {

// The lines of text without their '\n'. A last line without a newline is a
// line too; an empty text has no lines.
inline std::vector<std::string> Lines(std::string const& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

// The first line of text that starts with start ("" when none does).
inline std::string LineStarting(std::string const& text, std::string const& start) {
  for (std::string const& l : Lines(text))
    if (l.compare(0, start.size(), start) == 0) return l;
  return "";
}

// The first line that is not empty ("" when none is).
inline std::string FirstNonEmptyLine(std::string const& text) {
  for (std::string const& l : Lines(text))
    if (!l.empty()) return l;
  return "";
}

}  // namespace zeltest
