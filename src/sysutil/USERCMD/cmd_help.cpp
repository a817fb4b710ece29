// "help": the command list, or the help text of one command.
#include "sysutil/USERCMD/cmd_util.h"
#include "sysutil/USERCMD/stdcmds.h"

HelpCmd::HelpCmd() : UserCmd("help", "[<command>]") {}

int HelpCmd::Execute(TokenList& words, FILE* in, FILE* out) {
  stdcmd::NullSafeStreams streams(in, out);
  if (!streams.Ok(in, out)) return CMD_OK;
  return UserCmd::PrintHelp(out, words.Count() > 1 ? words[1] : nullptr);
}

HelpCmd* HelpCmdInit() {
  static HelpCmd* const cmd = new HelpCmd;
  return cmd;
}
