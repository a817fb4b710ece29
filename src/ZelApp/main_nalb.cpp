// zelapp-nalb: application of the Nalb CPU board with the Stov board.
#include <cstdio>

#include "OS/platform/platform.h"
#include "Zel4Drv/Bsp/bsp.h"
#include "Zel4Drv/Nalb/Stov/stovio.h"
#include "ZelApp/startup.h"
#include "Zel4Drv/Nalb/Stov/purge.h"
#include "Zel4/Qal/paramupdate.h"

namespace {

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

}  // namespace

int main() {
  // The board's default on the simulated board: the Stov board.
  zelplat::SetDefaultBoardType(zelplat::kBoardStov);
  zelapp::StartSystem(stdout, ZEL_BUILD_NAME);
  bool const boardOk = StartStovBoard(bsp.board_type());
  // The second network's manager gets the second CAN controller when the
  // pressure unit's manager has not taken it.
  zelapp::StartSecondDeviceNet(boardOk);
  zelapp::SetHostName(zelplat::Identity().macid);
  zelapp::StartDeviceNet(stdout, zelplat::Identity().macid, boardOk);
  zelapp::StartDeviceDomain(boardOk);

  // Node watch: reload the parameters once a restarted node is back.
  if (boardOk && bsp.board_type() == zelplat::kBoardStov) ParameterUpdate::Start();

  stov::PurgeStatus::SuperviseCfgTimeout();
  zelapp::StartShellServices(stdout);
  zelapp::RunAutoexec(stdout);
  // The work runs in threads; main only waits.
  zelapp::RunConsole(stdout);
}
