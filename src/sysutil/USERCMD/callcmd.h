// "call": runs batch files ("autoexec.bat", "topo.bat", ...) line by line
// through the shell, singly or every file a wildcard or directory names.
#pragma once

#include <cstdio>

#include "sysutil/USERCMD/usercmd.h"

class CallCmd : public UserCmd {
 public:
  CallCmd();
  // call <bat file> ['check'] [<out file>]
  int Execute(TokenList& words, FILE* in, FILE* out) override;
  void ExtendedHelp(FILE* out) override;

  // Runs every line of an open stream through UserCmd::Do. A line of more
  // than kMaxLine characters is refused whole ("line too long", result 3)
  // and nothing of it runs. With echo each line is written
  // to out and followed by "($<result>)"; without, each line runs with its
  // output discarded and only non-zero results are shown. With check the
  // first non-zero result stops the run with result 4. out may be null
  // (nothing is shown then; the commands write to "/dev/null").
  static int Run(FILE* file, FILE* in, FILE* out, bool check, bool echo);
  // Runs one batch file, or every file a wildcard pattern or a directory
  // names (sorted by name ignoring case; the result is the last non-zero
  // one). A file that cannot be opened, or that is no regular file (a
  // device, FIFO or socket), gives 3 ("'%s' not found"). In one call, nested
  // calls included, each directory runs at most once (a repeat is skipped
  // with a message, result 0), and a symbolic link to a directory found in
  // a listing is skipped. A session whose client has gone, or an output
  // that fails, stops the run after the line running.
  static int Run(const char* name, FILE* in, FILE* out, bool check, bool echo);

  // Longest piece of a batch line run at once.
  static constexpr unsigned kMaxLine = 78;
  // Batch files calling batch files nest at most this deep; a deeper call
  // (a file that calls itself, a directory link back up the tree) fails
  // with result 4 instead of running out of stack.
  static constexpr unsigned kMaxNesting = 16;
};

// Creates the "call" command once (start-up calls it); later calls return
// the same command.
CallCmd* CallCmdInit();
