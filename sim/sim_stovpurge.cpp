// The Stov board's purge words, operating-mode inputs and manipulator
// configuration words, as the purge supervision and the manipulators see
// them. Word n of the Stov FPGA lies at 0xE0000000 + 2n.
//
//   word 80    the purge inputs ("Safety/InPort9"): a plain input word
//   word 81    seconds of purging still to go
//   word 82    the purge state, one-hot (bits 0-4)
//   word 629   purge error register 0 (mapped, not used by the program)
//   word 630   purge error register 1: the error bits latch until acknowledged
//   word 631   acknowledge: writing 1 to a bit clears that bit of words 629
//              and 630, unless the group is "stuck" (the purge group is
//              error group 6 of the safety logic's model, sim_stovsafety.cpp,
//              which owns these three words; the verbs below reach it)
//   words 0-7  the manipulators' configuration words: what the program
//              writes reads back
//   words 56, 72  "Safety/OutPort1" and "Safety/InPort1": plain words here,
//              set only by the "mode" verb (bit 14 AUTO_MODE of word 56,
//              bits 5 AUTO1 and 6 AUTO2 of word 72)
//
// Control lines (numbers decimal or 0x hex):
//   purge in <value>       word 80 := value                     -> "ok"
//   purge bit <n> <0|1>    bit n of word 80                      -> "ok"
//   purge timer <s>        word 81 := s                          -> "ok"
//   purge state <bit>      word 82 := 1 << bit; "none" clears it -> "ok"
//   purge err <bits>       latches the bits in word 630          -> "ok"
//   purge stuck <0|1>      acknowledges clear nothing while 1    -> "ok"
//   purge show             -> "ok in=0x.. timer=.. state=0x.. err=0x.."
//   mode auto|manual       both AUTO inputs and AUTO_MODE set, or all three
//                          cleared                               -> "ok"
//   man <i>                configuration word of manipulator i (1..8)
//                                                                -> "ok <value>"
#include "OS/platform/platform.h"
#include "OS/platform/regwin.h"
#include "OS/platform/simboard.h"
#include "sim_models.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace zelplat {
namespace {
namespace purge {

constexpr uint64_t kBase = 0xE0000000u;
constexpr unsigned kInPort9 = 80, kTimer = 81, kState = 82, kError1 = 630;
constexpr unsigned kPurgeGroup = 6;
constexpr unsigned kOutPort1 = 56, kInPort1 = 72;
constexpr uint32_t kAutoInputs = 0x0060, kAutoOutput = 0x4000;
constexpr unsigned kManipulators = 8;

uint64_t Word(unsigned n) { return kBase + 2u * n; }

bool Number(const std::string& text, uint32_t* v) {
  if (text.empty()) return false;
  char* end = nullptr;
  unsigned long n = strtoul(text.c_str(), &end, 0);
  if (end == nullptr || *end != 0 || text[0] == '-' || n > 0xFFFFFFFFul) return false;
  *v = static_cast<uint32_t>(n);
  return true;
}

uint32_t Peek(unsigned word) {
  uint32_t v = 0;
  SimPeek(Word(word), 2, &v);
  return v;
}

std::string PurgeVerb(const std::vector<std::string>& w) {
  if (w.size() < 2) return "error usage: purge in|bit|timer|state|err|stuck|show ...";
  const std::string& sub = w[1];
  uint32_t a = 0, b = 0;
  if (sub == "show") {
    char line[96];
    snprintf(line, sizeof line, "ok in=0x%04x timer=%u state=0x%04x err=0x%04x", Peek(kInPort9), Peek(kTimer),
             Peek(kState), Peek(kError1));
    return line;
  }
  if (w.size() < 3) return "error missing value";
  if (sub == "state" && w[2] == "none") {
    SimPoke(Word(kState), 2, 0);
    return "ok";
  }
  if (!Number(w[2], &a)) return "error bad number " + w[2];
  if (sub == "in" && a <= 0xFFFF) {
    SimPoke(Word(kInPort9), 2, a);
  } else if (sub == "bit" && a < 16 && w.size() >= 4 && Number(w[3], &b) && b <= 1) {
    SimPokeBits(Word(kInPort9), 2, 1u << a, b << a);
  } else if (sub == "timer" && a <= 0xFFFF) {
    SimPoke(Word(kTimer), 2, a);
  } else if (sub == "state" && a < 5) {
    SimPoke(Word(kState), 2, 1u << a);
  } else if (sub == "err" && a <= 0xFFFF) {
    return SimControl("safety err " + std::to_string(kPurgeGroup) + " 1 " + std::to_string(a));
  } else if (sub == "stuck" && a <= 1) {
    return SimControl(std::string("safety stuck ") + std::to_string(kPurgeGroup) + (a != 0 ? " on" : " off"));
  } else {
    return "error bad line";
  }
  return "ok";
}

std::string ModeVerb(const std::vector<std::string>& w) {
  if (w.size() != 2 || (w[1] != "auto" && w[1] != "manual")) return "error usage: mode auto|manual";
  bool const on = w[1] == "auto";
  SimPokeBits(Word(kInPort1), 2, kAutoInputs, on ? kAutoInputs : 0);
  SimPokeBits(Word(kOutPort1), 2, kAutoOutput, on ? kAutoOutput : 0);
  return "ok";
}

std::string ManVerb(const std::vector<std::string>& w) {
  uint32_t i = 0;
  if (w.size() != 2 || !Number(w[1], &i) || i < 1 || i > kManipulators) return "error usage: man <1..8>";
  return "ok " + std::to_string(Peek(i - 1));
}

}  // namespace purge
}  // namespace

void SimInstallStovPurge(int boardType) {
  using namespace purge;
  for (unsigned w : {kInPort9, kTimer, kState}) SimPoke(Word(w), 2, 0);
  // The test adapter has no manipulators; its first words are the Mirt
  // board's identity, which zelapp-mirt reads there.
  if (boardType != kBoardTestAdapter)
    for (unsigned i = 0; i < kManipulators; ++i) SimPoke(Word(i), 2, 0);
  SimControlAdd("purge", PurgeVerb);
  SimControlAdd("mode", ModeVerb);
  SimControlAdd("man", ManVerb);
}

}  // namespace zelplat
