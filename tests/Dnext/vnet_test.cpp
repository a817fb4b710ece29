// The link side of a drive against a controller of the test's own that
// answers each request the way a drive would (or wrongly on purpose):
// replies reach the request that waits for their parameter and no other,
// the status word is kept apart, telegrams of every kind land in their
// values and counters, and a drive is taken only on free identifiers.
#include "Dnext/idrive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "OS/linuxhlp.h"

namespace {

constexpr uint8_t kMac = 5;

// Hands every frame written to the responder, which may answer through the
// VNET as the receive task would.
class DriveController final : public CAN_CONTROLLER {
 public:
  DriveController() : CAN_CONTROLLER("drv") {}
  void set_baudrate(CAN_BAUD_RATE) override {}
  bool Read(CAN_MESSAGE&, int32_t) override {
    linuxHlpSleep(2);
    return false;
  }
  bool Write(CAN_MESSAGE const& m) override {
    sent.push_back(m);
    if (respond) respond(m);
    return true;
  }
  std::function<void(CAN_MESSAGE const&)> respond;
  std::vector<CAN_MESSAGE> sent;
};

CAN_MESSAGE LinkFrame(uint32_t id, std::initializer_list<uint8_t> bytes) {
  CAN_MESSAGE m;
  m.id = id;
  m.length = static_cast<uint8_t>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), m.data);
  return m;
}

class Other final : public LINK_CONSUMER {
 public:
  using LINK_CONSUMER::LINK_CONSUMER;
  ~Other() override { release_connection_ids(); }
  void consume_data(CAN_MESSAGE const&) override {}
};

class VnetTest : public ::testing::Test {
 protected:
  VnetTest() : link(controller, LED::NoLed(), LED::NoLed(), flags) {}
  ~VnetTest() override {
    vnet.reset();
    flags.shutdown = 1;
  }
  void SetUp() override {
    vnet = std::make_unique<VNET>(link, 1, kMac);
    ASSERT_TRUE(vnet->ClaimIds());
    ASSERT_TRUE(vnet->ClaimTelegrams());
  }
  void Tel(std::initializer_list<uint8_t> bytes) { vnet->consume_data(LinkFrame(idrv::TelegramId(kMac), bytes)); }

  DriveController controller;
  LINK_FLAGS flags;
  LINK_BASE link;
  std::unique_ptr<VNET> vnet;
};

TEST_F(VnetTest, AReplyReachesOnlyTheRequestOfItsParameter) {
  // The drive answers with the parameter after the one asked for: dropped.
  controller.respond = [this](CAN_MESSAGE const& m) {
    if (m.data[0] == idrv::kRead)
      vnet->consume_data(LinkFrame(idrv::ReplyId(kMac), {1, static_cast<uint8_t>(m.data[1] + 1), 7, 0}));
  };
  uint32_t value = 99;
  EXPECT_EQ(vnet->GetDataValue(213, &value), 0);
  EXPECT_EQ(value, 99u);
  // A late reply of an earlier request does not answer the next one either.
  controller.respond = [this](CAN_MESSAGE const& m) {
    vnet->consume_data(LinkFrame(idrv::ReplyId(kMac), {1, 213, 0xE8, 0x03}));
    if (m.data[1] == 211) vnet->consume_data(LinkFrame(idrv::ReplyId(kMac), {1, 211, 0x2C, 0x01, 0, 0}));
  };
  EXPECT_EQ(vnet->GetDataValue(211, &value), 4);
  EXPECT_EQ(value, 300u);
  // A write waits for the reply of its parameter.
  controller.respond = [this](CAN_MESSAGE const& m) {
    vnet->consume_data(LinkFrame(idrv::ReplyId(kMac), {2, m.data[1], m.data[2]}));
  };
  EXPECT_TRUE(vnet->SetDataValue(true, 149, 1, 1));
  controller.respond = nullptr;
  EXPECT_FALSE(vnet->SetDataValue(true, 149, 1, 1));
  EXPECT_TRUE(vnet->SetDataValue(false, 149, 1, 1));
}

