// Channel devices of the RYV board.
#include "Zel4Drv/Mirt/Ryv/ryvchan.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "Zel4/Dev/zelelog.h"

using namespace ryvch;

namespace {

constexpr double kChanBig = 1e100;

const char* BitName(const char* prefix, int bit, char (&buf)[24]) {
  snprintf(buf, sizeof buf, "%s #%02u", prefix, static_cast<unsigned>(bit & 15) + 1u);
  return buf;
}

// "ValveError #02".."#16" and "SensorError #01".."#16", made once.
struct BitNames {
  char valve[16][24];
  char sensor[16][24];
  BitNames() {
    for (int b = 0; b < 16; ++b) {
      BitName("ValveError", b, valve[b]);
      BitName("SensorError", b, sensor[b]);
    }
    snprintf(valve[0], sizeof valve[0], "Valve stuck");
  }
};
const BitNames& Names() {
  static const BitNames names;
  return names;
}

// ---------------------------------------------------------------- valve tables

constexpr ZelSignalSpec kValveSignals[] = {
    {3, "SetPoint", kUnitByRule, ZelAccess::ReadWrite},
    {RyvValve::kSigActual, "Actual", kUnitPercent, ZelAccess::Read},
    {RyvValve::kSigMode, "Mode", kUnitInteger, ZelAccess::ReadWrite},
    {9, "ActMotorPos", kUnitInteger, ZelAccess::Read},
    {10, "CorrMotorPos", kUnitInteger, ZelAccess::Read},
    {11, "RawActMotorPos", kUnitInteger, ZelAccess::Read},
    {12, "MotorSetpoint", kUnitInteger, ZelAccess::Read},
    {RyvValve::kSigMotorComut, "MotorComut", kUnitInteger, ZelAccess::ReadWrite},
    {14, "PosErr", kUnitInteger, ZelAccess::Read},
    {15, "PosCommandErr", kUnitInteger, ZelAccess::Read},
    {RyvValve::kSigMotorSpeed, "MotorSpeed", kUnitRpm, ZelAccess::Read},
    {17, "RawSensorX", kUnitInteger, ZelAccess::Read},
    {18, "RawSensorY", kUnitInteger, ZelAccess::Read},
    {RyvValve::kSigStuckCnt, "MotorStuckCnt", kUnitInteger, ZelAccess::Read},
};
constexpr ZelParamSpec kValveParams[] = {
    {7, "MotorMin", kUnitInteger, 0.0, -kChanBig, kChanBig},   {8, "MotorClose", kUnitInteger, 0.0, -kChanBig, kChanBig},
    {9, "MotorMax", kUnitInteger, 0.0, -kChanBig, kChanBig},   {10, "AmpCorrX", kUnitInteger, 0.0, -kChanBig, kChanBig},
    {11, "AmpCorrY", kUnitInteger, 0.0, -kChanBig, kChanBig},  {12, "OffsCorrX", kUnitInteger, 0.0, -kChanBig, kChanBig},
    {13, "OffsCorrY", kUnitInteger, 0.0, -kChanBig, kChanBig}, {14, "PhaseShift", kUnitInteger, 0.0, -kChanBig, kChanBig},
};
// Channel words of parameters 7 to 14.
constexpr unsigned kValveParamWord[] = {48, 50, 49, 52, 53, 54, 55, 56};
// Channel words of signals 9 to 19 (0: worked out otherwise).
constexpr unsigned kValveSignalWord[] = {12, 13, 14, 15, 16, 17, 18, 10, 19, 20, 11};

}  // namespace

// ================================================================ RyvValve

RyvValve::RyvValve(const dstr& name, RyvDev& b, unsigned ch)
    : ZelTrigDevice(name, true, 19, 14), board(b), channel(ch), area(b.GetRyvChannelData(ch)) {
  slotError = Negotiate(17, "ValveError");
  slotShutdown = Negotiate(17, "Shutdown");
  slotLowPress = Negotiate(17, "LowInputPress");
  SetRange(0.0, 100.0);
  SetRunMode(kModePosition);
  SetPeriod(RyvDev::kCheckPeriodMs);
}

