// Configuration domains and the configuration text reader
// and writers.
#include "lib/core/cfg/cfgdomain.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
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

void CfgDomainRemoveType(CfgDomain& domain, CfgTypeBase* type) { domain.RemoveType(type); }

bool CfgDomainPrintInstance(CfgDomain const& domain, FILE* out, CfgToken& tokens) {
  return domain.PrintInstance(out, tokens);
}

void CfgDomainLoadPlace(dstr* fileName, unsigned* line) {
  CfgDomain::LoadState const st = CfgDomain::CurrentLoad();
  *fileName = st.fileName;
  *line = st.line;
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

// Length of the physical line at s (avail bytes left): through its line
// feed, at most kMaxLine + 1 bytes (a longer line is cut there and fails the
// scan as too long).
size_t PhysicalLength(char const* s, size_t avail) {
  size_t const max = avail < CfgDomain::kMaxLine + 1 ? avail : CfgDomain::kMaxLine + 1;
  void const* lf = memchr(s, '\n', max);
  return lf != nullptr ? static_cast<size_t>(static_cast<char const*>(lf) - s) + 1 : max;
}

// Reads the input of one load before the engine lock is taken. It follows
// the logical lines as the scan gathers them, to stop after the line that
// ends every scan: one beginning with "CFG_END", a line too long, or a
// token after "\".
class InputReader {
 public:
  CfgDomain::Input Read(FILE* in, std::string* text);

 private:
  // True when the scan ends at this physical line whatever came before.
  bool EndsScan(char const* s, size_t n);

  struct Span {
    size_t start;
    size_t len;
  };
  std::vector<Span> spans;   // of the line at hand, reused
  unsigned pending = 0;      // tokens of the open logical line
  bool firstIsEnd = false;   // its first token is "CFG_END"
};

CfgDomain::Input InputReader::Read(FILE* in, std::string* text) {
  CfgDomain::Input result = CfgDomain::Input::Read;
  size_t lineStart = 0;
  flockfile(in);
  for (;;) {
    int const c = getc_unlocked(in);
    if (c == EOF) {
      if (ferror(in)) result = CfgDomain::Input::ReadError;
      break;
    }
    if (text->size() >= CfgDomain::kMaxInput) {
      result = CfgDomain::Input::TooBig;
      break;
    }
    text->push_back(static_cast<char>(c));
    size_t const n = text->size() - lineStart;
    if (c == '\n' || n == CfgDomain::kMaxLine + 1) {
      if (EndsScan(text->data() + lineStart, n)) break;
      lineStart = text->size();
    }
  }
  funlockfile(in);
  return result;
}

bool InputReader::EndsScan(char const* s, size_t n) {
  if (n > CfgDomain::kMaxLine) return true;
  spans.clear();
  CfgEachToken(s, n, [&](size_t start, size_t len) { spans.push_back({start, len}); });
  auto is = [&](Span const& t, char const* word) {
    return t.len == strlen(word) && _strnicmp(s + t.start, word, t.len) == 0;
  };
  size_t const k = spans.size();
  if (pending == 0 && k == 0) return false;   // a blank or comment line
  size_t cont = k;
  for (size_t i = 0; i < k && cont == k; ++i)
    if (is(spans[i], "\\")) cont = i;
  if (cont == k) {   // the logical line is complete
    bool const end = pending > 0 ? firstIsEnd : is(spans[0], "CFG_END");
    pending = 0;
    return end;
  }
  if (cont + 1 < k) return true;   // a token after the "\"
  if (pending == 0 && k > 1) firstIsEnd = is(spans[0], "CFG_END");
  pending += static_cast<unsigned>(k - 1);
  return false;
}

// One run of the reader over a text read before. Physical lines are
// gathered into one logical line (blank and comment lines skipped, a "\"
// at the end joining the next line); the first token of a logical line
// tells its kind, and each kind has its function. Runs under the engine
// lock.
class Scanner {
 public:
  Scanner(char const* file, std::string const& text, bool readFailed)
      : file(file), text(text), readFailed(readFailed) {}

  // The number of objects created, or -1 after any error.
  int Run();
  // Bytes of the text taken as physical lines so far.
  size_t Scanned() const { return pos; }

 private:
  // How the scan goes on after a line.
  enum class Step { Next, End, Fail };
  // How a physical line with tokens ends.
  enum class Join { Complete, Continued, Illegal };

  // Physical lines.
  Step Gather(bool* atEnd);
  bool ReadPhysical();
  bool TooLong();
  Join Continuation(unsigned from);

  // Logical lines, by their first token.
  Step Logical();
  static bool IsDomainHeader(std::string const& first);
  Step DomainHeader(std::string const& first);
  Step TypeHeader(std::string const& first, size_t colon);
  Step ObjectLine();

  char const* file;
  std::string const& text;
  bool readFailed;               // the text ends at a read error
  size_t pos = 0;                // of the next physical line in text
  size_t length = 0;             // of the physical line in buf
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
  for (;;) {
    bool atEnd = false;
    if (Gather(&atEnd) == Step::Fail) return -1;
    // At the end of input a line still open after a "\" is taken as it is.
    if (tokens.Count() > 0) {
      Step const s = Logical();
      if (s == Step::Fail) return -1;
      if (s == Step::End) return entryFailed ? -1 : created;
    }
    if (atEnd) break;
  }
  // A text that stops before "CFG_END" is a cut copy (a transfer broken
  // off, a disk full): what it made stays, but the load has failed.
  Elog::Error(kCfgElogModule, cfgevent::MissingEnd, "ssi", "missing CFG_END", file, static_cast<int>(line));
  return -1;
}

// Reads physical lines until one logical line is complete or the input
// ends (atEnd; the tokens hold what was pending). Fail on a read error, a
// line too long or a bad continuation.
Scanner::Step Scanner::Gather(bool* atEnd) {
  tokens.Clear();
  for (;;) {
    if (!ReadPhysical()) {
      *atEnd = true;
      return readFailed ? Step::Fail : Step::Next;   // a read error is no end of input
    }
    if (TooLong()) return Step::Fail;
    unsigned const before = tokens.Count();
    tokens.AddLine(file, line, buf.data());
    if (tokens.Count() == 0) continue;   // a blank or comment line
    switch (Continuation(before)) {
      case Join::Complete: return Step::Next;
      case Join::Continued: continue;
      case Join::Illegal: return Step::Fail;
    }
  }
}

// Takes the next physical line of the text into buf (its length counted in
// bytes) and counts it; false at the end of the text.
bool Scanner::ReadPhysical() {
  if (pos >= text.size()) return false;
  length = PhysicalLength(text.data() + pos, text.size() - pos);
  memcpy(buf.data(), text.data() + pos, length);
  buf[length] = 0;
  pos += length;
  SetLine(++line);
  return true;
}

// A line longer than the reader takes: reported.
bool Scanner::TooLong() {
  if (length <= CfgDomain::kMaxLine) return false;
  Elog::Error(kCfgElogModule, cfgevent::LineTooLong, "ssi", "line too long", file, static_cast<int>(line));
  return true;
}

// A "\" token continues the logical line on the next physical line; only
// the line's end may follow it. Only the tokens of the physical line just
// added (from position from on) can hold one: a "\" of an earlier line was
// removed, or failed the scan.
Scanner::Join Scanner::Continuation(unsigned from) {
  unsigned const n = tokens.Count();
  for (unsigned p = from; p < n; ++p) {
    if (!(tokens[p].Text() == "\\")) continue;
    if (p + 1 < n) {
      tokens[p + 1].Error("illegal token");
      return Join::Illegal;
    }
    tokens[p].Remove();
    return Join::Continued;
  }
  return Join::Complete;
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

// ---------------------------------------------------------------- load messages

namespace {

// Where the configuration events of the load running in this thread go.
struct MessageSink {
  std::vector<std::string>* lines;
  unsigned dropped = 0;
};
thread_local MessageSink* tlsSink = nullptr;

// How a configuration event's arguments make its line: the positions of
// the text, of the attribute or token it names (-1: none, written between
// open and close), of a value token after it (-1: none, written in single
// quotes), of the file name, the line and the column (-1: none).
struct EventForm {
  int code;
  int text;
  int detail;
  char const* open;
  char const* close;
  int value;
  int file;
  int line;
  int column;
};
constexpr EventForm kEventForms[] = {
    {cfgevent::LineTooLong, 0, -1, "", "", -1, 1, 2, -1},
    {cfgevent::AttributeError, 0, 1, " -", "", -1, 2, 3, -1},
    {cfgevent::TypeMessage, 0, -1, "", "", -1, 1, 2, -1},
    {cfgevent::TokenError, 0, 1, " '", "'", -1, 2, 3, 4},
    {cfgevent::MissingEnd, 0, -1, "", "", -1, 1, 2, -1},
    {cfgevent::NumberValue, 0, 1, " -", "", 2, 3, 4, -1},
};

// Text argument i escaped ("" when it is none).
std::string TextArg(int count, TagVaList const* args, int i) {
  if (i < 0 || i >= count || args[i].tag != 's' || args[i].value.s == nullptr) return "";
  char buf[4 * 80 + 1];
  escape_text(buf, sizeof buf, args[i].value.s);
  return buf;
}

int IntArg(int count, TagVaList const* args, int i) {
  if (i < 0 || i >= count || args[i].tag != 'd') return 0;
  return args[i].value.d;
}

// Collects the configuration events of loads that asked for their
// messages, each in the thread that runs the load. Made once, on first use.
class LoadEventCollector : public ElogSubscriber {
 public:
  LoadEventCollector() : ElogSubscriber(ElogSubscriber::Deferred{}) { Subscribe(); }
  void Notify(uint32_t, int module, int, int code, int count, TagVaList* args) override {
    MessageSink* sink = tlsSink;
    if (sink == nullptr || module != kCfgElogModule) return;
    std::string line = CfgDomain::MessageLine(code, count, args);
    if (line.empty()) return;
    if (sink->lines->size() < CfgDomain::kMaxMessages)
      sink->lines->push_back(std::move(line));
    else
      ++sink->dropped;
  }
};

void EnsureCollector() {
  static LoadEventCollector* collector = new LoadEventCollector;   // never destroyed
  (void)collector;
}

}  // namespace

std::string CfgDomain::MessageLine(int code, int count, TagVaList const* args) {
  for (EventForm const& f : kEventForms) {
    if (f.code != code) continue;
    std::string s = TextArg(count, args, f.file);
    s += "(" + std::to_string(IntArg(count, args, f.line));
    if (f.column >= 0) s += "," + std::to_string(IntArg(count, args, f.column));
    s += "): " + TextArg(count, args, f.text);
    if (f.detail >= 0) s += f.open + TextArg(count, args, f.detail) + f.close;
    if (f.value >= 0) s += " '" + TextArg(count, args, f.value) + "'";
    return s;
  }
  return "";
}

int CfgDomain::Scan(char const* fileName, FILE* in, FILE* echo, Input* input,
                    std::vector<std::string>* messages) {
  std::string text;
  Input got = Input::Read;
  if (in != nullptr) got = InputReader().Read(in, &text);
  if (input != nullptr) *input = got;
  int result = -1;
  size_t scanned = 0;
  MessageSink sink{messages};
  MessageSink* const outer = tlsSink;
  if (messages != nullptr) {
    EnsureCollector();
    tlsSink = &sink;
  }
  {
    MutexLock engine(CfgEngineLock());
    str_buf<CfgToken::kFileNameMax + 1> const file = BeginLoad(fileName);
    if (in != nullptr && got != Input::TooBig) {
      Scanner scanner(file.c_str(), text, got == Input::ReadError);
      result = scanner.Run();
      scanned = scanner.Scanned();
    }
    EndLoad(result);
  }
  tlsSink = outer;
  if (sink.dropped > 0)
    messages->push_back("... " + std::to_string(sink.dropped) + " more in the event log");
  if (echo != nullptr) Put(echo, text.data(), scanned);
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

namespace {

// One object of a whole-domain dump: its lines, the name it bears (in
// upper case: names are matched ignoring case) and the names it refers to
// (as written).
// A type with objects of which none wrote a line stands as one item without
// text, so that its section is written as before.
struct DumpItem {
  CfgTypeBase* type = nullptr;
  std::string text;
  std::string name;
  std::vector<std::string> refs;
};

std::string Upper(char const* s) {
  std::string u(s != nullptr ? s : "");
  for (char& c : u) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return u;
}

std::string Text(dstr const& d) {
  std::string t(strlen(d) + 1, '\0');
  d.CopyTo(t.data(), static_cast<unsigned>(t.size()));
  t.resize(strlen(t.c_str()));
  return t;
}

// The order in which the items are written: each after the items that bear
// a name it refers to, else in the order of the type list and of creation;
// once a type's section is open, every item of that type that may come
// next follows in it, so that a section is opened again only where it must.
// A name no item bears is taken for an object made by the item whose name
// is its longest beginning before a capital letter (devices that a keyword
// makes under its entry's name and a word: "GlonMan", "GlonAxisX"). A load
// resolves every reference against what exists, so the objects of a
// configuration that loaded refer to one another without a cycle; should
// one come about all the same, it is broken at its earliest item, which
// keeps its place.
std::vector<size_t> DumpOrder(std::vector<DumpItem> const& items) {
  size_t const n = items.size();
  std::multimap<std::string, size_t> byName;
  for (size_t i = 0; i < n; ++i)
    if (!items[i].name.empty()) byName.emplace(items[i].name, i);
  std::vector<std::set<size_t>> after(n);   // after[m]: items that refer to m
  std::vector<size_t> waits(n, 0);          // items an item still waits for
  for (size_t i = 0; i < n; ++i) {
    std::set<size_t> before;
    for (std::string const& ref : items[i].refs) {
      std::string const upper = Upper(ref.c_str());
      for (size_t len = ref.size(); len > 0; --len) {
        if (len < ref.size() && !isupper(static_cast<unsigned char>(ref[len]))) continue;
        auto const range = byName.equal_range(upper.substr(0, len));
        for (auto it = range.first; it != range.second; ++it)
          if (it->second != i) before.insert(it->second);
        if (range.first != range.second) break;
      }
    }
    for (size_t m : before)
      if (after[m].insert(i).second) ++waits[i];
  }
  std::set<size_t> ready;
  for (size_t i = 0; i < n; ++i)
    if (waits[i] == 0) ready.insert(i);
  std::vector<bool> done(n, false);
  std::vector<size_t> order;
  order.reserve(n);
  // The items of a type stand together: [sectionFrom[i], sectionTo[i]).
  std::vector<size_t> sectionFrom(n), sectionTo(n);
  for (size_t i = 0; i < n; ++i)
    sectionFrom[i] = i > 0 && items[i - 1].type == items[i].type ? sectionFrom[i - 1] : i;
  for (size_t i = n; i-- > 0;)
    sectionTo[i] = i + 1 < n && items[i + 1].type == items[i].type ? sectionTo[i + 1] : i + 1;
  size_t firstLeft = 0;
  size_t openFrom = 0, openTo = 0;   // the open section's items
  while (order.size() < n) {
    size_t next;
    auto same = ready.lower_bound(openFrom);
    if (same != ready.end() && *same < openTo) {
      next = *same;
      ready.erase(same);
    } else if (!ready.empty()) {
      next = *ready.begin();
      ready.erase(ready.begin());
    } else {
      while (done[firstLeft]) ++firstLeft;
      next = firstLeft;   // a cycle: break it here
    }
    done[next] = true;
    order.push_back(next);
    openFrom = sectionFrom[next];
    openTo = sectionTo[next];
    for (size_t j : after[next])
      if (!done[j] && --waits[j] == 0) ready.insert(j);
  }
  return order;
}

// The text of one object: its recall into memory (the lines a type of
// several lines writes on the way included). False when the object wrote
// nothing (*wrote false) or a line could not be made.
bool RecallItem(CfgDomain const& domain, CfgTypeBase* type, unsigned index, DumpItem* item, bool* wrote) {
  *wrote = false;
  char* text = nullptr;
  size_t len = 0;
  FILE* mem = open_memstream(&text, &len);
  if (mem == nullptr) return false;
  CfgToken tokens(nullptr);
  std::vector<dstr> refs;
  bool ok = true;
  if (type->Recall(index, &tokens, mem, &refs)) {
    *wrote = true;
    ok = domain.PrintInstance(mem, tokens);
  }
  ok = fclose(mem) == 0 && ok;
  if (ok && *wrote) {
    item->text.assign(text, len);
    dstr name;
    if (type->GetInstanceName(index, &name)) item->name = Upper(Text(name).c_str());
    for (dstr const& r : refs) item->refs.push_back(Text(r));
  }
  free(text);
  return ok;
}

}  // namespace

bool CfgDomain::PrintDomain(FILE* out, char const* type, char const* instance) {
  if (out == nullptr) return false;
  MutexLock engine(CfgEngineLock());
  char header[32];
  _snprintf(header, sizeof header, "%s:CFG_%d.%d::", name.c_str(), version, minor);
  bool ok = Put(out, header) && Put(out, "\n\n", 2);
  if (ok && type != nullptr && type[0] != 0) {
    CfgTypeBase* t = FindType(dstr(type));
    ok = t != nullptr && PrintType(out, t, instance);
  } else if (ok) {
    std::vector<CfgTypeBase*> list;
    {
      MutexLock lock(RegistryLock());
      if (types.ToFirst()) {
        do list.push_back(types.Get());
        while (types.ToNext());
      }
    }
    // Every object's text first, then written in an order in which each
    // comes after what it refers to: a keyword may name a device that a
    // keyword later in the type list makes. A type's section is opened
    // again where its objects continue after another type's.
    std::vector<DumpItem> items;
    for (CfgTypeBase* t : list) {
      unsigned const count = t->InstanceCount();
      if (count == 0) continue;
      bool any = false;
      for (unsigned i = 0; ok && i < count; ++i) {
        DumpItem item;
        item.type = t;
        bool wrote = false;
        ok = RecallItem(*this, t, i, &item, &wrote);
        if (ok && wrote) {
          items.push_back(std::move(item));
          any = true;
        }
      }
      if (!ok) break;
      if (!any) {
        DumpItem section;
        section.type = t;
        items.push_back(std::move(section));
      }
    }
    CfgTypeBase* open = nullptr;
    for (size_t i : DumpOrder(items)) {
      DumpItem const& item = items[i];
      if (item.type != open) {
        if (open != nullptr && !Put(out, "\n", 1)) return false;
        if (fprintf(out, "%s:\n", item.type->Name()) <= 0) return false;
        open = item.type;
      }
      if (!Put(out, item.text.data(), item.text.size())) return false;
    }
    if (open != nullptr && !Put(out, "\n", 1)) return false;
  }
  if (ok) ok = Put(out, "CFG_END\n");
  return ok;
}

namespace {

// The text of a dump, made under the engine lock.
bool DumpText(FILE* out, char const* domain, char const* type, char const* instance) {
  MutexLock engine(CfgEngineLock());
  if (domain == nullptr || domain[0] == 0) {
    for (CfgDomain* d : Domains())
      if (!d->PrintDomain(out, nullptr, nullptr)) return false;
    return true;
  }
  CfgDomain* d = CfgDomain::Find(dstr(domain));
  return d != nullptr && d->PrintDomain(out, type, instance);
}

}  // namespace

bool CfgDomain::Dump(FILE* out, char const* domain, char const* type, char const* instance) {
  if (out == nullptr) return false;
  char* text = nullptr;
  size_t len = 0;
  FILE* mem = open_memstream(&text, &len);
  if (mem == nullptr) return false;
  bool ok = DumpText(mem, domain, type, instance);
  if (fclose(mem) != 0) {
    free(text);
    return false;
  }
  ok = Put(out, text, len) && ok;   // the engine lock is free again
  free(text);
  return ok;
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

bool CfgDomain::ExtendTimeout(uint32_t ms) {
  uint32_t old = sTimeout.load();
  do {
    if (static_cast<int32_t>(ms - old) <= 0) return false;
  } while (!sTimeout.compare_exchange_weak(old, ms));
  uint32_t const now = linuxHlpClockMs();
  Log::Msg(Log::Debug, "CfgDomain", "SetTimeout - Old %i New %i", static_cast<int>(old - now),
           static_cast<int>(ms - now));
  return true;
}
