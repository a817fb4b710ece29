// "call": runs batch files line by line through the shell.
#include "sysutil/USERCMD/callcmd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "OS/log.h"
#include "lib/core/lang/lang_str.h"
#include "lib/core/sys/datafile.h"
#include "lib/core/sys/directory.h"
#include "sysutil/USERCMD/cmd_util.h"
#include "sysutil/USERCMD/session.h"
#include "sysutil/USERCMD/shellline.h"

using stdcmd::Print;

namespace {

constexpr char kSub = 26;   // ends a line typed or sent by a terminal

bool IsShellBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == kSub; }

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

// Directories run by the outermost batch run of this thread (device and
// inode), so that no directory runs twice in one call however links and
// nested calls lead back to it.
thread_local std::vector<std::pair<dev_t, ino_t>>* runDirs = nullptr;

class DirectoryRecord {
 public:
  DirectoryRecord() : outermost(runDirs == nullptr) {
    if (outermost) runDirs = &dirs;
  }
  ~DirectoryRecord() {
    if (outermost) runDirs = nullptr;
  }
  DirectoryRecord(const DirectoryRecord&) = delete;
  DirectoryRecord& operator=(const DirectoryRecord&) = delete;

  // False when the directory has run before in this call; else notes it.
  static bool FirstVisit(const struct stat& st) {
    for (const auto& d : *runDirs)
      if (d.first == st.st_dev && d.second == st.st_ino) return false;
    runDirs->emplace_back(st.st_dev, st.st_ino);
    return true;
  }

 private:
  const bool outermost;
  std::vector<std::pair<dev_t, ino_t>> dirs;
};

// A symbolic link that leads to a directory.
bool IsLinkToDirectory(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISLNK(st.st_mode) && DirectoryHelper::IsDirectory(path);
}

// Opens a batch file for reading: only a regular file (never a device, a
// FIFO or a socket, whose reading may never end or never begin).
FILE* OpenBatchFile(const char* name) { return FOpenRegular(name, "r", true); }

}  // namespace

CallCmd::CallCmd() : UserCmd("call", "<bat file> ['check'] [<out file>]") {}

int CallCmd::Run(FILE* file, FILE* in, FILE* out, bool check, bool echo) {
  if (!file) return CMD_ILLEGAL_PARAM;
  // Commands always get a stream to write to, also when nothing is shown.
  FILE* devNull = nullptr;
  FILE* sink = out;
  if (!sink) {
    devNull = fopen("/dev/null", "w");
    if (!devNull) return CMD_FAILED;
    sink = devNull;
  }
  // One place for the "!" that silences a line, then the line itself.
  char buf[1 + kMaxLine + 1];
  buf[0] = '!';
  char* const line = buf + 1;
  int result = CMD_OK;
  // A session whose client has gone stops the run.
  ShellLineReader reader;
  ShellLineReader::Got got = ShellLineReader::Got::Failed;
  while (!UserCmdTask::OutputGone(out) &&
         (got = reader.Read(file, line, kMaxLine + 1)) != ShellLineReader::Got::Failed) {
    int r;
    if (got == ShellLineReader::Got::TooLong) {
      // Refused whole: no piece of a line runs as a command.
      Print(out, "%s", ShellLineReader::kTooLongText);
      r = CMD_ILLEGAL_PARAM;
    } else if (echo) {
      // A line that filled the buffer, or the last one, has no LF of its own.
      // The file's control bytes are shown escaped, its line end kept.
      size_t const len = strlen(line);
      Print(out, "%s%s", escaped_str(line, EscapeKeep::kLines).c_str(), len > 0 && line[len - 1] == '\n' ? "" : "\n");
      r = UserCmd::Do(line, in, sink);
    } else {
      // The "!" goes right before the command word, so that indented
      // lines are silenced too; lines already silenced and lines without
      // a word run as they are.
      char* p = line;
      while (IsShellBlank(*p)) ++p;
      if (*p == '\0' || *p == '!') {
        r = UserCmd::Do(line, in, sink);
      } else {
        p[-1] = '!';   // p > line: a blank is overwritten; p == line: buf[0]
        r = UserCmd::Do(p - 1, in, sink);
      }
    }
    if (out && (echo || r != CMD_OK)) fprintf(out, "($%d)\n", r);
    if (r != CMD_OK && check) {
      result = CMD_FAILED;
      break;
    }
  }
  if (devNull) fclose(devNull);
  return result;
}

