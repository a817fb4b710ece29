// Mixers of two paint components: by flow shares and by volume pulses.
#include "Zel4/Dev/Actuators/mixer.h"

#include <algorithm>
#include <cmath>

#include "OS/clock.h"
#include "Zel4/Dev/zelcfgkeys.h"
#include "Zel4/Dev/zelelog.h"
#include "lib/core/sys/zel_assert.h"
#include "OS/locks.h"

namespace {

// The owner connection of a component; a call to it with peer 0 releases the component from this
// mixer.
constexpr int kOwnerConn = 1;
// Owner connection with the owner-request bit set: a claim whose peer number is the blocking flag
// bit the component answers on (0 gives the component up).
constexpr int kOwnerClaim = static_cast<int>(ZelDevice::ConnOwnerReq) | kOwnerConn;
// Stands for "no bound" from a component whose share is 0, so std::min takes the other component's
// limit; with ratio -1 (shareB 0) the range is maxA alone.
constexpr double kNoBound = 1e100;
// How close to -1 a ratio must be to mean "component A alone".
constexpr double kRatioTolerance = 1e-6;

// Mixer::SafeCast tells a mixer by the identity of this text.
const char kMixRatioName[] = "MixRatio";
// Where a mixer's out-of-range direct write is reported from.
const char kMixerSource[] = "Zel4\\Dev\\Mixer";

// Both meters must answer; if either read fails the result is false and value is not written.
bool ReadSum(ZelDevice* a, ZelDevice* b, int sig, double* value) {
  double x = 0.0, y = 0.0;
  if (!ZelDevice::ReadInput(a, sig, &x) || !ZelDevice::ReadInput(b, sig, &y)) return false;
  ZelDevice::PutValue(value, x + y);
  return true;
}

}  // namespace

// ================================================================ Mixer

Mixer::Mixer(const dstr& name, ZelDevice& compA, ZelDevice& compB)
    : Actuator(Shape{}, name, compA, 3, compA.SignalUnit(3), nullptr, kSignalLast, kParamLast) {
  // The range stays empty until the components are connected; RecomputeMax then sets it from their
  // maxima and the shares.
  SetRange(0.0, 0.0);
  // Dispatches to Mixer::SetConnection, so A becomes the actuator's output on signal 3 and B goes
  // through ConnectCompB.
  SetConnection(kConnCompA, &compA, kSigValue);
  SetConnection(kConnCompB, &compB, kSigValue);
}

// Only B is released here; A is the actuator's output and is released as such.
Mixer::~Mixer() {
  ZelDevice* b = CompB();
  if (b != &ZelDevice::DummyDevice) b->SetConnection(kOwnerConn, this, 0);
}

// A device counts as a mixer only when its MixRatio name is this very array (the pointers are
// compared, not the characters); dynamic_cast then confirms the type.
Mixer* Mixer::SafeCast(ZelDevice* dev) {
  if (dev == nullptr || dev->SignalName(kSigMixRatio) != kMixRatioName) return nullptr;
  return dynamic_cast<Mixer*>(dev);
}

// The pointer is copied under mmx so callers can call into B without holding the mixer's lock.
ZelDevice* Mixer::CompB() const {
  std::lock_guard<Mutex> g(mmx);
  return compB;
}

double Mixer::ShareA() const {
  std::lock_guard<Mutex> g(mmx);
  return shareA;
}

double Mixer::ShareB() const {
  std::lock_guard<Mutex> g(mmx);
  return shareB;
}

// Largest total flow at which neither component passes its own maximum: min(maxA/shareA,
// maxB/shareB). Example: maxA 600, maxB 300, ratio 3 (shareA 0.75, shareB 0.25) gives min(800,
// 1200) = 800.
void Mixer::RecomputeMax() {
  double m;
  {
    std::lock_guard<Mutex> g(mmx);
    const double byA = shareA > 0.0 ? maxA / shareA : kNoBound;
    const double byB = shareB > 0.0 ? maxB / shareB : kNoBound;
    m = std::min(byA, byB);
  }
  SetMinValue(0.0);
  // Observers hear about MaxVal (parameter 2) only when it actually moves.
  if (m == MaxValue()) return;
  SetMaxValue(m);
  NotifyParamChange(2, m);
}

// Only MaxVal reports from the two components are used, and they replace the actuator's curve
// mirroring; reports from any other device are ignored.
void Mixer::OnParamChanged(const ZelDevice* dev, int par, double value) {
  if (par != 2 || dev == nullptr) return;
  {
    std::lock_guard<Mutex> g(mmx);
    if (dev == compB) maxB = value;
    else if (dev == OutputDevice()) maxA = value;
    else return;
  }
  RecomputeMax();
}

