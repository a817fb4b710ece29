// The cycle under load on one CPU: the real zelapp-mirt with its real-time
// priorities, and in the same run a bare loop that sleeps to absolute 16 ms
// grid points at the regulator's priority (40, SCHED_FIFO), both on the CPU
// the bench is pinned to, under the kernel's default real-time throttling.
//
// The load, all on loopback and the program's simulated CAN bus:
// - 400 variable devices chained by 399 connections; a subscriber
//   client subscribes 2,000 of their signals (258/5) and writes a
//   new set point (signal 3) to the head of the chain every 100 ms, so
//   that the values move through the chain and go out in the data
//   multicast, which a client on loopback counts;
// - 16 QAL clients polling signal reads (command 0), one request
//   outstanding each, a new one at once after each reply (200 ms wait);
// - a DeviceNet peer (tests/support/dnpeer.py) reading an identity
//   attribute over an explicit connection in a loop;
// - one telnet session listing the devices ("zel ld") in a loop.
// The program and the bare loop run on the bench's CPUs (taskset), the
// peers on all the others, as peers are other machines.
// After a warm-up the program's task statistics are cleared and the run
// measures for the given seconds. Printed: lost cycles of the regulator
// ("zel task") and of the bare loop, the bare loop's worst lateness, the
// worst time of the connections pass, what the QAL server shed ("ipwd"),
// the clients' answered / refused / unanswered requests, the data
// telegrams and values of the multicast group, and the CPU
// share of the program's busiest threads.
//
//   unshare -n sh -c 'ip link set lo up && ip link set lo multicast on &&
//     taskset -c 7 build/dev/bench/bench_rtload build/dev/zelapp-mirt tests/support 600'
// Settings passed on to the program: ZEL_QAL_CPU_SHARE.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_qal.h"

namespace {

using bench::Bytes;
using bench::NowUs;
using bench::QalSocket;
using bench::ReadFile;
using bench::Real;
using bench::Text;

constexpr int kDevices = 400;
constexpr int kSignals = 8;
constexpr int kSubscriptions = 2000;
constexpr int kPollers = 16;
constexpr uint16_t kQalPort = 12466;
constexpr uint16_t kTelnetPort = 12467;
constexpr int kWarmupS = 5;
constexpr int64_t kPeriodUs = 16000;
constexpr uint8_t kSetPoint = 3;   // a variable device's set point
constexpr uint16_t kMcastPort = 12277;
constexpr uint32_t kMcastGroup = 0xE9FD4D58u;   // 233.253.77.88

std::atomic<bool> gStop{false};
// The bare 16 ms loop beside the programs.
bench::BareLoop gBare(gStop, kPeriodUs);
std::string gWork;
// The CPUs of the peers: every CPU but the program's (the bench's own
// affinity), as the peers are other machines; the program's when it has
// all of them.
cpu_set_t gPeerCpus;

void ToPeerCpus() { sched_setaffinity(0, sizeof gPeerCpus, &gPeerCpus); }

void WriteFile(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) return;
  fputs(text.c_str(), f);
  fclose(f);
}

Bytes ReadRequest(int device) {
  Bytes b{0, 0};   // command 0, sub 0: read
  Text(b, "V" + std::to_string(device));
  b.push_back(kSetPoint);
  return b;
}

// ---------------------------------------------------------------- load

bench::PollStats gPoll;

