// The explicit-message client of a DeviceNet node.
//
// EXP_CONNECTION_CLIENT opens an explicit messaging connection to another
// node (through the local UCMM, or the other node's predefined master/slave
// set), sends one explicit request at a time and waits for its reply, reads
// and writes the remote node's Connection object instances, allocates and
// releases the remote predefined set, and builds I/O connections between
// this node and the remote one (SetupIO).
//
// Results: every failure reaches the caller as two CIP status bytes (general
// and additional). The client's own codes are general 0x1F with additional
// 1 (no reply in time), 2 (reply malformed, of the wrong service or longer
// than the caller's buffer) or 4 (the local connection refused to send).
//
// Threads and locks: callers run on their own tasks; responses arrive on a
// connection task through response_exp. One process-wide mutex serialises
// every explicit transaction of every client on every network, and one
// process-wide semaphore carries the arrival of a response to the waiting
// requester; the wait is bounded by the connection's expected packet rate
// (2000 ms when that is 0). The mutex is never taken by a connection task.
// A client object itself is used by one caller at a time.
//
// A remote node that has come on line anew since the connection was opened
// (its duplicate MAC id check, as the UCMM saw it) has no such connection
// any more: the client then counts as closed without asking the node, and a
// request waiting for its reply ends as unanswered at once.
#pragma once

#include <atomic>
#include <cstdint>

#include "DEVNET/asc.h"
#include "DEVNET/connection.h"
#include "DEVNET/ucmm.h"
#include "OS/alarm.h"
#include "OS/locks.h"

class Semaphore;

class EXP_CONNECTION_CLIENT : public EXP_MESSAGE_USER {
 public:
  // The outcome of the last transaction.
  enum ExpTransferState : uint8_t {
    kSending = 0,
    kSendRefused = 1,
    kNoReply = 2,
    kReplyReceived = 3,
    kErrorReply = 4,
    kReplyMalformed = 5,
  };
  // Kinds of I/O connection that SetupIO builds: 0 a dynamic pair (data
  // streams), 1 the remote node's polled instance, 2 its change-of-state
  // instance, 3 a dynamic instance that falls back to the bit-strobe one.
  enum IOType : uint8_t {
    kIoDynamic = 0,
    kIoPolled = 1,
    kIoChangeOfState = 2,
    kIoDynamicOrStrobe = 3,
  };
  // One direction of an I/O connection: the application object's attribute,
  // the path the connection carries and the data size.
  struct zov_spec {
    ASC::path application;
    ASC::path connection;
    uint16_t size = 0;
  };

  // The client's own status codes.
  static constexpr uint8_t kOwnGeneral = 0x1F;
  static constexpr uint8_t kNoReplyInTime = 1;
  static constexpr uint8_t kBadReply = 2;
  static constexpr uint8_t kSendRefusedCode = 4;
  // The reply wait when the connection's expected packet rate is 0.
  static constexpr uint32_t kDefaultWaitMs = 2000;
  // The rate a new connection has; another one is set on both ends.
  static constexpr uint16_t kUnchangedRate = 2500;
  // Pause after a connection came back, before it is used.
  static constexpr unsigned kSettleMs = 100;
  static constexpr uint8_t kNoMac = 255;

  // Bound to the Connection class of a network (none: the client can open
  // nothing until UseDevnet finds one).
  explicit EXP_CONNECTION_CLIENT(uint16_t network);
  // Bound to the Connection class of the network of object; with null, to
  // that of the first network of the tree. Asserts when there is none.
  explicit EXP_CONNECTION_CLIENT(ASC const* object);
  // The owner must Close before destroying (asserted).
  ~EXP_CONNECTION_CLIENT() override;
  EXP_CONNECTION_CLIENT(EXP_CONNECTION_CLIENT const&) = delete;
  EXP_CONNECTION_CLIENT& operator=(EXP_CONNECTION_CLIENT const&) = delete;

  // Close, then bind to another network; -1 when it has no Connection class.
  int UseDevnet(uint16_t network);

  // Opens the explicit connection to mac. rate: expected packet rate in ms;
  // choice (may be null): the allocation choice asked of the predefined set
  // on entry, the one in force on return. 0 open; else the CIP general
  // status, or -1 (also when a connection is open already).
  int open_request(uint8_t mac, MsgGroup const& groups, UcmmCallback const& callback, uint16_t rate,
                   uint8_t* choice = nullptr);
  // One request and its reply. *replyLength: the capacity on entry, the
  // received length (protocol header and trailer included) on return.
  // 0 success reply; -1 otherwise with the error bytes set (untouched when
  // nothing is open).
  int transmit_exp(uint8_t service, uint16_t cls, uint16_t instance, uint8_t const* data, uint16_t length,
                   uint8_t* reply, uint16_t* replyLength, uint8_t* general, uint8_t* additional,
                   EXP_USER_PROTOCOL const* protocol = nullptr);
  // Closes the connection; the result of the closing request, -1 when
  // nothing is open.
  int Close(uint8_t* general, uint8_t* additional);

