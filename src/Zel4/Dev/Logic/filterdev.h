// Devices placed in front of an output device (connection 2 "Output",
// signal 3), which they own while connected (signal 2 "Connect"):
// - FilterDevice: its set point runs through the digital filter assigned to
//   its signal 3 at one sample per millisecond (holding the last input
//   between writes) and the filter output goes to the output;
// - PwmDevice: its set point in % becomes an on/off pattern of the output,
//   one period at a time, with the on time in whole monitor periods r.
//
// Threads: set points come from any writer thread (FilterDevice: timed, on
// the trigger job thread); the monitor pass runs on the regulator thread.
// FilterDevice serialises filtering with its own mutex. PwmDevice keeps
// every shared member in a single atomic word or double. Connecting and
// changing the output come from the configuration, shell or protocol
// thread, one at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "Zel4/Dev/zeltrigdevice.h"
#include "lib/core/cfg/cfgtemplates.h"
#include "OS/locks.h"

class FilterDevice : public ZelTrigDevice, public ZelDevEvent {
 public:
  static constexpr int kSignalLast = 7;
  static constexpr int kParamLast = 6;
  static constexpr int kSigConnect = 2;
  static constexpr int kSigMean = 4;
  static constexpr int kSigAccu = 5;
  static constexpr int kSigActual = 7;
  static constexpr int kOutputConn = 2;
  // Most milliseconds one call samples to catch up: a device left behind
  // further (a stalled thread) skips the rest of the gap instead of
  // sampling it.
  static constexpr int32_t kMaxCatchUpMs = 1000;

  // Registers the device, disconnected and without output (the dummy
  // device), and joins the monitor list. Sampling starts at this time.
  explicit FilterDevice(const dstr& name);
  // Releases the output and leaves the lists.
  ~FilterDevice() override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  // Signals (rows): 2 connected with an output, a write connects (non-zero)
  // or releases; 3 the filter's last input, a write is a timed set point;
  // 4, 5, 7 the output's signals (4 and 5 written to the output).
  // 3, 4, 5 and 7 take the output's units.
  int SignalUnit(int sig) const override;
  // Connection 2: an output device on signal 3 (else false); null makes
  // the output the dummy device.
  bool SetConnection(int conn, ZelDevice* dev, int peerConn) override;
  ZelDevice* GetConnection(int conn, const char** name, int* peerConn) override;
  // Parameters 1 and 2 are those of the output (name, unit, range, value).
  int ParamUnit(int par) const override;
  const char* ParamName(int par) const override;
  bool DefParam(int par, double* def, double* min, double* max) const override;

  // Samples the filter up to now holding the last input, then feeds value;
  // a changed filter output goes to the output while enabled and not
  // blocked.
  void TrigNow(double value) override;
  // TrigNow with the last input (regulator thread).
  void MonitorState() override;
  // A range change of the output becomes this device's.
  void OnParamChanged(const ZelDevice* dev, int par, double value) override;

  ZelDevice* Output() const { return output.load(std::memory_order_acquire); }
  bool IsConnected() const { return connected.load(std::memory_order_acquire); }
  ZelFilter& SetPointFilter() { return filter; }
  // The time (ms) up to which the filter has been sampled.
  uint32_t SampledTo() const;

 private:
  bool Connect(bool on);
  template <int Sig>
  static bool ReadOutput(const ZelDevice& dev, double* value);
  template <int Sig>
  static bool WriteOutput(ZelDevice& dev, double value, uint32_t time);
  template <int Par>
  static bool OutputParam(const ZelDevice& dev, double* value);
  template <int Par>
  static bool SetOutputParam(ZelDevice& dev, double value);

  std::atomic<ZelDevice*> output{&ZelDevice::DummyDevice};
  std::atomic<bool> connected{false};
  ZelFilter filter;
  mutable Mutex filterMx;   // sampledTo, lastInput, the filter's sampling
  uint32_t sampledTo;
  double lastInput = 0.0;
};

class PwmDevice : public ZelInOutDevice {
 public:
  static constexpr int kSignalLast = 7;
  static constexpr int kParamLast = 7;
  static constexpr int kSigConnect = 2;
  static constexpr int kSigMean = 4;
  static constexpr int kSigAccu = 5;
  static constexpr int kOutputConn = 2;
  static constexpr int kParPeriod = 7;

  // Registers the device with period 100 r (r the monitor period at this
  // time), blocked (flag 0) until connected; connects output (a device
  // that is no output leaves it unconnected: IsConnected() false) and
  // joins the monitor list.
  PwmDevice(const dstr& name, ZelDevice* output);
  ~PwmDevice() override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  // Signals (rows): 2 not blocked, a write connects or releases; 3
  // effective duty (%), a write is the set point in %; 4 its mean, 5 its
  // integral (a write of either clears both).
  bool SetConnection(int conn, ZelDevice* dev, int peerConn) override;
  ZelDevice* GetConnection(int conn, const char** name, int* peerConn) override;
  // 7: the period's range follows the monitor period.
  bool DefParam(int par, double* def, double* min, double* max) const override;

  // The set point in %: on time and effective duty at once.
  void TrigSet(double value, uint32_t time) override;
  void DirectWrite(double value) override;
  // Drives the output by the position in the current period (regulator
  // thread); periods are counted from the first pass with signed
  // differences, so they stay whole across the millisecond counter's wrap.
  void MonitorState() override;

  ZelDevice* Output() const { return output.load(std::memory_order_acquire); }
  bool IsConnected() const { return connected.load(std::memory_order_acquire); }
  int32_t Period() const { return period.load(std::memory_order_acquire); }
  int32_t OnTime() const { return onTime.load(std::memory_order_acquire); }
  double Duty() const { return duty.load(std::memory_order_acquire); }

 private:
  bool Connect(bool on);
  // Parameter 7: the period rounded to whole monitor periods and kept
  // within its range; the duty is applied again. False for NaN.
  bool SetPeriod(double value);
  void ClearMean();
  int32_t ToRate(int64_t ms) const;   // nearest multiple of r, halves up
  void Apply(double percent);

  const int32_t rate;
  std::atomic<ZelDevice*> output{&ZelDevice::DummyDevice};
  std::atomic<bool> connected{false};
  std::atomic<int32_t> period;
  std::atomic<int32_t> onTime{0};
  std::atomic<double> duty{0.0};
  std::atomic<double> sum{0.0};
  std::atomic<uint32_t> count{0};
  // Regulator thread only: start of the running period.
  uint32_t periodStart = 0;
  bool started = false;
};

// "FILTERDEVICE" and "PWMDEVICE": name, "use_output" (device, required:
// "dev not found"); an output that is refused: "connection failed" (the
// device stays registered). Write-back: "use_output".
template <> const char* const CfgType<FilterDevice>::TypeName;
template <> FilterDevice* CfgType<FilterDevice>::Create() const;
template <> bool CfgType<FilterDevice>::Recall(FilterDevice* obj) const;
template <> const char* const CfgType<PwmDevice>::TypeName;
template <> PwmDevice* CfgType<PwmDevice>::Create() const;
template <> bool CfgType<PwmDevice>::Recall(PwmDevice* obj) const;
