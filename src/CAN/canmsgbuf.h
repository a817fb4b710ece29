// Paced writing of CAN frames: at most one frame per interval goes to the
// controller; frames written sooner wait in a queue and are sent one per
// interval by a timed job "CanMsgBuf". Used by the drivers of field units
// that must not be flooded.
//
// Threads: Write and SendNext from any thread, the job on the alarm-job
// thread of the level given; they meet on the buffer's mutex (a leaf: only
// the controller's Write and the queue are called under it).
#pragma once

#include <cstdint>

#include "CAN/can.h"
#include "CAN/fifoqueue.h"
#include "OS/alarm.h"
#include "OS/locks.h"

class CanMsgBuf : public AlarmJob {
 public:
  // intervalMs: the pause between two frames is intervalMs + 1 ms;
  // capacity: frames the queue holds; level: the job's alarm-job level.
  CanMsgBuf(CAN_CONTROLLER& controller, uint32_t intervalMs, uint32_t capacity, AlarmJobPri level);
  ~CanMsgBuf() override;

  // Writes the frame at once when the interval since the last frame has
  // passed and no frame is waiting; otherwise queues it behind the others.
  // True when it was written or queued; false when the write failed or the
  // queue was full (both logged).
  bool Write(CAN_MESSAGE const& message);
  // Sends the next queued frame now, without waiting for the interval.
  void SendNext();

  void StartJob() override;

  uint32_t IntervalMs() const { return interval; }
  FifoQueue<CAN_MESSAGE> const& Queue() const { return queue; }

 private:
  // Under mx: writes one frame and starts the next interval.
  bool WriteNow(CAN_MESSAGE const& message, uint32_t now);
  // Under mx: sends the oldest queued frame and arms the job for the next.
  void SendQueued(uint32_t now);

  CAN_CONTROLLER& controller;
  FifoQueue<CAN_MESSAGE> queue;
  uint32_t const interval;
  Mutex mx;
  uint32_t nextWrite = 0;   // ms, compared by the sign of the difference
};
