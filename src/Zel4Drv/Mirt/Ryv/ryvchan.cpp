// Channel devices of the RYV board.
#include "Zel4Drv/Mirt/Ryv/ryvchan.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "Zel4/Dev/zelelog.h"

using namespace ryvch;

namespace {

// Serves as both bounds of the fixed ranges in the parameter tables below, so those ranges put no
// practical limit on a value.
constexpr double kChanBig = 1e100;

// Formats "prefix #NN" with NN = (bit & 15) + 1 in two digits: bit 0 gives "#01" and bit 15 gives
// "#16". The mask keeps NN in 1..16, and snprintf truncates to the 24-byte buffer.
const char* BitName(const char* prefix, int bit, char (&buf)[24]) {
  snprintf(buf, sizeof buf, "%s #%02u", prefix, static_cast<unsigned>(bit & 15) + 1u);
  return buf;
}

// "ValveError #02".."#16" and "SensorError #01".."#16", made once.
struct BitNames {
  char valve[16][24];
  char sensor[16][24];
  BitNames() {
    for (int b = 0; b < 16; ++b) {
      BitName("ValveError", b, valve[b]);
      BitName("SensorError", b, sensor[b]);
    }
    // Bit 0 of the valve's table gets a name of its own instead of a number.
    snprintf(valve[0], sizeof valve[0], "Valve stuck");
  }
};
// The function-local static is built on the first call, and C++ makes that first build
// thread-safe. Every SignalName call after it reads the same tables.
const BitNames& Names() {
  static const BitNames names;
  return names;
}

}  // namespace

// ================================================================ RyvValve

RyvValve::RyvValve(const dstr& name, RyvDev& b, unsigned ch)
    : ZelTrigDevice(name, true, 19, 14), board(b), channel(ch), area(b.GetRyvChannelData(ch)) {
  // ShutDown raises slotShutdown for reasons 0..3 and slotLowPress for the supply reason.
  slotError = Negotiate(17, "ValveError");
  slotShutdown = Negotiate(17, "Shutdown");
  slotLowPress = Negotiate(17, "LowInputPress");
  // These are the default limits of position mode in percent; RangeTrunc replaces them in pressure
  // and flow mode.
  SetRange(0.0, 100.0);
  // SetRunMode also clears the pressure and flow set points and sets the position set point to the
  // actual position, so the valve starts holding where it is.
  SetRunMode(kModePosition);
  SetPeriod(RyvDev::kCheckPeriodMs);
}

RyvValve::~RyvValve() {
  Unlist();
}

template <unsigned K>
bool RyvValve::SignedWord(const ZelDevice& d, double* v) {
  // Serves as a table getter for word K of the channel, read through Signed. It answers true even
  // when the output pointer is null.
  if (v != nullptr) *v = zelrow::As<RyvValve>(d).Signed(K);
  return true;
}

// A motor parameter: a service parameter, read (answering success) and
// written only while the service code is open for the session.
template <unsigned K>
constexpr ZelParamIo RyvValve::MotorParam() {
  // The value is stored first, and the read answers success only while the service code is open.
  // The setter converts with ToWord16 and puts the word without checking the service code itself.
  return {ZelGetBy<RyvValve, [](const RyvValve& v, double* out) { return SignedWord<K>(v, out) && v.board.ServiceOpen(); }>,
          ZelSetBy<RyvValve, [](RyvValve& v, double value) { v.Put(K, RyvDev::ToWord16(value)); }>};
}

