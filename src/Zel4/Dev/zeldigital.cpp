// Digital inputs and outputs on ports.
#include "Zel4/Dev/zeldigital.h"

#include <strings.h>

#include <bit>
#include <cmath>
#include <cstdio>

#include "OS/clock.h"
#include "Zel4/Dev/zeldomain.h"
#include "Zel4/Dev/zelelog.h"
#include "OS/locks.h"

namespace {

// The widest field a single Port GetAt or SetAt call handles. A port wider than this starts in
// interlock mode 1, and its range is the number of its outputs instead of FieldMax.
constexpr unsigned kChunk = 16;  // widest field one Port call reads or writes
// Longest cascade chain followed when a new cascade is checked for a loop.
constexpr int kChainHops = 64;

// The field of width bits (at most 32) from first, read in port-sized pieces.
uint32_t ReadField(const Port& port, unsigned first, unsigned width) {
  // Each piece lands at its offset within the result. For example, width 20 from bit 8 reads bits
  // 8..23 into bits 0..15, then bits 24..27 shifted up by 16. The shift stays below 32 only for
  // widths up to 32.
  uint32_t v = 0;
  for (unsigned done = 0; done < width; done += kChunk) {
    const unsigned n = width - done < kChunk ? width - done : kChunk;
    v |= static_cast<uint32_t>(port.GetAt(static_cast<WORD>(first + done), static_cast<WORD>(n))) << done;
  }
  return v;
}

// True when any bit of the field (any width) is set.
bool AnyBitSet(const Port& port, unsigned first, unsigned width) {
  // Unlike ReadField, any width works: pieces are tested one at a time, and the loop stops at the
  // first nonzero piece.
  for (unsigned done = 0; done < width; done += kChunk) {
    const unsigned n = width - done < kChunk ? width - done : kChunk;
    if (port.GetAt(static_cast<WORD>(first + done), static_cast<WORD>(n)) != 0) return true;
  }
  return false;
}

// Computed in double, so a width of 32 or more gives no integer overflow. For example, width 8
// gives 255.
double FieldMax(unsigned width) { return std::ldexp(1.0, static_cast<int>(width)) - 1.0; }

}  // namespace

// Never below 1, so the Mean and Accu getters always scale by a positive period.
int32_t DigMonitorPeriodMs() {
  const int32_t r = ZelInputDevice::MonitorRate();
  return r < 1 ? 1 : r;
}

// ---------------------------------------------------------------- ZelDigin

ZelDigin::ZelDigin(const dstr& name, Port& p, unsigned b)
    : ZelInputDevice(name, true, 6, 2), port(p), bit(static_cast<uint16_t>(b)) {
  // Monitoring runs from the start. Each MonitorState call samples the bit into the log that Mean
  // and Accu read.
  EnableMonitor(true);
}

ZelDigin::~ZelDigin() {}

// 1 while the port is not operational, 0 otherwise.
uint32_t ZelDigin::Status() const { return port.Operational() ? 0u : 1u; }

// Writing 4 or 5 (any value) clears the log; the range is 0 to 1.
const ZelDeviceTables& ZelDigin::ClassTables() {
  using D = ZelDigin;
  // Shared by signals 4 and 5. The written value is ignored, which suits their Command access.
  static constexpr ZelWriteFn kClear = ZelWriteBy<D, [](D& d, double) { d.log.Clear(); }>;
  static constexpr ZelSignalSpec signals[] = {
      {kSigValue, "Value", kUnitOnOff, ZelAccess::Read, {ZelGetBy<D, [](const D& d) { return d.port.GetBit(d.bit); }>}},
      {kSigMean, "Mean", kUnitPercent, ZelAccess::ReadCommand,
       {ZelGetBy<D, [](const D& d) { return d.log.RealMean() * 100.0; }>, kClear}},
      {kSigAccu, "Accu", Accumulated(kUnitOnOff), ZelAccess::ReadCommand,
       {ZelGetBy<D,
                 [](const D& d) {
                   // The product is taken in 64 bits before the integer division by 100. For
                   // example, a period of 10 ms and Sum 250 give 2500 / 100 = 25, then 2.5.
                   return static_cast<double>(int64_t{DigMonitorPeriodMs()} * d.log.Sum() / 100) / 10.0;
                 }>,
        kClear}},
  };
  // Fixed limits of 0 and 1 that only read. With ZelRange::None, DefParam answers false, so a
  // range-tested write is refused.
  static constexpr ZelParamSpec params[] = {
      {kParMinVal, "MinVal", kUnitOfValue, 0.0, 0.0, 0.0, ZelRange::None, ZelAccess::Read, {ZelGetBy<D, [](const D&) { return 0.0; }>}},
      {kParMaxVal, "MaxVal", kUnitOfValue, 0.0, 0.0, 0.0, ZelRange::None, ZelAccess::Read, {ZelGetBy<D, [](const D&) { return 1.0; }>}},
  };
  // Numbers not in these rows go on to the ZelInputDevice chain.
  static const ZelDeviceTables tables{signals, params, &ZelInputDevice::ClassTables()};
  return tables;
}

