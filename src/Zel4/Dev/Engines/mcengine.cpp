// The instruction engine and its keyword.
#include "Zel4/Dev/Engines/mcengine.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "Zel4/Dev/zelcfgkeys.h"
#include "Zel4/Dev/zelelog.h"
#include "Zel4/Dev/zeloutput.h"
#include "OS/locks.h"

namespace {

// The deleter IndexTable calls for each item; items come from new in scanf_item.
void FreeItem(void* p) { delete static_cast<McEngine::Item*>(p); }

// Actions of an event in a state.
enum Action { Refuse = 0, Accept = 1, Schedule = 2, Cancel = 3 };
// Indexed [event][state], so the rows must follow the Event order and the columns the State order.
// Example: a request while busy is refused; enable while busy may cancel.
constexpr Action kActions[3][3] = {
    // idle      busy     cancelled
    {Accept, Cancel, Accept},       // enable
    {Schedule, Refuse, Refuse},     // request
    {Accept, Accept, Accept},       // prepare
};

// Reads one name of letters and digits into out; false when there is none
// or it is longer than max.
bool ReadName(const char*& p, char* out, unsigned max) {
  // On failure p is left where it was; on success it points just past the name, as at the ',' of
  // "ab12, x".
  unsigned len = 0;
  while (isalnum(static_cast<unsigned char>(p[len]))) ++len;
  if (len == 0 || len > max) return false;
  memcpy(out, p, len);
  out[len] = '\0';
  p += len;
  return true;
}

void SkipBlanks(const char*& p) {
  while (isspace(static_cast<unsigned char>(*p))) ++p;
}

}  // namespace

McEngine::McEngine(const dstr& name, const char* file)
    : ZelDevice(name, false, kSignalLast, kParamLast), IndexTable(file, FreeItem) {
  snprintf(tableName, sizeof tableName, "%s", file ? file : "");
  Start();
  load_items();
}

McEngine::~McEngine() {
  // The table is closed first; enabled false keeps HandleEvent from queuing, and closing makes a
  // queued ExecuteBatch return at once; then the running module is cancelled and the batch
  // awaited.
  Close();
  {
    std::lock_guard<Mutex> g(lock);
    enabled = false;
    closing = true;
  }
  parser.Cancel();
  WaitIdle();
}

bool McEngine::ParseItem(const char* text, Item* item) {
  const char* p = text;
  SkipBlanks(p);
  if (!ReadName(p, item->enter, kModuleNameMax)) return false;
  SkipBlanks(p);
  // Example: " start , stop" gives enter "start" and leave "stop"; any text after the second name
  // is not checked.
  if (*p++ != ',') return false;
  SkipBlanks(p);
  return ReadName(p, item->leave, kModuleNameMax);
}

void* McEngine::scanf_item(const char* text) {
  Item item;
  if (!ParseItem(text, &item)) return nullptr;
  return new Item(item);
}

void McEngine::print_item(const void* data, char* buffer, size_t size) const {
  const Item* i = static_cast<const Item*>(data);
  // Written as "start, stop", the same form ParseItem reads back.
  snprintf(buffer, size, "%s, %s", i->enter, i->leave);
}

McEngine::State McEngine::EngineState() const {
  std::lock_guard<Mutex> g(lock);
  return state;
}

int32_t McEngine::Locked(const int32_t McEngine::*field) const {
  std::lock_guard<Mutex> g(lock);
  // Reads any int32 field through a member pointer under the lock, so the read-only signals share
  // one getter.
  return this->*field;
}

