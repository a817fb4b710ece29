#include "Zel4/Dev/zelelog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "OS/log.h"
#include "Zel4/Dev/zeldevice.h"
#include "tests/support/event_recorder.h"
#include "tests/support/fake_device.h"
#include "tests/support/log_records.h"
#include "tests/support/wait_until.h"
#include "OS/locks.h"

namespace {

// Waits on a condition with a generous limit counted in real time, so that
// it also ends while the ms clock is driven by hand.
template <class F>
bool WaitReal(F cond, int seconds = 20) {
  return zeltest::WaitUntil(cond, seconds);
}

// A device with an output-like signal 7, as the delivery shows it.
using ElogTestDevice = zeltest::FakeDevice;

// Devices live for the whole process, as in the running system.
ElogTestDevice& Dev(char const* name) {
  static Mutex m;
  static std::vector<ElogTestDevice*> all;
  std::lock_guard<Mutex> l(m);
  for (ElogTestDevice* d : all)
    if (strcmp(d->Name(), name) == 0) return *d;
  all.push_back(new ElogTestDevice(name, 7, 0));
  all.back()->signalNames = {{7, "Actual"}};
  return *all.back();
}

std::vector<uint8_t> Bytes(MessageBuf const& m) {
  return std::vector<uint8_t>(m.Bytes(), m.Bytes() + m.Size());
}

MessageBuf Slow(uint32_t time, int code, int type, char const* fmt, ...) {
  MessageBuf m;
  va_list a;
  va_start(a, fmt);
  bool ok = m.pack(time, code, type, fmt, a);
  va_end(a);
  EXPECT_TRUE(ok) << fmt;
  return m;
}

bool SlowFails(char const* fmt, ...) {
  MessageBuf m;
  va_list a;
  va_start(a, fmt);
  bool ok = m.pack(1, zelevent::FileLineWrong, 3, fmt, a);
  va_end(a);
  return !ok;
}

TEST(ZelElogMessage, QuickLayoutIsBigEndian) {
  MessageBuf m;
  m.pack(0x01020304u, zelevent::ClipMax, 2, 0xA0B0C0D0u, 7);
  // 0x0C8E is the code 3214.
  std::vector<uint8_t> expect = {0x01, 0x02, 0x03, 0x04, 0x0C, 0x8E, 0x21, 0x07,
                                 0xA0, 0xB0, 0xC0, 0xD0};
  EXPECT_EQ(Bytes(m), expect);
  EXPECT_TRUE(m.IsQuick());
  EXPECT_EQ(m.Time(), 0x01020304u);
  EXPECT_EQ(m.Code(), zelevent::ClipMax);
  EXPECT_EQ(m.Type(), 2);
  EXPECT_EQ(m.Signal(), 7);
  EXPECT_EQ(m.Device(), 0xA0B0C0D0u);
  // Only the low 8 bits of the signal travel.
  m.pack(5, zelevent::SelfBlocked, 3, 1, 0x1FF);
  EXPECT_EQ(m.Signal(), 0xFF);
}

TEST(ZelElogMessage, SlowLayoutAndLimits) {
  MessageBuf m = Slow(0x0A0B0C0Du, zelevent::CurveCreated, 2, "sd", "ab", 5);
  ASSERT_EQ(m.Size(), 7u + 3 + 3 + 4);
  EXPECT_FALSE(m.IsQuick());
  EXPECT_EQ(m.Bytes()[6], 0x20);
  EXPECT_EQ(0, memcmp(m.Bytes() + 7, "sd\0ab\0", 6));

  // The arguments may take 113 bytes at most: "s" + NUL + text + NUL.
  std::string fits(113 - 2 - 1, 'x');
  EXPECT_EQ(Slow(1, zelevent::FileOpenFailed, 3, "s", fits.c_str()).Size(), 120u);
  std::string tooLong(113 - 2, 'x');
  EXPECT_TRUE(SlowFails("s", tooLong.c_str()));
  EXPECT_TRUE(SlowFails("sx", "a"));
}

TEST(ZelElogMessage, DiffersByDeviceOrCodeWordOnly) {
  MessageBuf a;
  a.pack(100, zelevent::ClipMax, 2, 9, 3);
  struct Case {
    uint32_t time;
    int code, type;
    uint32_t dev;
    int sig;
    bool differs;
  } const cases[] = {
      {90000, zelevent::ClipMax, 2, 9, 3, false},  // time is not compared
      {100, zelevent::ClipMin, 2, 9, 3, true},     {100, zelevent::ClipMax, 3, 9, 3, true},
      {100, zelevent::ClipMax, 2, 8, 3, true},     {100, zelevent::ClipMax, 2, 9, 4, true},
  };
  for (auto const& c : cases) {
    MessageBuf b;
    b.pack(c.time, c.code, c.type, c.dev, c.sig);
    EXPECT_EQ(a != b, c.differs) << c.code << "/" << c.type << "/" << c.dev << "/" << c.sig;
  }
}

TEST(ZelElogStream, ThirtyNineQuickMessagesFitTheRing) {
  MessageStream s;
  uint8_t msg[12] = {};
  for (int i = 0; i < 39; ++i) {
    msg[0] = static_cast<uint8_t>(i);
    EXPECT_TRUE(s.append(msg, 12)) << i;
  }
  EXPECT_EQ(s.Free(), 511u - 39 * 13);
  EXPECT_FALSE(s.append(msg, 12));
  EXPECT_EQ(s.Dropped(), 1u);
  unsigned char buf[256];
  ASSERT_EQ(s.get_next_message(buf, 5000), 12);
  EXPECT_EQ(buf[0], 0);
  EXPECT_TRUE(s.append(msg, 12));
  // The last 4 free bytes take a 3-byte message; then nothing fits.
  EXPECT_FALSE(s.append(msg, 4));
  EXPECT_TRUE(s.append(msg, 3));
  EXPECT_EQ(s.Free(), 0u);
  EXPECT_FALSE(s.append(msg, 1));
}

TEST(ZelElogStream, MessagesSurviveWrapAroundInOrder) {
  MessageStream s;
  unsigned char buf[256];
  uint8_t msg[255];
  unsigned next = 0, expect = 0;
  // Lengths that do not divide the ring, so that messages and length bytes
  // land across its end many times.
  for (int round = 0; round < 200; ++round) {
    for (int k = 0; k < 3; ++k) {
      unsigned len = 1 + (next * 37) % 120;
      for (unsigned i = 0; i < len; ++i) msg[i] = static_cast<uint8_t>(next + i);
      ASSERT_TRUE(s.append(msg, static_cast<unsigned char>(len)));
      ++next;
    }
    while (expect < next) {
      unsigned len = 1 + (expect * 37) % 120;
      ASSERT_EQ(s.get_next_message(buf, 5000), static_cast<int>(len));
      for (unsigned i = 0; i < len; ++i)
        ASSERT_EQ(buf[i], static_cast<uint8_t>(expect + i)) << expect;
      ++expect;
    }
  }
  EXPECT_EQ(s.Free(), 511u);
  // A 255-byte message fits the empty ring once.
  EXPECT_TRUE(s.append(msg, 255));
  EXPECT_FALSE(s.append(msg, 255));
}

TEST(ZelElogStream, WakeWithoutMessageReturnsNothing) {
  MessageStream s;
  unsigned char buf[256];
  s.Wake();
  EXPECT_EQ(s.get_next_message(buf), 0);
  EXPECT_EQ(s.get_next_message(buf, 0), 0);
}

TEST(ZelElogRecent, MergesRepeatsWithinTwelveSeconds) {
  RecentList r;
  auto q = [](uint32_t t, int code, uint32_t dev, int sig) {
    MessageBuf m;
    m.pack(t, code, 3, dev, sig);
    return m;
  };
  uint32_t const t0 = 0xFFFFF000u;   // the window spans the wrap of the ms clock
  EXPECT_TRUE(r.Append(q(t0, zelevent::ClipMax, 1, 3)));
  EXPECT_FALSE(r.Append(q(t0 + 5000, zelevent::ClipMax, 1, 3)));
  EXPECT_TRUE(r.Append(q(t0 + 5000, zelevent::ClipMax, 1, 7)));     // another signal
  EXPECT_TRUE(r.Append(q(t0 + 5000, zelevent::ClipMax, 2, 3)));     // another device
  EXPECT_FALSE(r.Append(q(t0 + 12000, zelevent::ClipMax, 1, 3)));   // exactly 12 s: still a repeat
  EXPECT_TRUE(r.Append(q(t0 + 12001, zelevent::ClipMax, 1, 3)));
  EXPECT_FALSE(r.Append(q(t0 + 12002, zelevent::ClipMax, 1, 3)));

  // A message whose delivery failed is forgotten; another one is not.
  MessageBuf m = q(t0 + 13000, zelevent::ClipMin, 1, 3);
  EXPECT_TRUE(r.Append(m));
  r.Forget(q(t0 + 13000, zelevent::ClipMin, 2, 3));
  EXPECT_FALSE(r.Append(m));
  r.Forget(m);
  EXPECT_TRUE(r.Append(m));
}

TEST(ZelElogRecent, StaysBoundedUnderManyDistinctEvents) {
  RecentList r;
  MessageBuf m;
  for (uint32_t dev = 1; dev <= 5000; ++dev) {
    m.pack(100, zelevent::ClipMax, 3, dev, 3);
    ASSERT_TRUE(r.Append(m)) << dev;
  }
  EXPECT_EQ(r.Count(), RecentList::kNodes - 1);
  // The newest are still merged; the oldest were given up and pass again.
  m.pack(200, zelevent::ClipMax, 3, 5000, 3);
  EXPECT_FALSE(r.Append(m));
  m.pack(200, zelevent::ClipMax, 3, 1, 3);
  EXPECT_TRUE(r.Append(m));
}

// ---------------------------------------------------------------- the task

using Event = zeltest::ElogEvent;

// Records the domain log's events (its module and codes only). A plain
// recorder with a filter, not a class derived from it: a recorder subscribes
// in its constructor, so the log task may notify it at once.
using Recorder = zeltest::EventRecorder;
Recorder::Filter DomainEvents() {
  return Recorder::Module(kZelElogModule, zelevent::kFirst, zelevent::kLast);
}

class ZelElogTask : public ::testing::Test {
 protected:
  void SetUp() override {
    linuxHlpClockManual(true, 1000000000000LL);
    ZelElog::ClearRecent();
    ZelElog::ResetCounters();
    elog = new ZelElog(0);
    rec = new Recorder(DomainEvents());
  }
  void TearDown() override {
    delete rec;
    delete elog;
    linuxHlpClockManual(false);
  }
  // Waits until n more events than at the start of the test reached the
  // subscribers.
  bool Delivered(uint32_t n) {
    return WaitReal([&] { return ZelElog::Delivered() >= n; });
  }
  ZelElog* elog = nullptr;
  Recorder* rec = nullptr;
};

TEST_F(ZelElogTask, QuickEventCarriesTheDevicePath) {
  ElogTestDevice& valve = Dev("elogtest_valve");
  ElogTestDevice& longName = Dev("elogtest_a_device_name_longer_than_31");
  uint32_t const posted = linuxHlpClockMs();
  ZelElog::Send(ZelElog::Warning, ZelElog::ClipMax, &valve, 3);
  ZelElog::Send(ZelElog::Error, ZelElog::SelfBlocked, &valve, 7);
  ZelElog::Send(ZelElog::Error, ZelElog::FlagBlocked, &longName, 7);
  ZelElog::Send(ZelElog::Error, ZelElog::BlockNoDevice, nullptr, 3);
  std::vector<Event> ev = rec->Take(4);
  ASSERT_EQ(ev.size(), 4u);
  struct Want {
    int type, code;
    char const* text;
  } const want[] = {
      {2, zelevent::ClipMax, "elogtest_valve"},
      {3, zelevent::SelfBlocked, "elogtest_valve/Actual"},
      {3, zelevent::FlagBlocked, "elogtest_a_device_name_longer_t"},
      {3, zelevent::BlockNoDevice, "-"},
  };
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(ev[i].module, kZelElogModule);
    EXPECT_EQ(ev[i].time, posted);
    EXPECT_EQ(ev[i].type, want[i].type) << i;
    EXPECT_EQ(ev[i].code, want[i].code) << i;
    ASSERT_EQ(ev[i].args.size(), 1u);
    EXPECT_EQ(ev[i].args[0], want[i].text);
  }
  EXPECT_EQ(strlen(want[2].text), 31u);
}

