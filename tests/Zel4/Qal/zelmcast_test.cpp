// Data, event and misc multicasts: what the senders put on each server and
// what the receiver hands to the local subscribers. Telegrams are read
// back with the codec's readers; the layouts are those of zelmcast.h.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "OS/alarm.h"
#include "OS/clock.h"
#include "Zel4/Dev/zeldevice.h"
#include "Zel4/Qal/qallogmcast.h"
#include "Zel4/Qal/qalsubscr.h"
#include "Zel4/Qal/zelmcast.h"
#include "tests/Zel4/Qal/qal_fakes.h"
#include "tests/support/wait_until.h"

namespace {

using qaltest::Bytes;

// A server of a given network level that keeps its multicasts.
class LevelServer : public QalServer {
 public:
  // The level decides the layout the tests below expect. Level 2 puts one-stamp values in kind 0.
  // Level 1 groups them by time into kind 5 telegrams. The port name is kept as a member so
  // NetworkPort can return a reference that lives as long as the server.
  LevelServer(const char* port, int level) : QalServer(level), m_port(port) {
    FinalizeAddress("10.2.2.2");
    ConnectClient(1000, 1);   // a server without clients sends no multicast
  }
  // StopMulticasts is called here, in the derived destructor, while the lock and list that
  // SendData uses still exist.
  ~LevelServer() override { StopMulticasts(); }
  const QalName& NetworkPort() const override { return m_port; }
  // SendData may be called from other threads than the test's, so recording is done under the
  // lock. Empty telegrams are dropped, so an empty Take means nothing with content was sent.
  bool SendData(const QalData& m) override {
    std::lock_guard<Mutex> g(lock);
    if (m.Length() > 0) mcasts.push_back(qaltest::BytesOf(m));
    return true;
  }
  bool SendResponse(QalClientConnection&, const QalData&) override { return true; }
  QalName MakeAddress(uint32_t key2) const override { return QalName("10.0.0.", static_cast<int>(key2)); }
  // Take swaps out everything recorded since the last Take and leaves the list empty, so each
  // check sees one step's output alone.
  std::vector<Bytes> Take() {
    std::lock_guard<Mutex> g(lock);
    std::vector<Bytes> out;
    out.swap(mcasts);
    return out;
  }

