// CAN ports: one CAN controller as the field-bus layers see it.
//
// Real board: a raw SocketCAN socket on the interface "can0" or "can1",
// passing all error frames.
// Simulated board: a port on a simulated bus. A bus is a directory; each open
// port binds a Unix datagram socket there and sends each frame to every
// other socket of the directory, as a 16-byte datagram (EncodeCanFrame).
// A port never receives its own frames unless SetReceiveOwn is on.
//   Bus directory: a name containing "/" is the bus directory itself;
//   any other name is a subdirectory of $ZEL_SIM_CANBUS_DIR, by default of
//   "/tmp/zel-canbus-<uid>" (one set of buses per user, shared by that
//   user's processes, so several programs on one host form one network).
//   "can1" is the directory $ZEL_SIM_CANBUS1_DIR itself when that is set
//   (the second controller's bus apart from the first's), else as above.
//   The directory is made when missing.
//   A peer that does not read loses frames, as a controller whose receive
//   buffer overflows does; it never holds the bus: while its socket queue is
//   full a sender drops the frames for it at once. Each frame so lost is counted
//   as the peer's overrun (Overruns): the sender adds 1 to the count in the
//   file "<socket>.lost" next to the peer's socket, which the port makes
//   when it opens: one 32-bit word in the host's byte order, updated in place
//   (the file keeps its 4 bytes). A sender counts only in a regular file of
//   its user's of that size and never waits for it; a FIFO, link or anything
//   else there counts nothing. Each sender keeps a sending socket per peer, so frames
//   waiting in one full queue never hold up the frames to the others.
//   Sockets left by dead processes are removed by the next sender.
//   Bus load: each bus counts the bit-times of the frames this process's
//   ports sent on it (CanFrameBits, worst-case stuffing).
//   Wire time: a port's frames leave at kSimCanBitRate behind a transmit
//   queue of 64 places, in the order arbitration gives them on a real bus
//   (the lower identifier first; one identifier's frames in the order sent).
//   Every frame needs a place, whatever its identifier: a frame that finds
//   all 64 taken waits in Send until the wire has freed one for it (a burst
//   of more frames takes as long as on a real bus, in any order of
//   identifiers). The places that free go to the waiting frames in the same
//   order: a frame that goes before the queued and the waiting ones waits
//   only for the frame on the wire, and a waiting sender holds up none of
//   the port's other senders. A frame reaches the other ports as it takes
//   its place. The bus does not make one port's frames wait for another's.
//
// Frame ids use SocketCAN's layout: the 11- or 29-bit identifier in the low
// bits and the flag bits below.
//
// Bus state: each port follows the error frames it hands out through
// Receive: a bus-off frame makes it bus-off, a controller frame with a
// passive bit error-passive, a restarted frame or a controller frame with
// the active bit error-active again. On the simulated board a port that is
// bus-off refuses to send (ENETDOWN) and still receives.
//
// Threads: Send and BusState from any thread; Receive from one thread at a
// time (the port's receive task); Close from any thread, also while Receive
// waits. The owner destroys the port only after the receiving thread has
// left Receive (Close, then join).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zelplat {

// Identifier flag bits and masks.
constexpr uint32_t kCanEffFlag = 0x80000000u;   // 29-bit identifier
constexpr uint32_t kCanRtrFlag = 0x40000000u;   // remote request
constexpr uint32_t kCanErrFlag = 0x20000000u;   // error frame (id holds the class bits)
constexpr uint32_t kCanSffMask = 0x000007FFu;
constexpr uint32_t kCanEffMask = 0x1FFFFFFFu;

// Error classes (id bits of an error frame) and controller status bits
// (data[1] of a frame with kCanErrCrtl).
constexpr uint32_t kCanErrTxTimeout = 0x001;
constexpr uint32_t kCanErrLostArb = 0x002;
constexpr uint32_t kCanErrCrtl = 0x004;
constexpr uint32_t kCanErrProt = 0x008;
constexpr uint32_t kCanErrTrx = 0x010;
constexpr uint32_t kCanErrAck = 0x020;
constexpr uint32_t kCanErrBusOff = 0x040;
constexpr uint32_t kCanErrBusError = 0x080;
constexpr uint32_t kCanErrRestarted = 0x100;
constexpr uint8_t kCanErrCrtlRxWarning = 0x04;
constexpr uint8_t kCanErrCrtlTxWarning = 0x08;
constexpr uint8_t kCanErrCrtlRxPassive = 0x10;
constexpr uint8_t kCanErrCrtlTxPassive = 0x20;
constexpr uint8_t kCanErrCrtlActive = 0x40;

