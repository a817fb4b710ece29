// The high-voltage controller, its applicator types and its keyword.
#include "Zel4/Dev/Regulators/quibctl.h"

#include <strings.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "OS/clock.h"
#include "Zel4/Dev/zelcfgkeys.h"
#include "Zel4/Dev/zelcodes.h"
#include "Zel4/Dev/zelelog.h"
#include "lib/core/sys/datafile.h"
#include "lib/core/sys/filestamp.h"
#include "OS/locks.h"

namespace {

// Owner code for plain connections; the destructor hands it, with flag 0, to each of the four
// output devices.
constexpr int kOwnerConn = 1;
// Owner code for a claim: the owner-request bit joined with kOwnerConn. ClaimOutputs passes it
// with a claim flag per output.
constexpr int kOwnerClaim = static_cast<int>(ZelDevice::ConnOwnerReq) | kOwnerConn;
// ClaimOutputs gives output i (0 to 3, in the order of kConnNames) the flag kFirstClaimFlag + i,
// and 0 when it releases.
constexpr int kFirstClaimFlag = 5;   // Enable 5, CurLimit 6, SlpLimit 7, FrqCmd 8
// CheckState raises a voltage, transformer or current slot only on the third failed check in a
// row. One good check sets the count back to 0.
constexpr int kFailLimit = 3;
// Range and default of the FrqCmd parameter. The set function maps the range onto 0-20 for its
// device: 12 gives 0 and 25 gives 20.
constexpr double kFrqMin = 12.0, kFrqMax = 25.0, kFrqDef = 15.0;
constexpr double kDemandScale = 20.0;   // device range 0-10 V x 2: 20 per full scale
// Size of the buffers that hold a "<name>.cpa" path. CpaPath fails when the name does not fit.
constexpr unsigned kPathMax = 256;
// An analog output's parameter that switches it from volts to current.
constexpr int kAnoutParCurrent = 7;
// The unit of the times of the slope boosts and the ramp: seconds.
constexpr ZelUnit kUnitSeconds = Accumulated(kUnitOnOff);

// Indexed by type number. FindType matches these names without regard to case, and TypeName
// returns them.
const char* const kTypeNames[QuonBase::kTypes] = {
    "TamrisWater", "TarnBell40Ext", "TamrisSolvent", "TarnBell33", "TarnGun33", "WelmoBell", "WelmoGun",
    "TarnBell21",  "TarnGun21",     "TarnBell35",    "TarnGun19",  "WelmoHF",   "TarnBellHF", "Dravon"};
// Class of each type, in the same order as kTypeNames. The class selects the column of mDef_param
// and mIpol_par. For example, type 2 ("TamrisSolvent") is class 1.
const int kTypeClass[QuonBase::kTypes] = {0, 0, 1, 2, 2, 2, 2, 3, 3, 2, 3, 2, 2, 4};

// Indexed by slot. The constructor negotiates one flag per name, and SetSlot notifies that flag
// only when it is non-zero.
const char* const kSlotNames[QuibController::kSlots] = {"HvCurrent", "HvSlope", "HvTrafo", "HvVoltage", "HvCalib"};
// Names reported by GetConnection for kConnEnable to kConnSlpError. The order must match those
// connection numbers and the constructor's devs array.
const char* const kConnNames[8] = {"Enable",  "CurLimit", "SlpLimit", "FrqCmd",
                                   "Current", "TrafoCur", "CurError", "SlpError"};

// Set by SetAlternativeQuibCreator with release and read by Create with acquire. While it is set,
// Create builds no controller of its own.
std::atomic<QuibCreator> altCreator{nullptr};

// The unit each connection's device must report for its signal 3 (by
// connection number 2 to 12).
int ExpectedUnit(int conn) {
  // Indexed by conn - 2, so there are 11 entries for connections 2 to 12. Any other connection
  // gets kNoUnit, which UnitFits matches only if the device reports kNoUnit.
  static const int units[] = {kUnitMilliamp, kUnitVolt,     kUnitOnOff, kUnitOnOff, kUnitMilliamp, kUnitMilliamp,
                              kUnitMilliamp, kUnitVolt,     kUnitVolt,  kUnitOnOff, kUnitOnOff};
  return conn >= 2 && conn <= 12 ? units[conn - 2] : kNoUnit;
}

// True when dev reports the unit conn needs; an analog output still in
// volts is switched to current (its parameter 7) when milliamps are needed.
bool UnitFits(ZelDevice* dev, int conn) {
  // The dummy device stands for "not connected" and so fits any connection.
  if (dev == &ZelDevice::DummyDevice) return true;
  const int want = ExpectedUnit(conn);
  const int has = dev->SignalUnit(kSigValue);
  if (has == want) return true;
  // Milliamps on a volt device is the only mismatch that gets repaired. Any other mismatch is
  // refused.
  if (want != kUnitMilliamp || has != kUnitVolt) return false;
  // Switches the output to current, then reads its unit again. If the switch did not take, the
  // device is still refused.
  dev->SetParam(kAnoutParCurrent, 1.0);
  return dev->SignalUnit(kSigValue) == want;
}

}  // namespace

// ---------------------------------------------------------------- types

const int QuonBase::mDef_param[5][kClasses] = {
    {3, 3, 3, 3, 3}, {2, 2, 2, 2, 2}, {1, 1, 0, 0, 2}, {80, 80, 35, 35, 35}, {20, 20, 5, 5, 5}};
// Row: the quantity. Column: mDef_param[2] of the class. Full() returns the entry as the reading
// at a full 10 on the input. For example, class 0 uses column 1, so row 1 gives 1000 at 10 and 500
// at an input of 5.
const double QuonBase::mScale_fac[4][3] = {{100, 100, 100}, {200, 1000, 300}, {588, 2940, 882}, {2, 10, 4}};
// For each limit, a row of values at 30 kV, at 90 kV and the maximum, with one column per class.
// The constructor takes rows 0 and 1 as the starting at30/at90, and DefParam uses row 2 as the
// upper bound. For example, the first limit of class 0 is 3, 6 and 10.
const double QuonBase::mIpol_par[kLimits][3][kClasses] = {
    {{3, 3, 3, 2, 6}, {6, 6, 6, 4, 9}, {10, 10, 10, 10, 20}},
    {{10, 10, 10, 10, 20}, {20, 20, 20, 20, 30}, {100, 50, 50, 50, 50}},
    {{300, 210, 155, 135, 250}, {900, 210, 155, 135, 250}, {1100, 210, 155, 135, 250}},
    {{400, 40, 40, 40, 90}, {1000, 180, 120, 150, 190}, {1000, 200, 150, 200, 220}},
    {{294, 75, 58, 58, 176}, {588, 150, 117, 117, 235}, {2940, 294, 294, 235, 353}},
    {{9, 5, 2, 1.5, 3}, {9, 5, 2, 1.5, 3}, {10, 10, 2, 2, 3}}};

