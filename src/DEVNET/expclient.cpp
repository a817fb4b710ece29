// The explicit-message client: one explicit request at a time to another
// node, the remote Connection object's attributes, the remote predefined
// set, and the I/O connections built with the remote node.
#include "DEVNET/expclient.h"

#include <cstring>
#include <mutex>

#include "CAN/can.h"
#include "DEVNET/devicenet.h"
#include "DEVNET/dnparam.h"
#include "OS/clock.h"
#include "OS/semaphore.h"
#include "lib/core/lang/byteorder.h"
#include "lib/core/sys/zel_assert.h"

namespace {

// PollConnectionFrom scans instances 1 through this value inclusive, since its loop compares with
// <=.
constexpr uint16_t kLastInstance = 255;
// Attributes of the remote Connection object.
using enum dn::ConnectionAttr;
// Sizes the path buffers in SetConnPath and get_produced_connection_path; SetConnAttr's request
// holds one attribute byte plus at most this many value bytes.
constexpr uint8_t kMaxPathBytes = 10;
// Rounds of the allocation check before it gives up on a node that keeps
// refusing (each round is at least one request to the node).
constexpr int kMaxVerifyRounds = 8;
// How often a waiting request looks whether its node has come on line anew.
constexpr long kPeerLookMs = 100;

// Every explicit transaction of every client, on all networks.
Mutex& TransactionMutex() {
  // A function-local static, built on first use. transmit_exp holds it for a whole transaction, so
  // in the process at most one explicit transaction of any client is outstanding at a time.
  static Mutex m;
  return m;
}
// One semaphore for every client: response_exp signals it and AwaitOwnResponse waits on it, so a
// waiter must check that the stored response is its own.
Semaphore& ResponseSemaphore() {
  static Semaphore s(0, 1);
  return s;
}

// Either out-pointer may be null; only the given ones are written.
void SetCodes(uint8_t* general, uint8_t* additional, uint8_t g, uint8_t a) {
  if (general) *general = g;
  if (additional) *additional = a;
}

}  // namespace

// ---------------------------------------------------------------- life

EXP_CONNECTION_CLIENT::EXP_CONNECTION_CLIENT(uint16_t network) : connCls(CONNECTION_C::Of(network)) {}

// The network comes from the object or, without one, from the first child of the tree's root. A
// network number of 0 counts as none found.
EXP_CONNECTION_CLIENT::EXP_CONNECTION_CLIENT(ASC const* object) {
  uint16_t network = 0;
  if (object != nullptr) {
    network = object->Network();
  } else {
    // The tree lock is held while the root's first child is read.
    std::lock_guard<Mutex> g(PTRLST::TreeLock());
    PTRLST const* first = PTRLST::Root()->FirstChild();
    if (first != nullptr) network = first->Number();
  }
  // No network or no class for it leaves connCls null, and the Assert below fires.
  connCls = network != 0 ? CONNECTION_C::Of(network) : nullptr;
  Assert(connCls != nullptr && "connCls");
}

// The destructor only checks and never deletes: the owner must Close or otherwise drop the
// connection before destroying the client.
EXP_CONNECTION_CLIENT::~EXP_CONNECTION_CLIENT() {
  Assert(connection == nullptr && "connection == __null");
}

// Any open connection is closed on the old class first, with its codes discarded, before the class
// is swapped; -1 when the new network yields no class.
int EXP_CONNECTION_CLIENT::UseDevnet(uint16_t network) {
  uint8_t g = 0, a = 0;
  Close(&g, &a);
  connCls = CONNECTION_C::Of(network);
  return connCls != nullptr ? 0 : -1;
}

// True only while a connection exists and the UCMM reports the remote MAC back on line since
// openedMs, the time private_open opened it.
bool EXP_CONNECTION_CLIENT::PeerCameBack() const {
  return connection != nullptr && connCls != nullptr && connCls->Ucmm().NodeBackSince(remoteMac, openedMs);
}

// False when not open, when the node came back, when the table entry for localInstance is no
// longer this pointer, or when the connection has no produced id yet.
bool EXP_CONNECTION_CLIENT::Usable() const {
  if (connection == nullptr || connCls == nullptr || PeerCameBack()) return false;
  // Looked up in the table, never through the pointer: a deleted
  // connection is gone from there.
  std::lock_guard<Mutex> keep(connCls->ClassLock());
  // The pointer is dereferenced only after the table confirmed it, under the class lock; && stops
  // before ProducedConnectionId on a mismatch.
  return connCls->Connection(localInstance) == connection &&
         connection->ProducedConnectionId() != CONNECTION_O::kNoId;
}

// Forgets the local side only and sends nothing to the remote node. It is used where the remote
// side is already gone or must not be asked.
void EXP_CONNECTION_CLIENT::DropLocal() {
  if (connection != nullptr && connCls != nullptr) connCls->DeleteObject(connection);
  connection = nullptr;
  localInstance = 0;
}

// Tells whether some local connection consumes the id composed from group 1, message 15 and the
// MAC. Close then skips releasing the explicit allocation, and private_open forces rate 0. MACs
// above 63 give false.
bool EXP_CONNECTION_CLIENT::PollConnectionFrom(uint8_t mac) const {
  if (connCls == nullptr || mac > 63) return false;
  uint16_t const pollResponse = compose_connection_id(1, 15, mac);
  std::lock_guard<Mutex> g(connCls->ClassLock());
  // Every instance is checked under the class lock, so the scan sees a consistent table.
  for (uint16_t i = 1; i <= kLastInstance; ++i) {
    CONNECTION_O* c = connCls->Connection(i);
    if (c != nullptr && c->ConsumedConnectionId() == pollResponse) return true;
  }
  return false;
}

// ---------------------------------------------------------------- one transaction