// Plain range truncation, bypassing the actuator's curve-based one, since the mixer has no curve.
double Mixer::RangeTrunc(double value) { return ZelInOutDevice::RangeTrunc(value); }

// ---------------------------------------------------------------- connections

bool Mixer::SetConnection(int conn, ZelDevice* dev, int peerConn) {
  // A component link that would close a circle of devices is refused before anything changes.
  if ((conn == kConnCompA || conn == kConnCompB) && dev != nullptr && ClosesCircle(dev)) return false;
  if (conn == kConnCompA) {
    // Component A must be attached on its value signal and becomes the actuator's output on signal
    // 3.
    if (peerConn != kSigValue) return false;
    return ConnectOutput(dev, 3);
  }
  if (conn == kConnCompB) return ConnectCompB(dev, peerConn);
  return Actuator::SetConnection(conn, dev, peerConn);
}

// B must be an output device on signal 3 with the same unit as A's signal 3, and it must report
// its MaxVal; any failure leaves the old B in place.
bool Mixer::ConnectCompB(ZelDevice* dev, int sig) {
  if (sig != 3 || dev == nullptr || !is_output_device(dev)) return false;
  if (dev->SignalUnit(3) != OutputDevice()->SignalUnit(3)) return false;
  double mx = 0.0;
  if (!dev->GetParam(2, &mx)) return false;
  double was = 0.0;
  // The Connect state is remembered so it can be restored below. With Connect at 1,
  // WriteConnectBoth(true) finds the mixer disabled and claims both components again; with Connect
  // at 0 it returns at once.
  Read(kSigConnect, &was);
  ZelDevice* old = CompB();
  if (old != &ZelDevice::DummyDevice && old != dev) old->SetConnection(kOwnerConn, this, 0);
  // Disconnected before the swap, so no set point reaches a half-changed pair.
  Notify(true, kFlagDisconnected);
  {
    std::lock_guard<Mutex> g(mmx);
    compB = dev;
    maxB = mx;
  }
  RecomputeMax();
  Write(kSigConnect, was, 0);
  return true;
}

// Both component links report the value signal as their peer; A is the actuator's output device.
ZelDevice* Mixer::GetConnection(int conn, const char** name, int* peerConn) {
  if (conn == kConnCompA || conn == kConnCompB) {
    if (name != nullptr) *name = conn == kConnCompA ? "CompA" : "CompB";
    if (peerConn != nullptr) *peerConn = kSigValue;
    return conn == kConnCompA ? OutputDevice() : CompB();
  }
  return Actuator::GetConnection(conn, name, peerConn);
}

// Takes or gives up both components. Both blocking flags are set first and the disconnect flag
// follows want; each real component is then claimed with its flag bit (or released with 0). A flag
// is cleared here only for a missing A on a connect.
bool Mixer::WriteConnectBoth(bool want) {
  ZelDevice* a = OutputDevice();
  ZelDevice* b = CompB();
  const bool disabled = (Flags() & (1u << kFlagDisconnected)) != 0;
  const bool connected = !disabled && a != &ZelDevice::DummyDevice;
  // Nothing to do when the state already matches: connected needs a real A and no disconnect flag.
  if ((want && connected) || (!want && disabled)) return true;
  Notify(true, kFlagCompA);
  if (b != &ZelDevice::DummyDevice) Notify(true, kFlagCompB);
  Notify(!want, kFlagDisconnected);
  bool ok = true;
  if (a == &ZelDevice::DummyDevice) {
    if (want) Notify(false, kFlagCompA);
  } else if (!a->SetConnection(kOwnerClaim, this, want ? kFlagCompA : 0)) {
    ok = false;
  }
  if (b != &ZelDevice::DummyDevice && !b->SetConnection(kOwnerClaim, this, want ? kFlagCompB : 0)) ok = false;
  // A failed claim leaves the mixer disconnected; a failed release returns false but stays
  // disconnected.
  if (want && !ok) {
    Notify(true, kFlagDisconnected);
    return false;
  }
  return ok;
}

// ---------------------------------------------------------------- signals

bool Mixer::WriteBoth(int sig, double value, uint32_t time) {
  // B is written first, then A through the curve. If B fails, A is not touched. Example: Mean 300
  // at ratio 2 writes 100 to B and 200 to A.
  if (!CompB()->Write(sig, value * ShareB(), time)) return false;
  return WriteThroughCurve(sig, value * ShareA(), time);
}