RyvValve::~RyvValve() {
  Unlist();
}

const ZelDeviceTables& RyvValve::ClassTables() {
  static const ZelDeviceTables tables{kValveSignals, kValveParams, &ZelTrigDevice::ClassTables()};
  return tables;
}

uint16_t RyvValve::Word(unsigned k) const {
  uint16_t v = 0;
  area.Read16(k, &v);
  return v;
}

const char* RyvValve::SignalName(int sig) const {
  if (sig >= kSigErrorBits && sig < kSigErrorBits + 16) return Names().valve[sig - kSigErrorBits];
  return ZelTrigDevice::SignalName(sig);
}

int RyvValve::SignalUnit(int sig) const {
  if (sig == kSigValue) {
    const uint16_t m = RunMode();
    if (m == kModePressure) return board.PressUnit();
    if (m == kModeFlow) return kUnitNlPerMin;
    return kUnitPercent;
  }
  if (sig >= kSigErrorBits && sig < kSigErrorBits + 16) return kUnitOnOff;
  return ZelTrigDevice::SignalUnit(sig);
}

double RyvValve::Percent(uint16_t position) const {
  const int32_t lo = Signed(kMotorMin);
  const int32_t hi = Signed(kMotorMax);
  const int32_t span = hi == lo ? -1 : hi - lo;
  return (static_cast<int16_t>(position) - lo) * 100.0 / span;
}

bool RyvValve::Read(int sig, double* value) const {
  if (sig == kSigValue) {
    const uint16_t m = RunMode();
    if (m == kModePressure)
      PutValue(value, board.PressFromDsp(Word(kPressSet)));
    else if (m == kModeFlow)
      PutValue(value, RyvDev::FlowFromDsp(Word(kFlowSet)));
    else
      PutValue(value, Percent(Word(kPosSet)));
    return true;
  }
  if (sig == kSigActual) {
    PutValue(value, Percent(Word(kActPos)));
    return true;
  }
  if (sig == kSigMode) {
    PutValue(value, RunMode());
    return true;
  }
  if (sig >= 9 && sig <= 19) {
    const unsigned k = kValveSignalWord[sig - 9];
    PutValue(value, sig == kSigStuckCnt ? static_cast<double>(Word(k)) : static_cast<double>(Signed(k)));
    return true;
  }
  if (sig >= kSigErrorBits && sig < kSigErrorBits + 16) {
    PutValue(value, (Word(kStatus) >> (sig - kSigErrorBits)) & 1u);
    return true;
  }
  return ZelTrigDevice::Read(sig, value);
}

bool RyvValve::Write(int sig, double value, uint32_t time) {
  if (sig == kSigMode) return SetRunMode(static_cast<uint16_t>(value < 0 || value > 65535 ? 65535 : value));
  if (sig == kSigMotorComut) {
    Put(kComut, RyvDev::ToWord16(value));
    return true;
  }
  return ZelTrigDevice::Write(sig, value, time);
}

bool RyvValve::GetParam(int par, double* value) const {
  if (par >= 7 && par <= 14) {
    PutValue(value, Signed(kValveParamWord[par - 7]));
    return board.ServiceOpen();
  }
  return ZelTrigDevice::GetParam(par, value);
}

bool RyvValve::SetParam(int par, double value) {
  if (par >= 7 && par <= 14) {
    // Motor parameters are service parameters: only with the code open.
    if (!board.ServiceOpen()) return false;
    Put(kValveParamWord[par - 7], RyvDev::ToWord16(value));
    return true;
  }
  return ZelTrigDevice::SetParam(par, value);
}

