// Safety and status devices of the carrier boards.
#include "Zel4Drv/Mirt/Safety/safety.h"

#include <cmath>
#include <mutex>

#include "OS/clock.h"
#include "OS/elog.h"
#include "Zel4/Dev/zelcodes.h"
#include "Zel4Drv/Bsp/bsp.h"

namespace {


WORD FieldMask(unsigned width) { return static_cast<WORD>((1u << width) - 1u); }

}  // namespace

int SafetyRobotNumber() { return bsp.devnet_macid() - 4; }

int32_t SafetyToInt(double v) {
  if (std::isnan(v) || v <= -2147483649.0 || v >= 2147483648.0) return 0;
  return static_cast<int32_t>(v);
}

// ================================================================== temperature

TempReader::~TempReader() = default;

int TempReader::GetTempCelsius(double* celsius) const {
  ZelDevice::PutValue(celsius, 0.0);
  return 0;
}

FpgaTempReader::FpgaTempReader(RegWord w) : word(w) {}

double FpgaTempReader::Convert(WORD raw) {
  // Bit 9 of the reading becomes the sign bit of a 16-bit number: 64 times
  // the reading, which counts quarter degrees.
  const int16_t scaled = static_cast<int16_t>(static_cast<uint16_t>(raw << 6));
  return scaled / 256.0;
}

int FpgaTempReader::GetTempCelsius(double* celsius) const {
  ZelDevice::PutValue(celsius, Convert(word.Read()));
  return 1;
}

namespace {
constexpr int kSigBoardTemp = 3;
constexpr int kParUsUnits = 3;
constexpr ZelSignalSpec kBoardSignals[] = {
    {kSigBoardTemp, "BoardTemp", kUnitByRule, ZelAccess::Read},
};
constexpr ZelParamSpec kBoardParams[] = {
    {kParUsUnits, "US-Units", kUnitBoolean, 0.0, 0.0, 1.0},
};
}  // namespace

Board::Board(TempReader* r) : ZelDevice("Board", true, 3, 3), reader(r) {}

Board::~Board() {
}

const ZelDeviceTables& Board::ClassTables() {
  static const ZelDeviceTables tables{kBoardSignals, kBoardParams, &ZelDevice::ClassTables()};
  return tables;
}

int Board::SignalUnit(int sig) const {
  if (sig == kSigBoardTemp) return Metric() ? kUnitCelsius : kUnitFahrenheit;
  return ZelDevice::SignalUnit(sig);
}

bool Board::Read(int sig, double* value) const {
  if (sig != kSigBoardTemp) return ZelDevice::Read(sig, value);
  double c = 0.0;
  if (reader == nullptr || reader->GetTempCelsius(&c) == 0) return false;
  ZelDevice::PutValue(value, Metric() ? c : c * 9.0 / 5.0 + 32.0);
  return true;
}

bool Board::GetParam(int par, double* value) const {
  if (par != kParUsUnits) return ZelDevice::GetParam(par, value);
  ZelDevice::PutValue(value, Metric() ? 0.0 : 1.0);
  return true;
}

bool Board::SetParam(int par, double value) {
  if (par != kParUsUnits) return ZelDevice::SetParam(par, value);
  metric.store(value == 0.0, std::memory_order_release);
  return true;
}

// ================================================================== bit ports

BitPortDevice::BitPortDevice(const char* name, Port& p, unsigned w, bool out)
    : ZelDevice(name, true, 3 + static_cast<int>(w), 0), port(p), width(w), output(out) {}

BitPortDevice::~BitPortDevice() {
}

const ZelDeviceTables& BitPortDevice::ClassTables() {
  static const ZelDeviceTables tables{{}, {}, &ZelDevice::ClassTables()};
  return tables;
}

int BitPortDevice::BitOf(int sig) const {
  const int bit = sig - 4;
  return bit >= 0 && bit < static_cast<int>(width) ? bit : -1;
}

