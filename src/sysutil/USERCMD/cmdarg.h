// Numbers that an operator types as command arguments. Every command reads
// its number words through these: a word is taken as typed or refused with
// a message that names it, and a command that refuses a word changes
// nothing.
//
// Whole numbers are written in C notation (decimal, "0x" hexadecimal, a
// leading "0" octal, an optional sign); real numbers as decimal or
// hexadecimal floating-point text, finite. See lib/core/lang/numword.h.
#pragma once

#include <cstdint>
#include <cstdio>
#include <limits>

#include "lib/core/lang/numword.h"

namespace cmdarg {

// Reads a whole number within min and max (both included). When the word is
// missing, not a whole number or out of range, prints why to out (which
// may be null) naming the word, and returns false; *value is then unchanged.
bool Whole(FILE* out, char const* word, int64_t min, int64_t max, int64_t* value);

// The same into a narrower integer type, within that type's range unless
// tighter limits are given.
template <typename T>
bool Whole(FILE* out, char const* word, T* value, T min = std::numeric_limits<T>::min(),
           T max = std::numeric_limits<T>::max()) {
  int64_t v = 0;
  if (!Whole(out, word, static_cast<int64_t>(min), static_cast<int64_t>(max), &v)) return false;
  *value = static_cast<T>(v);
  return true;
}

// Reads a finite real number within min and max (both included); messages
// as for Whole.
bool Real(FILE* out, char const* word, double* value, double min = -std::numeric_limits<double>::max(),
          double max = std::numeric_limits<double>::max());

// Reads a value that is either a whole number (whole set) or a real one.
bool Value(FILE* out, char const* word, bool whole, double* value);

// True when the word is a whole number in C notation (of any size that fits
// 64 bits): for arguments that are either a number or a name.
bool IsWhole(char const* word);

// The message that the readers above print for a refused word, into out
// (null: nothing).
void Refusal(FILE* out, NumWord why, char const* word, bool whole);

}  // namespace cmdarg