struct CanFrame {
  uint32_t id = 0;       // identifier and flag bits
  uint8_t len = 0;       // 0..8
  uint8_t data[8] = {};
  bool own = false;      // Receive: a frame this port sent (SetReceiveOwn); not on the wire
};

// Simulated-bus datagram: id as a 32-bit big-endian word, length byte,
// three zero bytes, eight data bytes.
constexpr size_t kCanWireSize = 16;

// Writes the 16 bytes of `f` to out; false (nothing written) when cap is
// below 16 or the length above 8. Data bytes beyond the length are sent as
// they are.
inline bool EncodeCanFrame(const CanFrame& f, uint8_t* out, size_t cap) {
  if (cap < kCanWireSize || f.len > 8) return false;
  out[0] = static_cast<uint8_t>(f.id >> 24);
  out[1] = static_cast<uint8_t>(f.id >> 16);
  out[2] = static_cast<uint8_t>(f.id >> 8);
  out[3] = static_cast<uint8_t>(f.id);
  out[4] = f.len;
  out[5] = out[6] = out[7] = 0;
  for (size_t i = 0; i < 8; ++i) out[8 + i] = f.data[i];
  return true;
}

// Reads one frame from exactly 16 bytes; false (f untouched) for another
// size, a length above 8 or non-zero padding.
inline bool DecodeCanFrame(const uint8_t* in, size_t n, CanFrame* f) {
  if (n != kCanWireSize || in[4] > 8 || in[5] != 0 || in[6] != 0 || in[7] != 0) return false;
  f->id = (uint32_t(in[0]) << 24) | (uint32_t(in[1]) << 16) | (uint32_t(in[2]) << 8) | in[3];
  f->len = in[4];
  for (size_t i = 0; i < 8; ++i) f->data[i] = in[8 + i];
  return true;
}

// Bit-times the frame takes on the bus: start of frame to the end of the
// interframe space, with the worst-case number of stuff bits (one after
// every four bits of the stuffed part, start of frame to CRC). Standard data
// frames take 47 + 8n + (33 + 8n) / 4 bits (135 for 8 bytes), extended ones
// 67 + 8n + (53 + 8n) / 4 (160 for 8 bytes); remote frames carry no data.
inline uint32_t CanFrameBits(const CanFrame& f) {
  uint32_t n = (f.id & kCanRtrFlag) ? 0 : (f.len > 8 ? 8 : f.len);
  bool ext = (f.id & kCanEffFlag) != 0;
  uint32_t stuffed = (ext ? 54 : 34) + 8 * n;    // start of frame .. CRC
  uint32_t fixed = 13;                           // CRC delimiter, ACK, end of frame, interframe space
  return stuffed + fixed + (stuffed - 1) / 4;
}

enum class CanBusState : uint8_t { kErrorActive, kErrorPassive, kBusOff };

enum class CanRecv : uint8_t {
  kFrame,     // *f holds the next frame (data or error frame)
  kTimeout,   // nothing came within the time-out
  kClosed,    // the port is closed (Close); later calls return at once
  kError,     // the socket failed; *err holds the error number
};

class CanPort;
bool SimCanInjectError(const CanPort& port, uint32_t classes, const uint8_t* data8);
bool SimCanFailReceive(const CanPort& port, int err);

class CanPort {
 public:
  // Opens the controller `name` ("can0", "can1"; on the simulated board a
  // bus name or directory, see above). Null on failure with a one-line
  // reason in *error (when not null).
  static std::unique_ptr<CanPort> Open(const char* name, std::string* error);
  ~CanPort();   // closes the socket; see Threads above
  CanPort(const CanPort&) = delete;
  CanPort& operator=(const CanPort&) = delete;

  const std::string& Name() const;

  // Sends one frame. False with the error number in *err (when not null):
  // EINVAL for a length above 8 or an error frame, EBADF after Close,
  // otherwise what the socket reports.
  bool Send(const CanFrame& f, int* err = nullptr);

  // Waits for the next frame at most timeoutMs milliseconds (negative: no
  // limit, 0: only what is already there).
  CanRecv Receive(CanFrame* f, int32_t timeoutMs, int* err = nullptr);

  // Wakes a waiting Receive; every later Receive returns kClosed and Send
  // fails with EBADF. A simulated port leaves its bus at once.
  void Close();

  // Also receive the frames this port sends (each one after it went out,
  // marked own).
  bool SetReceiveOwn(bool on);

  CanBusState BusState() const;

