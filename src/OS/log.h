// Text log: any thread posts short records without blocking; the thread
// "LogTask" hands them to every sink.
//
// A record carries severity, the ms time of posting, a source of at most 31
// and a text of at most 127 characters. The queue holds 64 records; when it
// is full a new record is dropped and counted, and the count is shown as a
// record "%u messages lost !" (source "LogTask") after the next record.
//
// Sinks: derive from Log and override Show, which runs on the thread
// "LogTask". Log() makes the sink visible to that thread at once, before the
// derived constructor has run; that is fine while no record can be shown
// yet, but a sink made while records flow must not be shown one half-built:
// construct it with Log(Log::Deferred{}) and call Attach() at the end of the
// most-derived constructor. Likewise a sink whose Show uses members of the
// derived class calls Detach() first thing in its own destructor: it waits
// for a Show in progress and guarantees no further call (~Log only does this
// for the base, when the derived part is already gone).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <ctime>

class Log {
 public:
  enum Severity { Info = 0, Error = 1, Warning = 2, Debug = 3 };

  struct Deferred {};

  Log();                     // joins the sink list (newest first)
  explicit Log(Deferred);    // joins it, shown nothing until Attach()
  virtual ~Log();            // leaves it
  Log(Log const&) = delete;
  Log& operator=(Log const&) = delete;

  virtual void Show(timespec const& time, Severity severity, char const* source,
                    char const* text) = 0;

  // Posts a record; true when it was queued.
  static bool Msg(Severity severity, char const* source, char const* format, ...)
      __attribute__((format(printf, 3, 4)));
  // Source "%s(%d)" from the file's base name and the line.
  static bool Msg(Severity severity, char const* file, int line, char const* format, ...)
      __attribute__((format(printf, 4, 5)));

  // Waits (up to timeoutMs, real time) until every record queued before the
  // call has been shown to the sinks. False on time-out.
  static bool Flush(long timeoutMs);
  // Holds the "LogTask" thread (true) or lets it go on (false). While held
  // it takes no record out of the queue, so posters fill it and then drop.
  // Pause(true) returns once the thread is held (false on time-out).
  static bool Pause(bool on, long timeoutMs = 10000);
  // Records dropped since the last "messages lost" report.
  static unsigned Lost();

 protected:
  // Lets a sink constructed Deferred be shown records.
  void Attach();
  // Leaves the sink list; returns when no Show of this sink runs any more.
  // Idempotent; derived sinks call it first in their destructor.
  void Detach();

 private:
  friend class LogTask;
  void Link(bool active);
  static void StartTask();

  Log* next = nullptr;
  bool linked = false;
  bool active = false;   // shown records
};

bool logMessage(int severity, char const* source, char const* format, ...)
    __attribute__((format(printf, 3, 4)));
bool logMessageEx(int severity, char const* source, char const* format, va_list args);
