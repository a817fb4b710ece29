// Timed outputs and the learner of their reaction delays.
#include "Zel4/Dev/zeltrigdevice.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "OS/clock.h"
#include "Zel4/Dev/zelelog.h"
#include "Zel4/Dev/zelpath.h"
#include "filters/digitalfilter.h"
#include "lib/core/sys/datafile.h"
#include "lib/core/sys/filestamp.h"
#include "OS/locks.h"

namespace {

// These are the parameter numbers of DynTrig's own GetParam and SetParam.
constexpr int kParUpOffset = 7;
constexpr int kParDownOffset = 8;
constexpr int kParInvert = 9;
constexpr int kParFallingOnly = 10;
// A learned delay never moves a trigger closer to now than this.
constexpr int32_t kMinLeadMs = 5;
// A fired trigger whose feedback has not come within this time is given up.
constexpr int32_t kFeedbackWaitMs = 500;
// While the learner is enabled, CheckState runs at this period; Enable(false) sets the period to
// 0.
constexpr int32_t kCheckPeriodMs = 200;
// Overwriting a trigger this much early (or less) is only a warning.
constexpr uint32_t kSmallOvertakeMs = 2;
// A cache path holds at most 63 characters of the calibration directory, in a buffer of kPathMax
// bytes.
constexpr unsigned kHomeMax = 63;
constexpr unsigned kPathMax = 192;

// Truncates toward zero; NaN gives INT32_MIN, values beyond the range the
// nearest limit.
int32_t ToInt32(double v) {
  // NaN is tested first because every comparison with NaN is false. For example, 12.9 gives 12,
  // -12.9 gives -12 and 3e9 gives INT32_MAX.
  if (std::isnan(v)) return INT32_MIN;
  if (v <= -2147483648.0) return INT32_MIN;
  if (v >= 2147483647.0) return INT32_MAX;
  return static_cast<int32_t>(v);
}

// This takes int64, so adding a learned delay and an offset, both int32, cannot overflow before
// the clamp.
int32_t Clamp32(int64_t v) {
  if (v < INT32_MIN) return INT32_MIN;
  if (v > INT32_MAX) return INT32_MAX;
  return static_cast<int32_t>(v);
}

// Moves the file from to the file to: its text is written whole over to,
// and the old file goes only once the new one is in place. Neither is read
// or written through a link.
bool MoveWhole(const char* from, const char* to) {
  const int fd = OpenNoFollow(from, O_RDONLY);
  if (fd < 0) return false;
  std::string text;
  char piece[256];
  bool ok = true;
  for (;;) {
    const ssize_t n = read(fd, piece, sizeof piece);
    // A read interrupted by a signal is retried. Any other error fails the move and leaves both
    // files as they were.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    text.append(piece, static_cast<size_t>(n));
  }
  close(fd);
  // The source is removed only after ReplaceFile has succeeded, so a failed move keeps the old
  // file. The result of the remove is not checked.
  if (!ok || !ReplaceFile(to, text.data(), text.size())) return false;
  std::remove(from);
  return true;
}

// Reads "updelay = %d" and "downdelay = %d" lines into the owner's
// parameters 3 and 4 (range-tested); other lines change nothing.
void ReadCache(const char* path, ZelDevice* owner) {
  FILE* f = FOpenNoFollow(path, "r");
  // A missing file leaves the owner's parameters unchanged.
  if (f == nullptr) return;
  char line[128];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    int v = 0;
    // The spaces in the format match any whitespace, including none, so both "updelay = 40" and
    // "updelay=40" set parameter 3 to 40 through the range-tested SetParam.
    if (std::sscanf(line, "updelay = %d", &v) == 1)
      ZelDevice::SetParam(owner, ZelTrigDevice::kParDelayUp, v);
    else if (std::sscanf(line, "downdelay = %d", &v) == 1)
      ZelDevice::SetParam(owner, ZelTrigDevice::kParDelayDown, v);
  }
  std::fclose(f);
}

}  // namespace

