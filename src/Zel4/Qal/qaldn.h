// QAL over DeviceNet: QAL messages in CAN frames on identifiers that a
// DeviceNet connection set-up assigns, and the protocol server of a
// DeviceNet port (object class 108, instance 0).
//
// Frame (data length 1..8): byte 0 the control byte, bytes 1..7 message
// bytes. Control byte: bit 7 last frame; bit 6 toggle (bit 0 of the
// sender's per-destination frame counter before this frame); bits 4-5 the
// fragment id (0: the whole message in this frame; 1..3 a fragmented one);
// bits 0-3 a nibble of the message (fragmented messages only).
//
// A message below 8 bytes goes in one frame: control 0x80 (plus toggle).
// A longer one is cut into frames k = 0, 1, ...: each carries up to 7 bytes;
// after the payload of an even frame, when bytes remain, the next byte is
// split: its high nibble into frame k's control, its low nibble into frame
// k+1's, and it is skipped in frame k+1's payload (two frames carry 15
// bytes). Behind the message comes the frame count N: one byte when N is
// 127 or less, else N & 0xFF and (N >> 8) | 0x80; its bytes take part in
// the nibble scheme like message bytes. Every frame but the last has data
// length 8.
//
// Threads and locks: frames arrive on the link's receive task, which runs
// DataReceived. Sends run on any thread: frame counters, toggles and the
// CAN write are taken under one CAN send mutex for all links, so the frames
// of different senders may interleave but each frame's toggle follows the
// counter order; fragment ids are taken under the same mutex. Reassembly
// entries and doubling filters are guarded by a second mutex, taken by the
// receive task; neither mutex is held across a call into the CAN link's
// consumer table.
#pragma once

#include <atomic>
#include <bitset>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "CAN/can.h"
#include "CAN/canlink.h"
#include "DEVNET/asc.h"
#include "OS/alarm.h"
#include "OS/locks.h"
#include "Zel4/Qal/qalendpoint.h"

class UCMM;

namespace dnqal {
constexpr uint8_t kLast = 0x80;
constexpr uint8_t kToggle = 0x40;
constexpr uint8_t kFragMask = 0x30;
constexpr uint8_t kNibble = 0x0F;
constexpr uint32_t kMaxMessage = 2000;       // longest message sent or reassembled
constexpr uint16_t kNoId = 0xFFFF;
constexpr uint8_t kNoFragId = 0;             // FragIdAlloc: all three in use
constexpr uint8_t kSingleFrame = 128;        // FragIdAlloc: message fits one frame

// Cuts one message into frames (toggle bits left clear). The frames are
// made one at a time, as the sender puts them on the bus.
class Fragmenter {
 public:
  // fragId 1..3 for a message of 8 bytes or more; ignored for a shorter one.
  Fragmenter(const uint8_t* message, uint32_t length, uint8_t fragId);
  // The next frame (id left as it is); false when every frame was made.
  bool Next(CAN_MESSAGE& frame);

 private:
  // The byte at stream position p: message bytes, then the trailer.
  uint8_t At(uint32_t p) const { return p < m_length ? m_msg[p] : m_trailer[p - m_length]; }

  const uint8_t* m_msg;
  uint32_t m_length;
  uint8_t m_fragId;
  uint32_t m_pos = 0;        // next stream byte
  uint32_t m_end;            // stream length (message, plus trailer once known)
  bool m_trailerSet = false;
  uint8_t m_trailer[2] = {};
  uint32_t m_frame = 0;
  bool m_pending = false;    // a byte's low nibble goes into the next frame
  uint8_t m_pendingByte = 0;
  bool m_done = false;
};

// Reassembly of the fragmented messages of one source key. The buffer has
// room for a full message and its 2-byte trailer; a run of frames that
// would go past it is dropped up to its last frame.
class Reassembly {
 public:
  enum Result { kMore, kComplete, kError };
  // Adds a frame (length 1..8). kComplete: Message()/Length() hold the
  // message until the next call; kError: the message was lost.
  Result Consume(const CAN_MESSAGE& frame);
  uint8_t* Message() { return m_buf.data(); }
  uint32_t Length() const { return m_length; }
  void Reset();
  // Frees the buffer (a new one is made with the next frame).
  void Release();