TEST_F(VnetTest, TheStatusWordIsKeptAndAnswersNoRequest) {
  EXPECT_EQ(vnet->StatusWord(), VNET::kNoStatus);
  controller.respond = [this](CAN_MESSAGE const& m) {
    vnet->consume_data(LinkFrame(idrv::ReplyId(kMac), {1, m.data[1], 0x08, 0x00}));
  };
  EXPECT_EQ(vnet->GetDataValue(idrv::kParStatus, nullptr), 0);
  EXPECT_EQ(vnet->StatusWord(), 8u);
  // A write reply of parameter 20 is no status word.
  vnet->ClearStatusWord();
  vnet->consume_data(LinkFrame(idrv::ReplyId(kMac), {2, 20, 0, 0}));
  EXPECT_EQ(vnet->StatusWord(), VNET::kNoStatus);
  EXPECT_EQ(vnet->Telegrams(), 0u);
  EXPECT_GE(vnet->OtherFrames(), 2u);
}

TEST_F(VnetTest, TelegramsSetPositionSpeedAndTorqueAndBadOnesOnlyCount) {
  Tel({0, 0x28, 0x00, 0x0C, 0, 0});   // 3072 counts = 1.5 rev
  Tel({0, 0x2F, 0, 0});               // 0 rpm: no extrapolation
  Tel({0, 0x2A, 0xFA, 0x00});
  EXPECT_DOUBLE_EQ(vnet->FinePosition(), 1.5);
  EXPECT_EQ(vnet->TorqueRaw(), 250);
  Tel({0, 0x28, 1, 2, 3});            // too short
  Tel({0, 0x77, 1, 2, 3, 4});         // unknown code
  Tel({0});
  EXPECT_DOUBLE_EQ(vnet->FinePosition(), 1.5);
  EXPECT_EQ(vnet->TorqueRaw(), 250);
  EXPECT_EQ(vnet->Telegrams(), 6u);
  EXPECT_EQ(vnet->PositionUpdates(), 1u);
  Tel({0, 0x29, 0xD4, 0xFE});
  EXPECT_DOUBLE_EQ(vnet->Speed(), -300.0);
  vnet->SetDirectionFlag(false);
  Tel({0, 0x2E, 0x00, 0x01});
  EXPECT_DOUBLE_EQ(vnet->Speed(), -78.125);
}

TEST_F(VnetTest, OldFirmwareTakesTheSpeedFromTheCounter) {
  vnet->SetFirmware(310);
  Tel({0, 0x28, 0, 0, 0, 0});
  Tel({0, 0x29, 0x10, 0x00});         // ignored: no speed telegrams there
  EXPECT_DOUBLE_EQ(vnet->Speed(), 0.0);
  Tel({0, 0x28, 0x00, 0x08, 0, 0});   // one revolution in a period
  double const full = 2048.0 / 2048 * 60.0 * 1000.0 / VNET::kMonitorPeriodMs;
  EXPECT_DOUBLE_EQ(vnet->Speed(), full * 0.5);
}

TEST_F(VnetTest, ADriveIsTakenOnlyOnFreeIdentifiers) {
  for (uint32_t offset : {0u, 1u, 5u}) {
    Other other(link);
    ASSERT_TRUE(other.claim_connection_id(idrv::Base(9) + offset));
    VNET second(link, 1, 9);
    EXPECT_FALSE(second.ClaimIds()) << offset;
    EXPECT_EQ(second.Ids(), 0);
  }
  VNET second(link, 1, 9);
  EXPECT_TRUE(second.ClaimIds());
  EXPECT_EQ(second.Ids(), 4);
  // The first drive's ids are its own.
  VNET same(link, 1, kMac);
  EXPECT_FALSE(same.ClaimIds());
}

TEST(IDriveManager, NamesOutsideTheNetworkOrMacRangeMakeNothing) {
  iDriveManager mgr(1);
  for (const char* name : {"mac64/iDrive", "can2/mac5/iDrive", "mac5/iDrivex", "mac5/iDrive"})
    EXPECT_EQ(mgr.Create(dstr(name)), nullptr) << name;   // no network 1 here either
  ZelFxDevManager::ListRemove(&mgr);
}


