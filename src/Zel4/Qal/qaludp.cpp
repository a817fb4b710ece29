// QAL over UDP: servers, server connections, the IP task and its features.
#include "Zel4/Qal/qaludp.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "OS/clock.h"
#include "OS/locks.h"
#include "OS/log.h"
#include "OS/osnet.h"
#include "OS/platform/platform.h"
#include "OS/rtc.h"
#include "OS/threads.h"
#include "Zel4/Qal/qalclient.h"
#include "lib/core/lang/histogram.h"
#include "sysutil/USERCMD/cmd_util.h"
#include "sysutil/USERCMD/usercmd.h"

namespace {

const char* const LogSource = "qal/ip";
constexpr uint32_t MaxDatagram = QalData::LargeSize;   // 2000

sockaddr_in SockAddr(uint32_t address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  a.sin_port = htons(port);
  return a;
}

bool ParseU16(const char* text, uint16_t& out) {
  if (text == nullptr || *text == 0) return false;
  char* end = nullptr;
  unsigned long const v = strtoul(text, &end, 10);
  if (*end != 0 || v > 65535) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

// Sends message bytes and the big-endian counter + 1 as one datagram.
bool SendCounted(int fd, const sockaddr_in& dest, Mutex& lock, const QalData& message, uint16_t& counter) {
  if (!message.IsValid() || message.Length() + 2 > MaxDatagram) return false;
  MutexLock g(lock);
  ++counter;
  uint8_t seq[2] = {static_cast<uint8_t>(counter >> 8), static_cast<uint8_t>(counter)};
  iovec iov[2] = {{const_cast<uint8_t*>(message.Buffer()), message.Length()}, {seq, 2}};
  msghdr mh{};
  mh.msg_name = const_cast<sockaddr_in*>(&dest);
  mh.msg_namelen = sizeof dest;
  mh.msg_iov = iov;
  mh.msg_iovlen = 2;
  ssize_t const n = sendmsg(fd, &mh, MSG_NOSIGNAL);
  return n == static_cast<ssize_t>(message.Length() + 2);
}

// Receives one datagram into buffer. Returns the message length (the
// datagram without its sequence number) and sets seq, source; -1 for an
// error, -3 for a datagram of 1 byte or less, -2 for one longer than the
// buffer (error then holds its length), -4 when none is waiting. With
// drops, a socket that counts what it dropped (SO_RXQ_OVFL) sets *drops to
// that count when it is not 0.
int ReceiveCounted(int fd, QalData& buffer, uint16_t& seq, sockaddr_in& source, int& error,
                   uint32_t* drops = nullptr) {
  iovec iov{buffer.Buffer(), buffer.Capacity()};
  msghdr mh{};
  mh.msg_name = &source;
  mh.msg_namelen = sizeof source;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))];
  if (drops != nullptr) {
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
  }
  ssize_t const n = recvmsg(fd, &mh, MSG_TRUNC | MSG_DONTWAIT);
  error = errno;
  if (drops != nullptr && n >= 0)
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL && c->cmsg_len >= CMSG_LEN(sizeof(uint32_t)))
        memcpy(drops, CMSG_DATA(c), sizeof(uint32_t));
  if (n < 0) return error == EAGAIN || error == EWOULDBLOCK ? -4 : -1;
  if (n <= 1) return -3;
  if ((mh.msg_flags & MSG_TRUNC) != 0 || static_cast<uint64_t>(n) > buffer.Capacity()) {
    error = static_cast<int>(n);
    return -2;
  }
  uint8_t const* b = buffer.Buffer();
  seq = static_cast<uint16_t>((b[n - 2] << 8) | b[n - 1]);
  buffer.SetLength(static_cast<uint32_t>(n - 2));
  buffer.SetReadPos(1);
  return static_cast<int>(n - 2);
}

}  // namespace

// ---------------------------------------------------------------- settings

