// Configuration keywords of filters and coefficient sets.
#include <cfloat>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/core/cfg/cfgcodes.h"
#include "filters/filtercfg.h"
#include "tests/filters/filter_test_util.h"
#include "tests/lib/core/cfg/cfg_test_util.h"

using cfgtest::EventRecorder;
using cfgtest::OutText;
using cfgtest::ScanText;

namespace {

// The five keywords in a test domain of their own. The configuration keeps
// its objects for the life of the process; the test frees them itself,
// filters first (they refer to the sets).
struct FilterTypes {
  CfgDomain domain{"FLTT", 2, 0};
  CfgType<PIDCoeff> pidCoeff;
  CfgType<IIRCoeff> iirCoeff;
  CfgType<PIDFilter> pidFilter;
  CfgType<IIRFilter> iirFilter;
  CfgType<MovingAverage> mean;

  FilterTypes() {
    domain.AddType(&pidCoeff);
    domain.AddType(&iirCoeff);
    domain.AddType(&pidFilter);
    domain.AddType(&iirFilter);
    domain.AddType(&mean);
  }
  ~FilterTypes() {
    DeleteAll(pidFilter);
    DeleteAll(iirFilter);
    DeleteAll(mean);
    DeleteAll(pidCoeff);
    DeleteAll(iirCoeff);
  }
  template <class T>
  static void DeleteAll(CfgType<T>& type) {
    for (unsigned i = 0; i < type.InstanceCount(); ++i) delete type.Instance(i);
  }
};

class FilterCfg : public ::testing::Test {
 protected:
  std::unique_ptr<FilterTypes> types = std::make_unique<FilterTypes>();
  EventRecorder rec;

  int Load(std::string const& body) { return cfgtest::LoadDomain("FLTT", body); }
  std::vector<std::string> Messages() {
    std::vector<std::string> m;
    for (auto const& e : rec.Events())
      if (e.code == cfgevent::TypeMessage && !e.args.empty()) m.push_back(e.args[0]);
    return m;
  }

  std::string Dump() {
    OutText out;
    EXPECT_TRUE(CfgDomain::Dump(out.get(), "FLTT", nullptr, nullptr));
    return out.str();
  }
  // Frees every object and starts again with empty keyword lists.
  void Reset() {
    types.reset();
    types = std::make_unique<FilterTypes>();
  }

