// uuencode and uudecode: binary files over a text stream.
#include "sysutil/USERCMD/uucode.h"


#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "OS/platform/platform.h"
#include "lib/core/lang/lang_str.h"
#include "lib/core/sys/datafile.h"
#include "lib/core/sys/file.h"
#include "sysutil/USERCMD/cmd_util.h"
#include "sysutil/USERCMD/session.h"

using stdcmd::Print;

namespace {

constexpr unsigned kUuBlock = 45;   // bytes per encoded line

char UuChar(unsigned v) { return v == 0 ? '`' : static_cast<char>(v + 32); }

// One encoded line of n (1..45) bytes with CR LF; returns its length.
size_t UuLine(const unsigned char* data, size_t n, char* line) {
  char* p = line;
  *p++ = UuChar(static_cast<unsigned>(n));
  for (size_t i = 0; i < n; i += 3) {
    unsigned b0 = data[i];
    unsigned b1 = i + 1 < n ? data[i + 1] : 0;
    unsigned b2 = i + 2 < n ? data[i + 2] : 0;
    *p++ = UuChar(b0 >> 2);
    *p++ = UuChar(((b0 << 4) | (b1 >> 4)) & 63);
    *p++ = UuChar(((b1 << 2) | (b2 >> 6)) & 63);
    *p++ = UuChar(b2 & 63);
  }
  *p++ = '\r';
  *p++ = '\n';
  return static_cast<size_t>(p - line);
}

bool PutText(FILE* out, const char* text) { return fputs(text, out) >= 0; }

}  // namespace

int uuencode(const char* path, FILE* out, FILE* err, const char* name) {
  // A regular file only: a FIFO or a device may never give its end.
  FILE* f = (path && *path) ? FOpenRegular(path, "rb", true) : nullptr;
  if (!f) {
    if (path && *path && errno != ENOENT)
      Print(err, "Unable to open %s: %s\n", escaped_str(path).c_str(), CreateFailure(errno, path));
    else
      Print(err, "Unable to open %s\n", escaped_str(path).c_str());
    return -1;
  }
  // The receiver gets the file's name, never the directories it lies in here.
  const char* shown = (name && *name) ? name : File::Path::GetFileName(path, nullptr, 0);
  if (!shown) shown = path;
  bool ok = fprintf(out, "\nbegin 666 %.64s\n", shown) > 0;
  unsigned char block[kUuBlock];
  char line[1 + kUuBlock / 3 * 4 + 2];
  while (ok) {
    size_t n = fread(block, 1, sizeof block, f);
    if (n == 0) break;
    size_t len = UuLine(block, n, line);
    // Also stops when the session's client has gone (the output may be
    // discarded, so no write fails).
    ok = fwrite(line, 1, len, out) == len && !UserCmdTask::OutputGone(out);
  }
  if (ferror(f)) ok = false;
  fclose(f);
  // "end" follows the last data line directly: the receivers take a
  // zero-length line for an illegal encoding.
  ok = ok && PutText(out, "end\n") && fflush(out) == 0;
  return ok ? 0 : -1;
}

// ---------------------------------------------------------------- uudecode
namespace {

constexpr unsigned kUuLineMax = 64;   // characters of one received line
constexpr unsigned kUuDirMax = 64;    // a destination must be shorter

enum class LineRead { Complete, Cut, End };

// Reads one line with CR dropped, at most kUuLineMax characters; a longer
// line is Cut and its rest is read as the next line.
LineRead ReadUuLine(FILE* in, char* line) {
  unsigned n = 0;
  for (;;) {
    int c = fgetc(in);
    if (c == EOF) {
      line[n] = '\0';
      return n > 0 ? LineRead::Complete : LineRead::End;
    }
    if (c == '\r') continue;
    if (c == '\n') {
      line[n] = '\0';
      return LineRead::Complete;
    }
    line[n++] = static_cast<char>(c);
    if (n == kUuLineMax) {
      line[n] = '\0';
      // A line of exactly the maximum still ends here.
      do {
        c = fgetc(in);
      } while (c == '\r');
      if (c == '\n' || c == EOF) return LineRead::Complete;
      ungetc(c, in);
      return LineRead::Cut;
    }
  }
}

constexpr char kBegin[] = "begin 666 ";
constexpr unsigned kUuNameMax = 16;   // characters of the encoded name kept

// "begin 666 <name>": the name word cut to kUuNameMax characters, or null
// for another line.
const char* ParseBegin(char* line) {
  if (strncmp(line, kBegin, sizeof kBegin - 1) != 0) return nullptr;
  char* p = line + sizeof kBegin - 1;
  while (*p == ' ' || *p == '\t') ++p;
  char* name = p;
  while (*p && *p != ' ' && *p != '\t' && p - name < static_cast<ptrdiff_t>(kUuNameMax)) ++p;
  *p = '\0';
  return name;
}

// Drops the rest of a line that was cut.
void SkipRestOfLine(FILE* in, LineRead r) {
  for (int c; r == LineRead::Cut && (c = fgetc(in)) != EOF && c != '\n';) {
  }
}

// The console driver's serial error counters of the input, when it has them.
constexpr unsigned kSerialCounters = 5;
bool ReadSerialCounters(FILE* in, uint32_t* counters) {
  int fd = fileno(in);
  if (fd < 0) return false;
  return zelplat::DriverCall(fd, zelplat::DriverRequest::SerialErrors, counters) == 0;
}

const char* const kSerialErrors[kSerialCounters] = {
    "overrun_err on console", "noise_err on console", "framing_err on console",
    "parity_err on console", "inbuf_err on console"};

int UuValue(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u < 32 || u > 96) return -1;
  return (u - 32) & 63;
}

