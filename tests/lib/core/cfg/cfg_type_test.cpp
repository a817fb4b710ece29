// Configuration types: Parse and its left-over tokens, the attribute
// readers and writers, type messages.
#include <cfloat>
#include <cstring>
#include <string>

#include "lib/core/cfg/cfgcodes.h"
#include "tests/lib/core/cfg/cfg_test_util.h"

using namespace cfgtest;

namespace {

// Joins the token texts with one space between them and none at the ends, so the tokens "A" and
// "B" give "A B" and an empty list gives "". The tests use it to compare the tokens left after
// Parse, and to turn recalled tokens back into a line that can be read again.
std::string Rest(CfgToken& t) {
  std::string s;
  for (unsigned i = 0; i < t.Count(); ++i) s += (i ? " " : "") + std::string(t[i].Text().c_str());
  return s;
}

// Each test gets a fresh TestDomain, with ITEM and PROBE registered, and its own EventRecorder, so
// the events a test checks are only the ones its own calls raised.
class CfgType : public ::testing::Test {
 protected:
  // Runs read on an object line (file "p.cfg", line 9) inside Parse and
  // returns what it gave; rest gets the tokens left after it.
  std::string Read(char const* line, std::function<std::string(ProbeType&)> read, std::string* rest) {
    // The lambda captures result, read and rest by reference. This holds only because Parse runs
    // the lambda before Read returns. Each call replaces dom.probe.create, so no earlier test's
    // code stays in place.
    std::string result;
    dom.probe.create = [&](ProbeType& t) {
      // read runs before the snapshot, so rest shows exactly which tokens the reader's Get calls
      // took out of the line.
      result = read(t);
      *rest = Rest(*t.CurrentTokens());
      // Clearing after the snapshot leaves Parse nothing to report as "unknown token". Without it,
      // a reader that leaves its tokens would add a TokenError and make Parse fail, as the next
      // test shows.
      t.CurrentTokens()->Clear();
      return true;
    };
    CfgToken tokens(nullptr);
    // Add with a file and line number splits the text into tokens. "p.cfg" and 9 come back as the
    // file and line arguments of every event.
    tokens.Add("p.cfg", 9, dstr(line));
    // Parse is expected to succeed in every use, because create always clears the tokens and
    // returns true.
    EXPECT_TRUE(dom.probe.Parse(&tokens));
    return result;
  }

  TestDomain dom;
  EventRecorder rec;
};

TEST_F(CfgType, ReadsAttributesAndLeavesTheNameForTheType) {
  dom.probe.create = [](ProbeType& t) {
    EXPECT_EQ(t.GetLong("Gain"), 5);
    EXPECT_STREQ(t.GetString("Mode").c_str(), "fast");
    return true;
  };
  CfgToken tokens(nullptr);
  // Only NAME is neither an attribute nor the value of one, so it alone is left after the two
  // readers run.
  tokens.Add("p.cfg", 9, dstr("NAME -Gain 5 -Mode \"fast\""));
  EXPECT_FALSE(dom.probe.Parse(&tokens));   // NAME was left: "unknown token"
  // Parse does not clear what the type left: the caller's list still holds NAME after the failure.
  EXPECT_EQ(Rest(tokens), "NAME");
  auto ev = rec.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].args, (std::vector<std::string>{"unknown token", "NAME", "p.cfg", "9", "1"}));
}

TEST_F(CfgType, FailedCreateIsNotReportedAgain) {
  // A create that returns false makes Parse fail silently. "A B" is still in the line, but no
  // unknown-token event follows.
  dom.probe.create = [](ProbeType&) { return false; };
  CfgToken tokens(nullptr);
  tokens.Add("p.cfg", 1, dstr("A B"));
  EXPECT_FALSE(dom.probe.Parse(&tokens));
  EXPECT_TRUE(rec.Events().empty());
}

TEST_F(CfgType, InvalidNumberLeavesTokensAndTheLineFailsAtTheAttribute) {
  dom.probe.create = [](ProbeType& t) {
    EXPECT_EQ(t.GetLong("Gain"), 0);
    return true;
  };
  CfgToken tokens(nullptr);
  // The plain GetLong gives 0 and reports "Not a number", but it leaves both tokens. Parse then
  // meets "-Gain" at column 1 as an unknown token, so two events come in that order.
  tokens.Add("p.cfg", 4, dstr("-Gain x"));
  EXPECT_FALSE(dom.probe.Parse(&tokens));
  auto ev = rec.Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].code, cfgevent::AttributeError);
  EXPECT_EQ(ev[0].args, (std::vector<std::string>{"Not a number", "Gain", "p.cfg", "4"}));
  EXPECT_EQ(ev[1].code, cfgevent::TokenError);
  EXPECT_EQ(ev[1].args, (std::vector<std::string>{"unknown token", "-Gain", "p.cfg", "4", "1"}));
}

