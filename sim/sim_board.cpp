// The simulated Mirt board's model: installation by board type, injected
// faults, the register write log file, the control channel and the board's
// character devices (simboard.h). The parts of the model live in the
// sim_*.cpp files named in sim_models.h.
#include "OS/platform/platform.h"
#include "OS/platform/regwin.h"
#include "OS/platform/simboard.h"
#include "sim_hvdsp.h"
#include "sim_models.h"
#include "sim_settings.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace zelplat {
namespace {

std::mutex mx;   // faults set by tests, control verbs, device openers
std::set<std::string> setFaults;
std::map<std::string, SimControlHandler> verbs;
std::map<std::string, SimDeviceOpener> devices;
std::atomic<int> installedType{0};

bool ParseNumber(const std::string& text, uint64_t* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(text.c_str(), &end, 0);
  if (errno != 0 || end == text.c_str() || *end != '\0') return false;
  *value = v;
  return true;
}

std::string Peek(const std::vector<std::string>& w) {
  uint64_t phys = 0, width = 0;
  if (w.size() != 3 || !ParseNumber(w[1], &phys) || !ParseNumber(w[2], &width))
    return "error usage: peek <phys> <width>";
  uint32_t v = 0;
  if (!SimPeek(phys, static_cast<unsigned>(width), &v)) return "error bad address or width";
  char buf[32];
  snprintf(buf, sizeof buf, "ok 0x%x", v);
  return buf;
}

std::string Poke(const std::vector<std::string>& w) {
  uint64_t phys = 0, width = 0, value = 0;
  if (w.size() != 4 || !ParseNumber(w[1], &phys) || !ParseNumber(w[2], &width) ||
      !ParseNumber(w[3], &value))
    return "error usage: poke <phys> <width> <value>";
  if (!SimPoke(phys, static_cast<unsigned>(width), static_cast<uint32_t>(value)))
    return "error bad address or width";
  return "ok";
}

// One client at a time; each line gets one reply line.
void ServeControl(int listener) {
  for (;;) {
    int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::string pending;
    char buf[512];
    for (;;) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string reply = SimControl(pending.substr(0, nl)) + "\n";
        pending.erase(0, nl + 1);
        size_t off = 0;
        while (off < reply.size()) {
          // A client that has gone away must not end the program (SIGPIPE).
          ssize_t m = send(c, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
          if (m < 0 && errno == EINTR) continue;
          if (m <= 0) break;
          off += static_cast<size_t>(m);
        }
      }
      if (pending.size() > 4096) pending.clear();   // no line is that long
    }
    close(c);
  }
}

void StartControlChannel() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::string path = SimSetting("ZEL_SIM_BOARD_CTL");
    if (path.empty()) return;
    sockaddr_un a{};
    if (path.size() >= sizeof a.sun_path) {
      fprintf(stderr, "sim board: control path too long\n");
      return;
    }
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, path.c_str(), path.size());
    unlink(path.c_str());
    // Only this user may drive the board: the socket is made owner-only
    // before anyone can connect (the program's file-creation mask is 0).
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || chmod(path.c_str(), 0600) != 0 ||
        listen(s, 4) != 0) {
      fprintf(stderr, "sim board: control channel %s: %s\n", path.c_str(), strerror(errno));
      close(s);
      return;
    }
    std::thread(ServeControl, s).detach();
  });
}

}  // namespace

bool SimBoardInstall(int boardType) {
  {
    std::lock_guard<std::mutex> lk(mx);
    verbs["peek"] = Peek;
    verbs["poke"] = Poke;
  }
  bool const known = (boardType >= 17 && boardType <= 35) || boardType == 255;
  installedType.store(known ? boardType : 0);
  SimInstallMirtCommon();
  if (!known) return false;
  if (boardType == kBoardStov || boardType == kBoardTestAdapter) {
    // The test adapter serves both programs: the Mirt board's identity for
    // zelapp-mirt, the Stov window and the P1010 for zelapp-nalb.
    if (boardType == kBoardTestAdapter) SimInstallMirtCore(boardType);
    SimInstallNalb(boardType);
    SimInstallStovSafety(boardType);
    SimInstallStovPurge(boardType);
    SimInstallStovSpi(boardType);
    return true;
  }
  SimInstallMirtCore(boardType);
  SimInstallMirtIo(boardType);
  SimInstallDsp(boardType);
  // After the DSP: these set what the board's DSP answers.
  SimInstallHvDsp(boardType);
  SimInstallRyv(boardType);
  SimInstallQuonDpr(boardType);
  SimInstallSpiLoop(boardType);
  SimInstallIoBoards(boardType);
  return true;
}

int SimBoardType() { return installedType.load(); }

void SimBoardInstallFromSettings() {
  SimBoardInstall(Identity().type);
  StartControlChannel();
}

bool SimFault(const char* name) {
  {
    std::lock_guard<std::mutex> lk(mx);
    if (setFaults.count(name)) return true;
  }
  std::stringstream list(SimSetting("ZEL_SIM_FAULT"));
  std::string word;
  while (std::getline(list, word, ','))
    if (word == name) return true;
  return false;
}

void SimSetFault(const char* name, bool on) {
  std::lock_guard<std::mutex> lk(mx);
  if (on)
    setFaults.insert(name);
  else
    setFaults.erase(name);
}

void SimRegLogAppend(uint64_t phys, unsigned width, uint32_t value) {
  static std::string const path = SimSetting("ZEL_SIM_REGLOG");
  if (path.empty()) return;
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  char line[64];
  int n = snprintf(line, sizeof line, "W%u 0x%08llx 0x%x\n", width * 8,
                   static_cast<unsigned long long>(phys), value);
  if (n > 0) (void)!write(fd, line, static_cast<size_t>(n));
  close(fd);
}

void SimControlAdd(const char* verb, SimControlHandler handler) {
  std::lock_guard<std::mutex> lk(mx);
  verbs[verb] = std::move(handler);
}

std::string SimControl(const std::string& line) {
  std::vector<std::string> words;
  std::stringstream in(line);
  std::string w;
  while (in >> w) words.push_back(w);
  if (words.empty()) return "error empty line";
  SimControlHandler h;
  {
    std::lock_guard<std::mutex> lk(mx);
    if (verbs.empty()) {
      verbs["peek"] = Peek;
      verbs["poke"] = Poke;
    }
    auto it = verbs.find(words[0]);
    if (it == verbs.end()) return "error unknown verb " + words[0];
    h = it->second;
  }
  return h(words);
}

void SimBoardDeviceAdd(const char* path, SimDeviceOpener opener) {
  std::lock_guard<std::mutex> lk(mx);
  devices[path] = std::move(opener);
}

int OpenBoardDevice(const char* path, int flags) {
  // The model comes with the first register window; a device may be asked
  // for before any window is open.
  { std::string e; RegWindow::Open("model", kSimMirtFpgaBase, 4, &e); }
  SimDeviceOpener opener;
  {
    std::lock_guard<std::mutex> lk(mx);
    auto it = devices.find(path ? path : "");
    if (it != devices.end()) opener = it->second;
  }
  if (!opener) {
    errno = ENOENT;
    return -1;
  }
  return opener(flags);
}

}  // namespace zelplat
