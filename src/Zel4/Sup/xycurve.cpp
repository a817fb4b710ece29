// XY curves learned point by point.
#include "Zel4/Sup/xycurve.h"

#include <algorithm>
#include <cmath>

#include "filters/medianfilter.h"
#include "OS/locks.h"

// The filtered flag is ignored: point i is read back through the overridable LookUp at i times the
// overridable GetStep.
double XyCurve::GetPoint(unsigned i, bool) const { return LookUp(i * GetStep()); }

// For a range of 0 to 10 with 3 points the step is 10 / 2 = 5.
double XyCurve::GetStep() const {
  return (GetMaxX() - GetMinX()) / (static_cast<double>(GetSize()) - 1.0);
}

// Each point is a separate heap filter, so SetSize can build a whole new array and swap it in
// under the lock.
std::vector<std::unique_ptr<MedianFilter>> ZelXyCurve::MakePoints(unsigned n, unsigned window) {
  std::vector<std::unique_ptr<MedianFilter>> p;
  p.reserve(n);
  for (unsigned i = 0; i < n; ++i) p.push_back(std::make_unique<MedianFilter>(window));
  return p;
}

// Example: n 2, range 0 to 10, y0 0, y1 10 gives 3 points at 0, 5 and 10; a maxX not above minX
// gives a range 0.1 wide.
ZelXyCurve::ZelXyCurve(unsigned n, double minX, double maxX, double y0, double y1, unsigned fltBuf)
    : mMin(minX), mMax(maxX > minX ? maxX : minX + 0.1) {
  n = std::max(n, kMinPoints);
  if (!(y1 > y0)) y1 = y0 + 0.1;
  mPoints = MakePoints(n, fltBuf ? fltBuf : 1);
  // (y1 - y0) * i is evaluated first as a double, so the division by n - 1 is not an integer
  // division.
  for (unsigned i = 0; i < n; ++i) mPoints[i]->InitReal(y0 + (y1 - y0) * i / (n - 1));
}

ZelXyCurve::~ZelXyCurve() = default;

double ZelXyCurve::Y(unsigned i) const { return mPoints[i]->RealValue(true); }

// Linear interpolation between neighbouring points, extended beyond the range along the end
// segments. With the range 0 to 10 and Ys 0, 5, 10 the step is 5: x 7 gives f 1.4 and i 1, so 5 +
// 5 * 0.4 = 7; x 12 gives 10 + 5 * 2 / 5 = 12.
double ZelXyCurve::LookUpLocked(double x) const {
  unsigned n = static_cast<unsigned>(mPoints.size());
  double step = StepLocked();
  if (x >= mMax) return Y(n - 1) + (Y(n - 1) - Y(n - 2)) * (x - mMax) / step;
  if (x <= mMin) return Y(0) - (Y(1) - Y(0)) * (mMin - x) / step;
  double f = (x - mMin) / step;
  // Clamped so that an f reaching n - 1 through rounding still has a right neighbour i + 1.
  unsigned i = std::min(static_cast<unsigned>(f), n - 2);
  return Y(i) + (Y(i + 1) - Y(i)) * (f - i);
}

double ZelXyCurve::LookUp(double x) const {
  std::lock_guard<Mutex> g(mLock);
  return LookUpLocked(x);
}

void ZelXyCurve::Update(double x, double y) {
  {
    std::lock_guard<Mutex> g(mLock);
    unsigned n = static_cast<unsigned>(mPoints.size());
    double f = (x - mMin) / StepLocked();
    // Below the minimum (a negative position) or past the last point the
    // pair is outside the curve: nothing is learned.
    if (f >= 0.0 && f < static_cast<double>(n)) {
      unsigned i = static_cast<unsigned>(f);
      double frac = f - i;
      // Dividing by the larger weight lets the nearer point move by the whole error. Example: frac
      // 0.25 and an error of 2 give a correction of 2.667, so point i moves 2 and point i + 1
      // moves 0.667.
      double correction = (y - LookUpLocked(x)) / std::max(1.0 - frac, frac);
      // When lowering, the right point goes first, and the left one is then capped at its new Y,
      // so the left point never ends up above the right one.
      if (i + 1 < n && correction <= 0.0) {
        mPoints[i + 1]->SampleReal(Y(i + 1) + correction * frac);
        mPoints[i]->SampleReal(std::min(Y(i) + correction * (1.0 - frac), Y(i + 1)));
      } else if (i + 1 < n) {
        double low = Y(i) + correction * (1.0 - frac);
        mPoints[i]->SampleReal(low);
        mPoints[i + 1]->SampleReal(std::max(Y(i + 1) + correction * frac, low));
        // Read after sampling, so the points further right are held against the updated output.
        double floor = Y(i + 1);
        for (unsigned j = i + 2; j < n; ++j) mPoints[j]->KeepOver(floor);
      } else {
        // Reached only for f in [n - 1, n), a pair past mMax but within one step of it; only the
        // last point moves.
        mPoints[i]->SampleReal(Y(i) + correction * (1.0 - frac));
      }
      if (correction < 0.0) {
        double ceiling = Y(i);
        for (unsigned j = 0; j < i; ++j) mPoints[j]->KeepUnder(ceiling);
      }
    }
  }
  // Fired even when nothing was learned, outside the lock, so a subscriber may call back into the
  // curve.
  FireCurveChanged(*this, 1);
}

