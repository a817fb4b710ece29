// Shared set-up of the safety device tests: time and the timed jobs moved by
// hand, a fixed MAC id, and the safety module's events as short texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OS/alarm.h"
#include "OS/clock.h"
#include "Zel4Drv/Bsp/bsp.h"
#include "Zel4Drv/Mirt/safety.h"
#include "tests/support/event_recorder.h"

namespace safetytest {

// While it lives: the manual clock, job dispatch by hand, and MAC id 9 (so
// the events carry robot 5). Declared before the devices of a fixture, so
// that their jobs are made under manual dispatch and gone before it ends.
class ManualTime {
 public:
  static constexpr int kMacId = 9;
  static constexpr int kRobot = 5;

  ManualTime() {
    AlarmJob::ManualDispatch(true);
    linuxHlpClockManual(true, int64_t{5000} * 1000000);
    savedMacId = bsp.devnet_macid;
    bsp.devnet_macid = [] { return kMacId; };
  }
  ~ManualTime() {
    bsp.devnet_macid = savedMacId;
    linuxHlpClockManual(false);
    AlarmJob::ManualDispatch(false);
  }
  ManualTime(ManualTime const&) = delete;
  ManualTime& operator=(ManualTime const&) = delete;

  // Runs the medium-level jobs due now.
  void RunJobs() { AlarmTask::RunDue(AlarmJobPriMed, linuxHlpClockMs()); }
  // Moves the clock on by ms, then runs the jobs due.
  void Advance(uint32_t ms) {
    linuxHlpClockAdvanceMs(ms);
    RunJobs();
  }

 private:
  int (*savedMacId)() = nullptr;
};

// Error events of the safety module, each as "<code> <arg> <arg>...".
class SafetyEvents {
 public:
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    for (const zeltest::ElogEvent& e : rec.Take()) {
      std::string s = std::to_string(e.code);
      for (const std::string& a : e.args) s += " " + a;
      if (e.type != Elog::error) s += " (not an error)";
      out.push_back(s);
    }
    return out;
  }

 private:
  zeltest::EventRecorder rec{zeltest::EventRecorder::Module(kSafetyElogModule)};
};

// Connection number of an input's mirror (signal 3).
constexpr int kMirrorConn = static_cast<int>(ZelDevice::ConnSide | 3u);

// Signal sig of d, which must be readable.
inline double ReadSig(const ZelDevice& d, int sig) {
  double v = -1.0;
  EXPECT_TRUE(d.Read(sig, &v)) << d.Name() << " signal " << sig;
  return v;
}

// A device that takes a mirror's place and keeps what it is handed.
class MirrorSink : public ZelDevice {
 public:
  MirrorSink() : ZelDevice(CtorDelay("SafetyMirrorSink"), false, 3, 0) {}
  bool SetConnection(int, ZelDevice*, int) override { return true; }
  void DirectWrite(double v) override { values.push_back(v); }
  std::vector<double> values;
};

}  // namespace safetytest
