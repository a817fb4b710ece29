// The shell command "cfg".
#include "sysutil/USERCMD/cfgcmd.h"

#include <cstdlib>
#include <cstring>

#include "OS/clock.h"
#include "lib/core/cfg/cfgdomain.h"
#include "lib/core/lang/lang_str.h"
#include "lib/core/sys/directory.h"

namespace {

constexpr int kFailed = 4;

// Directories inside directories are loaded too; a link back up the tree or
// an entry whose own name holds a wildcard would otherwise recurse for ever.
constexpr unsigned kMaxDepth = 8;

bool Same(char const* a, char const* b) { return a != nullptr && _stricmp(a, b) == 0; }

bool Load(char const* path, FILE* in, FILE* out, bool verbose, unsigned depth) {
  bool const givenPath = path != nullptr && path[0] != 0;
  if (givenPath && DirectoryHelper::IsMultiFile(path)) {
    if (depth >= kMaxDepth) {
      fprintf(out, "error opening file '%s'\n", path);
      return false;
    }
    DirectoryHelper dir(path);
    fprintf(out, "loading config directory '%s' - %u entries\n", path, dir.Count());
    bool ok = true;
    for (unsigned i = 0; i < dir.Count(); ++i)
      ok = Load(dir[i], in, out, verbose, depth + 1) && ok;
    return ok;
  }

  FILE* f = in;
  if (givenPath) {
    f = fopen(path, "r");
    if (f == nullptr) {
      fprintf(out, "error opening file '%s'\n", path);
      return false;
    }
    fprintf(out, "loading config file '%s'", path);
  } else if (f == nullptr) {
    fprintf(out, "error opening file '%s'\n", "");
    return false;
  }
  int n = CfgDomain::Scan(givenPath ? path : nullptr, f, verbose ? out : nullptr);
  fputs(" -> ", out);
  if (n < 0)
    fputs(" error\n", out);
  else
    fprintf(out, "created %d item(s)\n", n);
  if (givenPath) fclose(f);
  return n >= 0;
}

int Dump(TokenList& words, FILE* out) {
  char const* first = words.Word(2);
  if (first == nullptr) return CfgDomain::Dump(out, nullptr, nullptr, nullptr) ? CMD_OK : kFailed;
  if (CfgDomain::Find(dstr(first)) != nullptr)
    return CfgDomain::Dump(out, first, words.Word(3), words.Word(4)) ? CMD_OK : kFailed;

  FILE* f = fopen(first, "w");
  if (f == nullptr) {
    fprintf(out, "error creating file '%s'\n", first);
    return kFailed;
  }
  fprintf(out, "saving active config to '%s'\n", first);
  bool ok = CfgDomain::Dump(f, words.Word(3), words.Word(4), words.Word(5));
  if (fclose(f) != 0) ok = false;
  return ok ? CMD_OK : kFailed;
}

}  // namespace

CfgCmd::CfgCmd()
    : UserCmd("cfg", "load [<filename>] [verbose] | dump [<filename>] | status | timeout <sec>") {}

bool CfgCmd::LoadPath(char const* path, FILE* in, FILE* out, bool verbose) {
  return Load(path, in, out, verbose, 0);
}

int CfgCmd::Execute(TokenList& words, FILE* in, FILE* out) {
  char const* sub = words.Word(1);
  if (sub == nullptr) {
    fputs("missing argument\n", out);
    return kFailed;
  }
  if (Same(sub, "load")) {
    char const* path = words.Word(2);
    bool verbose = Same(words.Word(3), "verbose");
    if (path == nullptr) {
      // Without a path the configuration comes from this session's input.
      fputs("give it to me ..\n", out);
      fflush(out);
    }
    return LoadPath(path, in, out, verbose) ? CMD_OK : kFailed;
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
    if (sec == nullptr) return kFailed;
    CfgDomain::SetTimeout(linuxHlpClockMs() + static_cast<uint32_t>(atoi(sec)) * 1000u);
    return CMD_OK;
  }
  fprintf(out, "Unknown service '%s'\n", sub);
  return kFailed;
}

CfgCmd* CfgCmdInit() {
  static CfgCmd* cmd = new CfgCmd;
  return cmd;
}
