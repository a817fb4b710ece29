// Data streams and command pipes on a network of the object tree without a
// stack: the class service open by name, the header byte's flow control,
// the pseudo-terminal of a pipe and its end-of-session byte. A fake
// connection stands for the I/O connection that binds to a stream.
#include "DEVNET/dnstream.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DEVNET/dnpipe.h"
#include "tests/DEVNET/dn_fixture.h"

namespace dnstream_test {

using dntest::Bytes;

// An in-memory buffer with a settable free space.
class MemBuf final : public DeviceNetStreamBuf {
 public:
  std::string data;
  int free = 1000;
  int resets = 0;
  int Read(uint8_t* buffer, int length, int) override {
    int n = std::min<int>(length, static_cast<int>(data.size()));
    std::memcpy(buffer, data.data(), static_cast<size_t>(n));
    data.erase(0, static_cast<size_t>(n));
    return n;
  }
  int Write(uint8_t const* d, int length, int) override {
    data.append(reinterpret_cast<char const*>(d), static_cast<size_t>(length));
    return length;
  }
  int FreeSpace() override { return free; }
  int UsedSpace() override { return static_cast<int>(data.size()); }
  void Reset(bool flush) override {
    ++resets;
    if (flush) data.clear();
  }
};

class FakeConnection final : public DnConnection {
 public:
  uint16_t ConnectionInstance() const override { return 7; }
  uint16_t ProducedConnectionId() const override { return 0x3C5; }
};

class Stream final : public DeviceNetDataStream {
 public:
  using DeviceNetDataStream::DeviceNetDataStream;
};

class DnStreamTest : public ::testing::Test {
 protected:
  dntest::TestNetwork net{dntest::NextNetworkNumber()};

