// zelapp-nalb: application of the Nalb CPU board with the Stov board.
#include <cstdio>

#include "OS/platform/platform.h"
#include "ZelApp/startup.h"
#include "Zel4Drv/Nalb/Stov/purge.h"
#include "Zel4Drv/Nalb/Stov/stovparts.h"

int main() {
  zelapp::StartSystem(stdout, ZEL_BUILD_NAME);
  // The board's field-bus managers, then the node on DeviceNet network 1.
  zelapp::StartServoDrives();
  zelapp::StartPressureUnit(zelplat::Identity().type, true);
  // The Stov board and the test adapter have the second network.
  int const type = zelplat::Identity().type;
  zelapp::StartSecondDeviceNet(type == zelplat::kBoardStov || type == zelplat::kBoardTestAdapter);
  // The safety hub's manager: the hub comes with the first look-up of
  // "Safety" when the bring-up has not made it.
  if (type == zelplat::kBoardStov || type == zelplat::kBoardTestAdapter) stov::MakeSafetyManager();
  zelapp::SetHostName(zelplat::Identity().macid);
  zelapp::StartDeviceNet(stdout, zelplat::Identity().macid, true);
  zelapp::StartDeviceDomain(true);
  stov::PurgeStatus::SuperviseCfgTimeout();
  zelapp::StartShellServices(stdout);
  zelapp::RunAutoexec(stdout);
  // The work runs in threads; main only waits.
  zelapp::RunConsole(stdout);
}
