// The actuator: set point through a transfer curve onto another device.
#include "Zel4/Dev/Actuators/actuator.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "OS/clock.h"
#include "Zel4/Dev/zelcfgkeys.h"
#include "Zel4/Dev/zelunit.h"
#include "Zel4/Sup/linkcfg.h"
#include "OS/locks.h"

namespace {

// Peer connection number the actuator uses on its output and actual device: it passes peer 0 when
// it leaves a device and kSigTransition when an actual device is to feed the learner.
constexpr int kOwnerConn = 1;
// The base's owner-request bit combined with kOwnerConn; WriteConnect sends it to the output with
// kFlagOutput to claim the output and with 0 to let it go.
constexpr int kOwnerClaim = static_cast<int>(ZelDevice::ConnOwnerReq) | kOwnerConn;
// A connection number that SetConnection accepts only while the output is on signal 3 and the
// curve is coherent.
constexpr int kMirrorConn = static_cast<int>(ZelDevice::ConnSide) | 3;
// Stands for an open limit: it is the fallback when the output has no MinVal or MaxVal, and it is
// the range set for outputs on other signals.
constexpr double kHuge = 1e100;
// How far a limit is moved inward when the curve does not map its inverse back exactly; see
// OnParamChanged.
constexpr double kLimitNudge = 0.001;
// Why a set point did not land when the output did not take its value.
constexpr const char* kOutputRefused = "the output refused the value";

// The connection names; SafeCast tells an actuator by the identity of this
// text.
const char kOutputName[] = "Output";
// The name GetConnection reports for the actual connection.
const char kActualName[] = "Actual";

// Accepts units 1 to 205 inclusive; ConnectOutput and Create use it to decide whether the unit
// held must be taken from the output signal instead.
bool UnitInRange(ZelUnit u) { return u >= 1 && u <= 205; }

// Gives the device's parameter only when dev is non-null and GetParam succeeds; otherwise it gives
// the fallback, whatever GetParam left in v.
double ParamOr(ZelDevice* dev, int par, double fallback) {
  double v = 0.0;
  return dev != nullptr && dev->GetParam(par, &v) ? v : fallback;
}

}  // namespace

// ---------------------------------------------------------------- construction

Actuator::Actuator(const dstr& name, ZelDevice& out, int outSig, ZelDevice& act, ZelCurve* crv, int signals,
                   int params)
    : Actuator(Shape{}, name, out, outSig, act.SignalUnit(3), crv, signals, params) {
  // The unit here is the actual device's signal 3 unit. Init runs in the body, after the delegated
  // constructor has set curve and unit, so ConnectOutput already sees them and the actual device.
  Init(out, outSig, &act);
}

// Without an actual device the unit is given outright and no learner can be built.
Actuator::Actuator(const dstr& name, ZelDevice& out, int outSig, ZelUnit u, ZelCurve* crv, int signals,
                   int params)
    : Actuator(Shape{}, name, out, outSig, u, crv, signals, params) {
  Init(out, outSig, nullptr);
}

// Shared target constructor: it sets up the base, the curve (DummyCurve stands in for null, so
// curve is never null) and the unit. Init, called by each outer constructor, does the connecting.
Actuator::Actuator(Shape, const dstr& name, ZelDevice&, int, ZelUnit u, ZelCurve* crv, int signals,
                   int params)
    : ZelInOutDevice(name, false, signals, params),
      curve(crv != nullptr ? crv : &ZelCurve::DummyCurve),
      unit(u) {
  // Only a real curve is watched. The context is the handle rather than this, so that CurveChanged
  // can tell whether the device still exists.
  if (curve != &ZelCurve::DummyCurve)
    ZelCurve::Subcribe(&Actuator::CurveChanged, reinterpret_cast<void*>(static_cast<uintptr_t>(Handle())));
}

// actual is stored before the output is connected, because ConnectOutput builds a learner only
// when an actual device is already present.
void Actuator::Init(ZelDevice& out, int outSig, ZelDevice* act) {
  if (act != nullptr) {
    std::lock_guard<Mutex> g(mx);
    actual = act;
  }
  SetConnection(kConnOutput, &out, outSig);
}

// Works on one snapshot of the links. The learner is disabled, and its slots are detached only
// while it still belongs to this actuator. The actual device is released only when a learner
// existed, and the output only when it is a real device on signal 3.
Actuator::~Actuator() {
  const Links links = Snap();
  ZelDevice* out = links.output;
  ZelDevice* act = links.actual;
  int sig = links.outSignal;
  DynTrig* learner = links.learner;
  if (learner != nullptr) {
    learner->Enable(false);
    if (learner->Owner() == this) learner->DetachSlots();
    if (act != nullptr) act->SetConnection(kOwnerConn, this, 0);
  }
  if (sig == 3 && out != &ZelDevice::DummyDevice) out->SetConnection(kOwnerConn, this, 0);
}

// dynamic_cast drops devices of other types. The range is recomputed only when the changed curve
// is this actuator's own; GetCurve gives null for the dummy curve, so that curve never matches.
void Actuator::CurveChanged(const ZelCurve& c, void* context, int) {
  // The context is the device's handle: a destroyed actuator is not found.
  ZelDevice* dev = ZelDevice::FromHandle(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context)));
  Actuator* a = dynamic_cast<Actuator*>(dev);
  if (a != nullptr && a->GetCurve() == &c) a->RangeChange();
}

// ---------------------------------------------------------------- accessors

ZelCurve* Actuator::GetCurve() const {
  // Hides DummyCurve behind null, so that callers such as the config's "use_curve" see no curve.
  std::lock_guard<Mutex> g(mx);
  return curve == &ZelCurve::DummyCurve ? nullptr : curve;
}

// Each accessor takes mx, so its answer is consistent with ConnectOutput and ConnectActual, which
// change the links under the same lock.
ZelDevice* Actuator::OutputDevice() const {
  std::lock_guard<Mutex> g(mx);
  return output;
}

int Actuator::OutputSignal() const {
  std::lock_guard<Mutex> g(mx);
  return outSignal;
}

