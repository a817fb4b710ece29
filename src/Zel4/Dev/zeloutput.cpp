// Output devices and the write path.
#include "Zel4/Dev/zeloutput.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "OS/clock.h"
#include "Zel4/Dev/zelelog.h"
#include "OS/locks.h"

namespace {

constexpr int kOwnerConn = 1;
constexpr int kOwnerConnForced = static_cast<int>(ZelDevice::ConnOwnerReq) | kOwnerConn;
constexpr int kFirstNamedBit = 17;
constexpr int kNamedBits = 15;        // bits 17 to 31
constexpr int kSignalOfBit = 50;      // signal = flag bit + 50
constexpr int kReleaseMark = 128;     // Negotiate(bit + 128) releases the bit
// Longest chain of blocking connections followed by the blocking report; a
// longer one can only be a loop of connections.
constexpr int kReportHops = 64;

void Post(ZelElog::Type type, ZelElog::QuickEvent code, const ZelDevice* dev, int sig) {
  ZelElog::Send(type, code, dev, sig);
}

// The disable under way in this thread (RestDropping): set once its rest
// dropped a waiting set point.
thread_local bool* disableDropped = nullptr;
// The device whose rest is under way in this thread (RestDropping): its
// DirectWrite puts the rest on whether or not it is still enabled.
thread_local const ZelInOutDevice* restingDevice = nullptr;

}  // namespace

// Names of the negotiated flag bits. A text, once published, is never
// changed or freed while the device lives, so a reader holding the pointer
// from SignalName stays valid; released texts are kept until destruction.
struct ZelInOutDevice::FlagNames {
  std::atomic<const char*> slot[kNamedBits] = {};
  std::vector<char*> texts;  // every text ever stored, freed with the device
  ~FlagNames() {
    for (char* t : texts) delete[] t;
  }
  const char* Keep(const char* name) {
    size_t n = std::strlen(name);
    char* t = new char[n + 1];
    std::memcpy(t, name, n + 1);
    texts.push_back(t);
    return t;
  }
};

ZelInOutDevice::ZelInOutDevice(const dstr& name, bool fixed, int signalLast, int paramLast)
    : ZelInputDevice(name, fixed, signalLast, paramLast) {}

ZelInOutDevice::~ZelInOutDevice() {
  LeaveLists();
  delete names;
}

uint32_t ZelInOutDevice::Status() const {
  uint32_t s = flags.load(std::memory_order_acquire);
  if (Owner() != nullptr) s |= kOwnerBit;
  return s;
}

// Signals 1 and 3 are written in code (events, owner, write path).
const ZelDeviceTables& ZelInOutDevice::ClassTables() {
  using D = ZelInOutDevice;
  static constexpr ZelSignalSpec signals[] = {
      {1, "Enable", kUnitBoolean, ZelAccess::ReadWrite, {ZelCall<&D::IsEnabled>::Get}},
      {3, "SetPoint", kNoUnit, ZelAccess::ReadWrite},
      {7, "Actual", kNoUnit, ZelAccess::Read},
  };
  static constexpr ZelParamSpec params[] = {
      {kParMinVal, "MinVal", kUnitOfValue, 0.0, 0.0, 0.0, ZelRange::None, ZelAccess::ReadWrite, {ZelCall<&D::MinValue>::Get}},
      {kParMaxVal, "MaxVal", kUnitOfValue, 0.0, 0.0, 0.0, ZelRange::None, ZelAccess::ReadWrite, {ZelCall<&D::MaxValue>::Get}},
      kInOutDelayUp,
      kInOutDelayDown,
      kInOutLinearDelay,
      {6, "ZeroOutput", kUnitInteger, 0.0, 0.0, 0.0, ZelRange::None},
  };
  static const ZelDeviceTables tables{signals, params, &ZelInputDevice::ClassTables()};
  return tables;
}