void ZelDigin::MonitorState() {
  // The same sample goes into the log and to the mirror, if there is one, so both see one reading.
  const WORD b = port.GetBit(bit);
  log.Add(b);
  if (ZelDevice* m = Mirror()) m->DirectWrite(b);
}

// ---------------------------------------------------------------- ZelInPort

ZelInPort::ZelInPort(const dstr& name, Port& p, unsigned f, unsigned w)
    : ZelInputDevice(name, true, 6, 2),
      port(p),
      first(static_cast<uint16_t>(f)),
      width(static_cast<uint16_t>(w)) {
}

ZelInPort::~ZelInPort() {}

uint32_t ZelInPort::Status() const { return port.Operational() ? 0u : 1u; }

// 4 and 5 keep the base's behaviour (not readable) but count in whole
// numbers; the range is that of the field.
const ZelDeviceTables& ZelInPort::ClassTables() {
  using P = ZelInPort;
  // Value reads the whole field as an integer through Field. Rows 4 and 5 only change the unit and
  // keep the base's None access.
  static constexpr ZelSignalSpec signals[] = {
      {kSigValue, "Value", kUnitInteger, ZelAccess::Read, {ZelCall<&P::Field>::Get}},
      {4, "Mean", kUnitInteger, ZelAccess::None},
      {5, "Accu", kUnitInteger, ZelAccess::None},
  };
  // MaxVal is the largest value the field can hold. For example, width 4 gives 15.
  static constexpr ZelParamSpec params[] = {
      {kParMinVal, "MinVal", kUnitOfValue, 0.0, 0.0, 0.0, ZelRange::None, ZelAccess::Read, {ZelGetBy<P, [](const P&) { return 0.0; }>}},
      {kParMaxVal, "MaxVal", kUnitOfValue, 0.0, 0.0, 0.0, ZelRange::None, ZelAccess::Read,
       {ZelGetBy<P, [](const P& p) { return FieldMax(p.width); }>}},
  };
  static const ZelDeviceTables tables{signals, params, &ZelInputDevice::ClassTables()};
  return tables;
}

// Reads all width bits from first, in pieces of at most kChunk bits.
uint32_t ZelInPort::Field() const { return ReadField(port, first, width); }

void ZelInPort::MonitorState() {
  // Forwards the field to the mirror. Without a mirror, the monitor switches itself off, so later
  // ticks cost nothing.
  if (ZelDevice* m = Mirror())
    m->DirectWrite(Field());
  else
    EnableMonitor(false);
}

// ---------------------------------------------------------------- ZelDigout

ZelDigout::ZelDigout(const dstr& name, Port& p, unsigned b)
    : ZelTrigDevice(name, true, 7, 6), port(p), bit(static_cast<uint16_t>(b)) {
  // Monitoring tracks port health and adds the output's on-time to the log.
  EnableMonitor(true);
}

ZelDigout::~ZelDigout() {
}

// Signal 3 is written through the write path; writing 4 or 5 (any value)
// clears the log.
const ZelDeviceTables& ZelDigout::ClassTables() {
  using D = ZelDigout;
  static constexpr ZelWriteFn kClear = ZelWriteBy<D, [](D& d, double) { d.log.Clear(); }>;
  // Value reads the bit back from the port. The row carries no setter, so writes to signal 3 go to
  // the next row of the number along the chain.
  static constexpr ZelSignalSpec signals[] = {
      {kSigValue, "SetPoint", kUnitOnOff, ZelAccess::ReadWrite,
       {ZelGetBy<D, [](const D& d) { return d.port.GetBit(d.bit); }>}},
      {kSigMean, "Mean", kUnitPercent, ZelAccess::ReadCommand,
       {ZelGetBy<D, [](const D& d) { return d.log.RealMean() * 100.0 / DigMonitorPeriodMs(); }>, kClear}},
      {kSigAccu, "Accu", Accumulated(kUnitOnOff), ZelAccess::ReadCommand,
       {ZelGetBy<D, [](const D& d) { return static_cast<double>(d.log.Sum() / 100) / 10.0; }>, kClear}},
  };
  // There are no parameter rows of its own: the empty span passes every parameter to
  // ZelTrigDevice.
  static const ZelDeviceTables tables{signals, {}, &ZelTrigDevice::ClassTables()};
  return tables;
}

