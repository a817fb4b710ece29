// The maintenance shell command "qal": it inspects and steers the protocol
// on any node a QalPath reaches (versions, ports and servers, connections
// and their load, start-up state and log, buffer pools, reset, clients)
// through the client calls of the base manager (255, qalbasemgr.h), the
// client manager (256, qalclntmgr.h) and the server manager (257,
// qalsrvmgr.h).
//
// Threads: a line blocks the shell session's thread until the replies or
// the time-outs of its priority (QalReplyTimeout).
#pragma once

#include <cstdio>

#include "sysutil/USERCMD/usercmd.h"

// "qal <node_path> <option> ...": the node path ("0" this node, else 1 to
// 7 hops, each the character '0' + connection index: the digits 1..9, then
// ':' .. 'O' for 10..31; a missing path is this node), then the option
// (ignoring case): ver, port, who, conn [<port> <address>], drop <id>,
// boot, reset [children], load, free, log, clients, rtc [set]. An option's
// failure is printed as " ** <text>\n" (at most 32 characters) with the
// result 4; success returns 0. The texts of another node's start-up log
// ("log") are printed with their control bytes escaped (escape_text).
// Runs in the shell session's thread.
class QalUsrCmd : public UserCmd {
 public:
  QalUsrCmd();
  int Execute(TokenList& words, FILE* in, FILE* out) override;
  void ExtendedHelp(FILE* out) override;
};

// Creates the command on the first call and returns it (later calls return
// the same one). Any thread, before the sessions use it.
QalUsrCmd* QalUsrCmdInit();
