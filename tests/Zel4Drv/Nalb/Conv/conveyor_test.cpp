// Conveyor tracker: the object queue's edges, the state machine through
// wait, trigger, connect and loss with its log lines, the sync filter and
// the speed compensation of late syncs, the lost-object count before the
// queue, the references and the keyword "CONVEYORTRACKER".
#include "Zel4Drv/Nalb/Conv/conveyor.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OS/alarm.h"
#include "OS/clock.h"
#include "OS/log.h"
#include "Zel4/Sup/connect.h"
#include "tests/lib/core/cfg/cfg_test_util.h"
#include "tests/support/fake_device.h"
#include "tests/support/log_records.h"

namespace {

using zeltest::FakeDevice;
using CvT = ConveyorTracker;

constexpr int32_t kCvRate = 16;
constexpr uint32_t kCvStartMs = 700000;

// The conveyor: signal 3 the speed (mm/s), 5 "Accu" the position (mm).
std::vector<FakeDevice::Sig> CvBeltSignals() {
  return {{"Enable", kUnitBoolean}, {"Connect", kUnitBoolean}, {"Value", kUnitMmPerSec},
          {"Mean", kUnitMmPerSec}, {"Accu", Accumulated(kUnitMmPerSec)}};
}

// A photo switch that pushes its value to the owner it is given.
class CvPhotoSwitch : public FakeDevice {
 public:
  explicit CvPhotoSwitch(const char* name) : FakeDevice(name, {{"Enable"}, {"Connect"}, {"Value", kUnitBoolean}}) {}
  bool SetConnection(int conn, ZelDevice* dev, int peer) override {
    requests.push_back({conn, dev, peer});
    return true;
  }
  struct Request {
    int conn;
    ZelDevice* dev;
    int peer;
  };
  std::vector<Request> requests;
};

struct CvDestroyer {
  void operator()(ZelDevice* d) const { ZelDevice::Destroy(d); }
};

class ConveyorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    linuxHlpClockManual(false);
    linuxHlpClockManual(true, int64_t{kCvStartMs} * 1000000);
    ZelInputDevice::SetMonitorRate(kCvRate);
    tracker.reset(ZelDevice::Make<CvT>("cvTrack", &belt, &photo));
    log.Forget();
  }
  void TearDown() override {
    tracker.reset();
    linuxHlpClockManual(false);
  }
  static uint32_t Now() { return linuxHlpClockMs(); }

  // One regulator cycle with the conveyor at pos moving at speed.
  void Step(double pos, double speed = 100.0) {
    belt.sigs[kSigValue - 1].value = speed;
    belt.sigs[CvT::kInAccu - 1].value = pos;
    tracker->MonitorState();
  }
  // A sync seen ageMs ago; true when recorded.
  bool Sync(int32_t ageMs = 1000) { return tracker->Write(CvT::kSigSyncSignal, 1.0, Now() - static_cast<uint32_t>(ageMs)); }
  double Sig(int sig) {
    double v = -1;
    EXPECT_TRUE(tracker->Read(sig, &v));
    return v;
  }
  uint32_t State() { return tracker->Objects().State(); }
  // The log lines of the tracker since the last call.
  std::vector<std::string> Lines() {
    Log::Flush(10000);
    std::vector<std::string> t;
    for (const auto& r : log.From("cvTrack")) t.push_back(r.text);
    log.Forget();
    return t;
  }

  FakeDevice belt{"cvBelt", CvBeltSignals()};
  CvPhotoSwitch photo{"cvPhoto"};
  std::unique_ptr<CvT, CvDestroyer> tracker;
  zeltest::LogRecords log;
};

using CvTexts = std::vector<std::string>;

