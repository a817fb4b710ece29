// "task": thread, cyclic-task and timed-job statistics, and back-traces of threads.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "OS/alarm.h"
#include "OS/backtrace.h"
#include "OS/threads.h"
#include "OS/task.h"
#include "lib/core/lang/lang_str.h"
#include "sysutil/USERCMD/cmd_util.h"
#include "sysutil/USERCMD/stdcmds.h"
#include "sysutil/USERCMD/cmdarg.h"

namespace {

// Number columns: precision falls as the value grows.
void PrintNumber(FILE* out, double v) {
  // Each branch keeps the figure five characters wide: 3.14159 prints " 3.142 |", 12.3456 prints "
  // 12.35 |", 123.45 prints " 123.5 |". From 1000 up the value is cut to a whole unsigned number.
  if (v < 10)
    fprintf(out, " %5.3f |", v);
  else if (v < 100)
    fprintf(out, " %5.2f |", v);
  else if (v < 1000)
    fprintf(out, " %5.1f |", v);
  else
    fprintf(out, "  %4.1u |", static_cast<unsigned>(v));
}

void PrintLine(FILE* out, int n) {
  for (int i = 0; i < n; ++i) fputc('-', out);
  fputc('\n', out);
}

// Warning marks of a thread's free stack: one "?" per whole 3500 bytes (at
// most 5), one "!" per threshold it is below.
void PrintStackMarks(FILE* out, unsigned freeBytes) {
  unsigned q = freeBytes / 3500;
  if (q > 5) q = 5;
  for (unsigned i = 0; i < q; ++i) fputc('?', out);
  // The thresholds fall, so the count of "!" grows as the free stack shrinks: 150 free bytes is
  // below 400 and 200 only, giving "!!", and 0 free bytes gives all nine.
  static unsigned const kThresholds[] = {400, 200, 100, 50, 25, 12, 6, 3, 1};
  for (unsigned t : kThresholds)
    if (freeBytes < t) fputc('!', out);
}

// Prints three tables in turn: one row per thread, one per cyclic task and one per timed-job
// statistic, then the thread library's own debug information.
void PrintThreads(FILE* out) {
  int const myPri = linuxHlpTaskPri(0);
  fputs("Cpu Utilization\n\n", out);
  fputs("              |    |             | time  | per-  | stack    | stack | stack\n", out);
  fputs("task:         | pr | status      | [sec] | cent  | top      | alloc | used\n", out);
  PrintLine(out, 76);
  // Threads are walked from 0 until the next handle is 0.
  for (pthread_t t = linuxHlpTaskNext(0); t != 0; t = linuxHlpTaskNext(t)) {
    int pri = linuxHlpTaskPri(t);
    char const* status = linuxHlpTaskStatusGet(t);
    fprintf(out, "%-14.14s|", linuxHlpTaskName(t));
    fprintf(out, "%3.1d |", pri);
    // A thread of higher priority than this one cannot be running now.
    if (pri > myPri && wildcmp("*run*", status))
      fprintf(out, " %-9.9s(?)|", status);
    else
      fprintf(out, " %-12.12s|", status);
    // Negative times are treated as 0, so a thread whose run and idle are both 0 shows 0 percent
    // instead of dividing by zero. Run 3000000 and idle 1000000 give " 75.00 |".
    int64_t run = linuxHlpTaskRunTime(t);
    int64_t idle = linuxHlpTaskIdleTime(t);
    if (run < 0) run = 0;
    if (idle < 0) idle = 0;
    // Dividing by one million gives the seconds of the header.
    PrintNumber(out, static_cast<double>(run) / 1000000.0);
    PrintNumber(out, run + idle > 0 ? 100.0 * static_cast<double>(run) / static_cast<double>(run + idle)
                                    : 0.0);
    unsigned size = linuxHlpTaskStkSize(t);
    unsigned used = linuxHlpTaskStkUsed(t);
    fprintf(out, " %8.8x |", linuxHlpTaskStkTop(t));
    fprintf(out, " %5.1u |", size);
    fprintf(out, " %5.1u ", used);
    // Free stack is clamped to 0 when the used figure reaches or passes the allocation, so the
    // unsigned subtraction cannot wrap.
    PrintStackMarks(out, used < size ? size - used : 0);
    fputc('\n', out);
  }
  fputc('\n', out);
  fputs("              | sched | worst | best  | fault\n", out);
  fputs("cyclictask:   |  [ms] | cycle | cycle | count\n", out);
  PrintLine(out, 45);
  for (CyclicTask* c = CyclicTask::First(); c != nullptr; c = c->Next()) {
    fprintf(out, "%-14.14s|", linuxHlpTaskName(c->ThreadId()));
    PrintNumber(out, static_cast<double>(c->Period()));
    PrintNumber(out, c->WorstUs() / 1000.0);
    PrintNumber(out, c->BestUs() / 1000.0);
    fprintf(out, " %5.1d\n", static_cast<int>(c->LostCycles()));
  }
  fputc('\n', out);
  fputs("                |       | worst | worst | worst\n", out);
  fputs("timed job:      | runs  | gap   | run   | late  | level\n", out);
  PrintLine(out, 62);
  // Room for one entry per level and statistic name; Stats may report more entries than there is
  // room for, so n is cut to the vector's size before indexing.
  std::vector<AlarmJob::Stat> stats(AlarmTask::kLevels * AlarmJob::kStatNames);
  size_t n = AlarmJob::Stats(stats.data(), stats.size());
  if (n > stats.size()) n = stats.size();
  for (size_t i = 0; i < n; ++i) {
    AlarmJob::Stat const& s = stats[i];
    fprintf(out, "%-16.15s| %5.1u |", s.name, static_cast<unsigned>(s.runs));
    PrintNumber(out, s.maxGapUs / 1000.0);
    PrintNumber(out, s.maxRunUs / 1000.0);
    PrintNumber(out, s.maxLateUs / 1000.0);
    fprintf(out, " %s\n", AlarmTask::LevelName(s.level));
  }
  linuxHlpTaskDbgInfoShow(out);
  fputc('\n', out);
}

// Back-trace of the thread whose name matches the pattern; asks which one
// when several do.
void StackTrace(char const* pattern, FILE* in, FILE* out) {
  // Matching is by wildcard pattern and ignores case, so "net*" selects every thread whose name
  // starts with net in any case.
  std::vector<pthread_t> found;
  for (pthread_t t = linuxHlpTaskNext(0); t != 0; t = linuxHlpTaskNext(t))
    if (wildcmpnc(pattern, linuxHlpTaskName(t))) found.push_back(t);
  if (found.empty()) {
    fprintf(out, "no task matching '%s' found\n", escaped_str(pattern).c_str());
    return;
  }
  // With one match it is used without asking.
  pthread_t chosen = found[0];
  if (found.size() > 1) {
    fprintf(out, "multiple tasks matches '%s'\n", escaped_str(pattern).c_str());
    for (size_t i = 0; i < found.size(); ++i)
      fprintf(out, "%d) %s (pri = %d)\n", static_cast<int>(i + 1), linuxHlpTaskName(found[i]),
              linuxHlpTaskPri(found[i]));
    fputs("please input task number:", out);
    fflush(out);
    char answer[16];
    long n = 0;
    if (fgets(answer, sizeof answer, in) != nullptr) {
      // The line end is cut off so that "2\n" is read as the whole word "2".
      answer[std::strcspn(answer, "\r\n")] = '\0';
      // Anything but a number of the list is a selection error.
      cmdarg::Whole(nullptr, answer, &n, 1L, static_cast<long>(found.size()));
    }
    // The bounds are checked again here, so an answer fgets could not read, which leaves n at 0,
    // is a selection error too.
    if (n < 1 || n > static_cast<long>(found.size())) {
      fputs("selection error\n", out);
      return;
    }
    // The list shown counts from 1, the vector from 0.
    chosen = found[static_cast<size_t>(n - 1)];
  }
  fprintf(out, "\nPrinting stack-trace of task '%s'\n\n", linuxHlpTaskName(chosen));
  fflush(out);
  linuxHlpTaskBackTraceShow(chosen, out);
}

}  // namespace

TaskCmd::TaskCmd() : UserCmd("task", "[reset]") {}

int TaskCmd::Execute(TokenList& words, FILE* in, FILE* out) {
  stdcmd::NullSafeStreams streams(in, out);
  if (!streams.Ok(in, out)) return CMD_OK;
  // "reset" clears the thread, cyclic-task and timed-job statistics together, so the next table
  // starts from zero in all three.
  if (words.Count() > 1 && std::strcmp(words[1], "reset") == 0) {
    linuxHlpInfoReset();
    CyclicTask::ResetStatistics();
    AlarmJob::ResetStats();
    fputs("Statistics cleared\n", out);
    return CMD_OK;
  }
  // "st" needs a pattern word; "st" alone falls through to the unknown-parameter answer below.
  if (words.Count() > 2 && std::strcmp(words[1], "st") == 0) {
    StackTrace(words[2], in, out);
    return CMD_OK;
  }
  if (words.Count() > 1) return stdcmd::Unknown(out, words[1]);
  PrintThreads(out);
  return CMD_OK;
}

TaskCmd* TaskCmdInit() {
  static TaskCmd* const cmd = new TaskCmd;
  return cmd;
}
