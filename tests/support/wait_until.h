// Waiting in tests for something another thread does, with a generous
// time-out so that loaded machines and emulators pass. Counts and sleeps
// real time, so it also ends while the manual clock stands still.
#pragma once

#include <chrono>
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

}  // namespace zeltest
