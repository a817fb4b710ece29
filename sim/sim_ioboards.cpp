// The I/O boards of the simulated Mirt board: their inputs at rest (safety
// chains closed, brake power present, no PTC tripped, board at 25 °C), the
// feedback wiring of brake outputs to their state inputs, the module and
// extension detection words, and the output registers whose writes the
// register log keeps (outputs-off sequences).
//
// Settings:
//   ZEL_SIM_TIRV03_WILP  "1": the TIRV-03 carries a WILP-01 extension
//   ZEL_SIM_TIRV03_WOLB  "1": a WOLB module answers on the TIRV-03
// Tests change inputs with the control channel's "poke" (simboard.h).
#include "OS/platform/regwin.h"
#include "OS/platform/simboard.h"
#include "sim_models.h"
#include "sim_settings.h"

namespace zelplat {
namespace {

constexpr uint64_t kIo = kSimIoFpgaBase;          // I/O-board window
constexpr uint64_t kGwinIo = 0xE0004000u;         // TIRV-01's digital I/O window
constexpr uint16_t kTempWord = 100;               // 25.0 °C: (100 << 6) / 256

uint16_t Peek16(uint64_t phys) {
  uint32_t v = 0;
  SimPeek(phys, 2, &v);
  return static_cast<uint16_t>(v);
}

// An input word whose bits `mask` read what the output word's bits at
// `shift` positions lower hold (shift may be negative).
void Follow(uint64_t input, uint16_t mask, uint64_t output, int shift) {
  RegHook h;
  h.onRead = [=](uint32_t stored) {
    uint32_t out = Peek16(output);
    uint32_t moved = shift >= 0 ? out << shift : out >> -shift;
    return (stored & ~uint32_t(mask)) | (moved & mask);
  };
  SimSetRegHook(input, 2, h);
}

void Tirv01() {
  SimPoke(kGwinIo + 2 * 0, 2, 0x00FF);   // PortTirvIn1: no PTC tripped
  // PortTirvIn2: a Plen module in slot 2, a Dwen module in slot 3, brake and
  // emergency-brake power, enable chain, no collision, temperature and axis
  // limits good; TIRV_SW_OK reads the output of that name.
  SimPoke(kGwinIo + 2 * 1, 2, 0xEB06);
  Follow(kGwinIo + 2 * 1, 0x1000, kGwinIo + 2 * 8, 5);
  SimPoke(kGwinIo + 2 * 16, 2, 0xFFFF);  // Plen inputs (inverted): all off
  SimPoke(kGwinIo + 2 * 17, 2, 0x7000);  // the Trosk module's status answers
  SimPoke(kIo + 512 + 2 * 24, 2, kTempWord);
  SimRegLogWatch(kGwinIo + 2 * 8, kGwinIo + 2 * 17 + 1);
  SimRegLogWatch(kIo, kIo + 1);                     // LED word of the divider area
  SimRegLogWatch(kIo + 1024, kIo + 1024 + 2 * 4 - 1);
}

void Losk05() {
  SimPoke(kIo + 256 + 2 * 24, 2, kTempWord);
  SimRegLogWatch(kIo, kIo + 2 * 8 - 1);
  SimRegLogWatch(kIo + 512, kIo + 512 + 2 * 12 - 1);
}

void Mesk02() {
  SimPoke(kIo + 2 * 0, 2, 0x3FFF);   // no PTC tripped (0 = tripped)
  Follow(kIo + 2 * 1, 0x00FF, kIo + 2 * 16, 0);   // brake feedback = releases
  SimPoke(kIo + 2 * 2, 2, 0x003F);   // interlocks closed, all powers present
  SimPoke(kIo + 2 * 3, 2, 0x007F);   // enable chain good
  SimRegLogWatch(kIo + 2 * 16, kIo + 2 * 20 + 1);
}

void Tirv03() {
  SimPoke(kIo + 2 * 0, 2, 0x3FFF);   // no PTC tripped
  SimPoke(kIo + 2 * 1, 2, 0x0000);   // no short circuit
  Follow(kIo + 2 * 2, 0x00FF, kIo + 2 * 6, 0);    // brakes move as released
  SimPoke(kIo + 2 * 3, 2, 0x000F);   // interlocks closed, brake and board power
  SimPoke(kIo + 2 * 4, 2, 0x00FF);   // enable chain good
  SimPoke(kIo + 256 + 2 * 24, 2, kTempWord);
  // The extension probe: full scale on output 13 reads back above half
  // scale on input 16, unless a WILP-01 extension loads it.
  bool const wilp = SimSetting("ZEL_SIM_TIRV03_WILP") == "1";
  RegHook probe;
  probe.onRead = [wilp](uint32_t stored) -> uint32_t {
    if (Peek16(kIo + 512 + 2 * 13) != 0x7FFF) return stored;
    return wilp ? 0x1000 : 0x7000;
  };
  SimSetRegHook(kIo + 256 + 2 * 16, 2, probe);
  if (SimSetting("ZEL_SIM_TIRV03_WOLB") == "1") SimPoke(kIo + 256 + 2 * 32, 2, 0x5555);
  SimRegLogWatch(kIo + 2 * 6, kIo + 2 * 10 + 1);
  SimRegLogWatch(kIo + 512, kIo + 512 + 2 * 17 - 1);
}

void Wemb03() { SimRegLogWatch(kSimMirtFpgaBase + 2 * 45, kSimMirtFpgaBase + 2 * 45 + 1); }

}  // namespace

void SimInstallIoBoards(int boardType) {
  switch (boardType) {
    case 17: Wemb03(); break;
    case 19: Tirv03(); break;
    case 22: Losk05(); break;
    case 25: Tirv01(); break;
    case 34: Mesk02(); break;
    default: break;
  }
}

}  // namespace zelplat
