// The simulated RYV board's DSP (board type 33) on the dual-port RAM (the
// CPU-board window from byte 0x4000, 16-bit words). Installed by
// SimInstallRyv; it answers only while the DSP runs (SimDspBooted), except
// the motor-position drivers, which work from power-on.
//
//   word 8 (ready)       reads 0x55AA while the DSP runs
//   word 7 (WdCounter)   advances by one per millisecond while the DSP runs
//                        (read by read; the CPU clears it)
//   word 256             motor-position drivers: a write of 177 (or 49, a
//                        retry) leaves 140; while retries are asked for
//                        ("ryv retries <n>"), each handshake sets bit 0x80 of
//                        word 268 once more. Faults: "ryvdrivers" the
//                        drivers never answer (the word keeps what was
//                        written); "ryvretry" every handshake asks for a
//                        retry
//   word 4               a write of 1 (read flash) is cleared at once
//   word 15 (RtTrig)     a write of 1 runs the command of word 14: 21 copies
//                        the flash block into words 6144-6397 (ErrBits bit 1
//                        when "ryv badsum 1" is set), 22 copies words
//                        6144-6397 into the flash block; any other set runs
//                        a log (RtIndex := 2048); then RtTrig reads 0
//   CPU-board word 0x20 bit 0x20000 (board power good) reads 1 unless the
//                        fault "ryvpower" is set
//   fault "ryvbadsum"    the flash's checksum is bad from power-on (as
//                        "ryv badsum 1")
//   word 10 (supply)     reads 6 bar (96) while the DSP runs
//   channel words 34-35  the flow scale factor (fixed point) reads 800 while
//                        the DSP runs and nothing else was written there
//   channels 1-3         on reads of their actual words (6, 7, 8, 12) the
//                        pressure, flow and motor position move towards
//                        what the valve's run mode and set points ask
//                        (first order, 200 ms)
//
// Register log (ZEL_SIM_REGLOG): the channels' mode words (25, 83, 141),
// word 256 and the CPU-board FPGA's 16-bit word 49.
//
// Control verb "ryv":
//   ryv state              -> "ok booted <0|1> flashreads <n>"
//   ryv badsum <0|1>       -> "ok"
//   ryv retries <n>        -> "ok"
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "OS/platform/platform.h"
#include "OS/platform/regwin.h"
#include "OS/platform/simboard.h"
#include "sim_dsp.h"
#include "sim_models.h"

