// A burst of 10,000 domain events posted from a regulator-like thread: how
// many are delivered, merged as repeats and dropped on a full ring, and how
// long one post takes at worst (the poster must never wait for delivery).
// Each run is shown alone, under CPU load, and with a second thread posting
// at the same time; post times are set against the 16 ms regulator cycle
// and against one text-log post measured in the same run.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "OS/elog.h"
#include "OS/clock.h"
#include "OS/log.h"
#include "OS/task.h"
#include "Zel4/Dev/zeldevice.h"
#include "Zel4/Dev/zelelog.h"
#include "bench_common.h"

namespace {

constexpr int kBurst = 10000;
constexpr int kDevices = 200;
constexpr double kCycleNs = 16e6;

// Counts the domain events and formats their texts, as the event buffer
// of the shell does.
class CountingSubscriber : public ElogSubscriber {
 public:
  CountingSubscriber() : ElogSubscriber(Deferred{}) { Subscribe(); }
  ~CountingSubscriber() override { Unsubscribe(); }
  void Notify(uint32_t, int module, int, int, int count, TagVaList* args) override {
    if (module != kZelElogModule) return;
    char text[64];
    for (int i = 0; i < count && i < 5; ++i) TagVaListSPrintF(text, sizeof text, args[i]);
    seen.fetch_add(1);
  }
  std::atomic<uint32_t> seen{0};
};

class BenchDevice : public ZelDevice {
 public:
  explicit BenchDevice(std::string const& name) : ZelDevice(name.c_str(), false, 7, 0) {
    Publish();
  }
};

struct Result {
  std::vector<double> postNs;
  uint32_t posted = 0;
};

// The regulator-like poster: a thread at the regulator's priority posting the
// burst as fast as it can. Every 4th event is a slow one; quick events cycle
// over kDevices devices and 8 signals, so part of them repeat within 12 s.
class Poster : public Task {
 public:
  Poster(std::vector<BenchDevice*> const& d, int priority, char const* name, bool post = true)
      : Task(name, priority, 0), devs(d), doPost(post) {
    ReleaseStart();
  }
  ~Poster() override { WaitFinished(); }
  void Main() override {
    res.postNs.reserve(kBurst);
    for (int i = 0; i < kBurst; ++i) {
      int64_t t0 = clock_ns();
      if (!doPost) {
        // Baseline: the timing alone, to tell preemption from waiting.
        asm volatile("" ::: "memory");
      } else if (i % 4 == 3) {
        ZelElog::Send(ZelElog::Warning, ZelElog::FileLineWrong, "sds", "/data/curve.c01", i,
                      "bad point");
      } else {
        BenchDevice* d = devs[static_cast<size_t>((i * 7) % kDevices)];
        ZelElog::Send(ZelElog::Error, ZelElog::ClipMax, d, 3 + (i % 8));
      }
      res.postNs.push_back(static_cast<double>(clock_ns() - t0));
    }
    res.posted = kBurst;
  }
  Result res;

 private:
  std::vector<BenchDevice*> const& devs;
  bool doPost;
};

// A shell-like thread that keeps posting slow events while the burst runs.
class SidePoster : public Task {
 public:
  SidePoster() : Task("bench side", 10, 0) { ReleaseStart(); }
  ~SidePoster() override {
    stop.store(true);
    WaitFinished();
  }
  void Main() override {
    while (!stop.load()) {
      ZelElog::Send(ZelElog::Info, ZelElog::NodeState, "s", "node 12 connected");
      posted.fetch_add(1);
      linuxHlpSleep(0);
    }
  }
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> posted{0};
};

double LogPostNs() {
  // One text-log post, for scale (the queue drops when full, never waits).
  const int n = 2000;
  int64_t t0 = clock_ns();
  for (int i = 0; i < n; ++i) Log::Msg(Log::Debug, "bench", "value %d", i);
  return static_cast<double>(clock_ns() - t0) / n;
}

struct Stats {
  double mean = 0, worst = 0;
};

Stats Summarise(std::vector<double> const& v) {
  Stats s;
  for (double x : v) {
    s.worst = x > s.worst ? x : s.worst;
    s.mean += x;
  }
  s.mean /= static_cast<double>(v.size());
  return s;
}

// Worst of the same timed loop without posting, under the same conditions.
double BaselineWorst(std::vector<BenchDevice*> const& devs, unsigned loadThreads, bool side) {
  bench::CpuLoad load(loadThreads);
  SidePoster* sp = side ? new SidePoster : nullptr;
  double worst;
  {
    Poster p(devs, 40, "bench base", false);
    p.WaitFinished();
    worst = Summarise(p.res.postNs).worst;
  }
  delete sp;
  return worst;
}

void Run(char const* title, std::vector<BenchDevice*> const& devs, CountingSubscriber& sub,
         unsigned loadThreads, bool side) {
  double base = BaselineWorst(devs, loadThreads, side);
  ZelElog::ClearRecent();
  ZelElog::ResetCounters();
  uint32_t seen0 = sub.seen.load();
  Result r;
  uint32_t sidePosted = 0;
  {
    bench::CpuLoad load(loadThreads);
    SidePoster* sp = side ? new SidePoster : nullptr;
    {
      Poster p(devs, 40, "bench reg");
      p.WaitFinished();
      r = p.res;
    }
    if (sp) {
      sidePosted = sp->posted.load();
      delete sp;
    }
  }
  uint32_t const total = r.posted + sidePosted;
  // Wait for the task to deliver what it still holds.
  for (int w = 0; w < 20000; ++w) {
    if (ZelElog::Delivered() + ZelElog::Merged() + ZelElog::Dropped() >= total) break;
    linuxHlpSleep(1);
  }
  Stats st = Summarise(r.postNs);
  double const worst = st.worst, mean = st.mean;
  printf("%-34s posted %5u (+%6u side)  delivered %5u  merged %5u  dropped %5u  seen %5u\n", title,
         r.posted, sidePosted, ZelElog::Delivered(), ZelElog::Merged(), ZelElog::Dropped(),
         sub.seen.load() - seen0);
  printf("%-34s post ns: mean %7.0f  p50 %7.0f  p99 %7.0f  p99.9 %8.0f  worst %9.0f"
         "  (worst = %.4f of a 16 ms cycle)\n",
         "", mean, bench::Percentile(r.postNs, 0.5), bench::Percentile(r.postNs, 0.99),
         bench::Percentile(r.postNs, 0.999), worst, worst / kCycleNs);
  printf("%-34s worst of the bare timing loop %9.0f ns: worst post / that = %.2f\n", "", base,
         worst / (base > 0 ? base : 1));
}

}  // namespace

int main() {
  std::vector<BenchDevice*> devs;
  for (int i = 0; i < kDevices; ++i) devs.push_back(new BenchDevice("bench_dev" + std::to_string(i)));
  CountingSubscriber sub;
  ZelElog elog(0);

  unsigned cores = std::thread::hardware_concurrency();
  printf("domain event log: burst of %d events from a priority-40 thread, %d devices, "
         "%u cores\n", kBurst, kDevices, cores);
  Run("alone", devs, sub, 0, false);
  Run("under CPU load", devs, sub, cores ? cores : 1, false);
  Run("with a second poster", devs, sub, 0, true);
  Run("second poster and CPU load", devs, sub, cores ? cores : 1, true);
  double logNs = LogPostNs();
  printf("for scale: one text-log post %.0f ns\n", logNs);
  printf("accounting: every post is delivered, merged or dropped; the poster never waits "
         "for delivery (drops are counted, a full ring is logged at most once a second)\n");
  return 0;
}
