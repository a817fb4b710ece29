// Unit numbers are written out in these tables: the number is what the
// shell and QAL peers see, so each one is checked against its text here.
#include "Zel4/Dev/zelunit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

// Converting to std::string makes EXPECT_EQ compare the text itself rather than two pointers, and
// lets gtest print both sides when a case fails.
std::string S(dstr const& d) { return std::string(d.c_str()); }

TEST(ZelUnit, FormatsValuesAsTheUnitShowsThem) {
  struct Case {
    double value;
    ZelUnit unit;
    char const* text;
  } const cases[] = {
      {12.345, 81, "12.35 volt"},
      {1, 84, "on"},
      {0, 84, "off"},
      {0, 200, "false"},
      {-3, 200, "true"},
      {2.6, 9, "3 mV"},           // rounded by adding one half
      {-2.6, 9, "-2 mV"},         // ... then truncated toward zero
      {258, 204, "0x0102"},
      {-1, 204, "0xFFFF"},         // low 16 bits of the truncated value
      {65536 + 0x12, 204, "0x0012"},
      {2e10, 5, "2.000000e+10 rpm"},
      {-2e10, 201, "-2.000000e+10"},
      {7.9, 203, "7 ms"},
      {-7.9, 201, "-7"},
      {12.75, 13, "12 mm/sec"},
      {3.0, 202, "3.000"},
      {1.25, 101, "1.25 'barmin'"},
      {5, 110, "5.0"},             // accumulated unit without a text
      {1.5, 17, "1.50 ?"},         // not a unit
      {1.5, 0, "1.50 ?"},
      // Integers beyond 32 bits stay right on every target.
      {4e9, 201, "4000000000"},
      {-9.5e9, 203, "-9500000000 ms"},
  };
  // The message names the value and the unit, so a failing row can be told apart from the others.
  for (auto const& c : cases)
    EXPECT_EQ(S(UnitFormat(c.value, c.unit)), c.text) << c.value << " in unit " << c.unit;
}

// Converting NaN to an integer type is undefined, so this test only requires that the text
// contains "nan" somewhere.
TEST(ZelUnit, NotANumberInIntegerUnitsIsShownNotConverted) {
  double nan = std::nan("");
  for (ZelUnit u : {9, 13, 201, 203, 204}) {
    std::string t = S(UnitFormat(nan, u));
    EXPECT_NE(t.find("nan"), std::string::npos) << u << ": " << t;
  }
}

// strlen counts bytes, so any text that took more than one byte per character would fail the
// length check.
TEST(ZelUnit, DegreeTextsAreSingleLatin1Bytes) {
  struct Case {
    ZelUnit unit;
    char const* bytes;
    unsigned len;
  } const cases[] = {
      {10, "\xB0\x43", 2},
      {12, "\xB0\x46", 2},
      {16, "\xB0/sec", 5},
      {116, "\xB0", 1},
  };
  for (auto const& c : cases) {
    dstr t = UnitText(c.unit);
    ASSERT_EQ(strlen(t.c_str()), c.len) << c.unit;
    EXPECT_EQ(0, memcmp(t.c_str(), c.bytes, c.len)) << c.unit;
    EXPECT_EQ(static_cast<unsigned char>(t.c_str()[0]), 0xB0u) << c.unit;
  }
  // The literal is split after "\xB0" because C is a hex digit, and "\xB0C" would be read as a
  // single escape.
  dstr shown = UnitFormat(21.04, 10);
  EXPECT_EQ(0, strcmp(shown.c_str(), "21.0 \xB0" "C"));
}

TEST(ZelUnit, TextValidityAndType) {
  struct Case {
    ZelUnit unit;
    char const* text;
    bool valid;
    UnitType type;
  } const cases[] = {
      {17, "?", false, UnitReal},   {99, "?", false, UnitReal},
      {189, "?", false, UnitReal},  {-1, "?", false, UnitReal},
      {205, "?", false, UnitReal},  {1, "bar", true, UnitReal},
      {9, "mV", true, UnitInteger}, {84, "", true, UnitBoolean},
      {88, "uA/sec", true, UnitInteger},
      {181, "'voltsec'", true, UnitReal}, {188, "", true, UnitReal},
      {200, "", true, UnitBoolean}, {204, "", true, UnitInteger},
      {203, "ms", true, UnitInteger},
  };
  // valid and type start at the opposite of the expected values. A row therefore passes only if
  // UnitText actually writes both outputs.
  for (auto const& c : cases) {
    bool valid = !c.valid;
    UnitType type = UnitBoolean;
    if (c.type == UnitBoolean) type = UnitReal;
    dstr t = UnitText(c.unit, &valid, &type);
    EXPECT_STREQ(t.c_str(), c.text) << c.unit;
    EXPECT_EQ(valid, c.valid) << c.unit;
    EXPECT_EQ(type, c.type) << c.unit;
  }
  // Either pointer may be left out.
  EXPECT_STREQ(UnitText(3).c_str(), "ml/min");
  // valid starts true, so reading false afterwards shows the unknown unit 500 cleared it.
  bool valid = true;
  EXPECT_STREQ(UnitText(500, &valid).c_str(), "?");
  EXPECT_FALSE(valid);
}

TEST(ZelUnit, SecUnits) {
  // The loop runs from -1 to 299, which covers numbers on both sides of the known table. IsSecUnit
  // must be true for exactly the seven listed units and false for every other number.
  for (ZelUnit u = -1; u < 300; ++u) {
    bool expect = u == 11 || u == 109 || u == 113 || u == 114 || u == 181 || u == 182 || u == 183;
    EXPECT_EQ(IsSecUnit(u), expect) << u;
  }
}

}  // namespace
