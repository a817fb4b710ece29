// Reassembly of explicit and I/O messages frame by frame, and the fragment
// bytes of a message sent in fragments. The frames are written out byte by
// byte: header (bit 7 fragmented, bit 6 transaction bit, MAC id), fragment
// byte (type in bits 7-6: 0 first, 1 middle, 2 last, 3 acknowledge; count in
// bits 5-0), then 6 (explicit) or 7 (I/O) data bytes.
#include "DEVNET/connxfer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace connxfer;
// A frame's raw bytes, or the message expected once all frames are in.
typedef std::vector<uint8_t> Bytes;

// One frame fed to the assembler, with the step fields and the held length expected right after
// that call.
struct Frame {
  Bytes bytes;
  // What the frame is expected to do.
  DefragError error;
  bool logged;
  int ack;        // -1 none, else the acknowledge's fragment byte
  // Compared only when ack is not -1; the overflow cases expect status 1 in the acknowledge, the
  // others 0.
  int ackStatus;
  bool complete;
  uint16_t length;   // bytes held afterwards
};

struct Case {
  char const* name;
  bool explicitFrames;
  // The byte limit passed with every frame. For example, with 10 in the explicit overflow case, 6
  // held bytes plus 5 new ones make 11, so the second fragment is expected to overflow and empty
  // the buffer.
  uint16_t consumedSize;
  // Passed with every frame. Only the "before the first message" case sets it, and there the
  // sequence error is expected unlogged.
  bool quiet;
  std::vector<Frame> frames;
  Bytes message;   // the complete message at the end (empty: none)
};

constexpr auto kNo = DefragError::kNone;

