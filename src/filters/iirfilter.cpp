// Second-order IIR filter and its coefficient set.
#include "filters/iirfilter.h"

#include <cmath>

#include "OS/locks.h"

namespace {
// SafeCast recognizes an IIR set by the address of this table's first entry, not by comparing
// text.
char const* const kIIRNames[5] = {"b0", "b1", "b2", "a1", "a2"};
}  // namespace

// Parameters come as a1, a2, b0, b1, b2 but are stored in factor order b0, b1, b2, a1, a2.
IIRCoeff::IIRCoeff(char const* name, float a1, float a2, float b0, float b1, float b2)
    : DigitalCoeff(name) {
  mF[0].store(b0);
  mF[1].store(b1);
  mF[2].store(b2);
  mF[3].store(a1);
  mF[4].store(a2);
}

char const* IIRCoeff::FactorName(int i) const { return i >= 0 && i < 5 ? kIIRNames[i] : nullptr; }
// An index outside 0 to 4 reads as 0.
float IIRCoeff::GetFactor(int i) const {
  return i >= 0 && i < 5 ? mF[i].load(std::memory_order_relaxed) : 0.0f;
}
bool IIRCoeff::SetFactor(int i, float v) {
  // A factor that is no finite number would poison every sample (and a
  // dump could not write it so that it loads again).
  if (i < 0 || i >= 5 || !std::isfinite(v)) return false;
  mF[i].store(v, std::memory_order_relaxed);
  return true;
}
IIRCoeff* IIRCoeff::SafeCast(DigitalCoeff* c) {
  if (!c || c->FactorName(0) != kIIRNames[0]) return nullptr;
  return static_cast<IIRCoeff*>(c);
}


IIRFilter::IIRFilter(char const* name) : DigitalFilter(name) {}
IIRFilter::~IIRFilter() { Release(); }

// A set of another kind is refused and the current one stays.
bool IIRFilter::SetCoeff(DigitalCoeff* c) {
  IIRCoeff* q = IIRCoeff::SafeCast(c);
  if (!q) return false;
  std::lock_guard<Mutex> g(mLock);
  mCoeff = q;
  return true;
}

DigitalCoeff* IIRFilter::GetCoeff() const {
  std::lock_guard<Mutex> g(mLock);
  return mCoeff;
}

// Both taps get the same values, as if input and output had been constant for two samples.
void IIRFilter::SetHistory(double x, double y) {
  std::lock_guard<Mutex> g(mLock);
  mX1 = mX2 = x;
  mY1 = mY2 = y;
}

void IIRFilter::SampleReal(double x) {
  std::lock_guard<Mutex> g(mLock);
  // Without a set the sample is dropped and the history does not move.
  if (!mCoeff) return;
  double b0 = mCoeff->GetFactor(0), b1 = mCoeff->GetFactor(1), b2 = mCoeff->GetFactor(2);
  double a1 = mCoeff->GetFactor(3), a2 = mCoeff->GetFactor(4);
  // Example with pass-through b0 1 and all else 0: y = x, then kept within the limits.
  double y = a2 * mY2 + a1 * mY1 + b0 * x + b1 * mX1 + b2 * mX2;
  y = FilterClamp(y, mLow, mHigh);
  mY2 = mY1;
  mY1 = y;
  mX2 = mX1;
  mX1 = x;
}

// Filtered gives the last clamped output, else the last raw input.
double IIRFilter::RealValue(bool filtered) const {
  std::lock_guard<Mutex> g(mLock);
  return filtered ? mY1 : mX1;
}

void IIRFilter::SetLimitsReal(double low, double high, double) {
  std::lock_guard<Mutex> g(mLock);
  mLow = low;
  mHigh = high;
}

bool IIRFilter::GetLimits(double* low, double* high) const {
  std::lock_guard<Mutex> g(mLock);
  if (low) *low = mLow;
  if (high) *high = mHigh;
  return true;
}
