// Application real-time clock: wall time in ns kept as the monotonic clock
// plus an offset. The offset is slewed by a small state machine whenever a
// reference time arrives (from the operating-system clock or from the
// network's time keeper). Also the 16-bit compact time stamp of telegrams.
//
// Readers (NsNow, TsNow, the conversions, the compact stamps) never lock and
// may run in any thread. Writers (Set, Sync) are serialised by one writer
// mutex; the offset is double-buffered under a sequence count so a reader
// never sees half of an update.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>

class Histogram;

class CompactGlobalTime;

class RealTimeClock {
 public:
  enum States { Invalid = -1, Valid = 0, Tracking = 1, OutOfTrack = 2, Master = 3 };

  // Statistics of the adjustments, created by the first synchronisation.
  struct SyncInfo {
    unsigned valid = 0;        // adjustments made in Valid
    unsigned invalid = 0;      // ... in Invalid (steps)
    unsigned tracking = 0;     // ... in Tracking
    unsigned outOfTrack = 0;   // ... in OutOfTrack (none applied)
    Histogram* histogram = nullptr;   // measured offsets in ms, -20 .. 20, width 1
  };

  // ---- operating-system clock (through the platform layer only)
  // Starts the clock (not yet synchronised) from the operating-system clock
  // when that has been set; nothing once a synchronisation has happened.
  static void OsInitialize();
  static int64_t OsNow();                 // CLOCK_REALTIME in ns
  static int OsGet(timespec& t);          // 0 on success
  static int OsSet(timespec const& t);    // 0 on success

  // ---- reading
  static int64_t NsNow();
  // Real time now; the lowest bit of tv_nsec is 1 when the clock was valid
  // (not Invalid) both before and after reading it.
  static void TsNow(timespec* t);
  static timespec TsNow();
  // Real time (ns) of a local monotonic ms time (linuxHlpClockMs).
  static int64_t FromLocal(uint32_t ms);
  static timespec TsFromLocal(uint32_t ms);   // with the validity bit
  // Local monotonic ms time of a real time in ns.
  static uint32_t ToLocalMs(int64_t const& ns);
  static CompactGlobalTime CgtNow();

  // ---- setting and synchronising
  // The clock reads t from now on; also writes the operating-system clock.
  // Returns the result of OsSet.
  static int Set(timespec const& t);
  // Applies one measured offset (this clock minus the reference, ns).
  static void Sync(int64_t const& offset);
  // The offset is this clock at the monotonic instant localNs minus reference.
  static void Sync(timespec const& reference, int64_t const& localNs);
  // Writes the operating-system clock with t (or now when t is null) when
  // writing is on and its interval has passed since the last write.
  static void SetConditionally(timespec const* t);
  // Follow the operating-system clock every interval s (0 = off).
  static void SyncFromOs(long interval);
  // Write the operating-system clock at most every interval s (<= 0 = never).
  static void SyncToOs(long interval);

  // One step of following the operating-system clock: osNs read together
  // with the monotonic monoNs. An OS clock not yet set (less than 3650 days
  // ahead of the monotonic clock) makes the state Invalid and adjusts
  // nothing (false); otherwise the clock is synchronised to it (true).
  static bool SyncFromOsStep(int64_t osNs, int64_t monoNs);

  // The state transition and the correction (ns) for one measured offset.
  // Called by Sync with the writer mutex held; counts into the statistics.
  static int64_t Adjustment(int64_t offset);

  static char const* StateText(int state);

  // ---- inspection
  static int State() { return mState.load(std::memory_order_acquire); }
  static void SetState(int state) { mState.store(state, std::memory_order_release); }
  static bool IsValid() { return mIsValid.load(std::memory_order_acquire); }
  static int64_t Offset();   // current offset: real time minus monotonic (ns)
  static long SyncFromOsInterval() { return mSyncFromOsInterval.load(); }
  static long SyncToOsInterval() { return mSyncToOsInterval.load(); }
  // Calls fn with the statistics under the writer mutex; false (fn not
  // called) when no synchronisation has happened yet.
  static bool ReadSyncInfo(std::function<void(SyncInfo const&)> const& fn);
  // Zeroes the counters and clears the histogram.
  static void ClearSyncInfo();

  // Synchronisation state; set from outside on the node that serves the time
  // (Master) or by test commands.
  static std::atomic<int> mState;
  static std::atomic<bool> mIsValid;

 private:
  friend class RtcSyncFromOs;
  static void StoreOffset(int64_t offset);   // writer mutex held
  static void SetConditionallyLocked(timespec const* t);

  // Double buffer: mOffset[mLastSyncIdx & 1] is current. mLastSyncIdx counts
  // the updates; a reader accepts a slot only when the count did not move
  // while it read it. Each slot is kept as two 32-bit halves so that no
  // 64-bit atomics are needed on 32-bit targets.
  struct Slot {
    std::atomic<uint32_t> hi{0};
    std::atomic<uint32_t> lo{0};
  };
  static Slot mOffset[2];
  static std::atomic<uint32_t> mLastSyncIdx;
  static std::atomic<long> mSyncFromOsInterval;
  static std::atomic<long> mSyncToOsInterval;
  // Guarded by the writer mutex.
  static int64_t mLastOsWrite;     // seconds of the last OS clock write
  static unsigned mOutOfTrackCount;
  static SyncInfo* mSyncInfo;
};

// 16-bit stamp of the real-time clock in units of 0.5 ms with bit 0 set when
// valid (so 1 ms resolution, wrapping every 32.768 s); 0 means invalid.
class CompactGlobalTime {
 public:
  CompactGlobalTime() = default;
  explicit CompactGlobalTime(uint16_t raw) : value(raw) {}

  // 0 while the real-time clock is Invalid.
  static CompactGlobalTime FromLocal(uint32_t ms);
  static CompactGlobalTime FromLocal(uint32_t const* ms);   // 0 for null

  // Real time (ns) of the stamp, taken as the moment within about 16 s of
  // now; NsNow() for an invalid stamp.
  explicit operator long long() const { return Ns(); }
  int64_t Ns() const;
  // Local ms time of the stamp; linuxHlpClockMs() for an invalid stamp.
  uint32_t ToLocal() const;
  static uint32_t ToLocal(unsigned short raw);
  // The stamp as the local due time of a timed write: a moment past is now
  // (linuxHlpClockMsShift), so the write applies at once.
  uint32_t DueLocal() const;

  uint16_t Raw() const { return value; }
  bool IsValid() const { return (value & 1u) != 0; }

 private:
  uint16_t value = 0;
};
