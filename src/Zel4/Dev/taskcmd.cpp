// "zel task": the domain tasks' timing statistics.
#include "Zel4/Dev/taskcmd.h"

#include <cstdint>

#include "OS/threads.h"
#include "Zel4/Dev/zeltasks.h"
#include "lib/core/lang/lang_str.h"
#include "sysutil/USERCMD/cmd_util.h"

namespace {

// Prints one duration with fewer decimals as it grows, keeping the column width: 4.2 prints "
// 4.200", 42.5 prints " 42.50" and 425 prints " 425.0"; from 1000 on only whole milliseconds are
// printed.
void PutMs(double ms, FILE* out) {
  if (ms < 10.0)
    fprintf(out, " %5.3f", ms);
  else if (ms < 100.0)
    fprintf(out, " %5.2f", ms);
  else if (ms < 1000.0)
    fprintf(out, " %5.1f", ms);
  else
    fprintf(out, "  %4.1u", static_cast<unsigned>(ms));
  fputs(" ms\n", out);
}

}  // namespace

StatCmd::StatCmd() : ZelCmd("task", "task [clear] - show key task statistics") {}

int StatCmd::Execute(TokenList& words, FILE*, FILE* out) {
  const char* w = words.Word(2);
  // Only "clear", in any letter case, resets the statistics; any other word is reported as
  // unknown.
  if (w != nullptr && _stricmp(w, "clear") == 0) {
    ZelTask::ClearStat();
    fputs("statistics cleared\n", out);
    return 0;
  }
  if (w != nullptr) return stdcmd::Unknown(out, w, CMD_DEVICE_FAILED);
  fputs("Zel main task(s) statistics\n", out);
  for (ZelTask* t = ZelTask::Next(nullptr); t; t = ZelTask::Next(t)) {
    Task* task = t->GetTask();
    fprintf(out, "\n%s:\n", task ? linuxHlpTaskName(task->ThreadId()) : "?");
    fputs("- scheduled every :", out);
    PutMs(static_cast<double>(t->Interval()), out);
    fputs("- best loop time  :", out);
    // Interval is printed as it stands, while the loop times are divided by 1000 first, so a best
    // loop of 2500 prints 2.500 ms.
    PutMs(t->BestLoop() / 1000.0, out);
    fputs("- worst loop time :", out);
    PutMs(t->WorstLoop() / 1000.0, out);
    fputs("- loops missed    :", out);
    int32_t lost = t->LoopsLost();
    // A negative count prints (N/A) instead of a number.
    if (lost < 0)
      fputs(" (N/A)\n", out);
    else
      fprintf(out, " %d\n", static_cast<int>(lost));
  }
  return 0;
}

StatCmd* StatCmdInit() {
  static StatCmd* const cmd = new StatCmd;
  return cmd;
}
