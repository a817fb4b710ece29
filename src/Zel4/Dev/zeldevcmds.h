// The "zel" sub-commands that explain and drive one device:
//   zel <device> ws [<signal> <value> [<ms>]]  show or write signals
//   zel <device> wp [<param> <value>]           show or write parameters
//                                               (or those of a linear curve)
//   zel <device> stat                           explain the status bits
//   zel <device> sr                             show the resource tree
//   zel <device> why                            explain why it cannot work
//
// Each sub-command is made once by its <Class>Init function (start-up list
// of the domain) and lives until the process ends.
//
// Threads: Execute runs in the thread of the shell session that typed the
// line and calls the device operations directly; no lock of its own. "ws"
// waits for the timed-job thread of the high level, holding no lock.
//
// Results of Execute (see zelcmd.h): 0 success, 1 failure reported with a
// message, 2 the device (or curve) does not exist (nothing written), 3 a
// word is missing ("ws" with a signal but no value). "ws" and "wp" write
// nothing at all when word 0 of the line begins with "!".
//
// Every value "ws" writes and every parameter "wp" sets is also written to
// the text log (source "zel") with the device, the signal or parameter
// (number and name), the value and the shell session it came from.
#pragma once

#include <cstdio>

#include "Zel4/Dev/zelcmd.h"

// "ws": "<name> ws [<signal> <value>] - write signal". The signal is a
// number or a name (ignoring case); the write is timed at now plus the
// optional word 5 in ms (1000 without it). A refused write says "could not
// be set", followed by the device's reason when it gave one (ZelClampNote).
// A write due now is listed once the timed jobs due now have run (at most
// 2 s later), so the listing shows what it did. A signal without a value
// says "missing value", lists the signals and answers 3 ("zel": 2).
class SignalCmd : public ZelCmd {
 public:
  SignalCmd();
  int Execute(TokenList& words, FILE* in, FILE* out) override;
};

// "wp": "<name> wp [<param> <value>] - write parameter". The parameter is a
// number or the first whose name begins with the word (ignoring case); the
// value must lie within the parameter's minimum and maximum. The device is
// found by the end of its name (ZelDevice::FindExistingLean). While it is
// missing, the line's input is not standard input, a configuration load
// runs (CfgDomain::IsLoading) and no input is waiting (buffered or on the
// descriptor), it looks again every 100 ms; unless quiet each try writes a
// progress character ("." and " " in turn, switched with "\rnode <MAC id>"
// every 15th try) and SUB (0x1A), and after waiting " - device found\n" or
// " - device not found\n". A name that is no device is tried as a linear
// curve of the domain "ZEL" (ZelLcExecute).
class ParamCmd : public ZelCmd {
 public:
  ParamCmd();
  int Execute(TokenList& words, FILE* in, FILE* out) override;
};

// "stat": "<name> stat - explain status fields", one line per allocated bit.
class StatusCmd : public ZelCmd {
 public:
  StatusCmd();
  int Execute(TokenList& words, FILE* in, FILE* out) override;
};

// "sr": "<name> sr - show resource tree". Each device's resources are shown
// once: a device met again (used by several, or closing a circle) gets its
// line ending in " (see above)" and no subtree. A chain of resources deeper
// than 32 devices ends with a line "...". The walk stops (result 1) when
// the output fails.
class ShowTreeCmd : public ZelCmd {
 public:
  ShowTreeCmd();
  int Execute(TokenList& words, FILE* in, FILE* out) override;
};

// "why": "<name> why - generate problem description", following the cause
// through the resources; a chain deeper than 32 devices ends with "...".
class WhyCmd : public ZelCmd {
 public:
  WhyCmd();
  int Execute(TokenList& words, FILE* in, FILE* out) override;
};

// Creating functions: make the sub-command on the first call and return it
// on every call.
SignalCmd* SignalCmdInit();
ParamCmd* ParamCmdInit();
StatusCmd* StatusCmdInit();
ShowTreeCmd* ShowTreeCmdInit();
WhyCmd* WhyCmdInit();

// Shows or sets a parameter of the linear curve curveName of the domain
// "ZEL" (the curve form of "wp", shared with the curve sub-command).
// param null: list the curve's parameters. param a non-zero number n: the
// n-th parameter (from 1); otherwise the parameter of that name (ignoring
// case). value null: list only. out null: write nothing.
// Results: 0 listed or set (the list follows a set); 1 unknown parameter or
// refused value (message written); 2 no such curve (nothing written).
// A successful set is written to the text log like a "wp" change.
int ZelLcExecute(const char* curveName, const char* param, const char* value, FILE* out);
