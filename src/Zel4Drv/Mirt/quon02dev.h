// The high-voltage controller board's device (telegram variant): its
// tables and the computations that turn device parameters and the set point
// into DSP telegram words and DSP status words into halt reasons and events.
//
// Everything here is a pure function of its arguments or of the slot it is
// given, so the device task, the regulator thread and the alarm thread can
// share it; the device keeps the state and its locks.
//
// Halt slots: signals 21 to 29 are the device's halt reasons, registered in
// that order, slot = signal - 4 (17 .. 25). Lost contact with the DSP is
// posted on the Watchdog signal's slot (signal 25 -> slot 21), the same
// slot the DSP's own watchdog bit uses.
//
// Service code: tuning parameters (Kp .. SlopeFilter) are open while the
// TuneCode parameter holds one of the service codes. The codes come from
// the setting ZEL_QUON_SERVICE_CODES (environment: whole numbers separated
// by commas or blanks), default "6402,473" (also for a setting with
// other characters); it is read at every check.
#pragma once

#include <cstdint>
#include <vector>

#include "Zel4Drv/Mirt/quon02dspif.h"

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

// True while tuneCode is one of the service codes of the setting.
bool ServiceCodeOpen(double tuneCode);

}  // namespace quon02
