// Filter framework: registries, assignment of filters to users, coefficient
// observers, and assignment racing the sampling thread.
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "filters/filter.h"
#include "tests/filters/filter_test_util.h"
#include "tests/support/wait_until.h"

using flttest::TestUser;

namespace {

// Walks the registry from GetNext(nullptr) until it returns null; a linear search by pointer.
bool InRegistry(DigitalFilter const* f) {
  for (DigitalFilter* p = DigitalFilter::GetNext(nullptr); p; p = DigitalFilter::GetNext(p))
    if (p == f) return true;
  return false;
}

// An IIR set that doubles its input, for telling filtered from passed-through
// samples apart.
IIRCoeff& Doubler() {
  // One static set shared by every test, built on first call, so no filter that uses it outlives
  // it. With b0 = 2 and every other factor 0 (the argument order traced in FactorNamesAndKinds),
  // each output is twice its input: 3 gives 6.
  static IIRCoeff c(nullptr, 0.0f, 0.0f, 2.0f, 0.0f, 0.0f);
  return c;
}

// ---------------------------------------------------------------- registry

TEST(FilterRegistry, NamedFiltersAreListedNewestFirstAndFoundIgnoringCase) {
  // b was made after a, so it heads the list; unnamed filters never join the registry.
  IIRFilter a("fwRegA");
  IIRFilter b("fwRegB");
  IIRFilter unnamed;
  EXPECT_EQ(DigitalFilter::GetNext(nullptr), &b);
  EXPECT_EQ(DigitalFilter::GetNext(&b), &a);
  EXPECT_EQ(DigitalFilter::Find("FWREGA"), &a);
  EXPECT_FALSE(InRegistry(&unnamed));
  EXPECT_EQ(unnamed.Name(), nullptr);
  EXPECT_EQ(DigitalFilter::Find(nullptr), nullptr);
}

TEST(FilterRegistry, DestroyedFilterLeavesTheRegistryAndLongNamesAreCut) {
  // 40 characters, longer than kFilterNameMax, so the stored name is cut.
  std::string longName(40, 'q');
  {
    IIRFilter f(longName.c_str());
    EXPECT_EQ(strlen(f.Name()), kFilterNameMax);
    EXPECT_TRUE(InRegistry(&f));
  }
  // The cut name is no longer found once f's destructor has run.
  EXPECT_EQ(DigitalFilter::Find(std::string(kFilterNameMax, 'q').c_str()), nullptr);
}

TEST(FilterRegistry, CoefficientSetsHaveTheirOwnRegistry) {
  // A set registers in DigitalCoeff's list, separate from the filters' list, so
  // DigitalFilter::Find misses it below.
  PIDCoeff p("fwCoeffP", 1, 1, 0, 1, 1);
  IIRCoeff unnamed(nullptr, 0, 0, 1, 0, 0);
  EXPECT_EQ(DigitalCoeff::GetNext(nullptr), &p);
  EXPECT_EQ(DigitalCoeff::Find("fwcoeffp"), &p);
  EXPECT_EQ(DigitalFilter::Find("fwCoeffP"), nullptr);
}

// ---------------------------------------------------------------- base conversions

TEST(FilterBase, LongFormsTruncateTowardZero) {
  // LongValue drops the fraction toward zero: -2.7 gives -2, -0.5 gives 0.
  struct Case {
    double value;
    int32_t expect;
  } const cases[] = {
      {-2.7, -2}, {2.7, 2}, {-0.5, 0}, {5.0, 5},
      // Beyond the 32-bit range the value saturates rather than wrapping.
      {1e12, INT32_MAX}, {-1e12, INT32_MIN},
  };
  NullFilter f;
  for (auto const& c : cases) {
    f.SetHistory(c.value, 0);
    EXPECT_EQ(f.LongValue(true), c.expect) << c.value;
  }
  // The long forms feed the same value that RealValue returns: -7 in, -7.0 out.
  f.InitLong(-7);
  EXPECT_EQ(f.RealValue(true), -7.0);
  f.SampleLong(9);
  EXPECT_EQ(f.LongValue(false), 9);
}

// The base filter ignores samples, reports 0, has no limits and takes no set.
TEST(FilterBase, BaseFilterDoesNothing) {
  EXPECT_EQ(DummyFilter.RealValue(true), 0.0);
  DummyFilter.SampleReal(5);
  EXPECT_EQ(DummyFilter.RealValue(true), 0.0);
  double lo = 1, hi = 2;
  EXPECT_FALSE(DummyFilter.GetLimits(&lo, &hi));
  EXPECT_FALSE(DummyFilter.SetCoeff(&Doubler()));
  EXPECT_EQ(DummyFilter.GetCoeff(), nullptr);
}

// TheHelpFilter stores a non-null set, refuses null and refuses every user.
TEST(FilterBase, HelpFilterOnlyStoresASetAndNoUserCanTakeIt) {
  TestUser u("fw/help");
  EXPECT_FALSE(u.SetFilter(&TheHelpFilter));
  EXPECT_EQ(u.GetFilter(), nullptr);
  EXPECT_FALSE(TheHelpFilter.SetCoeff(nullptr));
  EXPECT_TRUE(TheHelpFilter.SetCoeff(&Doubler()));
  EXPECT_EQ(TheHelpFilter.GetCoeff(), &Doubler());
}

// ---------------------------------------------------------------- users

class Assign : public ::testing::Test {
 protected:
  // Each test gets fresh users and filters; SetUp gives both filters the doubling set.
  TestUser a{"fwdev/Value"};
  TestUser b{"fwdev/Mean"};
  IIRFilter f{"fwAssignF"};
  IIRFilter g{"fwAssignG"};
  void SetUp() override {
    ASSERT_TRUE(f.SetCoeff(&Doubler()));
    ASSERT_TRUE(g.SetCoeff(&Doubler()));
  }
  // The result of GetLimits is ignored; the pair reads 0, 0 if it leaves them untouched.
  static std::pair<double, double> Limits(DigitalFilter& x) {
    double lo = 0, hi = 0;
    x.GetLimits(&lo, &hi);
    return {lo, hi};
  }
};

// With no filter the user returns its sample unchanged and remembers it as its value.
TEST_F(Assign, UserWithoutFilterPassesSamplesThrough) {
  EXPECT_EQ(a.GetFilter(), nullptr);
  EXPECT_EQ(a.SampleReal(3.5), 3.5);
  EXPECT_EQ(a.RealValue(false), 3.5);
  a.InitReal(-1);
  EXPECT_EQ(a.RealValue(true), -1.0);
}

TEST_F(Assign, UserSamplesThroughItsFilter) {
  ASSERT_TRUE(a.SetFilter(&f));
  EXPECT_EQ(a.GetFilter(), &f);
  EXPECT_EQ(f.GetUser(), &a);
  // 3 is doubled to 6; after the user's limits 0..4 reach f, the same 6 is clamped to 4.
  EXPECT_EQ(a.SampleReal(3), 6.0);
  a.SetLimitsReal(0, 4, 0);
  EXPECT_EQ(a.SampleReal(3), 4.0);
  EXPECT_EQ(Limits(f), std::make_pair(0.0, 4.0));
}

TEST_F(Assign, FilterHeldByAnotherUserIsRefusedAndBothStayAsTheyWere) {
  ASSERT_TRUE(a.SetFilter(&f));
  ASSERT_TRUE(b.SetFilter(&g));
  // A refused assignment changes neither user nor either filter.
  EXPECT_FALSE(b.SetFilter(&f));
  EXPECT_EQ(a.GetFilter(), &f);
  EXPECT_EQ(b.GetFilter(), &g);
  EXPECT_EQ(f.GetUser(), &a);
  EXPECT_EQ(g.GetUser(), &b);
}

// A released filter's limits reset to ±1e100 whether it is replaced or assigned nothing, and
// another user can then take it.
TEST_F(Assign, ReleasedFilterGetsWideLimitsAndIsFreeAgain) {
  ASSERT_TRUE(a.SetFilter(&f));
  f.SetLimitsReal(-3, 3, 0);
  // Replacing it releases it...
  ASSERT_TRUE(a.SetFilter(&g));
  EXPECT_EQ(f.GetUser(), nullptr);
  EXPECT_EQ(Limits(f), std::make_pair(-1e100, 1e100));
  // ...and so does assigning nothing.
  g.SetLimitsReal(-3, 3, 0);
  ASSERT_TRUE(a.SetFilter(nullptr));
  EXPECT_EQ(a.GetFilter(), nullptr);
  EXPECT_EQ(g.GetUser(), nullptr);
  EXPECT_EQ(Limits(g), std::make_pair(-1e100, 1e100));
  EXPECT_TRUE(b.SetFilter(&f));
}

// Reassigning the held filter does not release it, so the 0..50 limits and the last sample stay:
// the filtered value is 14 = 2 × 7, the raw one 7.
TEST_F(Assign, AssigningTheFilterAlreadyHeldChangesNothing) {
  ASSERT_TRUE(a.SetFilter(&f));
  a.SetLimitsReal(0, 50, 0);
  a.SampleReal(7);
  ASSERT_TRUE(a.SetFilter(&f));
  // Still held (another user is refused), limits and history kept.
  EXPECT_EQ(f.GetUser(), &a);
  EXPECT_FALSE(b.SetFilter(&f));
  EXPECT_EQ(Limits(f), std::make_pair(0.0, 50.0));
  EXPECT_EQ(a.RealValue(true), 14.0);
  EXPECT_EQ(a.RealValue(false), 7.0);
  // Through the path as well.
  EXPECT_TRUE(FilterUser::SetFilter(dstr("fwdev/value"), &f));
  EXPECT_EQ(f.GetUser(), &a);
}

// Paths match in any case. GetFilter on an unknown path returns false and sets its output to
// nullptr; SetFilter there leaves the filter free.
TEST_F(Assign, PathsAreFoundIgnoringCase) {
  EXPECT_EQ(FilterUser::Find(dstr("FWDEV/VALUE")), &a);
  EXPECT_EQ(FilterUser::Find(dstr("fwdev/nothing")), nullptr);
  EXPECT_TRUE(FilterUser::SetFilter(dstr("FwDev/Mean"), &g));
  DigitalFilter* got = nullptr;
  EXPECT_TRUE(FilterUser::GetFilter(dstr("fwdev/mean"), &got));
  EXPECT_EQ(got, &g);
  EXPECT_TRUE(FilterUser::GetFilter(dstr("fwdev/value"), &got));
  EXPECT_EQ(got, nullptr);
  got = &f;
  EXPECT_FALSE(FilterUser::GetFilter(dstr("fwdev/nothing"), &got));
  EXPECT_EQ(got, nullptr);
  EXPECT_FALSE(FilterUser::SetFilter(dstr("fwdev/nothing"), &f));
  EXPECT_EQ(f.GetUser(), nullptr);
}

// Deleting an assigned filter detaches it from its user, which then passes 2 through unchanged
// instead of doubling it to 4.
TEST_F(Assign, DestroyedFilterLeavesItsUserPassingThrough) {
  auto* h = new IIRFilter("fwAssignH");
  ASSERT_TRUE(h->SetCoeff(&Doubler()));
  ASSERT_TRUE(a.SetFilter(h));
  EXPECT_EQ(a.SampleReal(2), 4.0);
  delete h;
  EXPECT_EQ(a.GetFilter(), nullptr);
  EXPECT_EQ(a.SampleReal(2), 2.0);
}

// A user's destructor releases its filter, widening its limits, and removes its path from lookup.
TEST_F(Assign, DestroyedUserReleasesItsFilter) {
  {
    TestUser c("fwdev/Accu");
    ASSERT_TRUE(c.SetFilter(&f));
    f.SetLimitsReal(1, 2, 0);
  }
  EXPECT_EQ(f.GetUser(), nullptr);
  EXPECT_EQ(Limits(f), std::make_pair(-1e100, 1e100));
  EXPECT_EQ(FilterUser::Find(dstr("fwdev/Accu")), nullptr);
  EXPECT_TRUE(b.SetFilter(&f));
}

// ---------------------------------------------------------------- filter slots

TEST(FilterSlot, PathAndRateComeFromTheOwningFilter) {
  // A PID filter's DFilter slot is itself a user at "<filter name>/DFilter"; its rate follows the
  // user of the owning filter, 0 until u with rate 20 takes pid.
  PIDFilter pid("fwSlotPid");
  FilterFilterUser& slot = pid.DFilter();
  EXPECT_STREQ(slot.Path().c_str(), "fwSlotPid/DFilter");
  EXPECT_EQ(FilterUser::Find(dstr("FWSLOTPID/dfilter")), &slot);
  EXPECT_EQ(slot.SampleRate(), 0);
  TestUser u("fwslot/Value", 20);
  ASSERT_TRUE(u.SetFilter(&pid));
  EXPECT_EQ(slot.SampleRate(), 20);
}

// Any assignment that would put a filter inside itself, directly or through nested slots, is
// refused: p in its own slot, p under q, p under r.
TEST(FilterSlot, NoFilterCanEndUpInsideItself) {
  PIDFilter p("fwLoopP");
  PIDFilter q("fwLoopQ");
  EXPECT_FALSE(p.DFilter().SetFilter(&p));
  ASSERT_TRUE(p.DFilter().SetFilter(&q));
  EXPECT_FALSE(q.DFilter().SetFilter(&p));
  EXPECT_EQ(q.DFilter().GetFilter(), nullptr);
  EXPECT_EQ(p.GetUser(), nullptr);
  // A third level: r inside q inside p; p into r's slot closes a loop.
  PIDFilter r("fwLoopR");
  ASSERT_TRUE(q.DFilter().SetFilter(&r));
  EXPECT_FALSE(r.DFilter().SetFilter(&p));
  IIRFilter leaf("fwLoopLeaf");
  EXPECT_TRUE(r.DFilter().SetFilter(&leaf));
}

// ---------------------------------------------------------------- observers

class Recorder : public DigitalCoeffEvt {
 public:
  // Logs which recorder was told and which factor index, and keeps the set last reported.
  explicit Recorder(std::vector<std::pair<Recorder*, int>>* log) : log(log) {}
  void OnCoeffChanged(DigitalCoeff const& c, int factor) override {
    last = &c;
    log->push_back({this, factor});
  }
  std::vector<std::pair<Recorder*, int>>* log;
  DigitalCoeff const* last = nullptr;
};

TEST(CoeffObservers, ChangesAreToldNewestFirstAndRefusalsToNobody) {
  std::vector<std::pair<Recorder*, int>> log;
  Recorder first(&log);
  Recorder second(&log);
  PIDCoeff c("fwObsC", 1, 1, 0, 1, 1);
  // Indexes 5 and -1 lie outside the five factors: refused, nobody told, and GetFactor(5) reads 0.
  EXPECT_FALSE(DigitalCoeff::SetFactor(c, 5, 1.0f));
  EXPECT_FALSE(DigitalCoeff::SetFactor(c, -1, 1.0f));
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(c.GetFactor(5), 0.0f);

  // An accepted change reaches both observers, the later-made second one first.
  EXPECT_TRUE(DigitalCoeff::SetFactor(c, 2, 0.25f));
  EXPECT_EQ(c.GetFactor(2), 0.25f);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], std::make_pair(&second, 2));
  EXPECT_EQ(log[1], std::make_pair(&first, 2));
  EXPECT_EQ(first.last, &c);
}

