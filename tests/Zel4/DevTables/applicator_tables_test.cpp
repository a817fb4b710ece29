// Published signals and parameters of the applicator. The components report
// units of their own, so each component signal shows its device's unit.
#include <memory>

#include "OS/clock.h"
#include "Zel4/Dev/Applicator/applicator.h"
#include "Zel4/Dev/zeloutput.h"
#include "tests/Zel4/Dev/regulator_plant.h"
#include "tests/Zel4/DevTables/devtables_check.h"

using devtables::ExpectParams;
using devtables::ExpectSignals;

namespace {

class UnitPart : public ZelInOutDevice {
 public:
  UnitPart(const char* name, ZelUnit unit) : ZelInOutDevice(name, false, 7, 6), unit(unit) {
    SetRange(0.0, 100.0);
    Publish();
  }
  ~UnitPart() override {
    Retire();
  }
  int SignalUnit(int sig) const override {
    if (sig == 3) return unit;
    if (sig == 5) return Accumulated(unit);
    return ZelInOutDevice::SignalUnit(sig);
  }
  const ZelUnit unit;
};

}  // namespace

TEST(ApplicatorTables, Applicator) {
  linuxHlpClockManual(true, int64_t{500000} * 1000000);
  {
    UnitPart needle("tabGunNeedle", kUnitOnOff), fluid("tabGunFluid", kUnitMlPerMin),
        atom("tabGunAtom", kUnitNlPerMin), shape("tabGunShape", kUnitBar), shape2("tabGunShape2", kUnitPsi),
        hv("tabGunHv", kUnitKilovolt);
    std::unique_ptr<Applicator, regtest::Unregister> gun(
        ZelDevice::Make<Applicator>(dstr("tabGun"), needle, fluid, &atom, &shape, &shape2, &hv));
    ExpectSignals(*gun, {{1, "Enable", kUnitBoolean},
                         {2, "Connect", kUnitBoolean},
                         {3, "Needle", kUnitOnOff},
                         {4, "Fluid", kUnitMlPerMin},
                         {5, "Atom", kUnitNlPerMin},
                         {6, "Shape", kUnitBar},
                         {7, "Shape2", kUnitPsi},
                         {8, "HighVolt", kUnitKilovolt},
                         {9, "OnTime", Accumulated(kUnitOnOff)},
                         {10, "Alarm", kUnitBoolean}});
    // MinVal and MaxVal are not supported. The airs' unit and range (not
    // in the published list) are the trigger delays' the applicator has
    // always given; "AlarmAutoAck" has always reported the plain integer
    // unit (none is published).
    ExpectParams(*gun, {{1, "MinVal", kUnitOnOff, false, 0, 0, 0},
                        {2, "MaxVal", kUnitOnOff, false, 0, 0, 0},
                        {3, "AirPreTrig", kUnitMs, true, 0, -1000, 1000},
                        {4, "AirPostTrig", kUnitMs, true, 0, -1000, 1000},
                        {7, "AlarmAutoAck", kUnitInteger, true, 1, 0, 1}});
    EXPECT_EQ(Applicator::SafeCast(gun.get()), gun.get());
  }
  linuxHlpClockManual(false);
}
