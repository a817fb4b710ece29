/*
 * Builds the board nodes of the Stov SPI loops and the devices under them. Horv and Gosk nodes
 * make their named SystemPort devices over input words and read-back output words in their
 * constructors, then enable the node on the loop; Gosk also builds Digin and Digout managers over
 * InPort4's and OutPort2's words. A Luzk node shows its input words through one axis device. Each
 * node's Create answers only names below the node, and the managers reuse an existing node before
 * making one. MakeSpiNodeManagers installs the managers for loop 1 or loop 2.
 */
#include "Zel4Drv/Nalb/Stov/spiboards.h"

#include <cstdio>

#include "OS/log.h"
#include "lib/core/lang/lang_str.h"
#include "Zel4/Dev/SysPort/sysport.h"
#include "Zel4/Dev/zeldomain.h"
#include "Zel4Drv/Nalb/Stov/stovparts.h"
#include "lib/util/sup/fxprefix.h"

namespace stovspi {

// Row i names the bits of Horv input word i ("InPort<i+1>"); entry b is the name of bit b.
const char* const kHorvIn[5][16] = {
    {"PNL_MON", "PNL_MOF", "PNL_MAN1", "PNL_MAN2", "PNL_MANFS1", "PNL_MANFS2", "PNL_AUTO1", "PNL_AUTO2", "EXT_TMS1",
     "EXT_TMS2", "TMS1_FB", "TMS2_FB", "TPU_ENA1", "TPU_ENA2", nullptr, nullptr},
    {"EXT_AMS1", "EXT_AMS2", "AMS1_FB", "AMS2_FB", "MON1", "MON2", "EXT_DS1", "EXT_DS2", "DS1", "DS2", "GMS1", "GMS2",
     nullptr, nullptr, nullptr, nullptr},
    {"EMY_24V_OK", "PNL_ES1", "PNL_ES2", "TPU_ES1", "TPU_ES2", "ES_INPUT1", "ES_INPUT2", "PNL_ES_RST", "EXT_ES_RST",
     "ES_RESET_FB", "ES_RESET1", "ES_RESET2", "RUN_CH1", "RUN_CH2", nullptr, nullptr},
    {"FAILSAFE_24V_OK", "IO_24V_OK", "STOV_ENA", "GOSK_ENA", "BRAKE_CH1", "BRAKE_CH2", "PNL_LMP_TST", "TPU_HOT_PLUG",
     "TESTEN1_HORV_FB", "SKET_12V_OK", nullptr, nullptr, "TPU_ENA1_ERROR", "TPU_ENA2_ERROR", "TPU_ES1_ERROR",
     "TPU_ES2_ERROR"},
    {"PNL_HVON", "PNL_HVOF", "CAB_CH1", "CAB_CH2", "HVON1", "HVON2", "EXT_HV_ILCK1", "EXT_HV_ILCK2", "HV_CH1", "HV_CH2",
     "SYS2_ILCK", "MAIN_EMY", "EXT_PROCESS_ILCK", "EXT_SYS2_ILCK_IN", "EXT_CAB_ILCK1", "EXT_CAB_ILCK2"},
};

// Names of the bits of Horv's single output port "OutPort1", bit b at entry b.
const char* const kHorvOut[16] = {"ES_RESET_ON", "MAIN_EMY_ON", "PNL_LMP_PUR_ON", "PNL_LMP_MON_ON", "MON_ENA_CH_ON",
                                  "HOURCNT_ON", "BRAKE_CH1_ON", "BRAKE_CH2_ON", "HV_PNL_ON", "TESTEN1_HORV",
                                  "SAF_PWR_ENA", "CLEAR_TPU_ERRORS", "TPT1", "TPT2", nullptr, nullptr};

// Two names end in a blank: peers and saved configurations know them so.
const char* const kGoskIn[7][16] = {
    {"RUN_CH1_FB", "RUN_CH2_FB", "AUX_RUN_CH1_FB", "AUX_RUN_CH2_FB", "SYS1_DISC", "MAIN_FB", "MAIN_RLY_FB",
     "SYS1_MOT_RLY_FB", "BRAKE_CH1_FB", "BRAKE_CH2_FB", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"ENABLE2_1", "ENABLE2_2", "GOSK_ENA_IN", "MAN1_ENA", "MAN2_ENA", "v_24V_SYS_ENA", "v_24V_IO_ENA ", "CAB_TEMP_FB",
     "BATT_LOW_N", "TRAFO_TEMP_FB", "FAN1", "FAN2", "FAN3", "FAN4", "FAN5", "FAN6"},
    {"CABIN_CH1_FB", "CABIN_CH2_FB", "HV_CH1_FB", "HV_CH2_FB", "SYS2_ILCK_FB", "SYS2_DISC_FB", "SYS2_MOT1_RLY_FB",
     "SYS2_MOT2_RLY_FB", "TESTEN1_GOSK_FB", nullptr, nullptr, nullptr, "RS485TEST_12_OK", "RS485TEST_21_OK",
     "RS485TEST_12_ERR", "RS485TEST_21_ERR"},
    {"GEN_DIN1", "GEN_DIN2", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "GlichTestOk", nullptr, nullptr,
     nullptr, "Test", nullptr, nullptr, nullptr},
    {"1P3FLOW", "2P3FLOW", "1P1MAX", "1P2MIN", "2P1MAX", "2P2MIN", "EXP_CH1_PWR_H ", "EXP_CH1_PWR_L", "EXP_CH1_VLV_H",
     "EXP_CH1_VLV_L", "EXP_CH2_PWR_H", "EXP_CH2_PWR_L", "EXP_CH2_VLV_H", "EXP_CH2_VLV_L", "12V_ENA", nullptr},
    {"EXP_SET0_BIT", "EXP_SET1_BIT", "EXP_SET2_BIT", "EXP_SET3_BIT", "PURG_SENSOR1_OK", "PURG_SENSOR2_OK",
     "PRES_SENSOR1_OK", "PRES_SENSOR2_OK", "DRV1CHAIN1", "DRV1CHAIN2", "DRV1BRAKE", "FrameFormatErr", "ParityErr",
     "CRCErr", "ByteTimeoutErr", "FrameTimeout"},
    {"FPGA_Purge_T0", "FPGA_Purge_T1", "FPGA_Purge_T2", "FPGA_Purge_T3", "FPGA_Purge_T4", "FPGA_Purge_T5",
     "FPGA_Purge_T6", "FPGA_Purge_T7", "FPGA_Purge_T8", "CPLD_FPGA_OK", "IdleState", "InitState", "ActiveState",
     "EndState", "WaitEnaState", "DoneState"},
};

// Row i names the bits of Gosk output word i ("OutPort<i+1>").
const char* const kGoskOut[3][16] = {
    {"GOSK_ENA_OUT", "MAIN_ON", "SYS1_MOTOR_ON", "SYS2_MOTOR1_ON", "SYS2_MOTOR2_ON", "BRAKE1_ON", "BRAKE2_ON",
     "SAFETY1_ON", "SAFETY2_ON", "HV_ON", "FUNC_ON", "FAN_ON", "BATT_TST", "ENABLE_EXP_PWR", "TESTEN1_GOSK",
     "PURGE_VALVE"},
    {"GEN_DOUT1", "GEN_DOUT2", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "GlichTestOk", nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr, "TEST_RS485_LOOP"},
    {"DRVXLIM1", "DRVXLIM2", "DRVXK1", "DRVXK2", "DRVXEXTCONT", "DRVXPANCH1", "DRVXPANCH2", "DRVXPTCINT", "DRVXPTCEXT",
     "DRVXFAN1", "DRVXFAN2", "DRVXBRAKEFB", "DRVXSPEED", "DRVXTEST1", "DRVXTEST2", "DRVX24V"},
};

}  // namespace stovspi

