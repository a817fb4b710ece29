/*
 * Implements the Kasp, Rulp and Fenk node devices of an SPI loop and the channel devices under
 * them. A configuration line "<node name>/..." reaches the node's Create, which routes it by its
 * first word to a channel maker: Kasp to its analog input, analog output or digital output
 * channels, Rulp to its digital inputs, Fenk to its analog inputs. Channels are made on their
 * first line, under a mutex, and the same device is returned for later lines. After a loop
 * rebuild, UpdateNodeInfo lets Rulp and Fenk follow the node's new data offset, while Kasp goes
 * online again only if the offset is unchanged.
 */
#include "Zel4Drv/Mirt/Spi/spinodes.h"

#include <cstdio>

#include "OS/log.h"
#include "Zel4/Dev/zeldomain.h"
#include "Zel4/Dev/zelelog.h"
#include "lib/util/sup/fxprefix.h"

namespace {
// "Current" of an input that offers only the voltage range: read as the
// base's, never written.
constexpr ZelParamSpec kAninCurrentReadOnly = {ZelAnin::kParCurrent, "Current", kUnitBoolean, 0.0, 0.0, 1.0,
                                               ZelRange::Fixed, ZelAccess::Read};
}  // namespace

namespace {

// "<node name>/<word><n>" with n from 1 to max ending the line: n, else 0.
unsigned ChannelNumber(const dstr& line, const char* nodeName, const char* word, unsigned max) {
  const char* p = line.c_str();
  // The line must begin with the node name followed directly by '/'; any other line gives 0, which
  // every caller reads as "not this channel".
  if (p == nullptr || CutMask(p, nodeName) != 1 || *p != '/') return 0;
  ++p;
  if (CutMask(p, word) != 1) return 0;
  unsigned n = 0;
  // The number must be read whole (CutLong result 2) and lie in 1..max, so "Anin0" or a number
  // past the channel count is refused.
  if (CutLong(p, n) != 2 || n < 1 || n > max) return 0;
  return n;
}

// The line is "<node name>/..." : the text after the separator, else null.
const char* AfterNode(const dstr& line, const char* nodeName) {
  const char* p = line.c_str();
  if (p == nullptr || CutMask(p, nodeName) != 1 || *p != '/') return nullptr;
  return p + 1;
}

dstr ChannelName(const char* nodeName, const char* word, unsigned n) {
  // Longer names are cut at 63 characters by snprintf.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s/%s%u", nodeName, word, n);
  return dstr(buf);
}

}  // namespace

// ---------------------------------------------------------------- Kasp channels

// The "Anin" or "Anout" channels of one Kasp node: made on first use.
class KaspChannels {
 public:
  KaspChannels(Kasp& node, const char* word, unsigned count) : node(node), word(word), count(count) {}

  ZelDevice* Create(const dstr& line) {
    unsigned const n = ChannelNumber(line, node.Name(), word, count);
    if (n == 0) return nullptr;
    // The lock keeps two configuration threads from both making the same channel; a channel once
    // made is kept and returned again.
    MutexLock g(mx);
    if (devices[n - 1] == nullptr) devices[n - 1] = Make(n - 1);
    return devices[n - 1];
  }

 private:
  ZelDevice* Make(unsigned i) {
    dstr const name = ChannelName(node.Name(), word, i + 1);
    zelplat::RegWindow* win = node.Loop()->Window();
    // The channel count picks the kind: kAnins makes an input reading input word i, otherwise an
    // output port is bound to data word i. Both offsets are taken once here, at making time.
    if (count == Kasp::kAnins) return ZelDevice::Make<KaspAnin>(name, RegWord(win, node.InputWordOffset(i)), 0);
    return ZelDevice::Make<KaspAnout>(name, *HwDoPort::FindOrCreate(RegWord(win, node.DataOffset() + 2 * i)));
  }

  Kasp& node;
  const char* const word;
  unsigned const count;
  Mutex mx;
  ZelDevice* devices[Kasp::kAnins] = {};
};

KaspAnin::KaspAnin(const dstr& name, const RegWord& w, WORD inv)
    : ZelAnin(name, 6, 3), word(w), inversion(inv) {
  EnableRefresh(true);
}

KaspAnin::~KaspAnin() {}

// "Current" reads as the base's and is refused.
const ZelDeviceTables& KaspAnin::ClassTables() {
  static constexpr ZelParamSpec params[] = {kAninCurrentReadOnly};
  static const ZelDeviceTables tables{{}, params, &ZelAnin::ClassTables()};
  return tables;
}

double KaspAnin::Convert(WORD raw, WORD inv) {
  // XOR with the inversion mask, then read as signed 16-bit; negatives clamp to 0 and 32767 is
  // kFullScale. Example: raw 0x4000 with mask 0 gives 16384, about half of kFullScale; raw 0x8000
  // gives -32768 and so 0.
  int32_t v = static_cast<int16_t>(static_cast<WORD>(raw ^ inv));
  if (v < 0) v = 0;
  return v * kFullScale / 32767.0;
}

