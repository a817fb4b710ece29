// Files and paths, stream helpers and file-system type names.
#include "lib/core/sys/file.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "OS/platform/platform.h"
#include "lib/core/sys/datafile.h"
#include "lib/core/lang/lang_str.h"

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Position of the last separator of s, or -1.
long LastSeparator(const char* s) {
  long pos = -1;
  for (long i = 0; s[i]; ++i)
    if (IsSeparator(s[i])) pos = i;
  return pos;
}

// Copies n characters of src and a NUL into out of size bytes; false when
// they do not fit. src and out may overlap.
bool CopyFit(char* out, unsigned size, const char* src, size_t n) {
  if (!out || size == 0 || n >= size) return false;
  memmove(out, src, n);
  out[n] = '\0';
  return true;
}

// The program's path into buf (PATH_MAX + 1 bytes); its length or -1.
long ReadOwnPath(char* buf, size_t size) {
  char link[32];
  snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(getpid()));
  ssize_t n = readlink(link, buf, size - 1);
  // A link that fills the buffer may have been cut.
  if (n <= 0 || static_cast<size_t>(n) >= size - 1) return -1;
  buf[n] = '\0';
  return static_cast<long>(n);
}

}  // namespace

// ---------------------------------------------------------------- File

FILE* File::FindAndOpen(const char* name, const char* mode, FILE* log) {
  if (!name || !mode) return nullptr;
  if (log) fprintf(log, "Searching for %s in:\n", name);

  if (log) fprintf(log, "\tCurrent directory...");
  FILE* f = FOpenRegular(name, mode, true);
  // The first place that has the name but cannot open it gives the error.
  int err = f ? 0 : errno;
  if (log) fprintf(log, "%s\n", f ? " found" : "");
  if (f) return f;

  // The program's directory, leaving room for the name in the buffer.
  char path[120];
  size_t nameLen = strlen(name);
  if (nameLen >= sizeof path - 1 || !Application::GetDirectory(path, static_cast<unsigned>(sizeof path - nameLen))) {
    errno = err;
    return nullptr;
  }
  if (log) fprintf(log, "\t%s...", path);
  strcat(path, name);
  f = FOpenRegular(path, mode, true);
  if (!f && err == ENOENT) err = errno;
  if (log) fprintf(log, "%s\n", f ? " found" : "");
  if (!f) errno = err;
  return f;
}

char* File::Application::GetPath(char* buf, unsigned size) {
  if (!buf || size == 0) return nullptr;
  char own[PATH_MAX + 1];
  long n = ReadOwnPath(own, sizeof own);
  if (n < 0 || !CopyFit(buf, size, own, static_cast<size_t>(n))) return nullptr;
  return buf;
}

char* File::Application::GetDirectory(char* buf, unsigned size) {
  if (!buf || size == 0) return nullptr;
  char own[PATH_MAX + 1];
  if (ReadOwnPath(own, sizeof own) < 0) return nullptr;
  long sep = LastSeparator(own);
  if (!CopyFit(buf, size, own, static_cast<size_t>(sep + 1))) return nullptr;
  return buf;
}

char* File::Application::GetFileName(char* buf, unsigned size) {
  if (!buf || size == 0) return nullptr;
  char own[PATH_MAX + 1];
  if (ReadOwnPath(own, sizeof own) < 0) return nullptr;
  const char* name = own + LastSeparator(own) + 1;
  if (!CopyFit(buf, size, name, strlen(name))) return nullptr;
  return buf;
}

// ---------------------------------------------------------------- File::Path

char* File::Path::GetDirectoryName(const char* path, char* out, int size) {
  if (!out || size <= 0) return nullptr;
  if (!path) path = out;
  long sep = LastSeparator(path);
  if (!CopyFit(out, static_cast<unsigned>(size), path, static_cast<size_t>(sep + 1))) return nullptr;
  return out;
}

const char* File::Path::GetFileName(const char* path, char* out, unsigned size) {
  if (!path) return nullptr;
  const char* name = path + LastSeparator(path) + 1;
  if (!out) return name;
  if (!CopyFit(out, size, name, strlen(name))) return nullptr;
  return out;
}

char* File::Path::CorrectSlash(char* path) { return replace(path, '\\', '/'); }

char* File::Path::Append(const char* dir, const char* name, char* out, unsigned size) {
  if (!out || size == 0) return nullptr;
  if (!name) name = "";
  // Built apart, so that out is untouched when the result does not fit.
  size_t dirLen = strlen(dir && dir != out ? dir : out);
  size_t nameLen = strlen(name);
  const char* base = dir && dir != out ? dir : out;
  bool slash = dirLen > 0 && !IsSeparator(base[dirLen - 1]);
  size_t total = dirLen + (slash ? 1 : 0) + nameLen;
  if (total >= size) return nullptr;
  if (base != out) memmove(out, base, dirLen);
  if (slash) out[dirLen] = '/';
  memmove(out + dirLen + (slash ? 1 : 0), name, nameLen);
  out[total] = '\0';
  return CorrectSlash(out);
}

