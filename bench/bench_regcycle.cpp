// Run time of one regulator cycle over a loaded device domain, stepped by
// hand on the 16 ms grid:
//  - 2,000 hardware inputs, each sampled through a digital filter (moving
//    average of 8, every fourth a first-order IIR low pass);
//  - 500 signal connections from 500 of those inputs to outputs: half
//    straight, the rest through a linear curve or (one in five of those) an
//    index-table curve loaded from a small file in a scratch "index/"
//    directory;
//  - 200 timed outputs, each given a new set point every cycle for now +
//    20 ms by the regulation pass; their triggers fire on the high job thread
//    as in service (and re-arm its job for the next trigger);
//  - 300 supervised objects, 200 of them in the high-priority pass of the
//    cycle (checked every cycle), 100 low-priority ones it passes over.
// Hardware reads and writes are cheap fakes. Each cycle's step is timed with
// the steady clock. The same cycle over the empty domain (before anything is
// built) is measured in the same run as the baseline. Printed: median, p99
// and worst per cycle, their share of the 16 ms period, and the ratio to the
// baseline.
//
// The triggers do not run in the step: the high job thread (priority 50,
// above the regulator) fires them between the steps. Its CPU time is read
// at every grid point from the thread's CPU clock, so each cycle also shows
// the job thread's time in the period before it. The loaded domain is then
// measured again with 800 and 3,200 timed outputs (more devices, same
// writes per device), side by side.
// Usage: bench_regcycle [cycles per phase, 2000]
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "OS/alarm.h"
#include "OS/clock.h"
#include "Zel4/Dev/zelinput.h"
#include "Zel4/Dev/zeloutput.h"
#include "Zel4/Dev/zelpath.h"
#include "Zel4/Dev/zeltasks.h"
#include "Zel4/Dev/zeltrigdevice.h"
#include "Zel4/Sup/connect.h"
#include "lib/core/sys/filestamp.h"
#include "Zel4/Sup/indextable.h"
#include "Zel4/Sup/linearcurve.h"
#include "Zel4/Sup/supervision.h"
#include "bench_common.h"
#include "filters/filter.h"

namespace {

constexpr long kPeriodMs = 16;
constexpr int kInputs = 2000;
constexpr int kConnections = 500;
constexpr int kTimedSteps[] = {200, 800, 3200};  // the first is the loaded domain's
constexpr int kSupervised = 300;
constexpr int kHiPri = 200;
constexpr uint32_t kLeadMs = 20;  // timed set points are for now + 20 ms
constexpr int kWarmUp = 100;      // unmeasured cycles before each phase

std::string gScratch;  // ends in "/"

dstr PathHook(ZelPath::Path kind) {
  std::string dir = gScratch + (kind == ZelPath::IndexTables ? "index/" : "calib/");
  return dstr(dir.c_str());
}

// A hardware input whose read is a saw tooth over 0..100.
class FakeIn : public ZelHwInputDevice {
 public:
  FakeIn(const std::string& name, double start)
      : ZelHwInputDevice(name.c_str(), false, 6, 2), sample(start) {}
  ~FakeIn() override { LeaveLists(); }
  void RefreshInput() override {
    sample += 0.37;
    if (sample > 100.0) sample -= 100.0;
    InputFilter().SampleReal(sample);
  }