  QalName m_port;
  Mutex lock;
  std::vector<Bytes> mcasts;
};

struct Entry {
  uint16_t handle;
  uint16_t time;
  double value;
  // Doubles are compared exactly, so expected values must survive the codec's encoding unchanged.
  bool operator==(const Entry& o) const { return handle == o.handle && time == o.time && value == o.value; }
};

// The entries of a data telegram (kind 0 or 5); kind 5's one time is put
// in every entry.
std::vector<Entry> DataEntries(const Bytes& t) {
  // QalDataStatic is given the copy's buffer, so the caller's const bytes are not handed to it.
  Bytes copy = t;
  QalDataStatic m(copy.data(), static_cast<uint32_t>(copy.size()));
  // Reading starts past the kind byte, and each get_word and get_real moves pos past what it read.
  uint32_t pos = 1;
  bool const one = m.Header() == 5;
  // Kind 5 has a single time word right after the kind byte, while kind 0 has a time word in each
  // entry.
  uint16_t const time = one ? m.get_word(pos) : 0;
  std::vector<Entry> out;
  // Entries are read until pos reaches the telegram's length, one handle, time and real at a time.
  while (pos < m.Length()) {
    Entry e;
    e.handle = m.get_word(pos);
    e.time = one ? time : m.get_word(pos);
    e.value = m.get_real(pos);
    out.push_back(e);
  }
  return out;
}

class Mcast : public ::testing::Test {
 protected:
  // SigInfo keeps the handle and the signal apart. The telegram is expected to carry them joined
  // as handle | signal.
  static ZelMcast::SigInfo Sig(QalSignalHandle handle, uint16_t signal, double value) {
    ZelMcast::SigInfo s;
    s.handle = handle;
    s.signal = signal;
    s.value = value;
    return s;
  }
};

// ---------------------------------------------------------------- data

TEST_F(Mcast, OneServerSendsEveryValueOncePerCycle) {
  LevelServer lan("lan1", 2);
  // Append only queues the value, and the flag marks a one-stamp value. On this level-2 server
  // both kinds are expected in one kind 0 telegram, in Append order, each entry carrying handle |
  // signal: 0x40 with signal 3 gives 0x43.
  ZelMcast::Append(Sig(0x40, 3, 2.5), false, CompactGlobalTime(0x1235));
  ZelMcast::Append(Sig(0x60, 1, -7.0), true, CompactGlobalTime(0x2001));
  EXPECT_TRUE(lan.Take().empty()) << "nothing leaves before the cycle's send";
  // Monitor is the cycle's send. The second Monitor sends nothing because the first one took every
  // queued value.
  ZelMcast::Monitor();
  std::vector<Bytes> sent = lan.Take();
  ASSERT_EQ(sent.size(), 1u) << "an IP server takes one-stamp values in kind 0";
  EXPECT_EQ(sent[0][0], 0);
  EXPECT_EQ(DataEntries(sent[0]), (std::vector<Entry>{{0x43, 0x1235, 2.5}, {0x61, 0x2001, -7.0}}));
  ZelMcast::Monitor();
  EXPECT_TRUE(lan.Take().empty()) << "sent once";
}

TEST_F(Mcast, OneStampValuesShareATimeOnOtherNetworks) {
  LevelServer can("can1", 1);
  ZelMcast::Append(Sig(0x40, 1, 1.0), true, CompactGlobalTime(0x0101));
  ZelMcast::Append(Sig(0x40, 2, 2.0), true, CompactGlobalTime(0x0101));
  ZelMcast::Append(Sig(0x40, 3, 3.0), true, CompactGlobalTime(0x0203));
  ZelMcast::Append(Sig(0x40, 4, 4.0), false, CompactGlobalTime(0x0305));
  // Expected order: the kind 0 telegram first, then one kind 5 telegram per distinct time in the
  // order first met. 0x0101 carries signals 1 and 2, and 0x0203 carries signal 3.
  ZelMcast::Monitor();
  std::vector<Bytes> sent = can.Take();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0][0], 0) << "kind 0 first";
  EXPECT_EQ(DataEntries(sent[0]), (std::vector<Entry>{{0x44, 0x0305, 4.0}}));
  EXPECT_EQ(sent[1][0], 5);
  EXPECT_EQ(DataEntries(sent[1]), (std::vector<Entry>{{0x41, 0x0101, 1.0}, {0x42, 0x0101, 2.0}}));
  EXPECT_EQ(sent[2][0], 5) << "another time, another telegram";
  EXPECT_EQ(DataEntries(sent[2]), (std::vector<Entry>{{0x43, 0x0203, 3.0}}));
}

TEST_F(Mcast, FullTelegramIsSentAndTheCycleGoesOnInANewOne) {
  LevelServer lan("lan1", 2);
  // Doubles that take the 9-byte form: 13 bytes an entry.
  std::vector<Entry> want;
  // The 300 values spread over handles 0x40, 0x60, … with 32 signals each, so handle plus signal
  // never carries into the next handle.
  for (unsigned i = 0; i < 300; ++i) {
    double const v = 0.1 + i;
    ZelMcast::Append(Sig(static_cast<QalSignalHandle>(0x40 + 32 * (i / 32)), static_cast<uint16_t>(i % 32), v),
                     false, CompactGlobalTime(0x0011));
    want.push_back({static_cast<uint16_t>(0x40 + 32 * (i / 32) + i % 32), 0x0011, v});
  }
  ZelMcast::Monitor();
  std::vector<Bytes> sent = lan.Take();
  // 300 entries of 13 bytes do not fit one telegram of at most SmallSize bytes. The test expects
  // three telegrams that, joined, give back every value in Append order.
  ASSERT_EQ(sent.size(), 3u);
  std::vector<Entry> got;
  for (const Bytes& t : sent) {
    EXPECT_LE(t.size(), QalData::SmallSize);
    std::vector<Entry> e = DataEntries(t);
    got.insert(got.end(), e.begin(), e.end());
  }
  EXPECT_EQ(got, want) << "no value of the cycle is lost, in order";
}

