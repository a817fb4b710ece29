// Part of the simulated boards' model (sim_models.h, sim_spimodel.h): the
// SPI I/O-module loops that the boards' FPGAs run, with their nodes.
//
// Where the loop is on the Mirt boards, by board type:
//   22 (LOSK-05)  I/O-board window 0xE0100000, loop block at byte 736
//   34 (MESK-02)  I/O-board window 0xE0100000, loop block at byte 480
//   33 (RYV)      CPU-board window 0xE0000000, loop block at byte 0x2E0
// On the I/O boards the loop runs only while the I/O board's FPGA is
// loaded (SimIoFpgaLoaded).
//
// Nodes of the Mirt boards (address, type, version, data area at
// kDataOffset + 0x80 x i):
//   1  Kasp (5) 1.2   data words 0..3 analogue outputs, 4 digital outputs
//                     and module enable; input words 0..7 analogue inputs
//   2  Rulp (6) 1.0   input word 0: 16 digital inputs
//   3  Fenk (4) 2.1   input words 0..7 temperatures (about 25 degrees
//                     Celsius), input word 8 board temperature (30.0)
// The loop logic and its control verbs: sim_spimodel.h.
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "OS/platform/regwin.h"
#include "OS/platform/simboard.h"
#include "sim_models.h"
#include "sim_spimodel.h"

namespace zelplat {
namespace {

constexpr uint32_t kTableOffsetIo = 0x3000;
constexpr uint32_t kDataOffsetIo = 0x3100;
constexpr uint32_t kTableOffsetCpu = 0xA000;
constexpr uint32_t kDataOffsetCpu = 0xA100;
constexpr uint32_t kNodeArea = 0x80;
constexpr unsigned kInputOffsetWords = 16;
constexpr unsigned kEntryBytes = 16;
constexpr unsigned kMaxNodes = 16;

// Fenk input word of about 25 degrees: raw = (t + 100) x 32767 / 300, even
// (an odd word above 10000 is the module's fault mark).
constexpr uint32_t kFenk25 = 13652;
constexpr uint32_t kBoard30 = 120;   // 30.0 in steps of 0.25
constexpr unsigned kTypeFenk = 4;

struct SpaceLock {
  SpaceLock() { SimRegSpaceLock(true); }
  ~SpaceLock() { SimRegSpaceLock(false); }
};

// One loop; under the simulated address space's lock (hooks run under it,
// verbs take it).
class LoopModel {
 public:
  explicit LoopModel(SimSpiLoopSetup s) : setup(std::move(s)) {}

  uint64_t Reg(unsigned n) const { return setup.base + setup.block + 2 * n; }

  uint32_t DataOf(const SimSpiNode& n, unsigned i) const {
    return n.dataOffset != 0 ? n.dataOffset : setup.data + kNodeArea * i;
  }

  SimSpiNode* NodeAt(unsigned address, unsigned* index = nullptr) {
    for (unsigned i = 0; i < setup.nodes.size(); ++i)
      if (setup.nodes[i].address == address) {
        if (index) *index = i;
        return &setup.nodes[i];
      }
    return nullptr;
  }

  // Byte offset of the table entry of a node while it is in the table, else 0.
  uint32_t EntryOf(unsigned address) const {
    for (unsigned i = 0; i < inTable.size(); ++i)
      if (inTable[i] == address) return setup.table + kEntryBytes * i;
    return 0;
  }

  void Poke16(uint32_t offset, uint32_t v) const { SimPoke(setup.base + offset, 2, v & 0xFFFF); }
  uint32_t Peek16(uint32_t offset) const {
    uint32_t v = 0;
    SimPeek(setup.base + offset, 2, &v);
    return v;
  }

  bool Missing(unsigned address) const {
    char name[48];
    std::snprintf(name, sizeof name, "%s:%u", setup.fault, address);
    return SimFault(name);
  }

  void ClearData(unsigned i) const {
    uint32_t const d = DataOf(setup.nodes[i], i);
    for (unsigned w = 0; w < kNodeArea / 2; ++w) Poke16(d + 2 * w, 0);
    if (setup.nodes[i].type == kTypeFenk) {
      for (unsigned c = 0; c < 8; ++c) Poke16(d + 2 * (kInputOffsetWords + c), kFenk25);
      Poke16(d + 2 * (kInputOffsetWords + 8), kBoard30);
    }
  }

  void Run() {
    inTable.clear();
    for (unsigned i = 0; i < setup.nodes.size() && inTable.size() < kMaxNodes; ++i) {
      const SimSpiNode& n = setup.nodes[i];
      if (Missing(n.address)) continue;
      uint32_t const e = setup.table + kEntryBytes * inTable.size();
      Poke16(e + 0, n.address << 8 | n.type);
      Poke16(e + 2, 0x0101);
      Poke16(e + 4, DataOf(n, i));
      Poke16(e + 6, 0);
      Poke16(e + 8, 0);
      Poke16(e + 10, 0);
      Poke16(e + 12, n.version);
      Poke16(e + 14, 0);
      inTable.push_back(n.address);
    }
    SimPoke(Reg(0), 2, setup.table);
    SimPoke(Reg(3), 2, static_cast<uint32_t>(inTable.size()));
  }