void EXP_CONNECTION_CLIENT::response_exp(uint8_t const* data, uint16_t length) {
  {
    // rxMx pairs this with the reads in AwaitOwnResponse and transmit_exp.
    std::lock_guard<Mutex> g(rxMx);
    // Nobody waits: the response of a transaction that gave up.
    if (awaited == 0) return;
    // A response longer than rx is cut to rx's size; the rest is dropped.
    if (length > sizeof rx) length = sizeof rx;
    std::memcpy(rx, data, length);
    rxLength = length;
    // The transaction number lets a waiter tell its own response from one stored for an earlier
    // transaction.
    rxFor = awaited;
  }
  // The signal is given after rxMx is released. Because the semaphore is shared, it may wake
  // another client's waiter, which then finds rxFor not matching.
  ResponseSemaphore().Signal();
}

// The semaphore is shared by every client of the process: a signal that
// left no response with this client came from a response that another
// client's requester had given up on. Wait on, for the rest of the time.
// The wait goes in steps, so that a node that came on line anew (and so
// will never answer) ends it at once.
bool EXP_CONNECTION_CLIENT::AwaitOwnResponse(Semaphore& sem, long waitMs, uint32_t transaction) {
  // The end time is kept in uint32 and wraps with the clock.
  uint32_t const end = linuxHlpClockMs() + static_cast<uint32_t>(waitMs);
  for (long left = waitMs;;) {
    // The wait is at most kPeerLookMs per step. For example, waitMs 250 waits about 100, 100 and
    // then 50 ms, with the rest recomputed from the clock each time.
    sem.Wait(left < kPeerLookMs ? left : kPeerLookMs);
    {
      std::lock_guard<Mutex> rxLock(rxMx);
      if (rxLength > 0 && rxFor == transaction) return true;
    }
    // The signed difference of two wrapping uint32 times stays correct across a clock wrap.
    left = static_cast<int32_t>(end - linuxHlpClockMs());
    if (left <= 0 || PeerCameBack()) return false;
  }
}

// Returns 0 only for a well-formed reply to this service. Otherwise it returns -1, with the remote
// codes or kOwnGeneral plus one of its own additional codes.
int EXP_CONNECTION_CLIENT::transmit_exp(uint8_t service, uint16_t clsId, uint16_t instance, uint8_t const* data,
                                        uint16_t length, uint8_t* reply, uint16_t* replyLength, uint8_t* general,
                                        uint8_t* additional, EXP_USER_PROTOCOL const* protocol) {
  // A closed client returns -1 without touching the codes or transferState.
  if (connection == nullptr || connCls == nullptr) return -1;
  std::lock_guard<Mutex> serial(TransactionMutex());
  Semaphore& sem = ResponseSemaphore();
  sem.Wait(0L);   // a response that came after its requester gave up
  uint32_t transaction;
  {
    // A signal meant for another client then finds no response here.
    std::lock_guard<Mutex> rxLock(rxMx);
    rxLength = 0;
    // 0 is skipped on wrap because awaited == 0 means nobody waits, and response_exp would drop
    // the reply.
    if (++lastTransaction == 0) ++lastTransaction;
    transaction = awaited = lastTransaction;
  }
  // However the transaction ends, a response that comes later is kept by
  // nobody.
  struct EndTransaction {
    EXP_CONNECTION_CLIENT& client;
    // Runs on every return path, the early -1 returns included, so awaited is back to 0 before
    // TransactionMutex is released.
    ~EndTransaction() {
      std::lock_guard<Mutex> rxLock(client.rxMx);
      client.awaited = 0;
    }
  } const end{*this};
  transferState = kSending;
  // The expected packet rate of the connection, when nonzero, replaces this as the reply time-out
  // in ms.
  long waitMs = kDefaultWaitMs;
  uint16_t remoteInstance = 0;
  int sent = -1;
  // A remote node that came on line anew knows this connection no more.
  if (PeerCameBack()) {
    // The local side is dropped without a request to the node.
    DropLocal();
    return -1;
  }
  {
    // The connection may have gone meanwhile (deleted by its watchdog or
    // the peer): then the client counts as closed.
    std::lock_guard<Mutex> keep(connCls->ClassLock());
    if (connCls->Connection(localInstance) != connection) {
      connection = nullptr;
      localInstance = 0;
      return -1;
    }
    // Without a produced id nothing can be sent; the connection is kept.
    if (connection->ProducedConnectionId() == CONNECTION_O::kNoId) return -1;
    uint16_t const rate = connection->ExpectedPacketRate();
    if (rate != 0) waitMs = rate;
    remoteInstance = connection->RemoteInstance();
    // The send happens while the class lock is still held, right after the lookup confirmed the
    // pointer; remoteInstance is copied for use after the lock is released.
    sent = connection->transmit_exp(this, service, clsId, instance, data, length, protocol);
  }
  uint8_t g = dn::kSuccess, a = dn::kNoAdditional;
  // Any nonzero result of the send counts as refused: there is nothing to wait for.
  if (sent != 0) {
    g = kOwnGeneral;
    a = kSendRefusedCode;
    transferState = kSendRefused;
  } else if (!AwaitOwnResponse(sem, waitMs, transaction)) {
    g = kOwnGeneral;
    a = kNoReplyInTime;
    transferState = kNoReply;
    // A node that came on line anew holds neither kind of connection.
    if (remoteInstance != CONNECTION_O::kExplicitInstance || PeerCameBack()) DropLocal();
  } else {
    std::lock_guard<Mutex> rxLock(rxMx);
    // *replyLength is the caller's capacity for the middle part only. With a protocol, the header
    // and trailer go to protocol->buffer, so the accepted size grows by head + tail.
    uint16_t const capacity = *replyLength;
    uint16_t const head = protocol != nullptr ? protocol->reply_header : 0;
    uint16_t const tail = protocol != nullptr ? protocol->reply_trailer : 0;
    // got excludes the service byte. When rxLength is 0 it wraps, but the rxLength >= 1 test below
    // rejects that case first.
    uint16_t const got = static_cast<uint16_t>(rxLength - 1);
    // The reply must carry the request's service with the response bit set.
    if (rxLength >= 1 && rx[0] == (service | dn::kResponseBit) && uint32_t{got} <= uint32_t{capacity} + head + tail) {
      transferState = kReplyReceived;
      uint8_t const* p = rx + 1;
      if (protocol != nullptr) {
        // The header takes up to head bytes, fewer when the reply is shorter.
        uint16_t const h = got < head ? got : head;
        if (h) std::memcpy(protocol->buffer, p, h);
        // Bytes between header and trailer go to reply. Example: got 10, head 2, tail 3 gives h 2,
        // middle 5, afterHead 3, t 3. With got 4, middle is 0 and t is 2, so the trailer gets only
        // the last 2 bytes.
        uint16_t const middle = got > head + tail ? static_cast<uint16_t>(got - head - tail) : 0;
        if (middle) std::memcpy(reply, p + head, middle);
        uint16_t const afterHead = static_cast<uint16_t>(got - h - middle);
        uint16_t const t = afterHead < tail ? afterHead : tail;
        if (t) std::memcpy(protocol->buffer + head, p + got - t, t);
      } else if (got) {
        std::memcpy(reply, p, got);
      }
      *replyLength = got;
    } else if (rxLength == 3 && rx[0] == dn::kErrorResponse) {
      // An error reply is exactly three bytes: the error service, the general code and the
      // additional code.
      transferState = kErrorReply;
      g = rx[1];
      a = rx[2];
    } else {
      // Any other shape, including a correct service with too many bytes, is malformed.
      transferState = kReplyMalformed;
      g = kOwnGeneral;
      a = kBadReply;
    }
  }
  SetCodes(general, additional, g, a);
  return transferState == kReplyReceived ? 0 : -1;
}

