// "zel map": the board's I/O allocation, the signal connections and the
// connection sources exported on the data multicast.
//
// Threads: Execute runs in the thread of the shell session that typed the
// line and reads devices and connections directly (each guards its own
// state).
#pragma once

#include <cstdio>

#include "Zel4/Dev/zelcmd.h"

// "map - generate i/o lists": the channels of the onboard managers with the
// devices using them, every signal connection target and the connection
// sources exported on the data multicast (none are listed while nothing
// subscribes a signal). Result 0.
class MapCmd : public ZelCmd {
 public:
  MapCmd();
  int Execute(TokenList& words, FILE* in, FILE* out) override;
};
// Makes the command on the first call and returns the same one afterwards.
MapCmd* MapCmdInit();
