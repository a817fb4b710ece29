// Input devices, the monitor pass and the hardware refresh pass.
#include "Zel4/Dev/zelinput.h"


#include <thread>

#include "OS/locks.h"
#include "lib/core/lang/backlink.h"
#include "OS/passmark.h"

namespace {

constexpr int kMirrorConn = static_cast<int>(ZelDevice::ConnSide | 3u);
constexpr int kPartnerConn = static_cast<int>(ZelDevice::ConnSide | 6u);

}  // namespace

// The monitor list: appended at the tail; the mutex serialises joining and
// leaving of both lists.
class ZelMonitorList {
 public:
  static ZelMonitorList& Get() {
    static ZelMonitorList l;
    return l;
  }
  Mutex changeMx;
  std::atomic<ZelInputDevice*> head{nullptr};
  ZelInputDevice* tail = nullptr;  // under changeMx
  PassMark pass;
  std::atomic<int32_t> rate{16};
  std::atomic<void (*)()> extra{nullptr};

  void Join(ZelInputDevice* d) {
    d->monNext.store(nullptr, std::memory_order_relaxed);
    d->monPrev = tail;
    d->onMonitor.store(true, std::memory_order_relaxed);
    // Publish with the link already in place.
    if (tail == nullptr)
      head.store(d, std::memory_order_release);
    else
      tail->monNext.store(d, std::memory_order_release);
    tail = d;
  }
  // d is on the list (onMonitor): unlinked through its back link, without a
  // walk.
  void Leave(ZelInputDevice* d) {
    ZelInputDevice* prev = backlink::Unlink<&ZelInputDevice::monNext, &ZelInputDevice::monPrev>(head, d);
    if (tail == d) tail = prev;
    // The own link stays, so a pass standing here walks on to the rest.
    d->onMonitor.store(false, std::memory_order_release);
  }
};

// The refresh list: pushed at the head.
class ZelRefreshList {
 public:
  static ZelRefreshList& Get() {
    static ZelRefreshList l;
    return l;
  }
  std::atomic<ZelHwInputDevice*> head{nullptr};
  PassMark pass;
  std::atomic<int32_t> rate{16};

  void Join(ZelHwInputDevice* d) {
    ZelHwInputDevice* first = head.load(std::memory_order_relaxed);
    d->refNext.store(first, std::memory_order_relaxed);
    d->refPrev = nullptr;
    if (first != nullptr) first->refPrev = d;
    d->onRefresh.store(true, std::memory_order_relaxed);
    head.store(d, std::memory_order_release);
  }
  // d is on the list (onRefresh): unlinked through its back link, without a
  // walk. Its own link stays, so a pass standing here walks on to the rest.
  void Leave(ZelHwInputDevice* d) {
    backlink::Unlink<&ZelHwInputDevice::refNext, &ZelHwInputDevice::refPrev>(head, d);
    d->onRefresh.store(false, std::memory_order_release);
  }
};

// ------------------------------------------------------------ ZelInputDevice

ZelInputDevice::ZelInputDevice(const dstr& name, bool fixed, int signalLast, int paramLast)
    : ZelDevice(name, fixed, signalLast, paramLast) {}

ZelInputDevice::~ZelInputDevice() { LeaveLists(); }

void ZelInputDevice::OnRetire() {
  LeaveLists();
  ZelDevice::OnRetire();
}

void ZelInputDevice::LeaveLists() {
  // Readers in other threads (the event log) stop finding the device before
  // any part of it is torn down.
  Withdraw();
  EnableMonitor(false);
  ZelMonitorList::Get().pass.WaitIdle();
}

namespace {
constexpr ZelSignalSpec kInputSignals[] = {
    {4, "Mean", kNoUnit, ZelAccess::Read},
    {5, "Accu", kNoUnit, ZelAccess::Read},
    {6, "RawVal", kNoUnit, ZelAccess::Read},
};
}  // namespace

const ZelDeviceTables& ZelInputDevice::ClassTables() {
  static const ZelDeviceTables tables{kInputSignals, {}, &ZelDevice::ClassTables()};
  return tables;
}

bool ZelInputDevice::SetConnection(int conn, ZelDevice* dev, int peerConn) {
  if (conn == kMirrorConn) {
    if (peerConn != 3) return false;
    return InitMirror(dev, mirror, 3);
  }
  return ZelDevice::SetConnection(conn, dev, peerConn);
}

void ZelInputDevice::EnableMonitor(bool on) {
  ZelMonitorList& l = ZelMonitorList::Get();
  MutexLock g(l.changeMx);
  if (onMonitor.load(std::memory_order_relaxed) == on) return;
  if (on)
    l.Join(this);
  else
    l.Leave(this);
}

void ZelInputDevice::EnableMonitorWhenWhole() {
  if (BeingBuilt())
    monitorWhenWhole = true;
  else
    EnableMonitor(true);
}

void ZelInputDevice::OnWhole() {
  if (!monitorWhenWhole) return;
  monitorWhenWhole = false;
  EnableMonitor(true);
}

void ZelInputDevice::MonitorState() { EnableMonitor(false); }

ZelDevice* ZelInputDevice::Mirror() const {
  return std::atomic_ref<ZelDevice*>(const_cast<ZelDevice*&>(mirror)).load(std::memory_order_acquire);
}

