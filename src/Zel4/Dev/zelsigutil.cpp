// Helpers for devices that follow a signal of another device.
#include "Zel4/Dev/zelsigutil.h"

#include "Zel4/Dev/zelcodes.h"

double ZelRangeParam(const ZelDevice* dev, int par) {
  double v = 0.0;
  // Returns 0 for a null device or a parameter it does not give.
  if (dev == nullptr || !dev->GetParam(par, &v)) return 0.0;
  return v;
}

int ZelLimitUnit(const ZelDevice* dev, int sig) {
  const int u = dev != nullptr ? dev->SignalUnit(sig) : kNoUnit;
  // On/off and boolean units count as real numbers; a null device gives kNoUnit.
  return u == kUnitOnOff || u == kUnitBoolean ? kUnitRealNumber : u;
}

bool ZelReadable(const ZelDevice* dev, int sig) {
  double v = 0.0;
  // Returns false for a null device.
  return dev != nullptr && ZelDevice::ReadInput(dev, sig, &v);
}
