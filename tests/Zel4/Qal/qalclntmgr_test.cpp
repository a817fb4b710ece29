// Client manager command 256 on stand-in server connections and a stand-in
// creator: the port and connection lists (never the asking client's own
// connection), making, removing and counting connections, and the reset of
// the nodes behind them, also as the server manager's child-node hook.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Zel4/Qal/qalclntmgr.h"
#include "Zel4/Qal/qalendpoint.h"
#include "Zel4/Qal/qalsrvmgr.h"
#include "tests/Zel4/Qal/fake_sender.h"
#include "tests/Zel4/Qal/qal_fakes.h"

namespace {

using qaltest::FakeConnection;
using zeltest::Bytes;
using zeltest::FakeSender;
using zeltest::Req;

struct Outcome {
  std::string err;   // "" for success
  std::vector<Bytes> sent;
};

Outcome Ask(const Req& r, FakeSender& ep) {
  ep.Clear();
  Bytes bytes = r.bytes;
  QalDataStatic m(bytes.data(), static_cast<uint32_t>(bytes.size()));
  m.pop_qalcmd();
  qal_err const err = QalClntManager::ExecuteRequest(ep, m);
  return {err.text() != nullptr ? err.text() : "", ep.Sent()};
}

Req Cmd256(uint8_t sub) { return Req().b(0x05).b(0xFF).b(1).b(sub); }

// The reply's values as text: "b:<n>" for a level or index byte, "s:<text>".
std::vector<std::string> Decode(const Bytes& reply, const char* layout) {
  Bytes copy = reply;
  QalDataStatic m(copy.data(), static_cast<uint32_t>(copy.size()));
  std::vector<std::string> out;
  uint32_t pos = 1;
  while (pos < m.Length()) {
    for (const char* l = layout; *l != 0 && pos < m.Length(); ++l) {
      if (*l == 'b') out.push_back("b:" + std::to_string(m.get_byte(pos)));
      if (*l == 's') {
        const char* s = m.get_string(pos);
        out.push_back(std::string("s:") + (s != nullptr ? s : "?"));
      }
    }
  }
  return out;
}

bool Contains(const std::vector<std::string>& all, const std::vector<std::string>& part) {
  return std::search(all.begin(), all.end(), part.begin(), part.end()) != all.end();
}

// A transport of two ports "tport0" and "tport1" whose servers are the
// addresses "t<n>"; it makes FakeConnections on "tport0".
class TestCreator : public QalServerConnection::Creator {
 public:
  const char* Name() const override { return "testnet"; }
  bool NextPort(int after, QalName& name) const override {
    if (after >= 1) return false;
    name = QalName(after == -1 ? "tport0" : "tport1");
    return true;
  }
  int64_t NextServer(int port, int64_t after) const override {
    if (port != 0) return -1;
    for (QalEndpoint* e = QalEndpoint::First(EP_SERVER_CONNECTION); e != nullptr; e = e->Next()) {
      int64_t const a = AddrFromStr(e->NetAddress().c_str());
      if (e->NetworkPort().Equals("tport0") && a > after) return a;
    }
    return -1;
  }
  int PortFromStr(const char* text) const override {
    return QalName("tport0") == text ? 0 : QalName("tport1") == text ? 1 : -1;
  }
  int64_t AddrFromStr(const char* text) const override {
    return text != nullptr && text[0] == 't' && text[1] >= '0' && text[1] <= '9' ? text[1] - '0' : -1;
  }
  int IsPresent(int, int64_t) const override { return 0; }
  // This node's address on tport1 only.
  QalName PortAddress(int port) const override { return QalName(port == 1 ? "own1" : ""); }
  QalServerConnection* Create(int port, int64_t address) override {
    if (port != 0) return nullptr;
    std::string const name = "t" + std::to_string(address);
    auto* c = new FakeConnection(name.c_str());
    c->m_port = QalName("tport0");
    made.push_back(c);
    return c;
  }
  std::vector<FakeConnection*> made;
};

class ClntMgr : public ::testing::Test {
 protected:
  void TearDown() override {
    for (FakeConnection* c : creator.made)
      if (QalServerConnection::FindExisting(c->Index()) == c) delete c;
    QalSrvrManager::SetResetNodeChildren(nullptr);
  }
  TestCreator creator;
  FakeSender asker{"10.1.2.3", "lan1"};
};

TEST_F(ClntMgr, ListsPortsOfEveryCreatorAndTheServersFoundOnThem) {
  QalServerConnection* c = QalServerConnection::Creator::FindOrCreate("tport0", "t3");
  ASSERT_NE(c, nullptr);
  Outcome o = Ask(Cmd256(0), asker);
  ASSERT_EQ(o.err, "");
  ASSERT_EQ(o.sent.size(), 1u);
  // Levels and names; level 1 carries this node's address on the port as
  // the creator gives it.
  std::vector<std::string> v = Decode(o.sent[0], "bs");
  EXPECT_TRUE(Contains(v, {"b:0", "s:testnet", "b:1", "s:tport0"})) << ::testing::PrintToString(v);
  o = Ask(Cmd256(1), asker);
  ASSERT_EQ(o.sent.size(), 1u);
  std::vector<std::string> found;
  Bytes bytes = o.sent[0];
  QalDataStatic m(bytes.data(), static_cast<uint32_t>(bytes.size()));
  uint32_t pos = 1;
  while (pos < m.Length()) {
    unsigned const level = m.get_byte(pos);
    std::string text = std::to_string(level) + ":" + m.get_string(pos);
    if (level == 1) text += std::string("@") + m.get_string(pos);
    found.push_back(text);
  }
  EXPECT_TRUE(Contains(found, {"0:testnet", "1:tport0@", "2:t3", "1:tport1@own1"}))
      << ::testing::PrintToString(found);
}

TEST_F(ClntMgr, ConnectionListLeavesOutTheAskingClientsOwnPort) {
  FakeConnection own("10.0.0.9");
  own.m_port = QalName("lan1");   // the network the asker came in through
  FakeConnection other("t5");
  other.m_port = QalName("tport0");
  other.ConnectionChanged(false);
  Outcome o = Ask(Cmd256(2), asker);
  ASSERT_EQ(o.err, "");
  ASSERT_EQ(o.sent.size(), 1u);
  std::vector<std::string> v = Decode(o.sent[0], "bss");
  EXPECT_TRUE(Contains(v, {"b:" + std::to_string(other.Index()), "s:tport0", "s:t5"}))
      << ::testing::PrintToString(v);
  EXPECT_FALSE(Contains(v, {"s:10.0.0.9"}));
  // Seen from another network the same connection is listed, online.
  FakeSender fromElsewhere("10.1.2.3", "can1");
  v = Decode(Ask(Cmd256(2), fromElsewhere).sent.at(0), "bss");
  EXPECT_TRUE(Contains(v, {"b:" + std::to_string(own.Index() | 0x80), "s:lan1", "s:10.0.0.9"}));
}

// A connection beyond the 31 indices could never be named by a path: with
// every index taken, 256/3 answers 255 and makes nothing (no socket, no
// record); a connection that exists is still found.
TEST_F(ClntMgr, WithEveryIndexTakenMakesNothingAndAnswers255) {
  Outcome o = Ask(Cmd256(3).s("tport0").s("t3"), asker);
  ASSERT_EQ(creator.made.size(), 1u);
  std::vector<std::unique_ptr<FakeConnection>> fill;
  while (QalServerConnection::IndexFree()) fill.push_back(std::make_unique<FakeConnection>("filler"));
  EXPECT_LE(fill.size(), QalServerConnection::MaxConnections - 1);

  auto index = [](const Outcome& r) {
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.sent.size(), 1u);
    if (r.sent.size() != 1) return -1;
    Bytes bytes = r.sent[0];
    QalDataStatic reply(bytes.data(), static_cast<uint32_t>(bytes.size()));
    uint32_t pos = 1;
    return static_cast<int>(reply.get_int(pos));
  };
  EXPECT_EQ(index(Ask(Cmd256(3).s("tport0").s("t7"), asker)), 255);
  EXPECT_EQ(QalServerConnection::Creator::FindOrCreate("tport0", "t8"), nullptr);
  EXPECT_EQ(creator.made.size(), 1u);
  EXPECT_EQ(index(Ask(Cmd256(3).s("tport0").s("t3"), asker)), creator.made[0]->Index());

