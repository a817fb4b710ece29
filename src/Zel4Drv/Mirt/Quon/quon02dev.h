// The high-voltage controller board's device (telegram variant): its
// tables and the computations that turn device parameters and the set point
// into DSP telegram words and DSP status words into halt reasons and events.
//
// The computations (namespace quon02) are pure functions of their
// arguments or of the slot they are given, so the device task, the
// regulator thread and the alarm thread can share them; the devices below
// (Quon02Core and the telegram board's Quon02Device; the RAM board's in
// quon02adev.h) keep the state and its locks.
//
// Halt slots: signals 21 to 29 are the device's halt reasons, registered in
// that order, slot = signal - 4 (17 .. 25). Lost contact with the DSP is
// posted on the Watchdog signal's slot (signal 25 -> slot 21), the same
// slot the DSP's own watchdog bit uses.
//
// Service code: tuning parameters (Kp .. SlopeFilter) are open only for the
// session that wrote one of the service codes to the TuneCode parameter
// (ServiceCodeGate, servicecode.h). The codes come from the setting
// ZEL_QUON_SERVICE_CODES (environment: whole numbers separated by commas or
// blanks); unset, none opens. A read of TuneCode shows 1 while the tuning
// parameters are open for the reading session, else 0.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "OS/locks.h"
#include "OS/semaphore.h"
#include "OS/task.h"
#include "Zel4/Dev/Regulators/quibctl.h"
#include "Zel4/Dev/zeltrigdevice.h"
#include "Zel4Drv/Mirt/Quon/quon02dspif.h"
#include "Zel4Drv/Mirt/Quon/quonhv.h"
#include "Zel4Drv/Mirt/servicecode.h"

