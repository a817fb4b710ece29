// The speed step of the boards' FPGA pulse counters, once per refresh
// cycle. The speed is kept in counts per second x 1024 ("raw").
//   delta 0: while fewer than `limit` empty cycles have passed, one more
//     empty cycle k bounds the raw speed towards 0 by 1024000 / (k x
//     refresh period); after that the speed is 0;
//   delta not 0: with a time between the last two counted edges and the
//     encoder not standing, raw = delta x numerator / ticks (numerator =
//     the FPGA time counter's ticks per second x 1024); the empty-cycle
//     count starts again (so the first counts after a standstill give no
//     speed, the next ones do).
#pragma once

#include <cstdint>

namespace fpgaenc {

struct Speed {
  int64_t raw;
  int32_t emptyCycles;
};

// ticks: time-counter ticks between the last two counted edges, times the
// counts per cycle.
inline Speed Refresh(Speed s, int16_t delta, int64_t ticks, int32_t limit, int32_t refreshMs, int64_t numerator) {
  if (delta == 0) {
    if (s.emptyCycles < limit) {
      ++s.emptyCycles;
      int64_t const bound = 1024000 / (int64_t{s.emptyCycles} * refreshMs);
      if (s.raw > bound) s.raw = bound;
      if (s.raw < -bound) s.raw = -bound;
    } else {
      s.raw = 0;
    }
    return s;
  }
  if (ticks != 0 && s.emptyCycles < limit) s.raw = int64_t{delta} * numerator / ticks;
  s.emptyCycles = 0;
  return s;
}

}  // namespace fpgaenc
