#include "Zel4Drv/Sim/simio.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "OS/log.h"
#include "OS/platform/regwin.h"
#include "Zel4/Dev/SysPort/sysport.h"
#include "Zel4/Dev/zelanalog.h"
#include "Zel4/Dev/zeldigital.h"
#include "Zel4/Dev/zelservo.h"
#include "lib/util/sup/fxprefix.h"
#include "lib/util/sup/port.h"

namespace zeldrv {

namespace {

// An analog output; the simulated process below follows its value.
class SimAnout : public ZelAnout {
 public:
  explicit SimAnout(const char* name) : ZelAnout(dstr(name)) {}
  ~SimAnout() override {
  }
  void TrigNow(double value) override { SetOutputValue(value); }
};

// An analog input reading a first-order process driven by an output: each
// hardware refresh the reading moves a fifth of the way to the output's
// value (a time constant of about 72 ms at 16 ms per refresh).
class SimAnin : public ZelAnin {
 public:
  SimAnin(const char* name, const SimAnout& drive) : ZelAnin(dstr(name), 6, 3), drive(drive) {
    EnableRefresh(true);
  }
  ~SimAnin() override {}
  void RefreshInput() override {
    reading += (drive.OutputValue() - reading) * 0.2;   // regulator thread only
    InputFilter().SampleReal(reading);
  }

 private:
  const SimAnout& drive;
  double reading = 0.0;
};

// A servo drive whose motor follows every command at once: the actual
// position is the last position commanded while the motor ran, the actual
// velocity the last velocity commanded. Every field is one atomic word (the
// drive is called from several threads, see zelservo.h).
class SimServo : public ZelServo {
 public:
  explicit SimServo(const char* name) : ZelServo(dstr(name), false, 9, 12) {
    EnableMonitor(true);
  }
  ~SimServo() override { StopServo(); }
  void SetDirection(bool cw) override { clockwise.store(cw); }
  bool GetDirection() const override { return clockwise.load(); }
  void SetMotorOn(bool on) override { motor.store(on); }
  bool GetMotorOn() const override { return motor.load(); }
  void SetVelocity(double v) override { velocity.store(v); }
  double GetVelocity() const override { return motor.load() ? velocity.load() : 0.0; }
  void SetPosition(double p) override {
    if (motor.load()) position.store(p);
  }
  double GetPosition() const override { return position.load(); }
  void SetTorque(trq_set, double) override {}
  double GetTorque(trq_get which) const override { return which == TrqGetMax ? 3.0 : 0.0; }
  bool SetServoType(ZelServoType) override { return true; }

 private:
  std::atomic<bool> clockwise{false};
  std::atomic<bool> motor{false};
  std::atomic<double> velocity{0.0};
  std::atomic<double> position{0.0};
};

// Bits of the status port, from bit 0; the rest have no name.
const char* const kStatusBits[16] = {"PowerOn", "Interlock", "DoorClosed", "KeySwitch",
                                     "Lamp",    "Horn",      nullptr,      nullptr,
                                     nullptr,   nullptr,     nullptr,      nullptr,
                                     nullptr,   nullptr,     nullptr,      nullptr};

bool Bring() {
  std::string error;
  // The window stays open for the life of the process: the ports use it.
  zelplat::RegWindow* win = zelplat::RegWindow::Open("SimIo", kSimIoBase, kSimIoSize, &error).release();
  if (!win) {
    Log::Msg(Log::Error, "SimIo", "register window: %s", error.c_str());
    return false;
  }
  // The loop-back wiring: the input word reads what the output word holds.
  zelplat::RegHook wire;
  wire.onRead = [win](uint32_t) {
    uint16_t out = 0;
    win->Read16(kSimIoOutputWord, &out);
    return static_cast<uint32_t>(out);
  };
  zelplat::SimSetRegHook(kSimIoBase + kSimIoInputWord, 2, wire);

  auto* in = new HwDiPort(RegWord(win, kSimIoInputWord), 0);
  new ZelDiginManager(*in, 0, 16, FxPrefix(""), "Digin", "DiPort", 0);
  Port* out = HwDoPort::FindOrCreate(RegWord(win, kSimIoOutputWord));
  new ZelDigoutManager(*out, 0, 16, FxPrefix(""), 0, "Digout", "DoPort");
  Port* status = HwDoRwPort::FindOrCreate(RegWord(win, kSimIoStatusWord));
  ZelDevice::Make<SystemPort>("SimStat", *status, kStatusBits);
  // Two analog loops: output n drives the process read by input n.
  for (int n = 1; n <= 2; ++n) {
    std::string out = "Anout" + std::to_string(n);
    std::string in = "Anin" + std::to_string(n);
    auto* drive = ZelDevice::Make<SimAnout>(out.c_str());
    ZelDevice::Make<SimAnin>(in.c_str(), *drive);
  }
  // Two servo drives for interpolation axes.
  ZelDevice::Make<SimServo>("SimServo1");
  ZelDevice::Make<SimServo>("SimServo2");
  return true;
}

}  // namespace

bool SimIoInit() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = Bring(); });
  return ok;
}

}  // namespace zeldrv
