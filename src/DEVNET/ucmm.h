// The unconnected message manager of a DeviceNet stack, and the DeviceNet
// CAN identifiers.
//
// The UCMM owns the node's message-id allocation in the three message
// groups, composes and decomposes the 11-bit identifiers, answers the open
// and close requests that other nodes send to the unconnected port, opens
// explicit connections to other nodes on the stack's own behalf, tells
// whether the network and a given node are on line, and finds the nodes
// present on the network. It is a consumer on the stack's link and belongs
// to the stack's Connection class, through which it reaches the parameters
// (own MAC id) and the connection objects.
//
// Identifiers (MAC ids 0 .. 63):
//   group 1  message id x 64 + MAC          message ids 0 .. 15   0x000 .. 0x3FF
//   group 2  0x400 + MAC x 8 + message id   message ids 0 .. 5    0x400 .. 0x5FF
//   group 3  0x600 + message id x 64 + MAC  message ids 0 .. 4    0x600 .. 0x7BF
//   group 4  0x7C0 + message id             (not composed)        0x7C0 .. 0x7EE
//
// Threads: consume_data runs on the link's receive task; the client calls
// (open_request, IsNodeOnline, Who) run on their callers' tasks and block
// them for their waits (200 ms an open, (own MAC + 25) x 2 ms a probe,
// 50 ms a probe pass). NoteCheck and NodeBackSince share a leaf mutex and
// may be called from any thread. One SendAndReceive or probe pass runs at a time.
// Locks: the message-id states change under a leaf mutex of the UCMM that
// comes after the Connection class mutex; the node search runs under a
// mutex of its own, held across its probe pass, and never taken by the
// receive task. The receive task waits at most kClassLockWaitMs for the
// Connection class mutex (a thread holding it may be waiting for this
// task's current hand-over, see canlink.h) and drops the request when it
// cannot get it. The client calls hold no lock of the Connection class
// while they wait for a reply.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "CAN/can.h"
#include "CAN/canlink.h"
#include "DEVNET/connection.h"
#include "DEVNET/dnids.h"
#include "OS/locks.h"
#include "OS/semaphore.h"

class CONNECTION_C;
class CONNECTION_O;

// A preference list of four message groups: the first 1 .. 4, the others
// 0 .. 4 (0 none). Group 4 means any group.
class MsgGroup {
 public:
  MsgGroup(uint8_t g1, uint8_t g2 = 0, uint8_t g3 = 0, uint8_t g4 = 0);
  bool contains(uint8_t g) const;
  uint8_t operator[](int i) const { return m_groups[i & 3]; }

 private:
  uint8_t m_groups[4];
};

// Asked while a client call waits (the MAC id it works on and what it does:
// "ucmm get online", "ping", "ucmm open (predef) exp", "ucmm open exp");
// false ends the call. An empty function asks nothing.
using UcmmCallback = std::function<bool(int mac, char const* what)>;

class UCMM : public LINK_CONSUMER, public UcmmPort {
 public:
  enum IdState : uint8_t { kFree = 0, kAllocated = 1, kReserved = 2 };
  static constexpr uint32_t kOpenWaitMs = 200;
  static constexpr uint32_t kProbePassMs = 50;

  UCMM(CONNECTION_C& cls, bool predefinedSet);
  ~UCMM() override;   // DisableConnection

  // Every id that is not reserved becomes free; with the predefined set,
  // group 1 message 15 is reserved; the last node search is made a day old.
  void initialize() override;
  // 0 reserved; 2 used, reserved or a bad group.
  int reserve_message_id(uint8_t group, uint8_t message);
  // 0 with *message the first free id (from the top or from 0); -1 off line
  // or a bad group; 2 none free (logged).
  int allocate_message_id(uint8_t group, uint8_t* message, bool fromTop);
  // 0 freed; -1 not allocated (reserved ids too) or out of range.
  int deallocate_message_id(uint8_t group, uint8_t message);
  // A composed id with the own MAC, 0xFFFF when none is free.
  uint16_t allocate_connection_id(uint8_t group, bool fromTop) override;
  // Frees the message id of an own id; -1 for any other id.
  int deallocate_connection_id(uint16_t id) override;
  IdState MessageIdState(uint8_t group, uint8_t message) const;

  // Takes the unconnected request ids 0x780 .. 0x7BF and marks the stack on
  // line. Disable: off line, every id of the UCMM released.
  void EnableConnection() override;
  void DisableConnection() override;
  bool IsDevnetOnline(int32_t timeoutMs);
  bool IsDevnetOnline(UcmmCallback const& callback);