void ZelInputDevice::MonitorAll() {
  ZelMonitorList& l = ZelMonitorList::Get();
  l.pass.Begin();
  for (ZelInputDevice* d = l.head.load(std::memory_order_acquire); d != nullptr;
       d = d->monNext.load(std::memory_order_acquire)) {
    // A device that left during the pass is passed over, not called.
    if (d->onMonitor.load(std::memory_order_acquire)) d->MonitorState();
  }
  l.pass.End();
  if (void (*hook)() = l.extra.load(std::memory_order_acquire)) hook();
}

void ZelInputDevice::SetMonitorRate(int32_t ms) {
  ZelMonitorList::Get().rate.store(ms, std::memory_order_release);
}

int32_t ZelInputDevice::MonitorRate() { return ZelMonitorList::Get().rate.load(std::memory_order_acquire); }

void ZelInputDevice::SetExtraMonitor(void (*hook)()) {
  ZelMonitorList::Get().extra.store(hook, std::memory_order_release);
}

bool ZelInputDevice::InitMirror(ZelDevice* dev, ZelDevice*& mirrorRef, int sig) {
  std::atomic_ref<ZelDevice*> m(mirrorRef);
  ZelDevice* old = m.load(std::memory_order_acquire);
  if (dev != nullptr && dev != old) {
    // The new mirror must take this input as its owner.
    m.store(dev, std::memory_order_release);
    if (!dev->SetConnection(1, this, kMirrorConn)) {
      m.store(old, std::memory_order_release);
      return false;
    }
  }
  // Release the previous mirror; the same device again keeps its owner.
  if (old != nullptr && old != dev) old->SetConnection(1, this, 0);
  m.store(dev, std::memory_order_release);
  if (dev == nullptr) return true;
  double v = 0.0;
  if (Read(sig, &v)) dev->DirectWrite(v);
  EnableMonitor(true);
  return true;
}

// ---------------------------------------------------------- ZelHwInputDevice

ZelHwInputDevice::ZelHwInputDevice(const dstr& name, bool fixed, int signalLast, int paramLast)
    : ZelInputDevice(name, fixed, signalLast, paramLast),
      partner(&ZelDevice::DummyDevice),
      filter(this, 3, RefreshRate()) {}

ZelHwInputDevice::~ZelHwInputDevice() { LeaveLists(); }

void ZelHwInputDevice::OnRetire() {
  LeaveLists();
  ZelInputDevice::OnRetire();
}

void ZelHwInputDevice::LeaveLists() {
  EnableRefresh(false);
  ZelRefreshList::Get().pass.WaitIdle();
  ZelInputDevice::LeaveLists();
}

ZelDevice* ZelHwInputDevice::Partner() const { return partner.load(std::memory_order_acquire); }

bool ZelHwInputDevice::Write(int sig, double value, uint32_t time) {
  if (sig != 3) return ZelInputDevice::Write(sig, value, time);
  // Re-initialises the input filter; the write itself never succeeds.
  if (value == 0.0)
    filter.InitReal(0.0);
  else if (value < 0.0)
    filter.InitReal(filter.RealValue(true));
  else if (value > 0.0)
    filter.InitReal(filter.RealValue(false));
  return false;
}

bool ZelHwInputDevice::SetConnection(int conn, ZelDevice* dev, int peerConn) {
  if (conn != kPartnerConn) return ZelInputDevice::SetConnection(conn, dev, peerConn);
  if (peerConn != 3) return false;
  ZelDevice* old = Partner();
  if (dev != nullptr && dev != old && !dev->SetConnection(1, this, 6)) return false;
  if (old != nullptr && old != dev && old != &ZelDevice::DummyDevice) old->SetConnection(1, this, 0);
  // A cleared partner is the placeholder device, so the partner is never null.
  partner.store(dev != nullptr ? dev : &ZelDevice::DummyDevice, std::memory_order_release);
  if (dev != nullptr) EnableRefresh(true);
  return true;
}

void ZelHwInputDevice::MonitorState() {
  if (ZelDevice* m = Mirror())
    m->DirectWrite(filter.RealValue(true));
  else
    EnableMonitor(false);
}

void ZelHwInputDevice::EnableRefresh(bool on) {
  ZelMonitorList& ml = ZelMonitorList::Get();
  ZelRefreshList& l = ZelRefreshList::Get();
  MutexLock g(ml.changeMx);
  if (onRefresh.load(std::memory_order_relaxed) == on) return;
  if (on)
    l.Join(this);
  else
    l.Leave(this);
}

void ZelHwInputDevice::RefreshInput() { EnableRefresh(false); }

void ZelHwInputDevice::RefreshInputs() {
  ZelRefreshList& l = ZelRefreshList::Get();
  l.pass.Begin();
  for (ZelHwInputDevice* d = l.head.load(std::memory_order_acquire); d != nullptr;
       d = d->refNext.load(std::memory_order_acquire)) {
    if (d->onRefresh.load(std::memory_order_acquire)) d->RefreshInput();
  }
  l.pass.End();
}

void ZelHwInputDevice::SetRefreshRate(int32_t ms) {
  ZelMonitorList& ml = ZelMonitorList::Get();
  ZelRefreshList& l = ZelRefreshList::Get();
  MutexLock g(ml.changeMx);
  l.rate.store(ms, std::memory_order_release);
  for (ZelHwInputDevice* d = l.head.load(std::memory_order_acquire); d != nullptr;
       d = d->refNext.load(std::memory_order_acquire))
    d->filter.SetSampleRate(ms);
}

int32_t ZelHwInputDevice::RefreshRate() { return ZelRefreshList::Get().rate.load(std::memory_order_acquire); }
