// Waiting for a port's descriptor, shared by the platform's port
// implementations (not for the layers above).
#pragma once

#include <poll.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace zelplat::portwait {

// The monotonic clock in microseconds: deadlines are kept finer than the
// ms of a timeout, so a wait never ends before its whole time has passed.
inline int64_t MonoUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Deadline of a wait of timeoutMs from now (0 for "no wait" and "for ever").
inline int64_t Deadline(int32_t timeoutMs) { return timeoutMs > 0 ? MonoUs() + int64_t(timeoutMs) * 1000 : 0; }

// Waits until fd or wakeFd is readable, or until deadline (from Deadline)
// when timeoutMs > 0; timeoutMs < 0 waits for ever, 0 not at all. 1: look
// again (readable, woken or interrupted), 0: timed out, -1: failed (errno in
// *err when err is not null).
inline int WaitReadable(int fd, int wakeFd, int32_t timeoutMs, int64_t deadline, int* err) {
  if (timeoutMs == 0) return 0;
  int wait = -1;
  if (timeoutMs > 0) {
    int64_t left = deadline - MonoUs();
    if (left <= 0) return 0;
    wait = static_cast<int>((left + 999) / 1000);   // whole ms, rounded up
  }
  pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  if (poll(p, 2, wait) < 0 && errno != EINTR) {
    if (err) *err = errno;
    return -1;
  }
  return 1;
}

}  // namespace zelplat::portwait