bool BitPortDevice::Read(int sig, double* value) const {
  if (sig == kSigValue) {
    ZelDevice::PutValue(value, port.GetAt(0, static_cast<WORD>(width)));
    return true;
  }
  const int bit = BitOf(sig);
  if (bit < 0) return ZelDevice::Read(sig, value);
  ZelDevice::PutValue(value, port.GetBit(static_cast<WORD>(bit)));
  return true;
}

bool BitPortDevice::Write(int sig, double value, uint32_t time) {
  const int bit = BitOf(sig);
  if (!output || (sig != kSigValue && bit < 0)) return ZelDevice::Write(sig, value, time);
  if (sig == kSigValue)
    port.SetAt(0, static_cast<WORD>(width),
               static_cast<WORD>(static_cast<uint32_t>(SafetyToInt(value)) & FieldMask(width)));
  else
    port.SetBit(static_cast<WORD>(bit), value != 0.0);
  return true;
}

namespace {
constexpr ZelSignalSpec kLedSignals[] = {
    {3, "Value", kUnitHexWord, ZelAccess::ReadWrite}, {4, "Usr1", kUnitOnOff, ZelAccess::ReadWrite},
    {5, "Usr2", kUnitOnOff, ZelAccess::ReadWrite},    {6, "Usr3", kUnitOnOff, ZelAccess::ReadWrite},
    {7, "Usr4", kUnitOnOff, ZelAccess::ReadWrite},
};
constexpr ZelSignalSpec kPntOutSignals[] = {
    {3, "Value", kUnitHexWord, ZelAccess::ReadWrite},
    {4, "UserLED1", kUnitOnOff, ZelAccess::ReadWrite},
    {5, "UserLED2", kUnitOnOff, ZelAccess::ReadWrite},
    {6, "UserLED3", kUnitOnOff, ZelAccess::ReadWrite},
    {7, "UserLED4", kUnitOnOff, ZelAccess::ReadWrite},
    {8, "MAC_ENABLE", kUnitOnOff, ZelAccess::ReadWrite},
    {9, "HV_ENABLE", kUnitOnOff, ZelAccess::ReadWrite},
};
constexpr ZelSignalSpec kSafOutSignals[] = {
    {3, "Value", kUnitHexWord, ZelAccess::ReadWrite},
    {4, "SW_OK", kUnitOnOff, ZelAccess::ReadWrite},
    {5, "WD_OK", kUnitOnOff, ZelAccess::ReadWrite},
    {6, "PTC_TEST", kUnitOnOff, ZelAccess::ReadWrite},
};
constexpr ZelSignalSpec kSafStatSignals[] = {
    {3, "Value", kUnitHexWord, ZelAccess::Read},
    {4, "CabinInterlock", kUnitOnOff, ZelAccess::Read},
    {5, "SafetyInterlock", kUnitOnOff, ZelAccess::Read},
    {6, "BrakePower", kUnitOnOff, ZelAccess::Read},
    {7, "TirvPower", kUnitOnOff, ZelAccess::Read},
};
}  // namespace

Losk04UserLed::Losk04UserLed(Port& p) : BitPortDevice("Led", p, 4, true) {}
const ZelDeviceTables& Losk04UserLed::ClassTables() {
  static const ZelDeviceTables tables{kLedSignals, {}, &BitPortDevice::ClassTables()};
  return tables;
}

Tirv02PaintOutput::Tirv02PaintOutput(Port& p) : BitPortDevice("PntOut", p, 6, true) {}
const ZelDeviceTables& Tirv02PaintOutput::ClassTables() {
  static const ZelDeviceTables tables{kPntOutSignals, {}, &BitPortDevice::ClassTables()};
  return tables;
}

Tirv02SafetyOutput::Tirv02SafetyOutput(Port& p) : BitPortDevice("SafOut", p, 3, true) {
  port.SetBit(1, true);  // "WD_OK"
}
const ZelDeviceTables& Tirv02SafetyOutput::ClassTables() {
  static const ZelDeviceTables tables{kSafOutSignals, {}, &BitPortDevice::ClassTables()};
  return tables;
}

