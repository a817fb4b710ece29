// Telnet shell server figures, measured side by side in one run:
//  1. many clients at once, each running a series of commands whose replies
//     carry a client-specific token: none may be lost or reach another client;
//  2. the time for 1 MB of command output to reach a client, against sending
//     the same bytes over a plain TCP socket on loopback.
//
// Usage: bench_telnet [clients] [commands per client]   (default 16 100)
// The clients run in this process: each costs five descriptors here (its
// socket, the server's socket, the pseudo-terminal master and the session's
// two slave streams), and the relay takes descriptors below 150 only, so
// about 25 clients fit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "OS/platform/platform.h"
#include "sysutil/USERCMD/sockutil.h"
#include "sysutil/USERCMD/telnet.h"
#include "sysutil/USERCMD/usercmd.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

constexpr size_t kLine = 64;   // output line, newline included

// "btecho <token>": prints "<token>;".
class EchoCmd : public UserCmd {
 public:
  EchoCmd() : UserCmd("btecho", "<token>") {}
  int Execute(TokenList& w, FILE*, FILE* out) override {
    fprintf(out, "%s;\n", w.Count() > 1 ? w[1] : "");
    return 0;
  }
};

// "btbulk <bytes>": prints that many bytes in lines of 64.
class BulkCmd : public UserCmd {
 public:
  BulkCmd() : UserCmd("btbulk", "<bytes>") {}
  int Execute(TokenList& w, FILE*, FILE* out) override {
    size_t n = w.Count() > 1 ? strtoul(w[1], nullptr, 10) : 0;
    char line[kLine + 1];
    memset(line, 'x', kLine - 1);
    line[kLine - 1] = '\n';
    line[kLine] = '\0';
    for (size_t sent = 0; sent < n; sent += kLine) fwrite(line, 1, std::min(kLine, n - sent), out);
    return 0;
  }
};

class Client {
 public:
  explicit Client(unsigned short port) : fd(sockutil_connect(htonl(INADDR_LOOPBACK), htons(port))) {}
  ~Client() {
    if (fd >= 0) close(fd);
  }
  bool Send(std::string const& s) { return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == (ssize_t)s.size(); }
  // Reads until `want` appears at or after from (false on a closed
  // connection or after 60 s).
  bool ReadUntil(std::string const& want, size_t from) {
    auto end = Clock::now() + std::chrono::seconds(60);
    while (got.find(want, from) == std::string::npos) {
      if (Clock::now() > end) return false;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) continue;
      char buf[65536];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
      // Keep the search short on long transfers.
      if (got.size() > want.size() + 1 && from + want.size() + 65536 < got.size())
        from = got.size() - want.size() - 65536;
    }
    return true;
  }
  int fd;
  std::string got;
};

std::string Prompt() { return std::to_string(zelplat::Identity().macid) + ">\x1a"; }