TEST(ConveyorQueue, HoldsAtMost254AndKeepsTheLastAppended) {
  ObjQueue q;
  double head = -1;
  EXPECT_EQ(q.RemoveFirst(), 0);
  EXPECT_EQ(q.GetFirst(&head), 0);
  for (int i = 0; i < 254; ++i) ASSERT_EQ(q.AppendLast(i), 1) << i;
  EXPECT_TRUE(q.Full());
  EXPECT_EQ(q.Length(), 254u);
  EXPECT_EQ(q.AppendLast(999), 0);
  EXPECT_EQ(q.GetLast(), 253.0);
  // Around the ring: the indices wrap and the length stays right.
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(q.RemoveFirst(), 1);
    ASSERT_EQ(q.AppendLast(1000 + i), 1);
  }
  EXPECT_EQ(q.Length(), 254u);
  ASSERT_EQ(q.GetFirst(&head), 1);
  EXPECT_EQ(head, 1046.0);   // the 254 first and 46 of the new ones went
  ASSERT_EQ(q.RemoveFirst(), 1);
  EXPECT_EQ(q.GetLast(), 1299.0);   // removed or not, the last appended
  q.Clear();
  EXPECT_TRUE(q.Empty());
  EXPECT_EQ(q.Length(), 0u);
}

TEST(ConveyorQueue, StartWindowHoldsBothEnds) {
  StrtWindow w;
  w.start = 100;
  w.width = 50;
  struct Case {
    double pos;
    bool inside;
  };
  for (const Case& c : {Case{1099.9, false}, Case{1100, true}, Case{1150, true}, Case{1150.1, false}}) {
    SCOPED_TRACE(c.pos);
    EXPECT_EQ(w.IsInside(c.pos, 1000), c.inside);
  }
}

TEST_F(ConveyorTest, WaitTriggerConnectAndLoss) {
  ASSERT_TRUE(tracker->SetParam(CvT::kParSyncOffset, 100));
  ASSERT_TRUE(tracker->SetParam(CvT::kParStWndWidth, 500));
  Step(0);
  EXPECT_EQ(Sig(CvT::kSigPosition), -100.0);   // nothing queued: minus the offset
  EXPECT_EQ(State(), 0u);

  // Waiting with nothing queued, and a second request.
  EXPECT_TRUE(tracker->Write(CvT::kSigWaitWobj, 1, Now()));
  EXPECT_EQ(State(), 1u);
  EXPECT_FALSE(tracker->Write(CvT::kSigWaitWobj, 1, Now()));
  EXPECT_EQ(Lines(), CvTexts{"Redundant WaitWobj operation ; Ignored"});

  // An object passes the switch: armed at the start of its window.
  ASSERT_TRUE(Sync());
  EXPECT_EQ(State(), 3u);
  EXPECT_EQ(tracker->Objects().Trigger(), 100.0);
  EXPECT_EQ(Sig(CvT::kSigObjectsInQ), 1.0);
  Step(50);
  EXPECT_EQ(Sig(CvT::kSigPosition), -50.0);
  EXPECT_EQ(Sig(CvT::kSigConnected), 0.0);

  // It reaches the window: connected, no longer waiting.
  Step(100);
  EXPECT_EQ(Sig(CvT::kSigConnected), 1.0);
  EXPECT_EQ(Sig(CvT::kSigWaitWobj), 0.0);
  EXPECT_EQ(Sig(CvT::kSigObjectsInQ), 0.0);
  EXPECT_EQ(State(), 0u);
  Step(180);
  EXPECT_EQ(Sig(CvT::kSigPosition), 80.0);

  // The next object is armed at the end of its window; waiting for it while
  // connected is refused and changes nothing.
  ASSERT_TRUE(Sync());
  EXPECT_EQ(State(), 2u);
  EXPECT_EQ(tracker->Objects().Trigger(), 180.0 + 100 + 500);
  EXPECT_FALSE(tracker->Write(CvT::kSigWaitWobj, 1, Now()));
  EXPECT_EQ(State(), 2u);
  EXPECT_EQ(Lines(), CvTexts{"WaitWobj when allready Connected! ; Ignored"});
  EXPECT_EQ(Sig(CvT::kSigPosition), 80.0);   // still the connected object's

  // Nobody waits: it passes the window and is lost.
  Step(779);
  EXPECT_EQ(Sig(CvT::kSigStWndPassed), 0.0);
  Step(780);
  EXPECT_EQ(Sig(CvT::kSigStWndPassed), 1.0);
  EXPECT_EQ(Sig(CvT::kSigObjectsInQ), 0.0);
  EXPECT_EQ(State(), 0u);
  EXPECT_EQ(Lines(), CvTexts{"Object Lost!"});

  // The connected object is dropped with 0 only.
  EXPECT_FALSE(tracker->Write(CvT::kSigConnected, 1, Now()));
  EXPECT_EQ(Sig(CvT::kSigConnected), 1.0);
  EXPECT_TRUE(tracker->Write(CvT::kSigConnected, 0, Now()));
  EXPECT_EQ(Sig(CvT::kSigConnected), 0.0);
  EXPECT_EQ(Sig(CvT::kSigPosition), -100.0);
}

