// Sensors and the venturi flow sensor.
#include "Zel4/Dev/Sensors/sensor.h"

#include <algorithm>
#include <cmath>

#include "Zel4/Dev/zelcfgkeys.h"
#include "Zel4/Dev/zelunit.h"
#include "Zel4/Sup/linkcfg.h"
#include "OS/locks.h"

namespace {

// The name of a sensor's input connection; SafeCast compares this object.
const char* const kInputName = "Input";
// kPressName becomes the venturi sensor's connName, so its input connection reports "Press"; since
// SafeCast compares pointers with kInputName, a venturi sensor is never taken for a plain Sensor.
const char* const kPressName = "Press";
const char* const kDeltaName = "Delta";

// A configured unit counts only in 1..kMaxConfiguredUnit; outside it the sensor takes its unit
// from the input's signal (see SetConnection).
constexpr ZelUnit kMaxConfiguredUnit = 80;
constexpr double kPsiPerBar = 14.503;
constexpr double kMbarPerBar = 1000.0;
// Fixed-point scales: Fix(1.5) is 6144, a beta4 of 65536 is 1.0 and a scale of 256 is 1.0, so a
// ScaleFac of 2.0 is stored as 512.
constexpr int64_t kFix = 4096;          // fixed point: 4096 per bar
constexpr int64_t kBetaOne = 65536;     // beta4 of 1.0
constexpr double kScaleOne = 256.0;     // scale of 1.0

bool InUnitRange(ZelUnit u) { return u >= 1 && u <= kMaxConfiguredUnit; }

// Only these three count; PressureBar and MaxFlow divide psi and millibar values down to bar and
// take any other unit as bar.
bool IsPressureUnit(ZelUnit u) { return u == kUnitBar || u == kUnitPsi || u == kUnitMillibar; }

// Fixed point of a pressure in bar, truncated toward zero.
int64_t Fix(double bar) { return static_cast<int64_t>(bar * static_cast<double>(kFix)); }

}  // namespace

// ---------------------------------------------------------------- Sensor

Sensor::Sensor(const dstr& name, ZelDevice& in, int inputSignal, ZelUnit u, ZelCurve* c, int signals, int params)
    : Sensor(name, u, c, signals, params, kInputName) {
  // Records the input, takes its unit when none is configured and sets the Accu factor; a device
  // that would close a circle is refused.
  Sensor::SetConnection(kConnInput, &in, inputSignal);
}

// A null curve becomes the dummy curve, so curve is never null; unit starts as the configured unit
// and SetConnection may replace it.
Sensor::Sensor(const dstr& name, ZelUnit u, ZelCurve* c, int signals, int params, const char* conn)
    : ZelInputDevice(name, false, signals, params),
      connName(conn),
      configured(u),
      curve(c != nullptr ? c : &ZelCurve::DummyCurve),
      unit(u) {}

Sensor::~Sensor() {}

// The dummy curve is hidden from callers: null means no curve was given.
ZelCurve* Sensor::GetCurve() const { return curve == &ZelCurve::DummyCurve ? nullptr : curve; }

// Tests the identity of the name pointer, not its text; only a device whose input connection
// reports this file's kInputName object is cast.
Sensor* Sensor::SafeCast(ZelDevice* dev) {
  if (dev == nullptr) return nullptr;
  const char* name = nullptr;
  dev->GetConnection(kConnInput, &name, nullptr);
  return name == kInputName ? static_cast<Sensor*>(dev) : nullptr;
}

// Any input status bit except the bit of value 2 gives 4: input status 2 gives 0, status 3 gives
// 4.
uint32_t Sensor::Status() const { return (Input()->Status() & ~2u) != 0 ? 4u : 0u; }

