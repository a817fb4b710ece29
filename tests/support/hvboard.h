// The simulated QUON-02 board with its DSP program running and the DSP
// telegram link over the CPU-board FPGA set up: where the tests and the
// benchmark of the high-voltage telegram interface, device and shell
// command start.
#pragma once

#include "OS/platform/simboard.h"
#include "Zel4Drv/Bsp/dspspi.h"
#include "sim/sim_dsp.h"
#include "sim/sim_hvdsp.h"

namespace zeltest {

// The process's link with cleared counters and no telegram on record; null
// when the board could not be made.
inline f2812DspSpiMIRT* StartHvBoard() {
  zelplat::SimResetRegisters();
  if (!zelplat::SimBoardInstall(32)) return nullptr;
  zelplat::SimInstallHvDsp(32);
  zelplat::SimDspForceBoot();
  f2812DspSpiMIRT* const link = f2812DspSpiMIRT::Create();
  if (!link->InitSpi()) return nullptr;
  link->ClearCounters();
  zelplat::SimDspTelegramsTake();
  return link;
}

}  // namespace zeltest
