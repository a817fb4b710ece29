// File stamps and whole-file replacement.
#include "lib/core/sys/filestamp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace {

FileStamp FromStat(struct stat const& st) {
  FileStamp s;
  s.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  if (s.mtimeNs <= 0) s.mtimeNs = 1;   // a real file is never "never looked at"
  s.inode = static_cast<uint64_t>(st.st_ino);
  s.size = static_cast<int64_t>(st.st_size);
  return s;
}

}  // namespace

FileStamp FileStampOf(char const* path) {
  struct stat st;
  if (path == nullptr || stat(path, &st) != 0) return FileStamp{-1, 0, 0};
  return FromStat(st);
}

FileStamp FileStampOfFd(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return FileStamp{-1, 0, 0};
  return FromStat(st);
}

bool ReplaceFile(char const* path, char const* data, size_t len) {
  // A name of this writer's own, so two writers of one file never share it.
  static std::atomic<uint32_t> serial{0};
  char tmp[kReplacePathMax + 1];
  int n = snprintf(tmp, sizeof tmp, "%s.%ld-%lu.tmp", path, static_cast<long>(getpid()),
                   static_cast<unsigned long>(serial.fetch_add(1)));
  if (n < 0 || static_cast<size_t>(n) >= sizeof tmp) return false;
  int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  size_t done = 0;
  while (ok && done < len) {
    ssize_t w = write(fd, data + done, len - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) ok = false;
    else done += static_cast<size_t>(w);
  }
  if (ok && fsync(fd) != 0) ok = false;
  if (close(fd) != 0) ok = false;
  if (ok && rename(tmp, path) != 0) ok = false;
  if (!ok) {
    unlink(tmp);
    return false;
  }
  return true;
}

bool SyncFile(char const* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  return close(fd) == 0 && ok;
}
