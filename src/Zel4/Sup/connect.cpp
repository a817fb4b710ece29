// Signal connections: links, sinks, targets and the two passes.
#include "Zel4/Sup/connect.h"

#include <cstdio>
#include <cstdlib>

#include "OS/clock.h"
#include "OS/locks.h"
#include "OS/rtc.h"
#include "lib/core/lang/str_buf.h"
#include "lib/core/sys/zel_assert.h"

namespace {

// Status values are divided by this to give a link value: a Status() of 8192 is stored as 2.0.
constexpr double kStatusScale = 4096.0;
// Connection number of the owner connection; AddTarget asks for it on a target, and a sink checks
// it in SetConnection.
constexpr int kOwnerConn = 1;
// The peer number a source device must pass when it takes a sink as its mirror;
// SignalSink::SetConnection accepts connection 1 only with this value.
constexpr int kMirrorPeer = static_cast<int>(ZelDevice::ConnSide | 3u);

// Compact time stamp of the present moment, for multicast records sent outside the regulator
// cycle.
uint16_t StampNow() { return RealTimeClock::CgtNow().Raw(); }

}  // namespace

// The global lists. The mutex is made the first time it is needed and lives
// for the whole process; heads are published with release and walked with
// acquire.
struct ConnectionLists {
  static ConnectionLists& Get() {
    // Allocated once and never deleted, so the mutex and list heads stay usable for the rest of
    // the process.
    static ConnectionLists* l = new ConnectionLists;
    return *l;
  }
  Mutex mx;
  std::atomic<const SignalLink*> all{nullptr};
  std::atomic<const SignalLink*> status{nullptr};
  std::atomic<const SignalLink*> polled{nullptr};
  SignalSink* spare = nullptr;  // under mx
  std::atomic<SignalLink::McastAppend> append{nullptr};

  // Under mx.
  const SignalLink* Find(uint32_t dev, int sig) const {
    for (const SignalLink* l = all.load(std::memory_order_acquire); l != nullptr; l = l->nextAll)
      if (l->SourceHandle() == dev && l->SourceSignal() == sig) return l;
    return nullptr;
  }
  void Publish(SignalLink* l) {
    // The relaxed head loads followed by stores are only correct because the caller holds mx; the
    // next pointers are set before the release stores, so a walker that loads a head with acquire
    // sees complete records.
    l->nextAll = all.load(std::memory_order_relaxed);
    // Mirror links go only on the list of all links, since no pass reads them.
    if (l->kind == SignalLink::StatusLink) {
      l->nextKind = status.load(std::memory_order_relaxed);
      status.store(l, std::memory_order_release);
    } else if (l->kind == SignalLink::PolledLink) {
      l->nextKind = polled.load(std::memory_order_relaxed);
      polled.store(l, std::memory_order_release);
    }
    all.store(l, std::memory_order_release);
  }
};

// ---------------------------------------------------------------- curves
InvCurve& InvCurve::Shared() {
  // One instance, never freed, so the curve references held by targets stay valid.
  static InvCurve* c = new InvCurve;
  return *c;
}

// ---------------------------------------------------------------- targets
SignalPush* SignalPush::AddTarget(SignalLink& link, const ZelCurve& curve, ZelDevice* target,
                                  int32_t sig) {
  // Owner mode cannot be requested directly; it is reached only through a request for signal 3
  // below.
  if (target == nullptr || sig == kOwnerMode) return nullptr;
  SignalPush* rec = nullptr;
  {
    ConnectionLists& l = ConnectionLists::Get();
    MutexLock g(l.mx);
    SignalPush* head = link.targets.load(std::memory_order_relaxed);
    for (SignalPush* p = head; p != nullptr; p = p->next)
      if (p->target == target->Handle() && std::abs(p->Signal()) == std::abs(sig)) return nullptr;
    rec = new SignalPush(curve, target->Handle(), sig, head);
    // The record is complete before this release store, so a pass walking the list without the
    // mutex never sees it half built.
    link.targets.store(rec, std::memory_order_release);
  }
  // Runs outside the mutex because it calls into the device. Until the store of kOwnerMode below,
  // passes write this record with Write(3, ...); after it, with DirectSet.
  if (sig == 3 && target->GetConnection(kOwnerConn, nullptr, nullptr) == nullptr) {
    // The peer number is the target's handle: the target hands it back in
    // its blocking notifications, which find the record by it.
    if (target->SetConnection(kOwnerConn, &link, static_cast<int>(target->Handle())))
      rec->signal.store(kOwnerMode, std::memory_order_release);
  }
  return rec;
}

