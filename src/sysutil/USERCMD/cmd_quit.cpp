// "quit": drives the outputs safe through the exit-handler chain and ends the
// process.
#include <cstdlib>
#include <unistd.h>

#include "OS/exchandler.h"
#include "sysutil/USERCMD/cmdarg.h"
#include "sysutil/USERCMD/stdcmds.h"

QuitCmd::QuitCmd() : UserCmd("quit", "[<exit_code>] [cleanup]") {}

int QuitCmd::Execute(TokenList& words, FILE*, FILE* out) {
  int code = 0;
  if (words.Count() > 1 && !cmdarg::Whole(out, words[1], &code)) return CMD_ILLEGAL_PARAM;
  bool cleanup = words.Count() > 2;
  if (out) fflush(out);
  linuxExceptionHandler(nullptr);
  if (cleanup) std::exit(code);
  fflush(stdout);
  _exit(code);
}

QuitCmd* QuitCmdInit() {
  static QuitCmd* const cmd = new QuitCmd;
  return cmd;
}
