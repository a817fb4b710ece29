// The standard command set, created once at start-up.
#include <mutex>

#include "sysutil/USERCMD/stdcmds.h"

#if __has_include("sysutil/USERCMD/batch.h")
#include "sysutil/USERCMD/batch.h"
#define ZEL_HAVE_BATCH_CMDS 1
#endif

void StandardCmdInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    new TaskCmd;
    new MemoryCmd;
    new VersionCmd;
    new BaudRateCmd;
    new HelpCmd;
    new RepeatCmd;
    new SleepCmd;
    new ConsoleCmd;
    new RtcCmd;
    new ResetCmd;
    new systemCmd;
    new QuitCmd;
#ifdef ZEL_HAVE_BATCH_CMDS
    // call, ft and nfs.
    BatchCmdInit();
#endif
  });
}
