// The conveyor tracker, its object queue and state machine, and the
// configuration keyword "CONVEYORTRACKER".
#include "Zel4Drv/Nalb/Conv/conveyor.h"

#include <cmath>

#include "OS/clock.h"
#include "OS/log.h"
#include "Zel4/Dev/zelcfgkeys.h"
#include "Zel4/Sup/connect.h"
#include "lib/core/cfg/cfgdomain.h"

namespace {

// The shared dummy device stands for "unconnected": Input() and Sync() hold it instead of null, so
// every comparison against ConvDummy() tells whether a reference is connected.
ZelDevice* ConvDummy() { return &ZelDevice::DummyDevice; }

// The owner connection of the sync device, and the tracker's own signal it
// pushes into.
constexpr int kConvOwnerConn = 1;
// The sync device answering the owner request with its own side mark.
constexpr int kConvSyncSideRequest = static_cast<int>(ZelDevice::ConnSide | 9u);

}  // namespace

// ------------------------------------------------------------------ ObjQueue

int ObjQueue::AppendLast(double pos) {
  // The ring is full when the write index is one behind the read index, so one slot stays free.
  // For example, with rd at 0, wr reaches 254 after 254 appends, and (254 + 1) % 255 == 0 makes it
  // full.
  if (Full()) return 0;
  ring[wr] = pos;
  wr = (wr + 1) % kSlots;
  return 1;
}

// Only the read index moves, and the removed value stays in its slot, which is why GetLast still
// sees it.
int ObjQueue::RemoveFirst() {
  if (Empty()) return 0;
  rd = (rd + 1) % kSlots;
  return 1;
}

// On an empty queue *pos is not written, and ReadHead relies on that to leave headPos as it was.
int ObjQueue::GetFirst(double* pos) const {
  if (Empty()) return 0;
  *pos = ring[rd];
  return 1;
}

// -------------------------------------------------------------- ObjContainer

ObjContainer::ObjContainer(ConveyorTracker& owner)
    : owner(owner), filter(&owner, ConveyorTracker::kSigPosition, ZelInputDevice::MonitorRate()) {}

void ObjContainer::SetInput(ZelDevice* dev) {
  // A null device is stored as the dummy, so Input() never returns null. The release store pairs
  // with the acquire load in Input().
  input.store(dev != nullptr ? dev : ConvDummy(), std::memory_order_release);
}

// What the action table does for each event (rows) in each state
// (columns).
const ObjContainer::Action ObjContainer::kActions[4][4] = {
    /* start waiting   */ {&ObjContainer::A1, &ObjContainer::A4, &ObjContainer::A1, &ObjContainer::A4},
    /* stop waiting    */ {&ObjContainer::A4, &ObjContainer::A0, &ObjContainer::A4, &ObjContainer::A0},
    /* queue changed   */ {&ObjContainer::A0, &ObjContainer::A1, &ObjContainer::A0, &ObjContainer::A1},
    /* trigger reached */ {&ObjContainer::A5, &ObjContainer::A5, &ObjContainer::A3, &ObjContainer::A2},
};

void ObjContainer::Say(int severity, const char* text) const {
  // The text goes through "%s", so a '%' in it is never read as a format directive.
  Log::Msg(static_cast<Log::Severity>(severity), owner.Name(), "%s", text);
}

double ObjContainer::Speed() const {
  // The result is 0.0 unless ReadInput stores a value into v.
  double v = 0.0;
  ZelDevice::ReadInput(Input(), ConveyorTracker::kInSpeed, &v);
  return v;
}

bool ObjContainer::ReadHead() { return queue.GetFirst(&headPos) != 0; }

// The caller holds mx. A connected object is measured from its own sync position, otherwise the
// head object is, and an empty queue gives -start. For example, with Current() 1500, headPos 1000
// and start 200, the result is 300.
double ObjContainer::PositionLocked() const {
  if (connected) return Current() - connectedPos - window.start;
  if (!queue.Empty()) return Current() - headPos - window.start;
  return 0.0 - window.start;
}

double ObjContainer::Position() const {
  xlock g(mx);
  return PositionLocked();
}

