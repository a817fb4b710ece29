// Shared set-up of the regulator tests: a scratch directory (with the node's
// data directories when asked), the manual clock standing at a start time,
// manual dispatch of the timed jobs, the monitor rate and the regulation
// tick counted from 0. Now() reads the manual clock; RunTo() steps it and
// runs the due high-level jobs. Everything runs on the test's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "OS/alarm.h"
#include "OS/clock.h"
#include "Zel4/Dev/Regulators/regulator.h"
#include "Zel4/Dev/zelinput.h"
#include "lib/core/cfg/cfgtemplates.h"
#include "tests/Zel4/Dev/regulator_plant.h"
#include "tests/Zel4/data_dirs.h"
#include "tests/lib/core/cfg/cfg_test_util.h"
#include "tests/support/scratch_dir.h"

namespace regtest {

// kStartMs: the clock at the start of each test; kRate: the monitor rate in
// ms; kDataDirs: whether the "calib/" and "index/" directories are made.
template <uint32_t kStartMs, int32_t kRate, bool kDataDirs = true>
class ManualTimeTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    if (kDataDirs) dirs.emplace(dir);
    linuxHlpClockManual(true, int64_t{kStartMs} * 1000000);
    AlarmJob::ManualDispatch(true);
    ZelInputDevice::SetMonitorRate(kRate);
    Regulator::SetTick(0);
  }
  void TearDown() override {
    ZelInputDevice::SetExtraMonitor(nullptr);
    AlarmJob::ManualDispatch(false);
    linuxHlpClockManual(false);
    dirs.reset();
    ScratchDirTest::TearDown();
  }
  static uint32_t Now() { return linuxHlpClockMs(); }
  // Steps the clock to t (never back) and runs the due timed jobs.
  static void RunTo(uint32_t t) {
    const int32_t d = static_cast<int32_t>(t - Now());
    if (d > 0) linuxHlpClockAdvanceMs(d);
    AlarmTask::RunDue(AlarmJobPriHi, Now());
  }
  // A set point through the output write path, taking effect now.
  static void SetPoint(ZelDevice& dev, double sp) {
    ASSERT_TRUE(dev.Write(3, sp, Now()));
    RunTo(Now());
  }
  static double ReadSig(const ZelDevice& d, int sig) {
    double v = -999.0;
    EXPECT_TRUE(d.Read(sig, &v)) << sig;
    return v;
  }

  std::optional<domtest::DataDirs> dirs;
};

// An output that notes, at every claim of its "Owner" connection, the
// claiming device's type at that moment and whether it was registered yet.
// A claim made from a base constructor meets the base's type, not the
// class being built. Test thread only.
template <class Out>
class ClaimProbe : public Out {
 public:
  struct Claim {
    std::type_index type;
    bool registered;
  };
  using Out::Out;
  bool SetConnection(int conn, ZelDevice* dev, int peer) override {
    if ((conn & 0xFF) == 1 && peer != 0 && dev != nullptr) seen.push_back({typeid(*dev), dev->IsRegistered()});
    return Out::SetConnection(conn, dev, peer);
  }
  std::vector<Claim> seen;
};

// A configuration domain named kDomain holding the keyword type of Reg; the
// regulators its loads made are unregistered and deleted with it.
template <class Reg, const char* kDomain>
struct RegTypes {
  CfgDomain domain{kDomain, 2, 0};
  CfgType<Reg> reg;
  RegTypes() { domain.AddType(&reg); }
  ~RegTypes() {
    for (unsigned i = 0; Reg* r = reg.Instance(i); ++i) Unregister()(r);
  }
};

// The keyword tests of a regulator class over the fixture Base: a second
// output and a toggle to wire to, the domain (made fresh for each test and
// dropped first in TearDown, before the devices its regulators use), and
// the configuration messages.
template <class Base, class Reg, const char* kDomain>
class RegKeywordTest : public Base {
 protected:
  RegKeywordTest(const char* out2Name, const char* togName) : out2(out2Name, 0.0, 10.0), tog(togName, 0.0, 1.0) {}
  void TearDown() override {
    types.reset();
    Base::TearDown();
  }
  int Load(const std::string& body) { return cfgtest::LoadDomain(kDomain, body); }
  std::string Dump() { return cfgtest::DumpDomain(kDomain); }
  std::vector<std::string> Messages() { return cfgtest::TakeMessages(rec); }

  PlantOut out2;
  PlantOut tog;
  std::optional<RegTypes<Reg, kDomain>> types{std::in_place};   // its regulators go before the devices
  cfgtest::EventRecorder rec;
};

}  // namespace regtest