// An out-of-range type keeps typeIx -1 and gets class 0. Recall names such a controller by the
// first type of its class.
QuonBase::QuonBase(int type) : cls(ClassOf(type)), typeIx(type >= 0 && type < kTypes ? type : -1) {}

// Any type outside 0 to kTypes-1 falls back to class 0.
int QuonBase::ClassOf(int type) { return type >= 0 && type < kTypes ? kTypeClass[type] : 0; }

const char* QuonBase::TypeName(int t) { return t >= 0 && t < kTypes ? kTypeNames[t] : nullptr; }

// Returns -1 for null or an unknown name. Create reports -1 as "invalid type".
int QuonBase::FindType(const char* name) {
  if (name == nullptr) return -1;
  for (int t = 0; t < kTypes; ++t)
    if (strcasecmp(name, kTypeNames[t]) == 0) return t;
  return -1;
}

// ---------------------------------------------------------------- files

bool QuibController::CpaPath(const char* name, char* buf, unsigned size) {
  // The file stays in the working directory.
  if (!SafeFileName(name)) return false;
  // Builds "<name>.cpa"; for example, "Hv1" gives "Hv1.cpa". An output error or a truncated path
  // makes it return false.
  const int n = std::snprintf(buf, size, "%s.cpa", name);
  return n > 0 && static_cast<unsigned>(n) < size;
}

// Writes the single line "frqcmd = <value>\n" with one decimal. The constructor reads the file
// back with the matching fscanf format.
bool QuibController::WriteCpa(double frq) const {
  char path[kPathMax];
  // A name refused by SafeFileName or too long for the buffer writes nothing and returns false.
  if (!CpaPath(Name(), path, sizeof path)) return false;
  char text[64];
  const int n = std::snprintf(text, sizeof text, "frqcmd = %.1f\n", frq);
  // A line that would not fit in text is not written.
  if (n <= 0 || static_cast<unsigned>(n) >= sizeof text) return false;
  return ReplaceFile(path, text, static_cast<size_t>(n));
}

// ---------------------------------------------------------------- life

QuibController::QuibController(const dstr& name, int type, ZelDevice& out, ZelDevice& act, ZelDevice& tog,
                               ZelDevice& en, ZelDevice& cl, ZelDevice& sl, ZelDevice& fc, ZelDevice& cur,
                               ZelDevice& trf, ZelDevice& ce, ZelDevice& se)
    : QuonBase(type), Regulator(name, out, act, &tog, kSignalLast, kParamLast),
      cfgPart(*this, type, this) {
  // The base recorded Output, Actual and Toggle, claiming nothing: one whose
  // unit does not fit is not taken.
  ZelDevice* base[3] = {&out, &act, &tog};
  // Runs over Output, Actual and Toggle, which the base already recorded. A device whose unit does
  // not fit is replaced by the dummy device, so the connection counts as empty.
  for (int conn = kConnOutput; conn <= kConnToggle; ++conn)
    if (!UnitFits(base[conn - kConnOutput], conn)) Record(conn, &ZelDevice::DummyDevice);
  ZelDevice* devs[8] = {&en, &cl, &sl, &fc, &cur, &trf, &ce, &se};
  // Connects the eight extra devices in the order Enable to SlpError. SetConnection refuses a
  // device whose unit does not fit, or a non-output for the first four, and that connection stays
  // empty.
  for (int i = 0; i < 8; ++i) SetConnection(kConnEnable + i, devs[i], kSigValue);
  {
    // Builds the starting limits, ramp, decay and boosts under the step lock, as every later
    // change to them does.
    std::lock_guard<Mutex> g(StepLock());
    // Field now starts at 0; Present(0.0) below sets it to at30.
    for (int q = 0; q < kLimits; ++q) lim[q] = {mIpol_par[q][0][Class()], mIpol_par[q][1][Class()], 0.0};
    tauS = mDef_param[0][Class()];
    // The ramp default in seconds from mDef_param row 1, kept in ms.
    rampMs = 1000.0 * mDef_param[1][Class()];
    // Per-step decay factor. With Interval 10 ms and tau 3 s it is exp(-10/3000), about 0.9967, so
    // a decaying value loses about 0.33 % each step.
    decay = std::exp(-Interval() / (1000.0 * tauS));
    const double slpMax = mIpol_par[SlpLimit][2][Class()];
    const double ms[3] = {100.0, 200.0, 200.0};
    // Boost 0 follows the end of an upward ramp, boosts 1 and 2 the rise and fall of the boost
    // point. Each starts at a fifth of the class's slope maximum, lasts 100, 200 or 200 ms, and is
    // inactive (0 steps).
    for (int k = 0; k < 3; ++k) boost[k] = {slpMax / 5.0, ms[k], 0};
    ClearSlope();
    Present(0.0);
    RecomputeCurInc();
  }
  SetMinValue(0.0);
  // Class 3 runs up to 60 kV, the others up to 90 kV. SetConnection repeats this when Actual is
  // replaced.
  SetMaxValue(Class() == 3 ? 60.0 : 90.0);
  for (int s = 0; s < kSlots; ++s) slotFlag[s] = Negotiate(17, kSlotNames[s]);
  // The frequency command kept for this applicator, if any.
  char path[kPathMax];
  // Takes the frequency command from the same file that Calibrate writes. If the file is missing
  // or unreadable, the parameter keeps its default.
  if (CpaPath(Name(), path, sizeof path)) {
    if (FILE* f = FOpenNoFollow(path, "r")) {
      float v = 0.0f;
      if (std::fscanf(f, "frqcmd = %f\n", &v) == 1) SetParam(kParFrqCmd, v);
      std::fclose(f);
    }
  }
}

void QuibController::OnWhole() {
  // Connects (claims the outputs and joins the regulation list), then joins
  // the supervision; the device is registered after.
  Regulator::OnWhole();
  SetPeriod(1);
}

// Leaves the regulation list and the supervision first, then releases the four outputs one by one.
QuibController::~QuibController() {
  Unlist();
  EnableMonitor(false);
  for (int i = 0; i < 4; ++i)
    if (ZelDevice* d = Dev(kConnEnable + i)) d->SetConnection(kOwnerConn, this, 0);
}

// Accepts only a device whose parameter kParFrqCmd is named "FrqCmd" before it tries the
// dynamic_cast, so a null device or a device of another kind gives nullptr.
QuibController* QuibController::SafeCast(ZelDevice* dev) {
  if (dev == nullptr) return nullptr;
  const char* n = dev->ParamName(kParFrqCmd);
  if (n == nullptr || std::strcmp(n, "FrqCmd") != 0) return nullptr;
  return dynamic_cast<QuibController*>(dev);
}

// Returns a device from extra under the step lock. Connections outside Enable to SlpError, Output
// and Actual among them, return nullptr.
ZelDevice* QuibController::Dev(int conn) const {
  std::lock_guard<Mutex> g(StepLock());
  return conn >= kConnEnable && conn <= kConnSlpError ? extra[conn - kConnEnable] : nullptr;
}