namespace {

// The line names a device below the node ("<node name>/...").
bool BelowNode(const dstr& line, const char* nodeName) {
  // CutMask is given p so that it can move p past the node name.
  const char* p = line.c_str();
  // Holds only when the name matched and a '/' follows it: for node "Horv1", "Horv1/InPort2"
  // passes, while "Horv1" alone fails because nothing follows the name.
  return p != nullptr && CutMask(p, nodeName) == 1 && *p == '/';
}

}  // namespace

// ---------------------------------------------------------------- port nodes

StovPortNode::StovPortNode(const dstr& name, unsigned idx, Spi* loop, const char* typeName, const SpiNode& node)
    : ZelSpi(name, 12, 2, idx, loop, typeName, node) {}

// Ports are all made in the constructor, so this makes nothing: it returns an already existing
// device below the node, and null for any other name.
ZelDevice* StovPortNode::Create(const dstr& line) {
  if (!BelowNode(line, Name())) return nullptr;
  return ZelDevice::FindExisting(line);
}

// The ports' RegWords hold the data offset they were built with, so the node may go online only
// while the loop still places it at that same offset.
bool StovPortNode::UpdateNodeInfo() { return Node().DataOffset() == DataOffset(); }

// The 64-byte buffer cuts longer names. Example: node "Horv1", word "InPort", n 3 gives
// "Horv1/InPort3".
SystemPort* StovPortNode::MakePort(const char* word, unsigned n, Port& port, const char* const* bits) {
  char name[64];
  std::snprintf(name, sizeof name, "%s/%s%u", Name(), word, n);
  return ZelDevice::Make<SystemPort>(dstr(name), port, bits);
}

