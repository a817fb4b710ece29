// The bell-speed regulator and its configuration keyword.
#include "Zel4/Dev/Regulators/bellreg.h"

#include <cmath>
#include <new>

#include "OS/clock.h"
#include "Zel4/Dev/zelcfgkeys.h"
#include "Zel4/Sup/xycurve.h"
#include "lib/core/sys/zel_assert.h"
#include "OS/locks.h"

namespace {

constexpr int kOwnerConn = 1;
constexpr int kOwnerClaim = static_cast<int>(ZelDevice::ConnOwnerReq) | kOwnerConn;
constexpr unsigned kCurveSizeMin = 2;
constexpr unsigned kCurveSizeMax = 32;
constexpr unsigned kCurveFilter = 1;
constexpr double kPntCrvLevelLimit = 1e100;

}  // namespace

BellSpdReg::BellSpdReg(const dstr& name, ZelDevice& out, ZelDevice& act, ZelDevice* tog, ZelDevice* br)
    : Regulator(name, out, act, tog, kSignalLast, kParamLast) {
  curves = new (std::nothrow) CurveMan(
      *this, CurveMan::kPairedCount,
      new ZelXyCurve(kCurvePoints, MinValue(), MaxValue(), OutMin(), OutMax(), kCurveFilter));
  {
    std::lock_guard<Mutex> g(StepLock());
    brakeOnLim = MaxValue();
  }
  Write(kSigCurveNo, 0.0, 0);
  // Released until published: the brake is recorded, claimed with the rest.
  if (br != nullptr) SetConnection(kConnBrake, br, kSigValue);
}

void BellSpdReg::OnWhole() {
  Regulator::OnWhole();
  EnableMonitor(true);
}

BellSpdReg::~BellSpdReg() {
  EnableMonitor(false);
  if (ZelDevice* b = BrakeDevice()) b->SetConnection(kOwnerConn, this, 0);
  delete curves;
}

// ---------------------------------------------------------------- state

ZelDevice* BellSpdReg::BrakeDevice() const {
  std::lock_guard<Mutex> g(StepLock());
  return brake;
}

bool BellSpdReg::BrakeOn() const {
  std::lock_guard<Mutex> g(StepLock());
  return brakeOn;
}

bool BellSpdReg::BrakeArmed() const {
  std::lock_guard<Mutex> g(StepLock());
  return brakeArmed;
}

void BellSpdReg::SelectCurves(unsigned n) {
  if (curves == nullptr) return;
  baseCurve = curves->FindOrCreate(n);
  loadCurve = curves->FindOrCreate(n + kCurveNumbers);
  curveNo = n;
}

void BellSpdReg::SetBrake(bool on) {
  brakeOn = on;
  if (brake != nullptr) brake->DirectWrite(on ? 1.0 : 0.0);
}

// ---------------------------------------------------------------- set points

double BellSpdReg::OpenLoopOutput(double sp) const {
  const double a = baseCurve != nullptr ? baseCurve->LookUp(sp) : 0.0;
  const double b = loadCurve != nullptr ? loadCurve->LookUp(sp) : a;
  return a + (b - a) * load / pntCrvLevel;
}

void BellSpdReg::SetOpenLoop(double sp, uint32_t time) {
  double o;
  ZelDevice* out;
  {
    std::lock_guard<Mutex> g(StepLock());
    SetSetPointLocked(sp);
    if (sp == 0.0) {
      // -1 holds the output where it is.
      if (ZeroOutputLocked() == -1.0) return;
      o = ZeroOutputLocked();
    } else {
      o = OpenLoopOutput(sp);
    }
    out = OutputDevice();
  }
  out->TrigWrite(o, time);
}

