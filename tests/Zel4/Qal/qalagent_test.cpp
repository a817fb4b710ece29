// Command 1 on this node: remote owners taking, releasing, writing and
// notifying devices, every write path answering done only for a write that
// landed, only the owner's client acting on an owned output,
// writes through the blocking flags and an interlocker as command 0's, the
// release of every device of a lost client, the firewall over its
// sub-commands, and the agent handler's sink requests and whose
// acknowledgement they take.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Zel4/Dev/Interlock/interlock.h"
#include "Zel4/Dev/zeldevcmds.h"
#include "Zel4/Dev/zeloutput.h"
#include "Zel4/Qal/qalagent.h"
#include "Zel4/Qal/qalfamilies.h"
#include "tests/Zel4/Qal/fake_sender.h"
#include "tests/Zel4/Qal/qal_fakes.h"
#include "tests/Zel4/domain_events.h"
#include "tests/support/fake_device.h"
#include "tests/support/memstream.h"
#include "tests/support/shell_line.h"
#include "tests/support/wait_until.h"

namespace {

using zeltest::Bytes;
using zeltest::FakeSender;
using zeltest::Req;

// An output with an owner connection as the domain's outputs have: another
// owner is refused, the owner releases; DirectWrite, TrigWrite, Negotiate
// and Notify are recorded.
class Valve : public zeltest::FakeDevice {
 public:
  explicit Valve(const char* name) : FakeDevice(name, 3, 0) {}
  uint32_t Status() const override { return status; }
  bool SetConnection(int conn, ZelDevice* dev, int peer) override {
    if ((conn & ~static_cast<int>(ConnOwnerReq)) != 1) return false;
    std::lock_guard<Mutex> g(mx);
    if (owner != nullptr && owner != dev) return false;
    owner = peer != 0 ? dev : nullptr;
    return true;
  }
  ZelDevice* GetConnection(int conn, const char** name, int* peer) override {
    if (conn != 1) return nullptr;
    if (name != nullptr) *name = "Owner";
    if (peer != nullptr) *peer = 0;
    std::lock_guard<Mutex> g(mx);
    return owner;
  }
  void DirectWrite(double v) override {
    std::lock_guard<Mutex> g(mx);
    direct.push_back(v);
  }
  bool TrigWrite(double v, uint32_t) override {
    trig = v;
    return trigOk;
  }
  int Negotiate(int code, const char* text) override { return code * 10 + static_cast<int>(strlen(text)); }
  void Notify(bool on, int code) override { notified = (on ? 1000 : 0) + code; }
  ZelDevice* Owner() {
    std::lock_guard<Mutex> g(mx);
    return owner;
  }
  std::vector<double> Direct() {
    std::lock_guard<Mutex> g(mx);
    return direct;
  }

  uint32_t status = 0x1000;
  double trig = -1;
  bool trigOk = true;
  int notified = -1;

 private:
  mutable Mutex mx;
  ZelDevice* owner = nullptr;
  std::vector<double> direct;
};

struct Outcome {
  std::string err;   // "" for success
  Bytes reply;       // the reply's bytes after the header
};

class AgentCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    QalZelAgCmd::Install();
    c1 = server.ConnectClient(101, 1);
    c2 = server.ConnectClient(102, 2);
    c3 = server.ConnectClient(103, 3);
    h1 = ZelDevMap::find_or_create(&v1);
    h2 = ZelDevMap::find_or_create(&v2);
  }
  // Runs a request of command 1 (or of cmd) from a client.
  Outcome Run(QalClientConnection* from, const Req& body, uint8_t cmd = 1) {
    Bytes bytes = Req().b(0x05).b(cmd).x(body.bytes).bytes;
    QalDataStatic m(bytes.data(), static_cast<uint32_t>(bytes.size()));
    m.pop_qalcmd();
    size_t const before = server.Replies().size();
    qal_err const err =
        cmd == 1 ? QalZelAgCmd::ExecuteRequest(*from, m) : QalZelPriCmd::ExecuteRequest(*from, m);
    Outcome o;
    if (err != nullptr) o.err = err.text();
    auto replies = server.Replies();
    if (replies.size() > before) o.reply.assign(replies.back().second.begin() + 1, replies.back().second.end());
    return o;
  }
  static Bytes Int(int32_t v) {
    QalDataBuf<8> m(0);
    m.append("i", v);
    return Bytes(m.Buffer() + 1, m.Buffer() + m.Length());
  }

  qaltest::FakeServer server{"lan1"};
  QalClientConnection* c1 = nullptr;
  QalClientConnection* c2 = nullptr;
  QalClientConnection* c3 = nullptr;
  Valve v1{"AgValve1"};
  Valve v2{"AgValve2"};
  QalSignalHandle h1 = 0, h2 = 0;
};

