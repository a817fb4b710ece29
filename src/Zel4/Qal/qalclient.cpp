// QAL client calls, reply waiting and relaying of forwarded requests.
#include "Zel4/Qal/qalclient.h"

#include <mutex>

#include "OS/clock.h"
#include "OS/locks.h"
#include "OS/log.h"
#include "OS/semaphore.h"
#include "OS/threads.h"
#include "lib/core/sys/moduleinfo.h"

namespace {

// Texts returned as qal_err by the calls below. A null qal_err means success throughout this file,
// and callers test it against nullptr.
const char* const TxidFailed = "txid allocation failed";
const char* const Timeout = "response timeout";
const char* const Internal1 = "unexpected response (internal error #1)";
const char* const Internal2 = "unexpected response (internal error #2)";
const char* const Internal3 = "unexpected response (internal error #3)";
const char* const Unspecified = "unspecified error";
const char* const InvalidValue = "invalid reply value";
const char* const Excessive = "excessive reply data";

// Guards both pools (signals and relay records). Taken after the receiver
// mutex where both are held.
Mutex& PoolLock() {
  static Mutex* m = new Mutex();   // lives for the process
  return *m;
}

// gSignals is the free list of idle signals, linked through m_next. gRelays links every relay
// record ever made through m_poolNext, in use or not; a record with a null endpoint is free.
response_signal* gSignals = nullptr;   // under PoolLock
AsyncReceiver* gRelays = nullptr;      // under PoolLock
// Counts of objects made, reported by the diagnostics. Nothing here deletes a signal or a record,
// so the counts only grow.
uint32_t gSignalTotal = 0, gRelayTotal = 0;

// Reports 0 in use because the free list is not walked.
usage SignalUsage(const void*) {
  MutexLock lock(PoolLock());
  return usage{gSignalTotal, 0};
}

// No pool lock is taken here: Usage takes it itself.
usage RelayUsage(const void*) {
  uint32_t total = 0, inuse = 0;
  AsyncReceiver::Usage(total, inuse);
  return usage{total, inuse};
}

}  // namespace

// call_once installs the hooks and registers the two diagnostics once, even when several threads
// make their first call together.
void QalEndpointInitializeOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    QalCmd::SetResponseHook(&QalDataReceiver::HandleIncoming);
    QalCmd::SetForwardHook(&AsyncReceiver::Forward);
    static FreeListDiag signals("qal/cmd:sync-rsp", 12, &SignalUsage);
    static FreeListDiag relays("qal/cmd:async-rsp", 36, &RelayUsage);
  });
}

// The thresholds are strict. Priority 31 gives 200 ms, priority 30 gives 4000, priority 21 gives
// 4000, and priority 20 gives 16000.
uint32_t QalReplyTimeout(int priority) {
  if (priority > 30) return 200;
  if (priority > 20) return 4000;
  return 16000;
}

uint32_t QalReplyTimeout() { return QalReplyTimeout(linuxHlpTaskPri(linuxHlpTaskCurrent())); }

// ---------------------------------------------------------------- holders

qal_err response_holder::put_on_callstack(const QalData& message) {
  // A reply with the no-reply bit carries a status code in the byte after the header. A missing
  // byte reads as 255 and ends in "unspecified error".
  if ((message.Header() & QAL_HDR_NOREPLY) != 0) {
    uint32_t pos = 1;
    uint8_t code = 0;
    message.read(pos, "b", &code);   // 255 when missing
    switch (code) {
      case 0: return nullptr;
      case 1: return qal_err::False;
      case 2: return qal_err::CmdNotFound;
      case 3: return qal_err::ServerNotFound;
      case 4: return qal_err::TransmissionFailed;
      default: return Unspecified;
    }
  }
  // A number target takes precedence over a reply target. A header-only reply leaves *reply
  // untouched and still succeeds.
  if (number != nullptr) return decode_value(*number, message);
  if (reply != nullptr) {
    if (message.Length() > 1) *reply = QalData::DoLock(&message);
    return nullptr;
  }
  // The holder wants neither a number nor reply data, yet a value reply came.
  return Internal1;
}