const ZelDeviceTables& McEngine::ClassTables() {
  using M = McEngine;
  static constexpr ZelSignalSpec signals[] = {
      {kSigEnable, "Enable", kUnitBoolean, ZelAccess::ReadWrite,
       {ZelGetBy<M, [](const M& m) {
          std::lock_guard<Mutex> g(m.lock);
          return m.enabled;
        }>,
        ZelWriteBy<M, [](M& m, double v) {
          int32_t req;
          {
            std::lock_guard<Mutex> g(m.lock);
            // Enabled is set before the event, so disabling while busy takes the Cancel branch in
            // HandleEvent.
            m.enabled = v != 0.0;
            req = m.request;
          }
          return m.HandleEvent(EvEnable, req);
        }>}},
      {kSigRequest, "Request", kUnitInteger, ZelAccess::ReadWrite,
       {ZelGetBy<M, [](const M& m) { return m.Locked(&M::request); }>,
        ZelWriteBy<M, [](M& m, double v) {
          // The comparisons also refuse NaN; a fraction is cut, so 12.7 requests 12.
          if (!(v >= 0.0) || !(v < kNumberMax + 1.0)) return false;
          return m.HandleEvent(EvRequest, static_cast<int>(v));
        }>}},
      {kSigPending, "Pending", kUnitInteger, ZelAccess::Read,
       {ZelGetBy<M, [](const M& m) { return m.Locked(&M::pending); }>}},
      {kSigCurrent, "Current", kUnitInteger, ZelAccess::Read,
       {ZelGetBy<M, [](const M& m) { return m.Locked(&M::current); }>}},
      // Reads (as nothing) only once "2KMode" was set; a write prepares.
      {kSigPrepare, "Prepare", kUnitInteger, ZelAccess::ReadWrite,
       {ZelGetBy<M, [](const M& m, double*) {
          std::lock_guard<Mutex> g(m.lock);
          // mode2k is 0 while unset, 1 for off, 2 for on; the read only reports whether it was
          // set.
          return m.mode2k != 0;
        }>,
        ZelWriteBy<M, [](M& m, double) { return m.HandleEvent(EvPrepare, 0); }>}},
      {kSigForce, "Force", kUnitInteger, ZelAccess::ReadWrite,
       {ZelGetBy<M, [](const M& m) { return m.Locked(&M::force); }>,
        ZelWriteBy<M, [](M& m, double v) {
          // Force takes 0 to 2 (2.5 becomes 2): nonzero allows requesting the current number
          // again; 2 also skips leaving it.
          if (!(v >= 0.0) || !(v < 3.0)) return false;
          std::lock_guard<Mutex> g(m.lock);
          m.force = static_cast<int32_t>(v);
          return true;
        }>}},
  };
  // Reads only once set (0 off, 1 on); takes 0 or 1.
  static constexpr ZelParamSpec params[] = {
      {kPar2KMode, "2KMode", kUnitBoolean, 0.0, 0.0, 1.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       {ZelGetBy<M, [](const M& m, double* v) {
          std::lock_guard<Mutex> g(m.lock);
          ZelDevice::PutValue(v, m.mode2k == 2 ? 1.0 : 0.0);
          return m.mode2k != 0;
        }>,
        ZelSetBy<M, [](M& m, double v) {
          if (v != 0.0 && v != 1.0) return false;
          std::lock_guard<Mutex> g(m.lock);
          m.mode2k = v != 0.0 ? 2 : 1;
          return true;
        }>}},
  };
  static const ZelDeviceTables tables{signals, params, &ZelDevice::ClassTables()};
  return tables;
}

void McEngine::DirectWrite(double value) { TrigWrite(value, 0); }

bool McEngine::TrigWrite(double value, uint32_t time) {
  // A refused request is recorded as a clamp note as well as returned.
  if (Write(kSigRequest, value, time)) return true;
  ZelClampNote::RecordRefusal(this, "the engine refused the request");
  return false;
}