TEST_F(AgentCmd, OwnershipIsTakenOnceAndReleasedOnlyByItsOwner) {
  struct Step {
    const char* what;
    int from;   // client 1 or 2
    bool take;
    Bytes reply;
    bool ownedByC1;
    int usage;   // of c1's record
  } const steps[] = {
      {"take", 1, true, Int(0x1000), true, 1},
      {"same client again: status, count unchanged", 1, true, Int(0x1000), true, 1},
      {"release by a non-owner", 2, false, Int(-1), true, 1},
      {"take by another client: refused", 2, true, Int(-1), true, 1},
      {"release by the owner", 1, false, Int(0x1000), false, 0},
  };
  QalAgentServerX* agent = nullptr;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    Req r = Req().b(QalZelAgSub::Owner).w(h1);
    if (s.take) r.s("Flow1");
    Outcome o = Run(s.from == 1 ? c1 : c2, r);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.reply, s.reply);
    if (agent == nullptr) agent = QalAgentServerX::OwnerOf(&v1);
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(QalAgentServerX::OwnerOf(&v1) == agent, s.ownedByC1);
    EXPECT_EQ(agent->UsageCount(), s.usage);
  }
  // The refused client's record went back free; the owner's after release.
  EXPECT_EQ(agent->Client(), nullptr);
  EXPECT_EQ(v1.Owner(), nullptr);
}

TEST_F(AgentCmd, OwnerRecordIsNamedAfterTheClientAndAnOverlongNameIsRefused) {
  // "lan1/10.0.0.1 .. " leaves 30 characters for the owner's name.
  std::string const longest(30, 'x');
  Outcome o = Run(c1, Req().b(QalZelAgSub::Owner).w(h1).s((longest + "y").c_str()));
  EXPECT_EQ(o.err, "device not found");
  EXPECT_EQ(v1.Owner(), nullptr);
  o = Run(c1, Req().b(QalZelAgSub::Owner).w(h1).s(longest.c_str()));
  EXPECT_EQ(o.err, "");
  ASSERT_NE(v1.Owner(), nullptr);
  EXPECT_EQ(std::string(v1.Owner()->Name()), "lan1/10.0.0.1 .. " + longest);
  // The owner's name is the client's text: listings show it escaped, and
  // what is escaped counts towards the room.
  EXPECT_EQ(Run(c2, Req().b(QalZelAgSub::Owner).w(h2).s((std::string(7, 'x') + "\x1b\x1b\x1b\x9b\x7f\x07").c_str())).err,
            "device not found");
  o = Run(c2, Req().b(QalZelAgSub::Owner).w(h2).s("A\x1b]0;X\x07\x9b"));
  EXPECT_EQ(o.err, "");
  ASSERT_NE(v2.Owner(), nullptr);
  EXPECT_EQ(std::string(v2.Owner()->Name()), "lan1/10.0.0.2 .. A\\x1B]0;X\\x07\\x9B");
  // No client connection behind the sender, or no device: not found.
  FakeSender plain;
  Bytes bytes = Req().b(0x05).b(1).b(QalZelAgSub::Owner).w(h2).s("x").bytes;
  QalDataStatic m(bytes.data(), static_cast<uint32_t>(bytes.size()));
  m.pop_qalcmd();
  EXPECT_STREQ(QalZelAgCmd::ExecuteRequest(plain, m).text(), "device not found");
  EXPECT_EQ(Run(c1, Req().b(QalZelAgSub::Owner).w(0x7FE0).s("x")).err, "device not found");
}

