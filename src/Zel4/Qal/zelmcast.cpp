// Subscriber lists of the received multicasts.
#include "Zel4/Qal/zelmcast.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "OS/alarm.h"
#include "OS/clock.h"
#include "OS/locks.h"
#include "Zel4/Dev/zeldevice.h"
#include "Zel4/Qal/qalendpoint.h"
#include "Zel4/Qal/qalrecords.h"
#include "filters/digitalfilter.h"
#include "lib/core/sys/moduleinfo.h"

namespace {

Mutex& SigEventLock() {
  static Mutex m;
  return m;
}
SigEvent* gSigEvents = nullptr;

Mutex& SinkLock() {
  static Mutex m;
  return m;
}
ZelMcastSink* gSinks = nullptr;

}  // namespace

// ---------------------------------------------------------------- values

SigEvent::~SigEvent() {
  std::lock_guard<Mutex> g(SigEventLock());
  if (!joined) return;
  for (SigEvent** p = &gSigEvents; *p != nullptr; p = &(*p)->next) {
    if (*p == this) {
      *p = next;
      break;
    }
  }
}

void SigEvent::JoinSigEvents() {
  std::lock_guard<Mutex> g(SigEventLock());
  if (joined) return;
  joined = true;
  // At the tail: subscribers are called in the order they joined.
  SigEvent** p = &gSigEvents;
  while (*p != nullptr) p = &(*p)->next;
  *p = this;
}

void SigEvent::Distribute(const Info& info) {
  std::lock_guard<Mutex> g(SigEventLock());
  for (SigEvent* s = gSigEvents; s != nullptr; s = s->next) s->OnSignalChanged(info);
}

// ---------------------------------------------------------------- events

ZelMcastSink::~ZelMcastSink() {
  std::lock_guard<Mutex> g(SinkLock());
  if (!joined) return;
  for (ZelMcastSink** p = &gSinks; *p != nullptr; p = &(*p)->next) {
    if (*p == this) {
      *p = next;
      break;
    }
  }
}

void ZelMcastSink::OnDeviceCreated(const QalPath&, const char*, bool, unsigned) {}
void ZelMcastSink::OnMiscMcastReceive(const QalPath&, unsigned, const QalData&, unsigned) {}

void ZelMcastSink::JoinSinks() {
  std::lock_guard<Mutex> g(SinkLock());
  if (joined) return;
  joined = true;
  ZelMcastSink** p = &gSinks;
  while (*p != nullptr) p = &(*p)->next;
  *p = this;
}

void ZelMcastSink::DistributeDeviceCreated(const QalPath& path, const char* name, bool fixed,
                                           unsigned status) {
  std::lock_guard<Mutex> g(SinkLock());
  for (ZelMcastSink* s = gSinks; s != nullptr; s = s->next) s->OnDeviceCreated(path, name, fixed, status);
}

void ZelMcastSink::DistributeParamChanged(const QalPath& path, const char* name, unsigned number,
                                          double value, unsigned short time) {
  std::lock_guard<Mutex> g(SinkLock());
  for (ZelMcastSink* s = gSinks; s != nullptr; s = s->next) s->OnParamChanged(path, name, number, value, time);
}

void ZelMcastSink::DistributeMisc(const QalPath& path, unsigned code, const QalData& telegram,
                                  unsigned position) {
  std::lock_guard<Mutex> g(SinkLock());
  for (ZelMcastSink* s = gSinks; s != nullptr; s = s->next) s->OnMiscMcastReceive(path, code, telegram, position);
}

// ---------------------------------------------------------------- data sender

