// The shell command "cfg".
#include "sysutil/USERCMD/cfgcmd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "OS/clock.h"
#include "lib/core/cfg/cfgdomain.h"
#include "lib/core/lang/lang_str.h"
#include "lib/core/sys/datafile.h"
#include "lib/core/sys/directory.h"
#include "sysutil/USERCMD/cmdarg.h"

namespace {


// Directories inside directories are loaded too. A directory is entered at
// most once per load (by device and inode), and a listed entry that is a
// link to a directory is not followed, so links cannot make a load go round;
// the depth still bounds a deep tree.
constexpr unsigned kMaxDepth = 8;

bool Same(char const* a, char const* b) { return a != nullptr && _stricmp(a, b) == 0; }

// The directories one load has entered.
using Entered = std::vector<std::pair<dev_t, ino_t>>;

// The directory a multi-file path lists: the path itself, or for a pattern
// the text before its last separator ("." when there is none).
std::string ListedDirectory(char const* path) {
  if (strpbrk(path, "*?") == nullptr) return path;
  char const* sep = nullptr;
  for (char const* p = path; *p != 0; ++p)
    if (*p == '/' || *p == '\\') sep = p;
  if (sep == nullptr) return ".";
  return std::string(path, static_cast<size_t>(sep - path));
}

// True when the directory was not entered before in this load; it counts as
// entered from now on.
bool Enter(char const* path, Entered* entered) {
  struct stat st {};
  if (stat(ListedDirectory(path).c_str(), &st) != 0) return true;   // the listing finds nothing
  for (auto const& e : *entered)
    if (e.first == st.st_dev && e.second == st.st_ino) return false;
  entered->emplace_back(st.st_dev, st.st_ino);
  return true;
}

// A listed entry that is a symbolic link to a directory.
bool IsLinkToDirectory(char const* path) {
  struct stat st {};
  return lstat(path, &st) == 0 && S_ISLNK(st.st_mode) && DirectoryHelper::IsDirectory(path);
}

// Opens a configuration file for reading; null when it cannot be opened or
// is not a regular file (a device, a FIFO or a socket, whose input may
// never end or never come; the opening itself never waits).
FILE* OpenLoadable(char const* path) { return FOpenRegular(path, "r", true); }

// Runs fill(stream) into a buffer, then shows what it wrote on out with its
// control bytes, DEL and bytes above 7E escaped (line ends kept): a
// configuration's texts never reach a terminal raw. False when fill
// failed or out refused.
template <class Fill>
bool ShowEscaped(FILE* out, Fill fill) {
  char* text = nullptr;
  size_t len = 0;
  FILE* mem = open_memstream(&text, &len);
  if (mem == nullptr) return false;
  bool const ok = fill(mem);
  bool const closed = fclose(mem) == 0;
  bool const shown = closed && put_escaped(out, text, len, EscapeKeep::kLines);
  free(text);
  return ok && shown;
}

bool Load(char const* path, FILE* in, FILE* out, bool verbose, unsigned depth, Entered* entered) {
  bool const givenPath = path != nullptr && path[0] != 0;
  if (givenPath && depth > 0 && IsLinkToDirectory(path)) {
    fprintf(out, "error opening file '%s'\n", escaped_str(path).c_str());
    return false;
  }
  if (givenPath && DirectoryHelper::IsMultiFile(path)) {
    if (depth >= kMaxDepth || !Enter(path, entered)) {
      fprintf(out, "error opening file '%s'\n", escaped_str(path).c_str());
      return false;
    }
    DirectoryHelper dir(path);
    fprintf(out, "loading config directory '%s' - %u entries\n", escaped_str(path).c_str(), dir.Count());
    bool ok = true;
    for (unsigned i = 0; i < dir.Count(); ++i)
      ok = Load(dir[i], in, out, verbose, depth + 1, entered) && ok;
    return ok;
  }

  FILE* f = in;
  if (givenPath) {
    f = OpenLoadable(path);
    if (f == nullptr) {
      if (errno != ENOENT)
        fprintf(out, "error opening file '%s': %s\n", escaped_str(path).c_str(), CreateFailure(errno, path));
      else
        fprintf(out, "error opening file '%s'\n", escaped_str(path).c_str());
      return false;
    }
    fprintf(out, "loading config file '%s'", escaped_str(path).c_str());
  } else if (f == nullptr) {
    fprintf(out, "error opening file '%s'\n", "");
    return false;
  }
  CfgDomain::Input input = CfgDomain::Input::Read;
  std::vector<std::string> messages;
  int n = -1;
  if (verbose)
    ShowEscaped(out, [&](FILE* echo) {
      n = CfgDomain::Scan(givenPath ? path : nullptr, f, echo, &input, &messages);
      return true;
    });
  else
    n = CfgDomain::Scan(givenPath ? path : nullptr, f, nullptr, &input, &messages);
  // What went wrong, one line per message of the load, before its result;
  // the result line then names the file again.
  if (!messages.empty()) {
    if (givenPath && !verbose) fputs("\n", out);
    for (std::string const& m : messages) fprintf(out, "%s\n", m.c_str());
    if (givenPath) fprintf(out, "loading config file '%s'", escaped_str(path).c_str());
  }
  fputs(" -> ", out);
  if (input == CfgDomain::Input::TooBig)
    fputs("file too big\n", out);
  else if (n < 0)
    fputs(" error\n", out);
  else
    fprintf(out, "created %d item(s)\n", n);
  if (givenPath) fclose(f);
  return n >= 0;
}

// Why a dump of domain (and type) cannot be made, printed on out; false
// when both are known. A domain or type given in another case is the same.
bool RefuseDump(char const* domain, char const* type, FILE* out) {
  if (domain == nullptr || domain[0] == 0) return false;
  CfgDomain* d = CfgDomain::Find(dstr(domain));
  if (d == nullptr) {
    fprintf(out, "unknown configuration domain '%s'\n", escaped_str(domain).c_str());
    return true;
  }
  if (type != nullptr && type[0] != 0 && d->FindType(dstr(type)) == nullptr) {
    fprintf(out, "unknown type '%s' in domain '%s'\n", escaped_str(type).c_str(), escaped_str(domain).c_str());
    return true;
  }
  return false;
}

// What a dump of a known domain and type that failed could not find.
void SayDumpFailed(char const* type, char const* instance, FILE* out) {
  if (instance != nullptr && instance[0] != 0)
    fprintf(out, "no '%s' named '%s' to dump\n", escaped_str(type).c_str(), escaped_str(instance).c_str());
  else
    fputs("the configuration could not be dumped\n", out);
}

int Dump(TokenList& words, FILE* out) {
  char const* first = words.Word(2);
  // On the terminal, the configuration's texts are shown escaped.
  if (first == nullptr)
    return ShowEscaped(out, [](FILE* f) { return CfgDomain::Dump(f, nullptr, nullptr, nullptr); }) ? CMD_OK
                                                                                                   : CMD_FAILED;
  if (CfgDomain::Find(dstr(first)) != nullptr) {
    if (RefuseDump(first, words.Word(3), out)) return CMD_ILLEGAL_PARAM;
    if (ShowEscaped(out, [&](FILE* f) { return CfgDomain::Dump(f, first, words.Word(3), words.Word(4)); }))
      return CMD_OK;
    SayDumpFailed(words.Word(3), words.Word(4), out);
    return CMD_FAILED;
  }

  // What is asked for is checked first: a dump that cannot be made opens
  // no file.
  if (RefuseDump(words.Word(3), words.Word(4), out)) return CMD_ILLEGAL_PARAM;
  // The dump goes to a file of its own and replaces the earlier one only
  // once all of it landed: a node is never left with a piece, nor with no
  // configuration at all, when the write fails. A link planted under the
  // name is not followed.
  ReplacementFile file;
  FILE* f = file.Open(first, "w");
  if (f == nullptr) {
    fprintf(out, "error creating file '%s': %s\n", escaped_str(first).c_str(), CreateFailure(errno, first));
    return CMD_FAILED;
  }
  fprintf(out, "saving active config to '%s'\n", escaped_str(first).c_str());
  // A dump that could not be made (an instance that is not there) leaves
  // the earlier file as it was; one whose write failed says why below.
  if (!CfgDomain::Dump(f, words.Word(3), words.Word(4), words.Word(5)) && !ferror(f)) {
    file.Drop();
    SayDumpFailed(words.Word(4), words.Word(5), out);
    return CMD_FAILED;
  }
  int why = 0;
  if (!file.Commit(&why)) {
    fprintf(out, "error writing file '%s': %s\n", escaped_str(first).c_str(), strerror(why));
    return CMD_FAILED;
  }
  return CMD_OK;
}

}  // namespace

