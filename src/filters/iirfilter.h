// Second-order IIR filter and its coefficient set.
#pragma once

#include <atomic>
#include <mutex>

#include "filters/digitalfilter.h"
#include "OS/locks.h"

// Second-order IIR factors: 0 "b0", 1 "b1", 2 "b2", 3 "a1", 4 "a2".
class IIRCoeff : public DigitalCoeff {
 public:
  IIRCoeff(char const* name, float a1, float a2, float b0, float b1, float b2);
  char const* FactorName(int i) const override;
  float GetFactor(int i) const override;
  static IIRCoeff* SafeCast(DigitalCoeff* c);

 protected:
  bool SetFactor(int i, float v) override;

 private:
  std::atomic<float> mF[5];
};


// Second-order IIR: y = a2*y2 + a1*y1 + b0*x + b1*x1 + b2*x2, clamped; the
// clamped value is fed back.
class IIRFilter : public DigitalFilter {
 public:
  explicit IIRFilter(char const* name = nullptr);
  ~IIRFilter() override;
  bool SetCoeff(DigitalCoeff* c) override;
  DigitalCoeff* GetCoeff() const override;
  void SetHistory(double x, double y) override;
  void SampleReal(double x) override;
  double RealValue(bool filtered) const override;
  void SetLimitsReal(double low, double high, double reference) override;
  bool GetLimits(double* low, double* high) const override;

 private:
  mutable Mutex mLock;
  IIRCoeff* mCoeff = nullptr;
  double mX1 = 0.0, mX2 = 0.0, mY1 = 0.0, mY2 = 0.0;
  double mLow = -1e100, mHigh = 1e100;
};