  // A complete response from the local connection (connection task).
  void response_exp(uint8_t const* data, uint16_t length) override;

  bool IsOpen() const { return connection != nullptr; }
  // True while open and its local connection still exists with a produced
  // id (its watchdog or the peer may have deleted it meanwhile), and the
  // remote node has not come on line anew since it was opened.
  bool Usable() const;
  uint8_t RemoteMac() const { return remoteMac; }
  uint8_t TransferState() const { return transferState; }
  CONNECTION_C* ConnectionClass() const { return connCls; }
  // The local connection while open (null when closed).
  CONNECTION_O* LocalConnection() const { return connection; }

  // ---------------------------------------------------------- remote Connection object
  // Each one request to class 5 of the remote node; 0 or the failing
  // transmit_exp result.
  int create(uint16_t* instance, uint8_t* general, uint8_t* additional);
  int Delete(uint16_t instance, uint8_t* general, uint8_t* additional);
  int apply_attributes(uint16_t instance, uint16_t* producedId, uint16_t* consumedId, uint8_t* general,
                       uint8_t* additional);
  int get_state(uint16_t instance, uint8_t* state, uint8_t* general, uint8_t* additional);
  int get_produced_connection_id(uint16_t instance, uint16_t* id, uint8_t* general, uint8_t* additional);
  int get_consumed_connection_id(uint16_t instance, uint16_t* id, uint8_t* general, uint8_t* additional);
  int get_produced_connection_size(uint16_t instance, uint16_t* size, uint8_t* general, uint8_t* additional);
  int get_consumed_connection_size(uint16_t instance, uint16_t* size, uint8_t* general, uint8_t* additional);
  int get_expected_packet_rate(uint16_t instance, uint16_t* rate, uint8_t* general, uint8_t* additional);
  // Up to 10 bytes, cut to *length (in/out).
  int get_produced_connection_path(uint16_t instance, uint8_t* buffer, uint16_t* length, uint8_t* general,
                                   uint8_t* additional);
  int set_transportClass_trigger(uint16_t instance, uint8_t trigger, uint8_t* general, uint8_t* additional);
  int set_consumed_connection_id(uint16_t instance, uint16_t id, uint8_t* general, uint8_t* additional);
  int set_initial_comm_characteristics(uint16_t instance, uint8_t value, uint8_t* general, uint8_t* additional);
  int set_produced_connection_size(uint16_t instance, uint16_t size, uint8_t* general, uint8_t* additional);
  int set_consumed_connection_size(uint16_t instance, uint16_t size, uint8_t* general, uint8_t* additional);
  // *rate: the rate asked on entry, the one the remote node granted on return.
  int set_expected_packet_rate(uint16_t instance, uint16_t* rate, uint8_t* general, uint8_t* additional);
  int set_watchdog_timeout_action(uint16_t instance, uint8_t action, uint8_t* general, uint8_t* additional);
  int set_produced_connection_path(uint16_t instance, ASC::path p, uint8_t* general, uint8_t* additional);
  int set_consumed_connection_path(uint16_t instance, ASC::path p, uint8_t* general, uint8_t* additional);

  // ---------------------------------------------------------- remote predefined set
  // Allocate / Release on the remote DeviceNet object; 0 (also when choice
  // is 0) or the CIP general status of the failure. Allocate's reply byte
  // goes to *reply when given.
  int Allocate(uint8_t choice, uint8_t* general, uint8_t* additional, uint8_t* reply = nullptr);
  int Release(uint8_t choice, uint8_t* general, uint8_t* additional);

  // ---------------------------------------------------------- I/O connections
  // Creates and configures one Connection instance in the remote node. 0, or
  // the failing step's code with bit 7 set (the created instance is deleted
  // again).
  int SetUpRemoteConnection(uint16_t* remoteInstance, ASC::path consumedPath, uint16_t consumedSize,
                            ASC::path producedPath, uint16_t producedSize, uint16_t rate, uint16_t consumedId,
                            uint16_t* producedId, uint8_t trigger, uint8_t* general, uint8_t* additional,
                            uint8_t initialComm, bool keep_watchdog_action);
  // Builds an I/O connection pair (a local connection and the remote
  // instance). 0 or a step code; *localInstance and *producedId are 0 on
  // failure. remoteInstance (may be null): the Connection instance made in
  // the remote node (0 when none was made).
  int SetupIO(IOType type, zov_spec const& produced, zov_spec const& consumed, uint16_t rate,
              uint16_t inhibitMs, bool serverDirection, bool applicationTriggered, bool changeOfState,
              uint16_t* localInstance, uint16_t* producedId, uint8_t initialComm,
              uint16_t* remoteInstance = nullptr);

