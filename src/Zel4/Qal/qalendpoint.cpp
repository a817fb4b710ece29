// QAL endpoints, servers, client and server connections, receivers.
#include "Zel4/Qal/qalendpoint.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "OS/clock.h"
#include "OS/locks.h"
#include "OS/log.h"
#include "OS/requester.h"
#include "OS/threads.h"
#include "lib/core/sys/moduleinfo.h"

// ---------------------------------------------------------------- traffic logs

void QalTxLog::LogActivity(uint32_t bytes) { LogActivity(bytes, linuxHlpClockMs()); }

void QalTxLog::LogActivity(uint32_t bytes, uint32_t now) {
  if (!m_any.load()) m_periodStart.store(now);
  m_current.fetch_add(bytes);
  m_last.store(now);
  m_any.store(true);
  if (static_cast<int32_t>(now - m_periodStart.load()) > 1000) {
    m_lastPeriod.store(m_current.exchange(0));
    m_periodStart.store(now);
  }
}

void QalTxLog::Reset() {
  m_any.store(false);
  m_current.store(0);
  m_lastPeriod.store(0);
}

bool QalTxLog::ActiveSince(uint32_t since) const {
  return m_any.load() && static_cast<int32_t>(m_last.load() - since) >= 0;
}

// ---------------------------------------------------------------- endpoints

namespace {

Mutex gListLock;   // joining and leaving the endpoint lists
std::atomic<QalEndpoint*> gLists[3];

struct Subscriber {
  QalEndpoint::EventSubscriber fn;
  Subscriber* next;
};
std::atomic<Subscriber*> gSubscribers{nullptr};
std::atomic<QalEndpoint::MulticastHook> gMcastHook{nullptr};

struct EventRec {
  QalEndpoint* endpoint;
  ep_event event;
};

}  // namespace

const char* QalEventText(ep_event e) {
  switch (e) {
    case EP_CREATED: return "created";
    case EP_ONLINE: return "online";
    case EP_OFFLINE: return "offline";
    case EP_REMOVED: return "removed";
  }
  return "?";
}

QalEndpoint::QalEndpoint(ep_type kind) : m_kind(kind) {}

QalEndpoint::~QalEndpoint() {
  RemoveFromList();
  // Queued events point at this endpoint: let them run first.
  if (!IsQalDelegate(linuxHlpTaskCurrent()))
    while (m_pendingEvents.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void QalEndpoint::ResetState() {
  m_tx.Reset();
  m_rx.Reset();
  m_mcast.Reset();
  m_online.store(false);
}

void QalEndpoint::ConnectionChanged(bool online) {
  if (m_online.exchange(online) == online) return;
  RaiseEvent(online ? EP_ONLINE : EP_OFFLINE);
}

void QalEndpoint::LogEvent(int severity, const char* format, ...) {
  char source[48];
  snprintf(source, sizeof source, "qal-%s (%s:%s)", m_kind == EP_SERVER ? "svr" : "cln",
           NetworkPort().c_str(), m_address.c_str());
  va_list ap;
  va_start(ap, format);
  logMessageEx(severity, source, format, ap);
  va_end(ap);
}

void QalEndpoint::FinalizeAddress(const char* name) {
  if (name == nullptr || name[0] == 0) {
    RaiseEvent(EP_REMOVED);
    return;
  }
  m_address = QalName(name);
  AddToList();
  RaiseEvent(EP_CREATED);
}

void QalEndpoint::AddToList() {
  std::lock_guard<Mutex> g(gListLock);
  if (m_listed.exchange(true)) return;
  m_next.store(gLists[m_kind].load());
  gLists[m_kind].store(this);
}

void QalEndpoint::RemoveFromList() {
  std::lock_guard<Mutex> g(gListLock);
  std::atomic<QalEndpoint*>* p = &gLists[m_kind];
  while (p->load() != nullptr && p->load() != this) p = &p->load()->m_next;
  if (p->load() == this) p->store(m_next.load());
}

QalEndpoint* QalEndpoint::First(ep_type kind) { return kind <= 2 ? gLists[kind].load() : nullptr; }

void QalEndpoint::EventSubscribe(EventSubscriber fn) {
  auto* s = new Subscriber{fn, gSubscribers.load()};
  while (!gSubscribers.compare_exchange_weak(s->next, s)) {
  }
}

void QalEndpoint::RaiseEvent(ep_event e) {
  LogEvent(Log::Info, "%s", QalEventText(e));
  if (gSubscribers.load() == nullptr) return;
  EventRec rec{this, e};
  m_pendingEvents.fetch_add(1);
  if (!QalDelegate(&QalEndpoint::RunEvent, &rec, sizeof rec, true)) m_pendingEvents.fetch_sub(1);
}

void QalEndpoint::RunEvent(void* arg) {
  EventRec rec;
  memcpy(&rec, arg, sizeof rec);
  for (Subscriber* s = gSubscribers.load(); s != nullptr; s = s->next) s->fn(*rec.endpoint, rec.event);
  rec.endpoint->m_pendingEvents.fetch_sub(1);
}

QalEndpoint::MulticastHook QalEndpoint::SetMulticastHook(MulticastHook hook) {
  return gMcastHook.exchange(hook);
}

QalEndpoint::MulticastHook QalEndpoint::GetMulticastHook() { return gMcastHook.load(); }

bool QalEndpoint::Multicast(const QalData& message, const char* skipPort) {
  MulticastHook h = gMcastHook.load();
  return h != nullptr && h(message, skipPort);
}

bool QalEndpoint::MulticastForward(uint8_t hop, const QalData& message, const char* port) {
  MulticastHook h = gMcastHook.load();
  if (h == nullptr) return false;
  uint32_t pos = 1;
  const char* hops = nullptr;
  if (!message.read(pos, "s", &hops)) return false;
  // A path that has no room for one more hop came round a circle of
  // connections: passing it on would never end.
  if (strnlen(hops, QalPath::MaxHops) >= QalPath::MaxHops) return false;
  QalPath path(reinterpret_cast<const uint8_t*>(hops), hop);
  QalData* out = QalData::Create(message.Header(), message.Length() > QalData::SmallSize);
  out->put_string(reinterpret_cast<const char*>(path.Bytes()));
  if (pos < message.Length()) out->put_bytes(message.Buffer() + pos, message.Length() - pos);
  bool const ok = out->IsValid() && h(*out, port);
  QalData::Free(out);
  return ok;
}

// ---------------------------------------------------------------- servers

namespace {
Mutex gClientPoolLock;   // taking and freeing client records, the servers' indexes
std::atomic<QalClientConnection*> gClientPool{nullptr};
std::vector<QalClientConnection*> gFreeClients;   // under gClientPoolLock
std::atomic<void (*)()> gFirstServerHook{nullptr};
std::once_flag gFirstServer;

// Forgotten clients whose removal reference is still held, each stamped
// with the marker that frees it (under gClientPoolLock).
std::vector<QalClientConnection*> gForgotten;
uint32_t gMarkerIssued = 0;                // under gClientPoolLock
std::atomic<bool> gMarkerBusy{false};      // a marker is on its way
std::atomic<uint32_t> gMarkerLowRetry{0};  // passed the high worker, refused by the low one

uint64_t ClientKey(int32_t key1, uint32_t key2) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(key1)) << 32) | key2;
}
}  // namespace

