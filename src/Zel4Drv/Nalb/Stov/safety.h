// The safety hub "Safety" of the Stov board: the safety logic's input and
// output registers as named bit ports, the supervisions around them
// (software enable, latched errors, FPGA watchdog, LED board, battery test,
// purge, main computer) and one supervision step every 250 ms; and the
// shell command "saf" with the FPGA's diagnostic counters and a history of
// selected safety inputs.
//
// The hub is made once, by the bring-up or by the first look-up of
// "Safety" or a name below it, and lives to the end of the process (tests
// destroy it).
//
// Threads:
// - CheckState: the supervision task. It alone touches the previous edge
//   inputs and runs the error supervision.
// - SafCmd::MonitorState: the regulator's monitor pass; it alone writes
//   the history ring (the shell reads it without a lock and may show an
//   entry being written).
// - "saf": a shell thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "OS/platform/regwin.h"
#include "Zel4/Dev/SysPort/sysport.h"
#include "Zel4/Dev/zelfxdevmanager.h"
#include "Zel4/Dev/zelinput.h"
#include "Zel4/Sup/supervision.h"
#include "lib/util/sup/port.h"
#include "sysutil/USERCMD/usercmd.h"

namespace stov {

class SafErrorSup;
class StovSwEnable;
class FwWatchdog;
class BatteryTest;
class ChivStatus;

// Bit names of "Safety/InPort<n>" (n 1..9) and "Safety/OutPort<n>" (1..4):
// 16 texts, null for a bit without a name.
const char* const* SafetyInPortBits(int n);
const char* const* SafetyOutPortBits(int n);

// Words of the safety logic in the Stov FPGA.
constexpr unsigned kSafOutPortWord = 56;   // + i, i = 0..3
constexpr unsigned kSafInPortWord = 72;    // + i, i = 0..8
constexpr unsigned kMotorOnSecsWord = 112; // 112 high, 113 low half
constexpr unsigned kUcCounterWord = 114;   // 14 counters

// "Safety/OutPort1" and "Safety/OutPort2": the safety logic's output
// registers. Their signals (3 the whole word, 4 to 19 the bits) are written
// for the shell's sessions and for protocol clients at a trusted address
// only, whether the firewall is on or off; a client at any other address is
// refused. A thread that acts for no session (the start-up file, timed
// jobs, the connections) writes what the console or a trusted sender set
// up, and passes.
// The bits of "owned" belong to the board's own supervision, which sets
// them through the port (SetBit), never through Write: bit 6 SW_STOV_ENA
// of port 1 is the software enable's. A write of such a bit is refused; a
// whole-word write is refused when it would change one, and otherwise
// writes the other bits and leaves the owned ones as they stand (a peer's
// read-modify-write of other bits passes). A refused write changes nothing;
// the shell is told why.
class SafetyOutPort : public SystemPort {
 public:
  SafetyOutPort(const dstr& name, Port& port, const RegWord& reg, const char* const* bitNames, WORD owned);
  ~SafetyOutPort() override;
  bool Write(int sig, double value, uint32_t time) override;
  WORD Owned() const { return owned; }

 private:
  bool Refuse(const char* why);

  RegWord reg;   // the port's register, for writes that leave the owned bits alone
  WORD owned;
};

class Safety : public ZelDevice, public ZelAlarm {
 public:
  static constexpr int32_t kPeriodMs = 250;

  // Builds the ports and supervisions on the window (the Stov FPGA's when
  // null is not given by the caller).
  explicit Safety(zelplat::RegWindow* win);
  ~Safety() override;
  void OnWhole() override;
  void OnRetire() override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }

  // The 250 ms step: edges of the panel monitor, motor-on and teach-pendant
  // enables force a report of all reasons and an edge pass of the errors.
  void CheckState(int32_t elapsed) override;

  StovSwEnable* SwEnable() const { return swEnable; }
  SafErrorSup* ErrorSup() const { return errSup.get(); }
  FwWatchdog* Watchdog() const { return watchdog.get(); }
  BatteryTest* Battery() const { return battery.get(); }
  zelplat::RegWindow* Window() const { return win; }

 private:
  SystemPort* MakePort(const char* prefix, int n, unsigned word, bool output);

  zelplat::RegWindow* const win;
  std::vector<ZelDevice*> owned;   // devices made here, destroyed with the hub
  std::vector<Port*> inPorts;      // register ports of the inputs
  std::unique_ptr<SafErrorSup> errSup;
  StovSwEnable* swEnable = nullptr;
  std::unique_ptr<FwWatchdog> watchdog;
  std::unique_ptr<BatteryTest> battery;
  SystemPort* out1 = nullptr;
  ZelDevice* horvIn1 = nullptr;    // "Spi1/Horv1/InPort1", once found
  // The edge inputs at the previous step.
  bool prevPnlMon = false;
  bool prevMotorOn = false;
  WORD prevTpuEna = 0;
};

// The manager "Safety": the hub and the names below it.
class SafetyManager : public ZelFxDevManager {
 public:
  explicit SafetyManager(zelplat::RegWindow* win);
  ~SafetyManager() override;
  // Index 0, sub 0: the hub (made on the first call); else none.
  bool Allocate(unsigned index, unsigned sub) override;
  // "Safety": the hub; "Safety/...": the existing device of that name once
  // the hub exists; anything else none.
  ZelDevice* Create(const dstr& name) override;
  Safety* Hub();

 private:
  zelplat::RegWindow* win;
  Mutex mx;   // making the hub
  std::atomic<Safety*> hub{nullptr};
  bool building = false;
};

// The shell command "saf" and the monitor of seven safety inputs.
class SafCmd : public UserCmd, public ZelInputDevice {
 public:
  static constexpr unsigned kRing = 100;

  // The one command of the process, made on first use; its monitor reads
  // the ports given by the hub (none: nothing is monitored).
  static SafCmd& Instance();
  // Made only by Instance (through Make).
  SafCmd();
  void SetPorts(Port* in2, Port* in3, Port* in8, zelplat::RegWindow* win);

  int Execute(TokenList& words, FILE* in, FILE* out) override;
  void MonitorState() override;

  // The seven monitored bits as they stand.
  WORD Monitored() const;
  bool Logging() const { return logging.load(std::memory_order_acquire); }
  void PrintHistory(FILE* out) const;
  void PrintDump(FILE* out) const;

  struct Entry {
    uint32_t ts;
    uint16_t value;
  };
  // Test access to the ring.
  static Entry RingEntry(unsigned i);
  static unsigned RingIndex();
  static void ResetRing();

 private:
  std::atomic<Port*> in2{nullptr};
  std::atomic<Port*> in3{nullptr};
  std::atomic<Port*> in8{nullptr};
  std::atomic<zelplat::RegWindow*> win{nullptr};
  std::atomic<bool> logging{false};
};

}  // namespace stov
