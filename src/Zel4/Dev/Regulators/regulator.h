// Closed-loop regulators: an output device whose set point is written like
// any output's value; once every "Interval" ms it reads its "Actual" device,
// feeds the error through the filter of its "RegGain" slot and drives its
// "Output" device directly. An optional "Toggle" output gets a heartbeat
// that flips at every step. Every regulator runs in one regulation pass
// (RegulateAll), the extra monitor hook of the regulator cycle (zeltasks.h).
//
// Signals (besides the base's): 2 "Connect" (1 while connected; writing
// claims or releases Output and Toggle), 3 "SetPoint" (the write path of
// zeloutput.h, timed by zeltrigdevice.h), 4 "Mean" / 5 "Accu" (the Actual
// device's), 7 "Actual" (the Actual device's signal 3), 8 "RegGain" (in %,
// refused below 1), 9 "CurveNo" and 10 "RegEnable" (derived classes).
// Parameters: 1 "MinVal" / 2 "MaxVal" (set-point range, bounded by the
// Actual device's), 3-5 the trigger delays, 6 "ZeroOutput" (output while the
// set point is 0; -1 holds it), 7 "Interval" (ms, a whole multiple of the
// monitor rate), 8 "CurveSize" (derived classes).
// Connections: 1 "Owner" (base), 2 "Output", 3 "Actual", 4 "Toggle".
//
// Threads and locks:
// - RegulateAll and every step run on the regulator thread. The regulation
//   list is guarded by one class mutex that the pass holds while it walks,
//   so joining or leaving waits for a running pass and a pass never calls a
//   regulator that has left.
// - Each regulator has a recursive step lock (StepLock) held around its
//   step, around TrigNow (the timed-job thread) and by derived classes
//   around every change of the loop state from other threads (DirectWrite,
//   set-point preparation, supervision). A write from another thread thus
//   meets the loop between two steps, never inside one. Lock order: the
//   device's trigger locks (zeltrigdevice.h), then the step lock, then the
//   locks of the devices driven. A regulator never takes its own trigger
//   locks under its step lock: a derived class that changes its own
//   blocking flags (Notify drives the regulator to zero through its own
//   DirectWrite, which takes the apply lock) takes ApplyLock() before the
//   step lock.
// - Connections change from the configuration or shell thread.
// Construction: the constructors only record the devices given (the
// derived constructors read their ranges and units); the most-derived
// publication (ZelDevice::Make, OnWhole) connects the whole regulator
// (claims its outputs) and then registers it. Until then the regulator is released
// and claims nothing, so no device ever calls back a regulator half built.
// Ownership: the regulator does not own the devices it connects; they must
// outlive it (its destructor releases its claim on Output and Toggle).
#pragma once

#include <cstdint>
#include <mutex>

#include "Zel4/Dev/zeltasks.h"
#include "Zel4/Dev/zeltrigdevice.h"
#include "OS/locks.h"

class Regulator : public ZelTrigDevice, public ZelDevEvent {
 public:
  // Signal, parameter and connection numbers.
  static constexpr int kSigConnect = 2;
  static constexpr int kSigSetPoint = 3;
  static constexpr int kSigMean = 4;
  static constexpr int kSigAccu = 5;
  static constexpr int kSigActual = 7;
  static constexpr int kSigRegGain = 8;
  static constexpr int kSigCurveNo = 9;
  static constexpr int kSigRegEnable = 10;
  static constexpr int kParZeroOutput = 6;
  static constexpr int kParInterval = 7;
  static constexpr int kParCurveSize = 8;
  static constexpr int kConnOutput = 2;
  static constexpr int kConnActual = 3;
  static constexpr int kConnToggle = 4;
  // Blocking flags of the regulator's own word: 0 not connected, 2 the
  // Output blocks, 4 the Toggle blocks.
  static constexpr int kFlagDisconnected = 0;
  static constexpr int kFlagOutput = 2;
  static constexpr int kFlagToggle = 4;