// The named bits take the names their owners negotiated.
const char* ZelInOutDevice::SignalName(int sig) const {
  if (sig >= kFirstNamedBit + kSignalOfBit && sig < kFirstNamedBit + kSignalOfBit + kNamedBits) {
    const char* n = nullptr;
    {
      std::lock_guard<Mutex> g(ownerMx);
      if (names != nullptr)
        n = names->slot[sig - kSignalOfBit - kFirstNamedBit].load(std::memory_order_acquire);
    }
    if (n != nullptr && *n != '\0') return n;
  }
  return ZelInputDevice::SignalName(sig);
}

ZelDevice* ZelInOutDevice::Owner(int* peer) const {
  std::lock_guard<Mutex> g(ownerMx);
  if (peer != nullptr) *peer = ownerPeer;
  return owner;
}

double ZelInOutDevice::MinValue() const {
  std::lock_guard<Mutex> g(rangeMx);
  return minVal;
}

double ZelInOutDevice::MaxValue() const {
  std::lock_guard<Mutex> g(rangeMx);
  return maxVal;
}

void ZelInOutDevice::SetRange(double min, double max) {
  std::lock_guard<Mutex> g(rangeMx);
  minVal = min;
  maxVal = max;
}

void ZelInOutDevice::SetMinValue(double min) {
  std::lock_guard<Mutex> g(rangeMx);
  minVal = min;
}

void ZelInOutDevice::SetMaxValue(double max) {
  std::lock_guard<Mutex> g(rangeMx);
  maxVal = max;
}

bool ZelInOutDevice::RangeIsUnit() const {
  std::lock_guard<Mutex> g(rangeMx);
  return minVal == 0.0 && maxVal == 1.0;
}

double ZelInOutDevice::RangeTrunc(double value) {
  std::lock_guard<Mutex> g(rangeMx);
  if (value < minVal) return minVal;
  if (value > maxVal) return maxVal;
  return value;
}

bool ZelInOutDevice::SetConnection(int conn, ZelDevice* dev, int peerConn) {
  if (conn != kOwnerConn && conn != kOwnerConnForced)
    return ZelInputDevice::SetConnection(conn, dev, peerConn);
  const bool forced = conn == kOwnerConnForced;
  bool notifyNew = false;
  bool refused = false;
  {
    std::lock_guard<Mutex> g(ownerMx);
    if (owner == nullptr || owner == dev) {
      if (dev == nullptr || peerConn == 0) {
        owner = nullptr;
        ownerPeer = 0;
      } else {
        owner = dev;
        ownerPeer = peerConn;
        notifyNew = true;
      }
    } else {
      // Another device owns the output; only the owner itself releases it.
      refused = true;
    }
  }
  if (refused) {
    if (dev == nullptr) return false;
    if (forced) dev->Notify(true, 0);
    if (peerConn != 0) Post(ZelElog::Error, ZelElog::OwnedByOther, dev, 3);
    return false;
  }
  if (notifyNew) dev->Notify(IsEnabled() && IsBlocked(), peerConn);
  return true;
}

ZelDevice* ZelInOutDevice::GetConnection(int conn, const char** name, int* peerConn) {
  if (conn != kOwnerConn) return ZelInputDevice::GetConnection(conn, name, peerConn);
  if (name != nullptr) *name = "Owner";
  return Owner(peerConn);
}

bool ZelInOutDevice::Write(int sig, double value, uint32_t time) {
  if (sig == 3) return CheckedWrite(value, time, false);
  if (sig == 1) {
    if (value == 0.0) {
      if (IsEnabled()) {
        double cur = 0.0;
        const bool onOff = MaxValue() == 1.0 && Read(3, &cur) && cur != 0.0;
        if (onOff) Post(ZelElog::Error, ZelElog::OnOffDisabled, this, 3);
        DisableAtRest(onOff, time);
      }
    } else {
      enabled.store(true, std::memory_order_release);
    }
    int peer = 0;
    if (ZelDevice* o = Owner(&peer)) o->Notify(IsEnabled() && IsBlocked(), peer);
    return true;
  }
  return ZelInputDevice::Write(sig, value, time);
}