namespace {

constexpr uint8_t KindData = 0;
constexpr uint8_t KindEvents = 3;
constexpr uint8_t KindMisc = 4;
constexpr uint8_t KindDataOneStamp = 5;
constexpr uint8_t KindMiscHigh = 6;
constexpr int IpNetLevel = 2;
constexpr unsigned ParamNumberLimit = 64;   // the type takes bits 6 and 7

// Sends changed values as data telegrams: one pending telegram per server
// and kind (and time, for kind 5); a telegram that is full is closed and
// left for the next send, and a new one takes the further values. Values
// received from other nodes for proxy signals are passed on to this node's
// subscribers of the proxies.
class DeviceDataSender : public SigEvent {
 public:
  void OnSignalChanged(const Info& info) override {
    int signal = 0;
    QalSignalHandle const h = ZelDevMap::translate(info.server, info.handle, &signal);
    if (h == 0) return;
    ZelMcast::SigInfo si;
    si.handle = static_cast<QalSignalHandle>(h & ~31u);
    si.signal = static_cast<uint16_t>(signal);
    si.value = info.value;
    McastAppend(si, info.oneStamp != 0, info.time);
  }

  void McastAppend(const ZelMcast::SigInfo& info, bool oneStamp, CompactGlobalTime time) {
    QalSignalHandle const handle = static_cast<QalSignalHandle>(info.handle + info.signal);
    QalServer* const first = QalServer::NextServer(nullptr);
    if (first == nullptr) return;
    bool const several = QalServer::NextServer(first) != nullptr;
    unsigned index = 0;
    for (QalServer* s = first; s != nullptr; s = QalServer::NextServer(s), ++index) {
      if (several && !ZelDevMap::IsSubscribed(static_cast<uint8_t>(index), info.handle, info.signal))
        continue;
      uint8_t const kind = oneStamp && s->NetLevel() != IpNetLevel ? KindDataOneStamp : KindData;
      std::lock_guard<Mutex> g(m_mx);
      QalData& t = Telegram(s, kind, time.Raw());
      if (kind == KindData)
        t.append(QalRecord::DataEntry, unsigned{handle}, unsigned{time.Raw()}, info.value);
      else
        t.append(QalRecord::DataEntryOneStamp, unsigned{handle}, info.value);
    }
  }

  // Sends every pending telegram: kind 0 first, each kind in the order the
  // telegrams were begun; servers no longer listed are skipped.
  void Kick() {
    std::vector<Out>& out = m_out;
    out.clear();
    {
      std::lock_guard<Mutex> g(m_mx);
      for (Pending& p : m_pending) {
        if (p.telegram == nullptr) continue;
        out.push_back({p.server, p.telegram, p.kind, p.seq});
        p.telegram = nullptr;
        p.open = false;
      }
    }
    if (out.empty()) return;
    std::sort(out.begin(), out.end(), [](const Out& a, const Out& b) {
      if ((a.kind == KindData) != (b.kind == KindData)) return a.kind == KindData;
      return a.seq < b.seq;
    });
    for (Out& o : out) {
      if (Listed(o.server)) o.server->SendMulticast(*o.telegram);
      QalData::Free(o.telegram);
    }
  }

  usage Usage() {
    std::lock_guard<Mutex> g(m_mx);
    usage u{static_cast<uint32_t>(m_pending.size()), 0};
    for (const Pending& p : m_pending) u.inuse += p.telegram != nullptr ? 1 : 0;
    return u;
  }

 private:
  struct Out {
    QalServer* server;
    QalData* telegram;
    uint8_t kind;
    uint32_t seq;
  };
  struct Pending {
    QalServer* server = nullptr;
    QalData* telegram = nullptr;   // null: free record
    uint8_t kind = 0;
    uint16_t time = 0;             // kind 5
    bool open = false;             // takes further entries
    uint32_t seq = 0;
  };

  static bool Listed(const QalServer* server) {
    for (QalServer* s = QalServer::NextServer(nullptr); s != nullptr; s = QalServer::NextServer(s))
      if (s == server) return true;
    return false;
  }

