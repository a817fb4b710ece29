// The filter device, the PWM device and their configuration keywords.
#include "Zel4/Dev/Logic/filterdev.h"

#include "OS/clock.h"
#include "Zel4/Dev/zelcfgkeys.h"
#include "OS/locks.h"

namespace {

constexpr int kOwnerConn = 1;
constexpr int kOwnerConnForced = static_cast<int>(ZelDevice::ConnOwnerReq) | kOwnerConn;
constexpr int kFlagSelf = 0;      // blocked by itself (released)
constexpr int kFlagOutput = 2;    // blocked while the output changes or reports blocking
constexpr double kRangeLimit = 1e100;

ZelDevice* Dummy() { return &ZelDevice::DummyDevice; }

}  // namespace

// --------------------------------------------------------------- FilterDevice

FilterDevice::FilterDevice(const dstr& name)
    : ZelTrigDevice(name, false, kSignalLast, kParamLast),
      filter(this, kSigValue, 1),
      sampledTo(linuxHlpClockMs()) {
  SetRange(-kRangeLimit, kRangeLimit);
  // Starts blocked on flag 0, the flag Connect clears, so nothing reaches the output until a
  // connection succeeds.
  Notify(true, kFlagSelf);
  // Joins the monitor list, so MonitorState runs on each regulator pass.
  EnableMonitor(true);
}

FilterDevice::~FilterDevice() {
  // Leaves the monitor list first, so no pass writes to the output while it is being released.
  EnableMonitor(false);
  // Only a connected device gives the output up, using the forced owner connection that Connect
  // also uses.
  if (IsConnected()) Output()->SetConnection(kOwnerConnForced, this, 0);
}

uint32_t FilterDevice::SampledTo() const {
  // sampledTo is advanced by TrigNow under the same mutex.
  std::lock_guard<Mutex> g(filterMx);
  return sampledTo;
}

namespace {
bool IsLimit(int par) { return par == kParMinVal || par == kParMaxVal; }
}  // namespace

// The output's numbers, as rows of this device.
template <int Sig>
bool FilterDevice::ReadOutput(const ZelDevice& dev, double* value) {
  // Reads through ReadInput on the output, so every read of rows 4, 5 and 7 reflects the output at
  // the time of the read.
  return ZelDevice::ReadInput(static_cast<const FilterDevice&>(dev).Output(), Sig, value);
}

template <int Sig>
bool FilterDevice::WriteOutput(ZelDevice& dev, double value, uint32_t time) {
  return static_cast<FilterDevice&>(dev).Output()->Write(Sig, value, time);
}

template <int Par>
bool FilterDevice::OutputParam(const ZelDevice& dev, double* value) {
  return static_cast<const FilterDevice&>(dev).Output()->GetParam(Par, value);
}

// Set with the output's range test; the change comes back through
// OnParamChanged.
template <int Par>
bool FilterDevice::SetOutputParam(ZelDevice& dev, double value) {
  // Goes through ZelDevice::SetParam, so the output's own range check applies. A value it accepts
  // comes back through OnParamChanged and updates this device's limits there.
  return ZelDevice::SetParam(static_cast<FilterDevice&>(dev).Output(), Par, value);
}

// 4 and 5 are written to the output (its commands), 7 is the output's;
// the limits are the output's parameters.
const ZelDeviceTables& FilterDevice::ClassTables() {
  using F = FilterDevice;
  // Rows 4 and 5 take writes only as commands and forward them to the output. Row 3 is read here,
  // but written by the timed ZelTrigDevice path, which ends in TrigNow.
  static constexpr ZelSignalSpec signals[] = {
      {kSigConnect, "Connect", kUnitBoolean, ZelAccess::ReadWrite,
       {ZelGetBy<F, [](const F& f) { return f.IsConnected() && f.Output() != Dummy(); }>,
        ZelWriteBy<F, [](F& f, double v) { return f.Connect(v != 0.0); }>}},
      {kSigValue, "SetPoint", kUnitByRule, ZelAccess::ReadWrite,
       {ZelGetBy<F, [](const F& f) {
          // lastInput is written by TrigNow under filterMx, so it is read under the same lock.
          std::lock_guard<Mutex> g(f.filterMx);
          return f.lastInput;
        }>}},
      {kSigMean, "Mean", kUnitByRule, ZelAccess::ReadCommand, {&F::ReadOutput<kSigMean>, &F::WriteOutput<kSigMean>}},
      {kSigAccu, "Accu", kUnitByRule, ZelAccess::ReadCommand, {&F::ReadOutput<kSigAccu>, &F::WriteOutput<kSigAccu>}},
      {kSigActual, "Actual", kUnitByRule, ZelAccess::Read, {&F::ReadOutput<kSigActual>}},
  };
  static constexpr ZelParamSpec params[] = {
      {kParMinVal, kNameByRule, kUnitByRule, 0.0, 0.0, 0.0, ZelRange::ByRule, ZelAccess::ReadWrite,
       {&F::OutputParam<kParMinVal>, &F::SetOutputParam<kParMinVal>}},
      {kParMaxVal, kNameByRule, kUnitByRule, 0.0, 0.0, 0.0, ZelRange::ByRule, ZelAccess::ReadWrite,
       {&F::OutputParam<kParMaxVal>, &F::SetOutputParam<kParMaxVal>}},
  };
  // Rows and parameters missing from these tables fall back to the ZelTrigDevice tables.
  static const ZelDeviceTables tables{signals, params, &ZelTrigDevice::ClassTables()};
  return tables;
}

