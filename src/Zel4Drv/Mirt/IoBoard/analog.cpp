// Analog channels of the Gwin, Losk04 and Tirv02 boards and their managers.
#include "Zel4Drv/Mirt/IoBoard/analog.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "Zel4/Dev/zeldomain.h"
#include "Zel4/Dev/zelelog.h"
#include "Zel4Drv/Mirt/IoBoard/iofpga.h"
#include "lib/core/lang/str_buf.h"

namespace {

// Full scales in volts, milliamps and volts; kAnRawMax is the largest positive signed 16-bit input
// word, so an input of 32767 reads as the full 10.24 V.
constexpr double kAnVoltScale = 10.0;      // full scale of a voltage output
constexpr double kAnCurrentScale = 20.0;   // full scale of a current output
constexpr double kAnInputScale = 10.24;    // full scale of a voltage input
constexpr double kAnRawMax = 32767.0;

// The input word as a signed 16-bit number.
int32_t AnSigned(WORD w) { return static_cast<int16_t>(w); }

// The raw value of an output, value x rawFull / scale truncated toward
// zero, for a word field that holds lo..hi. A raw value outside the field
// is limited to it, and a value that is not a number gives raw 0; both are
// reported as a clip warning on signal 3 of the device. *applied receives
// the value that the returned raw value stands for.
int32_t AnRawForWord(const ZelDevice* dev, double value, double rawFull, double scale, int32_t lo, int32_t hi,
                     double* applied) {
  // Worked example for Gwin at 12 V (scale 10, rawFull 16383): r = trunc(19659.6) = 19659 > 16383,
  // so raw becomes 16383, a ClipMax warning is sent and applied = 16383 x 10 / 16383 = 10 V.
  int32_t raw;
  if (std::isnan(value)) {
    // A value that is not a number maps to raw 0, or to the nearer field limit when 0 lies outside
    // lo..hi; both callers' fields contain 0.
    raw = std::clamp(0, lo, hi);
    ZelElog::Send(ZelElog::Warning, ZelElog::ClipMin, dev, kSigValue);
  } else {
    // Truncation is toward zero, so a small negative value such as -0.0004 V on Losk04 gives raw
    // 0, not -1.
    const double r = std::trunc(value * rawFull / scale);
    // In range, the requested value itself is reported as applied, not the truncated raw converted
    // back.
    if (r >= lo && r <= hi) {
      *applied = value;
      return static_cast<int32_t>(r);
    }
    raw = r < lo ? lo : hi;
    ZelElog::Send(ZelElog::Warning, r < lo ? ZelElog::ClipMin : ZelElog::ClipMax, dev, kSigValue);
  }
  *applied = raw * scale / rawFull;
  return raw;
}

}  // namespace

// ---------------------------------------------------------------- Gwin

GwinAnin::GwinAnin(const dstr& name, const RegWord& word)
    : ZelAnin(name, 6, ZelAnin::kParCurrent), port(word, 0) {
  // Refresh is switched on so the framework calls RefreshInput periodically.
  EnableRefresh(true);
}

GwinAnin::~GwinAnin() {}

void GwinAnin::RefreshInput() {
  // Negative readings are treated as 0; e.g. raw 16384 gives 16384 x 10.24 / 32767, about 5.12 V.
  const int32_t raw = std::max<int32_t>(0, AnSigned(port.GetAt(0, 16)));
  const double v = raw * kAnInputScale / kAnRawMax;
  InputFilter().SampleReal(v);
  // The filter gets the sample and Partner() gets the same unfiltered value directly.
  Partner()->DirectWrite(v);
}

namespace {
constexpr double kGwinRawFull = 16383.0;   // 14 bits, bits 1-14 of the word
}

GwinAnout::GwinAnout(const dstr& name, const RegWord& word)
    : ZelAnout(name), port(HwDoPort::FindOrCreate(word)) {
}

GwinAnout::~GwinAnout() {
}

