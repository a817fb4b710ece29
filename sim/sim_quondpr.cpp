// The simulated QUON-02B board's DSP (board type 35) on the dual-port RAM
// (the CPU-board window from byte 0x4000, 16-bit words). Installed by
// SimInstallQuonDpr. The DSP is booted over the PSC6 like every DSP of the
// board (sim_dsp.h); the fault "dsp" keeps it from running.
//
// The DSP runs one cycle of its program at each read, through a window, of
// a word it writes (state 0, status and errors 4 to 12, 120, alive 126, the
// ADC words 256 to 271), so a test sees exactly as many cycles as it makes
// reads and no cycle is lost between two reads of the CPU. Without a running
// DSP a read changes nothing. One cycle:
//   - after a boot: state := the boot state (1, GateDriverRamping; "hvdpr
//     bootstate" sets another, e.g. 11 for a DSP that fails its start), the
//     voltage at 0
//   - states 1, 2, 3 advance one a cycle to Ready (4); from Ready on: an
//     error bit in word 5 or 6 gives ErrorState (6), the end of the errors
//     ErrorRecovery (7) and then Ready; Ready becomes ClosedLoop (5) while
//     the set point (word 1) is not 0 and falls back when it is 0
//   - error words 5 and 6: the active faults ("hvdpr error") are ORed in;
//     a bit is cleared, and taken off the ack word 128 or 129, once the CPU
//     has ORed it into the ack word and the fault has ended
//   - status word 4: HVEnabled (bit 15) in ClosedLoop, Ramping (bit 13)
//     while the actual voltage is more than 1/64 of full scale off its
//     target, ErrorShutdown (bit 12) in ErrorState
//   - actual voltage word 8 moves 1/8 of the way to its target each cycle
//     (first order): the set point in ClosedLoop, else 0; OutPwm (word 7)
//     is half of it, the current word 9 a quarter
//   - ADC words 256 to 271, 12 bits left-aligned (3 V full scale): the
//     currents and the output voltage from words 8 and 9, the supplies at
//     their nominal values, the cascade reading in word 259 (raw 350, "2or4A"
//     of the cascade classification, unless "hvdpr cascade" sets another)
//   - the limits in force, words 13 to 16 and 18, from their interpolation
//     words (72.., 76.., 80.., 85.., 91..) for the set point (HvLimitInForce)
//   - word 120 counts the cycles
//   - the alive word 126 := 1, unless the CPU writes parameters (word 125
//     is 1) or the contact is lost ("hvdpr contact 0")
//
// For both high-voltage boards (types 32 and 35) the register log watches
// the CPU-board words of their bring-up: bytes 0x18-0x1F, 0x40-0x4F and
// 0x58-0x67.
//
// Control verb "hvdpr":
//   hvdpr state        -> "ok running <0|1> state <n> set <hex> actual <hex>
//                          status <hex> error <hex> <hex> ack <hex> <hex>
//                          alive <n> cycles <n>"
//   hvdpr error <error> <error2>   active faults (hex; 0 0 ends them) -> "ok"
//   hvdpr cascade <raw>            ADC reading of word 259 (0..4095) -> "ok"
//   hvdpr contact <0|1>            0: the DSP stops setting word 126 -> "ok"
//   hvdpr bootstate <n>            state after the next boot -> "ok"
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "OS/platform/platform.h"
#include "OS/platform/regwin.h"
#include "OS/platform/simboard.h"
#include "sim_dsp.h"
#include "sim_hvdsp.h"
#include "sim_models.h"

