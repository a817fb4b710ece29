// The data multicast in the regulator cycle: 2,000 hardware inputs whose
// value changes every cycle (a saw tooth through a moving average), each in
// the handle table, stepped by hand on the 16 ms grid with the cycle's
// multicast step installed, over one IP server with one client. Phase 1:
// no signal subscribed (the baseline). Phase 2: a client has subscribed the
// value of every input (258/5 as the server does it), so each cycle queues
// 2,000 values and the multicast step sends them.
// Each cycle's work is timed with the steady clock: the regulator step,
// plus the connection task's polled pass where the links are polled (run
// right after the step here, on the same thread, so both are counted).
// Printed per phase: median, p99 and worst per cycle and the share of the
// 16 ms period; the ratio subscribed/baseline; the bytes and telegrams the
// server multicast per cycle. The server's transport counts the telegrams
// instead of sending them, so the figure is the cost of building and
// handing them over, not of the socket.
// Usage: bench_mcast [cycles per phase, 1000]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "OS/clock.h"
#include "Zel4/Dev/zelinput.h"
#include "Zel4/Dev/zeltasks.h"
#include "Zel4/Qal/qalendpoint.h"
#include "Zel4/Qal/qalsubscr.h"
#include "Zel4/Qal/zelmcast.h"
#include "Zel4/Sup/connect.h"
#include "bench_common.h"
#include "filters/filter.h"

namespace {

constexpr long kPeriodMs = 16;
constexpr int kInputs = 2000;
constexpr int kWarmUp = 100;

// A hardware input whose read is a saw tooth over 0..100: a new value every
// cycle.
class FakeIn : public ZelHwInputDevice {
 public:
  FakeIn(const std::string& name, double start)
      : ZelHwInputDevice(name.c_str(), false, 6, 2), sample(start) {
    Publish();
  }
  ~FakeIn() override { LeaveLists(); }
  void RefreshInput() override {
    sample += 0.37;
    if (sample > 100.0) sample -= 100.0;
    InputFilter().SampleReal(sample);
  }

 private:
  double sample;
};

// An IP server whose transport counts what it would send.
class CountingServer : public QalServer {
 public:
  CountingServer() : QalServer(2), m_port("lan1") { FinalizeAddress("127.0.0.1"); }
  ~CountingServer() override { StopMulticasts(); }
  const QalName& NetworkPort() const override { return m_port; }
  bool SendData(const QalData& m) override {
    if (m.Length() > 0 && m.Header() == 0) {
      bytes.fetch_add(m.Length(), std::memory_order_relaxed);
      telegrams.fetch_add(1, std::memory_order_relaxed);
    }
    return true;
  }
  bool SendResponse(QalClientConnection&, const QalData&) override { return true; }
  QalName MakeAddress(uint32_t key2) const override { return QalName("10.0.0.", static_cast<int>(key2)); }

  QalName m_port;
  std::atomic<uint64_t> bytes{0}, telegrams{0};
};

double NowUs() {
  return static_cast<double>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                 .count()) /
         1000.0;
}

// Brings the grid up to now, then runs warmUp + cycles cycles, each at its
// grid point; the run time of the measured ones in us.
std::vector<double> RunPhase(ZelRegTask& reg, int cycles) {
  while (static_cast<int32_t>(linuxHlpClockMs() - reg.NextStart()) > 0) reg.Step(linuxHlpClockMs());
  std::vector<double> t;
  t.reserve(static_cast<size_t>(cycles));
  for (int c = 0; c < kWarmUp + cycles; ++c) {
    const uint32_t at = reg.NextStart();
    linuxHlpSleepUntil(static_cast<long>(at));
    const double t0 = NowUs();
    const bool ran = reg.Step(at);
    Connection::MonitorPolled();
    const double t1 = NowUs();
    if (ran && c >= kWarmUp) t.push_back(t1 - t0);
  }
  return t;
}

void Print(const char* what, const std::vector<double>& us) {
  const double med = bench::Percentile(us, 0.5);
  const double p99 = bench::Percentile(us, 0.99);
  const double cycleUs = kPeriodMs * 1000.0;
  std::printf("  %-22s cycles %5zu  median %8.1f us (%5.2f %%)  p99 %8.1f us (%5.2f %%)  worst %8.1f us\n", what,
              us.size(), med, 100.0 * med / cycleUs, p99, 100.0 * p99 / cycleUs, bench::Percentile(us, 1.0));
}

}  // namespace

