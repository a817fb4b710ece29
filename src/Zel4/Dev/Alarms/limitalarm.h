// The limit alarm: watches one signal of a device against a too-low and a
// too-high limit and two warning limits, reports what it finds as its own
// signals and as domain events, and asks up to ten devices to halt
// ("Notify" connections 3 to 12) while the value is beyond a limit.
//
// Signals: 1 "Enable" (writing it switches the check on or off and clears
// the state), 3 "Value" (1 while the state is 4 or more), 4 "ValTooLo",
// 5 "ValTooHi", 6 "ValWarnLo", 7 "ValWarnHi".
// Parameters: 1 "MinVal" (too-low limit), 2 "MaxVal" (too-high limit),
// 3 "LowWarn", 4 "HighWarn", 5 "HaltPos", 6 "HaltNeg", 7 "Silent",
// 8 "ErrTime" (ms), 9 "HighPri".
// State: 0 good, 1 low warning, 2 high warning, 4 watched device not in
// order, 8 too low, 16 too high. Warnings and limit violations count only
// once they lasted "ErrTime"; states 0 and 4 act at once.
//
// Threads: CheckState runs in the supervision pass chosen by "HighPri"
// (regulator or supervisor thread); reads, writes, parameters and
// connections come from shell, protocol and configuration threads. Every
// state word is an atomic written whole; no lock is taken. The notified
// devices and the watched device are not owned and must outlive the alarm.
#pragma once

#include <atomic>
#include <cstdint>

#include "Zel4/Dev/alarmdevice.h"
#include "lib/core/cfg/cfgtemplates.h"

class LimitAlarm : public AlarmDevice {
 public:
  static constexpr int kSignalLast = 7;
  static constexpr int kParamLast = 9;
  static constexpr int kNotifySlots = 10;
  static constexpr int kFirstNotifyConn = 3;
  // The signal word reported for a notify connection: signal 3 with bit 31.
  static constexpr uint32_t kNotifyPeer = 0x80000003u;
  enum : int { kSigTooLo = 4, kSigTooHi = 5, kSigWarnLo = 6, kSigWarnHi = 7 };
  enum : int {
    kParLowWarn = 3,
    kParHighWarn = 4,
    kParHaltPos = 5,
    kParHaltNeg = 6,
    kParSilent = 7,
    kParErrTime = 8,
    kParHighPri = 9,
  };

  enum State : int32_t { Good = 0, WarnLow = 1, WarnHigh = 2, NotInOrder = 4, TooLow = 8, TooHigh = 16 };

  // Watches signal sig of target (null: the dummy device); the four limits
  // start at the target's range. Registers the device and enables it (check
  // period kCheckPeriodMs, low priority).
  LimitAlarm(const dstr& name, ZelDevice* target, int sig);
  // Leaves supervision and releases the negotiated handles.
  ~LimitAlarm() override;

  uint32_t Status() const override;  // 4 while the state is 4, else 0
  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  // 2: a readable signal of dev (re-reads the four limits); 3 to 12: a
  // device to notify (the dummy device counts as none), negotiated at once:
  // false when it refuses.
  bool SetConnection(int conn, ZelDevice* dev, int peerConn) override;
  ZelDevice* GetConnection(int conn, const char** name, int* peerConn) override;
  // 1 to 4 (the limits) take the unit of the watched signal, on/off and
  // boolean ones as real numbers.
  int ParamUnit(int par) const override;
  bool DefParam(int par, double* def, double* min, double* max) const override;

  void CheckState(int32_t elapsed) override;

  int Signal() const { return signal.load(std::memory_order_acquire); }
  int32_t State() const { return state.load(std::memory_order_acquire); }
  // The device of notify slot i (0 to 9), null when none; its handle.
  ZelDevice* NotifyDevice(int i) const { return slots[i].dev.load(std::memory_order_acquire); }
  int NotifyHandle(int i) const { return slots[i].handle.load(std::memory_order_acquire); }

 private:
  struct Slot {
    std::atomic<ZelDevice*> dev{nullptr};
    std::atomic<int> handle{0};
  };
  // The negotiation code of the halt flags, 0 for none.
  int HaltCode() const;
  bool Renegotiate(int i);
  // Sets or clears a halt flag and renegotiates every slot: true only when
  // all succeed.
  bool SetHalt(uint32_t bit, bool on);
  void Release(int i);
  void NotifyAll(bool active);
  void ReadLimits(const ZelDevice* dev);

  std::atomic<int> signal;
  std::atomic<int32_t> state{Good};
  std::atomic<int32_t> accu{0};
  std::atomic<int32_t> errTime{0};
  std::atomic<uint32_t> halt{3};
  std::atomic<bool> silent{false};
  std::atomic<double> tooLow{0.0}, tooHigh{0.0}, lowWarn{0.0}, highWarn{0.0};
  Slot slots[kNotifySlots];
};

// "LIMITALARM": name, supervise (signal reference, required; a reference
// that does not resolve is reported with its text), notify (device, up to
// ten; an eleventh: "unit range err"; unresolved: "dev not found"; refused:
// "notify failed"). Write-back: the reference and the notified devices.
template <> const char* const CfgType<LimitAlarm>::TypeName;
template <> LimitAlarm* CfgType<LimitAlarm>::Create() const;
template <> bool CfgType<LimitAlarm>::Recall(LimitAlarm* obj) const;
