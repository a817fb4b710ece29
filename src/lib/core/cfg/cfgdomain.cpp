// Configuration domains, the token list and the configuration text reader
// and writers.
#include "lib/core/cfg/cfgdomain.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "OS/elog.h"
#include "OS/clock.h"
#include "OS/locks.h"
#include "OS/log.h"
#include "lib/core/cfg/cfgtype.h"
#include "lib/core/lang/lang_str.h"
#include "lib/core/lang/str_buf.h"
#include "lib/core/cfg/cfgcodes.h"

namespace {


// The locks are made on first use and never destroyed, so that a thread that
// still loads while the process exits finds them intact.
Mutex& RegistryLock() {   // domain list and type lists
  static Mutex* m = new Mutex;
  return *m;
}
Mutex& StateLock() {      // load record and time-out
  static Mutex* m = new Mutex;
  return *m;
}

struct LoadRecord {
  CfgDomain::History history;
  CfgDomain::LoadState state;
};
LoadRecord& Record() {
  static LoadRecord* r = new LoadRecord;
  return *r;
}
std::atomic<uint32_t> sTimeout{0};

// The domains in list order, taken under the registry lock (domains live
// until the process ends; the copy only keeps the walk off the lock).
std::vector<CfgDomain*> Domains() {
  std::vector<CfgDomain*> v;
  MutexLock lock(RegistryLock());
  for (CfgDomain* d = CfgDomain::theFirst; d != nullptr; d = d->Next()) v.push_back(d);
  return v;
}

bool IsSeparator(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ',';
}

CfgToken::Quotes QuotesOf(char const* s, size_t n) {
  char const* q = static_cast<char const*>(memchr(s, '"', n));
  if (q == nullptr) return CfgToken::Quotes::None;
  bool const whole = n >= 2 && q == s && s[n - 1] == '"' && memchr(s + 1, '"', n - 1) == s + n - 1;
  return whole ? CfgToken::Quotes::String : CfgToken::Quotes::Stray;
}

// Writes n bytes; true when all were written.
bool Put(FILE* out, char const* s, size_t n) {
  return n == 0 || fwrite(s, 1, n, out) == n;
}
bool Put(FILE* out, char const* s) { return Put(out, s, strlen(s)); }

}  // namespace

Mutex& CfgEngineLock() {
  static Mutex* m = new Mutex;
  return *m;
}

// ================================================================ CfgToken

CfgToken::CfgToken(CfgToken* h) : head(h != nullptr ? h : this) {}

CfgToken::~CfgToken() {
  // Iteratively, so that a very long chain cannot exhaust the stack.
  CfgToken* n = next;
  next = nullptr;
  while (n != nullptr) {
    CfgToken* after = n->next;
    n->next = nullptr;
    delete n;
    n = after;
  }
}

void CfgToken::Add(char const* file, unsigned lineNum, dstr const& lineText) {
  std::vector<char> copy(strlen(lineText) + 1);
  lineText.CopyTo(copy.data(), static_cast<unsigned>(copy.size()));
  AddLine(file, lineNum, copy.data());
}