double QuibController::Full(int quantity) const { return mScale_fac[quantity][mDef_param[2][Class()]]; }

// Scales the input's 0-10 reading to 0-Full(quantity). Actual is read through the base's device.
// If the device is missing or the read fails, the result is NaN, and every check and reading
// treats NaN as a failure.
double QuibController::Converted(int conn, int quantity) const {
  ZelDevice* d = conn == kConnActual ? ActualDevice() : Dev(conn);
  double v = 0.0;
  if (d == nullptr || !ZelDevice::ReadInput(d, kSigValue, &v)) return std::nan("");
  return v * Full(quantity) / 10.0;
}

double QuibController::Target() const {
  std::lock_guard<Mutex> g(StepLock());
  return target;
}

double QuibController::WorkingSetPoint() const {
  std::lock_guard<Mutex> g(StepLock());
  return SetPointLocked();
}

bool QuibController::SlotOn(int slot) const {
  std::lock_guard<Mutex> g(StepLock());
  return slot >= 0 && slot < kSlots && slotOn[slot];
}

int QuibController::SlotFlag(int slot) const { return slot >= 0 && slot < kSlots ? slotFlag[slot] : 0; }

// ---------------------------------------------------------------- connections

bool QuibController::SetConnection(int conn, ZelDevice* dev, int peerConn) {
  // Connections outside Output to SlpError belong to the base unchanged.
  if (conn < kConnOutput || conn > kConnSlpError) return Regulator::SetConnection(conn, dev, peerConn);
  // Each of the controller's connections takes signal kSigValue only, and only from a non-null
  // device of the expected unit.
  if (peerConn != kSigValue || dev == nullptr || !UnitFits(dev, conn)) return false;
  // Output, Actual and Toggle stay with the base. A new Actual resets the voltage range.
  if (conn < kConnEnable) {
    if (!Regulator::SetConnection(conn, dev, peerConn)) return false;
    if (conn == kConnActual) {
      SetMinValue(0.0);
      SetMaxValue(Class() == 3 ? 60.0 : 90.0);
    }
    return true;
  }
  // Enable, CurLimit, SlpLimit and FrqCmd are written to, so they must be outputs.
  if (conn <= kConnFrqCmd && !is_output_device(dev)) return false;
  std::lock_guard<Mutex> g(StepLock());
  extra[conn - kConnEnable] = dev;
  return true;
}

ZelDevice* QuibController::GetConnection(int conn, const char** name, int* peerConn) {
  if (conn < kConnEnable || conn > kConnSlpError) return Regulator::GetConnection(conn, name, peerConn);
  ZelDevice* d = Dev(conn);
  if (name != nullptr) *name = kConnNames[conn - kConnEnable];
  // Reports kSigValue for a connected device and 0 for an empty connection.
  if (peerConn != nullptr) *peerConn = d != nullptr ? kSigValue : 0;
  return d;
}

// Claims or releases the four outputs in order. It skips empty and dummy connections and stops at
// the first refusal, so outputs before that one stay as set.
bool QuibController::ClaimOutputs(bool want) {
  bool ok = true;
  for (int i = 0; i < 4 && ok; ++i) {
    ZelDevice* d = Dev(kConnEnable + i);
    if (d == nullptr || d == &ZelDevice::DummyDevice) continue;
    ok = d->SetConnection(kOwnerClaim, this, want ? kFirstClaimFlag + i : 0);
  }
  return ok;
}

// ---------------------------------------------------------------- limits

void QuibController::Present(double sp) {
  // Interpolates each limit linearly from its value at 30 to its value at 90 kV, holds it at at30
  // below 30 kV and extrapolates above 90 kV. For example, at30 10 and at90 20 give 15 at 60 kV
  // and 25 at 120 kV.
  for (int q = 0; q < kLimits; ++q)
    lim[q].now = sp > 30.0 ? lim[q].at30 + (lim[q].at90 - lim[q].at30) * (sp - 30.0) / 60.0 : lim[q].at30;
}

void QuibController::RecomputeCurInc() {
  // The step by which the working current limit climbs: 1.5 times the current-limit span per ramp.
  // For example, a span of 600 with Interval 10 and rampMs 2000 gives 4.5 per step. A ramp of 0
  // gives no climb.
  curInc = rampMs > 0.0 ? 1.5 * (lim[CurLimit].at90 - lim[CurLimit].at30) * Interval() / rampMs : 0.0;
}

// Lasts ms plus the time until the due time, if that time lies ahead. The wrapping unsigned
// difference read as signed treats past times as 0 delay. For example, 200 ms with time 50 ms
// ahead at Interval 10 gives 26 steps.
void QuibController::StartBoost(int k, uint32_t time) {
  double ms = boost[k].ms;
  const int32_t delay = static_cast<int32_t>(time - linuxHlpClockMs());
  if (time != 0 && delay > 0) ms += delay;
  boost[k].steps = static_cast<int32_t>(ms / Interval()) + 1;
}

// Runs within MonitorState, under the step lock.
void QuibController::AdjustLimits() {
  const double fullSlp = Full(QSlope);
  double s = lim[SlpLimit].now;
  // Each boost with steps left adds its increment once and uses up one step, so boosts running
  // together add up.
  for (Boost& b : boost)
    if (b.steps > 0) {
      s += b.inc;
      --b.steps;
    }
  // The slope limit never exceeds the full scale of the slope quantity.
  if (s > fullSlp) s = fullSlp;
  // The slope-limit device is written only when the value changes.
  if (s != slpWritten) {
    slpWritten = s;
    if (ZelDevice* d = extra[kConnSlpLimit - kConnEnable]) d->DirectWrite(s * kDemandScale / fullSlp);
  }
  // The over-voltage peak rises at once to the set point plus the over-voltage limit. Above that
  // point it decays by the decay factor each step, and once it falls below, the next step sets it
  // back to the point.
  const double p = SetPointLocked() + lim[OverVolt].now;
  if (p > overPeak)
    overPeak = p;
  else if (overPeak > p)
    overPeak *= decay;
  // Above the limit in force, the working current limit decays. Below it, the limit climbs by
  // curInc while the set point is above 30 kV, else it jumps to at30. A climb can pass the limit
  // by up to one curInc, which the next step decays.
  if (curWork > lim[CurLimit].now)
    curWork *= decay;
  else if (curWork < lim[CurLimit].now) {
    if (SetPointLocked() > 30.0)
      curWork += curInc;
    else
      curWork = lim[CurLimit].at30;
  }
  if (ZelDevice* d = extra[kConnCurLimit - kConnEnable]) d->DirectWrite(curWork * kDemandScale / Full(QCurrent));
}

// Fills the ring with 1000 so that the minimum stays 1000 until real readings have replaced the
// ring. Until then the slope comes out low or negative for currents under 1000.
void QuibController::ClearSlope() {
  for (double& r : ring) r = 1000.0;
  ringIx = 0;
  slope = slpPeak = slpPeakB = 0.0;
}