const ZelDeviceTables& RyvValve::ClassTables() {
  using V = RyvValve;
  constexpr ZelWhenFn open = ZelWhenBy<V, [](const V& v) { return v.board.ServiceOpen(); }>;
  static constexpr ZelSignalSpec signals[] = {
      // In the unit of the run mode: pressure, flow or percent of the motor range.
      {3, "SetPoint", kUnitByRule, ZelAccess::ReadWrite, {ZelGetBy<V, [](const V& v) {
         // Picks the word by run mode. Pressure goes through the board's PressFromDsp and flow
         // through FlowFromDsp; any other mode reads the position set point as a percent of the
         // motor range.
         const uint16_t m = v.RunMode();
         if (m == kModePressure) return v.board.PressFromDsp(v.Word(kPressSet));
         if (m == kModeFlow) return RyvDev::FlowFromDsp(v.Word(kFlowSet));
         return v.Percent(v.Word(kPosSet));
       }>}},
      {kSigActual, "Actual", kUnitPercent, ZelAccess::Read,
       {ZelGetBy<V, [](const V& v) { return v.Percent(v.Word(kActPos)); }>}},
      {kSigMode, "Mode", kUnitInteger, ZelAccess::ReadWrite,
       {ZelCall<&V::RunMode>::Get,
        ZelWriteBy<V, [](V& v, double m) { return v.SetRunMode(static_cast<uint16_t>(m < 0 || m > 65535 ? 65535 : m)); }>}},
      {kSigActMotorPos, "ActMotorPos", kUnitInteger, ZelAccess::Read, {&SignedWord<12>}},
      {10, "CorrMotorPos", kUnitInteger, ZelAccess::Read, {&SignedWord<13>}},
      {11, "RawActMotorPos", kUnitInteger, ZelAccess::Read, {&SignedWord<14>}},
      {12, "MotorSetpoint", kUnitInteger, ZelAccess::Read, {&SignedWord<15>}},
      {kSigMotorComut, "MotorComut", kUnitInteger, ZelAccess::ReadWrite,
       {&SignedWord<kComut>, ZelWriteBy<V, [](V& v, double x) { v.Put(kComut, RyvDev::ToWord16(x)); }>}},
      {14, "PosErr", kUnitInteger, ZelAccess::Read, {&SignedWord<17>}},
      {15, "PosCommandErr", kUnitInteger, ZelAccess::Read, {&SignedWord<18>}},
      {kSigMotorSpeed, "MotorSpeed", kUnitRpm, ZelAccess::Read, {&SignedWord<kMotorSpeed>}},
      {17, "RawSensorX", kUnitInteger, ZelAccess::Read, {&SignedWord<19>}},
      {18, "RawSensorY", kUnitInteger, ZelAccess::Read, {&SignedWord<20>}},
      {kSigStuckCnt, "MotorStuckCnt", kUnitInteger, ZelAccess::Read,
       {ZelGetBy<V, [](const V& v) { return v.Word(kStuckCnt); }>}},
  };
  // Each motor parameter defaults to 0 and maps onto one channel word: MotorMin to kMotorMin,
  // MotorClose to 50, MotorMax to kMotorMax, and the corrections and phase shift to 52..56.
  static constexpr ZelParamSpec params[] = {
      {kParMotorMin, "MotorMin", kUnitInteger, 0.0, -kChanBig, kChanBig, ZelRange::Fixed, ZelAccess::ReadWrite, MotorParam<kMotorMin>(), open},
      {8, "MotorClose", kUnitInteger, 0.0, -kChanBig, kChanBig, ZelRange::Fixed, ZelAccess::ReadWrite, MotorParam<50>(), open},
      {9, "MotorMax", kUnitInteger, 0.0, -kChanBig, kChanBig, ZelRange::Fixed, ZelAccess::ReadWrite, MotorParam<kMotorMax>(), open},
      {10, "AmpCorrX", kUnitInteger, 0.0, -kChanBig, kChanBig, ZelRange::Fixed, ZelAccess::ReadWrite, MotorParam<52>(), open},
      {11, "AmpCorrY", kUnitInteger, 0.0, -kChanBig, kChanBig, ZelRange::Fixed, ZelAccess::ReadWrite, MotorParam<53>(), open},
      {12, "OffsCorrX", kUnitInteger, 0.0, -kChanBig, kChanBig, ZelRange::Fixed, ZelAccess::ReadWrite, MotorParam<54>(), open},
      {13, "OffsCorrY", kUnitInteger, 0.0, -kChanBig, kChanBig, ZelRange::Fixed, ZelAccess::ReadWrite, MotorParam<55>(), open},
      {14, "PhaseShift", kUnitInteger, 0.0, -kChanBig, kChanBig, ZelRange::Fixed, ZelAccess::ReadWrite, MotorParam<56>(), open},
  };
  // The parent table is ZelTrigDevice's, so signals and parameters not listed here come from it.
  static const ZelDeviceTables tables{signals, params, &ZelTrigDevice::ClassTables()};
  return tables;
}

// Answers 0 when the read fails, because the result of Read16 is ignored and v starts at 0.
uint16_t RyvValve::Word(unsigned k) const {
  uint16_t v = 0;
  area.Read16(k, &v);
  return v;
}

const char* RyvValve::SignalName(int sig) const {
  // Maps a signal in kSigErrorBits..kSigErrorBits+15 to the name of status bit sig -
  // kSigErrorBits.
  if (sig >= kSigErrorBits && sig < kSigErrorBits + 16) return Names().valve[sig - kSigErrorBits];
  return ZelTrigDevice::SignalName(sig);
}