struct QalServer::ClientIndex {
  // Counted clients in the order of their last datagrams, silent longest
  // first, linked through the records' places of one kind (QuietUntrusted,
  // QuietAddress).
  struct Quiet {
    QalClientConnection* head = nullptr;
    QalClientConnection* tail = nullptr;
    unsigned size = 0;
    void Append(QalClientConnection& c, int k) {
      c.m_quietPrev[k] = tail;
      c.m_quietNext[k] = nullptr;
      (tail != nullptr ? tail->m_quietNext[k] : head) = &c;
      tail = &c;
      ++size;
    }
    void Remove(QalClientConnection& c, int k) {
      (c.m_quietPrev[k] != nullptr ? c.m_quietPrev[k]->m_quietNext[k] : head) = c.m_quietNext[k];
      (c.m_quietNext[k] != nullptr ? c.m_quietNext[k]->m_quietPrev[k] : tail) = c.m_quietPrev[k];
      c.m_quietPrev[k] = c.m_quietNext[k] = nullptr;
      --size;
    }
  };
  // The counted clients of one count: those that keep nothing and those
  // that keep something, each silent longest first.
  struct Queues {
    Quiet free, kept;
    Quiet& Of(bool keeps) { return keeps ? kept : free; }
    // The client that gives way to a new one at this count's limit: the
    // keepers' silent longest while they take more than their share of the
    // places, else the silent longest of the others (null: none).
    QalClientConnection* GivesWay(unsigned limit) const {
      if (kept.size > QalServer::KeptShare(limit) || free.head == nullptr) return kept.head;
      return free.head;
    }
  };
  static constexpr int QuietUntrusted = 0, QuietAddress = 1;
  struct PerKey2 {
    unsigned count = 0;   // counted clients
    bool capLogged = false;
    Queues queues;        // its counted clients
  };
  // Why a client cannot be counted.
  enum Refusal { Fits, PerKey2Cap, ShareCap };

  std::unordered_map<uint64_t, QalClientConnection*> byKeys;
  std::unordered_map<uint32_t, PerKey2> byKey2;
  unsigned maxTotal = 0, maxPerKey2 = 0;   // 0: no cap
  unsigned counted = 0, countedUntrusted = 0;
  // Clients on probation, oldest first (linked through the records).
  QalClientConnection* probHead = nullptr;
  QalClientConnection* probTail = nullptr;
  // Counted clients of untrusted peers.
  Queues untrusted;
  bool totalCapLogged = false, shareCapLogged = false;

  // A counted client joins the queues at their ends (it has just been
  // heard, or has just taken or let go of what it keeps).
  void Enqueue(QalClientConnection& c) {
    if (c.m_queued || !c.m_indexed || !c.m_counted) return;
    bool const keeps = c.m_keeps != 0;
    byKey2[c.m_key2].queues.Of(keeps).Append(c, QuietAddress);
    if (!c.m_trusted) untrusted.Of(keeps).Append(c, QuietUntrusted);
    c.m_queued = true;
    c.m_queuedKept = keeps;
  }
  void Dequeue(QalClientConnection& c) {
    if (!c.m_queued) return;
    auto const k2 = byKey2.find(c.m_key2);
    if (k2 != byKey2.end()) k2->second.queues.Of(c.m_queuedKept).Remove(c, QuietAddress);
    if (!c.m_trusted) untrusted.Of(c.m_queuedKept).Remove(c, QuietUntrusted);
    c.m_queued = false;
  }
  // A datagram of the client, or a change of what it keeps: it is the
  // last of its queue to give way.
  void Heard(QalClientConnection& c) {
    if (!c.m_queued) return;
    Dequeue(c);
    Enqueue(c);
  }
  // The client that gives way to a new one at a cap (null: none).
  QalClientConnection* GivesWay(Refusal why, uint32_t key2) const {
    if (why == ShareCap) return untrusted.GivesWay(UntrustedMax());
    auto const it = byKey2.find(key2);
    return it != byKey2.end() ? it->second.queues.GivesWay(maxPerKey2) : nullptr;
  }

  bool Caps() const { return maxTotal != 0 || maxPerKey2 != 0; }
  unsigned UntrustedMax() const { return maxTotal - TrustedReserve(maxTotal); }

  Refusal CanCount(uint32_t key2, bool trusted) const {
    if (maxPerKey2 != 0) {
      auto const it = byKey2.find(key2);
      if (it != byKey2.end() && it->second.count >= maxPerKey2) return PerKey2Cap;
    }
    if (!trusted && maxTotal != 0 && countedUntrusted >= UntrustedMax()) return ShareCap;
    return Fits;
  }

