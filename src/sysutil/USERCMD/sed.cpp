// Copy of a file with text substitution.
#include "sysutil/USERCMD/sed.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "lib/core/lang/lang_str.h"
#include "lib/core/sys/datafile.h"
#include "sysutil/USERCMD/cmd_util.h"

using stdcmd::Print;

namespace {

// Reads up to max bytes, ending after a newline; the count (0 at the end).
size_t ReadPiece(FILE* f, char* buf, size_t max) {
  size_t n = 0;
  while (n < max) {
    int c = fgetc(f);
    if (c == EOF) break;
    buf[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  return n;
}

bool WritePiece(FILE* f, const char* piece, size_t n, const char* find, const char* replace) {
  size_t const findLen = find ? strlen(find) : 0;
  if (findLen == 0) return fwrite(piece, 1, n, f) == n;
  size_t const replaceLen = replace ? strlen(replace) : 0;
  size_t start = 0;
  size_t i = 0;
  while (i + findLen <= n) {
    if (memcmp(piece + i, find, findLen) == 0) {
      if (fwrite(piece + start, 1, i - start, f) != i - start) return false;
      if (replaceLen && fwrite(replace, 1, replaceLen, f) != replaceLen) return false;
      i += findLen;
      start = i;
    } else {
      ++i;
    }
  }
  return fwrite(piece + start, 1, n - start, f) == n - start;
}

}  // namespace

int sed(const char* from, const char* to, const char* find, const char* replace, FILE* out) {
  if (!from || !*from) {
    Print(out, "no input file specified\n");
    return -1;
  }
  if (!to || !*to) {
    Print(out, "no output file specified\n");
    return -1;
  }
  // A regular file only: a FIFO or a device may never give its end.
  FILE* src = FOpenRegular(from, "rb", true);
  if (!src) {
    if (errno == ENOENT)
      Print(out, "error opening '%s'\n", escaped_str(from).c_str());
    else
      Print(out, "error opening '%s': %s\n", escaped_str(from).c_str(), CreateFailure(errno, from));
    return -1;
  }
  // Opening the target would empty the source when both are one file.
  struct stat a, b;
  if (fstat(fileno(src), &a) == 0 && stat(to, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
    fclose(src);
    Print(out, "error creating '%s': it is the file copied\n", escaped_str(to).c_str());
    return -1;
  }
  // A copy is whole or not there: it replaces the target only once all of
  // it landed, and a failed one leaves the earlier file as it was.
  ReplacementFile target;
  FILE* dst = target.Open(to, "w");
  if (!dst) {
    int const e = errno;
    fclose(src);
    Print(out, "error creating '%s': %s\n", escaped_str(to).c_str(), CreateFailure(e, to));
    return -1;
  }
  char piece[255];
  bool writeOk = true;
  int writeErrno = 0;   // why the first write failed
  size_t n;
  while (writeOk && (n = ReadPiece(src, piece, sizeof piece)) > 0) writeOk = WritePiece(dst, piece, n, find, replace);
  if (!writeOk) writeErrno = errno;
  bool const readOk = !ferror(src);
  fclose(src);
  // A copy that failed is not committed: the file goes with `target`.
  int closeErrno = 0;
  if (readOk && writeOk && !target.Commit(&closeErrno)) {
    writeOk = false;
    writeErrno = closeErrno;
  }
  if (!readOk) {
    Print(out, "error reading '%s'\n", escaped_str(from).c_str());
    return -1;
  }
  if (!writeOk) {
    Print(out, "error writing '%s': %s\n", escaped_str(to).c_str(), strerror(writeErrno));
    return -1;
  }
  Print(out, "%s\n", escaped_str(from).c_str());
  return 0;
}