QalUdpSettings QalUdpSettings::FromEnv(bool servesOtherHosts, const char* (*env)(const char*)) {
  QalUdpSettings s;
  if (!servesOtherHosts) {
    s.bindSet = true;
    s.bind[0] = 0x7F000001u;
    s.bindCount = 1;
    s.mcastIf = 0x7F000001u;
    s.mcastTtl = 0;
  }
  auto bad = [](const char* name, const char* value) {
    logMessage(Log::Error, LogSource, "setting %s=%s ignored", name, value);
  };
  if (const char* v = env("ZEL_QAL_BIND")) {
    QalUdpSettings t = s;
    t.bindCount = 0;
    t.bindSet = true;
    bool ok = true;
    char buf[160];
    snprintf(buf, sizeof buf, "%s", v);
    char* save = nullptr;
    for (char* tok = strtok_r(buf, ",", &save); tok != nullptr; tok = strtok_r(nullptr, ",", &save)) {
      uint32_t a = 0;
      if (t.bindCount >= MaxBind || !QalIpName::Parse(tok, a)) {
        ok = false;
        break;
      }
      t.bind[t.bindCount++] = a;
    }
    if (ok && t.bindCount > 0)
      s = t;
    else
      bad("ZEL_QAL_BIND", v);
  }
  if (const char* v = env("ZEL_QAL_PORT"))
    if (!ParseU16(v, s.serverPort)) bad("ZEL_QAL_PORT", v);
  if (const char* v = env("ZEL_QAL_MCAST_GROUP")) {
    uint32_t a = 0;
    if (QalIpName::Parse(v, a) && (a >> 28) == 0xE)
      s.mcastGroup = a;
    else
      bad("ZEL_QAL_MCAST_GROUP", v);
  }
  if (const char* v = env("ZEL_QAL_MCAST_PORT")) {
    uint16_t p = 0;
    if (ParseU16(v, p) && p != 0)
      s.mcastPort = p;
    else
      bad("ZEL_QAL_MCAST_PORT", v);
  }
  if (const char* v = env("ZEL_QAL_MCAST_IF")) {
    uint32_t a = 0;
    if (QalIpName::Parse(v, a))
      s.mcastIf = a;
    else
      bad("ZEL_QAL_MCAST_IF", v);
  }
  if (const char* v = env("ZEL_QAL_MCAST_TTL")) {
    uint16_t t = 0;
    if (ParseU16(v, t) && t <= 255)
      s.mcastTtl = t;
    else
      bad("ZEL_QAL_MCAST_TTL", v);
  }
  auto count = [&](const char* name, unsigned& out) {
    const char* v = env(name);
    if (v == nullptr) return;
    char* end = nullptr;
    unsigned long const n = *v != 0 ? strtoul(v, &end, 10) : 0;
    if (*v != 0 && *v != '-' && *end == 0 && n <= 1000000)
      out = static_cast<unsigned>(n);
    else
      bad(name, v);
  };
  count("ZEL_QAL_MAX_CLIENTS", s.maxClients);
  count("ZEL_QAL_MAX_CLIENTS_PER_ADDRESS", s.maxClientsPerAddress);
  return s;
}

const QalUdpSettings& QalUdpSettings::Get() {
  static const QalUdpSettings s =
      FromEnv(zelplat::ServesOtherHosts(), [](const char* n) -> const char* { return getenv(n); });
  return s;
}

uint32_t QalUdpSettings::InterfaceAddress(unsigned index) const {
  if (bindSet) return index < bindCount ? bind[index] : 0;
  uint32_t const a = osnet_inet_addr_by_index(static_cast<int>(index));
  return a == 0xFFFFFFFFu ? a : ntohl(a);
}

// ---------------------------------------------------------------- links

namespace {

// Chooses the interface of outgoing multicasts. A system that has no such
// option (a user-mode emulator) sends them by its routes; the TTL still
// keeps them where the settings say.
bool SetMcastInterface(int fd, const ip_mreqn& ifaddr) {
  if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr) == 0) return true;
  if (errno != ENOPROTOOPT) return false;
  logMessage(Log::Warning, LogSource, "multicast interface not selectable : %d", errno);
  return true;
}

}  // namespace

IpServerLink* IpServerLink::CreateMcast(uint32_t address, std::string* why) {
  const QalUdpSettings& s = QalUdpSettings::Get();
  return Create(address, s.serverPort, SockAddr(s.mcastGroup, s.mcastPort),
                s.mcastIf != 0 ? s.mcastIf : address, s.mcastTtl, why);
}

namespace {

// Logs a failed socket call and tells why: "call: reason".
void SocketFailed(const char* call, std::string* why) {
  int const err = errno;
  logMessage(Log::Error, LogSource, "socket error : %d", err);
  if (why == nullptr) return;
  char text[96];
  *why = std::string(call) + ": " + strerror_r(err, text, sizeof text);
}

}  // namespace

IpServerLink* IpServerLink::Create(uint32_t address, uint16_t port, const sockaddr_in& mcastDest,
                                   uint32_t mcastIf, int ttl, std::string* why) {
  int const fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SocketFailed("socket", why);
    return nullptr;
  }
  sockaddr_in local = SockAddr(address, port);
  // The interface of outgoing multicasts, given by its address (the
  // request form, which every kernel and emulator takes).
  ip_mreqn ifaddr{};
  ifaddr.imr_address.s_addr = htonl(mcastIf);
  unsigned char const cttl = static_cast<unsigned char>(ttl);
  unsigned char const loop = 1;
  socklen_t len = sizeof local;
  const char* failed = nullptr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    failed = "bind";
  else if (!SetMcastInterface(fd, ifaddr) ||
           setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &cttl, sizeof cttl) != 0 ||
           setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0)
    failed = "setsockopt";
  else if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0)
    failed = "getsockname";
  if (failed != nullptr) {
    SocketFailed(failed, why);
    close(fd);
    return nullptr;
  }
  // The socket counts the datagrams it drops while full (the IP task
  // behind the rate); a system without the option serves without the count.
  int const on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) != 0)
    logMessage(Log::Debug, LogSource, "socket drops not counted : %d", errno);
  auto* link = new IpServerLink();
  link->m_fd = fd;
  link->m_local = address;
  link->m_port = ntohs(local.sin_port);
  link->m_mcast = mcastDest;
  link->m_lock = new Mutex();
  return link;
}

