// Start-up of the protocol on this node, in the steps the program's
// start-up takes.
//
//   QalNodeInit        early, before the board's I/O: the log printer, the
//                      start-up log, the module records, and the server
//                      manager command (257, with the traffic of the
//                      asking client and the list of servers and their
//                      clients) and the module and pool lists (255/0,
//                      255/1) that the first server installs; the maker
//                      of the virtual nodes of devices made afterwards
//                      (SPI I/O modules).
//   QalCommandsInit    with the device domain's threads: the device access
//                      commands (0, 258), the log and event multicast of
//                      this node, the delegate workers for domain work.
//   QalShellInit       the UDP creator of server connections and the shell
//                      command "log" ("startqalserver" is the start-up's
//                      choice, "ipwd" comes with the first UDP server).
//
// All run once on the main thread; a second call does nothing.
#pragma once

void QalNodeInit();
void QalCommandsInit();
void QalShellInit();

class QalData;
// The answer of 257/5: every server of this node ("bss": online + 2, port,
// address), each followed by its clients ("bss": online, port, address).
// Any thread.
void QalServerList(QalData& reply);