// The sums of the two components; a write of Mean or Accu is split by the
// shares. Connect takes or gives up both components. The components'
// delays, the step response and ZeroOutput are not the mixer's.
const ZelDeviceTables& Mixer::ClassTables() {
  using M = Mixer;
  static constexpr ZelSignalSpec signals[] = {
      {kSigConnect, "Connect", kUnitBoolean, ZelAccess::ReadWrite,
       {nullptr, ZelWriteBy<M, [](M& m, double v) { return m.WriteConnectBoth(v != 0.0); }>}},
      {kSigValue, "Value", kUnitByRule, ZelAccess::ReadWrite},
      {kSigMean, "Mean", kUnitByRule, ZelAccess::ReadCommand,
       {ZelGetBy<M, [](const M& m, double* v) { return ReadSum(m.OutputDevice(), m.CompB(), kSigMean, v); }>,
        ZelWriteBy<M, [](M& m, double v, uint32_t t) { return m.WriteBoth(kSigMean, v, t); }>}},
      {kSigAccu, "Accu", kUnitByRule, ZelAccess::ReadCommand,
       {ZelGetBy<M, [](const M& m, double* v) { return ReadSum(m.OutputDevice(), m.CompB(), kSigAccu, v); }>,
        ZelWriteBy<M, [](M& m, double v, uint32_t t) { return m.WriteBoth(kSigAccu, v, t); }>}},
      {kSigActual, "Actual", kUnitOfValue, ZelAccess::Read,
       {ZelGetBy<M, [](const M& m, double* v) { return ReadSum(m.OutputDevice(), m.CompB(), kSigActual, v); }>}},
      // -1: component A alone.
      {kSigMixRatio, kMixRatioName, kUnitRealNumber, ZelAccess::ReadWrite,
       {ZelGetBy<M, [](const M& m) {
          // shareB 0 means component A alone and reads as -1; otherwise the ratio is rebuilt from
          // the shares.
          std::lock_guard<Mutex> g(m.mmx);
          return m.shareB == 0.0 ? -1.0 : m.shareA / m.shareB;
        }>,
        ZelWriteBy<M, [](M& m, double v) {
          // NaN or infinite ratios are refused and leave the shares unchanged.
          if (!std::isfinite(v)) return false;
          {
            std::lock_guard<Mutex> g(m.mmx);
            // Any negative ratio means A alone (shareA 1). Example: v 3 gives shareA 0.75 and
            // shareB 0.25, which reads back as 3. v 0 gives shareA 0, which is B alone.
            m.shareA = v < 0.0 ? 1.0 : v / (v + 1.0);
            m.shareB = 1.0 - m.shareA;
          }
          m.RecomputeMax();
          return true;
        }>}},
      // A to B from the components' actual values (their set points where
      // they have none); -1 while B gives nothing.
      {kSigMixActual, "MixActual", kUnitRealNumber, ZelAccess::Read,
       {ZelGetBy<M, [](const M& m) {
          ZelDevice* a = m.OutputDevice();
          ZelDevice* b = m.CompB();
          double x = 0.0, y = 0.0;
          // Each component's Actual is used, or its Value when it has none. The result is -1 when
          // a read fails, with A alone, or when B is not above 0.01 (this also catches NaN).
          const bool ok = (ZelDevice::ReadInput(a, kSigActual, &x) || ZelDevice::ReadInput(a, kSigValue, &x)) &&
                          (ZelDevice::ReadInput(b, kSigActual, &y) || ZelDevice::ReadInput(b, kSigValue, &y));
          return !ok || m.ShareB() == 0.0 || !(y > 0.01) ? -1.0 : x / y;
        }>}},
  };
  // The range is worked out from the components' maxima and the ratio; a
  // written limit goes to component A (the actuator's rows).
  static constexpr ZelParamSpec params[] = {
      {kParMinVal, "MinVal", kUnitOfValue, 0.0, 0.0, 0.0, ZelRange::ByRule, ZelAccess::ReadCommand},
      {kParMaxVal, "MaxVal", kUnitOfValue, 0.0, 0.0, 0.0, ZelRange::ByRule, ZelAccess::ReadCommand},
      {kParDelayUp, "DelayUp", kUnitMs, 0.0, 0.0, 0.0, ZelRange::None, ZelAccess::ReadWrite, ZelNoParam},
      {kParDelayDown, "DelayDown", kUnitMs, 0.0, 0.0, 0.0, ZelRange::None, ZelAccess::ReadWrite, ZelNoParam},
      {kParLinearDelay, "LinearDelay", kUnitBoolean, 0.0, 0.0, 0.0, ZelRange::None, ZelAccess::ReadWrite,
       ZelNoParam},
      // Taken (the actuator's), never read.
      {kParZeroOutput, "ZeroOutput", kUnitByRule, 0.0, 0.0, 0.0, ZelRange::ByRule, ZelAccess::ReadWrite,
       {&ZelNoGet, nullptr}},
      {kParStepResponse, "StepResponse", kUnitPercent, 0.0, 0.0, 0.0, ZelRange::None, ZelAccess::ReadWrite,
       ZelNoParam},
  };
  // Rows not listed here are looked up in the actuator's tables.
  static const ZelDeviceTables tables{signals, params, &Actuator::ClassTables()};
  return tables;
}