ZelDevice* Actuator::ActualDevice() const {
  std::lock_guard<Mutex> g(mx);
  return actual;
}

ZelUnit Actuator::Unit() const {
  std::lock_guard<Mutex> g(mx);
  return unit;
}

// kOutputName lives only in this file and is handed out only by Actuator::GetConnection, so the
// pointer comparison passes only actuators before the dynamic_cast.
Actuator* Actuator::SafeCast(const ZelDevice* dev) {
  if (dev == nullptr) return nullptr;
  const char* name = nullptr;
  const_cast<ZelDevice*>(dev)->GetConnection(kConnOutput, &name, nullptr);
  if (name != kOutputName) return nullptr;
  return dynamic_cast<Actuator*>(const_cast<ZelDevice*>(dev));
}

// True only when a learner exists, this actuator still owns it, and its UpdateCache succeeds.
bool Actuator::SaveDynDelay() const {
  const Links links = Snap();
  DynTrig* learner = links.learner;
  // The learner may have passed to another actuator on the same output.
  return learner != nullptr && learner->Owner() == this && learner->UpdateCache();
}

// A range of exactly 0 to 1 is treated as an on/off output: ZeroOutput and StepResponse then do
// not read.
bool Actuator::RangeIsUnitWidth() const { return MinValue() == 0.0 && MaxValue() == 1.0; }

// A set point of 0 skips the curve and maps to zeroOutput. Example: with zeroOutput 4, 0 gives 4,
// while 0.5 gives curve->LookUp(0.5).
double Actuator::ToOutput(double value) const {
  std::lock_guard<Mutex> g(mx);
  return value == 0.0 ? zeroOutput : curve->LookUp(value);
}

// ---------------------------------------------------------------- connections

bool Actuator::SetConnection(int conn, ZelDevice* dev, int peerConn) {
  // The output and actual connections are refused if the device would close a circle back to this
  // actuator. The mirror is checked here and then connected by the base like any other connection.
  if ((conn == kConnOutput || conn == kConnActual) && dev != nullptr && ClosesCircle(dev)) return false;
  if (conn == kConnOutput) return ConnectOutput(dev, peerConn);
  if (conn == kConnActual) return ConnectActual(dev, peerConn);
  if (conn == kMirrorConn) {
    bool coherent;
    int sig;
    {
      std::lock_guard<Mutex> g(mx);
      coherent = curve->IsCoherent();
      sig = outSignal;
    }
    if (sig != 3 || !coherent) return false;
  }
  return ZelInOutDevice::SetConnection(conn, dev, peerConn);
}

// Null becomes DummyDevice. A real device on signal 3 must pass is_output_device. On any other
// signal it is probed with a write of 0, which reaches the device, and it is refused if that write
// fails.
bool Actuator::ConnectOutput(ZelDevice* dev, int sig) {
  if (dev == nullptr) dev = &ZelDevice::DummyDevice;
  if (dev != &ZelDevice::DummyDevice) {
    if (sig == 3) {
      if (!is_output_device(dev)) return false;
    } else if (!dev->Write(sig, 0.0, 0)) {
      return false;
    }
  }
  const Links links = Snap();
  ZelDevice* old = links.output;
  int oldSig = links.outSignal;
  DynTrig* learner = links.learner;
  // Leaving a signal 3 output: writes are blocked and the actuator is marked disconnected before
  // and after its ownership on the old output is dropped, and the learner tied to that output is
  // disabled.
  if (oldSig == 3) {
    Notify(true, kFlagOutput);
    old->SetConnection(kOwnerConn, this, 0);
    Notify(true, kFlagDisconnected);
    if (learner != nullptr) learner->Enable(false);
  }
  ZelDevice* act;
  {
    std::lock_guard<Mutex> g(mx);
    output = dev;
    outSignal = sig;
    // A unit already in range survives a reconnect; only an out-of-range one is taken from the new
    // output signal.
    if (!UnitInRange(unit)) unit = dev->SignalUnit(sig);
    act = actual;
  }
  // On another signal there is no owner claim, learner or curve range, so the range opens to
  // ±kHuge and both blocking flags are cleared.
  if (sig != 3) {
    SetRange(-kHuge, kHuge);
    // No owner connection on another signal: nothing of the old output's
    // ownership may keep blocking the writes.
    Notify(false, kFlagDisconnected);
    Notify(false, kFlagOutput);
    return true;
  }
  // A learner is built only for an on/off unit with an actual device. The two filter slots are
  // made once and reused across reconnects, and the actual device is registered so that its
  // feedback arrives as kSigTransition.
  if (act != nullptr && Unit() == kUnitOnOff) {
    {
      std::lock_guard<Mutex> g(mx);
      if (upSlot == nullptr) upSlot = std::make_unique<ZelFilter>(this, kSigDynDelayUp, 0);
      if (downSlot == nullptr) downSlot = std::make_unique<ZelFilter>(this, kSigDynDelayDown, 0);
    }
    DynTrig* made = DynTrig::CreateOnSlots(dev, this, upSlot.get(), downSlot.get());
    {
      std::lock_guard<Mutex> g(mx);
      dynTrig = made;
    }
    if (made != nullptr) act->SetConnection(kOwnerConn, this, kSigTransition);
  }
  // The range is taken from the new output first; the Connect write then claims the output through
  // WriteConnect.
  RangeChange();
  Write(kSigConnect, 1.0, 0);
  return true;
}

// Only swaps the pointer and sets signal 3 under the lock; unlike ConnectOutput it runs no checks,
// ownership handover, range update or claim.
void Actuator::ReplaceOutput(ZelDevice* dev) {
  std::lock_guard<Mutex> g(mx);
  output = dev != nullptr ? dev : &ZelDevice::DummyDevice;
  outSignal = 3;
}

