// CAN controllers: one CAN port as every CAN user of the program sees it
// (the DeviceNet stacks, the drive link, the pressure-unit protocol).
//
// CAN_CONTROLLER keeps the receive-id table, a software acceptance filter for
// the standard identifiers 0 .. 2031: a frame is delivered only while its
// identifier holds at least one reference. CanSockContr is its one concrete
// form, over the platform's CAN port (zelplat::CanPort: a SocketCAN raw socket
// on the board, a simulated bus on a host).
//
// Frames travel as CAN_MESSAGE records. Besides the frames of the bus, Read
// delivers pseudo frames with identifiers above the 11-bit range:
//   0x40000  length 2, data[0] 0xAA: the socket failed, data[1] the low byte
//            of the error number (at most one such frame per second per
//            controller, see Read);
//   0x40000  length 2, data[0] 0xBB: an error frame of the controller, not
//            bus off, data[1] the low byte of its error classes;
//   0x50000  the same for an error frame with the bus-off class;
//   0x60000 + id: the echo of a frame this node wrote with the echo request
//            (Write with the bits 0x60000 in its identifier).
//
// Threads: Read from one thread at a time (the link's receive task); Write,
// the receive-id calls and the statistics from any thread. The table changes
// under the controller's mutex; Read tests it without the mutex. Close from
// any thread, also while Read waits: it ends a waiting Read at once.
//
// Publishing: the base constructor does not join the list of controllers;
// the most-derived constructor calls Publish() last. The destructor leaves
// the list; a controller is destroyed only after its reader has left Read.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "OS/locks.h"
#include "OS/semaphore.h"
#include "OS/platform/canport.h"

// One CAN frame, or a pseudo frame (see above).
struct CAN_MESSAGE {
  int32_t handle = -1;   // -1 for every frame that Read delivers
  uint32_t id = 0;       // 0 .. 2031, or a pseudo identifier
  uint8_t length = 0;    // 0 .. 8
  uint8_t data[8] = {};
};

// Identifiers and codes of the pseudo frames.
constexpr uint32_t CAN_MAX_ID = 2031;           // highest standard identifier served
constexpr uint32_t CAN_ID_COUNT = 2032;
constexpr uint32_t CAN_PSEUDO_ERROR = 0x40000;
constexpr uint32_t CAN_PSEUDO_BUS_OFF = 0x50000;
constexpr uint32_t CAN_PSEUDO_ECHO = 0x60000;   // also the echo request of Write
constexpr uint8_t CAN_ERROR_READ = 0xAA;        // data[0] of a read failure
constexpr uint8_t CAN_ERROR_DRIVER = 0xBB;      // data[0] of a controller error frame

// Bit-rate codes; the SocketCAN controller leaves the bit rate to the
// interface's own configuration.
enum CAN_BAUD_RATE : uint8_t { CAN_BAUD_125K, CAN_BAUD_250K, CAN_BAUD_500K };

// Counters a controller reports. GetStatistics fills the counters the
// controller keeps and leaves the others as they are: a caller that sets
// them to kNotKept first tells which ones a controller does not keep.
struct CAN_STAT {
  static constexpr uint32_t kNotKept = 0xFFFFFFFFu;
  uint32_t interrupt_count = 0;   // frames handled in either direction
  // Receiving.
  uint32_t rx_lost = 0;           // read failures plus write failures
  uint32_t rx_overflow = 0;       // frames lost to a full receive queue (the port's overruns)
  uint32_t rx_frames = 0;         // frames delivered
  uint32_t rx_buffer_size = 0;
  uint32_t rx_buffer_level = 0;
  uint32_t rx_max_level = 0;
  // Sending.
  uint32_t tx_first = 0;          // frames written
  uint32_t tx_buffer_size = 0;
  uint32_t tx_buffer_level = 0;
  uint32_t tx_max_level = 0;

  // Every counter kNotKept.
  static CAN_STAT NotKept() {
    return CAN_STAT{kNotKept, kNotKept, kNotKept, kNotKept, kNotKept, kNotKept,
                    kNotKept, kNotKept, kNotKept, kNotKept, kNotKept};
  }
};

