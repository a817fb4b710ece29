// A simulated first-order process for the regulator tests: an output device
// (the actuator the regulator drives) and an input device (the measured
// value), coupled by x[k+1] = a * x[k] + (1 - a) * K * u[k] each time the
// test calls Step(). Both register under their names and unregister when
// destroyed.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "Zel4/Dev/zeloutput.h"
#include "OS/locks.h"

namespace regtest {

// The actuator: records what reaches it. Writes made on the thread given by
// RecordStepsOf are kept apart (the regulation pass's writes).
class PlantOut : public ZelInOutDevice {
 public:
  PlantOut(const char* name, double lo, double hi) : ZelInOutDevice(name, false, 7, 6) {
    SetRange(lo, hi);
    Publish();
  }
  ~PlantOut() override {
    Retire();
  }
  void DirectWrite(double v) override {
    std::lock_guard<Mutex> g(mx);
    value = v;
    ++writes;
    if (std::this_thread::get_id() == stepThread) stepValues.push_back(v);
  }
  bool SetConnection(int conn, ZelDevice* dev, int peer) override {
    if ((conn & 0xFF) == 1 && peer != 0) claims.fetch_add(1);
    return ZelInOutDevice::SetConnection(conn, dev, peer);
  }
  double Value() const {
    std::lock_guard<Mutex> g(mx);
    return value;
  }
  int Writes() const {
    std::lock_guard<Mutex> g(mx);
    return writes;
  }
  void RecordStepsOf(std::thread::id id) {
    std::lock_guard<Mutex> g(mx);
    stepThread = id;
  }
  std::vector<double> StepValues() const {
    std::lock_guard<Mutex> g(mx);
    return stepValues;
  }
  std::atomic<int> claims{0};

 private:
  mutable Mutex mx;
  double value = 0.0;
  int writes = 0;
  std::thread::id stepThread;
  std::vector<double> stepValues;
};

// The measured value: signal 3 is x, signal 6 (raw) x + rawOffset; the
// range is "MinVal"/"MaxVal". Writes to signal 3 are recorded.
class PlantIn : public ZelInputDevice {
 public:
  PlantIn(const char* name, double lo, double hi)
      : ZelInputDevice(name, false, 7, 2), lo(lo), hi(hi) {
    Publish();
  }
  ~PlantIn() override {
    Retire();
  }
  bool Read(int sig, double* v) const override {
    if (sig == 3) return *v = x.load(), true;
    if (sig == 6) return *v = x.load() + rawOffset.load(), true;
    return ZelInputDevice::Read(sig, v);
  }
  bool Write(int sig, double v, uint32_t) override {
    if (sig != 3) return false;
    std::lock_guard<Mutex> g(mx);
    written.push_back(v);
    return true;
  }
  bool GetParam(int par, double* v) const override {
    if (par == 1 || par == 2) return *v = par == 1 ? lo : hi, true;
    return false;
  }
  std::vector<double> Written() const {
    std::lock_guard<Mutex> g(mx);
    return written;
  }
  std::atomic<double> x{0.0};
  std::atomic<double> rawOffset{0.0};

 private:
  const double lo, hi;
  mutable Mutex mx;
  std::vector<double> written;
};

// x[k+1] = a * x[k] + (1 - a) * K * u[k].
struct FirstOrder {
  PlantOut& out;
  PlantIn& in;
  double a;
  double k;
  void Step() { in.x = a * in.x + (1.0 - a) * k * out.Value(); }
};

// Deleter of a regulator made by a test: unregistered, then destroyed.
struct Unregister {
  void operator()(ZelDevice* r) const {
    ZelDevice::Destroy(r);
  }
};

}  // namespace regtest
