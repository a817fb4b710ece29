// Checks a device's published signals and parameters against the lists the
// main computer and the maintenance tools are written against: number, name,
// unit, default and range, as a peer asks for them (SignalName, SignalUnit,
// ParamName, ParamUnit, DefParam), whatever the class keeps them in.
//
// Each family's file lists its classes' published signals and parameters,
// copied from the published lists (not from the code), and runs them
// through ExpectSignals / ExpectParams on a device made in a plain set-up.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Zel4/Dev/zeldevice.h"

namespace devtables {

// Devices are retired (out of the registry and their lists) before they go.
struct Unlist {
  void operator()(ZelDevice* dev) const {
    ZelDevice::Destroy(dev);
  }
};
template <class T>
using Owned = std::unique_ptr<T, Unlist>;

struct Signal {
  int num;
  const char* name;
  ZelUnit unit;
};

// A parameter without a definition (DefParam false) has hasDef false.
struct Param {
  int num;
  const char* name;
  ZelUnit unit;
  bool hasDef;
  double def;
  double min;
  double max;
};

inline void ExpectSignals(const ZelDevice& dev, std::initializer_list<Signal> signals) {
  for (const Signal& s : signals) {
    SCOPED_TRACE(std::string(dev.Name()) + " signal " + std::to_string(s.num));
    EXPECT_STREQ(dev.SignalName(s.num), s.name);
    EXPECT_EQ(dev.SignalUnit(s.num), s.unit);
    EXPECT_EQ(const_cast<ZelDevice&>(dev).SignalNumber(s.name), s.num);
  }
}

inline void ExpectParams(const ZelDevice& dev, std::initializer_list<Param> params) {
  for (const Param& p : params) {
    SCOPED_TRACE(std::string(dev.Name()) + " parameter " + std::to_string(p.num));
    EXPECT_STREQ(dev.ParamName(p.num), p.name);
    EXPECT_EQ(dev.ParamUnit(p.num), p.unit);
    double def = NAN, min = NAN, max = NAN;
    ASSERT_EQ(dev.DefParam(p.num, &def, &min, &max), p.hasDef);
    if (!p.hasDef) continue;
    EXPECT_DOUBLE_EQ(def, p.def);
    EXPECT_DOUBLE_EQ(min, p.min);
    EXPECT_DOUBLE_EQ(max, p.max);
  }
}

// Values to write to a number: the ends and the default of its range where
// they are plain numbers, else 0 and 1.
inline std::vector<double> RowTrials(const ZelDevice& dev, int par) {
  double def = 0.0, min = 0.0, max = 0.0;
  std::vector<double> out;
  if (par > 0 && dev.DefParam(par, &def, &min, &max)) {
    for (double v : {max, min, def})
      if (std::fabs(v) < 1e9) out.push_back(v);
  }
  if (out.empty()) out = {1.0, 0.0};
  return out;
}

// The rules every class's rows keep, checked on a device as a peer uses it:
// - a number appears once in each table of the chain;
// - a signal or parameter whose row does not give Write refuses a write;
// - a writable parameter that reads, and a writable signal whose row carries
//   a setter (not a command), read back what a taken write gave them.
// Parameters listed in stepped hold their value in steps (a time counted in
// check periods): what they read back, written again, reads back the same.
// Writes go to the device itself: make it on a fixture of its own.
inline void ExpectRowRules(ZelDevice& dev, std::initializer_list<int> stepped = {}) {
  SCOPED_TRACE(std::string("rows of ") + dev.Name());
  std::set<int> sigs, pars;
  for (const ZelDeviceTables* t = &dev.Tables(); t != nullptr; t = t->base) {
    std::set<int> here;
    for (const ZelSignalSpec& s : t->signals) {
      EXPECT_TRUE(here.insert(s.num).second) << "signal " << s.num << " twice in one table";
      sigs.insert(s.num);
    }
    here.clear();
    for (const ZelParamSpec& p : t->params) {
      EXPECT_TRUE(here.insert(p.num).second) << "parameter " << p.num << " twice in one table";
      pars.insert(p.num);
    }
  }
  const ZelDeviceTables& t = dev.Tables();
  for (int sig : sigs) {
    SCOPED_TRACE("signal " + std::to_string(sig));
    const ZelSignalSpec* row = t.FindSignal(sig);
    if (!ZelWritable(row->access)) {
      for (double v : {1.0, 0.0}) EXPECT_FALSE(dev.Write(sig, v, 0)) << "read-only signal took " << v;
      continue;
    }
    if (ZelIsCommand(row->access) || t.FindSignalSetter(sig) == nullptr || !ZelReadable(row->access)) continue;
    for (double v : {1.0, 0.0}) {
      if (!dev.Write(sig, v, 0)) continue;
      double got = NAN;
      EXPECT_TRUE(dev.Read(sig, &got));
      EXPECT_EQ(got, v);
    }
  }
  for (int par : pars) {
    SCOPED_TRACE("parameter " + std::to_string(par));
    const ZelParamSpec* row = t.FindParam(par);
    const std::vector<double> trials = RowTrials(dev, par);
    if (!ZelWritable(row->access)) {
      for (double v : trials) EXPECT_FALSE(dev.SetParam(par, v)) << "read-only parameter took " << v;
      continue;
    }
    if (ZelIsCommand(row->access)) continue;
    const bool steps = std::find(stepped.begin(), stepped.end(), par) != stepped.end();
    for (double v : trials) {
      if (!dev.SetParam(par, v)) continue;
      double got = NAN;
      if (!dev.GetParam(par, &got)) continue;  // a number that does not read
      if (steps) {
        const double first = got;
        EXPECT_TRUE(dev.SetParam(par, first));
        EXPECT_TRUE(dev.GetParam(par, &got));
        EXPECT_EQ(got, first);
      } else {
        EXPECT_EQ(got, v);
      }
    }
  }
}

}  // namespace devtables
