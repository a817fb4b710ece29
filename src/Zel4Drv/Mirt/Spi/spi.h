// SPI I/O-module loops: an FPGA runs a chain of small I/O modules ("nodes")
// by itself, scans the loop, builds a table of the nodes it found and
// exchanges their data cyclically. The program's side:
// - Spi: the master of one loop; starts it, watches whether it runs,
//   enables and disables nodes, finds nodes by type and shows the state;
// - ZelSpi: one device per node that supervises it (every 500 ms) and is
//   reachable as a virtual protocol node; base of the node types
//   (spinodes.h);
// - SpiNodeManager: makes node devices of one type from configuration
//   lines;
// - SpiCmd: the "spi" shell command.
//
// Loop register block (four 16-bit registers in the FPGA window):
//   0  node-table offset from the window base (bit 0 ignored); 0: no table
//   1  enable mask: bit n - 1 enables the node with address n
//   2  control: bit 0 run request (program), bit 8 running with nodes (FPGA)
//   3  number of nodes in the table
// Node-table entry (eight 16-bit words):
//   0  address (high byte), type code (low)
//   1  transmit word (high), receive word (low)
//   2  data offset of the node from the window base (bit 0 ignored)
//   3  communication counter
//   4  communication status (high), error counter (low)
//   5  master error counter (high), node error counter (low)
//   6  version major (high), minor (low)
//
// Threads: the loop's start job runs on the low alarm-job thread, node
// checks on the supervision thread, the shell command on a command thread,
// node look-ups on configuration threads. The loop state and the cached
// table address are atomics; every other shared thing is a single 16-bit
// register access (the enable mask is changed read-modify-write, atomic
// against the program's other changes). No lock is held across a wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "OS/alarm.h"
#include "OS/platform/regwin.h"
#include "Zel4/Dev/zeldevice.h"
#include "Zel4/Dev/zelfxdevmanager.h"
#include "Zel4/Dev/zelvnode.h"
#include "Zel4/Sup/supervision.h"
#include "lib/core/lang/dstr.h"
#include "lib/util/sup/led.h"
#include "sysutil/USERCMD/usercmd.h"

enum SpiType : uint8_t {
  SpiUndef = 0,
  SpiHorv = 1,
  SpiGosk = 2,
  SpiWolb = 3,
  SpiFenk = 4,
  SpiKasp = 5,
  SpiRulp = 6,
  SpiLuzk = 7,
};

enum SpiState : int {
  SpiDisconnected = 0,
  SpiInit = 1,
  SpiInitFailed = 2,
  SpiInitOK = 3,
  SpiConnected = 4,
};

// Registers of the loop block (16-bit word numbers) and their bits.
namespace spireg {
constexpr unsigned kTable = 0;
constexpr unsigned kEnable = 1;
constexpr unsigned kControl = 2;
constexpr unsigned kCount = 3;
constexpr uint16_t kRunRequest = 0x0001;
constexpr uint16_t kRunning = 0x0100;
constexpr unsigned kEntryWords = 8;
}  // namespace spireg

// The loop register block of one loop in its window.
class SpiLoop {
 public:
  SpiLoop(zelplat::RegWindow* win, uint32_t byteOffset) : win(win), off(byteOffset) {}
  // A register; 0 when the window does not answer.
  uint16_t Read(unsigned reg) const;
  void Write(unsigned reg, uint16_t value) const;
  void Modify(unsigned reg, uint16_t clear, uint16_t set) const;

 private:
  zelplat::RegWindow* win;
  uint32_t off;
};

// One node-table entry, read word by word from the window. A value type:
// the window and the entry's byte offset; a default one is "no node".
class SpiNode {
 public:
  SpiNode() = default;
  SpiNode(zelplat::RegWindow* win, uint32_t byteOffset) : win(win), off(byteOffset) {}
  explicit operator bool() const { return win != nullptr && off != 0; }
  uint32_t Offset() const { return off; }

  uint16_t Word(unsigned n) const;   // 0 when the window does not answer
  unsigned Address() const { return Word(0) >> 8; }
  unsigned TypeCode() const { return Word(0) & 0xFF; }
  unsigned TxWord() const { return Word(1) >> 8; }
  unsigned RxWord() const { return Word(1) & 0xFF; }
  unsigned DataOffset() const { return Word(2) & ~1u; }
  unsigned ComCounter() const { return Word(3); }
  unsigned ComStatus() const { return Word(4) >> 8; }
  unsigned ErrCounter() const { return Word(4) & 0xFF; }
  unsigned MasterErrCounter() const { return Word(5) >> 8; }
  unsigned NodeErrCounter() const { return Word(5) & 0xFF; }
  unsigned VersionMajor() const { return Word(6) >> 8; }
  unsigned VersionMinor() const { return Word(6) & 0xFF; }

