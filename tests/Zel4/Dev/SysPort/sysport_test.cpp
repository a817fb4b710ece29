// System port: the port and its named bits as signals, mirrors of the port
// and of single bits, and the log of bit changes.
#include "Zel4/Dev/SysPort/sysport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OS/clock.h"
#include "Zel4/Dev/zeloutput.h"
#include "lib/util/sup/port.h"
#include "tests/lib/core/sys/sys_test_util.h"
#include "tests/support/log_records.h"
#include "tests/support/scratch_dir.h"

namespace {

constexpr int kBitMirror = static_cast<int>(ZelDevice::ConnSide);

// Bit 0 "Door", bit 2 "Lamp", bit 15 "Fan"; the others have no name.
const char* const kNames[16] = {"Door", nullptr, "Lamp", nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "Fan"};

// A mirror output that records direct writes.
class MirrorOut : public ZelInOutDevice {
 public:
  explicit MirrorOut(const char* name) : ZelInOutDevice(name, false, 7, 6) {
    SetRange(0, 65535);
  }
  ~MirrorOut() override { Retire(); }
  void DirectWrite(double v) override { writes.push_back(v); }
  std::vector<double> writes;
};

class SysPortTest : public ::testing::Test {
 protected:
  // The log job is run by hand; the clock stays real (the job is armed for
  // "now", so it is due at once).
  void SetUp() override {
    word = 0;
    AlarmJob::ManualDispatch(true);
    log.Forget();
  }
  void TearDown() override { AlarmJob::ManualDispatch(false); }
  // One regulator cycle, then the due log jobs; the log lines of the port.
  std::vector<std::string> Cycle() {
    ZelInputDevice::MonitorAll();
    AlarmTask::RunDue(AlarmJobPriLo, linuxHlpClockMs());
    Log::Flush(10000);
    std::vector<std::string> lines;
    for (const zeltest::LogRecords::Rec& r : log.From("SystemPort")) {
      EXPECT_EQ(r.sev, Log::Debug);
      lines.push_back(r.text);
    }
    log.Forget();
    return lines;
  }

