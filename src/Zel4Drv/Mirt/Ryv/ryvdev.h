// The RYV pressure/flow board: a DSP runs three stepper-motor valves with
// their pressure and flow regulators, and the CPU talks to it only through
// a dual-port RAM of 16-bit words in the CPU-board FPGA's window (from byte
// 0x4000). RyvDev is the one board device "RYV": it owns the board words of
// that RAM (watchdog, calibration flash, real-time log, supply pressure,
// units), supervises the board, keeps a text backup of the DSP's
// calibration block and is the parent of the channel devices.
//
// Number formats of the RAM:
//   fixed point: 32 bits with 16 fraction bits, low word first;
//   DSP pressure: signed 16 bits in 1/16 bar; DSP flow: 1/16 Nl/min;
//   DSP differential pressure: 1/16 mbar.
// With "US-Units" on, pressures are psi and differential pressures psi too
// (mbar x 14.5037738 / 1000), temperatures degrees Fahrenheit.
//
// Service parameters (7 to 11) are read always but answer success, and are
// written at all, only for the session that wrote the service code to
// "TuneCode" (ServiceCodeGate, servicecode.h; the code is the setting
// ZEL_RYV_SERVICE_CODE, none when unset). A read of TuneCode shows 1 while
// they are open for the reading session, else 0.
//
// Threads: supervision (CheckState) on the supervisor task; Read, Write and
// the parameters from configuration, protocol and shell threads; the
// calibration operations from the shell and the bring-up. Single RAM words
// are written whole. The control words of a DSP command or log start
// (13 to 16) and the request words are edited under DprLock(), a short lock
// never held across a wait; a whole flash command (request, wait for the
// DSP) runs under CommandLock(), which only the shell and the bring-up take.
// Every wait on a DSP word is bounded (DspWaitMs) and reports its failure.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "OS/locks.h"
#include "Zel4/Dev/zeloutput.h"
#include "Zel4/Sup/supervision.h"
#include "Zel4Drv/Bsp/fpgaarea.h"
#include "Zel4Drv/Mirt/servicecode.h"

// Word numbers of the dual-port RAM.
namespace ryvdpr {
constexpr uint32_t kByteOffset = 0x4000;   // from the start of the CPU-board window
constexpr unsigned kSizeBytes = 16384;
constexpr unsigned kDisableWD = 0;
constexpr unsigned kCalibEnable = 1;
constexpr unsigned kFlashErase = 2;
constexpr unsigned kFlashSave = 3;
constexpr unsigned kReadFlash = 4;
constexpr unsigned kInstall = 5;
constexpr unsigned kErrBits = 6;
constexpr unsigned kWdCounter = 7;
constexpr unsigned kReady = 8;
constexpr unsigned kStartMark = 9;
constexpr unsigned kSupplyPress = 10;
constexpr unsigned kTemp1 = 11;
constexpr unsigned kTemp2 = 12;
constexpr unsigned kLogChannel = 13;
constexpr unsigned kLogSet = 14;
constexpr unsigned kRtTrig = 15;
constexpr unsigned kRtIndex = 16;
constexpr unsigned kLogSpeed = 17;
constexpr unsigned kRegInterval = 18;
constexpr unsigned kGain = 20;
constexpr unsigned kOffset = 22;
constexpr unsigned kChannelBase = 24;
constexpr unsigned kChannelWords = 58;
constexpr unsigned kChannels = 3;
constexpr unsigned kCalib = 6144;
constexpr unsigned kCalibWords = 254;
constexpr unsigned kRtLogWords = 2048;

constexpr uint16_t kRequest = 666;        // erase, save, install request
constexpr uint16_t kReadyMark = 0x55AA;
constexpr uint16_t kStartMarkValue = 0x1234;
constexpr uint16_t kCmdReadFlash = 21;    // LogSet as a command
constexpr uint16_t kCmdWriteFlash = 22;

// ErrBits
constexpr uint16_t kErrMagic = 0x01;
constexpr uint16_t kErrChecksum = 0x02;
constexpr uint16_t kErrIllegal = 0x08;
constexpr uint16_t kErrErased = 0x10;
constexpr uint16_t kErrPower = 0x20;
constexpr uint16_t kErrCalibMask = kErrMagic | kErrChecksum | kErrIllegal | kErrErased;

// Word k of channel n (1..3).
constexpr unsigned ChannelWord(unsigned n, unsigned k) { return kChannelBase + kChannelWords * (n - 1) + k; }
// Channel words used by the board device.
constexpr unsigned kChMode = 1;
constexpr unsigned kChPosSet = 2;
constexpr unsigned kChPressSet = 3;
constexpr unsigned kChFlowSet = 4;
constexpr unsigned kChCalibStart = 5;
constexpr unsigned kChCalibState = 9;
constexpr uint16_t kModeShut = 2;

// The calibration block's magic "RYV1" as stored: word 0 "V1", word 1 "RY".
constexpr uint16_t kMagicLow = 0x5631;
constexpr uint16_t kMagicHigh = 0x5259;
}  // namespace ryvdpr