TEST_F(ConveyorTest, WaitingWithTheHeadInsideTheWindowConnectsAtOnce) {
  Step(0);
  ASSERT_TRUE(Sync());
  EXPECT_EQ(State(), 2u);
  Step(200);
  EXPECT_TRUE(tracker->Write(CvT::kSigWaitWobj, 1, Now()));
  EXPECT_EQ(Sig(CvT::kSigConnected), 1.0);
  EXPECT_EQ(Sig(CvT::kSigPosition), 200.0);
  EXPECT_EQ(State(), 0u);
  // Stop waiting when not waiting: redundant.
  EXPECT_FALSE(tracker->Write(CvT::kSigWaitWobj, 0, Now()));
  EXPECT_EQ(Lines(), CvTexts{"Redundant WaitWobj operation ; Ignored"});
}

TEST_F(ConveyorTest, SyncsCloserThanTheFilterRecordOneObject) {
  Step(1000);
  ASSERT_TRUE(Sync());
  Step(1100);   // exactly the filter distance: not more
  EXPECT_FALSE(Sync());
  EXPECT_EQ(Lines(), CvTexts{"Syncsignal filtered"});
  Step(1100.5);
  EXPECT_TRUE(Sync());
  EXPECT_EQ(Sig(CvT::kSigObjectsInQ), 2.0);
  // A write of 0 is no sync.
  EXPECT_FALSE(tracker->Write(CvT::kSigSyncSignal, 0, Now()));
  EXPECT_EQ(Sig(CvT::kSigObjectsInQ), 2.0);
}

TEST_F(ConveyorTest, YoungSyncsAreMovedBackByTheSpeed) {
  struct Case {
    int32_t age;
    double recorded;   // speed 1000 mm/s, conveyor at 5000
  };
  // Younger than two monitor periods (32 ms): moved back by age x speed; a
  // time stamp ahead of the clock counts as now, never moves it forward.
  for (const Case& c : {Case{0, 5000}, Case{10, 4990}, Case{31, 4969}, Case{32, 5000}, Case{500, 5000},
                        Case{-1, 5000}, Case{-15000, 5000}}) {
    SCOPED_TRACE(c.age);
    ASSERT_TRUE(tracker->Write(CvT::kSigObjectsInQ, 0, Now()) || Sig(CvT::kSigObjectsInQ) == 0);
    Step(5000, 1000);
    ASSERT_TRUE(Sync(c.age));
    EXPECT_EQ(5000 - Sig(CvT::kSigPosition), c.recorded);
  }
}

