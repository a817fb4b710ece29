// Signal connections: copying a source signal into targets by polling and
// through the mirror path, the curves in between, owner mode over an output,
// refusals, the status multicast, and the inspection of a link as a device.
#include "Zel4/Sup/connect.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "Zel4/Dev/zeloutput.h"
#include "tests/support/fake_device.h"

namespace {

// A source whose signals 3 and 5 read a settable value; other signals are
// unreadable. It refuses to take a mirror, so its links are polled. An
// identity connection handed to it is recorded and answered with `accept`.
class Src : public ZelDevice {
 public:
  Src() : ZelDevice("ConnSrc", false, 8, 2) {}
  uint32_t Status() const override { return status; }
  bool Read(int sig, double* v) const override {
    if (sig != 3 && sig != 5) return false;
    *v = value;
    return true;
  }
  bool SetConnection(int conn, ZelDevice* dev, int peer) override {
    if ((static_cast<uint32_t>(conn) & ConnSide) != 0) return false;
    handed.emplace_back(conn, dev, peer);
    return accept;
  }
  double value = 0.0;
  uint32_t status = 0;
  bool accept = true;
  std::vector<std::tuple<int, ZelDevice*, int>> handed;
};

// A target that records its writes. Not registered: several share a name.
struct Rec : zeltest::FakeDevice {
  Rec() : FakeDevice("ConnRec", 8, 2, false, Registration::None) { signalNames = {{7, "Level"}}; }
};

// An output whose hardware is a recorded value.
class Out : public ZelInOutDevice {
 public:
  Out() : ZelInOutDevice("ConnOut", false, 7, 6) { SetRange(-100.0, 100.0); }
  ~Out() override { Retire(); }
  void DirectWrite(double v) override { direct.push_back(v); }
  void TrigSet(double v, uint32_t time) override { trig.emplace_back(v, time); }
  std::vector<double> direct;
  std::vector<std::pair<double, uint32_t>> trig;
};

// An input that takes a mirror of its signal 3 and pushes its value into it
// in each monitor pass.
class In : public ZelInputDevice {
 public:
  In() : ZelInputDevice("ConnIn", false, 6, 2) {}
  ~In() override { Retire(); }
  bool Read(int sig, double* v) const override {
    if (sig != 3) return false;
    *v = value;
    return true;
  }
  void MonitorState() override {
    if (ZelDevice* m = Mirror()) m->DirectWrite(value);
  }
  double value = 0.0;
};

// y = 2x, x = y / 2.
class Twice : public ZelCurve {
 public:
  double LookUp(double x) const override { return 2.0 * x; }
  double Invers(double y) const override { return y / 2.0; }
};

const SignalLink* LinkOf(const ZelDevice& dev, int sig) {
  for (const SignalLink* l = SignalLink::First(); l != nullptr; l = l->NextLink())
    if (l->SourceHandle() == dev.Handle() && l->SourceSignal() == sig) return l;
  return nullptr;
}

std::vector<double> Values(const Rec& r) {
  std::vector<double> v;
  for (const Rec::Written& w : r.Writes()) v.push_back(w.value);
  return v;
}

// ------------------------------------------------------------ polled links

TEST(Connection, PolledSourceIsCopiedThroughItsCurve) {
  static Twice twice;  // curves outlive their connections
  struct Case {
    const char* what;
    bool invert;
    const ZelCurve* curve;
    std::vector<double> expected;  // for source values 0 (at once), 5, 5, 0
  };
  const Case cases[] = {
      {"identity", false, nullptr, {0.0, 5.0, 0.0}},
      {"inverted", true, nullptr, {1.0, 0.0, 1.0}},
      {"curve", false, &twice, {0.0, 10.0, 0.0}},
      {"inverted curve", true, &twice, {0.0, 2.5, 0.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Src src;
    Rec rec;
    ASSERT_TRUE(Connection::Create(&src, 5, &rec, 7, c.invert, c.curve));
    const SignalLink* link = LinkOf(src, 5);
    ASSERT_NE(link, nullptr);
    EXPECT_STREQ(link->KindName(), "SlowPoll");
    src.value = 5.0;
    Connection::MonitorPolled();
    Connection::MonitorPolled();  // unchanged: nothing written
    src.value = 0.0;
    Connection::MonitorPolled();
    EXPECT_EQ(Values(rec), c.expected);
    for (const Rec::Written& w : rec.Writes()) EXPECT_EQ(w.sig, 7);
  }
}

TEST(Connection, OneLinkFeedsEveryTargetAndTheListingShowsThem) {
  Src src;
  Rec a, b;
  src.value = 2.0;
  ASSERT_TRUE(Connection::Create(&src, 3, &a, 7, false, nullptr));
  ASSERT_TRUE(Connection::Create(&src, 3, &b, 3, false, nullptr));  // no output: no owner
  // The same source signal to the same target signal again: refused.
  EXPECT_FALSE(Connection::Create(&src, 3, &a, 7, true, nullptr));
  src.value = 3.0;
  Connection::MonitorPolled();
  EXPECT_EQ(Values(a), (std::vector<double>{2.0, 3.0}));
  EXPECT_EQ(Values(b), (std::vector<double>{2.0, 3.0}));

  Connection::Source s = Connection::None;
  do s = Connection::Next(s);
  while (!(s == Connection::None) && s.Link() != LinkOf(src, 3));
  ASSERT_FALSE(s == Connection::None);
  EXPECT_EQ(s.Device(), &src);
  EXPECT_EQ(s.Signal(), 3);
  EXPECT_STREQ(s.Kind(), "SlowPoll");
  std::vector<std::string> targets;
  for (Connection::Target t = s.Next(Connection::None); !(t == Connection::None); t = s.Next(t))
    targets.push_back(std::string(t.Device() == &a ? "a" : "b") + ":" + t.SignalName() + ":" + t.Mode());
  // Newest first.
  EXPECT_EQ(targets, (std::vector<std::string>{"b:Value:Write", "a:Level:Write"}));
}

TEST(Connection, WithoutALinkOnlyAnIdentityConnectionGoesToTheSource) {
  static Twice twice;
  struct Case {
    bool invert;
    const ZelCurve* curve;
    bool accept;
    bool result;
    bool handed;
  };
  const Case cases[] = {
      {false, nullptr, true, true, true},
      {false, nullptr, false, false, true},
      {true, nullptr, true, false, false},
      {false, &twice, true, false, false},
  };
  for (const Case& c : cases) {
    Src src;
    Rec rec;
    src.accept = c.accept;
    // Signal 6 is neither readable nor mirrored.
    EXPECT_EQ(Connection::Create(&src, 6, &rec, 3, c.invert, c.curve), c.result);
    ASSERT_EQ(src.handed.size(), c.handed ? 1u : 0u);
    if (c.handed) {
      EXPECT_EQ(src.handed[0], std::make_tuple(6, static_cast<ZelDevice*>(&rec), 3));
    }
    EXPECT_EQ(LinkOf(src, 6), nullptr);
  }
}

// ------------------------------------------------------------ mirror path

TEST(Connection, MirroredSourcePushesIntoItsSink) {
  In in;
  Rec rec;
  in.value = 4.0;
  ASSERT_TRUE(Connection::Create(&in, 3, &rec, 7, false, nullptr));
  const SignalLink* link = LinkOf(in, 3);
  ASSERT_NE(link, nullptr);
  EXPECT_STREQ(link->KindName(), "Mirror");
  ZelDevice* sink = in.Mirror();
  ASSERT_EQ(sink, link);
  EXPECT_EQ(Values(rec), (std::vector<double>{4.0}));

  // The monitor pass writes directly: only changes go on.
  in.value = 6.0;
  ZelInputDevice::MonitorAll();
  ZelInputDevice::MonitorAll();
  EXPECT_EQ(Values(rec), (std::vector<double>{4.0, 6.0}));

  // A timed value keeps its time; signals other than 3 are refused.
  EXPECT_TRUE(sink->Write(3, 1.5, 1234u));
  EXPECT_FALSE(sink->Write(4, 9.0, 1u));
  const std::vector<Rec::Written> writes = rec.Writes();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[2].value, 1.5);
  EXPECT_EQ(writes[2].time, 1234u);

  // Only the own source may hand the sink over, with the mirror hand-shake.
  Src other;
  EXPECT_FALSE(sink->SetConnection(1, &other, static_cast<int>(ZelDevice::ConnSide | 3u)));
  EXPECT_FALSE(sink->SetConnection(1, &in, 3));
  EXPECT_TRUE(sink->SetConnection(1, &in, static_cast<int>(ZelDevice::ConnSide | 3u)));

  // A second connection from the same signal reuses the link.
  Rec more;
  ASSERT_TRUE(Connection::Create(&in, 3, &more, 7, true, nullptr));
  EXPECT_EQ(in.Mirror(), sink);
  EXPECT_EQ(Values(more), (std::vector<double>{0.0}));  // inverted 1.5
}

// A timed value reaches an owned output through the output's write path: a
// value its range refuses leaves the output as it was.
TEST(Connection, TimedValueTheTargetRefusesLeavesItAlone) {
  class Positive : public Out {
   public:
    Positive() { SetRange(0.0, 100.0); }
  } out;
  In in;
  ASSERT_TRUE(Connection::Create(&in, 3, &out, 3, false, nullptr));
  ZelDevice* sink = in.Mirror();
  ASSERT_NE(sink, nullptr);
  EXPECT_TRUE(sink->Write(3, 5.0, 1000u));
  EXPECT_TRUE(sink->Write(3, -3.0, 2000u));   // the source took it; the output refuses it
  EXPECT_EQ(out.trig, (std::vector<std::pair<double, uint32_t>>{{5.0, 1000u}}));
}

// ------------------------------------------------------------ owner mode

class OwnerTest : public ::testing::Test {
 protected:
  Src src;
  Out out;
  const SignalPush* Record() {
    const SignalLink* l = LinkOf(src, 3);
    return l == nullptr ? nullptr : l->Targets();
  }
  const char* Mode() {
    Connection::Source s(LinkOf(src, 3));
    return s.Next(Connection::None).Mode();
  }
};

TEST_F(OwnerTest, LinkOwnsAnOutputWithoutOwnerAndFollowsItsBlocking) {
  src.value = 0.25;
  ASSERT_TRUE(Connection::Create(&src, 3, &out, 3, false, nullptr));
  int peer = 0;
  EXPECT_EQ(out.Owner(&peer), LinkOf(src, 3));
  // The peer travels as the output's handle.
  EXPECT_EQ(static_cast<uint32_t>(peer), out.Handle());
  EXPECT_EQ(ZelDevice::FromHandle(static_cast<uint32_t>(peer)), &out);
  ASSERT_NE(Record(), nullptr);
  EXPECT_EQ(Record()->Signal(), SignalPush::kOwnerMode);
  EXPECT_STREQ(Mode(), "Direct");
  EXPECT_EQ(out.direct, (std::vector<double>{0.25}));

  // Other timed writes of the set point are refused by the owner.
  EXPECT_FALSE(out.Write(3, 0.5, 10u));
  EXPECT_TRUE(out.trig.empty());

  src.value = 0.5;
  Connection::MonitorPolled();
  EXPECT_EQ(out.direct, (std::vector<double>{0.25, 0.5}));

  // Blocking: the target turns "Blocked" and is driven to 0 (by the output
  // and by the link), and polled changes no longer reach it.
  out.Notify(true, 4);
  EXPECT_STREQ(Mode(), "Blocked");
  ASSERT_GE(out.direct.size(), 3u);
  EXPECT_EQ(out.direct.back(), 0.0);
  const size_t n = out.direct.size();
  src.value = 0.75;
  Connection::MonitorPolled();
  EXPECT_EQ(out.direct.size(), n);

  // Releasing re-applies the link's value as a timed write.
  out.Notify(false, 4);
  EXPECT_STREQ(Mode(), "Direct");
  ASSERT_EQ(out.trig.size(), 1u);
  EXPECT_EQ(out.trig[0].first, 0.75);

  // A second connection to the owned set point is refused.
  EXPECT_FALSE(Connection::Create(&src, 3, &out, 3, false, nullptr));
}

TEST_F(OwnerTest, OutputWithAnOwnerIsWrittenThroughItsWritePath) {
  // The present owner grants every access.
  class Granting : public ZelDevice {
   public:
    Granting() : ZelDevice("ConnOwner", false, 3, 2) {}
    bool AccessTest(ZelDevice*, double, uint32_t&) override {
      ++tests;
      return true;
    }
    int tests = 0;
  } other;
  ASSERT_TRUE(out.SetConnection(1, &other, 2));
  src.value = 0.5;
  ASSERT_TRUE(Connection::Create(&src, 3, &out, 3, false, nullptr));
  EXPECT_EQ(out.Owner(), &other);
  EXPECT_EQ(Record()->Signal(), 3);
  EXPECT_STREQ(Mode(), "Write");
  EXPECT_EQ(other.tests, 1);
  ASSERT_EQ(out.trig.size(), 1u);
  EXPECT_EQ(out.trig[0].first, 0.5);
  out.SetConnection(1, &other, 0);
}

// ------------------------------------------------------------ multicast

struct Sent {
  uint16_t id;
  double value;
  bool changed;
  uint16_t stamp;
};
std::vector<Sent> sent;
void Collect(uint16_t id, double v, bool changed, uint16_t stamp) { sent.push_back({id, v, changed, stamp}); }

std::vector<Sent> SentTo(uint16_t id) {
  std::vector<Sent> out;
  for (const Sent& s : sent)
    if (s.id == id) out.push_back(s);
  return out;
}

TEST(Connection, SubscribedStatusLinkMulticastsOnlyItsChanges) {
  sent.clear();
  SignalLink::SetMcastAppend(Collect);
  Src src, quiet;
  src.status = 4096;
  ASSERT_TRUE(Connection::McastSubscribe(&src, 0, 901));
  ASSERT_TRUE(Connection::McastSubscribe(&quiet, 0, 0));  // a link, not subscribed
  EXPECT_STREQ(LinkOf(src, 0)->KindName(), "FastPoll");
  ASSERT_EQ(SentTo(901).size(), 1u);
  EXPECT_EQ(SentTo(901)[0].value, 1.0);
  EXPECT_FALSE(SentTo(901)[0].changed);

  ZelDevice::MonitorTime.store(0x1235);
  Connection::MonitorStatus();  // unchanged
  src.status = 4097;
  quiet.status = 5;
  Connection::MonitorStatus();
  Connection::MonitorStatus();
  std::vector<Sent> got = SentTo(901);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].value, 4097.0 / 4096.0);
  EXPECT_TRUE(got[1].changed);
  EXPECT_EQ(got[1].stamp, 0x1235);
  EXPECT_EQ(SentTo(0).size(), 0u);
  // An unreadable signal of a device without mirror has no link.
  EXPECT_FALSE(Connection::McastSubscribe(&src, 6, 902));
  SignalLink::SetMcastAppend(nullptr);
}

