// The calibration's way into an applicator's components (calibrator.h,
// DeviceHandler). A component owned by an applicator is written through the
// applicator's own signal for it, so the applicator's paint timing and
// checks apply; paint is switched through the applicator's "Fluid" signal.
//
// Threads: called by the calibration methods (low job thread, calibration
// mutex held) through DeviceHandler::SetValue and SetPaint. One instance,
// made by CalibratorsInit after the mixer handler (so it is asked first)
// and never destroyed.
#pragma once

#include "Zel4/Calib/calibrator.h"

class Applicator;

class ApplicatorHandler : public DeviceHandler {
 public:
  // -1: the device's owner is not an applicator holding it as one of its
  // components (connections 2 to 7). Otherwise 1 when the applicator took
  // the write, 0 when it refused it.
  // The value goes to the applicator's signal one above the connection
  // (connection c, signal c + 1).
  int ApplyValue(ZelDevice* device, double value, long time) override;
  // The value goes to the applicator's paint signal (4).
  int ApplyPaint(ZelDevice* device, double value, long time) override;

 private:
  // The owning applicator and the device's connection there; null when
  // none.
  static Applicator* Owning(ZelDevice* device, int* conn);
};
