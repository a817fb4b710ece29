// Numbers typed by a person: whole numbers in C notation and finite reals,
// each taken whole or not at all.
#include "lib/core/lang/numword.h"

#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>

namespace {

// Every word is parsed against the limits -1000 to 1000: "010" is octal 8, "08" fails because 8 is
// no octal digit, and a value past the limits or past int64_t (the 20-digit case) gives OutOfRange
// rather than NotNumber.
TEST(NumWord, WholeNumbersInCNotation) {
  struct Case {
    const char* word;
    NumWord want;
    int64_t value;
  };
  const Case cases[] = {
      {"0", NumWord::Ok, 0},          {"42", NumWord::Ok, 42},        {"-7", NumWord::Ok, -7},
      {"+7", NumWord::Ok, 7},         {"0x1F", NumWord::Ok, 31},      {"0X1f", NumWord::Ok, 31},
      {"010", NumWord::Ok, 8},        {"-0x10", NumWord::Ok, -16},    {"1000", NumWord::Ok, 1000},
      {nullptr, NumWord::Missing, 0}, {"", NumWord::Missing, 0},      {"abc", NumWord::NotNumber, 0},
      {"3,5", NumWord::NotNumber, 0}, {"3.5", NumWord::NotNumber, 0}, {"4x", NumWord::NotNumber, 0},
      {"08", NumWord::NotNumber, 0},  {"0x", NumWord::NotNumber, 0},  {" 4", NumWord::NotNumber, 0},
      {"4 ", NumWord::NotNumber, 0},  {"-", NumWord::NotNumber, 0},   {"+-1", NumWord::NotNumber, 0},
      {"1e3", NumWord::NotNumber, 0}, {"1001", NumWord::OutOfRange, 0}, {"-1001", NumWord::OutOfRange, 0},
      {"99999999999999999999", NumWord::OutOfRange, 0},
  };
  for (const Case& c : cases) {
    // The sentinel -12345 shows whether the parser wrote the output on failure; it must stay
    // untouched unless the result is Ok.
    int64_t v = -12345;
    EXPECT_EQ(ParseWhole(c.word, -1000, 1000, &v), c.want) << (c.word ? c.word : "(null)");
    EXPECT_EQ(v, c.want == NumWord::Ok ? c.value : -12345) << (c.word ? c.word : "(null)");
  }
}

// Reals take hex ("0x10" is 16) and exponents, reject "inf" and "nan" and any trailing or leading
// byte; underflow such as "1e-400" is Ok and gives 0, while overflow "1e999" is OutOfRange, as is
// a value past the limits.
TEST(NumWord, RealNumbersFiniteAndWhole) {
  struct Case {
    const char* word;
    NumWord want;
    double value;
  };
  const Case cases[] = {
      {"4.5", NumWord::Ok, 4.5},        {"-0.25", NumWord::Ok, -0.25},   {".5", NumWord::Ok, 0.5},
      {"+2", NumWord::Ok, 2.0},         {"1e2", NumWord::Ok, 100.0},     {"0x10", NumWord::Ok, 16.0},
      {"1e-400", NumWord::Ok, 0.0},     {"", NumWord::Missing, 0},       {"abc", NumWord::NotNumber, 0},
      {"3,5", NumWord::NotNumber, 0},   {"4.5V", NumWord::NotNumber, 0}, {"inf", NumWord::NotNumber, 0},
      {"-nan", NumWord::NotNumber, 0},  {" 1", NumWord::NotNumber, 0},   {".", NumWord::NotNumber, 0},
      {"1e999", NumWord::OutOfRange, 0}, {"1001", NumWord::OutOfRange, 0}, {"-1000.5", NumWord::OutOfRange, 0},
  };
  for (const Case& c : cases) {
    double v = -12345.0;
    EXPECT_EQ(ParseReal(c.word, -1000.0, 1000.0, &v), c.want) << c.word;
    // The tolerance 1e-300 makes the check exact for these values while still allowing the
    // underflowed case to land on zero.
    if (c.want == NumWord::Ok)
      EXPECT_NEAR(v, c.value, 1e-300) << c.word;
    else
      EXPECT_EQ(v, -12345.0) << c.word;
  }
  // Zero has no sign: a listing or a dump of what "-0" set shows 0.
  for (const char* zero : {"-0", "-0.0", "-0e5", "-1e-400"}) {
    double v = 1.0;
    ASSERT_EQ(ParseReal(zero, -1000.0, 1000.0, &v), NumWord::Ok) << zero;
    // signbit tells -0.0 from 0.0, which compare equal, so an equality test could not see a
    // negative zero slip through.
    EXPECT_FALSE(std::signbit(v)) << zero;
  }
}

}  // namespace