// ---------------------------------------------------------------- open and close

int EXP_CONNECTION_CLIENT::open_request(uint8_t mac, MsgGroup const& groups, UcmmCallback const& callback,
                                        uint16_t rate, uint8_t* choice) {
  // Fails at once when already open or without a class. The explicit bit is always requested;
  // change of state brings acknowledge suppression with it.
  if (connection != nullptr || connCls == nullptr) return -1;
  uint8_t ch = choice != nullptr ? static_cast<uint8_t>(*choice | DEVICE_NET_O::kChoiceExplicit)
                                 : static_cast<uint8_t>(DEVICE_NET_O::kChoiceExplicit);
  if (ch & DEVICE_NET_O::kChoiceCos) ch |= DEVICE_NET_O::kChoiceAckSuppression;
  // Set before private_open, which opens to remoteMac.
  remoteMac = mac;
  int status = private_open(ch, groups, callback, rate);
  // Only when I/O bits were asked for. A connection that is not the predefined explicit instance
  // gets them by a separate Allocate, whose result replaces status, and verify_master then settles
  // the outcome.
  if (ch & ~DEVICE_NET_O::kChoiceExplicit) {
    if (connection != nullptr && connection->RemoteInstance() != CONNECTION_O::kExplicitInstance) {
      uint8_t g = 0, a = 0;
      status = Allocate(static_cast<uint8_t>(ch & ~DEVICE_NET_O::kChoiceExplicit), &g, &a);
    }
    status = verify_master(status, groups, callback, rate, &ch);
  }
  // The caller learns the choice finally in force, which verify_master may have narrowed or
  // replaced with the remote's allocation.
  if (choice != nullptr) *choice = ch;
  // Success is judged by whether a connection exists, not by status. verify_master closes on
  // failure, so a failed status leaves no connection.
  if (connection != nullptr) return 0;
  return status != 0 ? status : -1;
}

// A predefined explicit connection already open is dropped and opened anew. Any other open
// connection only gets Allocate. Otherwise the UCMM opens one, and the code waits kSettleMs and
// checks that it still exists.
int EXP_CONNECTION_CLIENT::private_open(uint8_t choice, MsgGroup const& groups, UcmmCallback const& callback,
                                        uint16_t rate) {
  if (connection != nullptr && connection->RemoteInstance() == CONNECTION_O::kExplicitInstance) DropLocal();
  uint8_t g = dn::kSuccess, a = dn::kNoAdditional;
  if (connection != nullptr) return Allocate(choice, &g, &a);
  CONNECTION_O* c = connCls->Ucmm().open_request(remoteMac, groups, callback, choice, &g, &a);
  // The UCMM's general code is the result; a connection may come back together with a nonzero code
  // such as kAlreadyInState.
  int const status = g;
  if (c == nullptr) return status != 0 ? status : -1;
  connection = c;
  localInstance = c->InstanceNo();
  // PeerCameBack compares the node's return time with this moment.
  openedMs = linuxHlpClockMs();
  linuxHlpSleep(kSettleMs);
  uint16_t remoteInstance = 0;
  {
    std::lock_guard<Mutex> keep(connCls->ClassLock());
    if (connCls->Connection(localInstance) != connection) {
      connection = nullptr;
      localInstance = 0;
      return -1;
    }
    remoteInstance = connection->RemoteInstance();
  }
  bool const predefined = remoteInstance == CONNECTION_O::kExplicitInstance;
  // On the predefined set, a request with I/O bits, or a poll connection already consuming from
  // that MAC, forces rate 0.
  if (predefined && ((choice & ~DEVICE_NET_O::kChoiceExplicit) != 0 || PollConnectionFrom(remoteMac))) rate = 0;
  // kUnchangedRate leaves both sides' rate as it is.
  if (rate != kUnchangedRate) {
    {
      std::lock_guard<Mutex> keep(connCls->ClassLock());
      if (connCls->Connection(localInstance) == connection) connection->set_expected_packet_rate(rate);
    }
    // The remote rate is set only when the open did not report kAlreadyInState; its result and
    // granted value are ignored.
    if (status != dn::kAlreadyInState) {
      uint16_t granted = rate;
      uint8_t g2 = 0, a2 = 0;
      set_expected_packet_rate(remoteInstance, &granted, &g2, &a2);
    }
  }
  return status;
}

