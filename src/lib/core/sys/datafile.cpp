// Files in the data directories.
#include "lib/core/sys/datafile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

// 64 bits no other user can foretell; the kernel's generator, and only when
// that is not there the clock, the process and a counter mixed.
uint64_t RandomWord() {
  uint64_t v = 0;
  if (getrandom(&v, sizeof v, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof v)) return v;
  static std::atomic<uint64_t> counter{0};
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  v = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(ts.tv_sec) << 32) ^
      (static_cast<uint64_t>(getpid()) << 16) ^ counter.fetch_add(0x9E3779B97F4A7C15ull);
  v ^= v >> 33;
  v *= 0xFF51AFD7ED558CCDull;
  v ^= v >> 33;
  return v;
}

// Tries of a new temporary name when one is taken.
constexpr int kTempTries = 8;

}  // namespace

bool SafeFileName(char const* name) {
  if (name == nullptr || *name == '\0') return false;
  if (strstr(name, "..") != nullptr) return false;
  for (char const* p = name; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '/' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

int OpenRegular(char const* path, int flags, bool followLink) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  int const extra = O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
  int fd;
  do {
    fd = open(path, flags | extra, kDataFileMode);
  } while (fd < 0 && errno == EINTR);
  struct stat st;
  if (fd < 0) {
    // A FIFO without a reader, or a socket, refuses a writer with ENXIO:
    // say what is there instead.
    int const e = errno;
    bool const there = e == ENXIO && (followLink ? stat(path, &st) : lstat(path, &st)) == 0;
    errno = there && !S_ISREG(st.st_mode) ? kNotRegularFile : e;
    return -1;
  }
  bool const known = fstat(fd, &st) == 0;
  if (!known || !S_ISREG(st.st_mode)) {
    int const e = !known ? errno : S_ISDIR(st.st_mode) ? EISDIR : kNotRegularFile;
    close(fd);
    errno = e;
    return -1;
  }
  if ((flags & O_NONBLOCK) == 0) {
    int const fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
      int const e = errno;
      close(fd);
      errno = e;
      return -1;
    }
  }
  return fd;
}

