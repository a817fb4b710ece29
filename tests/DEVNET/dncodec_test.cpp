// The data codec: integers little-endian byte by byte (the same bytes on a
// big-endian host), the error state of the decoder, the overflow of the
// encoder, and the strings.
#include "DEVNET/dncodec.h"

#include <string>

#include <gtest/gtest.h>

#include "lib/core/lang/dstr.h"
#include "tests/DEVNET/dn_fixture.h"

using namespace dntest;

namespace {

TEST(DataDecoder, IntegersAreLittleEndianAndTheFirstErrorStays) {
  Bytes const in{0x01, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0xAA};
  DataDecoder d(in.data(), static_cast<uint16_t>(in.size()));
  EXPECT_EQ(d.pop_byte(), 0x01);
  EXPECT_EQ(d.pop_word(), 0x1234);
  EXPECT_EQ(d.pop_dword(), 0x12345678u);
  EXPECT_EQ(d.bytes_left(), 1);
  EXPECT_EQ(d.get_error(), dn::kTooMuchData);   // a byte is left over
  EXPECT_EQ(d.pop_word(), 0);                   // one byte left: not enough
  EXPECT_EQ(d.get_error(), dn::kNotEnoughData);
  EXPECT_EQ(d.pop_byte(), 0);                   // error state: every read gives 0
  EXPECT_EQ(d.pop_string(true), "");
  d.set_error(dn::kInvalidParameter);           // does not replace the first
  EXPECT_EQ(d.get_error(), dn::kNotEnoughData);
  EXPECT_EQ(d.bytes_left(), 0);

  DataDecoder done(in.data(), 1);
  done.pop_byte();
  EXPECT_EQ(done.get_error(), dn::kSuccess);
}

TEST(DataDecoder, StringsAndTheirLimits) {
  std::string const s127(127, 'x');
  Bytes longest(1 + 127, 'x');
  longest[0] = 127;
  Bytes tooLong(1 + 128, 'y');
  tooLong[0] = 128;
  struct Case {
    Bytes in;
    bool shortForm;
    std::string text;
    uint8_t error;
  } const cases[] = {
      {{3, 'a', 'b', 'c'}, true, "abc", dn::kSuccess},
      {{3, 0, 'a', 'b', 'c'}, false, "abc", dn::kSuccess},
      {{0}, true, "", dn::kSuccess},
      {{4, 'a', 'b', 'c'}, true, "", dn::kInvalidParameter},   // beyond the data
      {{3, 1, 'a'}, false, "", dn::kInvalidParameter},
      {longest, true, s127, dn::kSuccess},
      {tooLong, true, "", dn::kVendorSpecific},                // 128 and more
      {{}, true, "", dn::kNotEnoughData},
      {{1}, false, "", dn::kNotEnoughData},
  };
  for (Case const& c : cases) {
    DataDecoder d(c.in.data(), static_cast<uint16_t>(c.in.size()));
    EXPECT_EQ(d.pop_string(c.shortForm), c.text) << c.in.size();
    EXPECT_EQ(d.get_error(), c.error) << c.in.size();
  }
}

TEST(DataDecoder, InternationalStringsTakeTheFirstEntryOfCharacterSetFour) {
  struct Case {
    Bytes in;
    std::string text;
    uint8_t error;
  } const cases[] = {
      // Two entries: a 16-bit string in character set 3, then a short string
      // in set 4.
      {{2, 'd', 'e', 'u', 0xD0, 3, 0, 2, 0, 'h', 'a', 'e', 'n', 'g', 0xDA, 4, 0, 2, 'o', 'k'}, "ok", 0},
      // 16-bit characters and a width/count string are skipped.
      {{3, 'j', 'p', 'n', 0xD5, 4, 0, 1, 0, 0x30, 0x42, 'x', 'x', 'x', 0xD9, 4, 0, 2, 0, 2, 0, 1, 2, 3, 4,
        'e', 'n', 'g', 0xDA, 4, 0, 1, 'z'},
       "z", 0},
      {{1, 'e', 'n', 'g', 0xDA, 3, 0, 1, 'q'}, "", 0},                    // no set 4 entry
      {{1, 'e', '-', 'g', 0xDA, 4, 0, 1, 'q'}, "", dn::kInvalidParameter},  // language
      {{1, 'e', 'n', 'g', 0xC0, 4, 0, 1, 'q'}, "", dn::kInvalidParameter},  // type
      {{1, 'e', 'n', 'g', 0xD9, 4, 0, 0xFF, 0xFF, 0xFF, 0xFF}, "", dn::kInvalidParameter},
      {{2, 'e', 'n', 'g', 0xDA, 4, 0, 1, 'q'}, "", dn::kNotEnoughData},   // entry missing
  };
  for (Case const& c : cases) {
    DataDecoder d(c.in.data(), static_cast<uint16_t>(c.in.size()));
    EXPECT_EQ(d.pop_string_i(), c.text) << c.in.size();
    EXPECT_EQ(d.get_error(), c.error) << c.in.size();
  }
}

TEST(DataEncoder, WritesLittleEndianAndMarksAnOverflow) {
  uint8_t buf[16];
  uint16_t len = sizeof buf;
  DataEncoder enc(buf, &len);
  EXPECT_EQ(len, 0);
  enc += uint8_t{0xAB};
  enc += uint16_t{0x1234};
  enc += int16_t{-2};
  enc += uint32_t{0x12345678};
  EXPECT_EQ(uint8_t(enc), dn::kSuccess);
  EXPECT_EQ(Bytes(buf, buf + len), (Bytes{0xAB, 0x34, 0x12, 0xFE, 0xFF, 0x78, 0x56, 0x34, 0x12}));

  uint8_t small[3] = {0, 0, 0};
  len = 3;
  DataEncoder three(small, &len);
  three += uint32_t{1};
  EXPECT_EQ(uint8_t(three), dn::kReplyDataTooLarge);
  EXPECT_EQ(len, DataEncoder::kOverflow);
  three += uint8_t{9};   // nothing after an overflow
  EXPECT_EQ(len, DataEncoder::kOverflow);
  EXPECT_EQ(Bytes(small, small + 3), (Bytes{0, 0, 0}));
}

TEST(DataEncoder, ShortStringsCarryAtMost255CharactersAndTheirTrueLength) {
  struct Case {
    size_t chars;
    uint8_t lengthByte;
  } const cases[] = {{0, 0}, {5, 5}, {255, 255}, {256, 255}, {300, 255}, {511, 255}};
  for (Case const& c : cases) {
    std::string const text(c.chars, 'n');
    uint8_t buf[600];
    uint16_t len = sizeof buf;
    DataEncoder enc(buf, &len);
    enc += text.c_str();
    EXPECT_EQ(uint8_t(enc), dn::kSuccess);
    EXPECT_EQ(buf[0], c.lengthByte) << c.chars;
    EXPECT_EQ(len, 1 + c.lengthByte) << c.chars;   // the length byte matches the data
    // What was written reads back as one whole short string.
    std::string back;
    DataDecoder d(buf, len);
    uint8_t const n = d.pop_byte();
    back.assign(reinterpret_cast<char const*>(buf + 1), n);
    EXPECT_EQ(back, text.substr(0, 255));
  }

  uint8_t buf[8];
  uint16_t len = sizeof buf;
  DataEncoder enc(buf, &len);
  enc += dstr("ab");
  enc += static_cast<char const*>(nullptr);
  EXPECT_EQ(Bytes(buf, buf + len), (Bytes{2, 'a', 'b', 0}));
  enc += "too long!";
  EXPECT_EQ(uint8_t(enc), dn::kReplyDataTooLarge);
}

TEST(DataEncoder, InternationalStringsReadBack) {
  uint8_t buf[32];
  uint16_t len = sizeof buf;
  DataEncoder enc(buf, &len);
  enc += string_i{""};
  enc += string_i{"Zel"};
  EXPECT_EQ(Bytes(buf, buf + len), (Bytes{0, 1, 'e', 'n', 'g', 0xDA, 4, 0, 3, 'Z', 'e', 'l'}));
  DataDecoder d(buf, len);
  EXPECT_EQ(d.pop_string_i(), "");
  EXPECT_EQ(d.pop_string_i(), "Zel");
  EXPECT_EQ(d.get_error(), dn::kSuccess);
}

}  // namespace
