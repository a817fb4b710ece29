// QAL dispatch: where handlers of each priority run, error replies and their
// codes, the firewall, forwarding of requests with a node path, replies to
// the response hook, and the two delegate workers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OS/clock.h"
#include "OS/semaphore.h"
#include "OS/threads.h"
#include "Zel4/Dev/zeldelegate.h"
#include "Zel4/Qal/qalcmd.h"
#include "tests/support/log_records.h"
#include "tests/support/wait_until.h"
#include "OS/locks.h"

namespace {

using Bytes = std::vector<uint8_t>;
using zeltest::WaitUntil;

// A reply target that keeps what it is sent and what it logs. Sends come
// from the receiving thread and from the workers.
class Endpoint : public QalDataSender {
 public:
  explicit Endpoint(const char* peerAddress = nullptr) {
    if (peerAddress != nullptr) peer = std::make_unique<QalName>(peerAddress);
  }
  const QalName& NetworkPort() const override { return port; }
  const QalName* PeerAddress() const override { return peer.get(); }
  bool SendData(const QalData& m) override {
    std::lock_guard<Mutex> g(lock);
    if (refuseLonger != 0 && m.Length() > refuseLonger) return false;
    sent.emplace_back(m.Buffer(), m.Buffer() + m.Length());
    return true;
  }
  void LogEvent(int, const char* format, ...) override {
    char text[128];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    std::lock_guard<Mutex> g(lock);
    logs.emplace_back(text);
  }
  std::vector<Bytes> Sent() {
    std::lock_guard<Mutex> g(lock);
    return sent;
  }
  std::vector<std::string> Logs() {
    std::lock_guard<Mutex> g(lock);
    return logs;
  }

  QalName port{"lan1"};
  std::unique_ptr<QalName> peer;
  uint32_t refuseLonger = 0;   // refuse messages longer than this (0: none)

 private:
  Mutex lock;
  std::vector<Bytes> sent;
  std::vector<std::string> logs;
};

// Passes a request as a transport does: a wrapped view of its receive
// memory, which it overwrites once the call returns.
void Request(Endpoint& ep, Bytes bytes) {
  QalDataStatic m(bytes.data(), static_cast<uint32_t>(bytes.size()));
  QalCmd::HandleRequest(ep, m);
  std::fill(bytes.begin(), bytes.end(), 0xEE);
}

// Returns once everything queued to both workers before has run.
void Drain() {
  static std::atomic<int> done;
  done = 0;
  auto mark = [](void*) { done.fetch_add(1); };
  ASSERT_TRUE(QalDelegate(mark, nullptr, 0, false));
  ASSERT_TRUE(QalDelegate(mark, nullptr, 0, true));
  ASSERT_TRUE(WaitUntil([] { return done.load() == 2; }));
}

// What the test handlers saw.
struct Seen {
  Mutex lock;
  int calls = 0;
  int priority = -1;
  bool onWorker = false;
  Bytes args;
};
Seen gSeen;

// Replies with its arguments behind the header, run where dispatched.
qal_err Echo(QalDataSender& sender, const QalData& request) {
  {
    std::lock_guard<Mutex> g(gSeen.lock);
    ++gSeen.calls;
    gSeen.priority = linuxHlpTaskPri(0);
    gSeen.onWorker = IsQalDelegate(linuxHlpTaskCurrent());
    gSeen.args.assign(request.Buffer() + request.ReadPos(), request.Buffer() + request.Length());
  }
  QalData* reply = QalData::Create(request.Header());
  reply->append("x", request.Buffer() + request.ReadPos(), request.Length() - request.ReadPos());
  return QalCmd::SendAndFreeResponse(nullptr, sender, reply);
}

qal_err ReturnsFalse(QalDataSender&, const QalData&) { return qal_err(false); }

// Records whom the request acted for.
Requester gActedFor;
qal_err NoteRequester(QalDataSender& sender, const QalData& request) {
  gActedFor = Requester::Current();
  return Echo(sender, request);
}
qal_err ReturnsText(QalDataSender&, const QalData&) { return "custom failure"; }

constexpr qal_cmd CmdLow = 10, CmdHigh = 11, CmdHighAsTwo = 12, CmdFalse = 13, CmdText = 14,
                  CmdRequester = 15, CmdBig = 258;

class QalDispatch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    QalCmd::Install(CmdLow, &Echo, 0);
    QalCmd::Install(CmdHigh, &Echo, 1);
    QalCmd::Install(CmdHighAsTwo, &Echo, 2);
    QalCmd::Install(CmdFalse, &ReturnsFalse, 0);
    QalCmd::Install(CmdText, &ReturnsText, 0);
    QalCmd::Install(CmdRequester, &NoteRequester, 1);
    QalCmdBaseT<CmdBig>::Install(&Echo, 0);
    QalCmd::Install(0, &Echo, 0);
  }
  void TearDown() override {
    Drain();
    QalCmd::EnableFirewall(false);
    QalCmd::SetForwardHook(nullptr);
    QalCmd::SetResponseHook(nullptr);
  }
};