// Any value other than 0 or NaN becomes 1. For example, 0.3 gives 1 and NaN gives 0.
double ZelDigout::RangeTrunc(double value) { return value == 0.0 || std::isnan(value) ? 0.0 : 1.0; }

void ZelDigout::MonitorState() {
  const bool dead = !port.Operational();
  // Notify runs only when the port's health differs from the kSelfBlock flag, so once for each
  // change of state.
  if (dead != ((Flags() & kSelfBlock) != 0)) Notify(dead, 0);
  // Adds the period's on-time: DigMonitorPeriodMs while the bit is on, 0 while it is off.
  log.Add(onTimeInc.load(std::memory_order_acquire));
}

void ZelDigout::TrigNow(double value) {
  // NaN counts as off. The on-time increment is stored before the bit is set.
  const bool on = value != 0.0 && !std::isnan(value);
  onTimeInc.store(on ? DigMonitorPeriodMs() : 0, std::memory_order_release);
  port.SetBit(bit, on);
}

// ---------------------------------------------------------------- ZelOutPort

ZelOutPort::ZelOutPort(const dstr& name, Port& p, unsigned f, unsigned w)
    : ZelTrigDevice(name, true, 8, 8),
      port(p),
      first(static_cast<uint16_t>(f)),
      width(static_cast<uint16_t>(w)),
      mode(w > kChunk ? 1 : 0) {
  // In mode 1 the value is an output number, so the maximum is the width. For example, w = 20
  // gives 20, and w = 8 (mode 0) gives 255.
  SetRange(0.0, w > kChunk ? static_cast<double>(w) : FieldMax(w));
  EnableMonitor(true);
}

ZelOutPort::~ZelOutPort() {
  // Releases the cascade's connection 1 to this port. Taking the pointer with exchange makes sure
  // only one path releases it.
  if (ZelDevice* c = cascade.exchange(nullptr)) c->SetConnection(1, this, 0);
  // When this port is itself another out port's cascade, that owner drops its cascade connection.
  if (IsCascaded()) Owner()->SetConnection(kCascadeConn, nullptr, kSigValue);
}

namespace {
// 4 and 5 keep the base's behaviour (not readable) but count in whole numbers.
constexpr ZelSignalSpec kOutPortSignals[] = {
    {kSigValue, "SetPoint", kUnitInteger, ZelAccess::ReadWrite},
    {4, "Mean", kUnitInteger, ZelAccess::None},
    {5, "Accu", kUnitInteger, ZelAccess::None},
    {ZelOutPort::kSigCascade, "Cascade", kUnitInteger, ZelAccess::Read},
};
// The interlock mode's default follows the width.
constexpr ZelParamSpec kOutPortParams[] = {
    {ZelOutPort::kParInterLock, "InterLock", kUnitInteger, 0.0, 0.0, 2.0, ZelRange::ByRule},
    {ZelOutPort::kParSafetyZone, "SafetyZone", kUnitMs, 0.0, 0.0, ZelOutPort::kMaxSafetyZone},
};
}  // namespace

const ZelDeviceTables& ZelOutPort::ClassTables() {
  // Chained to ZelTrigDevice. InterLock's default is answered by the DefParam override, because
  // its row is ByRule.
  static const ZelDeviceTables tables{kOutPortSignals, kOutPortParams, &ZelTrigDevice::ClassTables()};
  return tables;
}

bool ZelOutPort::FieldNonZero() const { return AnyBitSet(port, first, width); }

bool ZelOutPort::Read(int sig, double* value) const {
  if (sig == kSigValue) {
    // In mode 1, a value above width selects an output on the cascade. For example, width 8 and
    // applied 11 mean output 3 of the cascade.
    const uint32_t a = Applied();
    double v;
    if (InterLock() == 1 && a > width) {
      ZelDevice* c = Cascade();
      double cv = 0.0;
      // Reports the selected number only while the cascade reads a nonzero value; otherwise it
      // reports 0.
      v = c != nullptr && ZelDevice::ReadInput(c, kSigValue, &cv) && cv != 0.0 ? a : 0.0;
    } else {
      // Reports the applied number only while some bit of the field is actually set.
      v = FieldNonZero() ? a : 0.0;
    }
    if (value != nullptr) *value = v;
    return true;
  }
  if (sig == kSigCascade) {
    ZelDevice* c = Cascade();
    // Reads the cascade's own value. False when no cascade is connected.
    return c != nullptr && ZelDevice::ReadInput(c, kSigValue, value);
  }
  return ZelTrigDevice::Read(sig, value);
}

