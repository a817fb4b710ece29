// The interlocker and the strobe device.
#include "Zel4/Dev/Interlock/interlock.h"

#include <cmath>
#include <cstring>

#include "Zel4/Dev/zelcfgkeys.h"
#include "Zel4/Dev/zelelog.h"
#include "lib/core/lang/lang_str.h"
#include "OS/locks.h"

namespace {

// The one lock of every interlocker (see the header).
Mutex& ChainLock() {
  static Mutex mx;
  return mx;
}

using ChainGuard = std::lock_guard<Mutex>;

constexpr int kOwnerConn = 1;
constexpr const char* kDummy = "dummy";
// Longest owner chain followed when a new owner is checked for a loop.
constexpr int kChainHops = 64;

}  // namespace

// ---------------------------------------------------------------- InterLocker

InterLocker::InterLocker(const dstr& name) : ZelInOutDevice(name, false, kSignalLast, kParamLast) {
}

InterLocker::~InterLocker() {
  int peer = 0;
  if (ZelDevice* o = Owner(&peer); o != nullptr && peer >= kFirstMember && peer <= kLastMember)
    o->SetConnection(peer, nullptr, 0);
  for (int conn = kFirstMember; conn <= kLastMember; ++conn) SetConnection(conn, nullptr, 0);
}

ZelDevice* InterLocker::Member(int conn) const {
  if (conn < kFirstMember || conn > kLastMember) return nullptr;
  return members[conn - kFirstMember].load(std::memory_order_acquire);
}

ZelDevice* InterLocker::Holder() const {
  ChainGuard g(ChainLock());
  return holder;
}

int InterLocker::SlotOf(const ZelDevice* dev) const {
  if (dev == nullptr) return 0;
  for (int conn = kFirstMember; conn <= kLastMember; ++conn)
    if (Member(conn) == dev) return conn;
  return 0;
}

bool InterLocker::IsActive(ZelDevice* dev) {
  double v = 0.0;
  if (ZelDevice::ReadInput(dev, kSigValue, &v) && v != 0.0) return true;
  // A switch-on that waits for its time (a timed output) counts as on.
  v = 0.0;
  return ZelDevice::ReadInput(dev, 100, &v) && v != 0.0;
}

int InterLocker::OthersActive(const ZelDevice* except) const {
  int n = 0;
  for (int conn = kFirstMember; conn <= kLastMember; ++conn) {
    ZelDevice* m = Member(conn);
    if (m != nullptr && m != except && IsActive(m)) ++n;
  }
  return n;
}

void InterLocker::ForceOff(const ZelDevice* except) {
  for (int conn = kFirstMember; conn <= kLastMember; ++conn) {
    ZelDevice* m = Member(conn);
    if (m != nullptr && m != except && (m == holder || IsActive(m))) m->DirectWrite(0.0);
  }
}

bool InterLocker::IsInterLocker(ZelDevice* dev) {
  // A device without a seventh parameter (a connection's link among them,
  // which has no parameters to name) is no interlocker.
  if (dev == nullptr || dev->ParamLast() < kParSafetyZone) return false;
  const char* n = dev->ParamName(kParSafetyZone);
  return n != nullptr && std::strcmp(n, "SafetyZone") == 0;
}

// The member signals 4 to 13 stay out of the table: an empty slot keeps the
// base's answer. Only "SafetyZone" is published: the in/out base's
// parameters 1 to 6 are hidden (no name, no definition; reading and writing
// them is refused).
const ZelDeviceTables& InterLocker::ClassTables() {
  using I = InterLocker;
  static constexpr ZelSignalSpec signals[] = {
      {kSigEnable, "Enable", kUnitBoolean, ZelAccess::ReadWrite},
      {kSigActive, "Active", kUnitBoolean, ZelAccess::Read},
  };
  static constexpr ZelParamSpec params[] = {
      {kParMinVal, kNameByRule, kUnitOfValue, 0.0, 0.0, 0.0, ZelRange::None, ZelAccess::None},
      {kParMaxVal, kNameByRule, kUnitOfValue, 0.0, 0.0, 0.0, ZelRange::None, ZelAccess::None},
      {3, kNameByRule, kUnitInteger, 0.0, 0.0, 0.0, ZelRange::None, ZelAccess::None},
      {4, kNameByRule, kUnitInteger, 0.0, 0.0, 0.0, ZelRange::None, ZelAccess::None},
      {5, kNameByRule, kUnitInteger, 0.0, 0.0, 0.0, ZelRange::None, ZelAccess::None},
      {6, kNameByRule, kUnitInteger, 0.0, 0.0, 0.0, ZelRange::None, ZelAccess::None},
      {kParSafetyZone, "SafetyZone", kUnitMs, 0.0, 0.0, kMaxSafetyZone, ZelRange::Fixed, ZelAccess::ReadWrite,
       ZelField<&I::safetyZone>::Param, nullptr, true},
  };
  static const ZelDeviceTables tables{signals, params, &ZelInOutDevice::ClassTables()};
  return tables;
}

