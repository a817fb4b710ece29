// Names of the devices of remote I/O nodes and what the nodes read back as
// text: pure helpers, no I/O.
//
// A device name of a remote I/O node: "can<network>/" (optional on network 1),
// "mac<id>/" with id 0..63, then one of the device words "DoPort", "DiPort",
// "Digout", "Digin", "Anout", "Anin" followed by the rest of the name. A
// network number or MAC id outside its range, or a name of another network,
// is not a node's name.
#pragma once

#include <cstdint>

namespace zov {

constexpr uint8_t kMaxMac = 63;
// Longest product name kept (the rest of a longer one is cut).
constexpr unsigned kProductNameMax = 31;

struct NodeName {
  uint16_t network = 0;
  uint8_t mac = 0;
  // The name's part after "mac<id>/".
  const char* device = nullptr;
};

// True when name names a device of a remote I/O node on network (the words
// compared ignoring case).
bool ParseNodeName(const char* name, uint16_t network, NodeName* out);

// The product name of an Identity short string (a length byte, then the
// characters) of length bytes: at most kProductNameMax characters, and no
// more than the data holds; control characters become '?'. out holds
// kProductNameMax + 1 bytes. False (out untouched) when there is no length
// byte.
bool ProductName(uint8_t const* data, uint16_t length, char* out);

}  // namespace zov
