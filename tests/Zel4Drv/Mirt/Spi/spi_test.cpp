// The SPI loop master, the node device base, the node manager's creation
// with its retries, and the "spi" command, against the board model's loop
// (three nodes: Kasp 1.2 at address 1, Rulp 1.0 at 2, Fenk 2.1 at 3).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Zel4/Dev/zelelog.h"
#include "Zel4Drv/Bsp/bsp.h"
#include "tests/Zel4/domain_events.h"
#include "tests/Zel4Drv/Mirt/Spi/spi_fixture.h"
#include "tests/support/log_records.h"
#include "tests/support/shell_line.h"

namespace {

using spitest::SpiFixture;
using spitest::kIoBase;
using spitest::kLoopBlock;

// A node device with nothing of its own: the base's supervision alone.
class PlainNode : public ZelSpi {
 public:
  // Publishing in the constructor is what gives the node its protocol-side presence; with the
  // presence maker that the fixture installs, that is the QalDeviceNode which the node-device test
  // reaches through Presence().
  PlainNode(const dstr& name, unsigned index, Spi* loop, const SpiNode& node)
      : ZelSpi(name, 12, 2, index, loop, "Kasp", node) {
    Publish();
  }
  // The node has no channels, so any line naming something below it makes nothing.
  ZelDevice* Create(const dstr&) override { return nullptr; }
};

// Makes PlainNodes for the Kasp nodes of the loop.
class PlainManager : public SpiNodeManager {
 public:
  explicit PlainManager(Spi* loop) : SpiNodeManager("Kasp", loop) {}
  // Only whole nodes are made (count 0). An existing instance is handed back, so a repeated call
  // returns the same device. The zero-based index maps to FindNode's one-based number: index 0
  // asks for the first Kasp in table order, and index 1 for a second one, which the model's loop
  // lacks.
  ZelSpi* AllocateNode(unsigned index, unsigned count) override {
    if (count != 0) return nullptr;
    if (ZelSpi* d = FindInstance(index)) return d;
    SpiNode n = Loop()->FindNode("Kasp", index + 1);
    if (!n) return nullptr;
    auto* d = ZelDevice::Make<PlainNode>(InstanceName(index), index, Loop(), n);
    AddNode(d);
    // Every device made is recorded, so tests can tell whether Create made one or refused the
    // line.
    made.push_back(d);
    return d;
  }
  std::vector<ZelSpi*> made;
};

class SpiLoopTest : public SpiFixture {};

TEST_F(SpiLoopTest, StartsWithNodesAndShowsThemInBoardByteOrder) {
  std::string printed;
  // All three nodes answer at once, so the start-up check passes without sleeping and prints 0ms.
  Spi* loop = MakeLoop(&printed);
  std::string const name = loop->GetName();
  EXPECT_EQ(printed, name + " OK (0ms)\n");
  EXPECT_EQ(loop->GetState(), SpiConnected);
  EXPECT_FALSE(loop->Armed());
  EXPECT_NE(loop->TableAddress(), 0u);

  // Big-endian registers: the run request is bit 0 of the low byte (byte
  // 1), the running bit bit 0 of the high byte (byte 0); the first entry's
  // address is byte 0 of the table, its type byte 1.
  uint32_t hi = 0, lo = 0, addr = 0, type = 0;
  zelplat::SimPeek(kIoBase + kLoopBlock + 4, 1, &hi);
  zelplat::SimPeek(kIoBase + kLoopBlock + 5, 1, &lo);
  zelplat::SimPeek(kIoBase + loop->TableAddress(), 1, &addr);
  zelplat::SimPeek(kIoBase + loop->TableAddress() + 1, 1, &type);
  // Both bytes at 1 mean the run is requested and the loop reports running; read as one word this
  // is the 0x101 that RunsWhereEachBoardHasItsLoop checks.
  EXPECT_EQ(hi, 0x01u);
  EXPECT_EQ(lo, 0x01u);
  EXPECT_EQ(addr, 1u);
  EXPECT_EQ(type, unsigned{SpiKasp});

  // Only Fenk is enabled, so only the third line of the listing shows Enabled: 1.
  loop->NodeEnable(loop->FindNode("Fenk", 1));
  FILE* out = tmpfile();
  loop->ShowState(out);
  rewind(out);
  // Reading at most one byte less than the zeroed buffer keeps it terminated for the string
  // compare.
  char buf[1024] = {};
  EXPECT_GT(fread(buf, 1, sizeof buf - 1, out), 0u);
  fclose(out);
  EXPECT_EQ(std::string(buf), name + " state: 'Connected'\n" + "Nodes connected to " + name + ":\n" +
                                  "Node address: 1  Type: Kasp  Ver: 1.2  Enabled: 0\n" +
                                  "Node address: 2  Type: Rulp  Ver: 1.0  Enabled: 0\n" +
                                  "Node address: 3  Type: Fenk  Ver: 2.1  Enabled: 1\n");
}

TEST_F(SpiLoopTest, NoNodeWithinASecondFailsUntilReset) {
  // With the shared fault set, no node answers, so the check runs its full time.
  zelplat::SimSetFault("spinode", true);
  std::string printed;
  uint32_t const t0 = linuxHlpClockMs();
  Spi* loop = MakeLoop(&printed);
  EXPECT_EQ(printed, std::string(loop->GetName()) + " no nodes found\n");
  // MakeLoop moves the clock from deadline to deadline of the check's sleeps, so the elapsed
  // manual time is at least kCheckMs and overshoots by less than two steps.
  EXPECT_GE(linuxHlpClockMs() - t0, Spi::kCheckMs);
  EXPECT_LE(linuxHlpClockMs() - t0, Spi::kCheckMs + 2 * Spi::kCheckStepMs);
  EXPECT_EQ(loop->GetState(), SpiInitFailed);
  // A failed check leaves the control register cleared; the loop is not running.
  EXPECT_EQ(Reg(spireg::kControl), 0);

  // Nothing moves the failed loop on by itself.
  for (int i = 0; i < 5; ++i) Step(Spi::kStepMs);
  EXPECT_EQ(loop->GetState(), SpiInitFailed);

  domtest::EventCatcher events;
  Spi* list[] = {loop};
  // Commands stay in the command list for the process.
  SpiCmd& cmd = *new SpiCmd(1, list);
  char line[] = "spi reset 1";
  TokenList words(line);
  EXPECT_EQ(cmd.Execute(words, nullptr, stdout), CMD_OK);
  EXPECT_EQ(loop->GetState(), SpiDisconnected);
  // Still no node: 0 -> 1 -> 2, which resets at once to 0.
  EXPECT_EQ(StepTo(loop, SpiInit), (std::vector<int>{0, 1}));
  // The Init step that finds no node lands straight back in Disconnected (0), so InitFailed (2)
  // never shows in the list.
  Step(Spi::kStepMs);
  EXPECT_EQ(loop->GetState(), SpiDisconnected);
  EXPECT_EQ(Reg(spireg::kCount), 0);

  zelplat::SimSetFault("spinode", false);
  // The state numbers follow GetStateName's order: 0 Disconnected, 1 Init, 3 InitOK, 4 Connected.
  EXPECT_EQ(StepTo(loop, SpiConnected), (std::vector<int>{0, 1, 3, 4}));
  EXPECT_FALSE(loop->Armed());
  // The failed attempts raise no event; only the successful start reports, with the loop name and
  // the board's DeviceNet MAC id.
  auto ev = events.Drain();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].code, ZelElog::SpiLoopStarted);
  EXPECT_EQ(ev[0].type, ZelElog::Info);
  EXPECT_EQ(ev[0].args, (std::vector<std::string>{loop->GetName(), std::to_string(bsp.devnet_macid())}));
}

