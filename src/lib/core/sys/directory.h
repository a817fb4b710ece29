// Directory listings and the wildcard directory search.
#pragma once

#include <cstdint>

// Sorted list (ignoring case) of the full paths "dir/name" of the entries of
// one directory that match a wildcard pattern. Names that begin with "." are
// left out.
class DirectoryHelper {
 public:
  // A search text with "*" or "?": the directory is the text before its last
  // separator ("." when there is none) and the pattern the rest; otherwise
  // the text is the directory and the pattern "*". A directory that cannot
  // be opened, or one of a pattern longer than kMaxDir, gives an empty list.
  explicit DirectoryHelper(const char* search);
  virtual ~DirectoryHelper();
  DirectoryHelper(const DirectoryHelper&) = delete;
  DirectoryHelper& operator=(const DirectoryHelper&) = delete;

  unsigned Count() const { return count; }
  unsigned count = 0;       // number of paths (read only)
  // The i-th path, or "{invalid}" for an index at or beyond the count.
  const char* operator[](unsigned i) const;

  // True when stat succeeds and the path is a directory (false for null).
  static bool IsDirectory(const char* path);
  // True when the path contains "*" or "?" or is a directory.
  static bool IsMultiFile(const char* path);

  // Longest directory part of a search with wildcards.
  static constexpr unsigned kMaxDir = 31;

 private:
  void Add(const char* path);

  unsigned capacity = 0;
  char** paths = nullptr;   // each allocated with its exact length
};

// What _findfirst/_findnext report of one entry.
struct searchData {
  uint32_t attrib = 0;       // kFindDirectory or kFindFile
  uint32_t size = 0;         // bytes (0 for directories; 0xFFFFFFFF beyond)
  uint32_t time_write = 0;   // modification time, seconds since the epoch
  uint32_t time_access = 0;  // access time
  uint32_t time_create = 0;  // status-change time
  char name[256] = {};
};
constexpr uint32_t kFindFile = 0;
constexpr uint32_t kFindDirectory = 16;

// Number of searches open at the same time, and the room for the directory
// part and the pattern of one search (each with its NUL).
constexpr int kFindSlots = 8;
constexpr unsigned kFindDirSize = 64;
constexpr unsigned kFindPatternSize = 32;

// Starts a search. The text is split at the separator before the component
// that holds the first wildcard into directory and pattern; without a
// wildcard the whole text is the directory and data describes it (name "."). A pattern needs a directory part ("./x*"). Returns the
// handle 0 to 7, or -1 with errno: EMFILE when all slots are open,
// ENAMETOOLONG when the directory or pattern does not fit its slot, ENOENT
// when nothing matches, or the error of opening the directory.
int _findfirst(const char* search, searchData* data);
// The next match (a directory or regular file); 0, or -1 with errno ENOENT
// at the end (or the read error), EBADF for a bad handle.
int _findnext(int handle, searchData* data);
// Closes the search; -1 with EBADF for an invalid or free handle.
int _findclose(int handle);
