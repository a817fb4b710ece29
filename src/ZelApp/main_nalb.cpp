// zelapp-nalb: application of the Nalb CPU board with the Stov board.
#include <sys/stat.h>

#include <cstdio>

#include "OS/exchandler.h"
#include "OS/linuxhlp.h"
#include "OS/platform.h"
#include "ZelApp/banner.h"
#include "ZelApp/startup.h"

int main() {
  zelapp::PrintBanner(stdout);
  printf("System Init\n");
  fflush(stdout);
  linuxOsInit();

  umask(0);
  zelplat::BoardIdentity const& id = zelplat::Identity();
  zelapp::StartRealTimeClock(id.type);
  zelapp::PrintBoardLine(stdout, id);

  // The work runs in threads; main only waits.
  linuxHlpSleep(0xFFFFFFFFu);
  return 0;
}
