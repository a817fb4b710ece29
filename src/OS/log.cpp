// Text log: bounded record queue, the thread "LogTask" and the sink list.
#include "OS/log.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "OS/clock.h"
#include "OS/locks.h"
#include "OS/mailbox.h"
#include "OS/platform/platform.h"
#include "OS/rtc.h"
#include "OS/task.h"

namespace {

// One queued record, exactly as it travels through the mailbox.
struct LogRecord {
  uint32_t severity;
  uint32_t time;        // linuxHlpClockMs when posted
  char source[32];
  char text[128];
};
static_assert(sizeof(LogRecord) == 168, "log record layout");

constexpr unsigned kQueueDepth = 64;

// Control records travel through the queue behind the records posted before
// them; posters never produce these severities (see ClampSeverity).
constexpr uint32_t kCtlFlush = 0xC0DE0001u;   // time = flush ticket
constexpr uint32_t kCtlPause = 0xC0DE0002u;   // hold the thread here

struct LogCore {
  MailBox queue{sizeof(LogRecord), kQueueDepth};
  std::atomic<unsigned> lost{0};

  // Sink list, newest first; changed and walked under sinkLock (recursive,
  // so a sink may join or leave from inside Show).
  Mutex sinkLock;
  Log* head = nullptr;
  Log* cursor = nullptr;   // next sink of the walk in progress, if any