  std::unique_ptr<Stream> Make(char const* name, DeviceNetStreamBuf* in = nullptr,
                               DeviceNetStreamBuf* out = nullptr) {
    auto s = std::make_unique<Stream>(net.Number(), name, in, out);
    s->Publish();
    return s;
  }
  // Class service open by name: the general status, the instance in *inst.
  uint8_t OpenByName(char const* name, uint16_t* inst = nullptr) {
    Bytes req{static_cast<uint8_t>(strlen(name))};
    req.insert(req.end(), name, name + strlen(name));
    uint8_t reply[8];
    uint16_t len = sizeof reply;
    uint8_t general = 0, additional = 0;
    ASC* cls = ASC::instance(net.Number(), dnstream::kClassId, 0);
    EXPECT_NE(cls, nullptr);
    if (!cls->execute(dnstream::kOpenByName, req.data(), static_cast<uint16_t>(req.size()), reply, &len,
                      &general, &additional))
      return general;
    EXPECT_EQ(len, 2);
    if (inst) *inst = static_cast<uint16_t>(reply[0] | reply[1] << 8);
    return 0;
  }
  static Bytes Produce(DeviceNetDataStream& s, uint16_t cap = 56) {
    uint8_t buf[256];
    uint16_t len = cap;
    EXPECT_EQ(s.GetAttributeSingle(dnstream::kAttrProduce, buf, &len), 0);
    return Bytes(buf, buf + len);
  }
  static uint8_t Consume(DeviceNetDataStream& s, Bytes const& msg) {
    return s.SetAttributeSingle(dnstream::kAttrConsume, msg.data(), static_cast<uint16_t>(msg.size()));
  }
};

TEST_F(DnStreamTest, OpenByNameClaimsTheFirstIdleStreamOnly) {
  auto a = Make("CommandServer");
  auto b = Make("CommandServer");
  auto other = Make("Other");
  uint16_t inst = 0;
  ASSERT_EQ(OpenByName("CommandServer", &inst), 0);
  EXPECT_EQ(inst, a->InstanceNo());
  ASSERT_EQ(OpenByName("CommandServer", &inst), 0);
  EXPECT_EQ(inst, b->InstanceNo());
  // Both claimed (a also connected): no idle stream of that name is left.
  FakeConnection c;
  a->Connect(&c);
  EXPECT_EQ(OpenByName("CommandServer"), dn::kResourceUnavailable);
  EXPECT_EQ(OpenByName("Nothing"), dn::kResourceUnavailable);
  // Only 13 characters are compared.
  auto longName = Make("ABCDEFGHIJKLMNO");
  EXPECT_EQ(OpenByName("ABCDEFGHIJKLMxx", &inst), 0);
  EXPECT_EQ(inst, longName->InstanceNo());
}

TEST_F(DnStreamTest, AClaimedStreamRefusesAllButABinding) {
  auto a = Make("Data");
  ASSERT_EQ(OpenByName("Data"), 0);
  EXPECT_EQ(a->StreamState(), dnstream::kClaimed);
  // A claimed stream refuses everything but a binding.
  EXPECT_EQ(Consume(*a, {0x40, 1}), dn::kObjectStateConflict);
  uint8_t reply[4];
  uint16_t len = sizeof reply;
  uint8_t g = 0, add = 0;
  EXPECT_FALSE(a->execute(dnstream::kService47, nullptr, 0, reply, &len, &g, &add));
  EXPECT_EQ(g, dn::kObjectStateConflict);
  EXPECT_EQ(OpenByName("Data"), dn::kResourceUnavailable);
}

TEST(DnStreamTable, StatesAndEvents) {
  using dnstream::Act;
  using dnstream::Action;
  struct Case {
    uint8_t state, event;
    Action action;
  } const cases[] = {
      {0, 4, Action::kClaim},   {0, 7, Action::kOpen},    {0, 6, Action::kRefuse},
      {1, 7, Action::kOpen},    {1, 1, Action::kRefuse},  {1, 8, Action::kRefuse},
      {2, 1, Action::kProduce}, {2, 6, Action::kConsume}, {2, 8, Action::kClose},
      {2, 4, Action::kRefuse},  {3, 4, Action::kNothing}, {3, 8, Action::kNothing},
  };
  for (Case const& c : cases)
    EXPECT_EQ(Act(c.state, c.event), c.action) << int(c.state) << "/" << int(c.event);
}

TEST_F(DnStreamTest, HeaderFlowControl) {
  MemBuf in, out;
  auto s = Make("Flow", &in, &out);
  FakeConnection c;
  s->Connect(&c);
  ASSERT_EQ(s->StreamState(), dnstream::kConnected);
  out.data = "hello";
  // The peer says its inbound buffer is full: nothing is sent.
  ASSERT_EQ(Consume(*s, {0xC0}), 0);
  EXPECT_EQ(Produce(*s), (Bytes{0x00}));   // data pending, none sent
  ASSERT_EQ(Consume(*s, {0x40}), 0);
  EXPECT_EQ(Produce(*s), (Bytes{0x40, 'h', 'e', 'l', 'l', 'o'}));
  // After sending, the next message waits for the peer's answer.
  out.data = "x";
  EXPECT_EQ(Produce(*s), (Bytes{0x00}));
  // Data in, and a full inbound buffer is announced.
  ASSERT_EQ(Consume(*s, {0x40, 'a', 'b'}), 0);
  EXPECT_EQ(in.data, "ab");
  in.free = 10;
  EXPECT_EQ(Produce(*s), (Bytes{0x40 | 0x80, 'x'}));
  // No more than one message of the cap is taken.
  out.data = std::string(100, 'z');
  ASSERT_EQ(Consume(*s, {0x40}), 0);
  EXPECT_EQ(Produce(*s, 8).size(), 8u);
  EXPECT_EQ(out.data.size(), 93u);
}

TEST_F(DnStreamTest, ConsumeErrors) {
  MemBuf out;
  auto noInbound = Make("NoIn", nullptr, &out);
  FakeConnection c;
  noInbound->Connect(&c);
  uint8_t buf[4];
  uint16_t zero = 0;
  EXPECT_EQ(noInbound->GetAttributeSingle(dnstream::kAttrProduce, buf, &zero), dn::kVendorSpecific);
  EXPECT_EQ(noInbound->SetAttributeSingle(dnstream::kAttrConsume, buf, 0), dn::kNotEnoughData);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Consume(*noInbound, {0x40, 1, 2}), dnstream::kInboundWriteFailed);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "DnStream: theInStream->Write failed\n");
  // A header alone is fine without an inbound buffer.
  EXPECT_EQ(Consume(*noInbound, {0x40}), 0);
  uint16_t len = sizeof buf;
  EXPECT_EQ(noInbound->GetAttributeSingle(9, buf, &len), dn::kAttributeNotSupported);
  len = 3;
  EXPECT_EQ(noInbound->GetAttributeSingle(dnstream::kAttrName, buf, &len), dn::kReplyDataTooLarge);
}

