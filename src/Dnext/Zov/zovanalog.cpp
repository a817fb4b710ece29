// Analog channels of remote I/O nodes and their manager.
#include "Dnext/Zov/zovanalog.h"

#include <strings.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Zel4/Dev/zeldevtable.h"

namespace zov {

// A signed reading is used only when lo is negative, and the span hi - lo scales the raw count
// without adding lo. For example, lo 0, hi 10 and word 65535 give 10, and word 32768 gives about
// 5.0001. With lo -10, hi 10, word 32768 is taken as -32768 and gives about -10.0002.
double InputValue(uint16_t word, double lo, double hi) {
  double const raw = lo >= 0.0 ? static_cast<double>(word) : static_cast<double>(static_cast<int16_t>(word));
  return (hi - lo) * raw / 65535.0;
}

namespace {
// value truncated toward zero and limited to lo..hi; not a number gives 0.
int32_t Saturate(double value, int32_t lo, int32_t hi) {
  // NaN is tested first because every comparison with it is false and converting it to int32_t has
  // no defined result. With the range 0..65535, 70000.9 truncates to 70000 and returns 65535, and
  // -0.7 truncates to -0 and returns 0.
  if (std::isnan(value)) return 0;
  double const t = std::trunc(value);
  if (t <= lo) return lo;
  if (t >= hi) return hi;
  return static_cast<int32_t>(t);
}
}  // namespace

uint16_t OutputWord(double value, double lo, double hi) {
  // In the unipolar range, lo maps to word 0 and hi to 65535. For example, lo 0, hi 10 and value 5
  // give 32767.5, which truncates to 32767; value 12 saturates at 65535.
  if (lo >= 0.0) return static_cast<uint16_t>(Saturate((value - lo) * 65535.0 / (hi - lo), 0, 65535));
  // In the bipolar range, each sign has its own scale, so hi maps to 32767 and lo to -32768. For
  // example, lo -10, hi 10 and value -5 give -16384, which is stored as the word 49152.
  int32_t const raw = value >= 0.0 ? Saturate(value * 32767.0 / hi, -32768, 32767)
                                   : Saturate(value * 32768.0 / -lo, -32768, 32767);
  // Going through int16_t keeps the two's-complement bit pattern of a negative raw value in the
  // 16-bit word.
  return static_cast<uint16_t>(static_cast<int16_t>(raw));
}

}  // namespace zov

namespace {
// Milliamp channels allow a MaxVal up to 20, and every other unit allows up to 10.
double UpperLimit(ZelUnit unit) { return unit == kUnitMilliamp ? zov::kCurrentHigh : zov::kVoltHigh; }
}  // namespace

// ---------------------------------------------------------------- input

ZovAnin::ZovAnin(const dstr& name, Port& p, unsigned i)
    : ZelAnin(name, 6, ZelAnin::kParCurrent), port(p), index(i) {
  EnableRefresh(true);
}

ZovAnin::~ZovAnin() {}

const ZelDeviceTables& ZovAnin::ClassTables() {
  using A = ZovAnin;
  // Adds the parameters MinVal and MaxVal, whose getters read the atomic bounds.
  static constexpr ZelParamSpec params[] = {
      {kParMinVal, "MinVal", kUnitOfValue, 0.0, 0.0, 0.0, ZelRange::ByRule, ZelAccess::ReadWrite,
       {ZelGetBy<A, [](const A& a) { return a.MinVal(); }>}},
      {kParMaxVal, "MaxVal", kUnitOfValue, 0.0, 0.0, 0.0, ZelRange::ByRule, ZelAccess::ReadWrite,
       {ZelGetBy<A, [](const A& a) { return a.MaxVal(); }>}},
  };
  // The tables are built once, on the first call, and the base class tables are passed along so
  // base parameters remain part of the set.
  static const ZelDeviceTables tables{{}, params, &ZelAnin::ClassTables()};
  return tables;
}

