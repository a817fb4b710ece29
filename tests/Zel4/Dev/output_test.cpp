// Output devices: the owner connection, blocking and limit flags, their
// negotiation, clamping into the range, and the events of refused, clipped
// and blocked writes.
#include "Zel4/Dev/zeloutput.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "OS/elog.h"
#include "Zel4/Dev/zelelog.h"
#include "tests/Zel4/domain_events.h"
#include "tests/support/wait_until.h"

namespace {

using domtest::Event;
using domtest::EventCatcher;

// An output whose hardware is a recorded value.
class Out : public ZelInOutDevice {
 public:
  explicit Out(const char* name, double lo = 0.0, double hi = 1.0)
      : ZelInOutDevice(name, false, 7, 6) {
    SetRange(lo, hi);
  }
  ~Out() override { Retire(); }
  void DirectWrite(double v) override {
    value = v;
    writes.push_back(v);
  }
  void TrigSet(double v, uint32_t time) override {
    lastTime = time;
    ZelInOutDevice::TrigSet(v, time);
  }
  bool Read(int sig, double* v) const override {
    if (sig == 3) {
      *v = value;
      return true;
    }
    return ZelInOutDevice::Read(sig, v);
  }
  // Blocking connections (connection n reports through flag bit n).
  ZelDevice* GetConnection(int conn, const char** name, int* peer) override {
    if (conn >= 2 && conn <= 16) {
      if (peer != nullptr) *peer = 0;
      return peers[conn];
    }
    return ZelInOutDevice::GetConnection(conn, name, peer);
  }
  double value = 0.0;
  uint32_t lastTime = 0;
  std::vector<double> writes;
  ZelDevice* peers[17] = {};
};

// A controlling device: records what its outputs tell it and answers their
// access tests.
class Ctl : public ZelDevice {
 public:
  explicit Ctl(const char* name) : ZelDevice(name, false, 3, 2) {}
  void Notify(bool state, int conn) override { notes.emplace_back(state, conn); }
  bool AccessTest(ZelDevice*, double, uint32_t& time) override {
    ++accessTests;
    time += shift;
    return allow;
  }
  std::vector<std::pair<bool, int>> notes;
  int accessTests = 0;
  bool allow = true;
  uint32_t shift = 0;
};

std::vector<int> Codes(const std::vector<Event>& ev) {
  std::vector<int> c;
  for (const Event& e : ev) c.push_back(e.code);
  return c;
}

class OutputTest : public ::testing::Test {
 protected:
  EventCatcher events;
};

// ------------------------------------------------------------- write path

TEST_F(OutputTest, SetPointIsClampedAndClippingReported) {
  struct Case {
    double lo, hi;
    bool enabled;
    double request;
    bool result;
    bool written;
    double value;
    std::vector<int> codes;
    int type;
  };
  const Case cases[] = {
      {0, 1, true, 0.0, true, true, 0.0, {}, 0},
      {0, 1, true, 1.5, true, true, 1.0, {}, 0},          // [0, 1] clips silently
      {0, 4, true, 5.0, true, true, 4.0, {ZelElog::ClipMax}, 2},
      {-5, 5, true, -7.0, true, true, -5.0, {ZelElog::ClipMin}, 2},
      {0, 4, true, -1.0, false, false, 0.0, {}, 0},        // clipped to zero: refused, nothing written
      {2, 4, true, 1.0, true, true, 2.0, {ZelElog::ClipMin}, 2},
      {0, 1, false, 0.5, false, false, 0.0, {ZelElog::OnOffDisabled}, 3},    // disabled on/off output
      {0, 10, false, 0.5, false, false, 0.0, {ZelElog::OnOffDisabled}, 3},  // disabled, other range: refused too
      {0, 1, false, 0.0, true, false, 0.0, {}, 0},
      {0, 4, true, NAN, false, false, 0.0, {}, 0},         // not a number
  };
  // The timed write (signal 3) and the direct one (the protocol's and the
  // connections') have the same outcome.
  for (bool direct : {false, true})
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (direct ? "direct " : "timed ") << c.lo << ".." << c.hi << " en=" << c.enabled
                                    << " req=" << c.request);
    Out o("out-clamp", c.lo, c.hi);
    if (!c.enabled) o.Write(1, 0.0, 0);
    o.writes.clear();
    events.Drain();
    EXPECT_EQ(direct ? o.CheckedWrite(c.request, 0, true) : o.Write(3, c.request, 0), c.result);
    if (c.written) {
      ASSERT_EQ(o.writes.size(), 1u);
      EXPECT_EQ(o.writes[0], c.value);
    } else {
      EXPECT_TRUE(o.writes.empty());
    }
    std::vector<Event> ev = events.Drain();
    EXPECT_EQ(Codes(ev), c.codes);
    if (!ev.empty()) {
      EXPECT_EQ(ev[0].type, c.type);
      EXPECT_EQ(ev[0].text, "out-clamp");
    }
  }
}

