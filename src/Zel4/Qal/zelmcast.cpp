// Subscriber lists of the received multicasts.
#include "Zel4/Qal/zelmcast.h"

#include <mutex>

#include "OS/locks.h"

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

// ---------------------------------------------------------------- sending
// Placeholders until the senders are built: nothing is queued or sent.

void ZelMcast::Append(const SigInfo&, bool, CompactGlobalTime) {}
void ZelMcast::Monitor() {}
void ZelMcast::SendLinearCurve(const char*, unsigned, double) {}
bool ZelMcast::MakeByCallback(unsigned, Callback, void*) { return false; }
void ZelMcast::ClientInit() {}
