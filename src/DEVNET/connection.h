// The Connection class (class 5) of a DeviceNet stack.
//
// CONNECTION_C, the class object (instance 0), owns the stack's link, its
// UCMM, its Message Router, the connection tasks ("ConnClass <network>.<n>")
// and the instance numbering. Each CONNECTION_O is one connection: an explicit
// messaging connection (requests go to the Message Router, responses to the
// local client that sent the request) or an I/O connection that moves the
// data of an application object's attribute. A table decides what every
// service request and every timer or receive event does in each state; the
// events run on the connection tasks.
//
// Instance numbers: 1 to 5 the predefined master/slave set (1 explicit,
// 2 poll, 3 bit strobe, 4 change of state or cyclic, 5 multicast poll);
// 6 to 255 made on demand.
//
// Threads and locks:
// - consume_data runs on the link's receive task, the events on the
//   connection tasks, the timers (alarm jobs) only post events, and the
//   clients' transmit_exp / transmit_io run on their own tasks. They meet on
//   the connection's mutex; a receive that cannot get it within 10 ms (a
//   production may be waiting for room on the bus) leaves its frame in the
//   connection's backlog, which the next receive or a connection task works
//   off in arrival order. Only a full backlog drops a frame.
// - Lock order: PTRLST::TreeLock, then the class mutex (creation, deletion,
//   the walk over the instances), then a connection's mutex. A caller that
//   holds a connection's mutex never waits for the class mutex, and one that
//   holds the class mutex alone (ClassLock) never waits for the tree: no
//   look-up, publication or deletion under it (the ranks, lockorder.h).
//   CONNECTION_C::Guard takes the first two in that order; every path that
//   may create or delete a connection holds it (the connection tasks hold it
//   for each event), so a deletion inside an event keeps the order.
// - Calls into application objects made under a connection's mutex (the
//   consumed data, the produced data, Connect, Disconnect) must not look
//   objects up in the tree: a connection task may hold the tree's mutex
//   while it waits for that connection.
// - A connection is destroyed only under the class mutex (DeleteObject); a
//   caller that looked one up keeps it alive by holding the class mutex
//   (ClassLock) while it uses it. An event still queued for a connection
//   that is gone meanwhile is dropped.
// - Event posting never waits. A full mailbox is logged; a timer whose event
//   could not be posted tries again shortly, so no watchdog or
//   acknowledge time-out is lost; so do a complete request and a deferred
//   deletion that found the mailbox full.
//
// Connections of peers: a connection that another node made (an explicit
// connection opened through the unconnected port, an I/O connection made
// by a Create request) belongs to that node. One node holds at most
// kMaxPeerConnections of them. An I/O connection that a peer made and has
// not set up is deleted kConfiguringTimeoutMs after the peer's last
// Set_Attribute_Single to it, and when the explicit connection it was made
// through goes. A peer sets a consumed connection id only to an id that it
// allocates itself (group 1, 2 or 3, a message id of the group, its MAC
// id), only on a connection that it owns or that this node made, and never
// to an id that another receiver holds. An explicit connection that a peer
// opens on an id that an explicit connection of its own consumes replaces
// that one: the peer has given it up.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "CAN/can.h"
#include "CAN/canlink.h"
#include "DEVNET/asc.h"
#include "DEVNET/dnparam.h"
#include "OS/alarm.h"
#include "OS/locks.h"
#include "lib/util/sup/led.h"

class UCMM;
class MSGRTR;
class CONNECTION_C;
class CONNECTION_O;
class CONNECTION_TASK;

