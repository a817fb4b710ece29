// The keywords of curves, filter assignments, parameters and connections,
// driven through configuration text in a test domain of their own.
#include "Zel4/Sup/linkcfg.h"

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Zel4/Dev/zelpath.h"
#include "filters/filter.h"
#include "tests/Zel4/data_dirs.h"
#include "tests/lib/core/cfg/cfg_test_util.h"
#include "tests/support/scratch_dir.h"

using cfgtest::EventRecorder;
using cfgtest::OutText;
using cfgtest::ScanText;

namespace {

std::string& indexDir = domtest::DataDirs::index;

// A device with a filter slot on its signal 4 "Flow", a settable parameter
// 2 "Gain" in [-2, 8] (default 1), readable signals 3 and 4, and records of
// what reaches it.
class Valve : public ZelDevice {
 public:
  explicit Valve(const char* name) : ZelDevice(dstr(name), false, 5, 2), slot(this, 4, 16) {
    Publish();
  }
  ~Valve() override {
    Withdraw();
    Retire();
  }
  const char* SignalName(int sig) const override { return sig == 4 ? "Flow" : ZelDevice::SignalName(sig); }
  const char* ParamName(int par) const override { return par == 2 ? "Gain" : ZelDevice::ParamName(par); }
  bool DefParam(int par, double* def, double* min, double* max) const override {
    if (par != 2) return false;
    *def = 1.0;
    *min = -2.0;
    *max = 8.0;
    return true;
  }
  bool SetParam(int par, double v) override {
    params.push_back({par, v});
    if (acceptParam && par == 2) gain = v;
    return acceptParam;
  }
  bool GetParam(int par, double* v) const override {
    if (par != 2) return false;
    *v = gain;
    return true;
  }
  bool Read(int sig, double* v) const override {
    if (sig != 3 && sig != 4) return false;
    *v = value;
    return true;
  }
  bool Write(int sig, double v, uint32_t) override {
    writes.push_back({sig, v});
    return true;
  }
  // Signals without a slot of their own take the filter here.
  bool SetFilter(int sig, DigitalFilter* f) override {
    if (sig == 4) return ZelDevice::SetFilter(sig, f);
    filtered.push_back({sig, f});
    return true;
  }

  ZelFilter slot;
  double value = 3.0;
  double gain = 1.0;
  bool acceptParam = true;
  std::vector<std::pair<int, double>> params;
  std::vector<std::pair<int, double>> writes;
  std::vector<std::pair<int, DigitalFilter*>> filtered;
};

struct LinkTypes {
  CfgDomain domain{"LNKT", 2, 0};
  NamedCfgType<LinearCurve> lin;
  NamedCfgType<IndexCurve> idx;
  DynCfgType<FilterAssign> assign;
  DynCfgType<Parameter> param;
  DynCfgType<Connection> conn;
  LinkTypes() {
    domain.AddType(&lin);
    domain.AddType(&idx);
    domain.AddType(&assign);
    domain.AddType(&param);
    domain.AddType(&conn);
  }
  ~LinkTypes() {
    // Linear curves may be held by connections, which live as long as the
    // program: they are kept rather than freed.
    for (unsigned i = 0; i < lin.InstanceCount(); ++i) cfgtest::KeepReachable(lin.Instance(i));
    for (unsigned i = 0; i < idx.InstanceCount(); ++i) delete idx.Instance(i);
  }
};

class LinkCfg : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    dirs.emplace(dir);
  }
  void TearDown() override {
    types.reset();
    dirs.reset();
    ScratchDirTest::TearDown();
  }
  std::optional<domtest::DataDirs> dirs;

  // Objects made; -1 when an entry was refused.
  int Load(const std::string& body) { return cfgtest::LoadDomain("LNKT", body); }
  // The texts of the entries' own messages and of token errors, in order.
  std::vector<std::string> Messages() { return cfgtest::TakeMessages(rec); }
  std::string Dump() { return cfgtest::DumpDomain("LNKT"); }
  void Reset() {
    types.reset();
    types = std::make_unique<LinkTypes>();
  }
  // Every curve with its configuration name and all it was made with.
  std::string Curves() {
    std::string s;
    dstr n;
    for (unsigned i = 0; LinearCurve* c = types->lin.Instance(i); ++i) {
      double off = 0, fac = 0;
      c->ParamGet(0, &off);
      c->ParamGet(1, &fac);
      types->lin.GetInstanceName(i, &n);
      s += std::string("lin ") + n.c_str() + " " + std::to_string(off) + " " + std::to_string(fac) + "\n";
    }
    for (unsigned i = 0; IndexCurve* c = types->idx.Instance(i); ++i) {
      types->idx.GetInstanceName(i, &n);
      s += std::string("idx ") + n.c_str() + " " + c->GetFileName() + " " + std::to_string(c->Mode()) + " " +
           std::to_string(c->Tolerance()) + " " + (c->Quiet() ? "quiet" : "loud") + "\n";
    }
    return s;
  }

  std::unique_ptr<LinkTypes> types = std::make_unique<LinkTypes>();
  EventRecorder rec;
};

