// Configuration types: parsing an object line through CreateInstance,
// recalling an object through RecallInstance, and the attribute readers and
// writers they use.
//
// Readers (the two tokens of an attribute read with a valid value are
// removed; an invalid value leaves them, so the line later fails with
// "unknown token"; a value token missing counts as an invalid value):
//   GetLong/GetFloat(name)         value | 3002 "Not a number", value read | 3002 "Attribute not found", 0
//   GetLong/GetFloat(name, &v)     true  | false, 0 stored               | false, nothing stored
//   GetString(name)                text between the quotes | "Stringformat error" (3004), raw token
//                                  | 3002 "Attribute not found", ""
//   GetString(name, &v)            true  | false, raw token stored       | false, nothing stored
//   GetBool(name)                  the attribute alone is a true flag; a following FALSE/NO/0 or
//                                  TRUE/YES/1 is taken with it; absent: false, no event
#include "lib/core/cfg/cfgtype.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "OS/elog.h"
#include "OS/locks.h"
#include "lib/core/cfg/cfgdomain.h"
#include "lib/core/lang/lang_str.h"
#include "lib/core/lang/str_buf.h"

namespace {

constexpr int kModule = 13;

// State of the Parse or Recall in progress; guarded by the engine lock.
CfgToken* gTokens = nullptr;
FILE* gOut = nullptr;
bool gWriteFailed = false;   // a line written by PutNewLine failed

// File name and line of the line in progress, for events.
void Where(char const** file, int* line) {
  if (gTokens != nullptr) {
    *file = gTokens->CfgFileName();
    *line = static_cast<int>(gTokens->LineNum());
    return;
  }
  static thread_local str_buf<CfgToken::kFileNameMax + 1> name;
  CfgDomain::LoadState st = CfgDomain::CurrentLoad();
  name = st.fileName;
  *file = name.c_str();
  *line = static_cast<int>(st.line);
}

void AttributeEvent(char const* text, char const* attribute) {
  char const* file = "";
  int line = 0;
  Where(&file, &line);
  Elog::Error(kModule, 3002, "sssi", text, attribute != nullptr ? attribute : "", file, line);
}

// Position of the token "-name" in the current list.
bool FindAttribute(char const* name, unsigned* pos) {
  if (gTokens == nullptr || name == nullptr) return false;
  std::string key = std::string("-") + name;
  return gTokens->Find(key.c_str(), pos);
}

// Appends the attribute token "-name".
void AddAttribute(char const* name) {
  std::string key = std::string("-") + (name != nullptr ? name : "");
  gTokens->Add(key.c_str(), 1, 0);
}

// The value token after the attribute at pos, or null when there is none.
CfgToken* ValueAt(unsigned pos) {
  if (pos + 1 >= gTokens->Count()) return nullptr;
  return &(*gTokens)[pos + 1];
}

void RemovePair(unsigned pos) {
  CfgToken& a = (*gTokens)[pos];
  CfgToken& v = (*gTokens)[pos + 1];
  a.Remove();
  v.Remove();
}

bool IsQuoted(dstr const& t) {
  unsigned n = strlen(t);
  return n >= 2 && t[0] == '"' && t[n - 1] == '"';
}

// Looks up a numeric attribute. 1 valid (tokens removed), 0 invalid value,
// -1 not found.
template <class T>
int ReadNumber(char const* name, T (*conv)(dstr const&, bool*), T* value) {
  unsigned pos = 0;
  if (!FindAttribute(name, &pos)) return -1;
  CfgToken* v = ValueAt(pos);
  if (v == nullptr) {
    *value = 0;
    return 0;
  }
  bool ok = false;
  *value = conv(v->Text(), &ok);
  if (!ok) return 0;
  RemovePair(pos);
  return 1;
}

int32_t ToLong(dstr const& s, bool* ok) { return Long(s, ok); }
float ToFloat(dstr const& s, bool* ok) { return Float(s, ok); }

// The shortest "%g" text that reads back as the same float ("%g" alone
// keeps 6 digits, which would change a value on the way through a dump).
// Zero is written "0": the reader takes "-0" for no number.
void FloatText(float v, char* buf, size_t size) {
  if (v == 0.0f) {
    _snprintf(buf, size, "0");
    return;
  }
  for (int digits = 6; digits <= 9; ++digits) {
    _snprintf(buf, size, "%.*g", digits, static_cast<double>(v));
    float back = static_cast<float>(atof(buf));
    if (back == v || std::isnan(v)) return;
  }
}

}  // namespace

CfgTypeBase::CfgTypeBase(char const* n) : name(n != nullptr ? n : "") {}

CfgTypeBase::~CfgTypeBase() {
  if (domain != nullptr) domain->RemoveType(this);
}

bool CfgTypeBase::RecallInstance(unsigned) { return false; }

CfgToken* CfgTypeBase::CurrentTokens() {
  MutexLock lock(CfgEngineLock());
  return gTokens;
}

bool CfgTypeBase::Parse(CfgToken* tokens) {
  if (tokens == nullptr) return false;
  MutexLock lock(CfgEngineLock());
  CfgToken* prevTokens = gTokens;
  gTokens = tokens;
  bool ok = CreateInstance();
  if (ok && tokens->Count() > 0) {
    (*tokens)[0].Error("unknown token");
    ok = false;
  }
  gTokens = prevTokens;
  return ok;
}

bool CfgTypeBase::Recall(unsigned index, CfgToken* tokens, FILE* out) {
  if (tokens == nullptr) return false;
  MutexLock lock(CfgEngineLock());
  CfgToken* prevTokens = gTokens;
  FILE* prevOut = gOut;
  bool prevFailed = gWriteFailed;
  gTokens = tokens;
  gOut = out;
  gWriteFailed = false;
  tokens->Clear();
  bool ok = RecallInstance(index) && !gWriteFailed;
  gTokens = prevTokens;
  gOut = prevOut;
  gWriteFailed = prevFailed;
  return ok;
}

