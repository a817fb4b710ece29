// Closed-loop regulators and the regulation pass.
#include "Zel4/Dev/Regulators/regulator.h"

#include "Zel4/Dev/zelinput.h"
#include "lib/core/sys/zel_assert.h"
#include "OS/locks.h"

namespace {

// Passed alone to an Output's or Toggle's SetConnection with this regulator and 0, it gives up the
// ownership (destructor, replaced device); kOwnerClaim adds the ConnOwnerReq bit and is what
// Connect and a new Toggle use to claim.
constexpr int kOwnerConn = 1;
constexpr int kOwnerClaim = static_cast<int>(ZelDevice::ConnOwnerReq) | kOwnerConn;
// Upper bound in ms for "Interval": written values at or above it are cut to it, and DefParam
// gives it as the maximum.
constexpr int32_t kIntervalMax = 10000;
// "RegGain" writes below 1 % are refused, and so is NaN, because the test is written as !(v >= 1).
constexpr double kGainMinPercent = 1.0;

// The regulation list and the tick; the pass holds the mutex while it walks.
Mutex listMx(LockRank::RegulationList);
Regulator* listHead = nullptr;   // newest first
RegulationTick regTick;

// Gives the fallback when dev is null or has no such parameter; for example, an Output without
// "MaxVal" leaves outMax at 1.0.
double ParamOr(ZelDevice* dev, int par, double fallback) {
  double v = 0.0;
  return dev != nullptr && dev->GetParam(par, &v) ? v : fallback;
}

}  // namespace

// Output and Actual start as the dummy device and Toggle as null, so a device that Record refuses
// leaves these in place; the interval starts at the monitor rate.
Regulator::Regulator(const dstr& name, ZelDevice& out, ZelDevice& act, ZelDevice* tog, int signalLast,
                     int paramLast)
    : ZelTrigDevice(name, false, signalLast, paramLast, LockRank::RegulatorApply),
      output(&ZelDevice::DummyDevice),
      actual(&ZelDevice::DummyDevice),
      toggle(nullptr),
      filter(this, kSigRegGain, ZelInputDevice::MonitorRate()),
      interval(ZelInputDevice::MonitorRate()) {
  // Released until published connects the whole regulator: nothing is claimed
  // and nothing calls back into the object while it is being built.
  StoreFlag(kFlagDisconnected);
  Record(kConnOutput, &out);
  Record(kConnActual, &act);
  if (tog != nullptr) Record(kConnToggle, tog);
}

// Reads the device's range before taking the step lock and stores the pointer under it; nothing is
// claimed here, and that is left to Connect.
void Regulator::Record(int conn, ZelDevice* dev) {
  switch (conn) {
    case kConnOutput: {
      // A device that is not an output is ignored, and the previous Output stays.
      if (!is_output_device(dev)) return;
      const double lo = ParamOr(dev, kParMinVal, 0.0);
      const double hi = ParamOr(dev, kParMaxVal, 1.0);
      std::lock_guard<Mutex> g(stepMx);
      output = dev;
      outMin = lo;
      outMax = hi;
      return;
    }
    case kConnActual: {
      if (dev == nullptr) return;
      const double lo = ParamOr(dev, kParMinVal, 0.0);
      const double hi = ParamOr(dev, kParMaxVal, 100.0);
      {
        std::lock_guard<Mutex> g(stepMx);
        actual = dev;
      }
      // The Actual device's range becomes the set-point range; this runs after the step lock is
      // released.
      SetRange(lo, hi);
      return;
    }
    case kConnToggle: {
      if (!is_output_device(dev)) return;
      std::lock_guard<Mutex> g(stepMx);
      // The dummy device as Toggle is kept as null, so Heartbeat and the destructor skip it.
      toggle = dev == &ZelDevice::DummyDevice ? nullptr : dev;
      return;
    }
    default: return;
  }
}

// Installs the shared pass as the extra monitor, runs the connect hook, then connects through
// Write, so a derived class's Write takes part; a refused connect leaves the regulator released.
void Regulator::OnWhole() {
  ZelInputDevice::SetExtraMonitor(&Regulator::RegulateAll);
  OnOutputConnected();
  // The class's own connect: a refusal leaves the regulator released.
  Write(kSigConnect, 1.0, 0);
  ZelTrigDevice::OnWhole();
}