TEST(CoeffObservers, FactorNamesAndKinds) {
  // IIRCoeff takes a1 and a2 before b0, b1, b2: 0.5 lands at index 3 (a1) and 1 at index 0 (b0).
  // PIDCoeff keeps argument order.
  IIRCoeff i(nullptr, 0.5f, 0.25f, 1, 2, 3);
  PIDCoeff p(nullptr, 1, 2, 3, 4, 5);
  char const* iirNames[] = {"b0", "b1", "b2", "a1", "a2"};
  char const* pidNames[] = {"Kp", "Ti", "Td", "PW", "DW"};
  float const iirValues[] = {1, 2, 3, 0.5f, 0.25f};
  for (int k = 0; k < 5; ++k) {
    EXPECT_STREQ(i.FactorName(k), iirNames[k]);
    EXPECT_STREQ(p.FactorName(k), pidNames[k]);
    EXPECT_EQ(i.GetFactor(k), iirValues[k]);
    EXPECT_EQ(p.GetFactor(k), static_cast<float>(k + 1));
  }
  EXPECT_EQ(i.FactorName(5), nullptr);
  EXPECT_EQ(IIRCoeff::SafeCast(&i), &i);
  EXPECT_EQ(IIRCoeff::SafeCast(&p), nullptr);
  EXPECT_EQ(PIDCoeff::SafeCast(&p), &p);
  EXPECT_EQ(PIDCoeff::SafeCast(&i), nullptr);
  EXPECT_EQ(PIDCoeff::SafeCast(nullptr), nullptr);
}

