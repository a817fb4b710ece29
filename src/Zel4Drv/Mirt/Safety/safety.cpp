// Safety and status devices of the carrier boards.
#include "Zel4Drv/Mirt/Safety/safety.h"

#include <cmath>
#include <mutex>

#include "OS/clock.h"
#include "OS/elog.h"
#include "Zel4/Dev/zelcodes.h"
#include "Zel4Drv/Bsp/bsp.h"

namespace {


// Mask of the low width bits: width 4 gives 0x000F, width 6 gives 0x003F. WriteGroup uses it to
// drop value bits above the group.
WORD FieldMask(unsigned width) { return static_cast<WORD>((1u << width) - 1u); }

}  // namespace

// A board with MAC id 5 reports robot 1.
int SafetyRobotNumber() { return bsp.devnet_macid() - 4; }

int32_t SafetyToInt(double v) {
  // The limits lie just outside the int32_t range, so each value whose integer part fits is
  // converted and the cast is never out of range: 3.9 gives 3, -3.9 gives -3, -2147483648.9 gives
  // -2147483648, while 2147483648.0 and NaN give 0.
  if (std::isnan(v) || v <= -2147483649.0 || v >= 2147483648.0) return 0;
  return static_cast<int32_t>(v);
}

int32_t SafetyDelayMs(double v) {
  const int32_t ms = SafetyToInt(v);
  // Examples: -5.0 gives 0, 2500.0 gives 1000, 149.7 gives 149; NaN first becomes 0.
  return ms < 0 ? 0 : ms > 1000 ? 1000 : ms;
}

// ================================================================== temperature

TempReader::~TempReader() = default;

// No sensor: the 0 result makes the BoardTemp getter give no value.
int TempReader::GetTempCelsius(double* celsius) const {
  ZelDevice::PutValue(celsius, 0.0);
  return 0;
}

FpgaTempReader::FpgaTempReader(RegWord w) : word(w) {}

double FpgaTempReader::Convert(WORD raw) {
  // Bit 9 of the reading becomes the sign bit of a 16-bit number: 64 times
  // the reading, which counts quarter degrees.
  const int16_t scaled = static_cast<int16_t>(static_cast<uint16_t>(raw << 6));
  // Dividing by 256 undoes the shift of 6 and the quarter-degree step together: raw 0x064 (100)
  // becomes 6400 and 25.0 degrees; raw 0x3FC has bit 9 set, becomes 0xFF00, that is -256, and -1.0
  // degree.
  return scaled / 256.0;
}

int FpgaTempReader::GetTempCelsius(double* celsius) const {
  // Each call reads the FPGA word anew.
  ZelDevice::PutValue(celsius, Convert(word.Read()));
  return 1;
}

namespace {
constexpr int kSigBoardTemp = 3;
constexpr int kParUsUnits = 3;
}  // namespace

// Signals and parameters both end at 3: BoardTemp and US-Units.
Board::Board(TempReader* r) : ZelDevice("Board", true, 3, 3), reader(r) {}

Board::~Board() {
}

const ZelDeviceTables& Board::ClassTables() {
  using B = Board;
  static constexpr ZelSignalSpec signals[] = {
      // The reader's temperature; nothing when the reader has none.
      {kSigBoardTemp, "BoardTemp", kUnitByRule, ZelAccess::Read,
       {ZelGetBy<B, [](const B& b, double* v) {
          double c = 0.0;
          // No reader, or a reader answering 0, leaves the signal without a value.
          if (b.reader == nullptr || b.reader->GetTempCelsius(&c) == 0) return false;
          // Fahrenheit as c * 9 / 5 + 32: 25.0 degrees Celsius read 77.0.
          ZelDevice::PutValue(v, b.Metric() ? c : c * 9.0 / 5.0 + 32.0);
          return true;
        }>}},
  };
  // metric is set only for exactly 0.0, so any other write, even 0.5, selects Fahrenheit; the
  // getter reads 1 while Fahrenheit is in use.
  static constexpr ZelParamSpec params[] = {
      {kParUsUnits, "US-Units", kUnitBoolean, 0.0, 0.0, 1.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       {ZelGetBy<B, [](const B& b) { return !b.Metric(); }>,
        ZelSetBy<B, [](B& b, double v) { b.metric.store(v == 0.0, std::memory_order_release); }>}},
  };
  static const ZelDeviceTables tables{signals, params, &ZelDevice::ClassTables()};
  return tables;
}

