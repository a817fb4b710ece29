// Conveyor tracking: work objects travel on a conveyor past the robot. A
// photo switch at a fixed point of the conveyor (the sync signal) marks each
// object as it passes; the tracker records the conveyor position at that
// moment and queues it. A client that waits for a work object ("WaitWobj")
// is connected to the head object once it reaches the start window, and
// from then on "Position" is the object's position relative to the robot's
// start point. Objects that pass the whole window while nobody waits are
// counted as lost ("StWndPassed").
//
// The device "CONVEYORTRACKER": connection 2 "PosInput" (the conveyor: its
// signal 3 the speed in mm/s, signal 5 "Accu" the position in mm),
// connection 3 "SyncSig" (the photo switch: its signal 3 pushed or polled
// into signal 9 "SyncSignal").
//
// Threads: the monitor pass runs on the regulator thread; writes come from
// any thread (protocol workers, the connections thread, the shell). Every
// operation of the object container takes its recursive mutex, so an event
// raised inside an action runs inside the same lock. Under the lock nothing
// waits: the conveyor input is read (a plain read of another device), log
// records are queued, the mirror takes a direct write.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "OS/locks.h"
#include "Zel4/Dev/zelinput.h"
#include "lib/core/cfg/cfgtemplates.h"

class CfgDomain;
class ConveyorTracker;

// Scoped guard that releases its mutex when it goes.
class xlock {
 public:
  explicit xlock(Mutex& m) : mx(m) { mx.lock(); }
  virtual ~xlock() { mx.unlock(); }
  xlock(xlock const&) = delete;
  xlock& operator=(xlock const&) = delete;

 private:
  Mutex& mx;
};

// The start window: from start to start + width past the reference.
class StrtWindow {
 public:
  double start = 0.0;
  double width = 1000.0;
  bool IsInside(double position, double reference) const {
    double const d = position - reference;
    return start <= d && d <= start + width;
  }
};

// Ring of recorded object positions. One slot stays free, so it holds at
// most kSlots - 1 objects.
class ObjQueue {
 public:
  static constexpr uint32_t kSlots = 255;

  uint32_t Length() const { return (wr + kSlots - rd) % kSlots; }
  bool Full() const { return (wr + 1) % kSlots == rd; }
  bool Empty() const { return wr == rd; }
  // 0 (nothing stored) when full.
  int AppendLast(double pos);
  // 0 when empty.
  int RemoveFirst();
  // Copies the head; 0 (pos untouched) when empty.
  int GetFirst(double* pos) const;
  // The slot before the write index: the value appended last, also when it
  // has been removed since. After Clear it is a slot of the ring that says
  // nothing about the last object.
  double GetLast() const { return ring[(wr + kSlots - 1) % kSlots]; }
  void Clear() { rd = wr = 0; }

 private:
  double ring[kSlots] = {};
  uint32_t rd = 0;
  uint32_t wr = 0;
};

// The tracker's objects, window and state machine.
class ObjContainer {
 public:
  // Events of the state machine.
  enum Event : uint32_t { kEvStartWait = 0, kEvStopWait = 1, kEvQueueChanged = 2, kEvTrigger = 3 };
  // Bits of the state.
  static constexpr uint32_t kWaiting = 1;
  static constexpr uint32_t kArmed = 2;
  // Null-speed hysteresis (mm/s): set below kNullOn, cleared at kNullOff.
  static constexpr double kNullOn = 4.0;
  static constexpr double kNullOff = 5.0;

  // The position filter is the slot of the owner's "Position", sampled
  // at the monitor period.
  explicit ObjContainer(ConveyorTracker& owner);
  ObjContainer(ObjContainer const&) = delete;
  ObjContainer& operator=(ObjContainer const&) = delete;

  // The conveyor input (never null: the dummy device when unconnected).
  ZelDevice* Input() const { return input.load(std::memory_order_acquire); }
  void SetInput(ZelDevice* dev);

  // One monitor pass (regulator thread): null-speed flag, position sample,
  // trigger check, mirror.
  void MonitorPass(ZelDevice* mirror);
  // Object position relative to the start point (signal 3).
  double Position() const;
  // Raises an event; the action's result.
  int RaiseEvent(uint32_t ev);
  // A sync signal seen ageMs ago (below 0: now): 1 recorded, 0 filtered.
  int NewSync(int32_t ageMs);
  int RemoveFirstObject();
  int RemoveAllObjects();
  int DropConnected();