// ---------------------------------------------------------------- curves

TEST_F(LinkCfg, LinearCurveTakesFactorAndOptionalOffset) {
  struct Case {
    const char* attrs;
    bool made;
    double offset, factor;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"-factor 2", true, 0.0, 2.0, {}},
      {"-factor -1.5 -offset 4", true, 4.0, -1.5, {}},
      {"-factor 0 -offset 4", false, 0, 0, {"factor value cannot be null"}},
      {"-offset 4", false, 0, 0, {"factor value cannot be null"}},  // missing: read as 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attrs);
    Reset();
    EXPECT_EQ(Load(std::string("LINEARCURVE:\n-name \"lc\" ") + c.attrs + "\n"), c.made ? 1 : -1);
    EXPECT_EQ(Messages(), c.messages);
    ASSERT_EQ(types->lin.InstanceCount(), c.made ? 1u : 0u);
    if (!c.made) continue;
    LinearCurve* lc = NamedCfgType<LinearCurve>::Find(&types->domain, dstr("LC"));
    ASSERT_EQ(lc, types->lin.Instance(0));
    EXPECT_DOUBLE_EQ(lc->LookUp(1.0), c.factor + c.offset);
    EXPECT_DOUBLE_EQ(lc->LookUp(0.0), c.offset);
  }
}

TEST_F(LinkCfg, IndexTableDefaultsAndDefaultForms) {
  struct Case {
    const char* attrs;
    double mode, tolerance;
    bool quiet;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"", 0.0, 0.001, false, {}},
      {"-silent", 0.0, 0.001, true, {}},
      {"-default \"Interpolate\"", IndexCurve::kInterpolate, 0.001, true, {}},
      {"-default \"onetoone\" -tolerance 0.5", IndexCurve::kPassThrough, 0.5, true, {}},
      {"-default -7.5", -7.5, 0.001, true, {}},
      {"-default \"Nearest\"", 0.0, 0.001, true, {"invalid default param"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attrs);
    Reset();
    EXPECT_EQ(Load(std::string("INDEXTABLE:\n-name \"it\" -use_file \"t.txt\" ") + c.attrs + "\n"), 1);
    EXPECT_EQ(Messages(), c.messages);
    IndexCurve* ic = NamedCfgType<IndexCurve>::Find(&types->domain, dstr("it"));
    ASSERT_NE(ic, nullptr);
    EXPECT_EQ(ic->Mode(), c.mode);
    EXPECT_FLOAT_EQ(static_cast<float>(ic->Tolerance()), static_cast<float>(c.tolerance));
    EXPECT_EQ(ic->Quiet(), c.quiet);
    EXPECT_EQ(std::string(ic->GetFileName()), indexDir + "t.txt");
  }
}