// The line in progress belongs to the type parsing it: another type's
// readers find nothing in it, and a Parse of another type inside it leaves
// it as it was.
TEST_F(CfgType, EntryInProgressBelongsToTheParsingType) {
  dom.probe.create = [&](ProbeType& t) {
    int32_t g = 7;
    // ITEM has no line in progress, so its reader returns false and leaves g as it was.
    EXPECT_FALSE(dom.item.GetLong("Gain", &g));
    EXPECT_EQ(g, 7);
    EXPECT_EQ(dom.item.CurrentTokens(), nullptr);
    dom.item.PutLong("Gain", 1);   // no recall of ITEM runs: writes nothing

    CfgToken inner(nullptr);
    inner.Add("q.cfg", 2, dstr("I1 -Gain 3"));
    // This Parse of ITEM runs inside PROBE's, on its own list. ItemType takes "I1" as the name and
    // 3 as the gain.
    EXPECT_TRUE(dom.item.Parse(&inner));
    EXPECT_EQ(t.GetLong("Gain"), 5);   // still this line
    return true;
  };
  CfgToken tokens(nullptr);
  tokens.Add("p.cfg", 9, dstr("-Gain 5"));
  EXPECT_TRUE(dom.probe.Parse(&tokens));
  ASSERT_EQ(dom.item.items.size(), 1u);
  EXPECT_EQ(dom.item.items[0].gain, 3);
  // Once Parse returns, the probe has no line in progress any more.
  EXPECT_EQ(dom.probe.CurrentTokens(), nullptr);
  EXPECT_TRUE(rec.Events().empty());
}

// One case of CfgReader. The line is read with read, then the result, the tokens left and at most
// one event are checked.
struct ReaderCase {
  char const* what;
  char const* line;
  std::function<std::string(ProbeType&)> read;
  char const* result;
  char const* rest;                 // tokens left
  int code;                         // event code, 0 for none
  std::vector<std::string> args;    // its arguments
  int type = 0;                     // its type, when the case names one
};

// Carries both the reader's return and the value in one string. For example, S(false, "7") gives
// "no 7".
std::string S(bool ok, std::string v) { return (ok ? "ok " : "no ") + v; }