bool RyvValve::SetRunMode(uint16_t mode) {
  if (mode > kModeMax) return false;
  std::lock_guard<Mutex> g(modeMx);
  Put(kPressSet, 0);
  Put(kFlowSet, 0);
  Put(kPosSet, Word(kActPos));
  Put(kMode, mode);
  return true;
}

double RyvValve::RangeTrunc(double value) {
  const uint16_t m = RunMode();
  double lo = MinValue();
  double hi = MaxValue();
  if (m == kModePressure) lo = 0.0, hi = 10.0;
  if (m == kModeFlow) lo = 0.0, hi = 1000.0;
  if (!(value == value)) return 0.0;
  return value < lo ? lo : value > hi ? hi : value;
}

bool RyvValve::TrigWrite(double value, uint32_t time) {
  if (std::isnan(value)) return false;
  const double v = RangeTrunc(value);
  if (v != value) ZelElog::Send(ZelElog::Warning, value > v ? ZelElog::ClipMax : ZelElog::ClipMin, this, kSigValue);
  if (IsEnabled()) TrigSet(v, time);
  return true;
}

void RyvValve::TrigNow(double value) {
  {
    std::lock_guard<Mutex> g(modeMx);
    const uint16_t m = RunMode();
    if (m == kModePressure) {
      Put(kPressSet, board.PressToDsp(value));
    } else if (m == kModeFlow) {
      Put(kFlowSet, RyvDev::FlowToDsp(value));
    } else if (m == 3 || m == kModePosition) {
      const double p = value < 0.0 ? 0.0 : value > 100.0 ? 100.0 : value;
      const int32_t lo = Signed(kMotorMin);
      const int32_t hi = Signed(kMotorMax);
      Put(kPosSet, RyvDev::ToWord16(lo + p * (hi - lo) / 100.0));
    }
  }
  uint16_t logCh = 0;
  uint16_t rtIndex = 1;
  board.Dpr().Read16(ryvdpr::kLogChannel, &logCh);
  board.Dpr().Read16(ryvdpr::kRtIndex, &rtIndex);
  if (logCh == channel && (rtIndex == 0 || rtIndex == ryvdpr::kRtLogWords)) board.StartRtLog();
}

void RyvValve::ShutDown(bool on, int reason) {
  if (reason == RyvDev::kReasonSupply) {
    Notify(on, slotLowPress);
    return;
  }
  if (reason < 0 || reason > 3) return;
  {
    std::lock_guard<Mutex> g(modeMx);
    if (on) {
      const uint16_t m = RunMode();
      if (m != ryvch::kModeShut) savedMode = m;
      Put(kMode, ryvch::kModeShut);
      Put(kPressSet, 0);
      Put(kFlowSet, 0);
      Put(kPosSet, Word(kMotorMin));
    } else {
      Put(kMode, savedMode);
    }
  }
  Notify(on, slotShutdown);
}

void RyvValve::CheckState(int32_t) {
  const uint16_t st = Word(kStatus);
  if (st & kValveStuck) {
    ZelElog::Send(ZelElog::Error, ZelElog::FlagBlocked, this, kSigErrorBits);
    Put(kStatus, static_cast<uint16_t>(st & ~kValveStuck));
  }
}

// ================================================================ RyvPS

namespace {
constexpr ZelSignalSpec kPsSignals[] = {{3, "Value", kUnitByRule, ZelAccess::Read}};
constexpr ZelParamSpec kPsParams[] = {
    {kParMinVal, "MinVal", kUnitByRule, 0.0, 0.0, 0.0, ZelRange::None},
    {kParMaxVal, "MaxVal", kUnitByRule, 0.0, 0.0, 0.0, ZelRange::None},
    {3, "Gain", kUnitRealNumber, 0.0, -kChanBig, kChanBig},
    {4, "Offset", kUnitRealNumber, 0.0, -kChanBig, kChanBig},
};
}  // namespace

