// Index tables, the index-table curve and the "fatit" command.
#include "Zel4/Sup/indextable.h"

#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

#include "OS/clock.h"
#include "OS/log.h"
#include "Zel4/Dev/zelelog.h"
#include "Zel4/Dev/zelpath.h"
#include "lib/core/sys/budget.h"
#include "lib/core/sys/datafile.h"
#include "lib/core/sys/fswatch.h"
#include "OS/locks.h"
#include "sysutil/USERCMD/cmd_util.h"

namespace {

Mutex& TableListLock() {
  // Never deleted, like the budget below, so neither is destroyed while a table might still use
  // it.
  static Mutex* m = new Mutex;
  return *m;
}
// Head of the list of tables that "fatit" reports, newest first, linked through nextTable.
IndexTable* gFirstTable = nullptr;

// The item lines all tables hold (IndexTable::kItemBudget).
SharedBudget& Budget() {
  // One budget shared by every table; each table's share is tracked through its itemsHeld.
  static SharedBudget* b = new SharedBudget(IndexTable::kItemBudget);
  return *b;
}

void Full(char* why, size_t len, uint32_t lines, uint32_t room) {
  snprintf(why, len, "index tables full: %u items, %u of %u free", static_cast<unsigned>(lines),
           static_cast<unsigned>(room), static_cast<unsigned>(IndexTable::kItemBudget));
}

// A line that makes an item: an integer key (after blanks), and a ",".
bool IsItemLine(const char* line) {
  const char* p = line;
  while (*p == ' ' || *p == '\t') ++p;
  // "  -12, 3.5" counts, but "# 5, x" and "12 3" do not. The "," may be anywhere in the line, so
  // "12x, 3" also counts and is refused later by ReadKey; a count is an upper bound on the items a
  // load makes.
  const char* digits = (*p == '-' || *p == '+') ? p + 1 : p;
  return isdigit(static_cast<unsigned char>(*digits)) && strchr(line, ',') != nullptr;
}

// Frees a CurveTable item, which scanf_item made with new double.
void FreeDouble(void* p) { delete static_cast<double*>(p); }

// Includes '\r' and '\n', so the line end that fgets keeps, also in CRLF files, counts as trailing
// blank.
bool IsLineBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The decimal key at the start of an item line, blanks allowed before the
// ","; the "," that follows it, or null when the key is no whole number
// within 32 bits (a key that would wrap onto another is refused).
const char* ReadKey(const char* text, int32_t* key) {
  char* end = nullptr;
  // Cleared first: strtoll sets errno only on overflow, and a stale ERANGE would refuse a good
  // key.
  errno = 0;
  long long const v = strtoll(text, &end, 10);
  // e.g. "+7 ,1.5" gives key 7 and returns the ","; "3000000000,1" is above INT32_MAX and gives
  // null.
  if (end == text || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return nullptr;
  while (*end == ' ' || *end == '\t') ++end;
  if (*end != ',') return nullptr;
  *key = static_cast<int32_t>(v);
  return end;
}

}  // namespace

// ------------------------------------------------------------------ table

const char* IndexTable::CheckName(const char* name) {
  if (name == nullptr || name[0] == '\0') return "empty index table name";
  if (name[0] == '/') return "absolute path not allowed for an index table";
  // Checks each "/"-separated part; only a part that is exactly ".." is refused, so "a/../b" fails
  // and "a..b" passes.
  for (const char* p = name; *p;) {
    const char* end = strchr(p, '/');
    size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
    if (len == 2 && p[0] == '.' && p[1] == '.') return "\"..\" not allowed in an index table name";
    if (end == nullptr) break;
    p = end + 1;
  }
  dstr home = ZelPath::HomePath(ZelPath::IndexTables);
  // Home plus name must fit the kPathMax buffer that the constructor formats the path into.
  if (strlen(home.c_str()) + strlen(name) > kPathMax) return "index table name too long";
  return nullptr;
}

const char* IndexTable::CheckFile(const char* name, char* why, size_t len) {
  dstr home = ZelPath::HomePath(ZelPath::IndexTables);
  char file[kPathMax + 1];
  snprintf(file, sizeof file, "%s%s", home.c_str(), name);
  // A file that cannot be opened passes this check.
  FILE* f = FOpenRegular(file, "r", true);
  if (f == nullptr) return nullptr;
  struct stat st {};
  // If fstat fails, the size counts as 0 and the file is read.
  const int64_t size = fstat(fileno(f), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  uint32_t lines = 0;
  char line[kLineMax + 1];
  // Size first: a larger file is not read at all.
  while (size <= kFileMax && fgets(line, sizeof line, f))
    if (IsItemLine(line)) ++lines;
  fclose(f);
  if (size > kFileMax) {
    snprintf(why, len, "file too big: %lld of %lld bytes", static_cast<long long>(size),
             static_cast<long long>(kFileMax));
    return why;
  }
  // Room(0): the room free for a table that holds nothing yet. Null accepts the file; otherwise
  // why is filled in and returned.
  const uint32_t room = Budget().Room(0);
  if (lines <= room) return nullptr;
  Full(why, len, lines, room);
  return why;
}

IndexTable::IndexTable(const char* name, FreeData f) : freeData(f), items(std::make_unique<ItemSet>(f)) {
  // A refused name leaves path unset. Start and reload_file then return at once, so the table
  // stays empty.
  refusal = CheckName(name);
  if (refusal == nullptr) {
    dstr home = ZelPath::HomePath(ZelPath::IndexTables);
    snprintf(path, sizeof path, "%s%s", home.c_str(), name);
  } else {
    // %.40s keeps an overlong name from flooding the log line.
    Log::Msg(Log::Error, "IdxTable", "%.40s : %s", name ? name : "", refusal);
  }
  FileAccessTimeItCmdInit();
  FileAccessTimeItCmd::Join(this);
}

IndexTable::~IndexTable() {
  Close();
  // Hands this table's share back to the shared budget.
  Budget().Set(itemsHeld, 0);
}

uint32_t IndexTable::ItemsTaken() { return Budget().Taken(); }

void IndexTable::RefuseLoad(int line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(loadRefusal, sizeof loadRefusal, fmt, ap);
  va_end(ap);
  ZelElog::Send(ZelElog::Error, ZelElog::FileLineWrong, "sds", path, line, loadRefusal);
}

void IndexTable::Start() {
  if (refusal) return;
  // A failed watch leaves watch null, so load_items checks the file on every look-up.
  watch = fsnotify_add_watch(path, OnFileEvent, this);
  Log::Msg(Log::Debug, "IdxTable", "%s : file watching %sabled", path, watch ? "en" : "dis");
}

void IndexTable::Close() {
  // May run more than once, since each destructor in the chain calls it. The watch is removed only
  // once, and a second Leave finds nothing.
  if (watch) {
    fsnotify_rm_watch(watch);
    watch = nullptr;
  }
  FileAccessTimeItCmd::Leave(this);
}

void IndexTable::OnFileEvent(const FSEVENT*, void* context) {
  static_cast<IndexTable*>(context)->reload_file();
}

void IndexTable::load_items() {
  // With a watch, file events drive reloads after the first load. Without one, every look-up calls
  // reload_file, which rescans only when the file's stamp has changed.
  if (watch && loadedOnce.load(std::memory_order_acquire)) return;
  reload_file();
}

void IndexTable::reload_file() {
  if (refusal) return;
  bool changed = false;
  {
    // Keeps a file event and a look-up from reloading at the same time, and guards histogram.
    std::lock_guard<Mutex> g(reloadLock);
    uint32_t start = linuxHlpClockMs();
    // A regular file only: a FIFO or a device would hold the reload.
    FILE* f = FOpenRegular(path, "r", true);
    if (f) {
      FileStamp t = FileStampOfFd(fileno(f));
      if (!(t == loaded)) {
        loadRefusal[0] = '\0';
        // Size first: a larger file is not read at all.
        if (t.size > kFileMax)
          RefuseLoad(0, "file too big: %lld of %lld bytes", static_cast<long long>(t.size),
                 static_cast<long long>(kFileMax));
        else
          changed = rescan_file(f);
      }
      // The stamp is kept even when the load was refused, so the same file is not refused again
      // until it changes.
      loaded = t;
      loadedOnce.store(true, std::memory_order_release);
      fclose(f);
    } else if (errno == kNotRegularFile) {
      // Said once until the file changes: look-ups of a table that cannot
      // be watched come every cycle. The items of the last load stay.
      if (loaded.mtimeNs != -1) ZelElog::Send(ZelElog::Error, ZelElog::FileOpenFailed, "s", path);
      loaded = FileStamp{};
      loaded.mtimeNs = -1;
      loadedOnce.store(true, std::memory_order_release);
    } else if (loaded.mtimeNs == 0) {
      // Only while loaded.mtimeNs is 0 is a missing file created empty, with a warning. Once a
      // load has stamped it, a file that goes away is left missing and the last items stay.
      if (ReplaceFile(path, "", 0))
        ZelElog::Send(ZelElog::Warning, ZelElog::FileEntryIgnored, "ss", "IndexData", path);
      else
        ZelElog::Send(ZelElog::Error, ZelElog::FileOpenFailed, "s", path);
    }
    // Every call is timed in milliseconds for "fatit", including calls where nothing changed.
    histogram.AddObservation(static_cast<double>(linuxHlpClockMs() - start));
  }
  // Runs after reloadLock is released, and only when a new set was swapped in.
  if (changed) scanf_complete();
}

bool IndexTable::rescan_file(FILE* f) {
  char line[kLineMax + 1];
  // Count the item lines before anything is made, and take them from the
  // budget in place of what the last load took.
  uint32_t lines = 0;
  while (fgets(line, sizeof line, f))
    if (IsItemLine(line)) ++lines;
  // A load keeps what the last one took until its set is swapped in.
  uint32_t room = 0;
  // On refusal, the old set and the old share both stay.
  if (!Budget().Reserve(itemsHeld, lines, &room)) {
    char why[sizeof loadRefusal];
    Full(why, sizeof why, lines, room);
    RefuseLoad(0, "%s", why);
    return false;
  }
  // The second pass reads the same file again from its start.
  rewind(f);
  auto fresh = std::make_unique<ItemSet>(freeData);
  int number = 0;
  uint32_t made = 0;
  while (fgets(line, sizeof line, f)) {
    ++number;
    const char* p = line;
    while (*p == ' ' || *p == '\t') ++p;
    const char* digits = (*p == '-' || *p == '+') ? p + 1 : p;
    // Lines that start with no digit after blanks and sign, such as comments and empty lines, are
    // skipped without an event.
    if (!isdigit(static_cast<unsigned char>(*digits))) continue;
    // The file grew since it was counted: the rest waits for its next load.
    if (IsItemLine(line) && made++ >= lines) break;
    int32_t k = 0;
    const char* comma = ReadKey(p, &k);
    // A key refused by ReadKey or a value refused by scanf_item gives a "syntax error" event with
    // the 1-based line number, and the line is dropped.
    void* data = comma ? scanf_item(comma + 1) : nullptr;
    if (data == nullptr) {
      ZelElog::Send(ZelElog::Error, ZelElog::FileLineWrong, "sds", path, number, "syntax error");
      continue;
    }
    // Lines "5,1", "7,2", "5,3" give items 5→3 then 7→2, and the replaced value is freed. A
    // duplicate line still counts against the budget.
    auto it = fresh->byKey.find(k);
    if (it != fresh->byKey.end()) {
      Item& old = fresh->items[it->second];
      freeData(old.data);
      old.data = data;   // the key keeps its first line's position
    } else {
      fresh->byKey.emplace(k, static_cast<unsigned>(fresh->items.size()));
      fresh->items.push_back({k, data});
    }
  }
  {
    // Readers see either the whole old set or the whole new one, never a set still being built.
    std::lock_guard<Mutex> g(itemLock);
    items.swap(fresh);
  }
  // fresh now holds the old set, freed here outside the readers' lock.
  fresh.reset();
  // The share is set to the counted lines, not to the items actually made.
  Budget().Set(itemsHeld, lines);
  return true;
}

void* IndexTable::find_item(int32_t key) const {
  // These look-ups take no lock of their own; IndexCurve's methods hold ReadLock around them.
  auto it = items->byKey.find(key);
  return it == items->byKey.end() ? nullptr : items->items[it->second].data;
}

// Positions follow the file order of each key's first line.
void* IndexTable::get_by_index(unsigned i, int32_t* key) const {
  if (i >= items->items.size()) return nullptr;
  if (key) *key = items->items[i].key;
  return items->items[i].data;
}

int IndexTable::position_of(int32_t key) const {
  auto it = items->byKey.find(key);
  return it == items->byKey.end() ? -1 : static_cast<int>(it->second);
}

unsigned IndexTable::Count() const { return static_cast<unsigned>(items->items.size()); }

void IndexTable::DumpHistogram(FILE* out) {
  // Uses the same lock as reload_file, so a dump never reads the histogram while a reload adds to
  // it.
  std::lock_guard<Mutex> g(reloadLock);
  histogram.Dump(out, nullptr, "ms");
}

void IndexTable::ClearHistogram() {
  std::lock_guard<Mutex> g(reloadLock);
  histogram.Clear();
}

// ------------------------------------------------------------------ curve table

CurveTable::CurveTable(const char* name, IndexCurve* c) : IndexTable(name, FreeDouble), curve(c) {
  // The watch is set before the first load, so a change just after that load still arrives as an
  // event.
  Start();
  load_items();
}

// Removes the watch while this object is still whole, so no file event reaches a CurveTable that
// is being destroyed.
CurveTable::~CurveTable() { Close(); }

void* CurveTable::scanf_item(const char* text) {
  // A finite number and nothing but blanks after it; a line of a key alone
  // ("5,") gives 0.
  while (IsLineBlank(*text)) ++text;
  // e.g. "5," gives 0 and "5, 2.5\r\n" gives 2.5; "5, 2.5 x" and "5, inf" give null.
  if (*text == '\0') return new double(0.0);
  char* end = nullptr;
  double const v = strtod(text, &end);
  if (end == text || !std::isfinite(v)) return nullptr;
  while (IsLineBlank(*end)) ++end;
  if (*end != '\0') return nullptr;
  return new double(v);
}

void CurveTable::scanf_complete() {
  if (curve) ZelCurve::FireCurveChanged(*curve, 0);
}

void CurveTable::print_item(const void* data, char* buffer, size_t size) const {
  // The value goes through float first, so 3.14159 prints "3.142".
  snprintf(buffer, size, "%.4g", static_cast<double>(static_cast<float>(*static_cast<const double*>(data))));
}

double CurveTable::interpolate(int mode, double v) const {
  // Mode 0 maps key to value and mode 1 value to key; callers pass only tables of two or more
  // items. The walk stops at the first point, in file order, whose x is not below v, and
  // interpolates on the segment that ends there; outside the points, the first or last segment is
  // extended. Keys 0, 10, 20 with values 0, 100, 400 and v 15 stop at x 20 and give 100 + 300 × 5
  // / 10 = 250.
  unsigned n = Count();
  auto point = [&](unsigned i, double& x, double& y) {
    int32_t key = 0;
    double value = *static_cast<const double*>(get_by_index(i, &key));
    x = mode == 0 ? key : value;
    y = mode == 0 ? value : key;
  };
  double x0, y0, x1 = 0.0, y1 = 0.0;
  point(0, x0, y0);
  for (unsigned i = 1; i < n; ++i) {
    if (i > 1) {
      x0 = x1;
      y0 = y1;
    }
    point(i, x1, y1);
    if (!(x1 < v)) break;
  }
  // Two points with the same x give the later one's y instead of dividing by zero.
  if (x1 == x0) return y1;
  return y0 + (y1 - y0) * (v - x0) / (x1 - x0);
}

// ------------------------------------------------------------------ curve

IndexCurve::IndexCurve(const char* name, double m, double tol, bool q)
    : mode(m), tolerance(tol), quiet(q) {
  // The table's constructor already watches and loads the file.
  table = std::make_unique<CurveTable>(name, this);
}

// Stops file events first, since a reload notifies this curve through scanf_complete.
IndexCurve::~IndexCurve() { table->Close(); }

int IndexCurve::Match(double x) const {
  // Keys are integers: only those in [x - tolerance, x + tolerance] match.
  constexpr double kFewKeys = 16.0;
  // e.g. x 4.6 and tolerance 0.5 give lo 5 and hi 5, so only key 5 is probed.
  double lo = std::ceil(x - tolerance);
  double hi = std::floor(x + tolerance);
  // A narrow window (under 16 keys, within int32) probes each key by hash and keeps the lowest
  // position, which is the same first match in file order that the scan below finds. A NaN x fails
  // this test and never matches in the scan, so it gives -1.
  if (hi - lo < kFewKeys && lo >= -2147483648.0 && hi <= 2147483647.0) {
    int best = -1;
    for (double k = lo; k <= hi; k += 1.0) {
      int pos = table->position_of(static_cast<int32_t>(k));
      if (pos >= 0 && (best < 0 || pos < best)) best = pos;
    }
    return best;
  }
  unsigned n = table->Count();
  for (unsigned i = 0; i < n; ++i) {
    int32_t key = 0;
    table->get_by_index(i, &key);
    if (std::fabs(x - key) <= tolerance) return static_cast<int>(i);
  }
  return -1;
}

double IndexCurve::LookUp(double x) const {
  table->load_items();
  {
    auto g = table->ReadLock();
    unsigned n = table->Count();
    if (mode == kInterpolate && n > 1) return table->interpolate(0, x);
    int pos = Match(x);
    if (pos >= 0) {
      int32_t key = 0;
      double value = *static_cast<const double*>(table->get_by_index(static_cast<unsigned>(pos), &key));
      // The matched pair is kept on the table for Invers's shortcut.
      table->found = true;
      table->foundKey = key;
      table->foundValue = value;
      return value;
    }
    table->found = false;
  }
  if (!quiet) {
    // The event takes an int, so x is clamped to the int32 range and NaN is sent as 0, which keeps
    // the cast defined.
    double c = std::fmax(-2147483648.0, std::fmin(2147483647.0, std::isnan(x) ? 0.0 : x));
    ZelElog::Send(ZelElog::Error, ZelElog::IndexOutside, "sd", GetFileName(), static_cast<int>(c));
  }
  // Without a match, the result is 0 in interpolation mode (one item or none), x itself in
  // pass-through mode, and otherwise the mode value itself.
  if (mode == kInterpolate) return 0.0;
  if (mode == kPassThrough) return x;
  return mode;
}

double IndexCurve::Invers(double y) const {
  table->load_items();
  auto g = table->ReadLock();
  unsigned n = table->Count();
  if (mode == kInterpolate && n > 1) return table->interpolate(1, y);
  // If y is the value LookUp last returned, its key comes back without a scan; otherwise the first
  // key in file order whose value lies within tolerance of y is returned.
  if (table->found && table->foundValue == y) return table->foundKey;
  for (unsigned i = 0; i < n; ++i) {
    int32_t key = 0;
    double value = *static_cast<const double*>(table->get_by_index(i, &key));
    if (std::fabs(y - value) <= tolerance) return key;
  }
  return mode == kPassThrough ? y : 0.0;
}

double IndexCurve::GetMinX() const {
  if (mode == kInterpolate) return -1e100;
  auto g = table->ReadLock();
  int32_t key = 0;
  // The first key in file order, which is the lowest only in a sorted file; 0 for an empty table.
  // Nothing is reloaded here.
  return table->get_by_index(0, &key) ? key : 0.0;
}

double IndexCurve::GetMaxX() const {
  if (mode == kInterpolate) return 1e100;
  auto g = table->ReadLock();
  unsigned n = table->Count();
  int32_t key = 0;
  // The n test keeps n - 1 from wrapping on an empty table.
  return n && table->get_by_index(n - 1, &key) ? key : 0.0;
}

// ------------------------------------------------------------------ fatit

FileAccessTimeItCmd::FileAccessTimeItCmd() : UserCmd("fatit", "[clear]") {}

void FileAccessTimeItCmd::Join(IndexTable* t) {
  std::lock_guard<Mutex> g(TableListLock());
  t->nextTable = gFirstTable;
  gFirstTable = t;
}

void FileAccessTimeItCmd::Leave(IndexTable* t) {
  std::lock_guard<Mutex> g(TableListLock());
  // A table that is not in the list leaves the list unchanged.
  for (IndexTable** p = &gFirstTable; *p; p = &(*p)->nextTable) {
    if (*p == t) {
      *p = t->nextTable;
      break;
    }
  }
}

int FileAccessTimeItCmd::Execute(TokenList& words, FILE*, FILE* out) {
  // "fatit" dumps every table, "fatit clear" also clears each table after its dump, and any other
  // word is refused.
  bool clear = words.Count() > 1;
  if (clear && strcmp(words[1], "clear") != 0) return stdcmd::Unknown(out, words[1]);
  // Held while each DumpHistogram takes that table's reloadLock, so the order is list lock then
  // reload lock; reload_file never takes the list lock.
  std::lock_guard<Mutex> g(TableListLock());
  for (IndexTable* t = gFirstTable; t; t = t->nextTable) {
    fprintf(out, "\n\n** file access time histogram for index table %s\n\n", t->GetFileName());
    t->DumpHistogram(out);
    if (clear) {
      t->ClearHistogram();
      fprintf(out, "\n file access time histogram cleared\n");
    }
  }
  return CMD_OK;
}

FileAccessTimeItCmd* FileAccessTimeItCmdInit() {
  // Made once on the first call, with thread-safe static initialization, and kept for the life of
  // the process.
  static FileAccessTimeItCmd* cmd = new FileAccessTimeItCmd;
  return cmd;
}
