// Data streams between two DeviceNet nodes.
#include "DEVNET/dnstream.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

#include "DEVNET/connection.h"
#include "DEVNET/dnadmit.h"
#include "DEVNET/dncodec.h"
#include "DEVNET/expclient.h"
#include "DEVNET/ucmm.h"
#include "OS/clock.h"
#include "OS/log.h"
#include "lib/core/sys/zel_assert.h"
#include "lib/core/sys/whole.h"

namespace dnstream {

namespace {

using A = Action;
// Rows are the states idle, claimed, connected and default connection. Only a connected stream
// closes; connected and default streams produce and consume; a claimed stream refuses every event
// except the one that opens it.
constexpr A N = A::kNothing, O = A::kOpen, C = A::kClose, L = A::kClaim, P = A::kProduce, S = A::kConsume,
            R = A::kRefuse;
// Rows: the states; columns: the events 0 .. 9.
constexpr Action kTable[4][10] = {
    /* idle      */ {N, N, R, R, L, R, R, O, N, N},
    /* claimed   */ {R, R, R, R, R, R, R, O, R, R},
    /* connected */ {N, P, R, R, R, R, S, N, C, N},
    /* default   */ {N, P, R, R, N, R, S, O, N, N},
};

}  // namespace

Action Act(uint8_t state, uint8_t event) {
  // Out-of-range states or events refuse, which Raise turns into a state conflict.
  if (state > 3 || event > 9) return Action::kRefuse;
  return kTable[state][event];
}

int SourceMac(uint16_t connectionId) {
  uint8_t group = 0, message = 0, source = 0xFF, destination = 0xFF;
  if (!decompose_connection_id(connectionId, &group, &message, &source, &destination)) return -1;
  return source <= 63 ? source : -1;
}

}  // namespace dnstream


namespace {

constexpr uint16_t kNoStreamId = 2032;
constexpr uint16_t kMaxStreamInstance = 254;

// The MAC id of the peer whose explicit request arrives on that connection
// instance of the network; -1 when unknown. On a connection task.
int RequesterMac(uint16_t network, uint16_t connectionInstance) {
  // Only a messaging connection names the peer; it is read under the connection class lock.
  CONNECTION_C* cc = CONNECTION_C::Of(network);
  if (cc == nullptr) return -1;
  std::lock_guard<Mutex> g(cc->ClassLock());
  CONNECTION_O* c = cc->Connection(connectionInstance);
  if (c == nullptr || c->InstanceType() != CONNECTION_O::MESSAGING_CONNECTION) return -1;
  return c->RemoteMac();
}

uint16_t StreamNumber(uint16_t network) {
  // Called from the stream constructor's base initialiser; a missing class or a full instance
  // range trips the asserts.
  std::lock_guard<Mutex> g(PTRLST::TreeLock());
  DeviceNetDataStream_C* cls = DeviceNetDataStream_C::Of(network);
  Assert(cls != nullptr && "DeviceNetDataStream: no network");
  uint16_t n = cls != nullptr ? cls->NextInstance() : 0;
  Assert(n != 0 && "DeviceNetDataStream: no free instance");
  return n;
}

}  // namespace

// ------------------------------------------------------------------ class

DeviceNetDataStream_C::DeviceNetDataStream_C(uint16_t network)
    : DNClass(network, dnstream::kClassId, dnstream::kRevision) {
  // It goes with its network.
  SetOwnedByParent();
}

// Lookup and creation happen under one tree lock, so two callers on the same network never make
// two classes; nothing is made when the network lookup fails.
DeviceNetDataStream_C* DeviceNetDataStream_C::Of(uint16_t network) {
  std::lock_guard<Mutex> g(TreeLock());
  ASC* a = ASC::instance(network, dnstream::kClassId, 0);
  if (a != nullptr) return dynamic_cast<DeviceNetDataStream_C*>(a);
  if (PTRLST::find(1, network) == nullptr) return nullptr;
  return whole::Make<DeviceNetDataStream_C>(network);
}

uint16_t DeviceNetDataStream_C::NextInstance() {
  std::lock_guard<Mutex> g(TreeLock());
  for (uint16_t i = 0; i < kMaxStreamInstance; ++i) {
    // Round robin from the last number: after 5 it tries 6, and after 254 it wraps to 1. A freed
    // number comes back only when the counter reaches it again; the result is 0 once all 254 are
    // in use.
    uint16_t n = static_cast<uint16_t>(last % kMaxStreamInstance + 1);
    last = n;
    if (ASC::instance(Network(), dnstream::kClassId, n) == nullptr) return n;
  }
  return 0;
}

