// QAL over UDP on loopback: an in-process server (IpQalServerManager with
// commands 0 and 258 installed, its IP task and delegate workers) serving
// small test devices, and clients that are plain UDP sockets sending
// request datagrams (message bytes + 2-byte big-endian counter).
//
// Table 1: one client, single-signal reads (command 0, sub 0, by index) as
//   round trips one after the other: trips per second, p50/p99/p99.9 round
//   trip; beside it a plain UDP echo server (one thread, select + recvmsg +
//   sendmsg like the IP task) and the same client sending the same bytes.
// Table 2: 16 clients at once for 10 s, each alternating a write of its own
//   device's signal 3 (value client * 1e6 + n) and a read of it, one request
//   outstanding per client: requests answered per second, requests lost
//   (no reply within 500 ms), replies that were not the client's (a
//   transaction id the client did not use: client k uses only k and k + 16),
//   reads that returned another value than the client last wrote, error
//   replies, and the devices' write counts against the acknowledged writes.
// Table 3: the same 16 clients for 5 s with 3, then 8 reads outstanding each
//   (each device holding a value of its own client): answered per second,
//   lost, replies to no open request, reads of another client's device,
//   error replies by code.
// Table 4: 16 clients polling 200 signals each every 16 ms for 5 s: each
//   round, a client reads signals of its own device (command 0, sub 0, by
//   index) 200 times with a few requests outstanding; a round misses its
//   slot when its last answer comes later than 16 ms after the slot began.
//   Rounds, rounds that missed, p50/p99 round time, lost and error replies.
//
// "bench_qaludp trips" runs table 1 alone.
//
// Run inside its own network namespace with lo up and multicast on (the
// server's keep-alives and time multicasts go to the loopback group).
#include <arpa/inet.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "Zel4/Dev/zeldevice.h"
#include "Zel4/Qal/qalclient.h"
#include "Zel4/Qal/qaldata.h"
#include "Zel4/Qal/qaldevcmd.h"
#include "Zel4/Qal/qalfamilies.h"
#include "Zel4/Qal/qaludp.h"
#include "bench_common.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001u;
constexpr int kClients = 16;
constexpr int kLoadSeconds = 10;
constexpr int kReplyWaitMs = 500;
constexpr int kWindowSeconds = 5;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Signal 3 holds what was last written (read and write); counts writes.
class BenchDev : public ZelDevice {
 public:
  explicit BenchDev(const char* name) : ZelDevice(dstr(name), false, 3, 0) {}
  uint32_t Status() const override { return 4096; }
  bool Read(int sig, double* v) const override {
    if (sig != 3) return ZelDevice::Read(sig, v);
    *v = value.load();
    return true;
  }
  bool Write(int sig, double v, uint32_t) override {
    if (sig != 3) return false;
    value = v;
    ++writes;
    return true;
  }
  std::atomic<double> value{0.0};
  std::atomic<uint64_t> writes{0};
};

// Signals 1 to kPollSignals read their own number.
constexpr int kPollSignals = 120;
class PollDev : public ZelDevice {
 public:
  explicit PollDev(const char* name) : ZelDevice(dstr(name), false, kPollSignals, 0) {}
  uint32_t Status() const override { return 4096; }
  bool Read(int sig, double* v) const override {
    if (sig < 1 || sig > kPollSignals) return ZelDevice::Read(sig, v);
    *v = sig;
    return true;
  }
};

sockaddr_in Addr(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(kLoopback);
  a.sin_port = htons(port);
  return a;
}

