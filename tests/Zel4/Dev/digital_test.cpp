// Digital port devices: names and their parsing, reservation of output
// bits, interlocked output fields with cascades and the safety zone, timed
// writes whose range fell while they waited, the monitor steps and the
// mean and on-time figures.
#include "Zel4/Dev/zeldigital.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <climits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OS/clock.h"
#include "Zel4/Dev/zelelog.h"
#include "tests/Zel4/domain_events.h"
#include "OS/locks.h"

namespace {

using domtest::EventCatcher;

// Start of the manual clock in ms; SetUp hands it over in ns, so it is multiplied by 1000000
// there.
constexpr uint32_t kStartMs = 200000;

// A port over four host words (64 bits) that records every write and can
// stop answering.
class ArrayPort : public Port {
 public:
  // Tests clear `up` to make the port stop answering; the monitor steps then block outputs, and
  // input status reads 1.
  bool Operational() const override { return up.load(); }
  // Bit idx lives in word idx/16 at position idx%16, so bit 17 is bit 1 of w[1]; the four words
  // cover bits 0 to 63.
  WORD GetBit(WORD idx) const override {
    std::lock_guard<Mutex> g(mx);
    return (w[idx / 16] >> (idx % 16)) & 1u;
  }
  WORD GetAt(WORD idx, WORD len) const override {
    std::lock_guard<Mutex> g(mx);
    WORD v = 0;
    // Bit i of the result comes from port bit idx+i, so a field may cross a word: idx 14, len 4
    // takes bits 14 and 15 of w[0] and bits 0 and 1 of w[1].
    for (WORD i = 0; i < len; ++i) v |= static_cast<WORD>(((w[(idx + i) / 16] >> ((idx + i) % 16)) & 1u) << i);
    return v;
  }
  void SetBit(WORD idx, bool on) override {
    std::lock_guard<Mutex> g(mx);
    Put(idx, on);
    writes.push_back("bit " + std::to_string(idx) + (on ? " on" : " off"));
    // Only w[0], bits 0 to 15, is counted, and only after single-bit writes; SetAt never updates
    // mostOn. The concurrency test keeps both of its cascaded 8-bit fields inside w[0] for this
    // reason.
    const int n = std::popcount(w[0]);
    if (n > mostOn) mostOn = n;
  }
  // The most bits of the first word ever on at once after a write.
  int MostOn() const {
    std::lock_guard<Mutex> g(mx);
    return mostOn;
  }
  // The bits are stored one by one but logged as one "field idx/len = value" entry, so a field
  // write shows as a single line in Take().
  void SetAt(WORD idx, WORD len, WORD value) override {
    std::lock_guard<Mutex> g(mx);
    for (WORD i = 0; i < len; ++i) Put(idx + i, (value >> i) & 1u);
    writes.push_back("field " + std::to_string(idx) + "/" + std::to_string(len) + " = " + std::to_string(value));
  }
  // Changes a bit as outside hardware would, without a log entry, so input devices can be fed
  // without showing up as writes.
  void Poke(WORD idx, bool on) {
    std::lock_guard<Mutex> g(mx);
    Put(idx, on);
  }
  // Swapping the log out empties it, so each check sees only the writes since the previous Take().
  std::vector<std::string> Take() {
    std::lock_guard<Mutex> g(mx);
    std::vector<std::string> out;
    out.swap(writes);
    return out;
  }
  std::atomic<bool> up{true};

