// Brush tables: numbered sets of up to 10 channel values that the brush
// device applies together, read from text files "<home>/Table<n>.bt" (one
// brush a line, values separated by ",", an optional "#" comment after
// them; line k is brush k). BrushTabCollection loads the table the brush
// device asks for in the background and keeps it as the current table;
// FileTimeCache remembers the modification time of every table file loaded,
// in a small cache file, so that an unchanged table is recognised (also
// across restarts) and not read again.
//
// Threads: loads run on the low-priority delegate worker (zeldelegate.h),
// one at a time. A load builds a new table that no reader can see and
// swaps it in under a short lock, so readers (the brush device's threads)
// never meet a half-loaded or freed table: they take the current table
// with Current() and may use it, and the brushes get_brush hands out, for
// as long as they hold it. Only a table's number and load state change
// after it was made current (atomically); its brushes never do.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <forward_list>
#include <memory>
#include <mutex>

#include "lib/core/lang/dstr.h"
#include "OS/locks.h"

// One brush: up to kMaxChannels values, all 0 at the start.
class BrushPar {
 public:
  static constexpr uint32_t kMaxChannels = 10;

  BrushPar() = default;
  explicit BrushPar(uint32_t channels) : channels(channels > kMaxChannels ? kMaxChannels : channels) {}

  uint32_t Channels() const { return channels; }
  // Channel i; at or above the channel count, a dummy value: writable here
  // (it reads 0 on every access, so what is written there is lost; each
  // thread has its own, so such writes never race) ...
  double& operator[](uint32_t i);
  // ... and a constant 0 here.
  double operator[](uint32_t i) const { return i < channels ? values[i] : 0.0; }
  // False only for the dummy brush (a brush that does not exist).
  explicit operator bool() const { return this != &Dummy(); }

  // The dummy brush (0 channels, false) and the zero brush (0 channels,
  // brush number 0).
  static const BrushPar& Dummy();
  static const BrushPar& Zero();

 private:
  uint32_t channels = 0;
  double values[kMaxChannels] = {};
};

// One table. Load state: 0 not valid, 1 valid and read from a new or
// changed file, 2 valid and its file unchanged against the cache.
class BrushTab {
 public:
  // Brushes allocated for a table read from a file, and the most a valid
  // table holds: a further brush line is "Too many brushes".
  static constexpr uint32_t kCapacity = 201;
  static constexpr uint32_t kMaxBrushes = 200;
  // Longest line read; a longer line is "Too long comment".
  static constexpr unsigned kLineMax = 511;
  // A rest of the line (after the values) this long is "Too long comment".
  static constexpr unsigned kRestMax = 255;

  explicit BrushTab(uint32_t capacity = 0);
  BrushTab(const BrushTab&) = delete;
  BrushTab& operator=(const BrushTab&) = delete;

  // n = 0: the zero brush; 1 to Brushes(): brush n; else the dummy brush.
  const BrushPar& get_brush(uint32_t n) const;
  uint32_t Index() const { return number.load(std::memory_order_acquire); }
  uint32_t Brushes() const { return count; }
  uint32_t Capacity() const { return capacity; }
  uint32_t LoadState() const { return state.load(std::memory_order_acquire); }
  bool Valid() const { return LoadState() > 0; }
  bool Reloaded() const { return LoadState() >= 2; }
  friend bool operator==(const BrushTab& t, uint32_t n) { return t.Index() == n; }

  // The table holding nothing (number 0, no brushes, not valid).
  static const BrushTab& Empty();

  // Reads the table file at path into a new table. The channel count comes
  // from brush 1 of table when it has brushes, else from the file's first
  // line. A file that does not open logs event 3259 (information) with the
  // path and marks table (when given) not valid; the result is then null.
  static std::shared_ptr<BrushTab> FromFile(const char* path, BrushTab* table);
  // The same on an open file (path names it in events). Errors log event
  // 3261 (error) with path, line and text; the new table's load state is 1
  // without an error and 0 with one. The result is null when no table was
  // made ("No params detected", "Too many params" on line 1); table, when
  // given, is then marked not valid.
  static std::shared_ptr<BrushTab> FromFile(const char* path, FILE* file, BrushTab* table);

