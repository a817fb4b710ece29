// The part logger and its keyword.
#include "Zel4/Dev/Engines/partlogger.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "OS/clock.h"
#include "Zel4/Dev/zelcfgkeys.h"
#include "Zel4/Dev/zeldelegate.h"
#include "lib/core/sys/datafile.h"
#include "lib/core/sys/filestamp.h"
#include "OS/locks.h"

namespace {

// Indexed by slot number minus one; SignalName and SaveLog both use it, so each part-log line
// carries the same name as its slot signal.
constexpr const char* kSlotNames[PartLogger::kSlotMax] = {
    "SlotAccu1",  "SlotAccu2",  "SlotAccu3",  "SlotAccu4",  "SlotAccu5",  "SlotAccu6",  "SlotAccu7",
    "SlotAccu8",  "SlotAccu9",  "SlotAccu10", "SlotAccu11", "SlotAccu12", "SlotAccu13", "SlotAccu14",
    "SlotAccu15", "SlotAccu16", "SlotAccu17", "SlotAccu18", "SlotAccu19", "SlotAccu20"};

}  // namespace

PartLogger::PartLogger(const dstr& name, ZelDevice& in)
    : ZelTrigDevice(name, false, kSignalLast, kParamLast), input(&in) {
  // Until MakeSlots sets a count the range stays 0 to 0; MakeSlots then widens it to 0 to n.
  SetRange(0.0, 0.0);
}

// Each queued save calls SaveLog through this object's pointer, so the destructor spins until the
// count of pending saves falls to 0.
PartLogger::~PartLogger() {
  while (savesPending.load() > 0) linuxHlpSleep(1);
}

unsigned PartLogger::SlotCount() const {
  std::lock_guard<Mutex> g(lock);
  return count;
}

unsigned PartLogger::CurrentSlot() const {
  std::lock_guard<Mutex> g(lock);
  return current;
}

double PartLogger::ReadInput() const {
  double v = 0.0;
  ZelDevice* in = input.load();
  // An unreadable or non-finite input counts as 0, so no NaN or infinity reaches the slots or
  // lastReading.
  if (in == nullptr || !ZelDevice::ReadInput(in, kInputSignal, &v) || !std::isfinite(v)) return 0.0;
  return v;
}

// The slot signals 4 to 3 + n exist only while the slots do: they stay out
// of the table, so a number beyond the slots keeps the base's answer.
const ZelDeviceTables& PartLogger::ClassTables() {
  using P = PartLogger;
  static constexpr ZelSignalSpec signals[] = {
      {kSigSlotNo, "SlotNo", kUnitInteger, ZelAccess::ReadWrite, {ZelCall<&P::CurrentSlot>::Get}},
  };
  // The slot count ("MaxVal"): set once, a whole number; setting it again
  // takes only the same count.
  static constexpr ZelParamSpec params[] = {
      {kParSlots, "MaxVal", kUnitInteger, 0.0, 0.0, kSlotMax, ZelRange::Fixed, ZelAccess::ReadWrite,
       {ZelCall<&P::SlotCount>::Get, ZelSetBy<P, [](P& p, double v) { return p.MakeSlots(v); }>}, nullptr, true},
  };
  static const ZelDeviceTables tables{signals, params, &ZelTrigDevice::ClassTables()};
  return tables;
}

const char* PartLogger::SignalName(int sig) const {
  // Only signals 4 to 3 + count are slot names; with 3 slots, 4 to 6 are "SlotAccu1" to
  // "SlotAccu3", and 7 goes to the base.
  if (sig >= kSigFirstSlot && sig < kSigFirstSlot + static_cast<int>(SlotCount())) return kSlotNames[sig - kSigFirstSlot];
  return ZelTrigDevice::SignalName(sig);
}

int PartLogger::SignalUnit(int sig) const {
  if (sig >= kSigFirstSlot && sig < kSigFirstSlot + static_cast<int>(SlotCount())) {
    ZelDevice* in = input.load();
    return in != nullptr ? in->SignalUnit(kInputSignal) : kNoUnit;
  }
  return ZelTrigDevice::SignalUnit(sig);
}

bool PartLogger::Read(int sig, double* value) const {
  if (sig == kSigConnect) {
    double v;
    ZelDevice* in = input.load();
    // No lock is taken: the input pointer is atomic and the answer depends only on whether signal
    // 5 reads.
    PutValue(value, in != nullptr && ZelDevice::ReadInput(in, kInputSignal, &v) ? 1.0 : 0.0);
    return true;
  }
  if (sig >= kSigFirstSlot && sig < kSigFirstSlot + static_cast<int>(kSlotMax)) {
    // The input is read before the lock is taken. For the current slot the live increase is added:
    // slot 2 current, slots[1] 10, lastReading 100, reading 104 reads 14.
    const double reading = ReadInput();
    std::lock_guard<Mutex> g(lock);
    const unsigned i = static_cast<unsigned>(sig - kSigFirstSlot);
    // A slot signal up to kSlotMax but past count is refused here and never reaches the base.
    if (i >= count) return false;
    double v = slots[i];
    if (current == i + 1) v += reading - lastReading;
    PutValue(value, v);
    return true;
  }
  return ZelTrigDevice::Read(sig, value);
}

