// The real board: the OS clock, the board image's programs and the identity
// that the board support reads. Built only for the board, never for hosts.
#include "OS/platform/platform.h"
#include "OS/platform/bootver.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zelplat {

const char* Name() { return "board"; }

bool ServesOtherHosts() { return true; }

int DriverCall(int fd, DriverRequest request, void* arg) {
  return ioctl(fd, static_cast<unsigned long>(request), arg);
}

int DriverCall(int fd, DriverRequest request, long arg) {
  return ioctl(fd, static_cast<unsigned long>(request), arg);
}

namespace {
std::atomic<IdentitySource> identitySource{nullptr};
}  // namespace

const BoardIdentity& Identity() {
  // The board support reads the identity from its registers once it has
  // started; until then the identity reads as an unknown board.
  static BoardIdentity const unknown = [] {
    BoardIdentity b;
    b.name = "unknown";
    return b;
  }();
  IdentitySource const source = identitySource.load();
  if (source == nullptr) return unknown;
  static BoardIdentity const id = source();
  return id;
}

void SetIdentitySource(IdentitySource source) { identitySource.store(source); }

// The board tells its own type.
void SetDefaultBoardType(int) {}

int OpenBoardDevice(const char* path, int flags) { return open(path, flags | O_CLOEXEC); }

FILE* OpenCpuInfo() { return fopen("/proc/cpuinfo", "re"); }

bool BootEnv(const char* name, std::string* value) {
  const char* v = getenv(name);
  if (v == nullptr) return false;
  *value = v;
  return true;
}

const char* ConfigDir() { return "/etc/opt/zel"; }

bool BootLoaderVersion(uint16_t version[4]) {
  // The partition is read as it stands, in pieces that overlap by the
  // length of a version text, up to 4 MB.
  int const fd = open("/dev/mtd2ro", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  constexpr size_t kPiece = 16384, kKeep = 64, kMost = 4u * 1024u * 1024u;
  static char buf[kKeep + kPiece];   // one caller: the start-up
  size_t kept = 0, total = 0;
  bool found = false;
  while (!found && total < kMost) {
    ssize_t const n = read(fd, buf + kept, kPiece);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    size_t const have = kept + static_cast<size_t>(n);
    found = ScanBootLoaderVersion(buf, have, version);
    kept = have < kKeep ? have : kKeep;
    memmove(buf, buf + have - kept, kept);
  }
  close(fd);
  return found;
}

// The clocks count from the board's start.
bool ClockStartMs(uint32_t*) { return false; }

int OsClockGet(timespec* ts) { return clock_gettime(CLOCK_REALTIME, ts); }

int OsClockSet(timespec const& ts) { return clock_settime(CLOCK_REALTIME, &ts); }

int RunBoardProgram(char const* cmdline, FILE* out) {
  if (!cmdline) return -1;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = SpawnShell(cmdline, fds[1], false);
  close(fds[1]);   // the read end sees the end once the program has gone
  if (pid < 0) {
    close(fds[0]);
    return -1;
  }
  char buf[256];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out) fwrite(buf, 1, static_cast<size_t>(n), out);
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool BoardProgramsTakeEffect() { return true; }

// The front LEDs belong to the board support, which is not built yet: until
// it is, no LED can be switched from here.
int FrontLedSet(int, int) { return -1; }
uint8_t SimFrontLeds() { return 0; }

std::vector<std::string> Recorded() { return {}; }
void ClearRecorded() {}
void SetRecordNotify(RecordNotify) {}
void SetBoardProgramAnswer(BoardProgramAnswer) {}

}  // namespace zelplat
