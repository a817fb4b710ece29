// PID controller filter and its coefficient set.
#include "filters/pidfilter.h"

#include <cmath>
#include <cstring>
#include "OS/locks.h"

namespace {
// Indexed by factor number. SafeCast recognises a PID set by name 0 being "Kp".
char const* const kPIDNames[5] = {"Kp", "Ti", "Td", "PW", "DW"};
}  // namespace

PIDCoeff::PIDCoeff(char const* name, float kp, float ti, float td, float pw, float dw)
    : DigitalCoeff(name) {
  mF[0].store(kp);
  mF[1].store(ti);
  mF[2].store(td);
  mF[3].store(pw);
  mF[4].store(dw);
}

// Out-of-range indices give null here and 0 from GetFactor.
char const* PIDCoeff::FactorName(int i) const { return i >= 0 && i < 5 ? kPIDNames[i] : nullptr; }
float PIDCoeff::GetFactor(int i) const {
  return i >= 0 && i < 5 ? mF[i].load(std::memory_order_relaxed) : 0.0f;
}
bool PIDCoeff::SetFactor(int i, float v) {
  // A factor that is no finite number would poison every sample (and a
  // dump could not write it so that it loads again).
  if (i < 0 || i >= 5 || !std::isfinite(v)) return false;
  mF[i].store(v, std::memory_order_relaxed);
  return true;
}
PIDCoeff* PIDCoeff::SafeCast(DigitalCoeff* c) {
  if (!c) return nullptr;
  // A set whose first factor name is null or different is refused before the cast.
  char const* n = c->FactorName(0);
  if (!n || strcmp(n, "Kp") != 0) return nullptr;
  // A set of another family that merely names its first factor alike is
  // not taken for a PID set.
  return dynamic_cast<PIDCoeff*>(c);
}

PIDFilter::PIDFilter(char const* name) : DigitalFilter(name), mDSlot(this, "DFilter") {}
PIDFilter::~PIDFilter() { Release(); }

void PIDFilter::Recompute() {
  if (!mCoeff) return;
  FilterUser* u = GetUser();
  // The sampling interval is the user's SampleRate divided by 1000; it is 0 without a user, which
  // zeroes the integral gain.
  double T = u ? u->SampleRate() / 1000.0 : 0.0;
  double kp = mCoeff->GetFactor(0), ti = mCoeff->GetFactor(1), td = mCoeff->GetFactor(2);
  // Gains are kept 1000 times larger, and SampleReal divides the sum by 1000 again.
  mP = 1000.0 * kp;
  mD = mP * td;
  // A Ti near zero switches off both integration and back-calculation.
  if (std::fabs(ti) < 1e-5) {
    mIg = 0.0;
    mT = 0.0;
  } else {
    mIg = mP * T / ti;
    // The tracking time is sqrt(Td · Ti), or Ti without a derivative. Example: T = 0.001, Ti = 2,
    // Td = 0.5 gives tt = 1 and mT = 5 if the limits allow.
    double tt = std::fabs(td) >= 1e-5 ? std::sqrt(td * ti) : ti;
    mT = FilterClamp(5000.0 * T / tt, mLow, mHigh);
  }
  mB = FilterClamp(mCoeff->GetFactor(3), 0.0, 1.0);
  mC = FilterClamp(mCoeff->GetFactor(4), 0.0, 1.0);
}

bool PIDFilter::SetCoeff(DigitalCoeff* c) {
  PIDCoeff* p = nullptr;
  if (c) {
    p = PIDCoeff::SafeCast(c);
    if (!p) return false;
  }
  std::lock_guard<Mutex> g(mLock);
  // A null set is allowed: Recompute then returns at once, so the previous gains stay in force.
  mCoeff = p;
  Recompute();
  return true;
}

DigitalCoeff* PIDFilter::GetCoeff() const {
  std::lock_guard<Mutex> g(mLock);
  return mCoeff;
}

bool PIDFilter::SetUser(FilterUser* u) {
  // The base assignment runs outside mLock. The gains are recomputed because the interval depends
  // on the user.
  bool ok = DigitalFilter::SetUser(u);
  std::lock_guard<Mutex> g(mLock);
  Recompute();
  return ok;
}

void PIDFilter::SetHistory(double x, double) {
  std::lock_guard<Mutex> g(mLock);
  mI = x;
}

void PIDFilter::SampleReal(double e) {
  std::lock_guard<Mutex> g(mLock);
  // The measured value is rebuilt from the error, so the set-point weights act on the reference
  // alone.
  double y = mRef - e;
  double p = mP * (mB * mRef - y);
  double d = 0.0;
  if (mD != 0.0) {
    double d0 = mDSlot.RealValue(true);
    double d1 = mDSlot.SampleReal(mC * mRef - y);
    // The derivative is the change of the slot's filtered output over this sample.
    d = mD * (d1 - d0);
  }
  double v = (p + d + mI) / 1000.0;
  double u = FilterClamp(v, mLow, mHigh);
  // Back-calculation: u - v is zero unless clamped. Example: v = 12, high = 10 pulls the integral
  // down by mT · 2.
  mI = mI + mIg * e + mT * (u - v);
  mU = u;
}

double PIDFilter::RealValue(bool) const {
  std::lock_guard<Mutex> g(mLock);
  return mU;
}

void PIDFilter::SetLimitsReal(double low, double high, double reference) {
  std::lock_guard<Mutex> g(mLock);
  mLow = low;
  mHigh = high;
  mRef = reference;
  mT = FilterClamp(mT, mLow, mHigh);
}

bool PIDFilter::GetLimits(double* low, double* high) const {
  std::lock_guard<Mutex> g(mLock);
  if (low) *low = mLow;
  if (high) *high = mHigh;
  return true;
}

PIDFilter::Gains PIDFilter::WorkingGains() const {
  std::lock_guard<Mutex> g(mLock);
  return Gains{mP, mD, mIg, mT, mB, mC};
}

double PIDFilter::Integral() const {
  std::lock_guard<Mutex> g(mLock);
  return mI;
}