void BellSpdReg::TrigSet(double sp, uint32_t time) {
  // The write path keeps set points in the range; one that still falls
  // outside (the range changed meanwhile) is kept inside and the node goes on.
  sp = KeepSetPointInRange(sp);
  bool regulating;
  {
    std::lock_guard<Mutex> g(StepLock());
    brakeArmed = true;
    regulating = regEnable;
  }
  if (regulating) {
    ZelTrigDevice::TrigSet(sp, time);
    return;
  }
  SetOpenLoop(sp, time);
  if (ZelDevice* m = Mirror()) m->TrigWrite(sp, time);
}

void BellSpdReg::TrigNow(double sp) {
  // A trigger that waited while the range changed may carry a value below
  // 0: the bell is driven to 0 and the node goes on.
  if (!(sp >= 0.0)) {
    Check(sp >= 0.0);
    sp = 0.0;
  }
  bool regulating;
  {
    std::lock_guard<Mutex> g(StepLock());
    brakeArmed = true;
    if (brakeOn) SetBrake(false);
    regulating = regEnable;
  }
  if (regulating) {
    Regulator::TrigNow(sp);
    return;
  }
  if (!(sp <= MaxValue())) {
    Check(sp <= MaxValue());
    sp = MaxValue();
  }
  SetOpenLoop(sp, linuxHlpClockMs());
}

// ---------------------------------------------------------------- the step

void BellSpdReg::MonitorState() {
  std::lock_guard<Mutex> g(StepLock());
  if (!regEnable) return;
  const double e0 = lastError;
  if (brakeOn) Filter().InitReal(0.0);
  Regulator::MonitorState();
  double act = 0.0;
  ZelDevice::ReadInput(ActualDevice(), kSigValue, &act);
  const double sp = SetPointLocked();
  const double e = sp - act;
  lastError = e;
  if (IsEnabled() && sp <= 0.0) {
    if (brakeOn) SetBrake(false);
    return;
  }
  // Overspeed: how far the bell runs above its set point.
  const double s = -e;
  if (brakeOn) {
    // While braking the overspeed is measured against the step the brake
    // last saw fall (or engage).
    if (s > -e0) lastError = e0;
    const bool rose = s > -e0 + brakePosLim;
    if (rose || s < brakeOffLim) {
      SetBrake(false);
      if (rose || !IsEnabled()) brakeArmed = false;
    }
  } else if (brakeArmed && s > brakeOnLim) {
    SetBrake(true);
  }
}

// ---------------------------------------------------------------- connections

bool BellSpdReg::SetConnection(int conn, ZelDevice* dev, int peerConn) {
  if (conn == kConnActual) {
    if (!Regulator::SetConnection(conn, dev, peerConn)) return false;
    std::lock_guard<Mutex> g(StepLock());
    brakeOnLim = MaxValue();
    return true;
  }
  if (conn != kConnBrake) return Regulator::SetConnection(conn, dev, peerConn);
  ZelDevice* b = dev == &ZelDevice::DummyDevice ? nullptr : dev;
  if (b != nullptr && (peerConn != kSigValue || !is_output_device(b))) return false;
  const bool was = IsConnected();
  ZelDevice* old = BrakeDevice();
  if (old != nullptr && old != b) old->SetConnection(kOwnerConn, this, 0);
  Notify(true, kFlagDisconnected);
  {
    std::lock_guard<Mutex> g(StepLock());
    brake = b;
  }
  if (b == nullptr) Notify(false, kFlagBrake);
  return Write(kSigConnect, was ? 1.0 : 0.0, 0);
}

ZelDevice* BellSpdReg::GetConnection(int conn, const char** name, int* peerConn) {
  if (conn != kConnBrake) return Regulator::GetConnection(conn, name, peerConn);
  ZelDevice* b = BrakeDevice();
  if (name != nullptr) *name = "Brake";
  if (peerConn != nullptr) *peerConn = b != nullptr ? 3 : 0;
  return b;
}

// ---------------------------------------------------------------- signals