// Attribute names match without regard to case ("-gain", "-on YES"). A successful reader removes
// the attribute and its value and leaves the other tokens in place. Plain readers report what they
// cannot take, while the pointer readers return false without an event.
std::vector<ReaderCase> const kReaders = {
    {"LongValid", "A -gain -12 B", [](ProbeType& t) { return std::to_string(t.GetLong("Gain")); }, "-12",
     "A B", 0, {}},
    {"LongInvalid", "-Gain x", [](ProbeType& t) { return std::to_string(t.GetLong("Gain")); }, "0",
     "-Gain x", cfgevent::AttributeError, {"Not a number", "Gain", "p.cfg", "9"}},
    {"LongValueMissing", "A -Gain", [](ProbeType& t) { return std::to_string(t.GetLong("Gain")); }, "0",
     "A -Gain", cfgevent::AttributeError, {"Not a number", "Gain", "p.cfg", "9"}},
    {"LongAbsent", "A", [](ProbeType& t) { return std::to_string(t.GetLong("Gain")); }, "0", "A", cfgevent::AttributeError,
     {"Attribute not found", "Gain", "p.cfg", "9"}},
    {"LongPtrValid", "-Gain 0", [](ProbeType& t) { int32_t v = 7; bool ok = t.GetLong("Gain", &v);
       return S(ok, std::to_string(v)); }, "ok 0", "", 0, {}},
    {"LongPtrInvalid", "-Gain x", [](ProbeType& t) { int32_t v = 7; bool ok = t.GetLong("Gain", &v);
       // An invalid value sets v to 0 and keeps the tokens. Compare the absent case below, where v
       // keeps 7.
       return S(ok, std::to_string(v)); }, "no 0", "-Gain x", 0, {}},
    {"LongPtrAbsent", "A", [](ProbeType& t) { int32_t v = 7; bool ok = t.GetLong("Gain", &v);
       return S(ok, std::to_string(v)); }, "no 7", "A", 0, {}},
    {"FloatValid", "-Ratio 2.5", [](ProbeType& t) { return std::to_string(t.GetFloat("Ratio")); },
     "2.500000", "", 0, {}},
    {"FloatInvalid", "-Ratio abc", [](ProbeType& t) { return std::to_string(t.GetFloat("Ratio")); },
     "0.000000", "-Ratio abc", cfgevent::AttributeError, {"Not a number", "Ratio", "p.cfg", "9"}},
    {"FloatNan", "-Ratio nan", [](ProbeType& t) { return std::to_string(t.GetFloat("Ratio")); },
     "0.000000", "-Ratio nan", cfgevent::AttributeError, {"Not a number", "Ratio", "p.cfg", "9"}},
    {"FloatEmptyString", "-Ratio \"\"", [](ProbeType& t) { return std::to_string(t.GetFloat("Ratio")); },
     "0.000000", "-Ratio \"\"", cfgevent::AttributeError, {"Not a number", "Ratio", "p.cfg", "9"}},
    {"FloatPtrInvalid", "-Ratio abc", [](ProbeType& t) { float v = 7; bool ok = t.GetFloat("Ratio", &v);
       return S(ok, std::to_string(v)); }, "no 0.000000", "-Ratio abc", 0, {}},
    {"FloatPtrAbsent", "", [](ProbeType& t) { float v = 7; bool ok = t.GetFloat("Ratio", &v);
       return S(ok, std::to_string(v)); }, "no 7.000000", "", 0, {}},
    {"StringValid", "-Mode \"a, b\"", [](ProbeType& t) { return std::string(t.GetString("Mode").c_str()); },
     "a, b", "", 0, {}},
    {"StringEmpty", "-Mode \"\"", [](ProbeType& t) { return std::string(t.GetString("Mode").c_str()); },
     "", "", 0, {}},
    {"StringUnquoted", "-Mode fast", [](ProbeType& t) { return std::string(t.GetString("Mode").c_str()); },
     "fast", "-Mode fast", cfgevent::TokenError, {"Stringformat error", "fast", "p.cfg", "9", "7"}},
    // A lone quote never reaches a reader: see cfg_string_test.cpp.
    {"StringValueMissing", "-Mode", [](ProbeType& t) { return std::string(t.GetString("Mode").c_str()); },
     "", "-Mode", cfgevent::TokenError, {"Stringformat error", "-Mode", "p.cfg", "9", "1"}},
    {"StringAbsent", "A", [](ProbeType& t) { return std::string(t.GetString("Mode").c_str()); }, "", "A",
     cfgevent::AttributeError, {"Attribute not found", "Mode", "p.cfg", "9"}},
    {"StringPtrUnquoted", "-Mode fast", [](ProbeType& t) { dstr v("x"); bool ok = t.GetString("Mode", &v);
       // An unquoted value gives false but still hands back the raw token, with no event.
       return S(ok, v.c_str()); }, "no fast", "-Mode fast", 0, {}},
    {"StringPtrValid", "-Mode \"q\"", [](ProbeType& t) { dstr v("x"); bool ok = t.GetString("Mode", &v);
       return S(ok, v.c_str()); }, "ok q", "", 0, {}},
    {"BoolNo", "-On no", [](ProbeType& t) { return std::to_string(t.GetBool("On")); }, "0", "", 0, {}},
    {"BoolZero", "-On 0 A", [](ProbeType& t) { return std::to_string(t.GetBool("On")); }, "0", "A", 0, {}},
    {"BoolYes", "-on YES", [](ProbeType& t) { return std::to_string(t.GetBool("On")); }, "1", "", 0, {}},
    {"BoolAlone", "-On", [](ProbeType& t) { return std::to_string(t.GetBool("On")); }, "1", "", 0, {}},
    {"BoolBeforeAttribute", "-On -Next 1", [](ProbeType& t) { return std::to_string(t.GetBool("On")); },
     "1", "-Next 1", 0, {}},
    {"BoolAbsent", "A", [](ProbeType& t) { return std::to_string(t.GetBool("On")); }, "0", "A", 0, {}},
};

