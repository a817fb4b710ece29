// One configurable device for tests: signals and parameters described by
// tables (name, unit, readable, value; parameters also a default and a
// range), names of further signals, connections by number, and a record of
// the writes it takes. Signals and parameters without a description answer
// as the base does (names "- undef -", no value); writes to any signal up to
// the last one are taken and recorded unless refused. With takesSetPoint a
// direct or timed write (DirectWrite, TrigWrite) is a write of signal 3, as
// a device with a set point takes it; without, they do what the base's do.
//
// It registers under its name like a configured device once made (or not
// at all with Registration::None, for a device that only serves as a
// connection's peer) and leaves the registry when destroyed.
//
// Threads: writes may come from any thread (a regulator or task thread
// writing while the test reads them); the tables, names and connections are
// set up by the test's thread before the device is used.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "Zel4/Dev/zeldevice.h"
#include "Zel4/Dev/zeloutput.h"
#include "Zel4/Dev/zelunit.h"
#include "OS/locks.h"

namespace zeltest {

class FakeDevice : public ZelDevice {
 public:
  struct Sig {
    const char* name;
    int unit = kNoUnit;
    bool readable = true;
    double value = 0.0;
  };
  struct Par {
    const char* name;
    int unit = kUnitInteger;
    bool readable = true;
    double value = 0.0;
    bool ranged = false;
    double def = 0.0, lo = 0.0, hi = 0.0;
  };
  struct Conn {
    ZelDevice* dev;
    const char* name;
    int peer = 0;
  };
  struct Written {
    int sig;
    double value;
    uint32_t time;
  };
  enum class Registration { Now, None };

  // A device with the described signals and parameters, their counts the
  // table sizes.
  explicit FakeDevice(const char* name, std::vector<Sig> sigs = {}, std::vector<Par> pars = {},
                      bool fixed = false, Registration reg = Registration::Now)
      : ZelDevice(dstr(name), fixed, static_cast<int>(sigs.size()),
                  static_cast<int>(pars.size())),
        sigs(std::move(sigs)),
        pars(std::move(pars)),
        registered(reg != Registration::None) {
    if (registered) Publish();
  }
  // A device with lastSignal signals and lastParam parameters, none of them
  // described.
  FakeDevice(const char* name, int lastSignal, int lastParam, bool fixed = false,
             Registration reg = Registration::Now)
      : ZelDevice(dstr(name), fixed, lastSignal, lastParam),
        registered(reg != Registration::None) {
    if (registered) Publish();
  }
  ~FakeDevice() override {
    if (!registered) return;
    Withdraw();
    Retire();
  }

  const char* SignalName(int s) const override {
    if (S(s) && S(s)->name) return S(s)->name;
    auto it = signalNames.find(s);
    return it != signalNames.end() ? it->second : ZelDevice::SignalName(s);
  }
  int SignalUnit(int s) const override { return S(s) ? S(s)->unit : ZelDevice::SignalUnit(s); }
  bool Read(int s, double* v) const override {
    if (!S(s) || !S(s)->readable) return false;
    *v = S(s)->value;
    return true;
  }
  bool Write(int s, double v, uint32_t time) override {
    if (s < 1 || s > SignalLast() || refuseWrites) return false;
    std::lock_guard<Mutex> g(mx);
    writes.push_back({s, v, time});
    return true;
  }
  void DirectWrite(double v) override {
    if (!takesSetPoint) return ZelDevice::DirectWrite(v);
    if (!Write(3, v, 0)) ZelClampNote::RecordRefusal(this, "refused");
  }
  bool TrigWrite(double v, uint32_t time) override {
    return takesSetPoint ? Write(3, v, time) : ZelDevice::TrigWrite(v, time);
  }
  const char* ParamName(int p) const override {
    return P(p) && P(p)->name ? P(p)->name : ZelDevice::ParamName(p);
  }
  int ParamUnit(int p) const override { return P(p) ? P(p)->unit : ZelDevice::ParamUnit(p); }
  bool GetParam(int p, double* v) const override {
    if (!P(p) || !P(p)->readable) return false;
    *v = P(p)->value;
    return true;
  }
  bool DefParam(int p, double* def, double* lo, double* hi) const override {
    if (!P(p) || !P(p)->ranged) return false;
    *def = P(p)->def;
    *lo = P(p)->lo;
    *hi = P(p)->hi;
    return true;
  }
  ZelDevice* GetConnection(int c, const char** name, int* peer) override {
    auto it = conns.find(c);
    if (it == conns.end()) return ZelDevice::GetConnection(c, name, peer);
    if (name) *name = it->second.name;
    if (peer) *peer = it->second.peer;
    return it->second.dev;
  }

  // The writes taken so far, oldest first.
  std::vector<Written> Writes() const {
    std::lock_guard<Mutex> g(mx);
    return writes;
  }
  // The writes taken so far, forgotten by the device.
  std::vector<Written> Take() {
    std::lock_guard<Mutex> g(mx);
    std::vector<Written> w;
    w.swap(writes);
    return w;
  }
  // Only the values of Take().
  std::vector<double> TakeValues() {
    std::vector<double> v;
    for (const Written& w : Take()) v.push_back(w.value);
    return v;
  }

  std::vector<Sig> sigs;  // signal n is sigs[n - 1]
  std::vector<Par> pars;  // parameter n is pars[n - 1]
  // Names of signals that are not described otherwise (they read nothing).
  std::map<int, const char*> signalNames;
  std::map<int, Conn> conns;
  std::atomic<bool> refuseWrites{false};
  std::atomic<bool> takesSetPoint{false};

 private:
  const Sig* S(int s) const { return s >= 1 && s <= static_cast<int>(sigs.size()) ? &sigs[s - 1] : nullptr; }
  const Par* P(int p) const { return p >= 1 && p <= static_cast<int>(pars.size()) ? &pars[p - 1] : nullptr; }

  const bool registered;
  mutable Mutex mx;
  std::vector<Written> writes;
};

}  // namespace zeltest
