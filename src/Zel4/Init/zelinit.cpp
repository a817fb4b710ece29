#include "Zel4/Init/zelinit.h"

#include "Zel4/Dev/Motion/ipolaxis.h"
#include "Zel4/Dev/Regulators/bellreg.h"
#include "Zel4/Dev/Regulators/ffwdreg.h"
#include "Zel4/Dev/Regulators/quibctl.h"
#include "Zel4/Dev/digcmds.h"
#include "Zel4/Dev/elogbuffer.h"
#include "Zel4/Dev/zeldevcmds.h"
#include "Zel4/Dev/zeldomain.h"
#include "Zel4/Dev/zelelog.h"
#include "Zel4/Dev/zeltasks.h"
#include "Zel4/Qal/qalinit.h"
#include "Zel4/Qal/qalusrcmd.h"
#include "Zel4/Sup/brushcmd.h"
#include "Zel4/Sup/connect.h"
#include "Zel4/Sup/linkcfg.h"
#include "Zel4/Sup/zellistcmds.h"
#include "filters/filtercfg.h"
#include "lib/core/cfg/cfgtemplates.h"
#include "sysutil/USERCMD/cfgcmd.h"

namespace {

FILE* progress = nullptr;

FILE* Out() { return progress ? progress : stdout; }

// Phase 1: the keywords in lookup and write-back order. Keywords of device
// classes take their place in this list as the classes come.
void RegisterKeywords(ZelDomain* domain) {
  domain->AddType(new CfgType<IIRCoeff>);
  domain->AddType(new CfgType<IIRFilter>);
  domain->AddType(new CfgType<MovingAverage>);
  domain->AddType(new CfgType<PIDCoeff>);
  domain->AddType(new CfgType<PIDFilter>);
  domain->AddType(new NamedCfgType<LinearCurve>);
  domain->AddType(new NamedCfgType<IndexCurve>);
  domain->AddType(new CfgType<QuibController>);
  domain->AddType(new CfgType<FeedFwdReg>);
  domain->AddType(new CfgType<BellSpdReg>);
  domain->AddType(new CfgType<IpolAxis>);
  domain->AddType(new CfgType<GlonIpolEntry>);
  // Keywords that act on existing devices come last, after every keyword
  // that makes what they refer to.
  domain->AddType(new DynCfgType<FilterAssign>);
  domain->AddType(new DynCfgType<Parameter>);
  domain->AddType(new DynCfgType<Connection>);
}

// Managers of devices on the field bus and the remote-device agent: none
// in this program yet.
void StartFieldBusManagers() {}

// The protocol's command families, this node's log and event multicast,
// and its delegate workers for the domain's background work.
void InstallProtocolCommands() { QalCommandsInit(); }

// The "zel" sub-commands, each put at the head of the list: the help lists
// them in the reverse of this order. ("cal" takes its place after "cff"
// with the calibrations.)
void CreateZelCommands() {
  CoeffCmdInit();
  CurveCmdInit();
  ParamCmdInit();
  SignalCmdInit();
  ShowTreeCmdInit();
  WhyCmdInit();
  StatusCmdInit();
  ZelTicCmdInit();
  BrushCmdInit();
  StatCmdInit();
  ListCmdInit();
  MapCmdInit();
}

void StartDomain() {
  fprintf(Out(), "Zel Initialize\n - starting regulation\n");
  fflush(Out());
  // Signal connections: their status pass runs in the regulator cycle, the
  // polled ones in the connection task.
  ZelRegTask::SetConnectionStatusHook(Connection::MonitorStatus);
  ZelLinkTask::SetPolledHook(Connection::MonitorPolled);
  new ZelRegTask(40, 16);
  new ZelLinkTask(25, 16);
  new ZelElog(0);
  StartFieldBusManagers();
  InstallProtocolCommands();
  RegulatorsInit();
  CreateZelCommands();
  DiginCmdInit();
  DigoutCmdInit();
  CfgCmdInit();
  QalUsrCmdInit();
  ElogBufferInit();
  fprintf(Out(), " - starting supervision\n");
  fflush(Out());
  new ZelSupTask(30, 64);
}

}  // namespace

void zelInit(ZelDomain* domain) {
  if (domain)
    RegisterKeywords(domain);
  else
    StartDomain();
}

void zelInitSetOutput(FILE* out) { progress = out; }
