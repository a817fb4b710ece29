// Commands 259 (QalZelCfgCmd) and 260 (QalZelFilterCmd): remote tools read
// the configuration state and the instances of a configuration type, list
// the digital filters and their coefficient sets, and set a factor.
//
// Requests (every reply starts with the request's header byte):
//   259/0                 -> "iiiiib": loads that succeeded, failed, items
//                            created (LoadHistory); line and items of the
//                            current load (LoadProgress); 1 when no
//                            configuration loads; then, when the load state
//                            has a file name, "ss" it and the text it waits
//                            for (each cut to 95 characters)
//   259/1 s type          -> one "s" per named instance of the type in the
//                            domain "ZEL" (cut to 31 characters); "cfg type
//                            not found"
//   260/0                 -> per filter "sss": name, its coefficient set's
//                            name, its user's path (empty when none; cut to
//                            63 characters)
//   260/1 s set           -> per factor "sf": name, value; "coeff not found"
//   260/2 s set, i index, f value
//                         -> DigitalCoeff::SetFactor; "coeff value rejected"
//                            (also for a value that is not a finite
//                            number, which the set refuses); "coeff not
//                            found"
// Sets are found by name ignoring case. While the firewall is on, untrusted
// peers may not run 260/2 (qalcmd.h).
//
// Threads: the handlers run on the low delegate worker; Install is for
// start-up.
#pragma once

#include "Zel4/Qal/qalcmd.h"
#include "Zel4/Qal/qaldata.h"

class QalZelCfgCmd {
 public:
  static qal_err ExecuteRequest(QalDataSender& sender, const QalData& request);
  static bool Install();   // priority 0
};

class QalZelFilterCmd {
 public:
  static qal_err ExecuteRequest(QalDataSender& sender, const QalData& request);
  static bool Install();   // priority 0
};

// Appends "s": text (null as empty) cut to at most max characters.
void QalAppendCut(QalData& reply, const char* text, unsigned max);
