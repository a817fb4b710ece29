// Application real-time clock and the compact time stamp.
#include "OS/rtc.h"

#include <cstdint>

#include "OS/clock.h"
#include "OS/locks.h"
#include "OS/platform/platform.h"
#include "lib/core/lang/histogram.h"

namespace {

constexpr int64_t kNsPerSec = 1000000000;
constexpr int64_t kNsPerMs = 1000000;
// An operating-system clock less than this far ahead of the monotonic clock
// has not been set yet (it still counts from 1970).
constexpr int64_t kOsClockUnsetNs = int64_t(3650) * 86400 * kNsPerSec;

// Serialises every writer of the clock (the follower job, the time keeper,
// Set, the statistics). Recursive; kept for the life of the process.
Mutex& WriterLock() {
  static Mutex* m = new Mutex;
  return *m;
}

int64_t ToNs(timespec const& t) { return int64_t(t.tv_sec) * kNsPerSec + t.tv_nsec; }

timespec FromNs(int64_t ns) {
  int64_t sec = ns / kNsPerSec;
  int64_t rem = ns % kNsPerSec;
  if (rem < 0) {
    rem += kNsPerSec;
    --sec;
  }
  timespec t;
  t.tv_sec = static_cast<time_t>(sec);
  t.tv_nsec = static_cast<long>(rem);
  return t;
}

// The lowest bit of the nanoseconds tells whether the stamp is valid.
timespec WithValidity(int64_t ns, bool valid) {
  timespec t = FromNs(ns);
  t.tv_nsec = (t.tv_nsec & ~1L) | (valid ? 1L : 0L);
  return t;
}

}  // namespace

// ---------------------------------------------------------------- state

std::atomic<int> RealTimeClock::mState{RealTimeClock::Invalid};
std::atomic<bool> RealTimeClock::mIsValid{false};
RealTimeClock::Slot RealTimeClock::mOffset[2];
std::atomic<uint32_t> RealTimeClock::mLastSyncIdx{0};
std::atomic<long> RealTimeClock::mSyncFromOsInterval{0};
std::atomic<long> RealTimeClock::mSyncToOsInterval{0};
int64_t RealTimeClock::mLastOsWrite = 0;
unsigned RealTimeClock::mOutOfTrackCount = 0;
RealTimeClock::SyncInfo* RealTimeClock::mSyncInfo = nullptr;

int64_t RealTimeClock::Offset() {
  for (;;) {
    uint32_t seq = mLastSyncIdx.load(std::memory_order_acquire);
    Slot const& slot = mOffset[seq & 1u];
    uint32_t hi = slot.hi.load(std::memory_order_relaxed);
    uint32_t lo = slot.lo.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    // A writer that completed meanwhile may have been writing this slot.
    if (mLastSyncIdx.load(std::memory_order_relaxed) == seq)
      return static_cast<int64_t>((uint64_t(hi) << 32) | lo);
  }
}

void RealTimeClock::StoreOffset(int64_t offset) {
  uint32_t seq = mLastSyncIdx.load(std::memory_order_relaxed);
  Slot& slot = mOffset[(seq + 1) & 1u];
  // Orders the previous switch before these stores for readers that see them.
  std::atomic_thread_fence(std::memory_order_release);
  uint64_t v = static_cast<uint64_t>(offset);
  slot.hi.store(static_cast<uint32_t>(v >> 32), std::memory_order_relaxed);
  slot.lo.store(static_cast<uint32_t>(v), std::memory_order_relaxed);
  mLastSyncIdx.store(seq + 1, std::memory_order_release);
}

// ---------------------------------------------------------------- OS clock

void RealTimeClock::OsInitialize() {
  // The operating-system clock keeps the time while the board is off (a
  // battery-backed clock): the application clock starts from it, still not
  // synchronised, until a reference (the time master, the OS follower)
  // arrives. An OS clock still counting from 1970 tells nothing.
  MutexLock lock(WriterLock());
  if (State() != Invalid || IsValid()) return;
  int64_t mono1 = clock_ns();
  int64_t os = OsNow();
  int64_t mono2 = clock_ns();
  int64_t mono = mono1 + (mono2 - mono1) / 2;
  if (os - mono <= kOsClockUnsetNs) return;
  StoreOffset(os - mono);
}