// Notes nest: a record goes to the newest note of its device, and a note
// that ends hands its first clamp and first refusal to the older note of
// the same device; another device's note hears nothing of them.
TEST_F(OutputTest, NestedNotesHandWhatTheyLearnedToTheOlderNoteOfTheirDevice) {
  Out a("note-a"), b("note-b");
  ZelClampNote outer(&a);
  {
    ZelClampNote other(&b);
    {
      ZelClampNote inner(&a);
      ZelClampNote::Record(&a, 1.0);
      ZelClampNote::Record(&a, 2.0);
      ZelClampNote::RecordRefusal(&a, "first");
      ZelClampNote::RecordRefusal(&a, "second");
      ZelClampNote::RecordRefusal(&b, "of b");
      EXPECT_STREQ(inner.Refusal(), "first");
      EXPECT_EQ(outer.Refusal(), nullptr);
    }
    EXPECT_STREQ(other.Refusal(), "of b");
    EXPECT_FALSE(other.Clamped(nullptr));
  }
  double to = 0.0;
  EXPECT_TRUE(outer.Clamped(&to));
  EXPECT_EQ(to, 1.0);
  EXPECT_STREQ(outer.Refusal(), "first");
}

TEST_F(OutputTest, DisablingAnOnOutputReportsAndDrivesToZero) {
  Out o("out-enable");
  Ctl c("ctl-enable");
  ASSERT_TRUE(o.SetConnection(1, &c, 4));
  ASSERT_TRUE(o.Write(3, 1.0, 0));
  c.notes.clear();
  events.Drain();
  EXPECT_TRUE(o.Write(1, 0.0, 0));
  EXPECT_EQ(o.value, 0.0);
  double en = 1.0;
  ASSERT_TRUE(o.Read(1, &en));
  EXPECT_EQ(en, 0.0);
  EXPECT_EQ(Codes(events.Drain()), std::vector<int>{ZelElog::OnOffDisabled});
  // Disabling again changes nothing and posts nothing.
  o.writes.clear();
  EXPECT_TRUE(o.Write(1, 0.0, 0));
  EXPECT_TRUE(o.writes.empty());
  EXPECT_TRUE(events.Drain().empty());
  // The owner hears the blocked state after each switch (not blocked here).
  ASSERT_EQ(c.notes.size(), 2u);
  EXPECT_EQ(c.notes[0], std::make_pair(false, 4));
  EXPECT_TRUE(o.Write(1, 2.0, 0));
  ASSERT_TRUE(o.Read(1, &en));
  EXPECT_EQ(en, 1.0);
}

TEST_F(OutputTest, OwnerAccessTestMayRefuseOrMoveTheTime) {
  Out o("out-access");
  Ctl c("ctl-access");
  ASSERT_TRUE(o.SetConnection(1, &c, 2));
  c.shift = 40;
  EXPECT_TRUE(o.Write(3, 1.0, 100));
  EXPECT_EQ(o.lastTime, 140u);
  // A refusal keeps the value; zero is tested too while an owner is connected.
  c.allow = false;
  o.writes.clear();
  EXPECT_FALSE(o.Write(3, 0.0, 0));
  EXPECT_TRUE(o.writes.empty());
  EXPECT_EQ(c.accessTests, 2);
  // Without an owner a zero write skips the tests and still clamps and writes.
  ASSERT_TRUE(o.SetConnection(1, &c, 0));
  EXPECT_TRUE(o.Write(3, 0.0, 0));
  EXPECT_EQ(c.accessTests, 2);
  EXPECT_EQ(o.writes.size(), 1u);
}

