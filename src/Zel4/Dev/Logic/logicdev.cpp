// The logic device, the variable device, the "vdt" command and their
// configuration keywords.
#include "Zel4/Dev/Logic/logicdev.h"

#include "OS/clock.h"
#include "Zel4/Dev/zelcfgkeys.h"
#include "Zel4/Dev/zelunit.h"
#include "OS/locks.h"

namespace {

// The connection names of slots 1 to 8, used by GetConnection.
const char* const kInputNames[LogicDevice::kInputs] = {"Input1", "Input2", "Input3", "Input4",
                                                       "Input5", "Input6", "Input7", "Input8"};

}  // namespace

// ---------------------------------------------------------------- LogicDevice

LogicDevice::LogicDevice(const dstr& name) : ZelDevice(name, false, kSignalLast, kParamLast) {
}

ZelDevice* LogicDevice::Input(int i, int* sig) const {
  // An out-of-range index gives null and leaves sig untouched.
  if (i < 0 || i >= kInputs) return nullptr;
  if (sig != nullptr) *sig = inputs[i].sig.load(std::memory_order_acquire);
  return inputs[i].dev.load(std::memory_order_acquire);
}

// The result of the inputs (see the class comment).
double LogicDevice::Result() const {
  // OR starts from 0 and AND from 1, so a device without inputs reads 1 in AND mode and 0 in OR
  // mode.
  const bool orMode = mode.load(std::memory_order_acquire) == kOr;
  double result = orMode ? 0.0 : 1.0;
  for (int i = 0; i < kInputs; ++i) {
    int s = 3;
    ZelDevice* d = Input(i, &s);
    // Inputs stop at the first empty slot. SetConnection can still fill a later slot, but it is
    // not evaluated after a gap.
    if (d == nullptr) break;   // inputs end at the first empty slot
    double v = 0.0;
    if (!ReadInput(d, s, &v)) v = 0.0;
    // OR returns the first non-zero input value itself, not 1. Example: inputs 0, 2.5, 1 give 2.5.
    if (orMode && v != 0.0) return v;
    // AND gives 0 on the first zero input, and 1.0 only when all inputs before the first empty
    // slot are non-zero. An input that cannot be read counts as 0.
    if (!orMode && v == 0.0) return 0.0;
  }
  return result;
}

template <int I>
bool LogicDevice::ReadSlot(const ZelDevice& dev, double* value) {
  int s = 3;
  ZelDevice* d = static_cast<const LogicDevice&>(dev).Input(I, &s);
  double v = 0.0;
  // Unlike Result, a failed read of a slot makes the row read fail instead of giving 0.
  if (!ReadInput(d, s, &v)) return false;
  PutValue(value, v);
  return true;
}

const ZelDeviceTables& LogicDevice::ClassTables() {
  using L = LogicDevice;
  static constexpr ZelSignalSpec signals[] = {
      {kSigValue, "Value", kNoUnit, ZelAccess::Read, {ZelCall<&L::Result>::Get}},
      {kSigFirstInput + 0, "Input1", kUnitByRule, ZelAccess::Read, {&L::ReadSlot<0>}},
      {kSigFirstInput + 1, "Input2", kUnitByRule, ZelAccess::Read, {&L::ReadSlot<1>}},
      {kSigFirstInput + 2, "Input3", kUnitByRule, ZelAccess::Read, {&L::ReadSlot<2>}},
      {kSigFirstInput + 3, "Input4", kUnitByRule, ZelAccess::Read, {&L::ReadSlot<3>}},
      {kSigFirstInput + 4, "Input5", kUnitByRule, ZelAccess::Read, {&L::ReadSlot<4>}},
      {kSigFirstInput + 5, "Input6", kUnitByRule, ZelAccess::Read, {&L::ReadSlot<5>}},
      {kSigFirstInput + 6, "Input7", kUnitByRule, ZelAccess::Read, {&L::ReadSlot<6>}},
      {kSigFirstInput + 7, "Input8", kUnitByRule, ZelAccess::Read, {&L::ReadSlot<7>}},
  };
  // The limits read as the range of a logic value and take no write.
  static constexpr ZelParamSpec params[] = {
      {kParMinVal, "MinVal", kUnitOfValue, 0.0, 0.0, 0.0, ZelRange::None, ZelAccess::Read,
       {ZelGetBy<L, [](const L&) { return 0.0; }>}},
      {kParMaxVal, "MaxVal", kUnitOfValue, 0.0, 0.0, 0.0, ZelRange::None, ZelAccess::Read,
       {ZelGetBy<L, [](const L&) { return 1.0; }>}},
      {kParMode, "Mode", kUnitInteger, kAnd, kAnd, kOr, ZelRange::Fixed, ZelAccess::ReadWrite,
       {ZelField<&L::mode>::Get, ZelSetBy<L, [](L& l, double v) {
          // The written value is truncated to an integer. Any mode other than kAnd or kOr is
          // refused and the mode stays unchanged.
          const int32_t m = ZelTrunc32(v);
          if (m != kAnd && m != kOr) return false;
          l.mode.store(m, std::memory_order_release);
          return true;
        }>}},
  };
  // Rows and parameters missing here fall back to the plain ZelDevice tables.
  static const ZelDeviceTables tables{signals, params, &ZelDevice::ClassTables()};
  return tables;
}

