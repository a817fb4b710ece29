// Units of measure of device signals and parameters: the unit code, its text
// (ISO 8859-1; the degree sign is the single byte 0xB0) and the display text
// of a value in that unit.
#pragma once

#include "Zel4/Dev/zelcodes.h"
#include "lib/core/lang/dstr.h"

// The unit codes (ZelUnit) and their names are in zelcodes.h.

// How a value of a unit is shown.
enum UnitType { UnitReal = 0, UnitInteger = 1, UnitBoolean = 2 };

// Text of a unit ("" when the unit has none, "?" when the code is not a
// unit). *valid (when given) is false for a code that is not a unit; *type
// (when given) receives the display kind.
dstr UnitText(ZelUnit unit, bool* valid = nullptr, UnitType* type = nullptr);

// Display text of a value: the number in the unit's format, then a blank and
// the unit's text when it has one. Values beyond +-1e10 are shown "%.6e".
dstr UnitFormat(double value, ZelUnit unit);

// True for the units that are integrals over time of another unit (rad,
// 'mVsec', mm, ml, 'voltsec', 'mampsec', pulses).
bool IsSecUnit(ZelUnit unit);

// True for the units whose values are whole numbers (on/off, true/false,
// counts, milliseconds, hexadecimal words): what an operator types for
// them is read as a whole number, for every other unit as a real number.
bool UnitIsWhole(ZelUnit unit);
