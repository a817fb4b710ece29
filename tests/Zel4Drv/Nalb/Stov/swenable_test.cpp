// The software enable "Safety/StovSw", the FPGA watchdog, the battery test
// and their events, on a hub of the simulated Stov board.
#include "Zel4Drv/Nalb/Stov/swenable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "OS/requester.h"
#include "Zel4/Dev/SysPort/sysport.h"
#include "tests/Zel4Drv/Nalb/Stov/safety_fixture.h"

namespace {

using namespace saftest;
using namespace stov;
using Strings = std::vector<std::string>;

class SwEnableTest : public HubTest {
 protected:
  StovSwEnable& Sw() { return *hub->SwEnable(); }
  double Sig(int sig) {
    double v = -1.0;
    EXPECT_TRUE(Sw().Read(sig, &v)) << sig;
    return v;
  }
  // n watchdog periods: the job runs at each.
  void Periods(int n) {
    for (int i = 0; i < n; ++i) {
      linuxHlpClockAdvanceMs(FwWatchdog::kPeriodMs);
      AlarmTask::RunDue(AlarmJobPriMed, linuxHlpClockMs());
    }
  }
};

TEST_F(SwEnableTest, GrantedWhenMadeAndShownInItsSignals) {
  EXPECT_TRUE(board.Granted());
  EXPECT_EQ(Sig(3), 1.0);
  EXPECT_EQ(Sig(4), 0.0) << "ENABLE1 is not set in the model";
  board.Ctl("safety inbit 2 8 1");
  board.Ctl("safety inbit 6 14 1");
  EXPECT_EQ(Sig(4), 1.0);
  EXPECT_EQ(Sig(5), 1.0);
  SetSwEnableError(kSwMcOffline, true);
  EXPECT_EQ(Sig(4), 0.0);
  EXPECT_EQ(Sig(5), 0.0);
  EXPECT_EQ(Sig(9), 0.0);
  EXPECT_EQ(Sig(8), 1.0);
  EXPECT_STREQ(Sw().SignalName(9), "McCom");
  EXPECT_EQ(Sw().SignalUnit(3), 84);
  EXPECT_EQ(Sw().SignalUnit(9), 200);
  EXPECT_EQ(Sw().SignalUnit(1), 200);
  EXPECT_FALSE(Sw().Write(4, 1.0, 0)) << "only Enable is writable";
}

TEST_F(SwEnableTest, WritingEnableZeroDropsAtOnceAndPostsAtTheNextStep) {
  ASSERT_TRUE(Sw().Write(3, 0.0, 0));
  EXPECT_FALSE(board.Granted()) << "dropped without waiting for a step";
  EXPECT_EQ(Sig(6), 0.0);
  Step();
  EXPECT_EQ(Events(), Strings{"2/585"});
  Step(3);
  EXPECT_EQ(Events(), Strings{}) << "posted once";
  EXPECT_FALSE(board.Granted());

  // Another reason still stands: writing 1 does not grant.
  SetSwEnableError(kSwManipulator, true);
  ASSERT_TRUE(Sw().Write(3, 1.0, 0));
  Step();
  EXPECT_FALSE(board.Granted());
  EXPECT_EQ(Events(), Strings{"2/589"});
  SetSwEnableError(kSwManipulator, false);
  EXPECT_FALSE(board.Granted()) << "clearing waits for the control step";
  Step();
  EXPECT_TRUE(board.Granted());
  // A reason cleared and set again is posted again.
  SetSwEnableError(kSwManipulator, true);
  Step();
  EXPECT_EQ(Events(), Strings{"2/589"});
}

// A reason set by another thread between the report and the control step
// of one hub step is still posted, at the next step.
TEST_F(SwEnableTest, AReasonSetWithinAStepIsPostedAtTheNext) {
  Sw().ReportSwDetectedError(false);
  SetSwEnableError(kSwMcOffline, true);
  Sw().ControlSwEnable();
  EXPECT_EQ(Events(), Strings{});
  Step();
  EXPECT_EQ(Events(), Strings{"2/594"});
}

// The control step writes the output on every step while no reason stands,
// so a lost register value comes back.
TEST_F(SwEnableTest, TheControlStepRestoresALostOutput) {
  auto* out1 = dynamic_cast<SystemPort*>(ZelDevice::FindExisting("Safety/OutPort1"));
  out1->SetBit(kSwEnableBit, false);
  Step();
  EXPECT_TRUE(board.Granted());
}

struct WdCase {
  const char* mode;
  bool loaded;
  int minPeriods;   // periods after which the reason is set, at the earliest
  int maxPeriods;   // and at the latest
  const char* event;
};

class WatchdogTest : public SwEnableTest, public ::testing::WithParamInterface<WdCase> {};

// A silent counterpart sets its reason after ten misses, the enable drops
// at once and the event comes at the next hub step, once; an answer
// restores the enable at the next step. Misses add up: a counterpart that
// answers every other period fails after about twenty.
TEST_P(WatchdogTest, MissesAddUpToTheReason) {
  const WdCase& c = GetParam();
  FwWatchdog::SetLoadedCheck(c.loaded ? &Loaded : &NotLoaded);
  AlarmTask::RunDue(AlarmJobPriMed, linuxHlpClockMs());  // the first run, at once
  Periods(3);
  ASSERT_TRUE(board.Granted());
  board.Ctl(std::string("safety wd ") + c.mode);
  int n = 0;
  while (board.Granted() && n < 40) {
    Periods(1);
    ++n;
  }
  EXPECT_GE(n, c.minPeriods);
  EXPECT_LE(n, c.maxPeriods);
  EXPECT_EQ(hub->Watchdog()->Misses(), FwWatchdog::kMissLimit);
  Step(3);
  EXPECT_EQ(Events(), Strings{c.event});
  board.Ctl("safety wd always");
  // The ask still pending may be unanswered; the next one is answered.
  Periods(2);
  EXPECT_EQ(SwEnableErrorWord(), 0);
  EXPECT_EQ(hub->Watchdog()->Misses(), 0);
  Step();
  EXPECT_TRUE(board.Granted());
}

INSTANTIATE_TEST_SUITE_P(Modes, WatchdogTest,
                         ::testing::Values(WdCase{"never", true, 10, 10, "2/587"},
                                           WdCase{"never", false, 10, 10, "2/586"},
                                           WdCase{"alternate", true, 18, 21, "2/587"}));

// The watchdog's job, the main computer's thread and the hub's control and
// report steps run at once: a reason set by one writer is never lost, and
// the enable is never left granted while a reason stands.
TEST_F(SwEnableTest, ConcurrentWritersNeverLeaveTheEnableGrantedWithAReason) {
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread control([&] {
    while (!stop.load()) {
      Sw().ControlSwEnable();
      Sw().ReportSwDetectedError(false);
    }
  });
  std::vector<std::thread> writers;
  for (uint16_t bits : {uint16_t(kSwParlCom), uint16_t(kSwMcOffline), uint16_t(kSwManipulator)})
    writers.emplace_back([bits, &bad] {
      for (int i = 0; i < 5000; ++i) {
        StovSwEnable::SetSwEnableError(bits, true);
        if ((SwEnableErrorWord() & bits) == 0) bad.fetch_add(1);
        StovSwEnable::SetSwEnableError(bits, false);
      }
      StovSwEnable::SetSwEnableError(bits, true);
    });
  for (std::thread& t : writers) t.join();
  stop.store(true);
  control.join();
  EXPECT_EQ(bad.load(), 0);
  Step();
  EXPECT_FALSE(board.Granted());
  EXPECT_EQ(SwEnableErrorWord(), kSwParlCom | kSwMcOffline | kSwManipulator);
}

// ------------------------------------------------------------------ forcing the enable

// Whom a write acts for: a shell session or a trusted protocol client
// (admitted), a client at an untrusted address, or no session (start-up,
// timed jobs, connections).
enum class Who { Admitted, Untrusted, Nobody };

Requester As(Who who) {
  if (who == Who::Nobody) return Requester{};
  return Requester{Requester::NewSession(), who == Who::Admitted};
}

struct ForceCase {
  const char* what;
  int sig;        // 10: the bit SW_STOV_ENA; 3: the whole word
  double value;
  uint16_t reason;
  Who who;
};

void PrintTo(const ForceCase& c, std::ostream* os) {
  *os << c.what << ", reason " << c.reason << ", asker " << static_cast<int>(c.who);
}

class ForceEnableTest : public SwEnableTest, public ::testing::WithParamInterface<ForceCase> {};

// While a reason stands, no write of "Safety/OutPort1" sets the enable: the
// bit's write and a whole word that carries it (SW_STOV_ENA, SW_MOTOR_ON,
// SW_FUNC_ON, SW_HV_ON) are refused, change nothing, and the enable stays
// off across hub steps.
TEST_P(ForceEnableTest, AWriteOfTheOutputPortDoesNotGrantTheEnable) {
  const ForceCase& c = GetParam();
  auto* out1 = dynamic_cast<SystemPort*>(ZelDevice::FindExisting("Safety/OutPort1"));
  ASSERT_NE(out1, nullptr);
  SetSwEnableError(c.reason, true);
  Step(2);
  ASSERT_FALSE(board.Granted());
  unsigned const before = board.Out(1);
  {
    RequesterScope const scope(As(c.who));
    EXPECT_FALSE(out1->Write(c.sig, c.value, 0)) << c.what;
  }
  EXPECT_EQ(board.Out(1), before) << c.what << ": a refused write changed the port";
  Step(3);
  EXPECT_FALSE(board.Granted()) << c.what;
  EXPECT_EQ(Sig(3), 0.0) << c.what;
  // The reason gone, the enable comes back from its owner.
  SetSwEnableError(c.reason, false);
  Step();
  EXPECT_TRUE(board.Granted()) << c.what;
}

std::vector<ForceCase> ForceCases() {
  std::vector<ForceCase> cases;
  for (uint16_t reason : {uint16_t(kSwParlCom), uint16_t(kSwMcOffline)})
    for (Who who : {Who::Admitted, Who::Untrusted, Who::Nobody}) {
      cases.push_back({"bit", 4 + kSwEnableBit, 1.0, reason, who});
      cases.push_back({"word 0x0740", 3, 0x0740, reason, who});
    }
  return cases;
}

std::string ForceName(const ::testing::TestParamInfo<ForceCase>& info) {
  const ForceCase& c = info.param;
  const char* who = c.who == Who::Admitted ? "Admitted" : c.who == Who::Untrusted ? "Untrusted" : "NoSession";
  return std::string(c.sig == 3 ? "Word" : "Bit") + "Reason" + std::to_string(c.reason) + who;
}

INSTANTIATE_TEST_SUITE_P(PathsAndReasons, ForceEnableTest, ::testing::ValuesIn(ForceCases()), ForceName);

// Whatever sets the output behind the enable's back while a reason stands,
// the next hub step drops it again.
TEST_F(SwEnableTest, TheHubStepKeepsTheEnableOffWhileAReasonStands) {
  auto* out1 = dynamic_cast<SystemPort*>(ZelDevice::FindExisting("Safety/OutPort1"));
  SetSwEnableError(kSwMcOffline, true);
  Step(2);
  out1->SetBit(kSwEnableBit, true);
  Step();
  EXPECT_FALSE(board.Granted());
  EXPECT_EQ(Sig(3), 0.0);
}

// A whole word that leaves the enable as it stands is written (a peer's
// read-modify-write of other bits); one that would change it is refused
// whole, also when it would only drop it.
TEST_F(SwEnableTest, AWholeWordIsWrittenOnlyWhenItLeavesTheEnableAsItStands) {
  auto* out1 = dynamic_cast<SystemPort*>(ZelDevice::FindExisting("Safety/OutPort1"));
  ASSERT_TRUE(board.Granted());
  RequesterScope const scope(As(Who::Admitted));
  EXPECT_TRUE(out1->Write(3, 0x0140, 0));
  EXPECT_EQ(board.Out(1), 0x0140u);
  EXPECT_FALSE(out1->Write(3, 0x0300, 0));
  EXPECT_EQ(board.Out(1), 0x0140u);
  EXPECT_FALSE(out1->Write(4 + kSwEnableBit, 0.0, 0)) << "only its owner drops the enable";
  EXPECT_TRUE(board.Granted());
  EXPECT_TRUE(out1->Write(4 + 8, 0.0, 0)) << "the other bits are written as before";
  EXPECT_EQ(board.Out(1), 0x0040u);
}

// ------------------------------------------------------------------ battery

class BatteryTestTest : public HubTest {
 protected:
  BatteryTest& Batt() { return *hub->Battery(); }
  void WriteDue(uint64_t due) { std::ofstream(Batt().DueFile()) << due << "\n"; }
  uint64_t ReadDue() {
    uint64_t v = 0;
    std::ifstream(Batt().DueFile()) >> v;
    return v;
  }
  bool Pulse() { return (board.Out(2) >> BatteryTest::kStartBit & 1u) != 0; }
};

TEST_F(BatteryTestTest, TheDueFileLiesInTheWorkDirectorysConfigurationFolder) {
  EXPECT_EQ(Batt().DueFile(), std::string(zelplat::ConfigDir()) + "/battery.inf");
  EXPECT_EQ(Batt().DueFile().rfind("/etc", 0), std::string::npos) << "never the host's /etc";
  EXPECT_TRUE(std::filesystem::is_directory(zelplat::ConfigDir()));
}

TEST_F(BatteryTestTest, NoDueFileTestsAtOnceAndThePulseEndsAfterASecond) {
  uint64_t const now = WallSeconds();
  Batt().StartJob();
  EXPECT_TRUE(Pulse());
  EXPECT_EQ(Batt().LastWait(), 1u);
  uint64_t const due = ReadDue();
  EXPECT_GE(due, now + BatteryTest::kWeekS);
  EXPECT_LE(due, now + BatteryTest::kWeekS + 2);
  Batt().StartJob();
  EXPECT_FALSE(Pulse());
  EXPECT_EQ(Batt().LastWait(), BatteryTest::kDayS) << "a week ahead, checked again in a day";
}

// A FIFO at the due file holds no run of the job thread that every such
// job shares: it is no due time (the test runs), and the due file written
// then takes its place.
TEST_F(BatteryTestTest, AFifoAtTheDueFileHoldsNoRun) {
  std::string const due = Batt().DueFile();
  ASSERT_EQ(mkfifo(due.c_str(), 0600), 0);
  uint64_t const now = WallSeconds();
  auto run = std::async(std::launch::async, [this] { Batt().StartJob(); });
  bool const ended = run.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!ended) {
    // Frees the run held in the opening: a writer comes and goes.
    int const fd = open(due.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
    run.wait();
  }
  EXPECT_TRUE(ended) << "the run waited for the FIFO's other end";
  EXPECT_TRUE(Pulse());
  EXPECT_GE(ReadDue(), now + BatteryTest::kWeekS);
}

struct DueCase {
  int64_t ahead;       // due time less now, in seconds
  bool pulse;          // the run starts a test
  uint32_t wait;       // else the delay of the next run
};

class BatteryDueTest : public BatteryTestTest, public ::testing::WithParamInterface<DueCase> {};

TEST_P(BatteryDueTest, TheDueTimeDecides) {
  const DueCase& c = GetParam();
  WriteDue(static_cast<uint64_t>(static_cast<int64_t>(WallSeconds()) + c.ahead));
  Batt().StartJob();
  EXPECT_EQ(Pulse(), c.pulse);
  if (!c.pulse) {
    EXPECT_NEAR(Batt().LastWait(), c.wait, 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Ahead, BatteryDueTest,
                         ::testing::Values(DueCase{3 * 3600, false, 3 * 3600},
                                           DueCase{3 * 86400, false, 86400},
                                           DueCase{-60, true, 0},
                                           // More than a week ahead: the clock was set back; test now.
                                           DueCase{8 * 86400, true, 0}));

}  // namespace
