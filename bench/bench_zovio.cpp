// Remote I/O nodes on the simulated bus: the round trip of polled I/O (an
// output written by the master until the node's answer is in the master's
// input image) and what it costs per 16 ms cycle with 8 nodes.
//
// Nine DeviceNet stacks in one process share a bus of their own: the master
// (MAC 1) and eight slaves (MAC 10 .. 17) that offer their predefined set
// with polled I/O of 4 bytes each way over an echo object (the poll
// response carries back what the poll command brought). The master makes
// one ZovIo per slave, as the device look-up does. A round trip: one output
// byte changed through the node's output port (which kicks the poll
// connection), then wait until the input image holds it.
//
// Cost per cycle: for 200 cycles of 16 ms all eight nodes get a new output
// at the start of the cycle and the cycle waits for all eight answers; the
// process CPU time over the run (master and the eight simulated slaves
// together, without the bench's own thread that waits for the answers,
// less an idle run of the same length) and the bus time of the
// frames (bit-times / 500 kbit/s) are given per cycle.
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DEVNET/asc.h"
#include "DEVNET/connection.h"
#include "DEVNET/devicenet.h"
#include "DEVNET/devnet.h"
#include "DEVNET/dnparam.h"
#include "DEVNET/ucmm.h"
#include "Dnext/Zov/zovio.h"
#include "OS/platform/canport.h"
#include "bench_common.h"

namespace {

constexpr uint16_t kEchoClass = 0x64;
constexpr unsigned kNodes = 8;
constexpr uint8_t kFirstSlave = 10;
constexpr int kCycles = 200;
constexpr auto kCycle = std::chrono::milliseconds(16);

// Attribute 1 takes the poll command's 4 bytes, attribute 2 gives them back.
class EchoObject final : public ASC {
 public:
  explicit EchoObject(uint16_t network) : ASC(network, kEchoClass, 1) {}
  DeviceNetResult SetAttributeSingle(uint8_t attribute, uint8_t const* data, uint16_t length) override {
    if (attribute != 1 || length != 4) return dn::kAttributeNotSupported;
    memcpy(bytes, data, 4);
    return dn::kSuccess;
  }
  DeviceNetResult GetAttributeSingle(uint8_t attribute, uint8_t* buffer, uint16_t* length) override {
    if (attribute != 2 || *length < 4) return dn::kAttributeNotSupported;
    memcpy(buffer, bytes, 4);
    *length = 4;
    return dn::kSuccess;
  }

 private:
  uint8_t bytes[4] = {};
};

double Seconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// CPU time of the process less the calling thread's (the bench's own
// waiting for the answers).
double CpuSeconds() { return Seconds(CLOCK_PROCESS_CPUTIME_ID) - Seconds(CLOCK_THREAD_CPUTIME_ID); }

bool WaitInput(ZovIo* node, uint8_t value, double timeoutS) {
  auto const end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutS);
  while (node->Input().GetAt(0, 8) != value) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  return true;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/zel_bench_zovioXXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string bus = std::string(tmpl) + "/bus";
  LED& no = LED::NoLed();

  IONodeDeviceNetParam masterParams(DN_QAL_DEVICE, 1, 13, 0x043C, "master");
  CanSockContr masterCan(bus.c_str());
  auto* master = new Devnet(masterParams, masterCan, -1, true, no, no, no, no, 2);
  std::vector<std::unique_ptr<IONodeDeviceNetParam>> params;
  std::vector<std::unique_ptr<CanSockContr>> cans;
  std::vector<Devnet*> slaves;
  for (unsigned i = 0; i < kNodes; ++i) {
    uint8_t const mac = static_cast<uint8_t>(kFirstSlave + i);
    params.push_back(std::make_unique<IONodeDeviceNetParam>(DN_QAL_DEVICE, mac, 13, 0x043C, "slave"));
    cans.push_back(std::make_unique<CanSockContr>(bus.c_str()));
    auto* s = new Devnet(*params.back(), *cans.back(), -1, true, no, no, no, no, 2);
    auto* echo = new EchoObject(s->Number());
    echo->Publish();
    s->DeviceNet().set_polled_io(4, ASC::path(kEchoClass, 1, 1), 4, ASC::path(kEchoClass, 1, 2));
    slaves.push_back(s);
  }
  if (!master->Connections().Ucmm().IsDevnetOnline(5000)) {
    fprintf(stderr, "the master did not come on line\n");
    return 1;
  }
  for (Devnet* s : slaves)
    if (!s->Connections().Ucmm().IsDevnetOnline(5000)) {
      fprintf(stderr, "a slave did not come on line\n");
      return 1;
    }
  std::vector<ZovIo*> nodes;
  for (unsigned i = 0; i < kNodes; ++i) {
    ZovIo* n = ZovIo::CreateSafe(master->Number(), static_cast<uint8_t>(kFirstSlave + i), UcmmCallback{});
    if (n == nullptr || !n->Online()) {
      fprintf(stderr, "node %u not up\n", kFirstSlave + i);
      return 1;
    }
    nodes.push_back(n);
  }

