// Proxies of devices of other nodes, their multicast and connection
// sink, the proxy devices and the device manager "QalAgent".
#include "Zel4/Qal/qaldev.h"
#include "lib/core/lang/lang_str.h"

#include <pthread.h>
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "OS/clock.h"
#include "OS/exchandler.h"
#include "OS/log.h"
#include "Zel4/Dev/zelelog.h"
#include "Zel4/Dev/zeloutput.h"
#include "Zel4/Qal/qalagent.h"
#include "Zel4/Qal/qalrecords.h"
#include "Zel4/Qal/qalsubscr.h"
#include "lib/core/cfg/cfgdomain.h"
#include "lib/core/sys/whole.h"

namespace {

const char* const Source = "qal-agent";



// ---------------------------------------------------------------- list

Mutex& CreateLock() {
  static Mutex m;
  return m;
}

std::atomic<QalDev*> gHead{nullptr};
std::atomic<unsigned> gClientMade{0};

QalDev* DefaultFactory(const DevCreatData& r, const char* n, const QalData& s) {
  return QalDev::CreateQalDev(r, n, s);
}
void NoLost(const QalServerConnection&) {}
std::atomic<QalDev::Factory> gFactory{&DefaultFactory};
std::atomic<QalDev::LostFn> gLost{&NoLost};

// The cap on proxies made for names asked by clients and other devices:
// ZEL_QAL_PROXY_MAX, read once; a value that does not parse is logged and
// the default stays.
constexpr unsigned DefaultProxyMax = 256;

unsigned ReadProxyMax() {
  const char* v = getenv("ZEL_QAL_PROXY_MAX");
  if (v == nullptr) return DefaultProxyMax;
  char* end = nullptr;
  unsigned long const n = strtoul(v, &end, 10);
  if (end == v || *end != 0 || n > 65535) {
    Log::Msg(Log::Error, Source, "setting ZEL_QAL_PROXY_MAX=\"%s\" ignored", v);
    return DefaultProxyMax;
  }
  return static_cast<unsigned>(n);
}

// ---------------------------------------------------------------- names

// The parts of a remote device's name: the server connection of its first
// port and address pair, and the rest (sent to that node).
struct Exploded {
  char port[32] = {};
  char address[32] = {};
  const char* device = nullptr;   // inside the name
};

// Cuts the name; false when it is no remote device's name (fewer than three
// words). A first word that no creator offers as a port is the address
// when a text is collected (port left empty).
bool Explode(const char* name, DevCreatBuf* text, Exploded& e) {
  const char* s1 = strchr(TextOr(name), '/');
  if (s1 == nullptr) return false;
  const char* s2 = strchr(s1 + 1, '/');
  if (s2 == nullptr || s2[1] == 0) return false;
  size_t const n1 = static_cast<size_t>(s1 - name);
  size_t const n2 = static_cast<size_t>(s2 - s1 - 1);
  if (n1 == 0 || n2 == 0 || n1 >= sizeof e.port || n2 >= sizeof e.address) return false;
  char first[32];
  memcpy(first, name, n1);
  first[n1] = 0;
  int portNo = -1;
  QalServerConnection::Creator* cr = QalServerConnection::Creator::Find(first, portNo, nullptr);
  bool const isPort = cr != nullptr && portNo >= 0;
  if (!isPort && text != nullptr) {
    // No port given: the first word is the address.
    memcpy(e.address, name, n1);
    e.address[n1] = 0;
    e.device = s1 + 1;
    return true;
  }
  memcpy(e.port, name, n1);
  memcpy(e.address, s1 + 1, n2);
  e.address[n2] = 0;
  e.device = s2 + 1;
  return true;
}

// The server connection of the pair, made when a creator offers it.
QalServerConnection* Connect(const Exploded& e) {
  if (e.port[0] != 0) return QalServerConnection::Creator::FindOrCreate(e.port, e.address);
  for (unsigned i = 1; i < 32; ++i)
    if (QalServerConnection* c = QalServerConnection::FindExisting(static_cast<uint8_t>(i)))
      if (c->NetAddress() == e.address) return c;
  return QalServerConnection::Creator::FindOrCreate(nullptr, e.address);
}

// "qaldev [<name>] <state>" on the connection, or under "qal-agent".
void LogState(const QalServerConnection* c, const char* name, const char* state) {
  if (c != nullptr)
    const_cast<QalServerConnection*>(c)->LogEvent(Log::Info, "qaldev [%s] %s", name, state);
  else
    Log::Msg(Log::Info, Source, "qaldev [%s] %s", name, state);
}

// Age in ms of a stamp to a later one (both raw CompactGlobalTime).
bool Fresh(uint16_t stamp, uint16_t now) {
  if ((stamp & 1u) == 0 || (now & 1u) == 0) return false;
  int const age = static_cast<int16_t>(static_cast<uint16_t>(now - stamp)) >> 1;
  return age >= 0 && age < static_cast<int>(QalDev::FreshMs);
}

// The index byte of command 0 for an entry.
unsigned IndexByte(const QalDev& d, unsigned index) {
  if (index > d.Signals() && index < d.Entries()) return 0x80u | ((index - d.Signals()) & 0x7F);
  return index & 0xFF;
}

SignalInfo& Invalid() {
  static SignalInfo dummy;
  static std::once_flag named;
  std::call_once(named, [] { CopyText(dummy.name, sizeof dummy.name, "- invalid -"); });
  // Never stored to: every write goes through an index check first.
  dummy.value.store(0.0);
  return dummy;
}

}  // namespace

// ---------------------------------------------------------------- QalSig

bool QalSig::subscribe(bool on) const {
  if (m_index > m_dev.Signals() || &m_entry == &Invalid()) return true;
  if (m_entry.subscribed.exchange(on) == on) return true;
  qal_err const err = m_dev.SubscribeSignal(static_cast<unsigned char>(m_index), on);
  if (err == nullptr) return true;
  m_entry.subscribed.store(!on);
  Log::Msg(Log::Debug, Source, "qalsig [%s/%s] subscribe failed : %s", m_dev.FullName(), m_entry.name,
           err.text());
  return false;
}

void QalSig::resubscribe() const {
  if (m_index > m_dev.Signals() || !m_entry.subscribed.load()) return;
  qal_err const err = m_dev.SubscribeSignal(static_cast<unsigned char>(m_index), true);
  if (err != nullptr)
    Log::Msg(Log::Debug, Source, "qalsig [%s/%s] subscribe failed : %s", m_dev.FullName(), m_entry.name,
             err.text());
}

bool RemoteWriteIsNow(uint32_t localTime, uint32_t now) {
  // The stamp reaches 16384 ms either side; a past time within 12 s keeps
  // its own stamp.
  return localTime == 0 || static_cast<int32_t>(now - localTime) > remotewrite::OldestMs;
}

