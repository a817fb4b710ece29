// Named codes of the device domain: the event-log module and event codes the
// domain posts, and the units of measure of device signals and parameters.
// The numbers are an interface to the main computer (which holds the event
// texts) and to the shell and QAL peers (which show the units): code and
// tests use the names, never the bare numbers.
#pragma once

#include <cstdint>

#include "lib/core/cfg/cfgcodes.h"

// ------------------------------------------------------------------ events

// Module number of every event the domain posts to the event log: the
// module of the configuration engine's events as well.
constexpr int kZelElogModule = kCfgElogModule;

namespace zelevent {

// The domain's event codes lie in this range.
constexpr int kFirst = 3200;
constexpr int kLast = 3271;

// Events about one device (and one of its signals); the event carries the
// device path as its one text.
enum QuickEvent : int {
  TrigOvertaken = 3200,        // a timed write overtakes a pending trigger
  AccessRefused = 3201,        // access refused by a device without access test
  OnOffDisabled = 3202,        // output written while disabled, or an on/off output disabled while on
  SelfBlocked = 3203,          // a device blocks itself (device, signal)
  BlockNoDevice = 3204,        // a blocking connection has no device
  FlagBlocked = 3205,          // a named flag blocks the output (device, flag signal)
  OwnedByOther = 3206,         // an output is owned by another device
  StatusFault1 = 3207,         // 3207 to 3210: device status faults (device, signal)
  StatusFault2 = 3208,
  StatusFault3 = 3209,
  StatusFault4 = 3210,
  CompHighLimit = 3211,        // regulator output at/above compensation or warning high limit
  CompLowLimit = 3212,         // regulator output at/below compensation or warning low limit
  PotLife = 3213,              // pot-life alarm
  ClipMax = 3214,              // value clipped at the maximum / refused by a positive limit
  ClipMin = 3215,              // value clipped at the minimum / refused by a negative limit
  FeedbackAgainst = 3216,      // feedback transition against the pending trigger
  FeedbackUnexpected = 3217,   // feedback transition without a pending trigger
  NoFeedbackOn = 3218,         // no feedback within 500 ms of a trigger to non-zero
  NoFeedbackOff = 3219,        // no feedback within 500 ms of a trigger to zero
  SupervisedMissing = 3220,    // supervised value missing or far below its range
  OutputAtMax = 3221,          // regulator output at/above the output maximum
  OutputAtMin = 3222,          // regulator output at/below the output minimum
  InterlockRefused = 3223,     // interlock refuses access
  ApplicatorRefused = 3224,    // applicator write refused
  DriveStopped = 3225,         // a servo drive switched itself off or reports a fault (device, flag signal)
  AxisRefused = 3226,          // axis write refused
};

// Events with typed arguments (letters as for the event log: 's' text,
// 'd' or 'i' int, 'f' double).
enum SlowEvent : int {
  NodeState = 3250,            // "s"   network node or unit connection state
  CurveCreated = 3251,         // "sd"  new curve of a device (name, curve number)
  CurvePoints = 3253,          // "sd"  point count of a device's curves changed
  DriveFault = 3254,           // "si"
  SequenceFault = 3256,        // "s"   instruction sequence fault
  UnitSupervision = 3258,      // "is"
  FileOpenFailed = 3259,       // "s"   a data file could not be opened
  FileEntryIgnored = 3260,     // "ss"
  FileLineWrong = 3261,        // "sds" file, line, reason
  PressureCanError = 3263,     // "ssi"
  PressureUnitError = 3264,    // "ss"
  SpiLoopReset = 3265,         // "sis"
  SpiLoopStarted = 3266,       // "si"
  IndexOutside = 3267,         // "sd"
  BrushTableFault = 3268,      // "sd"
  BrushValueFault = 3269,      // "sdd"
  ParamReloadFailed = 3270,    // ""    parameters not reloaded: a node's start-up failed or the reload failed
  ParamReloaded = 3271,        // ""    parameters reloaded after a node came back online
};

}  // namespace zelevent

// ------------------------------------------------------------------ units

// Unit code of a signal or parameter: 1 to 99 physical units, 101 to 188
// their accumulated (time integral) forms (Accumulated(unit)), 200 to 204
// plain kinds. Any other number is not a unit. The texts and display formats
// are in the unit table (zelunit.h).
using ZelUnit = int32_t;

// Not a unit: what the base device reports for signals that have none.
constexpr ZelUnit kNoUnit = 0;

// Physical units.
constexpr ZelUnit kUnitBar = 1;
constexpr ZelUnit kUnitPsi = 2;
constexpr ZelUnit kUnitMlPerMin = 3;
constexpr ZelUnit kUnitNlPerMin = 4;
constexpr ZelUnit kUnitRpm = 5;
constexpr ZelUnit kUnitKrpm = 6;
constexpr ZelUnit kUnitKilovolt = 7;
constexpr ZelUnit kUnitMicroamp = 8;
constexpr ZelUnit kUnitMillivolt = 9;
constexpr ZelUnit kUnitCelsius = 10;
constexpr ZelUnit kUnitRadPerSec = 11;
constexpr ZelUnit kUnitFahrenheit = 12;
constexpr ZelUnit kUnitMmPerSec = 13;
constexpr ZelUnit kUnitMlPerSec = 14;
constexpr ZelUnit kUnitMillibar = 15;
constexpr ZelUnit kUnitDegreePerSec = 16;
constexpr ZelUnit kUnitVolt = 81;
constexpr ZelUnit kUnitMilliamp = 82;
constexpr ZelUnit kUnitHertz = 83;
constexpr ZelUnit kUnitOnOff = 84;
constexpr ZelUnit kUnitPercent = 85;
constexpr ZelUnit kUnitAmpere = 86;
constexpr ZelUnit kUnitKilohertz = 87;
constexpr ZelUnit kUnitMicroampPerSec = 88;
constexpr ZelUnit kUnitNewtonMetre = 89;

// A device's accumulating signal reports the unit of its value plus this
// offset, e.g. kUnitVolt gives 181 "'voltsec'".
constexpr ZelUnit kUnitAccumulatedOffset = 100;
constexpr ZelUnit Accumulated(ZelUnit unit) { return unit + kUnitAccumulatedOffset; }

// Plain kinds.
constexpr ZelUnit kUnitBoolean = 200;
constexpr ZelUnit kUnitInteger = 201;
constexpr ZelUnit kUnitRealNumber = 202;
constexpr ZelUnit kUnitMs = 203;
constexpr ZelUnit kUnitHexWord = 204;
