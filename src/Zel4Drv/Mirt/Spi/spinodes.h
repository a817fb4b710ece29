// The I/O modules on the SPI loops (spi.h) and their channel devices:
// - Kasp, analogue and digital I/O: data words 0..3 analogue outputs
//   (KaspAnout "Anout1..4"), word 4 digital outputs (bits 0..3, a
//   "Digout" manager with the node name as prefix) and module enable
//   (bit 4); input words 0..7 analogue inputs (KaspAnin "Anin1..8");
// - Rulp, 16 digital inputs on input word 0 (a "Digin" manager over the
//   node device, which is itself the port);
// - Fenk, temperature inputs 0..7 (FenkAnin "Anin1..8") and the board
//   temperature on input word 8 (signal 13 "BoardTemp").
// A node's input words start the loop's input offset (16) words into its
// data area. Channel devices are named "<node name>/<word><n>".
//
// Threads: channels are refreshed on the regulator thread, written through
// the timed-output path, made by configuration threads (each channel
// manager under its own lock); the node's data offset is an atomic word.
#pragma once

#include <atomic>
#include <cstdint>

#include "Zel4/Dev/zelanalog.h"
#include "Zel4/Dev/zeldigital.h"
#include "Zel4Drv/Mirt/Spi/spi.h"
#include "OS/locks.h"
#include "lib/util/sup/port.h"

class KaspChannels;

// Analogue input of a Kasp module: a signed 16-bit word (negative reads 0),
// full scale 10.0 at 32767. Parameter 3 ("Current") is refused.
class KaspAnin : public ZelAnin {
 public:
  static constexpr double kFullScale = 10.0;
  KaspAnin(const dstr& name, const RegWord& word, WORD inversion);
  ~KaspAnin() override;
  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  void RefreshInput() override;
  // The value of a raw input word.
  static double Convert(WORD raw, WORD inversion);

 private:
  RegWord word;
  WORD inversion;
};

// Analogue output of a Kasp module on bits 0..14 of its data word, full
// scale 10.0 at 32767. Parameter 7 ("Current") is refused. A value outside
// 0 .. "MaxVal" reaching the hardware is clamped into it and logged.
class KaspAnout : public ZelAnout {
 public:
  static constexpr double kFullScale = 10.0;
  KaspAnout(const dstr& name, Port& port);
  ~KaspAnout() override;
  bool SetParam(int par, double value) override;
  void TrigNow(double value) override;

 private:
  Port& port;
};

class Kasp : public ZelSpi {
 public:
  static constexpr unsigned kAnins = 8;
  static constexpr unsigned kAnouts = 4;
  static constexpr unsigned kDigitalWord = 4;
  static constexpr WORD kModuleEnable = 0x10;

  Kasp(const dstr& name, unsigned index, Spi* loop, const SpiNode& node);
  ZelDevice* Create(const dstr& line) override;
  // True only when the rebuilt loop left the node's data where it was.
  bool UpdateNodeInfo() override;

 private:
  KaspChannels* anin;
  KaspChannels* anout;
  ZelDigoutManager* digout;
};

// Rulp: the node device is the port of its 16 inputs; the port answers
// only while the node is online.
class Rulp : public ZelSpi, public HwDiPort {
 public:
  Rulp(const dstr& name, unsigned index, Spi* loop, const SpiNode& node);
  ZelDevice* Create(const dstr& line) override;
  bool UpdateNodeInfo() override;

  bool Operational() const override { return Status() == 0; }
  WORD GetBit(WORD idx) const override;
  WORD GetAt(WORD idx, WORD len) const override;

 private:
  WORD InputWord() const;
  ZelDiginManager* inputs;
};

class FenkAnin;

class Fenk : public ZelSpi {
 public:
  static constexpr unsigned kChannels = 8;
  static constexpr unsigned kBoardTempWord = 8;
  static constexpr int kSigBoardTemp = 13;
  static constexpr int kParUsUnits = 3;

  Fenk(const dstr& name, unsigned index, Spi* loop, const SpiNode& node);
  ZelDevice* Create(const dstr& line) override;
  bool UpdateNodeInfo() override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  int SignalUnit(int sig) const override;

  // Degrees Celsius of a board-temperature word: a signed 10-bit reading
  // in steps of 0.25 in the word's low bits.
  static double BoardCelsius(WORD word);
  WORD InputWord(unsigned n) const;

 private:
  Mutex mx;   // channels
  FenkAnin* channels[kChannels] = {};
  std::atomic<bool> usUnits{false};
};

// Temperature channel of a Fenk module. Value = raw x 15 / 32767 x 20 - 100
// + "OffsetAdj"; an odd raw word above 10000 posts event 3207 (used as
// read), an even one below 513 posts event 3208 (taken as 0). Its status
// and signal 2 are the node device's.
class FenkAnin : public ZelAnin {
 public:
  static constexpr int kParOffsetAdj = 4;
  FenkAnin(const dstr& name, Fenk& node, unsigned channel);
  ~FenkAnin() override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  uint32_t Status() const override { return node.Status(); }
  int SignalUnit(int sig) const override;
  void RefreshInput() override;

 private:
  Fenk& node;
  unsigned const channel;
  std::atomic<double> offset{0.0};
};

// The node managers: each makes the node devices of its type on one loop.
template <class Node>
class SpiTypeManager : public SpiNodeManager {
 public:
  SpiTypeManager(const char* typeName, Spi* loop) : SpiNodeManager(typeName, loop) {}
  ZelSpi* AllocateNode(unsigned index, unsigned count) override {
    if (count != 0) return nullptr;
    MutexLock g(mx);
    if (ZelSpi* d = FindInstance(index)) return d;
    SpiNode const node = Loop()->FindNode(TypeName(), index + 1);
    if (!node) return nullptr;
    auto* d = ZelDevice::Make<Node>(InstanceName(index), index, Loop(), node);
    AddNode(d);
    return d;
  }

 private:
  Mutex mx;
};

class KaspManager : public SpiTypeManager<Kasp> {
 public:
  explicit KaspManager(Spi* loop) : SpiTypeManager<Kasp>("Kasp", loop) {}
};
class RulpManager : public SpiTypeManager<Rulp> {
 public:
  explicit RulpManager(Spi* loop) : SpiTypeManager<Rulp>("Rulp", loop) {}
};
class FenkManager : public SpiTypeManager<Fenk> {
 public:
  explicit FenkManager(Spi* loop) : SpiTypeManager<Fenk>("Fenk", loop) {}
};
