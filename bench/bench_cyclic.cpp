// Lateness of a 16 ms cyclic task's cycle start against its grid, with and
// without a CPU-bound load on every core. Usage: bench_cyclic [seconds]
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "OS/clock.h"
#include "OS/threads.h"
#include "OS/task.h"
#include "bench_common.h"

namespace {

class Probe : public CyclicTask {
 public:
  explicit Probe(long period) : CyclicTask("BenchCycle", 40, period, 4000) {
    late.reserve(8192);
    ReleaseStart();
  }
  ~Probe() override { Stop(); }

  void DoCycle() override {
    int64_t now = clock_ns();
    if (first < 0) first = now;
    // Grid point n lies n periods after the first cycle start.
    int64_t since = now - first;
    int64_t n = (since + Period() * 500000) / (Period() * 1000000);
    int64_t lateNs = since - n * Period() * 1000000;
    std::lock_guard<std::mutex> lk(m);
    late.push_back(static_cast<double>(lateNs) / 1000.0);
  }

  std::vector<double> Late() {
    std::lock_guard<std::mutex> lk(m);
    return late;
  }

 private:
  int64_t first = -1;
  std::mutex m;
  std::vector<double> late;
};

void Run(char const* label, int seconds, unsigned loadThreads) {
  bench::CpuLoad load(loadThreads);
  auto* p = new Probe(16);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  std::vector<double> late = p->Late();
  uint32_t lost = p->LostCycles();
  delete p;
  printf("%-22s cycles %6zu  lateness median %8.1f us  p99 %8.1f us  worst %8.1f us  lost %u\n",
         label, late.size(), bench::Percentile(late, 0.5), bench::Percentile(late, 0.99),
         bench::Percentile(late, 1.0), lost);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? atoi(argv[1]) : 60;
  unsigned cores = std::thread::hardware_concurrency();
  printf("cyclic task 16 ms, %d s per run, real-time scheduling %s, %u cores\n", seconds,
         linuxHlpRealTime() ? "on" : "off", cores);
  Run("idle machine", seconds, 0);
  Run("load on every core", seconds, cores);
  return 0;
}
