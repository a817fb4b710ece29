// Frames of the Kolv pressure-regulation unit's own CAN protocol on the
// second controller: identifiers, the command table, the value scales and
// the pure steps over single frames (reply matching, what a received frame
// is, the set-value frame). No locks, no I/O.
//
// All 16-bit values are little-endian signed words. Pressures travel in
// mbar and are shown in bar (metric) or psi (US units); temperatures in
// 1/10 degree Celsius, voltages in 1/100 V.
#pragma once

#include <cstddef>
#include <cstdint>

#include "CAN/can.h"

namespace kolv {

// Identifiers (decimal, as the unit's documentation gives them).
constexpr uint32_t kIdCommand = 593;      // to the unit, 2 to 8 bytes
constexpr uint32_t kIdReply = 594;        // command replies and the pressure report
constexpr uint32_t kIdConfig = 641;       // to the unit: interval, regulation mode
constexpr uint32_t kIdConfigReply = 642;
constexpr uint32_t kIdOtherReply = 626;   // treated as a reply
constexpr uint32_t kIdWatchdog = 611;     // empty frame
constexpr uint32_t kIdSetValues = 353;    // three raw pressures, 0xFFFF off
constexpr uint32_t kIdSensors = 112;      // PS1..PS3
constexpr uint32_t kIdDiffSensors = 114;  // DPS1, DPS2
constexpr uint32_t kIdIgnored = 118;
constexpr uint32_t kIdErrors = 128;       // 24 unit bits, 3 channel bytes
constexpr uint32_t kIdRegisters1 = 130;   // IFR, GSR, CEC, ESR
constexpr uint32_t kIdRegisters2 = 132;   // RCR, TCR, two reserved

// The nine identifiers the link receives.
constexpr uint32_t kReceiveIds[] = {kIdSensors, kIdDiffSensors, kIdIgnored, kIdErrors, kIdRegisters1,
                                    kIdRegisters2, kIdReply, kIdConfigReply, kIdOtherReply};

constexpr uint16_t kChannelOff = 0xFFFF;
constexpr unsigned kChannels = 3;
constexpr size_t kErrorAreaSize = 22;     // frame 128 data[2..7], then eight register words
constexpr uint32_t kReplyWaitMs = 100;
constexpr uint32_t kWatchdogMs = 100;
constexpr uint32_t kSetDelayMs = 2;
constexpr double kPsiFactor = 68.94757;   // mbar per psi

// One command: identifier, length and leading bytes.
struct Command {
  uint32_t id;
  uint8_t length;
  uint8_t data[8];
};

constexpr Command kReset{kIdCommand, 2, {0x20, 0x22}};
constexpr Command kInitialise{kIdCommand, 4, {0x20, 0x28, 0x03, 0x00}};
constexpr Command kPressureRequest{kIdCommand, 2, {0x20, 0x25}};
constexpr Command kReadVersion{kIdCommand, 2, {0x21, 0x00}};
constexpr Command kReadPilot{kIdCommand, 2, {0x20, 0x21}};
constexpr Command kReadTemperatures{kIdCommand, 2, {0x10, 0x04}};
constexpr Command kReadSupplies{kIdCommand, 2, {0x10, 0x09}};
constexpr Command kAckCanErrors{kIdCommand, 2, {0x23, 0x24}};

// Command builders whose bytes depend on a channel or a value.
CAN_MESSAGE Message(const Command& c);
CAN_MESSAGE ChannelInitStatus(unsigned channel);              // 0x10 0x0A ch
CAN_MESSAGE IntegrationMode(unsigned channel, unsigned mode);  // 0x30 0x00 ch mode
CAN_MESSAGE AckErrors(const uint8_t* sixErrorBytes);           // 0x21 0x24 + 6 bytes
CAN_MESSAGE IntervalFirst(uint32_t periodMs);                  // 641: 0 0 period 0
CAN_MESSAGE IntervalSecond(uint32_t periodMs);                 // 641: 3 0 400/period
CAN_MESSAGE RegulationMode(unsigned channel, bool deadEnd);    // 641: 1 0 ch deadEnd
CAN_MESSAGE Watchdog();
// The set-value frame of three raw words.
CAN_MESSAGE SetValues(const uint16_t (&raw)[kChannels]);

// A reply answers the request when its id is the request's + 1 and its
// first min(request length, reply length) bytes equal the request's.
bool IsReplyTo(const CAN_MESSAGE& request, const CAN_MESSAGE& reply);

// Little-endian signed word at data[at]; 0 when the frame is too short.
int16_t Word(const CAN_MESSAGE& m, unsigned at);

// What the link does with a frame it received.
enum class Frame : uint8_t { Sensors, DiffSensors, Errors, Registers1, Registers2, Pressure, Ignored, Reply, Bad };
// Frames of a fixed length with a shorter length are Bad; 594 beginning
// 0x20 0x25 is the pressure report (it needs 6 bytes).
Frame Classify(const CAN_MESSAGE& m);

// Scales. Raw pressures are mbar.
double PressureFromRaw(int16_t raw, bool metric);
// metric: v x 1000 saturated to a signed word; US: v x 68.94757 truncated,
// also saturated (a value beyond the word is no pressure the unit can take).
int16_t PressureToRaw(double v, bool metric);
// A bar value in the unit's unit (bar or psi).
double BarToUnit(double bar, bool metric);
double TemperatureFromRaw(int16_t raw, bool metric);
double VoltageFromRaw(int16_t raw);

// Text of unit error bit k (0..23), "undef" for the bits without one.
const char* UnitErrorText(unsigned bit);
// Index 0..23 of the lowest set unit error bit of the error area's first
// three bytes, or -1.
int LowestUnitError(const uint8_t* area);

}  // namespace kolv