char* File::Path::GetAbsolute(const char* path, char* out, unsigned size) {
  if (!out || size == 0) return nullptr;
  if (!path) path = "";
  // Worked on apart from out: path may be out itself.
  char res[PATH_MAX + 1];
  size_t len = 0;
  if (!IsSeparator(path[0])) {
    if (!getcwd(res, sizeof res)) return nullptr;
    len = strlen(res);
    if (len >= size) return nullptr;
    if (len > 0 && IsSeparator(res[len - 1])) --len;
  }
  res[len] = '\0';

  const char* p = path;
  while (*p) {
    while (IsSeparator(*p)) ++p;   // repeated separators collapse
    if (!*p) break;
    const char* end = p;
    while (*end && !IsSeparator(*end)) ++end;
    size_t n = static_cast<size_t>(end - p);
    if (n == 1 && p[0] == '.') {
      // this directory
    } else if (n == 2 && p[0] == '.' && p[1] == '.') {
      long sep = -1;
      for (size_t i = 0; i < len; ++i)
        if (IsSeparator(res[i])) sep = static_cast<long>(i);
      len = sep < 0 ? 0 : static_cast<size_t>(sep);
      res[len] = '\0';
    } else if (p[0] == '.' && p[1] != '.') {
      return nullptr;   // a hidden name is not a path we hand out
    } else {
      bool slash = len == 0 || !IsSeparator(res[len - 1]);
      if (len + (slash ? 1 : 0) + n >= size || len + 1 + n >= sizeof res) return nullptr;
      if (slash) res[len++] = '/';
      memcpy(res + len, p, n);
      len += n;
      res[len] = '\0';
    }
    p = end;
  }
  // Nothing left above the root: the root itself.
  if (len == 0) {
    if (size < 2) return nullptr;
    res[len++] = '/';
    res[len] = '\0';
  }
  if (len >= size) return nullptr;
  memcpy(out, res, len + 1);
  return CorrectSlash(out);
}

// ---------------------------------------------------------------- streams

int fpeek(FILE* f) {
  if (!f) return -1;
  int fd = fileno(f);
  if (fd < 0) return -1;
  int n = 0;
  if (ioctl(fd, FIONREAD, &n) != 0 || n < 0) return -1;
  clearerr(f);
  return n;
}

int _setecho(int fd, bool on) {
  termios t;
  int r = tcgetattr(fd, &t);
  if (r != 0) return r;
  if (on)
    t.c_lflag |= ECHO;
  else
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  return tcsetattr(fd, TCSANOW, &t);
}

int fsetecho(FILE* f, bool on) {
  if (!f) return -1;
  int r = _setecho(fileno(f), on);
  if (r == 0) clearerr(f);
  return r;
}

int setmode(int, int) { return -1; }

int32_t _tell(int fd) {
  // The board's drivers answer with the position; room for a long of either
  // width.
  long pos = 0;
  if (zelplat::DriverCall(fd, zelplat::DriverRequest::Tell, &pos) != 0) return -1;
  if (pos < 0 || pos > INT32_MAX) return -1;
  return static_cast<int32_t>(pos);
}

int32_t _filelength(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  if (st.st_size < 0 || st.st_size > INT32_MAX) return -1;
  return static_cast<int32_t>(st.st_size);
}

int _eof(int fd) {
  int32_t pos = _tell(fd);
  int32_t len = _filelength(fd);
  if (pos < 0 || len < 0 || pos > len) return -1;
  return pos == len ? 1 : 0;
}

// ---------------------------------------------------------------- file systems

namespace {

struct FsName {
  uint32_t magic;
  const char* name;
};

// Searched in this order; 0 is the type of a structure not yet filled in.
const FsName kFsNames[] = {
    {0x858458F6u, "RAMFS"}, {0x01021994u, "TMPFS"}, {0x73717368u, "SQUASHFS"},
    {0xEF53u, "EXT2"},      {0x4D44u, "MSDOS"},     {0x4D44u, "MSDOS"},
    {0x6969u, "NFS"},       {0x517Bu, "SMB"},       {0x534F434Bu, "SOCKFS"},
    {0x72B6u, "JFFS2"},     {0u, "UndefinedFS"},
};

}  // namespace

const char* statfs_name_get(const struct statfs* st) {
  if (!st) return "UnknownFS";
  // The type word is signed and 32 bits wide on the board: compare the low
  // 32 bits.
  uint32_t type = static_cast<uint32_t>(st->f_type);
  for (const FsName& row : kFsNames)
    if (row.magic == type) return row.name;
  return "UnknownFS";
}

int statfs_name_set(struct statfs* st, const char* name) {
  if (!st) return -1;
  using TypeWord = decltype(st->f_type);
  if (name) {
    for (const FsName& row : kFsNames) {
      if (_stricmp(row.name, name) == 0) {
        // As the kernel reports it: the magic in the type word's width
        // (negative on the board for magics above 0x7FFFFFFF).
        st->f_type = static_cast<TypeWord>(
            sizeof(TypeWord) >= 8 ? static_cast<TypeWord>(row.magic)
                                  : static_cast<TypeWord>(static_cast<int32_t>(row.magic)));
        return 0;
      }
    }
  }
  st->f_type = static_cast<TypeWord>(-1);
  return -1;
}

bool fgetline(FILE* f, char* buf, size_t size, bool* tooLong) {
  *tooLong = false;
  if (fgets(buf, static_cast<int>(size), f) == nullptr) return false;
  size_t len = strlen(buf);
  if (len > 0 && buf[len - 1] == '\n') {
    buf[len - 1] = '\0';
    return true;
  }
  int c;
  while ((c = fgetc(f)) != EOF && c != '\n') *tooLong = true;
  return true;
}