TEST_F(SpiLoopTest, FindsNodesByTypeInTableOrder) {
  // Silencing address 2 keeps Rulp out of the table, so it cannot be found, even though the type
  // is known.
  zelplat::SimSetFault("spinode:2", true);
  Spi* loop = MakeLoop();
  zeltest::LogRecords logs;
  logs.Forget();
  struct Case {
    const char* type;
    unsigned n;
    unsigned address;   // 0: not found
  } const cases[] = {{"Kasp", 1, 1}, {"fenk", 1, 3}, {"Kasp", 2, 0}, {"Rulp", 1, 0}, {"Wolb", 1, 0}, {"Nope", 1, 0}};
  int misses = 0;
  for (const Case& c : cases) {
    SpiNode n = loop->FindNode(c.type, c.n);
    EXPECT_EQ(n ? n.Address() : 0u, c.address) << c.type << " " << c.n;
    if (c.address == 0) ++misses;
  }
  // Each miss logs once, and nothing else is logged under SPI during the lookups.
  EXPECT_TRUE(logs.WaitCount("Spi::FindNode() !found", misses));
  for (auto const& r : logs.From("SPI")) EXPECT_EQ(r.text, "Spi::FindNode() !found");

  // A stopped loop has no table to search.
  loop->LoopReset(nullptr);
  EXPECT_FALSE(loop->FindNode("Kasp", 1));
}