TEST_F(QalDispatch, TableStoresPrioritiesZeroOrOne) {
  EXPECT_EQ(QalCmd::LookupHandlerPri(CmdLow), 0);
  EXPECT_EQ(QalCmd::LookupHandlerPri(CmdHigh), 1);
  EXPECT_EQ(QalCmd::LookupHandlerPri(CmdHighAsTwo), 1);
  EXPECT_EQ(QalCmd::LookupHandlerPri(264), 0);
  EXPECT_EQ(QalCmd::LookupHandlerPri(265), 2);
  EXPECT_FALSE(QalCmd::Install(265, &Echo, 0));
}

TEST_F(QalDispatch, HandlersRunWhereTheirPriorityAndHeaderSay) {
  struct Case {
    const char* what;
    Bytes request;
    int priority;   // of the thread the handler ran on
    bool onWorker;
    Bytes reply;    // empty: none
  } const cases[] = {
      {"priority 0: low worker", {0x05, CmdLow, 1, 2}, 15, true, {0x05, 1, 2}},
      {"priority 1: high worker", {0x06, CmdHigh, 3}, 35, true, {0x06, 3}},
      {"priority 1 without reply: here", {0x80, CmdHigh, 4}, -1, false, {}},
      {"priority 0 without reply: low worker", {0x80, CmdLow, 5}, 15, true, {}},
      {"two-byte number", {0x07, 0xFF, CmdBig - 255, 9}, 15, true, {0x07, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Endpoint ep;
    int before;
    {
      std::lock_guard<Mutex> g(gSeen.lock);
      before = gSeen.calls;
    }
    Request(ep, c.request);
    Drain();
    std::lock_guard<Mutex> g(gSeen.lock);
    ASSERT_EQ(gSeen.calls, before + 1);
    EXPECT_EQ(gSeen.onWorker, c.onWorker);
    if (c.priority >= 0) {
      EXPECT_EQ(gSeen.priority, c.priority);
    }
    // The worker read the request as sent, though the transport has
    // overwritten its memory since.
    EXPECT_EQ(gSeen.args, Bytes(c.request.end() - (c.reply.empty() ? 1 : c.reply.size() - 1),
                                c.request.end()));
    std::vector<Bytes> want;
    if (!c.reply.empty()) want.push_back(c.reply);
    EXPECT_EQ(ep.Sent(), want);
  }
}

TEST_F(QalDispatch, FailuresGetErrorRepliesWithTheirCodes) {
  struct Case {
    const char* what;
    Bytes request;
    Bytes reply;       // empty: none
    const char* log;   // fatal errors are logged on the endpoint
  } const cases[] = {
      {"no handler", {0x05, 200, 1}, {0x85, 0x02}, nullptr},
      {"no handler, no reply wanted", {0x85, 200, 1}, {}, nullptr},
      {"number 265", {0x01, 0xFF}, {0x81, 0x02}, nullptr},
      {"number above 264", {0x01, 0xFF, 20}, {0x81, 0x02}, nullptr},
      {"handler returns false", {0x02, CmdFalse}, {0x82, 0x01}, nullptr},
      {"handler returns a text", {0x03, CmdText}, {0x83, 0x05}, "cmd handle : custom failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Endpoint ep;
    Request(ep, c.request);
    Drain();
    std::vector<Bytes> want;
    if (!c.reply.empty()) want.push_back(c.reply);
    EXPECT_EQ(ep.Sent(), want);
    std::vector<std::string> logs;
    if (c.log != nullptr) logs.push_back(c.log);
    EXPECT_EQ(ep.Logs(), logs);
  }
}

TEST_F(QalDispatch, ARefusedReplyBecomesTransmissionFailed) {
  Endpoint ep;
  ep.refuseLonger = 2;
  Request(ep, {0x04, CmdLow, 1, 2, 3});
  Drain();
  EXPECT_EQ(ep.Sent(), (std::vector<Bytes>{{0x84, 0x04}}));
  EXPECT_EQ(ep.Logs(), (std::vector<std::string>{"cmd handle : cmd transmission failed"}));
}

TEST(QalErr, CodesAndFatality) {
  struct Case {
    qal_err err;
    uint8_t code;
    bool fatal;
  } const cases[] = {
      {nullptr, 0, false},
      {qal_err(true), 0, false},
      {qal_err(false), 1, false},
      {qal_err::CmdNotFound, 2, false},
      {qal_err::ServerNotFound, 3, true},
      {qal_err::TransmissionFailed, 4, true},
      {"cmd not found", 2, false},
      {"delegate error", 5, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.error_code(), c.code) << (c.err.text() ? c.err.text() : "null");
    EXPECT_EQ(c.err.is_fatal(), c.fatal);
  }
}

TEST_F(QalDispatch, FirewallLetsUntrustedPeersOnlyRead) {
  struct Case {
    const char* what;
    const char* peer;
    Bytes request;
    Bytes reply;
  } const cases[] = {
      {"write from an untrusted peer", "10.1.2.3", {0x05, 0, 1, 7}, {0x85, 0x01}},
      {"read from an untrusted peer", "10.1.2.3", {0x05, 0, 3, 7}, {0x05, 3, 7}},
      {"read 0 from an untrusted peer", "10.1.2.3", {0x05, 0, 0}, {0x05, 0}},
      {"other command", "10.1.2.3", {0x05, CmdLow, 1}, {0x05, 1}},
      {"write from loopback", "127.0.0.1", {0x05, 0, 1, 7}, {0x05, 1, 7}},
      {"write from a main computer", "10.9.9.2", {0x05, 0, 1, 7}, {0x05, 1, 7}},
      {"write from this node", nullptr, {0x05, 0, 1, 7}, {0x05, 1, 7}},
      {"forwarded write", "10.1.2.3", {0x45, 1, 0, 0, 1, 7}, {0xC5, 0x01}},
  };
  FireWall::SetTrustedHosts(0x0A090901, 0x0A090902);
  QalCmd::EnableFirewall(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Endpoint ep(c.peer);
    Request(ep, c.request);
    Drain();
    EXPECT_EQ(ep.Sent(), (std::vector<Bytes>{c.reply}));
    bool blocked = c.reply[0] & 0x80;
    EXPECT_EQ(ep.Logs(), blocked ? std::vector<std::string>{"signal-write currently blocked"}
                                 : std::vector<std::string>{});
  }
  // Off again: the same write runs.
  QalCmd::EnableFirewall(false);
  Endpoint ep("10.1.2.3");
  Request(ep, {0x05, 0, 1, 7});
  Drain();
  EXPECT_EQ(ep.Sent(), (std::vector<Bytes>{{0x05, 1, 7}}));
  FireWall::SetTrustedHosts(0, 0);
}

// A request acts for its client's session, admitted only when the client is
// trusted; the worker works for no one once it has run.
TEST_F(QalDispatch, RequestsActForTheirClientsSession) {
  struct ClientEndpoint : Endpoint {
    using Endpoint::Endpoint;
    uint64_t Session() const override { return session; }
    uint64_t session = Requester::NewSession();
  };
  struct Case {
    const char* what;
    const char* peer;
    bool client;     // a client connection (has a session)
    bool admitted;
  } const cases[] = {
      {"trusted client", "10.9.9.1", true, true},
      {"loopback client", "127.0.0.1", true, true},
      {"untrusted client", "10.1.2.3", true, false},
      {"no client of this node", nullptr, false, false},
  };
  FireWall::SetTrustedHosts(0x0A090901, 0x0A090902);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClientEndpoint ep(c.peer);
    if (!c.client) ep.session = 0;
    gActedFor = Requester{12345, true};
    Request(ep, {0x05, CmdRequester, 1});
    Drain();
    EXPECT_EQ(gActedFor.session, ep.session);
    EXPECT_EQ(gActedFor.Admitted(), c.admitted);
  }
  static std::atomic<uint64_t> after{1};
  ASSERT_TRUE(QalDelegate([](void*) { after = Requester::Current().session; }, nullptr, 0, true));
  Drain();
  EXPECT_EQ(after.load(), 0u);
  FireWall::SetTrustedHosts(0, 0);
}

// What the forward hook was given.
struct Forwarded {
  int calls = 0;
  uint8_t header = 0;
  QalPath path;
  Bytes view;
};
Forwarded gForwarded;

qal_err RecordForward(QalDataSender&, uint8_t header, const QalPath& path, QalData& view) {
  ++gForwarded.calls;
  gForwarded.header = header;
  gForwarded.path = path;
  gForwarded.view.assign(view.Buffer(), view.Buffer() + view.Length());
  return nullptr;
}

TEST_F(QalDispatch, RequestsWithAPathAreForwardedOneHop) {
  struct Case {
    const char* what;
    Bytes request;
    const char* path;   // null: not forwarded
    Bytes view;
    Bytes reply;
  } const cases[] = {
      {"last hop: command follows the NUL", {0x45, 1, 0, CmdLow, 7}, "1", {0, CmdLow, 7}, {}},
      {"more hops: path follows", {0x45, 3, 2, 0, CmdLow, 7}, "32", {3, 2, 0, CmdLow, 7}, {}},
      {"no reply wanted", {0xC0, 4, 0, CmdLow}, "4", {0, CmdLow}, {}},
      {"nothing behind the path", {0x45, 1, 0}, nullptr, {}, {0xC5, 0x05}},
      {"path without NUL", {0x45, 1, 2}, nullptr, {}, {0xC5, 0x05}},
  };
  QalCmd::SetForwardHook(&RecordForward);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gForwarded = Forwarded();
    Endpoint ep;
    Request(ep, c.request);
    Drain();
    EXPECT_EQ(gForwarded.calls, c.path != nullptr ? 1 : 0);
    if (c.path != nullptr) {
      EXPECT_EQ(gForwarded.header, c.request[0]);
      Bytes hops;
      for (const char* p = c.path; *p != 0; ++p) hops.push_back(static_cast<uint8_t>(*p - '0'));
      hops.push_back(0);
      EXPECT_EQ(gForwarded.path, QalPath(hops.data(), 0));
      EXPECT_EQ(gForwarded.view, c.view);
    }
    std::vector<Bytes> want;
    if (!c.reply.empty()) want.push_back(c.reply);
    EXPECT_EQ(ep.Sent(), want);
  }
  // Without a forwarder the requester learns that no client side is there.
  QalCmd::SetForwardHook(nullptr);
  Endpoint ep;
  Request(ep, {0x45, 1, 0, CmdLow});
  EXPECT_EQ(ep.Sent(), (std::vector<Bytes>{{0xC5, 0x05}}));
  EXPECT_EQ(ep.Logs(), (std::vector<std::string>{"cmd handle : client handler unavailable"}));
}

TEST(QalRelay, RelayedRepliesAndLostConnections) {
  EXPECT_EQ(QalCmdRemote::RelayHeader(0xE3, 0x1C), 0xFC);
  EXPECT_EQ(QalCmdRemote::RelayHeader(0x03, 0x45), 0x05);
  Endpoint ep;
  EXPECT_TRUE(QalCmdRemote::SendConnectionLost(ep, 0x05));
  EXPECT_EQ(ep.Sent(), (std::vector<Bytes>{{0x85, 0x04}}));
  QalCmdRemote::LogExec(&ep, 3, "async response forwarding failed");
  ASSERT_EQ(ep.Logs().size(), 1u);
  EXPECT_EQ(ep.Logs()[0].rfind("cmd exec (", 0), 0u);
}

// Replies to the response hook: on the low worker for a reply with a path
// bit alone, else at once; never an error reply.
std::atomic<int> gReplyCalls{0};
std::atomic<bool> gReplyOnWorker{false};
qal_err RecordReply(QalDataSender&, const QalData&) {
  gReplyOnWorker = IsQalDelegate(linuxHlpTaskCurrent());
  ++gReplyCalls;
  return qal_err::ServerNotFound;
}

TEST_F(QalDispatch, RepliesGoToTheResponseHook) {
  QalCmd::SetResponseHook(&RecordReply);
  struct Case {
    uint8_t header;
    bool onWorker;
  } const cases[] = {{0x03, false}, {0x43, true}, {0xC3, false}, {0x83, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    Endpoint ep;
    gReplyCalls = 0;
    Bytes b{c.header, 1};
    QalDataStatic m(b.data(), 2);
    QalCmd::HandleIncoming(ep, m);
    Drain();
    EXPECT_EQ(gReplyCalls.load(), 1);
    EXPECT_EQ(gReplyOnWorker.load(), c.onWorker);
    EXPECT_TRUE(ep.Sent().empty());
    EXPECT_EQ(ep.Logs(), (std::vector<std::string>{"cmd handle : server not found"}));
  }
  QalCmd::SetResponseHook(nullptr);
  Endpoint ep;
  Bytes b{0x03, 1};
  QalDataStatic m(b.data(), 2);
  QalCmd::HandleIncoming(ep, m);
  EXPECT_EQ(ep.Logs(), (std::vector<std::string>{"cmd handle : client handler unavailable"}));
}

// ------------------------------------------------------------ delegate workers

struct WorkerRun {
  std::atomic<int> priority{-1};
  std::atomic<bool> onWorker{false};
  std::atomic<bool> done{false};
  std::atomic<bool> nestedRanAtOnce{false};
};

struct RunArgs {
  WorkerRun* run;
  bool high;
  uint8_t fill[20];
};

void Nested(void* p) {
  bool* flag;
  memcpy(&flag, p, sizeof flag);
  *flag = true;
}

void OnWorker(void* p) {
  RunArgs a;
  memcpy(&a, p, sizeof a);
  a.run->priority = linuxHlpTaskPri(0);
  a.run->onWorker = IsQalDelegate(linuxHlpTaskCurrent());
  bool ranAtOnce = false;
  bool* flag = &ranAtOnce;
  // On the worker itself the call runs before it returns.
  QalDelegate(&Nested, &flag, sizeof flag, a.high);
  a.run->nestedRanAtOnce = ranAtOnce;
  bool fillIntact = true;
  for (uint8_t i = 0; i < sizeof a.fill; ++i) fillIntact = fillIntact && a.fill[i] == i;
  a.run->done = fillIntact;
}

TEST(QalDelegateWorkers, RunOnEachWorkerAndAtOnceOnTheWorkerItself) {
  EXPECT_FALSE(IsQalDelegate(linuxHlpTaskCurrent()));
  for (bool high : {false, true}) {
    SCOPED_TRACE(high);
    WorkerRun run;
    RunArgs args{&run, high, {}};
    for (uint8_t i = 0; i < sizeof args.fill; ++i) args.fill[i] = i;
    ASSERT_TRUE(QalDelegate(&OnWorker, &args, sizeof args, high));
    memset(&args, 0, sizeof args);   // the worker has its own copy
    ASSERT_TRUE(WaitUntil([&] { return run.done.load(); }));
    EXPECT_EQ(run.priority.load(), high ? 35 : 15);
    EXPECT_TRUE(run.onWorker.load());
    EXPECT_TRUE(run.nestedRanAtOnce.load());
  }
}

// A worker held inside a function until the test lets it go.
struct Hold {
  Semaphore entered{0, 1};
  Semaphore release{0, 1};
};

void HoldWorker(void* p) {
  Hold* h;
  memcpy(&h, p, sizeof h);
  h->entered.Signal();
  h->release.Wait();
}

std::atomic<int> gCounted{0};
std::atomic<int> gOutOfOrder{0};
void Count(void* p) {
  // The argument arrives whole: 32 bytes, each its index plus the first;
  // the first is the record's place in the queue (mod 256).
  uint8_t b[32];
  memcpy(b, p, sizeof b);
  bool ok = true;
  for (unsigned i = 1; i < 32; ++i) ok = ok && b[i] == static_cast<uint8_t>(b[0] + i);
  if (b[0] != static_cast<uint8_t>(gCounted.load())) ++gOutOfOrder;
  if (ok) ++gCounted;
}

// Queues record i of Count to the low worker.
bool QueueCount(unsigned i) {
  uint8_t arg[32];
  for (unsigned k = 0; k < 32; ++k) arg[k] = static_cast<uint8_t>(i + k);
  return QalDelegate(&Count, arg, sizeof arg, false);
}

TEST(QalDelegateWorkers, RefuseBigArgumentsAndAFullRing) {
  zeltest::LogRecords logs;
  uint8_t big[33] = {};
  EXPECT_FALSE(QalDelegate(&Count, big, 33, false));
  EXPECT_FALSE(QalDelegate(&Count, big, 33, true));
  EXPECT_TRUE(logs.WaitFor("qal/delegate-lo", "argument too big"));
  EXPECT_TRUE(logs.WaitFor("qal/delegate-hi", "argument too big"));

  // Hold the low worker; a record of 32 bytes takes 1 + pointer + 32 bytes
  // of the ring, one byte of which always stays free.
  Hold h;
  Hold* hp = &h;
  ASSERT_TRUE(QalDelegate(&HoldWorker, &hp, sizeof hp, false));
  ASSERT_TRUE(h.entered.Wait(20000));
  gCounted = 0;
  gOutOfOrder = 0;
  uint64_t const droppedBefore = QalDelegateDropped(false);
  unsigned const fits = (2048 - 1) / (1 + sizeof(void (*)(void*)) + 32);
  unsigned queued = 0;
  for (unsigned i = 0; i < fits + 1; ++i)
    if (QueueCount(i)) ++queued;
  EXPECT_EQ(queued, fits);
  EXPECT_EQ(QalDelegateDropped(false), droppedBefore + 1);
  EXPECT_EQ(QalDelegateDropped(true), 0u);
  h.release.Signal();
  // All queued records run, in the order they were queued.
  EXPECT_TRUE(WaitUntil([&] { return gCounted.load() == static_cast<int>(fits); }));
  EXPECT_EQ(gOutOfOrder.load(), 0);
  Drain();
}

// A flood of records for a held worker: every refused one is counted, but
// the log gets one line per second, which tells how many it left out.
TEST(QalDelegateWorkers, AFullRingCountsEveryDropAndLogsOncePerSecond) {
  Hold h;
  Hold* hp = &h;
  ASSERT_TRUE(QalDelegate(&HoldWorker, &hp, sizeof hp, false));
  ASSERT_TRUE(h.entered.Wait(20000));
  gCounted = 0;
  gOutOfOrder = 0;
  zeltest::LogRecords logs;
  logs.Forget();   // lines of earlier tests
  // Well past any drop logged before in this process (also by an earlier
  // run of this test, on its own manual time).
  static int64_t lastRunEnd = 0;
  int64_t const start = std::max(clock_ns(), lastRunEnd) + 10'000'000'000LL;
  lastRunEnd = start + 2'000'000'000LL;
  linuxHlpClockManual(true, start);
  uint64_t const before = QalDelegateDropped(false);
  unsigned queued = 0;
  for (unsigned i = 0; QueueCount(i); ++i) ++queued;   // fill the ring; the last is refused
  constexpr unsigned kFlood = 500;
  for (unsigned i = 0; i < kFlood; ++i) EXPECT_FALSE(QueueCount(queued));
  linuxHlpClockAdvanceMs(999);
  EXPECT_FALSE(QueueCount(queued));
  EXPECT_EQ(QalDelegateDropped(false), before + kFlood + 2);
  linuxHlpClockAdvanceMs(1);
  EXPECT_FALSE(QueueCount(queued));
  EXPECT_EQ(QalDelegateDropped(false), before + kFlood + 3);
  linuxHlpClockManual(false);

  std::string const next =
      "out of buffer space (" + std::to_string(kFlood + 1) + " more dropped since the last report)";
  EXPECT_TRUE(logs.WaitFor("qal/delegate-lo", next));
  EXPECT_EQ(logs.Count("out of buffer space"), 2);   // the first drop and the one a second later

  h.release.Signal();
  EXPECT_TRUE(WaitUntil([&] { return gCounted.load() == static_cast<int>(queued); }));
  EXPECT_EQ(gOutOfOrder.load(), 0);
  Drain();
}

TEST(QalDelegateWorkers, ForceQueuesEvenFromTheWorker) {
  static std::atomic<int> order{0};
  static std::atomic<int> forcedAt{0}, afterAt{0};
  order = 0;
  auto outer = [](void*) {
    QalDelegateForce([](void*) { forcedAt = ++order; }, nullptr, 0);
    afterAt = ++order;   // runs before the forced record
  };
  ASSERT_TRUE(QalDelegate(outer, nullptr, 0, false));
  ASSERT_TRUE(WaitUntil([] { return forcedAt.load() != 0; }));
  EXPECT_EQ(afterAt.load(), 1);
  EXPECT_EQ(forcedAt.load(), 2);
}

// Only a sleeping worker is woken; a record must run whether it comes
// while the worker is still busy with the batch before, just as it finds
// the ring empty, or once it sleeps. Pauses of 0 us to 2 ms between the
// records land in each of these (a lost hand-over leaves a record unrun).
TEST(QalDelegateWorkers, RecordsRunWhenTheyComeJustAfterABatchOrLater) {
  static std::atomic<int> ran{0};
  const int pausesUs[] = {0, 5, 20, 40, 50, 60, 100, 300, 2000};
  for (bool high : {false, true}) {
    SCOPED_TRACE(high);
    ran = 0;
    int queued = 0;
    for (int round = 0; round < 20; ++round)
      for (int pause : pausesUs) {
        ASSERT_TRUE(QalDelegate([](void*) { ++ran; }, nullptr, 0, high));
        ++queued;
        // Watched without sleeping, so that the pause starts right after
        // the batch.
        auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (ran.load() != queued && std::chrono::steady_clock::now() < end) std::this_thread::yield();
        ASSERT_EQ(ran.load(), queued);
        auto const resume = std::chrono::steady_clock::now() + std::chrono::microseconds(pause);
        while (std::chrono::steady_clock::now() < resume) std::this_thread::yield();
      }
  }
}

// A worker that is behind (here: held) takes QalMaxPendingJobs requests of
// the dispatcher; further ones are refused at once with "server busy"
// (code 5) and counted, and shedding is logged once. The last places are
// kept for trusted senders: an untrusted sender is refused once the others
// are taken. The other worker still takes its own, and the held ones all
// run once it goes on.
TEST_F(QalDispatch, ABusyWorkerRefusesRequestsBeyondItsLimit) {
  zeltest::LogRecords logs;
  Hold h;
  Hold* hp = &h;
  ASSERT_TRUE(QalDelegate(&HoldWorker, &hp, sizeof hp, false));
  ASSERT_TRUE(h.entered.Wait(20000));
  Endpoint ep;   // no peer address: this node's own, trusted
  Endpoint stranger("192.0.2.7");
  uint64_t const refusedBefore = QalShedCountsGet().refused;
  unsigned const open = QalMaxPendingJobs - QalTrustedPendingJobs;
  for (unsigned i = 0; i < open; ++i)
    Request(stranger, {static_cast<uint8_t>(1 + i % 31), CmdLow, static_cast<uint8_t>(i)});
  Request(stranger, {0x1F, CmdLow, 0xAD});
  EXPECT_EQ(stranger.Sent(), std::vector<Bytes>{Bytes({0x9F, 5})});
  for (unsigned i = open; i < QalMaxPendingJobs; ++i)
    Request(ep, {static_cast<uint8_t>(1 + i % 31), CmdLow, static_cast<uint8_t>(i)});
  EXPECT_TRUE(ep.Sent().empty());
  EXPECT_EQ(QalShedCountsGet().pending, QalMaxPendingJobs);
  Request(ep, {0x1F, CmdLow, 0xAA});
  Request(ep, {0x9E, CmdLow, 0xAB});   // wants no reply: refused silently
  EXPECT_EQ(ep.Sent(), std::vector<Bytes>{Bytes({0x9F, 5})});
  EXPECT_EQ(QalShedCountsGet().refused, refusedBefore + 3);
  EXPECT_TRUE(logs.WaitCount("load shedding started", 1));
  EXPECT_EQ(logs.Count("load shedding started"), 1);
  EXPECT_TRUE(ep.Logs().empty());   // no log line per refused request

  Endpoint other;
  Request(other, {0x03, CmdHigh, 7});
  EXPECT_TRUE(WaitUntil([&] { return other.Sent() == std::vector<Bytes>{Bytes({0x03, 7})}; }));

  h.release.Signal();
  EXPECT_TRUE(WaitUntil([&] {
    return ep.Sent().size() == 1 + QalTrustedPendingJobs && stranger.Sent().size() == 1 + open;
  }));
  Drain();
  EXPECT_EQ(QalShedCountsGet().pending, 0u);
  Request(ep, {0x01, CmdLow, 0xAC});
  EXPECT_TRUE(WaitUntil([&] { return ep.Sent().back() == Bytes({0x01, 0xAC}); }));
}

TEST(QalDelegateWorkers, DomainDelegationRunsOnTheWorkers) {
  ZelDelegateHook before = SetZelDelegateHook(nullptr);
  QalInstallDelegateHook();
  static std::atomic<int> priority{-1};
  priority = -1;
  ASSERT_TRUE(ZelDelegate([](void*) { priority = linuxHlpTaskPri(0); }, nullptr, 0, true));
  EXPECT_TRUE(WaitUntil([] { return priority.load() == 35; }));
  SetZelDelegateHook(before);
}

}  // namespace
