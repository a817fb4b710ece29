// The Trosk analogue output module of the TIRV-01 board.
#include <cmath>
#include <cstdio>
#include <mutex>

#include "OS/log.h"
#include "Zel4/Dev/zeldomain.h"
#include "Zel4Drv/Mirt/CpuFpga/mirtfpgaio.h"
#include "lib/core/lang/str_buf.h"

namespace {

// The channel's two address bits, swapped, in the select word's top bits.
WORD SelectOf(unsigned channel) {
  return static_cast<WORD>((((channel >> 1) & 1u) | ((channel & 1u) << 1)) << 14);
}

constexpr WORD kValueFlag = 0x1000;
constexpr double kFullScale = 4095.0;

}  // namespace

TroskAnout::TroskAnout(const dstr& name, const RegWord& r, Mutex& m, unsigned channel)
    : ZelAnout(name), reg(r), regMx(m), select(SelectOf(channel)) {
}

TroskAnout::~TroskAnout() {
}

void TroskAnout::TrigNow(double value) {
  // The write path clamps to MinVal .. MaxVal; a value that still lies
  // outside (or is no number) must not reach the converter: it would wrap
  // into another channel's bits or beyond full scale.
  const double max = MaxValue();
  if (!(value >= 0.0)) {
    Log::Msg(Log::Warning, Name(), "output value %g below 0, set to 0", value);
    value = 0.0;
  } else if (value > max) {
    Log::Msg(Log::Warning, Name(), "output value %g above %g, set to %g", value, max, max);
    value = max;
  }
  const double range = Unit() == kUnitVolt ? 10.0 : 20.0;
  long code = static_cast<long>(value * kFullScale / range);
  if (code > static_cast<long>(kFullScale)) code = static_cast<long>(kFullScale);
  {
    std::lock_guard<Mutex> g(regMx);
    reg.Write(select);
    reg.Write(static_cast<WORD>(static_cast<WORD>(code) | kValueFlag));
  }
  SetOutputValue(value);
}

TroskAnoutManager::TroskAnoutManager(RegWord r) : ZelFxDevManager(nullptr), reg(r) {
  CtorFinalize("Trosk", false);
}

TroskAnoutManager::~TroskAnoutManager() {
  ListRemove(this);
  std::lock_guard<Mutex> g(mx);
  for (TroskAnout*& c : channels) {
    if (c == nullptr) continue;
    ZelDevice::Destroy(c);
    c = nullptr;
  }
}

ZelDevice* TroskAnoutManager::Create(const dstr& name) {
  str_buf<64> copy(name);
  const char* p = copy.c_str();
  unsigned n = 0;
  if (!(CutMask(p, "Trosk/") == 1 && CutMask(p, "Anout") == 1 && CutLong(p, n) == 2)) return nullptr;
  if (n < 1 || n > kChannels) return nullptr;
  std::lock_guard<Mutex> g(mx);
  if (channels[n - 1] != nullptr) return channels[n - 1];
  char full[32];
  snprintf(full, sizeof full, "%sAnout%u", MakePath(dstr(Name())).c_str(), n);
  auto* d = ZelDevice::Make<TroskAnout>(dstr(full), reg, regMx, n - 1);
  if (!d->IsRegistered()) {
    ZelDevice::Destroy(d);
    return nullptr;
  }
  channels[n - 1] = d;
  return d;
}

bool TroskAnoutManager::HwPresent(RegWord ctrl, RegWord status) {
  ctrl.Write(0xC000);
  return (status.Read() & 0xF000) == 0x7000;
}
