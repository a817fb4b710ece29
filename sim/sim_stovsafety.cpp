// The Stov board's safety logic in the simulated FPGA (16-bit words of the
// Stov window at 0xE0000000, word n at byte 2 n):
// - input ports 1..9 (words 72..80): what the test sets;
// - output ports 1..4 (words 56..59): plain memory, so the program's writes
//   read back as written;
// - the watchdog counterpart (word 21): a write of 0x5678 is answered at
//   once with 0x1234 (mode "always"), never ("never"), or every other time
//   ("alternate");
// - eight error groups from word 609, four words each: registers 0 and 1
//   latch what the test sets; writing 1 to a bit of the acknowledge word
//   (the third word) clears that bit in both registers, unless the group
//   is "stuck"; the acknowledge word itself reads 0 again at once;
// - the LED board's words 104..111 and the micro-controller's motor-on
//   time and counters 112..127: what the test sets.
//
// Control verbs (numbers decimal or 0x hex), one reply line each:
//   safety in <port 1..9> <value>          -> "ok"    sets an input port word
//   safety inbit <port 1..9> <bit> <0|1>   -> "ok"    sets one bit of it
//   safety out <port 1..4>                 -> "ok <value>"  reads an output port
//   safety wd always|never|alternate       -> "ok"    the counterpart's mode
//   safety wd                              -> "ok <mode> asked <n> answered <n>"
//   safety err <group 1..8> <0|1|both> <bits> -> "ok" latches bits in the
//                                             register(s) of the group
//   safety errget <group 1..8>             -> "ok <reg0> <reg1> acked <bits>"
//                                             (acked: every bit written 1 to
//                                             the acknowledge word so far)
//   safety stuck <group 1..8> on|off       -> "ok"    acknowledges stop
//                                             clearing the group's bits
//   safety word <104..127> <value>         -> "ok"    sets an LED-board or
//                                             micro-controller word
// A malformed line answers "error usage: ...".
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "OS/platform/platform.h"
#include "OS/platform/regwin.h"
#include "OS/platform/simboard.h"
#include "sim_models.h"

