// Helpers shared by the alarm devices.
#include "Zel4/Dev/Alarms/alarmutil.h"

#include "Zel4/Dev/zelcodes.h"

namespace alarms {

// A null device or an unreadable parameter gives 0.
double RangeParam(const ZelDevice* dev, int par) {
  double v = 0.0;
  if (dev == nullptr || !dev->GetParam(par, &v)) return 0.0;
  return v;
}

// On/off and boolean signals are given limits in real numbers. A null device gives no unit.
int LimitUnit(const ZelDevice* dev, int sig) {
  const int u = dev != nullptr ? dev->SignalUnit(sig) : kNoUnit;
  return u == kUnitOnOff || u == kUnitBoolean ? kUnitRealNumber : u;
}

bool Readable(const ZelDevice* dev, int sig) {
  double v = 0.0;
  return dev != nullptr && ZelDevice::ReadInput(dev, sig, &v);
}

// Signal 3 is written as the bare device name and any other signal as name:signal. A null device
// gives an empty text.
dstr SignalRefText(const ZelDevice* dev, int sig) {
  dstr text(dev != nullptr ? dev->Name() : "");
  if (sig != 3 && dev != nullptr) text = text + ":" + dev->SignalName(sig);
  return text;
}

}  // namespace alarms