double ZelXyCurve::GetMinX() const {
  std::lock_guard<Mutex> g(mLock);
  return mMin;
}

double ZelXyCurve::GetMaxX() const {
  std::lock_guard<Mutex> g(mLock);
  return mMax;
}

void ZelXyCurve::SetRange(double min, double max, bool keepHistory) {
  if (!(max > min)) max = min + 0.1;
  {
    std::lock_guard<Mutex> g(mLock);
    // An unchanged range returns without telling subscribers.
    if (min == mMin && max == mMax) return;
    unsigned n = static_cast<unsigned>(mPoints.size());
    for (auto& p : mPoints) p->InitReal(p->RealValue(true));
    // The resampled Ys are gathered before any point changes, because LookUpLocked reads the
    // points and the old range; writing in place would make later lookups read points that have
    // already moved.
    std::vector<double> moved(n);
    double step = (max - min) / (n - 1);
    for (unsigned i = 0; i < n; ++i) moved[i] = LookUpLocked(min + i * step);
    for (unsigned i = 0; i < n; ++i) {
      mPoints[i]->InitReal(moved[i]);
      if (!keepHistory) mPoints[i]->ClearHistory();
    }
    // The range is replaced last, after every lookup has used the old one.
    mMin = min;
    mMax = max;
  }
  FireCurveChanged(*this, 0);
}

unsigned ZelXyCurve::GetSize() const {
  std::lock_guard<Mutex> g(mLock);
  return static_cast<unsigned>(mPoints.size());
}

void ZelXyCurve::SetSize(unsigned n) {
  n = std::max(n, kMinPoints);
  {
    std::lock_guard<Mutex> g(mLock);
    if (n == mPoints.size()) return;
    // The new points take the filter window of the old point 0.
    std::vector<std::unique_ptr<MedianFilter>> fresh = MakePoints(n, mPoints[0]->Size());
    double step = (mMax - mMin) / (n - 1);
    for (unsigned i = 0; i < n; ++i) fresh[i]->InitReal(LookUpLocked(mMin + i * step));
    mPoints.swap(fresh);
  }
  FireCurveChanged(*this, 0);
}

double ZelXyCurve::GetPoint(unsigned i, bool filtered) const {
  std::lock_guard<Mutex> g(mLock);
  return i < mPoints.size() ? mPoints[i]->RealValue(filtered) : 0.0;
}

void ZelXyCurve::SetPoint(unsigned i, double y, bool notify) {
  {
    std::lock_guard<Mutex> g(mLock);
    if (i >= mPoints.size()) return;
    mPoints[i]->InitReal(y);
  }
  if (notify) FireCurveChanged(*this, 1);
}

double ZelXyCurve::GetStep() const {
  std::lock_guard<Mutex> g(mLock);
  return StepLocked();
}

void ZelXyCurve::SetFltBuf(unsigned k) {
  std::lock_guard<Mutex> g(mLock);
  // The window is always odd: k 4 or 5 gives 5, and k 0 gives 1.
  for (auto& p : mPoints) p->SetSize((k & ~1u) + 1);
}

unsigned ZelXyCurve::GetFltBuf() const {
  std::lock_guard<Mutex> g(mLock);
  return mPoints[0]->Size();
}

XyCurve* ZelXyCurve::Allocate(unsigned n, double minX, double maxX, double y0, double y1) const {
  return new ZelXyCurve(n, minX, maxX, y0, y1, GetFltBuf());
}