// The signals read the input through the curve ("Mean" and "Accu" only
// with a bilinear curve); "Mean", "Accu", "MinVal" and "MaxVal" are written
// to the input through the inverse curve while the input signal is 3.
const ZelDeviceTables& Sensor::ClassTables() {
  using S = Sensor;
  static constexpr ZelSignalSpec signals[] = {
      {kSigValue, "Value", kUnitByRule, ZelAccess::Read,
       {ZelGetBy<S, [](const S& s, double* v) { return s.ReadThrough(kSigValue, v); }>}},
      {kSigMean, "Mean", kUnitOfValue, ZelAccess::ReadWrite,
       {ZelGetBy<S, [](const S& s, double* v) { return s.curve->IsBilinear() && s.ReadThrough(kSigMean, v); }>,
        [](ZelDevice& d, double v, uint32_t time) { return zelrow::As<S>(d).WriteThrough(kSigMean, v, time); }}},
      {kSigAccu, "Accu", kUnitByRule, ZelAccess::ReadWrite,
       {ZelGetBy<S, [](const S& s, double* v) { return s.curve->IsBilinear() && s.ReadThrough(kSigAccu, v); }>,
        [](ZelDevice& d, double v, uint32_t time) { return zelrow::As<S>(d).WriteThrough(kSigAccu, v, time); }}},
      {kSigRawVal, "RawVal", kUnitOfValue, ZelAccess::Read,
       {ZelGetBy<S, [](const S& s, double* v) { return s.ReadThrough(kSigRawVal, v); }>}},
  };
  static constexpr ZelParamSpec params[] = {
      {kParMinVal, "MinVal", kUnitOfValue, 0.0, 0.0, 0.0, ZelRange::ByRule, ZelAccess::ReadWrite,
       {ZelGetBy<S, [](const S& s, double* v) { return s.ParamThrough(kParMinVal, v); }>,
        ZelSetBy<S, [](S& s, double v) { return s.SetParamThrough(kParMinVal, v); }>}},
      {kParMaxVal, "MaxVal", kUnitOfValue, 0.0, 0.0, 0.0, ZelRange::ByRule, ZelAccess::ReadWrite,
       {ZelGetBy<S, [](const S& s, double* v) { return s.ParamThrough(kParMaxVal, v); }>,
        ZelSetBy<S, [](S& s, double v) { return s.SetParamThrough(kParMaxVal, v); }>}},
  };
  // The input device base's tables are passed with these, so signals and parameters not listed
  // here come from there.
  static const ZelDeviceTables tables{signals, params, &ZelInputDevice::ClassTables()};
  return tables;
}

// Accu takes the accumulated form of the sensor's unit while that unit is at most
// kUnitAccumulatedOffset, else the unit unchanged.
int Sensor::SignalUnit(int sig) const {
  const ZelUnit u = Unit();
  switch (sig) {
    case kSigValue: return u;
    case kSigAccu: return u <= kUnitAccumulatedOffset ? Accumulated(u) : u;
    default: return ZelInputDevice::SignalUnit(sig);
  }
}

// With the input on its Value signal the same signal is read from the input (Mean reads the
// input's Mean); on any other input signal only Value is served, read from that signal, and RawVal
// fails. The raw number goes through LookUp; Accu is then scaled by AccuFactor.
bool Sensor::ReadThrough(int sig, double* value) const {
  const int is = InputSignal();
  double raw = 0.0;
  if (is == kSigValue) {
    if (!ZelDevice::ReadInput(Input(), sig, &raw)) return false;
  } else {
    if (sig != kSigValue || !ZelDevice::ReadInput(Input(), is, &raw)) return false;
  }
  double v = curve->LookUp(raw);
  if (sig == kSigAccu) v *= AccuFactor();
  PutValue(value, v);
  return true;
}

// Undoes the read: the value is divided by AccuFactor before the inverse curve, so with a factor
// of 60 writing 120 sends Invers(2) to the input.
bool Sensor::WriteThrough(int sig, double value, uint32_t time) {
  return InputSignal() == kSigValue && Input()->Write(sig, curve->Invers(value / AccuFactor()), time);
}

// Null becomes the dummy device, so Input() is never null. The unit is stored before the Accu
// factor is worked out because SignalUnit(kSigAccu) reads it. The factor is 60 when only the
// sensor's Accu unit is a seconds unit, 1/60 when only the input's is, else 1.
bool Sensor::SetConnection(int conn, ZelDevice* dev, int peerConn) {
  if (conn != kConnInput) return ZelInputDevice::SetConnection(conn, dev, peerConn);
  if (dev != nullptr && ClosesCircle(dev)) return false;
  if (dev == nullptr) dev = &ZelDevice::DummyDevice;
  input.store(dev, std::memory_order_release);
  inputSignal.store(peerConn, std::memory_order_release);
  if (!InUnitRange(configured)) unit.store(dev->SignalUnit(peerConn), std::memory_order_release);
  const double own = IsSecUnit(SignalUnit(kSigAccu)) ? 60.0 : 1.0;
  const double in = IsSecUnit(dev->SignalUnit(kSigAccu)) ? 60.0 : 1.0;
  accuFactor.store(own / in, std::memory_order_release);
  return true;
}

