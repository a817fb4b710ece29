// "zel <name> cv ...": linear curves and the curve stores of devices.
//
// Threads: Execute runs in the thread of the shell session that typed the
// line and calls curves and curve stores directly (each guards its own
// state).
//
// Changes: a linear curve's factor and offset, deleting and saving device
// curves change the process from any shell session; every change is
// written to the text log (Info, source "zel") with what was changed, the
// new value and the session it came from.
#pragma once

#include <cstdio>

#include "Zel4/Dev/zelcmd.h"

class ZelDevice;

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
// Makes the command on the first call and returns the same one afterwards.
CurveCmd* CurveCmdInit();