int64_t RealTimeClock::OsNow() {
  timespec t{0, 0};
  if (zelplat::OsClockGet(&t) != 0) return 0;
  return ToNs(t);
}

int RealTimeClock::OsGet(timespec& t) { return zelplat::OsClockGet(&t); }

int RealTimeClock::OsSet(timespec const& t) { return zelplat::OsClockSet(t); }

// ---------------------------------------------------------------- reading

int64_t RealTimeClock::NsNow() { return clock_ns() + Offset(); }

void RealTimeClock::TsNow(timespec* t) {
  if (!t) return;
  bool before = State() != Invalid;
  int64_t ns = NsNow();
  bool after = State() != Invalid;
  *t = WithValidity(ns, before && after);
}

timespec RealTimeClock::TsNow() {
  timespec t;
  TsNow(&t);
  return t;
}

int64_t RealTimeClock::FromLocal(uint32_t ms) {
  int64_t now = clock_ns();
  // The difference in 32 bits absorbs the wrap of the ms clock.
  int32_t d = static_cast<int32_t>(ms - static_cast<uint32_t>(now / kNsPerMs));
  return now + Offset() + int64_t(d) * kNsPerMs;
}

timespec RealTimeClock::TsFromLocal(uint32_t ms) {
  bool before = State() != Invalid;
  int64_t ns = FromLocal(ms);
  bool after = State() != Invalid;
  return WithValidity(ns, before && after);
}

uint32_t RealTimeClock::ToLocalMs(int64_t const& ns) {
  return static_cast<uint32_t>(static_cast<uint64_t>((ns - Offset()) / kNsPerMs));
}

CompactGlobalTime RealTimeClock::CgtNow() {
  if (State() == Invalid) return CompactGlobalTime();
  return CompactGlobalTime(static_cast<uint16_t>((NsNow() / 500000) | 1));
}

// ---------------------------------------------------------------- writing

int RealTimeClock::Set(timespec const& t) {
  MutexLock lock(WriterLock());
  StoreOffset(ToNs(t) - clock_ns());
  int rc = OsSet(t);
  mIsValid.store(true);
  return rc;
}

int64_t RealTimeClock::Adjustment(int64_t offset) {
  MutexLock lock(WriterLock());
  if (!mSyncInfo) {
    mSyncInfo = new SyncInfo;
    mSyncInfo->histogram = new Histogram(-20, 20, 1);
  }
  uint64_t a = offset < 0 ? uint64_t(0) - static_cast<uint64_t>(offset)
                          : static_cast<uint64_t>(offset);
  int state = State();
  switch (state) {
    case Invalid:
    case Master:
      if (a <= 999999999u) state = Valid;
      break;
    case Valid:
      if (a > 1000000000u)
        state = Invalid;
      else if (a <= 19999999u)
        state = Tracking;
      break;
    case Tracking:
      if (a > 20000000u) {
        state = OutOfTrack;
        mOutOfTrackCount = 0;
      }
      break;
    case OutOfTrack:
      ++mOutOfTrackCount;
      if (a <= 19999999u)
        state = Tracking;
      else if (mOutOfTrackCount >= 2)
        state = a > 1000000000u ? Invalid : Valid;
      break;
    default:
      state = Invalid;
      break;
  }
  SetState(state);

  switch (state) {
    case Valid:
      ++mSyncInfo->valid;
      return offset / 2;
    case Invalid:
      ++mSyncInfo->invalid;
      return offset;
    case Tracking: {
      ++mSyncInfo->tracking;
      int64_t adj = offset / 2;
      if (adj > 500000) adj = 500000;
      if (adj < -500000) adj = -500000;
      return adj;
    }
    case OutOfTrack:
      ++mSyncInfo->outOfTrack;
      return 0;
    default:
      // A master clock follows no reference: a measured offset of 1 s or
      // more leaves it as it is.
      return 0;
  }
}