namespace quon02 {

// Full scales by scale index 0 / 1 / 2 (the value of a Q15 word).
constexpr double kVoltFs[3] = {120, 120, 120};      // kV
constexpr double kCurrFs[3] = {360, 1800, 360};     // uA
constexpr double kSlopeFs[3] = {588, 2940, 882};    // uA/s
constexpr double kTrafoFs[3] = {15, 15, 15};        // A

struct RegulatorDefaults {
  double kp, ti, kpCurr, tiCurr;
};
constexpr RegulatorDefaults kRegDefaults[3] = {{1.5, 0.025, 2.0, 0.025}, {4.0, 0.05, 1.5, 0.2}, {1.5, 0.025, 2.0, 0.025}};

// The six limits, as QuonBase numbers them: OverVolt, UnderVolt, CurBuffer,
// CurLimit, SlpLimit, TrafoCurr. [limit][0 at 30 kV, 1 at 90 kV, 2 maximum][class].
constexpr int kLimits = 6;
constexpr int kClasses = 5;
extern const double kLimitTable[kLimits][3][kClasses];

// The scale index of a class (0 .. 4; others: class 0).
int ScaleIndex(int cls);

// The halt slot of one of the halt signals 21 .. 29.
constexpr int HaltSlot(int signal) { return signal - 4; }
constexpr int kSigWatchdog = 25;
constexpr int kSigDspCommErr = 29;
constexpr int kLostContactHaltSlot = HaltSlot(kSigWatchdog);

// A limit's value for the set point: the 30 kV value up to 30 kV, then
// linear towards the 90 kV value.
double Interpolate(double at30, double at90, double kV);

// The DSP's interpolation of one limit from its two Q15 values: slope
// k = (q90 - q30) / Q15(60 kV); factor = k / 10 x 32767; offset =
// q30 - k x Q15(30 kV). Both words are signed (through a signed 32-bit
// number).
struct FactorOffset {
  uint16_t factor;
  uint16_t offset;
};
FactorOffset IpolFactorOffset(uint16_t q30, uint16_t q90, double voltFs);

// The limit values at 30 and 90 kV that the device keeps.
struct LimitPair {
  double at30;
  double at90;
};
// Fills the IpolParameterSet1 and IpolParameterSet2 request words (word 13
// of set 1, the under-voltage limit, stays).
void FillIpolParameters(LimitPair const (&limits)[kLimits], int scale, QuonSpiTelegram* set1,
                        QuonSpiTelegram* set2);

// Parameter1 words from MinVal, MaxVal (kV), TauPeriod, RampLimit (s),
// RegPhInTm (ms) and UnderCurrLim (uA).
struct BasicParams {
  double minVal, maxVal, tauPeriod, rampLimit, regPhInMs, underCurr;
};
void FillParameter1(BasicParams const& p, int scale, QuonSpiTelegram* t);

// ControllerParam words.
struct ControllerParams {
  double kp, ti, kpCurr, tiCurr;
  bool openLoop;
  double maxDutyCycle;
  bool disableLim;
  double canDebug;
  bool ignoreSlope;
  bool slopeFilter;
};
void FillControllerParam(ControllerParams const& p, QuonSpiTelegram* t);

// The cascade reading (CurrentMeas word 1, raw): 1 not connected, 2 "10A",
// 3 "2or4A", 4 shorted, 5 unknown.
int ClassifyCascade(uint16_t raw);
// The fault signal of a cascade result for an applicator type (0: none).
int CascadeFaultSignal(int result, int applicatorType);

// One slope boost: an amount in uA/s added for a count of 16 ms cycles.
struct BoostSlot {
  double amount;
  uint32_t durationMs;
  int count;
};
// Arms a slot: (duration, plus the delay when it is 1 ms or more) / 16 + 1 cycles.
void StartBoost(BoostSlot* slot, int32_t delayMs);
// One cycle: the interpolated slope limit plus every counting slot's amount
// (each slot counts down), limited to the slope full scale.
double AdjustSlopeLimit(double base, BoostSlot (&slots)[3], double slopeFs);

// The DSP's status bits and what each means for the device.
enum class EventKind { Error, Warning, StateChange };
struct StatusRule {
  int word;          // 0 Status, 1 Status2
  int bit;
  const char* name;
  int code;          // event code
  int signal;        // event argument (-1: none, the text instead)
  int haltSlot;      // -1: none
  int errorNo;       // 0: leaves ErrorNo
  bool onOnly;       // a warning posted when the bit comes on, nothing else
  bool idleState = false;   // a state change instead of an error while the set point is 0
};
extern const StatusRule kStatusRules[];
extern const int kStatusRuleCount;

struct StatusChange {
  StatusRule const* rule;
  bool on;
  EventKind kind;   // of the event posted when it came on
};
struct StatusResult {
  std::vector<StatusChange> changes;   // in the rules' order
  int errorNo;                         // -1: unchanged
  bool ackErr;                         // set AckErr in the command
};
// The changes between the remembered and the new status words; setPointZero
// makes the 24 V power bit a state change instead of an error.
StatusResult CheckStatus(uint16_t oldStatus, uint16_t oldStatus2, uint16_t status, uint16_t status2,
                         bool setPointZero);
// The same over another rule table (the dual-port-RAM board's error words).
StatusResult CheckStatus(StatusRule const* rules, int count, uint16_t oldWord0, uint16_t oldWord1,
                         uint16_t word0, uint16_t word1, bool setPointZero);

// Cascade test on the board: the test output is bit 0x1 of the CPU-board
// FPGA's 32-bit word at byte 0x18; the reading is word 1 of the analog
// inputs telegram.
constexpr uint32_t kCascadeWord = 0x18;
constexpr uint32_t kCascadeBit = 0x1;
// The DSP's reset line: bit 0x400 of the CPU-board FPGA's word at 0x58,
// clear holds the DSP.
constexpr uint32_t kDspResetWord = 0x58;
constexpr uint32_t kDspRelease = 0x400;

// Keeps the link alive for ms: ms / 16 + 1 alive telegrams, 16 ms apart.
// The number of failed alive checks.
int AliveSleep(Quon02DspIf* dspIf, unsigned ms);
// Switches the test output on, waits 200 ms, reads the analog inputs,
// switches the output off, waits 200 ms and classifies the reading
// (ClassifyCascade); 0 when the reading failed (the output is off then too).
int TestCascade(Quon02DspIf* dspIf);
// True when the first word of the file (found with File::FindAndOpen)
// starts with the first four characters of key.
bool CheckKey(const char* file, const char* key);
// Makes "option.key" in the working directory empty, or with write holding
// "skip_testcascade": true when the file could be written.
bool CascadeTestSkip(bool write);
// Holds the DSP in reset.
bool PutDspIntoReset();

// The setting that holds the service codes.
constexpr const char* kServiceCodeSetting = "ZEL_QUON_SERVICE_CODES";

}  // namespace quon02

