// Tuning helpers: PID and low-pass designs written into a filter's
// coefficient set.
#pragma once

#include "filters/digitalfilter.h"

// Each answers true on success. The sample period comes from the filter's
// user (a filter without a user has none). A design whose factors are not
// all finite numbers is refused before any factor changes.

// Applies PID factors to the filter's PID set, or as a velocity-form PID to
// its IIR set (needs a sample period and ti > 0). A negative dw leaves DW.
bool flt_util_pid_apply(DigitalFilter* f, float kp, float ti, float td, float dw);
// Applies the Ziegler-Nichols PID (pid) or PI row for ultimate gain/period.
bool flt_util_pid_apply(DigitalFilter* f, bool pid, float ku, float tu, float dw);
bool flt_util_pid_fetch(DigitalFilter* f, float* kp, float* ti, float* td);
bool flt_util_pid_fetch(DigitalFilter* f, bool* pid, float* ku, float* tu);
// Switches between the PI and PID forms of the same ultimate gain/period.
bool flt_util_pid_swap(DigitalFilter* f);
// Low-pass design (fc in Hz, order 1 or 2) into the filter's IIR set.
bool flt_util_lowpass_apply(DigitalFilter* f, float fc, float zeta, int order);