// Retries an open until it succeeds, for at most kMaxVerifyRounds rounds. kResourceUnavailable
// drops change of state and retries. kAlreadyInState reads the remote allocation and either adopts
// it or releases it and reopens. Any other code, or running out of rounds, closes and returns the
// last status.
int EXP_CONNECTION_CLIENT::verify_master(int status, MsgGroup const& groups, UcmmCallback const& callback,
                                         uint16_t rate, uint8_t* choice) {
  (void)groups;
  // Retries always use message group 2; the groups argument is unused.
  MsgGroup const group2(2);
  uint8_t g = 0, a = 0;
  for (int round = 0;; ++round) {
    if (status == dn::kSuccess) return 0;
    if (round >= kMaxVerifyRounds) break;
    if (status == dn::kResourceUnavailable) {
      // Without change of state there is nothing left to drop, so the loop gives up. After one
      // drop this branch ends the next time.
      if ((*choice & DEVICE_NET_O::kChoiceCos) == 0) break;
      *choice = static_cast<uint8_t>(*choice & ~(DEVICE_NET_O::kChoiceCos | DEVICE_NET_O::kChoiceAckSuppression));
      status = private_open(*choice, group2, callback, rate);
      continue;
    }
    if (status != dn::kAlreadyInState) break;
    // Reads the allocation attribute of DeviceNet object instance 1 on the remote node.
    uint8_t attr = dn::kAttrAllocation;
    uint8_t alloc[2] = {0, 0};
    uint16_t len = sizeof alloc;
    g = dn::kSuccess;
    if (transmit_exp(dn::kGetAttributeSingle, dn::kDeviceNetClass, 1, &attr, 1, alloc, &len, &g, &a) != 0 ||
        len < 1) {
      // A failed or empty read reopens with only the explicit bit. A success is turned into
      // kAlreadyInState so the next round reads the allocation again.
      status = private_open(DEVICE_NET_O::kChoiceExplicit, group2, callback, rate);
      if (status == dn::kSuccess) status = dn::kAlreadyInState;
      continue;
    }
    // The remote allocation already includes polled: its choice byte is adopted as is, and the
    // call succeeds.
    if (alloc[0] & DEVICE_NET_O::kChoicePolled) {
      *choice = alloc[0];
      return 0;
    }
    // A failed release becomes the status, which ends the loop unless it is one of the two retried
    // codes.
    int const released = Release(alloc[0], &g, &a);
    status = released != 0 ? released : private_open(*choice, group2, callback, rate);
  }
  // Codes of the close are discarded; the caller gets the last open status.
  Close(&g, &a);
  return status;
}

// Returns -1 when not open or when the connection vanished from the table. The local side is
// always dropped afterwards, and the result of the remote step is returned.
int EXP_CONNECTION_CLIENT::Close(uint8_t* general, uint8_t* additional) {
  if (connection == nullptr || connCls == nullptr) return -1;
  uint16_t remoteInstance = 0;
  {
    std::lock_guard<Mutex> keep(connCls->ClassLock());
    if (connCls->Connection(localInstance) != connection) {
      connection = nullptr;
      localInstance = 0;
      return -1;
    }
    remoteInstance = connection->RemoteInstance();
  }
  // Nothing to ask of a node that came on line anew: its side is gone.
  if (PeerCameBack()) {
    DropLocal();
    return 0;
  }
  int result = 0;
  if (remoteInstance == CONNECTION_O::kExplicitInstance) {
    // The explicit allocation is kept while a poll connection from that node still exists, since
    // releasing it would disturb that connection.
    if (!PollConnectionFrom(remoteMac)) result = Release(DEVICE_NET_O::kChoiceExplicit, general, additional);
  } else {
    result = Delete(remoteInstance, general, additional);
  }
  DropLocal();
  return result;
}

// ---------------------------------------------------------------- remote predefined set

int EXP_CONNECTION_CLIENT::Allocate(uint8_t choice, uint8_t* general, uint8_t* additional, uint8_t* replyByte) {
  // Choice 0 needs no request. The request carries the choice byte and this node's MAC, or kNoMac
  // without a class.
  if (choice == 0) return 0;
  uint8_t const own = connCls != nullptr ? connCls->Parameters().MACId() : kNoMac;
  uint8_t const request[2] = {choice, own};
  uint8_t reply[1] = {0};
  uint16_t len = sizeof reply;
  uint8_t g = dn::kSuccess, a = dn::kNoAdditional;
  int const r = transmit_exp(dn::kAllocateService, dn::kDeviceNetClass, 1, request, 2, reply, &len, &g, &a);
  SetCodes(general, additional, g, a);
  if (r == 0) {
    // The first reply byte, or 0 when the reply was empty.
    if (replyByte != nullptr) *replyByte = len >= 1 ? reply[0] : 0;
    return 0;
  }
  // The general code when it is nonzero, else -1.
  return g != dn::kSuccess ? g : -1;
}

// Like Allocate, but the request carries only the choice byte.
int EXP_CONNECTION_CLIENT::Release(uint8_t choice, uint8_t* general, uint8_t* additional) {
  if (choice == 0) return 0;
  uint8_t reply[4];
  uint16_t len = sizeof reply;
  uint8_t g = dn::kSuccess, a = dn::kNoAdditional;
  int const r = transmit_exp(dn::kReleaseService, dn::kDeviceNetClass, 1, &choice, 1, reply, &len, &g, &a);
  SetCodes(general, additional, g, a);
  if (r == 0) return 0;
  return g != dn::kSuccess ? g : -1;
}

// ---------------------------------------------------------------- remote Connection object