// What the Connection class asks of the UCMM (ucmm.h) that it owns: the
// unconnected port on and off line, and connection ids for its connections.
class UcmmPort {
 public:
  // The UCMM of the class (made by the UCMM's own module).
  static std::unique_ptr<UcmmPort> Make(CONNECTION_C& cls, bool predefinedSet);
  virtual ~UcmmPort() = default;
  virtual void initialize() = 0;
  virtual void EnableConnection() = 0;
  virtual void DisableConnection() = 0;
  // A composed id with the own MAC, 0xFFFF when none is free.
  virtual uint16_t allocate_connection_id(uint8_t group, bool fromTop) = 0;
  // Frees the message id of an own id; -1 for any other id.
  virtual int deallocate_connection_id(uint16_t id) = 0;
};

// What a connection asks of the DeviceNet object (devicenet.h), which
// allocates the predefined master/slave set through an explicit connection
// (the parent) and owns the I/O connections it made for it (the children).
class PredefinedSetOwner {
 public:
  // Whether instance is the parent of the set and its I/O connections are
  // established.
  virtual bool paternity_test(uint16_t instance) = 0;
  // Instance timed out or went: the set's connections that depend on it go.
  virtual void release_my_children(uint16_t instance) = 0;

 protected:
  ~PredefinedSetOwner() = default;
};

// The receiver of the explicit responses that arrive on a local explicit
// connection (the explicit-message client).
class EXP_MESSAGE_USER {
 public:
  virtual ~EXP_MESSAGE_USER() = default;
  // A complete, reassembled response (service byte first); called on a
  // connection task. The data stays valid until the next request.
  virtual void response_exp(uint8_t const* data, uint16_t length) = 0;
};

// Framing of a user protocol around the data of a request and its reply:
// four lengths (request header, reply header, request trailer, reply
// trailer) and one buffer that holds, on sending, the request header
// followed by the request trailer.
struct EXP_USER_PROTOCOL {
  uint8_t request_header = 0;
  uint8_t reply_header = 0;
  uint8_t request_trailer = 0;
  uint8_t reply_trailer = 0;
  uint8_t* buffer = nullptr;
};

// The class object of the connections of one network.
class CONNECTION_C : public ASC {
 public:
  static constexpr uint16_t kRevision = 1;
  static constexpr uint16_t kFirstDynamicInstance = 6;
  static constexpr int kTaskPriority = 30;
  static constexpr unsigned kTaskStack = 4000;
  static constexpr unsigned kMailboxEvents = 20;
  // Connections one peer may hold: the ids a node allocates for its own
  // connections (16 in group 1, 6 in group 2, 5 in group 3), one per
  // connection that it can use at once.
  static constexpr unsigned kMaxPeerConnections = 27;
  // How long an I/O connection that a peer made may stay not set up after
  // the peer's last attribute set: the first-message watchdog of a new
  // connection, five times a client's default reply wait.
  static constexpr uint32_t kConfiguringTimeoutMs = 10000;
  // No peer: a connection that this node made for itself.
  static constexpr uint8_t kNoPeer = 0xFF;

  // Builds the UCMM (with the predefined-set flag), the Message Router and
  // the link (red and green: the network LED pair); drops the controller's
  // receive ids; sets the bit rate from the parameters; next instance 6.
  // The connection tasks start in Publish().
  CONNECTION_C(uint16_t network, DNParameter& parameters, CAN_CONTROLLER& controller, LED& red,
               LED& green, LINK_FLAGS& flags, bool predefinedSet, unsigned taskCount);
  // The link's shutdown flag must be set. Wakes and ends the tasks, closes
  // down, destroys link, router and UCMM.
  ~CONNECTION_C() override;

  // Joins the tree (with the router) and starts the connection tasks.
  void Publish();

  // The class object of a network; null when the network has none.
  static CONNECTION_C* Of(uint16_t network);

  DNParameter& Parameters() const { return parameters; }
  uint8_t OwnMac() const { return parameters.MACId(); }
  UCMM& Ucmm() const;
  MSGRTR& Router() const { return *router; }
  LINK_BASE& Link() const { return *link; }
  CAN_CONTROLLER& Controller() const { return controller; }
  LINK_FLAGS& Flags() const { return flags; }
  // Creation, deletion and the walk over the instances (recursive). A
  // caller that may create or delete connections takes Guard instead.
  Mutex& ClassLock() const { return classMx; }