TEST_F(ConveyorTest, LostObjectsAreRemovedBeforeQueuedOnes) {
  ASSERT_TRUE(tracker->SetParam(CvT::kParStWndWidth, 100));
  for (double pos : {0.0, 200.0, 400.0}) {
    Step(pos);
    ASSERT_TRUE(Sync());
  }
  // Each step past a window lost the object before.
  EXPECT_EQ(Sig(CvT::kSigStWndPassed), 2.0);
  EXPECT_EQ(Sig(CvT::kSigObjectsInQ), 1.0);
  struct Case {
    bool result;
    double passed, queued;
  };
  for (const Case& c : {Case{true, 1, 1}, Case{true, 0, 1}, Case{true, 0, 0}, Case{false, 0, 0}}) {
    EXPECT_EQ(tracker->Write(CvT::kSigObjectsInQ, 1, Now()), c.result);
    EXPECT_EQ(Sig(CvT::kSigStWndPassed), c.passed);
    EXPECT_EQ(Sig(CvT::kSigObjectsInQ), c.queued);
  }
  EXPECT_EQ(State(), 0u);
  // Removing all: true only when something went.
  Step(600);
  ASSERT_TRUE(Sync());
  Step(801);
  EXPECT_EQ(Sig(CvT::kSigStWndPassed), 1.0);
  EXPECT_TRUE(tracker->Write(CvT::kSigObjectsInQ, 0, Now()));
  EXPECT_EQ(Sig(CvT::kSigStWndPassed), 0.0);
  EXPECT_FALSE(tracker->Write(CvT::kSigObjectsInQ, 0, Now()));
}

TEST_F(ConveyorTest, A255thObjectDropsTheOldest) {
  ASSERT_TRUE(tracker->SetParam(CvT::kParStWndWidth, 50000));
  for (int i = 0; i < 255; ++i) {
    Step(150.0 * i);
    ASSERT_TRUE(Sync()) << i;
  }
  EXPECT_EQ(Sig(CvT::kSigObjectsInQ), 254.0);
  // The head is now the second object (at 150).
  EXPECT_EQ(Sig(CvT::kSigPosition), 150.0 * 254 - 150.0);
  EXPECT_EQ(Sig(CvT::kSigStWndPassed), 0.0);
}

// After all objects were removed, a sync is still filtered against the
// last one recorded, not against a slot of the emptied ring.
TEST_F(ConveyorTest, SyncFilterAfterRemovingAllComparesWithTheLastSync) {
  Step(5000);
  ASSERT_TRUE(Sync());
  ASSERT_TRUE(tracker->Write(CvT::kSigWaitWobj, 1, Now()));   // connects at once
  ASSERT_EQ(Sig(CvT::kSigConnected), 1.0);
  Step(5200);
  ASSERT_TRUE(Sync());
  ASSERT_TRUE(tracker->Write(CvT::kSigObjectsInQ, 0, Now()));
  ASSERT_EQ(Sig(CvT::kSigObjectsInQ), 0.0);
  Step(5250);
  EXPECT_FALSE(Sync());
  EXPECT_EQ(Sig(CvT::kSigObjectsInQ), 0.0);
  Step(5301);
  EXPECT_TRUE(Sync());
  // With nothing connected and nothing queued any sync counts.
  ASSERT_TRUE(tracker->Write(CvT::kSigConnected, 0, Now()));
  ASSERT_TRUE(tracker->Write(CvT::kSigObjectsInQ, 0, Now()));
  EXPECT_TRUE(Sync());
}

TEST_F(ConveyorTest, NullSpeedHasAHysteresis) {
  struct Case {
    double speed;
    double flag;
  };
  EXPECT_EQ(Sig(CvT::kSigNullSpeed), 1.0);
  for (const Case& c : {Case{4.9, 1}, Case{-5.0, 0}, Case{4.1, 0}, Case{3.9, 1}, Case{4.5, 1}}) {
    SCOPED_TRACE(c.speed);
    Step(0, c.speed);
    EXPECT_EQ(Sig(CvT::kSigNullSpeed), c.flag);
    EXPECT_EQ(Sig(CvT::kSigSpeed), c.speed);
  }
}

