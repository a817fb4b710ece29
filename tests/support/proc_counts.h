// What the test process holds now, as the system lists it: its threads and
// its descriptors of pseudo-terminals (masters and slaves), whether another
// of its threads is running. 0 (false) when the system does not list them.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// True while a thread of this process other than the caller is running or
// waiting for a CPU (state R in /proc).
inline bool OtherThreadsRunnable() {
  pid_t const self = static_cast<pid_t>(syscall(SYS_gettid));
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return false;
  bool runnable = false;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.' || atoi(e->d_name) == self) continue;
    char path[300], stat[512];
    snprintf(path, sizeof path, "/proc/self/task/%s/stat", e->d_name);
    int fd = open(path, O_RDONLY);
    if (fd < 0) continue;
    ssize_t const n = read(fd, stat, sizeof stat - 1);
    close(fd);
    if (n <= 0) continue;
    stat[n] = '\0';
    char const* end = strrchr(stat, ')');
    if (end && end[1] == ' ' && end[2] == 'R') {
      runnable = true;
      break;
    }
  }
  closedir(dir);
  return runnable;
}

}  // namespace zeltest