// ---------------------------------------------------------------- ZelTrigDevice

std::atomic<bool> ZelTrigDevice::TrigMirrorDebugMode{false};

ZelTrigDevice::ZelTrigDevice(const dstr& name, bool fixed, int signalLast, int paramLast, LockRank applyRank)
    : ZelInOutDevice(name, fixed, signalLast, paramLast), AlarmJob(AlarmJobPriHi, "ZelTrig"), applyMx(applyRank) {}

void ZelTrigDevice::OnRetire() {
  // The job is cancelled before the base retires, so TrigNow does not run while the device leaves.
  Cancel(0);
  ZelInOutDevice::OnRetire();
}

ZelTrigDevice::~ZelTrigDevice() {
  Cancel(0);
  LeaveLists();
  // exchange nulls the pointer before the learner is deleted, after the device has left the lists.
  delete learner.exchange(nullptr);
}

ZelTrigDevice* ZelTrigDevice::SafeCast(ZelDevice* dev) { return dynamic_cast<ZelTrigDevice*>(dev); }

bool ZelTrigDevice::Read(int sig, double* value) const {
  // This answers with the ring's latest value, the requested set point even while its trigger
  // still waits. A null value only reports success.
  if (sig == kSigValueAlias) {
    std::lock_guard<Mutex> g(ringMx);
    if (value != nullptr) *value = ring.Last().value;
    return true;
  }
  return ZelInOutDevice::Read(sig, value);
}

// The timing parameters; LinearDelay reads and takes effect only on a range
// wider than 1 (an on/off output has no linear delay).
const ZelDeviceTables& ZelTrigDevice::ClassTables() {
  using T = ZelTrigDevice;
  static constexpr ZelParamSpec params[] = {
      ZelWithIo(kInOutDelayUp, ZelField<&T::delayUp, ToInt32>::Param),
      ZelWithIo(kInOutDelayDown, ZelField<&T::delayDown, ToInt32>::Param),
      ZelWithIo(kInOutLinearDelay,
                {ZelGetBy<T, [](const T& t, double* v) {
                   PutValue(v, t.linearDelay.load(std::memory_order_acquire) ? 1.0 : 0.0);
                   // A range of exactly 1.0 (for example 0..1, on/off) has no readable
                   // LinearDelay.
                   return t.MaxValue() - t.MinValue() != 1.0;
                 }>,
                 ZelSetBy<T, [](T& t, double v) {
                   t.linearDelay.store(v != 0.0, std::memory_order_release);
                   return (t.MaxValue() - t.MinValue() > 1.0);
                 }>}),
  };
  static const ZelDeviceTables tables{{}, params, &ZelInOutDevice::ClassTables()};
  return tables;
}

int32_t ZelTrigDevice::GetTrigOffset(const double& from, const double& to) const {
  // Equal values count as falling and take delayDown.
  const int32_t delay = to > from ? delayUp.load(std::memory_order_acquire)
                                  : delayDown.load(std::memory_order_acquire);
  if (!linearDelay.load(std::memory_order_acquire)) return delay;
  // For example, delayUp 100, range 0..200 and a step from 50 to 100 give 100*50/200 = 25 ms.
  return ToInt32(delay * std::fabs(to - from) / (MaxValue() - MinValue()));
}

const ZelTrigDevice::Node* ZelTrigDevice::KeepFrom() const {
  const DynTrig* d = learner.load(std::memory_order_acquire);
  // A disabled learner, or one with nothing pending, protects only the next trigger to fire.
  if (d != nullptr && d->Enabled() && d->pending != ring.NextNode()) return d->pending;
  return ring.NextNode();
}

