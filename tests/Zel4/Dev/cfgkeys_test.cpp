// Signal references of the device keywords: "device" alone means signal 3,
// "device:signal" finds the signal by name ignoring case, split at the last
// colon.
#include <gtest/gtest.h>

#include "Zel4/Dev/zelcfgkeys.h"
#include "tests/support/fake_device.h"

namespace {

TEST(CfgSignalRef, ResolvesDeviceAndSignalOrFailsWithoutTouchingTheResults) {
  zeltest::FakeDevice dev("refPump", 4, 1);
  dev.signalNames = {{4, "Actual"}};
  struct Case {
    const char* text;
    bool ok;
    int sig;
  };
  const Case cases[] = {
      {"refPump", true, 3},        {"REFPUMP:actual", true, 4}, {"refPump:Value", true, 3},
      {"refPump:Enable", true, 1}, {"refPump:nosuch", false, 0}, {"refPump:", false, 0},
      {"noDev:Value", false, 0},   {"x:refPump:Value", false, 0}, {"", false, 0},
  };
  for (const Case& c : cases) {
    ZelDevice* found = nullptr;
    int sig = -1;
    EXPECT_EQ(ZelParseSignalRef(dstr(c.text), &found, &sig), c.ok) << c.text;
    EXPECT_EQ(found, c.ok ? &dev : nullptr) << c.text;
    EXPECT_EQ(sig, c.ok ? c.sig : -1) << c.text;
  }
}

}  // namespace
