// The interrupt task of the CPU-board FPGA's pins.
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "OS/platform/platform.h"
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

MirtFpgaInt::MirtFpgaInt(zelplat::RegWindow* w, int f)
    : FpgaEdgeTask(kTaskName, kTaskPriority, w, f, {mirtio::kPending, 4, mirtio::kPendingBits}) {
  w->SetBits16(mirtio::kIntEnable, 0x1);
  w->Write32(mirtio::kPending, 0xFFFFFFFFu);
  // Without its wake-up pipe the task could not be stopped: it never runs.
  if (Opened()) ReleaseStart();
}

void MirtFpgaInt::Deliver(unsigned bit, uint32_t nowMs) {
  std::lock_guard<Mutex> g(PinMx());
  if (MirtFpgaDigin* d = gPins[bit / 2]) d->Edge(bit % 2, nowMs);
}

void MirtFpgaInt::ReadError() {
  printf("%s : error from read()\n", kTaskName);
  fflush(stdout);
}

bool MirtFpgaInt::Start() {
  std::lock_guard<Mutex> g(StartMx());
  if (gTask.load() != nullptr) return true;
  zelplat::RegWindow* win = MirtFpgaInterface::Instance().GetMirtFpgaMemMap();
  const int fd = win != nullptr ? zelplat::OpenBoardDevice("/dev/mirtio", O_RDWR) : -1;
  if (fd < 0) {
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
  auto* t = new MirtFpgaInt(win, fd);
  if (!t->Opened()) {
    delete t;
    printf("can't open mirtio driver!\n");
    fflush(stdout);
    return false;
  }
  gTask.store(t);
  return true;
}

void MirtFpgaInt::Shutdown() {
  std::lock_guard<Mutex> g(StartMx());
  MirtFpgaInt* t = gTask.load();
  if (t == nullptr) return;
  // A task that does not end in time (a driver that ignores the wake-up)
  // is left to the end of the process.
  if (!t->Stop(kExitWaitMs)) return;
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
