// Timed outputs: a set point written with a time (ms of linuxHlpClockMs) at
// which the process should see it becomes a trigger that fires earlier by the
// output's reaction delay. Triggers wait in a ring and a timed job on the
// high job level ("ZelTrig") puts each one on the hardware through TrigNow
// when its time has come.
//
// DynTrig learns the real reaction delays of a trigger device from the
// feedback transitions its owning device reports, filters them and, while
// enabled, uses them in place of the configured delays. Learned delays are
// kept per owning device in "<name>.cpa" in the calibration directory.
//
// Threads and locks of ZelTrigDevice:
// - TrigSet runs in the writer's thread (shell, protocol worker, regulator),
//   several at a time; StartJob on the high job thread; DirectWrite in any
//   thread (the regulator, the write path when an output is disabled or
//   blocked); DynTrig::Transition in the owner's thread and
//   DynTrig::CheckState on the supervision thread.
// - The ring and the learner's pending-transition pointer are guarded by one
//   mutex (ringMx). It is held only to read or change the ring (and to arm
//   or disarm the job, which never waits); never while TrigNow, a mirror, a
//   filter's owner or the event log is called. Writers therefore never wait
//   for the hardware.
// - Putting values on the hardware is ordered by a second, recursive mutex
//   (applyMx) held around TrigNow by StartJob and DirectWrite: a trigger the
//   job has taken is either on the hardware before a DirectWrite's value or
//   not at all. TrigSet never takes it. TrigNow may call DirectWrite of its
//   own device (a blocking flag drives the output to zero) on the same
//   thread. A DirectWrite may thus wait for a TrigNow running on the job
//   thread, never longer.
// - Parameters are single atomic words.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "OS/alarm.h"
#include "Zel4/Dev/setpointqueue.h"
#include "Zel4/Dev/zeloutput.h"
#include "Zel4/Sup/supervision.h"
#include "OS/locks.h"

class DigitalFilter;
class DynTrig;

class ZelTrigDevice : public ZelInOutDevice, public AlarmJob {
 public:
  // Set: the job also writes each fired value directly to the mirror, and
  // timed writes are not passed on to the mirror.
  static std::atomic<bool> TrigMirrorDebugMode;

  // Parameters of the reaction delays (names and ranges: ZelInOutDevice).
  static constexpr int kParDelayUp = 3;
  static constexpr int kParDelayDown = 4;
  static constexpr int kParLinear = 5;

  // applyRank: the rank of the apply lock (ApplyLock); a device that takes
  // a lock of its own loop under it (a regulator's step lock) gives a lower
  // one.
  ZelTrigDevice(const dstr& name, bool fixed, int signalLast, int paramLast,
                LockRank applyRank = LockRank::Apply);
  // Deletes the learner. Retire has cancelled the job already, while the
  // derived members TrigNow uses still stood.
  ~ZelTrigDevice() override;
  // Cancels the job (waiting for a running one), then leaves the lists.
  void OnRetire() override;

  // The device's name (the job's name is "ZelTrig").
  using ZelInOutDevice::Name;

  // Parameters 3 DelayUp, 4 DelayDown (ms, stored as 32-bit integers);
  // 5 LinearDelay (0 or 1), read only when the range width is not 1.0 and
  // taken (LinearDelay := value != 0) only when it is above 1.0.
  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  // 100: the latest requested set point (also while its trigger waits).
  bool Read(int sig, double* value) const override;
  // Drops every pending trigger (NoteDropped) and stores RangeTrunc(value)
  // as the latest set point; an enabled device puts it on the hardware at
  // once (and on the mirror, when there is one).
  void DirectWrite(double value) override;
  // The timed write of a checked value (see the class comment above); one
  // that takes a pending trigger's place drops that one's value
  // (NoteDropped).
  void TrigSet(double value, uint32_t time) override;

  // Fires the next trigger when it is due and arms the job for the one after.
  void StartJob() override;
  // Puts the value on the hardware now. Called by the job thread and by
  // DirectWrite under applyMx; must not wait for a writer of this device.
  virtual void TrigNow(double value) = 0;

  // The configured delay in ms of a step from `from` to `to`: DelayUp when
  // rising, else DelayDown; with LinearDelay scaled by the step's share of
  // the range. NaN gives INT32_MIN.
  int32_t GetTrigOffset(const double& from, const double& to) const;

  // The device when it is a trigger device, else null (null for null).
  static ZelTrigDevice* SafeCast(ZelDevice* dev);

  // Clear: overwriting a pending non-zero trigger is reported only when the
  // new value is 0.0. Set by default.
  void SetOverwriteReport(bool on) { overwriteReport.store(on, std::memory_order_release); }
  DynTrig* Learner() const { return learner.load(std::memory_order_acquire); }

