// The software enable of the Stov safety logic and three small companions
// of the safety hub: the FPGA watchdog, the weekly battery test and the
// LED board's status words.
//
// Threads:
// - The reasons word (swerror.h) is changed by the watchdog's job thread,
//   the QAL endpoint's event thread, the supervision task and protocol
//   writers, each change one atomic operation.
// - ControlSwEnable and ReportSwDetectedError run on the supervision task
//   (the hub's 250 ms step); the reported mask and the word seen last are
//   atomics, read by the shell and protocol readers.
// - FwWatchdog::StartJob on the medium job thread, BatteryTest::StartJob on
//   the low one; each touches only its own fields.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "OS/alarm.h"
#include "OS/platform/regwin.h"
#include "Zel4/Dev/zeldevice.h"
#include "lib/util/sup/port.h"

class SystemPort;

namespace stov {

// Events of the software enable (module 2), one per reason, in the order
// of the reasons' bits 1, 2, 4, 8, 16.
constexpr int kSwEnableElogModule = 2;

// "Safety/StovSw": grants the enable output (bit 6 of "Safety/OutPort1")
// while no reason forbids it, and posts one error event per reason.
class StovSwEnable : public ZelDevice {
 public:
  // Looks up "Safety/OutPort1", "Safety/InPort2" and "Safety/InPort6"; the
  // output becomes the enable's when the device is whole, and is granted
  // then when no reason is set.
  StovSwEnable();
  ~StovSwEnable() override;
  void OnWhole() override;
  void OnRetire() override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  // Signals 1 and 2 keep the base's names; every number but 3-5 has unit 200.
  int SignalUnit(int sig) const override;

  // Sets or clears reasons (one atomic change); returns the new word.
  static uint16_t SetSwEnableError(uint16_t bits, bool set);

  // The 250 ms control step: writes the output while no reason is set, and
  // once when one is first set; while reasons stand it drops the output
  // again should it read granted.
  void ControlSwEnable();
  // Posts the event of each reason newly set (of each set one when forced).
  void ReportSwDetectedError(bool force);

  // Signal 3 "Enable": 0 sets the external reason, anything else clears it.
  bool WriteEnable(double value);

  uint16_t LastWord() const { return lastWord.load(std::memory_order_acquire); }
  uint16_t Reported() const { return reported.load(std::memory_order_acquire); }

 private:
  bool EnableOut() const;
  bool Enable1() const;
  bool EnableCh() const;

  SystemPort* out1 = nullptr;
  ZelDevice* in2 = nullptr;
  ZelDevice* in6 = nullptr;
  std::atomic<uint16_t> lastWord{0};
  std::atomic<uint16_t> reported{0};
};

// "FwWatchdog": every 48 ms writes 0x5678 to FPGA word 21, which the
// FPGA's counterpart answers with 0x1234. Ten missing answers in all set
// the reason "safety micro-controller" (FPGA still loaded) or "FPGA"
// (not); an answer after that clears both.
class FwWatchdog : public AlarmJob {
 public:
  static constexpr uint32_t kPeriodMs = 48;
  static constexpr unsigned kWord = 21;
  static constexpr WORD kAsk = 0x5678;
  static constexpr WORD kAnswer = 0x1234;
  static constexpr int32_t kMissLimit = 10;

  // Not armed: Start arms the first run at once.
  explicit FwWatchdog(zelplat::RegWindow* win);
  ~FwWatchdog() override;
  void Start();
  void StartJob() override;
  int32_t Misses() const { return misses.load(std::memory_order_acquire); }
  // Whether the FPGA is configured (the bring-up's check); tests replace it.
  static void SetLoadedCheck(bool (*check)());

 private:
  RegWord word;
  std::atomic<int32_t> misses{0};
};

// "BatteryTest": starts the cabinet's battery test pulse (bit 8
// "BATT_TST_START" of "Safety/OutPort2") once a week; the due time lies in
// the file "battery.inf" of the configuration directory.
class BatteryTest : public AlarmJob {
 public:
  static constexpr uint32_t kWeekS = 604800;
  static constexpr uint32_t kDayS = 86400;
  static constexpr unsigned kStartBit = 8;

  // Makes the configuration directory; not armed (Start arms the first
  // run 60 s on).
  BatteryTest(SystemPort* out2, std::string dir);
  ~BatteryTest() override;
  void Start();
  void StartJob() override;
  // The delay of the next run in seconds, as the last run chose it.
  uint32_t LastWait() const { return lastWait.load(std::memory_order_acquire); }
  std::string DueFile() const { return dir + "/battery.inf"; }

 private:
  bool ReadDue(uint64_t* due) const;
  void WriteDue(uint64_t due) const;

  SystemPort* out2;
  std::string dir;
  std::atomic<uint32_t> lastWait{0};
};

// "ChivStatus": the LED board's status words, FPGA words 104 to 111, as
// signals 4 to 11 (unit 204).
class ChivStatus : public ZelDevice {
 public:
  explicit ChivStatus(zelplat::RegWindow* win);
  ~ChivStatus() override;
  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  WORD Word(unsigned i) const;

 private:
  zelplat::RegWindow* win;
};

// Seconds since 1970 of the operating-system clock.
uint64_t WallSeconds();

}  // namespace stov
