/*
 * Multicasts this node's text-log records, event-log events and server-connection changes, and
 * takes in those that other nodes multicast. The LogMcast sink made by Initialize turns each
 * record into a Message. Publish builds a kind-2 telegram from it, sends it through the send hook
 * and passes the Message to the local hook. Received kind-1 and kind-2 telegrams are locked by
 * MapMcastReceive and handed to a delegate worker (ForwardData), which forwards and decodes them.
 * Local delivery walks one linked list of QalLogMcastReceiver objects under ReceiversMx, and a
 * receiver that joins installs McastForwarder::LogReceive as the local hook.
 */
#include "Zel4/Qal/qallogmcast.h"
#include "lib/core/lang/lang_str.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "OS/elog.h"
#include "OS/log.h"
#include "OS/clock.h"
#include "OS/rtc.h"
#include "Zel4/Qal/qalcmd.h"
#include "Zel4/Qal/qalendpoint.h"
#include "Zel4/Qal/qalrecords.h"
#include "OS/locks.h"

namespace {

// The hooks are atomics so that posting and delivering threads can read them while start-up sets
// them; a null hook skips that stage.
std::atomic<QalLogMcast::SendHook> sendHook{nullptr};
std::atomic<QalLogMcast::ForwardHook> forwardHook{nullptr};
std::atomic<QalLogMcast::LocalHook> localHook{nullptr};

// Made on the heap and never destroyed, so the mutex stays usable by any thread still delivering
// while statics are torn down.
Mutex& ReceiversMx() {
  static Mutex* m = new Mutex;
  return *m;
}
// Head of the list linked through each receiver's next, newest first; read and changed only under
// ReceiversMx.
QalLogMcastReceiver* receivers = nullptr;


// The real-time clock, as the text log stamps its records.
void Now(uint32_t& sec, uint32_t& nsec) {
  // Events carry no time of their own, so Notify stamps them here; text records keep the time the
  // text log gives.
  timespec ts = RealTimeClock::TsFromLocal(linuxHlpClockMs());
  sec = static_cast<uint32_t>(ts.tv_sec);
  nsec = static_cast<uint32_t>(ts.tv_nsec);
}

// The sink: every text-log record and event-log event of this node.
class LogMcast : public Log, public ElogSubscriber {
 public:
  LogMcast() : Log(Log::Deferred{}) { Attach(); }

  void Show(timespec const& time, Severity severity, char const* source, char const* text) override {
    QalLogMcast::Message m;
    m.event = false;
    m.sec = static_cast<uint32_t>(time.tv_sec);
    m.nsec = static_cast<uint32_t>(time.tv_nsec);
    m.severity = severity;
    // A record's text may quote what came from outside (a peer's request,
    // a file's name): it leaves the node escaped. A text its writer escaped
    // already passes unchanged.
    escape_text(m.source, sizeof m.source, source);
    escape_text(m.text, sizeof m.text, text);
    QalLogMcast::Publish(m);
  }

