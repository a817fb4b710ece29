// Timed writes to another node that wait on this node: when a write waits
// and when it leaves, the rule of a timed output among the waiting writes of
// a signal, writes overwritten or dropped on their way, the bound, and all
// of it across the wrap of the millisecond clock.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "Zel4/Qal/qalheld.h"

namespace {

using Put = HeldWrites::Put;
using After = HeldWrites::After;
using Kind = HeldWrites::Kind;

// Clocks that the cases start from: an ordinary one and one 5 s before the
// wrap of the 32-bit ms clock.
constexpr uint32_t kClocks[] = {50000u, 0xFFFFFFFFu - 4999u};

}  // namespace

TEST(HeldWrites, WaitsWhenTheStampCannotCarryTheTime) {
  struct Case {
    int64_t delay;   // the write's time from now; none: 0 as the time
    bool none;
    bool stamped;
    bool waits;
  } const cases[] = {
      {0, true, true, false},              // no time: now
      {-2147483647, false, true, false},   // far back: now
      {-5000, false, true, false},
      {0, false, true, false},
      {3000, false, true, false},
      {12000, false, true, false},         // the furthest the stamp is sent for
      {12001, false, true, true},
      {16000, false, true, true},
      {2147483647, false, true, true},
      // No stamps: everything due later waits for its time.
      {0, true, false, false},
      {-5000, false, false, false},
      {0, false, false, false},
      {1, false, false, true},
      {3000, false, false, true},
  };
  for (uint32_t now : kClocks) {
    for (const Case& c : cases) {
      uint32_t const time = c.none ? 0u : now + static_cast<uint32_t>(c.delay);
      if (!c.none && time == 0) continue;   // 0 stands for "no time"
      HeldWrites h;
      Put const p = h.Queue(3, Kind::Signal, 1.0, time, now, c.stamped);
      EXPECT_EQ(p, c.waits ? Put::Held : Put::SendNow) << c.delay << (c.stamped ? " stamped" : "") << " at " << now;
      EXPECT_EQ(h.Pending(), c.waits ? 1u : 0u);
    }
  }
}

TEST(HeldWrites, LeavesAheadOfItsTimeWithStampsAtItsTimeWithout) {
  for (uint32_t now : kClocks) {
    for (bool stamped : {true, false}) {
      HeldWrites h;
      uint32_t const time = now + 20000;   // across the wrap for the second clock
      ASSERT_EQ(h.Queue(3, Kind::Signal, 2.5, time, now, stamped), Put::Held);
      uint32_t const leave = stamped ? time - 12000u : time;
      uint32_t at = 0;
      ASSERT_TRUE(h.NextAt(stamped, now, &at));
      EXPECT_EQ(at, leave);
      HeldWrites::Taken t;
      EXPECT_FALSE(h.Due(leave - 1, stamped, t)) << now;
      ASSERT_TRUE(h.Due(leave, stamped, t)) << now;
      EXPECT_EQ(t.index, 3u);
      EXPECT_EQ(t.value, 2.5);
      EXPECT_EQ(t.time, time);
      // Taken, it stays first until it is done.
      EXPECT_EQ(h.Pending(), 1u);
      EXPECT_EQ(h.Done(t), After::Left);
      EXPECT_TRUE(h.Empty());
      EXPECT_FALSE(h.NextAt(stamped, leave, &at));
    }
  }
}

// The rule of a timed output among the writes that wait: a write due no
// later than the last waiting one takes its place and keeps its time; a
// later one waits behind it; a signal of its own has a queue of its own.
TEST(HeldWrites, ALaterWriteDueNoLaterTakesTheLastOnesPlace) {
  for (uint32_t now : kClocks) {
    HeldWrites h;
    uint32_t const far = now + 60000;
    ASSERT_EQ(h.Queue(3, Kind::Signal, 1.0, far, now, true), Put::Held);
    struct Case {
      int64_t delay;
      bool none;
      double value;
      Put put;
    } const cases[] = {
        {0, true, 2.0, Put::Merged},       // a write due now waits with it
        {3000, false, 3.0, Put::Merged},   // one the stamp would carry too
        {60000, false, 4.0, Put::Merged},  // the same time
        {-5000, false, 5.0, Put::Merged},
    };
    for (const Case& c : cases) {
      uint32_t kept = 0;
      uint32_t const time = c.none ? 0u : now + static_cast<uint32_t>(c.delay);
      EXPECT_EQ(h.Queue(3, Kind::Owner, c.value, time, now, true, &kept), c.put) << c.delay;
      EXPECT_EQ(kept, far) << c.delay;
    }
    // A write to another signal is not held back by them.
    EXPECT_EQ(h.Queue(1, Kind::Signal, 0.0, now + 3000, now, true), Put::SendNow);
    // A later one waits behind.
    ASSERT_EQ(h.Queue(3, Kind::Signal, 6.0, far + 1000, now, true), Put::Held);
    EXPECT_EQ(h.Pending(), 2u);
    HeldWrites::Taken t;
    ASSERT_TRUE(h.Due(far - 12000, true, t));
    // The last writer's value and its way (command 1).
    EXPECT_EQ(t.value, 5.0);
    EXPECT_EQ(t.kind, Kind::Owner);
    EXPECT_EQ(t.time, far);
    EXPECT_EQ(h.Done(t), After::Left);
    ASSERT_TRUE(h.Due(far - 11000, true, t));
    EXPECT_EQ(t.value, 6.0);
    EXPECT_EQ(t.kind, Kind::Signal);
  }
}