  void Stop() {
    inTable.clear();
    SimPoke(Reg(0), 2, 0);
  }

  uint32_t OnControlWrite(uint32_t stored, uint32_t written) {
    if ((written & 1) == 0) {
      Stop();
      return written & ~0x100u;
    }
    if (stored & 0x100) return written | 0x100;   // runs already
    bool const can = (!setup.gated || SimIoFpgaLoaded()) && !SimFault(setup.fault);
    if (!can) return written & ~0x100u;
    Run();
    return written | 0x100;
  }

  void Install() {
    for (unsigned r = 0; r < 4; ++r) SimPoke(Reg(r), 2, 0);
    for (unsigned i = 0; i < setup.nodes.size(); ++i) ClearData(i);
    RegHook control;
    control.onWrite = [this](uint32_t stored, uint32_t written) { return OnControlWrite(stored, written); };
    SimSetRegHook(Reg(2), 2, control);
    // Communication counters move while the loop runs.
    for (unsigned i = 0; i < kMaxNodes; ++i) {
      uint64_t const counter = setup.base + setup.table + kEntryBytes * i + 6;
      RegHook h;
      h.onRead = [this, counter, i](uint32_t stored) {
        if (i >= inTable.size()) return stored;
        uint32_t const next = (stored + 1) & 0xFFFF;
        SimPoke(counter, 2, next);
        return next;
      };
      SimSetRegHook(counter, 2, h);
    }
  }

  SimSpiLoopSetup setup;
  std::vector<unsigned> inTable;   // addresses in table order while running
};

// The installed board's loops (kept for the process: hooks point at them).
std::vector<LoopModel*>& Loops() {
  static auto* loops = new std::vector<LoopModel*>;
  return *loops;
}

bool Number(const std::string& s, uint32_t* v) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long n = std::strtoul(s.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || n > 0xFFFFFFFFul) return false;
  *v = static_cast<uint32_t>(n);
  return true;
}

// The loop a verb names and its own words (the verb first): on a board with
// several loops the loop number follows the verb and is taken out.
LoopModel* TakeLoop(std::vector<std::string>& w) {
  auto& loops = Loops();
  if (loops.empty()) return nullptr;
  if (loops.size() == 1) return loops[0];
  uint32_t n = 0;
  if (w.size() < 2 || !Number(w[1], &n) || n < 1 || n > loops.size()) return nullptr;
  w.erase(w.begin() + 1);
  return loops[n - 1];
}

std::string Usage(const char* text) {
  return std::string("error usage: ") + text + (Loops().size() > 1 ? " (after the verb: the loop number)" : "");
}

using Verb = std::string (*)(LoopModel&, const std::vector<std::string>&);

std::string VerbErr(LoopModel& m, const std::vector<std::string>& w) {
  uint32_t a, ms, n;
  if (w.size() != 4 || !Number(w[1], &a) || !Number(w[2], &ms) || !Number(w[3], &n) || ms > 255 || n > 255)
    return Usage("spierr <addr> <master> <node>");
  SpaceLock lk;
  uint32_t const e = m.EntryOf(a);
  if (e == 0) return "error no node " + w[1] + " in the table";
  m.Poke16(e + 10, ms << 8 | n);
  return "ok";
}

std::string VerbIn(LoopModel& m, const std::vector<std::string>& w) {
  uint32_t a, word, v;
  if (w.size() != 4 || !Number(w[1], &a) || !Number(w[2], &word) || !Number(w[3], &v) || word > 47 || v > 0xFFFF)
    return Usage("spiin <addr> <word> <value>");
  SpaceLock lk;
  unsigned i = 0;
  SimSpiNode* n = m.NodeAt(a, &i);
  if (n == nullptr) return "error no node " + w[1];
  m.Poke16(m.DataOf(*n, i) + 2 * (kInputOffsetWords + word), v);
  return "ok";
}

std::string VerbOut(LoopModel& m, const std::vector<std::string>& w) {
  uint32_t a, word;
  if (w.size() != 3 || !Number(w[1], &a) || !Number(w[2], &word) || word > 31)
    return Usage("spiout <addr> <word>");
  SpaceLock lk;
  unsigned i = 0;
  SimSpiNode* n = m.NodeAt(a, &i);
  if (n == nullptr) return "error no node " + w[1];
  return "ok " + std::to_string(m.Peek16(m.DataOf(*n, i) + 2 * word));
}

std::string VerbMove(LoopModel& m, const std::vector<std::string>& w) {
  uint32_t a, off;
  if (w.size() != 3 || !Number(w[1], &a) || !Number(w[2], &off) || (off & 1) != 0 || off > 0xFF00)
    return Usage("spimove <addr> <byteoffset>");
  SpaceLock lk;
  SimSpiNode* n = m.NodeAt(a);
  if (n == nullptr) return "error no node " + w[1];
  n->dataOffset = off;
  return "ok";
}

std::string VerbAdd(LoopModel& m, const std::vector<std::string>& w) {
  uint32_t a, type, ver = 0x0100;
  if ((w.size() != 3 && w.size() != 4) || !Number(w[1], &a) || !Number(w[2], &type) || a < 1 || a > 16 ||
      type < 1 || type > 7 || (w.size() == 4 && (!Number(w[3], &ver) || ver > 0xFFFF)))
    return Usage("spiadd <addr 1..16> <type 1..7> [<version>]");
  SpaceLock lk;
  if (m.NodeAt(a) != nullptr) return "error node " + w[1] + " is there";
  if (m.setup.nodes.size() >= kMaxNodes) return "error the loop is full";
  m.setup.nodes.push_back({a, type, ver, 0});
  m.ClearData(static_cast<unsigned>(m.setup.nodes.size() - 1));
  return "ok";
}

std::string VerbDel(LoopModel& m, const std::vector<std::string>& w) {
  uint32_t a;
  if (w.size() != 2 || !Number(w[1], &a)) return Usage("spidel <addr>");
  SpaceLock lk;
  unsigned i = 0;
  if (m.NodeAt(a, &i) == nullptr) return "error no node " + w[1];
  // The nodes after it keep their data areas.
  for (unsigned k = i + 1; k < m.setup.nodes.size(); ++k)
    if (m.setup.nodes[k].dataOffset == 0) m.setup.nodes[k].dataOffset = m.DataOf(m.setup.nodes[k], k);
  m.setup.nodes.erase(m.setup.nodes.begin() + i);
  return "ok";
}

std::string VerbState(LoopModel& m, const std::vector<std::string>& w) {
  if (w.size() != 1) return Usage("spistate");
  SpaceLock lk;
  uint32_t c = 0, t = 0, n = 0, e = 0;
  SimPeek(m.Reg(2), 2, &c);
  SimPeek(m.Reg(0), 2, &t);
  SimPeek(m.Reg(3), 2, &n);
  SimPeek(m.Reg(1), 2, &e);
  return "ok " + std::to_string(c) + " " + std::to_string(t) + " " + std::to_string(n) + " " + std::to_string(e);
}

template <Verb V>
std::string OnLoop(const std::vector<std::string>& words) {
  std::vector<std::string> w = words;
  if (Loops().empty()) return "error no SPI loop on this board";
  LoopModel* m = TakeLoop(w);
  if (m == nullptr) return "error no such loop";
  return V(*m, w);
}

}  // namespace