TEST_F(SpiLoopTest, NodeDeviceShowsItsEntryAndGoesOfflineOnErrors) {
  Spi* loop = MakeLoop();
  PlainManager mgr(loop);
  ZelSpi* node = Keep(mgr.AllocateNode(0, 0));
  ASSERT_NE(node, nullptr);
  // The node's name is the loop name, a slash, and the manager's instance name for index 0.
  EXPECT_STREQ(node->Name(), (std::string(loop->GetName()) + "/Kasp1").c_str());
  EXPECT_EQ(mgr.AllocateNode(0, 0), node);
  EXPECT_EQ(mgr.AllocateNode(1, 0), nullptr);   // one Kasp only
  EXPECT_EQ(mgr.AllocateNode(0, 1), nullptr);

  // The node's protocol side: the virtual node made when it was published.
  auto* net = dynamic_cast<QalDeviceNode*>(node->Presence());
  ASSERT_NE(net, nullptr);
  EXPECT_STREQ(net->Address().c_str(), "Kasp1");
  EXPECT_STREQ(net->PortName().c_str(), loop->GetName());
  EXPECT_EQ(net->DeviceVersion().words[0], 0x0102);
  EXPECT_FALSE(net->ResetNode());
  ASSERT_NE(net->Bridge(), nullptr);

  // The first check takes the node online, which sets bit 0 of the enable register and the
  // bridge's online flag.
  node->CheckState(500);   // first check: online, enabled
  EXPECT_EQ(node->Status(), 0u);
  EXPECT_TRUE(net->Bridge()->Online());
  EXPECT_EQ(Reg(spireg::kEnable) & 1, 1);

  struct Sig {
    int n;
    const char* name;
    int unit;
    double value;
  } const sigs[] = {{2, "Connect", kUnitBoolean, 1},  {3, "NodeAddr", kUnitInteger, 1},
                    {4, "NodeId", kUnitInteger, 5},    {7, "DataPointer", kUnitHexWord, 0x3100},
                    {10, "ErrCounter", kUnitInteger, 0}, {12, "NodeErrCounter", kUnitInteger, 0}};
  for (const Sig& s : sigs) {
    double v = -1;
    EXPECT_TRUE(node->Read(s.n, &v)) << s.n;
    EXPECT_EQ(v, s.value) << s.name;
    EXPECT_STREQ(node->SignalName(s.n), s.name);
    EXPECT_EQ(node->SignalUnit(s.n), s.unit) << s.name;
  }
  double c1 = 0, c2 = 0;
  // Two reads in a row differ, so signal 8 is read live from the loop rather than cached.
  node->Read(8, &c1);
  node->Read(8, &c2);
  EXPECT_NE(c1, c2);   // the communication counter moves

  // Four errors are still fine; five take the node off and restart the loop.
  EXPECT_EQ(Ctl("spierr 1 4 4"), "ok");
  node->CheckState(500);
  EXPECT_EQ(node->Status(), 0u);
  domtest::EventCatcher events;
  EXPECT_EQ(Ctl("spierr 1 5 0"), "ok");
  double m = 0;
  node->Read(11, &m);
  EXPECT_EQ(m, 5);
  // The check that sees the fifth error clears the enable bit, takes the bridge offline and resets
  // the loop, which zeroes the table offset. The one event carries the node's name, not the
  // loop's.
  node->CheckState(500);
  EXPECT_EQ(node->Status(), ZelSpi::kFlagOffline);
  EXPECT_FALSE(net->Bridge()->Online());
  EXPECT_EQ(Reg(spireg::kEnable) & 1, 0);
  EXPECT_EQ(loop->GetState(), SpiDisconnected);
  EXPECT_EQ(Reg(spireg::kTable), 0);
  auto ev = events.Drain();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].code, ZelElog::SpiLoopReset);
  EXPECT_EQ(ev[0].type, ZelElog::Error);
  EXPECT_EQ(ev[0].args, (std::vector<std::string>{node->Name(), std::to_string(bsp.devnet_macid()), " "}));

  // The loop comes back through 0, 1, 3, 4 (a start clears the counters);
  // while it is starting the node stays off, then the next check takes it on.
  Step(Spi::kStepMs);
  EXPECT_EQ(loop->GetState(), SpiInit);
  // A check made while the loop is still starting leaves the node off; it comes back only at a
  // check after Connected.
  node->CheckState(500);
  EXPECT_EQ(node->Status(), ZelSpi::kFlagOffline);
  EXPECT_EQ(StepTo(loop, SpiConnected), (std::vector<int>{1, 3, 4}));
  node->CheckState(500);
  EXPECT_EQ(node->Status(), 0u);
  EXPECT_EQ(Reg(spireg::kEnable) & 1, 1);
  EXPECT_TRUE(net->Bridge()->Online());
  events.Drain();
}

