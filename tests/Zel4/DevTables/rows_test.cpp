// The rules of the rows (devtables_check.h, ExpectRowRules) on one device of
// each class: numbers once per table, read-only numbers refuse writes,
// writable ones read back what was written.
#include <memory>

#include "Zel4/Dev/Alarms/deviationalarm.h"
#include "Zel4/Dev/Alarms/limitalarm.h"
#include "Zel4/Dev/Alarms/peakdetect.h"
#include "Zel4/Dev/Alarms/potlifealarm.h"
#include "Zel4/Dev/Interlock/interlock.h"
#include "Zel4/Dev/Logic/filterdev.h"
#include "Zel4/Dev/Logic/logicdev.h"
#include "Zel4/Dev/Sensors/sensor.h"
#include "Zel4/Dev/selectorfilter.h"
#include "Zel4/Dev/zelanalog.h"
#include "Zel4/Dev/zeldigital.h"
#include "Zel4/Dev/zelservo.h"
#include "lib/util/sup/port.h"
#include "tests/Zel4/DevTables/devtables_check.h"
#include "tests/Zel4/DevTables/listed.h"

using devtables::Owned;
using devtables::ExpectRowRules;
using devtables::Listed;

namespace {

// A port that keeps what is written to it.
class MemPort : public Port {
 public:
  // Reads bit b of the 32-bit word; with bits 0b100, GetBit(2) is 1 and GetBit(0) is 0.
  WORD GetBit(WORD b) const override { return (bits >> b) & 1u; }
  // Reads width bits starting at first; with bits 0b1011, first 0 and width 4 give 11.
  WORD GetAt(WORD first, WORD width) const override { return (bits >> first) & ((1u << width) - 1u); }
  // Sets or clears exactly one bit and leaves all other bits as they were.
  void SetBit(WORD b, bool on) override { bits = on ? bits | (1u << b) : bits & ~(1u << b); }
  void SetAt(WORD first, WORD width, WORD v) override {
    // For first 1 and width 2 the mask is 0b110. v is shifted into place and masked, so bits of v
    // beyond width never reach neighbouring fields.
    const uint32_t mask = ((1u << width) - 1u) << first;
    bits = (bits & ~mask) | ((static_cast<uint32_t>(v) << first) & mask);
  }

 private:
  // Starts at 0; each case makes its own port, so nothing written in one case is seen by another.
  uint32_t bits = 0;
};

class RowAnin : public ZelAnin {
 public:
  explicit RowAnin(const char* name) : ZelAnin(dstr(name), 6, 3) {}
};

class RowAnout : public ZelAnout {
 public:
  explicit RowAnout(const char* name) : ZelAnout(dstr(name)) {}
  // Writes the requested value straight to the output value.
  void TrigNow(double v) override { SetOutputValue(v); }
};

// A drive that keeps what it is given, maximum torque 3 Nm.
class RowServo : public ZelServo {
 public:
  explicit RowServo(const char* name) : ZelServo(dstr(name), false, 9, 12) {}
  // Stops the servo while the derived object is still whole.
  ~RowServo() override { StopServo(); }
  void SetDirection(bool cw) override { clockWise = cw; }
  bool GetDirection() const override { return clockWise; }
  void SetMotorOn(bool on) override { motorOn = on; }
  bool GetMotorOn() const override { return motorOn; }
  void SetVelocity(double) override {}
  double GetVelocity() const override { return 0.0; }
  void SetPosition(double) override {}
  double GetPosition() const override { return 0.0; }
  void SetTorque(trq_set, double) override {}
  // Only a query for the maximum gives a non-zero torque, 3.0 (the 3 Nm above); every other query
  // gives 0.0.
  double GetTorque(trq_get which) const override { return which == TrqGetMax ? 3.0 : 0.0; }
  bool SetServoType(ZelServoType) override { return true; }