// The sum of the components' set points (for both 3 and 100).
bool Mixer::Read(int sig, double* value) const {
  // Both the set point and its alias read as A's set point plus B's.
  if (sig == kSigValue || sig == kSigValueAlias) return ReadSum(OutputDevice(), CompB(), kSigValue, value);
  return Actuator::Read(sig, value);
}

// ---------------------------------------------------------------- set points

void Mixer::TrigSet(double value, uint32_t time) {
  // A's share is written first. If A refuses, B is never written. If B refuses, A is stopped at
  // once. Either refusal is recorded, and the mirror then receives 0 instead of the value.
  ZelDevice* a = OutputDevice();
  ZelDevice* b = CompB();
  double passed = value;
  if (!a->TrigWrite(value * ShareA(), time)) {
    passed = 0.0;
    ZelClampNote::RecordRefusal(this, "component A refused its share");
  } else if (!b->TrigWrite(value * ShareB(), time)) {
    // Never one component alone: A stops too.
    a->DirectWrite(0.0);
    passed = 0.0;
    ZelClampNote::RecordRefusal(this, "component B refused its share");
  }
  // A mirror device, when present, receives the total that went out, or 0 after a refusal.
  if (ZelDevice* m = Mirror()) m->TrigWrite(passed, time);
}

void Mixer::DirectWrite(double value) {
  const double lo = MinValue();
  const double hi = MaxValue();
  // The range may have moved since the value was checked: report it, keep
  // the value inside and go on.
  if (!(value >= lo)) _CheckFailed(kMixerSource, __LINE__, "value >= mMinVal");
  // An out-of-range value is reported but still processed; it is not a return.
  if (!(value <= hi)) _CheckFailed(kMixerSource, __LINE__, "value <= mMaxVal");
  // NaN becomes 0, then the value is clamped to 0..max(hi, 0). The floor is 0, not MinVal, and
  // max() keeps std::clamp's bounds ordered even when hi is negative.
  if (std::isnan(value)) value = 0.0;
  value = std::clamp(value, 0.0, std::max(hi, 0.0));
  // A disabled or disconnected mixer only records the refusal.
  if (!PutsSetPoints()) {
    ZelClampNote::RecordRefusal(this, "the device is disabled");
    return;
  }
  // Through the components' own checks, as the timed write: a refused
  // share stops both.
  if (!OutputDevice()->DirectSet(value * ShareA())) {
    ZelClampNote::RecordRefusal(this, "component A refused its share");
    return;
  }
  if (!CompB()->DirectSet(value * ShareB())) {
    OutputDevice()->DirectWrite(0.0);
    ZelClampNote::RecordRefusal(this, "component B refused its share");
    return;
  }
  if (ZelDevice* m = Mirror()) m->DirectWrite(value);
}

// ---------------------------------------------------------------- parameters

bool Mixer::DefParam(int par, double* def, double* min, double* max) const {
  // Parameters without a range (the delays, LinearDelay, StepResponse) have no default, so they
  // are not dumped.
  const ZelParamSpec* spec = Tables().FindParam(par);
  if (spec != nullptr && spec->range == ZelRange::None) return false;
  if (!Actuator::DefParam(par, def, min, max)) return false;
  // A mixer's own MinVal is always 0 (a written one goes to component A):
  // that is its default, so a dump does not write it back onto A.
  if (par == kParMinVal && def != nullptr) *def = 0.0;
  return true;
}

// ================================================================ PulseMixer

PulseMixer::PulseMixer(const dstr& name, ZelDevice* a, ZelDevice& b, ZelDevice& actA, ZelDevice& actB)
    : ZelInOutDevice(name, false, kSignalLast, kParamLast) {
  // Starts disconnected, so links can be made without claiming anything. A failed link raises a
  // blocking flag, and the Connect write then claims both valves.
  Notify(true, kFlagDisconnected);
  if (!SetConnection(kConnActualA, &actA, kSigValue)) Notify(true, kConnActualA);
  if (!SetConnection(kConnActualB, &actB, kSigValue)) Notify(true, kConnActualB);
  if (!SetConnection(kConnCompA, a, kSigValue)) Notify(true, kFlagCompA);
  if (!SetConnection(kConnCompB, &b, kSigValue)) Notify(true, kFlagCompB);
  // Goes through PulseMixer::Write and the Connect row, which calls WriteConnect(true).
  Write(kSigConnect, 1.0, 0);
  EnableMonitor(true);
  // Setting the volume also runs MixHasChanged, which sets the first goals from the meters.
  SetParam(kParMixVolume, 100.0);
}