RyvPS::RyvPS(const dstr& name, RyvDev& b, unsigned ch, int k)
    : ZelInputDevice(name, true, 6, 4), board(b), channel(ch), kind(k), area(b.GetRyvChannelData(ch)) {
  lastOffset = RyvDev::ReadFix(area, FactorWord() + 2);
  SetPeriod(RyvDev::kCheckPeriodMs);
}

RyvPS::~RyvPS() {
  Unlist();
}

const ZelDeviceTables& RyvPS::ClassTables() {
  static const ZelDeviceTables tables{kPsSignals, kPsParams, &ZelInputDevice::ClassTables()};
  return tables;
}

const char* RyvPS::SignalName(int sig) const {
  if (sig >= 100 && sig < 116) return Names().sensor[sig - 100];
  return ZelInputDevice::SignalName(sig);
}

int RyvPS::SignalUnit(int sig) const {
  if (sig == kSigValue) return IsDifferential() ? board.DiffPressUnit() : board.PressUnit();
  if (sig >= 100 && sig < 116) return kUnitOnOff;
  return ZelInputDevice::SignalUnit(sig);
}

int RyvPS::ParamUnit(int par) const {
  if (par == kParMinVal || par == kParMaxVal) return SignalUnit(kSigValue);
  return ZelInputDevice::ParamUnit(par);
}

uint16_t RyvPS::SensorStatus() const {
  uint16_t raw = 0;
  area.Read16(IsDifferential() ? kDiffAct : kPressAct, &raw);
  return (raw == 0x7FFF || raw == 0x8000) ? 1 : 0;
}

uint32_t RyvPS::Status() const {
  const bool blocked = (board.Status() & 1u) != 0 || (SensorStatus() & 1u) != 0;
  return ZelInputDevice::Status() | (blocked ? 1u : 0u);
}

bool RyvPS::Read(int sig, double* value) const {
  if (sig == kSigValue) {
    uint16_t raw = 0;
    area.Read16(IsDifferential() ? kDiffAct : kPressAct, &raw);
    PutValue(value, IsDifferential() ? board.DiffPressFromDsp(raw) : board.PressFromDsp(raw));
    return true;
  }
  if (sig >= 100 && sig < 116) {
    PutValue(value, (SensorStatus() >> (sig - 100)) & 1u);
    return true;
  }
  return ZelInputDevice::Read(sig, value);
}

bool RyvPS::GetParam(int par, double* value) const {
  switch (par) {
    case kParMinVal: PutValue(value, 0.0); return true;
    case kParMaxVal:
      PutValue(value, IsDifferential() ? board.DiffPressFromMbar(kDiffRangeMbar) : board.PressFromBar(kPressRangeBar));
      return true;
    case 3: PutValue(value, gain.load(std::memory_order_acquire)); return true;
    case 4: PutValue(value, ToBoard(RyvDev::ReadFix(area, FactorWord() + 2))); return true;
    default: return ZelInputDevice::GetParam(par, value);
  }
}

bool RyvPS::SetParam(int par, double value) {
  if (par == 3) {
    gain.store(value, std::memory_order_release);
    RyvDev::WriteFix(area, FactorWord(), FromBoard(value));
    return true;
  }
  if (par == 4) {
    RyvDev::WriteFix(area, FactorWord() + 2, FromBoard(value));
    return true;
  }
  return ZelInputDevice::SetParam(par, value);
}

void RyvPS::CheckState(int32_t) {
  const uint16_t st = SensorStatus();
  board.NotifyPress(static_cast<int>(channel - 1 + (IsDifferential() ? ryvdpr::kChannels : 0)), (st & 1u) != 0);
  const uint16_t rose = static_cast<uint16_t>(st & ~lastStatus);
  lastStatus = st;
  for (int b = 0; b < 16; ++b)
    if (rose & (1u << b)) ZelElog::Send(ZelElog::Error, ZelElog::FlagBlocked, this, 100 + b);
  const double offset = RyvDev::ReadFix(area, FactorWord() + 2);
  if (offset != lastOffset) {
    lastOffset = offset;
    NotifyParamChange(4, ToBoard(offset));
  }
}