  void Notify(uint32_t, int module, int type, int code, int count, TagVaList* args) override {
    QalLogMcast::Message m;
    m.event = true;
    Now(m.sec, m.nsec);
    // Modules outside a byte keep 255: not sent (see Publish).
    m.module = static_cast<uint8_t>(module >= 0 && module < 256 ? module : 255);
    m.type = type;
    m.code = code;
    // The argument count is clamped to 0..kMaxArgs: a count of 7 keeps the first 5 arguments, and
    // -1 keeps none.
    m.count = count < 0 ? 0 : (static_cast<unsigned>(count) > QalLogMcast::kMaxArgs ? QalLogMcast::kMaxArgs : static_cast<unsigned>(count));
    for (unsigned i = 0; i < m.count; ++i) {
      QalLogMcast::Message::Arg& a = m.args[i];
      a.tag = args[i].tag;
      // 'd' and 'i' both land in a.i; a tag of any other letter keeps only the tag, and Build then
      // sends that letter with no value.
      if (a.tag == 'f') a.f = args[i].value.f;
      else if (a.tag == 'd' || a.tag == 'i') a.i = args[i].value.d;
      else if (a.tag == 's') CopyText(a.s, sizeof a.s, args[i].value.s);
    }
    QalLogMcast::Publish(m);
  }
};

// Hands a telegram to every server but those of port.
void SendOnServers(const QalData& telegram, const char* port) { QalEndpoint::Multicast(telegram, port); }

void ForwardOnServers(uint8_t hop, const QalData& telegram, const char* port) {
  QalEndpoint::MulticastForward(hop, telegram, port);
}

// A received telegram on its way to a delegate worker.
struct Received {
  QalData* telegram;
  uint8_t connection;
  char port[16];
};

// The worker gets a copy of the Received; the telegram locked in ReceiveData is freed here once,
// whichever kind it was.
void ForwardData(void* p) {
  Received r;
  memcpy(&r, p, sizeof r);
  uint8_t kind = r.telegram->Header();
  if (kind == QalLogMcast::kKindEndpointEvent) {
    McastForwarder::ReceiveEventTelegram(*r.telegram, r.connection, r.port);
  } else if (kind == QalLogMcast::kKindLog) {
    QalLogMcast::ReceiveMcast(*r.telegram, r.connection, r.port);
  }
  QalData::Free(r.telegram);
}

// Takes the log and endpoint-event multicasts of every server connection
// and this node's own connection events.
class MapMcastReceive : public QalDataReceiver {
 public:
  MapMcastReceive() {
    Subscribe(nullptr, 255);
    QalEndpoint::EventSubscribe(LocalEventCallback);
  }

  void ReceiveData(const QalServerConnection& connection, const QalData& message) override {
    uint8_t kind = message.Header();
    // Other kinds return before anything is locked.
    if (kind != QalLogMcast::kKindEndpointEvent && kind != QalLogMcast::kKindLog) return;
    Received r{};
    // The delegate worker runs after this call returns, so the telegram is locked to outlive it;
    // null drops the telegram.
    r.telegram = QalData::DoLock(&message);
    if (!r.telegram) return;
    r.connection = connection.Index();
    CopyText(r.port, sizeof r.port, connection.NetworkPort().c_str());
    // If the delegate does not take the work, ForwardData will never free the telegram, so the
    // lock is released here.
    if (!QalDelegate(ForwardData, &r, sizeof r, kind == QalLogMcast::kKindEndpointEvent)) QalData::Free(r.telegram);
  }
  void ConnectionLost(const QalServerConnection&) override {}

  // This node's server connections going on- and offline.
  static void LocalEventCallback(QalEndpoint& endpoint, ep_event e) {
    auto* connection = dynamic_cast<QalServerConnection*>(&endpoint);
    if (!connection) return;
    // A one-hop path made of this connection's index, followed by the 0 that ends the hop bytes.
    uint8_t hop[2] = {connection->Index(), 0};
    McastForwarder::EventReceive(QalPath(hop, 0), e, connection->NetworkPort().c_str());
  }
};

void EnsureMapReceive() {
  static MapMcastReceive* map = new MapMcastReceive;   // lives until the process ends
  (void)map;
}

}  // namespace

void QalLogMcast::SetSendHook(SendHook hook) { sendHook.store(hook); }
void QalLogMcast::SetForwardHook(ForwardHook hook) { forwardHook.store(hook); }
void QalLogMcast::SetLocalHook(LocalHook hook) { localHook.store(hook); }
QalLogMcast::SendHook QalLogMcast::GetSendHook() { return sendHook.load(); }

// The lambda runs once; the hooks are set before the sink exists, so the sink's first record can
// already be sent.
void QalLogMcast::Initialize() {
  static LogMcast* sink = [] {
    SetSendHook(SendOnServers);
    SetForwardHook(ForwardOnServers);
    return new LogMcast;   // lives until the process ends
  }();
  (void)sink;
}