int RyvValve::SignalUnit(int sig) const {
  // The value's unit follows the run mode: the board's pressure unit, NL/min, or percent of the
  // motor range.
  if (sig == kSigValue) {
    const uint16_t m = RunMode();
    if (m == kModePressure) return board.PressUnit();
    if (m == kModeFlow) return kUnitNlPerMin;
    return kUnitPercent;
  }
  if (sig >= kSigErrorBits && sig < kSigErrorBits + 16) return kUnitOnOff;
  return ZelTrigDevice::SignalUnit(sig);
}

// Maps a position onto the motor range as (position - lo) * 100 / (hi - lo), with the position
// taken as signed 16-bit. With lo = -1000, hi = 3000 and position 1000, this gives 2000 * 100 /
// 4000 = 50.
double RyvValve::Percent(uint16_t position) const {
  const int32_t lo = Signed(kMotorMin);
  const int32_t hi = Signed(kMotorMax);
  // When min equals max, a span of -1 avoids a division by zero.
  const int32_t span = hi == lo ? -1 : hi - lo;
  return (static_cast<int16_t>(position) - lo) * 100.0 / span;
}

// The status bits; every other number from the rows.
bool RyvValve::Read(int sig, double* value) const {
  // Signal kSigErrorBits + n reads bit n of the status word, so kSigErrorBits + 3 gives bit 3 as 0
  // or 1.
  if (sig >= kSigErrorBits && sig < kSigErrorBits + 16) {
    PutValue(value, (Word(kStatus) >> (sig - kSigErrorBits)) & 1u);
    return true;
  }
  return ZelTrigDevice::Read(sig, value);
}

bool RyvValve::SetRunMode(uint16_t mode) {
  // Modes above kModeMax are refused and leave the valve untouched.
  if (mode > kModeMax) return false;
  std::lock_guard<Mutex> g(modeMx);
  // The set points are put in place before the mode word: the pressure and flow set points become
  // 0 and the position set point becomes the actual position. The new mode therefore starts from a
  // still valve.
  Put(kPressSet, 0);
  Put(kFlowSet, 0);
  Put(kPosSet, Word(kActPos));
  Put(kMode, mode);
  return true;
}

double RyvValve::RangeTrunc(double value) {
  const uint16_t m = RunMode();
  // Position mode uses the device range (0..100 from the constructor). Pressure mode uses 0..10
  // and flow mode 0..1000, so a flow of 1200 becomes 1000.
  double lo = MinValue();
  double hi = MaxValue();
  if (m == kModePressure) lo = 0.0, hi = 10.0;
  if (m == kModeFlow) lo = 0.0, hi = 1000.0;
  // NaN fails value == value and yields 0.
  if (!(value == value)) return 0.0;
  return value < lo ? lo : value > hi ? hi : value;
}

bool RyvValve::AdmitSetPoint(double value, double* v) {
  // NaN is refused here, before RangeTrunc could turn it into 0.
  if (std::isnan(value)) return false;
  // The valve clamps into the limits of its run mode, 0 included, with a
  // warning either way.
  const double c = RangeTrunc(value);
  // A value above the clamp is logged as ClipMax, and one below it as ClipMin.
  if (c != value) ZelElog::Send(ZelElog::Warning, value > c ? ZelElog::ClipMax : ZelElog::ClipMin, this, kSigValue);
  // A disabled valve passes nothing on: it refuses any value but 0.
  if (!IsEnabled() && c != 0.0) {
    // A disabled valve only lets a clamped 0 through; any other value is logged as an error and
    // refused.
    ZelElog::Send(ZelElog::Error, ZelElog::OnOffDisabled, this, kSigValue);
    return false;
  }
  // The clamp is recorded only for values that pass, so a refused value leaves no note.
  if (c != value) ZelClampNote::Record(this, c);
  *v = c;
  return true;
}

void RyvValve::TrigNow(double value) {
  {
    std::lock_guard<Mutex> g(modeMx);
    // The set point word follows the run mode and is written under modeMx, so SetRunMode and
    // ShutDown cannot switch the mode between the mode read and the write. Modes other than those
    // below write nothing.
    const uint16_t m = RunMode();
    if (m == kModePressure) {
      Put(kPressSet, board.PressToDsp(value));
    } else if (m == kModeFlow) {
      Put(kFlowSet, RyvDev::FlowToDsp(value));
    } else if (m == 3 || m == kModePosition) {
      // The percent is clamped to 0..100 and mapped linearly onto the motor range. With lo =
      // -1000, hi = 3000 and p = 25, this gives -1000 + 25 * 4000 / 100 = 0.
      const double p = value < 0.0 ? 0.0 : value > 100.0 ? 100.0 : value;
      const int32_t lo = Signed(kMotorMin);
      const int32_t hi = Signed(kMotorMax);
      Put(kPosSet, RyvDev::ToWord16(lo + p * (hi - lo) / 100.0));
    }
  }
  // The defaults make a failed read start nothing: channels are numbered from 1, so 0 matches
  // none, and an index of 1 is neither 0 nor kRtLogWords.
  uint16_t logCh = 0;
  uint16_t rtIndex = 1;
  board.Dpr().Read16(ryvdpr::kLogChannel, &logCh);
  board.Dpr().Read16(ryvdpr::kRtIndex, &rtIndex);
  // A set point on the log channel starts the real-time log when the index stands at 0 or at
  // kRtLogWords.
  if (logCh == channel && (rtIndex == 0 || rtIndex == ryvdpr::kRtLogWords)) board.StartRtLog();
}

