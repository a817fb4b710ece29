// "reset": runs the reset-handler chain (cold, or warm with "direct").
#include <cstring>

#include "sysutil/USERCMD/reset.h"
#include "sysutil/USERCMD/stdcmds.h"

ResetCmd::ResetCmd() : UserCmd("reset", "") {}

int ResetCmd::Execute(TokenList& words, FILE*, FILE*) {
  bool direct = words.Count() > 1 && std::strcmp(words[1], "direct") == 0;
  ResetSystem(direct ? 1 : 0);
  return CMD_OK;
}

ResetCmd* ResetCmdInit() {
  static ResetCmd* const cmd = new ResetCmd;
  return cmd;
}