TEST_F(AgentCmd, WriteNegotiateNotifyAndTheirErrors) {
  struct Case {
    const char* what;
    Req request;
    const char* err;
    Bytes reply;
  } const cases[] = {
      {"write without time", Req().b(QalZelAgSub::Write).w(h1).x({0x0B}), "", {}},
      {"write with time", Req().b(QalZelAgSub::Write).w(h2).x({0x0C}).w(0x0001), "", {}},
      {"negotiate", Req().b(QalZelAgSub::Negotiate).w(h1).s("abc").b(4), "", Int(43)},
      {"negotiate without text", Req().b(QalZelAgSub::Negotiate).w(h1), "device not found", {}},
      {"notify on", Req().b(QalZelAgSub::Notify).w(h1).b(0x85), "", {}},
      {"no device", Req().b(QalZelAgSub::Write).w(0x7FE0).x({0x0B}), "device not found", {}},
      {"unknown sub-command", Req().b(5).w(h1), "cmd not found", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = Run(c1, c.request);
    EXPECT_EQ(o.err, c.err);
    if (o.err.empty()) {
      EXPECT_EQ(o.reply, c.reply);
    }
  }
  EXPECT_EQ(v1.Direct(), (std::vector<double>{3.0}));   // 0x0B: the integer 3
  EXPECT_EQ(v2.trig, 4.0);
  EXPECT_EQ(v1.notified, 1005);
  v2.trigOk = false;
  EXPECT_EQ(Run(c1, Req().b(QalZelAgSub::Write).w(h2).x({0x0C}).w(0x0001)).err, "false returned");
}

// Every write path of a set point - command 0 by name (0/4), by index (0/1)
// and by handle (0/2), command 1 (1/1), each with and without a time, and
// the shell's "ws" with and without a delay - against a device that takes
// the value, one whose setter refuses it and one without a set point (a
// direct or timed write takes nothing): a write answered as done landed,
// and one that did not land is answered as refused.
TEST_F(AgentCmd, EveryWritePathAnswersDoneOnlyForAWriteThatLanded) {
  SignalCmdInit();
  using Sig = zeltest::FakeDevice::Sig;
  zeltest::FakeDevice dev{"AgPort", std::vector<Sig>{{"Enable"}, {"Connect"}, {"Value"}}};
  QalSignalHandle const h = ZelDevMap::find_or_create(&dev);
  Bytes const five{0x0D};   // tagged 5
  enum class Path { Cmd0, Cmd1, Shell };
  struct PathCase {
    const char* what;
    Path path;
    Req request;        // of command 0 or 1
    const char* line;   // of the shell
  } const paths[] = {
      {"0/4 by name", Path::Cmd0, Req().b(QalZelPriSub::WriteByNames).s("AgPort").s("Value").x(five), nullptr},
      {"0/4 by name, timed", Path::Cmd0,
       Req().b(QalZelPriSub::WriteByNames).s("AgPort").s("Value").x(five).w(0x0001), nullptr},
      {"0/1 by index", Path::Cmd0, Req().b(QalZelPriSub::Write).s("AgPort").b(3).x(five), nullptr},
      {"0/1 by index, timed", Path::Cmd0, Req().b(QalZelPriSub::Write).s("AgPort").b(3).x(five).w(0x0001),
       nullptr},
      {"0/2 by handle", Path::Cmd0, Req().b(QalZelPriSub::WriteByHandle).w(static_cast<uint16_t>(h + 3)).x(five),
       nullptr},
      {"0/2 by handle, timed", Path::Cmd0,
       Req().b(QalZelPriSub::WriteByHandle).w(static_cast<uint16_t>(h + 3)).x(five).w(0x0001), nullptr},
      {"1/1", Path::Cmd1, Req().b(QalZelAgSub::Write).w(h).x(five), nullptr},
      {"1/1 timed", Path::Cmd1, Req().b(QalZelAgSub::Write).w(h).x(five).w(0x0001), nullptr},
      {"ws", Path::Shell, Req(), "zel AgPort ws Value 5"},
      {"ws with a delay", Path::Shell, Req(), "zel AgPort ws Value 5 20"},
  };
  struct DevCase {
    const char* what;
    bool refuses;    // its setter refuses every value
    bool setPoint;   // direct and timed writes write signal 3
  } const devs[] = {
      {"takes the value", false, true},
      {"its setter refuses", true, true},
      {"without a set point", false, false},
  };
  for (const DevCase& d : devs)
    for (const PathCase& p : paths) {
      SCOPED_TRACE(std::string(d.what) + ", " + p.what);
      dev.refuseWrites = d.refuses;
      dev.takesSetPoint = d.setPoint;
      bool const lands = !d.refuses && (p.path != Path::Cmd1 || d.setPoint);
      if (p.path == Path::Shell) {
        zeltest::MemOut out;
        int const code = zeltest::RunLine(p.line, nullptr, out.get());
        EXPECT_EQ(code, lands ? 0 : 4);
        EXPECT_EQ(out.Text().find("could not be set") == std::string::npos, lands) << out.Text();
      } else {
        EXPECT_EQ(Run(c1, p.request, p.path == Path::Cmd0 ? 0 : 1).err, lands ? "" : "false returned");
      }
      auto const taken = dev.Take();
      if (lands) {
        ASSERT_EQ(taken.size(), 1u);
        EXPECT_EQ(taken[0].sig, 3);
        EXPECT_EQ(taken[0].value, 5.0);
      } else {
        EXPECT_TRUE(taken.empty());
      }
    }
}

// An on/off output whose hardware is a value.
class Out : public ZelInOutDevice {
 public:
  explicit Out(const char* name) : ZelInOutDevice(name, false, 7, 6) { Publish(); }
  ~Out() override {
    Retire();
  }
  void DirectWrite(double v) override { value.store(v); }
  bool Read(int sig, double* v) const override {
    if (sig == 3) return *v = value.load(), true;
    return ZelInOutDevice::Read(sig, v);
  }
  std::atomic<double> value{0.0};
};

// Requests that act on an output: 1/1 with and without time, 0/2 by
// handle, 1/2 with 1/3 (a blocking flag of its own switches it off).
enum class Act { WriteTimed, WriteDirect, WriteCmd0, NegotiateNotify };

struct ActCase {
  const char* what;
  Act act;
  double to;   // the value written
};

const ActCase kActs[] = {
    {"1/1 with time", Act::WriteTimed, 0.0},
    {"1/1 without time", Act::WriteDirect, 0.0},
    {"0/2 by handle", Act::WriteCmd0, 0.0},
    {"1/2 + 1/3 blocking flag on", Act::NegotiateNotify, 0.0},
};

class AgentGuard : public AgentCmd {
 protected:
  void SetUp() override {
    AgentCmd::SetUp();
    ho = ZelDevMap::find_or_create(&out);
  }
  // The request's error text ("" done).
  std::string Do(QalClientConnection* from, Act act, double v, QalSignalHandle h) {
    Bytes const value = v == 0.0 ? Bytes{0x08} : Bytes{0x09};   // tagged 0 / 1
    switch (act) {
      case Act::WriteTimed: return Run(from, Req().b(QalZelAgSub::Write).w(h).x(value).w(0)).err;
      case Act::WriteDirect: return Run(from, Req().b(QalZelAgSub::Write).w(h).x(value)).err;
      case Act::WriteCmd0: return Run(from, Req().b(2).w(static_cast<uint16_t>(h + 3)).x(value), 0).err;
      case Act::NegotiateNotify: {
        Outcome o = Run(from, Req().b(QalZelAgSub::Negotiate).w(h).s("Hold").b(17));
        if (!o.err.empty()) return o.err;
        return Run(from, Req().b(QalZelAgSub::Notify).w(h).b(0x80 | 17)).err;
      }
    }
    return "?";
  }

  domtest::EventCatcher events;
  Out out{"AgOut"};
  QalSignalHandle ho = 0;
};

// The owner (c1) switches its output off in every form; a client refused
// ownership (c2) and one that never asked (c3) are refused in every form,
// and the output stays on.
TEST_F(AgentGuard, OnlyTheOwnersClientActsOnAnOwnedOutput) {
  ASSERT_EQ(Run(c1, Req().b(QalZelAgSub::Owner).w(ho).s("Own")).err, "");
  ASSERT_EQ(Run(c2, Req().b(QalZelAgSub::Owner).w(ho).s("Thief")).reply, Int(-1));
  for (const ActCase& a : kActs) {
    SCOPED_TRACE(a.what);
    for (QalClientConnection* stranger : {c2, c3}) {
      out.value = 1.0;
      events.Drain();
      EXPECT_EQ(Do(stranger, a.act, a.to, ho), "false returned");
      EXPECT_EQ(out.value.load(), 1.0);
      EXPECT_EQ(out.Flags(), 0u) << "a stranger's blocking flag";
      // A refused write is the owned output's refusal (event 3201).
      if (a.act != Act::NegotiateNotify) {
        auto ev = events.Drain();
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].code, ZelElog::AccessRefused);
      }
    }
    EXPECT_EQ(Do(c1, a.act, a.to, ho), "");
    EXPECT_EQ(out.value.load(), 0.0);
    if (a.act == Act::NegotiateNotify) {
      // The owner clears its flag again and switches the output on.
      EXPECT_EQ(Run(c1, Req().b(QalZelAgSub::Notify).w(ho).b(17)).err, "");
      EXPECT_EQ(Do(c1, Act::WriteTimed, 1.0, ho), "");
      EXPECT_EQ(out.value.load(), 1.0);
    }
  }
  // Without an owner record every client may write it.
  ASSERT_EQ(Run(c1, Req().b(QalZelAgSub::Owner).w(ho)).err, "");
  EXPECT_EQ(Do(c3, Act::WriteTimed, 1.0, ho), "");
  EXPECT_EQ(out.value.load(), 1.0);
}