// ---------------------------------------------------------------- devices

namespace quon02dev_impl {
struct Rows;
}  // namespace quon02dev_impl

// What the two variants of the high-voltage board device share: the
// signals and parameters (named by the telegram board's numbers, "logical"
// numbers below; a variant maps its own numbers onto them), the limits,
// their interpolation, the slope boosts, the set point conversion, the
// cascade test decision, the status rules, the task cycle and the
// construction order. A variant supplies the transport: how the command
// (set point, slope limit, command bits) reaches the DSP, how parameters
// are written, how the DSP's words are read, and how contact is checked.
//
// Threads and locks:
// - the task "QuonStatus Task" / "Quon02A Task" runs Cycle once per release
//   (MonitorState on the regulator thread releases it);
// - TrigNow on the timed-job thread (or the regulator, through
//   DirectWrite), Write on the alarm-job and protocol threads, SetParam on
//   configuration and shell threads;
// - stateMx guards the device state (set point, limits, boosts, cascade,
//   remembered status words, parameters). It is short and never held
//   across a DSP transfer, a sleep, an event post or a Notify (the first
//   halt reason calls DirectWrite, hence TrigNow, which takes it);
// - cmdMx is held by TrigNow and by the cycle from working out the
//   set-point and slope words to sending them (so neither sends words the
//   other has outdated); it is held across the command's transfer, like
//   the variant's command lock, and taken before stateMx;
// - the command reaches the DSP whole: a variant edits and sends it under
//   one lock of its own (the telegram interface's command lock, or the
//   RAM board's control lock), so no thread sends a half-edited command;
// - parameter transfers are serialised by paramMx (configuration, shell
//   and the construction write parameters; never the regulator).
class Quon02Core : public QuonBase, public ZelTrigDevice, public Task, public QuonHvDevice {
 public:
  // Logical signal numbers.
  enum : int {
    kSigSetPoint = 3, kSigMean = 4, kSigSlpPeak = 5, kSigSlpPeakB = 6, kSigActual = 7, kSigOutput = 11,
    kSigCurrent = 12, kSigSlope = 13, kSigTrafoCur = 14, kSigCurrentPeak = 15, kSigCurMode = 16,
    kSigErrorNo = 17, kSigOverVoltLim = 18, kSigUnderVoltLimit = 19, kSigCurBuffLim = 20, kSigCurLimit = 21,
    kSigSlopeLimit = 22, kSigTrafoLimit = 23, kSigDeviation = 24, kSigWatchdog = 25, kSigInternVoltErr = 26,
    kSig24VPow = 27, kSigCascadeFault = 28, kSigDspCommErr = 29, kSigLastHalt = 29, kSigBoostPoint = 101,
    // Signals of the RAM board alone.
    kSigRtIndex = 1001, kSigRtTrig = 1002,
  };
  // Logical parameter numbers (3 to 6 are ZelInOutDevice's).
  enum : int {
    kParLimitFirst = 7, kParLimitLast = 18, kParSlpBoost = 22, kParSlpBoostTm, kParSlpBPntUp, kParSlpBPntUpTm,
    kParSlpBPntDn, kParSlpBPntDnTm, kParRampLimit, kParTauPeriod, kParUnderVoltLim, kParUnderCurrLim, kParKp,
    kParTi, kParKpCurr, kParTiCurr, kParOpenLoop, kParMaxDutyCycle, kParRegPhInTm, kParSlopeFactor,
    kParDisableLim, kParResetDspOnError, kParCanDebug, kParSlpSupOff, kParSlopeFilter, kParTuneCode,
    // Parameters of the RAM board alone.
    kParLogSet = 1001, kParLogSpeed, kParDisableWD,
  };
  static constexpr int kNoNumber = 0;
  static constexpr int kAliveLimit = 5;
  static constexpr int kCascadeRetryCycles = 500;
  static constexpr int kContactTries = 21;