// Keeps the last 10 currents and takes the rise from the lowest of the other nine as if over 10
// intervals. For example, at Interval 10 ms, cur 50 and lo 40 give 10 × 1000 / 100 = 100 per
// second.
void QuibController::UpdateSlope(double cur) {
  ring[ringIx] = cur;
  double lo = 1e300;
  for (int i = 0; i < 10; ++i)
    if (i != ringIx && ring[i] < lo) lo = ring[i];
  ringIx = (ringIx + 1) % 10;
  slope = (cur - lo) * 1000.0 / (10.0 * Interval());
  // The peak in slpPeakB counts every slope. The peak in slpPeak skips the steps where a boost
  // with a non-zero increment is running.
  if (slope > slpPeakB) slpPeakB = slope;
  bool boosted = false;
  for (const Boost& b : boost) boosted = boosted || (b.steps > 0 && b.inc != 0.0);
  if (!boosted && slope > slpPeak) slpPeak = slope;
}

// ---------------------------------------------------------------- the step

void QuibController::TrigNow(double sp) {
  // Clamps the set point to the range and sets it as the new target; the ramp in MonitorState
  // moves toward it. A non-zero set point clears the error number, so the demand can come back.
  sp = KeepSetPointInRange(sp);
  std::lock_guard<Mutex> g(StepLock());
  if (sp != 0.0) errorNo = 0;
  // The limits in force follow the new target at once, not the working set point.
  Present(sp);
  Filter().SetLimitsReal(OutMin(), OutMax(), sp);
  target = sp;
}

void QuibController::OnParamChanged(const ZelDevice* dev, int par, double value) {
  // Passes five times a MaxVal value to the base; other parameters pass unchanged.
  Regulator::OnParamChanged(dev, par, par == kParMaxVal ? value * 5.0 : value);
}

// One step: ramps the working set point toward the target, adjusts the limits, runs the filter on
// the voltage error and writes Enable and Output.
void QuibController::MonitorState() {
  std::lock_guard<Mutex> g(StepLock());
  Heartbeat();
  const double cur = Converted(kConnCurrent, QCurrent);
  if (slopeOn && std::isfinite(cur)) UpdateSlope(cur);
  const bool over = cur > lim[CurBuffer].now;
  double w = SetPointLocked();
  // Voltage change per step, so the whole range is crossed in rampMs. For example, 90 kV, Interval
  // 10 ms and 2000 ms give 0.45 kV per step.
  const double step = MaxValue() * Interval() / rampMs;
  // A target of 0 drops the working set point at once, with no ramp.
  if (target == 0.0) {
    w = 0.0;
  } else if (over || w > target) {
    w -= step;
    const double floor = over ? 0.0 : target;
    if (w < floor) w = floor;
  } else if (w < target) {
    w += step;
    // On reaching the target, boost 0 starts for its full time. While the ramp is still rising it
    // runs one step at a time, so its increment applies on each rising step.
    if (w >= target) {
      w = target;
      StartBoost(0, 0);
    } else {
      boost[0].steps = 1;
    }
  }
  SetSetPointLocked(w);
  // Over-current sets the buffered state after the clear, so it wins in the same step. Once set,
  // the state holds until the working set point equals the target.
  if (w == target) curBuf = false;
  if (over) curBuf = true;
  AdjustLimits();
  double out = 0.0;
  // At a working set point of 0 the filter restarts from 0 and the demand is 0.
  if (w == 0.0) {
    Filter().InitReal(0.0);
  } else {
    const double act = Converted(kConnActual, QVoltage);
    // A failed Actual reading counts as 0 kV, which gives the full set point as error.
    Filter().SampleReal(w - (std::isfinite(act) ? act : 0.0));
    // The filter works in percent, and the device takes 0-20; for example, 50 % gives 10.
    out = Filter().RealValue(true) * kDemandScale / 100.0;
  }
  // While an alarm slot is on or its error is not cleared the generator
  // gets no demand.
  bool alarm = errorNo != 0;
  for (bool on : slotOn) alarm = alarm || on;
  if (alarm) out = 0.0;
  // Enable (extra[0]) gets the working set point itself; the alarm does not zero it.
  if (ZelDevice* d = extra[0]) d->DirectWrite(w);
  OutputDevice()->DirectWrite(out);
}

// Changes a slot's state and notifies its flag on a change only. Repeated calls with the same
// state do nothing, so events are logged once per rise.
void QuibController::SetSlot(int slot, bool on, int arg, int code) {
  if (slotOn[slot] == on) return;
  slotOn[slot] = on;
  // On the rise the demand goes to 0 at once, not waiting for the next step.
  if (on && target != 0.0) OutputDevice()->DirectWrite(0.0);
  if (slotFlag[slot] != 0) Notify(on, slotFlag[slot]);
  if (!on) return;
  // While the calibration slot is on, the other slots still set their flags but neither set the
  // error number nor log.
  if (slot != kSlotCalib && slotOn[kSlotCalib]) return;
  // The error number is the slot plus 1, so 0 still means no error.
  errorNo = slot + 1;
  ZelElog::Send(ZelElog::Error, static_cast<ZelElog::QuickEvent>(code), this, arg);
}

// Compares the voltage, transformer current and current against the limits set by the step, and
// reads the two error inputs.
void QuibController::CheckState(int32_t) {
  // SetSlot may set a blocking flag, whose DirectWrite takes the apply lock:
  // that lock comes before the step lock (regulator.h).
  std::lock_guard<Mutex> a(ApplyLock());
  std::lock_guard<Mutex> g(StepLock());
  double v = 0.0;
  ZelDevice* ce = extra[kConnCurError - kConnEnable];
  ZelDevice* se = extra[kConnSlpError - kConnEnable];
  // A missing device, a failed read or any non-zero value counts as an error.
  bool curErr = ce == nullptr || !ZelDevice::ReadInput(ce, kSigValue, &v) || v != 0.0;
  bool slpErr = se == nullptr || !ZelDevice::ReadInput(se, kSigValue, &v) || v != 0.0;
  if (curErr) SetSlot(kSlotCurrent, true, 12, 3207);
  if (slpErr) SetSlot(kSlotSlope, true, 22, 3207);
  // The slope slot follows its input both ways. The current slot is cleared only by the current
  // check below.
  if (!slpErr) SetSlot(kSlotSlope, false, 0, 0);

  const double volt = Converted(kConnActual, QVoltage);
  // While current-buffered, the check uses the target instead of the working set point, less the
  // under-voltage limit.
  const double ref = (curBuf ? target : SetPointLocked()) - lim[UnderVolt].now;
  const bool voltHigh = !std::isfinite(volt) || volt > overPeak;
  // A reference of 0 or below disables the low-voltage check.
  const bool voltLow = ref > 0.0 && volt < ref;
  // A target of 0 is the only case that clears the voltage slot. A good reading only restarts the
  // count.
  if (target == 0.0) {
    failVolt = 0;
    SetSlot(kSlotVoltage, false, 0, 0);
  } else if (voltHigh || voltLow) {
    // The event is 3209 for a high reading, 3220 under a quarter of the reference, else 3210. For
    // example, with a reference of 40, 8 kV gives 3220 and 30 kV gives 3210.
    if (++failVolt >= kFailLimit)
      SetSlot(kSlotVoltage, true, 3, voltHigh ? 3209 : (volt < ref / 4.0 ? 3220 : 3210));
  } else {
    failVolt = 0;
  }
  const double trf = Converted(kConnTrafoCur, QTrafo);
  if (!std::isfinite(trf) || trf > lim[TrafoCurr].now) {
    if (++failTrafo >= kFailLimit) SetSlot(kSlotTrafo, true, 2, 3207);
  } else {
    failTrafo = 0;
    SetSlot(kSlotTrafo, false, 0, 0);
  }
  const double cur = Converted(kConnCurrent, QCurrent);
  // Checks against the working current limit of the last step, not the limit in force.
  if (!std::isfinite(cur) || cur > curWork) {
    if (++failCur >= kFailLimit) SetSlot(kSlotCurrent, true, 0, 3207);
  } else {
    failCur = 0;
    // The current slot stays on while its error input still reports.
    if (!curErr) SetSlot(kSlotCurrent, false, 0, 0);
  }
}