PulseMixer::~PulseMixer() {
  // Monitoring stops first, so DoMixing cannot drive valves that are being released.
  EnableMonitor(false);
  for (int c : {kConnCompA, kConnCompB}) {
    ZelDevice* d = Device(c);
    if (d != &ZelDevice::DummyDevice) d->SetConnection(kOwnerConn, this, 0);
  }
}

// Pointers are copied under pmx; an unknown connection number gives null.
ZelDevice* PulseMixer::Device(int conn) const {
  std::lock_guard<Mutex> g(pmx);
  switch (conn) {
    case kConnActualA: return actualA;
    case kConnActualB: return actualB;
    case kConnCompA: return compA;
    case kConnCompB: return compB;
    default: return nullptr;
  }
}

bool PulseMixer::DosingA() const {
  std::lock_guard<Mutex> g(pmx);
  return dosingA;
}

bool PulseMixer::SetConnection(int conn, ZelDevice* dev, int peerConn) {
  if (conn >= kConnActualA && conn <= kConnCompB && dev != nullptr && ClosesCircle(dev)) return false;
  if (conn == kConnActualA || conn == kConnActualB) {
    if (peerConn != kSigValue) return false;
    // A cleared meter link becomes DummyDevice and is neither claimed nor released.
    if (dev == nullptr) dev = &ZelDevice::DummyDevice;
    std::lock_guard<Mutex> g(pmx);
    (conn == kConnActualA ? actualA : actualB) = dev;
    return true;
  }
  if (conn == kConnCompA || conn == kConnCompB) {
    // Valves must be output devices attached on their value signal.
    if (peerConn != kSigValue || !is_output_device(dev)) return false;
    ZelDevice* old = Device(conn);
    if (old == dev) return true;
    if (old != &ZelDevice::DummyDevice) old->SetConnection(kOwnerConn, this, 0);
    {
      std::lock_guard<Mutex> g(pmx);
      (conn == kConnCompA ? compA : compB) = dev;
    }
    // A valve changed while connected is taken at once.
    const int flag = conn == kConnCompA ? kFlagCompA : kFlagCompB;
    // A refused claim only raises that valve's blocking flag; the link is still kept and true is
    // returned.
    if (Connected() && dev != &ZelDevice::DummyDevice && !dev->SetConnection(kOwnerClaim, this, flag))
      Notify(true, flag);
    return true;
  }
  return ZelInOutDevice::SetConnection(conn, dev, peerConn);
}

ZelDevice* PulseMixer::GetConnection(int conn, const char** name, int* peerConn) {
  const char* n = nullptr;
  switch (conn) {
    case kConnActualA: n = "ActualA"; break;
    case kConnActualB: n = "ActualB"; break;
    case kConnCompA: n = "CompA"; break;
    case kConnCompB: n = "CompB"; break;
    default: return ZelInOutDevice::GetConnection(conn, name, peerConn);
  }
  if (name != nullptr) *name = n;
  if (peerConn != nullptr) *peerConn = kSigValue;
  return Device(conn);
}

// Both meters' accumulated volumes; false if either cannot be read.
bool PulseMixer::ReadAccu(double* a, double* b) const {
  return ZelDevice::ReadInput(Device(kConnActualA), kSigAccu, a) &&
         ZelDevice::ReadInput(Device(kConnActualB), kSigAccu, b);
}

bool PulseMixer::ReadMeters(int sig, double* value) const {
  return ReadSum(Device(kConnActualA), Device(kConnActualB), sig, value);
}

// Same scheme as the mixer's Connect, except that both valve flags are always raised first.
bool PulseMixer::WriteConnect(bool want) {
  if (want == Connected()) return true;
  ZelDevice* a = Device(kConnCompA);
  ZelDevice* b = Device(kConnCompB);
  Notify(true, kFlagCompA);
  Notify(true, kFlagCompB);
  Notify(!want, kFlagDisconnected);
  bool ok = true;
  for (auto [dev, flag] : {std::pair{a, kFlagCompA}, std::pair{b, kFlagCompB}}) {
    if (dev == &ZelDevice::DummyDevice) {
      if (want) Notify(false, flag);
    } else if (!dev->SetConnection(kOwnerClaim, this, want ? flag : 0)) {
      ok = false;
    }
  }
  if (want && !ok) {
    Notify(true, kFlagDisconnected);
    return false;
  }
  return ok;
}

