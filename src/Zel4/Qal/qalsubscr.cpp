// Signal subscriptions of the clients and the records of other nodes'
// devices behind the handle table.
#include "Zel4/Qal/qalsubscr.h"

#include <atomic>
#include <mutex>
#include <new>
#include <unordered_map>

#include "OS/alarm.h"
#include "OS/clock.h"
#include "OS/locks.h"
#include "OS/log.h"
#include "Zel4/Dev/zeldevice.h"
#include "Zel4/Qal/qalendpoint.h"
#include "Zel4/Sup/connect.h"

namespace {

// Failure texts returned as qal_err. A returned text means failure and a null means success, as
// the calls below test with if (qal_err err = ...).
const char* const InvalidDevdef = "invalid devdef (devmap)";
const char* const InvalidSignal = "invalid signal (devmap)";
const char* const LocalFailed = "local subscribe failed (devmap)";
const char* const InvalidClient = "invalid client";

// A device handle keeps its low five bits zero, and each signal of it has one bit in a 32-bit
// mask; dev | signal then names one signal.
constexpr int SignalBits = 32;
// A change to a remote record sets the update pass 50 ms later; a pass that leaves work undone
// sets itself again 1000 ms later.
constexpr uint32_t SubscribeDelayMs = 50;
constexpr uint32_t RetryMs = 1000;

// Fails every remote subscription until SetRemoteSubscribe installs a function. The pointer is
// atomic because the alarm job reads it without any of the locks.
qal_err NoRemoteSubscribe(uint8_t, QalSignalHandle, int, bool) { return "remote subscribe unavailable"; }
std::atomic<ZelDevMap::RemoteSubscribeFn> gRemoteSubscribe{&NoRemoteSubscribe};

// Signal 3 gives 0x8 and signal 32 or -1 gives 0, which callers treat as no valid signal.
uint32_t Bit(int signal) { return signal >= 0 && signal < SignalBits ? 1u << signal : 0u; }
// Handle 0x45 (device 0x40, signal 5) gives 0x40.
QalSignalHandle DeviceHandle(QalSignalHandle handle) { return static_cast<QalSignalHandle>(handle & ~31u); }
// Slot 0 gives 0x20 and slot 2 gives 0x60; no slot gives 0, which stands for no handle.
QalSignalHandle HandleOfSlot(unsigned slot) { return static_cast<QalSignalHandle>((slot + 1) << 5); }

// ---------------------------------------------------------------- locks
// The subscription mutex (before the record mutex): held through a whole
// subscription, including the call to the signal's source.
Mutex& TableLock() {
  static Mutex m;
  return m;
}
// Guards the client and signal records themselves: writers take it inside
// the subscription mutex around each change, the data sender's look-ups
// (from the regulator task) take it alone. Nothing is called while it is
// held, so a look-up never waits for a source subscription.
Mutex& IndexLock() {
  static Mutex m;
  return m;
}
// Guards the RemoteDev list and its fields. When it is taken together with the table mutex, it is
// taken inside it; it is never held with the index lock.
Mutex& RecordLock() {
  static Mutex m;
  return m;
}

// ---------------------------------------------------------------- client records

struct SigRec {
  // Bit n of mask is set while this client has signal n of the device. A record whose mask falls
  // to 0 goes back to gFreeSigs and is not deleted.
  QalSignalHandle handle = 0;   // device handle
  uint32_t mask = 0;
  SigRec* next = nullptr;       // the client's list, or the free list
};

// byHandle indexes the same SigRecs as the sigs list, so both change together. A freed record
// stays in gClients with client null and is reused.
struct ClientRec {
  const void* client = nullptr;      // null: free for reuse
  const QalServer* server = nullptr; // the server of a client connection
  SigRec* sigs = nullptr;
  std::unordered_map<QalSignalHandle, SigRec*> byHandle;
  ClientRec* next = nullptr;
};

// Under the table lock.
ClientRec* gClients = nullptr;
// The Count fields give the records ever allocated and the Used fields the records in use; the
// pool diagnostics report them.
SigRec* gFreeSigs = nullptr;
unsigned gClientCount = 0, gClientsUsed = 0;
unsigned gSigCount = 0, gSigsUsed = 0;

usage ClientPoolUsage(const void*) { return ClientSubscription::ClientListInfoGet(); }
usage SigPoolUsage(const void*) { return ClientSubscription::SignalListInfoGet(); }

// The static initialiser registers both pool diagnostics once, on the first client record made,
// even with concurrent first callers. The diagnostic objects are not deleted here.
void RegisterClientPools() {
  static bool done = [] {
    new FreeListDiag("qal/devmap:client-list", 12, &ClientPoolUsage);
    new FreeListDiag("qal/devmap:client-sigmap", 12, &SigPoolUsage);
    return true;
  }();
  (void)done;
}

ClientRec* FindClient(const void* client) {
  for (ClientRec* c = gClients; c != nullptr; c = c->next)
    if (c->client == client) return c;
  return nullptr;
}

// Order of choice: the client's own record, then the first free one (FindClient(nullptr)), then a
// new one at the list head. Only a new or reused record raises gClientsUsed; the caller holds the
// table and index locks.
ClientRec* FindOrCreateClient(const void* client, const QalServer* server) {
  if (ClientRec* c = FindClient(client)) return c;
  RegisterClientPools();
  ClientRec* c = FindClient(nullptr);
  if (c == nullptr) {
    c = new ClientRec;
    c->next = gClients;
    gClients = c;
    ++gClientCount;
  }
  c->client = client;
  c->server = server;
  ++gClientsUsed;
  return c;
}

// A client connection (a record with a server) keeps its client while it
// has a signal: such a client gives way to a new client only beyond the
// places kept for such clients (QalClientConnection::Keep). False when the
// client was put out.
bool KeepClient(const ClientRec& c, bool on) {
  // A free record or one that is not a client connection has nothing to keep, so it counts as
  // kept.
  if (c.server == nullptr || c.client == nullptr) return true;
  auto* client = static_cast<QalClientConnection*>(const_cast<void*>(c.client));
  // Releasing (on false) always answers true; when keeping, false means Keep refused and the
  // client was put out.
  return client->Keep(on) || !on;
}

SigRec* FindSig(const ClientRec& c, QalSignalHandle handle) {
  auto it = c.byHandle.find(handle);
  return it != c.byHandle.end() ? it->second : nullptr;
}

// Takes a record from the free list, or allocates one, and puts it at the head of the client's
// list with mask 0; the caller sets the bits.
SigRec* FindOrCreateSig(ClientRec& c, QalSignalHandle handle) {
  if (SigRec* s = FindSig(c, handle)) return s;
  SigRec* s = gFreeSigs;
  if (s != nullptr) {
    gFreeSigs = s->next;
  } else {
    s = new SigRec;
    ++gSigCount;
  }
  s->handle = handle;
  s->mask = 0;
  s->next = c.sigs;
  c.sigs = s;
  c.byHandle[handle] = s;
  ++gSigsUsed;
  return s;
}

void FreeSig(ClientRec& c, SigRec* s) {
  for (SigRec** p = &c.sigs; *p != nullptr; p = &(*p)->next)
    if (*p == s) {
      *p = s->next;
      break;
    }
  c.byHandle.erase(s->handle);
  s->mask = 0;
  s->handle = 0;
  s->next = gFreeSigs;
  gFreeSigs = s;
  --gSigsUsed;
  // With the client's last signal gone, its place among kept clients is let go; the client record
  // itself stays until its owner frees it.
  if (c.sigs == nullptr) KeepClient(c, false);
}

// Tells whether any client in use still has the signal, so the source subscription is still
// needed; the caller holds the index lock.
bool AnyClientHas(QalSignalHandle handle, uint32_t bit) {
  for (ClientRec* c = gClients; c != nullptr; c = c->next) {
    if (c->client == nullptr) continue;
    const SigRec* s = FindSig(*c, handle);
    if (s != nullptr && (s->mask & bit) != 0) return true;
  }
  return false;
}

// ---------------------------------------------------------------- remote records
// Under the record lock.
RemoteDev* gRecords = nullptr;
unsigned gRecordCount = 0;

usage RecordPoolUsage(const void*) { return RemoteDev::Usage(); }

// Runs one update pass per start and sets itself again RetryMs later while any live record's
// wanted and done still differ.
class SubscribeJob : public AlarmJob {
 public:
  SubscribeJob() : AlarmJob(AlarmJobPriLo, "m_subscribe_al") {}
  ~SubscribeJob() override { Cancel(0); }
  void StartJob() override {
    if (!RemoteDev::UpdatePass()) Set(linuxHlpClockMs() + RetryMs);
  }
};

SubscribeJob& TheJob() {
  static SubscribeJob* job = new SubscribeJob;   // lives until the process ends
  return *job;
}

// ---------------------------------------------------------------- clean-up

// One step of a lost client's clean-up: drops the signals of its first
// signal record; at the end frees its client record. The state's phase
// tells whether it had a record when the clean-up began.
bool CleanupLost(QalClientConnection& client, QalClientConnection::LostState& state) {
  // Returns false to be called again with the same state and true when done. Each call handles the
  // signals of one device only, so one call never works through all of a client's devices.
  bool more = false;
  {
    std::lock_guard<Mutex> g(TableLock());
    ClientRec* c = FindClient(&client);
    // Phase 0 marks the first call. A record missing then means nothing was subscribed, while a
    // record missing in phase 1 leads on to the final log line.
    if (c == nullptr && state.phase == 0) return true;   // it subscribed nothing
    state.phase = 1;
    if (c != nullptr && c->sigs != nullptr) {
      QalSignalHandle const handle = c->sigs->handle;
      uint32_t const mask = c->sigs->mask;
      // Each set bit goes through Subscribe as if the client switched it off. That frees the
      // record once its mask reaches 0 and ends the source subscription when no other client has
      // the signal.
      for (int n = 0; n < SignalBits; ++n)
        if ((mask & Bit(n)) != 0) {
          ClientSubscription::Subscribe(&client, c->server, handle, n, false);
          ++state.count;
        }
      // A record the calls did not free (its device is gone) goes too.
      std::lock_guard<Mutex> ig(IndexLock());
      if (SigRec* s = FindSig(*c, handle)) FreeSig(*c, s);
      more = c->sigs != nullptr;
    }
    // No signal record is left, so the client record is freed for reuse and this is the last step.
    if (!more && c != nullptr) {
      std::lock_guard<Mutex> ig(IndexLock());
      c->client = nullptr;
      c->server = nullptr;
      --gClientsUsed;
    }
  }
  if (more) return false;
  client.LogEvent(Log::Debug, "Subscription cleanedup, %u signals removed", state.count);
  return true;
}

// Registers CleanupLost once, on the first Subscribe, so every client that makes a record also has
// its clean-up.
void SubscribeEventsOnce() {
  static bool done = [] {
    QalClientConnection::OnLost(&CleanupLost);
    return true;
  }();
  (void)done;
}

}  // namespace

