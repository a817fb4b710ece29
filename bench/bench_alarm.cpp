// Dispatch latency of timed jobs: from the time a job was armed for to the
// start of its StartJob, on each of the three levels, idle and with a CPU
// load on every core. Usage: bench_alarm [runs per level]
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "OS/alarm.h"
#include "OS/clock.h"
#include "OS/threads.h"
#include "bench_common.h"

namespace {

class Probe : public AlarmJob {
 public:
  Probe(AlarmJobPri level, int runs) : AlarmJob(level, "BenchProbe"), level(level), left(runs) {
    lat.reserve(static_cast<size_t>(runs));
  }
  ~Probe() override { Cancel(0); }

  void Arm() {
    // The job is due when the millisecond clock reaches due, that is at the
    // start of that millisecond of the monotonic clock.
    int64_t dueMs = clock_ns() / 1000000 + 3;
    due = static_cast<uint32_t>(dueMs);
    dueNs = dueMs * 1000000;
    Set(level, due, 0);
  }

  void StartJob() override {
    lat.push_back(static_cast<double>(clock_ns() - dueNs) / 1000.0);
    if (--left > 0) Arm();
    else done = true;
  }

  AlarmJobPri level;
  int left;
  uint32_t due = 0;
  int64_t dueNs = 0;
  std::vector<double> lat;
  std::atomic<bool> done{false};
};

void Run(char const* label, int runs, unsigned loadThreads) {
  bench::CpuLoad load(loadThreads);
  static char const* names[] = {"AlarmJobHi", "AlarmJobMed", "AlarmJobLo"};
  for (int lv = 0; lv < 3; ++lv) {
    Probe p(static_cast<AlarmJobPri>(lv), runs);
    p.Arm();
    while (!p.done) linuxHlpSleep(20);
    printf("%-20s %-12s runs %5d  latency median %8.1f us  p99 %8.1f us  worst %8.1f us\n",
           label, names[lv], runs, bench::Percentile(p.lat, 0.5), bench::Percentile(p.lat, 0.99),
           bench::Percentile(p.lat, 1.0));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? atoi(argv[1]) : 2000;
  printf("timed-job dispatch latency (armed time to StartJob), real-time scheduling %s\n",
         linuxHlpRealTime() ? "on" : "off");
  Run("idle machine", runs, 0);
  Run("load on every core", runs, std::thread::hardware_concurrency());
  return 0;
}