Port& StovPortNode::OutputWord(unsigned n) {
  // Output word n lies at DataOffset() + 2*n (n 1 gives DataOffset() + 2). FindOrCreate hands
  // every caller of the same register the same port, so the SystemPort and any other user share
  // it.
  return *HwDoRwPort::FindOrCreate(RegWord(Loop()->Window(), DataOffset() + 2 * n));
}

// Every call makes a new port, so two calls for the same word give two independent port objects;
// invert selects the bits that read inverted.
Port& StovPortNode::InputWord(unsigned n, WORD invert) {
  // The port lives as long as its device: for the process.
  return *new HwDiPort(RegWord(Loop()->Window(), InputWordOffset(n)), invert);
}

Horv::Horv(const dstr& name, unsigned idx, Spi* loop, const SpiNode& node)
    : StovPortNode(name, idx, loop, "Horv", node) {
  // Only input word 0 gets the PNL_MOF invert mask; words 1..4 read as they stand.
  for (unsigned i = 0; i < kInPorts; ++i)
    MakePort("InPort", i + 1, InputWord(i, i == 0 ? kInPort1Invert : 0), stovspi::kHorvIn[i]);
  MakePort("OutPort", 1, OutputWord(0), stovspi::kHorvOut);
  // The node is enabled only after all its ports exist.
  loop->NodeEnable(node);
}

Gosk::Gosk(const dstr& name, unsigned idx, Spi* loop, const SpiNode& node)
    : StovPortNode(name, idx, loop, "Gosk", node) {
  for (unsigned i = 0; i < kInPorts; ++i) MakePort("InPort", i + 1, InputWord(i, 0), stovspi::kGoskIn[i]);
  for (unsigned i = 0; i < kOutPorts; ++i) MakePort("OutPort", i + 1, OutputWord(i), stovspi::kGoskOut[i]);
  // The generic inputs and outputs; the input manager owns a port of its
  // own over InPort4's word.
  digin = new ZelDiginManager(InputWord(3, 0), 0, 2, FxPrefix(Name()), "Digin", "DiPort", 0);
  // OutputWord(1) is the same port object as OutPort2's SystemPort, because FindOrCreate shares
  // one port per register.
  Port& out2 = OutputWord(1);
  out2.SetAt(0, 16, 0);
  digout = new ZelDigoutManager(out2, 0, 2, FxPrefix(Name()), 0, "Digout", "DoPort");
  loop->NodeEnable(node);
}

// First match wins: existing devices (ports and Digin/Digout devices already made), then the input
// manager, then the output manager.
ZelDevice* Gosk::Create(const dstr& line) {
  if (!BelowNode(line, Name())) return nullptr;
  if (ZelDevice* d = ZelDevice::FindExisting(line)) return d;
  if (ZelDevice* d = digin->Create(line)) return d;
  return digout->Create(line);
}

// ---------------------------------------------------------------- Luzk

Luzk::Luzk(const dstr& name, unsigned idx, Spi* loop, const SpiNode& node)
    : ZelSpi(name, 12, 2, idx, loop, "Luzk", node) {
  char in[64];
  // No '/' between the node name and "Input", so BelowNode does not match this name;
  // LuzkManager::Create is what finds it.
  std::snprintf(in, sizeof in, "%sInput", Name());
  input = ZelDevice::Make<LuzkInput>(dstr(in), *this);
  loop->NodeEnable(node);
}

ZelDevice* Luzk::Create(const dstr& line) {
  if (!BelowNode(line, Name())) return nullptr;
  return ZelDevice::FindExisting(line);
}

// Unlike the port nodes, a Luzk reads its words through Input at the current offset each time, so
// it takes the new data offset and may always go online again.
bool Luzk::UpdateNodeInfo() {
  TakeDataOffset();
  return true;
}

// Read on each call, with no cache.
WORD Luzk::Input(unsigned n) const { return RegWord(Loop()->Window(), InputWordOffset(n)).Read(); }

LuzkInput::LuzkInput(const dstr& name, Luzk& n) : ZelDevice(name, true, 17, 2), node(n) {}

uint32_t LuzkInput::Status() const { return node.Status(); }

template <unsigned W>
bool LuzkInput::Axis(const ZelDevice& d, double* v) {
  // The cast holds because these readers are only listed in LuzkInput's table. W selects the input
  // word: Axis<3> reads word 3, shown as signal 7 "Axis2Y".
  ZelDevice::PutValue(v, static_cast<double>(static_cast<const LuzkInput&>(d).node.Input(W)));
  return true;
}

