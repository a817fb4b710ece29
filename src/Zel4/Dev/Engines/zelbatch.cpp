// The "BatchEngine" task and its queue.
#include "Zel4/Dev/Engines/zelbatch.h"

#include <condition_variable>
#include <mutex>
#include <pthread.h>

#include "OS/mailbox.h"
#include "OS/task.h"
#include "OS/locks.h"

namespace {

// The jobs of each object are counted under one lock, so that a destructor
// can wait for its object's jobs to end.
Mutex& CountLock() {
  static Mutex* m = new Mutex;
  return *m;
}
std::condition_variable_any& CountDone() {
  static std::condition_variable_any* c = new std::condition_variable_any;
  return *c;
}

}  // namespace

class BatchEngine : public Task {
 public:
  BatchEngine()
      : Task("BatchEngine", ZelBatch::kPriority, ZelBatch::kStack), box(sizeof(ZelBatch*), ZelBatch::kQueueSize) {
    ReleaseStart();
  }
  // A job queuing another job must not wait for room: only the engine
  // itself makes room.
  bool Queue(ZelBatch* job) { return box.Send(&job, pthread_equal(pthread_self(), ThreadId()) ? 0 : -1); }
  void Main() override {
    for (;;) {
      ZelBatch* job = nullptr;
      if (!box.Receive(&job, -1) || job == nullptr) continue;
      job->ExecuteBatch();
      {
        std::lock_guard<Mutex> g(CountLock());
        --job->jobs;
      }
      CountDone().notify_all();
    }
  }

  // Made by the first object and never destroyed: its thread waits on the
  // queue until the process ends.
  static BatchEngine* Get() {
    static BatchEngine* engine = new BatchEngine;
    return engine;
  }

 private:
  MailBox box;
};

ZelBatch::ZelBatch() { BatchEngine::Get(); }

ZelBatch::~ZelBatch() { WaitIdle(); }

bool ZelBatch::ScheduleBatch() {
  {
    std::lock_guard<Mutex> g(CountLock());
    ++jobs;
  }
  if (BatchEngine::Get()->Queue(this)) return true;
  {
    std::lock_guard<Mutex> g(CountLock());
    --jobs;
  }
  CountDone().notify_all();
  return false;
}

void ZelBatch::WaitIdle() {
  std::unique_lock<Mutex> g(CountLock());
  CountDone().wait(g, [this] { return jobs == 0; });
}

unsigned ZelBatch::Queued() const {
  std::lock_guard<Mutex> g(CountLock());
  return jobs;
}