int BoundSocket(uint16_t& port) {
  int const fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = Addr(0);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// The bytes of one request message (no counter).
std::vector<uint8_t> ReadRequest(uint8_t txid, const char* device) {
  QalDataBuf<64> m(txid);
  m.append("cbsb", QalFamily::ZelPriCmd, QalZelPriSub::Read, device, 3u);
  return std::vector<uint8_t>(m.Buffer(), m.Buffer() + m.Length());
}

std::vector<uint8_t> ReadRequest(uint8_t txid, const char* device, unsigned index) {
  QalDataBuf<64> m(txid);
  m.append("cbsb", QalFamily::ZelPriCmd, QalZelPriSub::Read, device, index);
  return std::vector<uint8_t>(m.Buffer(), m.Buffer() + m.Length());
}

std::vector<uint8_t> WriteRequest(uint8_t txid, const char* device, double value) {
  QalDataBuf<64> m(txid);
  m.append("cbsbr", QalFamily::ZelPriCmd, QalZelPriSub::Write, device, 3u, value);
  return std::vector<uint8_t>(m.Buffer(), m.Buffer() + m.Length());
}

// A client: one UDP socket on loopback talking to one server port.
class UdpClient {
 public:
  explicit UdpClient(uint16_t serverPort) : m_dest(Addr(serverPort)) { m_fd = BoundSocket(m_port); }
  ~UdpClient() {
    if (m_fd >= 0) close(m_fd);
  }
  bool Ok() const { return m_fd >= 0; }

  // Sends message + counter as one datagram.
  bool Send(const std::vector<uint8_t>& msg) {
    ++m_seq;
    uint8_t seq[2] = {static_cast<uint8_t>(m_seq >> 8), static_cast<uint8_t>(m_seq)};
    iovec iov[2] = {{const_cast<uint8_t*>(msg.data()), msg.size()}, {seq, 2}};
    msghdr mh{};
    mh.msg_name = &m_dest;
    mh.msg_namelen = sizeof m_dest;
    mh.msg_iov = iov;
    mh.msg_iovlen = 2;
    return sendmsg(m_fd, &mh, MSG_NOSIGNAL) == static_cast<ssize_t>(msg.size() + 2);
  }
  // The next message (counter cut off) that is no keep-alive, within ms;
  // false when none came. Datagrams from elsewhere than the server count
  // as foreign and are skipped.
  bool Receive(std::vector<uint8_t>& out, int ms) {
    Clock::time_point const until = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int const left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, left > 0 ? left : 0) != 1) return false;
      out.resize(2100);
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t const n = recvfrom(m_fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      if (from.sin_port != m_dest.sin_port || from.sin_addr.s_addr != m_dest.sin_addr.s_addr) {
        ++foreign;
        continue;
      }
      if (n <= 2) {
        ++keepAlives;
        continue;
      }
      out.resize(static_cast<size_t>(n - 2));
      return true;
    }
  }
  uint16_t Port() const { return m_port; }
  uint64_t keepAlives = 0;
  uint64_t foreign = 0;

 private:
  int m_fd = -1;
  uint16_t m_port = 0;
  uint16_t m_seq = 0;
  sockaddr_in m_dest;
};

// Plain UDP echo: one thread, the same select + recvmsg + sendmsg steps as
// the IP task, the datagram sent back as it came.
class EchoServer {
 public:
  EchoServer() {
    m_fd = BoundSocket(m_port);
    if (m_fd >= 0) m_thread = std::thread([this] { Run(); });
  }
  ~EchoServer() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_fd >= 0) close(m_fd);
  }
  bool Ok() const { return m_fd >= 0; }
  uint16_t Port() const { return m_port; }

 private:
  void Run() {
    uint8_t buf[2000];
    while (!m_stop) {
      fd_set set;
      FD_ZERO(&set);
      FD_SET(m_fd, &set);
      timeval tv{0, 100000};
      if (select(m_fd + 1, &set, nullptr, nullptr, &tv) <= 0) continue;
      sockaddr_in from{};
      iovec iov{buf, sizeof buf};
      msghdr mh{};
      mh.msg_name = &from;
      mh.msg_namelen = sizeof from;
      mh.msg_iov = &iov;
      mh.msg_iovlen = 1;
      ssize_t const n = recvmsg(m_fd, &mh, MSG_TRUNC | MSG_DONTWAIT);
      if (n <= 0) continue;
      iov.iov_len = static_cast<size_t>(n);
      sendmsg(m_fd, &mh, MSG_NOSIGNAL);
    }
  }
  int m_fd = -1;
  uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

struct TripStats {
  uint64_t trips = 0;
  uint64_t failed = 0;   // no reply or not the expected one
  double seconds = 0;
  std::vector<double> rttUs;
};

