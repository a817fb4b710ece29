// Data streams: named, flow-controlled byte streams between two DeviceNet
// nodes.
//
// A stream is an instance of the vendor class 0x6A, found by its name with
// the class service 0x46. Two I/O connections, set up by the client side,
// join two streams: each side produces its attribute 3 and consumes the
// other side's production into its attribute 4. Each stream is fed from an
// outbound buffer and drains into an inbound buffer (either may be missing).
//
// Every message starts with a header byte:
//   0x40  the sender has no more data pending;
//   0x80  the sender's inbound buffer has less room than one message: no
//         data may be sent to it.
// The data bytes follow.
//
// A table decides per stream state and event what happens (see Act).
//
// Threads and locks: production (Get attribute 3) and consumption (Set
// attribute 4) run on the connection threads under the connection's mutex;
// they take the stream's mutex. Connection binding (Connect/Disconnect) runs
// under the connection's mutex too. Lock order: a connection's mutex, then
// the stream's mutex. So a path holding the stream's mutex never takes a
// connection's mutex or the tree lock: the local connection is deleted, and
// the connection kicked, only after the stream's mutex was given back.
//
// Peer check: a stream may carry a gate (SetGate) that decides which peers
// may use it. A refused peer's claim is answered with an error, a binding
// from it is dropped, and while a peer is being checked the stream holds
// its data back (it neither passes data on to its buffers nor sends any).
#pragma once

#include <cstdint>
#include <cstdio>

#include "DEVNET/asc.h"
#include "OS/locks.h"

class CONNECTION_O;

// A buffer a stream reads its outbound data from or writes its inbound data
// to. Time-outs in ms.
class DeviceNetStreamBuf {
 public:
  // Bytes read (0 none, negative on failure).
  virtual int Read(uint8_t* buffer, int length, int timeoutMs) = 0;
  // Bytes written (negative on failure).
  virtual int Write(uint8_t const* data, int length, int timeoutMs) = 0;
  virtual int FreeSpace() = 0;
  virtual int UsedSpace() = 0;
  // flush: discard what is pending; without flush the buffer marks an end.
  virtual void Reset(bool flush) = 0;
  virtual ~DeviceNetStreamBuf() = default;
};

namespace dnstream {

constexpr uint16_t kClassId = 0x6A;
constexpr uint16_t kRevision = 1;
constexpr uint8_t kMaxName = 15;        // characters of a name
constexpr uint8_t kComparedName = 13;   // characters compared by open by name

// Header bits.
constexpr uint8_t kNoMorePending = 0x40;
constexpr uint8_t kInboundFull = 0x80;

// Services.
constexpr uint8_t kOpenByName = 0x46;
constexpr uint8_t kService47 = 0x47;
constexpr uint8_t kService48 = 0x48;
constexpr uint8_t kService49 = 0x49;

// Attributes.
constexpr uint8_t kAttrName = 1;
constexpr uint8_t kAttrState = 2;
constexpr uint8_t kAttrProduce = 3;
constexpr uint8_t kAttrConsume = 4;

// Stream states.
enum State : uint8_t { kIdle = 0, kClaimed = 1, kConnected = 2, kDefaultConnection = 3 };

// Events.
enum Event : uint8_t {
  kEvReset = 0,
  kEvProduce = 1,
  kEvService48 = 2,
  kEvService47 = 3,
  kEvOpenByName = 4,
  kEvService49 = 5,
  kEvConsume = 6,
  kEvBind = 7,
  kEvUnbind = 8,
  kEvNone = 9,
};

enum class Action : uint8_t { kNothing, kOpen, kClose, kClaim, kProduce, kConsume, kRefuse };

// The action of an event in a state.
Action Act(uint8_t state, uint8_t event);

// The inbound buffer took not all of a message.
constexpr uint8_t kInboundWriteFailed = 0x19;
// Answer to a refused peer (privilege violation).
constexpr uint8_t kPeerRefused = 0x0F;

// The peer's MAC id that a connection id carries as its source (the id a
// peer produces on); -1 when it carries none.
int SourceMac(uint16_t connectionId);

}  // namespace dnstream

// Decides which peers may use a stream.
class DnStreamGate {
 public:
  enum class Verdict : uint8_t { kAllowed, kRefused, kUnknown };
  virtual ~DnStreamGate() = default;
  // What is known about the peer now (never blocks).
  virtual Verdict Known(uint16_t network, uint8_t mac) = 0;
  // Starts a check of an unknown peer; the gate later calls
  // DeviceNetDataStream::PeerChecked on the streams waiting for it.
  virtual void StartCheck(uint16_t network, uint8_t mac) = 0;
  // True when peers prove themselves on their explicit connection
  // (dnadmit.h) instead: a claim is admitted only from a proven connection,
  // and a binding only from the peer whose claim was admitted.
  virtual bool ByProof() { return false; }
};

// The class object: one per network, created on first use.
class DeviceNetDataStream_C : public DNClass {
 public:
  explicit DeviceNetDataStream_C(uint16_t network);

  // The class object of the network, made and published when missing.
  static DeviceNetDataStream_C* Of(uint16_t network);

  // The next free instance number from the last one handed out upward
  // (1 .. 254, wrapping); 0 when none is free. Under the tree lock.
  uint16_t NextInstance();

  bool execute(uint8_t service, uint8_t const* request, uint16_t length, uint8_t* reply,
               uint16_t* replyLength, uint8_t* general, uint8_t* additional) override;