 private:
  void Put(unsigned idx, bool on) {
    if (on)
      w[idx / 16] |= static_cast<WORD>(1u << (idx % 16));
    else
      w[idx / 16] &= static_cast<WORD>(~(1u << (idx % 16)));
  }
  // Mutable so the const getters can lock it; writer threads, the job thread and the checks all
  // share this port.
  mutable Mutex mx;
  WORD w[4] = {0, 0, 0, 0};
  std::vector<std::string> writes;
  int mostOn = 0;
};

using Writes = std::vector<std::string>;

// If Read fails, the expectation reports the device and signal, and -1 is returned so the value
// comparison that follows fails as well.
double Sig(ZelDevice* d, int sig) {
  double v = -1.0;
  EXPECT_TRUE(d->Read(sig, &v)) << d->Name() << " signal " << sig;
  return v;
}

// Same contract as Sig: a failed GetParam is reported, and -1 comes back.
double Par(ZelDevice* d, int par) {
  double v = -1.0;
  EXPECT_TRUE(d->GetParam(par, &v)) << d->Name() << " parameter " << par;
  return v;
}

// Null for any device that is not a field, such as a single-bit Digout, which the cascade refusal
// relies on.
ZelOutPort* AsOutPort(ZelDevice* d) { return dynamic_cast<ZelOutPort*>(d); }

// ---------------------------------------------------------------- names

TEST(DigitalNames, InputNamesFollowTheOffsetAndRefuseEmptyFields) {
  ArrayPort* port = new ArrayPort;
  // With offset 16 the names Digin17 to Digin32 map to port bits 0 to 15, so Digin16 and Digin33
  // are refused. The manager `low` has offset 0 and the prefix LowIn, so its unprefixed names are
  // refused.
  ZelDiginManager mgr(*port, 0, 16, FxPrefix(), "Digin", "DiPort", 16);
  ZelDiginManager low(*new ArrayPort, 0, 16, FxPrefix("LowIn"), "Digin", "DiPort", 0);
  struct Case {
    ZelDiginManager* m;
    const char* name;
    // A non-null entry is the expected stored name: look-ups ignore case, but the device keeps the
    // manager's spelling, so digin32 becomes Digin32 and lowin/ becomes LowIn/.
    const char* made;  // null: refused
  } const cases[] = {
      {&mgr, "Digin17", "Digin17"},
      {&mgr, "digin32", "Digin32"},
      {&mgr, "Digin16", nullptr},
      {&mgr, "Digin33", nullptr},
      {&mgr, "Digin0", nullptr},
      {&mgr, "Digin17x", nullptr},
      {&mgr, "DiPort(17-24)", "DiPort(17-24)"},
      {&mgr, "DiPort(25-33)", nullptr},
      {&mgr, "DiPort(20-20)", nullptr},
      {&mgr, "DiPort(20-19)", nullptr},
      {&low, "LowIn/DiPort(5-5)", nullptr},
      {&low, "LowIn/DiPort(5-6)", "LowIn/DiPort(5-6)"},
      {&low, "Digin5", nullptr},
      {&low, "LowInX/Digin5", nullptr},
      {&low, "lowin/Digin5", "LowIn/Digin5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZelDevice* d = c.m->Create(c.name);
    if (c.made == nullptr) {
      EXPECT_EQ(nullptr, d);
      continue;
    }
    ASSERT_NE(nullptr, d);
    EXPECT_STREQ(c.made, d->Name());
    // A second Create returns the registered device instead of making another one.
    EXPECT_EQ(d, c.m->Create(c.name)) << "a second look-up gives the same device";
  }
  // Through the registry and the manager list: Digin17 is port bit 0.
  ZelDevice* d = ZelDevice::FindOrCreate("Digin17");
  ASSERT_NE(nullptr, d);
  port->Poke(0, true);
  EXPECT_EQ(1.0, Sig(d, 3));
  EXPECT_EQ(kUnitOnOff, d->SignalUnit(3));
  port->Poke(7, true);  // the last bit of DiPort(17-24)
  ZelDevice* field = ZelDevice::FindOrCreate("DiPort(17-24)");
  ASSERT_NE(nullptr, field);
  // DiPort(17-24) covers port bits 0 to 7; with bits 0 and 7 on it reads 0x81 (129). Its parameter
  // 2 is 255, the largest 8-bit value.
  EXPECT_EQ(0x81, Sig(field, 3));
  EXPECT_EQ(255.0, Par(field, 2));
}

TEST(DigitalNames, SecondPrefixFindsTheSameDevice) {
  // The first prefix is the one stored in names; the second is accepted only on look-up.
  ZelDigoutManager mgr(*new ArrayPort, 0, 16, FxPrefix("NewOut", "OldOut"), 0, "Digout", "DoPort");
  ZelDevice* a = mgr.Create("OldOut/Digout2");
  ASSERT_NE(nullptr, a);
  EXPECT_STREQ("NewOut/Digout2", a->Name());
  EXPECT_EQ(a, mgr.Create("NewOut/Digout2"));
  EXPECT_EQ(nullptr, mgr.Create("Other/Digout2"));
}

TEST(DigitalNames, OutputBitsAreReservedForOneDevice) {
  ZelDigoutManager mgr(*new ArrayPort, 0, 16, FxPrefix(), 0, "Digout", "DoPort");
  // Digout3 reserves port bit 2, so any field that overlaps it, such as DoPort(1-8), is refused.
  ZelDevice* d3 = mgr.Create("Digout3");
  ASSERT_NE(nullptr, d3);
  EXPECT_EQ(nullptr, mgr.Create("DoPort(1-8)")) << "bit 3 is taken";
  EXPECT_EQ(d3, mgr.Create("Digout3"));
  EXPECT_EQ(d3, mgr.Create("DoPort(3-3)")) << "a one-bit field is the bit's device";

  // A one-bit field name yields the single-bit device with the bit's name, not a field.
  ZelDevice* single = mgr.Create("DoPort(5-5)");
  ASSERT_NE(nullptr, single);
  EXPECT_STREQ("Digout5", single->Name());
  EXPECT_NE(nullptr, dynamic_cast<ZelDigout*>(single));

  EXPECT_EQ(nullptr, mgr.Create("DoPort(10-9)")) << "last below first";
  EXPECT_EQ(nullptr, mgr.Create("DoPort(9-17)")) << "beyond the port";
  EXPECT_EQ(nullptr, mgr.Create("Digout0"));
  ZelDevice* field = mgr.Create("DoPort(9-16)");
  ASSERT_NE(nullptr, field);
  EXPECT_EQ(field, mgr.Create("doport(9-16)"));
  EXPECT_EQ(nullptr, mgr.Create("Digout12"));
  // Reserved takes 0-based port bits: DoPort(9-16) holds bits 8 to 15, while bit 5 (Digout6) stays
  // free; Digout5 is bit 4.
  EXPECT_TRUE(mgr.Reserved(8) && mgr.Reserved(15) && !mgr.Reserved(5));
}

// ---------------------------------------------------------------- interlocks

class OutPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Manual clock and manual alarm dispatch: timed writes fire only when RunTo or the job thread
    // runs due jobs.
    linuxHlpClockManual(true, int64_t{kStartMs} * 1000000);
    AlarmJob::ManualDispatch(true);
    port = new ArrayPort;
    // Offset 0 and 48 bits on one port, so the three 8-bit fields used below fit, and single bits
    // such as Digout40 can still be made.
    mgr = new ZelDigoutManager(*port, 0, 48, FxPrefix("IL"), 0, "Digout", "DoPort");
  }
  void TearDown() override {
    delete mgr;
    AlarmJob::ManualDispatch(false);
    linuxHlpClockManual(false);
  }
  ZelOutPort* Field(const char* name) {
    ZelOutPort* p = AsOutPort(mgr->Create(name));
    EXPECT_NE(nullptr, p) << name;
    return p;
  }
  static void RunTo(uint32_t t) {
    // The gap is taken as a signed 32-bit value, so a t already passed advances nothing and only
    // runs the due jobs. Example: Now 200010 and t 200029 advance the clock by 19.
    const int32_t d = static_cast<int32_t>(t - linuxHlpClockMs());
    if (d > 0) linuxHlpClockAdvanceMs(d);
    AlarmTask::RunDue(AlarmJobPriHi, linuxHlpClockMs());
  }
  static uint32_t Now() { return linuxHlpClockMs(); }

