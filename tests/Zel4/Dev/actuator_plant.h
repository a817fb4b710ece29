// Devices the actuator-family tests drive: an output that records every
// timed and direct write and mirrors its "MinVal"/"MaxVal" changes to the
// observers, like the board's analog outputs do.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "Zel4/Dev/zeloutput.h"
#include "OS/locks.h"

namespace acttest {

class RecOut : public ZelInOutDevice {
 public:
  RecOut(const char* name, double lo, double hi, ZelUnit unit = kUnitVolt)
      : ZelInOutDevice(name, false, 7, 6), unit(unit) {
    // The range is set before Publish.
    SetRange(lo, hi);
    Publish();
  }
  ~RecOut() override {
    Retire();
  }
  // The value and the mean carry the given unit and the integral its accumulated form; other
  // signals fall to the base class.
  int SignalUnit(int sig) const override {
    if (sig == 3 || sig == 4) return unit;
    if (sig == 5) return Accumulated(unit);
    return ZelInOutDevice::SignalUnit(sig);
  }
  // Each timed write is logged with its time and becomes the value. value, accu and both logs are
  // touched only under mx.
  void TrigSet(double v, uint32_t t) override {
    std::lock_guard<Mutex> g(mx);
    timed.emplace_back(v, t);
    value = v;
  }
  void DirectWrite(double v) override {
    std::lock_guard<Mutex> g(mx);
    direct.push_back(v);
    value = v;
  }
  bool Read(int sig, double* v) const override {
    std::lock_guard<Mutex> g(mx);
    // Signals 3 and 100 give the value.
    if (sig == 3 || sig == 100) return *v = value, true;
    // Signals 4 and 7 give the value too, and signal 5 gives the stored integral.
    if (sig == 4 || sig == 5 || sig == 7) return *v = sig == 5 ? accu : value, true;
    return ZelInOutDevice::Read(sig, v);
  }
  bool Write(int sig, double v, uint32_t t) override {
    // Writing either the mean or the integral sets the stored integral.
    if (sig == 4 || sig == 5) {
      std::lock_guard<Mutex> g(mx);
      accu = v;
      return true;
    }
    return ZelInOutDevice::Write(sig, v, t);
  }
  // Only MinVal (1) and MaxVal (2) are handled; they are applied unchecked and then reported to
  // observers.
  bool SetParam(int par, double v) override {
    if (par != 1 && par != 2) return false;
    if (par == 1) SetMinValue(v);
    else SetMaxValue(v);
    NotifyParamChange(par, v);
    return true;
  }
  // Returns the timed log and empties it, so each call sees only the writes since the last one.
  std::vector<std::pair<double, uint32_t>> Timed() {
    std::lock_guard<Mutex> g(mx);
    return std::exchange(timed, {});
  }
  std::vector<double> Direct() {
    std::lock_guard<Mutex> g(mx);
    return std::exchange(direct, {});
  }
  double Value() const {
    std::lock_guard<Mutex> g(mx);
    return value;
  }
  void SetValue(double v) {
    std::lock_guard<Mutex> g(mx);
    value = v;
  }
  void SetAccu(double v) {
    std::lock_guard<Mutex> g(mx);
    accu = v;
  }

 private:
  const ZelUnit unit;
  mutable Mutex mx;
  double value = 0.0;
  double accu = 0.0;
  std::vector<std::pair<double, uint32_t>> timed;
  std::vector<double> direct;
};

// Deleter of a device made by a test: unregistered, then destroyed.
struct Unregister {
  void operator()(ZelDevice* d) const {
    ZelDevice::Destroy(d);
  }
};

}  // namespace acttest
