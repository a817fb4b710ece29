// Named codes of the DeviceNet objects: CIP general status codes, service
// codes and class ids, used by the objects and their tests alike.
#pragma once

#include <cstdint>

namespace dn {

// CIP general status of a service (ASC::DeviceNetResult).
enum Status : uint8_t {
  kSuccess = 0x00,
  kResourceUnavailable = 0x02,
  kServiceNotSupported = 0x08,
  kInvalidAttributeValue = 0x09,
  kAlreadyInState = 0x0B,
  kObjectStateConflict = 0x0C,
  kAttributeNotSettable = 0x0E,
  kPrivilegeViolation = 0x0F,
  kDeviceStateConflict = 0x10,
  kReplyDataTooLarge = 0x11,
  kNotEnoughData = 0x13,
  kAttributeNotSupported = 0x14,
  kTooMuchData = 0x15,
  kObjectDoesNotExist = 0x16,
  kVendorSpecific = 0x1F,
  kInvalidParameter = 0x20,
};

// The additional status byte when there is none.
constexpr uint8_t kNoAdditional = 0xFF;

// Service codes.
enum Service : uint8_t {
  kGetAttributesAll = 0x01,
  kSetAttributesAll = 0x02,
  kReset = 0x05,
  kStart = 0x06,
  kStop = 0x07,
  kCreate = 0x08,
  kDelete = 0x09,
  kApplyAttributes = 0x0D,
  kGetAttributeSingle = 0x0E,
  kSetAttributeSingle = 0x10,
  kFindNextObjectInstance = 0x11,
  kRestore = 0x15,
  kSave = 0x16,
};

// Bit 7 of a response's service byte; the service byte of an error response.
constexpr uint8_t kResponseBit = 0x80;
constexpr uint8_t kErrorResponse = 0x94;

// Class ids.
enum ClassId : uint16_t {
  kIdentityClass = 0x01,
  kMessageRouterClass = 0x02,
  kDeviceNetClass = 0x03,
  kConnectionClass = 0x05,
  kAckHandlerClass = 0x2B,
};

// Services and the allocation attribute (allocation choice, master's MAC
// id) of the DeviceNet object: the predefined master/slave connection set.
constexpr uint8_t kAllocateService = 0x4B;
constexpr uint8_t kReleaseService = 0x4C;
constexpr uint8_t kAttrAllocation = 5;

// Attributes of an instance of the Connection class, for its server and
// for the clients that set up connections in other nodes.
enum ConnectionAttr : uint8_t {
  kAttrState = 1,
  kAttrType = 2,
  kAttrTrigger = 3,
  kAttrProducedId = 4,
  kAttrConsumedId = 5,
  kAttrCommChar = 6,
  kAttrProducedSize = 7,
  kAttrConsumedSize = 8,
  kAttrPacketRate = 9,
  kAttrWatchdogAction = 12,
  kAttrProducedPathLength = 13,
  kAttrProducedPath = 14,
  kAttrConsumedPathLength = 15,
  kAttrConsumedPath = 16,
  kAttrInhibit = 17,
};

}  // namespace dn