// The drive job's requests never wait: the outcome is taken later, the reply
// arms the job, a request that waits gives way to the job's in flight (at
// most for its wait) and the job to a request that waits for the slot.
TEST_F(VnetTest, TheJobsRequestIsTakenLaterAndSharesTheSlot) {
  struct Job final : AlarmJob {
    Job() : AlarmJob(AlarmJobPriLo, "vnettest") {}
    ~Job() override { Cancel(0); }
    void StartJob() override { runs.fetch_add(1); }
    std::atomic<int> runs{0};
  } job;
  vnet->SetReplyJob(&job);
  uint32_t seq = 0, value = 0;
  uint8_t size = 0;
  // Answered: the reply arms the job and is taken by number.
  controller.respond = [this](CAN_MESSAGE const& m) {
    if (m.data[0] == idrv::kRead) vnet->consume_data(LinkFrame(idrv::ReplyId(kMac), {1, m.data[1], 0x2C, 0x01}));
  };
  ASSERT_EQ(vnet->BeginJob(true, 211, 0, 0, &seq), VNET::Sent::kSent);
  EXPECT_TRUE(job.Armed() || job.runs.load() > 0);
  EXPECT_EQ(vnet->CollectJob(seq, &value, &size), 1);
  EXPECT_EQ(value, 300u);
  EXPECT_EQ(size, 2);
  // Unanswered: waiting until the end of its wait, then not answered; the
  // slot is free again.
  controller.respond = nullptr;
  uint32_t const t0 = linuxHlpClockMs();
  ASSERT_EQ(vnet->BeginJob(false, 149, 1, 1, &seq), VNET::Sent::kSent);
  EXPECT_EQ(vnet->CollectJob(seq, &value, &size), 0);
  EXPECT_GE(vnet->JobDeadline() - t0, static_cast<uint32_t>(VNET::kReplyWaitMs));
  EXPECT_LE(vnet->JobDeadline() - t0, static_cast<uint32_t>(VNET::kReplyWaitMs) + 5u);
  while (static_cast<int32_t>(linuxHlpClockMs() - vnet->JobDeadline()) < 0) linuxHlpSleep(1);
  EXPECT_EQ(vnet->CollectJob(seq, &value, &size), -1);
  // A waiting read while the job's request is in flight: it waits for that
  // request's wait to run out, is answered, and the job's request counts as
  // unanswered; a job request meanwhile finds the slot wanted.
  ASSERT_EQ(vnet->BeginJob(true, 213, 0, 0, &seq), VNET::Sent::kSent);
  controller.respond = [this](CAN_MESSAGE const& m) {
    if (m.data[1] == 212) vnet->consume_data(LinkFrame(idrv::ReplyId(kMac), {1, 212, 0xFA, 0x00}));
  };
  uint8_t got = 0;
  uint32_t read = 0;
  std::atomic<bool> started{false};
  std::thread reader([&] {
    started.store(true);
    got = vnet->GetDataValue(212, &read);
  });
  while (!started.load()) linuxHlpSleep(1);
  linuxHlpSleep(5);
  uint32_t other = 0;
  EXPECT_EQ(vnet->BeginJob(true, 211, 0, 0, &other), VNET::Sent::kBusy);
  reader.join();
  EXPECT_EQ(got, 2);
  EXPECT_EQ(read, 250u);
  EXPECT_GE(linuxHlpClockMs() - t0, 2u * static_cast<uint32_t>(VNET::kReplyWaitMs));
  EXPECT_EQ(vnet->CollectJob(seq, &value, &size), -1);
  vnet->SetReplyJob(nullptr);
}

// The job's reply came, but the job level runs later than a waiting read's
// round trip: the read takes the slot and its reply, and the job still
// collects its own.
TEST_F(VnetTest, AnAnsweredJobRequestKeepsItsReplyWhenAReadComesFirst) {
  controller.respond = [this](CAN_MESSAGE const& m) {
    if (m.data[0] != idrv::kRead) return;
    uint8_t const lo = m.data[1] == 211 ? 0x2C : 0xFA;   // 300 or 250
    vnet->consume_data(LinkFrame(idrv::ReplyId(kMac), {1, m.data[1], lo, 0x01}));
  };
  uint32_t seq = 0, value = 0, read = 0;
  uint8_t size = 0;
  ASSERT_EQ(vnet->BeginJob(true, 211, 0, 0, &seq), VNET::Sent::kSent);
  EXPECT_EQ(vnet->GetDataValue(212, &read), 2);
  EXPECT_EQ(read, 506u);
  EXPECT_EQ(vnet->CollectJob(seq, &value, &size), 1);
  EXPECT_EQ(value, 300u);
  EXPECT_EQ(size, 2);
}

}  // namespace