  // Sends message and waits up to timeoutMs for a frame on replyId, which
  // then stands in message. 0 reply, 1 time-out, 3 the reply id is in use.
  int SendAndReceive(CAN_MESSAGE& message, int32_t timeoutMs, uint32_t replyId);
  // A probe that a present node answers with an error response; returns
  // the id its reply comes on.
  uint32_t FakeOpen(CAN_MESSAGE& message, uint8_t mac, bool predefined);
  // 0 not found, 1 answered the unconnected probe, 2 the predefined one.
  int IsNodeOnline(uint8_t mac, UcmmCallback const& callback);

  // Client side of the UCMM open: a new local explicit connection to mac,
  // or null with the general and additional codes.
  CONNECTION_O* open_request(uint8_t mac, uint8_t bodyFormat, uint8_t group, uint8_t* general,
                             uint8_t* additional);
  // Opens the explicit connection of another node's predefined set.
  CONNECTION_O* open_predef_exp(uint8_t mac, uint8_t choice, uint8_t* general, uint8_t* additional);
  // Opens with retries in one group (callback asked after time-outs). The
  // UCMM open asks for body format 0; choice is the allocation choice of
  // the predefined set, asked first in group 2.
  CONNECTION_O* open_request(uint8_t mac, uint8_t group, UcmmCallback const& callback,
                             uint8_t choice, uint8_t* general, uint8_t* additional);
  // Tries the groups of the list in order (4, 3, 2, 1 with 4 in it, else
  // 2, 3, 1; the latter ends when group 2 was refused with 0x02).
  CONNECTION_O* open_request(uint8_t mac, MsgGroup const& groups, UcmmCallback const& callback,
                             uint8_t choice, uint8_t* general, uint8_t* additional);

  // Node search: the MAC ids found (bit n = MAC n), probing every MAC id not
  // excluded (the predefined probe too when predefined is set), reusing
  // answers younger than maxAgeMs.
  uint64_t Who(uint64_t exclude, bool predefined, uint32_t maxAgeMs);

  // Receive task: awaited replies, probe answers, open and close requests.
  void consume_data(CAN_MESSAGE const& message) override;

  // Starts of other nodes, told by the duplicate MAC id checks that the
  // DeviceNet object sees on their ids (receive task); sender is what the
  // check carries after its first byte's response flag: port, vendor id and
  // serial number. A node on its way on line checks its id with two
  // requests a check time-out apart that nobody answers, and goes on line
  // a check time-out after the second. Nothing else counts as a start: a
  // lone request (a search that the node missed, a device probing the id
  // while the node is busy), requests of different senders, or requests
  // that the node answers (another node's search).
  void NoteCheck(uint8_t mac, bool response, uint64_t sender);
  // True when mac has come on line anew after sinceMs: the first request of
  // such a check came after sinceMs, and its second is kNodeBackMs old (or
  // the node has answered since it went on line). The connections it had
  // before are gone with its last run.
  bool NodeBackSince(uint8_t mac, uint32_t sinceMs) const;
  static constexpr uint32_t kNodeBackMs = 1500;
  // The check time-out of the node that checks, and how far apart its two
  // requests may come as seen here.
  static constexpr uint32_t kCheckTimeoutMs = 1000;
  static constexpr uint32_t kCheckGapMinMs = 500;
  static constexpr uint32_t kCheckGapMaxMs = 2500;

  // How long the receive task waits for the Connection class mutex before
  // it drops a request (the requester asks again after its time-out).
  static constexpr long kClassLockWaitMs = 50;

 private:
  struct Impl;
  // The answer to a request (header byte first) on 0x740 + own MAC.
  void Respond(uint8_t const* data, uint8_t length);
  void OpenIndication(CAN_MESSAGE const& request, uint8_t header);
  void CloseIndication(CAN_MESSAGE const& request, uint8_t header);
  void Group2OnlyIndication(CAN_MESSAGE const& request);
  // Sends the probes to the MAC ids of the masks and collects answers for
  // 50 ms.
  void DoWho(uint64_t predefinedMask, uint64_t unconnectedMask);
  // Gives a reply id back to the link when this UCMM still holds it.
  void ReleaseReplyId(uint32_t id);
  // One message id in group 3, else 2, else 1; false when none is free.
  bool AllocateAnyGroup(uint8_t* group, uint8_t* message);

  CONNECTION_C& cls;
  std::unique_ptr<Impl> impl;
};
