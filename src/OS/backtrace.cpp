// Back-traces of the calling thread or, through SIGUSR1, of another thread.
#include "OS/backtrace.h"

#include <execinfo.h>
#include <semaphore.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include "OS/osinternal.h"
#include "OS/threads.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace {

constexpr int kBtFrames = 1024;

// One back-trace request at a time. The target's SIGUSR1 handler claims the
// published request atomically, fills it and posts the done semaphore; a
// requester that timed out reclaims the request, or, when the handler has
// already claimed it, waits for it to finish writing.
struct BtRequest {
  pthread_t target;
  int count;
  void* frames[kBtFrames];
};

struct btprotect {
  static pthread_once_t once;
  static pthread_mutex_t access;
  static sem_t done;
  static std::atomic<BtRequest*> published;

  static void Init();
  static void Handler(int);
  static void enter(BtRequest* r);
  static bool leave(long ms);
};

pthread_once_t btprotect::once = PTHREAD_ONCE_INIT;
pthread_mutex_t btprotect::access = PTHREAD_MUTEX_INITIALIZER;
sem_t btprotect::done;
std::atomic<BtRequest*> btprotect::published{nullptr};

void btprotect::Handler(int) {
  int saved = errno;
  BtRequest* r = published.load(std::memory_order_acquire);
  if (r && pthread_equal(r->target, pthread_self()) &&
      published.compare_exchange_strong(r, nullptr)) {
    r->count = backtrace(r->frames, kBtFrames);
    sem_post(&done);
  }
  errno = saved;
}

void btprotect::Init() {
  sem_init(&done, 0, 0);
  // Loads the unwinder now: the handler must not be the first to use it.
  void* warm[4];
  backtrace(warm, 4);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = Handler;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR1, &sa, nullptr);
}

void btprotect::enter(BtRequest* r) {
  pthread_once(&once, Init);
  pthread_mutex_lock(&access);
  while (sem_trywait(&done) == 0) {
  }
  published.store(r, std::memory_order_release);
}

bool btprotect::leave(long ms) {
  bool got = false;
  if (ms > 0) {
    timespec deadline = oshlp::MonoDeadline(ms);
    int rc;
    while ((rc = sem_clockwait(&done, CLOCK_MONOTONIC, &deadline)) != 0 && errno == EINTR) {
    }
    got = rc == 0;
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer does not intercept this wait: the handler's post
    // orders its writes into the request before the reads that follow.
    if (got) __tsan_acquire(&done);
#endif
  }
  if (!got) {
    if (published.exchange(nullptr) == nullptr && ms > 0) {
      // The handler claimed the request: it is writing into it right now.
      while (sem_wait(&done) != 0 && errno == EINTR) {
      }
      got = true;
    }
  }
  pthread_mutex_unlock(&access);
  return got;
}

}  // namespace

void linuxHlpTaskBackTraceShow(pthread_t thread, FILE* out) {
  static char const kBt[] = "backtracing";
  block_state bs(kBt);
  BtRequest* req = new (std::nothrow) BtRequest;
  if (!req) return;
  bool self = thread == 0 || pthread_equal(thread, pthread_self());
  int skip = 0;
  bool found;
  if (self) {
    req->count = backtrace(req->frames, kBtFrames);
    found = req->count > 0;
  } else {
    req->target = thread;
    req->count = 0;
    btprotect::enter(req);
    int rc = oshlp::SignalIfRunning(thread, SIGUSR1);
    if (rc != 0) fprintf(out, "%s ; pthread_sigqueue failed : %d\n", kBt, rc);
    if (!btprotect::leave(rc == 0 ? 2000 : 0)) {
      if (rc == 0) fprintf(out, "%s ; timeout waiting for signal handler\n", kBt);
      req->count = 0;
    }
    skip = 2;
    found = req->count > 2;
  }
  if (!found) {
    fprintf(out, "%s ; no backtrace found\n", kBt);
  } else {
    fflush(out);
    backtrace_symbols_fd(req->frames + skip, req->count - skip, fileno(out));
  }
  delete req;
}
