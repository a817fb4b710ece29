// The latched safety faults: each group's events with module, code and
// arguments, the passes they belong to, and their acknowledgement in the
// simulated FPGA.
#include "Zel4Drv/Nalb/Stov/saferr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/Zel4Drv/Nalb/Stov/safety_fixture.h"

namespace {

using namespace saftest;
using Strings = std::vector<std::string>;

class SafErrTest : public ::testing::Test {
 protected:
  // One pass after the bit is latched in the register of the pass.
  Strings Pass(int group, unsigned bit, bool edge) {
    board.Ctl("safety err " + std::to_string(group) + (edge ? " 0 " : " 1 ") + std::to_string(1u << bit));
    sup.ReportFwDetectedError(edge);
    return Texts(events.Take());
  }
  std::string Get(int group) { return board.Ctl("safety errget " + std::to_string(group)); }

  Board board;
  zeltest::EventRecorder events{[](const zeltest::ElogEvent& e) { return e.module == 2 || e.module == 3; }};
  stov::SafErrorSup sup{board.Win()};
};

struct ErrCase {
  int group;
  unsigned bit;
  bool edge;
  Strings events;
};

class ErrEventTest : public SafErrTest, public ::testing::WithParamInterface<ErrCase> {};

// The bit's event (or none) and then its acknowledgement. The first normal
// pass is taken first, so every case runs in a later pass.
TEST_P(ErrEventTest, PostsAndAcknowledges) {
  const ErrCase& c = GetParam();
  sup.ReportFwDetectedError(false);
  ASSERT_FALSE(sup.FirstPass());
  board.Ctl("safety word 104 0");
  EXPECT_EQ(Pass(c.group, c.bit, c.edge), c.events);
  char want[48];
  snprintf(want, sizeof want, "ok 0x0 0x0 acked 0x%x", 1u << c.bit);
  EXPECT_EQ(Get(c.group), want);
}

INSTANTIATE_TEST_SUITE_P(
    Groups, ErrEventTest,
    ::testing::Values(
        ErrCase{7, 0, false, {"2/501 (state)"}}, ErrCase{7, 2, true, {"2/503 (state)"}},
        ErrCase{7, 3, false, {"2/505 (state)"}}, ErrCase{7, 4, true, {"2/507"}}, ErrCase{7, 4, false, {}},
        ErrCase{7, 5, false, {"2/563 1 1"}}, ErrCase{7, 6, false, {"2/563 2 1"}},
        ErrCase{7, 8, false, {"2/572 (state)"}}, ErrCase{7, 8, true, {}},
        ErrCase{7, 9, false, {"2/577 (state)"}}, ErrCase{7, 10, false, {"2/571 (state)"}},
        ErrCase{7, 13, false, {"2/576 (state)"}},
        ErrCase{4, 0, false, {"2/562"}}, ErrCase{4, 1, false, {"2/570"}}, ErrCase{4, 2, false, {"2/581"}},
        ErrCase{4, 3, false, {"2/582 1"}}, ErrCase{4, 4, false, {"2/558 1 1"}}, ErrCase{4, 5, true, {"2/558 2 1"}},
        ErrCase{4, 7, false, {}}, ErrCase{4, 10, false, {"2/584"}}, ErrCase{4, 11, false, {"2/583"}},
        ErrCase{4, 12, false, {"2/550"}}, ErrCase{4, 13, false, {"2/591"}},
        ErrCase{4, 14, false, {"3/7261 7 (warn)"}},
        ErrCase{1, 0, false, {"2/534"}}, ErrCase{1, 1, false, {}}, ErrCase{1, 1, true, {"2/525"}},
        ErrCase{1, 3, true, {"2/527"}}, ErrCase{1, 4, false, {"3/7246"}}, ErrCase{1, 5, false, {}},
        ErrCase{1, 6, false, {"2/521"}}, ErrCase{1, 8, false, {"2/536"}}, ErrCase{1, 9, false, {"2/531"}},
        ErrCase{1, 10, false, {}}, ErrCase{1, 12, false, {"3/7243"}}, ErrCase{1, 14, false, {"3/7245 1"}},
        ErrCase{2, 0, false, {"2/529"}}, ErrCase{2, 1, false, {"2/528"}}, ErrCase{2, 3, false, {"3/7229"}},
        ErrCase{2, 5, false, {"3/7241 1"}}, ErrCase{2, 6, false, {"2/535"}}, ErrCase{2, 10, false, {"3/7226"}},
        ErrCase{2, 11, false, {"3/7227"}},
        ErrCase{3, 0, false, {"3/7210"}}, ErrCase{3, 3, false, {"3/7213"}}, ErrCase{3, 4, false, {"3/7214 1"}},
        ErrCase{3, 11, false, {"3/7221 1"}}, ErrCase{3, 12, false, {"3/7222 1"}},
        ErrCase{3, 13, false, {"3/7223 1"}},
        ErrCase{5, 0, false, {"3/7200"}}, ErrCase{5, 3, false, {"3/7203 1"}}, ErrCase{5, 5, false, {"3/7205 1"}},
        ErrCase{5, 6, false, {"3/7206"}}, ErrCase{5, 7, false, {"3/7207"}}, ErrCase{5, 7, true, {}},
        ErrCase{5, 8, false, {"3/7208 (warn)"}}, ErrCase{5, 9, false, {"3/7209 (warn)"}},
        ErrCase{5, 10, false, {"3/7247 1 (warn)"}}, ErrCase{5, 13, false, {"3/7247 4 (warn)"}},
        ErrCase{5, 14, false, {"3/7248 5 (warn)"}}, ErrCase{5, 15, false, {"3/7248 6 (warn)"}},
        ErrCase{8, 0, false, {"3/7249"}}, ErrCase{8, 5, false, {"3/7254"}}, ErrCase{8, 8, false, {"3/7255"}},
        ErrCase{8, 10, false, {"3/7257"}}, ErrCase{8, 11, false, {"3/7258"}},
        ErrCase{8, 12, true, {"3/7259"}}));

// Bits without a name are neither posted nor acknowledged.
TEST_F(SafErrTest, BitsWithoutANameAreLeftAlone) {
  board.Ctl("safety err 2 1 0x0080");
  board.Ctl("safety err 3 1 0xC000");
  board.Ctl("safety err 7 1 0xC080");
  board.Ctl("safety err 8 1 0xE0C0");
  sup.ReportFwDetectedError(false);
  EXPECT_EQ(Texts(events.Take()), Strings{});
  EXPECT_EQ(Get(2), "ok 0x0 0x80 acked 0x0");
  EXPECT_EQ(Get(3), "ok 0x0 0xc000 acked 0x0");
  EXPECT_EQ(Get(7), "ok 0x0 0xc080 acked 0x0");
  EXPECT_EQ(Get(8), "ok 0x0 0xe0c0 acked 0x0");
}

// PARL_SW_WD is acknowledged but not posted in the first normal pass; an
// edge pass does not count as that pass.
TEST_F(SafErrTest, TheFirstNormalPassKeepsTheWatchdogErrorQuiet) {
  EXPECT_EQ(Pass(4, 11, true), Strings{"2/583"});
  EXPECT_TRUE(sup.FirstPass());
  EXPECT_EQ(Pass(4, 11, false), Strings{});
  EXPECT_EQ(Get(4), "ok 0x0 0x0 acked 0x800");
  EXPECT_FALSE(sup.FirstPass());
  EXPECT_EQ(Pass(4, 11, false), Strings{"2/583"});
}

// MAN1_ENA and MAN2_ENA in a normal pass: quiet while FPGA word 0 reads 9.
TEST_F(SafErrTest, TheManipulatorEnablesAreQuietWhileWordZeroIsNine) {
  sup.ReportFwDetectedError(false);
  ASSERT_TRUE(zelplat::SimPoke(0xE0000000u, 2, 9));
  EXPECT_EQ(Pass(4, 4, false), Strings{});
  EXPECT_EQ(Pass(4, 5, true), Strings{"2/558 2 1"});
  ASSERT_TRUE(zelplat::SimPoke(0xE0000000u, 2, 8));
  EXPECT_EQ(Pass(4, 4, false), Strings{"2/558 1 1"});
}

// A fault that stays set in the FPGA is posted in every pass until it
// clears.
TEST_F(SafErrTest, AStuckFaultIsPostedInEveryPass) {
  sup.ReportFwDetectedError(false);
  board.Ctl("safety stuck 3 on");
  board.Ctl("safety err 3 1 0x1");
  for (int i = 0; i < 3; ++i) {
    sup.ReportFwDetectedError(false);
    EXPECT_EQ(Texts(events.Take()), Strings{"3/7210"}) << i;
  }
  board.Ctl("safety stuck 3 off");
  sup.ReportFwDetectedError(false);
  events.Take();
  sup.ReportFwDetectedError(false);
  EXPECT_EQ(Texts(events.Take()), Strings{});
}

// Several bits of one pass come in the order of the functions and of the
// bits: power and temperature first, glitches last.
TEST_F(SafErrTest, OnePassPostsInItsOrder) {
  sup.ReportFwDetectedError(false);
  board.Ctl("safety err 8 1 0x1");
  board.Ctl("safety err 1 1 0x101");
  board.Ctl("safety err 4 1 0x4004");
  board.Ctl("safety err 5 1 0x1");
  sup.ReportFwDetectedError(false);
  EXPECT_EQ(Texts(events.Take()), (Strings{"3/7200", "3/7261 7 (warn)", "2/581", "2/534", "2/536", "3/7249"}));
}

}  // namespace
