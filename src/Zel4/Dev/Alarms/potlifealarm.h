// The pot-life alarm: mixed material may stay in its pot only for its pot
// life. The alarm ages the pot content in a ring of 16 buckets, each holding
// the time one sixteenth of "Volume" stayed; every "Volume"/16 that flows
// out (signal 5 "Accu" of the watched device) moves on to a fresh bucket,
// so the age is what the oldest content still in the pot has spent.
//
// Signals: 1 "Enable" (non-zero restarts with the last pot life, 0 stops),
// 3 "TimedOut", 4 "WarnState", 5 "TimeLeft" (s; writing a positive value
// starts a new pot of that life, a value <= 0 stops).
// Parameters: 3 "Volume", 4 "WarnTime" (s).
// The check runs every 600 ms while running; a start takes effect at the
// next check, which counts 600 ms.
//
// Threads: CheckState on the supervisor thread; writes and parameters from
// shell and protocol threads. State words are atomics written whole; the
// bucket ring is touched only by CheckState. The watched device is not
// owned and must outlive the alarm.
#pragma once

#include <atomic>
#include <cstdint>

#include "Zel4/Dev/alarmdevice.h"
#include "lib/core/cfg/cfgtemplates.h"

class PotLifeAlarm : public AlarmDevice {
 public:
  static constexpr int kSignalLast = 5;
  static constexpr int kParamLast = 4;
  static constexpr int kBuckets = 16;
  static constexpr int32_t kRunPeriodMs = 600;
  enum : int { kSigWarnState = 4, kSigTimeLeft = 5 };
  enum : int { kParVolume = 3, kParWarnTime = 4 };

  // Watches signal 5 of target; constructed stopped. Registers the device.
  PotLifeAlarm(const dstr& name, ZelDevice* target);
  ~PotLifeAlarm() override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  // "Volume": the unit of the target's signal 5.
  int ParamUnit(int par) const override;

  void CheckState(int32_t elapsed) override;

  bool Running() const { return Period() != 0; }
  double TimeLeft() const { return timeLeft.load(); }
  // The volume reference (what has flowed when the current bucket began).
  double Reference() const { return reference; }

 private:
  void Start(double life);
  // A write of "Enable" (value on: runs the last pot life again) or of
  // "TimeLeft" (value: the pot life); false for a refused value.
  bool Run(bool timeLeftWrite, double value);

  std::atomic<double> volume{100.0};
  std::atomic<double> warnTime{60.0};
  std::atomic<double> potLife{0.0};   // negative while a restart is pending
  std::atomic<double> timeLeft{0.0};
  double reference = 0.0;             // CheckState only
  int32_t buckets[kBuckets] = {};     // CheckState only
  int index = 0;                      // CheckState only
};

// "POTLIFEALARM": name, supervise (device, required: "dev not found").
// Write-back: the device.
template <> const char* const CfgType<PotLifeAlarm>::TypeName;
template <> PotLifeAlarm* CfgType<PotLifeAlarm>::Create() const;
template <> bool CfgType<PotLifeAlarm>::Recall(PotLifeAlarm* obj) const;
