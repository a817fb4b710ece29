// The applicator and its configuration keyword.
#include "Zel4/Dev/Applicator/applicator.h"

#include <cmath>

#include "OS/clock.h"
#include "OS/log.h"
#include "Zel4/Dev/zelcfgkeys.h"
#include "Zel4/Dev/zelelog.h"
#include "OS/locks.h"

namespace {

constexpr int kOwnerConn = 1;
// The owner request flag is combined with connection 1. Claim sends this value to a component; the
// applicator's own SetConnection refuses it.
constexpr int kOwnerRequest = static_cast<int>(ZelDevice::ConnOwnerReq) | kOwnerConn;
constexpr uint32_t kNeedleBlockBit = 1u << 2;  // component 2 (the needle) blocks

// The name of signal 3; SafeCast knows an applicator by this very text.
const char kNeedleName[] = "Needle";
constexpr const char* kComponentNames[Applicator::kComponents] = {kNeedleName, "Fluid",  "Atom",
                                                                  "Shape",     "Shape2", "HighVolt"};

// The comparison survives clock wrap. With a = 5 and b = 0xFFFFFFFB, a - b = 10 > 0, so a is
// later.
bool Later(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

bool IsDummy(const ZelDevice* d) { return d == &ZelDevice::DummyDevice; }

// The components' signal that OnTime reads and writes (their "Accu").
constexpr int kSigOnTimeOfComponent = 5;

}  // namespace

Applicator::Applicator(const dstr& name, ZelDevice& needle, ZelDevice& fluid, ZelDevice* atom, ZelDevice* shape,
                       ZelDevice* shape2, ZelDevice* highVolt)
    : ZelInOutDevice(name, false, kSignalLast, kParamLast), lastPaintChange(linuxHlpClockMs()) {
  // Every slot is set to the dummy device before any connection is made, so SetConnection finds a
  // dummy as the old device and releases nothing.
  StoreEnabled(false);
  for (int i = 0; i < kComponents; ++i) {
    component[i] = &ZelDevice::DummyDevice;
    mirrorOf[i] = nullptr;
  }
  // This is the same call Connect makes for the unconnected state. Making it first keeps Connect's
  // early "already in this state" return from skipping the connect written at the end.
  ZelInOutDevice::Notify(true, 0);
  ZelDevice* const devs[kComponents] = {&needle, &fluid, atom, shape, shape2, highVolt};
  for (int i = 0; i < kComponents; ++i)
    if (devs[i] != nullptr) SetConnection(ConnectionOfIndex(i), devs[i], 3);
  Write(kSigConnect, 1.0, 0);
}

// Each real component and each mirror is released through connection 1 with peer 0. A dummy is
// skipped.
Applicator::~Applicator() {
  for (int i = 0; i < kComponents; ++i) {
    ZelDevice* c = ComponentDevice(i);
    if (!IsDummy(c)) c->SetConnection(kOwnerConn, this, 0);
    ZelDevice* m = MirrorDevice(i);
    if (!IsDummy(m)) m->SetConnection(kOwnerConn, this, 0);
  }
}

Applicator* Applicator::SafeCast(ZelDevice* dev) {
  // The cheap signal-name test comes first; dynamic_cast then confirms the type, because another
  // device can report the same name.
  if (dev == nullptr || dev->SignalName(kSigNeedle) != kNeedleName) return nullptr;
  // Another device may pass the text on (a proxy naming a remote signal).
  return dynamic_cast<Applicator*>(dev);
}

// ---------------------------------------------------------------- components

ZelDevice* Applicator::ComponentDevice(int i) const {
  // The slots are plain pointers that shell and configuration threads replace, so they are read
  // and stored through atomic_ref.
  return std::atomic_ref<ZelDevice*>(ComponentRef(i)).load(std::memory_order_acquire);
}

ZelDevice* Applicator::MirrorDevice(int i) const {
  ZelDevice* m = std::atomic_ref<ZelDevice*>(MirrorRef(i)).load(std::memory_order_acquire);
  // A null mirror slot reads as the dummy device, so callers can write to a mirror without testing
  // for one.
  return m != nullptr ? m : &ZelDevice::DummyDevice;
}

void Applicator::SetComponent(int i, ZelDevice* dev) {
  std::atomic_ref<ZelDevice*>(ComponentRef(i)).store(dev, std::memory_order_release);
}

// The result is 0 for null, for the dummy and for a device that is not a component. When one
// device fills two slots, the first slot found wins.
int Applicator::ConnectionOf(const ZelDevice* dev) const {
  if (dev == nullptr || IsDummy(dev)) return 0;
  for (int i = 0; i < kComponents; ++i)
    if (ComponentDevice(i) == dev) return ConnectionOfIndex(i);
  return 0;
}

void Applicator::ComponentDirectWrite(int i, double value) {
  // The mirror gets the same value right after the component. In the two functions below, only the
  // component's result counts and a mirror refusal is ignored.
  ComponentDevice(i)->DirectWrite(value);
  MirrorDevice(i)->DirectWrite(value);
}

bool Applicator::ComponentTrigWrite(int i, double value, uint32_t time) {
  const bool ok = ComponentDevice(i)->TrigWrite(value, time);
  MirrorDevice(i)->TrigWrite(value, time);
  return ok;
}

bool Applicator::ComponentWrite(int i, int sig, double value, uint32_t time) {
  const bool ok = ComponentDevice(i)->Write(sig, value, time);
  MirrorDevice(i)->Write(sig, value, time);
  return ok;
}

bool Applicator::PaintOn() const {
  // paintOn and lastPaintChange are always read and written under paintMx, because writes come
  // from several threads.
  std::lock_guard<Mutex> g(paintMx);
  return paintOn;
}

uint32_t Applicator::LastPaintChange() const {
  std::lock_guard<Mutex> g(paintMx);
  return lastPaintChange;
}

// ---------------------------------------------------------------- paint

bool Applicator::TrigPaint(double value, uint32_t time) {
  const bool on = value > 0.0;
  {
    std::lock_guard<Mutex> g(paintMx);
    // The change time moves only on a real change of state, so repeated writes of the same state
    // keep the time of the first.
    if (on != paintOn) {
      paintOn = on;
      lastPaintChange = time;
    }
  }
  // A needle that stays shut gives no paint: fluid and the rest stay off.
  if (!ComponentTrigWrite(kNeedle, on ? 1.0 : 0.0, time) && on) {
    std::lock_guard<Mutex> g(paintMx);
    paintOn = false;
  }
  bool state = PaintOn();
  // Fluid gets the value only if the needle left the paint state as asked. Example: value 0.5 with
  // the needle refusing makes paintOn false, so fluid gets 0, the airs get 0 and the call returns
  // false.
  const double fluidValue = state == on ? value : 0.0;
  // A fluid refusal clears paintOn for an on write and for an off write alike.
  if (!ComponentDevice(kFluid)->TrigWrite(fluidValue, time)) {
    std::lock_guard<Mutex> g(paintMx);
    paintOn = false;
  }
  state = PaintOn();
  const double v = state == on ? value : 0.0;
  MirrorDevice(kFluid)->TrigWrite(v, time);
  // The airs and high voltage follow the final value on their follow signal. The mirror of fluid
  // gets that same value.
  for (int i : {kAtom, kShape, kShape2, kHighVolt}) ComponentDevice(i)->Write(kPaintFollowSignal, v, time);
  return state == on;
}

void Applicator::KillPaint(uint32_t time) {
  // Fluid is stopped at once. The other components are switched off at a later trigger time.
  ComponentDirectWrite(kFluid, 0.0);
  uint32_t t = time + kKillDelayMs;
  {
    std::lock_guard<Mutex> g(paintMx);
    // The off time is the later of time + kKillDelayMs and the last paint change, so it never
    // comes before a change already scheduled.
    if (Later(lastPaintChange, t)) t = lastPaintChange;
  }
  for (int i : {kNeedle, kAtom, kShape, kShape2, kHighVolt}) ComponentTrigWrite(i, 0.0, t);
  std::lock_guard<Mutex> g(paintMx);
  lastPaintChange = t;
  paintOn = false;
}

// A rest on disable is a paint kill at the given time.
void Applicator::RestOnDisable(uint32_t time) { KillPaint(time); }

// ---------------------------------------------------------------- connecting

bool Applicator::Claim(int conn, ZelDevice* dev, bool connect) {
  // A connect passes this applicator's connection number as the peer; a disconnect passes 0. A
  // refusal is logged with the clock in ms.
  if (dev->SetConnection(kOwnerRequest, this, connect ? conn : 0)) return true;
  Log::Msg(Log::Debug, "Applicator::Write", "%s failed @ %u", connect ? "Connect" : "Disconnect",
           static_cast<unsigned>(linuxHlpClockMs()));
  return false;
}

bool Applicator::Connect(bool want) {
  if (want == IsConnected()) return true;
  // The state is switched before the components are claimed. Every real component is then tried,
  // even after an earlier refusal.
  ZelInOutDevice::Notify(!want, 0);
  bool ok = true;
  for (int i = 0; i < kComponents; ++i) {
    ZelDevice* c = ComponentDevice(i);
    if (!IsDummy(c) && !Claim(ConnectionOfIndex(i), c, want)) ok = false;
  }
  // A failed connect goes back to the unconnected state. A failed disconnect keeps the new state
  // and only returns false.
  if (want && !ok) ZelInOutDevice::Notify(true, 0);
  return ok;
}

bool Applicator::SetConnection(int conn, ZelDevice* dev, int peerConn) {
  // Connection 1 and its owner request are what the applicator sends to its components; nothing
  // may set them on the applicator itself.
  if (conn == kOwnerConn || conn == kOwnerRequest) return false;
  const uint32_t u = static_cast<uint32_t>(conn);
  if ((u & ConnSide) != 0) {
    // With the side bit set, the rest of the number is the signal whose mirror is set. ConnSide |
    // 4, for example, sets the mirror of index 1, the fluid.
    const int s = static_cast<int>(u & ~ConnSide);
    if (s < kSigNeedle || s > kSigHighVolt) return false;
    const int i = s - kSigNeedle;
    // The slot holds null for "none"; readers see the dummy device.
    if (dev == &ZelDevice::DummyDevice) dev = nullptr;
    return InitMirror(dev, MirrorRef(i), s);
  }
  if (conn < ConnectionOfIndex(0) || conn > ConnectionOfIndex(kComponents - 1))
    return ZelInOutDevice::SetConnection(conn, dev, peerConn);
  // A component must be an output device joined by its signal 3.
  if (peerConn != 3 || !is_output_device(dev)) return false;
  const int i = conn - ConnectionOfIndex(0);
  ZelDevice* old = ComponentDevice(i);
  if (old == dev) return true;
  // The old component is released before the slot changes, so the old device does not stay
  // claimed.
  if (!IsDummy(old)) old->SetConnection(kOwnerConn, this, 0);
  SetComponent(i, dev);
  // Connected: the new component is claimed like the others, so that its
  // blocking reaches the applicator. A refusal disconnects the applicator.
  if (IsConnected() && !IsDummy(dev) && !Claim(conn, dev, true)) {
    ZelInOutDevice::Notify(true, 0);
    return false;
  }
  return true;
}

ZelDevice* Applicator::GetConnection(int conn, const char** name, int* peerConn) {
  if (conn < ConnectionOfIndex(0) || conn > ConnectionOfIndex(kComponents - 1))
    return ZelInOutDevice::GetConnection(conn, name, peerConn);
  const int i = conn - ConnectionOfIndex(0);
  ZelDevice* d = ComponentDevice(i);
  // The reported peer is 0 for an empty slot. An empty optional slot returns null, while an empty
  // needle or fluid slot returns the dummy.
  if (name != nullptr) *name = kComponentNames[i];
  if (peerConn != nullptr) *peerConn = IsDummy(d) ? 0 : 3;
  if (IsDummy(d) && i > kFluid) return nullptr;
  return d;
}

// ---------------------------------------------------------------- signals

namespace {
constexpr ZelSignalSpec kSignals[] = {
    {Applicator::kSigNeedle, kComponentNames[Applicator::kNeedle], kUnitByRule, ZelAccess::ReadWrite},
    {Applicator::kSigFluid, kComponentNames[Applicator::kFluid], kUnitByRule, ZelAccess::ReadWrite},
    {Applicator::kSigAtom, kComponentNames[Applicator::kAtom], kUnitByRule, ZelAccess::ReadWrite},
    {Applicator::kSigShape, kComponentNames[Applicator::kShape], kUnitByRule, ZelAccess::ReadWrite},
    {Applicator::kSigShape2, kComponentNames[Applicator::kShape2], kUnitByRule, ZelAccess::ReadWrite},
    {Applicator::kSigHighVolt, kComponentNames[Applicator::kHighVolt], kUnitByRule, ZelAccess::ReadWrite},
    {Applicator::kSigOnTime, "OnTime", kUnitByRule, ZelAccess::ReadWrite},
    {Applicator::kSigAlarm, "Alarm", kUnitBoolean, ZelAccess::ReadWrite},
};
}  // namespace

// MinVal and MaxVal stay without a definition (the base's) and neither read
// nor take a value; the airs keep the trigger delays' unit and range and
// take whole milliseconds within 32 bits. AlarmAutoAck has always reported
// the plain integer unit.
const ZelDeviceTables& Applicator::ClassTables() {
  using A = Applicator;
  static constexpr ZelParamSpec params[] = {
      {kParMinVal, "MinVal", kUnitOfValue, 0.0, 0.0, 0.0, ZelRange::None, ZelAccess::ReadWrite, ZelNoParam},
      {kParMaxVal, "MaxVal", kUnitOfValue, 0.0, 0.0, 0.0, ZelRange::None, ZelAccess::ReadWrite, ZelNoParam},
      {kParAirPreTrig, "AirPreTrig", kUnitMs, 0.0, -1000.0, 1000.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       {ZelField<&A::airPreTrig>::Get, &A::SetAir<&A::airPreTrig>}},
      {kParAirPostTrig, "AirPostTrig", kUnitMs, 0.0, -1000.0, 1000.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       {ZelField<&A::airPostTrig>::Get, &A::SetAir<&A::airPostTrig>}},
      {kParAlarmAutoAck, "AlarmAutoAck", kUnitInteger, 1.0, 0.0, 1.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       ZelField<&A::autoAck>::Param},
  };
  static const ZelDeviceTables tables{kSignals, params, &ZelInOutDevice::ClassTables()};
  return tables;
}

template <std::atomic<int32_t> Applicator::*Air>
bool Applicator::SetAir(ZelDevice& d, double value) {
  // Whole milliseconds; the range test of the parameter write keeps the
  // value within 32 bits.
  if (!std::isfinite(value) || std::fabs(value) > 2147483647.0) return false;
  (static_cast<Applicator&>(d).*Air).store(static_cast<int32_t>(value));
  return true;
}

int Applicator::SignalUnit(int sig) const {
  // Each component signal takes the unit of that component's value signal. OnTime takes the unit
  // of the needle's accumulated signal.
  if (sig >= kSigNeedle && sig <= kSigHighVolt) return ComponentDevice(sig - kSigNeedle)->SignalUnit(kSigValue);
  if (sig == kSigOnTime) return ComponentDevice(kNeedle)->SignalUnit(kSigOnTimeOfComponent);
  return ZelInOutDevice::SignalUnit(sig);
}

bool Applicator::Read(int sig, double* value) const {
  if (sig >= kSigNeedle && sig <= kSigHighVolt)
    return ZelDevice::ReadInput(ComponentDevice(sig - kSigNeedle), kSigValue, value);
  switch (sig) {
    case kSigConnect: PutValue(value, IsConnected() ? 1.0 : 0.0); return true;
    case kSigOnTime: return ZelDevice::ReadInput(ComponentDevice(kNeedle), kSigOnTimeOfComponent, value);
    case kSigAlarm: PutValue(value, AlarmSet() ? 1.0 : 0.0); return true;
    default: return ZelInOutDevice::Read(sig, value);
  }
}

bool Applicator::MayWrite(int sig, double value) {
  if (!IsEnabled()) {
    // A write while disabled is refused. Only a non-zero value is logged.
    if (value != 0.0) ZelElog::Send(ZelElog::Error, ZelElog::OnOffDisabled, this, sig);
    return false;
  }
  // Switching off is always allowed: neither blocking nor the alarm keeps
  // a component on.
  if (value == 0.0) return true;
  const uint32_t st = Status();
  if (sig == kSigNeedle) {
    // Self-blocking bypasses the flag test. The needle is held back only by its own block bit with
    // failing flags, never by the alarm.
    if ((st & kSelfBlock) == 0 && (st & kNeedleBlockBit) != 0 && !VerifyFlags(0.0, nullptr)) return false;
    return true;
  }
  if ((st & kSelfBlock) == 0 && !VerifyFlags(0.0, nullptr)) return false;
  // Any other component is refused while the alarm is latched.
  if (AlarmSet()) {
    ZelElog::Send(ZelElog::Error, ZelElog::ApplicatorRefused, this, 3);
    return false;
  }
  return true;
}

bool Applicator::Apply(int i, double value, uint32_t time) {
  // While unconnected, a value goes to signal 3 of the component and its mirror instead of a
  // trigger write.
  if (!IsConnected()) {
    // The components are not ours: the value takes their own write path.
    const bool ok = ComponentDevice(i)->Write(3, value, time);
    MirrorDevice(i)->Write(3, value, time);
    return ok;
  }
  // Opening the needle triggers the needle alone. Closing it goes through TrigPaint, so fluid and
  // the airs stop with it.
  if (i == kNeedle) return value == 0.0 ? TrigPaint(0.0, time) : ComponentTrigWrite(kNeedle, value, time);
  if (i == kFluid) return TrigPaint(value, time);
  return ComponentTrigWrite(i, value, time);
}

bool Applicator::Write(int sig, double value, uint32_t time) {
  switch (sig) {
    case kSigEnable:
      if (value == 0.0) {
        // Disabling while already disabled still calls RestDropping.
        if (IsEnabled())
          DisableAtRest(false, time);
        else
          RestDropping(false, time);
        return true;
      }
      StoreEnabled(true);
      // Enabling with failing flags latches the alarm at once.
      if (!VerifyFlags(0.0, nullptr)) alarm.store(true, std::memory_order_release);
      return true;
    case kSigConnect: return Connect(value != 0.0);
    case kSigAtom:
    case kSigShape:
    case kSigShape2: {
      // Air written with the paint's own time: on before the paint, off
      // after it.
      std::lock_guard<Mutex> g(paintMx);
      // The shift applies only to an air written with exactly the paint change's time. Example: a
      // paint change at 5000 ms with AirPreTrig 30 moves an air-on to 4970 ms; a negative
      // parameter moves it later.
      if (time == lastPaintChange) {
        if (paintOn && value != 0.0)
          time -= static_cast<uint32_t>(airPreTrig.load(std::memory_order_relaxed));
        else if (!paintOn && value == 0.0)
          time -= static_cast<uint32_t>(airPostTrig.load(std::memory_order_relaxed));
      }
    }
      [[fallthrough]];
    case kSigNeedle:
    case kSigFluid:
    case kSigHighVolt: {
      // The rest count is taken before the permission test, so a disable between the test and the
      // component write can be detected afterwards.
      const uint32_t seen = RestsSeen();
      if (!MayWrite(sig, value)) return false;
      const bool ok = Apply(sig - kSigNeedle, value, time);
      // A disable that killed paint between the test and the value's
      // arrival in its component kills it again: nothing goes on after it.
      if (value != 0.0) RestAgainIfDisabledSince(seen);
      return ok;
    }
    case kSigOnTime: {
      // Every component is written; the write succeeds when each one that
      // is there took it.
      bool ok = true;
      for (int i = 0; i < kComponents; ++i) {
        ZelDevice* c = ComponentDevice(i);
        // A refusal from an empty slot's dummy does not fail the write.
        if (!c->Write(kSigOnTimeOfComponent, value, time) && !IsDummy(c)) ok = false;
      }
      return ok;
    }
    case kSigAlarm:
      // The alarm is acknowledged only by writing 0, and only while the flags verify.
      if (value != 0.0 || !VerifyFlags(0.0, nullptr)) return false;
      alarm.store(false, std::memory_order_release);
      return true;
    default: return ZelInOutDevice::Write(sig, value, time);
  }
}

uint32_t Applicator::Drops(int sig) const {
  if (sig < kSigNeedle || sig > kSigHighVolt) return ZelInOutDevice::Drops(sig);
  // A component signal counts the drops of the applicator's signal 3 plus those of the component's
  // signal 3.
  return ZelInOutDevice::Drops(3) + ComponentDevice(sig - kSigNeedle)->Drops(3);
}

void Applicator::Notify(bool set, int conn) {
  ZelInOutDevice::Notify(set, conn);
  if (set && IsConnected()) {
    // The exchange latches the alarm, so paint is killed only on the first blocking while
    // connected. Later notices find the alarm already set.
    if (!alarm.exchange(true, std::memory_order_acq_rel)) KillPaint(linuxHlpClockMs());
  } else if (autoAck.load(std::memory_order_acquire) && Status() == 0) {
    alarm.store(false, std::memory_order_release);
  }
}

// ---------------------------------------------------------------- keyword

template <>
const char* const CfgType<Applicator>::TypeName = "APPLICATOR";

namespace {
ZelCfgValue Component(const Applicator& a, int i) { return ZelCfgValue::Of(a.ComponentDevice(i)); }

// "use_shape" is read twice: each reading takes one occurrence. The second
// shaping air is written back only after a first one.
constexpr ZelCfgAttr<Applicator> kAttrs[] = {
    {"use_needle", ZelCfgKind::DeviceWhenSet, [](const Applicator& a) { return Component(a, Applicator::kNeedle); }},
    {"use_fluid", ZelCfgKind::DeviceWhenSet, [](const Applicator& a) { return Component(a, Applicator::kFluid); }},
    {"use_atom", ZelCfgKind::OptDevice, [](const Applicator& a) { return Component(a, Applicator::kAtom); }},
    {"use_shape", ZelCfgKind::OptDevice, [](const Applicator& a) { return Component(a, Applicator::kShape); }},
    {"use_shape", ZelCfgKind::OptDevice,
     [](const Applicator& a) {
       // The second shaping air is written back only after a first one. Without a first, a second
       // would be read back as the first.
       return IsDummy(a.ComponentDevice(Applicator::kShape)) ? ZelCfgValue() : Component(a, Applicator::kShape2);
     }},
    {"use_highvolt", ZelCfgKind::OptDevice, [](const Applicator& a) { return Component(a, Applicator::kHighVolt); }},
};
}  // namespace

template <>
Applicator* CfgType<Applicator>::Create() const {
  dstr name;
  if (!ZelCfgNewName(*this, &name)) return nullptr;
  std::array<ZelCfgValue, std::size(kAttrs)> v;
  if (!ZelCfgReadAttrs(*this, kAttrs, &v)) return nullptr;
  // kAttrs lists the attributes in component order, so each component index also picks its value,
  // and the second "use_shape" lands at kShape2.
  return ZelDevice::Make<Applicator>(name, *v[Applicator::kNeedle].dev, *v[Applicator::kFluid].dev, v[Applicator::kAtom].dev,
                        v[Applicator::kShape].dev, v[Applicator::kShape2].dev, v[Applicator::kHighVolt].dev);
}

template <>
bool CfgType<Applicator>::Recall(Applicator* obj) const {
  // The write-back always reports success.
  ZelCfgRecallAttrs(*this, kAttrs, *obj);
  return true;
}