void ZelTrigDevice::TrigSet(double value, uint32_t time) {
  DynTrig* dyn = Learner();
  const uint32_t now = linuxHlpClockMs();
  bool report = false;
  bool overwritten = false;
  ZelElog::Type reportType = ZelElog::Warning;
  uint32_t passTime;
  {
    std::lock_guard<Mutex> g(ringMx);
    const double latest = ring.Last().value;
    // Writing the latest value again does nothing: no trigger, no count and no mirror write.
    if (value == latest) return;
    int32_t delay;
    // With an enabled learner, the delay is the learned delay plus the offset, capped so the
    // trigger lies at least kMinLeadMs after now.
    if (dyn != nullptr && dyn->Enabled()) {
      const bool up = value > latest;
      int64_t d = static_cast<int64_t>(dyn->GetDynDelay(up)) + dyn->Offset(up);
      // For example, now 1000, time 1100 and learned 120 give most = 95, so the trigger fires at
      // 1005. A time of 900 gives most = -105, and the trigger still fires at 1005.
      const int64_t most = static_cast<int64_t>(static_cast<int32_t>(time - now)) - kMinLeadMs;
      if (d > most) d = most;
      delay = Clamp32(d);
    } else {
      delay = GetTrigOffset(latest, value);
    }
    // Earlier by the reaction delay, but never out of the clock's reach: a
    // trigger that would lie in the past fires now.
    const uint32_t trigTime = linuxHlpClockMsShift(time, -static_cast<int64_t>(delay), now);

    // This is read before Queue: the job is armed only when the first trigger enters an empty
    // ring, since otherwise it is already armed for an earlier trigger.
    const bool wasEmpty = ring.Empty();
    switch (ring.Queue(value, trigTime, NoExtra{}, KeepFrom())) {
      case Ring::Put::Overwritten: {
        // Not after the last pending trigger: that one took the new value
        // and keeps its time.
        const uint32_t kept = ring.Last().time;
        ++counts.overwritten;
        overwritten = true;
        passTime = kept;
        // The overwrite is reported when overwriteReport is set or when either the old or the new
        // value is zero.
        const bool wanted = overwriteReport.load(std::memory_order_acquire) || latest == 0.0 || value == 0.0;
        if (wanted && kept != trigTime) {
          report = true;
          // An unsigned difference: kept 1002 against 1000 gives 2, a warning; 1003 gives an
          // error; a kept time before trigTime wraps to a large number and gives an error.
          reportType = kept - trigTime <= kSmallOvertakeMs ? ZelElog::Warning : ZelElog::Error;
        }
        break;
      }
      case Ring::Put::Stored:
        ++counts.stored;
        passTime = trigTime;
        // The job is armed at the trigger's own time.
        if (wasEmpty) Set(trigTime, 0);
        break;
      case Ring::Put::NoRoom: return;  // no memory: the write is lost, the ring stays sound
    }
  }
  // This is outside ringMx, as the locking rules require.
  if (overwritten) NoteDropped();
  // A disable's rest that takes a waiting value's place drops that value:
  // the disable says so (3202).
  if (report && !Resting()) ZelElog::Send(reportType, ZelElog::TrigOvertaken, this, 3);
  if (!TrigMirrorDebugMode.load(std::memory_order_acquire)) {
    // The mirror gets the requested time and passTime, the time at which this device will act.
    if (ZelDevice* m = Mirror()) m->TrigWriteEx(value, time, passTime);
  }
}

void ZelTrigDevice::StartJob() {
  double value;
  {
    // applyMx is taken before ringMx. TrigSet takes only ringMx, so writers keep queuing while
    // TrigNow runs.
    std::lock_guard<Mutex> apply(applyMx);
    {
      std::lock_guard<Mutex> g(ringMx);
      if (ring.Empty()) return;
      // A job armed for a trigger that a DirectWrite dropped meanwhile may
      // meet a later one: that waits for its own time.
      if (static_cast<int32_t>(ring.Next().time - linuxHlpClockMs()) > 0) {
        Set(ring.Next().time, 0);
        return;
      }
      value = ring.Next().value;
      // The trigger is popped and the job re-armed under the ring lock, so TrigNow runs with
      // ringMx released.
      ring.Pop();
      ++counts.fired;
      if (!ring.Empty()) Set(ring.Next().time, 0);
    }
    // Because TrigNow runs under applyMx, a concurrent DirectWrite waits and its value reaches the
    // hardware after this one.
    TrigNow(value);
  }
  if (TrigMirrorDebugMode.load(std::memory_order_acquire)) {
    if (ZelDevice* m = Mirror()) m->DirectWrite(value);
  }
}