  // Frames lost because the port did not take them in time (its receive
  // queue was full), since it opened or the last ClearOverruns: the
  // controller's overrun count. On the board the socket's count of dropped
  // frames as of the last Receive.
  uint64_t Overruns() const;
  // Sets the overrun count back to 0 (on the simulated bus the count file
  // itself, which every sender adds to).
  void ClearOverruns();

  struct Impl;

 private:
  friend bool SimCanInjectError(const CanPort& port, uint32_t classes, const uint8_t* data8);
  friend bool SimCanFailReceive(const CanPort& port, int err);
  explicit CanPort(Impl* impl);
  Impl* impl_;
};

// Bus state that an error frame announces, or `current` when it announces
// none (both platforms follow the same rule).
inline CanBusState CanStateAfter(CanBusState current, const CanFrame& f) {
  if (!(f.id & kCanErrFlag)) return current;
  if (f.id & kCanErrBusOff) return CanBusState::kBusOff;
  if (f.id & kCanErrRestarted) return CanBusState::kErrorActive;
  if (f.id & kCanErrCrtl) {
    if (f.len >= 2 && (f.data[1] & (kCanErrCrtlRxPassive | kCanErrCrtlTxPassive)))
      return CanBusState::kErrorPassive;
    if (f.len >= 2 && (f.data[1] & kCanErrCrtlActive)) return CanBusState::kErrorActive;
  }
  return current;
}

// Simulated board only (the real board answers false / 0).
// Delivers an error frame (id kCanErrFlag | classes, length 8, data or
// zeros) to one port, as if its controller had reported it.
bool SimCanInjectError(const CanPort& port, uint32_t classes, const uint8_t* data8 = nullptr);
// Makes every later Receive of the port fail (kError with err) as a socket
// that died would; err 0 heals the port.
bool SimCanFailReceive(const CanPort& port, int err);
// Delivers an error frame to every port attached to the bus `bus` (named as
// in Open), in any process. Returns the number of ports reached, -1 when
// the bus cannot be found.
int SimCanInjectErrorOnBus(const char* bus, uint32_t classes, const uint8_t* data8 = nullptr);
// Bit-times of all frames sent on the bus by this process's ports since the
// process started (see CanFrameBits); 0 for an unknown bus. The simulated
// bit rate is kSimCanBitRate, so the load over an interval is the growth of
// this count divided by (interval in seconds * kSimCanBitRate).
uint64_t SimCanBusBitTimes(const char* bus);
constexpr uint32_t kSimCanBitRate = 500000;

// Frame record of the simulated bus (simulated board only): when the setting
// ZEL_SIM_CAN_PCAP names a file, every frame that this process's ports send
// and every frame they receive from another port or as an injected error is
// appended to that file, a capture file of link type 227 (SocketCAN: each
// packet the 16 bytes of EncodeCanFrame, microsecond times of the real-time
// clock). The file is made afresh (mode 0644) when the first port opens while
// the setting names it; a port opened after the setting changed starts the
// file it names then ("" stops recording). The file's numbers are written
// little-endian; the frames' identifiers big-endian, as the link type says.
constexpr uint32_t kPcapMagic = 0xA1B2C3D4u;
constexpr uint32_t kPcapLinkCanSocketCan = 227;
constexpr size_t kPcapHeaderSize = 24;
constexpr size_t kPcapRecordSize = 16 + kCanWireSize;

inline void PcapPut32(uint8_t* out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v);
  out[1] = static_cast<uint8_t>(v >> 8);
  out[2] = static_cast<uint8_t>(v >> 16);
  out[3] = static_cast<uint8_t>(v >> 24);
}

// The file header: magic, version 2.4, time zone 0, accuracy 0, snapshot
// length 65535, link type 227.
inline void EncodePcapHeader(uint8_t* out /* kPcapHeaderSize */) {
  PcapPut32(out, kPcapMagic);
  out[4] = 2;   // major version 2, minor 4
  out[5] = 0;
  out[6] = 4;
  out[7] = 0;
  PcapPut32(out + 8, 0);
  PcapPut32(out + 12, 0);
  PcapPut32(out + 16, 65535);
  PcapPut32(out + 20, kPcapLinkCanSocketCan);
}

// One packet: seconds, microseconds, captured and original length (16),
// then the frame; false (nothing written) for a length above 8.
inline bool EncodePcapRecord(const CanFrame& f, uint32_t sec, uint32_t usec,
                             uint8_t* out /* kPcapRecordSize */) {
  if (f.len > 8) return false;
  PcapPut32(out, sec);
  PcapPut32(out + 4, usec);
  PcapPut32(out + 8, kCanWireSize);
  PcapPut32(out + 12, kCanWireSize);
  return EncodeCanFrame(f, out + 16, kCanWireSize);
}

}  // namespace zelplat
