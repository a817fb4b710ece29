// Command 255, the base manager: what runs on a node (its module records)
// and the usage of its pools. The handler answers sub-command ModuleInfo
// with the module records and FreeListInfo with the pool records; the
// client calls read them into ModuleList and FreeList.
//
// A node without a handler for 255 answers "cmd not found"; on this node
// itself (path {0}) the module list and the pool list are then made from
// this node's own records, so that "qal 0 ver" and "qal 0 free" work
// without command 255 and without any transport.
//
// Threads: the handler runs on the low delegate worker (Install is for
// start-up); the client calls block the calling thread until the reply or
// the time-out of its priority (QalReplyTimeout), on any thread but the
// transports' receiving threads. A result list is used by one thread.
#pragma once

#include <cstdint>

#include "Zel4/Qal/qalcmd.h"
#include "Zel4/Qal/qaldata.h"
#include "Zel4/Qal/qalresult.h"

// 255/ModuleInfo: per module four version words, a category byte, the name.
class ModuleList : public StackResult {
 public:
  using StackResult::StackResult;
  // The next module; false at the end (or at a missing name: "decode
  // error"). name points into the reply.
  bool get_next(uint32_t& pos, uint16_t version[4], uint8_t& category, const char*& name) const;
  // "AppName", "Library", "FirmWare", "HardWare", "System", "Vendor" for
  // 0..5, else "???".
  static const char* CategoryName(unsigned category);
};

// 255/FreeListInfo: per pool its element bytes, total and in-use counts,
// its name.
class FreeList : public StackResult {
 public:
  using StackResult::StackResult;
  bool get_next(uint32_t& pos, uint16_t& elementBytes, uint16_t& total, uint16_t& inuse,
                const char*& name) const;
};

class QalBaseManager {
 public:
  // 255/ModuleInfo; on this node without a handler of 255, this node's
  // records.
  static ModuleList ModuleInfo(const QalPath& path);
  // 255/FreeListInfo; on this node without a handler of 255, this node's
  // pools.
  static FreeList FreeListInfo(const QalPath& path);
  // The replies of ModuleInfo and FreeListInfo made from this node's module
  // records and pool records ("wwwwbs" and "wwws" each).
  static void AppendModules(QalData& reply);
  static void AppendPools(QalData& reply);
  // The handler of command 255 on this node; other sub-commands "cmd not
  // found". Install puts it in the command table (priority 0).
  static qal_err ExecuteRequest(QalDataSender& sender, const QalData& request);
  static bool Install();
};
