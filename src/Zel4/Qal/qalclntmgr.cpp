// Command 256, the client manager: the client calls and the lists that
// read their replies.
#include "Zel4/Qal/qalclntmgr.h"

#include "Zel4/Qal/qalendpoint.h"
#include "Zel4/Qal/qalfamilies.h"
#include "Zel4/Qal/qalrecords.h"
#include "Zel4/Qal/qalsrvmgr.h"
#include "Zel4/Qal/qalsubcmd.h"

// ---------------------------------------------------------------- lists

bool ClntPortList::get_next(uint32_t& pos, uint8_t& level, const char*& name,
                            const char*& address) const {
  const QalData& d = data();
  uint32_t p = Start(pos);
  if (p >= d.Length()) return false;
  d.read(p, "b", &level);
  // An end marker moves pos to the end, so every later call also returns false.
  if (level == 255) {
    pos = d.Length();
    return false;
  }
  if (level > 2) return Fail(pos);
  address = nullptr;
  // Only level 1 carries a second string, the port's address. Levels 0 and 2 read just the name.
  if (!d.read(p, "s", &name) || (level == 1 && !d.read(p, "s", &address))) return Fail(pos);
  pos = p;
  return true;
}

bool ClntConnList::get_next(uint32_t& pos, uint8_t& id, bool& online, const char*& port,
                            const char*& address) const {
  const QalData& d = data();
  uint32_t p = Start(pos);
  if (p >= d.Length()) return false;
  uint8_t b = 0;
  if (!d.read(p, QalRecord::ConnEntry, &b, &port, &address)) return Fail(pos);
  // For example, byte 0x85 gives id 5 online, and 0x05 gives id 5 offline.
  id = b & 0x7F;
  online = (b & 0x80) != 0;
  pos = p;
  return true;
}

// ---------------------------------------------------------------- client calls

namespace {

using Call = QalCmdBaseT<QalFamily::ClntManager>;
namespace Sub = QalClntManagerSub;

}  // namespace

ClntPortList QalClntManager::ListClientPorts(const QalPath& path, bool search) {
  return ClntPortList(Call::Execute(path, "b", search ? Sub::ListClientPortsSearch : Sub::ListClientPorts));
}

ClntConnList QalClntManager::ListConnections(const QalPath& path) {
  return ClntConnList(Call::Execute(path, "b", Sub::ListConnections));
}

ClntTxLogData QalClntManager::GetTxLogData(const QalPath& path, uint8_t id) {
  // The id is widened to unsigned to match what the "b" format reads.
  return ClntTxLogData(Call::Execute(path, "bb", Sub::GetTxLogData, unsigned{id}));
}

uint8_t QalClntManager::CreateServerConn(const QalPath& path, const char* port, const char* address) {
  // The number is cut to a byte. 255 is the failure index.
  return static_cast<uint8_t>(Call::ExecuteNum(path, "bss", Sub::CreateServerConn, port, address));
}

qal_err QalClntManager::RemoveServerConn(const QalPath& path, uint8_t id) {
  // The number target makes the call wait for the status reply. The value itself is dropped.
  QalNum none;
  return Call::Execute(path, &none, "bb", Sub::RemoveServerConn, unsigned{id});
}

qal_err QalClntManager::ResetNodeChildren(const QalPath& path, int flag) {
  // A null target means no reply is wanted, so the call returns once the request is sent.
  return Call::Execute(path, nullptr, "bi", Sub::ResetNodeChildren, static_cast<int32_t>(flag));
}

// ---------------------------------------------------------------- handler

