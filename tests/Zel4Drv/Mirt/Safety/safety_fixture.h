// Shared set-up of the safety device tests: time and the timed jobs moved by
// hand, a fixed MAC id, and the safety module's events as short texts.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OS/alarm.h"
#include "OS/clock.h"
#include "Zel4Drv/Bsp/bsp.h"
#include "Zel4/Sup/supervision.h"
#include "Zel4Drv/Mirt/Safety/safety.h"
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

// Writes "ReleaseAll" (signal allSignal) 1 and 0 by turns from a second
// thread while this one runs the release job and the supervision step, and
// reads signal 3 between them. Returns how often signal 3 showed brakes
// released with the flag (flagBit of signal 3) clear: a job or a check that
// acted on a flag taken back meanwhile. The last write is 0.
inline int ReleaseAllRace(ZelDevice& dev, ZelAlarm& check, ManualTime& time, int allSignal, int flagBit) {
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 4000; ++i) dev.Write(allSignal, (i & 1) == 0 ? 1.0 : 0.0, 0);
    done.store(true);
  });
  int bad = 0;
  while (!done.load()) {
    time.RunJobs();
    check.CheckState(64);
    const int v = static_cast<int>(ReadSig(dev, 3));
    if (v != 0 && (v & flagBit) == 0) ++bad;
  }
  writer.join();
  time.RunJobs();
  return bad;
}

// A device that takes a mirror's place and keeps what it is handed.
class MirrorSink : public ZelDevice {
 public:
  MirrorSink() : ZelDevice("SafetyMirrorSink", false, 3, 0) {}
  bool SetConnection(int, ZelDevice*, int) override { return true; }
  void DirectWrite(double v) override { values.push_back(v); }
  std::vector<double> values;
};

}  // namespace safetytest