void ObjContainer::MonitorPass(ZelDevice* mirror) {
  double const speed = Speed();
  double accu = 0.0;
  ZelDevice::ReadInput(Input(), ConveyorTracker::kInAccu, &accu);
  xlock g(mx);
  // Hysteresis: once the flag is set it clears only at |speed| >= 5, and while clear it sets only
  // below 4. At 4.5 mm/s the flag keeps whatever value it had.
  nullSpeed = std::fabs(speed) < (nullSpeed ? kNullOff : kNullOn) ? 1 : 0;
  filter.SampleReal(accu);
  // Current() already includes the sample just taken. The trigger fires only while armed, and it
  // fires once the filtered position reaches the trigger.
  if ((state & kArmed) != 0 && Current() - trigger >= 0.0) RaiseEvent(kEvTrigger);
  if (mirror != nullptr) mirror->DirectWrite(PositionLocked());
}

int ObjContainer::RaiseEvent(uint32_t ev) {
  xlock g(mx);
  // The mutex is recursive, so the actions' own RaiseEvent calls lock again on this thread. An
  // event or state outside the 4x4 table goes to A5.
  if (ev > kEvTrigger || state > 3) return A5();
  return (this->*kActions[ev][state])();
}

// Re-arm without waiting: the end of the window of the head, or idle.
int ObjContainer::A0() {
  if (!ReadHead()) {
    state = 0;
  } else {
    // The end of the head's window. For example, headPos 1000, start 200 and width 1000 give a
    // trigger of 2200. Reaching it in state kArmed selects A3, so the object counts as lost.
    trigger = headPos + window.start + window.width;
    state = kArmed;
  }
  return 1;
}

// Re-arm for waiting: the start of the window of the head; a head inside
// the window already is taken at once.
int ObjContainer::A1() {
  if (connected) {
    Say(Log::Warning, "WaitWobj when allready Connected! ; Ignored");
    return 0;
  }
  // With nothing queued, the container waits unarmed. The next queue change in state kWaiting runs
  // A1 again and arms on the new head.
  if (!ReadHead()) {
    state = kWaiting;
    return 1;
  }
  trigger = headPos + window.start;
  state = kWaiting | kArmed;
  // For example, with headPos 1000, start 200, width 1000 and Current() 1500, d is 500, which lies
  // inside [200, 1200]. The trigger event in state 3 then connects at once through A2.
  if (window.IsInside(Current(), headPos)) return RaiseEvent(kEvTrigger);
  return 1;
}

// Connect to the head object.
int ObjContainer::A2() {
  if (connected) return A5();
  // The connected object is taken off the queue, and its sync position stays in connectedPos for
  // PositionLocked. The state drops to armed only, so the queue-changed event runs A0 and arms the
  // next head's window end.
  connected = 1;
  connectedPos = headPos;
  queue.RemoveFirst();
  state = kArmed;
  return RaiseEvent(kEvQueueChanged);
}

// The head object passed the window unclaimed.
int ObjContainer::A3() {
  // A3 runs only in state kArmed, so the queue-changed event that follows goes to A0, which
  // re-arms on the next head or goes idle.
  ++passed;
  queue.RemoveFirst();
  Say(Log::Warning, "Object Lost!");
  return RaiseEvent(kEvQueueChanged);
}

int ObjContainer::A4() {
  Say(Log::Warning, "Redundant WaitWobj operation ; Ignored");
  return 0;
}

int ObjContainer::A5() {
  Say(Log::Error, "Internal StateMachine Error ; Disaster");
  return 0;
}

int ObjContainer::NewSync(int32_t ageMs) {
  // A time stamp ahead of the clock (a peer's stamp, a wrapped word) is
  // taken as now: the object cannot have passed the switch in the future.
  if (ageMs < 0) ageMs = 0;
  xlock g(mx);
  double p = Current();
  // A recent sync is dated back by the distance travelled since it happened. For example, 20 ms at
  // 500 mm/s gives 10 mm. Ages of 2 * MonitorRate() or more get no correction.
  if (ageMs < 2 * ZelInputDevice::MonitorRate()) p -= ageMs * Speed() / 1000.0;
  // A sync within syncFilter of the last recorded one is dropped, but only while an object is
  // queued or connected. For example, with lastSync 1000 and syncFilter 100, a p of 1080 is
  // filtered and a p of 1101 is kept.
  if ((connected || !queue.Empty()) && !(p - lastSync > syncFilter)) {
    Say(Log::Debug, "Syncsignal filtered");
    return 0;
  }
  // When the ring is full, the oldest object is dropped so the newest is still recorded.
  if (queue.Full()) queue.RemoveFirst();
  queue.AppendLast(p);
  lastSync = p;
  RaiseEvent(kEvQueueChanged);
  return 1;
}

