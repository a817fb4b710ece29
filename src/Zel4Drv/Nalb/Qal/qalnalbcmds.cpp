// Commands 263 and 264: brush-table and data directories, safety hub and
// purge supervision present.
#include "Zel4Drv/Nalb/Qal/qalnalbcmds.h"

#include <cstring>

#include "Zel4/Dev/Brush/brushdev.h"
#include "Zel4/Dev/zeldevice.h"
#include "Zel4/Dev/zelpath.h"
#include "Zel4/Qal/qalcfgcmds.h"
#include "Zel4/Qal/qaldevcmd.h"
#include "Zel4/Qal/qalfamilies.h"
#include "Zel4/Qal/qalsubcmd.h"

namespace {

constexpr unsigned kNalbPathMax = 63;
// The largest entry of 263/0: two texts of kNalbPathMax characters and their
// ends.
constexpr uint32_t kNalbBrushEntryMax = 2 * (kNalbPathMax + 1);

// In parts as the device list of 258/0: from the device after the one the
// request names (none, empty or unknown: from the first), cut with the end
// mark when the reply is full.
qal_err NalbBrushHomes(QalSubCall& c) {
  uint32_t pos = c.pos;
  const char* start = nullptr;
  c.request.read(pos, "s", &start);
  ZelDevice* d = start != nullptr && start[0] != 0 ? ZelDevice::FindExisting(start) : nullptr;
  for (d = ZelDevice::FindNext(d); d != nullptr; d = ZelDevice::FindNext(d)) {
    BrushDevice* b = BrushDevice::SafeCast(d);
    if (b == nullptr) continue;
    if (!QalListFits(*c.reply, kNalbBrushEntryMax)) break;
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
