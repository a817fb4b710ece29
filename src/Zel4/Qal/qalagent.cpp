// Command 1: remote owners of this node's devices, the handler that asks
// them to apply values, and the owner side's sink.
#include "Zel4/Qal/qalagent.h"
#include "lib/core/lang/lang_str.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "OS/clock.h"
#include "OS/log.h"
#include "OS/semaphore.h"
#include "Zel4/Dev/zelelog.h"
#include "Zel4/Dev/zeloutput.h"
#include "Zel4/Qal/qalfamilies.h"
#include "Zel4/Qal/qalrecords.h"
#include "Zel4/Qal/qalsubcmd.h"
#include "lib/core/sys/moduleinfo.h"

namespace {

// Error texts handed back as qal_err; a refused request answers with one of these.
const char* const DeviceNotFound = "device not found";
const char* const InvalidRequest = "invalid request";
// Connection 1 ("Owner") taken by the caller.
constexpr int OwnerConn = static_cast<int>(ZelDevice::ConnOwnerReq) | 1;
// The peer connection number an owner record gives.
constexpr int AgentPeerConn = 2;


}  // namespace

// ---------------------------------------------------------------- records

struct AgentList {
  // The list mutex guards the links and each record's client, usage and cleaning fields; every
  // walk of the list below holds it.
  static Mutex& Lock() {
    static Mutex m;
    return m;
  }
  static std::atomic<QalAgentServerX*>& Head() {
    static std::atomic<QalAgentServerX*> head{nullptr};
    return head;
  }
  // Diagnostic counts for the free-list report: every record counts as allocated, and those bound
  // to a client count as in use.
  static usage Usage(const void*) {
    std::lock_guard<Mutex> g(Lock());
    usage u{0, 0};
    for (QalAgentServerX* r = Head().load(); r != nullptr; r = r->m_next) {
      ++u.allocated;
      if (r->m_client != nullptr) ++u.inuse;
    }
    return u;
  }
  // The caller holds the list mutex; this tells a record apart from any other device found at
  // connection 1.
  static bool Listed(const ZelDevice* dev) {
    for (QalAgentServerX* r = Head().load(); r != nullptr; r = r->m_next)
      if (r == dev) return true;
    return false;
  }
  // Frees every record of a client, giving up their references.
  static void UnbindAll(QalClientConnection* client) {
    // Records are counted under the mutex, and their references are given back after it is
    // released, one Release per record unbound, so no client call runs with the list locked.
    unsigned n = 0;
    {
      std::lock_guard<Mutex> g(Lock());
      for (QalAgentServerX* r = Head().load(); r != nullptr; r = r->m_next)
        if (r->m_client == client) {
          Unbind(r);
          ++n;
        }
    }
    for (unsigned i = 0; i < n; ++i) Release(client);
  }
  // Gives up what a record's binding kept of its client.
  static void Release(QalClientConnection* client) {
    // Undoes the Keep(true) and IncrementRefCount(true) that FindOrCreateX took when it bound a
    // record.
    client->Keep(false);
    client->IncrementRefCount(false);
  }
  // Unbinds a record (list mutex held); the caller drops the reference.
  static QalClientConnection* Unbind(QalAgentServerX* r) {
    // Clearing usage and cleaning leaves the record free for reuse by any client.
    QalClientConnection* c = r->m_client;
    r->m_client = nullptr;
    r->m_usage = 0;
    r->m_cleaning = false;
    return c;
  }
};

QalAgentServerX::QalAgentServerX(const char* name) : ZelDevice(0) {
  snprintf(m_name, sizeof m_name, "%s", name);
}

QalClientConnection* QalAgentServerX::Client() const {
  std::lock_guard<Mutex> g(AgentList::Lock());
  return m_client;
}

int QalAgentServerX::UsageCount() const {
  std::lock_guard<Mutex> g(AgentList::Lock());
  return m_usage;
}

// Mirrors the format "%s/%s .. %s" used in FindOrCreateX: port, one slash, address, the four
// characters " .. ", then the owner. A port of 5 characters, an address of 9 and an owner of 10
// give 5+1+9+4+10 = 29, within NameRoom.
size_t QalAgentServerX::NameLength(const QalClientConnection& client, const char* owner) {
  return strlen(client.NetworkPort().c_str()) + 1 + strlen(client.NetAddress().c_str()) + 4 +
         strlen(TextOr(owner));
}

