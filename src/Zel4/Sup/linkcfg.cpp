// Configuration keywords of curves, filter assignments, parameters and
// connections.
#include "Zel4/Sup/linkcfg.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include "OS/log.h"
#include "Zel4/Dev/zelcfgkeys.h"
#include "Zel4/Dev/zelpath.h"
#include "filters/filter.h"
#include "lib/core/lang/lang_str.h"
#include "lib/core/lang/str_buf.h"

template <> const char* const NamedCfgType<LinearCurve>::TypeName = "LINEARCURVE";
template <> const char* const NamedCfgType<IndexCurve>::TypeName = "INDEXTABLE";
template <> const char* const DynCfgType<FilterAssign>::TypeName = "FILTERASSIGN";
template <> const char* const DynCfgType<Parameter>::TypeName = "PARAMETER";
template <> const char* const DynCfgType<Connection>::TypeName = "CONNECTION";

namespace {

// Longest reference or path text examined, plus its NUL.
constexpr unsigned kRefSize = 64;

bool SameName(const char* a, const char* b) { return a != nullptr && b != nullptr && _stricmp(a, b) == 0; }

// The named filter of that name, ignoring case; null when none.
DigitalFilter* FilterNamed(const char* name) {
  for (DigitalFilter* f = DigitalFilter::GetNext(nullptr); f != nullptr; f = DigitalFilter::GetNext(f))
    if (SameName(f->Name(), name)) return f;
  return nullptr;
}

// The coefficient set of that name, ignoring case; null when none.
DigitalCoeff* CoeffNamed(const char* name) {
  for (DigitalCoeff* c = DigitalCoeff::GetNext(nullptr); c != nullptr; c = DigitalCoeff::GetNext(c))
    if (SameName(c->Name(), name)) return c;
  return nullptr;
}

// The file name of an index curve as its entry gave it: the path without
// the index-table directory in front.
dstr TableName(const IndexCurve& curve) {
  const char* path = curve.GetFileName();
  dstr home = ZelPath::HomePath(ZelPath::IndexTables);
  size_t n = strlen(home.c_str());
  if (n > 0 && strncmp(path, home.c_str(), n) == 0) path += n;
  return dstr(path);
}

}  // namespace

bool ParseSignalRef(const dstr& text, ZelDevice** device, int* signal) {
  return ZelParseSignalRef(text, device, signal);
}