  // A new record (key fields set) joins the index, counted or on probation.
  void Add(QalClientConnection& c, bool count) {
    byKeys[ClientKey(c.m_key1.load(), c.m_key2)] = &c;
    c.m_indexed = true;
    c.m_counted = false;
    c.m_probPrev = probTail;
    c.m_probNext = nullptr;
    (probTail != nullptr ? probTail->m_probNext : probHead) = &c;
    probTail = &c;
    if (count) Count(c);
  }

  // A client on probation is counted from now on.
  void Count(QalClientConnection& c) {
    if (c.m_counted) return;
    Unlink(c);
    c.m_counted = true;
    ++counted;
    if (!c.m_trusted) ++countedUntrusted;
    ++byKey2[c.m_key2].count;
    Enqueue(c);
  }

  void Unlink(QalClientConnection& c) {
    (c.m_probPrev != nullptr ? c.m_probPrev->m_probNext : probHead) = c.m_probNext;
    (c.m_probNext != nullptr ? c.m_probNext->m_probPrev : probTail) = c.m_probPrev;
    c.m_probPrev = c.m_probNext = nullptr;
  }

  // The client leaves the index (once; later calls do nothing).
  void Erase(QalClientConnection& c) {
    auto const it = byKeys.find(ClientKey(c.m_key1.load(), c.m_key2));
    if (it == byKeys.end() || it->second != &c) return;
    byKeys.erase(it);
    Dequeue(c);
    c.m_indexed = false;
    if (byKeys.size() < maxTotal) totalCapLogged = false;
    if (!c.m_counted) {
      Unlink(c);
      c.m_counted = true;
      return;
    }
    --counted;
    if (!c.m_trusted && --countedUntrusted < UntrustedMax()) shareCapLogged = false;
    auto k2 = byKey2.find(c.m_key2);
    if (k2 == byKey2.end()) return;
    if (--k2->second.count == 0)
      byKey2.erase(k2);
    else if (k2->second.count < maxPerKey2)
      k2->second.capLogged = false;
  }
};

void QalServer::SetFirstServerHook(void (*hook)()) { gFirstServerHook.store(hook); }

QalServer::QalServer(int netLevel) : QalEndpoint(EP_SERVER), m_netLevel(netLevel), m_index(new ClientIndex) {
  QalEndpointInitializeOnce();
  std::call_once(gFirstServer, [] {
    SetMulticastHook(&QalServer::DoMulticast);
    if (auto h = gFirstServerHook.load()) h();
  });
}

QalServer::~QalServer() {
  // The derived transport is gone: its clients' records are freed without
  // events or logs (which would ask the transport for its port name).
  QalClientConnection::DropLost(this);
  std::lock_guard<Mutex> g(gClientPoolLock);
  for (QalClientConnection* r = gClientPool.load(); r != nullptr; r = r->m_poolNext.load())
    if (r->m_server.load() == this) {
      r->m_key1.store(-1);
      r->m_counted = true;
      r->m_probPrev = r->m_probNext = nullptr;
      r->m_indexed = r->m_queued = r->m_queuedKept = false;
      r->m_keeps = 0;
      for (int k = 0; k < 2; ++k) r->m_quietPrev[k] = r->m_quietNext[k] = nullptr;
      r->m_refs.store(0);
      r->m_server.store(nullptr);
      gFreeClients.push_back(r);
    }
  for (size_t i = 0; i < gForgotten.size();)
    if (gForgotten[i]->m_server.load() == nullptr) {
      gForgotten[i] = gForgotten.back();
      gForgotten.pop_back();
    } else {
      ++i;
    }
  delete m_index;
}

void QalServer::SetClientLimits(unsigned total, unsigned perKey2) {
  std::lock_guard<Mutex> g(gClientPoolLock);
  m_index->maxTotal = total;
  m_index->maxPerKey2 = perKey2;
  m_index->totalCapLogged = false;
  for (auto& e : m_index->byKey2) e.second.capLogged = false;
}

unsigned QalServer::ClientCount() const {
  std::lock_guard<Mutex> g(gClientPoolLock);
  return static_cast<unsigned>(m_index->byKeys.size());
}

void QalServer::Clients(std::vector<QalClientConnection*>& out) const {
  out.clear();
  std::lock_guard<Mutex> g(gClientPoolLock);
  out.reserve(m_index->byKeys.size());
  for (auto const& e : m_index->byKeys) out.push_back(e.second);
}

void QalServer::ClientViews(std::vector<ClientView>& out) const {
  out.clear();
  std::lock_guard<Mutex> g(gClientPoolLock);
  for (QalClientConnection* r = gClientPool.load(); r != nullptr; r = r->m_poolNext.load())
    if (r->m_server.load() == this && r->m_key1.load() != -1) out.push_back({r->Online(), r->m_address});
}

bool QalServer::TrustedPeer(uint32_t) const { return false; }

unsigned QalServer::CountedClients() const {
  std::lock_guard<Mutex> g(gClientPoolLock);
  return m_index->counted;
}

bool QalServer::KnownClient(int32_t key1, uint32_t key2) const {
  std::lock_guard<Mutex> g(gClientPoolLock);
  auto const it = m_index->byKeys.find(ClientKey(key1, key2));
  return it != m_index->byKeys.end() && it->second->m_counted && it->second->m_quarantine.load() == 0;
}

QalClientConnection* QalServer::LogCap(int cap, unsigned limit, uint32_t key2, bool gaveWay) {
  if (cap == None) return nullptr;
  char const* const then = gaveWay ? "the client silent longest gives way" : "new clients dropped";
  if (cap == TotalCap)
    LogEvent(Log::Warning, "client limit (%u) reached, new clients dropped", limit);
  else if (cap == ShareCap)
    LogEvent(Log::Warning, "client limit (%u) for untrusted peers reached, %s", limit, then);
  else
    LogEvent(Log::Warning, "client limit (%u) for %s reached, %s", limit, MakeAddress(key2).c_str(), then);
  return nullptr;
}