int FilterDevice::SignalUnit(int sig) const {
  // With no output this asks the dummy device, so the units are the dummy's.
  if (sig == kSigValue || sig == kSigMean || sig == kSigAccu || sig == kSigActual) return Output()->SignalUnit(sig);
  return ZelTrigDevice::SignalUnit(sig);
}

bool FilterDevice::Connect(bool on) {
  if (on == IsConnected()) return true;
  // Blocks on flag 2 before the output changes hands, so a concurrent TrigNow stops writing to it.
  Notify(true, kFlagOutput);
  ZelDevice* out = Output();
  // Sets the output to 0 before ownership changes, in both directions.
  out->DirectWrite(0.0);
  // Connecting clears the self block and disconnecting sets it. The output then clears flag 2 by
  // reporting its own blocking state.
  Notify(!on, kFlagSelf);
  // A connected output reports its blocking back on flag 2 (and so clears it).
  if (!out->SetConnection(kOwnerConnForced, this, on ? kFlagOutput : 0)) {
    // On refusal the device stays blocked on flag 0, and connected keeps its old value.
    Notify(true, kFlagSelf);
    return false;
  }
  connected.store(on, std::memory_order_release);
  return true;
}

bool FilterDevice::SetConnection(int conn, ZelDevice* dev, int peerConn) {
  if (conn != kOutputConn) return ZelTrigDevice::SetConnection(conn, dev, peerConn);
  // Accepts only an output device on its signal 3, and only when it does not make the owner chain
  // loop back to this device.
  if (peerConn != kSigValue || !is_output_device(dev) || ClosesCircle(dev)) return false;
  Notify(true, kFlagOutput);
  ZelDevice* old = Output();
  // The old output is released before the pointer is replaced, and while flag 2 still blocks
  // writes.
  if (IsConnected()) old->SetConnection(kOwnerConnForced, this, 0);
  connected.store(false, std::memory_order_release);
  Notify(true, kFlagSelf);
  // Flag 2 is cleared again because the device now stays blocked by flag 0 until Connect succeeds.
  Notify(false, kFlagOutput);
  output.store(dev, std::memory_order_release);
  double lo = -kRangeLimit, hi = kRangeLimit;
  // An output without limits, such as the dummy, leaves the range at ±1e100.
  if (!dev->GetParam(kParMinVal, &lo)) lo = -kRangeLimit;
  if (!dev->GetParam(kParMaxVal, &hi)) hi = kRangeLimit;
  SetRange(lo, hi);
  // Without an output there is nothing to connect.
  if (dev == Dummy()) return true;
  // Goes through the Connect row of the signal table, which calls Connect(true).
  return Write(kSigConnect, 1.0, 0);
}

ZelDevice* FilterDevice::GetConnection(int conn, const char** name, int* peerConn) {
  if (conn != kOutputConn) return ZelTrigDevice::GetConnection(conn, name, peerConn);
  if (name != nullptr) *name = "Output";
  ZelDevice* out = Output();
  // The peer signal is 3 for a real output and 0 when there is none. The dummy is reported as
  // null.
  if (peerConn != nullptr) *peerConn = out != Dummy() ? 3 : 0;
  return out != Dummy() ? out : nullptr;
}

int FilterDevice::ParamUnit(int par) const {
  // The limits take their name, unit and default from the output, so these follow whatever output
  // is connected.
  if (IsLimit(par)) return Output()->ParamUnit(par);
  return ZelTrigDevice::ParamUnit(par);
}