  // The open telegram of the server and kind (and time) with room for one
  // more entry; a full one is closed and a new one begun. Under the mutex.
  QalData& Telegram(QalServer* server, uint8_t kind, uint16_t time) {
    Pending* free = nullptr;
    for (Pending& p : m_pending) {
      if (p.telegram == nullptr) {
        if (free == nullptr) free = &p;
        continue;
      }
      if (!p.open || p.server != server || p.kind != kind || (kind == KindDataOneStamp && p.time != time))
        continue;
      if (p.telegram->Length() + ZelMcast::MaxDataEntry <= p.telegram->Capacity()) return *p.telegram;
      p.open = false;   // full: it leaves as it is, the values go on in a new one
    }
    if (free == nullptr) {
      m_pending.emplace_back();
      free = &m_pending.back();
    }
    free->server = server;
    free->kind = kind;
    free->time = time;
    free->open = true;
    free->seq = m_seq++;
    free->telegram = QalData::Create(kind);
    if (kind == KindDataOneStamp) free->telegram->put_word(time);
    return *free->telegram;
  }

  Mutex m_mx;
  std::vector<Pending> m_pending;   // only grows; records without telegram are reused
  uint32_t m_seq = 0;
  std::vector<Out> m_out;           // the regulator task's send list, kept for its capacity
};

}  // namespace

namespace {

usage DataPoolUsage(const void* sender);

// Made on first use and whole before it joins the value subscribers.
DeviceDataSender& DataSender() {
  static DeviceDataSender* sender = [] {
    auto* s = new DeviceDataSender;   // lives until the process ends
    s->JoinSigEvents();
    new FreeListDiag("qal/zel:mcast-buf", 16, &DataPoolUsage, s);
    return s;
  }();
  return *sender;
}

usage DataPoolUsage(const void* sender) {
  return static_cast<DeviceDataSender*>(const_cast<void*>(sender))->Usage();
}

// ---------------------------------------------------------------- event sender

// Device creations, parameter changes, curve points and coefficient
// changes of this node as entries of one pending kind-3 telegram, which
// leaves 200 ms after its last entry, or before the next entry once it is
// longer than 100 bytes.
class DeviceEventSender : public ZelMcast, public ZelDevEvent, public AlarmJob {
 public:
  DeviceEventSender() : AlarmJob(AlarmJobPriMed, "DeviceEventSend") {}
  ~DeviceEventSender() override { Cancel(0); }

  void OnDevCreated(const ZelDevice* dev) override {
    if (dev == nullptr || ZelDevMap::IsAgentDevice(dev)) return;
    const char* name = dev->Name();
    Entry([&](QalData& t) {
      t.put_byte(0);
      t.append(QalRecord::DeviceCreated, name != nullptr ? name : "", dev->IsFixedDevice() ? 1u : 0u,
               static_cast<int32_t>(dev->Status()));
    });
  }

  void OnParamChanged(const ZelDevice* dev, int par, double value) override {
    if (dev == nullptr || ZelDevMap::IsAgentDevice(dev)) return;
    Change(dev->Name(), par, ParamDevice, value);
  }

  // A changed entry; numbers from 64 on would be read as the type.
  void Change(const char* name, int number, uint8_t type, double value) {
    if (number < 0 || static_cast<unsigned>(number) >= ParamNumberLimit) return;
    uint16_t const time = CompactGlobalTime::FromLocal(linuxHlpClockMs()).Raw();
    Entry([&](QalData& t) {
      t.put_byte(1);
      t.append(QalRecord::ParamChanged, name != nullptr ? name : "",
               static_cast<unsigned>(static_cast<uint8_t>(number | type)), value, unsigned{time});
    });
  }

  void StartJob() override { Transmit(); }

  // Sends the pending telegram through the endpoint multicast to every
  // network.
  void Transmit() {
    QalData* t = nullptr;
    {
      std::lock_guard<Mutex> g(m_mx);
      t = m_pending;
      m_pending = nullptr;
    }
    if (t == nullptr) return;
    if (t->IsValid()) QalEndpoint::Multicast(*t, "");
    QalData::Free(t);
  }

