/*
 * Paces frames to one per interval. Write sends a frame at once when nextWrite has passed and
 * nothing is queued; otherwise it queues the frame and arms the job for nextWrite. Each job run,
 * or each SendNext, writes the oldest queued frame and re-arms the job while frames remain. Every
 * path runs under mx, so the queue and nextWrite always change together.
 */
#include "CAN/canmsgbuf.h"

#include <mutex>

#include "OS/clock.h"
#include "OS/log.h"

namespace {
constexpr char const* kSource = "CanMsgBuf";
}

CanMsgBuf::CanMsgBuf(CAN_CONTROLLER& controller, uint32_t intervalMs, uint32_t capacity, AlarmJobPri level)
    : AlarmJob(level, "CanMsgBuf"), controller(controller), queue(capacity), interval(intervalMs + 1) {
  // The first Write goes out at once.
  nextWrite = linuxHlpClockMs();
}

CanMsgBuf::~CanMsgBuf() { Cancel(0); }

bool CanMsgBuf::WriteNow(CAN_MESSAGE const& message, uint32_t now) {
  bool const ok = controller.Write(message);
  if (!ok) Log::Msg(Log::Debug, kSource, "chip write err!");
  // Set even when the write fails, so a failed frame still uses up its interval.
  nextWrite = now + interval;
  return ok;
}

bool CanMsgBuf::Write(CAN_MESSAGE const& message) {
  std::lock_guard<Mutex> lock(mx);
  uint32_t const now = linuxHlpClockMs();
  // Frames already waiting go first, so that the frames keep their order
  // even when the job runs late.
  if (static_cast<int32_t>(nextWrite - now) > 0 || !queue.Empty()) {
    bool const queued = queue.Append(message);
    if (!queued) Log::Msg(Log::Debug, kSource, "mail send err!");
    Set(nextWrite);
    return queued;
  }
  bool const ok = WriteNow(message, now);
  if (!queue.Empty()) Set(nextWrite);
  return ok;
}

void CanMsgBuf::SendQueued(uint32_t now) {
  CAN_MESSAGE message;
  // GetNext with 0 does not wait.
  if (queue.GetNext(message, 0)) WriteNow(message, now);
  if (!queue.Empty()) Set(nextWrite);
}

void CanMsgBuf::StartJob() {
  std::lock_guard<Mutex> lock(mx);
  uint32_t const now = linuxHlpClockMs();
  // A job armed for an earlier interval waits for the current one.
  if (static_cast<int32_t>(nextWrite - now) > 0) {
    if (!queue.Empty()) Set(nextWrite);
    return;
  }
  SendQueued(now);
}

void CanMsgBuf::SendNext() {
  std::lock_guard<Mutex> lock(mx);
  uint32_t const now = linuxHlpClockMs();
  // With nothing queued, nextWrite stays at now, so the next Write goes out at once.
  nextWrite = now;
  SendQueued(now);
}
