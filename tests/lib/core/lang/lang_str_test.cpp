#include "lib/core/lang/lang_str.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

int Sign(int v) { return (v > 0) - (v < 0); }

TEST(CharArrays, CaseInsensitiveCompare) {
  struct Case {
    char const* a;
    char const* b;
    size_t n;
    int sign;
  } const cases[] = {
      {"Abc", "aBC", static_cast<size_t>(-1), 0},
      {"abc", "abd", static_cast<size_t>(-1), -1},
      {"abd", "ABC", static_cast<size_t>(-1), 1},
      {"ab", "abc", static_cast<size_t>(-1), -1},  // the shorter one ends first
      {"abc", "ab", static_cast<size_t>(-1), 1},
      {"abcX", "ABCy", 3, 0},                       // only n characters count
      {"", "", static_cast<size_t>(-1), 0},
      {"x", "y", 0, 0},
      // Characters above 127 compare the same with signed and unsigned char.
      {"\xe9", "a", static_cast<size_t>(-1), 1},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(Sign(_strnicmp(c.a, c.b, c.n)), c.sign) << c.a << " / " << c.b << " n=" << c.n;
    if (c.n == static_cast<size_t>(-1)) {
      EXPECT_EQ(Sign(_stricmp(c.a, c.b)), c.sign);
    }
  }
  // The result is the difference of the upper-case characters.
  EXPECT_EQ(_stricmp("abc", "abe"), 'C' - 'E');
  EXPECT_EQ(_stricmp("ab", "abc"), -'C');
}

TEST(CharArrays, CaseChangeInPlace) {
  char s[] = "MiXed 12_z";
  EXPECT_EQ(_strupr(s), s);
  EXPECT_STREQ(s, "MIXED 12_Z");
  EXPECT_EQ(_strlwr(s), s);
  EXPECT_STREQ(s, "mixed 12_z");
  EXPECT_EQ(_strupr(nullptr), nullptr);
  EXPECT_EQ(_strlwr(nullptr), nullptr);
}

TEST(CharArrays, SnprintfNeverOverruns) {
  char buf[8];
  memset(buf, '#', sizeof buf);
  EXPECT_EQ(_snprintf(buf, 5, "%d-%s", 12, "abcdef"), 4);
  EXPECT_STREQ(buf, "12-a");
  EXPECT_EQ(buf[5], '#');
  EXPECT_EQ(_snprintf(buf, sizeof buf, "%s", "ok"), 2);
  EXPECT_STREQ(buf, "ok");
  EXPECT_EQ(_snprintf(buf, 0, "%s", "nothing"), 0);
  EXPECT_STREQ(buf, "ok");
}

TEST(CharArrays, LongToText) {
  struct Case {
    int32_t v;
    char const* text;
  } const cases[] = {
      {0, "0"}, {7, "7"}, {-5, "-5"}, {1234567890, "1234567890"},
      {INT32_MAX, "2147483647"}, {INT32_MIN, "-2147483648"},
  };
  for (auto const& c : cases) {
    char buf[12];
    EXPECT_EQ(_ltos(c.v, buf), buf);
    EXPECT_STREQ(buf, c.text);
  }
}