void ZelTrigDevice::DirectWrite(double value) {
  const double v = RangeTrunc(value);
  // A device that does not put set points only records the value.
  const bool on = PutsSetPoints();
  unsigned dropped;
  {
    std::lock_guard<Mutex> apply(applyMx);
    {
      std::lock_guard<Mutex> g(ringMx);
      // applyMx is held, so no job sits between popping a trigger and TrigNow. Disarming and
      // emptying the ring here means no older trigger fires after this value.
      Cancel(1);
      CountDrop();
      dropped = ring.DropAll();
      counts.dropped += dropped;
      // The learner stops waiting for feedback of the dropped triggers.
      if (DynTrig* d = learner.load(std::memory_order_acquire)) d->pending = ring.FreeNode();
      // The next TrigSet and Read of the alias signal compare against this value.
      ring.Last().value = v;
    }
    if (on) TrigNow(v);
  }
  if (dropped != 0) NoteDropped();
  if (on) {
    if (ZelDevice* m = Mirror()) m->DirectWrite(v);
  }
}

ZelTrigDevice::TrigCounts ZelTrigDevice::Counts() const {
  // The copy is made under the lock, so the four counts belong together.
  std::lock_guard<Mutex> g(ringMx);
  return counts;
}

unsigned ZelTrigDevice::Pending() const {
  std::lock_guard<Mutex> g(ringMx);
  return ring.Pending();
}

// ---------------------------------------------------------------- DynTrig

DynTrig::DynTrig(ZelTrigDevice* t) : trig(t) {
  std::lock_guard<Mutex> g(t->ringMx);
  // A new learner starts with nothing pending.
  pending = t->ring.NextNode();
}

DynTrig::~DynTrig() { Unlist(); }

bool DynTrig::CachePath(const char* name, char* buf, unsigned size) {
  if (!SafeFileName(name)) return false;
  const dstr home = ZelPath::HomePath(ZelPath::Calibration);
  // The directory is cut to 63 characters. A result that fills the buffer (n >= size) means it was
  // truncated, and the call returns false.
  const int n = std::snprintf(buf, size, "%.*s%s.cpa", static_cast<int>(kHomeMax), home.c_str(),
                              name);
  return n > 0 && static_cast<unsigned>(n) < size;
}

DynTrig* DynTrig::Create(ZelDevice* trigDev, ZelDevice* owner, DigitalFilter* up, DigitalFilter* down) {
  ZelTrigDevice* t = ZelTrigDevice::SafeCast(trigDev);
  if (t == nullptr || owner == nullptr) return nullptr;
  DynTrig* d = t->Learner();
  if (d == nullptr) {
    DynTrig* made = new (std::nothrow) DynTrig(t);
    if (made == nullptr) return nullptr;
    // If another thread installed a learner first, the exchange fails, loads that learner into d
    // and the spare one is deleted.
    if (t->learner.compare_exchange_strong(d, made, std::memory_order_acq_rel)) {
      d = made;
    } else {
      delete made;  // another thread made it first; d holds that one
    }
  }
  d->owner.store(owner, std::memory_order_release);
  d->upFilter.store(up, std::memory_order_release);
  d->downFilter.store(down, std::memory_order_release);
  // The slots are cleared here, so a plain Create learns through the given filters. CreateOnSlots
  // sets the slots again after this call.
  d->upSlot.store(nullptr, std::memory_order_release);
  d->downSlot.store(nullptr, std::memory_order_release);
  d->Enable(true);

  char from[kPathMax], to[kPathMax];
  // An owner whose name gives no path keeps an enabled learner without a cache file.
  if (!CachePath(owner->Name(), to, sizeof to)) return d;
  // A file under the trigger device's name moves to the owner's name only when the two paths
  // differ and the file exists.
  if (CachePath(t->Name(), from, sizeof from) && std::strcmp(from, to) != 0 && access(from, F_OK) == 0)
    MoveWhole(from, to);
  ReadCache(to, owner);

  double v = 0.0;
  // A parameter that cannot be read leaves v at 0, so that filter starts from 0.
  owner->GetParam(ZelTrigDevice::kParDelayUp, &v);
  if (up != nullptr) up->InitReal(v);
  v = 0.0;
  owner->GetParam(ZelTrigDevice::kParDelayDown, &v);
  if (down != nullptr) down->InitReal(v);
  return d;
}