// Reports connName, which is "Press" for a venturi sensor.
ZelDevice* Sensor::GetConnection(int conn, const char** name, int* peerConn) {
  if (conn != kConnInput) return ZelInputDevice::GetConnection(conn, name, peerConn);
  if (name != nullptr) *name = connName;
  if (peerConn != nullptr) *peerConn = InputSignal();
  return Input();
}

// Fails with 0 unless the input is on Value; the input's limit is clamped into the curve's X range
// first, so a limit beyond the table maps to the curve's end value.
bool Sensor::ParamThrough(int par, double* value) const {
  if (InputSignal() != kSigValue) {
    PutValue(value, 0.0);
    return false;
  }
  double raw = 0.0;
  if (!Input()->GetParam(par, &raw)) return false;
  raw = std::clamp(raw, curve->GetMinX(), curve->GetMaxX());
  PutValue(value, curve->LookUp(raw));
  return true;
}

bool Sensor::DefParam(int par, double* def, double* min, double* max) const {
  if ((par != kParMinVal && par != kParMaxVal) || InputSignal() != kSigValue) return ZelInputDevice::DefParam(par, def, min, max);
  if (!curve->IsCoherent()) return false;
  double d = 0.0, lo = 0.0, hi = 0.0;
  if (!Input()->DefParam(par, &d, &lo, &hi)) return false;
  auto map = [this](double x) { return curve->LookUp(std::clamp(x, curve->GetMinX(), curve->GetMaxX())); };
  const double a = map(lo), b = map(hi);
  return PutParamDef(def, min, max, map(d), std::min(a, b), std::max(a, b));
}

// Limits are written through the inverse curve and only while the input is on Value.
bool Sensor::SetParamThrough(int par, double value) {
  return InputSignal() == kSigValue && ZelDevice::SetParam(Input(), par, curve->Invers(value));
}

// The sensor's own filter is tried first; only when that refuses does the input's filter get it,
// and only on Value.
bool Sensor::SetFilter(int sig, DigitalFilter* filter) {
  if (ZelInputDevice::SetFilter(sig, filter)) return true;
  return InputSignal() == kSigValue && Input()->SetFilter(sig, filter);
}

// With no mirror the sensor leaves the monitor list; otherwise each pass copies its Value to the
// mirror.
void Sensor::MonitorState() {
  ZelDevice* m = Mirror();
  if (m == nullptr) {
    EnableMonitor(false);
    return;
  }
  double v = 0.0;
  if (Read(kSigValue, &v)) m->DirectWrite(v);
}

// ---------------------------------------------------------------- VenturiSensor

VenturiSensor::VenturiSensor(const dstr& name)
    : Sensor(name, kUnitNlPerMin, nullptr, kSignalLast, kParamLast, kPressName),
      flowFilter(this, 3, ZelInputDevice::MonitorRate()) {
  // Null is mapped to the dummy device, so Press() is never null before configuration.
  Sensor::SetConnection(kConnPress, nullptr, 3);
  // Joins the monitor list at once: the flow is computed each monitor pass.
  EnableMonitor(true);
}

VenturiSensor::~VenturiSensor() {}

// A missing device, a failed read or a value not above 0 (NaN included) gives 0; e.g. 29.006 psi
// gives 2 bar, capped at kMaxBar.
double VenturiSensor::PressureBar(ZelDevice* dev) {
  double v = 0.0;
  if (dev == nullptr || !ZelDevice::ReadInput(dev, 3, &v) || !(v > 0.0)) return 0.0;
  switch (dev->SignalUnit(3)) {
    case kUnitPsi: v /= kPsiPerBar; break;
    case kUnitMillibar: v /= kMbarPerBar; break;
    default: break;
  }
  return std::min(v, kMaxBar);
}

// Gives the floor of the square root, e.g. 15 gives 3; the corrections compare with x / r so that
// r * r cannot overflow.
int64_t VenturiSensor::Isqrt(int64_t x) {
  if (x < 1) return 0;
  auto r = static_cast<int64_t>(std::sqrt(static_cast<double>(x)));
  // The double root may be off by one either way: settle it exactly.
  while (r > 0 && r > x / r) --r;
  while ((r + 1) <= x / (r + 1)) ++r;
  return r;
}