qal_err response_holder::decode_value(QalNum& number, const QalData& message) {
  // A header-only reply succeeds and leaves number as it was. The value is read into a local n, so
  // number changes only when the whole reply decodes.
  if (message.Length() <= 1) return nullptr;
  uint32_t pos = 1;
  QalNum n;
  if (!message.read(pos, "n", &n) || n.IsNaN()) return InvalidValue;
  // Bytes left after the number make the reply invalid. For example, a number followed by one
  // extra byte gives "excessive reply data".
  if (pos < message.Length()) return Excessive;
  number = n;
  return nullptr;
}

// ---------------------------------------------------------------- signals

response_signal::response_signal() : m_sem(new Semaphore(0, 1)) {}

response_signal* response_signal::begin(response_holder& holder) {
  // No signal is made when no reply is wanted. Invoke then returns right after sending.
  if (!holder.WantsReply()) return nullptr;
  MutexLock lock(PoolLock());
  // The first free signal is reused; otherwise a new one is made and counted.
  response_signal* s = gSignals;
  if (s != nullptr) {
    gSignals = s->m_next;
  } else {
    s = new response_signal();
    ++gSignalTotal;
  }
  s->m_next = nullptr;
  s->m_holder = &holder;
  // Drains any count left from the signal's previous use, so the coming wait wakes only for this
  // holder's reply.
  while (s->m_sem->Wait(0L)) {
  }
  return s;
}

// Clearing m_holder before pooling means a later release_response on this signal stores nothing
// and wakes no one. Clearing ref makes a second terminate a no-op.
void response_signal::terminate(response_signal*& ref) {
  if (ref == nullptr) return;
  MutexLock lock(PoolLock());
  ref->m_holder = nullptr;
  ref->m_next = gSignals;
  gSignals = ref;
  ref = nullptr;
}

// A null reply, as from ConnectionLost, gives internal error #2. With a holder, that error is
// stored and the waiter is woken at once rather than waiting out its time-out.
qal_err response_signal::release_response(response_signal* signal, const QalData* reply) {
  response_holder* holder = signal != nullptr ? signal->m_holder : nullptr;
  qal_err err = Internal2;
  if (holder != nullptr && reply != nullptr) err = holder->put_on_callstack(*reply);
  if (holder != nullptr) {
    holder->result = err;
    signal->m_sem->Signal();
  }
  return err;
}

qal_err response_signal::wait_rsp(uint32_t timeoutMs) {
  if (!m_sem->Wait(static_cast<long>(timeoutMs))) {
    // A reply is given under the receiver mutex: under it, either it has
    // come meanwhile or the holder is let go and no late reply reaches it.
    MutexLock lock(QalDataReceiver::Lock());
    if (!m_sem->Wait(0L)) {
      m_holder = nullptr;
      return Timeout;
    }
  }
  // After a wake-up, release_response has already stored the outcome in holder->result.
  return m_holder != nullptr ? m_holder->result : qal_err(Internal3);
}

// ---------------------------------------------------------------- receivers

qal_err DataReceiver::SendRequest(const QalPath& path, QalData& request, bool wantReply) {
  // The default header asks for no reply. When a reply is wanted, the transaction id replaces it.
  uint8_t header = QAL_HDR_NOREPLY;
  {
    // Finding the server and subscribing happen under the receiver mutex, which is also held while
    // replies are given, so a reply cannot reach a half-set-up receiver.
    MutexLock lock(QalDataReceiver::Lock());
    m_server = QalServerConnection::FindExisting(path[0]);
    if (m_server == nullptr) return qal_err::ServerNotFound;
    if (wantReply) {
      unsigned const id = Subscribe(m_server, ReplyValue);
      // Subscribe gives 255 when it cannot allocate a transaction id.
      if (id == 255) return TxidFailed;
      header = static_cast<uint8_t>(id);
    }
  }
  // A second path element means more hops follow, so the path flag is added.
  if (path[1] != 0) header |= QAL_HDR_PATH;
  request.SetHeader(header);
  // Sending happens outside the receiver mutex. On failure the subscription is dropped, which
  // gives its transaction id back.
  if (!request.SendTo(*m_server)) {
    UnSubscribe();
    return qal_err::TransmissionFailed;
  }
  return nullptr;
}