// A blocking flag holds the output off: the owner's switch-on by 1/1 is
// refused as its 0/2 is, with the blocking report.
TEST_F(AgentGuard, BlockingFlagRefusesTheOwnersWriteAsCommandZeroDoes) {
  ASSERT_EQ(Run(c1, Req().b(QalZelAgSub::Owner).w(ho).s("Own")).err, "");
  Outcome n = Run(c1, Req().b(QalZelAgSub::Negotiate).w(ho).s("Hold").b(17));
  ASSERT_EQ(n.reply, Int(17));
  ASSERT_EQ(Run(c1, Req().b(QalZelAgSub::Notify).w(ho).b(0x80 | 17)).err, "");
  ASSERT_TRUE(out.IsBlocked());
  for (Act act : {Act::WriteCmd0, Act::WriteTimed, Act::WriteDirect}) {
    SCOPED_TRACE(static_cast<int>(act));
    events.Drain();
    EXPECT_EQ(Do(c1, act, 1.0, ho), "false returned");
    EXPECT_EQ(out.value.load(), 0.0);
    auto ev = events.Drain();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].code, ZelElog::FlagBlocked);
  }
  ASSERT_EQ(Run(c1, Req().b(QalZelAgSub::Notify).w(ho).b(17)).err, "");
  EXPECT_EQ(Do(c1, Act::WriteDirect, 1.0, ho), "");
  EXPECT_EQ(out.value.load(), 1.0);
}