int CallCmd::Run(const char* name, FILE* in, FILE* out, bool check, bool echo) {
  if (!name || !*name) {
    Print(out, "'%s' not found\n", escaped_str(name).c_str());
    return CMD_ILLEGAL_PARAM;
  }
  NestingGuard nesting;
  if (!nesting.ok) {
    Print(out, "'%s' nested too deep\n", escaped_str(name).c_str());
    return CMD_FAILED;
  }
  DirectoryRecord record;
  if (DirectoryHelper::IsMultiFile(name)) {
    struct stat st;
    if (DirectoryHelper::IsDirectory(name) && stat(name, &st) == 0 && !DirectoryRecord::FirstVisit(st)) {
      Print(out, "skipping directory '%s': called before\n", escaped_str(name).c_str());
      return CMD_OK;
    }
    DirectoryHelper files(name);
    unsigned n = files.Count();
    if (n == 0) {
      Print(out, "skipping empty directory '%s'\n", escaped_str(name).c_str());
      return CMD_OK;
    }
    int last = CMD_OK;
    for (unsigned i = 0; i < n && !UserCmdTask::OutputGone(out); ++i) {
      Print(out, "call {%u:%u} %s\n", i + 1, n, escaped_str(files[i]).c_str());
      // A link to a directory is never followed from a listing.
      if (IsLinkToDirectory(files[i])) {
        Print(out, "skipping directory link '%s'\n", escaped_str(files[i]).c_str());
        continue;
      }
      int r = Run(files[i], in, out, check, echo);
      if (r != CMD_OK) last = r;
    }
    return last;
  }
  FILE* f = OpenBatchFile(name);
  if (!f) {
    if (errno != ENOENT)
      Print(out, "'%s' cannot be read: %s\n", escaped_str(name).c_str(), CreateFailure(errno, name));
    else
      Print(out, "'%s' not found\n", escaped_str(name).c_str());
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
  bool const echo = words[0][0] != '!';
  bool check = false;
  // The output goes to a file of its own and replaces the earlier one only
  // once all of it landed (the last output word that opened is used; one
  // given up before is left as it was). An output that cannot be opened
  // leaves the output on the session and makes the call fail.
  ReplacementFile output;
  FILE* file = nullptr;
  char const* fileName = nullptr;
  bool outputRefused = false;
  for (uint32_t i = 2; i < words.Count(); ++i) {
    if (_stricmp(words[i], "check") == 0) {
      check = true;
      continue;
    }
    ReplacementFile next;
    FILE* f = next.Open(words[i], "w");
    if (!f) {
      fprintf(out, "Could not open '%s' for writing: %s\n", escaped_str(words[i]).c_str(), CreateFailure(errno, words[i]));
      outputRefused = true;
      continue;
    }
    output = std::move(next);
    file = f;
    fileName = words[i];
  }
  int r = Run(words[1], in, file ? file : out, check, echo);
  if (file) {
    // An output file that stopped taking the output (the disk full, the
    // file-size limit) stopped the run: said here and in the text log,
    // for a run nobody watches (the system dump).
    int why = 0;
    if (!output.Commit(&why)) {
      fprintf(out, "error writing '%s': %s\n", escaped_str(fileName).c_str(), strerror(why));
      Log::Msg(Log::Error, "call", "'%.60s' cannot be written: %.40s", fileName, strerror(why));
      if (r == CMD_OK) r = CMD_FAILED;
    }
  }
  if (outputRefused && r == CMD_OK) r = CMD_FAILED;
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

CallCmd* CallCmdInit() {
  static CallCmd* const cmd = new CallCmd;
  return cmd;
}
