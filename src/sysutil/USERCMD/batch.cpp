// Batch files ("call"), the file tool ("ft") with its text and uuencoded
// transfers, and NFS mounts ("nfs").
#include "sysutil/USERCMD/batch.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "OS/clock.h"
#include "OS/log.h"
#include "OS/osnet.h"
#include "OS/platform/platform.h"
#include "lib/core/lang/lang_str.h"
#include "lib/core/sys/directory.h"
#include "lib/core/sys/file.h"
#include "lib/core/sys/system.h"
#include "lib/core/sys/zel_assert.h"
#include "sysutil/USERCMD/reset.h"

namespace {

// Result codes of these commands beyond the shell's common ones.
constexpr int kResFailed = 4;      // a file, directory or query failed
constexpr int kResWriteTest = 5;   // directory write test failed
constexpr int kResSystem = 6;      // system command, format or file write failed
constexpr int kResUu = 7;          // uuencoded transfer failed
constexpr int kResStream = 8;      // stream read error
constexpr int kResDelete = 9;      // a file could not be deleted
constexpr int kResRmdir = 10;      // a directory could not be removed

constexpr char kSub = 26;   // ends a text transfer
constexpr char kEsc = 27;   // the next character is sent as its code + 64

// printf to a stream that may be null (then nothing is printed).
void Print(FILE* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Print(FILE* out, const char* format, ...) {
  if (!out) return;
  va_list args;
  va_start(args, format);
  vfprintf(out, format, args);
  va_end(args);
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool IsShellBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == kSub; }

// The working directory, or "" when it cannot be read.
std::string WorkingDirectory() {
  char buf[4096];
  return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// ---------------------------------------------------------------- call

// Nesting of batch runs in this thread.
thread_local unsigned callDepth = 0;

class NestingGuard {
 public:
  NestingGuard() : ok(callDepth < CallCmd::kMaxNesting) {
    if (ok) ++callDepth;
  }
  ~NestingGuard() {
    if (ok) --callDepth;
  }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
  const bool ok;
};

}  // namespace

CallCmd::CallCmd() : UserCmd("call", "<bat file> ['check'] [<out file>]") {}

// Lines are read with fgets into kMaxLine + 1 bytes, so a line longer than kMaxLine characters
// arrives in pieces and each piece is run as its own command. The result is CMD_OK unless check
// stops the run.
int CallCmd::Run(FILE* file, FILE* in, FILE* out, bool check, bool echo) {
  if (!file) return CMD_ILLEGAL_PARAM;
  // Commands always get a stream to write to, also when nothing is shown.
  FILE* devNull = nullptr;
  FILE* sink = out;
  if (!sink) {
    // Commands are handed a stream even when the caller passed none, so a batch run without output
    // writes to /dev/null. The stream is closed before returning.
    devNull = fopen("/dev/null", "w");
    if (!devNull) return kResFailed;
    sink = devNull;
  }
  // One place for the "!" that silences a line, then the line itself.
  char buf[1 + kMaxLine + 1];
  // The spare byte before line lets the silencing step write '!' at p - 1 even when the command
  // word starts in the first column.
  buf[0] = '!';
  char* const line = buf + 1;
  int result = CMD_OK;
  while (fgets(line, kMaxLine + 1, file)) {
    int r;
    if (echo) {
      Print(out, "%s", line);
      // With echo on, each line is printed before it runs and is passed to the shell unchanged.
      r = UserCmd::Do(line, in, sink);
    } else {
      // The "!" goes right before the command word, so that indented
      // lines are silenced too; lines already silenced and lines without
      // a word run as they are.
      char* p = line;
      while (IsShellBlank(*p)) ++p;
      // Lines that are blank, or that already start with '!' after the blanks, are passed on
      // unchanged. This avoids a second '!' and gives an empty line nothing to silence.
      if (*p == '\0' || *p == '!') {
        r = UserCmd::Do(line, in, sink);
      } else {
        p[-1] = '!';   // p > line: a blank is overwritten; p == line: buf[0]
        r = UserCmd::Do(p - 1, in, sink);
      }
    }
    // The result of each line is shown as "($<code>)", for example "($4)". With echo on it is
    // shown for every line; with echo off only for lines that did not return CMD_OK.
    if (out && (echo || r != CMD_OK)) fprintf(out, "($%d)\n", r);
    // Without check, failing lines are reported but the run goes on and the result stays CMD_OK.
    // With check, the first failure stops the file and the result is kResFailed, whatever code the
    // line itself returned.
    if (r != CMD_OK && check) {
      result = kResFailed;
      break;
    }
  }
  if (devNull) fclose(devNull);
  return result;
}

int CallCmd::Run(const char* name, FILE* in, FILE* out, bool check, bool echo) {
  if (!name || !*name) {
    Print(out, "'%s' not found\n", name ? name : "");
    return CMD_ILLEGAL_PARAM;
  }
  // Each Run by name on this thread takes one nesting level. The per-file Runs of a multi-file
  // name take a second level each. When the limit is reached the guard does not count itself, so
  // its destructor leaves callDepth unchanged.
  NestingGuard nesting;
  if (!nesting.ok) {
    Print(out, "'%s' nested too deep\n", name);
    return kResFailed;
  }
  // For a name DirectoryHelper treats as several files, each file is run in turn, even after one
  // of them fails. The result is the last code that was not CMD_OK, or CMD_OK when all succeed.
  // check only stops within a single file.
  if (DirectoryHelper::IsMultiFile(name)) {
    DirectoryHelper files(name);
    unsigned n = files.Count();
    if (n == 0) {
      Print(out, "skipping empty directory '%s'\n", name);
      return CMD_OK;
    }
    int last = CMD_OK;
    for (unsigned i = 0; i < n; ++i) {
      // Progress is shown one-based, for example "call {2:5} <name>" for the second of five files.
      Print(out, "call {%u:%u} %s\n", i + 1, n, files[i]);
      int r = Run(files[i], in, out, check, echo);
      if (r != CMD_OK) last = r;
    }
    return last;
  }
  FILE* f = fopen(name, "r");
  if (!f) {
    Print(out, "'%s' not found\n", name);
    return CMD_ILLEGAL_PARAM;
  }
  int r = Run(f, in, out, check, echo);
  fclose(f);
  return r;
}

int CallCmd::Execute(TokenList& words, FILE* in, FILE* out) {
  if (words.Count() < 2) {
    fputs("no bat file specified\n", out);
    return CMD_MISSING_PARAM;
  }
  // A command word typed as "!call" turns echo off, so Run silences every line of the batch file
  // as well.
  bool const echo = words[0][0] != '!';
  bool check = false;
  FILE* file = nullptr;
  // Words after the file name are either "check" (matched without regard to case) or output files.
  // Each output file is opened with "w", which empties it even if a later name then replaces it.
  for (uint32_t i = 2; i < words.Count(); ++i) {
    if (_stricmp(words[i], "check") == 0) {
      check = true;
      continue;
    }
    FILE* f = fopen(words[i], "w");
    if (!f) {
      fprintf(out, "Could not open '%s' for writing\n", words[i]);
      continue;
    }
    if (file) fclose(file);   // the last one that opened is used
    file = f;
  }
  // Batch output goes to the last output file that opened, otherwise to the shell's stream.
  int r = Run(words[1], in, file ? file : out, check, echo);
  if (file) fclose(file);
  return r;
}

void CallCmd::ExtendedHelp(FILE* out) {
  fputs("call <bat file> ['check'] [<out file>]\n", out);
  fputs("Run all commands in 'bat file' (or folder) - wildcard characters *? allowed\n", out);
  fputs("If parameter 'check' is specified  the return value from each line in\n", out);
  fputs("'bat file' is checked. If a command  returns a result not equal to CMD_OK,\n", out);
  fputs("the rest of the 'bat file' is skipped.\n", out);
  fputs("If parameter <out file> is specified, the output is redirected to this file.\n", out);
}

// ---------------------------------------------------------------- ft
namespace {

// Starts as ftp_format_cmd. F2EraseSet ignores null, so a load from here always yields a function
// to call.
std::atomic<FtpCmd::Eraser> eraser{ftp_format_cmd};

// Flash-disk working directories list from the root.
bool IsFlashDisk(const std::string& cwd) {
  const char* name = cwd.c_str();
  while (IsSeparator(*name)) ++name;
  static const char* const kFlash[] = {"bbflash", "flash2", "flashb", "flashd"};
  for (const char* f : kFlash)
    if (_stricmp(name, f) == 0) return true;
  return false;
}

// Names longer than 15 characters are cut to 15 and marked with '~'; a 20-character name
// "abcdefghijklmnopqrst" is shown as "abcdefghijklmno~". A time_write above 65534 is taken as a
// time_t and shown as local "dd.mm.YYYY HH:MM". Smaller values are printed as a number for files
// and left blank for directories.
void PrintEntry(FILE* out, const searchData& d) {
  char name[17];
  size_t len = strlen(d.name);
  if (len > 15) {
    memcpy(name, d.name, 15);
    name[15] = '~';
    name[16] = '\0';
  } else {
    memcpy(name, d.name, len + 1);
  }
  bool const dir = d.attrib == kFindDirectory;
  fprintf(out, "%-16.16s ", name);
  fputs(dir ? "<dir>" : "     ", out);
  fprintf(out, " %8u   ", static_cast<unsigned>(d.size));
  if (d.time_write > 65534) {
    time_t t = static_cast<time_t>(d.time_write);
    tm local;
    char text[32];
    if (localtime_r(&t, &local) && strftime(text, sizeof text, "%d.%m.%Y %H:%M", &local) > 0)
      fputs(text, out);
  } else if (!dir) {
    fprintf(out, "%6d", static_cast<int>(d.time_write & 0xFFFF));
  }
  fputc('\n', out);
}

// Null until SetDeviceLister is called. Until then ListDevices prints nothing.
std::atomic<FtpCmd::DeviceLister> deviceLister{nullptr};

// Mounts of the device file system: with statistics of each mount point, or
// as directories.
void ListDevices(FILE* out, bool stats) {
  FtpCmd::DeviceLister lister = deviceLister.load();
  if (!lister) return;
  constexpr unsigned kMax = 32;
  FtpCmd::Device devices[kMax];
  // The count the lister returns is clamped to the array's capacity, so entries past kMax are
  // never read.
  unsigned n = std::min(lister(devices, kMax), kMax);
  for (unsigned i = 0; i < n; ++i) {
    const char* name = devices[i].name ? devices[i].name : "";
    struct statfs st;
    if (!stats) {
      fprintf(out, "%-16s <dir> %8u\n", name, 0u);
    } else if (devices[i].mountPath && statfs(devices[i].mountPath, &st) == 0) {
      fprintf(out, "%-16s [fs : %s] [block_size %d] [blocks_total %d] [blocks_free %d] [files_total %d]\n", name,
              statfs_name_get(&st), static_cast<int>(st.f_bsize), static_cast<int>(st.f_blocks),
              static_cast<int>(st.f_bfree), static_cast<int>(st.f_files));
    } else {
      fprintf(out, "%-16s <dev>\n", name);
    }
  }
}

int FtDir(const char* path, FILE* out) {
  if (!path) path = "";
  std::string search;
  if (!IsSeparator(path[0]) && path[0] != ':') {
    std::string cwd = WorkingDirectory();
    if (IsFlashDisk(cwd)) {
      search = "/";
    } else {
      search = cwd + "/";
    }
  }
  search += path;
  // When getcwd fails, WorkingDirectory gives "", so a relative path is searched under "/".
  char last = search.empty() ? '\0' : search.back();
  if (!IsSeparator(last) && last != ':' && !strpbrk(path, ".*?")) search += "/";
  if (search == ":") {
    ListDevices(out, true);
    return CMD_OK;
  }
  if (search == "/" || search == "\\") {
    ListDevices(out, false);
    return CMD_OK;
  }
  search += "*";
  searchData data;
  int h = _findfirst(search.c_str(), &data);
  // Both failures report a message and still return CMD_OK. EINVAL is reported as a missing path,
  // and any other error as no match.
  if (h < 0) {
    fputs(errno == EINVAL ? "path not found\n" : "no files found\n", out);
    return CMD_OK;
  }
  unsigned long total = 0;
  do {
    // Names starting with '.' are skipped, hidden files included. In a do-while, continue jumps to
    // the condition, so _findnext still advances.
    if (data.name[0] == '.') continue;
    PrintEntry(out, data);
    total += data.size;
  } while (_findnext(h, &data) == 0);
  _findclose(h);
  fprintf(out, "   total %lu bytes\n", total);
  return CMD_OK;
}

int FtGet(const char* name, FILE* out) {
  FILE* f = fopen(name, "rb");
  if (!f) {
    fprintf(out, "file '%s' not found\n", name);
    return CMD_ILLEGAL_PARAM;
  }
  char buf[255];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) fwrite(buf, 1, n, out);
  // Only a read error of the source changes the result, giving kResFailed.
  int r = ferror(f) ? kResFailed : CMD_OK;
  fclose(f);
  return r;
}

// Removes what a failed transfer left behind: only a plain file, never a
// device or anything else the name may stand for.
void RemovePartialFile(const char* name) {
  struct stat st;
  if (lstat(name, &st) == 0 && S_ISREG(st.st_mode)) CheckErrno(remove(name) == 0);
}

// Receives a text file: SUB ends it, ESC sends the next character as its
// code + 64 (so control characters and SUB itself can be sent).
int FtPut(const char* name, FILE* in, FILE* out) {
  FILE* f = fopen(name, "w");
  if (!f) {
    fprintf(out, "error creating '%s'\n", name);
    return kResFailed;
  }
  bool readError = false;
  bool writeError = false;
  for (;;) {
    // With no input stream the loop ends at once as a read error. The file just created is then
    // removed.
    int c = in ? fgetc(in) : EOF;
    if (c == EOF) {
      // End of input without a SUB is only an error when the stream reports one. A clean EOF keeps
      // the file as received.
      readError = !in || ferror(in);
      break;
    }
    if (c == kSub) break;
    if (c == kEsc) {
      c = fgetc(in);
      if (c == EOF) {
        readError = ferror(in) != 0;
        break;
      }
      c = (c - 64) & 0xFF;
    }
    // After the first failed write the loop keeps reading up to SUB or EOF. The rest of the
    // transfer is taken from in and not left for the next reader.
    if (!writeError && fputc(c, f) == EOF) {
      writeError = true;
      CheckErrno(!writeError);
    }
  }
  if (fclose(f) != 0 && !writeError) {
    writeError = true;
    CheckErrno(!writeError);
  }
  // A read error is reported before a write error. In both cases the partial file is removed.
  if (readError) {
    Check(!readError);
    RemovePartialFile(name);
    fputs("stream read error\n", out);
    return kResStream;
  }
  if (writeError) {
    RemovePartialFile(name);
    fputs("file write error\n", out);
    return kResSystem;
  }
  return CMD_OK;
}

// Deletes a file, or every file a wildcard pattern names in the pattern's
// own directory.
int FtDel(const char* pattern, FILE* out) {
  if (unlink(pattern) == 0) return CMD_OK;
  std::vector<std::string> found;
  if (has_wildcards(pattern)) {
    const char* sep = nullptr;
    for (const char* p = pattern; *p; ++p)
      if (IsSeparator(*p)) sep = p;
    std::string prefix = sep ? std::string(pattern, static_cast<size_t>(sep - pattern + 1)) : "";
    std::string dir = sep ? (sep == pattern ? std::string("/") : std::string(pattern, static_cast<size_t>(sep - pattern)))
                          : std::string(".");
    const char* namePattern = sep ? sep + 1 : pattern;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        // Entries starting with '.' are never matched, even by "*".
        if (e->d_name[0] == '.' || !wildcmpnc(namePattern, e->d_name)) continue;
        found.push_back(prefix + e->d_name);
      }
      closedir(d);
    }
  }
  if (found.empty()) {
    fprintf(out, "file '%s' not found\n", pattern);
    return CMD_ILLEGAL_PARAM;
  }
  std::sort(found.begin(), found.end(),
            [](const std::string& a, const std::string& b) { return _stricmp(a.c_str(), b.c_str()) < 0; });
  int deleted = 0;
  for (const std::string& path : found) {
    if (unlink(path.c_str()) == 0) {
      fprintf(out, "%s deleted\n", path.c_str());
      ++deleted;
    } else {
      fprintf(out, "error deleting %s\n", path.c_str());
    }
  }
  fprintf(out, "deleted %d file(s)\n", deleted);
  return CMD_OK;
}

