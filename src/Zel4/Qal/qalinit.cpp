#include "Zel4/Qal/qalinit.h"

#include <vector>

#include "OS/platform/platform.h"
#include "OS/requester.h"
#include "Zel4/Qal/qalbasemgr.h"
#include "Zel4/Qal/qalcmd.h"
#include "Zel4/Qal/qaldevcmd.h"
#include "Zel4/Qal/qalendpoint.h"
#include "Zel4/Qal/qallogmcast.h"
#include "Zel4/Qal/qallogprinter.h"
#include "Zel4/Qal/qalrecords.h"
#include "Zel4/Qal/qalsrvmgr.h"
#include "Zel4/Qal/qaludp.h"
#include "Zel4/Qal/qalvnode.h"

namespace {

// A shell line for a client runs later: its client connection stays valid
// until the reply has gone, and the client, silent while it waits, is kept
// meanwhile (not forgotten for its silence, and put out for a new client
// only beyond the places kept for clients that keep something).
bool HoldClient(QalDataSender& sender) {
  QalClientConnection* client = QalClientConnection::LookUp(sender);
  if (!client) return false;
  client->IncrementRefCount(true);
  client->Keep(true);
  client->Hold(true);
  return true;
}

void ReleaseClient(QalDataSender& sender) {
  if (QalClientConnection* client = QalClientConnection::LookUp(sender)) {
    client->Hold(false);
    client->Keep(false);
    client->IncrementRefCount(false);
  }
}

// 257/0: the traffic of the asking client in the last completed period of
// the logs: what the server sent it, what it received from it, and what
// the server multicast (which every client of it receives).
qal_err ClientTraffic(QalDataSender& sender, int32_t counts[3]) {
  QalClientConnection* client = QalClientConnection::LookUp(sender);
  QalServer* server = client != nullptr ? client->Server() : nullptr;
  if (server == nullptr) return "client not found";
  counts[0] = static_cast<int32_t>(client->TxLog().LastPeriodBytes());
  counts[1] = static_cast<int32_t>(client->RxLog().LastPeriodBytes());
  counts[2] = static_cast<int32_t>(server->McastLog().LastPeriodBytes());
  return nullptr;
}

// Run by the first server made: the server manager with its sources of
// traffic and servers, and the module and pool lists.
void ServerFamilies() {
  QalSrvrManager::SetClientHold(HoldClient, ReleaseClient);
  // A service code open for a client's session keeps the client.
  Requester::SetKeepHook(&QalClientConnection::KeepSession);
  QalSrvrManager::SetTxLog(ClientTraffic);
  QalSrvrManager::SetServerList(QalServerList);
  QalSrvrManager::Install();
  QalBaseManager::Install();
}

}  // namespace

// 257/5: every server of this node ("bss": online + 2, port, address),
// each followed by its clients ("bss": online, port, address).
void QalServerList(QalData& reply) {
  for (QalServer* s = QalServer::NextServer(nullptr); s != nullptr; s = QalServer::NextServer(s)) {
    reply.append(QalRecord::ConnEntry, (s->Online() ? 1u : 0u) + 2u, s->NetworkPort().c_str(), s->NetAddress().c_str());
    std::vector<QalServer::ClientView> clients;
    s->ClientViews(clients);
    for (const QalServer::ClientView& c : clients)
      reply.append(QalRecord::ConnEntry, c.online ? 1u : 0u, s->NetworkPort().c_str(), c.address.c_str());
  }
}

void QalNodeInit() {
  static bool done = [] {
    QalLogPrinterInit();
    QalSrvrManager::InitStartupLog();
    const zelplat::BoardIdentity& id = zelplat::Identity();
    QalSrvrManager::RegisterModules(id.name.c_str(), static_cast<uint16_t>(id.revision), zelplat::Name(), 0x0100);
    QalServer::SetFirstServerHook(ServerFamilies);
    ZelVirtualNode::SetPresenceMaker(&QalDeviceNode::Make);
    FireWall::ApplyStartSetting();
    return true;
  }();
  (void)done;
}

void QalCommandsInit() {
  static bool done = [] {
    QalZelPriCmd::Install();
    QalZelDevCmd::Install();
    QalLogMcast::Initialize();
    QalInstallDelegateHook();
    return true;
  }();
  (void)done;
}

void QalShellInit() {
  static bool done = [] {
    QalUdpInit();
    LogCmdInit();
    return true;
  }();
  (void)done;
}