bool ZelInOutDevice::CheckedWrite(double value, uint32_t time, bool direct) {
  ZelInOutDevice* guard = dynamic_cast<ZelInOutDevice*>(Owner());
  if (guard != nullptr) guard->GuardMemberWrite(true);
  bool ok = true;
  if (value != 0.0 || Owner() != nullptr) ok = VerifyFlags(value, &time);
  if (ok) ok = direct ? DirectSet(value) : TrigWrite(value, time);
  if (guard != nullptr) guard->GuardMemberWrite(false);
  return ok;
}

int ZelInOutDevice::Negotiate(int first, const char* name) {
  if (first >= kReleaseMark) {
    const int bit = first - kReleaseMark;
    if (bit >= kFirstNamedBit && bit < kFirstNamedBit + kNamedBits) {
      std::lock_guard<Mutex> g(ownerMx);
      if (names != nullptr) names->slot[bit - kFirstNamedBit].store(nullptr, std::memory_order_release);
    }
    Notify(false, bit);
    return 0;
  }
  int lo, hi;
  switch (first) {
    case 17: lo = 17, hi = 25; break;
    case 26: lo = 26, hi = 28; break;
    case 29: lo = 29, hi = 31; break;
    default: return 0;
  }
  if (name == nullptr) name = "";
  int got = 0;
  {
    std::lock_guard<Mutex> g(ownerMx);
    if (names == nullptr) names = new FlagNames;
    for (int bit = lo; bit <= hi; ++bit) {
      std::atomic<const char*>& s = names->slot[bit - kFirstNamedBit];
      const char* cur = s.load(std::memory_order_relaxed);
      if (cur == nullptr || *cur == '\0' || std::strcmp(cur, name) == 0) {
        if (cur == nullptr || std::strcmp(cur, name) != 0)
          s.store(names->Keep(name), std::memory_order_release);
        got = bit;
        break;
      }
    }
  }
  if (got != 0) Notify(false, got);
  return got;
}

void ZelInOutDevice::Notify(bool set, int bit) { NotifyEx(set, bit, false); }

void ZelInOutDevice::NotifyEx(bool set, int bit, bool force) {
  // Only bits 0 to 31 exist; any other number changes nothing.
  if (bit < 0 || bit > 31) return;
  const uint32_t mask = 1u << bit;
  const uint32_t old = set ? flags.fetch_or(mask, std::memory_order_acq_rel)
                           : flags.fetch_and(~mask, std::memory_order_acq_rel);
  if (((old & mask) != 0) == set) return;  // already in the asked state
  const bool wasBlocked = (old & kBlockMask) != 0;
  const uint32_t now = set ? (old | mask) : (old & ~mask);
  int peer = 0;
  ZelDevice* o = Owner(&peer);
  if (o != nullptr && set != wasBlocked && (IsEnabled() || force)) {
    if (set) o->Notify(true, peer);
    if ((now & kBlockMask) == 0) o->Notify(false, peer);
  }
  // The first blocking flag drives the output to zero at once.
  if (set && !wasBlocked) DirectWrite(0.0);
}

bool ZelInOutDevice::VerifyFlags(double value, uint32_t* time) {
  if (IsEnabled() && IsBlocked()) {
    BlockingReport();
    return false;
  }
  ZelDevice* o = Owner();
  if (o != nullptr && time != nullptr) return o->AccessTest(this, value, *time);
  return true;
}

bool ZelInOutDevice::VerifyFlagsOnly() {
  if (IsBlocked()) {
    BlockingReport();
    return false;
  }
  return true;
}

void ZelInOutDevice::LimitNotify(bool positive) const {
  Post(ZelElog::Error, positive ? ZelElog::ClipMax : ZelElog::ClipMin, this, 3);
  int peer = 0;
  if (ZelDevice* o = Owner(&peer)) {
    o->Notify(true, peer);
    if (!(IsEnabled() && IsBlocked())) o->Notify(false, peer);
  }
}