 private:
  template <class Write>
  void Entry(Write write) {
    // Nothing is kept while no server sends multicasts.
    if (QalEndpoint::GetMulticastHook() == nullptr) return;
    QalData* full = nullptr;
    {
      std::lock_guard<Mutex> g(m_mx);
      if (m_pending != nullptr && m_pending->Length() > EventBatchBytes) {
        full = m_pending;
        m_pending = nullptr;
      }
      if (m_pending == nullptr) {
        m_pending = QalData::Create(KindEvents);
        m_pending->put_string("");   // this node's own path: no hops
      }
      write(*m_pending);
    }
    Set(AlarmJobPriMed, linuxHlpClockMs() + EventDelayMs);
    if (full != nullptr) {
      if (full->IsValid()) QalEndpoint::Multicast(*full, "");
      QalData::Free(full);
    }
  }

  Mutex m_mx;
  QalData* m_pending = nullptr;
};

// Coefficient changes for the event sender; made once the sender is whole.
class CoeffObserver : public DigitalCoeffEvt {
 public:
  explicit CoeffObserver(DeviceEventSender& sender) : m_sender(sender) {}
  void OnCoeffChanged(DigitalCoeff const& c, int factor) override {
    if (c.Name() == nullptr) return;
    m_sender.Change(c.Name(), factor, ZelMcast::ParamCoeffFactor, c.GetFactor(factor));
  }

 private:
  DeviceEventSender& m_sender;
};

DeviceEventSender& EventSender() {
  static DeviceEventSender* sender = [] {
    auto* s = new DeviceEventSender;   // lives until the process ends
    s->JoinObservers();
    new CoeffObserver(*s);
    return s;
  }();
  return *sender;
}

// ---------------------------------------------------------------- receiver

struct Received {
  QalData* telegram;
  uint8_t connection;
  char port[16];
};

void DecodeData(const QalData& t, uint8_t connection) {
  bool const oneStamp = t.Header() == KindDataOneStamp;
  uint32_t pos = 1;
  uint16_t time = 0;
  if (oneStamp && !t.read(pos, "w", &time)) return;
  while (pos < t.Length()) {
    uint16_t handle = 0;
    double value = 0;
    bool const whole = oneStamp ? t.read(pos, QalRecord::DataEntryOneStamp, &handle, &value)
                                : t.read(pos, QalRecord::DataEntry, &handle, &time, &value);
    if (!whole) break;
    SigEvent::Info info;
    info.server = connection;
    info.oneStamp = oneStamp ? 1 : 0;
    info.handle = handle;
    info.time = CompactGlobalTime(time);
    info.value = value;
    SigEvent::Distribute(info);
  }
}

void DecodeEvents(const QalData& t, const QalPath& path, uint32_t pos) {
  while (pos < t.Length()) {
    uint8_t entry = 0;
    t.read(pos, "b", &entry);
    const char* name = nullptr;
    if (entry == 0) {
      uint8_t fixed = 0;
      int32_t status = 0;
      if (!t.read(pos, QalRecord::DeviceCreated, &name, &fixed, &status)) return;
      ZelMcastSink::DistributeDeviceCreated(path, name, fixed != 0, static_cast<unsigned>(status));
    } else if (entry == 1) {
      uint8_t number = 0;
      double value = 0;
      uint16_t time = 0;
      if (!t.read(pos, QalRecord::ParamChanged, &name, &number, &value, &time)) return;
      ZelMcastSink::DistributeParamChanged(path, name, number, value, time);
    } else {
      return;   // an entry of an unknown kind ends the telegram
    }
  }
}

void DecodeRun(void* arg) {
  Received r;
  memcpy(&r, arg, sizeof r);
  ZelMcast::Decode(*r.telegram, r.connection, r.port);
  QalData::Free(r.telegram);
}

// Takes the data, event and misc telegrams of every server connection
// and decodes them on the delegate workers: values on the high one, the
// rest on the low one.
class ZelMcastX : public QalDataReceiver {
 public:
  void ReceiveData(const QalServerConnection& connection, const QalData& message) override {
    uint8_t const kind = message.Header();
    bool high = false;
    switch (kind) {
      case KindData:
      case KindDataOneStamp: high = true; break;
      case KindEvents:
      case KindMisc:
      case KindMiscHigh: break;
      default: return;
    }
    if (message.Length() == 0) return;
    Received r{};
    r.telegram = QalData::DoLock(&message);
    if (r.telegram == nullptr) return;
    r.connection = connection.Index();
    snprintf(r.port, sizeof r.port, "%s", connection.NetworkPort().c_str());
    if (!QalDelegate(DecodeRun, &r, sizeof r, high)) QalData::Free(r.telegram);
  }
  void ConnectionLost(const QalServerConnection&) override {}
};

}  // namespace

