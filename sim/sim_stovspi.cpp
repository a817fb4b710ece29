// Part of the simulated Nalb/Stov board's model (sim_models.h): the Stov
// FPGA's two SPI loops with their nodes, its six fast input channels with
// their time counter, and the character device "/dev/nalbio".
//
// SPI loops (the loop logic and its verbs: sim_spimodel.h; on this board
// every SPI verb takes the loop number, 1 or 2, after the verb):
//   loop 1 ("Spi1"): block at word 240 (enable mask word 241), node table
//     at byte 0x4000, data areas from byte 0x4100; fault word "spi1node".
//     Nodes: 1 Horv (type 1) 1.0, 2 Gosk (type 2) 1.0.
//   loop 2 ("Spi2"): block at word 244, node table at byte 0x4800, data
//     areas from byte 0x4900; fault word "spi2node". Nodes: 1 Luzk (type 7)
//     1.0, 2 Fenk (4) 2.1, 3 Rulp (6) 1.0, 4 Kasp (5) 1.2.
//   Node inputs start 16 words into a node's 0x80-byte data area; every
//   input word reads 0 until set with "spiin".
//
// Fast channels (bytes from the Stov window's base, board byte order):
//   44            16-bit interrupt status, bit 2 x ch + edge (0 rising, 1
//                 falling); writing 1 clears a bit
//   48            32-bit time counter: 99 000 000 per second of the host's
//                 monotonic clock
//   64 + 8 x ch   16-bit control: a write sets the channel's configuration
//                 (bits 0..14; 12 = edge interrupts on); bit 15 reads the
//                 input level, set while the input is at 0 (the start)
//   66 + 8 x ch   16-bit pulse count      68 + 8 x ch  32-bit time counter
//                                                      at the last count
// "/dev/nalbio": each open gives the reading end of a new stream pair; the
// model writes one byte to every open device each time an interrupt-status
// bit is set.
//
// Control verbs of the fast channels (channel 0..5; numbers decimal or 0x):
//   fastin <ch> <0|1>          the input level; a change makes an edge (0
//                              rising, 1 falling) when the channel's edge
//                              interrupts are on                 -> "ok"
//   fastedges <ch> <n>         n edges, rising and falling in turn, each
//                              made once the previous one of its kind was
//                              taken; gives up after 1000 ms without an
//                              acknowledgement      -> "ok <n>" or
//                                                  "error taken <k> of <n>"
//   fastcount <ch> <n> [<ticks>]  moves the pulse count by n (negative
//                              allowed, wraps at 16 bits) and stamps it:
//                              with ticks, the last stamp + ticks (a
//                              known speed), else the time counter now
//                                                                -> "ok"
//   fastconf <ch>              the configuration as last written
//                                                                -> "ok <value>"
//   fasttime                   the time counter                  -> "ok <value>"
//   nalbioclose                closes the model's end of every open
//                              "/dev/nalbio" (a driver that went away:
//                              reads end)                        -> "ok <n closed>"
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "OS/platform/platform.h"
#include "OS/platform/regwin.h"
#include "OS/platform/simboard.h"
#include "sim_models.h"
#include "sim_spimodel.h"