Regulator::~Regulator() {
  // Leaves the list first, so the pass can no longer step the object while its outputs are
  // released.
  EnableMonitor(false);
  // The outputs forget their owner.
  if (output != &ZelDevice::DummyDevice) output->SetConnection(kOwnerConn, this, 0);
  if (toggle != nullptr) toggle->SetConnection(kOwnerConn, this, 0);
}

// ---------------------------------------------------------------- the pass

void Regulator::RegulateAll() {
  // The whole pass runs under listMx, so EnableMonitor waits for it to finish. The tick advances
  // by one monitor period on each call, and released regulators are skipped without affecting it.
  std::lock_guard<Mutex> g(listMx);
  regTick.Advance(ZelInputDevice::MonitorRate());
  for (Regulator* r = listHead; r != nullptr; r = r->next) {
    if ((r->Status() & (1u << kFlagDisconnected)) != 0) continue;
    if (regTick.Due(r->Interval())) r->Step();
  }
}

uint64_t Regulator::Tick() {
  std::lock_guard<Mutex> g(listMx);
  return regTick.Value();
}

void Regulator::SetTick(uint64_t ms) {
  std::lock_guard<Mutex> g(listMx);
  // Replaces the tick wholesale, so the due times of every listed regulator are counted from ms.
  regTick = RegulationTick(ms);
}

void Regulator::EnableMonitor(bool on) {
  // Repeated calls with the same value do nothing, because the listed flag guards both directions.
  std::lock_guard<Mutex> g(listMx);
  if (on) {
    if (listed) return;
    next = listHead;
    listHead = this;
    listed = true;
    return;
  }
  if (!listed) return;
  // The pointer-to-pointer walk unlinks the head the same way as any other entry.
  for (Regulator** p = &listHead; *p != nullptr; p = &(*p)->next) {
    if (*p == this) {
      *p = next;
      break;
    }
  }
  next = nullptr;
  listed = false;
}

void Regulator::Step() {
  // RegulateAll calls this with listMx held, so the list lock is always taken before the step
  // lock.
  std::lock_guard<Mutex> g(stepMx);
  MonitorState();
}

// ---------------------------------------------------------------- the step

void Regulator::Heartbeat() {
  // Flips once per step, so the Toggle reads 1, 0, 1, … and its period is two steps.
  heartbeat = !heartbeat;
  if (toggle != nullptr) toggle->DirectWrite(heartbeat ? 1.0 : 0.0);
}

void Regulator::MonitorState() {
  std::lock_guard<Mutex> g(stepMx);
  double act = 0.0;
  // The read's result is not checked: if it fails, act stays 0.0 and the error equals the set
  // point.
  ZelDevice::ReadInput(actual, kSigValue, &act);
  error = setPoint - act;
  // Example: with setPoint 50 and act 48, an error of 2 is sampled and the Output gets the
  // filtered value times regGain.
  if (setPoint != 0.0) {
    filter.SampleReal(error);
    output->DirectWrite(filter.RealValue(true) * regGain);
  } else {
    // -1 means ZeroOutput is unused; in that case an enabled regulator leaves the Output at its
    // last value.
    if (zeroOutput != -1.0)
      output->DirectWrite(zeroOutput);
    else if (!IsEnabled())
      output->DirectWrite(0.0);
    // Resetting the filter makes the next nonzero set point start from 0 instead of the old
    // accumulated value.
    filter.InitReal(0.0);
  }
  Heartbeat();
}

void Regulator::TrigNow(double sp) {
  // NaN fails the first test, so it becomes lo; Check reports each value that had to be moved into
  // the range.
  const double lo = MinValue();
  const double hi = MaxValue();
  // The range may have narrowed while the trigger waited: the set point is
  // kept inside it and the node goes on.
  if (!(sp >= lo)) {
    Check(sp >= lo);
    sp = lo;
  } else if (!(sp <= hi)) {
    Check(sp <= hi);
    sp = hi;
  }
  std::lock_guard<Mutex> g(stepMx);
  // The filter limits are divided by regGain so that the product in MonitorState stays in [outMin,
  // outMax]; for example, outMax 10 with regGain 0.5 gives a filter maximum of 20.
  filter.SetLimitsReal(outMin / regGain, outMax / regGain, sp);
  setPoint = sp;
}