  // The tree's mutex, then the class mutex, for a scope.
  class Guard {
   public:
    explicit Guard(CONNECTION_C const& c);
    ~Guard();
    Guard(Guard const&) = delete;
    Guard& operator=(Guard const&) = delete;

   private:
    CONNECTION_C const& cls;
  };

  // The DeviceNet object of the stack, set once by the stack after it made
  // it (null before and in tests without one).
  void SetDeviceNet(PredefinedSetOwner* d) { deviceNet.store(d); }
  PredefinedSetOwner* DeviceNet() const { return deviceNet.load(); }

  // On line: send mode 0, UCMM initialize and EnableConnection, network
  // state 1. Off line: network state 0.
  void OnLine();
  void OffLine();
  // Controller reset, every connection deleted, next instance 6, UCMM
  // DisableConnection.
  void CloseDown();
  // Unless the network state is 0 or 4: 3 when an I/O connection timed out,
  // else 2 when a connection is established, else 1.
  void update_network_state();

  // *n 0 asks for a dynamic number (6 .. 255, wrapping), 1 .. 5 is taken as
  // is. False while off line (network state 0) or when none is free.
  bool make_instance_no(uint16_t* n);

  // An I/O connection in state configuring.
  CONNECTION_O* CreateObject(uint16_t instance);
  // An explicit connection, established at once. group 1 .. 4, body format
  // 0 .. 3, mac 0 .. 63; server: the connection answers requests (else it
  // is a client's connection and carries its responses).
  CONNECTION_O* CreateObject(uint16_t producedId, uint16_t consumedId, uint8_t group,
                             uint8_t bodyFormat, uint8_t mac, uint16_t remoteInstance, bool server,
                             uint16_t instance);
  // An I/O connection of a class 1 .. 3 trigger, or class 0 producing and
  // consuming per its trigger; a used id above 2031 gives null. Applied at
  // once except on instances 2 and 4.
  CONNECTION_O* CreateObject(uint16_t consumedId, uint16_t consumedSize, path consumedPath,
                             uint16_t producedId, uint16_t producedSize, path producedPath,
                             uint8_t transportClassTrigger, uint16_t instance);
  // A class 0 I/O connection: a server consumes on id, a client produces on
  // it. Applied at once; an id above 2031 gives null.
  CONNECTION_O* CreateObject(uint16_t id, uint16_t size, path p, uint8_t transportClassTrigger,
                             uint16_t instance);
  // Destroys a connection whose state is not 0 (under Guard and the
  // connection's mutex) and clears the pointer; a pointer to a connection
  // that is gone already is only cleared. A connection whose own event runs
  // on the calling thread is freed once that event has returned.
  void DeleteObject(CONNECTION_O*& connection);

  // The connection of that instance number, null when none (hold ClassLock
  // while using it).
  CONNECTION_O* Connection(uint16_t instance) const;
  // Connections that the peer with MAC id mac made and that still exist.
  unsigned PeerConnections(uint8_t mac) const;
  // The MAC id of the node at the other end of the explicit connection
  // instance, through which a request came; kNoPeer for 0 (a request of
  // this node's own) or an instance that is no explicit connection.
  uint8_t RequesterMac(uint16_t instance) const;

  // Posts an event for a connection (instance 0: for every connection in
  // turn) to the connection tasks; never waits. False when the mailbox was
  // full (logged) or there is no such connection. Not for a holder of a
  // connection's mutex.
  bool PostEvent(uint16_t instance, uint8_t event);
  // Events posted and not yet run to their end: 0 once the task has run
  // every event posted before.
  unsigned PendingEvents() const;

