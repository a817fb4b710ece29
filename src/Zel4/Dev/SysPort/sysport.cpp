// System port device.
#include "Zel4/Dev/SysPort/sysport.h"

#include <cmath>

#include "OS/clock.h"
#include "OS/log.h"
#include "Zel4/Dev/zelcodes.h"
#include "Zel4/Dev/zeloutput.h"
#include "lib/core/sys/zel_assert.h"
#include "OS/locks.h"

namespace {

constexpr int kParLogEnable = 1;
constexpr int kParStopFilter = 2;
constexpr int kParLogInterval = 3;
constexpr char kLogSource[] = "SystemPort";

// The integer part as the 16 bits of a port word.
WORD ToWord(double v) {
  if (std::isnan(v)) return 0;
  // Outside the int32 range the cast would be undefined, so such values give 0. Inside it the
  // fraction is cut toward zero and only the low 16 bits are kept: 70000.9 gives 70000 - 65536 =
  // 4464, and -1.5 gives -1, which is 65535.
  if (v <= -2147483648.0 || v >= 2147483647.0) return 0;
  return static_cast<WORD>(static_cast<int32_t>(v));
}

void Put(double* to, double v) { ZelDevice::PutValue(to, v); }

}  // namespace

// Without names every bitNames entry stays null. No bit signal is then named, readable or
// mirrorable, but Write of signals 4 to 19 still sets the bits.
SystemPort::SystemPort(const dstr& name, Port& p, const char* const* names)
    : ZelInputDevice(name, true, 19, 3), AlarmJob(AlarmJobPriLo, "SystemPort"), port(p) {
  if (names != nullptr)
    for (int i = 0; i < SysPortSize; ++i) bitNames[i] = names[i];
}

void SystemPort::OnRetire() {
  Cancel(0);
  ZelInputDevice::OnRetire();
}

SystemPort::~SystemPort() {
  // The mirror array is made once in SetConnection and freed only here.
  delete[] bitMirrors.load(std::memory_order_acquire);
}

int SystemPort::BitOf(int sig) {
  // Signal 4 is bit 0 and signal 19 is bit 15; signals 3 and 20 give -1.
  const int bit = sig - kFirstBitSignal;
  return bit >= 0 && bit < SysPortSize ? bit : -1;
}

// The -1 from BitOf gives null, which every caller takes as "no named bit".
const char* SystemPort::BitName(int bit) const { return bit >= 0 ? bitNames[bit] : nullptr; }

ZelDevice* SystemPort::BitMirror(int bit) const {
  // The acquire load pairs with the release store in SetConnection, so the null entries of a new
  // array are seen. Before the first bit mirror there is no array and every bit reads as
  // unmirrored.
  ZelDevice** m = bitMirrors.load(std::memory_order_acquire);
  if (m == nullptr) return nullptr;
  return std::atomic_ref<ZelDevice*>(m[bit]).load(std::memory_order_acquire);
}

bool SystemPort::AnyMirror() const {
  // SetLogging uses this to keep the device on the monitor list while any mirror exists.
  if (Mirror() != nullptr) return true;
  for (int i = 0; i < SysPortSize; ++i)
    if (BitMirror(i) != nullptr) return true;
  return false;
}

// ---------------------------------------------------------------- port access

WORD SystemPort::GetBit(WORD idx) const {
  Assert(idx<SysPortSize);
  return port.GetBit(idx);
}

WORD SystemPort::GetAt(WORD idx, WORD len) const {
  Assert(idx+len<=SysPortSize);
  return port.GetAt(idx, len);
}

void SystemPort::SetBit(WORD idx, bool on) {
  Assert(idx<SysPortSize);
  port.SetBit(idx, on);
}

void SystemPort::SetAt(WORD idx, WORD len, WORD value) {
  Assert(idx+len<=SysPortSize);
  port.SetAt(idx, len, value);
}

// ---------------------------------------------------------------- signals

// Signals 4 to 19 take the names of the bits (SignalName) and are read and
// written in Read and Write.
const ZelDeviceTables& SystemPort::ClassTables() {
  using S = SystemPort;
  static constexpr ZelSignalSpec signals[] = {
      {kSigValue, "Value", kUnitHexWord, ZelAccess::ReadWrite,
       {ZelGetBy<S, [](const S& s) { return s.GetAt(0, SysPortSize); }>,
        ZelWriteBy<S, [](S& s, double v) { return s.WriteWord(v); }>}},
  };
  static constexpr ZelParamSpec params[] = {
      // Logging on or off, restarted from the last seen value.
      {kParLogEnable, "LogEnable", kUnitBoolean, 0.0, 0.0, 1.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       {ZelCall<&S::LogEnabled>::Get, ZelSetBy<S, [](S& s, double v) { s.SetLogging(v != 0.0); }>}},
      {kParStopFilter, "StopFilter", kUnitHexWord, 0.0, 0.0, 65535.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       ZelField<&S::stopFilter, &ToWord>::Param},
      // Defined only.
      {kParLogInterval, "LogInterval", kUnitInteger, 20.0, 4.0, 1000.0},
  };
  static const ZelDeviceTables tables{signals, params, &ZelInputDevice::ClassTables()};
  return tables;
}

int SystemPort::SignalUnit(int sig) const {
  return sig == kSigValue ? ZelInputDevice::SignalUnit(sig) : kUnitOnOff;
}

