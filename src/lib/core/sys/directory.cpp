// Directory listings sorted by name and the wildcard directory search.
#include "lib/core/sys/directory.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <string>
#include <sys/stat.h>

#include "lib/core/lang/lang_str.h"
#include "OS/locks.h"

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Room the path array grows by.
constexpr unsigned kGrowStep = 20;

}  // namespace

// ---------------------------------------------------------------- DirectoryHelper

DirectoryHelper::DirectoryHelper(const char* search) {
  // A null search leaves the list empty; the destructor then frees nothing.
  if (!search) return;
  std::string dir;
  std::string pattern;
  // With wildcards the split is at the last separator anywhere in the text: "logs/a*.txt" gives
  // directory "logs" and pattern "a*.txt", and "a*.txt" alone gives "." and "a*.txt".
  if (has_wildcards(search)) {
    const char* sep = nullptr;
    for (const char* p = search; *p; ++p)
      if (IsSeparator(*p)) sep = p;
    if (sep) {
      size_t n = static_cast<size_t>(sep - search);
      // Longer directories are refused rather than cut to another one.
      if (n > kMaxDir) return;
      dir.assign(search, n);
      pattern = sep + 1;
    } else {
      dir = ".";
      pattern = search;
    }
  } else {
    dir = search;
    pattern = "*";
  }
  // Backslashes become slashes before opendir, so "logs\a*" lists "logs" and yields "logs/name"
  // paths.
  for (char& c : dir)
    if (c == '\\') c = '/';

  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    // Skipping every name that starts with "." also drops the "." and ".." entries.
    if (e->d_name[0] == '.') continue;
    if (!wildcmpnc(pattern.c_str(), e->d_name)) continue;
    Add((dir + "/" + e->d_name).c_str());
  }
  closedir(d);
  // Sorting happens once, after the directory is closed, so operator[] indices stay stable for the
  // object's life.
  if (count > 1) qsort(paths, count, sizeof(char*), compare_names_nocase);
}

DirectoryHelper::~DirectoryHelper() {
  for (unsigned i = 0; i < count; ++i) free(paths[i]);
  free(paths);
}

void DirectoryHelper::Add(const char* path) {
  // The array grows by kGrowStep slots at a time; when realloc or strdup fails, that one path is
  // left out and count stays as it was.
  if (count == capacity) {
    void* grown = realloc(paths, (capacity + kGrowStep) * sizeof(char*));
    if (!grown) return;
    paths = static_cast<char**>(grown);
    capacity += kGrowStep;
  }
  char* copy = strdup(path);
  if (!copy) return;
  paths[count++] = copy;
}

const char* DirectoryHelper::operator[](unsigned i) const {
  return i < count ? paths[i] : "{invalid}";
}