bool DeviceNetDataStream_C::execute(uint8_t service, uint8_t const* request, uint16_t length, uint8_t* reply,
                                    uint16_t* replyLength, uint8_t* general, uint8_t* additional) {
  // The router passes the requester's connection instance in the general
  // status.
  uint16_t const requester = *general;
  DeviceNetResult r = dn::kServiceNotSupported;
  bool served = false;
  // DnAdmit gets the request first; when it takes it, its served flag is the answer.
  if (DnAdmit::Serve(Network(), requester, service, request, length, reply, replyLength, general, additional,
                     &served))
    return served;
  // Services other than these two leave r at kServiceNotSupported.
  if (service == dnstream::kOpenByName) {
    r = OpenByName(request, length, reply, replyLength, RequesterMac(Network(), requester),
                   DnAdmit::Admitted(Network(), requester));
  } else if (service == dn::kGetAttributeSingle) {
    return DNClass::execute(service, request, length, reply, replyLength, general, additional);
  }
  if (r == dn::kSuccess) return true;
  *general = r;
  *additional = dn::kNoAdditional;
  return false;
}

ASC::DeviceNetResult DeviceNetDataStream_C::OpenByName(uint8_t const* request, uint16_t length, uint8_t* reply,
                                                       uint16_t* replyLength, int requesterMac, bool proven) {
  // request[0] is the name length and must fit after it: length 5 takes up to 4, and request[0] =
  // 5 needs length 6.
  if (length < 1 || request[0] > length - 1) return dn::kNotEnoughData;
  char wanted[dnstream::kComparedName + 1] = {};
  // Only the first kComparedName bytes are kept, zero-terminated, since only those are compared.
  std::memcpy(wanted, request + 1, request[0] < dnstream::kComparedName ? request[0] : dnstream::kComparedName);
  if (*replyLength < 2) return dn::kReplyDataTooLarge;
  std::lock_guard<Mutex> g(TreeLock());
  // The first idle stream of that name is claimed; else one with a default
  // connection is handed out.
  uint8_t status = dn::kResourceUnavailable;
  // Two passes: idle or stale-claimed streams first, then streams with a default connection. The
  // instance number goes back little-endian. With no match, the result is kPeerRefused if any gate
  // refused, else resource unavailable; SetUpConnection maps both to EACCES.
  for (bool idleOnly : {true, false}) {
    for (PTRLST* p = FirstChild(); p != nullptr; p = p->NextSibling()) {
      auto* s = dynamic_cast<DeviceNetDataStream*>(p);
      if (s == nullptr) continue;
      uint8_t st = dn::kResourceUnavailable;
      if (s->TryOpenByName(wanted, requesterMac, proven, idleOnly, &st)) {
        reply[0] = static_cast<uint8_t>(s->InstanceNo());
        reply[1] = static_cast<uint8_t>(s->InstanceNo() >> 8);
        *replyLength = 2;
        return dn::kSuccess;
      }
      if (st == dnstream::kPeerRefused) status = dnstream::kPeerRefused;
    }
  }
  return status;
}

// ------------------------------------------------------------------ instance

DeviceNetDataStream::DeviceNetDataStream(uint16_t network, char const* n, DeviceNetStreamBuf* in,
                                         DeviceNetStreamBuf* out)
    : ASC(network, dnstream::kClassId, StreamNumber(network)), inbound(in), outbound(out) {
  if (n != nullptr) std::strncpy(name, n, dnstream::kMaxName);
}

DeviceNetDataStream::~DeviceNetDataStream() = default;

uint8_t DeviceNetDataStream::StreamState() const {
  std::lock_guard<Mutex> g(mx);
  return state;
}

int DeviceNetDataStream::RemoteMac() const {
  std::lock_guard<Mutex> g(mx);
  return remoteMac;
}

uint16_t DeviceNetDataStream::RemoteInstance() const {
  std::lock_guard<Mutex> g(mx);
  return remoteInstance;
}

