#include "Zel4/Init/zelinit.h"

#include "Dnext/Zov/zovio.h"
#include "Dnext/idrive.h"
#include "Dnext/idrvcmd.h"
#include "Zel4/Calib/calcmd.h"
#include "Zel4/Calib/regcal.h"
#include "Zel4/Dev/Actuators/actuator.h"
#include "Zel4/Dev/Actuators/mixer.h"
#include "Zel4/Dev/Actuators/selector.h"
#include "Zel4/Dev/Alarms/deviationalarm.h"
#include "Zel4/Dev/Alarms/limitalarm.h"
#include "Zel4/Dev/Alarms/peakdetect.h"
#include "Zel4/Dev/Alarms/potlifealarm.h"
#include "Zel4/Dev/Applicator/applicator.h"
#include "Zel4/Dev/Brush/brushdev.h"
#include "Zel4/Dev/Engines/batchdevice.h"
#include "Zel4/Dev/Engines/elogcatch.h"
#include "Zel4/Dev/Engines/mcengine.h"
#include "Zel4/Dev/Engines/partlogger.h"
#include "Zel4/Dev/Interlock/interlock.h"
#include "Zel4/Dev/Logic/filterdev.h"
#include "Zel4/Dev/Logic/logicdev.h"
#include "Zel4/Dev/Motion/ipolaxis.h"
#include "Zel4/Dev/Regulators/bellreg.h"
#include "Zel4/Dev/Regulators/ffwdreg.h"
#include "Zel4/Dev/Regulators/quibctl.h"
#include "Zel4/Dev/Sensors/sensor.h"
#include "Zel4/Dev/digcmds.h"
#include "Zel4/Dev/elogbuffer.h"
#include "Zel4/Dev/selectorfilter.h"
#include "Zel4/Dev/zeldevcmds.h"
#include "Zel4/Dev/zeldomain.h"
#include "Zel4/Dev/zelelog.h"
#include "Zel4/Dev/zelfxdevmanager.h"
#include "Zel4/Dev/zeltasks.h"
#include "Zel4/Init/pendinghooks.h"
#include "Zel4/Qal/qalagent.h"
#include "Zel4/Qal/qalcalibcmd.h"
#include "Zel4/Qal/qalcfgcmds.h"
#include "Zel4/Qal/qalclntmgr.h"
#include "Zel4/Qal/qalcmd.h"
#include "Zel4/Qal/qalcurvecmd.h"
#include "Zel4/Qal/qaldev.h"
#include "Zel4/Qal/qalinit.h"
#include "Zel4/Qal/qalsubscr.h"
#include "Zel4/Qal/qalusrcmd.h"
#include "Zel4/Qal/zelmcast.h"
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
  domain->AddType(new CfgType<InterLocker>);
  domain->AddType(new CfgType<StrobeDevice>);
  domain->AddType(new CfgType<Sensor>);
  domain->AddType(new CfgType<VenturiSensor>);
  domain->AddType(new CfgType<Actuator>);
  domain->AddType(new CfgType<QuibCfgPart>);
  domain->AddType(new CfgType<FeedFwdReg>);
  domain->AddType(new CfgType<BellSpdReg>);
  domain->AddType(new CfgType<Selector>);
  domain->AddType(new CfgType<Mixer>);
  domain->AddType(new CfgType<PulseMixer>);
  domain->AddType(new CfgType<Applicator>);
  domain->AddType(new CfgType<PwmDevice>);
  domain->AddType(new CfgType<LimitAlarm>);
  domain->AddType(new CfgType<DeviationAlarm>);
  domain->AddType(new CfgType<PotLifeAlarm>);
  domain->AddType(new CfgType<PeakDetect>);
  domain->AddType(new CfgType<PartLogger>);
  domain->AddType(new CfgType<BrushDevice>);
  domain->AddType(new CfgType<BatchDevice>);
  domain->AddType(new CfgType<McEngine>);
  domain->AddType(new CfgType<VariableDevice>);
  domain->AddType(new CfgType<FilterDevice>);
  domain->AddType(new CfgType<LogicDevice>);
  domain->AddType(new CfgType<ElogCatchDevice>);
  domain->AddType(new CfgType<SelectorFilter>);
  domain->AddType(new CfgType<IpolAxis>);
  domain->AddType(new CfgType<GlonIpolEntry>);
  // Keywords that act on existing devices come last, after every keyword
  // that makes what they refer to.
  domain->AddType(new DynCfgType<FilterAssign>);
  domain->AddType(new DynCfgType<Parameter>);
  domain->AddType(new DynCfgType<Connection>);
}

// Managers of devices on the field bus (the iDrive drives of network 1 with
// the command "idrv" and its remote I/O nodes; the hooks of the others stay at their default,
// pendinghooks.h lists them) and the remote-device agent: command 1 with the release of a lost
// client's devices, the manager "QalAgent" of proxies of other nodes'
// devices with its hooks (the resolver of names of other nodes and the
// proxy handle of their records, the agent test and proxy handles of the
// handle table, the remote subscription, the find handler of the device
// managers, the agent sink).
void StartFieldBusManagers() {
  // The iDrive servo drives of network 1 and their command "idrv".
  static iDriveManager* const idrives = new iDriveManager(1);
  (void)idrives;
  iDrvCmd::Install();
  // Remote I/O nodes of the first DeviceNet network (made on first look-up;
  // lives for the process).
  new ZovIoNodeManager(1);
  QalZelAgCmd::Install();
  QalAgentClient::Install();
}

