// Cost of the regulation pass over feed-forward regulators, each with a PI
// filter, closing the loop over its own simulated first-order process
// (x += 0.5 * (0.8 u - x) after every pass, outside the timing). Every
// regulator gets a new set point written 100 ms ahead once per 64 passes
// (staggered), so the pass also learns, applies queued set points and runs
// hold-offs. The domain runs on the manual clock, 16 ms per pass; the
// measurement on the wall clock. Printed: time per pass (mean, median, 99th percentile, worst),
// cost per regulator, and the share of a 16 ms regulator cycle.
// Usage: bench_ffwdreg [regulators] [passes]
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "OS/clock.h"
#include "Zel4/Dev/Regulators/ffwdreg.h"
#include "Zel4/Dev/zelinput.h"
#include "Zel4/Dev/zelpath.h"
#include "bench_common.h"
#include "filters/pidfilter.h"

namespace {

class BenchOut : public ZelInOutDevice {
 public:
  explicit BenchOut(const std::string& name) : ZelInOutDevice(name.c_str(), false, 7, 6) {
    SetRange(0.0, 100.0);
  }
  ~BenchOut() override { LeaveLists(); }
  void DirectWrite(double v) override {
    value = v;
    ++writes;
  }
  double value = 0.0;
  uint64_t writes = 0;
};

class BenchIn : public ZelInputDevice {
 public:
  explicit BenchIn(const std::string& name) : ZelInputDevice(name.c_str(), false, 7, 2) {}
  ~BenchIn() override { LeaveLists(); }
  bool Read(int sig, double* v) const override {
    if (sig != 3 && sig != 6) return false;
    *v = x;
    return true;
  }
  bool Write(int, double, uint32_t) override { return true; }
  bool GetParam(int par, double* v) const override {
    if (par != 1 && par != 2) return false;
    *v = par == 1 ? 0.0 : 100.0;
    return true;
  }
  double x = 0.0;
};

std::string gCalib;
dstr CalibDir(ZelPath::Path kind) { return dstr(kind == ZelPath::Calibration ? gCalib.c_str() : "/nonexistent/"); }

// Wall time for the measurement; the domain runs on the manual clock.
double NowUs() {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 200;
  const int passes = argc > 2 ? std::atoi(argv[2]) : 5000;
  const double cycleUs = 16000.0;

  char tmpl[] = "/tmp/bench_ffwdreg.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  gCalib = std::string(tmpl) + "/";
  ZelPath::CreatePathHook(CalibDir);
  ZelInputDevice::SetMonitorRate(16);
  // Passes 16 ms apart on the manual clock, as in service.
  linuxHlpClockManual(true, int64_t{1000000} * 1000000);
  AlarmJob::ManualDispatch(true);   // the curve saver stays idle

  PIDCoeff coeff("benchPI", 1.0f, 0.032f, 0.0f, 1.0f, 0.0f);
  std::vector<std::unique_ptr<PIDFilter>> pids;
  std::vector<std::unique_ptr<BenchOut>> outs;
  std::vector<std::unique_ptr<BenchIn>> ins;
  std::vector<FeedFwdReg*> regs;
  for (int i = 0; i < count; ++i) {
    outs.push_back(std::make_unique<BenchOut>("bfOut" + std::to_string(i)));
    ins.push_back(std::make_unique<BenchIn>("bfIn" + std::to_string(i)));
    pids.push_back(std::make_unique<PIDFilter>());
    pids.back()->SetCoeff(&coeff);
    FeedFwdReg* r = ZelDevice::Make<FeedFwdReg>(dstr(("bfReg" + std::to_string(i)).c_str()), *outs.back(), *ins.back(), nullptr);
    r->SetFilter(Regulator::kSigRegGain, pids.back().get());
    ZelDevice::SetParam(r, 9, 48);   // HoldOffUp: three steps
    r->DirectWrite(20.0 + (i % 50));
    regs.push_back(r);
  }

  std::vector<double> us;
  us.reserve(static_cast<size_t>(passes));
  for (int p = 0; p < passes; ++p) {
    const uint32_t now = linuxHlpClockMs();
    for (int i = p % 64; i < count; i += 64)
      regs[static_cast<size_t>(i)]->Write(3, 20.0 + ((p / 64 + i) % 60), now + 100);
    const double t0 = NowUs();
    Regulator::RegulateAll();
    us.push_back(NowUs() - t0);
    for (int i = 0; i < count; ++i) {
      BenchIn& in = *ins[static_cast<size_t>(i)];
      in.x += 0.5 * (0.8 * outs[static_cast<size_t>(i)]->value - in.x);
    }
    linuxHlpClockAdvanceMs(16);
  }

  double sum = 0.0;
  for (double v : us) sum += v;
  uint64_t writes = 0;
  for (const auto& o : outs) writes += o->writes;
  size_t worstAt = 0;
  int overMs = 0;
  for (size_t i = 0; i < us.size(); ++i) {
    if (us[i] > us[worstAt]) worstAt = i;
    if (us[i] > 1000.0) ++overMs;
  }
  const double mean = sum / static_cast<double>(us.size());
  const double p50 = bench::Percentile(us, 0.5);
  const double p99 = bench::Percentile(us, 0.99);
  const double worst = bench::Percentile(us, 1.0);
  std::printf("regulation pass, %d feed-forward regulators, %d passes\n", count, passes);
  std::printf("  per pass: mean %.1f us, median %.1f us, p99 %.1f us, worst %.1f us\n", mean, p50, p99, worst);
  std::printf("  worst pass: number %zu; passes over 1 ms: %d; output writes per pass: %.1f\n", worstAt,
              overMs, static_cast<double>(writes) / passes);
  std::printf("  per regulator: mean %.3f us, median %.3f us\n", mean / count, p50 / count);
  std::printf("  share of a 16 ms cycle: mean %.2f %%, p99 %.2f %%\n", 100.0 * mean / cycleUs, 100.0 * p99 / cycleUs);

  for (FeedFwdReg* r : regs) {
    ZelDevice::Destroy(r);
  }
  ZelPath::CreatePathHook(nullptr);
  linuxHlpClockManual(false);
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return 0;
}
