// The trigger-delay method (calibrator.h): switches an on/off actuator on
// and off 40 times, one switch at least 200 ms after the last, so that its
// trigger-delay learner measures the switching delays against the
// feedback; at a successful end the actuator's static delays ("DelayUp",
// "DelayDown") become the measured delays plus the configured offsets and
// are stored.
//
// Offered only for an actuator whose signal 8 ("UseDynDelay") reads, i.e.
// one that has a learner. A learner switched off at the start is switched
// on for the run (it would measure nothing) and off again at its end.
//
// Threads: CalMore and CalEnd on the low job thread under the calibration
// mutex, one short step each (no waiting); CalInit on the front end's
// thread.
#pragma once

#include <cstdint>

#include "Zel4/Calib/calibrator.h"

class DynTrigCal : public Calibrator {
 public:
  static constexpr unsigned kToggles = 40;
  static constexpr int32_t kToggleMs = 200;

  struct Record : Calibration {
    unsigned toggles = 0;
    uint32_t lastToggle = 0;
    // The learner was off at the start and is switched off again at the end.
    bool learnerWasOff = false;
  };

  DynTrigCal() : Calibrator(nullptr) {}
  char const* CalDescription() const override { return "Automatic Trig delay Compensation"; }
  Calibration* CalAble(ZelDevice const* device, Calibration* cal) const override;
  bool CalInit(CalStartArg& args, Calibration* cal) override;
  void CalEnd(Calibration* cal, bool ok) override;
  bool CalMore(Calibration* cal) override;
};