namespace zelplat {
namespace stovsafety {

constexpr uint64_t kBase = 0xE0000000u;
constexpr unsigned kOutPortWord = 56;
constexpr unsigned kInPortWord = 72;
constexpr unsigned kWdWord = 21;
constexpr unsigned kErrWord = 609;
constexpr uint32_t kAsk = 0x5678;
constexpr uint32_t kAnswer = 0x1234;

enum WdMode : int { kAlways = 0, kNever = 1, kAlternate = 2 };
constexpr const char* kModeNames[] = {"always", "never", "alternate"};

struct State {
  std::atomic<int> mode{kAlways};
  std::atomic<bool> answerNext{true};
  std::atomic<uint32_t> asked{0};
  std::atomic<uint32_t> answered{0};
  std::atomic<bool> stuck[8];
  std::atomic<uint16_t> acked[8];
};

State& St() {
  static State* const s = new State;
  return *s;
}

uint64_t Addr(unsigned word) { return kBase + 2u * word; }
unsigned GroupWord(unsigned g) { return kErrWord + 4u * (g - 1u); }

bool Number(const std::string& text, long long* v) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long const n = strtoll(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0') return false;
  *v = n;
  return true;
}

bool Ranged(const std::vector<std::string>& w, size_t i, long long lo, long long hi, long long* v) {
  return w.size() > i && Number(w[i], v) && *v >= lo && *v <= hi;
}

std::string Ok(uint32_t v) {
  char buf[32];
  snprintf(buf, sizeof buf, "ok 0x%x", v);
  return buf;
}

std::string InVerb(const std::vector<std::string>& w) {
  long long port = 0, value = 0;
  if (w.size() != 4 || !Ranged(w, 2, 1, 9, &port) || !Ranged(w, 3, 0, 0xFFFF, &value))
    return "error usage: safety in <port 1..9> <value>";
  SimPoke(Addr(kInPortWord + static_cast<unsigned>(port - 1)), 2, static_cast<uint32_t>(value));
  return "ok";
}

std::string InBitVerb(const std::vector<std::string>& w) {
  long long port = 0, bit = 0, on = 0;
  if (w.size() != 5 || !Ranged(w, 2, 1, 9, &port) || !Ranged(w, 3, 0, 15, &bit) || !Ranged(w, 4, 0, 1, &on))
    return "error usage: safety inbit <port 1..9> <bit 0..15> <0|1>";
  uint32_t const mask = 1u << bit;
  SimPokeBits(Addr(kInPortWord + static_cast<unsigned>(port - 1)), 2, on ? 0 : mask, on ? mask : 0);
  return "ok";
}

std::string OutVerb(const std::vector<std::string>& w) {
  long long port = 0;
  if (w.size() != 3 || !Ranged(w, 2, 1, 4, &port)) return "error usage: safety out <port 1..4>";
  uint32_t v = 0;
  SimPeek(Addr(kOutPortWord + static_cast<unsigned>(port - 1)), 2, &v);
  return Ok(v);
}

std::string WdVerb(const std::vector<std::string>& w) {
  State& s = St();
  if (w.size() == 2) {
    char buf[96];
    snprintf(buf, sizeof buf, "ok %s asked %u answered %u", kModeNames[s.mode.load()], s.asked.load(),
             s.answered.load());
    return buf;
  }
  if (w.size() == 3)
    for (int m = kAlways; m <= kAlternate; ++m)
      if (w[2] == kModeNames[m]) {
        s.mode.store(m);
        s.answerNext.store(true);
        return "ok";
      }
  return "error usage: safety wd [always|never|alternate]";
}

std::string ErrVerb(const std::vector<std::string>& w) {
  long long g = 0, bits = 0;
  bool const both = w.size() == 5 && w[3] == "both";
  long long reg = 0;
  if (w.size() != 5 || !Ranged(w, 2, 1, 8, &g) || (!both && !Ranged(w, 3, 0, 1, &reg)) ||
      !Ranged(w, 4, 0, 0xFFFF, &bits))
    return "error usage: safety err <group 1..8> <0|1|both> <bits>";
  unsigned const base = GroupWord(static_cast<unsigned>(g));
  for (unsigned r = 0; r < 2; ++r)
    if (both || r == static_cast<unsigned>(reg)) SimPokeBits(Addr(base + r), 2, 0, static_cast<uint32_t>(bits));
  return "ok";
}

std::string ErrGetVerb(const std::vector<std::string>& w) {
  long long g = 0;
  if (w.size() != 3 || !Ranged(w, 2, 1, 8, &g)) return "error usage: safety errget <group 1..8>";
  unsigned const base = GroupWord(static_cast<unsigned>(g));
  uint32_t r0 = 0, r1 = 0;
  SimPeek(Addr(base), 2, &r0);
  SimPeek(Addr(base + 1), 2, &r1);
  char buf[64];
  snprintf(buf, sizeof buf, "ok 0x%x 0x%x acked 0x%x", r0, r1, St().acked[g - 1].load());
  return buf;
}

std::string StuckVerb(const std::vector<std::string>& w) {
  long long g = 0;
  if (w.size() != 4 || !Ranged(w, 2, 1, 8, &g) || (w[3] != "on" && w[3] != "off"))
    return "error usage: safety stuck <group 1..8> on|off";
  St().stuck[g - 1].store(w[3] == "on");
  return "ok";
}

std::string WordVerb(const std::vector<std::string>& w) {
  long long n = 0, value = 0;
  if (w.size() != 4 || !Ranged(w, 2, 104, 127, &n) || !Ranged(w, 3, 0, 0xFFFF, &value))
    return "error usage: safety word <104..127> <value>";
  SimPoke(Addr(static_cast<unsigned>(n)), 2, static_cast<uint32_t>(value));
  return "ok";
}

struct Verb {
  const char* name;
  std::string (*run)(const std::vector<std::string>&);
};
constexpr Verb kVerbs[] = {
    {"in", InVerb},   {"inbit", InBitVerb}, {"out", OutVerb},     {"wd", WdVerb},
    {"err", ErrVerb}, {"errget", ErrGetVerb}, {"stuck", StuckVerb}, {"word", WordVerb},
};

std::string SafetyVerb(const std::vector<std::string>& w) {
  if (w.size() >= 2)
    for (const Verb& v : kVerbs)
      if (w[1] == v.name) return v.run(w);
  return "error usage: safety in|inbit|out|wd|err|errget|stuck|word ...";
}

}  // namespace stovsafety

void SimInstallStovSafety(int boardType) {
  using namespace stovsafety;
  if (boardType != kBoardStov && boardType != kBoardTestAdapter) return;
  State& s = St();
  s.mode.store(kAlways);
  s.answerNext.store(true);
  s.asked.store(0);
  s.answered.store(0);
  for (unsigned g = 0; g < 8; ++g) {
    s.stuck[g].store(false);
    s.acked[g].store(0);
  }

  RegHook wd;
  wd.onWrite = [](uint32_t, uint32_t written) -> uint32_t {
    if (written != kAsk) return written;
    State& st = St();
    st.asked.fetch_add(1);
    bool answer = true;
    switch (st.mode.load()) {
      case kNever: answer = false; break;
      case kAlternate: answer = st.answerNext.exchange(!st.answerNext.load()); break;
      default: break;
    }
    if (!answer) return written;
    st.answered.fetch_add(1);
    return kAnswer;
  };
  SimSetRegHook(Addr(kWdWord), 2, wd);

  for (unsigned g = 1; g <= 8; ++g) {
    RegHook ack;
    ack.onWrite = [g](uint32_t, uint32_t written) -> uint32_t {
      State& st = St();
      st.acked[g - 1].fetch_or(static_cast<uint16_t>(written));
      if (!st.stuck[g - 1].load()) {
        SimPokeBits(Addr(GroupWord(g)), 2, written, 0);
        SimPokeBits(Addr(GroupWord(g) + 1), 2, written, 0);
      }
      // A pulse: the word reads 0 again, so the next acknowledgement
      // writes only its own bit.
      return 0;
    };
    SimSetRegHook(Addr(GroupWord(g) + 2), 2, ack);
  }
  SimControlAdd("safety", SafetyVerb);
}

}  // namespace zelplat
