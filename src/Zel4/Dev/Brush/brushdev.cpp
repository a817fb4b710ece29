// The brush device, its global table and the "BRUSHDEVICE" keyword.
#include "Zel4/Dev/Brush/brushdev.h"

#include <string>

#include "OS/clock.h"
#include "Zel4/Dev/zelelog.h"
#include "Zel4/Dev/zeloutput.h"
#include "Zel4/Sup/brushcmd.h"
#include "Zel4/Dev/zelcfgkeys.h"
#include "OS/locks.h"

namespace {

// Names reported by GetConnection for the channel connections, indexed by connection minus
// kFirstChannelConn, so connection 4 is "Param1".
const char* const kParamNames[BrushDevice::kChannels] = {"Param1", "Param2", "Param3", "Param4", "Param5"};

ZelDevice* Dummy() { return &ZelDevice::DummyDevice; }

// Installed with BrushCmd by the constructor: maps a device to its table collection, or to null
// for any device that SafeCast rejects.
BrushTabCollection* TableLookup(ZelDevice* dev) {
  BrushDevice* b = BrushDevice::SafeCast(dev);
  return b != nullptr ? &b->BrushTables() : nullptr;
}

// A write value as a brush or table number; false for a value that is none.
bool ToNumber(double v, uint32_t* n) {
  // The negated test also rejects NaN, which fails both comparisons, and rejects any negative
  // value. An accepted fraction is truncated by the cast, so 3.7 becomes number 3.
  if (!(v >= 0.0 && v <= 4294967295.0)) return false;
  *n = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

// ------------------------------------------------------------------ GlobalTab

GlobalTab::GlobalTab(const dstr& d) : path(d + "/global.bt") {
  // The first table is read before the watch starts; from then on only FileEvent or an explicit
  // Reload replaces it.
  Reload();
  SetWatchPath(path.c_str());
}

GlobalTab::~GlobalTab() { RemoveWatch(); }

void GlobalTab::FileEvent(const FSEVENT*) { Reload(); }

std::shared_ptr<const BrushTab> GlobalTab::Table() const {
  std::lock_guard<Mutex> g(slotMx);
  return table;
}

void GlobalTab::Reload() {
  // reloadMx keeps whole reloads one at a time. slotMx is taken only inside Table() and for the
  // final swap, so readers never wait while the file is being read.
  std::lock_guard<Mutex> r(reloadMx);
  std::shared_ptr<const BrushTab> old = Table();
  // The old table only learns that it is no longer valid; its brushes stay
  // as they are for the readers still holding it.
  std::shared_ptr<BrushTab> fresh = BrushTab::FromFile(path.c_str(), const_cast<BrushTab*>(old.get()));
  // A file that parses into an invalid table is dropped, so the slot holds null, as it does for a
  // missing file, until a valid file is read.
  if (fresh != nullptr && !fresh->Valid()) fresh.reset();
  std::lock_guard<Mutex> g(slotMx);
  table = std::move(fresh);
}

// ---------------------------------------------------------------- BrushDevice

dstr BrushDevice::CacheName(const char* deviceName) {
  // A null name gives ".cache"; "a/b" gives "a_b.cache".
  std::string n = deviceName != nullptr ? deviceName : "";
  for (char& c : n)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '_';
  n += ".cache";
  return dstr(n.c_str());
}

BrushDevice::BrushDevice(const dstr& name, const dstr& d)
    : ZelInputDevice(name, false, kSignalLast, kParamLast),
      dir(d),
      tables(d, CacheName(name.c_str())),
      global(d) {
  BrushCmd::SetTableLookup(TableLookup);
  // Goes through the base Write to the "Table" writer, SelectTable(0): table 0 is loaded and the
  // brush number reset to 0.
  Write(kSigTable, 0.0, 0);
}

BrushDevice::~BrushDevice() {}

BrushDevice* BrushDevice::SafeCast(ZelDevice* dev) {
  // The signal name is checked first, and only a device whose signal 2 is named "Table" reaches
  // the dynamic_cast.
  if (dev == nullptr) return nullptr;
  const char* n = dev->SignalName(kSigTable);
  if (n == nullptr || std::string(n) != "Table") return nullptr;
  return dynamic_cast<BrushDevice*>(dev);
}

std::shared_ptr<const BrushTab> BrushDevice::BrushTable(bool useGlobal) const {
  if (useGlobal) {
    std::shared_ptr<const BrushTab> g = global.Table();
    if (g != nullptr && g->Valid()) return g;
  }
  std::shared_ptr<const BrushTab> cur = tables.Current();
  if (cur != nullptr) return cur;
  // The empty table lives for the whole run: no owner to share.
  return std::shared_ptr<const BrushTab>(std::shared_ptr<const BrushTab>(), &BrushTab::Empty());
}

// Counts from channel 1 up to the first empty slot: with channels 1, 2 and 4 connected this gives
// 2.
int BrushDevice::NumChannels() const {
  int n = 0;
  while (n < kChannels && channels[n].dev.load(std::memory_order_acquire) != Dummy()) ++n;
  return n;
}

const BrushPar* BrushDevice::Lookup(uint32_t n, std::shared_ptr<const BrushTab>* holder) const {
  // Only numbers above 900 try the global table. 905 looks up global brush 5; if that brush is
  // absent or the global table is invalid, brush 905 of the current table is tried instead. 900
  // and below go straight to the current table.
  if (n > kGlobalBase) {
    std::shared_ptr<const BrushTab> g = global.Table();
    if (g != nullptr && g->Valid()) {
      const BrushPar& b = g->get_brush(n - kGlobalBase);
      if (b) {
        *holder = std::move(g);
        return &b;
      }
    }
  }
  std::shared_ptr<const BrushTab> cur = BrushTable(false);
  // An invalid table counts as the zero table: only brush 0 exists.
  if (!cur->Valid()) return n == 0 ? &BrushPar::Zero() : nullptr;
  const BrushPar& b = cur->get_brush(n);
  if (!b) return nullptr;
  *holder = std::move(cur);
  return &b;
}

bool BrushDevice::SetBrush(uint32_t n, uint32_t t, bool* taken) {
  std::shared_ptr<const BrushTab> holder;
  const BrushPar* b = Lookup(n, &holder);
  if (b == nullptr) return false;
  // The number is stored before any channel is written, so it reads n even when a channel then
  // refuses its value.
  brushNo.store(n, std::memory_order_release);
  // SysLag is added in uint32_t arithmetic, so the sum wraps modulo 2^32.
  const uint32_t when = t + static_cast<uint32_t>(sysLag.load(std::memory_order_acquire));
  bool all = true;
  for (int k = 0; k < kChannels; ++k) {
    const double v = (*b)[static_cast<uint32_t>(k)];
    // A value equal to kSkip (-999) leaves its channel unwritten and does not count against
    // *taken; empty channels are likewise skipped.
    if (v == kSkip) continue;
    ZelDevice* d = channels[k].dev.load(std::memory_order_acquire);
    if (d == Dummy()) continue;
    const int sig = channels[k].sig.load(std::memory_order_acquire);
    // Each channel gets value x factor: value 50 with Offset 120 % sends 60. A refusal clears all,
    // but the loop still writes the remaining channels.
    if (!d->Write(sig, v * channels[k].factor.load(std::memory_order_acquire), when)) all = false;
  }
  if (taken != nullptr) *taken = all;
  return true;
}

bool BrushDevice::Apply(double value, uint32_t time) {
  uint32_t n = 0;
  bool taken = true;
  // When ToNumber fails, n stays 0, so the event reports brush 0 together with the current table's
  // index.
  if (!ToNumber(value, &n) || !SetBrush(n, time, &taken)) {
    // Not found: the brush and the outputs stay as they are.
    const std::shared_ptr<const BrushTab> cur = BrushTable(false);
    ZelElog::Send(ZelElog::Error, ZelElog::BrushValueFault, "sdd", Name(), static_cast<int>(n),
                  static_cast<int>(cur->Index()));
    ZelClampNote::RecordRefusal(this, "no such brush");
    return false;
  }
  // No event is logged here. The brush number has already changed, and the other channels have
  // taken their values.
  if (!taken) {
    ZelClampNote::RecordRefusal(this, "a channel refused its value");
    return false;
  }
  return true;
}

bool BrushDevice::TrigWrite(double value, uint32_t time) {
  if (!Apply(value, time)) return false;
  // The mirror gets the original value only after the brush landed, and the mirror's result is
  // ignored.
  if (ZelDevice* m = Mirror()) m->TrigWrite(value, time);
  return true;
}

void BrushDevice::DirectWrite(double value) {
  // Stamped with the current clock time, so channel writes are still delayed by SysLag.
  if (!Apply(value, linuxHlpClockMs())) return;
  if (ZelDevice* m = Mirror()) m->DirectWrite(value);
}

bool BrushDevice::LoadTable(uint32_t n) {
  // Reset before the load, so the brush number reads 0 even when the load fails.
  brushNo.store(0, std::memory_order_release);
  // Numbers above kMaxTable are rejected without asking the collection; both kinds of failure log
  // the table event.
  if (n <= BrushTabCollection::kMaxTable && tables.LoadTable(n)) return true;
  ZelElog::Send(ZelElog::Error, ZelElog::BrushTableFault, "sd", Name(), static_cast<int>(n));
  return false;
}

// The factor of channel K in percent.
template <int K>
bool BrushDevice::GetOffset(const ZelDevice& d, double* value) {
  // A factor of 1.25 reads as 125.
  PutValue(value, static_cast<const BrushDevice&>(d).channels[K].factor.load(std::memory_order_acquire) * 100.0);
  return true;
}
template <int K>
bool BrushDevice::SetOffset(ZelDevice& d, double value) {
  // The percent is stored as a factor, so 80 becomes 0.8; no range check is made here.
  static_cast<BrushDevice&>(d).channels[K].factor.store(value / 100.0, std::memory_order_release);
  return true;
}

// The channel signals 4 to 8 take the unit of their channel's signal and are
// read and written in Read and Write.
const ZelDeviceTables& BrushDevice::ClassTables() {
  using B = BrushDevice;
  static constexpr ZelSignalSpec signals[] = {
      {kSigTable, "Table", kUnitInteger, ZelAccess::ReadWrite,
       {ZelGetBy<B, [](const B& b) { return b.BrushTable(false)->Index(); }>,
        ZelWriteBy<B, [](B& b, double v) { return b.SelectTable(v); }>}},
      {kSigNumber, "Number", kUnitInteger, ZelAccess::ReadWrite,
       {ZelCall<&B::BrushNumber>::Get, [](ZelDevice& d, double v, uint32_t t) { return d.TrigWrite(v, t); }}},
      {kSigFirstParam, "Param1", kUnitByRule, ZelAccess::ReadWrite},
      {kSigFirstParam + 1, "Param2", kUnitByRule, ZelAccess::ReadWrite},
      {kSigFirstParam + 2, "Param3", kUnitByRule, ZelAccess::ReadWrite},
      {kSigFirstParam + 3, "Param4", kUnitByRule, ZelAccess::ReadWrite},
      {kSigFirstParam + 4, "Param5", kUnitByRule, ZelAccess::ReadWrite},
      {kSigChanged, "Changed", kUnitBoolean, ZelAccess::Read,
       {ZelGetBy<B, [](const B& b) {
         // Uses the current table only, never the global one, and holds it for both checks.
         const std::shared_ptr<const BrushTab> cur = b.BrushTable(false);
         return cur->Valid() && !cur->Reloaded();
       }>}},
  };
  // 1 to 3 are read only counts without a definition.
  static constexpr ZelParamSpec params[] = {
      {kParTables, "Tables", kUnitInteger, 0.0, 0.0, 0.0, ZelRange::None, ZelAccess::Read,
       {ZelGetBy<B, [](const B& b) { return b.tables.Tables() ? true : false; }>}},
      {kParBrushes, "Brushes", kUnitInteger, 0.0, 0.0, 0.0, ZelRange::None, ZelAccess::Read,
       {ZelGetBy<B, [](const B& b) { return b.BrushTable(false)->Brushes(); }>}},
      {kParChannels, "Channels", kUnitInteger, 0.0, 0.0, 0.0, ZelRange::None, ZelAccess::Read,
       {ZelCall<&B::NumChannels>::Get}},
      {kParSysLag, "SysLag", kUnitMs, 0.0, 0.0, 3000.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       ZelField<&B::sysLag>::Param, nullptr, true},
      {kParFirstOffset, "Offset1", kUnitPercent, 100.0, 1.0, 200.0, ZelRange::Fixed, ZelAccess::ReadWrite, {&GetOffset<0>, &SetOffset<0>}, nullptr, true},
      {kParFirstOffset + 1, "Offset2", kUnitPercent, 100.0, 1.0, 200.0, ZelRange::Fixed, ZelAccess::ReadWrite, {&GetOffset<1>, &SetOffset<1>}, nullptr, true},
      {kParFirstOffset + 2, "Offset3", kUnitPercent, 100.0, 1.0, 200.0, ZelRange::Fixed, ZelAccess::ReadWrite, {&GetOffset<2>, &SetOffset<2>}, nullptr, true},
      {kParFirstOffset + 3, "Offset4", kUnitPercent, 100.0, 1.0, 200.0, ZelRange::Fixed, ZelAccess::ReadWrite, {&GetOffset<3>, &SetOffset<3>}, nullptr, true},
      {kParFirstOffset + 4, "Offset5", kUnitPercent, 100.0, 1.0, 200.0, ZelRange::Fixed, ZelAccess::ReadWrite, {&GetOffset<4>, &SetOffset<4>}, nullptr, true},
  };
  // Chained to ZelInputDevice's tables as the base tables.
  static const ZelDeviceTables tables{signals, params, &ZelInputDevice::ClassTables()};
  return tables;
}

int BrushDevice::SignalUnit(int sig) const {
  if (sig >= kSigFirstParam && sig < kSigFirstParam + kChannels) {
    const Channel& c = channels[sig - kSigFirstParam];
    // An empty channel asks the dummy device for the unit of the signal number still stored in the
    // slot.
    return c.dev.load(std::memory_order_acquire)->SignalUnit(c.sig.load(std::memory_order_acquire));
  }
  return ZelInputDevice::SignalUnit(sig);
}

bool BrushDevice::Read(int sig, double* value) const {
  if (sig >= kSigFirstParam && sig < kSigFirstParam + kChannels) {
    const int k = sig - kSigFirstParam;
    // An empty channel fails the read. A connected one reads the raw table value, not scaled by
    // the factor, or 0 when the current brush number is not found.
    if (channels[k].dev.load(std::memory_order_acquire) == Dummy()) return false;
    std::shared_ptr<const BrushTab> holder;
    const BrushPar* b = Lookup(BrushNumber(), &holder);
    PutValue(value, b != nullptr ? (*b)[static_cast<uint32_t>(k)] : 0.0);
    return true;
  }
  return ZelInputDevice::Read(sig, value);
}

bool BrushDevice::SelectTable(double value) {
  uint32_t n = 0;
  if (!ToNumber(value, &n)) {
    brushNo.store(0, std::memory_order_release);
    ZelElog::Send(ZelElog::Error, ZelElog::BrushTableFault, "sd", Name(), static_cast<int>(value));
    return false;
  }
  return LoadTable(n);
}

bool BrushDevice::Write(int sig, double value, uint32_t time) {
  if (sig >= kSigFirstParam && sig < kSigFirstParam + kChannels) {
    // kSkip succeeds without touching the channel. Unlike a read, a write to an empty channel goes
    // to the dummy device, and that result is returned.
    if (value == kSkip) return true;
    const Channel& c = channels[sig - kSigFirstParam];
    const uint32_t when = time + static_cast<uint32_t>(sysLag.load(std::memory_order_acquire));
    return c.dev.load(std::memory_order_acquire)
        ->Write(c.sig.load(std::memory_order_acquire), value * c.factor.load(std::memory_order_acquire), when);
  }
  return ZelInputDevice::Write(sig, value, time);
}

bool BrushDevice::SetConnection(int conn, ZelDevice* dev, int peerConn) {
  if (conn == 1) return true;
  if (conn < kFirstChannelConn || conn >= kFirstChannelConn + kChannels)
    return ZelInputDevice::SetConnection(conn, dev, peerConn);
  Channel& c = channels[conn - kFirstChannelConn];
  c.sig.store(peerConn, std::memory_order_release);
  // Null empties the slot to the dummy device; peerConn is stored even then.
  c.dev.store(dev != nullptr ? dev : Dummy(), std::memory_order_release);
  return true;
}

ZelDevice* BrushDevice::GetConnection(int conn, const char** name, int* peerConn) {
  if (conn < kFirstChannelConn || conn >= kFirstChannelConn + kChannels)
    return ZelInputDevice::GetConnection(conn, name, peerConn);
  const Channel& c = channels[conn - kFirstChannelConn];
  if (name != nullptr) *name = kParamNames[conn - kFirstChannelConn];
  ZelDevice* d = c.dev.load(std::memory_order_acquire);
  // An empty channel reports a null device and peer 0, whatever signal its slot holds.
  if (peerConn != nullptr) *peerConn = d != Dummy() ? c.sig.load(std::memory_order_acquire) : 0;
  return d != Dummy() ? d : nullptr;
}

// ---------------------------------------------------------------- keyword

template <>
const char* const CfgType<BrushDevice>::TypeName = "BRUSHDEVICE";

namespace {
// The table directory: "." when absent or empty, and then not written back.
constexpr ZelCfgAttr<BrushDevice> kAttrs[] = {
    {"use_file", ZelCfgKind::OptString,
     [](const BrushDevice& d) { return ZelCfgValue::Text(d.Directory() == "." ? dstr() : d.Directory()); }},
};
}  // namespace

template <>
BrushDevice* CfgType<BrushDevice>::Create() const {
  dstr name;
  // No device is made when the name cannot be taken.
  if (!ZelCfgNewName(*this, &name)) return nullptr;
  std::array<ZelCfgValue, std::size(kAttrs)> v;
  if (!ZelCfgReadAttrs(*this, kAttrs, &v)) return nullptr;
  dstr dir = v[0].text;
  // An absent and an empty "use_file" both give "." and match the write-back, which omits "."; an
  // explicit "." is therefore not written back either.
  if (!v[0].given || dir.c_str()[0] == '\0') dir = ".";
  return ZelDevice::Make<BrushDevice>(name, dir);
}

template <>
bool CfgType<BrushDevice>::Recall(BrushDevice* obj) const {
  ZelCfgRecallAttrs(*this, kAttrs, *obj);
  return true;
}
