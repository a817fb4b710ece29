// Files the program makes in its data directories (calibration reports,
// curve files, learned values, generated batch files, the crash dump): the
// one check for a file name made from a device name, and opening and making
// files so that a link another user planted at the last component is never
// followed, temporary files cannot be guessed, and every mode is given
// (the program runs with a file-creation mask of 0).
//
// Threads: any thread; OpenNoFollow is also safe inside a signal handler.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <string>
#include <utility>

// Modes of the files and directories the program makes.
constexpr mode_t kDataFileMode = 0644;
constexpr mode_t kDataDirMode = 0755;

// Whether name may become a file name (or its first part) in a data
// directory: not null or empty, no "/", no "..", no control characters.
bool SafeFileName(char const* name);

// errno of the openers below for something at a data file's name that is
// not a regular file: a FIFO, a socket, a device or a directory (whose
// reading or writing may never begin or never end). CreateFailure says so.
constexpr int kNotRegularFile = EMEDIUMTYPE;

// open(path, flags) of a data file: a regular file only, so that nothing a
// user planted at the name holds the caller. The opening itself never
// waits (a FIFO without its other end); anything but a regular file is
// refused with kNotRegularFile; reads and writes on the descriptor then
// wait as usual. A link at the last component is followed only when
// followLink is true (else ELOOP). A new file gets kDataFileMode.
// Async-signal-safe.
int OpenRegular(char const* path, int flags, bool followLink);

// fopen with the modes "r", "w", "a" (each optionally with "+", "b" and,
// after them, "x" for a file that must not exist yet) through OpenRegular.
// Null with errno set on failure.
FILE* FOpenRegular(char const* path, char const* mode, bool followLink);

// OpenRegular and FOpenRegular that refuse a link at the last component.
int OpenNoFollow(char const* path, int flags);
FILE* FOpenNoFollow(char const* path, char const* mode);

// Makes a new, empty file next to path named "<stem>.<16 random hex
// digits>.tmp" (exclusively, kDataFileMode) and opens it for writing; its
// name goes into tmp. The stem is the file's own name, cut to
// kTempStemMax characters and without dots at its end ("t" when none is
// left), so that the whole name fits the 30 characters a listing of node
// 1's share carries (a leftover is then found and removed there too). The descriptor, or -1 when it cannot be made or the name does
// not fit size bytes.
constexpr size_t kTempStemMax = 9;
int CreateTempFile(char const* path, char* tmp, size_t size);

// Whether name (one component) is a temporary name CreateTempFile makes:
// a stem of at least one character, ".", 16 lower-case hex digits, ".tmp".
bool IsTempFileName(char const* name);

// Removes from the directory dir what a writer of the node left when it was
// killed part-way: regular files whose names IsTempFileName takes (never a
// link, a directory or anything else). The number removed; a directory that
// cannot be read removes none.
unsigned RemoveTempLeftovers(char const* dir);

// Closes a stream that was written to: true when all of it landed (no
// write failed, the closing neither); else false with the reason (errno)
// in *why: the disk full, the process's file-size limit.
bool CloseWritten(FILE* f, int* why);

// A file written whole or not at all. The stream writes into a temporary
// file next to path (CreateTempFile), and Commit renames it over path only
// once all of it landed; a write that failed (the disk full, the process's
// file-size limit) leaves the earlier file as it was, and none where there
// was none. A new file gets kDataFileMode, an existing one keeps its mode
// where the file system lets it be set (node 1's share does not: the file
// gets the share's own mode there, as a copy would).
// A symbolic link at path is refused (errno ELOOP), and so is anything else
// at path that is not a regular file (a FIFO, a socket, a device: errno
// kNotRegularFile). What was neither committed nor dropped is dropped when
// the object ends.
class ReplacementFile {
 public:
  ReplacementFile() = default;
  ~ReplacementFile() { Drop(); }
  ReplacementFile(ReplacementFile const&) = delete;
  ReplacementFile& operator=(ReplacementFile const&) = delete;
  // Takes over other's stream and file (this one's own is dropped first).
  ReplacementFile(ReplacementFile&& other) noexcept { *this = std::move(other); }
  ReplacementFile& operator=(ReplacementFile&& other) noexcept;

  // Opens the stream; mode "w" or "w+", each optionally with "b". Null with
  // errno set when it cannot be made (ELOOP for a link at path).
  FILE* Open(char const* path, char const* mode);
  // Closes the stream checked (CloseWritten) and puts the file at path.
  // False with the reason (errno) in *why when not all of it landed or the
  // rename failed; the temporary file is gone then and path as it was.
  bool Commit(int* why);
  // Closes the stream and removes the temporary file; path stays as it was.
  void Drop();

 private:
  FILE* f_ = nullptr;
  std::string path_;
  std::string tmp_;   // empty while written in place
};

// Removes what a failed write left at path: only a regular file, never a
// device, a link or anything else the name may stand for. False when a
// regular file is there and stays.
bool RemovePartialFile(char const* path);

// Why a data file could not be made or opened, for messages: the system's
// text for the error, for ELOOP "a symbolic link is not followed", for
// kNotRegularFile "not a regular file", followed by what is at path when
// path is given ("not a regular file: a FIFO"). The text stays until the
// thread's next call.
char const* CreateFailure(int error, char const* path = nullptr);

// What a file of that mode is, for messages: "a FIFO", "a socket", "a
// character device", "a block device", "a directory", "a symbolic link",
// "a regular file" (else "an unknown kind of file").
char const* FileKindName(mode_t mode);

// Makes a data directory with kDataDirMode; an existing directory is fine.
bool MakeDataDir(char const* path);
