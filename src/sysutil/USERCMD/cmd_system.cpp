// "system": runs a shell line with its output on the session's stream.
#include <string>

#include "lib/core/sys/system.h"
#include "sysutil/USERCMD/cmd_util.h"
#include "sysutil/USERCMD/stdcmds.h"

systemCmd::systemCmd() : UserCmd("system", "<system commands>") {}

int systemCmd::Execute(TokenList& words, FILE* in, FILE* out) {
  stdcmd::NullSafeStreams streams(in, out);
  if (!streams.Ok(in, out)) return CMD_FAILED;
  if (words.Count() < 2) {
    ExtendedHelp(out);
    return CMD_MISSING_PARAM;
  }
  // The words are joined without touching the caller's line.
  std::string line;
  for (uint32_t i = 1; i < words.Count(); ++i) {
    if (i > 1) line += ' ';
    line += words[i];
  }
  fflush(out);
  return System::Execute(dstr(line.c_str()), out) ? CMD_OK : 4;
}

systemCmd* SystemCmdInit() {
  static systemCmd* const cmd = new systemCmd;
  return cmd;
}