IpServerLink::~IpServerLink() {
  if (m_fd >= 0) close(m_fd);
  delete m_lock;
}

bool IpQalLink::SendData(const QalData& message, uint16_t& counter) {
  return SendCounted(m_fd, m_dest, m_lock, message, counter);
}

QalIpName IpQalLink::Address(uint32_t ipv4) { return QalIpName(ipv4); }

// ---------------------------------------------------------------- servers

namespace {
std::atomic<IpQalServer*> gIpServers{nullptr};
Mutex gIpListLock;
}  // namespace

IpQalServer::IpQalServer(unsigned portNo, IpServerLink* link)
    : QalServer(2), m_link(link), m_portName("lan", static_cast<int>(portNo)),
      m_watchdog(new Histogram(0, 10000, 500)), m_watchdogLock(new Mutex()) {
  const QalUdpSettings& s = QalUdpSettings::Get();
  SetClientLimits(s.maxClients, s.maxClientsPerAddress);
  FinalizeAddress(IpQalLink::Address(link->LocalAddress()).c_str());
  std::lock_guard<Mutex> g(gIpListLock);
  m_nextIp = gIpServers.load();
  gIpServers.store(this);
}

IpQalServer::~IpQalServer() {
  StopMulticasts();
  {
    std::lock_guard<Mutex> g(gIpListLock);
    IpQalServer* p = gIpServers.load();
    if (p == this) {
      gIpServers.store(m_nextIp);
    } else {
      while (p != nullptr && p->m_nextIp != this) p = p->m_nextIp;
      if (p != nullptr) p->m_nextIp = m_nextIp;
    }
  }
  delete m_link;
  delete m_watchdog;
  delete m_watchdogLock;
}

void IpQalServer::DumpWatchdog(FILE* out, bool clear) {
  char* text = nullptr;
  size_t size = 0;
  FILE* mem = open_memstream(&text, &size);
  if (mem == nullptr) return;
  {
    MutexLock g(*m_watchdogLock);
    m_watchdog->Dump(mem, nullptr, "ms");
    if (clear) m_watchdog->Clear();
  }
  fclose(mem);
  fwrite(text, 1, size, out);
  free(text);
}

unsigned IpQalServer::WatchdogCount() {
  MutexLock g(*m_watchdogLock);
  return m_watchdog->CummulatedObservations(m_watchdog->BinCount());
}

IpQalServer* IpQalServer::First() { return gIpServers.load(); }

bool IpQalServer::SendData(const QalData& message) {
  bool const ok = SendCounted(m_link->Socket(), m_link->McastDest(), m_link->SendLock(), message, m_mcastSeq);
  ConnectionChanged(ok);
  return ok;
}

bool IpQalServer::SendResponse(QalClientConnection& client, const QalData& reply) {
  sockaddr_in const dest = SockAddr(client.Key2(), static_cast<uint16_t>(client.Key1()));
  return SendCounted(m_link->Socket(), dest, m_link->SendLock(), reply, client.m_sendSeq);
}

QalName IpQalServer::MakeAddress(uint32_t key2) const { return IpQalLink::Address(key2); }

bool IpQalServer::TrustedPeer(uint32_t key2) const { return FireWall::TrustedAddress(key2); }

bool IpQalServer::ReceiveAndExecute(QalData& buffer, bool serveNew) {
  uint16_t seq = 0;
  sockaddr_in source{};
  int error = 0;
  uint32_t drops = m_socketDrops;
  int const n = ReceiveCounted(m_link->Socket(), buffer, seq, source, error, &drops);
  if (drops != m_socketDrops) {
    QalShedDropped(drops - m_socketDrops);
    m_socketDrops = drops;
  }
  if (n == -4) return false;
  if (n == -1) {
    LogEvent(Log::Debug, "recvfrom() : returned error - %d", error);
    return false;
  }
  if (n == -3) {
    QalShedDiscarded(1);
    return true;
  }
  if (n == -2) {
    QalShedDiscarded(1);
    LogEvent(Log::Error, "datagram of %d bytes too long, dropped", error);
    return true;
  }
  RxLog().LogActivity(static_cast<uint32_t>(n) + 2);
  int32_t const port = ntohs(source.sin_port);
  uint32_t const address = ntohl(source.sin_addr.s_addr);
  // Over its share the task serves trusted senders and known clients first;
  // strangers only within their allowance, beyond it a stranger's datagram
  // is thrown away before it costs more.
  if (!serveNew && !TrustedPeer(address) && !KnownClient(port, address) && !TakeStranger()) {
    QalShedDiscarded(1);
    return true;
  }
  // A keep-alive (no message) does not make its client count.
  QalClientConnection* client = ConnectClient(port, address, n > 0);
  if (client == nullptr) {   // quarantined, or beyond the caps
    QalShedDiscarded(1);
    return true;
  }
  // The sender's number is taken as the expected one: no request is
  // refused for its sequence number.
  client->m_expectSeq = seq;
  HandleRequest(*client, buffer);
  ++client->m_expectSeq;
  return true;
}