int FtMkdir(const char* dir, FILE* out) {
  if (!dir) {
    fputs("directory not given\n", out);
    return CMD_MISSING_PARAM;
  }
  // Mode 0777 is reduced by the process umask as usual.
  if (mkdir(dir, 0777) != 0) {
    int e = errno;
    fprintf(out, "mkdir(%s) failed : %s (%d)\n", dir, strerror(e), e);
    return kResFailed;
  }
  return CMD_OK;
}

// Removes everything inside dir; symbolic links are removed, never
// followed.
int RemoveContents(const char* dir, FILE* out) {
  DIR* d = opendir(dir);
  if (!d) {
    fprintf(out, "search failed - '%s'\n", dir);
    return CMD_ILLEGAL_PARAM;
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    names.push_back(e->d_name);
  }
  closedir(d);
  for (const std::string& name : names) {
    char path[FtpCmd::kMaxJoin + 1];
    if (!FtpCmd::JoinPath(dir, name.c_str(), path)) {
      fprintf(out, "path too long - '%s'\n", dir);
      return CMD_ILLEGAL_PARAM;
    }
    struct stat st;
    // lstat reports a symbolic link to a directory as a link, so it goes to unlink and its target
    // is untouched. If lstat fails, unlink is tried and reports the error.
    if (lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
      int r = RemoveContents(path, out);
      if (r != CMD_OK) return r;
      if (rmdir(path) != 0) {
        int e = errno;
        fprintf(out, "rmdir(%s) failed : %s (%d)\n", path, strerror(e), e);
        return kResRmdir;
      }
    } else if (unlink(path) != 0) {
      fprintf(out, "error deleting file '%s'\n", path);
      return kResDelete;
    }
  }
  return CMD_OK;
}