// ---------------------------------------------------------------- RemoteDev

QalSignalHandle RemoteDev::Handle() const {
  // The getters take the record lock because UpdatePass and subscribe change these fields from
  // other threads.
  std::lock_guard<Mutex> g(RecordLock());
  return m_handle;
}
uint16_t RemoteDev::Signals() const {
  std::lock_guard<Mutex> g(RecordLock());
  return m_signals;
}
uint32_t RemoteDev::Wanted() const {
  std::lock_guard<Mutex> g(RecordLock());
  return m_wanted;
}
uint32_t RemoteDev::Done() const {
  std::lock_guard<Mutex> g(RecordLock());
  return m_done;
}

// A free record has handle 0, so that handle is refused. An existing record matches on handle and
// path, and signals 0 makes the call a look-up only. Otherwise the first free record is reused or
// a new one is put at the list head, with wanted and done cleared.
RemoteDev* RemoteDev::FindOrCreate(const QalPath& path, QalSignalHandle handle, uint16_t signals) {
  if (handle == 0) return nullptr;
  std::lock_guard<Mutex> g(RecordLock());
  RemoteDev* free = nullptr;
  for (RemoteDev* r = gRecords; r != nullptr; r = r->m_next) {
    if (r->m_handle == handle && r->m_path == path) return r;
    if (free == nullptr && r->m_handle == 0) free = r;
  }
  if (signals == 0) return nullptr;
  if (free == nullptr) {
    static bool registered = [] {
      new FreeListDiag("qal/devmap:server-sigmap", 24, &RecordPoolUsage);
      return true;
    }();
    (void)registered;
    free = new RemoteDev;
    free->m_next = gRecords;
    gRecords = free;
    ++gRecordCount;
  }
  free->m_path = path;
  free->m_handle = handle;
  free->m_signals = signals;
  free->m_wanted = free->m_done = 0;
  return free;
}

