// The high-voltage controller of one electrostatic applicator: a regulator
// (regulator.h) whose set point is in kV. The working set point ramps toward
// the written target at "MaxVal" per "RampLimit" seconds; the measured
// voltage is regulated through the "RegGain" filter and the generator is
// driven through its voltage demand (Output), the Enable output (which gets
// the working set point), the current-limit, slope-limit and frequency
// command outputs. Voltage, current, current slope and transformer current
// are supervised against limits that depend on the applicator type and are
// interpolated between their values at 30 kV and 90 kV.
//
// Alarm slots 0 (current), 1 (slope), 2 (transformer current), 3 (voltage)
// and 4 (calibration): a slot turned on sets its blocking flag, drives the
// voltage demand to 0 and keeps it at 0 in every following step until the
// error is cleared ("ErrorNo" written 0, or a new set point other than 0).
// The blocking flags of the slots are named bits of this device's word
// taken through Negotiate (zeloutput.h), so they never collide with named
// bits handed out to other users of the word.
//
// The frequency command is kept in "<name>.cpa" in the working directory
// ("frqcmd = <value>"); a name that is no safe file name (SafeFileName) has
// no such file. The file is replaced whole (written to a temporary file and
// renamed) and never read through a link.
//
// Threads: as regulator.h. MonitorState on the regulator thread; CheckState
// on the supervisor's thread (low-priority pass); TrigNow on the timed-job thread; writes and
// parameters in the caller's thread. All loop and supervision state is
// changed under the step lock. Ownership: no connected device is owned;
// all must outlive the controller (its destructor releases its claims).
#pragma once

#include <cstdint>

#include "Zel4/Dev/Regulators/regulator.h"
#include "Zel4/Dev/zelcodes.h"
#include "Zel4/Sup/supervision.h"
#include "lib/core/cfg/cfgtemplates.h"

// The parameter class of an applicator type, shared with the high-voltage
// board devices that take their defaults from the same tables.
class QuonBase {
 public:
  static constexpr int kTypes = 14;
  static constexpr int kClasses = 5;
  static constexpr int kLimits = 6;
  enum Limit { OverVolt = 0, UnderVolt, CurBuffer, CurLimit, SlpLimit, TrafoCurr };
  enum Quantity { QVoltage = 0, QCurrent, QSlope, QTrafo };

  // Type out of range: class 0.
  explicit QuonBase(int type);
  virtual ~QuonBase() = default;

  int Class() const { return cls; }
  int TypeIndex() const { return typeIx; }
  // The name of type t (null when out of range); the type of a name,
  // ignoring case (-1 when none).
  static const char* TypeName(int t);
  static int FindType(const char* name);
  static int ClassOf(int type);

  // [row][class]: 0 "TauPeriod" s, 1 "RampLimit" s, 2 scale index, 3 current
  // check base, 4 transformer-current check base (tenths).
  static const int mDef_param[5][kClasses];
  // [quantity][scale index]: full-scale values.
  static const double mScale_fac[4][3];
  // Unit codes of the six limit quantities.
  static constexpr ZelUnit mIpol_units[kLimits] = {kUnitKilovolt, kUnitKilovolt,        kUnitMicroamp,
                                                   kUnitMicroamp, kUnitMicroampPerSec, kUnitAmpere};
  // [quantity][0 at 30 kV, 1 at 90 kV, 2 maximum][class].
  static const double mIpol_par[kLimits][3][kClasses];

 private:
  int cls;
  int typeIx;
};

class QuibController;

// What the "QUIBCONTROLLER" keyword keeps of one entry: the device it made
// (a QuibController, or the device of a high-voltage board made by the
// board's creator) and the entry's applicator type. The device owns it as a
// member; it lives as long as the device.
class QuibCfgPart {
 public:
  // generic: the controller when the device is one (its devices are then
  // written back with the entry), null for a board's device.
  QuibCfgPart(ZelDevice& device, int type, QuibController* generic = nullptr)
      : dev(device), typeIx(type), ctl(generic) {}
  QuibCfgPart(QuibCfgPart const&) = delete;
  QuibCfgPart& operator=(QuibCfgPart const&) = delete;

