// The linear transfer curve y = factor * x + offset, tuned through two
// parameters: 0 "offset" and 1 "factor".
//
// Threads: the regulator looks up; a shell or configuration thread sets the
// parameters. Each parameter is one atomic value, so a look-up never reads
// a torn number. The change subscribers are told with the parameter number
// on the thread that set it.
#pragma once

#include <atomic>

#include "Zel4/Sup/zelcurve.h"

class LinearCurve : public ZelCurve {
 public:
  LinearCurve(double factor, double offset);

  double LookUp(double x) const override;
  // (y - offset) / factor; with factor 0: -1e100 for y below 0, else +1e100.
  double Invers(double y) const override;
  // The x mapping to -1e100 and +1e100 (swapped for a falling curve), each
  // limited to [-1e100, +1e100].
  double GetMinX() const override;
  double GetMaxX() const override;

  // "offset" or "factor"; null for any other number.
  static const char* ParamName(int n);
  // Null on success, else the refusal: "invalid result pointer",
  // "param does not exist".
  const char* ParamGet(int n, double* out) const;
  // Null on success, else "factor value cannot be null" (also for a factor
  // that is 0 as a float), "param value out of range" (beyond a float's
  // range) or "param does not exist" (also for a value that is not a
  // finite number); nothing changes then.
  const char* ParamSet(int n, double v);

 private:
  double Limit(double x) const;
  std::atomic<double> offset;
  std::atomic<double> factor;
};