  ~Quon02Core() override;

  // The configuration part the "QUIBCONTROLLER" keyword keeps.
  QuibCfgPart& CfgPart() { return cfgPart; }

  uint32_t Status() const override;
  bool ParamSecret(int par) const override;
  bool DefParam(int par, double* def, double* min, double* max) const override;
  void TrigNow(double kV) override;
  // Releases the task for one cycle.
  void MonitorState() override;
  void Main() override;

  // One pass of the task (tests call it directly on a device whose task
  // was not started).
  void Cycle();

  // QuonHvDevice.
  int TestCascade() override;
  void DumpCascadeInfo(FILE* out, bool debug) override;
  void cascade_test_on(bool on) override { CascadeOutput(on); }
  bool cascade_test_skip(bool write) override { return quon02::CascadeTestSkip(write); }
  void DspCommStatus(FILE* out) override;
  // Runs the cascade test (or skips it by "option.key"): true when passed.
  bool DoCascadeTest(bool logEvents);

  // State for the shell and tests.
  bool NoContact() const { return noContact.load(); }
  bool DspInReset() const { return dspInReset.load(); }
  bool CascadePassed() const;
  int ErrorNo() const { return errorNo.load(); }
  int AliveFailures() const;
  double SlopeLimitInForce() const;
  int BoostCount(int slot) const;
  // The limit l interpolated for the present set point.
  double LimitNow(int l) const;
  uint32_t Cycles() const { return cycles.load(); }
  int ScaleIx() const { return scale; }
  // The halt slot of a logical halt signal (21 .. 29).
  static constexpr int HaltSlotOf(int logicalSig) { return quon02::HaltSlot(logicalSig); }
  bool HaltSet(int slot) const { return (Flags() & (1u << slot)) != 0; }

 public:
  // What a variant says about itself.
  struct Variant {
    const char* taskName;
    // The variant's number of a logical signal / parameter (0: none), and back.
    int (*sigOf)(int logical);
    int (*sigLogical)(int own);
    int (*parOf)(int logical);
    int (*parLogical)(int own);
    int signalLast, paramLast;
    bool tuning1001;   // LogSet, LogSpeed and DisableWD are tuning parameters
  };

 protected:
  // A change of the command: new set point and slope words when set, bits
  // to set and to clear.
  struct CmdEdit {
    bool hasSetPoint = false;
    uint16_t setPoint = 0;
    bool hasSlope = false;
    uint16_t slope = 0;
    uint16_t set = 0;
    uint16_t clear = 0;
  };
  // Command bits (the same in both variants).
  static constexpr uint16_t kBoost = 0x8000, kResetPeak = 0x4000, kAckErr = 0x2000, kInitParams = 0x1000;

