#include "Zel4Drv/Nalb/Stov/swerror.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Zel4/Dev/SysPort/sysport.h"
#include "lib/util/sup/port.h"

namespace {

using namespace stov;

// The output register lives as long as the process (its port is shared).
WORD outWord = 0;

class SwErrorTest : public ::testing::Test {
 protected:
  SwErrorTest() {
    SetSwEnableError(0xFFFF, false);
    SetSwEnableOutPort(&port);
  }
  ~SwErrorTest() override {
    SetSwEnableOutPort(nullptr);
    SetSwEnableError(0xFFFF, false);
  }
  bool Granted() const { return (outWord >> kSwEnableBit) & 1; }

  SystemPort port{"SwErrorOut", *HwDoRwPort::FindOrCreate(RegWord(&outWord)), nullptr};
};

TEST_F(SwErrorTest, AReasonDropsTheEnableAtOnceAndOnlyTheControlStepGrantsIt) {
  EXPECT_TRUE(ApplySwEnable());
  EXPECT_TRUE(Granted());
  EXPECT_EQ(SetSwEnableError(kSwMcOffline, true), kSwMcOffline);
  EXPECT_FALSE(Granted()) << "setting a reason clears bit 6 without waiting for the control step";
  EXPECT_EQ(SetSwEnableError(kSwMcOffline, false), 0);
  EXPECT_FALSE(Granted()) << "clearing the last reason waits for the control step";
  EXPECT_TRUE(ApplySwEnable());
  EXPECT_TRUE(Granted());
  EXPECT_EQ(outWord & ~(1u << kSwEnableBit), 0u) << "no other bit of the port is touched";
}

// The watchdog, the main computer's event thread and the supervision task
// change the word at once, each its own reason, while the control step
// runs. No writer may lose another's reason: a reason a writer has just set
// is always in the word, and the enable is never left granted while any
// reason stands.
TEST_F(SwErrorTest, ThreeWritersAndTheControlStepLoseNoReason) {
  constexpr int kRounds = 20000;
  std::atomic<bool> stop{false};
  std::atomic<int> lost{0};
  std::vector<std::thread> writers;
  for (uint16_t bits : {uint16_t(kSwParlCom | kSwFpgaCom), uint16_t(kSwMcOffline), uint16_t(kSwManipulator)}) {
    writers.emplace_back([bits, &lost] {
      for (int i = 0; i < kRounds; ++i) {
        SetSwEnableError(bits, true);
        if ((SwEnableErrorWord() & bits) != bits) lost.fetch_add(1);
        SetSwEnableError(bits, false);
      }
      SetSwEnableError(bits, true);
    });
  }
  std::thread control([&stop] {
    while (!stop.load()) ApplySwEnable();
  });
  for (std::thread& t : writers) t.join();
  stop.store(true);
  control.join();
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(SwEnableErrorWord(), kSwFpgaCom | kSwParlCom | kSwMcOffline | kSwManipulator);
  EXPECT_FALSE(Granted()) << "the last writers' reasons stand, so the enable must be off";
  EXPECT_FALSE(ApplySwEnable());
  EXPECT_FALSE(Granted());
}

}  // namespace