CompactGlobalTime RemoteWriteStamp(uint32_t localTime, uint32_t now) {
  return RemoteWriteIsNow(localTime, now) ? CompactGlobalTime() : CompactGlobalTime::FromLocal(localTime);
}

bool RemoteWriteStamped() { return RealTimeClock::State() != RealTimeClock::Invalid; }

bool QalSig::set(double value, uint32_t localTime) const {
  if (m_index > m_dev.Signals() && m_index < m_dev.Entries()) {
    // A parameter takes no time.
    DevCreatData const r = m_dev.Record();
    if (r.handle == 0) return false;
    return QalZelPriCmd::WriteSignal(r.path, m_dev.DeviceName(), IndexByte(m_dev, m_index), value,
                                     CompactGlobalTime()) == nullptr;
  }
  if (m_dev.HeldThere(m_index)) return m_dev.WriteTimed(m_index, HeldWrites::Kind::Signal, value, localTime);
  // The other node applies this signal at once whatever its time: it goes
  // at once with its stamp and never waits behind a held write.
  CompactGlobalTime const stamp = RemoteWriteStamp(localTime, linuxHlpClockMs());
  if (!send(value, stamp, ZelDevice::IsMonitorThread())) return false;
  m_dev.Sent(HeldWrites::Kind::Signal, m_index, value);
  return true;
}

bool QalSig::send(double value, CompactGlobalTime stamp, bool noReply) const {
  DevCreatData const r = m_dev.Record();
  if (r.handle == 0) return false;
  if (m_index >= 1 && m_index <= m_dev.Signals() && m_index < 32)
    return QalZelPriCmd::WriteSignal(r, static_cast<int>(m_index), value, stamp, noReply) == nullptr;
  return QalZelPriCmd::WriteSignal(r.path, m_dev.DeviceName(), m_index, value, stamp) == nullptr;
}

void QalSig::refresh(uint16_t monitorTime) const {
  if (&m_entry == &Invalid()) return;
  if (Fresh(m_entry.stamp.load(), monitorTime)) return;
  m_entry.stamp.store(monitorTime);
  DevCreatData const r = m_dev.Record();
  double v = 0.0;
  if (r.handle != 0 && QalZelPriCmd::ReadSignal(r.path, m_dev.DeviceName(), IndexByte(m_dev, m_index), &v)) {
    m_entry.value.store(v);
    return;
  }
  Log::Msg(Log::Debug, Source, "qalsig [%s/%s] read failed", m_dev.FullName(), m_entry.name);
}

// ---------------------------------------------------------------- QalDev

namespace {

// One entry of a signal list (QalRecord::SignalEntry, with its defaults
// when bit 6 of the number byte is on).
struct SignalEntry {
  uint8_t number = 0;
  uint8_t unit = 0;
  bool param = false;
  bool defaults = false;
  const char* name = nullptr;
  double value = 0, def = 0, min = 0, max = 0;
};

// Reads the next entry; false at the end of the list or at an entry that is
// cut short (nothing after it is taken).
bool ReadSignalEntry(const QalData& signals, uint32_t& pos, SignalEntry& e) {
  if (pos >= signals.Length()) return false;
  uint8_t b = 0;
  if (!signals.read(pos, QalRecord::SignalEntry, &b, &e.unit, &e.name, &e.value)) return false;
  e.param = (b & 0xC0) != 0;
  e.defaults = (b & 0x40) != 0;
  e.number = b & (e.param ? 0x3F : 0xFF);
  e.def = e.min = e.max = 0.0;
  return !e.defaults || signals.read(pos, QalRecord::SignalDefaults, &e.def, &e.min, &e.max);
}

}  // namespace

QalDev::QalDev(const DevCreatData& record, const char* name, const QalData& signals) : m_record(record) {
  size_t const n = strlen(TextOr(name));
  m_name = new char[n + 1];
  memcpy(m_name, TextOr(name), n + 1);
  // Behind two words per hop of the path.
  const char* p = m_name;
  for (unsigned i = 0; i < 2 * record.path.Hops() && p != nullptr; ++i) {
    p = strchr(p, '/');
    if (p != nullptr) ++p;
  }
  m_devName = p != nullptr ? p : m_name;
  // The signal list: the status, then its entries.
  uint32_t pos = 1;
  int32_t status = 0;
  signals.read(pos, QalRecord::SignalListStatus, &status);
  SignalEntry rows[160];
  unsigned count = 0;
  while (count < 160 && ReadSignalEntry(signals, pos, rows[count])) ++count;
  m_signals = CountEntries(record, signals, false);
  m_params = CountEntries(record, signals, true);
  m_table = new SignalInfo[m_signals + m_params + 1];
  CopyText(m_table[0].name, sizeof m_table[0].name, "Status");
  m_table[0].number = 201;
  m_table[0].listed = true;
  m_table[0].value.store(status / 4096.0);
  for (unsigned i = 0; i < count; ++i) {
    unsigned const at = rows[i].param ? m_signals + rows[i].number : rows[i].number;
    if (at == 0 || at >= Entries()) continue;
    SignalInfo& e = m_table[at];
    // The other node's names are its text: kept escaped, as every listing shows them.
    escape_text(e.name, sizeof e.name, rows[i].name);
    e.number = rows[i].number;
    e.listed = true;
    e.unit = rows[i].unit;
    e.hasDefaults = rows[i].defaults;
    e.def = rows[i].def;
    e.min = rows[i].min;
    e.max = rows[i].max;
    e.value.store(rows[i].value);
  }
  m_online.store(record.handle != 0);
  m_localHandle.store(DevCreatData::find_or_create_proxy(record.path, record.handle, record.signals));
}

unsigned QalDev::CountEntries(const DevCreatData& record, const QalData& signals, bool params) {
  unsigned n = params ? (record.ok() ? record.code : 0) : record.signals;
  uint32_t pos = 1;
  int32_t status = 0;
  signals.read(pos, QalRecord::SignalListStatus, &status);
  SignalEntry e;
  while (ReadSignalEntry(signals, pos, e))
    if (e.param == params && e.number > n) n = e.number;
  return n;
}

QalDev::~QalDev() {
  delete[] m_table;
  delete[] m_name;
}

void QalDev::Publish() {
  m_next.store(gHead.load());
  gHead.store(this);
}

void QalDev::SetFactory(Factory factory) { gFactory.store(factory != nullptr ? factory : &DefaultFactory); }
void QalDev::SetConnectionLost(LostFn lost) { gLost.store(lost != nullptr ? lost : &NoLost); }

QalDev* QalDev::CreateQalDev(const DevCreatData& record, const char* name, const QalData& signals) {
  return whole::Make<QalDev>(record, name, signals);
}

QalDev* QalDev::Next(const QalDev* previous) {
  return previous == nullptr ? gHead.load() : previous->m_next.load();
}