void GwinAnout::TrigNow(double value) {
  // Scale is 10 in volts and 20 in milliamps; e.g. 10 mA gives trunc(10 x 16383 / 20) = 8191.
  const double scale = kAnVoltScale * (Unit() == kUnitMilliamp ? 2.0 : 1.0);
  double applied = 0.0;
  // The 14-bit raw value goes into bits 1-14 of the shared output word; other bits of the word are
  // left to SetAt.
  port->SetAt(1, 14, static_cast<WORD>(AnRawForWord(this, value, kGwinRawFull, scale, 0, 16383, &applied)));
  SetOutputValue(applied);
}

// ---------------------------------------------------------------- Losk04

Losk04Anin::Losk04Anin(const dstr& name, const RegWord& word)
    : ZelAnin(name, 6, ZelAnin::kParCurrent), port(word, 0) {
  EnableRefresh(true);
}

Losk04Anin::~Losk04Anin() {}

// MinVal is read-only here and reads -10 in volts and 0 in any other unit.
const ZelDeviceTables& Losk04Anin::ClassTables() {
  using A = Losk04Anin;
  static constexpr ZelParamSpec params[] = {
      {kParMinVal, "MinVal", kUnitOfValue, 0.0, 0.0, 0.0, ZelRange::None, ZelAccess::Read,
       {ZelGetBy<A, [](const A& a) { return a.Unit() == kUnitVolt ? -10.0 : 0.0; }>}},
  };
  static const ZelDeviceTables tables{{}, params, &ZelAnin::ClassTables()};
  return tables;
}

void Losk04Anin::RefreshInput() {
  const int32_t s = AnSigned(port.GetAt(0, 16));
  double v;
  if (Unit() == kUnitVolt)
    v = s * 10 / kAnRawMax * kGain + kOffset;
  else
    v = (s >> 1) * 20 / 16383.0 * kGain + 2 * kOffset;   // arithmetic shift of a signed number
  InputFilter().SampleReal(v);
  Partner()->DirectWrite(v);
}

namespace {
constexpr double kLoskRawFull = 16383.0;
// The offset-binary word of a raw value -16384..16383 (bits 1-15).
WORD LoskWord(int32_t raw) { return static_cast<WORD>(((static_cast<uint32_t>(raw) * 2u) & 0xFFFEu) ^ 0x8000u); }
}  // namespace

Losk04Anout::Losk04Anout(const dstr& name, const RegWord& word, Port& range, unsigned idx)
    : ZelAnout(name), port(HwDoPort::FindOrCreate(word)), rangeSelect(range), index(idx) {
  // The output starts on the voltage range, whose lowest value is kVoltMin.
  SetMinValue(kVoltMin);
}

Losk04Anout::~Losk04Anout() {
}

bool Losk04Anout::DefParam(int par, double* def, double* min, double* max) const {
  // MinVal may be set anywhere within its range: 0 .. 20 in current mode, kVoltMin .. 10 in
  // voltage mode, defaulting to the range's bottom.
  if (par == kParMinVal) {
    if (IsCurrent()) return PutParamDef(def, min, max, 0.0, 0.0, kAnCurrentScale);
    return PutParamDef(def, min, max, kVoltMin, kVoltMin, kAnVoltScale);
  }
  return ZelAnout::DefParam(par, def, min, max);
}

bool Losk04Anout::SetParam(int par, double value) {
  switch (par) {
    case kParCurrent: {
      // rangeMx keeps range switches and limit changes of this output from interleaving.
      std::lock_guard<Mutex> g(rangeMx);
      const bool toCurrent = value != 0.0;
      // The range bit and MinVal are touched only on an actual change, so repeating the same
      // setting keeps a custom MinVal.
      if (toCurrent != IsCurrent()) {
        rangeSelect.SetBit(static_cast<WORD>(index), toCurrent);
        SetMinValue(toCurrent ? 0.0 : kVoltMin);
      }
      return ZelAnout::SetParam(par, value);
    }
    case kParMinVal: {
      std::lock_guard<Mutex> g(rangeMx);
      // MinVal is first reset to the range's bottom; a rejected value therefore leaves it there
      // rather than at the previous custom minimum, and the call returns false.
      const double lowest = IsCurrent() ? 0.0 : kVoltMin;
      SetMinValue(lowest);
      if (lowest <= value && value < MaxValue()) {
        // An output below the new minimum is raised to it before the minimum is stored.
        if (OutputValue() < value) DirectWrite(value);
        SetMinValue(value);
      }
      return MinValue() == value;
    }
    case kParMaxVal: {
      // MaxVal changes take the same lock so they cannot interleave with a range switch.
      std::lock_guard<Mutex> g(rangeMx);
      return ZelAnout::SetParam(par, value);
    }
    default: return ZelAnout::SetParam(par, value);
  }
}

