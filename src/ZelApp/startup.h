// Start-up steps shared by the programs.
#pragma once

#include <cstdio>

#include "OS/platform/platform.h"

class EXP_CONNECTION_CLIENT;
class SocketServer;

namespace zelapp {

// Banner, "System Init", fault handlers, file-creation mask, real-time clock
// and the board identity line: the first steps of every program. buildName
// is the program's own name, as "ver" shows it. The board type, as the
// board support reported it.
int StartSystem(FILE* out, char const* buildName);

// " - board type %s, %s RAM, %s\n" with the board name, RAM size and
// processor speed, each cut to 15 characters.
void PrintBoardLine(FILE* out, zelplat::BoardIdentity const& id);

// Takes the real-time clock from the operating-system clock (the Stov board)
// or lets it write the operating-system clock (every other board type).
void StartRealTimeClock(int boardType);

// Host name "node%d" from the DeviceNet MAC id (a board program).
void SetHostName(int macid);

// The DeviceNet node of network 1: the board LED (1 when the board came
// up, else 0), "DeviceNet1 Init", the node parameters (the system's device
// type, the MAC id, product code and version of this application), the
// walk over the front LEDs, the controller "can0" and the stack with its
// module-status (4, 5) and network (2, 3) LEDs, then the node's banner.
// Once per process.
void StartDeviceNet(FILE* out, int macid, bool boardOk);

// Node 1's connect handler of its QAL connections over DeviceNet: after a
// connection to another node, that node's time keeper is made to follow
// node 1's clock (RemoteSetup over the connection's explicit client);
// logged from "DeviceNet Qal Connect Handler" with "OK" or "FAILED!". A
// failed attempt does nothing.
void TimeKeeperConnectHandler(bool connected, EXP_CONNECTION_CLIENT* client);

// The board's I/O initialisation: ports, their managers and system ports.
// False (after "\t*** Fatal Error: BoardInit failure\n") when it failed.
// On hosts the Mirt program gets the simulated board's digital I/O; the
// carrier boards' initialisations come with their drivers.
bool StartBoardIo();

// The manager "Kolv1" of the pressure-regulation unit on port 2, given the
// second CAN controller's factory, on the board types that carry the unit
// (and on the simulated board's generic I/O); the unit itself comes with
// the first look-up of one of its names. allBoards: every board type (the
// Stov board's program).
void StartPressureUnit(int boardType, bool allBoards);

// The manager of the second DeviceNet network ("can2", the command "dn2"),
// given the second CAN controller's factory, when the board came up
// (boardOk). The network starts on demand; the factory hands the controller
// to whichever of it and the pressure unit's manager asks first.
void StartSecondDeviceNet(bool boardOk);

// The second program's servo-drive manager on DeviceNet port 1.
void StartServoDrives();

// Device domain "ZEL": its keywords, the load state (supervision off until
// the console starts), and, when the board came up (boardOk), the domain's
// threads, managers and commands (zelInit, both phases). A board that did
// not come up raises the major unrecoverable fault of the DeviceNet node.
void StartDeviceDomain(bool boardOk);

// Shell commands and the telnet server; "startqalserver" when
// startQalServerCmd (a node whose start-up does not start its UDP servers).
void StartShellServices(FILE* out, bool startQalServerCmd);
// Prints on out why server could not listen, when its first try failed.
void ReportTelnetStart(FILE* out, SocketServer* server);

// Whether network interface index has an IPv4 address (as the UDP servers
// see it: on the simulated board the setting's bind list).
bool InterfaceHasAddress(unsigned index);

// "\nHit Ctrl-C to skip autoexec.bat" and six rounds of the load wait; a
// round that ends the wait (Ctrl-C, the load's deadline) skips the file.
// Then the start-up command file of the working directory, or, without one,
// the node's folder of the shared data directory, through the shell.
void RunAutoexec(FILE* out);

// The DeviceNet node operational, the start-up result for the protocol's
// clients, "\nInit User Shell", the console session, and the main thread
// suspended for ever.
[[noreturn]] void RunConsole(FILE* out);

}  // namespace zelapp
