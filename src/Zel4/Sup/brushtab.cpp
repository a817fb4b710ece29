// Brush tables, their collection and the file-time cache.
#include "Zel4/Sup/brushtab.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "OS/log.h"
#include "Zel4/Dev/zeldelegate.h"
#include "Zel4/Dev/zelelog.h"
#include "lib/core/sys/file.h"
#include "lib/core/sys/datafile.h"
#include "lib/core/sys/filestamp.h"
#include "OS/locks.h"

namespace {

// A newline is not a blank, so a value list ends at it.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

const char* SkipBlanks(const char* p) {
  while (IsBlank(*p)) ++p;
  return p;
}


// The values at the start of text: " %f", then " , %f" while one follows,
// at most max of them, as single-precision numbers. *rest points after the
// last value read.
unsigned ScanValues(const char* text, unsigned max, float* out, const char** rest) {
  unsigned n = 0;
  const char* p = text;
  while (n < max) {
    // For example, "1.5, 2 ,3 # x" with max 4 yields 3 values, and rest points at " # x".
    const char* s = p;
    if (n > 0) {
      s = SkipBlanks(s);
      if (*s != ',') break;
      ++s;
    }
    s = SkipBlanks(s);
    char* end = nullptr;
    float v = strtof(s, &end);
    if (end == s) break;
    // With out null, the values are only counted; FromFile uses this to detect the channel count.
    if (out) out[n] = v;
    ++n;
    p = end;
  }
  *rest = p;
  return n;
}

void LineWrong(const char* path, int line, const char* text) {
  ZelElog::Send(ZelElog::Error, ZelElog::FileLineWrong, "sds", path, line, text);
}

}  // namespace

// ------------------------------------------------------------------ brush

double& BrushPar::operator[](uint32_t i) {
  static thread_local double dummyValue;
  // An index beyond the channel count gets a per-thread scratch value, reset to 0. Reads past the
  // end give 0, and writes past the end are dropped.
  if (i < channels) return values[i];
  dummyValue = 0.0;
  return dummyValue;
}

const BrushPar& BrushPar::Dummy() {
  static const BrushPar dummy;
  return dummy;
}

const BrushPar& BrushPar::Zero() {
  static const BrushPar zero;
  return zero;
}

// ------------------------------------------------------------------ table

BrushTab::BrushTab(uint32_t cap) : capacity(cap), brushes(cap > 0 ? new BrushPar[cap] : nullptr) {}

const BrushPar& BrushTab::get_brush(uint32_t n) const {
  // Brushes are numbered from 1. Number 0 gives the Zero brush, and a number past the loaded count
  // gives the Dummy brush.
  if (n == 0) return BrushPar::Zero();
  if (n <= count) return brushes[n - 1];
  return BrushPar::Dummy();
}

const BrushTab& BrushTab::Empty() {
  static const BrushTab empty;
  return empty;
}

std::shared_ptr<BrushTab> BrushTab::FromFile(const char* path, BrushTab* table) {
  FILE* f = FOpenRegular(path, "r", true);
  if (f == nullptr) {
    ZelElog::Send(ZelElog::Info, ZelElog::FileOpenFailed, "s", path);
    // The passed table is marked unloaded so readers stop treating it as valid.
    if (table) table->SetState(0);
    return nullptr;
  }
  std::shared_ptr<BrushTab> t = FromFile(path, f, table);
  // The three-argument overload leaves the file open; only this overload closes it.
  fclose(f);
  return t;
}

std::shared_ptr<BrushTab> BrushTab::FromFile(const char* path, FILE* file, BrushTab* table) {
  uint32_t channels = 0;
  // A known table fixes the channel count. Otherwise the first line decides it, scanned for one
  // value more than allowed so that an extra value shows up as too many.
  if (table != nullptr && table->Brushes() > 0) {
    channels = table->get_brush(1).Channels();
  } else {
    char line[kLineMax + 1];
    bool tooLong = false;
    const char* rest = nullptr;
    if (fgetline(file, line, sizeof line, &tooLong))
      channels = ScanValues(line, BrushPar::kMaxChannels + 1, nullptr, &rest);
    // The first line is read again by LoadFile as the first brush.
    rewind(file);
    const char* err = channels == 0 ? "No params detected"
                      : channels > BrushPar::kMaxChannels ? "Too many params" : nullptr;
    if (err) {
      LineWrong(path, 1, err);
      if (table) table->SetState(0);
      return nullptr;
    }
  }
  auto t = std::make_shared<BrushTab>(kCapacity);
  int errLine = 0;
  const char* err = t->LoadFile(file, channels, &errLine);
  if (err) LineWrong(path, errLine, err);
  // A table that failed to load is still returned, with state 0, so the caller decides what to
  // keep.
  t->SetState(err ? 0 : 1);
  return t;
}