TEST_F(ZelElogTask, RepeatsWithinTwelveSecondsAreMerged) {
  ElogTestDevice& valve = Dev("elogtest_valve");
  ZelElog::Send(ZelElog::Error, ZelElog::ClipMax, &valve, 3);
  ZelElog::Send(ZelElog::Error, ZelElog::ClipMax, &valve, 3);
  ZelElog::Send(ZelElog::Error, ZelElog::ClipMax, &valve, 7);   // another signal: at once
  linuxHlpClockAdvanceMs(12000);
  ZelElog::Send(ZelElog::Error, ZelElog::ClipMax, &valve, 3);
  linuxHlpClockAdvanceMs(1);
  ZelElog::Send(ZelElog::Error, ZelElog::ClipMax, &valve, 3);   // 12001 ms after the first
  std::vector<Event> ev = rec->Take(3);
  ASSERT_TRUE(Delivered(3));
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].args[0], "elogtest_valve");
  EXPECT_EQ(ev[1].args[0], "elogtest_valve/Actual");
  EXPECT_EQ(ev[2].args[0], "elogtest_valve");
  EXPECT_EQ(ev[2].time - ev[0].time, 12001u);
  EXPECT_EQ(ZelElog::Merged(), 2u);
}

TEST_F(ZelElogTask, SlowEventsKeepTheirArgumentsAndAreNeverMerged) {
  for (int i = 0; i < 2; ++i)
    ZelElog::Send(ZelElog::Error, ZelElog::FileLineWrong, "sds", "/data/x.c01", 17, "bad number");
  ZelElog::Send(ZelElog::Warning, ZelElog::BrushValueFault, "sdf", "bt", -4, 2.5);
  ZelElog::Send(ZelElog::Info, ZelElog::NodeState, "sssss", "1", "2", "3", "4", "5");
  ZelElog::Send(ZelElog::Info, ZelElog::NodeState, "");
  std::vector<Event> ev = rec->Take(5);
  ASSERT_EQ(ev.size(), 5u);
  std::vector<std::string> line = {"/data/x.c01", "17", "bad number"};
  EXPECT_EQ(ev[0].code, zelevent::FileLineWrong);
  EXPECT_EQ(ev[0].type, 3);
  EXPECT_EQ(ev[0].args, line);
  EXPECT_EQ(ev[1].args, line);
  EXPECT_EQ(ev[2].type, 2);
  EXPECT_EQ(ev[2].args, (std::vector<std::string>{"bt", "-4", "2.5"}));
  EXPECT_EQ(ev[3].args.size(), 5u);
  EXPECT_EQ(ev[4].type, 1);
  EXPECT_TRUE(ev[4].args.empty());
}

