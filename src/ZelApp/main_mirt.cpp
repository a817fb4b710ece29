// zelapp-mirt: application of the Mirt CPU board family.
#include <cstdio>

#include "OS/platform/platform.h"
#include "ZelApp/startup.h"

int main() {
  zelapp::StartSystem(stdout, ZEL_BUILD_NAME);
  bool boardOk = zelapp::StartBoardIo();
  zelapp::StartPressureUnit(zelplat::Identity().type, false);
  zelapp::StartSecondDeviceNet(boardOk);
  zelapp::SetHostName(zelplat::Identity().macid);
  zelapp::StartDeviceNet(stdout, zelplat::Identity().macid, boardOk);
  zelapp::StartDeviceDomain(boardOk);
  zelapp::StartShellServices(stdout, true);
  zelapp::RunAutoexec(stdout);
  // The work runs in threads; main only waits.
  zelapp::RunConsole(stdout);
}