// True on a delegate worker of the protocol layer.
bool OnProtocolWorker() { return IsQalDelegate(pthread_self()); }

// The protocol's command families, this node's log and event multicast,
// and its delegate workers for the domain's background work (the domain's
// delegate hook, the log multicast's send and forward hooks); the client
// manager (256, with the server manager's hook that resets the nodes
// behind this one) and the configuration, filter, curve and calibration
// commands (259 to 262); then the test by which a device manager never
// keeps a protocol worker waiting.
void InstallProtocolCommands() {
  QalCommandsInit();
  QalClntManager::Install();
  QalZelCfgCmd::Install();
  QalZelFilterCmd::Install();
  QalZelCurveCmd::Install();
  QalZelCalibCmd::Install();
  ZelFxDevManager::SetDelegateTest(OnProtocolWorker);
}

// The data and event multicasts: the clients' subscriptions (258/5) reach
// the signal links, whose value records are sent by step 6 of the
// regulator cycle; device creations and parameter changes go out as
// event telegrams.
void InstallDataMulticast() {
  ZelDevMap::SetSubscribe(QalClientSubscribe);
  SignalLink::SetMcastAppend(ZelMcast::LinkAppend);
  ZelRegTask::SetMulticastHook(ZelMcast::Monitor);
  ZelMcast::StartEvents();
}

// The "zel" sub-commands, each put at the head of the list: the help lists
// them in the reverse of this order.
void CreateZelCommands() {
  CoeffCmdInit();
  CalibCmdInit();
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

// The hooks of the domain layer: the signal connections' status pass is
// step 5 of the regulator cycle, their polled pass the connection task's
// (zeltasks.h lists the cycle's steps).
void InstallDomainHooks() {
  ZelRegTask::SetConnectionStatusHook(Connection::MonitorStatus);
  ZelLinkTask::SetPolledHook(Connection::MonitorPolled);
}

// Phase 2, in this order. The hooks each step fills are named beside it.
//
// Every hook of the program, in the order the start-up fills it
// (src/ZelApp/startup.cpp runs the steps around this file's two phases):
//   QalNodeInit            the log multicast's local hook (the log printer
//                          is its first receiver); the first-server hook:
//                          the server manager with its client hold, traffic
//                          and server-list sources and the module and pool
//                          lists, installed when the first QAL server is
//                          made (startqalserver), which also fills the
//                          endpoint multicast hook; the devices'
//                          virtual-node maker (QalDeviceNode)
//   StartDeviceNet         DeviceNetLed's board LED switch (the platform's
//                          front LEDs); the stack's time-keeper creator;
//                          the command pipes' open and resolve hooks
//                          (DnPipe::Create)
//   StartDeviceDomain      ZelPath's data-directory hook
//   StartShellServices     ft's device lister (the mounts of the File
//                          Object client)
//   phase 2 (below)        the connections' status and polled passes, the
//                          monitor-thread test (regulator task), the domain
//                          delegate hook and the log multicast's send and
//                          forward hooks (QalCommandsInit), the server
//                          manager's child-node reset (QalClntManager), the device
//                          managers' protocol-worker test, the 258/5
//                          subscriptions, the signal links' multicast
//                          record and the cycle's multicast step
//                          (InstallDataMulticast), the curve
//                          command's regulator test, the supervision
//                          switch (supervisor task)
//   StartFieldBusManagers  command 1 and the remote-device agent: the
//                          resolver of names of other nodes and the
//                          proxy handle of their records, the agent
//                          test and proxy handle look-ups of the handle
//                          table, the remote subscription, the device
//                          managers' find handler, the agent sink
//   as objects are made    the extra monitor hook (first regulator), the
//                          brush command's table look-up (brush devices),
//                          the reply hooks of QAL requests (first QAL
//                          endpoint), the virtual-node look-up (first
//                          virtual connection)
// pendinghooks.h lists the hooks left at their default.
void StartDomain() {
  fprintf(Out(), "Zel Initialize\n - starting regulation\n");
  fflush(Out());
  InstallDomainHooks();
  // Its constructor makes it the monitor thread (ZelDevice's monitor-thread
  // test) and starts the cycle.
  new ZelRegTask(40, 16);
  new ZelLinkTask(25, 16);
  new ZelElog(0);
  StartFieldBusManagers();
  InstallProtocolCommands();
  InstallDataMulticast();
  // The regulators' test for "zel <name> cv". The extra monitor hook of the
  // cycle (step 3, the regulation pass) is filled by the first regulator
  // made: the regulation tick starts with it. Brush devices fill the brush
  // command's table look-up as they are made.
  RegulatorsInit();
  CreateZelCommands();
  DiginCmdInit();
  DigoutCmdInit();
  CfgCmdInit();
  QalUsrCmdInit();
  ElogBufferInit();
  // The calibration methods and, after them, the calibration device
  // handlers (calcmd.cpp).
  CalibratorsInit();
  fprintf(Out(), " - starting supervision\n");
  fflush(Out());
  // Its constructor installs the domain's supervision switch (off while a
  // configuration loads).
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
