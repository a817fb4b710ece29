// "sleep": sleeps a given or a random time.
#include <cstdlib>
#include <cstring>

#include "OS/clock.h"
#include "sysutil/USERCMD/cmdarg.h"
#include "sysutil/USERCMD/stdcmds.h"

SleepCmd::SleepCmd() : UserCmd("sleep", "<ms> | 'rand'") {}

int SleepCmd::Execute(TokenList& words, FILE*, FILE* out) {
  if (words.Count() < 2) {
    if (out) fputs("Usage: sleep <ms>\n", out);
    return CMD_MISSING_PARAM;
  }
  char const* arg = words[1];
  if (std::strcmp(arg, "rand") == 0) {
    unsigned seed = linuxHlpClockMs();
    long ms = rand_r(&seed) % 10000;
    if (out) {
      fprintf(out, "Sleeping %ld ms\n", ms);
      fflush(out);
    }
    linuxHlpSleep(static_cast<unsigned>(ms));
    return CMD_OK;
  }
  // A sleep is a 32-bit ms count; all ones would mean "for ever".
  int64_t ms = 0;
  if (!cmdarg::Whole(out, arg, 0, 0xFFFFFFFELL, &ms)) return CMD_ILLEGAL_PARAM;
  linuxHlpSleep(static_cast<unsigned>(ms));
  return CMD_OK;
}

SleepCmd* SleepCmdInit() {
  static SleepCmd* const cmd = new SleepCmd;
  return cmd;
}
