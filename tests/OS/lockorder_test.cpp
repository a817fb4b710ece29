// The ranked lock order: a blocking take at or below the highest rank the
// thread holds stops the program, naming both ranks; re-taking a held
// recursive mutex, unranked mutexes and tries are free; an output's apply
// lock may be taken under another's (a device driving its output), and a
// DeviceNet connection's under another connection's.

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
  Mutex regApply{LockRank::RegulatorApply};
  Mutex apply{LockRank::Apply};
  Mutex drivenApply{LockRank::Apply};
  Mutex connClass{LockRank::DnConnClass};
  Mutex connection{LockRank::DnConnection};
  Mutex reachedConnection{LockRank::DnConnection};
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
      // A field-bus connection writes devices: it never waits for its class.
      {&connection, &connClass,
       "taking the DeviceNet connection class mutex \\(rank 6\\) while holding the DeviceNet connection "
       "mutex \\(rank 7\\)"},
      // A regulator puts its set point in force before its step lock; an
      // output driven under the step lock takes its apply lock after it.
      {&apply, &step,
       "taking the regulator step mutex \\(rank 20\\) while holding the apply mutex \\(rank 25\\)"},
      {&step, &regApply,
       "taking the regulator apply mutex \\(rank 15\\) while holding the regulator step mutex"},
      {&drivenApply, &list, "taking the regulation list mutex \\(rank 10\\) while holding the apply mutex"},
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
  {
    // The field bus, then a regulator's set point, its step, the output it
    // drives and the output that one drives, down to the port.
    std::lock_guard<Mutex> t(connClass);
    std::lock_guard<Mutex> c(connection);
    std::lock_guard<Mutex> c2(reachedConnection);
    std::lock_guard<Mutex> a(regApply);
    std::lock_guard<Mutex> b(step);
    std::lock_guard<Mutex> o(apply);
    std::lock_guard<Mutex> d(drivenApply);
    std::lock_guard<Mutex> r(ring);
    std::lock_guard<Mutex> p(port);
  }
  // Given out of order, then all given: every rank is free again.
  std::unique_lock<Mutex> a(list);
  std::unique_lock<Mutex> b(ring);
  a.unlock();
  b.unlock();
  std::lock_guard<Mutex> c(list);   // would stop if the ring were still known held
}

}  // namespace