namespace zelplat {
namespace {
// Own names: the sim's files are built together (unity build).
namespace stovfast {

constexpr uint64_t kBase = 0xE0000000u;   // the Stov FPGA window
constexpr unsigned kChannels = 6;
constexpr uint64_t kStatus = kBase + 44;
constexpr uint64_t kTime = kBase + 48;
constexpr uint64_t Control(unsigned ch) { return kBase + 64 + 8 * ch; }
constexpr uint64_t Count(unsigned ch) { return kBase + 66 + 8 * ch; }
constexpr uint64_t Stamp(unsigned ch) { return kBase + 68 + 8 * ch; }
constexpr uint32_t kLevelLow = 0x8000;
constexpr uint32_t kEdgesOn = 12;

// Model state, under the simulated address space's lock.
struct State {
  uint16_t config[kChannels] = {};
  std::vector<int> writers;   // the model's ends of the open devices
};
State& St() {
  static State* s = new State;   // hooks may run until the process ends
  return *s;
}

uint32_t TimeNow() {
  static const auto start = std::chrono::steady_clock::now();
  int64_t const ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  return static_cast<uint32_t>((ns / 1000) * 99 + (ns % 1000) * 99 / 1000);
}

// Wakes every reader (address space lock held).
void Signal() {
  auto& w = St().writers;
  for (size_t i = 0; i < w.size();) {
    char const b = 1;
    ssize_t const n = send(w[i], &b, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      close(w[i]);   // the reader is gone
      w.erase(w.begin() + static_cast<long>(i));
      continue;
    }
    ++i;
  }
}

bool EdgesOn(unsigned ch) { return (St().config[ch] & kEdgesOn) == kEdgesOn; }

// Sets the level (true: input at 1); true when an edge was made.
bool SetLevel(unsigned ch, bool one) {
  SimSpaceLock g;
  uint32_t w = 0;
  SimPeek(Control(ch), 2, &w);
  bool const was = (w & kLevelLow) == 0;
  if (was == one) return false;
  SimPokeBits(Control(ch), 2, kLevelLow, one ? 0u : kLevelLow);
  if (!EdgesOn(ch)) return false;
  SimPokeBits(kStatus, 2, 0, 1u << (2 * ch + (one ? 0u : 1u)));
  Signal();
  return true;
}

bool Number(const std::string& text, long long* v) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long const n = strtoll(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0') return false;
  *v = n;
  return true;
}

bool ChannelArg(const std::vector<std::string>& w, unsigned* ch) {
  long long c = 0;
  if (w.size() < 2 || !Number(w[1], &c) || c < 0 || c >= static_cast<long long>(kChannels)) return false;
  *ch = static_cast<unsigned>(c);
  return true;
}

std::string InVerb(const std::vector<std::string>& w) {
  unsigned ch = 0;
  long long level = 0;
  if (w.size() != 3 || !ChannelArg(w, &ch) || !Number(w[2], &level) || (level != 0 && level != 1))
    return "error usage: fastin <ch> <0|1>";
  SetLevel(ch, level != 0);
  return "ok";
}

std::string EdgesVerb(const std::vector<std::string>& w) {
  unsigned ch = 0;
  long long n = 0;
  if (w.size() != 3 || !ChannelArg(w, &ch) || !Number(w[2], &n) || n < 0) return "error usage: fastedges <ch> <n>";
  {
    SimSpaceLock g;
    if (!EdgesOn(ch)) return "error edges off on channel " + w[1];
  }
  long long taken = 0;
  for (; taken < n; ++taken) {
    uint32_t word = 0;
    SimPeek(Control(ch), 2, &word);
    bool const one = (word & kLevelLow) != 0;   // the next edge's direction
    uint32_t const bit = 1u << (2 * ch + (one ? 0u : 1u));
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    uint32_t status = 0;
    while (SimPeek(kStatus, 2, &status) && (status & bit) != 0) {
      if (std::chrono::steady_clock::now() > deadline)
        return "error taken " + std::to_string(taken) + " of " + std::to_string(n);
      std::this_thread::yield();
    }
    SetLevel(ch, one);
  }
  return "ok " + std::to_string(n);
}

std::string CountVerb(const std::vector<std::string>& w) {
  unsigned ch = 0;
  long long n = 0, ticks = -1;
  if ((w.size() != 3 && w.size() != 4) || !ChannelArg(w, &ch) || !Number(w[2], &n) ||
      (w.size() == 4 && (!Number(w[3], &ticks) || ticks < 0 || ticks > 0xFFFFFFFFll)))
    return "error usage: fastcount <ch> <n> [<ticks>]";
  SimSpaceLock g;
  uint32_t c = 0, s = 0;
  SimPeek(Count(ch), 2, &c);
  SimPeek(Stamp(ch), 4, &s);
  SimPoke(Count(ch), 2, static_cast<uint16_t>(c + static_cast<uint32_t>(n)));
  SimPoke(Stamp(ch), 4, ticks >= 0 ? s + static_cast<uint32_t>(ticks) : TimeNow());
  return "ok";
}

std::string ConfVerb(const std::vector<std::string>& w) {
  unsigned ch = 0;
  if (w.size() != 2 || !ChannelArg(w, &ch)) return "error usage: fastconf <ch>";
  SimSpaceLock g;
  return "ok " + std::to_string(St().config[ch]);
}

std::string TimeVerb(const std::vector<std::string>& w) {
  if (w.size() != 1) return "error usage: fasttime";
  return "ok " + std::to_string(TimeNow());
}

std::string CloseVerb(const std::vector<std::string>& w) {
  if (w.size() != 1) return "error usage: nalbioclose";
  SimSpaceLock g;
  auto& writers = St().writers;
  size_t const n = writers.size();
  for (int fd : writers) close(fd);
  writers.clear();
  return "ok " + std::to_string(n);
}

int OpenDevice(int flags) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  if (flags & O_NONBLOCK) fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
  SimSpaceLock g;
  St().writers.push_back(sv[1]);
  // Edges that wait already wake the new reader.
  uint32_t status = 0;
  if (SimPeek(kStatus, 2, &status) && status != 0) Signal();
  return sv[0];
}

void InstallFast() {
  SimSpaceLock g;
  for (unsigned ch = 0; ch < kChannels; ++ch) {
    St().config[ch] = 0;
    SimPoke(Control(ch), 2, kLevelLow);
    SimPoke(Count(ch), 2, 0);
    SimPoke(Stamp(ch), 4, 0);
    RegHook control;
    control.onWrite = [ch](uint32_t stored, uint32_t written) {
      St().config[ch] = static_cast<uint16_t>(written & ~kLevelLow);
      return (stored & kLevelLow) | (written & ~kLevelLow);
    };
    SimSetRegHook(Control(ch), 2, control);
  }
  SimPoke(kStatus, 2, 0);
  RegHook status;
  status.onWrite = [](uint32_t stored, uint32_t written) { return stored & ~written; };
  SimSetRegHook(kStatus, 2, status);
  RegHook time;
  time.onRead = [](uint32_t) { return TimeNow(); };
  SimSetRegHook(kTime, 4, time);
}

}  // namespace stovfast
}  // namespace

void SimInstallStovSpi(int) {
  std::vector<SimSpiNode> spi1 = {{1, 1, 0x0100, 0}, {2, 2, 0x0100, 0}};
  std::vector<SimSpiNode> spi2 = {{1, 7, 0x0100, 0}, {2, 4, 0x0201, 0}, {3, 6, 0x0100, 0}, {4, 5, 0x0102, 0}};
  SimSpiLoopsInstall({{stovfast::kBase, 2 * 240, 0x4000, 0x4100, false, "spi1node", spi1},
                      {stovfast::kBase, 2 * 244, 0x4800, 0x4900, false, "spi2node", spi2}});
  stovfast::InstallFast();
  SimControlAdd("fastin", stovfast::InVerb);
  SimControlAdd("fastedges", stovfast::EdgesVerb);
  SimControlAdd("fastcount", stovfast::CountVerb);
  SimControlAdd("fastconf", stovfast::ConfVerb);
  SimControlAdd("fasttime", stovfast::TimeVerb);
  SimControlAdd("nalbioclose", stovfast::CloseVerb);
  SimBoardDeviceAdd("/dev/nalbio", stovfast::OpenDevice);
}

}  // namespace zelplat
