// Analog input and output bases.
#include "Zel4/Dev/zelanalog.h"

#include "Zel4/Dev/zelelog.h"
#include "OS/locks.h"

namespace {

constexpr double kVoltLimit = 10.0;
constexpr double kCurrentLimit = 20.0;

double LimitOf(ZelUnit unit) { return unit == kUnitMilliamp ? kCurrentLimit : kVoltLimit; }

void Put(double* to, double v) { ZelDevice::PutValue(to, v); }

void PutDef(double* def, double* min, double* max, double d, double lo, double hi) {
  ZelDevice::PutParamDef(def, min, max, d, lo, hi);
}

}  // namespace

// ---------------------------------------------------------------- ZelAnalogMean

void ZelAnalogMean::Add(double v) {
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
  return count == 0 ? 0.0 : sum / count;
}

double ZelAnalogMean::Accu(int32_t periodMs) const {
  const double period = periodMs > 0 ? periodMs : 1;
  std::lock_guard<Mutex> g(mx);
  return sum / 1000.0 * period;
}

// ---------------------------------------------------------------- ZelAnin

ZelAnin::ZelAnin(const dstr& name, int signalLast, int paramLast)
    : ZelHwInputDevice(name, true, signalLast, paramLast) {
  EnableMonitorWhenWhole();
}

ZelAnin::~ZelAnin() { LeaveLists(); }

namespace {
constexpr ZelSignalSpec kAninSignals[] = {
    {kSigValue, "Value", kUnitByRule, ZelAccess::Read},
    {ZelAnin::kSigMean, "Mean", kUnitByRule, ZelAccess::ReadWrite},
    {ZelAnin::kSigAccu, "Accu", kUnitByRule, ZelAccess::ReadWrite},
    {ZelAnin::kSigRaw, "RawVal", kUnitByRule, ZelAccess::Read},
};
constexpr ZelParamSpec kAninParams[] = {
    {ZelAnin::kParCurrent, "Current", kUnitBoolean, 0.0, 0.0, 1.0},
};
}  // namespace

const ZelDeviceTables& ZelAnin::ClassTables() {
  static const ZelDeviceTables tables{kAninSignals, kAninParams, &ZelHwInputDevice::ClassTables()};
  return tables;
}

int ZelAnin::SignalUnit(int sig) const {
  switch (sig) {
    case kSigValue:
    case kSigMean:
    case kSigRaw: return Unit();
    case kSigAccu: return Accumulated(Unit());
    default: return ZelHwInputDevice::SignalUnit(sig);
  }
}

bool ZelAnin::Write(int sig, double value, uint32_t time) {
  if (sig == kSigMean || sig == kSigAccu) {
    mean.Reset();
    return true;
  }
  return ZelHwInputDevice::Write(sig, value, time);
}

bool ZelAnin::Read(int sig, double* value) const {
  switch (sig) {
    case kSigValue: Put(value, InputFilter().RealValue(true)); return true;
    case kSigMean: Put(value, mean.Mean()); return true;
    case kSigAccu: Put(value, mean.Accu(RefreshRate())); return true;
    case kSigRaw: Put(value, InputFilter().RealValue(false)); return true;
    default: return ZelHwInputDevice::Read(sig, value);
  }
}

bool ZelAnin::GetParam(int par, double* value) const {
  switch (par) {
    case kParMinVal: Put(value, 0.0); return true;
    case kParMaxVal: Put(value, LimitOf(Unit())); return true;
    case kParCurrent: Put(value, Unit() == kUnitMilliamp ? 1.0 : 0.0); return true;
    default: return ZelHwInputDevice::GetParam(par, value);
  }
}

bool ZelAnin::SetParam(int par, double value) {
  switch (par) {
    case kParMinVal:
    case kParMaxVal: return false;
    case kParCurrent:
      unit.store(value > 0.0 ? kUnitMilliamp : kUnitVolt, std::memory_order_release);
      return true;
    default: return ZelHwInputDevice::SetParam(par, value);
  }
}