bool ZelOutPort::IsOutPort(ZelDevice* dev) const {
  if (dev == nullptr) return false;
  // Another device counts as an out port when its InterLock parameter name matches this class's,
  // compared case-insensitively over at most 10 characters.
  const char* n = dev->ParamName(kParInterLock);
  return n != nullptr && strncasecmp(n, ParamName(kParInterLock), 10) == 0;
}

bool ZelOutPort::IsCascaded() const {
  int peer = 0;
  ZelDevice* o = Owner(&peer);
  // True only when the owner holds this port through kCascadeReport and is itself an out port.
  return o != nullptr && peer == kCascadeReport && IsOutPort(o);
}

bool ZelOutPort::SetConnection(int conn, ZelDevice* dev, int peerConn) {
  if (conn != kCascadeConn) return ZelTrigDevice::SetConnection(conn, dev, peerConn);
  if (dev != nullptr) {
    // The cascade must join on its value, with no cascade already present. It may not be this port
    // itself and must be an out port.
    if (peerConn != kSigValue || Cascade() != nullptr || dev == this || !IsOutPort(dev)) return false;
    // A chain that already leads back here would make a loop.
    ZelDevice* d = dev;
    // Walks the new device's chain of cascades. Reaching this port means the link would close a
    // loop.
    for (int hop = 0; d != nullptr && hop < kChainHops; ++hop) {
      if (d == this) return false;
      d = d->GetConnection(kCascadeReport, nullptr, nullptr);
    }
    // A chain longer than kChainHops is refused as well.
    if (d != nullptr) return false;
    double cmax = 0.0;
    // The cascade is forced into mode 1, and its MaxVal is read to extend this port's range.
    if (!dev->SetParam(kParInterLock, 1.0) || !dev->GetParam(kParMaxVal, &cmax)) return false;
    if (!dev->SetConnection(1, this, kCascadeReport)) return false;
    // Switching this port to mode 1 changes what its value means, so the output goes off first.
    if (InterLock() != 1) DirectWrite(0.0);
    ZelDevice* none = nullptr;
    // If another thread set a cascade meanwhile, the registration made on dev is undone and the
    // link is refused.
    if (!cascade.compare_exchange_strong(none, dev)) {
      dev->SetConnection(1, this, 0);  // another cascade came first
      return false;
    }
    SetInterLock(1);
    // The range becomes width plus the cascade's maximum.
    CascadeMaxChanged(cmax);
    return true;
  }
  // An output selected through the cascade goes off with it.
  if (Cascade() != nullptr && Applied() > width) DirectWrite(0.0);
  if (ZelDevice* c = cascade.exchange(nullptr)) c->SetConnection(1, this, 0);
  SetInterLock(1);
  CascadeMaxChanged(0.0);
  return true;
}

ZelDevice* ZelOutPort::GetConnection(int conn, const char** name, int* peerConn) {
  if (conn == kCascadeReport) {
    if (name != nullptr) *name = "Cascade";
    // The cascade is linked through its signal 3.
    if (peerConn != nullptr) *peerConn = 3;
    return Cascade();
  }
  return ZelTrigDevice::GetConnection(conn, name, peerConn);
}

bool ZelOutPort::GetParam(int par, double* value) const {
  const int32_t m = InterLock();
  switch (par) {
    case kParDelayUp:
    case kParDelayDown:
      // In interlock modes the delays are hidden (false), since they are held at 0.
      if (m != 0) return false;
      break;
    case kParInterLock:
      if (value != nullptr) *value = m;
      return true;
    case kParSafetyZone:
      // The value is stored even in mode 0, where the answer is false.
      if (value != nullptr) *value = safetyZone.load(std::memory_order_acquire);
      return m != 0;
    default: break;
  }
  return ZelTrigDevice::GetParam(par, value);
}

// A port wider than 16 bits starts in mode 1.
bool ZelOutPort::DefParam(int par, double* def, double* min, double* max) const {
  if (par != kParInterLock) return ZelTrigDevice::DefParam(par, def, min, max);
  // A width above kChunk defaults to mode 1, otherwise to mode 0. The range is 0 to 2 either way.
  return PutParamDef(def, min, max, width > kChunk ? 1.0 : 0.0, 0.0, 2.0);
}

void ZelOutPort::PostError(zelevent::QuickEvent code) const {
  ZelDevice* o = Owner();
  // When cascaded, the error is reported against the owner, the head of the chain.
  ZelElog::Send(ZelElog::Error, code, o != nullptr ? o : this, 3);
}

