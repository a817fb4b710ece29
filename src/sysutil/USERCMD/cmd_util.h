// Small helpers shared by the standard commands.
#pragma once

#include <cstdarg>
#include <cstdio>

#include "lib/core/lang/lang_str.h"
#include "sysutil/USERCMD/usercmd.h"

namespace stdcmd {

// printf to a stream that may be null (then nothing is printed).
inline void Print(FILE* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
inline void Print(FILE* out, const char* format, ...) {
  if (!out) return;
  va_list args;
  va_start(args, format);
  vfprintf(out, format, args);
  va_end(args);
}

// A word a command does not take: named as typed (its bytes escaped, so
// that none reaches the terminal raw), and the command answers code (an
// illegal parameter unless the command family says otherwise) having done
// nothing.
inline int Unknown(FILE* out, const char* word, int code = CMD_ILLEGAL_PARAM) {
  Print(out, "Unknown parameter: '%s'\n", escaped_str(word).c_str());
  return code;
}

// Commands may be run with no streams (timed jobs, batch files without an
// output): a missing stream is replaced by "/dev/null" for the duration of
// the command, so that nothing is printed and nothing is read.
class NullSafeStreams {
 public:
  NullSafeStreams(FILE*& in, FILE*& out) {
    if (in == nullptr) in = ownIn = std::fopen("/dev/null", "r");
    if (out == nullptr) out = ownOut = std::fopen("/dev/null", "w");
  }
  ~NullSafeStreams() {
    if (ownIn) std::fclose(ownIn);
    if (ownOut) std::fclose(ownOut);
  }
  NullSafeStreams(NullSafeStreams const&) = delete;
  NullSafeStreams& operator=(NullSafeStreams const&) = delete;

  // False when a missing stream could not be replaced.
  bool Ok(FILE* in, FILE* out) const { return in != nullptr && out != nullptr; }

 private:
  FILE* ownIn = nullptr;
  FILE* ownOut = nullptr;
};

}  // namespace stdcmd
