// The drive link's frames and bookkeeping: telegrams and replies decoded
// byte by byte, requests built as the drive reads them, the extended
// position count across the counter's ends, speed scaling and sign, the
// value limits of a parameter and the drive names a manager takes.
#include "Dnext/idrvcodec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>

using namespace idrv;

namespace {

// Sets the id, takes the length from the number of listed bytes and copies those bytes in order
// from data[0].
CAN_MESSAGE Frame(uint32_t id, std::initializer_list<uint8_t> bytes) {
  CAN_MESSAGE m;
  m.id = id;
  m.length = static_cast<uint8_t>(bytes.size());
  std::memcpy(m.data, bytes.begin(), bytes.size());
  return m;
}

// Byte 1 is the telegram code and the length must match it: position (0x28) carries four
// little-endian count bytes in a 6-byte frame, while speed, raw speed and torque carry two bytes
// as an int16 in a 4-byte frame. For example, 0x2C,0x01 gives 0x012C = 300, and 0xD4,0xFE gives
// 0xFED4 = -300. Both 0x29 and 0x2F decode as Speed.
TEST(IdrvCodec, TelegramsDecodeByCodeAndIgnoreWhatDoesNotFit) {
  struct Case {
    CAN_MESSAGE m;
    Telegram::Kind kind;
    uint32_t count;
    int16_t value;
  };
  const Case cases[] = {
      {Frame(0x429, {0, 0x28, 0x78, 0x56, 0x34, 0x12}), Telegram::Position, 0x12345678u, 0},
      {Frame(0x429, {0, 0x28, 0xFF, 0xFF, 0xFF, 0xFF}), Telegram::Position, 0xFFFFFFFFu, 0},
      {Frame(0x429, {0, 0x29, 0x2C, 0x01}), Telegram::Speed, 0, 300},
      {Frame(0x429, {0, 0x2F, 0xD4, 0xFE}), Telegram::Speed, 0, -300},
      {Frame(0x429, {0, 0x2E, 0x00, 0x80}), Telegram::RawSpeed, 0, -32768},
      {Frame(0x429, {0, 0x2A, 0xFA, 0x00}), Telegram::Torque, 0, 250},
      // Wrong length for the code, unknown codes, empty frames: ignored.
      {Frame(0x429, {0, 0x28, 1, 2, 3}), Telegram::Ignored, 0, 0},
      {Frame(0x429, {0, 0x29, 1}), Telegram::Ignored, 0, 0},
      {Frame(0x429, {0, 0x99, 1, 2}), Telegram::Ignored, 0, 0},
      {Frame(0x429, {0}), Telegram::Ignored, 0, 0},
  };
  for (const Case& c : cases) {
    const Telegram t = DecodeTelegram(c.m);
    EXPECT_EQ(t.kind, c.kind) << "code " << int(c.m.data[1]) << " length " << int(c.m.length);
    // Only the field that the kind fills is compared. The Case leaves the other field at 0.
    if (c.kind == Telegram::Position) {
      EXPECT_EQ(t.count, c.count);
    }
    if (c.kind != Telegram::Position && c.kind != Telegram::Ignored) {
      EXPECT_EQ(t.value, c.value);
    }
  }
}

TEST(IdrvCodec, RawSpeedKeepsTheTurningSenseAndMirrorsItByDirection) {
  struct Case {
    int16_t raw;
    bool direction;
    double rpm;
  };
  // 256 raw = 10000 x 1/128 = 78.125 rpm; 1 raw = 39 (39.0625 toward zero)
  // x 1/128.
  const Case cases[] = {
      {256, true, 78.125},   {256, false, -78.125}, {-256, true, -78.125},
      {-256, false, 78.125}, {1, true, 39 / 128.0}, {-1, true, -39 / 128.0},
      {0, false, 0.0},
  };
  // The expected values are exact binary fractions, so an exact double compare holds.
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(RawSpeedRpm(c.raw, c.direction), c.rpm) << c.raw << " dir " << c.direction;
}

// Byte 0 marks a read (1) or a write (2), and any other marker, or a frame without a parameter
// byte, is invalid. The size is the number of bytes after the parameter: one byte gives 255, two
// bytes 0x0008 give 8, and four bytes 0x00000140 give 320. Three bytes still make a valid reply,
// but with size 0 and value 0.
TEST(IdrvCodec, RepliesCarryOneTwoOrFourBytes) {
  struct Case {
    CAN_MESSAGE m;
    bool valid, read;
    uint8_t param, size;
    uint32_t value;
  };
  const Case cases[] = {
      {Frame(0x42C, {1, 20, 0x08, 0x00}), true, true, 20, 2, 8},
      {Frame(0x42C, {2, 149, 0xFF}), true, false, 149, 1, 255},
      {Frame(0x42C, {1, 3, 0x40, 0x01, 0, 0}), true, true, 3, 4, 320},
      {Frame(0x42C, {1, 3, 0x40, 0x01, 0}), true, true, 3, 0, 0},   // 3 bytes: no size
      {Frame(0x42C, {7, 3, 0x40}), false, false, 0, 0, 0},
      {Frame(0x42C, {1}), false, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const Reply r = DecodeReply(c.m);
    EXPECT_EQ(r.valid, c.valid);
    // The other fields of an invalid reply are not checked.
    if (!c.valid) continue;
    EXPECT_EQ(r.read, c.read);
    EXPECT_EQ(r.param, c.param);
    EXPECT_EQ(r.size, c.size);
    EXPECT_EQ(r.value, c.value);
  }
}

// The expected ids sit at 0x400 + 8 x MAC + 5: MAC 5 gives 0x42D and MAC 63 gives 0x5FD. The
// position command to MAC 5, at 0x42B, is offset 3.
TEST(IdrvCodec, RequestsAndPositionCommandsAreBuiltAsTheDriveReadsThem) {
  CAN_MESSAGE m = ReadRequest(5, 213);
  EXPECT_EQ(m.id, 0x42Du);
  ASSERT_EQ(m.length, 2);
  EXPECT_EQ(m.data[0], 1);
  EXPECT_EQ(m.data[1], 213);
  struct W {
    uint8_t size, length;
    uint8_t bytes[4];
  };
  // The length is 2 + size, and the value goes out little-endian, keeping only its lowest size
  // bytes: 0x12345678 at size 1 sends 0x78.
  const W writes[] = {{1, 3, {0x78}}, {2, 4, {0x78, 0x56}}, {4, 6, {0x78, 0x56, 0x34, 0x12}}};
  for (const W& w : writes) {
    m = WriteRequest(63, 30, 0x12345678u, w.size);
    EXPECT_EQ(m.id, 0x5FDu);
    ASSERT_EQ(m.length, w.length);
    EXPECT_EQ(m.data[0], 2);
    EXPECT_EQ(m.data[1], 30);
    EXPECT_EQ(0, std::memcmp(m.data + 2, w.bytes, w.size));
  }
  struct P {
    double rev;
    uint8_t lo, hi;
  };
  // The expected bytes are the low 16 bits of rev x 2048. For example, 2.5 gives 5120 = 0x1400, -1
  // gives 0xF800, and 40 gives 81920 = 0x14000, which keeps 0x4000. The two far-out values expect
  // 0xFFFF and 0x0000.
  const P positions[] = {{2.5, 0x00, 0x14}, {-1.0, 0x00, 0xF8}, {40.0, 0x00, 0x40}, {1e12, 0xFF, 0xFF},
                         {-1e12, 0x00, 0x00}};
  for (const P& p : positions) {
    m = PositionCommand(5, p.rev);
    EXPECT_EQ(m.id, 0x42Bu);
    ASSERT_EQ(m.length, 3);
    EXPECT_EQ(m.data[0], p.lo) << p.rev;
    EXPECT_EQ(m.data[1], p.hi) << p.rev;
    EXPECT_EQ(m.data[2], 0);
  }
}

// One byte holds up to 255, two bytes up to 65535, and four bytes any 32-bit value.
TEST(IdrvCodec, ParameterValuesFitTheirSizeUpToTheLargest) {
  struct Case {
    uint32_t value;
    uint8_t size;
    bool fits;
  };
  const Case cases[] = {{254, 1, true},       {255, 1, true},         {256, 1, false},
                        {65535, 2, true},     {65536, 2, false},      {0, 2, true},
                        {0xFFFFFFFFu, 4, true}};
  for (const Case& c : cases) EXPECT_EQ(ParamValueFits(c.value, c.size), c.fits) << c.value << "/" << int(c.size);
}

TEST(IdrvCodec, PositionCountCarriesAcrossTheCountersEnds) {
  struct Step {
    uint32_t raw;
    int64_t count;
  };
  const Step forward[] = {{0x7FFFFC00u, 0x7FFFFC00ll}, {0x80000400u, 0x80000400ll},
                          {0xFFFFFC00u, 0xFFFFFC00ll}, {0x00000400u, 0x100000400ll},
                          {0xFFFFFF00u, 0xFFFFFF00ll}};
  PositionBook book;
  uint32_t t = 0;
  // When the raw counter passes 0xFFFFFC00 and then reads 0x00000400, the count goes on to
  // 0x100000400. That step of +0x800 is taken as forward motion, not as a jump back of nearly
  // 2^32. The next raw 0xFFFFFF00 is taken as a step back of 0x500, which gives 0xFFFFFF00.
  for (const Step& s : forward) {
    book.Add(s.raw, t += 16);
    EXPECT_EQ(book.Latest().count, s.count) << std::hex << s.raw;
    EXPECT_EQ(book.Latest().raw, s.raw);
  }
  // The first value counts from 0 either way: a drive just behind its zero
  // stands at a negative position.
  PositionBook back;
  // The first raw value is read as signed, so 0xFFFFF800 is -2048 counts, which is -1.0 revolution
  // at 2048 counts per revolution.
  back.Add(0xFFFFF800u, 0);
  EXPECT_EQ(back.Latest().count, -2048);
  EXPECT_DOUBLE_EQ(back.FinePosition(0, 0.0), -1.0);
  // 0x800 after 0xFFFFF800 is a step of +4096, which gives 2048.
  back.Add(0x00000800u, 16);
  EXPECT_EQ(back.Latest().count, 2048);
  EXPECT_EQ(back.Previous().count, -2048);
}

TEST(IdrvCodec, FinePositionAndOldFirmwareSpeedComeFromTheCount) {
  PositionBook book;
  // 2048 x 3 counts stand for 3 revolutions, taken at 1000 ms.
  book.Add(2048 * 3, 1000);
  // 60 rpm = 1 revolution per second: 500 ms later half a turn more.
  EXPECT_DOUBLE_EQ(book.FinePosition(1500, 60.0), 3.5);
  EXPECT_DOUBLE_EQ(book.FinePosition(1000, 60.0), 3.0);
  // 2048 counts in 16 ms = 3750 rpm, averaged with the previous speed.
  book.Add(2048 * 4, 1016);
  // 2048 counts in 16 ms is 62.5 rev/s, which is 3750 rpm. The mean with a previous 0 is 1875, and
  // with a previous 3750 it is 3750.
  EXPECT_DOUBLE_EQ(book.DerivedSpeed(0.0, 16), 1875.0);
  EXPECT_DOUBLE_EQ(book.DerivedSpeed(3750.0, 16), 3750.0);
}

TEST(IdrvCodec, NamesNeedTheirNetworkAMacIdBelow64AndExactlyIDrive) {
  struct Case {
    const char* name;
    uint16_t network;
    bool ok;
    uint8_t mac;
  };
  // Without a can prefix, a name only fits network 1. MAC 261 would be 5 if cut to 8 bits, and
  // network 65537 would be 1 if cut to 16 bits, yet both are refused. The device word is
  // case-sensitive.
  const Case cases[] = {
      {"mac5/iDrive", 1, true, 5},         {"can1/mac5/iDrive", 1, true, 5},
      {"can2/mac63/iDrive", 2, true, 63},  {"mac0/iDrive", 1, true, 0},
      {"mac5/iDrive", 2, false, 0},        {"can1/mac5/iDrive", 2, false, 0},
      {"mac64/iDrive", 1, false, 0},       {"mac300/iDrive", 1, false, 0},
      {"mac261/iDrive", 1, false, 0},      {"can3/mac5/iDrive", 1, false, 0},
      {"can/mac5/iDrive", 1, false, 0},    {"mac/iDrive", 1, false, 0},
      {"mac5/idrive", 1, false, 0},        {"mac5/iDrive2", 1, false, 0},
      {"mac-1/iDrive", 1, false, 0},       {"mac5iDrive", 1, false, 0},
      {"can65537/mac5/iDrive", 1, false, 0},
  };
  for (const Case& c : cases) {
    // The start value 99 shows whether an accepted parse wrote the MAC.
    uint8_t mac = 99;
    EXPECT_EQ(ParseName(c.name, c.network, &mac), c.ok) << c.name << " on " << c.network;
    if (c.ok) {
      EXPECT_EQ(mac, c.mac) << c.name;
    }
  }
  // Network 1 is written without the can prefix, and other networks with it.
  char buf[32];
  FormatName(buf, sizeof buf, 1, 5);
  EXPECT_STREQ(buf, "mac5/iDrive");
  FormatName(buf, sizeof buf, 2, 63);
  EXPECT_STREQ(buf, "can2/mac63/iDrive");
}

TEST(IdrvCodec, AlarmTexts) {
  // Codes 10 and 11 share one text, while 12, 80 and 0 get the general "fault".
  const std::pair<uint32_t, const char*> cases[] = {
      {10, "over current"}, {11, "over current"}, {12, "fault"}, {42, "position deviation"},
      {65, "sensor error"}, {80, "fault"}, {83, "internal dsp error"}, {95, "sv-net error"},
      {0, "fault"}};
  for (auto const& [code, text] : cases) EXPECT_STREQ(AlarmText(code), text) << code;
}

}  // namespace
