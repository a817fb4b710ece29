// UltraDrive servo drives on DeviceNet: the I/O data of a drive and the rules
// over it, as pure functions and plain values (no locks, no I/O).
//
// Poll command (this node to the drive, 8 bytes): 0, the control byte, the
// next feedback-request code (bit 7 set when bytes 3-7 carry a command), the
// command code, the command value (32 bits little-endian).
// Poll feedback (the drive to this node, 5 bytes): bit 7 of byte 0 the
// drive's acknowledge of the last command, bits 0-3 the feedback code, then
// the value (32 bits little-endian).
// Status (change of state, 4 bytes): byte 2 bit 7 motor on, byte 3 bit 1
// drive fault, byte 3 bit 6 brake released.
#pragma once

#include <cstddef>
#include <cstdint>

namespace udrv {

constexpr uint16_t kVendor = 1;
constexpr uint16_t kDeviceType = 115;
constexpr uint16_t kDriveClass = 0x6B;
constexpr uint16_t kParamClass = 0x0F;
constexpr uint8_t kMaxMac = 63;

constexpr unsigned kPollCommandSize = 8;
constexpr unsigned kFeedbackSize = 5;
constexpr unsigned kStatusSize = 4;
// Consumed attributes: the poll feedback and the status.
constexpr uint8_t kAttrFeedback = 7;
constexpr uint8_t kAttrStatus = 0;

// Feedback codes.
constexpr uint8_t kFbkPosition = 1;
constexpr uint8_t kFbkTorque = 3;
constexpr uint8_t kFbkErrorLow = 4;
constexpr uint8_t kFbkErrorHigh = 5;

// Command codes.
constexpr uint8_t kCmdBrake = 0x25;
constexpr uint8_t kCmdTorqueLimit = 0x28;
constexpr uint8_t kCmdVelocity = 0x41;
constexpr uint8_t kCmdTorque = 0x4C;

// Control byte bits; handshake byte bits: a command outstanding, the
// drive's acknowledge seen for it, the acknowledge bit of the last feedback.
constexpr uint8_t kCtrlMotorOn = 0x80;
constexpr uint8_t kCtrlFault = 0x40;
constexpr uint8_t kHsOutstanding = 0x01;
constexpr uint8_t kHsAcked = 0x02;
constexpr uint8_t kHsAck = 0x80;

// A ring of fixed capacity.
template <class T, unsigned N>
class FifoQueue {
 public:
  // False (nothing taken) when full.
  bool Append(T const& v) {
    if (unread == N) return false;
    storage[writeIdx] = v;
    writeIdx = (writeIdx + 1) % N;
    ++unread;
    return true;
  }
  bool Empty() const { return unread == 0; }
  unsigned Unread() const { return unread; }
  // The oldest entry; the caller checks Empty() first.
  T GetNext() {
    T const v = storage[readIdx];
    if (unread > 0) {
      readIdx = (readIdx + 1) % N;
      --unread;
    }
    return v;
  }
  static constexpr unsigned Capacity() { return N; }

 private:
  unsigned writeIdx = 0, readIdx = 0, unread = 0;
  T storage[N] = {};
};

struct Command {
  uint8_t code = 0;
  uint32_t value = 0;
};

// What the poll command is made of: guarded by the drive's mutex.
struct PollState {
  uint8_t control = 0;
  uint8_t handshake = 0;
  FifoQueue<uint8_t, 8> feedback;
  FifoQueue<Command, 6> commands;
};

// Builds the next poll command into out (8 bytes) and takes what it carries
// from the queues. False when nothing was taken (no feedback request and no
// step of the command handshake): nothing is to be sent.
bool ProducePoll(PollState& s, uint8_t* out);

// Takes the acknowledge bit of a poll feedback. An acknowledge read while a
// command is outstanding completes that command even when the next
// feedback, the answer to a poll that left before this one was read, shows
// the bit dropped again (the drive drops it at the first poll without a
// command): the outstanding mark is cleared at the next poll all the same.
void TakeAck(PollState& s, bool ack);

struct Feedback {
  bool valid = false;
  bool ack = false;
  uint8_t code = 0;
  uint32_t value = 0;
};
// A poll feedback of length bytes; not valid unless it is 5 bytes long.
Feedback DecodeFeedback(uint8_t const* data, size_t length);

// The speed in rpm from two position counts one monitor period apart,
// averaged with the previous speed. The difference is taken modulo 2^32, so
// the counter may wrap.
double FeedbackVelocity(int32_t counts, int32_t lastCounts, int direction, double countsPerRev, double gear,
                        int32_t monitorMs, double previous);

// The command value of a velocity in rpm: counts per second.
int32_t VelocityCommand(double rpm, double countsPerRev, double gear, int direction);
// The command value of a torque (scale per Nm, with the direction sign).
int32_t TorqueCommand(double nm, double scale, int direction);

// The number of the lowest set bit plus 1; 0 when no bit is set.
int LastDriveErr(uint64_t errors);
// The fault text of a LastDriveErr value (1 and up); "unknown!" beyond the
// table and for 0.
const char* FaultText(int lastDriveErr);

// The drive's version "major.minor.build" (at least two numbers) as major x
// 10000 + minor x 100 + build; 0 when the text is not one.
uint32_t ParseVersion(const char* text);

// A drive's device name: "can<port>/" (which may be left out only on port 1),
// "mac<id>/" with id 0..63 and "UltraDrive" (words ignoring case). False for
// any other name, another port or a MAC id out of range.
bool ParseName(const char* name, uint16_t port, uint8_t* mac);
// The canonical name of the drive: "mac<id>/UltraDrive" on port 1,
// "can<port>/mac<id>/UltraDrive" on another.
void FormatName(char* out, size_t n, uint16_t port, uint8_t mac);

}  // namespace udrv