bool ZovAnin::DefParam(int par, double* def, double* min, double* max) const {
  double const limit = UpperLimit(Unit());
  switch (par) {
    // The two bounds limit each other. MinVal may range from -10 up to the current MaxVal, and
    // MaxVal from the current MinVal up to the unit's limit.
    case kParMinVal: return PutParamDef(def, min, max, 0.0, zov::kRangeLow, MaxVal());
    case kParMaxVal: return PutParamDef(def, min, max, limit, MinVal(), limit);
    default: return ZelAnin::DefParam(par, def, min, max);
  }
}

bool ZovAnin::SetParam(int par, double value) {
  switch (par) {
    case kParMinVal: {
      std::lock_guard<Mutex> g(paramMx);
      // The lock makes the check against the other bound and the store a single step, so two
      // concurrent setters cannot leave MinVal at or above MaxVal. A rejected value is not stored,
      // and the call returns false unless MinVal already equals it; with MaxVal 10, setting MinVal
      // to 10 fails.
      if (zov::kRangeLow <= value && value < MaxVal()) lo.store(value, std::memory_order_release);
      return MinVal() == value;
    }
    case kParMaxVal: {
      std::lock_guard<Mutex> g(paramMx);
      // MaxVal must be above MinVal and no higher than 10, or 20 for milliamp channels.
      if (MinVal() < value && value <= UpperLimit(Unit())) hi.store(value, std::memory_order_release);
      return MaxVal() == value;
    }
    default: return ZelAnin::SetParam(par, value);
  }
}

bool ZovAnin::Read(int sig, double* value) const {
  // Only the Connect signal is answered here, and it reads 1 while the port reports itself
  // operational.
  if (sig != kSigConnect) return ZelAnin::Read(sig, value);
  *value = port.Operational() ? 1.0 : 0.0;
  return true;
}

uint32_t ZovAnin::Status() const { return port.Operational() ? 0u : 1u; }

void ZovAnin::RefreshInput() {
  // Channel index i takes bits 16 x i to 16 x i + 15 of the input image, so index 2 reads from bit
  // 32. The scaled value goes both through the input filter and directly to Partner().
  WORD const word = port.GetAt(static_cast<WORD>(16 * index), 16);
  double const v = zov::InputValue(word, MinVal(), MaxVal());
  InputFilter().SampleReal(v);
  Partner()->DirectWrite(v);
}

// ---------------------------------------------------------------- output

ZovAnout::ZovAnout(const dstr& name, Port& p, unsigned i) : ZelAnout(name), port(p), index(i) {}

ZovAnout::~ZovAnout() {}

bool ZovAnout::DefParam(int par, double* def, double* min, double* max) const {
  double const limit = RangeLimit();
  switch (par) {
    case kParMinVal: return PutParamDef(def, min, max, 0.0, zov::kRangeLow, MaxValue());
    // The lower bound of MaxVal is MinValue but never below 0, which matches SetParam refusing a
    // MaxVal of 0 or less.
    case kParMaxVal: return PutParamDef(def, min, max, limit, MinValue() > 0.0 ? MinValue() : 0.0, limit);
    default: return ZelAnout::DefParam(par, def, min, max);
  }
}

bool ZovAnout::SetParam(int par, double value) {
  switch (par) {
    case kParMinVal: {
      std::lock_guard<Mutex> g(paramMx);
      if (zov::kRangeLow <= value && value < MaxValue()) {
        SetMinValue(value);
        // A positive lower bound is also written as the current output value; a zero or negative
        // one leaves the output value unchanged.
        if (value > 0.0) SetOutputValue(value);
      }
      return MinValue() == value;
    }
    case kParMaxVal: {
      std::lock_guard<Mutex> g(paramMx);
      // Besides being above MinValue and within RangeLimit(), MaxVal must be positive.
      if (MinValue() < value && value > 0.0 && value <= RangeLimit()) SetMaxValue(value);
      return MaxValue() == value;
    }
    default: return ZelAnout::SetParam(par, value);
  }
}