ASC::DeviceNetResult DeviceNetDataStream::Raise(uint8_t event, dnstream::Action* action) {
  *action = dnstream::Act(state, event);
  switch (*action) {
    case dnstream::Action::kOpen:
      state = dnstream::kConnected;
      if (inbound) inbound->Reset(true);
      if (outbound) outbound->Reset(true);
      break;
    case dnstream::Action::kClose:
      if (inbound) inbound->Reset(false);
      if (outbound) outbound->Reset(false);
      state = dnstream::kIdle;
      break;
    case dnstream::Action::kClaim:
      state = dnstream::kClaimed;
      break;
    case dnstream::Action::kRefuse:
      return dn::kObjectStateConflict;
    default:
      break;
  }
  return dn::kSuccess;
}

bool DeviceNetDataStream::TryOpenByName(char const* requested, int requesterMac, bool proven, bool idleOnly,
                                        uint8_t* status) {
  bool check = false;
  {
    std::lock_guard<Mutex> g(mx);
    if (std::strncmp(name, requested, dnstream::kComparedName) != 0) return false;
    // A claim that never got its connection is no longer held against
    // the claimer, nor against anyone once it has lapsed.
    bool const stale = idleOnly && state == dnstream::kClaimed && bound == nullptr &&
                       ((requesterMac >= 0 && claimer == requesterMac) ||
                        linuxHlpClockMs() - claimedAt >= kClaimLapseMs);
    // Otherwise the stream must be idle in the first pass and hold a default connection in the
    // second, and a stale claim passes only in the first. The lapse test uses an unsigned
    // difference, so it holds across clock wrap.
    if (state != (idleOnly ? dnstream::kIdle : dnstream::kDefaultConnection) && !stale) return false;
    if (gate != nullptr) {
      // A requester with no known MAC id is refused; by proof only an admitted requester passes;
      // otherwise the gate's cached verdict decides, which may be unknown.
      DnStreamGate::Verdict v = requesterMac < 0 ? DnStreamGate::Verdict::kRefused
                                : gate->ByProof()
                                    ? (proven ? DnStreamGate::Verdict::kAllowed : DnStreamGate::Verdict::kRefused)
                                    : gate->Known(Network(), static_cast<uint8_t>(requesterMac));
      if (v == DnStreamGate::Verdict::kRefused) {
        Log::Msg(Log::Warning, "DeviceNetDataStream", "%s refused to node %d%s", name, requesterMac,
                 gate->ByProof() ? " (no proof of this cabinet)" : "");
        *status = dnstream::kPeerRefused;
        return false;
      }
      // An unknown verdict lets the claim go ahead, with the peer's data held until the gate
      // answers.
      check = v == DnStreamGate::Verdict::kUnknown;
    }
    // The stale claim is dropped first, so the event acts as on an idle stream.
    if (stale) state = dnstream::kIdle;
    dnstream::Action a;
    if (Raise(dnstream::kEvOpenByName, &a) != dn::kSuccess) return false;
    // Claimer and time are kept only when the event moved the stream to claimed; they are what the
    // stale test reads.
    if (state == dnstream::kClaimed) {
      claimer = requesterMac;
      claimedAt = linuxHlpClockMs();
    }
    if (gate != nullptr) {
      peer = requesterMac;
      held = check;
      heldLength = 0;
    }
  }
  // Started after mx is released, since the gate takes its own mutex and later calls back into
  // PeerChecked.
  if (check) gate->StartCheck(Network(), static_cast<uint8_t>(requesterMac));
  return true;
}

void DeviceNetDataStream::PeerChecked(uint8_t mac, bool allowed) {
  CONNECTION_O* conn = nullptr;
  uint16_t number = 0;
  {
    std::lock_guard<Mutex> g(mx);
    // Called from the gate thread; a stream bound to another peer, or one not holding data,
    // ignores the verdict.
    if (peer != mac || !held) return;
    if (allowed) {
      held = false;
      // Held bytes reach the shell in one write, in the order they came; they are dropped in
      // either case.
      if (heldLength > 0 && inbound != nullptr) inbound->Write(heldData, heldLength, 0);
      heldLength = 0;
      return;
    }
    Log::Msg(Log::Warning, "DeviceNetDataStream", "%s refused to node %d", name, mac);
    heldLength = 0;
    if (state == dnstream::kClaimed) state = dnstream::kIdle;
    // The connection and its number are taken under mx and deleted afterwards; DeleteLocal deletes
    // only if the number still names that object.
    conn = connection;
    number = connectionNo;
  }
  // The refused peer's connection goes; the stream becomes idle with it.
  if (conn != nullptr) DeleteLocal(conn, number);
}