// Two members of an interlocker switched on by 1/1 (with and without time)
// end as by 0/2: the first goes off, the second is refused (event 3223).
TEST_F(AgentGuard, InterlockerMembersWrittenByCommandOneEndAsByCommandZero) {
  Out a{"AgIlkA"}, b{"AgIlkB"};
  struct Unregister {
    void operator()(InterLocker* d) const {
      ZelDevice::Destroy(d);
    }
  };
  std::unique_ptr<InterLocker, Unregister> il{ZelDevice::Make<InterLocker>(dstr("AgIlk"))};
  ASSERT_TRUE(il->SetConnection(4, &a, 3));
  ASSERT_TRUE(il->SetConnection(5, &b, 3));
  QalSignalHandle const ha = ZelDevMap::find_or_create(&a), hb = ZelDevMap::find_or_create(&b);
  for (Act act : {Act::WriteCmd0, Act::WriteTimed, Act::WriteDirect}) {
    SCOPED_TRACE(static_cast<int>(act));
    a.value = 0.0;
    b.value = 0.0;
    EXPECT_EQ(Do(c3, act, 0.0, ha), "");   // nobody holds the zone
    events.Drain();
    EXPECT_EQ(Do(c3, act, 1.0, ha), "");
    EXPECT_EQ(a.value.load(), 1.0);
    EXPECT_EQ(Do(c3, act, 1.0, hb), "false returned");
    EXPECT_EQ(a.value.load(), 0.0);
    EXPECT_EQ(b.value.load(), 0.0);
    auto ev = events.Drain();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].code, ZelElog::InterlockRefused);
    EXPECT_EQ(ev[0].text, "AgIlkB");
  }
}

