// Paced CAN writing: frames go out at most one per interval (the creation
// argument + 1 ms), in the order written; the rest wait in the queue and
// are sent by the timed job. Time is the manual clock, the job run by hand.
#include "CAN/canmsgbuf.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "CAN/can.h"
#include "OS/alarm.h"
#include "OS/clock.h"

namespace {

// A controller that records the id and the time of every frame written.
class RecordingController final : public CAN_CONTROLLER {
 public:
  RecordingController() : CAN_CONTROLLER("rec") {}
  struct Sent {
    uint32_t id;
    uint32_t atMs;
    bool operator==(Sent const&) const = default;
  };
  void set_baudrate(CAN_BAUD_RATE) override {}
  bool Read(CAN_MESSAGE&, int32_t) override { return false; }
  bool Write(CAN_MESSAGE const& m) override {
    if (failWrites) return false;
    sent.push_back({m.id, linuxHlpClockMs() - startMs});
    return true;
  }
  uint32_t startMs = 0;
  bool failWrites = false;
  std::vector<Sent> sent;
};

CAN_MESSAGE Frame(uint32_t id) {
  CAN_MESSAGE m;
  m.id = id;
  m.length = 1;
  return m;
}

class CanMsgBufTest : public ::testing::Test {
 protected:
  // Close to the wrap of the 32-bit ms clock.
  static constexpr int64_t kStartMs = 0xFFFFFF00ll;
  void SetUp() override {
    AlarmJob::ManualDispatch(true);
    linuxHlpClockManual(true, kStartMs * 1000000);
    can.startMs = linuxHlpClockMs();
  }
  void TearDown() override { linuxHlpClockManual(false); }
  // Moves the clock on ms by ms, running the due jobs.
  static void Run(uint32_t ms) {
    for (uint32_t i = 0; i < ms; ++i) {
      linuxHlpClockAdvanceMs(1);
      AlarmTask::RunDue(AlarmJobPriMed, linuxHlpClockMs());
    }
  }
  RecordingController can;
};

using Sent = RecordingController::Sent;

TEST_F(CanMsgBufTest, TwoWritesWithinOneIntervalSendTheSecondWhenTheIntervalHasPassed) {
  CanMsgBuf buf(can, 9, 4, AlarmJobPriMed);   // 10 ms between frames
  EXPECT_EQ(buf.IntervalMs(), 10u);
  EXPECT_TRUE(buf.Write(Frame(1)));
  Run(3);
  EXPECT_TRUE(buf.Write(Frame(2)));
  EXPECT_EQ(can.sent, (std::vector<Sent>{{1, 0}}));
  Run(6);
  EXPECT_EQ(can.sent.size(), 1u);
  Run(1);
  EXPECT_EQ(can.sent, (std::vector<Sent>{{1, 0}, {2, 10}}));
  // After a quiet interval a frame goes out at once again.
  Run(20);
  EXPECT_TRUE(buf.Write(Frame(3)));
  EXPECT_EQ(can.sent.back(), (Sent{3, 30}));
}

TEST_F(CanMsgBufTest, QueuedFramesLeaveOnePerIntervalInTheOrderWritten) {
  CanMsgBuf buf(can, 4, 8, AlarmJobPriMed);
  for (uint32_t id = 1; id <= 4; ++id) EXPECT_TRUE(buf.Write(Frame(id)));
  // The job runs late: a frame written when the interval has passed still
  // waits behind the queued ones.
  linuxHlpClockAdvanceMs(7);
  EXPECT_TRUE(buf.Write(Frame(5)));
  EXPECT_EQ(can.sent.size(), 1u);
  AlarmTask::RunDue(AlarmJobPriMed, linuxHlpClockMs());
  Run(30);
  EXPECT_EQ(can.sent, (std::vector<Sent>{{1, 0}, {2, 7}, {3, 12}, {4, 17}, {5, 22}}));
  EXPECT_EQ(buf.Queue().MaxLevel(), 4u);
}

TEST_F(CanMsgBufTest, AFullQueueAndAFailedWriteAreReported) {
  CanMsgBuf buf(can, 9, 2, AlarmJobPriMed);
  EXPECT_TRUE(buf.Write(Frame(1)));
  EXPECT_TRUE(buf.Write(Frame(2)));
  EXPECT_TRUE(buf.Write(Frame(3)));
  EXPECT_FALSE(buf.Write(Frame(4)));
  EXPECT_EQ(buf.Queue().Refused(), 1u);
  Run(30);
  EXPECT_EQ(can.sent, (std::vector<Sent>{{1, 0}, {2, 10}, {3, 20}}));
  can.failWrites = true;
  EXPECT_FALSE(buf.Write(Frame(5)));
}

TEST_F(CanMsgBufTest, SendNextSendsTheNextQueuedFrameAtOnce) {
  CanMsgBuf buf(can, 99, 4, AlarmJobPriMed);
  buf.Write(Frame(1));
  buf.Write(Frame(2));
  buf.Write(Frame(3));
  Run(1);
  buf.SendNext();
  EXPECT_EQ(can.sent, (std::vector<Sent>{{1, 0}, {2, 1}}));
  // The interval starts again from that frame.
  Run(99);
  EXPECT_EQ(can.sent.size(), 2u);
  Run(1);
  EXPECT_EQ(can.sent.back(), (Sent{3, 101}));
}

}  // namespace