bool DeviceNetDataStream::execute(uint8_t service, uint8_t const* request, uint16_t length, uint8_t* reply,
                                  uint16_t* replyLength, uint8_t* general, uint8_t* additional) {
  if (gate != nullptr) {
    // Explicit access to the data of a guarded stream: only its admitted
    // peer; a claim: only a peer the gate does not refuse.
    uint16_t const requester = *general;
    // Reading produced data or writing consumed data directly counts as data access, and only the
    // bound peer whose data is not held may do it.
    bool const data = (service == dn::kGetAttributeSingle && length >= 1 && request[0] == dnstream::kAttrProduce) ||
                      (service == dn::kSetAttributeSingle && length >= 1 && request[0] == dnstream::kAttrConsume);
    if (data || service == dnstream::kOpenByName) {
      int const mac = RequesterMac(Network(), requester);
      bool refused = mac < 0;
      if (!refused && data) {
        std::lock_guard<Mutex> g(mx);
        refused = mac != peer || held;
      }
      if (!refused && service == dnstream::kOpenByName) {
        uint8_t st = 0;
        char n[dnstream::kComparedName + 1] = {};
        // The copy is cut at kComparedName and zero-terminated for TryOpenByName's compare.
        std::memcpy(n, name, strnlen(name, dnstream::kComparedName));
        bool const proven = DnAdmit::Admitted(Network(), requester);
        // A claim addressed to this instance tries the idle pass, then the default-connection
        // pass, under this stream's own name; success replies with no data.
        if (TryOpenByName(n, mac, proven, true, &st) || TryOpenByName(n, mac, proven, false, &st)) {
          *replyLength = 0;
          return true;
        }
        *general = st == dnstream::kPeerRefused ? uint8_t{dnstream::kPeerRefused} : uint8_t{dn::kObjectStateConflict};
        *additional = dn::kNoAdditional;
        return false;
      }
      if (refused) {
        *general = dnstream::kPeerRefused;
        *additional = dn::kNoAdditional;
        return false;
      }
    }
  }
  // Streams without a gate, and all other services, go to the generic object handling.
  return ASC::execute(service, request, length, reply, replyLength, general, additional);
}

std::span<DnAttr<DeviceNetDataStream> const> DeviceNetDataStream::Attributes() {
  using S = DeviceNetDataStream;
  using dnattr::kSetUnknown;
  // The rows are static and shared by all streams; each accessor works on the stream it is given.
  static constexpr DnAttr<S> kRows[] = {
      {.id = dnstream::kAttrName, .access = dnattr::kGet | kSetUnknown,
       .encode = [](S& s, uint8_t* buffer, uint16_t* length) -> DeviceNetResult {
         std::lock_guard<Mutex> g(s.mx);
         DataEncoder enc(buffer, length);
         enc += std::string_view(s.name);
         return enc;
       }},
      {.id = dnstream::kAttrState, .access = dnattr::kGet | kSetUnknown, .width = 1,
       .read = [](S& s) -> uint32_t {
         std::lock_guard<Mutex> g(s.mx);
         return s.state;
       }},
      // The data the stream produces; the connection is kicked when more
      // waits.
      {.id = dnstream::kAttrProduce, .access = dnattr::kGet | kSetUnknown,
       .encode = [](S& s, uint8_t* buffer, uint16_t* length) -> DeviceNetResult {
         CONNECTION_O* kick = nullptr;
         DeviceNetResult r = s.Produce(buffer, length, &kick);
         // The kick happens after Produce has released mx.
         if (kick != nullptr) kick->transmit_kick();
         return r;
       }},
      // The data the stream consumes; an explicit write kicks no connection.
      {.id = dnstream::kAttrConsume, .access = dnattr::kSet,
       .decode = [](S& s, uint8_t const* data, uint16_t length) -> DeviceNetResult {
         CONNECTION_O* kick = nullptr;
         return s.Consume(data, length, &kick);
       }},
  };
  return kRows;
}

ASC::DeviceNetResult DeviceNetDataStream::GetAttributeSingle(uint8_t attribute, uint8_t* buffer, uint16_t* length) {
  return GetByRows(Attributes(), *this, attribute, buffer, length);
}

