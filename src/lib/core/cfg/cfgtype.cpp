// Configuration types: parsing an object line through CreateInstance,
// recalling an object through RecallInstance, and the attribute readers and
// writers they use.
//
// Parse first refuses a line with a token that holds a double quote without
// being one whole quoted string ("Stringformat error" on it); CreateInstance
// never sees such a token.
//
// Readers (the two tokens of an attribute read with a valid value are
// removed; an invalid value leaves them, so the line later fails with
// "unknown token"; a value token missing counts as an invalid value):
//   GetLong/GetFloat(name)         value | 3002 "Not a number", value read | 3002 "Attribute not found", 0
//   GetLong/GetFloat(name, &v)     true  | false, 0 stored (with BadNumber::Named also | false, nothing stored
//                                            3006 "Not a number" naming the value token)
// A number is read from its leading characters (Long, Float): a value with
// characters after its number ("8l", "8.5x", "1e2" as an integer) is taken
// as that number, as stored files may rely on, and a warning 3006
// "Trailing characters ignored" names the attribute and the whole token.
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
#include "lib/core/cfg/cfgtoken.h"
#include "lib/core/cfg/cfgtypehost.h"
#include "lib/core/lang/lang_str.h"
#include "lib/core/lang/str_buf.h"
#include "lib/core/cfg/cfgcodes.h"

namespace {


// File name and line for events: those of the line in progress, else those
// of the load state.
struct Where {
  str_buf<CfgToken::kFileNameMax + 1> file;
  int line = 0;