  // One index free again: the next request makes its connection.
  fill.pop_back();
  EXPECT_NE(index(Ask(Cmd256(3).s("tport0").s("t7"), asker)), 255);
  EXPECT_EQ(creator.made.size(), 2u);
}

TEST_F(ClntMgr, MakesCountsAndRemovesConnections) {
  Outcome o = Ask(Cmd256(3).s("tport0").s("t7"), asker);
  ASSERT_EQ(o.err, "");
  ASSERT_EQ(creator.made.size(), 1u);
  FakeConnection* c = creator.made[0];
  uint8_t const index = c->Index();
  ASSERT_EQ(o.sent.size(), 1u);
  QalDataStatic reply(o.sent[0].data(), static_cast<uint32_t>(o.sent[0].size()));
  uint32_t pos = 1;
  EXPECT_EQ(reply.get_int(pos), index);
  EXPECT_EQ(pos, reply.Length());
  // Asked again: the same connection.
  EXPECT_EQ(Ask(Cmd256(3).s("TPORT0").s("t7"), asker).sent, o.sent);
  EXPECT_EQ(creator.made.size(), 1u);

  // Traffic of the last completed period (over 1000 ms).
  c->TxLog().Reset();
  c->TxLog().LogActivity(30, 1000);
  c->TxLog().LogActivity(12, 2100);
  c->RxLog().Reset();
  c->RxLog().LogActivity(5, 1000);
  c->RxLog().LogActivity(0, 2100);
  c->McastLog().Reset();
  EXPECT_EQ(Ask(Cmd256(5).b(index), asker).sent, (std::vector<Bytes>{{0x05, 0x18, 42, 0x08 + 5, 0x08}}));

  struct Case {
    const char* what;
    Req request;
    const char* err;
  } const cases[] = {
      {"unknown port", Cmd256(3).s("nosuchport").s("t1"), "server not found"},
      {"no address", Cmd256(3).s("tport0"), "server not found"},
      {"port that makes nothing", Cmd256(3).s("tport1").s("t1"), "server not found"},
      {"traffic of index 0", Cmd256(5).b(0), "list-mode not implemented"},
      {"traffic of no connection", Cmd256(5).b(31), "server not found"},
      {"remove no connection", Cmd256(4).b(31), "server not found"},
      {"sub-command 7", Cmd256(7), "cmd not found"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Outcome r = Ask(k.request, asker);
    EXPECT_EQ(r.err, k.err);
    EXPECT_TRUE(r.sent.empty());
  }

  o = Ask(Cmd256(4).b(index), asker);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.sent, (std::vector<Bytes>{{0x05}}));
  EXPECT_EQ(QalServerConnection::FindExisting(index), nullptr);
  creator.made.clear();   // gone with the removal
}

// 256/6 resets the node behind every connection (257/2 with the flag, no
// reply wanted); the server manager reaches it through its hook.
TEST_F(ClntMgr, ResetsTheNodesBehindEveryConnection) {
  FakeConnection a("t1"), b("t2");
  Outcome o = Ask(Cmd256(6).x({0x09}), asker);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.sent, (std::vector<Bytes>{{0x05}}));
  Bytes const withChildren{0x80, 0xFF, 0x02, 0x02, 0x09};
  EXPECT_EQ(a.Requests(), (std::vector<Bytes>{withChildren}));
  EXPECT_EQ(b.Requests(), (std::vector<Bytes>{withChildren}));

  ASSERT_TRUE(QalClntManager::Install());
  EXPECT_EQ(QalSrvrManager::ResetNodeChildren(QalPath::Myself, 0), nullptr);
  Bytes const alone{0x80, 0xFF, 0x02, 0x02, 0x08};
  EXPECT_EQ(a.Requests().back(), alone);
  EXPECT_EQ(b.Requests().back(), alone);
}

}  // namespace