TEST_F(AgentCmd, LostClientReleasesEveryDeviceItOwnedWithAZeroFirst) {
  domtest::EventCatcher events;
  Valve v3{"AgValve3"};
  QalSignalHandle const h3 = ZelDevMap::find_or_create(&v3);
  ASSERT_EQ(Run(c1, Req().b(QalZelAgSub::Owner).w(h1).s("Reg")).reply, Int(0x1000));
  ASSERT_EQ(Run(c1, Req().b(QalZelAgSub::Owner).w(h2).s("Reg")).reply, Int(0x1000));
  ASSERT_EQ(Run(c2, Req().b(QalZelAgSub::Owner).w(h3).s("Other")).reply, Int(0x1000));
  // The transport forgets the silent client: it goes offline.
  server.ForgetClient(*c1, 0);
  ASSERT_TRUE(zeltest::WaitUntil([&] { return v1.Owner() == nullptr && v2.Owner() == nullptr; }));
  qaltest::DrainWorkers();
  EXPECT_EQ(v1.Direct(), (std::vector<double>{0.0}));
  EXPECT_EQ(v2.Direct(), (std::vector<double>{0.0}));
  // The other client's device is untouched.
  EXPECT_NE(v3.Owner(), nullptr);
  EXPECT_TRUE(v3.Direct().empty());
  std::vector<domtest::Event> ev = events.Drain();
  int lost = 0;
  for (const domtest::Event& e : ev)
    if (e.code == ZelElog::NodeState) {
      ++lost;
      EXPECT_EQ(e.text, "qal-agent: client 'lan1/10.0.0.1' lost");
    }
  EXPECT_EQ(lost, 1);
}

// The owner is lost among more clients than the delegate rings hold, while
// the high worker is held: its devices are still released, written 0
// first, and a client already removed takes nothing.
TEST_F(AgentCmd, OwnerLostAmongManyClientsAtOnceIsCleanedUp) {
  qaltest::DrainWorkers();
  server.SetClientLimits(0, 0);
  ASSERT_EQ(Run(c1, Req().b(QalZelAgSub::Owner).w(h1).s("Reg")).reply, Int(0x1000));
  std::vector<QalClientConnection*> others;
  for (int i = 0; i < 300; ++i) others.push_back(server.ConnectClient(2000 + i, 3));
  static std::atomic<bool> hold;
  hold = true;
  ASSERT_TRUE(QalDelegate(
      [](void*) {
        while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      },
      nullptr, 0, true));
  uint64_t const dropped = QalDelegateDropped(true);
  for (QalClientConnection* c : others) server.ForgetClient(*c, 0);
  server.ForgetClient(*c1, 0);
  EXPECT_GT(QalDelegateDropped(true), dropped) << "the high ring ran full";
  // Its late request, run after the removal, binds nothing.
  EXPECT_EQ(Run(c1, Req().b(QalZelAgSub::Owner).w(h2).s("Reg")).err, "device not found");
  hold = false;
  ASSERT_TRUE(zeltest::WaitUntil([&] { return v1.Owner() == nullptr; }));
  qaltest::DrainWorkers();
  EXPECT_EQ(v1.Direct(), (std::vector<double>{0.0}));
  EXPECT_EQ(v2.Owner(), nullptr);
  EXPECT_EQ(QalAgentServerX::OwnerOf(&v1), nullptr);
}