void ZelOutPort::DirectWrite(double value) {
  // Records the request so RangeTrunc and TrigWrite can compare later writes with it.
  if (InterLock() != 0) lastRequested.store(value, std::memory_order_release);
  ZelTrigDevice::DirectWrite(value);
}

bool ZelOutPort::TrigWrite(double value, uint32_t time) {
  const int32_t m = InterLock();
  if (m == 0) return ZelTrigDevice::TrigWrite(value, time);
  if (std::isnan(value)) return false;
  // A value the port could never put on is refused now, not when it is due
  // (the range may still fall meanwhile: TrigNow checks again).
  if (value != 0.0 && (value > MaxValue() || value < MinValue() ||
                       (m == 2 && std::popcount(static_cast<uint32_t>(value) & 0xFFFFu) > 1))) {
    // One error code per reason: above max, below min, or more than one bit set in mode 2.
    PostError(value > MaxValue() ? ZelElog::ClipMax : value < MinValue() ? ZelElog::ClipMin : ZelElog::InterlockRefused);
    return false;
  }
  const double last = lastRequested.load(std::memory_order_acquire);
  // A repeat of the last request, or an off, is taken at the asked time with no safety zone.
  if (value == last || value == 0.0) {
    lastRequested.store(value, std::memory_order_release);
    TrigSet(value, time);
    return true;
  }
  if (IsEnabled()) {
    lastRequested.store(value, std::memory_order_release);
    // A change while enabled goes on only after the safety zone, measured from now.
    TrigSet(value, linuxHlpClockMsShift(time, safetyZone.load(std::memory_order_acquire), linuxHlpClockMs()));
    return true;
  }
  // Tell the owner of the refusal with a pulse of blocking flag 2, unless
  // the cascade holds that flag set already.
  if ((Flags() & (1u << kCascadeReport)) == 0) {
    // A refused change raises and then clears flag kCascadeReport, as a pulse the owner can see.
    NotifyEx(true, kCascadeReport, true);
    NotifyEx(false, kCascadeReport, true);
  }
  return false;
}

bool ZelOutPort::DirectSet(double value) {
  // In the interlock modes a change goes on after the safety zone, the old
  // output off first: a direct write is the timed one at now.
  if (InterLock() != 0) return TrigWrite(value, linuxHlpClockMs());
  // Mode 0 keeps the base's direct write.
  return ZelTrigDevice::DirectSet(value);
}

double ZelOutPort::RangeTrunc(double value) {
  const int32_t m = InterLock();
  if (m == 0) return ZelTrigDevice::RangeTrunc(value);
  // Off is always accepted.
  if (value == 0.0) return 0.0;
  if (std::isnan(value)) {
    PostError(ZelElog::InterlockRefused);
    return 0.0;
  }
  if (value > MaxValue()) {
    PostError(ZelElog::ClipMax);
    return 0.0;
  }
  if (value < MinValue()) {
    PostError(ZelElog::ClipMin);
    return 0.0;
  }
  const double last = lastRequested.load(std::memory_order_acquire);
  // A value is accepted only when it repeats the last request or follows an off. Mode 2 also needs
  // at most one bit set. For example, last 0 and value 6 in mode 2 is refused, because 6 has two
  // bits.
  if (value == last || last == 0.0) {
    if (m == 1 || std::popcount(static_cast<uint32_t>(value) & 0xFFFFu) <= 1) return value;
  }
  PostError(ZelElog::InterlockRefused);
  return 0.0;
}

bool ZelOutPort::SetParam(int par, double value) {
  switch (par) {
    case kParInterLock: {
      // The same valid range as DefParam: 0 up to but not including 3.
      if (std::isnan(value) || value < 0.0 || value >= 3.0) return false;
      const int32_t asked = static_cast<int32_t>(value);
      // A port wider than kChunk always stays in mode 1. The answer is then false for any other
      // mode asked, although the mode is kept.
      const int32_t m = width > kChunk ? 1 : asked;
      // A cascade link in either direction requires mode 1.
      if (m != 1 && (Cascade() != nullptr || IsCascaded())) return false;
      if (m != InterLock()) {
        // The output goes off before the meaning of the value changes.
        DirectWrite(0.0);
        SetInterLock(m);
      }
      return InterLock() == asked;
    }
    case kParSafetyZone:
      // The range test here is separate from inRange; a cascaded port's safety zone cannot be set.
      if (IsCascaded() || !ParamInRange(par, value)) return false;
      safetyZone.store(static_cast<int32_t>(value), std::memory_order_release);
      return true;
    case kParDelayUp:
    case kParDelayDown:
      // In interlock modes only a delay of 0 is taken.
      if (InterLock() != 0 && value != 0.0) return false;
      return ZelTrigDevice::SetParam(par, value);
    default: return ZelTrigDevice::SetParam(par, value);
  }
}

