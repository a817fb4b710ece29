// The start-up list of the shell commands.
#include "sysutil/USERCMD/stdcmds.h"

#include "sysutil/USERCMD/callcmd.h"
#include "sysutil/USERCMD/cfgcmd.h"
#include "sysutil/USERCMD/ftcmd.h"
#include "sysutil/USERCMD/nfscmd.h"

// Each Init creates its command only on its first call, so repeating this list registers nothing
// twice.
void StandardCmdInit() {
  TaskCmdInit();
  MemoryCmdInit();
  VersionCmdInit();
  BaudRateCmdInit();
  HelpCmdInit();
  RepeatCmdInit();
  SleepCmdInit();
  ConsoleCmdInit();
  RtcCmdInit();
  ResetCmdInit();
  SystemCmdInit();
  QuitCmdInit();
  CallCmdInit();
  FtpCmdInit();
  NFSmountCmdInit();
}

// ip is created before the standard set, eula and sysdump after it.
void ShellCmdInit() {
  IpCmdInit();
  StandardCmdInit();
  EulaCmdInit();
  SysDumpCmdInit();
}
