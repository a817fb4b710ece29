// Numbers typed by a person, taken as typed or not at all.
//
// A whole number is written in C notation: decimal, "0x" hexadecimal or a
// leading "0" octal, with an optional sign, and nothing before or after it.
// A real number is decimal or hexadecimal floating-point text as strtod
// reads it in the "C" locale, finite, also with nothing before or after it
// ("3,5", "4.5V", "inf", "nan" and " 4" are no numbers).
#pragma once

#include <cstdint>

enum class NumWord {
  Ok,
  Missing,      // no word at all (null or empty)
  NotNumber,    // the word is not a number of the kind asked for
  OutOfRange,   // a number, but outside the limits asked for
};

// Reads a whole number in C notation within min and max (both included).
// *value is set only when the result is Ok.
NumWord ParseWhole(char const* word, int64_t min, int64_t max, int64_t* value);

// Reads a finite real number within min and max (both included). *value is
// set only when the result is Ok; "-0" gives 0.
NumWord ParseReal(char const* word, double min, double max, double* value);