bool ZovAnout::Read(int sig, double* value) const {
  if (sig != kSigConnect) return ZelAnout::Read(sig, value);
  *value = port.Operational() ? 1.0 : 0.0;
  return true;
}

uint32_t ZovAnout::Status() const { return port.Operational() ? 0u : 1u; }

void ZovAnout::TrigNow(double value) {
  // The word goes to bits 16 x index onward of the output image. Through the node's ZovPort this
  // write is dropped unless the node is online, and when accepted it triggers SendOutput. The
  // value is recorded even when the write was dropped.
  port.SetAt(static_cast<WORD>(16 * index), 16, zov::OutputWord(value, MinValue(), MaxValue()));
  SetOutputValue(value);
}

// ---------------------------------------------------------------- manager

ZovAnalogManager::ZovAnalogManager(const FxPrefix& pre, bool out, unsigned n, Port& p)
    : ZelFxDevManager(nullptr), prefix(pre), output(out), channels(n), port(p) {
  CtorFinalize("ZovAnalogMan", false);
}

ZovAnalogManager::~ZovAnalogManager() {
  // The manager leaves the list before its devices are taken out under mx; they are then destroyed
  // with mx released.
  ListRemove(this);
  std::vector<ZelDevice*> made;
  {
    std::lock_guard<Mutex> g(mx);
    made.swap(devices);
  }
  for (ZelDevice* d : made) ZelDevice::Destroy(d);
}

ZelDevice* ZovAnalogManager::Create(const dstr& name) {
  const char* p = name.c_str();
  const char* forms[] = {prefix.Prefix(), prefix.Second()};
  const char* rest = nullptr;
  for (const char* f : forms) {
    size_t const n = std::strlen(f);
    // A prefix form matches only when '/' follows it, ignoring case, and an empty form is skipped.
    // For example, with forms mac5 and can1/mac5, the name CAN1/MAC5/anin2 leaves rest as anin2.
    if (n != 0 && strncasecmp(p, f, n) == 0 && p[n] == '/') {
      rest = p + n + 1;
      break;
    }
  }
  if (rest == nullptr) return nullptr;
  const char* word = output ? "Anout" : "Anin";
  size_t const wn = std::strlen(word);
  if (strncasecmp(rest, word, wn) != 0) return nullptr;
  const char* digits = rest + wn;
  // Requiring a first digit from 1 to 9 refuses input that strtoul would otherwise accept, such as
  // a sign, leading spaces or a leading zero as in Anin02.
  if (*digits < '1' || *digits > '9') return nullptr;
  char* end = nullptr;
  unsigned long const number = std::strtoul(digits, &end, 10);
  // Trailing characters and numbers above the channel count are refused; with 4 channels, both
  // Anin5 and Anin2x give null.
  if (*end != '\0' || number == 0 || number > channels) return nullptr;
  char buf[64];
  // The name is rebuilt from the first prefix form and the canonical word, so every accepted
  // spelling of a channel maps to one device. For example, can1/mac5/ANIN2 and mac5/anin2 both
  // become mac5/Anin2, with index 1.
  std::snprintf(buf, sizeof buf, "%s/%s%lu", prefix.Prefix(), word, number);
  dstr const devName(buf);
  unsigned const index = static_cast<unsigned>(number - 1);
  // mx is held from the look-up through the making of the device, so two concurrent callers cannot
  // both make the same channel.
  std::lock_guard<Mutex> g(mx);
  if (ZelDevice* d = ZelDevice::FindExisting(devName)) return d;
  ZelDevice* d = output ? static_cast<ZelDevice*>(ZelDevice::Make<ZovAnout>(devName, port, index))
                        : static_cast<ZelDevice*>(ZelDevice::Make<ZovAnin>(devName, port, index));
  // A device that failed to register is destroyed rather than kept.
  if (!d->IsRegistered()) {
    ZelDevice::Destroy(d);
    return nullptr;
  }
  devices.push_back(d);
  return d;
}