  ZelDevice& Device() const { return dev; }
  // The device's name (the keyword lists its entries by it).
  const char* Name() const { return dev.Name(); }
  // The applicator type index of the entry (-1: out of range).
  int TypeIndex() const { return typeIx; }
  QuibController* Controller() const { return ctl; }

 private:
  ZelDevice& dev;
  int typeIx;
  QuibController* ctl;
};

class QuibController : public QuonBase, public Regulator, public ZelAlarm {
 public:
  static constexpr int kSignalLast = 25;
  static constexpr int kParamLast = 29;
  // Signals beyond the regulator's (3 SetPoint, 4 Mean, 7 Actual).
  enum Sig {
    kSigSlpPeak = 5, kSigSlpPeakB = 6, kSigOutput = 11, kSigCurrent, kSigSlope, kSigTrafoCur, kSigWatchDog,
    kSigCurBuff, kSigErrorNo, kSigOverVoltLim, kSigUnderVoltLimit, kSigCurBuffLim, kSigCurLimit, kSigSlopeLimit,
    kSigTrafoLimit,
    kSigBoostPoint = 101
  };
  // Parameters beyond the regulator's: the limits at 30 and 90 kV (two per
  // Limit, in its order), then the frequency, the slope boosts and the ramp.
  enum Par {
    kParLimitFirst = 9, kParLimitLast = 20, kParFrqCmd = 21, kParSlpBoost, kParSlpBoostTm, kParSlpBPntUp,
    kParSlpBPntUpTm, kParSlpBPntDn, kParSlpBPntDnTm, kParRampLimit, kParTauPeriod
  };
  // Connections beyond the regulator's (2 Output, 3 Actual, 4 Toggle).
  enum Conn {
    kConnEnable = 5, kConnCurLimit, kConnSlpLimit, kConnFrqCmd, kConnCurrent, kConnTrafoCur,
    kConnCurError, kConnSlpError
  };
  static constexpr int kSlots = 5;
  static constexpr int kSlotCurrent = 0, kSlotSlope = 1, kSlotTrafo = 2, kSlotVoltage = 3, kSlotCalib = 4;

  // Builds the controller (25 signals, 29 parameters) with the defaults of
  // the type's class, takes every device on signal 3 (one whose unit does
  // not fit is not taken), reads "<name>.cpa", then connects (claims Output,
  // Toggle, Enable, CurLimit, SlpLimit and FrqCmd and joins the regulation
  // list) and registers the device (publication, regulator.h).
  QuibController(const dstr& name, int type, ZelDevice& output, ZelDevice& actual, ZelDevice& toggle,
                 ZelDevice& enable, ZelDevice& curLimit, ZelDevice& slpLimit, ZelDevice& frqCmd,
                 ZelDevice& current, ZelDevice& trafoCur, ZelDevice& curError, ZelDevice& slpError);
  ~QuibController() override;
  void OnWhole() override;

  static QuibController* SafeCast(ZelDevice* dev);
  // What the keyword keeps of this controller.
  QuibCfgPart& CfgPart() { return cfgPart; }

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  // Connecting claims the controller's devices too; it cannot be released.
  bool Write(int sig, double value, uint32_t time) override;
  // Fixed units where the regulator takes the Actual device's.
  int SignalUnit(int sig) const override;
  bool SetConnection(int conn, ZelDevice* dev, int peerConn) override;
  ZelDevice* GetConnection(int conn, const char** name, int* peerConn) override;
  // "ZeroOutput" is not available: no name (null), no value, no definition.
  const char* ParamName(int par) const override;
  // The set-point range, the limits, the boosts and the ramp follow the
  // applicator type's class.
  bool DefParam(int par, double* def, double* min, double* max) const override;

  // sp != 0 clears the error; the present limits are computed for sp and sp
  // becomes the target (the working set point ramps toward it).
  void TrigNow(double sp) override;
  // The regulation step (ramp, limits, filter, outputs).
  void MonitorState() override;
  // The Output's "MaxVal" x 5 becomes the output maximum of the filter.
  void OnParamChanged(const ZelDevice* dev, int par, double value) override;
  // The supervision pass (error inputs, voltage, currents); the controller
  // is a supervised object with a 1 ms period (supervision.h).
  void CheckState(int32_t elapsed) override;
  // Calibration: v > 0 while enabled drives "MaxVal" and makes v the
  // target; otherwise the target becomes 0, slot 4 follows !ok and the
  // frequency file is rewritten ("FrqCmd" when ok, else -1.0).
  void Calibrate(double v, bool ok);