QalAgentServerX* QalAgentServerX::FindOrCreateX(QalClientConnection* client, const char* owner) {
  // A removed client's late request would bind a record that its clean-up
  // (begun or done) never sees again.
  if (client == nullptr || client->Removed()) return nullptr;
  // Makes sure the handler exists before the first record is bound.
  QalAgentHandler::Instance();
  {
    std::lock_guard<Mutex> g(AgentList::Lock());
    // Fast path: a client already bound gets its record without escaping or length checks.
    for (QalAgentServerX* r = AgentList::Head().load(); r != nullptr; r = r->m_next)
      if (r->m_client == client) return r;
  }
  // The owner is the client's text: the record's name, which listings show,
  // holds it escaped.
  std::string const shownOwner = escaped_str(owner);
  // The length is checked on the escaped owner, the text the name will actually hold.
  if (NameLength(*client, shownOwner.c_str()) > NameRoom) return nullptr;
  QalAgentServerX* made = nullptr;
  std::lock_guard<Mutex> g(AgentList::Lock());
  QalAgentServerX* r = nullptr;
  // Second pass under the mutex. A record bound to this client in the meantime wins; otherwise the
  // first free record met is taken, which in the newest-first list is the newest free one.
  for (QalAgentServerX* p = AgentList::Head().load(); p != nullptr; p = p->m_next) {
    if (p->m_client == client) return p;   // bound meanwhile
    if (r == nullptr && p->m_client == nullptr) r = p;
  }
  // The binding keeps the client: it gives way to a new client only
  // beyond the places kept for such clients; one already put out gets no
  // record.
  if (!client->Keep(true)) return nullptr;
  char name[NameRoom + 1];
  snprintf(name, sizeof name, "%s/%s .. %s", client->NetworkPort().c_str(), client->NetAddress().c_str(),
           shownOwner.c_str());
  // With no free record a new one is made; it is linked into the list only after its client and
  // counters are set, below.
  if (r == nullptr) {
    // Constructed with the first new record; it reports through AgentList::Usage.
    static FreeListDiag diag("qal/zel:agentX", 96, &AgentList::Usage);
    made = ZelDevice::Make<QalAgentServerX>(name);
    r = made;
  } else {
    // A reused record is published: the event log may be reading its name.
    ZelDevice::Rename(r->m_name, sizeof r->m_name, name);
  }
  // The binding now holds one Keep and one reference on the client; Release gives both back.
  r->m_client = client;
  r->m_usage = 0;
  r->m_cleaning = false;
  client->IncrementRefCount(true);
  if (made != nullptr) {
    made->m_next = AgentList::Head().load();
    AgentList::Head().store(made);
  }
  return r;
}

bool QalAgentServerX::Admits(const QalClientConnection* client) const {
  std::lock_guard<Mutex> g(AgentList::Lock());
  // A null client is never admitted, even by a free record whose client is null.
  return client != nullptr && client == m_client;
}

bool QalAgentServerX::MayAct(const QalClientConnection* client, ZelDevice* device) {
  QalAgentServerX* agent = OwnerOf(device);
  return agent == nullptr || agent->Admits(client);
}

bool QalAgentServerX::AccessTest(ZelDevice* requester, double value, uint32_t& time) {
  // Current() is null when the write does not come in the name of a remote client, so such a write
  // passes; the record's own client passes too; anything else falls to ZelDevice's own test.
  const QalRequester* asking = QalRequester::Current();
  if (asking == nullptr || Admits(asking->Client())) return true;
  return ZelDevice::AccessTest(requester, value, time);
}

QalAgentServerX* QalAgentServerX::OwnerOf(ZelDevice* device) {
  if (device == nullptr) return nullptr;
  // Connection 1 may hold any device; only a pointer found in the record list is cast to a record.
  ZelDevice* owner = device->GetConnection(1, nullptr, nullptr);
  if (owner == nullptr) return nullptr;
  std::lock_guard<Mutex> g(AgentList::Lock());
  return AgentList::Listed(owner) ? static_cast<QalAgentServerX*>(owner) : nullptr;
}

