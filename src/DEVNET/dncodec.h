// Data codec of the DeviceNet objects: a bounded reader of request data and
// a bounded writer of reply data, every integer little-endian, byte by byte
// (the same bytes on every host).
//
// Pure functions over caller's buffers; any thread, no locks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "DEVNET/dncodes.h"

class dstr;

// An international string of one entry ("eng", character set 4).
struct string_i {
  std::string text;
};

// Reads request data. The first error puts the decoder into its error state
// with that code; later errors do not replace it, and every read in the
// error state gives 0 or the empty string.
class DataDecoder {
 public:
  DataDecoder(uint8_t const* data, uint16_t size) : data(data), size(size) {}

  uint8_t pop_byte();
  uint16_t pop_word();
  uint32_t pop_dword();
  // A length (1 byte in the short form, 2 bytes otherwise) and that many
  // characters. A length beyond the data gives dn::kInvalidParameter, a
  // length of 128 or more dn::kVendorSpecific.
  std::string pop_string(bool shortForm);
  // Skips a string of type 0xD5 (16-bit characters) or 0xD9 (a width and a
  // count word); other types and strings beyond the data give
  // dn::kInvalidParameter.
  void eat_stringn(uint8_t type);
  // An international string: the text of its first entry in character set
  // 4 (empty when there is none). Reading stops at the first error.
  std::string pop_string_i();

  // The stored error; else dn::kTooMuchData when bytes are left; else 0.
  uint8_t get_error() const;
  uint16_t bytes_left() const { return failed ? 0 : static_cast<uint16_t>(size - position); }
  bool Failed() const { return failed; }

  // Puts the decoder into the error state with code unless it is in it.
  void set_error(uint8_t code);

 private:
  // The next n bytes, or null (error dn::kNotEnoughData) when fewer are left.
  uint8_t const* Take(uint16_t n, uint8_t errorCode = dn::kNotEnoughData);

  uint8_t const* data;
  uint16_t size;
  uint16_t position = 0;
  bool failed = false;
  uint8_t error = 0;
};

// Writes reply data into the caller's buffer. The capacity is the caller's
// length word on entry; the word then counts the bytes written, and 65535 in
// it marks an overflow (nothing more is written after one).
class DataEncoder {
 public:
  static constexpr uint16_t kOverflow = 65535;
  // The most characters a short string carries: its length byte is the
  // character count, so a longer text is cut here.
  static constexpr uint16_t kShortStringMax = 255;

  DataEncoder(uint8_t* buffer, uint16_t* length) : buffer(buffer), capacity(*length), length(length) {
    *length = 0;
  }

  void append(void const* data, uint16_t n);
  DataEncoder& operator+=(uint8_t v);
  DataEncoder& operator+=(int16_t v);
  DataEncoder& operator+=(uint16_t v);
  DataEncoder& operator+=(uint32_t v);
  // A short string: a length byte, then the characters (at most 255).
  DataEncoder& operator+=(std::string_view s);
  DataEncoder& operator+=(char const* s) { return *this += std::string_view(s ? s : ""); }
  DataEncoder& operator+=(dstr const& s);
  // Empty: the byte 0; else one entry: count 1, "eng", type 0xDA,
  // character set 4, then the text as a short string.
  DataEncoder& operator+=(string_i const& s);

  bool Overflow() const { return *length == kOverflow; }
  // dn::kReplyDataTooLarge after an overflow, else 0.
  operator uint8_t() const { return Overflow() ? dn::kReplyDataTooLarge : dn::kSuccess; }

 private:
  uint8_t* buffer;
  uint16_t capacity;
  uint16_t* length;
};
