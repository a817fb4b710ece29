// Helpers shared by the OS layer's tests: the real monotonic clock, reading
// a temporary file, the task list, and a parked thread.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <string>

#include "OS/semaphore.h"
#include "OS/threads.h"

namespace ostest {

// Elapsed ms on the real monotonic clock.
inline int64_t MonoMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

inline std::string ReadAll(FILE* f) {
  fflush(f);
  rewind(f);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

inline bool Listed(pthread_t t) {
  for (pthread_t p = linuxHlpTaskNext(0); p; p = linuxHlpTaskNext(p))
    if (pthread_equal(p, t)) return true;
  return false;
}

// A thread started with linuxHlpTaskCreate that waits until released.
struct Parked {
  linuxHlpSem* go = linuxHlpSemCreate(0, 1);
  std::atomic<bool> started{false};
  pthread_t tid = 0;

  static void* Entry(void* arg) {
    Parked* p = static_cast<Parked*>(arg);
    p->started = true;
    linuxHlpSemWait(p->go, -1);
    return nullptr;
  }
  explicit Parked(char const* name, int priority = 0) {
    tid = linuxHlpTaskCreate(name, Entry, this, 0, priority);
  }
  void Finish() {
    if (!tid) return;
    linuxHlpSemSignal(go);
    linuxHlpTaskWait(tid);
    tid = 0;
  }
  ~Parked() {
    Finish();
    linuxHlpSemDestroy(go);
  }
};

}  // namespace ostest
