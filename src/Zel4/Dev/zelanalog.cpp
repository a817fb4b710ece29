// Analog input and output bases.
#include "Zel4/Dev/zelanalog.h"

#include "Zel4/Dev/zelelog.h"
#include "OS/locks.h"

namespace {

constexpr double kVoltLimit = 10.0;
constexpr double kCurrentLimit = 20.0;

// Only the milliamp unit gives the limit of 20; every other unit gets the voltage limit of 10.
double LimitOf(ZelUnit unit) { return unit == kUnitMilliamp ? kCurrentLimit : kVoltLimit; }

void PutDef(double* def, double* min, double* max, double d, double lo, double hi) {
  ZelDevice::PutParamDef(def, min, max, d, lo, hi);
}

}  // namespace

// ---------------------------------------------------------------- ZelAnalogMean

void ZelAnalogMean::Add(double v) {
  // The lock keeps sum and count in step, so Mean never divides one sample's sum by another
  // sample's count.
  std::lock_guard<Mutex> g(mx);
  sum += v;
  ++count;
}

void ZelAnalogMean::Reset() {
  std::lock_guard<Mutex> g(mx);
  sum = 0.0;
  count = 0;
}

double ZelAnalogMean::Mean() const {
  std::lock_guard<Mutex> g(mx);
  // With no samples since the last reset this returns 0 rather than dividing by zero.
  return count == 0 ? 0.0 : sum / count;
}

double ZelAnalogMean::Accu(int32_t periodMs) const {
  // Example: a sum of 50 over samples taken every 100 ms gives 50 / 1000 x 100 = 5; a period of 0
  // or below is taken as 1 ms.
  const double period = periodMs > 0 ? periodMs : 1;
  std::lock_guard<Mutex> g(mx);
  return sum / 1000.0 * period;
}

// ---------------------------------------------------------------- ZelAnin

ZelAnin::ZelAnin(const dstr& name, int signalLast, int paramLast)
    : ZelHwInputDevice(name, true, signalLast, paramLast) {
  EnableMonitorWhenWhole();
}

ZelAnin::~ZelAnin() {}

// Writing 4 or 5 (any value) resets the mean.
const ZelDeviceTables& ZelAnin::ClassTables() {
  using A = ZelAnin;
  // Signals 4 and 5 share this one write entry: the written value is ignored and only the mean is
  // reset.
  static constexpr ZelSignalIo kResetMean{nullptr, ZelWriteBy<A, [](A& a, double) { a.mean.Reset(); }>};
  static constexpr ZelSignalSpec signals[] = {
      {kSigValue, "Value", kUnitByRule, ZelAccess::Read,
       {ZelGetBy<A, [](const A& a) { return a.InputFilter().RealValue(true); }>}},
      {kSigMean, "Mean", kUnitByRule, ZelAccess::ReadCommand,
       {ZelGetBy<A, [](const A& a) { return a.mean.Mean(); }>, kResetMean.set}},
      {kSigAccu, "Accu", kUnitByRule, ZelAccess::ReadCommand,
       {ZelGetBy<A, [](const A& a) { return a.mean.Accu(RefreshRate()); }>, kResetMean.set}},
      {kSigRaw, "RawVal", kUnitByRule, ZelAccess::Read,
       {ZelGetBy<A, [](const A& a) { return a.InputFilter().RealValue(false); }>}},
  };
  // The range follows the unit and is read-only.
  static constexpr ZelParamSpec params[] = {
      {kParMinVal, "MinVal", kUnitOfValue, 0.0, 0.0, 0.0, ZelRange::None, ZelAccess::Read,
       {ZelGetBy<A, [](const A&) { return 0.0; }>}},
      {kParMaxVal, "MaxVal", kUnitOfValue, 0.0, 0.0, 0.0, ZelRange::None, ZelAccess::Read,
       {ZelGetBy<A, [](const A& a) { return LimitOf(a.Unit()); }>}},
      {kParCurrent, "Current", kUnitBoolean, 0.0, 0.0, 1.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       {ZelGetBy<A, [](const A& a) { return a.Unit() == kUnitMilliamp; }>,
        ZelSetBy<A, [](A& a, double v) { a.unit.store(v > 0.0 ? kUnitMilliamp : kUnitVolt, std::memory_order_release); }>}},
  };
  // Built once on first use; the base class's tables are passed along with this class's own.
  static const ZelDeviceTables tables{signals, params, &ZelHwInputDevice::ClassTables()};
  return tables;
}

int ZelAnin::SignalUnit(int sig) const {
  switch (sig) {
    case kSigValue:
    case kSigMean:
    case kSigRaw: return Unit();
    // Accu gets the accumulated form of the present unit, so a range switch changes the units of
    // all four signals together.
    case kSigAccu: return Accumulated(Unit());
    default: return ZelHwInputDevice::SignalUnit(sig);
  }
}

void ZelAnin::MonitorState() {
  // The filtered value is read once, so the mean and the mirror get the same sample; the mirror is
  // written only when one is set.
  const double v = InputFilter().RealValue(true);
  mean.Add(v);
  if (ZelDevice* m = Mirror()) m->DirectWrite(v);
}

// ---------------------------------------------------------------- ZelAnout

