// The process-wide lock and recursive mutexes with priority inheritance.
#include "OS/locks.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>

#include "OS/cpushare.h"
#include "OS/exchandler.h"
#include "OS/osinternal.h"
#include "OS/threads.h"
#include "lib/core/sys/zel_assert.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace {

constexpr char const kSource[] = "OS\\linuxhlp";
constexpr int kLockPriority = 56;   // above every priority the system gives its threads

pthread_mutex_t processLock;
pthread_once_t processLockOnce = PTHREAD_ONCE_INIT;

// Whether priority-inheritance futexes work here. Releasing a PI futex word
// that holds our own thread id and no waiters succeeds on any kernel that
// has them; a kernel without them refuses, and so does an emulator that
// hands the word to a host kernel of the other byte order. There a
// contended PI mutex would never wake its waiters.
bool piWorks = false;
pthread_once_t piOnce = PTHREAD_ONCE_INIT;

void ProbePi() {
  int word = static_cast<int>(syscall(SYS_gettid));
  piWorks = syscall(SYS_futex, &word, FUTEX_UNLOCK_PI | FUTEX_PRIVATE_FLAG, 0, nullptr, nullptr,
                    0) == 0;
}

void InitRecursivePi(pthread_mutex_t* m) {
  pthread_once(&piOnce, ProbePi);
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_PRIVATE);
  if (!piWorks || pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_INHERIT) != 0)
    pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_NONE);
  if (pthread_mutex_init(m, &a) != 0) {
    // Without priority inheritance rather than not at all.
    pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_NONE);
    OSHLP_PTHREAD_CHECK(pthread_mutex_init(m, &a), "pthread_mutex_init (&m->mutex, &attr) == 0");
  }
  pthread_mutexattr_destroy(&a);
}

void InitProcessLock() { InitRecursivePi(&processLock); }

}  // namespace

int linuxHlpLock() {
  pthread_once(&processLockOnce, InitProcessLock);
  OSHLP_PTHREAD_CHECK(pthread_mutex_lock(&processLock), "pthread_mutex_lock (&processLock) == 0");
  int p = linuxHlpTaskPri(0);
  if (p < 0) return 0;
  linuxHlpTaskPriSet(0, kLockPriority);
  return p;
}

void linuxHlpUnLock(int p) {
  pthread_once(&processLockOnce, InitProcessLock);
  linuxHlpTaskPriSet(0, p);
  pthread_mutex_unlock(&processLock);
}


bool linuxHlpMutexInherits() {
  pthread_once(&piOnce, ProbePi);
  return piWorks;
}

linuxHlpMutex* linuxHlpMutexCreate() {
  linuxHlpMutex* m = new (std::nothrow) linuxHlpMutex;
  if (!m) return nullptr;
  InitRecursivePi(&m->mutex);
  return m;
}

namespace {

int TakeTimed(linuxHlpMutex* m, long timeout) {
  int rc;
  if (timeout == -1) {
    block_state bs("mutextake");
    rc = pthread_mutex_lock(&m->mutex);
  } else if (timeout > 0) {
    block_state bs("mutextake@T");
    timespec deadline = oshlp::MonoDeadline(timeout);
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer does not intercept this call: tell it about the take.
    __tsan_mutex_pre_lock(&m->mutex, __tsan_mutex_try_lock);
    rc = pthread_mutex_clocklock(&m->mutex, CLOCK_MONOTONIC, &deadline);
    __tsan_mutex_post_lock(&m->mutex, rc == 0 ? __tsan_mutex_try_lock : __tsan_mutex_try_lock_failed, 0);
#else
    rc = pthread_mutex_clocklock(&m->mutex, CLOCK_MONOTONIC, &deadline);
#endif
    if (rc == EINVAL) {
      // A kernel without monotonic deadlines for priority-inheritance
      // mutexes: poll up to the same deadline.
      for (;;) {
        rc = pthread_mutex_trylock(&m->mutex);
        if (rc != EBUSY) break;
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > deadline.tv_sec ||
            (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec)) {
          rc = ETIMEDOUT;
          break;
        }
        timespec step{0, 1000000};
        nanosleep(&step, nullptr);
      }
    }
  } else {
    rc = pthread_mutex_trylock(&m->mutex);
  }
  if (rc == 0) return 0;
  if (rc == EBUSY || rc == ETIMEDOUT) return 2;
  return 1;
}

}  // namespace

int linuxHlpMutexTake(linuxHlpMutex* m, long timeout) {
  if (!m) return 1;
  return TakeTimed(m, timeout);
}

int linuxHlpMutexGive(linuxHlpMutex* m) {
  if (!m) return 1;
  return pthread_mutex_unlock(&m->mutex) == 0 ? 0 : 1;
}

void linuxHlpMutexDestroy(linuxHlpMutex* m) {
  if (!m) return;
  pthread_mutex_destroy(&m->mutex);
  delete m;
}

// ------------------------------------------------------------ lock order

