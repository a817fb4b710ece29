// Small configurable devices over the signals of other devices:
// - LogicDevice: AND (mode 1) or OR (mode 2) of up to eight input signals;
// - VariableDevice: a settable value with its mean, its time integral and
//   the history of its last 40 changes (shell command "vdt <name>").
//
// Threads: inputs and parameters are set by the configuration thread (and
// the shell or protocol through SetConnection/SetParam); reads come from
// any thread. Every shared member is a single atomic word or double, so no
// reader meets half a value; the history has a small lock of its own. The
// monitor pass of VariableDevice runs on the regulator thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "Zel4/Dev/zelcodes.h"
#include "Zel4/Dev/zeltrigdevice.h"
#include "lib/core/cfg/cfgtemplates.h"
#include "sysutil/USERCMD/usercmd.h"
#include "OS/locks.h"

class LogicDevice : public ZelDevice {
 public:
  static constexpr int kSignalLast = 11;
  static constexpr int kParamLast = 3;
  static constexpr int kInputs = 8;
  static constexpr int kSigValue = 3;
  static constexpr int kSigFirstInput = 4;   // 4 to 11: inputs 1 to 8
  static constexpr int kFirstInputConn = 2;  // connections 2 to 9: inputs 1 to 8
  static constexpr int kParMode = 3;
  enum Mode : int32_t { kAnd = 1, kOr = 2 };

  // Registers the device; every input slot empty, mode AND.
  explicit LogicDevice(const dstr& name);
  ~LogicDevice() override = default;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  // 4 to 11: the unit of the input's signal (none for an empty slot).
  int SignalUnit(int sig) const override;
  // Connections 2 to 9 (inputs 1 to 8): dev and its signal peerConn (a
  // null dev empties the slot). False for any other connection number and
  // for an input that would close a circle (ClosesCircle).
  bool SetConnection(int conn, ZelDevice* dev, int peerConn) override;
  // The input of the slot, null for an empty slot; its name is "Input<n>".
  ZelDevice* GetConnection(int conn, const char** name, int* peerConn) override;

  // Slot i (0 to 7): its device (null when empty) and signal.
  ZelDevice* Input(int i, int* sig = nullptr) const;

 private:
  struct Slot {
    std::atomic<ZelDevice*> dev{nullptr};
    std::atomic<int32_t> sig{3};
  };
  // Signal 3: the logic result (see the class comment above).
  double Result() const;
  // Signals 4 to 11: the input's signal (false for an empty slot or a
  // failed read).
  template <int I>
  static bool ReadSlot(const ZelDevice& dev, double* value);

  Slot inputs[kInputs];
  std::atomic<int32_t> mode{kAnd};
};

// History of a variable device: the last kSize changes, newest at `newest`.
struct VarDevBuf {
  static constexpr unsigned kSize = 40;
  struct Entry {
    double value;
    uint32_t time;
  };
  Entry entries[kSize] = {};
  unsigned newest = 0;
};

class VariableDevice : public ZelTrigDevice {
 public:
  static constexpr int kSignalLast = 8;
  static constexpr int kParamLast = 6;
  static constexpr int kSigMean = 4;
  static constexpr int kSigAccu = 5;
  static constexpr int kSigTrigTime = 8;
  static constexpr ZelUnit kDefaultUnit = kUnitRealNumber;
  static constexpr double kRangeLimit = 1e100;

  // Registers the device, joins the monitor list and, for the first
  // variable device, creates the shell command "vdt".
  VariableDevice(const dstr& name, ZelUnit unit);
  ~VariableDevice() override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  // 3 and 4 in the configured unit, 5 accumulated (a unit above 100 as it
  // is), 8 a time in ms.
  // Signals (rows): 3 reads the newest history value and takes a timed
  // write (the value is taken at its due time); 4 mean, 5 time integral (a
  // write of either clears both); 8 time of the newest entry (a write
  // clears every history time).
  int SignalUnit(int sig) const override;
  // 1 ranges up to the present MaxVal, 2 from the present MinVal.
  bool DefParam(int par, double* def, double* min, double* max) const override;

  // At the due time: a value other than the newest becomes a new history
  // entry stamped with the current time.
  void TrigNow(double value) override;
  // Adds the newest value to mean and integral (regulator thread).
  void MonitorState() override;

  ZelUnit Unit() const { return unit; }
  VarDevBuf History() const;
  // The device of that name when it is a variable device, else null.
  static VariableDevice* SafeCast(ZelDevice* dev);

 private:
  double Newest() const;
  void ClearMean();

  const ZelUnit unit;
  int32_t timeBase = 60;   // 1 for units per second, else 60 (fixed)
  std::atomic<double> sum{0.0};
  std::atomic<uint32_t> count{0};
  mutable Mutex histMx;
  VarDevBuf hist;
};

// "vdt <name>": the history of a variable device, oldest first, one line
// "<time> -> <value>" per entry with a time; "vardev not found" (result 4)
// when the name is no variable device. Runs in the shell session's thread.
class VarDevCmd : public UserCmd {
 public:
  VarDevCmd();
  int Execute(TokenList& words, FILE* in, FILE* out) override;
};

// Creates "vdt" on the first call and returns it (any thread).
VarDevCmd* VarDevCmdInit();

// "LOGICDEVICE": name, then "use_input" (signal reference) repeated, one per
// input in order; fewer than two or one that does not resolve: "dev not
// found"; a refused one (a ninth too, the device itself or one whose inputs
// lead back to it): "connection failed" (the device stays
// registered). Write-back: every input as "device:signal".
template <> const char* const CfgType<LogicDevice>::TypeName;
template <> LogicDevice* CfgType<LogicDevice>::Create() const;
template <> bool CfgType<LogicDevice>::Recall(LogicDevice* obj) const;

// "VARIABLEDEVICE": name, optional "unit" 1 to 100 (default 202; else
// "unit range err"). Write-back: the unit when it is not the default.
template <> const char* const CfgType<VariableDevice>::TypeName;
template <> VariableDevice* CfgType<VariableDevice>::Create() const;
template <> bool CfgType<VariableDevice>::Recall(VariableDevice* obj) const;
