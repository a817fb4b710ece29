// Safety reaction of the running zelapp-nalb on the simulated Stov board:
// the time from a change in the board model to the software enable (bit 6
// of output port 1, FPGA word 56) being written off or on again, seen in the
// simulated board's register log as the program writes it.
//   watchdog: the model's watchdog counterpart falls silent ("safety wd
//     never") -> the enable is withdrawn after ten missed 48 ms answers;
//   restore: the counterpart answers again ("safety wd always") -> the
//     enable is granted at the hub's next 250 ms step;
//   external: the console writes "Enable" 0 -> the enable is withdrawn at
//     once (measured after the busy phase: the console is the busy load's
//     own path, and its queue would be measured instead);
//   input: a safety input changes (emergency stop ES1 of input port 1) ->
//     the software does not react to it (the FPGA's own chain does): shown as
//     the enable writes seen within 100 ms.
// The program runs with its real-time priorities on the first CPU of the
// bench's set (taskset), the bench on the others. The domain is kept busy:
// 400 variable devices chained by connections, whose head the console
// writes every 20 ms. The external path goes through the console too, so
// its figure includes the console's own delay.
//
//   unshare -n sh -c 'ip link set lo up && ip link set lo multicast on &&
//     taskset -c 2,3 build/dev/bench/bench_safety build/dev/src/ZelApp/zelapp-nalb 40'
// The last argument is the number of samples of each kind (default 40).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"

