// "zel <set> cff ...": filter coefficient sets and their tuning.
//
// Threads: Execute runs in the thread of the shell session that typed the
// line and calls filters and coefficient sets directly (each guards its
// own state).
//
// Changes: factors, PID and low-pass designs change the process from any
// shell session; every change is written to the text log (Info, source
// "zel") with what was changed, the new value and the session it came from.
#pragma once

#include <cstdio>

#include "Zel4/Dev/zelcmd.h"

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

  // The value rule above, single precision, into *value. Never divides; a
  // zero base takes the word's value as the new value. A word that is no
  // real number is refused: false, with a message naming it on out (which
  // may be null), and *value unchanged.
  static bool ValueRule(char const* word, float base, float* value, FILE* out);
};
// Makes the command on the first call and returns the same one afterwards.
CoeffCmd* CoeffCmdInit();