int ObjContainer::RemoveFirstObject() {
  xlock g(mx);
  // Lost objects are removed first, and only the counter goes down. The queue is not touched.
  if (passed > 0) {
    --passed;
    return 1;
  }
  if (!queue.RemoveFirst()) return 0;
  RaiseEvent(kEvQueueChanged);
  return 1;
}

int ObjContainer::RemoveAllObjects() {
  xlock g(mx);
  // The count is taken before clearing. lastSync is kept, so later syncs are still filtered
  // against it. The event re-arms against the now empty queue.
  uint32_t const n = passed + queue.Length();
  passed = 0;
  queue.Clear();
  RaiseEvent(kEvQueueChanged);
  return n != 0 ? 1 : 0;
}

int ObjContainer::DropConnected() {
  xlock g(mx);
  // Only the flag is cleared and the state is left as it is. Position() then follows the head, and
  // A1 accepts a new wait.
  connected = 0;
  return 1;
}

uint32_t ObjContainer::State() const {
  xlock g(mx);
  return state;
}
bool ObjContainer::NullSpeed() const {
  xlock g(mx);
  return nullSpeed != 0;
}
bool ObjContainer::Connected() const {
  xlock g(mx);
  return connected != 0;
}
uint32_t ObjContainer::Passed() const {
  xlock g(mx);
  return passed;
}
uint32_t ObjContainer::QueueLength() const {
  xlock g(mx);
  return queue.Length();
}
double ObjContainer::Trigger() const {
  xlock g(mx);
  return trigger;
}
double ObjContainer::SyncFilter() const {
  xlock g(mx);
  return syncFilter;
}
double ObjContainer::SyncOffset() const {
  xlock g(mx);
  return window.start;
}
double ObjContainer::WindowWidth() const {
  xlock g(mx);
  return window.width;
}
void ObjContainer::SetSyncFilter(double v) {
  xlock g(mx);
  syncFilter = v;
}
bool ObjContainer::SetSyncOffset(double v) {
  // Negative values are refused. The window setters never touch trigger, so a change takes effect
  // at the next re-arm.
  if (v < 0.0) return false;
  xlock g(mx);
  window.start = v;
  return true;
}
bool ObjContainer::SetWindowWidth(double v) {
  if (v < 0.0) return false;
  xlock g(mx);
  window.width = v;
  return true;
}

// ----------------------------------------------------------- ConveyorTracker

ConveyorTracker::ConveyorTracker(const dstr& name, ZelDevice* input, ZelDevice* syncDev)
    : ZelInputDevice(name, false, kSignalLast, kParamLast),
      objects(*this),
      initialInput(input),
      initialSync(syncDev),
      givenInput(input != nullptr ? input->Handle() : 0),
      givenSync(syncDev != nullptr ? syncDev->Handle() : 0) {}

ZelDevice* ConveyorTracker::NamedInput() const {
  // When the input is unconnected, the device given at creation is looked up by its handle.
  return Input() != ConvDummy() ? Input() : ZelDevice::FromHandle(givenInput);
}

ZelDevice* ConveyorTracker::NamedSync() const {
  return Sync() != ConvDummy() ? Sync() : ZelDevice::FromHandle(givenSync);
}

ConveyorTracker::~ConveyorTracker() { LeaveLists(); }

void ConveyorTracker::OnWhole() {
  ZelInputDevice::OnWhole();
  // Monitoring starts only after the base class has made the device whole.
  EnableMonitor(true);
}

// The sync device is asked to push into this device, which must be whole
// and findable by then.
void ConveyorTracker::OnRegistered() {
  ZelInputDevice::OnRegistered();
  // The creation references go through SetConnection, so the unit and circle checks apply and a
  // null reference becomes the dummy.
  SetConnection(kInputConn, initialInput, kSigValue);
  SetConnection(kSyncConn, initialSync, kSigValue);
}