// 16 clients, one request outstanding each.
void Pollers() {
  struct Client {
    QalSocket sock{0x7F000001u, kQalPort};
    uint8_t txid = 0;
    int64_t sentAt = 0;
  };
  ToPeerCpus();
  std::vector<Client> clients(kPollers);
  unsigned next = 0;
  auto send = [&](Client& c) {
    c.txid = static_cast<uint8_t>(c.txid % 31 + 1);
    c.sentAt = NowUs();
    c.sock.Send(c.txid, ReadRequest(static_cast<int>(next++ % kDevices)));
  };
  for (Client& c : clients) send(c);
  std::vector<pollfd> fds(kPollers);
  while (!gStop.load()) {
    for (int i = 0; i < kPollers; ++i) fds[i] = pollfd{clients[i].sock.Fd(), POLLIN, 0};
    poll(fds.data(), fds.size(), 20);
    int64_t const now = NowUs();
    for (int i = 0; i < kPollers; ++i) {
      Client& c = clients[i];
      uint8_t buf[2100];
      ssize_t n;
      bool done = false;
      while ((n = recv(c.sock.Fd(), buf, sizeof buf, 0)) > 0)
        if (n > 2 && (buf[0] & 0x1F) == c.txid && !done) {
          done = true;
          ((buf[0] & 0x80) != 0 ? gPoll.refused : gPoll.answered).fetch_add(1);
        }
      if (!done && now - c.sentAt > 200000) {
        gPoll.unanswered.fetch_add(1);
        done = true;
      }
      if (done) send(c);
    }
  }
}

// Subscribes every signal, then keeps the client alive and moves the head
// of the chain every 100 ms. Sets subscribed.
void Subscriber(std::atomic<int>& subscribed) {
  ToPeerCpus();
  QalSocket s(0x7F000001u, kQalPort);
  uint8_t txid = 0;
  int ok = 0;
  for (int d = 0; d < kDevices && ok < kSubscriptions; ++d) {
    Bytes find{0xFF, 3, 4};
    Text(find, "V" + std::to_string(d));
    find.push_back(0x08);
    txid = static_cast<uint8_t>(txid % 31 + 1);
    Bytes r = s.Call(txid, find, 2000);
    size_t const z = r.size() > 1 ? std::string(r.begin() + 1, r.end()).find('\0') : std::string::npos;
    if (r.empty() || (r[0] & 0x80) != 0 || z == std::string::npos || r.size() < z + 4) continue;
    unsigned const handle = (r[z + 2] << 8 | r[z + 3]) & ~31u;
    for (int sig = 1; sig <= kSignals && ok < kSubscriptions; ++sig) {
      Bytes sub{0xFF, 3, 5, static_cast<uint8_t>(handle >> 8), static_cast<uint8_t>(handle),
                static_cast<uint8_t>(0x80 | sig)};
      txid = static_cast<uint8_t>(txid % 31 + 1);
      Bytes a = s.Call(txid, sub, 2000);
      if (!a.empty() && (a[0] & 0x80) == 0) ++ok;
    }
  }
  subscribed = ok;
  double v = 0;
  while (!gStop.load()) {
    v = v < 100 ? v + 1 : 0;
    Bytes w{0, 1};
    Text(w, "V0");
    w.push_back(kSetPoint);
    Real(w, v);
    s.Send(0x80, w);   // no reply wanted; also the client's keep-alive
    s.Drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Data telegrams (kind 0) and their values on the multicast group, as a
// client on loopback sees them.
std::atomic<uint64_t> gMcastTelegrams{0}, gMcastValues{0};

void McastCounter() {
  ToPeerCpus();
  int const fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kMcastPort);
  ip_mreq m{};
  m.imr_multiaddr.s_addr = htonl(kMcastGroup);
  m.imr_interface.s_addr = htonl(0x7F000001u);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
    perror("multicast group");
    close(fd);
    return;
  }
  while (!gStop.load()) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) != 1) continue;
    uint8_t buf[2100];
    ssize_t const n = recv(fd, buf, sizeof buf, 0);
    if (n <= 3 || buf[0] != 0) continue;
    // Entries "wwr" up to the counter: handle, time, tagged value.
    uint64_t values = 0;
    for (ssize_t i = 1; i + 4 < n - 2;) {
      unsigned const tag = buf[i + 4] >> 4;
      i += 4 + (tag == 6 ? 9 : tag == 4 || tag == 5 ? 5 : tag + 1);
      ++values;
    }
    gMcastTelegrams.fetch_add(1);
    gMcastValues.fetch_add(values);
  }
  close(fd);
}

std::atomic<uint64_t> gListings{0};