  // Round trips, one node at a time.
  std::vector<double> rtt;
  uint8_t v = 0;
  for (int r = 0; r < 400; ++r) {
    ZovIo* n = nodes[static_cast<size_t>(r) % kNodes];
    v = static_cast<uint8_t>(v + 1);
    auto const t0 = std::chrono::steady_clock::now();
    n->Output().SetAt(0, 8, v);
    if (!WaitInput(n, v, 1.0)) {
      fprintf(stderr, "no answer in 1 s\n");
      return 1;
    }
    rtt.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(4));   // past the production inhibit time
  }

  // Cost per 16 ms cycle with all eight nodes.
  auto run = [&](bool traffic, std::vector<double>* all) {
    double const cpu0 = CpuSeconds();
    uint64_t const bits0 = zelplat::SimCanBusBitTimes(bus.c_str());
    auto next = std::chrono::steady_clock::now();
    for (int c = 0; c < kCycles; ++c) {
      next += kCycle;
      if (traffic) {
        v = static_cast<uint8_t>(v + 1);
        auto const t0 = std::chrono::steady_clock::now();
        for (ZovIo* n : nodes) n->Output().SetAt(0, 8, v);
        for (ZovIo* n : nodes)
          if (!WaitInput(n, v, 1.0)) return std::pair<double, double>(-1, -1);
        all->push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      }
      std::this_thread::sleep_until(next);
    }
    return std::pair<double, double>((CpuSeconds() - cpu0) / kCycles,
                                     double(zelplat::SimCanBusBitTimes(bus.c_str()) - bits0) / kCycles);
  };
  std::vector<double> cycleAll, none;
  auto const idle = run(false, &none);
  auto const busy = run(true, &cycleAll);
  if (busy.first < 0) {
    fprintf(stderr, "a node did not answer in a cycle\n");
    return 1;
  }

  printf("Polled I/O of a remote I/O node on the simulated bus (4 bytes each way)\n");
  printf("  round trip, one node  : median %7.0f us, p99 %7.0f us (%zu samples)\n", bench::Percentile(rtt, 0.5),
         bench::Percentile(rtt, 0.99), rtt.size());
  printf("  all 8 nodes per cycle : median %7.0f us, p99 %7.0f us (%d cycles of 16 ms)\n",
         bench::Percentile(cycleAll, 0.5), bench::Percentile(cycleAll, 0.99), kCycles);
  printf("  CPU per 16 ms cycle   : %7.0f us with traffic, %7.0f us idle, %7.0f us for the I/O (%.1f %% of the cycle;"
         " master and 8 simulated slaves)\n",
         busy.first * 1e6, idle.first * 1e6, (busy.first - idle.first) * 1e6, (busy.first - idle.first) * 1e6 / 160.0);
  printf("  bus time per cycle    : %7.0f us of 16000 (%.0f bit-times at 500 kbit/s, %.1f %% bus load)\n",
         busy.second / zelplat::kSimCanBitRate * 1e6, busy.second,
         busy.second / zelplat::kSimCanBitRate * 1e6 / 160.0);
  if (getenv("ZOV_BENCH_THREADS") != nullptr) {
    // CPU seconds per thread over the whole run, by name.
    for (auto const& e : std::filesystem::directory_iterator("/proc/self/task")) {
      FILE* f = fopen((e.path() / "stat").c_str(), "r");
      if (f == nullptr) continue;
      char buf[512] = {};
      size_t const n = fread(buf, 1, sizeof buf - 1, f);
      fclose(f);
      buf[n] = 0;
      char const* open = strchr(buf, '(');
      char const* close = strrchr(buf, ')');
      if (open == nullptr || close == nullptr) continue;
      unsigned long ut = 0, st = 0;
      if (sscanf(close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st) == 2)
        printf("    %-16.*s %6.3f s\n", int(close - open - 1), open + 1, double(ut + st) / double(sysconf(_SC_CLK_TCK)));
    }
  }
  fflush(stdout);
  _exit(0);   // the stacks and nodes live for the process
}