// A brake limit reads only while a brake is connected.
bool BellSpdReg::BrakeLimit(double BellSpdReg::*field, double* value) const {
  std::lock_guard<Mutex> g(StepLock());
  PutValue(value, this->*field);
  return brake != nullptr;
}

// A limit or the curve level takes a finite value only.
bool BellSpdReg::SetLimit(double BellSpdReg::*field, double value) {
  if (!std::isfinite(value)) return false;
  std::lock_guard<Mutex> g(StepLock());
  this->*field = value;
  return true;
}

const ZelDeviceTables& BellSpdReg::ClassTables() {
  using B = BellSpdReg;
  static constexpr ZelSignalSpec signals[] = {
      {kSigCurveNo, "CurveNo", kUnitInteger, ZelAccess::ReadWrite,
       {ZelLockedField<&B::curveNo, &B::StepLock>::Get,
        ZelWriteBy<B, [](B& b, double v) {
          if (!(v >= 0.0) || v >= kCurveNumbers || b.curves == nullptr) return false;
          const unsigned n = static_cast<unsigned>(v);
          // Made outside the step lock: the store takes its own lock.
          b.curves->FindOrCreate(n);
          b.curves->FindOrCreate(n + kCurveNumbers);
          std::lock_guard<Mutex> g(b.StepLock());
          b.SelectCurves(n);
          return true;
        }>}},
      {kSigRegEnable, "RegEnable", kUnitBoolean, ZelAccess::ReadWrite,
       ZelLockedField<&B::regEnable, &B::StepLock>::Signal},
      // The load between the two curves of the pair; open loop, the output
      // follows at once. Unnamed and never read.
      {kSigLoad, kNameByRule, kUnitByRule, ZelAccess::Command,
       {nullptr, ZelWriteBy<B, [](B& b, double v, uint32_t time) {
          if (!std::isfinite(v)) return false;
          double sp;
          {
            std::lock_guard<Mutex> g(b.StepLock());
            b.load = v;
            if (b.regEnable) return true;
            sp = b.SetPointLocked();
          }
          b.SetOpenLoop(sp, time);
          return true;
        }>}},
  };
  // The brake limits are overspeeds: the unit of the set point. They read
  // only while a brake is connected.
  static constexpr ZelParamSpec params[] = {
      {kParCurveSize, "CurveSize", kUnitInteger, kCurvePoints, kCurveSizeMin, kCurveSizeMax, ZelRange::Fixed,
       ZelAccess::ReadWrite,
       {ZelGetBy<B, [](const B& b) { return b.curves != nullptr ? b.curves->GetSize() : kCurvePoints; }>,
        ZelSetBy<B, [](B& b, double v) {
          if (b.curves == nullptr) return false;
          b.curves->SetSize(static_cast<unsigned>(v));
          return true;
        }>},
       nullptr, true},
      // The open-loop output divides by the level: 0 would put an infinite or
      // undefined value on the bell drive.
      {kParPntCrvLevel, "PntCrvLevel", kUnitRealNumber, kPntCrvLevel, -kPntCrvLevelLimit, kPntCrvLevelLimit,
       ZelRange::Fixed, ZelAccess::ReadWrite,
       {ZelLockedField<&B::pntCrvLevel, &B::StepLock>::Get,
        ZelSetBy<B, [](B& b, double v) { return v != 0.0 && b.SetLimit(&B::pntCrvLevel, v); }>}},
      {kParBrakeOnLim, "BrakeOnLim", kUnitOfValue, 0.0, 0.0, 0.0, ZelRange::ByRule, ZelAccess::ReadWrite,
       {ZelGetBy<B, [](const B& b, double* v) { return b.BrakeLimit(&B::brakeOnLim, v); }>,
        ZelSetBy<B, [](B& b, double v) { return b.SetLimit(&B::brakeOnLim, v); }>}},
      {kParBrakeOffLim, "BrakeOffLim", kUnitOfValue, 0.0, 0.0, 0.0, ZelRange::ByRule, ZelAccess::ReadWrite,
       {ZelGetBy<B, [](const B& b, double* v) { return b.BrakeLimit(&B::brakeOffLim, v); }>,
        ZelSetBy<B, [](B& b, double v) { return b.SetLimit(&B::brakeOffLim, v); }>}},
      {kParBrakePosLim, "BrakePosLim", kUnitOfValue, 0.0, 0.0, 0.0, ZelRange::ByRule, ZelAccess::ReadWrite,
       {ZelGetBy<B, [](const B& b, double* v) { return b.BrakeLimit(&B::brakePosLim, v); }>,
        ZelSetBy<B, [](B& b, double v) { return b.SetLimit(&B::brakePosLim, v); }>}},
  };
  static const ZelDeviceTables tables{signals, params, &Regulator::ClassTables()};
  return tables;
}

