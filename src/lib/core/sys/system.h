// Running shell command lines with their output captured into a stream, and
// the one way to the board's own programs.
#pragma once

#include <cstdio>

#include "lib/core/lang/dstr.h"

class System {
 public:
  // Any thread may call these; each call waits for what it started.

  // Runs command through the shell "sh" and waits for it. out null discards
  // its output; the console (stdout) shows it; any other stream gets it,
  // truncated before and rewound after the run. Unless out is the console
  // and unless the command begins with "sh", its error output is discarded.
  // A line that with its redirections would be longer than kMaxLine is
  // refused (false, nothing runs). Programs of the board image (see
  // IsBoardProgram) go to RunBoardProgram; every other line is started by
  // zelplat::SpawnShell (on the simulated board: sandboxed, refused when the
  // sandbox cannot be made). True for exit status 0.
  static bool Execute(const dstr& command, FILE* out);
  // Runs command into a temporary file and returns it at its start (the
  // caller closes it), or null on failure.
  static FILE* Execute_fp(const dstr& command);

  // Runs a program of the board image (line as the board's shell takes it)
  // with its output copied to out (may be null); the only way the
  // application reaches zelplat::RunBoardProgram. Returns the program's exit
  // status, -1 when it could not run; the simulated board records the line
  // and answers without running anything.
  static int RunBoardProgram(const char* line, FILE* out);

  // True when the line starts a program of the board image (reboot,
  // hostname, mount, network set-up, ...) in any of its commands.
  static bool IsBoardProgram(const char* line);

  // Longest shell line.
  static constexpr unsigned kMaxLine = 255;
};