void Regulator::OnParamChanged(const ZelDevice* dev, int par, double value) {
  std::lock_guard<Mutex> g(stepMx);
  // Only the current Output's range is tracked; the new limits reach the filter at the next
  // TrigNow.
  if (dev != output) return;
  if (par == kParMinVal) outMin = value;
  if (par == kParMaxVal) outMax = value;
}

// ---------------------------------------------------------------- connections

ZelDevice* Regulator::OutputDevice() const {
  std::lock_guard<Mutex> g(stepMx);
  return output;
}

ZelDevice* Regulator::ActualDevice() const {
  std::lock_guard<Mutex> g(stepMx);
  return actual;
}

ZelDevice* Regulator::ToggleDevice() const {
  std::lock_guard<Mutex> g(stepMx);
  return toggle;
}

int32_t Regulator::Interval() const {
  std::lock_guard<Mutex> g(stepMx);
  return interval;
}

bool Regulator::Connect(bool want) {
  // A call asking for the present state returns true and changes no flag.
  if (want == IsConnected()) return true;
  ZelDevice* out = OutputDevice();
  ZelDevice* tog = ToggleDevice();
  Notify(true, kFlagOutput);
  if (tog != nullptr) Notify(true, kFlagToggle);
  Notify(!want, kFlagDisconnected);
  bool ok = true;
  // The dummy device takes no owner: nothing there can block.
  if (out == &ZelDevice::DummyDevice) {
    if (want) Notify(false, kFlagOutput);
  } else if (!out->SetConnection(kOwnerClaim, this, want ? kFlagOutput : 0)) {
    ok = false;
  }
  if (tog != nullptr && !tog->SetConnection(kOwnerClaim, this, want ? kFlagToggle : 0)) ok = false;
  // Only connecting can fail: a release returns true even when an output refused.
  if (want && !ok) {
    Notify(true, kFlagDisconnected);
    return false;
  }
  return true;
}

bool Regulator::SetConnection(int conn, ZelDevice* dev, int peerConn) {
  switch (conn) {
    case kConnOutput: {
      if (peerConn != kSigValue || !is_output_device(dev)) return false;
      const bool was = IsConnected();
      ZelDevice* old = OutputDevice();
      // The old Output loses its owner before the new one is recorded, but only when it really
      // changes.
      if (old != &ZelDevice::DummyDevice && old != dev) old->SetConnection(kOwnerConn, this, 0);
      Notify(true, kFlagDisconnected);
      Record(kConnOutput, dev);
      OnOutputConnected();
      // Restores the state from before the swap, so a connected regulator claims the new Output at
      // once.
      return Connect(was);
    }
    case kConnActual: {
      // Actual is read but never claimed; only its range is taken over.
      if (peerConn != kSigValue || dev == nullptr) return false;
      Record(kConnActual, dev);
      return true;
    }
    case kConnToggle: {
      if (peerConn != kSigValue || !is_output_device(dev)) return false;
      ZelDevice* old = ToggleDevice();
      if (old != nullptr && old != dev) old->SetConnection(kOwnerConn, this, 0);
      // Computed before Record with the same rule, so the dummy device counts as no Toggle.
      ZelDevice* tog = dev == &ZelDevice::DummyDevice ? nullptr : dev;
      Record(kConnToggle, dev);
      Notify(false, kFlagToggle);
      // A connected regulator claims the new Toggle at once (the Output
      // stays claimed); a released one claims it when it connects.
      if (tog == nullptr || !IsConnected()) return true;
      Notify(true, kFlagToggle);
      if (!tog->SetConnection(kOwnerClaim, this, kFlagToggle)) {
        Notify(true, kFlagDisconnected);
        return false;
      }
      return true;
    }
    default: return ZelTrigDevice::SetConnection(conn, dev, peerConn);
  }
}