  // Every object of the five lists with all it holds, factors exact.
  std::string Snapshot() {
    std::string s;
    char buf[64];
    auto factors = [&](DigitalCoeff* c) {
      for (int k = 0; k < 5; ++k) {
        std::snprintf(buf, sizeof buf, " %a", static_cast<double>(c->GetFactor(k)));
        s += buf;
      }
      s += "\n";
    };
    auto coeffName = [&](DigitalFilter* f) {
      DigitalCoeff* c = f->GetCoeff();
      s += std::string(f->Name()) + " uses " + (c != nullptr ? c->Name() : "-") + "\n";
    };
    for (unsigned i = 0; PIDCoeff* c = types->pidCoeff.Instance(i); ++i) {
      s += std::string("PID ") + c->Name();
      factors(c);
    }
    for (unsigned i = 0; IIRCoeff* c = types->iirCoeff.Instance(i); ++i) {
      s += std::string("IIR ") + c->Name();
      factors(c);
    }
    for (unsigned i = 0; PIDFilter* f = types->pidFilter.Instance(i); ++i) coeffName(f);
    for (unsigned i = 0; IIRFilter* f = types->iirFilter.Instance(i); ++i) coeffName(f);
    for (unsigned i = 0; MovingAverage* f = types->mean.Instance(i); ++i)
      s += std::string(f->Name()) + " size " + std::to_string(f->NumberOfPoints()) + "\n";
    return s;
  }
};

TEST_F(FilterCfg, CoefficientSetsTakeDefaultsAndGivenKeys) {
  ASSERT_EQ(Load("PIDCOEFF:\n-name \"cfgP1\"\n-name \"cfgP2\" -kp 2.5 -ti 3 -td 0.5 -pw 0.5 -dw 0\n"
                 "IIRCOEFF:\n-name \"cfgI1\"\n-name \"cfgI2\" -a1 0.5 -b1 2\n"),
            4);
  EXPECT_TRUE(Messages().empty());
  PIDCoeff* p1 = PIDCoeff::SafeCast(DigitalCoeff::Find("CFGP1"));
  PIDCoeff* p2 = PIDCoeff::SafeCast(DigitalCoeff::Find("cfgp2"));
  IIRCoeff* i1 = IIRCoeff::SafeCast(DigitalCoeff::Find("cfgI1"));
  IIRCoeff* i2 = IIRCoeff::SafeCast(DigitalCoeff::Find("cfgI2"));
  ASSERT_TRUE(p1 && p2 && i1 && i2);
  float const p1Want[] = {1.0f, FLT_MAX, 0.0f, 1.0f, 1.0f};
  float const p2Want[] = {2.5f, 3.0f, 0.5f, 0.5f, 0.0f};
  float const i1Want[] = {1, 0, 0, 0, 0};
  float const i2Want[] = {1, 2, 0, 0.5f, 0};
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(p1->GetFactor(k), p1Want[k]) << k;
    EXPECT_EQ(p2->GetFactor(k), p2Want[k]) << k;
    EXPECT_EQ(i1->GetFactor(k), i1Want[k]) << k;
    EXPECT_EQ(i2->GetFactor(k), i2Want[k]) << k;
  }
  dstr n;
  ASSERT_TRUE(types->pidCoeff.GetInstanceName(1, &n));
  EXPECT_STREQ(n.c_str(), "cfgP2");
}

TEST_F(FilterCfg, GivenKeysAreToldToObservers) {
  struct Count : DigitalCoeffEvt {
    int n = 0;
    void OnCoeffChanged(DigitalCoeff const&, int) override { ++n; }
  } count;
  ASSERT_EQ(Load("PIDCOEFF:\n-name \"cfgObs\" -kp 2 -td 1\n"), 1);
  EXPECT_EQ(count.n, 2);
}

TEST_F(FilterCfg, FiltersUseSetsByName) {
  ASSERT_EQ(Load("PIDCOEFF:\n-name \"cfgUseP\" -kp 2\nIIRCOEFF:\n-name \"cfgUseI\"\n"
                 "PIDFILTER:\n-name \"cfgPidF\" -use_coeff \"CFGUSEP\"\n"
                 "IIRFILTER:\n-name \"cfgIirF\" -use_coeff \"cfguseI\"\n"
                 "MEANFILTER:\n-name \"cfgMean\" -size 4\n"),
            5);
  EXPECT_TRUE(Messages().empty());
  DigitalFilter* p = DigitalFilter::Find("cfgPidF");
  DigitalFilter* i = DigitalFilter::Find("cfgIirF");
  auto* m = dynamic_cast<MovingAverage*>(DigitalFilter::Find("cfgMean"));
  ASSERT_TRUE(p && i && m);
  EXPECT_EQ(p->GetCoeff(), DigitalCoeff::Find("cfgUseP"));
  EXPECT_EQ(i->GetCoeff(), DigitalCoeff::Find("cfgUseI"));
  EXPECT_EQ(m->NumberOfPoints(), 4u);
  EXPECT_EQ(types->pidFilter.InstanceCount(), 1u);
}