// ---------------------------------------------------------------- facade

void ZelMcast::Append(const SigInfo& info, bool oneStamp, CompactGlobalTime time) {
  DataSender().McastAppend(info, oneStamp, time);
}

void ZelMcast::LinkAppend(uint16_t id, double value, bool changed, uint16_t stamp) {
  SigInfo info;
  info.handle = static_cast<QalSignalHandle>(id & ~31u);
  info.signal = static_cast<uint16_t>(id & 31u);
  info.value = value;
  DataSender().McastAppend(info, changed, CompactGlobalTime(stamp));
}

void ZelMcast::Monitor() { DataSender().Kick(); }

void ZelMcast::SendLinearCurve(const char* name, unsigned number, double value) {
  EventSender().Change(name, static_cast<int>(number), ParamLinearCurve, value);
}

void ZelMcast::StartEvents() { EventSender(); }

void ZelMcast::FlushEvents() { EventSender().Transmit(); }

bool ZelMcast::MakeByCallback(unsigned code, Callback callback, void* argument) {
  if (callback == nullptr) return false;
  QalData* t = nullptr;
  if (code < 256) {
    t = QalData::Create(KindMisc);
    t->put_string("");   // this node's own path
    t->put_byte(static_cast<uint8_t>(code));
  } else {
    t = QalData::Create(KindMiscHigh);
    t->put_byte(static_cast<uint8_t>(code >> 8));
  }
  bool sent = false;
  if (callback(*t, argument) && t->IsValid()) sent = QalEndpoint::Multicast(*t, "");
  QalData::Free(t);
  return sent;
}

void ZelMcast::Decode(const QalData& t, uint8_t connection, const char* port) {
  uint8_t const kind = t.Header();
  if (kind == KindData || kind == KindDataOneStamp) {
    DecodeData(t, connection);
  } else if (kind == KindEvents || kind == KindMisc) {
    QalEndpoint::MulticastForward(connection, t, port);
    uint32_t pos = 1;
    const char* hops = nullptr;
    if (t.read(pos, "s", &hops)) {
      QalPath const path(reinterpret_cast<const uint8_t*>(hops), connection);
      uint8_t code = 0;
      if (kind == KindEvents)
        DecodeEvents(t, path, pos);
      else if (t.read(pos, "b", &code))
        ZelMcastSink::DistributeMisc(path, code, t, pos);
    }
  } else if (kind == KindMiscHigh && t.Length() >= 2) {
    uint32_t pos = 1;
    uint8_t high = 0;
    t.read(pos, "b", &high);   // Length >= 2: always there
    unsigned const code = static_cast<unsigned>(high) << 8;
    QalPath const path(nullptr, connection);
    ZelMcastSink::DistributeMisc(path, code, t, pos);
  }
}

void ZelMcast::ClientInit() {
  static ZelMcastX* receiver = [] {
    DataSender();   // passes received proxy values on to this node's clients
    auto* r = new ZelMcastX;   // lives until the process ends
    r->Subscribe(nullptr, 255);
    return r;
  }();
  (void)receiver;
}