// Connecting claims the Brake with the Output and the Toggle.
bool BellSpdReg::Write(int sig, double value, uint32_t time) {
  if (sig != kSigConnect) return Regulator::Write(sig, value, time);
  const bool want = value != 0.0;
  if (want == IsConnected()) return true;
  ZelDevice* b = BrakeDevice();
  Notify(b != nullptr, kFlagBrake);
  if (!Connect(want)) return false;
  if (b != nullptr && !b->SetConnection(kOwnerClaim, this, want ? kFlagBrake : 0)) {
    Notify(true, kFlagDisconnected);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- parameters

bool BellSpdReg::DefParam(int par, double* def, double* min, double* max) const {
  const double hi = MaxValue();
  switch (par) {
    case kParBrakeOnLim: return PutParamDef(def, min, max, hi, 0.0, hi);
    case kParBrakeOffLim: return PutParamDef(def, min, max, 0.0, 0.0, hi);
    case kParBrakePosLim: return PutParamDef(def, min, max, kBrakePosLim, 0.0, hi);
    default: return Regulator::DefParam(par, def, min, max);
  }
}

// ---------------------------------------------------------------- keyword

template <>
const char* const CfgType<BellSpdReg>::TypeName = "BELLREGULATOR";

namespace {
// Read in this order; the dump has always listed use_toggle before use_brake.
constexpr ZelCfgAttr<BellSpdReg> kAttrs[] = {
    {"use_output", ZelCfgKind::Device, [](const BellSpdReg& r) { return ZelCfgValue::Of(r.OutputDevice()); }},
    {"use_input", ZelCfgKind::Device, [](const BellSpdReg& r) { return ZelCfgValue::Of(r.ActualDevice()); }},
    {"use_brake", ZelCfgKind::OptDevice, [](const BellSpdReg& r) { return ZelCfgValue::Of(r.BrakeDevice()); }},
    {"use_toggle", ZelCfgKind::OptDevice, [](const BellSpdReg& r) { return ZelCfgValue::Of(r.ToggleDevice()); }},
};
enum { kAttrOutput, kAttrInput, kAttrBrake, kAttrToggle };
constexpr size_t kDumpOrder[] = {kAttrOutput, kAttrInput, kAttrToggle, kAttrBrake};
}  // namespace

template <>
BellSpdReg* CfgType<BellSpdReg>::Create() const {
  dstr name;
  if (!ZelCfgNewName(*this, &name)) return nullptr;
  std::array<ZelCfgValue, std::size(kAttrs)> v;
  if (!ZelCfgReadAttrs(*this, kAttrs, &v)) return nullptr;
  return ZelDevice::Make<BellSpdReg>(name, *v[kAttrOutput].dev, *v[kAttrInput].dev, v[kAttrToggle].dev, v[kAttrBrake].dev);
}

template <>
bool CfgType<BellSpdReg>::Recall(BellSpdReg* obj) const {
  ZelCfgRecallAttrs(*this, kAttrs, *obj, kDumpOrder);
  return true;
}
