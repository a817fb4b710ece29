// Cost of the SPI loop's share of a 16 ms regulator cycle, on the simulated
// LOSK-05 board's loop with a Kasp, a Rulp and a Fenk node and every
// channel device made (8 + 4 Kasp analogue channels, 4 Kasp digital
// outputs, 16 Rulp inputs, 8 Fenk channels).
//
// One cycle = the refresh of every hardware input, the monitor pass and
// the supervision check of each node device (all three in the same cycle,
// the worst case; they run every 500 ms). The empty cycle is the same
// passes before any device is made; once the devices exist, rounds with
// and without the node checks alternate. Printed: median and p90 ns per
// cycle, the loop's share (loop cycle - empty cycle) also as a part of
// 16 ms, and the node checks' part. Usage: bench_spiloop [rounds, 30]
// [cycles per round, 2000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "OS/alarm.h"
#include "OS/platform/regwin.h"
#include "OS/platform/simboard.h"
#include "Zel4/Dev/zelinput.h"
#include "Zel4Drv/Bsp/fpgacfg.h"
#include "Zel4Drv/Bsp/mirtwin.h"
#include "Zel4Drv/Mirt/Spi/spinodes.h"
#include "bench_common.h"

namespace {

using Clock = std::chrono::steady_clock;

double NsPerCycle(int cycles, const std::vector<ZelSpi*>& nodes) {
  auto const t0 = Clock::now();
  for (int i = 0; i < cycles; ++i) {
    ZelHwInputDevice::RefreshInputs();
    ZelInputDevice::MonitorAll();
    for (ZelSpi* n : nodes) n->CheckState(16);
  }
  auto const t1 = Clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / cycles;
}

}  // namespace

int main(int argc, char** argv) {
  int const rounds = argc > 1 ? std::atoi(argv[1]) : 30;
  int const cycles = argc > 2 ? std::atoi(argv[2]) : 2000;
  AlarmJob::ManualDispatch(true);
  zelplat::SimResetRegisters();
  zelplat::SimBoardInstall(22);
  // The loop runs once the I/O board's FPGA holds an image.
  {
    static unsigned char image[256];
    FILE* f = fmemopen(image, sizeof image, "rb");
    FILE* quiet = fopen("/dev/null", "w");
    FpgaSerial mode(MirtFpgaInterface::Instance().GetMirtFpgaMemMap(), 12);
    mode.SetOutput(quiet);
    int const loaded = f != nullptr ? mode.Program(f, sizeof image) : 0;
    if (f) fclose(f);
    if (quiet) fclose(quiet);
    if (!loaded) {
      std::fprintf(stderr, "I/O board image not loaded\n");
      return 1;
    }
  }
  zelplat::RegWindow* win = zelplat::RegWindow::Open("BenchIo", 0xE0100000u, 64 * 1024, nullptr).release();
  if (win == nullptr) {
    std::fprintf(stderr, "no register window\n");
    return 1;
  }

  std::vector<double> empty, full;
  std::vector<ZelSpi*> none;
  for (int r = 0; r < rounds; ++r) empty.push_back(NsPerCycle(cycles, none));

  auto* loop = new Spi("Spi1", win, 736, 16, LED::NoLed(), LED::NoLed(), true);
  auto* kasp = new KaspManager(loop);
  auto* rulp = new RulpManager(loop);
  auto* fenk = new FenkManager(loop);
  std::vector<std::string> lines;
  for (int n = 1; n <= 8; ++n) lines.push_back("Spi1/Kasp1/Anin" + std::to_string(n));
  for (int n = 1; n <= 4; ++n) lines.push_back("Spi1/Kasp1/Anout" + std::to_string(n));
  for (int n = 1; n <= 4; ++n) lines.push_back("Spi1/Kasp1/Digout" + std::to_string(n));
  for (int n = 1; n <= 16; ++n) lines.push_back("Spi1/Rulp1/Digin" + std::to_string(n));
  for (int n = 1; n <= 8; ++n) lines.push_back("Spi1/Fenk1/Anin" + std::to_string(n));
  int made = 0;
  for (const std::string& l : lines) made += ZelFxDevManager::Find(l.c_str()) != nullptr;
  std::vector<ZelSpi*> nodes = {kasp->FindInstance(0), rulp->FindInstance(0), fenk->FindInstance(0)};
  for (ZelSpi* n : nodes)
    if (n == nullptr) {
      std::fprintf(stderr, "node device missing\n");
      return 1;
    }
  for (ZelSpi* n : nodes) n->SetPeriod(0);   // checked here, not by the supervisor

  std::vector<double> emptyNow;
  for (int r = 0; r < rounds; ++r) {
    full.push_back(NsPerCycle(cycles, nodes));
    // Alternated with the same passes without the node checks.
    emptyNow.push_back(NsPerCycle(cycles, none));
  }

  double const e = bench::Percentile(empty, 0.5);
  double const f = bench::Percentile(full, 0.5);
  double const c = bench::Percentile(emptyNow, 0.5);
  std::printf("SPI loop cycle (%d channel devices, 3 nodes, %d rounds x %d cycles)\n", made, rounds, cycles);
  std::printf("  empty cycle       median %9.0f ns  p90 %9.0f ns\n", e, bench::Percentile(empty, 0.9));
  std::printf("  loop cycle        median %9.0f ns  p90 %9.0f ns\n", f, bench::Percentile(full, 0.9));
  std::printf("  channels only     median %9.0f ns  (refresh and monitor passes, no node checks)\n", c);
  std::printf("  loop share        %9.0f ns per cycle = %.3f %% of 16 ms; node checks %9.0f ns\n", f - e,
              (f - e) / 16e6 * 100.0, f - c);
  AlarmJob::ManualDispatch(false);
  return 0;
}