// ================================================================ RyvFS

namespace {
constexpr ZelSignalSpec kFsSignals[] = {
    {3, "Value", kUnitNlPerMin, ZelAccess::Read},
    {4, "Mean", kUnitNlPerMin, ZelAccess::ReadWrite},
    {5, "Accu", kNoUnit, ZelAccess::ReadWrite},
};
constexpr ZelParamSpec kFsParams[] = {
    {kParMinVal, "MinVal", kUnitNlPerMin, 0.0, 0.0, 0.0, ZelRange::None},
    {kParMaxVal, "MaxVal", kUnitNlPerMin, 0.0, 0.0, 0.0, ZelRange::None},
    {3, "ScaleFac", kUnitRealNumber, 800.0, 0.0, 1200.0},
};
}  // namespace

RyvFS::RyvFS(const dstr& name, RyvDev& b, unsigned ch, ZelDevice* p, ZelDevice* d)
    : ZelInputDevice(name, true, 6, 3), area(b.GetRyvChannelData(ch)), press(p), delta(d) {
  EnableMonitor(true);
}

RyvFS::~RyvFS() {
}

const ZelDeviceTables& RyvFS::ClassTables() {
  static const ZelDeviceTables tables{kFsSignals, kFsParams, &ZelInputDevice::ClassTables()};
  return tables;
}

bool RyvFS::Read(int sig, double* value) const {
  if (sig == kSigValue) {
    uint16_t raw = 0;
    area.Read16(kFlowAct, &raw);
    PutValue(value, RyvDev::FlowFromDsp(raw));
    return true;
  }
  if (sig == 4 || sig == 5) {
    std::lock_guard<Mutex> g(mx);
    if (sig == 4)
      PutValue(value, count == 0 ? 0.0 : sum / count);
    else
      PutValue(value, sum * MonitorRate() / 60.0 / 1000.0);
    return true;
  }
  return ZelInputDevice::Read(sig, value);
}

bool RyvFS::Write(int sig, double value, uint32_t time) {
  if (sig == 4 || sig == 5) {
    std::lock_guard<Mutex> g(mx);
    sum = 0.0;
    count = 0;
    return true;
  }
  return ZelInputDevice::Write(sig, value, time);
}

void RyvFS::MonitorState() {
  double flow = 0.0;
  Read(kSigValue, &flow);
  std::lock_guard<Mutex> g(mx);
  sum += flow;
  ++count;
}

bool RyvFS::GetParam(int par, double* value) const {
  switch (par) {
    case kParMinVal: PutValue(value, 0.0); return true;
    case kParMaxVal: PutValue(value, RyvDev::ReadFix(area, kScaleFac) * kMaxPerScale); return true;
    case 3: PutValue(value, RyvDev::ReadFix(area, kScaleFac)); return true;
    default: return ZelInputDevice::GetParam(par, value);
  }
}

bool RyvFS::SetParam(int par, double value) {
  if (par == 3) {
    if (!(value >= 0.0 && value <= 1200.0)) return false;
    RyvDev::WriteFix(area, kScaleFac, value);
    return true;
  }
  return ZelInputDevice::SetParam(par, value);
}

ZelDevice* RyvFS::GetConnection(int conn, const char** name, int* peerConn) {
  if (conn == 2 || conn == 3) {
    if (name != nullptr) *name = conn == 2 ? "Press" : "Delta";
    if (peerConn != nullptr) *peerConn = kSigValue;
    return conn == 2 ? press : delta;
  }
  return ZelInputDevice::GetConnection(conn, name, peerConn);
}

// ================================================================ RyvReg