bool QalAgentServerX::TakeOwnerShip(QalAgentServerX* agent, ZelDevice* device) {
  if (agent == nullptr || device == nullptr) return false;
  // Already the owner: true, without touching the usage count.
  if (OwnerOf(device) == agent) return true;
  bool const ok = device->SetConnection(OwnerConn, agent, AgentPeerConn);
  QalClientConnection* drop = nullptr;
  {
    std::lock_guard<Mutex> g(AgentList::Lock());
    if (ok)
      ++agent->m_usage;
    else if (agent->m_usage > 0)
      --agent->m_usage;
    // Example: a fresh record (usage 0) whose first SetConnection fails stays at 0 and is unbound
    // here, giving its client's Keep and reference back. While a clean-up runs, the record stays
    // bound.
    if (agent->m_usage == 0 && !agent->m_cleaning) drop = AgentList::Unbind(agent);
  }
  if (drop != nullptr) AgentList::Release(drop);
  return ok;
}

bool QalAgentServerX::FreeOwnerShip(QalClientConnection* client, ZelDevice* device, bool forced) {
  QalAgentServerX* agent = OwnerOf(device);
  if (agent == nullptr || client == nullptr || agent->Client() != client) return false;
  // A forced release writes 0.0 before the connection is cut, and reports true whatever
  // SetConnection returns.
  if (forced) device->DirectWrite(0.0);
  bool const ok = device->SetConnection(OwnerConn, agent, 0);
  QalClientConnection* drop = nullptr;
  {
    std::lock_guard<Mutex> g(AgentList::Lock());
    if (agent->m_usage > 0) --agent->m_usage;
    // The client check skips the unbind when the record was rebound to another client meanwhile.
    // During a clean-up the record is not unbound here; UnbindAll does it at the end.
    if (agent->m_usage == 0 && !agent->m_cleaning && agent->m_client == client) drop = AgentList::Unbind(agent);
  }
  if (drop != nullptr) AgentList::Release(drop);
  return forced ? true : ok;
}

// ---------------------------------------------------------------- lost clients

// A lost client's clean-up, one step at a time (state: phase 0 before the
// first step, 1 while the registry is walked; cursor the handle of the
// device last looked at; count the ownerships released).
bool QalAgentServerX::CleanupLost(QalClientConnection& client, QalClientConnection::LostState& state) {
  // Phase 0 marks every record of the client as cleaning, so the forced releases of the walk never
  // unbind them one by one. If every record is already marked, this run ends at once.
  if (state.phase == 0) {
    bool start = false;
    {
      std::lock_guard<Mutex> g(AgentList::Lock());
      for (QalAgentServerX* r = AgentList::Head().load(); r != nullptr; r = r->m_next)
        if (r->m_client == &client && !r->m_cleaning) {
          r->m_cleaning = true;
          start = true;
        }
    }
    if (!start) return true;   // it owns nothing
    char text[64];
    snprintf(text, sizeof text, "qal-agent: client '%s/%s' lost", client.NetworkPort().c_str(),
             client.NetAddress().c_str());
    ZelElog::Send(ZelElog::Error, ZelElog::NodeState, "s", text);
    state.phase = 1;
    // false asks for another step; true means the clean-up is over.
    return false;
  }
  // The walk resumes after the device last looked at, found again by its handle. Each step frees
  // at most one device, and only releases that returned true are counted.
  ZelDevice* prev = state.cursor != 0 ? ZelDevice::FromHandle(state.cursor) : nullptr;
  ZelDevice* dev = ZelDevice::FindNext(prev);
  if (dev != nullptr) {
    if (FreeOwnerShip(&client, dev, true)) ++state.count;
    state.cursor = dev->Handle();
    return false;
  }
  // The end: the client's records are free again.
  AgentList::UnbindAll(&client);
  client.LogEvent(Log::Debug, "qal-agents cleanedup, %d ownerships released", static_cast<int>(state.count));
  return true;
}

// ---------------------------------------------------------------- handler