// Through the dispatcher with the firewall on: an untrusted peer may only
// acknowledge.
TEST_F(AgentCmd, FirewallRefusesOwnerCommandsOfUntrustedPeers) {
  FireWall::SetTrustedHosts(0x0A090901, 0);
  QalCmd::EnableFirewall(true);
  for (unsigned sub = 0; sub <= 4; ++sub) {
    SCOPED_TRACE(sub);
    FakeSender ep("10.1.2.3");
    Bytes bytes = Req().b(0x05).b(1).b(static_cast<uint8_t>(sub)).w(h1).x(sub == 4 ? Bytes{0x00, 0x01} : Bytes{0x0B}).bytes;
    QalDataStatic m(bytes.data(), static_cast<uint32_t>(bytes.size()));
    qal_cmd const cmd = m.pop_qalcmd();
    QalCmd::HandleIncoming(2, static_cast<int>(cmd), ep, m);
    std::vector<Bytes> sent = ep.Sent();
    ASSERT_EQ(sent.size(), 1u);
    std::vector<std::string> logs = ep.Logs();
    if (sub != 4) {
      EXPECT_EQ(sent[0], (Bytes{0x85, 0x01}));
      ASSERT_EQ(logs.size(), 1u);
      EXPECT_EQ(logs[0], "cmd 1/" + std::to_string(sub) + " currently blocked");
    } else {
      // Past the firewall: the handler answers it (nothing waits for it).
      EXPECT_TRUE(logs.empty());
    }
  }
  EXPECT_TRUE(v1.Direct().empty());
  QalCmd::EnableFirewall(false);
  FireWall::SetTrustedHosts(0, 0);
}

// ---------------------------------------------------------------- sink requests

struct Sent {
  unsigned code;
  Bytes payload;
};
Mutex gSentLock;
std::vector<Sent> gSent;
// 0 none, 1 the request's id and 1, 2 another id, 3 command 1/4 with the
// request's id and the result cut off
std::atomic<int> gAckMode{0};
std::string gCutAckError;   // under gSentLock
std::atomic<QalClientConnection*> gAcker{nullptr};   // who acknowledges
std::atomic<int> gAcksTaken{0};

// Records the telegram and acknowledges as an owner would, before the
// handler waits (the acknowledgement must not be lost).
bool FakeTelegram(unsigned code, ZelMcast::Callback cb, void* arg) {
  QalDataBuf<64> t(6);
  if (!cb(t, arg)) return false;
  uint32_t pos = 1;
  t.get_byte(pos);
  int32_t const id = t.get_int(pos);
  {
    std::lock_guard<Mutex> g(gSentLock);
    gSent.push_back({code, Bytes(t.Buffer() + 1, t.Buffer() + t.Length())});
  }
  if (gAckMode == 1) gAcksTaken += QalAgentHandler::set_acknowledge(gAcker, id, 1) ? 1 : 0;
  if (gAckMode == 2) gAcksTaken += QalAgentHandler::set_acknowledge(gAcker, id + 100, 1) ? 1 : 0;
  if (gAckMode == 3) {
    QalDataBuf<16> ack(0x05);
    ack.append("cbi", 1u, unsigned{QalZelAgSub::SinkAck}, id);
    ack.pop_qalcmd();
    qal_err const err = QalZelAgCmd::ExecuteRequest(*gAcker.load(), ack);
    std::lock_guard<Mutex> g(gSentLock);
    gCutAckError = err != nullptr ? err.text() : "";
  }
  return true;
}

