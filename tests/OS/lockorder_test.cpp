// The ranked lock order: a blocking take at or below the highest rank the
// thread holds stops the program, naming both ranks; re-taking a held
// recursive mutex, unranked mutexes and tries are free.

#include "OS/lockorder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "OS/locks.h"

namespace {

// Turns the check on for one test and restores it.
class LockOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, getenv("ZEL_UNDER_QEMU") ? "fast" : "threadsafe");
    was = LockOrderChecked();
    LockOrderCheck(true);
  }
  void TearDown() override { LockOrderCheck(was); }

  Mutex list{LockRank::RegulationList};
  Mutex step{LockRank::RegulatorStep};
  Mutex otherStep{LockRank::RegulatorStep};
  Mutex ring{LockRank::TriggerRing};
  Mutex port{LockRank::Port};
  Mutex leaf;
  bool was = false;
};

TEST_F(LockOrder, OutOfOrderTakeStopsNamingBoth) {
  struct Case {
    Mutex* first;
    Mutex* second;
    char const* message;
  } const cases[] = {
      {&step, &list,
       "taking the regulation list mutex \\(rank 10\\) while holding the regulator step mutex "
       "\\(rank 20\\)"},
      {&step, &otherStep,
       "taking the regulator step mutex \\(rank 20\\) while holding the regulator step mutex"},
      {&port, &ring, "taking the trigger ring mutex \\(rank 30\\) while holding the port mutex"},
  };
  for (auto const& c : cases) {
    EXPECT_DEATH(
        {
          std::lock_guard<Mutex> a(*c.first);
          std::lock_guard<Mutex> b(*c.second);
        },
        c.message);
  }
  // Through the timed take as well, with a lower rank held further down.
  EXPECT_DEATH(
      {
        std::lock_guard<Mutex> a(list);
        std::lock_guard<Mutex> b(ring);
        step.Take(100);
      },
      "taking the regulator step mutex \\(rank 20\\) while holding the trigger ring mutex");
  // Given out of order: the ring is still held after the list is given.
  EXPECT_DEATH(
      {
        std::unique_lock<Mutex> a(list);
        std::unique_lock<Mutex> b(ring);
        a.unlock();
        std::lock_guard<Mutex> c(step);
      },
      "taking the regulator step mutex \\(rank 20\\) while holding the trigger ring mutex");
}

TEST_F(LockOrder, RisingRanksRetakesLeavesAndTriesPass) {
  {
    std::lock_guard<Mutex> a(list);
    std::lock_guard<Mutex> b(step);
    std::lock_guard<Mutex> l(leaf);
    std::lock_guard<Mutex> c(ring);
    std::lock_guard<Mutex> again(step);   // held already: recursive
    std::lock_guard<Mutex> d(port);
    std::lock_guard<Mutex> l2(leaf);
    ASSERT_TRUE(list.try_lock());   // a try never waits
    list.unlock();
  }
  // Given out of order, then all given: every rank is free again.
  std::unique_lock<Mutex> a(list);
  std::unique_lock<Mutex> b(ring);
  a.unlock();
  b.unlock();
  std::lock_guard<Mutex> c(list);   // would stop if the ring were still known held
}

}  // namespace