  explicit Where(CfgToken const* tokens) {
    if (tokens != nullptr) {
      file = tokens->CfgFileName();
      line = static_cast<int>(tokens->LineNum());
      return;
    }
    dstr fileName;
    unsigned at = 0;
    CfgDomainLoadPlace(&fileName, &at);
    file = fileName;
    line = static_cast<int>(at);
  }
};

void AttributeEvent(CfgToken const* tokens, char const* text, char const* attribute) {
  Where w(tokens);
  Elog::Error(kCfgElogModule, cfgevent::AttributeError, "sssi", text, attribute != nullptr ? attribute : "", w.file.c_str(),
              w.line);
}

// Event 3006 about the value token of attribute.
void ValueEvent(Elog::etype type, CfgToken const* tokens, char const* text, char const* attribute,
                dstr const& value) {
  Where w(tokens);
  str_buf<CfgToken::kErrorTokenMax + 1> tok(value);
  char const* format = "ssssi";
  char const* attr = attribute != nullptr ? attribute : "";
  if (type == Elog::warning)
    Elog::Warning(kCfgElogModule, cfgevent::NumberValue, format, text, attr, tok.c_str(), w.file.c_str(), w.line);
  else
    Elog::Error(kCfgElogModule, cfgevent::NumberValue, format, text, attr, tok.c_str(), w.file.c_str(), w.line);
}

// Whether the reader of the number takes the whole text (nothing after
// the number). The readers take what strtoll and strtod take.
bool WholeLong(char const* t) {
  char* end = nullptr;
  (void)strtoll(t, &end, 10);
  return end != t && *end == '\0';
}
bool WholeFloat(char const* t) {
  char* end = nullptr;
  (void)strtod(t, &end);
  return end != t && *end == '\0';
}

// Position of the token "-name" in the list.
bool FindAttribute(CfgToken& tokens, char const* name, unsigned* pos) {
  if (name == nullptr) return false;
  std::string key = std::string("-") + name;
  return tokens.Find(key.c_str(), pos);
}

// Appends the attribute token "-name".
void AddAttribute(CfgToken& tokens, char const* name) {
  std::string key = std::string("-") + (name != nullptr ? name : "");
  tokens.Add(key.c_str(), 1, 0);
}

// The value token after the attribute at pos, or null when there is none.
CfgToken* ValueAt(CfgToken& tokens, unsigned pos) {
  if (pos + 1 >= tokens.Count()) return nullptr;
  return &tokens[pos + 1];
}

void RemovePair(CfgToken& tokens, unsigned pos) {
  CfgToken& a = tokens[pos];
  CfgToken& v = tokens[pos + 1];
  a.Remove();
  v.Remove();
}

bool IsQuoted(CfgToken const& t) { return t.QuoteKind() == CfgToken::Quotes::String; }

// Looks up a numeric attribute. 1 valid (tokens removed), 0 invalid value,
// -1 not found. A valid value with characters after its number is warned
// about; an invalid value token is named when asked.
template <class T>
int ReadNumber(CfgToken& tokens, char const* name, T (*conv)(dstr const&, bool*), bool (*whole)(char const*),
               CfgTypeBase::BadNumber bad, T* value) {
  unsigned pos = 0;
  if (!FindAttribute(tokens, name, &pos)) return -1;
  CfgToken* v = ValueAt(tokens, pos);
  if (v == nullptr) {
    *value = 0;
    return 0;
  }
  bool ok = false;
  dstr const text = v->Text();
  *value = conv(text, &ok);
  if (!ok) {
    if (bad == CfgTypeBase::BadNumber::Named) ValueEvent(Elog::error, &tokens, "Not a number", name, text);
    return 0;
  }
  if (!whole(text.c_str())) ValueEvent(Elog::warning, &tokens, "Trailing characters ignored", name, text);
  RemovePair(tokens, pos);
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

// Makes an entry a type's entry in progress for one call and gives the
// previous one back afterwards (a type may parse or recall from inside its
// own CreateInstance or RecallInstance).
class EntryScope {
 public:
  EntryScope(CfgEntry*& slot, CfgEntry* e) : slot(slot), prev(slot) { slot = e; }
  ~EntryScope() { slot = prev; }
  EntryScope(EntryScope const&) = delete;
  EntryScope& operator=(EntryScope const&) = delete;

 private:
  CfgEntry*& slot;
  CfgEntry* prev;
};

}  // namespace

CfgTypeBase::CfgTypeBase(char const* n) : name(n != nullptr ? n : "") {}

CfgTypeBase::~CfgTypeBase() {
  if (domain != nullptr) CfgDomainRemoveType(*domain, this);
}

bool CfgTypeBase::RecallInstance(unsigned) { return false; }

CfgToken* CfgTypeBase::CurrentTokens() const {
  MutexLock lock(CfgEngineLock());
  return entry != nullptr ? entry->tokens : nullptr;
}

bool CfgTypeBase::Parse(CfgToken* tokens) {
  if (tokens == nullptr) return false;
  MutexLock lock(CfgEngineLock());
  for (unsigned i = 0; i < tokens->Count(); ++i) {
    CfgToken& t = (*tokens)[i];
    // No object may take a stray quote: a dump could not write its text
    // so that it reads back.
    if (t.QuoteKind() == CfgToken::Quotes::Stray) {
      t.Error("Stringformat error");
      return false;
    }
  }
  CfgEntry e;
  e.tokens = tokens;
  EntryScope scope(entry, &e);
  bool ok = CreateInstance();
  if (ok && tokens->Count() > 0) {
    (*tokens)[0].Error("unknown token");
    ok = false;
  }
  return ok;
}

bool CfgTypeBase::Recall(unsigned index, CfgToken* tokens, FILE* out) {
  if (tokens == nullptr) return false;
  MutexLock lock(CfgEngineLock());
  CfgEntry e;
  e.tokens = tokens;
  e.out = out;
  EntryScope scope(entry, &e);
  tokens->Clear();
  return RecallInstance(index) && !e.writeFailed;
}

void CfgTypeBase::PutNewLine() {
  MutexLock lock(CfgEngineLock());
  if (entry == nullptr) return;
  if (domain != nullptr && entry->out != nullptr && !CfgDomainPrintInstance(*domain, entry->out, *entry->tokens))
    entry->writeFailed = true;
  entry->tokens->Clear();
}

void CfgTypeBase::CfgMessage(char const* text) const {
  MutexLock lock(CfgEngineLock());
  Where w(CurrentTokens());
  Elog::Error(kCfgElogModule, cfgevent::TypeMessage, "ssi", text != nullptr ? text : "", w.file.c_str(), w.line);
}

void CfgTypeBase::CfgMessage(dstr const& text) const {
  str_buf<64> cut(text);
  CfgMessage(cut.c_str());
}

// ---------------------------------------------------------------- readers
// Outside a Parse of its own type a reader finds no attribute.

int32_t CfgTypeBase::GetLong(char const* n) const {
  MutexLock lock(CfgEngineLock());
  CfgToken* tokens = CurrentTokens();
  int32_t v = 0;
  int r = tokens != nullptr ? ReadNumber<int32_t>(*tokens, n, ToLong, WholeLong, BadNumber::Quiet, &v) : -1;
  if (r < 0) {
    AttributeEvent(tokens, "Attribute not found", n);
    return 0;
  }
  if (r == 0) AttributeEvent(tokens, "Not a number", n);
  return v;
}

bool CfgTypeBase::GetLong(char const* n, int32_t* value, BadNumber bad) const {
  MutexLock lock(CfgEngineLock());
  CfgToken* tokens = CurrentTokens();
  int32_t v = 0;
  int r = tokens != nullptr ? ReadNumber<int32_t>(*tokens, n, ToLong, WholeLong, bad, &v) : -1;
  if (r < 0) return false;
  if (value != nullptr) *value = r > 0 ? v : 0;
  return r > 0;
}

float CfgTypeBase::GetFloat(char const* n) const {
  MutexLock lock(CfgEngineLock());
  CfgToken* tokens = CurrentTokens();
  float v = 0;
  int r = tokens != nullptr ? ReadNumber<float>(*tokens, n, ToFloat, WholeFloat, BadNumber::Quiet, &v) : -1;
  if (r < 0) {
    AttributeEvent(tokens, "Attribute not found", n);
    return 0.0f;
  }
  if (r == 0) AttributeEvent(tokens, "Not a number", n);
  return v;
}

bool CfgTypeBase::GetFloat(char const* n, float* value, BadNumber bad) const {
  MutexLock lock(CfgEngineLock());
  CfgToken* tokens = CurrentTokens();
  float v = 0;
  int r = tokens != nullptr ? ReadNumber<float>(*tokens, n, ToFloat, WholeFloat, bad, &v) : -1;
  if (r < 0) return false;
  if (value != nullptr) *value = r > 0 ? v : 0.0f;
  return r > 0;
}

dstr CfgTypeBase::GetString(char const* n) const {
  MutexLock lock(CfgEngineLock());
  CfgToken* tokens = CurrentTokens();
  unsigned pos = 0;
  if (tokens == nullptr || !FindAttribute(*tokens, n, &pos)) {
    AttributeEvent(tokens, "Attribute not found", n);
    return dstr("");
  }
  CfgToken* v = ValueAt(*tokens, pos);
  if (v == nullptr) {
    (*tokens)[pos].Error("Stringformat error");
    return dstr("");
  }
  dstr const& t = v->Text();
  if (!IsQuoted(*v)) {
    v->Error("Stringformat error");
    return t;
  }
  dstr inner = t.Cut(1, strlen(t) - 2);
  RemovePair(*tokens, pos);
  return inner;
}

bool CfgTypeBase::GetString(char const* n, dstr* value) const {
  MutexLock lock(CfgEngineLock());
  CfgToken* tokens = CurrentTokens();
  unsigned pos = 0;
  if (tokens == nullptr || !FindAttribute(*tokens, n, &pos)) return false;
  CfgToken* v = ValueAt(*tokens, pos);
  if (v == nullptr || !IsQuoted(*v)) {
    if (value != nullptr) *value = v != nullptr ? v->Text() : dstr("");
    return false;
  }
  if (value != nullptr) *value = v->Text().Cut(1, strlen(v->Text()) - 2);
  RemovePair(*tokens, pos);
  return true;
}

bool CfgTypeBase::GetBool(char const* n) const {
  MutexLock lock(CfgEngineLock());
  CfgToken* tokens = CurrentTokens();
  unsigned pos = 0;
  if (tokens == nullptr || !FindAttribute(*tokens, n, &pos)) return false;
  (*tokens)[pos].Remove();
  if (pos >= tokens->Count()) return true;
  CfgToken& next = (*tokens)[pos];
  dstr const& t = next.Text();
  if (t == "FALSE" || t == "NO" || t == "0") {
    next.Remove();
    return false;
  }
  if (t == "TRUE" || t == "YES" || t == "1") next.Remove();
  return true;
}

// ---------------------------------------------------------------- writers
// Outside a Recall of their own type the writers write nothing.

void CfgTypeBase::PutLong(char const* n, int32_t v) const {
  MutexLock lock(CfgEngineLock());
  CfgToken* tokens = CurrentTokens();
  if (tokens == nullptr) return;
  char buf[16];
  _snprintf(buf, sizeof buf, "%ld", static_cast<long>(v));
  AddAttribute(*tokens, n);
  tokens->Add(buf, 1, 0);
}

void CfgTypeBase::PutFloat(char const* n, float v) const {
  MutexLock lock(CfgEngineLock());
  CfgToken* tokens = CurrentTokens();
  if (tokens == nullptr) return;
  char buf[40];
  FloatText(v, buf, sizeof buf);
  AddAttribute(*tokens, n);
  tokens->Add(buf, 1, 0);
}

void CfgTypeBase::PutBool(char const* n, bool v) const {
  MutexLock lock(CfgEngineLock());
  CfgToken* tokens = CurrentTokens();
  if (tokens == nullptr || !v) return;
  AddAttribute(*tokens, n);
}

void CfgTypeBase::PutString(char const* n, dstr const& v) const {
  MutexLock lock(CfgEngineLock());
  CfgToken* tokens = CurrentTokens();
  if (tokens == nullptr) return;
  AddAttribute(*tokens, n);
  std::string q(strlen(v) + 3, '"');
  v.CopyTo(q.data() + 1, static_cast<unsigned>(q.size() - 1));
  q[q.size() - 2] = '"';
  q.resize(q.size() - 1);
  tokens->Add(q.c_str(), 1, 0);
}