// A gate that knows MAC 3 as allowed and 4 as refused and records checks.
class FakeGate final : public DnStreamGate {
 public:
  std::vector<int> checks;
  Verdict Known(uint16_t, uint8_t mac) override {
    return mac == 3 ? Verdict::kAllowed : mac == 4 ? Verdict::kRefused : Verdict::kUnknown;
  }
  void StartCheck(uint16_t, uint8_t mac) override { checks.push_back(mac); }
};

TEST_F(DnStreamTest, GateDecidesWhoMayClaimAndBind) {
  FakeGate gate;
  auto s = std::make_unique<Stream>(net.Number(), "CommandServer", nullptr, nullptr);
  s->SetGate(&gate);
  s->Publish();
  uint8_t status = 0;
  // A refused peer: no claim, the refusal code.
  EXPECT_FALSE(s->TryOpenByName("CommandServer", 4, false, true, &status));
  EXPECT_EQ(status, dnstream::kPeerRefused);
  EXPECT_EQ(s->StreamState(), dnstream::kIdle);
  // An unknown peer claims, and is checked; refused by the check, the
  // claim is withdrawn.
  EXPECT_TRUE(s->TryOpenByName("CommandServer", 12, false, true, &status));
  EXPECT_EQ(gate.checks, (std::vector<int>{12}));
  s->PeerChecked(11, false);   // another peer's verdict changes nothing
  EXPECT_EQ(s->StreamState(), dnstream::kClaimed);
  s->PeerChecked(12, false);
  EXPECT_EQ(s->StreamState(), dnstream::kIdle);
  // A known board claims without a check.
  EXPECT_TRUE(s->TryOpenByName("CommandServer", 3, false, true, &status));
  EXPECT_EQ(gate.checks.size(), 1u);
  // A binding whose peer cannot be told is dropped.
  FakeConnection c;
  s->Connect(&c);
  EXPECT_EQ(s->StreamState(), dnstream::kClaimed);
}