void CfgTypeBase::PutNewLine() {
  MutexLock lock(CfgEngineLock());
  if (gTokens == nullptr) return;
  if (domain != nullptr && gOut != nullptr && !domain->PrintInstance(gOut, *gTokens))
    gWriteFailed = true;
  gTokens->Clear();
}

void CfgTypeBase::CfgMessage(char const* text) const {
  MutexLock lock(CfgEngineLock());
  char const* file = "";
  int line = 0;
  Where(&file, &line);
  Elog::Error(kModule, 3003, "ssi", text != nullptr ? text : "", file, line);
}

void CfgTypeBase::CfgMessage(dstr const& text) const {
  str_buf<64> cut(text);
  CfgMessage(cut.c_str());
}

// ---------------------------------------------------------------- readers

int32_t CfgTypeBase::GetLong(char const* n) const {
  MutexLock lock(CfgEngineLock());
  int32_t v = 0;
  int r = ReadNumber<int32_t>(n, ToLong, &v);
  if (r < 0) {
    AttributeEvent("Attribute not found", n);
    return 0;
  }
  if (r == 0) AttributeEvent("Not a number", n);
  return v;
}

bool CfgTypeBase::GetLong(char const* n, int32_t* value) const {
  MutexLock lock(CfgEngineLock());
  int32_t v = 0;
  int r = ReadNumber<int32_t>(n, ToLong, &v);
  if (r < 0) return false;
  if (value != nullptr) *value = r > 0 ? v : 0;
  return r > 0;
}

float CfgTypeBase::GetFloat(char const* n) const {
  MutexLock lock(CfgEngineLock());
  float v = 0;
  int r = ReadNumber<float>(n, ToFloat, &v);
  if (r < 0) {
    AttributeEvent("Attribute not found", n);
    return 0.0f;
  }
  if (r == 0) AttributeEvent("Not a number", n);
  return v;
}

bool CfgTypeBase::GetFloat(char const* n, float* value) const {
  MutexLock lock(CfgEngineLock());
  float v = 0;
  int r = ReadNumber<float>(n, ToFloat, &v);
  if (r < 0) return false;
  if (value != nullptr) *value = r > 0 ? v : 0.0f;
  return r > 0;
}

dstr CfgTypeBase::GetString(char const* n) const {
  MutexLock lock(CfgEngineLock());
  unsigned pos = 0;
  if (!FindAttribute(n, &pos)) {
    AttributeEvent("Attribute not found", n);
    return dstr("");
  }
  CfgToken* v = ValueAt(pos);
  if (v == nullptr) {
    (*gTokens)[pos].Error("Stringformat error");
    return dstr("");
  }
  dstr const& t = v->Text();
  if (!IsQuoted(t)) {
    v->Error("Stringformat error");
    return t;
  }
  dstr inner = t.Cut(1, strlen(t) - 2);
  RemovePair(pos);
  return inner;
}

bool CfgTypeBase::GetString(char const* n, dstr* value) const {
  MutexLock lock(CfgEngineLock());
  unsigned pos = 0;
  if (!FindAttribute(n, &pos)) return false;
  CfgToken* v = ValueAt(pos);
  if (v == nullptr || !IsQuoted(v->Text())) {
    if (value != nullptr) *value = v != nullptr ? v->Text() : dstr("");
    return false;
  }
  if (value != nullptr) *value = v->Text().Cut(1, strlen(v->Text()) - 2);
  RemovePair(pos);
  return true;
}

bool CfgTypeBase::GetBool(char const* n) const {
  MutexLock lock(CfgEngineLock());
  unsigned pos = 0;
  if (!FindAttribute(n, &pos)) return false;
  (*gTokens)[pos].Remove();
  if (pos >= gTokens->Count()) return true;
  CfgToken& next = (*gTokens)[pos];
  dstr const& t = next.Text();
  if (t == "FALSE" || t == "NO" || t == "0") {
    next.Remove();
    return false;
  }
  if (t == "TRUE" || t == "YES" || t == "1") next.Remove();
  return true;
}

// ---------------------------------------------------------------- writers

void CfgTypeBase::PutLong(char const* n, int32_t v) const {
  MutexLock lock(CfgEngineLock());
  if (gTokens == nullptr) return;
  char buf[16];
  _snprintf(buf, sizeof buf, "%ld", static_cast<long>(v));
  AddAttribute(n);
  gTokens->Add(buf, 1, 0);
}

void CfgTypeBase::PutFloat(char const* n, float v) const {
  MutexLock lock(CfgEngineLock());
  if (gTokens == nullptr) return;
  char buf[40];
  FloatText(v, buf, sizeof buf);
  AddAttribute(n);
  gTokens->Add(buf, 1, 0);
}

void CfgTypeBase::PutBool(char const* n, bool v) const {
  MutexLock lock(CfgEngineLock());
  if (gTokens == nullptr || !v) return;
  AddAttribute(n);
}

void CfgTypeBase::PutString(char const* n, dstr const& v) const {
  MutexLock lock(CfgEngineLock());
  if (gTokens == nullptr) return;
  AddAttribute(n);
  std::string q(strlen(v) + 3, '"');
  v.CopyTo(q.data() + 1, static_cast<unsigned>(q.size() - 1));
  q[q.size() - 2] = '"';
  q.resize(q.size() - 1);
  gTokens->Add(q.c_str(), 1, 0);
}