ZelDevice* Regulator::GetConnection(int conn, const char** name, int* peerConn) {
  const char* n;
  ZelDevice* dev;
  switch (conn) {
    case kConnOutput: n = "Output", dev = OutputDevice(); break;
    case kConnActual: n = "Actual", dev = ActualDevice(); break;
    case kConnToggle: n = "Toggle", dev = ToggleDevice(); break;
    default: return ZelTrigDevice::GetConnection(conn, name, peerConn);
  }
  if (name != nullptr) *name = n;
  // Reports Value as the peer for a connected device and 0 for a missing Toggle.
  if (peerConn != nullptr) *peerConn = dev != nullptr ? kSigValue : 0;
  return dev;
}

// ---------------------------------------------------------------- signals

namespace {
// Mean and Accu are the Actual device's: a write goes on to it (a reset
// there, so they count as commands).
template <int Sig>
bool ActualGet(const ZelDevice& d, double* v) {
  // Mean and Accu are the Actual device's signals with the same numbers.
  return ZelDevice::ReadInput(zelrow::As<Regulator>(d).ActualDevice(), Sig, v);
}
template <int Sig>
bool ActualWrite(ZelDevice& d, double v, uint32_t time) {
  return zelrow::As<Regulator>(d).ActualDevice()->Write(Sig, v, time);
}
}  // namespace

const ZelDeviceTables& Regulator::ClassTables() {
  using R = Regulator;
  static constexpr ZelSignalSpec signals[] = {
      {kSigConnect, "Connect", kUnitBoolean, ZelAccess::ReadWrite,
       {ZelCall<&R::IsConnected>::Get, ZelWriteBy<R, [](R& r, double v) { return r.Connect(v != 0.0); }>}},
      {kSigSetPoint, "SetPoint", kUnitByRule, ZelAccess::ReadWrite, {ZelGetBy<R, [](const R& r) {
         std::lock_guard<Mutex> g(r.stepMx);
         return r.setPoint;
       }>}},
      {kSigMean, "Mean", kUnitByRule, ZelAccess::ReadCommand, {&ActualGet<Regulator::kSigMean>, &ActualWrite<Regulator::kSigMean>}},
      {kSigAccu, "Accu", kUnitByRule, ZelAccess::ReadCommand, {&ActualGet<Regulator::kSigAccu>, &ActualWrite<Regulator::kSigAccu>}},
      {kSigActual, "Actual", kUnitOfValue, ZelAccess::Read,
       {ZelGetBy<R, [](const R& r, double* v) { return ZelDevice::ReadInput(r.ActualDevice(), kSigValue, v); }>}},
      {kSigRegGain, "RegGain", kUnitPercent, ZelAccess::ReadWrite,
       {ZelGetBy<R, [](const R& r) {
          std::lock_guard<Mutex> g(r.stepMx);
          return r.regGain * 100.0;
        }>,
        ZelWriteBy<R, [](R& r, double v) {
          // Stored as a fraction: writing 50 gives regGain 0.5.
          if (!(v >= kGainMinPercent)) return false;
          std::lock_guard<Mutex> g(r.stepMx);
          r.regGain = v / 100.0;
          return true;
        }>}},
      // Read and written by the derived classes.
      {kSigCurveNo, "CurveNo", kUnitInteger, ZelAccess::None},
      {kSigRegEnable, "RegEnable", kUnitBoolean, ZelAccess::None},
  };
  static constexpr ZelParamSpec params[] = {
      {kParMinVal, "MinVal", kUnitOfValue, 0.0, 0.0, 0.0, ZelRange::ByRule, ZelAccess::ReadWrite,
       {nullptr, ZelSetBy<R, [](R& r, double v) { r.SetMinValue(v); }>}},
      {kParMaxVal, "MaxVal", kUnitOfValue, 0.0, 0.0, 0.0, ZelRange::ByRule, ZelAccess::ReadWrite,
       {nullptr, ZelSetBy<R, [](R& r, double v) { r.SetMaxValue(v); }>}},
      {kParZeroOutput, "ZeroOutput", kUnitByRule, 0.0, 0.0, 0.0, ZelRange::ByRule, ZelAccess::ReadWrite,
       ZelLockedField<&R::zeroOutput, &R::StepLock>::Param},
      // Taken as a whole multiple of the monitor rate, rounded up.
      {kParInterval, "Interval", kUnitMs, 0.0, 0.0, 0.0, ZelRange::ByRule, ZelAccess::ReadWrite,
       {ZelCall<&R::Interval>::Get, ZelSetBy<R, [](R& r, double value) {
          const int32_t m = (ZelInputDevice::MonitorRate() > 0) ? ZelInputDevice::MonitorRate() : 1;
          const int32_t v = (value >= kIntervalMax) ? kIntervalMax : value <= 1.0 ? 1 : static_cast<int32_t>(value);
          // With a monitor rate of 10, a value of 25 becomes 30, 10 stays 10, and 0.5 becomes 1
          // and then 10; a rate of 0 or less counts as 1.
          const int32_t rounded = ((v - 1) / m + 1) * m;
          std::lock_guard<Mutex> g(r.stepMx);
          r.interval = rounded;
          // The filter's sample rate follows the rounded interval, not the written value.
          r.filter.SetSampleRate(rounded);
        }>}},
      // Defined by the derived classes.
      {kParCurveSize, "CurveSize", kUnitInteger, 0.0, 0.0, 0.0, ZelRange::None},
  };
  // Built once; lookups not found here go on to ZelTrigDevice's tables.
  static const ZelDeviceTables tables{signals, params, &ZelTrigDevice::ClassTables()};
  return tables;
}