namespace zelplat {
// A named namespace: the sim files share unity batches.
namespace ryvmodel {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kDpr = kSimMirtFpgaBase + 0x4000;
constexpr unsigned kWdCounter = 7;
constexpr unsigned kReady = 8;
constexpr unsigned kReadFlash = 4;
constexpr unsigned kErrBits = 6;
constexpr unsigned kLogSet = 14;
constexpr unsigned kRtTrig = 15;
constexpr unsigned kRtIndex = 16;
constexpr unsigned kMotorDrivers = 256;
constexpr unsigned kDriverStatus = 268;
constexpr unsigned kSupply = 10;
constexpr uint16_t kSupplyDsp = 96;      // 6 bar in 1/16 bar
constexpr unsigned kChScaleHigh = 35;    // high word of the flow scale factor
constexpr uint16_t kScaleDefault = 800;
constexpr unsigned kCalib = 6144;
constexpr unsigned kCalibWords = 254;
constexpr unsigned kChannels = 3;
constexpr double kTauMs = 200.0;

constexpr uint64_t Addr(unsigned w) { return kDpr + 2 * w; }
constexpr unsigned ChWord(unsigned n, unsigned k) { return 24 + 58 * (n - 1) + k; }

uint16_t Peek16(unsigned w) {
  uint32_t v = 0;
  SimPeek(Addr(w), 2, &v);
  return static_cast<uint16_t>(v);
}
void Poke16(unsigned w, uint16_t v) { SimPoke(Addr(w), 2, v); }

struct Channel {
  double press = 0.0;   // DSP pressure units (1/16 bar)
  double flow = 0.0;    // 1/16 Nl/min
  double pos = 0.0;     // motor steps
};

// Model state; its mutex is taken only inside hooks (after the address
// space's lock), control handlers use the atomics.
struct Model {
  std::mutex mx;
  std::vector<uint16_t> flash;
  Channel ch[kChannels];
  Clock::time_point lastChannels = Clock::now();
  Clock::time_point lastWd = Clock::now();
  std::atomic<bool> badSum{false};
  std::atomic<int> retries{0};
  std::atomic<int> flashReads{0};
};

Model& M() {
  static Model m;
  return m;
}

std::vector<uint16_t> ValidFlash() {
  std::vector<uint16_t> b(kCalibWords, 0);
  b[0] = 0x5631;   // "V1"
  b[1] = 0x5259;   // "RY"
  for (unsigned i = 2; i < kCalibWords - 2; ++i) b[i] = static_cast<uint16_t>(0x1000 + i);
  uint32_t sum = 0;
  for (unsigned i = 0; i < kCalibWords - 2; ++i) sum += b[i];
  b[kCalibWords - 2] = static_cast<uint16_t>(sum & 0xFFFF);
  b[kCalibWords - 1] = static_cast<uint16_t>(sum >> 16);
  return b;
}

// Moves the channels towards their targets for the time since the last step.
void StepChannels(Model& m) {
  const Clock::time_point now = Clock::now();
  const double dt = std::chrono::duration<double, std::milli>(now - m.lastChannels).count();
  m.lastChannels = now;
  const double k = 1.0 - std::exp(-dt / kTauMs);
  for (unsigned n = 1; n <= kChannels; ++n) {
    Channel& c = m.ch[n - 1];
    const uint16_t mode = Peek16(ChWord(n, 1));
    const double lo = static_cast<int16_t>(Peek16(ChWord(n, 48)));
    const double hi = static_cast<int16_t>(Peek16(ChWord(n, 49)));
    double posTarget = c.pos;
    double pressTarget = 0.0;
    double flowTarget = 0.0;
    const double open = hi != lo ? (c.pos - lo) / (hi - lo) : 0.0;
    switch (mode) {
      case 3:
      case 4:
        posTarget = static_cast<int16_t>(Peek16(ChWord(n, 2)));
        pressTarget = 160.0 * open;        // fully open: 10 bar
        flowTarget = 10.0 * pressTarget;
        break;
      case 5:
        pressTarget = static_cast<int16_t>(Peek16(ChWord(n, 3)));
        flowTarget = 10.0 * pressTarget;
        break;
      case 6:
        flowTarget = static_cast<int16_t>(Peek16(ChWord(n, 4)));
        pressTarget = flowTarget / 10.0;
        break;
      default:   // shut
        posTarget = lo;
        break;
    }
    c.pos += (posTarget - c.pos) * k;
    c.press += (pressTarget - c.press) * k;
    c.flow += (flowTarget - c.flow) * k;
    Poke16(ChWord(n, 12), static_cast<uint16_t>(static_cast<int16_t>(std::lround(c.pos))));
    Poke16(ChWord(n, 7), static_cast<uint16_t>(static_cast<int16_t>(std::lround(c.press))));
    Poke16(ChWord(n, 6), static_cast<uint16_t>(static_cast<int16_t>(std::lround(c.flow))));
    Poke16(ChWord(n, 8), static_cast<uint16_t>(static_cast<int16_t>(std::lround(c.press / 4.0))));
  }
}

void RunCommand(Model& m) {
  const uint16_t set = Peek16(kLogSet);
  if (set == 21) {
    m.flashReads.fetch_add(1);
    for (unsigned i = 0; i < kCalibWords; ++i) Poke16(kCalib + i, m.flash[i]);
    const uint16_t err = Peek16(kErrBits);
    Poke16(kErrBits, static_cast<uint16_t>(m.badSum.load() ? (err | 0x2) : (err & ~0x2)));
  } else if (set == 22) {
    for (unsigned i = 0; i < kCalibWords; ++i) m.flash[i] = Peek16(kCalib + i);
  } else {
    Poke16(kRtIndex, 2048);
  }
}

std::string Control(const std::vector<std::string>& w) {
  Model& m = M();
  if (w.size() >= 2 && w[1] == "state")
    return "ok booted " + std::to_string(SimDspBooted() ? 1 : 0) + " flashreads " +
           std::to_string(m.flashReads.load());
  if (w.size() >= 3 && w[1] == "badsum") {
    m.badSum.store(std::atoi(w[2].c_str()) != 0);
    return "ok";
  }
  if (w.size() >= 3 && w[1] == "retries") {
    m.retries.store(std::atoi(w[2].c_str()));
    return "ok";
  }
  return "error usage: ryv state | badsum <0|1> | retries <n>";
}

}  // namespace ryvmodel

void SimInstallRyv(int boardType) {
  using namespace ryvmodel;
  if (boardType != kBoardRyv) return;
  Model& m = M();
  {
    std::lock_guard<std::mutex> lk(m.mx);
    m.flash = ValidFlash();
    for (Channel& c : m.ch) c = Channel{};
    m.lastChannels = m.lastWd = Clock::now();
  }
  m.badSum.store(SimFault("ryvbadsum"));
  m.retries.store(0);
  m.flashReads.store(0);

  RegHook ready;
  ready.onRead = [](uint32_t stored) -> uint32_t { return SimDspBooted() ? 0x55AA : stored; };
  SimSetRegHook(Addr(kReady), 2, ready);

  RegHook wd;
  wd.onRead = [](uint32_t stored) -> uint32_t {
    Model& mm = M();
    std::lock_guard<std::mutex> lk(mm.mx);
    const Clock::time_point now = Clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - mm.lastWd).count();
    if (!SimDspBooted() || ms <= 0) return stored;
    mm.lastWd += std::chrono::milliseconds(ms);
    const uint32_t v = (stored + static_cast<uint32_t>(ms)) & 0xFFFF;
    Poke16(kWdCounter, static_cast<uint16_t>(v));
    return v;
  };
  wd.onWrite = [](uint32_t, uint32_t written) -> uint32_t {
    Model& mm = M();
    std::lock_guard<std::mutex> lk(mm.mx);
    mm.lastWd = Clock::now();
    return written;
  };
  SimSetRegHook(Addr(kWdCounter), 2, wd);