// One rule for both number readers: decimal or "0x" hexadecimal text (a
// leading 0 is no octal mark) read from its leading characters, what
// follows them warned about with the whole token (the value read stays,
// the tokens go); a number that does not fit the type (a long's 32 bits, a
// float) refused and named by every reader (the tokens stay, the line then
// fails at the attribute), never clamped; a real number too small for a
// float taken as 0 with a warning; an optional reader asked to name a
// value that is no number names it.
struct NumberToken {
  // Names the case in the SCOPED_TRACE of the loop below.
  char const* what;
  char const* reader;   // "long", "float", "long&", "float&", "long&named", "float&named"
  char const* token;
  char const* result;
  char const* text;     // text of event 3006, null for none
  // The Elog severity expected for the event, or 0 when no event is expected.
  int type;
};
// Some cases, traced: "0xFFFFFFFF" is above 2147483647, so it is refused as 0 rather than wrapped
// to -1. "4294967297" is refused rather than taken as 1. "1e-50" read as a long stops at the "e",
// which gives 1 and a warning. "81.9" as a float shows the nearest float, 81.900002. A quiet
// reader stays silent on a word but still reports a value out of range.
NumberToken const kNumberTokens[] = {
    {"LongLetterForOne", "long", "8l", "8", "Trailing characters ignored", Elog::warning},
    {"LongExponent", "long", "1e2", "1", "Trailing characters ignored", Elog::warning},
    {"LongFraction", "long", "81.9", "81", "Trailing characters ignored", Elog::warning},
    {"LongHex", "long", "0x10", "16", nullptr, 0},
    {"LongHexSigned", "long", "-0x80000000", "-2147483648", nullptr, 0},
    {"LongHexAboveLargest", "long", "0xFFFFFFFF", "0", "Number out of range", Elog::error},
    {"LongHexFraction", "long", "0x1p3", "1", "Trailing characters ignored", Elog::warning},
    {"LongNoHexDigit", "long", "0x", "0", "Trailing characters ignored", Elog::warning},
    {"LongSigned", "long", "-12", "-12", nullptr, 0},
    {"LongPlus", "long", "+7", "7", nullptr, 0},
    {"LongLeadingZeroIsDecimal", "long", "010", "10", nullptr, 0},
    {"LongMinusZero", "long", "-0", "0", nullptr, 0},
    {"LongLargest", "long", "2147483647", "2147483647", nullptr, 0},
    {"LongSmallest", "long", "-2147483648", "-2147483648", nullptr, 0},
    {"LongAboveLargest", "long", "2147483648", "0", "Number out of range", Elog::error},
    {"LongBelowSmallest", "long", "-2147483649", "0", "Number out of range", Elog::error},
    {"LongTwoTo32", "long", "4294967296", "0", "Number out of range", Elog::error},
    {"LongTwoTo32PlusOne", "long", "4294967297", "0", "Number out of range", Elog::error},
    {"LongOutOfRangeWithLetters", "long", "99999999999x", "0", "Number out of range", Elog::error},
    {"LongTinyReal", "long", "1e-50", "1", "Trailing characters ignored", Elog::warning},
    {"FloatLetter", "float", "8.5x", "8.500000", "Trailing characters ignored", Elog::warning},
    {"FloatExponent", "float", "1e2", "100.000000", nullptr, 0},
    {"FloatFraction", "float", "81.9", "81.900002", nullptr, 0},
    {"FloatPointFirst", "float", "-.5", "-0.500000", nullptr, 0},
    {"FloatPointLast", "float", "5.", "5.000000", nullptr, 0},
    {"FloatExponentCut", "float", "2e+", "2.000000", "Trailing characters ignored", Elog::warning},
    {"FloatHex", "float", "0x10", "16.000000", nullptr, 0},
    {"FloatHexExponent", "float", "-0x1.8p1", "-3.000000", nullptr, 0},
    {"FloatHexBeyond", "float", "0x1p200", "0.000000", "Number out of range", Elog::error},
    {"FloatHexTiny", "float", "0x1p-200", "0.000000", "Number rounded to 0", Elog::warning},
    {"FloatLeadingZeroIsDecimal", "float", "010", "10.000000", nullptr, 0},
    {"FloatMinusZero", "float", "-0", "0.000000", nullptr, 0},
    {"FloatWhole", "float", "4294967297", "4294967296.000000", nullptr, 0},
    {"FloatLargest", "float", "3.4028235e+38", "340282346638528859811704183484516925440.000000", nullptr, 0},
    {"FloatAboveLargest", "float", "3.5e38", "0.000000", "Number out of range", Elog::error},
    {"FloatBeyondDouble", "float", "1e400", "0.000000", "Number out of range", Elog::error},
    {"FloatBelowSmallest", "float", "-1e39", "0.000000", "Number out of range", Elog::error},
    {"FloatTiny", "float", "1e-50", "0.000000", "Number rounded to 0", Elog::warning},
    {"FloatTinyNegative", "float", "-1e-50", "0.000000", "Number rounded to 0", Elog::warning},
    {"FloatZeroWithExponent", "float", "0e-99", "0.000000", nullptr, 0},
    {"LongPtrTrailing", "long&", "8l", "ok 8", "Trailing characters ignored", Elog::warning},
    {"FloatPtrTrailing", "float&", "2.5V", "ok 2.500000", "Trailing characters ignored", Elog::warning},
    {"LongPtrQuietWord", "long&", "abc", "no 0", nullptr, 0},
    {"LongPtrQuietOutOfRange", "long&", "4294967297", "no 0", "Number out of range", Elog::error},
    {"FloatPtrQuietOutOfRange", "float&", "1e400", "no 0.000000", "Number out of range", Elog::error},
    {"FloatPtrQuietNan", "float&", "nan", "no 0.000000", nullptr, 0},
    {"LongPtrNamedWord", "long&named", "abc", "no 0", "Not a number", Elog::error},
    {"LongPtrNamedTrailing", "long&named", "8l", "ok 8", "Trailing characters ignored", Elog::warning},
    {"LongPtrNamedWhole", "long&named", "81", "ok 81", nullptr, 0},
    {"LongPtrNamedEmptyString", "long&named", "\"\"", "no 0", "Not a number", Elog::error},
    {"FloatPtrNamedNan", "float&named", "nan", "no 0.000000", "Not a number", Elog::error},
    {"FloatPtrNamedInf", "float&named", "inf", "no 0.000000", "Not a number", Elog::error},
    {"FloatPtrNamedMinusInf", "float&named", "-inf", "no 0.000000", "Not a number", Elog::error},
    {"FloatPtrNamedHexLetters", "float&named", "0x10g", "ok 16.000000", "Trailing characters ignored", Elog::warning},
    {"FloatPtrNamedMinusZero", "float&named", "-0", "ok 0.000000", nullptr, 0},
};