TEST_F(Mcast, SeveralServersSendOnlyWhatTheirClientsSubscribed) {
  LevelServer a("lan1", 2), b("lan2", 2);
  // A device of this node in the handle table with signals 1..4.
  struct Dev : ZelDevice {
    Dev() : ZelDevice(dstr("McDev"), false, 4, 0) {}
    ~Dev() override { Retire(); }
  } dev;
  // find_or_create puts the device into the handle table, and a zero handle would mean it was not
  // taken.
  QalSignalHandle const h = ZelDevMap::find_or_create(&dev);
  ASSERT_NE(h, 0);
  QalClientConnection* client = a.ConnectClient(2000, 7);
  ASSERT_NE(client, nullptr);
  // Signal 0 (status) always links: the subscription needs no readable signal.
  ASSERT_EQ(QalClientSubscribe(*client, h, 0, true).text(), nullptr);
  // The subscription itself may produce telegrams, so both servers are emptied before the cycle
  // being checked.
  a.Take();
  b.Take();
  ZelMcast::Append(Sig(h, 0, 0.5), false, CompactGlobalTime(3));
  // Signal 2 has no subscriber, so with two servers it is expected on neither. Signal 0 is
  // expected only on the server whose client subscribed.
  ZelMcast::Append(Sig(h, 2, 9.0), false, CompactGlobalTime(3));
  ZelMcast::Monitor();
  std::vector<Bytes> onA = a.Take();
  ASSERT_EQ(onA.size(), 1u);
  EXPECT_EQ(DataEntries(onA[0]), (std::vector<Entry>{{h, 3, 0.5}}));
  EXPECT_TRUE(b.Take().empty());
  // Unsubscribing keeps this subscription out of later tests, which share the handle table.
  ASSERT_EQ(QalClientSubscribe(*client, h, 0, false).text(), nullptr);
}

// ---------------------------------------------------------------- events

struct SinkCall {
  std::string what;   // "created", "param", "misc"
  std::string path;   // hop bytes as digits
  std::string name;
  // number holds the fixed flag for "created" and the parameter number for "param". value holds
  // the status for "created".
  unsigned number;
  double value;
  unsigned code;
  Bytes payload;
};

std::string Digits(const QalPath& p) {
  std::string s;
  // Hops joined by dots: the hops 3 and 2 give "3.2".
  for (unsigned i = 0; i < p.Hops(); ++i) s += std::to_string(p[i]) + (i + 1 < p.Hops() ? "." : "");
  return s;
}

// The receiver calls the sink from worker threads, so calls are recorded and copied out under the
// lock.
class RecordingSink : public ZelMcastSink {
 public:
  void OnDeviceCreated(const QalPath& path, const char* name, bool fixed, unsigned status) override {
    Push({"created", Digits(path), name, fixed ? 1u : 0u, static_cast<double>(status), 0, {}});
  }
  void OnParamChanged(const QalPath& path, const char* name, unsigned number, double value,
                      unsigned short) override {
    Push({"param", Digits(path), name, number, value, 0, {}});
  }
  void OnMiscMcastReceive(const QalPath& path, unsigned code, const QalData& t, unsigned pos) override {
    // The payload is copied from pos to the telegram's end, which is everything after the part the
    // receiver has already read.
    Push({"misc", Digits(path), "", 0, 0, code, Bytes(t.Buffer() + pos, t.Buffer() + t.Length())});
  }
  std::vector<SinkCall> Calls() {
    std::lock_guard<Mutex> g(lock);
    return calls;
  }

 private:
  void Push(SinkCall c) {
    std::lock_guard<Mutex> g(lock);
    calls.push_back(std::move(c));
  }
  Mutex lock;
  std::vector<SinkCall> calls;
};

// The device whose creation and parameters the event sender reports.
struct Valve : ZelDevice {
  explicit Valve(const char* name) : ZelDevice(dstr(name), true, 2, 70) {}
  ~Valve() override { Retire(); }
  // The fixed status is what the creation event is expected to carry as its value.
  uint32_t Status() const override { return 0x2000; }
};

class Events : public Mcast {
 protected:
  void SetUp() override {
    // With manual dispatch, alarm jobs such as the event batch timer run only when Step calls
    // RunDue on the manual clock. FlushEvents then sends whatever earlier tests left queued.
    AlarmJob::ManualDispatch(true);
    ZelMcast::StartEvents();
    ZelMcast::FlushEvents();
  }
  void TearDown() override {
    // This clears the proxy predicate that one test sets, so later devices are not taken for
    // proxies.
    ZelDevMap::SetAgentTest(nullptr);
    AlarmJob::ManualDispatch(false);
  }
  void Step(uint32_t ms) {
    // The clock is moved first so that RunDue sees the new time and runs every medium-priority job
    // due by then.
    linuxHlpClockAdvanceMs(ms);
    AlarmTask::RunDue(AlarmJobPriMed, linuxHlpClockMs());
  }
  // Sends what device construction queued and forgets it.
  static void Quiet(LevelServer& server) {
    ZelMcast::FlushEvents();
    server.Take();
  }
  qaltest::ManualClock clock;
};

