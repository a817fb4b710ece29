// Part of the simulated Mirt board's model (sim_models.h): the SPI
// I/O-module loop that the board's FPGA runs, with its nodes.
//
// Where the loop is, by board type:
//   22 (LOSK-05)  I/O-board window 0xE0100000, loop block at byte 736
//   34 (MESK-02)  I/O-board window 0xE0100000, loop block at byte 480
//   33 (RYV)      CPU-board window 0xE0000000, loop block at byte 0x2E0
// On the I/O boards the loop runs only while the I/O board's FPGA is
// loaded (SimIoFpgaLoaded).
//
// The loop block's four 16-bit registers: 0 node-table offset, 1 enable
// mask, 2 control, 3 node count. Writing bit 0 of control starts the loop:
// at once the node table is written at kTableOffset of the window, register
// 0 gets its offset, register 3 the node count and control reads bit 8
// (running). Each start clears the nodes' error counters. Writing 0 stops
// it: bit 8 clear, table offset 0.
//
// Nodes (address, type, version, data area at kDataOffset + 0x80 x i):
//   1  Kasp (5) 1.2   data words 0..3 analogue outputs, 4 digital outputs
//                     and module enable; input words 0..7 analogue inputs
//   2  Rulp (6) 1.0   input word 0: 16 digital inputs
//   3  Fenk (4) 2.1   input words 0..7 temperatures (about 25 degrees
//                     Celsius), input word 8 board temperature (30.0)
// Input words start 16 words into a node's data area. Every read of a
// node's communication counter (entry word 3) moves it on by one.
//
// Faults (ZEL_SIM_FAULT or SimSetFault), looked at on each start:
//   "spinode"    no node answers: bit 8 never rises
//   "spinode:N"  the node with address N is missing from the table
//
// Control verbs (numbers decimal or 0x hex):
//   spierr <addr> <master> <node>   error counters of a node's entry -> "ok"
//   spiin <addr> <word> <value>     a node's input word n              -> "ok"
//   spiout <addr> <word>            a node's data word n (outputs)     -> "ok <value>"
//   spimove <addr> <byteoffset>     the node's data area from the next start
//                                   (0 gives back the default)         -> "ok"
//   spistate                        "ok <control> <table> <count> <enable>"
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include "OS/platform/regwin.h"
#include "OS/platform/simboard.h"
#include "sim_models.h"

