// QAL board to board over DeviceNet: connections to other boards' servers
// and their creator.
#include "Zel4/Qal/qaldnconn.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "DEVNET/asc.h"
#include "DEVNET/connection.h"
#include "DEVNET/dncodes.h"
#include "DEVNET/dnparam.h"
#include "DEVNET/expclient.h"
#include "DEVNET/identity.h"
#include "DEVNET/ucmm.h"
#include "OS/clock.h"
#include "OS/log.h"
#include "sysutil/USERCMD/reset.h"

namespace {

constexpr uint8_t kMaxMac = 63;
constexpr uint32_t kWhoMaxAgeMs = 20000;

// Big-endian, as in the service 8 data: bytes 0x03 0xF1 give 0x03F1 (1009).
uint16_t ConnWord(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void ConnPutWord(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// The result of Of is dereferenced unchecked, so callers must make sure the network has a
// Connection class.
CONNECTION_C& ConnClass(uint16_t network) { return *CONNECTION_C::Of(network); }

// The connections of every network; guarded by ConnListLock.
Mutex& ConnListLock() {
  // Made on the heap and never destroyed, so the lock and the list stay usable from any
  // destructor, whatever the teardown order.
  static Mutex* const m = new Mutex();
  return *m;
}
std::vector<DnQalServerConnection*>& ConnList() {
  static auto* const v = new std::vector<DnQalServerConnection*>();
  return *v;
}

// Atomic so SetConnectHandler and the connect attempts on job threads need no lock between them.
std::atomic<DnQalServerConnCreator::ConnectHandler> gConnectHandler{nullptr};

MsgGroup const& ConnGroups() {
  static MsgGroup const groups(3, 2, 1, 0);
  return groups;
}

// Drops every connection before the board resets.
void DnDropAllConnections(int) {
  // Runs as the reset handler; each Shutdown takes that connection's state mutex, so it waits for
  // a running check or attempt before the identifiers are given back.
  DnQalServerConnection::ForEach([](DnQalServerConnection& c, void*) { c.Shutdown(); }, nullptr);
}

// Network numbers of the tree, ascending.
std::vector<uint16_t> NetworkNumbers() {
  // Collected under the tree lock and sorted after it is released; NextPort relies on the
  // ascending order to return the first network above its argument.
  std::vector<uint16_t> out;
  {
    std::lock_guard<Mutex> g(PTRLST::TreeLock());
    for (PTRLST* n = PTRLST::Root()->FirstChild(); n != nullptr; n = n->NextSibling()) out.push_back(n->Number());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// ---------------------------------------------------------------- connection

DnQalServerConnection::DnQalServerConnection(uint16_t network, uint8_t mac)
    : DnQalLink(network, ConnClass(network).Link(), &ConnClass(network).Ucmm()),
      AlarmJob(AlarmJobPriLo, "DnQalServerConn"),
      m_mac(mac),
      m_portName("can", network),
      m_watchdog(*this) {}

// Both jobs are cancelled first so neither StartJob runs while the object is torn down; leaving
// the list keeps ForEach and Find from handing it out.
DnQalServerConnection::~DnQalServerConnection() {
  Cancel(0);
  m_watchdog.Cancel(0);
  {
    std::lock_guard<Mutex> g(ConnListLock());
    auto& list = ConnList();
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (*it == this) {
        list.erase(it);
        break;
      }
    }
  }
  // NotConnected before CleanupAll, so a frame the receive task still delivers reaches DropMcast
  // and never ReceiveData.
  m_key.store(NotConnected);
  CleanupAll();
}

void DnQalServerConnection::Launch() {
  FinalizeAddress(QalName("mac", m_mac).c_str());
  static std::once_flag once;
  // One reset handler covers every connection, however many are launched.
  std::call_once(once, [] { ResetHandlerInstall(DnDropAllConnections, 0); });
  // Held across the first attempt, so the connection job and the reset handler wait until it ends.
  MutexLock g(m_stateMx);
  Reconnect();
  if (!Connected()) {
    // The peer is not there yet: a frame of it on this identifier shows
    // that it came up.
    uint16_t const id = compose_connection_id(1, 0, m_mac);
    // Taken only when no consumer of the link holds it; a frame on it while not connected just
    // gives it up again through DropMcast, and the next attempt waits for the job.
    if (Link().get_user(id) == nullptr && ReceiveFrom(id)) m_listenId.store(id);
  }
  Arm(linuxHlpClockMs());
}

// Online: checked every 300 ms at medium priority; off line: the next attempt 5000 ms later at low
// priority.
void DnQalServerConnection::Arm(uint32_t now) {
  if (Online())
    Set(AlarmJobPriMed, now + CheckMs);
  else
    Set(AlarmJobPriLo, now + RetryMs);
}

bool DnQalServerConnection::SendData(const QalData& message) {
  if (!Online()) return false;
  // The key is read once so a concurrent drop cannot mix halves; its low half is the request
  // identifier, e.g. key 0x03F003F1 sends to 0x3F1.
  uint32_t const key = m_key.load();
  if (key == NotConnected) return false;
  bool const ok = SendTo(static_cast<uint16_t>(key & 0xFFFF), m_counter, message);
  if (ok) TxLog().LogActivity(message.Length());
  // Re-armed after every send that got past the checks, even a failed one; once off line no re-arm
  // happens and the keep-alives stop.
  m_watchdog.Set(linuxHlpClockMs() + KeepAliveMs);
  return ok;
}

void DnQalServerConnection::SendWatchDog() {
  // Length 0 with a one-byte buffer: the empty message that serves as keep-alive.
  static uint8_t none[1];
  QalData empty(none, 0, sizeof none);
  SendData(empty);
}

void DnQalServerConnection::DataReceived(uint16_t canid, QalData& message) {
  uint32_t const key = m_key.load();
  if (key == NotConnected) {
    DropMcast();
    return;
  }
  // Runs on the receive task without a lock; only the multicast identifier or the reply identifier
  // (the key's high half) is passed on.
  bool const mcast = canid == m_mcastId.load();
  if (!mcast && canid != (key >> 16)) return;
  ReceiveData(message, mcast);
}

void DnQalServerConnection::DropMcast() {
  // The exchange lets only one caller free the identifier.
  uint16_t const id = m_listenId.exchange(dnqal::kNoId);
  if (id != dnqal::kNoId) FreeClientLink(id, dnqal::kNoId);
}

void DnQalServerConnection::ForgetListened(uint16_t keep1, uint16_t keep2) {
  uint16_t const id = m_listenId.exchange(dnqal::kNoId);
  // create_connection keeps an identifier that was just granted again as multicast or reply
  // identifier, which ReceiveFrom then keeps holding.
  if (id != dnqal::kNoId && id != keep1 && id != keep2) FreeClientLink(id, dnqal::kNoId);
}

bool DnQalServerConnection::IsTimeOut(uint32_t now) {
  // Unsigned subtraction; at now 5000 the limit is 4090, and either log idle since then counts as
  // a time-out.
  uint32_t const since = now - TimeOutMs;
  return !McastLog().ActiveSince(since) || !RxLog().ActiveSince(since);
}

void DnQalServerConnection::DropConnection(bool keepMcast) {
  uint32_t const key = m_key.exchange(NotConnected);
  // Returns the reply and request identifiers to the link and, when this link took them, to the
  // UCMM.
  if (key != NotConnected) FreeClientLink(static_cast<uint16_t>(key >> 16), static_cast<uint16_t>(key & 0xFFFF));
  uint16_t const mcast = m_mcastId.exchange(dnqal::kNoId);
  if (mcast != dnqal::kNoId) {
    if (keepMcast) {
      // An older listened identifier goes, unless it is the multicast one, which then becomes the
      // listened identifier.
      ForgetListened(mcast, mcast);
      m_listenId.store(mcast);
    } else {
      FreeClientLink(mcast, dnqal::kNoId);
    }
  }
  if (!keepMcast) ForgetListened(dnqal::kNoId, dnqal::kNoId);
  ConnectionChanged(false);
}

int DnQalServerConnection::get_connection_info(EXP_CONNECTION_CLIENT& client, uint8_t mac,
                                               const uint8_t proposal[4], uint8_t reply[6]) {
  // The client is opened only when not open yet; the reply must be exactly 6 bytes, else the
  // attempt fails.
  if (!client.IsOpen() && client.open_request(mac, ConnGroups(), {}, ExplicitRate) != 0) return -1;
  uint8_t buffer[6];
  uint16_t length = sizeof buffer;
  uint8_t general = 0, additional = 0;
  if (client.transmit_exp(DnQalServerO::kService, DnQalServerO::kClass, 0, proposal, 4, buffer, &length, &general,
                          &additional) != 0 ||
      length != 6)
    return -1;
  std::memcpy(reply, buffer, 6);
  return 0;
}

bool DnQalServerConnection::create_connection(EXP_CONNECTION_CLIENT& client) {
  // ReleaseId ignores 65535, so releasing both after one failed allocation is harmless.
  uint16_t const own1 = AllocateId();
  uint16_t const own2 = AllocateId();
  if (own1 == dnqal::kNoId || own2 == dnqal::kNoId) {
    ReleaseId(own1);
    ReleaseId(own2);
    LogEvent(Log::Error, "no identifier free");
    return false;
  }
  uint8_t proposal[4];
  ConnPutWord(proposal, own1);
  ConnPutWord(proposal + 2, own2);
  uint8_t reply[6];
  if (get_connection_info(client, m_mac, proposal, reply) != 0) {
    ReleaseId(own1);
    ReleaseId(own2);
    return false;
  }
  // Reply order: multicast, the grant for the first proposal (replies), the grant for the second
  // (requests).
  uint16_t const mcast = ConnWord(reply);
  uint16_t const replyId = ConnWord(reply + 2);
  uint16_t const requestId = ConnWord(reply + 4);
  // Own identifiers the server did not grant go back to the UCMM.
  for (uint16_t own : {own1, own2})
    if (own != replyId && own != requestId) ReleaseId(own);
  // Checked after the own leftovers are released; FreeClientLink returns a grant to the UCMM only
  // when this link took it.
  if (replyId > CAN_MAX_ID || requestId > CAN_MAX_ID || mcast > CAN_MAX_ID || replyId == requestId ||
      mcast == replyId) {
    LogEvent(Log::Error, "invalid identifiers granted");
    FreeClientLink(dnqal::kNoId, replyId);
    FreeClientLink(dnqal::kNoId, requestId);
    return false;
  }
  // Identifiers are stored before ReceiveFrom, so frames arriving at once are accepted, and
  // DropConnection can free them if ReceiveFrom fails.
  ForgetListened(mcast, replyId);
  m_mcastId.store(mcast);
  m_key.store((static_cast<uint32_t>(replyId) << 16) | requestId);
  if (!ReceiveFrom(mcast) || !ReceiveFrom(replyId)) {
    DropConnection(false);
    return false;
  }
  return true;
}

bool DnQalServerConnection::Reconnect() {
  // One explicit client per attempt; the connect handler sees it still open when connected, and it
  // is closed only after that.
  EXP_CONNECTION_CLIENT client(NetworkNo());
  bool const ok = create_connection(client);
  if (ok) {
    // Marks both logs active now, giving the new connection 910 ms before the first check can time
    // it out.
    RxLog().LogActivity(0);
    McastLog().LogActivity(0);
  }
  ConnectionChanged(ok);
  SendWatchDog();
  DnQalServerConnCreator::CallConnectHandler(ok, &client);
  if (client.IsOpen()) {
    uint8_t general = 0, additional = 0;
    client.Close(&general, &additional);
  }
  return ok;
}

void DnQalServerConnection::StartJob() {
  MutexLock g(m_stateMx);
  uint32_t now = linuxHlpClockMs();
  if (Connected()) {
    if (IsTimeOut(now)) DropConnection(true);
  } else {
    Reconnect();
    // An attempt can take seconds.
    now = linuxHlpClockMs();
  }
  Arm(now);
}

void DnQalServerConnection::Shutdown() {
  MutexLock g(m_stateMx);
  DropConnection(false);
}

void DnQalServerConnection::ForEach(void (*fn)(DnQalServerConnection&, void*), void* arg) {
  std::lock_guard<Mutex> g(ConnListLock());
  // fn runs with the list lock held.
  for (DnQalServerConnection* c : ConnList()) fn(*c, arg);
}

DnQalServerConnection* DnQalServerConnection::Find(uint16_t network, uint8_t mac) {
  std::lock_guard<Mutex> g(ConnListLock());
  for (DnQalServerConnection* c : ConnList())
    if (c->NetworkNo() == network && c->m_mac == mac) return c;
  return nullptr;
}

// ---------------------------------------------------------------- creator

DnQalServerConnCreator& DnQalServerConnCreator::Install() {
  // Made once and never destroyed.
  static DnQalServerConnCreator* const creator = new DnQalServerConnCreator();
  return *creator;
}

void DnQalServerConnCreator::SetConnectHandler(ConnectHandler handler) { gConnectHandler.store(handler); }

void DnQalServerConnCreator::CallConnectHandler(bool connected, EXP_CONNECTION_CLIENT* client) {
  if (ConnectHandler h = gConnectHandler.load()) h(connected, client);
}

DnQalServerConnection* DnQalServerConnCreator::FindOrCreate(uint8_t mac, uint16_t port) {
  // Port 65535 (and, through Create, a negative port) means port 1.
  if (port == 0xFFFF) port = 1;
  CONNECTION_C* cls = CONNECTION_C::Of(port);
  if (cls == nullptr || mac > kMaxMac || mac == cls->OwnMac()) return nullptr;
  DnQalServerConnection* c = nullptr;
  {
    // The lookup and the insertion share one lock hold, so two callers for the same peer get one
    // connection; Launch runs outside it because the attempt blocks.
    std::lock_guard<Mutex> g(ConnListLock());
    for (DnQalServerConnection* e : ConnList())
      if (e->NetworkNo() == port && e->PeerMac() == mac) return e;
    c = new DnQalServerConnection(port, mac);
    ConnList().push_back(c);
  }
  c->Launch();
  return c;
}

QalServerConnection* DnQalServerConnCreator::Create(int port, int64_t address) {
  if (address < 0 || address > kMaxMac || port > 0xFFFF) return nullptr;
  return FindOrCreate(static_cast<uint8_t>(address), port < 0 ? 0xFFFF : static_cast<uint16_t>(port));
}

bool DnQalServerConnCreator::NextPort(int after, QalName& name) const {
  for (uint16_t n : NetworkNumbers()) {
    // E.g. networks 0, 1, 3 and after 1: "can" 3 when network 3 has a Connection class.
    if (static_cast<int>(n) <= after || CONNECTION_C::Of(n) == nullptr) continue;
    name = QalName("can", n);
    return true;
  }
  name = QalName();
  return false;
}

QalName DnQalServerConnCreator::PortAddress(int port) const {
  if (port < 0 || port > 0xFFFF) return QalName();
  CONNECTION_C* const cls = CONNECTION_C::Of(static_cast<uint16_t>(port));
  return cls != nullptr ? QalName("mac", cls->OwnMac()) : QalName();
}

int DnQalServerConnCreator::IsPresent(int port, int64_t address) const {
  if (address < 0 || address > kMaxMac || port > 0xFFFF) return 2;
  uint16_t const network = port < 0 ? 1 : static_cast<uint16_t>(port);
  uint8_t const mac = static_cast<uint8_t>(address);
  // A connection of this creator answers by its state; another endpoint under the same port and
  // address names gives 2; only otherwise is the peer pinged.
  if (DnQalServerConnection* c = DnQalServerConnection::Find(network, mac)) return c->Online() ? 0 : 1;
  if (QalServerConnection::FindExisting(QalName("can", network).c_str(), QalName("mac", mac).c_str()) != nullptr)
    return 2;
  return Ping(network, mac);
}

int64_t DnQalServerConnCreator::NextServer(int port, int64_t after) const {
  if (port < 0 || port > 0xFFFF) return -1;
  uint16_t const network = static_cast<uint16_t>(port);
  // after 63 gives from 64 and -1; from 3 gives below 0b111, the ids not looked at.
  int64_t const from = after < 0 ? 0 : after + 1;
  if (from > kMaxMac) return -1;
  uint64_t const below = from == 0 ? 0 : (uint64_t{1} << from) - 1;
  struct Mask {
    uint16_t network;
    uint64_t macs;
  } connected{network, 0};
  DnQalServerConnection::ForEach(
      [](DnQalServerConnection& c, void* arg) {
        auto* m = static_cast<Mask*>(arg);
        // PeerMac is 63 or below, so the shift stays inside 64 bits.
        if (c.NetworkNo() == m->network) m->macs |= uint64_t{1} << c.PeerMac();
      },
      &connected);
  uint64_t const have = connected.macs & ~below;
  uint64_t found = 0;
  if (CONNECTION_C* cls = CONNECTION_C::Of(network)) found = cls->Ucmm().Who(below | have, false, kWhoMaxAgeMs);
  // Connected peers plus those the UCMM query reports, each tried in ascending order with
  // IsPresent.
  uint64_t const candidates = (have | found) & ~below;
  for (int mac = static_cast<int>(from); mac <= kMaxMac; ++mac)
    if ((candidates >> mac) & 1)
      if (IsPresent(port, mac) == 0) return mac;
  return -1;
}

int DnQalServerConnCreator::Ping(uint16_t port, uint8_t mac) {
  if (CONNECTION_C::Of(port) == nullptr) return 2;
  EXP_CONNECTION_CLIENT client(port);
  if (client.open_request(mac, ConnGroups(), {}, DnQalServerConnection::ExplicitRate) != 0) return 1;
  uint8_t reply[6];
  uint16_t length = sizeof reply;
  uint8_t general = 0, additional = 0;
  int result = 1;
  // Service 8 without data: a server answers with its 2-byte multicast identifier; any other
  // length means no server there.
  if (client.transmit_exp(DnQalServerO::kService, DnQalServerO::kClass, 0, nullptr, 0, reply, &length, &general,
                          &additional) == 0)
    result = length == 2 ? 0 : 2;
  else if (client.TransferState() == EXP_CONNECTION_CLIENT::kErrorReply)
    // A board of the system whose server does not answer (yet) counts as
    // not reachable; any other device has no server.
    result = is_zel_board(client) == 2 ? 2 : 1;
  client.Close(&general, &additional);
  return result;
}

int DnQalServerConnCreator::is_zel_board(EXP_CONNECTION_CLIENT& client) {
  auto read = [&](uint8_t attribute, uint16_t& value) {
    uint8_t reply[2];
    uint16_t length = sizeof reply;
    uint8_t general = 0, additional = 0;
    if (client.transmit_exp(dn::kGetAttributeSingle, dn::kIdentityClass, 1, &attribute, 1, reply, &length,
                            &general, &additional) != 0 ||
        length != 2)
      return false;
    // Little-endian: bytes 0x66 0x00 give 102.
    value = static_cast<uint16_t>(reply[0] | (reply[1] << 8));
    return true;
  };
  uint16_t vendor = 0, type = 0;
  // Attribute 1 is the vendor id, attribute 2 the device type; a failed read gives 1.
  if (!read(1, vendor) || !read(2, type)) return 1;
  return vendor == kZelVendorId && type == DN_QAL_DEVICE ? 0 : 2;
}
