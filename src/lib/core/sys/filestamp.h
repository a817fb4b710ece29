// A file's identity stamp (to notice changes made from outside) and
// whole-file replacement that never leaves a cut file behind (learned
// calibrations, curve files, index tables).
//
// Threads: any thread; the helpers keep no state.
#pragma once

#include <cstddef>
#include <cstdint>

// What identifies one version of a file: its modification time (ns), inode
// and size. A file rewritten within the same clock tick still differs by its
// size or, when replaced by rename, by its inode.
struct FileStamp {
  int64_t mtimeNs = 0;   // 0: never looked at, -1: missing or unreadable
  uint64_t inode = 0;
  int64_t size = 0;

  bool Known() const { return mtimeNs > 0; }
  friend bool operator==(FileStamp const& a, FileStamp const& b) {
    return a.mtimeNs == b.mtimeNs && a.inode == b.inode && a.size == b.size;
  }
};

// The stamp of a path; mtimeNs -1 when it cannot be read.
FileStamp FileStampOf(char const* path);
// The stamp of an open file descriptor; mtimeNs -1 when fstat fails.
FileStamp FileStampOfFd(int fd);

// Replaces the file at path with exactly len bytes of data: they are written
// to a new temporary file of this writer's own in the same directory (made
// by CreateTempFile: an unguessable name, made exclusively, mode 0644),
// flushed to the disk and renamed over path, so a crash leaves either the
// old or the new file, never a cut one, and readers meet one or the other
// whole. A link at path is replaced, never written through. False (path
// untouched, the temporary file removed) when any step fails or the
// temporary name would not fit kReplacePathMax characters.
constexpr unsigned kReplacePathMax = 255;
bool ReplaceFile(char const* path, char const* data, size_t len);

// Flushes what was written to the file at path to the disk (before it is
// renamed into place). False when it cannot be opened (a link is not
// followed) or flushed.
bool SyncFile(char const* path);