// ------------------------------------------------------------- owner

TEST_F(OutputTest, OwnerConnection) {
  Out o("out-owner");
  Ctl a("ctl-a"), b("ctl-b");
  EXPECT_EQ(o.Status() & ZelInOutDevice::kOwnerBit, 0u);
  ASSERT_TRUE(o.SetConnection(1, &a, 5));
  EXPECT_EQ(a.notes, (std::vector<std::pair<bool, int>>{{false, 5}}));
  EXPECT_NE(o.Status() & ZelInOutDevice::kOwnerBit, 0u);
  const char* name = nullptr;
  int peer = 0;
  EXPECT_EQ(o.GetConnection(1, &name, &peer), &a);
  EXPECT_STREQ(name, "Owner");
  EXPECT_EQ(peer, 5);

  // Another device is refused; with a peer number it is reported.
  events.Drain();
  EXPECT_FALSE(o.SetConnection(1, &b, 5));
  std::vector<Event> ev = events.Drain();
  ASSERT_EQ(Codes(ev), std::vector<int>{ZelElog::OwnedByOther});
  EXPECT_EQ(ev[0].text, "ctl-b");
  // A forced request is told it failed; a release by a stranger does nothing.
  EXPECT_FALSE(o.SetConnection(0x40000001, &b, 0));
  EXPECT_EQ(b.notes, (std::vector<std::pair<bool, int>>{{true, 0}}));
  EXPECT_FALSE(o.SetConnection(1, &b, 0));
  EXPECT_FALSE(o.SetConnection(1, nullptr, 0));
  EXPECT_TRUE(events.Drain().empty());
  EXPECT_EQ(o.GetConnection(1, nullptr, nullptr), &a);

  // The owner moves to another peer number, then releases.
  ASSERT_TRUE(o.SetConnection(0x40000001, &a, 7));
  EXPECT_EQ(o.GetConnection(1, nullptr, &peer), &a);
  EXPECT_EQ(peer, 7);
  ASSERT_TRUE(o.SetConnection(1, &a, 0));
  EXPECT_EQ(o.GetConnection(1, nullptr, &peer), nullptr);
  EXPECT_EQ(peer, 0);
  ASSERT_TRUE(o.SetConnection(1, &b, 3));
  EXPECT_EQ(o.GetConnection(1, nullptr, nullptr), &b);
}

TEST_F(OutputTest, IsOutputDevice) {
  Out o("out-is");
  Ctl c("ctl-is");
  ZelDevice* d = nullptr;
  EXPECT_TRUE(is_output_device(d));
  EXPECT_EQ(d, &ZelDevice::DummyDevice);
  d = &o;
  EXPECT_TRUE(is_output_device(d));
  d = &c;
  EXPECT_FALSE(is_output_device(d));
  EXPECT_EQ(d, &c);
}

// ------------------------------------------------------------- blocking

TEST_F(OutputTest, BlockingFlagsReachTheOwnerAndZeroTheOutput) {
  Out o("out-block");
  Ctl c("ctl-block");
  ASSERT_TRUE(o.SetConnection(1, &c, 2));
  ASSERT_TRUE(o.Write(3, 1.0, 0));
  c.notes.clear();
  o.writes.clear();

  o.Notify(true, 3);
  EXPECT_EQ(o.writes, std::vector<double>{0.0});
  o.Notify(true, 3);   // already set: nothing
  o.Notify(true, 20);  // a second flag: the owner already knows
  EXPECT_EQ(c.notes, (std::vector<std::pair<bool, int>>{{true, 2}}));
  o.Notify(false, 3);
  EXPECT_EQ(c.notes.size(), 1u);
  o.Notify(false, 20);
  EXPECT_EQ(c.notes, (std::vector<std::pair<bool, int>>{{true, 2}, {false, 2}}));
  EXPECT_EQ(o.writes.size(), 1u);

  // While disabled the owner is not told, unless forced.
  o.Write(1, 0.0, 0);
  c.notes.clear();
  o.Notify(true, 4);
  EXPECT_TRUE(c.notes.empty());
  o.NotifyEx(false, 4, true);
  EXPECT_EQ(c.notes, (std::vector<std::pair<bool, int>>{{false, 2}}));
}

