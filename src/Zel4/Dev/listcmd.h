// "zel ld [<filter>]": the device list (cells), or a table of the devices
// whose name contains the filter.
//
// Threads: Execute runs in the thread of the shell session that typed the
// line and reads the devices directly (each guards its own state).
#pragma once

#include <cstdio>

#include "Zel4/Dev/zelcmd.h"

// "ld - list all devices". Without a filter (or with "all", any case):
// "board %d devices:\n" with the MAC id, every registered device as " -name"
// in cells of ((length / 16) + 1) * 19 characters, a new line before a cell
// that would pass column 80, then "\ntotally: %d\n". With a filter: a table
// of name and formatted signal 3 of the devices whose name contains it
// (only the header when none does). Result 0.
class ListCmd : public ZelCmd {
 public:
  ListCmd();
  int Execute(TokenList& words, FILE* in, FILE* out) override;
};
// Makes the command on the first call and returns the same one afterwards.
ListCmd* ListCmdInit();