TEST_F(LinkCfg, IndexTableFileStaysInsideTheIndexDirectory) {
  const std::string longName(60, 'n');
  struct Case {
    std::string file;
    const char* message;
  };
  const Case cases[] = {
      {"/etc/escape.txt", IndexTable::CheckName("/etc/escape.txt")},
      {"../escape.txt", IndexTable::CheckName("../escape.txt")},
      {"sub/../../escape.txt", IndexTable::CheckName("sub/../../escape.txt")},
      {"", IndexTable::CheckName("")},
      {longName, IndexTable::CheckName(longName.c_str())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_NE(c.message, nullptr);
    Reset();
    EXPECT_EQ(Load("INDEXTABLE:\n-name \"bad\" -use_file \"" + c.file + "\"\n"), -1);
    EXPECT_EQ(Messages(), std::vector<std::string>{c.message});
    EXPECT_EQ(types->idx.InstanceCount(), 0u);
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/escape.txt"));
  EXPECT_TRUE(std::filesystem::is_empty(indexDir));   // not even a cut name
}

// Table files are bounded in size, and the item lines of all tables
// together (repeated keys too) by a budget: past either, the entry is
// refused with the reason; a table whose file grows past them later keeps
// its items.
TEST_F(LinkCfg, IndexTableFilesPastTheBoundsAreRefused) {
  const uint32_t taken = IndexTable::ItemsTaken();
  ASSERT_EQ(taken, 0u) << "tables left by another test";
  std::string fill;
  for (unsigned i = 0; i < 21845; ++i) fill += "1,\n";   // 65535 bytes
  zeltest::WriteFile(indexDir + "fill.txt", fill);
  zeltest::WriteFile(indexDir + "big.txt", std::string(IndexTable::kFileMax + 1, '\n'));
  zeltest::WriteFile(indexDir + "two.txt", "1,1\n2,2\n");
  zeltest::WriteFile(indexDir + "one.txt", "1,5\n");
  EXPECT_EQ(Load("INDEXTABLE:\n-name \"big\" -use_file \"big.txt\"\n"), -1);
  EXPECT_EQ(Messages(), std::vector<std::string>{"file too big: 65537 of 65536 bytes"});
  EXPECT_EQ(Load("INDEXTABLE:\n-name \"f1\" -use_file \"fill.txt\"\n-name \"f2\" -use_file \"fill.txt\"\n"
                 "-name \"f3\" -use_file \"fill.txt\"\n"),
            3);
  EXPECT_EQ(IndexTable::ItemsTaken(), 65535u);
  EXPECT_EQ(Load("INDEXTABLE:\n-name \"two\" -use_file \"two.txt\"\n"), -1);
  EXPECT_EQ(Messages(), std::vector<std::string>{"index tables full: 2 items, 1 of 65536 free"});
  ASSERT_EQ(Load("INDEXTABLE:\n-name \"one\" -use_file \"one.txt\"\n"), 1);
  IndexCurve* one = NamedCfgType<IndexCurve>::Find(&types->domain, dstr("one"));
  ASSERT_NE(one, nullptr);

  // Grown past the size, then past the budget: the item stays. (Each file
  // is renamed into place, so that the watch never reads it half written.)
  auto replace = [&](const std::string& text) {
    zeltest::WriteFile(indexDir + "new.tmp", text);
    std::filesystem::rename(indexDir + "new.tmp", indexDir + "one.txt");
  };
  replace(std::string(IndexTable::kFileMax + 1, '\n'));
  one->Table().reload_file();
  EXPECT_STREQ(one->Table().LoadRefusal(), "file too big: 65537 of 65536 bytes");
  replace("1,5\n2,6\n");
  one->Table().reload_file();
  EXPECT_STREQ(one->Table().LoadRefusal(), "index tables full: 2 items, 1 of 65536 free");
  EXPECT_EQ(one->LookUp(1.0), 5.0);
  EXPECT_EQ(IndexTable::ItemsTaken(), 65536u);
  // What a table frees, another takes.
  Reset();
  EXPECT_EQ(IndexTable::ItemsTaken(), 0u);
  EXPECT_EQ(Load("INDEXTABLE:\n-name \"one\" -use_file \"one.txt\"\n"), 1);
  EXPECT_EQ(IndexTable::ItemsTaken(), 2u);
}

// ---------------------------------------------------------------- FILTERASSIGN

TEST_F(LinkCfg, FilterAssignGoesToTheSlotOrTheDevice) {
  Valve v("lkValve");
  MovingAverage mean(2, "lkMean");
  MovingAverage other(2, "lkOther");
  ASSERT_EQ(Load("FILTERASSIGN:\n-path \"lkValve/Flow\" -use_filter \"LKMEAN\"\n"
                 "-path \"lkvalve/value\" -use_filter \"lkOther\"\n"),
            2);
  EXPECT_TRUE(Messages().empty());
  EXPECT_EQ(v.slot.GetFilter(), &mean);
  ASSERT_EQ(v.filtered.size(), 1u);
  EXPECT_EQ(v.filtered[0], (std::pair<int, DigitalFilter*>{3, &other}));

  // The slot holds a filter now: a second assignment is refused, the first stays.
  EXPECT_EQ(Load("FILTERASSIGN:\n-path \"lkValve/Flow\" -use_filter \"lkOther\"\n"), -1);
  EXPECT_EQ(Messages(), std::vector<std::string>{"dupl filter assign"});
  EXPECT_EQ(v.slot.GetFilter(), &mean);
  v.slot.SetFilter(nullptr);
}

TEST_F(LinkCfg, FilterAssignRefusals) {
  Valve v("lkValve");
  MovingAverage mean(2, "lkMean");
  PIDCoeff coeff("lkCoeff", 1, 1, 0, 1, 1);
  struct Case {
    const char* path;
    const char* filter;
    const char* message;
  };
  const Case cases[] = {
      {"lkValve/Flow", "lkNone", "filter not found"},
      {"lkValve", "lkMean", "lkValve"},
      {"lkValve/Pressure", "lkMean", "lkValve/Pressure"},
      {"lkNoDevice/Value", "lkMean", "lkNoDevice/Value"},
      // A set goes to the shared help filter, which no slot can take.
      {"lkValve/Flow", "LKCOEFF", "set filter error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Load(std::string("FILTERASSIGN:\n-path \"") + c.path + "\" -use_filter \"" + c.filter + "\"\n"), -1);
    EXPECT_EQ(Messages(), std::vector<std::string>{c.message});
  }
  EXPECT_EQ(TheHelpFilter.GetCoeff(), &coeff);
  TheHelpFilter.SetCoeff(nullptr);
  EXPECT_EQ(v.slot.GetFilter(), nullptr);
  EXPECT_TRUE(v.filtered.empty());
}

