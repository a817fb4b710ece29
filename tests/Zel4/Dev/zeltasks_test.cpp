// Domain threads: the order of the regulator cycle's steps (stepped by hand
// with recording fakes), the interval reaching inputs and the regulator,
// the statistics of the three tasks, and the regulation tick across the
// points where a 32-bit counter would wrap.
#include "Zel4/Dev/zeltasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "OS/clock.h"
#include "OS/rtc.h"
#include "OS/threads.h"
#include "Zel4/Dev/zelinput.h"
#include "Zel4/Sup/supervision.h"
#include "tests/support/wait_until.h"

namespace {

std::vector<std::string> calls;

void Record(const char* what) { calls.emplace_back(what); }

class HwIn : public ZelHwInputDevice {
 public:
  explicit HwIn(const char* name) : ZelHwInputDevice(name, false, 6, 2) {}
  ~HwIn() override { Retire(); }
  void RefreshInput() override {
    Record("refresh");
    stampSeen = ZelDevice::MonitorTime.load();
  }
  void MonitorState() override {}
  uint16_t stampSeen = 0;
};

class MonIn : public ZelInputDevice {
 public:
  explicit MonIn(const char* name) : ZelInputDevice(name, false, 6, 2) {}
  ~MonIn() override { Retire(); }
  void MonitorState() override { Record("monitor"); }
};

class Probe : public ZelAlarm {
 public:
  Probe(const char* what, bool hi, int32_t cost = 0) : what(what), cost(cost) {
    SetPeriod(1);
    SetHiPri(hi);
  }
  ~Probe() override { Unlist(); }
  void CheckState(int32_t) override {
    Record(what);
    linuxHlpClockAdvanceMs(cost);   // the work takes this long
  }
  const char* what;
  int32_t cost;
};

class DomainTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    calls.clear();
    linuxHlpClockManual(true, 7000LL * 1000000);
  }
  void TearDown() override {
    ZelInputDevice::SetExtraMonitor(nullptr);
    ZelRegTask::SetConnectionStatusHook(nullptr);
    ZelRegTask::SetMulticastHook(nullptr);
    ZelLinkTask::SetPolledHook(nullptr);
    ZelSupTask::EnableSupervision(true);
    linuxHlpClockManual(false);
  }
};

TEST_F(DomainTasks, CycleStepsRunInOrderAndALostCycleRunsNone) {
  HwIn hw("tsk_hw");
  hw.EnableRefresh(true);
  MonIn mon("tsk_mon");
  mon.EnableMonitor(true);
  Probe hi("alarm-hi", true);
  Probe lo("alarm-lo", false);   // the supervisor's, never the cycle's
  ZelInputDevice::SetExtraMonitor([] { Record("regulate"); });
  ZelRegTask::SetConnectionStatusHook([] { Record("status"); });
  ZelRegTask::SetMulticastHook([] { Record("mcast"); });

  ZelRegTask reg(40, 16, false);
  ZelDevice::MonitorTime.store(0xBEEF);
  linuxHlpClockAdvanceMs(5);
  uint32_t const t0 = linuxHlpClockMs();
  ASSERT_TRUE(reg.Step(t0));
  std::vector<std::string> const order = {"refresh", "monitor", "regulate", "alarm-hi", "status", "mcast"};
  EXPECT_EQ(calls, order);
  // The stamp is set before the inputs are read, from the cycle's grid point.
  EXPECT_EQ(hw.stampSeen, CompactGlobalTime::FromLocal(t0).Raw());
  EXPECT_NE(hw.stampSeen, 0xBEEF);

  // The next grid point (t0 + 16) has passed: counted lost, nothing runs.
  calls.clear();
  linuxHlpClockAdvanceMs(17);
  EXPECT_FALSE(reg.Step(linuxHlpClockMs()));
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(reg.LoopsLost(), 1);
  reg.ClearInfo();
  EXPECT_EQ(reg.LoopsLost(), 0);
}

TEST_F(DomainTasks, SetIntervalReachesInputFiltersMonitorRateAndRegulator) {
  HwIn before("tsk_before");
  before.EnableRefresh(true);
  ZelRegTask reg(40, 16, false);
  EXPECT_EQ(reg.Interval(), 16);
  EXPECT_EQ(before.InputFilter().SampleRate(), 16);
  ZelRegTask::SetInterval(20);
  HwIn after("tsk_after");
  for (HwIn* in : {&before, &after}) EXPECT_EQ(in->InputFilter().SampleRate(), 20);
  EXPECT_EQ(ZelInputDevice::MonitorRate(), 20);
  EXPECT_EQ(reg.Interval(), 20);
  // The grid advances by the new period.
  uint32_t const t0 = linuxHlpClockMs();
  ASSERT_TRUE(reg.Step(t0));
  EXPECT_EQ(reg.NextStart(), t0 + 20);
  ZelRegTask::SetInterval(16);
}

