// Shell sessions on the console, command pipes and telnet pseudo-terminals.
#include "sysutil/USERCMD/session.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "OS/log.h"
#include "OS/platform/platform.h"
#include "OS/requester.h"
#include "lib/core/sys/zel_assert.h"
#include "sysutil/USERCMD/shellline.h"
#include "sysutil/USERCMD/usercmd.h"

namespace {

constexpr char kSub = 26;   // Ctrl-Z: ends a prompt for remote readers
constexpr int kLineSize = 120;   // at most 119 characters a line

using zelplat::DriverRequest;

// Called by the console driver with each key typed; nonzero when the key was
// consumed. Ctrl-Z switches the console's mode bit 0 off until the next key.
int ConsoleKeyHook(int key) {
  static std::once_flag readOnce;
  static int savedMode = 0;
  static std::atomic<bool> changed{false};
  std::call_once(readOnce, [] { zelplat::DriverCall(STDIN_FILENO, DriverRequest::ConsoleModeRead, &savedMode);
  });
  if (key == kSub) {
    int mode = savedMode & ~1;
    changed.store(zelplat::DriverCall(STDIN_FILENO, DriverRequest::ConsoleModeWrite, &mode) == 0);
    return 1;
  }
  if (changed.exchange(false)) {
    int mode = savedMode;
    zelplat::DriverCall(STDIN_FILENO, DriverRequest::ConsoleModeWrite, &mode);
  }
  return 0;
}

// The hook lives in the board image's console driver (the simulated board
// has none and refuses the request).
void InstallConsoleKeyHook() {
  int (*hook)(int) = ConsoleKeyHook;
  zelplat::DriverCall(STDIN_FILENO, DriverRequest::ConsoleInstallKeyHook,
                      reinterpret_cast<void*>(hook));
}

// The ended state of the session that runs in this thread (null: none).
thread_local SleepWake const* sessionEnded = nullptr;

bool SessionEnded() { return sessionEnded && sessionEnded->Woken(); }

// The flag of UserCmdTask::TerminalChanged of the session that runs in this
// thread (null: none).
thread_local std::atomic<bool>* terminalChanged = nullptr;

// The notice of the session that runs in this thread (null: none), and the
// console session's (under consoleNoticeMx).
thread_local std::shared_ptr<SessionNotice> const* sessionNotice = nullptr;
Mutex consoleNoticeMx;
std::weak_ptr<SessionNotice> consoleNotice;

// The prompt: "%d>" for a MAC id up to 63, else "%s>" with the board name;
// then SUB for a remote reader.
std::string PromptText(int macid, char const* boardName, bool withSub) {
  std::string text = macid >= 0 && macid <= 63 ? std::to_string(macid) : std::string(boardName ? boardName : "");
  text += '>';
  if (withSub) text += kSub;
  return text;
}

void Escape(FILE* out, char const* seq) {
  if (!out || !isatty(fileno(out))) return;
  fprintf(out, "\x1b%s", seq);
  fflush(out);
}

}  // namespace

UserCmdTask::UserCmdTask(char const* name, int priority, FILE* pin, FILE* pout,
                         unsigned stackSize)
    : Task(name, priority, stackSize), in(pin), out(pout), endOnLoss(false) {
  Check(pin != 0);
  Check(pout != 0);
  if (pin && pout) ReleaseStart();
}

UserCmdTask::UserCmdTask(char const* name, int priority, FILE* pin, FILE* pout,
                         unsigned stackSize, bool lossEnds)
    : Task(name, priority, stackSize), in(pin), out(pout), endOnLoss(lossEnds) {
  if (lossEnds) SetSelfDelete(true);
}

UserCmdTask::~UserCmdTask() {
  stop.store(true);
  WaitFinished();
  CloseStreams();
}

bool UserCmdTask::Begin(End*) { return true; }

void UserCmdTask::CloseStreams() {
  if (in && in != stdin) fclose(in);
  if (out && out != stdout) fclose(out);
  in = nullptr;
  out = nullptr;
}

void UserCmdTask::Main() {
  bool const console = in == stdin;
  if (console) {
    InstallConsoleKeyHook();
    UserCmd::SetSessionOrigin("Console");
  }
  std::shared_ptr<SessionNotice> notice;
  if (console || takesNotices) notice = std::make_shared<SessionNotice>();
  if (console && notice) {
    std::lock_guard<Mutex> g(consoleNoticeMx);
    consoleNotice = notice;
  }
  sessionNotice = notice ? &notice : nullptr;
  sessionEnded = &ended;
  terminalChanged = changedFlag.get();
  // The lines of this session act for a session of their own: what a line
  // was granted (a service code) holds for this session's later lines alone
  // and ends with it.
  RequesterScope const requester(Requester{Requester::NewSession(), true});
  SleepWake* const watchBefore = linuxHlpSleepWatch(&ended);
  End why = End::Stopped;
  if (Begin(&why)) why = RunLoop(in, out, endOnLoss, &stop);
  linuxHlpSleepWatch(watchBefore);
  // Notices go elsewhere from now on; what this session had no prompt left
  // to show is said on the console.
  if (notice) {
    std::string left;
    {
      std::lock_guard<Mutex> g(notice->mx);
      notice->ended = true;
      left = notice->TakeLocked();
    }
    if (!left.empty() && !console) {
      if (auto c = ConsoleNotice()) c->Say(left.c_str());
    }
  }
  sessionNotice = nullptr;
  notice.reset();
  sessionEnded = nullptr;
  terminalChanged = nullptr;
  // A stopped session leaves its streams to the destructor.
  if (why == End::Stopped) return;
  char const* name = linuxHlpTaskName(linuxHlpTaskCurrent());
  Log::Msg(Log::Debug, name ? name : "UserCmdTask", "%s", EndText(why));
  CloseStreams();
}