void ZelAnin::MonitorState() {
  const double v = InputFilter().RealValue(true);
  mean.Add(v);
  if (ZelDevice* m = Mirror()) m->DirectWrite(v);
}

// ---------------------------------------------------------------- ZelAnout

ZelAnout::ZelAnout(const dstr& name) : ZelTrigDevice(name, true, 7, 7) {
  SetRange(0.0, kVoltLimit);
  EnableMonitorWhenWhole();
}

ZelAnout::~ZelAnout() {
  Cancel(0);
  LeaveLists();
}

double ZelAnout::RangeLimit() const { return LimitOf(Unit()); }

namespace {
constexpr ZelSignalSpec kAnoutSignals[] = {
    {kSigValue, "SetPoint", kUnitByRule, ZelAccess::ReadWrite},
    {ZelAnout::kSigMean, "Mean", kUnitByRule, ZelAccess::ReadWrite},
    {ZelAnout::kSigAccu, "Accu", kUnitByRule, ZelAccess::ReadWrite},
};
constexpr ZelParamSpec kAnoutParams[] = {
    {kParMinVal, "MinVal", kUnitOfValue, 0.0, 0.0, 0.0, ZelRange::ByRule},
    {kParMaxVal, "MaxVal", kUnitOfValue, 0.0, 0.0, 0.0, ZelRange::ByRule},
    {ZelAnout::kParCurrent, "Current", kUnitBoolean, 0.0, 0.0, 1.0},
};
}  // namespace

const ZelDeviceTables& ZelAnout::ClassTables() {
  static const ZelDeviceTables tables{kAnoutSignals, kAnoutParams, &ZelTrigDevice::ClassTables()};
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

bool ZelAnout::Write(int sig, double value, uint32_t time) {
  if (sig == kSigMean || sig == kSigAccu) {
    mean.Reset();
    return true;
  }
  return ZelTrigDevice::Write(sig, value, time);
}

bool ZelAnout::Read(int sig, double* value) const {
  switch (sig) {
    case kSigValue: Put(value, OutputValue()); return true;
    case kSigMean: Put(value, mean.Mean()); return true;
    case kSigAccu: Put(value, mean.Accu(MonitorRate())); return true;
    default: return ZelTrigDevice::Read(sig, value);
  }
}

bool ZelAnout::GetParam(int par, double* value) const {
  if (par == kParCurrent) {
    Put(value, Unit() == kUnitMilliamp ? 1.0 : 0.0);
    return true;
  }
  return ZelTrigDevice::GetParam(par, value);
}

bool ZelAnout::DefParam(int par, double* def, double* min, double* max) const {
  const double limit = RangeLimit();
  switch (par) {
    case kParMinVal: PutDef(def, min, max, 0.0, 0.0, limit); return true;
    case kParMaxVal: PutDef(def, min, max, limit, 0.0, limit); return true;
    default: return ZelTrigDevice::DefParam(par, def, min, max);
  }
}

bool ZelAnout::SetParam(int par, double value) {
  switch (par) {
    case kParCurrent: {
      const ZelUnit u = value == 0.0 ? kUnitVolt : kUnitMilliamp;
      double limit;
      {
        std::lock_guard<Mutex> g(paramMx);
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
      if (MinValue() < value && value <= RangeLimit()) {
        if (value < OutputValue()) DirectWrite(value);
        SetMaxValue(value);
      }
      return MaxValue() == value;
    }
    case kParMinVal: {
      std::lock_guard<Mutex> g(paramMx);
      if (0.0 <= value && value < MaxValue()) {
        if (OutputValue() < value) DirectWrite(value);
        SetMinValue(value);
      }
      return MinValue() == value;
    }
    default: return ZelTrigDevice::SetParam(par, value);
  }
}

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
