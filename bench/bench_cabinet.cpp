// The whole cabinet under load on the bench's CPUs: demo/cabinet.sh (the
// nodes of demo/cabinet.nodes with their DeviceNet shares mounted and the
// field devices on the buses) with a configuration of many variable devices
// per node (ZEL_CABINET_DEVICES, 20,000 in all by default), every node under
// its real-time priorities, and in the same run a bare loop that sleeps to
// absolute 16 ms grid points at the regulator's priority (40, SCHED_FIFO) on
// the same CPUs.
//
// The load, inside the cabinet's network namespace:
// - 16 QAL clients polling signal reads (command 0) of the nodes' devices,
//   spread over the nodes' own servers, one request outstanding each, a new
//   one at once after each reply (200 ms wait);
// - a subscriber client per node that subscribes the signals (up to 8) of
//   25 of its devices (258/5) and writes the set point of one of them every 100 ms,
//   so that the data multicast carries values, which a client joined to
//   the group counts per node.
// The bench's clients run on every CPU but the bench's own, as they are
// other machines; the cabinet runs on the bench's CPUs (taskset).
// After a warm-up every node's task statistics are cleared ("zel task
// clear" over telnet) and the run measures for the given seconds. Printed
// per node: the devices it has ("zel ld"), the regulator's lost cycles and
// worst loop time ("zel task"), its CPU share and its busiest threads (from
// /proc), the data values per second it multicast; for the bare loop its
// lost cycles, lateness p50, p99 and worst.
//
// As root (the cabinet's mounts are real FUSE mounts):
//   taskset -c 6,7 build/dev/bench/bench_cabinet demo/cabinet.sh
//     build/dev/src/ZelApp/zelapp-mirt build/dev/src/ZelApp/zelapp-nalb 600
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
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

constexpr int kPollers = 16;
constexpr int kSubscribedDevices = 25;
constexpr int kSignals = 8;
constexpr uint16_t kQalPort = 12288;
constexpr uint16_t kTelnetPort = 23;
constexpr int kWarmupS = 10;
constexpr int64_t kPeriodUs = 16000;
constexpr uint8_t kSetPoint = 3;   // a variable device's set point
constexpr uint16_t kMcastPort = 12277;
constexpr uint32_t kMcastGroup = 0xE9FD4D58u;   // 233.253.77.88

struct Node {
  int mac = 0;
  std::string program;
  int boardType = 0;
  std::string what;
  pid_t pid = -1;
  int devices = 0;
};

std::atomic<bool> gStop{false};
// The bare 16 ms loop beside the programs.
bench::BareLoop gBare(gStop, kPeriodUs);
std::vector<Node> gNodes;
cpu_set_t gClientCpus;

void ToClientCpus() { sched_setaffinity(0, sizeof gClientCpus, &gClientCpus); }

uint32_t NodeAddress(int mac) { return 0x7F000000u | static_cast<uint32_t>(mac); }

// Device k of node mac: "Cab<mac>" for 0, else "Cab<mac>_<k>" (as
// demo/cabinet.sh names them).
std::string DeviceName(int mac, int k) {
  return "Cab" + std::to_string(mac) + (k == 0 ? "" : "_" + std::to_string(k));
}

// ---------------------------------------------------------------- load

bench::PollStats gPoll;

