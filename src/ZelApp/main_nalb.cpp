// zelapp-nalb: application of the Nalb CPU board with the Stov board.
#include <cstdio>

#include "OS/platform/platform.h"
#include "Zel4Drv/Bsp/mirtwin.h"
#include "Zel4Drv/Mirt/Spi/spi.h"
#include "Zel4Drv/Nalb/Stov/stovparts.h"
#include "ZelApp/startup.h"

namespace {

// Temporary bring-up of the Stov SPI loops, their node managers, the
// "spi" command and the fast-channel manager, until the board's own
// bring-up makes them.
void StartStovSpi() {
  zelplat::RegWindow* win = StovFpgaInterface::Instance().GetStovFpgaMemMap();
  if (win == nullptr) return;
  static Spi* loops[2];
  loops[0] = new Spi("Spi1", win, 2 * 240, 16, LED::NoLed(), LED::NoLed(), false);
  stov::MakeSpiNodeManagers(loops[0], 1);
  loops[1] = new Spi("Spi2", win, 2 * 244, 16, LED::NoLed(), LED::NoLed(), true);
  stov::MakeSpiNodeManagers(loops[1], 2);
  new SpiCmd(2, loops);
  stov::MakeEncoderManager();
}

}  // namespace

int main() {
  zelapp::StartSystem(stdout, ZEL_BUILD_NAME);
  if (zelplat::Identity().type == zelplat::kBoardStov) StartStovSpi();
  // The board's field-bus managers, then the node on DeviceNet network 1.
  zelapp::StartServoDrives();
  zelapp::StartPressureUnit(zelplat::Identity().type, true);
  // The Stov board and the test adapter have the second network.
  int const type = zelplat::Identity().type;
  zelapp::StartSecondDeviceNet(type == zelplat::kBoardStov || type == zelplat::kBoardTestAdapter);
  zelapp::SetHostName(zelplat::Identity().macid);
  zelapp::StartDeviceNet(stdout, zelplat::Identity().macid, true);
  zelapp::StartDeviceDomain(true);
  zelapp::StartShellServices(stdout);
  zelapp::RunAutoexec(stdout);
  // The work runs in threads; main only waits.
  zelapp::RunConsole(stdout);
}