std::atomic<int> cyclesOnRegThread{0};
std::atomic<int> cyclesElsewhere{0};

TEST(DomainTaskThreads, TheCycleRunsOnTheRegulatorThreadOnly) {
  cyclesOnRegThread = 0;
  cyclesElsewhere = 0;
  ZelRegTask::SetMulticastHook([] {
    (ZelDevice::IsMonitorThread() ? cyclesOnRegThread : cyclesElsewhere).fetch_add(1);
  });
  {
    ZelRegTask reg(0, 2);
    EXPECT_EQ(ZelRegTask::Regulator(), &reg);
    EXPECT_STREQ(linuxHlpTaskName(reg.ThreadId()), "Zel Regulator");
    EXPECT_TRUE(zeltest::WaitUntil([] { return cyclesOnRegThread.load() >= 3; }));
    EXPECT_FALSE(ZelRegTask::IsMonitorThread());
  }
  ZelRegTask::SetMulticastHook(nullptr);
  EXPECT_EQ(ZelRegTask::Regulator(), nullptr);
  EXPECT_EQ(cyclesElsewhere.load(), 0);
  ZelRegTask::SetInterval(16);
}

// Supervisor and connection passes measured with the manual clock: each
// pass costs what its fake advances the clock by.
TEST_F(DomainTasks, SupervisorAndConnectionPassesKeepShortestAndLongest) {
  ZelSupTask sup(30, 64, false);
  ZelLinkTask link(25, 16, false);
  Probe lo("alarm-lo", false);
  static int32_t polledCost = 0;
  ZelLinkTask::SetPolledHook([] {
    Record("polled");
    linuxHlpClockAdvanceMs(polledCost);
  });

  struct Row {
    ZelTask* task;
    const char* name;
    long interval;
  } const rows[] = {{&sup, "Zel Supervisor", 64}, {&link, "Zel Connections", 16}};
  for (Row const& r : rows) {
    EXPECT_STREQ(linuxHlpTaskName(r.task->GetTask()->ThreadId()), r.name);
    EXPECT_EQ(r.task->Interval(), r.interval) << r.name;
    EXPECT_EQ(r.task->LoopsLost(), -1) << r.name;
    EXPECT_EQ(r.task->BestLoop(), 0x7FFFFFFFu) << r.name;
    EXPECT_EQ(r.task->WorstLoop(), 0u) << r.name;
  }

  for (int32_t cost : {3, 1, 5}) {
    linuxHlpClockAdvanceMs(1);   // the alarm's period has passed
    lo.cost = cost;
    polledCost = cost;
    sup.Pass();
    link.Pass();
  }
  for (Row const& r : rows) {
    EXPECT_EQ(r.task->BestLoop(), 1000u) << r.name;
    EXPECT_EQ(r.task->WorstLoop(), 5000u) << r.name;
  }

  // Supervision off: the pass runs no alarm and keeps its figures.
  calls.clear();
  ZelSupTask::EnableSupervision(false);
  linuxHlpClockAdvanceMs(10);
  lo.cost = 9;
  sup.Pass();
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(sup.WorstLoop(), 5000u);

  // Both are listed, newest first, and cleared together.
  EXPECT_EQ(ZelTask::Next(nullptr), static_cast<ZelTask*>(&link));
  EXPECT_EQ(ZelTask::Next(&link), static_cast<ZelTask*>(&sup));
  ZelTask::ClearStat();
  for (Row const& r : rows) {
    EXPECT_EQ(r.task->BestLoop(), 0x7FFFFFFFu) << r.name;
    EXPECT_EQ(r.task->WorstLoop(), 0u) << r.name;
  }
}

// A 16 ms pass and regulators of 48 and 100 ms: the due passes must stay
// evenly spaced (every 48 and every 400 ms) through 2^31 and 2^32 ms, where a
// signed or unsigned 32-bit tick would wrap and shift the phase.
TEST(RegulationTick, PhaseHoldsWhereA32BitTickWouldWrap) {
  for (uint64_t wrap : {uint64_t{1} << 31, uint64_t{1} << 32}) {
    RegulationTick tick((wrap / 1200 - 4) * 1200);   // a common phase of 16, 48, 100
    struct Reg {
      int32_t interval;
      int32_t gap;
      uint64_t last = 0;
      int runs = 0;
    } regs[] = {{48, 48}, {100, 400}};
    for (int pass = 0; pass < 1000; ++pass) {
      tick.Advance(16);
      for (Reg& r : regs) {
        if (!tick.Due(r.interval)) continue;
        if (r.runs > 0) {
          EXPECT_EQ(tick.Value() - r.last, static_cast<uint64_t>(r.gap)) << wrap;
        }
        r.last = tick.Value();
        ++r.runs;
      }
    }
    EXPECT_GT(tick.Value(), wrap);
    EXPECT_GT(regs[1].runs, 30);
    EXPECT_FALSE(tick.Due(0));
  }
}

}  // namespace
