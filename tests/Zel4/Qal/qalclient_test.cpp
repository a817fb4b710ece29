// QAL client calls: local calls, replies and their errors, time-outs by
// thread priority, requests without reply; forwarding with relayed replies,
// lost connections and the expiry of relay records.
#include <gtest/gtest.h>

#include <atomic>

#include "OS/threads.h"
#include "Zel4/Qal/qalclient.h"
#include "tests/Zel4/Qal/qal_fakes.h"
#include "tests/support/log_records.h"

namespace {

using namespace qaltest;
using zeltest::WaitUntil;

constexpr qal_cmd TestCmd = 201;
std::atomic<pthread_t> gHandlerThread{};

// Replies with twice its integer argument.
qal_err Doubler(QalDataSender& sender, const QalData& request) {
  gHandlerThread = pthread_self();
  uint32_t pos = request.ReadPos();
  int32_t const v = request.get_int(pos);
  QalData* reply = QalData::Create(request.Header());
  reply->append("i", v * 2);
  return QalCmd::SendAndFreeResponse(nullptr, sender, reply);
}

TEST(QalExecute, LocalCallRunsInTheCallingThread) {
  QalCmd::Install(TestCmd, &Doubler, 1);
  QalNum n;
  EXPECT_EQ(QalCmd::Execute(QalPath::Myself, TestCmd, &n, "i", 21).text(), nullptr);
  EXPECT_EQ(n.as_int(), 42);
  EXPECT_TRUE(pthread_equal(gHandlerThread.load(), pthread_self()));

  QalData* reply = nullptr;
  EXPECT_EQ(QalCmd::Execute(QalPath::Myself, TestCmd, &reply, "i", 2).text(), nullptr);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(BytesOf(*reply), (Bytes{0x00, 0x0C}));
  QalData::Free(reply);

  EXPECT_STREQ(QalCmd::Execute(QalPath::Myself, 202, &n, "").text(), "cmd not found");
}

TEST(QalExecute, RepliesAndTheirErrors) {
  Bytes payload;
  uint8_t flags = 0;
  FakeConnection conn("peer", [&](const Bytes& req) {
    Bytes r;
    r.reserve(1 + payload.size());
    r.push_back(static_cast<uint8_t>((req[0] & QAL_HDR_TXID) | flags));
    for (uint8_t b : payload) r.push_back(b);
    return r;
  });
  QalPath const path(nullptr, conn.Index());
  struct Case {
    uint8_t flags;
    Bytes payload;
    bool number;
    const char* err;
    int32_t value;   // number, or the first reply byte after the header
  } const cases[] = {
      {0x80, {0x07}, true, "unspecified error", 0},
      {0x80, {0x02}, true, "cmd not found", 0},
      {0x80, {0x00}, true, nullptr, -99},   // code 0 is success, fills nothing
      {0x00, {0x09, 0x0A}, true, "excessive reply data", 0},
      {0x00, {0x70}, true, "invalid reply value", 0},
      {0x00, {0x0B}, true, nullptr, 3},
      {0x00, {}, true, nullptr, -99},   // nothing after the header leaves the number
      {0x00, {0x05, 0x06}, false, nullptr, 0x05},
  };
  for (const Case& c : cases) {
    flags = c.flags;
    payload = c.payload;
    QalNum n = QalNum::Int(-99);
    QalData* reply = nullptr;
    qal_err err = c.number ? QalCmd::Execute(path, 9, &n, "b", 1u) : QalCmd::Execute(path, 9, &reply, "");
    if (c.err == nullptr) {
      EXPECT_EQ(err.text(), nullptr) << err.text();
    } else {
      EXPECT_STREQ(err.text(), c.err);
    }
    if (c.err == nullptr && c.number) {
      EXPECT_EQ(n.as_int(), c.value);
    }
    if (!c.number) {
      ASSERT_NE(reply, nullptr);
      EXPECT_EQ(reply->Buffer()[1], c.value);
      QalData::Free(reply);
    }
  }
  // The request carried a transaction id, the command and the argument.
  Bytes const first = conn.Requests()[0];
  EXPECT_EQ(first[0] & 0xE0, 0);
  EXPECT_EQ(Bytes(first.begin() + 1, first.end()), (Bytes{9, 1}));
}

TEST(QalExecute, WithoutReplyPlaceSendsHeader0x80AndReturns) {
  FakeConnection conn;
  EXPECT_EQ(QalCmd::Execute(QalPath(nullptr, conn.Index()), 9, nullptr, "b", 1u).text(), nullptr);
  uint8_t const hops[] = {3, 0};
  EXPECT_EQ(QalCmd::Execute(QalPath(hops, conn.Index()), 9, nullptr, "").text(), nullptr);
  auto reqs = conn.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0], (Bytes{0x80, 9, 1}));
  EXPECT_EQ(reqs[1], (Bytes{0xC0, 3, 0, 9}));
  conn.refuse = true;
  EXPECT_STREQ(QalCmd::Execute(QalPath(nullptr, conn.Index()), 9, nullptr, "").text(),
               "cmd transmission failed");
  EXPECT_STREQ(QalCmd::Execute(QalPath(nullptr, 77), 9, nullptr, "").text(), "server not found");
}

struct CallArgs {
  QalPath path;
  std::atomic<bool> done{false};
  qal_err err;
};

void* CallThread(void* p) {
  auto* a = static_cast<CallArgs*>(p);
  QalNum n;
  a->err = QalCmd::Execute(a->path, 9, &n, "");
  a->done = true;
  return nullptr;
}