int EXP_CONNECTION_CLIENT::create(uint16_t* instance, uint8_t* general, uint8_t* additional) {
  uint8_t reply[2];
  uint16_t len = sizeof reply;
  // Create goes to instance 0 of the Connection class; the reply holds the new instance number as
  // little-endian 16 bits.
  int const r = transmit_exp(dn::kCreate, dn::kConnectionClass, 0, nullptr, 0, reply, &len, general, additional);
  if (r != 0) return r;
  // A reply shorter than two bytes is reported as kOwnGeneral with kBadReply.
  if (len < 2) {
    SetCodes(general, additional, kOwnGeneral, kBadReply);
    return -1;
  }
  *instance = get_le16(reply);
  return 0;
}

int EXP_CONNECTION_CLIENT::Delete(uint16_t instance, uint8_t* general, uint8_t* additional) {
  uint8_t reply[4];
  uint16_t len = sizeof reply;
  return transmit_exp(dn::kDelete, dn::kConnectionClass, instance, nullptr, 0, reply, &len, general, additional);
}

int EXP_CONNECTION_CLIENT::apply_attributes(uint16_t instance, uint16_t* producedId, uint16_t* consumedId,
                                            uint8_t* general, uint8_t* additional) {
  uint8_t reply[4];
  uint16_t len = sizeof reply;
  // The reply carries the produced id and then the consumed id, each little-endian 16 bits.
  int const r =
      transmit_exp(dn::kApplyAttributes, dn::kConnectionClass, instance, nullptr, 0, reply, &len, general, additional);
  if (r != 0) return r;
  if (len < 4) {
    SetCodes(general, additional, kOwnGeneral, kBadReply);
    return -1;
  }
  if (producedId) *producedId = get_le16(reply);
  if (consumedId) *consumedId = get_le16(reply + 2);
  return 0;
}

int EXP_CONNECTION_CLIENT::GetConnAttr(uint16_t instance, uint8_t attribute, uint8_t* out, uint16_t* length,
                                       uint8_t* general, uint8_t* additional) {
  // The request data is the attribute number alone.
  return transmit_exp(dn::kGetAttributeSingle, dn::kConnectionClass, instance, &attribute, 1, out, length, general,
                      additional);
}

int EXP_CONNECTION_CLIENT::GetConnAttr16(uint16_t instance, uint8_t attribute, uint16_t* value, uint8_t* general,
                                         uint8_t* additional) {
  uint8_t reply[2];
  uint16_t len = sizeof reply;
  int const r = GetConnAttr(instance, attribute, reply, &len, general, additional);
  if (r != 0) return r;
  if (len < 2) {
    SetCodes(general, additional, kOwnGeneral, kBadReply);
    return -1;
  }
  *value = get_le16(reply);
  return 0;
}

int EXP_CONNECTION_CLIENT::SetConnAttr(uint16_t instance, uint8_t attribute, uint8_t const* data, uint16_t length,
                                       uint8_t* general, uint8_t* additional) {
  // The request is the attribute number followed by the value bytes.
  uint8_t request[1 + kMaxPathBytes];
  request[0] = attribute;
  if (length) std::memcpy(request + 1, data, length);
  uint8_t reply[4];
  uint16_t len = sizeof reply;
  return transmit_exp(dn::kSetAttributeSingle, dn::kConnectionClass, instance, request,
                      static_cast<uint16_t>(length + 1), reply, &len, general, additional);
}

int EXP_CONNECTION_CLIENT::SetConnAttr16(uint16_t instance, uint8_t attribute, uint16_t value, uint8_t* general,
                                         uint8_t* additional) {
  // 16-bit attribute values go out little-endian.
  uint8_t v[2];
  put_le16(v, value);
  return SetConnAttr(instance, attribute, v, 2, general, additional);
}

int EXP_CONNECTION_CLIENT::SetConnPath(uint16_t instance, uint8_t attribute, ASC::path p, uint8_t* general,
                                       uint8_t* additional) {
  uint8_t encoded[kMaxPathBytes];
  // EncodePath returns a negative value when the path does not fit the buffer, which the Assert
  // catches.
  int const n = CONNECTION_O::EncodePath(p, encoded, sizeof encoded);
  Assert(n >= 0 && "path too long");
  return SetConnAttr(instance, attribute, encoded, static_cast<uint16_t>(n), general, additional);
}

int EXP_CONNECTION_CLIENT::get_state(uint16_t instance, uint8_t* state, uint8_t* general, uint8_t* additional) {
  uint8_t reply[1];
  uint16_t len = sizeof reply;
  int const r = GetConnAttr(instance, kAttrState, reply, &len, general, additional);
  if (r != 0) return r;
  if (len < 1) {
    SetCodes(general, additional, kOwnGeneral, kBadReply);
    return -1;
  }
  *state = reply[0];
  return 0;
}

int EXP_CONNECTION_CLIENT::get_produced_connection_id(uint16_t instance, uint16_t* id, uint8_t* general,
                                                      uint8_t* additional) {
  // These getters each read one 16-bit attribute through GetConnAttr16, which rejects replies
  // shorter than two bytes.
  return GetConnAttr16(instance, kAttrProducedId, id, general, additional);
}
int EXP_CONNECTION_CLIENT::get_consumed_connection_id(uint16_t instance, uint16_t* id, uint8_t* general,
                                                      uint8_t* additional) {
  return GetConnAttr16(instance, kAttrConsumedId, id, general, additional);
}
int EXP_CONNECTION_CLIENT::get_produced_connection_size(uint16_t instance, uint16_t* size, uint8_t* general,
                                                        uint8_t* additional) {
  return GetConnAttr16(instance, kAttrProducedSize, size, general, additional);
}
int EXP_CONNECTION_CLIENT::get_consumed_connection_size(uint16_t instance, uint16_t* size, uint8_t* general,
                                                        uint8_t* additional) {
  return GetConnAttr16(instance, kAttrConsumedSize, size, general, additional);
}
int EXP_CONNECTION_CLIENT::get_expected_packet_rate(uint16_t instance, uint16_t* rate, uint8_t* general,
                                                    uint8_t* additional) {
  return GetConnAttr16(instance, kAttrPacketRate, rate, general, additional);
}