void RealTimeClock::Sync(int64_t const& offset) {
  MutexLock lock(WriterLock());
  int64_t adj = Adjustment(offset);
  StoreOffset(Offset() - adj);
  mIsValid.store(true);
  SetConditionallyLocked(nullptr);
  mSyncInfo->histogram->AddObservation(static_cast<double>(offset / kNsPerMs));
}

void RealTimeClock::Sync(timespec const& reference, int64_t const& localNs) {
  MutexLock lock(WriterLock());
  Sync(localNs + Offset() - ToNs(reference));
}

void RealTimeClock::SetConditionally(timespec const* t) {
  MutexLock lock(WriterLock());
  SetConditionallyLocked(t);
}

void RealTimeClock::SetConditionallyLocked(timespec const* t) {
  long interval = mSyncToOsInterval.load();
  if (interval <= 0) return;
  timespec now = t ? *t : TsNow();
  int64_t since = int64_t(now.tv_sec) - mLastOsWrite;
  // A clock set back behind the last write counts as due too, or the OS
  // clock would not be written again until the old time came round.
  if (since >= interval || since < 0) {
    OsSet(now);
    mLastOsWrite = now.tv_sec;
  }
}

bool RealTimeClock::SyncFromOsStep(int64_t osNs, int64_t monoNs) {
  if (osNs - monoNs <= kOsClockUnsetNs) {
    SetState(Invalid);
    return false;
  }
  Sync(FromNs(osNs), monoNs);
  return true;
}

void RealTimeClock::SyncToOs(long interval) {
  mSyncFromOsInterval.store(0);
  mSyncToOsInterval.store(interval);
}

char const* RealTimeClock::StateText(int state) {
  switch (state) {
    case Invalid: return "Invalid";
    case Valid: return "Valid";
    case Tracking: return "Tracking";
    case OutOfTrack: return "OutOfTrack";
    case Master: return "Master";
    default: return "Undefined";
  }
}

bool RealTimeClock::ReadSyncInfo(std::function<void(SyncInfo const&)> const& fn) {
  MutexLock lock(WriterLock());
  if (!mSyncInfo) return false;
  fn(*mSyncInfo);
  return true;
}

void RealTimeClock::ClearSyncInfo() {
  MutexLock lock(WriterLock());
  if (!mSyncInfo) return;
  mSyncInfo->valid = mSyncInfo->invalid = mSyncInfo->tracking = mSyncInfo->outOfTrack = 0;
  mSyncInfo->histogram->Clear();
}

// ---------------------------------------------------------------- compact stamp

CompactGlobalTime CompactGlobalTime::FromLocal(uint32_t ms) {
  if (RealTimeClock::State() == RealTimeClock::Invalid) return CompactGlobalTime();
  return CompactGlobalTime(static_cast<uint16_t>((RealTimeClock::FromLocal(ms) / 500000) | 1));
}

CompactGlobalTime CompactGlobalTime::FromLocal(uint32_t const* ms) {
  return ms ? FromLocal(*ms) : CompactGlobalTime();
}

int64_t CompactGlobalTime::Ns() const {
  int64_t now = RealTimeClock::NsNow();
  if (!IsValid()) return now;
  // The current stamp is taken from the clock as it reads, whatever its
  // state: the stamp is the moment within about 16 s of now.
  uint16_t current = static_cast<uint16_t>((now / 500000) | 1);
  int d = static_cast<int16_t>(static_cast<uint16_t>(value - current)) >> 1;
  return now + int64_t(d) * kNsPerMs;
}

uint32_t CompactGlobalTime::ToLocal() const {
  if (!IsValid()) return linuxHlpClockMs();
  return RealTimeClock::ToLocalMs(Ns());
}

uint32_t CompactGlobalTime::ToLocal(unsigned short raw) { return CompactGlobalTime(raw).ToLocal(); }

uint32_t CompactGlobalTime::DueLocal() const {
  uint32_t const now = linuxHlpClockMs();
  return linuxHlpClockMsShift(ToLocal(), 0, now);
}