ASC::DeviceNetResult DeviceNetDataStream::Produce(uint8_t* buffer, uint16_t* length, CONNECTION_O** kick) {
  // The buffer needs room for at least the header byte.
  if (buffer == nullptr || length == nullptr || *length < 1) return dn::kVendorSpecific;
  std::lock_guard<Mutex> g(mx);
  dnstream::Action a;
  DeviceNetResult r = Raise(dnstream::kEvProduce, &a);
  if (r != dn::kSuccess) return r;
  // A state that neither refuses nor produces answers with zero bytes, not even a header.
  if (a != dnstream::Action::kProduce) {
    *length = 0;
    return dn::kSuccess;
  }
  uint8_t header = dnstream::kNoMorePending;
  uint16_t n = 0;
  if (held) {
    // Nothing goes to a peer under check, and it may send nothing more.
    buffer[0] = dnstream::kNoMorePending | dnstream::kInboundFull;
    *length = 1;
    return dn::kSuccess;
  }
  // No more data than one message of the connection carries.
  uint16_t cap = *length;
  // Example: *length 64 and producedSize 56 give cap 56, so a header and up to 55 bytes of output.
  if (connection != nullptr && producedSize > 0 && producedSize < cap) cap = producedSize;
  // Output is read only while the peer's last message did not report its inbound full.
  if (peerMaySend && outbound != nullptr && cap > 1) {
    int got = outbound->Read(buffer + 1, cap - 1, 0);
    if (got > 0) n = static_cast<uint16_t>(got);
  }
  // Header 0, without kNoMorePending, tells the peer that more output waits after this message.
  if (outbound != nullptr && outbound->UsedSpace() > 0) header = 0;
  // With an inbound buffer, one message is sent per consumed message, and the next Consume must
  // allow sending again; without one, the connection is kicked while output remains.
  if (inbound != nullptr) {
    peerMaySend = false;
    // InboundPipe always reports 1000, so for pipes only a consumed size above 1000 sets
    // kInboundFull.
    if (inbound->FreeSpace() < consumedSize) header |= dnstream::kInboundFull;
  } else if ((header & dnstream::kNoMorePending) == 0) {
    *kick = connection;
  }
  buffer[0] = header;
  *length = static_cast<uint16_t>(n + 1);
  return dn::kSuccess;
}

ASC::DeviceNetResult DeviceNetDataStream::SetAttributeSingle(uint8_t attribute, uint8_t const* data,
                                                             uint16_t length) {
  return SetByRows(Attributes(), *this, attribute, data, length);
}

ASC::DeviceNetResult DeviceNetDataStream::SetAttributeSingleEx(uint8_t attribute, uint8_t const* data,
                                                               uint16_t length, DnConnection* via) {
  // Only consumed data that came on a connection takes this path; other writes go through the
  // rows.
  if (attribute != dnstream::kAttrConsume || via == nullptr) return SetAttributeSingle(attribute, data, length);
  // Data a connection consumed: only the connection that delivered it is
  // kicked (its thread holds it).
  CONNECTION_O* kick = nullptr;
  DeviceNetResult r = Consume(data, length, &kick);
  if (kick != nullptr && static_cast<DnConnection*>(kick) == via) kick->transmit_kick();
  return r;
}

ASC::DeviceNetResult DeviceNetDataStream::Consume(uint8_t const* data, uint16_t length, CONNECTION_O** kick) {
  // The header byte is required; the data after it may be empty.
  if (length == 0) return dn::kNotEnoughData;
  std::lock_guard<Mutex> g(mx);
  dnstream::Action a;
  DeviceNetResult r = Raise(dnstream::kEvConsume, &a);
  if (r != dn::kSuccess || a != dnstream::Action::kConsume) return r;
  uint8_t const header = data[0];
  // Every consumed message renews the flow state from the peer's header.
  peerMaySend = (header & dnstream::kInboundFull) == 0;
  uint16_t const n = static_cast<uint16_t>(length - 1);
  if (held) {
    // Kept until the peer is admitted.
    if (n > sizeof heldData - heldLength) return dnstream::kInboundWriteFailed;
    std::memcpy(heldData + heldLength, data + 1, n);
    heldLength = static_cast<uint16_t>(heldLength + n);
    return dn::kSuccess;
  }
  if (n > 0) {
    int written = inbound != nullptr ? inbound->Write(data + 1, n, 0) : -1;
    // A short write counts as failure, though the bytes already written stay with the shell.
    if (written != n) {
      fprintf(stderr, "DnStream: theInStream->Write failed\n");
      return dnstream::kInboundWriteFailed;
    }
  }
  // Kicks the connection when output waits and the peer can take it, or when the peer has more and
  // one more message fits.
  if (peerMaySend && outbound != nullptr && outbound->UsedSpace() > 0)
    *kick = connection;
  else if ((header & dnstream::kNoMorePending) == 0 && inbound != nullptr && inbound->FreeSpace() >= consumedSize)
    *kick = connection;
  return dn::kSuccess;
}