// kPollers clients over the nodes' servers, one request outstanding each.
void Pollers() {
  struct Client {
    explicit Client(int m) : mac(m), sock(NodeAddress(m), kQalPort) {}
    int mac;
    QalSocket sock;
    uint8_t txid = 0;
    int64_t sentAt = 0;
    unsigned next = 0;
  };
  ToClientCpus();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kPollers; ++i) clients.push_back(std::make_unique<Client>(gNodes[i % gNodes.size()].mac));
  auto send = [](Client& c) {
    c.txid = static_cast<uint8_t>(c.txid % 31 + 1);
    c.sentAt = NowUs();
    int const devices = std::max(1, gNodes[0].devices);
    Bytes b{0, 0};   // command 0, sub 0: read
    Text(b, DeviceName(c.mac, static_cast<int>(c.next++ % static_cast<unsigned>(devices))));
    b.push_back(kSetPoint);
    c.sock.Send(c.txid, b);
  };
  for (auto& c : clients) send(*c);
  std::vector<pollfd> fds(kPollers);
  while (!gStop.load()) {
    for (int i = 0; i < kPollers; ++i) fds[i] = pollfd{clients[i]->sock.Fd(), POLLIN, 0};
    poll(fds.data(), fds.size(), 20);
    int64_t const now = NowUs();
    for (auto& cp : clients) {
      Client& c = *cp;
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

// Subscribes kSignals signals of kSubscribedDevices devices of node mac,
// then keeps the client alive and moves the first one's set point every
// 100 ms. Adds the subscriptions made to subscribed, then one to ready.
void Subscriber(int mac, std::atomic<int>& subscribed, std::atomic<int>& ready) {
  ToClientCpus();
  QalSocket s(NodeAddress(mac), kQalPort);
  uint8_t txid = 0;
  int ok = 0;
  for (int d = 0; d < kSubscribedDevices; ++d) {
    Bytes find{0xFF, 3, 4};
    Text(find, DeviceName(mac, d));
    find.push_back(0x08);
    txid = static_cast<uint8_t>(txid % 31 + 1);
    Bytes r = s.Call(txid, find, 2000);
    size_t const z = r.size() > 1 ? std::string(r.begin() + 1, r.end()).find('\0') : std::string::npos;
    if (r.empty() || (r[0] & 0x80) != 0 || z == std::string::npos || r.size() < z + 4) continue;
    unsigned const handle = (r[z + 2] << 8 | r[z + 3]) & ~31u;
    for (int sig = 1; sig <= kSignals; ++sig) {
      Bytes sub{0xFF, 3, 5, static_cast<uint8_t>(handle >> 8), static_cast<uint8_t>(handle),
                static_cast<uint8_t>(0x80 | sig)};
      txid = static_cast<uint8_t>(txid % 31 + 1);
      Bytes a = s.Call(txid, sub, 2000);
      if (!a.empty() && (a[0] & 0x80) == 0) ++ok;
    }
  }
  subscribed.fetch_add(ok);
  ready.fetch_add(1);
  double v = 0;
  while (!gStop.load()) {
    v = v < 100 ? v + 1 : 0;
    Bytes w{0, 1};
    Text(w, DeviceName(mac, 0));
    w.push_back(kSetPoint);
    Real(w, v);
    s.Send(0x80, w);   // no reply wanted; also the client's keep-alive
    s.Drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Data telegrams (kind 0) and their values on the multicast group, per
// sending node (its address's last byte).
std::array<std::atomic<uint64_t>, 256> gMcastTelegrams{}, gMcastValues{};

void McastCounter() {
  ToClientCpus();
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
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t const n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 3 || buf[0] != 0) continue;
    uint64_t values = 0;
    for (ssize_t i = 1; i + 4 < n - 2;) {
      unsigned const tag = buf[i + 4] >> 4;
      i += 4 + (tag == 6 ? 9 : tag == 4 || tag == 5 ? 5 : tag + 1);
      ++values;
    }
    unsigned const node = ntohl(from.sin_addr.s_addr) & 0xFF;
    gMcastTelegrams[node].fetch_add(1);
    gMcastValues[node].fetch_add(values);
  }
  close(fd);
}

// The output of one shell line on node mac's telnet server (up to its next
// prompt, which ends with SUB); empty when the node did not answer.
std::string TelnetLine(int mac, const std::string& line) {
  int const fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(NodeAddress(mac));
  a.sin_port = htons(kTelnetPort);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return out;
  }
  int prompts = 0;
  int64_t const until = NowUs() + 30000000;
  while (prompts < 2 && NowUs() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 500) != 1) continue;
    char buf[8192];
    ssize_t const n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (prompts == 1) out.append(buf, static_cast<size_t>(n));
    if (memchr(buf, 26, static_cast<size_t>(n)) != nullptr && ++prompts == 1) {
      std::string const cmd = line + "\n";
      if (send(fd, cmd.data(), cmd.size(), MSG_NOSIGNAL) < 0) break;
    }
  }
  close(fd);
  return out;
}

std::string After(const std::string& text, const std::string& heading, const std::string& key) {
  size_t const h = text.find(heading);
  if (h == std::string::npos) return "?";
  size_t const k = text.find(key, h);
  if (k == std::string::npos) return "?";
  size_t const e = text.find('\n', k);
  std::string v = text.substr(k + key.size(), e - k - key.size());
  v.erase(0, v.find_first_not_of(' '));
  return v;
}

