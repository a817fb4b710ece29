// Sensors: a Sensor shows a signal of another device in process units,
// through a transfer curve; a VenturiSensor computes a gas flow from a
// pressure sensor and a differential-pressure sensor across an orifice in
// each monitor pass, filters, averages and integrates it.
//
// Sensor signals: 3 "Value", 4 "Mean", 5 "Accu", 6 "RawVal" (the input's
// same signals through the curve; with an input signal other than 3 only
// signal 3, which reads that input signal). Signal units: 3, 4, 6 the unit;
// 5 the unit + 100 (unit up to 100). "Accu" is converted between per-minute
// and per-second integration by the accumulation factor. Parameters 1
// "MinVal", 2 "MaxVal" (input signal 3 only) are the input's through the
// curve. Connection 2 "Input" is the input device and signal (the dummy
// device when none).
//
// VenturiSensor: unit "Nl/min"; connection 2 "Press" (pressure sensor) and
// 3 "Delta" (differential-pressure sensor), signal 3 of devices in bar,
// psi or mbar. With P and D in bar (psi / 14.503, mbar / 1000; unreadable
// or negative: 0): without "PsOutSide" P1 = P + 1 and P2 = P1 - D, with it
// P2 = P + 1 and P1 = P2 + D; in fixed point of 4096 per bar (truncated)
//   den = isqrt(65536 - P2x * beta4 / P1x)
//   flow x 4096 = isqrt(P2x * Dx) * scale / den   (0 unless den > 0)
// with beta4 = (orifice / tube)^4 in 1/65536 and scale = "ScaleFac" in
// 1/256. The numbers are worked in 64-bit integers with exact square roots
// (floor), so every value a sensor can deliver gives the same result on
// every target and none overflows; pressures are limited to kMaxBar.
// Signals: 3 the filtered flow, 6 the unfiltered one, 4 "Mean" (mean of the
// filtered flow since the last clear), 5 "Accu" (the integral, Nl);
// writing 3 sets the filter to the value, writing 4 or 5 clears mean and
// integral. Parameters 1 "MinVal" (0), 2 "MaxVal" (flow at both sensors'
// "MaxVal"), 3 "OrifDiam", 4 "TubeDiam" (mm), 5 "ScaleFac", 6 "PsOutSide".
// Status: 1 a sensor missing, 4 the pressure sensor's status, 8 the
// differential sensor's.
//
// Threads: reads and writes come from shell, protocol and connection
// threads; MonitorState runs on the regulator thread. Connections and
// parameters are atomic words; the venturi's mean and integral share a short
// lock. The input devices must outlive the sensor (devices live until the
// process ends; tests release them in order).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "Zel4/Dev/zelinput.h"
#include "Zel4/Sup/zelcurve.h"
#include "lib/core/cfg/cfgtemplates.h"
#include "OS/locks.h"

class Sensor : public ZelInputDevice {
 public:
  static constexpr int kConnInput = 2;
  static constexpr int kSigMean = 4;
  static constexpr int kSigAccu = 5;
  static constexpr int kSigRawVal = 6;
  static constexpr int kSignalLast = 6;
  static constexpr int kParamLast = 2;

  // Registers the sensor and connects the input (SetConnection(2, input,
  // inputSignal)). A unit outside 1..80 means the input signal's unit. A
  // null curve is the dummy curve; the curve must outlive the sensor.
  Sensor(const dstr& name, ZelDevice& input, int inputSignal, ZelUnit unit, ZelCurve* curve, int signals,
         int params);
  ~Sensor() override;

  uint32_t Status() const override;
  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  // Value and its accumulated form in the sensor's unit.
  int SignalUnit(int sig) const override;
  // 2: the input and its signal (null: the dummy device); recomputes the
  // unit (when the configured one is outside 1..80) and the accumulation
  // factor.
  bool SetConnection(int conn, ZelDevice* dev, int peerConn) override;
  ZelDevice* GetConnection(int conn, const char** name, int* peerConn) override;
  // MinVal and MaxVal: the input's, through the curve (input signal 3).
  bool DefParam(int par, double* def, double* min, double* max) const override;
  bool SetFilter(int sig, DigitalFilter* filter) override;
  // With a mirror: the mirror gets signal 3; without: leaves the list.
  void MonitorState() override;

  // The curve, null for the dummy curve.
  ZelCurve* GetCurve() const;
  ZelDevice* Input() const { return input.load(std::memory_order_acquire); }
  int InputSignal() const { return inputSignal.load(std::memory_order_acquire); }
  // The unit given at construction.
  ZelUnit ConfiguredUnit() const { return configured; }
  ZelUnit Unit() const { return unit.load(std::memory_order_acquire); }
  double AccuFactor() const { return accuFactor.load(std::memory_order_acquire); }
  // dev as a sensor when its connection 2 is this class's "Input"; else null.
  static Sensor* SafeCast(ZelDevice* dev);

 protected:
  // For derived classes: the input connection named connName.
  Sensor(const dstr& name, ZelUnit unit, ZelCurve* curve, int signals, int params, const char* connName);