SyncReceiver::SyncReceiver(response_holder& holder)
    : m_holder(holder), m_signal(response_signal::begin(holder)) {}

SyncReceiver::~SyncReceiver() {
  // Unsubscribing first stops replies reaching this receiver before its signal goes back to the
  // pool.
  UnSubscribe();
  response_signal::terminate(m_signal);
}

qal_err SyncReceiver::Invoke(const QalPath& path, QalData& request) {
  bool const want = m_holder.WantsReply();
  qal_err const err = SendRequest(path, request, want);
  if (err != nullptr || !want) return err;
  // WantsReply was true, so begin should have given a signal; this guards against a null one.
  if (m_signal == nullptr) return Internal3;
  return m_signal->wait_rsp(QalReplyTimeout());
}

void SyncReceiver::ReceiveData(const QalServerConnection& connection, const QalData& reply) {
  // An error stored on the holder reaches the waiter either way. Fatal ones are also logged
  // against the connection.
  qal_err const err = response_signal::release_response(m_signal, &reply);
  if (err.is_fatal())
    QalCmdRemote::LogExec(const_cast<QalServerConnection*>(&connection), Log::Debug, err.text());
}

void SyncReceiver::ConnectionLost(const QalServerConnection& connection) {
  QalCmdRemote::LogExec(const_cast<QalServerConnection*>(&connection), Log::Debug, "connection lost ..");
  // Passing no reply makes the waiter return internal error #2 at once.
  response_signal::release_response(m_signal, nullptr);
}

// ---------------------------------------------------------------- relay records

AsyncReceiver* AsyncReceiver::Allocate(QalDataSender& requester, uint8_t header) {
  // The expiry pass runs before the pool lock is taken. check_timeout takes the receiver mutex and
  // then the pool lock, so calling it with the pool lock held would reverse that order.
  monitor();
  MutexLock lock(PoolLock());
  AsyncReceiver* a = nullptr;
  // The first record without an endpoint is reused; otherwise a new one is put at the head of the
  // list.
  for (AsyncReceiver* r = gRelays; r != nullptr; r = r->m_poolNext)
    if (r->m_endpoint == nullptr) {
      a = r;
      break;
    }
  if (a == nullptr) {
    a = new AsyncReceiver();
    a->m_poolNext = gRelays;
    gRelays = a;
    ++gRelayTotal;
  }
  a->m_endpoint = &requester;
  a->m_header = header;
  // A provisional deadline. StartInvoke sets it again right before sending.
  a->m_deadline = linuxHlpClockMs() + RelayTimeoutMs;
  a->m_client = QalClientConnection::LookUp(requester);
  // The relayed request keeps its client until the reply has gone.
  if (a->m_client != nullptr) {
    a->m_client->IncrementRefCount(true);
    a->m_client->Keep(true);
  }
  return a;
}

void AsyncReceiver::Free() {
  // Same lock order as check_timeout: receiver mutex, then pool lock. UnSubscribe under the
  // receiver mutex keeps a reply from arriving while the record is being freed.
  MutexLock rlock(QalDataReceiver::Lock());
  UnSubscribe();
  MutexLock lock(PoolLock());
  if (m_client != nullptr) {
    // Releases what Allocate took, in reverse order.
    m_client->Keep(false);
    m_client->IncrementRefCount(false);
  }
  m_client = nullptr;
  // A null endpoint returns the record to the pool.
  m_endpoint = nullptr;
}