// A member signal is named by its member and takes the unit of its signal 3.
const char* InterLocker::SignalName(int sig) const {
  if (ZelDevice* m = Member(sig)) return m->Name();
  return ZelInOutDevice::SignalName(sig);
}

int InterLocker::SignalUnit(int sig) const {
  if (ZelDevice* m = Member(sig)) return m->SignalUnit(kSigValue);
  return ZelInOutDevice::SignalUnit(sig);
}

bool InterLocker::Read(int sig, double* value) const {
  if (sig == kSigActive) {
    ChainGuard g(ChainLock());
    double v = 0.0;
    if (holder != nullptr) {
      if (!ZelDevice::ReadInput(holder, kSigValue, &v)) return false;
    } else {
      for (int conn = kFirstMember; conn <= kLastMember; ++conn) {
        double m = 0.0;
        if (ZelDevice* d = Member(conn); d != nullptr && ZelDevice::ReadInput(d, kSigValue, &m) && m != 0.0) v += 1.0;
      }
    }
    PutValue(value, v);
    return true;
  }
  if (sig >= kFirstMember && sig <= kLastMember) {
    ZelDevice* m = Member(sig);
    return m != nullptr && ZelDevice::ReadInput(m, kSigValue, value);
  }
  return ZelInOutDevice::Read(sig, value);
}

bool InterLocker::Write(int sig, double value, uint32_t time) {
  if (sig == kSigEnable) {
    ChainGuard g(ChainLock());
    const bool ok = ZelInOutDevice::Write(kSigEnable, value, time);
    if (IsEnabled()) DirectWrite(0.0);
    return ok;
  }
  if (sig == kSigActive) return false;
  if (sig >= kFirstMember && sig <= kLastMember) {
    ZelDevice* m = Member(sig);
    return m != nullptr && m->Write(kSigValue, value, time);
  }
  return ZelInOutDevice::Write(sig, value, time);
}

bool InterLocker::SetConnection(int conn, ZelDevice* dev, int peerConn) {
  if ((conn & 0xFF) == kOwnerConn && (conn & ~static_cast<int>(ConnOwnerReq)) == kOwnerConn) {
    ChainGuard g(ChainLock());
    if (dev != nullptr && peerConn != 0) {
      if (!IsInterLocker(dev)) return false;
      // An owner that is this interlocker or one of its own members (at any
      // depth) would pass every access test round in a circle.
      ZelDevice* up = dev;
      for (int hop = 0; up != nullptr && hop < kChainHops; ++hop) {
        if (up == this) return false;
        up = up->GetConnection(kOwnerConn, nullptr, nullptr);
      }
      if (up != nullptr) return false;
    }
    return ZelInOutDevice::SetConnection(conn, dev, peerConn);
  }
  if (conn < kFirstMember || conn > kLastMember) return ZelInOutDevice::SetConnection(conn, dev, peerConn);

  ChainGuard g(ChainLock());
  std::atomic<ZelDevice*>& slot = members[conn - kFirstMember];
  ZelDevice* prev = slot.load(std::memory_order_acquire);
  if (dev != nullptr) {
    if (dev == this || peerConn != kSigValue) return false;
    if (!dev->SetConnection(kOwnerConn, this, conn)) return false;
    // A device moved here from another slot answers on this slot only.
    if (int old = SlotOf(dev); old != 0 && old != conn)
      members[old - kFirstMember].store(nullptr, std::memory_order_release);
  }
  if (prev != nullptr && prev != dev) {
    if (holder == prev) holder = nullptr;
    prev->SetConnection(kOwnerConn, this, 0);
  }
  slot.store(dev, std::memory_order_release);
  return true;
}

ZelDevice* InterLocker::GetConnection(int conn, const char** name, int* peerConn) {
  // The list ends after the last member slot.
  if (conn == kOwnerConn || conn > kLastMember) return ZelInOutDevice::GetConnection(conn, name, peerConn);
  ZelDevice* m = Member(conn);
  if (m != nullptr) {
    if (name != nullptr) *name = m->Name();
    if (peerConn != nullptr) *peerConn = kSigValue;
    return m;
  }
  if (name != nullptr) *name = kDummy;
  if (peerConn != nullptr) *peerConn = 0;
  return nullptr;
}

bool InterLocker::AccessTest(ZelDevice* requester, double value, uint32_t& time) {
  ChainGuard g(ChainLock());
  if (!IsEnabled()) return true;
  if (Owner() != nullptr) {
    // A member of a chain: the owner sees this group as one device, active
    // while any member other than the requester stays on.
    const double x = value != 0.0 || OthersActive(requester) > 0 ? 1.0 : 0.0;
    return VerifyFlags(x, &time);
  }
  if (value == 0.0) {
    if (requester == holder) holder = nullptr;
    return true;
  }
  if (requester == holder) {
    // A member switched on past the interlocker (a direct write) goes off.
    ForceOff(requester);
    return true;
  }
  time += static_cast<uint32_t>(safetyZone.load(std::memory_order_acquire));
  if (holder == nullptr && OthersActive(requester) == 0) {
    holder = requester;
    return true;
  }
  // Someone else has the resource: off with it, and this request is
  // refused once.
  ForceOff(requester);
  holder = nullptr;
  ZelElog::Send(ZelElog::Error, ZelElog::InterlockRefused, requester, kSigValue);
  return false;
}

