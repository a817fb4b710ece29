// The follower of the operating-system clock: a timed job that keeps the
// application clock on the OS clock while RealTimeClock::SyncFromOs is on.
// It lies above the timers, which lie above the clock itself.
#include <climits>
#include <cstdint>

#include "OS/alarm.h"
#include "OS/clock.h"
#include "OS/rtc.h"

namespace {

constexpr int64_t kSyncNsPerMs = 1000000;
// Longest re-arm period of the OS follower that the 32-bit ms clock can
// still compare by the sign of the difference.
constexpr long kMaxSyncIntervalS = INT32_MAX / 1000;

}  // namespace

// Timed job of the high level that follows the operating-system clock while
// RealTimeClock::SyncFromOs is on. Created once, kept for the process.
class RtcSyncFromOs : public AlarmJob {
 public:
  RtcSyncFromOs() : AlarmJob(AlarmJobPriHi, "RtcSyncFromOs") {}
  // The first step runs at once in the caller's thread.
  void Start() { StartJob(); }
  void StartJob() override;
};

void RtcSyncFromOs::StartJob() {
  long interval = RealTimeClock::mSyncFromOsInterval.load();
  if (interval <= 0) return;
  // Read both clocks together: the OS clock between two monotonic readings.
  int64_t mono1 = clock_ns();
  int64_t os = RealTimeClock::OsNow();
  int64_t mono2 = clock_ns();
  int64_t mono = mono1 + (mono2 - mono1) / 2;
  RealTimeClock::SyncFromOsStep(os, mono);
  Set(static_cast<uint32_t>(mono / kSyncNsPerMs) + static_cast<uint32_t>(interval) * 1000u, 0);
}

void RealTimeClock::SyncFromOs(long interval) {
  // A negative period would re-arm the job in the past over and over.
  if (interval < 0) interval = 0;
  if (interval > kMaxSyncIntervalS) interval = kMaxSyncIntervalS;
  mSyncToOsInterval.store(0);
  mSyncFromOsInterval.store(interval);
  SetState(Invalid);
  if (interval == 0) return;
  static RtcSyncFromOs* job = new RtcSyncFromOs;
  job->Start();
}