// Flows of both meters together, in ml/min. A write of "Accu" (any value)
// zeroes both meters and starts the mix afresh. Below 0 only a ratio of -1
// (component A alone) has a meaning: any other negative ratio would move
// the goals backwards. "MixActualRaw" is the ratio over the last two goal
// switches, "MixActual" the one over the last update period; -1 while
// unknown. "MinVal" is 0, "MaxVal" the meters' together.
const ZelDeviceTables& PulseMixer::ClassTables() {
  using P = PulseMixer;
  static constexpr ZelSignalSpec signals[] = {
      {kSigConnect, "Connect", kUnitBoolean, ZelAccess::ReadWrite,
       {ZelCall<&P::Connected>::Get, ZelWriteBy<P, [](P& p, double v) { return p.WriteConnect(v != 0.0); }>}},
      {kSigValue, "Value", kUnitMlPerMin, ZelAccess::ReadWrite,
       {ZelGetBy<P, [](const P& p, double* v) { return p.ReadMeters(kSigValue, v); }>}},
      {kSigMean, "Mean", kUnitMlPerMin, ZelAccess::Read,
       {ZelGetBy<P, [](const P& p, double* v) { return p.ReadMeters(kSigMean, v); }>}},
      {kSigAccu, "Accu", Accumulated(kUnitMlPerMin), ZelAccess::ReadCommand,
       {ZelGetBy<P, [](const P& p, double* v) { return p.ReadMeters(kSigAccu, v); }>,
        ZelWriteBy<P, [](P& p, double, uint32_t t) {
          // Both meters are zeroed whatever value was written. haveLast is cleared so the drop is
          // not taken as a meter jump; goals are rebuilt from the new readings.
          const bool wa = p.Device(kConnActualA)->Write(kSigAccu, 0.0, t);
          const bool wb = p.Device(kConnActualB)->Write(kSigAccu, 0.0, t);
          {
            std::lock_guard<Mutex> g(p.pmx);
            p.goalA = p.goalB = 0.0;
            p.haveLast = false;
          }
          p.MixHasChanged();
          return wa && wb;
        }>}},
      {kSigMixRatio, "MixRatio", kUnitRealNumber, ZelAccess::ReadWrite,
       {ZelLockedField<&P::ratio, &P::pmx>::Get, ZelWriteBy<P, [](P& p, double v) {
          if (!std::isfinite(v)) return false;
          // Among negative ratios only -1 within 1e-6 is accepted and stored as exactly -1.
          // Example: -1.0000005 is accepted, -0.5 is refused.
          if (v < 0.0 && (std::fabs(v + 1.0) > kRatioTolerance)) return false;
          {
            std::lock_guard<Mutex> g(p.pmx);
            p.ratio = v < 0.0 ? -1.0 : v;
          }
          p.MixHasChanged();
          return true;
        }>}},
      {kSigMixActualRaw, "MixActualRaw", kUnitRealNumber, ZelAccess::Read,
       {ZelGetBy<P, [](const P& p, double* v) {
          double a = 0.0, b = 0.0;
          if (!p.ReadAccu(&a, &b)) return false;
          std::lock_guard<Mutex> g(p.pmx);
          double r = -1.0;
          // Ratio since the oldest stored goal switch, needing at least 0.1 of B. Example: switch
          // at A 1000 and B 500, now A 1150 and B 600, gives 150/100 = 1.5.
          if ((p.history > 0) && (b - p.histB[0] >= 0.1)) r = (a - p.histA[0]) / (b - p.histB[0]);
          PutValue(v, r);
          return true;
        }>}},
      {kSigMixActual, "MixActual", kUnitRealNumber, ZelAccess::Read,
       ZelLockedField<&P::mixActual, &P::pmx>::ReadOnly},
  };
  static constexpr ZelParamSpec params[] = {
      {kParMinVal, "MinVal", kUnitMlPerMin, 0.0, 0.0, 0.0, ZelRange::None, ZelAccess::ReadWrite,
       {ZelGetBy<P, [](const P&) { return 0.0; }>}},
      {kParMaxVal, "MaxVal", kUnitMlPerMin, 0.0, 0.0, 0.0, ZelRange::None, ZelAccess::ReadWrite,
       {ZelGetBy<P, [](const P& p, double* v) {
          // MaxVal is the sum of the two meters' MaxVal, or 0 with false when either cannot be
          // read.
          double a = 0.0, b = 0.0;
          const bool ok = p.Device(kConnActualA)->GetParam(kParMaxVal, &a) &&
                          p.Device(kConnActualB)->GetParam(kParMaxVal, &b);
          PutValue(v, ok ? a + b : 0.0);
          return ok;
        }>}},
      {kParMixVolume, "MixVolume", Accumulated(kUnitMlPerMin), 100.0, 1.0, 10000.0, ZelRange::Fixed,
       ZelAccess::ReadWrite,
       {ZelLockedField<&P::volume, &P::pmx>::Get, ZelSetBy<P, [](P& p, double v) {
          // A new volume re-plans the goals at once.
          ZelLockedField<&P::volume, &P::pmx>::Set(p, v);
          p.MixHasChanged();
        }>},
       nullptr, true},
      {kParMixUpdateRate, "MixUpdateRate", kUnitInteger, 1.0, 1.0, 100.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       ZelLockedField<&P::updateRate, &P::pmx>::Param,
       nullptr, true},
  };
  // Unlisted rows fall back to the plain in/out device, not to the actuator.
  static const ZelDeviceTables tables{signals, params, &ZelInOutDevice::ClassTables()};
  return tables;
}