TEST(Connection, SinkMarksOnlyRegulatorWritesAsChanges) {
  sent.clear();
  SignalLink::SetMcastAppend(Collect);
  In in;
  ASSERT_TRUE(Connection::McastSubscribe(&in, 3, 903));
  ZelDevice* sink = in.Mirror();
  ASSERT_NE(sink, nullptr);
  sink->DirectWrite(2.0);
  ZelDevice::SetMonitorThreadTest([] { return true; });
  ZelDevice::MonitorTime.store(0x0777);
  sink->DirectWrite(3.0);
  sink->DirectWrite(3.0);  // unchanged
  ZelDevice::SetMonitorThreadTest(nullptr);
  sink->TrigWrite(4.0, 50u);
  std::vector<Sent> got = SentTo(903);
  ASSERT_EQ(got.size(), 4u);  // subscription, 2.0, 3.0, 4.0
  EXPECT_FALSE(got[1].changed);
  EXPECT_TRUE(got[2].changed);
  EXPECT_EQ(got[2].stamp, 0x0777);
  EXPECT_EQ(got[3].value, 4.0);
  EXPECT_FALSE(got[3].changed);
  SignalLink::SetMcastAppend(nullptr);
}

// ------------------------------------------------------------ inspection

TEST(Connection, InspectingALinkReportsAndAnswersAsAPlainDevice) {
  Src src;
  Out out;
  ASSERT_TRUE(Connection::Create(&src, 3, &out, 3, false, nullptr));
  ZelDevice* owner = out.Owner();
  ASSERT_NE(owner, nullptr);
  ZelDevice plain(0);
  EXPECT_STREQ(owner->Name(), "ConnSrc");

  struct Case {
    const char* op;
    std::string (*run)(ZelDevice* d);
  };
  const Case cases[] = {
      {"SignalUnit", [](ZelDevice* d) { return std::to_string(d->SignalUnit(1)); }},
      {"Read", [](ZelDevice* d) {
         double v = 7.0;
         return std::to_string(d->Read(3, &v));
       }},
      {"GetConnection", [](ZelDevice* d) {
         int peer = 9;
         ZelDevice* c = d->GetConnection(1, nullptr, &peer);
         return std::to_string(c == nullptr) + std::to_string(peer);
       }},
      {"ParamName", [](ZelDevice* d) { return std::string(d->ParamName(1)); }},
      {"GetParam", [](ZelDevice* d) {
         double v = 7.0;
         return std::to_string(d->GetParam(1, &v)) + std::to_string(v);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    testing::internal::CaptureStderr();
    const std::string got = c.run(owner);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.run(&plain));
    EXPECT_NE(err.find(std::string("Connection::SignalSink::") + c.op + " not implemented"), std::string::npos)
        << err;
  }
  // The generic inspection of an owner goes on.
  testing::internal::CaptureStderr();
  ZelDevice* probe = owner;
  EXPECT_FALSE(is_output_device(probe));
  EXPECT_EQ(owner->ConnectionNumber("Owner"), 0);
  testing::internal::GetCapturedStderr();
}

}  // namespace