// A claim whose set-up failed on the claimer's side never gets its
// connection: the claimer may claim the stream again at once, another
// peer once the claim has lapsed; a bound stream stays taken.
TEST_F(DnStreamTest, AClaimThatNeverBindsDoesNotKeepTheStream) {
  struct Case {
    char const* what;
    int second;            // the MAC id of the second claim
    int64_t afterMs;       // time between the claims
    bool boundBetween;     // a connection bound to the first claim
    bool claimed;
  };
  Case const cases[] = {
      {"the claimer again", 3, 0, false, true},
      {"another peer, claim still fresh", 5, DeviceNetDataStream::kClaimLapseMs - 1, false, false},
      {"another peer, claim lapsed", 5, DeviceNetDataStream::kClaimLapseMs, false, true},
      {"the claimer, stream connected", 3, 0, true, false},
      {"another peer, stream connected long", 5, 2 * DeviceNetDataStream::kClaimLapseMs, true, false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    linuxHlpClockManual(true, 1000000000);
    auto s = Make("CommandServer");
    uint8_t status = 0;
    ASSERT_TRUE(s->TryOpenByName("CommandServer", 3, false, true, &status));
    FakeConnection conn;
    if (c.boundBetween) {
      s->Connect(&conn);
      ASSERT_EQ(s->StreamState(), dnstream::kConnected);
    }
    linuxHlpClockAdvanceMs(c.afterMs);
    EXPECT_EQ(s->TryOpenByName("CommandServer", c.second, false, true, &status), c.claimed);
    if (c.claimed) {
      EXPECT_EQ(s->StreamState(), dnstream::kClaimed);
    }
    if (c.boundBetween) s->Disconnect(&conn, ASC::kConnectionDeleted);
    s.reset();
    linuxHlpClockManual(false);
  }
}

// With the cabinet secret the gate admits by proof: a claim only from a
// proven explicit connection, with no identity check.
class ProofGate final : public DnStreamGate {
 public:
  std::vector<int> checks;
  Verdict Known(uint16_t, uint8_t) override { return Verdict::kAllowed; }
  void StartCheck(uint16_t, uint8_t mac) override { checks.push_back(mac); }
  bool ByProof() override { return true; }
};

TEST_F(DnStreamTest, ByProofOnlyAProvenConnectionClaims) {
  ProofGate gate;
  auto s = std::make_unique<Stream>(net.Number(), "CommandServer", nullptr, nullptr);
  s->SetGate(&gate);
  s->Publish();
  uint8_t status = 0;
  // Not proven: refused, even a peer the identity check would let in.
  EXPECT_FALSE(s->TryOpenByName("CommandServer", 3, false, true, &status));
  EXPECT_EQ(status, dnstream::kPeerRefused);
  EXPECT_EQ(s->StreamState(), dnstream::kIdle);
  EXPECT_TRUE(s->TryOpenByName("CommandServer", 3, true, true, &status));
  EXPECT_EQ(s->StreamState(), dnstream::kClaimed);
  EXPECT_TRUE(gate.checks.empty());
}

// ------------------------------------------------------------------ pipes

// Bytes that arrive on a stream within a short while.
std::string ReadSome(FILE* f) {
  std::string got;
  pollfd p{fileno(f), POLLIN, 0};
  while (poll(&p, 1, 200) > 0) {
    char b[64];
    ssize_t n = read(fileno(f), b, sizeof b);
    if (n <= 0) break;
    got.append(b, static_cast<size_t>(n));
  }
  return got;
}

TEST_F(DnStreamTest, PipeCarriesShellTextAndEndsWithSub) {
  DnPipe* created = DnPipe::Create(net.Number(), "PipeTest");
  ASSERT_NE(created, nullptr);
  std::unique_ptr<DnPipe2> pipe(static_cast<DnPipe2*>(created));
  FakeConnection c;
  pipe->Connect(&c);
  // Peer data reaches the shell's input unchanged (raw terminal).
  ASSERT_EQ(Consume(*pipe, {0x40, 'v', 'e', 'r', '\r', '\n'}), 0);
  EXPECT_EQ(ReadSome(pipe->In()), "ver\r\n");
  // The shell's output goes to the peer.
  fputs("4>\n\x1a", pipe->Out());
  fflush(pipe->Out());
  Bytes got;
  for (int i = 0; i < 20 && got.size() < 5; ++i) {
    usleep(10000);
    Bytes p = Produce(*pipe);
    got.insert(got.end(), p.begin() + 1, p.end());
    Consume(*pipe, {0x40});
  }
  EXPECT_EQ(got, (Bytes{'4', '>', '\n', 0x1a}));
  // Closing the connection tells the shell the session is over.
  pipe->Disconnect(&c, ASC::kConnectionDeleted);
  EXPECT_EQ(pipe->StreamState(), dnstream::kIdle);
  EXPECT_EQ(ReadSome(pipe->In()), "\x1a");
}

TEST_F(DnStreamTest, ResolveTellsPipeStreamsFromOthers) {
  DnPipe* created = DnPipe::Create(net.Number(), "ResolveTest");
  ASSERT_NE(created, nullptr);
  std::unique_ptr<DnPipe2> pipe(static_cast<DnPipe2*>(created));
  EXPECT_EQ(DnPipe::Resolve(stdin), 2032);
  EXPECT_EQ(DnPipe::Resolve(stdout), 2032);
  // Without a connection of a stack there is no id either.
  EXPECT_EQ(DnPipe::Resolve(pipe->In()), 2032);
}

TEST(DnPipeAllowList, Parse) {
  struct Case {
    char const* text;
    uint64_t mask;
  } const cases[] = {
      {nullptr, 0}, {"", 0}, {"3,7", (1u << 3) | (1u << 7)}, {" 5 , 63", (1u << 5) | (uint64_t{1} << 63)},
      {"64,-1,x,9", 1u << 9}, {"0x10", 0}, {"2;3", 0},
  };
  for (Case const& c : cases) EXPECT_EQ(DnPipe2::ParseAllowList(c.text), c.mask) << (c.text ? c.text : "null");
}

}  // namespace dnstream_test
