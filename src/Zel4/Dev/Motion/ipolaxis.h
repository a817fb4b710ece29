// Interpolation axes and manipulators.
//
// IpolAxis moves a servo drive (servo mode) or all axes of a manipulator
// (manipulator mode) along straight segments planned by a Path: every set
// position written becomes a segment, and each monitor pass advances the
// planner by one monitor period, sends the reference position to the output
// and reads the actual position back. A manipulator-mode axis owns one
// child axis per manipulator axis (child mode): children have no path of
// their own, refuse signal writes and are written by their parent.
//
// Set positions: a write of SetPos (servo mode) or of the last Cartesian
// axis (manipulator mode) queues a segment at once; its time only reaches
// the mirror. While the motor is off a set position is refused (the set
// position follows the actual one then). A value outside MinVal..MaxVal (widened to the current set
// position, so that a way back into the range is open) is refused, logged
// (3214 above, 3215 below) and blocks the axis through its range flag, an
// alarm flag named "RangeErr" (so "zel stat"/"why" name it); the motor goes
// off. The flag is released by Notify(false, RangeFlag()) or by writing
// Connect = 1 (in manipulator mode that releases the children's flags and
// is all Connect does). Non-finite set positions are refused. Speed is
// stored cut to 0..100 (NaN refused); VelMax, AccMax and GearFac must be
// finite and above 0, so no infinite or NaN position reaches a servo.
//
// IpolManip groups up to six joint axes into one manipulator: it maps the
// Cartesian reference vector to joint positions (inverse kinematics) and
// the joints' actual positions back (forward kinematics). The kinematics
// are an n x n matrix (n = joint count), the identity. GlonIpol is the
// configured two-joint manipulator.
//
// Threads: Write, Read, SetParam, GetParam, SetConnection from the shell,
// protocol workers, connections and the configuration thread; MonitorState
// on the regulator thread. Positions, velocities and flags are atomic
// words; the path serialises its own operations. Switching the motor on
// sleeps two monitor periods in the calling thread. Devices made by an axis
// or a manipulator (children, joint axes, the Cartesian axis) stay
// registered for the life of the process, like every configured device;
// tests tear them down in the reverse order of making.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "lib/core/lang/minimat.h"
#include "filters/pathplan.h"
#include "Zel4/Dev/zeloutput.h"
#include "lib/core/cfg/cfgtemplates.h"

class IpolManip;

class IpolAxis : public ZelInOutDevice, public ZelDevEvent {
 public:
  enum Mode : int32_t { ServoMode = 0, ManipMode = 1, ChildMode = 2 };
  static constexpr int kMaxAxes = 6;
  // Signals: 1 Enable (motor), 2 Connect, 3 SetPos (Move in manipulator
  // mode), 7 ActPos, 8 Move (SetPos in manipulator mode), 9 InPos, 10 Speed,
  // 11 Paths, 12 PosDev, 13 RefPos, 14 RefVel, 15 ActVel, 16 + k the
  // Cartesian axes of a manipulator.
  // Parameters: 1 MinVal, 2 MaxVal, 3 to 6 of the base, 7 VelMax, 8 AccMax,
  // 9 Rotary, 10 GearFac.
  //
  // Output dev with signal sig: a manipulator (its signal 4 named "Axis1")
  // gives manipulator mode, any other device servo mode (a device that is no
  // servo, or a servo that refuses the position type, leaves the output the
  // dummy device). Once published (ZelDevice::Make) the axis joins the
  // monitor pass, connects the output, switches the motor off and is
  // registered.
  IpolAxis(const dstr& name, ZelDevice* dev, int sig);
  ~IpolAxis() override;
  void OnWhole() override;

  // The name of the range flag shown by "zel stat"/"why".
  static const char kRangeFlagName[];
  // The Cartesian axis names "AxisX" ... "AngleC" (null beyond 5).
  static const char* CartName(int k);