  ArrayPort* port = nullptr;
  ZelDigoutManager* mgr = nullptr;
};

TEST_F(OutPortTest, WideFieldStaysInModeOne) {
  ZelOutPort* p = Field("IL/DoPort(1-20)");
  ASSERT_NE(nullptr, p);
  // A 20-bit field accepts only mode 1, where value n turns on port bit n-1 and the range equals
  // the width (20). Writing 18 therefore turns on bit 17.
  EXPECT_EQ(1.0, Par(p, 7));
  EXPECT_EQ(20.0, Par(p, 2));
  EXPECT_FALSE(ZelDevice::SetParam(p, 7, 0.0));
  EXPECT_FALSE(ZelDevice::SetParam(p, 7, 2.0));
  EXPECT_TRUE(ZelDevice::SetParam(p, 7, 1.0));
  EXPECT_EQ(1, p->InterLock());
  p->DirectWrite(18);
  EXPECT_EQ((Writes{"bit 17 on"}), port->Take());
  EXPECT_EQ(18.0, Sig(p, 3));
}

TEST_F(OutPortTest, ModesSetRangeAndDelays) {
  ZelOutPort* p = Field("IL/DoPort(1-4)");
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(0, p->InterLock());
  // In mode 0 the range of a 4-bit field is 15, every bit pattern, and the value goes out as one
  // field write.
  EXPECT_EQ(15.0, Par(p, 2));
  double v;
  EXPECT_FALSE(p->GetParam(8, &v)) << "no safety zone in mode 0";
  ASSERT_TRUE(p->SetParam(3, 30));
  p->DirectWrite(9);
  EXPECT_EQ((Writes{"field 0/4 = 9"}), port->Take());

  ASSERT_TRUE(ZelDevice::SetParam(p, 7, 2));
  EXPECT_EQ((Writes{"field 0/4 = 0"}), port->Take()) << "a mode change writes 0 first";
  // Mode 2 keeps the full 4-bit range of 15. Delays accept only 0. The safety zone accepts 50 but
  // not 201.
  EXPECT_EQ(15.0, Par(p, 2));
  EXPECT_FALSE(p->GetParam(3, &v)) << "delays are not readable in interlock modes";
  EXPECT_FALSE(p->SetParam(3, 10));
  EXPECT_TRUE(p->SetParam(3, 0));
  EXPECT_TRUE(ZelDevice::SetParam(p, 8, 50));
  EXPECT_EQ(50.0, Par(p, 8));
  EXPECT_FALSE(ZelDevice::SetParam(p, 8, 201));

  ASSERT_TRUE(ZelDevice::SetParam(p, 7, 1));
  // Mode 1 turns the range into the width, 4; going back to mode 0 restores 15.
  EXPECT_EQ(4.0, Par(p, 2));
  ASSERT_TRUE(ZelDevice::SetParam(p, 7, 0));
  EXPECT_EQ(15.0, Par(p, 2));
}