int FtRmdir(const char* dir, bool contents, FILE* out) {
  if (!dir) {
    fputs("directory not given\n", out);
    return CMD_MISSING_PARAM;
  }
  // Execute sets contents whenever a third word is present, whatever that word says.
  if (contents) {
    int r = RemoveContents(dir, out);
    if (r != CMD_OK) return r;
  }
  if (rmdir(dir) != 0) {
    int e = errno;
    fprintf(out, "rmdir(%s) failed : %s (%d)\n", dir, strerror(e), e);
    return kResRmdir;
  }
  return CMD_OK;
}

// An existing target directory is accepted. Entries starting with '.' are not copied. Names are
// taken in byte order, and files are copied through sed with nothing to replace. The first failure
// stops the copy and leaves what was copied so far.
int CopyTree(const char* from, const char* to, FILE* out) {
  if (mkdir(to, 0777) != 0 && errno != EEXIST) {
    int e = errno;
    fprintf(out, "mkdir(%s) failed : %s (%d)\n", to, strerror(e), e);
    return kResFailed;
  }
  DIR* d = opendir(from);
  if (!d) {
    fprintf(out, "search failed - '%s'\n", from);
    return CMD_ILLEGAL_PARAM;
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    char source[FtpCmd::kMaxJoin + 1];
    char target[FtpCmd::kMaxJoin + 1];
    if (!FtpCmd::JoinPath(from, name.c_str(), source) || !FtpCmd::JoinPath(to, name.c_str(), target)) {
      fprintf(out, "path too long - '%s'\n", name.c_str());
      return kResFailed;
    }
    if (DirectoryHelper::IsDirectory(source)) {
      int r = CopyTree(source, target, out);
      if (r != CMD_OK) return r;
    } else if (sed(source, target, nullptr, nullptr, out) != 0) {
      return kResFailed;
    }
  }
  return CMD_OK;
}