  uint32_t Status() const override;
  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  // Manipulator mode swaps 3 and 8; the position and speed units follow
  // "Rotary"; 16 + k: the Cartesian axes.
  int SignalUnit(int sig) const override;
  const char* SignalName(int sig) const override;
  // Swap 3 and 8 in manipulator mode and answer the Cartesian axes; a
  // child takes no write and reads only positions and speeds; every other
  // number is the rows'.
  bool Write(int sig, double value, uint32_t time) override;
  bool Read(int sig, double* value) const override;
  bool SetConnection(int conn, ZelDevice* dev, int peerConn) override;
  ZelDevice* GetConnection(int conn, const char** name, int* peerConn) override;
  // The limits take the unit of the position, "VelMax" that of the speed.
  int ParamUnit(int par) const override;
  // "Rotary" and "GearFac": defined in servo mode only.
  bool DefParam(int par, double* def, double* min, double* max) const override;
  void Notify(bool set, int bit) override;
  // Servo mode: on a joint of a manipulator, the set position at once;
  // otherwise the path stops (the Move bit clears): the drive of an owner.
  void DirectWrite(double value) override;
  // A set position: refused (ZelClampNote says why) while the motor is off,
  // outside the range (the range flag blocks the axis) or when the path
  // cannot queue it; else the target of the path.
  bool TrigWrite(double value, uint32_t time) override;
  void TrigSet(double value, uint32_t time) override;
  // The protocol's and the connections' direct set position: on an axis in
  // the monitor pass it is TrigWrite at now, so every path treats it alike.
  bool DirectSet(double value) override;
  // Set positions are range-checked, never clipped.
  double RangeTrunc(double value) override { return value; }
  void MonitorState() override;
  void OnParamChanged(const ZelDevice* dev, int par, double value) override;

  Mode AxisMode() const { return mode; }
  // The output (servo, manipulator or the dummy device); the dummy for a child.
  ZelDevice* Output() const { return output.load(std::memory_order_acquire); }
  // The device and signal given at construction (for the write-back).
  ZelDevice* Configured() const { return configured; }
  int ConfiguredSignal() const { return configuredSig; }
  bool MotorOn() const { return motor.load(std::memory_order_acquire); }
  // The path of a servo- or manipulator-mode axis; null for a child.
  Path* GetPath() const { return path.get(); }
  int ChildCount() const { return nChild; }
  IpolAxis* Child(int k) const { return k >= 0 && k < nChild ? child[k] : nullptr; }
  // The blocking flag a range failure sets (a negotiated alarm flag).
  int RangeFlag() const { return rangeFlag; }
  double SetPos() const { return setPos.load(std::memory_order_acquire); }
  double RefPos() const { return refPos.load(std::memory_order_acquire); }
  double ActPos() const { return actPos.load(std::memory_order_acquire); }

 private:
  template <class T, class... A>
  friend T* whole::Make(A&&... args);
  IpolAxis(const dstr& name, IpolAxis* parent, int index);
  void Init();
  void InitOutput(ZelDevice* dev, int sig);
  void MakeChildren(IpolManip* manip);
  bool ws_connect(bool on);
  bool ws_motor(bool on);
  // Signal 2 written: on releases the range blocks, then (servo mode)
  // connects or releases the output.
  bool WriteConnect(bool on);
  // The signal a number names in this mode (manipulator mode swaps 3, 8).
  int Swapped(int sig) const;
  // Signal 7: a joint reads its servo at once.
  bool ReadActPos(double* value) const;
  // Parameters 1 and 2: passed on to the servo (in its units) first.
  bool SetLimit(int par, double value);
  // Range check of a new set position (logs, blocks); true when accepted.
  bool CheckRange(double value);
  bool SetSpeedValue(double value);
  // A set position sent on at once (joint of a manipulator).
  void SendNow(double value);
  void UpdateActual(double reading, int32_t ms);
  void UpdateReference(double ref, int32_t ms);
  void ServoPass(int32_t ms);
  void ManipPass(int32_t ms);
  void DeriveRange();
  bool StepLimit(int par, double* value) const;
  bool SetStepLimit(int par, double value);
  bool IsJoint() const;

  const Mode mode;
  IpolAxis* const parent;  // child mode only
  const int index;         // child mode: the manipulator axis
  ZelDevice* configured = nullptr;
  int configuredSig = 3;
  std::unique_ptr<Path> path;
  std::atomic<ZelDevice*> output{&ZelDevice::DummyDevice};
  ZelDevice* outputDev = nullptr;  // connection 2 as given
  int outputSig = 3;
  bool outputInit = false;
  // The Cartesian axes of a manipulator axis. The console thread makes them
  // while the regulator's pass may already walk them: each is in place
  // before the count that shows it is published.
  IpolAxis* child[kMaxAxes] = {};
  std::atomic<int> nChild{0};
  // Joint values of the manipulator pass, sized once to the children: the
  // regulator thread alone uses it, so the cycle allocates nothing.
  miniVec<double> cycleVec;
  int rangeFlag = 0;
  std::atomic<bool> motor{false};
  std::atomic<bool> connected{false};
  std::atomic<int32_t> notifying{0};
  std::atomic<double> refVel{0.0}, actVel{0.0}, posDev{0.0};
  std::atomic<double> setPos{0.0}, refPos{0.0}, actPos{0.0};
  std::atomic<bool> rotary{false};
  std::atomic<double> gearFac{1.0};
};

