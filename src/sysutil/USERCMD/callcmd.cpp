// "call": runs batch files line by line through the shell.
#include "sysutil/USERCMD/callcmd.h"

#include <cstring>

#include "lib/core/lang/lang_str.h"
#include "lib/core/sys/directory.h"
#include "sysutil/USERCMD/cmd_util.h"

using stdcmd::kResFailed;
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

}  // namespace

CallCmd::CallCmd() : UserCmd("call", "<bat file> ['check'] [<out file>]") {}

int CallCmd::Run(FILE* file, FILE* in, FILE* out, bool check, bool echo) {
  if (!file) return CMD_ILLEGAL_PARAM;
  // Commands always get a stream to write to, also when nothing is shown.
  FILE* devNull = nullptr;
  FILE* sink = out;
  if (!sink) {
    devNull = fopen("/dev/null", "w");
    if (!devNull) return kResFailed;
    sink = devNull;
  }
  // One place for the "!" that silences a line, then the line itself.
  char buf[1 + kMaxLine + 1];
  buf[0] = '!';
  char* const line = buf + 1;
  int result = CMD_OK;
  while (fgets(line, kMaxLine + 1, file)) {
    int r;
    if (echo) {
      Print(out, "%s", line);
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
  NestingGuard nesting;
  if (!nesting.ok) {
    Print(out, "'%s' nested too deep\n", name);
    return kResFailed;
  }
  if (DirectoryHelper::IsMultiFile(name)) {
    DirectoryHelper files(name);
    unsigned n = files.Count();
    if (n == 0) {
      Print(out, "skipping empty directory '%s'\n", name);
      return CMD_OK;
    }
    int last = CMD_OK;
    for (unsigned i = 0; i < n; ++i) {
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
  bool const echo = words[0][0] != '!';
  bool check = false;
  FILE* file = nullptr;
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

CallCmd* CallCmdInit() {
  static CallCmd* const cmd = new CallCmd;
  return cmd;
}
