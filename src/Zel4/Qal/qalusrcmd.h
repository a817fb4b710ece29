// The maintenance shell command "qal" and the client calls behind it: it
// inspects and steers the protocol on any node a QalPath reaches (versions,
// ports and servers, connections and their load, start-up state and log,
// buffer pools, reset, clients) through the client calls of the base
// manager (255), the client manager (256) and the server manager (257).
// Replies are read through small result lists that keep the reply locked
// and decode it on demand.
//
// This file holds the client side of 255 and 256 only (their request
// handlers are not part of it). A node without a handler for 255 answers
// "cmd not found"; on this node itself (path {0}) the module list and the
// pool list are then made from this node's own records, so "qal 0 ver" and
// "qal 0 free" work without command 255 and without any transport.
//
// Threads: the calls block the calling thread until the reply or the
// time-out of its priority (QalReplyTimeout); any thread but the
// transports' receiving threads. A result list is used by one thread.
#pragma once

#include <cstdint>
#include <cstdio>

#include "Zel4/Qal/qalcmd.h"
#include "Zel4/Qal/qaldata.h"
#include "Zel4/Qal/qalsrvmgr.h"
#include "sysutil/USERCMD/usercmd.h"

// A list's error when its reply lacks a string it must hold.
extern const char* const QalDecodeError;   // "decode error"

// Base of the result lists: one call's result (error and locked reply).
// Positions handed to the readers start at 0 (the start of the reply's
// values) and are moved by them.
class StackResult {
 public:
  explicit StackResult(QalRes res) : m_res(static_cast<QalRes&&>(res)) {}

  // The call's error, else "decode error" once a reader met a reply it
  // could not read, else null.
  qal_err error() const { return m_res.error() != nullptr ? m_res.error() : m_decode; }
  bool valid() const { return m_res.valid(); }
  const QalData& data() const { return m_res.data(); }

 protected:
  // The read position of a caller's position (values start behind the
  // header byte).
  static uint32_t Start(uint32_t pos) { return pos < 1 ? 1 : pos; }
  // Records "decode error" and moves pos to the end (later reads end).
  bool Fail(uint32_t& pos) const;

  QalRes m_res;
  mutable qal_err m_decode;
};

// 255/0: per module four version words, a category byte, the name.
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

// 255/1: per pool its element bytes, total and in-use counts, its name.
class FreeList : public StackResult {
 public:
  using StackResult::StackResult;
  bool get_next(uint32_t& pos, uint16_t& elementBytes, uint16_t& total, uint16_t& inuse,
                const char*& name) const;
};

// 256/0 and 256/1: a sequence of a level byte and a string: level 0 a
// network name, level 1 a port name followed by the port's own address,
// level 2 the address of a server found on the port before. 255 (or the
// end) ends the list; any other level is a decode error.
class ClntPortList : public StackResult {
 public:
  using StackResult::StackResult;
  // address is set for level 1 only (else null).
  bool get_next(uint32_t& pos, uint8_t& level, const char*& name, const char*& address) const;
};

// 256/2: per connection a byte (index, bit 7 = online), port, address.
class ClntConnList : public StackResult {
 public:
  using StackResult::StackResult;
  bool get_next(uint32_t& pos, uint8_t& id, bool& online, const char*& port,
                const char*& address) const;
};

// Three tagged integers: bytes per second sent, received and multicast
// received in the last completed period of a traffic log. All 0 when the
// call failed (or the reply held less than three integers).
class TxLogData {
 public:
  explicit TxLogData(QalRes res);
  qal_err error() const { return m_err; }
  int32_t sent = 0;
  int32_t received = 0;
  int32_t multicast = 0;

 private:
  qal_err m_err;
};
// 256/5: this node's client side of one connection.
class ClntTxLogData : public TxLogData {
 public:
  using TxLogData::TxLogData;
};
// 257/0: the server's side of the asking client.
class SrvrTxLogData : public TxLogData {
 public:
  using TxLogData::TxLogData;
};

// One record of the start-up log.
struct QalLogMessage {
  static constexpr unsigned MaxArgs = 5;
  struct Arg {
    char tag;            // 'f' real, 'd'/'i' integer, 's' text; other: unknown
    double real;         // 'f'
    int32_t integer;     // 'd', 'i'
    const char* text;    // 's' (into the reply)
  };
  bool event;           // false: text-log record
  uint8_t level;        // text log: severity 0..3; event: its type
  uint32_t seconds;
  uint32_t nanoseconds;
  const char* source;   // text log
  const char* text;     // text log
  int32_t unit;         // event
  int32_t code;         // event
  unsigned argc;        // event: arguments held (at most MaxArgs)
  Arg args[MaxArgs];
};

// 257/4: the counter of records offered to the log, then the records.
class LogList : public StackResult {
 public:
  using StackResult::StackResult;
  // Every record offered, kept or not; 0 without a valid reply.
  uint32_t NumberOfMsgs() const;
  // The next record; false at the end or when the reply cannot be read
  // ("decode error"). Arguments behind the fifth are read and dropped; an
  // argument of an unknown tag is kept with that tag and ends the list
  // (its value cannot be skipped).
  bool GetMessage(uint32_t& pos, QalLogMessage& message) const;
};

// 257/5: per server a byte (online + 2), port, address; behind each server
// its clients, each a byte (online), port, address.
class ServerConnList : public StackResult {
 public:
  using StackResult::StackResult;
  bool get_next(uint32_t& pos, const char*& port, const char*& address, bool& online,
                bool& isServer) const;
};

// Client calls of command 255.
class QalBaseManager {
 public:
  // 255/0; on this node without a handler of 255, this node's records.
  static ModuleList ModuleInfo(const QalPath& path);
  // 255/1; on this node without a handler of 255, this node's pools.
  static FreeList FreeListInfo(const QalPath& path);
  // The replies of 255/0 and 255/1 made from this node's module records
  // and pool records ("wwwwbs" and "wwws" each).
  static void AppendModules(QalData& reply);
  static void AppendPools(QalData& reply);
  // The handler of command 255 on this node: 0 the module records, 1 the
  // pool records; other sub-commands "cmd not found". Install puts it in
  // the command table (priority 0).
  static qal_err ExecuteRequest(QalDataSender& sender, const QalData& request);
  static bool Install();
};

// Client calls of command 256.
class QalClntManager {
 public:
  // 256/1 with search (ports and the servers found on them), else 256/0.
  static ClntPortList ListClientPorts(const QalPath& path, bool search);
  static ClntConnList ListConnections(const QalPath& path);   // 256/2
  static ClntTxLogData GetTxLogData(const QalPath& path, uint8_t id);   // 256/5
  // 256/3: the new connection's index; 255 when it failed.
  static uint8_t CreateServerConn(const QalPath& path, const char* port, const char* address);
  static qal_err RemoveServerConn(const QalPath& path, uint8_t id);   // 256/4
};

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