 private:
  // Open by name for a requester (its MAC id, -1 when unknown).
  DeviceNetResult OpenByName(uint8_t const* request, uint16_t length, uint8_t* reply, uint16_t* replyLength,
                             int requesterMac, bool proven);

  uint16_t last = 0;
};

class DeviceNetDataStream : public ASC {
 public:
  static constexpr uint16_t kDefaultSize = 14;
  static constexpr uint16_t kDefaultInhibitMs = 50;
  static constexpr uint16_t kOpenRateMs = 2500;
  // A claim that no connection bound within this time has lapsed: the
  // claimer gave up (its set-up failed), and the stream may be claimed
  // again. The claimer itself may claim it again at once.
  static constexpr uint32_t kClaimLapseMs = 10000;

  // On the network (whose class object is made when missing); the name is
  // cut to 15 characters; either buffer may be null. Joins the tree by
  // Publish() once the most-derived constructor has finished.
  DeviceNetDataStream(uint16_t network, char const* name, DeviceNetStreamBuf* in, DeviceNetStreamBuf* out);
  ~DeviceNetDataStream() override;

  char const* Name() const { return name; }
  uint8_t StreamState() const;
  int RemoteMac() const;
  uint16_t RemoteInstance() const;

  // Connects to the stream of that name on the node mac (see the file's
  // head): 0 on success, else the failing step's code; errno tells why
  // (EINVAL the node did not answer, EACCES its stream is busy or refused
  // us, EIO other). errorByte (may be null): the remote general status.
  int SetUpConnection(uint8_t mac, char const* remoteName, uint16_t size, uint16_t rateMs, uint16_t inhibitMs,
                      uint8_t* errorByte = nullptr);
  // Ends the connection: the remote connection is deleted, then the local.
  void ResetStream();
  // A local producing connection for a stream without one.
  void SetUpDefaultConnection();
  // The consumed / produced connection id; 2032 without a connection.
  uint16_t GetConsumeId() const;
  uint16_t GetProduceId() const;

  // Only peers that the gate admits may use the stream (set before
  // Publish; null: every peer).
  void SetGate(DnStreamGate* g) { gate = g; }
  // The gate's verdict on a peer, from any thread.
  void PeerChecked(uint8_t mac, bool allowed);

  // Claim by name (class service), under the tree lock: true when claimed
  // (or a default-connection stream returned). proven: the requester's
  // explicit connection has proven itself (dnadmit.h).
  bool TryOpenByName(char const* requested, int requesterMac, bool proven, bool idleOnly, uint8_t* status);

  // ASC
  bool execute(uint8_t service, uint8_t const* request, uint16_t length, uint8_t* reply,
               uint16_t* replyLength, uint8_t* general, uint8_t* additional) override;
  // The attributes, one row each.
  static std::span<DnAttr<DeviceNetDataStream> const> Attributes();
  DeviceNetResult GetAttributeSingle(uint8_t attribute, uint8_t* buffer, uint16_t* length) override;
  DeviceNetResult SetAttributeSingle(uint8_t attribute, uint8_t const* data, uint16_t length) override;
  DeviceNetResult SetAttributeSingleEx(uint8_t attribute, uint8_t const* data, uint16_t length,
                                       DnConnection* connection) override;
  DeviceNetResult OtherServices(uint8_t service, uint8_t const* request, uint16_t length, uint8_t* reply,
                                uint16_t* replyLength, uint8_t* additional) override;
  void Connect(DnConnection* connection) override;
  void Disconnect(DnConnection* connection, DisconnectReason reason) override;

 protected:
  DeviceNetStreamBuf* InBuf() const { return inbound; }
  DeviceNetStreamBuf* OutBuf() const { return outbound; }

 private:
  // An id of the stream's connection (which: the getter); 2032 without one.
  uint16_t ConnectionId(uint16_t (CONNECTION_O::*which)() const) const;
  // Under mx: the table's action for the event; state changes done here.
  // produce and consume are done by the callers.
  DeviceNetResult Raise(uint8_t event, dnstream::Action* action);
  DeviceNetResult Produce(uint8_t* buffer, uint16_t* length, CONNECTION_O** kick);
  DeviceNetResult Consume(uint8_t const* data, uint16_t length, CONNECTION_O** kick);
  // Deletes the local connection with that number if it is still conn.
  void DeleteLocal(CONNECTION_O* conn, uint16_t number);
  // Deletes a connection of the remote node over an explicit connection.
  void DeleteRemote(uint8_t mac, uint16_t instance);

  char name[dnstream::kMaxName + 1] = {};
  uint16_t remoteInstance = 0;
  int remoteMac = -1;
  bool peerMaySend = true;
  mutable Mutex mx{LockRank::DnStream};
  CONNECTION_O* connection = nullptr;   // the bound connection of this stack
  DnConnection* bound = nullptr;         // the bound connection
  uint16_t connectionNo = 0;
  DeviceNetStreamBuf* inbound;
  DeviceNetStreamBuf* outbound;
  uint8_t state = dnstream::kIdle;
  // The last claim: by whom (-1 unknown) and when.
  int claimer = -1;
  uint32_t claimedAt = 0;
  // Message sizes of the connection (the pipe size until one binds).
  uint16_t producedSize = 56;
  uint16_t consumedSize = 56;
  // Peer check: the peer's MAC (-1 none) and whether its data is held.
  DnStreamGate* gate = nullptr;
  int peer = -1;
  bool held = false;
  uint8_t heldData[64] = {};
  uint16_t heldLength = 0;
};