bool IpQalServer::TakeStranger() {
  uint32_t const now = linuxHlpClockMs();
  uint32_t elapsed = now - m_strangerMs;
  if (elapsed > 1000) elapsed = 1000;   // more than fills the bucket
  uint32_t const refill = elapsed * StrangersPerSecond / 1000;
  if (refill > 0) {
    m_strangerTokens = refill >= StrangerBurst - m_strangerTokens ? StrangerBurst : m_strangerTokens + refill;
    m_strangerMs = now;
  }
  if (m_strangerTokens == 0) return false;
  --m_strangerTokens;
  return true;
}

void IpQalServer::VerifyClients(uint32_t limit) {
  uint32_t const now = linuxHlpClockMs();
  std::vector<QalClientConnection*> clients;
  Clients(clients);
  {
    MutexLock g(*m_watchdogLock);
    for (QalClientConnection* c : clients)
      m_watchdog->AddObservation(static_cast<double>(now - c->RxLog().LastActivity()));
  }
  // A client held by a request that answers later (a long shell line)
  // waits for its answer and is not forgotten meanwhile.
  for (QalClientConnection* c : clients)
    if (!c->Held() && !c->RxLog().ActiveSince(limit)) ForgetClient(*c, 0);
}

void IpQalServer::SendPortMulticast(uint32_t since) {
  for (IpQalServer* s = First(); s != nullptr; s = s->NextIp()) s->SendWdMcast(since);
}

void IpQalServer::VerifyPortClients(uint32_t limit) {
  for (IpQalServer* s = First(); s != nullptr; s = s->NextIp()) s->VerifyClients(limit);
}

// ---------------------------------------------------------------- server connections

namespace {
std::atomic<IpQalServerConnection*> gIpConns{nullptr};
Mutex gIpConnLock;

// The creator's ports are numbered 0, 1, .. over the interfaces that have
// an address (callers walk them by number).
constexpr int MaxInterfaces = 32;

bool ValidAddress(uint32_t a) { return a != 0 && a != 0xFFFFFFFFu; }

// The interface index of port number port; -1 when there is no such port.
int PortInterface(int port) {
  if (port < 0) return -1;
  const QalUdpSettings& s = QalUdpSettings::Get();
  for (int i = 0; i < MaxInterfaces; ++i)
    if (ValidAddress(s.InterfaceAddress(static_cast<unsigned>(i))) && port-- == 0) return i;
  return -1;
}

// The port number of interface index; -1 when it has no address.
int InterfacePort(unsigned index) {
  for (int port = 0;; ++port) {
    int const i = PortInterface(port);
    if (i < 0) return -1;
    if (static_cast<unsigned>(i) == index) return port;
  }
}
}  // namespace

IpQalServerConnection* IpQalServerConnection::Open(uint32_t peer, uint16_t port, uint32_t local, unsigned portIndex) {
  int const fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_in a = SockAddr(local, 0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    logMessage(Log::Error, LogSource, "socket error : %d", errno);
    close(fd);
    return nullptr;
  }
  auto* c = new IpQalServerConnection();
  if (c->Index() == NoIndex) {
    // Every index is taken: a connection that no path can name is not kept.
    logMessage(Log::Warning, LogSource, "no free server connection index : %s not connected",
               IpQalLink::Address(peer).c_str());
    delete c;
    close(fd);
    return nullptr;
  }
  c->m_fd = fd;
  c->m_peer = peer;
  c->m_peerPort = port;
  c->m_local = local;
  c->m_portIndex = portIndex;
  c->m_portName = QalName("lan", static_cast<int>(portIndex + 1));
  c->m_lock = new Mutex();
  c->TxLog().LogActivity(0);
  c->RxLog().LogActivity(0);
  c->FinalizeAddress(IpQalLink::Address(peer).c_str());
  std::lock_guard<Mutex> g(gIpConnLock);
  c->m_nextIp = gIpConns.load();
  gIpConns.store(c);
  return c;
}

namespace {
Mutex& PassLock();
}  // namespace

IpQalServerConnection::~IpQalServerConnection() {
  {
    std::lock_guard<Mutex> g(gIpConnLock);
    IpQalServerConnection* p = gIpConns.load();
    if (p == this) {
      gIpConns.store(m_nextIp);
    } else {
      while (p != nullptr && p->m_nextIp != this) p = p->m_nextIp;
      if (p != nullptr) p->m_nextIp = m_nextIp;
    }
  }
  // A connection may be removed from another thread than the IP task (the
  // client manager's 256/4): a pass that walked the list before the unlink
  // may still stand on it; once it lets go of the pass lock, none does.
  { MutexLock wait(PassLock()); }
  if (m_fd >= 0) close(m_fd);
  delete m_lock;
}

