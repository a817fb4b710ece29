// The peak detector and its configuration keyword.
#include "Zel4/Dev/Alarms/peakdetect.h"

#include "OS/clock.h"
#include "Zel4/Dev/Alarms/alarmutil.h"
#include "Zel4/Dev/Alarms/scopecmd.h"
#include "Zel4/Dev/zelcfgkeys.h"
#include "Zel4/Dev/zelsigutil.h"

namespace {
// TargetRange gives ±1e100 when it has no range of the target to use.
constexpr double kNoRange = 1e100;
// "DetectDelay" is held within 0 to 10000 ms and defaults to 128 ms.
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
  // Only signal 3 of a real target has range parameters here; otherwise parameter 1 gives
  // -kNoRange and any other +kNoRange.
  if (t == &DummyDevice || TargetSignal() != 3) return par == 1 ? -kNoRange : kNoRange;
  return ZelRangeParam(t, par);
}

// Writing 1 starts (refused when the target cannot be read) or stops the
// detection; 8, 9 and 10 are the thresholds and the delay, also kept as
// parameters 3, 4 and 5. "Interval" is fixed.
const ZelDeviceTables& PeakDetect::ClassTables() {
  using P = PeakDetect;
  static constexpr ZelSignalSpec signals[] = {
      {1, "Enable", kUnitBoolean, ZelAccess::ReadWrite,
       {ZelCall<&P::Running>::Get, ZelWriteBy<P, [](P& p, double v) { return p.SetRunning(v != 0.0); }>}},
      {3, "Active", kUnitBoolean, ZelAccess::Read,
       {ZelGetBy<P, [](const P& p) { return p.negFound.load() || p.posFound.load(); }>}},
      {4, "NegPeakDetected", kUnitBoolean, ZelAccess::Read, ZelField<&P::negFound>::ReadOnly},
      {5, "PosPeakDetected", kUnitBoolean, ZelAccess::Read, ZelField<&P::posFound>::ReadOnly},
      {6, "NegPeak", kUnitByRule, ZelAccess::Read, ZelField<&P::negPeak>::ReadOnly},
      {7, "PosPeak", kUnitByRule, ZelAccess::Read, ZelField<&P::posPeak>::ReadOnly},
      {8, "NegPeakDetect", kUnitByRule, ZelAccess::ReadWrite, ZelField<&P::negDetect>::Signal},
      {9, "PosPeakDetect", kUnitByRule, ZelAccess::ReadWrite, ZelField<&P::posDetect>::Signal},
      // Negative (or not a number) gives 0; the delay is held within its
      // parameter range so the conversion stays defined.
      {10, "DetectDelay", kUnitMs, ZelAccess::ReadWrite,
       {ZelField<&P::detectDelay>::Get, ZelWriteBy<P, [](P& p, double v) {
          // The conversion truncates: 12.7 stores 12 and 20000 stores 10000.
          p.detectDelay.store(!(v > 0.0) ? 0 : v > kDelayMax ? kDelayMax : static_cast<int32_t>(v));
        }>}},
  };
  static constexpr ZelParamSpec params[] = {
      {3, "NegPeakDetect", kUnitByRule, 0.0, 0.0, 0.0, ZelRange::ByRule, ZelAccess::ReadWrite,
       ZelField<&P::negDetect>::Param},
      {4, "PosPeakDetect", kUnitByRule, 0.0, 0.0, 0.0, ZelRange::ByRule, ZelAccess::ReadWrite,
       ZelField<&P::posDetect>::Param},
      {5, "DetectDelay", kUnitMs, kDelayDefault, 0.0, kDelayMax, ZelRange::Fixed, ZelAccess::ReadWrite,
       ZelField<&P::detectDelay>::Param, nullptr, true},
      {6, "Interval", kUnitMs, P::kIntervalMs, 1.0, P::kIntervalMs, ZelRange::Fixed, ZelAccess::Read,
       {ZelGetBy<P, [](const P&) { return P::kIntervalMs; }>}},
  };
  static const ZelDeviceTables tables{signals, params, &ZelHwInputDevice::ClassTables()};
  return tables;
}

// 6 to 9 take the unit of the supervised signal.
int PeakDetect::SignalUnit(int sig) const {
  // The peaks and the thresholds are values of the watched signal, so they take its unit.
  if (sig >= 6 && sig <= 9) return Target()->SignalUnit(TargetSignal());
  return ZelHwInputDevice::SignalUnit(sig);
}