 private:
  bool clockWise = false;
  bool motorOn = false;
};

// An input reporting bar, range 0 (def) and 10 (def) within -100..100.
class RowSrc : public ZelInputDevice {
 public:
  explicit RowSrc(const char* name) : ZelInputDevice(name, false, 7, 2) {}
  // Defines only parameters 1 and 2; every other number returns false, meaning it has no
  // definition.
  bool DefParam(int par, double* def, double* min, double* max) const override {
    if (par != 1 && par != 2) return false;
    // Parameter 1 defaults to 0 and parameter 2 to 10, both within -100..100.
    return PutParamDef(def, min, max, par == 1 ? 0.0 : 10.0, -100.0, 100.0);
  }
};

// cls labels the trace, and check builds one device and runs the row rules on it. A plain function
// pointer is enough because none of the lambdas captures anything.
struct RowCase {
  const char* cls;
  void (*check)();
};

// Each lambda owns its devices through stack objects, Listed or Owned, so they are gone before the
// next case runs.
const RowCase kRowCases[] = {
    {"ZelDigin",
     [] {
       // Declared before the device so it is destroyed after the device that reads and writes it.
       MemPort port;
       Owned<ZelDigin> d(ZelDevice::Make<ZelDigin>(dstr("rowsDigin"), port, 1));
       ExpectRowRules(*d);
     }},
    {"ZelInPort",
     [] {
       MemPort port;
       Owned<ZelInPort> d(ZelDevice::Make<ZelInPort>(dstr("rowsInPort"), port, 0, 4));
       ExpectRowRules(*d);
     }},
    {"ZelDigout",
     [] {
       MemPort port;
       Owned<ZelDigout> d(ZelDevice::Make<ZelDigout>(dstr("rowsDigout"), port, 1));
       ExpectRowRules(*d);
     }},
    {"ZelOutPort",
     [] {
       MemPort port;
       Owned<ZelOutPort> d(ZelDevice::Make<ZelOutPort>(dstr("rowsOutPort"), port, 0, 4));
       ExpectRowRules(*d);
     }},
    {"ZelAnin",
     [] {
       Listed<RowAnin> d("rowsAnin");
       ExpectRowRules(d);
     }},
    {"ZelAnout",
     [] {
       Listed<RowAnout> d("rowsAnout");
       ExpectRowRules(d);
     }},
    {"ZelServo",
     [] {
       Listed<RowServo> d("rowsServo");
       ExpectRowRules(d);
     }},
    {"SelectorFilter",
     [] {
       Owned<SelectorFilter> d(ZelDevice::Make<SelectorFilter>("rowsSelFilter"));
       ExpectRowRules(*d);
     }},
    {"Sensor",
     [] {
       // Declared before the sensor, so the input the sensor reads outlives it.
       Listed<RowSrc> in("rowsSenIn");
       Owned<Sensor> d(ZelDevice::Make<Sensor>(dstr("rowsSen"), in, 3, kUnitBar, nullptr, Sensor::kSignalLast, Sensor::kParamLast));
       ExpectRowRules(*d);
     }},
    {"VenturiSensor",
     [] {
       Owned<VenturiSensor> d(ZelDevice::Make<VenturiSensor>(dstr("rowsVen")));
       ExpectRowRules(*d);
     }},
    {"PeakDetect",
     [] {
       Listed<PeakDetect> d{dstr("rowsPeak")};
       ExpectRowRules(d);
     }},
    {"LimitAlarm",
     [] {
       Listed<LimitAlarm> d(dstr("rowsLimit"), nullptr, kSigValue);
       ExpectRowRules(d);
     }},
    {"DeviationAlarm",
     [] {
       Listed<DeviationAlarm> d(dstr("rowsDev"), nullptr, kSigValue, nullptr, 0);
       // kParErrTime is the one parameter passed as stepped for this class.
       ExpectRowRules(d, {DeviationAlarm::kParErrTime});
     }},
    {"PotLifeAlarm",
     [] {
       Listed<PotLifeAlarm> d(dstr("rowsPot"), &ZelDevice::DummyDevice);
       ExpectRowRules(d);
     }},
    {"LogicDevice",
     [] {
       Owned<LogicDevice> d(ZelDevice::Make<LogicDevice>(dstr("rowsLogic")));
       ExpectRowRules(*d);
     }},
    {"VariableDevice",
     [] {
       Owned<VariableDevice> d(ZelDevice::Make<VariableDevice>(dstr("rowsVar"), kUnitVolt));
       ExpectRowRules(*d);
     }},
    {"FilterDevice",
     [] {
       Owned<FilterDevice> d(ZelDevice::Make<FilterDevice>(dstr("rowsFilter")));
       ExpectRowRules(*d);
     }},
    {"PwmDevice",
     [] {
       Owned<PwmDevice> d(ZelDevice::Make<PwmDevice>(dstr("rowsPwm"), &ZelDevice::DummyDevice));
       ExpectRowRules(*d);
     }},
    {"InterLocker",
     [] {
       Listed<InterLocker> d{dstr("rowsIl")};
       ExpectRowRules(d);
     }},
    {"StrobeDevice",
     [] {
       Listed<StrobeDevice> d{dstr("rowsStrobe")};
       ExpectRowRules(d);
     }},
};

}  // namespace

TEST(DevRows, EveryClassKeepsTheRulesOfItsRows) {
  // Set before any device is made, because device tables read the rate when they are built;
  // PwmDevice's Period, for example, gets default 1600, minimum 32 and maximum 6250 * 16 = 100000
  // at rate 16.
  ZelInputDevice::SetMonitorRate(16);
  for (const RowCase& c : kRowCases) {
    SCOPED_TRACE(c.cls);
    // Cases run in kRowCases order, each labelled by its class name.
    c.check();
  }
}