  // Sets up the state (defaults of the class, the task not yet released;
  // runTask false keeps it so once published).
  Quon02Core(const dstr& name, int type, Variant const& v, bool runTask);
  // Publication (ZelDevice::Make), once the whole device stands: registers
  // the halt reasons, loads the parameters (contact decides) and, with
  // contact and runTask, releases the task; then the device joins the
  // monitor list. The device is registered after.
  void OnWhole() override;
  // Takes the device out of service before the variant's members go: the
  // task stopped, the trigger job cancelled, off the monitor list (then the
  // registry, ZelDevice::Retire).
  void OnRetire() override;

  // ---- transport (the variant's)
  // Before the halt reasons are registered and the parameters written /
  // after that; false from ContactBegin: no contact (the device stays
  // without running).
  virtual bool ContactBegin() = 0;
  virtual void ContactEnd() {}
  // Reports a failed ContactBegin, once the halt reasons are registered.
  virtual void NoContactReport() {}
  // Applies the edit and sends the command, under the variant's command lock.
  virtual void EditCommand(CmdEdit const& e) = 0;
  virtual uint16_t CommandBits() = 0;
  virtual uint16_t CommandSetPoint() = 0;
  virtual void SendParameter1(quon02::BasicParams const& p) = 0;
  virtual void SendController(quon02::ControllerParams const& p) = 0;
  // The twelve limits and the under-voltage word.
  virtual void SendIpol(quon02::LimitPair const (&limits)[quon02::kLimits], uint16_t underVoltWord) = 0;
  // Start of a cycle: fetch the DSP's words. The high-voltage-enabled and
  // ramping bits of this cycle.
  virtual void FetchState(bool* hvEnabled, bool* ramping) = 0;
  // The alive check of a cycle (telegram board): false when it failed.
  // The RAM board has none (true).
  virtual bool AliveCheck() { return true; }
  virtual void HvChanged(bool /*on*/) {}
  // The status check of a cycle (after the cascade test passed).
  virtual void StatusCheck() = 0;
  // Switches the cascade test output; measures the cascade (0 failed).
  virtual void CascadeOutput(bool on) = 0;
  virtual int MeasureCascade(uint16_t* raw) = 0;
  // Signals read from the DSP (logical numbers); false: not the variant's.
  virtual bool ReadDsp(int logical, double* value, bool* ok) const = 0;

  // ---- shared helpers for the variants
  // Posts the events and sets the halt reasons of a status check; the
  // ErrorNo and AckErr of its result.
  void ApplyStatus(quon02::StatusResult const& r);
  // Lost contact: event 3203 with signal, the halt slot, the message.
  void LostContact(int eventSignal, int haltSlot, const char* message);
  bool SetPointZero() const;
  double SlopeFactor() const;
  double Vfs() const { return quon02::kVoltFs[scale]; }
  double Ifs() const { return quon02::kCurrFs[scale]; }
  double Tfs() const { return quon02::kTrafoFs[scale]; }
  int VariantSig(int logical) const { return variant.sigOf(logical); }
  void SetErrorNo(int n) { errorNo.store(n); }

  std::atomic<bool> noContact{false};
  std::atomic<bool> dspInReset{false};

 private:
  struct Params;
  // The slope-limit command word for the slope limit in force (stateMx held).
  uint16_t SlopeWordLocked() const;
  void SendAll();
  bool ResetOnError() const;
  // Five failed alive checks: the DSP is lost for good.
  void AliveLost();
  void KickParameters();
  void KickController();
  void KickIpol();
  bool TuningParam(int logical) const;
  // The rows of the signals and parameters, in logical numbers (quon02dev.cpp).
  friend struct quon02dev_impl::Rows;

  Variant const variant;
  int const scale;
  QuibCfgPart cfgPart;
  Semaphore sem{0, 1};
  std::atomic<bool> stop{false};
  std::atomic<bool> retired{false};
  std::atomic<bool> taskReleased{false};
  const bool runTask;
  std::atomic<uint32_t> cycles{0};
  std::atomic<int> errorNo{0};
  Mutex paramMx;
  // Held by TrigNow and the cycle from working out the set-point and slope
  // words to sending them, so neither sends words the other has outdated.
  // Taken before stateMx; never by the status check or the cascade test.
  Mutex cmdMx;