// Decodes telegrams through the receiving side: a server connection that
// delivers them as multicasts, the receiver, a sink.
struct Loopback {
  Loopback() {
    ZelMcast::ClientInit();
    sink.JoinSinks();
  }
  std::vector<SinkCall> Receive(const Bytes& telegram) {
    // The true flag delivers the bytes as a multicast. DrainWorkers waits for the receiver's work
    // to finish before the sink is read.
    connection.Deliver(telegram, true);
    qaltest::DrainWorkers();
    return sink.Calls();
  }
  qaltest::FakeConnection connection{"peer"};
  RecordingSink sink;
};

TEST_F(Events, CreationsAndChangesAreBatchedFor200ms) {
  LevelServer lan("lan1", 2);
  Valve valve("EvValve");
  Quiet(lan);
  // Each entry restarts the 200 ms wait. The parameter comes at 150 ms, so nothing is sent at 349
  // ms and the telegram leaves at 350 ms.
  ZelDevEvent::NotifyDevCreated(&valve);
  Step(150);
  ZelDevEvent::NotifyParamChanged(&valve, 5, 1.5);
  ZelDevEvent::NotifyParamChanged(&valve, 64, 9.0);   // would read as a curve point: left out
  Step(199);
  EXPECT_TRUE(lan.Take().empty()) << "200 ms after the last entry";
  Step(1);
  std::vector<Bytes> sent = lan.Take();
  ASSERT_EQ(sent.size(), 1u);
  // Kind 3 is the event telegram.
  EXPECT_EQ(sent[0][0], 3);

  Loopback loop;
  std::vector<SinkCall> calls = loop.Receive(sent[0]);
  ASSERT_EQ(calls.size(), 2u);
  uint8_t const hop = loop.connection.Index();
  EXPECT_EQ(calls[0].what, "created");
  // With no sender path in the telegram, the path is the receiving connection's index alone.
  EXPECT_EQ(calls[0].path, std::to_string(hop));
  EXPECT_EQ(calls[0].name, "EvValve");
  EXPECT_EQ(calls[0].number, 1u) << "fixed";
  EXPECT_EQ(calls[0].value, 0x2000);
  EXPECT_EQ(calls[1].what, "param");
  EXPECT_EQ(calls[1].number, 5u);
  EXPECT_EQ(calls[1].value, 1.5);
}

TEST_F(Events, LongTelegramLeavesBeforeTheNextEntry) {
  LevelServer lan("lan1", 2);
  // The long name makes each entry large: four entries stay below EventBatchBytes, and the fifth
  // first sends the four already queued.
  Valve valve("EvValveWithAFairlyLongName");
  Quiet(lan);
  for (int p = 1; p <= 4; ++p) ZelDevEvent::NotifyParamChanged(&valve, p, p);
  EXPECT_TRUE(lan.Take().empty());
  ZelDevEvent::NotifyParamChanged(&valve, 5, 5);
  std::vector<Bytes> sent = lan.Take();
  ASSERT_EQ(sent.size(), 1u) << "past 100 bytes: sent before the fifth entry";
  EXPECT_GT(sent[0].size(), ZelMcast::EventBatchBytes);
  Step(200);
  EXPECT_EQ(lan.Take().size(), 1u) << "the fifth entry 200 ms later";
}

TEST_F(Events, ProxiesAndCurvesAndCoefficients) {
  LevelServer lan("lan1", 2);
  // The predicate makes the device named "EvProxy" count as a proxy.
  ZelDevMap::SetAgentTest([](const ZelDevice* d) { return strcmp(d->Name(), "EvProxy") == 0; });
  Valve proxy("EvProxy");
  ZelDevEvent::NotifyParamChanged(&proxy, 3, 1.0);
  ZelDevEvent::NotifyDevCreated(&proxy);
  Step(200);
  EXPECT_TRUE(lan.Take().empty()) << "a proxy's events belong to its own node";

  ZelMcast::SendLinearCurve("Curve1", 7, 0.25);
  Step(200);
  std::vector<Bytes> sent = lan.Take();
  ASSERT_EQ(sent.size(), 1u);
  Loopback loop;
  std::vector<SinkCall> calls = loop.Receive(sent[0]);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "Curve1");
  // Curve points come back as parameter numbers with bit 64 set, which is why a plain parameter 64
  // was left out earlier.
  EXPECT_EQ(calls[0].number, 64u | 7u);
  EXPECT_EQ(calls[0].value, 0.25);
}