void Losk04Anout::TrigNow(double value) {
  const double scale = IsCurrent() ? kAnCurrentScale : kAnVoltScale;
  double applied = 0.0;
  // Worked example at 5 V: raw trunc(5 x 16383 / 10) = 8191, word (16382 & 0xFFFE) ^ 0x8000 =
  // 0xBFFE; raw 0 gives 0x8000 and -16384 gives 0x0000.
  port->SetAt(0, 16, LoskWord(AnRawForWord(this, value, kLoskRawFull, scale, -16384, 16383, &applied)));
  SetOutputValue(applied);
}

// ---------------------------------------------------------------- Tirv02

namespace {

// Fixed MaxVal that DacTables reports for channels with an offset DAC.
constexpr double kTirvDacMaxVal = 100.0;
// OffsetAdj is limited to -100 .. 100 in the parameter table.
constexpr double kTirvOffsetAdjLimit = 100.0;

// "Current" is not offered (neither read nor written).
constexpr ZelParamSpec kTirvNoCurrent = {ZelAnin::kParCurrent, kNameByRule, kUnitBoolean, 0.0, 0.0, 0.0,
                                         ZelRange::None, ZelAccess::None};
// Parameter list of ClassTables: only Current, hidden.
constexpr ZelParamSpec kTirvAninParams[] = {kTirvNoCurrent};

}  // namespace

// Same parameters as ZelAnin, with Current hidden.
const ZelDeviceTables& Tirv02Anin::ClassTables() {
  static const ZelDeviceTables tables{{}, kTirvAninParams, &ZelAnin::ClassTables()};
  return tables;
}

// "MinVal" reads 0 as the base's; "MaxVal" 100.
const ZelDeviceTables& Tirv02Anin::DacTables() {
  using A = Tirv02Anin;
  static constexpr ZelParamSpec params[] = {
      {kParMaxVal, "MaxVal", kUnitOfValue, 0.0, 0.0, 0.0, ZelRange::None, ZelAccess::Read,
       {ZelGetBy<A, [](const A&) { return kTirvDacMaxVal; }>}},
      kTirvNoCurrent,
      // Outside its range the DAC word would not hold the offset.
      {kParOffsetAdj, "OffsetAdj", kCurrentUnit, 0.0, -kTirvOffsetAdjLimit, kTirvOffsetAdjLimit, ZelRange::Fixed,
       ZelAccess::ReadWrite,
       {ZelField<&A::offsetAdj>::Get, ZelSetBy<A, [](A& a, double v) {
          // offsetMx keeps the DAC word and the stored offsetAdj in step when two setters race.
          std::lock_guard<Mutex> g(a.offsetMx);
          // The 8-bit DAC code is written into bits 7-14 of the DAC output word.
          a.dac->SetAt(7, 8, a.DacFor(v));
          a.offsetAdj.store(v, std::memory_order_release);
        }>},
       nullptr, true},
  };
  static const ZelDeviceTables tables{{}, params, &ZelAnin::ClassTables()};
  return tables;
}

// Channels up to kDacChannels get a DAC and an OffsetAdj slot with full scale 124 (variant 1) or
// 138; later channels are plain 10.24 V inputs.
Tirv02Anin::Tirv02Anin(const dstr& name, const RegWord& word, const RegWord& dacWord, unsigned ch, int variant)
    : ZelAnin(name, 6, ch <= kDacChannels ? kParOffsetAdj : ZelAnin::kParCurrent),
      port(word, 0),
      dac(ch <= kDacChannels ? HwDoPort::FindOrCreate(dacWord) : nullptr),
      channel(ch),
      fullScale(ch > kDacChannels ? kAnInputScale : variant == 1 ? 124.0 : 138.0),
      divisor(variant == 1 ? 248.0 : 276.0) {
  // Zero offset: with divisor 248, trunc(124 x 255 / 248) = trunc(127.5) = 127, the DAC's
  // midpoint.
  if (dac != nullptr) dac->SetAt(7, 8, DacFor(0.0));
  EnableRefresh(true);
}

