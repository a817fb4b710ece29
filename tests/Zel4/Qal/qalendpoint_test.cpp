// QAL endpoints: server-connection indices, transaction ids, multicast
// receivers, client records with quarantine and keep-alives.
#include <gtest/gtest.h>

#include <memory>

#include "Zel4/Qal/qalclient.h"
#include "tests/Zel4/Qal/qal_fakes.h"
#include "tests/support/log_records.h"

namespace {

using namespace qaltest;
using zeltest::WaitUntil;

TEST(QalServerConnectionIndex, GivesEachIndexOnceWrapsAndRunsOut) {
  std::vector<std::unique_ptr<FakeConnection>> conns;
  for (int i = 0; i < 31; ++i) conns.push_back(std::make_unique<FakeConnection>());
  // 31 distinct indices 1..31, each the one after the last given (modulo 31).
  uint32_t mask = 0;
  for (size_t i = 0; i < conns.size(); ++i) {
    uint8_t const idx = conns[i]->Index();
    ASSERT_GE(idx, 1);
    ASSERT_LE(idx, 31);
    mask |= 1u << idx;
    if (i > 0) {
      EXPECT_EQ(idx, conns[i - 1]->Index() % 31 + 1);
    }
  }
  EXPECT_EQ(mask, 0xFFFFFFFEu);
  auto none = std::make_unique<FakeConnection>();
  EXPECT_EQ(none->Index(), QalServerConnection::NoIndex);
  EXPECT_EQ(QalServerConnection::FindExisting(QalServerConnection::NoIndex), nullptr);

  // Free two indices; the next ones are found by walking on from the last
  // one given, wrapping from 31 to 1.
  uint8_t const last = conns.back()->Index();
  auto byIndex = [&](uint8_t idx) {
    for (auto& c : conns)
      if (c && c->Index() == idx) return &c;
    return static_cast<std::unique_ptr<FakeConnection>*>(nullptr);
  };
  uint8_t const a = static_cast<uint8_t>((last + 2) % 31 + 1);   // ahead of the last one
  uint8_t const b = static_cast<uint8_t>(last == 1 ? 31 : last - 1);   // just before the last one
  byIndex(b)->reset();
  byIndex(a)->reset();
  FakeConnection next1, next2;
  EXPECT_EQ(next1.Index(), a);
  EXPECT_EQ(next2.Index(), b);
  EXPECT_EQ(QalServerConnection::FindExisting(a), &next1);
}

TEST(QalDataReceiverTxid, ThirtyThirdReplyWaitFailsUntilAnIdIsFree) {
  FakeConnection conn;
  struct Rx : QalDataReceiver {
    void ReceiveData(const QalServerConnection&, const QalData&) override {}
    void ConnectionLost(const QalServerConnection&) override {}
  };
  Rx rx[33];
  std::vector<unsigned> ids;
  for (int i = 0; i < 32; ++i) ids.push_back(rx[i].Subscribe(&conn, QalDataReceiver::ReplyValue));
  for (int i = 1; i < 32; ++i) EXPECT_EQ(ids[i], (ids[i - 1] + 1) % 32) << i;
  EXPECT_EQ(rx[32].Subscribe(&conn, QalDataReceiver::ReplyValue), 255u);
  EXPECT_EQ(rx[0].Subscribe(&conn, QalDataReceiver::ReplyValue), 255u);   // already subscribed

  QalNum n;
  QalPath const path(nullptr, conn.Index());
  EXPECT_STREQ(QalCmd::Execute(path, 5, &n, "").text(), "txid allocation failed");

  rx[7].UnSubscribe();
  EXPECT_EQ(rx[32].Subscribe(&conn, QalDataReceiver::ReplyValue), ids[7]);
  // A reply for an id nobody waits for.
  rx[32].UnSubscribe();
  uint8_t reply[] = {static_cast<uint8_t>(ids[7]), 1};
  QalDataStatic m(reply, sizeof reply);
  EXPECT_STREQ(QalDataReceiver::HandleIncoming(conn, m).text(), "datareceiver not found");
}

TEST(QalDataReceiverMcast, HeaderValueAndConnectionSelectReceivers) {
  FakeConnection a("a"), b("b");
  struct Rx : QalDataReceiver {
    void ReceiveData(const QalServerConnection& c, const QalData& m) override {
      got.push_back({&c, m.Header()});
    }
    void ConnectionLost(const QalServerConnection& c) override { lost.push_back(&c); }
    std::vector<std::pair<const QalServerConnection*, uint8_t>> got;
    std::vector<const QalServerConnection*> lost;
  };
  Rx timeOnA, allOnAny, allOnB;
  ASSERT_EQ(timeOnA.Subscribe(&a, 7), 7u);
  ASSERT_EQ(allOnAny.Subscribe(nullptr, 255), 255u);
  ASSERT_EQ(allOnB.Subscribe(&b, 255), 255u);

  struct Case {
    FakeConnection* from;
    uint8_t header;
    bool timeOnA, allOnAny, allOnB;
  } const cases[] = {
      {&a, 7, true, true, false},
      {&b, 7, false, true, true},
      {&a, 8, false, true, false},
  };
  for (const Case& c : cases) {
    timeOnA.got.clear();
    allOnAny.got.clear();
    allOnB.got.clear();
    c.from->Deliver({c.header, 0, 0, 0, 1}, true);
    EXPECT_EQ(timeOnA.got.size(), c.timeOnA ? 1u : 0u) << int(c.header);
    EXPECT_EQ(allOnAny.got.size(), c.allOnAny ? 1u : 0u) << int(c.header);
    EXPECT_EQ(allOnB.got.size(), c.allOnB ? 1u : 0u) << int(c.header);
  }
  // An empty multicast is a keep-alive: counted, given to nobody.
  allOnAny.got.clear();
  a.Deliver({}, true);
  EXPECT_TRUE(allOnAny.got.empty());
  EXPECT_TRUE(a.McastLog().EverActive());

  // Connection b going offline: its receivers and the all-connection one.
  b.ConnectionChanged(false);
  EXPECT_TRUE(timeOnA.lost.empty());
  EXPECT_EQ(allOnAny.lost.size(), 1u);
  EXPECT_EQ(allOnB.lost.size(), 1u);
}

TEST(QalCreator, IndexFromStr) {
  using C = QalServerConnection::Creator;
  struct Case {
    const char* text;
    const char* prefix;
    int want;
  } const cases[] = {{"can12", "can", 12}, {"CAN3", "can", 3}, {"can", "can", -1},
                     {"can1x", "can", -1}, {"lan2", "can", -1}, {nullptr, "can", -1}};
  for (const Case& c : cases) EXPECT_EQ(C::IndexFromStr(c.text, c.prefix), c.want) << c.prefix;
}

class QalServerClients : public ::testing::Test {
 protected:
  ManualClock clock;
  zeltest::LogRecords logs;
  FakeServer server;
};

TEST_F(QalServerClients, QuarantineDropsThePeerUntilItEndsThenRemovesIt) {
  QalClientConnection* c = server.ConnectClient(4000, 5);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(server.ConnectClient(4000, 5), c);
  EXPECT_STREQ(c->NetAddress().c_str(), "10.0.0.5");
  EXPECT_TRUE(c->Online());

  server.ForgetClient(*c, 1000);
  EXPECT_TRUE(c->Quarantined());
  EXPECT_FALSE(c->Removed());
  EXPECT_EQ(server.ConnectClient(4000, 5), nullptr);   // its requests are dropped
  linuxHlpClockAdvanceMs(999);
  server.ForgetClient(*c, 1000);
  EXPECT_FALSE(c->Removed());
  linuxHlpClockAdvanceMs(2);
  server.ForgetClient(*c, 1000);
  EXPECT_TRUE(c->Removed());
  EXPECT_FALSE(c->Online());

  // The record becomes free once its events have run; the peer's next
  // datagram makes a new client.
  DrainWorkers();
  DrainWorkers();
  EXPECT_EQ(c->Server(), nullptr);
  QalClientConnection* again = server.ConnectClient(4000, 5);
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(again->Quarantined());
  EXPECT_TRUE(logs.WaitCount("client (4000) added", 2));
  EXPECT_EQ(logs.Count("removing client (4000)"), 1);
}

TEST_F(QalServerClients, KeepAlivesGoOnlyWhereNothingWasSent) {
  QalClientConnection* quiet = server.ConnectClient(1, 1);
  QalClientConnection* busy = server.ConnectClient(2, 2);
  linuxHlpClockAdvanceMs(600);
  uint32_t const since = linuxHlpClockMs() - 500;
  uint8_t r[] = {0x01, 0x00};
  QalDataStatic reply(r, sizeof r);
  ASSERT_TRUE(busy->SendData(reply));
  server.SendWdMcast(since);
  auto replies = server.Replies();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1].first, quiet->Key1());
  EXPECT_TRUE(replies[1].second.empty());
  ASSERT_EQ(server.Mcasts().size(), 1u);
  EXPECT_TRUE(server.Mcasts()[0].empty());

  // An empty request only marks activity.
  uint8_t none[1];
  QalData empty(none, 0, 1);
  server.HandleRequest(*quiet, empty);
  EXPECT_EQ(quiet->RxLog().LastActivity(), linuxHlpClockMs());
  EXPECT_EQ(server.Replies().size(), 2u);
}

TEST_F(QalServerClients, MulticastsPassOnWithTheHopInFrontOfThePath) {
  FakeServer other("tst2");
  server.ConnectClient(1, 1);
  other.ConnectClient(2, 2);
  Bytes in{0x09, 2, 0, 0xAA};
  QalDataStatic m(in.data(), static_cast<uint32_t>(in.size()));
  // The port it came in through is left out.
  EXPECT_TRUE(QalEndpoint::MulticastForward(3, m, "tst2"));
  ASSERT_EQ(server.Mcasts().size(), 1u);
  EXPECT_EQ(server.Mcasts()[0], (Bytes{0x09, 3, 2, 0, 0xAA}));
  EXPECT_TRUE(other.Mcasts().empty());
  // A server without clients sends no multicast with content.
  FakeServer lonely("tst3");
  EXPECT_TRUE(QalEndpoint::Multicast(m, ""));
  EXPECT_TRUE(lonely.Mcasts().empty());
  EXPECT_EQ(other.Mcasts().size(), 1u);
}

}  // namespace
