/*
 * Thin blocking wrappers over a slave's explicit client. GetAttr sends one Get_Attribute_Single
 * and returns the reply length, GetAttr16 reads a little-endian word through it, and CloseClient
 * closes only a client that is open.
 */
#include "Dnext/slaveexp.h"

#include "DEVNET/dncodec.h"

namespace slaveexp {

void CloseClient(EXP_CONNECTION_CLIENT& c) {
  uint8_t g = 0, a = 0;
  if (c.IsOpen()) c.Close(&g, &a);
}

int GetAttr(EXP_CONNECTION_CLIENT& c, uint16_t cls, uint16_t inst, uint8_t attr, uint8_t* reply, uint16_t cap) {
  uint8_t g = 0, a = 0;
  // len goes in as the buffer capacity and comes back as the length of the reply.
  uint16_t len = cap;
  if (c.transmit_exp(dn::kGetAttributeSingle, cls, inst, &attr, 1, reply, &len, &g, &a) != 0) return -1;
  return len;
}

bool GetAttr16(EXP_CONNECTION_CLIENT& c, uint16_t cls, uint16_t inst, uint8_t attr, uint16_t* value) {
  uint8_t reply[4];
  if (GetAttr(c, cls, inst, attr, reply, sizeof reply) < 2) return false;
  *value = static_cast<uint16_t>(reply[0] | (reply[1] << 8));
  return true;
}

}  // namespace slaveexp
