// The interrupt task of the CPU-board FPGA's pins.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <unistd.h>

#include "OS/clock.h"
#include "OS/log.h"
#include "OS/platform/platform.h"
#include "OS/threads.h"
#include "Zel4Drv/Bsp/mirtwin.h"
#include "Zel4Drv/Mirt/CpuFpga/mirtfpgaio.h"

namespace {

constexpr char kTaskName[] = "FpgaInt";
constexpr int kTaskPriority = 50;
// How long the process's exit waits for the task to end (a driver that
// cannot be polled wakes the task only with its next edge).
constexpr int kExitWaitMs = 1000;

Mutex& StartMx() {
  static Mutex m;
  return m;
}
std::atomic<MirtFpgaInt*> gTask{nullptr};
std::atomic<bool> gEnded{false};

// The input device of each pin that can raise edges; under PinMx, which the
// task holds while it hands an edge to a device, so a device leaving the
// table is never called afterwards.
Mutex& PinMx() {
  static Mutex m;
  return m;
}
MirtFpgaDigin* gPins[mirtio::kPins] = {};

void ShutdownAtExit() {
  MirtFpgaInt* t = gTask.load();
  if (t == nullptr) return;
  // Exit from the task itself (a device it called ended the process):
  // nothing to wait for.
  if (pthread_equal(pthread_self(), t->ThreadId())) return;
  MirtFpgaInt::Shutdown();
}

}  // namespace

MirtFpgaInt::MirtFpgaInt(zelplat::RegWindow* w, int f, int wr, int ww)
    : Task(kTaskName, kTaskPriority, 0), win(w), fd(f), wakeRead(wr), wakeWrite(ww) {
  win->SetBits16(mirtio::kIntEnable, 0x1);
  win->Write32(mirtio::kPending, 0xFFFFFFFFu);
  ReleaseStart();
}

MirtFpgaInt::~MirtFpgaInt() {
  WaitFinished();
  close(fd);
  close(wakeRead);
  close(wakeWrite);
}

bool MirtFpgaInt::Start() {
  std::lock_guard<Mutex> g(StartMx());
  if (gTask.load() != nullptr) return true;
  zelplat::RegWindow* win = MirtFpgaInterface::Instance().GetMirtFpgaMemMap();
  const int fd = zelplat::OpenBoardDevice("/dev/mirtio", O_RDWR);
  if (win == nullptr || fd < 0) {
    if (fd >= 0) close(fd);
    printf("can't open mirtio driver!\n");
    fflush(stdout);
    return false;
  }
  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    close(fd);
    printf("can't open mirtio driver!\n");
    fflush(stdout);
    return false;
  }
  static bool exitArranged = false;
  if (!exitArranged) {
    // The pin table's lock must outlive the exit's stop of the task.
    PinMx();
    exitArranged = true;
    atexit(ShutdownAtExit);
  }
  gEnded.store(false);
  gTask.store(new MirtFpgaInt(win, fd, wake[0], wake[1]));
  return true;
}

void MirtFpgaInt::Shutdown() {
  std::lock_guard<Mutex> g(StartMx());
  MirtFpgaInt* t = gTask.load();
  if (t == nullptr) return;
  t->stopping.store(true);
  const char b = 1;
  (void)!write(t->wakeWrite, &b, 1);
  // A task that does not end in time (a driver that ignores the wake-up)
  // is left to the end of the process.
  for (int waited = 0; !gEnded.load() && waited < kExitWaitMs; ++waited) usleep(1000);
  if (!gEnded.load()) return;
  gTask.store(nullptr);
  delete t;
}

MirtFpgaInt* MirtFpgaInt::Running() { return gTask.load(); }

void MirtFpgaInt::Attach(unsigned pin, MirtFpgaDigin* dev) {
  if (pin >= mirtio::kPins) return;
  std::lock_guard<Mutex> g(PinMx());
  gPins[pin] = dev;
}

void MirtFpgaInt::Detach(unsigned pin, MirtFpgaDigin* dev) {
  if (pin >= mirtio::kPins) return;
  std::lock_guard<Mutex> g(PinMx());
  if (gPins[pin] == dev) gPins[pin] = nullptr;
}

bool MirtFpgaInt::PauseMs(int ms) {
  pollfd p{wakeRead, POLLIN, 0};
  while (!stopping.load()) {
    const int r = poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    break;
  }
  return stopping.load();
}

bool MirtFpgaInt::Drain() {
  constexpr uint32_t kMask = (1u << mirtio::kPendingBits) - 1u;
  uint32_t previous = 0;
  int same = 0;
  for (int round = 0; round < kMaxRounds; ++round) {
    uint32_t pending = 0;
    if (!win->Read32(mirtio::kPending, &pending) || (pending & kMask) == 0) return true;
    // Edges acknowledged a moment ago that read set again, round after
    // round: the acknowledgement does not reach the FPGA.
    same = pending == previous ? same + 1 : 0;
    if (same >= kStuckRounds) return false;
    previous = pending;
    const uint32_t now = linuxHlpClockMs();
    for (unsigned bit = 0; bit < mirtio::kPendingBits; ++bit) {
      const uint32_t m = 1u << bit;
      if ((pending & m) == 0) continue;
      {
        std::lock_guard<Mutex> g(PinMx());
        if (MirtFpgaDigin* d = gPins[bit / 2]) d->Edge(bit % 2, now);
      }
      win->Write32(mirtio::kPending, m);
      interrupts.fetch_add(1, std::memory_order_acq_rel);
    }
  }
  return false;
}

void MirtFpgaInt::Main() {
  while (!stopping.load()) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
    int r;
    {
      block_state b("read(mirtio)");
      r = poll(fds, 2, -1);
    }
    if (stopping.load()) break;
    if (r < 0 && errno == EINTR) continue;
    ssize_t n = -1;
    if (r > 0 && fds[0].revents != 0) {
      unsigned char byte;
      n = read(fd, &byte, 1);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    } else if (r > 0) {
      continue;   // only the wake-up pipe
    }
    if (n != 1) {
      printf("%s : error from read()\n", kTaskName);
      fflush(stdout);
      if (PauseMs(1000)) break;
      continue;
    }
    if (!Drain()) {
      stuck.fetch_add(1, std::memory_order_acq_rel);
      Log::Msg(Log::Error, kTaskName, "pending edges do not clear");
      if (PauseMs(1000)) break;
    }
  }
  gEnded.store(true);
}
