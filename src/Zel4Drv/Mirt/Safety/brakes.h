// Brakes of the robot axes and the safety enable chain of the manipulator
// boards Mesk01 (MESK-02) and Tirv02 (TIRV-03).
//
// "SafBrake" releases up to eight brakes through FPGA outputs: single brakes
// (signals 4-11 "Release1".."Release8"), a bit mask (signal 3 "SetValue") or
// all of them (signal 12 "ReleaseAll": the main axes 4-6 first, all eight
// "MainAxisDly" ms later). Every 64 ms it supervises brake power, open and
// short circuits and brakes that release without a command; a fault engages
// every brake, switches the brake power off and posts an event; the power
// comes back by itself 8 supervision steps later, the brakes only on a new
// request. "OpenCircuitMask" (parameter 3) chooses the brakes whose circuit
// is supervised.
//
// Threads: Write, GetParam and SetParam come from configuration, protocol
// workers and the shell; the release job from the medium-level job thread;
// CheckState from the supervision task. The release mask, the release-all
// flag, the counters, the re-enable countdown and the report latch are kept
// under the brake's own short lock; inputs are read before it is taken, and
// under it only the release and power-enable outputs are written (one
// register access each), never an event posted. Everything a writer, the
// job and the check decide therefore rests on one consistent state: a
// release-all job that comes after the flag was taken back does nothing.
//
// The ports are not owned and must outlive the devices (the bring-up keeps
// them to the end of the process).
#pragma once

#include <atomic>
#include <cstdint>

#include "OS/alarm.h"
#include "OS/locks.h"
#include "Zel4/Dev/zelinput.h"
#include "Zel4/Sup/supervision.h"
#include "Zel4Drv/Mirt/Safety/safety.h"
#include "lib/util/sup/port.h"

// Common part of the Mesk01 and Tirv02 brakes: signals, parameters, writes,
// the fault action and the re-enable countdown.
class ManipulatorBrake : public ZelInputDevice, public ZelAlarm, public AlarmJob {
 public:
  static constexpr int kBrakes = 8;
  static constexpr int32_t kCheckPeriodMs = 64;
  static constexpr int kReEnableSteps = 8;      // steps the brake power stays off after a fault
  static constexpr WORD kMainBrakes = 0x38;     // brakes 4-6, released first
  static constexpr WORD kPowerBit = 2;          // status input: brake power present
  static constexpr WORD kPowerEnableBit = 0;    // brake-power enable output

  using ZelInputDevice::Name;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  // Reads (rows): 1 brake power, 3 outputs + 256 x release-all flag, 4-11
  // one output, 12 the flag.
  // 12: mask cleared, flag := value != 0 (set: the release of all starts;
  // clear: all engaged); true. 3: while the flag is set, engages all and
  // answers false; else the mask. 4-11: one brake; refused while the flag is
  // set. Other signals are refused.
  bool Write(int sig, double value, uint32_t time) override;

  bool PowerPresent() const { return status.GetBit(kPowerBit) != 0; }
  WORD OpenCircuitMask() const { return openCircuitMask.load(std::memory_order_acquire); }
  uint32_t MainAxisDly() const { return static_cast<uint32_t>(mainAxisDly.load(std::memory_order_acquire)); }
  // Supervision steps left until the brake power is switched on again.
  int ReEnableCountdown() const;

 protected:
  // An event to post once the lock is given up: code 0 none; brake 0 posts
  // the robot alone ("i"), else the robot and the brake ("ii").
  struct Event {
    int code = 0;
    int brake = 0;
  };

  // The supervision period is left to the most-derived constructor.
  ManipulatorBrake(const char* jobName, Port& release, Port& status, Port& powerEnable);
  // Stops the supervision and the job, then leaves the lists.
  void OnRetire() override;

  static void Post(const Event& ev);

  // The inputs a decision rests on, read before the lock is taken.
  struct Inputs {
    bool power = false;      // brake power present
    WORD feedback = 0;       // Mesk01: feedback word
    WORD shortCircuit = 0;   // Tirv02: short-circuit word
    WORD actual = 0;         // Tirv02: actual-state word
  };
  virtual Inputs ReadInputs() const;

