#include "ZelApp/startup.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CAN/can.h"
#include "CAN/secondcan.h"
#include "DEVNET/devnet.h"
#include "DEVNET/dncmds.h"
#include "DEVNET/dnpipe.h"
#include "DEVNET/expclient.h"
#include "DEVNET/fileobj.h"
#include "DEVNET/fobjclient.h"
#include "DEVNET/identity.h"
#include "DEVNET/nodecmd.h"
#include "DEVNET/timekeeper.h"
#include "OS/exchandler.h"
#include "OS/clock.h"
#include "OS/log.h"
#include "OS/platform/simboard.h"
#include "OS/rtc.h"
#include "Zel4/Dev/zeldevice.h"
#include "Zel4/Dev/zeldomain.h"
#include "Zel4/Dev/zelpath.h"
#include "Zel4/Init/zelinit.h"
#include "Zel4/Qal/qaldn.h"
#include "Zel4/Qal/qaldnconn.h"
#include "Zel4/Qal/qalinit.h"
#include "Zel4/Qal/qalsrvmgr.h"
#include "Zel4/Qal/qaludp.h"
#include "Zel4Drv/Bsp/bsp.h"
#include "Zel4Drv/Mirt/bringup.h"
#include "ZelApp/banner.h"
#include "Zel4Drv/Kolv/kolvmanager.h"
#include "Dnext/devnet2.h"
#include "Dnext/udrive.h"
#include "Zel4Drv/Bsp/bsp.h"
#ifdef ZEL_SIM_BOARD_IO
#include "Zel4Drv/Sim/simio.h"
#endif
#ifdef ZEL_NALB_BSP
#include "Zel4Drv/Nalb/Bsp/nalbbsp.h"
#endif
#include "lib/core/lang/dstr.h"
#include "lib/core/sys/datafile.h"
#include "lib/core/sys/file.h"
#include "lib/core/sys/zel_assert.h"
#include "lib/core/sys/fswatch.h"
#include "lib/core/sys/system.h"
#include "lib/util/sup/led.h"
#include "sysutil/USERCMD/appinfo.h"
#include "sysutil/USERCMD/callcmd.h"
#include "sysutil/USERCMD/ftcmd.h"
#include "sysutil/USERCMD/nfscmd.h"
#include "sysutil/USERCMD/reset.h"
#include "sysutil/USERCMD/session.h"
#include "sysutil/USERCMD/stdcmds.h"
#include "sysutil/USERCMD/telnet.h"

