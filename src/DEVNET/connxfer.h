// Reassembly of the messages that arrive on a connection, frame by frame,
// and the fragment byte of the frames a connection sends.
//
// Explicit frames: byte 0 the header (bit 7 fragmented, bit 6 transaction
// bit, bits 0-5 MAC id); a fragmented frame carries the fragment byte
// (bits 7-6 type: 0 first, 1 middle, 2 last, 3 acknowledge; bits 5-0 the
// count) and up to 6 data bytes; every accepted fragment is acknowledged.
// I/O frames of a connection whose consumed size is above 8 carry the
// fragment byte and up to 7 data bytes, without acknowledges; the single
// fragment 0x3F is a whole message.
//
// Pure code over the caller's frame: no locks, no I/O. The connection runs
// it under its own mutex; the fuzzer runs it alone.
#pragma once

#include <cstdint>

namespace connxfer {

constexpr uint16_t kBufferSize = 256;
constexpr uint8_t kExplicitChunk = 6;
constexpr uint8_t kIoChunk = 7;

enum FragmentType : uint8_t { kFirst = 0, kMiddle = 1, kLast = 2, kAck = 3 };
constexpr uint8_t kOnlyFragment = 0x3F;   // a first fragment that is the whole message
constexpr uint8_t kFragmentedBit = 0x80;  // explicit header
constexpr uint8_t kTransactionBit = 0x40; // explicit header

enum class DefragError : uint8_t { kNone, kInsane, kSequence, kOverflow, kDoubled };
// "insane data", "sequence error", "overflow", "doubled msg".
char const* DefragErrorName(DefragError e);

// What one frame did.
struct DefragStep {
  bool complete = false;          // the buffer holds a whole message
  DefragError error = DefragError::kNone;
  bool logError = false;          // the error is to be logged
  bool sendAck = false;           // explicit: acknowledge with ackByte / ackStatus
  uint8_t ackByte = 0;            // 0xC0 + count
  uint8_t ackStatus = 0;          // 0 success, 1 overflow
  bool gotAck = false;            // explicit: the frame acknowledges a fragment we sent
  uint8_t gotAckCount = 0;
  uint8_t gotAckStatus = 0;
};

// The receive side of one connection.
class FragmentAssembler {
 public:
  // An explicit frame (header byte first). quiet: no message was received
  // yet, sequence errors are not logged.
  DefragStep Explicit(uint8_t const* frame, uint8_t length, uint16_t consumedSize, bool quiet);
  // An I/O frame.
  DefragStep Io(uint8_t const* frame, uint8_t length, uint16_t consumedSize, bool quiet);

  uint8_t const* Data() const { return buffer; }
  uint16_t Length() const { return length; }
  void Clear() { length = 0; }

 private:
  DefragStep Whole(uint8_t const* data, uint8_t n, uint16_t limit, bool emptyCompletes);
  DefragStep Fragmented(uint8_t fragment, uint8_t const* data, uint8_t n, uint16_t limit, bool expl,
                        bool quiet);

  uint8_t buffer[kBufferSize] = {};
  uint16_t length = 0;
};

// The fragment byte of the next fragment of a message of total bytes of
// which sent are out already (count: that of the previous fragment, unused
// for the first). Sets *last when this fragment ends the message.
uint8_t NextFragmentByte(uint16_t total, uint16_t sent, uint8_t previousCount, uint8_t chunk, bool* last);

}  // namespace connxfer
