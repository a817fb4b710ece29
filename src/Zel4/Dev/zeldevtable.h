// What a device class says about its signals and parameters, as data: one
// table of signals and one of parameters per class, chained to the tables of
// the class it derives from. ZelDevice answers SignalName, SignalUnit,
// ParamName, ParamUnit, DefParam and the range check from the chain (the
// first entry of a number, most-derived class first, holds), so a class
// keeps only its behaviour (Read, Write, GetParam, SetParam) and, for the
// entries marked as worked out at run time, an override that answers those
// numbers and passes every other one to its base.
//
// A class publishes its tables with two members:
//
//   static const ZelDeviceTables& ClassTables();   // chained to Base::ClassTables()
//   const ZelDeviceTables& Tables() const override { return ClassTables(); }
//
// and defines ClassTables() in its source file with a function-local static,
// so a chain never depends on the order in which static objects are built:
//
//   const ZelDeviceTables& PeakDetect::ClassTables() {
//     static const ZelDeviceTables tables{kSignals, kParams, &ZelHwInputDevice::ClassTables()};
//     return tables;
//   }
#pragma once

#include <cstdint>
#include <span>

#include "Zel4/Dev/zelcodes.h"

// Numbers every device shares.
constexpr int kSigEnable = 1;     // "Enable"
constexpr int kSigConnect = 2;    // "Connect"
constexpr int kSigValue = 3;      // "Value": the device's value
constexpr int kSigValueAlias = 100;  // reads as signal 3
constexpr int kParMinVal = 1;     // "MinVal": lowest value
constexpr int kParMaxVal = 2;     // "MaxVal": highest value

// Units worked out at run time.
// The unit of the device's own signal 3 (the usual unit of a limit).
constexpr ZelUnit kUnitOfValue = -1;
// Answered by the class's SignalUnit/ParamUnit override (e.g. the unit of a
// connected device); the table's chain answers kNoUnit for it.
constexpr ZelUnit kUnitByRule = -2;

// Name worked out at run time (e.g. "Input%u"): the class's SignalName or
// ParamName override answers; the chain answers "- undef -".
constexpr const char* kNameByRule = nullptr;

// What a peer may do with a signal. Informative for readers of the table
// (the shell's listings, the check against the published signal lists):
// Write remains the one that accepts or refuses a value.
enum class ZelAccess : uint8_t { None = 0, Read = 1, Write = 2, ReadWrite = 3 };

struct ZelSignalSpec {
  int num;
  const char* name;
  ZelUnit unit;
  ZelAccess access;
};

// How a parameter's default and range are known.
enum class ZelRange : uint8_t {
  Fixed,   // def, min, max of the entry
  ByRule,  // worked out by the class's DefParam override
  None,    // no definition: DefParam false, so a range-tested write refuses it
};

struct ZelParamSpec {
  int num;
  const char* name;
  ZelUnit unit;
  double def;
  double min;
  double max;
  ZelRange range = ZelRange::Fixed;
};

struct ZelDeviceTables {
  std::span<const ZelSignalSpec> signals;
  std::span<const ZelParamSpec> params;
  const ZelDeviceTables* base = nullptr;  // the tables of the base class

  // The first entry of the number along the chain, or null.
  const ZelSignalSpec* FindSignal(int sig) const;
  const ZelParamSpec* FindParam(int par) const;
};