void DynTrig::Enable(bool on) {
  {
    std::lock_guard<Mutex> g(trig->ringMx);
    enabled.store(on, std::memory_order_release);
    // The pending pointer is reset under ringMx, so Transition and CheckState never see a
    // half-changed state.
    pending = trig->ring.NextNode();
  }
  // The period is changed outside ringMx.
  SetPeriod(on ? kCheckPeriodMs : 0);
}

DynTrig* DynTrig::CreateOnSlots(ZelDevice* trigDev, ZelDevice* owner, FilterUser* up, FilterUser* down) {
  DynTrig* d = Create(trigDev, owner, up != nullptr ? up->GetFilter() : nullptr,
                      down != nullptr ? down->GetFilter() : nullptr);
  if (d == nullptr) return nullptr;
  d->upSlot.store(up, std::memory_order_release);
  d->downSlot.store(down, std::memory_order_release);
  return d;
}

void DynTrig::DetachSlots() {
  upSlot.store(nullptr, std::memory_order_release);
  downSlot.store(nullptr, std::memory_order_release);
  upFilter.store(nullptr, std::memory_order_release);
  downFilter.store(nullptr, std::memory_order_release);
}

DigitalFilter* DynTrig::FilterOf(bool up) const {
  // A slot is resolved at each use, so a filter assigned to it later is the one that learns.
  if (FilterUser* slot = (up ? upSlot : downSlot).load(std::memory_order_acquire)) return slot->GetFilter();
  return (up ? upFilter : downFilter).load(std::memory_order_acquire);
}

int32_t DynTrig::GetDynDelay(bool up) const {
  const DigitalFilter* f = FilterOf(up);
  return f != nullptr ? f->LongValue(true) : 0;
}

int32_t DynTrig::Offset(bool up) const {
  return (up ? upOffset : downOffset).load(std::memory_order_acquire);
}

