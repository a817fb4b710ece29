// Work that runs one job at a time on the process-wide "BatchEngine" task:
// shell batch files of the batch devices and instruction modules of the
// instruction engines. A device derives from ZelBatch, and ScheduleBatch
// queues it; the engine calls its ExecuteBatch, strictly one after another
// in queue order, so a long job holds up the jobs of every other device.
//
// Threads: ScheduleBatch from any thread (shell, protocol, connections);
// ExecuteBatch on the "BatchEngine" task only. The first ZelBatch made
// starts the engine, which then lives until the process ends.
//
// Lifetime: the queue holds plain object pointers, so an object must not go
// while it is queued or running. A derived class calls WaitIdle() first
// thing in its destructor (after whatever makes a running job end soon);
// the base destructor waits too, but by then the derived part is gone.
#pragma once

#include <cstdint>

class ZelBatch {
 public:
  // Engine task settings and its queue: object pointers, 20 at most.
  static constexpr int kPriority = 10;
  static constexpr unsigned kStack = 3000;
  static constexpr unsigned kQueueSize = 20;

  ZelBatch();
  virtual ~ZelBatch();
  ZelBatch(const ZelBatch&) = delete;
  ZelBatch& operator=(const ZelBatch&) = delete;

  // The job; runs on the "BatchEngine" task.
  virtual void ExecuteBatch() = 0;

  // Queues this object for the engine, waiting while the queue is full.
  // Called by a job on the engine itself it does not wait: false when the
  // queue is full (nothing queued).
  bool ScheduleBatch();

  // Returns once this object is neither queued nor running. Not on the
  // engine task itself.
  void WaitIdle();

  // Jobs queued or running for this object.
  unsigned Queued() const;

 private:
  friend class BatchEngine;
  unsigned jobs = 0;   // under the engine's count lock
};
