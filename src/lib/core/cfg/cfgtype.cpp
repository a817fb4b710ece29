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
//   GetLong/GetFloat(name)         value | 3002 "Not a number", 0      | 3002 "Attribute not found", 0
//                                        | 3006 "Number out of range", 0
//   GetLong/GetFloat(name, &v)     true  | false, 0 stored                 | false, nothing stored
//                                          (3006 "Not a number" naming the value token
//                                          with BadNumber::Named; 3006 "Number out of
//                                          range" always)
//   GetString(name)                text between the quotes | "Stringformat error" (3004), raw token
//                                  | 3002 "Attribute not found", ""
//   GetString(name, &v)            true  | false, raw token stored       | false, nothing stored
//   GetBool(name)                  the attribute alone is a true flag; a following FALSE/NO/0 or
//                                  TRUE/YES/1 is taken with it; absent: false, no event
//
// Numbers (one rule for both readers, see ScanNumber): a number is decimal
// or "0x" hexadecimal text; a whole number must fit the 32 bits of a long,
// a real one a float (finite). A number that does not fit is refused with
// the error 3006 "Number out of range" naming the attribute and the whole
// token, never clamped. A number is read from its leading characters: a
// value with characters after its number ("8l", "8.5x", "1e2" or "1.5" as
// an integer) is taken as that number, as stored files may rely on, and a
// warning 3006 "Trailing characters ignored" names the attribute and the
// whole token. A real number too small for a float ("1e-50") is taken as 0
// with the warning 3006 "Number rounded to 0"; "-0" is 0.
#include "lib/core/cfg/cfgtype.h"

#include <cerrno>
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

// How a value token reads as a number.
enum class Number { Taken, NotNumber, OutOfRange };

// What a number read with Taken leaves to be warned about.
struct NumberNotes {
  bool trailing = false;   // characters after the number
  bool rounded = false;    // a real number too small for a float, taken as 0
};

// The one notation of configuration numbers, for both readers. A number is
// decimal: an optional sign and digits; a real number may go on with a
// fraction (a point, with digits on at least one side of it) and an
// exponent ("e" or "E", an optional sign, digits). Or it is hexadecimal:
// the sign, "0x" or "0X" and hex digits; a real number may go on with a
// fraction of hex digits and a binary exponent ("p", as C writes it). A
// leading 0 is no octal mark ("010" is ten, as stored files read it), and
// "inf" and "nan" are no numbers. A whole number ends where a point or an
// exponent begins.
struct NumberText {
  bool hex = false;
  size_t whole = 0;   // characters of the whole number (0: none)
  size_t real = 0;    // characters of the real number (0: none)
};

