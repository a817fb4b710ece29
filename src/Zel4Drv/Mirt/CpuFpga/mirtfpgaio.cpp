// The CPU-board FPGA's pin devices and their manager.
#include "Zel4Drv/Mirt/CpuFpga/mirtfpgaio.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>

#include "Zel4/Dev/zeldomain.h"
#include "Zel4Drv/Bsp/bsp.h"
#include "Zel4Drv/Bsp/mirtwin.h"
#include "Zel4Drv/Mirt/CpuFpga/fpgaencstep.h"
#include "lib/core/lang/str_buf.h"

namespace {


// Seconds active, in tenths, from a sum of monitor passes.
double AccuSeconds(unsigned int sum) {
  // Passes times period in ms, cut to tenths of a second. A 20 ms period and a sum of 1234 give
  // 24680 / 100 = 246, which is 24.6 s. The 64-bit product keeps large sums from overflowing.
  return static_cast<double>(int64_t{DigMonitorPeriodMs()} * sum / 100) / 10.0;
}

// Signals 4 and 5 of a pin device from its log of monitor passes (the
// member Log): share of passes active in percent, and time active; a write
// of either clears the log.
template <auto Log>
struct PinLogIo {
  using D = typename zelrow::MemberOf<decltype(Log)>::Class;
  // The log's mean share of active passes, scaled from 0..1 to percent.
  static bool Mean(const ZelDevice& d, double* v) {
    ZelDevice::PutValue(v, (zelrow::As<D>(d).*Log).RealMean() * 100.0);
    return true;
  }
  static bool Accu(const ZelDevice& d, double* v) {
    ZelDevice::PutValue(v, AccuSeconds((zelrow::As<D>(d).*Log).Sum()));
    return true;
  }
  // The written value and time are ignored, so any write clears the log.
  static bool Clear(ZelDevice& d, double, uint32_t) {
    (zelrow::As<D>(d).*Log).Clear();
    return true;
  }
  // Both signals share Clear, so writing either one resets the mean and the accumulated time
  // together.
  static constexpr ZelSignalIo kMean{&Mean, &Clear};
  static constexpr ZelSignalIo kAccu{&Accu, &Clear};
};

}  // namespace

uint32_t mirtio::OutBlock() { return BspFpgaIdFlag() ? kOutBlockFpgaId : kOutBlockGpioId; }

// ---------------------------------------------------------------- MirtFpgaDigin

MirtFpgaDigin::MirtFpgaDigin(const dstr& name, zelplat::RegWindow* w, unsigned p, bool inv)
    : ZelInputDevice(name, true, 6, 3), win(w), pin(p), invert(inv) {
  if (win) win->Write32(mirtio::PinWord(pin), 0);   // edges off
  // Monitor passes call MonitorState, which fills log and feeds the mirror.
  EnableMonitor(true);
  // Registers in the interrupt task's pin table so that edges of this pin reach Edge. Detach
  // removes only this device, so a newer device on the same pin stays.
  MirtFpgaInt::Attach(pin, this);
}

MirtFpgaDigin::~MirtFpgaDigin() {
  MirtFpgaInt::Detach(pin, this);
}

const ZelDeviceTables& MirtFpgaDigin::ClassTables() {
  using D = MirtFpgaDigin;
  static constexpr ZelSignalSpec signals[] = {
      {kSigValue, "Value", kUnitOnOff, ZelAccess::Read, {ZelCall<&D::Active>::Get}},
      {kSigMean, "Mean", kUnitPercent, ZelAccess::ReadCommand, PinLogIo<&D::log>::kMean},
      {kSigAccu, "Accu", Accumulated(kUnitOnOff), ZelAccess::ReadCommand, PinLogIo<&D::log>::kAccu},
  };
  // The range of an on/off input; "EdgeEnable" switches the pin's edge
  // interrupts (false when the pin's word does not take it).
  static constexpr ZelParamSpec params[] = {
      {kParMinVal, "MinVal", kUnitOfValue, 0.0, 0.0, 0.0, ZelRange::None, ZelAccess::Read,
       {ZelGetBy<D, [](const D&) { return 0.0; }>}},
      {kParMaxVal, "MaxVal", kUnitOfValue, 0.0, 0.0, 0.0, ZelRange::None, ZelAccess::Read,
       {ZelGetBy<D, [](const D&) { return 1.0; }>}},
      {kParEdgeEnable, "EdgeEnable", kUnitBoolean, 0.0, 0.0, 1.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       {ZelField<&D::edgeEnable>::Get, ZelSetBy<D, [](D& d, double v) {
          // Any value other than 0 switches edges on.
          const bool on = v != 0.0;
          // A switch the pin's word did not take changes nothing.
          if (d.win == nullptr || !d.win->Write32(mirtio::PinWord(d.pin), on ? mirtio::kCfgEdges : 0u)) return false;
          // Stored only after the pin word took the write, so edgeEnable follows what the hardware
          // last accepted.
          d.edgeEnable.store(on);
          return true;
        }>}},
  };
  static const ZelDeviceTables tables{signals, params, &ZelInputDevice::ClassTables()};
  return tables;
}