QalDev* QalDev::Find(const char* name) {
  if (name == nullptr) return nullptr;
  for (QalDev* d = gHead.load(); d != nullptr; d = d->m_next.load())
    if (strcasecmp(d->m_name, name) == 0) return d;
  return nullptr;
}

QalDev* QalDev::FindByHandle(uint8_t server, QalSignalHandle handle, bool exact) {
  for (QalDev* d = gHead.load(); d != nullptr; d = d->m_next.load()) {
    DevCreatData const r = d->Record();
    if (r.handle == 0 || r.path[0] != server) continue;
    if (exact ? handle == r.handle : (handle >= r.handle && handle <= r.handle + d->m_signals)) return d;
  }
  return nullptr;
}

DevCreatData QalDev::Record() const {
  std::lock_guard<Mutex> g(m_lock);
  return m_record;
}

bool QalDev::Online() const { return m_online.load(); }

SignalInfo& QalDev::Entry(unsigned index) const {
  return index < Entries() ? m_table[index] : Invalid();
}

unsigned QalDev::ClientMade() { return gClientMade.load(); }
unsigned QalDev::ClientCap() {
  static unsigned const cap = ReadProxyMax();
  return cap;
}

void QalDev::UpdateHandles(const DevCreatData& record, const QalServerConnection* connection) {
  bool const online = record.ok() && record.handle != 0;
  {
    std::lock_guard<Mutex> g(m_lock);
    if (online) {
      m_record = record;
    } else {
      m_record.handle = 0;
      m_record.proxy = 0;
    }
  }
  m_online.store(online);
  // The slot of this node's record of the device is given up with the
  // server connection; a new one is taken when the device is back.
  m_localHandle.store(online ? DevCreatData::find_or_create_proxy(record.path, record.handle, record.signals) : 0);
  if (online) {
    // Values of the time offline are not served from the table.
    for (unsigned i = 0; i < Entries(); ++i) m_table[i].stamp.store(0);
  }
  LogState(connection, m_name, online ? "online" : "offline");
}

qal_err QalDev::SubscribeSignal(unsigned char signal, bool on) const {
  DevCreatData const r = Record();
  if (r.handle == 0) return "offline";
  return QalZelDevCmd::SignalSubscribe(r.path[0], r.handle, signal, on);
}

void QalDev::InternalUpdate(unsigned index, double value, const CompactGlobalTime& time) const {
  if (index >= Entries()) return;
  m_table[index].value.store(value);
  m_table[index].stamp.store(time.Raw());
}

// ---------------------------------------------------------------- timed writes

namespace {

using remotewrite::Before;
// A write taken over by a later one this little early is only a warning.
constexpr uint32_t kSmallOvertakeMs = 2;
// Sends one proxy makes in one pass of the job at most; the rest go in the
// next pass, at once.
constexpr unsigned kSendsPerPass = 16;
// A proxy whose direct write is under way is looked at again this soon.
constexpr uint32_t kBusyMs = 20;

// Sends the waiting writes of every proxy when their time has come.
class HeldJob final : public AlarmJob {
 public:
  static HeldJob& Instance() {
    static HeldJob* job = new HeldJob();   // lives until the process ends
    return *job;
  }
  // Runs the job at `at` unless it runs earlier already.
  void Want(uint32_t at) {
    std::lock_guard<Mutex> g(m_lock);
    if (m_armed && !Before(at, m_at)) return;
    m_armed = true;
    m_at = at;
    Set(at);
  }
  void StartJob() override {
    {
      std::lock_guard<Mutex> g(m_lock);
      m_armed = false;
    }
    uint32_t const now = linuxHlpClockMs();
    bool const stamped = RemoteWriteStamped();
    bool any = false;
    uint32_t earliest = 0;
    for (QalDev* d = QalDev::Next(nullptr); d != nullptr; d = QalDev::Next(d)) {
      uint32_t next = 0;
      if (!d->SendHeld(now, stamped, &next)) continue;
      if (!any || Before(next, earliest)) earliest = next;
      any = true;
    }
    if (any) Want(earliest);
  }

 private:
  HeldJob() : AlarmJob(AlarmJobPriLo, "QalDevHeld") {}
  Mutex m_lock;
  bool m_armed = false;   // under m_lock
  uint32_t m_at = 0;
};

}  // namespace

namespace {

// Signals 4 to 8 that a device class queues by their time: an applicator's
// components and a brush device's parameters.
constexpr const char* kTimedNames[] = {"Fluid",  "Atom",   "Shape",  "Shape2", "HighVolt",
                                       "Param1", "Param2", "Param3", "Param4", "Param5"};

}  // namespace

bool QalDev::HeldThere(unsigned index) const {
  if (index == kSigValue) return true;
  if (index < 4 || index > 8) return false;
  const SignalInfo& e = Entry(index);
  if (!e.listed) return false;
  for (const char* n : kTimedNames)
    if (strcasecmp(e.name, n) == 0) return true;
  return false;
}

bool QalDev::WriteTimed(unsigned index, HeldWrites::Kind kind, double value, uint32_t localTime) const {
  if (Record().handle == 0) return false;
  uint32_t const now = linuxHlpClockMs();
  CompactGlobalTime const stamp = RemoteWriteStamp(localTime, now);
  // A time ahead gets a stamp exactly when the clock makes stamps: told by
  // the stamp itself, so that the clock cannot change in between.
  bool const stamped = stamp.IsValid();
  // A write that waits here carries the other node's mark of the signal;
  // what that node dropped since the writes before it were made is
  // dropped here first. The regulator cycle never waits for a peer: its
  // writes learn the mark in the job's next pass.
  HeldWrites::Mark mark;
  if (m_held.WouldWait(index, localTime, now, stamped)) {
    if (!ZelDevice::IsMonitorThread() && FetchMark(index, &mark)) DropStale(index, mark);
  }
  uint32_t kept = 0;
  switch (m_held.Queue(index, kind, value, localTime, now, stamped, &kept, mark)) {
    case HeldWrites::Put::SendNow: {
      // A set point later than a direct write is not overwritten by it.
      if (index == kSigValue) m_restAgain.store(false);
      // The regulator cycle never waits for a peer: its writes leave
      // unanswered.
      bool const ok = Send(kind, index, value, stamp, ZelDevice::IsMonitorThread());
      if (ok) Sent(kind, index, value);
      return ok;
    }
    case HeldWrites::Put::Held: {
      uint32_t at = now;
      if (!mark.known)
        HeldJob::Instance().Want(now);
      else if (m_held.NextAt(stamped, now, &at))
        HeldJob::Instance().Want(at);
      return true;
    }
    case HeldWrites::Put::Merged: {
      uint32_t const time = localTime != 0 ? localTime : now;
      ZelDevice* dev = const_cast<QalDev*>(this)->AsDevice();
      if (dev != nullptr && kept != time)
        ZelElog::Send(kept - time <= kSmallOvertakeMs ? ZelElog::Warning : ZelElog::Error, ZelElog::TrigOvertaken,
                      dev, static_cast<int>(index));
      return true;
    }
    case HeldWrites::Put::Full: break;
  }
  if (ZelDevice* dev = const_cast<QalDev*>(this)->AsDevice())
    ZelClampNote::RecordRefusal(dev, "too many timed writes wait for the other node");
  return false;
}