void SimSpiLoopsInstall(std::vector<SimSpiLoopSetup> setups) {
  SpaceLock lk;
  auto& loops = Loops();
  // Hooks of an earlier model may still point at its loops: they are kept.
  static auto* earlier = new std::vector<LoopModel*>;
  earlier->insert(earlier->end(), loops.begin(), loops.end());
  loops.clear();
  for (auto& s : setups) {
    auto* m = new LoopModel(std::move(s));
    m->Install();
    loops.push_back(m);
  }
  SimControlAdd("spierr", OnLoop<VerbErr>);
  SimControlAdd("spiin", OnLoop<VerbIn>);
  SimControlAdd("spiout", OnLoop<VerbOut>);
  SimControlAdd("spimove", OnLoop<VerbMove>);
  SimControlAdd("spiadd", OnLoop<VerbAdd>);
  SimControlAdd("spidel", OnLoop<VerbDel>);
  SimControlAdd("spistate", OnLoop<VerbState>);
}

uint32_t SimSpiNodeData(unsigned loop, unsigned address) {
  SpaceLock lk;
  auto& loops = Loops();
  if (loop < 1 || loop > loops.size()) return 0;
  unsigned i = 0;
  SimSpiNode* n = loops[loop - 1]->NodeAt(address, &i);
  return n != nullptr ? loops[loop - 1]->DataOf(*n, i) : 0;
}

void SimInstallSpiLoop(int boardType) {
  std::vector<SimSpiNode> const nodes = {{1, 5, 0x0102, 0}, {2, 6, 0x0100, 0}, {3, 4, 0x0201, 0}};
  switch (boardType) {
    case 22:
      SimSpiLoopsInstall({{kSimIoFpgaBase, 736, kTableOffsetIo, kDataOffsetIo, true, "spinode", nodes}});
      break;
    case 34:
      SimSpiLoopsInstall({{kSimIoFpgaBase, 480, kTableOffsetIo, kDataOffsetIo, true, "spinode", nodes}});
      break;
    case 33:
      SimSpiLoopsInstall({{kSimMirtFpgaBase, 0x2E0, kTableOffsetCpu, kDataOffsetCpu, false, "spinode", nodes}});
      break;
    default:
      SimSpiLoopsInstall({});
      break;
  }
}

}  // namespace zelplat