class IpolManip : public ZelInOutDevice {
 public:
  static constexpr int kMaxJoints = 6;
  static constexpr int kSigFirstJoint = 4;  // 4 to 3 + n: the joints
  // Joint name k ("Axis1" ... "Axis6"), null beyond 5.
  static const char* AxisName(int k);

  ~IpolManip() override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  // 4 to 3 + n: the joint name and the unit of the joint's signal 3.
  int SignalUnit(int sig) const override;
  const char* SignalName(int sig) const override;
  bool Write(int sig, double value, uint32_t time) override;
  bool Read(int sig, double* value) const override;
  ZelDevice* GetConnection(int conn, const char** name, int* peerConn) override;
  void Notify(bool set, int bit) override;
  // The joints are driven by SetRefStep only.
  void DirectWrite(double) override {}
  // No set point of its own (its axis takes the targets): every set-point
  // write is refused (ZelClampNote).
  bool AdmitSetPoint(double value, double* v) override;

  // Forward and inverse kinematics on the first n elements, in place;
  // false for a vector shorter than n.
  virtual bool InverseKinematic(miniVec<double>& v) const;
  virtual bool ForwardKinematic(miniVec<double>& v) const;

  // The joints' actual positions (signal 7) mapped to Cartesian ones;
  // false for a vector shorter than n or a joint that cannot be read.
  bool GetActPos(miniVec<double>& v) const;
  // Maps a Cartesian reference to joint positions and writes each joint
  // directly; false for a vector shorter than n.
  bool SetRefStep(miniVec<double>& v);

  int Joints() const { return n; }
  ZelDevice* Joint(int k) const { return k >= 0 && k < n ? joint[k] : nullptr; }
  // The device given for joint k at construction.
  ZelDevice* Given(int k) const { return k >= 0 && k < n ? given[k] : nullptr; }
  IpolAxis* Cartesian() const { return cart; }
  const dstr& BaseName() const { return base; }
  bool MotorOn() const { return motor.load(std::memory_order_acquire); }

 protected:
  // The device will be named name + "Man"; devs are the n joints given.
  // Nothing is published yet: ZelDevice::Make publishes the whole object,
  // so neither the regulator cycle nor another device meets a manipulator
  // still under construction.
  IpolManip(const dstr& name, ZelDevice* const* devs, int n);
  // Publication: a servo among the given devices gets a joint IpolAxis
  // named name + joint name; an IpolAxis is used as the joint itself; any
  // other device leaves the joint the dummy device. Then the manipulator
  // connects its joints, switches the motor off and creates the Cartesian
  // IpolAxis named name, once the manipulator itself is registered.
  void OnRegistered() override;

 private:
  bool ws_connect(bool on);
  bool ws_motor_on(bool on);

  const int n;
  const dstr base;
  ZelDevice* joint[kMaxJoints] = {};
  ZelDevice* given[kMaxJoints] = {};
  IpolAxis* madeJoint[kMaxJoints] = {};
  IpolAxis* cart = nullptr;
  miniMat<double> kin;
  miniMat<double> kinInv;
  std::atomic<bool> motor{false};
  std::atomic<bool> connected{false};
};

// The configured manipulator of two joints.
class GlonIpol : public IpolManip {
 public:
  GlonIpol(const dstr& name, ZelDevice* axis1, ZelDevice* axis2);
};

// The configuration record of one "GLON_IPOL" entry: its name is the name
// written in the entry (the manipulator device itself is that name + "Man").
class GlonIpolEntry {
 public:
  GlonIpolEntry(const dstr& name, GlonIpol* manip) : name(name), manip(manip) {}
  const char* Name() const { return name.c_str(); }
  GlonIpol* Manip() const { return manip; }

 private:
  dstr name;
  GlonIpol* manip;
};

template <> const char* const CfgType<IpolAxis>::TypeName;
template <> IpolAxis* CfgType<IpolAxis>::Create() const;
template <> bool CfgType<IpolAxis>::Recall(IpolAxis* obj) const;
template <> const char* const CfgType<GlonIpolEntry>::TypeName;
template <> GlonIpolEntry* CfgType<GlonIpolEntry>::Create() const;
template <> bool CfgType<GlonIpolEntry>::Recall(GlonIpolEntry* obj) const;