Tirv02Anin::~Tirv02Anin() {}

uint16_t Tirv02Anin::DacFor(double offset) const {
  // Larger offsets give smaller codes; with divisor 248, offset 100 gives trunc(24 x 255 / 248) =
  // 24 and offset -100 gives trunc(224 x 255 / 248) = 230.
  const double d = std::trunc((divisor / 2 - offset) * 255 / divisor);
  if (!(d >= 0.0)) return 0;   // also for an offset that is not a number
  // Codes are clamped to 0 .. 255; e.g. offset -200 with divisor 248 gives 334, limited to 255.
  return d >= 255.0 ? 255 : static_cast<uint16_t>(d);
}

int Tirv02Anin::SignalUnit(int sig) const {
  // DAC channels report kCurrentUnit on value, mean and raw signals, and its accumulated unit on
  // the accumulated signal; other channels keep the base units.
  if (!HasDac()) return ZelAnin::SignalUnit(sig);
  switch (sig) {
    case kSigValue:
    case kSigMean:
    case kSigRaw: return kCurrentUnit;
    case kSigAccu: return Accumulated(kCurrentUnit);
    default: return ZelAnin::SignalUnit(sig);
  }
}

void Tirv02Anin::RefreshInput() {
  const int32_t raw = std::max<int32_t>(0, AnSigned(port.GetAt(0, 16)));
  // DAC channels read inverted: raw 0 gives the full scale, raw 32767 gives 0, e.g. raw 16384 at
  // 124 gives about 62.0.
  const double v = HasDac() ? fullScale - fullScale * raw / kAnRawMax : raw * kAnInputScale / kAnRawMax;
  InputFilter().SampleReal(v);
  Partner()->DirectWrite(v);
}

namespace {

// Output full scale per channel, indexed by channel number minus 1.
constexpr double kTirvOutFullScale[kTirv02AnoutCount] = {
    10.19, 10.19, 10.19, 10.19, 11.28, 11.28, 11.28, 11.28,
    12.56, 12.56, 12.56, 12.56, 10.19, 10.19, 10.19, 10.19,
};
// Twelve-bit field, bits 3-14 of the output word.
constexpr double kTirvRawFull = 4095.0;   // 12 bits, bits 3-14 of the word

// Hides Current for outputs whose range cannot be selected.
constexpr ZelParamSpec kTirvFixedAnoutParams[] = {
    {ZelAnout::kParCurrent, kNameByRule, kUnitBoolean, 0.0, 0.0, 0.0, ZelRange::None, ZelAccess::None},
};

}  // namespace

const ZelDeviceTables& Tirv02Anout::FixedRangeTables() {
  static const ZelDeviceTables tables{{}, kTirvFixedAnoutParams, &ZelAnout::ClassTables()};
  return tables;
}

// A channel outside 1..kTirv02AnoutCount falls back to 10.19.
Tirv02Anout::Tirv02Anout(const dstr& name, const RegWord& word, unsigned ch)
    : ZelAnout(name),
      port(HwDoPort::FindOrCreate(word)),
      channel(ch),
      fullScale(ch >= 1 && ch <= kTirv02AnoutCount ? kTirvOutFullScale[ch - 1] : 10.19) {
  // Channels 5-8 drive currents.
  if (ch >= 5 && ch <= 8) ZelAnout::SetParam(kParCurrent, 1.0);
}

Tirv02Anout::~Tirv02Anout() {
}

bool Tirv02Anout::SetParam(int par, double value) {
  // Current is refused when RangeSelectable() is false; every other parameter goes to the base.
  if (par == kParCurrent && !RangeSelectable()) return false;
  return ZelAnout::SetParam(par, value);
}

