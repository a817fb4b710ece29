// The CAN identifiers of DeviceNet.
#include "DEVNET/dnids.h"

#include "lib/core/sys/zel_assert.h"

using dnid::kMacMask;
using dnid::kMaxMac;
using dnid::ValidMessage;

uint16_t compose_connection_id(uint8_t group, uint8_t message, uint8_t mac) {
  uint16_t connection_id = 0xFFFF;
  if (mac <= kMaxMac && ValidMessage(group, message)) {
    switch (group) {
      // The message id sits above the 6-bit MAC: message 2 with MAC 5 gives 133 (0x085).
      case 1: connection_id = static_cast<uint16_t>(message * 64 + mac); break;
      // MAC 5 with message 4 gives 0x400 + 40 + 4 = 0x42C.
      case 2: connection_id = static_cast<uint16_t>(0x400 + mac * 8 + message); break;
      case 3: connection_id = static_cast<uint16_t>(0x600 + message * 64 + mac); break;
      default: break;
    }
  }
  // An out-of-range MAC or message reaches the assert with 0xFFFF still set.
  Assert(connection_id != 0xFFFF);
  return connection_id;
}

bool decompose_connection_id(uint16_t id, uint8_t* group, uint8_t* message, uint8_t* source,
                             uint8_t* destination) {
  uint8_t g, m, src = 0xFF, dst = 0xFF;
  if (id <= 0x3FF) {
    g = 1;
    m = static_cast<uint8_t>(id >> 6);
    src = static_cast<uint8_t>(id & kMacMask);
  } else if (id <= 0x5FF) {
    g = 2;
    m = static_cast<uint8_t>(id & 7);
    uint8_t mac = static_cast<uint8_t>((id >> 3) & kMacMask);
    // The id 0x42C gives message 4 and MAC 5, reported as the destination.
    if (m == 0 || m == 1 || m == 3)
      src = mac;
    else
      dst = mac;
  } else if (id <= 0x7BF) {
    g = 3;
    m = static_cast<uint8_t>((id >> 6) & 7);
    src = static_cast<uint8_t>(id & kMacMask);
  } else if (id <= 0x7EE) {
    g = 4;
    m = static_cast<uint8_t>(id & 0x3F);
  } else {
    // On false none of the outputs is written.
    return false;
  }
  if (group) *group = g;
  if (message) *message = m;
  if (source) *source = src;
  if (destination) *destination = dst;
  return true;
}
