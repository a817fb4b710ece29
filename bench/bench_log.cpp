// Cost of posting a text-log record against formatting the same text with
// snprintf, and what a flood of 100,000 records does.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "OS/clock.h"
#include "OS/log.h"
#include "bench_common.h"

namespace {

class CountingSink : public Log {
 public:
  CountingSink() : Log(Log::Deferred{}) { Attach(); }
  ~CountingSink() override { Detach(); }
  void Show(timespec const&, Severity, char const* source, char const* text) override {
    shown++;
    if (strcmp(source, "LogTask") == 0) {
      unsigned n = 0;
      if (sscanf(text, "%u messages lost !", &n) == 1) reportedLost += n;
    }
  }
  std::atomic<unsigned> shown{0};
  std::atomic<unsigned> reportedLost{0};
};

// Average cost of one call, timed in batches small enough that every record
// really goes into the queue (the queue is drained between batches, untimed).
double TimePerCallNs(int n, bool viaLog, CountingSink& sink) {
  char buf[128];
  const int batch = 48;
  int64_t total = 0;
  int done = 0;
  while (done < n) {
    int64_t t0 = clock_ns();
    for (int i = 0; i < batch; ++i) {
      if (viaLog) {
        Log::Msg(Log::Info, "bench", "value %d of channel %s is %g", done + i, "AnIn1", i * 0.5);
      } else {
        snprintf(buf, sizeof buf, "value %d of channel %s is %g", done + i, "AnIn1", i * 0.5);
        asm volatile("" : : "r"(buf) : "memory");
      }
    }
    total += clock_ns() - t0;
    done += batch;
    if (viaLog) {
      // Wait (untimed) until the log thread has shown the batch.
      for (int w = 0; w < 2000 && sink.shown.load() < unsigned(done); ++w) linuxHlpSleep(1);
    }
  }
  return double(total) / done;
}

}  // namespace

int main() {
  CountingSink sink;
  const int n = 20000;
  double snp = TimePerCallNs(n, false, sink);
  double lg = TimePerCallNs(n, true, sink);
  linuxHlpSleep(1500);
  printf("Log::Msg %.0f ns/call, snprintf %.0f ns/call, ratio %.2f\n", lg, snp, lg / snp);

  unsigned shownBefore = sink.shown.load();
  unsigned lostBefore = sink.reportedLost.load();
  const int flood = 100000;
  int queued = 0;
  int64_t worst = 0;
  for (int i = 0; i < flood; ++i) {
    int64_t t0 = clock_ns();
    if (Log::Msg(Log::Info, "flood", "record %d", i)) queued++;
    int64_t d = clock_ns() - t0;
    if (d > worst) worst = d;
  }
  linuxHlpSleep(3000);
  printf("flood of %d: queued %d, dropped %d, shown %u, lost reported %u, worst post %.1f us\n",
         flood, queued, flood - queued, sink.shown.load() - shownBefore,
         sink.reportedLost.load() - lostBefore, double(worst) / 1000.0);
  return 0;
}
