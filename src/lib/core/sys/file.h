// Files and paths: finding and opening files in the working or the program's
// directory, path text handling, stream and descriptor helpers and the names
// of file-system types.
//
// Both "/" and "\" count as separators when a path is read; paths handed to
// the system use "/". Functions that write into a caller's buffer return null
// when the result does not fit; they never cut a path short.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sys/vfs.h>

class File {
 public:
  // Opens name in the working directory, else in the program's directory.
  // With a log stream, every place tried is printed ("Searching for %s in:").
  // When the program's own path cannot be read only the working directory
  // is tried. Null when the file was not found or cannot be opened; errno
  // then is ENOENT when no place tried has the name, else the error of the
  // first place that has it.
  static FILE* FindAndOpen(const char* name, const char* mode, FILE* log);

  // The running program itself.
  class Application {
   public:
    // Full path of the program (at most size - 1 characters); null on failure.
    static char* GetPath(char* buf, unsigned size);
    // The program's path cut after its last separator (which stays).
    static char* GetDirectory(char* buf, unsigned size);
    // The program's file name; null when it cannot be read or does not fit.
    static char* GetFileName(char* buf, unsigned size);
  };

  class Path {
   public:
    // The path up to and including its last separator ("" when it has
    // none). Works in place when path is null or equal to out; null when out
    // is null, size is not positive or the result does not fit.
    static char* GetDirectoryName(const char* path, char* out, int size);
    // The part after the last separator: a pointer into path when out is
    // null, else copied into out (null when it does not fit).
    static const char* GetFileName(const char* path, char* out, unsigned size);
    // Every "\" becomes "/" in place; returns path.
    static char* CorrectSlash(char* path);
    // out = dir (unless dir is null or out itself), "/" unless out is empty
    // or ends in a separator, then name; "\" becomes "/". Null when it does
    // not fit.
    static char* Append(const char* dir, const char* name, char* out, unsigned size);
    // Absolute form of path: relative paths start at the working directory;
    // "." is skipped, ".." goes back one component, repeated separators
    // collapse. A component that begins with "." followed by anything but
    // "." or a separator (a hidden name) fails, as does a result that does
    // not fit. Null on failure.
    static char* GetAbsolute(const char* path, char* out, unsigned size);
  };
};

// ---------------------------------------------------------------- streams
// Reads one line of at most size - 1 characters into buf without its
// newline; the rest of a longer line is read and dropped (*tooLong set), so
// that it never turns into further lines. False at the end of the file.
bool fgetline(FILE* f, char* buf, size_t size, bool* tooLong);
// Bytes waiting to be read on the stream's descriptor, or -1 when that
// cannot be told; clears the stream's error and end-of-file indicators on
// success. Used to notice a key press.
int fpeek(FILE* f);
// Switches terminal echo on or off at once; 0 or the failing call's result.
int _setecho(int fd, bool on);
// The same on a stream's descriptor; clears its error indicator on success.
int fsetecho(FILE* f, bool on);
// There is no text/binary mode: always -1.
int setmode(int fd, int mode);
// Position as the driver's request 68 reports it (-1 when not answered).
int32_t _tell(int fd);
// Size from fstat, -1 on failure (also for a size beyond the 32-bit range).
int32_t _filelength(int fd);
// 1 at the end, 0 before it, -1 when position or length is unknown or the
// position lies past the end.
int _eof(int fd);

// ---------------------------------------------------------------- file systems
// Name of the file-system type of st ("EXT2", "NFS", ...), "UnknownFS" for
// a type not in the table.
const char* statfs_name_get(const struct statfs* st);
// Sets st's type to the magic number of the named type (case ignored);
// 0 when found, -1 when no type has that name.
int statfs_name_set(struct statfs* st, const char* name);