// ---------------------------------------------------------------- the bare loop

// ---------------------------------------------------------------- the cabinet

// CPU time in clock ticks of a process or thread (its stat file), and its
// name.
uint64_t StatTicks(const std::string& stat, std::string* name = nullptr) {
  std::string const s = ReadFile(stat);
  size_t const l = s.find('('), r = s.rfind(')');
  if (l == std::string::npos || r == std::string::npos) return 0;
  if (name != nullptr) *name = s.substr(l + 1, r - l - 1);
  unsigned long long ut = 0, st = 0;
  if (sscanf(s.c_str() + r + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) != 2) return 0;
  return ut + st;
}

// Thread name -> CPU ticks, of one process's threads.
std::map<std::string, uint64_t> ThreadTimes(pid_t pid) {
  std::map<std::string, uint64_t> m;
  std::string const dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return m;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string name;
    uint64_t const t = StatTicks(dir + "/" + e->d_name + "/stat", &name);
    m[name] += t;
  }
  closedir(d);
  return m;
}

// The process that runs exe with the record file record (each node of the
// cabinet has its own; its working directory changes at the start-up).
pid_t FindProcess(const std::string& record, const std::string& exe) {
  DIR* d = opendir("/proc");
  if (d == nullptr) return -1;
  pid_t found = -1;
  std::string const want = "ZEL_SIM_RECORD=" + record;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    char prog[PATH_MAX];
    std::string const p = std::string("/proc/") + e->d_name;
    ssize_t const x = readlink((p + "/exe").c_str(), prog, sizeof prog - 1);
    if (x <= 0) continue;
    prog[x] = 0;
    if (exe != prog) continue;
    std::string const env = ReadFile(p + "/environ");
    for (size_t i = 0; i < env.size(); i = env.find('\0', i) + 1) {
      if (env.compare(i, want.size() + 1, want + '\0') == 0 || env.compare(i, std::string::npos, want) == 0) {
        found = static_cast<pid_t>(atoi(e->d_name));
        break;
      }
      if (env.find('\0', i) == std::string::npos) break;
    }
    if (found > 0) break;
  }
  closedir(d);
  return found;
}

bool ReadNodes(const std::string& table) {
  FILE* f = fopen(table.c_str(), "r");
  if (f == nullptr) return false;
  char line[512];
  while (fgets(line, sizeof line, f) != nullptr) {
    Node n;
    char prog[32];
    int used = 0;
    if (line[0] == '#' || sscanf(line, "%d %31s %d %n", &n.mac, prog, &n.boardType, &used) < 3) continue;
    n.program = prog;
    n.what = line + used;
    while (!n.what.empty() && (n.what.back() == '\n' || n.what.back() == ' ')) n.what.pop_back();
    gNodes.push_back(n);
  }
  fclose(f);
  return !gNodes.empty();
}

std::string Dir(const std::string& path) {
  size_t const s = path.rfind('/');
  return s == std::string::npos ? "." : path.substr(0, s);
}