// Round trips one after the other for the given time after a warm-up; check
// tells whether a reply is the expected one.
template <typename Check>
TripStats RoundTrips(UdpClient& client, double seconds, Check check) {
  TripStats s;
  std::vector<uint8_t> reply;
  for (uint32_t n = 0; n < 2000; ++n) {   // warm-up
    std::vector<uint8_t> req = ReadRequest(static_cast<uint8_t>(n & 31), "BenchDev00");
    client.Send(req);
    client.Receive(reply, kReplyWaitMs);
  }
  s.rttUs.reserve(1 << 20);
  Clock::time_point const start = Clock::now();
  Clock::time_point now = start;
  for (uint32_t n = 0; Seconds(start, now) < seconds; ++n) {
    uint8_t const txid = static_cast<uint8_t>(n & 31);
    std::vector<uint8_t> req = ReadRequest(txid, "BenchDev00");
    Clock::time_point const t0 = Clock::now();
    bool ok = client.Send(req) && client.Receive(reply, kReplyWaitMs);
    now = Clock::now();
    ok = ok && check(req, reply);
    if (!ok) ++s.failed;
    ++s.trips;
    s.rttUs.push_back(std::chrono::duration<double, std::micro>(now - t0).count());
  }
  s.seconds = Seconds(start, now);
  return s;
}

struct LoadCounts {
  uint64_t sent = 0;
  uint64_t answered = 0;
  uint64_t lost = 0;            // no reply within the wait
  uint64_t wrongTxid = 0;       // a reply with a transaction id this client never uses
  uint64_t staleTxid = 0;       // one of the client's own ids, but not the outstanding one
  uint64_t wrongValue = 0;      // a read giving another value than last written
  uint64_t errors = 0;          // error replies
  uint64_t errorCodes[8] = {};  // by their code byte (0..7)
  uint64_t setupFailed = 0;     // the first write was never taken
  uint64_t acknowledgedWrites = 0;
  uint64_t keepAlives = 0;
  uint64_t foreign = 0;
};

// Client k: alternately writes k * 1e6 + n to its device and reads it back.
void LoadClient(int k, uint16_t serverPort, const Clock::time_point until, LoadCounts& c) {
  UdpClient client(serverPort);
  if (!client.Ok()) return;
  char device[16];
  snprintf(device, sizeof device, "BenchDev%02d", k);
  double last = 0;
  bool known = false;   // the device's value is known (the last write was answered)
  std::vector<uint8_t> reply;
  for (uint32_t n = 0; Clock::now() < until; ++n) {
    uint8_t const txid = static_cast<uint8_t>(k | ((n & 1) << 4));
    bool const write = (n & 1) == 0;
    double const value = static_cast<double>(k) * 1e6 + static_cast<double>(n);
    std::vector<uint8_t> req = write ? WriteRequest(txid, device, value) : ReadRequest(txid, device);
    if (!client.Send(req)) {
      ++c.lost;
      continue;
    }
    ++c.sent;
    bool done = false;
    while (!done) {
      if (!client.Receive(reply, kReplyWaitMs)) {
        ++c.lost;
        if (write) known = false;   // it may or may not have been written
        break;
      }
      uint8_t const h = reply[0];
      uint8_t const id = h & QAL_HDR_TXID;
      if ((id & 15) != k) {
        ++c.wrongTxid;
        continue;
      }
      if (id != txid) {
        ++c.staleTxid;
        continue;
      }
      done = true;
      ++c.answered;
      if ((h & QAL_HDR_NOREPLY) != 0) {
        ++c.errors;
        if (write) known = false;
        break;
      }
      if (write) {
        ++c.acknowledgedWrites;
        last = value;
        known = true;
      } else if (known) {
        QalData m(reply.data(), static_cast<uint32_t>(reply.size()), static_cast<uint32_t>(reply.size()));
        uint32_t pos = 1;
        double const got = m.get_real(pos);
        if (!(got == last)) ++c.wrongValue;
      }
    }
  }
  c.keepAlives = client.keepAlives;
  c.foreign = client.foreign;
}