TEST_F(AgentCmd, SinkRequestsGoOnlyToRemoteOwnersAndMatchTheirAcknowledgement) {
  QalAgentHandler::SetTelegramSender(&FakeTelegram);
  gSent.clear();
  // No remote owner: -1 at once, nothing sent.
  EXPECT_EQ(QalAgentHandler::SendSinkMulticast(0, &v1, 2.5, 0), -1);
  EXPECT_TRUE(gSent.empty());
  ASSERT_EQ(Run(c1, Req().b(QalZelAgSub::Owner).w(h1).s("Cal")).reply, Int(0x1000));
  // Through the handler chain as a calibration applies a value.
  gAcker = c1;
  gAckMode = 1;
  EXPECT_EQ(QalAgentHandler::Instance().ApplyValue(&v1, 2.5, 0), 1);
  ASSERT_EQ(gSent.size(), 1u);
  EXPECT_EQ(gSent[0].code, 256u);
  {
    QalDataStatic p(gSent[0].payload.data(), static_cast<uint32_t>(gSent[0].payload.size()));
    uint32_t pos = 0;
    EXPECT_EQ(p.get_byte(pos), 0);   // value
    EXPECT_GT(p.get_int(pos), 0);
    EXPECT_EQ(p.get_real(pos), 2.5);
    p.get_word(pos);
    EXPECT_EQ(p.get_word(pos), h1);
  }
  // An acknowledgement of another id is not this request's: 0 after the wait.
  gAckMode = 2;
  EXPECT_EQ(QalAgentHandler::Instance().ApplyPaint(&v1, 1.0, 0), 0);
  // Concurrent requests never take each other's acknowledgement.
  gAckMode = 1;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) good += QalAgentHandler::SendSinkMulticast(i & 1, &v1, i, 0) == 1 ? 1 : 0;
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good.load(), 60);
  QalAgentHandler::SetTelegramSender(nullptr);
}

// An acknowledgement is taken only from the client the request went to,
// for the id it waits for, once; any other is refused by 1/4 and the
// request answers 0.
TEST_F(AgentCmd, SinkAcknowledgementIsTakenOnlyFromTheOwnerForThePendingId) {
  QalAgentHandler::SetTelegramSender(&FakeTelegram);
  ASSERT_EQ(Run(c1, Req().b(QalZelAgSub::Owner).w(h1).s("Cal")).reply, Int(0x1000));
  ASSERT_EQ(Run(c2, Req().b(QalZelAgSub::Owner).w(h1).s("Thief")).reply, Int(-1));
  struct Case {
    const char* what;
    QalClientConnection* from;
    int mode;
    int result;   // of the request
  } const cases[] = {
      {"owner, the pending id", c1, 1, 1},
      {"owner, another id", c1, 2, 0},
      {"client refused ownership, the pending id", c2, 1, 0},
      {"another client, the pending id", c3, 1, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    gAcker = k.from;
    gAckMode = k.mode;
    gAcksTaken = 0;
    EXPECT_EQ(QalAgentHandler::SendSinkMulticast(0, &v1, 1.5, 0), k.result);
    EXPECT_EQ(gAcksTaken.load(), k.result);
  }
  // An acknowledgement without its result is refused and acknowledges
  // nothing.
  gAcker = c1;
  gAckMode = 3;
  EXPECT_EQ(QalAgentHandler::SendSinkMulticast(0, &v1, 1.5, 0), 0);
  {
    std::lock_guard<Mutex> g(gSentLock);
    EXPECT_EQ(gCutAckError, "false returned");
  }
  gAckMode = 0;
  // Nothing waits: 1/4 is refused, whoever sends it and whatever the id.
  for (QalClientConnection* c : {c1, c2})
    for (int32_t id = 0; id < 300; id += 37)
      EXPECT_EQ(Run(c, Req().b(QalZelAgSub::SinkAck).x(Int(id)).x(Int(1))).err, "false returned");
  QalAgentHandler::SetTelegramSender(nullptr);
}

}  // namespace