QalData* QalLogMcast::Build(const Message& m) {
  QalData* t = QalData::Create(kKindLog);
  // An empty path marks this node as the origin; each forwarding node puts its receiving
  // connection's index in front.
  t->put_string("");   // this node's own path: no hops
  if (!m.event) {
    // The top bit tells the two forms apart: a text line carries severity | 0x80 (severity 3 gives
    // 0x83), while an event carries a module below 0x80.
    t->put_byte(static_cast<uint8_t>((m.severity & 0x7F) | 0x80));
    t->append(QalRecord::LogText, m.sec, m.nsec, m.source, m.text);
    return t;
  }
  t->put_byte(static_cast<uint8_t>(m.module & 0x7F));
  t->append(QalRecord::LogEventHead, m.sec, m.nsec, m.type, m.code);
  // On the wire, real values go under the letter 'd' and integers under 'i'; Decode maps them back
  // to the tags 'f' and 'd'.
  for (unsigned i = 0; i < m.count && i < kMaxArgs; ++i) {
    const Message::Arg& a = m.args[i];
    switch (a.tag) {
      case 'f': t->put_byte('d'); t->put_double(a.f); break;
      case 'd':
      case 'i': t->put_byte('i'); t->put_int(a.i); break;
      case 's': t->put_byte('s'); t->put_string(a.s); break;
      default: t->put_byte(static_cast<uint8_t>(a.tag)); break;
    }
  }
  return t;
}

void QalLogMcast::Publish(const Message& m) {
  // A module number of 128 or more would read as a text line on the wire:
  // such an event stays on this node.
  bool const fits = !m.event || m.module < 0x80;
  SendHook send = sendHook.load();
  if (send != nullptr && fits) {
    QalData* t = Build(m);
    // An empty port sends on all networks.
    send(*t, "");
    QalData::Free(t);
  }
  // Local delivery happens even when nothing was sent, either because no send hook is set or
  // because the module does not fit in 7 bits.
  if (LocalHook local = localHook.load()) local(QalPath::Myself, m);
}

void QalLogMcast::Decode(const QalData& t, uint8_t connection, QalPath& path, Message& m) {
  m = Message{};
  // Reading starts at 1, past the header byte that holds the kind.
  uint32_t pos = 1;
  const char* hops = nullptr;
  uint8_t first = 0;
  bool ok = t.read(pos, "s", &hops);
  // A path is built even when the hop string could not be read: it is then the connection index
  // alone.
  path = QalPath(reinterpret_cast<const uint8_t*>(hops ? hops : ""), connection);
  // At least one byte must follow the severity or module byte.
  ok = ok && t.read(pos, "b", &first) && pos < t.Length();
  if (ok && (first & 0x80)) {
    m.event = false;
    m.severity = first & 0x7F;
    const char* source = nullptr;
    const char* text = nullptr;
    ok = t.read(pos, QalRecord::LogText, &m.sec, &m.nsec, &source, &text);
    if (ok) {
      CopyText(m.source, sizeof m.source, source);
      CopyText(m.text, sizeof m.text, text);
    }
  } else if (ok) {
    m.event = true;
    m.module = first;
    ok = t.read(pos, QalRecord::LogEventHead, &m.sec, &m.nsec, &m.type, &m.code);
    while (ok && pos < t.Length()) {
      // A sixth argument makes the decode fail.
      if (m.count == kMaxArgs) {
        ok = false;   // more arguments than an event has
        break;
      }
      Message::Arg& a = m.args[m.count];
      uint8_t letter = 0;
      // If this read fails, letter stays 0, which ends the arguments like any unknown letter.
      t.read(pos, "b", &letter);
      if (letter == 'i') {
        a.tag = 'd';
        ok = t.read(pos, "i", &a.i);
      } else if (letter == 'd') {
        a.tag = 'f';
        ok = t.read(pos, "d", &a.f);
      } else if (letter == 's') {
        const char* s = nullptr;
        ok = t.read(pos, "s", &s);
        a.tag = 's';
        CopyText(a.s, sizeof a.s, s);
      } else {
        break;   // any other letter ends the arguments
      }
      ++m.count;
    }
    // The telegram must be used up exactly, so trailing bytes fail the decode.
    ok = ok && pos == t.Length();
  }
  // A failed decode still reaches the local hook, as a debug text record that keeps any time
  // already read.
  if (!ok) {
    Message bad;
    bad.severity = Log::Debug;
    CopyText(bad.source, sizeof bad.source, "qal/log");
    CopyText(bad.text, sizeof bad.text, "mcast decode failure");
    bad.sec = m.sec;
    bad.nsec = m.nsec;
    m = bad;
  }
}

