// The peak detector and its configuration keyword.
#include "Zel4/Dev/Alarms/peakdetect.h"

#include "OS/clock.h"
#include "Zel4/Dev/Alarms/alarmutil.h"
#include "Zel4/Dev/Alarms/scopecmd.h"
#include "Zel4/Dev/zelcfgkeys.h"
#include "Zel4/Dev/zelsigutil.h"

namespace {
constexpr double kNoRange = 1e100;
constexpr int32_t kDelayMax = 10000;
constexpr int32_t kDelayDefault = 128;
}  // namespace

PeakDetect::PeakDetect(const dstr& name)
    : ZelHwInputDevice(name, false, kSignalLast, kParamLast), target(&DummyDevice) {
  ScopeCmd::Install();
}

PeakDetect::~PeakDetect() {}

double PeakDetect::TargetRange(int par) const {
  ZelDevice* t = Target();
  if (t == &DummyDevice || TargetSignal() != 3) return par == 1 ? -kNoRange : kNoRange;
  return ZelRangeParam(t, par);
}

namespace {
constexpr ZelSignalSpec kSignals[] = {
    {1, "Enable", kUnitBoolean, ZelAccess::ReadWrite},
    {3, "Active", kUnitBoolean, ZelAccess::Read},
    {4, "NegPeakDetected", kUnitBoolean, ZelAccess::Read},
    {5, "PosPeakDetected", kUnitBoolean, ZelAccess::Read},
    {6, "NegPeak", kUnitByRule, ZelAccess::Read},
    {7, "PosPeak", kUnitByRule, ZelAccess::Read},
    {8, "NegPeakDetect", kUnitByRule, ZelAccess::ReadWrite},
    {9, "PosPeakDetect", kUnitByRule, ZelAccess::ReadWrite},
    {10, "DetectDelay", kUnitMs, ZelAccess::ReadWrite},
};
constexpr ZelParamSpec kParams[] = {
    {3, "NegPeakDetect", kUnitByRule, 0.0, 0.0, 0.0, ZelRange::ByRule},
    {4, "PosPeakDetect", kUnitByRule, 0.0, 0.0, 0.0, ZelRange::ByRule},
    {5, "DetectDelay", kUnitMs, kDelayDefault, 0.0, kDelayMax},
    {6, "Interval", kUnitMs, PeakDetect::kIntervalMs, 1.0, PeakDetect::kIntervalMs},
};
}  // namespace

const ZelDeviceTables& PeakDetect::ClassTables() {
  static const ZelDeviceTables tables{kSignals, kParams, &ZelHwInputDevice::ClassTables()};
  return tables;
}

// 6 to 9 take the unit of the supervised signal.
int PeakDetect::SignalUnit(int sig) const {
  if (sig >= 6 && sig <= 9) return Target()->SignalUnit(TargetSignal());
  return ZelHwInputDevice::SignalUnit(sig);
}

bool PeakDetect::Read(int sig, double* value) const {
  double v;
  switch (sig) {
    case 1: v = Running() ? 1.0 : 0.0; break;
    case 3: v = negFound.load() || posFound.load() ? 1.0 : 0.0; break;
    case 4: v = negFound.load() ? 1.0 : 0.0; break;
    case 5: v = posFound.load() ? 1.0 : 0.0; break;
    case 6: v = negPeak.load(); break;
    case 7: v = posPeak.load(); break;
    case 8: v = negDetect.load(); break;
    case 9: v = posDetect.load(); break;
    case 10: v = detectDelay.load(); break;
    default: return ZelHwInputDevice::Read(sig, value);
  }
  PutValue(value, v);
  return true;
}

bool PeakDetect::Write(int sig, double value, uint32_t time) {
  switch (sig) {
    case 1: {
      if (value == 0.0) {
        running.store(false);
        negPeak.store(0.0);
        posPeak.store(0.0);
        negFound.store(false);
        posFound.store(false);
        return true;
      }
      if (Running()) return true;
      double v = 0.0;
      if (!ZelDevice::ReadInput(Target(), TargetSignal(), &v)) return false;
      const uint32_t now = linuxHlpClockMs();
      negPeak.store(v);
      posPeak.store(v);
      negFound.store(false);
      posFound.store(false);
      minTime.store(now);
      maxTime.store(now);
      if (ZelDevice* m = Mirror()) m->DirectWrite(v);
      ScopeTrace::Get().Clear();
      running.store(true);
      EnableRefresh(true);
      return true;
    }
    case 3:
    case 4:
    case 5:
    case 6:
    case 7: return false;
    case 8: negDetect.store(value); return true;
    case 9: posDetect.store(value); return true;
    case 10:
      // Negative (or not a number) gives 0; the delay is held within its
      // parameter range so the conversion stays defined.
      detectDelay.store(!(value > 0.0) ? 0 : value > kDelayMax ? kDelayMax : static_cast<int32_t>(value));
      return true;
    default: return ZelHwInputDevice::Write(sig, value, time);
  }
}