bool ZelInOutDevice::AdmitSetPoint(double value, double* out) {
  // A value that is not a number has no place on an output.
  if (std::isnan(value)) return false;
  const double v = RangeTrunc(value);
  // A request that the range turns into zero is refused, and a refused
  // write leaves the output as it is.
  if (v == 0.0 && value != 0.0) return false;
  const bool unit = RangeIsUnit();
  if (v != value && !unit) Post(ZelElog::Warning, value > v ? ZelElog::ClipMax : ZelElog::ClipMin, this, 3);
  // A limit flag holds off the set points of its sign: refused, as the
  // flag word says, and the owner sees the refusal.
  const uint32_t f = Flags();
  if ((v > 0.0 && (f & kPosLimitMask) != 0) || (v < 0.0 && (f & kNegLimitMask) != 0)) {
    LimitNotify(v > 0.0);
    return false;
  }
  // A disabled output is at rest: it takes 0 (what it holds), and refuses
  // any other value rather than keep one that it never puts on.
  if (!IsEnabled() && v != 0.0) {
    Post(ZelElog::Error, ZelElog::OnOffDisabled, this, 3);
    return false;
  }
  if (v != value) ZelClampNote::Record(this, v);
  *out = v;
  return true;
}

template <class Put>
bool ZelInOutDevice::AdmitThenPut(double value, Put put) {
  const uint32_t seen = RestsSeen();
  double v = 0.0;
  if (!AdmitSetPoint(value, &v)) return false;
  if (!IsEnabled()) return true;  // 0 on a disabled output: nothing to put on
  ZelClampNote const note(this);
  put(v);
  if (v != 0.0) RestAgainIfDisabledSince(seen);
  return note.Refusal() == nullptr;
}

void ZelInOutDevice::DisableAtRest(bool reported, uint32_t time) {
  // The rest runs while the device is still enabled; a set point that
  // passes its enable test meanwhile sees the disable under way, and one
  // that passed it before sees the disable done (RestAgainIfDisabledSince).
  disabling.fetch_add(1, std::memory_order_seq_cst);
  RestDropping(reported, time);
  enabled.store(false, std::memory_order_seq_cst);
  rests.fetch_add(1, std::memory_order_seq_cst);
  disabling.fetch_sub(1, std::memory_order_seq_cst);
}

uint32_t ZelInOutDevice::RestsSeen() const { return rests.load(std::memory_order_seq_cst); }

void ZelInOutDevice::RestAgainIfDisabledSince(uint32_t seen) {
  // A disable that came between the enable test and the value's arrival
  // where it waits (here or in a device this one drives) may have put the
  // output at rest before it: the rest is put in place again, so that no
  // set point lands on a disabled output, and the one dropped is said
  // (3202) as every disable says it. A disable that keeps what waits (one
  // that does not come through DisableAtRest) leaves the value too.
  if (disabling.load(std::memory_order_seq_cst) != 0 || rests.load(std::memory_order_seq_cst) != seen)
    RestDropping(false, linuxHlpClockMs());
}

bool ZelInOutDevice::PutsSetPoints() const { return IsEnabled() || restingDevice == this; }

bool ZelInOutDevice::TrigWrite(double value, uint32_t time) {
  return AdmitThenPut(value, [this, time](double v) { TrigSet(v, time); });
}

bool ZelInOutDevice::DirectSet(double value) {
  return AdmitThenPut(value, [this](double v) { DirectWrite(v); });
}

void ZelInOutDevice::TrigSet(double value, uint32_t) { DirectWrite(value); }

void ZelInOutDevice::RestOnDisable(uint32_t) { DirectWrite(0.0); }

void ZelInOutDevice::NoteDropped() {
  if (disableDropped != nullptr) *disableDropped = true;
}