 private:
  static constexpr uint32_t kCapacity = kMaxMessage + 2;
  std::vector<uint8_t> m_buf;
  uint32_t m_length = 0;
  uint32_t m_counter = 0;
  bool m_discarding = false;
  bool m_complete = false;   // m_length is the message handed out
};

// The last frame received on one identifier: a repeated frame (same toggle,
// same bytes) is dropped.
class DoublingFilter {
 public:
  enum Verdict { kAccept, kRepeated, kSequenceError };
  Verdict Verify(const CAN_MESSAGE& frame);
  void Reset() { m_length = 0; }

 private:
  uint8_t m_length = 0;   // 0: none yet
  uint8_t m_data[8] = {};
};
}  // namespace dnqal

// The frame link of QAL over DeviceNet on one DeviceNet port. Both the
// server object of a port and the connections to other boards' servers are
// one. The most-derived destructor calls CleanupAll first.
class DnQalLink : public LINK_CONSUMER {
 public:
  // ucmm: the identifier pool of the port; null where there is none.
  DnQalLink(uint16_t network, LINK_BASE& link, UCMM* ucmm);
  ~DnQalLink() override;   // CleanupAll

  uint16_t NetworkNo() const { return m_network; }
  UCMM* Ucmm() const { return m_ucmm; }

  // Sends a message to canid; counter is the sender's frame counter for it
  // (guarded by the CAN send mutex). True when every frame was accepted by
  // the CAN controller. False without sending for an invalid message, one
  // longer than 2000 bytes, or when no fragment id is free.
  bool SendTo(uint16_t canid, uint16_t& counter, const QalData& message);
  // Doubling filter, then single frames straight to DataReceived, others
  // through the reassembly. Receive task.
  void consume_data(const CAN_MESSAGE& frame) override;
  // A received message of canid; receive task.
  virtual void DataReceived(uint16_t canid, QalData& message) = 0;

  // Resets (or makes) the identifier's doubling filter and takes it from the
  // link unless this link holds it already. False for ids above 2031.
  bool ReceiveFrom(uint16_t canid);
  // Gives id1 back to the link and drops its filter and reassembly entries;
  // returns id1 and id2 to the UCMM when this link took them from there.
  void FreeClientLink(uint16_t id1, uint16_t id2);
  // FreeClientLink(id, 65535) for every identifier this link receives.
  void CleanupAll();
  // An identifier of the own MAC id from the UCMM (group 1, from the top),
  // remembered as this link's; 65535 when none is free.
  uint16_t AllocateId();
  // Returns an identifier that AllocateId gave; others are left alone.
  void ReleaseId(uint16_t canid);
  bool Allocated(uint16_t canid) const;

  // Pause in ms before each frame sent by a thread of priority 29 or below.
  static int32_t ProductionInhibit();
  // 0..100; false (unchanged) for other values.
  static bool SetProductionInhibit(int32_t ms);
  // Fragment ids of a destination key (network << 16 | CAN id): 128 for a
  // length below 8, else the first free of 1, 2, 3 (0 when none, logged).
  static uint8_t FragIdAlloc(uint32_t key, uint32_t length);
  static void FragIdFree(uint32_t key, uint8_t id);

 private:
  void Deliver(uint16_t canid, uint8_t* bytes, uint32_t length);

  const uint16_t m_network;
  UCMM* const m_ucmm;
  // Guarded by the reassembly mutex.
  std::map<uint16_t, dnqal::DoublingFilter> m_filters;
  std::map<uint32_t, dnqal::Reassembly> m_frag;   // fragment id << 16 | source id
  std::vector<uint8_t> m_deliver;                 // receive task only
  // Ids taken from the UCMM; guarded by m_idMx.
  std::bitset<CAN_ID_COUNT> m_allocated;
  mutable Mutex m_idMx;
};

