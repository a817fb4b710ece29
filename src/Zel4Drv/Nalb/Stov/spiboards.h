// The I/O boards on the Stov board's SPI loops (spi.h):
// - Horv, the safety I/O board on "Spi1": panel buttons, emergency-stop and
//   interlock inputs on input words 0..4 ("InPort1".."InPort5"; InPort1
//   bit 1 PNL_MOF reads inverted), its outputs on the read-back output
//   word 0 ("OutPort1");
// - Gosk, the I/O board on "Spi1": relay and fan feedback, generic inputs
//   and the purge expansion on input words 0..6 ("InPort1".."InPort7"),
//   outputs on the read-back words 0..2 ("OutPort1".."OutPort3"); the two
//   generic inputs of InPort4 are "Digin" devices, the two generic outputs
//   of OutPort2 "Digout" devices, both under the node's name;
// - Luzk, the position board on "Spi2": seven axes of X/Y values on input
//   words 0..13, shown by the device "<node name>Input".
// Ports are SystemPort devices "<node name>/InPort<n>" and
// "<node name>/OutPort<n>"; input word i lies the loop's input offset (16)
// words into the node's data area.
//
// Threads: node devices are made by look-ups (configuration, shell,
// protocol threads) under their manager's lock; ports are read and written
// from any thread through the port classes; the Luzk data offset is an
// atomic of the node device (moved by the supervision thread).
#pragma once

#include <cstdint>

#include "Zel4/Dev/zeldevice.h"
#include "Zel4/Dev/zeldigital.h"
#include "Zel4Drv/Mirt/Spi/spi.h"
#include "Zel4Drv/Mirt/Spi/spinodes.h"

class SystemPort;

// Bit names of the boards' ports (16 entries, null for an unnamed bit).
namespace stovspi {
extern const char* const kHorvIn[5][16];
extern const char* const kHorvOut[16];
extern const char* const kGoskIn[7][16];
extern const char* const kGoskOut[3][16];
}  // namespace stovspi

// A node whose devices are its named ports: Create answers the existing
// device of a full name below the node.
class StovPortNode : public ZelSpi {
 public:
  StovPortNode(const dstr& name, unsigned index, Spi* loop, const char* typeName, const SpiNode& node);
  ZelDevice* Create(const dstr& line) override;
  // The ports are bound to the node's data area: a node that moved with a
  // rebuilt loop cannot go online again.
  bool UpdateNodeInfo() override;

 protected:
  // Makes "<node name>/<word><n>" over the port.
  SystemPort* MakePort(const char* word, unsigned n, Port& port, const char* const* bits);
  // The read-back output port of data word n, the input port of input
  // word n.
  Port& OutputWord(unsigned n);
  Port& InputWord(unsigned n, WORD invert);
};

class Horv : public StovPortNode {
 public:
  static constexpr unsigned kInPorts = 5;
  static constexpr WORD kInPort1Invert = 0x0002;   // PNL_MOF
  Horv(const dstr& name, unsigned index, Spi* loop, const SpiNode& node);
};

class Gosk : public StovPortNode {
 public:
  static constexpr unsigned kInPorts = 7;
  static constexpr unsigned kOutPorts = 3;
  Gosk(const dstr& name, unsigned index, Spi* loop, const SpiNode& node);
  ZelDevice* Create(const dstr& line) override;

 private:
  ZelDiginManager* digin = nullptr;
  ZelDigoutManager* digout = nullptr;
};

class Luzk;

// The axis values of a Luzk node: signals 4 "Axis1X" .. 17 "Axis7Y", input
// words 0..13 as unsigned numbers. Its status is the node's.
class LuzkInput : public ZelDevice {
 public:
  static constexpr int kFirstAxisSignal = 4;
  static constexpr unsigned kAxisWords = 14;
  LuzkInput(const dstr& name, Luzk& node);
  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  uint32_t Status() const override;

 private:
  template <unsigned W>
  static bool Axis(const ZelDevice& d, double* v);
  Luzk& node;
};

class Luzk : public ZelSpi {
 public:
  Luzk(const dstr& name, unsigned index, Spi* loop, const SpiNode& node);
  ZelDevice* Create(const dstr& line) override;
  // Follows the node to its new data area.
  bool UpdateNodeInfo() override;
  // Input word n of the node (0 when the window does not answer).
  WORD Input(unsigned n) const;
  LuzkInput* InputDevice() const { return input; }

 private:
  LuzkInput* input = nullptr;
};

// Managers of the node devices. Horv and Gosk log what they refuse.
template <class Node>
class StovSpiManager : public SpiTypeManager<Node> {
 public:
  StovSpiManager(const char* typeName, Spi* loop, const char* className)
      : SpiTypeManager<Node>(typeName, loop), className(className) {}
  ZelSpi* AllocateNode(unsigned index, unsigned count) override;

 private:
  const char* const className;   // null: no log lines
};

class HorvManager : public StovSpiManager<Horv> {
 public:
  explicit HorvManager(Spi* loop) : StovSpiManager<Horv>("Horv", loop, "HorvManager") {}
};
class GoskManager : public StovSpiManager<Gosk> {
 public:
  explicit GoskManager(Spi* loop) : StovSpiManager<Gosk>("Gosk", loop, "GoskManager") {}
};
class LuzkManager : public StovSpiManager<Luzk> {
 public:
  explicit LuzkManager(Spi* loop) : StovSpiManager<Luzk>("Luzk", loop, nullptr) {}
  // Also "<manager name><n>Input": the axis device of node n, whose node
  // device is made first when needed.
  ZelDevice* Create(const dstr& line) override;
};
