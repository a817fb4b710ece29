// Configuration keywords of the filters and coefficient sets.
#include "filters/filtercfg.h"

#include <algorithm>
#include <cfloat>
#include <cstdio>

template <> const char* const CfgType<PIDCoeff>::TypeName = "PIDCOEFF";
template <> const char* const CfgType<IIRCoeff>::TypeName = "IIRCOEFF";
template <> const char* const CfgType<PIDFilter>::TypeName = "PIDFILTER";
template <> const char* const CfgType<IIRFilter>::TypeName = "IIRFILTER";
template <> const char* const CfgType<MovingAverage>::TypeName = "MEANFILTER";

namespace {

// Attribute keys of the factors, in factor index order.
char const* const kPidKeys[5] = {"kp", "ti", "td", "pw", "dw"};
char const* const kIirKeys[5] = {"b0", "b1", "b2", "a1", "a2"};

// Sets each factor whose key the entry gives, through the observed path. A
// value that is no number or does not fit a float is named and not taken
// (the line then fails at its attribute).
void ReadFactors(CfgTypeBase const& type, DigitalCoeff& c, char const* const* keys) {
  for (int i = 0; i < 5; ++i) {
    float v;
    if (type.GetFloat(keys[i], &v, CfgTypeBase::BadNumber::Named)) DigitalCoeff::SetFactor(c, i, v);
  }
}

// Writes all five factors, so that the dumped set reads back alike whatever
// the defaults.
void WriteFactors(CfgTypeBase const& type, DigitalCoeff const& c, char const* const* keys) {
  for (int i = 0; i < 5; ++i) type.PutFloat(keys[i], c.GetFactor(i));
}

// Writes the name of the filter's set as "use_coeff". A filter without a
// named set has no entry that would read back (the set is looked up by
// name), so it is left out of the dump.
bool WriteCoeffName(CfgTypeBase const& type, DigitalFilter const& f) {
  DigitalCoeff const* c = f.GetCoeff();
  if (c == nullptr || c->Name() == nullptr || c->Name()[0] == 0) return false;
  type.PutString("use_coeff", dstr(c->Name()));
  type.NoteRef(dstr(c->Name()));
  return true;
}

// Creates filter kind F and gives it the set named by "use_coeff".
template <class F>
F* CreateWithCoeff(CfgTypeBase const& type) {
  dstr name = type.GetString("name");
  dstr coeffName = type.GetString("use_coeff");
  DigitalCoeff* c = coeffName.HasText() ? DigitalCoeff::Find(coeffName.c_str()) : nullptr;
  if (c == nullptr) {
    type.CfgMessage("coeff not found");
    return nullptr;
  }
  F* f = new F(name.c_str());
  if (!f->SetCoeff(c)) {
    type.CfgMessage("error applying coeff");
    delete f;
    return nullptr;
  }
  return f;
}

}  // namespace

template <>
PIDCoeff* CfgType<PIDCoeff>::Create() const {
  dstr name = GetString("name");
  PIDCoeff* c = new PIDCoeff(name.c_str(), 1.0f, FLT_MAX, 0.0f, 1.0f, 1.0f);
  ReadFactors(*this, *c, kPidKeys);
  return c;
}

template <>
bool CfgType<PIDCoeff>::Recall(PIDCoeff* obj) const {
  WriteFactors(*this, *obj, kPidKeys);
  return true;
}

template <>
IIRCoeff* CfgType<IIRCoeff>::Create() const {
  // The constructor takes a1, a2, b0, b1, b2: pass-through is b0 = 1.
  dstr name = GetString("name");
  IIRCoeff* c = new IIRCoeff(name.c_str(), 0.0f, 0.0f, 1.0f, 0.0f, 0.0f);
  ReadFactors(*this, *c, kIirKeys);
  return c;
}

template <>
bool CfgType<IIRCoeff>::Recall(IIRCoeff* obj) const {
  WriteFactors(*this, *obj, kIirKeys);
  return true;
}

template <>
PIDFilter* CfgType<PIDFilter>::Create() const {
  return CreateWithCoeff<PIDFilter>(*this);
}

template <>
bool CfgType<PIDFilter>::Recall(PIDFilter* obj) const {
  return WriteCoeffName(*this, *obj);
}

template <>
IIRFilter* CfgType<IIRFilter>::Create() const {
  return CreateWithCoeff<IIRFilter>(*this);
}

template <>
bool CfgType<IIRFilter>::Recall(IIRFilter* obj) const {
  return WriteCoeffName(*this, *obj);
}

template <>
MovingAverage* CfgType<MovingAverage>::Create() const {
  dstr name = GetString("name");
  int32_t size = 0;
  // A window without points would divide by zero in the regulator cycle;
  // one larger than the board can hold is refused before anything is
  // allocated.
  if (!GetLong("size", &size, BadNumber::Named) || size < 1 ||
      static_cast<uint64_t>(size) > MovingAverage::MaxPoints()) {
    CfgMessage("size range err");
    return nullptr;
  }
  MovingAverage* f = new MovingAverage(static_cast<unsigned>(size), name.c_str());
  if (f->NumberOfPoints() == 0) {
    // The windows made before take what this one would need, or there is
    // no memory for it.
    uint64_t const budget = FilterWindowBudget(), taken = FilterWindowTaken();
    if (static_cast<uint64_t>(size) * sizeof(double) > budget - std::min(taken, budget)) {
      char text[96];   // (the message keeps 63 characters)
      std::snprintf(text, sizeof text, "filter windows full: %llu of %llu kB taken",
                    static_cast<unsigned long long>(taken / 1024), static_cast<unsigned long long>(budget / 1024));
      CfgMessage(text);
    } else {
      CfgMessage("size range err");
    }
    delete f;
    return nullptr;
  }
  return f;
}

template <>
bool CfgType<MovingAverage>::Recall(MovingAverage* obj) const {
  PutLong("size", static_cast<int32_t>(obj->NumberOfPoints()));
  return true;
}