int Board::SignalUnit(int sig) const {
  // The row's unit kUnitByRule is settled here at each query, so it follows US-Units; other
  // signals keep the base's units.
  if (sig == kSigBoardTemp) return Metric() ? kUnitCelsius : kUnitFahrenheit;
  return ZelDevice::SignalUnit(sig);
}

// ================================================================== bit ports

BitPortDevice::BitPortDevice(const char* name, Port& p, unsigned w, bool out)
    : ZelDevice(name, true, 3 + static_cast<int>(w), 0), port(p), width(w), output(out) {}

BitPortDevice::~BitPortDevice() {
}

const ZelDeviceTables& BitPortDevice::ClassTables() {
  // No rows of its own: each derived class lists its group and bit rows over the base device's.
  static const ZelDeviceTables tables{{}, {}, &ZelDevice::ClassTables()};
  return tables;
}

// The time is ignored. An input device refuses; an output device writes its width bits from bit 0
// with the value's integer part cut to the width: on the four-bit Led, 0x1F writes 0xF, and -1,
// all bits set as uint32_t, also writes 0xF.
bool BitPortDevice::WriteGroup(ZelDevice& dev, double value, uint32_t) {
  BitPortDevice& b = static_cast<BitPortDevice&>(dev);
  if (!b.output) return false;
  b.port.SetAt(0, static_cast<WORD>(b.width),
               static_cast<WORD>(static_cast<uint32_t>(SafetyToInt(value)) & FieldMask(b.width)));
  return true;
}

// Width 4 gives signals 3-7: the group and one signal for each of bits 0-3.
Losk04UserLed::Losk04UserLed(Port& p) : BitPortDevice("Led", p, 4, true) {}
const ZelDeviceTables& Losk04UserLed::ClassTables() {
  static constexpr ZelSignalSpec signals[] = {
      {3, "Value", kUnitHexWord, ZelAccess::ReadWrite, GroupIo()},
      {4, "Usr1", kUnitOnOff, ZelAccess::ReadWrite, BitIo<0>()},
      {5, "Usr2", kUnitOnOff, ZelAccess::ReadWrite, BitIo<1>()},
      {6, "Usr3", kUnitOnOff, ZelAccess::ReadWrite, BitIo<2>()},
      {7, "Usr4", kUnitOnOff, ZelAccess::ReadWrite, BitIo<3>()},
  };
  static const ZelDeviceTables tables{signals, {}, &BitPortDevice::ClassTables()};
  return tables;
}

// Width 6 gives signals 3-9 over bits 0-5.
Tirv02PaintOutput::Tirv02PaintOutput(Port& p) : BitPortDevice("PntOut", p, 6, true) {}
const ZelDeviceTables& Tirv02PaintOutput::ClassTables() {
  static constexpr ZelSignalSpec signals[] = {
      {3, "Value", kUnitHexWord, ZelAccess::ReadWrite, GroupIo()},
      {4, "UserLED1", kUnitOnOff, ZelAccess::ReadWrite, BitIo<0>()},
      {5, "UserLED2", kUnitOnOff, ZelAccess::ReadWrite, BitIo<1>()},
      {6, "UserLED3", kUnitOnOff, ZelAccess::ReadWrite, BitIo<2>()},
      {7, "UserLED4", kUnitOnOff, ZelAccess::ReadWrite, BitIo<3>()},
      {8, "MAC_ENABLE", kUnitOnOff, ZelAccess::ReadWrite, BitIo<4>()},
      {9, "HV_ENABLE", kUnitOnOff, ZelAccess::ReadWrite, BitIo<5>()},
  };
  static const ZelDeviceTables tables{signals, {}, &BitPortDevice::ClassTables()};
  return tables;
}

// WD_OK is set on the port directly, not through WriteBit, so it is high as soon as the device is
// made; the other two bits keep what the port holds.
Tirv02SafetyOutput::Tirv02SafetyOutput(Port& p) : BitPortDevice("SafOut", p, 3, true) {
  port.SetBit(1, true);  // "WD_OK"
}
const ZelDeviceTables& Tirv02SafetyOutput::ClassTables() {
  static constexpr ZelSignalSpec signals[] = {
      {3, "Value", kUnitHexWord, ZelAccess::ReadWrite, GroupIo()},
      {4, "SW_OK", kUnitOnOff, ZelAccess::ReadWrite, BitIo<0>()},
      {5, "WD_OK", kUnitOnOff, ZelAccess::ReadWrite, BitIo<1>()},
      {6, "PTC_TEST", kUnitOnOff, ZelAccess::ReadWrite, BitIo<2>()},
  };
  static const ZelDeviceTables tables{signals, {}, &BitPortDevice::ClassTables()};
  return tables;
}

