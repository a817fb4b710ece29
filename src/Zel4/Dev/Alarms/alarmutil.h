// Small helpers shared by the alarm devices of this family: reading a
// device's range, the unit of a watched signal, and the text of a signal
// reference as the configuration writes it back.
#pragma once

#include <cstdint>

#include "Zel4/Dev/zeldevice.h"
#include "lib/core/lang/dstr.h"

namespace alarms {

// Check period of the limit and deviation alarms while enabled (ms): the
// rate of the supervisor task.
constexpr int32_t kCheckPeriodMs = 64;

// Parameter par (1 "MinVal", 2 "MaxVal") of dev, 0 when it has none.
double RangeParam(const ZelDevice* dev, int par);

// The unit of signal sig of dev as the unit of a limit: on/off and boolean
// signals are reported as real numbers.
int LimitUnit(const ZelDevice* dev, int sig);

// True when dev can read signal sig now.
bool Readable(const ZelDevice* dev, int sig);

// "device" for signal 3, else "device:SignalName": the text a signal
// reference is read from.
dstr SignalRefText(const ZelDevice* dev, int sig);

// Adds elapsed to an accumulator, holding it at limit instead of letting it
// overflow.
inline int32_t AddSaturated(int32_t acc, int32_t elapsed, int32_t limit = 0x3FFFFFFF) {
  if (elapsed < 0) elapsed = 0;
  return acc >= limit - elapsed ? limit : acc + elapsed;
}

}  // namespace alarms