TEST_F(SpiLoopTest, NodeMissingAfterRestartStaysOffline) {
  Spi* loop = MakeLoop();
  PlainManager mgr(loop);
  ZelSpi* node = Keep(mgr.AllocateNode(0, 0));
  ASSERT_NE(node, nullptr);
  node->CheckState(500);
  // The fault keeps address 1 out of the table that the loop builds after the error-driven reset
  // below.
  zelplat::SimSetFault("spinode:1", true);
  EXPECT_EQ(Ctl("spierr 1 0 9"), "ok");
  node->CheckState(500);
  EXPECT_EQ(node->Status(), ZelSpi::kFlagOffline);
  EXPECT_EQ(StepTo(loop, SpiConnected).back(), SpiConnected);
  // With no table entry the node stays offline, and since it is already offline its check does not
  // reset the loop again.
  node->CheckState(500);
  EXPECT_EQ(node->Status(), ZelSpi::kFlagOffline);
  EXPECT_EQ(loop->GetState(), SpiConnected);   // an offline node does not reset again
}

TEST_F(SpiLoopTest, CreateOnAFailedLoopWithoutHandlerResetsOnce) {
  zelplat::SimSetFault("spinode", true);
  Spi* loop = MakeLoop();
  ASSERT_EQ(loop->GetState(), SpiInitFailed);
  PlainManager mgr(loop);
  // With no timeout handler, Create has nothing to wait on and gives up after a single reset.
  ZelFxDevManager::SetTimeoutHandler(nullptr);
  // Registers in the loop block are logged; the first Take empties whatever was logged before the
  // Create.
  zelplat::SimRegLogWatch(kIoBase + kLoopBlock, kIoBase + kLoopBlock + 7);
  zelplat::SimRegLogTake();
  std::string const line = std::string(loop->GetName()) + "/Kasp1";
  EXPECT_EQ(mgr.Create(line.c_str()), nullptr);
  EXPECT_EQ(loop->GetState(), SpiDisconnected);
  // The reset leaves the loop armed in Disconnected; the control write (offset 4) comes before the
  // table-offset write (offset 0).
  EXPECT_TRUE(loop->Armed());
  // One reset: control 0, then table offset 0.
  auto writes = zelplat::SimRegLogTake();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].physical, kIoBase + kLoopBlock + 4);
  EXPECT_EQ(writes[1].physical, kIoBase + kLoopBlock + 0);
  EXPECT_TRUE(mgr.made.empty());
}