const char* FilterDevice::ParamName(int par) const {
  if (IsLimit(par)) return Output()->ParamName(par);
  return ZelTrigDevice::ParamName(par);
}

bool FilterDevice::DefParam(int par, double* def, double* min, double* max) const {
  if (IsLimit(par)) return Output()->DefParam(par, def, min, max);
  return ZelTrigDevice::DefParam(par, def, min, max);
}

void FilterDevice::OnParamChanged(const ZelDevice* dev, int par, double value) {
  // Reacts only to limit changes of the current output. It ignores its own changes, so the
  // NotifyParamChange below does not loop back.
  if (dev == this || dev != Output() || !IsLimit(par)) return;
  if (par == kParMinVal)
    SetMinValue(value);
  else
    SetMaxValue(value);
  // Passes the output's limit change on as a change of this device's parameter.
  NotifyParamChange(par, value);
}

void FilterDevice::TrigNow(double value) {
  // The output is written under the mutex too, so outputs of concurrent
  // calls reach it in the order they were computed.
  std::lock_guard<Mutex> g(filterMx);
  const uint32_t now = linuxHlpClockMs();
  const double before = filter.RealValue(true);
  // One sample per millisecond holding the last input; a gap longer than
  // the catch-up limit is skipped, so a pass never samples for long.
  if (static_cast<int32_t>(now - sampledTo) > kMaxCatchUpMs) sampledTo = now - kMaxCatchUpMs;
  // Example: with sampledTo 1000, now 1005 and lastInput 2, the filter gets five samples of 2 for
  // 1000 to 1004, then value. sampledTo ends equal to now.
  while (static_cast<int32_t>(sampledTo - now) < 0) {
    filter.SampleReal(lastInput);
    ++sampledTo;
  }
  filter.SampleReal(value);
  lastInput = value;
  const double result = filter.RealValue(true);
  // Writes directly to the output only when the filter output changed, so an unchanged result
  // costs no output write.
  if (IsEnabled() && !IsBlocked() && result != before) Output()->DirectWrite(result);
}

void FilterDevice::MonitorState() {
  std::lock_guard<Mutex> g(filterMx);
  // Feeds the last input again, so the filter keeps settling between writes.
  TrigNow(lastInput);
}

// ------------------------------------------------------------------ PwmDevice

PwmDevice::PwmDevice(const dstr& name, ZelDevice* out)
    : ZelInOutDevice(name, false, kSignalLast, kParamLast),
      rate(MonitorRate() > 0 ? MonitorRate() : 1),
      period(100 * rate) {
  // The set point is a percentage.
  SetRange(0.0, 100.0);
  Notify(true, kFlagSelf);
  // A refused output leaves the device blocked and unconnected. Create detects this through
  // IsConnected.
  SetConnection(kOutputConn, out, kSigValue);
  EnableMonitor(true);
}

PwmDevice::~PwmDevice() {
  EnableMonitor(false);
  // Releases the output with the plain owner connection, the same one Connect uses.
  if (IsConnected()) Output()->SetConnection(kOwnerConn, this, 0);
}

// 3 is written by the base (the set point in %); a write of the mean or
// the integral clears both.
const ZelDeviceTables& PwmDevice::ClassTables() {
  using P = PwmDevice;
  static constexpr ZelSignalSpec signals[] = {
      {kSigConnect, "Connect", kUnitBoolean, ZelAccess::ReadWrite,
       {ZelGetBy<P, [](const P& p) { return !p.IsBlocked(); }>,
        ZelWriteBy<P, [](P& p, double v) { return p.Connect(v != 0.0); }>}},
      {kSigValue, "SetPoint", kUnitPercent, ZelAccess::ReadWrite, {ZelCall<&P::Duty>::Get}},
      {kSigMean, "Mean", kUnitPercent, ZelAccess::ReadCommand,
       {ZelGetBy<P, [](const P& p) {
          // Mean is the average effective duty over the passes since the last clear. It reads 0
          // before the first pass.
          const uint32_t n = p.count.load(std::memory_order_acquire);
          return n == 0 ? 0.0 : p.sum.load(std::memory_order_acquire) / n;
        }>,
        ZelWriteBy<P, [](P& p, double) { p.ClearMean(); }>}},
      {kSigAccu, "Accu", Accumulated(kUnitPercent), ZelAccess::ReadCommand,
       {ZelGetBy<P, [](const P& p) { return p.sum.load(std::memory_order_acquire) * p.rate / 60000.0; }>,
        ZelWriteBy<P, [](P& p, double) { p.ClearMean(); }>}},
  };
  // The period's range follows the monitor period (DefParam).
  static constexpr ZelParamSpec params[] = {
      {kParPeriod, "Period", kUnitMs, 0.0, 0.0, 0.0, ZelRange::ByRule, ZelAccess::ReadWrite,
       {ZelCall<&P::Period>::Get, ZelCall<&P::SetPeriod>::Set}},
  };
  static const ZelDeviceTables tables{signals, params, &ZelInOutDevice::ClassTables()};
  return tables;
}