  // Class attribute 1 (revision); the Create service makes an I/O
  // connection in state configuring.
  DeviceNetResult GetAttributeSingle(uint8_t attribute, uint8_t* buffer, uint16_t* length) override;
  DeviceNetResult Create(uint8_t const* request, uint16_t length, uint16_t* instance, uint8_t* reply,
                         uint16_t* replyLength) override;

  bool execute(uint8_t service, uint8_t const* request, uint16_t length, uint8_t* reply,
               uint16_t* replyLength, uint8_t* general, uint8_t* additional) override;

 private:
  friend class CONNECTION_O;
  friend class CONNECTION_TASK;
  struct Impl;

  // A Create request: an I/O connection in state configuring, owned by the
  // peer of the explicit connection requester (0: none).
  DeviceNetResult CreateFor(uint16_t requester, uint16_t* instance);
  // Posts (instance, serial, event) without waiting; serial names one
  // connection object (0: the class object). False when the mailbox is full.
  bool Post(uint16_t instance, uint32_t serial, uint8_t event);
  // One event taken from the mailbox, on a connection task.
  void RunEvent(uint16_t instance, uint32_t serial, uint8_t event);
  void RunEventOn(CONNECTION_O* c, uint8_t event);
  // A new connection with a number (0: dynamic); under Guard.
  CONNECTION_O* NewConnection(uint16_t instance);
  // Frees the connections that were destroyed while their own event ran,
  // once that has returned; under Guard.
  void Reap();

  DNParameter& parameters;
  CAN_CONTROLLER& controller;
  LINK_FLAGS& flags;
  std::atomic<PredefinedSetOwner*> deviceNet{nullptr};
  mutable Mutex classMx{LockRank::DnConnClass};
  std::unique_ptr<UcmmPort> ucmm;
  std::unique_ptr<MSGRTR> router;
  std::unique_ptr<LINK_BASE> link;
  std::unique_ptr<Impl> impl;   // instance numbering, mailbox, tasks
};

// One connection.
class CONNECTION_O : public ASC, public LINK_CONSUMER, public DnConnection {
 public:
  enum CONN_STATE : uint8_t {
    NON_EXISTENT = 0,
    CONFIGURING = 1,
    WAITING_FOR_CONNECTION_ID = 2,
    ESTABLISHED = 3,
    TIMED_OUT = 4,
    DEFERRED_DELETE = 5,
  };
  enum INSTANCE_TYPE : uint8_t { MESSAGING_CONNECTION = 0, IO_CONNECTION = 1 };
  enum TIMEOUT_ACTION : uint8_t {
    TRANSITION_TO_TIMED_OUT = 0,
    AUTO_DELETE = 1,
    AUTO_RESET = 2,
    DEFERRED_DELETE_ACTION = 3,
  };
  enum CONN_EVENTS : uint8_t {
    EV_NONE = 0,
    EV_DELETE = 1,
    EV_SET_ATTRIBUTE = 2,
    EV_GET_ATTRIBUTE = 3,
    EV_RESET = 4,
    EV_APPLY = 5,
    EV_WATCHDOG = 6,
    EV_FRAGMENT_ACK_TIMEOUT = 7,
    EV_TRANSMISSION_TRIGGER = 8,
    EV_EXPLICIT_MESSAGE = 9,
    EV_DELETE_NOW = 10,
    EV_NOT_SET_UP = 11,   // a peer's connection not set up in time, or orphaned
    EV_BACKLOG = 12,      // frames received while the connection was busy
  };
  // Instance numbers of the predefined master/slave set.
  enum PredefinedInstance : uint16_t {
    kExplicitInstance = 1,
    kPollInstance = 2,
    kBitStrobeInstance = 3,
    kCosInstance = 4,
    kMulticastPollInstance = 5,
  };
  static constexpr uint16_t kBufferSize = 256;
  // Frames a busy connection keeps for later (more than a whole message of
  // kBufferSize bytes in fragments).
  static constexpr uint32_t kBacklogFrames = 64;
  static constexpr uint16_t kNoId = 0xFFFF;
  static constexpr uint32_t kFragmentAckMs = 500;
  static constexpr uint32_t kFirstMessageWatchdogMs = 10000;

