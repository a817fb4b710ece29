/*
 * Helpers on NUL-terminated texts and 32-bit integers: case-insensitive comparison and case
 * change, bounded formatting and copying, decimal text, wildcard matching, integer root and power,
 * and the CRC and sum over 16-bit word arrays. WildMatch does the matching for both wildcmp and
 * wildcmpnc, which differ only in the case flag. escape_char turns one byte into its shown form.
 * escape_text, escaped_str and put_escaped each run escape_char over a text, differing only in
 * where the bytes go and how the output is bounded.
 */
#include "lib/core/lang/lang_str.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

inline int Up(char c) { return toupper(static_cast<unsigned char>(c)); }
inline int Low(char c) { return tolower(static_cast<unsigned char>(c)); }

// Iterative match with one back-track point at the last "*": linear in
// practice and never recursive, whatever the pattern.
bool WildMatch(char const* p, char const* t, bool nocase) {
  if (p == nullptr || t == nullptr) return false;
  char const* star = nullptr;
  char const* mark = nullptr;
  while (*t != 0) {
    if (*p == '*') {
      // Remembers the star and the text position, so a later mismatch can retry with the star
      // taking one more character.
      star = p++;
      mark = t;
      continue;
    }
    // A pattern that has ended while text remains falls through to the back-track as a mismatch.
    if (*p != 0 && (*p == '?' || (nocase ? Up(*p) == Up(*t) : *p == *t))) {
      ++p;
      ++t;
      continue;
    }
    if (star == nullptr) return false;
    // Pattern "a*c" on "abc": the star first takes nothing and 'c' fails on 'b'. The star then
    // takes 'b', and 'c' matches 'c'.
    p = star + 1;
    t = ++mark;
  }
  while (*p == '*') ++p;
  return *p == 0;
}

}  // namespace

int _strnicmp(char const* a, char const* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    int d = Up(a[i]) - Up(b[i]);
    if (d != 0) return d;
    // Up of the two bytes was equal, so both strings end here.
    if (a[i] == 0) return 0;
  }
  return 0;
}

// The largest size_t bounds the comparison only by the ends of the strings.
int _stricmp(char const* a, char const* b) { return _strnicmp(a, b, static_cast<size_t>(-1)); }

char* _strlwr(char* s) {
  if (s != nullptr)
    for (char* p = s; *p != 0; ++p) *p = static_cast<char>(Low(*p));
  return s;
}

char* _strupr(char* s) {
  if (s != nullptr)
    for (char* p = s; *p != 0; ++p) *p = static_cast<char>(Up(*p));
  return s;
}

int _snprintf(char* buf, size_t size, char const* fmt, ...) {
  if (size == 0) return 0;
  va_list ap;
  va_start(ap, fmt);
  int r = vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  if (r < 0) {
    buf[0] = 0;
    return -1;
  }
  // vsnprintf returns the length the whole output would have had, but the cut output holds size -
  // 1 characters.
  if (static_cast<size_t>(r) >= size) return static_cast<int>(size - 1);
  return r;
}

char* _ltos(int32_t v, char* buf) {
  char tmp[12];
  int n = 0;
  // Work on the magnitude as unsigned so that INT32_MIN has a text too.
  uint32_t m = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
  // The do-while gives 0 its one digit. Digits come out lowest first and are reversed below.
  do {
    tmp[n++] = static_cast<char>('0' + m % 10);
    m /= 10;
  } while (m != 0);
  char* p = buf;
  if (v < 0) *p++ = '-';
  while (n > 0) *p++ = tmp[--n];
  *p = 0;
  return buf;
}

bool wildcmp(char const* pattern, char const* text) { return WildMatch(pattern, text, false); }
bool wildcmpnc(char const* pattern, char const* text) { return WildMatch(pattern, text, true); }

char* replace(char* s, char from, char to) {
  if (s != nullptr)
    for (char* p = s; *p != 0; ++p)
      if (*p == from) *p = to;
  return s;
}

bool has_wildcards(char const* s) {
  if (s == nullptr) return false;
  for (; *s != 0; ++s)
    if (*s == '*' || *s == '?') return true;
  return false;
}

int compare_names_nocase(void const* a, void const* b) {
  // qsort hands over pointers to the array's elements, each of which is a char const*.
  return _stricmp(*static_cast<char const* const*>(a), *static_cast<char const* const*>(b));
}