  // Builds the trigger device (signalLast, paramLast; registered only when
  // published), the device-event observer and the filter slot "<name>/RegGain"
  // (sample interval: the monitor rate); RegGain 1.0, set point, error and
  // ZeroOutput 0.0. Records Output (its range becomes the output range),
  // Actual (its range the set-point range) and Toggle (null: none) on
  // signal 3 without claiming them; an Output or Toggle that is no output
  // device is not taken (the Output stays the dummy device). The regulator
  // stays released until published (OnWhole). Derived classes join the
  // regulation list with EnableMonitor(true) in their OnWhole (after the
  // base's, or in their connect).
  Regulator(const dstr& name, ZelDevice& output, ZelDevice& actual, ZelDevice* toggle, int signalLast,
            int paramLast);
  // Leaves the regulation list (waiting for a running pass), cancels the
  // trigger job and leaves the monitor lists. Derived destructors do the same
  // first.
  ~Regulator() override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  // SetPoint, Mean and Accu take the Actual device's units.
  int SignalUnit(int sig) const override;
  bool SetConnection(int conn, ZelDevice* dev, int peerConn) override;
  ZelDevice* GetConnection(int conn, const char** name, int* peerConn) override;
  // ZeroOutput: integer while it holds (-1), else the Output's unit.
  int ParamUnit(int par) const override;
  // MinVal and MaxVal within the Actual device's range, ZeroOutput within
  // the Output's, Interval from the monitor rate.
  bool DefParam(int par, double* def, double* min, double* max) const override;
  // Signal 7 acts on the Actual device's signal 3 filter.
  bool GetFilter(int sig, DigitalFilter** filter) override;
  bool SetFilter(int sig, DigitalFilter* filter) override;

  // true joins the head of the regulation list (once); false leaves it.
  void EnableMonitor(bool on) override;
  // One regulation step (regulator thread, step lock held by the pass).
  void MonitorState() override;
  // The set point takes effect (timed-job thread, or DirectWrite's thread).
  // A value outside "MinVal"/"MaxVal" (the range changed while its trigger
  // waited) is clamped into it with a non-fatal report.
  void TrigNow(double setPoint) override;
  // Keeps the output range current when the Output's "MinVal"/"MaxVal"
  // change through the range-tested parameter write.
  void OnParamChanged(const ZelDevice* dev, int par, double value) override;

  // The regulation pass: advances the tick by the monitor rate, then runs
  // the step of every connected regulator (newest first) whose interval the
  // tick is a whole multiple of. Regulator thread.
  static void RegulateAll();
  // The tick in ms (tests set it to try the phase near a wrap).
  static uint64_t Tick();
  static void SetTick(uint64_t ms);

  // The devices connected (Output and Actual never null; Toggle is the
  // dummy device when none).
  ZelDevice* OutputDevice() const;
  ZelDevice* ActualDevice() const;
  ZelDevice* ToggleDevice() const;  // null when none
  bool IsConnected() const { return (Flags() & (1u << kFlagDisconnected)) == 0; }
  int32_t Interval() const;

 protected:
  // A set point that fell outside 0..MaxVal (the range changed while it
  // waited) is kept inside it, with a non-fatal report; the node goes on.
  double KeepSetPointInRange(double sp) const;
  // The lock of the loop state (see the class comment).
  Mutex& StepLock() const { return stepMx; }
  // Loop state for derived classes; callers hold the step lock.
  ZelFilter& Filter() { return filter; }
  double SetPointLocked() const { return setPoint; }
  void SetSetPointLocked(double sp) { setPoint = sp; }
  double RegGainLocked() const { return regGain; }
  double ZeroOutputLocked() const { return zeroOutput; }
  double OutMin() const { return outMin; }
  double OutMax() const { return outMax; }
  // Flips the heartbeat and writes it to the Toggle.
  void Heartbeat();
  // Connects or releases (Write 2).
  bool Connect(bool want);
  // Called after "Output" changed (output range known; step lock not held),
  // and by OnWhole for the Output recorded at construction.
  virtual void OnOutputConnected() {}
  // For a derived constructor that refuses a device the base recorded:
  // records dev for conn (kConnOutput, kConnActual or kConnToggle) as the
  // constructor does, claiming nothing (the dummy device as Toggle: none).
  // Only before publication.
  void Record(int conn, ZelDevice* dev);
  // Publication (ZelDevice::Make), once the object is whole: installs
  // RegulateAll as the extra monitor hook, tells OnOutputConnected, connects
  // ("Connect" written 1: the Output, then the Toggle and whatever the class
  // claims besides); then the device is registered. A refused claim leaves
  // the regulator released, as a "Connect" write does (the owner reports
  // it); it is registered all the same.
  void OnWhole() override;

 private:
  // Runs the step under the step lock.
  void Step();

  mutable Mutex stepMx{LockRank::RegulatorStep};
  ZelDevice* output;
  ZelDevice* actual;
  ZelDevice* toggle;
  bool heartbeat = false;
  ZelFilter filter;
  double regGain = 1.0;
  double setPoint = 0.0;
  double error = 0.0;
  double zeroOutput = 0.0;
  double outMin = 0.0;
  double outMax = 1.0;
  int32_t interval;
  Regulator* next = nullptr;   // under the list mutex
  bool listed = false;         // under the list mutex
};
