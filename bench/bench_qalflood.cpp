// QAL over UDP under a flood: an in-process server (IpQalServerManager, its
// IP task and delegate workers) on 127.0.0.1 with command 0 installed and
// 127.0.0.1 trusted, one real client on 127.0.0.1 reading a signal round
// trip after round trip (one request outstanding, 200 ms reply wait), and a
// flooding thread that sends 40,000 datagrams per second from 5,000 source
// ports spread over 127.0.0.2 .. 127.0.0.51: in turn a keep-alive, a
// datagram too short to carry a message, and a signal read.
//
// Phases of 5 s each, in one run: quiet, flood, quiet again. Per phase:
// the real client's completed round trips per second, its lost requests
// (no reply within 200 ms), its error replies, its p50/p99 round trip, the
// flood datagrams sent, and the server's client records (in use / made).
// Then the ratios of the flood phase to the first quiet one, and what the
// server shed.
//
// Run inside its own network namespace with lo up and multicast on:
//   unshare -n bash -c 'ip link set lo up && ip link set lo multicast on && build/.../bench_qalflood'
// Settings passed on to the server: ZEL_QAL_CPU_SHARE.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "Zel4/Dev/zeldevice.h"
#include "Zel4/Qal/qalclient.h"
#include "Zel4/Qal/qalcmd.h"
#include "Zel4/Qal/qaldata.h"
#include "Zel4/Qal/qaldevcmd.h"
#include "Zel4/Qal/qalfamilies.h"
#include "Zel4/Qal/qaludp.h"
#include "bench_common.h"