uint32_t ZelInOutDevice::Drops(int sig) const {
  return sig == 3 ? drops.load(std::memory_order_acquire) : ZelInputDevice::Drops(sig);
}

bool ZelInOutDevice::Resting() { return disableDropped != nullptr; }

void ZelInOutDevice::RestDropping(bool reported, uint32_t time) {
  // A disable nested in the rest (a device that disables another) notes
  // what it drops for itself.
  bool dropped = false;
  bool* const outer = disableDropped;
  const ZelInOutDevice* const outerDevice = restingDevice;
  disableDropped = &dropped;
  restingDevice = this;
  CountDrop();
  RestOnDisable(time);
  restingDevice = outerDevice;
  disableDropped = outer;
  if (dropped && !reported) Post(ZelElog::Error, ZelElog::OnOffDisabled, this, 3);
}

void ZelInOutDevice::GuardMemberWrite(bool) {}

// Finds the device where the blocking starts, following blocking connections
// from this output, and posts exactly one event naming it.
void ZelInOutDevice::BlockingReport() {
  ZelDevice* dev = this;
  for (int hop = 0; hop < kReportHops; ++hop) {
    const uint32_t st = dev->Status();
    if ((st & kSelfBlock) != 0) {
      Post(ZelElog::Error, ZelElog::SelfBlocked, dev, 3);
      return;
    }
    int bit = 2;
    while (bit < 32 && (st & (1u << bit)) == 0) ++bit;
    if (bit >= 32) {
      Post(ZelElog::Error, ZelElog::FlagBlocked, dev, 83);
      return;
    }
    if (bit > 16) {
      Post(ZelElog::Error, ZelElog::FlagBlocked, dev, bit + kSignalOfBit);
      return;
    }
    ZelDevice* next = dev->GetConnection(bit, nullptr, nullptr);
    if (next == nullptr) {
      Post(ZelElog::Error, ZelElog::BlockNoDevice, dev, 3);
      return;
    }
    dev = next;
  }
  // The connections form a loop: name the device reached last.
  Post(ZelElog::Error, ZelElog::BlockNoDevice, dev, 3);
}

// ---------------------------------------------------------------- clamp note

thread_local ZelClampNote* ZelClampNote::current = nullptr;

ZelClampNote::ZelClampNote(const ZelDevice* dev) : device(dev), outer(current) { current = this; }

ZelClampNote::~ZelClampNote() {
  current = outer;
  // The older note of the same device learns what this one did.
  if (ZelClampNote* n = Of(device, outer)) {
    if (clamped && !n->clamped) {
      n->clamped = true;
      n->value = value;
    }
    if (refusal != nullptr && n->refusal == nullptr) n->refusal = refusal;
  }
}

ZelClampNote* ZelClampNote::Of(const ZelDevice* dev, ZelClampNote* from) {
  for (ZelClampNote* n = from; n != nullptr; n = n->outer)
    if (n->device == dev) return n;
  return nullptr;
}

bool ZelClampNote::Clamped(double* to) const {
  if (clamped && to != nullptr) *to = value;
  return clamped;
}

void ZelClampNote::Record(const ZelDevice* dev, double to) {
  ZelClampNote* n = Of(dev, current);
  // The first clamping of the device counts: a write may pass through the
  // device again on its way (an owner's write back).
  if (n == nullptr || n->clamped) return;
  n->clamped = true;
  n->value = to;
}

void ZelClampNote::RecordRefusal(const ZelDevice* dev, const char* why) {
  ZelClampNote* n = Of(dev, current);
  if (n == nullptr || n->refusal != nullptr) return;
  n->refusal = why;
}

bool is_output_device(ZelDevice*& dev) {
  if (dev == nullptr) dev = &ZelDevice::DummyDevice;
  if (dev == &ZelDevice::DummyDevice) return true;
  const char* name = nullptr;
  dev->GetConnection(1, &name, nullptr);
  return name != nullptr && *name != '\0';
}
