// The feed-forward (flow) regulator: its output is a preset looked up in a
// curve of set point to output plus the closed-loop correction RegGain x the
// filter output of the error. Per curve number n (0 to 31) it keeps a
// reference curve (n) and a learned curve (n + 32) in its curve store
// (curveman.h), learns the learned curve from the outputs the loop really
// needed, freezes the correction for a hold-off time after each set-point
// change, supervises the correction against bands around the reference
// curve (events 3211/3212, 3221/3222) and queues set points with their due
// times, so that a value written ahead of time is applied at the right step.
//
// Signals added to the regulator's (regulator.h): 7 "Actual" (the actual
// value of the last step; 0 while disconnected), 9 "CurveNo" (0 to 31),
// 10 "RegEnable", 11 "CompCheck", 12 "CompError", 13 "CompTooHi",
// 14 "CompTooLo" (1 while checking is active and the output is at or beyond
// the band), 100 the last queued set point.
// Parameters added: 8 "CurveSize" (3-32), 9 "HoldOffUp", 10 "HoldOffDn",
// 11 "CompHoldUp", 12 "CompHoldDn" (ms, kept as whole regulation intervals),
// 13 "CompAbsLim", 14 "CompRelLim" (%), 15 "CompWarnLim" (%), 16
// "CompCutReg", 17 "CrvEnable" (0 none, 1 learned, 2 reference), 18
// "CrvFilter" (1-9).
//
// Threads: TrigSet and "CurveNo" writes run in the writer's thread and
// touch the set-point queue only under the class queue mutex; the step runs
// on the regulator thread under the step lock (regulator.h), and DirectWrite
// and PreSetVal take the same step lock, so they never meet a step half
// done. CheckState runs on the supervisor thread and reads the loop state
// under the step lock. Lock order: step lock, then the queue mutex. The
// queue holds at most kQueueMax entries.
#pragma once

#include <cstdint>
#include <mutex>

#include "Zel4/Dev/Regulators/regulator.h"
#include "Zel4/Dev/setpointqueue.h"
#include "Zel4/Sup/curveman.h"
#include "Zel4/Sup/supervision.h"
#include "lib/core/cfg/cfgtemplates.h"

class FeedFwdReg : public Regulator, public ZelAlarm {
 public:
  static constexpr int kSigCompCheck = 11;
  static constexpr int kSigCompError = 12;
  static constexpr int kSigCompTooHi = 13;
  static constexpr int kSigCompTooLo = 14;
  static constexpr int kSignalLast = 14;
  static constexpr int kParamLast = 18;
  static constexpr unsigned kCurveNumbers = CurveMan::kPairedNumbers;
  // Most set points waiting in the queue. A write that would need one more
  // entry replaces the newest one instead and is reported (event 3200): the
  // entries due first are never lost.
  static constexpr unsigned kQueueMax = 64;
  // Points and filter window of new curves.
  static constexpr unsigned kCurvePoints = 10;
  static constexpr unsigned kCurveFilter = 3;

  // Builds the regulator with its curve store (64 curves on a 10-point
  // curve over ["MinVal", "MaxVal"] x [output minimum, output maximum]),
  // selects curve 0, loads curves 0 and 32, connects and registers the
  // device (publication, regulator.h) and joins the supervision (1 ms, low
  // priority) and the regulation list.
  FeedFwdReg(const dstr& name, ZelDevice& output, ZelDevice& actual, ZelDevice* toggle);
  // Leaves supervision and the regulation list first; deletes the store.
  ~FeedFwdReg() override;
  // Connects (regulator.h), then joins the supervision and the regulation
  // list.
  void OnWhole() override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  // Signal 100 reads the newest queued set point.
  bool Read(int sig, double* value) const override;
  // CompAbsLim takes the Output's unit and range.
  int ParamUnit(int par) const override;
  bool DefParam(int par, double* def, double* min, double* max) const override;

  // Queues a set point due at time (ms); takes the place of the trigger
  // ring. A set point that takes the place of a queued one drops that one's
  // value (NoteDropped).
  void TrigSet(double value, uint32_t time) override;
  // Drops every queued set point (NoteDropped) and applies value at once;
  // while the regulator is disabled or not connected it applies nothing,
  // which is a refusal on its ZelClampNote.
  void DirectWrite(double value) override;
  // Prepares preset, bands, hold counts and filter limits for sp.
  void PreSetVal(double sp);
  // The regulation step.
  void MonitorState() override;
  // Compensation supervision.
  void CheckState(int32_t elapsed) override;

  CurveMan* Curves() const { return curves; }
  // Set points waiting in the queue.
  unsigned Pending() const;
  // Entries the queue holds, the free write position included (grows on
  // demand up to kQueueMax + 1).
  unsigned QueueSize() const;

 protected:
  void OnOutputConnected() override;

 private:
  // What a queued set point carries besides its value and due time: the
  // curve number it selects, and the mark of an entry that only changes the
  // curve (the present set point again).
  struct CurvePick {
    unsigned curveNo;
    bool curveMark;
  };
  using Queue = SetPointQueue<CurvePick>;
  void LoadCurves(unsigned n);   // step lock held
  bool CheckActive() const;      // step lock held
  // "CurveNo" written: selects curve n for the set points to come.
  bool PickCurve(double n);
  // The lock of the set-point queue.
  Mutex& QueueLock() const;
  // Row accessors: a hold time kept as a count of intervals, a limit in %
  // kept as a fraction (under the step lock).
  template <int32_t FeedFwdReg::*Count>
  static bool GetHold(const ZelDevice& d, double* value);
  template <int32_t FeedFwdReg::*Count>
  static bool SetHold(ZelDevice& d, double value);
  template <double FeedFwdReg::*Fraction>
  static bool GetPercent(const ZelDevice& d, double* value);
  template <double FeedFwdReg::*Fraction>
  static bool SetPercent(ZelDevice& d, double value);

  CurveMan* curves = nullptr;
  XyCurve* refCurve = nullptr;
  XyCurve* learnCurve = nullptr;
  int32_t crvEnable = 1;
  unsigned loadedCurve = ~0u;
  unsigned selectedCurve = 0;    // under the queue mutex
  int32_t holdOffUp = 0, holdOffDn = 0, holdOffLeft = 0;
  int32_t compHoldUp = 0, compHoldDn = 0, compHoldLeft = 0;
  double actualValue = 0.0;
  double lastOutput = 0.0;
  double preset = 0.0;
  double compHigh = 0.0, compLow = 0.0;
  double warnHigh = 0.0, warnLow = 0.0;
  double compAbsLim;
  double compRelLim = 1.0;
  double compWarnLim = 1.0;
  bool regEnable = true;
  bool compCheck = true;
  bool compCutReg = false;

  // The set-point queue, under the class queue mutex.
  Queue queue{kQueueMax};
};

// "REGULATOR": name (required), use_output and use_input (device names,
// required), use_toggle (optional device name); the devices are found or
// made by name. Messages: "dupl name", "dev not found". Write-back: the
// three device names, so a dump loads again.
template <> const char* const CfgType<FeedFwdReg>::TypeName;
template <> FeedFwdReg* CfgType<FeedFwdReg>::Create() const;
template <> bool CfgType<FeedFwdReg>::Recall(FeedFwdReg* obj) const;

// Start-up of the regulator family (regulatorsinit.cpp): installs the test
// by which "zel <name> cv" tells a feed-forward or a bell-speed regulator.
// Called once from the domain start-up (any thread; idempotent).
void RegulatorsInit();