bool ParseDevicePath(const dstr& text, bool params, ZelDevice** device, int* number) {
  str_buf<kRefSize> path(text);
  char* slash = strrchr(path.data(), '/');
  if (slash == nullptr) return false;
  *slash = '\0';
  const char* name = slash + 1;
  ZelDevice* dev = ZelDevice::FindOrCreate(dstr(path.c_str()));
  if (dev == nullptr) return false;
  int last = params ? dev->ParamLast() : dev->SignalLast();
  for (int n = 0; n <= last; ++n) {
    if (SameName(params ? dev->ParamName(n) : dev->SignalName(n), name)) {
      *device = dev;
      *number = n;
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------- LINEARCURVE
template <>
LinearCurve* NamedCfgType<LinearCurve>::Create() const {
  // A value the reader refused (reported there) makes no curve.
  const float factor = GetFloat("factor");
  if (HasAttribute("factor")) return nullptr;
  float offset = 0.0f;
  const bool hasOffset = GetFloat("offset", &offset, BadNumber::Named);
  if (HasAttribute("offset")) return nullptr;
  LinearCurve* curve = new LinearCurve(1.0, 0.0);
  const char* refusal = curve->ParamSet(1, factor);
  if (refusal == nullptr && hasOffset) refusal = curve->ParamSet(0, offset);
  if (refusal != nullptr) {
    CfgMessage(refusal);
    delete curve;
    return nullptr;
  }
  return curve;
}

template <>
void NamedCfgType<LinearCurve>::Recall(LinearCurve* obj) const {
  double offset = 0.0, factor = 1.0;
  obj->ParamGet(0, &offset);
  obj->ParamGet(1, &factor);
  PutFloat("offset", static_cast<float>(offset));
  PutFloat("factor", static_cast<float>(factor));
}

// ---------------------------------------------------------------- INDEXTABLE
template <>
IndexCurve* NamedCfgType<IndexCurve>::Create() const {
  dstr file = GetString("use_file");
  bool silent = GetBool("silent");
  // A value the reader refused (reported there) makes no curve.
  float tolerance = 0.001f;
  if (!GetFloat("tolerance", &tolerance, BadNumber::Named) && HasAttribute("tolerance")) return nullptr;
  float number = 0.0f;
  double deflt = 0.0;
  bool given = GetFloat("default", &number);
  if (given) {
    deflt = number;
  } else {
    dstr word;
    if (GetString("default", &word)) {
      given = true;
      if (word == "OneToOne")
        deflt = IndexCurve::kPassThrough;
      else if (word == "Interpolate")
        deflt = IndexCurve::kInterpolate;
      else
        CfgMessage("invalid default param");
    } else if (HasAttribute("default")) {
      return nullptr;   // neither a number nor a quoted word: the line fails at it
    }
  }
  // The file must lie inside the index-table directory, with its whole name.
  if (const char* refusal = IndexTable::CheckName(file.c_str())) {
    CfgMessage(refusal);
    return nullptr;
  }
  // A file past the bounds of index tables is refused with the reason,
  // before anything is made.
  char why[96];
  if (IndexTable::CheckFile(file.c_str(), why, sizeof why)) {
    CfgMessage(why);
    return nullptr;
  }
  auto curve = std::make_unique<IndexCurve>(file.c_str(), deflt, tolerance, given || silent);
  if (curve->Table().LoadRefusal()[0] != '\0') {
    CfgMessage(curve->Table().LoadRefusal());
    return nullptr;
  }
  return curve.release();
}

template <>
void NamedCfgType<IndexCurve>::Recall(IndexCurve* obj) const {
  PutString("use_file", TableName(*obj));
  // The settings too, so that the dump loads back into the same curve: a
  // quiet curve is one whose default was given (or that was silent), and a
  // curve with its default given is quiet, so the default alone carries both.
  PutFloat("tolerance", static_cast<float>(obj->Tolerance()));
  if (obj->Quiet()) PutFloat("default", static_cast<float>(obj->Mode()));
}

// ---------------------------------------------------------------- FILTERASSIGN
namespace {

// One line of a dump.
struct AssignLine {
  dstr path;
  dstr filter;
};
enum AssignAttr : size_t { kAssignPath, kAssignFilter };
constexpr ZelCfgAttr<AssignLine> kAssignAttrs[] = {
    {"path", ZelCfgKind::String, [](const AssignLine& l) { return ZelCfgValue::Text(l.path); }},
    {"use_filter", ZelCfgKind::String, [](const AssignLine& l) { return ZelCfgValue::Text(l.filter); }},
};

// Reads one attribute of a table row.
template <class T, size_t N>
bool ReadRow(const CfgTypeBase& type, const ZelCfgAttr<T> (&attrs)[N], size_t row, ZelCfgValue* v) {
  const ZelCfgAttr<T>& a = attrs[row];
  return ZelCfgReadAttr(type, a.key, a.kind, a.def, a.bad, v);
}

// The assignment still holds: the slot (or the device signal) has the
// filter the entry gave it. A device whose signals take filters without
// telling which they hold is taken at the entry's word.
bool StillAssigned(const DynCfgEntry<FilterAssign>& e) {
  DigitalFilter* now = nullptr;
  if (e.device == 0) return FilterUser::GetFilter(e.path, &now) && now == e.held;
  ZelDevice* dev = ZelDevice::FromHandle(e.device);
  if (dev == nullptr) return false;
  if (!dev->GetFilter(e.signal, &now)) return true;
  return now == e.held;
}

}  // namespace

template <>
bool DynCfgType<FilterAssign>::SamePlace(const Entry& a, const Entry& b) {
  return a.path == b.path;
}

template <>
bool DynCfgType<FilterAssign>::Gone(const Entry& e) {
  return e.device != 0 && ZelDevice::FromHandle(e.device) == nullptr;
}

template <>
int DynCfgType<FilterAssign>::Create() const {
  ZelCfgValue path, filterName;
  ReadRow(*this, kAssignAttrs, kAssignPath, &path);
  ReadRow(*this, kAssignAttrs, kAssignFilter, &filterName);
  DigitalFilter* held = nullptr;
  bool isUser = FilterUser::GetFilter(path.text, &held);
  if (isUser && held != nullptr) {
    CfgMessage("dupl filter assign");
    return 0;
  }
  DigitalFilter* filter = FilterNamed(filterName.text.c_str());
  if (filter == nullptr) {
    DigitalCoeff* coeff = CoeffNamed(filterName.text.c_str());
    if (coeff != nullptr && TheHelpFilter.SetCoeff(coeff)) filter = &TheHelpFilter;
  }
  if (filter == nullptr) {
    CfgMessage("filter not found");
    return 0;
  }
  Entry kept;
  kept.path = path.text;
  kept.filter = filter->Name() != nullptr ? dstr(filter->Name()) : filterName.text;
  kept.held = filter;
  bool done = false;
  if (isUser) {
    done = FilterUser::SetFilter(path.text, filter);
  } else {
    ZelDevice* dev = nullptr;
    int sig = 0;
    if (!ParseDevicePath(path.text, false, &dev, &sig)) {
      CfgMessage(path.text);
      return 0;
    }
    done = dev->SetFilter(sig, filter);
    kept.path = dstr(dev->Name()) + "/" + dev->SignalName(sig);
    kept.device = dev->Handle();
    kept.signal = sig;
  }
  if (!done) {
    CfgMessage("set filter error");
    return 0;
  }
  Keep(kept);
  return 1;
}

template <>
bool DynCfgType<FilterAssign>::Recall() {
  bool first = true;
  for (const Entry& e : Entries()) {
    if (!StillAssigned(e)) continue;
    NextLine(&first);
    ZelCfgRecallAttrs(*this, kAssignAttrs, AssignLine{e.path, e.filter});
    // Written after the device and the filter it names.
    if (ZelDevice* dev = ZelDevice::FromHandle(e.device)) NoteRef(dstr(dev->Name()));
    NoteRef(e.filter);
  }
  return !first;
}

// ---------------------------------------------------------------- PARAMETER
namespace {

struct ParamLine {
  dstr path;
  double value = 0.0;
};
enum ParamAttr : size_t { kParamPath, kParamValue };
constexpr ZelCfgAttr<ParamLine> kParamAttrs[] = {
    {"path", ZelCfgKind::String, [](const ParamLine& l) { return ZelCfgValue::Text(l.path); }},
    {"value", ZelCfgKind::Float, [](const ParamLine& l) { return ZelCfgValue::Real(l.value); }},
};

// The float the entry of a parameter writes for value: the nearest one,
// moved into the range where rounding to a float took it out, so that the
// line loads again (every value a write takes lies in the float range).
// False for a value outside the range (or not a number).
bool FloatInRange(double value, double min, double max, double* back) {
  if (!(value >= min && value <= max)) return false;
  float f = static_cast<float>(value);
  if (f > max) f = std::nextafter(f, -FLT_MAX);
  if (f < min) f = std::nextafter(f, FLT_MAX);
  if (!(f >= min && f <= max)) return false;
  *back = f;
  return true;
}

// The line that sets parameter par of dev as it stands, when the dump
// writes one: the parameter is no secret, is settable and has a name its path finds
// again; an entry set it (configured) or it is off its default; and its
// value, as the float the entry reads, lies in its range. Null when the line
// is written or not wanted; else why a parameter that is set cannot be
// written (the dump says so rather than leave it out unseen).
const char* ParamToWrite(ZelDevice& dev, int par, bool configured, ParamLine* line, bool* write) {
  *write = false;
  const char* name = dev.ParamName(par);
  if (name == nullptr || name[0] == 0 || dev.ParamSecret(par)) return nullptr;
  double def = 0.0, min = 0.0, max = 0.0, value = 0.0;
  if (!dev.DefParam(par, &def, &min, &max) || !dev.GetParam(par, &value)) return nullptr;
  if (!configured && value == def) return nullptr;
  double back = 0.0;
  if (!dev.ParamRange(par, &min, &max) || !FloatInRange(value, min, max, &back)) return "value out of range";
  // The path finds this device and, by the first name that matches, this
  // parameter (looked up without making devices: the dump holds the engine).
  dstr path = dstr(dev.Name()) + "/" + name;
  if (strlen(path.c_str()) >= kRefSize || strchr(name, '/') != nullptr) return "path too long";
  if (ZelDevice::FindExisting(dev.Name()) != &dev) return "device name not unique";
  for (int n = 0; n < par; ++n)
    if (SameName(dev.ParamName(n), name)) return "parameter name not unique";
  line->path = path;
  line->value = back;
  *write = true;
  return nullptr;
}

}  // namespace

template <>
bool DynCfgType<Parameter>::SamePlace(const Entry& a, const Entry& b) {
  return a.device == b.device && a.par == b.par;
}

template <>
bool DynCfgType<Parameter>::Gone(const Entry& e) {
  return ZelDevice::FromHandle(e.device) == nullptr;
}

template <>
int DynCfgType<Parameter>::Create() const {
  ZelCfgValue path;
  ReadRow(*this, kParamAttrs, kParamPath, &path);
  ZelDevice* dev = nullptr;
  int par = 0;
  if (!ParseDevicePath(path.text, true, &dev, &par)) {
    CfgMessage(path.text);
    return 0;
  }
  double def = 0.0, min = 0.0, max = 0.0;
  if (!dev->DefParam(par, &def, &min, &max)) {
    CfgMessage("param not settable");
    return 0;
  }
  ZelCfgValue value;
  if (!ReadRow(*this, kParamAttrs, kParamValue, &value)) {
    // Without its value the line sets nothing; a token left over there (a
    // misspelt "-value") is named as on a line that loads.
    CfgToken* left = HasAttribute("value") ? nullptr : CurrentTokens();
    if (left != nullptr && left->Count() > 0) (*left)[0].Error("unknown token");
    return 0;
  }
  if (!(value.real >= min)) {
    CfgMessage("param too low");
    return 0;
  }
  if (value.real > max) {
    CfgMessage("param too high");
    return 0;
  }
  if (!ZelDevice::SetParam(dev, par, value.real)) {
    CfgMessage("set param err");
    return 0;
  }
  Keep(Entry{dev->Handle(), par});
  return 1;
}

template <>
bool DynCfgType<Parameter>::Recall() {
  std::set<std::pair<uint32_t, int>> configured;
  for (const Entry& e : Entries()) configured.insert({e.device, e.par});
  bool first = true;
  for (ZelDevice* dev = ZelDevice::FindNext(nullptr); dev != nullptr; dev = ZelDevice::FindNext(dev)) {
    for (int par = 0; par <= dev->ParamLast(); ++par) {
      ParamLine line;
      bool write = false;
      if (const char* why = ParamToWrite(*dev, par, configured.count({dev->Handle(), par}) > 0, &line, &write))
        Log::Msg(Log::Warning, "cfg", "dump leaves out parameter %d of %s: %s", par, dev->Name(), why);
      if (!write) continue;
      NextLine(&first);
      ZelCfgRecallAttrs(*this, kParamAttrs, line);
      NoteRef(dstr(dev->Name()));   // written after the keyword that makes it
    }
  }
  return !first;
}

// ---------------------------------------------------------------- CONNECTION
namespace {

using ConnEntry = DynCfgEntry<Connection>;
enum ConnAttr : size_t { kConnFrom, kConnTo, kConnInvert, kConnCurve, kConnTable };
constexpr ZelCfgAttr<ConnEntry> kConnAttrs[] = {
    {"from", ZelCfgKind::SignalRefText,
     [](const ConnEntry& e) { return ZelCfgValue::Of(ZelDevice::FromHandle(e.source), e.s); }},
    {"to", ZelCfgKind::SignalRefText,
     [](const ConnEntry& e) { return ZelCfgValue::Of(ZelDevice::FromHandle(e.target), e.t); }},
    {"invert", ZelCfgKind::Flag, [](const ConnEntry& e) { return ZelCfgValue::Long(e.invert ? 1 : 0); }},
    {"use_curve", ZelCfgKind::OptCurve,
     [](const ConnEntry& e) { return ZelCfgValue::Curve(e.table ? nullptr : e.curve); }},
    {"use_table", ZelCfgKind::OptCurve,
     [](const ConnEntry& e) { return ZelCfgValue::Curve(e.table ? e.curve : nullptr); }},
};

}  // namespace

template <>
bool DynCfgType<Connection>::SamePlace(const Entry& a, const Entry& b) {
  return a.source == b.source && a.s == b.s && a.target == b.target && a.t == b.t;
}

template <>
bool DynCfgType<Connection>::Gone(const Entry& e) {
  return ZelDevice::FromHandle(e.source) == nullptr || ZelDevice::FromHandle(e.target) == nullptr;
}

template <>
int DynCfgType<Connection>::Create() const {
  ZelCfgValue from, to, invert, curve;
  // A reference that does not resolve is reported with its own text.
  if (!ReadRow(*this, kConnAttrs, kConnFrom, &from)) return 0;
  if (!ReadRow(*this, kConnAttrs, kConnTo, &to)) return 0;
  ReadRow(*this, kConnAttrs, kConnInvert, &invert);
  // "use_table" is read only without "use_curve".
  bool table = false;
  if (!ReadRow(*this, kConnAttrs, kConnCurve, &curve)) return 0;
  if (!curve.given) {
    table = true;
    if (!ReadRow(*this, kConnAttrs, kConnTable, &curve)) return 0;
  }
  if (!Connection::Create(from.dev, from.sig, to.dev, to.sig, invert.num != 0, curve.curve)) {
    CfgMessage("connection failed");
    return 0;
  }
  Entry kept;
  kept.source = from.dev->Handle();
  kept.s = from.sig;
  kept.target = to.dev->Handle();
  kept.t = to.sig;
  kept.invert = invert.num != 0;
  kept.curve = curve.curve;
  kept.table = table && curve.curve != nullptr;
  Keep(kept);
  return 1;
}

template <>
bool DynCfgType<Connection>::Recall() {
  bool first = true;
  for (const Entry& e : Entries()) {
    if (ZelDevice::FromHandle(e.source) == nullptr || ZelDevice::FromHandle(e.target) == nullptr) continue;
    NextLine(&first);
    ZelCfgRecallAttrs(*this, kConnAttrs, e);
  }
  return !first;
}
