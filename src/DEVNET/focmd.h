// "fo": File Object shares and mounts from the shell. "fo s" shares a
// folder or a single file of this node, "fo m" mounts a share of another
// node (or lists the mounts), "fo d" steps the debug switches of the client
// and the server.
//
// Threads: runs on the shell session threads; mounting waits for the mount
// to come up (about a second).
#pragma once

#include <cstdio>

#include "sysutil/USERCMD/usercmd.h"

class FoCmd : public UserCmd {
 public:
  FoCmd();
  int Execute(TokenList& words, FILE* in, FILE* out) override;
  void ExtendedHelp(FILE* out) override;
};