// ---------------------------------------------------------------- PARAMETER

TEST_F(LinkCfg, ParameterWithinItsRangeReachesTheDevice) {
  Valve v("lkValve");
  struct Case {
    const char* attrs;
    bool accept;
    const char* message;   // null: done
    bool touched;
  };
  const Case cases[] = {
      {"-path \"lkValve/Gain\" -value -2", true, nullptr, true},
      {"-path \"LKVALVE/gain\" -value 8", true, nullptr, true},
      {"-path \"lkValve/Gain\" -value -2.5", true, "param too low", false},
      {"-path \"lkValve/Gain\" -value 8.5", true, "param too high", false},
      {"-path \"lkValve/MinVal\" -value 1", true, "param not settable", false},
      {"-path \"lkValve/Speed\" -value 1", true, "lkValve/Speed", false},
      {"-path \"lkValveGain\" -value 1", true, "lkValveGain", false},
      {"-path \"lkValve/Gain\" -value 3", false, "set param err", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attrs);
    v.params.clear();
    v.acceptParam = c.accept;
    EXPECT_EQ(Load(std::string("PARAMETER:\n") + c.attrs + "\n"), c.message == nullptr ? 1 : -1);
    std::vector<std::string> want;
    if (c.message != nullptr) want.push_back(c.message);
    EXPECT_EQ(Messages(), want);
    EXPECT_EQ(v.params.size(), c.touched ? 1u : 0u);
  }
}