// The level bit is flipped by invert. A failed read answers false whatever invert is.
bool MirtFpgaDigin::Active() const {
  uint32_t w = 0;
  if (win == nullptr || !win->Read32(mirtio::PinWord(pin), &w)) return false;
  return ((w & mirtio::kLevelBit) != 0) != invert;
}

// Only connection 1 is kept here. A null device or peer signal 0 sends edges to the dummy device.
bool MirtFpgaDigin::SetConnection(int conn, ZelDevice* dev, int peerConn) {
  if (conn != 1) return ZelInputDevice::SetConnection(conn, dev, peerConn);
  target.Set(dev, peerConn);
  return true;
}

void MirtFpgaDigin::MonitorState() {
  const bool active = Active();
  log.Add(active ? 1u : 0u);
  if (ZelDevice* m = Mirror()) m->DirectWrite(active ? 1.0 : 0.0);
}

// kind is the status bit's parity from the interrupt task, 0 or 1, and is written as the target
// signal's value.
void MirtFpgaDigin::Edge(unsigned kind, uint32_t timeMs) { target.Deliver(kind, timeMs); }

// ---------------------------------------------------------------- MirtFpgaDigout

MirtFpgaDigout::MirtFpgaDigout(const dstr& name, zelplat::RegWindow* w, uint32_t outBlock, unsigned pin)
    : ZelTrigDevice(name, true, 7, 6),
      win(w),
      levelWord(outBlock + 2),
      bit(static_cast<uint16_t>(1u << pin)) {
  // The level starts cleared before the pin's bit is set in the block's words at +4 and +6.
  if (win) {
    win->ClearBits16(levelWord, bit);
    win->SetBits16(outBlock + 4, bit);
    win->SetBits16(outBlock + 6, bit);
  }
  EnableMonitor(true);
}

MirtFpgaDigout::~MirtFpgaDigout() {
}

// Writes of signal 3 go through the output's write path.
const ZelDeviceTables& MirtFpgaDigout::ClassTables() {
  using D = MirtFpgaDigout;
  static constexpr ZelSignalSpec signals[] = {
      {kSigValue, "SetPoint", kUnitOnOff, ZelAccess::ReadWrite, {ZelCall<&D::Level>::Get}},
      {kSigMean, "Mean", kUnitPercent, ZelAccess::ReadCommand, PinLogIo<&D::log>::kMean},
      {kSigAccu, "Accu", Accumulated(kUnitOnOff), ZelAccess::ReadCommand, PinLogIo<&D::log>::kAccu},
  };
  static const ZelDeviceTables tables{signals, {}, &ZelTrigDevice::ClassTables()};
  return tables;
}

bool MirtFpgaDigout::Level() const {
  uint16_t w = 0;
  // A failed read or no window reads as off.
  return win != nullptr && win->Read16(levelWord, &w) && (w & bit) != 0;
}

// 0 and NaN give 0, and any other value, such as -3 or 0.2, gives 1. TrigNow applies the same rule
// to the pin.
double MirtFpgaDigout::RangeTrunc(double value) { return value == 0.0 || std::isnan(value) ? 0.0 : 1.0; }

void MirtFpgaDigout::MonitorState() { log.Add(Level() ? 1u : 0u); }

void MirtFpgaDigout::TrigNow(double value) {
  if (win == nullptr) return;
  if (value == 0.0 || std::isnan(value))
    win->ClearBits16(levelWord, bit);
  else
    win->SetBits16(levelWord, bit);
}

// ---------------------------------------------------------------- MirtFpgaEncoder

namespace {
// Limits of the encoder's parameters 1 and 2.
constexpr double kTwoPhaseLower = -250000.0;
constexpr double kTwoPhaseUpper = 250000.0;
constexpr double kOnePhaseUpper = 500000.0;
// The outer bound of the parameter ranges that DefParam reports.
constexpr double kLimitSpan = 2147483647.0;

// Speed x 1024 of delta counts in dt ticks: 31968750 ticks per second.
constexpr int64_t kSpeedNumerator = mirtio::kTicksPerSecond * MirtFpgaEncoder::kSpeedScale;   // 32736000000
}  // namespace