// With a learner, the old actual device is released before the switch and the new one is
// registered for transitions. A non-null device also replaces unit with its signal's unit,
// overriding one given by hand.
bool Actuator::ConnectActual(ZelDevice* dev, int sig) {
  const Links links = Snap();
  ZelDevice* old = links.actual;
  DynTrig* learner = links.learner;
  if (learner != nullptr && old != nullptr) old->SetConnection(kOwnerConn, this, 0);
  if (dev == nullptr) {
    std::lock_guard<Mutex> g(mx);
    actual = nullptr;
    return true;
  }
  const ZelUnit u = dev->SignalUnit(sig);
  {
    std::lock_guard<Mutex> g(mx);
    actual = dev;
    unit = u;
  }
  if (learner != nullptr) dev->SetConnection(kOwnerConn, this, kSigTransition);
  return true;
}

// The actual connection is always reported with peer 3, whatever signal was passed to
// ConnectActual.
ZelDevice* Actuator::GetConnection(int conn, const char** name, int* peerConn) {
  if (conn == kConnOutput || conn == kConnActual) {
    std::lock_guard<Mutex> g(mx);
    if (name != nullptr) *name = conn == kConnOutput ? kOutputName : kActualName;
    if (peerConn != nullptr) *peerConn = conn == kConnOutput ? outSignal : 3;
    return conn == kConnOutput ? output : actual;
  }
  return ZelInOutDevice::GetConnection(conn, name, peerConn);
}