bool QalDev::Send(HeldWrites::Kind kind, unsigned index, double value, CompactGlobalTime stamp, bool noReply) const {
  if (kind == HeldWrites::Kind::Owner) return QalZelAgCmd::AgentWrite(Record(), value, &stamp, noReply);
  return Sig(index).send(value, stamp, noReply);
}

void QalDev::Sent(HeldWrites::Kind kind, unsigned index, double value) const {
  // A disable that the other node took drops what waits here as that node
  // dropped its own, and keeps what its device keeps: learned from its
  // marks now, or in the job's next pass on the regulator cycle (which
  // never waits for a peer) and when it does not answer.
  if (kind != HeldWrites::Kind::Signal || index != kSigEnable || value != 0.0) return;
  if (ZelDevice::IsMonitorThread()) return;
  unsigned signals[HeldWrites::MaxSignals];
  unsigned const n = m_held.WaitingSignals(signals);
  for (unsigned i = 0; i < n; ++i) {
    HeldWrites::Mark mark;
    if (FetchMark(signals[i], &mark)) DropStale(signals[i], mark);
  }
}

bool QalDev::FetchMark(unsigned index, HeldWrites::Mark* mark) const {
  DevCreatData const r = Record();
  if (r.handle == 0 || index == 0 || index > Signals()) return false;
  uint32_t node = 0, drops = 0;
  if (!QalZelPriCmd::ReadDrops(r.path, DeviceName(), index, &node, &drops)) return false;
  *mark = HeldWrites::Mark{node, drops, true};
  return true;
}

unsigned QalDev::DropStale(unsigned index, const HeldWrites::Mark& mark) const {
  bool restarted = false;
  unsigned const n = m_held.DropStale(index, mark, &restarted);
  if (n == 0) return 0;
  ZelDevice* dev = const_cast<QalDev*>(this)->AsDevice();
  if (restarted) {
    // The run they were made under ended: lost as that node's own were.
    Log::Msg(Log::Error, Source, "qaldev [%s] - %u timed write(s) to signal %u lost: the other node restarted", m_name,
             n, index);
    if (dev != nullptr) ZelElog::Send(ZelElog::Error, ZelElog::AccessRefused, dev, static_cast<int>(index));
  } else if (dev != nullptr) {
    // Dropped by the device's own rule (a disable, a direct write there).
    ZelElog::Send(ZelElog::Error, ZelElog::OnOffDisabled, dev, static_cast<int>(index));
  }
  return n;
}

void QalDev::Confirm(uint32_t now) const {
  HeldWrites::Ahead a;
  unsigned asked = 0;
  while (asked < kSendsPerPass && m_held.TakeAhead(now, a)) {
    ++asked;
    HeldWrites::Mark mark;
    if (Online() && FetchMark(a.index, &mark)) {
      if (mark.node != a.node)
        Lost(a.index, a.value, "it waited on the other node, which restarted before its time");
      continue;
    }
    if (Before(now, a.time + remotewrite::AheadGiveUpMs)) {
      a.check = now + remotewrite::RetryMs;
      m_held.AskAgain(a);
    } else {
      Log::Msg(Log::Warning, Source,
               "qaldev [%s] - timed write of %g to signal %u: the other node did not answer after its time", m_name,
               a.value, a.index);
    }
    // A node that does not answer costs the pass one time-out: the rest
    // are asked after in a later pass.
    if (Online()) return;
  }
}

bool QalDev::SendRest(double value, unsigned* dropped) const {
  bool const cycle = ZelDevice::IsMonitorThread();
  std::unique_lock<Mutex> sending(m_sendLock, std::defer_lock);
  if (cycle)
    (void)sending.try_lock();
  else
    sending.lock();
  *dropped = m_held.Drop(kSigValue);
  if (!sending.owns_lock()) {
    m_restValue.store(value);
    m_restAgain.store(true);
  }
  return QalZelAgCmd::AgentWrite(Record(), value, nullptr, cycle);
}

void QalDev::Lost(unsigned index, double value, const char* why) const {
  Log::Msg(Log::Error, Source, "qaldev [%s] - timed write of %g to signal %u not delivered: %s", m_name, value,
           index, why);
  if (ZelDevice* dev = const_cast<QalDev*>(this)->AsDevice())
    ZelElog::Send(ZelElog::Error, ZelElog::AccessRefused, dev, static_cast<int>(index));
}

unsigned QalDev::LoseAllAtEnd() const {
  // Those sent ahead wait on the other node and land there.
  unsigned const n = m_held.Pending();
  if (n == 0) return 0;
  Log::Msg(Log::Error, Source, "qaldev [%s] - %u timed write(s) lost: this node ends before their time", m_name, n);
  if (ZelDevice* dev = const_cast<QalDev*>(this)->AsDevice())
    ZelElog::Send(ZelElog::Error, ZelElog::AccessRefused, dev, kSigValue);
  return n;
}

bool QalDev::SendHeld(uint32_t now, bool stamped, uint32_t* next) const {
  HeldWrites::Taken t;
  Confirm(now);
  if (!Online()) {
    // Tried again until its time; then it is given up.
    while (m_held.TakeLate(now, t)) Lost(t.index, t.value, "the proxy is offline");
    uint32_t at = now;
    if (!m_held.NextAt(stamped, now, &at)) return false;
    *next = Before(at, now + remotewrite::RetryMs) ? now + remotewrite::RetryMs : at;
    return true;
  }
  // Writes made on the regulator cycle take the other node's mark now.
  for (unsigned index = 0, tries = 0; tries < HeldWrites::MaxSignals && m_held.Unmarked(&index); ++tries) {
    HeldWrites::Mark mark;
    if (!FetchMark(index, &mark)) break;
    DropStale(index, mark);
  }
  unsigned sends = 0;
  for (; sends < kSendsPerPass; ++sends) {
    std::unique_lock<Mutex> sending(m_sendLock, std::try_to_lock);
    if (!sending.owns_lock()) {
      // A direct write is under way: tried again shortly.
      if (!m_held.NextAt(stamped, now, next)) return false;
      *next = now + kBusyMs;
      return true;
    }
    // Set after the last write here left: that one went before it.
    m_restAgain.store(false);
    if (!m_held.Due(now, stamped, t)) break;
    // What the other node dropped since the write was made is dropped here
    // too; the write goes only under the mark it was made under.
    HeldWrites::Mark mark;
    bool const marked = FetchMark(t.index, &mark);
    if (marked && DropStale(t.index, mark) != 0) continue;
    uint32_t const clock = linuxHlpClockMs();
    CompactGlobalTime const stamp = RemoteWriteStamp(t.time, clock);
    if (!stamp.IsValid() && Before(clock, t.time)) {
      // The clock stopped making stamps since the pass began: the write
      // waits for its time after all.
      *next = clock;
      return true;
    }
    bool const ok = Send(t.kind, t.index, t.value, stamp, false);
    HeldWrites::After const after = m_held.Done(t);
    if (m_restAgain.exchange(false) && t.index == kSigValue)
      QalZelAgCmd::AgentWrite(Record(), m_restValue.load(), nullptr, false);
    if (ok) {
      // Ahead of its time it waits on the other node: its restart before
      // then is said here.
      if (marked && stamp.IsValid() && Before(clock, t.time)) m_held.SentAhead(t.index, t.value, t.time, mark.node);
      Sent(t.kind, t.index, t.value);
      continue;
    }
    if (after == HeldWrites::After::Left) Lost(t.index, t.value, "the other node refused it or did not answer");
    // A node that does not answer costs the pass one time-out, not one per
    // write: the rest of this proxy go in the next pass, after the other
    // proxies' writes.
    if (!m_held.NextAt(stamped, now, next)) return false;
    *next = linuxHlpClockMs();
    return true;
  }
  if (sends == kSendsPerPass && m_held.Due(now, stamped, t)) {
    *next = now;
    return true;
  }
  return m_held.NextAt(stamped, now, next);
}

