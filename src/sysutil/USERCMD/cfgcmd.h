// The shell command "cfg": loads configuration files and directories,
// dumps the active configuration, shows the load history and sets the load
// time-out. A dump into a file ("cfg dump <file> ...") creates the file with
// mode 0644 (or empties an existing one) and never follows a symbolic link
// in its name: a planted link is refused with "error creating file '%s': a
// symbolic link is not followed".
#pragma once

#include <cstdio>

#include "sysutil/USERCMD/usercmd.h"

class CfgCmd : public UserCmd {
 public:
  CfgCmd();
  int Execute(TokenList& words, FILE* in, FILE* out) override;

  // Loads a file, or every matching entry of a pattern or directory (each
  // by this same procedure), reporting to out; path null or empty reads in.
  // With verbose every line read is echoed to out. True when everything
  // loaded. A file that cannot be opened, or is a character device, FIFO
  // or socket, prints "error opening file '%s'\n"; so does a listed entry
  // that is a link to a directory and a directory this load entered before
  // (each directory is entered once). Input beyond CfgDomain::kMaxInput
  // prints " -> file too big\n" after the file's line and fails. Every
  // message the load posts to the event log (a refused entry, a token
  // error, a missing "CFG_END") is printed as one line "file(line): text"
  // before the result; the result line then repeats "loading config file
  // '%s'" before " -> ", so it reads as it does without messages. The
  // input is read before the engine is held (CfgDomain::Scan), so a session
  // that is slow to send holds up no other load.
  static bool LoadPath(char const* path, FILE* in, FILE* out, bool verbose);
};

// Creates the "cfg" command once (start-up calls it); later calls return the
// same command.
CfgCmd* CfgCmdInit();