// The handler keeps the creation waiting: each call stands for the
// configuration's wait, during which the loop job steps on.
struct HandlerLog {
  // The call list is a function-local static, so each test that uses the handler clears it first.
  static std::vector<std::string>& Calls() {
    static std::vector<std::string> c;
    return c;
  }
  static bool Handler(int id, const char* text) {
    Calls().push_back(std::to_string(id) + " " + text);
    // Only the first call clears the fault, so the nodes answer from then on; the three steps per
    // call let the loop job move through its start while the creation waits.
    if (Calls().size() == 1) zelplat::SimSetFault("spinode", false);
    for (int i = 0; i < 3; ++i) SpiFixture::Step(Spi::kStepMs);
    // Returning true asks for more waiting; from the fifth call on the handler returns false.
    return Calls().size() < 5;
  }
};

TEST_F(SpiLoopTest, CreateWaitsThroughTheHandlerUntilTheNodeAnswers) {
  zelplat::SimSetFault("spinode", true);
  Spi* loop = MakeLoop();
  PlainManager mgr(loop);
  HandlerLog::Calls().clear();
  ZelFxDevManager::SetTimeoutHandler(&HandlerLog::Handler);
  std::string const line = std::string(loop->GetName()) + "/Kasp1";
  ZelDevice* dev = mgr.Create(line.c_str());
  // The handler is process-wide, so it is removed before any check can fail and leave it set for
  // later tests.
  ZelFxDevManager::SetTimeoutHandler(nullptr);
  ASSERT_EQ(mgr.made.size(), 1u);
  Keep(mgr.made[0]);
  EXPECT_EQ(dev, mgr.made[0]);
  // Two calls suffice: id -1 while searching, then 0 once the node answers and is made.
  EXPECT_EQ(HandlerLog::Calls(), (std::vector<std::string>{"-1 [spi '" + line + "'] searching",
                                                           "0 [spi '" + line + "'] established"}));

  // Lines that are not the manager's make nothing and touch no loop.
  for (std::string bad : {std::string(loop->GetName()) + "/Kasp", std::string(loop->GetName()) + "/Kasp0",
                          std::string(loop->GetName()) + "/Kaspx1", std::string("Other/Kasp1")})
    EXPECT_EQ(mgr.Create(bad.c_str()), nullptr) << bad;
  // The refused lines left the loop Connected: no lookup reached it to reset it.
  EXPECT_EQ(loop->GetState(), SpiConnected);
}

TEST_F(SpiLoopTest, CreateWithoutRetryGivesUpAtOnce) {
  zelplat::SimSetFault("spinode", true);
  // With the retry flag off, Create on the failed loop returns at once and never calls the
  // handler.
  Spi* loop = MakeLoop(nullptr, FreshName(), false);
  PlainManager mgr(loop);
  HandlerLog::Calls().clear();
  ZelFxDevManager::SetTimeoutHandler(&HandlerLog::Handler);
  std::string const line = std::string(loop->GetName()) + "/Kasp1";
  EXPECT_EQ(mgr.Create(line.c_str()), nullptr);
  ZelFxDevManager::SetTimeoutHandler(nullptr);
  EXPECT_TRUE(HandlerLog::Calls().empty());
}

