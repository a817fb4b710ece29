// Reassembly of connection messages and the fragment byte of sent frames.
#include "DEVNET/connxfer.h"

#include <cstring>

namespace connxfer {

// Gives the log text of a reassembly error; kNone falls to the default and reads "none".
char const* DefragErrorName(DefragError e) {
  switch (e) {
    case DefragError::kInsane:
      return "insane data";
    case DefragError::kSequence:
      return "sequence error";
    case DefragError::kOverflow:
      return "overflow";
    case DefragError::kDoubled:
      return "doubled msg";
    default:
      return "none";
  }
}

namespace {

// A step that reports only an error: not complete, no acknowledge to send, none received.
DefragStep Error(DefragError e, bool log) {
  DefragStep s;
  s.error = e;
  s.logError = log;
  return s;
}

// Caps the consumed size at the buffer, so a consumed size of 300 still allows only 256 bytes.
uint16_t Limit(uint16_t consumedSize) { return consumedSize < kBufferSize ? consumedSize : kBufferSize; }

}  // namespace

// A message that one frame carries whole; an empty one completes only when
// emptyCompletes.
DefragStep FragmentAssembler::Whole(uint8_t const* data, uint8_t n, uint16_t limit, bool emptyCompletes) {
  // Resetting length on overflow keeps a later fragment from building on a message that was
  // rejected.
  if (n > limit) {
    length = 0;
    return Error(DefragError::kOverflow, true);
  }
  std::memcpy(buffer, data, n);
  length = n;
  DefragStep s;
  s.complete = emptyCompletes || n > 0;
  return s;
}

DefragStep FragmentAssembler::Explicit(uint8_t const* frame, uint8_t n, uint16_t consumedSize, bool quiet) {
  // A frame too short to hold a header and one byte is ignored, with no error.
  if (n < 2) return {};
  if (n > 8) n = 8;
  uint16_t const limit = Limit(consumedSize);
  if ((frame[0] & kFragmentedBit) == 0) {
    return Whole(frame + 1, static_cast<uint8_t>(n - 1), limit, false);
  }
  // A fragmented frame of header and fragment byte alone is insane; an acknowledge is exactly
  // three bytes.
  if (n < 3) return Error(DefragError::kInsane, true);
  uint8_t const type = frame[1] >> 6;
  if (type == kAck) {
    DefragStep s;
    // An acknowledge of any other length is dropped silently.
    if (n == 3) {
      s.gotAck = true;
      s.gotAckCount = frame[1] & 0x3F;
      s.gotAckStatus = frame[2];
    }
    return s;
  }
  return Fragmented(frame[1], frame + 2, static_cast<uint8_t>(n - 2), limit, true, quiet);
}

DefragStep FragmentAssembler::Io(uint8_t const* frame, uint8_t n, uint16_t consumedSize, bool quiet) {
  if (n > 8) n = 8;
  uint16_t const limit = Limit(consumedSize);
  // A connection of up to 8 consumed bytes has no fragment byte: the whole frame is the message,
  // and an empty one still completes.
  if (consumedSize <= 8) {
    return Whole(frame, n, limit, true);
  }
  if (n < 1) return Error(DefragError::kInsane, true);
  if (frame[0] == kOnlyFragment) {
    return Whole(frame + 1, static_cast<uint8_t>(n - 1), limit, true);
  }
  if ((frame[0] >> 6) == kAck) return Error(DefragError::kInsane, true);
  return Fragmented(frame[0], frame + 1, static_cast<uint8_t>(n - 1), limit, false, quiet);
}

DefragStep FragmentAssembler::Fragmented(uint8_t fragment, uint8_t const* data, uint8_t n, uint16_t limit,
                                         bool expl, bool quiet) {
  uint8_t const type = fragment >> 6;
  uint8_t const count = fragment & 0x3F;
  // A first fragment must have count 0 and count 0 must be a first fragment; for example, 0x40
  // (middle, count 0) is insane.
  if ((type == kFirst) != (count == 0)) return Error(DefragError::kInsane, true);
  uint16_t const chunk = expl ? kExplicitChunk : kIoChunk;
  // The byte offset this fragment must start at; explicit count 2 gives 12.
  uint16_t const position = static_cast<uint16_t>(count * chunk);
  DefragStep s;
  if (type == kFirst) length = 0;
  if (position != length) {
    // A repeat of the fragment just appended: with length 12, explicit count 1 (position 6) is
    // rewound to 6, copied again and acknowledged again. An I/O repeat must also be a full chunk
    // with equal bytes.
    bool const repeat = type == kMiddle && position + chunk == length &&
                        (expl || (n == chunk && std::memcmp(buffer + position, data, n) == 0));
    if (repeat) {
      // The sender did not see our acknowledge and sent it again.
      s.error = DefragError::kDoubled;
      s.logError = true;
      length = position;
    } else {
      bool const log = !quiet && (expl || type != kLast);
      length = 0;
      return Error(DefragError::kSequence, log);
    }
  }
  // Each accepted explicit fragment is acknowledged, an overflowing one with status 1.
  if (expl) {
    s.sendAck = true;
    s.ackByte = static_cast<uint8_t>(0xC0 | count);
  }
  if (length + n > limit) {
    length = 0;
    s.error = DefragError::kOverflow;
    s.logError = true;
    s.ackStatus = 1;
    return s;
  }
  std::memcpy(buffer + length, data, n);
  length = static_cast<uint16_t>(length + n);
  // Only a last fragment that leaves a nonempty buffer completes the message.
  if (type == kLast) s.complete = length > 0;
  return s;
}

// For 20 bytes in chunks of 6: 0x00, then 0x41, 0x42, and 0x83 for the last two bytes; a message
// that fits one chunk gets 0x3F. The count wraps after 63.
uint8_t NextFragmentByte(uint16_t total, uint16_t sent, uint8_t previousCount, uint8_t chunk, bool* last) {
  uint16_t const left = static_cast<uint16_t>(total - sent);
  *last = left <= chunk;
  if (sent == 0) return *last ? kOnlyFragment : 0x00;
  uint8_t const count = static_cast<uint8_t>((previousCount + 1) & 0x3F);
  return static_cast<uint8_t>((*last ? kLast << 6 : kMiddle << 6) | count);
}

}  // namespace connxfer