  // Loads the brushes of file (channels values a line) into this table,
  // which no reader may see yet. Null on success, else the error text and
  // errLine the line it concerns (0: the whole file).
  const char* LoadFile(FILE* file, uint32_t channels, int* errLine);

 private:
  friend class BrushTabCollection;
  void SetNumber(uint32_t n) { number.store(n, std::memory_order_release); }
  void SetState(uint32_t s) { state.store(s, std::memory_order_release); }

  std::atomic<uint32_t> number{0};
  std::atomic<uint32_t> state{0};
  uint32_t count = 0;
  uint32_t capacity;
  std::unique_ptr<BrushPar[]> brushes;
};

// Modification times of the table files loaded, newest first, kept in the
// cache file "<home>/<name>" as lines "%u, %ld" (table number, time in s;
// -1 for a file whose time is not readable). Any thread; its own lock.
class FileTimeCache {
 public:
  // Longest cache file line read; a longer one is a "syntax error".
  static constexpr unsigned kLineMax = 47;

  // Creates the home directory (an existing one is fine) and loads the
  // cache file; a line that is not "<number>, <time>" logs event 3261
  // "syntax error" with its line number. A missing file is an empty cache.
  FileTimeCache(const dstr& home, const dstr& name);

  dstr brushfilename(uint32_t n) const;   // "<home>/Table<n>.bt"
  dstr cachefile() const;                 // "<home>/<name>"
  // Records time for table n: true (changed; the cache file is rewritten
  // whole, through a temporary file) when there was no entry for n or
  // another time, false when time is the one cached.
  bool CreateOrUpdate(uint32_t n, int32_t time);
  // The cached time of table n; false when none.
  bool Lookup(uint32_t n, int32_t* time) const;

 private:
  struct Entry {
    uint32_t n;
    int32_t time;
  };
  void Load();
  bool Save() const;

  dstr home;
  dstr name;
  mutable Mutex lock;
  std::forward_list<Entry> entries;   // newest first
};

// The current table and its cache. LoadTable runs on the brush device's
// threads; the loads on the low-priority delegate worker.
class BrushTabCollection {
 public:
  static constexpr uint32_t kMaxTable = 999999;

  BrushTabCollection(const dstr& home, const dstr& cacheName);
  // Waits until the loads it queued have run.
  ~BrushTabCollection();
  BrushTabCollection(const BrushTabCollection&) = delete;
  BrushTabCollection& operator=(const BrushTabCollection&) = delete;

  dstr HomePath() const { return home; }
  // A current table exists and is valid.
  bool Tables() const;
  // The current table (null before the first load). The holder may use it
  // and its brushes for as long as it holds it; its number and load state
  // follow later requests (0 while a load it does not yet show is pending).
  std::shared_ptr<const BrushTab> Current() const;
  FileTimeCache& Cache() { return cache; }

  // Asks for table n. The current table becomes not valid at once (a
  // request for 0 also sets its number to 0). n above kMaxTable: false;
  // n = 0: true without a load; else the load is handed to the
  // low-priority delegate worker: the result is whether it was queued (or
  // run at once). When the load ends and no later request is pending, the
  // current table is table n with load state 1 (file new or changed) or 2
  // (unchanged and already current, or unchanged since cached), or not
  // valid with number 0 when the file was wrong, or left not valid when
  // the file did not open (event 3259).
  bool LoadTable(uint32_t n);
  // Sets channels first, first + 1, ... of brush n of the current table to
  // count values (as many as the brush has from first on), in memory only:
  // a copy of the table with the change is swapped in, so readers holding
  // the old one never see it change. False when there is no current table
  // or it has no brush n (1 to Brushes()). Any thread.
  bool EditBrush(uint32_t n, uint32_t first, const double* values, uint32_t count);

 private:
  struct Request {
    BrushTabCollection* self;
    uint32_t n;
    uint32_t seq;
  };
  static void RunRequest(void* data);
  void Load(uint32_t n, uint32_t seq);
  void Done();

  dstr home;
  FileTimeCache cache;
  Mutex loadLock;                     // one load at a time
  mutable Mutex slotLock;             // current, latestSeq
  std::shared_ptr<BrushTab> current;
  uint32_t latestSeq = 0;
  Mutex pendingLock;
  std::condition_variable_any pendingDone;
  unsigned pending = 0;                    // loads queued or running
};