// Gives the local slot handle that stands for a remote device: the slot already holding the
// record, else a new slot from put_remote. It returns 0 when no record can be made or no slot is
// free.
uint16_t RemoteDev::FindOrCreateProxy(const QalPath& path, QalSignalHandle handle, uint8_t signals) {
  std::lock_guard<Mutex> g(TableLock());
  RemoteDev* r = FindOrCreate(path, handle, signals);
  if (r == nullptr) return 0;
  for (unsigned i = 0; i < ZelDevMap::Slots; ++i)
    if (ZelDevMap::remote(HandleOfSlot(i)) == r) return HandleOfSlot(i);
  QalSignalHandle const h = ZelDevMap::put_remote(r);
  if (h == 0) {
    // No slot for it: the record goes back to the free ones.
    std::lock_guard<Mutex> rg(RecordLock());
    r->m_handle = 0;
  }
  return h;
}

// With on, the done bit is cleared too, so the pass sends the subscription even when it was done
// before. Off clears only wanted, so a done bit is sent as an unsubscribe and an undone one needs
// nothing.
void RemoteDev::subscribe(RemoteDev* record, int signal, bool on) {
  uint32_t const bit = Bit(signal);
  if (record == nullptr || bit == 0) return;
  {
    std::lock_guard<Mutex> g(RecordLock());
    if (on) {
      record->m_wanted |= bit;
      record->m_done &= ~bit;
    } else {
      record->m_wanted &= ~bit;
    }
  }
  TheJob().Set(linuxHlpClockMs() + SubscribeDelayMs);
}