bool PeakDetect::SetConnection(int conn, ZelDevice* dev, int peerConn) {
  if (conn != kTargetConn) return ZelHwInputDevice::SetConnection(conn, dev, peerConn);
  if (dev == nullptr || dev == &DummyDevice) {
    target.store(&DummyDevice);
    targetSignal.store(3);
    return true;
  }
  if (peerConn < 1 || !ZelReadable(dev, peerConn) || ClosesCircle(dev)) return false;
  target.store(dev);
  targetSignal.store(peerConn);
  if (peerConn == 3) {
    negDetect.store(ZelRangeParam(dev, 1));
    posDetect.store(ZelRangeParam(dev, 2));
  }
  return true;
}

ZelDevice* PeakDetect::GetConnection(int conn, const char** name, int* peerConn) {
  if (conn != kTargetConn) return ZelHwInputDevice::GetConnection(conn, name, peerConn);
  if (name != nullptr) *name = "Target";
  if (peerConn != nullptr) *peerConn = TargetSignal();
  return Target();
}

// The thresholds take the unit of the supervised signal 3.
int PeakDetect::ParamUnit(int par) const {
  if (par == 3 || par == 4) return TargetSignal() == kSigValue ? Target()->SignalUnit(kSigValue) : kNoUnit;
  return ZelHwInputDevice::ParamUnit(par);
}

bool PeakDetect::GetParam(int par, double* value) const {
  switch (par) {
    case 3: PutValue(value, negDetect.load()); return true;
    case 4: PutValue(value, posDetect.load()); return true;
    case 5: PutValue(value, detectDelay.load()); return true;
    case 6: PutValue(value, kIntervalMs); return true;
    default: return ZelHwInputDevice::GetParam(par, value);
  }
}

// The thresholds range over the target's range.
bool PeakDetect::DefParam(int par, double* def, double* min, double* max) const {
  if (par != 3 && par != 4) return ZelHwInputDevice::DefParam(par, def, min, max);
  const double lo = TargetRange(kParMinVal), hi = TargetRange(kParMaxVal);
  return PutParamDef(def, min, max, par == 3 ? lo : hi, lo, hi);
}

bool PeakDetect::SetParam(int par, double value) {
  switch (par) {
    case 3: negDetect.store(value); return true;
    case 4: posDetect.store(value); return true;
    case 5:
      if (!ParamInRange(par, value)) return false;
      detectDelay.store(static_cast<int32_t>(value));
      return true;
    case 6: return false;
    default: return ZelHwInputDevice::SetParam(par, value);
  }
}

void PeakDetect::RefreshInput() {
  if (!Running()) {
    EnableRefresh(false);
    return;
  }
  double v = 0.0;
  if (!ZelDevice::ReadInput(Target(), TargetSignal(), &v)) {
    running.store(false);
    return;
  }
  const uint32_t now = linuxHlpClockMs();
  ScopeTrace::Get().Append(now, v);
  const int32_t delay = detectDelay.load();
  ZelDevice* m = Mirror();
  if (v > posPeak.load()) {
    posPeak.store(v);
    maxTime.store(now);
  } else if (posPeak.load() > posDetect.load() && static_cast<int32_t>(now - maxTime.load()) >= delay) {
    posFound.store(true);
    if (m != nullptr) m->DirectWrite(1.0);
    running.store(false);
  }
  if (v < negPeak.load()) {
    negPeak.store(v);
    minTime.store(now);
  } else if (negPeak.load() < negDetect.load() && static_cast<int32_t>(now - minTime.load()) >= delay) {
    negFound.store(true);
    if (m != nullptr) m->DirectWrite(1.0);
    running.store(false);
  }
}

void PeakDetect::MonitorState() {
  if (!Running()) EnableMonitor(false);
}

// ---------------------------------------------------------------- keyword

template <>
const char* const CfgType<PeakDetect>::TypeName = "PEAKDETECTALARM";

namespace {
constexpr ZelCfgAttr<PeakDetect> kAttrs[] = {
    {"supervise", ZelCfgKind::SignalRefText,
     [](const PeakDetect& d) { return ZelCfgValue::Of(d.Target(), d.TargetSignal()); }, 0, "invalid target path"},
};
}  // namespace

template <>
PeakDetect* CfgType<PeakDetect>::Create() const {
  dstr name;
  if (!ZelCfgNewName(*this, &name)) return nullptr;
  std::array<ZelCfgValue, std::size(kAttrs)> v;
  if (!ZelCfgReadAttrs(*this, kAttrs, &v)) return nullptr;
  PeakDetect* dev = ZelDevice::Make<PeakDetect>(name);
  if (!dev->SetConnection(PeakDetect::kTargetConn, v[0].dev, v[0].sig)) {
    CfgMessage("connection failed");
    return nullptr;
  }
  return dev;
}

template <>
bool CfgType<PeakDetect>::Recall(PeakDetect* obj) const {
  ZelCfgRecallAttrs(*this, kAttrs, *obj);
  return true;
}
