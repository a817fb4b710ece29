// "zel" sub-commands for lists, tables and tuning, each in its own file
// beside what it drives:
//
//   zel ld [<filter>]                  device list (cells), or a table of
//                                      the devices whose name contains filter
//                                      (Zel4/Dev/listcmd.h)
//   zel map                            the board's I/O allocation and links
//                                      (Zel4/Sup/mapcmd.h)
//   zel task [clear]                   timing of the domain tasks
//                                      (Zel4/Dev/taskcmd.h)
//   zel tic <code> ...                 terse numeric interface for tools
//                                      (Zel4/Dev/ticcmd.h)
//   zel <set> cff ...                  filter coefficient sets and tuning
//                                      (Zel4/Dev/coeffcmd.h)
//   zel <name> cv ...                  linear curves and device curves
//                                      (Zel4/Sup/curvecmd.h)
//
// Token positions and result codes are those of zelcmd.h (0 success, 1
// failure with a message, 2 no such device, coefficient set or curve).
//
// Each command is made by its <Class>Init(), which creates it on the first
// call and returns the same one afterwards; the commands live until the
// process ends. Nothing here registers itself at start-up: the start-up list
// calls the Init functions.
//
// Threads: Execute runs in the thread of the shell session that typed the
// line and calls devices, filters, coefficient sets and curve stores
// directly (each guards its own state).
//
// Changes: "tic 6" (a signal write), "tic 101" (an event), "cff" (factors,
// PID and low-pass designs) and "cv" (linear-curve factor and offset,
// deleting and saving device curves) change the process from any shell
// session; every change they make is written to the text log (Info, source
// "zel") with what was changed, the new value and the session it came from
// (Zel4/Dev/zelcmdlog.h).
#pragma once

#include "Zel4/Dev/coeffcmd.h"
#include "Zel4/Dev/listcmd.h"
#include "Zel4/Dev/taskcmd.h"
#include "Zel4/Dev/ticcmd.h"
#include "Zel4/Sup/curvecmd.h"
#include "Zel4/Sup/mapcmd.h"
