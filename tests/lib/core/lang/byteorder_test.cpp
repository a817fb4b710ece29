/*
 * Checks the 16- and 32-bit big- and little-endian put and get helpers by writing a value, then
 * reading the same bytes back in both orders.
 */
#include "lib/core/lang/byteorder.h"

#include <gtest/gtest.h>

namespace {

TEST(ByteOrder, PutAndGet) {
  uint8_t b[4] = {};
  put_be32(b, 0x12345678u);
  EXPECT_EQ(b[0], 0x12);
  EXPECT_EQ(b[3], 0x78);
  EXPECT_EQ(get_be32(b), 0x12345678u);
  // Reading the big-endian bytes 12 34 56 78 as little-endian reverses all four, giving
  // 0x78563412.
  EXPECT_EQ(get_le32(b), 0x78563412u);
  put_le32(b, 0xF1E2D3C4u);
  EXPECT_EQ(b[0], 0xC4);
  EXPECT_EQ(get_le32(b), 0xF1E2D3C4u);

  put_be16(b, 0xBEEF);
  EXPECT_EQ(b[0], 0xBE);
  EXPECT_EQ(get_be16(b), 0xBEEF);
  EXPECT_EQ(get_le16(b), 0xEFBE);
  put_le16(b + 2, 0x8001);
  EXPECT_EQ(b[2], 0x01);
  EXPECT_EQ(b[3], 0x80);
  EXPECT_EQ(get_le16(b + 2), 0x8001);
}

}  // namespace