std::string Abs(const char* path) {
  char abs[PATH_MAX];
  return realpath(path, abs) != nullptr ? abs : path;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s <demo/cabinet.sh> <zelapp-mirt> <zelapp-nalb> [seconds] [devices]\n", argv[0]);
    return 2;
  }
  std::string const script = Abs(argv[1]), mirt = Abs(argv[2]), nalb = Abs(argv[3]);
  int const seconds = argc > 4 ? atoi(argv[4]) : 600;
  int const devices = argc > 5 ? atoi(argv[5]) : 20000;
  if (!ReadNodes(Dir(script) + "/cabinet.nodes")) {
    fprintf(stderr, "no node table beside %s\n", script.c_str());
    return 2;
  }
  for (Node& n : gNodes) n.devices = devices / static_cast<int>(gNodes.size());
  std::string const cab = Dir(Dir(script)) + "/build/run/cabinet";
  signal(SIGPIPE, SIG_IGN);
  cpu_set_t own;
  CPU_ZERO(&own);
  sched_getaffinity(0, sizeof own, &own);
  CPU_ZERO(&gClientCpus);
  long const cpus = sysconf(_SC_NPROCESSORS_ONLN);
  for (long c = 0; c < cpus && c < CPU_SETSIZE; ++c)
    if (!CPU_ISSET(c, &own)) CPU_SET(c, &gClientCpus);
  if (CPU_COUNT(&gClientCpus) == 0) gClientCpus = own;

  // The cabinet as a user starts it, node 5's console on a pipe of ours.
  char tmpl[] = "/tmp/zel-cabbench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::string const work = tmpl;
  std::string const out = work + "/cabinet.out";
  int console[2];
  if (pipe(console) != 0) return 1;
  pid_t const cabinet = fork();
  if (cabinet == 0) {
    dup2(console[0], 0);
    close(console[1]);
    int const o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(o, 2);
    setenv("ZEL_CABINET_DEVICES", std::to_string(devices).c_str(), 1);
    unsetenv("ZEL_NO_RT");
    execlp("bash", "bash", script.c_str(), mirt.c_str(), nalb.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(console[0]);
  auto endCabinet = [&] {
    kill(cabinet, SIGTERM);
    for (int i = 0; i < 300 && waitpid(cabinet, nullptr, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(cabinet, SIGKILL);
    waitpid(cabinet, nullptr, 0);
  };
  // Its network namespace: the pid its nsenter lines name.
  pid_t target = -1;
  for (int i = 0; i < 6000 && target < 0; ++i) {
    std::string const s = ReadFile(out);
    size_t const k = s.find("--net telnet");
    size_t const t = s.rfind("--target ", k);
    if (k != std::string::npos && t != std::string::npos) target = atoi(s.c_str() + t + 9);
    else std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  int const ns = target > 0 ? open(("/proc/" + std::to_string(target) + "/ns/net").c_str(), O_RDONLY) : -1;
  if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
    fprintf(stderr, "the cabinet did not start; see %s\n", out.c_str());
    endCabinet();
    return 1;
  }
  close(ns);
  // Every node up with its configuration loaded.
  int64_t const started = NowUs();
  for (Node& n : gNodes) {
    std::string const file = n.mac == 5 ? out : cab + "/n" + std::to_string(n.mac) + ".out";
    while (ReadFile(file).find("Init User Shell") == std::string::npos && NowUs() - started < 900000000LL)
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    n.pid = FindProcess(cab + "/n" + std::to_string(n.mac) + ".rec", n.program == "nalb" ? nalb : mirt);
    if (n.pid < 0) {
      fprintf(stderr, "node %d is not running; see %s\n", n.mac, file.c_str());
      endCabinet();
      return 1;
    }
  }
  printf("cabinet up in %.0f s\n", static_cast<double>(NowUs() - started) / 1e6);
  fflush(stdout);

  std::atomic<int> subscribed{0}, ready{0};
  std::vector<std::thread> subscribers;
  for (const Node& n : gNodes) subscribers.emplace_back(Subscriber, n.mac, std::ref(subscribed), std::ref(ready));
  while (ready.load() < static_cast<int>(gNodes.size()))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::thread pollers(Pollers);
  std::thread mcast(McastCounter);
  gBare.Start();

  std::this_thread::sleep_for(std::chrono::seconds(kWarmupS));
  std::map<int, std::string> listed;
  for (const Node& n : gNodes) listed[n.mac] = TelnetLine(n.mac, "zel ld");
  for (const Node& n : gNodes) TelnetLine(n.mac, "zel task clear");
  gPoll.Clear();
  std::vector<uint64_t> telegrams0(256), values0(256);
  for (int i = 0; i < 256; ++i) telegrams0[i] = gMcastTelegrams[i].load(), values0[i] = gMcastValues[i].load();
  std::map<int, uint64_t> cpu0;
  std::map<int, std::map<std::string, uint64_t>> threads0;
  for (const Node& n : gNodes) {
    cpu0[n.mac] = StatTicks("/proc/" + std::to_string(n.pid) + "/stat");
    threads0[n.mac] = ThreadTimes(n.pid);
  }
  int64_t const t0 = NowUs();
  gBare.measure = true;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  gBare.measure = false;
  int64_t const t1 = NowUs();
  std::map<int, uint64_t> cpu1;
  std::map<int, std::map<std::string, uint64_t>> threads1;
  for (const Node& n : gNodes) {
    cpu1[n.mac] = StatTicks("/proc/" + std::to_string(n.pid) + "/stat");
    threads1[n.mac] = ThreadTimes(n.pid);
  }
  uint64_t const answered = gPoll.answered, refused = gPoll.refused, unanswered = gPoll.unanswered;
  std::map<int, std::string> tasks;
  for (const Node& n : gNodes) tasks[n.mac] = TelnetLine(n.mac, "zel task");
  gStop = true;
  pollers.join();
  mcast.join();
  for (std::thread& t : subscribers) t.join();
  gBare.Join();
  endCabinet();

  double const wall = static_cast<double>(t1 - t0) / 1e6;
  double const hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  long rtRuntime = -1;
  if (FILE* rt = fopen("/proc/sys/kernel/sched_rt_runtime_us", "r")) {
    if (fscanf(rt, "%ld", &rtRuntime) != 1) rtRuntime = -1;
    fclose(rt);
  }
  printf("The cabinet on %d CPUs for %.0f s (sched_rt_runtime_us %ld; bare loop real-time: %s):\n"
         "  %zu nodes, %d variable devices in all, %d subscribed signals, %d polling QAL clients,\n"
         "  DeviceNet shares mounted, field devices on the buses\n",
         CPU_COUNT(&own), wall, rtRuntime, gBare.realTime ? "yes" : "NO", gNodes.size(), devices,
         subscribed.load(), kPollers);
  printf("  %-4s %-5s %-5s %-8s %-13s %-15s %-9s %-9s %s\n", "node", "prog", "board", "devices", "regulator",
         "worst loop", "CPU %", "data/s", "busiest threads (% of a CPU)");
  for (const Node& n : gNodes) {
    std::string const& t = tasks[n.mac];
    double const share = 100.0 * static_cast<double>(cpu1[n.mac] - cpu0[n.mac]) / hz / wall;
    std::vector<std::pair<double, std::string>> busy;
    for (const auto& [name, ticks] : threads1[n.mac]) {
      auto const it = threads0[n.mac].find(name);
      double const used = static_cast<double>(ticks - (it != threads0[n.mac].end() ? it->second : 0)) / hz / wall;
      busy.emplace_back(100.0 * used, name);
    }
    std::sort(busy.rbegin(), busy.rend());
    std::string top;
    for (size_t i = 0; i < busy.size() && i < 3 && busy[i].first >= 0.05; ++i) {
      char b[96];
      snprintf(b, sizeof b, "%s%s %.1f", top.empty() ? "" : "; ", busy[i].second.c_str(), busy[i].first);
      top += b;
    }
    size_t const total = listed[n.mac].find("totally:");
    std::string const made = total == std::string::npos ? "?" : After(listed[n.mac], "totally:", "totally:");
    char lost[32];
    snprintf(lost, sizeof lost, "lost %s", After(t, "Zel Regulator:", "- loops missed    :").c_str());
    printf("  %-4d %-5s %-5d %-8s %-13s %-15s %-9.1f %-9.1f %s\n", n.mac, n.program.c_str(), n.boardType,
           made.c_str(), lost, After(t, "Zel Regulator:", "- worst loop time :").c_str(), share,
           static_cast<double>(gMcastValues[n.mac].load() - values0[n.mac]) / wall, top.c_str());
  }
  printf("  bare absolute-sleep loop (16 ms, SCHED_FIFO 40): lost cycles %lld of %lld, lateness p50 %.2f ms, "
         "p99 %.2f ms, worst %.2f ms\n",
         static_cast<long long>(gBare.lost.load()), static_cast<long long>(gBare.lost.load() + gBare.cycles.load()),
         gBare.PercentileMs(0.5), gBare.PercentileMs(0.99), static_cast<double>(gBare.worstLateUs.load()) / 1000.0);
  printf("  polling clients: %.0f answered/s, %.1f refused/s, %.1f unanswered/s\n",
         static_cast<double>(answered) / wall, static_cast<double>(refused) / wall,
         static_cast<double>(unanswered) / wall);
  if (getenv("ZEL_BENCH_KEEP") == nullptr) {
    std::string const rm = "rm -rf " + work;
    if (system(rm.c_str()) != 0) perror("rm");
  } else {
    printf("  work directory kept: %s (the cabinet's files: %s)\n", work.c_str(), cab.c_str());
  }
  return 0;
}
