// Operating-system layer: threads, priorities, sleeping, semaphores, mutexes,
// message queues and the per-thread records shown by the task list.
//
// Results of the plain functions: 0 success, 2 time-out or busy, 1 other
// failure. Time-outs are signed ms: -1 waits for ever, 0 polls, a positive
// value waits that long, any other negative value is an expired time-out.
#pragma once

#include <pthread.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <cstdint>
#include <cstdio>
#include <ctime>

// ---------------------------------------------------------------- clocks
// Monotonic clock in ms (32-bit, wraps after ~49.7 days) and us (32-bit,
// wraps after ~71.6 minutes); clock_ns() is the same clock in ns.
uint32_t linuxHlpClockMs();
uint32_t linuxHlpClockUs();
int64_t clock_ns();

// Tests drive time by hand: while the manual clock is on, the three clocks
// above read a value that only moves when linuxHlpClockAdvance is called.
// Real waits (sleeps, semaphores) keep using the real monotonic clock.
void linuxHlpClockManual(bool on, int64_t startNs = 0);
bool linuxHlpClockIsManual();
void linuxHlpClockAdvance(int64_t ns);
inline void linuxHlpClockAdvanceMs(int64_t ms) { linuxHlpClockAdvance(ms * 1000000); }

// A time kept as monotonic ns, as a timespec, or both.
struct TimeSpec {
  bool nsValid = false;
  bool tsValid = false;
  int64_t ns = 0;
  timespec ts{0, 0};

  void FromLocal(long ms);
  void MakeNsValid();
  void MakeTsValid();
};
void timespec_addms(timespec& ts, long ms);

// ---------------------------------------------------------------- threads
typedef void* (*linuxHlpTaskEntry)(void*);

pthread_t linuxHlpTaskCreate(char const* name, linuxHlpTaskEntry start, void* arg,
                             unsigned stack, int priority);
void linuxHlpTaskPriSet(pthread_t thread, int priority);
int linuxHlpTaskPri(pthread_t thread);
// Process-wide critical section: takes one process-wide recursive mutex and
// raises the caller to priority 56; returns the caller's old priority, which
// linuxHlpUnLock restores before it releases the mutex.
int linuxHlpLock();
void linuxHlpUnLock(int p);
pthread_t linuxHlpTaskCurrent();
pthread_t linuxHlpTaskNext(pthread_t thread);
char const* linuxHlpTaskName(pthread_t thread);
void linuxHlpTaskNameSet(pthread_t thread, char const* name);
char const* linuxHlpTaskStatusSet(pthread_t thread, char const* text);
char const* linuxHlpTaskStatusGet(pthread_t thread);
void linuxHlpTaskWait(pthread_t thread);
// Removes a thread's record; the record of another thread that is still
// running goes when that thread ends (so its id cannot pass to a new thread
// first). Records are recycled, never freed, and names stay readable.
void linuxHlpTaskDestroy(pthread_t thread);
int64_t linuxHlpTaskRunTime(pthread_t thread);
int64_t linuxHlpTaskIdleTime(pthread_t thread);
void linuxHlpInfoReset();
void linuxHlpTaskDbgInfoShow(FILE* out);
void linuxHlpTaskBackTraceShow(pthread_t thread, FILE* out);
inline unsigned linuxHlpTaskStkSize(pthread_t) { return 2222; }
inline unsigned linuxHlpTaskStkTop(pthread_t) { return 0; }
inline unsigned linuxHlpTaskStkUsed(pthread_t) { return 1111; }
void linuxHlpSleep(unsigned ms);
int linuxHlpSleepUntil(long ms);

// True when real-time scheduling is in use (not refused, not turned off
// with ZEL_NO_RT=1). The mode is decided on first use; after a refusal
// (EPERM) all later threads run under SCHED_OTHER, one warning is printed,
// and linuxHlpTaskPri still reports the requested priorities.
bool linuxHlpRealTime();
// Decides the mode afresh from ZEL_NO_RT, forgetting an earlier refusal and
// warning (for a process whose environment or rights have changed).
void linuxHlpRealTimeReset();