// Made as input, so WriteGroup and WriteBit refuse even if a write reaches them, and the rows are
// read-only as well.
Tirv02SafetyStatus::Tirv02SafetyStatus(Port& p) : BitPortDevice("SafStat", p, 4, false) {}
const ZelDeviceTables& Tirv02SafetyStatus::ClassTables() {
  static constexpr ZelSignalSpec signals[] = {
      {3, "Value", kUnitHexWord, ZelAccess::Read, GroupIo()},
      {4, "CabinInterlock", kUnitOnOff, ZelAccess::Read, BitIo<0>()},
      {5, "SafetyInterlock", kUnitOnOff, ZelAccess::Read, BitIo<1>()},
      {6, "BrakePower", kUnitOnOff, ZelAccess::Read, BitIo<2>()},
      {7, "TirvPower", kUnitOnOff, ZelAccess::Read, BitIo<3>()},
  };
  static const ZelDeviceTables tables{signals, {}, &BitPortDevice::ClassTables()};
  return tables;
}

// ================================================================== enable chains

EnableChainDevice::EnableChainDevice(Port& p, unsigned f, unsigned w, int signalLast)
    : ZelInputDevice("SafJeldEnaCh", true, signalLast, 0),
      port(p),
      first(static_cast<WORD>(f)),
      width(static_cast<WORD>(w)) {}

EnableChainDevice::~EnableChainDevice() {
}

const ZelDeviceTables& EnableChainDevice::ClassTables() {
  static const ZelDeviceTables tables{{}, {}, &ZelInputDevice::ClassTables()};
  return tables;
}

// With no mirror left, monitoring is switched off instead of being tried again on every pass.
void EnableChainDevice::MonitorState() {
  if (ZelDevice* m = Mirror())
    m->DirectWrite(Value());
  else
    EnableMonitor(false);
}

namespace {
// Signal 4 + n reads bit n of the group, so its bit 0 is port bit 11 and bit 4 port bit 15.
constexpr ZelSignalSpec kJeldChainSignals[] = {
    {3, "Value", kUnitInteger, ZelAccess::Read, EnableChainDevice::GroupIo()},
    {4, "JeldEnaChOK", kUnitOnOff, ZelAccess::Read, EnableChainDevice::BitIo<0>()},
    {5, "JELD_SW_OK", kUnitOnOff, ZelAccess::Read, EnableChainDevice::BitIo<1>()},
    {6, "TIRV_COLL_OK", kUnitOnOff, ZelAccess::Read, EnableChainDevice::BitIo<2>()},
    {7, "PTC,0=OK", kUnitOnOff, ZelAccess::Read, EnableChainDevice::BitIo<3>()},
    {8, "LIMITS_OK", kUnitOnOff, ZelAccess::Read, EnableChainDevice::BitIo<4>()},
};
}  // namespace

// First bit 11, width 5, last signal 8: the group on signal 3, its five bits on 4-8.
JeldEnableChain::JeldEnableChain(Port& tirvIn2) : EnableChainDevice(tirvIn2, 11, 5, 8) {}
const ZelDeviceTables& JeldEnableChain::ClassTables() {
  static const ZelDeviceTables tables{kJeldChainSignals, {}, &EnableChainDevice::ClassTables()};
  return tables;
}

// ================================================================== TIRV-01 brakes

namespace {
constexpr int kSigFirstRelease = 4;
constexpr int kSigReleaseAll = 11;
constexpr int kParMainAxisDly = 3;
// The seven release outputs; kReleaseAllBit 0x80 lies just above them in signal 3.
constexpr WORD kAxesMask = 0x7F;
}  // namespace

// Signals up to 11 and parameters up to 3 (MainAxisDly); the 64 ms check period starts here.
Brake::Brake(Port& o, Port& i)
    : ZelInputDevice("SafBrake", true, 11, 3), AlarmJob(AlarmJobPriMed, "Brake"), out(o), in(i) {
  SetPeriod(kCheckPeriodMs);
}

void Brake::OnRetire() {
  // Cancelling first keeps a pending second stage of a release of all from running on a retiring
  // device.
  Cancel(0);
  ZelInputDevice::OnRetire();
}

