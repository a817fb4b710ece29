// The CAN identifiers of DeviceNet: the fixed ones, and the connection ids
// composed of message group, message id and MAC id.
//
// Pure functions; any thread, no locks.
#pragma once

#include <cstdint>

// Fixed identifiers and their message ids.
namespace dnid {
constexpr uint16_t kUnconnectedRequest = 0x780;    // + source MAC (group 3 message 6)
constexpr uint16_t kUnconnectedResponse = 0x740;   // + responder MAC (group 3 message 5)
constexpr uint16_t kGroup2OnlyRequest = 0x406;     // + 8 x destination MAC (group 2 message 6)
constexpr uint16_t kPredefinedResponse = 0x403;    // + 8 x responder MAC (group 2 message 3)
constexpr uint16_t kPredefinedRequest = 0x404;     // + 8 x destination MAC (group 2 message 4)
constexpr uint16_t kDuplicateMacCheck = 0x407;     // + 8 x MAC (group 2 message 7)
constexpr uint8_t kOpenService = 0x4B;
constexpr uint8_t kCloseService = 0x4C;
constexpr uint8_t kMacMask = 0x3F;
constexpr uint8_t kMaxMac = 63;

// Message ids per group 1 .. 3.
inline constexpr uint8_t kGroupMessages[4] = {0, 16, 6, 5};
// Whether group 1 .. 3 has the message id.
constexpr bool ValidMessage(uint8_t group, uint8_t message) {
  return group >= 1 && group <= 3 && message < kGroupMessages[group];
}
}  // namespace dnid

// The CAN id of (group 1 .. 3, message id, MAC); an invalid combination is a
// program fault.
uint16_t compose_connection_id(uint8_t group, uint8_t message, uint8_t mac);
// Group, message id and the MAC ids the id carries (255 where it carries
// none: group 2 carries the source MAC for messages 0, 1 and 3 and the
// destination MAC for the others). False for 0x7EF and above.
bool decompose_connection_id(uint16_t id, uint8_t* group, uint8_t* message, uint8_t* source,
                             uint8_t* destination);
