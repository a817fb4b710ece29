// The log printer: receives the log multicast of every node (this node's
// own records included) and prints the records on the console and, when
// asked, appends them to "internal.log" in the working directory; and the
// shell command "log" that switches display and file and sets the level.
//
// Levels: 0 "debug", 1 "info", 2 "warning", 3 "error". A text record's
// severity 0, 1, 2, 3 (info, error, warning, debug) is level 1, 3, 2, 0; an
// event's level is its kind (1 state change, 2 warning, 3 error).
//
// The texts of a record (source, text, text arguments) come from other
// nodes: they are printed with their non-printable bytes escaped
// (escape_text), so no record can print more than its one line or steer the
// terminal.
//
// The file: "log f" switches it on only when it can be opened for
// appending (a regular file, no link followed, made with mode 0644);
// otherwise it says why and answers 4. Records are appended by a thread of
// their own, each batch opening and closing the file; a file that cannot be
// written later (gone, replaced, the disk full or the process's file-size
// limit reached) is said once in the text log and to the session that
// switched the file on, just before that session's next prompt (on the
// console when that session has ended), and keeps whole lines only.
//
// Threads: records arrive on the thread that delivers log multicasts (the
// text log's task for this node's own lines, the posting thread for its
// events, which may be the regulator cycle): none of them waits for the
// file. The settings are single words set by the shell thread.
#pragma once

#include <cstddef>
#include <cstdio>

#include "Zel4/Qal/qallogmcast.h"
#include "sysutil/USERCMD/usercmd.h"

class QalLogPrinter : public QalLogMcastReceiver {
 public:
  QalLogPrinter();

  void ReceiveLog(const QalPath& path, const QalLogMcast::Message& message) override;
  void ReceiveEvt(const QalPath& path, int event) override;

  // Settings (process-wide; all off / 0 at start).
  static void SetDisplay(bool on);
  static bool Display();
  static void SetFile(bool on);
  static bool File();
  static void SetLevel(int level);
  static int Level();

  // Where the display goes (standard output unless set; for tests) and the
  // file appended to ("internal.log" unless set).
  static void SetOutput(FILE* out);
  static void SetFileName(const char* path);

  // Switches the file on when it can be opened for appending; else false
  // with the reason in why and the file left off. Later failures are said
  // to the session running in the calling thread.
  static bool SwitchFileOn(char* why, size_t size);
  // Waits until the records handed to the file so far are written (or
  // failed); false on time-out.
  static bool FlushFile(long timeoutMs);

  // The record line as printed (without the local time prefix when
  // withTime is false; for tests).
  static void Format(char* buf, unsigned size, const QalPath& path, const QalLogMcast::Message& m,
                     bool withTime);
};

// "log [o|f|d|i|w|e]".
class LogCmd : public UserCmd {
 public:
  LogCmd();
  int Execute(TokenList& words, FILE* in, FILE* out) override;
  void ExtendedHelp(FILE* out) override;
};

// The printer (made once) and the "log" command.
QalLogPrinter* QalLogPrinterInit();
LogCmd* LogCmdInit();