// Part 1: concurrent clients. Returns commands that failed or came back
// with a reply that was not their own.
void ConcurrentClients(unsigned short port, int clients, int commands) {
  std::string const prompt = Prompt();
  std::atomic<int> good{0};
  std::atomic<int> bad{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  std::vector<double> perClientMs(static_cast<size_t>(clients), 0);
  for (int k = 0; k < clients; ++k) {
    threads.emplace_back([&, k] {
      Client c(port);
      bool ok = c.fd >= 0 && c.ReadUntil(prompt, 0);
      ready++;
      while (!go.load()) std::this_thread::yield();
      if (!ok) {
        bad += commands;
        return;
      }
      auto t0 = Clock::now();
      for (int i = 0; i < commands; ++i) {
        std::string token = "client" + std::to_string(k) + "-cmd" + std::to_string(i);
        size_t mark = c.got.size();
        std::string expect = "btecho " + token + "\r\n" + token + ";\r\n$0\r\n" + prompt;
        if (!c.Send("btecho " + token + "\n") || !c.ReadUntil("$0\r\n" + prompt, mark) ||
            c.got.compare(mark, std::string::npos, expect) != 0) {
          bad++;
          continue;
        }
        good++;
      }
      perClientMs[static_cast<size_t>(k)] = Ms(Clock::now() - t0);
    });
  }
  while (ready.load() < clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto t0 = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  double total = Ms(Clock::now() - t0);
  double slowest = *std::max_element(perClientMs.begin(), perClientMs.end());
  printf("Figure 1: %d concurrent telnet clients x %d commands\n", clients, commands);
  printf("   replies correct: %d of %d, lost or mixed up: %d\n", good.load(), clients * commands, bad.load());
  printf("   wall time %.1f ms, %.0f commands/s in all, slowest client %.1f ms (%.2f ms per command)\n",
         total, 1000.0 * clients * commands / total, slowest, slowest / commands);
}

// 1 MB of command output through the shell, the pseudo-terminal and the relay.
double TelnetTransfer(unsigned short port, size_t bytes) {
  std::string const prompt = Prompt();
  Client c(port);
  if (c.fd < 0 || !c.ReadUntil(prompt, 0)) return -1;
  size_t mark = c.got.size();
  auto t0 = Clock::now();
  c.Send("btbulk " + std::to_string(bytes) + "\n");
  if (!c.ReadUntil("$0\r\n" + prompt, mark)) return -1;
  double ms = Ms(Clock::now() - t0);
  // The terminal adds a CR to every line.
  size_t payload = static_cast<size_t>(std::count(c.got.begin() + static_cast<long>(mark), c.got.end(), 'x'));
  if (payload != bytes - bytes / kLine) {
    printf("   telnet transfer: %zu payload bytes, expected %zu\n", payload, bytes - bytes / kLine);
    return -1;
  }
  return ms;
}

// The same bytes, in the same lines, over a plain TCP connection.
double PlainTransfer(size_t bytes) {
  int l = sockutil_listen_on(htonl(INADDR_LOOPBACK), 0);
  if (l < 0) return -1;
  uint16_t port = sockutil_port(l);
  std::thread server([&] {
    int s = accept(l, nullptr, nullptr);
    if (s < 0) return;
    char b = 0;
    if (recv(s, &b, 1, 0) == 1) {
      char line[kLine];
      memset(line, 'x', kLine - 1);
      line[kLine - 1] = '\n';
      for (size_t sent = 0; sent < bytes; sent += kLine)
        if (send(s, line, std::min(kLine, bytes - sent), MSG_NOSIGNAL) < 0) break;
    }
    close(s);
  });
  int c = sockutil_connect(htonl(INADDR_LOOPBACK), port);
  double ms = -1;
  if (c >= 0) {
    auto t0 = Clock::now();
    send(c, "g", 1, MSG_NOSIGNAL);
    size_t got = 0;
    char buf[65536];
    ssize_t n;
    while (got < bytes && (n = recv(c, buf, sizeof buf, 0)) > 0) got += static_cast<size_t>(n);
    if (got == bytes) ms = Ms(Clock::now() - t0);
    close(c);
  }
  server.join();
  close(l);
  return ms;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int clients = argc > 1 ? atoi(argv[1]) : 16;
  int commands = argc > 2 ? atoi(argv[2]) : 100;
  if (clients < 1) clients = 1;
  if (commands < 1) commands = 1;
  static EchoCmd echo;
  static BulkCmd bulk;

  TelnetSettings s;
  s.address = htonl(INADDR_LOOPBACK);
  s.port = 0;
  AdmCmdServ server(10, s);
  if (!server.WaitListening(20000)) {
    printf("telnet server did not start\n");
    return 1;
  }
  unsigned short port = server.BoundPort();

  ConcurrentClients(port, clients, commands);

  size_t const bytes = 1 << 20;
  std::vector<double> telnet, plain;
  for (int i = 0; i < 5; ++i) {
    telnet.push_back(TelnetTransfer(port, bytes));
    plain.push_back(PlainTransfer(bytes));
  }
  if (*std::min_element(telnet.begin(), telnet.end()) < 0 || *std::min_element(plain.begin(), plain.end()) < 0) {
    printf("Figure 2: 1 MB transfer failed\n");
    return 1;
  }
  double t = Median(telnet), p = Median(plain);
  printf("Figure 2: 1 MB of command output (median of 5)\n");
  printf("   telnet session: %.1f ms (%.1f MB/s); plain TCP on loopback: %.2f ms (%.1f MB/s); ratio %.1f\n", t,
         1000.0 / t, p, 1000.0 / p, t / p);
  return 0;
}