// factor 4 for two-phase encoders divides counts in Accu and speed. emptyCycles starts beyond any
// limit, so the first refresh with counts gives no speed, and the second one does.
MirtFpgaEncoder::MirtFpgaEncoder(const dstr& name, zelplat::RegWindow* w, unsigned p, bool twoPhase)
    : ZelHwInputDevice(name, true, 6, 2),
      win(w),
      pin(p),
      factor(twoPhase ? 4 : 1),
      emptyCycles(std::numeric_limits<int32_t>::max()),
      lower(twoPhase ? kTwoPhaseLower : 0.0),
      upper(twoPhase ? kTwoPhaseUpper : kOnePhaseUpper) {
  // The current count and stamp become the baseline, so counts from before construction never
  // reach running.
  if (win) {
    win->Write32(mirtio::PinWord(pin), twoPhase ? mirtio::kCfgTwoPhase : mirtio::kCfgOnePhase);
    uint16_t c = 0;
    uint32_t s = 0;
    win->Read16(mirtio::PinCount(pin), &c);
    win->Read32(mirtio::PinStamp(pin), &s);
    lastCount.store(c);
    lastStamp.store(s);
  }
  EnableRefresh(true);
}

MirtFpgaEncoder::~MirtFpgaEncoder() {}

// Writing 4 or 5 with v moves the offset so that 5 reads v (4 is not read).
// "MinVal" takes a value <= 0 on a two-phase encoder only, "MaxVal" a value
// > 0; either answers whether it holds the value afterwards.
const ZelDeviceTables& MirtFpgaEncoder::ClassTables() {
  using E = MirtFpgaEncoder;
  // Sets the offset so that Accu reads v at once. With count 1000, factor 4 and v = 10, the offset
  // is 240, and 250 - 240 = 10.
  static constexpr ZelWriteFn kMoveOffset = ZelWriteBy<E, [](E& e, double v) {
    e.offset.store(static_cast<double>(e.CountNow()) / e.factor - v);
  }>;
  static constexpr ZelSignalSpec signals[] = {
      {kSigValue, "Value", kUnitHertz, ZelAccess::Read,
       {ZelGetBy<E, [](const E& e) { return e.InputFilter().RealValue(true); }>}},
      {4, "Mean", kNoUnit, ZelAccess::Command, {nullptr, kMoveOffset}},
      {kSigPosition, "Accu", Accumulated(kUnitHertz), ZelAccess::ReadWrite,
       {ZelGetBy<E, [](const E& e) { return static_cast<double>(e.CountNow()) / e.factor - e.offset.load(); }>,
        kMoveOffset}},
      {kSigRaw, "RawVal", kUnitHertz, ZelAccess::Read,
       {ZelGetBy<E, [](const E& e) { return e.InputFilter().RealValue(false); }>}},
  };
  static constexpr ZelParamSpec params[] = {
      {kParMinVal, "MinVal", kUnitOfValue, 0.0, 0.0, 0.0, ZelRange::ByRule, ZelAccess::ReadWrite,
       {ZelField<&E::lower>::Get, ZelSetBy<E, [](E& e, double v) {
          // Only a two-phase encoder takes a value <= 0. The answer is whether lower now equals v,
          // so a refused value is true only if it was already held.
          if (e.factor == 4 && v <= 0.0) e.lower.store(v);
          return e.lower.load() == v;
        }>}},
      {kParMaxVal, "MaxVal", kUnitOfValue, 0.0, 0.0, 0.0, ZelRange::ByRule, ZelAccess::ReadWrite,
       {ZelField<&E::upper>::Get, ZelSetBy<E, [](E& e, double v) {
          if (0.0 < v) e.upper.store(v);
          return e.upper.load() == v;
        }>}},
  };
  static const ZelDeviceTables tables{signals, params, &ZelHwInputDevice::ClassTables()};
  return tables;
}

// At least 1 ms, so StandLimit and Refresh's bound never divide by zero.
int32_t MirtFpgaEncoder::RefreshMs() {
  const int32_t r = RefreshRate();
  return r < 1 ? 1 : r;
}

// Refresh cycles in one second: 10 ms gives 100 and 3 ms gives 333.
int32_t MirtFpgaEncoder::StandLimit() { return 1000 / RefreshMs(); }