void QalDev::Resolve(DevCreatData& result, const char* name, DevCreatBuf* text) {
  Exploded e;
  if (!Explode(name, text, e)) return;
  QalServerConnection* c = Connect(e);
  if (c == nullptr || !c->Online() || !QalZelDevCmd::ResolveAllowed(*c)) return;
  DevCreatData r;
  DevCreatBuf own;
  if (QalZelDevCmd::FindOrCreateDevice(QalPath(nullptr, c->Index()), e.device, r, text != nullptr ? &own : nullptr) !=
      nullptr)
    return;
  if (!r.ok()) {
    if (r.failed()) result.code = r.code;
    return;
  }
  r.path = QalPath(r.path.Bytes(), c->Index());
  result = r;
  if (text != nullptr) {
    char prefix[80];
    snprintf(prefix, sizeof prefix, "%s/%s/", c->NetworkPort().c_str(), c->NetAddress().c_str());
    text->Append(prefix);
    text->Append(own.c_str()[0] != 0 ? own.c_str() : e.device);
    if (!text->Fitted()) result.code = DevCreatData::Failed;
  }
}

QalDev* QalDev::FindOrCreateDevice(const char* name, WaitFn wait, bool forClient) {
  Exploded e;
  if (!Explode(name, nullptr, e)) return nullptr;
  QalServerConnection* c = Connect(e);
  if (c == nullptr) return nullptr;
  if (QalDev* d = Find(name)) return d;
  if (!QalZelDevCmd::CreateAllowed(*c)) return nullptr;
  char prefix[80];
  snprintf(prefix, sizeof prefix, "%s/%s/", c->NetworkPort().c_str(), c->NetAddress().c_str());
  for (;;) {
    while (!c->Online())
      if (wait == nullptr || !wait(c, nullptr)) return nullptr;
    c->LogEvent(Log::Debug, "search for qaldev [%s]", e.device);
    DevCreatData r;
    DevCreatBuf own;
    qal_err const err = QalZelDevCmd::FindOrCreateDevice(QalPath(nullptr, c->Index()), e.device, r, &own);
    if (err == nullptr && r.ok()) {
      r.path = QalPath(r.path.Bytes(), c->Index());
      // The device's own name when the peer gave one.
      char full[80];
      int const n = snprintf(full, sizeof full, "%s%s", prefix, own.c_str()[0] != 0 ? own.c_str() : e.device);
      if (n < 0 || static_cast<size_t>(n) >= sizeof full) {
        Log::Msg(Log::Error, Source, "name explosion overrun while searching for qaldev [%s]", TextOr(name));
        return nullptr;
      }
      if (QalDev* d = Find(full)) return d;
      QalRes list = QalZelDevCmd::ListSignals(r.path, own.c_str()[0] != 0 ? own.c_str() : e.device);
      if (!list.valid()) return nullptr;
      std::lock_guard<Mutex> g(CreateLock());
      if (QalDev* d = Find(full)) return d;
      if (forClient) {
        if (gClientMade.load() >= ClientCap()) {
          static std::atomic<bool> logged{false};
          if (!logged.exchange(true))
            Log::Msg(Log::Error, Source, "proxy limit of %u reached, [%s] not made", ClientCap(), full);
          return nullptr;
        }
        gClientMade.fetch_add(1);
      }
      return gFactory.load()(r, full, list.data());
    }
    if (err != nullptr || !r.failed() || wait == nullptr || !wait(c, e.device)) return nullptr;
  }
}

// ---------------------------------------------------------------- sink

class QalDevSink::Receiver : public QalLogMcastReceiver {
 public:
  explicit Receiver(QalDevSink& sink) : m_sink(sink) {}
  void ReceiveEvt(const QalPath& path, int event) override { m_sink.ReceiveEvt(path, event); }

 private:
  QalDevSink& m_sink;
};

QalDevSink::QalDevSink() : AlarmJob(AlarmJobPriLo, "QalDevSink") {}

QalDevSink& QalDevSink::Instance() {
  static QalDevSink* sink = [] {
    auto* s = new QalDevSink();   // lives until the process ends
    s->JoinSigEvents();
    s->JoinSinks();
    s->m_receiver = whole::Make<Receiver>(*s);
    return s;
  }();
  return *sink;
}

void QalDevSink::OnSignalChanged(const SigEvent::Info& info) {
  QalDev* d = QalDev::FindByHandle(info.server, info.handle, false);
  if (d == nullptr) return;
  d->InternalUpdate(info.handle - d->Record().handle, info.value, info.time);
}

void QalDevSink::OnParamChanged(const QalPath& path, const char* name, unsigned number, double value,
                                unsigned short time) {
  if ((number & 0xC0) != 0 || name == nullptr) return;
  for (QalDev* d = QalDev::Next(nullptr); d != nullptr; d = QalDev::Next(d)) {
    if (!(d->Record().path == path) || strcasecmp(d->DeviceName(), name) != 0) continue;
    d->InternalUpdate(number + d->Signals(), value, CompactGlobalTime(time));
    return;
  }
}

