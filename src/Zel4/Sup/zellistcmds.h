// "zel" sub-commands for lists, tables and tuning:
//
//   zel ld [<filter>]                  device list (cells), or a table of
//                                      the devices whose name contains filter
//   zel map                            the board's I/O allocation and links
//   zel task [clear]                   timing of the domain tasks
//   zel tic <code> ...                 terse numeric interface for tools
//   zel <set> cff ...                  filter coefficient sets and tuning
//   zel <name> cv ...                  linear curves and device curves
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
// "zel") with what was changed, the new value and the session it came from.
#pragma once

#include <cstdio>

#include "Zel4/Dev/zelcmd.h"

class ZelDevice;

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
ListCmd* ListCmdInit();

// "map - generate i/o lists": the channels of the onboard managers with the
// devices using them, every signal connection target and the connection
// sources exported on the data multicast (none are listed while nothing
// subscribes a signal). Result 0.
class MapCmd : public ZelCmd {
 public:
  MapCmd();
  int Execute(TokenList& words, FILE* in, FILE* out) override;
};
MapCmd* MapCmdInit();

// "task [clear] - show key task statistics": interval, best and worst pass
// time and lost cycles of every domain task; "clear" resets them.
class StatCmd : public ZelCmd {
 public:
  StatCmd();
  int Execute(TokenList& words, FILE* in, FILE* out) override;
};
StatCmd* StatCmdInit();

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
ZelTicCmd* ZelTicCmdInit();

// "<name> cff [<factor> ..] | [pid ..] | [lp ..]": "zel cff" lists the
// coefficient sets; otherwise word 1 selects the first set whose name begins
// with it (none: 2), which is shown, tuned by PID (kp ti td, or "swap") or
// low-pass (fc zeta order) design through the first filter using it, or has
// factors set by name or in order. PID and low-pass words follow the value
// rule: a missing word keeps the base, "+x"/"-x" changes a non-zero base by
// x percent, any other word (and any word against a zero base) is the new
// value. Factors set by name or in order take the word's value as it stands.
class CoeffCmd : public ZelCmd {
 public:
  CoeffCmd();
  int Execute(TokenList& words, FILE* in, FILE* out) override;

  // The value rule above, single precision. Never divides; a zero base
  // takes the word's value as the new value.
  static float ValueRule(char const* word, float base);
};
CoeffCmd* CoeffCmdInit();

// "<name> cv [list] | <no> [del] | [update] | [<factor> <offset>]": the
// factor and offset of a linear curve of the "ZEL" domain, or the curve
// store of a device: save all ("update"), list the curve numbers, delete
// one, or show curve n beside its partner n + CurveMan::kPairedNumbers.
// Listing, deleting by number and showing need a regulator kind (see
// SetRegulatorTest); any other device with curves gives "error\n".
class CurveCmd : public ZelCmd {
 public:
  // Which curve-pair regulator a device is; decides the header of a shown
  // curve pair.
  enum RegulatorKind { NoRegulator = 0, FeedForward = 1, BellSpeed = 2 };
  using RegulatorTest = RegulatorKind (*)(const ZelDevice& dev);

  CurveCmd();
  int Execute(TokenList& words, FILE* in, FILE* out) override;

  // Installs the test that tells the regulator kind of a device (the
  // regulators install theirs at start-up; null restores the default, which
  // knows no regulator). Any thread; read by every "cv" line.
  static void SetRegulatorTest(RegulatorTest test);
  static RegulatorKind Regulator(const ZelDevice& dev);
};
CurveCmd* CurveCmdInit();