  double Target() const;
  double WorkingSetPoint() const;
  // The device of connection conn (Enable to SlpError); null for another
  // number.
  ZelDevice* Dev(int conn) const;
  bool SlotOn(int slot) const;
  // The blocking flag bit of slot (0 when none could be negotiated).
  int SlotFlag(int slot) const;
  // The path of the frequency file for a device name into buf; false for a
  // name that is no safe file name (SafeFileName) or one that does not fit.
  static bool CpaPath(const char* name, char* buf, unsigned size);
  // Writes "frqcmd = %.1f\n" to the file of this controller (replaced whole).
  bool WriteCpa(double frq) const;

 private:
  struct Boost {
    double inc = 0.0;
    double ms = 0.0;
    int32_t steps = 0;
  };
  struct Lim {
    double at30, at90, now;
  };
  double Converted(int conn, int quantity) const;
  double Full(int quantity) const;
  void Present(double sp);          // step lock held
  void AdjustLimits();              // step lock held
  void StartBoost(int k, uint32_t time);   // step lock held
  void SetSlot(int slot, bool on, int arg, int code);   // step lock held
  void ClearSlope();                // step lock held
  void UpdateSlope(double cur);     // step lock held
  void RecomputeCurInc();           // step lock held
  bool ClaimOutputs(bool want);
  // Row accessors (quibctl.cpp): what F gives of the controller, false
  // when it is no finite number (LockedReading: under the step lock); the
  // limits (9-20) and the boosts (22-27) by parameter number.
  template <auto F>
  static bool Reading(const ZelDevice& d, double* value);
  template <auto F>
  static bool LockedReading(const ZelDevice& d, double* value);
  template <int Par>
  static bool GetLimit(const ZelDevice& d, double* value);
  template <int Par>
  static bool SetLimit(ZelDevice& d, double value);
  template <int Par>
  static bool GetBoost(const ZelDevice& d, double* value);
  template <int Par>
  static bool SetBoost(ZelDevice& d, double value);

  ZelDevice* extra[8] = {};         // Enable .. SlpError, by conn - 5
  Lim lim[kLimits];
  double target = 0.0;
  double frqCmd = 15.0;
  double decay = 1.0;
  double tauS = 3.0;
  double rampMs = 2000.0;
  double overPeak = 0.0;
  double curWork = 0.0;
  double curInc = 0.0;
  double slpWritten = -1.0;
  bool slopeOn = false;
  double ring[10];
  int ringIx = 0;
  double slope = 0.0, slpPeak = 0.0, slpPeakB = 0.0;
  Boost boost[3];
  double lastBoostPoint = 0.0;
  bool curBuf = false;
  int errorNo = 0;
  bool slotOn[kSlots] = {};
  int slotFlag[kSlots] = {};
  int failVolt = 0, failTrafo = 0, failCur = 0;
  QuibCfgPart cfgPart;
};

// The creator a board may install for "QUIBCONTROLLER" entries: given the
// name and the applicator type index, it returns the configuration part of
// the device it made (null: none).
using QuibCreator = QuibCfgPart* (*)(const dstr& name, int type);
// Installs a creator (null restores the default: the entry's devices are
// read and a QuibController is built). Configuration thread, before loading.
void SetAlternativeQuibCreator(QuibCreator creator);

// "QUIBCONTROLLER": name, type (applicator type name, any case; else
// "invalid type"), then the eleven devices use_output, use_input,
// use_enable, use_curlim, use_curint, use_slplim, use_slpint, use_frqcmd,
// use_toggle, use_curact, use_curtrf (found or made by name; else "dev not
// found"); "dupl name" for a name in use. With a board's creator installed
// only name and type are read and the creator makes the device. Write-back:
// the type, and the devices for a generic controller only.
template <> const char* const CfgType<QuibCfgPart>::TypeName;
template <> QuibCfgPart* CfgType<QuibCfgPart>::Create() const;
template <> bool CfgType<QuibCfgPart>::Recall(QuibCfgPart* obj) const;