namespace {

// Shared state of the single outstanding sink request: request serialises senders, state guards
// the fields below, and signal wakes the waiting sender.
struct Ack {
  Mutex request;              // one sink request at a time
  Mutex state;                // what is awaited and what came
  Semaphore signal{0, 1};
  const QalClientConnection* owner = nullptr;   // the request went to; null: none waits
  int32_t id = -1;            // of the waiting request
  int32_t result = -1;
  bool answered = false;
  // counter is 8 bits, so ids run 1 to 255, then 0, and repeat.
  uint8_t counter = 0;        // under request
};

Ack& TheAck() {
  static Ack a;
  return a;
}

// The sender used by SendSinkMulticast; SetTelegramSender swaps it.
std::atomic<QalAgentHandler::TelegramSender> gSender{&ZelMcast::MakeByCallback};

struct SinkRequest {
  unsigned kind;
  int32_t id;
  double value;
  uint16_t time;
  QalSignalHandle handle;
};

// Callback for the telegram sender: appends one agent sink record and reports whether the telegram
// is still valid.
bool AppendSinkRequest(QalData& telegram, void* arg) {
  const auto* r = static_cast<const SinkRequest*>(arg);
  telegram.append(QalRecord::AgentSink, r->kind, r->id, r->value, static_cast<unsigned>(r->time),
                  static_cast<unsigned>(r->handle));
  return telegram.IsValid();
}

}  // namespace

void QalAgentHandler::SetTelegramSender(TelegramSender sender) {
  gSender.store(sender != nullptr ? sender : &ZelMcast::MakeByCallback);
}

QalAgentHandler& QalAgentHandler::Instance() {
  static QalAgentHandler* h = [] {
    TheAck();
    return new QalAgentHandler();   // lives until the process ends
  }();
  return *h;
}

int QalAgentHandler::ApplyValue(ZelDevice* device, double value, long time) {
  // Kind 0 asks the owner to apply a value, kind 1 a paint state.
  return SendSinkMulticast(0, device, value, time);
}

int QalAgentHandler::ApplyPaint(ZelDevice* device, double value, long time) {
  return SendSinkMulticast(1, device, value, time);
}

namespace {

// Ends the wait of the request: its answer, 1 or 0, and nothing awaited.
int EndWait(Ack& a) {
  // Returns 1 only for an answer of 1; a timeout, a failed send or any other result gives 0.
  // Clearing owner makes set_acknowledge refuse any later answer.
  std::lock_guard<Mutex> g(a.state);
  int const done = a.answered && a.result == 1 ? 1 : 0;
  a.owner = nullptr;
  a.answered = false;
  return done;
}

}  // namespace

int QalAgentHandler::SendSinkMulticast(int kind, ZelDevice* device, double value, long time) {
  QalAgentServerX* agent = QalAgentServerX::OwnerOf(device);
  QalClientConnection* owner = agent != nullptr ? agent->Client() : nullptr;
  if (owner == nullptr) return -1;
  // A device without an agent handle gets one through find_or_create.
  QalSignalHandle handle = ZelDevMap::AgentDeviceToHandle(device);
  if (handle == 0) handle = ZelDevMap::find_or_create(device);
  Ack& a = TheAck();
  std::lock_guard<Mutex> g(a.request);
  // The id is taken under the request mutex, so two waits never share it.
  int32_t const id = ++a.counter;
  // A late acknowledgement of an earlier request is dropped.
  while (a.signal.Wait(0L)) {
  }
  {
    std::lock_guard<Mutex> s(a.state);
    a.owner = owner;
    a.id = id;
    a.result = -1;
    a.answered = false;
  }
  SinkRequest r{static_cast<unsigned>(kind), id, value,
                CompactGlobalTime::FromLocal(static_cast<uint32_t>(time)).Raw(), handle};
  if (!gSender.load()(ZelMcast::MiscAgentSink, &AppendSinkRequest, &r)) {
    EndWait(a);
    return 0;
  }
  // The deadline is kept in unsigned milliseconds and the time left as a signed difference, so a
  // clock wrap still gives, for example, 300 when 200 of the 500 ms have passed.
  uint32_t const end = linuxHlpClockMs() + static_cast<uint32_t>(AckWaitMs);
  for (;;) {
    int32_t const left = static_cast<int32_t>(end - linuxHlpClockMs());
    // A wake with answered still false loops and waits only for what is left of the 500 ms.
    if (left <= 0 || !a.signal.Wait(static_cast<long>(left))) return EndWait(a);
    {
      std::lock_guard<Mutex> s(a.state);
      if (a.answered) break;
    }
  }
  return EndWait(a);
}

