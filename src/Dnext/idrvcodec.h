// The drive link of the iDrive servo drives: raw CAN telegrams in the
// drive's group 2 identifiers, outside DeviceNet connections. Everything
// here is pure: frame building and decoding, the position bookkeeping, the
// drive names and the alarm texts, so they can be tested without a bus.
//
// Identifiers of a drive with MAC id m (0 .. 63), base = 0x400 + 8 x m:
//   base + 1  drive -> node  cyclic telegram, data[1] = code, data[2..] value
//   base + 3  node -> drive  position command: 16-bit position LE, 0 (3 bytes)
//   base + 4  drive -> node  parameter reply: 1 (read) or 2, parameter, value
//   base + 5  node -> drive  parameter read 0x01 p (2 bytes) or write
//                            0x02 p value LE (3, 4 or 6 bytes)
#pragma once

#include <cstddef>
#include <cstdint>

#include "CAN/can.h"

namespace idrv {

constexpr uint8_t kMaxMac = 63;
constexpr uint32_t kCountsPerRev = 2048;

constexpr uint32_t Base(uint8_t mac) { return 0x400u + 8u * (mac & kMaxMac); }
constexpr uint32_t TelegramId(uint8_t mac) { return Base(mac) + 1; }
constexpr uint32_t PositionId(uint8_t mac) { return Base(mac) + 3; }
constexpr uint32_t ReplyId(uint8_t mac) { return Base(mac) + 4; }
constexpr uint32_t RequestId(uint8_t mac) { return Base(mac) + 5; }

// Cyclic telegram codes.
constexpr uint8_t kTelPosition = 0x28;    // '(' 32-bit counter
constexpr uint8_t kTelSpeed = 0x29;       // ')' 16-bit signed rpm
constexpr uint8_t kTelTorque = 0x2A;      // '*' 16-bit signed raw torque
constexpr uint8_t kTelRawSpeed = 0x2E;    // '.' 16-bit signed raw speed
constexpr uint8_t kTelSpeed2 = 0x2F;      // '/' 16-bit signed rpm

// Request bytes.
constexpr uint8_t kRead = 0x01;
constexpr uint8_t kWrite = 0x02;

// Drive parameters this node uses.
enum Param : uint8_t {
  kParType = 2,
  kParFirmware = 3,
  kParMacId = 5,
  kParTelegram1 = 8,
  kParTelegram2 = 9,
  kParTelegram3 = 10,
  kParTelegramPeriod = 11,
  kParApply = 17,
  kParStatus = 20,
  kParAlarm = 22,
  kParControl = 30,
  kParServoType = 31,
  kParVelocity = 37,
  kParTorqueSet = 38,
  kParDirection = 72,
  kParPowerOffDelay = 143,
  kParBrakeOffDelay = 147,
  kPar148 = 148,
  kParForceBrake = 149,
  kParPeriod153 = 153,
  kParTemperature = 160,
  kParVoltage = 161,
  kParOverheat = 204,
  kParTorqueMax1 = 211,
  kParTorqueMax2 = 212,
  kParTorqueScale = 213,
};

// Firmware versions up to this one send no speed telegram: the speed is
// worked out from the counter.
constexpr uint32_t kOldFirmware = 310;

// What one cyclic telegram carried.
struct Telegram {
  enum Kind : uint8_t { Ignored, Position, Speed, RawSpeed, Torque } kind = Ignored;
  uint32_t count = 0;   // Position
  int16_t value = 0;    // Speed (rpm), RawSpeed, Torque
};
// A frame too short for its code is ignored like an unknown code.
Telegram DecodeTelegram(CAN_MESSAGE const& m);

// Speed in rpm of a raw speed telegram: raw x 10000 / 256 (toward zero) x
// 1/128. The drive reports the turning sense with the raw value's sign, in
// its own sense of rotation; a drive set to run the other way (direction
// flag clear) turns it round, so that a drive running forward reads
// positive when the flag is set and negative when clear, and a drive
// running backward reads the other sign.
double RawSpeedRpm(int16_t raw, bool direction);

// A parameter reply.
struct Reply {
  bool valid = false;   // a reply to a read or a write
  bool read = false;    // data[0] == 1
  uint8_t param = 0;
  uint8_t size = 0;     // 1, 2 or 4; 0 for any other length
  uint32_t value = 0;
};
Reply DecodeReply(CAN_MESSAGE const& m);

CAN_MESSAGE ReadRequest(uint8_t mac, uint8_t param);
// size 1, 2 or 4 (anything else is sent as 4).
CAN_MESSAGE WriteRequest(uint8_t mac, uint8_t param, uint32_t value, uint8_t size);
// The low 16 bits of rev x 2048 (saturated to 32 bits).
CAN_MESSAGE PositionCommand(uint8_t mac, double rev);

// True when a value fits a parameter of size bytes (1 or 2: below
// 2^(8 x size); 4: every 32-bit value).
bool ParamValueFits(uint32_t value, uint8_t size);

// The extended position count: two slots, each new counter value into the
// other, its high part carried by the signed difference to the previous raw
// count. Not thread-safe: the owner guards it.
class PositionBook {
 public:
  struct Slot {
    int64_t count = 0;    // extended count
    uint32_t raw = 0;     // last raw counter
    uint32_t time = 0;    // ms
  };
  // Takes a new counter value at time ms (the slots start at count 0).
  void Add(uint32_t raw, uint32_t timeMs);
  bool Valid() const { return started; }
  Slot const& Latest() const { return slots[current]; }
  Slot const& Previous() const { return slots[current ^ 1]; }
  // Revolutions now: count / 2048 + (now - its time) x rpm / 60000.
  double FinePosition(uint32_t nowMs, double rpm) const;
  // The speed of old firmware from the last two counts.
  double DerivedSpeed(double previousRpm, uint32_t periodMs) const;

 private:
  Slot slots[2];
  int current = 0;
  bool started = false;
};

// Parses a drive name of the manager of network: "can<network>/" (which
// may be left out on network 1), then "mac<id>/iDrive" exactly, the id
// 0 .. 63 in decimal digits. False for anything else.
bool ParseName(char const* name, uint16_t network, uint8_t* mac);
// The device name of a drive ("mac5/iDrive"; "can2/mac5/iDrive").
void FormatName(char* buf, size_t n, uint16_t network, uint8_t mac);

// The text of a drive alarm code.
char const* AlarmText(uint32_t code);

}  // namespace idrv