char const* UserCmdTask::EndText(End why) {
  switch (why) {
    case End::OutputError:
      return "Error writing to output => Lost connection to client";
    case End::InputEof:
      return "EOF on input => Client is closing user command session";
    case End::InputError:
      return "Error reading input => Lost connection to client";
    case End::Stopped:
      return "User command session stopped";
    case End::LoginRefused:
      return "Login refused => Closing user command session";
  }
  return "?";
}

bool SessionNotice::Say(char const* text) {
  std::lock_guard<Mutex> g(mx);
  size_t const n = strlen(text);
  if (ended) return false;
  if (leftOut > 0 || held.size() + n > kHeldMax) {
    if (leftOut < UINT32_MAX) ++leftOut;
  } else {
    held.append(text, n);
  }
  return true;
}

std::string SessionNotice::TakeLocked() {
  std::string said;
  said.swap(held);
  if (leftOut > 0) {
    char line[64];
    snprintf(line, sizeof line, "... %u more notice%s left out\n", static_cast<unsigned>(leftOut),
             leftOut == 1 ? "" : "s");
    said += line;
    leftOut = 0;
  }
  return said;
}

std::string SessionNotice::Take() {
  std::lock_guard<Mutex> g(mx);
  return TakeLocked();
}

std::shared_ptr<SessionNotice> UserCmdTask::Notice() { return sessionNotice ? *sessionNotice : nullptr; }

std::shared_ptr<SessionNotice> UserCmdTask::ConsoleNotice() {
  std::lock_guard<Mutex> g(consoleNoticeMx);
  return consoleNotice.lock();
}

void UserCmdTask::WritePrompt(FILE* out, int macid, char const* boardName) {
  fputs(PromptText(macid, boardName, out != stdout).c_str(), out);
  fflush(out);
}

bool UserCmdTask::OutputGone(FILE* out) { return (out && ferror(out)) || SessionEnded(); }

void UserCmdTask::TerminalChanged() {
  if (terminalChanged) terminalChanged->store(true);
}

UserCmdTask::End UserCmdTask::RunLoop(FILE* in, FILE* out, bool endOnLoss,
                                      std::atomic<bool> const* stop) {
  auto stopped = [stop] { return stop && stop->load(); };
  ShellLineReader reader(true);
  for (;;) {
    if (stopped()) return End::Stopped;
    // A session whose client has gone reads and writes no more.
    if (endOnLoss && SessionEnded()) return End::InputError;
    zelplat::BoardIdentity const& id = zelplat::Identity();
    TerminalChanged();
    // What was said since the last prompt comes just before this one.
    if (sessionNotice) {
      std::string const said = (*sessionNotice)->Take();
      if (!said.empty()) fputs(said.c_str(), out);
    }
    WritePrompt(out, id.macid, id.name.c_str());
    if (ferror(out)) {
      if (endOnLoss) return End::OutputError;
      clearerr(out);
    }

    char line[kLineSize];
    ShellLineReader::Got got;
    for (;;) {
      errno = 0;
      got = reader.Read(in, line, sizeof line);
      if (got != ShellLineReader::Got::Failed) break;
      // A signal that interrupts the read is no lost connection.
      bool interrupted = !feof(in) && errno == EINTR;
      if (endOnLoss && !interrupted) return feof(in) ? End::InputEof : End::InputError;
      clearerr(in);
      if (stopped()) return End::Stopped;
      // A stream at its end fails again at once: pause instead of spinning.
      if (!interrupted) linuxHlpSleep(kRetryPauseMs);
      if (stopped()) return End::Stopped;
    }
    // A line too long for the buffer is refused whole: no piece of it runs.
    if (got == ShellLineReader::Got::TooLong) {
      fputs(ShellLineReader::kTooLongText, out);
      fprintf(out, "$%d\n", CMD_ILLEGAL_PARAM);
      continue;
    }
    // Ctrl-C dropped the line typed so far: a fresh prompt on a new line.
    if (got == ShellLineReader::Got::Interrupted) {
      fputc('\n', out);
      continue;
    }
    if (line[0] == '\n' || line[0] == '\r') continue;
    int result = UserCmd::Do(line, in, out);
    fprintf(out, "$%d\n", result);
  }
}

// ------------------------------------------------------------------ terminal

void terminal_ClearScreen(FILE* out) { Escape(out, "[2J"); }
void terminal_CursorHome(FILE* out) { Escape(out, "[H"); }
void terminal_ClearRestOfLine(FILE* out) { Escape(out, "[K"); }
void terminal_CursorUp(FILE* out) { Escape(out, "[1A"); }
void terminal_CursorDown(FILE* out) { Escape(out, "[1B"); }
void terminal_CursorLeft(FILE* out) { Escape(out, "[1D"); }
void terminal_CursorRight(FILE* out) { Escape(out, "[1C"); }

void terminal_CursorSet(FILE* out, unsigned column, unsigned row) {
  char seq[32];
  snprintf(seq, sizeof seq, "[%1u;%1uH", row, column);
  Escape(out, seq);
}

// ------------------------------------------------------------------ console

UserCmdTask* StartConsoleSession() {
  static UserCmdTask* console = new UserCmdTask("Console", 0, stdin, stdout, UserCmdTask::kStackSize);
  return console;
}