// CPU-board FPGA words the board device uses (byte offsets in the window).
namespace ryvfpga {
constexpr uint32_t kPowerWord = 0x20;        // 32-bit
constexpr uint32_t kPowerGood = 0x20000;
constexpr uint32_t kPowerRestart = 0x40000;
constexpr uint32_t kDspResetWord = 0x58;     // 32-bit; bit clear holds the DSP in reset
constexpr uint32_t kDspRun = 0x400;
}  // namespace ryvfpga

// What the board device asks of a valve of a channel (the valve devices
// implement it).
class RyvValveShutdown {
 public:
  virtual ~RyvValveShutdown() = default;
  // reason: 0..3 shut the valve (on) or give it back (off); 4 supply
  // pressure: only the valve's low-input-pressure flag.
  virtual void ShutDown(bool on, int reason) = 0;
};

class RyvValve;
class RyvPS;
class RyvFS;
class RyvReg;

class RyvDev : public ZelInOutDevice, public ZelAlarm {
 public:
  // Reasons of ShutdownValves.
  static constexpr int kReasonNone = 0;
  static constexpr int kReasonWatchdog = 1;
  static constexpr int kReasonSupply = 4;

  static constexpr uint16_t kWdLimit = 2000;
  static constexpr uint32_t kDelayedActionMs = 1000;
  static constexpr int32_t kCheckPeriodMs = 100;
  // Default bound of every wait on a DSP word.
  static constexpr uint32_t kDefaultDspWaitMs = 5000;
  // The setting that holds the service code.
  static constexpr const char* kServiceCodeSetting = "ZEL_RYV_SERVICE_CODE";

  static constexpr double kPsiPerBar = 14.5037738;
  static constexpr double kBarPerPsi = 0.0689475729;

  // Signals and parameters.
  enum : int {
    kSigSupplyPress = 4, kSigFlashErase = 5, kSigFlashSave = 6, kSigCalibMotor1 = 7,
    kSigCalibEnable = 10, kSigErrBits = 11, kSigRtIndex = 12, kSigRtTrig = 13, kSigShutDown = 14,
    kSigWdCounter = 15, kSigPowerOk = 16,
  };
  enum : int {
    kParUsUnits = 3, kParGain = 4, kParOffset = 5, kParTuneCode = 6, kParDisableWD = 7,
    kParLogChannel = 8, kParLogSet = 9, kParLogSpeed = 10, kParRegInterval = 11,
  };

  // The single device "RYV", made on the first call.
  static RyvDev* Instance(const FpgaArea& dpr);
  static RyvDev* FindOrCreateRyvDev(const FpgaArea& dpr) { return Instance(dpr); }
  // The single device when it was made, else null.
  static RyvDev* Existing();

  // Made by Instance (and by tests, one at a time): initialises the RAM's
  // channel and board words and registers the halt reasons.
  explicit RyvDev(const FpgaArea& dpr, const char* name = "RYV");
  ~RyvDev() override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  // Bit 0 set while any halt reason is set.
  uint32_t Status() const override;
  int SignalUnit(int sig) const override;
  int ParamUnit(int par) const override;
  bool ParamSecret(int par) const override { return par == kParTuneCode; }
  bool DefParam(int par, double* def, double* min, double* max) const override;
  void CheckState(int32_t elapsed) override;

  // The channel devices of channel n (1..3; null for another n or missing
  // peers). kind: 0 pressure, 1 differential pressure.
  RyvValve* CreateRyvValve(const dstr& name, unsigned n);
  RyvPS* CreateRyvPS(const dstr& name, unsigned n, int kind);
  RyvFS* CreateRyvFS(const dstr& name, unsigned n, ZelDevice* press, ZelDevice* delta);
  RyvReg* CreateRyvReg(const dstr& name, unsigned n, ZelDevice* valve, ZelDevice* actual);

  const FpgaArea& Dpr() const { return dpr; }
  // First RAM word of channel n (1..3); false for another n.
  static bool ChannelDataWord(unsigned n, unsigned* word);
  // The RAM region of channel n's 58 words (null window for another n).
  FpgaArea GetRyvChannelData(unsigned n) const;

  // Shuts the valves of the three channels (or gives them back).
  void ShutdownValves(bool on, int reason);
  // A channel's pressure sensor (sensor 0..2) or differential-pressure
  // sensor (3..5) failed or recovered: its halt reason follows.
  void NotifyPress(int sensor, bool failed);
  bool ShutDownActive() const { return shutDown.load(std::memory_order_acquire); }
  bool WatchdogError() const { return wdError.load(std::memory_order_acquire); }

