// Table of the units of measure and the display of values in them.
#include "Zel4/Dev/zelunit.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace {

// How the number of a value is written.
enum class Fmt { Real1, Real2, Real3, Int, IntRound, Hex16, OnOff, TrueFalse };

struct UnitEntry {
  ZelUnit code;
  char const* text;
  UnitType type;
  Fmt fmt;
};

// Texts are ISO 8859-1; "\xB0" is the degree sign.
constexpr UnitEntry kUnits[] = {
    {1, "bar", UnitReal, Fmt::Real2},
    {2, "psi", UnitReal, Fmt::Real1},
    {3, "ml/min", UnitReal, Fmt::Real1},
    {4, "Nl/min", UnitReal, Fmt::Real1},
    {5, "rpm", UnitReal, Fmt::Real1},
    {6, "krpm", UnitReal, Fmt::Real2},
    {7, "kV", UnitReal, Fmt::Real1},
    {8, "uA", UnitReal, Fmt::Real1},
    {9, "mV", UnitInteger, Fmt::IntRound},
    {10, "\xB0" "C", UnitReal, Fmt::Real1},
    {11, "rad/s", UnitReal, Fmt::Real2},
    {12, "\xB0" "F", UnitReal, Fmt::Real1},
    {13, "mm/sec", UnitReal, Fmt::Int},
    {14, "ml/sec", UnitReal, Fmt::Int},
    {15, "mbar", UnitReal, Fmt::Real1},
    {16, "\xB0" "/sec", UnitReal, Fmt::Real1},
    {81, "volt", UnitReal, Fmt::Real2},
    {82, "mA", UnitReal, Fmt::Real2},
    {83, "hz", UnitReal, Fmt::Real1},
    {84, "", UnitBoolean, Fmt::OnOff},
    {85, "%", UnitReal, Fmt::Real1},
    {86, "A", UnitReal, Fmt::Real2},
    {87, "kHz", UnitReal, Fmt::Real1},
    {88, "uA/sec", UnitInteger, Fmt::Int},
    {89, "Nm", UnitReal, Fmt::Real2},
    {101, "'barmin'", UnitReal, Fmt::Real2},
    {102, "'psimin'", UnitReal, Fmt::Real1},
    {103, "ml", UnitReal, Fmt::Real1},
    {104, "Nl", UnitReal, Fmt::Real1},
    {105, "rev", UnitReal, Fmt::Real1},
    {106, "krev", UnitReal, Fmt::Real2},
    {107, "'kVmin'", UnitReal, Fmt::Real1},
    {108, "'uAmpMin'", UnitReal, Fmt::Real1},
    {109, "'mVsec'", UnitReal, Fmt::Real1},
    {110, "", UnitReal, Fmt::Real1},
    {111, "rad", UnitReal, Fmt::Real2},
    {112, "", UnitReal, Fmt::Real1},
    {113, "mm", UnitReal, Fmt::Real1},
    {114, "ml", UnitReal, Fmt::Real1},
    {115, "'mbarmin'", UnitReal, Fmt::Real1},
    {116, "\xB0", UnitReal, Fmt::Real1},
    {181, "'voltsec'", UnitReal, Fmt::Real1},
    {182, "'mampsec'", UnitReal, Fmt::Real1},
    {183, "pulses", UnitReal, Fmt::Real1},
    {184, "sec", UnitReal, Fmt::Real1},
    {185, "", UnitReal, Fmt::Real1},
    {186, "", UnitReal, Fmt::Real1},
    {187, "", UnitReal, Fmt::Real1},
    {188, "", UnitReal, Fmt::Real1},
    {200, "", UnitBoolean, Fmt::TrueFalse},
    {201, "", UnitInteger, Fmt::Int},
    {202, "", UnitReal, Fmt::Real3},
    {203, "ms", UnitInteger, Fmt::Int},
    {204, "", UnitInteger, Fmt::Hex16},
};

// What a code that is not a unit is shown as.
constexpr UnitEntry kNotAUnit = {0, "?", UnitReal, Fmt::Real2};

UnitEntry const* Lookup(ZelUnit unit) {
  for (UnitEntry const& e : kUnits)
    if (e.code == unit) return &e;
  return nullptr;
}

// Value truncated toward zero. Values that reach here are within +-1e10,
// which a 64-bit integer holds on every target (a 32-bit long would not).
int64_t Truncate(double v) { return static_cast<int64_t>(v); }

}  // namespace

dstr UnitText(ZelUnit unit, bool* valid, UnitType* type) {
  UnitEntry const* e = Lookup(unit);
  if (valid) *valid = e != nullptr;
  if (!e) e = &kNotAUnit;
  if (type) *type = e->type;
  return dstr(e->text);
}

dstr UnitFormat(double value, ZelUnit unit) {
  UnitEntry const* e = Lookup(unit);
  if (!e) e = &kNotAUnit;
  char num[64];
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
      case Fmt::Int: snprintf(num, sizeof num, "%" PRId64, Truncate(value)); break;
      case Fmt::IntRound: snprintf(num, sizeof num, "%" PRId64, Truncate(value + 0.5)); break;
      case Fmt::Hex16:
        snprintf(num, sizeof num, "0x%04X",
                 static_cast<unsigned>(static_cast<uint64_t>(Truncate(value)) & 0xFFFFu));
        break;
      case Fmt::OnOff: snprintf(num, sizeof num, "%s", value != 0 ? "on" : "off"); break;
      case Fmt::TrueFalse: snprintf(num, sizeof num, "%s", value != 0 ? "true" : "false"); break;
    }
  }
  if (e->text[0] == 0) return dstr(num);
  char out[96];
  snprintf(out, sizeof out, "%s %s", num, e->text);
  return dstr(out);
}

bool IsSecUnit(ZelUnit unit) {
  switch (unit) {
    case 11: case 109: case 113: case 114: case 181: case 182: case 183:
      return true;
    default:
      return false;
  }
}