void CfgToken::AddLine(char const* file, unsigned lineNum, char const* s) {
  str_buf<kFileNameMax + 1> f(file != nullptr ? file : "");
  memcpy(head->fileName, f.c_str(), sizeof head->fileName);
  if (s == nullptr) return;

  // Everything from the first "#" is a comment, also inside quotes.
  size_t len = strcspn(s, "#");
  // The line's own end is no part of a token (an unclosed quote runs to it).
  while (len > 0 && (s[len - 1] == '\n' || s[len - 1] == '\r')) --len;

  std::string token;
  size_t i = 0;
  while (i < len) {
    if (!IsToken(s[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    if (s[i] == '"') {
      ++i;
      while (i < len && s[i] != '"') ++i;
      if (i < len) ++i;   // the closing quote belongs to the token
    } else {
      while (i < len && IsToken(s[i])) ++i;
    }
    token.assign(s + start, i - start);
    head->Add(token.c_str(), lineNum, static_cast<unsigned>(start));
    ++i;   // the character after a token is a separator in well-formed text
  }
}

// The node a new token goes into: the first unused one, else a new one at
// the end of the chain.
CfgToken* CfgToken::FreeNode() {
  CfgToken* n = head;
  CfgToken* last = head;
  for (; n != nullptr; last = n, n = n->next)
    if (!n->used) return n;
  n = new CfgToken(head);
  last->next = n;
  return n;
}

void CfgToken::Add(dstr const& token, unsigned lineNum, unsigned col) {
  // The characters, for the quotes: most tokens fit the buffer on the stack.
  unsigned const len = strlen(token);
  char small[64];
  std::vector<char> large(len < sizeof small ? 0 : len + 1);
  char* chars = large.empty() ? small : large.data();
  token.CopyTo(chars, len + 1);
  CfgToken* n = FreeNode();
  n->used = true;
  n->line = lineNum;
  n->column = col;
  n->quotes = QuotesOf(chars, len);
  n->text = token;
}

void CfgToken::Add(char const* token, unsigned lineNum, unsigned col) {
  CfgToken* n = FreeNode();
  n->used = true;
  n->line = lineNum;
  n->column = col;
  if (token == nullptr) token = "";
  size_t const len = strlen(token);
  n->quotes = QuotesOf(token, len);
  // A reused node often gets the text it already holds (the attribute names
  // of a section's lines): keep it rather than give it up to the string pool
  // and take it again.
  if (n->text.HasText() && strlen(n->text) == len) {
    char same[64];
    if (len < sizeof same) {
      n->text.CopyTo(same, sizeof same);
      if (memcmp(same, token, len) == 0) return;
    }
  }
  n->text = token;
}

unsigned CfgToken::Count() const {
  unsigned c = 0;
  for (CfgToken const* n = head; n != nullptr; n = n->next)
    if (n->used) ++c;
  return c;
}

CfgToken& CfgToken::operator[](unsigned i) {
  for (CfgToken* n = head; n != nullptr; n = n->next)
    if (n->used && i-- == 0) return *n;
  return *head;
}

bool CfgToken::Find(dstr const& t, unsigned* pos) {
  unsigned p = 0;
  for (CfgToken* n = head; n != nullptr; n = n->next) {
    if (!n->used) continue;
    if (n->text == t) {
      if (pos != nullptr) *pos = p;
      return true;
    }
    ++p;
  }
  return false;
}

bool CfgToken::Find(char const* t, unsigned* pos) {
  unsigned p = 0;
  for (CfgToken* n = head; n != nullptr; n = n->next) {
    if (!n->used) continue;
    if (n->text == t) {
      if (pos != nullptr) *pos = p;
      return true;
    }
    ++p;
  }
  return false;
}

void CfgToken::Clear() {
  for (CfgToken* n = head; n != nullptr; n = n->next) n->used = false;
}

bool CfgToken::IsToken(char c) { return !IsSeparator(c); }

void CfgToken::Error(char const* what) {
  str_buf<kErrorTokenMax + 1> tok(text);
  Elog::Error(kCfgElogModule, cfgevent::TokenError, "sssii", what, tok.c_str(), head->fileName, static_cast<int>(line),
              static_cast<int>(column + 1));
}

// ================================================================ CfgDomain

CfgDomain* CfgDomain::theFirst = nullptr;

CfgDomain::CfgDomain(char const* n, int v, int m) : name(n), version(v), minor(m) {
  MutexLock lock(RegistryLock());
  next = theFirst;
  theFirst = this;
}

CfgDomain::~CfgDomain() {
  MutexLock lock(RegistryLock());
  for (CfgDomain** p = &theFirst; *p != nullptr; p = &(*p)->next) {
    if (*p == this) {
      *p = next;
      break;
    }
  }
  if (types.ToFirst()) {
    do {
      CfgTypeBase* t = types.Get();
      if (t != nullptr && t->domain == this) t->domain = nullptr;
    } while (types.ToNext());
  }
  types.clear();
}

bool CfgDomain::Loading() { return false; }
void CfgDomain::ResetWaitFor() {}
dstr CfgDomain::WaitingFor() { return dstr(); }

CfgDomain* CfgDomain::Find(dstr const& n) {
  MutexLock lock(RegistryLock());
  for (CfgDomain* d = theFirst; d != nullptr; d = d->next)
    if (d->name == n) return d;
  return nullptr;
}

void CfgDomain::AddType(CfgTypeBase* type) {
  if (type == nullptr) return;
  MutexLock lock(RegistryLock());
  if (type->domain != nullptr && type->domain != this) type->domain->RemoveType(type);
  type->domain = this;
  types.push_back(type);
}

void CfgDomain::RemoveType(CfgTypeBase* type) {
  MutexLock lock(RegistryLock());
  std::vector<CfgTypeBase*> keep;
  if (types.ToFirst()) {
    do {
      if (types.Get() != type) keep.push_back(types.Get());
    } while (types.ToNext());
  }
  types.clear();
  for (CfgTypeBase* t : keep) types.push_back(t);
  if (type != nullptr && type->domain == this) type->domain = nullptr;
}

CfgTypeBase* CfgDomain::FindType(unsigned index) {
  MutexLock lock(RegistryLock());
  if (index >= types.Count() || !types.ToFirst()) return nullptr;
  for (unsigned i = 0; i < index; ++i) types.ToNext();
  return types.Get();
}

CfgTypeBase* CfgDomain::FindType(dstr const& n) {
  if (!n.HasText()) return nullptr;
  MutexLock lock(RegistryLock());
  if (!types.ToFirst()) return nullptr;
  do {
    CfgTypeBase* t = types.Get();
    if (_stricmp(t->Name(), n.c_str()) == 0) return t;
  } while (types.ToNext());
  return nullptr;
}

unsigned CfgDomain::TypeCount() {
  MutexLock lock(RegistryLock());
  return types.Count();
}

// ---------------------------------------------------------------- reader

namespace {

// Position of pattern (upper case) in text ignoring case, or npos.
size_t FindNoCase(std::string const& text, char const* pattern) {
  size_t const n = strlen(pattern);
  for (size_t p = 0; p + n <= text.size(); ++p)
    if (_strnicmp(text.c_str() + p, pattern, n) == 0) return p;
  return std::string::npos;
}

// Starts the load record of a scan; returns the file name for events.
str_buf<CfgToken::kFileNameMax + 1> BeginLoad(char const* fileName) {
  MutexLock lock(StateLock());
  CfgDomain::LoadState& st = Record().state;
  if (fileName != nullptr) st.fileName = fileName;
  st.line = 0;
  st.items = 0;
  st.waitingFor = "";
  return str_buf<CfgToken::kFileNameMax + 1>(st.fileName);
}

// Counts the load by its result and empties the load state.
void EndLoad(int result) {
  MutexLock lock(StateLock());
  if (result < 0)
    ++Record().history.failed;
  else
    ++Record().history.success;
  CfgDomain::LoadState& st = Record().state;
  st.fileName = "";
  st.line = 0;
  st.items = 0;
}

void SetLine(unsigned line) {
  MutexLock lock(StateLock());
  Record().state.line = line;
}

void CountCreated() {
  MutexLock lock(StateLock());
  ++Record().state.items;
  ++Record().history.created;
}

// One run of the reader over a text. Physical lines are gathered into one
// logical line (blank and comment lines skipped, a "\" at the end joining
// the next line); the first token of a logical line tells its kind, and
// each kind has its function. Runs under the engine lock.
class Scanner {
 public:
  Scanner(char const* file, FILE* in, FILE* echo) : file(file), in(in), echo(echo) {}

  // The number of objects created, or -1 after any error.
  int Run();

 private:
  // How the scan goes on after a line.
  enum class Step { Next, End, Fail };
  // How a physical line with tokens ends.
  enum class Join { Complete, Continued, Illegal };

  // Physical lines.
  Step Gather(bool* atEnd);
  bool ReadPhysical();
  bool TooLong();
  Join Continuation();

  // Logical lines, by their first token.
  Step Logical();
  static bool IsDomainHeader(std::string const& first);
  Step DomainHeader(std::string const& first);
  Step TypeHeader(std::string const& first, size_t colon);
  Step ObjectLine();

  char const* file;
  FILE* in;
  FILE* echo;
  CfgDomain* domain = nullptr;   // of the last domain header
  CfgTypeBase* type = nullptr;   // of the last type header
  CfgToken tokens{nullptr};      // the logical line
  std::vector<char> buf = std::vector<char>(CfgDomain::kMaxLine + 2);
  std::string first;             // text of the first token, reused
  unsigned line = 0;
  int created = 0;
  bool entryFailed = false;      // a bad object line was skipped
};

int Scanner::Run() {
  if (in == nullptr) return -1;
  for (;;) {
    bool atEnd = false;
    if (Gather(&atEnd) == Step::Fail) return -1;
    // At the end of input a line still open after a "\" is taken as it is.
    if (tokens.Count() > 0) {
      Step const s = Logical();
      if (s == Step::Fail) return -1;
      if (s == Step::End) break;
    }
    if (atEnd) break;
  }
  return entryFailed ? -1 : created;
}

// Reads physical lines until one logical line is complete or the input
// ends (atEnd; the tokens hold what was pending). Fail on a read error, a
// line too long or a bad continuation.
Scanner::Step Scanner::Gather(bool* atEnd) {
  tokens.Clear();
  for (;;) {
    if (!ReadPhysical()) {
      *atEnd = true;
      return ferror(in) ? Step::Fail : Step::Next;   // a read error is no end of input
    }
    if (TooLong()) return Step::Fail;
    tokens.AddLine(file, line, buf.data());
    if (tokens.Count() == 0) continue;   // a blank or comment line
    switch (Continuation()) {
      case Join::Complete: return Step::Next;
      case Join::Continued: continue;
      case Join::Illegal: return Step::Fail;
    }
  }
}

// Reads the next physical line into buf, echoes it and counts it; false at
// the end of input or on a read error.
bool Scanner::ReadPhysical() {
  if (fgets(buf.data(), static_cast<int>(buf.size()), in) == nullptr) return false;
  if (echo != nullptr) fputs(buf.data(), echo);
  SetLine(++line);
  return true;
}

// A line longer than the reader takes: reported.
bool Scanner::TooLong() {
  if (strlen(buf.data()) <= CfgDomain::kMaxLine) return false;
  Elog::Error(kCfgElogModule, cfgevent::LineTooLong, "ssi", "line too long", file, static_cast<int>(line));
  return true;
}

// A "\" token continues the logical line on the next physical line; only
// the line's end may follow it.
Scanner::Join Scanner::Continuation() {
  unsigned pos = 0;
  if (!tokens.Find("\\", &pos)) return Join::Complete;
  if (pos + 1 < tokens.Count()) {
    tokens[pos + 1].Error("illegal token");
    return Join::Illegal;
  }
  tokens[pos].Remove();
  return Join::Continued;
}

Scanner::Step Scanner::Logical() {
  if (domain != nullptr) domain->ResetWaitFor();
  CfgToken& head = tokens[0];
  if (head.Text() == "CFG_END") return Step::End;
  first.resize(strlen(head.Text()) + 1);
  head.Text().CopyTo(first.data(), static_cast<unsigned>(first.size()));
  first.resize(first.size() - 1);
  if (IsDomainHeader(first)) return DomainHeader(first);
  if (domain == nullptr) {
    head.Error("invalid domain");
    return Step::Fail;
  }
  size_t const colon = first.find(':');
  if (colon != std::string::npos) return TypeHeader(first, colon);
  return ObjectLine();
}

// name ":CFG_" major "." minor "::"
bool Scanner::IsDomainHeader(std::string const& text) {
  return FindNoCase(text, ":CFG_") != std::string::npos && text.find('.') != std::string::npos &&
         text.find("::") != std::string::npos;
}

// Makes the named domain current; its major version must match. The
// current type stays.
Scanner::Step Scanner::DomainHeader(std::string const& text) {
  size_t const cfgPos = FindNoCase(text, ":CFG_");
  CfgDomain* d = CfgDomain::Find(dstr(text.substr(0, cfgPos).c_str()));
  if (d == nullptr) {
    tokens[0].Error("unknown domain");
    return Step::Fail;
  }
  if (atol(text.c_str() + cfgPos + 5) != d->Version()) {
    tokens[0].Error("version conflict");
    return Step::Fail;
  }
  if (tokens.Count() > 1) {
    tokens[1].Error("illegal token");
    return Step::Fail;
  }
  domain = d;
  tokens[0].Remove();
  return Step::Next;
}

// "keyword:" makes that type of the current domain current.
Scanner::Step Scanner::TypeHeader(std::string const& text, size_t colon) {
  CfgTypeBase* t = domain->FindType(dstr(text.substr(0, colon).c_str()));
  if (t == nullptr) {
    tokens[0].Error("unknown type");
    return Step::Fail;
  }
  if (tokens.Count() > 1) {
    tokens[1].Error("illegal token");
    return Step::Fail;
  }
  type = t;
  tokens[0].Remove();
  return Step::Next;
}

// One object of the current type. A line the type refuses is reported by
// it and skipped; the load goes on and ends as failed.
Scanner::Step Scanner::ObjectLine() {
  if (type == nullptr) {
    tokens[0].Error("invalid type");
    return Step::Fail;
  }
  if (type->Parse(&tokens)) {
    ++created;
    CountCreated();
  } else {
    entryFailed = true;
  }
  return Step::Next;
}

}  // namespace

int CfgDomain::Scan(char const* fileName, FILE* in, FILE* echo) {
  MutexLock engine(CfgEngineLock());
  str_buf<CfgToken::kFileNameMax + 1> const file = BeginLoad(fileName);
  int const result = Scanner(file.c_str(), in, echo).Run();
  EndLoad(result);
  return result;
}

// ---------------------------------------------------------------- writers

bool CfgDomain::PrintInstance(FILE* out, CfgToken& tokens) const {
  if (out == nullptr) return false;
  unsigned const n = tokens.Count();
  // A token is never cut: one that no line the reader takes can hold
  // (after the wrap: two blanks, the token, a blank and the line feed)
  // fails the line, and nothing of it is written.
  for (unsigned i = 0; i < n; ++i)
    if (strlen(tokens[i].Text()) + 4 > kMaxLine) return false;
  bool ok = true;
  unsigned column = 0;
  std::vector<char> text;
  for (unsigned i = 0; i < n; ++i) {
    dstr const& t = tokens[i].Text();
    unsigned len = strlen(t);
    if (column + len > kWrapColumn) {
      ok = Put(out, "\\\n  ") && ok;
      column = 2;
    }
    // Copied out rather than taken by c_str(), which would pin the text.
    text.resize(len + 1);
    t.CopyTo(text.data(), len + 1);
    ok = Put(out, text.data(), len) && ok;
    ok = Put(out, " ", 1) && ok;
    column += len + 1;
  }
  ok = Put(out, "\n", 1) && ok;
  return ok;
}

bool CfgDomain::PrintType(FILE* out, CfgTypeBase* type, char const* instance) const {
  if (out == nullptr || type == nullptr) return false;
  CfgToken tokens(nullptr);
  if (instance == nullptr) {
    if (type->InstanceCount() == 0) return true;
    bool ok = fprintf(out, "%s:\n", type->Name()) > 0;
    for (unsigned i = 0; ok && i < type->InstanceCount(); ++i) {
      if (!type->Recall(i, &tokens, out)) continue;   // nothing to write of it
      ok = PrintInstance(out, tokens);
    }
    return Put(out, "\n", 1) && ok;
  }
  for (unsigned i = 0; i < type->InstanceCount(); ++i) {
    dstr n;
    if (type->GetInstanceName(i, &n) && n == instance) {
      if (!type->Recall(i, &tokens, out)) return false;
      return PrintInstance(out, tokens);
    }
  }
  return false;
}

bool CfgDomain::PrintDomain(FILE* out, char const* type, char const* instance) {
  if (out == nullptr) return false;
  MutexLock engine(CfgEngineLock());
  char header[32];
  _snprintf(header, sizeof header, "%s:CFG_%d.%d::", name.c_str(), version, minor);
  bool ok = Put(out, header) && Put(out, "\n\n", 2);
  if (ok) {
    if (type == nullptr || type[0] == 0) {
      std::vector<CfgTypeBase*> list;
      {
        MutexLock lock(RegistryLock());
        if (types.ToFirst()) {
          do list.push_back(types.Get());
          while (types.ToNext());
        }
      }
      for (CfgTypeBase* t : list) {
        ok = PrintType(out, t, instance);
        if (!ok) break;
      }
    } else {
      CfgTypeBase* t = FindType(dstr(type));
      ok = t != nullptr && PrintType(out, t, instance);
    }
  }
  if (ok) ok = Put(out, "CFG_END\n");
  return ok;
}

bool CfgDomain::Dump(FILE* out, char const* domain, char const* type, char const* instance) {
  MutexLock engine(CfgEngineLock());
  if (domain == nullptr || domain[0] == 0) {
    for (CfgDomain* d : Domains())
      if (!d->PrintDomain(out, nullptr, nullptr)) return false;
    return true;
  }
  CfgDomain* d = Find(dstr(domain));
  return d != nullptr && d->PrintDomain(out, type, instance);
}

// ---------------------------------------------------------------- load record

bool CfgDomain::IsLoading() {
  for (CfgDomain* d : Domains())
    if (d->Loading()) return true;
  return false;
}

CfgDomain::History CfgDomain::LoadHistory() {
  MutexLock lock(StateLock());
  return Record().history;
}

CfgDomain::LoadState CfgDomain::LoadProgress() {
  dstr waiting;
  for (CfgDomain* d : Domains()) {
    dstr w = d->WaitingFor();
    if (w.HasText() && strlen(w) > 0) {
      waiting = w;
      break;
    }
  }
  MutexLock lock(StateLock());
  Record().state.waitingFor = waiting;
  return Record().state;
}

CfgDomain::LoadState CfgDomain::CurrentLoad() {
  MutexLock lock(StateLock());
  return Record().state;
}

void CfgDomain::SetTimeout(uint32_t ms) {
  uint32_t now = linuxHlpClockMs();
  uint32_t old = sTimeout.exchange(ms);
  Log::Msg(Log::Debug, "CfgDomain", "SetTimeout - Old %i New %i", static_cast<int>(old - now),
           static_cast<int>(ms - now));
}

uint32_t CfgDomain::GetTimeout() { return sTimeout.load(); }