// The protocol server of a DeviceNet port: DeviceNet object class 108,
// instance 0. A client asks it with service 8 for a pair of identifiers;
// requests then come on the first, replies go to the second, multicasts to
// the server's own multicast identifier.
//
// Service 8 (instance 0): no data -> 2 bytes, the multicast identifier;
// 4 bytes (two proposed identifiers) -> 6 bytes: multicast identifier, the
// identifier granted for the first proposal, the one for the second (all
// big-endian). Each grant is a fresh identifier of the own UCMM, or the
// proposal itself when none is left and the proposal is free on the link.
//
// Threads: the service runs on a connection task, frames on the link's
// receive task, the keep-alive job on the high job thread and the client
// check on the medium one; grants and client checks are serialised by a
// mutex of the server that the receive task never takes.
class DnQalServerO final : public DnQalLink, public QalServer, public ASC, public AlarmJob {
 public:
  static constexpr uint8_t kClass = 108;
  static constexpr uint8_t kService = 8;
  static constexpr uint32_t KeepAliveMs = 300;
  static constexpr uint32_t VerifyMs = 910;

  // Built unpublished; Launch publishes it. The network must have a
  // Connection class.
  DnQalServerO(uint16_t network, int netLevel);
  ~DnQalServerO() override;
  // Joins the object tree and the server list, checks the clients once and
  // arms the jobs (keep-alive 10 ms from now).
  void Launch();

  bool execute(uint8_t service, uint8_t const* request, uint16_t length, uint8_t* reply,
               uint16_t* replyLength, uint8_t* general, uint8_t* additional) override;
  // Grants the two identifiers of a 4-byte request and makes the client;
  // the reply (6 bytes) follows the multicast identifier.
  bool create_client_connection(const uint8_t* request, uint8_t* reply, uint8_t mac);

  void DataReceived(uint16_t canid, QalData& message) override;
  bool SendResponse(QalClientConnection& client, const QalData& reply) override;
  QalName MakeAddress(uint32_t key2) const override { return QalName("mac", static_cast<int>(key2)); }
  const QalName& NetworkPort() const override { return m_portName; }
  // Multicast; takes a multicast identifier first when the server has none.
  bool SendData(const QalData& message) override;
  void StartJob() override;   // keep-alives
  // Forgets every client silent for more than 910 ms at now, with its ids.
  void VerifyClients(uint32_t now);
  // Gives up the multicast identifier and every client.
  void Shutdown();

  uint16_t McastId() const { return m_mcastId.load(); }
  // The class-108 object of a network; null when none.
  static DnQalServerO* Of(uint16_t network);

 private:
  class VerifyJob : public AlarmJob {
   public:
    explicit VerifyJob(DnQalServerO& s) : AlarmJob(AlarmJobPriMed, "m_verify_alarm"), server(s) {}
    ~VerifyJob() override { Cancel(0); }
    void StartJob() override;

   private:
    DnQalServerO& server;
  };
  bool connect_mcast();
  uint8_t OwnMac() const;

  QalName m_portName;
  std::atomic<uint16_t> m_mcastId{dnqal::kNoId};
  uint16_t m_mcastCounter = 0;   // under the CAN send mutex
  Mutex m_clientMx;              // grants and client checks
  Mutex m_mcastMx;               // taking the multicast id (also on the receive task)
  VerifyJob m_verify;
};

// The QAL server of DeviceNet port `port`: made when the network has a
// Connection class (net level 1 on port 1, else 0).
class DnQalServer {
 public:
  explicit DnQalServer(int port);
  DnQalServerO* Object() const { return m_object; }

 private:
  DnQalServerO* m_object = nullptr;
};

// Makes the shell command "dnpi" (once).
void DnQalInit();
