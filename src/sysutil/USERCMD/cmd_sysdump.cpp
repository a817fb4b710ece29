// "sysdump": runs the batch file "sysdump.bat" into numbered log files, on
// request or when a chosen error event is posted.
#include <cstdlib>
#include <cstring>

#include "OS/clock.h"
#include "sysutil/USERCMD/cmdarg.h"
#include "sysutil/USERCMD/cmd_util.h"
#include "sysutil/USERCMD/stdcmds.h"

SysDumpCmd::SysDumpCmd(const char* word)
    : UserCmd(word, "run | trigger | cfg | clear"),
      AlarmJob(AlarmJobPriLo, "SysDumpCmd"),
      ElogSubscriber(ElogSubscriber::Deferred{}),
      earliest(linuxHlpClockMs()) {
  Subscribe();
}

SysDumpCmd::~SysDumpCmd() {
  Unsubscribe();
  Cancel(0);
}

void SysDumpCmd::Notify(uint32_t, int module, int type, int code, int, TagVaList*) {
  int const t = trigger.load();
  if (t == 0 || type != Elog::error) return;
  if (static_cast<int64_t>(module) * 10000 + code == t) Set(linuxHlpClockMs());
}

void SysDumpCmd::StartJob() {
  int const index = fileIndex.load();
  if (index < maxFiles.load() && static_cast<int32_t>(linuxHlpClockMs() - earliest.load()) > 0) {
    char line[64];
    snprintf(line, sizeof line, "call sysdump.bat sysdump%i.log", index);
    fileIndex.store(index + 1);
    RunLine(line);
  }
  earliest.store(linuxHlpClockMs() + kMinIntervalMs);
}

void SysDumpCmd::RunLine(char* line) {
  // The batch output goes to the log file named in the line; everything
  // else (and the output of the batch's commands should the log file not
  // open) goes nowhere.
  FILE* in = nullptr;
  FILE* out = nullptr;
  stdcmd::NullSafeStreams streams(in, out);
  UserCmd::Do(line, in, out);
}

void SysDumpCmd::ExtendedHelp(FILE* out) {
  fputs("ex. of usage:\n", out);
  fputs("sysdump run - Run sysdump.bat file immediately\n", out);
  fputs("sysdump trigger elog 133250 - Set up trigger on elog 133250\n", out);
  fputs("sysdump cfg maxfiles - Set maximum number of log files\n", out);
  fputs("sysdump clear - Reset log file index\n", out);
  fputs("sysdump clear trigger - Clear trigger\n", out);
}

int SysDumpCmd::Execute(TokenList& words, FILE* in, FILE* out) {
  stdcmd::NullSafeStreams streams(in, out);
  if (!streams.Ok(in, out)) return CMD_OK;
  uint32_t const n = words.Count();
  char const* sub = n > 1 ? words[1] : "";
  if (std::strcmp(sub, "run") == 0) {
    fputs("Run sysdump.bat file immediately\n", out);
    Set(linuxHlpClockMs());
    return CMD_OK;
  }
  if (std::strcmp(sub, "clear") == 0) {
    if (n > 2 && std::strcmp(words[2], "trigger") == 0) {
      trigger.store(0);
      fputs("Clear trigger\n", out);
    } else {
      fileIndex.store(0);
      fputs("Reset log file index\n", out);
    }
    return CMD_OK;
  }
  bool const isTrigger = std::strcmp(sub, "trigger") == 0;
  if ((isTrigger || std::strcmp(sub, "cfg") == 0) && n >= 4) {
    if (isTrigger && std::strcmp(words[2], "elog") == 0) {
      int t = 0;
      if (!cmdarg::Whole(out, words[3], &t)) return CMD_ILLEGAL_PARAM;
      trigger.store(t);
      fprintf(out, "Trigger set up on elog %i\n", trigger.load());
      return CMD_OK;
    }
    if (!isTrigger && std::strcmp(words[2], "maxfiles") == 0) {
      int m = 0;
      if (!cmdarg::Whole(out, words[3], &m, 0, INT32_MAX)) return CMD_ILLEGAL_PARAM;
      maxFiles.store(m);
      fprintf(out, "Maximum number of files set to %i\n", maxFiles.load());
      return CMD_OK;
    }
    fputs("Invalid arguments\n", out);
    return CMD_ILLEGAL_PARAM;
  }
  // "trigger" and "cfg" without their two words lack them; any other word
  // is none of the sub-commands.
  if (n > 1 && !isTrigger && std::strcmp(sub, "cfg") != 0) return stdcmd::Unknown(out, sub);
  fputs("Missing arguments\n", out);
  return CMD_MISSING_PARAM;
}

SysDumpCmd* SysDumpCmdInit() {
  static SysDumpCmd* const cmd = new SysDumpCmd;
  return cmd;
}
