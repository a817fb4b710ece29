// Part of the simulated Mirt board's model (sim_models.h): the CPU-board
// FPGA's general pins, their pending-edge word and interrupt enable, its
// time counter, and the character device "/dev/mirtio".
//
// Registers (bytes from the CPU-board FPGA's base, board byte order):
//   (p + 16) x 8   32-bit pin word of pin p (0 .. 15): bit 31 the level,
//                  the low half the pulse count. A write (32 bits, or 16
//                  bits at +2) sets the pin's configuration and leaves
//                  level and count as they are; the configuration's bits
//                  0x8 | 0x4 switch the pin's edge interrupts on
//   +2             16-bit pulse count          +4  32-bit time stamp of the
//                                                  last count change
//   18             16-bit word; bit 0x1 enables interrupts to the processor
//   0x70           32-bit time counter: 31968750 counts per second of the
//                  host's monotonic clock
//   116            32-bit pending-edge word, bit 2p + e for an edge of kind
//                  e (0 rising, 1 falling) of pin p (pins 0 .. 11); writing
//                  a 1 clears the bit
//   the output block (16-bit words 44 .. 51) is plain memory.
//
// "/dev/mirtio": each open gives the reading end of a new stream pair. When
// the pending-edge word turns non-zero while interrupts are enabled, or
// interrupts are enabled while it is non-zero, the model writes one byte to
// every open device.
//
// Control verbs (see simboard.h; numbers decimal or 0x hex):
//   pin <p> <0|1>     sets the pin's level; a change makes an edge (kind 0
//                     rising, 1 falling) when the pin's edge interrupts are
//                     on                                      -> "ok"
//   count <p> <n>     moves the pin's count by n (may be negative, the
//                     count wraps at 16 bits) and stamps it with the time
//                     counter                                 -> "ok"
//   edges <p> <n>     n edges of the pin, rising and falling in turn, each
//                     made once the previous one of its kind was taken
//                     (acknowledged); gives up after 1000 ms without an
//                     acknowledgement                -> "ok <n>" or
//                                                       "error taken <k> of <n>"
//   pinconf <p>       the pin's configuration as last written -> "ok <value>"
// The model is installed for every board type with the CPU-board FPGA
// (not the Stov board's).
#include "OS/platform/platform.h"
#include "OS/platform/regwin.h"
#include "OS/platform/simboard.h"
#include "sim_models.h"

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

