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

namespace {
constexpr ZelSignalSpec kSignals[] = {
    {kSigEnable, "Enable", kUnitBoolean, ZelAccess::ReadWrite},
    {kSigValue, "TimedOut", kUnitOnOff, ZelAccess::Read},
    {PotLifeAlarm::kSigWarnState, "WarnState", kUnitOnOff, ZelAccess::Read},
    {PotLifeAlarm::kSigTimeLeft, "TimeLeft", kUnitSeconds, ZelAccess::ReadWrite},
};
// "Volume" takes the unit of the target's accumulated signal.
constexpr ZelParamSpec kParams[] = {
    {PotLifeAlarm::kParVolume, "Volume", kUnitByRule, 100.0, 10.0, 10000.0},
    {PotLifeAlarm::kParWarnTime, "WarnTime", kUnitSeconds, 60.0, 10.0, 86400.0},
};
}  // namespace

const ZelDeviceTables& PotLifeAlarm::ClassTables() {
  static const ZelDeviceTables tables{kSignals, kParams, &AlarmDevice::ClassTables()};
  return tables;
}

bool PotLifeAlarm::Read(int sig, double* value) const {
  const bool run = Running();
  const double left = timeLeft.load();
  switch (sig) {
    case kSigValue: PutValue(value, run && left < 0.0 ? 1.0 : 0.0); return true;
    case kSigWarnState: PutValue(value, run && left < warnTime.load() ? 1.0 : 0.0); return true;
    case kSigTimeLeft: PutValue(value, run ? left : 0.0); return true;
    default: return AlarmDevice::Read(sig, value);
  }
}

void PotLifeAlarm::Start(double life) {
  timeLeft.store(life);
  potLife.store(-life);
  SetPeriod(kRunPeriodMs);
}

bool PotLifeAlarm::Write(int sig, double value, uint32_t) {
  if (sig == kSigTimeLeft || sig == kSigEnable) {
    // A pot life must be known and positive to run; anything else stops.
    const double life = sig == kSigTimeLeft ? value : std::fabs(potLife.load());
    if (value != 0.0 && life > 0.0 && std::isfinite(life)) {
      Start(life);
      return true;
    }
    SetPeriod(0);
    return value == 0.0 || (sig == kSigTimeLeft && value < 0.0);
  }
  return AlarmDevice::Write(sig, value, 0);
}

int PotLifeAlarm::ParamUnit(int par) const {
  if (par == kParVolume) return Target()->SignalUnit(kSigAccu);
  return AlarmDevice::ParamUnit(par);
}

bool PotLifeAlarm::GetParam(int par, double* value) const {
  switch (par) {
    case kParVolume: PutValue(value, volume.load()); return true;
    case kParWarnTime: PutValue(value, warnTime.load()); return true;
    default: return AlarmDevice::GetParam(par, value);
  }
}

bool PotLifeAlarm::SetParam(int par, double value) {
  if (par != kParVolume && par != kParWarnTime) return AlarmDevice::SetParam(par, value);
  if (!ParamInRange(par, value)) return false;
  (par == kParVolume ? volume : warnTime).store(value);
  return true;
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
