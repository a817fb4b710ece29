// The selector: an actuator switched between the members of a device family.
#include "Zel4/Dev/Actuators/selector.h"

#include <cmath>

#include "OS/clock.h"
#include "Zel4/Dev/zelcfgkeys.h"
#include "Zel4/Dev/zeldomain.h"
#include "OS/locks.h"

namespace {

// Connection 1 of a member carries its owner. The claim adds the owner-request bit and is used to
// take a newly selected member over; the plain number with peer 0 releases the old one.
constexpr int kOwnerConn = 1;
constexpr int kOwnerClaim = static_cast<int>(ZelDevice::ConnOwnerReq) | kOwnerConn;

// True when d belongs to the family of mask (the mask and a number); its
// number to *no.
bool InFamily(const ZelDevice* d, const dstr& mask, unsigned* no) {
  // The name must match the mask (CutMask gives 1) and be followed by a number (CutLong gives 2).
  // Both calls read through the same cursor.
  const char* cursor = d->Name();
  return CutMask(cursor, mask.c_str()) == 1 && CutLong(cursor, *no) == 2;
}

// The member of the family of mask with the number n (-1: any), skipping
// self; its number to *number.
ZelDevice* FindIn(const dstr& mask, int32_t n, const ZelDevice* self, unsigned* number) {
  // The registry is walked in its own order, so with n = -1 the result is the first registered
  // member. Self is skipped so that the selector can never become its own output.
  for (ZelDevice* d = ZelDevice::FindNext(nullptr); d != nullptr; d = ZelDevice::FindNext(d)) {
    unsigned no = 0;
    if (d == self || !InFamily(d, mask, &no)) continue;
    // A negative n other than -1 converts to a very large unsigned number and matches only a
    // member with that number.
    if (n == -1 || no == static_cast<unsigned>(n)) {
      if (number != nullptr) *number = no;
      return d;
    }
  }
  return nullptr;
}

// With no member in the family, the selector gets no unit, and Switch then accepts a member of any
// unit.
ZelUnit FirstMemberUnit(const dstr& mask) {
  ZelDevice* d = FindIn(mask, -1, nullptr, nullptr);
  return d != nullptr ? d->SignalUnit(kSigValue) : kNoUnit;
}

}  // namespace

// A null device or an unreadable Accu counts as 0. For example, start 40 with Accu reading 55
// gives 15.
double accu_now(const ZelDevice* dev, double start) {
  double v = 0.0;
  if (dev == nullptr || !ZelDevice::ReadInput(dev, 5, &v)) v = 0.0;
  return v - start;
}

// The constructor's Write of DeviceNo 1 runs Select. That switches to member 1, or leaves the
// dummy device when there is none.
Selector::Selector(const dstr& name, const dstr& mask)
    : Actuator(Shape{}, name, ZelDevice::DummyDevice, kSigValue, FirstMemberUnit(mask), nullptr, kSignalLast,
               kParamLast),
      mask(mask),
      lastTrig(linuxHlpClockMs()) {
  ConnectOutput(&ZelDevice::DummyDevice, kSigValue);
  Write(kSigDeviceNo, 1.0, linuxHlpClockMs());
}

Selector::~Selector() {}

unsigned Selector::DeviceNo() const {
  std::lock_guard<Mutex> g(smx);
  return deviceNo;
}

ZelDevice* Selector::FindMember(int32_t n, unsigned* number) const { return FindIn(mask, n, this, number); }

bool Selector::Switch(ZelDevice* dev) {
  if (dev == nullptr) dev = &ZelDevice::DummyDevice;
  const ZelUnit u = Unit();
  // A unit mismatch turns the switch into a disconnect onto the dummy device.
  if (u != kNoUnit && dev != &ZelDevice::DummyDevice && dev->SignalUnit(kSigValue) != u) dev = &ZelDevice::DummyDevice;
  // The dummy path only reconnects the output. It skips the accumulation, the 0 write and the
  // ownership hand-over below.
  if (dev == &ZelDevice::DummyDevice) return ConnectOutput(dev, kSigValue);

  ZelDevice* old = OutputDevice();
  bool keep;
  uint32_t last;
  {
    std::lock_guard<Mutex> g(smx);
    // The old member's count since its start is folded in before the start is replaced, so Accu
    // runs on across switches. For example, old start 10 with old Accu 25 adds 15 to accuBase.
    accuBase += accu_now(old, accuStart);
    keep = keepValue;
    last = lastTrig;
  }
  // The new member is read outside smx because another device is being called.
  const double start = accu_now(dev, 0.0);
  {
    std::lock_guard<Mutex> g(smx);
    accuStart = start;
  }
  ZelDevice* tested = dev;
  const bool pass = is_output_device(tested);
  double carried = 0.0;
  // With KeepValue, the old member's signal 100 is carried to the new member. An unreadable value
  // carries nothing.
  if (keep && pass && !ZelDevice::ReadInput(old, 100, &carried)) carried = 0.0;
  const uint32_t now = linuxHlpClockMs();
  // t is the later of the last trigger time and now, compared through a signed difference so it
  // holds across clock wrap. For example, last = now + 20 gives t = last.
  const uint32_t t = static_cast<int32_t>(last - now) > 0 ? last : now;
  if (old != &ZelDevice::DummyDevice) old->TrigWrite(0.0, t);
  bool refused = false;
  // A refused claim still installs the member; it only raises the disconnected flag below.
  if (pass) refused = !dev->SetConnection(kOwnerClaim, this, kFlagOutput);
  old->SetConnection(kOwnerConn, this, 0);
  ReplaceOutput(dev);
  RangeChange();
  Notify(refused, kFlagDisconnected);
  // A member that is not an output device has the output flag cleared.
  if (!pass) Notify(false, kFlagOutput);
  // The carried value is written only while no status bit except the owner bit is set.
  if (carried != 0.0 && (Status() & ~ZelInOutDevice::kOwnerBit) == 0) dev->TrigWrite(carried, t);
  return true;
}