void SignalPush::UpdateTarget(double v) {
  ZelDevice* dev = Target();
  if (dev == nullptr) return;
  // Every write goes through the curve; with InvCurve, v = 0 writes 1 and v = 5 writes 0.
  const double y = curve.LookUp(v);
  const int32_t sig = Signal();
  // A negative signal other than kOwnerMode writes nothing, and a disabled owner-mode target is
  // skipped.
  if (sig == kOwnerMode) {
    if (IsEnabled()) dev->DirectSet(y);
  } else if (sig > 0) {
    dev->Write(sig, y, linuxHlpClockMs());
  }
}

void SignalPush::UpdateTimed(double v, uint32_t time) {
  ZelDevice* dev = Target();
  if (dev == nullptr) return;
  const double y = curve.LookUp(v);
  const int32_t sig = Signal();
  if (sig == kOwnerMode) {
    if (IsEnabled()) dev->TrigWrite(y, time);
  } else if (sig > 0) {
    dev->Write(sig, y, time);
  }
}

// ---------------------------------------------------------------- links
void SignalLink::SetMcastAppend(McastAppend append) {
  ConnectionLists::Get().append.store(append, std::memory_order_release);
}

SignalLink::SignalLink(ZelDevice* src, int sig, Kind k)
    : ZelDevice(0), source(src == nullptr ? 0 : src->Handle()), signal(sig), kind(k) {}

SignalLink::~SignalLink() {
  // Only the records are freed; their curves are held by reference and stay.
  for (SignalPush* p = targets.load(std::memory_order_acquire); p != nullptr;) {
    SignalPush* n = p->next;
    delete p;
    p = n;
  }
}

const char* SignalLink::Name() const {
  ZelDevice* dev = Source();
  return dev == nullptr ? ZelDevice::Name() : dev->Name();
}

void SignalLink::ReportNotServed(const char* operation) const {
  str_buf<96> text;
  // The text is limited to 96 bytes; snprintf cuts a longer message.
  snprintf(text.data(), 96, "Connection::SignalSink::%s not implemented", operation);
  InternalError(text.c_str());
}

int SignalLink::SignalUnit(int sig) const {
  ReportNotServed("SignalUnit");
  return ZelDevice::SignalUnit(sig);
}

const char* SignalLink::SignalName(int sig) const {
  ZelDevice* dev = Source();
  return dev == nullptr ? ZelDevice::SignalName(sig) : dev->SignalName(sig);
}

bool SignalLink::Read(int sig, double* v) const {
  ReportNotServed("Read");
  return ZelDevice::Read(sig, v);
}

ZelDevice* SignalLink::GetConnection(int conn, const char** name, int* peerConn) {
  ReportNotServed("GetConnection");
  return ZelDevice::GetConnection(conn, name, peerConn);
}

const char* SignalLink::ParamName(int par) const {
  ReportNotServed("ParamName");
  return ZelDevice::ParamName(par);
}

bool SignalLink::GetParam(int par, double* v) const {
  ReportNotServed("GetParam");
  return ZelDevice::GetParam(par, v);
}

void SignalLink::Notify(bool blocked, int peer) {
  // The peer is the target handle that AddTarget passed to SetConnection, turned back into a
  // handle.
  const uint32_t h = static_cast<uint32_t>(peer);
  for (SignalPush* p = targets.load(std::memory_order_acquire); p != nullptr; p = p->next) {
    if (p->target != h) continue;
    // exchange returns the previous enabled flag; was == blocked means the state changed. For
    // example, enabled (true) and then blocked (true) is a change. Other targets only get the flag
    // updated.
    const bool was = p->enabled.exchange(!blocked, std::memory_order_acq_rel);
    if (p->Signal() == SignalPush::kOwnerMode && was == blocked) {
      if (ZelDevice* dev = p->Target()) {
        if (blocked)
          dev->DirectWrite(0.0);
        else
          dev->TrigWrite(p->curve.LookUp(Value()), linuxHlpClockMs());
      }
    }
    // Only the first record for this handle, the newest, is handled.
    return;
  }
}

const char* SignalLink::KindName() const {
  switch (kind) {
    case StatusLink: return "FastPoll";
    case PolledLink: return "SlowPoll";
    default: return "Mirror";
  }
}

double SignalLink::Value() const {
  std::lock_guard<Mutex> g(valueMx);
  return value;
}

// The check is exact comparison, so a NaN always counts as a change; an equal value leaves the
// passes and sinks with nothing to send.
bool SignalLink::Store(double v) {
  std::lock_guard<Mutex> g(valueMx);
  if (v == value) return false;
  value = v;
  return true;
}

