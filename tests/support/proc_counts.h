// What the test process holds now, as the system lists it: its threads and
// its descriptors of pseudo-terminals (masters and slaves). 0 when the
// system does not list them.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <string>

namespace zeltest {

inline size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

inline size_t PtyCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      char target[256] = {};
      std::string link = std::string("/proc/self/fd/") + e->d_name;
      ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
      if (len <= 0) continue;
      std::string t(target, static_cast<size_t>(len));
      if (t.rfind("/dev/pts/", 0) == 0 || t == "/dev/ptmx" || t == "/dev/pts/ptmx") ++n;
    }
    closedir(d);
  }
  return n;
}

}  // namespace zeltest