  mutable Mutex stateMx;
  // Under stateMx:
  double setPoint = 0.0;
  double slopeLimit = 0.0;
  double boostPoint = 0.0;
  quon02::BoostSlot boost[3];
  quon02::LimitPair limits[quon02::kLimits];
  bool rampBoost = false;
  bool lastRamping = false;
  bool hvOn = false;
  int aliveFail = 0;
  int cascadeResult = 0;
  uint16_t cascadeRaw = 0;
  bool cascadeFault = false;
  bool cascadePassed = false;
  int cascadeCounter = kCascadeRetryCycles;
  double minVal = 0.0, maxVal = 90.0;
  double rampLimit = 2.0, tauPeriod = 3.0, underVoltLim = 100.0, underCurrLim = 5.0;
  double kp = 0.0, ti = 0.0, kpCurr = 0.0, tiCurr = 0.0;
  bool openLoop = false;
  double maxDutyCycle = 45.0;
  double regPhInTm = 20.0;
  double slopeFactor = 0.306;
  bool disableLim = false;
  bool resetDspOnError = true;
  double canDebug = 0.0;
  bool slpSupOff = false;
  bool slopeFilter = true;
  // Whom the tuning parameters are open for.
  ServiceCodeGate serviceGate{quon02::kServiceCodeSetting};
  double logSet = 0.0, logSpeed = 0.0, disableWD = 0.0;
};

// The telegram board (board type 32).
class Quon02Device : public Quon02Core {
 public:
  // Own signal and parameter numbers are the logical ones.
  static constexpr int kSignalLast = 101;
  static constexpr int kParamLast = 45;

  // The single device of the process, made on the first call over the
  // process's telegram interface (Quon02DspIf::Create); a later call gives
  // the first device.
  static Quon02Device* Create(const dstr& name, int type);
  // A device over a given interface (tests); runTask false leaves the task
  // unstarted, so Cycle is stepped by hand.
  Quon02Device(const dstr& name, int type, Quon02DspIf* dspIf, bool runTask = true);
  ~Quon02Device() override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }

  Quon02DspIf* DspIf() const { return dsp; }

 protected:
  bool ContactBegin() override;
  void NoContactReport() override;
  void EditCommand(CmdEdit const& e) override;
  uint16_t CommandBits() override;
  uint16_t CommandSetPoint() override;
  void SendParameter1(quon02::BasicParams const& p) override;
  void SendController(quon02::ControllerParams const& p) override;
  void SendIpol(quon02::LimitPair const (&limits)[quon02::kLimits], uint16_t underVoltWord) override;
  void FetchState(bool* hvEnabled, bool* ramping) override;
  bool AliveCheck() override;
  void HvChanged(bool on) override;
  void StatusCheck() override;
  void CascadeOutput(bool on) override;
  int MeasureCascade(uint16_t* raw) override;
  bool ReadDsp(int logical, double* value, bool* ok) const override;

 private:
  Quon02DspIf* const dsp;
  // The last actual telegram's status words (task thread) and the
  // remembered ones of the status check.
  std::atomic<uint16_t> status{0}, status2{0};
  uint16_t lastStatus = 0, lastStatus2 = 0;
};

// The creator of "QUIBCONTROLLER" entries on the telegram board: the single
// device's configuration part (null when it cannot be made).
QuibCfgPart* Quib02Creator(const dstr& name, int type);

// The own signal and parameter tables of a variant, built from the shared
// logical ones through the variant's numbering (every parameter answers its
// definition by rule, from the shared definitions).
void Quon02BuildTables(int (*sigOf)(int), int (*parOf)(int), std::vector<ZelSignalSpec>* sigs,
                       std::vector<ZelParamSpec>* pars);