 private:
  double sample;
};

// An output over 0..100 whose hardware write stores the value.
class FakeOut : public ZelInOutDevice {
 public:
  explicit FakeOut(const std::string& name) : ZelInOutDevice(name.c_str(), false, 7, 6) {
    SetRange(0.0, 100.0);
  }
  ~FakeOut() override { LeaveLists(); }
  void DirectWrite(double v) override {
    value = v;
    writes.fetch_add(1, std::memory_order_relaxed);
  }
  volatile double value = 0.0;
  static std::atomic<uint64_t> writes;
};
std::atomic<uint64_t> FakeOut::writes{0};

// A timed output whose hardware write stores the value.
class FakeTrig : public ZelTrigDevice {
 public:
  explicit FakeTrig(const std::string& name) : ZelTrigDevice(name.c_str(), false, 7, 10) {}
  ~FakeTrig() override {
    Cancel(0);
    LeaveLists();
  }
  void TrigNow(double v) override { value = v; }
  volatile double value = 0.0;
};

// A supervised object with a cheap check.
class CheapAlarm : public ZelAlarm {
 public:
  CheapAlarm(bool hi, int32_t period) {
    SetHiPri(hi);
    SetPeriod(period);
  }
  ~CheapAlarm() override { Unlist(); }
  void CheckState(int32_t elapsed) override {
    sum = sum + elapsed;
    checks.fetch_add(1, std::memory_order_relaxed);
  }
  volatile int64_t sum = 0;
  static std::atomic<uint64_t> checks;
};
std::atomic<uint64_t> CheapAlarm::checks{0};

// The regulation pass (extra monitor hook): a new set point for every timed
// output, for now + 20 ms.
std::vector<FakeTrig*> gTimed;
uint32_t gRegPass = 0;

void RegulationPass() {
  const uint32_t now = linuxHlpClockMs();
  const uint32_t c = ++gRegPass;
  for (size_t i = 0; i < gTimed.size(); ++i) {
    const double v = 0.05 + 0.9 * static_cast<double>((c + i) % 64) / 64.0;
    gTimed[i]->Write(3, v, now + kLeadMs);
  }
}

double NowUs() {
  return static_cast<double>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                 .count()) /
         1000.0;
}

// The CPU clock of the high job thread, found by a job that runs on it.
class ClockProbe : public AlarmJob {
 public:
  ClockProbe() : AlarmJob(AlarmJobPriHi, "BenchClock") {}
  ~ClockProbe() override { Cancel(0); }
  void StartJob() override {
    clockid_t id;
    if (pthread_getcpuclockid(pthread_self(), &id) == 0) cid = id;
    found.store(true);
  }
  clockid_t cid = CLOCK_THREAD_CPUTIME_ID;
  std::atomic<bool> found{false};
};
clockid_t gJobClock;
bool gHaveJobClock = false;

double JobCpuUs() {
  if (!gHaveJobClock) return 0.0;
  timespec ts;
  clock_gettime(gJobClock, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1000.0;
}

struct PhaseTimes {
  std::vector<double> step;  // regulator step per cycle, us
  std::vector<double> job;   // high job thread CPU time per cycle, us
};

// Brings the grid up to now (grid points already passed count as lost),
// then runs warmUp + cycles cycles, each at its grid point, and returns the
// run time of the measured ones in us, with the job thread's CPU time over
// the period from each grid point to the next.
PhaseTimes RunPhase(ZelRegTask& reg, int cycles, bool first) {
  if (first) reg.Step(linuxHlpClockMs());
  while (static_cast<int32_t>(linuxHlpClockMs() - reg.NextStart()) > 0) reg.Step(linuxHlpClockMs());
  PhaseTimes t;
  t.step.reserve(static_cast<size_t>(cycles));
  t.job.reserve(static_cast<size_t>(cycles));
  double jobPrev = 0.0;
  for (int c = 0; c < kWarmUp + cycles + 1; ++c) {
    const uint32_t at = reg.NextStart();
    linuxHlpSleepUntil(static_cast<long>(at));
    const double job = JobCpuUs();
    if (c > kWarmUp) t.job.push_back(job - jobPrev);
    jobPrev = job;
    if (c == kWarmUp + cycles) break;
    const double t0 = NowUs();
    const bool ran = reg.Step(at);
    const double t1 = NowUs();
    if (ran && c >= kWarmUp) t.step.push_back(t1 - t0);
  }
  return t;
}

double Mean(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x;
  return v.empty() ? 0.0 : s / static_cast<double>(v.size());
}

void Print(const char* what, const std::vector<double>& us) {
  const double med = bench::Percentile(us, 0.5);
  const double p99 = bench::Percentile(us, 0.99);
  const double cycleUs = kPeriodMs * 1000.0;
  std::printf("  %-14s cycles %5zu  median %8.1f us (%5.2f %%)  p99 %8.1f us (%5.2f %%)  worst %8.1f us\n",
              what, us.size(), med, 100.0 * med / cycleUs, p99, 100.0 * p99 / cycleUs,
              bench::Percentile(us, 1.0));
}

bool WriteIndexFile(const std::string& path) {
  // A bent curve over 0..100: value = index^2 / 100.
  std::string text;
  char line[64];
  for (int k = 0; k <= 100; k += 10) {
    std::snprintf(line, sizeof line, "%d,%d.0\n", k, k * k / 100);
    text += line;
  }
  return ReplaceFile(path.c_str(), text.data(), text.size());
}

}  // namespace