// A positive v while enabled starts calibration: flag on, full output, target v, with no file
// written. Otherwise it ends it, raising the calibration slot (event 3202) when not ok.
void QuibController::Calibrate(double v, bool ok) {
  double frq;
  {
    // Notify and SetSlot change blocking flags, whose DirectWrite takes the
    // apply lock: that lock comes before the step lock (regulator.h).
    std::lock_guard<Mutex> a(ApplyLock());
    std::lock_guard<Mutex> g(StepLock());
    if (IsEnabled() && v > 0.0) {
      if (slotFlag[kSlotCalib] != 0) Notify(true, slotFlag[kSlotCalib]);
      OutputDevice()->DirectWrite(MaxValue());
      target = v;
      return;
    }
    target = 0.0;
    if (ok && slotFlag[kSlotCalib] != 0) Notify(false, slotFlag[kSlotCalib]);
    SetSlot(kSlotCalib, !ok, 25, 3202);
    // The value to write is copied under the lock, so that the file write can run outside it.
    frq = frqCmd;
  }
  // The file is written without the loop's locks: the regulator thread
  // must not wait for it.
  WriteCpa(ok ? frq : -1.0);
}

// ---------------------------------------------------------------- signals

namespace {
constexpr ZelUnit LimitUnit(QuonBase::Limit q) { return QuonBase::mIpol_units[q]; }
// A reading that failed.
const double kNoReading = std::nan("");
}  // namespace

// A reading that gives NaN or infinity returns false and leaves value untouched.
template <auto F>
bool QuibController::Reading(const ZelDevice& d, double* value) {
  const double v = F(zelrow::As<QuibController>(d));
  if (!std::isfinite(v)) return false;
  PutValue(value, v);
  return true;
}

// Same as Reading, for loop state that the step changes; it holds the step lock while F runs.
template <auto F>
bool QuibController::LockedReading(const ZelDevice& d, double* value) {
  const QuibController& q = zelrow::As<QuibController>(d);
  std::lock_guard<Mutex> g(q.StepLock());
  return Reading<F>(d, value);
}

// An even offset from kParLimitFirst reads at30, an odd one at90, of limit offset/2. For example,
// kParLimitFirst + 5 reads the at90 of limit 2.
template <int Par>
bool QuibController::GetLimit(const ZelDevice& d, double* value) {
  const QuibController& q = zelrow::As<QuibController>(d);
  std::lock_guard<Mutex> g(q.StepLock());
  const Lim& l = q.lim[(Par - kParLimitFirst) / 2];
  PutValue(value, (Par - kParLimitFirst) % 2 == 0 ? l.at30 : l.at90);
  return true;
}

// Parameters 9 to 20: the limits at 30 and at 90 kV, two per quantity.
// Raising the one at 30 raises the one at 90 with it, lowering the one at
// 90 lowers the one at 30; the limits in force follow at once.
template <int Par>
bool QuibController::SetLimit(ZelDevice& d, double value) {
  QuibController& q = zelrow::As<QuibController>(d);
  std::lock_guard<Mutex> g(q.StepLock());
  Lim& l = q.lim[(Par - kParLimitFirst) / 2];
  // For example, at30 10 and at90 20: writing 25 to at30 makes both 25, and writing 5 to at90
  // makes both 5. So at30 never exceeds at90.
  if ((Par - kParLimitFirst) % 2 == 0) {
    l.at30 = value;
    if (l.at90 < value) l.at90 = value;
  } else {
    l.at90 = value;
    if (l.at30 > value) l.at30 = value;
  }
  // The limits in force follow the target, not the working set point, and the current climb step
  // is recomputed.
  q.Present(q.target);
  q.RecomputeCurInc();
  return true;
}

// Parameters 22 to 27: increment and time (s, kept in ms) of the three
// slope boosts.
template <int Par>
bool QuibController::GetBoost(const ZelDevice& d, double* value) {
  // Boost (Par - kParSlpBoost)/2. The parity of Par itself picks the field, so with kParSlpBoost
  // even (22), even numbers give the increment and odd ones the time in seconds.
  const QuibController& q = zelrow::As<QuibController>(d);
  std::lock_guard<Mutex> g(q.StepLock());
  const Boost& b = q.boost[(Par - kParSlpBoost) / 2];
  PutValue(value, Par % 2 == 0 ? b.inc : b.ms / 1000.0);
  return true;
}

template <int Par>
bool QuibController::SetBoost(ZelDevice& d, double value) {
  QuibController& q = zelrow::As<QuibController>(d);
  std::lock_guard<Mutex> g(q.StepLock());
  Boost& b = q.boost[(Par - kParSlpBoost) / 2];
  if (Par % 2 == 0)
    b.inc = value;
  else
    b.ms = value * 1000.0;
  return true;
}