// Signal 3 is the detector's own "Active": the hardware input's filter
// re-initialisation does not apply to it.
bool PeakDetect::Write(int sig, double value, uint32_t time) {
  return ZelInputDevice::Write(sig, value, time);
}

bool PeakDetect::SetRunning(bool on) {
  // Stopping clears peaks and flags; RefreshInput turns the refresh off on its next call.
  if (!on) {
    running.store(false);
    negPeak.store(0.0);
    posPeak.store(0.0);
    negFound.store(false);
    posFound.store(false);
    return true;
  }
  // A second start while running keeps the peaks, so detection is not restarted.
  if (Running()) return true;
  double v = 0.0;
  // An unreadable target refuses the start and changes nothing.
  if (!ZelDevice::ReadInput(Target(), TargetSignal(), &v)) return false;
  const uint32_t now = linuxHlpClockMs();
  // Both peaks start at the current value, so a peak is measured from where detection began;
  // starting at 2 with a positive threshold of 5, a positive peak needs a value above 5.
  negPeak.store(v);
  posPeak.store(v);
  negFound.store(false);
  posFound.store(false);
  minTime.store(now);
  maxTime.store(now);
  if (ZelDevice* m = Mirror()) m->DirectWrite(v);
  // The trace is emptied so it holds only this run's samples.
  ScopeTrace::Get().Clear();
  // Running is set only after the peaks and times are seeded, so RefreshInput never sees old
  // peaks.
  running.store(true);
  EnableRefresh(true);
  return true;
}

bool PeakDetect::SetConnection(int conn, ZelDevice* dev, int peerConn) {
  if (conn != kTargetConn) return ZelHwInputDevice::SetConnection(conn, dev, peerConn);
  if (dev == nullptr || dev == &DummyDevice) {
    // Detached, the target is the dummy device on signal 3, for which TargetRange reports
    // ±kNoRange.
    target.store(&DummyDevice);
    targetSignal.store(3);
    return true;
  }
  if (peerConn < 1 || !ZelReadable(dev, peerConn) || ClosesCircle(dev)) return false;
  target.store(dev);
  targetSignal.store(peerConn);
  // Only signal 3 reseeds the thresholds from the target's parameters 1 and 2; other signals keep
  // the current thresholds.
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
  // Thresholds of any other watched signal have no unit.
  if (par == 3 || par == 4) return TargetSignal() == kSigValue ? Target()->SignalUnit(kSigValue) : kNoUnit;
  return ZelHwInputDevice::ParamUnit(par);
}

// The thresholds range over the target's range.
bool PeakDetect::DefParam(int par, double* def, double* min, double* max) const {
  if (par != 3 && par != 4) return ZelHwInputDevice::DefParam(par, def, min, max);
  const double lo = TargetRange(kParMinVal), hi = TargetRange(kParMaxVal);
  // Parameter 3 defaults to the low end of the range, parameter 4 to the high end.
  return PutParamDef(def, min, max, par == 3 ? lo : hi, lo, hi);
}

void PeakDetect::RefreshInput() {
  // Refresh switches itself off once detection has stopped, by a write or by a found peak.
  if (!Running()) {
    EnableRefresh(false);
    return;
  }
  double v = 0.0;
  // A failed read stops detection but keeps the peaks and flags as they are.
  if (!ZelDevice::ReadInput(Target(), TargetSignal(), &v)) {
    running.store(false);
    return;
  }
  const uint32_t now = linuxHlpClockMs();
  ScopeTrace::Get().Append(now, v);
  const int32_t delay = detectDelay.load();
  ZelDevice* m = Mirror();
  // Example: positive threshold 5, delay 128: the value climbs to 7 at 1000 ms and then falls; at
  // 1128 ms the positive peak is found and detection stops. A new maximum restarts the delay.
  if (v > posPeak.load()) {
    posPeak.store(v);
    maxTime.store(now);
  } else if (posPeak.load() > posDetect.load() && static_cast<int32_t>(now - maxTime.load()) >= delay) {
    posFound.store(true);
    if (m != nullptr) m->DirectWrite(1.0);
    running.store(false);
  }
  // The negative side is tested even after a positive find, so both flags can be set in the same
  // pass.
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
  // The monitor also switches itself off once detection has stopped.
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
  // A target that cannot be connected fails the keyword.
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
