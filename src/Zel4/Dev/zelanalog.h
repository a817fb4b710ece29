// Generic analog channels: the input (ZelAnin) and the output (ZelAnout)
// that every board's analog channel types derive from. They hold what all
// analog channels share: the voltage or current range with the range limits
// that follow from it, the mean and time integral of the signal over the
// monitor cycles, and the clipping of the output. A derived class only moves
// samples from and to the hardware.
//
// Threads:
// - MonitorState runs on the regulator thread (monitor pass).
// - Read, Write, GetParam and SetParam come from the shell, protocol workers
//   and the configuration, any number at a time.
// - ZelAnout::TrigNow runs on the high job thread or in a DirectWrite's
//   thread (see zeltrigdevice.h); it stores what it applied with
//   SetOutputValue.
// The unit and the output value are atomic words; the sum and count are
// guarded by a short lock that the monitor step holds only to add a sample.
// ZelAnout serialises its range rules (parameters 1, 2, 7) with a lock of its
// own that is never held by the regulator or the job thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "Zel4/Dev/zelcodes.h"
#include "Zel4/Dev/zelinput.h"
#include "Zel4/Dev/zeltrigdevice.h"
#include "OS/locks.h"

// Sum and count of a value over the monitor cycles since the last reset.
class ZelAnalogMean {
 public:
  void Add(double v);
  void Reset();
  // sum / count; 0 while nothing was added.
  double Mean() const;
  // The time integral in unit-seconds: sum / 1000 x period (ms). A period
  // below 1 ms counts as 1 ms.
  double Accu(int32_t periodMs) const;

 private:
  mutable Mutex mx;
  double sum = 0.0;
  uint32_t count = 0;
};

// Analog input. The derived class feeds raw samples into InputFilter() in
// RefreshInput; signal 3 reads the filtered value and signal 6 the raw one.
//
// Signals: 3 "Value", 4 "Mean", 5 "Accu" (unit + 100, integrated over the
// hardware refresh period), 6 "RawVal"; writing 4 or 5 (any value) resets
// the mean. Parameters: 1 "MinVal" always 0, 2 "MaxVal" 20 in the current
// range else 10 (both read-only), 3 "Current" (0 voltage range, 1 current
// range; any value above 0 selects the current range).
class ZelAnin : public ZelHwInputDevice {
 public:
  static constexpr int kSigMean = 4;
  static constexpr int kSigAccu = 5;
  static constexpr int kSigRaw = 6;
  static constexpr int kParCurrent = 3;

  // A fixed device on the monitor list; signalLast and paramLast are the
  // derived class's highest numbers.
  ZelAnin(const dstr& name, int signalLast, int paramLast);
  ~ZelAnin() override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  // 3 to 6 are in the present unit (5 accumulated).
  int SignalUnit(int sig) const override;
  // Adds the filtered value to the mean and writes it to the mirror.
  void MonitorState() override;

  // kUnitVolt or kUnitMilliamp.
  ZelUnit Unit() const { return unit.load(std::memory_order_acquire); }

 private:
  std::atomic<ZelUnit> unit{kUnitVolt};
  ZelAnalogMean mean;
};

// Analog output, a timed output with range 0..10 (voltage) or 0..20
// (current). Abstract: the derived class implements TrigNow, writes the
// value to the hardware and stores it with SetOutputValue.
//
// Signals: 3 "SetPoint" (the output value; written through the write path),
// 4 "Mean", 5 "Accu" (unit + 100, integrated over the monitor period);
// writing 4 or 5 (any value) resets the mean. Parameters: 1 "MinVal",
// 2 "MaxVal" (0 <= MinVal < MaxVal <= range limit), 7 "Current"; 3 to 5 are
// those of ZelTrigDevice.
class ZelAnout : public ZelTrigDevice {
 public:
  static constexpr int kSigMean = 4;
  static constexpr int kSigAccu = 5;
  static constexpr int kParCurrent = 7;

  // A fixed device with 7 signals and 7 parameters, on the monitor list.
  explicit ZelAnout(const dstr& name);
  ~ZelAnout() override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  // 3 and 4 are in the present unit, 5 accumulated.
  int SignalUnit(int sig) const override;
  // 1 and 2 range from 0 to the present range limit.
  bool DefParam(int par, double* def, double* min, double* max) const override;
  // 7: range switch; a real change sets "MaxVal" to the new limit and tells
  //    the observers that parameter 2 changed. "MinVal" and the output stay.
  // 2: accepted for MinVal < v <= limit; a value below the output drives the
  //    output to it first. 1: accepted for 0 <= v < MaxVal; a value above the
  //    output drives the output to it first. Both are true when the field
  //    equals v afterwards.
  bool SetParam(int par, double value) override;
  // Adds the output value to the mean.
  void MonitorState() override;
  // An exact 0 outside the range becomes the nearer limit (warning event
  // 3215 below MinVal, 3214 above MaxVal); then the timed write.
  void TrigSet(double value, uint32_t time) override;

  ZelUnit Unit() const { return unit.load(std::memory_order_acquire); }
  // The value last applied to the hardware.
  double OutputValue() const { return output.load(std::memory_order_acquire); }
  // The upper range limit of the present unit: 20 (current) or 10 (voltage).
  double RangeLimit() const;

 protected:
  // Called by the derived TrigNow with the value it applied.
  void SetOutputValue(double v) { output.store(v, std::memory_order_release); }

 private:
  std::atomic<ZelUnit> unit{kUnitVolt};
  std::atomic<double> output{0.0};
  ZelAnalogMean mean;
  Mutex paramMx;  // serialises the range rules of SetParam
};
