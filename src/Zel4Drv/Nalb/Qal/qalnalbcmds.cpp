// Commands 263 and 264: brush-table and data directories, safety hub and
// purge supervision present.
#include "Zel4Drv/Nalb/Qal/qalnalbcmds.h"

#include <cstring>

#include "Zel4/Dev/Brush/brushdev.h"
#include "Zel4/Dev/zeldevice.h"
#include "Zel4/Dev/zelpath.h"
#include "Zel4/Qal/qalcfgcmds.h"
#include "Zel4/Qal/qalfamilies.h"
#include "Zel4/Qal/qalsubcmd.h"

namespace {

constexpr unsigned kNalbPathMax = 63;

qal_err NalbBrushHomes(QalSubCall& c) {
  for (ZelDevice* d = ZelDevice::FindNext(nullptr); d != nullptr; d = ZelDevice::FindNext(d)) {
    BrushDevice* b = BrushDevice::SafeCast(d);
    if (b == nullptr) continue;
    QalAppendCut(*c.reply, d->Name(), kNalbPathMax);
    QalAppendCut(*c.reply, b->BrushTables().HomePath().c_str(), kNalbPathMax);
  }
  return nullptr;
}

qal_err NalbDataHomes(QalSubCall& c) {
  for (ZelPath::Path kind : {ZelPath::Calibration, ZelPath::IndexTables}) {
    dstr const home = ZelPath::HomePath(kind);
    const char* text = home.c_str();
    size_t n = text != nullptr ? strlen(text) : 0;
    if (n == 0) continue;
    // The path without its trailing separator, cut to the reply's room.
    char path[kNalbPathMax + 1];
    n -= 1;
    if (n > kNalbPathMax) n = kNalbPathMax;
    memcpy(path, text, n);
    path[n] = 0;
    c.reply->append("is", static_cast<int32_t>(kind), path);
  }
  return nullptr;
}

// Success when the named device exists on the node.
qal_err NalbPresent(const char* name) { return qal_err(ZelDevice::FindExisting(name) != nullptr); }
qal_err NalbSafetyPresent(QalSubCall&) { return NalbPresent("Safety"); }
qal_err NalbPurgePresent(QalSubCall&) { return NalbPresent("PurgeStatus"); }

constexpr QalSubCmd NalbExtendedTable[] = {
    {QalZelExtendedSub::BrushHomes, QalReply::Values, &NalbBrushHomes},
    {QalZelExtendedSub::DataHomes, QalReply::Values, &NalbDataHomes},
};

constexpr QalSubCmd NalbSafetyTable[] = {
    {QalSafetySub::SafetyPresent, QalReply::Status, &NalbSafetyPresent},
    {QalSafetySub::PurgePresent, QalReply::Status, &NalbPurgePresent},
};

}  // namespace

qal_err QalZelExtendedCmd::ExecuteRequest(QalDataSender& sender, const QalData& request) {
  return QalSubDispatch(NalbExtendedTable, sender, request);
}

bool QalZelExtendedCmd::Install() {
  return QalCmdBaseT<QalFamily::ZelExtendedCmd>::Install(&QalZelExtendedCmd::ExecuteRequest, 0);
}

qal_err QalSafetyCmd::ExecuteRequest(QalDataSender& sender, const QalData& request) {
  return QalSubDispatch(NalbSafetyTable, sender, request);
}

bool QalSafetyCmd::Install() {
  return QalCmdBaseT<QalFamily::SafetyCmd>::Install(&QalSafetyCmd::ExecuteRequest, 0);
}