 private:
  zelplat::RegWindow* win = nullptr;
  uint32_t off = 0;
};

class Spi : public AlarmJob {
 public:
  static constexpr unsigned kNameMax = 16;
  // Start-up check at construction: run request for at most this long, in
  // steps of kCheckStepMs.
  static constexpr uint32_t kCheckMs = 1000;
  static constexpr uint32_t kCheckStepMs = 10;
  // Step of the start job.
  static constexpr uint32_t kStepMs = 2000;
  // Tries of the start job's run request, 1 ms apart.
  static constexpr int kRunTries = 10;

  // State 1, then the start-up check at once (on the calling thread: up to
  // one second). The window, LEDs and loop outlive the loop object.
  Spi(const char* name, zelplat::RegWindow* win, uint32_t loopBlockByteOffset, unsigned inputOffset,
      LED& statusLed, LED& runLed, bool retry);
  ~Spi() override;

  const char* GetName() const { return name; }
  SpiState GetState() const { return state.load(std::memory_order_acquire); }
  static const char* GetStateName(SpiState s);
  // Type code of a type name (ignoring case); 0 for a name not in the table.
  static SpiType GetType(const char* typeName);
  static const char* GetTypeName(SpiType type);
  // Byte offset from the window base of the node's data area (bit 0 clear).
  uint32_t GetDataAddress(const SpiNode& node) const { return node.DataOffset(); }
  zelplat::RegWindow* Window() const { return win; }
  unsigned InputOffset() const { return inputOffset; }
  bool Retry() const { return retry; }
  const SpiLoop& Registers() const { return regs; }
  // Byte offset of the cached node table (0: none).
  uint32_t TableAddress() const { return table.load(std::memory_order_acquire); }

  // The n-th node (from 1) of that type in table order; a "no node" entry
  // (and the log line "Spi::FindNode() !found") when there is none or the
  // loop does not run with a table.
  SpiNode FindNode(const char* typeName, unsigned n) const;
  // Sets / clears the node's bit in the enable mask (nothing for no node);
  // enabling also shows the loop as running on the LEDs.
  void NodeEnable(const SpiNode& node);
  void NodeDisable(const SpiNode& node);

  // Restarts the loop through the start job (nothing in states 0 and 1).
  // With a reason and the loop connected, posts the loop-reset event.
  void LoopReset(const char* reason);
  void ShowState(FILE* out) const;
  // The start sequence, one step per run (low alarm-job thread).
  void StartJob() override;

 private:
  void CheckSpi();
  void CacheTable();

  unsigned const inputOffset;
  bool const retry;
  char name[kNameMax + 1];
  zelplat::RegWindow* const win;
  SpiLoop const regs;
  std::atomic<uint32_t> table{0};
  std::atomic<SpiState> state{SpiInit};
  LED& statusLed;
  LED& runLed;
};

// The device of one node: supervises it and shows its table entry.
//
// Signals: 1 "Enable" (base), 2 "Connect" (1 while online), 3 "NodeAddr",
// 4 "NodeId", 5 "TxWord", 6 "RxWord", 7 "DataPointer", 8 "ComCounter",
// 9 "ComStatus", 10 "ErrCounter", 11 "MasterErrCounter", 12
// "NodeErrCounter", read from the cached table entry.
//
// Publication (ZelDevice::Make, once the most-derived constructor has
// finished) shows the device as a node on the network (zelvnode.h) and starts the supervision, then
// registers the device.
class ZelSpi : public ZelDevice, public ZelAlarm, public ZelVirtualNode {
 public:
  static constexpr int kCheckPeriodMs = 500;
  static constexpr uint32_t kFlagOffline = 0x1;
  // Highest error count a node may have and still be online.
  static constexpr unsigned kMaxErrors = 4;

  ZelSpi(const dstr& name, int signalLast, int paramLast, unsigned index, Spi* loop,
         const char* typeName, const SpiNode& node);
  ~ZelSpi() override;

