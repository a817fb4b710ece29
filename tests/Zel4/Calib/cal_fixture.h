// Shared set-up of the calibration tests: a scratch directory with the
// node's "calib/" directory, the manual clock and manual dispatch of the
// timed jobs, and helpers that run the calibration job (and whatever else
// is due on the low level) in 100 ms steps.
#pragma once

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "OS/alarm.h"
#include "OS/clock.h"
#include "Zel4/Calib/calibrator.h"
#include "Zel4/Calib/regcal.h"
#include "tests/Zel4/data_dirs.h"
#include "tests/support/scratch_dir.h"

namespace caltest {

constexpr uint32_t kStartMs = 500000;

class CalFixture : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    dirs.emplace(dir);
    linuxHlpClockManual(true, int64_t{kStartMs} * 1000000);
    AlarmJob::ManualDispatch(true);
    CalibratorsInit();
  }
  void TearDown() override {
    AlarmJob::ManualDispatch(false);
    linuxHlpClockManual(false);
    dirs.reset();
    ScratchDirTest::TearDown();
  }

 public:
  static uint32_t Now() { return linuxHlpClockMs(); }
  // Advances the clock by ms and runs what is due on the job levels (timed
  // set points on the high one, the calibration job on the low one).
  static void Run(uint32_t ms) {
    linuxHlpClockAdvanceMs(ms);
    AlarmTask::RunDue(AlarmJobPriHi, Now());
    AlarmTask::RunDue(AlarmJobPriMed, Now());
    AlarmTask::RunDue(AlarmJobPriLo, Now());
  }
  static std::string Report(char const* file) { return zeltest::ReadFile(domtest::DataDirs::calib + file); }

 protected:

  std::optional<domtest::DataDirs> dirs;
};

}  // namespace caltest