// One bar is added to each pressure; with out set p belongs to the downstream side (p2 = p + 1, p1
// = p2 + d). The numerator is 4096·√(p2·d), the denominator 256·√(1 − beta4·p2/p1), so the result
// is 4096·scale·√(p2·d/(1 − beta4·p2/p1)). Example: p 0, d 1, out, b4 0, sc 256 gives p2x 4096,
// p1x 8192, den 256, Isqrt 4096, result 4096 (1.0). Zero when p1 ≤ 0 or when beta4·p2/p1 reaches
// 1.
int64_t VenturiSensor::FlowX4096(double p, double d, bool out, int32_t b4, int32_t sc) {
  double p1, p2;
  if (out) {
    p2 = p + 1.0;
    p1 = p2 + d;
  } else {
    p1 = p + 1.0;
    p2 = p1 - d;
  }
  const int64_t p1x = Fix(p1), p2x = Fix(p2), dx = Fix(d);
  if (p1x <= 0) return 0;
  const int64_t den = Isqrt(kBetaOne - p2x * b4 / p1x);
  if (den <= 0) return 0;
  return Isqrt(p2x * dx) * sc / den;
}

// Each pass adds the filtered flow / 1000 to the sum and counts the sample under accuMx, which the
// Mean and Accu readers and the restart share.
void VenturiSensor::MonitorState() {
  const int64_t f = FlowX4096(PressureBar(Press()), PressureBar(Delta()), OutSide(), Beta4(), Scale());
  const double filtered = flowFilter.SampleReal(static_cast<double>(f) / static_cast<double>(kFix));
  {
    std::lock_guard<Mutex> g(accuMx);
    accumulated += filtered / 1000.0;
    ++samples;
  }
  if (ZelDevice* m = Mirror()) m->DirectWrite(filtered);
}

// 1 when either sensor is the dummy device, 4 when the pressure sensor reports any status, 8 the
// same for the delta sensor.
uint32_t VenturiSensor::Status() const {
  uint32_t s = 0;
  if (Press() == &ZelDevice::DummyDevice || Delta() == &ZelDevice::DummyDevice) s |= 1;
  if (Press()->Status() != 0) s |= 4;
  if (Delta()->Status() != 0) s |= 8;
  return s;
}