qal_err AsyncReceiver::StartInvoke(const QalPath& path, QalData& request) {
  // The requester's header byte decides whether a reply is expected: the no-reply bit clear means
  // it waits for one.
  bool const want = (m_header & QAL_HDR_NOREPLY) == 0;
  // The deadline is set before sending: the reply may come at once. It is
  // the longest reply time-out, whatever the forwarding thread's priority
  // (the IP task's would allow 200 ms): only replies that no caller can
  // still be waiting for expire.
  m_deadline = linuxHlpClockMs() + RelayTimeoutMs;
  qal_err const err = SendRequest(path, request, want);
  // A record whose request wants no reply is not needed once sent, so it is freed at once.
  if (err != nullptr || !want) Free();
  return err;
}

void AsyncReceiver::ReceiveData(const QalServerConnection&, const QalData& reply) {
  // Kept in a local because Free clears m_endpoint.
  QalDataSender* const ep = m_endpoint;
  bool sent = false;
  // Nothing is relayed to a client connection that has been removed.
  if (ep != nullptr && (m_client == nullptr || !m_client->Removed())) {
    // The relayed header is built from the reply's header and the requester's header byte. A large
    // buffer is asked for when the reply exceeds SmallSize.
    QalData* out = QalData::Create(QalCmdRemote::RelayHeader(reply.Header(), m_header),
                                   reply.Length() > QalData::SmallSize);
    // Only the payload is copied, because the reply's own header byte is replaced.
    if (reply.Length() > 1) out->put_bytes(reply.Buffer() + 1, reply.Length() - 1);
    sent = out->SendTo(*ep);
    QalData::Free(out);
  }
  if (!sent) QalCmdRemote::LogExec(ep, Log::Debug, "async response forwarding failed");
  // The record is freed whether or not relaying worked.
  Free();
}

void AsyncReceiver::ConnectionLost(const QalServerConnection&) {
  QalDataSender* const ep = m_endpoint;
  if (ep != nullptr) {
    // The requester is told only when its client connection is still present.
    bool const told = (m_client == nullptr || !m_client->Removed()) &&
                      QalCmdRemote::SendConnectionLost(*ep, m_header);
    QalCmdRemote::LogExec(ep, Log::Debug,
                          told ? "connection lost .. (async notified)" : "connection lost .. (async removed)");
  }
  Free();
}

void AsyncReceiver::check_timeout(uint32_t now) {
  MutexLock rlock(QalDataReceiver::Lock());
  MutexLock lock(PoolLock());
  for (AsyncReceiver* r = gRelays; r != nullptr; r = r->m_poolNext) {
    // The signed difference survives clock wrap. With deadline 0xFFFFFF00 and now 0x00000100, the
    // difference is 0x200, so the record expires. With now 0xFFFFFE00 it is -0x100, so the record
    // is kept. Free records are skipped.
    if (r->m_endpoint == nullptr || static_cast<int32_t>(now - r->m_deadline) <= 0) continue;
    r->m_endpoint->LogEvent(Log::Warning, "async timeout .. ");
    r->Free();
  }
}

void AsyncReceiver::monitor() { check_timeout(linuxHlpClockMs()); }

void AsyncReceiver::Usage(uint32_t& total, uint32_t& inuse) {
  // in use means records that have an endpoint.
  MutexLock lock(PoolLock());
  total = gRelayTotal;
  inuse = 0;
  for (AsyncReceiver* r = gRelays; r != nullptr; r = r->m_poolNext)
    if (r->m_endpoint != nullptr) ++inuse;
}

qal_err AsyncReceiver::Forward(QalDataSender& requester, uint8_t header, const QalPath& path,
                               QalData& view) {
  // Each forwarded request takes a new or reused record. StartInvoke frees it again when no reply
  // is awaited or sending fails.
  return Allocate(requester, header)->StartInvoke(path, view);
}

// ---------------------------------------------------------------- local calls

const QalName& LocalCallback::NetworkPort() const {
  // A function static, so the returned reference stays valid after the call.
  static const QalName local("local");
  return local;
}