namespace {

constexpr int kVariables = 400;
constexpr uint32_t kOut1Addr = 0xE0000000u + 2u * 56u;
constexpr unsigned kEnableBit = 6;

std::string gWork;
int gConsole = -1;
pid_t gProgram = -1;

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool WaitText(const std::string& file, const std::string& text, int seconds) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (ReadFile(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

void Console(const std::string& line) {
  std::string const s = line + "\n";
  if (write(gConsole, s.data(), s.size()) < 0) perror("console");
}

// One line to the board model's control socket; its reply.
std::string Control(const std::string& line) {
  int const fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string const path = gWork + "/ctl";
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  for (int i = 0; connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0; ++i) {
    if (i > 100) {
      close(fd);
      return "error no control socket";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string const s = line + "\n";
  if (write(fd, s.data(), s.size()) < 0) perror("control");
  std::string reply;
  char c = 0;
  while (read(fd, &c, 1) == 1 && c != '\n') reply += c;
  close(fd);
  return reply;
}

// Follows the register log: the writes of output port 1 as they come.
class RegLog {
 public:
  explicit RegLog(const std::string& path) : path(path) {}
  // Waits up to ms for a write of port 1 whose enable bit is on; the time
  // it was seen, or -1.
  int64_t WaitEnable(bool on, int ms) {
    int64_t const end = NowNs() + int64_t{ms} * 1000000;
    while (NowNs() < end) {
      std::string line;
      while (Next(&line)) {
        unsigned long phys = 0, value = 0;
        if (std::sscanf(line.c_str(), "W16 0x%lx 0x%lx", &phys, &value) != 2 || phys != kOut1Addr) continue;
        if (((value >> kEnableBit) & 1u) == (on ? 1u : 0u)) return NowNs();
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return -1;
  }
  // Writes of port 1 seen until now (the rest is skipped).
  int Drain() {
    int n = 0;
    std::string line;
    while (Next(&line))
      if (line.find("0xe0000070") != std::string::npos) ++n;
    return n;
  }

 private:
  bool Next(std::string* line) {
    for (;;) {
      size_t const nl = buf.find('\n');
      if (nl != std::string::npos) {
        *line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return true;
      }
      if (fd < 0) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return false;
      char chunk[4096];
      ssize_t const n = read(fd, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
    }
  }
  std::string path;
  std::string buf;
  int fd = -1;
};

void Report(const char* what, const std::vector<double>& ms, int failed) {
  std::printf("%-10s n=%zu  median %7.1f ms  p99 %7.1f ms  max %7.1f ms  (%d not seen)\n", what, ms.size(),
              bench::Percentile(ms, 0.5), bench::Percentile(ms, 0.99), bench::Percentile(ms, 1.0), failed);
}

void Stop() {
  if (gProgram > 0) {
    kill(gProgram, SIGKILL);
    waitpid(gProgram, nullptr, 0);
    gProgram = -1;
  }
  if (!gWork.empty()) {
    std::string const cmd = "rm -rf '" + gWork + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "work directory %s left\n", gWork.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s zelapp-nalb [samples]\n", argv[0]);
    return 2;
  }
  char* abs = realpath(argv[1], nullptr);
  if (abs == nullptr) {
    std::perror(argv[1]);
    return 2;
  }
  std::string const program = abs;
  free(abs);
  int const samples = argc > 2 ? std::atoi(argv[2]) : 40;

  // The program on the first CPU of the set, the bench on the others.
  cpu_set_t own;
  CPU_ZERO(&own);
  sched_getaffinity(0, sizeof own, &own);
  cpu_set_t progCpu, benchCpus;
  CPU_ZERO(&progCpu);
  CPU_ZERO(&benchCpus);
  int first = -1;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &own)) continue;
    if (first < 0) {
      first = c;
      CPU_SET(c, &progCpu);
    } else {
      CPU_SET(c, &benchCpus);
    }
  }
  if (CPU_COUNT(&benchCpus) == 0) benchCpus = own;

  char tmpl[] = "/tmp/bench_safety.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  gWork = tmpl;
  {
    // Without a start-up file a node mounts the shared data directory.
    std::ofstream(gWork + "/autoexec.bat").flush();
    std::ofstream hub(gWork + "/hub.cfg");
    hub << "ZEL:CFG_2.0::\nPARAMETER:\n-path \"Safety/InPort1/LogEnable\" -value 0\nCFG_END\n";
    std::ofstream busy(gWork + "/busy.cfg");
    busy << "ZEL:CFG_2.0::\n";
    for (int i = 0; i < kVariables; ++i) busy << "VARIABLEDEVICE:\n-name \"V" << i << "\"\n";
    for (int i = 1; i < kVariables; ++i)
      busy << "CONNECTION:\n-from \"V" << i - 1 << ":SetPoint\" -to \"V" << i << ":SetPoint\"\n";
    busy << "CFG_END\n";
  }
  int in[2];
  if (pipe(in) != 0) return 1;
  std::string const out = gWork + "/nalb.out";
  gProgram = fork();
  if (gProgram == 0) {
    sched_setaffinity(0, sizeof progCpu, &progCpu);
    if (chdir(gWork.c_str()) != 0) _exit(127);
    setenv("ZEL_SIM_BOARD_TYPE", "23", 1);
    setenv("ZEL_SIM_MACID", "5", 1);
    setenv("ZEL_TELNET_PORT", "0", 1);
    setenv("ZEL_SIM_BOARD_CTL", (gWork + "/ctl").c_str(), 1);
    setenv("ZEL_SIM_REGLOG", (gWork + "/reg.log").c_str(), 1);
    setenv("ZEL_SIM_RECORD", (gWork + "/nalb.rec").c_str(), 1);
    setenv("ZEL_SIM_CANBUS_DIR", (gWork + "/canbus").c_str(), 1);
    setenv("ZEL_SIM_CANBUS1_DIR", (gWork + "/canbus1").c_str(), 1);
    unsetenv("ZEL_NO_RT");
    dup2(in[0], 0);
    int const o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(o, 2);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  gConsole = in[1];
  sched_setaffinity(0, sizeof benchCpus, &benchCpus);
  if (!WaitText(out, "Init User Shell", 60)) {
    std::fprintf(stderr, "no console shell:\n%s\n", ReadFile(out).c_str());
    Stop();
    return 1;
  }
  Console("cfg load hub.cfg");
  Console("cfg load busy.cfg");
  if (!WaitText(out, "loading config file 'busy.cfg'", 60)) {
    std::fprintf(stderr, "configuration not loaded\n");
    Stop();
    return 1;
  }
  RegLog log(gWork + "/reg.log");
  if (log.WaitEnable(true, 5000) < 0 && Control("safety out 1").find("0x4") == std::string::npos) {
    std::fprintf(stderr, "the enable is never granted\n");
    Stop();
    return 1;
  }

  // The busy domain: the head of the chain written every 20 ms, the value
  // going down the chain in the regulator's cycles.
  std::atomic<bool> stop{false};
  bool const idle = std::getenv("BENCH_SAFETY_IDLE") != nullptr;
  std::thread busy([&stop, idle] {
    for (int i = 0; !stop.load() && !idle; ++i) {
      Console("!zel V0 ws 3 " + std::to_string(i % 100) + " 0");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));

  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pause(20, 300);
  std::vector<double> wdMs, restoreMs, extMs;
  int wdLost = 0, restoreLost = 0, extLost = 0;
  for (int i = 0; i < samples; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
    log.Drain();
    int64_t t0 = NowNs();
    Control("safety wd never");
    int64_t t1 = log.WaitEnable(false, 3000);
    if (t1 < 0) ++wdLost; else wdMs.push_back(static_cast<double>(t1 - t0) / 1e6);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
    log.Drain();
    t0 = NowNs();
    Control("safety wd always");
    t1 = log.WaitEnable(true, 3000);
    if (t1 < 0) ++restoreLost; else restoreMs.push_back(static_cast<double>(t1 - t0) / 1e6);

  }
  // The external write comes through the console, which the busy writer
  // keeps full: measured once it has stopped and the console is idle.
  stop.store(true);
  busy.join();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  for (int i = 0; i < samples; ++i) {
    int64_t t0 = 0, t1 = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
    log.Drain();
    t0 = NowNs();
    Console("!zel Safety/StovSw ws 3 0");
    t1 = log.WaitEnable(false, 3000);
    if (t1 < 0) ++extLost; else extMs.push_back(static_cast<double>(t1 - t0) / 1e6);
    Console("!zel Safety/StovSw ws 3 1");
    log.WaitEnable(true, 5000);
  }
  // A safety input: the software leaves the enable alone.
  log.Drain();
  Control("safety inbit 1 0 1");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Control("safety inbit 1 0 0");
  int offAfterInput = 0;
  {
    int64_t const t = log.WaitEnable(false, 100);
    if (t >= 0) ++offAfterInput;
  }

  std::printf("safety reaction of zelapp-nalb, real-time priorities on CPU %d, %d variables %s\n", first,
              kVariables, idle ? "idle" : "busy");
  Report("watchdog", wdMs, wdLost);
  Report("restore", restoreMs, restoreLost);
  Report("external", extMs, extLost);
  std::printf("safety input ES1: enable written off %d times (the FPGA's chain reacts, not the software)\n",
              offAfterInput);
  std::printf("reference: watchdog period 48 ms (ten misses = 480 ms), hub period 250 ms\n");
  std::printf("watchdog median / 480 ms = %.2f; restore median / 250 ms = %.2f\n",
              bench::Percentile(wdMs, 0.5) / 480.0, bench::Percentile(restoreMs, 0.5) / 250.0);
  Console("quit");
  Stop();
  return 0;
}