// ---------------------------------------------------------------- semaphores
struct linuxHlpSem;
linuxHlpSem* linuxHlpSemCreate(unsigned initial, unsigned maximum);
int linuxHlpSemSignal(linuxHlpSem* sem);
int linuxHlpSemWait(linuxHlpSem* sem, long timeout);
unsigned linuxHlpSemValueGet(linuxHlpSem* sem);
void linuxHlpSemDestroy(linuxHlpSem* sem);

// ---------------------------------------------------------------- mutexes
// Mutexes are recursive and use priority inheritance where the kernel has
// priority-inheritance futexes; elsewhere (for example under a user-mode
// emulator of the other byte order) they are plain recursive mutexes.
bool linuxHlpMutexInherits();
struct linuxHlpMutex;
linuxHlpMutex* linuxHlpMutexCreate();
int linuxHlpMutexTake(linuxHlpMutex* m, long timeout);
int linuxHlpMutexGive(linuxHlpMutex* m);
void linuxHlpMutexDestroy(linuxHlpMutex* m);

// ---------------------------------------------------------------- message queues
struct mail_queue;
mail_queue* mail_create(unsigned size, unsigned count);
int mail_send(mail_queue* q, void const* msg, long timeout);
int mail_receive(mail_queue* q, void* msg, long timeout);
unsigned mail_msgcount(mail_queue* q);
void mail_destroy(mail_queue* q);

// ---------------------------------------------------------------- classes
class Semaphore {
 public:
  Semaphore(unsigned initial = 0, unsigned maximum = 1);
  ~Semaphore();
  Semaphore(Semaphore const&) = delete;
  Semaphore& operator=(Semaphore const&) = delete;
  int Wait();                // 0 taken
  bool Wait(long timeout);   // true when taken
  bool Signal();             // true when the count was raised
  unsigned Value() const;
 private:
  linuxHlpSem* sem;
};

class Mutex {
 public:
  Mutex();
  ~Mutex();
  Mutex(Mutex const&) = delete;
  Mutex& operator=(Mutex const&) = delete;
  int Take();                // 0 taken
  bool Take(long timeout);   // true when taken
  int Give();                // 0
 private:
  linuxHlpMutex* m;
};

// Scope guard for Mutex.
class MutexLock {
 public:
  explicit MutexLock(Mutex& m) : mx(m) { mx.Take(); }
  ~MutexLock() { mx.Give(); }
  MutexLock(MutexLock const&) = delete;
  MutexLock& operator=(MutexLock const&) = delete;
 private:
  Mutex& mx;
};

class MailBox {
 public:
  MailBox(unsigned size, unsigned count);
  ~MailBox();
  MailBox(MailBox const&) = delete;
  MailBox& operator=(MailBox const&) = delete;
  bool Send(void const* msg, long timeout);
  bool Receive(void* msg, long timeout);
  unsigned Count() const;
 private:
  mail_queue* q;
};

// Shows what the calling thread is blocked on for the lifetime of the object.
class block_state {
 public:
  explicit block_state(char const* text);
  ~block_state();
  block_state(block_state const&) = delete;
  block_state& operator=(block_state const&) = delete;
 private:
  char const* previous;
};

// Blocking system calls that publish what the thread waits for.
ssize_t wrap_read(int fd, void* buf, size_t n);
ssize_t wrap_write(int fd, void const* buf, size_t n);
int wrap_close(int fd);
int wrap_socket(int domain, int type, int protocol);
int wrap_bind(int fd, sockaddr const* addr, socklen_t len);
int wrap_listen(int fd, int backlog);
int wrap_accept(int fd, sockaddr* addr, socklen_t* len);
int wrap_connect(int fd, sockaddr const* addr, socklen_t len);
ssize_t wrap_recv(int fd, void* buf, size_t n, int flags);
ssize_t wrap_recvfrom(int fd, void* buf, size_t n, int flags, sockaddr* from, socklen_t* len);
ssize_t wrap_send(int fd, void const* buf, size_t n, int flags);
ssize_t wrap_sendto(int fd, void const* buf, size_t n, int flags, sockaddr const* to, socklen_t len);
int wrap_select(int n, fd_set* r, fd_set* w, fd_set* e, timeval* timeout);