int FtXcpy(const char* from, const char* to, FILE* out) {
  if (!from) {
    fputs("no source path given\n", out);
    return CMD_ILLEGAL_PARAM;
  }
  if (!to) {
    fputs("no destination path given\n", out);
    return CMD_ILLEGAL_PARAM;
  }
  return CopyTree(from, to, out);
}

}  // namespace

FtpCmd::FtpCmd() : UserCmd("ft", "<dir> | <get> | <put> | <del>") {}

void FtpCmd::SetDeviceLister(DeviceLister lister) { deviceLister.store(lister); }

void FtpCmd::F2EraseSet(Eraser e) {
  if (e) eraser.store(e);
}

// Trailing separators of dir are dropped and one '/' is inserted, so "/a//" with "b" gives "/a/b".
// Because hadDir is measured before stripping, "/" with "b" gives "/b". An empty dir yields the
// name alone. When the result is longer than kMaxJoin, out is left as "" and false is returned, so
// out must hold kMaxJoin + 1 bytes.
bool FtpCmd::JoinPath(const char* dir, const char* name, char* out) {
  out[0] = '\0';
  if (!dir) dir = "";
  if (!name) name = "";
  size_t dirLen = strlen(dir);
  bool const hadDir = dirLen > 0;
  while (dirLen > 0 && IsSeparator(dir[dirLen - 1])) --dirLen;
  size_t nameLen = strlen(name);
  size_t total = hadDir ? dirLen + 1 + nameLen : nameLen;
  if (total > kMaxJoin) return false;
  char* p = out;
  if (hadDir) {
    memcpy(p, dir, dirLen);
    p += dirLen;
    *p++ = '/';
  }
  memcpy(p, name, nameLen);
  p[nameLen] = '\0';
  return true;
}

// The test creates and removes "~tmp.tmp" in dir: "/mnt/x" gives "/mnt/x/~tmp.tmp", and "" tests
// the working directory. fopen "w" empties an existing file of that name. A name that does not fit
// in 81 bytes fails without an attempt. While wait(dir) returns true the test is repeated; a null
// wait allows one attempt.
int FtpCmd::WriteTest(const char* dir, FILE* out, bool (*wait)(const char*)) {
  if (!dir) dir = "";
  Print(out, "testing directory : '%s'", dir);
  size_t len = strlen(dir);
  char name[81];
  bool const plain = len == 0 || dir[len - 1] == '/';
  int n = snprintf(name, sizeof name, plain ? "%s~tmp.tmp" : "%s/~tmp.tmp", dir);
  bool const fits = n > 0 && static_cast<size_t>(n) < sizeof name;
  for (;;) {
    if (fits) {
      if (FILE* f = fopen(name, "w")) {
        fclose(f);
        if (remove(name) == 0) {
          Print(out, " -> %s !\n", "OK");
          return CMD_OK;
        }
      }
    }
    if (!fits || !wait || !wait(dir)) break;
  }
  Print(out, " -> %s !\n", "FAIL");
  return kResWriteTest;
}

