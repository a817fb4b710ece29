// Big- and little-endian 16- and 32-bit values in byte buffers, for wire and
// register formats; independent of the host's byte order.
#pragma once

#include <cstdint>

// Big-endian puts the high byte first, so bytes 0x12 0x34 give 0x1234; p[0] is promoted to int
// before the shift.
inline uint16_t get_be16(uint8_t const* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint16_t get_le16(uint8_t const* p) { return static_cast<uint16_t>((p[1] << 8) | p[0]); }
// Each byte is widened to uint32_t before shifting, so a top byte of 0x80 or more reaches bit 31
// without passing through signed int.
inline uint32_t get_be32(uint8_t const* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint32_t get_le32(uint8_t const* p) {
  return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

inline void put_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
// Little-endian stores the low byte first: 0x1234 becomes 0x34, 0x12.
inline void put_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
// get_le32 reads back the written value.
inline void put_le32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
