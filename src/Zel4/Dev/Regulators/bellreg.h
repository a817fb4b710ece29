// The bell-speed regulator: drives the speed of a rotary bell. With
// regulation enabled ("RegEnable" 1) it is the closed loop of regulator.h
// with an overspeed brake; with regulation disabled it runs open loop and
// takes its output from a curve pair of set point to output: the base curve
// (number n) and the load curve (n + 32), mixed by the load value written to
// signal 101:
//   output = a + (b - a) x load / "PntCrvLevel",  a = base(sp), b = load(sp)
// ("ZeroOutput" for set point 0). The pairs are kept per curve number in
// the regulator's curve store (curveman.h), which the bell calibration fills.
//
// Signals added to the regulator's: 2 "Connect" (claims the Brake too, with
// blocking flag 5), 9 "CurveNo" (0 to 31; 31.5 selects 31), 10 "RegEnable",
// 101 (write only) the open-loop load value.
// Parameters added: 8 "CurveSize" (2-32), 9 "PntCrvLevel" (load value at
// which the load curve applies in full; 0 and non-numbers are refused),
// 10 "BrakeOnLim" (overspeed above which the brake engages), 11
// "BrakeOffLim" (overspeed below which it releases), 12 "BrakePosLim" (a
// rise of the overspeed in one step beyond which the brake releases and is
// disarmed until the next set point). Reading 10-12 answers false (value
// still given) while no brake is connected.
// Connection added: 5 "Brake" (an output device; 1.0 engages, 0.0 releases).
//
// Brake states while regulating: off-armed, on, off-disarmed. Every set
// point (TrigSet, TrigNow) arms the brake; TrigNow releases it when on.
//
// Threads: as regulator.h. MonitorState on the regulator thread, TrigNow on
// the timed-job thread, TrigSet and writes in the caller's thread; the loop
// state (curves selected, load value, brake state, limits) is changed only
// under the step lock. Ownership: the Brake, like Output and Actual, is not
// owned and must outlive the regulator (the destructor releases its claim).
#pragma once

#include <cstdint>

#include "Zel4/Dev/Regulators/regulator.h"
#include "Zel4/Sup/curveman.h"
#include "lib/core/cfg/cfgtemplates.h"

class XyCurve;

class BellSpdReg : public Regulator {
 public:
  static constexpr int kSignalLast = 10;
  static constexpr int kParamLast = 12;
  static constexpr int kSigLoad = 101;
  static constexpr int kParPntCrvLevel = 9;
  static constexpr int kParBrakeOnLim = 10;
  static constexpr int kParBrakeOffLim = 11;
  static constexpr int kParBrakePosLim = 12;
  static constexpr int kConnBrake = 5;
  // Blocking flag of the regulator's word while the Brake blocks.
  static constexpr int kFlagBrake = 5;
  static constexpr unsigned kCurveNumbers = CurveMan::kPairedNumbers;
  static constexpr unsigned kCurvePoints = 10;
  static constexpr double kPntCrvLevel = 400.0;
  static constexpr double kBrakePosLim = 2.0;

  // Builds the regulator with 10 signals and 12 parameters and its curve
  // store (64 curves on a 10-point curve over ["MinVal", "MaxVal"] x
  // [output minimum, output maximum], filter window 1), selects curve 0,
  // takes the brake when given (null: none), then connects (claims Output,
  // Toggle and Brake), registers the device (publication, regulator.h) and joins
  // the regulation list.
  BellSpdReg(const dstr& name, ZelDevice& output, ZelDevice& actual, ZelDevice* toggle, ZelDevice* brake);
  // Leaves the regulation list first, releases the Brake, deletes the store.
  ~BellSpdReg() override;
  // Connects (regulator.h), then joins the regulation list.
  void OnWhole() override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  // Connecting claims the Brake too.
  bool Write(int sig, double value, uint32_t time) override;
  bool SetConnection(int conn, ZelDevice* dev, int peerConn) override;
  ZelDevice* GetConnection(int conn, const char** name, int* peerConn) override;
  // The brake limits range from 0 to "MaxVal".
  bool DefParam(int par, double* def, double* min, double* max) const override;

  // Arms the brake. Regulating: the timed write of zeltrigdevice.h (ending
  // in TrigNow); open loop: SetOpenLoop at once, and the write goes on to
  // the mirror. A value below 0 or above "MaxVal" is clamped into the range
  // with a non-fatal report.
  void TrigSet(double value, uint32_t time) override;
  // Arms the brake and releases it when on; then the set point takes effect
  // (regulating: as regulator.h; open loop: SetOpenLoop now). A value below
  // 0 (a trigger that waited while the range changed) is clamped to 0 with a
  // non-fatal report.
  void TrigNow(double value) override;
  // Open loop: the set point becomes sp and the output computed from the
  // curve pair is written to the Output at time (TrigWrite).
  void SetOpenLoop(double sp, uint32_t time);
  // The regulation step with the brake logic; nothing while "RegEnable" is
  // clear.
  void MonitorState() override;

  CurveMan* Curves() const { return curves; }
  ZelDevice* BrakeDevice() const;   // null when none
  bool BrakeOn() const;
  bool BrakeArmed() const;

 private:
  void SelectCurves(unsigned n);     // step lock held
  void SetBrake(bool on);            // step lock held
  double OpenLoopOutput(double sp) const;   // step lock held
  // Row accessors of the brake limits and the curve level (take the step
  // lock).
  bool BrakeLimit(double BellSpdReg::*field, double* value) const;
  bool SetLimit(double BellSpdReg::*field, double value);

  CurveMan* curves = nullptr;
  XyCurve* baseCurve = nullptr;
  XyCurve* loadCurve = nullptr;
  unsigned curveNo = 0;
  ZelDevice* brake = nullptr;
  bool regEnable = true;
  bool brakeOn = false;
  bool brakeArmed = true;
  double brakeOnLim = 0.0;
  double brakeOffLim = 0.0;
  double brakePosLim = kBrakePosLim;
  double load = 0.0;
  double pntCrvLevel = kPntCrvLevel;
  double lastError = 0.0;
};

// "BELLREGULATOR": name (required), use_output and use_input (device names,
// required), use_brake and use_toggle (optional device names, read in this
// order); the devices are found or made by name. Messages: "dupl name", "dev not found".
// Write-back: the device names, so a dump loads again.
template <> const char* const CfgType<BellSpdReg>::TypeName;
template <> BellSpdReg* CfgType<BellSpdReg>::Create() const;
template <> bool CfgType<BellSpdReg>::Recall(BellSpdReg* obj) const;