ZelAnout::ZelAnout(const dstr& name) : ZelTrigDevice(name, true, 7, 7) {
  // The device starts in the voltage range, so the range is 0 to 10 until parameter 7 switches it.
  SetRange(0.0, kVoltLimit);
  EnableMonitorWhenWhole();
}

ZelAnout::~ZelAnout() {
}

double ZelAnout::RangeLimit() const { return LimitOf(Unit()); }

// Signal 3 is written through the write path; writing 4 or 5 (any value)
// resets the mean.
const ZelDeviceTables& ZelAnout::ClassTables() {
  using A = ZelAnout;
  static constexpr ZelSignalIo kResetMean{nullptr, ZelWriteBy<A, [](A& a, double) { a.mean.Reset(); }>};
  static constexpr ZelSignalSpec signals[] = {
      {kSigValue, "SetPoint", kUnitByRule, ZelAccess::ReadWrite, {ZelCall<&A::OutputValue>::Get}},
      {kSigMean, "Mean", kUnitByRule, ZelAccess::ReadCommand,
       {ZelGetBy<A, [](const A& a) { return a.mean.Mean(); }>, kResetMean.set}},
      {kSigAccu, "Accu", kUnitByRule, ZelAccess::ReadCommand,
       {ZelGetBy<A, [](const A& a) { return a.mean.Accu(MonitorRate()); }>, kResetMean.set}},
  };
  static constexpr ZelParamSpec params[] = {
      {kParMinVal, "MinVal", kUnitOfValue, 0.0, 0.0, 0.0, ZelRange::ByRule},
      {kParMaxVal, "MaxVal", kUnitOfValue, 0.0, 0.0, 0.0, ZelRange::ByRule},
      {kParCurrent, "Current", kUnitBoolean, 0.0, 0.0, 1.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       {ZelGetBy<A, [](const A& a) { return a.Unit() == kUnitMilliamp; }>}},
  };
  static const ZelDeviceTables tables{signals, params, &ZelTrigDevice::ClassTables()};
  return tables;
}

int ZelAnout::SignalUnit(int sig) const {
  switch (sig) {
    case kSigValue:
    case kSigMean: return Unit();
    case kSigAccu: return Accumulated(Unit());
    default: return ZelTrigDevice::SignalUnit(sig);
  }
}

bool ZelAnout::DefParam(int par, double* def, double* min, double* max) const {
  const double limit = RangeLimit();
  switch (par) {
    // In the voltage range MinVal defaults to 0 and MaxVal to 10, both bounded to 0..10; in the
    // current range the 10 becomes 20.
    case kParMinVal: PutDef(def, min, max, 0.0, 0.0, limit); return true;
    case kParMaxVal: PutDef(def, min, max, limit, 0.0, limit); return true;
    default: return ZelTrigDevice::DefParam(par, def, min, max);
  }
}

bool ZelAnout::SetParam(int par, double value) {
  switch (par) {
    case kParCurrent: {
      // Zero selects volts; any other value, negative ones included, selects milliamps.
      const ZelUnit u = value == 0.0 ? kUnitVolt : kUnitMilliamp;
      double limit;
      {
        std::lock_guard<Mutex> g(paramMx);
        // The check and the store happen under one lock, so two sessions switching to the same
        // range make only one change and one notification; the notification is sent after the lock
        // is released.
        if (u == Unit()) return true;
        unit.store(u, std::memory_order_release);
        limit = LimitOf(u);
        SetMaxValue(limit);
      }
      NotifyParamChange(kParMaxVal, limit);
      return true;
    }
    case kParMaxVal: {
      std::lock_guard<Mutex> g(paramMx);
      // Example in the voltage range with MinVal 0 and output 8: MaxVal 5 drives the output to 5,
      // stores 5 and returns true; MaxVal 12 is refused, and the call returns false because the
      // field stays 10.
      if (MinValue() < value && value <= RangeLimit()) {
        if (value < OutputValue()) DirectWrite(value);
        SetMaxValue(value);
      }
      return MaxValue() == value;
    }
    case kParMinVal: {
      std::lock_guard<Mutex> g(paramMx);
      // Example with MaxVal 10 and output 1: MinVal 3 drives the output up to 3 first, so the
      // output never lies outside the new range; MinVal 10 is refused, which keeps MinVal below
      // MaxVal.
      if (0.0 <= value && value < MaxValue()) {
        if (OutputValue() < value) DirectWrite(value);
        SetMinValue(value);
      }
      return MinValue() == value;
    }
    default: return ZelTrigDevice::SetParam(par, value);
  }
}

// Each monitor pass adds the value last applied to the hardware, not a pending timed write.
void ZelAnout::MonitorState() { mean.Add(OutputValue()); }

void ZelAnout::TrigSet(double value, uint32_t time) {
  if (value == 0.0) {
    const double lo = MinValue();
    const double hi = MaxValue();
    if (value < lo) {
      value = lo;
      ZelElog::Send(ZelElog::Warning, ZelElog::ClipMin, this, kSigValue);
    } else if (value > hi) {
      value = hi;
      ZelElog::Send(ZelElog::Warning, ZelElog::ClipMax, this, kSigValue);
    }
  }
  ZelTrigDevice::TrigSet(value, time);
}