TEST_F(Events, NothingIsQueuedWithoutAServer) {
  ASSERT_EQ(QalServer::NextServer(nullptr), nullptr);
  // The multicast hook is removed while the event is raised and restored before a server exists.
  // The server made afterwards is then expected to get nothing.
  QalEndpoint::MulticastHook const before = QalEndpoint::SetMulticastHook(nullptr);
  Valve valve("EvAlone");
  ZelDevEvent::NotifyParamChanged(&valve, 1, 1.0);
  QalEndpoint::SetMulticastHook(before);
  LevelServer lan("lan1", 2);
  Step(200);
  EXPECT_TRUE(lan.Take().empty());
}

// ---------------------------------------------------------------- receiving

TEST_F(Mcast, EventDecodingStopsAtAnUnknownEntry) {
  LevelServer lan("lan1", 2);   // receives what is forwarded
  Loopback loop;
  QalData* t = QalData::Create(3);
  // The sender path is one hop, node 2. Each entry starts with its type byte: 0 for a creation, 1
  // for a parameter change.
  t->put_string("\x02");   // sent by node 2 behind the peer
  t->append("bsbi", 0u, "First", 0u, 4096);
  t->append("bsbrw", 1u, "First", 3u, 2.0, 0x55u);
  // Type 2 is not known, so decoding stops here and "Hidden" never reaches the sink.
  t->put_byte(2);
  t->append("bsbi", 0u, "Hidden", 0u, 0);
  Bytes bytes(t->Buffer(), t->Buffer() + t->Length());
  QalData::Free(t);
  std::vector<SinkCall> calls = loop.Receive(bytes);
  ASSERT_EQ(calls.size(), 2u);
  std::string const path = std::to_string(loop.connection.Index()) + ".2";
  EXPECT_EQ(calls[0].what, "created");
  EXPECT_EQ(calls[0].path, path);
  EXPECT_EQ(calls[1].what, "param");
  EXPECT_EQ(calls[1].number, 3u);
  // Forwarded to this node's servers with the hop in front.
  std::vector<Bytes> fwd = lan.Take();
  ASSERT_EQ(fwd.size(), 1u);
  EXPECT_EQ(fwd[0][1], loop.connection.Index());
  EXPECT_EQ(fwd[0][2], 2);
  // The whole telegram, including the unread entry, is forwarded with one hop byte inserted after
  // the kind byte, so it is one byte longer.
  EXPECT_EQ(fwd[0].size(), bytes.size() + 1);
}

bool PutPayload(QalData& t, void* arg) {
  // The string goes in with its terminating 0, as the expected bytes show.
  t.append("s", static_cast<const char*>(arg));
  return true;
}
bool Refuse(QalData&, void*) { return false; }

TEST_F(Mcast, MiscTelegramsByCode) {
  LevelServer lan("lan1", 2);
  char text[] = "pt";
  ASSERT_TRUE(ZelMcast::MakeByCallback(0x0300, &PutPayload, text));
  ASSERT_TRUE(ZelMcast::MakeByCallback(2, &PutPayload, text));
  // The callback refuses, so MakeByCallback returns false and no telegram is expected.
  EXPECT_FALSE(ZelMcast::MakeByCallback(1, &Refuse, text));
  std::vector<Bytes> sent = lan.Take();
  ASSERT_EQ(sent.size(), 2u);
  // Code 0x0300 is expected as kind 6 with only its high byte. Code 2 is expected as kind 4 with
  // both code bytes, high byte first.
  EXPECT_EQ(sent[0], (Bytes{6, 3, 'p', 't', 0}));
  EXPECT_EQ(sent[1], (Bytes{4, 0, 2, 'p', 't', 0}));

  Loopback loop;
  loop.Receive(sent[0]);
  // Sink calls accumulate, so the second Receive returns the calls of both telegrams.
  std::vector<SinkCall> calls = loop.Receive(sent[1]);
  ASSERT_EQ(calls.size(), 2u);
  uint8_t const hop = loop.connection.Index();
  EXPECT_EQ(calls[0].code, 0x0300u);
  EXPECT_EQ(calls[0].path, std::to_string(hop)) << "no sender path: the connection alone";
  EXPECT_EQ(calls[0].payload, (Bytes{'p', 't', 0}));
  EXPECT_EQ(calls[1].code, 2u);
  EXPECT_EQ(calls[1].payload, (Bytes{'p', 't', 0}));
  // Only kind 4 is forwarded.
  std::vector<Bytes> fwd = lan.Take();
  ASSERT_EQ(fwd.size(), 1u);
  EXPECT_EQ(fwd[0][0], 4);
}