QalClientConnection* QalServer::ConnectClient(int32_t key1, uint32_t key2, bool request) {
  int cap = None;
  unsigned limit = 0;
  bool const trusted = TrustedPeer(key2);
  bool count = true;
  bool gaveWay = false;   // the cap's log line: a client gave way (else the new one is dropped)
  QalClientConnection* evicted = nullptr;
  QalClientConnection* known = nullptr;
  {
    std::lock_guard<Mutex> g(gClientPoolLock);
    ClientIndex& x = *m_index;
    auto const it = x.byKeys.find(ClientKey(key1, key2));
    if (it != x.byKeys.end()) {
      known = it->second;
      // Quarantined: its datagrams are dropped until it is forgotten.
      if (known->m_quarantine.load() != 0) return nullptr;
      if (!request || known->m_counted) {
        x.Heard(*known);
        return known;
      }
    } else {
      // Without caps every client counts; with them, an untrusted peer's
      // client counts from its first request.
      count = !x.Caps() || request || trusted;
    }
    ClientIndex::Refusal const why = count ? x.CanCount(key2, known != nullptr ? known->m_trusted : trusted)
                                           : ClientIndex::Fits;
    if (why != ClientIndex::Fits) {
      // At a cap the client silent longest gives its place to the new
      // one: of those that keep something while they take more than their
      // share of the places, else of the others. The cap stays reached,
      // and its log line comes once until the count falls below it.
      bool const perKey2 = why == ClientIndex::PerKey2Cap;
      bool const wasLogged = perKey2 ? x.byKey2[key2].capLogged : x.shareCapLogged;
      evicted = x.GivesWay(why, key2);
      if (evicted == nullptr && wasLogged) return nullptr;
      if (evicted != nullptr) x.Erase(*evicted);
      (perKey2 ? x.byKey2[key2].capLogged : x.shareCapLogged) = true;
      if (!wasLogged) {
        cap = perKey2 ? Key2Cap : ShareCap;
        limit = perKey2 ? x.maxPerKey2 : x.UntrustedMax();
      }
      gaveWay = evicted != nullptr;
    }
    if (cap != None && !gaveWay) {
      // Dropped, logged below.
    } else if (known != nullptr) {
      x.Count(*known);
    } else if (evicted == nullptr && x.maxTotal != 0 && x.byKeys.size() >= x.maxTotal) {
      // The table is full: for a client that counts, the client on
      // probation that came first makes room; with none, a counted client
      // of the untrusted peers, as at their share (the trusted addresses,
      // each within its own cap, may together take more than the records
      // kept for them). With neither, or for a client that does not count
      // yet, the new client stays out (so that keep-alives of strangers do
      // not push each other out without end).
      if (count) evicted = x.probHead != nullptr ? x.probHead : x.GivesWay(ClientIndex::ShareCap, key2);
      if (evicted != nullptr) {
        x.Erase(*evicted);
      } else {
        if (x.totalCapLogged) return nullptr;
        x.totalCapLogged = true;
        cap = TotalCap;
        limit = x.maxTotal;
      }
    }
  }
  LogCap(cap, limit, key2, gaveWay);
  if (cap != None && !gaveWay) return nullptr;
  if (evicted != nullptr) ForgetClient(*evicted, 0);
  if (known != nullptr) return known;
  QalClientConnection* c = QalClientConnection::Take(this, key1, key2, MakeAddress(key2), count, trusted);
  c->AddToList();
  c->RaiseEvent(EP_CREATED);
  c->RxLog().LogActivity(0);
  c->ConnectionChanged(true);
  LogEvent(Log::Debug, "client (%d) added", static_cast<int>(key1));
  return c;
}

void QalServer::ForgetClient(QalClientConnection& client, uint32_t quarantineMs) {
  uint32_t const now = linuxHlpClockMs();
  uint32_t const q = client.m_quarantine.load();
  if (quarantineMs != 0) {
    if (q == 0) {
      client.LogEvent(Log::Info, "inactivity timeout, entering quarantine mode");
      client.m_quarantine.store((now + quarantineMs) | 1u);
      return;
    }
    if (static_cast<int32_t>(q - now) > 0) return;
  }
  int32_t const key1 = client.m_key1.load();
  if (key1 == -1) return;
  LogEvent(Log::Info, "removing client (%d)", static_cast<int>(key1));
  {
    std::lock_guard<Mutex> g(gClientPoolLock);
    m_index->Erase(client);
    client.m_key1.store(-1);
  }
  client.ConnectionChanged(false);
  client.QueueLost();
  {
    // Stamped after its offline event was queued: the marker that frees
    // it passes the high worker behind that event.
    std::lock_guard<Mutex> g(gClientPoolLock);
    client.m_forgetStamp = gMarkerIssued + 1;
    gForgotten.push_back(&client);
  }
  ReleaseForgottenClients();
}

// On the low worker: every request queued on either worker before the
// marker was issued has run; the records it covers are given back.
void QalServer::MarkerLowStep(void* arg) {
  uint32_t marker;
  memcpy(&marker, arg, sizeof marker);
  {
    std::lock_guard<Mutex> g(gClientPoolLock);
    for (size_t i = 0; i < gForgotten.size();) {
      QalClientConnection* const r = gForgotten[i];
      if (static_cast<int32_t>(r->m_forgetStamp - marker) > 0) {
        ++i;
        continue;
      }
      gForgotten[i] = gForgotten.back();
      gForgotten.pop_back();
      ReleaseLocked(*r);
    }
    gMarkerBusy.store(false);
  }
  IssueMarker();
}

