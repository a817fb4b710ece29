// Cost of the high-voltage board device's task cycle, per 16 ms regulator
// cycle: the telegram board against the simulated high-voltage DSP (board
// type 32: the cyclic command/actual exchange, the alive telegram and the
// status check of each cycle, plus one set point written per cycle), and
// the dual-port-RAM board on plain memory (the same cycle on RAM words).
// The cascade test is skipped ("option.key" in a scratch directory).
// Printed: median and p90 ns per cycle and the median as a part of 16 ms.
// Usage: bench_quon [rounds, 20] [cycles per round, 500]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "OS/alarm.h"
#include "OS/platform/simboard.h"
#include "Zel4Drv/Bsp/dspspi.h"
#include "Zel4Drv/Bsp/mirtwin.h"
#include "Zel4Drv/Mirt/Quon/quon02adev.h"
#include "Zel4Drv/Mirt/Quon/quon02dev.h"
#include "bench_common.h"
#include "sim/sim_dsp.h"
#include "sim/sim_hvdsp.h"
#include "tests/support/hvboard.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class Step>
std::vector<double> Measure(int rounds, int cycles, Step step) {
  std::vector<double> ns;
  for (int r = 0; r < rounds; ++r) {
    auto const t0 = Clock::now();
    for (int i = 0; i < cycles; ++i) step(i);
    auto const t1 = Clock::now();
    ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / cycles);
  }
  return ns;
}

void Print(const char* what, std::vector<double> const& ns) {
  double const med = bench::Percentile(ns, 0.5);
  std::printf("%-28s median %9.0f ns  p90 %9.0f ns  %.4f of 16 ms\n", what, med, bench::Percentile(ns, 0.9),
              med / 16e6);
}

}  // namespace

int main(int argc, char** argv) {
  int const rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  int const cycles = argc > 2 ? std::atoi(argv[2]) : 500;
  AlarmJob::ManualDispatch(true);
  char tmpl[] = "/tmp/bench_quon_XXXXXX";
  if (mkdtemp(tmpl) == nullptr || chdir(tmpl) != 0) return 1;
  quon02::CascadeTestSkip(true);

  // Telegram board.
  f2812DspSpiMIRT* link = zeltest::StartHvBoard();
  if (link == nullptr) return 1;
  std::vector<double> tele, teleSp;
  {
    Quon02DspIf dspIf(link);
    Quon02Device dev("benchHv", 0, &dspIf, false);
    for (int i = 0; i < 3; ++i) dev.Cycle();
    tele = Measure(rounds, cycles, [&](int) { dev.Cycle(); });
    teleSp = Measure(rounds, cycles, [&](int i) {
      dev.TrigNow(i % 2 ? 60.0 : 30.0);
      dev.Cycle();
    });
    zelplat::SimDspTelegramsTake();
  }

  // RAM board: the benchmark plays the DSP's alive word.
  zelplat::SimResetRegisters();
  FpgaArea const dpr = MirtFpgaInterface::Instance().Area(quondpr::kByteOffset);
  std::vector<double> ram, ramSp;
  {
    Quon02ADevice dev("benchHvA", 0, dpr, false);
    auto cycle = [&] {
      dpr.Write16(quondpr::kAlive, 1);
      dev.Cycle();
    };
    for (int i = 0; i < 3; ++i) cycle();
    ram = Measure(rounds, cycles, [&](int) { cycle(); });
    ramSp = Measure(rounds, cycles, [&](int i) {
      dev.TrigNow(i % 2 ? 60.0 : 30.0);
      cycle();
    });
  }
  std::filesystem::remove_all(tmpl);

  Print("telegram cycle", tele);
  Print("telegram cycle + set point", teleSp);
  Print("RAM cycle", ram);
  Print("RAM cycle + set point", ramSp);
  return 0;
}