int64_t MirtFpgaEncoder::CountNow() const {
  const int64_t run = running.load(std::memory_order_acquire);
  // Away from the monitor thread, the total from the last refresh is all there is.
  if (!ZelDevice::IsMonitorThread() || win == nullptr) return run;
  uint16_t c = 0;
  if (!win->Read16(mirtio::PinCount(pin), &c)) return run;
  // The 16-bit difference wraps: count 5 after 65530 gives 11.
  const int64_t pending = static_cast<int16_t>(static_cast<uint16_t>(c - lastCount.load()));
  int64_t now = run + pending;
  const int64_t speed = rawSpeed.load();
  // Extrapolates only while the encoder is not standing and speed and pending counts are both
  // positive or both not positive.
  if (emptyCycles.load() < StandLimit() && (speed > 0) == (pending > 0)) {
    uint32_t t = 0, stamp = 0;
    if (win->Read32(mirtio::kTimeCounter, &t) && win->Read32(mirtio::PinStamp(pin), &stamp)) {
      // A stamp ahead of the counter (read between the two) means no time.
      const int32_t since = static_cast<int32_t>(t - stamp);
      // A product beyond 64 bits (no real encoder moves that fast) adds
      // nothing.
      int64_t moved = 0;
      // Ticks times counts per second x 1024, divided by ticks per second and 1024, gives counts:
      // 31968750 ticks at raw 10240 add 10.
      if (since > 0 && !__builtin_mul_overflow(int64_t{since}, speed, &moved))
        now += moved / mirtio::kTicksPerSecond / kSpeedScale;
    }
  }
  return now;
}

void MirtFpgaEncoder::RefreshInput() {
  if (win == nullptr) return;
  uint16_t c = 0;
  uint32_t stamp = 0;
  // If either read fails, the cycle is skipped and the baseline kept, so the next delta covers
  // both cycles.
  if (!win->Read16(mirtio::PinCount(pin), &c) || !win->Read32(mirtio::PinStamp(pin), &stamp)) return;
  const int32_t r = RefreshMs();
  const int32_t limit = 1000 / r;
  const int16_t delta = static_cast<int16_t>(static_cast<uint16_t>(c - lastCount.load()));
  // The stamp difference is unsigned and so survives wrap-around. Scaling it by factor divides the
  // speed: 4 counts in 31968750 ticks on a two-phase encoder give raw 1024, one per second.
  const int64_t dt = int64_t{static_cast<uint32_t>(stamp - lastStamp.load())} * factor;
  const fpgaenc::Speed step =
      fpgaenc::Refresh({rawSpeed.load(), emptyCycles.load()}, delta, dt, limit, r, kSpeedNumerator);
  const int64_t speed = step.raw;
  const int32_t empty = step.emptyCycles;
  lastCount.store(c);
  lastStamp.store(stamp);
  // running holds raw counts. Readers divide by factor.
  running.fetch_add(delta);
  emptyCycles.store(empty);
  rawSpeed.store(speed, std::memory_order_release);
  // Raw speed / 1024 is counts per second for the filter and the mirror.
  const double perSecond = static_cast<double>(speed) / kSpeedScale;
  InputFilter().SampleReal(perSecond);
  if (ZelDevice* m = Mirror()) m->DirectWrite(perSecond);
}

bool MirtFpgaEncoder::DefParam(int par, double* def, double* min, double* max) const {
  switch (par) {
    case kParMinVal:
      // Two-phase MinVal defaults to -250000 within -2147483647..0, and one-phase is fixed at 0.
      // MaxVal defaults to 250000 or 500000 within 0..2147483647.
      return factor == 4 ? PutParamDef(def, min, max, kTwoPhaseLower, -kLimitSpan, 0.0)
                         : PutParamDef(def, min, max, 0.0, 0.0, 0.0);
    case kParMaxVal:
      return PutParamDef(def, min, max, factor == 4 ? kTwoPhaseUpper : kOnePhaseUpper, 0.0, kLimitSpan);
    default: return ZelHwInputDevice::DefParam(par, def, min, max);
  }
}

// ---------------------------------------------------------------- MirtEncManager

MirtEncManager::MirtEncManager(WORD inputPins, WORD inputInversion, WORD outputPins, int)
    : ZelFxDevManager(nullptr),
      win(MirtFpgaInterface::Instance().GetMirtFpgaMemMap()),
      outBlock(mirtio::OutBlock()),
      inputs(inputPins),
      inversion(inputInversion),
      outputs(outputPins),
      used(static_cast<WORD>(~(inputPins | outputPins))) {
  // The four words of the output block start at 0. used already holds every pin outside both
  // masks, so only configured pins can be taken.
  if (win)
    for (uint32_t w = 0; w < 4; ++w) win->Write16(outBlock + 2 * w, 0);
  // Started before any input exists, so Attach has a table to fill. A running task is left as it
  // is.
  MirtFpgaInt::Start();
  CtorFinalize("MirtFpgaEncoder", false);
}