TEST_F(ConveyorTest, ParametersAndTheirRanges) {
  struct Case {
    int par;
    const char* name;
    double def, min, max;
  };
  for (const Case& c : {Case{3, "SyncFilter", 100, 1, 100000}, Case{4, "SyncOffset", 0, 0, 100000},
                        Case{5, "StWndWidth", 1000, 0, 50000}}) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(tracker->ParamName(c.par), c.name);
    EXPECT_EQ(tracker->ParamUnit(c.par), 113);
    double def = -1, min = -1, max = -1, v = -1;
    ASSERT_TRUE(tracker->DefParam(c.par, &def, &min, &max));
    EXPECT_EQ(def, c.def);
    EXPECT_EQ(min, c.min);
    EXPECT_EQ(max, c.max);
    ASSERT_TRUE(tracker->GetParam(c.par, &v));
    EXPECT_EQ(v, c.def);
  }
  // The filter is stored as given; offset and width refuse negatives.
  EXPECT_TRUE(tracker->SetParam(3, 0.5));
  EXPECT_FALSE(tracker->SetParam(4, -1));
  EXPECT_FALSE(tracker->SetParam(5, -1));
  double v = 0;
  EXPECT_TRUE(tracker->GetParam(3, &v) && v == 0.5);
  EXPECT_TRUE(tracker->GetParam(4, &v) && v == 0.0);
  EXPECT_TRUE(tracker->GetParam(5, &v) && v == 1000.0);

  struct SigCase {
    int sig;
    const char* name;
    int unit;
  };
  for (const SigCase& c : {SigCase{3, "Position", 113}, SigCase{4, "Speed", 13}, SigCase{5, "NullSpeed", 200},
                           SigCase{6, "WaitWobj", 200}, SigCase{7, "Connected", 200},
                           SigCase{8, "StWndPassed", 201}, SigCase{9, "SyncSignal", 200},
                           SigCase{10, "ObjectsInQ", 201}}) {
    EXPECT_STREQ(tracker->SignalName(c.sig), c.name);
    EXPECT_EQ(tracker->SignalUnit(c.sig), c.unit) << c.name;
  }
  EXPECT_FALSE(tracker->Write(CvT::kSigStWndPassed, 1, Now()));
}

TEST_F(ConveyorTest, ReferencesStatusAndTheSyncOwner) {
  // The photo switch was asked to push into "SyncSignal".
  ASSERT_EQ(photo.requests.size(), 1u);
  EXPECT_EQ(photo.requests[0].conn, 1);
  EXPECT_EQ(photo.requests[0].dev, tracker.get());
  EXPECT_EQ(photo.requests[0].peer, CvT::kSigSyncSignal);
  EXPECT_EQ(tracker->Status() & 12u, 0u);
  const char* name = nullptr;
  int peer = 0;
  EXPECT_EQ(tracker->GetConnection(2, &name, &peer), &belt);
  EXPECT_STREQ(name, "PosInput");
  EXPECT_EQ(peer, 5);
  EXPECT_EQ(tracker->GetConnection(3, &name, &peer), &photo);
  EXPECT_STREQ(name, "SyncSig");
  EXPECT_EQ(peer, 3);
  // The switch answering as the owner's side: taken, nothing changes.
  EXPECT_TRUE(tracker->SetConnection(1, &photo, static_cast<int>(ZelDevice::ConnSide | 9u)));
  EXPECT_EQ(photo.requests.size(), 1u);

  // An input whose signal 3 is no speed is refused.
  FakeDevice volts{"cvVolts", {{"Enable"}, {"Connect"}, {"Value", kUnitVolt}}};
  EXPECT_FALSE(tracker->SetConnection(2, &volts, 3));
  EXPECT_EQ(tracker->Input(), &belt);

  // Unconnecting: the switch is released, the status shows both.
  EXPECT_TRUE(tracker->SetConnection(3, nullptr, 3));
  ASSERT_EQ(photo.requests.size(), 2u);
  EXPECT_EQ(photo.requests[1].conn, 1);
  EXPECT_EQ(photo.requests[1].dev, nullptr);
  EXPECT_TRUE(tracker->SetConnection(2, nullptr, 3));
  EXPECT_EQ(tracker->Status() & 12u, 12u);
  EXPECT_EQ(tracker->GetConnection(2, &name, &peer), nullptr);
  EXPECT_EQ(tracker->GetConnection(3, &name, &peer), nullptr);
  // Read through the dummy device.
  Step(0);
  EXPECT_EQ(Sig(CvT::kSigPosition), 0.0);
}