const char* BrushTab::LoadFile(FILE* file, uint32_t channels, int* errLine) {
  count = 0;
  if (channels > BrushPar::kMaxChannels) channels = BrushPar::kMaxChannels;
  char line[kLineMax + 1];
  bool tooLong = false;
  int number = 0;
  while (fgetline(file, line, sizeof line, &tooLong)) {
    ++number;
    *errLine = number;
    float v[BrushPar::kMaxChannels];
    const char* rest = nullptr;
    unsigned got = ScanValues(line, channels, v, &rest);
    // A blank or non-numeric line ends the table, so later lines are never read.
    if (got == 0) break;   // a line without a value ends the table
    if (got < channels) return "Param count mismatch";
    const char* p = SkipBlanks(rest);
    // Only blanks or a "#" comment may follow the values.
    if (*p != '\0' && *p != '#') return "Syntax error";
    if (tooLong || strlen(rest) >= kRestMax) return "Too long comment";
    if (count >= kMaxBrushes || count >= capacity) return "Too many brushes";
    BrushPar& b = brushes[count];
    // The slot is reset to the detected channel count before the single-precision values are
    // widened into it.
    b = BrushPar(channels);
    for (uint32_t i = 0; i < channels; ++i) b[i] = v[i];
    ++count;
  }
  if (count == 0) {
    *errLine = 0;
    return "No brushes found";
  }
  return nullptr;
}

// ------------------------------------------------------------------ cache

FileTimeCache::FileTimeCache(const dstr& h, const dstr& n) : home(h), name(n) {
  if (!MakeDataDir(home.c_str()))
    Log::Msg(Log::Error, "BrushTab", "%s : cannot create directory", home.c_str());
  Load();
}

dstr FileTimeCache::brushfilename(uint32_t n) const {
  // For example, home "/data/bt" and n = 3 give "/data/bt/Table3.bt".
  std::string p = std::string(home.c_str()) + "/Table" + std::to_string(n) + ".bt";
  return dstr(p.c_str());
}

dstr FileTimeCache::cachefile() const {
  std::string p = std::string(home.c_str()) + "/" + name.c_str();
  return dstr(p.c_str());
}

bool FileTimeCache::Lookup(uint32_t n, int32_t* time) const {
  std::lock_guard<Mutex> g(lock);
  for (const Entry& e : entries) {
    if (e.n == n) {
      *time = e.time;
      return true;
    }
  }
  return false;
}

// Answers true when a table is first seen or its time differs, which Load reads as "file changed".
// Every change rewrites the whole cache file while the lock is held.
bool FileTimeCache::CreateOrUpdate(uint32_t n, int32_t time) {
  std::lock_guard<Mutex> g(lock);
  for (Entry& e : entries) {
    if (e.n == n) {
      if (e.time == time) return false;
      e.time = time;
      Save();
      return true;
    }
  }
  entries.push_front({n, time});
  Save();
  return true;
}

void FileTimeCache::Load() {
  dstr path = cachefile();
  FILE* f = FOpenNoFollow(path.c_str(), "r");
  if (f == nullptr) return;
  std::lock_guard<Mutex> g(lock);
  char line[kLineMax + 1];
  bool tooLong = false;
  int number = 0;
  while (fgetline(f, line, sizeof line, &tooLong)) {
    ++number;
    unsigned n = 0;
    long t = 0;
    // Unreadable lines and times outside int32 are logged and skipped. When a number appears
    // twice, the later line wins.
    if (tooLong || sscanf(line, " %u , %ld", &n, &t) != 2 || t < INT32_MIN || t > INT32_MAX) {
      LineWrong(path.c_str(), number, "syntax error");
      continue;
    }
    bool found = false;
    for (Entry& e : entries) {
      if (e.n == n) {
        e.time = static_cast<int32_t>(t);
        found = true;
        break;
      }
    }
    if (!found) entries.push_front({n, static_cast<int32_t>(t)});
  }
  fclose(f);
}

bool FileTimeCache::Save() const {
  std::string text;
  for (const Entry& e : entries) {
    char buf[32];
    snprintf(buf, sizeof buf, "%u, %ld\n", static_cast<unsigned>(e.n), static_cast<long>(e.time));
    text += buf;
  }
  dstr path = cachefile();
  // The file is replaced as a whole with the list as it stands, newest entry first.
  if (ReplaceFile(path.c_str(), text.data(), text.size())) return true;
  Log::Msg(Log::Error, "BrushTab", "%s : cannot write", path.c_str());
  return false;
}

// ------------------------------------------------------------------ collection

BrushTabCollection::BrushTabCollection(const dstr& h, const dstr& cacheName) : home(h), cache(h, cacheName) {}

BrushTabCollection::~BrushTabCollection() {
  // Waits until every delegated request has finished, because RunRequest still uses this object.
  std::unique_lock<Mutex> g(pendingLock);
  pendingDone.wait(g, [this] { return pending == 0; });
}

