// Proxies of other nodes' devices, side by side with the direct forms, in
// one process on loopback: an in-process QAL UDP server (node A) serves the
// device "BnTank"; this process's server connection to it (port "ip",
// 127.0.0.1) carries the proxy "ip/127.0.0.1/BnTank" (node B's view).
//
// Table 1: write round trips, one after the other, the two forms in turn
// for 6 s (trips/s: over the time spent in each form):
//   proxy write   Write(3) on the proxy: command 0/2 by handle through the
//                 server connection, waiting for the reply;
//   direct write  the same request (0/2, handle + 3, the value) from a plain
//                 UDP client socket to the server, waiting for the reply.
// Table 2: reads of signal 3, 2 000 000 each:
//   proxy, cached the proxy's value younger than 201 ms to the regulator
//                 cycle's time (served from its table, nothing sent);
//   local device  Read(3) of "BnTank" itself.
// Run inside its own network namespace with lo up and multicast on.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "OS/clock.h"
#include "Zel4/Dev/zeldevice.h"
#include "Zel4/Qal/qalagent.h"
#include "Zel4/Qal/qaldev.h"
#include "Zel4/Qal/qalfamilies.h"
#include "Zel4/Qal/qaludp.h"
#include "bench_common.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint16_t kPort = 12688;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

class BenchTank : public ZelDevice {
 public:
  explicit BenchTank(const char* name) : ZelDevice(dstr(name), false, 3, 0) {}
  uint32_t Status() const override { return 4096; }
  bool Read(int sig, double* v) const override {
    if (sig < 1 || sig > 3) return false;
    *v = sig == 3 ? value.load() : 1.0;
    return true;
  }
  bool Write(int sig, double v, uint32_t) override {
    if (sig != 3) return false;
    value = v;
    return true;
  }
  std::atomic<double> value{0.0};
};

struct Trips {
  std::vector<double> us;
  double seconds = 0;
  unsigned failed = 0;
};

void Print(const char* name, const Trips& t) {
  printf("  %-16s %9.0f %8.1f %8.1f %8u\n", name, static_cast<double>(t.us.size()) / t.seconds,
         bench::Percentile(t.us, 0.5), bench::Percentile(t.us, 0.99), t.failed);
}

// A plain UDP client of the server: 0/2 by handle, the reply awaited.
class Direct {
 public:
  Direct() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000001u);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    to = a;
    to.sin_port = htons(kPort);
  }
  ~Direct() { close(fd); }
  bool Write(QalSignalHandle handle, double value) {
    txid = static_cast<uint8_t>((txid + 1) & 0x1F);
    QalDataBuf<64> m(txid);
    m.put_cmd(QalFamily::ZelPriCmd);
    m.append("bwr", QalZelPriSub::WriteByHandle, static_cast<unsigned>(handle), value);
    uint8_t buf[80];
    uint32_t const n = m.Length();
    memcpy(buf, m.Buffer(), n);
    ++seq;
    buf[n] = static_cast<uint8_t>(seq >> 8);
    buf[n + 1] = static_cast<uint8_t>(seq);
    if (sendto(fd, buf, n + 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) return false;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 500) <= 0) return false;
      uint8_t r[256];
      ssize_t const got = recv(fd, r, sizeof r, 0);
      if (got > 2 && r[0] == txid) return true;   // the header alone: done
    }
  }

 private:
  int fd = -1;
  sockaddr_in to{};
  uint8_t txid = 0;
  uint16_t seq = 0;
};

bool WaitOnline(const QalServerConnection*, const char*) {
  static int tries = 0;
  linuxHlpSleep(100);
  return ++tries < 100;
}

}  // namespace

int main() {
  setenv("ZEL_NO_RT", "1", 0);
  setenv("ZEL_QAL_BIND", "127.0.0.1", 1);
  setenv("ZEL_QAL_PORT", "12688", 1);
  setenv("ZEL_QAL_MCAST_PORT", "12677", 1);
  setenv("ZEL_QAL_MCAST_IF", "127.0.0.1", 1);
  setenv("ZEL_QAL_MCAST_TTL", "0", 1);

  QalEndpointInitializeOnce();
  QalZelPriCmd::Install();
  QalZelDevCmd::Install();
  QalZelAgCmd::Install();
  QalUdpInit();
  QalAgentClient::Install();
  auto* tank = new BenchTank("BnTank");
  tank->Publish();
  IpQalServerManager::StartServers(1);
  if (IpQalServer::First() == nullptr) {
    printf("QAL UDP server did not start (run inside unshare -n with lo up)\n");
    return 1;
  }
  QalDev* d = QalDev::FindOrCreateDevice("ip/127.0.0.1/BnTank", &WaitOnline);
  ZelDevice* proxy = d != nullptr ? d->AsDevice() : nullptr;
  if (proxy == nullptr) {
    printf("proxy not made\n");
    return 1;
  }
  QalSignalHandle const handle = static_cast<QalSignalHandle>(d->Record().handle + 3);

  printf("Table 1: write round trips on loopback, the two forms in turn (6 s)\n");
  printf("  %-16s %9s %8s %8s %8s\n", "", "trips/s", "p50 us", "p99 us", "failed");
  Direct direct;
  // Interleaved, one of each in turn, so that both see the same machine.
  Trips viaProxy, plain;
  Clock::time_point const start = Clock::now();
  for (int n = 0; Seconds(start, Clock::now()) < 6.0; ++n) {
    Clock::time_point const a = Clock::now();
    if (!proxy->Write(3, n, 0)) ++viaProxy.failed;
    Clock::time_point const b = Clock::now();
    if (!direct.Write(handle, n)) ++plain.failed;
    Clock::time_point const c = Clock::now();
    viaProxy.us.push_back(Seconds(a, b) * 1e6);
    plain.us.push_back(Seconds(b, c) * 1e6);
    viaProxy.seconds += Seconds(a, b);
    plain.seconds += Seconds(b, c);
  }
  Print("proxy write", viaProxy);
  Print("direct write", plain);
  printf("  proxy / direct p50: %.2f\n\n",
         bench::Percentile(viaProxy.us, 0.5) / bench::Percentile(plain.us, 0.5));

  printf("Table 2: reads of signal 3 (2 000 000 each)\n");
  ZelDevice::MonitorTime.store(0x4001);   // one regulator cycle's time
  double v = 0;
  proxy->Read(3, &v);                     // the one request: the value is fresh
  constexpr int kReads = 2000000;
  double sum = 0;
  Clock::time_point a = Clock::now();
  for (int i = 0; i < kReads; ++i) {
    proxy->Read(3, &v);
    sum += v;
  }
  double const proxyNs = Seconds(a, Clock::now()) * 1e9 / kReads;
  a = Clock::now();
  for (int i = 0; i < kReads; ++i) {
    tank->Read(3, &v);
    sum += v;
  }
  double const localNs = Seconds(a, Clock::now()) * 1e9 / kReads;
  printf("  %-16s %8.1f ns\n", "proxy, cached", proxyNs);
  printf("  %-16s %8.1f ns\n", "local device", localNs);
  printf("  proxy / local: %.2f   (checksum %.0f)\n", proxyNs / localNs, sum);
  fflush(stdout);
  _exit(0);
}
