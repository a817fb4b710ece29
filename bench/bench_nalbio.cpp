// Edges of the Stov FPGA's fast channels on the simulated Nalb/Stov board:
// from the model's interrupt-status word through "/dev/nalbio", the
// "FpgaInt" task and the channel's interrupt input to the device that
// takes the edge.
//   throughput: edges per second delivered, one channel and all six at
//     once (the model makes each edge once the previous one of its kind
//     was acknowledged, so none are merged);
//   latency: from the model's level change to the taking device's write
//     (median and 99th percentile), without and with a busy thread of
//     normal priority on the same CPU, beside the wake-up of a thread that
//     blocks in a read of a bare stream pair, measured the same way.
// Run it on one CPU (taskset) to see the task's real-time priority at work.
// Usage: bench_nalbio [edges per channel] [latency samples]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "OS/clock.h"
#include "OS/platform/platform.h"
#include "OS/platform/regwin.h"
#include "OS/platform/simboard.h"
#include "Zel4Drv/Nalb/Stov/fastio.h"
#include "bench_common.h"

namespace {

// Takes edges: counts them and keeps the time of the last one.
class EdgeSink : public ZelDevice {
 public:
  explicit EdgeSink(const char* name) : ZelDevice(dstr(name), false, 4, 0) { Publish(); }
  ~EdgeSink() override {
    Withdraw();
    ListRemove(this);
  }
  bool Write(int, double, uint32_t) override {
    last.store(clock_ns(), std::memory_order_release);
    count.fetch_add(1, std::memory_order_acq_rel);
    return true;
  }
  std::atomic<uint64_t> count{0};
  std::atomic<int64_t> last{0};
};

double Ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

bool WaitCount(const EdgeSink& s, uint64_t n) {
  const int64_t end = clock_ns() + 5'000'000'000LL;
  while (s.count.load(std::memory_order_acquire) < n)
    if (clock_ns() > end) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int perChannel = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int samples = argc > 2 ? std::atoi(argv[2]) : 2000;
  constexpr int kChannelsAtOnce = 6;

  zelplat::SimResetRegisters();
  if (!zelplat::SimBoardInstall(zelplat::kBoardStov)) {
    std::fprintf(stderr, "no board model\n");
    return 1;
  }
  // Manager and devices live until the process ends, as on the board.
  auto* mgr = new LinuxFpgaEncManager();
  std::vector<EdgeSink*> sinks;
  for (int p = 0; p < kChannelsAtOnce; ++p) {
    ZelDevice* in = mgr->Create(dstr(("IntDigin" + std::to_string(p + 1)).c_str()));
    auto* s = new EdgeSink(("EdgeSink" + std::to_string(p)).c_str());
    if (in == nullptr || !in->SetConnection(1, s, 1)) {
      std::fprintf(stderr, "channel %d not made\n", p);
      return 1;
    }
    sinks.push_back(s);
  }

  if (LinuxFpgaInt::Running() == nullptr) return 1;
  // Throughput, one channel, then all six driven from six threads.
  auto run = [&](int channels) {
    uint64_t before[kChannelsAtOnce];
    for (int p = 0; p < channels; ++p) before[p] = sinks[p]->count.load();
    const int64_t t0 = clock_ns();
    std::vector<std::thread> drivers;
    for (int p = 0; p < channels; ++p)
      drivers.emplace_back([p, perChannel] {
        const std::string r = zelplat::SimControl("fastedges " + std::to_string(p) + " " + std::to_string(perChannel));
        if (r.rfind("ok", 0) != 0) std::fprintf(stderr, "channel %d: %s\n", p, r.c_str());
      });
    for (auto& t : drivers) t.join();
    for (int p = 0; p < channels; ++p) WaitCount(*sinks[p], before[p] + static_cast<uint64_t>(perChannel));
    const int64_t t1 = clock_ns();
    uint64_t got = 0;
    for (int p = 0; p < channels; ++p) got += sinks[p]->count.load() - before[p];
    std::printf("throughput, %d channel%s: %llu edges in %.1f ms = %.0f edges/s\n", channels, channels > 1 ? "s" : "",
                static_cast<unsigned long long>(got), Ms(t1 - t0), static_cast<double>(got) / (Ms(t1 - t0) / 1e3));
  };
  run(1);
  run(kChannelsAtOnce);

  // Latency of one edge at a time, channel 0.
  int level = 0;
  auto latency = [&](std::vector<double>& us) {
    for (int i = 0; i < samples; ++i) {
      const uint64_t n = sinks[0]->count.load();
      level ^= 1;
      const int64_t t0 = clock_ns();
      zelplat::SimControl("fastin 0 " + std::to_string(level));
      if (!WaitCount(*sinks[0], n + 1)) {
        std::fprintf(stderr, "edge %d not delivered\n", i);
        return false;
      }
      us.push_back(static_cast<double>(sinks[0]->last.load() - t0) / 1e3);
    }
    return true;
  };
  std::vector<double> edgeUs, loadedUs;
  if (!latency(edgeUs)) return 1;
  {
    bench::CpuLoad busy(1);
    if (!latency(loadedUs)) return 1;
  }

  // The same for a bare thread blocked in a read of a stream pair.
  std::vector<double> bareUs;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 1;
  std::atomic<int64_t> woke{0};
  std::atomic<uint64_t> wakes{0};
  std::thread reader([&] {
    char b;
    while (read(sv[0], &b, 1) == 1 && b != 0) {
      woke.store(clock_ns());
      wakes.fetch_add(1);
    }
  });
  for (int i = 0; i < samples; ++i) {
    const uint64_t n = wakes.load();
    const char b = 1;
    const int64_t t0 = clock_ns();
    if (write(sv[1], &b, 1) != 1) break;
    while (wakes.load() == n) {
    }
    bareUs.push_back(static_cast<double>(woke.load() - t0) / 1e3);
  }
  const char stop = 0;
  (void)!write(sv[1], &stop, 1);
  reader.join();
  close(sv[0]);
  close(sv[1]);

  const double em = bench::Percentile(edgeUs, 0.5), e99 = bench::Percentile(edgeUs, 0.99);
  const double bm = bench::Percentile(bareUs, 0.5), b99 = bench::Percentile(bareUs, 0.99);
  std::printf("latency edge -> device:       median %.1f us, p99 %.1f us (%d edges)\n", em, e99, samples);
  std::printf("  with a busy thread:         median %.1f us, p99 %.1f us\n", bench::Percentile(loadedUs, 0.5),
              bench::Percentile(loadedUs, 0.99));
  std::printf("latency bare read wake-up:    median %.1f us, p99 %.1f us\n", bm, b99);
  std::printf("ratio edge / bare:            median %.2f, p99 %.2f\n", bm > 0 ? em / bm : 0.0,
              b99 > 0 ? e99 / b99 : 0.0);
  std::printf("interrupts counted by the task: %u, stuck wake-ups: %u\n", LinuxFpgaInt::Running()->Interrupts(),
              LinuxFpgaInt::Running()->StuckRounds());
  LinuxFpgaInt::Shutdown();
  return 0;
}