ASC::DeviceNetResult DeviceNetDataStream::OtherServices(uint8_t service, uint8_t const*, uint16_t, uint8_t*,
                                                        uint16_t* replyLength, uint8_t*) {
  uint8_t event = dnstream::kEvNone;
  // Four services map to events; any other is not supported and leaves the state alone.
  switch (service) {
    case dnstream::kOpenByName: event = dnstream::kEvOpenByName; break;
    case dnstream::kService47: event = dnstream::kEvService47; break;
    case dnstream::kService48: event = dnstream::kEvService48; break;
    case dnstream::kService49: event = dnstream::kEvService49; break;
    default: return dn::kServiceNotSupported;
  }
  std::lock_guard<Mutex> g(mx);
  dnstream::Action a;
  *replyLength = 0;
  // The reply is always empty; a refused event gives a state conflict.
  return Raise(event, &a);
}

void DeviceNetDataStream::Connect(DnConnection* dc) {
  auto* c = dynamic_cast<CONNECTION_O*>(dc);
  bool check = false;
  int mac = -1;
  {
    std::lock_guard<Mutex> g(mx);
    // Binding the same connection again changes nothing.
    if (dc == bound) return;
    if (gate != nullptr) {
      // The peer's MAC id comes from the source of the connection id it sends on.
      mac = c != nullptr ? dnstream::SourceMac(c->ConsumedConnectionId()) : -1;
      // By proof: only the peer whose claim was admitted binds.
      DnStreamGate::Verdict v = mac < 0 ? DnStreamGate::Verdict::kRefused
                                : gate->ByProof()
                                    ? (mac == peer ? DnStreamGate::Verdict::kAllowed : DnStreamGate::Verdict::kRefused)
                                    : gate->Known(Network(), static_cast<uint8_t>(mac));
      if (v == DnStreamGate::Verdict::kRefused) {
        // The binding is dropped: the refused peer's connection goes.
        Log::Msg(Log::Warning, "DeviceNetDataStream", "%s refused to node %d", name, mac);
        // A refused binding leaves the stream's state and current connection as they were.
        if (c != nullptr) c->Delete();
        return;
      }
      check = v == DnStreamGate::Verdict::kUnknown;
    }
    // A previous, different connection goes (deferred: its deletion must
    // not run under this connection's mutex).
    if (connection != nullptr && connection != c) connection->Delete();
    // Cleared before Raise, so a refused bind leaves the stream without a stale connection.
    connection = nullptr;
    connectionNo = 0;
    bound = nullptr;
    dnstream::Action a;
    if (Raise(dnstream::kEvBind, &a) != dn::kSuccess) return;
    if (c != nullptr) {
      // The connection deletes itself on watchdog timeout; its sizes bound Produce and the
      // inbound-full test.
      c->set_watchdog_timeout_action(CONNECTION_O::AUTO_DELETE);
      producedSize = c->ProducedConnectionSize();
      consumedSize = c->ConsumedConnectionSize();
      connectionNo = c->InstanceNo();
    }
    connection = c;
    bound = dc;
    // The first production may send data before the peer has sent anything.
    peerMaySend = true;
    if (gate != nullptr) {
      peer = mac;
      held = check;
      heldLength = 0;
    }
  }
  if (check) gate->StartCheck(Network(), static_cast<uint8_t>(mac));
}

void DeviceNetDataStream::Disconnect(DnConnection* dc, DisconnectReason) {
  std::lock_guard<Mutex> g(mx);
  // Only the bound connection unbinds; a late call for an old connection is ignored.
  if (dc == nullptr || dc != bound) return;
  dnstream::Action a;
  // The fields below are cleared whatever the event does.
  Raise(dnstream::kEvUnbind, &a);
  connection = nullptr;
  bound = nullptr;
  connectionNo = 0;
  remoteInstance = 0;
  remoteMac = -1;
  peer = -1;
  held = false;
  heldLength = 0;
}