bool QalAgentHandler::set_acknowledge(const QalClientConnection* client, int32_t id, int32_t result) {
  Ack& a = TheAck();
  {
    std::lock_guard<Mutex> s(a.state);
    // A duplicate, a stale id, an answer from another client, or one with nobody waiting changes
    // nothing.
    if (a.owner == nullptr || client != a.owner || id != a.id || a.answered) return false;
    a.result = result;
    a.answered = true;
  }
  // Signalled after the state mutex is released; if the sender has already given up, the pending
  // signal is drained by the next request.
  a.signal.Signal();
  return true;
}

// ---------------------------------------------------------------- sink

namespace {
// Null until Install; without a finder no proxy is found and requests go unanswered.
std::atomic<QalAgentHandlerSink::ProxyFinder> gProxyFinder{nullptr};
}  // namespace

void QalAgentHandlerSink::Install(ProxyFinder finder) {
  // The finder is replaced on every call, while the sink is made and joined only on the first.
  gProxyFinder.store(finder);
  static QalAgentHandlerSink* sink = [] {
    auto* s = new QalAgentHandlerSink();   // lives until the process ends
    s->JoinSinks();
    return s;
  }();
  (void)sink;
}

void QalAgentHandlerSink::OnMiscMcastReceive(const QalPath& path, unsigned code, const QalData& telegram,
                                             unsigned position) {
  if (code != ZelMcast::MiscAgentSink) return;
  // path[0] is the server connection the telegram came through; the acknowledgement goes back over
  // it.
  HandleDevHandleMcast(path[0], telegram, position);
}

void QalAgentHandlerSink::HandleDevHandleMcast(uint8_t server, const QalData& telegram, unsigned position) {
  uint32_t pos = position;
  uint8_t kind = 0;
  int32_t id = 0;
  double value = 0;
  uint16_t time = 0;
  QalSignalHandle handle = QalNoHandle;
  // A telegram that does not read, or has no handle, is dropped without acknowledgement, so the
  // sender times out with 0.
  if (!telegram.read(pos, QalRecord::AgentSink, &kind, &id, &value, &time, &handle) || handle == QalNoHandle)
    return;
  ProxyFinder const find = gProxyFinder.load();
  ZelDevice* dev = find != nullptr ? find(server, handle) : nullptr;
  if (dev == nullptr) return;
  // The compact time becomes the local due time passed to the handler with the value.
  long const local = static_cast<long>(CompactGlobalTime(time).DueLocal());
  bool done = false;
  if (kind == 0) {
    done = DeviceHandler::SetValue(dev, value, local);
  } else if (kind == 1) {
    done = DeviceHandler::SetPaint(dev, value, local);
  } else {
    // An unknown kind is logged and, unlike a failed apply, not acknowledged.
    Log::Msg(Log::Warning, "qal-agent", "handler_sink unrecognized message %d", static_cast<int>(kind));
    return;
  }
  // The owner answers 1 when the proxy took the value or paint, else 0.
  QalZelAgCmd::AgentSinkAck(server, id, done ? 1 : 0);
}

// ---------------------------------------------------------------- command 1

