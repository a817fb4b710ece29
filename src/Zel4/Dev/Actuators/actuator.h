// The actuator: a set-point device in front of another device's signal (its
// output). Its set point (signal 3) is in process units; a transfer curve
// turns it into the output's units on the way out and back when the output
// is read. It adds a zero-output value, stepwise modulation of set-point
// changes (a partial jump, then a timed ramp), the per-minute / per-second
// conversion of accumulated values, the learning of dynamic trigger delays
// against a feedback device and a latched alarm.
//
// Signals (on top of the output device's): 2 "Connect", 3/100 "SetPoint",
// 4 "Mean", 5 "Accu", 7 "Actual", 8 "UseDynDelay", 9 "DynDelayUp",
// 10 "DynDelayDown", 11 "Alarm", 101 passed to the output, 102 a feedback
// transition for the learner.
// Parameters: 1 "MinVal", 2 "MaxVal" (mirrored from the output through the
// curve), 3-5 the output's delays, 6 "ZeroOutput", 7-10 the learner's,
// 11 "StepResponse", 12 "StepInterval", 13 "StepFullTime", 14 "AlarmAutoAck".
// Connections: 1 "Owner", 2 "Output", 3 "Actual".
//
// Threads: any thread may write, read and set parameters (shell, protocol,
// configuration, regulator). The actuator's own fields are guarded by one
// mutex that is never held while another device is called, so the observer
// callbacks (OnParamChanged, curve changes) and the output's owner
// notifications may arrive on any thread at any time. The output, the
// actual device and the curve are not owned: they must outlive the
// actuator or be disconnected first. The learner (DynTrig) is owned by the
// output device; its two filter slots by the actuator.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "Zel4/Dev/zeldevice.h"
#include "Zel4/Dev/zeloutput.h"
#include "Zel4/Dev/zeltrigdevice.h"
#include "Zel4/Sup/zelcurve.h"
#include "lib/core/cfg/cfgtemplates.h"
#include "OS/locks.h"

class Actuator : public ZelInOutDevice, public ZelDevEvent {
 public:
  static constexpr int kSignalLast = 11;
  static constexpr int kParamLast = 14;
  static constexpr int kConnOutput = 2;
  static constexpr int kConnActual = 3;
  static constexpr int kSigConnect = 2;
  static constexpr int kSigMean = 4;
  static constexpr int kSigAccu = 5;
  static constexpr int kSigActual = 7;
  static constexpr int kSigUseDynDelay = 8;
  static constexpr int kSigDynDelayUp = 9;
  static constexpr int kSigDynDelayDown = 10;
  static constexpr int kSigAlarm = 11;
  static constexpr int kSigPassOn = 101;
  static constexpr int kSigTransition = 102;
  static constexpr int kParDelayUp = 3;
  static constexpr int kParDelayDown = 4;
  static constexpr int kParLinearDelay = 5;
  static constexpr int kParZeroOutput = 6;
  static constexpr int kParDynOffsUp = 7;
  static constexpr int kParDynOffsDown = 8;
  static constexpr int kParDynFbInvert = 9;
  static constexpr int kParDynFbPulse = 10;
  static constexpr int kParStepResponse = 11;
  static constexpr int kParStepInterval = 12;
  static constexpr int kParStepFullTime = 13;
  static constexpr int kParAlarmAutoAck = 14;
  // Blocking flags: 0 the actuator is disconnected (its own), 2 the output
  // is blocked (the output tells it through the owner connection).
  static constexpr int kFlagDisconnected = 0;
  static constexpr int kFlagOutput = 2;

  // Unit of the set point from the actual device's signal 3. Connects the
  // output (SetConnection(2, output, outSignal)) and the actual device, and
  // registers the device. A null curve means none.
  Actuator(const dstr& name, ZelDevice& output, int outSignal, ZelDevice& actual, ZelCurve* curve,
           int signals = kSignalLast, int params = kParamLast);
  // No actual device; the set-point unit is given (outside 1..205: the
  // output signal's unit is taken when the output connects).
  Actuator(const dstr& name, ZelDevice& output, int outSignal, ZelUnit unit, ZelCurve* curve,
           int signals = kSignalLast, int params = kParamLast);
  // Releases the output and the actual device.
  ~Actuator() override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  // The set point, its alias 100 and Mean in the set-point unit (Mean in
  // % for an on/off unit), Accu in its accumulated form.
  int SignalUnit(int sig) const override;
  // The set point and its alias through the curve; every other number from
  // the rows.
  bool Read(int sig, double* value) const override;
  bool SetConnection(int conn, ZelDevice* dev, int peerConn) override;
  ZelDevice* GetConnection(int conn, const char** name, int* peerConn) override;
  // ZeroOutput in the output signal's unit; StepInterval in ms, or a plain
  // number while it is -1 (two steps).
  int ParamUnit(int par) const override;
  // Only ZeroOutput and AlarmAutoAck read on another output signal than the
  // set point, only ZeroOutput takes a value there; the rest from the rows.
  bool GetParam(int par, double* value) const override;
  // MinVal and MaxVal through the curve from the output's range, the delays
  // the output's, ZeroOutput from the curve and the output's range.
  bool DefParam(int par, double* def, double* min, double* max) const override;
  void Notify(bool set, int bit) override;
  // The output's DirectSet (its checks) with the curve's value; nothing
  // while the actuator is disabled or disconnected. What does not reach the
  // output is a refusal on the actuator's ZelClampNote.
  void DirectWrite(double value) override;
  double RangeTrunc(double value) override;
  bool SetParam(int par, double value) override;
  // The output's TrigWrite (or the modulation's steps); a value the output
  // refused is a refusal of the actuator (ZelClampNote), so its timed
  // write answers false.
  void TrigSet(double value, uint32_t time) override;
  // Mirrors the output's "MinVal" and "MaxVal" through the curve.
  void OnParamChanged(const ZelDevice* dev, int par, double value) override;

