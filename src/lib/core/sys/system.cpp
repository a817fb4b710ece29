// Running shell command lines with their output captured into a stream.
#include "lib/core/sys/system.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "OS/log.h"
#include "OS/platform/platform.h"
#include "lib/core/lang/lang_str.h"

namespace {

const char kSource[] = "systemCmd";

// Programs of the board image and tools that change the machine itself
// (power, clock, host name, mounts, network). They run only through the
// platform's RunBoardProgram, which records them on the simulated board.
const char* const kBoardPrograms[] = {
    "reboot",     "halt",       "poweroff",  "shutdown", "init",     "telinit",
    "hostname",   "mount",      "umount",    "showmount", "df",
    "setnetwork", "getnetwork", "ifconfig",  "ip",        "route",   "ping",
    "udhcpc",     "dhclient",   "ifup",      "ifdown",
    "date",       "hwclock",
    "zerezaappid", "zerezapppd", "pppd",
};

// Words that leave the next word in command position: shell keywords and
// programs that run another program given as their argument.
const char* const kPrefixWords[] = {
    "sudo", "exec", "nohup", "env", "command", "builtin", "busybox", "nice", "time",
    "timeout", "xargs", "setsid", "stdbuf", "chroot", "sh", "bash", "ash", "dash",
    "eval", "if", "then", "else", "elif", "while", "until", "do", "!",
};

bool InList(const std::string& word, const char* const* list, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (word == list[i]) return true;
  return false;
}

// Characters that start a new command (or a quoted text run as one).
bool IsCommandBreak(char c) {
  return c == ';' || c == '|' || c == '&' || c == '(' || c == ')' || c == '{' || c == '}' ||
         c == '`' || c == '\n' || c == '\'' || c == '"' || c == '$';
}

// Where the shell's output and error output go.
struct Outputs {
  int outFd = -1;          // descriptor that becomes the output, -1: inherited
  bool outNull = false;    // output discarded
  bool errNull = false;    // error output discarded
};

// Starts line through the platform's shell with its outputs set for the
// whole line. Returns the child's id, -1 (errno set) when it could not run.
pid_t Start(const std::string& line, const Outputs& o) {
  int out = o.outNull ? zelplat::kShellNull : (o.outFd >= 0 ? o.outFd : zelplat::kShellInherit);
  return zelplat::SpawnShell(line.c_str(), out, o.errNull);
}

// The wait status of the child, -1 when it cannot be had.
int Wait(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

int Spawn(const std::string& line, const Outputs& o) {
  pid_t pid = Start(line, o);
  return pid < 0 ? -1 : Wait(pid);
}

// Runs line with its output copied into out through a pipe (for streams
// without a descriptor of their own). Returns the wait status or -1.
int SpawnCopy(const std::string& line, Outputs o, FILE* out) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  o.outFd = fds[1];
  pid_t pid = Start(line, o);
  int e = errno;
  close(fds[1]);   // the read end sees the end once the child has gone
  if (pid < 0) {
    close(fds[0]);
    errno = e;
    return -1;
  }
  char buf[512];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    fwrite(buf, 1, static_cast<size_t>(n), out);
  }
  close(fds[0]);
  return Wait(pid);
}

}  // namespace

bool System::IsBoardProgram(const char* line) {
  if (!line) return false;
  constexpr size_t nBoard = sizeof kBoardPrograms / sizeof kBoardPrograms[0];
  constexpr size_t nPrefix = sizeof kPrefixWords / sizeof kPrefixWords[0];
  bool commandPos = true;
  const char* p = line;
  while (*p) {
    if (IsCommandBreak(*p)) {
      commandPos = true;
      ++p;
      continue;
    }
    if (*p == ' ' || *p == '\t' || *p == '\r') {
      ++p;
      continue;
    }
    const char* start = p;
    while (*p && !IsCommandBreak(*p) && *p != ' ' && *p != '\t' && *p != '\r') ++p;
    if (!commandPos) continue;
    std::string word(start, static_cast<size_t>(p - start));
    // Assignments, options, numbers and redirections before the program
    // keep the command position.
    size_t eq = word.find('=');
    bool assignment = eq != std::string::npos && eq > 0 && word.find('/') > eq;
    bool option = word[0] == '-';
    bool number = word.find_first_not_of("0123456789.") == std::string::npos;
    bool redirect = word.find_first_of("<>") != std::string::npos;
    if (assignment || option || number || redirect) continue;
    size_t slash = word.find_last_of('/');
    std::string base = slash == std::string::npos ? word : word.substr(slash + 1);
    if (InList(base, kBoardPrograms, nBoard)) return true;
    commandPos = InList(base, kPrefixWords, nPrefix);
  }
  return false;
}

bool System::Execute(const dstr& command, FILE* out) {
  const char* cmd = command.c_str();
  int d = out ? fileno(out) : 0;
  bool console = d == STDOUT_FILENO;

  // The line as the shell would get it with its redirections: error output
  // discarded unless it goes to the console or the command is itself a
  // shell; output discarded, shown or redirected into the stream's file.
  Outputs o;
  std::string line = cmd;
  if (!console && _strnicmp(cmd, "sh", 2) != 0) {
    line += " 2>/dev/null";
    o.errNull = true;
  }
  if (d == 0) {
    line += " >/dev/null";
    o.outNull = true;
  } else if (!console) {
    line += " >&" + std::to_string(d);
    o.outFd = d;
  }
  if (line.size() > kMaxLine) {
    // A cut line would run another command than the one asked for.
    Log::Msg(Log::Warning, kSource, "[%.60s...] too long (%u > %u)", cmd,
             static_cast<unsigned>(line.size()), kMaxLine);
    return false;
  }

  // A stream with a file of its own is truncated before and rewound after
  // the run; a stream without one (in memory) gets the output at its
  // position.
  bool file = out && d > 0 && !console;
  if (console) fflush(stdout);
  if (file) {
    fflush(out);
    if (ftruncate(d, 0) != 0) {
      // A pipe or terminal has nothing to truncate.
    }
    rewind(out);
  }

  // The redirections are set up for the child itself, so they hold for
  // every command of a compound line and for descriptors of any number.
  int status;
  if (IsBoardProgram(cmd))
    status = RunBoardProgram(cmd, d == 0 ? nullptr : out);
  else if (out && d < 0)
    status = SpawnCopy(cmd, o, out);
  else
    status = Spawn(cmd, o);
  int err = errno;

  if (file) rewind(out);
  if (status != 0) {
    Log::Msg(Log::Debug, kSource, "[%s] -> %d (%s)", line.c_str(), status, strerror(err));
    return false;
  }
  return true;
}

int System::RunBoardProgram(const char* line, FILE* out) { return zelplat::RunBoardProgram(line, out); }

FILE* System::Execute_fp(const dstr& command) {
  FILE* f = tmpfile();
  if (!f) {
    Log::Msg(Log::Warning, kSource, "no tmpfile() -> %s", strerror(errno));
    return nullptr;
  }
  if (!Execute(command, f)) {
    fclose(f);
    return nullptr;
  }
  return f;
}
