// The Acknowledge Handler: a change-of-state production that is not
// acknowledged is repeated after the acknowledge time until the retry
// limit, an acknowledge stops it, and the attributes with their checks.
// Time is stepped by hand with the alarm jobs run on the test thread.
#include "DEVNET/ackhandler.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "tests/DEVNET/dn_fixture.h"
#include "tests/support/wait_until.h"

using namespace dntest;

namespace {

constexpr uint16_t kAppClass = 0x6B;

// The application object that produces the change-of-state data: producing
// again arms the handler as the connection would after its production.
class Producer : public RecordingObject {
 public:
  Producer(uint16_t network, ACKHANDLER_O*& h) : RecordingObject(network, kAppClass, 1), handler(h) {}
  void AckTimerExpired() override {
    RecordingObject::AckTimerExpired();
    handler->AttributeSingleProduced();
  }

 private:
  ACKHANDLER_O*& handler;
};

class Conn : public DnConnection {
 public:
  explicit Conn(uint16_t n) : n(n) {}
  uint16_t ConnectionInstance() const override { return n; }
  uint16_t ProducedConnectionId() const override { return 0x3400; }

 private:
  uint16_t n;
};

class AckTest : public ManualTime {
 protected:
  void SetUp() override {
    ManualTime::SetUp();
    handler = ACKHANDLER_O::FindOrCreate(net.Number(), 4);
    producer.Publish();
    handler->SetProducerAppObject(ASC::path(&producer, 0xFFFF));
  }
  void TearDown() override {
    delete handler;
    ManualTime::TearDown();
  }
  uint8_t Set(Bytes request, Bytes* reply = nullptr) {
    uint8_t buf[8];
    uint16_t len = sizeof buf;
    uint8_t general = 1, additional = 0xFF;
    bool ok = handler->execute(dn::kSetAttributeSingle, request.data(), static_cast<uint16_t>(request.size()), buf,
                               &len, &general, &additional);
    if (reply != nullptr) *reply = ok ? Bytes(buf, buf + len) : Bytes();
    return ok ? 0 : general;
  }