bool LocalCallback::SendData(const QalData& reply) {
  // The outcome is stored in the holder, and Run prefers it over LocalExecute's return. false
  // tells the local executor the reply was not accepted.
  qal_err const err = m_holder.put_on_callstack(reply);
  m_holder.result = err;
  if (err == nullptr) return true;
  logMessage(Log::Debug, "qal/cmd", "%s", err.text());
  return false;
}

// ---------------------------------------------------------------- Execute

namespace {

// Run owns request and frees it on every path. An invalid request is never sent and gives "cmd
// transmission failed".
qal_err Run(const QalPath& path, qal_cmd cmd, response_holder& holder, QalData*& request) {
  qal_err err;
  if (!request->IsValid()) {
    err = qal_err::TransmissionFailed;
  } else if (path[0] == 0) {
    LocalCallback cb(holder);
    err = QalCmd::LocalExecute(cb, cmd, *request);
    // An error stored by the callback overrides LocalExecute's return.
    if (holder.result != nullptr) err = holder.result;
  } else {
    // rx is destroyed at the end of this block, unsubscribing and returning its signal, before the
    // request is freed.
    SyncReceiver rx(holder);
    err = rx.Invoke(path, *request);
    if (err.is_fatal()) QalCmdRemote::LogExec(rx.Server(), Log::Debug, err.text());
  }
  // Local failures are logged without a connection.
  if (path[0] == 0 && err.is_fatal()) QalCmdRemote::LogExec(nullptr, Log::Debug, err.text());
  QalData::Free(request);
  return err;
}

QalData* Begin(const QalPath& path, qal_cmd cmd, bool want) {
  QalEndpointInitializeOnce();
  // The no-reply header is set here when nothing is wanted. SendRequest overwrites it for remote
  // calls.
  QalData* req = QalData::Create(want ? 0 : QAL_HDR_NOREPLY);
  if (const uint8_t* rp = path.RemotePath()) req->put_string(reinterpret_cast<const char*>(rp));
  // A local call gets cmd directly through LocalExecute, so only remote requests carry it.
  if (path[0] != 0) req->put_cmd(cmd);
  return req;
}

}  // namespace

qal_err QalCmd::ExecuteV(const QalPath& path, qal_cmd cmd, QalData** reply, QalNum* number,
                         const char* format, va_list args) {
  response_holder holder;
  holder.reply = reply;
  holder.number = number;
  QalData* req = Begin(path, cmd, holder.WantsReply());
  // A null or empty format appends no arguments.
  if (format != nullptr && format[0] != 0) req->vappend(format, args);
  return Run(path, cmd, holder, req);
}

qal_err QalCmd::Execute(const QalPath& path, qal_cmd cmd, QalData** reply, QalNum* number,
                        const char* format, const QalArg* values) {
  response_holder holder;
  holder.reply = reply;
  holder.number = number;
  QalData* req = Begin(path, cmd, holder.WantsReply());
  if (format != nullptr && format[0] != 0) req->append_array(format, values);
  return Run(path, cmd, holder, req);
}

// The three variadic overloads differ only in where the outcome goes: reply data, a number, or
// nowhere. The nullptr_t overload sends without a reply and returns after sending.
qal_err QalCmd::Execute(const QalPath& path, qal_cmd cmd, QalData** reply, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  qal_err const err = ExecuteV(path, cmd, reply, nullptr, format, ap);
  va_end(ap);
  return err;
}

qal_err QalCmd::Execute(const QalPath& path, qal_cmd cmd, QalNum* number, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  qal_err const err = ExecuteV(path, cmd, nullptr, number, format, ap);
  va_end(ap);
  return err;
}

qal_err QalCmd::Execute(const QalPath& path, qal_cmd cmd, std::nullptr_t, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  qal_err const err = ExecuteV(path, cmd, nullptr, nullptr, format, ap);
  va_end(ap);
  return err;
}