int LogicDevice::SignalUnit(int sig) const {
  if (sig >= kSigFirstInput && sig < kSigFirstInput + kInputs) {
    int s = 3;
    ZelDevice* d = Input(sig - kSigFirstInput, &s);
    // An input row takes the unit of the signal it reads; an empty slot has no unit.
    return d != nullptr ? d->SignalUnit(s) : kNoUnit;
  }
  return ZelDevice::SignalUnit(sig);
}

bool LogicDevice::SetConnection(int conn, ZelDevice* dev, int peerConn) {
  // Only the eight input connections are accepted; any other connection number is refused.
  if (conn < kFirstInputConn || conn >= kFirstInputConn + kInputs) return false;
  Slot& s = inputs[conn - kFirstInputConn];
  // Connecting the dummy device empties the slot.
  if (dev == &ZelDevice::DummyDevice) dev = nullptr;
  // Refuses an input that would make the chain loop back to this device. A null device always
  // empties the slot.
  if (dev != nullptr && ClosesCircle(dev)) return false;
  // The signal first, so a reader that sees the device sees its signal.
  s.sig.store(peerConn, std::memory_order_release);
  s.dev.store(dev, std::memory_order_release);
  return true;
}

ZelDevice* LogicDevice::GetConnection(int conn, const char** name, int* peerConn) {
  if (conn < kFirstInputConn || conn >= kFirstInputConn + kInputs)
    return ZelDevice::GetConnection(conn, name, peerConn);
  if (name != nullptr) *name = kInputNames[conn - kFirstInputConn];
  int s = 0;
  ZelDevice* d = Input(conn - kFirstInputConn, &s);
  // An empty slot reports peer 0 and returns null.
  if (peerConn != nullptr) *peerConn = d != nullptr ? s : 0;
  return d;
}

// ------------------------------------------------------------- VariableDevice

VariableDevice::VariableDevice(const dstr& name, ZelUnit u)
    : ZelTrigDevice(name, false, kSignalLast, kParamLast), unit(u) {
  // The wide default range holds until MinVal or MaxVal is set.
  SetRange(-kRangeLimit, kRangeLimit);
  // The integral is counted in seconds when the Accu unit is a seconds unit, otherwise in minutes.
  timeBase = IsSecUnit(SignalUnit(kSigAccu)) ? 1 : 60;
  // Creates the "vdt" command once, on the first VariableDevice made.
  VarDevCmdInit();
  EnableMonitor(true);
}

VariableDevice::~VariableDevice() {
  EnableMonitor(false);
}

// Null when dev is not a VariableDevice.
VariableDevice* VariableDevice::SafeCast(ZelDevice* dev) { return dynamic_cast<VariableDevice*>(dev); }