void RyvValve::ShutDown(bool on, int reason) {
  // A supply shutdown only raises the low-pressure flag and leaves the mode alone; any other
  // reason outside 0..3 is ignored.
  if (reason == RyvDev::kReasonSupply) {
    Notify(on, slotLowPress);
    return;
  }
  if (reason < 0 || reason > 3) return;
  {
    std::lock_guard<Mutex> g(modeMx);
    if (on) {
      const uint16_t m = RunMode();
      // The mode is saved only when it is not already shut, so a second shutdown does not
      // overwrite the saved mode with the shut mode.
      if (m != ryvch::kModeShut) savedMode = m;
      Put(kMode, ryvch::kModeShut);
      Put(kPressSet, 0);
      Put(kFlowSet, 0);
      // The position set point takes the raw MotorMin word.
      Put(kPosSet, Word(kMotorMin));
    } else {
      // Only the mode is restored; the set points stay as the shutdown left them.
      Put(kMode, savedMode);
    }
  }
  // The notification is sent after modeMx is released.
  Notify(on, slotShutdown);
}

void RyvValve::CheckState(int32_t) {
  const uint16_t st = Word(kStatus);
  // A stuck valve is logged under kSigErrorBits. The flag is then cleared in the status word, so
  // each time it is set it is reported once.
  if (st & kValveStuck) {
    ZelElog::Send(ZelElog::Error, ZelElog::FlagBlocked, this, kSigErrorBits);
    Put(kStatus, static_cast<uint16_t>(st & ~kValveStuck));
  }
}

// ================================================================ RyvPS

RyvPS::RyvPS(const dstr& name, RyvDev& b, unsigned ch, int k)
    : ZelInputDevice(name, true, 6, 4), board(b), channel(ch), kind(k), area(b.GetRyvChannelData(ch)) {
  // The offset is taken here so that the first CheckState reports only a real change of the offset
  // word.
  lastOffset = RyvDev::ReadFix(area, FactorWord() + 2);
  SetPeriod(RyvDev::kCheckPeriodMs);
}

RyvPS::~RyvPS() {
  Unlist();
}

const ZelDeviceTables& RyvPS::ClassTables() {
  using P = RyvPS;
  static constexpr ZelSignalSpec signals[] = {
      {3, "Value", kUnitByRule, ZelAccess::Read, {ZelGetBy<P, [](const P& p) {
         uint16_t raw = 0;
         // The sensor kind picks the word and the conversion: the differential word through
         // DiffPressFromDsp, or the pressure word through PressFromDsp.
         p.area.Read16(p.IsDifferential() ? kDiffAct : kPressAct, &raw);
         return p.IsDifferential() ? p.board.DiffPressFromDsp(raw) : p.board.PressFromDsp(raw);
       }>}},
  };
  static constexpr ZelParamSpec params[] = {
      {kParMinVal, "MinVal", kUnitByRule, 0.0, 0.0, 0.0, ZelRange::None, ZelAccess::ReadWrite,
       {ZelGetBy<P, [](const P&) { return 0.0; }>}},
      // The sensor's range.
      {kParMaxVal, "MaxVal", kUnitByRule, 0.0, 0.0, 0.0, ZelRange::None, ZelAccess::ReadWrite, {ZelGetBy<P, [](const P& p) {
         // The sensor's full range is given in the board's unit for its kind.
         return p.IsDifferential() ? p.board.DiffPressFromMbar(kDiffRangeMbar) : p.board.PressFromBar(kPressRangeBar);
       }>}},
      {3, "Gain", kUnitRealNumber, 0.0, -kChanBig, kChanBig, ZelRange::Fixed, ZelAccess::ReadWrite,
       {ZelField<&P::gain>::Get, ZelSetBy<P, [](P& p, double v) {
          // Reads of Gain return this cached field. The RAM gets the value converted by FromBoard,
          // as fixed point at the factor word.
          p.gain.store(v, std::memory_order_release);
          RyvDev::WriteFix(p.area, p.FactorWord(), p.FromBoard(v));
        }>}},
      {4, "Offset", kUnitRealNumber, 0.0, -kChanBig, kChanBig, ZelRange::Fixed, ZelAccess::ReadWrite,
       {ZelGetBy<P, [](const P& p) { return p.ToBoard(RyvDev::ReadFix(p.area, p.FactorWord() + 2)); }>,
        ZelSetBy<P, [](P& p, double v) { RyvDev::WriteFix(p.area, p.FactorWord() + 2, p.FromBoard(v)); }>}},
  };
  static const ZelDeviceTables tables{signals, params, &ZelInputDevice::ClassTables()};
  return tables;
}

