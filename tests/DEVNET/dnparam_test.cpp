// Node parameters and the name tables of vendors and device types.
#include "DEVNET/dnparam.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "OS/platform/platform.h"

namespace {

TEST(DnParam, SystemNodeParametersSplitTheRevision) {
  IONodeDeviceNetParam p(DN_QAL_DEVICE, 5, 13, 0x043C, "ZelApp");
  EXPECT_EQ(p.VendorId(), kZelVendorId);
  EXPECT_EQ(p.DeviceType(), 102);
  EXPECT_EQ(p.ProductCode(), 13);
  EXPECT_EQ(p.MajorRevision(), 4);
  EXPECT_EQ(p.MinorRevision(), 60);
  EXPECT_STREQ(p.ProductName(), "ZelApp");
  EXPECT_EQ(p.ProductNameLength(), 6);
  EXPECT_EQ(p.SerialNumber(), zelplat::Identity().serial);
  EXPECT_EQ(p.MACId(), 5);
  EXPECT_EQ(p.SetMACId(6), -1);   // not over the network
  EXPECT_EQ(p.SetBaudRate(DN_125K), -1);
  EXPECT_EQ(p.BaudRate(), DN_500K);
}

TEST(DnParam, UnknownNamesAreWrittenIntoTheCallersBuffer) {
  char a[32], b[32];
  EXPECT_STREQ(DevnetVendor(48, a, sizeof a), "Turck Inc.");
  EXPECT_STREQ(DevnetVendor(kZelVendorId, a, sizeof a), "ZEL");
  EXPECT_STREQ(DevnetProductType(102, a, sizeof a), "QAL (ZEL Comm Interface)");
  EXPECT_STREQ(DevnetProductType(27, a, sizeof a), "Pneumatic Valve(s)");

  // Two unknown values at once keep their own texts.
  char const* v = DevnetVendor(999, a, sizeof a);
  char const* t = DevnetProductType(11, b, sizeof b);
  EXPECT_EQ(v, a);
  EXPECT_EQ(t, b);
  EXPECT_STREQ(v, "999");
  EXPECT_STREQ(t, "Unknown (11)");
  char const* t2 = DevnetProductType(65535, a, sizeof a);
  EXPECT_STREQ(t2, "Unknown (65535)");
  EXPECT_STREQ(t, "Unknown (11)");

  // A short buffer is cut, never overrun.
  char tiny[5];
  std::memset(tiny, 'x', sizeof tiny);
  EXPECT_STREQ(DevnetProductType(11, tiny, sizeof tiny), "Unkn");
  EXPECT_STREQ(DevnetVendor(999, nullptr, 0), "");
}

}  // namespace
