// Functions on NUL-terminated character arrays, integer helpers and the
// 16-bit CRC and checksum over word arrays of the DSP telegrams.
//
// Characters are always taken as unsigned char before case conversion, so
// results are the same whether the compiler's char is signed or unsigned.
#pragma once

#include <cstddef>
#include <cstdint>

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