void ConveyorTracker::OnRetire() {
  // The exchange lets only one caller see the old sync device and tell it to stop pushing into
  // this tracker.
  ZelDevice* const old = sync.exchange(ConvDummy(), std::memory_order_acq_rel);
  if (old != ConvDummy()) old->SetConnection(kConvOwnerConn, nullptr, 0);
  ZelInputDevice::OnRetire();
}

bool ConveyorTracker::WriteSync(double value, uint32_t time) {
  // A zero value is not a sync. The age is taken modulo 2^32 and read as signed, so a wrapped
  // clock still gives a small difference. For example, a now of 5000 and a time of 4980 give 20
  // ms.
  if (value == 0.0) return false;
  int32_t const age = static_cast<int32_t>(linuxHlpClockMs() - time);
  return objects.NewSync(age) != 0;
}

const ZelDeviceTables& ConveyorTracker::ClassTables() {
  using T = ConveyorTracker;
  constexpr ZelUnit kUnitMm = Accumulated(kUnitMmPerSec);
  static constexpr ZelSignalSpec signals[] = {
      {kSigPosition, "Position", kUnitMm, ZelAccess::Read,
       {ZelGetBy<T, [](const T& t) { return t.objects.Position(); }>}},
      {kSigSpeed, "Speed", kUnitMmPerSec, ZelAccess::Read,
       {ZelGetBy<T, [](const T& t, double* v) { return ZelDevice::ReadInput(t.Input(), kInSpeed, v); }>}},
      {kSigNullSpeed, "NullSpeed", kUnitBoolean, ZelAccess::Read,
       {ZelGetBy<T, [](const T& t) { return t.objects.NullSpeed(); }>}},
      {kSigWaitWobj, "WaitWobj", kUnitBoolean, ZelAccess::ReadWrite,
       {ZelGetBy<T, [](const T& t) { return (t.objects.State() & ObjContainer::kWaiting) != 0; }>,
        ZelWriteBy<T, [](T& t, double v) {
          // The result is true only when the action returns nonzero, so a redundant start or stop
          // (A4) reports false.
          return t.objects.RaiseEvent(v != 0.0 ? ObjContainer::kEvStartWait : ObjContainer::kEvStopWait) != 0;
        }>}},
      {kSigConnected, "Connected", kUnitBoolean, ZelAccess::ReadWrite,
       {ZelGetBy<T, [](const T& t) { return t.objects.Connected(); }>,
        ZelWriteBy<T, [](T& t, double v) { return v == 0.0 && t.objects.DropConnected() != 0; }>}},
      {kSigStWndPassed, "StWndPassed", kUnitInteger, ZelAccess::Read,
       {ZelGetBy<T, [](const T& t) { return t.objects.Passed(); }>}},
      {kSigSyncSignal, "SyncSignal", kUnitBoolean, ZelAccess::ReadWrite,
       {ZelGetBy<T, [](const T& t, double* v) { return ZelDevice::ReadInput(t.Sync(), kSigValue, v); }>,
        ZelWriteBy<T, [](T& t, double v, uint32_t time) { return t.WriteSync(v, time); }>}},
      {kSigObjectsInQ, "ObjectsInQ", kUnitInteger, ZelAccess::ReadCommand,
       {ZelGetBy<T, [](const T& t) { return t.objects.QueueLength(); }>,
        ZelWriteBy<T, [](T& t, double v) {
          // A nonzero value removes one object (lost ones first). A zero value removes all of
          // them.
          return (v != 0.0 ? t.objects.RemoveFirstObject() : t.objects.RemoveAllObjects()) != 0;
        }>}},
  };
  static constexpr ZelParamSpec params[] = {
      {kParSyncFilter, "SyncFilter", kUnitMm, 100.0, 1.0, 100000.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       {ZelGetBy<T, [](const T& t) { return t.objects.SyncFilter(); }>,
        ZelSetBy<T, [](T& t, double v) { t.objects.SetSyncFilter(v); }>}},
      {kParSyncOffset, "SyncOffset", kUnitMm, 0.0, 0.0, 100000.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       {ZelGetBy<T, [](const T& t) { return t.objects.SyncOffset(); }>,
        ZelSetBy<T, [](T& t, double v) { return t.objects.SetSyncOffset(v); }>}},
      {kParStWndWidth, "StWndWidth", kUnitMm, 1000.0, 0.0, 50000.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       {ZelGetBy<T, [](const T& t) { return t.objects.WindowWidth(); }>,
        ZelSetBy<T, [](T& t, double v) { return t.objects.SetWindowWidth(v); }>}},
  };
  // The base tables are chained, so the signals and parameters of ZelInputDevice stay reachable.
  static const ZelDeviceTables tables{signals, params, &ZelInputDevice::ClassTables()};
  return tables;
}