// For each live record whose wanted and done differ, it sends every differing bit to hop m_path[0]
// and stops that record at the first failure. It returns true when afterwards no live record
// differs.
bool RemoteDev::UpdatePass() {
  unsigned devs = 0, starts = 0, stops = 0;
  std::unique_lock<Mutex> g(RecordLock());
  for (RemoteDev* r = gRecords; r != nullptr; r = r->m_next) {
    if (r->m_handle == 0 || r->m_wanted == r->m_done) continue;
    ++devs;
    QalSignalHandle const handle = r->m_handle;
    uint8_t const hop = r->m_path[0];
    uint32_t const wanted = r->m_wanted;
    uint32_t done = r->m_done;
    uint32_t touched = 0;
    // Unlocked while the remote calls run, so subscribe and the getters are not held up. Iterating
    // on r stays valid because records are never unlinked.
    g.unlock();
    for (int n = 0; n < SignalBits && wanted != done; ++n) {
      uint32_t const bit = Bit(n);
      if ((wanted & bit) == (done & bit)) continue;
      bool const on = (wanted & bit) != 0;
      if (qal_err err = ZelDevMap::RemoteSubscribe(hop, handle, n, on)) {
        Log::Msg(Log::Error, "devmap/async", "subscribe failed : %s", err.text());
        break;
      }
      // The bit now matches what was sent: done 0b01 with wanted 0b10 flips to 0b11, then to 0b10.
      done ^= bit;
      touched |= bit;
      ++(on ? starts : stops);
    }
    g.lock();
    // Records are never deleted; one freed or taken again meanwhile keeps
    // what it has now.
    if (r->m_handle == handle) r->m_done = (r->m_done & ~touched) | (done & touched);
  }
  // Suppose the pass sent bit 1 on while a client switched it off. done then keeps bit 1 and
  // wanted lacks it, so the record counts as incomplete and the retry sends the unsubscribe.
  bool complete = true;
  for (RemoteDev* r = gRecords; r != nullptr; r = r->m_next)
    if (r->m_handle != 0 && r->m_wanted != r->m_done) complete = false;
  g.unlock();
  Log::Msg(Log::Debug, "devmap", "signal-scan done ; devs:%u, start:%u, stop:%u (%s)", devs, starts, stops,
           complete ? "complete" : "failed or modified during update, will retry");
  return complete;
}

unsigned RemoteDev::Free(RemoteDev* record) {
  std::lock_guard<Mutex> g(RecordLock());
  // Returns how many signals were wanted, for RemoteServerLost's count, and then marks the record
  // free.
  unsigned const wanted = static_cast<unsigned>(__builtin_popcount(record->m_wanted));
  record->m_handle = 0;
  record->m_wanted = record->m_done = 0;
  return wanted;
}

usage RemoteDev::Usage() {
  std::lock_guard<Mutex> g(RecordLock());
  usage u{gRecordCount, 0};
  // inuse counts the records that are not free (handle not 0) against all allocated.
  for (RemoteDev* r = gRecords; r != nullptr; r = r->m_next) u.inuse += r->m_handle != 0 ? 1 : 0;
  return u;
}

// ---------------------------------------------------------------- ClientSubscription

bool ClientSubscription::IsSubscribed(QalSignalHandle handle, int signal) {
  // Bit gives 0 for a signal outside 0..31, so such a signal is never reported subscribed.
  std::lock_guard<Mutex> g(IndexLock());
  return AnyClientHas(DeviceHandle(handle), Bit(signal));
}