// Picks the reader named by the case. The plain readers report by themselves. The "&" readers
// start from 7, so a test can see whether the value was written, and use Named or Quiet by the
// suffix. Any name not starting with "float&" falls through to GetLong.
std::string ReadNumberAs(ProbeType& t, std::string const& reader) {
  if (reader == "long") return std::to_string(t.GetLong("unit"));
  if (reader == "float") return std::to_string(t.GetFloat("unit"));
  CfgTypeBase::BadNumber const bad =
      reader.ends_with("&named") ? CfgTypeBase::BadNumber::Named : CfgTypeBase::BadNumber::Quiet;
  if (reader.starts_with("float&")) {
    float v = 7;
    bool ok = t.GetFloat("unit", &v, bad);
    return S(ok, std::to_string(v));
  }
  int32_t v = 7;
  bool ok = t.GetLong("unit", &v, bad);
  return S(ok, std::to_string(v));
}

TEST_F(CfgType, NumberTokensWithTrailingCharacters) {
  for (NumberToken const& c : kNumberTokens) {
    SCOPED_TRACE(c.what);
    // Events are cleared for each case, so each case sees only its own.
    rec.Clear();
    // The "A" before and the "B" after check that the reader takes only "-unit" and its value.
    std::string const line = std::string("A -unit ") + c.token + " B";
    std::string rest;
    EXPECT_EQ(Read(line.c_str(), [&](ProbeType& t) { return ReadNumberAs(t, c.reader); }, &rest), c.result);
    // The tokens go only when the reader returned true and raised no error. LongLetterForOne, with
    // only a warning, leaves "A B". LongPtrQuietWord, with "no 0", leaves the whole line.
    bool const taken = c.type != Elog::error && !std::string(c.result).starts_with("no ");
    EXPECT_EQ(rest, taken ? "A B" : line);
    auto ev = rec.Events();
    if (c.text == nullptr) {
      EXPECT_TRUE(ev.empty());
      continue;
    }
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].code, cfgevent::NumberValue);
    EXPECT_EQ(ev[0].type, c.type);
    // The arguments are the text, the attribute, the token as written, the file and the line.
    EXPECT_EQ(ev[0].args, (std::vector<std::string>{c.text, "unit", c.token, "p.cfg", "9"}));
  }
}

