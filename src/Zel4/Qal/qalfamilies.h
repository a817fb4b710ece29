// Command numbers of the protocol's command families and the sub-command
// byte that starts the body of every request of a family: one set of names
// for both ends of the wire, the handlers' dispatch tables (qalsubcmd.h)
// and the client calls that build the requests.
//
// The sub-command names are plain enumerators of type unsigned, so that
// they go straight into the "b" letter of QalData::append and the client
// calls (which read a byte's value as unsigned) and into the rows of a
// dispatch table.
#pragma once

#include "Zel4/Qal/qaldata.h"

// Command numbers.
namespace QalFamily {
enum : qal_cmd {
  ZelPriCmd = 0,       // QalZelPriCmd: single signals and parameters
  ZelAgCmd = 1,        // QalZelAgCmd: remote owners of this node's devices
  BaseManager = 255,   // QalBaseManager: module and pool records
  ClntManager = 256,   // QalClntManager: this node's server connections
  SrvrManager = 257,   // QalSrvrManager: servers, start-up, shell line, reset
  ZelDevCmd = 258,     // QalZelDevCmd: devices, name resolution, subscriptions
  ZelCfgCmd = 259,     // QalZelCfgCmd: configuration state and instances
  ZelFilterCmd = 260,  // QalZelFilterCmd: digital filters and coefficient sets
  ZelCurveCmd = 261,   // QalZelCurveCmd: linear curves and curve stores
  ZelCalibCmd = 262,   // QalZelCalibCmd: calibrators and their runs
  ZelExtendedCmd = 263,   // QalZelExtendedCmd: brush-table and data directories (zelapp-nalb)
  SafetyCmd = 264,        // QalSafetyCmd: safety hub and purge supervision present (zelapp-nalb)
};
}  // namespace QalFamily

// Command 0.
namespace QalZelPriSub {
enum : unsigned {
  Read = 0,           // s device, b index -> r value
  Write = 1,          // s device, b index, r value, [w time]
  WriteByHandle = 2,  // w handle, r value, [w time]
  ReadByNames = 3,    // s device, s name -> r value
  WriteByNames = 4,   // s device, s name, r value, [w time]
  Drops = 5,          // s device, b index -> u node mark, u drops
};
}  // namespace QalZelPriSub

// Command 1.
namespace QalZelAgSub {
enum : unsigned {
  Owner = 0,        // w handle, [s owner name] -> i status, or -1
  Write = 1,        // w handle, r value, [w time]
  Negotiate = 2,    // w handle, s text, b code -> i result
  Notify = 3,       // w handle, b code (bit 7 on)
  SinkAck = 4,      // i request id, i result
};
}  // namespace QalZelAgSub

// Command 255.
namespace QalBaseManagerSub {
enum : unsigned {
  ModuleInfo = 0,     // -> per module "wwwwbs"
  FreeListInfo = 1,   // -> per pool "wwws"
};
}  // namespace QalBaseManagerSub

// Command 256.
namespace QalClntManagerSub {
enum : unsigned {
  ListClientPorts = 0,         // -> the ports of every creator
  ListClientPortsSearch = 1,   // -> as 0, with the servers found on each port
  ListConnections = 2,         // -> per server connection "bss"
  CreateServerConn = 3,        // s port, s address -> i index
  RemoveServerConn = 4,        // b index
  GetTxLogData = 5,            // b index -> "iii"
  ResetNodeChildren = 6,       // i mode
};
}  // namespace QalClntManagerSub

// Command 257.
namespace QalSrvrManagerSub {
enum : unsigned {
  GetTxLogData = 0,            // b client (0: the asking one) -> "iii"
  GetStartupComplete = 1,      // -> i start-up state
  ResetNode = 2,               // i children -> no reply
  UserCmdCall = 3,             // s shell line -> s output, i result (later)
  GetStartupLog = 4,           // -> the start-up log message
  ServerListConnections = 5,   // -> per server and client "bss"
};
// The client byte of GetTxLogData: the client that asks.
constexpr unsigned AskingClient = 0;
}  // namespace QalSrvrManagerSub

// Command 258.
namespace QalZelDevSub {
enum : unsigned {
  DeviceList = 0,         // s start name -> per device "bis"
  SignalList = 1,         // s device -> i status, per signal and parameter
  ConnectionList = 2,     // s device, i mode -> per connection "ssb"
  ExtraSignalNames = 3,   // s device -> one "s" per name
  FindOrCreate = 4,       // s name, i want-text -> "swwbbbs"
  Subscribe = 5,          // w handle, b signal (bit 7 on)
};
}  // namespace QalZelDevSub

// Command 259.
namespace QalZelCfgSub {
enum : unsigned {
  LoadState = 0,       // -> "iiiiib" history, progress, idle [, s file, s waiting]
  InstanceNames = 1,   // s type -> one "s" per named instance
};
}  // namespace QalZelCfgSub

// Command 260.
namespace QalZelFilterSub {
enum : unsigned {
  FilterList = 0,   // -> per filter "sss": filter, coefficient set, user
  CoeffList = 1,    // s set -> per factor "sf": name, value
  CoeffSet = 2,     // s set, i factor, f value
};
}  // namespace QalZelFilterSub

// Command 261.
namespace QalZelCurveSub {
enum : unsigned {
  LinearList = 0,   // -> per sensor or actuator with a named linear curve "srrs"
  LinearSet = 1,    // s curve, i parameter, r value
  StoreList = 2,    // -> per curve store "bbs": count, mask of 0..7, device
  StoreCurve = 3,   // s device, b curve -> "rr" x range, one "r" per point
};
}  // namespace QalZelCurveSub

// Command 262.
namespace QalZelCalibSub {
enum : unsigned {
  CalibList = 0,    // -> per calibrator "us": id, description
  DeviceList = 1,   // u id -> one "s" per device it can calibrate
  ArgProbe = 2,     // u id, s device -> per start argument "rrrbs"
  Start = 3,        // u id, s device, r values while bytes remain
  Stop = 4,         // s device
  Report = 5,       // u id, s device -> the report's bytes, then an empty "s"
};
}  // namespace QalZelCalibSub

// Command 263.
namespace QalZelExtendedSub {
enum : unsigned {
  BrushHomes = 0,   // [s start name] -> per brush device "ss": name, its table directory; "b" 2 when cut
  DataHomes = 1,    // -> per data directory that is set "is": number, path
};
}  // namespace QalZelExtendedSub

// Command 264.
namespace QalSafetySub {
enum : unsigned {
  SafetyPresent = 0,   // -> empty reply when "Safety" exists, else "false returned"
  PurgePresent = 1,    // -> the same for "PurgeStatus"
};
}  // namespace QalSafetySub