const char* RyvPS::SignalName(int sig) const {
  // Signals 100..115 are the sensor status bits 0..15.
  if (sig >= 100 && sig < 116) return Names().sensor[sig - 100];
  return ZelInputDevice::SignalName(sig);
}

int RyvPS::SignalUnit(int sig) const {
  if (sig == kSigValue) return IsDifferential() ? board.DiffPressUnit() : board.PressUnit();
  if (sig >= 100 && sig < 116) return kUnitOnOff;
  return ZelInputDevice::SignalUnit(sig);
}

int RyvPS::ParamUnit(int par) const {
  // MinVal and MaxVal take the unit of the value signal, which depends on the sensor kind and the
  // board's pressure unit.
  if (par == kParMinVal || par == kParMaxVal) return SignalUnit(kSigValue);
  return ZelInputDevice::ParamUnit(par);
}

uint16_t RyvPS::SensorStatus() const {
  uint16_t raw = 0;
  area.Read16(IsDifferential() ? kDiffAct : kPressAct, &raw);
  // A raw reading at either end of the signed 16-bit range, 0x7FFF or 0x8000, counts as a sensor
  // fault. Only bit 0 is ever set, so signals 101..115 always read 0.
  return (raw == 0x7FFF || raw == 0x8000) ? 1 : 0;
}

uint32_t RyvPS::Status() const {
  // Bit 0 of the device status is set when bit 0 of the board's status or the sensor fault bit is
  // set.
  const bool blocked = (board.Status() & 1u) != 0 || (SensorStatus() & 1u) != 0;
  return ZelInputDevice::Status() | (blocked ? 1u : 0u);
}

// The status bits; every other number from the rows.
bool RyvPS::Read(int sig, double* value) const {
  if (sig >= 100 && sig < 116) {
    PutValue(value, (SensorStatus() >> (sig - 100)) & 1u);
    return true;
  }
  return ZelInputDevice::Read(sig, value);
}

void RyvPS::CheckState(int32_t) {
  const uint16_t st = SensorStatus();
  // The board's pressure index is channel - 1 for a plain sensor and channel - 1 + kChannels for a
  // differential one. Channel 2 differential gives kChannels + 1.
  board.NotifyPress(static_cast<int>(channel - 1 + (IsDifferential() ? ryvdpr::kChannels : 0)), (st & 1u) != 0);
  // Only bits that rose since the last check are logged, so a fault that stays set is reported
  // once.
  const uint16_t rose = static_cast<uint16_t>(st & ~lastStatus);
  lastStatus = st;
  for (int b = 0; b < 16; ++b)
    if (rose & (1u << b)) ZelElog::Send(ZelElog::Error, ZelElog::FlagBlocked, this, 100 + b);
  // An offset written into the RAM by anything other than this device's setter is still reported
  // as a change of parameter 4, in board units.
  const double offset = RyvDev::ReadFix(area, FactorWord() + 2);
  if (offset != lastOffset) {
    lastOffset = offset;
    NotifyParamChange(4, ToBoard(offset));
  }
}

// ================================================================ RyvFS

RyvFS::RyvFS(const dstr& name, RyvDev& b, unsigned ch, ZelDevice* p, ZelDevice* d)
    : ZelInputDevice(name, true, 6, 3), area(b.GetRyvChannelData(ch)), press(p), delta(d) {
  // The monitor drives MonitorState, which feeds the mean and the volume.
  EnableMonitor(true);
}

RyvFS::~RyvFS() {
}