// On the high worker: the client's events and high-priority requests have
// run; the marker goes on behind those queued on the low worker.
void QalServer::MarkerHighStep(void* arg) {
  uint32_t marker;
  memcpy(&marker, arg, sizeof marker);
  if (!QalDelegateForce(&MarkerLowStep, &marker, sizeof marker)) gMarkerLowRetry.store(marker);
}

void QalServer::IssueMarker() {
  if (gMarkerBusy.exchange(true)) return;
  uint32_t marker = 0;
  {
    std::lock_guard<Mutex> g(gClientPoolLock);
    if (gForgotten.empty()) {
      gMarkerBusy.store(false);
      return;
    }
    marker = ++gMarkerIssued;
  }
  if (!QalDelegate(&MarkerHighStep, &marker, sizeof marker, true)) gMarkerBusy.store(false);
}

void QalServer::ReleaseLocked(QalClientConnection& c) {
  if (c.DropRef()) c.FreeLocked();
}

void QalServer::ReleaseForgottenClients() {
  uint32_t const retry = gMarkerLowRetry.exchange(0);
  if (retry != 0) {
    if (!QalDelegateForce(&MarkerLowStep, &retry, sizeof retry)) gMarkerLowRetry.store(retry);
    return;
  }
  IssueMarker();
}

void QalServer::HandleRequest(QalClientConnection& client, QalData& request) {
  client.RxLog().LogActivity(request.Length());
  if (request.Length() == 0) return;   // a keep-alive
  QalCmd::HandleRequest(client, request);
}

bool QalServer::SendClientResponse(QalClientConnection& client, const QalData& reply) {
  if (!SendResponse(client, reply) || !client.Online()) return false;
  TxLog().LogActivity(reply.Length());
  return true;
}

bool QalServer::SendMulticast(const QalData& message) {
  if (message.Length() > 0 && ClientCount() == 0) return false;
  if (!SendData(message)) return false;
  McastLog().LogActivity(message.Length());
  return true;
}

bool QalServer::DoMulticast(const QalData& message, const char* port) {
  // The servers are taken under the list lock, so that one leaving waits
  // for this multicast (StopMulticasts) before it goes.
  std::vector<QalServer*> servers;
  {
    std::lock_guard<Mutex> g(gListLock);
    for (QalEndpoint* e = gLists[EP_SERVER].load(); e != nullptr; e = e->Next()) {
      auto* s = static_cast<QalServer*>(e);
      s->m_mcastSenders.fetch_add(1);
      servers.push_back(s);
    }
  }
  bool any = false;
  for (QalServer* s : servers) {
    if ((port == nullptr || port[0] == 0 || !s->NetworkPort().Equals(port)) && s->SendMulticast(message))
      any = true;
    s->m_mcastSenders.fetch_sub(1);
  }
  return any;
}