// A receiver of frames.
class CAN_MESSAGE_SERVER {
 public:
  virtual ~CAN_MESSAGE_SERVER() = default;
  virtual void consume_data(const CAN_MESSAGE& message) = 0;
};

class CAN_CONTROLLER {
 public:
  // name: at most 31 characters are kept (for messages and the list); null
  // gives "unknown". Takes the next controller number of the process (0, 1,
  // ...), the n of "Can#n" in every message about the controller.
  explicit CAN_CONTROLLER(const char* name);
  virtual ~CAN_CONTROLLER();
  CAN_CONTROLLER(const CAN_CONTROLLER&) = delete;
  CAN_CONTROLLER& operator=(const CAN_CONTROLLER&) = delete;

  // Fails (false, nothing changed) while another expedited id is set and
  // either the id differs or a server is given; else stores the server and,
  // with a server, the id (without one: id 0).
  virtual bool set_expedited_message_server(uint32_t id, CAN_MESSAGE_SERVER* server);
  virtual void set_baudrate(CAN_BAUD_RATE rate) = 0;
  // Waits at most timeoutMs (-1: no limit) for the next frame; true when
  // *message holds one, false when nothing came.
  virtual bool Read(CAN_MESSAGE& message, int32_t timeoutMs) = 0;
  // Sends a frame; true when it went out.
  virtual bool Write(const CAN_MESSAGE& message) = 0;
  virtual bool WriteExpedited(const CAN_MESSAGE& message) { return Write(message); }
  virtual void set_filter_seed(uint32_t a, uint32_t b);
  virtual void bus_off() {}
  virtual bool IsBusOff() { return false; }
  virtual void send_mode(uint32_t) {}
  virtual void reset_controller() {}
  virtual void ResetStatistics() {}
  virtual void GetStatistics(CAN_STAT&) {}
  virtual void DumpRegisters(FILE*) {}
  virtual void DumpMessageObjects(FILE*) {}
  virtual const char* ErrorMessage(uint8_t) { return "undef"; }
  virtual void add_to_filter(uint32_t) {}
  virtual void remove_from_filter(uint32_t) {}
  virtual bool is_receiving(uint32_t) { return true; }
  virtual void reset_filter() {}
  virtual void open_filter() {}
  // Ends a waiting Read at once; every later Read returns false at once and
  // every Write fails. For the owner's shutdown (the link does it).
  virtual void Close() {}

  // Receive-id references (ids above 2031 are ignored). The first reference
  // of an id calls add_to_filter, dropping the last remove_from_filter; a
  // count holds at most 255 references.
  void set_receive_id(uint32_t id);
  void release_receive_id(uint32_t id);
  // One more reference on every id: every standard frame is delivered.
  void open_receive_ids();
  // All counts 0 and the expedited id cleared (its server stays).
  void reset_receive_ids();
  // reset_receive_ids, then reset_controller.
  void reset();
  // True while the id holds a reference (ids above 2031: false). With
  // hardware: *hardware is is_receiving(id), and the result also true when
  // that is.
  bool IsReceiving(uint32_t id, bool* hardware = nullptr);

  const char* Name() const { return name; }
  int Number() const { return number; }
  uint32_t FilterSeed(int i) const { return filterSeed[i & 1]; }
  uint32_t ExpeditedId() const;
  CAN_MESSAGE_SERVER* ExpeditedServer() const;
  // The reader's step for every standard frame, before the frame goes to
  // its consumer: the expedited server of that id gets it first. Called
  // under the controller's mutex, so that a server that clears itself
  // (set_expedited_message_server with null) is not called afterwards; a
  // server's consume_data therefore only stores what it needs and takes no
  // lock but a leaf of its own.
  void DeliverExpedited(const CAN_MESSAGE& message);

  // Calls fn for every published controller, newest first, under the list's
  // lock (fn must not make or destroy a controller).
  static void ForEach(const std::function<void(CAN_CONTROLLER&)>& fn);