namespace {

bool ReadHandle(const QalData& rq, uint32_t& pos, QalSignalHandle& handle) { return rq.read(pos, "w", &handle); }

// A trailing owner name takes ownership; no name releases it without forcing. The reply is the
// device status on success, else -1.
qal_err Owner(QalSubCall& c) {
  uint32_t pos = c.pos;
  QalSignalHandle handle = 0;
  if (!ReadHandle(c.request, pos, handle)) return InvalidRequest;
  QalClientConnection* client = QalClientConnection::LookUp(c.sender);
  // Only a known client connection may own; an unknown sender is answered as device not found.
  if (client == nullptr) return DeviceNotFound;
  ZelDevice* dev = ZelDevMap::find_existing(handle);
  // A handle not in the device map is tried as an agent device handle.
  if (dev == nullptr) dev = ZelDevMap::AgentDeviceFromHandle(handle);
  if (dev == nullptr) return DeviceNotFound;
  bool ok = false;
  if (pos < c.request.Length()) {
    const char* owner = nullptr;
    if (!c.request.read(pos, "s", &owner)) return InvalidRequest;
    // The record holds 47 characters: a longer name is refused, never cut.
    if (QalAgentServerX::NameLength(*client, owner) > QalAgentServerX::NameRoom) return DeviceNotFound;
    QalAgentServerX* agent = QalAgentServerX::FindOrCreateX(client, owner);
    if (agent == nullptr) return DeviceNotFound;
    ok = QalAgentServerX::TakeOwnerShip(agent, dev);
  } else {
    ok = QalAgentServerX::FreeOwnerShip(client, dev, false);
  }
  c.reply->append("i", ok ? static_cast<int32_t>(dev->Status()) : -1);
  return nullptr;
}

// True when the client asking may act on the device (QalAgentServerX::
// MayAct).
bool MayAct(QalSubCall& c, ZelDevice* dev) {
  return QalAgentServerX::MayAct(QalClientConnection::LookUp(c.sender), dev);
}

qal_err Write(QalSubCall& c) {
  const QalData& rq = c.request;
  uint32_t pos = c.pos;
  QalSignalHandle handle = 0;
  if (!ReadHandle(rq, pos, handle)) return InvalidRequest;
  ZelDevice* dev = ZelDevMap::find_existing(handle);
  if (dev == nullptr) return DeviceNotFound;
  double value = 0;
  if (!QalReadValue(rq, pos, value)) return InvalidRequest;
  // With nothing after the value the write is direct; a trailing word is a compact time, converted
  // to the local due time.
  bool const direct = pos >= rq.Length();
  uint32_t time = 0;
  if (!direct) {
    uint16_t word = 0;
    if (!rq.read(pos, "w", &word)) return InvalidRequest;
    time = CompactGlobalTime(word).DueLocal();
  }
  // An output takes the set point through the checks of every set-point
  // write, the owner's access test among them, in the name of the client.
  QalRequester const as(c.sender);
  // A write that did not land (a device without a set point, or one that
  // refused the value) answers false, whatever else it says on the note.
  ZelClampNote const note(dev);
  bool done = true;
  // Outputs check ownership inside CheckedWrite through the access test; other devices are checked
  // here by MayAct.
  if (auto* out = dynamic_cast<ZelInOutDevice*>(dev)) {
    done = out->CheckedWrite(value, time, direct);
  } else {
    // Other devices have no blocking flags; their owner is asked here.
    if (!MayAct(c, dev)) return qal_err::False;
    done = direct ? dev->DirectSet(value) : dev->TrigWrite(value, time);
  }
  return qal_err(done && note.Refusal() == nullptr);
}

qal_err Negotiate(QalSubCall& c) {
  const QalData& rq = c.request;
  uint32_t pos = c.pos;
  QalSignalHandle handle = 0;
  if (!ReadHandle(rq, pos, handle)) return InvalidRequest;
  const char* text = nullptr;
  uint8_t code = 0;
  // Both fields are read before the checks, so a missing text or device is answered as device not
  // found before a short request is called invalid.
  bool const whole = rq.read(pos, "sb", &text, &code);
  ZelDevice* dev = ZelDevMap::find_existing(handle);
  if (text == nullptr || dev == nullptr) return DeviceNotFound;
  if (!whole) return InvalidRequest;
  if (!MayAct(c, dev)) return qal_err::False;
  c.reply->append("i", static_cast<int32_t>(dev->Negotiate(code, text)));
  return nullptr;
}

qal_err Notify(QalSubCall& c) {
  const QalData& rq = c.request;
  uint32_t pos = c.pos;
  QalSignalHandle handle = 0;
  if (!ReadHandle(rq, pos, handle)) return InvalidRequest;
  ZelDevice* dev = ZelDevMap::find_existing(handle);
  if (dev == nullptr) return DeviceNotFound;
  uint8_t code = 0;
  if (!rq.read(pos, "b", &code)) return InvalidRequest;
  if (!MayAct(c, dev)) return qal_err::False;
  // Bit 7 carries on or off and the low 7 bits the code: 0x85 is on with code 5.
  dev->Notify((code & 0x80) != 0, code & 0x7F);
  return nullptr;
}

qal_err SinkAck(QalSubCall& c) {
  const QalData& rq = c.request;
  uint32_t pos = c.pos;
  // An acknowledgement cut short acknowledges nothing: it is refused as
  // one for another request is.
  int32_t id = 0, result = 0;
  if (!rq.read(pos, "ii", &id, &result)) return qal_err::False;
  if (!QalAgentHandler::set_acknowledge(QalClientConnection::LookUp(c.sender), id, result)) return qal_err::False;
  return nullptr;
}

// The Values entries append an integer to the reply; the Status entries answer by their qal_err
// alone.
constexpr QalSubCmd AgTable[] = {
    {QalZelAgSub::Owner, QalReply::Values, &Owner},
    {QalZelAgSub::Write, QalReply::Status, &Write},
    {QalZelAgSub::Negotiate, QalReply::Values, &Negotiate},
    {QalZelAgSub::Notify, QalReply::Status, &Notify},
    {QalZelAgSub::SinkAck, QalReply::Status, &SinkAck},
};

using AgCmd = QalCmdBaseT<QalFamily::ZelAgCmd>;

}  // namespace