Brake::~Brake() {
  // Stops the periodic check before the device leaves the lists.
  SetPeriod(0);
  Unlist();
}

// The writes of signals 3-11 are Write's; the rows read them.
const ZelDeviceTables& Brake::ClassTables() {
  using B = Brake;
  static constexpr ZelSignalSpec signals[] = {
      {1, "Enable", kUnitOnOff, ZelAccess::Read, {ZelCall<&B::PowerPresent>::Get}},
      {3, "Value", kUnitInteger, ZelAccess::ReadWrite,
       {ZelGetBy<B, [](const B& b) {
          // ValueLocked reads releaseAll, so the getter takes the lock; the Release bits read only
          // the port.
          std::lock_guard<Mutex> g(b.mx);
          return b.ValueLocked();
        }>}},
      {4, "Release1", kUnitOnOff, ZelAccess::ReadWrite, {ZelBitOf<&B::Releases, 0>}},
      {5, "Release2", kUnitOnOff, ZelAccess::ReadWrite, {ZelBitOf<&B::Releases, 1>}},
      {6, "Release3", kUnitOnOff, ZelAccess::ReadWrite, {ZelBitOf<&B::Releases, 2>}},
      {7, "Release4", kUnitOnOff, ZelAccess::ReadWrite, {ZelBitOf<&B::Releases, 3>}},
      {8, "Release5", kUnitOnOff, ZelAccess::ReadWrite, {ZelBitOf<&B::Releases, 4>}},
      {9, "Release6", kUnitOnOff, ZelAccess::ReadWrite, {ZelBitOf<&B::Releases, 5>}},
      {10, "Release7", kUnitOnOff, ZelAccess::ReadWrite, {ZelBitOf<&B::Releases, 6>}},
      {11, "ReleaseAll", kUnitOnOff, ZelAccess::ReadWrite,
       {ZelGetBy<B, [](const B& b) {
          std::lock_guard<Mutex> g(b.mx);
          return b.releaseAll;
        }>}},
  };
  // Default 150 ms, range 0-1000; the setter clamps too, so 2000 becomes 1000 and -3 becomes 0.
  static constexpr ZelParamSpec params[] = {
      {kParMainAxisDly, "MainAxisDly", kUnitMs, 150.0, 0.0, 1000.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       {ZelField<&B::mainAxisDly>::Get,
        ZelSetBy<B, [](B& b, double v) { b.mainAxisDly.store(SafetyDelayMs(v), std::memory_order_release); }>}},
  };
  static const ZelDeviceTables tables{signals, params, &ZelInputDevice::ClassTables()};
  return tables;
}

// Either input missing counts as no power in CheckState.
bool Brake::PowerPresent() const { return in.GetBit(kBrakePowerBit) != 0 && in.GetBit(kEnaChainBit) != 0; }

WORD Brake::ValueLocked() const {
  // Outputs 0x18 while all are released give 0x98.
  return static_cast<WORD>(out.GetAt(0, kAxes) | (releaseAll ? kReleaseAllBit : 0));
}

void Brake::ReleaseAllLocked() {
  // Single releases are dropped, and Write refuses new ones until EngageAllLocked.
  mask = 0;
  releaseAll = true;
  // The main axes at once (the others keep what they have), all seven when
  // the job comes.
  out.SetAt(3, 2, 3);
  // Arms the job: with the default 150 ms, all seven release 150 ms after bits 3 and 4.
  Set(linuxHlpClockMs() + static_cast<uint32_t>(mainAxisDly.load(std::memory_order_acquire)));
}

void Brake::EngageAllLocked() {
  mask = 0;
  releaseAll = false;
  // A job still pending then finds releaseAll false and leaves the outputs off.
  out.SetAt(0, kAxes, 0);
}