const char* SystemPort::SignalName(int sig) const {
  if (const char* n = BitName(BitOf(sig))) return n;
  return ZelInputDevice::SignalName(sig);
}

bool SystemPort::Read(int sig, double* value) const {
  const int bit = BitOf(sig);
  // Only named bits are read here; an unnamed bit signal goes to ZelInputDevice::Read. Write,
  // unlike this, sets any of the 16 bits.
  if (BitName(bit) != nullptr) {
    Put(value, GetBit(static_cast<WORD>(bit)));
    return true;
  }
  return ZelInputDevice::Read(sig, value);
}

bool SystemPort::Write(int sig, double value, uint32_t time) {
  const int bit = BitOf(sig);
  if (bit >= 0) {
    SetBit(static_cast<WORD>(bit), value != 0.0);
    return true;
  }
  return ZelInputDevice::Write(sig, value, time);
}

bool SystemPort::WriteWord(double value) {
  // The integer part of a value of 0 to 65535 (what the port can hold);
  // anything else would put another word on the port than was asked.
  if (!(value > -1.0 && value < 65536.0)) {
    // The negated test also refuses NaN. 65535.7 passes and writes 65535, and -0.5 passes and
    // writes 0.
    ZelClampNote::RecordRefusal(this, "the value is no 16-bit word");
    return false;
  }
  SetAt(0, SysPortSize, ToWord(value));
  return true;
}

void SystemPort::DirectWrite(double value) {
  if (!Write(kSigValue, value, linuxHlpClockMs())) ZelClampNote::RecordRefusal(this, "the port refused the value");
}

bool SystemPort::TrigWrite(double value, uint32_t time) { return Write(kSigValue, value, time); }

bool SystemPort::SetConnection(int conn, ZelDevice* dev, int peerConn) {
  const uint32_t c = static_cast<uint32_t>(conn);
  // A bit is taken only from a connection number with the ConnSide flag set, so ConnSide | 5 means
  // bit 1. Unnamed bits, other peer signals and requests without the flag go to the base class.
  const int bit = (c & ConnSide) != 0 ? BitOf(static_cast<int>(c & ~ConnSide)) : -1;
  if (bit < 0 || BitName(bit) == nullptr || peerConn != kSigValue)
    return ZelInputDevice::SetConnection(conn, dev, peerConn);
  // Under the lock only one request can make the array, and entries are installed one at a time.
  std::lock_guard<Mutex> g(mirrorMx);
  ZelDevice** m = bitMirrors.load(std::memory_order_acquire);
  if (m == nullptr) {
    // The entries start null and are published with release, for BitMirror's readers.
    m = new ZelDevice*[SysPortSize]();
    bitMirrors.store(m, std::memory_order_release);
  }
  return InitMirror(dev, m[bit], kFirstBitSignal + bit);
}

// ---------------------------------------------------------------- parameters

void SystemPort::SetLogging(bool on) {
  {
    std::lock_guard<Mutex> g(logMx);
    // Logging starts again from the last seen word, so changes made while logging was off are not
    // reported.
    lastLogged = lastSeen.load(std::memory_order_acquire);
    logEnable.store(on, std::memory_order_release);
  }
  // This is called outside the log lock; with logging off the device still stays monitored while
  // any mirror exists.
  EnableMonitor(on || AnyMirror());
}

// ---------------------------------------------------------------- passes

void SystemPort::MonitorState() {
  const WORD v = GetAt(0, SysPortSize);
  const WORD last = lastSeen.load(std::memory_order_relaxed);
  // An unchanged word writes nothing, so mirrors are written only on a change.
  if (v == last) return;
  if (ZelDevice* m = Mirror()) m->DirectWrite(v);
  // Only flipped bits reach their bit mirrors: with last 0x0005 and now 0x0004, changed is 0x0001,
  // so only bit 0's mirror gets 0.
  const WORD changed = v ^ last;
  for (int i = 0; i < SysPortSize; ++i) {
    if ((changed & (1u << i)) == 0) continue;
    if (ZelDevice* m = BitMirror(i)) m->DirectWrite((v >> i) & 1u);
  }
  // The word is stored only after the mirrors are written; SetLogging reads it as the start of
  // logging.
  lastSeen.store(v, std::memory_order_release);
  // The log job compares against lastLogged, not lastSeen, so several changes before it runs are
  // merged into one report.
  if (LogEnabled()) Set(linuxHlpClockMs());
}

void SystemPort::StartJob() {
  std::lock_guard<Mutex> g(logMx);
  const WORD v = GetAt(0, SysPortSize);
  if (v == lastLogged) return;
  // Bits in StopFilter are left out of the report, yet lastLogged takes the whole word, so a
  // stopped change is not reported later either. With v 0x0003, lastLogged 0 and filter 0x0002,
  // only bit 0 is logged.
  const WORD logged = static_cast<WORD>((v ^ lastLogged) & ~StopFilter());
  for (int i = 0; i < SysPortSize; ++i) {
    if ((logged & (1u << i)) == 0 || bitNames[i] == nullptr) continue;
    Log::Msg(Log::Debug, kLogSource, "%s/%s changed to %d", Name(), bitNames[i],
             static_cast<int>((v >> i) & 1u));
  }
  lastLogged = v;
}