void ZelOutPort::SetInterLock(int32_t m) {
  mode.store(m, std::memory_order_release);
  if (m != 0) {
    // Delays are held at 0 in the interlock modes. The base's SetParam is called directly, to get
    // past the refusal in this class's SetParam.
    ZelTrigDevice::SetParam(kParDelayUp, 0.0);
    ZelTrigDevice::SetParam(kParDelayDown, 0.0);
  }
  // Mode 1 numbers single outputs, so the maximum is the width. The other modes use the field's
  // maximum.
  const double max = m == 1 ? static_cast<double>(width) : FieldMax(width);
  SetMaxValue(max);
  NotifyParamChange(kParMaxVal, max);
}

void ZelOutPort::CascadeMaxChanged(double cascadeMax) {
  // For example, width 8 and a cascade maximum of 8.7 give 16.
  const double max = width + std::floor(cascadeMax);
  SetMaxValue(max);
  NotifyParamChange(kParMaxVal, max);
}

void ZelOutPort::OnParamChanged(const ZelDevice* dev, int par, double value) {
  // Follows only MaxVal changes of the connected cascade.
  if (par == kParMaxVal && dev != nullptr && dev == Cascade()) CascadeMaxChanged(value);
}

void ZelOutPort::MonitorState() {
  const bool dead = !port.Operational();
  // Only reports port health. Unlike ZelDigout, it keeps no log.
  if (dead != ((Flags() & kSelfBlock) != 0)) Notify(dead, 0);
}

void ZelOutPort::TrigNow(double value) {
  const int32_t m = InterLock();
  const double max = MaxValue();
  if (m == 0) {
    // Mode 0 clamps to 0..max, with NaN as 0, and writes the number across the whole field.
    double v = std::isnan(value) || value < 0.0 ? 0.0 : value > max ? max : value;
    const uint32_t n = static_cast<uint32_t>(v);
    applied.store(n, std::memory_order_release);
    port.SetAt(first, width, static_cast<WORD>(n));
    return;
  }
  // A timed write reaches here without RangeTrunc, and the range may have
  // fallen while it waited: check again, and put 0 on the port instead.
  double v = value;
  if (std::isnan(v)) {
    PostError(ZelElog::InterlockRefused);
    v = 0.0;
  } else if (v < 0.0) {
    PostError(ZelElog::ClipMin);
    v = 0.0;
  } else if (v > max) {
    PostError(ZelElog::ClipMax);
    v = 0.0;
  }
  uint32_t n = static_cast<uint32_t>(v);
  if (m == 2) {
    // Mode 2 puts a single-bit pattern on the port, so more than one bit, or a value beyond 16
    // bits, gives 0 instead.
    if (std::popcount(n & 0xFFFFu) > 1 || n > 0xFFFFu) {
      PostError(ZelElog::InterlockRefused);
      n = 0;
    }
    applied.store(n, std::memory_order_release);
    port.SetAt(first, width, static_cast<WORD>(n));
    return;
  }
  ZelDevice* c = Cascade();
  // A number beyond the width needs a cascade to carry it.
  if (n > width && c == nullptr) {
    PostError(ZelElog::ClipMax);
    n = 0;
  }
  // The previous output goes off before the new one comes on.
  const uint32_t prev = applied.load(std::memory_order_acquire);
  // Numbers 1..width name a bit of this port: number k is bit first + k - 1. Larger numbers live
  // on the cascade.
  if (prev >= 1 && prev <= width) {
    port.SetBit(static_cast<WORD>(first + prev - 1), false);
  } else if (prev > width && c != nullptr) {
    c->DirectWrite(0.0);
  }
  applied.store(n, std::memory_order_release);
  if (n >= 1 && n <= width) {
    port.SetBit(static_cast<WORD>(first + n - 1), true);
  } else if (n > width) {
    // For example, width 8 and n 11 select output 3 of the cascade. The check at 890 guarantees c
    // is set here.
    c->DirectWrite(n - width);
  }
}

// ---------------------------------------------------------------- managers

ZelDigitalManager::ZelDigitalManager(Port& p, unsigned f, unsigned count, const FxPrefix& pre,
                                     const char* bw, const char* pw, unsigned off)
    : ZelFxDevManager(nullptr),
      port(p),
      prefix(pre),
      first(f),
      last(f + (count > 0 ? count : 1) - 1),
      bitWord(bw),
      portWord(pw),
      offset(off) {}