bool ClientSubscription::IsSubscribed(const QalServer* server, QalSignalHandle handle, int signal) {
  uint32_t const bit = Bit(signal);
  if (bit == 0) return false;
  QalSignalHandle const dev = DeviceHandle(handle);
  std::lock_guard<Mutex> g(IndexLock());
  for (ClientRec* c = gClients; c != nullptr; c = c->next) {
    if (c->client == nullptr || c->server != server) continue;
    const SigRec* s = FindSig(*c, dev);
    if (s != nullptr && (s->mask & bit) != 0) return true;
  }
  return false;
}

// Switches one signal of one client. It checks the device, then changes the client's records under
// the index lock, then calls the source. On always reaches the source, and off reaches it only
// when no client still has the signal. A local device goes through McastSubscribe and a remote one
// through its RemoteDev record and the update pass.
qal_err ClientSubscription::Subscribe(const void* client, const QalServer* server, QalSignalHandle handle,
                                      int signal, bool on) {
  if (client == nullptr) return InvalidClient;
  SubscribeEventsOnce();
  std::lock_guard<Mutex> g(TableLock());
  QalSignalHandle const dev = DeviceHandle(handle);
  int local = 0;
  ZelDevice* device = ZelDevMap::find_existing(dev, &local);
  auto* record = static_cast<RemoteDev*>(ZelDevMap::remote(dev));
  if (device == nullptr && record == nullptr) return InvalidDevdef;
  // count is the last signal number, so with count 7 signals 0..7 are taken and 8 is refused.
  int const count = device != nullptr ? device->SignalLast() : (record != nullptr ? record->Signals() : -1);
  // Only signals 0..31 have a bit: a higher one could never be sent.
  uint32_t const bit = Bit(signal);
  if (bit == 0 || signal > count) return InvalidSignal;

  bool any = on;
  bool madeClient = false, setBit = false;
  {
    std::lock_guard<Mutex> ig(IndexLock());
    if (on) {
      // Tells the error paths whether this call made the client record, so only such a record is
      // freed again.
      madeClient = FindClient(client) == nullptr;
      ClientRec* c = FindOrCreateClient(client, server);
      // Its first signal keeps the client; one put out subscribes nothing.
      if (c->sigs == nullptr && !KeepClient(*c, true)) {
        if (madeClient) {
          c->client = nullptr;
          c->server = nullptr;
          --gClientsUsed;
        }
        return InvalidClient;
      }
      SigRec* s = FindOrCreateSig(*c, dev);
      setBit = (s->mask & bit) == 0;
      s->mask |= bit;
    } else if (ClientRec* c = FindClient(client)) {
      if (SigRec* s = FindSig(*c, dev)) {
        s->mask &= ~bit;
        if (s->mask == 0) FreeSig(*c, s);
      }
    }
    // For off, this tells whether another client still has the signal after this client let it go.
    any = any || AnyClientHas(dev, bit);
  }
  if (!on && any) return nullptr;   // another client keeps the source subscription

  if (device != nullptr) {
    // Device 0x40 with signal 5 gives id 0x45; switching off passes 0.
    uint16_t const id = any ? static_cast<uint16_t>(dev | signal) : 0;
    if (Connection::McastSubscribe(device, signal, id)) return nullptr;
    // A subscription that failed leaves nothing behind: what this call
    // added to the client's records goes again.
    if (on) {
      std::lock_guard<Mutex> ig(IndexLock());
      ClientRec* c = FindClient(client);
      SigRec* s = c != nullptr ? FindSig(*c, dev) : nullptr;
      // Only a bit this call set is cleared, so a repeated on for a bit already held keeps it.
      if (s != nullptr && setBit) {
        s->mask &= ~bit;
        if (s->mask == 0) FreeSig(*c, s);
      }
      if (c != nullptr && madeClient && c->sigs == nullptr) {
        c->client = nullptr;
        c->server = nullptr;
        --gClientsUsed;
      }
    }
    return LocalFailed;
  }
  // any is true for on, and false for an off that reached here, since no client has the signal
  // then.
  RemoteDev::subscribe(record, signal, any);
  return nullptr;
}

usage ClientSubscription::ClientListInfoGet() {
  std::lock_guard<Mutex> g(IndexLock());
  return usage{gClientCount, gClientsUsed};
}

usage ClientSubscription::SignalListInfoGet() {
  std::lock_guard<Mutex> g(IndexLock());
  return usage{gSigCount, gSigsUsed};
}