// An empty or null dir only prints the working directory and returns CMD_OK. With wait, a failed
// write test leaves the directory unchanged. The "cwd" command passes no wait, so it only calls
// chdir. The current directory is printed in every case.
int FtpCmd::cwdir(const char* dir, FILE* out, bool (*wait)(const char*)) {
  int result = CMD_OK;
  if (dir && *dir) {
    if (wait && WriteTest(dir, out, wait) != CMD_OK) {
      Print(out, "working directory is now :\n - %s\n", WorkingDirectory().c_str());
      return kResWriteTest;
    }
    if (chdir(dir) != 0) result = kResFailed;
  }
  Print(out, "working directory is now :\n - %s\n", WorkingDirectory().c_str());
  return result;
}

int FtpCmd::Execute(TokenList& words, FILE* in, FILE* out) {
  if (words.Count() < 2) {
    fputs("missing argument\n", out);
    return CMD_MISSING_PARAM;
  }
  // Paths (words 2 and 3) may be typed with "\"; texts to find and
  // replace stay as typed.
  for (uint32_t i = 2; i < words.Count() && i < 4; ++i) File::Path::CorrectSlash(words[i]);
  const char* action = words[1];
  const char* arg = words.Count() > 2 ? words[2] : nullptr;
  const char* arg2 = words.Count() > 3 ? words[3] : nullptr;
  auto is = [action](const char* a) { return _stricmp(action, a) == 0; };

  // These actions use arg at once. The others pass a missing argument on to helpers that check it
  // themselves.
  if (is("get") || is("put") || is("del") || is("getbin")) {
    if (!arg) {
      fputs("no filename given\n", out);
      return CMD_MISSING_PARAM;
    }
  }
  // The device is the working directory, cut to 15 characters, for example "/flashd". The eraser
  // is called with 0 as its last argument.
  if (is("f2erase")) {
    char device[16];
    std::string cwd = WorkingDirectory();
    snprintf(device, sizeof device, "%s", cwd.c_str());
    return eraser.load()(out, device, 0);
  }
  // A missing device ends in kResFailed inside ftp_format_cmd without a message. The recover value
  // of word 3 goes through atoi, so a non-number counts as 0.
  if (is("format")) return ftp_format_cmd(out, words.Count() > 2 ? words[2] : nullptr, arg2 ? atoi(arg2) : 0);
  if (is("dir")) return FtDir(arg, out);
  if (is("cwd")) return cwdir(arg, out, nullptr);
  if (is("twd")) return WriteTest(arg ? arg : ".", out, nullptr);
  if (is("get")) return FtGet(arg, out);
  if (is("put")) return FtPut(arg, in, out);
  if (is("del")) return FtDel(arg, out);
  // Both encoded data and error text go to out. With a null name, the begin line carries the
  // file's base name.
  if (is("getbin")) return uuencode(arg, out, out, nullptr) == 0 ? CMD_OK : kResUu;
  if (is("putbin")) {
    fputs("give it to me ..\n", out);
    fflush(out);
    // fsetecho is called with false before decoding. It is called with true afterwards only when
    // that first call returned 0. The file lands relative to the working directory.
    bool const echoOff = in && fsetecho(in, false) == 0;
    int r = uudecode(in, "", out);
    if (echoOff) fsetecho(in, true);
    return r == 0 ? CMD_OK : kResUu;
  }
  if (is("cpy")) {
    const char* find = words.Count() > 4 ? words[4] : nullptr;
    const char* replace = words.Count() > 5 ? words[5] : nullptr;
    return sed(arg, arg2, find, replace, out) == 0 ? CMD_OK : kResFailed;
  }
  if (is("xcpy")) return FtXcpy(arg, arg2, out);
  if (is("mkdir")) return FtMkdir(arg, out);
  if (is("rmdir")) return FtRmdir(arg, arg2 != nullptr, out);
  fprintf(out, "unknown command '%s'\n", action);
  return CMD_UNKNOWN;
}

// Opens the device read-only and passes recover to ioctl request 75. A negative answer is
// kResSystem. With recover set, the answer is printed as a fragment count and the result is
// CMD_OK. Otherwise only 0 means success.
int ftp_format_cmd(FILE* out, char* device, int recover) {
  if (!device || !*device) return kResFailed;
  Print(out, "%s disk '%s'\n", recover ? "reclaiming lost space on" : "formatting", device);
  int fd = open(device, O_RDONLY);
  if (fd < 0) {
    Print(out, "error opening '%s'\n", device);
    return kResFailed;
  }
  int answer = ioctl(fd, 75, static_cast<long>(recover));
  close(fd);
  if (answer < 0) {
    Print(out, "format failed\n");
    return kResSystem;
  }
  if (recover) {
    Print(out, "%d fragments recovered\n", answer);
    return CMD_OK;
  }
  return answer == 0 ? CMD_OK : kResSystem;
}

