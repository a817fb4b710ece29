#include "Zel4/Qal/qalinit.h"

#include "OS/platform/platform.h"
#include "Zel4/Qal/qalcmd.h"
#include "Zel4/Qal/qaldevcmd.h"
#include "Zel4/Qal/qalendpoint.h"
#include "Zel4/Qal/qallogmcast.h"
#include "Zel4/Qal/qallogprinter.h"
#include "Zel4/Qal/qalsrvmgr.h"
#include "Zel4/Qal/qaludp.h"
#include "Zel4/Qal/qalusrcmd.h"

namespace {

// A shell line for a client runs later: its client connection stays valid
// until the reply has gone.
bool HoldClient(QalDataSender& sender) {
  QalClientConnection* client = QalClientConnection::LookUp(sender);
  if (!client) return false;
  client->IncrementRefCount(true);
  return true;
}

void ReleaseClient(QalDataSender& sender) {
  if (QalClientConnection* client = QalClientConnection::LookUp(sender)) client->IncrementRefCount(false);
}

// Run by the first server made: the server manager and the module and
// pool lists.
void ServerFamilies() {
  QalSrvrManager::SetClientHold(HoldClient, ReleaseClient);
  QalSrvrManager::Install();
  QalBaseManager::Install();
}

}  // namespace

void QalNodeInit() {
  static bool done = [] {
    QalLogPrinterInit();
    QalSrvrManager::InitStartupLog();
    const zelplat::BoardIdentity& id = zelplat::Identity();
    QalSrvrManager::RegisterModules(id.name.c_str(), static_cast<uint16_t>(id.revision), zelplat::Name(), 0x0100);
    QalServer::SetFirstServerHook(ServerFamilies);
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