qal_err QalZelAgCmd::ExecuteRequest(QalDataSender& sender, const QalData& request) {
  return QalSubDispatch(AgTable, sender, request);
}

bool QalZelAgCmd::Install() {
  // The lost-client handler is subscribed only once, however often Install runs.
  static bool const subscribed = [] {
    QalClientConnection::OnLost(&QalAgentServerX::CleanupLost);
    return true;
  }();
  (void)subscribed;
  return AgCmd::Install(&QalZelAgCmd::ExecuteRequest, 1);
}

int32_t QalZelAgCmd::AgentSetOwner(const DevCreatData& record, const char* name) {
  // Proxy handle 0 sends nothing; a reply that is not an integer also gives -1.
  if (record.proxy == 0) return -1;
  QalNum n = name != nullptr
                 ? AgCmd::ExecuteNum(record.path, "bws", QalZelAgSub::Owner, static_cast<unsigned>(record.proxy), name)
                 : AgCmd::ExecuteNum(record.path, "bw", QalZelAgSub::Owner, static_cast<unsigned>(record.proxy));
  return n.kind() == QalNum::Integer ? n.as_int() : -1;
}

bool QalZelAgCmd::AgentWrite(const DevCreatData& record, double value, const CompactGlobalTime* time,
                             bool noReply) {
  if (record.handle == 0) return false;
  QalNum n;
  QalNum* want = noReply ? nullptr : &n;
  qal_err const err =
      time != nullptr
          ? AgCmd::Execute(record.path, want, "bwrw", QalZelAgSub::Write, static_cast<unsigned>(record.handle), value,
                           static_cast<unsigned>(time->Raw()))
          : AgCmd::Execute(record.path, want, "bwr", QalZelAgSub::Write, static_cast<unsigned>(record.handle), value);
  return err == nullptr;
}

int32_t QalZelAgCmd::AgentNegotiate(const DevCreatData& record, int code, const char* text) {
  if (record.handle == 0) return -1;
  // A null text goes through TextOr; the code is cut to its low 8 bits.
  QalNum n = AgCmd::ExecuteNum(record.path, "bwsb", QalZelAgSub::Negotiate, static_cast<unsigned>(record.handle),
                               TextOr(text), static_cast<unsigned>(code & 0xFF));
  return n.kind() == QalNum::Integer ? n.as_int() : -1;
}

qal_err QalZelAgCmd::AgentNotify(const DevCreatData& record, bool on, int code) {
  if (record.handle == 0) return "invalid handle";
  QalNum n;
  return AgCmd::Execute(record.path, &n, "bwb", QalZelAgSub::Notify, static_cast<unsigned>(record.handle),
                        static_cast<unsigned>((code & 0x7F) | (on ? 0x80 : 0)));
}

qal_err QalZelAgCmd::AgentSinkAck(uint8_t server, int32_t id, int32_t result) {
  // The path is the single hop of the server connection the request came from.
  uint8_t const hop[2] = {server, 0};
  QalNum n;
  return AgCmd::Execute(QalPath(hop, 0), &n, "bii", QalZelAgSub::SinkAck, id, result);
}
