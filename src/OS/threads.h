// Named threads with fixed priorities, the real-time scheduling mode, and the
// per-thread records shown by the task list (name, what the thread waits
// for, CPU time).
//
// Any thread may call these. A thread argument of 0 means the caller.
#pragma once

#include <pthread.h>
#include <cstdint>
#include <cstdio>

typedef void* (*linuxHlpTaskEntry)(void*);

// Starts a thread that runs start(arg) under name and priority; 0 when the
// thread could not be made (reported through the exception handler).
pthread_t linuxHlpTaskCreate(char const* name, linuxHlpTaskEntry start, void* arg,
                             unsigned stack, int priority);
void linuxHlpTaskPriSet(pthread_t thread, int priority);
int linuxHlpTaskPri(pthread_t thread);
// Moves the calling thread out of the real-time classes (to SCHED_OTHER)
// when out is set, and back to its priority when it is cleared. The
// priority stays what linuxHlpTaskPri reports; one set meanwhile takes
// effect on the way back. Without real-time scheduling, and for a thread
// of priority 0, only the mark changes. True when the class was changed.
bool linuxHlpTaskOutsideRt(bool out);
bool linuxHlpTaskIsOutsideRt(pthread_t thread);
pthread_t linuxHlpTaskCurrent();
// Walks the records: 0 gives the first thread, 0 comes after the last.
pthread_t linuxHlpTaskNext(pthread_t thread);
char const* linuxHlpTaskName(pthread_t thread);
void linuxHlpTaskNameSet(pthread_t thread, char const* name);
// Sets what the thread shows it waits for (null: "running"); returns the
// text shown before. Texts are not copied: pass texts that outlive the use.
char const* linuxHlpTaskStatusSet(pthread_t thread, char const* text);
char const* linuxHlpTaskStatusGet(pthread_t thread);
void linuxHlpTaskWait(pthread_t thread);
// Removes a thread's record; the record of another thread that is still
// running goes when that thread ends (so its id cannot pass to a new thread
// first). Records are recycled, never freed, and names stay readable.
void linuxHlpTaskDestroy(pthread_t thread);
// CPU time of the thread in us since the last linuxHlpInfoReset, and the
// wall time it did not run meanwhile.
int64_t linuxHlpTaskRunTime(pthread_t thread);
int64_t linuxHlpTaskIdleTime(pthread_t thread);
void linuxHlpInfoReset();
void linuxHlpTaskDbgInfoShow(FILE* out);
inline unsigned linuxHlpTaskStkSize(pthread_t) { return 2222; }
inline unsigned linuxHlpTaskStkTop(pthread_t) { return 0; }
inline unsigned linuxHlpTaskStkUsed(pthread_t) { return 1111; }

// True when real-time scheduling is in use (not refused, not turned off
// with ZEL_NO_RT=1). The mode is decided on first use; after a refusal
// (EPERM) all later threads run under SCHED_OTHER, one warning is printed,
// and linuxHlpTaskPri still reports the requested priorities.
bool linuxHlpRealTime();
// Decides the mode afresh from ZEL_NO_RT, forgetting an earlier refusal and
// warning (for a process whose environment or rights have changed).
void linuxHlpRealTimeReset();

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
