// "zel tic <code> ...": a terse numeric interface to the devices for tools.
//
// Threads: Execute runs in the thread of the shell session that typed the
// line and calls devices, the event log and the configuration domain
// directly (each guards its own state).
//
// Changes: "tic 6" (a signal write) and "tic 101" (an event) change the
// process from any shell session; each is written to the text log (Info,
// source "zel") with what was changed and the session it came from.
#pragma once

#include <cstdio>

#include "Zel4/Dev/zelcmd.h"

// "tic" (no usage text): numeric interface, word 2 the operation code.
//   0 / 99   every device (99: not the fixed ones) "name lastSignal lastParam"
//   1 dev    signal names and units, parameter names, units and ranges
//   2 dev sig, 4 dev par   value with 10 significant digits
//   5        the monotonic ms clock (exactly three words)
//   6 dev sig value time   Write at the absolute ms time (past: 1)
//   100 [n]  toggles or sets the timed-output debug mode
//   101 type module code [args..5]   posts an event-log event
//   102 [x]  keywords of the "ZEL" domain, or (with x) fixed-device managers
// Missing words or an unknown code give 1, a device that does not exist 2.
class ZelTicCmd : public ZelCmd {
 public:
  ZelTicCmd();
  int Execute(TokenList& words, FILE* in, FILE* out) override;
};
// Makes the command on the first call and returns the same one afterwards.
ZelTicCmd* ZelTicCmdInit();