bool Digit(char c, bool hex) {
  return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

NumberText ScanNumber(char const* t) {
  NumberText d;
  size_t i = 0;
  if (t[i] == '+' || t[i] == '-') ++i;
  if (t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X') && Digit(t[i + 2], true)) {
    d.hex = true;
    i += 2;
  }
  size_t const first = i;
  while (Digit(t[i], d.hex)) ++i;
  bool const before = i > first;
  if (before) d.whole = i;
  bool after = false;
  if (t[i] == '.') {
    size_t j = i + 1;
    while (Digit(t[j], d.hex)) ++j;
    after = j > i + 1;
    if (before || after) i = j;
  }
  if (!before && !after) return d;
  char const mark = d.hex ? 'p' : 'e';
  if (t[i] == mark || t[i] == mark - 'a' + 'A') {
    size_t j = i + 1;
    if (t[j] == '+' || t[j] == '-') ++j;
    size_t const digits = j;
    while (Digit(t[j], false)) ++j;
    if (j > digits) i = j;
  }
  d.real = i;
  return d;
}

// The whole number that text begins with, within the 32 bits of a long.
Number WholeNumber(char const* t, int32_t* value, NumberNotes* notes) {
  NumberText const d = ScanNumber(t);
  if (d.whole == 0) return Number::NotNumber;
  std::string const digits(t, d.whole);
  errno = 0;
  long long const v = strtoll(digits.c_str(), nullptr, d.hex ? 16 : 10);
  if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return Number::OutOfRange;
  *value = static_cast<int32_t>(v);
  notes->trailing = t[d.whole] != '\0';
  return Number::Taken;
}

// The real number that text begins with, as the nearest float; one beyond
// the float's range is out of range.
Number RealNumber(char const* t, float* value, NumberNotes* notes) {
  NumberText const d = ScanNumber(t);
  if (d.real == 0) return Number::NotNumber;
  std::string const text(t, d.real);
  float f = strtof(text.c_str(), nullptr);
  if (!std::isfinite(f)) return Number::OutOfRange;
  if (f == 0.0f) {
    // Zero has no sign here (a dump writes it "0"); a mantissa with a digit
    // other than 0 was a number too small for a float.
    std::string const mantissa = text.substr(0, text.find_first_of(d.hex ? "pP" : "eE"));
    notes->rounded = mantissa.find_first_of("123456789abcdefABCDEF") != std::string::npos;
    f = 0.0f;
  }
  *value = f;
  notes->trailing = t[d.real] != '\0';
  return Number::Taken;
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

// What looking up a numeric attribute found.
enum class Lookup {
  Taken,     // a valid value (tokens removed; warned about as its notes say)
  Absent,    // no such attribute
  Invalid,   // no value token, or one that is no number, not named
  Named,     // an invalid value named in event 3006: a number out of range
             // always, one that is no number when asked
};

template <class T>
Lookup ReadNumber(CfgToken& tokens, char const* name, Number (*read)(char const*, T*, NumberNotes*),
                  CfgTypeBase::BadNumber bad, T* value) {
  unsigned pos = 0;
  if (!FindAttribute(tokens, name, &pos)) return Lookup::Absent;
  *value = 0;   // the readers store a value only when they take one
  CfgToken* v = ValueAt(tokens, pos);
  if (v == nullptr) return Lookup::Invalid;
  dstr const text = v->Text();
  NumberNotes notes;
  switch (read(text.c_str(), value, &notes)) {
    case Number::Taken:
      break;
    case Number::NotNumber:
      if (bad != CfgTypeBase::BadNumber::Named) return Lookup::Invalid;
      ValueEvent(Elog::error, &tokens, "Not a number", name, text);
      return Lookup::Named;
    case Number::OutOfRange:
      ValueEvent(Elog::error, &tokens, "Number out of range", name, text);
      return Lookup::Named;
  }
  if (notes.rounded) ValueEvent(Elog::warning, &tokens, "Number rounded to 0", name, text);
  if (notes.trailing) ValueEvent(Elog::warning, &tokens, "Trailing characters ignored", name, text);
  RemovePair(tokens, pos);
  return Lookup::Taken;
}

// The required form of a number reader: an absent attribute and a value not
// named yet are reported with event 3002; the value, or 0.
template <class T>
T ReadRequired(CfgToken* tokens, char const* name, Number (*read)(char const*, T*, NumberNotes*)) {
  T v = 0;
  Lookup const r = tokens != nullptr ? ReadNumber<T>(*tokens, name, read, CfgTypeBase::BadNumber::Quiet, &v)
                                     : Lookup::Absent;
  if (r == Lookup::Absent) AttributeEvent(tokens, "Attribute not found", name);
  if (r == Lookup::Invalid) AttributeEvent(tokens, "Not a number", name);
  return r == Lookup::Taken ? v : 0;
}

// The optional form: true and the value stored when taken; false and 0
// stored for an invalid value; false, nothing stored, when absent.
template <class T>
bool ReadOptional(CfgToken* tokens, char const* name, Number (*read)(char const*, T*, NumberNotes*),
                  CfgTypeBase::BadNumber bad, T* value) {
  T v = 0;
  Lookup const r = tokens != nullptr ? ReadNumber<T>(*tokens, name, read, bad, &v) : Lookup::Absent;
  if (r == Lookup::Absent) return false;
  if (value != nullptr) *value = r == Lookup::Taken ? v : 0;
  return r == Lookup::Taken;
}

// The shortest "%g" text that reads back as the same float ("%g" alone
// keeps 6 digits, which would change a value on the way through a dump).
// Zero is written "0", as the reader takes "-0".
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

bool CfgTypeBase::Recall(unsigned index, CfgToken* tokens, FILE* out, std::vector<dstr>* refs) {
  if (tokens == nullptr) return false;
  MutexLock lock(CfgEngineLock());
  CfgEntry e;
  e.tokens = tokens;
  e.out = out;
  e.refs = refs;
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
  return ReadRequired<int32_t>(CurrentTokens(), n, WholeNumber);
}

bool CfgTypeBase::GetLong(char const* n, int32_t* value, BadNumber bad) const {
  MutexLock lock(CfgEngineLock());
  return ReadOptional<int32_t>(CurrentTokens(), n, WholeNumber, bad, value);
}

float CfgTypeBase::GetFloat(char const* n) const {
  MutexLock lock(CfgEngineLock());
  return ReadRequired<float>(CurrentTokens(), n, RealNumber);
}

bool CfgTypeBase::GetFloat(char const* n, float* value, BadNumber bad) const {
  MutexLock lock(CfgEngineLock());
  return ReadOptional<float>(CurrentTokens(), n, RealNumber, bad, value);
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

bool CfgTypeBase::HasAttribute(char const* n) const {
  MutexLock lock(CfgEngineLock());
  CfgToken* tokens = CurrentTokens();
  unsigned pos = 0;
  return tokens != nullptr && FindAttribute(*tokens, n, &pos);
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

void CfgTypeBase::NoteRef(dstr const& n) const {
  MutexLock lock(CfgEngineLock());
  if (entry != nullptr && entry->refs != nullptr && n.HasText()) entry->refs->push_back(n);
}
