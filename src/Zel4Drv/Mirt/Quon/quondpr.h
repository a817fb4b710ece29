// The dual-port RAM of the QUON-02B high-voltage board: 16-bit words shared
// by the CPU and the board's DSP in the CPU-board FPGA's window, from 16-bit
// word 8192 (byte 0x4000, physical 0xE0004000). The first 512 bytes are
// control words; the DSP's ADC readings and its real-time log follow.
//
// Number formats: voltages, currents and limits are Q15 words of the
// board's full scales (signed where the DSP says so); the regulator factors
// are IEEE singles in two words, low word first; ADC readings are 12 bits,
// left-aligned.
#pragma once

#include <cstdint>

namespace quondpr {

constexpr uint32_t kByteOffset = 0x4000;       // from the start of the CPU-board window
constexpr unsigned kFirstWord = 8192;          // the same, as CPU-board 16-bit word
constexpr uint32_t kPhysical = 0xE0004000;
constexpr unsigned kControlBytes = 512;        // cleared at bring-up
constexpr const char* kMapName = "QuonDpr";

// Control words.
constexpr unsigned kState = 0;
constexpr unsigned kSetPoint = 1;
constexpr unsigned kSlpLimSetP = 2;
constexpr unsigned kControl = 3;
constexpr unsigned kStatus = 4;
constexpr unsigned kError = 5;
constexpr unsigned kError2 = 6;
constexpr unsigned kOutPwm = 7;
constexpr unsigned kActVoltQ15 = 8;
constexpr unsigned kActCurrent = 9;
constexpr unsigned kSlpAct = 10;
constexpr unsigned kSlopePeak = 11;
constexpr unsigned kSlopePeakB = 12;
constexpr unsigned kOverVoltAct = 13;
constexpr unsigned kUnderVoltAct = 14;
constexpr unsigned kCurBufferAct = 15;
constexpr unsigned kTrCurrAct = 18;
constexpr unsigned kUVoltWarnAct = 19;
constexpr unsigned kOverVoltCounter = 20;
constexpr unsigned kTotalOverVoltCnt = 21;
// Limits: four words each (value at 30 kV, at 90 kV, factor, offset), in
// the order of the DSP's interpolation set.
constexpr unsigned kOVolt30 = 72;     // 72..75
constexpr unsigned kUVolt30 = 76;     // 76..79
constexpr unsigned kCurBuf30 = 80;    // 80..83
constexpr unsigned kUVoltWarn = 84;
constexpr unsigned kCurLim30 = 85;    // 85..88
constexpr unsigned kTrfLim30 = 91;    // 91..94
constexpr unsigned kUnderCurr = 95;
// Regulator factors, IEEE singles, two words each, low word first.
constexpr unsigned kKp = 96;
constexpr unsigned kTi = 98;
constexpr unsigned kTd = 100;
constexpr unsigned kKpCurr = 102;
constexpr unsigned kTiCurr = 104;
constexpr unsigned kTdCurr = 106;
constexpr unsigned kOpenLoop = 108;
constexpr unsigned kMaxDutyCycle = 109;
constexpr unsigned kDisableLim = 110;
constexpr unsigned kCanDebug = 111;
constexpr unsigned kIgnoreSlope = 112;
constexpr unsigned kTauFac = 115;
constexpr unsigned kRampStep = 116;
constexpr unsigned kPit0 = 118;
constexpr unsigned kPit2 = 119;
constexpr unsigned kDprTest = 120;
constexpr unsigned kRtTrig = 123;
constexpr unsigned kRtIndex = 124;
constexpr unsigned kParamWrite = 125;   // 1 while the CPU writes parameters
constexpr unsigned kAlive = 126;        // set by the DSP, cleared by the CPU
constexpr unsigned kErrorAck = 128;
constexpr unsigned kError2Ack = 129;
constexpr unsigned kAdc = 256;          // ADC readings from here
constexpr unsigned kAdcCount = 16;
constexpr unsigned kRtBuffer = 6144;    // real-time log
constexpr unsigned kRtWords = 2048;

// Control word bits.
constexpr uint16_t kCtlBoost = 1u << 15;
constexpr uint16_t kCtlResetPeakValues = 1u << 14;
constexpr uint16_t kCtlAckError = 1u << 13;
constexpr uint16_t kCtlInitParDone = 1u << 12;
constexpr uint16_t kCtlFlashLeds = 1u << 11;
// Status word bits.
constexpr uint16_t kStHVEnabled = 1u << 15;
constexpr uint16_t kStCurrentBuffering = 1u << 14;
constexpr uint16_t kStRamping = 1u << 13;
constexpr uint16_t kStErrorShutdown = 1u << 12;
// Error word bits.
constexpr uint16_t kErrCurrentLimInt = 1u << 15;
constexpr uint16_t kErrSlpLimitInt = 1u << 14;
constexpr uint16_t kErrLow24Vel = 1u << 13;
constexpr uint16_t kErrLow24Vpow = 1u << 12;
constexpr uint16_t kErrLowNeg15V = 1u << 11;
constexpr uint16_t kErrLowPos15V = 1u << 10;
constexpr uint16_t kErrAninTooHi = 1u << 9;
constexpr uint16_t kErrOverVoltage = 1u << 8;
constexpr uint16_t kErrUnderVoltage = 1u << 7;
constexpr uint16_t kErrUnderVoltageWarn = 1u << 6;
constexpr uint16_t kErrTrafoLimInt = 1u << 5;
constexpr uint16_t kErrT1T2Dev = 1u << 4;
// Error2 word bits.
constexpr uint16_t kErr2HVConnBroken = 1u << 15;
constexpr uint16_t kErr2HiCurrSparkOver = 1u << 14;
constexpr uint16_t kErr2Watchdog = 1u << 13;
constexpr uint16_t kErr2UnderCurr = 1u << 12;

// The DSP's states (word 0), 0 .. 10.
constexpr unsigned kStateCount = 11;
constexpr const char* kStateNames[kStateCount] = {
    "undef", "GateDriverRamping", "Init", "Check24Volt", "Ready", "ClosedLoop",
    "ErrorState", "ErrorRecovery", "LedTest", "IgnoreLimits", "CascadeTest"};
// The name of a state word, "unknown" beyond the table.
inline const char* StateName(unsigned s) { return s < kStateCount ? kStateNames[s] : "unknown"; }
// A booted DSP shows a state 1 .. 10.
inline bool StateAlive(uint16_t s) { return s >= 1 && s < kStateCount; }

// The ADC inputs in the order the shell lists them: name, RAM word, gain.
struct AdcInput {
  const char* name;
  unsigned word;
  double gain;
};
constexpr AdcInput kAdcInputs[kAdcCount] = {
    {"CurrentDC", 256, 5},      {"CurrentTR1", 257, 5},      {"CurrentTR2", 258, 5},
    {"CurrentOut", 259, 6},     {"VoltageOut", 260, 4},      {"CurrLevInt", 261, 1},
    {"CurrentTR3", 262, 5},     {"noname1", 263, 1},         {"17V", 266, 6},
    {"3_3V", 265, 2},           {"Neg17V", 264, -6},         {"24VElectronic", 267, 12},
    {"24VPower", 268, 12},      {"supply_1_8V", 269, 1},     {"supply_17V_gate", 270, 6},
    {"noname2", 271, 1}};
// The cascade reading of the board: ADC word 259 (CurrentOut).
constexpr unsigned kCascadeAdc = 259;
// A raw ADC reading from its word (12 bits, left-aligned).
constexpr unsigned AdcRaw(uint16_t w) { return w >> 4; }

// Layout checks: the control words fit the cleared block, the ADC and the
// real-time log lie after it.
static_assert(kError2Ack * 2 < kControlBytes);
static_assert(kAdc * 2 >= kControlBytes);
static_assert(kRtBuffer >= kAdc + kAdcCount);

}  // namespace quondpr
