// Waiting in tests for something another thread does, with a generous
// time-out so that loaded machines and emulators pass; running passes over
// shared lists on a thread while the test changes them. Counts and sleeps
// real time, so it also ends while the manual clock stands still.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace zeltest {

template <class F>
bool WaitUntil(F cond, int seconds = 20) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs pass() over and over on a thread of its own while body(nextPass)
// runs on the caller's thread; nextPass() waits until one more pass has
// ended (false when none ends within the time-out). The thread is stopped
// and joined when body returns; the result is the number of passes run.
template <class Pass, class Body>
uint32_t WhilePassesRun(Pass pass, Body body) {
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> passes{0};
  std::thread runner([&] {
    while (!stop.load()) {
      pass();
      passes.fetch_add(1);
    }
  });
  body([&] {
    uint32_t seen = passes.load();
    return WaitUntil([&] { return passes.load() != seen; });
  });
  stop = true;
  runner.join();
  return passes.load();
}

}  // namespace zeltest