void DynTrig::Transition(double feedback, uint32_t time) {
  // The action is chosen under ringMx; the filter and the event log are called after the lock is
  // released.
  enum { kNone, kUnexpected, kAgainst, kUp, kDown } act = kNone;
  int32_t sample = 0;
  {
    std::lock_guard<Mutex> g(trig->ringMx);
    if (!enabled.load(std::memory_order_acquire)) return;
    // When no fired trigger awaits feedback, the change is reported as unexpected.
    if (pending == trig->ring.NextNode()) {
      act = kUnexpected;
    } else {
      const double value = pending->value;
      // Feedback is on when it is nonzero, flipped by invert: feedback 1 with invert set counts as
      // off.
      bool on = (feedback != 0.0) != invert.load(std::memory_order_acquire);
      // With fallingOnly, on-feedback always matches the trigger: a trigger of 0 with feedback 1
      // counts as off and samples the down delay.
      if (fallingOnly.load(std::memory_order_acquire) && on) on = value != 0.0;
      if (value != 0.0 && on) {
        act = kUp;
      } else if (value == 0.0 && !on) {
        act = kDown;
      } else {
        act = kAgainst;
        // A mismatch forgets every pending transition, not just this one.
        pending = trig->ring.NextNode();
      }
      if (act != kAgainst) {
        // This is the signed time from firing to feedback: fired 1000 and feedback 1042 give a
        // sample of 42 ms.
        sample = static_cast<int32_t>(time - pending->time);
        pending = pending->next;
      }
    }
  }
  ZelDevice* o = Owner();
  switch (act) {
    case kUnexpected: ZelElog::Send(ZelElog::Warning, ZelElog::FeedbackUnexpected, o, 3); break;
    case kAgainst: ZelElog::Send(ZelElog::Error, ZelElog::FeedbackAgainst, o, 3); break;
    case kUp:
    case kDown:
      // A direction without a filter learns nothing.
      if (DigitalFilter* f = FilterOf(act == kUp))
        f->SampleLong(sample);
      break;
    case kNone: break;
  }
}

void DynTrig::CheckState(int32_t) {
  bool late = false;
  bool toZero = false;
  {
    std::lock_guard<Mutex> g(trig->ringMx);
    if (!enabled.load(std::memory_order_acquire) || pending == trig->ring.NextNode()) return;
    // For example, a trigger fired at 1000 and checked at 1501 is 501 ms late. All pending
    // transitions are then forgotten.
    if (static_cast<int32_t>(linuxHlpClockMs() - pending->time) > kFeedbackWaitMs) {
      late = true;
      toZero = pending->value == 0.0;
      pending = trig->ring.NextNode();
    }
  }
  if (late) ZelElog::Send(ZelElog::Error, toZero ? ZelElog::NoFeedbackOff : ZelElog::NoFeedbackOn, Owner(), 3);
}

bool DynTrig::UpdateCache() const {
  ZelDevice* o = Owner();
  if (o == nullptr) return false;
  char path[kPathMax];
  if (!CachePath(o->Name(), path, sizeof path)) return false;
  char text[64];
  int len = 0;
  double v = 0.0;
  // A parameter that cannot be read is left out of the file, and ReadCache then keeps the owner's
  // current value.
  if (o->GetParam(ZelTrigDevice::kParDelayUp, &v))
    len += std::snprintf(text + len, sizeof text - len, "updelay = %d\n", static_cast<int>(ToInt32(v)));
  if (o->GetParam(ZelTrigDevice::kParDelayDown, &v))
    len += std::snprintf(text + len, sizeof text - len, "downdelay = %d\n", static_cast<int>(ToInt32(v)));
  return ReplaceFile(path, text, static_cast<size_t>(len));
}

bool DynTrig::GetParam(int par, double* value) const {
  double v;
  // An unknown parameter returns false and leaves value untouched.
  switch (par) {
    case kParUpOffset: v = upOffset.load(std::memory_order_acquire); break;
    case kParDownOffset: v = downOffset.load(std::memory_order_acquire); break;
    case kParInvert: v = invert.load(std::memory_order_acquire) ? 1.0 : 0.0; break;
    case kParFallingOnly: v = fallingOnly.load(std::memory_order_acquire) ? 1.0 : 0.0; break;
    default: return false;
  }
  if (value != nullptr) *value = v;
  return true;
}

bool DynTrig::SetParam(int par, double value) {
  switch (par) {
    // The offsets go through ToInt32, and any nonzero value sets the two flags.
    case kParUpOffset: upOffset.store(ToInt32(value), std::memory_order_release); return true;
    case kParDownOffset: downOffset.store(ToInt32(value), std::memory_order_release); return true;
    case kParInvert: invert.store(value != 0.0, std::memory_order_release); return true;
    case kParFallingOnly: fallingOnly.store(value != 0.0, std::memory_order_release); return true;
    default: return false;
  }
}
