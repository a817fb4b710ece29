// Shared by the benchmarks that load running programs over QAL: a UDP
// client socket of one node's server, the request encoding they need, and
// the bare absolute-sleep loop that runs beside the programs as the
// yardstick of their cycle.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

inline int64_t NowUs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

inline std::string ReadFile(const std::string& path) {
  std::string s;
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

// ---------------------------------------------------------------- QAL messages

using Bytes = std::vector<uint8_t>;

inline void Text(Bytes& b, const std::string& s) {
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
}

inline void Real(Bytes& b, double v) {
  uint64_t bits;
  memcpy(&bits, &v, sizeof bits);
  b.push_back(0x60);
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

// A client of the QAL server at address:port (host order).
class QalSocket {
 public:
  QalSocket(uint32_t address, uint16_t port) {
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    m_server.sin_family = AF_INET;
    m_server.sin_addr.s_addr = htonl(address);
    m_server.sin_port = htons(port);
  }
  QalSocket(const QalSocket&) = delete;
  QalSocket& operator=(const QalSocket&) = delete;
  ~QalSocket() { close(m_fd); }
  int Fd() const { return m_fd; }
  // Sends header + body and the counter.
  void Send(uint8_t header, const Bytes& body) {
    Bytes d;
    d.push_back(header);
    d.insert(d.end(), body.begin(), body.end());
    ++m_seq;
    d.push_back(static_cast<uint8_t>(m_seq >> 8));
    d.push_back(static_cast<uint8_t>(m_seq));
    sendto(m_fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&m_server), sizeof m_server);
  }
  // The reply message to txid (without the counter) within ms; empty when
  // none came.
  Bytes Call(uint8_t txid, const Bytes& body, int ms) {
    Send(txid, body);
    int64_t const until = NowUs() + ms * 1000;
    for (;;) {
      int64_t const left = (until - NowUs()) / 1000;
      pollfd p{m_fd, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) return {};
      uint8_t buf[2100];
      ssize_t const n = recv(m_fd, buf, sizeof buf, 0);
      if (n > 2 && (buf[0] & 0x1F) == (txid & 0x1F)) return Bytes(buf, buf + n - 2);
    }
  }
  void Drain() {
    uint8_t buf[2100];
    while (recv(m_fd, buf, sizeof buf, 0) > 0) {
    }
  }

 private:
  int m_fd;
  sockaddr_in m_server{};
  uint16_t m_seq = 0;
};

// Answers the polling clients counted while measuring.
struct PollStats {
  std::atomic<uint64_t> answered{0}, refused{0}, unanswered{0};
  void Clear() {
    answered = 0;
    refused = 0;
    unanswered = 0;
  }
};

// ---------------------------------------------------------------- the bare loop

// A SCHED_FIFO 40 thread that sleeps to absolute grid points of the period
// until stop is set; a grid point already passed when the loop comes round
// counts one lost cycle, as the regulator counts them. While measure is set
// it counts cycles, lost cycles and the lateness of each wake-up (10 us
// buckets up to 100 ms).
class BareLoop {
 public:
  BareLoop(std::atomic<bool>& stop, int64_t periodUs) : m_stop(stop), m_period(periodUs) {}
  void Start() { pthread_create(&m_thread, nullptr, Main, this); }
  void Join() { pthread_join(m_thread, nullptr); }
  // The lateness below which the share q of the wake-ups came, in ms.
  double PercentileMs(double q) const {
    uint64_t total = 0;
    for (uint32_t c : m_late) total += c;
    uint64_t const want = static_cast<uint64_t>(q * static_cast<double>(total));
    uint64_t seen = 0;
    for (size_t i = 0; i < m_late.size(); ++i) {
      seen += m_late[i];
      if (seen > want) return static_cast<double>(i) * 0.01;
    }
    return 100.0;
  }

  std::atomic<bool> measure{false};
  std::atomic<int64_t> lost{0}, cycles{0}, worstLateUs{0};
  std::atomic<bool> realTime{false};

 private:
  static constexpr int kLateBuckets = 10000;

  static void* Main(void* arg) {
    static_cast<BareLoop*>(arg)->Run();
    return nullptr;
  }
  void Run() {
    sched_param sp{};
    sp.sched_priority = 40;
    realTime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0;
    int64_t next = NowUs() + m_period;
    while (!m_stop.load()) {
      int64_t now = NowUs();
      if (next >= now) {
        timespec t{static_cast<time_t>(next / 1000000), static_cast<long>(next % 1000000) * 1000};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
        }
        now = NowUs();
        if (measure.load()) {
          cycles.fetch_add(1);
          int64_t const late = now - next;
          if (late > worstLateUs.load()) worstLateUs = late;
          ++m_late[static_cast<size_t>(std::min<int64_t>(late / 10, kLateBuckets))];
        }
      } else if (measure.load()) {
        lost.fetch_add(1);
      }
      next += m_period;
    }
  }

  std::atomic<bool>& m_stop;
  int64_t const m_period;
  pthread_t m_thread{};
  std::vector<uint32_t> m_late = std::vector<uint32_t>(kLateBuckets + 1);
};

}  // namespace bench
