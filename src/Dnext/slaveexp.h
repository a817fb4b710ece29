// What the managers of DeviceNet slaves polled by this node (remote I/O
// nodes, servo drives) ask of a slave over an explicit connection: single
// attributes and the close of the client, with the rate and the initial
// communication state they open it with.
// Any thread that owns the client may call these; they wait for the reply.
#pragma once

#include <cstdint>

#include "DEVNET/expclient.h"

namespace slaveexp {

constexpr uint16_t kIdentityClass = 1;
constexpr uint16_t kExplicitRate = 2500;  // ms, the explicit connection's expected packet rate
constexpr uint8_t kInitialComm = 0x0F;

// Closes the client when it is open.
void CloseClient(EXP_CONNECTION_CLIENT& c);
// One Get_Attribute_Single into reply (cap bytes); the data length, -1 on failure.
int GetAttr(EXP_CONNECTION_CLIENT& c, uint16_t cls, uint16_t inst, uint8_t attr, uint8_t* reply, uint16_t cap);
// A 16-bit little-endian attribute; false when it failed or came shorter.
bool GetAttr16(EXP_CONNECTION_CLIENT& c, uint16_t cls, uint16_t inst, uint8_t attr, uint16_t* value);

}  // namespace slaveexp