namespace {
constexpr ZelSignalSpec kRegSignals[] = {
    {3, "SetPoint", kUnitByRule, ZelAccess::ReadWrite},
    {7, "Actual", kUnitByRule, ZelAccess::Read},
};
constexpr ZelParamSpec kRegParams[] = {
    {kParMaxVal, "MaxVal", kUnitByRule, 0.0, 0.0, 0.0, ZelRange::None},
    {RyvReg::kParKp, "Kp", kUnitRealNumber, 0.0, -kChanBig, kChanBig},
    {RyvReg::kParTi, "Ti", kUnitRealNumber, 0.0, -kChanBig, kChanBig},
    {RyvReg::kParTd, "Td", kUnitRealNumber, 0.0, -kChanBig, kChanBig},
    {RyvReg::kParDerrLim, "DerrLim", kUnitInteger, 0.0, -32768.0, 32767.0},
};

bool ActualIsFlow(ZelDevice* actual) { return actual != nullptr && actual->SignalUnit(kSigValue) == kUnitNlPerMin; }
}  // namespace

void RyvReg::WriteSingle(const FpgaArea& area, unsigned k, double v) {
  const float f = static_cast<float>(v);
  uint32_t bits = 0;
  std::memcpy(&bits, &f, sizeof bits);
  area.Write16(k, static_cast<uint16_t>(bits & 0xFFFFu));
  area.Write16(k + 1, static_cast<uint16_t>(bits >> 16));
}

