// QAL over DeviceNet: frame link and the protocol server object of a port.
#include "Zel4/Qal/qaldn.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "DEVNET/connection.h"
#include "DEVNET/dncodes.h"
#include "DEVNET/ucmm.h"
#include "OS/clock.h"
#include "OS/log.h"
#include "OS/threads.h"
#include "Zel4/Qal/qalcmd.h"
#include "sysutil/USERCMD/reset.h"
#include "sysutil/USERCMD/usercmd.h"
#include "sysutil/USERCMD/cmdarg.h"

namespace {

// Source name under which the link and its frame handling write every log message.
constexpr const char* kDnLinkSource = "qal/dnlink";
constexpr int kInhibitMaxPriority = 29;   // threads at or below pause between frames

// The CAN send mutex of every QAL link: frame counters, toggles, writes and
// fragment ids.
Mutex& DnSendMutex() {
  // Created on first use and never destroyed, so the mutex outlives the order in which static
  // objects are torn down.
  static Mutex* m = new Mutex();
  return *m;
}

// The reassembly mutex: reassembly entries and doubling filters.
Mutex& DnReassemblyMutex() {
  static Mutex* m = new Mutex();
  return *m;
}

// Milliseconds a low-priority sender sleeps before each frame. It starts at 1,
// SetProductionInhibit accepts 0 to 100, and 0 turns the pause off.
std::atomic<int32_t> gProductionInhibit{1};

// Fragment ids in use per destination key; under the send mutex.
std::map<uint32_t, uint8_t>& DnFragIds() {
  // Each value is a bit mask of the fragment ids 1 to 3 taken for one key (network << 16 | CAN
  // id). FragIdFree erases a key whose mask drops back to 0, so only destinations with a send in
  // progress stay listed.
  static auto* m = new std::map<uint32_t, uint8_t>();
  return *m;
}

// Big-endian 16-bit word: the bytes 0x01 0x23 read as 0x0123, and DnPutWord writes them back in
// that order.
uint16_t DnWord(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void DnPutWord(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

}  // namespace

// ---------------------------------------------------------------- framing

namespace dnqal {

// Only the low two bits of the fragment id are kept; they become bits 5-4 of the control byte.
// m_end starts at the message end and grows once the trailer is known.
Fragmenter::Fragmenter(const uint8_t* message, uint32_t length, uint8_t fragId)
    : m_msg(message), m_length(length), m_fragId(static_cast<uint8_t>(fragId & 3)), m_end(length) {}

// Each call fills one frame, and once the last frame is out it returns false. Frames of a long
// message work in pairs: an even frame carries 7 bytes plus the high nibble of one more byte in
// its control byte, and the odd frame after it carries the low nibble. Example, 20 bytes: frame 0
// takes bytes 0-6 and the high nibble of byte 7; frame 1 takes that low nibble and bytes 8-14;
// frame 2 takes bytes 15-19 and the count byte 3, is marked last and has length 7.
bool Fragmenter::Next(CAN_MESSAGE& frame) {
  if (m_done) return false;
  std::memset(frame.data, 0, sizeof frame.data);
  // A message below 8 bytes goes in one frame whose control byte holds only the last flag. 0 to 7
  // bytes give a frame length of 1 to 8.
  if (m_length < 8) {
    frame.data[0] = kLast;
    if (m_length > 0) std::memcpy(frame.data + 1, m_msg, m_length);
    frame.length = static_cast<uint8_t>(m_length + 1);
    m_done = true;
    return true;
  }
  uint8_t control = static_cast<uint8_t>(m_fragId << 4);
  // On an odd frame, the low nibble of the byte split by the previous even frame completes that
  // byte at the receiver.
  if (m_frame & 1) {
    if (m_pending) control |= static_cast<uint8_t>(m_pendingByte & kNibble);
    m_pending = false;
  }
  uint32_t used = 0;
  while (used < 7 && m_pos < m_end) frame.data[1 + used++] = At(m_pos++);
  // The trailer is placed once, as soon as the message bytes are used up. The copy loop below then
  // continues into the trailer bytes up to the new m_end.
  if (!m_trailerSet && m_pos >= m_length) {
    // The frame count goes behind the message; when it does not fit in what
    // is left of this frame it opens another, which it counts.
    uint32_t const frames = m_frame + 1;
    uint32_t const space = 7 - used;
    uint32_t const need = frames > 127 ? 2 : 1;
    // The count includes the extra frame the trailer spills into when it does not fit here. Above
    // 127 the count takes two bytes: the low byte first, then the high bits with bit 7 set, so a
    // receiver reading from the end meets the flagged byte first.
    uint32_t const total = frames + (space < need ? 1 : 0);
    uint32_t size = 1;
    if (total <= 127) {
      m_trailer[0] = static_cast<uint8_t>(total);
    } else {
      m_trailer[0] = static_cast<uint8_t>(total & 0xFF);
      m_trailer[1] = static_cast<uint8_t>((total >> 8) | 0x80);
      size = 2;
    }
    m_end = m_length + size;
    m_trailerSet = true;
    while (used < 7 && m_pos < m_end) frame.data[1 + used++] = At(m_pos++);
  }
  // Only an even frame opens a split byte, and only while bytes remain. The pending flag stops the
  // frame from being marked last until the odd frame has sent the low nibble.
  if ((m_frame & 1) == 0 && m_pos < m_end) {
    m_pendingByte = At(m_pos++);
    m_pending = true;
    control |= static_cast<uint8_t>(m_pendingByte >> 4);
  }
  // The last frame is the only one shorter than 8 bytes: the control byte plus the bytes actually
  // used.
  if (m_pos >= m_end && !m_pending) {
    control |= kLast;
    frame.length = static_cast<uint8_t>(used + 1);
    m_done = true;
  } else {
    frame.length = 8;
  }
  frame.data[0] = control;
  ++m_frame;
  return true;
}

void Reassembly::Reset() {
  m_complete = false;
  m_length = 0;
  m_counter = 0;
  m_discarding = false;
}

// Swapping with an empty vector gives back the buffer's memory, which Reset alone keeps.
void Reassembly::Release() {
  Reset();
  std::vector<uint8_t>().swap(m_buf);
}

// Rebuilds a message from the frames of one fragment id on one CAN id, undoing the Fragmenter's
// nibble split. An odd counter means the previous frame left a half byte, and this frame's control
// byte completes it. If the trailer count differs from the frames received, the result is kError.
// On kComplete, Length() and the buffer hold the message until the next frame arrives.
Reassembly::Result Reassembly::Consume(const CAN_MESSAGE& frame) {
  uint8_t const length = frame.length > 8 ? 8 : frame.length;
  if (length == 0) return kMore;
  uint8_t const control = frame.data[0];
  bool const last = (control & kLast) != 0;
  if (m_complete) {
    // The message handed out last time is done with.
    m_complete = false;
    m_length = 0;
  }
  if (m_discarding) {
    // The rest of a run that went past the buffer.
    if (last) Reset();
    return kMore;
  }
  // The buffer grows on the first frame only and keeps its size across Reset, so the next message
  // reuses it.
  if (m_buf.size() < kCapacity) m_buf.resize(kCapacity);
  // After an overflow, the rest of the same message is swallowed up to its last frame. If the
  // overflowing frame is itself the last one, there is nothing left to skip.
  auto overflow = [&] {
    Reset();
    m_discarding = !last;
    return kError;
  };
  if (m_counter & 1) {
    if (m_length >= kCapacity) return overflow();
    m_buf[m_length++] |= static_cast<uint8_t>(control & kNibble);
  }
  uint32_t const n = length - 1u;
  if (m_length + n > kCapacity) return overflow();
  std::memcpy(m_buf.data() + m_length, frame.data + 1, n);
  m_length += n;
  ++m_counter;
  // After an even frame, the high nibble of the split byte is parked in the next slot until the
  // following odd frame completes it.
  if ((m_counter & 1) && m_length < kCapacity) m_buf[m_length] = static_cast<uint8_t>((control & kNibble) << 4);
  if (!last) return kMore;

  uint32_t len = m_length;
  uint32_t const counter = m_counter;
  Reset();
  if (len < 1) return kError;
  // The trailer is read from the end: one byte, or two when the last byte has bit 7 set, with the
  // earlier byte giving the low eight bits. For example, the bytes 0x2C 0x81 give 0x12C, which is
  // 300 frames.
  uint32_t count = m_buf[--len];
  if (count & 0x80) {
    if (len < 1) return kError;
    count = ((count & 0x7F) << 8) | m_buf[--len];
  }
  if (count != counter || len > kMaxMessage) return kError;
  m_length = len;   // read by the caller; the next frame starts afresh
  m_complete = true;
  return kComplete;
}

// Compares the control byte's toggle bit with the previous frame on the same CAN id. An unchanged
// toggle means either a repeat (identical bytes) or a frame out of sequence. The first frame after
// Reset, when m_length is 0, is accepted. Each verified frame becomes the new reference.
DoublingFilter::Verdict DoublingFilter::Verify(const CAN_MESSAGE& frame) {
  uint8_t const length = frame.length > 8 ? 8 : frame.length;
  Verdict v = kAccept;
  if (m_length != 0 && ((frame.data[0] ^ m_data[0]) & kToggle) == 0)
    v = (length == m_length && std::memcmp(frame.data, m_data, length) == 0) ? kRepeated : kSequenceError;
  m_length = length;
  std::memcpy(m_data, frame.data, length);
  return v;
}

}  // namespace dnqal

// ---------------------------------------------------------------- link

DnQalLink::DnQalLink(uint16_t network, LINK_BASE& link, UCMM* ucmm)
    : LINK_CONSUMER(link), m_network(network), m_ucmm(ucmm) {
  m_deliver.resize(dnqal::kMaxMessage + 2);
}

DnQalLink::~DnQalLink() { CleanupAll(); }

int32_t DnQalLink::ProductionInhibit() { return gProductionInhibit.load(); }

// An out-of-range value leaves the current setting as it was and returns false, which the dnpi
// command reports as an error.
bool DnQalLink::SetProductionInhibit(int32_t ms) {
  if (ms < 0 || ms > 100) return false;
  gProductionInhibit.store(ms);
  return true;
}

// A message below 8 bytes fits one frame and needs no id. Each longer message to the same
// destination takes a free id from 1 to 3, so up to three can be in flight and are reassembled
// apart; a fourth gets kNoFragId and is not sent.
uint8_t DnQalLink::FragIdAlloc(uint32_t key, uint32_t length) {
  if (length < 8) return dnqal::kSingleFrame;
  std::lock_guard<Mutex> g(DnSendMutex());
  uint8_t& mask = DnFragIds()[key];
  for (uint8_t id = 1; id <= 3; ++id) {
    if ((mask & (1u << id)) == 0) {
      mask = static_cast<uint8_t>(mask | (1u << id));
      return id;
    }
  }
  logMessage(Log::Error, kDnLinkSource, "no fragid available");
  return dnqal::kNoFragId;
}

void DnQalLink::FragIdFree(uint32_t key, uint8_t id) {
  if (id < 1 || id > 3) return;
  std::lock_guard<Mutex> g(DnSendMutex());
  auto it = DnFragIds().find(key);
  if (it == DnFragIds().end()) return;
  it->second = static_cast<uint8_t>(it->second & ~(1u << id));
  if (it->second == 0) DnFragIds().erase(it);
}

// The counter belongs to the connection and advances once per frame under the send mutex. Its
// parity sets the toggle bit the peer's DoublingFilter checks, so the toggle alternates frame by
// frame even with several senders on one connection.
bool DnQalLink::SendTo(uint16_t canid, uint16_t& counter, const QalData& message) {
  if (!message.IsValid() || message.Length() > dnqal::kMaxMessage || canid > CAN_MAX_ID) return false;
  uint32_t const key = (static_cast<uint32_t>(m_network) << 16) | canid;
  uint8_t const fragId = FragIdAlloc(key, message.Length());
  if (fragId == dnqal::kNoFragId) return false;
  dnqal::Fragmenter cut(message.Buffer(), message.Length(), fragId == dnqal::kSingleFrame ? 0 : fragId);
  int32_t const inhibit = ProductionInhibit();
  // The pause applies only to threads at or below kInhibitMaxPriority. The sleep comes before the
  // send mutex is taken, so other senders are not held up.
  bool const pause = inhibit > 0 && linuxHlpTaskPri(0) <= kInhibitMaxPriority;
  CAN_MESSAGE frame;
  frame.id = canid;
  bool ok = true;
  while (ok && cut.Next(frame)) {
    if (pause) linuxHlpSleep(static_cast<unsigned>(inhibit));
    std::lock_guard<Mutex> g(DnSendMutex());
    uint16_t const taken = counter++;
    if (taken & 1) frame.data[0] |= dnqal::kToggle;
    ok = Link().Controller().Write(frame);
  }
  FragIdFree(key, fragId);
  return ok;
}

// Only the 11-bit identifier is kept. A frame on an unknown CAN id is logged but still processed;
// a repeated frame is dropped; a sequence error is logged and the frame still used.
void DnQalLink::consume_data(const CAN_MESSAGE& frame) {
  uint16_t const canid = static_cast<uint16_t>(frame.id & 0x7FF);
  if (canid > CAN_MAX_ID || frame.length == 0) return;
  CAN_MESSAGE f = frame;
  if (f.length > 8) f.length = 8;
  uint32_t length = 0;
  {
    std::lock_guard<Mutex> g(DnReassemblyMutex());
    auto filter = m_filters.find(canid);
    if (filter == m_filters.end()) {
      logMessage(Log::Error, kDnLinkSource, "unexpected canid received");
    } else {
      switch (filter->second.Verify(f)) {
        case dnqal::DoublingFilter::kRepeated:
          logMessage(Log::Error, kDnLinkSource, "message doubling ; skipped");
          return;
        case dnqal::DoublingFilter::kSequenceError:
          logMessage(Log::Error, kDnLinkSource, "flip-flop (sequence) error");
          break;
        case dnqal::DoublingFilter::kAccept:
          break;
      }
    }
    uint8_t const control = f.data[0];
    // The last flag with fragment id 0 marks a single-frame message: the bytes after the control
    // byte are the whole message.
    if ((control & (dnqal::kLast | dnqal::kFragMask)) == dnqal::kLast) {
      length = f.length - 1u;
      std::memcpy(m_deliver.data(), f.data + 1, length);
    } else {
      uint8_t const fragId = static_cast<uint8_t>((control & dnqal::kFragMask) >> 4);
      // Reassembly state is keyed by fragment id << 16 | CAN id, so up to four ids on one CAN id
      // are rebuilt independently.
      dnqal::Reassembly& r = m_frag[(static_cast<uint32_t>(fragId) << 16) | canid];
      switch (r.Consume(f)) {
        case dnqal::Reassembly::kMore:
          return;
        case dnqal::Reassembly::kError:
          logMessage(Log::Error, kDnLinkSource, "defrag error ; message lost !");
          return;
        case dnqal::Reassembly::kComplete:
          length = r.Length();
          std::memcpy(m_deliver.data(), r.Message(), length);
          // Ids 0 and 1 keep their buffer for the next message.
          if (fragId >= 2) r.Release();
          break;
      }
    }
  }
  // Delivery happens after the reassembly mutex is released, so request handling does not run
  // under it.
  Deliver(canid, m_deliver.data(), length);
}

void DnQalLink::Deliver(uint16_t canid, uint8_t* bytes, uint32_t length) {
  QalData message(bytes, length, dnqal::kMaxMessage);
  DataReceived(canid, message);
}

// Resetting the filter makes the first frame on this id acceptable whatever its toggle. The id is
// claimed on the link only if this link is not already its user.
bool DnQalLink::ReceiveFrom(uint16_t canid) {
  if (canid > CAN_MAX_ID) return false;
  {
    std::lock_guard<Mutex> g(DnReassemblyMutex());
    m_filters[canid].Reset();
  }
  if (Link().get_user(canid) != this) set_connection_id(canid);
  return true;
}

// id1 is the id this link receives on: its filter and the reassembly entries of all four fragment
// ids are dropped. ReleaseId hands either id back to the UCMM only if this link allocated it, so
// an id granted from a client's proposal is just forgotten.
void DnQalLink::FreeClientLink(uint16_t id1, uint16_t id2) {
  if (id1 <= CAN_MAX_ID) {
    if (Link().get_user(id1) == this) reset_connection_id(id1);
    {
      std::lock_guard<Mutex> g(DnReassemblyMutex());
      m_filters.erase(id1);
      for (uint32_t fragId = 0; fragId < 4; ++fragId) m_frag.erase((fragId << 16) | id1);
    }
    ReleaseId(id1);
  }
  if (id2 <= CAN_MAX_ID) ReleaseId(id2);
}

// First frees every receive id this link uses, then returns any id still marked as allocated, such
// as a reply or multicast id.
void DnQalLink::CleanupAll() {
  for (uint16_t id = 0; id <= CAN_MAX_ID; ++id)
    if (Link().get_user(id) == this) FreeClientLink(id, dnqal::kNoId);
  for (uint16_t id = 0; id <= CAN_MAX_ID; ++id) ReleaseId(id);
}

// Ids from the UCMM are marked in m_allocated, and ReleaseId uses that mark to give back only
// those ids. Without a UCMM, no id is given.
uint16_t DnQalLink::AllocateId() {
  if (m_ucmm == nullptr) return dnqal::kNoId;
  uint16_t const id = m_ucmm->allocate_connection_id(1, true);
  if (id > CAN_MAX_ID) return dnqal::kNoId;
  std::lock_guard<Mutex> g(m_idMx);
  m_allocated.set(id);
  return id;
}

void DnQalLink::ReleaseId(uint16_t canid) {
  if (canid > CAN_MAX_ID || m_ucmm == nullptr) return;
  {
    std::lock_guard<Mutex> g(m_idMx);
    if (!m_allocated.test(canid)) return;
    m_allocated.reset(canid);
  }
  m_ucmm->deallocate_connection_id(canid);
}

bool DnQalLink::Allocated(uint16_t canid) const {
  if (canid > CAN_MAX_ID) return false;
  std::lock_guard<Mutex> g(m_idMx);
  return m_allocated.test(canid);
}

// ---------------------------------------------------------------- server object

namespace {

CONNECTION_C& DnConnectionClass(uint16_t network) { return *CONNECTION_C::Of(network); }

// Shuts down the server object of every network before the board resets.
void DnShutdownServers(int) {
  // The servers are collected under the tree lock and shut down after it is released.
  std::vector<DnQalServerO*> servers;
  {
    std::lock_guard<Mutex> g(PTRLST::TreeLock());
    for (PTRLST* n = PTRLST::Root()->FirstChild(); n != nullptr; n = n->NextSibling())
      if (DnQalServerO* s = DnQalServerO::Of(n->Number())) servers.push_back(s);
  }
  for (DnQalServerO* s : servers) s->Shutdown();
}

}  // namespace

DnQalServerO::DnQalServerO(uint16_t network, int netLevel)
    : DnQalLink(network, DnConnectionClass(network).Link(), &DnConnectionClass(network).Ucmm()),
      QalServer(netLevel),
      ASC(network, kClass, 0),
      AlarmJob(AlarmJobPriHi, "DnQalServerO"),
      m_portName("can", network),
      m_verify(*this) {}

// Unlinks the server from the tree and cancels both jobs before shutting down, so neither the
// keep-alive job nor the verify job runs on a server being destroyed.
DnQalServerO::~DnQalServerO() {
  {
    std::lock_guard<Mutex> g(TreeLock());
    remove();
  }
  Cancel(0);
  m_verify.Cancel(0);
  StopMulticasts();
  Shutdown();
  CleanupAll();
  // Events of this server and of its clients' records queued on the
  // delegate worker (going offline, connecting) read the server's port name:
  // they run while the server is still whole.
  if (!IsQalDelegate(linuxHlpTaskCurrent())) {
    // On a delegate worker this wait would block the very thread that must run the events, so it
    // is skipped there.
    auto pending = [this] {
      if (PendingEvents() > 0) return true;
      std::vector<QalClientConnection*> clients;
      Clients(clients);
      for (QalClientConnection* c : clients)
        if (c->PendingEvents() > 0) return true;
      return false;
    };
    while (pending()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Records forgotten meanwhile are no longer listed: a marker queued
    // behind their events on the same worker runs after them.
    std::atomic<bool> passed{false};
    std::atomic<bool>* const flag = &passed;
    // The marker gets a copy of the flag pointer. Waiting for it keeps the local flag alive until
    // the worker has set it.
    if (QalDelegate([](void* p) { (*static_cast<std::atomic<bool>**>(p))->store(true); }, &flag, sizeof flag, true))
      while (!passed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Publishes under TreeLock and installs the reset handler once for all servers. Clients are
// verified now and then every VerifyMs; the keep-alive job first runs 10 ms later.
void DnQalServerO::Launch() {
  {
    std::lock_guard<Mutex> g(TreeLock());
    Publish();
  }
  FinalizeAddress(QalName("mac", OwnMac()).c_str());
  static std::once_flag once;
  std::call_once(once, [] { ResetHandlerInstall(DnShutdownServers, 0); });
  uint32_t const now = linuxHlpClockMs();
  VerifyClients(now);
  m_verify.Set(now + VerifyMs);
  Set(now + 10);
}

DnQalServerO* DnQalServerO::Of(uint16_t network) {
  return dynamic_cast<DnQalServerO*>(ASC::instance(network, kClass, 0));
}

uint8_t DnQalServerO::OwnMac() const { return DnConnectionClass(NetworkNo()).OwnMac(); }

// Only kService is answered, and only with room for at least 6 reply bytes. The requester's MAC
// comes from the carrying connection. An unknown connection leaves 0xFF and is refused, as are
// MACs above 63 and this node's own. Every answer starts with the multicast id, so nothing is
// answered until the multicast exists. An empty request gets just that id (2 bytes). A 4-byte
// request proposes two ids and gets 6 bytes: the multicast id, the reply id and the request id.
bool DnQalServerO::execute(uint8_t service, uint8_t const* request, uint16_t length, uint8_t* reply,
                           uint16_t* replyLength, uint8_t* general, uint8_t* additional) {
  // The router passes the instance of the connection that carried the
  // request in the general status.
  uint16_t const connection = *general;
  *general = dn::kVendorSpecific;
  *additional = dn::kNoAdditional;
  uint16_t const capacity = *replyLength;
  *replyLength = 0;
  if (service != kService || capacity <= 5) return false;
  uint8_t mac = 0xFF;
  {
    CONNECTION_C& cls = DnConnectionClass(NetworkNo());
    std::lock_guard<Mutex> g(cls.ClassLock());
    if (CONNECTION_O* c = cls.Connection(connection)) mac = c->RemoteMac();
  }
  if (mac > 63 || mac == OwnMac()) return false;
  uint16_t const mcast = m_mcastId.load();
  if (mcast == dnqal::kNoId) return false;
  DnPutWord(reply, mcast);
  if (length == 0) {
    *replyLength = 2;
    return true;
  }
  if (length == 4 && create_client_connection(request, reply, mac)) {
    *replyLength = 6;
    return true;
  }
  return false;
}

// Each id comes from the UCMM when it has one. Otherwise the client's proposal is taken only if it
// is in range, has no user on the link, and does not decompose into a connection with this node as
// source or destination. The key holds the request id in the high half and the reply id in the low
// half. Equal ids, a refused id or a failed connect free whatever was taken, and nothing is
// answered.
bool DnQalServerO::create_client_connection(const uint8_t* request, uint8_t* reply, uint8_t mac) {
  std::lock_guard<Mutex> g(m_clientMx);
  uint8_t const own = OwnMac();
  // A proposal stands in only for a free identifier that is not one of this
  // node's own (those are given out by the UCMM alone).
  auto grant = [&](uint16_t proposal) -> uint16_t {
    uint16_t const id = AllocateId();
    if (id != dnqal::kNoId) return id;
    if (proposal > CAN_MAX_ID || Link().get_user(proposal) != nullptr) return dnqal::kNoId;
    uint8_t group, message, source, destination;
    if (decompose_connection_id(proposal, &group, &message, &source, &destination) &&
        (source == own || destination == own))
      return dnqal::kNoId;
    return proposal;
  };
  uint16_t const reply1 = grant(DnWord(request));
  uint16_t const reply2 = grant(DnWord(request + 2));
  // The client receives replies on the first and sends requests on the second.
  uint16_t const replyId = reply1;
  uint16_t const requestId = reply2;
  QalClientConnection* client = nullptr;
  if (replyId != dnqal::kNoId && requestId != dnqal::kNoId && replyId != requestId && ReceiveFrom(requestId))
    client = ConnectClient(static_cast<int32_t>((static_cast<uint32_t>(requestId) << 16) | replyId), mac);
  if (client == nullptr) {
    FreeClientLink(requestId, replyId);
    return false;
  }
  // Marks both logs active now, so VerifyClients does not drop the new client before its first
  // request arrives.
  client->RxLog().LogActivity(0);
  client->TxLog().LogActivity(0);
  DnPutWord(reply + 2, replyId);
  DnPutWord(reply + 4, requestId);
  return true;
}

// The CAN id selects the first not-removed client whose key holds it as the request id. A frame on
// no client's id is only logged.
void DnQalServerO::DataReceived(uint16_t canid, QalData& message) {
  RxLog().LogActivity(message.Length());
  std::vector<QalClientConnection*> clients;
  Clients(clients);
  for (QalClientConnection* c : clients) {
    if (!c->Removed() && (static_cast<uint32_t>(c->Key1()) >> 16) == canid) {
      HandleRequest(*c, message);
      return;
    }
  }
  LogEvent(Log::Debug, "invalid client request!");
}

// The client record's send counter is the frame counter of its replies.
bool DnQalServerO::SendResponse(QalClientConnection& client, const QalData& reply) {
  return SendTo(static_cast<uint16_t>(client.Key1() & 0xFFFF), client.m_sendSeq, reply);
}

// Checked again under m_mcastMx so that two first senders do not both allocate. A new id marks the
// server online.
bool DnQalServerO::connect_mcast() {
  std::lock_guard<Mutex> g(m_mcastMx);
  if (m_mcastId.load() != dnqal::kNoId) return true;
  uint16_t const id = AllocateId();
  if (id == dnqal::kNoId) return false;
  m_mcastId.store(id);
  ConnectionChanged(true);
  return true;
}

bool DnQalServerO::SendData(const QalData& message) {
  if (m_mcastId.load() == dnqal::kNoId && !connect_mcast()) return false;
  uint16_t const id = m_mcastId.load();
  if (id == dnqal::kNoId) return false;
  return SendTo(id, m_mcastCounter, message);
}

// Keep-alive job: sends the watchdog multicast with a time one period back, then reschedules
// itself KeepAliveMs ahead.
void DnQalServerO::StartJob() {
  uint32_t const now = linuxHlpClockMs();
  SendWdMcast(now - KeepAliveMs);
  Set(now + KeepAliveMs);
}

void DnQalServerO::VerifyJob::StartJob() {
  uint32_t const now = linuxHlpClockMs();
  server.VerifyClients(now);
  Set(now + VerifyMs);
}

// Runs under m_clientMx, apart from create_client_connection. A client that has received nothing
// since one period before now loses both CAN ids and its record.
void DnQalServerO::VerifyClients(uint32_t now) {
  std::lock_guard<Mutex> g(m_clientMx);
  std::vector<QalClientConnection*> clients;
  Clients(clients);
  for (QalClientConnection* c : clients) {
    if (c->Removed() || c->RxLog().ActiveSince(now - VerifyMs)) continue;
    uint32_t const key = static_cast<uint32_t>(c->Key1());
    FreeClientLink(static_cast<uint16_t>(key >> 16), static_cast<uint16_t>(key & 0xFFFF));
    ForgetClient(*c, 0);
  }
}

// The exchange under m_mcastMx lets only one caller release the multicast id. Passing a time two
// periods ahead puts the activity cut-off ahead of the clock, so the clients are dropped however
// recently they spoke.
void DnQalServerO::Shutdown() {
  uint16_t id;
  {
    std::lock_guard<Mutex> g(m_mcastMx);
    id = m_mcastId.exchange(dnqal::kNoId);
  }
  if (id != dnqal::kNoId) ReleaseId(id);
  if (Online()) ConnectionChanged(false);
  VerifyClients(linuxHlpClockMs() + 2 * VerifyMs);
}

// A port outside 1 to 65535, or one without a DeviceNet connection class, creates nothing. Port 1
// gets network level 1; every other port gets 0.
DnQalServer::DnQalServer(int port) {
  DnQalInit();
  if (port < 1 || port > 0xFFFF || CONNECTION_C::Of(static_cast<uint16_t>(port)) == nullptr) return;
  m_object = new DnQalServerO(static_cast<uint16_t>(port), port == 1 ? 1 : 0);
  m_object->Launch();
}

// ---------------------------------------------------------------- shell

namespace {

class DnLinkCmd : public UserCmd {
 public:
  DnLinkCmd() : UserCmd("dnpi", "<num>") {}
  // Returns 0 when a number from 0 to 100 was set, otherwise 3. The current value is printed
  // either way.
  int Execute(TokenList& words, FILE*, FILE* out) override {
    int result = 3;
    int n = 0;
    if (words.Count() > 1 && cmdarg::Whole(out, words[1], &n) && DnQalLink::SetProductionInhibit(n)) result = 0;
    fprintf(out, "current production inhibit : %ld\n", static_cast<long>(DnQalLink::ProductionInhibit()));
    return result;
  }
};

}  // namespace

// Creates both link mutexes and registers dnpi only once, however many servers are constructed.
void DnQalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    DnSendMutex();
    DnReassemblyMutex();
    new DnLinkCmd();
  });
}
