// Configuration keywords of filters and coefficient sets.
#include <cfloat>
#include <string>

#include <gtest/gtest.h>

#include "filters/filtercfg.h"
#include "tests/filters/filter_test_util.h"
#include "tests/lib/core/cfg/cfg_test_util.h"

using cfgtest::EventRecorder;
using cfgtest::ScanText;

namespace {

class FilterCfg : public ::testing::Test {
 protected:
  CfgDomain domain{"FLTT", 2, 0};
  CfgType<PIDCoeff> pidCoeff;
  CfgType<IIRCoeff> iirCoeff;
  CfgType<PIDFilter> pidFilter;
  CfgType<IIRFilter> iirFilter;
  CfgType<MovingAverage> mean;
  EventRecorder rec;

  FilterCfg() {
    domain.AddType(&pidCoeff);
    domain.AddType(&iirCoeff);
    domain.AddType(&pidFilter);
    domain.AddType(&iirFilter);
    domain.AddType(&mean);
  }
  ~FilterCfg() override {
    // The configuration keeps its objects for the life of the process; the
    // test frees them itself. Filters first: they refer to the sets.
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
  int Load(std::string const& body) { return ScanText("FLTT:CFG_2.0::\n" + body); }
  std::vector<std::string> Messages() {
    std::vector<std::string> m;
    for (auto const& e : rec.Events())
      if (e.code == 3003 && !e.args.empty()) m.push_back(e.args[0]);
    return m;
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
  ASSERT_TRUE(pidCoeff.GetInstanceName(1, &n));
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
  EXPECT_EQ(pidFilter.InstanceCount(), 1u);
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
  EXPECT_EQ(pidFilter.InstanceCount() + iirFilter.InstanceCount() + mean.InstanceCount(), 0u);
  // The load goes on after a bad entry (and reports the error at the end).
  rec.Clear();
  EXPECT_EQ(Load("MEANFILTER:\n-name \"cfgBad8\" -size 0\n-name \"cfgGood\" -size 1\n"), -1);
  EXPECT_NE(DigitalFilter::Find("cfgGood"), nullptr);
  EXPECT_EQ(mean.InstanceCount(), 1u);
}

}  // namespace
