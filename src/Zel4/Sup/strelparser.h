// Instruction files: text files of timed device writes, one instruction a
// line ("<name> <arguments> ;", "!" starts a comment to the end of the
// line, lines of at most 255 characters). StrelParser runs such a file line
// by line on the caller's thread with its own running time and can be
// cancelled from another thread. Instructions derive from Instruction and
// are kept in one global list; SetTmSignal writes a device signal at a
// time:
//   SetTmSignal "Valve1/SetPoint", 1, 0.5;
//   SetTmSignal "Valve1", 0, 0.2, \wait;
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>

#include "OS/semaphore.h"
#include "OS/locks.h"

// One kind of instruction. Registered instructions must stay alive while
// registered; Register and Unregister may be called from any thread.
class Instruction {
 public:
  // Names are compared ignoring case on at most this many characters.
  static constexpr unsigned kNameMax = 16;

  explicit Instruction(const char* name) : name(name) {}
  virtual ~Instruction() = default;
  Instruction(const Instruction&) = delete;
  Instruction& operator=(const Instruction&) = delete;

  // Runs the instruction with its arguments (the text after the name up to
  // ";", which Run may change). time is the parser's running time (ms of
  // linuxHlpClockMs); cancel is signalled when the run is to give up.
  // Null on success, else the error text (a static string).
  virtual const char* Run(char* arguments, uint32_t& time, Semaphore& cancel) = 0;
  const char* Name() const { return name; }

  // Puts inst first in the global list (nothing when it is in it already);
  // takes it out again.
  static void Register(Instruction* inst);
  static void Unregister(Instruction* inst);
  // The registered instruction named word (its first kNameMax characters,
  // ignoring case), newest first; null when none.
  static Instruction* Find(const char* word);

  // Runs one line (comment removed, at most 255 characters, in a buffer of
  // size bytes). An empty line or one whose first word names no
  // instruction is passed over: true. False when the instruction failed:
  // line then holds "<name> : <error>".
  static bool Execute(char* line, unsigned size, uint32_t& time, Semaphore& cancel);

 private:
  const char* name;
  Instruction* next = nullptr;
};

// "SetTmSignal <path> <value> <delay s> [\wait]": writes the signal at the
// running time plus the delay (double quotes and commas count as blanks).
// The path is a device name, optionally "/" or "\" and the start of a
// signal name (the first of the device's signals whose name begins with it,
// ignoring case); without one, signal 3. Each write is handed to the device
// 1000 ms before its time (the wait before it ends at once on cancel);
// consecutive lines add their delays to the same running time while the
// parser keeps up. With "\wait" the line returns at the write's time.
// The value and the delay are numbers as strtod reads them, finite and
// within a float's range, else "syntax error" ("nan", "inf" and "1e39"
// never reach a device).
// The delay is rounded to whole ms; a negative delay, or one above 10^6 s
// (which would wrap the 32-bit running time), is "time illegal". A line
// longer than 255 characters runs only when its comment begins within them
// (the rest is comment); otherwise it is a "syntax error" of its
// instruction, and its rest is never read as a line of its own.
// Errors: "syntax error", "path not found", "time illegal", "cancelled",
// "write error".
class SetTmSignal : public Instruction {
 public:
  static constexpr unsigned kPathMax = 32;
  // Longest value or delay word: a whole line, so that no word is cut.
  static constexpr unsigned kNumberMax = 255;
  static constexpr uint32_t kLeadMs = 1000;

  SetTmSignal() : Instruction("SetTmSignal") {}
  const char* Run(char* arguments, uint32_t& time, Semaphore& cancel) override;

  // The one instance the parsers use.
  static SetTmSignal& Instance();
};

// Runs instruction files. Execute runs on the caller's thread and blocks
// in the waits of its lines; Cancel may be called from any thread. One
// parser runs one file at a time.
class StrelParser {
 public:
  static constexpr unsigned kLineMax = 255;

  // The first parser constructed registers SetTmSignal (once, thread-safe).
  StrelParser();
  StrelParser(const StrelParser&) = delete;
  StrelParser& operator=(const StrelParser&) = delete;

  // Runs the file at path: true when every line ran. A file that does not
  // open logs event 3259 with the path; the first failing line logs event
  // 3261 with the path, its line number and "<instruction> : <error>" and
  // ends the run.
  bool Execute(const char* path);
  // The same on an open file, name standing for it in events.
  bool Execute(FILE* file, const char* name);

  // Makes the run in progress give up at its next wait (at once when it is
  // waiting). A Cancel with no run in progress is dropped: it never
  // cancels a later run.
  void Cancel();

  // The running time (ms of linuxHlpClockMs).
  uint32_t Time() const { return time; }

 private:
  uint32_t time = 0;
  Semaphore cancel{1, 1};
  Mutex runLock;   // running, and the cancel count between runs
  bool running = false;
};