// Readings of devices and of the loop are false when they give no finite
// number. 24 "Deviation" and 25 "CalibErr" are counted but have never been
// named. SlpPeak, SlpPeakB and Slope written switch the slope supervision
// (0 clears it); ErrorNo takes only 0, which clears it.
const ZelDeviceTables& QuibController::ClassTables() {
  using Q = QuibController;
  // Shared by SlpPeak, SlpPeakB and Slope. Any non-zero write switches the slope ring on; 0
  // switches it off and resets the ring and both peaks.
  static constexpr ZelWriteFn kSlopeSwitch = ZelWriteBy<Q, [](Q& q, double v) {
    std::lock_guard<Mutex> g(q.StepLock());
    q.slopeOn = v != 0.0;
    if (!q.slopeOn) q.ClearSlope();
  }>;
  static constexpr ZelSignalSpec signals[] = {
      {kSigConnect, "Connect", kUnitBoolean, ZelAccess::ReadWrite},
      {kSigSetPoint, "SetPoint", kUnitKilovolt, ZelAccess::ReadWrite},
      {kSigMean, "Mean", kUnitKilovolt, ZelAccess::ReadCommand, {&Reading<[](const Q& q) {
         // The Actual device's mean, scaled like Converted.
         double m = 0.0;
         if (!ZelDevice::ReadInput(q.ActualDevice(), kSigMean, &m)) return kNoReading;
         return m * q.Full(QVoltage) / 10.0;
       }>}},
      {kSigSlpPeak, "SlpPeak", kUnitMicroampPerSec, ZelAccess::ReadCommand,
       {&LockedReading<[](const Q& q) { return q.slpPeak; }>, kSlopeSwitch}},
      {kSigSlpPeakB, "SlpPeakB", kUnitMicroampPerSec, ZelAccess::ReadCommand,
       {&LockedReading<[](const Q& q) { return q.slpPeakB; }>, kSlopeSwitch}},
      {kSigActual, "Actual", kUnitKilovolt, ZelAccess::Read,
       {&Reading<[](const Q& q) { return q.Converted(kConnActual, QVoltage); }>}},
      {kSigOutput, "Output", kUnitPercent, ZelAccess::Read, {&Reading<[](const Q& q) {
         double v = 0.0;
         // The device's 0-20 reads as 0-100 % (×5).
         return ZelDevice::ReadInput(q.OutputDevice(), kSigValue, &v) ? v * 5.0 : kNoReading;
       }>}},
      {kSigCurrent, "Current", kUnitMicroamp, ZelAccess::Read,
       {&Reading<[](const Q& q) { return q.Converted(kConnCurrent, QCurrent); }>}},
      {kSigSlope, "Slope", kUnitMicroampPerSec, ZelAccess::ReadCommand,
       {&LockedReading<[](const Q& q) { return q.slope; }>, kSlopeSwitch}},
      {kSigTrafoCur, "TrafoCur", kUnitAmpere, ZelAccess::Read,
       {&Reading<[](const Q& q) { return q.Converted(kConnTrafoCur, QTrafo); }>}},
      {kSigWatchDog, "WatchDog", kUnitOnOff, ZelAccess::Read, {&Reading<[](const Q& q) {
         double v = 0.0;
         ZelDevice* t = q.ToggleDevice();
         return t != nullptr && ZelDevice::ReadInput(t, kSigValue, &v) ? v : kNoReading;
       }>}},
      {kSigCurBuff, "CurBuff", kUnitBoolean, ZelAccess::Read,
       {&LockedReading<[](const Q& q) { return q.curBuf ? 1.0 : 0.0; }>}},
      {kSigErrorNo, "ErrorNo", kUnitInteger, ZelAccess::ReadWrite,
       {&LockedReading<[](const Q& q) { return static_cast<double>(q.errorNo); }>,
        ZelWriteBy<Q, [](Q& q, double v) {
          // Refuses any value except 0. Slots still on raise the alarm again in the step, whatever
          // the number.
          if (v != 0.0) return false;
          std::lock_guard<Mutex> g(q.StepLock());
          q.errorNo = 0;
          return true;
        }>}},
      {kSigOverVoltLim, "OverVoltLim", kUnitKilovolt, ZelAccess::Read,
       {&LockedReading<[](const Q& q) { return q.overPeak; }>}},
      {kSigUnderVoltLimit, "UnderVoltLimit", kUnitKilovolt, ZelAccess::Read,
       {&LockedReading<[](const Q& q) { return std::max(0.0, q.target - q.lim[UnderVolt].now); }>}},
      {kSigCurBuffLim, "CurBuffLim", kUnitMicroamp, ZelAccess::Read,
       {&LockedReading<[](const Q& q) { return q.lim[CurBuffer].now; }>}},
      {kSigCurLimit, "CurLimit", kUnitMicroamp, ZelAccess::Read,
       {&LockedReading<[](const Q& q) { return q.lim[CurLimit].now; }>}},
      {kSigSlopeLimit, "SlopeLimit", kUnitMicroampPerSec, ZelAccess::Read,
       {&LockedReading<[](const Q& q) { return q.slpWritten < 0.0 ? 0.0 : q.slpWritten; }>}},
      {kSigTrafoLimit, "TrafoLimit", kUnitAmpere, ZelAccess::Read,
       {&LockedReading<[](const Q& q) { return q.lim[TrafoCurr].now; }>}},
      // The boost point of the painting program: a rise starts the upward
      // boost, a fall the downward one. Unnamed and never read.
      {kSigBoostPoint, kNameByRule, kUnitByRule, ZelAccess::Command,
       {nullptr, ZelWriteBy<Q, [](Q& q, double v, uint32_t time) {
          // A rise starts boost 1 and a fall starts boost 2, each lengthened up to the given due
          // time. An equal value starts neither. The value is kept for the next comparison.
          std::lock_guard<Mutex> g(q.StepLock());
          if (q.lastBoostPoint < v) q.StartBoost(1, time);
          if (v < q.lastBoostPoint) q.StartBoost(2, time);
          q.lastBoostPoint = v;
        }>}},
  };

  // The parameters from 9 on take only values inside their range.
  constexpr auto rw = ZelAccess::ReadWrite;
  constexpr auto byRule = ZelRange::ByRule;
  static constexpr ZelParamSpec params[] = {
      {kParMinVal, "MinVal", kUnitKilovolt, 0.0, 0.0, 0.0},
      {kParMaxVal, "MaxVal", kUnitKilovolt, 0.0, 0.0, 0.0, byRule},
      // Not available: neither read nor written.
      {kParZeroOutput, kNameByRule, kUnitByRule, 0.0, 0.0, 0.0, ZelRange::None, ZelAccess::None},
      {kParLimitFirst, "OverVolt30", LimitUnit(OverVolt), 0, 0, 0, byRule, rw, {&GetLimit<kParLimitFirst>, &SetLimit<kParLimitFirst>}, nullptr, true},
      {kParLimitFirst + 1, "OverVolt90", LimitUnit(OverVolt), 0, 0, 0, byRule, rw, {&GetLimit<kParLimitFirst + 1>, &SetLimit<kParLimitFirst + 1>},
       nullptr, true},
      {kParLimitFirst + 2, "UnderVolt30", LimitUnit(UnderVolt), 0, 0, 0, byRule, rw, {&GetLimit<kParLimitFirst + 2>, &SetLimit<kParLimitFirst + 2>},
       nullptr, true},
      {kParLimitFirst + 3, "UnderVolt90", LimitUnit(UnderVolt), 0, 0, 0, byRule, rw, {&GetLimit<kParLimitFirst + 3>, &SetLimit<kParLimitFirst + 3>},
       nullptr, true},
      {kParLimitFirst + 4, "CurBuffer30", LimitUnit(CurBuffer), 0, 0, 0, byRule, rw, {&GetLimit<kParLimitFirst + 4>, &SetLimit<kParLimitFirst + 4>},
       nullptr, true},
      {kParLimitFirst + 5, "CurBuffer90", LimitUnit(CurBuffer), 0, 0, 0, byRule, rw, {&GetLimit<kParLimitFirst + 5>, &SetLimit<kParLimitFirst + 5>},
       nullptr, true},
      {kParLimitFirst + 6, "CurLimit30", LimitUnit(CurLimit), 0, 0, 0, byRule, rw, {&GetLimit<kParLimitFirst + 6>, &SetLimit<kParLimitFirst + 6>},
       nullptr, true},
      {kParLimitFirst + 7, "CurLimit90", LimitUnit(CurLimit), 0, 0, 0, byRule, rw, {&GetLimit<kParLimitFirst + 7>, &SetLimit<kParLimitFirst + 7>},
       nullptr, true},
      {kParLimitFirst + 8, "SlpLimit30", LimitUnit(SlpLimit), 0, 0, 0, byRule, rw, {&GetLimit<kParLimitFirst + 8>, &SetLimit<kParLimitFirst + 8>},
       nullptr, true},
      {kParLimitFirst + 9, "SlpLimit90", LimitUnit(SlpLimit), 0, 0, 0, byRule, rw, {&GetLimit<kParLimitFirst + 9>, &SetLimit<kParLimitFirst + 9>},
       nullptr, true},
      {kParLimitFirst + 10, "TrafoCurr30", LimitUnit(TrafoCurr), 0, 0, 0, byRule, rw, {&GetLimit<kParLimitFirst + 10>, &SetLimit<kParLimitFirst + 10>},
       nullptr, true},
      {kParLimitFirst + 11, "TrafoCurr90", LimitUnit(TrafoCurr), 0, 0, 0, byRule, rw, {&GetLimit<kParLimitFirst + 11>, &SetLimit<kParLimitFirst + 11>},
       nullptr, true},
      // The frequency command goes on to its device at once (0-20 over
      // 12-25 kHz).
      {kParFrqCmd, "FrqCmd", kUnitKilohertz, kFrqDef, kFrqMin, kFrqMax, ZelRange::Fixed, rw,
       {&LockedReading<[](const Q& q) { return q.frqCmd; }>, ZelSetBy<Q, [](Q& q, double v) {
          // The device is written outside the step lock. For example, 15 kHz gives (15 − 12) × 20
          // / 13, about 4.6.
          ZelDevice* d;
          {
            std::lock_guard<Mutex> g(q.StepLock());
            q.frqCmd = v;
            d = q.extra[kConnFrqCmd - kConnEnable];
          }
          if (d != nullptr) d->DirectWrite((v - kFrqMin) * 20.0 / 13.0);
        }>},
       nullptr, true},
      {kParSlpBoost, "SlpBoost", kUnitMicroampPerSec, 0.0, 0.0, 0.0, byRule, rw, {&GetBoost<kParSlpBoost>, &SetBoost<kParSlpBoost>}, nullptr, true},
      {kParSlpBoostTm, "SlpBoostTm", kUnitSeconds, 0.1, 0.0, 1.0, ZelRange::Fixed, rw, {&GetBoost<kParSlpBoostTm>, &SetBoost<kParSlpBoostTm>},
       nullptr, true},
      {kParSlpBPntUp, "SlpBPntUp", kUnitMicroampPerSec, 0.0, 0.0, 0.0, byRule, rw, {&GetBoost<kParSlpBPntUp>, &SetBoost<kParSlpBPntUp>}, nullptr,
       true},
      {kParSlpBPntUpTm, "SlpBPntUpTm", kUnitSeconds, 0.2, 0.0, 3.0, ZelRange::Fixed, rw, {&GetBoost<kParSlpBPntUpTm>, &SetBoost<kParSlpBPntUpTm>},
       nullptr, true},
      {kParSlpBPntDn, "SlpBPntDn", kUnitMicroampPerSec, 0.0, 0.0, 0.0, byRule, rw, {&GetBoost<kParSlpBPntDn>, &SetBoost<kParSlpBPntDn>}, nullptr,
       true},
      {kParSlpBPntDnTm, "SlpBPntDnTm", kUnitSeconds, 0.2, 0.0, 3.0, ZelRange::Fixed, rw, {&GetBoost<kParSlpBPntDnTm>, &SetBoost<kParSlpBPntDnTm>},
       nullptr, true},
      {kParRampLimit, "RampLimit", kUnitSeconds, 0.0, 0.0, 0.0, byRule, rw,
       {&LockedReading<[](const Q& q) { return q.rampMs / 1000.0; }>, ZelSetBy<Q, [](Q& q, double v) {
          // A new ramp changes the current climb step; the limits in force are set again from the
          // target.
          std::lock_guard<Mutex> g(q.StepLock());
          q.rampMs = v * 1000.0;
          q.Present(q.target);
          q.RecomputeCurInc();
        }>},
       nullptr, true},
      {kParTauPeriod, "TauPeriod", kUnitSeconds, 0.0, 0.0, 0.0, byRule, rw,
       {&LockedReading<[](const Q& q) { return q.tauS; }>, ZelSetBy<Q, [](Q& q, double v) {
          // The decay factor follows at once; the range 0.1-10 s from DefParam keeps tau above 0.
          std::lock_guard<Mutex> g(q.StepLock());
          q.tauS = v;
          q.decay = std::exp(-q.Interval() / (1000.0 * q.tauS));
        }>},
       nullptr, true},
  };
  // Signals and parameters not listed here come from the regulator's tables.
  static const ZelDeviceTables tables{signals, params, &Regulator::ClassTables()};
  return tables;
}

