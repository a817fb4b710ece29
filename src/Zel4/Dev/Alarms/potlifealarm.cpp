// The pot-life alarm and its configuration keyword.
#include "Zel4/Dev/Alarms/potlifealarm.h"

#include <cmath>

#include "Zel4/Dev/Alarms/alarmutil.h"
#include "Zel4/Dev/zelcfgkeys.h"
#include "Zel4/Dev/zelelog.h"

namespace {
constexpr int kSigAccu = 5;
constexpr double kNoReading = 1e100;
constexpr int kUnitSeconds = 184;
constexpr int32_t kBucketMax = 0x3FFFFFFF;
}  // namespace

PotLifeAlarm::PotLifeAlarm(const dstr& name, ZelDevice* t)
    : AlarmDevice(CtorDelay(name), t, kSignalLast, kParamLast) {
  CtorFinalize();
}

PotLifeAlarm::~PotLifeAlarm() {
  Withdraw();
  Unlist();
}

const char* PotLifeAlarm::SignalName(int sig) const {
  switch (sig) {
    case 3: return "TimedOut";
    case 4: return "WarnState";
    case 5: return "TimeLeft";
    default: return AlarmDevice::SignalName(sig);
  }
}

int PotLifeAlarm::SignalUnit(int sig) const {
  switch (sig) {
    case 3:
    case 4: return kUnitOnOff;
    case 5: return kUnitSeconds;
    default: return AlarmDevice::SignalUnit(sig);
  }
}

bool PotLifeAlarm::Read(int sig, double* value) const {
  const bool run = Running();
  const double left = timeLeft.load();
  switch (sig) {
    case 3: PutValue(value, run && left < 0.0 ? 1.0 : 0.0); return true;
    case 4: PutValue(value, run && left < warnTime.load() ? 1.0 : 0.0); return true;
    case 5: PutValue(value, run ? left : 0.0); return true;
    default: return AlarmDevice::Read(sig, value);
  }
}

void PotLifeAlarm::Start(double life) {
  timeLeft.store(life);
  potLife.store(-life);
  SetPeriod(kRunPeriodMs);
}

bool PotLifeAlarm::Write(int sig, double value, uint32_t) {
  if (sig == 5 || sig == 1) {
    // A pot life must be known and positive to run; anything else stops.
    const double life = sig == 5 ? value : std::fabs(potLife.load());
    if (value != 0.0 && life > 0.0 && std::isfinite(life)) {
      Start(life);
      return true;
    }
    SetPeriod(0);
    return value == 0.0 || (sig == 5 && value < 0.0);
  }
  return AlarmDevice::Write(sig, value, 0);
}

const char* PotLifeAlarm::ParamName(int par) const {
  switch (par) {
    case 3: return "Volume";
    case 4: return "WarnTime";
    default: return AlarmDevice::ParamName(par);
  }
}

int PotLifeAlarm::ParamUnit(int par) const {
  switch (par) {
    case 3: return Target()->SignalUnit(kSigAccu);
    case 4: return kUnitSeconds;
    default: return AlarmDevice::ParamUnit(par);
  }
}

bool PotLifeAlarm::GetParam(int par, double* value) const {
  switch (par) {
    case 3: PutValue(value, volume.load()); return true;
    case 4: PutValue(value, warnTime.load()); return true;
    default: return AlarmDevice::GetParam(par, value);
  }
}

bool PotLifeAlarm::DefParam(int par, double* def, double* min, double* max) const {
  switch (par) {
    case 3: return PutParamDef(def, min, max, 100.0, 10.0, 10000.0);
    case 4: return PutParamDef(def, min, max, 60.0, 10.0, 86400.0);
    default: return AlarmDevice::DefParam(par, def, min, max);
  }
}

bool PotLifeAlarm::SetParam(int par, double value) {
  double lo, hi;
  if (!DefParam(par, nullptr, &lo, &hi)) return AlarmDevice::SetParam(par, value);
  if (!(value >= lo && value <= hi)) return false;
  (par == 3 ? volume : warnTime).store(value);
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
  if (before >= warn && left < warn) ZelElog::Send(ZelElog::Warning, ZelElog::PotLife, Target(), 3);
  if (before >= 0.0 && left < 0.0) ZelElog::Send(ZelElog::Error, ZelElog::PotLife, Target(), 3);
}

// ---------------------------------------------------------------- keyword

template <>
const char* const CfgType<PotLifeAlarm>::TypeName = "POTLIFEALARM";

template <>
PotLifeAlarm* CfgType<PotLifeAlarm>::Create() const {
  dstr name;
  if (!ZelCfgNewName(*this, &name)) return nullptr;
  ZelDevice* target = ZelCfgDevice(*this, "supervise");
  if (target == nullptr) return nullptr;
  return new PotLifeAlarm(name, target);
}

template <>
bool CfgType<PotLifeAlarm>::Recall(PotLifeAlarm* obj) const {
  PutString("supervise", dstr(obj->Target()->Name()));
  return true;
}