// sum and count are two separate atomics, so a pass running concurrently can add to one of them
// around the clear.
void PwmDevice::ClearMean() {
  sum.store(0.0, std::memory_order_release);
  count.store(0, std::memory_order_release);
}

bool PwmDevice::Connect(bool on) {
  if (on == IsConnected()) return true;
  Notify(true, kFlagOutput);
  Notify(!on, kFlagSelf);
  // Unlike FilterDevice, this neither writes 0 to the output first nor uses the forced owner
  // connection.
  if (!Output()->SetConnection(kOwnerConn, this, on ? kFlagOutput : 0)) {
    Notify(true, kFlagSelf);
    return false;
  }
  connected.store(on, std::memory_order_release);
  return true;
}

bool PwmDevice::SetConnection(int conn, ZelDevice* dev, int peerConn) {
  if (conn != kOutputConn) return ZelInOutDevice::SetConnection(conn, dev, peerConn);
  // The same acceptance test as FilterDevice; here the range stays 0 to 100 % whatever the output
  // is.
  if (peerConn != kSigValue || !is_output_device(dev) || ClosesCircle(dev)) return false;
  Notify(true, kFlagOutput);
  if (IsConnected()) Output()->SetConnection(kOwnerConn, this, 0);
  connected.store(false, std::memory_order_release);
  Notify(true, kFlagSelf);
  Notify(false, kFlagOutput);
  output.store(dev, std::memory_order_release);
  // The dummy output leaves the device unconnected and blocked on flag 0.
  if (dev == Dummy()) return true;
  return Write(kSigConnect, 1.0, 0);
}

ZelDevice* PwmDevice::GetConnection(int conn, const char** name, int* peerConn) {
  if (conn != kOutputConn) return ZelInOutDevice::GetConnection(conn, name, peerConn);
  if (name != nullptr) *name = "Output";
  ZelDevice* out = Output();
  if (peerConn != nullptr) *peerConn = out != Dummy() ? 3 : 0;
  return out != Dummy() ? out : nullptr;
}

bool PwmDevice::DefParam(int par, double* def, double* min, double* max) const {
  // Default 100 periods of the monitor rate, minimum 2 periods. The maximum is the largest
  // multiple of rate not above 100000 ms, for example 99990 when rate is 30.
  if (par == kParPeriod) return PutParamDef(def, min, max, 100.0 * rate, 2.0 * rate, (100000 / rate) * rate);
  return ZelInOutDevice::DefParam(par, def, min, max);
}

int32_t PwmDevice::ToRate(int64_t ms) const {
  if (ms < 0) ms = 0;
  const int64_t r = rate;
  // Example with rate 10: 15 ms gives (30 + 10) / 20 = 2, so 20; 14 ms gives 38 / 20 = 1, so 10.
  // Negative input becomes 0.
  return static_cast<int32_t>((2 * ms + r) / (2 * r) * r);
}

bool PwmDevice::SetPeriod(double value) {
  // The comparisons are false for NaN. The upper bound keeps the conversion to int64 in range.
  if (!(value >= 0.0 && value <= 1e9)) return false;
  int32_t p = ToRate(static_cast<int64_t>(value));
  const int32_t lo = 2 * rate, hi = (100000 / rate) * rate;
  if (p < lo) p = lo;
  if (p > hi) p = hi;
  // The effective duty is read before the period changes and applied to the new period, so the
  // percentage survives the change.
  const double d = Duty();
  period.store(p, std::memory_order_release);
  Apply(d);
  return true;
}

