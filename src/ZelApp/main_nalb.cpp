// zelapp-nalb: application of the Nalb CPU board with the Stov board, the
// cabinet's node 1.
#include <cstdio>

#include "OS/platform/platform.h"
#include "Zel4/Qal/qaludp.h"
#include "Zel4Drv/Bsp/bsp.h"
#include "Zel4Drv/Nalb/Stov/purge.h"
#include "Zel4Drv/Nalb/Stov/stovio.h"
#include "ZelApp/startup.h"

namespace {

// The UDP servers of the Stov board: interfaces 0, 3 and 6.
constexpr uint32_t kServerInterfaces = 0x49;
// The link to the teach pendant's unit, when the board has it.
constexpr unsigned kTpuInterface = 7;

// The Stov board's bring-up, or the test adapter's FPGA; false (after the
// fatal lines) for any other board.
bool StartStovBoard(int type) {
  bool ok = false;
  switch (type) {
    case zelplat::kBoardStov:
      ok = StovIoInit() != 0;
      // The board's field-bus managers, whether or not the board came up.
      zelapp::StartServoDrives();
      zelapp::StartPressureUnit(type, true);
      break;
    case zelplat::kBoardTestAdapter:
      ok = StovFwInit() != 0;
      printf("\n\t*** Warning: Running on TestAdapter board ***\n");
      break;
    default:
      printf("\n\t*** Fatal Error: Running on %-18s\n", bsp.board_name());
      printf("\t*** STOV required\n");
      break;
  }
  if (!ok) printf("\t*** Fatal Error: BoardInit failure\n");
  fflush(stdout);
  return ok;
}

// The Stov board's own services, after the domain's second phase: the
// cabinet's protocol servers (and the teach pendant's bridge on its link)
// and the supervision of the configuration deadline by the purge.
void StartStovServices() {
  IpQalServerManager::StartServers(kServerInterfaces);
  if (zelapp::InterfaceHasAddress(kTpuInterface)) IpQalServerManager::StartServers(1u << kTpuInterface);
  stov::PurgeStatus::SuperviseCfgTimeout();
}

}  // namespace

int main() {
  // The board's default on the simulated board: the Stov board.
  zelplat::SetDefaultBoardType(zelplat::kBoardStov);
  int const type = zelapp::StartSystem(stdout, ZEL_BUILD_NAME);
  bool const boardOk = StartStovBoard(type);
  // The second network's manager gets the second CAN controller when the
  // pressure unit's manager has not taken it.
  zelapp::StartSecondDeviceNet(boardOk);
  int const macid = bsp.devnet_macid();
  zelapp::SetHostName(macid);
  zelapp::StartDeviceNet(stdout, macid, boardOk);
  zelapp::StartDeviceDomain(boardOk);
  bool const stov = boardOk && type == zelplat::kBoardStov;
  if (stov) StartStovServices();
  // On the Stov board the servers are started above.
  zelapp::StartShellServices(stdout, type != zelplat::kBoardStov);
  zelapp::RunAutoexec(stdout);
  // The work runs in threads; main only waits.
  zelapp::RunConsole(stdout);
}