Tirv02SafetyStatus::Tirv02SafetyStatus(Port& p) : BitPortDevice("SafStat", p, 4, false) {}
const ZelDeviceTables& Tirv02SafetyStatus::ClassTables() {
  static const ZelDeviceTables tables{kSafStatSignals, {}, &BitPortDevice::ClassTables()};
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

bool EnableChainDevice::Read(int sig, double* value) const {
  const int bit = sig - 4;
  if (sig == kSigValue) {
    ZelDevice::PutValue(value, Value());
    return true;
  }
  if (bit < 0 || bit >= width) return ZelInputDevice::Read(sig, value);
  ZelDevice::PutValue(value, (Value() >> bit) & 1u);
  return true;
}

void EnableChainDevice::MonitorState() {
  if (ZelDevice* m = Mirror())
    m->DirectWrite(Value());
  else
    EnableMonitor(false);
}

namespace {
constexpr ZelSignalSpec kJeldChainSignals[] = {
    {3, "Value", kUnitInteger, ZelAccess::Read},
    {4, "JeldEnaChOK", kUnitOnOff, ZelAccess::Read},
    {5, "JELD_SW_OK", kUnitOnOff, ZelAccess::Read},
    {6, "TIRV_COLL_OK", kUnitOnOff, ZelAccess::Read},
    {7, "PTC,0=OK", kUnitOnOff, ZelAccess::Read},
    {8, "LIMITS_OK", kUnitOnOff, ZelAccess::Read},
};
}  // namespace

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
constexpr WORD kAxesMask = 0x7F;

constexpr ZelSignalSpec kBrakeSignals[] = {
    {1, "Enable", kUnitOnOff, ZelAccess::Read},
    {3, "Value", kUnitInteger, ZelAccess::ReadWrite},
    {4, "Release1", kUnitOnOff, ZelAccess::ReadWrite},
    {5, "Release2", kUnitOnOff, ZelAccess::ReadWrite},
    {6, "Release3", kUnitOnOff, ZelAccess::ReadWrite},
    {7, "Release4", kUnitOnOff, ZelAccess::ReadWrite},
    {8, "Release5", kUnitOnOff, ZelAccess::ReadWrite},
    {9, "Release6", kUnitOnOff, ZelAccess::ReadWrite},
    {10, "Release7", kUnitOnOff, ZelAccess::ReadWrite},
    {11, "ReleaseAll", kUnitOnOff, ZelAccess::ReadWrite},
};
constexpr ZelParamSpec kBrakeParams[] = {
    {kParMainAxisDly, "MainAxisDly", kUnitMs, 150.0, 0.0, 1000.0},
};
}  // namespace

Brake::Brake(Port& o, Port& i)
    : ZelInputDevice("SafBrake", true, 11, 3), AlarmJob(AlarmJobPriMed, "Brake"), out(o), in(i) {
  SetPeriod(kCheckPeriodMs);
}

void Brake::OnRetire() {
  Cancel(0);
  ZelInputDevice::OnRetire();
}

Brake::~Brake() {
  SetPeriod(0);
  Unlist();
}

const ZelDeviceTables& Brake::ClassTables() {
  static const ZelDeviceTables tables{kBrakeSignals, kBrakeParams, &ZelInputDevice::ClassTables()};
  return tables;
}

bool Brake::PowerPresent() const { return in.GetBit(kBrakePowerBit) != 0 && in.GetBit(kEnaChainBit) != 0; }

WORD Brake::ValueLocked() const {
  return static_cast<WORD>(out.GetAt(0, kAxes) | (releaseAll ? kReleaseAllBit : 0));
}

bool Brake::Read(int sig, double* value) const {
  if (sig == kSigEnable) {
    ZelDevice::PutValue(value, PowerPresent() ? 1.0 : 0.0);
    return true;
  }
  if (sig == kSigValue) {
    std::lock_guard<Mutex> g(mx);
    ZelDevice::PutValue(value, ValueLocked());
    return true;
  }
  if (sig >= kSigFirstRelease && sig < kSigFirstRelease + kAxes) {
    ZelDevice::PutValue(value, out.GetBit(static_cast<WORD>(sig - kSigFirstRelease)));
    return true;
  }
  if (sig == kSigReleaseAll) {
    std::lock_guard<Mutex> g(mx);
    ZelDevice::PutValue(value, releaseAll ? 1.0 : 0.0);
    return true;
  }
  return ZelInputDevice::Read(sig, value);
}