TEST_F(OutputTest, FlagNumbersOutsideTheWordChangeNothing) {
  Out o("out-bits");
  Ctl c("ctl-bits");
  ASSERT_TRUE(o.SetConnection(1, &c, 2));
  c.notes.clear();
  o.writes.clear();
  for (int bit : {32, 33, 63, 64, 1000, -1, -32}) {
    o.Notify(true, bit);
    o.NotifyEx(true, bit, true);
  }
  EXPECT_EQ(o.Flags(), 0u);
  EXPECT_TRUE(o.writes.empty());
  EXPECT_TRUE(c.notes.empty());
  EXPECT_TRUE(o.Write(3, 0.5, 0));
}

TEST_F(OutputTest, BlockingReportNamesWhereTheBlockingStarts) {
  Out a("blk-a"), b("blk-b");
  a.peers[3] = &b;
  events.Drain();
  struct Step {
    const char* what;
    std::function<void()> arrange;
    int code;
    const char* text;
  };
  // Each case starts from clear flags on both devices.
  auto clear = [&] {
    for (int bit = 0; bit < 32; ++bit) {
      a.Notify(false, bit);
      b.Notify(false, bit);
    }
  };
  const Step steps[] = {
      {"self", [&] { a.Notify(true, 0); }, ZelElog::SelfBlocked, "blk-a"},
      {"chain", [&] { a.Notify(true, 3); b.Notify(true, 0); }, ZelElog::SelfBlocked, "blk-b"},
      {"no device", [&] { a.Notify(true, 5); }, ZelElog::BlockNoDevice, "blk-a"},
      {"named flag", [&] { ASSERT_EQ(b.Negotiate(17, "halt"), 17); a.Notify(true, 3); b.Notify(true, 17); },
       ZelElog::FlagBlocked, "blk-b/halt"},
      {"loop", [&] { b.peers[3] = &a; a.Notify(true, 3); b.Notify(true, 3); }, ZelElog::BlockNoDevice, nullptr},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    clear();
    s.arrange();
    events.Drain();
    EXPECT_FALSE(a.Write(3, 0.5, 0));
    std::vector<Event> ev = events.Drain();
    ASSERT_EQ(Codes(ev), std::vector<int>{s.code});
    if (s.text != nullptr) {
      EXPECT_EQ(ev[0].text, s.text);
    }
  }
}

TEST_F(OutputTest, VerifyFlagsOnlyIgnoresEnable) {
  Out o("out-verify");
  o.Notify(true, 0);
  o.Write(1, 0.0, 0);
  uint32_t t = 0;
  EXPECT_TRUE(o.VerifyFlags(0.5, &t));   // disabled: not blocked for writes
  EXPECT_FALSE(o.VerifyFlagsOnly());
  EXPECT_EQ(Codes(events.Drain()), std::vector<int>{ZelElog::SelfBlocked});
}

// ------------------------------------------------------------- negotiation

