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

#include <cmath>
#include <initializer_list>
#include <string>

#include "Zel4/Dev/zeldevice.h"

namespace devtables {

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

}  // namespace devtables