TEST_F(FilterCfg, BadEntriesAreReportedAndCreateNothing) {
  struct Case {
    std::string body;
    char const* message;
    char const* filter;
  } const cases[] = {
      {"PIDFILTER:\n-name \"cfgBad1\" -use_coeff \"noSuchSet\"\n", "coeff not found", "cfgBad1"},
      {"IIRFILTER:\n-name \"cfgBad2\"\n", "coeff not found", "cfgBad2"},
      {"PIDFILTER:\n-name \"cfgBad3\" -use_coeff \"cfgBadIir\"\n", "error applying coeff", "cfgBad3"},
      {"IIRFILTER:\n-name \"cfgBad4\" -use_coeff \"cfgBadPid\"\n", "error applying coeff", "cfgBad4"},
      // A window of no points would divide by zero in the regulator cycle.
      {"MEANFILTER:\n-name \"cfgBad5\" -size 0\n", "size range err", "cfgBad5"},
      {"MEANFILTER:\n-name \"cfgBad6\" -size -3\n", "size range err", "cfgBad6"},
      {"MEANFILTER:\n-name \"cfgBad7\"\n", "size range err", "cfgBad7"},
      // Larger than the board can hold: refused before anything is allocated.
      {"MEANFILTER:\n-name \"cfgBad8\" -size " + std::to_string(MovingAverage::MaxPoints() + 1) + "\n",
       "size range err", "cfgBad8"},
      {"MEANFILTER:\n-name \"cfgBad9\" -size 2147483647\n", "size range err", "cfgBad9"},
  };
  ASSERT_EQ(Load("IIRCOEFF:\n-name \"cfgBadIir\"\nPIDCOEFF:\n-name \"cfgBadPid\"\n"), 2);
  for (auto const& c : cases) {
    rec.Clear();
    Load(c.body);
    std::vector<std::string> m = Messages();
    ASSERT_EQ(m.size(), 1u) << c.body;
    EXPECT_EQ(m[0], c.message) << c.body;
    EXPECT_EQ(DigitalFilter::Find(c.filter), nullptr) << c.body;
  }
  EXPECT_EQ(types->pidFilter.InstanceCount() + types->iirFilter.InstanceCount() + types->mean.InstanceCount(), 0u);
  // The load goes on after a bad entry (and reports the error at the end).
  rec.Clear();
  EXPECT_EQ(Load("MEANFILTER:\n-name \"cfgBad8\" -size 0\n-name \"cfgGood\" -size 1\n"), -1);
  EXPECT_NE(DigitalFilter::Find("cfgGood"), nullptr);
  EXPECT_EQ(types->mean.InstanceCount(), 1u);
}

// Numbers that do not fit are refused and named, never clamped: a size
// beyond a long (which used to clamp to a window of 2^31 - 1 points), a
// factor that is no finite number or beyond a float. No factor is taken
// from a refused value, and the dump of what was made loads again.
TEST_F(FilterCfg, NumbersThatDoNotFitAreNamedAndNotTaken) {
  struct Case {
    char const* body;
    std::vector<std::string> events;   // 3006 text, attribute, token; then 3003 messages
  } const cases[] = {
      {"MEANFILTER:\n-name \"fitM1\" -size 4294967297\n",
       {"Number out of range", "size", "4294967297", "size range err"}},
      {"MEANFILTER:\n-name \"fitM2\" -size nan\n", {"Not a number", "size", "nan", "size range err"}},
      {"PIDCOEFF:\n-name \"fitP1\" -kp nan\n", {"Not a number", "kp", "nan"}},
      {"PIDCOEFF:\n-name \"fitP2\" -kp 1e400\n", {"Number out of range", "kp", "1e400"}},
      {"IIRCOEFF:\n-name \"fitI1\" -a1 inf\n", {"Not a number", "a1", "inf"}},
  };
  for (auto const& c : cases) {
    rec.Clear();
    EXPECT_EQ(Load(c.body), -1) << c.body;
    std::vector<std::string> got;
    for (auto const& e : rec.Events()) {
      if (e.code == cfgevent::NumberValue) got.insert(got.end(), e.args.begin(), e.args.begin() + 3);
      if (e.code == cfgevent::TypeMessage) got.push_back(e.args[0]);
    }
    EXPECT_EQ(got, c.events) << c.body;
  }
  EXPECT_EQ(types->mean.InstanceCount(), 0u);
  // The sets were made (their entries then failed at the refused attribute)
  // with their defaults, not with the refused values.
  for (char const* name : {"fitP1", "fitP2"}) {
    PIDCoeff* p = PIDCoeff::SafeCast(DigitalCoeff::Find(name));
    ASSERT_NE(p, nullptr) << name;
    EXPECT_EQ(p->GetFactor(0), 1.0f) << name;
  }
  EXPECT_EQ(DigitalCoeff::Find("fitI1")->GetFactor(3), 0.0f);
  std::string const loaded = Snapshot();
  std::string const dumped = Dump();
  Reset();
  rec.Clear();
  EXPECT_EQ(ScanText(dumped), 3) << dumped;
  EXPECT_TRUE(rec.Events().empty()) << dumped;
  EXPECT_EQ(Snapshot(), loaded);
}

