// Reports of broken invariants: fatal assertions run the exit-handler chain,
// checks and internal errors go to standard error and the assert log file.
#include "lib/core/sys/zel_assert.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "OS/exchandler.h"
#include "OS/threads.h"
#include "OS/locks.h"
#include "lib/core/sys/datafile.h"

namespace {

constexpr size_t kReportSize = 1024;

// Path of the assert log file, null when off. Reports read it without a
// lock, so a path once set stays allocated: every path set is kept in a list
// (a path set again reuses its entry) and the current one points into it.
struct PathEntry {
  PathEntry* next;
  char path[1];
};
std::atomic<char const*> logPath{nullptr};
Mutex pathsMutex;
PathEntry* paths = nullptr;

char const* KeepPath(char const* path) {
  std::lock_guard<Mutex> lk(pathsMutex);
  for (PathEntry* e = paths; e; e = e->next)
    if (strcmp(e->path, path) == 0) return e->path;
  size_t len = strlen(path);
  auto* e = static_cast<PathEntry*>(malloc(sizeof(PathEntry) + len));
  if (!e) return nullptr;
  memcpy(e->path, path, len + 1);
  e->next = paths;
  paths = e;
  return e->path;
}

// Formats a report line; a cut line still ends in a newline.
void Format(char* buf, char const* format, va_list args) {
  int n = vsnprintf(buf, kReportSize, format, args);
  if (n >= static_cast<int>(kReportSize)) buf[kReportSize - 2] = '\n';
}

// Fatal: the text goes to the exit-handler chain, which ends the process when
// it reaches the default handler.
void Fatal(char const* format, ...) __attribute__((format(printf, 1, 2)));
void Fatal(char const* format, ...) {
  // One buffer per thread: a fatal report of another thread cannot overwrite
  // the text while the chain is writing it.
  static thread_local char report[kReportSize];
  va_list args;
  va_start(args, format);
  Format(report, format, args);
  va_end(args);
  linuxExceptionHandler(report);
}

void Emit(bool toLog, char const* format, va_list args) {
  char text[kReportSize];
  Format(text, format, args);
  fputs(text, stderr);
  if (!toLog) return;
  char const* path = logPath.load();
  if (!path) return;
  if (FILE* f = FOpenNoFollow(path, "a")) {
    fputs(text, f);
    fclose(f);
  }
}

void Report(char const* format, ...) __attribute__((format(printf, 1, 2)));
void Report(char const* format, ...) {
  va_list args;
  va_start(args, format);
  Emit(true, format, args);
  va_end(args);
}

void ReportStderr(char const* format, ...) __attribute__((format(printf, 1, 2)));
void ReportStderr(char const* format, ...) {
  va_list args;
  va_start(args, format);
  Emit(false, format, args);
  va_end(args);
}

char const* TaskName(pthread_t thread) {
  char const* name = linuxHlpTaskName(thread);
  return name ? name : "?";
}

char const* Safe(char const* text) { return text ? text : "(null)"; }

}  // namespace

void _AssertFailed(char const* file, int line, char const* expr) {
  Fatal("%s(%d) : Assert (%s) failed\n", Safe(file), line, Safe(expr));
}

void _AssertNotImplemented(char const* file, int line, char const* what) {
  Fatal("%s(%d) : %s not implemented\n", Safe(file), line, Safe(what));
}

void _AssertErrnoFailed(char const* file, int line, char const* expr) {
  int err = errno;
  char buf[128];
  char const* text = strerror_r(err, buf, sizeof buf);
  Fatal("%s(%d) : error %d: %s. Assert (%s) failed\n", Safe(file), line, err, text, Safe(expr));
}

void _ReentrancyAssertionFailed(char const* file, int line, unsigned long thread) {
  Fatal("%s(%d) : Reentrancy assertion failed, 1st task:%s 2nd task:%s\n", Safe(file), line,
        TaskName(static_cast<pthread_t>(thread)), TaskName(linuxHlpTaskCurrent()));
}

void _ReentrancyCheckFailed(char const* file, int line, unsigned long thread) {
  Report("%s(%d) : Reentrancy check failed, task A: '%s' task B: '%s'\n", Safe(file), line,
         TaskName(static_cast<pthread_t>(thread)), TaskName(linuxHlpTaskCurrent()));
}

void _InternalError(char const* file, int line, char const* text) {
  Report("%s(%d) : INTERNAL ERROR: %s\n", Safe(file), line, Safe(text));
}

void _CheckFailed(char const* file, int line, char const* expr) {
  Report("%s(%d) : Check (%s) failed\n", Safe(file), line, Safe(expr));
}

void _CheckErrnoFailed(char const* file, int line, char const* expr) {
  int err = errno;
  char buf[128];
  char const* text = strerror_r(err, buf, sizeof buf);
  Report("%s(%d) : error %d: %s. Check (%s) failed\n", Safe(file), line, err, text, Safe(expr));
}

void _ToDo(char const* file, int line, char const* text) {
  ReportStderr("%s(%d) : TODO: %s\n", Safe(file), line, Safe(text));
}

bool AssertSetLogFile(char const* path) {
  if (!path) {
    logPath.store(nullptr);
    return true;
  }
  FILE* f = FOpenNoFollow(path, "a");
  if (!f) {
    logPath.store(nullptr);
    fprintf(stderr,
            "sys\\Assert\\AssertBase: Failed to open %s for logging of Internal Errors and "
            "failed Checks\n",
            path);
    return false;
  }
  fputs("=================== LOG START ==================\n", f);
  fclose(f);
  // The caller's string may not outlive the call: keep a copy.
  logPath.store(KeepPath(path));
  fprintf(stderr, "sys\\Assert\\AssertBase: Logging Internal Errors and failed Checks to %s\n",
          path);
  return true;
}