  TestNetwork net{NextNetworkNumber()};
  ACKHANDLER_O* handler = nullptr;
  Producer producer{net.Number(), handler};
};

TEST_F(AckTest, AProductionWithoutAcknowledgeIsRepeatedOnceAfter16Ms) {
  EXPECT_EQ(handler, ACKHANDLER_O::FindOrCreate(net.Number(), 4));   // one per network
  handler->AttributeSingleProduced();
  Run(15);
  EXPECT_EQ(producer.ackExpired, 0);
  Run(1);
  EXPECT_EQ(producer.ackExpired, 1);   // produced again, timer armed again
  EXPECT_TRUE(handler->TimerArmed());
  Run(16);
  EXPECT_EQ(producer.ackExpired, 1);   // at the limit: no more
  EXPECT_EQ(handler->RetryCount(), 0);
  Run(100);
  EXPECT_EQ(producer.ackExpired, 1);

  // Another production starts the count again.
  handler->AttributeSingleProduced();
  Run(16);
  EXPECT_EQ(producer.ackExpired, 2);
}

TEST_F(AckTest, AnAcknowledgeOrADisconnectStopsTheRetries) {
  // The master's acknowledge arrives as consumed data.
  handler->AttributeSingleProduced();
  Run(10);
  Conn cos(4), other(2);
  EXPECT_EQ(handler->SetAttributeSingleEx(0xFF, nullptr, 0, &cos), dn::kAttributeNotSupported);
  EXPECT_FALSE(handler->TimerArmed());
  Run(50);
  EXPECT_EQ(producer.ackExpired, 0);

  // Higher limit and acknowledge time; a disconnect of another connection
  // changes nothing, of the handled one it ends the retries.
  EXPECT_EQ(Set({2, 3}), 0);
  EXPECT_EQ(Set({1, 40, 0}), 0);
  handler->Connect(&other);
  EXPECT_FALSE(handler->Connected());
  handler->Connect(&cos);
  EXPECT_TRUE(handler->Connected());
  handler->AttributeSingleProduced();
  Run(80);
  EXPECT_EQ(producer.ackExpired, 2);
  handler->Disconnect(&other, ASC::kConnectionDeleted);
  EXPECT_TRUE(handler->TimerArmed());
  handler->Disconnect(&cos, ASC::kConnectionDeleted);
  EXPECT_FALSE(handler->Connected());
  EXPECT_FALSE(handler->TimerArmed());
  EXPECT_EQ(handler->RetryCount(), 0);
  Run(200);
  EXPECT_EQ(producer.ackExpired, 2);

  // A retry limit of 0 and a producer that is gone: no retries.
  EXPECT_EQ(Set({2, 0}), 0);
  handler->AttributeSingleProduced();
  Run(50);
  EXPECT_EQ(producer.ackExpired, 2);
  EXPECT_EQ(Set({2, 1}), 0);
  handler->SetProducerAppObject(ASC::path{kAppClass, 9, 0xFFFF});
  handler->AttributeSingleProduced();
  Run(50);
  EXPECT_EQ(producer.ackExpired, 2);
}

TEST_F(AckTest, AttributesAndTheirChecks) {
  struct GetCase {
    uint8_t attribute;
    Bytes reply;
  } const gets[] = {{1, {16, 0}}, {2, {1}}, {3, {4, 0}}};
  for (GetCase const& c : gets) {
    uint8_t buf[4];
    uint16_t len = sizeof buf;
    ASSERT_EQ(handler->GetAttributeSingle(c.attribute, buf, &len), dn::kSuccess);
    EXPECT_EQ(Bytes(buf, buf + len), c.reply) << int(c.attribute);
  }
  uint8_t buf[4];
  uint16_t len = 1;
  EXPECT_EQ(handler->GetAttributeSingle(1, buf, &len), dn::kReplyDataTooLarge);
  len = 4;
  EXPECT_EQ(handler->GetAttributeSingle(4, buf, &len), dn::kAttributeNotSupported);

  struct SetCase {
    Bytes request;
    uint8_t status;
    Bytes reply;
  } const sets[] = {
      {{1, 0x20, 0x00}, 0, {0x20, 0x00}},   // the stored value comes back
      {{1, 0x00, 0x00}, dn::kInvalidAttributeValue, {}},
      {{1, 0x20}, dn::kNotEnoughData, {}},
      {{1, 0x20, 0x00, 0x00}, dn::kTooMuchData, {}},
      {{2, 5}, 0, {}},
      {{2}, dn::kNotEnoughData, {}},
      {{2, 5, 5}, dn::kTooMuchData, {}},
      {{3, 0x00, 0x00}, dn::kInvalidAttributeValue, {}},
      {{3, 0x05, 0x00}, 0, {}},
      {{9, 1}, dn::kAttributeNotSupported, {}},
      {{}, dn::kNotEnoughData, {}},
  };
  for (SetCase const& c : sets) {
    Bytes reply;
    EXPECT_EQ(Set(c.request, &reply), c.status) << c.request.size();
    EXPECT_EQ(reply, c.reply) << c.request.size();
  }
  EXPECT_EQ(handler->AckTimer(), 0x20);
  EXPECT_EQ(handler->RetryLimit(), 5);
  EXPECT_EQ(handler->CosInstance(), 5);
  // While connected the handled connection cannot change.
  Conn five(5);
  handler->Connect(&five);
  EXPECT_EQ(Set({3, 0x04, 0x00}), dn::kDeviceStateConflict);

  // The class object answers its revision.
  ASC* cls = ASC::instance(net.Number(), dn::kAckHandlerClass, 0);
  ASSERT_NE(cls, nullptr);
  len = 4;
  ASSERT_EQ(cls->GetAttributeSingle(1, buf, &len), dn::kSuccess);
  EXPECT_EQ(Bytes(buf, buf + len), (Bytes{1, 0}));
}

}  // namespace

namespace {

// The timer on its own job thread meets productions and acknowledges of a
// connection task (real time, no manual dispatch; checked by the thread
// sanitizer build).
class CountingProducer : public ASC {
 public:
  CountingProducer(uint16_t network, ACKHANDLER_O* h) : ASC(network, kAppClass, 1), handler(h) {}
  void AckTimerExpired() override {
    expired.fetch_add(1);
    handler->AttributeSingleProduced();
  }
  std::atomic<int> expired{0};

 private:
  ACKHANDLER_O* handler;
};

TEST(AckHandlerThreads, RetriesOnTheJobThreadMeetProductionsAndAcknowledges) {
  AlarmJob::ManualDispatch(false);
  TestNetwork net(NextNetworkNumber());
  ACKHANDLER_O* handler = ACKHANDLER_O::FindOrCreate(net.Number(), 4);
  CountingProducer producer(net.Number(), handler);
  producer.Publish();
  handler->SetProducerAppObject(ASC::path(&producer, 0xFFFF));
  uint8_t const oneMs[] = {1, 0};
  ASSERT_EQ(handler->SetAttributeSingle(ACKHANDLER_O::kAckTimer, oneMs, 2), dn::kSuccess);
  Conn cos(4);
  std::thread task([&] {
    for (int i = 0; i < 2000; ++i) {
      handler->AttributeSingleProduced();
      if (i % 3 == 0) handler->SetAttributeSingleEx(0xFF, nullptr, 0, &cos);
      if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  task.join();
  // A retry may have used the limit up (and one may still be on its way):
  // a high limit makes sure the next production is repeated.
  uint8_t const manyRetries[] = {255};
  ASSERT_EQ(handler->SetAttributeSingle(ACKHANDLER_O::kRetryLimit, manyRetries, 1), dn::kSuccess);
  int const before = producer.expired.load();
  handler->AttributeSingleProduced();
  EXPECT_TRUE(zeltest::WaitUntil([&] { return producer.expired.load() > before; }));
  delete handler;
}

}  // namespace