bool BrushTabCollection::Tables() const {
  std::lock_guard<Mutex> g(slotLock);
  return current != nullptr && current->Valid();
}

std::shared_ptr<const BrushTab> BrushTabCollection::Current() const {
  std::lock_guard<Mutex> g(slotLock);
  // Readers keep the returned table alive even after a load or edit swaps in another one.
  return current;
}

bool BrushTabCollection::LoadTable(uint32_t n) {
  uint32_t seq = 0;
  {
    std::lock_guard<Mutex> g(slotLock);
    // Every request gets a new sequence number, so an older load that finishes late can tell it is
    // stale. The current table is marked unloaded at once, and n = 0 only unloads.
    seq = ++latestSeq;
    if (current) {
      if (n == 0) current->SetNumber(0);
      current->SetState(0);
    }
  }
  if (n > kMaxTable) return false;
  if (n == 0) return true;
  {
    std::lock_guard<Mutex> g(pendingLock);
    // Counted before delegating so the destructor waits for it; if delegation fails, Done takes
    // the count back.
    ++pending;
  }
  Request r{this, n, seq};
  if (ZelDelegate(&BrushTabCollection::RunRequest, &r, sizeof r, false)) return true;
  Done();
  return false;
}

bool BrushTabCollection::EditBrush(uint32_t n, uint32_t first, const double* values, uint32_t count) {
  // Edits and loads take turns, so a load never swaps out an edit half made.
  std::lock_guard<Mutex> one(loadLock);
  std::shared_ptr<BrushTab> cur;
  {
    std::lock_guard<Mutex> g(slotLock);
    cur = current;
  }
  if (cur == nullptr || n == 0 || n > cur->count) return false;
  // Copy-on-write: readers holding the old table never see a half-applied edit.
  auto copy = std::make_shared<BrushTab>(cur->capacity);
  copy->count = cur->count;
  for (uint32_t i = 0; i < cur->count; ++i) copy->brushes[i] = cur->brushes[i];
  BrushPar& brush = copy->brushes[n - 1];
  // Values that would go past the brush's channel count are dropped.
  for (uint32_t i = 0; i < count && first + i < brush.Channels(); ++i) brush[first + i] = values[i];
  std::lock_guard<Mutex> g(slotLock);
  if (current != cur) return false;   // a load came in between
  copy->SetNumber(cur->Index());
  copy->SetState(cur->LoadState());
  current.swap(copy);
  return true;
}

void BrushTabCollection::RunRequest(void* data) {
  Request r;
  memcpy(&r, data, sizeof r);
  r.self->Load(r.n, r.seq);
  r.self->Done();
}

void BrushTabCollection::Done() {
  std::lock_guard<Mutex> g(pendingLock);
  --pending;
  pendingDone.notify_all();
}

void BrushTabCollection::Load(uint32_t n, uint32_t seq) {
  std::lock_guard<Mutex> one(loadLock);
  dstr path = cache.brushfilename(n);
  FILE* f = FOpenRegular(path.c_str(), "r", true);
  if (f == nullptr) {
    ZelElog::Send(ZelElog::Error, ZelElog::FileOpenFailed, "s", path.c_str());
    return;
  }
  struct stat st;
  // Falls back to -1 when fstat fails, which still differs from any real time stored in the cache.
  int32_t time = fstat(fileno(f), &st) == 0 ? static_cast<int32_t>(st.st_mtime) : -1;
  bool changed = cache.CreateOrUpdate(n, time);
  std::shared_ptr<BrushTab> cur;
  {
    std::lock_guard<Mutex> g(slotLock);
    cur = current;
  }
  // The file is reread when no table is current, when another table number is current, or when its
  // time changed. Otherwise only the state is renewed.
  if (cur == nullptr || cur->Index() != n || changed) {
    // Built where no reader can see it, then swapped in.
    std::shared_ptr<BrushTab> fresh = BrushTab::FromFile(path.c_str(), f, cur.get());
    fclose(f);
    std::lock_guard<Mutex> g(slotLock);
    bool latest = seq == latestSeq;   // else a later request is pending
    if (fresh) {
      bool ok = fresh->Valid() && latest;
      fresh->SetNumber(ok ? n : 0);
      // State 1 means the file was read because it changed or was first seen, for example the
      // first load of table 3. State 2 means it was loaded and unchanged. A stale request swaps in
      // its table but with number 0 and state 0.
      fresh->SetState(ok ? (changed ? 1 : 2) : 0);
      current.swap(fresh);
    } else if (cur) {
      // When channel detection failed, the old table stays current but is marked unloaded.
      cur->SetNumber(0);
      cur->SetState(0);
    }
  } else {
    fclose(f);
    std::lock_guard<Mutex> g(slotLock);
    // A reload with an unchanged file only restores state 2, and only if no later request came in.
    if (seq == latestSeq) cur->SetState(2);
  }
  // The table replaced is freed here or by its last reader.
}