namespace zelplat {
namespace {
// Own names: the sim's files are built together (unity build).
namespace mio {

constexpr unsigned kPins = 16;
constexpr unsigned kEdgePins = 12;   // pins with bits in the pending word
constexpr uint64_t PinWord(unsigned p) { return kSimMirtFpgaBase + (p + 16u) * 8u; }
constexpr uint64_t kIntEnable = kSimMirtFpgaBase + 18;
constexpr uint64_t kTimeCounter = kSimMirtFpgaBase + 0x70;
constexpr uint64_t kPending = kSimMirtFpgaBase + 116;
constexpr uint32_t kLevel = 0x80000000u;
constexpr uint32_t kEdgeCfg = 0x8 | 0x4;
constexpr int64_t kTicksPerSecond = 31968750;

// Model state, under the simulated address space's lock (SimRegSpaceLock),
// the lock that every hook runs under as well.
struct State {
  uint16_t config[kPins] = {};
  std::vector<int> writers;   // the model's ends of the open devices
};
State& St() {
  static State* s = new State;   // hooks may run until the process ends
  return *s;
}

uint32_t TimeNow() {
  static const auto start = std::chrono::steady_clock::now();
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  // ns x 31968750 / 1e9 without overflow: 31968750 / 1e9 = 511500 / 16000000.
  return static_cast<uint32_t>((ns / 16000000) * 511500 + (ns % 16000000) * 511500 / 16000000);
}

// Wakes every reader (address space lock held).
void Signal() {
  auto& w = St().writers;
  for (size_t i = 0; i < w.size();) {
    const char b = 1;
    const ssize_t n = send(w[i], &b, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      close(w[i]);   // the reader is gone
      w.erase(w.begin() + static_cast<long>(i));
      continue;
    }
    ++i;
  }
}

bool IntEnabled() {
  uint32_t e = 0;
  return SimPeek(kIntEnable, 2, &e) && (e & 1u) != 0;
}

// Marks an edge pending (address space lock held).
void MakeEdge(unsigned pin, unsigned kind) {
  uint32_t before = 0;
  SimPeek(kPending, 4, &before);
  SimPokeBits(kPending, 4, 0, 1u << (2 * pin + kind));
  if (before == 0 && IntEnabled()) Signal();
}

// Sets the level; true when an edge was made.
bool SetLevel(unsigned pin, bool high) {
  SimSpaceLock g;
  uint32_t w = 0;
  SimPeek(PinWord(pin), 4, &w);
  const bool was = (w & kLevel) != 0;
  if (was == high) return false;
  SimPokeBits(PinWord(pin), 4, kLevel, high ? kLevel : 0u);
  if (pin >= kEdgePins || (St().config[pin] & kEdgeCfg) == 0) return false;
  MakeEdge(pin, high ? 0u : 1u);
  return true;
}

bool Number(const std::string& text, long long* v) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long long n = strtoll(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0') return false;
  *v = n;
  return true;
}

bool PinArg(const std::vector<std::string>& w, size_t i, unsigned* pin) {
  long long p = 0;
  if (w.size() <= i || !Number(w[i], &p) || p < 0 || p >= static_cast<long long>(kPins)) return false;
  *pin = static_cast<unsigned>(p);
  return true;
}

std::string PinVerb(const std::vector<std::string>& w) {
  unsigned pin = 0;
  long long level = 0;
  if (w.size() != 3 || !PinArg(w, 1, &pin) || !Number(w[2], &level) || (level != 0 && level != 1))
    return "error usage: pin <p> <0|1>";
  SetLevel(pin, level != 0);
  return "ok";
}

std::string CountVerb(const std::vector<std::string>& w) {
  unsigned pin = 0;
  long long n = 0;
  if (w.size() != 3 || !PinArg(w, 1, &pin) || !Number(w[2], &n)) return "error usage: count <p> <n>";
  SimSpaceLock g;
  uint32_t c = 0;
  SimPeek(PinWord(pin) + 2, 2, &c);
  SimPoke(PinWord(pin) + 2, 2, static_cast<uint16_t>(c + static_cast<uint32_t>(n)));
  SimPoke(PinWord(pin) + 4, 4, TimeNow());
  return "ok";
}

std::string EdgesVerb(const std::vector<std::string>& w) {
  unsigned pin = 0;
  long long n = 0;
  if (w.size() != 3 || !PinArg(w, 1, &pin) || !Number(w[2], &n) || n < 0) return "error usage: edges <p> <n>";
  {
    SimSpaceLock g;
    if (pin >= kEdgePins || (St().config[pin] & kEdgeCfg) == 0) return "error edges off on pin " + w[1];
  }
  long long taken = 0;
  for (; taken < n; ++taken) {
    uint32_t word = 0;
    SimPeek(PinWord(pin), 4, &word);
    const bool high = (word & kLevel) == 0;   // the next edge's direction
    const uint32_t bit = 1u << (2 * pin + (high ? 0u : 1u));
    // The previous edge of this kind must have been taken.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    uint32_t pending = 0;
    while (SimPeek(kPending, 4, &pending) && (pending & bit) != 0) {
      if (std::chrono::steady_clock::now() > deadline)
        return "error taken " + std::to_string(taken) + " of " + std::to_string(n);
      std::this_thread::yield();
    }
    SetLevel(pin, high);
  }
  return "ok " + std::to_string(n);
}

std::string PinConfVerb(const std::vector<std::string>& w) {
  unsigned pin = 0;
  if (w.size() != 2 || !PinArg(w, 1, &pin)) return "error usage: pinconf <p>";
  SimSpaceLock g;
  return "ok " + std::to_string(St().config[pin]);
}

int OpenDevice(int flags) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  if (flags & O_NONBLOCK) fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
  SimSpaceLock g;
  St().writers.push_back(sv[1]);
  // Edges that wait already wake the new reader.
  uint32_t pending = 0;
  if (SimPeek(kPending, 4, &pending) && pending != 0 && IntEnabled()) Signal();
  return sv[0];
}

}  // namespace mio
}  // namespace

void SimInstallMirtIo(int boardType) {
  if (boardType == kBoardStov) return;   // an FPGA of its own
  SimSpaceLock g;
  for (unsigned p = 0; p < mio::kPins; ++p) {
    mio::St().config[p] = 0;
    SimPoke(mio::PinWord(p), 4, 0);
    SimPoke(mio::PinWord(p) + 4, 4, 0);
    RegHook pinWord;
    pinWord.onWrite = [p](uint32_t stored, uint32_t written) {
      mio::St().config[p] = static_cast<uint16_t>(written);
      return stored;
    };
    SimSetRegHook(mio::PinWord(p), 4, pinWord);
    RegHook lowHalf;
    lowHalf.onWrite = [p](uint32_t stored, uint32_t written) {
      mio::St().config[p] = static_cast<uint16_t>(written);
      return stored;
    };
    SimSetRegHook(mio::PinWord(p) + 2, 2, lowHalf);
  }
  SimPoke(mio::kPending, 4, 0);
  SimPoke(mio::kIntEnable, 2, 0);
  RegHook pending;
  pending.onWrite = [](uint32_t stored, uint32_t written) { return stored & ~written; };
  SimSetRegHook(mio::kPending, 4, pending);
  RegHook enable;
  enable.onWrite = [](uint32_t stored, uint32_t written) {
    uint32_t p = 0;
    if ((written & 1u) != 0 && (stored & 1u) == 0 && SimPeek(mio::kPending, 4, &p) && p != 0) mio::Signal();
    return written;
  };
  SimSetRegHook(mio::kIntEnable, 2, enable);
  RegHook time;
  time.onRead = [](uint32_t) { return mio::TimeNow(); };
  SimSetRegHook(mio::kTimeCounter, 4, time);
  SimControlAdd("pin", mio::PinVerb);
  SimControlAdd("count", mio::CountVerb);
  SimControlAdd("edges", mio::EdgesVerb);
  SimControlAdd("pinconf", mio::PinConfVerb);
  SimBoardDeviceAdd("/dev/mirtio", mio::OpenDevice);
}

}  // namespace zelplat