TEST(QalExecute, TimeOutFollowsTheCallersPriority) {
  ManualClock clock;
  FakeConnection silent;
  struct Case {
    int priority;
    int64_t timeoutMs;
  } const cases[] = {{35, 200}, {25, 4000}, {10, 16000}};
  for (const Case& c : cases) {
    CallArgs args;
    args.path = QalPath(nullptr, silent.Index());
    pthread_t t = linuxHlpTaskCreate("qal-call", &CallThread, &args, 0, c.priority);
    int64_t due = 0;
    ASSERT_TRUE(WaitUntil([&] { return linuxHlpClockNextDeadline(&due); }));
    EXPECT_EQ(due - clock_ns(), c.timeoutMs * 1000000) << c.priority;
    linuxHlpClockAdvanceMs(c.timeoutMs - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(args.done.load()) << c.priority;
    linuxHlpClockAdvanceMs(1);
    ASSERT_TRUE(WaitUntil([&] { return args.done.load(); }));
    EXPECT_STREQ(args.err.text(), "response timeout");
    linuxHlpTaskWait(t);
  }
  // A late reply finds nobody.
  uint8_t late[] = {0x00, 0x01};
  QalDataStatic m(late, sizeof late);
  EXPECT_STREQ(QalDataReceiver::HandleIncoming(silent, m).text(), "datareceiver not found");
}

// A server with one client that sends requests with a node path through
// the connection conn.
class QalForwarding : public ::testing::Test {
 protected:
  void SetUp() override { client = server.ConnectClient(7, 7); }
  void Request(Bytes bytes) {
    QalDataStatic m(bytes.data(), static_cast<uint32_t>(bytes.size()));
    server.HandleRequest(*client, m);
  }
  Bytes LastReply() {
    auto r = server.Replies();
    return r.empty() ? Bytes{} : r.back().second;
  }
  uint8_t Idx() const { return conn.Index(); }

  zeltest::LogRecords logs;
  FakeServer server;
  FakeConnection conn;
  QalClientConnection* client = nullptr;
};

TEST_F(QalForwarding, RepliesComeBackWithTheRequestersTransactionId) {
  Request({0x45, Idx(), 0, 9, 1});
  ASSERT_EQ(conn.Requests().size(), 1u);
  Bytes fwd = conn.Requests()[0];
  EXPECT_EQ(fwd[0] & 0xE0, 0);
  EXPECT_EQ(Bytes(fwd.begin() + 1, fwd.end()), (Bytes{9, 1}));
  conn.Deliver({fwd[0], 0x42});
  EXPECT_EQ(LastReply(), (Bytes{0x05, 0x42}));

  // With a further hop the path travels on and bit 6 is set; the reply
  // (bit 6 set) is relayed from the low worker.
  Request({0x46, Idx(), 4, 0, 9});
  fwd = conn.Requests()[1];
  EXPECT_EQ(fwd[0] & 0xE0, 0x40);
  EXPECT_EQ(Bytes(fwd.begin() + 1, fwd.end()), (Bytes{4, 0, 9}));
  conn.Deliver({static_cast<uint8_t>(fwd[0] | 0x20), 1});
  ASSERT_TRUE(WaitUntil([&] { return server.Replies().size() == 2; }));
  EXPECT_EQ(LastReply(), (Bytes{0x66, 1}));

  // A request that wants no reply keeps no record.
  Request({0xC0, Idx(), 0, 9});
  EXPECT_EQ(conn.Requests()[2][0], 0x80);
  uint32_t total = 0, inuse = 0;
  AsyncReceiver::Usage(total, inuse);
  EXPECT_EQ(inuse, 0u);

  // The connection lost while a reply is awaited.
  Request({0x47, Idx(), 0, 9});
  conn.ConnectionChanged(false);
  EXPECT_EQ(LastReply(), (Bytes{0xC7, 4}));
  EXPECT_TRUE(logs.WaitCount("(async notified)", 1));
  // An unknown first hop.
  Request({0x48, 77, 0, 9});
  EXPECT_EQ(LastReply(), (Bytes{0xC8, 3}));
}

TEST_F(QalForwarding, LostRepliesExpireAndFreeTheirTransactionIds) {
  ManualClock clock;
  for (uint8_t h = 0; h < 32; ++h) Request({static_cast<uint8_t>(0x40 | h), Idx(), 0, 9});
  ASSERT_EQ(conn.Requests().size(), 32u);
  Request({0x41, Idx(), 0, 9});   // all 32 ids wait for replies that never come
  EXPECT_EQ(LastReply(), (Bytes{0xC1, 5}));
  ASSERT_EQ(conn.Requests().size(), 32u);

  // Records wait as long as the most patient caller, whatever the priority
  // of the forwarding thread.
  linuxHlpClockAdvanceMs(AsyncReceiver::RelayTimeoutMs);
  Request({0x42, Idx(), 0, 9});
  EXPECT_EQ(LastReply(), (Bytes{0xC2, 5}));
  linuxHlpClockAdvanceMs(1);
  Request({0x42, Idx(), 0, 9});   // the expiry pass runs first
  ASSERT_EQ(conn.Requests().size(), 33u);
  EXPECT_TRUE(logs.WaitCount("async timeout", 32));
  // A reply for an expired request reaches nobody (the new request took
  // the id of the first one).
  size_t const before = server.Replies().size();
  conn.Deliver({conn.Requests()[1][0], 1});
  EXPECT_EQ(server.Replies().size(), before);
  // The live one is still relayed.
  conn.Deliver({conn.Requests()[32][0], 1});
  EXPECT_EQ(LastReply(), (Bytes{0x02, 1}));
}

}  // namespace
