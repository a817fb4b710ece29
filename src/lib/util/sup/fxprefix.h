// Name prefix of a fixed-device manager: the prefix under which its devices
// are named ("<prefix>/<word><n>") and a second prefix that name look-ups
// accept as well. Both are taken from one text; a value type, copied by
// value, safe to read from any thread once built.
#pragma once

#include "lib/core/lang/dstr.h"
#include "lib/core/lang/str_buf.h"

class FxPrefix {
 public:
  // Longest prefix kept; a longer text is cut.
  static constexpr unsigned MaxLength = 31;

  // Both prefixes empty: devices are named from their word on, without "/".
  FxPrefix() = default;
  // Both prefixes are the text (null gives empty).
  FxPrefix(const char* text);  // NOLINT: converting on purpose
  FxPrefix(const dstr& text);  // NOLINT
  // A prefix with a different second prefix (boards whose ports answer to
  // an old name as well).
  FxPrefix(const char* text, const char* second);

  const char* Prefix() const { return prefix.c_str(); }
  const char* Second() const { return second.c_str(); }
  bool Empty() const { return prefix.c_str()[0] == '\0'; }

 private:
  str_buf<MaxLength + 1> prefix;
  str_buf<MaxLength + 1> second;
};
