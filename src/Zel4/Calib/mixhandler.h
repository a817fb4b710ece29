// The calibration's way into a mixer's components (calibrator.h,
// DeviceHandler). A component driven by its mixer cannot take a set point
// of its own: the mixer is given the total that makes the component get the
// value asked for, by the component's share of the mix (component A:
// value / share A, component B: value / share B). A component whose share
// is 0 cannot be given any value this way; the handler answers failure
// rather than drive the mix to 0 or divide by zero.
//
// Threads: called by the calibration methods (low job thread, calibration
// mutex held) through DeviceHandler::SetValue. One instance, made by
// CalibratorsInit and never destroyed.
#pragma once

#include "Zel4/Calib/calibrator.h"

class MixerHandler : public DeviceHandler {
 public:
  // -1: the device's owner is not a mixer, or the device is neither of its
  // components. 1: the mixer took the total. 0: the component's share is 0
  // (or not a number), the owner chain is too deep, or the mixer refused.
  int ApplyValue(ZelDevice* device, double value, long time) override;
  // Paint goes through the base (the owner's paint).
};