int QuibController::SignalUnit(int sig) const {
  // These three take their units from the tables here; the rest come from the regulator.
  if (sig == kSigSetPoint || sig == kSigMean || sig == kSigSlpPeak) return ZelDevice::SignalUnit(sig);
  return Regulator::SignalUnit(sig);
}

// Connecting claims the controller's devices too; it cannot be released.
bool QuibController::Write(int sig, double value, uint32_t time) {
  if (sig != kSigConnect) return Regulator::Write(sig, value, time);
  // Writing 0 is refused, so the connection cannot be released this way. A repeated connect
  // succeeds without claiming again.
  if (value == 0.0) return false;
  if (IsConnected()) return true;
  // After Connect, a failed claim of the outputs leaves the Disconnected flag raised and the
  // supervision off, and returns false.
  if (!Connect(true)) return false;
  const bool ok = ClaimOutputs(true);
  Notify(!ok, kFlagDisconnected);
  EnableMonitor(ok);
  return ok;
}

// ---------------------------------------------------------------- parameters

const char* QuibController::ParamName(int par) const {
  // The zero-output parameter has no name, so it is neither listed nor reachable by name.
  if (par == kParZeroOutput) return nullptr;
  return Regulator::ParamName(par);
}

bool QuibController::DefParam(int par, double* def, double* min, double* max) const {
  const int c = Class();
  if (par == kParMinVal) return ZelDevice::DefParam(par, def, min, max);
  // The default and maximum of MaxVal are 60 kV for class 3 and 90 kV otherwise, with a minimum of
  // 10 kV.
  if (par == kParMaxVal) {
    const double top = c == 3 ? 60.0 : 90.0;
    return PutParamDef(def, min, max, top, 10.0, top);
  }
  if (par == kParZeroOutput) return false;
  // The default is the class's at30 or at90 for that limit, and the range is 0 to its maximum in
  // row 2. For example, class 0's first limit at 30 kV defaults to 3 in 0-10.
  if (par >= kParLimitFirst && par <= kParLimitLast) {
    const int q = (par - kParLimitFirst) / 2;
    return PutParamDef(def, min, max, mIpol_par[q][(par - kParLimitFirst) % 2][c], 0.0, mIpol_par[q][2][c]);
  }
  const double slpMax = mIpol_par[SlpLimit][2][c];
  switch (par) {
    case kParSlpBoost:
    case kParSlpBPntUp:
    // All three boost increments default to a fifth of the class's slope maximum and may reach
    // that maximum.
    case kParSlpBPntDn: return PutParamDef(def, min, max, slpMax / 5.0, 0.0, slpMax);
    case kParRampLimit: return PutParamDef(def, min, max, mDef_param[1][c], 0.1, 10.0);
    case kParTauPeriod: return PutParamDef(def, min, max, mDef_param[0][c], 0.1, 10.0);
    default: return Regulator::DefParam(par, def, min, max);
  }
}

