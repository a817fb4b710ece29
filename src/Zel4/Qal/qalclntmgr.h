// Command 256, the client manager: shows and manages the connections of a
// node to the servers of other nodes (ports, connections, creating and
// removing a connection, traffic counters, resetting the nodes behind
// them): its handler, the client calls and the lists that read their
// replies.
//
// Requests (every reply starts with the request's header byte):
//   256/0                -> per creator "bs" 0, name; per port of it "bss" 1,
//                           port, the port's own address (empty where the
//                           creator does not tell it)
//   256/1                -> as 0, after each port per present server "bs" 2,
//                           address
//   256/2                -> per server connection not on the asking client's
//                           port "bss": index | 128 when online, port, address
//   256/3 s port, s addr -> i index of the found or made connection; 255
//                           (nothing made) when all 31 indices are taken;
//                           "server not found"
//   256/4 b index        -> removes the connection; "server not found"
//   256/5 b index        -> "iii" bytes sent, received, multicast received in
//                           the last completed period; index 0 "list-mode not
//                           implemented"; "server not found"
//   256/6 i mode         -> every server connection's node is reset (257/2
//                           with mode == 1, sent without waiting); empty reply
// While the firewall is on, untrusted peers may not run 3, 4 and 6 (qalcmd.h).
//
// Threads: the handler runs on the low delegate worker. The client calls
// block the calling thread until the reply or the time-out of its priority
// (QalReplyTimeout); any thread but the transports' receiving threads. A
// result list is used by one thread.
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

  // The handler of command 256; Install puts it in the command table
  // (priority 0) and makes ResetNodeChildren the server manager's hook for
  // resetting child nodes.
  static qal_err ExecuteRequest(QalDataSender& sender, const QalData& request);
  static bool Install();
  // Sends 256/6 ("bi", the flag) to the node at path without waiting for a
  // reply, so that it resets the nodes behind it.
  static qal_err ResetNodeChildren(const QalPath& path, int flag);
};