void QalDevSink::ReceiveEvt(const QalPath& path, int event) {
  if (event == EP_ONLINE) {
    Set(linuxHlpClockMs() + RetryMs);
    return;
  }
  if (event != EP_OFFLINE) return;
  const QalServerConnection* c = path.Hops() == 1 ? QalServerConnection::FindExisting(path[0]) : nullptr;
  if (c != nullptr) gLost.load()(*c);
  for (QalDev* d = QalDev::Next(nullptr); d != nullptr; d = QalDev::Next(d)) {
    DevCreatData const r = d->Record();
    if (r.handle == 0 || !r.path.StartsWith(path.Bytes())) continue;
    d->UpdateHandles(DevCreatData(), c);
  }
  unsigned handles = 0, subscriptions = 0;
  ZelDevMap::RemoteServerLost(path, &handles, &subscriptions);
  Log::Msg(Log::Debug, Source, "qaldev cleanedup %u handles, %u subscriptions", handles, subscriptions);
  Set(linuxHlpClockMs() + RetryMs);
}

void QalDevSink::StartJob() {
  bool offline = false;
  for (QalDev* d = QalDev::Next(nullptr); d != nullptr; d = QalDev::Next(d)) {
    if (d->Online()) continue;
    DevCreatData const old = d->Record();
    const QalServerConnection* c = QalServerConnection::FindExisting(old.path[0]);
    DevCreatData r;
    if (c != nullptr && c->Online()) QalDev::Resolve(r, d->FullName(), nullptr);
    if (!r.ok() || r.handle == 0) {
      offline = true;
      continue;
    }
    d->UpdateHandles(r, c);
    for (unsigned i = 0; i <= d->Signals(); ++i) d->Sig(i).resubscribe();
  }
  if (offline) Set(linuxHlpClockMs() + RetryMs);
}

// ---------------------------------------------------------------- proxy devices

struct QalAgentDevice::Conn {
  char name[32];
  int flags;
  ZelDevice* dev;
};

QalAgentDevice::QalAgentDevice(const DevCreatData& record, const char* name, const QalData& signals)
    : ZelDevice(dstr(name), true, static_cast<int>(CountEntries(record, signals, false)),
                static_cast<int>(CountEntries(record, signals, true))),
      QalDev(record, name, signals) {}

QalAgentDevice::~QalAgentDevice() {
  delete[] m_conns.load();
}

QalDev* QalAgentDevice::CreateAgentDevice(const DevCreatData& record, const char* name, const QalData& signals) {
  return ZelDevice::Make<QalAgentDevice>(record, name, signals);
}

void QalAgentDevice::ConnectionLostHandler(const QalServerConnection& connection) {
  char text[64];
  snprintf(text, sizeof text, "qal-agent: server '%s/%s' lost", connection.NetworkPort().c_str(),
           connection.NetAddress().c_str());
  ZelElog::Send(ZelElog::Error, ZelElog::NodeState, "s", text);
}

uint32_t QalAgentDevice::Status() const {
  QalSig const s = Sig(0);
  if (!Entry(0).subscribed.load()) {
    if (ZelDevice::IsMonitorThread())
      s.subscribe(true);
    else
      s.refresh(ZelDevice::MonitorTime.load());
  }
  double const v = s.value();
  uint32_t st = std::isnan(v) ? 0x80000000u : static_cast<uint32_t>(static_cast<int32_t>(v * 4096.0));
  if (!Online()) st |= 1u;
  return st;
}

bool QalAgentDevice::Read(int sig, double* value) const {
  // Signals the remote device does not list cannot be read there either.
  if (sig < 0 || static_cast<unsigned>(sig) > Signals() || !Entry(static_cast<unsigned>(sig)).listed) {
    PutValue(value, 0.0);
    return false;
  }
  QalSig const s = Sig(static_cast<unsigned>(sig));
  if (!Entry(static_cast<unsigned>(sig)).subscribed.load()) {
    if (ZelDevice::IsMonitorThread())
      s.subscribe(true);
    else
      s.refresh(ZelDevice::MonitorTime.load());
  }
  PutValue(value, s.value());
  return true;
}

const char* QalAgentDevice::SignalName(int sig) const {
  if (sig < 0) return ZelDevice::SignalName(sig);
  if (static_cast<unsigned>(sig) <= Signals()) {
    const SignalInfo& e = Entry(static_cast<unsigned>(sig));
    return e.listed ? e.name : ZelDevice::SignalName(sig);
  }
  return sig > 16 ? "(remote alarm)" : Invalid().name;
}

int QalAgentDevice::SignalUnit(int sig) const {
  if (sig < 1 || static_cast<unsigned>(sig) > Signals()) return ZelDevice::SignalUnit(sig);
  return Entry(static_cast<unsigned>(sig)).unit;
}

bool QalAgentDevice::GetParam(int par, double* value) const {
  if (par < 1 || static_cast<unsigned>(par) > Params()) return false;
  PutValue(value, Entry(Signals() + static_cast<unsigned>(par)).value.load());
  return true;
}

bool QalAgentDevice::DefParam(int par, double* def, double* min, double* max) const {
  if (par < 1 || static_cast<unsigned>(par) > Params()) return false;
  const SignalInfo& e = Entry(Signals() + static_cast<unsigned>(par));
  if (!e.hasDefaults) return false;
  return PutParamDef(def, min, max, e.def, e.min, e.max);
}

const char* QalAgentDevice::ParamName(int par) const {
  if (par < 1 || static_cast<unsigned>(par) > Params()) return ZelDevice::ParamName(par);
  return Entry(Signals() + static_cast<unsigned>(par)).name;
}

int QalAgentDevice::ParamUnit(int par) const {
  if (par < 1 || static_cast<unsigned>(par) > Params()) return ZelDevice::ParamUnit(par);
  return Entry(Signals() + static_cast<unsigned>(par)).unit;
}

bool QalAgentDevice::Write(int sig, double value, uint32_t time) {
  if (sig < 0) return false;
  const bool ok = Sig(static_cast<unsigned>(sig)).set(value, time);
  if (ok && sig == 3) NoteAhead(time);
  return ok;
}

void QalAgentDevice::NoteAhead(uint32_t time) {
  const uint32_t now = linuxHlpClockMs();
  if (static_cast<int32_t>(time - now) <= 0 || RemoteWriteIsNow(time, now)) return;
  const uint64_t mine = (uint64_t{1} << 32) | time;
  uint64_t kept = m_ahead.load(std::memory_order_acquire);
  while ((kept == 0 || static_cast<int32_t>(time - static_cast<uint32_t>(kept)) > 0) &&
         !m_ahead.compare_exchange_weak(kept, mine, std::memory_order_acq_rel)) {
  }
}

bool QalAgentDevice::SetParam(int par, double value) {
  if (par < 1 || static_cast<unsigned>(par) > Params()) return false;
  return Sig(Signals() + static_cast<unsigned>(par)).set(value, 0);
}

double QalAgentDevice::RangeTrunc(double value) {
  int const lo = ParamNumber("MinVal");
  int const hi = ParamNumber("MaxVal");
  double v = value;
  if (hi > 0) v = std::min(v, Entry(Signals() + static_cast<unsigned>(hi)).value.load());
  if (lo > 0) v = std::max(v, Entry(Signals() + static_cast<unsigned>(lo)).value.load());
  return v;
}