double RyvReg::ReadSingle(const FpgaArea& area, unsigned k) {
  uint16_t lo = 0;
  uint16_t hi = 0;
  area.Read16(k, &lo);
  area.Read16(k + 1, &hi);
  const uint32_t bits = static_cast<uint32_t>(lo) | (static_cast<uint32_t>(hi) << 16);
  float f = 0.0f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

RyvReg::RyvReg(const dstr& name, RyvDev& b, unsigned ch, RyvValve* v, ZelDevice* a)
    : ZelInOutDevice(name, true, 7, 10),
      board(b),
      area(b.GetRyvChannelData(ch)),
      valve(v),
      actual(a),
      flow(ActualIsFlow(a)) {
  double max = 100.0;
  if (actual != nullptr && actual->GetParam(kParMaxVal, &max)) {
    if (!flow && actual->SignalUnit(kSigValue) == kUnitPsi) max *= RyvDev::kBarPerPsi;
  } else {
    max = 100.0;
  }
  maxBar.store(max, std::memory_order_release);
  SetRange(0.0, flow ? max : board.PressFromBar(max));
  WriteSingle(area, FactorWord(), flow ? 0.07 : 0.24);
  WriteSingle(area, FactorWord() + 2, flow ? 0.02 : 0.04);
  WriteSingle(area, FactorWord() + 4, 0.0);
  area.Write16(kDerrLim, 0);
  Connect(true);
}

RyvReg::~RyvReg() {
}

const ZelDeviceTables& RyvReg::ClassTables() {
  static const ZelDeviceTables tables{kRegSignals, kRegParams, &ZelInOutDevice::ClassTables()};
  return tables;
}

int RyvReg::SignalUnit(int sig) const {
  if (sig == kSigValue || sig == 7) return flow ? kUnitNlPerMin : board.PressUnit();
  return ZelInOutDevice::SignalUnit(sig);
}

void RyvReg::Connect(bool on) {
  connected.store(on, std::memory_order_release);
  if (valve != nullptr) valve->SetRunMode(on ? (flow ? kModeFlow : kModePressure) : kModePosition);
}

bool RyvReg::Read(int sig, double* value) const {
  if (sig == kSigConnect) {
    PutValue(value, Connected() ? 1.0 : 0.0);
    return true;
  }
  if (sig == kSigValue) {
    double v = 0.0;
    if (Connected() && valve != nullptr && !valve->Read(kSigValue, &v)) return false;
    PutValue(value, v);
    return true;
  }
  if (sig == 7) return ReadInput(actual, kSigValue, value);
  return ZelInOutDevice::Read(sig, value);
}

bool RyvReg::Write(int sig, double value, uint32_t time) {
  if (sig == kSigConnect) {
    Connect(value != 0.0);
    return true;
  }
  return ZelInOutDevice::Write(sig, value, time);
}

bool RyvReg::GetParam(int par, double* value) const {
  switch (par) {
    case kParMaxVal: {
      const double bar = maxBar.load(std::memory_order_acquire);
      PutValue(value, flow ? bar : board.PressFromBar(bar));
      return true;
    }
    case 3:
    case 4:
    case 5: return valve != nullptr && valve->GetParam(par, value);
    case kParKp:
    case kParTi:
    case kParTd: PutValue(value, ReadSingle(area, FactorWord() + 2 * static_cast<unsigned>(par - kParKp))); return true;
    case kParDerrLim: PutValue(value, static_cast<int16_t>([&] {
                        uint16_t w = 0;
                        area.Read16(kDerrLim, &w);
                        return w;
                      }()));
      return true;
    default: return ZelInOutDevice::GetParam(par, value);
  }
}

bool RyvReg::SetParam(int par, double value) {
  switch (par) {
    case kParMaxVal: maxBar.store(flow ? value : board.PressToBar(value), std::memory_order_release); return true;
    case 3:
    case 4:
    case 5: return valve != nullptr && valve->SetParam(par, value);
    case kParKp:
    case kParTi:
    case kParTd: WriteSingle(area, FactorWord() + 2 * static_cast<unsigned>(par - kParKp), value); return true;
    case kParDerrLim:
      if (!(value >= -32768.0 && value <= 32767.0)) return false;
      area.Write16(kDerrLim, RyvDev::ToWord16(value));
      return true;
    default: return ZelInOutDevice::SetParam(par, value);
  }
}

ZelDevice* RyvReg::GetConnection(int conn, const char** name, int* peerConn) {
  if (conn == 2 || conn == 3) {
    if (name != nullptr) *name = conn == 2 ? "Valve" : "Actual";
    if (peerConn != nullptr) *peerConn = kSigValue;
    return conn == 2 ? static_cast<ZelDevice*>(valve) : actual;
  }
  return ZelInOutDevice::GetConnection(conn, name, peerConn);
}

void RyvReg::DirectWrite(double value) {
  if (valve != nullptr) valve->DirectWrite(value);
}

void RyvReg::TrigSet(double value, uint32_t time) {
  if (valve != nullptr) valve->TrigWrite(value, time);
}

// ================================================================ creation

RyvValve* RyvDev::CreateRyvValve(const dstr& name, unsigned n) {
  if (n < 1 || n > ryvdpr::kChannels) return nullptr;
  return ZelDevice::Make<RyvValve>(name, *this, n);
}

RyvPS* RyvDev::CreateRyvPS(const dstr& name, unsigned n, int kind) {
  if (n < 1 || n > ryvdpr::kChannels || (kind != 0 && kind != 1)) return nullptr;
  return ZelDevice::Make<RyvPS>(name, *this, n, kind);
}

RyvFS* RyvDev::CreateRyvFS(const dstr& name, unsigned n, ZelDevice* press, ZelDevice* delta) {
  if (n < 1 || n > ryvdpr::kChannels || press == nullptr || delta == nullptr) return nullptr;
  return ZelDevice::Make<RyvFS>(name, *this, n, press, delta);
}

RyvReg* RyvDev::CreateRyvReg(const dstr& name, unsigned n, ZelDevice* valve, ZelDevice* actual) {
  auto* v = dynamic_cast<RyvValve*>(valve);
  if (n < 1 || n > ryvdpr::kChannels || v == nullptr || actual == nullptr) return nullptr;
  return ZelDevice::Make<RyvReg>(name, *this, n, v, actual);
}