  // Under mx. The circuit test before a release (Mesk01): false after it
  // ran the fault action and filled *ev. The base passes every release.
  virtual bool ReleaseCheckLocked(const Inputs& in, Event* ev);
  // Under mx: the flag was just set by a write of signal 12.
  virtual void ReleaseAllStartLocked() = 0;
  // Under mx: signal 12 was written (either value), before it acts.
  virtual void ReleaseAllWrittenLocked() {}
  // Under mx: a write of signal 12 (flag := on).
  void WriteReleaseAllLocked(bool on);
  // Under mx: flag and mask cleared, all brakes engaged.
  void ClearReleasesLocked();
  // Under mx: how the fault action clears the releases.
  virtual void FaultClearLocked() { ClearReleasesLocked(); }
  // Under mx: the fault action: releases cleared, brake power off, the
  // re-enable countdown started.
  void FaultLocked();
  // Under mx: one step of the re-enable countdown; the power comes back when
  // it runs out.
  void CountDownLocked();
  void SetOutputsLocked(WORD bits) { release.SetAt(0, kBrakes, bits); }
  // Brakes 4-6 released; the others keep what they have.
  void ReleaseMainLocked() { release.SetAt(3, 3, 7); }
  WORD OutputsLocked() const { return release.GetAt(0, kBrakes); }
  // Arms the job for delay ms from now.
  void ArmJob(uint32_t delay);

  Port& release;
  Port& status;
  Port& powerEnable;
  mutable Mutex mx;  // the fields below and the release and power-enable outputs
  WORD mask = 0;
  bool releaseAll = false;
  int reEnable = 0;

 private:
  std::atomic<WORD> openCircuitMask{0};
  std::atomic<int32_t> mainAxisDly{150};
};

// The brakes of the MESK-02 board: release outputs (DpIo word 16), one
// feedback word ("SafBrakeStat", bit i for brake i + 1), brake-power enable
// ("SafOut" bit 0), status ("SafStat", bit 2 brake power). A release of all
// waits for brake power (10 tries 10 ms apart) and tests the circuits before
// the main axes are released; every release tests the circuits first.
class Mesk01Brake : public ManipulatorBrake {
 public:
  static constexpr int kPowerWaitTries = 10;
  static constexpr uint32_t kPowerRetryMs = 10;
  static constexpr int kPowerFailSteps = 5;

  Mesk01Brake(Port& release, Port& feedback, Port& powerEnable, Port& status);
  ~Mesk01Brake() override;

  void CheckState(int32_t elapsed) override;
  void StartJob() override;

 private:
  Inputs ReadInputs() const override;
  bool ReleaseCheckLocked(const Inputs& in, Event* ev) override;
  void ReleaseAllStartLocked() override;

  Port& feedback;
  int powerWait = 0;    // tries left to find brake power for a release of all
  int powerFail = 0;    // steps without power while a release is requested
};

// The brakes of the TIRV-03 board: short-circuit word (DigIo 1), actual
// state (DigIo 2), release outputs (DigIo 6), brake-power enable (DigIo 8
// bit 0), status (DigIo 3 bit 2). Each fault must be seen in 5 consecutive
// supervision steps before it acts. A brake released without a command is
// reported once; the next write of "ReleaseAll" arms that report again.
class Tirv02Brake : public ManipulatorBrake {
 public:
  static constexpr int kDebounceSteps = 5;

  Tirv02Brake(Port& shortCircuit, Port& actual, Port& release, Port& powerEnable, Port& status);
  ~Tirv02Brake() override;

  void CheckState(int32_t elapsed) override;
  void StartJob() override;

 private:
  Inputs ReadInputs() const override;
  void ReleaseAllStartLocked() override;
  void ReleaseAllWrittenLocked() override { uncommandedArmed = true; }
  // The fault action clears the releases by a write of "ReleaseAll" 0.
  void FaultClearLocked() override { WriteReleaseAllLocked(false); }
  // Counts a fault seen in this step (or clears its count); true when it has
  // been seen in enough consecutive steps to act.
  static bool Debounce(int& count, bool seen);

  Port& shortCircuit;
  Port& actual;
  int powerCount = 0;
  int shortCount = 0;
  int openCount = 0;
  int uncommandedCount = 0;
  bool uncommandedArmed = true;
};

// "SafBrakeStat" of the TIRV-03 board: the brakes' words side by side,
// signals 4 "BrakeSetValue", 5 "BrakeActual", 6 "BrakeShrtCircuit" (8 bits
// each) and 7 "BrakePower" (status bit 2).
class Tirv02BrakeStat : public ZelDevice {
 public:
  Tirv02BrakeStat(Port& shortCircuit, Port& actual, Port& release, Port& status);
  ~Tirv02BrakeStat() override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }

 private:
  Port& shortCircuit;
  Port& actual;
  Port& release;
  Port& status;
};

// "SafJeldEnaCh" of the MESK-02 board: bits 0-6 of its port, signals 3-10.
class Mesk01EnableChain : public EnableChainDevice {
 public:
  explicit Mesk01EnableChain(Port& port);
  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
};

// "SafJeldEnaCh" of the TIRV-03 board: bits 0-7 of its port, signals 3-11.
class Tirv02EnableChain : public EnableChainDevice {
 public:
  explicit Tirv02EnableChain(Port& port);
  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
};