// A value the reader refuses sets no parameter and makes no curve: the
// entry fails before anything is done with it (a refused value used to
// reach the device as 0). A number too small for a float is 0, with a
// warning; "-0" is 0.
TEST_F(LinkCfg, RefusedNumbersSetNoParameterAndMakeNoCurve) {
  Valve v("lkValve");
  struct Case {
    const char* body;
    int loaded;
    std::vector<std::string> events;   // 3002 and 3006: text, attribute; 3003: its text
    int touched;                       // parameter writes, -1 for a curve entry
  };
  const Case cases[] = {
      {"PARAMETER:\n-path \"lkValve/Gain\" -value 1e400", -1, {"Number out of range", "value"}, 0},
      {"PARAMETER:\n-path \"lkValve/Gain\" -value 4294967297", -1, {"param too high"}, 0},
      {"PARAMETER:\n-path \"lkValve/Gain\" -value nan", -1, {"Not a number", "value"}, 0},
      {"PARAMETER:\n-path \"lkValve/Gain\" -value \"\"", -1, {"Not a number", "value"}, 0},
      {"PARAMETER:\n-path \"lkValve/Gain\" -value abc", -1, {"Not a number", "value"}, 0},
      {"PARAMETER:\n-path \"lkValve/Gain\" -value -0", 1, {}, 1},
      {"PARAMETER:\n-path \"lkValve/Gain\" -value 1e-50", 1, {"Number rounded to 0", "value"}, 1},
      {"PARAMETER:\n-path \"lkValve/Gain\"", -1, {"Attribute not found", "value"}, 0},
      {"LINEARCURVE:\n-name \"lcr\" -factor 1e400", -1, {"Number out of range", "factor"}, -1},
      {"LINEARCURVE:\n-name \"lcr\" -factor 2 -offset -inf", -1, {"Not a number", "offset"}, -1},
      {"LINEARCURVE:\n-name \"lcr\" -factor 1e-50",
       -1, {"Number rounded to 0", "factor", "factor value cannot be null"}, -1},
      {"INDEXTABLE:\n-name \"itr\" -use_file \"t.txt\" -tolerance 1e400", -1, {"Number out of range", "tolerance"}, -1},
      {"INDEXTABLE:\n-name \"itr\" -use_file \"t.txt\" -tolerance nan", -1, {"Not a number", "tolerance"}, -1},
      {"INDEXTABLE:\n-name \"itr\" -use_file \"t.txt\" -default 1e400", -1, {"Number out of range", "default"}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Reset();
    v.params.clear();
    rec.Clear();
    EXPECT_EQ(Load(std::string(c.body) + "\n"), c.loaded);
    std::vector<std::string> got;
    for (const auto& e : rec.Events()) {
      if (e.code == cfgevent::AttributeError || e.code == cfgevent::NumberValue)
        got.insert(got.end(), e.args.begin(), e.args.begin() + 2);
      if (e.code == cfgevent::TypeMessage) got.push_back(e.args[0]);
    }
    EXPECT_EQ(got, c.events);
    if (c.touched >= 0) {
      ASSERT_EQ(v.params.size(), static_cast<size_t>(c.touched));
      if (c.touched > 0) {
        EXPECT_EQ(v.params[0].second, 0.0);
      }
    } else {
      EXPECT_EQ(types->lin.InstanceCount() + types->idx.InstanceCount(), 0u);
    }
  }
}

// ---------------------------------------------------------------- CONNECTION

TEST_F(LinkCfg, ConnectionCopiesThroughItsCurve) {
  zeltest::WriteFile(indexDir + "conn.txt", "3,42\n");
  ASSERT_EQ(Load("LINEARCURVE:\n-name \"twice\" -factor 2\n"
                 "INDEXTABLE:\n-name \"tab\" -use_file \"conn.txt\"\n"
                 "-name \"both\" -use_file \"conn.txt\"\n"
                 "LINEARCURVE:\n-name \"both\" -factor 10\n"),
            4);
  struct Case {
    const char* attrs;
    double written;   // the source's 3 at once, into the target's "Flow"
  };
  const Case cases[] = {
      {"", 3.0},
      {"-invert", 0.0},
      {"-use_curve \"TWICE\"", 6.0},
      {"-use_table \"tab\"", 42.0},
      {"-use_curve \"both\"", 30.0},   // a linear curve before an index curve
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attrs);
    Valve src("lkSrc"), dst("lkDst");
    EXPECT_EQ(Load(std::string("CONNECTION:\n-from \"lkSrc\" -to \"lkDst:flow\" ") + c.attrs + "\n"), 1);
    EXPECT_TRUE(Messages().empty());
    EXPECT_EQ(dst.writes, (std::vector<std::pair<int, double>>{{4, c.written}}));
  }
}

TEST_F(LinkCfg, ConnectionWithCurveAndTableUsesTheCurveAndFailsAfterwards) {
  zeltest::WriteFile(indexDir + "conn.txt", "3,42\n");
  ASSERT_EQ(Load("LINEARCURVE:\n-name \"twice\" -factor 2\n"
                 "INDEXTABLE:\n-name \"tab\" -use_file \"conn.txt\"\n"),
            2);
  Valve src("lkSrc"), dst("lkDst");
  EXPECT_EQ(Load("CONNECTION:\n-from \"lkSrc:Value\" -to \"lkDst:Flow\" -use_curve \"twice\" "
                 "-use_table \"tab\"\n"),
            -1);
  EXPECT_EQ(Messages(), std::vector<std::string>{"unknown token"});
  EXPECT_EQ(dst.writes, (std::vector<std::pair<int, double>>{{4, 6.0}}));
}