CfgCmd::CfgCmd()
    : UserCmd("cfg", "load [<filename>] [verbose] | dump [<filename>] | status | timeout <sec>") {}

bool CfgCmd::LoadPath(char const* path, FILE* in, FILE* out, bool verbose) {
  Entered entered;
  return Load(path, in, out, verbose, 0, &entered);
}

int CfgCmd::Execute(TokenList& words, FILE* in, FILE* out) {
  char const* sub = words.Word(1);
  if (sub == nullptr) {
    fputs("missing argument\n", out);
    return CMD_FAILED;
  }
  if (Same(sub, "load")) {
    char const* path = words.Word(2);
    bool verbose = Same(words.Word(3), "verbose");
    if (path == nullptr) {
      // Without a path the configuration comes from this session's input.
      fputs("give it to me ..\n", out);
      fflush(out);
    }
    return LoadPath(path, in, out, verbose) ? CMD_OK : CMD_FAILED;
  }
  if (Same(sub, "dump")) return Dump(words, out);
  if (Same(sub, "status")) {
    if (CfgDomain::IsLoading()) {
      fputs("load in progress\n", out);
    } else {
      CfgDomain::History h = CfgDomain::LoadHistory();
      fprintf(out, "success cfg loads = %u\n", h.success);
      fprintf(out, "failure cfg loads = %u\n", h.failed);
      fprintf(out, "cfg items created = %u\n", h.created);
    }
    return CMD_OK;
  }
  if (Same(sub, "timeout")) {
    char const* sec = words.Word(2);
    if (sec == nullptr) return CMD_FAILED;
    // Deadlines are compared by the sign of a 32-bit ms difference.
    int64_t s = 0;
    if (!cmdarg::Whole(out, sec, 0, INT32_MAX / 1000, &s)) return CMD_FAILED;
    CfgDomain::SetTimeout(linuxHlpClockMs() + static_cast<uint32_t>(s) * 1000u);
    return CMD_OK;
  }
  fprintf(out, "Unknown service '%s'\n", escaped_str(sub).c_str());
  return CMD_FAILED;
}

CfgCmd* CfgCmdInit() {
  static CfgCmd* cmd = new CfgCmd;
  return cmd;
}