  uint32_t State() const;
  bool NullSpeed() const;
  bool Connected() const;
  uint32_t Passed() const;
  uint32_t QueueLength() const;
  double Trigger() const;

  double SyncFilter() const;
  double SyncOffset() const;
  double WindowWidth() const;
  void SetSyncFilter(double v);
  bool SetSyncOffset(double v);
  bool SetWindowWidth(double v);

  ZelFilter& PositionFilter() { return filter; }

 private:
  using Action = int (ObjContainer::*)();
  int A0();
  int A1();
  int A2();
  int A3();
  int A4();
  int A5();
  static const Action kActions[4][4];

  double Current() const { return filter.RealValue(true); }
  double PositionLocked() const;
  double Speed() const;
  // Reads the head into headPos; false when the queue is empty.
  bool ReadHead();
  void Say(int severity, const char* text) const;

  StrtWindow window;
  std::atomic<ZelDevice*> input{&ZelDevice::DummyDevice};
  double syncFilter = 100.0;
  uint32_t state = 0;
  double headPos = 0.0;
  double trigger = 0.0;
  uint8_t nullSpeed = 1;
  uint32_t passed = 0;
  mutable Mutex mx;
  ConveyorTracker& owner;
  ZelFilter filter;
  ObjQueue queue;
  uint8_t connected = 0;
  double connectedPos = 0.0;
  // The position of the sync recorded last: what a new sync is filtered
  // against, kept apart from the ring so that clearing the queue does not
  // lose it.
  double lastSync = 0.0;
};

class ConveyorTracker : public ZelInputDevice {
 public:
  static constexpr int kSignalLast = 10;
  static constexpr int kParamLast = 5;
  static constexpr int kSigPosition = 3;
  static constexpr int kSigSpeed = 4;
  static constexpr int kSigNullSpeed = 5;
  static constexpr int kSigWaitWobj = 6;
  static constexpr int kSigConnected = 7;
  static constexpr int kSigStWndPassed = 8;
  static constexpr int kSigSyncSignal = 9;
  static constexpr int kSigObjectsInQ = 10;
  static constexpr int kParSyncFilter = 3;
  static constexpr int kParSyncOffset = 4;
  static constexpr int kParStWndWidth = 5;
  static constexpr int kInputConn = 2;
  static constexpr int kSyncConn = 3;
  // The conveyor input's signals.
  static constexpr int kInSpeed = 3;
  static constexpr int kInAccu = 5;
  // Status bits of unconnected references.
  static constexpr uint32_t kNoInput = 4;
  static constexpr uint32_t kNoSync = 8;

  // Null input or sync: unconnected. The references are connected and the
  // device joins the monitor list once it is published.
  ConveyorTracker(const dstr& name, ZelDevice* input, ZelDevice* sync);
  ~ConveyorTracker() override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  uint32_t Status() const override;
  bool SetConnection(int conn, ZelDevice* dev, int peerConn) override;
  ZelDevice* GetConnection(int conn, const char** name, int* peerConn) override;
  void MonitorState() override;

  ObjContainer& Objects() { return objects; }
  ZelDevice* Input() const { return objects.Input(); }
  ZelDevice* Sync() const { return sync.load(std::memory_order_acquire); }
  // What a dump names: the connected device, else the one given at
  // creation while it exists (an input refused for its unit included), so
  // the dump loads again.
  ZelDevice* NamedInput() const;
  ZelDevice* NamedSync() const;

 protected:
  void OnWhole() override;
  void OnRegistered() override;
  void OnRetire() override;

 private:
  bool WriteSync(double value, uint32_t time);

  std::atomic<ZelDevice*> sync{&ZelDevice::DummyDevice};
  ObjContainer objects;
  // The references given at construction, connected once published, and
  // their handles (the devices may go before this one).
  ZelDevice* initialInput;
  ZelDevice* initialSync;
  uint32_t const givenInput;
  uint32_t const givenSync;
};

// "CONVEYORTRACKER": name, "use_input" (the conveyor), "use_syncsig" (the
// photo switch); both are found or made, else "dev not found". Write-back:
// "use_input", "use_syncsig".
template <> const char* const CfgType<ConveyorTracker>::TypeName;
template <> ConveyorTracker* CfgType<ConveyorTracker>::Create() const;
template <> bool CfgType<ConveyorTracker>::Recall(ConveyorTracker* obj) const;

// Adds the configuration type "CONVEYORTRACKER" to the domain (start-up of
// the Stov board).
void ConveyorTrackerInit(CfgDomain* domain);