void QalAgentDevice::DirectWrite(double value) {
  // The other node drops the set points that wait there; so goes what
  // waits here.
  unsigned dropped = 0;
  const bool ok = SendRest(value, &dropped);
  if (dropped != 0) ZelInOutDevice::NoteDropped();
  if (!ok) {
    ZelClampNote::RecordRefusal(this, "the device's node refused the value");
    return;
  }
  const uint64_t ahead = m_ahead.exchange(0, std::memory_order_acq_rel);
  if (ahead != 0 && static_cast<int32_t>(static_cast<uint32_t>(ahead) - linuxHlpClockMs()) > 0)
    ZelInOutDevice::NoteDropped();
}

bool QalAgentDevice::TrigWrite(double value, uint32_t time) {
  const bool ok = WriteTimed(kSigValue, HeldWrites::Kind::Owner, value, time);
  if (ok) NoteAhead(time);
  return ok;
}

void QalAgentDevice::Notify(bool state, int conn) { QalZelAgCmd::AgentNotify(Record(), state, conn); }

int QalAgentDevice::Negotiate(int first, const char* name) {
  m_negotiated = true;
  return QalZelAgCmd::AgentNegotiate(Record(), first, name);
}

QalAgentDevice::Conn* QalAgentDevice::Connections() {
  if (Conn* c = m_conns.load()) return c;
  std::lock_guard<Mutex> g(m_connLock);
  if (Conn* c = m_conns.load()) return c;
  DevCreatData const r = Record();
  QalRes list = QalZelDevCmd::ListConnections(r.path, DeviceName(), false);
  Conn tmp[ZelDevice::ConnectionProbeLast];
  int n = 0;
  if (list.valid()) {
    const QalData& m = list.data();
    uint32_t pos = 1;
    // The proxies of connected devices share this proxy's port and address.
    size_t const prefix = static_cast<size_t>(DeviceName() - FullName());
    while (pos < m.Length() && n < ZelDevice::ConnectionProbeLast) {
      const char* name = nullptr;
      const char* peer = nullptr;
      uint8_t flags = 0;
      if (!m.read(pos, QalRecord::Connection, &name, &peer, &flags)) break;
      Conn& c = tmp[n++];
      CopyText(c.name, sizeof c.name, name);
      c.flags = flags;
      c.dev = nullptr;
      if (peer[0] != 0) {
        char full[96];
        snprintf(full, sizeof full, "%.*s%s", static_cast<int>(prefix), FullName(), peer);
        if (QalDev* d = QalDev::FindOrCreateDevice(full, nullptr, true)) c.dev = d->AsDevice();
      }
    }
  }
  auto* all = new Conn[n + 1];
  for (int i = 0; i < n; ++i) all[i] = tmp[i];
  all[n] = Conn{{}, 0, nullptr};
  m_connCount.store(n);
  m_conns.store(all);
  return all;
}

ZelDevice* QalAgentDevice::GetConnection(int conn, const char** name, int* flags) {
  if (conn == 1) {
    std::lock_guard<Mutex> g(m_ownerLock);
    if (name != nullptr) *name = "Owner";
    if (flags != nullptr) *flags = m_ownerCode;
    return m_owner;
  }
  if (conn < 2) return nullptr;
  Conn* all = Connections();
  if (conn - 2 >= m_connCount.load()) return nullptr;
  Conn& c = all[conn - 2];
  if (name != nullptr) *name = c.name;
  if (flags != nullptr) *flags = c.flags;
  return c.dev;
}

void QalAgentDevice::NotifyOwner() const {
  ZelDevice* owner = nullptr;
  int code = 0;
  {
    std::lock_guard<Mutex> g(m_ownerLock);
    owner = m_owner;
    code = m_ownerCode;
  }
  if (owner == nullptr) return;
  double const v = Entry(0).value.load();
  uint32_t st = std::isnan(v) ? 0x80000000u : static_cast<uint32_t>(static_cast<int32_t>(v * 4096.0));
  if (!Online()) st |= 1u;
  bool const active = Entry(1).value.load() != 0.0;
  bool const fault = active && (st & ~0x00000002u) != 0;
  owner->Notify(fault, code);
  bool const fault2 = active && (st & ~0xFC000002u) != 0;
  if (fault2 != fault) owner->Notify(fault2, code);
}

bool QalAgentDevice::SendOwner(ZelDevice* owner, int code) {
  bool const take = owner != nullptr && code != 0;
  if (take) {
    Sig(0).subscribe(true);
    Sig(1).subscribe(true);
  }
  int32_t const r = QalZelAgCmd::AgentSetOwner(Record(), take ? owner->Name() : nullptr);
  if (r == -1 && take) {
    ZelElog::Send(ZelElog::Error, ZelElog::OwnedByOther, owner, 3);
    return false;
  }
  {
    std::lock_guard<Mutex> g(m_ownerLock);
    m_owner = take ? owner : nullptr;
    m_ownerCode = take ? code : 0;
  }
  NotifyOwner();
  return true;
}

bool QalAgentDevice::SetConnection(int conn, ZelDevice* dev, int peerConn) {
  if ((conn & ~static_cast<int>(ConnOwnerReq)) == 1) {
    {
      // Another local owner keeps the proxy until it releases it.
      std::lock_guard<Mutex> g(m_ownerLock);
      if (m_owner != nullptr && dev != nullptr && m_owner != dev) return false;
    }
    if (dev == nullptr) peerConn = 0;
    return SendOwner(dev, peerConn);
  }
  if ((static_cast<uint32_t>(conn) & ConnSide) != 0) {
    Log::Msg(Log::Warning, Source, "qaldev [%s] - %s", FullName(), "signal mirroring not implemented !");
    return false;
  }
  return ZelDevice::SetConnection(conn, dev, peerConn);
}

void QalAgentDevice::UpdateHandles(const DevCreatData& record, const QalServerConnection* connection) {
  bool const wasOnline = Online();
  QalDev::UpdateHandles(record, connection);
  ZelDevice* owner = nullptr;
  int code = 0;
  {
    std::lock_guard<Mutex> g(m_ownerLock);
    owner = m_owner;
    code = m_ownerCode;
  }
  if (wasOnline && !Online()) {
    if (owner != nullptr) {
      NotifyOwner();
      ZelElog::Send(ZelElog::Error, ZelElog::SelfBlocked, this, 3);
    }
  } else if (!wasOnline && Online()) {
    if (owner != nullptr) SendOwner(owner, code);
    if (m_negotiated)
      Log::Msg(Log::Warning, Source, "qaldev [%s] - %s", FullName(), "alarm re-negotiation not implemented !");
  }
}

