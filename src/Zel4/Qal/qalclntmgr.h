// Command 256, the client manager: the client calls that show and manage
// the connections of a node to the servers of other nodes (ports,
// connections, creating and removing a connection, traffic counters), and
// the lists that read their replies. This node has no handler of 256.
//
// Threads: the calls block the calling thread until the reply or the
// time-out of its priority (QalReplyTimeout); any thread but the
// transports' receiving threads. A result list is used by one thread.
#pragma once

#include <cstdint>

#include "Zel4/Qal/qalcmd.h"
#include "Zel4/Qal/qaldata.h"
#include "Zel4/Qal/qalresult.h"

// 256/ListClientPorts and 256/ListClientPortsSearch: a sequence of a level
// byte and a string: level 0 a network name, level 1 a port name followed
// by the port's own address, level 2 the address of a server found on the
// port before. 255 (or the end) ends the list; any other level is a decode
// error.
class ClntPortList : public StackResult {
 public:
  using StackResult::StackResult;
  // address is set for level 1 only (else null).
  bool get_next(uint32_t& pos, uint8_t& level, const char*& name, const char*& address) const;
};

// 256/ListConnections: per connection a byte (index, bit 7 = online),
// port, address.
class ClntConnList : public StackResult {
 public:
  using StackResult::StackResult;
  bool get_next(uint32_t& pos, uint8_t& id, bool& online, const char*& port,
                const char*& address) const;
};

// 256/GetTxLogData: this node's client side of one connection.
class ClntTxLogData : public TxLogData {
 public:
  using TxLogData::TxLogData;
};

class QalClntManager {
 public:
  // 256/ListClientPortsSearch with search (ports and the servers found on
  // them), else 256/ListClientPorts.
  static ClntPortList ListClientPorts(const QalPath& path, bool search);
  static ClntConnList ListConnections(const QalPath& path);
  static ClntTxLogData GetTxLogData(const QalPath& path, uint8_t id);
  // 256/CreateServerConn: the new connection's index; 255 when it failed.
  static uint8_t CreateServerConn(const QalPath& path, const char* port, const char* address);
  static qal_err RemoveServerConn(const QalPath& path, uint8_t id);
};