void SignalLink::Set(double v) {
  std::lock_guard<Mutex> g(valueMx);
  value = v;
}

void SignalLink::Append(double v, bool changed, uint16_t stamp) const {
  const uint16_t id = McastId();
  // Id 0 means not subscribed; without an installed append function nothing is sent either.
  if (id == 0) return;
  if (McastAppend append = ConnectionLists::Get().append.load(std::memory_order_acquire))
    append(id, v, changed, stamp);
}

void SignalLink::McastSubscribe(uint16_t id) {
  // The id is stored before Append, because Append reads it back and returns early on 0.
  mcastId.store(id, std::memory_order_release);
  if (id != 0) Append(Value(), false, StampNow());
}

void SignalLink::UpdateAll(double v, const uint32_t* time) {
  for (SignalPush* p = targets.load(std::memory_order_acquire); p != nullptr; p = p->next) {
    if (time != nullptr)
      p->UpdateTimed(v, *time);
    else
      p->UpdateTarget(v);
  }
}

const SignalLink* SignalLink::First() {
  return ConnectionLists::Get().all.load(std::memory_order_acquire);
}

SignalLink* SignalLink::FindOrCreate(ZelDevice* dev, int sig) {
  if (dev == nullptr) return nullptr;
  ConnectionLists& l = ConnectionLists::Get();
  // Look-up and creation both run under mx, so two callers never make two links for the same
  // source signal.
  MutexLock g(l.mx);
  if (const SignalLink* found = l.Find(dev->Handle(), sig)) return const_cast<SignalLink*>(found);
  if (sig != 0) {
    // A device that takes the sink as its mirror pushes its values into it.
    if (l.spare == nullptr) l.spare = new SignalSink;
    SignalSink* sink = l.spare;
    // Prepare runs before the offer, so the sink already names this source, which its
    // SetConnection check compares against.
    sink->Prepare(dev, sig);
    if (dev->SetConnection(static_cast<int>(ZelDevice::ConnSide | static_cast<uint32_t>(sig)), sink, 3)) {
      l.spare = nullptr;
      l.Publish(sink);
      return sink;
    }
  }
  // Signal 0 always gets a status link. Another signal needs a successful Read, whose value seeds
  // the link so the polled pass reports only later changes.
  double v = 0.0;
  if (sig == 0)
    v = dev->Status() / kStatusScale;
  else if (!dev->Read(sig, &v))
    return nullptr;
  SignalLink* link = ZelDevice::Make<SignalLink>(dev, sig, sig == 0 ? StatusLink : PolledLink);
  // Set without valueMx because no other thread can reach the link before Publish.
  link->value = v;
  l.Publish(link);
  return link;
}

void SignalLink::MonitorPolled() {
  // One stamp for the whole pass, so every change found in it carries the same time.
  const uint16_t stamp = StampNow();
  for (const SignalLink* c = ConnectionLists::Get().polled.load(std::memory_order_acquire); c != nullptr;
       c = c->nextKind) {
    SignalLink* l = const_cast<SignalLink*>(c);
    ZelDevice* dev = l->Source();
    double v = 0.0;
    // Skipped when the source is gone, unreadable or unchanged; otherwise Store has already kept
    // the new value.
    if (dev == nullptr || !dev->Read(l->SourceSignal(), &v) || !l->Store(v)) continue;
    l->Append(v, true, stamp);
    l->UpdateAll(v, nullptr);
  }
}

void SignalLink::MonitorStatus() {
  const uint16_t stamp = ZelDevice::MonitorTime.load(std::memory_order_acquire);
  for (const SignalLink* c = ConnectionLists::Get().status.load(std::memory_order_acquire); c != nullptr;
       c = c->nextKind) {
    SignalLink* l = const_cast<SignalLink*>(c);
    // Status links feed only the multicast, so unsubscribed ones are not even read.
    if (l->McastId() == 0) continue;
    ZelDevice* dev = l->Source();
    if (dev == nullptr) continue;
    const double v = dev->Status() / kStatusScale;
    // Targets are not updated here; only the multicast gets status changes.
    if (l->Store(v)) l->Append(v, true, stamp);
  }
}

// ---------------------------------------------------------------- sinks
SignalSink::SignalSink() : SignalLink(nullptr, 0, MirrorLink) {}
SignalSink::~SignalSink() = default;

