// Shared set-up of the safety hub's tests: the simulated Stov board's
// registers with its safety model (driven through its "safety" control
// verbs), time and timed jobs moved by hand, a scratch working directory
// (the configuration directory lies in it), the reasons word cleared, and
// the event-log events of modules 2 and 3 as short texts.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OS/alarm.h"
#include "OS/clock.h"
#include "OS/platform/platform.h"
#include "OS/platform/regwin.h"
#include "OS/platform/simboard.h"
#include "Zel4/Dev/zeldevice.h"
#include "Zel4Drv/Bsp/mirtwin.h"
#include "Zel4Drv/Nalb/Stov/safety.h"
#include "Zel4Drv/Nalb/Stov/swenable.h"
#include "Zel4Drv/Nalb/Stov/swerror.h"
#include "tests/support/event_recorder.h"
#include "tests/support/scratch_dir.h"

namespace saftest {

// "<module>/<code>[ arg...]", with " (warn)" or " (state)" for those kinds.
inline std::vector<std::string> Texts(const std::vector<zeltest::ElogEvent>& events) {
  std::vector<std::string> out;
  for (const zeltest::ElogEvent& e : events) {
    std::string s = std::to_string(e.module) + "/" + std::to_string(e.code);
    for (const std::string& a : e.args) s += " " + a;
    if (e.type == Elog::warning) s += " (warn)";
    if (e.type == Elog::state_change) s += " (state)";
    out.push_back(s);
  }
  return out;
}

// A stand-in of the Horv node's first input port: signal 3 its word.
class HorvPort : public ZelDevice {
 public:
  HorvPort() : ZelDevice(dstr("Spi1/Horv1/InPort1"), true, 3, 0) {}
  bool Read(int sig, double* v) const override {
    if (sig != 3) return false;
    PutValue(v, word.load());
    return true;
  }
  std::atomic<unsigned> word{0};
};

inline bool Loaded() { return true; }
inline bool NotLoaded() { return false; }

// The board's registers and the clock; declared first in a fixture.
class Board {
 public:
  Board() {
    EXPECT_TRUE(scratch.WorkIn());
    AlarmJob::ManualDispatch(true);
    linuxHlpClockManual(true, int64_t{5000} * 1000000);
    zelplat::SimResetRegisters();
    EXPECT_TRUE(zelplat::SimBoardInstall(zelplat::kBoardStov));
    stov::SetSwEnableError(0xFFFF, false);
    stov::FwWatchdog::SetLoadedCheck(&Loaded);
    stov::SafCmd::ResetRing();
  }
  ~Board() {
    stov::FwWatchdog::SetLoadedCheck(nullptr);
    stov::SetSwEnableError(0xFFFF, false);
    linuxHlpClockManual(false);
    AlarmJob::ManualDispatch(false);
    scratch.Leave();
  }
  Board(Board const&) = delete;
  Board& operator=(Board const&) = delete;

  zelplat::RegWindow* Win() const { return StovFpgaInterface::Instance().GetStovFpgaMemMap(); }
  // A control line of the board model; its reply must start with "ok".
  std::string Ctl(const std::string& line) {
    std::string r = zelplat::SimControl(line);
    EXPECT_EQ(r.rfind("ok", 0), 0u) << line << " -> " << r;
    return r;
  }
  unsigned Out(int port) {
    std::string r = Ctl("safety out " + std::to_string(port));
    return static_cast<unsigned>(std::stoul(r.substr(3), nullptr, 0));
  }
  bool Granted() { return (Out(1) >> stov::kSwEnableBit & 1u) != 0; }

  ScratchDir scratch{"zel_saf_"};
};

// A hub on the board, destroyed with the fixture.
class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub = ZelDevice::Make<stov::Safety>(board.Win());
    ASSERT_NE(hub, nullptr);
  }
  void TearDown() override { ZelDevice::Destroy(hub); }
  // One hub step of 250 ms.
  void Step(int n = 1) {
    for (int i = 0; i < n; ++i) hub->CheckState(stov::Safety::kPeriodMs);
  }
  std::vector<std::string> Events() { return Texts(events.Take()); }

  Board board;
  zeltest::EventRecorder events{[](const zeltest::ElogEvent& e) { return e.module == 2 || e.module == 3; }};
  stov::Safety* hub = nullptr;
};

}  // namespace saftest