bool Brake::Write(int sig, double value, uint32_t) {
  std::lock_guard<Mutex> g(mx);
  // Signal 6 with a non-zero value adds bit 0x04 to the mask and writes the whole mask, so the
  // other brakes keep their state.
  if (sig >= kSigFirstRelease && sig < kSigFirstRelease + kAxes) {
    if (releaseAll) return false;
    const WORD bit = static_cast<WORD>(1u << (sig - kSigFirstRelease));
    mask = static_cast<WORD>(value != 0.0 ? (mask | bit) : (mask & ~bit));
    out.SetAt(0, kAxes, mask);
    return true;
  }
  if (sig == kSigValue) {
    const uint32_t v = static_cast<uint32_t>(SafetyToInt(value));
    // Bit 0x80 wins over the low bits: 0x85 releases all and ignores 0x05.
    if ((v & kReleaseAllBit) != 0) {
      ReleaseAllLocked();
      return true;
    }
    // Without 0x80 while all are released, the write only engages all; its low bits are not
    // applied.
    if (releaseAll) {
      EngageAllLocked();
      return false;
    }
    // Otherwise the low seven bits become the mask: 0x105 gives 0x05.
    mask = static_cast<WORD>(v & kAxesMask);
    out.SetAt(0, kAxes, mask);
    return true;
  }
  if (sig == kSigReleaseAll) {
    if (value != 0.0)
      ReleaseAllLocked();
    else
      EngageAllLocked();
    return true;
  }
  return false;
}

void Brake::MonitorState() {
  // The value is taken under the lock and handed to the mirror after the lock is released.
  ZelDevice* m = Mirror();
  if (m == nullptr) {
    EnableMonitor(false);
    return;
  }
  WORD v;
  {
    std::lock_guard<Mutex> g(mx);
    v = ValueLocked();
  }
  m->DirectWrite(v);
}

void Brake::StartJob() {
  std::lock_guard<Mutex> g(mx);
  // A release of all that was taken back before its time does nothing.
  if (releaseAll) out.SetAt(0, kAxes, kAxesMask);
}

void Brake::CheckState(int32_t) {
  // Read before the lock is taken; it touches only the input port.
  const bool power = PowerPresent();
  bool engaged = false;
  {
    std::lock_guard<Mutex> g(mx);
    // The counter restarts whenever power is present or nothing is released, else it rises to
    // kPowerFailChecks and stays there.
    if (power || (!releaseAll && mask == 0))
      powerFail = 0;
    else if (powerFail < kPowerFailChecks)
      ++powerFail;
    // Below the limit the SW_OK countdown runs; only an engage below starts it, and ten checks,
    // 640 ms, later the bit is set again.
    if (powerFail < kPowerFailChecks) {
      if (swOkDelay > 0 && --swOkDelay == 0) out.SetBit(kSwOkBit, true);
    } else {
      // Six checks in a row without power, about 384 ms, engage everything. This leaves releaseAll
      // false and mask 0, so the next check restarts the counter and each loss posts one event.
      EngageAllLocked();
      out.SetBit(kSwOkBit, false);
      swOkDelay = kSwOkDelayChecks;
      engaged = true;
    }
  }
  // Brings the register up to date should it have lost its value.
  if (HwDoPort* p = dynamic_cast<HwDoPort*>(&out)) p->Refresh();
  // Posted after the lock is released.
  if (engaged) Elog::Error(kSafetyElogModule, safetyevent::BrakePowerLost, "i", SafetyRobotNumber());
}

// ================================================================== PTC

namespace {

// One "ii" event per set bit of changed: bit + 1, the robot.
void PostPtcEvents(int code, WORD changed) {
  // Bit b posts motor b + 1: changed 0x05 posts motors 1 and 3.
  if (changed == 0) return;
  const int robot = SafetyRobotNumber();
  for (int b = 0; b < 16; ++b)
    if ((changed >> b) & 1u) Elog::Error(kSafetyElogModule, code, "ii", b + 1, robot);
}
}  // namespace

// Signals up to 12, no parameters; the check runs every 800 ms.
Ptc::Ptc(Port& i1, Port& i2) : ZelDevice("SafPtc", true, 12, 0), in1(i1), in2(i2) {
  SetPeriod(kCheckPeriodMs);
}

Ptc::~Ptc() {
  SetPeriod(0);
  Unlist();
}

// Signal 3 the whole value, 4 onwards its bits.
const ZelDeviceTables& Ptc::ClassTables() {
  using P = Ptc;
  static constexpr ZelSignalSpec signals[] = {
      {3, "Value", kUnitInteger, ZelAccess::Read, {ZelCall<&P::Value>::Get}},
      {4, "Motor1", kUnitOnOff, ZelAccess::Read, {ZelBitOf<&P::Value, 0>}},
      {5, "Motor2", kUnitOnOff, ZelAccess::Read, {ZelBitOf<&P::Value, 1>}},
      {6, "Motor3", kUnitOnOff, ZelAccess::Read, {ZelBitOf<&P::Value, 2>}},
      {7, "Motor4", kUnitOnOff, ZelAccess::Read, {ZelBitOf<&P::Value, 3>}},
      {8, "Motor5", kUnitOnOff, ZelAccess::Read, {ZelBitOf<&P::Value, 4>}},
      {9, "Motor6", kUnitOnOff, ZelAccess::Read, {ZelBitOf<&P::Value, 5>}},
      {10, "Motor7", kUnitOnOff, ZelAccess::Read, {ZelBitOf<&P::Value, 6>}},
      {11, "BreshBoard", kUnitOnOff, ZelAccess::Read, {ZelBitOf<&P::Value, 7>}},
      {12, "AnyPtc", kUnitOnOff, ZelAccess::Read, {ZelBitOf<&P::Value, 8>}},
  };
  static const ZelDeviceTables tables{signals, {}, &ZelDevice::ClassTables()};
  return tables;
}