// ---------------------------------------------------------------- uuencode
namespace {

// A full line encodes 45 bytes as 60 characters after one length character: 61 characters before
// CR LF. uudecode counts its progress with that figure.
constexpr unsigned kUuBlock = 45;   // bytes per encoded line

// A zero value is written as '`' instead of ' '. UuValue maps both back to 0, because (96 - 32) &
// 63 is 0.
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

// Returns 0 or -1. The begin line is preceded by an empty line and shows at most 64 characters of
// the name. uudecode here reads lines of at most 64 characters, so after "begin 666 " it takes
// names of up to 54 characters.
int uuencode(const char* path, FILE* out, FILE* err, const char* name) {
  FILE* f = (path && *path) ? fopen(path, "rb") : nullptr;
  if (!f) {
    Print(err, "Unable to open %s\n", path ? path : "");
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
    ok = fwrite(line, 1, len, out) == len;
  }
  // A read error of the source fails the transfer, even after all lines were written.
  if (ferror(f)) ok = false;
  fclose(f);
  // The zero-length line before "end" is what every decoder expects.
  ok = ok && PutText(out, "`\r\n") && PutText(out, "end\n") && fflush(out) == 0;
  return ok ? 0 : -1;
}

// ---------------------------------------------------------------- uudecode
namespace {

// A full uuencoded data line is 61 characters, so it fits with room to spare.
constexpr unsigned kUuLineMax = 64;   // characters of one received line
// Together with the file name limit, this bounds path in uudecode to kUuDirMax + kUuLineMax + 2
// bytes.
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

// "begin <octal mode> <name>": the name word, or null for another line.
const char* ParseBegin(char* line) {
  if (strncmp(line, "begin ", 6) != 0) return nullptr;
  char* p = line + 6;
  while (*p == ' ') ++p;
  if (*p < '0' || *p > '7') return nullptr;
  while (*p >= '0' && *p <= '7') ++p;
  if (*p != ' ') return nullptr;
  while (*p == ' ') ++p;
  char* name = p;
  while (*p && *p != ' ' && *p != '\t') ++p;
  *p = '\0';
  return name;
}

// The console driver's serial error counters of the input, when it has them.
constexpr unsigned kSerialCounters = 5;
// Fills counters with kSerialCounters values through ioctl request 102 on the descriptor of in. It
// gives false when in has no descriptor or the call fails.
bool ReadSerialCounters(FILE* in, uint32_t* counters) {
  int fd = fileno(in);
  if (fd < 0) return false;
  return ioctl(fd, 102, counters) == 0;
}

// Message for each counter, by index.
const char* const kSerialErrors[kSerialCounters] = {
    "overrun_err on console", "noise_err on console", "framing_err on console",
    "parity_err on console", "inbuf_err on console"};

// Accepts ' ' (32) to '`' (96) and gives -1 for anything else. Both ends map to 0.
int UuValue(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u < 32 || u > 96) return -1;
  return (u - 32) & 63;
}

// Decodes one data line into bytes; the count, or -1 for an illegal line.
int UuDecodeLine(const char* line, unsigned char* bytes) {
  if (line[0] == '\0') return 0;   // a blank zero-length line
  int n = UuValue(line[0]);
  if (n < 0) return -1;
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

}  // namespace

// Lines are skipped until a begin line. Input that ends first, or a null in, means "not valid".
// Only the base name is placed in directory, and an existing file of that name is emptied. After
// the first error, lines are still read up to "end" or EOF, so the transfer is drained. On error
// the file written so far is closed and kept.
int uudecode(FILE* in, const char* directory, FILE* out) {
  if (!directory) directory = "";
  if (strlen(directory) >= kUuDirMax) {
    Print(out, "Destination path %s too long\n", directory);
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
    if (r == LineRead::Cut) {
      // The name went on beyond the line: refuse rather than cut it.
      Print(out, "Invalid file name '%s'\n", encoded);
      return -1;
    }
    break;
  }
  // Only the name itself: the file lands in the destination directory.
  const char* base = File::Path::GetFileName(encoded, nullptr, 0);
  if (!base || !*base || strcmp(base, ".") == 0 || strcmp(base, "..") == 0) {
    Print(out, "Invalid file name '%s'\n", encoded);
    return -1;
  }
  char path[kUuDirMax + kUuLineMax + 2];
  if (!File::Path::Append(directory, base, path, sizeof path)) {
    Print(out, "Unable to open %s\n", base);
    return -1;
  }
  FILE* f = fopen(path, "w+b");
  if (!f) {
    Print(out, "Unable to open %s\n", path);
    return -1;
  }
  uint32_t counters[kSerialCounters] = {};
  // The serial counters are sampled once before the data. Each line then compares the current
  // values with the last ones seen.
  bool const haveCounters = ReadSerialCounters(in, counters);

  const char* error = nullptr;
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
    // Progress assumes a full 61-character line each time: after 17 lines it is 1037, and "1 Kb"
    // is printed. "\033[A" moves the cursor up a line, so the next count overwrites it.
    progress += 61;
    if (progress / 1024 != before) Print(out, "%lu Kb\n\033[A", progress / 1024);
    if (error) continue;
    unsigned char bytes[64];
    // A line cut at kUuLineMax cannot be a valid data line and counts as illegal encoding.
    int n = r == LineRead::Cut ? -1 : UuDecodeLine(line, bytes);
    if (n < 0) {
      error = "illegal encoding";
    } else if (n > 0 && fwrite(bytes, 1, static_cast<size_t>(n), f) != static_cast<size_t>(n)) {
      error = "file write error";
    }
  }
  Print(out, "\n");
  if (fclose(f) != 0 && !error) error = "file write error";
  if (error) {
    Print(out, "Terminated by : %s\n", error);
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------- sed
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

// Matches are replaced left to right without overlap, so "aa" in "aaa" is replaced once and the
// last 'a' stays. An empty or null find copies the piece unchanged. A null or empty replace
// deletes each match. With find "1" and replace "22", "x=1\n" becomes "x=22\n".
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

// Copies from to to, with find replaced by replace. Returns 0 and prints the source name on
// success, or -1 after a message.
int sed(const char* from, const char* to, const char* find, const char* replace, FILE* out) {
  if (!from || !*from) {
    Print(out, "no input file specified\n");
    return -1;
  }
  if (!to || !*to) {
    Print(out, "no output file specified\n");
    return -1;
  }
  FILE* src = fopen(from, "rb");
  if (!src) {
    Print(out, "error opening '%s'\n", from);
    return -1;
  }
  // Opening the target would empty the source when both are one file.
  struct stat a, b;
  // stat of the target runs before fopen "w", since opening the target would already empty it. A
  // target that does not exist yet simply fails stat and is created.
  if (fstat(fileno(src), &a) == 0 && stat(to, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
    fclose(src);
    Print(out, "error creating '%s'\n", to);
    return -1;
  }
  FILE* dst = fopen(to, "w");
  if (!dst) {
    fclose(src);
    Print(out, "error creating '%s'\n", to);
    return -1;
  }
  char piece[255];
  bool writeOk = true;
  size_t n;
  while (writeOk && (n = ReadPiece(src, piece, sizeof piece)) > 0) writeOk = WritePiece(dst, piece, n, find, replace);
  bool const readOk = !ferror(src);
  fclose(src);
  if (fclose(dst) != 0) writeOk = false;
  if (!readOk) {
    Print(out, "error reading '%s'\n", from);
    return -1;
  }
  if (!writeOk) {
    Print(out, "error writing '%s'\n", to);
    return -1;
  }
  Print(out, "%s\n", from);
  return 0;
}

// ---------------------------------------------------------------- nfs
namespace {

const char kNfs[] = "nfs";

// Name lookup, interface address by index and the board's program runner. SetPlatform with null
// restores this set.
const NFSmountCmd::Platform kDefaultPlatform = {osnet_inet_addr_by_name, osnet_inet_addr_by_index,
                                                zelplat::RunBoardProgram};
std::atomic<const NFSmountCmd::Platform*> platform{&kDefaultPlatform};

std::mutex mountedMutex;
// mount adds each path only after the mount command succeeded. UnmountAll takes the whole list.
std::vector<std::string> mountedPaths;   // absolute paths, oldest first
// If installing the handler returned null, the next successful mount tries again.
bool resetInstalled = false;

// Host names and dotted addresses.
bool SafeServer(const char* s) {
  if (!s || !*s || *s == '-' || *s == '.' || strlen(s) > 63) return false;
  for (const char* p = s; *p; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (!isalnum(c) && c != '.' && c != '-') return false;
  }
  return true;
}

// An unnamed temporary file (created with a random name, unlinked at once).
FILE* TempStream() {
  const char* dir = getenv("TMPDIR");
  std::string name = std::string(dir && *dir ? dir : "/tmp") + "/zelnfsXXXXXX";
  int fd = mkstemp(name.data());
  if (fd < 0) return nullptr;
  unlink(name.c_str());
  FILE* f = fdopen(fd, "w+");
  if (!f) close(fd);
  return f;
}

// True when text contains word, ignoring case (as "grep -i").
bool ContainsNoCase(const char* text, const char* word) {
  size_t n = strlen(word);
  for (const char* p = text; *p; ++p)
    if (_strnicmp(p, word, n) == 0) return true;
  // An empty word counts as contained in any text.
  return n == 0;
}

// The export of the one line of the server's export list that names
// remoteDir; counts the matching lines.
bool PickExport(FILE* list, const char* remoteDir, std::string* exportDir, int* matches) {
  *matches = 0;
  rewind(list);
  char* line = nullptr;
  size_t cap = 0;
  std::string first;
  while (getline(&line, &cap, list) >= 0) {
    if (!ContainsNoCase(line, remoteDir)) continue;
    if (++*matches == 1) {
      char word[101];
      if (sscanf(line, "%100s", word) == 1) first = word;
    }
  }
  free(line);
  if (*matches != 1 || first.empty() || !NFSmountCmd::SafeWord(first.c_str())) return false;
  *exportDir = first;
  return true;
}

// Logs the reason as a warning and shows it on out.
void Fail(FILE* out, const char* why) {
  Log::Msg(Log::Warning, kNfs, "%s", why);
  Print(out, "\nnfs-mount fail : %s\n", why);
}

// The shell's wait: up to kShellWaits pauses of kShellWaitMs per mount.
constexpr int kShellWaits = 50;
constexpr unsigned kShellWaitMs = 100;
thread_local int shellWaits = 0;
bool ShellWait(const char*) {
  if (++shellWaits > kShellWaits) return false;
  linuxHlpSleep(kShellWaitMs);
  return true;
}

}  // namespace

NFSmountCmd::NFSmountCmd() : UserCmd("nfs", "") {}

// Letters, digits and ". _ / : -", not starting with '-' and without "..". "/mnt/nfs" and
// "srv:/export" pass; "a b" and "../x" do not.
bool NFSmountCmd::SafeWord(const char* text) {
  if (!text || !*text || *text == '-' || strstr(text, "..")) return false;
  for (const char* p = text; *p; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (!isalnum(c) && c != '.' && c != '_' && c != '/' && c != ':' && c != '-') return false;
  }
  return true;
}

void NFSmountCmd::SetPlatform(const Platform* p) { platform.store(p ? p : &kDefaultPlatform); }

// A copy of the list, taken under the lock.
std::vector<std::string> NFSmountCmd::Mounted() {
  std::lock_guard<std::mutex> lock(mountedMutex);
  return mountedPaths;
}

// Each step that waits asks wait whether to go on, and a false answer ends that step. The absolute
// path must pass SafeWord too, because UnmountAll builds a shell command from it.
bool NFSmountCmd::mount(const char* server, const char* remoteDir, const char* localPath, FILE* out,
                        bool (*wait)(const char*)) {
  uint32_t lastMiss = linuxHlpClockMs();
  const Platform& sys = *platform.load();
  // Every word below reaches the board's shell: only plain words pass.
  if (!SafeServer(server) || !SafeWord(remoteDir) || !SafeWord(localPath)) {
    Fail(out, "illegal argument");
    return false;
  }
  char absolute[4096];
  if (!File::Path::GetAbsolute(localPath, absolute, sizeof absolute) || !SafeWord(absolute)) {
    Log::Msg(Log::Warning, kNfs, "pathexpand(%s) -> %s (%s)", localPath, "failed", strerror(errno));
    Print(out, "mount '%s' from '%s:%s' failed\n", localPath, server, remoteDir);
    return false;
  }

  // 1. an interface on the server's subnet, present for more than 600 ms
  uint32_t const serverAddr = ntohl(sys.addrByName(server));
  for (;;) {
    bool found = false;
    for (int i = 1; i < 256 && !found; ++i) {
      uint32_t a = sys.addrByIndex(i);
      if (a == 0) break;
      found = a != 0xFFFFFFFFu && serverAddr != 0xFFFFFFFFu && (ntohl(a) >> 8) == (serverAddr >> 8);
    }
    uint32_t now = linuxHlpClockMs();
    if (!found) lastMiss = now;
    else if (static_cast<int32_t>(now - lastMiss) > 600) break;
    if (!wait || !wait("network")) {
      Fail(out, "netinit timeout");
      return false;
    }
  }

  // 2. the server answers
  std::string const serverText(server);
  std::string cmd = "ping -c 1 -W 1 " + serverText;
  // One ping with a 1 s timeout, repeated while wait allows.
  while (sys.run(cmd.c_str(), nullptr) != 0) {
    if (!wait || !wait(server)) {
      Fail(out, "ping timeout");
      return false;
    }
  }

  // 3. the server exports exactly one directory of that name
  std::string source;
  cmd = "showmount -e " + serverText;
  for (;;) {
    FILE* list = TempStream();
    // When the export list is read, exactly one matching line is required, or the mount fails. If
    // the list cannot be produced before wait gives up, server:remoteDir is used unchecked. In
    // both cases source may be at most 128 characters.
    if (list && sys.run(cmd.c_str(), list) == 0) {
      fflush(list);
      std::string exportDir;
      int matches = 0;
      bool const one = PickExport(list, remoteDir, &exportDir, &matches);
      fclose(list);
      if (one) source = serverText + ":" + exportDir;
      if (!one || source.size() > 128) {
        Log::Msg(Log::Warning, kNfs, "mount dir '%s' not found (%d)", remoteDir, matches);
        Print(out, "mount '%s' from '%s:%s' failed\n", localPath, server, remoteDir);
        return false;
      }
      break;
    }
    if (list) fclose(list);
    if (!wait || !wait(server)) {
      source = serverText + ":" + remoteDir;
      if (source.size() > 128) {
        Print(out, "mount '%s' from '%s:%s' failed\n", localPath, server, remoteDir);
        return false;
      }
      break;
    }
  }
  Log::Msg(Log::Info, kNfs, "mount dir '%s' found as '%s'", remoteDir, source.c_str());

  // 4. the mount point
  int r = ::mkdir(localPath, 0777);
  int e = r == 0 ? 0 : errno;
  Log::Msg((r == 0 || e == EEXIST) ? Log::Debug : Log::Warning, kNfs, "mkdir(%s) -> %d (%s)", localPath, r,
           strerror(e));

  // 5. mount
  cmd = "mount -o nolock,lookupcache=none,proto=udp,nordirplus,soft,rsize=1024,wsize=1024 -t nfs " + source +
        " " + localPath;
  int status;
  // The mount command is retried while wait allows. When it gives up, the last nonzero status is
  // the failure.
  while ((status = sys.run(cmd.c_str(), nullptr)) != 0) {
    if (!wait || !wait(source.c_str())) break;
  }
  e = status == 0 ? 0 : errno;
  Log::Msg(status == 0 ? Log::Debug : Log::Warning, kNfs, "mount(%s) -> %s (%s)", source.c_str(),
           status == 0 ? "OK" : "failed", strerror(e));
  if (status != 0) {
    Print(out, "mount '%s' from '%s:%s' failed\n", localPath, server, remoteDir);
    return false;
  }

  // 6. remembered for the reset handler
  Print(out, "mounted '%s' on '%s'\n", source.c_str(), localPath);
  {
    std::lock_guard<std::mutex> lock(mountedMutex);
    mountedPaths.push_back(absolute);
    // The path is recorded under the same lock UnmountAll takes, and the handler is installed only
    // once.
    if (!resetInstalled) resetInstalled = ResetHandlerInstall(UnmountAll, 0) != nullptr;
  }
  Log::Msg(Log::Debug, kNfs, "pathexpand(%s) -> %s (%s)", localPath, absolute, "OK");
  return true;
}

// The list is swapped out under the lock, and the commands run without it. Mounts made meanwhile
// go to a fresh list. Each path gets a lazy umount and then rmdir of its mount point. Results are
// only logged, and the argument is ignored.
void NFSmountCmd::UnmountAll(int) {
  std::vector<std::string> paths;
  {
    std::lock_guard<std::mutex> lock(mountedMutex);
    paths.swap(mountedPaths);
  }
  const Platform& sys = *platform.load();
  for (const std::string& path : paths) {
    // Lazy unmount through the board's own tool (recorded on the simulated
    // board); the path was checked to be a plain word when it was mounted.
    std::string cmd = "umount -l " + path;
    int r = sys.run(cmd.c_str(), nullptr);
    int e = r == 0 ? 0 : errno;
    Log::Msg(Log::Debug, kNfs, "umount : %s -> %d : %s", path.c_str(), r, strerror(e));
    r = rmdir(path.c_str());
    e = r == 0 ? 0 : errno;
    Log::Msg(Log::Debug, kNfs, "rmdir : %s -> %d : %s", path.c_str(), r, strerror(e));
  }
}

int NFSmountCmd::Execute(TokenList& words, FILE*, FILE* out) {
  if (words.Count() < 2) return CMD_ILLEGAL_PARAM;
  // Only the first letter of word 1 is checked, ignoring case: any word starting with 'm' mounts,
  // any word starting with 's' shows the NFS mounts.
  char const kind = static_cast<char>(tolower(static_cast<unsigned char>(words[1][0])));
  // A mount takes exactly server, remote directory and local path; any other count is
  // CMD_ILLEGAL_PARAM. shellWaits is reset so each mount gets its own 50 waits.
  if (kind == 'm' && words.Count() == 5) {
    shellWaits = 0;
    return mount(words[2], words[3], words[4], out, ShellWait) ? CMD_OK : kResFailed;
  }
  if (kind == 's') return System::Execute("df -a -t nfs --human-readable", out) ? CMD_OK : kResFailed;
  return CMD_ILLEGAL_PARAM;
}

void BatchCmdInit() {
  // The static initializer runs once, so repeated calls create no further commands. The objects
  // are not deleted here.
  static bool const created = [] {
    new CallCmd;
    new FtpCmd;
    new NFSmountCmd;
    return true;
  }();
  (void)created;
}