int EXP_CONNECTION_CLIENT::get_produced_connection_path(uint16_t instance, uint8_t* buffer, uint16_t* length,
                                                        uint8_t* general, uint8_t* additional) {
  uint8_t reply[kMaxPathBytes];
  uint16_t len = sizeof reply;
  int const r = GetConnAttr(instance, kAttrProducedPath, reply, &len, general, additional);
  if (r != 0) return r;
  // At most the caller's *length bytes are copied, the rest is dropped, and *length becomes the
  // count copied.
  if (len > *length) len = *length;
  std::memcpy(buffer, reply, len);
  *length = len;
  return 0;
}

int EXP_CONNECTION_CLIENT::set_transportClass_trigger(uint16_t instance, uint8_t trigger, uint8_t* general,
                                                      uint8_t* additional) {
  // These setters each write one attribute through SetConnAttr or SetConnAttr16.
  return SetConnAttr(instance, kAttrTrigger, &trigger, 1, general, additional);
}

int EXP_CONNECTION_CLIENT::set_consumed_connection_id(uint16_t instance, uint16_t id, uint8_t* general,
                                                      uint8_t* additional) {
  return SetConnAttr16(instance, kAttrConsumedId, id, general, additional);
}

int EXP_CONNECTION_CLIENT::set_initial_comm_characteristics(uint16_t instance, uint8_t value, uint8_t* general,
                                                            uint8_t* additional) {
  return SetConnAttr(instance, kAttrCommChar, &value, 1, general, additional);
}

int EXP_CONNECTION_CLIENT::set_produced_connection_size(uint16_t instance, uint16_t size, uint8_t* general,
                                                        uint8_t* additional) {
  return SetConnAttr16(instance, kAttrProducedSize, size, general, additional);
}

int EXP_CONNECTION_CLIENT::set_consumed_connection_size(uint16_t instance, uint16_t size, uint8_t* general,
                                                        uint8_t* additional) {
  return SetConnAttr16(instance, kAttrConsumedSize, size, general, additional);
}

int EXP_CONNECTION_CLIENT::set_expected_packet_rate(uint16_t instance, uint16_t* rate, uint8_t* general,
                                                    uint8_t* additional) {
  uint8_t request[3] = {kAttrPacketRate, 0, 0};
  put_le16(request + 1, *rate);
  uint8_t reply[2];
  uint16_t len = sizeof reply;
  int const r = transmit_exp(dn::kSetAttributeSingle, dn::kConnectionClass, instance, request, 3, reply, &len,
                             general, additional);
  // The remote's granted rate replaces *rate only when the reply holds two bytes; otherwise *rate
  // keeps the requested value.
  if (r == 0 && len >= 2) *rate = get_le16(reply);
  return r;
}

int EXP_CONNECTION_CLIENT::set_watchdog_timeout_action(uint16_t instance, uint8_t action, uint8_t* general,
                                                       uint8_t* additional) {
  return SetConnAttr(instance, kAttrWatchdogAction, &action, 1, general, additional);
}

int EXP_CONNECTION_CLIENT::set_produced_connection_path(uint16_t instance, ASC::path p, uint8_t* general,
                                                        uint8_t* additional) {
  return SetConnPath(instance, kAttrProducedPath, p, general, additional);
}

int EXP_CONNECTION_CLIENT::set_consumed_connection_path(uint16_t instance, ASC::path p, uint8_t* general,
                                                        uint8_t* additional) {
  return SetConnPath(instance, kAttrConsumedPath, p, general, additional);
}

// ---------------------------------------------------------------- I/O connections

int EXP_CONNECTION_CLIENT::SetUpRemoteConnection(uint16_t* remoteInstance, ASC::path consumedPath,
                                                 uint16_t consumedSize, ASC::path producedPath,
                                                 uint16_t producedSize, uint16_t rate, uint16_t consumedId,
                                                 uint16_t* producedId, uint8_t trigger, uint8_t* general,
                                                 uint8_t* additional, uint8_t initialComm,
                                                 bool keep_watchdog_action) {
  // Steps run in a fixed order, each with its own code. A failure deletes any instance already
  // created and returns the code | 0x80; a failed create, for example, returns 0x82, which SetupIO
  // tests for.
  uint16_t inst = 0;
  *remoteInstance = 0;
  auto fail = [&](int step) {
    if (inst != 0) {
      // The delete's codes are discarded, so general and additional keep those of the step that
      // failed.
      uint8_t g = 0, a = 0;   // the caller keeps the failing step's codes
      Delete(inst, &g, &a);
    }
    return step | 0x80;
  };
  if (create(&inst, general, additional) != 0) {
    // Cleared so that fail does not try to delete an instance that was never made.
    inst = 0;
    return fail(2);
  }
  if (set_transportClass_trigger(inst, trigger, general, additional) != 0) return fail(3);
  // SetupIO passes its trigger with bit 0x80 flipped, so a client-side setup, whose bit 0x80 is
  // clear, arrives here with it set and configures the remote consuming side.
  if (trigger & 0x8F) {
    if (set_consumed_connection_id(inst, consumedId, general, additional) != 0) return fail(4);
    if (set_consumed_connection_size(inst, consumedSize, general, additional) != 0) return fail(5);
    if (set_consumed_connection_path(inst, consumedPath, general, additional) != 0) return fail(6);
  }
  // keep_watchdog_action, which SetupIO passes for kIoDynamicOrStrobe, skips both the produced
  // side and the watchdog action step.
  if (((trigger & 0x0F) != 0 || (trigger & 0x80) == 0) && !keep_watchdog_action) {
    if (set_produced_connection_path(inst, producedPath, general, additional) != 0) return fail(8);
    if (set_produced_connection_size(inst, producedSize, general, additional) != 0) return fail(9);
  }
  uint16_t granted = rate;
  // The granted rate is not used further.
  if (set_expected_packet_rate(inst, &granted, general, additional) != 0) return fail(10);
  if (set_initial_comm_characteristics(inst, initialComm, general, additional) != 0) return fail(11);
  if (!keep_watchdog_action &&
      set_watchdog_timeout_action(inst, CONNECTION_O::AUTO_DELETE, general, additional) != 0)
    return fail(16);
  // The consumed id of the reply is read but not used.
  uint16_t consumed = 0;
  if (apply_attributes(inst, producedId, &consumed, general, additional) != 0) return fail(12);
  *remoteInstance = inst;
  return 0;
}