void QalLogMcast::ReceiveMcast(const QalData& t, uint8_t connection, const char* port) {
  // The telegram is forwarded before it is decoded, so other networks get it even when this node
  // has no local receiver.
  if (ForwardHook forward = forwardHook.load()) forward(connection, t, port);
  LocalHook local = localHook.load();
  if (!local) return;
  QalPath path;
  Message m;
  Decode(t, connection, path, m);
  local(path, m);
}

// ---------------------------------------------------------------- receivers

QalLogMcastReceiver::QalLogMcastReceiver() = default;

QalLogMcastReceiver::~QalLogMcastReceiver() { Retire(); }

void QalLogMcastReceiver::Publish() {
  // The first receiver to join also starts receiving the multicasts of the server connections.
  EnsureMapReceive();
  {
    std::lock_guard<Mutex> g(ReceiversMx());
    // The joined check stops a second Publish from linking the receiver twice, which would make
    // the list loop.
    if (joined) return;
    next = receivers;
    receivers = this;
    joined = true;
  }
  QalLogMcast::SetLocalHook(McastForwarder::LogReceive);
}

void QalLogMcastReceiver::Retire() {
  std::lock_guard<Mutex> g(ReceiversMx());
  if (!joined) return;
  // Walking pointers to the links unlinks the head the same way as any other node.
  for (QalLogMcastReceiver** p = &receivers; *p; p = &(*p)->next)
    if (*p == this) {
      *p = next;
      break;
    }
  joined = false;
}

void QalLogMcastReceiver::ReceiveLog(const QalPath&, const QalLogMcast::Message&) {}
void QalLogMcastReceiver::ReceiveEvt(const QalPath&, int) {}

void McastForwarder::LogReceive(const QalPath& path, const QalLogMcast::Message& m) {
  std::lock_guard<Mutex> g(ReceiversMx());
  // The mutex is held across delivery, so Retire waits for a delivery in progress; that is why no
  // call reaches a receiver once Retire has returned.
  for (QalLogMcastReceiver* r = receivers; r; r = r->next) r->ReceiveLog(path, m);
}

void McastForwarder::EventReceive(const QalPath& path, int event, const char* port) {
  if (QalLogMcast::SendHook send = sendHook.load()) {
    QalData* t = QalData::Create(QalLogMcast::kKindEndpointEvent);
    t->put_string(reinterpret_cast<const char*>(path.Bytes()));
    t->put_byte(static_cast<uint8_t>(event));
    // A null port becomes "", which sends on all networks; a named port leaves out the servers it
    // came from.
    send(*t, port ? port : "");
    QalData::Free(t);
  }
  std::lock_guard<Mutex> g(ReceiversMx());
  for (QalLogMcastReceiver* r = receivers; r; r = r->next) r->ReceiveEvt(path, event);
}

bool McastForwarder::ReceiveEventTelegram(const QalData& t, uint8_t connection, const char* port) {
  uint32_t pos = 1;
  const char* hops = nullptr;
  uint8_t event = 255;
  // hops starts null and event starts 255, so one check catches a wrong kind or a failed read; a
  // telegram that really carries event 255 is rejected too.
  if (t.Header() == QalLogMcast::kKindEndpointEvent) t.read(pos, "sb", &hops, &event);
  if (hops == nullptr || event == 255) {
    Log::Msg(Log::Debug, "qal/map", "multicast decode error (%d:%d:%d)", connection, t.Header(),
             static_cast<int>(t.Length()));
    return false;
  }
  EventReceive(QalPath(reinterpret_cast<const uint8_t*>(hops), connection), event, port);
  return true;
}
