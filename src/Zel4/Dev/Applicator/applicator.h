// The paint gun as one device. An applicator groups six output devices -
// needle, fluid, atomising air, two shaping airs and high voltage - owns
// them, switches paint on and off at a given time with the airs timed
// before and after the paint, kills paint at once when supervision blocks
// it, and latches an alarm that refuses switching anything on until it is
// acknowledged. Switching off is never refused by the alarm.
//
// Signals: 1 "Enable" (0 kills paint), 2 "Connect" (1 while the components
// are owned; writing claims or releases them), 3 "Needle", 4 "Fluid" (paint
// on/off with the fluid value), 5 "Atom", 6 "Shape", 7 "Shape2" (airs, with
// the pre/post triggers), 8 "HighVolt", 9 "OnTime" (the needle's signal 5;
// writing sets signal 5 of every component), 10 "Alarm" (writing 0
// acknowledges). A component signal reads the component's signal 3 and has
// its unit.
// Parameters: 1 "MinVal"/2 "MaxVal" are not supported (reads and writes
// fail), 3 "AirPreTrig" and 4 "AirPostTrig" (ms, whole numbers), 5 and 6 as
// every output device, 7 "AlarmAutoAck" (default 1: the alarm clears by
// itself once nothing blocks the applicator).
// Connections: 1 "Owner" (never set: an applicator has no owner), 2 to 7
// the components "Needle" ... "HighVolt" (signal 3 of an output device; an
// unset optional component is the dummy device and reads as null),
// 0x80000000 | s (s 3 to 8) the mirror of signal s.
//
// Blocking flags of the applicator's own word: bit 0 disconnected (the
// components are not owned), bit c (2 to 7) component c blocks.
//
// Threads: writes come from the shell, the protocol and calibrations;
// Notify comes from the components' threads (regulator, supervision, timed
// jobs). The paint state is kept under a small mutex that is never held
// while a component is called, so a component calling back (Notify) from
// inside a write never waits for the applicator. Connections change from
// the configuration or shell thread.
// Ownership: the applicator does not own its component and mirror devices;
// they must outlive it. Its destructor releases its claim on them.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "Zel4/Dev/zeloutput.h"
#include "lib/core/cfg/cfgtemplates.h"
#include "OS/locks.h"

class Applicator : public ZelInOutDevice {
 public:
  static constexpr int kSignalLast = 10;
  static constexpr int kParamLast = 7;

  // Components by index; component i is connection i + 2 and signal i + 3.
  enum Component : int { kNeedle = 0, kFluid, kAtom, kShape, kShape2, kHighVolt, kComponents };
  static constexpr int ConnectionOfIndex(int i) { return i + 2; }
  static constexpr int SignalOfIndex(int i) { return i + 3; }

  static constexpr int kSigEnable = 1;
  static constexpr int kSigConnect = 2;
  static constexpr int kSigNeedle = 3;
  // Writing "Fluid" switches paint: the calibration's paint on/off.
  static constexpr int kSigFluid = 4;
  static constexpr int kSigPaint = kSigFluid;
  static constexpr int kSigAtom = 5;
  static constexpr int kSigShape = 6;
  static constexpr int kSigShape2 = 7;
  static constexpr int kSigHighVolt = 8;
  static constexpr int kSigOnTime = 9;
  static constexpr int kSigAlarm = 10;
  static constexpr int kParAirPreTrig = 3;
  static constexpr int kParAirPostTrig = 4;
  static constexpr int kParAlarmAutoAck = 7;
  // The signal by which the airs and the high voltage follow paint.
  static constexpr int kPaintFollowSignal = 101;
  // Killing paint switches everything but the fluid off this long after
  // the fluid (or at the last paint change, when that lies later).
  static constexpr uint32_t kKillDelayMs = 300;

  // Sets every component and mirror to the dummy device, disconnects,
  // connects the six components (signal 3; a device that is not an output
  // device leaves its component unset), then claims them (Write(2, 1)).
  // The enable flag starts clear: nothing is switched before "Enable" is
  // written 1. Registers the device.
  Applicator(const dstr& name, ZelDevice& needle, ZelDevice& fluid, ZelDevice* atom, ZelDevice* shape,
             ZelDevice* shape2, ZelDevice* highVolt);
  // Leaves the monitor list and releases the components and mirrors.
  ~Applicator() override;

  // The device as an applicator (null for null and for any other device).
  static Applicator* SafeCast(ZelDevice* dev);