  // A configuration line for this node ("<node name>/..."); the device it
  // makes or finds, null when the line is not its own.
  virtual ZelDevice* Create(const dstr& line) = 0;

  const char* PortType() const override;
  const char* PortName() const override;
  const char* AddressPrefix() const override { return typeName; }
  int AddressNumber() const override { return static_cast<int>(index + 1); }
  const char* DeviceName() const override { return typeName; }
  const char* VendorName() const override;
  Version DeviceVersion() const override;
  bool ResetNode() const override { return false; }

  void CheckState(int32_t elapsed) override;
  // After the loop was rebuilt: true when the node can go online again.
  virtual bool UpdateNodeInfo() { return true; }

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  uint32_t Status() const override { return flags.load(std::memory_order_acquire); }

  unsigned Index() const { return index; }
  Spi* Loop() const { return loop; }
  const char* TypeName() const { return typeName; }
  SpiNode Node() const { return SpiNode(loop->Window(), entry.load(std::memory_order_acquire)); }
  // Byte offset of the node's data area and of its input word n.
  uint32_t DataOffset() const { return data.load(std::memory_order_acquire); }
  uint32_t InputWordOffset(unsigned n) const { return DataOffset() + 2 * (loop->InputOffset() + n); }
  bool Online() const { return (Status() & kFlagOffline) == 0; }

  // Next node device of the same manager (made before this one).
  ZelSpi* NextOfManager() const { return nextOfManager; }
  void SetNextOfManager(ZelSpi* n) { nextOfManager = n; }

 protected:
  void OnWhole() override;
  // Takes the data offset of the cached entry (node types that move with a
  // rebuilt loop).
  void TakeDataOffset() { data.store(Node().DataOffset(), std::memory_order_release); }

 private:
  Spi* const loop;
  unsigned const index;
  char typeName[Spi::kNameMax + 1];
  std::atomic<uint32_t> entry;   // byte offset of the table entry (0: none)
  std::atomic<uint32_t> data;    // byte offset of the data area
  std::atomic<uint32_t> flags{0};
  bool firstCheck = true;        // supervision thread only
  ZelSpi* nextOfManager = nullptr;
};

// Maker of the node devices of one type on one loop, named
// "<loop>/<type>" (up to 15 characters); devices "<manager name><n>".
class SpiNodeManager : public ZelFxDevManager {
 public:
  SpiNodeManager(const char* typeName, Spi* loop);
  ~SpiNodeManager() override;

  // count 0: the existing node device of that index, else null. Node types
  // make devices here.
  virtual ZelSpi* AllocateNode(unsigned index, unsigned count);
  bool Allocate(unsigned index, unsigned count) override { return AllocateNode(index, count) != nullptr; }
  // A configuration line "<manager name><n>[/<node's own part>]": the node
  // device n, or what the node makes of its part. A failed loop is reset
  // first; while nothing is made and the loop's retry flag is set, the loop
  // is reset and the timeout handler asked (-1, "[spi '<line>'] searching")
  // whether to go on; after a wait that ended well it is told (0, "...
  // established"). Null for a line that is not the manager's.
  ZelDevice* Create(const dstr& line) override;
  static void SetTimeoutHandler(TimeoutHandlerFn handler) { ZelFxDevManager::SetTimeoutHandler(handler); }

  // The listed device "<manager name><index + 1>", or null.
  ZelSpi* FindInstance(unsigned index) const;
  Spi* Loop() const { return loop; }
  const char* TypeName() const { return typeName; }

 protected:
  // Puts a new node device at the head of the list.
  void AddNode(ZelSpi* node);
  // "<manager name><index + 1>".
  dstr InstanceName(unsigned index) const;

 private:
  // One pass of Create's step 2: the device made or found, or null.
  ZelDevice* TryCreate(unsigned index, const char* rest, const dstr& line);

  Spi* const loop;
  char typeName[Spi::kNameMax + 1];
  std::atomic<ZelSpi*> head{nullptr};
  char lastLine[33] = {};
};

// The "spi" shell command over up to four loops (copied from the list).
class SpiCmd : public UserCmd {
 public:
  static constexpr int kMaxLoops = 4;
  SpiCmd(int loops, Spi* const* list);
  int Execute(TokenList& words, FILE* in, FILE* out) override;
  void ExtendedHelp(FILE* out) override;

 private:
  int count = 0;
  Spi* loops[kMaxLoops] = {};
};