bool DirectoryHelper::IsDirectory(const char* path) {
  struct stat st;
  return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool DirectoryHelper::IsMultiFile(const char* path) {
  return has_wildcards(path) || IsDirectory(path);
}

// ---------------------------------------------------------------- wildcard search

namespace {

// A slot's index is the search handle; dir being null marks the slot free for _findfirst.
struct SearchSlot {
  DIR* dir = nullptr;               // null: free
  char path[kFindDirSize] = {};     // directory part
  char pattern[kFindPatternSize] = {};
};

SearchSlot slots[kFindSlots];

// Taking and freeing slots; made at first use.
Mutex& SlotMutex() {
  static Mutex* m = new Mutex;
  return *m;
}

// Sizes above 32 bits are clamped: a 5 GiB file reports 0xFFFFFFFF. Times keep only their low 32
// bits, and an empty name is reported as ".".
void Fill(searchData* data, const struct stat& st, const char* name) {
  bool isDir = S_ISDIR(st.st_mode);
  data->attrib = isDir ? kFindDirectory : kFindFile;
  if (isDir || st.st_size < 0)
    data->size = 0;
  else
    data->size = st.st_size > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(st.st_size);
  data->time_write = static_cast<uint32_t>(st.st_mtime);
  data->time_access = static_cast<uint32_t>(st.st_atime);
  data->time_create = static_cast<uint32_t>(st.st_ctime);
  snprintf(data->name, sizeof data->name, "%s", name[0] ? name : ".");
}

bool ValidHandle(int handle) { return handle >= 0 && handle < kFindSlots; }

}  // namespace

int _findfirst(const char* search, searchData* data) {
  if (!search || !data) {
    errno = EINVAL;
    return -1;
  }
  // Directory part up to the separator before the component holding the
  // first wildcard (the separator stays with it); the rest is the pattern.
  size_t wild = strcspn(search, "*?");
  size_t dirLen = strlen(search);
  const char* pattern = "";
  if (search[wild]) {
    dirLen = 0;
    for (size_t i = 0; i < wild; ++i)
      if (IsSeparator(search[i])) dirLen = i + 1;
    pattern = search + dirLen;
  }
  // Both limits keep one byte for the NUL, so a directory part of 64 characters is refused.
  if (dirLen >= kFindDirSize || strlen(pattern) >= kFindPatternSize) {
    errno = ENAMETOOLONG;
    return -1;
  }

  int handle = -1;
  {
    std::lock_guard<Mutex> lk(SlotMutex());
    // The slot counts as taken only once opendir succeeds under the lock; on failure dir stays
    // null, the slot stays free and errno is opendir's.
    for (int i = 0; i < kFindSlots; ++i) {
      if (!slots[i].dir) {
        handle = i;
        break;
      }
    }
    if (handle < 0) {
      errno = EMFILE;
      return -1;
    }
    SearchSlot& s = slots[handle];
    memcpy(s.path, search, dirLen);
    s.path[dirLen] = '\0';
    replace(s.path, '\\', '/');
    snprintf(s.pattern, sizeof s.pattern, "%s", pattern);
    s.dir = opendir(s.path);
    if (!s.dir) return -1;
  }

  if (!pattern[0]) {
    // No wildcard: the directory itself.
    struct stat st;
    // errno is saved around _findclose because closedir may overwrite the error being returned.
    if (stat(slots[handle].path, &st) != 0) {
      int e = errno;
      _findclose(handle);
      errno = e;
      return -1;
    }
    Fill(data, st, ".");
    return handle;
  }
  if (_findnext(handle, data) != 0) {
    int e = errno;
    _findclose(handle);
    errno = e;
    return -1;
  }
  return handle;
}

int _findnext(int handle, searchData* data) {
  if (!ValidHandle(handle) || !slots[handle].dir || !data) {
    errno = EBADF;
    return -1;
  }
  SearchSlot& s = slots[handle];
  // errno is cleared before each readdir to tell the end (still 0, reported as ENOENT) from a read
  // error; on success the caller's errno comes back unchanged.
  int saved = errno;
  size_t dirLen = strlen(s.path);
  // No "/" is added after an empty directory part or one that already ends in a separator.
  bool slash = dirLen > 0 && !IsSeparator(s.path[dirLen - 1]);
  for (;;) {
    errno = 0;
    dirent* e = readdir(s.dir);
    if (!e) {
      if (errno == 0) errno = ENOENT;
      return -1;
    }
    if (!wildcmpnc(s.pattern, e->d_name)) continue;
    // Directory part (< 64), separator and a name (< 256): always fits.
    char full[kFindDirSize + 1 + sizeof e->d_name];
    snprintf(full, sizeof full, "%s%s%s", s.path, slash ? "/" : "", e->d_name);
    struct stat st;
    // Entries that vanish before stat, and links to or entries of other kinds, are skipped rather
    // than ending the search.
    if (stat(full, &st) != 0) continue;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    Fill(data, st, e->d_name);
    errno = saved;
    return 0;
  }
}

int _findclose(int handle) {
  std::lock_guard<Mutex> lk(SlotMutex());
  if (!ValidHandle(handle) || !slots[handle].dir) {
    errno = EBADF;
    return -1;
  }
  int r = closedir(slots[handle].dir);
  // The slot is freed even when closedir fails; its result is still returned.
  slots[handle].dir = nullptr;
  return r;
}
