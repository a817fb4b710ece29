// The deviation alarm: watches the actual value of a device against its set
// point. The set point reaches the alarm through a signal connection from
// the supervised signal to the alarm's signal 3 (made by the constructor);
// each pass compares the actual signal with it against an absolute limit,
// a limit relative to the set point and a warning fraction, and checks that
// the feedback ("Accu") still moves while the set point is not zero.
//
// Signals: 1 "Enable", 3 "Active" (latched state 3 or more), 4 "DevTooHi",
// 5 "DevTooLo", 6 "DevWarnHi", 7 "DevWarnLo", 8 "NoSignal".
// Parameters: 3 "HoldOff", 4 "ErrTime", 10 "FbkHoldOff" (ms), 5 "AbsLimit",
// 6 "RelLimit" (%), 7 "WarnLimit" (%), 8 "Notify" (only while a negotiated
// handle is held), 9 "ZeroSup".
// States: 0 good, 1 warning low, 2 warning high, 3 too low, 4 too high,
// 5 no signal. The latched state keeps the worst warning until the set
// point changes or signals 3 to 8 are written.
//
// Threads: CheckState runs on the supervisor thread; the set point arrives
// from the connection thread; reads, writes and parameters from shell and
// protocol threads. Every state word is an atomic written whole; no lock.
// The supervised and actual devices are not owned and must outlive it.
#pragma once

#include <atomic>
#include <cstdint>

#include "Zel4/Dev/alarmdevice.h"
#include "lib/core/cfg/cfgtemplates.h"

class DeviationAlarm : public AlarmDevice {
 public:
  static constexpr int kSignalLast = 8;
  static constexpr int kParamLast = 10;
  static constexpr int kActualConn = 3;
  enum : int { kSigTooHi = 4, kSigTooLo = 5, kSigWarnHi = 6, kSigWarnLo = 7, kSigNoSignal = 8 };
  enum : int {
    kParHoldOff = 3,
    kParErrTime = 4,
    kParAbsLimit = 5,
    kParRelLimit = 6,
    kParWarnLimit = 7,
    kParNotify = 8,
    kParZeroSup = 9,
    kParFbkHoldOff = 10,
  };

  // Watches supervised signal supSig of sup (the set point) and signal
  // actSig of act (null: signal 7 "Actual" of sup). Connects the set point
  // to signal 3, negotiates code 17 with sup, registers and enables itself
  // (check period kCheckPeriodMs, low priority).
  DeviationAlarm(const dstr& name, ZelDevice* sup, int supSig, ZelDevice* act, int actSig);
  // Leaves supervision; releases the negotiated handle.
  ~DeviationAlarm() override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  // 1 (with or without the owner claim): nothing stored, true while no
  // handle is held; 2: the supervised device on the configured signal.
  bool SetConnection(int conn, ZelDevice* dev, int peerConn) override;
  ZelDevice* GetConnection(int conn, const char** name, int* peerConn) override;
  // "AbsLimit": the unit of the supervised signal.
  int ParamUnit(int par) const override;
  bool DefParam(int par, double* def, double* min, double* max) const override;
  // A new set point, now.
  void DirectWrite(double value) override;
  // A new set point at time; an unchanged one is ignored.
  bool TrigWrite(double value, uint32_t time) override;

  void CheckState(int32_t elapsed) override;

  int SupervisedSignal() const { return supSignal; }
  ZelDevice* ActualDevice() const { return actual; }
  int ActualSignal() const { return actSignal; }
  // True when the actual signal was given apart from the supervised one.
  bool HasOwnInput() const { return ownInput; }
  int32_t CurrentState() const { return current.load(); }
  int32_t LatchedState() const { return latched.load(); }
  int Handle() const { return handle.load(); }
  double SetPoint() const { return setPoint.load(); }

 private:
  // Counts a result that must last "ErrTime"; gives the result that counts
  // this pass (0 while it has not lasted long enough).
  int32_t Count(int32_t r);

  const int supSignal;
  ZelDevice* const actual;
  const int actSignal;
  const bool ownInput;
  std::atomic<int32_t> current{0}, latched{0};
  std::atomic<bool> zeroSup{true}, notify{false};
  std::atomic<int> handle{-1};
  std::atomic<int32_t> holdOff{200}, fbkHoldOff{200}, errCount{0};
  std::atomic<double> absLimit{0.0}, relLimit{1.0}, warnLimit{1.0};
  std::atomic<double> setPoint{0.0};
  std::atomic<uint32_t> spTime{0};
  std::atomic<uint32_t> fbkTime{0};
  std::atomic<double> fbkValue{0.0};
  std::atomic<int32_t> warnCounter{0}, alarmCounter{0};
};

// "DEVIATIONALARM": name, supervise (signal reference, required), use_input
// (optional signal reference). Without use_input the supervised signal must
// be 3 ("missing input signal"). Write-back: both references.
template <> const char* const CfgType<DeviationAlarm>::TypeName;
template <> DeviationAlarm* CfgType<DeviationAlarm>::Create() const;
template <> bool CfgType<DeviationAlarm>::Recall(DeviationAlarm* obj) const;