namespace {

// Valid only for endpoints taken from the EP_SERVER_CONNECTION list.
QalServerConnection* Connection(QalEndpoint* e) { return static_cast<QalServerConnection*>(e); }

// The text of an address number of a creator's port: the address of the
// server connection on that port that has it (creators number the servers
// they know through their connections); null when none does.
const char* AddressText(const QalServerConnection::Creator& creator, int port, int64_t address) {
  // A linear scan over all server connections. Port and address are compared as numbers parsed by
  // the creator, not as text.
  for (QalEndpoint* e = QalEndpoint::First(EP_SERVER_CONNECTION); e != nullptr; e = e->Next())
    if (creator.PortFromStr(e->NetworkPort().c_str()) == port &&
        creator.AddrFromStr(e->NetAddress().c_str()) == address)
      return e->NetAddress().c_str();
  return nullptr;
}

void AppendPorts(QalData& reply, bool search) {
  using Creator = QalServerConnection::Creator;
  for (Creator* c = Creator::Next(nullptr); c != nullptr; c = Creator::Next(c)) {
    reply.append("bs", 0u, c->Name());
    QalName port;
    // Port numbers need not be consecutive (DeviceNet ports are network
    // numbers): the next port follows the number of this one.
    for (int after = -1; c->NextPort(after, port);) {
      int const portNo = c->PortFromStr(port.c_str());
      // Stops if NextPort fails to move forward. For example, with ports 1 and 5, after goes -1,
      // 1, 5; a repeated 5 would break the loop.
      if (portNo <= after) break;
      after = portNo;
      reply.append("bss", 1u, port.c_str(), c->PortAddress(portNo).c_str());
      if (!search) continue;
      // NextServer starts from -1 and yields address numbers until it returns a negative one. Only
      // servers that have a connection produce a level 2 entry.
      for (int64_t a = c->NextServer(portNo, -1); a >= 0; a = c->NextServer(portNo, a))
        if (const char* text = AddressText(*c, portNo, a)) reply.append("bs", 2u, text);
    }
  }
}

qal_err ListPorts(QalSubCall& c) {
  AppendPorts(*c.reply, false);
  return nullptr;
}

qal_err ListPortsSearch(QalSubCall& c) {
  AppendPorts(*c.reply, true);
  return nullptr;
}

// The asking client's own connection travels on its port: it is left out.
qal_err ListConnections(QalSubCall& c) {
  const QalName& asking = c.sender.NetworkPort();
  for (QalEndpoint* e = QalEndpoint::First(EP_SERVER_CONNECTION); e != nullptr; e = e->Next()) {
    if (e->NetworkPort().Equals(asking.c_str())) continue;
    // For example, index 3 online gives 0x83.
    unsigned const id = Connection(e)->Index() | (e->Online() ? 0x80u : 0u);
    c.reply->append(QalRecord::ConnEntry, id, e->NetworkPort().c_str(), e->NetAddress().c_str());
  }
  return nullptr;
}

qal_err CreateConnection(QalSubCall& c) {
  const char* port = nullptr;
  const char* address = nullptr;
  // A request missing either string is answered with "server not found".
  if (!c.request.read(c.pos, "ss", &port, &address)) return qal_err::ServerNotFound;
  // With every index taken a new connection could never be named: none is
  // made, and the answer is the index 255 (failed), as callers know it.
  if (QalServerConnection::FindExisting(port, address) == nullptr && !QalServerConnection::IndexFree()) {
    c.reply->append("i", static_cast<int32_t>(QalServerConnection::NoIndex));
    return nullptr;
  }
  // An existing connection for port and address is returned even when no index is free.
  QalServerConnection* conn = QalServerConnection::Creator::FindOrCreate(port, address);
  if (conn == nullptr) return qal_err::ServerNotFound;
  c.reply->append("i", static_cast<int32_t>(conn->Index()));
  return nullptr;
}

qal_err RemoveConnection(QalSubCall& c) {
  uint8_t index = 0;
  c.request.read(c.pos, "b", &index);   // 255 when missing: no connection
  QalServerConnection* conn = QalServerConnection::FindExisting(index);
  if (conn == nullptr) return qal_err::ServerNotFound;
  QalServerConnection::Remove(conn);
  return nullptr;
}

qal_err ConnectionTraffic(QalSubCall& c) {
  uint8_t index = 0;
  c.request.read(c.pos, "b", &index);
  // Index 0 asks for a list, which is not provided.
  if (index == 0) return "list-mode not implemented";
  QalServerConnection* conn = QalServerConnection::FindExisting(index);
  if (conn == nullptr) return qal_err::ServerNotFound;
  // The period counters are narrowed to 32 bits for the "iii" reply.
  c.reply->append("iii", static_cast<int32_t>(conn->TxLog().LastPeriodBytes()),
                  static_cast<int32_t>(conn->RxLog().LastPeriodBytes()),
                  static_cast<int32_t>(conn->McastLog().LastPeriodBytes()));
  return nullptr;
}

// Every connection's node is told to reset; failed sends are not waited
// for nor reported.
qal_err ResetConnectedNodes(QalSubCall& c) {
  int32_t flag = 0;
  // The mode is optional: it is read only when bytes remain, and children are reset only when it
  // is exactly 1.
  bool const children = c.pos < c.request.Length() && c.request.read(c.pos, "i", &flag) && flag == 1;
  for (QalEndpoint* e = QalEndpoint::First(EP_SERVER_CONNECTION); e != nullptr; e = e->Next()) {
    uint8_t const index = Connection(e)->Index();
    // Connections without a usable index (0 or NoIndex) cannot be addressed by a path and are
    // skipped.
    if (index == 0 || index == QalServerConnection::NoIndex) continue;
    QalSrvrManager::ResetNode(QalPath(nullptr, index), children);
  }
  return nullptr;
}

// Maps each subcommand byte to its reply kind and handler for QalSubDispatch.
constexpr QalSubCmd ClntTable[] = {
    {Sub::ListClientPorts, QalReply::Values, &ListPorts},
    {Sub::ListClientPortsSearch, QalReply::Values, &ListPortsSearch},
    {Sub::ListConnections, QalReply::Values, &ListConnections},
    {Sub::CreateServerConn, QalReply::Values, &CreateConnection},
    {Sub::RemoveServerConn, QalReply::Status, &RemoveConnection},
    {Sub::GetTxLogData, QalReply::Values, &ConnectionTraffic},
    {Sub::ResetNodeChildren, QalReply::Status, &ResetConnectedNodes},
};

// Adapts ResetNodeChildren to the signature of the server manager's hook.
qal_err ChildReset(const QalPath& path, int flag) { return QalClntManager::ResetNodeChildren(path, flag); }

}  // namespace

qal_err QalClntManager::ExecuteRequest(QalDataSender& sender, const QalData& request) {
  return QalSubDispatch(ClntTable, sender, request);
}

bool QalClntManager::Install() {
  // The hook is set before the handler goes into the command table.
  QalSrvrManager::SetResetNodeChildren(&ChildReset);
  return Call::Install(&QalClntManager::ExecuteRequest, 0);
}
