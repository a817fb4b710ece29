// The linear transfer curve.
#include "Zel4/Sup/linearcurve.h"

#include <cfloat>
#include <cmath>

namespace {
constexpr double kHuge = 1e100;
}

LinearCurve::LinearCurve(double f, double o) : offset(o), factor(f) {}

double LinearCurve::LookUp(double x) const { return factor.load() * x + offset.load(); }

double LinearCurve::Invers(double y) const {
  double f = factor.load();
  if (f == 0.0) return y < 0.0 ? -kHuge : kHuge;
  return (y - offset.load()) / f;
}

double LinearCurve::Limit(double x) const {
  if (x > -kHuge && x < kHuge) return x;
  return x < 0.0 ? -kHuge : kHuge;
}

double LinearCurve::GetMinX() const {
  double f = factor.load();
  if (f == 0.0) return -kHuge;
  return Limit(((f > 0.0 ? -kHuge : kHuge) - offset.load()) / f);
}

double LinearCurve::GetMaxX() const {
  double f = factor.load();
  if (f == 0.0) return kHuge;
  return Limit(((f > 0.0 ? kHuge : -kHuge) - offset.load()) / f);
}

const char* LinearCurve::ParamName(int n) {
  switch (n) {
    case 0: return "offset";
    case 1: return "factor";
    default: return nullptr;
  }
}

const char* LinearCurve::ParamGet(int n, double* out) const {
  if (out == nullptr) return "invalid result pointer";
  switch (n) {
    case 0: *out = offset.load(); return nullptr;
    case 1: *out = factor.load(); return nullptr;
    default: return "param does not exist";
  }
}

const char* LinearCurve::ParamSet(int n, double v) {
  // A value that is no number (or an infinite one) would make every point
  // of the curve one: refused on every path, nothing changed. The
  // configuration keeps the two numbers as floats: a value beyond a float's
  // range, or a factor that is null as a float, could not be written into a
  // dump that loads again, and is refused the same way.
  if (!std::isfinite(v)) return "param does not exist";
  if (std::fabs(v) > FLT_MAX) return "param value out of range";
  switch (n) {
    case 0: offset.store(v); break;
    case 1:
      if (static_cast<float>(v) == 0.0f) return "factor value cannot be null";
      factor.store(v);
      break;
    default: return "param does not exist";
  }
  FireCurveChanged(*this, n);
  return nullptr;
}