// Client k with a window of requests outstanding: reads only of its own
// device, whose value (k * 1e6 + 7, written first) tells whose device a
// reply read; transaction ids n & 31 tell which request it answers.
void WindowClient(int k, uint16_t serverPort, int window, const Clock::time_point until, LoadCounts& c) {
  UdpClient client(serverPort);
  if (!client.Ok()) return;
  char device[16];
  snprintf(device, sizeof device, "BenchDev%02d", k);
  double const mine = static_cast<double>(k) * 1e6 + 7;
  std::vector<uint8_t> reply;
  // The other clients may already fill the worker's queue: try again
  // until the write is taken.
  bool written = false;
  for (int attempt = 0; attempt < 1000 && !written; ++attempt) {
    client.Send(WriteRequest(0, device, mine));
    written = client.Receive(reply, kReplyWaitMs) && (reply[0] & QAL_HDR_NOREPLY) == 0;
    if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!written) {
    ++c.setupFailed;
    return;
  }
  bool outstanding[32] = {};
  int open = 0;
  uint32_t n = 0;
  for (;;) {
    bool const sending = Clock::now() < until;
    while (sending && open < window) {
      uint8_t const txid = static_cast<uint8_t>(n++ & 31);
      if (outstanding[txid]) break;   // its earlier request is still open
      if (!client.Send(ReadRequest(txid, device))) {
        ++c.lost;
        continue;
      }
      ++c.sent;
      outstanding[txid] = true;
      ++open;
    }
    if (!sending && open == 0) break;
    if (!client.Receive(reply, kReplyWaitMs)) {
      c.lost += static_cast<uint64_t>(open);
      for (bool& o : outstanding) o = false;
      open = 0;
      if (!sending) break;
      continue;
    }
    uint8_t const id = reply[0] & QAL_HDR_TXID;
    if (!outstanding[id]) {
      ++c.staleTxid;
      continue;
    }
    outstanding[id] = false;
    --open;
    ++c.answered;
    if ((reply[0] & QAL_HDR_NOREPLY) != 0) {
      ++c.errors;
      if (reply.size() >= 2) ++c.errorCodes[reply[1] & 7];
      continue;
    }
    QalData m(reply.data(), static_cast<uint32_t>(reply.size()), static_cast<uint32_t>(reply.size()));
    uint32_t pos = 1;
    double const got = m.get_real(pos);
    if (!(got == mine)) ++c.wrongValue;
  }
  c.keepAlives = client.keepAlives;
  c.foreign = client.foreign;
}

constexpr int kPollReads = 200;
constexpr int kPollPeriodMs = 16;
constexpr int kPollSeconds = 5;

struct PollCounts {
  uint64_t rounds = 0;
  uint64_t missed = 0;      // last answer later than the slot's end
  uint64_t lost = 0;        // no answer within the wait
  uint64_t errors = 0;      // error replies
  uint64_t badValue = 0;    // a value that is not the signal's number
  uint64_t answered = 0;
  std::vector<double> roundMs;
};

// Client k: every kPollPeriodMs a round of kPollReads reads of its device's
// signals in turn, window requests outstanding at a time. A round that
// overruns starts the next one at once (its slot is counted as missed).
void PollClient(int k, uint16_t serverPort, int window, const Clock::time_point until, PollCounts& c) {
  UdpClient client(serverPort);
  if (!client.Ok()) return;
  char device[16];
  snprintf(device, sizeof device, "PollDev%02d", k);
  std::vector<uint8_t> reply;
  unsigned index[32] = {};
  bool outstanding[32] = {};
  uint32_t n = 0;
  c.roundMs.reserve(1024);
  Clock::time_point slot = Clock::now();
  while (slot < until) {
    Clock::time_point const deadline = slot + std::chrono::milliseconds(kPollPeriodMs);
    int sent = 0, done = 0, open = 0;
    while (done < kPollReads) {
      while (sent < kPollReads && open < window) {
        uint8_t const txid = static_cast<uint8_t>(n++ & 31);
        if (outstanding[txid]) break;
        index[txid] = static_cast<unsigned>(sent % kPollSignals) + 1;
        if (!client.Send(ReadRequest(txid, device, index[txid]))) {
          ++c.lost;
          ++done;
          ++sent;
          continue;
        }
        outstanding[txid] = true;
        ++sent;
        ++open;
      }
      if (open == 0) continue;
      if (!client.Receive(reply, kReplyWaitMs)) {
        c.lost += static_cast<uint64_t>(open);
        done += open;
        open = 0;
        for (bool& o : outstanding) o = false;
        continue;
      }
      uint8_t const id = reply[0] & QAL_HDR_TXID;
      if (!outstanding[id]) continue;   // the late answer of a request given up
      outstanding[id] = false;
      --open;
      ++done;
      ++c.answered;
      if ((reply[0] & QAL_HDR_NOREPLY) != 0) {
        ++c.errors;
        continue;
      }
      QalData m(reply.data(), static_cast<uint32_t>(reply.size()), static_cast<uint32_t>(reply.size()));
      uint32_t pos = 1;
      if (!(m.get_real(pos) == static_cast<double>(index[id]))) ++c.badValue;
    }
    Clock::time_point const end = Clock::now();
    ++c.rounds;
    c.roundMs.push_back(std::chrono::duration<double, std::milli>(end - slot).count());
    if (end > deadline) ++c.missed;
    slot = end > deadline ? end : deadline;
    if (slot == deadline) std::this_thread::sleep_until(slot);
  }
}

