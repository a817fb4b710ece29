#include "Zel4/Calib/dyntrigcal.h"

#include "OS/clock.h"
#include "Zel4/Dev/Actuators/actuator.h"
#include "Zel4/Dev/zeltrigdevice.h"

namespace {

// Stores the actuator's delays in its calibration file; false when there
// is no learner of its own or the file could not be written.
bool StoreDelays(Actuator& act) { return act.SaveDynDelay(); }

// The static delay of one direction: the measured delay plus the offset
// becomes "DelayUp" / "DelayDown". False when a read or the set fails.
bool SetStatic(Calibration* cal, Actuator& act, bool up) {
  double measured = 0.0, offset = 0.0;
  if (!act.Read(up ? Actuator::kSigDynDelayUp : Actuator::kSigDynDelayDown, &measured)) return false;
  if (!act.GetParam(up ? 7 : 8, &offset)) return false;
  // Both are whole ms within 32 bits (the learner's filter output and an
  // offset of at most 1000 ms); the sum is taken in 64 bits.
  const int64_t m = static_cast<int32_t>(measured);
  const int64_t o = static_cast<int32_t>(offset);
  if (!act.SetParam(up ? 3 : 4, static_cast<double>(m + o))) return false;
  CalPut(cal, "trigging %s\n", up ? "up" : "down");
  CalPut(cal, "--------------------------\n");
  CalPut(cal, "  measured delay : %3ld ms (average)\n", static_cast<long>(m));
  CalPut(cal, "+ offset delay   : %3ld ms (configured)\n", static_cast<long>(o));
  CalPut(cal, "= static delay   : %3ld ms\n\n", static_cast<long>(m + o));
  return true;
}

}  // namespace

Calibration* DynTrigCal::CalAble(ZelDevice const* device, Calibration* cal) const {
  if (Actuator::SafeCast(device) == nullptr) return nullptr;
  double use = 0.0;
  if (!device->Read(Actuator::kSigUseDynDelay, &use)) return nullptr;
  return cal ? cal : new Record;
}

bool DynTrigCal::CalInit(CalStartArg& args, Calibration* cal) {
  auto* r = static_cast<Record*>(cal);
  Actuator* act = Actuator::SafeCast(args.device);
  if (act == nullptr) return false;
  r->toggles = 0;
  r->lastToggle = linuxHlpClockMs() - static_cast<uint32_t>(kToggleMs);
  r->learnerWasOff = false;
  if (args.report == nullptr) return true;
  double use = 0.0;
  if (!act->Read(Actuator::kSigUseDynDelay, &use)) return false;
  if (use == 0.0) {
    if (!act->Write(Actuator::kSigUseDynDelay, 1.0, 0)) return false;
    r->learnerWasOff = true;
  }
  CalPut(cal, "Calibrating %s:\n", act->Name());
  return true;
}

bool DynTrigCal::CalMore(Calibration* cal) {
  auto* r = static_cast<Record*>(cal);
  if (static_cast<int32_t>(linuxHlpClockMs() - r->lastToggle) <= kToggleMs) return true;
  const double value = r->toggles % 2 == 0 ? 1.0 : 0.0;
  if (!DeviceHandler::SetValue(cal->device, value, CalSoon())) {
    CalPut(cal, "\n\nerror setting %s\n", cal->device->Name());
    return false;
  }
  ++r->toggles;
  cal->progress = r->toggles * 100.0 / kToggles;
  r->lastToggle = linuxHlpClockMs();
  if (r->toggles >= kToggles) cal->state = Calibration::kComplete;
  return true;
}

void DynTrigCal::CalEnd(Calibration* cal, bool ok) {
  auto* r = static_cast<Record*>(cal);
  DeviceHandler::SetValue(cal->device, 0.0, CalSoon());
  Actuator* act = Actuator::SafeCast(cal->device);
  if (ok && act != nullptr) {
    const bool set = SetStatic(cal, *act, true) && SetStatic(cal, *act, false);
    if (!set || !StoreDelays(*act)) CalPut(cal, "*** unexpected error ***\n");
  }
  if (r->learnerWasOff && act != nullptr) act->Write(Actuator::kSigUseDynDelay, 0.0, 0);
  r->learnerWasOff = false;
}
