// Peak detection: after a start ("Enable" written non-zero) the device
// follows one signal of a target device in every regulator cycle, keeps its
// running maximum and minimum, and reports a positive (negative) peak once
// the maximum (minimum) lies beyond its threshold and has not been exceeded
// for "DetectDelay" ms. A found peak stops the detection and writes 1 to the
// mirror device. Every sample taken is also recorded in the process-wide
// scope trace listed by "zel scope" (scopecmd.h).
//
// Signals: 1 "Enable" (running), 3 "Active", 4 "NegPeakDetected",
// 5 "PosPeakDetected", 6 "NegPeak", 7 "PosPeak" (read only), 8
// "NegPeakDetect", 9 "PosPeakDetect" (thresholds), 10 "DetectDelay" (ms).
// Parameters: 3 "NegPeakDetect", 4 "PosPeakDetect", 5 "DetectDelay",
// 6 "Interval" (ms, read only).
//
// Threads: RefreshInput and MonitorState run on the regulator thread;
// writes, parameters and connections come from shell, protocol and
// configuration threads without a lock: every state word is an atomic
// written whole. The target is not owned and must outlive the device.
#pragma once

#include <atomic>
#include <cstdint>

#include "Zel4/Dev/zelinput.h"
#include "lib/core/cfg/cfgtemplates.h"

class PeakDetect : public ZelHwInputDevice {
 public:
  static constexpr int kSignalLast = 10;
  static constexpr int kParamLast = 6;
  static constexpr int kTargetConn = 2;
  static constexpr int32_t kIntervalMs = 16;

  // Constructed stopped, without a target (the dummy device, signal 3),
  // with both peaks, both thresholds and "DetectDelay" 0. Registers the
  // device; the first one also makes the "zel scope" sub-command.
  explicit PeakDetect(const dstr& name);
  ~PeakDetect() override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  int SignalUnit(int sig) const override;
  // From the rows; signal 3 is read only.
  bool Write(int sig, double value, uint32_t time) override;
  // 2: a readable signal of dev; for signal 3 the thresholds take the
  // target's range.
  bool SetConnection(int conn, ZelDevice* dev, int peerConn) override;
  ZelDevice* GetConnection(int conn, const char** name, int* peerConn) override;
  int ParamUnit(int par) const override;
  bool DefParam(int par, double* def, double* min, double* max) const override;

  void RefreshInput() override;
  void MonitorState() override;

  ZelDevice* Target() const { return target.load(); }
  int TargetSignal() const { return targetSignal.load(); }
  bool Running() const { return running.load(); }

 private:
  // Target "MinVal"/"MaxVal" for the thresholds; +-1e100 without a target
  // on signal 3.
  double TargetRange(int par) const;
  // Starts the detection from the target's present value (false when it
  // cannot be read; true when already running) or stops it and clears the
  // peaks.
  bool SetRunning(bool on);

  std::atomic<ZelDevice*> target;
  std::atomic<int> targetSignal{3};
  std::atomic<uint32_t> minTime{0}, maxTime{0};
  std::atomic<bool> running{false}, negFound{false}, posFound{false};
  std::atomic<double> negPeak{0.0}, posPeak{0.0}, negDetect{0.0}, posDetect{0.0};
  std::atomic<int32_t> detectDelay{0};
};

// "PEAKDETECTALARM": name, supervise (signal reference, required: "invalid
// target path"), then connection 2 to it ("connection failed").
// Write-back: the reference.
template <> const char* const CfgType<PeakDetect>::TypeName;
template <> PeakDetect* CfgType<PeakDetect>::Create() const;
template <> bool CfgType<PeakDetect>::Recall(PeakDetect* obj) const;