const ZelDeviceTables& LuzkInput::ClassTables() {
  using L = LuzkInput;
  // Signal 4 + W reads input word W, so the table covers words 0..13.
  static constexpr ZelSignalSpec signals[] = {
      {4, "Axis1X", kUnitInteger, ZelAccess::Read, {&L::Axis<0>}},
      {5, "Axis1Y", kUnitInteger, ZelAccess::Read, {&L::Axis<1>}},
      {6, "Axis2X", kUnitInteger, ZelAccess::Read, {&L::Axis<2>}},
      {7, "Axis2Y", kUnitInteger, ZelAccess::Read, {&L::Axis<3>}},
      {8, "Axis3X", kUnitInteger, ZelAccess::Read, {&L::Axis<4>}},
      {9, "Axis3Y", kUnitInteger, ZelAccess::Read, {&L::Axis<5>}},
      {10, "Axis4X", kUnitInteger, ZelAccess::Read, {&L::Axis<6>}},
      {11, "Axis4Y", kUnitInteger, ZelAccess::Read, {&L::Axis<7>}},
      {12, "Axis5X", kUnitInteger, ZelAccess::Read, {&L::Axis<8>}},
      {13, "Axis5Y", kUnitInteger, ZelAccess::Read, {&L::Axis<9>}},
      {14, "Axis6X", kUnitInteger, ZelAccess::Read, {&L::Axis<10>}},
      {15, "Axis6Y", kUnitInteger, ZelAccess::Read, {&L::Axis<11>}},
      {16, "Axis7X", kUnitInteger, ZelAccess::Read, {&L::Axis<12>}},
      {17, "Axis7Y", kUnitInteger, ZelAccess::Read, {&L::Axis<13>}},
  };
  // Signals not listed here come from the ZelDevice base table.
  static const ZelDeviceTables tables{signals, {}, &ZelDevice::ClassTables()};
  return tables;
}

// ---------------------------------------------------------------- managers

template <class Node>
ZelSpi* StovSpiManager<Node>::AllocateNode(unsigned index, unsigned count) {
  // Only count 0 is served; any other count is refused, with a log line only for managers that
  // have a class name (Horv and Gosk).
  if (count != 0) {
    if (className != nullptr) Log::Msg(Log::Warning, "SPI", "%s::Allocate() returns 0", className);
    return nullptr;
  }
  // A node already made for this index is returned, so a second look-up never builds a second node
  // over the same ports.
  if (ZelSpi* d = this->FindInstance(index)) return d;
  ZelSpi* d = SpiTypeManager<Node>::AllocateNode(index, count);
  // Both log lines are written only when the base allocation finds no node.
  if (d == nullptr && className != nullptr) {
    Log::Msg(Log::Warning, "SPI", "%s::Allocate mSpi->FindNode()=0\n", className);
    Log::Msg(Log::Warning, "SPI", "%s::Allocate cur=0", className);
  }
  return d;
}

ZelDevice* LuzkManager::Create(const dstr& line) {
  const char* p = line.c_str();
  unsigned n = 0;
  // Parses "<manager name><n>Input" with a case-insensitive compare of the tail; for example
  // "Luzk2Input" gives n 2, which is node index 1. n 0 is rejected because the index would
  // underflow.
  if (p != nullptr && CutMask(p, Name()) == 1 && CutLong(p, n) == 1 && n >= 1 && _stricmp(p, "Input") == 0) {
    // Allocates the node when it does not exist yet; its constructor makes the axis device.
    auto* node = static_cast<Luzk*>(AllocateNode(n - 1, 0));
    return node != nullptr ? node->InputDevice() : nullptr;
  }
  // Any other name goes to the generic node manager.
  return SpiNodeManager::Create(line);
}

// The template's member definitions live in this file, so each node type used elsewhere is
// instantiated here.
template class StovSpiManager<Horv>;
template class StovSpiManager<Gosk>;
template class StovSpiManager<Luzk>;

namespace stov {

// Made once per loop by the bring-up; they live for the process.
void MakeSpiNodeManagers(Spi* loop, int loopNumber) {
  // Loop 1 gets the Horv and Gosk managers and loop 2 the other four; any other loop number makes
  // none.
  if (loop == nullptr) return;
  if (loopNumber == 1) {
    new HorvManager(loop);
    new GoskManager(loop);
  } else if (loopNumber == 2) {
    new FenkManager(loop);
    new RulpManager(loop);
    new KaspManager(loop);
    new LuzkManager(loop);
  }
}

}  // namespace stov
