// The process-wide lock and recursive mutexes.
//
// Any thread may call these. Results: 0 taken or given, 2 time-out or busy,
// 1 other failure. Time-outs are signed ms: -1 waits for ever, 0 polls, a
// positive value waits that long (on the real clock, also under the manual
// clock), any other negative value is an expired time-out.
#pragma once

#include <pthread.h>

#include "OS/lockorder.h"

// Process-wide critical section: takes one process-wide recursive mutex and
// raises the caller to priority 56; returns the caller's old priority, which
// linuxHlpUnLock restores before it releases the mutex.
int linuxHlpLock();
void linuxHlpUnLock(int p);

// Mutexes are recursive and use priority inheritance where the kernel has
// priority-inheritance futexes; elsewhere (for example under a user-mode
// emulator of the other byte order) they are plain recursive mutexes.
bool linuxHlpMutexInherits();
struct linuxHlpMutex {
  pthread_mutex_t mutex;
};
linuxHlpMutex* linuxHlpMutexCreate();
int linuxHlpMutexTake(linuxHlpMutex* m, long timeout);
int linuxHlpMutexGive(linuxHlpMutex* m);
void linuxHlpMutexDestroy(linuxHlpMutex* m);

// The mutex of all code above this layer: recursive, priority-inheriting
// (see above), usable with std::lock_guard and std::unique_lock (lock,
// unlock, try_lock) and with std::condition_variable_any, the condition
// variable to wait with (it gives this mutex up once: the waiter holds it
// once, not recursively). A mutex may carry a rank of the lock order
// (lockorder.h), checked on every blocking take while the check is on.
// Copying and moving are not allowed; the mutex must not be held when it is
// destroyed.
class Mutex {
 public:
  Mutex() : Mutex(LockRank::None) {}
  explicit Mutex(LockRank rank);
  ~Mutex();
  Mutex(Mutex const&) = delete;
  Mutex& operator=(Mutex const&) = delete;

  void lock();
  void unlock();
  bool try_lock();

  int Take();                // 0 taken
  bool Take(long timeout);   // true when taken
  int Give();                // 0

  LockRank Rank() const { return rank; }

 private:
  int TakeRanked(long timeout);
  linuxHlpMutex m;
  LockRank rank;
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