void Brake::ReleaseAllLocked() {
  mask = 0;
  releaseAll = true;
  // The main axes at once (the others keep what they have), all seven when
  // the job comes.
  out.SetAt(3, 2, 3);
  Set(linuxHlpClockMs() + static_cast<uint32_t>(mainAxisDly.load(std::memory_order_acquire)));
}

void Brake::EngageAllLocked() {
  mask = 0;
  releaseAll = false;
  out.SetAt(0, kAxes, 0);
}

bool Brake::Write(int sig, double value, uint32_t) {
  std::lock_guard<Mutex> g(mx);
  if (sig >= kSigFirstRelease && sig < kSigFirstRelease + kAxes) {
    if (releaseAll) return false;
    const WORD bit = static_cast<WORD>(1u << (sig - kSigFirstRelease));
    mask = static_cast<WORD>(value != 0.0 ? (mask | bit) : (mask & ~bit));
    out.SetAt(0, kAxes, mask);
    return true;
  }
  if (sig == kSigValue) {
    const uint32_t v = static_cast<uint32_t>(SafetyToInt(value));
    if ((v & kReleaseAllBit) != 0) {
      ReleaseAllLocked();
      return true;
    }
    if (releaseAll) {
      EngageAllLocked();
      return false;
    }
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

bool Brake::GetParam(int par, double* value) const {
  if (par != kParMainAxisDly) return ZelInputDevice::GetParam(par, value);
  ZelDevice::PutValue(value, mainAxisDly.load(std::memory_order_acquire));
  return true;
}

bool Brake::SetParam(int par, double value) {
  if (par != kParMainAxisDly) return ZelInputDevice::SetParam(par, value);
  int32_t ms = SafetyToInt(value);
  mainAxisDly.store(ms < 0 ? 0 : ms > 1000 ? 1000 : ms, std::memory_order_release);
  return true;
}

void Brake::MonitorState() {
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
  const bool power = PowerPresent();
  bool engaged = false;
  {
    std::lock_guard<Mutex> g(mx);
    if (power || (!releaseAll && mask == 0))
      powerFail = 0;
    else if (powerFail < kPowerFailChecks)
      ++powerFail;
    if (powerFail < kPowerFailChecks) {
      if (swOkDelay > 0 && --swOkDelay == 0) out.SetBit(kSwOkBit, true);
    } else {
      EngageAllLocked();
      out.SetBit(kSwOkBit, false);
      swOkDelay = kSwOkDelayChecks;
      engaged = true;
    }
  }
  // Brings the register up to date should it have lost its value.
  if (HwDoPort* p = dynamic_cast<HwDoPort*>(&out)) p->Refresh();
  if (engaged) Elog::Error(kSafetyElogModule, safetyevent::BrakePowerLost, "i", SafetyRobotNumber());
}

// ================================================================== PTC

namespace {
constexpr ZelSignalSpec kPtcSignals[] = {
    {3, "Value", kUnitInteger, ZelAccess::Read},
    {4, "Motor1", kUnitOnOff, ZelAccess::Read},
    {5, "Motor2", kUnitOnOff, ZelAccess::Read},
    {6, "Motor3", kUnitOnOff, ZelAccess::Read},
    {7, "Motor4", kUnitOnOff, ZelAccess::Read},
    {8, "Motor5", kUnitOnOff, ZelAccess::Read},
    {9, "Motor6", kUnitOnOff, ZelAccess::Read},
    {10, "Motor7", kUnitOnOff, ZelAccess::Read},
    {11, "BreshBoard", kUnitOnOff, ZelAccess::Read},
    {12, "AnyPtc", kUnitOnOff, ZelAccess::Read},
};
constexpr ZelSignalSpec kTirv02PtcSignals[] = {
    {3, "Value", kUnitHexWord, ZelAccess::Read},
    {4, "Motor1", kUnitOnOff, ZelAccess::Read},
    {5, "Motor2", kUnitOnOff, ZelAccess::Read},
    {6, "Motor3", kUnitOnOff, ZelAccess::Read},
    {7, "Motor4", kUnitOnOff, ZelAccess::Read},
    {8, "Motor5", kUnitOnOff, ZelAccess::Read},
    {9, "Motor6", kUnitOnOff, ZelAccess::Read},
    {10, "Motor7", kUnitOnOff, ZelAccess::Read},
    {11, "Motor8", kUnitOnOff, ZelAccess::Read},
    {12, "Ombr", kUnitOnOff, ZelAccess::Read},
    {13, "Process1", kUnitOnOff, ZelAccess::Read},
    {14, "Process2", kUnitOnOff, ZelAccess::Read},
    {15, "Process3", kUnitOnOff, ZelAccess::Read},
    {16, "Process4", kUnitOnOff, ZelAccess::Read},
    {17, "Process5", kUnitOnOff, ZelAccess::Read},
};

// Signal 3 as the whole value, 4 onwards its bits; false past the last.
bool ReadBits(WORD v, int bits, int sig, double* value) {
  if (sig == kSigValue) {
    ZelDevice::PutValue(value, v);
    return true;
  }
  const int bit = sig - 4;
  if (bit < 0 || bit >= bits) return false;
  ZelDevice::PutValue(value, (v >> bit) & 1u);
  return true;
}

// One "ii" event per set bit of changed: bit + 1, the robot.
void PostPtcEvents(int code, WORD changed) {
  if (changed == 0) return;
  const int robot = SafetyRobotNumber();
  for (int b = 0; b < 16; ++b)
    if ((changed >> b) & 1u) Elog::Error(kSafetyElogModule, code, "ii", b + 1, robot);
}
}  // namespace

Ptc::Ptc(Port& i1, Port& i2) : ZelDevice("SafPtc", true, 12, 0), in1(i1), in2(i2) {
  SetPeriod(kCheckPeriodMs);
}

Ptc::~Ptc() {
  SetPeriod(0);
  Unlist();
}

const ZelDeviceTables& Ptc::ClassTables() {
  static const ZelDeviceTables tables{kPtcSignals, {}, &ZelDevice::ClassTables()};
  return tables;
}

WORD Ptc::Value() const { return static_cast<WORD>(in1.GetAt(0, 8) | (in2.GetBit(14) << 8)); }

bool Ptc::Read(int sig, double* value) const {
  return ReadBits(Value(), 9, sig, value) || ZelDevice::Read(sig, value);
}

void Ptc::CheckState(int32_t) {
  const WORD now = in1.GetAt(0, 8);
  const WORD tripped = static_cast<WORD>(now & ~last);
  last = now;
  PostPtcEvents(safetyevent::PtcTripped, tripped);
}

Tirv02Ptc::Tirv02Ptc(Port& i) : ZelDevice("SafPtc", true, 17, 0), in(i) {
  SetPeriod(kCheckPeriodMs);
}

Tirv02Ptc::~Tirv02Ptc() {
  SetPeriod(0);
  Unlist();
}

const ZelDeviceTables& Tirv02Ptc::ClassTables() {
  static const ZelDeviceTables tables{kTirv02PtcSignals, {}, &ZelDevice::ClassTables()};
  return tables;
}

bool Tirv02Ptc::Read(int sig, double* value) const {
  return ReadBits(in.GetAt(0, kInputs), kInputs, sig, value) || ZelDevice::Read(sig, value);
}

void Tirv02Ptc::CheckState(int32_t) {
  const WORD now = in.GetAt(0, kInputs);
  const WORD tripped = static_cast<WORD>(last & ~now);
  last = now;
  PostPtcEvents(safetyevent::PtcTrippedLow, tripped);
}