// A dump reads back into the same objects: every factor of both set kinds
// away from its default (some needing all nine digits of a float), filters
// naming sets in another case than the sets' own, and a dump of the reload
// is the same text again.
TEST_F(FilterCfg, DumpReadsBackIntoEqualObjects) {
  ASSERT_EQ(Load("PIDCOEFF:\n-name \"rtPid\"\n"
                 "-name \"rtPid2\" -kp 0.123456789 -ti 2.5 -td -3e-7 -pw 0 -dw 0.25\n"
                 "IIRCOEFF:\n-name \"rtIir\" -b0 0.3 -b1 -0.2 -b2 1e-9 -a1 1.9 -a2 -0.95\n"
                 "PIDFILTER:\n-name \"rtPidF\" -use_coeff \"RTPID2\"\n"
                 "-name \"rtPidF0\" -use_coeff \"rtpid\"\n"
                 "IIRFILTER:\n-name \"rtIirF\" -use_coeff \"RTIIR\"\n"
                 "MEANFILTER:\n-name \"rtMean\" -size 7\n"),
            7);
  std::string const loaded = Snapshot();
  std::string const dumped = Dump();
  Reset();
  ASSERT_EQ(Snapshot(), "");
  rec.Clear();
  EXPECT_EQ(ScanText(dumped), 7) << dumped;
  EXPECT_TRUE(rec.Events().empty()) << dumped;
  EXPECT_EQ(Snapshot(), loaded) << dumped;
  EXPECT_EQ(Dump(), dumped);
}

// The dump writes the sets the filters use now. A filter left without a set
// has no entry that reads back: it is left out, and the rest still loads.
TEST_F(FilterCfg, DumpFollowsTheSetsInUse) {
  ASSERT_EQ(Load("PIDCOEFF:\n-name \"useP\" -kp 3\n"
                 "IIRCOEFF:\n-name \"useI1\"\n-name \"useI2\" -a1 0.5\n"
                 "PIDFILTER:\n-name \"usePidF\" -use_coeff \"useP\"\n"
                 "IIRFILTER:\n-name \"useIirF\" -use_coeff \"useI1\"\n"),
            5);
  ASSERT_TRUE(DigitalFilter::Find("usePidF")->SetCoeff(nullptr));
  ASSERT_TRUE(DigitalFilter::Find("useIirF")->SetCoeff(DigitalCoeff::Find("useI2")));
  std::string const dumped = Dump();
  Reset();
  rec.Clear();
  EXPECT_EQ(ScanText(dumped), 4) << dumped;
  EXPECT_TRUE(rec.Events().empty()) << dumped;
  EXPECT_EQ(DigitalFilter::Find("usePidF"), nullptr);
  DigitalFilter* iir = DigitalFilter::Find("useIirF");
  ASSERT_NE(iir, nullptr);
  EXPECT_EQ(iir->GetCoeff(), DigitalCoeff::Find("useI2"));
  EXPECT_EQ(iir->GetCoeff()->GetFactor(3), 0.5f);
}

}  // namespace