TEST_F(SpiLoopTest, CommandAnswersAsDocumented) {
  Spi* a = MakeLoop();
  // Block 0x2000 has no FPGA behind it, so this loop fails its check and shows InitFailed.
  Spi* b = MakeLoop(nullptr, FreshName(), true, 0x2000);
  Spi* list[] = {a, b};
  SpiCmd& cmd = *new SpiCmd(2, list);   // stays in the command list
  std::string const an = a->GetName(), bn = b->GetName();
  std::string const aState = an + " state: 'Connected'\nNodes connected to " + an +
                             ":\nNode address: 1  Type: Kasp  Ver: 1.2  Enabled: 0\n"
                             "Node address: 2  Type: Rulp  Ver: 1.0  Enabled: 0\n"
                             "Node address: 3  Type: Fenk  Ver: 2.1  Enabled: 0\n";
  std::string const bState = bn + " state: 'InitFailed'\nNo nodes found on " + bn + "\n";
  zeltest::ShellCase const cases[] = {
      {"spi", 2, "ex. of usage:\nspi state - Displays SPI state and nodes on all buses\n"},
      {"spi state 5", 3, "Illegal parameter '5'\n"},
      {"spi state 0", 3, "Illegal parameter '0'\n"},
      {"spi state x", 3, "Illegal parameter 'x'\n"},
      {"spi reset", 2, "Missing parameter\n"},
      {"spi reset 3", 3, "Illegal parameter '3'\n"},
      {"spi fix 1", 3, "Unknown service 'fix'\n"},
      {"spi state 2", 0, bState},
      {"spi state", 0, aState + "\n" + bState + "\n"},
  };
  zeltest::ExpectShellCases(cases, [&](const char* l, FILE* out) {
    // TokenList takes a writable buffer, so each case line is copied with its terminator.
    std::vector<char> buf(l, l + std::strlen(l) + 1);
    TokenList words(buf.data());
    return cmd.Execute(words, nullptr, out);
  });
  // "reset" with a number resets that loop only.
  char line[] = "spi reset 1";
  TokenList words(line);
  EXPECT_EQ(cmd.Execute(words, nullptr, stdout), 0);
  EXPECT_EQ(a->GetState(), SpiDisconnected);
  // Resetting loop 1 leaves loop 2 in InitFailed.
  EXPECT_EQ(b->GetState(), SpiInitFailed);
}

TEST(SpiNames, TypesAndStatesByTable) {
  struct Case {
    const char* name;
    SpiType type;
  } const cases[] = {{"Undef", SpiUndef}, {"Horv", SpiHorv}, {"Gosk", SpiGosk}, {"Wolb", SpiWolb},
                     {"Fenk", SpiFenk},   {"Kasp", SpiKasp}, {"Rulp", SpiRulp}, {"Luzk", SpiLuzk}};
  for (const Case& c : cases) {
    // Each name maps to its type and back again, so the table holds no duplicates in either
    // direction.
    EXPECT_EQ(Spi::GetType(c.name), c.type) << c.name;
    EXPECT_STREQ(Spi::GetTypeName(c.type), c.name);
  }
  // Unknown names and null both give SpiUndef.
  EXPECT_EQ(Spi::GetType("Other"), SpiUndef);
  EXPECT_EQ(Spi::GetType(nullptr), SpiUndef);
  const char* states[] = {"Disconnected", "Init", "InitFailed", "InitOK", "Connected"};
  for (int s = 0; s < 5; ++s) EXPECT_STREQ(Spi::GetStateName(static_cast<SpiState>(s)), states[s]);
}

}  // namespace

