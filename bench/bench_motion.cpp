// Cost of path planning and interpolation in the regulator cycle: 100
// interpolation axes, each over its own servo drive (a cheap fake whose
// position follows the command), motor on and Move set. Every cycle, each
// axis with fewer than two pending segments gets a new set position
// (alternately 0 and 40, so segments of 40 units at 100 per s and 100 per
// s² queue and run all the time); then one monitor pass advances every
// path, sends the references to the servos and reads them back. The cycle
// (set-position writes plus the pass) is timed with the steady clock, once
// over the servos alone (baseline) and once with the axes. Printed: median,
// p99 and worst per cycle, the cost per axis (median over the baseline) and
// the share of the 16 ms period. A second figure times the planner alone:
// 100 one-axis paths, MoveStep each cycle, a new target when one is free.
// Usage: bench_motion [cycles, 5000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Zel4/Dev/Motion/ipolaxis.h"
#include "filters/pathplan.h"
#include "Zel4/Dev/zelservo.h"
#include "bench_common.h"

namespace {

constexpr int kAxes = 100;
constexpr double kPeriodUs = 16000.0;

class BenchServo : public ZelServo {
 public:
  explicit BenchServo(const std::string& name) : ZelServo(dstr(name.c_str()), false, 9, 12) {}
  ~BenchServo() override { StopServo(); }
  void SetDirection(bool) override {}
  bool GetDirection() const override { return false; }
  void SetMotorOn(bool on) override { motor = on; }
  bool GetMotorOn() const override { return motor; }
  void SetVelocity(double) override {}
  double GetVelocity() const override { return 0.0; }
  void SetPosition(double p) override { position = p; }
  double GetPosition() const override { return position; }
  void SetTorque(trq_set, double) override {}
  double GetTorque(trq_get) const override { return 3.0; }
  bool SetServoType(ZelServoType) override { return true; }

 private:
  bool motor = false;
  double position = 0.0;
};

using Clock = std::chrono::steady_clock;

double Us(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

void Report(const char* what, const std::vector<double>& us) {
  std::printf("%-34s median %8.2f us  p99 %8.2f us  worst %8.2f us\n", what, bench::Percentile(us, 0.5),
              bench::Percentile(us, 0.99), bench::Percentile(us, 1.0));
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::max(100, std::atoi(argv[1])) : 5000;
  ZelInputDevice::SetMonitorRate(16);
  std::vector<BenchServo*> servos;
  for (int i = 0; i < kAxes; ++i) servos.push_back(new BenchServo("BenchServo" + std::to_string(i)));

  std::vector<double> base, full;
  for (int c = 0; c < cycles / 5; ++c) ZelInputDevice::MonitorAll();  // warm up
  for (int c = 0; c < cycles; ++c) {
    const auto t0 = Clock::now();
    ZelInputDevice::MonitorAll();
    base.push_back(Us(t0, Clock::now()));
  }

  std::vector<IpolAxis*> axes;
  for (int i = 0; i < kAxes; ++i) {
    auto* a = ZelDevice::Make<IpolAxis>(dstr(("BenchAxis" + std::to_string(i)).c_str()), servos[static_cast<size_t>(i)], 3);
    a->Write(1, 1.0, 0);
    a->Write(8, 1.0, 0);
    axes.push_back(a);
  }
  std::vector<double> target(kAxes, 0.0);
  auto feed = [&] {
    for (int i = 0; i < kAxes; ++i) {
      double pending = 0;
      axes[static_cast<size_t>(i)]->Read(11, &pending);
      if (pending < 2) {
        double& t = target[static_cast<size_t>(i)];
        t = t == 0.0 ? 40.0 : 0.0;
        axes[static_cast<size_t>(i)]->Write(3, t, 0);
      }
    }
  };
  int segments = 0;
  for (int c = 0; c < cycles / 5; ++c) {
    feed();
    ZelInputDevice::MonitorAll();
  }
  for (int c = 0; c < cycles; ++c) {
    const auto t0 = Clock::now();
    feed();
    ZelInputDevice::MonitorAll();
    full.push_back(Us(t0, Clock::now()));
  }
  double moved = 0;
  axes[0]->Read(13, &moved);
  (void)segments;

  // The planner alone.
  std::vector<Path*> paths;
  for (int i = 0; i < kAxes; ++i) {
    auto* p = new Path(1);
    p->SetMove(true);
    paths.push_back(p);
  }
  std::vector<double> plan;
  std::vector<double> ptarget(kAxes, 0.0);
  for (int c = 0; c < cycles; ++c) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kAxes; ++i) {
      Path* p = paths[static_cast<size_t>(i)];
      if (p->Pending() < 2) {
        double& t = ptarget[static_cast<size_t>(i)];
        t = t == 0.0 ? 40.0 : 0.0;
        p->AddTargetPos(&t);
      }
      double pos;
      p->MoveStep(16, &pos);
    }
    plan.push_back(Us(t0, Clock::now()));
  }

  std::printf("bench_motion: %d axes, %d cycles per phase, 16 ms period\n", kAxes, cycles);
  Report("servos alone (baseline)", base);
  Report("servos + axes (plan + interpolate)", full);
  Report("planner alone (100 paths)", plan);
  const double axisCost = (bench::Percentile(full, 0.5) - bench::Percentile(base, 0.5)) / kAxes;
  std::printf("per axis (median over baseline): %.3f us; 100 axes: %.1f us = %.2f %% of the cycle\n", axisCost,
              axisCost * kAxes, axisCost * kAxes / kPeriodUs * 100.0);
  std::printf("per axis, planner alone: %.3f us; 100 paths: %.2f %% of the cycle (p99 %.2f %%)\n",
              bench::Percentile(plan, 0.5) / kAxes, bench::Percentile(plan, 0.5) / kPeriodUs * 100.0,
              bench::Percentile(plan, 0.99) / kPeriodUs * 100.0);
  std::printf("whole cycle with axes: median %.2f %%, p99 %.2f %%, worst %.2f %% of 16 ms\n",
              bench::Percentile(full, 0.5) / kPeriodUs * 100.0, bench::Percentile(full, 0.99) / kPeriodUs * 100.0,
              bench::Percentile(full, 1.0) / kPeriodUs * 100.0);
  std::printf("(axis 0 reference position at the end: %.3f)\n", moved);
  for (Path* p : paths) delete p;
  for (IpolAxis* a : axes) {
    ZelDevice::Destroy(a);
  }
  for (BenchServo* s : servos) {
    ZelDevice::Destroy(s);
  }
  return 0;
}