void KaspAnin::RefreshInput() { InputFilter().SampleReal(Convert(word.Read(), inversion)); }

KaspAnout::KaspAnout(const dstr& name, Port& p) : ZelAnout(name), port(p) {
}

KaspAnout::~KaspAnout() {
}

bool KaspAnout::SetParam(int par, double value) {
  // "Current" cannot be set on this output; other parameters go to the base.
  if (par == kParCurrent) return false;
  return ZelAnout::SetParam(par, value);
}

void KaspAnout::TrigNow(double value) {
  // max starts at kFullScale; GetParam may replace it with the MaxVal parameter.
  double max = kFullScale;
  GetParam(kParMaxVal, &max);
  if (!(value >= 0.0)) {   // also NaN
    Log::Msg(Log::Warning, "SPI", "%s: output %g below 0 set to 0", Name(), value);
    value = 0.0;
  } else if (value > max) {
    Log::Msg(Log::Warning, "SPI", "%s: output %g above %g set to %g", Name(), value, max, max);
    value = max;
  }
  SetOutputValue(value);
  // kFullScale maps to 32767. A MaxVal above kFullScale could give more, hence the clamp into the
  // 15-bit field written at bit 0.
  int raw = static_cast<int>(value * 32767 / kFullScale);
  if (raw > 0x7FFF) raw = 0x7FFF;
  port.SetAt(0, 15, static_cast<WORD>(raw));
}

// ---------------------------------------------------------------- Kasp

Kasp::Kasp(const dstr& name, unsigned idx, Spi* loop, const SpiNode& node)
    : ZelSpi(name, 12, 2, idx, loop, "Kasp", node) {
  zelplat::RegWindow* win = loop->Window();
  Port* out = HwDoPort::FindOrCreate(RegWord(win, DataOffset() + 2 * kDigitalWord));
  // Bits 0..4 of the digital word are cleared, then bit 4 alone is set; bits 0..3 become the four
  // digital outputs below.
  out->SetAt(0, 5, 0);
  anin = new KaspChannels(*this, "Anin", kAnins);
  out->SetBit(4, true);
  // Every analog output word is zeroed before the node is enabled.
  for (unsigned i = 0; i < kAnouts; ++i) HwDoPort::FindOrCreate(RegWord(win, DataOffset() + 2 * i))->SetAt(0, 16, 0);
  anout = new KaspChannels(*this, "Anout", kAnouts);
  digout = new ZelDigoutManager(*out, 0, 4, FxPrefix(Name()), 0, "Digout", "DoPort");
  // Enabled last, so the loop starts exchanging with the outputs already at the values set above.
  loop->NodeEnable(node);
}

ZelDevice* Kasp::Create(const dstr& line) {
  const char* rest = AfterNode(line, Name());
  if (rest == nullptr) return nullptr;
  const char* p = rest;
  if (CutMask(p, "Anin") == 1) return anin->Create(line);
  // p goes back to the text after the separator before each word test; a line matching neither
  // word goes to the digital outputs.
  p = rest;
  if (CutMask(p, "Anout") == 1) return anout->Create(line);
  return digout->Create(line);
}

// Kasp's ports were bound to the data offset they had when made, so the node may go online again
// only if the rebuilt entry keeps that offset.
bool Kasp::UpdateNodeInfo() { return Node().DataOffset() == DataOffset(); }

// ---------------------------------------------------------------- Rulp

Rulp::Rulp(const dstr& name, unsigned idx, Spi* loop, const SpiNode& node)
    : ZelSpi(name, 12, 2, idx, loop, "Rulp", node),
      HwDiPort(RegWord(loop->Window(), node.DataOffset() + 2 * loop->InputOffset()), 0) {
  inputs = new ZelDiginManager(*this, 0, 16, FxPrefix(Name()), "Digin", "DiPort", 0);
}

// Read at each call through the current DataOffset, so the bits follow the offset that
// UpdateNodeInfo takes after a rebuild.
WORD Rulp::InputWord() const { return RegWord(Loop()->Window(), InputWordOffset(0)).Read(); }
WORD Rulp::GetBit(WORD idx) const { return (InputWord() >> idx) & 1; }
WORD Rulp::GetAt(WORD idx, WORD len) const {
  // Example: idx 4, len 3 reads (word >> 4) & 7; len 16 or more reads the whole shifted word.
  uint32_t const mask = len >= 16 ? 0xFFFFu : ((1u << len) - 1);
  return static_cast<WORD>((InputWord() >> idx) & mask);
}

ZelDevice* Rulp::Create(const dstr& line) {
  if (AfterNode(line, Name()) == nullptr) return nullptr;
  return inputs->Create(line);
}

bool Rulp::UpdateNodeInfo() {
  TakeDataOffset();
  return true;
}

// ---------------------------------------------------------------- Fenk

