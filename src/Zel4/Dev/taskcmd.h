// "zel task [clear]": timing of the domain tasks.
//
// Threads: Execute runs in the thread of the shell session that typed the
// line and reads the tasks' statistics directly (each guards its own).
#pragma once

#include <cstdio>

#include "Zel4/Dev/zelcmd.h"

// "task [clear] - show key task statistics": interval, best and worst pass
// time and lost cycles of every domain task; "clear" resets them.
class StatCmd : public ZelCmd {
 public:
  StatCmd();
  int Execute(TokenList& words, FILE* in, FILE* out) override;
};
// Makes the command on the first call and returns the same one afterwards.
StatCmd* StatCmdInit();
