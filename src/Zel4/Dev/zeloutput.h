// Output devices: enable switch, value range, the "Owner" connection, the
// word of blocking and limit flags, and the write path every set point
// passes (blocking test, access test by the owner, clamping, limit flags,
// TrigSet).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "Zel4/Dev/zelinput.h"
#include "OS/locks.h"

// The timing parameters every output publishes; ZelTrigDevice gives them
// their behaviour.
inline constexpr ZelParamSpec kInOutDelayUp{3, "DelayUp", kUnitMs, 0.0, -1000.0, 1000.0};
inline constexpr ZelParamSpec kInOutDelayDown{4, "DelayDown", kUnitMs, 0.0, -1000.0, 1000.0};
inline constexpr ZelParamSpec kInOutLinearDelay{5, "LinearDelay", kUnitBoolean, 0.0, 0.0, 1.0};

class ZelInOutDevice : public ZelInputDevice {
 public:
  // Flag word layout.
  static constexpr uint32_t kSelfBlock = 1u << 0;     // the device blocks itself
  static constexpr uint32_t kOwnerBit = 1u << 1;      // in Status(): an owner is connected
  static constexpr uint32_t kBlockMask = 0x3FFFFFFu;  // bits 0 to 25 block the output
  static constexpr uint32_t kPosLimitMask = 0x1Cu << 24;  // bits 26 to 28
  static constexpr uint32_t kNegLimitMask = 0xE0000000u;  // bits 29 to 31

  ZelInOutDevice(const dstr& name, bool fixed, int signalLast, int paramLast);
  ~ZelInOutDevice() override;

  uint32_t Status() const override;
  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  // Named bits: the names negotiated for them; the rest from the tables.
  const char* SignalName(int sig) const override;
  bool Write(int sig, double value, uint32_t time) override;
  bool SetConnection(int conn, ZelDevice* dev, int peerConn) override;
  ZelDevice* GetConnection(int conn, const char** name, int* peerConn) override;
  int Negotiate(int first, const char* name) override;
  void Notify(bool set, int bit) override;
  // AdmitSetPoint, then TrigSet with the admitted value. False when refused
  // or when TrigSet said on a ZelClampNote that it could not put the value
  // on.
  bool TrigWrite(double value, uint32_t time) override;
  // AdmitSetPoint, then DirectWrite with the admitted value; false as for
  // TrigWrite. A timed and a direct write of the same value to the same
  // output in the same state have the same outcome.
  bool DirectSet(double value) override;
  double RangeTrunc(double value) override;
  // Signal 3: the disables that put the device at rest (RestDropping) and
  // the direct writes that dropped its waiting set points (CountDrop).
  uint32_t Drops(int sig) const override;

  // The checks of a set point that follow the blocking flags and the
  // owner's access test, the same for a timed and a direct write: a value
  // that is not a number is refused; the value is clamped into the range
  // (a request that the range turns into 0 is refused; a clamped value on
  // an output whose range is not 0..1 posts warning 3214 or 3215 and is
  // noted on a ZelClampNote); a set limit flag of the value's sign refuses
  // it (LimitNotify); a disabled output refuses any value but 0 (error
  // 3202). A refusal changes nothing (its events say why; a derived class
  // with a reason of its own says it on a ZelClampNote). True with *v the
  // value to put on.
  virtual bool AdmitSetPoint(double value, double* v);
  // Puts a checked value on the device; the base writes it directly.
  virtual void TrigSet(double value, uint32_t time);
  // Puts the output at rest as it is disabled by a write at time: the base
  // writes DirectWrite(0.0), which drops the set points waiting for their
  // time (here and in the devices this one drives).
  virtual void RestOnDisable(uint32_t time);
  // Called by a device that drops a set point it holds for a later time (a
  // direct write drops them all; a write due no later takes the place of
  // the last one): a disable under way in this thread (RestDropping) learns
  // that it cost a set point that was answered done and will not land.
  // Elsewhere it does nothing.
  static void NoteDropped();
  // True while a disable's rest runs in this thread (RestDropping): a value
  // that the rest drops is reported by the disable (3202), not as a timed
  // write that overtakes a pending one.
  static bool Resting();
  // Called on the owner around a member's set-point write (enter true before
  // the access test, false after the value went on): an owner whose access
  // test must meet the write it allows as one step (an interlocker) holds
  // its lock in between. It must be a lock the same thread may take again
  // (the access test and the member's reports come back to the owner).
  // Base: nothing.
  virtual void GuardMemberWrite(bool enter);

  void NotifyEx(bool set, int bit, bool force);
  // A set point through the checks every set-point write passes, as one
  // step: a value other than 0.0, or any value while an owner is
  // connected, must pass the blocking flags and the owner's access test
  // (an interlocker holds its lock from its test until the value is on);
  // then TrigWrite(value, time), or with direct DirectSet(value). False
  // when refused; a refused write changes nothing. Signal 3 writes take
  // this path, and so do the owner writes of the protocol's command 1.
  bool CheckedWrite(double value, uint32_t time, bool direct);
  bool VerifyFlags(double value, uint32_t* time);
  bool VerifyFlagsOnly();
  void LimitNotify(bool positive) const;