class RecordingSig : public SigEvent {
 public:
  void OnSignalChanged(const Info& info) override {
    std::lock_guard<Mutex> g(lock);
    got.push_back(info);
  }
  std::vector<Info> Got() {
    std::lock_guard<Mutex> g(lock);
    return got;
  }
  Mutex lock;
  std::vector<Info> got;
};

TEST_F(Mcast, ReceivedValuesReachSubscribersAndProxySubscribers) {
  LevelServer lan("lan1", 2);
  Loopback loop;
  RecordingSig values;
  values.JoinSigEvents();
  uint8_t const hop = loop.connection.Index();
  uint8_t hops[] = {hop, 0};
  // This proxy stands for the device with handle 0x80 and 4 signals behind the connection. A
  // received handle 0x82 is its signal 2.
  QalSignalHandle const proxy = RemoteDev::FindOrCreateProxy(QalPath(hops, 0), 0x80, 4);
  ASSERT_NE(proxy, 0);

  QalData* t = QalData::Create(5);
  // Kind 5: one time word, then handle and real pairs, so oneStamp is expected to be 1.
  t->append("wwrwr", 0x0777u, 0x82u, 1.25, 0x99u, 3.0);
  Bytes bytes(t->Buffer(), t->Buffer() + t->Length());
  QalData::Free(t);
  loop.Receive(bytes);
  std::vector<SigEvent::Info> got = values.Got();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].server, hop);
  EXPECT_EQ(got[0].oneStamp, 1);
  EXPECT_EQ(got[0].handle, 0x82);
  EXPECT_EQ(got[0].time.Raw(), 0x0777);
  EXPECT_EQ(got[0].value, 1.25);
  EXPECT_EQ(got[1].handle, 0x99);

  // The proxy's signal 2 goes on to this node's clients under the proxy's
  // handle; 0x99 is no signal of a known device.
  ZelMcast::Monitor();
  std::vector<Bytes> sent = lan.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(DataEntries(sent[0]), (std::vector<Entry>{{static_cast<uint16_t>(proxy | 2), 0x0777, 1.25}}));
  // Losing the remote server removes the proxy, so later tests do not meet it.
  ZelDevMap::RemoteServerLost(QalPath(hops, 0), nullptr, nullptr);
}

TEST_F(Mcast, CutDataTelegramDeliversTheWholeEntries) {
  Loopback loop;
  RecordingSig values;
  values.JoinSigEvents();
  // The first entry is complete. The second breaks off inside its time word, so only handle 0x41
  // is expected.
  Bytes bytes{0, 0x00, 0x41, 0x12, 0x34, 0x01, 0x00, 0x42, 0x12};
  loop.Receive(bytes);
  std::vector<SigEvent::Info> got = values.Got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].handle, 0x41);
}

// ---------------------------------------------------------------- log events

std::vector<Bytes> gLogSent;
void KeepLog(const QalData& t, const char*) { gLogSent.push_back(qaltest::BytesOf(t)); }

TEST(LogMcast, EventModulesBeyond127StayOnThisNode) {
  QalLogMcast::SetSendHook(&KeepLog);
  for (unsigned module : {5u, 127u, 128u, 200u}) {
    SCOPED_TRACE(module);
    gLogSent.clear();
    QalLogMcast::Message m;
    m.event = true;
    m.module = static_cast<uint8_t>(module);
    QalLogMcast::Publish(m);
    // Event modules from 128 up are expected to reach no send. Byte 2 of a sent telegram is the
    // module number.
    ASSERT_EQ(gLogSent.size(), module < 128 ? 1u : 0u);
    if (module < 128) {
      EXPECT_EQ(gLogSent[0][2], module);
    }
  }
  QalLogMcast::SetSendHook(nullptr);
}

}  // namespace