IpQalServerConnection* IpQalServerConnection::FirstIp() { return gIpConns.load(); }

const QalName& IpQalServerConnection::NetworkPort() const { return m_portName; }

bool IpQalServerConnection::SendData(const QalData& message) {
  bool const ok = SendCounted(m_fd, SockAddr(m_peer, m_peerPort), *m_lock, message, m_seq);
  if (ok) TxLog().LogActivity(message.Length());
  return ok;
}

void IpQalServerConnection::Receive(QalData& buffer) {
  uint16_t seq = 0;
  sockaddr_in source{};
  int error = 0;
  int const n = ReceiveCounted(m_fd, buffer, seq, source, error);
  if (n == -2) LogEvent(Log::Error, "datagram of %d bytes too long, dropped", error);
  if (n < 0) return;
  // Only the peer's server socket answers on this socket.
  if (ntohl(source.sin_addr.s_addr) != m_peer || ntohs(source.sin_port) != m_peerPort) return;
  ConnectionChanged(true);
  ReceiveData(buffer, false);
}

void IpQalServerConnection::Verify(uint32_t now) {
  if (!TxLog().ActiveSince(now - IpQalServer::KeepAliveMs)) {
    static uint8_t none[1];
    QalData empty(none, 0, sizeof none);
    SendData(empty);
  }
  if (Online() && !RxLog().ActiveSince(now - IpQalServer::ClientSilenceMs)) ConnectionChanged(false);
}

// ---------------------------------------------------------------- the IP task

namespace {

Mutex gFeatureLock;
IpQalLinkTask* gFeatures = nullptr;   // under gFeatureLock
std::once_flag gTaskOnce;

// Held by a pass while it asks or serves its features (not while it waits
// in poll), so that Stop can wait for the pass that may still use a
// feature. Only a feature's Stop waits for it, never a real-time thread.
Mutex& PassLock() {
  static Mutex* m = new Mutex();   // lives for the process
  return *m;
}

constexpr int MaxFeatures = 8;

// The CPU share of the thread that runs the passes: the IP task's; none
// for another thread that runs a pass (a test's).
thread_local QalCpuShare* tPassShare = nullptr;

// One step of the passing thread's share, between datagrams: true while it
// is within its share. Beyond it the thread reads on outside the real-time
// classes.
bool PassWithinShare() { return tPassShare == nullptr || tPassShare->Step(); }

int CopyFeatures(IpQalLinkTask* (&features)[MaxFeatures]) {
  int nf = 0;
  std::lock_guard<Mutex> g(gFeatureLock);
  for (IpQalLinkTask* f = gFeatures; f != nullptr && nf < MaxFeatures; f = f->Next()) features[nf++] = f;
  return nf;
}

void* TaskMain(void*) {
  QalCpuShare share;
  share.Attach();
  tPassShare = &share;
  // The time-out is the server feature's tick.
  for (;;) IpQalLinkTask::Pass(IpQalServerTask::TickMs);
  return nullptr;
}

}  // namespace

void IpQalLinkTask::Start(bool startThread) {
  {
    std::lock_guard<Mutex> g(gFeatureLock);
    if (m_listed) return;
    m_listed = true;
    m_next = gFeatures;
    gFeatures = this;
  }
  logMessage(Log::Debug, "qal/ip task", "attaching '%s' feature", m_name);
  if (startThread)
    std::call_once(gTaskOnce, [] { linuxHlpTaskCreate("qal/ip task", &TaskMain, nullptr, 5000, 35); });
}

void IpQalLinkTask::Stop() {
  {
    std::lock_guard<Mutex> g(gFeatureLock);
    if (!m_listed) return;
    m_listed = false;
    for (IpQalLinkTask** p = &gFeatures; *p != nullptr; p = &(*p)->m_next)
      if (*p == this) {
        *p = m_next;
        break;
      }
  }
  // A pass that copied the list before is through with the feature once it
  // lets go of the pass lock; later passes no longer see it.
  MutexLock wait(PassLock());
}

bool IpPollSet::Add(int fd) {
  if (m_count >= Capacity) return false;
  m_fds[m_count++] = pollfd{fd, POLLIN, 0};
  return true;
}

int IpPollSet::Wait(long timeoutMs) {
  int const n = poll(m_fds, static_cast<nfds_t>(m_count), static_cast<int>(timeoutMs));
  if (n <= 0)
    for (int i = 0; i < m_count; ++i) m_fds[i].revents = 0;
  return n;
}

bool IpPollSet::Take(int fd) {
  for (int i = 0; i < m_count; ++i)
    if (m_fds[i].fd == fd && m_fds[i].revents != 0) {
      m_fds[i].revents = 0;
      return true;
    }
  return false;
}