ZelDigitalManager::~ZelDigitalManager() {
  // Removes the manager from the list before tearing down its devices.
  ListRemove(this);
  std::vector<ZelDevice*> made;
  {
    std::lock_guard<Mutex> g(mx);
    // The list is taken out under the lock, so the devices are destroyed without holding it.
    made.swap(devices);
  }
  // Newest first: a cascade is released by the port it belongs to.
  for (auto it = made.rbegin(); it != made.rend(); ++it) ZelDevice::Destroy(*it);
  // The manager owns the port and deletes it after all devices on it are gone.
  delete &port;
}

dstr ZelDigitalManager::MakeName(unsigned index, unsigned width) const {
  char buf[128];
  // Numbers shown in names start at offset + 1. For example, offset 0, index 4 and width 4 give
  // portWord(5-8); width 1 gives bitWord5.
  const unsigned n = offset + 1 + index;
  const char* pre = prefix.Prefix();
  const char* slash = prefix.Empty() ? "" : "/";
  if (width < 2)
    std::snprintf(buf, sizeof buf, "%s%s%s%u", pre, slash, bitWord.c_str(), n);
  else
    std::snprintf(buf, sizeof buf, "%s%s%s(%u-%u)", pre, slash, portWord.c_str(), n, n + width - 1);
  return dstr(buf);
}

bool ZelDigitalManager::ParseName(const dstr& name, bool inputs, unsigned& index, unsigned& width) const {
  // Raw dstr texts may move: work on a copy.
  str_buf<128> copy(name);
  const char* cur = copy.c_str();
  if (!prefix.Empty()) {
    const char* p = cur;
    // The name may start with either the prefix or, when it is not empty, the second prefix, each
    // followed by "/".
    if (!(CutMask(p, prefix.Prefix()) == 1 && CutMask(p, "/") == 1)) {
      p = cur;
      if (prefix.Second()[0] == '\0' || !(CutMask(p, prefix.Second()) == 1 && CutMask(p, "/") == 1))
        return false;
    }
    cur = p;
  }
  const char* p = cur;
  unsigned a = 0, b = 0;
  if (CutMask(p, bitWord) == 1 && CutLong(p, a) == 2) {
    // Computed in 64 bits, so a number below offset + 1 gives a negative index instead of an
    // unsigned wrap.
    const int64_t idx = int64_t{a} - 1 - offset;
    if ((inputs && a == 0) || idx < 0) return false;
    index = static_cast<unsigned>(idx);
    width = 1;
    return true;
  }
  p = cur;
  if (CutMask(p, portWord) == 1 && CutPort(p, a, b) == 2) {
    // An input port needs at least two bits, while an output port also accepts a range of one bit.
    if (inputs ? b <= a : b < a) return false;
    const int64_t idx = int64_t{a} - 1 - offset;
    if (idx < 0) return false;
    index = static_cast<unsigned>(idx);
    width = b - a + 1;
    return true;
  }
  return false;
}

// ---------------------------------------------------------------- ZelDiginManager

namespace {
Mutex& ClassListMutex() {
  // A function-local static, so it is built at first use. It guards both manager lists.
  static Mutex m;
  return m;
}
std::atomic<ZelDiginManager*> gDiginHead{nullptr};
std::atomic<ZelDigoutManager*> gDigoutHead{nullptr};

template <class M>
void Unlink(std::atomic<M*>& head, M* mgr, std::atomic<M*> M::*link) {
  std::lock_guard<Mutex> g(ClassListMutex());
  M* prev = nullptr;
  // Each manager's next link is followed until mgr is found. A manager not in the list leaves the
  // list unchanged.
  for (M* m = head.load(); m != nullptr; prev = m, m = (m->*link).load()) {
    if (m != mgr) continue;
    if (prev == nullptr)
      head.store((m->*link).load());
    else
      (prev->*link).store((m->*link).load());
    return;
  }
}
}  // namespace

ZelDiginManager::ZelDiginManager(Port& p, unsigned f, unsigned count, const FxPrefix& pre,
                                 const char* bw, const char* pw, unsigned off)
    : ZelDigitalManager(p, f, count, pre, bw, pw, off) {
  {
    std::lock_guard<Mutex> g(ClassListMutex());
    // New managers go to the front of their class's list.
    next.store(gDiginHead.load());
    gDiginHead.store(this);
  }
  CtorFinalize("Digin", false);
}

ZelDiginManager::~ZelDiginManager() { Unlink(gDiginHead, this, &ZelDiginManager::next); }