int main(int argc, char** argv) {
  int cycles = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (cycles <= 0) cycles = 2000;

  char tmpl[] = "/tmp/bench_regcycle_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  gScratch = std::string(tmpl) + "/";
  mkdir((gScratch + "index").c_str(), 0755);
  mkdir((gScratch + "calib").c_str(), 0755);
  ZelPath::CreatePathHook(PathHook);
  if (!WriteIndexFile(gScratch + "index/regcurve.txt")) {
    std::fprintf(stderr, "index file not written\n");
    return 1;
  }

  {
    ClockProbe probe;
    probe.Set(linuxHlpClockMs());
    for (int i = 0; i < 2000 && !probe.found.load(); ++i) linuxHlpSleep(1);
    gHaveJobClock = probe.found.load();
    gJobClock = probe.cid;
  }
  if (!gHaveJobClock) std::fprintf(stderr, "job thread clock not found: job-thread times read 0\n");

  ZelRegTask::SetConnectionStatusHook(Connection::MonitorStatus);
  auto reg = std::make_unique<ZelRegTask>(40, kPeriodMs, false);

  std::printf("regulator cycle, %ld ms period, stepped on its grid, %d cycles per phase, %u cores\n", kPeriodMs,
              cycles, std::thread::hardware_concurrency());
  std::fflush(stdout);

  // Baseline: the cycle over the empty domain.
  PhaseTimes emptyT = RunPhase(*reg, cycles, true);
  std::vector<double>& empty = emptyT.step;

  // The loaded domain.
  IIRCoeff lowPass(nullptr, 0.75f, 0.0f, 0.25f, 0.0f, 0.0f);
  std::vector<std::unique_ptr<DigitalFilter>> filters;
  std::vector<std::unique_ptr<FakeIn>> ins;
  for (int i = 0; i < kInputs; ++i) {
    if (i % 4 == 3) {
      auto f = std::make_unique<IIRFilter>();
      f->SetCoeff(&lowPass);
      filters.push_back(std::move(f));
    } else {
      filters.push_back(std::make_unique<MovingAverage>(8));
    }
    ins.push_back(std::make_unique<FakeIn>("rin" + std::to_string(i), (i % 100) * 1.0));
    if (!ins.back()->InputFilter().SetFilter(filters.back().get())) {
      std::fprintf(stderr, "filter refused\n");
      return 1;
    }
    ins.back()->EnableRefresh(true);
  }

  auto index = std::make_unique<IndexCurve>("regcurve.txt", IndexCurve::kInterpolate, 0.0, true);
  if (index->Table().Count() < 2) {
    std::fprintf(stderr, "index curve not loaded\n");
    return 1;
  }
  std::vector<std::unique_ptr<LinearCurve>> linear;
  std::vector<std::unique_ptr<FakeOut>> outs;
  int straight = 0, viaLinear = 0, viaIndex = 0;
  for (int i = 0; i < kConnections; ++i) {
    outs.push_back(std::make_unique<FakeOut>("rout" + std::to_string(i)));
    const ZelCurve* curve = nullptr;
    if (i % 2 == 1) {
      if (i % 10 == 1) {
        curve = index.get();
        ++viaIndex;
      } else {
        linear.push_back(std::make_unique<LinearCurve>(0.5 + 0.001 * i, 10.0));
        curve = linear.back().get();
        ++viaLinear;
      }
    } else {
      ++straight;
    }
    // Spread the sources over the inputs.
    FakeIn* src = ins[static_cast<size_t>(i) * kInputs / kConnections].get();
    if (!Connection::Create(src, 3, outs.back().get(), 3, false, curve)) {
      std::fprintf(stderr, "connection %d refused\n", i);
      return 1;
    }
  }

  std::vector<std::unique_ptr<FakeTrig>> timed;
  auto growTimed = [&](int count) {
    for (int i = static_cast<int>(timed.size()); i < count; ++i) {
      timed.push_back(std::make_unique<FakeTrig>("rtrig" + std::to_string(i)));
      gTimed.push_back(timed.back().get());
    }
  };
  const int kTimed = kTimedSteps[0];
  growTimed(kTimed);
  ZelInputDevice::SetExtraMonitor(RegulationPass);

  std::vector<std::unique_ptr<CheapAlarm>> alarms;
  for (int i = 0; i < kSupervised; ++i) alarms.push_back(std::make_unique<CheapAlarm>(i < kHiPri, i < kHiPri ? 1 : 64));

  const uint64_t writes0 = FakeOut::writes.load();
  const uint64_t checks0 = CheapAlarm::checks.load();
  PhaseTimes fullT = RunPhase(*reg, cycles, false);
  std::vector<double>& full = fullT.step;
  const uint64_t writes = FakeOut::writes.load() - writes0;
  const uint64_t checks = CheapAlarm::checks.load() - checks0;

  // More timed outputs, same domain otherwise.
  std::vector<std::pair<int, PhaseTimes>> more;
  for (size_t k = 1; k < sizeof kTimedSteps / sizeof kTimedSteps[0]; ++k) {
    growTimed(kTimedSteps[k]);
    more.emplace_back(kTimedSteps[k], RunPhase(*reg, cycles, false));
  }

  // Let the last triggers fire, then count them.
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * kLeadMs + 10));
  uint64_t stored = 0, fired = 0, overwritten = 0;
  for (auto& t : timed) {
    const ZelTrigDevice::TrigCounts c = t->Counts();
    stored += c.stored;
    fired += c.fired;
    overwritten += c.overwritten;
  }

  std::printf("domain: %d inputs (%d moving average 8, %d IIR), %d connections (%d straight, %d linear curve, "
              "%d index curve), %d timed outputs, %d supervised (%d in the cycle)\n",
              kInputs, kInputs - kInputs / 4, kInputs / 4, kConnections, straight, viaLinear, viaIndex, kTimed,
              kSupervised, kHiPri);
  Print("empty domain", empty);
  Print("loaded domain", full);
  const double emed = bench::Percentile(empty, 0.5);
  const double ep99 = bench::Percentile(empty, 0.99);
  std::printf("  ratio loaded/empty: median %.1f  p99 %.1f\n",
              emed > 0 ? bench::Percentile(full, 0.5) / emed : 0.0,
              ep99 > 0 ? bench::Percentile(full, 0.99) / ep99 : 0.0);
  std::printf("  per measured cycle: %.1f connection writes, %.1f supervision checks\n",
              full.empty() ? 0.0 : static_cast<double>(writes) / static_cast<double>(kWarmUp + full.size()),
              full.empty() ? 0.0 : static_cast<double>(checks) / static_cast<double>(kWarmUp + full.size()));
  std::printf("  timed outputs: %llu triggers stored, %llu fired on the job thread, %llu overwritten\n",
              static_cast<unsigned long long>(stored), static_cast<unsigned long long>(fired),
              static_cast<unsigned long long>(overwritten));
  std::printf("high job thread (fires the triggers) and regulator step per 16 ms cycle, by timed outputs:\n");
  auto row = [&](int count, const PhaseTimes& t) {
    std::printf("  %5d timed  job thread mean %8.1f us (%5.2f %%) median %8.1f us p99 %8.1f us"
                "  | step median %8.1f us p99 %8.1f us\n",
                count, Mean(t.job), 100.0 * Mean(t.job) / (kPeriodMs * 1000.0), bench::Percentile(t.job, 0.5),
                bench::Percentile(t.job, 0.99), bench::Percentile(t.step, 0.5), bench::Percentile(t.step, 0.99));
  };
  row(0, emptyT);
  row(kTimed, fullT);
  for (auto const& m : more) row(m.first, m.second);

  // Tear down in dependency order: hooks, sources, targets, curves, filters.
  ZelInputDevice::SetExtraMonitor(nullptr);
  ZelRegTask::SetConnectionStatusHook(nullptr);
  reg.reset();
  gTimed.clear();
  timed.clear();
  alarms.clear();
  for (auto& in : ins) in->LeaveLists();
  ins.clear();
  outs.clear();
  index.reset();
  linear.clear();
  filters.clear();
  ZelPath::CreatePathHook(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return 0;
}