namespace {

constexpr uint32_t kServerAddr = 0x7F000001u;   // 127.0.0.1, also the real client
constexpr uint32_t kFloodAddr = 0x7F000002u;    // 127.0.0.2, the first of them
constexpr int kFloodAddrs = 50;
constexpr int kFloodPorts = 5000;
constexpr int kFloodRate = 40000;   // datagrams per second
constexpr int kPhaseSeconds = 5;
constexpr int kReplyWaitMs = 200;

using Clock = std::chrono::steady_clock;

// Signal 3 reads 2.5.
class BenchDev : public ZelDevice {
 public:
  explicit BenchDev(const char* name) : ZelDevice(dstr(name), false, 3, 0) {}
  ~BenchDev() override { ListRemove(this); }
  uint32_t Status() const override { return 4096; }
  bool Read(int sig, double* v) const override {
    if (sig != 3) return ZelDevice::Read(sig, v);
    *v = 2.5;
    return true;
  }
};

sockaddr_in Addr(uint32_t address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  a.sin_port = htons(port);
  return a;
}

int Bound(uint32_t address) {
  int const fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = Addr(address, 0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Keep-alives from many source ports at a fixed rate while running.
class Flood {
 public:
  bool Open(uint16_t serverPort) {
    m_dest = Addr(kServerAddr, serverPort);
    for (int i = 0; i < kFloodPorts; ++i) {
      int const fd = Bound(kFloodAddr + static_cast<uint32_t>(i % kFloodAddrs));
      if (fd < 0) return false;
      m_fds.push_back(fd);
    }
    return true;
  }
  ~Flood() {
    Stop();
    for (int fd : m_fds) close(fd);
  }
  void Start() {
    m_stop = false;
    m_thread = std::thread([this] { Run(); });
  }
  void Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  uint64_t Sent() const { return m_sent.load(); }

 private:
  void Run() {
    // Batches every millisecond, each the share of the rate due by then.
    Clock::time_point const start = Clock::now();
    uint64_t due = 0;
    size_t next = 0;
    uint8_t const keepAlive[2] = {0x00, 0x01};
    uint8_t const tooShort[1] = {0x00};
    QalDataBuf<64> req(1);
    req.append("cbsb", QalFamily::ZelPriCmd, QalZelPriSub::Read, "FloodDev", 3u);
    std::vector<uint8_t> read(req.Buffer(), req.Buffer() + req.Length());
    read.push_back(0);
    read.push_back(1);
    struct Kind {
      const uint8_t* bytes;
      size_t size;
    } const kinds[3] = {{keepAlive, sizeof keepAlive}, {tooShort, sizeof tooShort}, {read.data(), read.size()}};
    while (!m_stop.load()) {
      double const s = std::chrono::duration<double>(Clock::now() - start).count();
      uint64_t const should = static_cast<uint64_t>(s * kFloodRate);
      for (; due < should; ++due) {
        Kind const& k = kinds[due % 3];
        sendto(m_fds[next], k.bytes, k.size, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&m_dest),
               sizeof m_dest);
        next = (next + 1) % m_fds.size();
        m_sent.fetch_add(1, std::memory_order_relaxed);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  sockaddr_in m_dest{};
  std::vector<int> m_fds;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::atomic<uint64_t> m_sent{0};
};

struct Phase {
  explicit Phase(const char* n) : name(n) {}
  const char* name;
  uint64_t trips = 0, lost = 0, errors = 0, floodSent = 0;
  std::vector<double> rttUs;
  uint32_t recordsInUse = 0, recordsMade = 0;
};

// Round trips of one client for kPhaseSeconds.
void RunPhase(int fd, uint16_t serverPort, Phase& p) {
  sockaddr_in const dest = Addr(kServerAddr, serverPort);
  QalDataBuf<64> req(1);
  req.append("cbsb", QalFamily::ZelPriCmd, QalZelPriSub::Read, "FloodDev", 3u);
  std::vector<uint8_t> msg(req.Buffer(), req.Buffer() + req.Length());
  msg.push_back(0);
  msg.push_back(0);
  static uint16_t seq = 0;
  static uint8_t txid = 0;
  Clock::time_point const end = Clock::now() + std::chrono::seconds(kPhaseSeconds);
  uint8_t buf[2100];
  while (Clock::now() < end) {
    txid = static_cast<uint8_t>((txid + 1) & 0x1F);
    ++seq;
    msg[0] = txid;
    msg[msg.size() - 2] = static_cast<uint8_t>(seq >> 8);
    msg[msg.size() - 1] = static_cast<uint8_t>(seq);
    Clock::time_point const t0 = Clock::now();
    sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
    Clock::time_point const until = t0 + std::chrono::milliseconds(kReplyWaitMs);
    bool got = false;
    while (!got) {
      int const left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
      pollfd pf{fd, POLLIN, 0};
      if (left <= 0 || poll(&pf, 1, left) != 1) break;
      ssize_t const n = recv(fd, buf, sizeof buf, 0);
      if (n > 2 && (buf[0] & 0x1F) == txid) {   // else a keep-alive or a late reply
        got = true;
        if ((buf[0] & 0x80) != 0) ++p.errors;
      }
    }
    if (got) {
      ++p.trips;
      p.rttUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    } else {
      ++p.lost;
    }
  }
}

}  // namespace

int main() {
  setenv("ZEL_NO_RT", "1", 0);
  setenv("ZEL_QAL_BIND", "127.0.0.1", 1);
  setenv("ZEL_QAL_PORT", "0", 1);
  setenv("ZEL_QAL_MCAST_IF", "127.0.0.1", 1);
  setenv("ZEL_QAL_MCAST_TTL", "0", 1);
  setenv("ZEL_QAL_TRUSTED", "127.0.0.1", 1);
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }

  QalEndpointInitializeOnce();
  QalZelPriCmd::Install();
  QalZelDevCmd::Install();
  ZelDevice::Make<BenchDev>("FloodDev");   // lives for the process, like the server
  IpQalServerManager::StartServers(1);
  IpQalServer* server = IpQalServer::First();
  if (server == nullptr) {
    printf("QAL UDP server did not start (run inside unshare -n with lo up)\n");
    return 1;
  }
  uint16_t const port = server->Link().LocalPort();
  int const client = Bound(kServerAddr);
  Flood flood;
  if (client < 0 || !flood.Open(port)) {
    printf("sockets failed (10,000 flood ports need as many descriptors)\n");
    return 1;
  }

  Phase phases[3] = {Phase("quiet"), Phase("flood"), Phase("quiet again")};
  for (int i = 0; i < 3; ++i) {
    Phase& p = phases[i];
    if (i == 1) flood.Start();
    uint64_t const sent0 = flood.Sent();
    RunPhase(client, port, p);
    p.floodSent = flood.Sent() - sent0;
    if (i == 1) flood.Stop();
    QalClientConnection::UsageInfoGet(p.recordsMade, p.recordsInUse);
    if (i == 1) std::this_thread::sleep_for(std::chrono::milliseconds(IpQalServer::ClientSilenceMs + 500));
  }

  printf("Trusted client's round trips (command 0 read, one outstanding, %d ms reply wait) against a flood of\n"
         "keep-alives, short datagrams and reads from %d source ports of %d other addresses at %d datagrams/s;\n"
         "%d s per phase; cpu share %u %%\n",
         kReplyWaitMs, kFloodPorts, kFloodAddrs, kFloodRate, kPhaseSeconds, QalCpuShare::SettingPercent());
  printf("  %-12s %9s %8s %7s %8s %8s %11s %15s\n", "phase", "trips/s", "lost", "errors", "p50 us", "p99 us",
         "flood sent", "records use/made");
  for (const Phase& p : phases)
    printf("  %-12s %9.0f %8llu %7llu %8.0f %8.0f %11llu %8u/%u\n", p.name,
           static_cast<double>(p.trips) / kPhaseSeconds, static_cast<unsigned long long>(p.lost),
           static_cast<unsigned long long>(p.errors), bench::Percentile(p.rttUs, 0.5), bench::Percentile(p.rttUs, 0.99),
           static_cast<unsigned long long>(p.floodSent), p.recordsInUse, p.recordsMade);
  double const quiet = static_cast<double>(phases[0].trips);
  printf("  ratio flood/quiet: trips %.2f, p50 %.2f; lost during flood %llu of %llu requests\n",
         quiet > 0 ? static_cast<double>(phases[1].trips) / quiet : 0.0,
         bench::Percentile(phases[0].rttUs, 0.5) > 0
             ? bench::Percentile(phases[1].rttUs, 0.5) / bench::Percentile(phases[0].rttUs, 0.5)
             : 0.0,
         static_cast<unsigned long long>(phases[1].lost),
         static_cast<unsigned long long>(phases[1].lost + phases[1].trips));
  QalShedCounts const shed = QalShedCountsGet();
  printf("  shed: requests refused %llu, datagrams dropped by the socket %llu, discarded %llu; share exceeded %llu\n",
         static_cast<unsigned long long>(shed.refused), static_cast<unsigned long long>(shed.dropped),
         static_cast<unsigned long long>(shed.discarded), static_cast<unsigned long long>(shed.outside));
  close(client);
  fflush(stdout);
  _exit(0);   // the server's threads still run
}
