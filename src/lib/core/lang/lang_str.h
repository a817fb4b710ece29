// Functions on NUL-terminated character arrays, integer helpers and the
// 16-bit CRC and checksum over word arrays of the DSP telegrams.
//
// Characters are always taken as unsigned char before case conversion, so
// results are the same whether the compiler's char is signed or unsigned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

// Compares at most n characters ignoring case (toupper of both); 0 when the
// strings end together within n, else toupper(a[i]) - toupper(b[i]) of the
// first difference (a string that ends first differs by its NUL).
int _strnicmp(char const* a, char const* b, size_t n);
int _stricmp(char const* a, char const* b);

// In-place case change; a null s is returned unchanged.
char* _strlwr(char* s);
char* _strupr(char* s);

// printf-style formatting into buf of size bytes. Never writes beyond size
// bytes and always terminates when size > 0; returns the number of characters
// actually written (without the NUL), -1 for a format error.
int _snprintf(char* buf, size_t size, char const* fmt, ...) __attribute__((format(printf, 3, 4)));

// The text, or "" for null (for printing and copying optional names).
inline char const* TextOr(char const* s) { return s != nullptr ? s : ""; }
// Copies from (null: "") into to of size bytes, cut to fit and always
// terminated when size > 0.
void CopyText(char* to, size_t size, char const* from);

// Decimal text of v ("-" before negative values) into buf, which must hold 12
// characters; returns buf.
char* _ltos(int32_t v, char* buf);

// Whole-text match: "*" any run (also empty), "?" any one character, other
// characters exactly (wildcmp) or ignoring case (wildcmpnc). A null pattern
// or text never matches.
bool wildcmp(char const* pattern, char const* text);
bool wildcmpnc(char const* pattern, char const* text);

// Replaces every from by to in place; returns s (null stays null).
char* replace(char* s, char from, char to);

// True when s is not null and contains "*" or "?".
bool has_wildcards(char const* s);

// qsort comparison of two name pointers (each argument points at a
// char const*) ignoring case.
int compare_names_nocase(void const* a, void const* b);

// Integer square root by four Newton steps from a fixed start value; 0 for
// x < 1. For large x the result can lie above the true root.
int32_t lsqrt(int32_t x);

// base to the power exp in wrapping 32-bit arithmetic; 1 for exp 0, 0 for a
// negative exp.
uint32_t lpow(uint32_t base, int exp);

// 16-bit CRC of the DSP telegrams over count words, leaving out the word at
// index skip (a skip at or beyond count includes every word).
uint16_t crc_calc(uint16_t const* words, unsigned count, unsigned skip);

// Sum modulo 65536 of count words, leaving out the word at index skip.
uint16_t checksum_calc(uint16_t const* words, unsigned count, int skip);

// A text from outside (a peer's request, a remote log record) made safe to
// log: printable ASCII characters stay, CR, LF and TAB become "\r", "\n",
// "\t", and every other byte "\xHH" (ESC is "\x1B"), so the text can
// neither start a log line of its own nor steer a terminal. An escaped
// text stays as it is when escaped again (a backslash is printable), so a
// record escaped by its writer can pass another printer unchanged. Reads text up to its NUL or max bytes; writes at most size
// bytes and always terminates when size > 0 (an escape that does not fit
// whole is left out, with everything after it). A null text gives "".
// Returns out.
char* escape_text(char* out, size_t size, char const* text,
                  size_t max = std::numeric_limits<size_t>::max());

// What an escaped text keeps of the framing bytes: kNone escapes every byte
// that is not printable ASCII (names, words, one-line texts); kLines keeps
// LF, CR and TAB as they are (the lines of a file, another node's reply).
enum class EscapeKeep : uint8_t { kNone, kLines };

// The bytes escape_text shows for c (1, 2 or 4, no NUL) into piece (at
// least 4 bytes); returns their count.
size_t escape_char(unsigned char c, char* piece, EscapeKeep keep = EscapeKeep::kNone);

// True when text is not null and every byte of it is printable ASCII (20
// to 7E): what a name must be to be shown as it is (a device's or a
// filter's name is refused where it is made otherwise).
bool printable_text(char const* text);

// The text escaped whole, whatever its length, for a message's argument:
// fprintf(out, "'%s' deleted\n", escaped_str(name).c_str()). Null gives "".
std::string escaped_str(char const* text, EscapeKeep keep = EscapeKeep::kNone);

// Writes n bytes of text to out escaped; false when the stream refused.
bool put_escaped(FILE* out, char const* text, size_t n, EscapeKeep keep = EscapeKeep::kNone);

// The escaped text in a buffer of its own, for a log call's argument:
// Log(..., "%s", escaped_text<80>(peerText).c_str()).
template <size_t N>
class escaped_text {
  static_assert(N > 0, "escaped_text needs room for the NUL");

 public:
  explicit escaped_text(char const* text, size_t max = std::numeric_limits<size_t>::max()) {
    escape_text(buf, N, text, max);
  }
  char const* c_str() const { return buf; }

 private:
  char buf[N];
};