void DeviceNetDataStream::DeleteLocal(CONNECTION_O* conn, uint16_t number) {
  CONNECTION_C* cc = CONNECTION_C::Of(Network());
  if (cc == nullptr || conn == nullptr) return;
  // The number is looked up again under the class guard, so a connection already gone, or a newer
  // one with that number, is not deleted.
  CONNECTION_C::Guard g(*cc);
  CONNECTION_O* c = cc->Connection(number);
  if (c != nullptr && c == conn) cc->DeleteObject(c);
}

void DeviceNetDataStream::DeleteRemote(uint8_t mac, uint16_t instance) {
  EXP_CONNECTION_CLIENT client(Network());
  uint8_t general = 0, additional = 0;
  // Best effort: an unreachable remote or a failed delete is not reported.
  if (client.open_request(mac, MsgGroup(4, 3, 2, 1), UcmmCallback{}, kOpenRateMs) != 0) return;
  client.Delete(instance, &general, &additional);
  client.Close(&general, &additional);
}

int DeviceNetDataStream::SetUpConnection(uint8_t mac, char const* remoteName, uint16_t size, uint16_t rateMs,
                                         uint16_t inhibitMs, uint8_t* errorByte) {
  EXP_CONNECTION_CLIENT client(Network());
  uint8_t general = 0, additional = 0;
  // Every failure clears the remote fields, so ResetStream never deletes a remote connection that
  // this call did not record.
  auto forget = [&](int code) {
    std::lock_guard<Mutex> g(mx);
    remoteInstance = 0;
    remoteMac = -1;
    return code;
  };
  int r = client.open_request(mac, MsgGroup(4, 3, 2, 1), UcmmCallback{}, kOpenRateMs);
  if (r != 0) {
    // errno tells PipeOpen what happened: EINVAL no answer, EACCES refused or busy, EIO anything
    // else, which is the only case it retries.
    errno = EINVAL;
    return forget(r);
  }
  // A board of this cabinet proves it before it claims the remote stream.
  r = DnAdmit::Prove(client, Network(), mac, dnstream::kClassId);
  if (r != 0) {
    if (errorByte != nullptr) *errorByte = static_cast<uint8_t>(r);
    client.Close(&general, &additional);
    errno = EACCES;
    return forget(r);
  }
  // The remote stream's instance, claimed by its name.
  uint8_t request[1 + dnstream::kMaxName] = {};
  size_t n = std::strlen(remoteName);
  if (n > dnstream::kMaxName) n = dnstream::kMaxName;
  request[0] = static_cast<uint8_t>(n);
  std::memcpy(request + 1, remoteName, n);
  uint8_t reply[8] = {};
  uint16_t replyLength = sizeof reply;
  r = client.transmit_exp(dnstream::kOpenByName, dnstream::kClassId, 0, request, static_cast<uint16_t>(n + 1), reply, &replyLength,
                          &general, &additional);
  if (r != 0 || replyLength != 2) {
    // A transport error reports its general status; a reply of the wrong length reports vendor
    // specific.
    int code = r != 0 ? int{general} : int{dn::kVendorSpecific};
    if (errorByte != nullptr) *errorByte = general;
    Log::Msg(Log::Warning, "DeviceNetDataStream::SetUpConnection", "Data stream open - Error code: %i", code);
    client.Close(&general, &additional);
    errno = code == dn::kResourceUnavailable || code == dnstream::kPeerRefused ? EACCES : EIO;
    return forget(code);
  }
  uint16_t const remote = static_cast<uint16_t>(reply[0] | reply[1] << 8);
  // Crosswise paths: with local instance 3 and remote 7, the produce of 3 feeds the consume of 7,
  // and the produce of 7 feeds the consume of 3.
  EXP_CONNECTION_CLIENT::zov_spec produced{path(dnstream::kClassId, InstanceNo(), dnstream::kAttrProduce),
                                           path(dnstream::kClassId, remote, dnstream::kAttrConsume), size};
  EXP_CONNECTION_CLIENT::zov_spec consumed{path(dnstream::kClassId, remote, dnstream::kAttrProduce),
                                           path(dnstream::kClassId, InstanceNo(), dnstream::kAttrConsume), size};
  uint16_t localInstance = 0, producedId = 0, remoteConnection = 0;
  r = client.SetupIO(EXP_CONNECTION_CLIENT::kIoDynamic, produced, consumed, rateMs, inhibitMs, false, true, false,
                     &localInstance, &producedId, 0x3F, &remoteConnection);
  if (r == 0 && client.set_watchdog_timeout_action(remoteConnection, CONNECTION_O::AUTO_DELETE, &general,
                                                   &additional) != 0)
    r = 16;
  if (r != 0) {
    if (errorByte != nullptr) *errorByte = general;
    client.Close(&general, &additional);
    errno = EIO;
    return forget(r);
  }
  {
    std::lock_guard<Mutex> g(mx);
    // Recorded only on success, for ResetStream to delete later.
    remoteInstance = remoteConnection;
    remoteMac = mac;
  }
  client.Close(&general, &additional);
  return 0;
}

