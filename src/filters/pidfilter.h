// PID controller filter and its coefficient set.
#pragma once

#include <atomic>
#include <mutex>

#include "filters/digitalfilter.h"
#include "OS/locks.h"

// PID factors: 0 "Kp", 1 "Ti" (s), 2 "Td", 3 "PW", 4 "DW".
class PIDCoeff : public DigitalCoeff {
 public:
  PIDCoeff(char const* name, float kp, float ti, float td, float pw, float dw);
  char const* FactorName(int i) const override;
  float GetFactor(int i) const override;
  static PIDCoeff* SafeCast(DigitalCoeff* c);

 protected:
  bool SetFactor(int i, float v) override;

 private:
  std::atomic<float> mF[5];
};


// PID controller as a filter: the input is the control error, the output the
// clamped actuation, with set-point weighting, a filtered derivative (slot
// "DFilter") and back-calculation of the integral against the clamp.
class PIDFilter : public DigitalFilter {
 public:
  explicit PIDFilter(char const* name = nullptr);
  ~PIDFilter() override;
  bool SetCoeff(DigitalCoeff* c) override;
  DigitalCoeff* GetCoeff() const override;
  bool SetUser(FilterUser* u) override;
  void SetHistory(double x, double y) override;  // integral state = x
  void SampleReal(double e) override;
  double RealValue(bool filtered) const override;
  void SetLimitsReal(double low, double high, double reference) override;
  bool GetLimits(double* low, double* high) const override;

  FilterFilterUser& DFilter() { return mDSlot; }

  // Working gains, for diagnostics.
  struct Gains {
    double p, d, i, t, b, c;
  };
  Gains WorkingGains() const;
  double Integral() const;

 private:
  void Recompute();  // caller holds mLock
  mutable Mutex mLock;
  PIDCoeff* mCoeff = nullptr;
  FilterFilterUser mDSlot;
  double mI = 0.0;
  double mU = 0.0;
  double mLow = -1e100, mHigh = 1e100;
  double mRef = 0.0;
  double mP = 0.0, mD = 0.0, mIg = 0.0, mT = 0.0;
  double mB = 0.0, mC = 0.0;
};

