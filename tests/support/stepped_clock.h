// Runs a call that sleeps on the OS layer's clock without waiting for its
// sleeps: the call runs on a thread while the manual clock is carried to the
// end of each sleep it starts (time-outs pass at once). Gives up after 60 s
// of real time.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "OS/clock.h"

namespace zeltest {

template <class F>
void RunStepped(F call) {
  linuxHlpClockManual(true);
  std::atomic<bool> done{false};
  std::thread t([&] {
    call();
    done = true;
  });
  auto const limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done.load() && std::chrono::steady_clock::now() < limit) {
    int64_t due = 0;
    int64_t const now = clock_ns();
    if (linuxHlpClockNextDeadline(&due) && due > now)
      linuxHlpClockAdvance(due - now);
    else
      std::this_thread::yield();
  }
  linuxHlpClockManual(false);   // ends a sleep left over, should the limit pass
  t.join();
}

}  // namespace zeltest