namespace zelplat {
// A named namespace: the sim files share unity batches.
namespace quondprmodel {

constexpr uint64_t kDpr = kSimMirtFpgaBase + 0x4000;

constexpr unsigned kState = 0;
constexpr unsigned kSetPoint = 1;
constexpr unsigned kStatus = 4;
constexpr unsigned kError = 5;
constexpr unsigned kError2 = 6;
constexpr unsigned kOutPwm = 7;
constexpr unsigned kActVolt = 8;
constexpr unsigned kActCurrent = 9;
constexpr unsigned kSlopePeakB = 12;
// The limits in force and the interpolation words they come from (value
// at 30 kV, at 90 kV, factor, offset).
constexpr unsigned kOverVoltAct = 13;
constexpr unsigned kUnderVoltAct = 14;
constexpr unsigned kCurBufferAct = 15;
constexpr unsigned kCurLimitAct = 16;
constexpr unsigned kTrCurrAct = 18;
constexpr unsigned kOVolt30 = 72;
constexpr unsigned kUVolt30 = 76;
constexpr unsigned kCurBuf30 = 80;
constexpr unsigned kCurLim30 = 85;
constexpr unsigned kTrfLim30 = 91;
constexpr unsigned kDprTest = 120;
constexpr unsigned kParamWrite = 125;
constexpr unsigned kAlive = 126;
constexpr unsigned kErrorAck = 128;
constexpr unsigned kError2Ack = 129;
constexpr unsigned kAdc = 256;
constexpr unsigned kAdcCount = 16;
constexpr unsigned kCascadeAdc = 259;

enum : uint16_t {
  kReady = 4,
  kClosedLoop = 5,
  kErrorState = 6,
  kErrorRecovery = 7,
};

constexpr uint16_t kStHVEnabled = 0x8000;
constexpr uint16_t kStRamping = 0x2000;
constexpr uint16_t kStErrorShutdown = 0x1000;

constexpr unsigned kDefaultCascade = 350;

// Raw 12-bit readings of the supplies at their nominal values (3 V full
// scale behind each input's divider), by ADC word.
struct Supply {
  unsigned word;
  unsigned raw;
};
constexpr Supply kSupplies[] = {
    {264, 3868},   // -17 V
    {265, 2252},   // 3.3 V
    {266, 3868},   // 17 V
    {267, 2730},   // 24 V electronics
    {268, 2730},   // 24 V power
    {269, 2457},   // 1.8 V
    {270, 3868},   // 17 V gate driver
};

constexpr uint64_t Addr(unsigned w) { return kDpr + 2 * w; }

uint16_t Peek16(unsigned w) {
  uint32_t v = 0;
  SimPeek(Addr(w), 2, &v);
  return static_cast<uint16_t>(v);
}
void Poke16(unsigned w, uint16_t v) { SimPoke(Addr(w), 2, v); }

// The model's state: under the simulated address space's lock, which every
// hook holds and the control verbs take.
struct Model {
  bool running = false;
  uint16_t bootState = 1;
  uint16_t activeError = 0;
  uint16_t activeError2 = 0;
  unsigned cascade = kDefaultCascade;
  bool contact = true;
  double actual = 0.0;   // Q15 of the voltage full scale
  uint32_t cycles = 0;
};

Model& M() {
  static Model* const m = new Model;   // hooks may run until the process ends
  return *m;
}


uint16_t Adc(double value) {
  long raw = static_cast<long>(value < 0 ? -value : value);
  if (raw > 4095) raw = 4095;
  return static_cast<uint16_t>(raw << 4);
}

// Error bits: the active faults latch; an acked bit whose fault has ended
// is cleared in the error word and taken off the ack word.
void Errors(unsigned errWord, unsigned ackWord, uint16_t active) {
  uint16_t err = static_cast<uint16_t>(Peek16(errWord) | active);
  uint16_t const ack = Peek16(ackWord);
  uint16_t const done = static_cast<uint16_t>(ack & ~active & err);
  err = static_cast<uint16_t>(err & ~done);
  Poke16(errWord, err);
  if (done != 0) Poke16(ackWord, static_cast<uint16_t>(ack & ~done));
}

uint16_t NextState(uint16_t state, bool errors, bool setPoint) {
  if (state >= 1 && state < kReady) return static_cast<uint16_t>(state + 1);
  switch (state) {
    case kReady:
    case kClosedLoop:
      if (errors) return kErrorState;
      return setPoint ? kClosedLoop : kReady;
    case kErrorState: return errors ? kErrorState : kErrorRecovery;
    case kErrorRecovery: return errors ? kErrorState : kReady;
    default: return state;   // a state the program does not leave
  }
}

// One cycle of the DSP's program.
void Cycle(Model& m) {
  if (!SimDspBooted()) {
    m.running = false;
    return;
  }
  if (!m.running) {
    m.running = true;
    m.actual = 0.0;
    Poke16(kState, m.bootState);
  } else {
    Errors(kError, kErrorAck, m.activeError);
    Errors(kError2, kError2Ack, m.activeError2);
    bool const errors = Peek16(kError) != 0 || Peek16(kError2) != 0;
    Poke16(kState, NextState(Peek16(kState), errors, Peek16(kSetPoint) != 0));
  }
  uint16_t const state = Peek16(kState);
  double const target = state == kClosedLoop ? static_cast<int16_t>(Peek16(kSetPoint)) : 0.0;
  m.actual += (target - m.actual) / 8.0;
  double const current = m.actual / 4.0;
  uint16_t status = 0;
  if (state == kClosedLoop) status |= kStHVEnabled;
  if (target - m.actual > 512.0 || m.actual - target > 512.0) status |= kStRamping;
  if (state == kErrorState) status |= kStErrorShutdown;
  Poke16(kStatus, status);
  Poke16(kOutPwm, static_cast<uint16_t>(static_cast<int16_t>(m.actual / 2.0)));
  Poke16(kActVolt, static_cast<uint16_t>(static_cast<int16_t>(m.actual)));
  Poke16(kActCurrent, static_cast<uint16_t>(static_cast<int16_t>(current)));
  // 15-bit words to 12-bit readings.
  Poke16(kAdc + 0, Adc(current / 8.0));
  Poke16(kAdc + 1, Adc(current / 16.0));
  Poke16(kAdc + 2, Adc(current / 16.0));
  Poke16(kCascadeAdc, Adc(m.cascade));
  Poke16(kAdc + 4, Adc(m.actual / 8.0));
  Poke16(kAdc + 6, Adc(current / 16.0));
  for (Supply const& s : kSupplies) Poke16(s.word, Adc(s.raw));
  // The limits in force for the set point, from the interpolation words.
  int32_t const sp = static_cast<int16_t>(Peek16(kSetPoint));
  struct InForce {
    unsigned word, from;
  };
  constexpr InForce kInForce[] = {{kOverVoltAct, kOVolt30}, {kUnderVoltAct, kUVolt30}, {kCurBufferAct, kCurBuf30},
                                  {kCurLimitAct, kCurLim30}, {kTrCurrAct, kTrfLim30}};
  for (InForce const& f : kInForce) Poke16(f.word, HvLimitInForce(Peek16(f.from), Peek16(f.from + 1), sp));
  Poke16(kDprTest, static_cast<uint16_t>(Peek16(kDprTest) + 1));
  if (m.contact && Peek16(kParamWrite) != 1) Poke16(kAlive, 1);
  ++m.cycles;
}

bool ParseHex(const std::string& text, uint16_t* v) {
  char* end = nullptr;
  unsigned long const n = strtoul(text.c_str(), &end, 16);
  if (text.empty() || *end != '\0' || n > 0xFFFF) return false;
  *v = static_cast<uint16_t>(n);
  return true;
}

bool ParseUint(const std::string& text, unsigned long max, unsigned* v) {
  char* end = nullptr;
  unsigned long const n = strtoul(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0' || n > max) return false;
  *v = static_cast<unsigned>(n);
  return true;
}

std::string Control(const std::vector<std::string>& w) {
  SimSpaceLock lock;
  Model& m = M();
  if (w.size() == 2 && w[1] == "state") {
    char buf[200];
    snprintf(buf, sizeof buf,
             "ok running %d state %u set 0x%x actual 0x%x status 0x%x error 0x%x 0x%x ack 0x%x 0x%x "
             "alive %u cycles %u",
             SimDspBooted() ? 1 : 0, Peek16(kState), Peek16(kSetPoint), Peek16(kActVolt), Peek16(kStatus),
             Peek16(kError), Peek16(kError2), Peek16(kErrorAck), Peek16(kError2Ack), Peek16(kAlive),
             static_cast<unsigned>(m.cycles));
    return buf;
  }
  uint16_t e1 = 0, e2 = 0;
  if (w.size() == 4 && w[1] == "error" && ParseHex(w[2], &e1) && ParseHex(w[3], &e2)) {
    m.activeError = e1;
    m.activeError2 = e2;
    return "ok";
  }
  unsigned n = 0;
  if (w.size() == 3 && w[1] == "cascade" && ParseUint(w[2], 4095, &n)) {
    m.cascade = n;
    return "ok";
  }
  if (w.size() == 3 && w[1] == "contact" && ParseUint(w[2], 1, &n)) {
    m.contact = n != 0;
    return "ok";
  }
  if (w.size() == 3 && w[1] == "bootstate" && ParseUint(w[2], 0xFFFF, &n)) {
    m.bootState = static_cast<uint16_t>(n);
    return "ok";
  }
  return "error usage: hvdpr state | error <hex> <hex> | cascade <raw> | contact <0|1> | bootstate <n>";
}

void CycleOnRead(unsigned word) {
  RegHook h;
  h.onRead = [word](uint32_t) -> uint32_t {
    Cycle(M());
    return Peek16(word);
  };
  SimSetRegHook(Addr(word), 2, std::move(h));
}

}  // namespace quondprmodel

void SimInstallQuonDpr(int boardType) {
  using namespace quondprmodel;
  if (boardType == kBoardQuon02 || boardType == kBoardQuon02B) {
    // The CPU-board words that the high-voltage boards' bring-up sets.
    SimRegLogWatch(kSimMirtFpgaBase + 0x18, kSimMirtFpgaBase + 0x1F);
    SimRegLogWatch(kSimMirtFpgaBase + 0x40, kSimMirtFpgaBase + 0x4F);
    SimRegLogWatch(kSimMirtFpgaBase + 0x58, kSimMirtFpgaBase + 0x67);
  }
  if (boardType != kBoardQuon02B) return;
  {
    SimSpaceLock lock;
    M() = Model{};
    CycleOnRead(kState);
    for (unsigned w = kStatus; w <= kSlopePeakB; ++w) CycleOnRead(w);
    CycleOnRead(kDprTest);
    CycleOnRead(kAlive);
    for (unsigned w = kAdc; w < kAdc + kAdcCount; ++w) CycleOnRead(w);
  }
  SimControlAdd("hvdpr", Control);
}

}  // namespace zelplat