uint32_t ConveyorTracker::Status() const {
  uint32_t s = ZelInputDevice::Status();
  if (Input() == ConvDummy()) s |= kNoInput;
  if (Sync() == ConvDummy()) s |= kNoSync;
  return s;
}

bool ConveyorTracker::SetConnection(int conn, ZelDevice* dev, int peerConn) {
  // A request on the owner connection carrying the sync side mark is answered true with nothing
  // done.
  if (conn == kConvOwnerConn && peerConn == kConvSyncSideRequest) return true;
  if (peerConn != kSigValue || (conn != kInputConn && conn != kSyncConn))
    return ZelInputDevice::SetConnection(conn, dev, peerConn);
  if (conn == kInputConn) {
    // An input whose speed is not in mm/s, or one that would close a circle, is refused, and the
    // old input stays connected.
    if (dev != nullptr && (dev->SignalUnit(kInSpeed) != kUnitMmPerSec || ClosesCircle(dev))) return false;
    objects.SetInput(dev);
    return true;
  }
  ZelDevice* const old = Sync();
  if (dev != nullptr && dev != old) {
    // The sync device pushes its value itself, or a polled connection
    // copies it.
    if (!dev->SetConnection(kConvOwnerConn, this, kSigSyncSignal))
      Connection::Create(dev, kSigValue, this, kSigSyncSignal, false, nullptr);
  }
  // The old device is released only after the new one is set up, and never when the same device is
  // connected again.
  if (old != ConvDummy() && old != dev) old->SetConnection(kConvOwnerConn, nullptr, 0);
  sync.store(dev != nullptr ? dev : ConvDummy(), std::memory_order_release);
  return true;
}

ZelDevice* ConveyorTracker::GetConnection(int conn, const char** name, int* peerConn) {
  ZelDevice* dev = nullptr;
  if (conn == kInputConn) {
    if (name != nullptr) *name = "PosInput";
    // The peer signal is reported as the input's position signal (5), even though its speed signal
    // (3) is read as well.
    if (peerConn != nullptr) *peerConn = kInAccu;
    dev = Input();
  } else if (conn == kSyncConn) {
    if (name != nullptr) *name = "SyncSig";
    if (peerConn != nullptr) *peerConn = kSigValue;
    dev = Sync();
  } else {
    return ZelInputDevice::GetConnection(conn, name, peerConn);
  }
  return dev != ConvDummy() ? dev : nullptr;
}

void ConveyorTracker::MonitorState() { objects.MonitorPass(Mirror()); }

// ---------------------------------------------------------------- keyword

template <>
const char* const CfgType<ConveyorTracker>::TypeName = "CONVEYORTRACKER";

namespace {
constexpr ZelCfgAttr<ConveyorTracker> kConvAttrs[] = {
    {"use_input", ZelCfgKind::Device, [](const ConveyorTracker& t) { return ZelCfgValue::Of(t.NamedInput()); }},
    {"use_syncsig", ZelCfgKind::Device, [](const ConveyorTracker& t) { return ZelCfgValue::Of(t.NamedSync()); }},
};
}  // namespace

template <>
ConveyorTracker* CfgType<ConveyorTracker>::Create() const {
  dstr name;
  if (!ZelCfgNewName(*this, &name)) return nullptr;
  std::array<ZelCfgValue, std::size(kConvAttrs)> v;
  if (!ZelCfgReadAttrs(*this, kConvAttrs, &v)) return nullptr;
  // v holds the attributes in the order of kConvAttrs: [0] is the conveyor and [1] is the photo
  // switch.
  return ZelDevice::Make<ConveyorTracker>(name, v[0].dev, v[1].dev);
}

template <>
bool CfgType<ConveyorTracker>::Recall(ConveyorTracker* obj) const {
  ZelCfgRecallAttrs(*this, kConvAttrs, *obj);
  return true;
}

void ConveyorTrackerInit(CfgDomain* domain) {
  // A null domain is ignored.
  if (domain != nullptr) domain->AddType(new CfgType<ConveyorTracker>);
}
