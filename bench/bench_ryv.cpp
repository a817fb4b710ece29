// Cost of the RYV board's share of a 16 ms regulator cycle: the board
// device and the channel devices of all three channels (valves 1-3,
// pressure sensors 1-3, differential-pressure sensors and flows 1-2, flow
// regulators 1-2, pressure regulator 3), made through the board's manager.
//
// One cycle = the refresh of every hardware input, the monitor pass (the
// flows' mean) and the supervision check of the board device, the valves
// and the sensors (all in the same cycle, the worst case; they run every
// supervision period). The empty cycle is the same passes before any
// device is made. The pass runs twice: against the simulated DSP (each
// read of an actual word steps the valve model, so the model's cost is in
// the figure) and against plain register memory (the drivers alone).
// Printed: median and p90 ns per cycle and the share of 16 ms.
// Usage: bench_ryv [rounds, 30] [cycles per round, 2000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "OS/alarm.h"
#include "OS/platform/platform.h"
#include "OS/platform/simboard.h"
#include "Zel4/Dev/zelinput.h"
#include "Zel4Drv/Bsp/mirtwin.h"
#include "Zel4Drv/Mirt/Ryv/ryvchan.h"
#include "Zel4Drv/Mirt/Ryv/ryvdev.h"
#include "Zel4Drv/Mirt/Ryv/ryvmanager.h"
#include "bench_common.h"

namespace {

using Clock = std::chrono::steady_clock;

double NsPerCycle(int cycles, const std::vector<ZelAlarm*>& checked) {
  auto const t0 = Clock::now();
  for (int i = 0; i < cycles; ++i) {
    ZelHwInputDevice::RefreshInputs();
    ZelInputDevice::MonitorAll();
    for (ZelAlarm* a : checked) a->CheckState(16);
  }
  auto const t1 = Clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / cycles;
}

struct Figures {
  double emptyMedian, emptyP90, fullMedian, fullP90;
};

void Print(const char* what, const Figures& f) {
  std::printf("  %s\n", what);
  std::printf("    empty cycle   median %9.0f ns  p90 %9.0f ns\n", f.emptyMedian, f.emptyP90);
  std::printf("    board cycle   median %9.0f ns  p90 %9.0f ns\n", f.fullMedian, f.fullP90);
  std::printf("    board share   %9.0f ns per cycle = %.3f %% of 16 ms\n", f.fullMedian - f.emptyMedian,
              (f.fullMedian - f.emptyMedian) / 16e6 * 100.0);
}

// Makes the devices, measures, and takes them down again.
bool Measure(bool model, int rounds, int cycles, Figures* out, int* made) {
  zelplat::SimResetRegisters();
  if (model) {
    zelplat::SimBoardInstall(zelplat::kBoardRyv);
    zelplat::SimControl("dsp boot");
  }
  FpgaArea const dpr = MirtFpgaInterface::Instance().Area(ryvdpr::kByteOffset);

  std::vector<double> empty, full;
  std::vector<ZelAlarm*> none;
  for (int r = 0; r < rounds; ++r) empty.push_back(NsPerCycle(cycles, none));

  auto* mgr = new RyvManager("RYV", dpr);
  // Users first, so that their peers come with them; removed in this order.
  const char* const names[] = {"RYV/REG1", "RYV/REG2", "RYV/IP3", "RYV/FS1", "RYV/FS2",
                               "RYV/PS1",  "RYV/PS2",  "RYV/PS3", "RYV/DPS1", "RYV/DPS2",
                               "RYV/V1",   "RYV/V2",   "RYV/V3",  "RYV"};
  for (const char* n : names)
    if (ZelDevice::FindOrCreate(n) == nullptr) {
      std::fprintf(stderr, "device %s not made\n", n);
      return false;
    }
  std::vector<ZelAlarm*> checked;
  *made = 0;
  for (const char* n : names) {
    ZelDevice* d = ZelDevice::FindExisting(n);
    ++*made;
    if (auto* a = dynamic_cast<ZelAlarm*>(d)) {
      a->SetPeriod(0);   // checked here, not by the supervisor
      checked.push_back(a);
    }
  }
  // Set points in every channel's regulation, so that the model moves.
  ZelDevice::FindExisting("RYV/REG1")->Write(3, 40.0, 0);
  ZelDevice::FindExisting("RYV/REG2")->Write(3, 20.0, 0);
  ZelDevice::FindExisting("RYV/IP3")->Write(3, 3.0, 0);

  for (int r = 0; r < rounds; ++r) full.push_back(NsPerCycle(cycles, checked));

  for (const char* n : names) ZelDevice::Destroy(ZelDevice::FindExisting(n));
  ZelFxDevManager::ListRemove(mgr);
  delete mgr;
  *out = {bench::Percentile(empty, 0.5), bench::Percentile(empty, 0.9), bench::Percentile(full, 0.5),
          bench::Percentile(full, 0.9)};
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int const rounds = argc > 1 ? std::atoi(argv[1]) : 30;
  int const cycles = argc > 2 ? std::atoi(argv[2]) : 2000;
  AlarmJob::ManualDispatch(true);
  Figures withModel{}, plain{};
  int made = 0;
  if (!Measure(true, rounds, cycles, &withModel, &made) || !Measure(false, rounds, cycles, &plain, &made))
    return 1;
  std::printf("RYV board cycle (%d devices over 3 channels, %d rounds x %d cycles)\n", made, rounds, cycles);
  Print("against the simulated DSP (model cost included)", withModel);
  Print("against plain register memory (drivers only)", plain);
  AlarmJob::ManualDispatch(false);
  return 0;
}