// in2's bit 14 becomes bit 8: in1 bits 0x03 with bit 14 set give 0x103.
WORD Ptc::Value() const { return static_cast<WORD>(in1.GetAt(0, 8) | (in2.GetBit(14) << 8)); }

void Ptc::CheckState(int32_t) {
  // Only bits 0-7 are watched; bit 8 posts nothing.
  const WORD now = in1.GetAt(0, 8);
  // A bit going to 1 posts: last 0x01, now 0x03 give 0x02, motor 2. Bits going back to 0 post
  // nothing; as last starts at 0, inputs tripped at the first check post too.
  const WORD tripped = static_cast<WORD>(now & ~last);
  last = now;
  PostPtcEvents(safetyevent::PtcTripped, tripped);
}

// Signals 3-17: the group and its 14 bits.
Tirv02Ptc::Tirv02Ptc(Port& i) : ZelDevice("SafPtc", true, 17, 0), in(i) {
  SetPeriod(kCheckPeriodMs);
}

Tirv02Ptc::~Tirv02Ptc() {
  SetPeriod(0);
  Unlist();
}

// Signal 3 the whole value, 4 onwards its bits.
const ZelDeviceTables& Tirv02Ptc::ClassTables() {
  using T = Tirv02Ptc;
  static constexpr ZelSignalSpec signals[] = {
      {3, "Value", kUnitHexWord, ZelAccess::Read, {ZelCall<&T::Value>::Get}},
      {4, "Motor1", kUnitOnOff, ZelAccess::Read, {ZelBitOf<&T::Value, 0>}},
      {5, "Motor2", kUnitOnOff, ZelAccess::Read, {ZelBitOf<&T::Value, 1>}},
      {6, "Motor3", kUnitOnOff, ZelAccess::Read, {ZelBitOf<&T::Value, 2>}},
      {7, "Motor4", kUnitOnOff, ZelAccess::Read, {ZelBitOf<&T::Value, 3>}},
      {8, "Motor5", kUnitOnOff, ZelAccess::Read, {ZelBitOf<&T::Value, 4>}},
      {9, "Motor6", kUnitOnOff, ZelAccess::Read, {ZelBitOf<&T::Value, 5>}},
      {10, "Motor7", kUnitOnOff, ZelAccess::Read, {ZelBitOf<&T::Value, 6>}},
      {11, "Motor8", kUnitOnOff, ZelAccess::Read, {ZelBitOf<&T::Value, 7>}},
      {12, "Ombr", kUnitOnOff, ZelAccess::Read, {ZelBitOf<&T::Value, 8>}},
      {13, "Process1", kUnitOnOff, ZelAccess::Read, {ZelBitOf<&T::Value, 9>}},
      {14, "Process2", kUnitOnOff, ZelAccess::Read, {ZelBitOf<&T::Value, 10>}},
      {15, "Process3", kUnitOnOff, ZelAccess::Read, {ZelBitOf<&T::Value, 11>}},
      {16, "Process4", kUnitOnOff, ZelAccess::Read, {ZelBitOf<&T::Value, 12>}},
      {17, "Process5", kUnitOnOff, ZelAccess::Read, {ZelBitOf<&T::Value, 13>}},
  };
  static const ZelDeviceTables tables{signals, {}, &ZelDevice::ClassTables()};
  return tables;
}

void Tirv02Ptc::CheckState(int32_t) {
  const WORD now = Value();
  // A bit going to 0 posts: last 0x3FFF, now 0x3FFB give 0x0004, motor 3. As last starts at 0, the
  // first check only records the inputs.
  const WORD tripped = static_cast<WORD>(last & ~now);
  last = now;
  PostPtcEvents(safetyevent::PtcTrippedLow, tripped);
}
