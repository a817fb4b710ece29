// String values: a token that holds a double quote must be one whole quoted
// string, else its line is refused before any object is made of it, so
// every string an object holds is written back by a dump as text that
// reads in again.
#include <string>
#include <vector>

#include "lib/core/cfg/cfgcodes.h"
#include "lib/core/cfg/cfgtemplates.h"
#include "tests/lib/core/cfg/cfg_test_util.h"

using namespace cfgtest;

namespace {

struct Curve {
  int32_t points = 0;
};

}  // namespace

// A keyword of the templates: the name is read with the plain GetString,
// which gives the raw token back on a bad value and lets the entry go on.
template <>
const char* const NamedCfgType<Curve>::TypeName = "CURVE";
template <>
Curve* NamedCfgType<Curve>::Create() const {
  auto* c = new Curve;
  GetLong("points", &c->points);
  return c;
}
template <>
void NamedCfgType<Curve>::Recall(Curve* obj) const {
  PutLong("points", obj->points);
}

namespace {

struct Curves {
  CfgDomain domain{"QT", 1, 0};
  NamedCfgType<Curve> curves;
  Curves() { domain.AddType(&curves); }
  ~Curves() {
    for (unsigned i = 0; i < curves.InstanceCount(); ++i) delete curves.Instance(i);
  }
  std::vector<std::string> Names() {
    std::vector<std::string> v;
    for (unsigned i = 0; i < curves.InstanceCount(); ++i) {
      dstr n;
      curves.GetInstanceName(i, &n);
      v.push_back(n.c_str() + std::string("/") + std::to_string(curves.Instance(i)->points));
    }
    return v;
  }
  std::string Dump() {
    OutText out;
    EXPECT_TRUE(CfgDomain::Dump(out.get(), "QT", nullptr, nullptr));
    return out.str();
  }
};

TEST(CfgString, NameWhoseClosingQuoteACommentCutIsRefusedAndNotDumped) {
  EventRecorder rec;
  std::string dump;
  {
    Curves a;
    EXPECT_EQ(ScanText("QT:CFG_1.0::\n"
                       "CURVE:\n"
                       " -points 3 -name \"co_h#x\"\n"
                       " -points 4 -name \"ok\"\n"
                       "CFG_END\n",
                       "q.cfg"),
              -1);
    auto ev = rec.Events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].code, cfgevent::TokenError);
    EXPECT_EQ(ev[0].args, (std::vector<std::string>{"Stringformat error", "\"co_h", "q.cfg", "3", "18"}));
    EXPECT_EQ(a.Names(), (std::vector<std::string>{"ok/4"}));
    dump = a.Dump();
  }
  Curves b;
  EXPECT_EQ(ScanText(dump), 1);
  EXPECT_EQ(b.Names(), (std::vector<std::string>{"ok/4"}));
}

// How one value token fares: taken (the text between the quotes) or the
// line refused with "Stringformat error" on the token at that column.
struct QuoteCase {
  char const* what;
  char const* line;
  bool taken;
  char const* text;   // the value taken, or the token refused
  int column;         // of the refused token, counted from 1
};

std::vector<QuoteCase> const kQuotes = {
    {"Plain", "-Mode \"fast\"", true, "fast", 0},
    {"Empty", "-Mode \"\"", true, "", 0},
    {"Separators", "-Mode \"a, b\tc\"", true, "a, b\tc", 0},
    {"BackslashInside", "-Mode \"a \\ b\"", true, "a \\ b", 0},
    {"CommentCutsClosingQuote", "-Mode \"co_h#x\"", false, "\"co_h", 7},
    {"Unclosed", "-Mode \"open", false, "\"open", 7},
    {"LoneQuote", "-Mode \"", false, "\"", 7},
    {"QuoteAfterAClosedOne", "-Mode \"a\"b\"", false, "\"", 11},
    {"QuoteInsideAWord", "-Mode x\"y", false, "x\"y", 7},
    {"QuoteEndingAWord", "A b\" -Mode \"m\"", false, "b\"", 3},
};

class CfgQuote : public ::testing::TestWithParam<QuoteCase> {
 protected:
  TestDomain dom;
  EventRecorder rec;
};

TEST_P(CfgQuote, ValueIsTakenOrTheLineRefused) {
  QuoteCase const& c = GetParam();
  bool created = false;
  std::string value;
  dom.probe.create = [&](ProbeType& t) {
    created = true;
    value = t.GetString("Mode").c_str();
    t.CurrentTokens()->Clear();
    return true;
  };
  CfgToken tokens(nullptr);
  tokens.Add("p.cfg", 9, dstr(c.line));
  EXPECT_EQ(dom.probe.Parse(&tokens), c.taken);
  EXPECT_EQ(created, c.taken);
  auto ev = rec.Events();
  if (c.taken) {
    EXPECT_EQ(value, c.text);
    EXPECT_TRUE(ev.empty());
  } else {
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].code, cfgevent::TokenError);
    EXPECT_EQ(ev[0].args, (std::vector<std::string>{"Stringformat error", c.text, "p.cfg", "9",
                                                    std::to_string(c.column)}));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CfgQuote, ::testing::ValuesIn(kQuotes),
                         [](auto const& info) { return std::string(info.param.what); });

// A quote inside a quoted token can only come from a token list built by
// code; it is refused all the same.
TEST(CfgString, InnerQuoteOfABuiltTokenIsRefused) {
  TestDomain dom;
  EventRecorder rec;
  bool created = false;
  dom.probe.create = [&](ProbeType&) { return created = true; };
  CfgToken tokens(nullptr);
  tokens.Add("-Mode", 2, 0);
  tokens.Add("\"a\"b\"", 2, 6);
  EXPECT_FALSE(dom.probe.Parse(&tokens));
  EXPECT_FALSE(created);
  auto ev = rec.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].args[0], "Stringformat error");
  EXPECT_EQ(ev[0].args[1], "\"a\"b\"");
}

TEST(CfgString, AcceptedStringsLoadDumpAndLoadAgainEqual) {
  std::string text = "TST:CFG_2.0::\nITEM:\n";
  std::vector<Item> want;
  for (QuoteCase const& c : kQuotes) {
    if (!c.taken) continue;
    std::string name = std::string("i_") + c.what;
    text += name + " " + c.line + "\n";
    Item it;
    it.name = name;
    it.mode = c.text;
    want.push_back(it);
  }
  text += "CFG_END\n";
  std::string dump;
  {
    TestDomain a;
    ASSERT_EQ(ScanText(text), static_cast<int>(want.size()));
    EXPECT_EQ(a.item.items, want);
    OutText out;
    ASSERT_TRUE(CfgDomain::Dump(out.get(), "TST", nullptr, nullptr));
    dump = out.str();
  }
  TestDomain b;
  ASSERT_EQ(ScanText(dump), static_cast<int>(want.size())) << dump;
  EXPECT_EQ(b.item.items, want);
}

}  // namespace
