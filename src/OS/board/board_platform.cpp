// The real board: the OS clock, the board image's programs and the identity
// that the board support reads. Built only for the board, never for hosts.
#include "OS/platform/platform.h"

#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>
#include <sys/wait.h>

namespace zelplat {

const char* Name() { return "board"; }

bool ServesOtherHosts() { return true; }

int DriverCall(int fd, DriverRequest request, void* arg) {
  return ioctl(fd, static_cast<unsigned long>(request), arg);
}

int DriverCall(int fd, DriverRequest request, long arg) {
  return ioctl(fd, static_cast<unsigned long>(request), arg);
}

const BoardIdentity& Identity() {
  // The board support fills in the identity from its registers; until it has
  // run the identity reads as an unknown board.
  static BoardIdentity const id = [] {
    BoardIdentity b;
    b.name = "unknown";
    if (FILE* f = fopen("devicenet.ini", "r")) {
      int mac = 0;
      if (fscanf(f, "%d", &mac) == 1 && mac >= 0 && mac <= 63) b.macid = mac;
      fclose(f);
    }
    return b;
  }();
  return id;
}

int OsClockGet(timespec* ts) { return clock_gettime(CLOCK_REALTIME, ts); }

int OsClockSet(timespec const& ts) { return clock_settime(CLOCK_REALTIME, &ts); }

int RunBoardProgram(char const* cmdline, FILE* out) {
  if (!cmdline) return -1;
  FILE* p = popen(cmdline, "r");
  if (!p) return -1;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) {
    if (out) fputs(buf, out);
  }
  int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> Recorded() { return {}; }
void ClearRecorded() {}
void SetRecordNotify(RecordNotify) {}

}  // namespace zelplat