int main(int argc, char** argv) {
  int cycles = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (cycles <= 0) cycles = 1000;

  ZelRegTask::SetConnectionStatusHook(Connection::MonitorStatus);
  ZelRegTask::SetMulticastHook(ZelMcast::Monitor);
  SignalLink::SetMcastAppend(ZelMcast::LinkAppend);
  auto reg = std::make_unique<ZelRegTask>(40, kPeriodMs, false);
  reg->Step(linuxHlpClockMs());

  auto server = std::make_unique<CountingServer>();
  QalClientConnection* client = server->ConnectClient(5000, 1);
  if (client == nullptr) {
    std::fprintf(stderr, "no client\n");
    return 1;
  }

  std::vector<std::unique_ptr<MovingAverage>> filters;
  std::vector<std::unique_ptr<FakeIn>> ins;
  std::vector<QalSignalHandle> handles;
  for (int i = 0; i < kInputs; ++i) {
    filters.push_back(std::make_unique<MovingAverage>(8));
    ins.push_back(std::make_unique<FakeIn>("min" + std::to_string(i), (i % 100) * 1.0));
    if (!ins.back()->InputFilter().SetFilter(filters.back().get())) {
      std::fprintf(stderr, "filter refused\n");
      return 1;
    }
    ins.back()->EnableRefresh(true);
    handles.push_back(ZelDevMap::find_or_create(ins.back().get()));
    if (handles.back() == 0) {
      std::fprintf(stderr, "handle table full at %d\n", i);
      return 1;
    }
  }

  std::printf("data multicast in the regulator cycle, %ld ms period, %d inputs changing every cycle, "
              "%d cycles per phase\n",
              kPeriodMs, kInputs, cycles);
  std::fflush(stdout);

  const std::vector<double> base = RunPhase(*reg, cycles);
  const uint64_t bytes0 = server->bytes.load(), tele0 = server->telegrams.load();
  const double baseBytes = static_cast<double>(bytes0), baseTele = static_cast<double>(tele0);

  for (QalSignalHandle h : handles)
    if (qal_err e = QalClientSubscribe(*client, h, 3, true)) {
      std::fprintf(stderr, "subscription refused: %s\n", e.text());
      return 1;
    }
  const uint64_t bytes1 = server->bytes.load(), tele1 = server->telegrams.load();
  const std::vector<double> subscribed = RunPhase(*reg, cycles);
  const double steps = static_cast<double>(kWarmUp + subscribed.size());
  const double perBytes = static_cast<double>(server->bytes.load() - bytes1) / steps;
  const double perTele = static_cast<double>(server->telegrams.load() - tele1) / steps;

  Print("no subscription", base);
  Print("2,000 subscribed", subscribed);
  const double bmed = bench::Percentile(base, 0.5), bp99 = bench::Percentile(base, 0.99);
  std::printf("  ratio subscribed/none: median %.2f  p99 %.2f;  added median %.1f us per cycle (%.2f us per value)\n",
              bmed > 0 ? bench::Percentile(subscribed, 0.5) / bmed : 0.0,
              bp99 > 0 ? bench::Percentile(subscribed, 0.99) / bp99 : 0.0,
              bench::Percentile(subscribed, 0.5) - bmed, (bench::Percentile(subscribed, 0.5) - bmed) / kInputs);
  std::printf("  multicast per cycle: none %.0f bytes in %.1f telegrams;  subscribed %.0f bytes in %.1f telegrams "
              "(%.1f values per telegram)\n",
              baseBytes / (kWarmUp + base.size()), baseTele / (kWarmUp + base.size()), perBytes, perTele,
              perTele > 0 ? kInputs / perTele : 0.0);

  for (QalSignalHandle h : handles) QalClientSubscribe(*client, h, 3, false);
  ZelRegTask::SetMulticastHook(nullptr);
  ZelRegTask::SetConnectionStatusHook(nullptr);
  SignalLink::SetMcastAppend(nullptr);
  reg.reset();
  for (auto& in : ins) in->LeaveLists();
  ins.clear();
  filters.clear();
  return 0;
}