namespace zelplat {
namespace {

constexpr uint32_t kTableOffsetIo = 0x3000;
constexpr uint32_t kDataOffsetIo = 0x3100;
constexpr uint32_t kTableOffsetCpu = 0xA000;
constexpr uint32_t kDataOffsetCpu = 0xA100;
constexpr uint32_t kNodeArea = 0x80;
constexpr unsigned kInputOffsetWords = 16;
constexpr unsigned kEntryBytes = 16;

struct SimNode {
  unsigned address;
  unsigned type;
  unsigned version;      // major << 8 | minor
  uint32_t dataOffset;   // 0: the default
};

// The model of the installed board; under the simulated address space's
// lock (hooks run under it, verbs take it).
struct LoopModel {
  bool present = false;
  bool gated = false;            // runs only with the I/O FPGA loaded
  uint64_t base = 0;             // window's physical base
  uint32_t block = 0;            // loop block byte offset
  uint32_t table = 0;
  uint32_t data = 0;
  std::vector<SimNode> nodes;
  std::vector<unsigned> inTable;   // addresses in table order while running
};

LoopModel gModel;

struct SpaceLock {
  SpaceLock() { SimRegSpaceLock(true); }
  ~SpaceLock() { SimRegSpaceLock(false); }
};

uint64_t Reg(unsigned n) { return gModel.base + gModel.block + 2 * n; }

uint32_t DataOf(const SimNode& n, unsigned i) {
  return n.dataOffset != 0 ? n.dataOffset : gModel.data + kNodeArea * i;
}

SimNode* NodeAt(unsigned address, unsigned* index = nullptr) {
  for (unsigned i = 0; i < gModel.nodes.size(); ++i)
    if (gModel.nodes[i].address == address) {
      if (index) *index = i;
      return &gModel.nodes[i];
    }
  return nullptr;
}

// Byte offset of the table entry of a node while it is in the table, else 0.
uint32_t EntryOf(unsigned address) {
  for (unsigned i = 0; i < gModel.inTable.size(); ++i)
    if (gModel.inTable[i] == address) return gModel.table + kEntryBytes * i;
  return 0;
}

void Poke16(uint32_t offset, uint32_t v) { SimPoke(gModel.base + offset, 2, v & 0xFFFF); }

bool Missing(unsigned address) {
  char name[32];
  std::snprintf(name, sizeof name, "spinode:%u", address);
  return SimFault(name);
}

void Run() {
  gModel.inTable.clear();
  for (unsigned i = 0; i < gModel.nodes.size(); ++i) {
    const SimNode& n = gModel.nodes[i];
    if (Missing(n.address)) continue;
    uint32_t const e = gModel.table + kEntryBytes * gModel.inTable.size();
    Poke16(e + 0, n.address << 8 | n.type);
    Poke16(e + 2, 0x0101);
    Poke16(e + 4, DataOf(n, i));
    Poke16(e + 6, 0);
    Poke16(e + 8, 0);
    Poke16(e + 10, 0);
    Poke16(e + 12, n.version);
    Poke16(e + 14, 0);
    gModel.inTable.push_back(n.address);
  }
  SimPoke(Reg(0), 2, gModel.table);
  SimPoke(Reg(3), 2, static_cast<uint32_t>(gModel.inTable.size()));
}

void Stop() {
  gModel.inTable.clear();
  SimPoke(Reg(0), 2, 0);
}

uint32_t OnControlWrite(uint32_t stored, uint32_t written) {
  if ((written & 1) == 0) {
    Stop();
    return written & ~0x100u;
  }
  if (stored & 0x100) return written | 0x100;   // runs already
  bool const can = (!gModel.gated || SimIoFpgaLoaded()) && !SimFault("spinode");
  if (!can) return written & ~0x100u;
  Run();
  return written | 0x100;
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

std::string VerbErr(const std::vector<std::string>& w) {
  uint32_t a, m, n;
  if (w.size() != 4 || !Number(w[1], &a) || !Number(w[2], &m) || !Number(w[3], &n) || m > 255 || n > 255)
    return "error usage: spierr <addr> <master> <node>";
  SpaceLock lk;
  uint32_t const e = EntryOf(a);
  if (e == 0) return "error no node " + w[1] + " in the table";
  Poke16(e + 10, m << 8 | n);
  return "ok";
}

std::string VerbIn(const std::vector<std::string>& w) {
  uint32_t a, word, v;
  if (w.size() != 4 || !Number(w[1], &a) || !Number(w[2], &word) || !Number(w[3], &v) || word > 15 || v > 0xFFFF)
    return "error usage: spiin <addr> <word> <value>";
  SpaceLock lk;
  unsigned i = 0;
  SimNode* n = NodeAt(a, &i);
  if (n == nullptr) return "error no node " + w[1];
  Poke16(DataOf(*n, i) + 2 * (kInputOffsetWords + word), v);
  return "ok";
}

std::string VerbOut(const std::vector<std::string>& w) {
  uint32_t a, word;
  if (w.size() != 3 || !Number(w[1], &a) || !Number(w[2], &word) || word > 31)
    return "error usage: spiout <addr> <word>";
  SpaceLock lk;
  unsigned i = 0;
  SimNode* n = NodeAt(a, &i);
  if (n == nullptr) return "error no node " + w[1];
  uint32_t v = 0;
  SimPeek(gModel.base + DataOf(*n, i) + 2 * word, 2, &v);
  return "ok " + std::to_string(v);
}

std::string VerbMove(const std::vector<std::string>& w) {
  uint32_t a, off;
  if (w.size() != 3 || !Number(w[1], &a) || !Number(w[2], &off) || (off & 1) != 0 || off > 0xFF00)
    return "error usage: spimove <addr> <byteoffset>";
  SpaceLock lk;
  SimNode* n = NodeAt(a);
  if (n == nullptr) return "error no node " + w[1];
  n->dataOffset = off;
  return "ok";
}

std::string VerbState(const std::vector<std::string>&) {
  SpaceLock lk;
  uint32_t c = 0, t = 0, n = 0, e = 0;
  SimPeek(Reg(2), 2, &c);
  SimPeek(Reg(0), 2, &t);
  SimPeek(Reg(3), 2, &n);
  SimPeek(Reg(1), 2, &e);
  return "ok " + std::to_string(c) + " " + std::to_string(t) + " " + std::to_string(n) + " " + std::to_string(e);
}

std::string NoLoop(const std::vector<std::string>&) { return "error no SPI loop on this board"; }

// Fenk input word of about 25 degrees: raw = (t + 100) x 32767 / 300, even
// (an odd word above 10000 is the module's fault mark).
constexpr uint32_t kFenk25 = 13652;
constexpr uint32_t kBoard30 = 120;   // 30.0 in steps of 0.25

}  // namespace

void SimInstallSpiLoop(int boardType) {
  SpaceLock lk;
  gModel = LoopModel{};
  switch (boardType) {
    case 22:
      gModel = {true, true, kSimIoFpgaBase, 736, kTableOffsetIo, kDataOffsetIo, {}, {}};
      break;
    case 34:
      gModel = {true, true, kSimIoFpgaBase, 480, kTableOffsetIo, kDataOffsetIo, {}, {}};
      break;
    case 33:
      gModel = {true, false, kSimMirtFpgaBase, 0x2E0, kTableOffsetCpu, kDataOffsetCpu, {}, {}};
      break;
    default:
      break;
  }
  const char* const verbs[] = {"spierr", "spiin", "spiout", "spimove", "spistate"};
  if (!gModel.present) {
    for (const char* v : verbs) SimControlAdd(v, NoLoop);
    return;
  }
  gModel.nodes = {{1, 5, 0x0102, 0}, {2, 6, 0x0100, 0}, {3, 4, 0x0201, 0}};
  for (unsigned r = 0; r < 4; ++r) SimPoke(Reg(r), 2, 0);
  for (unsigned i = 0; i < gModel.nodes.size(); ++i) {
    uint32_t const d = DataOf(gModel.nodes[i], i);
    for (unsigned w = 0; w < kNodeArea / 2; ++w) Poke16(d + 2 * w, 0);
    if (gModel.nodes[i].type == 4) {
      for (unsigned c = 0; c < 8; ++c) Poke16(d + 2 * (kInputOffsetWords + c), kFenk25);
      Poke16(d + 2 * (kInputOffsetWords + 8), kBoard30);
    }
  }
  RegHook control;
  control.onWrite = OnControlWrite;
  SimSetRegHook(Reg(2), 2, control);
  // Communication counters move while the loop runs.
  for (unsigned i = 0; i < gModel.nodes.size(); ++i) {
    uint64_t const counter = gModel.base + gModel.table + kEntryBytes * i + 6;
    RegHook h;
    h.onRead = [counter, i](uint32_t stored) {
      if (i >= gModel.inTable.size()) return stored;
      uint32_t const next = (stored + 1) & 0xFFFF;
      SimPoke(counter, 2, next);
      return next;
    };
    SimSetRegHook(counter, 2, h);
  }
  SimControlAdd("spierr", VerbErr);
  SimControlAdd("spiin", VerbIn);
  SimControlAdd("spiout", VerbOut);
  SimControlAdd("spimove", VerbMove);
  SimControlAdd("spistate", VerbState);
}

}  // namespace zelplat