namespace {

#ifdef NDEBUG
std::atomic<bool> checkOrder{false};
#else
std::atomic<bool> checkOrder{true};
#endif

// The ranked mutexes the thread holds (while the check is on), in the order
// taken; a recursive take counts up its entry. Deeper nesting than this is
// not checked.
struct HeldLock {
  Mutex const* m;
  unsigned count;
};
constexpr int kHeldMax = 16;
thread_local HeldLock held[kHeldMax];
thread_local int heldCount = 0;

// The ranks whose mutexes may be taken one under another (lockorder.h).
constexpr LockRank kNesting[] = {LockRank::Apply, LockRank::DnConnection};
bool Nests(LockRank r) {
  for (LockRank n : kNesting)
    if (n == r) return true;
  return false;
}

// Before a blocking take of a ranked mutex.
void CheckOrder(Mutex const* m) {
  Mutex const* top = nullptr;
  for (int i = 0; i < heldCount; ++i) {
    if (held[i].m == m) return;   // taken again
    if (top == nullptr || held[i].m->Rank() > top->Rank()) top = held[i].m;
  }
  if (top == nullptr || top->Rank() < m->Rank()) return;
  if (top->Rank() == m->Rank() && Nests(m->Rank())) return;
  fprintf(stderr, "lock order broken: taking the %s mutex (rank %d) while holding the %s mutex (rank %d)\n",
          LockRankName(m->Rank()), static_cast<int>(m->Rank()), LockRankName(top->Rank()),
          static_cast<int>(top->Rank()));
  fflush(stderr);
  abort();
}

void NoteTaken(Mutex const* m) {
  for (int i = 0; i < heldCount; ++i) {
    if (held[i].m == m) {
      ++held[i].count;
      return;
    }
  }
  if (heldCount < kHeldMax) held[heldCount++] = HeldLock{m, 1};
}

void NoteGiven(Mutex const* m) {
  for (int i = 0; i < heldCount; ++i) {
    if (held[i].m != m) continue;
    if (--held[i].count == 0) {
      for (int j = i + 1; j < heldCount; ++j) held[j - 1] = held[j];
      --heldCount;
    }
    return;
  }
}

}  // namespace

char const* LockRankName(LockRank r) {
  switch (r) {
    case LockRank::None: return "unranked";
    case LockRank::QalDnState: return "QAL DeviceNet connection state";
    case LockRank::FobjPool: return "file object client pool";
    case LockRank::FobjConnection: return "file object client connection";
    case LockRank::FobjDirectory: return "file object client directory";
    case LockRank::DnTree: return "DeviceNet object tree";
    case LockRank::DnConnClass: return "DeviceNet connection class";
    case LockRank::DnConnection: return "DeviceNet connection";
    case LockRank::DnStream: return "DeviceNet stream";
    case LockRank::RegulationList: return "regulation list";
    case LockRank::RegulatorApply: return "regulator apply";
    case LockRank::RegulatorStep: return "regulator step";
    case LockRank::Apply: return "apply";
    case LockRank::TriggerRing: return "trigger ring";
    case LockRank::Port: return "port";
  }
  return "unknown";
}

void LockOrderCheck(bool on) { checkOrder.store(on, std::memory_order_relaxed); }
bool LockOrderChecked() { return checkOrder.load(std::memory_order_relaxed); }

// ----------------------------------------------------------------- Mutex

// The destructor leaves the mutex as it is, as the standard library's mutex
// does: a mutex of static storage may still be taken by a thread or an exit
// handler after static destruction, and an unheld mutex keeps nothing in the
// kernel.
Mutex::Mutex(LockRank r) : rank(r) { InitRecursivePi(&m.mutex); }
Mutex::~Mutex() = default;

void Mutex::lock() {
  const bool check = rank != LockRank::None && LockOrderChecked();
  if (check) CheckOrder(this);
  int rc = pthread_mutex_trylock(&m.mutex);
  if (rc == EBUSY) {
    block_state bs("mutextake");
    rc = pthread_mutex_lock(&m.mutex);
  }
  if (rc != 0) {
    linuxExceptionHandler("Mutex::lock()");
    return;
  }
  if (check) NoteTaken(this);
}

bool Mutex::try_lock() {
  if (pthread_mutex_trylock(&m.mutex) != 0) return false;
  if (rank != LockRank::None && LockOrderChecked()) NoteTaken(this);
  return true;
}

void Mutex::unlock() { Give(); }

int Mutex::Take() { return TakeRanked(-1); }
bool Mutex::Take(long timeout) { return TakeRanked(timeout) == 0; }

int Mutex::TakeRanked(long timeout) {
  const bool check = rank != LockRank::None && LockOrderChecked();
  if (check && timeout != 0) CheckOrder(this);
  int rc = TakeTimed(&m, timeout);
  if (rc == 0 && check) NoteTaken(this);
  return rc;
}

int Mutex::Give() {
  if (rank != LockRank::None && LockOrderChecked()) NoteGiven(this);
  int rc = linuxHlpMutexGive(&m);
  if (rc != 0) linuxExceptionHandler("Mutex::Give()");
  // A thread that runs within a CPU share checks it here too.
  CpuShare::Checkpoint();
  return rc;
}
