// "baudrate": shows or sets the line speed of the console (the terminal of
// standard output).
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

#include "sysutil/USERCMD/cmd_util.h"
#include "sysutil/USERCMD/stdcmds.h"
#include "sysutil/USERCMD/cmdarg.h"

namespace {

struct Rate {
  unsigned long baud;
  speed_t code;
};

// 110 is deliberately not offered.
Rate const kRates[] = {
    {50, B50},       {75, B75},       {134, B134},     {150, B150},       {200, B200},
    {300, B300},     {600, B600},     {1200, B1200},   {1800, B1800},     {2400, B2400},
    {4800, B4800},   {9600, B9600},   {19200, B19200}, {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400}, {460800, B460800},
};

// Linear scan of kRates; only a listed speed is accepted, so 110 or 9601 returns false and leaves
// *code unwritten.
bool CodeOf(unsigned long baud, speed_t* code) {
  for (Rate const& r : kRates)
    if (r.baud == baud) {
      *code = r.code;
      return true;
    }
  return false;
}

// The rate of a speed code; codes outside the table (110 among them) are
// told by the standard speeds that are not offered.
unsigned long BaudOf(speed_t code) {
  for (Rate const& r : kRates)
    if (r.code == code) return r.baud;
  switch (code) {
    case B0: return 0;
    case B110: return 110;
    // An unrecognised code reads as 0, the same as B0 (hang-up).
    default: return 0;
  }
}

}  // namespace

BaudRateCmd::BaudRateCmd() : UserCmd("baudrate", "<new_baudrate>") {}

int BaudRateCmd::Execute(TokenList& words, FILE* in, FILE* out) {
  stdcmd::NullSafeStreams streams(in, out);
  if (!streams.Ok(in, out)) return CMD_FAILED;
  termios t;
  // The speed read and written is that of standard output, not of the session's in or out streams.
  if (!isatty(STDOUT_FILENO) || tcgetattr(STDOUT_FILENO, &t) != 0) {
    fputs("baudrate: the console is not a terminal\n", out);
    return CMD_FAILED;
  }
  unsigned long current = BaudOf(cfgetospeed(&t));
  // With no argument the current speed is only reported.
  if (words.Count() < 2) {
    fprintf(out, "Current baudrate: %lu\n", current);
    return CMD_OK;
  }
  long asked = 0;
  int result = CMD_OK;
  // A word that is not a whole number, or 0, is refused; current is zeroed so the closing line
  // reports 0.
  if (!cmdarg::Whole(out, words[1], &asked) || asked == 0) {
    fputs("Illegal baudrate\n", out);
    current = 0;
    result = CMD_ILLEGAL_PARAM;
  } else {
    speed_t code;
    // A negative value such as -9600 fails here before the cast, so it cannot wrap to a large
    // unsigned speed.
    if (asked > 0 && CodeOf(static_cast<unsigned long>(asked), &code)) {
      // Input and output speeds are set to the same code.
      cfsetispeed(&t, code);
      cfsetospeed(&t, code);
      if (tcsetattr(STDOUT_FILENO, TCSANOW, &t) == 0) {
        // current changes only after tcsetattr succeeds; on failure the old speed is still
        // reported.
        current = static_cast<unsigned long>(asked);
      } else {
        fputs("baudrate: the console's speed could not be set\n", out);
        result = CMD_FAILED;
      }
    } else {
      fputs("illegal baudrate, command ignored\n", out);
      result = CMD_ILLEGAL_PARAM;
    }
  }
  fprintf(out, "Current baudrate: %lu\n", current);
  return result;
}

BaudRateCmd* BaudRateCmdInit() {
  // Function-local static: built on the first call and never deleted, so every call returns the
  // same command.
  static BaudRateCmd* const cmd = new BaudRateCmd;
  return cmd;
}