int32_t lsqrt(int32_t x) {
  if (x < 1) return 0;
  // For x = 100 the start value is 5, and the steps give 12, 10, 10, 10.
  int32_t r = x <= 99999 ? (x >> 7) + 5 : (x >> 10) + 200;
  // The start value is at least 5 and a step never gives 0 for x >= 1.
  for (int i = 0; i < 4; ++i) r = (x / r + r) >> 1;
  return r;
}

uint32_t lpow(uint32_t base, int exp) {
  if (exp < 0) return 0;
  // Square and multiply: the same wrapped result as repeated multiplication.
  uint32_t r = 1;
  // Exp 5 (binary 101) with base 3: r takes 3, base goes to 9 and then 81, and r ends as 3 * 81 =
  // 243.
  for (unsigned e = static_cast<unsigned>(exp); e != 0; e >>= 1) {
    if ((e & 1) != 0) r *= base;
    base *= base;
  }
  return r;
}

uint16_t crc_calc(uint16_t const* words, unsigned count, unsigned skip) {
  uint32_t crc = 0;
  for (unsigned i = 0; i < count; ++i) {
    if (i == skip) continue;
    uint32_t w = words[i];
    // Each word's bits are fed lowest first while the register shifts right.
    for (int bit = 0; bit < 16; ++bit) {
      if (((crc ^ w) & 1) != 0)
        crc = (crc >> 1) ^ 0xA100;
      else
        crc >>= 1;
      w >>= 1;
    }
  }
  return static_cast<uint16_t>(crc);
}

uint16_t checksum_calc(uint16_t const* words, unsigned count, int skip) {
  uint32_t sum = 0;
  for (unsigned i = 0; i < count; ++i)
    if (skip < 0 || i != static_cast<unsigned>(skip)) sum += words[i];
  return static_cast<uint16_t>(sum);
}

size_t escape_char(unsigned char c, char* piece, EscapeKeep keep) {
  if (c >= 0x20 && c < 0x7F) {
    piece[0] = static_cast<char>(c);
    return 1;
  }
  if (keep == EscapeKeep::kLines && (c == '\r' || c == '\n' || c == '\t')) {
    piece[0] = static_cast<char>(c);
    return 1;
  }
  piece[0] = '\\';
  switch (c) {
    case '\r': piece[1] = 'r'; return 2;
    case '\n': piece[1] = 'n'; return 2;
    case '\t': piece[1] = 't'; return 2;
    default: break;
  }
  static char const hex[] = "0123456789ABCDEF";
  piece[1] = 'x';
  // High nibble first: 0xE9 gives \xE9.
  piece[2] = hex[c >> 4];
  piece[3] = hex[c & 15];
  return 4;
}

char* escape_text(char* out, size_t size, char const* text, size_t max) {
  if (size == 0) return out;
  size_t n = 0;
  for (size_t i = 0; text != nullptr && i < max && text[i] != 0; ++i) {
    char piece[4];
    size_t const len = escape_char(static_cast<unsigned char>(text[i]), piece);
    // This is the room left before the NUL. n never exceeds size - 1, so the subtraction cannot
    // wrap. With size 4, an LF (2 bytes) fits, and a following 0x01 (4 bytes) stops the loop.
    if (size - 1 - n < len) break;
    for (size_t k = 0; k < len; ++k) out[n++] = piece[k];
  }
  out[n] = 0;
  return out;
}

bool printable_text(char const* text) {
  if (text == nullptr) return false;
  for (; *text != 0; ++text) {
    unsigned char const c = static_cast<unsigned char>(*text);
    if (c < 0x20 || c >= 0x7F) return false;
  }
  return true;
}

std::string escaped_str(char const* text, EscapeKeep keep) {
  std::string s;
  for (; text != nullptr && *text != 0; ++text) {
    char piece[4];
    s.append(piece, escape_char(static_cast<unsigned char>(*text), piece, keep));
  }
  return s;
}

bool put_escaped(FILE* out, char const* text, size_t n, EscapeKeep keep) {
  char buf[256];
  size_t used = 0;
  for (size_t i = 0; i < n; ++i) {
    // Flushes before fewer than 4 bytes, the longest escape, remain in the buffer.
    if (sizeof buf - used < 4) {
      if (fwrite(buf, 1, used, out) != used) return false;
      used = 0;
    }
    used += escape_char(static_cast<unsigned char>(text[i]), buf + used, keep);
  }
  // Writes whatever is left after the last byte.
  return used == 0 || fwrite(buf, 1, used, out) == used;
}

void CopyText(char* to, size_t size, char const* from) {
  if (to == nullptr || size == 0) return;
  snprintf(to, size, "%s", TextOr(from));
}