// Connected means the disconnected flag is clear and the output is real. A request for the state
// already held returns true at once. Otherwise writes are blocked, the disconnected flag is set to
// !want, and the output is claimed or released. Example: want true with the flag set gives
// Notify(false, kFlagDisconnected) and then SetConnection(kOwnerClaim, this, kFlagOutput).
bool Actuator::WriteConnect(bool want) {
  ZelDevice* out = OutputDevice();
  const bool disabled = (Flags() & (1u << kFlagDisconnected)) != 0;
  const bool connected = !disabled && out != &ZelDevice::DummyDevice;
  if ((want && connected) || (!want && disabled)) return true;
  Notify(true, kFlagOutput);
  Notify(!want, kFlagDisconnected);
  if (out == &ZelDevice::DummyDevice) {
    // Nothing can block the dummy device; it takes no owner.
    if (want) Notify(false, kFlagOutput);
    return true;
  }
  // A refused claim or release leaves the actuator marked disconnected, so set points stay off the
  // output.
  if (!out->SetConnection(kOwnerClaim, this, want ? kFlagOutput : 0)) {
    Notify(true, kFlagDisconnected);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- range

void Actuator::RangeChange() {
  // Feeds the output's present limits, or ±kHuge, into OnParamChanged as if the output had
  // reported them. accuFactor is 60 when only this actuator's signal 5 is in a seconds unit, 1/60
  // when only the output's is, and 1 otherwise.
  ZelDevice* out = OutputDevice();
  OnParamChanged(out, 1, ParamOr(out, 1, -kHuge));
  OnParamChanged(out, 2, ParamOr(out, 2, kHuge));
  const double mine = IsSecUnit(SignalUnit(5)) ? 60.0 : 1.0;
  const double theirs = IsSecUnit(out->SignalUnit(5)) ? 60.0 : 1.0;
  std::lock_guard<Mutex> g(mx);
  accuFactor = mine / theirs;
}

// Only limits 1 and 2 from the current output on signal 3 count. The output limit is inverted
// through the curve, and an incoherent curve falls back to its own x ends. If LookUp does not
// return the limit exactly, the limit moves inward: Invers(100) = 49.9996 with LookUp giving
// 99.999 makes a max of 49.9986.
void Actuator::OnParamChanged(const ZelDevice* dev, int par, double value) {
  if (par != 1 && par != 2) return;
  double y;
  {
    std::lock_guard<Mutex> g(mx);
    if (dev != output || outSignal != 3) return;
    y = curve->Invers(value);
    if (!curve->IsCoherent()) {
      y = par == 1 ? curve->GetMinX() : curve->GetMaxX();
    } else if (curve->LookUp(y) != value) {
      y += par == 1 ? kLimitNudge : -kLimitNudge;
    }
  }
  // Observers hear only of a real change of MinValue or MaxValue.
  if (par == 1) {
    if (y == MinValue()) return;
    SetMinValue(y);
  } else {
    if (y == MaxValue()) return;
    SetMaxValue(y);
  }
  NotifyParamChange(par, y);
}

// The output's own truncation is used only on signal 3 with no curve, where set points reach the
// output unchanged; otherwise the actuator's own range applies.
double Actuator::RangeTrunc(double value) {
  ZelDevice* out;
  {
    std::lock_guard<Mutex> g(mx);
    if (outSignal != 3 || curve != &ZelCurve::DummyCurve) out = nullptr;
    else out = output;
  }
  if (out != nullptr) return out->RangeTrunc(value);
  return ZelInOutDevice::RangeTrunc(value);
}

// ---------------------------------------------------------------- signals

template <int P>
bool Actuator::GetOnOutput(const ZelDevice& d, double* value) {
  // The parameter goes to the output unchanged, with no curve. The static_cast relies on these
  // functions being placed only in Actuator's tables.
  return static_cast<const Actuator&>(d).OutputDevice()->GetParam(P, value);
}

template <int P>
bool Actuator::SetOnOutput(ZelDevice& d, double value) {
  return static_cast<Actuator&>(d).OutputDevice()->SetParam(P, value);
}

// Without a learner of its own the number reads as nothing (0) and takes
// no value.
template <int P>
bool Actuator::GetOnLearner(const ZelDevice& d, double* value) {
  // Snap gives the learner under the lock; it may be null once the output has moved to another
  // signal.
  DynTrig* learner = static_cast<const Actuator&>(d).Snap().learner;
  if (learner == nullptr) {
    PutValue(value, 0.0);
    return false;
  }
  return learner->GetParam(P, value);
}

template <int P>
bool Actuator::SetOnLearner(ZelDevice& d, double value) {
  DynTrig* learner = static_cast<Actuator&>(d).Snap().learner;
  return learner != nullptr && learner->SetParam(P, value);
}

// The set point and its alias are read in Read; Mean, Accu and a write of
// either pass through the curve to the output (in its units), Actual too.
// The learner's signals read and take nothing without a learner. 101 and
// 102 are not published: a write of 101 passes to the output, one of 102
// is a feedback transition for the learner.
const ZelDeviceTables& Actuator::ClassTables() {
  using A = Actuator;
  // Rows with a kNameByRule name are the unpublished 101 and 102 described above.
  static constexpr ZelSignalSpec signals[] = {
      {kSigConnect, "Connect", kUnitBoolean, ZelAccess::ReadWrite,
       {ZelGetBy<A, [](const A& a, double* v) {
          // Connect reads only while the output is on kSigValue: 1 when the actuator is not marked
          // disconnected and its output is real.
          const Links links = a.Snap();
          if (links.outSignal != kSigValue) return false;
          const bool on = (a.Flags() & (1u << kFlagDisconnected)) == 0 && links.output != &ZelDevice::DummyDevice;
          PutValue(v, on ? 1.0 : 0.0);
          return true;
        }>,
        ZelWriteBy<A, [](A& a, double v) { return a.WriteConnect(v != 0.0); }>},
       ZelWhenBy<A, [](const A& a) { return a.OutputSignal() == kSigValue; }>},
      {kSigValue, "SetPoint", kUnitByRule, ZelAccess::ReadWrite},
      {kSigMean, "Mean", kUnitByRule, ZelAccess::ReadCommand,
       {ZelGetBy<A, [](const A& a, double* v) { return a.ReadThroughCurve(kSigMean, v); }>,
        ZelWriteBy<A, [](A& a, double v, uint32_t t) { return a.WriteThroughCurve(kSigMean, v, t); }>}},
      {kSigAccu, "Accu", kUnitByRule, ZelAccess::ReadCommand,
       {ZelGetBy<A, [](const A& a, double* v) { return a.ReadThroughCurve(kSigAccu, v); }>,
        ZelWriteBy<A, [](A& a, double v, uint32_t t) { return a.WriteThroughCurve(kSigAccu, v, t); }>}},
      {kSigActual, "Actual", kUnitOfValue, ZelAccess::Read,
       {ZelGetBy<A, [](const A& a, double* v) { return a.ReadThroughCurve(kSigActual, v); }>}},
      {kSigUseDynDelay, "UseDynDelay", kUnitBoolean, ZelAccess::ReadWrite,
       {ZelGetBy<A, [](const A& a, double* v) {
          // UseDynDelay fails both to read and to write while no learner exists.
          DynTrig* learner = a.Snap().learner;
          if (learner != nullptr) PutValue(v, learner->Enabled() ? 1.0 : 0.0);
          return learner != nullptr;
        }>,
        ZelWriteBy<A, [](A& a, double v) {
          DynTrig* learner = a.Snap().learner;
          if (learner != nullptr) learner->Enable(v != 0.0);
          return learner != nullptr;
        }>}},
      {kSigDynDelayUp, "DynDelayUp", kUnitMs, ZelAccess::Read,
       {ZelGetBy<A, [](const A& a, double* v) { return a.ReadDynDelay(true, v); }>}},
      {kSigDynDelayDown, "DynDelayDown", kUnitMs, ZelAccess::Read,
       {ZelGetBy<A, [](const A& a, double* v) { return a.ReadDynDelay(false, v); }>}},
      // Reads only once "AlarmAutoAck" was cleared; a write of 0 then
      // acknowledges (refused while the cause stays).
      {kSigAlarm, "Alarm", kUnitBoolean, ZelAccess::ReadWrite,
       {ZelGetBy<A, [](const A& a, double* v) {
          // Until SetAlarmAutoAck(false) has negotiated alarmFlag, the flag is 0 and Alarm does
          // not read; after that it reads that flag's bit.
          int flag;
          {
            std::lock_guard<Mutex> g(a.mx);
            flag = a.alarmFlag;
          }
          if (flag == 0) return false;
          PutValue(v, (a.Flags() & (1u << flag)) != 0 ? 1.0 : 0.0);
          return true;
        }>,
        ZelWriteBy<A, [](A& a, double v) { return v == 0.0 && a.AcknowledgeAlarm(); }>}},
      {kSigPassOn, kNameByRule, kNoUnit, ZelAccess::Command,
       {nullptr, ZelWriteBy<A, [](A& a, double v, uint32_t t) { return a.OutputDevice()->Write(kSigPassOn, v, t); }>}},
      {kSigTransition, kNameByRule, kNoUnit, ZelAccess::Command,
       {nullptr, ZelWriteBy<A, [](A& a, double v, uint32_t t) {
          // Feedback from the actual device reaches the learner here; without one the write is
          // refused.
          DynTrig* learner = a.Snap().learner;
          if (learner != nullptr) learner->Transition(v, t);
          return learner != nullptr;
        }>}},
  };
  // MinVal and MaxVal read the actuator's range (the base's rows) and are
  // written through the curve to the output; the delays are the output's,
  // the learner's offsets and feedback kind the learner's. The step block
  // exists once "StepResponse" left 100; its interval and full time read
  // only while it steps.
  static constexpr ZelParamSpec params[] = {
      {kParMinVal, "MinVal", kUnitOfValue, 0.0, 0.0, 0.0, ZelRange::ByRule, ZelAccess::ReadWrite,
       {nullptr, ZelSetBy<A, [](A& a, double v) { return a.SetLimit(kParMinVal, v); }>}},
      {kParMaxVal, "MaxVal", kUnitOfValue, 0.0, 0.0, 0.0, ZelRange::ByRule, ZelAccess::ReadWrite,
       {nullptr, ZelSetBy<A, [](A& a, double v) { return a.SetLimit(kParMaxVal, v); }>}},
      {kParDelayUp, "DelayUp", kUnitMs, 0.0, 0.0, 0.0, ZelRange::ByRule, ZelAccess::ReadWrite,
       {&A::GetOnOutput<kParDelayUp>, &A::SetOnOutput<kParDelayUp>}},
      {kParDelayDown, "DelayDown", kUnitMs, 0.0, 0.0, 0.0, ZelRange::ByRule, ZelAccess::ReadWrite,
       {&A::GetOnOutput<kParDelayDown>, &A::SetOnOutput<kParDelayDown>}},
      {kParLinearDelay, "LinearDelay", kUnitBoolean, 0.0, 0.0, 0.0, ZelRange::ByRule, ZelAccess::ReadWrite,
       {&A::GetOnOutput<kParLinearDelay>, &A::SetOnOutput<kParLinearDelay>}},
      // Not read on a range of 0..1 (an on/off output).
      {kParZeroOutput, "ZeroOutput", kUnitByRule, 0.0, 0.0, 0.0, ZelRange::ByRule, ZelAccess::ReadWrite,
       {ZelGetBy<A, [](const A& a, double* v) {
          // Hidden on a 0..1 range; otherwise it reads the stored output-side value under mx.
          if (a.RangeIsUnitWidth()) return false;
          std::lock_guard<Mutex> g(a.mx);
          PutValue(v, a.zeroOutput);
          return true;
        }>,
        ZelLockedField<&A::zeroOutput, &A::mx>::Set}},
      {kParDynOffsUp, "DynOffsUp", kUnitMs, 0.0, -1000.0, 1000.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       {&A::GetOnLearner<kParDynOffsUp>, &A::SetOnLearner<kParDynOffsUp>}},
      {kParDynOffsDown, "DynOffsDown", kUnitMs, 0.0, -1000.0, 1000.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       {&A::GetOnLearner<kParDynOffsDown>, &A::SetOnLearner<kParDynOffsDown>}},
      {kParDynFbInvert, "DynFbInvert", kUnitBoolean, 0.0, 0.0, 1.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       {&A::GetOnLearner<kParDynFbInvert>, &A::SetOnLearner<kParDynFbInvert>}},
      {kParDynFbPulse, "DynFbPulse", kUnitBoolean, 0.0, 0.0, 1.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       {&A::GetOnLearner<kParDynFbPulse>, &A::SetOnLearner<kParDynFbPulse>}},
      // Not read on a range of 0..1.
      {kParStepResponse, "StepResponse", kUnitPercent, 100.0, 0.0, 300.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       {ZelGetBy<A, [](const A& a, double* v) {
          if (a.RangeIsUnitWidth()) return false;
          std::lock_guard<Mutex> g(a.mx);
          // With no block this reads as 100; otherwise fraction × 100, so a stored fraction of 0.5
          // reads as 50.
          PutValue(v, a.mod != nullptr ? a.mod->fraction * 100.0 : 100.0);
          return true;
        }>,
        ZelCall<&A::SetStepResponse>::Set}},
      // Values beyond a 32-bit count of ms are kept at the largest one;
      // below 0 means two steps.
      {kParStepInterval, "StepInterval", kUnitByRule, 200.0, -1.0, 2000.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       {ZelGetBy<A, [](const A& a, double* v) { return a.ReadStep(&Modulation::interval, v); }>,
        ZelSetBy<A, [](A& a, double v) {
          // NaN is refused. A negative value is stored as -1 (two steps), 0 up to 10 become 10,
          // and larger values are truncated and capped at 2147483647. Example: 3.7 becomes 10 and
          // 250.9 becomes 250.
          if (std::isnan(v)) return false;
          return a.SetStep(&Modulation::interval,
                           v < 0.0 ? -1 : v < 10.0 ? 10 : static_cast<int32_t>(std::min(v, 2147483647.0)));
        }>}},
      // A full time below 1 ms would divide the ramp by zero.
      {kParStepFullTime, "StepFullTime", kUnitMs, 200.0, 10.0, 2000.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       {ZelGetBy<A, [](const A& a, double* v) { return a.ReadStep(&Modulation::fullTime, v); }>,
        ZelSetBy<A, [](A& a, double v) {
          // NaN is refused and anything else is clamped to 1 ms or more; 0.2 is stored as 1.
          if (std::isnan(v)) return false;
          return a.SetStep(&Modulation::fullTime, static_cast<int32_t>(std::clamp(v, 1.0, 2147483647.0)));
        }>}},
      // Read by the plain actuator only.
      {kParAlarmAutoAck, "AlarmAutoAck", kUnitBoolean, 1.0, 0.0, 1.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       {ZelGetBy<A, [](const A& a, double* v) {
          // Reads only while SignalLast and ParamLast are this class's own, so a class that
          // extends the tables does not show it. It reads 1 for automatic acknowledgement and 0
          // for manual.
          if (a.SignalLast() != kSignalLast || a.ParamLast() != kParamLast) return false;
          std::lock_guard<Mutex> g(a.mx);
          PutValue(v, a.alarmNeedsAck ? 0.0 : 1.0);
          return true;
        }>,
        ZelCall<&A::SetAlarmAutoAck>::Set}},
  };
  // Built once on the first call and chained to the base's tables, which supply the rows not
  // listed here.
  static const ZelDeviceTables tables{signals, params, &ZelInOutDevice::ClassTables()};
  return tables;
}

// Mean of an on/off unit is reported in percent. Accu of a unit up to kUnitAccumulatedOffset
// reports its Accumulated counterpart; higher units stay as they are.
int Actuator::SignalUnit(int sig) const {
  const ZelUnit u = Unit();
  switch (sig) {
    case kSigValue:
    case kSigValueAlias: return u;
    case kSigMean: return u == kUnitOnOff ? kUnitPercent : u;
    case kSigAccu: return u <= kUnitAccumulatedOffset ? Accumulated(u) : u;
    default: return ZelInOutDevice::SignalUnit(sig);
  }
}

// The alias reads the output's own alias, and only on the output's set
// point.
bool Actuator::Read(int sig, double* value) const {
  // Both set point numbers go through the curve; every other signal goes to the base.
  if (sig == kSigValue || sig == kSigValueAlias) return ReadThroughCurve(sig, value);
  return ZelInOutDevice::Read(sig, value);
}

// Delays come straight from the learner, in its ms, with no curve.
bool Actuator::ReadDynDelay(bool up, double* value) const {
  DynTrig* learner = Snap().learner;
  if (learner == nullptr) return false;
  PutValue(value, learner->GetDynDelay(up));
  return true;
}

// All links and the block's current value are taken under one lock, so the read sees one
// consistent state.
bool Actuator::ReadThroughCurve(int sig, double* value) const {
  ZelDevice* out;
  ZelDevice* act;
  int oSig;
  DynTrig* learner;
  bool haveBlock;
  double blockValue = 0.0;
  {
    std::lock_guard<Mutex> g(mx);
    out = output;
    act = actual;
    oSig = outSignal;
    learner = dynTrig;
    haveBlock = mod != nullptr;
    if (haveBlock) blockValue = mod->current;
  }
  // With an actual device and feedback that is neither pulse nor inverted, Mean, Accu and Actual
  // are read from it directly (Actual as its kSigValue), in actuator units. Otherwise Mean and
  // Accu need a bilinear curve, and Actual falls through to the output.
  if (sig == kSigMean || sig == kSigAccu || sig == kSigActual) {
    double pulse = 0.0, invert = 0.0;
    if (learner != nullptr) {
      learner->GetParam(kParDynFbPulse, &pulse);
      learner->GetParam(kParDynFbInvert, &invert);
    }
    if (act != nullptr && pulse == 0.0 && invert == 0.0) return ZelDevice::ReadInput(act, sig == kSigActual ? kSigValue : sig, value);
    bool bilinear;
    {
      std::lock_guard<Mutex> g(mx);
      bilinear = curve->IsBilinear();
    }
    if (sig != kSigActual && !bilinear) return false;
  }
  const bool setPoint = sig == kSigValue || sig == kSigValueAlias;
  // On another output signal only the set point reads, taking the output's own signal.
  if (oSig != kSigValue && sig != kSigValue) return false;
  double raw = 0.0;
  // While a step block runs, the set point is the block's target, not a step the output holds
  // partway through the ramp.
  if (haveBlock && setPoint) {
    raw = blockValue;
  } else if (!ZelDevice::ReadInput(out, oSig != kSigValue ? oSig : sig, &raw)) {
    raw = 0.0;
  }
  double v;
  {
    std::lock_guard<Mutex> g(mx);
    // Marked disconnected reads 0. A set point equal to zeroOutput reads 0, matching TrigSet's
    // mapping: with zeroOutput 4 and the output at 4, the set point is 0. Accu is scaled by
    // accuFactor.
    if ((Flags() & (1u << kFlagDisconnected)) != 0) v = 0.0;
    else if (setPoint && raw == zeroOutput) v = 0.0;
    else v = curve->Invers(raw);
    if (sig == kSigAccu) v *= accuFactor;
  }
  PutValue(value, v);
  return true;
}

// The reverse of the read: the value passes through LookUp and is divided by accuFactor, so with a
// factor of 60 and LookUp giving 120 the output receives 2. The actual device gets the unmapped
// value, and its failure returns false even when the output took its write.
bool Actuator::WriteThroughCurve(int sig, double value, uint32_t time) {
  const Links links = Snap();
  if (links.outSignal != kSigValue) return false;
  double y;
  {
    std::lock_guard<Mutex> g(mx);
    y = curve->LookUp(value) / accuFactor;
  }
  const bool ok = links.output->Write(sig, y, time);
  if (links.actual != nullptr && !links.actual->Write(sig, value, time)) return false;
  return ok;
}

// Only with manual acknowledgement and a negotiated flag. The bit is cleared, then set again if
// the device is still enabled and blocked, in which case the acknowledgement fails.
bool Actuator::AcknowledgeAlarm() {
  int flag;
  bool needsAck;
  {
    std::lock_guard<Mutex> g(mx);
    flag = alarmFlag;
    needsAck = alarmNeedsAck;
  }
  if (!needsAck || flag == 0) return false;
  ZelInOutDevice::Notify(false, flag);
  if (IsEnabled() && IsBlocked()) {
    ZelInOutDevice::Notify(true, flag);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- set points

void Actuator::TrigSet(double value, uint32_t time) {
  // Zero maps to zeroOutput. A zeroOutput of -1 makes a set point of 0 leave the output untouched,
  // although the mirror still receives it.
  ZelDevice* out;
  int oSig;
  bool modulated;
  double y;
  bool skip;
  {
    std::lock_guard<Mutex> g(mx);
    out = output;
    oSig = outSignal;
    modulated = mod != nullptr;
    y = value == 0.0 ? zeroOutput : curve->LookUp(value);
    skip = value == 0.0 && zeroOutput == -1.0;
  }
  if (!skip) {
    bool taken = true;
    // Modulate reports its own refusals. Otherwise signal 3 gets TrigWrite and any other signal a
    // plain Write.
    if (modulated) Modulate(y, time);
    else if (oSig == 3) taken = out->TrigWrite(y, time);
    else taken = out->Write(oSig, y, time);
    // The set point is what the output holds: one the output refused did
    // not land here either.
    if (!taken) {
      // A refused value is recorded and not passed to the mirror.
      ZelClampNote::RecordRefusal(this, kOutputRefused);
      return;
    }
  }
  if (ZelDevice* m = Mirror()) m->TrigWrite(value, time);
}

// Refused outright while PutsSetPoints is false; the zero mapping and skip are the same as in
// TrigSet.
void Actuator::DirectWrite(double value) {
  if (!PutsSetPoints()) {
    ZelClampNote::RecordRefusal(this, "the device is disabled");
    return;
  }
  ZelDevice* out;
  int oSig;
  double y;
  bool skip;
  {
    std::lock_guard<Mutex> g(mx);
    out = output;
    oSig = outSignal;
    y = value == 0.0 ? zeroOutput : curve->LookUp(value);
    skip = value == 0.0 && zeroOutput == -1.0;
  }
  if (!skip) {
    const char* refused = nullptr;
    if (oSig == 3) {
      // Through the output's own checks: a disabled output takes nothing.
      if ((Flags() & (1u << kFlagDisconnected)) != 0)
        refused = "the device is not connected to its output";
      else if (!out->DirectSet(y))
        refused = kOutputRefused;
    } else if (!out->Write(oSig, y, linuxHlpClockMs())) {
      // On other signals the write carries the current clock in ms as its time.
      refused = kOutputRefused;
    }
    if (refused != nullptr) {
      ZelClampNote::RecordRefusal(this, refused);
      return;
    }
    std::lock_guard<Mutex> g(mx);
    // The block's current value follows a direct set, so the next ramp starts from here.
    if (mod != nullptr) mod->current = y;
  }
  if (ZelDevice* m = Mirror()) m->DirectWrite(value);
}

// Each step goes out as a TrigWrite to the output, whatever outSignal holds.
bool Actuator::ModulateStep(double value, uint32_t time) { return OutputDevice()->TrigWrite(value, time); }

// lo and hi are the set point limits mapped into output units.
void Actuator::Modulate(double y, uint32_t time) {
  double cur, fraction, lo, hi;
  int32_t interval, fullTime;
  {
    std::lock_guard<Mutex> g(mx);
    if (mod == nullptr) return;
    cur = mod->current;
    fraction = mod->fraction;
    interval = mod->interval;
    fullTime = mod->fullTime;
    lo = curve->LookUp(MinValue());
    hi = curve->LookUp(MaxValue());
  }
  // A falling curve maps the set-point limits the other way round.
  if (lo > hi) std::swap(lo, hi);
  const double width = hi - lo;
  // The first step the output refuses stops the ramp: the rest would not
  // lead anywhere it took.
  bool taken = true;
  if (!(width > 0.0) || !std::isfinite(width)) {
    // No range to ramp across: the target at once.
    taken = ModulateStep(y, time);
  } else {
    // The first step covers fraction of the distance and is clamped to the range. Example: lo 0,
    // hi 100, cur 20, y 80, fraction 0.5 give a first step of 50. With a negative interval the
    // output gets 50 at once and 80 after fullTime.
    double first = std::clamp(cur + (y - cur) * fraction, lo, hi);
    if (interval < 0) {
      taken = ModulateStep(first, time) && ModulateStep(y, time + static_cast<uint32_t>(fullTime));
    } else {
      // A ramp never takes longer than the full time, whatever the step
      // from a value outside the present range.
      const double share = std::min(std::fabs(y - cur) / width, 1.0);
      const int32_t total = static_cast<int32_t>(fullTime * share);
      double inc = std::fabs(1.0 - fraction) * width * interval / fullTime;
      if (y < cur) inc = -inc;
      for (int32_t t = 0; taken && t < total; t += interval) {
        taken = ModulateStep(std::clamp(first, lo, hi), time + static_cast<uint32_t>(t));
        first += inc;
      }
      taken = taken && ModulateStep(y, time + static_cast<uint32_t>(total));
    }
  }
  if (!taken) {
    ZelClampNote::RecordRefusal(this, kOutputRefused);
    return;
  }
  std::lock_guard<Mutex> g(mx);
  // current records the target only when every step was taken.
  if (mod != nullptr) mod->current = y;
}

// ---------------------------------------------------------------- parameters

int Actuator::ParamUnit(int par) const {
  // ZeroOutput is in the output signal's unit because it is written to the output unmapped.
  // StepInterval becomes a plain count while the two-step mode (-1) is stored.
  switch (par) {
    case kParZeroOutput: {
      ZelDevice* out;
      int sig;
      {
        std::lock_guard<Mutex> g(mx);
        out = output;
        sig = outSignal;
      }
      return out->SignalUnit(sig);
    }
    case kParStepInterval: {
      std::lock_guard<Mutex> g(mx);
      return mod != nullptr && mod->interval < 0 ? kUnitInteger : kUnitMs;
    }
    default: return ZelInOutDevice::ParamUnit(par);
  }
}

// On another signal of the output than its set point only ZeroOutput and
// AlarmAutoAck read.
bool Actuator::GetParam(int par, double* value) const {
  // ZeroOutput and AlarmAutoAck do not depend on the curve or output parameters, so they stay
  // readable.
  if (par != kParZeroOutput && par != kParAlarmAutoAck && OutputSignal() != kSigValue) return false;
  return ZelInOutDevice::GetParam(par, value);
}

// The step fields hide while fraction is 1, which is what StepResponse 100 stores once a block
// exists.
bool Actuator::ReadStep(int32_t Modulation::*field, double* value) const {
  std::lock_guard<Mutex> g(mx);
  if (mod == nullptr || mod->fraction == 1.0) return false;
  PutValue(value, mod.get()->*field);
  return true;
}

bool Actuator::DefParam(int par, double* def, double* min, double* max) const {
  const Links links = Snap();
  ZelDevice* out = links.output;
  int oSig = links.outSignal;
  switch (par) {
    // The defaults are the output's own limits inverted through the curve. The allowed span is the
    // inverted output span, sorted for a falling curve. An incoherent curve gives no definition.
    case kParMinVal:
    case kParMaxVal: {
      const double outLo = ParamOr(out, kParMinVal, -kHuge);
      const double outHi = ParamOr(out, kParMaxVal, kHuge);
      std::lock_guard<Mutex> g(mx);
      if (!curve->IsCoherent()) return false;
      double lo = curve->Invers(outLo);
      double hi = curve->Invers(outHi);
      if (lo > hi) std::swap(lo, hi);
      return PutParamDef(def, min, max, curve->Invers(par == kParMinVal ? outLo : outHi), lo, hi);
    }
    case kParDelayUp:
    case kParDelayDown:
    case kParLinearDelay: return out->DefParam(par, def, min, max);
    case kParZeroOutput: {
      double lo = 0.0, hi = 0.0;
      // The bounds come from the output's MaxVal definition; when it has none, from its present
      // limits.
      if (!out->DefParam(kParMaxVal, nullptr, &lo, &hi)) {
        lo = ParamOr(out, kParMinVal, -kHuge);
        hi = ParamOr(out, kParMaxVal, kHuge);
      }
      (void)oSig;
      std::lock_guard<Mutex> g(mx);
      // The lower bound is never above -1, so the -1 that TrigSet and DirectWrite treat as leaving
      // the output untouched stays reachable.
      return PutParamDef(def, min, max, curve->Invers(0.0), std::min(lo, -1.0), hi);
    }
    default: return ZelInOutDevice::DefParam(par, def, min, max);
  }
}

// On another signal of the output than its set point only ZeroOutput takes
// a value.
bool Actuator::SetParam(int par, double value) {
  // Only ZeroOutput takes a value on another output signal, since the other parameters work
  // through the curve or the output's own parameters.
  if (par != kParZeroOutput && OutputSignal() != kSigValue) return false;
  return ZelInOutDevice::SetParam(par, value);
}

// The limit is mapped through the curve and written to the output's parameter with the same
// number; an incoherent curve refuses it.
bool Actuator::SetLimit(int par, double value) {
  double y;
  ZelDevice* out;
  {
    std::lock_guard<Mutex> g(mx);
    if (!curve->IsCoherent()) return false;
    y = curve->LookUp(value);
    out = output;
  }
  const bool ok = out->SetParam(par, y);
  // The output may not tell its observers; the mirror is brought up to
  // date either way.
  RangeChange();
  return ok;
}

// The block is created only by a value other than 100, and this method never removes it; a later
// 100 only sets fraction to 1. A value of 150 stores 1.5, so the first step overshoots, clamped by
// Modulate.
void Actuator::SetStepResponse(double value) {
  // A new block starts from what the output holds now, so the first ramp
  // leads from there.
  double now = 0.0;
  if (!ZelDevice::ReadInput(OutputDevice(), kSigValue, &now)) now = 0.0;
  std::lock_guard<Mutex> g(mx);
  if (mod == nullptr && value != 100.0) {
    mod = std::make_unique<Modulation>();
    mod->current = now;
  }
  if (mod != nullptr) mod->fraction = value / 100.0;
}

// Without a block the step fields refuse values, so they can be set only after StepResponse has
// left 100.
bool Actuator::SetStep(int32_t Modulation::*field, int32_t stored) {
  std::lock_guard<Mutex> g(mx);
  if (mod == nullptr) return false;
  mod.get()->*field = stored;
  return true;
}

// Turning auto-acknowledgement off makes alarms wait for acknowledgement and negotiates the flag
// bit on first use; the flag is then kept. Turning it on clears a pending alarm. Either way the
// bit is set at once while the device is enabled and blocked.
void Actuator::SetAlarmAutoAck(bool on) {
  int flag;
  if (!on) {
    {
      std::lock_guard<Mutex> g(mx);
      alarmNeedsAck = true;
      flag = alarmFlag;
    }
    if (flag == 0) {
      flag = Negotiate(17, "AlarmAck");
      std::lock_guard<Mutex> g(mx);
      alarmFlag = flag;
    }
  } else {
    {
      std::lock_guard<Mutex> g(mx);
      alarmNeedsAck = false;
      flag = alarmFlag;
    }
    if (flag != 0) ZelInOutDevice::Notify(false, flag);
  }
  if (flag != 0 && IsEnabled() && IsBlocked()) ZelInOutDevice::Notify(true, flag);
}

// ---------------------------------------------------------------- alarm

void Actuator::Notify(bool set, int bit) {
  // Any other bit that is set raises the alarm. A cleared bit clears the alarm only under
  // auto-acknowledgement, so a manual alarm stays until AcknowledgeAlarm. Changes to the alarm bit
  // itself are not mirrored.
  ZelInOutDevice::Notify(set, bit);
  int flag;
  bool needsAck;
  {
    std::lock_guard<Mutex> g(mx);
    flag = alarmFlag;
    needsAck = alarmNeedsAck;
  }
  if (flag == 0 || bit == flag) return;
  if (set) ZelInOutDevice::Notify(true, flag);
  else if (!needsAck) ZelInOutDevice::Notify(false, flag);
}

// ---------------------------------------------------------------- configuration

template <>
const char* const CfgType<Actuator>::TypeName = "ACTUATOR";

namespace {
// "unit" follows the table when there is no "use_input": its default is the
// output signal's unit, so it stays by hand.
constexpr ZelCfgAttr<Actuator> kAttrs[] = {
    {"use_output", ZelCfgKind::SignalRef,
     [](const Actuator& a) { return ZelCfgValue::Of(a.OutputDevice(), a.OutputSignal()); }, 0, "dev not found"},
    {"use_curve", ZelCfgKind::OptCurve, [](const Actuator& a) { return ZelCfgValue::Curve(a.GetCurve()); }},
    {"use_input", ZelCfgKind::OptDevice, [](const Actuator& a) { return ZelCfgValue::Of(a.ActualDevice()); }},
};
// The indices follow the order of kAttrs and must stay in step with it.
enum { kAttrOutput, kAttrCurve, kAttrInput };
}  // namespace

template <>
Actuator* CfgType<Actuator>::Create() const {
  // With "use_input" the unit comes from the input device and "unit" is not read. Otherwise it
  // defaults to the output signal's unit, may be overridden, and must pass UnitInRange.
  dstr name;
  if (!ZelCfgNewName(*this, &name)) return nullptr;
  std::array<ZelCfgValue, std::size(kAttrs)> v;
  if (!ZelCfgReadAttrs(*this, kAttrs, &v)) return nullptr;
  ZelDevice* out = v[kAttrOutput].dev;
  const int sig = v[kAttrOutput].sig;
  ZelCurve* curve = v[kAttrCurve].curve;
  if (ZelDevice* in = v[kAttrInput].dev) return ZelDevice::Make<Actuator>(name, *out, sig, *in, curve);
  int32_t unit = out->SignalUnit(sig);
  ZelCfgOptLong(*this, "unit", &unit);
  if (!UnitInRange(unit)) {
    CfgMessage("unit range err");
    return nullptr;
  }
  return ZelDevice::Make<Actuator>(name, *out, sig, static_cast<ZelUnit>(unit), curve);
}

template <>
bool CfgType<Actuator>::Recall(Actuator* obj) const {
  // "unit" is written back only without an actual device, matching when Create reads it.
  ZelCfgRecallAttrs(*this, kAttrs, *obj);
  if (obj->ActualDevice() == nullptr) PutLong("unit", obj->Unit());
  return true;
}