// One telnet session listing the devices in a loop.
void Telnet() {
  ToPeerCpus();
  while (!gStop.load()) {
    int const fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000001u);
    a.sin_port = htons(kTelnetPort);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    // Each prompt ends with SUB; a command is sent after each.
    char buf[8192];
    bool ok = true;
    while (ok && !gStop.load()) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 500) != 1) continue;
      ssize_t const n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        ok = false;
        break;
      }
      if (memchr(buf, 26, static_cast<size_t>(n)) != nullptr) {
        static const char cmd[] = "zel ld\n";
        if (send(fd, cmd, sizeof cmd - 1, MSG_NOSIGNAL) < 0) ok = false;
        gListings.fetch_add(1);
      }
    }
    close(fd);
  }
}

// ---------------------------------------------------------------- the bare loop

// ---------------------------------------------------------------- the program

pid_t gProgram = -1, gPeer = -1;
int gConsole = -1;

void Console(const char* line) {
  std::string s = std::string(line) + "\n";
  if (write(gConsole, s.data(), s.size()) < 0) perror("console");
}

bool WaitText(const std::string& file, const std::string& text, size_t from, int seconds) {
  for (int i = 0; i < seconds * 10; ++i) {
    std::string const s = ReadFile(file);
    if (s.size() > from && s.find(text, from) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in,
            const std::string& out, bool peer = false) {
  pid_t const pid = fork();
  if (pid != 0) return pid;
  if (peer) ToPeerCpus();
  if (chdir(gWork.c_str()) != 0) _exit(127);
  for (const std::string& e : env) putenv(strdup(e.c_str()));
  if (in >= 0) dup2(in, 0);
  int const o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(o, 1);
  dup2(o, 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

// Thread name -> CPU time in clock ticks, of the program's threads.
std::map<std::string, uint64_t> ThreadTimes() {
  std::map<std::string, uint64_t> m;
  std::string const dir = "/proc/" + std::to_string(gProgram) + "/task";
  FILE* ls = popen(("ls " + dir).c_str(), "r");
  if (ls == nullptr) return m;
  char tid[32];
  while (fscanf(ls, "%31s", tid) == 1) {
    std::string const s = ReadFile(dir + "/" + tid + "/stat");
    size_t const l = s.find('('), r = s.rfind(')');
    if (l == std::string::npos || r == std::string::npos) continue;
    std::string const name = s.substr(l + 1, r - l - 1);
    unsigned long long ut = 0, st = 0;
    // Fields after the name: state is 3rd; utime and stime are 14th, 15th.
    if (sscanf(s.c_str() + r + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) == 2)
      m[name] += ut + st;
  }
  pclose(ls);
  return m;
}

std::string After(const std::string& text, size_t from, const std::string& heading, const std::string& key) {
  size_t const h = text.find(heading, from);
  if (h == std::string::npos) return "?";
  size_t const k = text.find(key, h);
  if (k == std::string::npos) return "?";
  size_t const e = text.find('\n', k);
  return text.substr(k + key.size(), e - k - key.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s <zelapp-mirt> <tests/support folder> [seconds]\n", argv[0]);
    return 2;
  }
  char abs[PATH_MAX];
  std::string const mirt = realpath(argv[1], abs) != nullptr ? abs : argv[1];
  std::string const support = realpath(argv[2], abs) != nullptr ? abs : argv[2];
  int const seconds = argc > 3 ? atoi(argv[3]) : 600;
  char tmpl[] = "/tmp/zel-rtload.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  gWork = tmpl;
  signal(SIGPIPE, SIG_IGN);
  cpu_set_t own;
  CPU_ZERO(&own);
  sched_getaffinity(0, sizeof own, &own);
  CPU_ZERO(&gPeerCpus);
  long const cpus = sysconf(_SC_NPROCESSORS_ONLN);
  for (long c = 0; c < cpus && c < CPU_SETSIZE; ++c)
    if (!CPU_ISSET(c, &own)) CPU_SET(c, &gPeerCpus);
  if (CPU_COUNT(&gPeerCpus) == 0) gPeerCpus = own;

  std::string cfg = "ZEL:CFG_2.0::\n";
  for (int d = 0; d < kDevices; ++d) cfg += "VARIABLEDEVICE:\n-name \"V" + std::to_string(d) + "\"\n";
  for (int d = 0; d + 1 < kDevices; ++d)
    cfg += "CONNECTION:\n-from \"V" + std::to_string(d) + ":SetPoint\" -to \"V" + std::to_string(d + 1) +
           ":SetPoint\"\n";
  cfg += "CFG_END\n";
  WriteFile(gWork + "/zel.cfg", cfg);
  WriteFile(gWork + "/autoexec.bat", "cfg load zel.cfg\nstartqalserver\n");
  mkdir((gWork + "/bus").c_str(), 0755);

  int pipeFds[2];
  if (pipe(pipeFds) != 0) return 1;
  std::vector<std::string> env = {"ZEL_NO_RT=0",
                                  "ZEL_QAL_PORT=" + std::to_string(kQalPort),
                                  "ZEL_TELNET_PORT=" + std::to_string(kTelnetPort),
                                  "ZEL_SIM_CANBUS_DIR=" + gWork + "/bus",
                                  "ZEL_SIM_MACID=5",
                                  "ZEL_SIM_RECORD=" + gWork + "/mirt.rec",
                                  "ZEL_SIM_LED_FILE=" + gWork + "/leds"};
  std::string const out = gWork + "/mirt.out";
  gProgram = Spawn({mirt}, env, pipeFds[0], out);
  close(pipeFds[0]);
  gConsole = pipeFds[1];
  if (!WaitText(out, "Init User Shell", 0, 60)) {
    fprintf(stderr, "no console shell; see %s\n", out.c_str());
    kill(gProgram, SIGKILL);
    return 1;
  }

  std::atomic<int> subscribed{-1};
  std::thread subscriber(Subscriber, std::ref(subscribed));
  while (subscribed.load() < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));

  std::string const peerScript =
      "import os, sys, time\n"
      "sys.path.insert(0, sys.argv[1])\n"
      "import dnpeer as dn\n"
      "from dnnode import wait_online\n"
      "peer = dn.Peer(os.path.join(sys.argv[2], 'can0'), 10)\n"
      "peer.check_mac()\n"
      "wait_online(peer, 5, 30)\n"
      "c = peer.open(5, group=3)\n"
      "n = 0\n"
      "while True:\n"
      "    try:\n"
      "        c.get_attribute(1, 1, 7)\n"
      "        n += 1\n"
      "    except Exception as e:\n"
      "        print('peer: %s' % e, flush=True)\n"
      "        time.sleep(0.5)\n"
      "    if n % 500 == 0:\n"
      "        print('peer reads %d' % n, flush=True)\n";
  WriteFile(gWork + "/peer.py", peerScript);
  gPeer = Spawn({"python3", "-B", gWork + "/peer.py", support, gWork + "/bus"}, {}, -1, gWork + "/peer.out", true);

  std::thread pollers(Pollers);
  std::thread telnet(Telnet);
  std::thread mcast(McastCounter);
  gBare.Start();

  std::this_thread::sleep_for(std::chrono::seconds(kWarmupS));
  size_t const mark = ReadFile(out).size();
  Console("zel task clear");
  WaitText(out, "statistics cleared", mark, 10);
  gPoll.Clear();
  uint64_t const listings0 = gListings.load();
  uint64_t const telegrams0 = gMcastTelegrams.load(), values0 = gMcastValues.load();
  auto const times0 = ThreadTimes();
  int64_t const t0 = NowUs();
  gBare.measure = true;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  gBare.measure = false;
  int64_t const t1 = NowUs();
  auto const times1 = ThreadTimes();
  uint64_t const listings = gListings.load() - listings0;
  uint64_t const telegrams = gMcastTelegrams.load() - telegrams0, values = gMcastValues.load() - values0;
  bench::PollStats const& p = gPoll;
  uint64_t const answered = p.answered, refused = p.refused, unanswered = p.unanswered;
  size_t const mark2 = ReadFile(out).size();
  Console("zel task");
  Console("ipwd");
  WaitText(out, " jobs queued", mark2, 20);
  gStop = true;
  kill(gPeer, SIGKILL);
  pollers.join();
  telnet.join();
  mcast.join();
  subscriber.join();
  gBare.Join();
  std::string const text = ReadFile(out);
  kill(gProgram, SIGKILL);
  waitpid(gProgram, nullptr, 0);
  waitpid(gPeer, nullptr, 0);

  double const wall = static_cast<double>(t1 - t0) / 1e6;
  long const hz = sysconf(_SC_CLK_TCK);
  std::string share = getenv("ZEL_QAL_CPU_SHARE") != nullptr ? getenv("ZEL_QAL_CPU_SHARE") : "default";
  FILE* rt = fopen("/proc/sys/kernel/sched_rt_runtime_us", "r");
  long rtRuntime = -1;
  if (rt != nullptr) {
    if (fscanf(rt, "%ld", &rtRuntime) != 1) rtRuntime = -1;
    fclose(rt);
  }
  printf("Load on one CPU for %.0f s (sched_rt_runtime_us %ld, QAL cpu share %s; bare loop real-time: %s):\n"
         "  %d subscribed signals of %d variable devices, %d polling QAL clients, a DeviceNet peer,\n"
         "  a telnet session listing devices\n",
         wall, rtRuntime, share.c_str(), gBare.realTime ? "yes" : "NO", subscribed.load(), kDevices, kPollers);
  printf("  regulator (\"Zel Regulator\", 16 ms): loops missed:%s, worst loop time:%s\n",
         After(text, mark2, "Zel Regulator:", "- loops missed    :").c_str(),
         After(text, mark2, "Zel Regulator:", "- worst loop time :").c_str());
  printf("  bare absolute-sleep loop (16 ms, SCHED_FIFO 40): lost cycles: %lld of %lld, worst lateness %.2f ms\n",
         static_cast<long long>(gBare.lost.load()), static_cast<long long>(gBare.lost.load() + gBare.cycles.load()),
         static_cast<double>(gBare.worstLateUs.load()) / 1000.0);
  printf("  connections pass (\"Zel Connections\", 16 ms): worst loop time:%s\n",
         After(text, mark2, "Zel Connections:", "- worst loop time :").c_str());
  printf("  QAL server shed: requests refused:%s, datagrams dropped:%s, discarded:%s, share exceeded:%s\n",
         After(text, mark2, "** load shedding", " requests refused  :").c_str(),
         After(text, mark2, "** load shedding", " datagrams dropped :").c_str(),
         After(text, mark2, "** load shedding", " datagrams discarded:").c_str(),
         After(text, mark2, "** load shedding", " share exceeded    :").c_str());
  printf("  polling clients: %.0f answered/s, %.1f refused/s, %.1f unanswered/s; telnet listings %.1f/s\n",
         static_cast<double>(answered) / wall, static_cast<double>(refused) / wall,
         static_cast<double>(unanswered) / wall, static_cast<double>(listings) / wall);
  printf("  data multicast on loopback: %.1f telegrams/s, %.0f values/s (%.1f a cycle)\n",
         static_cast<double>(telegrams) / wall, static_cast<double>(values) / wall,
         static_cast<double>(values) / wall * kPeriodUs / 1e6);
  printf("  CPU of the program's threads (%% of the CPU):");
  for (const auto& [name, ticks] : times1) {
    auto const it = times0.find(name);
    double const used = static_cast<double>(ticks - (it != times0.end() ? it->second : 0)) / static_cast<double>(hz);
    if (used / wall >= 0.005) printf(" %s %.1f;", name.c_str(), 100.0 * used / wall);
  }
  printf("\n");
  std::string const peerOut = ReadFile(gWork + "/peer.out");
  size_t const last = peerOut.rfind("peer reads ");
  printf("  DeviceNet peer: %s\n",
         last != std::string::npos ? peerOut.substr(last, peerOut.find('\n', last) - last).c_str() : "no reads");
  if (getenv("ZEL_BENCH_KEEP") == nullptr) {
    std::string const rm = "rm -rf " + gWork;
    if (system(rm.c_str()) != 0) perror("rm");
  } else {
    printf("  work directory kept: %s\n", gWork.c_str());
  }
  return 0;
}
