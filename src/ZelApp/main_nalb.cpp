// zelapp-nalb: application of the Nalb CPU board with the Stov board.
#include <cstdio>

#include "OS/platform/platform.h"
#include "ZelApp/startup.h"

int main() {
  zelapp::StartSystem(stdout, ZEL_BUILD_NAME);
  zelapp::SetHostName(zelplat::Identity().macid);
  zelapp::StartPressureUnit(zelplat::Identity().type, true);
  zelapp::StartDeviceDomain(true);
  zelapp::StartShellServices(stdout);
  zelapp::RunAutoexec(stdout);
  // The work runs in threads; main only waits.
  zelapp::RunConsole(stdout);
}