  // Hand-shakes with the thread for Flush and Pause.
  std::mutex ctl;
  std::condition_variable ctlCv;
  uint32_t flushIssued = 0;   // last ticket handed out
  uint32_t flushDone = 0;     // last ticket the thread has reached
  bool pauseWanted = false;
  bool paused = false;
};

// Created on first use and kept for the life of the process: posters and the
// thread may still run while static objects are destroyed at exit.
// What the simulated board records instead of doing is logged as well.
void LogRecorded(char const* what) { Log::Msg(Log::Info, "simboard", "recorded: %.100s", what); }

LogCore& Core() {
  static LogCore* core = [] {
    zelplat::SetRecordNotify(LogRecorded);
    return new LogCore;
  }();
  return *core;
}

uint32_t ClampSeverity(int severity) {
  return (severity >= Log::Info && severity <= Log::Debug) ? static_cast<uint32_t>(severity)
                                                          : static_cast<uint32_t>(Log::Debug);
}

// Text after the last "\" or "/".
char const* BaseName(char const* file) {
  if (!file) return "";
  char const* base = file;
  for (char const* p = file; *p; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  return base;
}

bool SendControl(uint32_t kind, uint32_t ticket, long timeoutMs) {
  LogRecord rec{};
  rec.severity = kind;
  rec.time = ticket;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The queue may be full of records; retry until the thread has made room.
  while (!Core().queue.Send(&rec, 0)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // A real-time pause: the deadline is real time too, whatever clock a
    // test drives.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

// The thread that empties the queue and shows each record to every sink.
class LogTask : public Task {
 public:
  LogTask() : Task("LogTask", 0, 16000) { ReleaseStart(); }
  ~LogTask() override {
    {
      std::lock_guard<std::mutex> lk(Core().ctl);
      stop.store(true);
      Core().ctlCv.notify_all();   // a held thread lets go
    }
    WaitFinished();
  }

  void Main() override;

 private:
  void ShowAll(timespec const& time, Log::Severity severity, char const* source,
               char const* text);
  void ReportLost();
  void Control(LogRecord const& rec);

  std::atomic<bool> stop{false};
};

void LogTask::Main() {
  LogCore& core = Core();
  LogRecord rec;
  while (!stop.load()) {
    if (!core.queue.Receive(&rec, 1000)) {
      ReportLost();
      continue;
    }
    if (rec.severity > Log::Debug) {
      Control(rec);
      continue;
    }
    rec.source[sizeof rec.source - 1] = '\0';
    rec.text[sizeof rec.text - 1] = '\0';
    ShowAll(RealTimeClock::TsFromLocal(rec.time), static_cast<Log::Severity>(rec.severity),
            rec.source, rec.text);
    ReportLost();
  }
}

void LogTask::ShowAll(timespec const& time, Log::Severity severity, char const* source,
                      char const* text) {
  LogCore& core = Core();
  MutexLock lock(core.sinkLock);
  Log* saved = core.cursor;   // a sink's Show may itself cause a nested walk
  for (Log* s = core.head; s; s = core.cursor) {
    core.cursor = s->next;   // Detach of that sink moves the cursor on
    if (s->active) s->Show(time, severity, source, text);
  }
  core.cursor = saved;
}

void LogTask::ReportLost() {
  unsigned n = Core().lost.exchange(0);
  if (n == 0) return;
  char text[128];
  snprintf(text, sizeof text, "%u messages lost !", n);
  ShowAll(RealTimeClock::TsFromLocal(linuxHlpClockMs()), Log::Error, "LogTask", text);
}

void LogTask::Control(LogRecord const& rec) {
  LogCore& core = Core();
  std::unique_lock<std::mutex> lk(core.ctl);
  if (rec.severity == kCtlFlush) {
    if (static_cast<int32_t>(rec.time - core.flushDone) > 0) core.flushDone = rec.time;
    core.ctlCv.notify_all();
  } else if (rec.severity == kCtlPause) {
    if (!core.pauseWanted) return;
    core.paused = true;
    core.ctlCv.notify_all();
    core.ctlCv.wait(lk, [&] { return !core.pauseWanted || stop.load(); });
    core.paused = false;
    core.ctlCv.notify_all();
  }
}

// ---------------------------------------------------------------- Log

Log::Log() { Link(true); }

Log::Log(Deferred) { Link(false); }

void Log::Link(bool activeNow) {
  LogCore& core = Core();
  {
    MutexLock lock(core.sinkLock);
    next = core.head;
    core.head = this;
    linked = true;
    active = activeNow;
  }
  if (activeNow) StartTask();
}

// The first sink that can be shown records starts the thread, so records
// queued before it are not emptied to no one. It lives until the process ends.
void Log::StartTask() {
  static LogTask* task = new LogTask;
  (void)task;
}

Log::~Log() { Detach(); }

void Log::Attach() {
  {
    MutexLock lock(Core().sinkLock);
    if (!linked) return;
    active = true;
  }
  StartTask();
}

void Log::Detach() {
  LogCore& core = Core();
  MutexLock lock(core.sinkLock);   // waits for a Show in progress on the thread
  if (!linked) return;
  for (Log** p = &core.head; *p; p = &(*p)->next) {
    if (*p == this) {
      *p = next;
      break;
    }
  }
  if (core.cursor == this) core.cursor = next;
  linked = false;
  active = false;
  next = nullptr;
}

bool Log::Msg(Severity severity, char const* source, char const* format, ...) {
  va_list args;
  va_start(args, format);
  bool ok = logMessageEx(severity, source, format, args);
  va_end(args);
  return ok;
}

bool Log::Msg(Severity severity, char const* file, int line, char const* format, ...) {
  char source[32];
  snprintf(source, sizeof source, "%s(%d)", BaseName(file), line);
  va_list args;
  va_start(args, format);
  bool ok = logMessageEx(severity, source, format, args);
  va_end(args);
  return ok;
}

bool Log::Flush(long timeoutMs) {
  LogCore& core = Core();
  uint32_t ticket;
  {
    std::lock_guard<std::mutex> lk(core.ctl);
    ticket = ++core.flushIssued;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  if (!SendControl(kCtlFlush, ticket, timeoutMs)) return false;
  std::unique_lock<std::mutex> lk(core.ctl);
  return core.ctlCv.wait_until(lk, deadline, [&] {
    return static_cast<int32_t>(core.flushDone - ticket) >= 0;
  });
}

bool Log::Pause(bool on, long timeoutMs) {
  LogCore& core = Core();
  if (!on) {
    std::lock_guard<std::mutex> lk(core.ctl);
    core.pauseWanted = false;
    core.ctlCv.notify_all();
    return true;
  }
  {
    std::lock_guard<std::mutex> lk(core.ctl);
    if (core.pauseWanted) return core.paused;
    core.pauseWanted = true;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool ok = SendControl(kCtlPause, 0, timeoutMs);
  std::unique_lock<std::mutex> lk(core.ctl);
  if (ok) ok = core.ctlCv.wait_until(lk, deadline, [&] { return core.paused; });
  if (!ok) {
    core.pauseWanted = false;   // a late pause record is then ignored
    core.ctlCv.notify_all();
  }
  return ok;
}

unsigned Log::Lost() { return Core().lost.load(); }

// ---------------------------------------------------------------- posting

bool logMessageEx(int severity, char const* source, char const* format, va_list args) {
  LogRecord rec;
  rec.severity = ClampSeverity(severity);
  rec.time = linuxHlpClockMs();
  memset(rec.source, 0, sizeof rec.source);
  if (source) memcpy(rec.source, source, strnlen(source, sizeof rec.source - 1));
  if (format) {
    vsnprintf(rec.text, sizeof rec.text, format, args);
    rec.text[sizeof rec.text - 1] = '\0';
  } else {
    rec.text[0] = '\0';
  }
  LogCore& core = Core();
  if (core.queue.Send(&rec, 0)) return true;
  core.lost.fetch_add(1);
  return false;
}

bool logMessage(int severity, char const* source, char const* format, ...) {
  va_list args;
  va_start(args, format);
  bool ok = logMessageEx(severity, source, format, args);
  va_end(args);
  return ok;
}