namespace {

// The board model's loop on each board that has one: where it lies, start
// and stop through the control register, a missing node, and a board
// without a loop.
TEST(SpiLoopModel, RunsWhereEachBoardHasItsLoop) {
  struct Case {
    int board;
    uint64_t base;
    uint32_t block;   // 0: no loop
  } const cases[] = {{22, 0xE0100000u, 736}, {34, 0xE0100000u, 480}, {33, 0xE0000000u, 0x2E0}, {17, 0xE0100000u, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.board);
    zelplat::SimResetRegisters();
    ASSERT_TRUE(zelplat::SimBoardInstall(c.board));
    // Only boards whose loop lies in the I/O window need the FPGA image loaded before the loop
    // runs.
    if (c.base == 0xE0100000u) SpiFixture::LoadIoBoardImage();
    auto win = zelplat::RegWindow::Open("SpiModel", c.base, 64 * 1024, nullptr);
    ASSERT_NE(win, nullptr);
    // A board without a loop is still probed at the usual offset, to show that a write there is an
    // ordinary register write.
    uint32_t const block = c.block != 0 ? c.block : 736;
    auto reg = [&](unsigned n) {
      uint16_t v = 0;
      win->Read16(block + 2 * n, &v);
      return v;
    };
    win->Write16(block + 4, 1);
    if (c.block == 0) {
      // The written 1 reads back with no running bit, and node input cannot be set there.
      EXPECT_EQ(reg(spireg::kControl), 1);
      EXPECT_EQ(zelplat::SimControl("spiin 1 0 5").rfind("error", 0), 0u);
      continue;
    }
    // The run request in the low byte and the running bit in the high byte give 0x101; three nodes
    // answer.
    EXPECT_EQ(reg(spireg::kControl), 0x101);
    EXPECT_EQ(reg(spireg::kCount), 3);
    uint16_t const table = reg(spireg::kTable);
    ASSERT_NE(table, 0);
    uint16_t w0 = 0, data = 0, in0 = 0;
    win->Read16(table, &w0);
    win->Read16(table + 4, &data);
    // The first entry word holds address 1 in the high byte and the type in the low byte. The
    // entry's word at +4 points to the node's data area.
    EXPECT_EQ(w0, 0x0105);
    EXPECT_EQ(zelplat::SimControl("spiin 1 0 0x1234"), "ok");
    // Input word 0 of node 1 lies 32 bytes (16 words) into its data area.
    win->Read16(data + 32, &in0);
    EXPECT_EQ(in0, 0x1234);
    EXPECT_EQ(zelplat::SimControl("spierr 3 2 1"), "ok");
    uint16_t e = 0;
    // Entries are 16 bytes apart, so address 3 is entry 2 and its error word is at 32 + 10 bytes.
    // "spierr 3 2 1" puts 2 in its high byte and 1 in its low byte, giving 0x0201.
    win->Read16(table + 2 * 16 + 10, &e);
    EXPECT_EQ(e, 0x0201);

    win->Write16(block + 4, 0);
    EXPECT_EQ(reg(spireg::kControl), 0);
    EXPECT_EQ(reg(spireg::kTable), 0);
    // Once the loop is stopped, the table is gone and error injection fails.
    EXPECT_EQ(zelplat::SimControl("spierr 3 2 1").rfind("error", 0), 0u);

    // A start clears the error counters; a missing node leaves the table.
    zelplat::SimSetFault("spinode:1", true);
    win->Write16(block + 4, 1);
    zelplat::SimSetFault("spinode:1", false);
    EXPECT_EQ(reg(spireg::kCount), 2);
    win->Read16(table, &w0);
    EXPECT_EQ(w0, 0x0206);
    // Address 3 is now entry 1, at 16 + 10 bytes; its error word is 0 because the start cleared
    // the counters.
    win->Read16(table + 2 * 8 + 10, &e);
    EXPECT_EQ(e, 0);
  }
}

}  // namespace