  // Made by CONNECTION_C only.
  CONNECTION_O(CONNECTION_C& cls, uint16_t instance);
  ~CONNECTION_O() override;

  CONNECTION_C& Class() const { return cls; }
  uint8_t State() const;
  uint8_t InstanceType() const;
  uint8_t BodyFormat() const;
  uint8_t RemoteMac() const;           // bits 0 .. 5 of the header byte
  uint16_t RemoteInstance() const;     // the peer's connection instance (clients)
  uint8_t Group() const;               // message group of an explicit connection
  uint16_t ConsumedConnectionId() const;
  uint16_t ProducedConnectionSize() const;
  uint16_t ConsumedConnectionSize() const;
  uint16_t ExpectedPacketRate() const;
  uint8_t WatchdogTimeoutAction() const;
  bool DeletePending() const;
  bool TransmitBusy() const;
  // DnConnection
  uint16_t ConnectionInstance() const override { return InstanceNo(); }
  uint16_t ProducedConnectionId() const override;

  bool execute(uint8_t service, uint8_t const* request, uint16_t length, uint8_t* reply,
               uint16_t* replyLength, uint8_t* general, uint8_t* additional) override;
  // Under the connection's mutex: the action of the event in the state.
  // False with *general (and *additional) set when the action answers an
  // error. requester: the MAC id of the peer whose request this is
  // (CONNECTION_C::kNoPeer for this node's own).
  bool handle_event(uint8_t event, uint8_t const* request, uint16_t length, uint8_t* reply,
                    uint16_t* replyLength, uint8_t* general, uint8_t* additional,
                    uint8_t requester = CONNECTION_C::kNoPeer);

  // The attributes, one row each, answered under the connection's mutex.
  static std::span<DnAttr<CONNECTION_O> const> Attributes();
  DeviceNetResult GetAttributeSingle(uint8_t attribute, uint8_t* buffer, uint16_t* length) override;
  DeviceNetResult SetAttributeSingle(uint8_t attribute, uint8_t const* data, uint16_t length) override;

  // Receive task: reassembly, acknowledges, watchdog restart.
  void consume_data(CAN_MESSAGE const& frame) override;
  // An explicit request (service, class, instance per the body format,
  // the protocol's bytes around the data) to the peer; client gets the
  // response. 0 sent (or its first fragment), -1 busy, too long or not
  // established.
  int transmit_exp(EXP_MESSAGE_USER* client, uint8_t service, uint16_t cls, uint16_t instance,
                   uint8_t const* data, uint16_t length, EXP_USER_PROTOCOL const* protocol = nullptr);
  // Produces data on a client connection triggered by change of state or
  // the application; -1 otherwise or when held back.
  int transmit_io(uint8_t const* data, uint16_t length);
  // Arms the transmission trigger after the production inhibit time.
  void transmit_kick();
  // Deferred deletion: marks the connection and posts the delete event.
  void Delete();
  // The Reset service's transitions. Under Guard (as on a connection task).
  void reset();

  // Attribute setters; each first checks the access in the current state.
  // One that may apply the attributes (the expected_packet_rate of
  // instances 2 and 4) runs under Guard.
  DeviceNetResult set_transportClass_trigger(uint8_t v);
  DeviceNetResult set_produced_connection_id(uint16_t v);
  DeviceNetResult set_consumed_connection_id(uint16_t v);
  DeviceNetResult set_initial_comm_characteristics(uint8_t v);
  DeviceNetResult set_produced_connection_size(uint16_t v);
  DeviceNetResult set_consumed_connection_size(uint16_t v);
  DeviceNetResult set_expected_packet_rate(uint16_t v);
  DeviceNetResult set_watchdog_timeout_action(uint8_t v);
  DeviceNetResult set_produced_connection_path(path p);
  DeviceNetResult set_consumed_connection_path(path p);
  DeviceNetResult set_production_inhibit_time(uint16_t v);

