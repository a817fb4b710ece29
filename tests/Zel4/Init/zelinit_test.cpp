// Domain start-up in two phases: the keywords in lookup order, then the
// threads and commands. Until the second phase has run the node has the
// keywords but none of the domain's shell commands.
#include "Zel4/Init/zelinit.h"

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Zel4/Dev/Regulators/bellreg.h"
#include "Zel4/Dev/Regulators/ffwdreg.h"
#include "Zel4/Dev/zelcmd.h"
#include "Zel4/Dev/zeldomain.h"
#include "Zel4/Dev/zelfxdevmanager.h"
#include "Zel4/Qal/qalcmd.h"
#include "lib/core/cfg/cfgtype.h"
#include "sysutil/USERCMD/usercmd.h"
#include "Zel4/Sup/zellistcmds.h"
#include "tests/Zel4/Dev/regulator_plant.h"
#include "tests/Zel4/data_dirs.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/shell_line.h"
#include "tests/support/wait_until.h"

namespace {

std::string Text(FILE* f) {
  fflush(f);
  rewind(f);
  std::string text;
  char buf[1024];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  return text;
}

// A device manager that makes nothing; its first look-up keeps it busy
// until released.
class BusyManager : public ZelFxDevManager {
 public:
  BusyManager() : ZelFxDevManager(nullptr) { CtorFinalize("initBusy", true); }
  ~BusyManager() override { ListRemove(this); }
  ZelDevice* Create(const dstr&) override {
    if (!first.exchange(false)) return nullptr;
    inside = true;
    // Longer than the test waits for the protocol worker.
    zeltest::WaitUntil([this] { return release.load(); }, 60);
    return nullptr;
  }
  std::atomic<bool> first{true};
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
};

TEST(ZelInit, PhaseOneKeywordsThenPhaseTwoCommands) {
  auto* domain = new ZelDomain(zelInit);   // lives on, as in the program
  std::vector<std::string> keywords;
  for (unsigned i = 0; i < domain->TypeCount(); ++i) keywords.push_back(domain->FindType(i)->Name());
  const std::vector<std::string> expected = {
      "IIRCOEFF", "IIRFILTER", "MEANFILTER", "PIDCOEFF",
      "PIDFILTER", "LINEARCURVE", "INDEXTABLE", "INTERLOCKER",
      "STROBEDEVICE", "SENSOR", "VENTURISENSOR", "ACTUATOR",
      "QUIBCONTROLLER", "REGULATOR", "BELLREGULATOR", "SELECTOR",
      "MIXER", "PULSEMIXER", "APPLICATOR", "PWMDEVICE",
      "LIMITALARM", "DEVIATIONALARM", "POTLIFEALARM", "PEAKDETECTALARM",
      "PARTLOGGER", "BRUSHDEVICE", "BATCHENGINE", "MCENGINE",
      "VARIABLEDEVICE", "FILTERDEVICE", "LOGICDEVICE", "ELOGCATCHER",
      "SELECTORFILTER", "IPOLAXIS", "GLON_IPOL", "FILTERASSIGN",
      "PARAMETER", "CONNECTION"};
  EXPECT_EQ(keywords, expected);
  for (const char* word : {"zel", "digin", "digout", "cfg", "qal"}) EXPECT_EQ(UserCmd::Find(word), nullptr) << word;

  FILE* progress = tmpfile();
  ASSERT_NE(progress, nullptr);
  zelInitSetOutput(progress);
  zelInit(nullptr);
  zelInitSetOutput(nullptr);
  EXPECT_EQ(Text(progress), "Zel Initialize\n - starting regulation\n - starting supervision\n");
  fclose(progress);
  for (const char* word : {"zel", "digin", "digout", "cfg", "qal"}) EXPECT_NE(UserCmd::Find(word), nullptr) << word;

  // The help lists the sub-commands newest first: the event-log view, then
  // the reverse of the order they were made in; "tic" has no usage.
  std::vector<std::string> words;
  for (ZelCmd* c = ZelCmd::Next(nullptr); c; c = ZelCmd::Next(c))
    if (c->Usage()) words.push_back(c->Word());
  const std::vector<std::string> listed = {"elog", "map", "ld", "task", "bt", "stat", "why",
                                           "sr",   "ws",  "wp", "cv",   "cal", "cff"};
  EXPECT_EQ(words, listed);
  FILE* out = tmpfile();
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(zeltest::RunLine("zel", nullptr, out), 0);
  std::string help = Text(out);
  fclose(out);
  EXPECT_EQ(help.rfind("zel usage:\n   zel elog - dump latest messages\n", 0), 0u) << help;

  // A protocol worker is not kept waiting by a busy device manager: it
  // passes the manager by, while other threads wait for it.
  BusyManager manager;
  std::thread holder([] { ZelDevice::FindOrCreate(dstr("initBusyHeld")); });
  ASSERT_TRUE(zeltest::WaitUntil([&] { return manager.inside.load(); }));
  static std::atomic<bool> workerAnswered{false};
  int none = 0;
  ASSERT_TRUE(QalDelegate([](void*) {
    ZelDevice::FindOrCreate(dstr("initBusyAsked"));
    workerAnswered = true;
  }, &none, sizeof none, false));
  EXPECT_TRUE(zeltest::WaitUntil([] { return workerAnswered.load(); }));
  manager.release = true;
  holder.join();

  // The curve command tells the feed-forward and bell-speed regulators from
  // the start.
  ScratchDir scratch("zel_init_");
  domtest::DataDirs dirs(scratch.path);
  regtest::PlantOut valve("initOut", 0.0, 100.0);
  regtest::PlantIn flow("initIn", 0.0, 100.0);
  auto* reg = ZelDevice::Make<FeedFwdReg>(dstr("initReg"), valve, flow, nullptr);
  EXPECT_EQ(CurveCmd::Regulator(*reg), CurveCmd::FeedForward);
  ZelDevice::Destroy(reg);
  auto* bell = ZelDevice::Make<BellSpdReg>(dstr("initBell"), valve, flow, nullptr, nullptr);
  EXPECT_EQ(CurveCmd::Regulator(*bell), CurveCmd::BellSpeed);
  EXPECT_EQ(CurveCmd::Regulator(valve), CurveCmd::NoRegulator);
  ZelDevice::Destroy(bell);
}

}  // namespace