void SignalSink::Prepare(ZelDevice* dev, int sig) {
  source.store(dev == nullptr ? 0 : dev->Handle(), std::memory_order_release);
  signal.store(sig, std::memory_order_release);
  // A spare sink left from a refused offer starts again from 0.
  Set(0.0);
}

bool SignalSink::Write(int sig, double v, uint32_t time) {
  // Only signal 3 is accepted; other signals return false and change nothing.
  if (sig != 3) return false;
  return TrigWrite(v, time);
}

bool SignalSink::SetConnection(int conn, ZelDevice* dev, int peerConn) {
  if (conn != kOwnerConn) return ZelDevice::SetConnection(conn, dev, peerConn);
  // Only answers the hand-shake; nothing is stored here.
  return dev != nullptr && dev->Handle() == SourceHandle() && peerConn == kMirrorPeer;
}

void SignalSink::DirectWrite(double v) {
  // An unchanged value stops here: no multicast and no target writes.
  if (!Store(v)) return;
  if (McastId() != 0) {
    // On the regulator thread the record uses the cycle's stamp and counts as a change; elsewhere
    // it is not a change and is stamped now.
    if (ZelDevice::IsMonitorThread())
      Append(v, true, ZelDevice::MonitorTime.load(std::memory_order_acquire));
    else
      Append(v, false, StampNow());
  }
  UpdateAll(v, nullptr);
}

bool SignalSink::TrigWrite(double v, uint32_t time) { return TrigWriteEx(v, time, time); }

bool SignalSink::TrigWriteEx(double v, uint32_t time, uint32_t stamp) {
  // Unlike DirectWrite, the value is stored and passed on even when unchanged, and the result is
  // always true.
  Set(v);
  // The local ms time is converted to the compact global stamp of the multicast.
  if (McastId() != 0) Append(v, false, CompactGlobalTime::FromLocal(stamp).Raw());
  UpdateAll(v, &time);
  return true;
}

// ---------------------------------------------------------------- interface
bool Connection::Create(ZelDevice* src, int s, ZelDevice* target, int t, bool invert,
                        const ZelCurve* curve) {
  if (src == nullptr || target == nullptr) return false;
  const ZelCurve* chosen;
  CurveInvert* made = nullptr;
  // Without a curve, invert picks the shared InvCurve and non-inverted picks the identity; with a
  // curve, invert wraps it in a new CurveInvert.
  if (curve == nullptr)
    chosen = invert ? static_cast<const ZelCurve*>(&InvCurve::Shared()) : &ZelCurve::DummyCurve;
  else if (invert)
    chosen = made = new CurveInvert(*curve);
  else
    chosen = curve;
  SignalLink* link = SignalLink::FindOrCreate(src, s);
  // Without a link the new CurveInvert is freed, and only an identity connection is handed to the
  // source device itself.
  if (link == nullptr) {
    delete made;
    if (chosen != &ZelCurve::DummyCurve) return false;
    return src->SetConnection(s, target, t);
  }
  SignalPush* rec = SignalPush::AddTarget(*link, *chosen, target, t);
  if (rec == nullptr) {
    delete made;  // never reached any list
    return false;
  }
  // The new target gets the link's present value at once instead of waiting for the next change.
  rec->UpdateTarget(link->Value());
  return true;
}

bool Connection::McastSubscribe(ZelDevice* device, int sig, uint16_t id) {
  SignalLink* link = SignalLink::FindOrCreate(device, sig);
  if (link == nullptr) return false;
  link->McastSubscribe(id);
  return true;
}

Connection::Source Connection::Next(const Source& s) {
  // None starts at the newest link; the last link gives None.
  return Source(s == None ? SignalLink::First() : s.Link()->NextLink());
}

Connection::Target Connection::Source::Next(const Target& t) const {
  if (link == nullptr) return None;
  return Target(t == None ? link->Targets() : t.Record()->Next());
}

int32_t Connection::Target::Signal() const {
  // Absolute value, so an owner-mode target is listed as signal 3.
  return rec == nullptr ? 0 : std::abs(rec->Signal());
}

const char* Connection::Target::Mode() const {
  if (rec == nullptr) return "";
  if (rec->Signal() != SignalPush::kOwnerMode) return "Write";
  // An owner-mode target is shown as Direct or Blocked by its enabled flag, which Notify keeps.
  return rec->IsEnabled() ? "Direct" : "Blocked";
}

const char* Connection::Target::SignalName() const {
  const int32_t sig = Signal();
  // Signal 0 is the status of the target device.
  if (sig == 0) return "Status";
  ZelDevice* dev = Device();
  return dev == nullptr ? "- undef -" : dev->SignalName(sig);
}