TEST_F(LinkCfg, ConnectionRefusals) {
  Valve src("lkSrc"), dst("lkDst");
  ASSERT_EQ(Load("CONNECTION:\n-from \"lkSrc\" -to \"lkDst:Flow\"\n"), 1);
  struct Case {
    const char* attrs;
    const char* message;
  };
  const Case cases[] = {
      {"-from \"lkNone\" -to \"lkDst:Flow\"", "lkNone"},
      {"-from \"lkSrc:Pressure\" -to \"lkDst:Flow\"", "lkSrc:Pressure"},
      {"-from \"lkSrc\" -to \"lkDst:\"", "lkDst:"},
      {"-from \"lkSrc\" -to \"lkDst:Value\" -use_curve \"lkNoCurve\"", "curve not found"},
      {"-from \"lkSrc\" -to \"lkDst:Flow\"", "connection failed"},   // made already
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attrs);
    EXPECT_EQ(Load(std::string("CONNECTION:\n") + c.attrs + "\n"), -1);
    EXPECT_EQ(Messages(), std::vector<std::string>{c.message});
  }
  EXPECT_EQ(dst.writes.size(), 1u);
}

// ---------------------------------------------------------------- dump

// The devices and filters a configuration of these tests refers to. A new
// one stands for a fresh node: the same names, nothing configured yet.
struct Node {
  Valve valve{"lkValve"}, src{"lkSrc"}, dst{"lkDst"};
  MovingAverage mean{2, "lkMean"};
  MovingAverage other{2, "lkOther"};
  ~Node() { valve.slot.SetFilter(nullptr); }

  // What the configuration set up, as text.
  std::string State() const {
    std::string s = "gain " + std::to_string(valve.gain);
    DigitalFilter* f = valve.slot.GetFilter();
    s += " slot " + std::string(f != nullptr && f->Name() != nullptr ? f->Name() : "-");
    for (const auto& [sig, filter] : valve.filtered)
      s += " filter " + std::to_string(sig) + " " + (filter->Name() != nullptr ? filter->Name() : "?");
    for (const auto& [sig, v] : dst.writes) s += " dst " + std::to_string(sig) + "=" + std::to_string(v);
    for (const auto& [sig, v] : valve.writes) s += " valve " + std::to_string(sig) + "=" + std::to_string(v);
    return s;
  }
};

// The object lines of one keyword's section of a dump that name this
// test's devices or filters.
std::string Section(const std::string& dump, const std::string& keyword) {
  std::string lines;
  size_t at = dump.find("\n" + keyword + ":\n");
  if (at == std::string::npos) return lines;
  at += keyword.size() + 3;
  for (size_t end; at < dump.size() && dump[at] != '\n'; at = end + 1) {
    end = dump.find('\n', at);
    std::string line = dump.substr(at, end - at);
    if (line.find("\"lk") != std::string::npos) lines += line + "\n";
  }
  return lines;
}