// Builds a local connection, plus a remote one for types other than polled and change of state.
// Returns 0 or the failing step's code: 1 for no class or no local object, 15 for a bad
// combination, and codes with 0x80 for remote steps. Every failure after the local object exists
// deletes it.
int EXP_CONNECTION_CLIENT::SetupIO(IOType type, zov_spec const& produced, zov_spec const& consumed, uint16_t rate,
                                   uint16_t inhibitMs, bool serverDirection, bool applicationTriggered,
                                   bool changeOfState, uint16_t* localInst, uint16_t* producedId,
                                   uint8_t initialComm, uint16_t* remoteInstance) {
  *localInst = 0;
  *producedId = 0;
  if (remoteInstance != nullptr) *remoteInstance = 0;
  if (connCls == nullptr) return 1;
  // mask records which of the four paths are defined, with 0x80 for the server direction; it
  // selects the transport case below.
  uint8_t mask = 0;
  if (!produced.application.Undefined()) mask |= 0x01;
  if (!produced.connection.Undefined()) mask |= 0x02;
  if (!consumed.connection.Undefined()) mask |= 0x04;
  if (!consumed.application.Undefined()) mask |= 0x08;
  if (serverDirection) mask |= 0x80;
  uint8_t trigger = 0;
  if (applicationTriggered) trigger |= 0x20;
  if (changeOfState) trigger |= 0x10;
  if (serverDirection) trigger |= 0x80;
  // Both application-triggered and change of state, or neither with rate 0, are refused.
  if ((applicationTriggered && changeOfState) || (!applicationTriggered && !changeOfState && rate == 0)) return 15;

  uint16_t remoteInst = 0;
  uint16_t consumedId = CONNECTION_O::kNoId;
  uint16_t predefProducedId = CONNECTION_O::kNoId;
  // Predefined types use fixed remote instances and ids composed from remoteMac; no remote
  // instance is created for them.
  bool const predefined = type == kIoPolled || type == kIoChangeOfState;
  if (type == kIoPolled) {
    remoteInst = CONNECTION_O::kPollInstance;
    consumedId = compose_connection_id(1, 15, remoteMac);
    predefProducedId = compose_connection_id(2, 5, remoteMac);
  } else if (type == kIoChangeOfState) {
    remoteInst = CONNECTION_O::kCosInstance;
    consumedId = compose_connection_id(1, 13, remoteMac);
  }
  // Only four masks pass. For example, all four paths defined without the server direction give
  // 0x0F, which adds 2 to the trigger; consumed connection and produced application give 0x05,
  // which adds 3.
  switch (mask) {
    case 0x0F: trigger |= 2; break;
    case 0x05: trigger |= 3; break;
    case 0x8F:
    case 0x84: break;   // class 0
    default: return 15;
  }

  // The local connection is looked up by its number under the class locks
  // for each local step; no lock of the class is held across a request to
  // the remote node (its response comes on a connection task).
  uint16_t number = 0;
  {
    // Only the instance number is kept once the guard is released; each later step looks the
    // object up again.
    CONNECTION_C::Guard guard(*connCls);
    CONNECTION_O* c = connCls->CreateObject(0);
    if (c == nullptr) return 1;
    number = c->InstanceNo();
  }
  // Each local step relocks and relooks up the connection; it fails when the object is gone.
  auto local = [&](auto step) -> bool {
    CONNECTION_C::Guard guard(*connCls);
    CONNECTION_O* c = connCls->Connection(number);
    return c != nullptr && step(*c) == dn::kSuccess;
  };
  uint16_t remoteCreated = 0;
  // The local object is deleted under the guard. The remote is deleted only for an instance number
  // above kMulticastPollInstance, that is one SetUpRemoteConnection created, never a predefined
  // one.
  auto fail = [&](int code) {
    {
      CONNECTION_C::Guard guard(*connCls);
      CONNECTION_O* c = connCls->Connection(number);
      connCls->DeleteObject(c);
    }
    if (remoteCreated > CONNECTION_O::kMulticastPollInstance) {
      uint8_t g = 0, a = 0;
      Delete(remoteCreated, &g, &a);
    }
    return code;
  };
  if (!local([&](CONNECTION_O& c) { return c.set_transportClass_trigger(trigger); })) return fail(3);
  if (mask & 0x01) {
    if (!local([&](CONNECTION_O& c) { return c.set_produced_connection_size(produced.size); })) return fail(9);
    if (!local([&](CONNECTION_O& c) { return c.set_produced_connection_path(produced.application); }))
      return fail(8);
  }
  if (!local([&](CONNECTION_O& c) { return c.set_expected_packet_rate(rate); })) return fail(10);
  if (!local([&](CONNECTION_O& c) { return c.set_production_inhibit_time(inhibitMs); })) return fail(14);
  if (!local([&](CONNECTION_O& c) { return c.set_initial_comm_characteristics(initialComm); })) return fail(11);
  if (mask != 0x03) {
    if (!local([&](CONNECTION_O& c) { return c.set_consumed_connection_size(consumed.size); })) return fail(5);
    if (!local([&](CONNECTION_O& c) { return c.set_consumed_connection_path(consumed.connection); }))
      return fail(6);
  }
  // Only the result code counts; the ids and failing attribute it writes are dropped.
  auto apply = [&](CONNECTION_O& c) {
    uint16_t p = 0, q = 0;
    uint8_t failing = 0;
    return c.apply_attributes(&p, &q, &failing);
  };
  uint8_t g = 0, a = 0;
  if (predefined) {
    if (mask == 0x05 &&
        !local([&](CONNECTION_O& c) { return c.set_produced_connection_id(predefProducedId); }))
      return fail(7);
    uint16_t granted = rate;
    // For predefined types only the remote rate is set; its failure is reported as 0x8A.
    if (set_expected_packet_rate(remoteInst, &granted, &g, &a) != 0) return fail(0x8A);
  } else {
    // The local side is applied first when it produces, so its produced id exists before the
    // remote consumer is set up.
    if ((mask & 0x01) && !local(apply)) return fail(12);
    // A remote instance that consumes (it is not the client side) takes
    // what the local connection produces.
    uint16_t remoteConsumes = CONNECTION_O::kNoId;
    if ((mask & 0x01) && !serverDirection)
      local([&](CONNECTION_O& c) {
        remoteConsumes = c.ProducedConnectionId();
        return dn::kSuccess;
      });
    uint16_t remoteProduced = CONNECTION_O::kNoId;
    // The remote consumes along the local produced connection path and produces along the local
    // consumed application path, with the trigger's bit 0x80 flipped.
    int const r = SetUpRemoteConnection(&remoteCreated, produced.connection, produced.size, consumed.application,
                                        consumed.size, rate, remoteConsumes, &remoteProduced,
                                        static_cast<uint8_t>(trigger ^ 0x80), &g, &a, initialComm,
                                        type == kIoDynamicOrStrobe);
    if (r == 0) {
      consumedId = remoteProduced;
    } else if (type == kIoDynamicOrStrobe && r == 0x82 && g == dn::kResourceUnavailable) {
      consumedId = compose_connection_id(1, 0, remoteMac);
    } else {
      return fail(r);
    }
  }
  if (mask != 0x03) {
    // An id above CAN_MAX_ID cannot be consumed, and the call fails with 0x8C.
    if (consumedId > CAN_MAX_ID) return fail(0x8C);
    if (!local([&](CONNECTION_O& c) { return c.set_consumed_connection_id(consumedId); })) return fail(4);
    if (!local(apply)) return fail(12);
  }
  uint16_t localProduced = CONNECTION_O::kNoId;
  // The produced id is read back after apply, under the guard.
  if (!local([&](CONNECTION_O& c) {
        localProduced = c.ProducedConnectionId();
        return dn::kSuccess;
      }))
    return fail(12);
  *localInst = number;
  *producedId = localProduced;
  if (remoteInstance != nullptr) *remoteInstance = remoteCreated;
  return 0;
}