// A write that was taken for sending and is overwritten before it is done
// goes again with the new value; one dropped meanwhile is forgotten, and a
// write queued after the drop waits on.
TEST(HeldWrites, AWriteOnItsWayIsSentAgainWhenOverwrittenForgottenWhenDropped) {
  uint32_t const now = 1000;
  HeldWrites h;
  ASSERT_EQ(h.Queue(3, Kind::Signal, 1.0, now + 30000, now, true), Put::Held);
  HeldWrites::Taken t;
  ASSERT_TRUE(h.Due(now + 18000, true, t));
  ASSERT_EQ(h.Queue(3, Kind::Signal, 7.0, now + 18000, now + 18000, true), Put::Merged);
  EXPECT_EQ(h.Done(t), After::Again);
  ASSERT_TRUE(h.Due(now + 18000, true, t));
  EXPECT_EQ(t.value, 7.0);
  // The same value again changes nothing; a value that is no number is
  // one value too.
  ASSERT_EQ(h.Queue(3, Kind::Signal, 7.0, 0, now + 18000, true), Put::Merged);
  EXPECT_EQ(h.Done(t), After::Left);
  ASSERT_EQ(h.Queue(3, Kind::Signal, NAN, now + 40000, now + 18000, true), Put::Held);
  ASSERT_TRUE(h.Due(now + 28000, true, t));
  ASSERT_EQ(h.Queue(3, Kind::Signal, NAN, 0, now + 28000, true), Put::Merged);
  EXPECT_EQ(h.Done(t), After::Left);

  ASSERT_EQ(h.Queue(3, Kind::Signal, 2.0, now + 50000, now + 28000, true), Put::Held);
  ASSERT_TRUE(h.Due(now + 38000, true, t));
  EXPECT_EQ(h.Drop(3), 1u);
  ASSERT_EQ(h.Queue(3, Kind::Signal, 3.0, now + 60000, now + 38000, true), Put::Held);
  EXPECT_EQ(h.Done(t), After::Gone);
  EXPECT_EQ(h.Pending(), 1u);
  EXPECT_EQ(h.DropAll(), 1u);
  EXPECT_TRUE(h.Empty());
}

TEST(HeldWrites, LateWritesAreTakenOutAtTheirTimeAndTheQueueIsBounded) {
  for (uint32_t now : kClocks) {
    HeldWrites h;
    for (unsigned i = 0; i < HeldWrites::MaxPerSignal; ++i)
      ASSERT_EQ(h.Queue(3, Kind::Signal, static_cast<double>(i), now + 20000 + i, now, true), Put::Held) << i;
    EXPECT_EQ(h.Queue(3, Kind::Signal, 99.0, now + 30000, now, true), Put::Full);
    // Due no later than the last: still taken (it changes the last one).
    EXPECT_EQ(h.Queue(3, Kind::Signal, 98.0, now + 20000, now, true), Put::Merged);
    EXPECT_EQ(h.Queue(4, Kind::Signal, 1.0, now + 20000, now, true), Put::Held);

    HeldWrites::Taken t;
    EXPECT_FALSE(h.TakeLate(now + 19999, t));
    ASSERT_TRUE(h.TakeLate(now + 20000, t));
    EXPECT_EQ(t.value, 0.0);
    ASSERT_TRUE(h.TakeLate(now + 20000, t));
    EXPECT_EQ(t.index, 4u);
    EXPECT_FALSE(h.TakeLate(now + 20000, t));
    EXPECT_EQ(h.Pending(), HeldWrites::MaxPerSignal - 1);
  }
}

// Writes wait for a bounded number of signals at a time (a signal number is
// anything a peer types); a queue left empty serves the next signal.
TEST(HeldWrites, WritesWaitForABoundedNumberOfSignals) {
  uint32_t const now = 1000;
  HeldWrites h;
  for (unsigned i = 0; i < HeldWrites::MaxSignals; ++i)
    ASSERT_EQ(h.Queue(1000 + i, Kind::Signal, 1.0, now + 20000, now, true), Put::Held) << i;
  EXPECT_EQ(h.Queue(5000, Kind::Signal, 1.0, now + 20000, now, true), Put::Full);
  // One the stamp carries still goes.
  EXPECT_EQ(h.Queue(5000, Kind::Signal, 1.0, now + 3000, now, true), Put::SendNow);
  HeldWrites::Taken t;
  ASSERT_TRUE(h.Due(now + 8000, true, t));
  ASSERT_EQ(h.Done(t), After::Left);
  ASSERT_EQ(h.Queue(5000, Kind::Signal, 2.0, now + 30000, now, true), Put::Held);
  EXPECT_EQ(h.Done(t), After::Gone);   // its queue serves another signal now
  EXPECT_EQ(h.Pending(), HeldWrites::MaxSignals);
}
