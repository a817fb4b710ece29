// Reading shell lines: a line is run whole or not at all.
#include "sysutil/USERCMD/shellline.h"

#include <cerrno>

namespace {

// The next character; a read interrupted by a signal is tried again when
// part of a line has been read already, so that a line is never split.
int NextChar(FILE* in) {
  for (;;) {
    errno = 0;
    int c = getc(in);
    if (c != EOF || !ferror(in) || errno != EINTR) return c;
    clearerr(in);
  }
}

}  // namespace

bool ShellLineReader::SkipRest(FILE* in) {
  for (;;) {
    int c = NextChar(in);
    if (c == '\n' || (interrupts && c == kInterrupt)) {
      skipping = false;
      return true;
    }
    if (c == EOF) return false;
  }
}

ShellLineReader::Got ShellLineReader::Read(FILE* in, char* buf, size_t size) {
  if (size == 0) return Got::Failed;
  buf[0] = '\0';
  if (skipping && !SkipRest(in)) return Got::Failed;
  size_t n = 0;
  for (;;) {
    // The first character is read plainly: the caller decides what an
    // interrupted read before a line means.
    int c = n == 0 ? getc(in) : NextChar(in);
    if (c == EOF) {
      if (n == 0) return Got::Failed;
      break;   // the last line, without its line end
    }
    if (c == '\n') {
      if (n + 1 < size) buf[n++] = '\n';
      break;
    }
    if (interrupts && c == kInterrupt) {
      buf[0] = '\0';
      return Got::Interrupted;
    }
    if (n + 1 >= size) {
      // No room left: only the line end may follow.
      if (c == '\r') {
        int d = NextChar(in);
        if (d == '\n' || d == EOF) break;
        c = d;
      }
      buf[0] = '\0';
      skipping = c != '\n' && !(interrupts && c == kInterrupt);
      if (skipping) SkipRest(in);
      return Got::TooLong;
    }
    buf[n++] = static_cast<char>(c);
  }
  buf[n] = '\0';
  return Got::Line;
}