// Each case runs on a fresh assembler. In the "insane" case, a first fragment with count 5, a
// middle fragment with count 0, and a first fragment with no data byte are each expected to be
// reported as insane and leave nothing held. After a sequence error the held length is expected to
// drop to 0.
std::vector<Case> Cases() {
  return {
      {"explicit one frame", true, 256, false,
       {{{0x41, 0x0E, 0x01, 0x01, 0x07}, kNo, false, -1, 0, true, 4}},
       {0x0E, 0x01, 0x01, 0x07}},
      {"explicit 8-byte request in two fragments", true, 256, false,
       {{{0x81, 0x00, 0x10, 0x05, 0x01, 0x09, 0xE8, 0x03}, kNo, false, 0xC0, 0, false, 6},
        {{0x81, 0x81, 0xAA, 0xBB}, kNo, false, 0xC1, 0, true, 8}},
       {0x10, 0x05, 0x01, 0x09, 0xE8, 0x03, 0xAA, 0xBB}},
      {"doubled middle fragment does not grow the message", true, 256, false,
       {{{0x81, 0x00, 1, 2, 3, 4, 5, 6}, kNo, false, 0xC0, 0, false, 6},
        {{0x81, 0x41, 7, 8, 9, 10, 11, 12}, kNo, false, 0xC1, 0, false, 12},
        {{0x81, 0x41, 7, 8, 9, 10, 11, 12}, DefragError::kDoubled, true, 0xC1, 0, false, 12},
        {{0x81, 0x82, 13}, kNo, false, 0xC2, 0, true, 13}},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
      {"sequence error restarts and drops the fragment", true, 256, false,
       {{{0x81, 0x00, 1, 2, 3, 4, 5, 6}, kNo, false, 0xC0, 0, false, 6},
        {{0x81, 0x43, 7}, DefragError::kSequence, true, -1, 0, false, 0},
        {{0x81, 0x81, 9}, DefragError::kSequence, true, -1, 0, false, 0}},
       {}},
      {"no sequence error logged before the first message", true, 256, true,
       {{{0x81, 0x42, 7}, DefragError::kSequence, false, -1, 0, false, 0}},
       {}},
      {"insane fragments", true, 256, false,
       {{{0x81, 0x05, 1}, DefragError::kInsane, true, -1, 0, false, 0},
        {{0x81, 0x40, 1}, DefragError::kInsane, true, -1, 0, false, 0},
        {{0x81, 0x00}, DefragError::kInsane, true, -1, 0, false, 0}},
       {}},
      {"explicit overflow acknowledged with status 1", true, 10, false,
       {{{0x81, 0x00, 1, 2, 3, 4, 5, 6}, kNo, false, 0xC0, 0, false, 6},
        {{0x81, 0x41, 7, 8, 9, 10, 11}, DefragError::kOverflow, true, 0xC1, 1, false, 0}},
       {}},
      {"explicit unfragmented above the consumed size", true, 3, false,
       {{{0x01, 1, 2, 3, 4}, DefragError::kOverflow, true, -1, 0, false, 0}},
       {}},
      {"io small size takes each frame whole", false, 4, false,
       {{{9, 8, 7}, kNo, false, -1, 0, true, 3}, {{1, 2, 3, 4, 5}, DefragError::kOverflow, true, -1, 0, false, 0}},
       {}},
      {"io 6 bytes as the single fragment 0x3F", false, 16, false,
       {{{0x3F, 1, 2, 3, 4, 5, 6}, kNo, false, -1, 0, true, 6}},
       {1, 2, 3, 4, 5, 6}},
      {"io three fragments of 7 with a repeated middle", false, 32, false,
       {{{0x00, 1, 2, 3, 4, 5, 6, 7}, kNo, false, -1, 0, false, 7},
        {{0x41, 8, 9, 10, 11, 12, 13, 14}, kNo, false, -1, 0, false, 14},
        {{0x41, 8, 9, 10, 11, 12, 13, 14}, DefragError::kDoubled, true, -1, 0, false, 14},
        {{0x82, 15}, kNo, false, -1, 0, true, 15}},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      {"io repeated middle with other bytes is a sequence error", false, 32, false,
       {{{0x00, 1, 2, 3, 4, 5, 6, 7}, kNo, false, -1, 0, false, 7},
        {{0x41, 8, 9, 10, 11, 12, 13, 14}, kNo, false, -1, 0, false, 14},
        {{0x41, 0, 9, 10, 11, 12, 13, 14}, DefragError::kSequence, true, -1, 0, false, 0},
        // a stray last fragment is not logged
        {{0x82, 15}, DefragError::kSequence, false, -1, 0, false, 0}},
       {}},
      {"io overflow", false, 10, false,
       {{{0x00, 1, 2, 3, 4, 5, 6, 7}, kNo, false, -1, 0, false, 7},
        {{0x81, 8, 9, 10, 11}, DefragError::kOverflow, true, -1, 0, false, 0}},
       {}},
  };
}

TEST(Reassembly, FramesDoWhatTheCasesSay) {
  for (Case const& c : Cases()) {
    // A new assembler per case keeps the fragments of one case from reaching the next.
    FragmentAssembler a;
    DefragStep last;
    for (size_t i = 0; i < c.frames.size(); ++i) {
      Frame const& f = c.frames[i];
      std::string const at = std::string(c.name) + " frame " + std::to_string(i);
      // Every frame here has at most 8 bytes, so the length fits the uint8_t the calls take.
      uint8_t const n = static_cast<uint8_t>(f.bytes.size());
      // The same assembler takes all frames of a case in order, so each expectation depends on the
      // frames before it.
      last = c.explicitFrames ? a.Explicit(f.bytes.data(), n, c.consumedSize, c.quiet)
                              : a.Io(f.bytes.data(), n, c.consumedSize, c.quiet);
      EXPECT_EQ(last.error, f.error) << at;
      EXPECT_EQ(last.logError, f.logged) << at;
      // An acknowledge is expected exactly when ack is set, and its byte and status are checked
      // only then.
      EXPECT_EQ(last.sendAck, f.ack >= 0) << at;
      if (f.ack >= 0) {
        EXPECT_EQ(last.ackByte, f.ack) << at;
        EXPECT_EQ(last.ackStatus, f.ackStatus) << at;
      }
      EXPECT_EQ(last.complete, f.complete) << at;
      EXPECT_EQ(a.Length(), f.length) << at;
    }
    // Cases that end in an error leave message empty and are checked only through the held length
    // of 0.
    if (!c.message.empty()) {
      EXPECT_EQ(Bytes(a.Data(), a.Data() + a.Length()), c.message) << c.name;
    }
  }
}

TEST(Reassembly, AnAcknowledgeIsReportedNotStored) {
  FragmentAssembler a;
  uint8_t const ack[] = {0x81, 0xC2, 0x00};
  // The frame has fragment byte 0xC2, an acknowledge with count 2, and status byte 0. It is
  // expected to be reported through gotAck and to cause no acknowledge of its own.
  DefragStep s = a.Explicit(ack, 3, 256, false);
  EXPECT_TRUE(s.gotAck);
  EXPECT_EQ(s.gotAckCount, 2);
  EXPECT_EQ(s.gotAckStatus, 0);
  EXPECT_FALSE(s.sendAck);
  uint8_t const longAck[] = {0x81, 0xC2, 0x00, 0x00};
  EXPECT_FALSE(a.Explicit(longAck, 4, 256, false).gotAck);   // exactly 3 bytes
}

TEST(Fragmenting, FragmentBytesOfMessages) {
  struct Case {
    uint16_t total;
    uint8_t chunk;
    Bytes bytes;
  } cases[] = {
      {20, 6, {0x00, 0x41, 0x42, 0x83}},   // an explicit reply of 20 bytes
      {8, 6, {0x00, 0x81}},
      {6, 7, {0x3F}},                      // fits one I/O fragment
      {15, 7, {0x00, 0x41, 0x82}},
  };
  for (Case const& c : cases) {
    Bytes got;
    uint16_t sent = 0;
    uint8_t count = 0;
    bool last = false;
    // The loop ends only when NextFragmentByte sets last, so each case ends with its last-fragment
    // byte.
    while (!last) {
      uint8_t fb = NextFragmentByte(c.total, sent, count, c.chunk, &last);
      got.push_back(fb);
      // The low six bits hold the fragment count, which the next call takes as the previous count.
      count = fb & 0x3F;
      // Advances by the smaller of the remaining bytes and the chunk. For total 20 with chunk 6,
      // sent goes 0, 6, 12, 18, 20, giving the bytes 0x00, 0x41, 0x42, 0x83.
      sent = static_cast<uint16_t>(sent + (c.total - sent < c.chunk ? c.total - sent : c.chunk));
    }
    EXPECT_EQ(got, c.bytes) << c.total;
  }
}

}  // namespace
