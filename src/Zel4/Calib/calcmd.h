// "zel <name> cal [<par1> <par2> .. ] | [abort] | [report] | [status]": the
// shell's front end of the calibrations (calibrator.h). Without words after
// "cal" the method is chosen and its arguments are asked for on the
// session's streams; "abort", "report" and "status" stop, show and check;
// otherwise an optional method name (a word beginning with a letter) and
// the numbers that follow are the start arguments. Result 0 when the
// operation succeeded, 1 otherwise, 2 for a device that does not exist.
// Runs on the shell session's thread.
#pragma once

#include "Zel4/Dev/zelcmd.h"

class CalibCmd : public ZelCmd {
 public:
  CalibCmd();
  int Execute(TokenList& words, FILE* in, FILE* out) override;
};
CalibCmd* CalibCmdInit();