  // The curve, null when none was configured.
  ZelCurve* GetCurve() const;
  // The device as an actuator when its connection 2 is this class's
  // "Output" connection, else null.
  static Actuator* SafeCast(const ZelDevice* dev);
  // Stores the learned delays in the calibration file; false when the
  // actuator has no learner of its own or the file could not be written.
  bool SaveDynDelay() const;
  // Steps a set-point change (in output units) through the modulation
  // block: a partial jump, then a ramp of timed writes, the last one y.
  void Modulate(double value, uint32_t time);
  // One timed write of the output (its TrigWrite).
  virtual bool ModulateStep(double value, uint32_t time);
  // Recomputes the set-point range from the output and the accumulation
  // factor.
  void RangeChange();

  ZelDevice* OutputDevice() const;
  int OutputSignal() const;
  ZelDevice* ActualDevice() const;
  ZelUnit Unit() const;

 protected:
  struct Shape {};  // constructors of derived classes
  Actuator(Shape, const dstr& name, ZelDevice& output, int outSignal, ZelUnit unit, ZelCurve* curve,
           int signals, int params);
  // The plain actuator's connection of the output device.
  bool ConnectOutput(ZelDevice* dev, int sig);
  // Makes dev the output on its signal 3 without any of the connection
  // steps (ownership and range are the caller's business).
  void ReplaceOutput(ZelDevice* dev);
  // The curve's look-up of a set point (0 gives "ZeroOutput").
  double ToOutput(double value) const;
  // A signal of the output (3, 100, 4 "Mean", 5 "Accu", 7 "Actual") in
  // set-point units, through the curve; Mean, Accu and Actual from the
  // feedback device where it gives them.
  bool ReadThroughCurve(int sig, double* value) const;
  // A write of Mean or Accu through the curve to the output (and as it is
  // to the feedback device): only on the output's set point.
  bool WriteThroughCurve(int sig, double value, uint32_t time);

 private:
  struct Modulation {
    double current = 0.0;
    double fraction = 0.0;
    int32_t interval = 200;
    int32_t fullTime = 200;
  };
  void Init(ZelDevice& output, int outSignal, ZelDevice* actual);
  bool ConnectActual(ZelDevice* dev, int sig);
  bool WriteConnect(bool want);
  bool RangeIsUnitWidth() const;
  static void CurveChanged(const ZelCurve& curve, void* context, int n);
  // Accessors of the rows (ClassTables).
  template <int P>
  static bool GetOnOutput(const ZelDevice& d, double* value);
  template <int P>
  static bool SetOnOutput(ZelDevice& d, double value);
  template <int P>
  static bool GetOnLearner(const ZelDevice& d, double* value);
  template <int P>
  static bool SetOnLearner(ZelDevice& d, double value);
  bool ReadDynDelay(bool up, double* value) const;
  bool AcknowledgeAlarm();
  bool SetLimit(int par, double value);
  void SetStepResponse(double value);
  void SetAlarmAutoAck(bool on);

  // The output, feedback and learner as one consistent snapshot (taken
  // under mx), for work that must not hold mx while it calls other devices.
  struct Links {
    ZelDevice* output;
    ZelDevice* actual;
    int outSignal;
    DynTrig* learner;
  };
  Links Snap() const {
    std::lock_guard<Mutex> g(mx);
    return Links{output, actual, outSignal, dynTrig};
  }

  bool ReadStep(int32_t Modulation::*field, double* value) const;
  bool SetStep(int32_t Modulation::*field, int32_t stored);

  mutable Mutex mx;
  ZelDevice* output = &ZelDevice::DummyDevice;
  int outSignal = 3;
  ZelDevice* actual = nullptr;
  ZelCurve* curve = &ZelCurve::DummyCurve;
  ZelUnit unit = kNoUnit;
  DynTrig* dynTrig = nullptr;
  std::unique_ptr<ZelFilter> upSlot, downSlot;
  bool alarmNeedsAck = false;
  int alarmFlag = 0;
  std::unique_ptr<Modulation> mod;
  double zeroOutput = 0.0;
  double accuFactor = 1.0;
};

// "ACTUATOR": name (required), use_output (signal reference, required:
// "dev not found"), use_curve (optional curve name: "curve not found"),
// use_input (optional device: "dev not found"); without use_input, unit
// (optional 1..205, default the output signal's unit: "unit range err").
// Write-back: the output reference, the curve and the input or the unit.
template <> const char* const CfgType<Actuator>::TypeName;
template <> Actuator* CfgType<Actuator>::Create() const;
template <> bool CfgType<Actuator>::Recall(Actuator* obj) const;