void InterLocker::Notify(bool set, int flag) {
  if (flag < kFirstMember || flag > kLastMember) {
    ZelInOutDevice::Notify(set, flag);
    return;
  }
  ChainGuard g(ChainLock());
  ZelDevice* m = Member(flag);
  if (m != nullptr && m == holder) DirectWrite(0.0);
}

void InterLocker::DirectWrite(double) {
  ChainGuard g(ChainLock());
  if (!PutsSetPoints()) return;
  for (int conn = kFirstMember; conn <= kLastMember; ++conn)
    if (ZelDevice* m = Member(conn)) m->DirectWrite(0.0);
  holder = nullptr;
}

bool InterLocker::AdmitSetPoint(double, double*) {
  ZelClampNote::RecordRefusal(this, "the interlocker's members are written, not the interlocker");
  return false;
}

void InterLocker::GuardMemberWrite(bool enter) {
  if (enter)
    ChainLock().lock();
  else
    ChainLock().unlock();
}

// ---------------------------------------------------------------- StrobeDevice

StrobeDevice::StrobeDevice(const dstr& name) : ZelInputDevice(name, false, kSignalLast, kParamLast) {
}

StrobeDevice::~StrobeDevice() {}

// A write of "Value" goes to the pending value (read as "RawVal"); "Value"
// reads the latched one.
const ZelDeviceTables& StrobeDevice::ClassTables() {
  using S = StrobeDevice;
  static constexpr ZelSignalSpec signals[] = {
      {kSigValue, "Value", kUnitInteger, ZelAccess::ReadCommand,
       {ZelGetBy<S, [](const S& s) { return s.Locked(&S::latched); }>,
        ZelWriteBy<S, [](S& s, double v) { s.DirectWrite(v); }>}},
      {kSigRawVal, "RawVal", kUnitInteger, ZelAccess::Read, {ZelGetBy<S, [](const S& s) { return s.Locked(&S::pending); }>}},
      {kSigToggle, "Toggle", kUnitBoolean, ZelAccess::ReadWrite,
       {ZelGetBy<S, [](const S& s) { return s.Locked(&S::toggle); }>,
        ZelWriteBy<S, [](S& s, double v) { s.SetToggle(v != 0.0); }>}},
  };
  static const ZelDeviceTables tables{signals, {}, &ZelInputDevice::ClassTables()};
  return tables;
}

void StrobeDevice::SetToggle(bool level) {
  bool rising;
  double v;
  {
    std::lock_guard<Mutex> g(mx);
    rising = level && !toggle;
    toggle = level;
    if (rising) latched = pending;
    v = latched;
  }
  if (rising) {
    if (ZelDevice* m = Mirror()) m->DirectWrite(v);
  }
}

void StrobeDevice::DirectWrite(double value) {
  std::lock_guard<Mutex> g(mx);
  pending = value;
}

// ---------------------------------------------------------------- keywords

template <>
const char* const CfgType<InterLocker>::TypeName = "INTERLOCKER";

template <>
InterLocker* CfgType<InterLocker>::Create() const {
  dstr name;
  if (!ZelCfgNewName(*this, &name)) return nullptr;
  auto* il = ZelDevice::Make<InterLocker>(name);
  int count = 0;
  dstr text;
  while (GetString("supervise", &text)) {
    ZelDevice* dev = ZelDevice::FindOrCreate(text);
    if (dev == nullptr) {
      CfgMessage("dev not found");
      return nullptr;
    }
    if (!il->SetConnection(InterLocker::kFirstMember + count, dev, kSigValue)) {
      CfgMessage("connection failed");
      return nullptr;
    }
    ++count;
  }
  if (count < 2) {
    CfgMessage("dev not found");
    return nullptr;
  }
  return il;
}

template <>
bool CfgType<InterLocker>::Recall(InterLocker* obj) const {
  for (int conn = InterLocker::kFirstMember; conn <= InterLocker::kLastMember; ++conn)
    if (ZelDevice* m = obj->Member(conn)) {
      PutString("supervise", dstr(m->Name()));
      NoteRef(dstr(m->Name()));
    }
  return true;
}

template <>
const char* const CfgType<StrobeDevice>::TypeName = "STROBEDEVICE";

template <>
StrobeDevice* CfgType<StrobeDevice>::Create() const {
  dstr name;
  if (!ZelCfgNewName(*this, &name)) return nullptr;
  return ZelDevice::Make<StrobeDevice>(name);
}

template <>
bool CfgType<StrobeDevice>::Recall(StrobeDevice*) const {
  return true;
}
