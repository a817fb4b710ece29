// The abstract servo drive: a timed output whose set point is a velocity,
// a position or a torque. The base switches the motor on and off around the
// set point, raises the torque limit while a velocity drive starts, and
// switches an idle motor off after a time-out (ShutdownAlarm). The drive
// itself is reached through the pure virtual operations that the derived
// classes implement.
//
// Threads:
// - Write, SetParam, GetParam, Read: shell, protocol workers, configuration.
// - TrigSet: the writer's thread; TrigNow: the high job thread or the thread
//   of a DirectWrite (see zeltrigdevice.h, under the device's apply lock).
// - MonitorState: the regulator thread.
// - ShutdownAlarm::StartJob: the low job thread; it calls SetMotorOn(false).
// Every field shared between these threads (servo type, set point, position
// offset, torque limits, torque time, torque delay counter, idle time-out)
// is a single atomic word; this class holds no lock of its own while the
// drive is called (TrigNow runs under ZelTrigDevice's apply lock, so the
// drive calls it makes are ordered against DirectWrite). Cancelling the idle
// alarm waits for a running ShutdownAlarm body. The drive operations of a derived class may therefore be called
// from any of the threads above, at times concurrently (the job thread's
// SetMotorOn(false) with a writer's SetMotorOn(true)); they must be safe for
// that and must never wait for a writer of this device.
#pragma once

#include <atomic>
#include <cstdint>

#include "OS/alarm.h"
#include "Zel4/Dev/zeltrigdevice.h"

// What the set point of a servo is.
enum ZelServoType : int32_t { ServoVelocity = 0, ServoPosition = 1, ServoTorque = 2 };

// Which torque SetTorque sets.
enum trq_set : int32_t {
  TrqSetPoint = 0,  // the set point of a torque servo
  TrqSetLimit = 1,  // the drive's torque limit
};

// Which torque GetTorque reads.
enum trq_get : int32_t {
  TrqGetActual = 0,  // the actual torque
  TrqGetMax = 2,     // the highest torque the drive can give
};

class ZelServo;

// Switches the motor of an idle servo off once its time-out has passed.
// Owned by the servo; runs on the low job level under the name
// "ShutdownAlarm".
class ShutdownAlarm : public AlarmJob {
 public:
  explicit ShutdownAlarm(ZelServo& servo);
  ~ShutdownAlarm() override;

  // With a time-out of 0 or more: on arms the job for now + time-out,
  // off cancels it (waiting for a body that runs). A negative time-out
  // changes nothing: the alarm never switches the motor off.
  void SetAlarm(bool on);
  // Switches the motor off.
  void StartJob() override;

  // The idle time-out in s (negative: never).
  int32_t TimeOut() const { return timeOut.load(std::memory_order_acquire); }
  void SetTimeOut(int32_t s) { timeOut.store(s, std::memory_order_release); }

 private:
  ZelServo& servo;
  std::atomic<int32_t> timeOut{20};
};

// Signals: 1 "Enable", 2 "Connect" (1 while blocking flag 0 is clear),
// 3 "SetPoint", 5 "Accu" (position; writing calibrates the offset) or
// "Velocity" for a position servo, 7 "Actual" (writing calibrates a
// disabled position servo), 8 "Torque" or "Velocity" for a torque servo,
// 9 "MotorOn". Parameters: 1 "MinVal", 2 "MaxVal", 3 to 5 of
// ZelTrigDevice, 7 "ClockWise", 8 "IdleTmOut", 9 "ServoType",
// 10 "TrqRunLim", 11 "TrqStartLim", 12 "TrqTimeLim".
class ZelServo : public ZelTrigDevice {
 public:
  // The name of signal 9; IsServo compares against this very text.
  static const char kMotorOnName[];

  // Range -2000..2000, type velocity, set point 0. Not yet on the monitor
  // list: the regulator cycle calls the drive, so the most-derived
  // constructor ends with EnableMonitor(true), once the drive is built.
  ZelServo(const dstr& name, bool fixed, int signalLast, int paramLast);
  // Derived classes call StopServo() first in theirs.
  ~ZelServo() override;

  // ---- the drive (derived classes)
  virtual void SetDirection(bool clockwise) = 0;
  virtual bool GetDirection() const = 0;
  virtual void SetMotorOn(bool on) = 0;
  virtual bool GetMotorOn() const = 0;
  virtual void SetVelocity(double rpm) = 0;
  virtual double GetVelocity() const = 0;
  virtual void SetPosition(double rev) = 0;
  virtual double GetPosition() const = 0;
  virtual void SetTorque(trq_set which, double nm) = 0;
  virtual double GetTorque(trq_get which) const = 0;
  // False when the drive cannot take the type.
  virtual bool SetServoType(ZelServoType type) = 0;

  // ---- device interface
  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  // 3, 5, 7 and 8 follow the servo type (5 and 8 in name too).
  int SignalUnit(int sig) const override;
  const char* SignalName(int sig) const override;
  bool Write(int sig, double value, uint32_t time) override;
  // The torque limits range over each other and the drive's maximum.
  bool DefParam(int par, double* def, double* min, double* max) const override;
  // NotifyEx (forced for a position servo); a blocking flag set on an enabled
  // servo without idle time-out disables it.
  void Notify(bool set, int bit) override;
  // A position servo takes any value; the others clip to MinVal..MaxVal.
  double RangeTrunc(double value) override;
  bool SetParam(int par, double value) override;
  // Counts the torque delay down; at 0 the drive gets the run limit.
  void MonitorState() override;
  // A first non-zero set point cancels the idle alarm and starts the motor,
  // then the timed write.
  void TrigSet(double value, uint32_t time) override;
  // Applies the set point to the drive (motor, idle alarm, start torque).
  void TrigNow(double value) override;

  // Enabling: rules of the servo type; the result of the switch.
  bool ws_enable(bool on);

  // The actual value of a kind: velocity, position - offset, or torque.
  double GetValue(ZelServoType kind) const;

  ZelServoType Type() const { return type.load(std::memory_order_acquire); }
  double SetPoint() const { return setPoint.load(std::memory_order_acquire); }
  double PositionOffset() const { return posOffset.load(std::memory_order_acquire); }
  int32_t TorqueDelay() const { return trqDelay.load(std::memory_order_acquire); }
  ShutdownAlarm& IdleAlarm() { return idle; }

  // True when the device's signal 9 is named "MotorOn": compared as text
  // (byText) or as the same name object. Null is no servo.
  static bool IsServo(const ZelDevice* dev, bool byText);

 protected:
  // Cancels both jobs, waiting for running bodies, and leaves the lists:
  // the first call in the destructor of every derived class, so that no job
  // reaches the drive while the derived part goes.
  void StopServo();

 private:
  bool IsPositionServo() const { return Type() == ServoPosition; }
  int32_t TypeUnit() const;

  std::atomic<ZelServoType> type{ServoVelocity};
  std::atomic<double> setPoint{0.0};
  std::atomic<double> posOffset{0.0};
  std::atomic<double> trqRunLim{0.5};
  std::atomic<double> trqStartLim{1.5};
  std::atomic<int32_t> trqTimeLim{100};
  // Monitor cycles until the run limit goes to the drive.
  std::atomic<int32_t> trqDelay{10};
  ShutdownAlarm idle;
};
