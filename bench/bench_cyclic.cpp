// Start lateness of the regulator's cycle: a 16 ms cyclic task at the
// regulator's priority (40) against a bare loop of absolute monotonic sleeps
// at the same priority, run side by side (a third of a period apart, with a
// loop of relative whole-ms sleeps as the earlier way of waiting), idle and
// with a CPU-bound thread on every core. Lateness is the cycle's start minus
// its grid instant. Usage: bench_cyclic [seconds per configuration, 60]
#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "OS/clock.h"
#include "OS/task.h"
#include "OS/threads.h"
#include "bench_common.h"
#include "OS/locks.h"

namespace {

constexpr int kPriority = 40;
constexpr long kPeriodMs = 16;
constexpr int64_t kPeriodNs = kPeriodMs * 1000000;

struct Figures {
  std::vector<double> lateUs;
  uint32_t lost = 0;
};

class Probe : public CyclicTask {
 public:
  Probe() : CyclicTask("BenchCycle", kPriority, kPeriodMs, 0) {
    late.reserve(8192);
    ReleaseStart();
  }
  ~Probe() override { Stop(); }

  void DoCycle() override {
    double const us = static_cast<double>(clock_ns() - NextStartNs()) / 1000.0;
    std::lock_guard<Mutex> lk(m);
    late.push_back(us);
  }

  std::vector<double> Late() {
    std::lock_guard<Mutex> lk(m);
    return late;
  }

 private:
  Mutex m;
  std::vector<double> late;
};

// The reference: clock_nanosleep to each grid instant, nothing else. With
// wholeMs it instead sleeps the whole ms left to a ms grid, relative to now
// (the way the cyclic task used to wait), for comparison.
class BareLoop {
 public:
  BareLoop(int64_t firstNs, bool wholeMs) : next(firstNs / 1000000 * 1000000), wholeMs(wholeMs) {
    late.reserve(8192);
    pthread_create(&thread, nullptr, &BareLoop::Entry, this);
    if (linuxHlpRealTime()) {
      sched_param sp;
      memset(&sp, 0, sizeof sp);
      sp.sched_priority = kPriority;
      pthread_setschedparam(thread, SCHED_FIFO, &sp);
    }
  }
  ~BareLoop() {
    stop = true;
    pthread_join(thread, nullptr);
  }
  Figures Take() {
    std::lock_guard<Mutex> lk(m);
    return {late, lost};
  }

 private:
  static void* Entry(void* self) {
    static_cast<BareLoop*>(self)->Loop();
    return nullptr;
  }
  void Loop() {
    while (!stop.load()) {
      if (wholeMs) {
        timespec before;
        clock_gettime(CLOCK_MONOTONIC, &before);
        int64_t const ms = next / 1000000 -
                           (static_cast<int64_t>(before.tv_sec) * 1000 + before.tv_nsec / 1000000);
        timespec rel{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
        if (ms > 0) nanosleep(&rel, nullptr);
      } else {
        timespec ts{static_cast<time_t>(next / 1000000000), static_cast<long>(next % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
      }
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      int64_t const nowNs = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
      std::lock_guard<Mutex> lk(m);
      late.push_back(static_cast<double>(nowNs - next) / 1000.0);
      next += kPeriodNs;
      // Grid points already passed are lost, as in the cyclic task.
      while (next < nowNs) {
        next += kPeriodNs;
        ++lost;
      }
    }
  }

  pthread_t thread{};
  std::atomic<bool> stop{false};
  int64_t next;
  bool wholeMs;
  Mutex m;
  std::vector<double> late;
  uint32_t lost = 0;
};

void Print(char const* who, Figures const& f) {
  printf("  %-14s cycles %6zu  median %8.1f us  p99 %8.1f us  worst %8.1f us  lost %u\n", who,
         f.lateUs.size(), bench::Percentile(f.lateUs, 0.5), bench::Percentile(f.lateUs, 0.99),
         bench::Percentile(f.lateUs, 1.0), f.lost);
}

double Ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

void Run(char const* label, int seconds, unsigned loadThreads) {
  bench::CpuLoad load(loadThreads);
  auto* p = new Probe;
  BareLoop* bare = new BareLoop(clock_ns() + kPeriodNs / 3, false);
  BareLoop* old = new BareLoop(clock_ns() + 2 * kPeriodNs / 3, true);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  Figures cyc{p->Late(), p->LostCycles()};
  delete p;
  Figures ref = bare->Take();
  delete bare;
  Figures rel = old->Take();
  delete old;
  printf("%s (real-time scheduling %s)\n", label, linuxHlpRealTime() ? "on" : "off");
  Print("cyclic task", cyc);
  Print("bare loop", ref);
  Print("whole-ms sleep", rel);
  printf("  ratio cyclic/bare: median %.2f  p99 %.2f  worst %.2f\n",
         Ratio(bench::Percentile(cyc.lateUs, 0.5), bench::Percentile(ref.lateUs, 0.5)),
         Ratio(bench::Percentile(cyc.lateUs, 0.99), bench::Percentile(ref.lateUs, 0.99)),
         Ratio(bench::Percentile(cyc.lateUs, 1.0), bench::Percentile(ref.lateUs, 1.0)));
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? atoi(argv[1]) : 60;
  if (seconds <= 0) seconds = 60;
  unsigned cores = std::thread::hardware_concurrency();
  printf("cycle start lateness, %ld ms at priority %d, %d s per configuration, %u cores\n", kPeriodMs,
         kPriority, seconds, cores);
  Run("idle machine", seconds, 0);
  Run("load on every core", seconds, cores);
  return 0;
}