void Tirv02Anout::TrigNow(double value) {
  // Milliamps double the scale; e.g. channel 9 at 6.28 V gives trunc(6.28 x 4095 / 12.56) = 2047.
  const double scale = fullScale * (Unit() == kUnitMilliamp ? 2.0 : 1.0);
  double applied = 0.0;
  port->SetAt(3, 12, static_cast<WORD>(AnRawForWord(this, value, kTirvRawFull, scale, 0, 4095, &applied)));
  SetOutputValue(applied);
}

// ---------------------------------------------------------------- managers

IoAnalogManager::IoAnalogManager(const char* w, unsigned n) : ZelFxDevManager(nullptr), word(w), channels(n) {}

// The list is swapped out under mx and destroyed after the lock is released, so no device is
// destroyed while mx is held.
IoAnalogManager::~IoAnalogManager() {
  // The most-derived destructor has left the manager list already.
  std::vector<ZelDevice*> made;
  {
    std::lock_guard<Mutex> g(mx);
    made.swap(devices);
  }
  for (ZelDevice* d : made) ZelDevice::Destroy(d);
}

bool IoAnalogManager::Allocate(unsigned index, unsigned count) {
  // Summing in 64 bits keeps index + count from wrapping; count 0 is treated as 1. E.g. index 2,
  // count 3 with 4 channels gives end 5, and nothing is made.
  const uint64_t end = uint64_t{index} + std::max(count, 1u);
  if (end > channels) return false;
  bool all = true;
  // The call comes before && all, so every channel in the span is tried even after one fails.
  for (uint64_t i = index; i < end; ++i) all = AllocateDevice(static_cast<unsigned>(i)) != nullptr && all;
  return all;
}

ZelDevice* IoAnalogManager::AllocateDevice(unsigned index) {
  // Index is zero-based; the device name carries index + 1, e.g. index 2 of "Anin" is "Anin3".
  if (index >= channels || !Present(index)) return nullptr;
  char buf[24];
  std::snprintf(buf, sizeof buf, "%s%u", word, index + 1);
  const dstr name(buf);
  std::lock_guard<Mutex> g(mx);
  // A device already registered under the name is returned as is, even one this manager did not
  // make.
  if (ZelDevice* d = ZelDevice::FindExisting(name)) return d;
  ZelDevice* d = Make(name, index);
  if (d == nullptr) return nullptr;
  // A device that failed to register is not kept.
  if (!d->IsRegistered()) {
    ZelDevice::Destroy(d);
    return nullptr;
  }
  // Recorded so the destructor can destroy it.
  devices.push_back(d);
  return d;
}

ZelDevice* IoAnalogManager::Create(const dstr& name) {
  str_buf<64> copy(name);   // the cursor works on a stable copy
  const char* p = copy.c_str();
  unsigned n = 0;
  // Accepts "<word><n>" with n from 1; e.g. "Anout2" asks for index 1.
  if (CutMask(p, word) != 1 || CutLong(p, n) != 2 || n == 0) return nullptr;
  return AllocateDevice(n - 1);
}

// Gwin

GwinAninManager::GwinAninManager() : GwinAninManager(GwinFpgaInterface::Instance().DpInput()) {}

GwinAninManager::GwinAninManager(const FpgaArea& in) : IoAnalogManager("Anin", kGwinAninCount), input(in) {
  // Registers the manager under "Anin".
  CtorFinalize("Anin", false);
}

// The manager leaves the manager list here, before the base destructor destroys its devices.
GwinAninManager::~GwinAninManager() { ListRemove(this); }

// A channel exists only when the FPGA input area is valid.
bool GwinAninManager::Present(unsigned) const { return static_cast<bool>(input); }

ZelDevice* GwinAninManager::Make(const dstr& name, unsigned index) { return ZelDevice::Make<GwinAnin>(name, input.Word(index)); }

GwinAnoutManager::GwinAnoutManager() : GwinAnoutManager(GwinFpgaInterface::Instance().DpOutput()) {}

GwinAnoutManager::GwinAnoutManager(const FpgaArea& out) : IoAnalogManager("Anout", kGwinAnoutCount), output(out) {
  CtorFinalize("Anout", false);
}

GwinAnoutManager::~GwinAnoutManager() { ListRemove(this); }

bool GwinAnoutManager::Present(unsigned) const { return static_cast<bool>(output); }