// Adds up the set bits of all the client's signal records, i.e. its subscribed signals.
unsigned ClientSubscription::SignalsOf(const void* client) {
  std::lock_guard<Mutex> g(IndexLock());
  unsigned n = 0;
  if (const ClientRec* c = FindClient(client))
    for (const SigRec* s = c->sigs; s != nullptr; s = s->next) n += static_cast<unsigned>(__builtin_popcount(s->mask));
  return n;
}

usage HandleTableUsage() { return usage{ZelDevMap::Slots, ZelDevMap::Used()}; }

qal_err QalClientSubscribe(QalDataSender& sender, QalSignalHandle handle, int signal, bool on) {
  QalClientConnection* client = QalClientConnection::LookUp(sender);
  // A removed client's late request would leave records nobody cleans.
  if (client == nullptr || client->Removed()) return InvalidClient;
  return ClientSubscription::Subscribe(client, client->Server(), handle, signal, on);
}

// ---------------------------------------------------------------- ZelDevMap

qal_err ZelDevMap::Subscribe(const void* client, QalSignalHandle handle, int signal, bool on) {
  // The server comes from the client's existing record. A client without one subscribes with a
  // null server, and its record then keeps no client place.
  const QalServer* server = nullptr;
  {
    std::lock_guard<Mutex> g(IndexLock());
    if (const ClientRec* c = FindClient(client)) server = c->server;
  }
  return ClientSubscription::Subscribe(client, server, handle, signal, on);
}

// server counts servers in NextServer order, 0 being the first; beyond the last one the answer is
// false.
bool ZelDevMap::IsSubscribed(uint8_t server, QalSignalHandle handle, int signal) {
  const QalServer* s = QalServer::NextServer(nullptr);
  for (unsigned i = 0; s != nullptr && i < server; ++i) s = QalServer::NextServer(s);
  return s != nullptr && ClientSubscription::IsSubscribed(s, handle, signal);
}

// Server 0 is local: the handle stands as it is and its low five bits are the signal. Otherwise
// the slot is found whose record is on that hop and covers the handle, e.g. record 0x40 with 8
// signals and handle 0x45 give signal 5 and that slot's handle.
QalSignalHandle ZelDevMap::translate(uint8_t server, QalSignalHandle handle, int* signal) {
  if (server == 0) {
    if (signal != nullptr) *signal = handle & 31;
    return handle;
  }
  std::lock_guard<Mutex> g(TableLock());
  for (unsigned i = 0; i < Slots; ++i) {
    const auto* r = static_cast<const RemoteDev*>(remote(HandleOfSlot(i)));
    if (r == nullptr) continue;
    QalSignalHandle const h = r->Handle();
    if (h == 0 || r->Path()[0] != server) continue;
    int const d = static_cast<int>(handle) - static_cast<int>(h);
    if (d < 0 || d > r->Signals()) continue;
    if (signal != nullptr) *signal = d;
    return HandleOfSlot(i);
  }
  return 0;
}

// For every slot whose record's path starts with path, it frees the record and the slot, then
// every client's signal record under that slot handle. It counts devices and wanted signals.
void ZelDevMap::RemoteServerLost(const QalPath& path, unsigned* devices, unsigned* signals) {
  unsigned devs = 0, sigs = 0;
  {
    std::lock_guard<Mutex> g(TableLock());
    for (unsigned i = 0; i < Slots; ++i) {
      QalSignalHandle const h = HandleOfSlot(i);
      auto* r = static_cast<RemoteDev*>(remote(h));
      if (r == nullptr || !r->Path().StartsWith(path.Bytes())) continue;
      sigs += RemoteDev::Free(r);
      ++devs;
      free_remote(h);
      std::lock_guard<Mutex> ig(IndexLock());
      for (ClientRec* c = gClients; c != nullptr; c = c->next)
        if (SigRec* s = FindSig(*c, h)) FreeSig(*c, s);
    }
  }
  if (devices != nullptr) *devices = devs;
  if (signals != nullptr) *signals = sigs;
}

// A null function installs the failing default again.
void ZelDevMap::SetRemoteSubscribe(RemoteSubscribeFn fn) {
  gRemoteSubscribe.store(fn != nullptr ? fn : &NoRemoteSubscribe);
}
qal_err ZelDevMap::RemoteSubscribe(uint8_t server, QalSignalHandle handle, int signal, bool on) {
  return gRemoteSubscribe.load()(server, handle, signal, on);
}