void PrintTrips(const char* name, const TripStats& s) {
  printf("  %-26s %9.0f %8.1f %8.1f %8.1f %8llu\n", name, static_cast<double>(s.trips) / s.seconds,
         bench::Percentile(s.rttUs, 0.50), bench::Percentile(s.rttUs, 0.99), bench::Percentile(s.rttUs, 0.999),
         static_cast<unsigned long long>(s.failed));
}

}  // namespace

int main(int argc, char** argv) {
  // "bench_qaludp trips": table 1 only (for profiling the request path).
  bool const tripsOnly = argc > 1 && strcmp(argv[1], "trips") == 0;
  setenv("ZEL_NO_RT", "1", 0);
  setenv("ZEL_QAL_BIND", "127.0.0.1", 1);
  setenv("ZEL_QAL_PORT", "0", 1);
  setenv("ZEL_QAL_MCAST_IF", "127.0.0.1", 1);
  setenv("ZEL_QAL_MCAST_TTL", "0", 1);

  QalEndpointInitializeOnce();
  QalZelPriCmd::Install();
  QalZelDevCmd::Install();
  std::vector<BenchDev*> devs;
  for (int k = 0; k < kClients; ++k) {
    char name[24];
    snprintf(name, sizeof name, "BenchDev%02d", k);
    devs.push_back(ZelDevice::Make<BenchDev>(name));
  }
  devs[0]->value = 2.5;
  for (int k = 0; k < kClients; ++k) {
    char name[24];
    snprintf(name, sizeof name, "PollDev%02d", k);
    ZelDevice::Make<PollDev>(name);  // lives for the process, like the servers
  }
  IpQalServerManager::StartServers(1);
  IpQalServer* server = IpQalServer::First();
  if (server == nullptr) {
    printf("QAL UDP server did not start (run inside unshare -n with lo up)\n");
    return 1;
  }
  uint16_t const qalPort = server->Link().LocalPort();
  EchoServer echo;
  if (!echo.Ok()) {
    printf("echo server did not start\n");
    return 1;
  }

  // Table 1.
  double const tripSeconds = 5.0;
  UdpClient qalClient(qalPort), echoClient(echo.Port());
  if (!qalClient.Ok() || !echoClient.Ok()) {
    printf("client socket failed\n");
    return 1;
  }
  // A read reply: the request's header, then the value 2.5.
  TripStats qal = RoundTrips(qalClient, tripSeconds, [](const std::vector<uint8_t>& req, const std::vector<uint8_t>& r) {
    if (r.size() < 2 || r[0] != req[0]) return false;
    QalData m(const_cast<uint8_t*>(r.data()), static_cast<uint32_t>(r.size()), static_cast<uint32_t>(r.size()));
    uint32_t pos = 1;
    return m.get_real(pos) == 2.5;
  });
  TripStats plain = RoundTrips(echoClient, tripSeconds, [](const std::vector<uint8_t>& req, const std::vector<uint8_t>& r) {
    return r == req;
  });
  std::vector<uint8_t> sample = ReadRequest(0, "BenchDev00");
  printf("Table 1: single-signal read round trips, one client on loopback, %.0f s each after 2000 warm-up trips\n",
         tripSeconds);
  printf("  request %zu + 2 bytes; reply of the QAL read 6 + 2 bytes\n", sample.size());
  printf("  %-26s %9s %8s %8s %8s %8s\n", "", "trips/s", "p50 us", "p99 us", "p99.9 us", "failed");
  PrintTrips("QAL server (cmd 0 read)", qal);
  PrintTrips("plain UDP echo", plain);
  printf("  QAL against the echo: trips/s %.2f; p50 %.2f; p99 %.2f (p50, p99: echo time / QAL time)\n",
         (static_cast<double>(qal.trips) / qal.seconds) / (static_cast<double>(plain.trips) / plain.seconds),
         bench::Percentile(plain.rttUs, 0.5) / bench::Percentile(qal.rttUs, 0.5),
         bench::Percentile(plain.rttUs, 0.99) / bench::Percentile(qal.rttUs, 0.99));

  if (tripsOnly) {
    fflush(stdout);
    _exit(qal.failed == 0 && plain.failed == 0 ? 0 : 2);
  }

  // Table 2.
  for (BenchDev* d : devs) d->writes = 0;
  std::vector<LoadCounts> counts(kClients);
  std::vector<std::thread> threads;
  Clock::time_point const start = Clock::now();
  Clock::time_point const until = start + std::chrono::seconds(kLoadSeconds);
  for (int k = 0; k < kClients; ++k)
    threads.emplace_back(LoadClient, k, qalPort, until, std::ref(counts[k]));
  for (auto& t : threads) t.join();
  double const loadSeconds = Seconds(start, Clock::now());
  LoadCounts sum;
  uint64_t writeMismatch = 0;
  for (int k = 0; k < kClients; ++k) {
    const LoadCounts& c = counts[k];
    sum.sent += c.sent;
    sum.answered += c.answered;
    sum.lost += c.lost;
    sum.wrongTxid += c.wrongTxid;
    sum.staleTxid += c.staleTxid;
    sum.wrongValue += c.wrongValue;
    sum.errors += c.errors;
    sum.acknowledgedWrites += c.acknowledgedWrites;
    sum.keepAlives += c.keepAlives;
    sum.foreign += c.foreign;
    // Writes whose reply was lost may have been done: only more is allowed,
    // and at most by the number lost.
    uint64_t const w = devs[static_cast<size_t>(k)]->writes.load();
    if (w < c.acknowledgedWrites || w > c.acknowledgedWrites + c.lost) ++writeMismatch;
  }
  printf("\nTable 2: %d clients at once for %d s, each alternating write and read of its own device, one request "
         "outstanding\n",
         kClients, kLoadSeconds);
  printf("  %-10s %10s %10s %7s %9s %9s %9s %7s\n", "client", "sent", "answered", "lost", "wrong id", "stale id",
         "bad value", "errors");
  for (int k = 0; k < kClients; ++k) {
    const LoadCounts& c = counts[k];
    printf("  %-10d %10llu %10llu %7llu %9llu %9llu %9llu %7llu\n", k, static_cast<unsigned long long>(c.sent),
           static_cast<unsigned long long>(c.answered), static_cast<unsigned long long>(c.lost),
           static_cast<unsigned long long>(c.wrongTxid), static_cast<unsigned long long>(c.staleTxid),
           static_cast<unsigned long long>(c.wrongValue), static_cast<unsigned long long>(c.errors));
  }
  printf("  %-10s %10llu %10llu %7llu %9llu %9llu %9llu %7llu\n", "all", static_cast<unsigned long long>(sum.sent),
         static_cast<unsigned long long>(sum.answered), static_cast<unsigned long long>(sum.lost),
         static_cast<unsigned long long>(sum.wrongTxid), static_cast<unsigned long long>(sum.staleTxid),
         static_cast<unsigned long long>(sum.wrongValue), static_cast<unsigned long long>(sum.errors));
  printf("  answered per second: %.0f; keep-alives received: %llu; datagrams from elsewhere: %llu\n",
         static_cast<double>(sum.answered) / loadSeconds, static_cast<unsigned long long>(sum.keepAlives),
         static_cast<unsigned long long>(sum.foreign));
  printf("  devices whose write count disagrees with the acknowledged writes: %llu\n",
         static_cast<unsigned long long>(writeMismatch));

  // Table 3.
  printf("\nTable 3: %d clients at once for %d s each run, reads of their own devices, several requests "
         "outstanding each\n",
         kClients, kWindowSeconds);
  printf("  %-8s %10s %10s %9s %7s %9s %9s %14s\n", "window", "sent", "answered", "per s", "lost", "unknown id",
         "bad value", "error replies");
  bool windowsClean = true;
  for (int window : {3, 8}) {
    std::vector<LoadCounts> wcounts(kClients);
    threads.clear();
    Clock::time_point const wstart = Clock::now();
    Clock::time_point const wuntil = wstart + std::chrono::seconds(kWindowSeconds);
    for (int k = 0; k < kClients; ++k)
      threads.emplace_back(WindowClient, k, qalPort, window, wuntil, std::ref(wcounts[k]));
    for (auto& t : threads) t.join();
    double const wseconds = Seconds(wstart, Clock::now());
    LoadCounts w;
    for (const LoadCounts& c : wcounts) {
      w.sent += c.sent;
      w.answered += c.answered;
      w.lost += c.lost;
      w.staleTxid += c.staleTxid;
      w.wrongValue += c.wrongValue;
      w.errors += c.errors;
      w.setupFailed += c.setupFailed;
      for (int i = 0; i < 8; ++i) w.errorCodes[i] += c.errorCodes[i];
    }
    char codes[96] = "";
    for (int i = 0; i < 8; ++i)
      if (w.errorCodes[i] != 0)
        snprintf(codes + strlen(codes), sizeof codes - strlen(codes), " code %d: %llu", i,
                 static_cast<unsigned long long>(w.errorCodes[i]));
    printf("  %-8d %10llu %10llu %9.0f %7llu %9llu %9llu %14llu%s\n", window,
           static_cast<unsigned long long>(w.sent), static_cast<unsigned long long>(w.answered),
           static_cast<double>(w.answered) / wseconds, static_cast<unsigned long long>(w.lost),
           static_cast<unsigned long long>(w.staleTxid), static_cast<unsigned long long>(w.wrongValue),
           static_cast<unsigned long long>(w.errors), codes);
    // Error replies are answers (an overloaded worker queue refuses with
    // code 5); only lost or misdelivered replies are faults here.
    if (w.setupFailed != 0) printf("  %llu clients could not write their device first\n",
                                   static_cast<unsigned long long>(w.setupFailed));
    if (w.lost != 0 || w.staleTxid != 0 || w.wrongValue != 0 || w.setupFailed != 0) windowsClean = false;
  }
  printf("  (command 0 runs on one delegate worker with a queue of bounded size; past that a request\n"
         "   is refused at once with an error reply of code 5)\n");

  // Table 4.
  printf("\nTable 4: %d clients polling %d signals each every %d ms for %d s (reads by index, requests\n"
         "  outstanding per client as given)\n",
         kClients, kPollReads, kPollPeriodMs, kPollSeconds);
  printf("  %-8s %8s %8s %9s %9s %10s %7s %7s %9s\n", "window", "rounds", "missed", "p50 ms", "p99 ms",
         "answers/s", "lost", "errors", "bad value");
  bool pollClean = true;
  for (int window : {1, 3}) {
    std::vector<PollCounts> pcounts(kClients);
    threads.clear();
    Clock::time_point const pstart = Clock::now();
    Clock::time_point const puntil = pstart + std::chrono::seconds(kPollSeconds);
    for (int k = 0; k < kClients; ++k)
      threads.emplace_back(PollClient, k, qalPort, window, puntil, std::ref(pcounts[k]));
    for (auto& t : threads) t.join();
    double const pseconds = Seconds(pstart, Clock::now());
    PollCounts p;
    for (const PollCounts& c : pcounts) {
      p.rounds += c.rounds;
      p.missed += c.missed;
      p.lost += c.lost;
      p.errors += c.errors;
      p.badValue += c.badValue;
      p.answered += c.answered;
      p.roundMs.insert(p.roundMs.end(), c.roundMs.begin(), c.roundMs.end());
    }
    printf("  %-8d %8llu %8llu %9.2f %9.2f %10.0f %7llu %7llu %9llu\n", window,
           static_cast<unsigned long long>(p.rounds), static_cast<unsigned long long>(p.missed),
           bench::Percentile(p.roundMs, 0.5), bench::Percentile(p.roundMs, 0.99),
           static_cast<double>(p.answered) / pseconds, static_cast<unsigned long long>(p.lost),
           static_cast<unsigned long long>(p.errors), static_cast<unsigned long long>(p.badValue));
    if (p.lost != 0 || p.badValue != 0) pollClean = false;
  }

  bool const clean = qal.failed == 0 && plain.failed == 0 && sum.lost == 0 && sum.wrongTxid == 0 &&
                     sum.staleTxid == 0 && sum.wrongValue == 0 && sum.errors == 0 && writeMismatch == 0 &&
                     windowsClean && pollClean;
  printf("  result: %s\n", clean ? "no request lost or misdelivered" : "FAULTS SEEN (see the counts above)");
  fflush(stdout);
  // The IP task and the delegate workers run for the life of the process
  // and use the devices and servers: leave without destructors.
  _exit(clean ? 0 : 2);
}
