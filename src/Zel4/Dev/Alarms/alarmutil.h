// Small helpers shared by the alarm devices of this family: their check
// period and a saturating time accumulator.
#pragma once

#include <cstdint>

namespace alarms {

// Check period of the limit and deviation alarms while enabled (ms): the
// rate of the supervisor task.
constexpr int32_t kCheckPeriodMs = 64;

// Adds elapsed to an accumulator, holding it at limit instead of letting it
// overflow.
inline int32_t AddSaturated(int32_t acc, int32_t elapsed, int32_t limit = 0x3FFFFFFF) {
  if (elapsed < 0) elapsed = 0;
  return acc >= limit - elapsed ? limit : acc + elapsed;
}

}  // namespace alarms