// A switch that does not push its value is polled: each change to 1 is a
// sync, a change to 0 none.
TEST_F(ConveyorTest, ASwitchThatDoesNotPushIsPolled) {
  FakeDevice plain{"cvPlainSw", {{"Enable"}, {"Connect"}, {"Value", kUnitBoolean}}};
  std::unique_ptr<CvT, CvDestroyer> polled(ZelDevice::Make<CvT>("cvTrack2", &belt, &plain));
  EXPECT_EQ(polled->Sync(), &plain);
  double n = -1;
  struct Case {
    double level, pos, queued;
  };
  for (const Case& c : {Case{1, 0, 1}, Case{0, 200, 1}, Case{1, 400, 2}}) {
    plain.sigs[kSigValue - 1].value = c.level;
    belt.sigs[CvT::kInAccu - 1].value = c.pos;
    polled->MonitorState();
    Connection::MonitorPolled();
    ASSERT_TRUE(polled->Read(CvT::kSigObjectsInQ, &n));
    EXPECT_EQ(n, c.queued) << c.pos;
  }
}

// ---------------------------------------------------------------- keyword

struct CvTypes {
  CfgDomain domain{"CVT", 2, 0};
  CfgType<ConveyorTracker> type;
  CvTypes() { domain.AddType(&type); }
  ~CvTypes() {
    for (unsigned i = 0; ConveyorTracker* d = type.Instance(i); ++i) ZelDevice::Destroy(d);
  }
};

TEST_F(ConveyorTest, KeywordMakesTheTrackerAndWritesItsReferencesBack) {
  cfgtest::EventRecorder rec;
  {
    CvTypes types;
    ASSERT_EQ(cfgtest::LoadDomain("CVT", "CONVEYORTRACKER:\n-name \"cvKw\" -use_input \"cvBelt\" -use_syncsig \"cvPhoto\"\n"), 1);
    ConveyorTracker* t = types.type.Instance(0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->Input(), &belt);
    EXPECT_EQ(t->Sync(), &photo);
    EXPECT_TRUE(t->IsMonitored());
    const std::string dump = cfgtest::DumpDomain("CVT");
    EXPECT_NE(dump.find("-use_input \"cvBelt\""), std::string::npos) << dump;
    EXPECT_NE(dump.find("-use_syncsig \"cvPhoto\""), std::string::npos) << dump;
    // An input refused for its unit is still named, so the dump loads again.
    FakeDevice volts{"cvVolts", {{"Enable"}, {"Connect"}, {"Value", kUnitVolt}}};
    ASSERT_EQ(cfgtest::LoadDomain("CVT", "CONVEYORTRACKER:\n-name \"cvKwV\" -use_input \"cvVolts\" -use_syncsig \"cvPhoto\"\n"), 1);
    ASSERT_NE(types.type.Instance(1), nullptr);
    EXPECT_EQ(types.type.Instance(1)->Status() & 12u, 4u);
    const std::string dumpV = cfgtest::DumpDomain("CVT");
    EXPECT_NE(dumpV.find("-use_input \"cvVolts\""), std::string::npos) << dumpV;
    struct Case {
      const char* entry;
      const char* message;
    };
    for (const Case& c : {Case{"-name \"cvKw\" -use_input \"cvBelt\" -use_syncsig \"cvPhoto\"", "dupl name"},
                          Case{"-name \"cvNew\" -use_input \"cvNowhere\" -use_syncsig \"cvPhoto\"", "dev not found"},
                          Case{"-name \"cvNew\" -use_input \"cvBelt\" -use_syncsig \"cvNowhere\"", "dev not found"}}) {
      SCOPED_TRACE(c.entry);
      rec.Clear();
      EXPECT_EQ(cfgtest::LoadDomain("CVT", std::string("CONVEYORTRACKER:\n") + c.entry + "\n"), -1);
      const std::vector<std::string> m = cfgtest::TakeMessages(rec);
      EXPECT_NE(std::find(m.begin(), m.end(), c.message), m.end());
      EXPECT_EQ(ZelDevice::FindExisting("cvNew"), nullptr);
    }
  }
  EXPECT_EQ(ZelDevice::FindExisting("cvKw"), nullptr);
}

}  // namespace
