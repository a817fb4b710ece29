// Shell sessions: a thread that prompts, reads command lines from one input
// stream, runs each through UserCmd::Do and writes the command's output and
// a result line to one output stream.
//
// Framing seen by a remote reader, for each command: the command's output,
// "$<result>\n", then the next prompt: the node's MAC id (or, above 63, the
// board name), ">" and, when the output is not standard output, SUB (26).
//
// A line of more than 119 characters is refused whole ("line too long",
// result 3): no piece of it runs.
//
// Sessions run on the console, on command pipes and on the pseudo-terminal of
// each telnet client. A console or pipe session never ends: a failing stream
// is cleared and read again. A session made to end on a lost connection (the
// telnet sessions) ends when its streams fail or reach end of file, or when
// its owner reports the client gone (EndSession), closes its streams and
// deletes itself.
//
// Commands that run long (repeats, transfers, batch files, listings) ask
// OutputGone between pieces of work and stop when it says so; the sleeps of
// a session's thread wake when the session is ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "OS/clock.h"
#include "OS/locks.h"
#include "OS/task.h"

// Where a line that comes later, from another thread, reaches the person
// at a session: something a command set going failed after the command
// ended (the log file cannot be written). The console and telnet sessions
// have one; a DeviceNet pipe, whose reader frames each answer by the
// prompt, has none. What is said is held until the session writes its
// next prompt and then shown on lines of their own just before it: after
// the result of the command that runs, or, while the session waits at its
// prompt, after the next line typed there has run. So it never comes amid
// a command's output, and never over a line being typed: a fresh prompt
// there would hide that line while it still runs at its line end, and the
// node can neither see nor show it again where a telnet client or the
// console's terminal holds it until Enter. The session writes it through
// its own stream: a notice takes no descriptor. Notices beyond what is held
// are counted, not sent elsewhere: the session's next prompt follows the
// held ones with "... <n> more notice(s) left out". Lock: one mutex, around
// the held text and the count alone; no side waits for the other's I/O.
class SessionNotice {
 public:
  SessionNotice() = default;
  SessionNotice(SessionNotice const&) = delete;
  SessionNotice& operator=(SessionNotice const&) = delete;

  // Holds text (whole lines) for the session's next prompt, or, when it
  // would take the held text past kHeldMax bytes, counts it as left out.
  // False when the session has ended. Any thread.
  bool Say(char const* text);

  // Most bytes held at once.
  static constexpr size_t kHeldMax = 4096;

 private:
  friend class UserCmdTask;
  // What is held, with the line on the notices left out, taken away (the
  // session's thread, before its prompt). TakeLocked: under mx.
  std::string Take();
  std::string TakeLocked();

  Mutex mx;
  std::string held;      // under mx
  uint32_t leftOut = 0;  // under mx: notices not held since the last Take
  bool ended = false;    // under mx
};

class UserCmdTask : public Task {
 public:
  // Why a session loop ended.
  enum class End {
    OutputError,    // "Error writing to output => Lost connection to client"
    InputEof,       // "EOF on input => Client is closing user command session"
    InputError,     // "Error reading input => Lost connection to client"
    Stopped,        // the owner stopped the session
    LoginRefused,   // a session that asks for a login was not given one
  };

  // Stack size that sessions are given.
  static constexpr unsigned kStackSize = 16000;

  // Starts a session on the two streams, which it owns from then on (it
  // closes them unless they are standard input or output). With a null
  // stream the check report "pin != 0" or "pout != 0" is printed and the
  // session never runs.
  UserCmdTask(char const* name, int priority, FILE* in, FILE* out, unsigned stackSize);
  // Stops a session that still runs (it ends at its next failed read, so
  // the input must reach its end or fail first), then closes the streams.
  ~UserCmdTask() override;

  void Main() override;

  // Log text of an end reason.
  static char const* EndText(End why);

