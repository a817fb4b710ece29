// Shell commands "digin" and "digout": the bits of every port served by a
// digital input or output manager as a grid of 16 columns, and "digout"
// also switches one output bit directly on its port.
//
// "digout <bit> <0|1>" (the board's own port: a manager without prefix) or
// "digout <port name> <bit> <0|1>" writes the port bit past the output
// devices, their ownership and interlocks: a maintenance override. Every
// such write is logged (source "digout") with the port, bit, value and the
// session that typed it (UserCmd::SessionOrigin).
//
// Grid layout: a row of 16 cells per 16 bits; a manager's first row starts
// with its display offset (ZelDigitalManager::DisplayOffset(): its
// numbering offset modulo 16) of empty cells, and column numbers count from
// the first cell of that row, so bit b of "digout" is port bit
// first - 1 - display offset + b. A port label is the manager's prefix, or
// the board name for a manager without prefix.
//
// Threads: run in the thread of the shell session that typed them; they
// read and write the ports directly, without a lock of their own.
#pragma once

#include <cstdio>

#include "sysutil/USERCMD/usercmd.h"

class ZelDigitalManager;

class DiginCmd : public UserCmd {
 public:
  DiginCmd();
  // Nothing when no input manager exists; else the header and every
  // manager's port, newest manager first. Result 0.
  int Execute(TokenList& words, FILE* in, FILE* out) override;
};

class DigoutCmd : public UserCmd {
 public:
  DigoutCmd();
  // Up to two words: the grid of every output manager (0). Else sets the
  // bit and shows that manager's port (0); "port not found\n" (2) when no
  // manager has the label; "out of range\n" (3) for a bit outside it.
  int Execute(TokenList& words, FILE* in, FILE* out) override;
};

// Create the command on their first call (never from a static initialiser)
// and return it.
DiginCmd* DiginCmdInit();
DigoutCmd* DigoutCmdInit();

// The grid's two header lines.
void DigGridHeader(FILE* out);
// One manager's rows.
void DigShowPort(FILE* out, const ZelDigitalManager& mgr);
// The label of a manager in the grid.
const char* DigPortLabel(const ZelDigitalManager& mgr);
