// The simulated high-voltage board's DSP program (sim_hvdsp.h).
#include "sim_hvdsp.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "sim_dsp.h"
#include "sim_models.h"
#include "OS/platform/simboard.h"

namespace zelplat {
namespace hvdsp_model {

using Words = std::array<uint16_t, 16>;

// A per-type override applied after the answer is built; the "fault" verb sets it.
enum class Fault { None, WrongType, Silent };

struct HvDsp {
  // Signed, from word 1 of the last command; `actual` moves toward it by one eighth per command.
  int32_t setPoint = 0;   // Q15
  int32_t actual = 0;     // Q15
  uint16_t cmdBits = 0;
  uint16_t peak = 0;
  uint16_t forcedStatus = 0;
  uint16_t forcedStatus2 = 0;
  // Advances by 7 per trace telegram and is masked to 15 bits when answered.
  uint16_t traceCounter = 0;
  std::array<uint16_t, 16> anin{};
  // Whole request telegrams, word 0 included, keyed by set type; a get of type t reads entry t -
  // 1.
  std::map<int, Words> params;   // by set type
  std::map<int, Fault> faults;   // by telegram type
};

// Under the simulated address space's lock (the responder runs under it).
HvDsp& M() {
  static HvDsp m;
  return m;
}


// Index 0 is never answered, since type 13 returns words 1 to 15.
void DefaultAnins(HvDsp& m) {
  // Raw 12-bit readings of a healthy board: 2 or 4 A cascade (352), 24 V
  // supplies (2730 = 24 V at gain 12), 17 V, 3.3 V and the references.
  uint16_t const raw[16] = {0, 352, 0, 0, 0, 0, 0, 0, 2730, 2730, 3867, 2252, 3867, 2730, 1365, 0};
  for (unsigned i = 0; i < 16; ++i) m.anin[i] = raw[i];
}

void Command(HvDsp& m, const uint16_t req[16], uint16_t rsp[16]) {
  m.setPoint = static_cast<int16_t>(req[1]);
  m.cmdBits = req[3];
  int32_t const diff = m.setPoint - m.actual;
  m.actual += diff / 8;
  // Once the gap is under 8, diff / 8 truncates to 0 and actual snaps to the set point. Example,
  // from 0 toward 8000: 1000, then 1875.
  if (diff / 8 == 0) m.actual = m.setPoint;
  // Scales Q15 to 12 bits: actual 32767 gives 4095, and the current word is 1023.
  uint16_t const voltWord = static_cast<uint16_t>(m.actual * 4095 / 32767);
  uint16_t const currWord = static_cast<uint16_t>(voltWord / 4);
  // Peak is cleared before the new current is compared, so the answer to a clearing command shows
  // that command's own current.
  if (m.cmdBits & 0x4000) m.peak = 0;
  if (currWord > m.peak) m.peak = currWord;
  uint16_t status = m.forcedStatus;
  if (m.setPoint > 0 || m.actual > 0) status |= 0x8000;
  uint16_t status2 = m.forcedStatus2;
  if (m.actual != m.setPoint) status2 |= 0x4000;
  if (m.cmdBits & 0x2000) status2 |= 0x1000;
  for (unsigned i = 1; i < 16; ++i) rsp[i] = 0;
  // Type 4 with a zero low byte; the DSP model writes the checksum there after the responder
  // returns.
  rsp[0] = static_cast<uint16_t>(4 << 8);
  rsp[1] = static_cast<uint16_t>(m.actual / 2);
  rsp[2] = status;
  rsp[3] = status2;
  rsp[4] = req[1];
  rsp[5] = voltWord;
  rsp[6] = currWord;
  rsp[7] = m.peak;
}

// Words 1 to 6 of the limits in force: over-voltage, under-voltage, current
// buffer, current limit, slope limit, transformer current, each from its
// pair of the two interpolation sets.
void LimitsInForce(HvDsp const& m, uint16_t rsp[16]) {
  auto set1 = m.params.find(7);
  auto set2 = m.params.find(9);
  // Both interpolation sets must have been stored; otherwise type 6 answers the stored type-5
  // words unchanged.
  if (set1 == m.params.end() || set2 == m.params.end()) return;
  Words const& a = set1->second;
  Words const& b = set2->second;
  uint16_t const pairs[6][2] = {{a[1], a[2]}, {a[5], a[6]}, {a[9], a[10]}, {b[1], b[2]}, {b[5], b[6]}, {b[7], b[8]}};
  for (unsigned i = 0; i < 6; ++i) rsp[1 + i] = HvLimitInForce(pairs[i][0], pairs[i][1], m.setPoint);
}

void Respond(const uint16_t req[16], uint16_t rsp[16]) {
  HvDsp& m = M();
  int const type = req[0] >> 8;
  switch (type) {
    case 2:
      rsp[1] = static_cast<uint16_t>(req[1] + 1);
      break;
    case 3:
      Command(m, req, rsp);
      break;
    // Sets are echoed because rsp starts as a copy of req.
    case 5: case 7: case 9: case 11: case 14: {
      Words w{};
      for (unsigned i = 0; i < 16; ++i) w[i] = req[i];
      m.params[type] = w;
      break;
    }
    case 6: case 8: case 10: case 12: case 15: {
      auto it = m.params.find(type - 1);
      // A get before its set answers zeros in words 1 to 15; word 0 keeps the request's type.
      for (unsigned i = 1; i < 16; ++i) rsp[i] = it == m.params.end() ? 0 : it->second[i];
      if (type == 6) LimitsInForce(m, rsp);
      break;
    }
    case 13:
      for (unsigned i = 1; i < 16; ++i) rsp[i] = m.anin[i];
      break;
    case 16:
      // Example with the counter at 0: pairs (0,0), (1,2) up to (6,12), and the counter ends at 7.
      for (unsigned p = 0; p < 7; ++p) {
        rsp[1 + 2 * p] = static_cast<uint16_t>(m.traceCounter & 0x7FFF);
        rsp[2 + 2 * p] = static_cast<uint16_t>((2 * m.traceCounter) & 0x7FFF);
        ++m.traceCounter;
      }
      rsp[15] = 0;
      break;
    case 18:
      // rsp[1] takes req[15] and rsp[15] takes req[1].
      for (unsigned i = 1; i < 16; ++i) rsp[i] = req[16 - i];
      break;
    default:
      break;   // echoed
  }
  // The override applies to every type, including those handled above.
  auto f = m.faults.find(type);
  if (f == m.faults.end()) return;
  if (f->second == Fault::WrongType) rsp[0] = static_cast<uint16_t>(rsp[0] + 0x100);
  if (f->second == Fault::Silent)
    for (unsigned i = 0; i < 16; ++i) rsp[i] = 0xFFFF;
}

// Text that is not a number yields 0, with no error.
uint32_t Num(std::string const& s, int base) { return static_cast<uint32_t>(strtoul(s.c_str(), nullptr, base)); }

std::string Control(const std::vector<std::string>& w) {
  if (w.size() < 2) return "error: hvdsp state|anin|status|fault|mode";
  SimSpaceLock lock;
  HvDsp& m = M();
  if (w[1] == "state") {
    char buf[96];
    snprintf(buf, sizeof buf, "ok set %x actual %x status %x %x cmd %x", static_cast<unsigned>(m.setPoint & 0xFFFF),
             static_cast<unsigned>(m.actual & 0xFFFF), m.forcedStatus, m.forcedStatus2, m.cmdBits);
    return buf;
  }
  if (w[1] == "anin" && w.size() == 4) {
    uint32_t const n = Num(w[2], 10);
    // Index 0 is refused because type 13 never answers it.
    if (n < 1 || n > 15) return "error: input 1..15";
    // Base 0 accepts decimal or 0x-prefixed hex.
    m.anin[n] = static_cast<uint16_t>(Num(w[3], 0));
    return "ok";
  }
  if (w[1] == "status" && w.size() == 4) {
    m.forcedStatus = static_cast<uint16_t>(Num(w[2], 16));
    m.forcedStatus2 = static_cast<uint16_t>(Num(w[3], 16));
    return "ok";
  }
  if (w[1] == "fault" && w.size() == 4) {
    int const type = static_cast<int>(Num(w[2], 10));
    if (w[3] == "none")
      m.faults.erase(type);
    else if (w[3] == "wrongtype")
      m.faults[type] = Fault::WrongType;
    else if (w[3] == "silent")
      m.faults[type] = Fault::Silent;
    else
      return "error: none|wrongtype|silent";
    return "ok";
  }
  if (w[1] == "mode" && w.size() == 3) {
    static const std::map<std::string, SimDspMode> modes = {{"answer", SimDspMode::Answer},
                                                            {"silent", SimDspMode::Silent},
                                                            {"badcrc", SimDspMode::BadChecksum},
                                                            {"wrongtype", SimDspMode::WrongType}};
    auto it = modes.find(w[2]);
    if (it == modes.end()) return "error: answer|silent|badcrc|wrongtype";
    SimDspSetMode(it->second);
    return "ok";
  }
  return "error: hvdsp state|anin|status|fault|mode";
}

}  // namespace hvdsp_model

void SimInstallHvDsp(int boardType) {
  // Other board types keep the DSP model's default responder.
  if (boardType != 32) return;
  {
    SimSpaceLock lock;
    // Resets the model under the lock the responder runs under; the responder is installed after
    // the block, because SimDspSetResponder takes the lock itself.
    hvdsp_model::M() = hvdsp_model::HvDsp{};
    hvdsp_model::DefaultAnins(hvdsp_model::M());
  }
  SimDspSetResponder(hvdsp_model::Respond);
  SimControlAdd("hvdsp", hvdsp_model::Control);
}

}  // namespace zelplat