void QalServer::StopMulticasts() {
  RemoveFromList();
  while (m_mcastSenders.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void QalServer::SendWdMcast(uint32_t since) {
  static uint8_t empty[1];
  QalData none(empty, 0, sizeof empty);
  if (!McastLog().ActiveSince(since)) SendMulticast(none);
  std::vector<QalClientConnection*> clients;
  Clients(clients);
  for (QalClientConnection* c : clients) {
    if (c->Quarantined() || c->TxLog().ActiveSince(since)) continue;
    c->SendData(none);
  }
}

QalServer* QalServer::NextServer(const QalServer* previous) {
  QalEndpoint* e = previous == nullptr ? First(EP_SERVER) : previous->Next();
  return static_cast<QalServer*>(e);
}

// ---------------------------------------------------------------- client connections

namespace {

std::atomic<uint32_t> gClientTotal{0};
std::once_flag gClientSubscribe;

usage ClientUsage(const void*) {
  uint32_t total = 0, inuse = 0;
  QalClientConnection::UsageInfoGet(total, inuse);
  return usage{total, inuse};
}

}  // namespace

QalClientConnection::QalClientConnection() : QalEndpoint(EP_CLIENT_CONNECTION) {}

QalClientConnection* QalClientConnection::FirstRecord() { return gClientPool.load(); }

QalClientConnection* QalClientConnection::Take(QalServer* server, int32_t key1, uint32_t key2,
                                               const QalName& address, bool counted, bool trusted) {
  std::call_once(gClientSubscribe, [] {
    EventSubscribe(&QalClientConnection::OnEvent);
    QalDelegateSetSideJob(true, &QalClientConnection::LostHighStep);
    QalDelegateSetSideJob(false, &QalClientConnection::LostLowStep);
    static FreeListDiag diag("qal:client-list", 144, &ClientUsage);
  });
  QalClientConnection* c = nullptr;
  {
    std::lock_guard<Mutex> g(gClientPoolLock);
    while (c == nullptr && !gFreeClients.empty()) {
      c = gFreeClients.back();
      gFreeClients.pop_back();
      if (c->m_server.load() != nullptr) c = nullptr;   // taken again meanwhile
    }
    if (c == nullptr) {
      c = new QalClientConnection();
      c->m_poolNext.store(gClientPool.load());
      gClientPool.store(c);
      gClientTotal.fetch_add(1);
    }
    c->ResetState();
    c->m_address = address;
    c->m_key2 = key2;
    c->m_key1.store(key1);
    c->m_quarantine.store(0);
    c->m_session.store(Requester::NewSession());
    c->m_holds.store(0);
    c->m_refs.store(1);
    c->m_sendSeq = 0;
    c->m_expectSeq = 0;
    c->m_trusted = trusted;
    c->m_keeps = 0;
    c->m_queued = c->m_queuedKept = false;
    c->m_server.store(server);
    server->m_index->Add(*c, counted);
  }
  return c;
}

bool QalClientConnection::OnProbation() const {
  std::lock_guard<Mutex> g(gClientPoolLock);
  return m_server.load() != nullptr && !m_counted && !Removed();
}

bool QalClientConnection::KeepLocked(bool on) {
  QalServer* const s = m_server.load();
  if (on) {
    if (s == nullptr || !m_indexed) return false;
    if (++m_keeps == 1) s->m_index->Heard(*this);
    return true;
  }
  if (m_keeps == 0) return false;
  if (--m_keeps == 0 && s != nullptr && m_indexed) s->m_index->Heard(*this);
  return true;
}

bool QalClientConnection::Keep(bool on) {
  std::lock_guard<Mutex> g(gClientPoolLock);
  return KeepLocked(on);
}

unsigned QalClientConnection::Keeps() const {
  std::lock_guard<Mutex> g(gClientPoolLock);
  return m_keeps;
}

bool QalClientConnection::KeepSession(uint64_t session, bool on) {
  if (session == 0) return false;
  std::lock_guard<Mutex> g(gClientPoolLock);
  for (QalClientConnection* r = gClientPool.load(); r != nullptr; r = r->m_poolNext.load())
    if (r->m_indexed && r->m_session.load() == session) return r->KeepLocked(on);
  return false;
}

void QalClientConnection::OnEvent(QalEndpoint& endpoint, ep_event e) {
  if (endpoint.Kind() != EP_CLIENT_CONNECTION) return;
  auto& c = static_cast<QalClientConnection&>(endpoint);
  // The removal's reference is given up by QalServer::ReleaseForgottenClients,
  // which does not depend on these events being queued.
  if (e == EP_OFFLINE && c.Removed()) c.FinalizeAddress("");
}

// ---------------------------------------------------------------- lost clients

namespace {

// Handlers of lost clients: written once each, before the count that
// publishes them.
std::atomic<QalClientConnection::LostHandler> gLostHandlers[QalClientConnection::MaxLostHandlers];
std::atomic<unsigned> gLostHandlerCount{0};
Mutex gLostHandlerLock;   // adding handlers

// The lost clients, oldest first, linked through their records: waiting
// for the high worker to pass them on, and handed to the low worker.
struct LostList {
  QalClientConnection* head = nullptr;
  QalClientConnection* tail = nullptr;
};
Mutex gLostLock;      // both lists and the records' links
LostList gLostHigh;   // under gLostLock
LostList gLostLow;    // under gLostLock
std::atomic<unsigned> gLostPending{0};

}  // namespace

bool QalClientConnection::OnLost(LostHandler handler) {
  std::lock_guard<Mutex> g(gLostHandlerLock);
  unsigned const n = gLostHandlerCount.load();
  for (unsigned i = 0; i < n; ++i)
    if (gLostHandlers[i].load() == handler) return true;
  if (n == MaxLostHandlers) return false;
  gLostHandlers[n].store(handler);
  gLostHandlerCount.store(n + 1);
  return true;
}

unsigned QalClientConnection::LostPending() { return gLostPending.load(); }

void QalClientConnection::QueueLost() {
  m_refs.fetch_add(1);
  gLostPending.fetch_add(1);
  {
    std::lock_guard<Mutex> g(gLostLock);
    m_lostHandler = 0;
    for (LostState& st : m_lost) st = LostState{};
    m_lostNext = nullptr;
    if (gLostHigh.tail != nullptr)
      gLostHigh.tail->m_lostNext = this;
    else
      gLostHigh.head = this;
    gLostHigh.tail = this;
  }
  QalDelegateWakeSideJob(true);
}

// On the high worker: whatever request of these clients it was running has
// ended, and what it runs later finds them removed.
bool QalClientConnection::LostHighStep() {
  bool moved = false;
  {
    std::lock_guard<Mutex> g(gLostLock);
    if (gLostHigh.head != nullptr) {
      if (gLostLow.tail != nullptr)
        gLostLow.tail->m_lostNext = gLostHigh.head;
      else
        gLostLow.head = gLostHigh.head;
      gLostLow.tail = gLostHigh.tail;
      gLostHigh = LostList{};
      moved = true;
    }
  }
  if (moved) QalDelegateWakeSideJob(false);
  return false;
}

// On the low worker: one step of one handler for the oldest lost client;
// a client whose handlers have all finished leaves the list and gives up
// the clean-up's reference.
bool QalClientConnection::LostLowStep() {
  QalClientConnection* c = nullptr;
  {
    std::lock_guard<Mutex> g(gLostLock);
    c = gLostLow.head;
  }
  if (c == nullptr) return false;
  unsigned const i = c->m_lostHandler;
  if (i < gLostHandlerCount.load()) {
    if (gLostHandlers[i].load()(*c, c->m_lost[i])) c->m_lostHandler = static_cast<uint8_t>(i + 1);
    return true;
  }
  bool more = false;
  bool done = false;
  {
    std::lock_guard<Mutex> g(gLostLock);
    // Still the head unless its server's teardown took it off (tests).
    if (gLostLow.head == c) {
      gLostLow.head = c->m_lostNext;
      if (gLostLow.head == nullptr) gLostLow.tail = nullptr;
      c->m_lostNext = nullptr;
      done = true;
    }
    more = gLostLow.head != nullptr;
  }
  if (done) {
    gLostPending.fetch_sub(1);
    c->IncrementRefCount(false);
  }
  return more;
}

void QalClientConnection::DropLost(const QalServer* server) {
  std::lock_guard<Mutex> g(gLostLock);
  for (LostList* list : {&gLostHigh, &gLostLow}) {
    QalClientConnection* kept = nullptr;
    QalClientConnection* c = list->head;
    *list = LostList{};
    while (c != nullptr) {
      QalClientConnection* const next = c->m_lostNext;
      c->m_lostNext = nullptr;
      if (c->m_server.load() == server) {
        gLostPending.fetch_sub(1);
      } else {
        if (kept != nullptr)
          kept->m_lostNext = c;
        else
          list->head = c;
        kept = c;
        list->tail = c;
      }
      c = next;
    }
  }
}

void QalClientConnection::Hold(bool on) {
  if (on) {
    m_holds.fetch_add(1);
    return;
  }
  if (m_holds.fetch_sub(1) == 1) RxLog().LogActivity(0);
}

void QalClientConnection::IncrementRefCount(bool up) {
  if (up) {
    m_refs.fetch_add(1);
    return;
  }
  if (DropRef()) {
    std::lock_guard<Mutex> g(gClientPoolLock);
    FreeLocked();
  }
}

bool QalClientConnection::DropRef() {
  int n = m_refs.load();
  do {
    if (n <= 0) return false;   // already free (its server went away)
  } while (!m_refs.compare_exchange_weak(n, n - 1));
  return n == 1;
}

void QalClientConnection::FreeLocked() {
  m_server.store(nullptr);
  gFreeClients.push_back(this);
}

bool QalClientConnection::SendData(const QalData& reply) {
  QalServer* s = m_server.load();
  if (s == nullptr || Removed()) return false;   // a removed client has no address to answer
  bool const ok = s->SendClientResponse(*this, reply);
  if (ok) TxLog().LogActivity(reply.Length());
  return ok;
}

const QalName& QalClientConnection::NetworkPort() const {
  static const QalName none;
  QalServer* s = m_server.load();
  return s != nullptr ? s->NetworkPort() : none;
}

QalClientConnection* QalClientConnection::LookUp(QalDataSender& sender) {
  return dynamic_cast<QalClientConnection*>(&sender);
}

QalClientConnection* QalClientConnection::FirstClient(const QalServer* server) {
  for (QalClientConnection* r = gClientPool.load(); r != nullptr; r = r->m_poolNext.load())
    if (r->m_server.load() == server && r->m_key1.load() != -1) return r;
  return nullptr;
}

QalClientConnection* QalClientConnection::NextClient() const {
  QalServer* const server = m_server.load();
  for (QalClientConnection* r = m_poolNext.load(); r != nullptr; r = r->m_poolNext.load())
    if (r->m_server.load() == server && r->m_key1.load() != -1) return r;
  return nullptr;
}

void QalClientConnection::UsageInfoGet(uint32_t& total, uint32_t& inuse) {
  total = gClientTotal.load();
  inuse = 0;
  for (QalClientConnection* r = gClientPool.load(); r != nullptr; r = r->m_poolNext.load())
    if (r->m_server.load() != nullptr) ++inuse;
}

// ---------------------------------------------------------------- server connections

namespace {

uint32_t gIndexMask = 0;   // bit n: index n in use; under the receiver mutex
uint8_t gLastIndex = 0;
QalDataReceiver* gReceivers = nullptr;   // under the receiver mutex
std::atomic<QalServerConnection::Creator*> gCreators{nullptr};

}  // namespace

Mutex& QalDataReceiver::Lock() {
  static Mutex* m = new Mutex();   // lives for the process
  return *m;
}

QalServerConnection::QalServerConnection() : QalEndpoint(EP_SERVER_CONNECTION) {
  QalEndpointInitializeOnce();
  MutexLock lock(QalDataReceiver::Lock());
  for (unsigned i = 1; i <= 31; ++i) {
    unsigned const n = (gLastIndex + i - 1) % 31 + 1;
    if ((gIndexMask & (1u << n)) == 0) {
      gIndexMask |= 1u << n;
      gLastIndex = static_cast<uint8_t>(n);
      m_index = static_cast<uint8_t>(n);
      break;
    }
  }
}

bool QalServerConnection::IndexFree() {
  MutexLock lock(QalDataReceiver::Lock());
  return (gIndexMask | 1u) != 0xFFFFFFFFu;
}

QalServerConnection::~QalServerConnection() {
  MutexLock lock(QalDataReceiver::Lock());
  if (m_index != NoIndex) gIndexMask &= ~(1u << m_index);
  m_index = NoIndex;
  // Receivers still on it are unsubscribed (their own UnSubscribe is then
  // a no-op).
  for (QalDataReceiver** p = &gReceivers; *p != nullptr;) {
    QalDataReceiver* r = *p;
    if (r->m_connection != this) {
      p = &r->m_next;
      continue;
    }
    *p = r->m_next;
    r->m_kind = QalDataReceiver::None;
    r->m_connection = nullptr;
    r->m_next = nullptr;
  }
}

QalServerConnection* QalServerConnection::FindExisting(uint8_t index) {
  if (index == 0 || index == NoIndex) return nullptr;
  for (QalEndpoint* e = First(EP_SERVER_CONNECTION); e != nullptr; e = e->Next()) {
    auto* c = static_cast<QalServerConnection*>(e);
    if (c->m_index == index) return c;
  }
  return nullptr;
}

QalServerConnection* QalServerConnection::FindExisting(const char* port, const char* address) {
  for (QalEndpoint* e = First(EP_SERVER_CONNECTION); e != nullptr; e = e->Next())
    if (e->NetworkPort().Equals(port) && e->NetAddress().Equals(address))
      return static_cast<QalServerConnection*>(e);
  return nullptr;
}

void QalServerConnection::Remove(QalServerConnection* connection) {
  if (connection == nullptr) return;
  connection->LogEvent(Log::Debug, "shutting down..");
  {
    MutexLock lock(QalDataReceiver::Lock());
    connection->ConnectionChanged(false);
  }
  // The offline event's subscribers still read the whole connection (its
  // port name is the transport's): let them run before any part of it goes.
  // The low worker (256/4) may wait for the high one, which runs them.
  if (!IsQalDelegateHigh(linuxHlpTaskCurrent()))
    while (connection->PendingEvents() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  delete connection;
}

void QalServerConnection::ReceiveData(const QalData& message, bool multicast) {
  (multicast ? McastLog() : RxLog()).LogActivity(message.Length());
  if (message.Length() == 0) return;
  if (multicast)
    QalDataReceiver::ReceiveMcast(*this, message);
  else
    QalCmd::HandleIncoming(*this, message);
}

void QalServerConnection::ConnectionChanged(bool online) {
  bool const was = Online();
  QalEndpoint::ConnectionChanged(online);
  if (online || !was) return;
  MutexLock lock(QalDataReceiver::Lock());
  QalDataReceiver* r = gReceivers;
  while (r != nullptr) {
    QalDataReceiver* const next = r->m_next;   // a receiver may unsubscribe itself
    if (r->m_connection == this || (r->m_kind == QalDataReceiver::Mcast && r->m_connection == nullptr))
      r->ConnectionLost(*this);
    r = next;
  }
}

// ---------------------------------------------------------------- creators

QalServerConnection::Creator::Creator() {
  m_next = gCreators.load();
  while (!gCreators.compare_exchange_weak(m_next, this)) {
  }
}

QalName QalServerConnection::Creator::PortAddress(int) const { return QalName(); }

QalServerConnection::Creator::~Creator() {
  // Creators live for the process; a test's creator leaves the list.
  Creator* expected = this;
  if (gCreators.compare_exchange_strong(expected, m_next)) return;
  for (Creator* c = gCreators.load(); c != nullptr; c = c->m_next)
    if (c->m_next == this) {
      c->m_next = m_next;
      return;
    }
}

QalServerConnection::Creator* QalServerConnection::Creator::Next(const Creator* previous) {
  return previous == nullptr ? gCreators.load() : previous->m_next;
}

QalServerConnection::Creator* QalServerConnection::Creator::Find(const char* port, int& portNo,
                                                                 const char* address) {
  portNo = -1;
  for (Creator* c = Next(nullptr); c != nullptr; c = Next(c)) {
    int const p = port != nullptr ? c->PortFromStr(port) : -1;
    if (p >= 0) {
      portNo = p;
      return c;
    }
  }
  if (address == nullptr) return nullptr;
  for (Creator* c = Next(nullptr); c != nullptr; c = Next(c))
    if (c->AddrFromStr(address) >= 0) return c;
  return nullptr;
}

QalServerConnection* QalServerConnection::Creator::FindOrCreate(const char* port, const char* address) {
  if (QalServerConnection* c = FindExisting(port, address)) return c;
  if (!IndexFree()) return nullptr;
  int portNo = -1;
  Creator* cr = Find(port, portNo, address);
  if (cr == nullptr) return nullptr;
  int64_t const addr = cr->AddrFromStr(address);
  if (addr < 0) return nullptr;
  return cr->Create(portNo, addr);
}

int QalServerConnection::Creator::CheckPresence(const char* port, const char* address) {
  int portNo = -1;
  Creator* cr = Find(port, portNo, address);
  if (cr == nullptr) return FindExisting(port, address) != nullptr ? 0 : 2;
  return cr->IsPresent(portNo, address != nullptr ? cr->AddrFromStr(address) : -1);
}

int QalServerConnection::Creator::IndexFromStr(const char* text, const char* prefix) {
  if (text == nullptr || prefix == nullptr) return -1;
  size_t const n = strlen(prefix);
  if (strncasecmp(text, prefix, n) != 0) return -1;
  const char* d = text + n;
  if (*d == 0 || strlen(d) > 9) return -1;
  int v = 0;
  for (; *d != 0; ++d) {
    if (!isdigit(static_cast<unsigned char>(*d))) return -1;
    v = v * 10 + (*d - '0');
  }
  return v;
}

// ---------------------------------------------------------------- receivers

QalDataReceiver::~QalDataReceiver() { UnSubscribe(); }

unsigned QalDataReceiver::Subscribe(QalServerConnection* connection, unsigned value) {
  MutexLock lock(Lock());
  if (m_kind != None || value > ReplyValue) return 255;
  if (value == ReplyValue) {
    if (connection == nullptr) return 255;
    uint8_t id = 255;
    for (unsigned i = 1; i <= 32; ++i) {
      unsigned const n = (connection->m_lasttx + i) % 32;
      if ((connection->m_txmask & (1u << n)) == 0) {
        id = static_cast<uint8_t>(n);
        break;
      }
    }
    if (id == 255) return 255;
    connection->m_txmask |= 1u << id;
    connection->m_lasttx = id;
    m_kind = Reply;
    m_value = id;
  } else {
    m_kind = Mcast;
    m_value = static_cast<uint8_t>(value);
  }
  m_connection = connection;
  m_next = gReceivers;
  gReceivers = this;
  return m_value;
}

void QalDataReceiver::UnSubscribe() {
  MutexLock lock(Lock());
  if (m_kind == None) return;
  for (QalDataReceiver** p = &gReceivers; *p != nullptr; p = &(*p)->m_next)
    if (*p == this) {
      *p = m_next;
      break;
    }
  if (m_kind == Reply && m_connection != nullptr) m_connection->m_txmask &= ~(1u << m_value);
  m_kind = None;
  m_connection = nullptr;
  m_next = nullptr;
}

qal_err QalDataReceiver::HandleIncoming(QalDataSender& connection, const QalData& reply) {
  MutexLock lock(Lock());
  uint8_t const id = reply.Header() & QAL_HDR_TXID;
  for (QalDataReceiver* r = gReceivers; r != nullptr; r = r->m_next)
    if (r->m_kind == Reply && r->m_value == id && r->m_connection == &connection) {
      r->ReceiveData(*r->m_connection, reply);
      return nullptr;
    }
  return "datareceiver not found";
}

void QalDataReceiver::ReceiveMcast(const QalServerConnection& connection, const QalData& message) {
  MutexLock lock(Lock());
  uint8_t const h = message.Header();
  QalDataReceiver* r = gReceivers;
  while (r != nullptr) {
    QalDataReceiver* const next = r->m_next;
    if (r->m_kind == Mcast && (r->m_value == 255 || r->m_value == h) &&
        (r->m_connection == nullptr || r->m_connection == &connection))
      r->ReceiveData(connection, message);
    r = next;
  }
}
