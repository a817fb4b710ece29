// Data codec of the DeviceNet objects.
#include "DEVNET/dncodec.h"

#include <cctype>
#include <cstring>

#include "lib/core/lang/byteorder.h"
#include "lib/core/lang/dstr.h"

namespace {

// Data types of the character strings inside an international string.
constexpr uint8_t kTypeString = 0xD0;        // 16-bit length
// pop_string_i keeps an entry's text only when its character-set word equals kCharSetLatin1, while
// entries of types D5 and D9 are skipped by eat_stringn rather than decoded.
constexpr uint8_t kTypeString2 = 0xD5;       // 16-bit characters
constexpr uint8_t kTypeStringN = 0xD9;       // width and count words
constexpr uint8_t kTypeShortString = 0xDA;   // 8-bit length
constexpr uint16_t kCharSetLatin1 = 4;
// Strings of 128 characters or more are refused.
constexpr uint16_t kStringLimit = 128;

}  // namespace

// ---------------------------------------------------------------- DataDecoder

void DataDecoder::set_error(uint8_t code) {
  // Only the first error is kept, so a later failure leaves error unchanged and the decoder keeps
  // reporting the original cause.
  if (failed) return;
  failed = true;
  error = code;
}

uint8_t const* DataDecoder::Take(uint16_t n, uint8_t errorCode) {
  if (failed) return nullptr;
  // position only ever advances by amounts checked here or in eat_stringn, so size - position
  // cannot wrap; with size 5, position 3 and n 4, only 2 bytes remain and errorCode is stored.
  if (size - position < n) {
    set_error(errorCode);
    return nullptr;
  }
  uint8_t const* p = data + position;
  // position moves only after the check passes, so a failed Take leaves it where it was.
  position = static_cast<uint16_t>(position + n);
  return p;
}

uint8_t DataDecoder::pop_byte() {
  uint8_t const* p = Take(1);
  return p ? p[0] : 0;
}

uint16_t DataDecoder::pop_word() {
  uint8_t const* p = Take(2);
  return p ? get_le16(p) : 0;
}

uint32_t DataDecoder::pop_dword() {
  uint8_t const* p = Take(4);
  return p ? get_le32(p) : 0;
}

std::string DataDecoder::pop_string(bool shortForm) {
  uint16_t const n = shortForm ? pop_byte() : pop_word();
  if (failed) return std::string();
  // A length beyond the remaining data fails here before the limit is checked: a length of 200
  // with 10 bytes left reports kInvalidParameter, not kVendorSpecific.
  uint8_t const* p = Take(n, dn::kInvalidParameter);
  if (p == nullptr) return std::string();
  // The limit is tested after the bytes are consumed, so a 128-character string that is fully
  // present still sets kVendorSpecific.
  if (n >= kStringLimit) {
    set_error(dn::kVendorSpecific);
    return std::string();
  }
  return std::string(reinterpret_cast<char const*>(p), n);
}

void DataDecoder::eat_stringn(uint8_t type) {
  uint32_t bytes = 0;
  if (type == kTypeString2) {
    // A count of 5 skips 10 bytes; the 32-bit arithmetic keeps width times count, at most 65535
    // squared, from wrapping.
    bytes = 2u * pop_word();
  } else if (type == kTypeStringN) {
    uint32_t const width = pop_word();
    bytes = width * pop_word();
  } else {
    set_error(dn::kInvalidParameter);
    return;
  }
  // A missing count word has already stored kNotEnoughData, so no size check follows.
  if (failed) return;
  if (bytes > static_cast<uint32_t>(size - position)) {
    set_error(dn::kInvalidParameter);
    return;
  }
  // Here bytes is at most size - position, so the sum fits in 16 bits.
  position = static_cast<uint16_t>(position + bytes);
}

std::string DataDecoder::pop_string_i() {
  // A count of 0 gives the empty string with no error.
  uint8_t const count = pop_byte();
  std::string found;
  bool have = false;
  for (uint8_t i = 0; i < count && !failed; ++i) {
    uint8_t const* lang = Take(3);
    if (lang == nullptr) break;
    // A language byte that is not alphanumeric sets the error, but the type and character set are
    // still read (as 0), and the failed check after them ends the loop.
    for (int k = 0; k < 3; ++k)
      if (!std::isalnum(lang[k])) set_error(dn::kInvalidParameter);
    uint8_t const type = pop_byte();
    uint16_t const charSet = pop_word();
    if (failed) break;
    std::string text;
    if (type == kTypeShortString) {
      text = pop_string(true);
    } else if (type == kTypeString) {
      text = pop_string(false);
    } else {
      eat_stringn(type);
      // continue skips the Latin-1 test, so these entries never supply the text, even in character
      // set 4.
      continue;
    }
    // The first good Latin-1 entry wins: entries in character sets 1 then 4 give the second
    // entry's text, yet a later error still empties the result.
    if (!failed && !have && charSet == kCharSetLatin1) {
      found = text;
      have = true;
    }
  }
  return failed ? std::string() : found;
}

uint8_t DataDecoder::get_error() const {
  if (failed) return error;
  // With no error, leftover bytes mean too much data: 6 bytes read as one dword leave 2 and give
  // kTooMuchData.
  return position < size ? dn::kTooMuchData : dn::kSuccess;
}

// ---------------------------------------------------------------- DataEncoder

void DataEncoder::append(void const* src, uint16_t n) {
  if (Overflow()) return;
  // 65535 is the overflow mark, so that many bytes never fit.
  uint32_t const end = uint32_t{*length} + n;
  // No partial write happens: with capacity 100, 98 bytes written and a 4-byte append, the mark is
  // set and neither byte of the remaining room is used.
  if (end > capacity || end >= kOverflow) {
    *length = kOverflow;
    return;
  }
  // The guard means a null source with n 0 is never passed to memcpy.
  if (n > 0) std::memcpy(buffer + *length, src, n);
  *length = static_cast<uint16_t>(end);
}

DataEncoder& DataEncoder::operator+=(uint8_t v) {
  append(&v, 1);
  return *this;
}

// The value goes out as its two's-complement bit pattern, so -2 is written as FE FF.
DataEncoder& DataEncoder::operator+=(int16_t v) { return *this += static_cast<uint16_t>(v); }

DataEncoder& DataEncoder::operator+=(uint16_t v) {
  uint8_t b[2];
  put_le16(b, v);
  append(b, 2);
  return *this;
}

DataEncoder& DataEncoder::operator+=(uint32_t v) {
  uint8_t b[4];
  put_le32(b, v);
  append(b, 4);
  return *this;
}

DataEncoder& DataEncoder::operator+=(std::string_view s) {
  // The length byte is the number of characters that follow: a longer text
  // is cut at 255 characters rather than sent with a length that wraps.
  uint8_t const n = static_cast<uint8_t>(s.size() > kShortStringMax ? kShortStringMax : s.size());
  *this += n;
  // When the length byte already overflowed, append returns at once, so no characters follow a
  // missing length.
  append(s.data(), n);
  return *this;
}

// Through char const*, the length is found up to the first null character.
DataEncoder& DataEncoder::operator+=(dstr const& s) { return *this += s.c_str(); }

DataEncoder& DataEncoder::operator+=(string_i const& s) {
  // An empty text is the single byte 0; the text "ab" gives 10 bytes: 1, "eng", DA, 04 00, 02,
  // 'a', 'b'.
  if (s.text.empty()) return *this += uint8_t{0};
  *this += uint8_t{1};
  append("eng", 3);
  *this += kTypeShortString;
  *this += kCharSetLatin1;
  return *this += std::string_view(s.text);
}