void IpQalLinkTask::Pass(long timeoutMs) {
  // The list is copied so that its lock is not held while serving; the
  // pass lock keeps a copied feature from being stopped meanwhile.
  IpQalLinkTask* features[MaxFeatures];
  IpPollSet set;
  int fds = 0;
  {
    MutexLock pass(PassLock());
    int const nf = CopyFeatures(features);
    for (int i = 0; i < nf; ++i) fds += features[i]->SetupFds(set);
  }
  uint32_t const until = linuxHlpClockMs() + static_cast<uint32_t>(timeoutMs);
  int count = 0;
  const char* failure = nullptr;
  if (fds > 0) {
    // A thread whose credit is back waits at its priority again.
    PassWithinShare();
    count = set.Wait(timeoutMs);
    if (count < 0) {
      failure = "select failed";
      count = 0;
    }
  } else if (timeoutMs > 0) {
    linuxHlpSleepUntil(static_cast<long>(until));
  }
  int const error = errno;
  {
    MutexLock pass(PassLock());
    int const nf = CopyFeatures(features);
    for (int i = 0; i < nf; ++i) features[i]->HandleFds(set, count);
  }
  if (failure == nullptr && count > 0) failure = "delivery failed";
  if (failure != nullptr) {
    logMessage(Log::Error, "qal/ip task", "%s %d", failure, error);
    if (timeoutMs > 0) linuxHlpSleepUntil(static_cast<long>(until));
  }
}

QalData& IpQalLinkTask::get_buf() {
  static QalData* buf = nullptr;   // the IP task's own
  if (buf == nullptr) {
    buf = QalData::Create(0, true);
  } else if (buf->LockCount() != 1) {
    // A delegate worker still reads the last request.
    QalData::Free(buf);
    buf = QalData::Create(0, true);
  }
  buf->SetLength(buf->Capacity());
  buf->SetReadPos(1);
  return *buf;
}

int IpQalServerTask::SetupFds(IpPollSet& set) {
  int n = 0;
  for (IpQalServer* s = IpQalServer::First(); s != nullptr; s = s->NextIp())
    if (set.Add(s->Link().Socket())) ++n;
  return n;
}

void IpQalServerTask::HandleFds(IpPollSet& set, int& count) {
  for (IpQalServer* s = IpQalServer::First(); s != nullptr && count > 0; s = s->NextIp())
    if (set.Take(s->Link().Socket())) {
      // The socket is drained at any rate: beyond its share the task reads
      // on outside the real-time classes and serves strangers only within
      // their allowance.
      bool within = PassWithinShare();
      for (unsigned i = 0; i < IpQalServer::MaxDatagramsPerPass && s->ReceiveAndExecute(get_buf(), within); ++i)
        within = PassWithinShare();
      --count;
    }
  uint32_t const now = linuxHlpClockMs();
  if (m_ticked && now - m_lastTick < TickMs) return;
  m_ticked = true;
  m_lastTick = now;
  Tick(now);
}

void IpQalServerTask::Tick(uint32_t now) {
  IpQalServer::VerifyPortClients(now - IpQalServer::ClientSilenceMs);
  if (!m_timeStarted) {
    m_timeStarted = true;
    m_nextTime = now;
  }
  if (static_cast<int32_t>(now - m_nextTime) >= 0) {
    TaskPriBoost boost(50);
    timespec const t = RealTimeClock::TsNow();
    QalDataBuf<16> msg(7);
    msg.append("uu", static_cast<uint32_t>(t.tv_sec), static_cast<uint32_t>(t.tv_nsec));
    QalEndpoint::Multicast(msg, "");
    m_nextTime = linuxHlpClockMs() + IpQalServer::TimeMcastMs;
  }
  now = linuxHlpClockMs();
  IpQalServer::SendPortMulticast(now - IpQalServer::KeepAliveMs);
  AsyncReceiver::monitor();
  QalServer::ReleaseForgottenClients();
  QalShedCheckEnd();
}

IpQalClientTask::IpQalClientTask()
    : IpQalClientTask(QalUdpSettings::Get().mcastGroup, QalUdpSettings::Get().mcastPort) {}

IpQalClientTask::IpQalClientTask(uint32_t group, uint16_t port) : IpQalLinkTask("client"), m_group(group), m_port(port) {}

IpQalClientTask::~IpQalClientTask() {
  Stop();
  if (m_groupFd >= 0) close(m_groupFd);
}

void IpQalClientTask::JoinGroup() {
  if (m_groupFd < 0) {
    if (m_groupFailed) return;
    int const fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int const on = 1;
    sockaddr_in a = SockAddr(m_group, m_port);
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      logMessage(Log::Error, LogSource, "socket error : %d", errno);
      if (fd >= 0) close(fd);
      m_groupFailed = true;   // the server connections get no multicasts
      return;
    }
    m_groupFd = fd;
  }
  for (IpQalServerConnection* c = IpQalServerConnection::FirstIp(); c != nullptr; c = c->NextIp()) {
    uint32_t const local = c->LocalAddress();
    bool joined = false;
    for (unsigned i = 0; i < m_joinedCount && !joined; ++i) joined = m_joined[i] == local;
    if (joined || m_joinedCount >= MaxJoined) continue;
    // Tried once per address: a failure is logged, not repeated every pass.
    m_joined[m_joinedCount++] = local;
    ip_mreqn mreq{};
    mreq.imr_multiaddr.s_addr = htonl(m_group);
    mreq.imr_address.s_addr = htonl(local);
    // Two addresses of one interface: the second join finds it a member.
    if (setsockopt(m_groupFd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0 && errno != EADDRINUSE)
      logMessage(Log::Error, LogSource, "multicast join on %s failed : %d", IpQalLink::Address(local).c_str(), errno);
  }
}