int Regulator::SignalUnit(int sig) const {
  switch (sig) {
    // The set point has the unit of the Actual device's value, because both are compared in
    // MonitorState.
    case kSigSetPoint: return ActualDevice()->SignalUnit(kSigValue);
    case kSigMean:
    case kSigAccu: return ActualDevice()->SignalUnit(sig);
    default: return ZelTrigDevice::SignalUnit(sig);
  }
}

// ---------------------------------------------------------------- parameters

int Regulator::ParamUnit(int par) const {
  if (par != kParZeroOutput) return ZelTrigDevice::ParamUnit(par);
  std::lock_guard<Mutex> g(stepMx);
  // While ZeroOutput is -1 it is a plain number; otherwise it is an Output value and takes the
  // Output's unit.
  return zeroOutput == -1.0 ? kUnitInteger : output->SignalUnit(kSigValue);
}

bool Regulator::DefParam(int par, double* def, double* min, double* max) const {
  ZelDevice* act = ActualDevice();
  // Without an Actual range, the set-point bounds fall back to 0 and 100.
  const double lo = ParamOr(act, kParMinVal, 0.0);
  const double hi = ParamOr(act, kParMaxVal, 100.0);
  switch (par) {
    case kParMinVal: return PutParamDef(def, min, max, lo, lo, hi);
    case kParMaxVal: return PutParamDef(def, min, max, hi, lo, hi);
    case kParZeroOutput: {
      std::lock_guard<Mutex> g(stepMx);
      // The minimum is outMin or -1, whichever is lower, so -1 (unused) can always be set; for
      // example, outMin 0 gives a minimum of -1.
      return PutParamDef(def, min, max, 0.0, outMin < -1.0 ? outMin : -1.0, outMax);
    }
    case kParInterval: {
      const int32_t rate = ZelInputDevice::MonitorRate();
      // Both the default and the minimum are one monitor period.
      return PutParamDef(def, min, max, rate, rate, kIntervalMax);
    }
    default: return ZelTrigDevice::DefParam(par, def, min, max);
  }
}

bool Regulator::GetFilter(int sig, DigitalFilter** f) {
  // The Actual signal's filter belongs to the Actual device's Value signal.
  if (sig == kSigActual) return ActualDevice()->GetFilter(kSigValue, f);
  return ZelTrigDevice::GetFilter(sig, f);
}

bool Regulator::SetFilter(int sig, DigitalFilter* f) {
  if (sig == kSigActual) return ActualDevice()->SetFilter(kSigValue, f);
  return ZelTrigDevice::SetFilter(sig, f);
}

double Regulator::KeepSetPointInRange(double sp) const {
  // The lower bound is 0, not MinValue, and NaN also becomes 0; for example, with MaxValue 90, 95
  // becomes 90.
  if (!(sp >= 0.0)) {
    Check(sp >= 0.0);
    return 0.0;
  }
  if (!(sp <= MaxValue())) {
    Check(sp <= MaxValue());
    return MaxValue();
  }
  return sp;
}