// ---------------------------------------------------------------- signals

bool Selector::Select(double value) {
  // NaN is refused. The value is cut to 32 and then 16 bits, so 65537 selects 1 and 65535 becomes
  // -1 (the first member of any number).
  if (std::isnan(value)) return false;
  const int32_t n = static_cast<int16_t>(static_cast<int32_t>(value));
  // switchMx serialises whole selections. smx is taken only briefly, since DeviceNo and Switch
  // lock it themselves.
  std::lock_guard<Mutex> g(switchMx);
  // Reselecting the present number does nothing. Writing 0 while nothing is selected does nothing
  // too.
  if (n >= 0 && static_cast<unsigned>(n) == DeviceNo()) return true;
  unsigned number = 0;
  ZelDevice* dev = FindMember(n, &number);
  if (!Switch(dev)) return false;
  std::lock_guard<Mutex> f(smx);
  // The number is kept only when a real member is in place. A missing member or a unit mismatch
  // leaves 0.
  deviceNo = OutputDevice() == &ZelDevice::DummyDevice ? 0 : number;
  return true;
}

// "Mean" does not read (a write passes to the output); with "KeepValue"
// "Accu" is the total over the members selected since it was last
// written. "ZeroOutput" does not read.
const ZelDeviceTables& Selector::ClassTables() {
  using S = Selector;
  static constexpr ZelSignalSpec signals[] = {
      {kSigMean, "Mean", kUnitByRule, ZelAccess::Command},
      {kSigAccu, "Accu", kUnitByRule, ZelAccess::ReadCommand,
       {ZelGetBy<S, [](const S& s, double* v) {
          bool keep;
          double base, start;
          {
            std::lock_guard<Mutex> g(s.smx);
            keep = s.keepValue;
            base = s.accuBase;
            start = s.accuStart;
          }
          // Without KeepValue, Accu is the output's own reading through the curve. With it, Accu
          // is the base plus the present member's count since its start.
          if (!keep) return s.ReadThroughCurve(kSigAccu, v);
          PutValue(v, base + accu_now(s.OutputDevice(), start));
          return true;
        }>,
        ZelWriteBy<S, [](S& s, double v, uint32_t t) {
          // The total is rebased: accuBase becomes v and the member's present count becomes the
          // start. For example, v = 0 with the member at 300 reads 20 once the member reaches 320.
          double now = 0.0;
          const bool ok = ZelDevice::ReadInput(s.OutputDevice(), kSigAccu, &now);
          bool keep;
          {
            std::lock_guard<Mutex> g(s.smx);
            s.accuBase = v;
            s.accuStart = ok ? now : 0.0;
            keep = s.keepValue;
          }
          // With KeepValue the member itself is not written, and the result tells whether it could
          // be read.
          if (keep) return ok;
          return s.WriteThroughCurve(kSigAccu, v, t);
        }>}},
      {kSigDeviceNo, "DeviceNo", kUnitInteger, ZelAccess::ReadWrite,
       {ZelCall<&S::DeviceNo>::Get, ZelWriteBy<S, [](S& s, double v) { return s.Select(v); }>}},
  };
  static constexpr ZelParamSpec params[] = {
      {kParZeroOutput, "ZeroOutput", kUnitByRule, 0.0, 0.0, 0.0, ZelRange::ByRule, ZelAccess::ReadWrite,
       {&ZelNoGet, nullptr}},
      {kParKeepValue, "KeepValue", kUnitBoolean, 0.0, 0.0, 1.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       ZelLockedField<&S::keepValue, &S::smx>::Param},
  };
  static const ZelDeviceTables tables{signals, params, &Actuator::ClassTables()};
  return tables;
}

// Switch uses lastTrig to time its 0 write to the old member.
void Selector::TrigSet(double value, uint32_t time) {
  {
    std::lock_guard<Mutex> g(smx);
    lastTrig = time;
  }
  Actuator::TrigSet(value, time);
}

// ---------------------------------------------------------------- keyword

template <>
const char* const CfgType<Selector>::TypeName = "SELECTOR";

namespace {
constexpr ZelCfgAttr<Selector> kAttrs[] = {
    {"use_output", ZelCfgKind::TextAsRead, [](const Selector& s) { return ZelCfgValue::Text(s.Mask()); }},
};
}  // namespace

template <>
Selector* CfgType<Selector>::Create() const {
  dstr name;
  if (!ZelCfgNewName(*this, &name)) return nullptr;
  std::array<ZelCfgValue, std::size(kAttrs)> v;
  ZelCfgReadAttrs(*this, kAttrs, &v);
  // Without "use_output" the family is named after the selector.
  return ZelDevice::Make<Selector>(name, v[0].given ? v[0].text : name);
}

template <>
bool CfgType<Selector>::Recall(Selector* obj) const {
  ZelCfgRecallAttrs(*this, kAttrs, *obj);
  // A selector takes its unit from a member of its family when it is made:
  // a dump writes it after its members, so that it is made with it again.
  if (obj->Unit() != kNoUnit)
    for (ZelDevice* d = ZelDevice::FindNext(nullptr); d != nullptr; d = ZelDevice::FindNext(d)) {
      unsigned no = 0;
      if (d != obj && InFamily(d, obj->Mask(), &no)) NoteRef(dstr(d->Name()));
    }
  return true;
}