namespace {
bool OwnServerAddress(uint32_t address, uint16_t port) {
  if (port != QalUdpSettings::Get().serverPort) return false;
  for (IpQalServer* s = IpQalServer::First(); s != nullptr; s = s->NextIp())
    if (s->Link().LocalAddress() == address) return true;
  return false;
}
}  // namespace

void IpQalClientTask::ReceiveGroup() {
  for (unsigned i = 0; i < IpQalServer::MaxDatagramsPerPass; ++i, PassWithinShare()) {
    QalData& buffer = get_buf();
    uint16_t seq = 0;
    sockaddr_in source{};
    int error = 0;
    int const n = ReceiveCounted(m_groupFd, buffer, seq, source, error);
    if (n == -4 || n == -1) return;
    if (n < 0) continue;   // too short, or longer than the buffer
    uint32_t const from = ntohl(source.sin_addr.s_addr);
    uint16_t const fromPort = ntohs(source.sin_port);
    // A connection to one of this node's own servers would hear the node
    // itself: its log lines, handed on, make new ones, without end.
    if (OwnServerAddress(from, fromPort)) continue;
    for (IpQalServerConnection* c = IpQalServerConnection::FirstIp(); c != nullptr; c = c->NextIp())
      if (c->Peer() == from && c->PeerPort() == fromPort) {
        c->ReceiveMulticast(buffer);
        break;
      }
  }
}

int IpQalClientTask::SetupFds(IpPollSet& set) {
  int n = 0;
  bool any = false;
  for (IpQalServerConnection* c = IpQalServerConnection::FirstIp(); c != nullptr; c = c->NextIp()) {
    any = true;
    if (set.Add(c->Socket())) ++n;
  }
  if (!any) return 0;
  JoinGroup();
  if (m_groupFd >= 0 && set.Add(m_groupFd)) ++n;
  return n;
}

void IpQalClientTask::HandleFds(IpPollSet& set, int& count) {
  uint32_t const now = linuxHlpClockMs();
  if (m_groupFd >= 0 && count > 0 && set.Take(m_groupFd)) {
    ReceiveGroup();
    --count;
  }
  for (IpQalServerConnection* c = IpQalServerConnection::FirstIp(); c != nullptr; c = c->NextIp()) {
    if (count > 0 && set.Take(c->Socket())) {
      c->Receive(get_buf());
      --count;
    }
    c->Verify(now);
  }
}

// ---------------------------------------------------------------- creator

bool IpQalCreator::NextPort(int after, QalName& name) const {
  int const i = PortInterface(after < 0 ? 0 : after + 1);
  if (i < 0) {
    name = QalName();
    return false;
  }
  name = QalName("lan", i + 1);
  return true;
}

int64_t IpQalCreator::NextServer(int port, int64_t after) const {
  int const i = PortInterface(port);
  if (i < 0) return -1;
  bool take = after < 0;
  for (IpQalServerConnection* c = IpQalServerConnection::FirstIp(); c != nullptr; c = c->NextIp()) {
    if (static_cast<int>(c->PortIndex()) != i) continue;
    if (take && c->Online()) return c->Peer();
    if (static_cast<int64_t>(c->Peer()) == after) take = true;
  }
  return -1;
}

int IpQalCreator::PortFromStr(const char* text) const {
  if (text == nullptr) return -1;
  for (int i = 0; i < MaxInterfaces; ++i)
    if (QalName("lan", i + 1).Equals(text)) return InterfacePort(static_cast<unsigned>(i));
  return -1;
}

int64_t IpQalCreator::AddrFromStr(const char* text) const {
  uint32_t a = 0;
  return text != nullptr && QalIpName::Parse(text, a) ? static_cast<int64_t>(a) : -1;
}

int IpQalCreator::IsPresent(int port, int64_t address) const {
  // Port -1: an address given without a port; a connection on any port.
  int const i = PortInterface(port);
  if (port >= 0 && i < 0) return 2;
  for (IpQalServerConnection* c = IpQalServerConnection::FirstIp(); c != nullptr; c = c->NextIp())
    if ((port < 0 || static_cast<int>(c->PortIndex()) == i) && static_cast<int64_t>(c->Peer()) == address)
      return c->Online() ? 0 : 1;
  return 2;
}