  // The session loop on two streams, in the calling thread, until the
  // session ends: endOnLoss ends it on a failing stream, otherwise the
  // stream is cleared and read again after a short pause; a set stop flag
  // ends it at the next prompt or failed read. Streams are left open.
  // Before each prompt it notes TerminalChanged: the line before may have
  // changed the terminal's attributes.
  static End RunLoop(FILE* in, FILE* out, bool endOnLoss, std::atomic<bool> const* stop);

  // Writes the prompt for a node with that MAC id and board name: "%d>"
  // for a MAC id up to 63, else "%s>" with the name; then SUB when out is
  // not standard output. Flushes out.
  static void WritePrompt(FILE* out, int macid, char const* boardName);

  // The notice of the session that runs in the calling thread, null when it
  // runs none that takes notices (start-up, a DeviceNet pipe); and the
  // console session's, null before it runs.
  static std::shared_ptr<SessionNotice> Notice();
  static std::shared_ptr<SessionNotice> ConsoleNotice();

  // Reports, from any thread, that the session's client has gone: the
  // command running in the session stops at its next OutputGone check,
  // its sleeps (and later ones) return at once, and a session that ends on
  // a lost connection ends after the command.
  void EndSession() { ended.Wake(); }

  // For commands, in the thread that runs them: true when their output has
  // failed (its error indicator is set; out may be null) or the session of
  // the calling thread has been ended. A command that sees it stops.
  static bool OutputGone(FILE* out);

  // For commands, in the thread that runs them: the attributes of the
  // session's terminal (its echo) may have changed. Sets the session's flag
  // of NoteTerminalChanges, if it has one, before the output that follows.
  static void TerminalChanged();

  // Pause before a console or pipe session reads again after a failed read.
  static constexpr unsigned kRetryPauseMs = 50;

 protected:
  // For derived sessions: neither releases the thread (the most-derived
  // constructor does that) nor checks the streams. With endOnLoss the
  // session ends on a lost connection and deletes itself after Main.
  UserCmdTask(char const* name, int priority, FILE* in, FILE* out, unsigned stackSize,
              bool endOnLoss);

  // Runs in the session thread before the first prompt; returning false
  // ends the session with *why.
  virtual bool Begin(End* why);

  FILE* Input() const { return in; }
  FILE* Output() const { return out; }
  // The flag that TerminalChanged sets in this session's thread (and the
  // session loop before each prompt), for the owner of the session that
  // follows the terminal; by the most-derived constructor, before the
  // thread is released.
  void NoteTerminalChanges(std::shared_ptr<std::atomic<bool>> flag) { changedFlag = std::move(flag); }
  // This session takes notices (SessionNotice): a person reads it. By the
  // most-derived constructor, before the thread is released. The console
  // session takes them by itself.
  void TakeNotices() { takesNotices = true; }

 private:
  void CloseStreams();

  FILE* in;
  FILE* out;
  bool const endOnLoss;
  std::atomic<bool> stop{false};
  std::shared_ptr<std::atomic<bool>> changedFlag;
  bool takesNotices = false;
  SleepWake ended;   // woken by EndSession
};

// ANSI terminal control: each writes ESC and its sequence to the stream when
// the stream's descriptor is a terminal, and nothing otherwise.
void terminal_ClearScreen(FILE* out);        // "[2J"
void terminal_CursorHome(FILE* out);         // "[H"
void terminal_ClearRestOfLine(FILE* out);    // "[K"
void terminal_CursorUp(FILE* out);           // "[1A"
void terminal_CursorDown(FILE* out);         // "[1B"
void terminal_CursorLeft(FILE* out);         // "[1D"
void terminal_CursorRight(FILE* out);        // "[1C"
void terminal_CursorSet(FILE* out, unsigned column, unsigned row);   // "[row;columnH"

// Starts the "Console" session on standard input and output (priority 0).
// Called once by the program's start-up; later calls return the first one.
UserCmdTask* StartConsoleSession();