// The flow, its mean and its sum come from the monitor pass; writing
// "Mean" or "Accu" starts both again. "MinVal" is 0 and "MaxVal" the
// largest flow the sensors can measure: neither takes a value.
const ZelDeviceTables& VenturiSensor::ClassTables() {
  using V = VenturiSensor;
  // The written value is ignored; sum and count are cleared together under the lock.
  static constexpr auto restart = [](V& s, double) {
    std::lock_guard<Mutex> g(s.accuMx);
    s.accumulated = 0.0;
    s.samples = 0;
  };
  static constexpr ZelSignalSpec signals[] = {
      {kSigValue, "Value", kUnitByRule, ZelAccess::ReadWrite,
       {ZelGetBy<V, [](const V& s) { return s.flowFilter.RealValue(true); }>,
        ZelWriteBy<V, [](V& s, double v) { s.flowFilter.InitReal(v); }>}},
      {kSigMean, "Mean", kUnitOfValue, ZelAccess::ReadCommand,
       {ZelGetBy<V, [](const V& s) {
          // The sum holds flow / 1000, so multiplying by 1000 gives the average filtered flow; 0
          // before the first sample.
          std::lock_guard<Mutex> g(s.accuMx);
          return s.samples == 0 ? 0.0 : s.accumulated / s.samples * 1000.0;
        }>,
        ZelWriteBy<V, restart>}},
      {kSigAccu, "Accu", kUnitByRule, ZelAccess::ReadCommand,
       {ZelGetBy<V, [](const V& s) {
          std::lock_guard<Mutex> g(s.accuMx);
          // Turns the sum into flow times minutes: with a monitor rate of 10 ms, 60 NL/min over
          // 1000 passes gives 60 · 10 / 60 = 10.
          return s.accumulated / 60.0 * ZelInputDevice::MonitorRate();
        }>,
        ZelWriteBy<V, restart>}},
      {kSigRawVal, "RawVal", kUnitOfValue, ZelAccess::Read,
       {ZelGetBy<V, [](const V& s) { return s.flowFilter.RealValue(false); }>}},
  };
  static constexpr ZelParamSpec params[] = {
      {kParMinVal, "MinVal", kUnitOfValue, 0.0, 0.0, 0.0, ZelRange::Fixed, ZelAccess::Read,
       {ZelGetBy<V, [](const V&) { return 0.0; }>}},
      {kParMaxVal, "MaxVal", kUnitOfValue, 0.0, 0.0, 0.0, ZelRange::ByRule, ZelAccess::Read,
       {ZelCall<&V::MaxFlow>::Get}},
      {kParOrifDiam, "OrifDiam", Accumulated(kUnitMmPerSec), 0.0, 0.0, 0.0, ZelRange::ByRule, ZelAccess::ReadWrite,
       {ZelCall<&V::Orifice>::Get, ZelSetBy<V, [](V& s, double v) { return s.SetDiameter(kParOrifDiam, v); }>}},
      {kParTubeDiam, "TubeDiam", Accumulated(kUnitMmPerSec), 0.0, 0.0, 0.0, ZelRange::ByRule, ZelAccess::ReadWrite,
       {ZelCall<&V::TubeDiam>::Get, ZelSetBy<V, [](V& s, double v) { return s.SetDiameter(kParTubeDiam, v); }>}},
      {kParScaleFac, "ScaleFac", kUnitRealNumber, 1.0, 1.0, kMaxScale, ZelRange::Fixed, ZelAccess::ReadWrite,
       {ZelGetBy<V, [](const V& s) { return s.Scale() / kScaleOne; }>,
        ZelSetBy<V, [](V& s, double v) {
          // Rounded to the nearest 1/256: 1.5 is stored as 384.
          s.scale.store(static_cast<int32_t>(std::lround(v * kScaleOne)), std::memory_order_release);
        }>},
       nullptr, true},
      {kParPsOutSide, "PsOutSide", kUnitBoolean, 0.0, 0.0, 1.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       {ZelCall<&V::OutSide>::Get, ZelSetBy<V, [](V& s, double v) {
          // NaN is refused; any other non-zero value selects the outside side.
          if (std::isnan(v)) return false;
          s.outside.store(v != 0.0, std::memory_order_release);
          return true;
        }>}},
  };
  static const ZelDeviceTables tables{signals, params, &Sensor::ClassTables()};
  return tables;
}

// Each sensor must be connected on Value, close no circle and, unless it is the dummy device,
// report bar, psi or millibar on Value. Null becomes the dummy device; the pressure sensor goes
// through Sensor's connection write, the delta sensor is kept in delta.
bool VenturiSensor::SetConnection(int conn, ZelDevice* dev, int peerConn) {
  if (conn != kConnPress && conn != kConnDelta) return Sensor::SetConnection(conn, dev, peerConn);
  if (peerConn != kSigValue || (dev != nullptr && ClosesCircle(dev))) return false;
  if (dev == nullptr) dev = &ZelDevice::DummyDevice;
  if (dev != &ZelDevice::DummyDevice && !IsPressureUnit(dev->SignalUnit(kSigValue))) return false;
  if (conn == kConnPress) return Sensor::SetConnection(conn, dev, kSigValue);
  delta.store(dev, std::memory_order_release);
  return true;
}

// Only the delta connection is answered here; the pressure one reports "Press" through Sensor.
ZelDevice* VenturiSensor::GetConnection(int conn, const char** name, int* peerConn) {
  if (conn != kConnDelta) return Sensor::GetConnection(conn, name, peerConn);
  if (name != nullptr) *name = kDeltaName;
  if (peerConn != nullptr) *peerConn = kSigValue;
  return Delta();
}

// Inverts SetBeta: tube = 16·orifice / beta4^(1/4). Orifice 10 and tube 20 give beta4 4096, whose
// fourth root 8 gives 160 / 8 = 20. With no beta4 yet the stored tube is used.
double VenturiSensor::TubeDiam() const {
  const int32_t b = Beta4();
  if (b <= 0) return TubeSet();
  return 16.0 * Orifice() / std::sqrt(std::sqrt(static_cast<double>(b)));
}