QalServerConnection* IpQalCreator::Create(int port, int64_t address) {
  if (address < 0 || address > 0xFFFFFFFFLL) return nullptr;
  // Port -1 (an address given without a port): the first port.
  int const i = PortInterface(port < 0 ? 0 : port);
  if (i < 0) return nullptr;
  const QalUdpSettings& s = QalUdpSettings::Get();
  IpQalServerConnection* c = IpQalServerConnection::Open(static_cast<uint32_t>(address), s.serverPort,
                                                         s.InterfaceAddress(static_cast<unsigned>(i)),
                                                         static_cast<unsigned>(i));
  if (c != nullptr) {
    static std::once_flag once;
    std::call_once(once, [] { (new IpQalClientTask())->Start(true); });
  }
  return c;
}

// ---------------------------------------------------------------- priority boost

TaskPriBoost::TaskPriBoost(int priority) : m_previous(linuxHlpTaskPri(0)) { linuxHlpTaskPriSet(0, priority); }

TaskPriBoost::~TaskPriBoost() { linuxHlpTaskPriSet(0, m_previous); }

// ---------------------------------------------------------------- manager and shell

namespace {

class WdCmd : public UserCmd {
 public:
  WdCmd() : UserCmd("ipwd", "[clear]") {}
  int Execute(TokenList& words, FILE*, FILE* out) override {
    if (words.Count() > 1 && std::strcmp(words[1], "clear") != 0) return stdcmd::Unknown(out, words[1]);
    for (IpQalServer* s = IpQalServer::First(); s != nullptr; s = s->NextIp()) {
      fprintf(out, "\n\n** watchdog histogram for server %s (all clients)\n\n", s->NetAddress().c_str());
      s->DumpWatchdog(out, words.Count() > 1);
      if (words.Count() > 1) fprintf(out, "\n watchdog histogram cleared\n");
    }
    QalShedCounts const c = QalShedCountsGet();
    fprintf(out, "\n** load shedding (cpu share %u %% per thread)\n", QalCpuShare::SettingPercent());
    fprintf(out, " requests refused  : %llu\n", static_cast<unsigned long long>(c.refused));
    fprintf(out, " datagrams dropped : %llu\n", static_cast<unsigned long long>(c.dropped));
    fprintf(out, " datagrams discarded: %llu\n", static_cast<unsigned long long>(c.discarded));
    fprintf(out, " share exceeded    : %llu\n", static_cast<unsigned long long>(c.outside));
    fprintf(out, " jobs queued       : %u\n", c.pending);
    return 0;
  }
};

class StartServerCmd : public UserCmd {
 public:
  StartServerCmd() : UserCmd("startqalserver", "") {}
  int Execute(TokenList&, FILE*, FILE* out) override {
    std::vector<IpQalServerManager::Failure> const failed = IpQalServerManager::StartServers(3);
    for (const IpQalServerManager::Failure& f : failed)
      fprintf(out, "\t*** QAL server not started on %s port %u: %s\n", IpQalLink::Address(f.address).c_str(),
              static_cast<unsigned>(f.port), f.why.c_str());
    return failed.empty() ? CMD_OK : CMD_FAILED;
  }
};

// True when interface index has its IP server already.
bool ServerRuns(unsigned index) {
  QalName const port("lan", static_cast<int>(index + 1));
  for (IpQalServer* s = IpQalServer::First(); s != nullptr; s = s->NextIp())
    if (s->NetworkPort() == port.c_str()) return true;
  return false;
}

}  // namespace

std::vector<IpQalServerManager::Failure> IpQalServerManager::StartServers(uint32_t mask) {
  logMessage(Log::Info, LogSource, "starting server(s) : %#x", mask);
  const QalUdpSettings& s = QalUdpSettings::Get();
  std::vector<Failure> failed;
  for (unsigned i = 0; i < 32; ++i) {
    if ((mask & (1u << i)) == 0) continue;
    uint32_t const address = s.InterfaceAddress(i);
    if (address == 0 || address == 0xFFFFFFFFu) continue;
    if (ServerRuns(i)) continue;   // started before
    std::string why;
    IpServerLink* link = IpServerLink::CreateMcast(address, &why);
    if (link == nullptr) {
      logMessage(Log::Debug, LogSource, "server start failed on %s", QalName("lan", static_cast<int>(i + 1)).c_str());
      failed.push_back(Failure{address, s.serverPort, why});
      continue;
    }
    new IpQalServer(i + 1, link);
  }
  if (IpQalServer::First() == nullptr) {
    logMessage(Log::Info, LogSource, "no servers made ; not starting server task");
    return failed;
  }
  static std::once_flag once;
  std::call_once(once, [] {
    new WdCmd();
    (new IpQalServerTask())->Start(true);
  });
  return failed;
}

void QalUdpInit() {
  static std::once_flag once;
  std::call_once(once, [] { new IpQalCreator(); });
}

void StartQalServerCmdInit() {
  static std::once_flag once;
  std::call_once(once, [] { new StartServerCmd(); });
}
