// Tuning helpers: PID and low-pass designs written into a filter's
// coefficient set.
#include "filters/filtertuning.h"

#include <cmath>

#include "filters/iirfilter.h"
#include "filters/pidfilter.h"

namespace {

// Factors 0 to n-1 of the set; none changes unless every value is a finite
// number, which the sets take.
bool SetFactors(DigitalCoeff& c, float const* v, int n) {
  // All values are checked first, so a NaN or infinity returns false before any factor is written.
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return false;
  for (int i = 0; i < n; ++i)
    if (!DigitalCoeff::SetFactor(c, i, v[i])) return false;
  return true;
}

}  // namespace

bool flt_util_pid_apply(DigitalFilter* f, float kp, float ti, float td, float dw) {
  if (!f) return false;
  DigitalCoeff* c = f->GetCoeff();
  if (PIDCoeff* p = PIDCoeff::SafeCast(c)) {
    // Kp, Ti, Td, PW 1, and DW when dw is not negative.
    float const v[5] = {kp, ti, td, 1.0f, dw};
    if (!SetFactors(*p, v, dw >= 0.0f ? 5 : 4)) return false;
  } else if (IIRCoeff* q = IIRCoeff::SafeCast(c)) {
    float T = static_cast<float>(f->SamplePeriod());
    // The velocity form divides by the period and by ti: both must be
    // positive, else the set would be filled with infinities.
    if (!(T > 0.0f) || !(ti > 0.0f)) return false;
    float b[5];
    // Example kp 2, ti 1, td 0.1, T 0.1: b0 = 2 + 0.2 + 2 = 4.2, b1 = -2 - 4 = -6, b2 = 2; a1 1
    // and a2 0 make the output a running sum of increments.
    b[0] = kp + kp * T / ti + kp * td / T;
    b[1] = -kp - 2.0f * kp * td / T;
    b[2] = kp * td / T;
    b[3] = 1.0f;
    b[4] = 0.0f;
    if (!SetFactors(*q, b, 5)) return false;
  } else {
    return false;
  }
  return f->SetCoeff(c);
}

bool flt_util_pid_fetch(DigitalFilter* f, float* kp, float* ti, float* td) {
  if (!f) return false;
  DigitalCoeff* c = f->GetCoeff();
  float k, i, d;
  if (PIDCoeff* p = PIDCoeff::SafeCast(c)) {
    k = p->GetFactor(0);
    i = p->GetFactor(1);
    d = p->GetFactor(2);
  } else if (IIRCoeff* q = IIRCoeff::SafeCast(c)) {
    float T = static_cast<float>(f->SamplePeriod());
    float b0 = q->GetFactor(0), b1 = q->GetFactor(1), b2 = q->GetFactor(2);
    // Only the velocity form written by apply can be inverted: a1 1, a2 0, b2 not negative and b0
    // + b1 > 0 keep the divisor below positive.
    if (q->GetFactor(3) != 1.0f || q->GetFactor(4) != 0.0f || !(T > 0.0f) || !(b2 >= 0.0f) ||
        !(b0 > -b1))
      return false;
    // From the example above: kp = 6 - 4 = 2, ti = 2 * 0.1 / 0.2 = 1, td = 2 * 0.1 / 2 = 0.1.
    k = -b1 - 2.0f * b2;
    if (!(k > 0.0f)) return false;
    i = k * T / (b0 + b1 + b2);
    d = b2 * T / k;
  } else {
    return false;
  }
  // Outputs change only on success and only where a pointer is given.
  if (kp) *kp = k;
  if (ti) *ti = i;
  if (td) *td = d;
  return true;
}

bool flt_util_pid_apply(DigitalFilter* f, bool pid, float ku, float tu, float dw) {
  // Example ku 10, tu 2: PID gives kp 6, ti 1, td 0.24; PI gives kp 4.5, ti 1.7, td 0.
  if (pid) return flt_util_pid_apply(f, 0.6f * ku, 0.5f * tu, 0.12f * tu, dw);
  return flt_util_pid_apply(f, 0.45f * ku, 0.85f * tu, 0.0f, dw);
}

bool flt_util_pid_fetch(DigitalFilter* f, bool* pid, float* ku, float* tu) {
  float kp, ti, td;
  if (!flt_util_pid_fetch(f, &kp, &ti, &td)) return false;
  // A zero td reads as PI. For PID, td / 0.24 + ti = 0.5 tu + 0.5 tu, so with td 0.24 and ti 1
  // this gives 2.
  bool isPid = td > 0.0f;
  if (pid) *pid = isPid;
  if (ku) *ku = isPid ? kp / 0.6f : kp / 0.45f;
  if (tu) *tu = isPid ? td / 0.24f + ti : ti / 0.85f;
  return true;
}

bool flt_util_pid_swap(DigitalFilter* f) {
  bool pid;
  float ku, tu;
  if (!flt_util_pid_fetch(f, &pid, &ku, &tu)) return false;
  // A dw of -1 leaves DW as it was.
  return flt_util_pid_apply(f, !pid, ku, tu, -1.0f);
}

bool flt_util_lowpass_apply(DigitalFilter* f, float fc, float zeta, int order) {
  if (!f || (order != 1 && order != 2)) return false;
  IIRCoeff* q = IIRCoeff::SafeCast(f->GetCoeff());
  if (!q) return false;
  float T = static_cast<float>(f->SamplePeriod());
  if (!(fc >= 1e-10f) || !(T >= 1e-10f) || !(zeta >= 1e-10f) || !(fc <= 1.0f / (2.0f * T)))
    return false;
  float w = 2.0f * static_cast<float>(M_PI) * fc;
  // Prewarped bilinear transform; a1 and a2 are stored negated, as the filter adds them. Example T
  // 1 ms, fc 250 Hz: K = w, so order 1 gives b0 = b1 = 0.5 and a1 = 0.
  float K = w / std::tan(w * T / 2.0f);
  float v[5];
  if (order == 1) {
    float D = K + w;
    v[0] = w / D;
    v[1] = v[0];
    v[2] = 0.0f;
    v[3] = (K - w) / D;
    v[4] = 0.0f;
  } else {
    float D = K * K + 2.0f * zeta * K * w + w * w;
    v[0] = w * w / D;
    v[1] = 2.0f * v[0];
    v[2] = v[0];
    v[3] = 2.0f * (K * K - w * w) / D;
    v[4] = (2.0f * zeta * K * w - K * K - w * w) / D;
  }
  if (!SetFactors(*q, v, 5)) return false;
  return f->SetCoeff(q);
}