// The whole token, cut as token errors are, is what the warning names.
TEST_F(CfgType, TrailingCharactersNameTheTokenCutTo79) {
  // The token is 101 characters long. The value read is still 5, taken from its leading digit.
  std::string const token = "5" + std::string(100, 'x');
  std::string rest;
  EXPECT_EQ(Read(("-unit " + token).c_str(), [](ProbeType& t) { return std::to_string(t.GetLong("unit")); }, &rest),
            "5");
  auto ev = rec.Events();
  ASSERT_EQ(ev.size(), 1u);
  ASSERT_EQ(ev[0].args.size(), 5u);
  EXPECT_EQ(ev[0].args[2], token.substr(0, 79));
}

// Joins the fixture's Read with the ReaderCase table, so each case runs on a fresh domain and
// recorder.
class CfgReader : public CfgType, public ::testing::WithParamInterface<ReaderCase> {};

TEST_P(CfgReader, ValueTokensAndEvents) {
  ReaderCase const& c = GetParam();
  std::string rest;
  EXPECT_EQ(Read(c.line, c.read, &rest), c.result);
  EXPECT_EQ(rest, c.rest);
  auto ev = rec.Events();
  if (c.code == 0) {
    EXPECT_TRUE(ev.empty());
  } else {
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].code, c.code);
    EXPECT_EQ(ev[0].args, c.args);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CfgReader, ::testing::ValuesIn(kReaders),
                         [](auto const& info) { return std::string(info.param.what); });

// ---------------------------------------------------------------- writers

// Type whose objects are written by a test's code.
class WriterType : public ProbeType {
 public:
  // "W" is its keyword. As an added type it is written with this name, and the expected dump below
  // starts with "W:".
  WriterType() : ProbeType("W") {}
  unsigned InstanceCount() override { return 1; }
  bool GetInstanceName(unsigned, dstr* n) override {
    *n = "w1";
    return true;
  }
  // With no write set, the recall fails.
  bool RecallInstance(unsigned) override { return write ? write(*this) : false; }
  std::function<bool(WriterType&)> write;
};

TEST_F(CfgType, WritersAppendAttributeTokens) {
  WriterType w;
  dom.domain.AddType(&w);
  w.write = [](WriterType& t) {
    // The value is written as -2147483647 - 1 to get the smallest 32-bit value, since the literal
    // 2147483648 does not fit an int.
    t.PutLong("Gain", -2147483647 - 1);
    t.PutFloat("Ratio", 0.1f);
    t.PutBool("On", true);
    // A false flag writes no token at all.
    t.PutBool("Off", false);
    t.PutString("Mode", dstr("a b"));
    return true;
  };
  CfgToken tokens(nullptr);
  // "stale" is not in the result below, so Recall starts the list afresh.
  tokens.Add("x", 1, dstr("stale"));
  ASSERT_TRUE(w.Recall(0, &tokens, nullptr));
  // The float 0.1f comes out as "0.1", not as its longer decimal expansion.
  EXPECT_EQ(Rest(tokens), "-Gain -2147483648 -Ratio 0.1 -On -Mode \"a b\"");

  // Read back: the flag written as false is absent and reads false.
  std::string rest;
  std::string all = Read(Rest(tokens).c_str(), [](ProbeType& t) {
    int32_t g = 0;
    float r = 0;
    dstr m;
    // The && stops at the first reader that fails, so a failed Gain leaves r and m unread.
    bool ok = t.GetLong("Gain", &g) && t.GetFloat("Ratio", &r) && t.GetString("Mode", &m);
    return S(ok, std::to_string(g) + " " + std::to_string(r == 0.1f) + " " + m.c_str() + " " +
                     std::to_string(t.GetBool("On")) + std::to_string(t.GetBool("Off")));
  }, &rest);
  // The closing "10" is On and then Off. "1" means the Ratio read back compares equal to 0.1f.
  EXPECT_EQ(all, "ok -2147483648 1 a b 10");
  EXPECT_EQ(rest, "");
}