  // Counts since construction: triggers stored in the ring, pending triggers
  // overwritten by a later write, triggers put on the hardware by the job,
  // triggers dropped by DirectWrite (or taken when a DirectWrite overtook
  // them). stored == fired + dropped once the ring is empty.
  struct TrigCounts {
    uint32_t stored, overwritten, fired, dropped;
  };
  TrigCounts Counts() const;
  // Triggers waiting in the ring.
  unsigned Pending() const;

 protected:
  // The lock that orders values put on the hardware (see above). A derived
  // class that changes its own blocking flags under a lock of its own, which
  // its TrigNow also takes, holds this one first: the first blocking flag
  // calls DirectWrite, which takes it.
  Mutex& ApplyLock() { return applyMx; }

 private:
  friend class DynTrig;
  struct NoExtra {};
  using Ring = SetPointQueue<NoExtra>;
  using Node = Ring::Node;
  // The first node a store must not reuse: the oldest trigger the learner
  // still waits for, else the next trigger to fire. Under ringMx.
  const Node* KeepFrom() const;

  std::atomic<bool> overwriteReport{true};
  std::atomic<DynTrig*> learner{nullptr};
  std::atomic<bool> linearDelay{false};
  std::atomic<int32_t> delayUp{0};
  std::atomic<int32_t> delayDown{0};

  mutable Mutex ringMx{LockRank::TriggerRing};
  Ring ring;   // the triggers, under ringMx
  TrigCounts counts{0, 0, 0, 0};

  Mutex applyMx;
};

// Learner of the reaction delays of one trigger device. Owned by the trigger
// device (made by Create, deleted with it). The owning device must outlive
// the trigger device; its parameters 3 and 4 hold the calibrated delays.
class DynTrig : public ZelAlarm {
 public:
  // Null unless trig is a trigger device and owner is given. The first call
  // for a trigger device makes its learner; later calls reuse it with the
  // new owner and filters. Enables the learner, moves a calibration file of
  // the trigger device to the owner's name, reads the owner's file into its
  // parameters 3 and 4 and initialises the filters with them. A null filter
  // learns nothing in its direction (its delay reads 0).
  static DynTrig* Create(ZelDevice* trig, ZelDevice* owner, DigitalFilter* up, DigitalFilter* down);
  // As above, but the filters are those assigned to the owner's two filter
  // slots whenever the learner uses them, so a filter assigned to a slot
  // later (a configuration's filter assignment) is the one that learns. The
  // slots must outlive the learner's use: the owner calls DetachSlots before
  // it destroys them.
  static DynTrig* CreateOnSlots(ZelDevice* trig, ZelDevice* owner, FilterUser* up, FilterUser* down);
  // Forgets the slots given to CreateOnSlots (the learner then learns nothing).
  void DetachSlots();
  ~DynTrig() override;

  // Enabling checks every 200 ms; both directions forget the pending
  // transitions.
  void Enable(bool on);
  bool Enabled() const { return enabled.load(std::memory_order_acquire); }
  // The learned delay in ms of the direction (the filter's output).
  int32_t GetDynDelay(bool up) const;
  // A change of the owner's feedback at time (ms), in the owner's thread.
  void Transition(double feedback, uint32_t time);
  // Writes the owner's parameters 3 and 4 to its ".cpa" file (replaced as a
  // whole, never left half written). False when it could not be written.
  bool UpdateCache() const;

  // 7 up offset, 8 down offset (ms), 9 invert, 10 falling only.
  bool GetParam(int par, double* value) const;
  bool SetParam(int par, double value);

  // Gives up a transition whose trigger fired more than 500 ms ago.
  void CheckState(int32_t elapsed) override;

  ZelDevice* Owner() const { return owner.load(std::memory_order_acquire); }
  // The offset added to the learned delay of the direction.
  int32_t Offset(bool up) const;

  // "<calibration directory><name>.cpa" into buf; false when name is no
  // safe file name (SafeFileName) or the path does not fit.
  static bool CachePath(const char* name, char* buf, unsigned size);

 private:
  friend class ZelTrigDevice;
  explicit DynTrig(ZelTrigDevice* trig);

  std::atomic<ZelDevice*> owner{nullptr};
  ZelTrigDevice* const trig;
  ZelTrigDevice::Node* pending;  // under trig->ringMx
  // The filter of a direction: the one assigned to its slot when slots
  // were given, else the one given.
  DigitalFilter* FilterOf(bool up) const;

  std::atomic<DigitalFilter*> upFilter{nullptr};
  std::atomic<DigitalFilter*> downFilter{nullptr};
  std::atomic<FilterUser*> upSlot{nullptr};
  std::atomic<FilterUser*> downSlot{nullptr};
  std::atomic<int32_t> upOffset{0};
  std::atomic<int32_t> downOffset{0};
  std::atomic<bool> invert{false};
  std::atomic<bool> fallingOnly{false};
  std::atomic<bool> enabled{false};
};
