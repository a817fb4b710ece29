// Writing configuration text: object lines and their wrapping, types,
// domains, dumps that scan back, and loads and dumps from several threads.
#include <atomic>
#include <string>
#include <thread>

#include "tests/lib/core/cfg/cfg_test_util.h"

using namespace cfgtest;

namespace {

std::string Line(CfgDomain& d, std::vector<std::string> const& toks, bool* ok = nullptr) {
  CfgToken t(nullptr);
  for (auto const& s : toks) t.Add(dstr(s.c_str()), 1, 0);
  OutText out;
  bool r = d.PrintInstance(out.get(), t);
  if (ok != nullptr) *ok = r;
  return out.str();
}

class CfgDump : public ::testing::Test {
 protected:
  TestDomain dom;
  EventRecorder rec;
};

TEST_F(CfgDump, ObjectLinesWrapBeforeColumn75AndNeverCutATokenOrFormatIt) {
  EXPECT_EQ(Line(dom.domain, {"V1", "-Gain", "5"}), "V1 -Gain 5 \n");
  EXPECT_EQ(Line(dom.domain, {"%s%n", "\"50%\""}), "%s%n \"50%\" \n");

  std::string a(40, 'a'), b(35, 'b');
  // After a and its blank the column is 41: a token of 35 would end at 76.
  EXPECT_EQ(Line(dom.domain, {a, b}), a + " \\\n  " + b + " \n");
  // Exactly to column 75 stays on the line.
  EXPECT_EQ(Line(dom.domain, {a, std::string(34, 'b')}), a + " " + std::string(34, 'b') + " \n");

  // A first token longer than 75 characters comes after a line holding
  // only "\"; a 200-character token is written whole.
  std::string big = "\"" + std::string(198, 'x') + "\"";
  EXPECT_EQ(Line(dom.domain, {big, "-On"}), "\\\n  " + big + " \\\n  -On \n");
  EXPECT_EQ(Line(dom.domain, {"V", "-Mode", big}), "V -Mode \\\n  " + big + " \n");
}

TEST_F(CfgDump, TokenNoReaderLineCanHoldFailsTheLineAndWritesNothing) {
  bool ok = true;
  unsigned const fits = CfgDomain::kMaxLine - 4;
  EXPECT_EQ(Line(dom.domain, {"V", std::string(fits, 'x')}, &ok).size(), 2 + 4 + fits + 2);
  EXPECT_TRUE(ok);
  EXPECT_EQ(Line(dom.domain, {"V", std::string(fits + 1, 'x')}, &ok), "");
  EXPECT_FALSE(ok);
}

TEST_F(CfgDump, DomainDumpHasHeaderTypesWithObjectsAndEnd) {
  dom.item.items = {{"V1", 5, 0.5f, "fast", true}, {"V2", -3, 0, "", false}};
  OutText out;
  ASSERT_TRUE(CfgDomain::Dump(out.get(), "tst", nullptr, nullptr));
  // PROBE has no instances and writes nothing.
  EXPECT_EQ(out.str(),
            "TST:CFG_2.0::\n\n"
            "ITEM:\n"
            "V1 -Gain 5 -Ratio 0.5 -Mode \"fast\" -On \n"
            "V2 -Gain -3 -Ratio 0 -Mode \"\" \n"
            "\n"
            "CFG_END\n");
}

TEST_F(CfgDump, TypeAndInstanceRestrictTheDump) {
  dom.item.items = {{"V1", 1, 0, "", false}, {"V2", 2, 0, "", false}};
  OutText one;
  ASSERT_TRUE(CfgDomain::Dump(one.get(), "TST", "item", "v2"));
  EXPECT_EQ(one.str(), "TST:CFG_2.0::\n\nV2 -Gain 2 -Ratio 0 -Mode \"\" \nCFG_END\n");

  OutText type;
  ASSERT_TRUE(CfgDomain::Dump(type.get(), "TST", "ITEM", nullptr));
  EXPECT_NE(type.str().find("ITEM:\nV1 "), std::string::npos);

  struct {
    char const* domain;
    char const* type;
    char const* instance;
  } const failing[] = {{"NONE", nullptr, nullptr}, {"TST", "VALVE", nullptr}, {"TST", "ITEM", "V9"}};
  for (auto const& f : failing) {
    OutText out;
    EXPECT_FALSE(CfgDomain::Dump(out.get(), f.domain, f.type, f.instance)) << f.domain;
    EXPECT_EQ(out.str().find("CFG_END"), std::string::npos);
  }
}

TEST_F(CfgDump, AllDomainsInListOrder) {
  CfgDomain other("OTHER", 3, 1);
  OutText out;
  ASSERT_TRUE(CfgDomain::Dump(out.get(), nullptr, nullptr, nullptr));
  std::string s = out.str();
  size_t o = s.find("OTHER:CFG_3.1::\n\nCFG_END\n");
  size_t t = s.find("TST:CFG_2.0::\n\nCFG_END\n");
  ASSERT_NE(o, std::string::npos);
  ASSERT_NE(t, std::string::npos);
  EXPECT_LT(o, t);   // newest first
}

TEST_F(CfgDump, WriteErrorFailsTheDump) {
  dom.item.items = {{"V1", 1, 0, "", false}};
  FILE* ro = fopen("/dev/null", "r");
  ASSERT_NE(ro, nullptr);
  setvbuf(ro, nullptr, _IONBF, 0);
  EXPECT_FALSE(CfgDomain::Dump(ro, "TST", nullptr, nullptr));
  fclose(ro);
}

TEST_F(CfgDump, DumpScansBackIntoTheSameObjects) {
  std::string longText(200, 's');
  longText[50] = ' ';
  longText[120] = ',';
  std::vector<Item> const original = {
      {"V1", 5, 1.2345678f, "fast", true},
      {"VERY_LONG_DEVICE_NAME_OF_A_VALVE_0123456789", -2147483647 - 1, -3.25e-7f, longText, false},
      {"MY_CFG_END_VALVE", 2147483647, 16777216.0f, "", true},
  };
  dom.item.items = original;
  OutText out;
  ASSERT_TRUE(CfgDomain::Dump(out.get(), "TST", nullptr, nullptr));
  std::string text = out.str();

  dom.item.items.clear();
  EXPECT_EQ(ScanText(text, "back.cfg"), 3) << text;
  EXPECT_EQ(dom.item.items, original);
  EXPECT_TRUE(rec.Events().empty());
}

// Two sessions load and dump at once: each load sees only its own lines and
// each dump is whole.
TEST_F(CfgDump, LoadsAndDumpsFromSeveralThreadsDoNotMix) {
  ItemType second("OTHERITEM");
  dom.domain.AddType(&second);
  // The second type checks inside CreateInstance that the current token
  // list is still its own line while it reads (a mixed-up list loses its
  // name or attribute).
  constexpr int kLines = 300;
  auto text = [](char const* type, char const* prefix, int gain) {
    std::string s = "TST:CFG_2.0::\n" + std::string(type) + ":\n";
    for (int i = 0; i < kLines; ++i)
      s += std::string(prefix) + std::to_string(i) + " -Gain " + std::to_string(gain) + " -Mode \"" +
           prefix + "\"\n";
    return s + "CFG_END\n";
  };
  std::string ta = text("ITEM", "A", 1), tb = text("OTHERITEM", "B", 2);
  std::atomic<int> ra{0}, rb{0};
  std::atomic<bool> dumpsOk{true};
  std::atomic<bool> stop{false};
  std::thread dumper([&] {
    while (!stop.load()) {
      OutText out;
      if (!CfgDomain::Dump(out.get(), "TST", nullptr, nullptr)) dumpsOk = false;
      std::string s = out.str();
      if (s.rfind("TST:CFG_2.0::\n\n", 0) != 0 || s.size() < 8 || s.substr(s.size() - 8) != "CFG_END\n")
        dumpsOk = false;
    }
  });
  std::thread a([&] { ra = ScanText(ta, "a.cfg"); });
  std::thread b([&] { rb = ScanText(tb, "b.cfg"); });
  a.join();
  b.join();
  stop = true;
  dumper.join();

  EXPECT_EQ(ra.load(), kLines);
  EXPECT_EQ(rb.load(), kLines);
  EXPECT_TRUE(dumpsOk.load());
  EXPECT_TRUE(rec.Events().empty());
  ASSERT_EQ(dom.item.items.size(), static_cast<size_t>(kLines));
  ASSERT_EQ(second.items.size(), static_cast<size_t>(kLines));
  for (int i = 0; i < kLines; ++i) {
    EXPECT_EQ(dom.item.items[i], (Item{"A" + std::to_string(i), 1, 0, "A", false}));
    EXPECT_EQ(second.items[i], (Item{"B" + std::to_string(i), 2, 0, "B", false}));
  }
}

}  // namespace
