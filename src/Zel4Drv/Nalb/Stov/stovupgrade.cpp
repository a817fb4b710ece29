// The image information file of the safety micro-controller's upgrade.
#include "Zel4Drv/Nalb/Stov/stovupgrade.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/core/sys/datafile.h"
#include "lib/core/sys/file.h"
#include "lib/core/sys/zel_assert.h"

namespace stovupgrade_detail {
// Bounds the information file's path: SaveFileInfo refuses a directory plus name plus ".inf"
// longer than this, so the two strcat calls stay inside its 121-byte buffer.
constexpr size_t kInfoPathMax = 120;
// Bounds the information line; the buffers built from it hold the formatted line with its newline
// and the terminating NUL.
constexpr size_t kInfoLineMax = 79;
}  // namespace stovupgrade_detail

void StovUpgrade_InfoLine(const char* name, long size, time_t mtime, char* line, size_t lineSize) {
  using namespace stovupgrade_detail;
  struct tm t{};
  // The line is "<name> <size> <yyyy>-<mm>-<dd> <hh>:<mi>\n" in UTC (tm_year counts from 1900,
  // tm_mon from 0); a failed conversion or a line cut short by lineSize both leave an empty line,
  // which every caller treats as failure.
  if (gmtime_r(&mtime, &t) == nullptr ||
      snprintf(line, lineSize, "%s %d %4d-%02d-%02d %02d:%02d\n", name, static_cast<int>(size), t.tm_year + 1900,
               t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min) >= static_cast<int>(lineSize)) {
    if (lineSize > 0) line[0] = '\0';
  }
}

int StovUpgrade_FindAndOpenFile(const char* name, char* pathOut, size_t size, FILE** stream) {
  using namespace stovupgrade_detail;
  FILE* f = File::FindAndOpen(name, "r", stdout);
  if (f == nullptr) {
    // No image is the usual case: the caller says so. Only a file that is
    // there and cannot be opened is a fault worth a report.
    if (errno == ENOENT) return -1;
    _CheckFailed("Zel4Drv\\stov\\LinuxStovUpgrade", 93, "File::FindAndOpen(name, \"r\", stdout)");
    return -1;
  }
  // A directory that cannot be found only empties pathOut; the open stream is still handed out.
  if (pathOut != nullptr && size > 0 &&
      File::Application::GetDirectory(pathOut, static_cast<unsigned>(size)) == nullptr)
    pathOut[0] = '\0';
  if (stream != nullptr) *stream = f;
  // The descriptor belongs to the stream: closing the stream closes it too.
  return fileno(f);
}

int StovUpgrade_SaveFileInfo(const char* name, long size, time_t mtime) {
  using namespace stovupgrade_detail;
  char path[kInfoPathMax + 1];
  if (File::Application::GetDirectory(path, sizeof path) == nullptr) return -1;
  // The 4 is ".inf": a 100-character directory with a 16-character name gives exactly 120 and is
  // accepted.
  if (strlen(path) + strlen(name) + 4 > kInfoPathMax) return -1;
  strcat(path, name);
  strcat(path, ".inf");
  char line[kInfoLineMax + 2];
  StovUpgrade_InfoLine(name, size, mtime, line, sizeof line);
  // An empty line leaves any earlier information file untouched.
  if (line[0] == '\0') return -1;
  // A link, a FIFO or a device in its place is not written.
  int const fd = OpenNoFollow(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) return -1;
  FILE* f = fdopen(fd, "w");
  if (f == nullptr) {
    close(fd);
    return -1;
  }
  bool const written = fputs(line, f) >= 0;
  // fclose runs even after a failed fputs; its result also catches a write error that only shows
  // when the buffer is flushed.
  bool const closed = fclose(f) == 0;
  return written && closed ? 0 : -1;
}

bool StovUpgrade_IsSameImage(const char* name, long size, time_t mtime) {
  using namespace stovupgrade_detail;
  char infName[kInfoPathMax + 1];
  if (snprintf(infName, sizeof infName, "%s.inf", name) >= static_cast<int>(sizeof infName)) return false;
  // The null output keeps this search from printing the places it tries.
  FILE* f = File::FindAndOpen(infName, "r", nullptr);
  if (f == nullptr) return false;
  char saved[kInfoLineMax + 1];
  bool const read = fgets(saved, sizeof saved, f) != nullptr;
  fclose(f);
  if (!read) return false;
  char want[kInfoLineMax + 2];
  StovUpgrade_InfoLine(name, size, mtime, want, sizeof want);
  // The saved line keeps its newline from fgets, as the formatted one does; an empty formatted
  // line never matches.
  return want[0] != '\0' && strcmp(saved, want) == 0;
}
