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

namespace {

constexpr int kModule = 13;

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
  CfgToken* n = FreeNode();
  n->used = true;
  n->line = lineNum;
  n->column = col;
  n->text = token;
}

void CfgToken::Add(char const* token, unsigned lineNum, unsigned col) {
  CfgToken* n = FreeNode();
  n->used = true;
  n->line = lineNum;
  n->column = col;
  if (token == nullptr) token = "";
  // A reused node often gets the text it already holds (the attribute names
  // of a section's lines): keep it rather than give it up to the string pool
  // and take it again.
  size_t const len = strlen(token);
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
  Elog::Error(kModule, 3004, "sssii", what, tok.c_str(), head->fileName, static_cast<int>(line),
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

// What one logical line turned out to be.
enum class Step { Next, End, Fail };

void SetLine(unsigned line) {
  MutexLock lock(StateLock());
  Record().state.line = line;
}

}  // namespace

int CfgDomain::Scan(char const* fileName, FILE* in, FILE* echo) {
  MutexLock engine(CfgEngineLock());

  str_buf<CfgToken::kFileNameMax + 1> evFile;
  {
    MutexLock lock(StateLock());
    LoadState& st = Record().state;
    if (fileName != nullptr) st.fileName = fileName;
    st.line = 0;
    st.items = 0;
    st.waitingFor = "";
    evFile = st.fileName;
  }

  CfgDomain* domain = nullptr;
  CfgTypeBase* type = nullptr;
  CfgToken tokens(nullptr);
  std::vector<char> buf(kMaxLine + 2);
  unsigned line = 0;
  int created = 0;
  bool entryFailed = false;   // a bad object line was skipped
  bool failed = false;        // the scan ended on a format error

  // Handles one complete logical line.
  std::string text;
  auto logical = [&]() -> Step {
    if (domain != nullptr) domain->ResetWaitFor();
    CfgToken& first = tokens[0];
    if (first.Text() == "CFG_END") return Step::End;
    text.resize(strlen(first.Text()) + 1);
    first.Text().CopyTo(text.data(), static_cast<unsigned>(text.size()));
    text.resize(text.size() - 1);
    size_t const cfgPos = FindNoCase(text, ":CFG_");
    if (cfgPos != std::string::npos && text.find('.') != std::string::npos &&
        text.find("::") != std::string::npos) {
      CfgDomain* d = Find(dstr(text.substr(0, cfgPos).c_str()));
      if (d == nullptr) {
        first.Error("unknown domain");
        return Step::Fail;
      }
      if (atol(text.c_str() + cfgPos + 5) != d->version) {
        first.Error("version conflict");
        return Step::Fail;
      }
      if (tokens.Count() > 1) {
        tokens[1].Error("illegal token");
        return Step::Fail;
      }
      domain = d;
      first.Remove();
      return Step::Next;
    }
    if (domain == nullptr) {
      first.Error("invalid domain");
      return Step::Fail;
    }
    size_t const colon = text.find(':');
    if (colon != std::string::npos) {
      CfgTypeBase* t = domain->FindType(dstr(text.substr(0, colon).c_str()));
      if (t == nullptr) {
        first.Error("unknown type");
        return Step::Fail;
      }
      if (tokens.Count() > 1) {
        tokens[1].Error("illegal token");
        return Step::Fail;
      }
      type = t;
      first.Remove();
      return Step::Next;
    }
    if (type == nullptr) {
      first.Error("invalid type");
      return Step::Fail;
    }
    if (type->Parse(&tokens)) {
      ++created;
      MutexLock lock(StateLock());
      ++Record().state.items;
      ++Record().history.created;
    } else {
      entryFailed = true;   // reported by the type; the load goes on
    }
    return Step::Next;
  };

  if (in == nullptr) failed = true;
  while (!failed) {
    tokens.Clear();
    bool eof = false;
    for (;;) {   // gather one logical line
      if (fgets(buf.data(), static_cast<int>(buf.size()), in) == nullptr) {
        eof = true;
        if (ferror(in)) failed = true;   // a read error is no end of input
        break;
      }
      if (echo != nullptr) fputs(buf.data(), echo);
      SetLine(++line);
      if (strlen(buf.data()) > kMaxLine) {
        Elog::Error(kModule, 3001, "ssi", "line too long", evFile.c_str(), static_cast<int>(line));
        failed = true;
        break;
      }
      tokens.AddLine(evFile.c_str(), line, buf.data());
      if (tokens.Count() == 0) continue;
      unsigned pos = 0;
      if (tokens.Find("\\", &pos)) {
        if (pos + 1 < tokens.Count()) {
          tokens[pos + 1].Error("illegal token");
          failed = true;
          break;
        }
        tokens[pos].Remove();   // continued on the next physical line
        continue;
      }
      break;
    }
    if (failed) break;
    // At the end of input a line still open after a "\" is taken as it is.
    if (tokens.Count() > 0) {
      Step s = logical();
      if (s == Step::Fail) failed = true;
      if (s != Step::Next) break;
    }
    if (eof) break;
  }

  int result = (failed || entryFailed) ? -1 : created;
  MutexLock lock(StateLock());
  if (result < 0)
    ++Record().history.failed;
  else
    ++Record().history.success;
  LoadState& st = Record().state;
  st.fileName = "";
  st.line = 0;
  st.items = 0;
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
