// Helpers of the device file system tests: the console lines it prints, the
// log records it posts, and looking at mounts.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "OS/fuse/iocfg.h"
#include "OS/log.h"
#include "tests/support/lines.h"
#include "tests/support/log_records.h"

namespace fusetest {

// Collects what the file system prints while alive.
class Output {
 public:
  Output() : file(tmpfile()), previous(iocfg_set_output(file)) {}
  ~Output() {
    iocfg_set_output(previous);
    if (file) fclose(file);
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  std::string Text() const {
    std::string out;
    if (!file) return out;
    // Every line is flushed as it is printed.
    int fd = fileno(file);
    char buf[4096];
    off_t at = 0;
    ssize_t n;
    while ((n = pread(fd, buf, sizeof buf, at)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return out;
  }
  bool Has(const std::string& s) const { return Text().find(s) != std::string::npos; }
  // The lines that start with prefix, each with its newline.
  std::string Lines(const std::string& prefix) const {
    std::string out;
    for (std::string const& line : zeltest::Lines(Text()))
      if (line.compare(0, prefix.size(), prefix) == 0) out += line + "\n";
    return out;
  }

 private:
  FILE* file;
  FILE* previous;
};

// Keeps the log records of the file system.
class LogCapture : public zeltest::LogRecords {
 public:
  // Records posted so far (waits for their delivery).
  std::vector<Rec> Take() {
    Log::Flush(20000);
    return Records();
  }
  // Severity of the first record from the file system with this text, -1 if none.
  int Find(const std::string& text) {
    for (auto& r : Take())
      if (r.source == "iocfg2/fuse" && r.text == text) return r.sev;
    return -1;
  }
  size_t CountFrom(const std::string& source) {
    size_t n = 0;
    for (auto& r : Take()) n += r.source == source;
    return n;
  }
};

// The options of the mount at path as /proc/self/mountinfo shows them
// (mount and super-block options), or "" when nothing is mounted there.
inline std::string MountOptions(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string id, parent, devno, root, point, opts;
    f >> id >> parent >> devno >> root >> point >> opts;
    if (point != path) continue;
    std::string rest;
    std::getline(f, rest);
    return opts + " " + rest;
  }
  return "";
}

inline bool IsMounted(const std::string& path) { return !MountOptions(path).empty(); }

}  // namespace fusetest