TEST_F(OutputTest, NegotiateHandsOutNamedFlags) {
  Out o("out-neg");
  EXPECT_EQ(o.Negotiate(17, "a0"), 17);
  EXPECT_EQ(o.Negotiate(17, "a0"), 17);  // same name, same bit
  for (int i = 1; i < 9; ++i) EXPECT_EQ(o.Negotiate(17, ("a" + std::to_string(i)).c_str()), 17 + i);
  EXPECT_EQ(o.Negotiate(17, "tenth"), 0);
  EXPECT_EQ(o.Negotiate(26, "p0"), 26);
  EXPECT_EQ(o.Negotiate(26, "p1"), 27);
  EXPECT_EQ(o.Negotiate(26, "p2"), 28);
  EXPECT_EQ(o.Negotiate(26, "p3"), 0);
  EXPECT_EQ(o.Negotiate(29, "n0"), 29);
  for (int first : {0, 1, 16, 18, 25, 30, 32, 127}) EXPECT_EQ(o.Negotiate(first, "x"), 0) << first;
  EXPECT_STREQ(o.SignalName(67), "a0");
  EXPECT_STREQ(o.SignalName(76), "p0");

  // Release frees the name and clears the flag; the bit is handed out again.
  o.Notify(true, 18);
  EXPECT_EQ(o.Negotiate(18 + 128, nullptr), 0);
  EXPECT_EQ(o.Flags() & (1u << 18), 0u);
  EXPECT_STREQ(o.SignalName(68), "- undef -");
  EXPECT_EQ(o.Negotiate(17, "again"), 18);
  EXPECT_STREQ(o.SignalName(68), "again");
  // Negotiating clears the flag it hands out.
  o.Notify(true, 29);
  EXPECT_EQ(o.Negotiate(29, "n0"), 29);
  EXPECT_EQ(o.Flags() & (1u << 29), 0u);
}

TEST_F(OutputTest, LimitFlagsRefuseOneDirection) {
  Out o("out-limit", -10, 10);
  Ctl c("ctl-limit");
  ASSERT_EQ(o.Negotiate(26, "poslim"), 26);
  ASSERT_EQ(o.Negotiate(29, "neglim"), 29);
  ASSERT_TRUE(o.SetConnection(1, &c, 6));
  o.Notify(true, 26);
  EXPECT_FALSE(o.IsBlocked());
  c.notes.clear();
  o.writes.clear();
  events.Drain();

  EXPECT_FALSE(o.TrigWrite(5.0, 0));  // refused without writing
  EXPECT_TRUE(o.writes.empty());
  EXPECT_EQ(c.notes, (std::vector<std::pair<bool, int>>{{true, 6}, {false, 6}}));
  std::vector<Event> ev = events.Drain();
  ASSERT_EQ(Codes(ev), std::vector<int>{ZelElog::ClipMax});
  EXPECT_EQ(ev[0].type, 3);
  EXPECT_TRUE(o.TrigWrite(-5.0, 0));
  EXPECT_EQ(o.writes, std::vector<double>{-5.0});
  o.Notify(true, 29);
  o.writes.clear();
  EXPECT_FALSE(o.TrigWrite(-5.0, 0));
  EXPECT_TRUE(o.writes.empty());
  EXPECT_EQ(Codes(events.Drain()), std::vector<int>{ZelElog::ClipMin});
  EXPECT_TRUE(o.TrigWrite(0.0, 0));
  EXPECT_EQ(o.writes, std::vector<double>{0.0});
}

TEST_F(OutputTest, ParametersAndSignalNames) {
  Out o("out-par", -2, 8);
  double v = 0, d = 0, lo = 0, hi = 0;
  ASSERT_TRUE(o.GetParam(1, &v));
  EXPECT_EQ(v, -2.0);
  ASSERT_TRUE(o.GetParam(2, &v));
  EXPECT_EQ(v, 8.0);
  ASSERT_TRUE(o.DefParam(3, &d, &lo, &hi));
  EXPECT_EQ(lo, -1000.0);
  EXPECT_EQ(hi, 1000.0);
  ASSERT_TRUE(o.DefParam(5, &d, &lo, &hi));
  EXPECT_EQ(hi, 1.0);
  EXPECT_FALSE(o.DefParam(6, &d, &lo, &hi));
  EXPECT_EQ(o.ParamUnit(3), kUnitMs);
  EXPECT_EQ(o.ParamUnit(5), kUnitBoolean);
  EXPECT_STREQ(o.ParamName(6), "ZeroOutput");
  EXPECT_STREQ(o.SignalName(3), "SetPoint");
  EXPECT_STREQ(o.SignalName(7), "Actual");
  EXPECT_STREQ(o.SignalName(5), "Accu");
  EXPECT_STREQ(o.SignalName(70), "- undef -");
}

}  // namespace