// ---------------------------------------------------------------- threads

// The regulator samples through the user while another thread assigns,
// releases and destroys filters: every sample is either passed through or
// doubled, never anything else, and nothing is touched after it is freed.
TEST(FilterThreads, AssignmentRacingTheSamplerIsSafe) {
  // Each sample x must come back as x or 2x; bad counts any other output.
  TestUser u("fwthread/Value");
  std::atomic<bool> stop{false};
  std::atomic<long> samples{0};
  std::atomic<long> bad{0};
  std::thread sampler([&] {
    for (double x = 1; !stop.load(); x += 1) {
      double y = u.SampleReal(x);
      if (y != x && y != 2 * x) bad.fetch_add(1);
      samples.fetch_add(1);
    }
  });
  // Waits until the sampler has run, so the assignments below overlap sampling.
  ASSERT_TRUE(zeltest::WaitUntil([&] { return samples.load() > 0; }));
  for (int i = 0; i < 3000; ++i) {
    auto* f = new IIRFilter;
    ASSERT_TRUE(f->SetCoeff(&Doubler()));
    ASSERT_TRUE(u.SetFilter(f));
    // Three paths in turn: delete while assigned, release then delete, reassign the same filter
    // then release and delete.
    if (i % 3 == 0) {
      delete f;  // destroyed while assigned
    } else if (i % 3 == 1) {
      ASSERT_TRUE(u.SetFilter(nullptr));
      delete f;
    } else {
      ASSERT_TRUE(u.SetFilter(f));  // the same again: no change
      ASSERT_EQ(f->GetUser(), &u);
      ASSERT_TRUE(u.SetFilter(nullptr));
      delete f;
    }
  }
  // At least one sample after the last delete shows the sampler kept running through it.
  long before = samples.load();
  EXPECT_TRUE(zeltest::WaitUntil([&] { return samples.load() > before; }));
  stop = true;
  sampler.join();
  EXPECT_EQ(bad.load(), 0);
}

// Two users compete for one filter: it never serves both.
TEST(FilterThreads, TwoUsersNeverShareAFilter) {
  TestUser u1("fwrace/One");
  TestUser u2("fwrace/Two");
  IIRFilter f("fwRaceF");
  std::atomic<long> shared{0};
  std::atomic<long> wins1{0}, wins2{0};
  // shared counts any moment a winner sees the other user holding f, or f naming a user other than
  // the winner.
  auto grab = [&](TestUser& me, TestUser& other, std::atomic<long>& wins) {
    for (int i = 0; i < 5000; ++i) {
      if (me.SetFilter(&f)) {
        if (me.GetFilter() == &f) wins.fetch_add(1);
        if (other.GetFilter() == &f || f.GetUser() != &me) shared.fetch_add(1);
        me.SetFilter(nullptr);
      }
    }
  };
  std::thread t1([&] { grab(u1, u2, wins1); });
  std::thread t2([&] { grab(u2, u1, wins2); });
  t1.join();
  t2.join();
  EXPECT_EQ(shared.load(), 0);
  EXPECT_GT(wins1.load() + wins2.load(), 0);
  // Each win was released before the next try, so f ends free.
  EXPECT_EQ(f.GetUser(), nullptr);
}

}  // namespace