// 16^4 = 65536, so r^4 is (orif/tube)^4 in kBetaOne fixed point: a ratio of 0.5 gives 4096.
void VenturiSensor::SetBeta(double orif, double tubeDiam) {
  const double r = 16.0 * orif / tubeDiam;
  const double r2 = r * r;
  beta4.store(static_cast<int32_t>(std::lround(r2 * r2)), std::memory_order_release);
}

// The other diameter is taken before the range test, as the range of one
// depends on the other.
bool VenturiSensor::SetDiameter(int par, double value) {
  const bool orif = par == kParOrifDiam;
  const double o = orif ? value : Orifice();
  // The orifice is paired with the stored tube, not the derived TubeDiam.
  const double t = orif ? TubeSet() : value;
  if (!ParamInRange(par, value)) return false;
  (orif ? orifice : tube).store(value, std::memory_order_release);
  SetBeta(o, t);
  return true;
}

// Works like FlowX4096 in floating point with each sensor's MaxVal in bar; an unconnected sensor,
// or one whose MaxVal can't be read, counts as 1 bar. The negated tests also return 0 for NaN.
double VenturiSensor::MaxFlow() const {
  auto maxBar = [](ZelDevice* dev) {
    double v = 1.0;
    if (dev == &ZelDevice::DummyDevice || !dev->GetParam(kParMaxVal, &v)) return 1.0;
    switch (dev->SignalUnit(kSigValue)) {
      case kUnitPsi: return v / kPsiPerBar;
      case kUnitMillibar: return v / kMbarPerBar;
      default: return v;
    }
  };
  const double p = maxBar(Press()), d = maxBar(Delta());
  double p1, p2;
  if (OutSide()) {
    p2 = p + 1.0;
    p1 = p2 + d;
  } else {
    p1 = p + 1.0;
    p2 = p1 - d;
  }
  const double den = 1.0 - static_cast<double>(Beta4()) / kBetaOne * p2 / p1;
  if (!(den > 0.0) || !(p2 * d > 0.0)) return 0.0;
  return static_cast<double>(Scale()) / kScaleOne * std::sqrt(p2 * d / den);
}

// MaxVal has one value as default and both limits. The orifice runs from 1 to the stored tube and
// the tube from orifice + 1 to kMaxTube, the lowest value being the default; SetDiameter tests
// against these.
bool VenturiSensor::DefParam(int par, double* def, double* min, double* max) const {
  switch (par) {
    case kParMinVal: return ZelDevice::DefParam(par, def, min, max);   // fixed in the table
    case kParMaxVal: {
      const double m = MaxFlow();
      return PutParamDef(def, min, max, m, m, m);
    }
    case kParOrifDiam: return PutParamDef(def, min, max, 1.0, 1.0, TubeSet());
    case kParTubeDiam: return PutParamDef(def, min, max, Orifice() + 1.0, Orifice() + 1.0, kMaxTube);
    default: return Sensor::DefParam(par, def, min, max);
  }
}

// ---------------------------------------------------------------- keywords

template <>
const char* const CfgType<Sensor>::TypeName = "SENSOR";

namespace {
// "unit" (default: the input's signal 3 unit) is read and checked between
// the input and the curve, and written back only when configured.
constexpr ZelCfgAttr<Sensor> kInputAttrs[] = {
    {"use_input", ZelCfgKind::SignalRef,
     [](const Sensor& s) { return ZelCfgValue::Of(s.Input(), s.InputSignal()); }, 0, "dev not found"},
};
constexpr ZelCfgAttr<Sensor> kCurveAttrs[] = {
    {"use_curve", ZelCfgKind::OptCurve, [](const Sensor& s) { return ZelCfgValue::Curve(s.GetCurve()); }},
};
}  // namespace

// The unit defaults to the input's unit and, when given, must lie in the configured range; the
// curve is read after it.
template <>
Sensor* CfgType<Sensor>::Create() const {
  dstr name;
  if (!ZelCfgNewName(*this, &name)) return nullptr;
  std::array<ZelCfgValue, std::size(kInputAttrs)> in;
  if (!ZelCfgReadAttrs(*this, kInputAttrs, &in)) return nullptr;
  int32_t unit = in[0].dev->SignalUnit(kSigValue);
  if (ZelCfgOptLong(*this, "unit", &unit) && !InUnitRange(unit)) {
    CfgMessage("unit range err");
    return nullptr;
  }
  std::array<ZelCfgValue, std::size(kCurveAttrs)> curve;
  if (!ZelCfgReadAttrs(*this, kCurveAttrs, &curve)) return nullptr;
  return ZelDevice::Make<Sensor>(name, *in[0].dev, in[0].sig, unit, curve[0].curve, Sensor::kSignalLast, Sensor::kParamLast);
}