TEST_F(OutPortTest, InterlockRefusalsOnTheDirectPath) {
  EventCatcher events;
  ZelOutPort* p = Field("IL/DoPort(1-8)");
  ASSERT_NE(nullptr, p);
  ASSERT_TRUE(ZelDevice::SetParam(p, 7, 2));
  port->Take();
  events.Drain();
  struct Case {
    double value;
    int code;  // 0: no event
    const char* write;
  } const cases[] = {
      {4, 0, "field 0/8 = 4"},
      {6, zelevent::InterlockRefused, "field 0/8 = 0"},
      {256, zelevent::ClipMax, "field 0/8 = 0"},
      {-1, zelevent::ClipMin, "field 0/8 = 0"},
      {128, 0, "field 0/8 = 128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    p->DirectWrite(c.value);
    EXPECT_EQ((Writes{c.write}), port->Take());
    std::vector<domtest::Event> ev = events.Drain();
    if (c.code == 0) {
      EXPECT_TRUE(ev.empty());
    } else {
      ASSERT_EQ(1u, ev.size());
      EXPECT_EQ(c.code, ev[0].code);
      EXPECT_EQ(ZelElog::Error, ev[0].type);
      EXPECT_EQ("IL/DoPort(1-8)", ev[0].text);
    }
  }
}

TEST_F(OutPortTest, TimedChangeWaitsForTheSafetyZoneAndSwitchesOffFirst) {
  ZelOutPort* p = Field("IL/DoPort(1-8)");
  ASSERT_NE(nullptr, p);
  ASSERT_TRUE(ZelDevice::SetParam(p, 7, 1));
  // Mode 1 with a 20 ms safety zone. Now is 200000, so the first change is due at 200010 but lands
  // at 200030.
  ASSERT_TRUE(ZelDevice::SetParam(p, 8, 20));
  port->Take();

  // Switching on from 0 waits for the safety zone as well.
  uint32_t t = Now() + 10;
  ASSERT_TRUE(p->Write(3, 2, t));
  RunTo(t + 19);
  EXPECT_TRUE(port->Take().empty());
  RunTo(t + 20);
  EXPECT_EQ((Writes{"bit 1 on"}), port->Take());

  t = Now() + 100;
  ASSERT_TRUE(p->Write(3, 5, t));
  RunTo(t + 19);
  EXPECT_TRUE(port->Take().empty()) << "still inside the safety zone";
  EXPECT_EQ(2.0, Sig(p, 3));
  RunTo(t + 20);
  // Switching from 2 to 5 turns the old output off before the new one comes on, so two outputs are
  // never on together. The signal keeps 2 until the change lands.
  EXPECT_EQ((Writes{"bit 1 off", "bit 4 on"}), port->Take());
  EXPECT_EQ(5.0, Sig(p, 3));

  // Going to 0 needs no safety zone.
  t = Now() + 50;
  ASSERT_TRUE(p->Write(3, 0, t));
  RunTo(t);
  EXPECT_EQ((Writes{"bit 4 off"}), port->Take());

  // A disabled port refuses a change.
  ASSERT_TRUE(p->Write(1, 0, 0));
  port->Take();
  EXPECT_FALSE(p->TrigWrite(4, Now() + 10));
}

TEST_F(OutPortTest, CascadeCountsThroughBothPorts) {
  ZelOutPort* a = Field("IL/DoPort(1-8)");
  ZelOutPort* b = Field("IL/DoPort(9-16)");
  ZelOutPort* c = Field("IL/DoPort(17-24)");
  ASSERT_TRUE(a && b && c);
  // Connecting signal 8 of a to signal 3 of b forces b into mode 1 and makes a the owner. a's
  // range becomes 8 + 8 = 16.
  ASSERT_TRUE(a->SetConnection(8, b, 3));
  EXPECT_EQ(16.0, Par(a, 2));
  EXPECT_EQ(1, b->InterLock());
  EXPECT_TRUE(b->IsCascaded());
  EXPECT_FALSE(a->IsCascaded());
  const char* name = nullptr;
  int peer = 0;
  EXPECT_EQ(b, a->GetConnection(2, &name, &peer));
  EXPECT_STREQ("Cascade", name);
  EXPECT_EQ(3, peer);
  EXPECT_EQ(a, b->Owner());

  // Refusals: a second cascade, a loop, leaving mode 1, a safety zone on the
  // cascaded port, a device that is no output port.
  EXPECT_FALSE(a->SetConnection(8, c, 3));
  EXPECT_FALSE(b->SetConnection(8, a, 3));
  EXPECT_FALSE(ZelDevice::SetParam(a, 7, 0));
  EXPECT_FALSE(ZelDevice::SetParam(b, 7, 2));
  EXPECT_FALSE(ZelDevice::SetParam(b, 8, 10));
  EXPECT_FALSE(c->SetConnection(8, mgr->Create("IL/Digout40"), 3));

  port->Take();
  a->DirectWrite(2);
  EXPECT_EQ((Writes{"bit 1 on"}), port->Take());
  // Values 9 to 16 go on to b: 11 becomes b's 3, which is port bit 8 + 2 = 10. a's own bit 1 goes
  // off first, and signal 8 echoes the 3 that was sent on.
  a->DirectWrite(11);
  EXPECT_EQ((Writes{"bit 1 off", "bit 10 on"}), port->Take());
  EXPECT_EQ(11.0, Sig(a, 3));
  EXPECT_EQ(3.0, Sig(b, 3));
  EXPECT_EQ(3.0, Sig(a, 8));
  a->DirectWrite(4);
  // Coming back to a's own range, the cascade is set to 0 before bit 3 comes on.
  EXPECT_EQ((Writes{"bit 10 off", "bit 3 on"}), port->Take());
  EXPECT_EQ(0.0, Sig(a, 8));

  // A third port behind the second raises the head's range as well.
  ASSERT_TRUE(b->SetConnection(8, c, 3));
  EXPECT_EQ(24.0, Par(a, 2));
  port->Take();
  // With c behind b, 20 passes through a and b to c as 4, which is port bit 16 + 3 = 19.
  a->DirectWrite(20);
  EXPECT_EQ((Writes{"bit 3 off", "bit 19 on"}), port->Take());
  EXPECT_EQ(20.0, Sig(a, 3));

  // Dropping the cascade switches off what it selected.
  ASSERT_TRUE(a->SetConnection(8, nullptr, 3));
  EXPECT_EQ((Writes{"bit 19 off"}), port->Take());
  EXPECT_EQ(8.0, Par(a, 2));
  EXPECT_EQ(nullptr, b->Owner());
  double v;
  EXPECT_FALSE(a->Read(8, &v));
}

// A timed write checked again when it fires: the range may fall while it
// waits, and the timed path does not clip. Never an assertion: the port
// gets 0 and the error event names the owner. A value outside the range
// when it is written is refused then, and changes nothing.
TEST_F(OutPortTest, PendingWriteOutOfRangeWhenItFiresAppliesZero) {
  EventCatcher events;
  struct Case {
    const char* what;
    double value;
    bool dropCascade;   // the head's cascade goes while the write waits
    bool dropSecond;    // the cascade's own cascade goes
    int code;
  } const cases[] = {
      {"head loses its cascade", 12, true, false, zelevent::ClipMax},
      {"cascade's range falls", 20, false, true, zelevent::ClipMax},
      {"negative", -3, false, false, zelevent::ClipMin},
      {"still in range", 16, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh manager each round: three 8-bit fields a -> b -> c.
    TearDown();
    SetUp();
    ZelOutPort* a = Field("IL/DoPort(1-8)");
    ZelOutPort* b = Field("IL/DoPort(9-16)");
    ZelOutPort* cc = Field("IL/DoPort(17-24)");
    ASSERT_TRUE(a->SetConnection(8, b, 3));
    ASSERT_TRUE(b->SetConnection(8, cc, 3));
    ASSERT_EQ(24.0, Par(a, 2));
    // Bit 1 is on before the timed write, so a write that fires must switch it off.
    a->DirectWrite(2);
    port->Take();
    events.Drain();

    const uint32_t t = Now() + 10;
    // A negative value is refused as soon as it is written: no port writes, a keeps 2, and one
    // ClipMin event is raised.
    if (c.value < 0) {
      EXPECT_FALSE(a->Write(3, c.value, t));
      RunTo(t);
      EXPECT_TRUE(port->Take().empty());
      EXPECT_EQ(2.0, Sig(a, 3));
      std::vector<domtest::Event> ev = events.Drain();
      ASSERT_EQ(1u, ev.size());
      EXPECT_EQ(c.code, ev[0].code);
      continue;
    }
    ASSERT_TRUE(a->Write(3, c.value, t));
    // The head's range falls from 24 to 8 (12 no longer fits), or to 16 when b loses c (20 no
    // longer fits). 16 still fits: b gets 8, which is port bit 15.
    if (c.dropCascade) {
      EXPECT_TRUE(a->SetConnection(8, nullptr, 3));
    }
    if (c.dropSecond) {
      EXPECT_TRUE(b->SetConnection(8, nullptr, 3));
    }
    port->Take();
    RunTo(t);
    std::vector<domtest::Event> ev = events.Drain();
    if (c.code == 0) {
      EXPECT_EQ((Writes{"bit 1 off", "bit 15 on"}), port->Take());
      EXPECT_TRUE(ev.empty());
      continue;
    }
    EXPECT_EQ((Writes{"bit 1 off"}), port->Take()) << "the old output goes off, nothing comes on";
    EXPECT_EQ(0.0, Sig(a, 3));
    ASSERT_EQ(1u, ev.size());
    EXPECT_EQ(c.code, ev[0].code);
    EXPECT_EQ("IL/DoPort(1-8)", ev[0].text);
  }
}

TEST_F(OutPortTest, CascadedPortReportsErrorsForItsOwner) {
  EventCatcher events;
  ZelOutPort* a = Field("IL/DoPort(1-8)");
  ZelOutPort* b = Field("IL/DoPort(9-16)");
  ASSERT_TRUE(a->SetConnection(8, b, 3));
  events.Drain();
  // b's range is 8, so 9 is clipped, and the event names the owner a.
  b->DirectWrite(9);
  std::vector<domtest::Event> ev = events.Drain();
  ASSERT_EQ(1u, ev.size());
  EXPECT_EQ(zelevent::ClipMax, ev[0].code);
  EXPECT_EQ("IL/DoPort(1-8)", ev[0].text);
}

// Writers on several threads, direct writes and the job: the selector over
// both ports never has two outputs on at once, and a final 0 leaves none.
TEST_F(OutPortTest, ConcurrentWritersNeverSelectTwoOutputs) {
  ZelOutPort* a = Field("IL/DoPort(1-8)");
  ZelOutPort* b = Field("IL/DoPort(9-16)");
  ASSERT_TRUE(a->SetConnection(8, b, 3));
  // A 2 ms safety zone, which the job thread's 1 ms steps cross often while the writers race.
  ASSERT_TRUE(ZelDevice::SetParam(a, 8, 2));
  std::atomic<bool> stop{false};
  std::thread job([&] {
    while (!stop.load()) {
      linuxHlpClockAdvanceMs(1);
      AlarmTask::RunDue(AlarmJobPriHi, linuxHlpClockMs());
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int k = 0; k < 2000; ++k) {
        // (k*7 + w*5) % 19 lies in 0 to 18, so v runs from -1 to 17, with -1 and 17 outside the
        // cascaded range of 16.
        const double v = (k * 7 + w * 5) % 19 - 1;  // -1 to 17: some out of range
        a->Write(3, v, linuxHlpClockMs() + static_cast<uint32_t>(k % 3));
      }
    });
  }
  writers.emplace_back([&] {
    double v = 0.0;
    for (int k = 0; k < 500; ++k) {
      a->DirectWrite(k % 17);
      a->Read(3, &v);
      a->Read(8, &v);
    }
  });
  for (std::thread& t : writers) t.join();
  stop.store(true);
  job.join();
  a->DirectWrite(0);
  // Both fields share w[0], so MostOn at or below 1 means the selector never had two outputs on at
  // once. After the final 0, neither port keeps an applied value.
  EXPECT_LE(port->MostOn(), 1);
  EXPECT_EQ(0u, a->Applied());
  EXPECT_EQ(0u, b->Applied());
  EXPECT_EQ(0, port->GetAt(0, 16));
}

// ---------------------------------------------------------------- monitor steps

TEST_F(OutPortTest, DeadPortBlocksOutputsAndFlagsInputs) {
  // Digout1 is port bit 0 and DoPort(2-9) is bits 1 to 8, which is why the field write logs as
  // "field 1/8". The inputs use a separate port.
  ZelDevice* out = mgr->Create("IL/Digout1");
  ZelOutPort* field = Field("IL/DoPort(2-9)");
  ASSERT_TRUE(out && field);
  ZelDiginManager in(*new ArrayPort, 0, 8, FxPrefix("DI"), "Digin", "DiPort", 0);
  ZelDigin* bit = dynamic_cast<ZelDigin*>(in.Create("DI/Digin1"));
  ZelInPort* inField = dynamic_cast<ZelInPort*>(in.Create("DI/DiPort(1-4)"));
  ASSERT_TRUE(bit && inField);

  out->DirectWrite(1);
  field->DirectWrite(3);
  ASSERT_EQ(1u, port->GetBit(0));
  port->Take();

  port->up = false;
  static_cast<ZelInputDevice*>(out)->MonitorState();
  field->MonitorState();
  // When the port is down, the monitor step switches the bit off, writes 0 to the field and blocks
  // the bit, so Write is refused until a later step finds the port up again.
  EXPECT_EQ((Writes{"bit 0 off", "field 1/8 = 0"}), port->Take());
  EXPECT_TRUE(static_cast<ZelInOutDevice*>(out)->IsBlocked());
  EXPECT_FALSE(out->Write(3, 1, Now()));

  port->up = true;
  static_cast<ZelInputDevice*>(out)->MonitorState();
  field->MonitorState();
  EXPECT_FALSE(static_cast<ZelInOutDevice*>(out)->IsBlocked());
  EXPECT_TRUE(out->Write(3, 1, Now()));

  ArrayPort& ip = static_cast<ArrayPort&>(in.GetPort());
  EXPECT_EQ(0u, bit->Status());
  ip.up = false;
  // Input status follows Operational straight away, without a monitor step.
  EXPECT_EQ(1u, bit->Status());
  EXPECT_EQ(1u, inField->Status());
}

// Mean and on-time figures with the monitor rate as it stands before the
// regulator sets it, and with a rate of 0 (taken as 1 ms).
TEST(DigitalFigures, MeanAndAccuFollowTheMonitorRate) {
  const int32_t saved = ZelInputDevice::MonitorRate();
  struct Case {
    int32_t rate;
    double inAccu, outAccu;
  } const cases[] = {
      {16, 4.0, 4.0},
      {0, 0.2, 0.2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    // The rate is static and shared by all devices, so it is saved first and restored at the end.
    ZelInputDevice::SetMonitorRate(c.rate);
    ArrayPort* ip = new ArrayPort;
    ZelDiginManager in(*ip, 0, 8, FxPrefix("FI"), "Digin", "DiPort", 0);
    ZelDigoutManager outMgr(*new ArrayPort, 0, 8, FxPrefix("FO"), 0, "Digout", "DoPort");
    ZelDigin* din = dynamic_cast<ZelDigin*>(in.Create("FI/Digin1"));
    ZelDigout* dout = dynamic_cast<ZelDigout*>(outMgr.Create("FO/Digout1"));
    ASSERT_TRUE(din && dout);
    EXPECT_EQ(0.0, Sig(din, 4)) << "no samples yet";
    EXPECT_EQ(0.0, Sig(dout, 4));

    ip->Poke(0, true);
    dout->DirectWrite(1);
    // 250 steps on, then 250 off, so each mean is 50 %.
    for (int i = 0; i < 250; ++i) din->MonitorState(), dout->MonitorState();
    ip->Poke(0, false);
    dout->DirectWrite(0);
    for (int i = 0; i < 250; ++i) din->MonitorState(), dout->MonitorState();

    EXPECT_DOUBLE_EQ(50.0, Sig(din, 4));
    EXPECT_DOUBLE_EQ(c.inAccu, Sig(din, 5));
    EXPECT_DOUBLE_EQ(50.0, Sig(dout, 4));
    EXPECT_DOUBLE_EQ(c.outAccu, Sig(dout, 5));
    EXPECT_EQ(kUnitPercent, din->SignalUnit(4));
    EXPECT_EQ(Accumulated(kUnitOnOff), dout->SignalUnit(5));

    // Writing 0 to either figure clears both: the mean after the on-time is reset, and the on-time
    // after the mean is reset.
    EXPECT_TRUE(din->Write(5, 0, 0));
    EXPECT_TRUE(dout->Write(4, 0, 0));
    EXPECT_EQ(0.0, Sig(din, 4));
    EXPECT_EQ(0.0, Sig(dout, 5));
  }
  ZelInputDevice::SetMonitorRate(saved);
}

TEST(DigitalFigures, AccuLogMeanAndLimits) {
  EXPECT_GE(DigMonitorPeriodMs(), 1);
  AccuLog<int32_t> log;
  // An empty log has a mean of 0 rather than a division by zero; after 1 and 0 the mean is 0.5.
  EXPECT_EQ(0.0, log.RealMean());
  log.Add(1);
  log.Add(0);
  EXPECT_EQ(0.5, log.RealMean());
  // Months of on-time in ms: the sum stops at its limit instead of wrapping
  // to a negative time.
  log.Add(INT32_MAX);
  EXPECT_EQ(INT32_MAX, log.Sum());
  EXPECT_EQ(3u, log.Count());
}

}  // namespace