// A dump written back and loaded on a fresh node sets up the same: filter
// assignments, parameters and connections with their options.
TEST_F(LinkCfg, DumpOfTheActingKeywordsLoadsIntoTheSameOnAFreshNode) {
  zeltest::WriteFile(indexDir + "conn.txt", "3,42\n");
  const std::string curves =
      "LINEARCURVE:\n-name \"twice\" -factor 2\n"
      "INDEXTABLE:\n-name \"tab\" -use_file \"conn.txt\"\n";
  struct Case {
    const char* what;
    const char* keyword;
    const char* entries;
    const char* written;   // the keyword's lines in the dump
  };
  const Case cases[] = {
      {"FilterToASlot", "FILTERASSIGN", "-path \"lkValve/Flow\" -use_filter \"LKMEAN\"\n",
       "-path \"lkValve/Flow\" -use_filter \"lkMean\" \n"},
      {"FilterToADeviceSignal", "FILTERASSIGN", "-path \"lkvalve/value\" -use_filter \"lkMean\"\n",
       "-path \"lkValve/Value\" -use_filter \"lkMean\" \n"},
      {"TwoFilters", "FILTERASSIGN",
       "-path \"lkValve/Flow\" -use_filter \"lkOther\"\n-path \"lkValve/Value\" -use_filter \"lkMean\"\n",
       "-path \"lkValve/Flow\" -use_filter \"lkOther\" \n-path \"lkValve/Value\" -use_filter \"lkMean\" \n"},
      {"Parameter", "PARAMETER", "-path \"lkvalve/GAIN\" -value 4.25\n", "-path \"lkValve/Gain\" -value 4.25 \n"},
      // Set by an entry, a parameter is written even at its default.
      {"ParameterAtItsDefault", "PARAMETER", "-path \"lkValve/Gain\" -value 1\n",
       "-path \"lkValve/Gain\" -value 1 \n"},
      {"ParameterAtItsMinimum", "PARAMETER", "-path \"lkValve/Gain\" -value -2\n",
       "-path \"lkValve/Gain\" -value -2 \n"},
      {"Connection", "CONNECTION", "-from \"LKSRC\" -to \"lkDst:flow\"\n", "-from \"lkSrc\" -to \"lkDst:Flow\" \n"},
      {"ConnectionInverted", "CONNECTION", "-from \"lkSrc:Flow\" -to \"lkDst:Flow\" -invert\n",
       "-from \"lkSrc:Flow\" -to \"lkDst:Flow\" -invert \n"},
      {"ConnectionThroughACurve", "CONNECTION", "-from \"lkSrc\" -to \"lkDst:Flow\" -use_curve \"TWICE\"\n",
       "-from \"lkSrc\" -to \"lkDst:Flow\" -use_curve \"twice\" \n"},
      {"ConnectionThroughATable", "CONNECTION", "-from \"lkSrc\" -to \"lkDst:Flow\" -use_table \"tab\"\n",
       "-from \"lkSrc\" -to \"lkDst:Flow\" -use_table \"tab\" \n"},
      {"ConnectionInvertedCurve", "CONNECTION",
       "-from \"lkSrc\" -to \"lkDst:Flow\" -use_curve \"twice\" -invert\n-from \"lkSrc\" -to \"lkValve:Flow\"\n",
       "-from \"lkSrc\" -to \"lkDst:Flow\" -invert -use_curve \"twice\" \n-from \"lkSrc\" -to \"lkValve:Flow\" \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = curves + c.keyword + ":\n" + c.entries;
    std::string before, dump;
    Reset();
    {
      Node node;
      ASSERT_GE(Load(text), 3);
      EXPECT_TRUE(Messages().empty());
      before = node.State();
      dump = Dump();
      EXPECT_EQ(Section(dump, c.keyword), c.written) << dump;
    }
    Reset();
    Node fresh;
    EXPECT_GE(ScanText(dump), 3);
    EXPECT_TRUE(Messages().empty()) << dump;
    EXPECT_EQ(fresh.State(), before);
    EXPECT_EQ(Dump(), dump);
  }
}

// Parameters come from the devices as they stand: one changed at run time
// is written, one at its default is not (unless an entry set it), and one
// that a parameter entry could not set again is left out.
TEST_F(LinkCfg, DumpWritesParametersOffTheirDefault) {
  Node node;
  struct Case {
    const char* what;
    double gain;
    const char* written;
  };
  const Case cases[] = {
      {"Default", 1.0, ""},
      {"Changed", 5.5, "-path \"lkValve/Gain\" -value 5.5 \n"},
      {"Maximum", 8.0, "-path \"lkValve/Gain\" -value 8 \n"},
      {"OutOfRange", 9.0, ""},
      {"NotANumber", std::nan(""), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    node.valve.gain = c.gain;
    EXPECT_EQ(Section(Dump(), "PARAMETER"), c.written);
  }
}

// An assignment that no longer holds (the slot was given another filter)
// is not written back; nor is a connection whose device is gone.
TEST_F(LinkCfg, DumpLeavesOutWhatNoLongerHolds) {
  Node node;
  {
    Valve gone("lkGone");
    ASSERT_EQ(Load("FILTERASSIGN:\n-path \"lkValve/Flow\" -use_filter \"lkMean\"\n"
                   "CONNECTION:\n-from \"lkSrc\" -to \"lkGone:Flow\"\n-from \"lkSrc\" -to \"lkDst:Flow\"\n"),
              3);
    EXPECT_EQ(Section(Dump(), "CONNECTION"),
              "-from \"lkSrc\" -to \"lkGone:Flow\" \n-from \"lkSrc\" -to \"lkDst:Flow\" \n");
  }
  EXPECT_EQ(Section(Dump(), "CONNECTION"), "-from \"lkSrc\" -to \"lkDst:Flow\" \n");
  EXPECT_EQ(Section(Dump(), "FILTERASSIGN"), "-path \"lkValve/Flow\" -use_filter \"lkMean\" \n");
  ASSERT_TRUE(node.valve.slot.SetFilter(nullptr));
  ASSERT_TRUE(node.valve.slot.SetFilter(&node.other));
  EXPECT_EQ(Section(Dump(), "FILTERASSIGN"), "");
}

// A file loaded again and again (a node whose configuration is reloaded for
// months) keeps one entry per place it acted on, and entries whose devices
// are gone give way when a list would grow: the lists stay about as long as
// what the dump can write, and the dump writes each line once.
TEST_F(LinkCfg, LoadingAgainKeepsOneEntryPerPlace) {
  Node node;
  const std::string file =
      "FILTERASSIGN:\n-path \"lkvalve/value\" -use_filter \"lkMean\"\n"
      "PARAMETER:\n-path \"lkValve/Gain\" -value 4\n"
      "CONNECTION:\n-from \"lkSrc\" -to \"lkDst:Flow\"\n";
  ASSERT_EQ(Load(file), 3);
  for (int i = 0; i < 200; ++i) Load(file);
  EXPECT_EQ(types->assign.Entries().size(), 1u);
  EXPECT_EQ(types->param.Entries().size(), 1u);
  EXPECT_EQ(types->conn.Entries().size(), 1u);
  EXPECT_EQ(Section(Dump(), "FILTERASSIGN"), "-path \"lkValve/Value\" -use_filter \"lkMean\" \n");
  EXPECT_EQ(Section(Dump(), "PARAMETER"), "-path \"lkValve/Gain\" -value 4 \n");

  // Entries whose devices are gone give way when the lists would grow.
  for (int i = 0; i < 200; ++i) {
    Valve gone("lkGone");
    ASSERT_EQ(Load("FILTERASSIGN:\n-path \"lkGone/Value\" -use_filter \"lkMean\"\n"
                   "PARAMETER:\n-path \"lkGone/Gain\" -value 5\n"
                   "CONNECTION:\n-from \"lkSrc\" -to \"lkGone:Flow\"\n"),
              3);
  }
  EXPECT_LE(types->assign.Entries().size(), 2u);
  EXPECT_LE(types->param.Entries().size(), 2u);
  EXPECT_LE(types->conn.Entries().size(), 2u);
  EXPECT_EQ(Section(Dump(), "FILTERASSIGN"), "-path \"lkValve/Value\" -use_filter \"lkMean\" \n");
  EXPECT_EQ(Section(Dump(), "PARAMETER"), "-path \"lkValve/Gain\" -value 4 \n");
  EXPECT_EQ(Section(Dump(), "CONNECTION"), "-from \"lkSrc\" -to \"lkDst:Flow\" \n");
}

TEST_F(LinkCfg, DumpLoadsBackIntoTheSameCurves) {
  const std::string file =
      "LINEARCURVE:\n-name \"lin\" -factor 2.5 -offset -1.25\n-name \"plain\" -factor 1\n"
      "INDEXTABLE:\n-name \"tab\" -use_file \"sub/t.txt\"\n"
      "-name \"interp\" -use_file \"i.txt\" -default \"Interpolate\" -tolerance 0.25\n"
      "-name \"quiet\" -use_file \"q.txt\" -silent\n"
      "-name \"dflt\" -use_file \"d.txt\" -default 7.5\n"
      "FILTERASSIGN:\n-path \"lkValve/Flow\" -use_filter \"lkMean\"\n"
      "PARAMETER:\n-path \"lkValve/Gain\" -value 4\n"
      "CONNECTION:\n-from \"lkSrc\" -to \"lkValve:Flow\" -use_curve \"lin\"\n";
  ASSERT_EQ(mkdir((indexDir + "sub").c_str(), 0755), 0);
  std::string before, dump, state;
  {
    Node node;
    ASSERT_EQ(Load(file), 9);
    EXPECT_TRUE(Messages().empty());
    EXPECT_EQ(node.valve.slot.GetFilter(), &node.mean);
    EXPECT_EQ(node.valve.params, (std::vector<std::pair<int, double>>{{2, 4.0}}));
    EXPECT_EQ(node.valve.writes, (std::vector<std::pair<int, double>>{{4, 6.25}}));
    before = Curves();
    state = node.State();
    dump = Dump();
  }
  EXPECT_NE(dump.find("INDEXTABLE:"), std::string::npos);
  EXPECT_NE(dump.find("\"sub/t.txt\""), std::string::npos);
  Reset();
  Node fresh;
  EXPECT_EQ(ScanText(dump), 9);
  EXPECT_TRUE(Messages().empty());
  EXPECT_EQ(Curves(), before);
  EXPECT_EQ(fresh.State(), state);
  EXPECT_EQ(Dump(), dump);
}

}  // namespace