MirtEncManager::~MirtEncManager() {
  // Devices are taken out under mx and destroyed outside it.
  ListRemove(this);
  std::vector<ZelDevice*> made;
  {
    std::lock_guard<Mutex> g(mx);
    made.swap(devices);
  }
  for (ZelDevice* d : made) ZelDevice::Destroy(d);
}

WORD MirtEncManager::UsedPins() const {
  std::lock_guard<Mutex> g(mx);
  return used;
}

// n counts from 1. With pairs, a pair counts when either of its pins is set: mask 0b1010 gives pin
// 3 for n = 2 singly, and pin 2 for n = 2 in pairs.
int MirtEncManager::NthPin(WORD mask, unsigned n, bool pairs) {
  if (n == 0) return -1;
  const unsigned step = pairs ? 2 : 1;
  const unsigned fieldMask = pairs ? 3u : 1u;
  unsigned seen = 0;
  for (unsigned p = 0; p < mirtio::kPins; p += step)
    if (((mask >> p) & fieldMask) != 0 && ++seen == n) return static_cast<int>(p);
  return -1;
}

ZelDevice* MirtEncManager::AllocateDevice(Kind kind, unsigned n) {
  const bool pair = kind == kTwoPhaseEnc;
  // Encoders use input pins, and only digital outputs use the output mask.
  const int p = NthPin(kind == kIntDigout ? outputs : inputs, n, pair);
  if (p < 0) return nullptr;
  const unsigned pin = static_cast<unsigned>(p);
  char name[32];
  switch (kind) {
    case kIntDigin: snprintf(name, sizeof name, "IntDigin%u", n); break;
    // Encoder names come from the pin, not from n: inputs 0b1100 and n = 1 give pin 2, named
    // "OnePhaseEnc3".
    case kOnePhaseEnc: snprintf(name, sizeof name, "OnePhaseEnc%u", pin + 1); break;
    case kTwoPhaseEnc: snprintf(name, sizeof name, "TwoPhaseEnc%u", pin / 2 + 1); break;
    case kIntDigout: snprintf(name, sizeof name, "IntDigout%u", n); break;
    default: return nullptr;
  }
  std::lock_guard<Mutex> g(mx);
  // Looked up under mx, so two threads cannot both make the same name.
  if (ZelDevice* d = ZelDevice::FindExisting(name)) return d;
  const WORD pins = static_cast<WORD>((pair ? 3u : 1u) << pin);
  // A pin held by any other device blocks this one: TwoPhaseEnc1 on pins 0 and 1 keeps IntDigin
  // off pin 0.
  if ((used & pins) != 0) return nullptr;
  ZelDevice* d = nullptr;
  switch (kind) {
    case kIntDigin: d = ZelDevice::Make<MirtFpgaDigin>(dstr(name), win, pin, ((inversion >> pin) & 1u) != 0); break;
    case kOnePhaseEnc: d = ZelDevice::Make<MirtFpgaEncoder>(dstr(name), win, pin, false); break;
    case kTwoPhaseEnc: d = ZelDevice::Make<MirtFpgaEncoder>(dstr(name), win, pin, true); break;
    case kIntDigout: d = ZelDevice::Make<MirtFpgaDigout>(dstr(name), win, outBlock, pin); break;
  }
  if (d == nullptr) return nullptr;
  // A device that is not registered is destroyed and leaves used and devices untouched.
  if (!d->IsRegistered()) {
    ZelDevice::Destroy(d);
    return nullptr;
  }
  // Only registered devices mark their pins and are destroyed by the destructor.
  used = static_cast<WORD>(used | pins);
  devices.push_back(d);
  return d;
}

ZelDevice* MirtEncManager::Create(const dstr& name) {
  static constexpr struct {
    const char* word;
    Kind kind;
  } kKeys[] = {
      {"IntDigin", kIntDigin},
      {"OnePhaseEnc", kOnePhaseEnc},
      {"TwoPhaseEnc", kTwoPhaseEnc},
      {"IntDigout", kIntDigout},
  };
  // Each key is tried from the start of the copy, and the number after the matched word becomes n
  // for AllocateDevice.
  str_buf<64> copy(name);
  for (const auto& k : kKeys) {
    const char* p = copy.c_str();
    unsigned n = 0;
    if (CutMask(p, k.word) == 1 && CutLong(p, n) == 2) return AllocateDevice(k.kind, n);
  }
  return nullptr;
}
