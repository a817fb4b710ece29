// Cost of one regulator refresh and monitor pass over the digital port
// devices of a large board: 512 input bits (ZelDigin, 32 input managers of
// 16 bits over input registers) and 256 output bits (ZelDigout, 16 output
// managers of 16 bits over read-back output registers), all made through
// their managers by name look-up. The registers are host words; between
// passes the input words change. Half of the outputs are on, so the on-time
// figures accumulate.
// Printed: time per pass (median, 99th percentile), cost per device and the
// share of a 16 ms cycle.
// Usage: bench_digio [passes]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "OS/clock.h"
#include "Zel4/Dev/zeldigital.h"
#include "bench_common.h"

namespace {

constexpr int kInManagers = 32;
constexpr int kOutManagers = 16;
constexpr int kBits = 16;

double NowUs() { return static_cast<double>(clock_ns()) / 1000.0; }

}  // namespace

int main(int argc, char** argv) {
  const int passes = argc > 1 ? std::atoi(argv[1]) : 5000;
  const double cycleUs = 16000.0;

  // Managers and devices live until the process ends, as on the board.
  static WORD inWords[kInManagers];
  static WORD outWords[kOutManagers];
  std::vector<ZelDevice*> ins, outs;
  for (int m = 0; m < kInManagers; ++m) {
    const std::string prefix = "DI" + std::to_string(m);
    new ZelDiginManager(*new HwDiPort(RegWord(&inWords[m]), 0), 0, kBits, FxPrefix(prefix.c_str()), "Digin",
                        "DiPort", 0);
    for (int b = 1; b <= kBits; ++b) {
      ZelDevice* d = ZelDevice::FindOrCreate((prefix + "/Digin" + std::to_string(b)).c_str());
      if (d == nullptr) {
        std::fprintf(stderr, "no input %s/Digin%d\n", prefix.c_str(), b);
        return 1;
      }
      ins.push_back(d);
    }
  }
  for (int m = 0; m < kOutManagers; ++m) {
    const std::string prefix = "DO" + std::to_string(m);
    new ZelDigoutManager(*HwDoRwPort::FindOrCreate(RegWord(&outWords[m])), 0, kBits, FxPrefix(prefix.c_str()), 0,
                         "Digout", "DoPort");
    for (int b = 1; b <= kBits; ++b) {
      ZelDevice* d = ZelDevice::FindOrCreate((prefix + "/Digout" + std::to_string(b)).c_str());
      if (d == nullptr) {
        std::fprintf(stderr, "no output %s/Digout%d\n", prefix.c_str(), b);
        return 1;
      }
      if (b % 2 == 1) d->DirectWrite(1.0);
      outs.push_back(d);
    }
  }
  const int devices = static_cast<int>(ins.size() + outs.size());

  std::vector<double> pass;
  pass.reserve(passes);
  for (int p = 0; p < passes; ++p) {
    for (int m = 0; m < kInManagers; ++m) inWords[m] = static_cast<WORD>(p * 2654435761u >> (m % 16));
    const double t0 = NowUs();
    ZelHwInputDevice::RefreshInputs();
    ZelInputDevice::MonitorAll();
    pass.push_back(NowUs() - t0);
  }

  double mean = 0.0, accu = 0.0;
  ins.front()->Read(4, &mean);
  outs.front()->Read(5, &accu);
  const double med = bench::Percentile(pass, 0.5);
  const double p99 = bench::Percentile(pass, 0.99);
  std::printf("digital devices: %d inputs + %d outputs, %d passes\n", static_cast<int>(ins.size()),
              static_cast<int>(outs.size()), passes);
  std::printf("pass: median %.1f us, p99 %.1f us\n", med, p99);
  std::printf("per device: %.1f ns (median)\n", med * 1000.0 / devices);
  std::printf("share of a 16 ms cycle: %.3f %% (median), %.3f %% (p99)\n", 100.0 * med / cycleUs,
              100.0 * p99 / cycleUs);
  std::printf("check: first input mean %.1f %%, first output on-time %.1f s\n", mean, accu);
  return 0;
}
