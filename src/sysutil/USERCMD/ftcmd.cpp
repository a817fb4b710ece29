// "ft": the shell's file tool: listing, working directory, text and
// uuencoded transfers, copies and removal.
#include "sysutil/USERCMD/ftcmd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "OS/platform/platform.h"
#include "lib/core/lang/lang_str.h"
#include "lib/core/sys/directory.h"
#include "lib/core/sys/datafile.h"
#include "lib/core/sys/file.h"
#include "lib/core/sys/zel_assert.h"
#include "sysutil/USERCMD/cmd_util.h"
#include "sysutil/USERCMD/sed.h"
#include "sysutil/USERCMD/session.h"
#include "sysutil/USERCMD/uucode.h"
#include "sysutil/USERCMD/cmdarg.h"

using stdcmd::Print;

namespace {

constexpr char kSub = 26;   // ends a text transfer
constexpr char kEsc = 27;   // the next character is sent as its code + 64

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The working directory, or "" when it cannot be read.
std::string WorkingDirectory() {
  char buf[4096];
  return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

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

// The name is shown whole, so that it can be typed back: a long one widens
// its line.
void PrintEntry(FILE* out, const searchData& d) {
  bool const dir = d.attrib == kFindDirectory;
  fprintf(out, "%-16s ", escaped_str(d.name).c_str());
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

std::atomic<FtpCmd::DeviceLister> deviceLister{nullptr};

// Mounts of the device file system: with statistics of each mount point, or
// as directories.
void ListDevices(FILE* out, bool stats) {
  FtpCmd::DeviceLister lister = deviceLister.load();
  if (!lister) return;
  constexpr unsigned kMax = 32;
  FtpCmd::Device devices[kMax];
  unsigned n = std::min(lister(devices, kMax), kMax);
  for (unsigned i = 0; i < n; ++i) {
    const char* name = devices[i].name ? devices[i].name : "";
    struct statfs st;
    if (!stats) {
      fprintf(out, "%-16s <dir> %8u\n", escaped_str(name).c_str(), 0u);
    } else if (devices[i].mountPath && statfs(devices[i].mountPath, &st) == 0) {
      fprintf(out, "%-16s [fs : %s] [block_size %d] [blocks_total %d] [blocks_free %d] [files_total %d]\n", escaped_str(name).c_str(),
              statfs_name_get(&st), static_cast<int>(st.f_bsize), static_cast<int>(st.f_blocks),
              static_cast<int>(st.f_bfree), static_cast<int>(st.f_files));
    } else {
      fprintf(out, "%-16s <dev>\n", escaped_str(name).c_str());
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
  if (h < 0) {
    fputs(errno == EINVAL ? "path not found\n" : "no files found\n", out);
    return CMD_OK;
  }
  unsigned long total = 0;
  do {
    if (data.name[0] == '.') continue;
    PrintEntry(out, data);
    total += data.size;
  } while (!UserCmdTask::OutputGone(out) && _findnext(h, &data) == 0);
  _findclose(h);
  fprintf(out, "   total %lu bytes\n", total);
  return CMD_OK;
}

int FtGet(const char* name, FILE* out) {
  // A regular file only: a FIFO or a device may never give its end.
  FILE* f = FOpenRegular(name, "rb", true);
  if (!f) {
    if (errno == ENOENT)
      fprintf(out, "file '%s' not found\n", escaped_str(name).c_str());
    else
      fprintf(out, "file '%s' cannot be read: %s\n", escaped_str(name).c_str(), CreateFailure(errno, name));
    return CMD_ILLEGAL_PARAM;
  }
  char buf[255];
  size_t n;
  bool lost = false;
  // The file's control bytes, DEL and bytes above 7E are shown escaped, its
  // line ends and TABs kept: a text comes as it is, and no file steers the
  // terminal (a file of any bytes goes whole with "ft getbin").
  while (!lost && (n = fread(buf, 1, sizeof buf, f)) > 0)
    lost = !put_escaped(out, buf, n, EscapeKeep::kLines) || UserCmdTask::OutputGone(out);
  int r = ferror(f) || lost ? CMD_FAILED : CMD_OK;
  fclose(f);
  return r;
}

// How the text of a transfer was read.
struct TextRead {
  bool readError = false;
  bool writeError = false;
  int writeErrno = 0;   // why the first write failed
};

// Reads a transferred text up to SUB or the end of the input: ESC sends the
// next character as its code + 64 (so control characters and SUB itself
// can be sent). Each character goes to f when f is given and no write
// failed before; without f the text is read and dropped.
TextRead ReadText(FILE* in, FILE* f) {
  TextRead r;
  for (;;) {
    int c = in ? fgetc(in) : EOF;
    if (c == EOF) {
      r.readError = !in || ferror(in);
      break;
    }
    if (c == kSub) break;
    if (c == kEsc) {
      c = fgetc(in);
      if (c == EOF) {
        r.readError = ferror(in) != 0;
        break;
      }
      c = (c - 64) & 0xFF;
    }
    if (f && !r.writeError && fputc(c, f) == EOF) {
      r.writeErrno = errno;
      r.writeError = true;
      CheckErrno(!r.writeError);
    }
  }
  return r;
}

// Receives a text file (ReadText).
// The file replaces one of that name only once all of it landed: a
// transfer that fails leaves the earlier file as it was. The text is read
// to its end whatever becomes of the file (one that cannot be made, a write
// that fails, no name given), so that none of it is taken for commands.
int FtPut(const char* name, FILE* in, FILE* out) {
  if (!name) {
    fputs("no filename given\n", out);
    fflush(out);
    ReadText(in, nullptr);
    return CMD_MISSING_PARAM;
  }
  ReplacementFile file;
  FILE* f = file.Open(name, "w");
  int const openErrno = f ? 0 : errno;
  TextRead r = ReadText(in, f);
  if (!f) {
    fprintf(out, "error creating '%s': %s\n", escaped_str(name).c_str(), CreateFailure(openErrno, name));
    return CMD_FAILED;
  }
  // A transfer that failed is not committed: the file goes with `file`.
  int why = 0;
  if (!r.readError && !r.writeError && !file.Commit(&why)) {
    r.writeErrno = why;
    r.writeError = true;
    CheckErrno(!r.writeError);
  }
  if (r.readError) {
    Check(!r.readError);
    fputs("stream read error\n", out);
    return CMD_STREAM_FAILED;
  }
  if (r.writeError) {
    fprintf(out, "file write error: %s\n", strerror(r.writeErrno));
    return CMD_SYSTEM_FAILED;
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
        if (e->d_name[0] == '.' || !wildcmpnc(namePattern, e->d_name)) continue;
        found.push_back(prefix + e->d_name);
      }
      closedir(d);
    }
  }
  if (found.empty()) {
    fprintf(out, "file '%s' not found\n", escaped_str(pattern).c_str());
    return CMD_ILLEGAL_PARAM;
  }
  std::sort(found.begin(), found.end(),
            [](const std::string& a, const std::string& b) { return _stricmp(a.c_str(), b.c_str()) < 0; });
  int deleted = 0;
  for (const std::string& path : found) {
    if (unlink(path.c_str()) == 0) {
      fprintf(out, "%s deleted\n", escaped_str(path.c_str()).c_str());
      ++deleted;
    } else {
      fprintf(out, "error deleting %s\n", escaped_str(path.c_str()).c_str());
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
  if (mkdir(dir, kDataDirMode) != 0) {
    int e = errno;
    fprintf(out, "mkdir(%s) failed : %s (%d)\n", escaped_str(dir).c_str(), strerror(e), e);
    return CMD_FAILED;
  }
  return CMD_OK;
}

// Removes everything inside dir; symbolic links are removed, never
// followed.
int RemoveContents(const char* dir, FILE* out) {
  DIR* d = opendir(dir);
  if (!d) {
    fprintf(out, "search failed - '%s'\n", escaped_str(dir).c_str());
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
      fprintf(out, "path too long - '%s'\n", escaped_str(dir).c_str());
      return CMD_ILLEGAL_PARAM;
    }
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
      int r = RemoveContents(path, out);
      if (r != CMD_OK) return r;
      if (rmdir(path) != 0) {
        int e = errno;
        fprintf(out, "rmdir(%s) failed : %s (%d)\n", escaped_str(path).c_str(), strerror(e), e);
        return CMD_RMDIR_FAILED;
      }
    } else if (unlink(path) != 0) {
      fprintf(out, "error deleting file '%s'\n", escaped_str(path).c_str());
      return CMD_DELETE_FAILED;
    }
  }
  return CMD_OK;
}

int FtRmdir(const char* dir, bool contents, FILE* out) {
  if (!dir) {
    fputs("directory not given\n", out);
    return CMD_MISSING_PARAM;
  }
  if (contents) {
    int r = RemoveContents(dir, out);
    if (r != CMD_OK) return r;
  }
  if (rmdir(dir) != 0) {
    int e = errno;
    fprintf(out, "rmdir(%s) failed : %s (%d)\n", escaped_str(dir).c_str(), strerror(e), e);
    return CMD_RMDIR_FAILED;
  }
  return CMD_OK;
}

int CopyTree(const char* from, const char* to, FILE* out) {
  if (mkdir(to, kDataDirMode) != 0 && errno != EEXIST) {
    int e = errno;
    fprintf(out, "mkdir(%s) failed : %s (%d)\n", escaped_str(to).c_str(), strerror(e), e);
    return CMD_FAILED;
  }
  DIR* d = opendir(from);
  if (!d) {
    fprintf(out, "search failed - '%s'\n", escaped_str(from).c_str());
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
      fprintf(out, "path too long - '%s'\n", escaped_str(name.c_str()).c_str());
      return CMD_FAILED;
    }
    if (DirectoryHelper::IsDirectory(source)) {
      int r = CopyTree(source, target, out);
      if (r != CMD_OK) return r;
    } else if (sed(source, target, nullptr, nullptr, out) != 0) {
      return CMD_FAILED;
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

int FtpCmd::WriteTest(const char* dir, FILE* out, bool (*wait)(const char*)) {
  if (!dir) dir = "";
  Print(out, "testing directory : '%s'", escaped_str(dir).c_str());
  size_t len = strlen(dir);
  char name[81];
  bool const plain = len == 0 || dir[len - 1] == '/';
  int n = snprintf(name, sizeof name, plain ? "%s~tmp.tmp" : "%s/~tmp.tmp", dir);
  bool const fits = n > 0 && static_cast<size_t>(n) < sizeof name;
  for (;;) {
    if (fits) {
      if (FILE* f = FOpenNoFollow(name, "w")) {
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
  return CMD_WRITE_TEST_FAILED;
}

int FtpCmd::cwdir(const char* dir, FILE* out, bool (*wait)(const char*)) {
  int result = CMD_OK;
  if (dir && *dir) {
    if (wait && WriteTest(dir, out, wait) != CMD_OK) {
      Print(out, "working directory is now :\n - %s\n", escaped_str(WorkingDirectory().c_str()).c_str());
      return CMD_WRITE_TEST_FAILED;
    }
    if (chdir(dir) != 0) result = CMD_FAILED;
  }
  Print(out, "working directory is now :\n - %s\n", escaped_str(WorkingDirectory().c_str()).c_str());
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

  // (A put without a name still takes its text: FtPut.)
  if (is("get") || is("del") || is("getbin")) {
    if (!arg) {
      fputs("no filename given\n", out);
      return CMD_MISSING_PARAM;
    }
  }
  if (is("f2erase")) {
    char device[16];
    std::string cwd = WorkingDirectory();
    snprintf(device, sizeof device, "%s", cwd.c_str());
    return eraser.load()(out, device, 0);
  }
  if (is("format")) {
    int recover = 0;
    if (arg2 != nullptr && !cmdarg::Whole(out, arg2, &recover)) return CMD_ILLEGAL_PARAM;
    return ftp_format_cmd(out, words.Count() > 2 ? words[2] : nullptr, recover);
  }
  if (is("dir")) return FtDir(arg, out);
  if (is("cwd")) return cwdir(arg, out, nullptr);
  if (is("twd")) return WriteTest(arg ? arg : ".", out, nullptr);
  if (is("get")) return FtGet(arg, out);
  if (is("put")) return FtPut(arg, in, out);
  if (is("del")) return FtDel(arg, out);
  if (is("getbin")) return uuencode(arg, out, out, nullptr) == 0 ? CMD_OK : CMD_UU_FAILED;
  if (is("putbin")) {
    fputs("give it to me ..\n", out);
    fflush(out);
    bool const echoOff = in && fsetecho(in, false) == 0;
    if (echoOff) UserCmdTask::TerminalChanged();
    int r = uudecode(in, "", out);
    if (echoOff) fsetecho(in, true);
    return r == 0 ? CMD_OK : CMD_UU_FAILED;
  }
  if (is("cpy")) {
    const char* find = words.Count() > 4 ? words[4] : nullptr;
    const char* replace = words.Count() > 5 ? words[5] : nullptr;
    return sed(arg, arg2, find, replace, out) == 0 ? CMD_OK : CMD_FAILED;
  }
  if (is("xcpy")) return FtXcpy(arg, arg2, out);
  if (is("mkdir")) return FtMkdir(arg, out);
  if (is("rmdir")) return FtRmdir(arg, arg2 != nullptr, out);
  fprintf(out, "unknown command '%s'\n", escaped_str(action).c_str());
  return CMD_ILLEGAL_PARAM;
}

int ftp_format_cmd(FILE* out, char* device, int recover) {
  if (!device || !*device) return CMD_FAILED;
  Print(out, "%s disk '%s'\n", recover ? "reclaiming lost space on" : "formatting", escaped_str(device).c_str());
  int fd = open(device, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    Print(out, "error opening '%s'\n", escaped_str(device).c_str());
    return CMD_FAILED;
  }
  int answer = zelplat::DriverCall(fd, zelplat::DriverRequest::FormatDisk, static_cast<long>(recover));
  close(fd);
  if (answer < 0) {
    Print(out, "format failed\n");
    return CMD_SYSTEM_FAILED;
  }
  if (recover) {
    Print(out, "%d fragments recovered\n", answer);
    return CMD_OK;
  }
  return answer == 0 ? CMD_OK : CMD_SYSTEM_FAILED;
}

FtpCmd* FtpCmdInit() {
  static FtpCmd* const cmd = new FtpCmd;
  return cmd;
}
