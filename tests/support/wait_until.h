// Waiting in tests for something another thread does, with a generous
// time-out so that loaded machines and emulators pass.
#pragma once

#include <cstdint>

#include "OS/linuxhlp.h"

namespace zeltest {

template <class F>
bool WaitUntil(F cond, int seconds = 20) {
  int64_t end = clock_ns() + static_cast<int64_t>(seconds) * 1000000000;
  while (!cond()) {
    if (clock_ns() > end) return false;
    linuxHlpSleep(1);
  }
  return true;
}

}  // namespace zeltest