  bool IsEnabled() const { return enabled.load(std::memory_order_acquire); }
  bool IsBlocked() const { return (flags.load(std::memory_order_acquire) & kBlockMask) != 0; }
  uint32_t Flags() const { return flags.load(std::memory_order_acquire); }
  double MinValue() const;
  double MaxValue() const;
  // The owner and the owner's connection number pointing back here.
  ZelDevice* Owner(int* peer = nullptr) const;

 protected:
  // The disable's rest as one step: RestOnDisable(time), then error 3202
  // naming this device, once, when that dropped any set point that waited
  // for its time, in this device or in a device it drives (NoteDropped in
  // this thread), unless reported (the disable posted 3202 already). A
  // disable with nothing waiting posts nothing.
  void RestDropping(bool reported, uint32_t time);
  // A disable that puts the device at rest: RestDropping(reported, time)
  // while the device is still enabled, then the enable switch off, counted
  // so that a set point racing it is put at rest again.
  void DisableAtRest(bool reported, uint32_t time);
  // Around a set point's enable test and its put: RestsSeen() before the
  // test; RestAgainIfDisabledSince(seen) after the put runs the rest again
  // (RestDropping at now) when a DisableAtRest was under way or done since.
  uint32_t RestsSeen() const;
  void RestAgainIfDisabledSince(uint32_t seen);
  // Whether DirectWrite puts a value on: while enabled, and during this
  // device's own rest (RestDropping in this thread), which must reach the
  // output also after the disable finished.
  bool PutsSetPoints() const;
  // Counts a drop of the set points waiting for their time (Drops).
  void CountDrop() { drops.fetch_add(1, std::memory_order_acq_rel); }
  // For derived classes that make "MinVal"/"MaxVal" writable.
  void SetRange(double min, double max);
  void SetMinValue(double min);
  void SetMaxValue(double max);
  // Stores the enable switch alone (no output write, no owner report), for
  // derived classes whose enabling has rules of its own.
  void StoreEnabled(bool on) { enabled.store(on, std::memory_order_release); }
  // Sets a bit of the flag word alone (no output write, no owner report),
  // for a constructor whose device starts blocked: it has no owner yet and
  // must not be called back while it is being built.
  void StoreFlag(int bit) {
    if (bit >= 0 && bit <= 31) flags.fetch_or(1u << bit, std::memory_order_acq_rel);
  }

 private:
  struct FlagNames;
  void BlockingReport();
  bool RangeIsUnit() const;
  // AdmitSetPoint, then put(admitted value) on an enabled output: true
  // when it landed (a disabled output takes 0 by staying at rest), false
  // when refused or when put said on a ZelClampNote that it did not land.
  template <class Put>
  bool AdmitThenPut(double value, Put put);

  std::atomic<bool> enabled{true};
  std::atomic<int> disabling{0};  // disables under way (DisableAtRest)
  std::atomic<uint32_t> rests{0};  // disables done (DisableAtRest)
  std::atomic<uint32_t> drops{0};  // Drops(3)
  mutable Mutex rangeMx;  // minVal, maxVal
  double minVal = 0.0;
  double maxVal = 1.0;
  std::atomic<uint32_t> flags{0};
  mutable Mutex ownerMx;  // owner and ownerPeer, flag names
  ZelDevice* owner = nullptr;
  int32_t ownerPeer = 0;
  FlagNames* names = nullptr;  // allocated on first Negotiate, never freed before the device
};

// What the write path did to a set point, for the one who asked in this
// thread (the shell, the protocol's command 1): while a note lives, the
// set-point write of its device in this thread records the value it put in
// place of a request it clamped into the range, and a device that refuses a
// write may record why. A direct write (DirectWrite, which returns nothing)
// or a TrigSet that does not land must record a refusal: a device without a
// set point does (the base's), and so do devices whose direct write can be
// refused and devices that pass a set point on to another device that
// refused it. Notes nest: a record goes to the newest note of its device,
// and a note that ends hands what it learned to the next older note of the
// same device (the first clamp and the first refusal count). Writes of
// other devices and of other threads leave a note alone; without a note,
// recording costs one thread-local read.
class ZelClampNote {
 public:
  explicit ZelClampNote(const ZelDevice* dev);
  ~ZelClampNote();
  ZelClampNote(const ZelClampNote&) = delete;
  ZelClampNote& operator=(const ZelClampNote&) = delete;

  // True when the write clamped the request; *to is the value written.
  bool Clamped(double* to) const;
  // Called by the write path of dev with the clamped value.
  static void Record(const ZelDevice* dev, double to);
  // Why the write was refused, when the device said so (else null).
  const char* Refusal() const { return refusal; }
  // Called by a device that refuses a write, with a text that lives as long
  // as the program.
  static void RecordRefusal(const ZelDevice* dev, const char* why);

 private:
  // The newest note of dev in this thread, or null.
  static ZelClampNote* Of(const ZelDevice* dev, ZelClampNote* from);

  const ZelDevice* device;
  bool clamped = false;
  double value = 0.0;
  const char* refusal = nullptr;
  ZelClampNote* outer;
  static thread_local ZelClampNote* current;
};

// True for devices whose connection 1 is "Owner". A null device is replaced
// by ZelDevice::DummyDevice, which counts as an output.
bool is_output_device(ZelDevice*& dev);
