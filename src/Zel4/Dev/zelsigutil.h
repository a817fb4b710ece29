// Small helpers for devices that follow a signal of another device: reading
// that device's range, the unit a limit on the signal takes, and whether
// the signal can be read now.
#pragma once

#include "Zel4/Dev/zeldevice.h"

// Parameter par (1 "MinVal", 2 "MaxVal") of dev, 0 when it has none.
double ZelRangeParam(const ZelDevice* dev, int par);

// The unit of signal sig of dev as the unit of a limit: on/off and boolean
// signals are reported as real numbers.
int ZelLimitUnit(const ZelDevice* dev, int sig);

// True when dev can read signal sig now.
bool ZelReadable(const ZelDevice* dev, int sig);