TEST(CharArrays, Wildcards) {
  struct Case {
    char const* pattern;
    char const* text;
    bool exact;
    bool nocase;
  } const cases[] = {
      {"a*c", "abbbc", true, true},
      {"a?c", "abc", true, true},
      {"a*d", "abc", false, false},
      {"A*", "abc", false, true},
      {"*", "", true, true},
      {"", "", true, true},
      {"", "a", false, false},
      {"?", "", false, false},
      {"a*", "a", true, true},
      {"*c", "abc", true, true},
      {"*.cfg", "dev.cfg.bak", false, false},
      {"*.c?g*", "dev.cfg.bak", true, true},
      {"a*b*c", "aXbYbZc", true, true},
      {"a*b*c", "aXbYbZ", false, false},
      {"abc", "ab", false, false},
      {"ab", "abc", false, false},
      // Many stars against a long non-matching text stay quick.
      {"*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false, false},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(wildcmp(c.pattern, c.text), c.exact) << c.pattern << " ~ " << c.text;
    EXPECT_EQ(wildcmpnc(c.pattern, c.text), c.nocase) << c.pattern << " ~nc " << c.text;
  }
  EXPECT_FALSE(wildcmp(nullptr, "a"));
  EXPECT_FALSE(wildcmpnc("*", nullptr));
}

TEST(CharArrays, ReplaceAndWildcardTest) {
  char s[] = "a\\b\\c";
  EXPECT_EQ(replace(s, '\\', '/'), s);
  EXPECT_STREQ(s, "a/b/c");
  EXPECT_EQ(replace(nullptr, 'a', 'b'), nullptr);

  EXPECT_TRUE(has_wildcards("dir/*.cfg"));
  EXPECT_TRUE(has_wildcards("a?"));
  EXPECT_FALSE(has_wildcards("plain"));
  EXPECT_FALSE(has_wildcards(nullptr));
}

TEST(CharArrays, SortNamesIgnoringCase) {
  char const* names[] = {"delta", "Alpha", "charlie", "BRAVO"};
  qsort(names, 4, sizeof names[0], compare_names_nocase);
  EXPECT_STREQ(names[0], "Alpha");
  EXPECT_STREQ(names[1], "BRAVO");
  EXPECT_STREQ(names[2], "charlie");
  EXPECT_STREQ(names[3], "delta");
}

TEST(IntegerMath, SquareRootFourNewtonSteps) {
  struct Case {
    int32_t x;
    int32_t r;
  } const cases[] = {
      {10000, 100}, {99, 10}, {123456789, 12334},  // the last one has not converged
      {0, 0},       {-4, 0},  {1, 1},
      {4, 2},       {99999, 316}, {100000, 316},
      {INT32_MAX, 136479},  // far from converged, but no overflow on the way
  };
  for (auto const& c : cases) EXPECT_EQ(lsqrt(c.x), c.r) << c.x;
}

TEST(IntegerMath, PowerWraps) {
  struct Case {
    uint32_t base;
    int exp;
    uint32_t r;
  } const cases[] = {
      {2, 10, 1024}, {3, -1, 0}, {7, 0, 1}, {0, 0, 1}, {0, 3, 0},
      {2, 31, 0x80000000u}, {2, 32, 0}, {3, 21, 1870418611u},  // 3^21 mod 2^32
      {1, 2000000000, 1},
  };
  for (auto const& c : cases) EXPECT_EQ(lpow(c.base, c.exp), c.r) << c.base << "^" << c.exp;
}

TEST(DspWords, Checksum) {
  uint16_t const w[] = {1, 2, 0xFFFF};
  EXPECT_EQ(checksum_calc(w, 3, 2), 3);
  EXPECT_EQ(checksum_calc(w, 3, 5), 2);
  EXPECT_EQ(checksum_calc(w, 3, -1), 2);
  EXPECT_EQ(checksum_calc(w, 3, 0), 1);
  EXPECT_EQ(checksum_calc(w, 0, 0), 0);
}

TEST(DspWords, Crc) {
  // Reference values worked out bit by bit for the reflected polynomial
  // 0xA100 with a zero start value.
  uint16_t const one[] = {0x0001};
  EXPECT_EQ(crc_calc(one, 1, 1), 0x5205);
  uint16_t const zero[] = {0x0000};
  EXPECT_EQ(crc_calc(zero, 1, 1), 0x0000);

  uint16_t const w[] = {0x1234, 0xABCD, 0x0001, 0xFFFF};
  uint16_t const without2[] = {0x1234, 0xABCD, 0xFFFF};
  // Leaving a word out is the same as the CRC of the words without it.
  EXPECT_EQ(crc_calc(w, 4, 2), crc_calc(without2, 3, 3));
  // A skip at or beyond the count includes every word.
  EXPECT_EQ(crc_calc(w, 4, 4), crc_calc(w, 4, 100));
  EXPECT_NE(crc_calc(w, 4, 4), crc_calc(w, 4, 2));
  // The word order matters.
  uint16_t const swapped[] = {0xABCD, 0x1234, 0x0001, 0xFFFF};
  EXPECT_NE(crc_calc(w, 4, 4), crc_calc(swapped, 4, 4));
}

}  // namespace