void DeviceNetDataStream::ResetStream() {
  // A snapshot is taken under mx, and the remote is deleted without it, since DeleteRemote does
  // explicit messaging; the remote goes before the local connection, then the reset event follows.
  uint16_t inst = 0, number = 0;
  int mac = -1;
  CONNECTION_O* conn = nullptr;
  {
    std::lock_guard<Mutex> g(mx);
    inst = remoteInstance;
    mac = remoteMac;
    conn = connection;
    number = connectionNo;
  }
  if (inst != 0 && mac >= 0) DeleteRemote(static_cast<uint8_t>(mac), inst);
  {
    std::lock_guard<Mutex> g(mx);
    remoteInstance = 0;
    remoteMac = -1;
  }
  DeleteLocal(conn, number);
  std::lock_guard<Mutex> g(mx);
  dnstream::Action a;
  Raise(dnstream::kEvReset, &a);
}

void DeviceNetDataStream::SetUpDefaultConnection() {
  CONNECTION_C* cc = CONNECTION_C::Of(Network());
  {
    std::lock_guard<Mutex> g(mx);
    if (connection != nullptr || cc == nullptr) return;
    // Marked claimed while the connection is built without mx.
    state = dnstream::kClaimed;
  }
  bool ok = false;
  {
    CONNECTION_C::Guard g(*cc);
    CONNECTION_O* c = cc->CreateObject(0);
    if (c != nullptr) {
      uint16_t producedId = 0, consumedId = 0;
      uint8_t failing = 0;
      // The settings stop at the first failure, and a failed object is deleted under the same
      // guard; the stream ends in default state or idle.
      ok = c->set_transportClass_trigger(0x20) == dn::kSuccess &&
           c->set_initial_comm_characteristics(0x30) == dn::kSuccess &&
           c->set_produced_connection_size(kDefaultSize) == dn::kSuccess &&
           c->set_produced_connection_path(path(dnstream::kClassId, InstanceNo(), dnstream::kAttrProduce)) == dn::kSuccess &&
           c->set_production_inhibit_time(kDefaultInhibitMs) == dn::kSuccess &&
           c->apply_attributes(&producedId, &consumedId, &failing) == dn::kSuccess;
      if (!ok) cc->DeleteObject(c);
    }
  }
  std::lock_guard<Mutex> g(mx);
  state = ok ? dnstream::kDefaultConnection : dnstream::kIdle;
}

uint16_t DeviceNetDataStream::ConnectionId(uint16_t (CONNECTION_O::*which)() const) const {
  CONNECTION_C* cc = CONNECTION_C::Of(Network());
  if (cc == nullptr) return kNoStreamId;
  // Class guard first, then mx; the connection is used only if its number still names it.
  CONNECTION_C::Guard g(*cc);
  CONNECTION_O* c = nullptr;
  {
    std::lock_guard<Mutex> l(mx);
    c = connection != nullptr && cc->Connection(connectionNo) == connection ? connection : nullptr;
  }
  uint16_t id = c != nullptr ? (c->*which)() : kNoStreamId;
  // Gives 2032 when there is no class or current connection, and ids above 2032 are cut to 2032.
  return id > kNoStreamId ? kNoStreamId : id;
}

uint16_t DeviceNetDataStream::GetConsumeId() const { return ConnectionId(&CONNECTION_O::ConsumedConnectionId); }

uint16_t DeviceNetDataStream::GetProduceId() const { return ConnectionId(&CONNECTION_O::ProducedConnectionId); }
