// The second CAN controller is handed out once, with its two LEDs.
#include "CAN/secondcan.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/scratch_dir.h"

namespace {

TEST(SecondCan, HandedOutOnceToWhoeverAsksFirst) {
  ScratchDir bus("zel_can1_");
  setenv("ZEL_SIM_CANBUS1_DIR", bus.path.c_str(), 1);
  EXPECT_EQ(SecondCanController(), nullptr);
  LED* a = nullptr;
  LED* b = nullptr;
  CAN_CONTROLLER* first = SecondCanFactory(&a, &b);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->Name(), "can1");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(static_cast<DeviceNetLed*>(a)->FrontLed(), 6);
  EXPECT_EQ(static_cast<DeviceNetLed*>(b)->FrontLed(), 7);
  EXPECT_EQ(SecondCanController(), first);
  ASSERT_NE(static_cast<CanSockContr*>(first)->Port(), nullptr) << "can1 not on the bus of its setting";
  LED* c = a;
  LED* d = nullptr;
  EXPECT_EQ(SecondCanFactory(&c, &d), nullptr);
  EXPECT_EQ(c, a) << "a later call changed its out-parameters";
  EXPECT_EQ(d, nullptr);
  unsetenv("ZEL_SIM_CANBUS1_DIR");
  first->Close();
  // The LEDs are the caller's (the controller stays with the factory).
  delete a;
  delete b;
}

}  // namespace