  // The attributes applied: ids allocated as needed, the state becomes
  // established (or waiting for a connection id). 0, or a status with the
  // failing attribute in *failing.
  DeviceNetResult apply_attributes(uint16_t* producedId, uint16_t* consumedId, uint8_t* failing);
  // Productions held back by the production inhibit time, not made yet.
  uint32_t HeldBackProductions() const;

  // Logical-segment path codec: class 0x20/0x21, instance 0x24/0x25,
  // attribute 0x30/0x31 (16-bit values little-endian, the short form up to
  // 255). Encode gives the length written (0 for the undefined path), or -1
  // when cap is too small; Decode a CIP status (0 success).
  static int EncodePath(path const& p, uint8_t* out, uint16_t cap);
  static DeviceNetResult DecodePath(uint8_t const* data, uint16_t length, path* p);

 private:
  friend class CONNECTION_C;
  friend class CONNECTION_TASK;
  struct State_;
  class CONNECTION_TIMER;
  class REPOST_TIMER;

  void initialize_exp_msg_object(uint16_t producedId, uint16_t consumedId, uint8_t group,
                                 uint8_t bodyFormat, uint8_t mac, uint16_t remoteInstance, bool server);
  void initialize_io_object();
  // The table's action for the event; under the mutex.
  bool run_action(uint8_t action, uint8_t const* request, uint16_t length, uint8_t* reply,
                  uint16_t* replyLength, uint8_t* general, uint8_t* additional);
  // Whether a set of the attribute is allowed in the current state: the
  // allow of every settable row, read from the row's states mask.
  static DeviceNetResult Allowed(CONNECTION_O& c, DnAttr<CONNECTION_O> const& row);
  // The row of an attribute that is a field of the state, written by its
  // setter (the field's size is the wire width); of a path attribute.
  template <auto Field, auto Setter>
  static constexpr DnAttr<CONNECTION_O> FieldRow(uint8_t id, uint32_t states);
  template <auto Field, auto Setter>
  static constexpr DnAttr<CONNECTION_O> PathRow(uint8_t id);
  DeviceNetResult CheckSetAccess(uint8_t attribute);
  // A path attribute's value: encoded into a reply; decoded from set data.
  static DeviceNetResult PutPath(path const& p, uint8_t* buffer, uint16_t* length);
  static DeviceNetResult TakePath(uint8_t const* data, uint16_t length, path* p);
  bool Consumes() const;
  bool Produces() const;
  bool IsClient() const;
  void set_wd_timer();
  void watchdog_timeout();
  void explicit_message();
  // One received frame, under the connection's mutex.
  void consume_frame(CAN_MESSAGE const& frame);
  // The frames left in the backlog, in their order (under the mutex).
  void consume_backlog();
  void fragment_ack_timeout();
  void destroy();
  // Takes the consumed id on the link; false when the id came from a peer
  // and another receiver holds it.
  bool take_consumed_id();
  // Marks a new connection as made by peer mac through the explicit
  // connection parent; under Guard.
  void made_by_peer(uint8_t mac, CONNECTION_O const* parent);
  // Whether the requesting peer may make this connection consume id.
  DeviceNetResult peer_may_consume(uint8_t requester, uint16_t id) const;
  void send_frame(uint8_t const* data, uint8_t length);
  void send_ack(uint8_t ackByte, uint8_t status);
  void got_ack(uint8_t count, uint8_t status);
  void transmit_fragmentation(bool retry);
  int private_transmit_io(uint8_t const* data, uint16_t length);
  void log_defrag(CAN_MESSAGE const& frame, char const* kind, uint8_t error, uint16_t soFar);

  CONNECTION_C& cls;
  std::unique_ptr<State_> st;   // fields, buffers, timers, mutex
};
