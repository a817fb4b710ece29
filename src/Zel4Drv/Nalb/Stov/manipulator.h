// The manipulators of the cabinet as seen from the Stov board: "Man1" ..
// "Man8" collect the brakes ("SafBrake") and the enable chain
// ("SafJeldEnaCh") of each manipulator's own board through the remote-device
// path, show them as their own signals, post the chain faults to the event
// log and keep the software enable off (reason 16) while a manipulator's
// board is not reachable. Reason 16 is one bit for all of them: it is
// cleared only when no manipulator is unreachable.
//
// The Stov FPGA holds one configuration word per manipulator, words 0..7 of
// its window (word 8 is the LED word); so there are eight manipulators and
// no other name makes one.
//
// Threads: CheckState runs on the domain's supervision task; Write and Read
// come from protocol workers, the shell and configuration. The devices
// found, their last signal numbers and the values read are atomics; the
// report marks are the supervision task's alone.
#pragma once

#include <atomic>
#include <cstdint>

#include "OS/locks.h"
#include "Zel4/Dev/zeldevice.h"
#include "Zel4/Dev/zelfxdevmanager.h"
#include "Zel4/Sup/supervision.h"
#include "Zel4Drv/Bsp/fpgaarea.h"
#include "lib/core/lang/dstr.h"

namespace stov {

class Manipulator : public ZelDevice, public ZelAlarm {
 public:
  static constexpr unsigned kCount = 8;
  static constexpr int32_t kPeriodMs = 250;
  static constexpr int kParManCfg = 3;
  static constexpr uint16_t kInUse = 9;        // ManCfg bits 0 and 3
  static constexpr int kBrakeLastUnknown = 12;
  static constexpr int kElogModule = 2;

  // index 0..kCount-1; its configuration word is word index of fpga.
  Manipulator(const char* name, unsigned index, FpgaArea fpga);
  ~Manipulator() override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  // Readable only while in use; signals 4..11 only below the brake's last.
  bool Read(int sig, double* value) const override;
  const char* SignalName(int sig) const override;
  // Signal 3 (all) and 4..11 (one brake) through the brake device.
  bool Write(int sig, double value, uint32_t time) override;
  // The rows' accessors of signals 3 ("BRAKE") to 11.
  bool ReadBrake(int sig, double* value) const;
  bool WriteBrake(int sig, double value, uint32_t time);

  void CheckState(int32_t elapsed) override;
  // Reads the chain and posts its faults (all still active when forced).
  void ReportJeldEnableChain(bool force);
  // The remote path prefix of the manipulator's board ("Mac5/", "Can2/Mac6/").
  dstr MakeAgentPath() const;

  // Forgets which manipulators hold reason 16 (tests).
  static void ForgetFaults();

  unsigned Index() const { return index; }
  uint16_t ManCfg() const { return manCfg.load(); }
  bool InUse() const { return (ManCfg() & kInUse) == kInUse; }
  int ChainType() const { return chainType.load(); }
  Manipulator* NextInList() const { return next; }
  void SetNextInList(Manipulator* m) { next = m; }

 protected:
  void OnWhole() override;
  void OnRetire() override;

 private:
  // The fault check of one bit mask b of word: set -> gone; clear ->
  // posted when new or forced.
  void CheckFault(bool force, uint16_t word, uint16_t b, int event);
  void PostFault(int event);
  // Previous edge inputs -> rising edge now.
  bool EdgeFlag();
  void WriteCfgWord();

  const unsigned index;
  FpgaArea fpga;
  std::atomic<uint16_t> manCfg{kInUse};
  std::atomic<ZelDevice*> brake{nullptr};
  std::atomic<int> brakeLast{kBrakeLastUnknown};
  std::atomic<uint16_t> brakeValue{0};
  std::atomic<bool> brakeOk{false};
  std::atomic<ZelDevice*> chain{nullptr};
  std::atomic<int> chainType{0};
  std::atomic<uint16_t> chainValue{0};
  std::atomic<bool> chainOk{false};
  bool chainEverRead = false;
  uint16_t reported = 0;
  ZelDevice* outPort1 = nullptr;
  ZelDevice* horvIn1 = nullptr;
  uint16_t prevPanel = 0, prevMotorOn = 0, prevTpu = 0;
  Manipulator* next = nullptr;
};

class ManipulatorManager : public ZelFxDevManager {
 public:
  // fpga: the Stov window (the manipulators' configuration words).
  explicit ManipulatorManager(FpgaArea fpga);
  ~ManipulatorManager() override;

  // "Man<n>" (n 1..8, no sign, no leading zero, the whole name) and
  // "Man<n>/<more>" (the manipulator made sure of, then the existing device
  // of the whole name); anything else null, and nothing is made or written.
  ZelDevice* Create(const dstr& name) override;
  // The manipulator of index (0..7), made when needed; null for another
  // index or sub other than 0.
  Manipulator* AllocateManipulator(unsigned index, unsigned sub);
  Manipulator* First() const { return first; }

  // The number n of a name "Man<n>[/...]" that names a manipulator the FPGA
  // has (1..8); 0 for any other name. *rest gets what follows the number.
  static unsigned ParseName(const char* name, const char** rest);

 private:
  FpgaArea fpga;
  Mutex mx;
  Manipulator* first = nullptr;   // newest first; under mx
};

}  // namespace stov