// ---------------------------------------------------------------- idle-closing connection

IdleExpConn::IdleExpConn(char const* jobName, uint16_t network_, MsgGroup const& groups_, uint16_t rateMs_,
                         LockRank rank)
    : AlarmJob(AlarmJobPriLo, jobName),
      EXP_CONNECTION_CLIENT(network_),
      network(network_),
      mx(rank),
      groups(groups_),
      rateMs(rateMs_) {}

// The alarm is cancelled first, then the connection is closed while holding mx.
IdleExpConn::~IdleExpConn() {
  Cancel(0);
  std::lock_guard<Mutex> lock(mx);
  CloseNow();
}

// Rebinds to the network's current Connection class when needed. It reuses an open connection to
// the same node that answered last time and is still usable; otherwise it closes and opens anew.
IdleExpConn::Connected IdleExpConn::Connect(uint16_t net, uint8_t remote) {
  // A network that went away and came back has a Connection class of its
  // own: bind to it (closing any connection of the old one).
  if (net != network || ConnectionClass() == nullptr || ConnectionClass() != CONNECTION_C::Of(net)) {
    network = net;
    if (UseDevnet(net) != 0) return kNoNetwork;
  }
  uint8_t general = 0, additional = 0;
  // A connection whose last request went unanswered is closed rather than reused.
  if (IsOpen() && (unanswered || remote != mac || !Usable())) Close(&general, &additional);
  unanswered = false;
  mac = remote;
  if (IsOpen()) return kReused;
  // Opens with the stored groups, an empty callback and rateMs, leaving the choice at explicit
  // only.
  return open_request(remote, groups, UcmmCallback{}, rateMs, nullptr) == 0 ? kOpened : kOpenFailed;
}

int IdleExpConn::Transmit(uint8_t service, uint16_t cls, uint16_t instance, uint8_t const* data, uint16_t length,
                          uint8_t* reply, uint16_t* replyLength, uint8_t* general, uint8_t* additional) {
  int const r = transmit_exp(service, cls, instance, data, length, reply, replyLength, general, additional);
  // A time-out marks the connection, so the next Connect closes it and opens a new one.
  if (TransferState() == kNoReply) unanswered = true;
  return r;
}

void IdleExpConn::CloseNow() {
  uint8_t general = 0, additional = 0;
  if (IsOpen()) Close(&general, &additional);
  // mac is cleared, so the next Connect cannot count on a stored node.
  mac = kNoMac;
}

// Schedules the alarm kIdleCloseMs from now; its StartJob closes the connection.
void IdleExpConn::CloseWhenIdle() { Set(linuxHlpClockMs() + kIdleCloseMs); }

void IdleExpConn::StartJob() {
  // When mx is held, the connection is in use, and this run leaves it open.
  if (!mx.try_lock()) return;
  // adopt_lock takes over the lock that try_lock already holds, so it is released when StartJob
  // returns.
  std::lock_guard<Mutex> lock(mx, std::adopt_lock);
  CloseNow();
}