const ZelDeviceTables& VariableDevice::ClassTables() {
  using V = VariableDevice;
  // A write of the mean or the integral clears both; a write of TrigTime
  // clears every history time. 3 is written by the base (timed).
  static constexpr ZelSignalSpec signals[] = {
      {kSigValue, "SetPoint", kUnitByRule, ZelAccess::ReadWrite, {ZelCall<&V::Newest>::Get}},
      {kSigMean, "Mean", kUnitByRule, ZelAccess::ReadCommand,
       {ZelGetBy<V, [](const V& d) {
          const uint32_t n = d.count.load(std::memory_order_acquire);
          // sum holds the values divided by 100, so the factor 100 gives back the plain average of
          // the newest value. It reads 0 before the first pass.
          return n == 0 ? 0.0 : 100.0 * d.sum.load(std::memory_order_acquire) / n;
        }>,
        ZelWriteBy<V, [](V& d, double) { d.ClearMean(); }>}},
      {kSigAccu, "Accu", kUnitByRule, ZelAccess::ReadCommand,
       {ZelGetBy<V, [](const V& d) {
          // Each pass adds value/100 over rate ms. Example: value 50, rate 100, ten passes give
          // sum 5, so 5·100/10 = 50 value-seconds when timeBase is 1.
          return d.sum.load(std::memory_order_acquire) * MonitorRate() / (10.0 * d.timeBase);
        }>,
        ZelWriteBy<V, [](V& d, double) { d.ClearMean(); }>}},
      {kSigTrigTime, "TrigTime", kUnitMs, ZelAccess::ReadCommand,
       {ZelGetBy<V, [](const V& d) {
          std::lock_guard<Mutex> g(d.histMx);
          // The time of the newest history entry.
          return d.hist.entries[d.hist.newest].time;
        }>,
        ZelWriteBy<V, [](V& d, double) {
          std::lock_guard<Mutex> g(d.histMx);
          // Clears only the times. "vdt" skips entries whose time is 0, so its listing becomes
          // empty.
          for (VarDevBuf::Entry& e : d.hist.entries) e.time = 0;
        }>}},
  };
  // MinVal at most MaxVal, MaxVal at least MinVal (DefParam).
  static constexpr ZelParamSpec params[] = {
      {kParMinVal, "MinVal", kUnitOfValue, 0.0, 0.0, 0.0, ZelRange::ByRule, ZelAccess::ReadWrite,
       {nullptr, ZelSetBy<V, [](V& d, double v) { d.SetMinValue(v); }>}, nullptr, true},
      {kParMaxVal, "MaxVal", kUnitOfValue, 0.0, 0.0, 0.0, ZelRange::ByRule, ZelAccess::ReadWrite,
       {nullptr, ZelSetBy<V, [](V& d, double v) { d.SetMaxValue(v); }>}, nullptr, true},
  };
  static const ZelDeviceTables tables{signals, params, &ZelTrigDevice::ClassTables()};
  return tables;
}

void VariableDevice::ClearMean() {
  sum.store(0.0, std::memory_order_release);
  count.store(0, std::memory_order_release);
}

int VariableDevice::SignalUnit(int sig) const {
  switch (sig) {
    case kSigValue:
    case kSigMean: return unit;
    // Units up to the offset are given their accumulated form; a larger unit is used as it stands.
    case kSigAccu: return unit <= kUnitAccumulatedOffset ? Accumulated(unit) : unit;
    default: return ZelTrigDevice::SignalUnit(sig);
  }
}

double VariableDevice::Newest() const {
  std::lock_guard<Mutex> g(histMx);
  // The value of the newest history entry, which is what row 3 reads.
  return hist.entries[hist.newest].value;
}

VarDevBuf VariableDevice::History() const {
  std::lock_guard<Mutex> g(histMx);
  // Returns a copy taken under the lock, so callers can use it without holding histMx.
  return hist;
}

bool VariableDevice::DefParam(int par, double* def, double* min, double* max) const {
  // MinVal may range up to the current MaxVal, and MaxVal down to the current MinVal, so the two
  // cannot cross.
  if (par == kParMinVal) return PutParamDef(def, min, max, -kRangeLimit, -kRangeLimit, MaxValue());
  if (par == kParMaxVal) return PutParamDef(def, min, max, kRangeLimit, MinValue(), kRangeLimit);
  return ZelTrigDevice::DefParam(par, def, min, max);
}

void VariableDevice::TrigNow(double value) {
  std::lock_guard<Mutex> g(histMx);
  // A value equal to the newest entry adds nothing, so the history holds only changes.
  if (value == hist.entries[hist.newest].value) return;
  // The ring overwrites its oldest entry once all kSize entries are in use.
  hist.newest = (hist.newest + 1) % VarDevBuf::kSize;
  hist.entries[hist.newest] = {value, linuxHlpClockMs()};
}