ZelDiginManager* ZelDiginManager::GetNext(const ZelDiginManager* previous) {
  // A null previous starts the walk at the head.
  return previous == nullptr ? gDiginHead.load() : previous->next.load();
}

bool ZelDiginManager::Allocate(unsigned index, unsigned width) { return AllocateDevice(index, width) != nullptr; }

ZelDevice* ZelDiginManager::AllocateDevice(unsigned index, unsigned width) {
  // The bounds checks run in 64 bits, so first + index + width cannot wrap.
  const uint64_t bit = uint64_t{FirstBit()} + index;
  if (width < 2) {
    if (bit > LastBit()) return nullptr;
  } else if (width > ZelInPort::MaxWidth || bit + width - 1 > LastBit()) {
    return nullptr;
  }
  std::lock_guard<Mutex> g(mx);
  const dstr name = MakeName(index, width);
  // Asking again for a name already made returns the existing device.
  if (ZelDevice* d = ZelDevice::FindExisting(name)) return d;
  ZelDevice* d;
  if (width < 2)
    d = ZelDevice::Make<ZelDigin>(name, GetPort(), static_cast<unsigned>(bit));
  else
    d = ZelDevice::Make<ZelInPort>(name, GetPort(), static_cast<unsigned>(bit), width);
  // A device that failed to register is destroyed, and the answer is null.
  if (!d->IsRegistered()) {
    ZelDevice::Destroy(d);
    return nullptr;
  }
  Keep(d);
  return d;
}

ZelDevice* ZelDiginManager::Create(const dstr& name) {
  unsigned index = 0, width = 0;
  if (!ParseName(name, true, index, width)) return nullptr;
  return AllocateDevice(index, width);
}

// ---------------------------------------------------------------- ZelDigoutManager

ZelDigoutManager::ZelDigoutManager(Port& p, unsigned f, unsigned count, const FxPrefix& pre,
                                   unsigned off, const char* bw, const char* pw)
    : ZelDigitalManager(p, f, count, pre, bw, pw, off), reserved(LastBit() / 32 + 1, 0u) {
  {
    // Linked to the front of the output managers' list, under the shared list mutex.
    std::lock_guard<Mutex> g(ClassListMutex());
    next.store(gDigoutHead.load());
    gDigoutHead.store(this);
  }
  CtorFinalize("Digout", false);
}

ZelDigoutManager::~ZelDigoutManager() { Unlink(gDigoutHead, this, &ZelDigoutManager::next); }

ZelDigoutManager* ZelDigoutManager::GetNext(const ZelDigoutManager* previous) {
  return previous == nullptr ? gDigoutHead.load() : previous->next.load();
}

bool ZelDigoutManager::Reserved(unsigned b) {
  std::lock_guard<Mutex> g(mx);
  // Bits past LastBit count as not reserved.
  return b <= LastBit() && (reserved[b / 32] & (1u << (b % 32))) != 0;
}

bool ZelDigoutManager::Allocate(unsigned index, unsigned width) { return AllocateDevice(index, width) != nullptr; }

ZelDevice* ZelDigoutManager::AllocateDevice(unsigned index, unsigned width) {
  std::lock_guard<Mutex> g(mx);
  const dstr name = MakeName(index, width);
  if (ZelDevice* d = ZelDevice::FindExisting(name)) return d;
  // A width of 0 or 1 makes a single output.
  const unsigned w = width < 2 ? 1 : width;
  const uint64_t bit = uint64_t{FirstBit()} + index;
  if (w > Count() || bit + w > uint64_t{LastBit()} + 1) return nullptr;
  // An output overlapping any bit already reserved is refused.
  for (uint64_t b = bit; b < bit + w; ++b)
    if ((reserved[b / 32] & (1u << (b % 32))) != 0) return nullptr;
  ZelDevice* d;
  if (w == 1)
    d = ZelDevice::Make<ZelDigout>(name, GetPort(), static_cast<unsigned>(bit));
  else
    d = ZelDevice::Make<ZelOutPort>(name, GetPort(), static_cast<unsigned>(bit), w);
  if (!d->IsRegistered()) {
    ZelDevice::Destroy(d);
    return nullptr;
  }
  // Reserves the bits only after the device registered, so a failed make leaves the bits free.
  for (uint64_t b = bit; b < bit + w; ++b) reserved[b / 32] |= 1u << (b % 32);
  Keep(d);
  return d;
}

ZelDevice* ZelDigoutManager::Create(const dstr& name) {
  unsigned index = 0, width = 0;
  if (!ParseName(name, false, index, width)) return nullptr;
  return AllocateDevice(index, width);
}