// Disabling closes the valves as well.
bool PulseMixer::Write(int sig, double value, uint32_t time) {
  // The write goes to the base first; disabling then also closes both valves.
  const bool ok = ZelInOutDevice::Write(sig, value, time);
  if (sig == kSigEnable && value == 0.0) CloseValvesIfConnected();
  return ok;
}

// ---------------------------------------------------------------- mixing

void PulseMixer::DirectWrite(double value) {
  // Only 0 does anything here (AdmitSetPoint refuses every other value); it closes the valves.
  if (value == 0.0) CloseValvesIfConnected();
}

bool PulseMixer::AdmitSetPoint(double value, double* v) {
  if (value != 0.0) {
    ZelClampNote::RecordRefusal(this, "the mixer takes no set point (0 closes its valves)");
    return false;
  }
  return ZelInOutDevice::AdmitSetPoint(value, v);
}

void PulseMixer::CloseValvesIfConnected() {
  if (!Connected()) return;
  // Both valves receive a timed 0 with the current clock time, and only while connected.
  const uint32_t now = linuxHlpClockMs();
  Device(kConnCompA)->TrigWrite(0.0, now);
  Device(kConnCompB)->TrigWrite(0.0, now);
}

void PulseMixer::MixHasChanged() {
  double r;
  {
    std::lock_guard<Mutex> g(pmx);
    r = ratio;
    // Ratio 0 and ratio -1 hold a fixed valve state with no dosing: -1 keeps A open, 0 keeps B
    // open (DoMixing opens B whenever dosingA is false).
    if (r == 0.0 || r == -1.0) {
      hold = true;
      dosingA = r == -1.0;
      history = 0;
      mixActual = -1.0;
      return;
    }
  }
  double a = 0.0, b = 0.0;
  // Without both meter readings the goals stay as they were and an error is logged.
  if (!ReadAccu(&a, &b)) {
    ZelElog::Send(ZelElog::Error, ZelElog::SelfBlocked, this, 5);
    return;
  }
  std::lock_guard<Mutex> g(pmx);
  // A's part of each volume. Example: ratio 3 and volume 100 give portionA 75, so the goals are
  // a+75 and b+25, with A dosed first.
  portionA = r * volume / (r + 1.0);
  goalA = a + portionA;
  goalB = b + (volume - portionA);
  dosingA = true;
  hold = false;
  history = 0;
  mixActual = -1.0;
  updA = a;
  updB = b;
  // Position inside the current update period of updateRate × volume; DoMixing detects the
  // period's end when this wraps.
  lastM = std::fmod(a + b, updateRate * volume);
}

void PulseMixer::MonitorState() {
  // Runs only while connected and enabled; the mirror receives the sum of the meters' flows.
  if (!Connected() || !IsEnabled()) return;
  if (ZelDevice* m = Mirror()) {
    double v = 0.0;
    if (Read(3, &v)) m->DirectWrite(v);
  }
  DoMixing();
}

