// Cost of one regulator monitor pass over 2,000 hardware inputs, each with a
// moving-average input filter and a mirror output: the refresh pass samples
// every filter, the monitor pass writes every filtered value to the mirror.
// Printed: time per pass, cost per device, share of a 16 ms cycle, and the
// ratio against a plain loop doing the same filter and write calls without
// the lists (measured side by side in the same run).
// Usage: bench_monitor [devices] [passes]
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "OS/clock.h"
#include "Zel4/Dev/zelinput.h"
#include "Zel4/Dev/zeloutput.h"
#include "bench_common.h"
#include "filters/filter.h"

namespace {

class BenchIn : public ZelHwInputDevice {
 public:
  explicit BenchIn(const std::string& name)
      : ZelHwInputDevice(name.c_str(), false, 6, 2) {}
  ~BenchIn() override { LeaveLists(); }
  void RefreshInput() override {
    sample += 0.25;
    if (sample > 100.0) sample = 0.0;
    InputFilter().SampleReal(sample);
  }
  double sample = 0.0;
};

class BenchOut : public ZelInOutDevice {
 public:
  explicit BenchOut(const std::string& name)
      : ZelInOutDevice(name.c_str(), false, 7, 6) {}
  ~BenchOut() override { LeaveLists(); }
  void DirectWrite(double v) override { value = v; }
  volatile double value = 0.0;
};

double NowUs() { return static_cast<double>(clock_ns()) / 1000.0; }

}  // namespace

int main(int argc, char** argv) {
  const int devices = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int passes = argc > 2 ? std::atoi(argv[2]) : 2000;
  const double cycleUs = 16000.0;

  std::vector<std::unique_ptr<MovingAverage>> filters;
  std::vector<std::unique_ptr<BenchIn>> ins;
  std::vector<std::unique_ptr<BenchOut>> outs;
  for (int i = 0; i < devices; ++i) {
    filters.push_back(std::make_unique<MovingAverage>(8));
    ins.push_back(std::make_unique<BenchIn>("bin" + std::to_string(i)));
    outs.push_back(std::make_unique<BenchOut>("bout" + std::to_string(i)));
    ins.back()->InputFilter().SetFilter(filters.back().get());
    ins.back()->EnableRefresh(true);
    if (!ins.back()->SetConnection(static_cast<int>(0x80000003u), outs.back().get(), 3)) {
      std::fprintf(stderr, "mirror refused\n");
      return 1;
    }
  }

  std::vector<double> pass, plain;
  pass.reserve(passes);
  plain.reserve(passes);
  for (int p = 0; p < passes; ++p) {
    // The list passes as the regulator runs them.
    double t0 = NowUs();
    ZelHwInputDevice::RefreshInputs();
    ZelInputDevice::MonitorAll();
    double t1 = NowUs();
    pass.push_back(t1 - t0);
    // The same calls over a plain array.
    t0 = NowUs();
    for (auto& in : ins) in->RefreshInput();
    for (int i = 0; i < devices; ++i) outs[i]->DirectWrite(ins[i]->InputFilter().RealValue(true));
    t1 = NowUs();
    plain.push_back(t1 - t0);
  }

  const double med = bench::Percentile(pass, 0.5);
  const double p99 = bench::Percentile(pass, 0.99);
  const double plainMed = bench::Percentile(plain, 0.5);
  std::printf("monitor pass over %d inputs (moving average 8, mirror output), %d passes\n", devices, passes);
  std::printf("  per pass: median %.1f us, p99 %.1f us, max %.1f us\n", med, p99, bench::Percentile(pass, 1.0));
  std::printf("  per device: %.1f ns\n", med * 1000.0 / devices);
  std::printf("  share of a 16 ms cycle: median %.2f %%, p99 %.2f %%\n", 100.0 * med / cycleUs,
              100.0 * p99 / cycleUs);
  std::printf("  ratio to a plain loop with the same calls: %.2f (plain median %.1f us)\n",
              plainMed > 0 ? med / plainMed : 0.0, plainMed);

  for (auto& in : ins) in->LeaveLists();
  ins.clear();
  outs.clear();
  return 0;
}