  RegHook drivers;
  drivers.onWrite = [](uint32_t, uint32_t written) -> uint32_t {
    if (written != 177 && written != 49) return written;
    if (SimFault("ryvdrivers")) return written;
    Model& mm = M();
    bool retry = mm.retries.load() > 0;
    if (retry) mm.retries.fetch_sub(1);
    if (SimFault("ryvretry")) retry = true;
    const uint16_t st = Peek16(kDriverStatus);
    Poke16(kDriverStatus, static_cast<uint16_t>(retry ? (st | 0x80) : (st & ~0x80)));
    return 140;
  };
  SimSetRegHook(Addr(kMotorDrivers), 2, drivers);

  RegHook readFlash;
  readFlash.onWrite = [](uint32_t, uint32_t written) -> uint32_t {
    return SimDspBooted() && written == 1 ? 0 : written;
  };
  SimSetRegHook(Addr(kReadFlash), 2, readFlash);

  RegHook trig;
  trig.onWrite = [](uint32_t, uint32_t written) -> uint32_t {
    if (!SimDspBooted() || written != 1) return written;
    Model& mm = M();
    std::lock_guard<std::mutex> lk(mm.mx);
    RunCommand(mm);
    return 0;
  };
  SimSetRegHook(Addr(kRtTrig), 2, trig);

  for (unsigned n = 1; n <= kChannels; ++n) {
    for (unsigned k : {6u, 7u, 8u, 12u}) {
      RegHook act;
      act.onRead = [n, k](uint32_t stored) -> uint32_t {
        if (!SimDspBooted()) return stored;
        Model& mm = M();
        std::lock_guard<std::mutex> lk(mm.mx);
        StepChannels(mm);
        return Peek16(ChWord(n, k));
      };
      SimSetRegHook(Addr(ChWord(n, k)), 2, act);
    }
  }

  RegHook supply;
  supply.onRead = [](uint32_t stored) -> uint32_t { return SimDspBooted() ? kSupplyDsp : stored; };
  SimSetRegHook(Addr(kSupply), 2, supply);

  for (unsigned n = 1; n <= kChannels; ++n) {
    RegHook scale;
    scale.onRead = [](uint32_t stored) -> uint32_t {
      return SimDspBooted() && stored == 0 ? kScaleDefault : stored;
    };
    SimSetRegHook(Addr(ChWord(n, kChScaleHigh)), 2, scale);
  }

  RegHook power;
  power.onRead = [](uint32_t stored) -> uint32_t {
    return SimFault("ryvpower") ? (stored & ~0x20000u) : (stored | 0x20000u);
  };
  SimSetRegHook(kSimMirtFpgaBase + 0x20, 4, power);

  // The register log shows the valves' command words, the drivers'
  // handshake and the board's output word.
  for (unsigned n = 1; n <= kChannels; ++n) SimRegLogWatch(Addr(ChWord(n, 1)), Addr(ChWord(n, 1)) + 1);
  SimRegLogWatch(Addr(kMotorDrivers), Addr(kMotorDrivers) + 1);
  SimRegLogWatch(kSimMirtFpgaBase + 2 * 49, kSimMirtFpgaBase + 2 * 49 + 1);

  SimControlAdd("ryv", Control);
}

}  // namespace zelplat
