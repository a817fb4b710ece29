// The simulated board's device side, write log and control channel.
#include <gtest/gtest.h>

#include "OS/platform/regwin.h"
#include "OS/platform/simboard.h"

namespace {

// Physical base of the register window the tests open and of the device-side addresses they poke.
constexpr uint64_t kBase = 0xE0100000u;

class SimBoardTest : public ::testing::Test {
 protected:
  // Resetting on both sides keeps the values and hooks of one test from reaching the next.
  void SetUp() override { zelplat::SimResetRegisters(); }
  void TearDown() override { zelplat::SimResetRegisters(); }
};

TEST_F(SimBoardTest, DeviceSideBypassesHooksAndShowsInWindows) {
  auto win = zelplat::RegWindow::Open("t", kBase, 0x100, nullptr);
  ASSERT_TRUE(win);
  int hookCalls = 0;
  zelplat::RegHook h;
  // The hook flips the low 16 bits, so a read through the window can be told apart from a
  // device-side peek.
  h.onRead = [&](uint32_t stored) { ++hookCalls; return stored ^ 0xFFFFu; };
  ASSERT_TRUE(zelplat::SimSetRegHook(kBase + 4, 2, h));
  ASSERT_TRUE(zelplat::SimPoke(kBase + 4, 2, 0x1234));
  uint32_t dev = 0;
  ASSERT_TRUE(zelplat::SimPeek(kBase + 4, 2, &dev));
  EXPECT_EQ(dev, 0x1234u);
  // SimPoke and SimPeek bypass the hook, so it has not run yet.
  EXPECT_EQ(hookCalls, 0);
  uint16_t seen = 0;
  ASSERT_TRUE(win->Read16(4, &seen));
  EXPECT_EQ(seen, 0x1234 ^ 0xFFFF);
  // Board byte order on the device side too: the high byte comes first.
  uint32_t hi = 0;
  ASSERT_TRUE(zelplat::SimPeek(kBase + 4, 1, &hi));
  EXPECT_EQ(hi, 0x12u);
  // Clears 0x00F0 and sets 0x0001: 0x1234 & ~0x00F0 is 0x1204, and with 0x0001 it becomes 0x1205.
  ASSERT_TRUE(zelplat::SimPokeBits(kBase + 4, 2, 0x00F0, 0x0001));
  ASSERT_TRUE(zelplat::SimPeek(kBase + 4, 2, &dev));
  EXPECT_EQ(dev, 0x1205u);
  EXPECT_FALSE(zelplat::SimPoke(kBase + 1, 2, 0));   // misaligned
  EXPECT_FALSE(zelplat::SimPoke(kBase, 3, 0));       // no such width
}

TEST_F(SimBoardTest, WriteLogKeepsWatchedWritesInOrderAfterHooks) {
  auto win = zelplat::RegWindow::Open("t", kBase, 0x100, nullptr);
  ASSERT_TRUE(win);
  zelplat::RegHook w1c;
  // Write-one-to-clear: the stored 0x00FF less the written 0x000F leaves 0x00F0.
  w1c.onWrite = [](uint32_t stored, uint32_t written) { return stored & ~written; };
  ASSERT_TRUE(zelplat::SimSetRegHook(kBase + 0x10, 2, w1c));
  // The range is inclusive and covers both 16-bit words at 0x10 and 0x12.
  zelplat::SimRegLogWatch(kBase + 0x10, kBase + 0x13);
  zelplat::SimPoke(kBase + 0x10, 2, 0x00FF);
  win->Write16(0x0E, 1);        // outside the watched range
  win->Write16(0x10, 0x000F);   // keeps 0x00F0
  win->Write16(0x12, 0x8000);
  auto log = zelplat::SimRegLogTake();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].physical, kBase + 0x10);
  // The log holds the value stored after the hook ran, not the value written.
  EXPECT_EQ(log[0].value, 0x00F0u);
  EXPECT_EQ(log[1].physical, kBase + 0x12);
  EXPECT_EQ(log[1].width, 2u);
  // Taking the log empties it.
  EXPECT_TRUE(zelplat::SimRegLogTake().empty());
}

TEST_F(SimBoardTest, ControlLinesPeekPokeAndRefuseBadOnes) {
  EXPECT_EQ(zelplat::SimControl("poke 0xE0100020 2 0xBEEF"), "ok");
  EXPECT_EQ(zelplat::SimControl("peek 0xE0100020 2"), "ok 0xbeef");
  zelplat::SimControlAdd("twice", [](const std::vector<std::string>& w) {
    // w[0] is the verb, so w.at(1) is the first argument.
    return "ok " + w.at(1) + w.at(1);
  });
  // Spaces around and between words are ignored when the line is split.
  EXPECT_EQ(zelplat::SimControl("  twice ab "), "ok abab");
  struct Case {
    const char* line;
    const char* replyStart;
  } const cases[] = {
      {"", "error"},
      {"jump 1", "error unknown verb"},
      {"peek 0xE0100020", "error usage"},
      {"poke 0xE0100021 2 1", "error bad address"},
      {"poke 0xE0100020 2 12x", "error usage"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(zelplat::SimControl(c.line).rfind(c.replyStart, 0), 0u) << c.line;
}

TEST_F(SimBoardTest, FaultsSetByTestsAreSeenUntilCleared) {
  EXPECT_FALSE(zelplat::SimFault("fpga"));
  zelplat::SimSetFault("fpga", true);
  EXPECT_TRUE(zelplat::SimFault("fpga"));
  // Faults match by exact name, so a prefix of a set fault is not set.
  EXPECT_FALSE(zelplat::SimFault("fpg"));
  zelplat::SimSetFault("fpga", false);
  EXPECT_FALSE(zelplat::SimFault("fpga"));
}

TEST_F(SimBoardTest, UnknownBoardTypesInstallNoModel) {
  // Type 1 has no model, and a failed install leaves board type 0.
  EXPECT_FALSE(zelplat::SimBoardInstall(1));
  EXPECT_EQ(zelplat::SimBoardType(), 0);
  EXPECT_TRUE(zelplat::SimBoardInstall(25));
  EXPECT_EQ(zelplat::SimBoardType(), 25);
}

}  // namespace