TEST_F(CfgType, FloatTextReadsBackAsTheSameValue) {
  WriterType w;
  dom.domain.AddType(&w);
  // Read back by the configuration's own reader, without a message: also
  // the ends of a float's range and its smallest values.
  for (float v : {0.1f, 1.2345678f, -3.4567891e-12f, 16777216.0f, 123456.7f, 1e30f, 0.0f, -0.0f, FLT_MAX,
                  -FLT_MAX, FLT_MIN, FLT_TRUE_MIN}) {
    w.write = [v](WriterType& t) {
      t.PutFloat("R", v);
      return true;
    };
    CfgToken tokens(nullptr);
    ASSERT_TRUE(w.Recall(0, &tokens, nullptr));
    // Two tokens: the attribute and its value.
    ASSERT_EQ(tokens.Count(), 2u);
    std::string const line = Rest(tokens);
    rec.Clear();
    // Starting from 7 shows a read that writes nothing.
    float back = 7;
    std::string rest;
    // Named makes a value that is no number raise an event, and the check below expects none.
    auto read = [&](ProbeType& t) { return S(t.GetFloat("R", &back, CfgTypeBase::BadNumber::Named), ""); };
    EXPECT_EQ(Read(line.c_str(), read, &rest), "ok ") << line;
    // The float comparison counts -0.0f equal to 0.0f, so the sign of zero is not checked here.
    EXPECT_EQ(back, v) << line;
    EXPECT_EQ(rest, "") << line;
    EXPECT_TRUE(rec.Events().empty()) << line;
  }
  // Values that "%g" shows exactly keep its short form.
  w.write = [](WriterType& t) {
    t.PutFloat("R", 2.5f);
    t.PutFloat("S", 100000.0f);
    return true;
  };
  CfgToken tokens(nullptr);
  ASSERT_TRUE(w.Recall(0, &tokens, nullptr));
  // Each value is written in the shortest form that reads back the same, so 100000.0f gives
  // "100000" and not "1e+05".
  EXPECT_EQ(Rest(tokens), "-R 2.5 -S 100000");
}

TEST_F(CfgType, PutNewLineWritesOneLinePerCallForMultiLineObjects) {
  WriterType w;
  dom.domain.AddType(&w);
  w.write = [](WriterType& t) {
    t.CurrentTokens()->Add(dstr("w1"), 1, 0);
    t.PutLong("A", 1);
    t.PutNewLine();
    t.CurrentTokens()->Add(dstr("w1.b"), 1, 0);
    t.PutLong("B", 2);
    return true;
  };
  OutText out;
  EXPECT_TRUE(dom.domain.PrintType(out.get(), &w, nullptr));
  // Each object line ends with a space after its last token, and the type's block ends with an
  // empty line.
  EXPECT_EQ(out.str(), "W:\nw1 -A 1 \nw1.b -B 2 \n\n");
}

TEST_F(CfgType, CfgMessageNamesTheLineInProgress) {
  dom.probe.create = [](ProbeType& t) {
    t.CfgMessage("dupl name");
    t.CfgMessage(dstr(std::string(100, 'm').c_str()));
    t.CurrentTokens()->Clear();
    return true;
  };
  EXPECT_EQ(ScanText("TST:CFG_2.0::\nPROBE:\n\nX\nCFG_END\n", "m.cfg"), 1);
  auto ev = rec.Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].code, cfgevent::TypeMessage);
  EXPECT_EQ(ev[0].args, (std::vector<std::string>{"dupl name", "m.cfg", "4"}));
  // A message longer than the limit is cut to its first 63 characters.
  EXPECT_EQ(ev[1].args[0], std::string(63, 'm'));
}

// The main computer knows the engine's events by these numbers.
TEST(CfgCodes, EventNamesKeepTheirNumbers) {
  // The module number and the event numbers are checked as plain values, so that renaming or
  // reordering the constants cannot change them unnoticed.
  EXPECT_EQ(kCfgElogModule, 13);
  EXPECT_EQ(cfgevent::LineTooLong, 3001);
  EXPECT_EQ(cfgevent::AttributeError, 3002);
  EXPECT_EQ(cfgevent::TypeMessage, 3003);
  EXPECT_EQ(cfgevent::TokenError, 3004);
}

}  // namespace