FILE* FOpenRegular(char const* path, char const* mode, bool followLink) {
  if (mode == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  bool plus = strchr(mode, '+') != nullptr;
  int flags;
  switch (mode[0]) {
    case 'r': flags = plus ? O_RDWR : O_RDONLY; break;
    case 'w': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
    case 'a': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: errno = EINVAL; return nullptr;
  }
  if (strchr(mode, 'x') != nullptr) flags |= O_EXCL;
  int fd = OpenRegular(path, flags, followLink);
  if (fd < 0) return nullptr;
  char const fdMode[3] = {mode[0], plus ? '+' : '\0', '\0'};
  FILE* f = fdopen(fd, fdMode);
  if (f == nullptr) {
    int e = errno;
    close(fd);
    errno = e;
  }
  return f;
}

int OpenNoFollow(char const* path, int flags) { return OpenRegular(path, flags, false); }

FILE* FOpenNoFollow(char const* path, char const* mode) { return FOpenRegular(path, mode, false); }

int CreateTempFile(char const* path, char* tmp, size_t size) {
  if (path == nullptr || tmp == nullptr || size == 0) {
    errno = EINVAL;
    return -1;
  }
  // The directory part as given, then the file's name cut to the stem.
  char const* slash = strrchr(path, '/');
  size_t const dirLen = slash ? static_cast<size_t>(slash - path + 1) : 0;
  // A stem cut after a dot would make ".." with the dot that follows, which
  // a share refuses in a name: the dots at its end go.
  char const* stem = path + dirLen;
  size_t stemLen = std::min(strlen(stem), kTempStemMax);
  while (stemLen > 0 && stem[stemLen - 1] == '.') --stemLen;
  if (stemLen == 0) {
    stem = "t";
    stemLen = 1;
  }
  if (dirLen > INT_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  for (int i = 0; i < kTempTries; ++i) {
    int n = snprintf(tmp, size, "%.*s%.*s.%016llx.tmp", static_cast<int>(dirLen), path, static_cast<int>(stemLen),
                     stem, static_cast<unsigned long long>(RandomWord()));
    if (n < 0 || static_cast<size_t>(n) >= size) {
      tmp[0] = '\0';
      errno = ENAMETOOLONG;
      return -1;
    }
    int fd = OpenNoFollow(tmp, O_WRONLY | O_CREAT | O_EXCL);
    if (fd >= 0) return fd;
    if (errno != EEXIST) {
      tmp[0] = '\0';
      return -1;
    }
  }
  tmp[0] = '\0';
  errno = EEXIST;
  return -1;
}

bool IsTempFileName(char const* name) {
  if (name == nullptr || strchr(name, '/') != nullptr) return false;
  constexpr size_t kTail = 1 + 16 + 4;   // ".<16 hex digits>.tmp"
  size_t const len = strlen(name);
  if (len <= kTail) return false;
  char const* tail = name + len - kTail;
  if (tail[0] != '.' || strcmp(tail + 17, ".tmp") != 0) return false;
  for (int i = 1; i <= 16; ++i)
    if (!isdigit(static_cast<unsigned char>(tail[i])) && (tail[i] < 'a' || tail[i] > 'f')) return false;
  return true;
}

unsigned RemoveTempLeftovers(char const* dir) {
  if (dir == nullptr) return 0;
  DIR* d = opendir(*dir ? dir : ".");
  if (d == nullptr) return 0;
  int const fd = dirfd(d);
  std::vector<std::string> found;
  while (dirent* e = readdir(d)) {
    if (!IsTempFileName(e->d_name)) continue;
    struct stat st;
    if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) found.emplace_back(e->d_name);
  }
  // Removed once the listing is done: a file system may list anew after a
  // removal.
  unsigned removed = 0;
  for (std::string const& name : found)
    if (unlinkat(fd, name.c_str(), 0) == 0) ++removed;
  closedir(d);
  return removed;
}

bool CloseWritten(FILE* f, int* why) {
  // A write that failed before left its reason in errno.
  bool written = !ferror(f);
  int e = errno;
  if (fclose(f) != 0 && written) {
    written = false;
    e = errno;
  }
  if (why) *why = written ? 0 : e;
  return written;
}

FILE* ReplacementFile::Open(char const* path, char const* mode) {
  Drop();
  if (path == nullptr || mode == nullptr || mode[0] != 'w') {
    errno = EINVAL;
    return nullptr;
  }
  struct stat st;
  bool const exists = lstat(path, &st) == 0;
  if (exists && S_ISLNK(st.st_mode)) {
    errno = ELOOP;
    return nullptr;
  }
  if (exists && !S_ISREG(st.st_mode)) {
    // A FIFO or a device is not replaced by a file, nor written through:
    // its other end may never come or never read.
    errno = S_ISDIR(st.st_mode) ? EISDIR : kNotRegularFile;
    return nullptr;
  }
  char tmp[PATH_MAX];
  int fd = CreateTempFile(path, tmp, sizeof tmp);
  if (fd < 0) return nullptr;
  bool const plus = strchr(mode, '+') != nullptr;
  if (plus) {
    // Made write-only: opened again to be read too.
    int const rw = OpenNoFollow(tmp, O_RDWR);
    int const e = errno;
    close(fd);
    fd = rw;
    if (fd < 0) {
      unlink(tmp);
      errno = e;
      return nullptr;
    }
  }
  // The earlier file's mode where it can be set; a file system that keeps
  // no modes of its own (node 1's share) refuses it, and the file is made
  // all the same, as a copy would be.
  if (exists) (void)fchmod(fd, st.st_mode & 07777);
  char const fdMode[3] = {'w', plus ? '+' : '\0', '\0'};
  f_ = fdopen(fd, fdMode);
  if (f_ == nullptr) {
    int const e = errno;
    close(fd);
    unlink(tmp);
    errno = e;
    return nullptr;
  }
  path_ = path;
  tmp_ = tmp;
  return f_;
}

bool ReplacementFile::Commit(int* why) {
  if (f_ == nullptr) {
    if (why) *why = EBADF;
    return false;
  }
  FILE* f = f_;
  f_ = nullptr;
  int e = 0;
  bool ok = true;
  if (!tmp_.empty() && !ferror(f)) {
    // On the disk before the name moves, so a crash leaves one file whole.
    if (fflush(f) != 0 || fsync(fileno(f)) != 0) {
      ok = false;
      e = errno;
    }
  }
  int closeWhy = 0;
  if (!CloseWritten(f, &closeWhy) && ok) {
    ok = false;
    e = closeWhy;
  }
  if (ok && !tmp_.empty() && rename(tmp_.c_str(), path_.c_str()) != 0) {
    ok = false;
    e = errno;
  }
  if (!ok && !tmp_.empty()) unlink(tmp_.c_str());
  tmp_.clear();
  path_.clear();
  if (why) *why = e;
  return ok;
}

ReplacementFile& ReplacementFile::operator=(ReplacementFile&& other) noexcept {
  if (this != &other) {
    Drop();
    f_ = std::exchange(other.f_, nullptr);
    path_ = std::move(other.path_);
    tmp_ = std::move(other.tmp_);
    other.path_.clear();
    other.tmp_.clear();
  }
  return *this;
}

void ReplacementFile::Drop() {
  if (f_ != nullptr) fclose(f_);
  f_ = nullptr;
  if (!tmp_.empty()) unlink(tmp_.c_str());
  tmp_.clear();
  path_.clear();
}

bool RemovePartialFile(char const* path) {
  struct stat st;
  if (path == nullptr || lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return true;
  return unlink(path) == 0;
}

namespace {

// What a file of each kind is, for messages; notRegular marks the kinds
// that the openers refuse with kNotRegularFile.
struct FileKind {
  mode_t type;
  char const* name;
  bool notRegular;
};
constexpr FileKind kFileKinds[] = {
    {S_IFIFO, "a FIFO", true},          {S_IFSOCK, "a socket", true},    {S_IFCHR, "a character device", true},
    {S_IFBLK, "a block device", true},  {S_IFDIR, "a directory", false}, {S_IFLNK, "a symbolic link", false},
    {S_IFREG, "a regular file", false},
};

}  // namespace

char const* CreateFailure(int error, char const* path) {
  if (error == ELOOP) return "a symbolic link is not followed";
  if (error != kNotRegularFile) return strerror(error);
  struct stat st;
  if (path != nullptr && stat(path, &st) == 0)
    for (FileKind const& k : kFileKinds)
      if (k.notRegular && (st.st_mode & S_IFMT) == k.type) {
        // Shown at once by the caller; each thread has its own text.
        static thread_local char text[48];
        snprintf(text, sizeof text, "not a regular file: %s", k.name);
        return text;
      }
  return "not a regular file";
}

char const* FileKindName(mode_t mode) {
  for (FileKind const& k : kFileKinds)
    if ((mode & S_IFMT) == k.type) return k.name;
  return "an unknown kind of file";
}

bool MakeDataDir(char const* path) {
  if (path == nullptr) return false;
  return mkdir(path, kDataDirMode) == 0 || errno == EEXIST;
}
