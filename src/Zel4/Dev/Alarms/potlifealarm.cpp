// The pot-life alarm and its configuration keyword.
#include "Zel4/Dev/Alarms/potlifealarm.h"

#include <cmath>

#include "Zel4/Dev/Alarms/alarmutil.h"
#include "Zel4/Dev/zelcfgkeys.h"
#include "Zel4/Dev/zelelog.h"

namespace {
constexpr int kSigAccu = 5;
constexpr double kNoReading = 1e100;
constexpr ZelUnit kUnitSeconds = 184;
constexpr int32_t kBucketMax = 0x3FFFFFFF;
}  // namespace

PotLifeAlarm::PotLifeAlarm(const dstr& name, ZelDevice* t)
    : AlarmDevice(name, t, kSignalLast, kParamLast) {
}

PotLifeAlarm::~PotLifeAlarm() {
  Unlist();
}

// Writing "Enable" or "TimeLeft" starts or stops the count. "Volume" takes
// the unit of the target's accumulated signal.
const ZelDeviceTables& PotLifeAlarm::ClassTables() {
  using P = PotLifeAlarm;
  static constexpr ZelSignalSpec signals[] = {
      {kSigEnable, "Enable", kUnitBoolean, ZelAccess::ReadWrite,
       {nullptr, ZelWriteBy<P, [](P& p, double v) { return p.Run(false, v); }>}},
      {kSigValue, "TimedOut", kUnitOnOff, ZelAccess::Read,
       {ZelGetBy<P, [](const P& p) { return p.Running() && p.timeLeft.load() < 0.0; }>}},
      {kSigWarnState, "WarnState", kUnitOnOff, ZelAccess::Read,
       {ZelGetBy<P, [](const P& p) { return p.Running() && p.timeLeft.load() < p.warnTime.load(); }>}},
      {kSigTimeLeft, "TimeLeft", kUnitSeconds, ZelAccess::ReadWrite,
       {ZelGetBy<P, [](const P& p) { return p.Running() ? p.timeLeft.load() : 0.0; }>,
        ZelWriteBy<P, [](P& p, double v) { return p.Run(true, v); }>}},
  };
  static constexpr ZelParamSpec params[] = {
      {kParVolume, "Volume", kUnitByRule, 100.0, 10.0, 10000.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       ZelField<&P::volume>::Param, nullptr, true},
      {kParWarnTime, "WarnTime", kUnitSeconds, 60.0, 10.0, 86400.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       ZelField<&P::warnTime>::Param, nullptr, true},
  };
  static const ZelDeviceTables tables{signals, params, &AlarmDevice::ClassTables()};
  return tables;
}

void PotLifeAlarm::Start(double life) {
  timeLeft.store(life);
  potLife.store(-life);
  SetPeriod(kRunPeriodMs);
}

// A pot life must be known and positive to run; anything else stops.
bool PotLifeAlarm::Run(bool timeLeftWrite, double value) {
  const double life = timeLeftWrite ? value : std::fabs(potLife.load());
  if (value != 0.0 && life > 0.0 && std::isfinite(life)) {
    Start(life);
    return true;
  }
  SetPeriod(0);
  return value == 0.0 || (timeLeftWrite && value < 0.0);
}

int PotLifeAlarm::ParamUnit(int par) const {
  if (par == kParVolume) return Target()->SignalUnit(kSigAccu);
  return AlarmDevice::ParamUnit(par);
}

void PotLifeAlarm::CheckState(int32_t elapsed) {
  double reading = 0.0;
  if (!ZelDevice::ReadInput(Target(), kSigAccu, &reading)) {
    reading = kNoReading;
    reference = kNoReading;
  }
  if (reference > reading) reference = reading;
  int32_t pass = elapsed;
  const double life = potLife.load();
  if (life < 0.0) {
    potLife.store(-life);
    reference = reading;
    timeLeft.store(-life);
    for (int32_t& b : buckets) b = 0;
    pass = kRunPeriodMs;
  }
  // Each sixteenth of the volume that flowed starts a fresh bucket. At most
  // one round of the ring is needed: more flow than that has emptied every
  // bucket, and the reference then takes the reading (so an infinite or
  // huge reading never keeps the pass going).
  const double step = volume.load() / kBuckets;
  for (int n = 0; n < kBuckets && reading - reference >= step; ++n) {
    index = (index + 1) % kBuckets;
    reference += step;
    buckets[index] = 0;
  }
  if (reading - reference >= step) reference = reading;

  buckets[index] = alarms::AddSaturated(buckets[index], pass, kBucketMax);
  double ms = 0.0;
  for (int32_t b : buckets) ms += b;
  const double before = timeLeft.load();
  const double left = potLife.load() - ms / 1000.0;
  timeLeft.store(left);
  const double warn = warnTime.load();
  if (before >= warn && left < warn) ZelElog::Send(ZelElog::Warning, ZelElog::PotLife, Target(), kSigValue);
  if (before >= 0.0 && left < 0.0) ZelElog::Send(ZelElog::Error, ZelElog::PotLife, Target(), kSigValue);
}

// ---------------------------------------------------------------- keyword

template <>
const char* const CfgType<PotLifeAlarm>::TypeName = "POTLIFEALARM";

namespace {
constexpr ZelCfgAttr<PotLifeAlarm> kAttrs[] = {
    {"supervise", ZelCfgKind::Device, [](const PotLifeAlarm& a) { return ZelCfgValue::Of(a.Target()); }},
};
}  // namespace

template <>
PotLifeAlarm* CfgType<PotLifeAlarm>::Create() const {
  dstr name;
  if (!ZelCfgNewName(*this, &name)) return nullptr;
  std::array<ZelCfgValue, std::size(kAttrs)> v;
  if (!ZelCfgReadAttrs(*this, kAttrs, &v)) return nullptr;
  return ZelDevice::Make<PotLifeAlarm>(name, v[0].dev);
}

template <>
bool CfgType<PotLifeAlarm>::Recall(PotLifeAlarm* obj) const {
  ZelCfgRecallAttrs(*this, kAttrs, *obj);
  return true;
}
