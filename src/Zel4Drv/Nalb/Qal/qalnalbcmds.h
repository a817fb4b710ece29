// Commands 263 (QalZelExtendedCmd) and 264 (QalSafetyCmd) of zelapp-nalb:
// a client asks where the node keeps its brush tables and data
// directories, and whether the cabinet safety hub and the purge supervision
// run on the node.
//
// Requests (every reply starts with the request's header byte):
//   263/0   [s start name] -> per brush device in registry order after the
//              named device (none, empty or unknown: from the first) "ss":
//              its name and its brush-table directory (cut to 63
//              characters); nothing after the header when there is none;
//              "b" 2 at the end when the reply is full (ask again from the
//              last name, as for the device list 258/0)
//   263/1   -> for data directory 0 (calibration) and then 1 (index
//              tables), when it is set, "is": its number and its path
//              without the trailing separator (cut to 63 characters)
//   264/0   -> empty reply when the device "Safety" exists, else "false
//              returned"
//   264/1   -> the same for the device "PurgeStatus"
// Any other sub-command answers "cmd not found".
//
// Threads: the handlers run on the low delegate worker; Install is for
// start-up (board type 23 only: other boards answer "cmd not found").
#pragma once

#include "Zel4/Qal/qalcmd.h"
#include "Zel4/Qal/qaldata.h"

class QalZelExtendedCmd {
 public:
  static qal_err ExecuteRequest(QalDataSender& sender, const QalData& request);
  static bool Install();   // priority 0
};

class QalSafetyCmd {
 public:
  static qal_err ExecuteRequest(QalDataSender& sender, const QalData& request);
  static bool Install();   // priority 0
};