namespace {

struct DeferredSubscription {
  const QalAgentDevice* dev;
  unsigned char signal;
  bool on;
};

// A subscription asked for on the regulator cycle, sent from the low
// delegate worker.
void SubscribeLater(void* arg) {
  const auto* s = static_cast<const DeferredSubscription*>(arg);
  qal_err const err = s->dev->QalDev::SubscribeSignal(s->signal, s->on);
  if (err == nullptr) return;
  s->dev->Entry(s->signal).subscribed.store(!s->on);
  Log::Msg(Log::Debug, Source, "qalsig [%s/%s] subscribe failed : %s", s->dev->FullName(),
           s->dev->Entry(s->signal).name, err.text());
}

}  // namespace

qal_err QalAgentDevice::SubscribeSignal(unsigned char signal, bool on) const {
  QalSignalHandle const proxy = LocalHandle();
  if (proxy == 0) {
    // Straight to the remote node; never waited for on the regulator cycle.
    if (!ZelDevice::IsMonitorThread()) return QalDev::SubscribeSignal(signal, on);
    DeferredSubscription const s{this, signal, on};
    return QalDelegateForce(&SubscribeLater, &s, sizeof s) ? qal_err() : qal_err("out of buffer space");
  }
  qal_err const err = ZelDevMap::Subscribe(this, proxy, signal, on);
  if (err != nullptr)
    Log::Msg(Log::Error, Source, "qaldev [%s] - subscribe (%d) failed : %s", FullName(), signal, err.text());
  return err;
}

void QalAgentDevice::InternalUpdate(unsigned index, double value, const CompactGlobalTime& time) const {
  if (index >= Entries()) return;
  QalDev::InternalUpdate(index, value, time);
  if (index > Signals()) NotifyParamChange(static_cast<int>(index - Signals()), value);
  if (index <= 1) NotifyOwner();
}

// ---------------------------------------------------------------- manager

namespace {

// While a configuration loads, asks the domain's wait handler (which
// sleeps and gives up at the load's time-out); never on a protocol worker.
bool AgentWait(const QalServerConnection* c, const char* name) {
  ZelFxDevManager::TimeoutHandlerFn h = ZelFxDevManager::TimeoutHandler();
  if (h == nullptr || c == nullptr || IsQalDelegate(pthread_self())) return false;
  char what[96];
  if (name == nullptr)
    snprintf(what, sizeof what, "[qal-agent@%s/%s - get online]", c->NetworkPort().c_str(), c->NetAddress().c_str());
  else
    snprintf(what, sizeof what, "[qal-agent@%s/%s/%s]", c->NetworkPort().c_str(), c->NetAddress().c_str(), name);
  return h(0, what);
}

bool IsAgent(const ZelDevice* dev) {
  for (QalDev* d = QalDev::Next(nullptr); d != nullptr; d = QalDev::Next(d))
    if (d->AsDevice() == dev) return true;
  return false;
}

QalSignalHandle AgentToHandle(const ZelDevice* dev) {
  for (QalDev* d = QalDev::Next(nullptr); d != nullptr; d = QalDev::Next(d))
    if (d->AsDevice() == dev) return d->LocalHandle();
  return 0;
}

ZelDevice* ProxyByHandle(uint8_t server, QalSignalHandle handle) {
  QalDev* proxy = QalDev::FindByHandle(server, handle, true);
  return proxy != nullptr ? proxy->AsDevice() : nullptr;
}

ZelDevice* AgentFromHandle(QalSignalHandle handle) {
  if (handle == 0) return nullptr;
  for (QalDev* d = QalDev::Next(nullptr); d != nullptr; d = QalDev::Next(d))
    if (d->LocalHandle() == handle) return d->AsDevice();
  return nullptr;
}

void ResolveHook(DevCreatData& result, const char* name, DevCreatBuf* text) { QalDev::Resolve(result, name, text); }

linuxExitHandler gExitBefore = nullptr;

// As the node ends on its own (quit): the writes that wait here for
// another node are said to be lost. Not on a fault, where the locks they
// take may be held.
int HeldAtExit(const char* reason) {
  if (reason == nullptr) {
    unsigned lost = 0;
    for (QalDev* d = QalDev::Next(nullptr); d != nullptr; d = QalDev::Next(d)) lost += d->LoseAllAtEnd();
    // Shown before the process is gone.
    if (lost != 0) Log::Flush(1000);
  }
  return gExitBefore != nullptr ? gExitBefore(reason) : 0;
}

}  // namespace

QalAgentClient::QalAgentClient() : ZelFxDevManager(nullptr) {}

ZelDevice* QalAgentClient::Create(const dstr& name) {
  if (strchr(name.c_str(), '/') == nullptr) return nullptr;
  QalDev* d = QalDev::FindOrCreateDevice(name.c_str(), &AgentWait, !CfgDomain::IsLoading());
  return d != nullptr ? d->AsDevice() : nullptr;
}

ZelDevice* QalAgentClient::FindEx(const dstr& name) {
  const char* n = name.c_str();
  if (n[0] == 0 || strchr(n, '/') != nullptr) return nullptr;
  for (unsigned i = 1; i < 32; ++i)
    if (QalServerConnection* c = QalServerConnection::FindExisting(static_cast<uint8_t>(i)))
      if (c->NetAddress() == n) return nullptr;
  for (unsigned i = 1; i < 32; ++i) {
    QalServerConnection* c = QalServerConnection::FindExisting(static_cast<uint8_t>(i));
    if (c == nullptr || !c->Online() || !QalZelDevCmd::CreateAllowed(*c)) continue;
    char full[96];
    snprintf(full, sizeof full, "%s/%s/%s", c->NetworkPort().c_str(), c->NetAddress().c_str(), n);
    if (QalDev* d = QalDev::FindOrCreateDevice(full, nullptr, !CfgDomain::IsLoading()))
      if (ZelDevice* dev = d->AsDevice()) return dev;
  }
  return nullptr;
}

void QalAgentClient::Install() {
  static QalAgentClient* client = [] {
    auto* c = new QalAgentClient();   // lives until the process ends
    c->CtorFinalize("QalAgent", false);
    QalDev::SetFactory(&QalAgentDevice::CreateAgentDevice);
    QalDev::SetConnectionLost(&QalAgentDevice::ConnectionLostHandler);
    ZelDevMap::SetAgentTest(&IsAgent);
    ZelDevMap::SetAgentHandles(&AgentToHandle, &AgentFromHandle);
    ZelDevMap::SetRemoteSubscribe(&QalZelDevCmd::SignalSubscribe);
    DevCreatData::SetRemoteResolver(&ResolveHook);
    DevCreatData::SetProxyHandle(&RemoteDev::FindOrCreateProxy);
    ZelFxDevManager::SetFindExHandler(&QalAgentClient::FindEx);
    QalDevSink::Instance();
    // Made here, so that no writer (the regulator among them) makes it.
    HeldJob::Instance();
    gExitBefore = linuxHandlerInstall(&HeldAtExit);
    QalAgentHandlerSink::Install(&ProxyByHandle);
    ZelMcast::ClientInit();
    return c;
  }();
  (void)client;
}