// Captures the text log lines of the event log.
class ElogLogSink : public zeltest::LogRecords {
 public:
  // Records queued before the sink are not its business.
  ElogLogSink() { Forget(); }
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    for (Rec const& r : From("zel elog")) lines.push_back(std::to_string(r.sev) + " " + r.text);
    return lines;
  }
};

TEST_F(ZelElogTask, OversizedSlowEventIsDroppedAndLogged) {
  ElogLogSink sink;
  std::string big(200, 'y');
  ZelElog::Send(ZelElog::Error, ZelElog::SequenceFault, "s", big.c_str());
  ZelElog::Send(ZelElog::Error, ZelElog::SequenceFault, "s", "short");
  std::vector<Event> ev = rec->Take(1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].args[0], "short");
  EXPECT_EQ(ZelElog::Dropped(), 1u);
  ASSERT_TRUE(Log::Flush(10000));
  EXPECT_EQ(sink.Lines(), std::vector<std::string>{"1 send : message too large"});
}

// While the task is held inside a subscriber, the ring fills: posts go on
// returning at once, the overflow is dropped and counted, and an event that
// was dropped is not merged away when it is posted again.
TEST_F(ZelElogTask, FullRingDropsWithoutBlockingAndForgetsTheDropped) {
  ElogLogSink sink;
  ElogTestDevice& valve = Dev("elogtest_valve");
  rec->Hold();
  ZelElog::Send(ZelElog::Error, ZelElog::ClipMax, &valve, 0);   // taken out, then held
  ASSERT_TRUE(WaitReal([&] { return rec->held.load(); }));
  for (int sig = 1; sig <= 39; ++sig) ZelElog::Send(ZelElog::Error, ZelElog::ClipMax, &valve, sig);
  EXPECT_EQ(ZelElog::Dropped(), 0u);
  for (int sig = 40; sig <= 45; ++sig) ZelElog::Send(ZelElog::Error, ZelElog::ClipMax, &valve, sig);
  EXPECT_EQ(ZelElog::Dropped(), 6u);
  EXPECT_EQ(ZelElog::Merged(), 0u);
  rec->Release();
  ASSERT_TRUE(Delivered(40));
  // The dropped event passes now; a delivered one is still merged.
  ZelElog::Send(ZelElog::Error, ZelElog::ClipMax, &valve, 40);
  ZelElog::Send(ZelElog::Error, ZelElog::ClipMax, &valve, 39);
  ASSERT_TRUE(Delivered(41));
  std::vector<Event> ev = rec->Take(41);
  ASSERT_EQ(ev.size(), 41u);
  EXPECT_EQ(ev[40].args[0], "elogtest_valve/- undef -");
  EXPECT_EQ(ZelElog::Merged(), 1u);
  // Posting order is delivery order.
  for (size_t i = 1; i + 1 < ev.size(); ++i) EXPECT_EQ(ev[i].code, zelevent::ClipMax);
  ASSERT_TRUE(Log::Flush(10000));
  // Six drops in a row: one log line.
  EXPECT_EQ(sink.Lines(), std::vector<std::string>{"1 append : out of space"});
}

// Events posted while no task runs wait in the ring for the next one.
TEST(ZelElogNoTask, DestroyedTaskLeavesPostersWorking) {
  {
    ZelElog e(0);
  }
  ZelElog::ResetCounters();
  ZelElog::ClearRecent();
  // The stream stays; a new task delivers what was posted meanwhile.
  ZelElog::Send(ZelElog::Info, ZelElog::NodeState, "s", "queued meanwhile");
  Recorder rec(DomainEvents());
  ZelElog e(0);
  std::vector<Event> ev = rec.Take(1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].args[0], "queued meanwhile");
}

}  // namespace