bool McEngine::HandleEvent(Event ev, int value) {
  bool cancel = false;
  bool queue = false;
  bool ok = false;
  {
    std::lock_guard<Mutex> g(lock);
    switch (kActions[ev][state]) {
      case Refuse: return false;
      case Accept: return true;
      case Schedule:
        // Example: current 5, force 0, a write of 5 queues nothing yet returns true when request
        // is already 5; while disabled, a write of 7 returns true only if request was already 7.
        if (enabled && (force != 0 || value != current)) {
          request = value;
          state = Busy;
          queue = true;
        }
        ok = value == request;
        break;
      case Cancel:
        if (!enabled) {
          state = Cancelled;
          cancel = true;
        }
        ok = true;
        break;
    }
  }
  // The parser is cancelled, and the batch scheduled, outside the lock.
  if (cancel) parser.Cancel();
  if (queue && !ScheduleBatch()) {
    std::lock_guard<Mutex> g(lock);
    // A batch that cannot be queued leaves the engine idle again, with request already set to the
    // new value.
    state = Idle;
    return false;
  }
  return ok;
}

bool McEngine::ExecuteSequence(int n, bool enter) {
  // The table is reloaded before each lookup, and the item is copied under the read lock so a
  // later reload cannot free it while its names are used.
  reload_file();
  Item item;
  bool found = false;
  {
    auto g = ReadLock();
    if (const Item* i = static_cast<const Item*>(find_item(n))) {
      item = *i;
      found = true;
    }
  }
  if (!found) {
    ZelElog::Send(ZelElog::Error, ZelElog::SequenceFault, "s", GetFileName());
    return false;
  }
  // Room for a name of kModuleNameMax characters, ".mod" and the terminator.
  char path[kModuleNameMax + 8];
  snprintf(path, sizeof path, "%s.mod", enter ? item.enter : item.leave);
  return parser.Execute(path);
}

void McEngine::ExecuteBatch() {
  int32_t old, req, f;
  {
    std::lock_guard<Mutex> g(lock);
    // A destructor that has already run sets closing; the queued batch then only returns the
    // engine to idle.
    if (closing) {
      state = Idle;
      return;
    }
    old = current;
    // While switching, Current and Pending read 0. Example: current 3, request 5: module 3's leave
    // runs, Pending shows 5, module 5's enter runs, then Current is 5; when the enter fails
    // Current stays 0.
    current = 0;
    pending = 0;
    req = request;
    f = force;
  }
  bool ok = true;
  if (!(req == old && f == 2)) ok = ExecuteSequence(old, false);
  if (ok && req != 0) {
    {
      std::lock_guard<Mutex> g(lock);
      pending = req;
      ok = !closing;
    }
  }
  if (ok && req != 0) {
    if (ExecuteSequence(req, true)) {
      std::lock_guard<Mutex> g(lock);
      current = req;
    }
  }
  std::lock_guard<Mutex> g(lock);
  pending = current;
  // Idle is set after a cancel as well, so the next request can be scheduled.
  state = Idle;
}

// ---------------------------------------------------------------- keyword

template <>
const char* const CfgType<McEngine>::TypeName = "MCENGINE";

namespace {
constexpr ZelCfgAttr<McEngine> kAttrs[] = {
    {"use_file", ZelCfgKind::String, [](const McEngine& e) { return ZelCfgValue::Text(dstr(e.TableName())); }},
};
}  // namespace

template <>
McEngine* CfgType<McEngine>::Create() const {
  dstr name;
  if (!ZelCfgNewName(*this, &name)) return nullptr;
  std::array<ZelCfgValue, std::size(kAttrs)> v;
  if (!ZelCfgReadAttrs(*this, kAttrs, &v)) return nullptr;
  const dstr& file = v[0].text;
  // An empty file name fails without a message of its own.
  if (file.c_str()[0] == '\0') return nullptr;
  if (const char* why = IndexTable::CheckName(file.c_str())) {
    CfgMessage(why);
    return nullptr;
  }
  // A table file past the bounds of index tables (indextable.h).
  char why[96];
  // The file is checked before the device exists, so a table past the bounds never makes a device.
  if (IndexTable::CheckFile(file.c_str(), why, sizeof why)) {
    CfgMessage(why);
    return nullptr;
  }
  return ZelDevice::Make<McEngine>(name, file.c_str());
}

template <>
bool CfgType<McEngine>::Recall(McEngine* obj) const {
  ZelCfgRecallAttrs(*this, kAttrs, *obj);
  return true;
}
