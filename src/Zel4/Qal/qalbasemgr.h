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

// What the module records of the node's software hold: the protocol
// library "qal" (category 1), the maker (5), "U-Boot" (2), the operating
// system (4), the kernel (4) and "gnu libc" (1). A part that cannot be
// read stays 0; names are cut to 63 characters (a system's name is shown
// whole: "Debian GNU/Linux" has 16).
struct QalCommonModules {
  static constexpr unsigned NameMax = 63;
  struct Record {
    char name[NameMax + 1];
    uint8_t category;
    uint16_t version[4];
  };
  static constexpr unsigned Count = 6;
  Record records[Count];

  // Reads them: bootLoader gives the boot loader's version (false: not
  // readable, 0.0.0.0), osRelease is the path of the os-release file (read
  // directly: NAME and VERSION_ID), the kernel's name and release come from
  // uname, the C library's version from gnu_get_libc_version. No shell and
  // no other program is run.
  typedef bool (*BootLoaderFn)(uint16_t version[4]);
  static QalCommonModules Read(BootLoaderFn bootLoader, const char* osRelease);
  // The os-release text's NAME (inside its double quotes when it has them,
  // else its first word; at most NameMax characters; "os-release" when absent)
  // and VERSION_ID (dotted numbers, quoted or not).
  static void ParseOsRelease(const char* text, char name[NameMax + 1], uint16_t version[4]);
  // Up to four dotted numbers at the start of text ("6.1.0-13" gives
  // 6.1.0.0); parts that do not follow stay 0.
  static void ParseDotted(const char* text, uint16_t version[4]);
};

class QalBaseManager {
 public:
  // The protocol library's own version, as its module record shows it.
  static constexpr uint16_t QalVersion[4] = {4, 1, 0, 0};
  // Makes the module records of QalCommonModules once (with the platform's
  // boot-loader reader and "/etc/os-release"); later calls do nothing.
  // Install calls it.
  static void RegisterCommonModules();

  // 255/ModuleInfo; on this node without a handler of 255, this node's
  // records.
  static ModuleList ModuleInfo(const QalPath& path);
  // 255/FreeListInfo; on this node without a handler of 255, this node's
  // pools.
  static FreeList FreeListInfo(const QalPath& path);
  // The replies of ModuleInfo and FreeListInfo made from this node's module
  // records and pool records ("wwwwbs" and "wwws" each).
  static void AppendModules(QalData& reply);
  // One module record (QalRecord::Module); category is cut to a byte.
  static void AppendModule(QalData& reply, const uint16_t version[4], unsigned category,
                           const char* name);
  static void AppendPools(QalData& reply);
  // The handler of command 255 on this node; other sub-commands "cmd not
  // found". Install registers the common module records (once) and puts it
  // in the command table (priority 0).
  static qal_err ExecuteRequest(QalDataSender& sender, const QalData& request);
  static bool Install();
};