  // ---- paint (any writer thread). Times are ms of linuxHlpClockMs.
  // Paint on (value > 0) or off at time: needle, fluid (value), the fluid's
  // mirror, then signal 101 of the airs and the high voltage. A needle
  // that refuses to open or a fluid that refuses the value leaves paint off
  // and every later component is written 0. True when the paint state is
  // the one asked for.
  bool TrigPaint(double value, uint32_t time);
  // Fluid 0 at once; needle, airs and high voltage 0 at the later of
  // time + 300 ms and the last paint change; paint off.
  void KillPaint(uint32_t time);
  // A disable kills paint (KillPaint(time)): a set point of a component
  // that this drops is reported as every output's disable reports it
  // (RestDropping, error 3202 naming the applicator).
  void RestOnDisable(uint32_t time) override;

  // ---- components by index (0 to 5)
  // The component (the dummy device when unset; never null) and its mirror.
  ZelDevice* ComponentDevice(int i) const;
  ZelDevice* MirrorDevice(int i) const;
  // The connection (2 to 7) that holds dev, 0 when none does (the dummy
  // device is never held).
  int ConnectionOf(const ZelDevice* dev) const;
  // Write now (DirectWrite on component and mirror).
  void ComponentDirectWrite(int i, double value);
  // Timed write on component and mirror; the component's result.
  bool ComponentTrigWrite(int i, double value, uint32_t time);
  // Write(sig) on component and mirror; the component's result.
  bool ComponentWrite(int i, int sig, double value, uint32_t time);

  bool PaintOn() const;
  uint32_t LastPaintChange() const;
  bool AlarmSet() const { return alarm.load(std::memory_order_acquire); }
  bool IsConnected() const { return (Flags() & kSelfBlock) == 0; }

  // ---- device interface
  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  // A component's signal in the unit of the component's signal 3, OnTime
  // in the unit of the needle's signal 5.
  int SignalUnit(int sig) const override;
  bool Read(int sig, double* value) const override;
  bool Write(int sig, double value, uint32_t time) override;
  // A component's signal: the applicator's disables and the component's own
  // drops of its set point.
  uint32_t Drops(int sig) const override;
  bool SetConnection(int conn, ZelDevice* dev, int peerConn) override;
  ZelDevice* GetConnection(int conn, const char** name, int* peerConn) override;
  // The base's flag bookkeeping, then: a flag set while connected kills
  // paint (once, when the alarm is not yet set) and sets the alarm; with
  // "AlarmAutoAck" the alarm clears once the status is 0.
  void Notify(bool set, int conn) override;

 private:
  ZelDevice*& ComponentRef(int i) const { return const_cast<ZelDevice*&>(component[i]); }
  ZelDevice*& MirrorRef(int i) const { return const_cast<ZelDevice*&>(mirrorOf[i]); }
  void SetComponent(int i, ZelDevice* dev);
  // Asks component c (2 to 7) to take (or give up) this applicator as its
  // owner; a refusal is logged. True when granted.
  bool Claim(int conn, ZelDevice* dev, bool connect);
  bool Connect(bool want);
  // The checks of a component write; false when refused (a value other
  // than 0 while disabled with error 3202).
  bool MayWrite(int sig, double value);
  template <std::atomic<int32_t> Applicator::*Air>
  static bool SetAir(ZelDevice& d, double value);
  bool Apply(int i, double value, uint32_t time);

  ZelDevice* component[kComponents];  // read and written through std::atomic_ref
  ZelDevice* mirrorOf[kComponents];   // idem; null when none
  std::atomic<bool> alarm{false};
  std::atomic<bool> autoAck{true};
  std::atomic<int32_t> airPreTrig{0};
  std::atomic<int32_t> airPostTrig{0};
  mutable Mutex paintMx;  // paintOn, lastPaintChange
  bool paintOn = false;
  uint32_t lastPaintChange;
};

// "APPLICATOR": name (required), use_needle and use_fluid (device names,
// required), use_atom (optional), use_shape (optional, given up to twice:
// the first and the second shaping air), use_highvolt (optional); the
// devices are found or made by name. Messages: "dupl name", "dev not
// found". Write-back: the component names, so a dump loads again.
template <> const char* const CfgType<Applicator>::TypeName;
template <> Applicator* CfgType<Applicator>::Create() const;
template <> bool CfgType<Applicator>::Recall(Applicator* obj) const;