bool PartLogger::Write(int sig, double value, uint32_t time) {
  if (sig >= kSigFirstSlot && sig < kSigFirstSlot + static_cast<int>(kSlotMax)) {
    const double reading = ReadInput();
    {
      std::lock_guard<Mutex> g(lock);
      if (static_cast<unsigned>(sig - kSigFirstSlot) >= count) return false;
      // A write of any value to any existing slot zeroes every slot; resetting lastReading
      // restarts the current slot's accumulation from this reading.
      for (unsigned i = 0; i < count; ++i) slots[i] = 0.0;
      lastReading = reading;
    }
    QueueSave();
    return true;
  }
  return ZelTrigDevice::Write(sig, value, time);
}

void PartLogger::TrigNow(double value) {
  const double reading = ReadInput();
  {
    std::lock_guard<Mutex> g(lock);
    // The increase since the last change is credited to the slot that was current before the
    // switch: current 1, lastReading 50, reading 58 adds 8 to slots[0].
    if (current >= 1 && current <= count) slots[current - 1] += reading - lastReading;
    lastReading = reading;
    const double r = std::round(value);
    // Rounding then clamping: 2.6 selects 3 when count is at least 3; with 2 slots, or for any
    // negative value, it selects 0, which credits nothing.
    current = r >= 1.0 && r <= count ? static_cast<unsigned>(r) : 0;
  }
  QueueSave();
}

bool PartLogger::SetConnection(int conn, ZelDevice* dev, int peerConn) {
  if (conn != kConnInput) return ZelTrigDevice::SetConnection(conn, dev, peerConn);
  // A null device or one that would close a circle is refused, and the previous input stays.
  if (dev == nullptr || ClosesCircle(dev)) return false;
  input.store(dev);
  return true;
}

ZelDevice* PartLogger::GetConnection(int conn, const char** name, int* peerConn) {
  if (conn != kConnInput) return ZelTrigDevice::GetConnection(conn, name, peerConn);
  if (name != nullptr) *name = "Input";
  if (peerConn != nullptr) *peerConn = kInputSignal;
  return input.load();
}

bool PartLogger::MakeSlots(double value) {
  // A fractional count is refused before the lock is taken.
  if (value != std::floor(value)) return false;
  const unsigned n = static_cast<unsigned>(value);
  {
    std::lock_guard<Mutex> g(lock);
    // A count of 0 leaves no slots, so a nonzero count can still be set later; once slots exist
    // only the same count succeeds, without clearing them.
    if (count != 0) return n == count;
    count = n;
    for (double& s : slots) s = 0.0;
  }
  SetRange(0.0, n);
  return true;
}

bool PartLogger::LogFileName(const char* devName, char* buf, unsigned size) {
  // Hidden names and names with the other separator are not made either.
  if (!SafeFileName(devName) || devName[0] == '.' || strchr(devName, '\\') != nullptr) return false;
  const int n = snprintf(buf, size, "%s.plg", devName);
  // snprintf returns the full length it needed, so a value at or above size means the path was cut
  // and is refused.
  return n > 0 && static_cast<unsigned>(n) < size;
}

bool PartLogger::SaveLog() const {
  char path[ZelDevice::NameMax + 8];
  if (!LogFileName(Name(), path, sizeof path)) return false;
  std::string text;
  {
    std::lock_guard<Mutex> g(lock);
    // The text is built under the lock, so the file holds one consistent set of slots; the file
    // write happens after the lock is released.
    for (unsigned i = 0; i < count; ++i) {
      char line[64];
      snprintf(line, sizeof line, "%s %.6g\n", kSlotNames[i], slots[i]);
      text += line;
    }
  }
  return ReplaceFile(path, text.data(), text.size());
}

// Hands the write to the delegate worker; the destructor waits for it.
void PartLogger::QueueSave() {
  char probe[ZelDevice::NameMax + 8];
  // A device name without a part log queues nothing and adds nothing to the pending count.
  if (!LogFileName(Name(), probe, sizeof probe)) return;
  // The count rises before the handoff, so the destructor cannot see zero while a save is on its
  // way.
  savesPending.fetch_add(1);
  PartLogger* self = this;
  auto save = [](void* p) {
    PartLogger* logger = *static_cast<PartLogger**>(p);
    logger->SaveLog();
    logger->savesPending.fetch_sub(1);
  };
  // When the delegate refuses the job, the count is taken back so the destructor does not wait for
  // a save that never runs.
  if (!ZelDelegate(save, &self, sizeof self, false)) savesPending.fetch_sub(1);
}

// ---------------------------------------------------------------- keyword

template <>
const char* const CfgType<PartLogger>::TypeName = "PARTLOGGER";

namespace {
constexpr ZelCfgAttr<PartLogger> kAttrs[] = {
    {"use_input", ZelCfgKind::Device, [](const PartLogger& p) { return ZelCfgValue::Of(p.InputDevice()); }},
};
}  // namespace

template <>
PartLogger* CfgType<PartLogger>::Create() const {
  dstr name;
  if (!ZelCfgNewName(*this, &name)) return nullptr;
  // Attribute values come in kAttrs order, so v[0] holds use_input's device.
  std::array<ZelCfgValue, std::size(kAttrs)> v;
  if (!ZelCfgReadAttrs(*this, kAttrs, &v)) return nullptr;
  return ZelDevice::Make<PartLogger>(name, *v[0].dev);
}

template <>
bool CfgType<PartLogger>::Recall(PartLogger* obj) const {
  // Only use_input is written back; the slot count is not among the attributes.
  ZelCfgRecallAttrs(*this, kAttrs, *obj);
  return true;
}