 private:
  int private_open(uint8_t choice, MsgGroup const& groups, UcmmCallback const& callback, uint16_t rate);
  int verify_master(int status, MsgGroup const& groups, UcmmCallback const& callback, uint16_t rate,
                    uint8_t* choice);
  // Deletes the local connection (if it still exists).
  void DropLocal();
  // Waits for a response to this client, passing over signals of others;
  // false after waitMs or once the remote node has come on line anew.
  bool AwaitOwnResponse(Semaphore& sem, long waitMs, uint32_t transaction);
  // True when the remote node has come on line anew since the open
  // connection was opened: the node has no such connection any more.
  bool PeerCameBack() const;
  // True when a local connection consumes the poll responses of mac.
  bool PollConnectionFrom(uint8_t mac) const;
  // A Get_Attribute_Single / Set_Attribute_Single of the remote class 5.
  int GetConnAttr(uint16_t instance, uint8_t attribute, uint8_t* out, uint16_t* length, uint8_t* general,
                  uint8_t* additional);
  int GetConnAttr16(uint16_t instance, uint8_t attribute, uint16_t* value, uint8_t* general,
                    uint8_t* additional);
  int SetConnAttr(uint16_t instance, uint8_t attribute, uint8_t const* data, uint16_t length, uint8_t* general,
                  uint8_t* additional);
  int SetConnAttr16(uint16_t instance, uint8_t attribute, uint16_t value, uint8_t* general, uint8_t* additional);
  int SetConnPath(uint16_t instance, uint8_t attribute, ASC::path p, uint8_t* general, uint8_t* additional);

  CONNECTION_C* connCls = nullptr;
  CONNECTION_O* connection = nullptr;
  uint16_t localInstance = 0;     // the instance number of connection
  uint32_t openedMs = 0;          // when connection was opened
  // The last response, copied on the connection task (guarded by rxMx).
  // A response is kept only while a transaction awaits one: awaited is the
  // number of that transaction (0: none), rxFor the one the response came
  // in, so a late response to a transaction that gave up answers no other.
  Mutex rxMx;
  uint32_t awaited = 0;
  uint32_t lastTransaction = 0;
  uint32_t rxFor = 0;
  uint16_t rxLength = 0;
  uint8_t rx[CONNECTION_O::kBufferSize];
  uint8_t remoteMac = kNoMac;
  uint8_t transferState = kSending;
};

// An explicit connection that its owner keeps open between requests and
// that its timed job closes once it has been idle for kIdleCloseMs. It is
// opened on first use, moved to another network or node as asked, and
// opened anew when it has gone stale: its last request found no answer, or
// its local connection was deleted (by its watchdog or the peer) or has no
// produced id any more.
//
// Threads: Connect, Transmit and CloseNow run under Lock(), on the owner's
// thread. The timed job runs on the alarm-job thread and closes only when
// it gets the lock at once: an owner that holds the lock arms the job again
// when it is done.
class IdleExpConn : public AlarmJob, public EXP_CONNECTION_CLIENT {
 public:
  static constexpr uint32_t kIdleCloseMs = 9000;
  // What Connect found: the open connection kept, a new one opened, no
  // Connection class on the network, or the open refused.
  enum Connected : uint8_t { kReused, kOpened, kNoNetwork, kOpenFailed };

  // jobName: the timed job's name; groups and rateMs: what every
  // connection it opens asks for; rank: the lock order rank of Lock().
  IdleExpConn(char const* jobName, uint16_t network, MsgGroup const& groups, uint16_t rateMs,
              LockRank rank = LockRank::None);
  ~IdleExpConn() override;

  Mutex& Lock() { return mx; }
  // Under Lock(): the connection to mac of network.
  Connected Connect(uint16_t network, uint8_t mac);
  // Under Lock(): one request as transmit_exp makes it.
  int Transmit(uint8_t service, uint16_t cls, uint16_t instance, uint8_t const* data, uint16_t length,
               uint8_t* reply, uint16_t* replyLength, uint8_t* general, uint8_t* additional);
  // Under Lock(): closes now and forgets the node.
  void CloseNow();
  // Arms the timed job: the connection closes kIdleCloseMs from now.
  void CloseWhenIdle();

  void StartJob() override;

  uint16_t Network() const { return network; }
  uint8_t Mac() const { return mac; }

 protected:
  // Written under Lock() only; read by any thread (an open file asks which
  // node its connection serves without taking the connection's lock).
  std::atomic<uint16_t> network;
  std::atomic<uint8_t> mac{kNoMac};

 private:
  Mutex mx;
  MsgGroup const groups;
  uint16_t const rateMs;
  bool unanswered = false;   // the last request found no answer
};
