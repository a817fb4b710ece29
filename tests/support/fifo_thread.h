// Threads at a real-time priority on one CPU, for tests of what holds under
// SCHED_FIFO as on the single-CPU board.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <unistd.h>

#include <functional>

// Starts a SCHED_FIFO thread of that priority on one CPU (cpu < 0: on any);
// false where that is refused.
inline bool StartFifo(pthread_t* t, int priority, int cpu, void* (*entry)(void*), void* arg) {
  pthread_attr_t a;
  pthread_attr_init(&a);
  pthread_attr_setinheritsched(&a, PTHREAD_EXPLICIT_SCHED);
  pthread_attr_setschedpolicy(&a, SCHED_FIFO);
  sched_param sp{};
  sp.sched_priority = priority;
  pthread_attr_setschedparam(&a, &sp);
  if (cpu >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_attr_setaffinity_np(&a, sizeof set, &set);
  }
  int rc = pthread_create(t, &a, entry, arg);
  pthread_attr_destroy(&a);
  return rc == 0;
}

// The last CPU that this process may run on; -1 when that cannot be read.
// The test command leaves it to the unit tests: the integration scripts'
// real-time programs run on the others.
inline int LastCpu() {
  cpu_set_t mine;
  if (sched_getaffinity(0, sizeof mine, &mine) != 0) return -1;
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu)
    if (CPU_ISSET(cpu, &mine)) return cpu;
  return -1;
}

// The last CPU to one test at a time, across the test programs that CTest
// runs side by side: a test that times real-time threads pinned there gets
// no other test's real-time threads on that CPU while it holds its turn.
class LastCpuTurn {
 public:
  LastCpuTurn() : fd_(open("/tmp/zel-tests-last-cpu.lock", O_RDONLY | O_CREAT | O_CLOEXEC, 0666)) {
    if (fd_ >= 0)
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~LastCpuTurn() {
    if (fd_ >= 0) close(fd_);
  }
  LastCpuTurn(LastCpuTurn const&) = delete;
  LastCpuTurn& operator=(LastCpuTurn const&) = delete;

 private:
  int fd_;
};

// A test's thread that runs `body`: at that SCHED_FIFO priority
// (fifoPriority > 0) on one CPU (cpu < 0: on any), or as the test's own
// threads run (fifoPriority 0). Start is false where the thread could not
// start (real-time refused); Join waits for one that started.
struct TestThread {
  std::function<void()> body;
  pthread_t id{};
  bool started = false;

  static void* Entry(void* self) {
    static_cast<TestThread*>(self)->body();
    return nullptr;
  }
  bool Start(int fifoPriority, int cpu) {
    started = fifoPriority > 0 ? StartFifo(&id, fifoPriority, cpu, Entry, this)
                               : pthread_create(&id, nullptr, Entry, this) == 0;
    return started;
  }
  // On any CPU, at that priority where allowed, else as the test's own
  // threads; true when it runs at that priority.
  bool StartFifoOrNot(int fifoPriority) {
    if (Start(fifoPriority, -1)) return true;
    Start(0, -1);
    return false;
  }
  void Join() {
    if (started) pthread_join(id, nullptr);
    started = false;
  }
};
