// File stamps and whole-file replacement.
#include "lib/core/sys/filestamp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "lib/core/sys/datafile.h"

namespace {

// Packs the stat fields into a stamp. Seconds and nanoseconds of the modification time become one
// nanosecond count; for example, 5 s and 250 ns give 5000000250.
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
  // A null path or a failed stat gives the -1 marker, so Known() is false and the stamp equals no
  // real file's stamp.
  if (path == nullptr || stat(path, &st) != 0) return FileStamp{-1, 0, 0};
  return FromStat(st);
}

FileStamp FileStampOfFd(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return FileStamp{-1, 0, 0};
  return FromStat(st);
}

bool ReplaceFile(char const* path, char const* data, size_t len) {
  if (path == nullptr) return false;
  char tmp[kReplacePathMax + 1];
  int fd = CreateTempFile(path, tmp, sizeof tmp);
  if (fd < 0) return false;
  bool ok = true;
  size_t done = 0;
  // write may take fewer bytes than asked, so it is repeated from done. EINTR retries, while 0 or
  // an error ends with failure so the loop cannot spin.
  while (ok && done < len) {
    ssize_t w = write(fd, data + done, len - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) ok = false;
    else done += static_cast<size_t>(w);
  }
  // The data reach the disk before the name points at them, so a crash after the rename never
  // shows a cut file.
  if (ok && fsync(fd) != 0) ok = false;
  // The close result is checked even after a failure, so the descriptor is always released.
  if (close(fd) != 0) ok = false;
  // rename replaces a link at path itself, never the file it points to.
  if (ok && rename(tmp, path) != 0) ok = false;
  // The rename is the last step, so on any failure path is untouched and only the temporary file
  // is removed.
  if (!ok) {
    unlink(tmp);
    return false;
  }
  return true;
}

bool SyncFile(char const* path) {
  int fd = OpenNoFollow(path, O_RDONLY);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  return close(fd) == 0 && ok;
}
