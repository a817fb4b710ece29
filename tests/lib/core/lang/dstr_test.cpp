/*
 * Tests the dynamic string type dstr, its free helpers Long, Float, strupr, strlwr and strlen, and
 * the fixed-size str_buf. The cases show how a string with no text differs from an empty one. They
 * also show that numbers are formatted and parsed as 32-bit values, and that comparison ignores
 * case. Most tests are tables run through one loop, so a failing row prints its input.
 */
#include "lib/core/lang/dstr.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <utility>

#include "lib/core/lang/lang_str.h"
#include "lib/core/lang/str_buf.h"

namespace {

// Turns a dstr into a std::string so EXPECT_EQ compares the contents and prints both texts on
// failure.
std::string Text(dstr const& s) { return s.c_str(); }

TEST(Dstr, ConstructionAndNumbers) {
  EXPECT_FALSE(dstr().HasText());
  // A null pointer gives no text, like the default constructor, while "" gives an empty text that
  // HasText counts as present.
  EXPECT_FALSE(dstr(static_cast<char const*>(nullptr)).HasText());
  EXPECT_TRUE(dstr("").HasText());
  EXPECT_EQ(Text(dstr()), "");

  // Each case builds a dstr from one kind of value. Floats print in short form and switch to an
  // exponent for large values, so 1e10f gives "1e+10".
  struct Case {
    dstr s;
    char const* text;
  } const cases[] = {
      {dstr("hello"), "hello"},
      {dstr('x'), "x"},
      {dstr(-5), "-5"},
      {dstr(-5L), "-5"},
      {dstr(2147483647L), "2147483647"},
      {dstr(1.5f), "1.5"},
      {dstr(0.0001f), "0.0001"},
      {dstr(1e10f), "1e+10"},
  };
  for (auto const& c : cases) EXPECT_EQ(Text(c.s), c.text);
}

TEST(Dstr, LongValuesAre32Bit) {
  // A long beyond 32 bits is taken modulo 2^32, as on the 32-bit target.
  EXPECT_EQ(Text(dstr(static_cast<long>(INT64_C(0x100000005)))), "5");
  // 4000000000 exceeds INT32_MAX, so it is appended as a signed 32-bit value: 4000000000 -
  // 4294967296 = -294967296.
  EXPECT_EQ(Text(dstr("n") + 4000000000u), "n-294967296");
  EXPECT_EQ(Text(dstr("n") + 2147483647u), "n2147483647");
  // 2147483648 is one past INT32_MAX and wraps to INT32_MIN.
  EXPECT_EQ(Text(dstr("n") + 2147483648u), "n-2147483648");
  EXPECT_EQ(Text(dstr("v=") + -12), "v=-12");
  EXPECT_EQ(Text(dstr("v=") + 99L), "v=99");
  // Appending a number to a string without text gives just the number.
  EXPECT_EQ(Text(dstr() + 7), "7");
}

TEST(Dstr, NumericConversion) {
  // "0x" counts as a zero because it starts with "0". "-17abc" stops at the first non-digit. "x"
  // and "" give 0 with ok false.
  struct Case {
    char const* text;
    int32_t value;
    bool ok;
  } const cases[] = {
      {"0x", 0, true},        {"x", 0, false},      {"42", 42, true},
      {"-17abc", -17, true},  {"", 0, false},       {"007", 7, true},
      {" 0", 0, false},       // only a leading "0" vouches for a zero
      {"4000000000", INT32_MAX, true},  // the 32-bit atol clamps
      {"-4000000000", INT32_MIN, true},
  };
  for (auto const& c : cases) {
    // ok starts as the opposite of the expected flag, so a Long that never writes ok fails the
    // check.
    bool ok = !c.ok;
    EXPECT_EQ(Long(dstr(c.text), &ok), c.value) << c.text;
    EXPECT_EQ(ok, c.ok) << c.text;
  }
  bool ok = true;
  // A string without text gives 0 and sets ok to false.
  EXPECT_EQ(Long(dstr(), &ok), 0);
  EXPECT_FALSE(ok);
  EXPECT_EQ(Long(dstr("12")), 12);

  EXPECT_FLOAT_EQ(Float(dstr("2.5"), &ok), 2.5f);
  EXPECT_TRUE(ok);
  // "0.0" and "abc" both give zero; only the ok flag tells the real zero apart.
  EXPECT_FLOAT_EQ(Float(dstr("0.0"), &ok), 0.0f);
  EXPECT_TRUE(ok);
  EXPECT_FLOAT_EQ(Float(dstr("abc"), &ok), 0.0f);
  EXPECT_FALSE(ok);
}

TEST(Dstr, EqualityIgnoresCase) {
  dstr none;
  struct Case {
    dstr a;
    char const* b;
    // eq is false for a string without text against "" and for any text against a null pointer.
    bool eq;
  } const cases[] = {
      {dstr("Abc"), "aBC", true},  {dstr("abc"), "abd", false}, {dstr("abc"), "ab", false},
      {dstr("ab"), "abc", false},  {dstr(""), "", true},        {dstr(), "", false},
      {dstr("a"), nullptr, false},
  };
  // Each case checks both operand orders with == and !=. When b is not null, it checks the same
  // again against a dstr built from b.
  for (auto const& c : cases) {
    EXPECT_EQ(c.a == c.b, c.eq) << c.a.c_str() << " == " << (c.b ? c.b : "(null)");
    EXPECT_EQ(c.b == c.a, c.eq);
    EXPECT_EQ(c.a != c.b, !c.eq);
    EXPECT_EQ(c.b != c.a, !c.eq);
    if (c.b != nullptr) {
      dstr b(c.b);
      EXPECT_EQ(c.a == b, c.eq);
      EXPECT_EQ(c.a != b, !c.eq);
    }
  }
  // Two strings without text are not equal either.
  EXPECT_FALSE(none == dstr());
  EXPECT_TRUE(none != dstr());
}

TEST(Dstr, Find) {
  struct Case {
    char const* text;
    char const* pattern;
    bool exact;
    bool found;
    // pos is the zero-based start of the match. exact makes the match case-sensitive, so "LO" is
    // found in "hello" at 3 only when exact is false. An empty pattern matches at 0.
    unsigned pos;
  } const cases[] = {
      {"hello", "LO", false, true, 3}, {"hello", "LO", true, false, 0},
      {"hello", "", true, true, 0},    {"", "", false, true, 0},
      {"hello", "hello!", false, false, 0}, {"abab", "ab", true, true, 0},
      {"xabab", "BA", false, true, 2}, {"hello", "o", true, true, 4},
  };
  for (auto const& c : cases) {
    // pos starts at 99 so the next check proves Find leaves it untouched when nothing is found.
    unsigned pos = 99;
    EXPECT_EQ(dstr(c.text).Find(dstr(c.pattern), &pos, c.exact), c.found)
        << c.text << " / " << c.pattern;
    EXPECT_EQ(pos, c.found ? c.pos : 99u) << c.text << " / " << c.pattern;
  }
  EXPECT_TRUE(dstr("abc").Find(dstr("B")));
  // With only the pattern given, two strings without text still count as a match.
  EXPECT_TRUE(dstr().Find(dstr()));
}

TEST(Dstr, Cutting) {
  dstr abc("abc");
  struct Case {
    dstr got;
    // Cut(start, count) takes at most count characters from start, and a start at or past the end
    // gives "". CutHead(n) clamps to the whole text. CutTail(n) keeps the last n characters but
    // gives "" when n exceeds the length.
    char const* want;
  } const cases[] = {
      {abc.Cut(1, 1), "b"},       {abc.Cut(1, 10), "bc"},     {abc.Cut(3, 1), ""},
      {abc.Cut(7, 1), ""},        {abc.Cut(0, 0), ""},        {abc.Cut(1, UINT_MAX), "bc"},
      {abc.CutHead(10), "abc"},   {abc.CutHead(2), "ab"},     {abc.CutTail(10), ""},
      {abc.CutTail(2), "bc"},     {abc.CutTail(3), "abc"},    {dstr().CutHead(3), ""},
  };
  for (auto const& c : cases) {
    // Every cut, even one taken from a string without text, has text, so an empty result is "" and
    // never the no-text state.
    EXPECT_TRUE(c.got.HasText());
    EXPECT_EQ(Text(c.got), c.want);
  }
}

TEST(Dstr, ConcatenationAndAssignment) {
  dstr a("foo");
  dstr b("Bar");
  EXPECT_EQ(Text(a + b), "fooBar");
  EXPECT_EQ(Text(a + "!"), "foo!");
  // Appending a null pointer leaves the text as it was.
  EXPECT_EQ(Text(a + static_cast<char const*>(nullptr)), "foo");
  EXPECT_EQ(Text(dstr() + dstr()), "");

  a += b;
  EXPECT_EQ(Text(a), "fooBar");
  a += a;  // appending itself doubles the text
  EXPECT_EQ(Text(a), "fooBarfooBar");
  dstr none;
  none += dstr();
  // Appending a no-text string to a no-text string stays without text, whereas dstr() + dstr()
  // gives "".
  EXPECT_FALSE(none.HasText());

  dstr c;
  c = b;
  EXPECT_EQ(Text(c), "Bar");
  dstr& self = c;
  c = self;  // self-assignment changes nothing
  EXPECT_EQ(Text(c), "Bar");
  c = "other";
  EXPECT_EQ(Text(c), "other");
  // Assigning a null pointer returns the string to the no-text state.
  c = static_cast<char const*>(nullptr);
  EXPECT_FALSE(c.HasText());

  // Copies never share text.
  dstr d(b);
  // Replace on the copy leaves b unchanged, so the copy owns its own characters.
  d.Replace('a', 'u');
  EXPECT_EQ(Text(d), "Bur");
  EXPECT_EQ(Text(b), "Bar");
}

TEST(Dstr, AssignFromOwnText) {
  // The source lies inside the text being replaced.
  dstr s("0123456789");
  // p points into s's own text, so assigning p + 4 must read the source before the old text is
  // released or overwritten.
  char const* p = s.c_str();
  s = p + 4;
  EXPECT_EQ(Text(s), "456789");
  // Assigning a string its own c_str is the case where source and destination start at the same
  // byte.
  s = s.c_str();
  EXPECT_EQ(Text(s), "456789");
}

TEST(Dstr, MoveKeepsText) {
  dstr a("moved text");
  dstr b(std::move(a));
  EXPECT_EQ(Text(b), "moved text");
  dstr c("old");
  c = std::move(b);
  EXPECT_EQ(Text(c), "moved text");
  // strlen takes the dstr as it stands and confirms the moved text kept all 10 characters.
  EXPECT_EQ(strlen(c), 10u);
}

TEST(Dstr, CharactersAndCopies) {
  dstr s("Hello");
  EXPECT_EQ(s[0], 'H');
  EXPECT_EQ(s[4], 'o');
  // Index 5 is the terminating NUL of "Hello", and any index beyond it also reads as 0.
  EXPECT_EQ(s[5], 0);
  EXPECT_EQ(s[1000], 0);  // beyond the text: no stray read
  EXPECT_EQ(dstr()[0], 0);
  EXPECT_EQ(strlen(s), 5u);
  EXPECT_EQ(strlen(dstr()), 0u);

  char buf[8];
  // CopyTo writes at most size - 1 characters plus a NUL, so a size of 3 gives "He" and a size of
  // 1 gives "".
  s.CopyTo(buf, 3);
  EXPECT_STREQ(buf, "He");
  s.CopyTo(buf, sizeof buf);
  EXPECT_STREQ(buf, "Hello");
  s.CopyTo(buf, 1);
  EXPECT_STREQ(buf, "");
  dstr().CopyTo(buf, sizeof buf);
  EXPECT_STREQ(buf, "");
}

TEST(Dstr, CaseAndReplace) {
  dstr s("MiXed_1");
  EXPECT_EQ(Text(strupr(s)), "MIXED_1");
  EXPECT_EQ(Text(strlwr(s)), "mixed_1");
  // strupr and strlwr return new strings and leave s unchanged.
  EXPECT_EQ(Text(s), "MiXed_1");
  // Like Cut, the result has text even when the source has none.
  EXPECT_TRUE(strupr(dstr()).HasText());

  dstr path("a\\b\\c");
  path.Replace('\\', '/');
  EXPECT_EQ(Text(path), "a/b/c");
  // Replacing by NUL shortens the text.
  path.Replace('/', 0);
  EXPECT_EQ(Text(path), "a");
  // strlen agrees, so the length now ends at the first NUL.
  EXPECT_EQ(strlen(path), 1u);
}

TEST(StrBuf, CapacityAndSources) {
  // str_buf<N> holds at most N - 1 characters plus a NUL and truncates longer sources, so "abcdef"
  // in 4 bytes becomes "abc".
  str_buf<4> b("abcdef");
  EXPECT_STREQ(b, "abc");
  b = "x";
  EXPECT_STREQ(b, "x");
  b = static_cast<char const*>(nullptr);
  EXPECT_STREQ(b, "");

  str_buf<16> d(dstr("from a dstr"));
  EXPECT_STREQ(d, "from a dstr");
  str_buf<5> e(dstr("truncated"));
  EXPECT_STREQ(e, "trun");
  str_buf<5> f(dstr{});
  EXPECT_STREQ(f, "");
  // The buffer takes exactly N bytes, and capacity reports N.
  EXPECT_EQ(sizeof(str_buf<64>), 64u);
  EXPECT_EQ(str_buf<20>::capacity(), 20u);

  // Usable wherever a character array is, and comparable with a dstr.
  str_buf<16> const& cd = d;
  EXPECT_EQ(strlen(d), 11u);
  EXPECT_EQ(strlen(cd), 11u);
  // _snprintf returns the 3 characters written for "n-7". The comparison after it ignores case, so
  // "N-7" matches.
  EXPECT_EQ(_snprintf(d, sizeof d, "%s-%d", "n", 7), 3);
  EXPECT_TRUE(dstr("N-7") == d);
}

}  // namespace