  // ---- units
  bool UsUnits() const { return usUnits.load(std::memory_order_acquire); }
  ZelUnit PressUnit() const { return UsUnits() ? kUnitPsi : kUnitBar; }
  ZelUnit DiffPressUnit() const { return UsUnits() ? kUnitPsi : kUnitMillibar; }
  ZelUnit TempUnit() const { return UsUnits() ? kUnitFahrenheit : kUnitCelsius; }
  // Bar (mbar) to the board's unit and back.
  double PressFromBar(double bar) const { return UsUnits() ? bar * kPsiPerBar : bar; }
  double PressToBar(double v) const { return UsUnits() ? v * kBarPerPsi : v; }
  double DiffPressFromMbar(double mbar) const { return UsUnits() ? mbar * kPsiPerBar * 0.001 : mbar; }
  double DiffPressToMbar(double v) const { return UsUnits() ? v / (kPsiPerBar * 0.001) : v; }
  // 16-bit DSP formats.
  double PressFromDsp(uint16_t w) const { return PressFromBar(static_cast<int16_t>(w) / 16.0); }
  uint16_t PressToDsp(double v) const { return ToWord16(PressToBar(v) * 16.0); }
  double DiffPressFromDsp(uint16_t w) const { return DiffPressFromMbar(static_cast<int16_t>(w) / 16.0); }
  uint16_t DiffPressToDsp(double v) const { return ToWord16(DiffPressToMbar(v) * 16.0); }
  static double FlowFromDsp(uint16_t w) { return static_cast<int16_t>(w) / 16.0; }
  static uint16_t FlowToDsp(double v) { return ToWord16(v * 16.0); }
  double TempFromCelsius(double c) const { return UsUnits() ? c * 9.0 / 5.0 + 32.0 : c; }
  double TempToCelsius(double v) const { return UsUnits() ? (v - 32.0) * 5.0 / 9.0 : v; }

  // A value as a 16-bit word through a signed 32-bit value (truncated,
  // limited to -32768..32767), so negative values keep their sign.
  static uint16_t ToWord16(double v);
  // 32-bit fixed point (16 fraction bits, low word first) at word w.
  static double ReadFix(const FpgaArea& area, unsigned w);
  static void WriteFix(const FpgaArea& area, unsigned w, double v);

  // ---- service code: open for the calling thread's session
  bool ServiceOpen() const { return serviceGate.Open(); }

  // ---- calibration block and its backup
  // Bound of the waits on the DSP (ms), for all devices.
  static uint32_t DspWaitMs();
  static void SetDspWaitMs(uint32_t ms);
  // Directory of the backup file "calibBackup" (default: the system's
  // configuration directory, zelplat::ConfigDir()).
  static std::string CalibDir();
  static void SetCalibDir(const std::string& dir);
  static std::string CalibBackupPath();

  // The block is valid: magic swapped in words 0-1, words 252-253 the sum
  // of words 0 to 251 (low word first). With out, the reason is printed.
  static bool CheckCalibBlock(const uint16_t* block, FILE* out);
  // Reads the backup file: true with 254 words; a short file prints
  // "error at %d\n"; a missing one fails silently.
  static bool ReadBackup(uint16_t* block, FILE* out);
  // Reads the flash block into the RAM (force: a fresh flash read first),
  // compares it with the backup and writes a new backup from a valid
  // block when they differ.
  static bool CreateCalibBackUp(const FpgaArea& dpr, bool forceRead, FILE* out);
  // Installs a valid backup into the RAM and asks the DSP to flash it.
  static bool InstallCalibBackUp(const FpgaArea& dpr, FILE* out);

  // Short lock of the RAM's control words.
  static Mutex& DprLock();
  // Serialises whole DSP commands (flash read and write).
  static Mutex& CommandLock();
  // Waits until word w reads 0; false (after the message when out) when it
  // does not within DspWaitMs.
  static bool WaitCleared(const FpgaArea& dpr, unsigned w, FILE* out);
  // Starts the real-time log (RtIndex := 0, RtTrig := 1) under DprLock.
  void StartRtLog() const;

 private:
  uint16_t Word(unsigned w) const;
  void Put(unsigned w, uint16_t v) const { dpr.Write16(w, v); }
  bool PowerGood() const;
  void RaiseCritical(const char* text);

  const FpgaArea dpr;
  std::atomic<bool> usUnits{false};
  std::atomic<double> minSupplyBar{5.0};
  ServiceCodeGate serviceGate{kServiceCodeSetting};
  std::atomic<bool> shutDown{false};
  std::atomic<bool> wdError{false};

  // Supervision state (supervisor task only, and Write of signal 14 for
  // the delayed action under actionMx).
  bool firstPass = true;
  bool supplyLow = false;
  bool powerFailed = false;
  uint16_t lastErr = 0;
  Mutex actionMx;
  bool actionPending = false;
  uint32_t actionDue = 0;

  // Halt-reason slots: PSFail1, DPSFail1, ..., SupplyPressure, CriticalError.
  int psSlot[ryvdpr::kChannels] = {};
  int dpsSlot[ryvdpr::kChannels] = {};
  int supplySlot = 0;
  int criticalSlot = 0;
};
