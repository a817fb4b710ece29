// "con": serial error counters and terminal settings of the session's
// streams.
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "OS/platform/platform.h"
#include "lib/core/lang/lang_str.h"
#include "lib/core/sys/zel_assert.h"
#include "sysutil/USERCMD/cmd_util.h"
#include "sysutil/USERCMD/session.h"
#include "sysutil/USERCMD/stdcmds.h"

namespace {

// Console driver request: the five serial error counters.

// The terminal behind a stream, -1 when it is none.
int TerminalOf(FILE* f) {
  int fd = f ? fileno(f) : -1;
  return fd >= 0 && isatty(fd) ? fd : -1;
}

// Sets or clears input, output and local flags of the stream's terminal,
// written at once. 0, or 4 when the stream is not a terminal.
int Change(FILE* f, tcflag_t iflags, tcflag_t oflags, tcflag_t lflags, bool on, FILE* out) {
  int fd = TerminalOf(f);
  termios t;
  if (fd < 0 || tcgetattr(fd, &t) != 0) {
    fputs("con: the stream is not a terminal\n", out);
    return CMD_FAILED;
  }
  if (on) {
    t.c_iflag |= iflags;
    t.c_oflag |= oflags;
    t.c_lflag |= lflags;
  } else {
    t.c_iflag &= ~iflags;
    t.c_oflag &= ~oflags;
    t.c_lflag &= ~lflags;
  }
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    fputs("con: the terminal settings could not be written\n", out);
    return CMD_FAILED;
  }
  UserCmdTask::TerminalChanged();
  return CMD_OK;
}

// The words "con" takes: what each sets, and to which side.
enum class ConSetting : uint8_t { kEcho, kCrMod, kParity };
struct ConWord {
  char const* word;
  ConSetting what;
  bool on;
};
constexpr ConWord kConWords[] = {
    {"echoon", ConSetting::kEcho, true},     {"echooff", ConSetting::kEcho, false},
    {"crmodon", ConSetting::kCrMod, true},   {"crmodoff", ConSetting::kCrMod, false},
    {"sevenbit", ConSetting::kParity, true}, {"eightbit", ConSetting::kParity, false},
};

ConWord const* FindConWord(char const* word) {
  for (ConWord const& w : kConWords)
    if (std::strcmp(w.word, word) == 0) return &w;
  return nullptr;
}

}  // namespace

ConsoleCmd::ConsoleCmd() : UserCmd("con", "[echoon|echooff] [crmodon|crmodoff] [sevenbit|eightbit]") {}

void ConsoleCmd::ExtendedHelp(FILE* out) {
  fputs("con             - Console statistics\n", out);
  fputs("con echoon      - Echo input\n", out);
  fputs("con echooff     - Do not echo input\n", out);
  fputs("con crmodon     - Translate lf -> crlf\n", out);
  fputs("con crmodoff    - Do not translate lf\n", out);
  fputs("con sevenbit    - Strip parity bit from 8 bit input\n", out);
  fputs("con eightbit    - Do not strip parity bit\n", out);
}

int ConsoleCmd::Execute(TokenList& words, FILE* in, FILE* out) {
  stdcmd::NullSafeStreams streams(in, out);
  if (!streams.Ok(in, out)) return CMD_FAILED;
  if (words.Count() < 2) {
    // Only the board's console driver answers this request; it is not
    // issued to anything that is not a terminal.
    uint32_t counters[5] = {};
    int fd = TerminalOf(in);
    if (fd < 0 || zelplat::DriverCall(fd, zelplat::DriverRequest::SerialErrors, counters) != 0) {
      fputs("error querying console\n", out);
      return CMD_FAILED;
    }
    fputs("serial port errors\n", out);
    fprintf(out, "overrun : %u\n", static_cast<unsigned>(counters[0]));
    fprintf(out, "noise   : %u\n", static_cast<unsigned>(counters[1]));
    fprintf(out, "framing : %u\n", static_cast<unsigned>(counters[2]));
    fprintf(out, "parity  : %u\n", static_cast<unsigned>(counters[3]));
    fprintf(out, "inbuf   : %u\n", static_cast<unsigned>(counters[4]));
    return CMD_OK;
  }
  // Every word is checked before any is applied: a line with a word the
  // command does not take is refused whole and changes nothing.
  bool refused = false;
  for (uint32_t i = 1; i < words.Count(); ++i) {
    if (FindConWord(words[i]) == nullptr) {
      fprintf(out, "%s is not a valid argument - ignored\n", escaped_str(words[i]).c_str());
      refused = true;
    }
  }
  if (refused) return CMD_ILLEGAL_PARAM;
  // A failed word fails the line, whatever the later ones do.
  int result = CMD_OK;
  for (uint32_t i = 1; i < words.Count(); ++i) {
    ConWord const& w = *FindConWord(words[i]);
    int r = CMD_FAILED;
    switch (w.what) {
      case ConSetting::kEcho:
        r = Change(in, 0, 0, ECHO, w.on, out);
        break;
      case ConSetting::kCrMod:
        r = Change(out, ICRNL, ONLCR, 0, w.on, out);
        break;
      case ConSetting::kParity:
        ToDo("console setoption not supported on this target");
        break;
    }
    if (result == CMD_OK) result = r;
  }
  return result;
}

ConsoleCmd* ConsoleCmdInit() {
  static ConsoleCmd* const cmd = new ConsoleCmd;
  return cmd;
}
