// Configuration keywords of curves, filter assignments, parameters and
// connections.
#include "Zel4/Sup/linkcfg.h"

#include <cstring>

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
  str_buf<kRefSize> ref(text);
  char* colon = strrchr(ref.data(), ':');
  const char* sigName = nullptr;
  if (colon != nullptr) {
    *colon = '\0';
    sigName = colon + 1;
  }
  ZelDevice* dev = ZelDevice::FindOrCreate(dstr(ref.c_str()));
  if (dev == nullptr) return false;
  int sig = 3;
  if (sigName != nullptr) {
    sig = dev->SignalNumber(sigName);
    if (sig == 0) return false;
  }
  *device = dev;
  *signal = sig;
  return true;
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
  LinearCurve* curve = new LinearCurve(1.0, 0.0);
  const char* refusal = curve->ParamSet(1, GetFloat("factor"));
  float offset = 0.0f;
  if (refusal == nullptr && GetFloat("offset", &offset)) refusal = curve->ParamSet(0, offset);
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
  float tolerance = 0.001f;
  GetFloat("tolerance", &tolerance);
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
    }
  }
  // The file must lie inside the index-table directory, with its whole name.
  if (const char* refusal = IndexTable::CheckName(file.c_str())) {
    CfgMessage(refusal);
    return nullptr;
  }
  return new IndexCurve(file.c_str(), deflt, tolerance, given || silent);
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
template <>
int DynCfgType<FilterAssign>::Create() const {
  dstr path = GetString("path");
  dstr filterName = GetString("use_filter");
  DigitalFilter* held = nullptr;
  bool isUser = FilterUser::GetFilter(path, &held);
  if (isUser && held != nullptr) {
    CfgMessage("dupl filter assign");
    return 0;
  }
  DigitalFilter* filter = FilterNamed(filterName.c_str());
  if (filter == nullptr) {
    DigitalCoeff* coeff = CoeffNamed(filterName.c_str());
    if (coeff != nullptr && TheHelpFilter.SetCoeff(coeff)) filter = &TheHelpFilter;
  }
  if (filter == nullptr) {
    CfgMessage("filter not found");
    return 0;
  }
  bool done = false;
  if (isUser) {
    done = FilterUser::SetFilter(path, filter);
  } else {
    ZelDevice* dev = nullptr;
    int sig = 0;
    if (!ParseDevicePath(path, false, &dev, &sig)) {
      CfgMessage(path);
      return 0;
    }
    done = dev->SetFilter(sig, filter);
  }
  if (!done) {
    CfgMessage("set filter error");
    return 0;
  }
  return 1;
}

// ---------------------------------------------------------------- PARAMETER
template <>
int DynCfgType<Parameter>::Create() const {
  dstr path = GetString("path");
  ZelDevice* dev = nullptr;
  int par = 0;
  if (!ParseDevicePath(path, true, &dev, &par)) {
    CfgMessage(path);
    return 0;
  }
  double def = 0.0, min = 0.0, max = 0.0;
  if (!dev->DefParam(par, &def, &min, &max)) {
    CfgMessage("param not settable");
    return 0;
  }
  double value = GetFloat("value");
  if (!(value >= min)) {
    CfgMessage("param too low");
    return 0;
  }
  if (value > max) {
    CfgMessage("param too high");
    return 0;
  }
  if (!ZelDevice::SetParam(dev, par, value)) {
    CfgMessage("set param err");
    return 0;
  }
  return 1;
}

// ---------------------------------------------------------------- CONNECTION
template <>
int DynCfgType<Connection>::Create() const {
  dstr from = GetString("from");
  ZelDevice* source = nullptr;
  int s = 0;
  if (!ParseSignalRef(from, &source, &s)) {
    CfgMessage(from);
    return 0;
  }
  dstr to = GetString("to");
  ZelDevice* target = nullptr;
  int t = 0;
  if (!ParseSignalRef(to, &target, &t)) {
    CfgMessage(to);
    return 0;
  }
  bool invert = GetBool("invert");
  dstr curveName;
  const ZelCurve* curve = nullptr;
  if (GetString("use_curve", &curveName) || GetString("use_table", &curveName)) {
    curve = BaseCfgType<ZelCurve>::Find(Domain(), curveName);
    if (curve == nullptr) {
      CfgMessage("curve not found");
      return 0;
    }
  }
  if (!Connection::Create(source, s, target, t, invert, curve)) {
    CfgMessage("connection failed");
    return 0;
  }
  return 1;
}