void VariableDevice::MonitorState() {
  // Only the regulator thread adds; the loads and stores need no lock.
  sum.store(sum.load(std::memory_order_relaxed) + Newest() / 100.0, std::memory_order_release);
  count.fetch_add(1, std::memory_order_acq_rel);
}

// ------------------------------------------------------------------ "vdt"

VarDevCmd::VarDevCmd() : UserCmd("vdt", "<name>") {}

int VarDevCmd::Execute(TokenList& words, FILE*, FILE* out) {
  const char* name = words.Word(1);
  // Only a device of type VariableDevice is accepted; any other device name counts as not found.
  VariableDevice* dev = name != nullptr ? VariableDevice::SafeCast(ZelDevice::FindExisting(name)) : nullptr;
  if (dev == nullptr) {
    fprintf(out, "vardev not found\n");
    // Returns 4 when the name is missing or is not a variable device.
    return 4;
  }
  const VarDevBuf h = dev->History();
  // Starts one past the newest entry, so the entries print from oldest to newest.
  for (unsigned k = 1; k <= VarDevBuf::kSize; ++k) {
    const VarDevBuf::Entry& e = h.entries[(h.newest + k) % VarDevBuf::kSize];
    // Entries with time 0 are skipped, whether never written or cleared through TrigTime.
    if (e.time != 0) fprintf(out, "%ld -> %f\n", static_cast<long>(e.time), e.value);
  }
  return 0;
}

VarDevCmd* VarDevCmdInit() {
  // The command is created on the first call only; later calls return the same object.
  static VarDevCmd* cmd = new VarDevCmd;
  return cmd;
}

// ---------------------------------------------------------------- keywords

template <>
const char* const CfgType<LogicDevice>::TypeName = "LOGICDEVICE";

template <>
LogicDevice* CfgType<LogicDevice>::Create() const {
  dstr name;
  if (!ZelCfgNewName(*this, &name)) return nullptr;
  LogicDevice* dev = ZelDevice::Make<LogicDevice>(name);
  int i = 0;
  dstr ref;
  // Each read consumes the attribute, so the next read finds the next one.
  while (GetString("use_input", &ref)) {
    ZelDevice* in = nullptr;
    int sig = 3;
    // A reference names a device, optionally followed by a signal. Without a signal, input 3 is
    // used.
    if (!ZelParseSignalRef(ref, &in, &sig)) {
      CfgMessage("dev not found");
      return nullptr;
    }
    // A ninth input falls outside the connections and is refused here.
    if (!dev->SetConnection(LogicDevice::kFirstInputConn + i, in, sig)) {
      CfgMessage("connection failed");
      return nullptr;
    }
    ++i;
  }
  // Fewer than two inputs is reported as "dev not found", the same message as a reference that
  // finds no device.
  if (i < 2) {
    CfgMessage("dev not found");
    return nullptr;
  }
  return dev;
}

template <>
bool CfgType<LogicDevice>::Recall(LogicDevice* obj) const {
  for (int i = 0; i < LogicDevice::kInputs; ++i) {
    int sig = 3;
    ZelDevice* in = obj->Input(i, &sig);
    // Write-back stops at the first empty slot, the same rule Result uses.
    if (in == nullptr) break;
    dstr ref(in->Name());
    // The signal is written only when it differs from 3, the default Create assumes.
    if (sig != 3) ref = ref + ":" + in->SignalName(sig);
    PutString("use_input", ref);
    // Records the input as a device this entry refers to.
    NoteRef(dstr(in->Name()));
  }
  return true;
}

template <>
const char* const CfgType<VariableDevice>::TypeName = "VARIABLEDEVICE";

template <>
VariableDevice* CfgType<VariableDevice>::Create() const {
  dstr name;
  if (!ZelCfgNewName(*this, &name)) return nullptr;
  int32_t unit = VariableDevice::kDefaultUnit;
  // "unit" is optional; a given value must lie between 1 and 100.
  if (ZelCfgOptLong(*this, "unit", &unit) && (unit < 1 || unit > 100)) {
    CfgMessage("unit range err");
    return nullptr;
  }
  return ZelDevice::Make<VariableDevice>(name, unit);
}

template <>
bool CfgType<VariableDevice>::Recall(VariableDevice* obj) const {
  // The unit is written only when it differs from the default, so an unchanged device writes back
  // just its name.
  if (obj->Unit() != VariableDevice::kDefaultUnit) PutLong("unit", obj->Unit());
  return true;
}
