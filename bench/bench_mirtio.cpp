// Edges of the CPU-board FPGA's pins on the simulated board: from the
// model's pending-edge word through "/dev/mirtio", the "FpgaInt" task and
// the pin's input device to the device that takes the edge.
//   throughput: edges per second delivered, one pin and four pins at once
//     (the model makes each edge once the previous one of its kind was
//     acknowledged, so none are merged);
//   latency: from the model's level change to the taking device's write
//     (median and 99th percentile), beside the wake-up of a thread that
//     blocks in a read of a bare stream pair, measured the same way.
// Usage: bench_mirtio [edges per pin] [latency samples]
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
#include "Zel4Drv/Mirt/CpuFpga/mirtfpgaio.h"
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
  const int perPin = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int samples = argc > 2 ? std::atoi(argv[2]) : 2000;
  constexpr int kPinsAtOnce = 4;

  zelplat::SimResetRegisters();
  if (!zelplat::SimBoardInstall(zelplat::kBoardTirv01)) {
    std::fprintf(stderr, "no board model\n");
    return 1;
  }
  // Manager and devices live until the process ends, as on the board.
  auto* mgr = new MirtEncManager(0x0FFF, 0, 0, 0);
  if (MirtFpgaInt::Running() == nullptr) return 1;
  std::vector<EdgeSink*> sinks;
  for (int p = 0; p < kPinsAtOnce; ++p) {
    ZelDevice* in = mgr->Create(dstr(("IntDigin" + std::to_string(p + 1)).c_str()));
    auto* s = new EdgeSink(("EdgeSink" + std::to_string(p)).c_str());
    if (in == nullptr || !in->SetParam(MirtFpgaDigin::kParEdgeEnable, 1) || !in->SetConnection(1, s, 1)) {
      std::fprintf(stderr, "pin %d not made\n", p);
      return 1;
    }
    sinks.push_back(s);
  }

  // Throughput, one pin, then four pins driven from four threads.
  auto run = [&](int pins) {
    uint64_t before[kPinsAtOnce];
    for (int p = 0; p < pins; ++p) before[p] = sinks[p]->count.load();
    const int64_t t0 = clock_ns();
    std::vector<std::thread> drivers;
    for (int p = 0; p < pins; ++p)
      drivers.emplace_back([p, perPin] {
        const std::string r = zelplat::SimControl("edges " + std::to_string(p) + " " + std::to_string(perPin));
        if (r.rfind("ok", 0) != 0) std::fprintf(stderr, "pin %d: %s\n", p, r.c_str());
      });
    for (auto& t : drivers) t.join();
    for (int p = 0; p < pins; ++p) WaitCount(*sinks[p], before[p] + static_cast<uint64_t>(perPin));
    const int64_t t1 = clock_ns();
    uint64_t got = 0;
    for (int p = 0; p < pins; ++p) got += sinks[p]->count.load() - before[p];
    std::printf("throughput, %d pin%s: %llu edges in %.1f ms = %.0f edges/s\n", pins, pins > 1 ? "s" : "",
                static_cast<unsigned long long>(got), Ms(t1 - t0), static_cast<double>(got) / (Ms(t1 - t0) / 1e3));
  };
  run(1);
  run(kPinsAtOnce);

  // Latency of one edge at a time, pin 0.
  std::vector<double> edgeUs;
  int level = 0;
  for (int i = 0; i < samples; ++i) {
    const uint64_t n = sinks[0]->count.load();
    level ^= 1;
    const int64_t t0 = clock_ns();
    zelplat::SimControl("pin 0 " + std::to_string(level));
    if (!WaitCount(*sinks[0], n + 1)) {
      std::fprintf(stderr, "edge %d not delivered\n", i);
      return 1;
    }
    edgeUs.push_back(static_cast<double>(sinks[0]->last.load() - t0) / 1e3);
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
  std::printf("latency bare read wake-up:    median %.1f us, p99 %.1f us\n", bm, b99);
  std::printf("ratio edge / bare:            median %.2f, p99 %.2f\n", bm > 0 ? em / bm : 0.0,
              b99 > 0 ? e99 / b99 : 0.0);
  std::printf("interrupts counted by the task: %u, stuck wake-ups: %u\n", MirtFpgaInt::Running()->Interrupts(),
              MirtFpgaInt::Running()->StuckRounds());
  MirtFpgaInt::Shutdown();
  return 0;
}