template <>
bool CfgType<Sensor>::Recall(Sensor* obj) const {
  // Written in the order Create reads them.
  ZelCfgRecallAttrs(*this, kInputAttrs, *obj);
  if (InUnitRange(obj->ConfiguredUnit())) PutLong("unit", obj->ConfiguredUnit());
  ZelCfgRecallAttrs(*this, kCurveAttrs, *obj);
  return true;
}

template <>
const char* const CfgType<VenturiSensor>::TypeName = "VENTURISENSOR";

namespace {
// The sensors; the geometry and the side of the pressure sensor are set
// through the range-tested parameter write and stay by hand.
constexpr ZelCfgAttr<VenturiSensor> kVenturiAttrs[] = {
    {"use_prsens", ZelCfgKind::DeviceWhenSet, [](const VenturiSensor& v) { return ZelCfgValue::Of(v.Press()); }},
    {"use_dpsens", ZelCfgKind::DeviceWhenSet, [](const VenturiSensor& v) { return ZelCfgValue::Of(v.Delta()); }},
};
}  // namespace

template <>
VenturiSensor* CfgType<VenturiSensor>::Create() const {
  dstr name;
  if (!ZelCfgNewName(*this, &name)) return nullptr;
  std::array<ZelCfgValue, std::size(kVenturiAttrs)> dev;
  if (!ZelCfgReadAttrs(*this, kVenturiAttrs, &dev)) return nullptr;
  ZelDevice* press = dev[0].dev;
  ZelDevice* delta = dev[1].dev;
  // The device is made before its sensors are connected; a refused connection ends creation.
  auto* v = ZelDevice::Make<VenturiSensor>(name);
  if (!v->SetConnection(VenturiSensor::kConnPress, press, 3) ||
      !v->SetConnection(VenturiSensor::kConnDelta, delta, 3)) {
    CfgMessage("connection failed");
    return nullptr;
  }
  const bool out = GetBool("out_side");
  float orif = 0.0f, tubeDiam = 0.0f, scale = 0.0f;
  const bool hasOrif = GetFloat("orif_diam", &orif, BadNumber::Named);
  const bool hasTube = GetFloat("tube_diam", &tubeDiam, BadNumber::Named);
  const bool hasScale = GetFloat("scale_fac", &scale, BadNumber::Named);
  // The side is set first, then the orifice; an orifice refused against the present tube is tried
  // again after the tube.
  bool ok = ZelDevice::SetParam(v, VenturiSensor::kParPsOutSide, out ? 1.0 : 0.0);
  if (ok && hasOrif && !ZelDevice::SetParam(v, VenturiSensor::kParOrifDiam, orif)) {
    // An orifice wider than the present tube fits once the tube of the
    // same entry is set.
    ok = hasTube && ZelDevice::SetParam(v, VenturiSensor::kParTubeDiam, tubeDiam) &&
         ZelDevice::SetParam(v, VenturiSensor::kParOrifDiam, orif);
  }
  // After the retry the tube is written again with the same value.
  if (ok && hasTube) ok = ZelDevice::SetParam(v, VenturiSensor::kParTubeDiam, tubeDiam);
  if (ok && hasScale) ok = ZelDevice::SetParam(v, VenturiSensor::kParScaleFac, scale);
  if (!ok) {
    CfgMessage("setparam error");
    return nullptr;
  }
  return v;
}

template <>
bool CfgType<VenturiSensor>::Recall(VenturiSensor* obj) const {
  ZelCfgRecallAttrs(*this, kVenturiAttrs, *obj);
  PutBool("out_side", obj->OutSide());
  PutFloat("orif_diam", static_cast<float>(obj->Orifice()));
  PutFloat("tube_diam", static_cast<float>(obj->TubeSet()));
  // A scale below 1 (never set) is left to its start value.
  if (obj->Scale() >= 256) PutFloat("scale_fac", static_cast<float>(obj->Scale() / 256.0));
  return true;
}