namespace {

// Texts from peers go into the log escaped: no byte of them can end a log
// line or reach a terminal as a control sequence, and nothing is written
// past the buffer, whatever is cut.
TEST(CharArrays, EscapeTextForTheLog) {
  struct Case {
    const char* text;
    size_t size;
    size_t max;
    const char* want;
  } const cases[] = {
      {"plain name 1", 64, SIZE_MAX, "plain name 1"},
      {"L1\r\nforged line\x1b[2J", 64, SIZE_MAX, "L1\\r\\nforged line\\x1B[2J"},
      {"tab\there", 64, SIZE_MAX, "tab\\there"},
      {"L1\\r\\nforged", 64, SIZE_MAX, "L1\\r\\nforged"},   // escaped again: as it was
      {"\x7f\x80\x9b\xff", 64, SIZE_MAX, "\\x7F\\x80\\x9B\\xFF"},
      {"abc\x1b", 7, SIZE_MAX, "abc"},        // the escape does not fit whole
      {"abc\x1b", 8, SIZE_MAX, "abc\\x1B"},
      {"abcdef", 4, SIZE_MAX, "abc"},
      {"abcdef", 64, 2, "ab"},
      {nullptr, 8, SIZE_MAX, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    char buf[80];
    memset(buf, '#', sizeof buf);
    EXPECT_STREQ(escape_text(buf, c.size, c.text, c.max), c.want);
    EXPECT_EQ(buf[c.size], '#');
  }
  EXPECT_STREQ(escaped_text<16>("a\nb").c_str(), "a\\nb");
}

// Names, lines and replies shown on a terminal: the same bytes are escaped
// by every printer; lines keep their line ends and TAB, nothing else; a
// long text is escaped whole.
TEST(CharArrays, EscapedForTheTerminal) {
  struct Case {
    std::string text;
    EscapeKeep keep;
    std::string want;
  } const cases[] = {
      {"V\x1b]0;PWNED\x07\x1b[2J", EscapeKeep::kNone, "V\\x1B]0;PWNED\\x07\\x1B[2J"},
      {"W\xc2\x9b" "31m", EscapeKeep::kLines, "W\\xC2\\x9B" "31m"},
      {"Y\x7f\x08Z\x1a", EscapeKeep::kLines, "Y\\x7F\\x08Z\\x1A"},
      {"a\tb\r\n", EscapeKeep::kLines, "a\tb\r\n"},
      {"a\tb\r\n", EscapeKeep::kNone, "a\\tb\\r\\n"},
      {std::string("n\0x", 3), EscapeKeep::kLines, "n\\x00x"},
      {std::string(300, '\x1b'), EscapeKeep::kNone, [] {
         std::string s;
         for (int i = 0; i < 300; ++i) s += "\\x1B";
         return s;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    if (c.text.find('\0') == std::string::npos) {
      EXPECT_EQ(escaped_str(c.text.c_str(), c.keep), c.want);
    }
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(put_escaped(f, c.text.data(), c.text.size(), c.keep));
    fclose(f);
    EXPECT_EQ(std::string(buf, len), c.want);
    free(buf);
  }
  EXPECT_EQ(escaped_str(nullptr), "");
  // Names: printable ASCII only.
  EXPECT_TRUE(printable_text("Flow1 a/b:~"));
  for (const char* bad : {"V\x1b", "W\xc2\x9b", "Y\x7f", "t\tb", ""})
    EXPECT_EQ(printable_text(bad), *bad == 0) << escaped_str(bad);
  EXPECT_FALSE(printable_text(nullptr));
}

}  // namespace