// ---------------------------------------------------------------- keyword

void SetAlternativeQuibCreator(QuibCreator creator) { altCreator.store(creator, std::memory_order_release); }

template <>
const char* const CfgType<QuibCfgPart>::TypeName = "QUIBCONTROLLER";

namespace {
ZelCfgValue Connected(const QuibController& q, int conn) { return ZelCfgValue::Of(q.Dev(conn)); }

// The devices, in reading order. "type" is read before them (a board's
// creator needs no devices) and written back first.
constexpr ZelCfgAttr<QuibController> kAttrs[] = {
    {"use_output", ZelCfgKind::Device, [](const QuibController& q) { return ZelCfgValue::Of(q.OutputDevice()); }},
    {"use_input", ZelCfgKind::Device, [](const QuibController& q) { return ZelCfgValue::Of(q.ActualDevice()); }},
    {"use_enable", ZelCfgKind::Device, [](const QuibController& q) { return Connected(q, QuibController::kConnEnable); }},
    {"use_curlim", ZelCfgKind::Device, [](const QuibController& q) { return Connected(q, QuibController::kConnCurLimit); }},
    {"use_curint", ZelCfgKind::Device, [](const QuibController& q) { return Connected(q, QuibController::kConnCurError); }},
    {"use_slplim", ZelCfgKind::Device, [](const QuibController& q) { return Connected(q, QuibController::kConnSlpLimit); }},
    {"use_slpint", ZelCfgKind::Device, [](const QuibController& q) { return Connected(q, QuibController::kConnSlpError); }},
    {"use_frqcmd", ZelCfgKind::Device, [](const QuibController& q) { return Connected(q, QuibController::kConnFrqCmd); }},
    {"use_toggle", ZelCfgKind::Device, [](const QuibController& q) { return ZelCfgValue::Of(q.ToggleDevice()); }},
    {"use_curact", ZelCfgKind::Device, [](const QuibController& q) { return Connected(q, QuibController::kConnCurrent); }},
    {"use_curtrf", ZelCfgKind::Device, [](const QuibController& q) { return Connected(q, QuibController::kConnTrafoCur); }},
};
// Indexes into kAttrs. The order must match that array.
enum {
  kAttrOutput, kAttrInput, kAttrEnable, kAttrCurLim, kAttrCurInt, kAttrSlpLim, kAttrSlpInt, kAttrFrqCmd,
  kAttrToggle, kAttrCurAct, kAttrCurTrf
};
// The dump lists the devices by connection number, the Toggle last.
constexpr size_t kDumpOrder[] = {kAttrOutput, kAttrInput,  kAttrEnable, kAttrCurLim, kAttrSlpLim, kAttrFrqCmd,
                                 kAttrCurAct, kAttrCurTrf, kAttrCurInt, kAttrSlpInt, kAttrToggle};
}  // namespace

// Needs a new name and a known "type". With an alternative creator it returns that creator's part
// and reads no devices. Otherwise it reads every device attribute and builds a controller.
template <>
QuibCfgPart* CfgType<QuibCfgPart>::Create() const {
  dstr name;
  if (!ZelCfgNewName(*this, &name)) return nullptr;
  const int type = QuonBase::FindType(GetString("type").c_str());
  if (type < 0) {
    CfgMessage("invalid type");
    return nullptr;
  }
  if (QuibCreator alt = altCreator.load(std::memory_order_acquire)) {
    QuibCfgPart* made = alt(name, type);
    // A null result from the alternative creator is reported as "dev not found".
    if (made == nullptr) CfgMessage("dev not found");
    return made;
  }
  std::array<ZelCfgValue, std::size(kAttrs)> v;
  if (!ZelCfgReadAttrs(*this, kAttrs, &v)) return nullptr;
  // Each device is dereferenced; this relies on ZelCfgReadAttrs having filled every entry when it
  // succeeded.
  auto* made = ZelDevice::Make<QuibController>(name, type, *v[kAttrOutput].dev, *v[kAttrInput].dev, *v[kAttrToggle].dev,
                                  *v[kAttrEnable].dev, *v[kAttrCurLim].dev, *v[kAttrSlpLim].dev,
                                  *v[kAttrFrqCmd].dev, *v[kAttrCurAct].dev, *v[kAttrCurTrf].dev,
                                  *v[kAttrCurInt].dev, *v[kAttrSlpInt].dev);
  return &made->CfgPart();
}

template <>
bool CfgType<QuibCfgPart>::Recall(QuibCfgPart* part) const {
  // A part with no controller writes only its type, the first type when its index is -1.
  QuibController* obj = part->Controller();
  if (obj == nullptr) {
    // A board's device: the creator needs the type alone.
    PutString("type", dstr(QuonBase::TypeName(part->TypeIndex() >= 0 ? part->TypeIndex() : 0)));
    return true;
  }
  // A controller made with a type out of range names the first type of
  // its class.
  int type = 0;
  // The first type of the controller's class; an out-of-range type has class 0 and so names type
  // 0.
  for (int t = 0; t < QuonBase::kTypes; ++t)
    if (QuonBase::ClassOf(t) == obj->Class()) {
      type = t;
      break;
    }
  PutString("type", dstr(QuonBase::TypeName(obj->TypeIndex() >= 0 ? obj->TypeIndex() : type)));
  // The devices are written in kDumpOrder, not in the reading order of kAttrs.
  ZelCfgRecallAttrs(*this, kAttrs, *obj, kDumpOrder);
  return true;
}