const ZelDeviceTables& RyvFS::ClassTables() {
  using F = RyvFS;
  // A write of either restarts the mean and the volume.
  constexpr ZelWriteFn restart = ZelWriteBy<F, [](F& f, double) {
    // Mean and Accu share sum and count, so a write to either one restarts both.
    std::lock_guard<Mutex> g(f.mx);
    f.sum = 0.0;
    f.count = 0;
  }>;
  static constexpr ZelSignalSpec signals[] = {
      {3, "Value", kUnitNlPerMin, ZelAccess::Read, {ZelGetBy<F, [](const F& f) {
         uint16_t raw = 0;
         f.area.Read16(kFlowAct, &raw);
         return RyvDev::FlowFromDsp(raw);
       }>}},
      {4, "Mean", kUnitNlPerMin, ZelAccess::ReadCommand, {ZelGetBy<F, [](const F& f) {
                                                             std::lock_guard<Mutex> g(f.mx);
                                                             // With no samples yet, the mean is 0.
                                                             return f.count == 0 ? 0.0 : f.sum / f.count;
                                                           }>,
                                                           restart}},
      // The volume in Nl: the flow summed over the monitor's periods.
      {5, "Accu", kNoUnit, ZelAccess::ReadCommand, {ZelGetBy<F, [](const F& f) {
                                                      std::lock_guard<Mutex> g(f.mx);
                                                      // The sum of samples is multiplied by MonitorRate
                                                      // and divided by 60 and by 1000. A sum of 600 at a
                                                      // rate of 1000 gives 600 * 1000 / 60000 = 10.
                                                      return f.sum * f.MonitorRate() / 60.0 / 1000.0;
                                                    }>,
                                                    restart}},
  };
  static constexpr ZelParamSpec params[] = {
      {kParMinVal, "MinVal", kUnitNlPerMin, 0.0, 0.0, 0.0, ZelRange::None, ZelAccess::ReadWrite,
       {ZelGetBy<F, [](const F&) { return 0.0; }>}},
      {kParMaxVal, "MaxVal", kUnitNlPerMin, 0.0, 0.0, 0.0, ZelRange::None, ZelAccess::ReadWrite,
       {ZelGetBy<F, [](const F& f) { return RyvDev::ReadFix(f.area, kScaleFac) * kMaxPerScale; }>}},
      {3, "ScaleFac", kUnitRealNumber, 800.0, 0.0, 1200.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       {ZelGetBy<F, [](const F& f) { return RyvDev::ReadFix(f.area, kScaleFac); }>,
        ZelSetBy<F, [](F& f, double v) { RyvDev::WriteFix(f.area, kScaleFac, v); }>},
       nullptr, true},
  };
  static const ZelDeviceTables tables{signals, params, &ZelInputDevice::ClassTables()};
  return tables;
}

// Reads one flow sample per monitor period. The sample is read outside the lock; only the update
// of sum and count is held under mx.
void RyvFS::MonitorState() {
  double flow = 0.0;
  Read(kSigValue, &flow);
  std::lock_guard<Mutex> g(mx);
  sum += flow;
  ++count;
}

ZelDevice* RyvFS::GetConnection(int conn, const char** name, int* peerConn) {
  // Connections 2 and 3 expose the pressure and delta-pressure devices given at creation, each
  // through its value signal.
  if (conn == 2 || conn == 3) {
    if (name != nullptr) *name = conn == 2 ? "Press" : "Delta";
    if (peerConn != nullptr) *peerConn = kSigValue;
    return conn == 2 ? press : delta;
  }
  return ZelInputDevice::GetConnection(conn, name, peerConn);
}

// ================================================================ RyvReg

namespace {
// A null device counts as a pressure reading.
bool ActualIsFlow(ZelDevice* actual) { return actual != nullptr && actual->SignalUnit(kSigValue) == kUnitNlPerMin; }
}  // namespace

// Splits the float's bits with the low word at k and the high word at k+1. 1.0f (0x3F800000) puts
// 0x0000 at k and 0x3F80 at k+1.
void RyvReg::WriteSingle(const FpgaArea& area, unsigned k, double v) {
  const float f = static_cast<float>(v);
  uint32_t bits = 0;
  std::memcpy(&bits, &f, sizeof bits);
  area.Write16(k, static_cast<uint16_t>(bits & 0xFFFFu));
  area.Write16(k + 1, static_cast<uint16_t>(bits >> 16));
}

