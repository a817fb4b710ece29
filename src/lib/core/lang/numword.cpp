// Numbers typed by a person.
#include "lib/core/lang/numword.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace {

// Number text begins with a digit, a sign or (for reals) a point: strto*
// would skip leading white space and read "inf" and "nan" as numbers.
bool StartsLikeNumber(char const* word, bool real) {
  char c = word[0];
  if (c == '+' || c == '-') c = word[1];
  return (c >= '0' && c <= '9') || (real && c == '.');
}

}  // namespace

NumWord ParseWhole(char const* word, int64_t min, int64_t max, int64_t* value) {
  if (word == nullptr || *word == '\0') return NumWord::Missing;
  if (!StartsLikeNumber(word, false)) return NumWord::NotNumber;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(word, &end, 0);
  if (end == word || *end != '\0') return NumWord::NotNumber;
  if (errno == ERANGE) return NumWord::OutOfRange;
  if (v < min || v > max) return NumWord::OutOfRange;
  *value = static_cast<int64_t>(v);
  return NumWord::Ok;
}

NumWord ParseReal(char const* word, double min, double max, double* value) {
  if (word == nullptr || *word == '\0') return NumWord::Missing;
  if (!StartsLikeNumber(word, true)) return NumWord::NotNumber;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(word, &end);
  if (end == word || *end != '\0') return NumWord::NotNumber;
  // Too large for a double; a value too small for one reads as (nearly) 0.
  if (errno == ERANGE && std::fabs(v) > 1.0) return NumWord::OutOfRange;
  if (!std::isfinite(v)) return NumWord::OutOfRange;
  if (!(v >= min && v <= max)) return NumWord::OutOfRange;
  // Zero has no sign: "-0" is taken as 0, as the configuration reads it.
  *value = v == 0.0 ? 0.0 : v;
  return NumWord::Ok;
}
