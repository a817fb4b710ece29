// Numbers that an operator types as command arguments.
#include "sysutil/USERCMD/cmdarg.h"

#include <cinttypes>

#include "lib/core/lang/lang_str.h"

namespace cmdarg {

// Prints nothing for Ok or a null out; otherwise one line per reason, with the word escaped, and
// NotNumber reads "not a whole number" only when whole is set.
void Refusal(FILE* out, NumWord why, char const* word, bool whole) {
  if (out == nullptr) return;
  switch (why) {
    case NumWord::Ok:
      return;
    case NumWord::Missing:
      fputs("missing value\n", out);
      return;
    case NumWord::NotNumber:
      fprintf(out, "'%s' is not a %snumber\n", escaped_str(word).c_str(), whole ? "whole " : "");
      return;
    case NumWord::OutOfRange:
      fprintf(out, "'%s' is out of range\n", escaped_str(word).c_str());
      return;
  }
}

namespace {

// Used only for OutOfRange when the caller narrowed the limits, so the message shows the accepted
// span.
void RangeRefusal(FILE* out, char const* word, int64_t min, int64_t max) {
  if (out == nullptr) return;
  fprintf(out, "'%s' is out of range (%" PRId64 " to %" PRId64 ")\n", escaped_str(word).c_str(), min, max);
}

}  // namespace

bool Whole(FILE* out, char const* word, int64_t min, int64_t max, int64_t* value) {
  NumWord const r = ParseWhole(word, min, max, value);
  if (r == NumWord::Ok) return true;
  // Limits that are the type's own say nothing a reader needs.
  bool const ownLimits = min == std::numeric_limits<int64_t>::min() && max == std::numeric_limits<int64_t>::max();
  // With min 0 and max 10, the word "12" prints "'12' is out of range (0 to 10)"; every other
  // failure goes through Refusal with whole set.
  if (r == NumWord::OutOfRange && !ownLimits)
    RangeRefusal(out, word, min, max);
  else
    Refusal(out, r, word, true);
  return false;
}

bool Real(FILE* out, char const* word, double* value, double min, double max) {
  NumWord const r = ParseReal(word, min, max, value);
  if (r == NumWord::Ok) return true;
  bool const ownLimits = min == -std::numeric_limits<double>::max() && max == std::numeric_limits<double>::max();
  // Prints directly, so out is checked here, unlike RangeRefusal, which checks it itself.
  if (r == NumWord::OutOfRange && !ownLimits && out != nullptr)
    fprintf(out, "'%s' is out of range (%g to %g)\n", escaped_str(word).c_str(), min, max);
  else
    Refusal(out, r, word, false);
  return false;
}

bool Value(FILE* out, char const* word, bool whole, double* value) {
  if (!whole) return Real(out, word, value);
  int64_t v = 0;
  // The full int64_t range makes Whole never print limits, and *value is written only after
  // success.
  if (!Whole(out, word, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), &v)) return false;
  *value = static_cast<double>(v);
  return true;
}

bool IsWhole(char const* word) {
  int64_t v = 0;
  // Parses without printing anything, so a word can be tried as a number before it is taken as a
  // name.
  return ParseWhole(word, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), &v) ==
         NumWord::Ok;
}

}  // namespace cmdarg