// Decodes one data line into bytes; the count, or -1 for an illegal line.
int UuDecodeLine(const char* line, unsigned char* bytes) {
  // An empty line carries nothing: a terminal that turns CR into a line end
  // makes one of every CR LF.
  if (line[0] == '\0') return 0;
  int n = UuValue(line[0]);
  if (n <= 0) return -1;   // "end" follows the last data line: a count of 0 is illegal
  size_t need = 1 + static_cast<size_t>((n + 2) / 3) * 4;
  if (strlen(line) < need) return -1;
  int out = 0;
  for (const char* p = line + 1; out < n; p += 4) {
    int v[4];
    for (int k = 0; k < 4; ++k)
      if ((v[k] = UuValue(p[k])) < 0) return -1;
    unsigned char b[3] = {static_cast<unsigned char>((v[0] << 2) | (v[1] >> 4)),
                          static_cast<unsigned char>((v[1] << 4) | (v[2] >> 2)),
                          static_cast<unsigned char>((v[2] << 6) | v[3])};
    for (int k = 0; k < 3 && out < n; ++k) bytes[out++] = b[k];
  }
  return n;
}

// Reads the encoded lines up to the line "end" or the end of the input
// without keeping them: a transfer whose file is refused still takes all
// of its text, so that none of it is taken for commands.
void SkipEncodedLines(FILE* in) {
  char line[kUuLineMax + 1];
  for (LineRead r; (r = ReadUuLine(in, line)) != LineRead::End;)
    if (r == LineRead::Complete && strcmp(line, "end") == 0) return;
}

}  // namespace

int uudecode(FILE* in, const char* directory, FILE* out) {
  if (!directory) directory = "";
  if (strlen(directory) >= kUuDirMax) {
    Print(out, "Destination path %s too long\n", escaped_str(directory).c_str());
    return -1;
  }
  char line[kUuLineMax + 1];
  const char* encoded = nullptr;
  for (;;) {
    LineRead r = in ? ReadUuLine(in, line) : LineRead::End;
    if (r == LineRead::End) {
      Print(out, "Not a valid file encoded file format\n");
      return -1;
    }
    encoded = ParseBegin(line);
    if (!encoded) continue;
    // The name is cut anyway: what went on beyond the line is no data.
    SkipRestOfLine(in, r);
    break;
  }
  // Only the name itself: the file lands in the destination directory.
  const char* base = File::Path::GetFileName(encoded, nullptr, 0);
  if (!base || !*base || strcmp(base, ".") == 0 || strcmp(base, "..") == 0) {
    SkipEncodedLines(in);
    Print(out, "Invalid file name '%s'\n", escaped_str(encoded).c_str());
    return -1;
  }
  char path[kUuDirMax + kUuLineMax + 2];
  if (!File::Path::Append(directory, base, path, sizeof path)) {
    SkipEncodedLines(in);
    Print(out, "Unable to open %s: %s\n", escaped_str(base).c_str(), strerror(ENAMETOOLONG));
    return -1;
  }
  // The file replaces one of that name only once it is whole: bytes that
  // stopped landing (the disk full, the file-size limit) leave the earlier
  // file as it was, and so does a transfer cut short (an illegal line, the
  // end of the input); a new name keeps what was decoded of a cut transfer.
  struct stat st;
  bool const earlier = lstat(path, &st) == 0;
  ReplacementFile file;
  FILE* f = file.Open(path, "w+b");
  if (!f) {
    int const e = errno;
    SkipEncodedLines(in);
    Print(out, "Unable to open %s: %s\n", escaped_str(path).c_str(), CreateFailure(e, path));
    return -1;
  }
  uint32_t counters[kSerialCounters] = {};
  bool const haveCounters = ReadSerialCounters(in, counters);

  const char* error = nullptr;
  char writeError[64];   // "file write error: <why>"
  unsigned long progress = 0;
  for (;;) {
    LineRead r = ReadUuLine(in, line);
    if (r == LineRead::End) {
      if (!error) error = "Unexpected end of file";
      break;
    }
    if (strcmp(line, "end") == 0) break;
    if (haveCounters && !error) {
      uint32_t now[kSerialCounters] = {};
      if (ReadSerialCounters(in, now)) {
        for (unsigned k = 0; k < kSerialCounters; ++k)
          if (now[k] != counters[k]) error = kSerialErrors[k];
        memcpy(counters, now, sizeof counters);
      }
    }
    unsigned long before = progress / 1024;
    progress += 61;
    if (progress / 1024 != before) Print(out, "%lu Kb\n\033[A", progress / 1024);
    if (error) continue;
    unsigned char bytes[64];
    int n = r == LineRead::Cut ? -1 : UuDecodeLine(line, bytes);
    if (n < 0) {
      error = "illegal encoding";
    } else if (n > 0 && fwrite(bytes, 1, static_cast<size_t>(n), f) != static_cast<size_t>(n)) {
      snprintf(writeError, sizeof writeError, "file write error: %s", strerror(errno));
      error = writeError;
    }
  }
  Print(out, "\n");
  int why = 0;
  if (error == writeError || (error && earlier)) {
    file.Drop();
  } else if (!file.Commit(&why) && !error) {
    snprintf(writeError, sizeof writeError, "file write error: %s", strerror(why));
    error = writeError;
  }
  if (error) {
    Print(out, "Terminated by : %s\n", error);
    return -1;
  }
  return 0;
}
