// Table of the units of measure and the display of values in them.
#include "Zel4/Dev/zelunit.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace {

// How the number of a value is written.
enum class Fmt { Real1, Real2, Real3, Int, IntRound, Hex16, OnOff, TrueFalse };

// One row of kUnits: Lookup matches code, UnitText returns text and type, and UnitFormat writes
// the number as fmt says and appends text.
struct UnitEntry {
  ZelUnit code;
  char const* text;
  UnitType type;
  Fmt fmt;
};

// Texts are ISO 8859-1; "\xB0" is the degree sign.
constexpr UnitEntry kUnits[] = {
    {kUnitBar, "bar", UnitReal, Fmt::Real2},
    {kUnitPsi, "psi", UnitReal, Fmt::Real1},
    {kUnitMlPerMin, "ml/min", UnitReal, Fmt::Real1},
    {kUnitNlPerMin, "Nl/min", UnitReal, Fmt::Real1},
    {kUnitRpm, "rpm", UnitReal, Fmt::Real1},
    {kUnitKrpm, "krpm", UnitReal, Fmt::Real2},
    {kUnitKilovolt, "kV", UnitReal, Fmt::Real1},
    {kUnitMicroamp, "uA", UnitReal, Fmt::Real1},
    {kUnitMillivolt, "mV", UnitInteger, Fmt::IntRound},
    {kUnitCelsius, "\xB0" "C", UnitReal, Fmt::Real1},
    {kUnitRadPerSec, "rad/s", UnitReal, Fmt::Real2},
    {kUnitFahrenheit, "\xB0" "F", UnitReal, Fmt::Real1},
    {kUnitMmPerSec, "mm/sec", UnitReal, Fmt::Int},
    {kUnitMlPerSec, "ml/sec", UnitReal, Fmt::Int},
    {kUnitMillibar, "mbar", UnitReal, Fmt::Real1},
    {kUnitDegreePerSec, "\xB0" "/sec", UnitReal, Fmt::Real1},
    {kUnitVolt, "volt", UnitReal, Fmt::Real2},
    {kUnitMilliamp, "mA", UnitReal, Fmt::Real2},
    {kUnitHertz, "hz", UnitReal, Fmt::Real1},
    {kUnitOnOff, "", UnitBoolean, Fmt::OnOff},
    {kUnitPercent, "%", UnitReal, Fmt::Real1},
    {kUnitAmpere, "A", UnitReal, Fmt::Real2},
    {kUnitKilohertz, "kHz", UnitReal, Fmt::Real1},
    {kUnitMicroampPerSec, "uA/sec", UnitInteger, Fmt::Int},
    {kUnitNewtonMetre, "Nm", UnitReal, Fmt::Real2},
    {Accumulated(kUnitBar), "'barmin'", UnitReal, Fmt::Real2},
    {Accumulated(kUnitPsi), "'psimin'", UnitReal, Fmt::Real1},
    {Accumulated(kUnitMlPerMin), "ml", UnitReal, Fmt::Real1},
    {Accumulated(kUnitNlPerMin), "Nl", UnitReal, Fmt::Real1},
    {Accumulated(kUnitRpm), "rev", UnitReal, Fmt::Real1},
    {Accumulated(kUnitKrpm), "krev", UnitReal, Fmt::Real2},
    {Accumulated(kUnitKilovolt), "'kVmin'", UnitReal, Fmt::Real1},
    {Accumulated(kUnitMicroamp), "'uAmpMin'", UnitReal, Fmt::Real1},
    {Accumulated(kUnitMillivolt), "'mVsec'", UnitReal, Fmt::Real1},
    {Accumulated(kUnitCelsius), "", UnitReal, Fmt::Real1},
    {Accumulated(kUnitRadPerSec), "rad", UnitReal, Fmt::Real2},
    {Accumulated(kUnitFahrenheit), "", UnitReal, Fmt::Real1},
    {Accumulated(kUnitMmPerSec), "mm", UnitReal, Fmt::Real1},
    {Accumulated(kUnitMlPerSec), "ml", UnitReal, Fmt::Real1},
    {Accumulated(kUnitMillibar), "'mbarmin'", UnitReal, Fmt::Real1},
    {Accumulated(kUnitDegreePerSec), "\xB0", UnitReal, Fmt::Real1},
    {Accumulated(kUnitVolt), "'voltsec'", UnitReal, Fmt::Real1},
    {Accumulated(kUnitMilliamp), "'mampsec'", UnitReal, Fmt::Real1},
    {Accumulated(kUnitHertz), "pulses", UnitReal, Fmt::Real1},
    {Accumulated(kUnitOnOff), "sec", UnitReal, Fmt::Real1},
    {Accumulated(kUnitPercent), "", UnitReal, Fmt::Real1},
    {Accumulated(kUnitAmpere), "", UnitReal, Fmt::Real1},
    {Accumulated(kUnitKilohertz), "", UnitReal, Fmt::Real1},
    {Accumulated(kUnitMicroampPerSec), "", UnitReal, Fmt::Real1},
    {kUnitBoolean, "", UnitBoolean, Fmt::TrueFalse},
    {kUnitInteger, "", UnitInteger, Fmt::Int},
    {kUnitRealNumber, "", UnitReal, Fmt::Real3},
    {kUnitMs, "ms", UnitInteger, Fmt::Int},
    {kUnitHexWord, "", UnitInteger, Fmt::Hex16},
};