namespace {

constexpr ZelUnit kFenkUnit = kUnitMillivolt;

}  // namespace

Fenk::Fenk(const dstr& name, unsigned idx, Spi* loop, const SpiNode& node)
    : ZelSpi(name, 13, 3, idx, loop, "Fenk", node) {}

const ZelDeviceTables& Fenk::ClassTables() {
  using F = Fenk;
  static constexpr ZelSignalSpec signals[] = {
      {kSigBoardTemp, "BoardTemp", kUnitByRule, ZelAccess::Read, {ZelGetBy<F, [](const F& f) {
         // The shift drops the top six bits and keeps the rest signed; /256 gives degrees.
         // Example: word 100 gives 6400 / 256 = 25.0 °C, or 77 °F with US units.
         double const c = BoardCelsius(f.InputWord(kBoardTempWord));
         return f.usUnits.load() ? c * 9.0 / 5.0 + 32.0 : c;
       }>}},
  };
  static constexpr ZelParamSpec params[] = {
      {kParUsUnits, "US-Units", kUnitBoolean, 0.0, 0.0, 1.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       ZelField<&F::usUnits>::Param},
  };
  static const ZelDeviceTables tables{signals, params, &ZelSpi::ClassTables()};
  return tables;
}

WORD Fenk::InputWord(unsigned n) const { return RegWord(Loop()->Window(), InputWordOffset(n)).Read(); }

double Fenk::BoardCelsius(WORD word) {
  return static_cast<int16_t>(static_cast<WORD>(word << 6)) / 256.0;
}

int Fenk::SignalUnit(int sig) const {
  // The unit follows the same US-Units flag as the value, so signal and unit change together.
  if (sig == kSigBoardTemp) return usUnits.load() ? kUnitFahrenheit : kUnitCelsius;
  return ZelSpi::SignalUnit(sig);
}

ZelDevice* Fenk::Create(const dstr& line) {
  unsigned const n = ChannelNumber(line, Name(), "Anin", kChannels);
  if (n == 0) return nullptr;
  MutexLock g(mx);
  // Same lazy making under the lock as the Kasp channels.
  if (channels[n - 1] == nullptr) channels[n - 1] = ZelDevice::Make<FenkAnin>(ChannelName(Name(), "Anin", n), *this, n - 1);
  return channels[n - 1];
}

bool Fenk::UpdateNodeInfo() {
  TakeDataOffset();
  return true;
}

FenkAnin::FenkAnin(const dstr& name, Fenk& n, unsigned ch)
    : ZelAnin(name, 6, 4), node(n), channel(ch) {
  EnableRefresh(true);
}

FenkAnin::~FenkAnin() {}

// Signal 2 is the node device's; "MinVal" reads 0 as the base's, "MaxVal"
// 100; "Current" reads as the base's and is refused.
const ZelDeviceTables& FenkAnin::ClassTables() {
  using A = FenkAnin;
  static constexpr ZelSignalSpec signals[] = {
      {kSigConnect, "Connect", kUnitBoolean, ZelAccess::Read,
       {ZelGetBy<A, [](const A& a, double* v) { return a.node.Read(kSigConnect, v); }>}},
  };
  static constexpr ZelParamSpec params[] = {
      {kParMaxVal, "MaxVal", kUnitOfValue, 0.0, 0.0, 0.0, ZelRange::None, ZelAccess::Read,
       {ZelGetBy<A, [](const A&) { return 100.0; }>}},
      kAninCurrentReadOnly,
      {kParOffsetAdj, "OffsetAdj", kUnitMillivolt, 3.0, -100.0, 100.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       ZelField<&A::offset>::Param, nullptr, true},
  };
  static const ZelDeviceTables tables{signals, params, &ZelAnin::ClassTables()};
  return tables;
}

int FenkAnin::SignalUnit(int sig) const {
  // Signal 3, the mean and the raw value are in the node's unit; the accumulated signal derives
  // its unit from it.
  if (sig == 3 || sig == kSigMean || sig == kSigRaw) return kFenkUnit;
  if (sig == kSigAccu) return Accumulated(kFenkUnit);
  return ZelAnin::SignalUnit(sig);
}

void FenkAnin::RefreshInput() {
  int32_t raw = static_cast<int16_t>(node.InputWord(channel));
  // An odd word above 10000 logs the first fault and is still used; an even word below 513 logs
  // the second fault and is taken as 0.
  if ((raw & 1) != 0 && raw > 10000) {
    ZelElog::Send(ZelElog::Warning, ZelElog::StatusFault1, this, 3);
  } else if ((raw & 1) == 0 && raw < 513) {
    ZelElog::Send(ZelElog::Warning, ZelElog::StatusFault2, this, 3);
    raw = 0;
  }
  // Example: raw 0 gives -100 plus the offset, raw 10922 about 0, raw 32767 gives 200.
  InputFilter().SampleReal(raw * 15.0 / 32767.0 * 20.0 - 100.0 + offset.load());
}