namespace zelapp {

namespace {
constexpr char const* kAutoexec = "autoexec.bat";

ZelDomain* theDomain = nullptr;
// The DeviceNet node: product code of this application.
constexpr uint16_t kDnProductCode = 13;
constexpr int kLedWalkStepMs = 250;
// How long the start-up waits to tell whether a server came up.
constexpr long kServerStartWaitMs = 2000;
// The board came up (its I/O initialisation succeeded).
bool boardResult = true;

// The node's data directories below its working directory: learned
// calibrations and index tables.
constexpr char const* kCalibDir = "calib";
constexpr char const* kIndexDir = "index";

// The node's data directories, made on each call: "calib/" for learned
// calibrations, "index/" for index tables.
dstr HomePath(ZelPath::Path kind) {
  char const* dir = kind == ZelPath::Calibration ? kCalibDir : kind == ZelPath::IndexTables ? kIndexDir : nullptr;
  if (dir == nullptr) return dstr("");
  // The caller's file operation reports a missing directory.
  MakeDataDir(dir);
  return dstr((std::string(dir) + "/").c_str());
}

// The main computer's NFS server (its fixed address on the boards' network).
constexpr char const* kNfsServer = "172.16.0.1";
// The shared data directory: the main computer's export, mounted in the
// start-up directory; node n works in its folder "node<n>".
constexpr char const* kDataExport = "/home/zeldata";
constexpr char const* kDataMount = "./zeldata";
// The firmware directory, mounted as "firmware" in the start-up directory.
constexpr char const* kFirmwareExport = "/internal/firmware";
constexpr char const* kInstallRepository = "firmware";
constexpr uint32_t kFirmwareMountExtraMs = 10000;
// The shared data directory was mounted at start-up.
bool sharedMounted = false;
// The start-up directory (absolute), before the shell moves into the share.
std::string startDirectory;

// Removes what the node's writers left when the node was killed part-way
// (their temporary files) from the folders the node writes: the working
// directory, its data directories and the configuration directory. Run
// before anything of the node writes there.
void RemoveWriteLeftovers() {
  char const* const dirs[] = {".", kCalibDir, kIndexDir, zelplat::ConfigDir()};
  for (char const* dir : dirs) {
    unsigned const n = RemoveTempLeftovers(dir);
    if (n > 0) Log::Msg(Log::Info, "startup", "%u temporary file(s) of an unfinished write removed from '%s'", n, dir);
  }
}

// The start-up's wait: true while the load state lets it wait longer.
bool StartupWait(char const* what) { return ZelDomain::WaitFunc(0, what); }

// Mounts the shared directory remoteDir at mountPoint: node 1 mounts the
// main computer's export and offers it to the other nodes as the share of
// that name (the mount point's last component); every other node mounts
// node 1's share through the File Object client.
bool MountShared(char const* remoteDir, char const* mountPoint) {
  char const* slash = strrchr(mountPoint, '/');
  char const* name = slash ? slash + 1 : mountPoint;
  if (zelplat::Identity().macid == 1) {
    if (!NFSmountCmd::mount(kNfsServer, remoteDir, mountPoint, stdout, StartupWait))
      return false;
    // The share is the mounted directory itself (links resolved).
    char real[PATH_MAX];
    return FILE_OBJECT::AddSharedFolder(name, realpath(mountPoint, real) ? real : mountPoint) == 1;
  }
  return fobj_client_device_create(mountPoint, 1, 1, name) != 0;
}

// The mounts of the device file system, for "ft".
unsigned ListMounts(FtpCmd::Device* list, unsigned max) {
  FobjMountInfo found[32];
  unsigned const n = fobj_client_list_devices(found, 32);
  for (unsigned i = 0; i < n && i < max && i < 32; ++i) list[i] = {found[i].name, found[i].mountPath};
  return n;
}

// The Identity object of network 1; null when the program has no DeviceNet
// node.
IDENTITY_O* NodeIdentity() {
  return dynamic_cast<IDENTITY_O*>(ASC::instance(1, dn::kIdentityClass, 1));
}

// The front LEDs run once over the status LEDs, showing they work.
void LedWalk() {
  struct Step {
    int led;
    int on;
  };
  static constexpr Step kFirst[] = {{2, 0}, {3, 0}, {5, 1}, {4, 0}, {0, 0}, {1, 0}};
  static constexpr Step kWalk[][3] = {
      {{5, 0}, {4, 1}, {-1, 0}}, {{5, 1}, {4, 0}, {3, 1}}, {{2, 1}, {3, 0}, {-1, 0}},
      {{2, 0}, {0, 1}, {-1, 0}}, {{0, 0}, {1, 1}, {-1, 0}}, {{1, 0}, {-1, 0}, {-1, 0}},
  };
  for (Step const& s : kFirst) BspLedSet(s.led, s.on);
  for (auto const& group : kWalk) {
    linuxHlpSleep(kLedWalkStepMs);
    for (Step const& s : group)
      if (s.led >= 0) BspLedSet(s.led, s.on);
  }
}

// The two command pipes of the network, each with its shell session, for
// the "node" and "rlogin" commands of other boards.
void StartCommandPipes(uint16_t network) {
  static DnPipe* const first = DnPipe::Create(network, nullptr);
  static DnPipe* const second = DnPipe::Create(network, nullptr);
  static UserCmdTask* const session1 =
      first ? new UserCmdTask("DNUserCmd1", DnPipe2::kSessionPriority, first->In(), first->Out(), UserCmdTask::kStackSize) : nullptr;
  static UserCmdTask* const session2 =
      second ? new UserCmdTask("DNUserCmd2", DnPipe2::kSessionPriority, second->In(), second->Out(), UserCmdTask::kStackSize) : nullptr;
  (void)session1;
  (void)session2;
}

}  // namespace

namespace {

// The generic I/O of the simulated board (host builds only).
bool SimIoAvailable() {
#ifdef ZEL_SIM_BOARD_IO
  return true;
#else
  return false;
#endif
}

bool SimIoStart() {
#ifdef ZEL_SIM_BOARD_IO
  return zeldrv::SimIoInit();
#else
  return false;
#endif
}

// After the domain's second phase the manipulator boards switch their
// software-OK output on; a board whose device is missing has failed.
bool StartJeldFunctions(int type) {
  char const* device = nullptr;
  int signal = 0;
  switch (type) {
    case zelplat::kBoardTirv03:
    case zelplat::kBoardMesk: device = "SafOut", signal = 4; break;
    case zelplat::kBoardTirv01: device = "PortTirvOut1", signal = 11; break;
    default: return true;
  }
  fprintf(stdout, "JELD Functions Init\n");
  fflush(stdout);
  ZelDevice* dev = ZelDevice::FindExisting(device);
  if (dev != nullptr) {
    dev->Write(signal, 1.0, 0);
    return true;
  }
  if (type == zelplat::kBoardTirv03) InternalError("ZEL device SafOut not found - did FPGA init fail?");
  return false;
}

}  // namespace

bool InterfaceHasAddress(unsigned index) {
  uint32_t const a = QalUdpSettings::Get().InterfaceAddress(index);
  return a != 0 && a != 0xFFFFFFFFu;
}

int StartSystem(FILE* out, char const* buildName) {
  appinfo::SetBuild(__DATE__, __TIME__);
  appinfo::SetBuildName(buildName);
  PrintBanner(out);
  fprintf(out, "System Init\n");
  fflush(out);
  linuxOsInit();
#if defined(ZEL_NALB_BSP)
  // The Nalb board's operations in the table, then its start: everything
  // after it asks the board.
  NalbBspInstall(bsp);
  bsp.init();
#elif defined(ZEL_MIRT_BSP)
  // The board support first: everything after it asks the board.
  bsp.init();
#endif

  umask(0);
#ifdef ZEL_NALB_BSP
  // The board as its board support reports it.
  zelplat::BoardIdentity id;
  id.type = bsp.board_type();
  id.name = bsp.board_name();
  id.ramsize = bsp.ramsize();
  id.cpuspeed = bsp.cpuspeed();
#else
  zelplat::BoardIdentity const& id = zelplat::Identity();
#endif
  StartRealTimeClock(id.type);
  PrintBoardLine(out, id);
  // The log printer and the start-up log come first, so they see the rest.
  QalNodeInit();
  new QalTopoCmd;
  ZelPath::CreatePathHook(HomePath);
  RemoveWriteLeftovers();
  BspResetEnable();
  return id.type;
}

void PrintBoardLine(FILE* out, zelplat::BoardIdentity const& id) {
  fprintf(out, " - board type %s, %.15s RAM, %.15s\n", id.name.c_str(), SysFmtRamSize(id.ramsize).c_str(),
          SysFmtCpuSpeed(id.cpuspeed).c_str());
  fflush(out);
}

void StartRealTimeClock(int boardType) {
  RealTimeClock::OsInitialize();
  if (boardType == zelplat::kBoardStov)
    RealTimeClock::SyncFromOs(1);
  else
    RealTimeClock::SyncToOs(30);
}

void SetHostName(int macid) {
  char line[32];
  snprintf(line, sizeof line, "hostname node%d", macid);
  System::Execute(dstr(line), nullptr);
}

void StartDeviceNet(FILE* out, int macid, bool boardOk) {
  BspLedSet(boardOk ? 1 : 0, 1);
  fprintf(out, "DeviceNet%d Init\n", 1);
  fflush(out);
  // The node, its controller and its LEDs live for the process.
  // Its revision is the application's major and minor version (4.60:
  // 0x043C).
  appinfo::Info const app = appinfo::Get();
  uint16_t const revision = static_cast<uint16_t>(((app.major & 0xFF) << 8) | (app.minor & 0xFF));
  static IONodeDeviceNetParam* const parameters =
      new IONodeDeviceNetParam(DN_QAL_DEVICE, static_cast<uint8_t>(macid), kDnProductCode, revision,
                               app.name);
  LedWalk();
  // The status LEDs are the board's front LEDs.
  DeviceNetLed::SetBoardLedSet(BspLedSet);
  static CanSockContr* const can0 = new CanSockContr("can0");
  static Devnet* const network = new Devnet(*parameters, *can0, -1, true, *new DeviceNetLed(4),
                                            *new DeviceNetLed(5), *new DeviceNetLed(2),
                                            *new DeviceNetLed(3), 2);
  // Every network gets its time keeper as its node is set up.
  SetTimeKeeperCreator(TIME_KEEPER_O::Create);
  IONodeDeviceNet(network->Number(), true, out);
  // Node 1 is the cabinet's clock master; each board it connects to for
  // QAL is made to follow its clock.
  if (macid == 1) {
    if (TIME_KEEPER_O* keeper = TIME_KEEPER_O::Find(network->Number()))
      keeper->SetMacId(static_cast<uint8_t>(macid));
    DnQalServerConnCreator::SetConnectHandler(TimeKeeperConnectHandler);
  }
  StartCommandPipes(network->Number());
  // Node paths reach the QAL servers of other boards through DeviceNet.
  DnQalServerConnCreator::Install();
  // The File Object class on the network; shares are added by the mount.
  FILE_OBJECT::AddSharedFolder(nullptr, nullptr);
}

void TimeKeeperConnectHandler(bool connected, EXP_CONNECTION_CLIENT* client) {
  if (!connected || client == nullptr || client->ConnectionClass() == nullptr) return;
  uint16_t const network = client->ConnectionClass()->Network();
  uint8_t const mac = client->RemoteMac();
  TIME_KEEPER_O* keeper = TIME_KEEPER_O::Find(network);
  bool const ok = keeper != nullptr && keeper->RemoteSetup(mac, client);
  // The line's text is fixed, its "% u" too (the space flag does nothing
  // for an unsigned number).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
  Log::Msg(Log::Info, "DeviceNet Qal Connect Handler", "TimeKeeper setup on devnet % u, mac %u: %s",
           static_cast<unsigned>(network), static_cast<unsigned>(mac), ok ? "OK" : "FAILED!");
#pragma GCC diagnostic pop
}

bool StartBoardIo() {
  int const type = bsp.board_type();
  bool ok = true;
  if (BoardIoInit const init = BoardIoInitFor(type)) {
    ok = init() != 0;
  } else if (type == zelplat::kBoardTestAdapter) {
    fprintf(stdout, "\n\t*** Warning: Running on the test adapter, no board I/O\n");
  } else if (zelplat::SimBoardType() == 0 && SimIoAvailable()) {
    // The simulated board without a carrier model: its generic I/O.
    ok = SimIoStart();
  } else {
    fprintf(stdout, "\n\t*** Fatal Error: Running on %-18s\n", bsp.board_name());
    fprintf(stdout, "\t*** LOSK, TIRV, QUON or RYV required\n");
    ok = false;
  }
  if (!ok) fprintf(stdout, "\t*** Fatal Error: BoardInit failure\n");
  fflush(stdout);
  return ok;
}

void StartPressureUnit(int boardType, bool allBoards) {
  // Board types whose cabinets carry the pressure unit.
  static constexpr int kWithUnit[] = {17, 19, 22, 26, 32, 34, 35};
  bool with = allBoards || (zelplat::SimBoardType() == 0 && SimIoAvailable());
  for (int type : kWithUnit) with = with || type == boardType;
  if (!with) return;
  static KolvManager* const manager = new KolvManager(2, "Kolv1", SecondCanFactory);
  (void)manager;
}

void StartSecondDeviceNet(bool boardOk) {
  if (boardOk) Devnet2Manager::Install(SecondCanFactory);
}

void StartServoDrives() {
  // The UltraDrive servo drives of DeviceNet network 1 (made on first
  // look-up of their names).
  static UltraDriveManager* const manager = new UltraDriveManager(1);
  (void)manager;
}

void StartDeviceDomain(bool boardOk) {
  boardResult = boardOk;
  theDomain = new ZelDomain(zelInit);
  theDomain->EnterLoadState(true);
  // The protocol server of DeviceNet network 1 (none when the node has no
  // DeviceNet stack).
  static DnQalServer* const dnServer = new DnQalServer(1);
  (void)dnServer;
  // A board whose initialisation failed keeps its keywords but gets no
  // regulation: it can still be inspected from the shell.
  if (boardOk) zelInit(nullptr);
  if (boardOk && !StartJeldFunctions(bsp.board_type())) boardOk = false;
  boardResult = boardOk;
  // The module-status LED shows the failed board.
  if (!boardOk)
    if (IDENTITY_O* identity = NodeIdentity()) identity->SetMajorUnrecoverableFault();
}

void StartShellServices(FILE* out, bool startQalServerCmd) {
  ShellCmdInit();
  DeviceNetCmdInit();
  NodeCmdInit();
  FtpCmd::SetDeviceLister(ListMounts);
  QalShellInit();
  if (startQalServerCmd) StartQalServerCmdInit();
  fprintf(out, "Telnet Server Init\n");
  fflush(out);
  ReportTelnetStart(out, StartTelnetServer());
}

void ReportTelnetStart(FILE* out, SocketServer* server) {
  // The log's display is off at start-up: a server that cannot listen says
  // so here. It keeps trying in the background.
  if (server == nullptr || !server->WaitFirstTry(kServerStartWaitMs)) return;
  std::string const why = server->ListenFailure();
  if (why.empty()) return;
  char address[INET_ADDRSTRLEN] = "?";
  in_addr a{};
  a.s_addr = server->Address();
  inet_ntop(AF_INET, &a, address, sizeof address);
  fprintf(out, "\t*** Telnet server not started on %s port %u: %s (trying again every %u s)\n", address,
          static_cast<unsigned>(server->Port()), why.c_str(), server->RetryDelay() / 1000u);
  fflush(out);
}

void RunAutoexec(FILE* out) {
  fprintf(out, "\nHit Ctrl-C to skip %s", kAutoexec);
  fflush(out);
  // Six chances to press Ctrl-C, each one round of the load wait (it says
  // " aborted", or " timeout" when the load's deadline has passed).
  for (int i = 0; i < 6; ++i) {
    if (!StartupWait("")) {
      fprintf(out, " (skipped)\n");
      fflush(out);
      return;
    }
  }
  // A regular file only: a FIFO or a device at the name would hold the
  // start-up in its opening or its reading.
  FILE* f = FOpenRegular(kAutoexec, "r", true);
  // Why a node that works in the shared data directory has no start-up file.
  std::string why;
  bool refused = f == nullptr && errno == kNotRegularFile;
  if (refused) why = CreateFailure(kNotRegularFile, kAutoexec);
  if (f == nullptr && !refused) {
    // Without a start-up file of its own the node works in the shared data
    // directory, in its own folder.
    fprintf(out, "not found, switching to automount\n");
    fflush(out);
    char here[4096];
    if (File::Path::GetAbsolute(".", here, sizeof here)) startDirectory = here;
    sharedMounted = MountShared(kDataExport, kDataMount);
    char path[64];
    snprintf(path, sizeof path, "%s/node%d", kDataMount, zelplat::Identity().macid);
    if (!sharedMounted) {
      why = std::string("the shared data directory ") + kDataMount + " is not mounted";
    } else if (FtpCmd::cwdir(path, out, StartupWait) != 0) {
      why = std::string("the node's folder ") + path + " in the shared data directory cannot be written";
    } else {
      // The node's folder in the share is where it writes from now on.
      RemoveWriteLeftovers();
      if (fsnotify_pollmode_init() != 0) fprintf(out, "error : pollmode-notify init failed !\n");
      f = FOpenRegular(kAutoexec, "r", true);
      refused = f == nullptr && errno == kNotRegularFile;
      if (refused) why = CreateFailure(kNotRegularFile, kAutoexec);
      else if (f == nullptr) why = std::string("none in ") + path;
    }
  }
  fputc('\n', out);
  if (f == nullptr) {
    if (why.empty()) fprintf(out, "'%s' not found\n", kAutoexec);
    else fprintf(out, "'%s' %s: %s\n", kAutoexec, refused ? "not run" : "not found", why.c_str());
    fflush(out);
    return;
  }
  CallCmd::Run(f, stdin, out, false, true);
  fclose(f);
}

void RunConsole(FILE* out) {
  if (IDENTITY_O* identity = NodeIdentity()) identity->SetOperational();
  // Clients of the protocol can ask whether the start-up succeeded.
  QalSrvrManager::SetStartupComplete(boardResult);
  if (sharedMounted && !startDirectory.empty()) {
    // The firmware directory may take the load's time and some more; a
    // later deadline (the booth still purging) stays.
    CfgDomain::ExtendTimeout(linuxHlpClockMs() + kFirmwareMountExtraMs);
    ZelDomain::RestartWait();
    std::string const repository = startDirectory + "/" + kInstallRepository;
    fprintf(out, "AutoUpdate mount init : %s\n", MountShared(kFirmwareExport, repository.c_str()) ? "OK" : "Fail");
    fflush(out);
  }
  if (theDomain != nullptr) theDomain->EnterLoadState(false);
  fprintf(out, "\nInit User Shell\n");
  fflush(out);
  StartConsoleSession();
  for (;;) linuxHlpSleep(0xFFFFFFFFu);
}

}  // namespace zelapp