// A failed read leaves its half at 0.
double RyvReg::ReadSingle(const FpgaArea& area, unsigned k) {
  uint16_t lo = 0;
  uint16_t hi = 0;
  area.Read16(k, &lo);
  area.Read16(k + 1, &hi);
  const uint32_t bits = static_cast<uint32_t>(lo) | (static_cast<uint32_t>(hi) << 16);
  float f = 0.0f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

RyvReg::RyvReg(const dstr& name, RyvDev& b, unsigned ch, RyvValve* v, ZelDevice* a)
    : ZelInOutDevice(name, true, 7, 10),
      board(b),
      area(b.GetRyvChannelData(ch)),
      valve(v),
      actual(a),
      flow(ActualIsFlow(a)) {
  // The upper limit comes from the actual device's MaxVal. Only a psi reading is converted to bar,
  // and flow stays in NL/min.
  double max = 100.0;
  if (actual != nullptr && actual->GetParam(kParMaxVal, &max)) {
    if (!flow && actual->SignalUnit(kSigValue) == kUnitPsi) max *= RyvDev::kBarPerPsi;
  } else {
    // When GetParam fails, this also discards anything it may have left in max.
    max = 100.0;
  }
  maxBar.store(max, std::memory_order_release);
  // For pressure, the range is held in the board's pressure unit while maxBar stays in bar.
  SetRange(0.0, flow ? max : board.PressFromBar(max));
  // Sets the default Kp, Ti and Td: 0.07, 0.02 and 0 for flow, and 0.24, 0.04 and 0 for pressure.
  // DerrLim starts at 0.
  WriteSingle(area, FactorWord(), flow ? 0.07 : 0.24);
  WriteSingle(area, FactorWord() + 2, flow ? 0.02 : 0.04);
  WriteSingle(area, FactorWord() + 4, 0.0);
  area.Write16(kDerrLim, 0);
  // Connecting at creation puts the valve into the regulator's flow or pressure mode.
  Connect(true);
}

RyvReg::~RyvReg() {
}

// The regulator's factors Kp, Ti, Td: IEEE single in the RAM.
template <unsigned Offset>
constexpr ZelParamIo RyvReg::FactorParam() {
  // Offsets 0, 2 and 4 from the factor word hold Kp, Ti and Td, two words each.
  return {ZelGetBy<RyvReg, [](const RyvReg& r) { return ReadSingle(r.area, r.FactorWord() + Offset); }>,
          ZelSetBy<RyvReg, [](RyvReg& r, double v) { WriteSingle(r.area, r.FactorWord() + Offset, v); }>};
}

const ZelDeviceTables& RyvReg::ClassTables() {
  using R = RyvReg;
  static constexpr ZelSignalSpec signals[] = {
      // Connected, the valve runs in the regulator's mode; else by position.
      {kSigConnect, "Connect", kUnitBoolean, ZelAccess::ReadWrite,
       {ZelCall<&R::Connected>::Get, ZelWriteBy<R, [](R& r, double v) { r.Connect(v != 0.0); }>}},
      // The valve's set point while connected, else 0.
      {3, "SetPoint", kUnitByRule, ZelAccess::ReadWrite, {ZelGetBy<R, [](const R& r, double* value) {
         // While connected this reads the valve's value and fails with it; disconnected, it gives
         // 0.
         double v = 0.0;
         if (r.Connected() && r.valve != nullptr && !r.valve->Read(kSigValue, &v)) return false;
         PutValue(value, v);
         return true;
       }>}},
      {7, "Actual", kUnitByRule, ZelAccess::Read,
       {ZelGetBy<R, [](const R& r, double* value) { return ReadInput(r.actual, kSigValue, value); }>}},
  };
  static constexpr ZelParamSpec params[] = {
      {kParMaxVal, "MaxVal", kUnitByRule, 0.0, 0.0, 0.0, ZelRange::None, ZelAccess::ReadWrite,
       {ZelGetBy<R, [](const R& r) {
          // maxBar is kept in bar for pressure and converted to and from the board's unit on each
          // access; for flow it is NL/min as it stands.
          const double bar = r.maxBar.load(std::memory_order_acquire);
          return r.flow ? bar : r.board.PressFromBar(bar);
        }>,
        ZelSetBy<R, [](R& r, double v) { r.maxBar.store(r.flow ? v : r.board.PressToBar(v), std::memory_order_release); }>}},
      // The valve's timing parameters.
      ZelWithIo(kInOutDelayUp, {ZelGetBy<R, [](const R& r, double* v) { return r.valve != nullptr && r.valve->GetParam(3, v); }>,
                                ZelSetBy<R, [](R& r, double v) { return r.valve != nullptr && r.valve->SetParam(3, v); }>}),
      ZelWithIo(kInOutDelayDown, {ZelGetBy<R, [](const R& r, double* v) { return r.valve != nullptr && r.valve->GetParam(4, v); }>,
                                  ZelSetBy<R, [](R& r, double v) { return r.valve != nullptr && r.valve->SetParam(4, v); }>}),
      ZelWithIo(kInOutLinearDelay, {ZelGetBy<R, [](const R& r, double* v) { return r.valve != nullptr && r.valve->GetParam(5, v); }>,
                                    ZelSetBy<R, [](R& r, double v) { return r.valve != nullptr && r.valve->SetParam(5, v); }>}),
      {kParKp, "Kp", kUnitRealNumber, 0.0, -kChanBig, kChanBig, ZelRange::Fixed, ZelAccess::ReadWrite, FactorParam<0>()},
      {kParTi, "Ti", kUnitRealNumber, 0.0, -kChanBig, kChanBig, ZelRange::Fixed, ZelAccess::ReadWrite, FactorParam<2>()},
      {kParTd, "Td", kUnitRealNumber, 0.0, -kChanBig, kChanBig, ZelRange::Fixed, ZelAccess::ReadWrite, FactorParam<4>()},
      {kParDerrLim, "DerrLim", kUnitInteger, 0.0, -32768.0, 32767.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       {ZelGetBy<R, [](const R& r) {
          // The word is read as signed 16-bit, matching the -32768..32767 range.
          uint16_t w = 0;
          r.area.Read16(kDerrLim, &w);
          return static_cast<int16_t>(w);
        }>,
        ZelSetBy<R, [](R& r, double v) { r.area.Write16(kDerrLim, RyvDev::ToWord16(v)); }>},
       nullptr, true},
  };
  static const ZelDeviceTables tables{signals, params, &ZelInOutDevice::ClassTables()};
  return tables;
}

int RyvReg::SignalUnit(int sig) const {
  // The value and Actual (7) take the flow or pressure unit decided at construction.
  if (sig == kSigValue || sig == 7) return flow ? kUnitNlPerMin : board.PressUnit();
  return ZelInOutDevice::SignalUnit(sig);
}

void RyvReg::Connect(bool on) {
  // SetRunMode clears the set points and holds the actual position, so connecting or disconnecting
  // never carries an old set point into the new mode.
  connected.store(on, std::memory_order_release);
  if (valve != nullptr) valve->SetRunMode(on ? (flow ? kModeFlow : kModePressure) : kModePosition);
}

ZelDevice* RyvReg::GetConnection(int conn, const char** name, int* peerConn) {
  // Connection 2 is the valve and connection 3 is the actual reading, each through its value
  // signal.
  if (conn == 2 || conn == 3) {
    if (name != nullptr) *name = conn == 2 ? "Valve" : "Actual";
    if (peerConn != nullptr) *peerConn = kSigValue;
    return conn == 2 ? static_cast<ZelDevice*>(valve) : actual;
  }
  return ZelInOutDevice::GetConnection(conn, name, peerConn);
}

void RyvReg::DirectWrite(double value) {
  // A write the valve refuses is recorded against this regulator.
  if (valve != nullptr && !valve->DirectSet(value)) ZelClampNote::RecordRefusal(this, "the valve refused the value");
}

void RyvReg::TrigSet(double value, uint32_t time) {
  if (valve != nullptr && !valve->TrigWrite(value, time)) ZelClampNote::RecordRefusal(this, "the valve refused the value");
}

// ================================================================ creation

RyvValve* RyvDev::CreateRyvValve(const dstr& name, unsigned n) {
  // Channels run from 1 to kChannels; any other number gives null.
  if (n < 1 || n > ryvdpr::kChannels) return nullptr;
  return ZelDevice::Make<RyvValve>(name, *this, n);
}

RyvPS* RyvDev::CreateRyvPS(const dstr& name, unsigned n, int kind) {
  // Only kinds 0 and 1 are accepted.
  if (n < 1 || n > ryvdpr::kChannels || (kind != 0 && kind != 1)) return nullptr;
  return ZelDevice::Make<RyvPS>(name, *this, n, kind);
}

RyvFS* RyvDev::CreateRyvFS(const dstr& name, unsigned n, ZelDevice* press, ZelDevice* delta) {
  // Both connected pressure devices are required.
  if (n < 1 || n > ryvdpr::kChannels || press == nullptr || delta == nullptr) return nullptr;
  return ZelDevice::Make<RyvFS>(name, *this, n, press, delta);
}

RyvReg* RyvDev::CreateRyvReg(const dstr& name, unsigned n, ZelDevice* valve, ZelDevice* actual) {
  // The valve must be a RyvValve; any other device, or a missing actual device, gives null.
  auto* v = dynamic_cast<RyvValve*>(valve);
  if (n < 1 || n > ryvdpr::kChannels || v == nullptr || actual == nullptr) return nullptr;
  return ZelDevice::Make<RyvReg>(name, *this, n, v, actual);
}