ZelDevice* GwinAnoutManager::Make(const dstr& name, unsigned index) {
  return ZelDevice::Make<GwinAnout>(name, output.Word(index));
}

// Losk04

Losk04AninManager::Losk04AninManager() : Losk04AninManager(Losk04FpgaInterface::Instance().DpInput()) {}

Losk04AninManager::Losk04AninManager(const FpgaArea& in) : IoAnalogManager("Anin", kLosk04AninCount), input(in) {
  CtorFinalize("Anin", false);
}

Losk04AninManager::~Losk04AninManager() { ListRemove(this); }

bool Losk04AninManager::Present(unsigned) const { return static_cast<bool>(input); }

ZelDevice* Losk04AninManager::Make(const dstr& name, unsigned index) {
  return ZelDevice::Make<Losk04Anin>(name, input.Word(index));
}

Losk04AnoutManager::Losk04AnoutManager()
    : Losk04AnoutManager(Losk04FpgaInterface::Instance().DpOutput(), Losk04FpgaInterface::Instance().DpIo()) {}

Losk04AnoutManager::Losk04AnoutManager(const FpgaArea& out, const FpgaArea& io)
    : IoAnalogManager("Anout", kLosk04AnoutCount),
      output(out),
      rangeSelect(io ? HwDoPort::FindOrCreate(io.Word(kRangeSelectWord)) : nullptr) {
  // Every output starts at zero (offset binary).
  if (output)
    for (unsigned i = 0; i < kLosk04AnoutCount; ++i) HwDoPort::FindOrCreate(output.Word(i))->SetAt(0, 16, 0x8000);
  CtorFinalize("Anout", false);
}

Losk04AnoutManager::~Losk04AnoutManager() { ListRemove(this); }

// Outputs need both the output area and the range-select port.
bool Losk04AnoutManager::Present(unsigned) const { return output && rangeSelect != nullptr; }

ZelDevice* Losk04AnoutManager::Make(const dstr& name, unsigned index) {
  return ZelDevice::Make<Losk04Anout>(name, output.Word(index), *rangeSelect, index);
}

// Tirv02

namespace {
// The DAC word for channel index i is output word 16 + i.
constexpr unsigned kTirvDacFirstWord = 16;   // output word of channel 1's offset DAC
}

Tirv02AninManager::Tirv02AninManager(int v)
    : Tirv02AninManager(v, Tirv02FpgaInterface::Instance().DpInput(), Tirv02FpgaInterface::Instance().DpOutput()) {}

Tirv02AninManager::Tirv02AninManager(int v, const FpgaArea& in, const FpgaArea& out)
    : IoAnalogManager("Anin", kTirv02AninCount), variant(v), input(in), output(out) {
  CtorFinalize("Anin", false);
}

Tirv02AninManager::~Tirv02AninManager() { ListRemove(this); }

bool Tirv02AninManager::Present(unsigned index) const {
  // Channels with an offset DAC also need the output area; later channels need only the input
  // area.
  return input && (index >= Tirv02Anin::kDacChannels || output);
}

ZelDevice* Tirv02AninManager::Make(const dstr& name, unsigned index) {
  // The channel number passed on is index + 1; channels above kDacChannels get no DAC port, so
  // their DAC word is not used.
  return ZelDevice::Make<Tirv02Anin>(name, input.Word(index), output.Word(kTirvDacFirstWord + index), index + 1, variant);
}

Tirv02AnoutManager::Tirv02AnoutManager() : Tirv02AnoutManager(Tirv02FpgaInterface::Instance().DpOutput()) {}

Tirv02AnoutManager::Tirv02AnoutManager(const FpgaArea& out)
    : IoAnalogManager("Anout", kTirv02AnoutCount), output(out) {
  CtorFinalize("Anout", false);
}

Tirv02AnoutManager::~Tirv02AnoutManager() { ListRemove(this); }

bool Tirv02AnoutManager::Present(unsigned) const { return static_cast<bool>(output); }

ZelDevice* Tirv02AnoutManager::Make(const dstr& name, unsigned index) {
  return ZelDevice::Make<Tirv02Anout>(name, output.Word(index), index + 1);
}