// What a code that is not a unit is shown as.
constexpr UnitEntry kNotAUnit = {kNoUnit, "?", UnitReal, Fmt::Real2};

// Linear scan in table order, so when two rows share a code the first one wins; null for a code no
// row has, which both callers replace with kNotAUnit.
UnitEntry const* Lookup(ZelUnit unit) {
  for (UnitEntry const& e : kUnits)
    if (e.code == unit) return &e;
  return nullptr;
}

// Value truncated toward zero. Values that reach here are within +-1e10,
// which a 64-bit integer holds on every target (a 32-bit long would not).
int64_t Truncate(double v) { return static_cast<int64_t>(v); }

}  // namespace

// *valid is taken from the look-up before the fallback, so an unknown code gives valid false, type
// UnitReal and the text "?"; either out-pointer may be null.
dstr UnitText(ZelUnit unit, bool* valid, UnitType* type) {
  UnitEntry const* e = Lookup(unit);
  if (valid) *valid = e != nullptr;
  if (!e) e = &kNotAUnit;
  if (type) *type = e->type;
  return dstr(e->text);
}

// Chooses the number's text in three steps: magnitude above 1e10 first, for every format, so 2e10
// in psi is "2.000000e+10 psi" and an infinity is written by %.6e too; then NaN in an integer
// format; otherwise the row's fmt. The unit text follows after one blank.
dstr UnitFormat(double value, ZelUnit unit) {
  UnitEntry const* e = Lookup(unit);
  if (!e) e = &kNotAUnit;
  char num[64];
  // NaN fails this test, since any comparison with NaN is false, and falls through to the next
  // branch.
  if (std::fabs(value) > 1e10) {
    snprintf(num, sizeof num, "%.6e", value);
  } else if (std::isnan(value) &&
             (e->fmt == Fmt::Int || e->fmt == Fmt::IntRound || e->fmt == Fmt::Hex16)) {
    // No integer stands for a value that is not a number.
    snprintf(num, sizeof num, "%f", value);
  } else {
    switch (e->fmt) {
      case Fmt::Real1: snprintf(num, sizeof num, "%.1f", value); break;
      case Fmt::Real2: snprintf(num, sizeof num, "%.2f", value); break;
      case Fmt::Real3: snprintf(num, sizeof num, "%.3f", value); break;
      // Truncates toward zero: 2.9 mm/sec is "2 mm/sec", -2.9 is "-2 mm/sec".
      case Fmt::Int: snprintf(num, sizeof num, "%" PRId64, Truncate(value)); break;
      // Adds 0.5 before truncating: 2.5 mV is "3 mV" and 2.4 is "2 mV", while -2.6 becomes -2.1
      // and then "-2 mV".
      case Fmt::IntRound: snprintf(num, sizeof num, "%" PRId64, Truncate(value + 0.5)); break;
      case Fmt::Hex16:
        // Keeps the low 16 bits of the truncated value, always four hex digits: 65537.0 is
        // "0x0001" and -1 is "0xFFFF" through the unsigned conversion.
        snprintf(num, sizeof num, "0x%04X",
                 static_cast<unsigned>(static_cast<uint64_t>(Truncate(value)) & 0xFFFFu));
        break;
      // Any nonzero value is "on", including NaN, whose comparison with 0 is unequal.
      case Fmt::OnOff: snprintf(num, sizeof num, "%s", value != 0 ? "on" : "off"); break;
      case Fmt::TrueFalse: snprintf(num, sizeof num, "%s", value != 0 ? "true" : "false"); break;
    }
  }
  // Units with an empty text, such as kUnitInteger or kUnitBoolean, return the bare number with no
  // trailing blank: 7 as an integer is "7", while 1.234 bar is "1.23 bar".
  if (e->text[0] == 0) return dstr(num);
  char out[96];
  snprintf(out, sizeof out, "%s %s", num, e->text);
  return dstr(out);
}

bool IsSecUnit(ZelUnit unit) {
  switch (unit) {
    case kUnitRadPerSec:
    case Accumulated(kUnitMillivolt):
    case Accumulated(kUnitMmPerSec):
    case Accumulated(kUnitMlPerSec):
    case Accumulated(kUnitVolt):
    case Accumulated(kUnitMilliamp):
    case Accumulated(kUnitHertz):
      return true;
    // Every other code, including one with no row in kUnits, is false.
    default:
      return false;
  }
}

// Answers from its own list, not from the rows' type: kUnitMillivolt is UnitInteger in kUnits yet
// gives false here, so a change of a unit's kind may need both places.
bool UnitIsWhole(ZelUnit unit) {
  return unit == kUnitOnOff || unit == kUnitBoolean || unit == kUnitInteger || unit == kUnitMs ||
         unit == kUnitHexWord;
}
