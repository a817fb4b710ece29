// Exit-handler chain, the fatal report "exc_dump_<pid>", hardware-fault and
// Ctrl-C signal handlers and the terminate handler.
#include "OS/exchandler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <setjmp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>

#include "OS/clock.h"
#include "OS/threads.h"
#include "lib/core/sys/datafile.h"

namespace {

int DefaultExitHandler(char const* reason);

std::atomic<linuxExitHandler> currentHandler{DefaultExitHandler};
std::atomic<uint32_t> lastCtrlC{0};

// The fatal path: the thread that runs the exit chain for a fatal reason, the
// reason it entered with, and whether the report is being written.
std::atomic<pthread_t> fatalOwner{0};
std::atomic<char const*> fatalReason{nullptr};
std::atomic<bool> dumpStarted{false};

// How long a fatal call waits for another thread's exit chain before it takes
// over (that chain is presumed stuck).
constexpr int kFatalWaitMs = 10000;

enum class FatalEntry { Claimed, AlreadyOwner, TookOver };

// Runs of the chain without a reason (no fatal path) in progress on any
// thread, the calling thread's depth in such runs, and whether the process
// is ending (after which other threads start no such run any more).
std::atomic<int> plainRuns{0};
thread_local int plainDepth = 0;
std::atomic<bool> chainClosed{false};
std::atomic<pthread_t> chainCloser{0};

void SleepMs(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

FatalEntry EnterFatalPath(char const* reason) {
  pthread_t self = pthread_self();
  if (fatalOwner.load() == self) return FatalEntry::AlreadyOwner;
  for (int waited = 0; waited < kFatalWaitMs; waited += 10) {
    pthread_t none = 0;
    if (fatalOwner.compare_exchange_strong(none, self)) {
      fatalReason.store(reason);
      return FatalEntry::Claimed;
    }
    // Another thread is ending the process; wait for it.
    SleepMs(10);
  }
  fatalOwner.store(self);
  return FatalEntry::TookOver;
}

void LeaveFatalPath() {
  fatalReason.store(nullptr);
  fatalOwner.store(0);
}

// Writes n bytes; false (errno set) when not all of them landed.
bool WriteAll(int fd, char const* text, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, text, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    text += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool FdPrintf(int fd, char const* format, ...) __attribute__((format(printf, 2, 3)));
bool FdPrintf(int fd, char const* format, ...) {
  char buf[1536];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  if (n < 0) return false;
  size_t len = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
  return WriteAll(fd, buf, len);
}

// Taking the back-trace for the report: the thread doing it and where to go
// on when it fails.
sigjmp_buf backtraceJump;
std::atomic<pthread_t> backtraceThread{0};

void BacktraceFailed(int) {
  if (backtraceThread.load() == pthread_self()) siglongjmp(backtraceJump, 1);
  // An abort elsewhere while the process is ending.
  _exit(-1);
}

// Writes the report to out; false when it did not land whole (a full disk,
// the process's file-size limit). backtrace_symbols_fd says nothing of its
// writes, but the report's last line comes after them: once a file stops
// growing, that line cannot land either.
bool WriteReport(int out, char const* reason, char const* earlier, void* const* frames, int count, bool traced) {
  char const* task = linuxHlpTaskName(linuxHlpTaskCurrent());
  bool ok = FdPrintf(out, "\n** Exception in task %s ; %s\n", task ? task : "?", reason);
  if (earlier) ok = FdPrintf(out, "\n** while handling: %s\n", earlier) && ok;
  ok = FdPrintf(out, "\n** Obtained %d stack frames\n", count) && ok;
  if (traced)
    backtrace_symbols_fd(frames, count, out);
  else
    ok = FdPrintf(out, "** back-trace failed\n") && ok;
  return FdPrintf(out, "\n**\n\n") && ok;
}

// Writes the report with the back-trace of the calling thread to
// "exc_dump_<pid>" in the working directory (standard error when the file
// cannot be made) and copies the file to standard error; when the file
// could not take the whole report, standard error gets the whole report
// instead, after a line that says so. Uses raw file descriptors and static
// storage only: the heap may be what failed.
void WriteDump(char const* reason, char const* earlier) {
  static void* frames[1024];
  // The unwinder may fault or abort on a damaged stack (or on signal frames
  // it does not know): the report is then written without the back-trace.
  volatile int count = 0;
  volatile bool traced = false;
  struct sigaction sa{};
  struct sigaction oldAbort{};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = BacktraceFailed;
  sa.sa_flags = SA_NODEFER | SA_ONSTACK;
  bool abortSet = sigaction(SIGABRT, &sa, &oldAbort) == 0;
  if (sigsetjmp(backtraceJump, 1) == 0) {
    backtraceThread.store(pthread_self());
    count = backtrace(frames, 1024);
    traced = true;
  }
  backtraceThread.store(0);
  if (abortSet) sigaction(SIGABRT, &oldAbort, nullptr);

  char path[32];
  snprintf(path, sizeof path, "exc_dump_%d", static_cast<int>(getpid()));
  // Never written through a link, nor into a FIFO or a device planted at
  // the name (a FIFO without a reader would hold the report, or take it
  // away): the report then goes whole to standard error.
  int fd = OpenNoFollow(path, O_RDWR | O_CREAT | O_TRUNC);
  if (fd < 0) {
    char const* why = errno == kNotRegularFile ? "not a regular file" : strerrordesc_np(errno);
    FdPrintf(2, "\n** %s cannot be made: %s\n", path, why ? why : "open failed");
    WriteReport(2, reason, earlier, frames, count, traced);
    return;
  }
  if (!WriteReport(fd, reason, earlier, frames, count, traced)) {
    // The untranslated text: no locale look-up on the way out.
    char const* why = strerrordesc_np(errno);
    FdPrintf(2, "\n** %s cannot be written whole: %s\n", path, why ? why : "write failed");
    close(fd);
    WriteReport(2, reason, earlier, frames, count, traced);
    return;
  }
  static char chunk[4096];
  if (lseek(fd, 0, SEEK_SET) == 0) {
    for (;;) {
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      WriteAll(2, chunk, static_cast<size_t>(n));
    }
  }
  close(fd);
}

// Ends the process with the fatal report. Only the first caller writes it; a
// fault while it is being written only leaves a line on standard error.
[[noreturn]] void FatalReport(char const* reason, char const* earlier) {
  if (dumpStarted.exchange(true)) {
    FdPrintf(2, "\n** fatal error while writing the exception report: %s\n", reason);
    _exit(-1);
  }
  WriteDump(reason, earlier);
  _exit(-1);
}

// Last member of the chain.
int DefaultExitHandler(char const* reason) {
  if (!reason) return 0;
  EnterFatalPath(reason);
  FatalReport(reason, nullptr);
}

// The chain came back from a fatal reason where the caller cannot go on.
[[noreturn]] void EndAfterChain(char const* reason) {
  EnterFatalPath(reason);
  FatalReport(reason, nullptr);
}

void FaultSignal(int sig) {
  if (backtraceThread.load() == pthread_self()) siglongjmp(backtraceJump, 1);
  char text[48];
  snprintf(text, sizeof text, "exception (signal) %d caught !", sig);
  linuxExceptionHandler(text);
  // Returning would run the faulting instruction again.
  EndAfterChain(text);
}

void CtrlCSignal(int) {
  int saved = errno;
  lastCtrlC.store(linuxHlpClockMs());
  errno = saved;
}

[[noreturn]] void TerminateHandler() {
  static char const text[] = "terminate handler called";
  linuxExceptionHandler(text);
  EndAfterChain(text);
}

// Alternate signal stack of one thread, released when the thread ends.
struct FaultStack {
  void* mem = nullptr;
  size_t size = 0;

  ~FaultStack() {
    if (!mem) return;
    stack_t cur;
    if (sigaltstack(nullptr, &cur) == 0 && cur.ss_sp == static_cast<char*>(mem) + Guard()) {
      if (cur.ss_flags & SS_ONSTACK) return;   // still in use: keep it
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      if (sigaltstack(&off, nullptr) != 0) return;
    }
    munmap(mem, size);
  }
  static size_t Guard() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }
};

thread_local FaultStack faultStack;

constexpr size_t kFaultStackSize = 256 * 1024;

}  // namespace

linuxExitHandler linuxHandlerInstall(linuxExitHandler handler) {
  return currentHandler.exchange(handler);
}

int linuxExceptionHandler(char const* reason) {
  if (!reason) {
    // Counted before the check, so that linuxExitChainClose either sees
    // this run or this run sees the close.
    plainRuns.fetch_add(1);
    if (chainClosed.load() && chainCloser.load() != pthread_self()) {
      plainRuns.fetch_sub(1);
      return 0;
    }
    ++plainDepth;
    int result = currentHandler.load()(nullptr);
    --plainDepth;
    plainRuns.fetch_sub(1);
    return result;
  }
  switch (EnterFatalPath(reason)) {
    case FatalEntry::AlreadyOwner:
      // A fault inside the exit chain: no second run of the chain.
      FatalReport(reason, fatalReason.load());
    case FatalEntry::TookOver:
      // The chain of another thread did not finish.
      FatalReport(reason, nullptr);
    case FatalEntry::Claimed:
      break;
  }
  int result = currentHandler.load()(reason);
  // A handler ended the chain without ending the process: the caller goes on.
  LeaveFatalPath();
  return result;
}

uint32_t LastCtrlC() { return lastCtrlC.load(); }

bool linuxExitChainClose() {
  static char const text[] = "process exit";
  // An exit handler of this thread called exit: it is still running.
  if (plainDepth > 0) return false;
  switch (EnterFatalPath(text)) {
    case FatalEntry::AlreadyOwner:
      return false;
    case FatalEntry::TookOver:
      // The other thread's chain did not finish in time; it may still run.
      return false;
    case FatalEntry::Claimed:
      break;
  }
  chainCloser.store(pthread_self());
  chainClosed.store(true);
  for (int waited = 0; plainRuns.load() > 0; waited += 10) {
    if (waited >= kFatalWaitMs) return false;
    SleepMs(10);
  }
  return true;
}

void linuxFaultStackInstall() {
  stack_t cur;
  if (sigaltstack(nullptr, &cur) != 0) return;
  if (!(cur.ss_flags & SS_DISABLE)) return;   // the thread has one already
  if (faultStack.mem) return;
  size_t guard = FaultStack::Guard();
  size_t size = kFaultStackSize + guard;
  void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return;
  // Guard page below the stack: overflowing it faults instead of writing over
  // whatever lies below.
  mprotect(mem, guard, PROT_NONE);
  stack_t st{};
  st.ss_sp = static_cast<char*>(mem) + guard;
  st.ss_size = kFaultStackSize;
  st.ss_flags = 0;
  if (sigaltstack(&st, nullptr) != 0) {
    munmap(mem, size);
    return;
  }
  faultStack.mem = mem;
  faultStack.size = size;
}

void linuxOsInit() {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;

  // The first back-trace loads the unwinder; do that now rather than in a
  // fault handler.
  void* warm[4];
  backtrace(warm, 4);
  linuxFaultStackInstall();

  struct sigaction sa{};
  sigemptyset(&sa.sa_mask);
  // A file that reaches the process's file-size limit fails its write
  // (EFBIG) as a full disk does, and a write to a FIFO or socket whose
  // reader went away fails with EPIPE, instead of ending the process.
  // Programs that the shell starts get the defaults back.
  sa.sa_handler = SIG_IGN;
  for (int sig : {SIGXFSZ, SIGPIPE}) {
    if (sigaction(sig, &sa, nullptr) != 0) linuxExceptionHandler("sigaction");
  }

  sa.sa_handler = FaultSignal;
  sa.sa_flags = SA_NODEFER | SA_ONSTACK;
  for (int sig : {SIGILL, SIGFPE, SIGBUS, SIGSEGV}) {
    if (sigaction(sig, &sa, nullptr) != 0) linuxExceptionHandler("sigaction");
  }

  lastCtrlC.store(linuxHlpClockMs() - 30000u);
  sa.sa_handler = CtrlCSignal;
  // SA_RESTART: a Ctrl-C must not make a blocked read of another thread fail.
  sa.sa_flags = SA_NODEFER | SA_RESTART;
  if (sigaction(SIGINT, &sa, nullptr) != 0) linuxExceptionHandler("sigaction");

  std::set_terminate(TerminateHandler);

  linuxHlpTaskNameSet(linuxHlpTaskCurrent(), "Main");
  linuxHlpInfoReset();
}