  // The register word lives as long as the process: the shared port made
  // over it is never deleted.
  static inline WORD word = 0;
  Port& port = *HwDoRwPort::FindOrCreate(RegWord(&word));
  SystemPort sp{"SysPortA", port, kNames};
  zeltest::LogRecords log;
};

TEST_F(SysPortTest, PortAndBitSignals) {
  EXPECT_STREQ(sp.SignalName(4), "Door");
  EXPECT_STREQ(sp.SignalName(19), "Fan");
  EXPECT_STREQ(sp.SignalName(5), "Accu") << "an unnamed bit has the plain device's name";
  EXPECT_EQ(sp.SignalUnit(3), kUnitHexWord);
  EXPECT_EQ(sp.SignalUnit(4), kUnitOnOff);
  EXPECT_EQ(sp.SignalUnit(1), kUnitOnOff);

  word = 0xFF00;
  EXPECT_TRUE(sp.Write(3, 0x00FF, 0));
  EXPECT_EQ(word, 0x00FF);
  EXPECT_TRUE(sp.Write(3, 4660.9, 0));
  EXPECT_EQ(word, 4660) << "the integer part";

  word = 0x8004;
  double v = -1;
  ASSERT_TRUE(sp.Read(3, &v));
  EXPECT_EQ(v, 0x8004);
  ASSERT_TRUE(sp.Read(6, &v));
  EXPECT_EQ(v, 1.0);
  ASSERT_TRUE(sp.Read(19, &v));
  EXPECT_EQ(v, 1.0);
  ASSERT_TRUE(sp.Read(4, &v));
  EXPECT_EQ(v, 0.0);
  EXPECT_FALSE(sp.Read(5, &v)) << "an unnamed bit is not readable";

  // Any of the 16 bits is writable, named or not.
  EXPECT_TRUE(sp.Write(5, 1, 0));
  EXPECT_TRUE(sp.Write(19, 0, 0));
  EXPECT_EQ(word, 0x0006);
  EXPECT_FALSE(sp.Write(20, 1, 0));
}

// An owner's direct or timed write sets the whole port as signal 3 does; a
// port that refuses the value changes nothing and tells the one who asked.
TEST_F(SysPortTest, DirectAndTimedWritesSetTheWholePortOrTellTheRefusal) {
  sp.DirectWrite(0x1234);
  EXPECT_EQ(word, 0x1234);
  EXPECT_TRUE(sp.TrigWrite(0x00FF, 0));
  EXPECT_EQ(word, 0x00FF);

  struct Locked : SystemPort {
    using SystemPort::SystemPort;
    bool Write(int, double, uint32_t) override { return false; }
  } locked{"SysPortLocked", port, kNames};
  ZelClampNote const note(&locked);
  locked.DirectWrite(0x1234);
  EXPECT_NE(note.Refusal(), nullptr);
  EXPECT_FALSE(locked.TrigWrite(0x1234, 0));
  EXPECT_EQ(word, 0x00FF);
}

TEST_F(SysPortTest, Parameters) {
  double v = -1, lo = -1, hi = -1;
  ASSERT_TRUE(sp.DefParam(3, &v, &lo, &hi));
  EXPECT_EQ(v, 20.0);
  EXPECT_FALSE(sp.GetParam(3, &v)) << "LogInterval is defined only";
  EXPECT_FALSE(sp.SetParam(3, 100));
  EXPECT_STREQ(sp.ParamName(3), "LogInterval");

  EXPECT_TRUE(ZelDevice::SetParam(&sp, 2, 255.9));
  ASSERT_TRUE(sp.GetParam(2, &v));
  EXPECT_EQ(v, 255.0);
  EXPECT_FALSE(ZelDevice::SetParam(&sp, 2, 65536));
  EXPECT_EQ(sp.ParamUnit(2), kUnitHexWord);
}

TEST_F(SysPortTest, MonitoredOnlyWhileLoggingOrMirroring) {
  EXPECT_FALSE(sp.IsMonitored());
  ASSERT_TRUE(sp.SetParam(1, 1));
  EXPECT_TRUE(sp.IsMonitored());
  ASSERT_TRUE(sp.SetParam(1, 0));
  EXPECT_FALSE(sp.IsMonitored());

  MirrorOut m("SysPortBitMirror");
  ASSERT_TRUE(sp.SetConnection(kBitMirror | 6, &m, 3));
  EXPECT_TRUE(sp.IsMonitored());
  ASSERT_TRUE(sp.SetParam(1, 0));
  EXPECT_TRUE(sp.IsMonitored()) << "a mirror keeps it monitored";
  EXPECT_TRUE(sp.SetConnection(kBitMirror | 6, nullptr, 3));
  ASSERT_TRUE(sp.SetParam(1, 0));
  EXPECT_FALSE(sp.IsMonitored());
}

TEST_F(SysPortTest, ChangesAreMirroredAndNamedBitsLoggedUnlessFiltered) {
  MirrorOut whole("SysPortWhole");
  MirrorOut door("SysPortDoor");
  MirrorOut lamp("SysPortLamp");
  ASSERT_TRUE(sp.SetConnection(kBitMirror | 3, &whole, 3));
  ASSERT_TRUE(sp.SetConnection(kBitMirror | 4, &door, 3));
  ASSERT_TRUE(sp.SetConnection(kBitMirror | 6, &lamp, 3));
  EXPECT_FALSE(sp.SetConnection(kBitMirror | 5, &lamp, 3)) << "no mirror for an unnamed bit";
  ASSERT_TRUE(ZelDevice::SetParam(&sp, 1, 1));
  ASSERT_TRUE(ZelDevice::SetParam(&sp, 2, 0x0001));
  whole.writes.clear(), door.writes.clear(), lamp.writes.clear();

  // Bits 0 (filtered), 1 (unnamed) and 15 change.
  word = 0x8003;
  EXPECT_EQ(Cycle(), std::vector<std::string>{"SysPortA/Fan changed to 1"});
  EXPECT_EQ(whole.writes, std::vector<double>{0x8003});
  EXPECT_EQ(door.writes, std::vector<double>{1.0});
  EXPECT_TRUE(lamp.writes.empty()) << "only changed bits reach their mirrors";

  word = 0x0004;
  EXPECT_EQ(Cycle(), (std::vector<std::string>{"SysPortA/Lamp changed to 1", "SysPortA/Fan changed to 0"}));
  EXPECT_EQ(door.writes, (std::vector<double>{1.0, 0.0}));
  EXPECT_EQ(lamp.writes, std::vector<double>{1.0});

  EXPECT_TRUE(Cycle().empty()) << "nothing changed";
  EXPECT_EQ(whole.writes.size(), 2u);
}

TEST_F(SysPortTest, ChangesUndoneWithinOneCycleLeaveNoTrace) {
  MirrorOut lamp("SysPortLamp2");
  ASSERT_TRUE(sp.SetConnection(kBitMirror | 6, &lamp, 3));
  ASSERT_TRUE(sp.SetParam(1, 1));
  lamp.writes.clear();
  word = 0x0004;
  word = 0x0000;
  EXPECT_TRUE(Cycle().empty());
  EXPECT_TRUE(lamp.writes.empty());
  EXPECT_FALSE(sp.Armed());
}

TEST_F(SysPortTest, LoggingStartsFromWhatTheMonitorHasSeen) {
  MirrorOut door("SysPortDoor3");
  ASSERT_TRUE(sp.SetConnection(kBitMirror | 4, &door, 3));
  word = 0x0001;
  EXPECT_TRUE(Cycle().empty()) << "logging is off";
  ASSERT_TRUE(sp.SetParam(1, 1));
  EXPECT_TRUE(Cycle().empty()) << "an old change is not logged when logging starts";
  word = 0x0000;
  EXPECT_EQ(Cycle(), std::vector<std::string>{"SysPortA/Door changed to 0"});
}

TEST(SysPortDeathTest, BoundsAreInvariants) {
  zeltest::ChooseDeathTestStyle();
  ScratchDir dir;
  static WORD w = 0;
  SystemPort sp("SysPortB", *HwDoRwPort::FindOrCreate(RegWord(&w)), nullptr);
  EXPECT_DEATH(
      {
        dir.Enter();
        sp.GetBit(16);
      },
      "Assert \\(idx<SysPortSize\\) failed");
  EXPECT_DEATH(
      {
        dir.Enter();
        sp.SetAt(8, 9, 0);
      },
      "Assert \\(idx\\+len<=SysPortSize\\) failed");
}

}  // namespace