void PwmDevice::Apply(double percent) {
  const int32_t p = Period();
  // The on time is rounded to whole monitor periods and the duty is derived back from it. Example:
  // period 1000, rate 10, 33.3 % gives 333 ms, rounded to 330, so duty reads 33.0.
  int32_t on = ToRate(static_cast<int64_t>(p * percent / 100.0));
  if (on > p) on = p;
  onTime.store(on, std::memory_order_release);
  duty.store(on * 100.0 / p, std::memory_order_release);
}

// A timed set point is applied at once; the time argument is ignored.
void PwmDevice::TrigSet(double value, uint32_t) { Apply(value); }

// A direct write is first clipped to the 0 to 100 % range. Apply itself clamps only the on time to
// the period.
void PwmDevice::DirectWrite(double value) { Apply(RangeTrunc(value)); }

void PwmDevice::MonitorState() {
  const uint32_t now = linuxHlpClockMs();
  const int32_t p = Period();
  // The first pass starts period counting, so the phase starts at 0.
  if (!started) {
    periodStart = now;
    started = true;
  }
  int32_t phase = static_cast<int32_t>(now - periodStart);
  // A start ahead of the clock restarts the period instead of leaving a negative phase.
  if (phase < 0) {
    periodStart = now;
    phase = 0;
  } else if (phase >= p) {
    // Skips whole periods only. Example: period 1000 and phase 2350 move periodStart by 2000 and
    // leave phase 350.
    periodStart += static_cast<uint32_t>(phase - phase % p);
    phase %= p;
  }
  // The output is on while the phase is below the on time. A blocked device writes nothing, but
  // its duty is still counted in the mean below.
  if (!IsBlocked()) Output()->DirectWrite(phase < OnTime() ? 1.0 : 0.0);
  // A plain load and store, without fetch_add, since only this pass adds to the sum.
  sum.store(sum.load(std::memory_order_relaxed) + Duty(), std::memory_order_release);
  count.fetch_add(1, std::memory_order_acq_rel);
}

// ---------------------------------------------------------------- keywords

template <>
const char* const CfgType<FilterDevice>::TypeName = "FILTERDEVICE";

namespace {
// The only attribute, "use_output", is used both to read the configuration and to write it back.
constexpr ZelCfgAttr<FilterDevice> kFilterAttrs[] = {
    {"use_output", ZelCfgKind::Device, [](const FilterDevice& d) { return ZelCfgValue::Of(d.Output()); }},
};
}  // namespace

template <>
FilterDevice* CfgType<FilterDevice>::Create() const {
  dstr name;
  if (!ZelCfgNewName(*this, &name)) return nullptr;
  std::array<ZelCfgValue, std::size(kFilterAttrs)> v;
  if (!ZelCfgReadAttrs(*this, kFilterAttrs, &v)) return nullptr;
  FilterDevice* dev = ZelDevice::Make<FilterDevice>(name);
  // SetConnection returns true for the dummy without connecting, so IsConnected is checked as
  // well.
  if (!dev->SetConnection(FilterDevice::kOutputConn, v[0].dev, kSigValue) || !dev->IsConnected()) {
    // The device made above is not removed here.
    CfgMessage("connection failed");
    return nullptr;
  }
  return dev;
}

template <>
bool CfgType<FilterDevice>::Recall(FilterDevice* obj) const {
  ZelCfgRecallAttrs(*this, kFilterAttrs, *obj);
  return true;
}

template <>
const char* const CfgType<PwmDevice>::TypeName = "PWMDEVICE";

namespace {
constexpr ZelCfgAttr<PwmDevice> kPwmAttrs[] = {
    {"use_output", ZelCfgKind::Device, [](const PwmDevice& d) { return ZelCfgValue::Of(d.Output()); }},
};
}  // namespace

template <>
PwmDevice* CfgType<PwmDevice>::Create() const {
  dstr name;
  if (!ZelCfgNewName(*this, &name)) return nullptr;
  std::array<ZelCfgValue, std::size(kPwmAttrs)> v;
  if (!ZelCfgReadAttrs(*this, kPwmAttrs, &v)) return nullptr;
  // The constructor makes the connection; a refusal shows only as IsConnected() false.
  PwmDevice* dev = ZelDevice::Make<PwmDevice>(name, v[0].dev);
  if (!dev->IsConnected()) {
    CfgMessage("connection failed");
    return nullptr;
  }
  return dev;
}

template <>
bool CfgType<PwmDevice>::Recall(PwmDevice* obj) const {
  // Writes back "use_output" from the current output.
  ZelCfgRecallAttrs(*this, kPwmAttrs, *obj);
  return true;
}