void PulseMixer::DoMixing() {
  double a = 0.0, b = 0.0;
  if (!ReadAccu(&a, &b)) return;
  ZelDevice* overshoot = nullptr;
  bool openA;
  ZelDevice* valveA;
  ZelDevice* valveB;
  {
    std::lock_guard<Mutex> g(pmx);
    valveA = compA;
    valveB = compB;
    if (haveLast) {
      // A meter that jumped by more than half a volume was reset: its goal
      // moves with it instead of dosing the jump.
      if (std::fabs(a - lastA) > volume / 2.0) {
        goalA += a - lastA;
        history = 0;
      }
      if (std::fabs(b - lastB) > volume / 2.0) {
        goalB += b - lastB;
        history = 0;
      }
    }
    const double m = std::fmod(a + b, updateRate * volume);
    // A wrap means a period boundary was crossed. Example: updateRate 1 and volume 100, with A+B
    // going from 195 to 203, takes m from 95 to 3, and mixActual is measured since the last
    // boundary.
    if (m < lastM) {
      mixActual = b == updB ? -1.0 : (a - updA) / (b - updB);
      updA = a;
      updB = b;
    }
    lastM = m;
    lastA = a;
    lastB = b;
    haveLast = true;
    if (!hold) {
      if (dosingA) {
        // A is dosed until its goal is reached, then B. If B is already past its goal at that
        // switch, B's meter is reported as overshooting.
        if (a >= goalA) {
          dosingA = false;
          if (b >= goalB) overshoot = actualB;
        }
      } else if (b >= goalB) {
        // Once B reaches its goal, the next portion is added to both goals. A meter already past
        // its new goal is reported.
        dosingA = true;
        goalA += portionA;
        goalB += volume - portionA;
        if (a >= goalA) overshoot = actualA;
        // The history keeps the two latest goal switches; the older one serves as the base for
        // MixActualRaw.
        if (history == 2) {
          histA[0] = histA[1];
          histB[0] = histB[1];
          history = 1;
        }
        histA[history] = a;
        histB[history] = b;
        ++history;
      }
    }
    openA = dosingA;
  }
  if (overshoot != nullptr) ZelElog::Send(ZelElog::Error, ZelElog::StatusFault1, overshoot, 5);
  const uint32_t now = linuxHlpClockMs();
  // Exactly one valve is open, and both are written on every pass, outside the lock.
  valveA->TrigWrite(openA ? 1.0 : 0.0, now);
  valveB->TrigWrite(openA ? 0.0 : 1.0, now);
}

// ================================================================ keywords

template <>
const char* const CfgType<Mixer>::TypeName = "MIXER";

namespace {
// Both components are required; the lambdas supply the values written back.
constexpr ZelCfgAttr<Mixer> kMixerAttrs[] = {
    {"use_compa", ZelCfgKind::Device, [](const Mixer& m) { return ZelCfgValue::Of(m.OutputDevice()); }},
    {"use_compb", ZelCfgKind::Device, [](const Mixer& m) { return ZelCfgValue::Of(m.CompB()); }},
};
}  // namespace

// No mixer is made when the name or a required device is missing.
template <>
Mixer* CfgType<Mixer>::Create() const {
  dstr name;
  if (!ZelCfgNewName(*this, &name)) return nullptr;
  std::array<ZelCfgValue, std::size(kMixerAttrs)> v;
  if (!ZelCfgReadAttrs(*this, kMixerAttrs, &v)) return nullptr;
  return ZelDevice::Make<Mixer>(name, *v[0].dev, *v[1].dev);
}

template <>
bool CfgType<Mixer>::Recall(Mixer* obj) const {
  ZelCfgRecallAttrs(*this, kMixerAttrs, *obj);
  return true;
}

template <>
const char* const CfgType<PulseMixer>::TypeName = "PULSEMIXER";

namespace {
ZelCfgValue PulseDevice(const PulseMixer& m, int conn) { return ZelCfgValue::Of(m.Device(conn)); }

// use_compa is optional, so its device may be null and is passed on as a pointer; the other three
// are dereferenced.
constexpr ZelCfgAttr<PulseMixer> kPulseAttrs[] = {
    {"use_compa", ZelCfgKind::OptDevice, [](const PulseMixer& m) { return PulseDevice(m, PulseMixer::kConnCompA); }},
    {"use_compb", ZelCfgKind::Device, [](const PulseMixer& m) { return PulseDevice(m, PulseMixer::kConnCompB); }},
    {"use_compa_actual", ZelCfgKind::Device,
     [](const PulseMixer& m) { return PulseDevice(m, PulseMixer::kConnActualA); }},
    {"use_compb_actual", ZelCfgKind::Device,
     [](const PulseMixer& m) { return PulseDevice(m, PulseMixer::kConnActualB); }},
};
}  // namespace

template <>
PulseMixer* CfgType<PulseMixer>::Create() const {
  dstr name;
  if (!ZelCfgNewName(*this, &name)) return nullptr;
  std::array<ZelCfgValue, std::size(kPulseAttrs)> v;
  if (!ZelCfgReadAttrs(*this, kPulseAttrs, &v)) return nullptr;
  return ZelDevice::Make<PulseMixer>(name, v[0].dev, *v[1].dev, *v[2].dev, *v[3].dev);
}

// Writes back the four device references and always reports success.
template <>
bool CfgType<PulseMixer>::Recall(PulseMixer* obj) const {
  ZelCfgRecallAttrs(*this, kPulseAttrs, *obj);
  return true;
}