 protected:
  // Joins the list of controllers; the most-derived constructor's last step.
  void Publish();
  // The id's count, read without the mutex (the reader's acceptance test).
  bool Accepted(uint32_t id) const {
    return id <= CAN_MAX_ID && AllocationTable[id].load(std::memory_order_relaxed) != 0;
  }

 private:
  std::atomic<uint8_t> AllocationTable[CAN_ID_COUNT];   // changed under mx
  uint32_t filterSeed[2] = {0, 0};
  [[maybe_unused]] uint32_t flags = 1;   // kept for the controller options
  CAN_CONTROLLER* next = nullptr;   // under the list lock
  bool published = false;           // under the list lock
  uint32_t expeditedId = 0;         // under mx
  CAN_MESSAGE_SERVER* expeditedServer = nullptr;
  mutable Mutex mx;
  char name[32];
  int number;
};

// The controller over the platform's CAN port ("can0", "can1"; on the
// simulated board a bus name or directory).
//
// Read, in order: a frame of the port is counted; an error frame becomes the
// 0x40000 or 0x50000 pseudo frame; a frame outside 0 .. 2031 or without a
// reference is dropped and the wait goes on; the echo of the pending echo
// record (same id, length and data) is delivered as 0x60000 + id and ends the
// reception of own frames. A plain time-out gives false. A port that failed
// to open or that fails to read does not make the reader spin: the failure
// is delivered as the 0xAA pseudo frame at most once per second; every other
// failed Read waits out its time-out (-1: 1000 ms, then false so that the
// reader can try again; Close ends the wait) and gives false. The wait and
// the once-per-second rule follow the OS layer's clock (tests step it).
class CanSockContr final : public CAN_CONTROLLER {
 public:
  // Opens the port of that name (the whole name, also beyond 31
  // characters). A port that fails to open is logged once; the controller
  // stays usable as an object, reports read failures as above, fails
  // writes, and its reader tries to open the port again at most once a
  // second (a port that opens later is logged once and then used).
  explicit CanSockContr(const char* interfaceName);
  ~CanSockContr() override;

  void set_baudrate(CAN_BAUD_RATE) override {}
  bool Read(CAN_MESSAGE& message, int32_t timeoutMs) override;
  bool Write(const CAN_MESSAGE& message) override;
  void ResetStatistics() override;
  void GetStatistics(CAN_STAT& stat) override;
  void DumpRegisters(FILE* f) override;
  const char* ErrorMessage(uint8_t code) override;
  void Close() override;

  // The port (null when it failed to open); for tests and the simulated
  // bus's error injection.
  zelplat::CanPort* Port() const { return live.load(std::memory_order_acquire); }
  uint32_t ReadFailures() const { return readFailures.load(); }
  uint32_t WriteFailures() const { return writeFailures.load(); }

 private:
  // A failed read: counts it, delivers the 0xAA frame when the last one is
  // a second old, else waits out the time-out and gives false.
  bool ReadFailed(CAN_MESSAGE& message, int err, int32_t timeoutMs);
  bool MatchesEcho(const zelplat::CanFrame& f);
  // The reader's new attempt to open a port that failed to open; true when
  // it is open now.
  bool Reopen();

  std::string portName;
  std::unique_ptr<zelplat::CanPort> port;   // set by the constructor or the reader's Reopen
  std::atomic<zelplat::CanPort*> live{nullptr};   // port, published once open
  uint32_t lastReopenMs = 0;        // the reader's own
  int openErrno = 0;
  std::atomic<bool> closed{false};
  Semaphore wake;   // Close ends a failure wait
  std::atomic<uint32_t> delivered{0}, written{0}, handled{0}, readFailures{0}, writeFailures{0};
  bool failReported = false;        // the reader's own
  uint32_t lastFailReportMs = 0;    // the reader's own
  // The pending echo: id 0 .. 2031, or CAN_ID_COUNT for none. The id is
  // read without the lock first; the record changes under echoMx.
  std::atomic<uint32_t> echoId{CAN_ID_COUNT};
  uint8_t echoLength = 0;
  uint8_t echoData[8] = {};
  Mutex echoMx;
};