 private:
  // The input's value of signal sig through the curve; false when the
  // input does not answer.
  bool ReadThrough(int sig, double* value) const;
  // Signal sig ("Mean", "Accu") of the input through the inverse curve;
  // false unless the input signal is 3.
  bool WriteThrough(int sig, double value, uint32_t time);
  // "MinVal"/"MaxVal" of the input through the curve, range-tested on the
  // input; false (reading 0) unless the input signal is 3.
  bool ParamThrough(int par, double* value) const;
  bool SetParamThrough(int par, double value);

  const char* const connName;
  const ZelUnit configured;
  ZelCurve* const curve;
  std::atomic<ZelDevice*> input{&ZelDevice::DummyDevice};
  std::atomic<int> inputSignal{3};
  std::atomic<ZelUnit> unit;
  std::atomic<double> accuFactor{1.0};
};

class VenturiSensor : public Sensor {
 public:
  static constexpr int kConnPress = 2;
  static constexpr int kConnDelta = 3;
  static constexpr int kSignalLast = 7;
  static constexpr int kParamLast = 7;
  static constexpr int kParOrifDiam = 3;
  static constexpr int kParTubeDiam = 4;
  static constexpr int kParScaleFac = 5;
  static constexpr int kParPsOutSide = 6;
  static constexpr double kMaxTube = 40.0;
  static constexpr double kMaxScale = 4000.0;
  // Pressures above this many bar are taken as this (far beyond any
  // sensor; keeps the fixed-point products within 64 bits).
  static constexpr double kMaxBar = 500000.0;

  // Unit "Nl/min", no sensors (dummy devices), on the monitor list.
  explicit VenturiSensor(const dstr& name);
  ~VenturiSensor() override;

  uint32_t Status() const override;
  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  // 2, 3 with signal 3: a device in bar, psi or mbar, or null (dummy).
  bool SetConnection(int conn, ZelDevice* dev, int peerConn) override;
  ZelDevice* GetConnection(int conn, const char** name, int* peerConn) override;
  // MaxVal the largest flow the sensors can measure; the orifice up to the
  // tube, the tube from just above the orifice.
  bool DefParam(int par, double* def, double* min, double* max) const override;
  // One flow sample (see the top of this file).
  void MonitorState() override;

  // flow x 4096 from pressures in bar (the integer core of MonitorState).
  static int64_t FlowX4096(double p, double d, bool outside, int32_t beta4, int32_t scale);
  // Floor of the square root; 0 for x < 1.
  static int64_t Isqrt(int64_t x);
  // The pressure of dev's signal 3 in bar.
  static double PressureBar(ZelDevice* dev);

  ZelDevice* Press() const { return Input(); }
  ZelDevice* Delta() const { return delta.load(std::memory_order_acquire); }
  int32_t Beta4() const { return beta4.load(std::memory_order_acquire); }
  int32_t Scale() const { return scale.load(std::memory_order_acquire); }
  bool OutSide() const { return outside.load(std::memory_order_acquire); }
  double Orifice() const { return orifice.load(std::memory_order_acquire); }
  // The tube diameter as set last (the read-back of "TubeDiam" comes from
  // beta4 while that is above 0).
  double TubeSet() const { return tube.load(std::memory_order_acquire); }

 private:
  double TubeDiam() const;
  void SetBeta(double orif, double tubeDiam);
  // "OrifDiam" or "TubeDiam" within its range; beta4 follows.
  bool SetDiameter(int par, double value);
  double MaxFlow() const;

  ZelFilter flowFilter;
  std::atomic<ZelDevice*> delta{&ZelDevice::DummyDevice};
  std::atomic<bool> outside{false};
  std::atomic<int32_t> scale{1};
  std::atomic<int32_t> beta4{1};
  std::atomic<double> orifice{1.0};
  std::atomic<double> tube{16.0};
  mutable Mutex accuMx;
  double accumulated = 0.0;
  uint32_t samples = 0;
};

// "SENSOR": name, use_input (signal reference, required: "dev not found"),
// unit (optional 1 to 80, default the unit of the input's signal 3: "unit
// range err"), use_curve (optional curve name: "curve not found").
// Write-back: use_input, unit (when given in 1..80), use_curve.
template <> const char* const CfgType<Sensor>::TypeName;
template <> Sensor* CfgType<Sensor>::Create() const;
template <> bool CfgType<Sensor>::Recall(Sensor* obj) const;

// "VENTURISENSOR": name, use_prsens and use_dpsens (devices, required: "dev
// not found"), connected as 2 and 3 ("connection failed"); then the flag
// out_side, orif_diam, tube_diam, scale_fac (optional floats) as parameters
// 6, 3, 4, 5 ("setparam error"; an orifice that only fits the tube given in
// the same entry is set after the tube). Write-back: all of them.
template <> const char* const CfgType<VenturiSensor>::TypeName;
template <> VenturiSensor* CfgType<VenturiSensor>::Create() const;
template <> bool CfgType<VenturiSensor>::Recall(VenturiSensor* obj) const;
