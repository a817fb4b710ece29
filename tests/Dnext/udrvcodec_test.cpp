// The UltraDrive's I/O data: the poll command under the acknowledge
// handshake, the feedback decoded byte by byte, speed and torque scaling
// with the direction and across the counter's wrap, the drive error word
// and its fault texts, the version text, and the names a manager takes.
#include "Dnext/udrvcodec.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace udrv;

namespace {

struct Poll {
  bool sent;
  uint8_t bytes[8];
};

Poll Produce(PollState& s) {
  Poll p{};
  p.sent = ProducePoll(s, p.bytes);
  return p;
}

void DriveAck(PollState& s, bool ack) { TakeAck(s, ack); }

TEST(UdrvPoll, CommandsWaitForTheDrivesAcknowledgeOneAtATime) {
  PollState s;
  s.control = kCtrlMotorOn;
  ASSERT_TRUE(s.commands.Append({kCmdVelocity, 0x12345678u}));
  ASSERT_TRUE(s.commands.Append({kCmdTorque, 0xFFFFFFFEu}));
  ASSERT_TRUE(s.feedback.Append(kFbkPosition));

  Poll p = Produce(s);
  ASSERT_TRUE(p.sent);
  uint8_t const first[8] = {0, 0x80, 0x80 | kFbkPosition, kCmdVelocity, 0x78, 0x56, 0x34, 0x12};
  EXPECT_EQ(0, std::memcmp(first, p.bytes, 8));

  // Unacknowledged: the second command stays queued, nothing to send.
  EXPECT_FALSE(Produce(s).sent);
  ASSERT_TRUE(s.feedback.Append(kFbkTorque));
  p = Produce(s);
  ASSERT_TRUE(p.sent);
  EXPECT_EQ(kFbkTorque, p.bytes[2]) << "no command bit while the previous command is unacknowledged";
  EXPECT_EQ(0, p.bytes[3]);

  // The acknowledge clears the mark; the next command waits until the drive
  // has dropped its acknowledge bit.
  DriveAck(s, true);
  p = Produce(s);
  ASSERT_TRUE(p.sent);
  EXPECT_EQ(0, p.bytes[2] & 0x80);
  EXPECT_FALSE(Produce(s).sent) << "acknowledge still set";
  DriveAck(s, false);
  p = Produce(s);
  ASSERT_TRUE(p.sent);
  uint8_t const second[8] = {0, 0x80, 0x80, kCmdTorque, 0xFE, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(0, std::memcmp(second, p.bytes, 8));
  EXPECT_TRUE(s.commands.Empty());
  // Feedback without the acknowledge leaves the second one outstanding.
  DriveAck(s, false);
  EXPECT_FALSE(Produce(s).sent);
}

// The drive drops its acknowledge at the first poll without a command. When
// such a poll left before the acknowledge was read (both answers read one
// after the other), the second answer already shows the bit clear: the
// command is complete all the same and the next one goes out.
TEST(UdrvPoll, AnAcknowledgeClearedAgainBeforeTheNextPollCompletesTheCommand) {
  PollState s;
  ASSERT_TRUE(s.commands.Append({kCmdTorqueLimit, 3932}));
  ASSERT_TRUE(s.commands.Append({kCmdBrake, 257}));
  ASSERT_TRUE(s.feedback.Append(kFbkPosition));
  Poll p = Produce(s);
  ASSERT_TRUE(p.sent);
  ASSERT_EQ(kCmdTorqueLimit, p.bytes[3]);
  ASSERT_TRUE(s.feedback.Append(kFbkTorque));
  p = Produce(s);
  ASSERT_TRUE(p.sent);
  ASSERT_EQ(0, p.bytes[2] & 0x80);
  DriveAck(s, true);    // the answer to the command
  DriveAck(s, false);   // the answer to the poll after it
  p = Produce(s);
  ASSERT_TRUE(p.sent) << "the acknowledged command still counts as outstanding";
  EXPECT_EQ(0, p.bytes[2] & 0x80);
  p = Produce(s);
  ASSERT_TRUE(p.sent);
  uint8_t const brake[8] = {0, 0, 0x80, kCmdBrake, 0x01, 0x01, 0, 0};
  EXPECT_EQ(0, std::memcmp(brake, p.bytes, 8));
}

TEST(UdrvPoll, QueuesRefuseWhenFull) {
  PollState s;
  for (unsigned i = 0; i < 8; ++i) EXPECT_TRUE(s.feedback.Append(kFbkPosition));
  EXPECT_FALSE(s.feedback.Append(kFbkTorque)) << "a ninth feedback request";
  for (unsigned i = 0; i < 6; ++i) EXPECT_TRUE(s.commands.Append({kCmdBrake, i}));
  EXPECT_FALSE(s.commands.Append({kCmdBrake, 99}));
  // In order, and the ring goes round.
  for (unsigned i = 0; i < 6; ++i) EXPECT_EQ(i, s.commands.GetNext().value);
  EXPECT_TRUE(s.commands.Append({kCmdBrake, 7}));
  EXPECT_EQ(7u, s.commands.GetNext().value);
}

TEST(UdrvFeedback, DecodesOnlyFiveBytes) {
  uint8_t const good[5] = {0x83, 0x01, 0x02, 0x03, 0x84};
  Feedback f = DecodeFeedback(good, 5);
  EXPECT_TRUE(f.valid);
  EXPECT_TRUE(f.ack);
  EXPECT_EQ(3, f.code);
  EXPECT_EQ(0x84030201u, f.value);
  EXPECT_FALSE(DecodeFeedback(good, 4).valid);
  uint8_t const six[6] = {1, 0, 0, 0, 0, 0};
  EXPECT_FALSE(DecodeFeedback(six, 6).valid);
  EXPECT_FALSE(DecodeFeedback(nullptr, 5).valid);
}

TEST(UdrvScaling, VelocityTorqueAndTheirSigns) {
  struct Case {
    int32_t counts, last;
    int dir;
    double prev, rpm;
  };
  // 8000 counts a revolution, 16 ms: 8000 counts in 16 ms are 3750 rpm.
  Case const cases[] = {
      {8000, 0, 1, 0.0, 1875.0},        // averaged with the previous 0
      {8000, 0, 1, 3750.0, 3750.0},
      {0, 8000, 1, -3750.0, -3750.0},
      {8000, 0, -1, -3750.0, -3750.0},  // the direction turns the sign
      {INT32_MIN + 3999, INT32_MAX - 4000, 1, 3750.0, 3750.0},  // across the wrap
  };
  for (Case const& c : cases)
    EXPECT_DOUBLE_EQ(c.rpm, FeedbackVelocity(c.counts, c.last, c.dir, 8000.0, 1.0, 16, c.prev))
        << c.counts << " from " << c.last;
  EXPECT_DOUBLE_EQ(3750.0, FeedbackVelocity(16000, 0, 1, 8000.0, 2.0, 16, 3750.0)) << "gear factor";
  EXPECT_DOUBLE_EQ(5.0, FeedbackVelocity(1, 0, 1, 8000.0, 1.0, 0, 5.0)) << "no monitor rate: unchanged";

  EXPECT_EQ(8000, VelocityCommand(60.0, 8000.0, 1.0, 1));
  EXPECT_EQ(-16000, VelocityCommand(60.0, 8000.0, 2.0, -1));
  EXPECT_EQ(INT32_MAX, VelocityCommand(1e12, 8000.0, 1.0, 1)) << "saturates";
  EXPECT_EQ(INT32_MIN, VelocityCommand(-1e12, 8000.0, 1.0, 1));
  EXPECT_EQ(-2621, TorqueCommand(1.0, 2621.44, -1));
}

TEST(UdrvErrors, LowestBitNamesTheFault) {
  struct Case {
    uint64_t word;
    int last;
    const char* text;
  };
  Case const cases[] = {
      {0, 0, "unknown!"},
      {(1u << 3) | (1u << 7), 4, "Motor Overtemp"},
      {1, 1, "Abs Fbk Memory"},
      {1ull << 38, 39, "Self-Sens Err"},
      {1ull << 39, 40, "unknown!"},
      {1ull << 63, 64, "unknown!"},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(c.last, LastDriveErr(c.word));
    EXPECT_STREQ(c.text, FaultText(LastDriveErr(c.word)));
  }
}

TEST(UdrvVersion, ThreeOrTwoNumbers) {
  EXPECT_EQ(20304u, ParseVersion("2.3.4"));
  EXPECT_EQ(10500u, ParseVersion("1.5"));
  EXPECT_EQ(0u, ParseVersion("7"));
  EXPECT_EQ(0u, ParseVersion("abc"));
  EXPECT_EQ(0u, ParseVersion("1.100.0"));
}

TEST(UdrvName, MacIdsAndPortsAreChecked) {
  struct Case {
    const char* name;
    uint16_t port;
    int mac;  // -1: refused
  };
  Case const cases[] = {
      {"mac20/UltraDrive", 1, 20},   {"can1/mac20/UltraDrive", 1, 20}, {"MAC0/ultradrive", 1, 0},
      {"mac63/UltraDrive", 1, 63},   {"mac64/UltraDrive", 1, -1},      {"mac256/UltraDrive", 1, -1},
      {"mac20/UltraDrive", 2, -1},   {"can2/mac20/UltraDrive", 2, 20}, {"can2/mac20/UltraDrive", 1, -1},
      {"can99999/mac1/UltraDrive", 1, -1}, {"mac020/UltraDrive", 1, -1}, {"mac20/UltraDriveX", 1, -1},
      {"mac20/iDrive", 1, -1},       {"mac/UltraDrive", 1, -1},        {"mac-1/UltraDrive", 1, -1},
  };
  for (Case const& c : cases) {
    uint8_t mac = 255;
    EXPECT_EQ(c.mac >= 0, ParseName(c.name, c.port, &mac)) << c.name;
    if (c.mac >= 0) {
      EXPECT_EQ(c.mac, mac) << c.name;
    }
  }
  char buf[40];
  FormatName(buf, sizeof buf, 1, 20);
  EXPECT_STREQ("mac20/UltraDrive", buf);
  FormatName(buf, sizeof buf, 2, 9);
  EXPECT_STREQ("can2/mac9/UltraDrive", buf);
}

}  // namespace
