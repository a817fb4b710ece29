// Index tables: tables of items read from a watched text file under the
// index-table directory, one item a line "<integer key>,<data>". The derived
// class makes an item's data from the text after the first ",". A table
// reloads when its file changes on disk; a missing file is created empty.
//
// The index-table curve (IndexCurve, "INDEXTABLE") maps x to y through a
// CurveTable of numbers: exact matches within a tolerance, or straight-line
// interpolation between the points.
//
// Threads: look-ups come from the regulator and connection threads; reloads
// from the "fsnotify" thread (file events) or from the first look-up of a
// table that cannot be watched. A reload builds a new item set without any
// lock the readers take and swaps it in under a short lock; the old set is
// freed after the swap, so a reader never meets freed items. Reloads run one
// at a time (their own lock, which readers never take).
//
// Bounds: a table file of more than kFileMax bytes is not read, and the
// item lines of all tables together (key lines, repeated keys included) stay
// within kItemBudget (about 90 bytes an item in memory: some 6 MB). Both are
// checked before a load allocates anything; a refused load keeps the items
// of the last load (none for a new table) and says why (event 3261 with the
// file, and LoadRefusal()). Something at the file's name that is not a
// regular file (a FIFO, a device) is never read: the items of the last load
// stay, and event 3259 says so once, until a regular file is there again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "lib/core/sys/filestamp.h"
#include "Zel4/Sup/zelcurve.h"
#include "lib/core/lang/histogram.h"
#include "sysutil/USERCMD/usercmd.h"
#include "OS/locks.h"

struct fsnotify_watch;
struct FSEVENT;

class IndexTable {
 public:
  // Longest file path: the index-table directory and the table's name.
  static constexpr unsigned kPathMax = 63;
  // Longest line read; the rest of a longer line is read as further lines.
  static constexpr unsigned kLineMax = 119;
  // Largest table file read, in bytes.
  static constexpr int64_t kFileMax = 64 * 1024;
  // Item lines of all tables together.
  static constexpr uint32_t kItemBudget = 65536;

  // Frees one item's data (made by scanf_item).
  using FreeData = void (*)(void* data);

  // Builds the path and joins the "fatit" list. A name refused by
  // CheckName gives a table that never reads or creates a file (Refusal()
  // says why). The most-derived constructor calls Start() last, so that no
  // file event reaches a table still being built.
  IndexTable(const char* name, FreeData freeData);
  // Derived classes call Close() first in their destructors, so that no
  // reload calls into a part already gone; the base does it too.
  virtual ~IndexTable();
  IndexTable(const IndexTable&) = delete;
  IndexTable& operator=(const IndexTable&) = delete;

  // Null when name may name an index table inside the index-table
  // directory, else the refusal: empty, absolute, with a ".." component,
  // or too long for the path.
  static const char* CheckName(const char* name);

  // Null when the table file of this name (CheckName passed) fits the
  // bounds beside what the tables hold now, else why not, written to why.
  // A missing file fits. Reads the file; allocates nothing.
  static const char* CheckFile(const char* name, char* why, size_t size);

  // Reloads now unless the file is watched and was loaded once.
  void load_items();
  // Reads the file again when it changed (creating it empty when it was
  // never loaded and is missing); the time taken goes to the histogram.
  void reload_file();

  // Readers hold this lock while they use items (find_item, get_by_index);
  // a reload only takes it to swap the item set.
  std::unique_lock<Mutex> ReadLock() const { return std::unique_lock<Mutex>(itemLock); }
  // Data of the item with this key, null when none (ReadLock held).
  void* find_item(int32_t key) const;
  // The item at 0-based file position i, null past the end (ReadLock held);
  // key receives its key when not null.
  void* get_by_index(unsigned i, int32_t* key = nullptr) const;
  // 0-based file position of the item with this key, -1 when none
  // (ReadLock held).
  int position_of(int32_t key) const;
  // Items of the last load (ReadLock held).
  unsigned Count() const;

  const char* GetFileName() const { return path; }
  const char* Refusal() const { return refusal; }
  // Why the last load was refused, "" when it was not.
  const char* LoadRefusal() const { return loadRefusal; }
  // Item lines all tables hold now.
  static uint32_t ItemsTaken();
  bool Watched() const { return watch != nullptr; }

  // Access-time histogram (ms), under the reload lock.
  void DumpHistogram(FILE* out);
  void ClearHistogram();

  // Stops file events; idempotent.
  void Close();

  // The next table of the "fatit" list (newest first); null gives the first.
  // Called with the list's lock held (FileAccessTimeItCmd).
  IndexTable* NextTable() const { return nextTable; }

 protected:
  // Watches the file (reload on every change) and logs whether watching
  // works.
  void Start();
  // The data of one line's text after the ",", null for a bad line.
  virtual void* scanf_item(const char* text) = 0;
  // After each load, outside every lock of the table.
  virtual void scanf_complete() {}
  virtual void print_item(const void* data, char* buffer, size_t size) const = 0;

 private:
  struct Item {
    int32_t key;
    void* data;
  };
  // One load's items in file order (position = place + 1).
  struct ItemSet {
    ItemSet(FreeData f) : freeData(f) {}
    ~ItemSet() {
      for (Item& i : items) freeData(i.data);
    }
    FreeData freeData;
    std::vector<Item> items;
    std::unordered_map<int32_t, unsigned> byKey;
  };

  // False (loadRefusal set, nothing allocated) when the file's item lines
  // do not fit the budget left.
  bool rescan_file(FILE* f);
  void RefuseLoad(int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  static void OnFileEvent(const FSEVENT* event, void* context);
  friend class FileAccessTimeItCmd;

  char path[kPathMax + 1] = {};
  const char* refusal = nullptr;
  FreeData freeData;
  fsnotify_watch* watch = nullptr;
  Mutex reloadLock;            // one reload at a time; the histogram
  mutable Mutex itemLock;      // the item set pointer
  std::unique_ptr<ItemSet> items;
  FileStamp loaded;                 // 0 never loaded, -1 not readable (reloadLock)
  char loadRefusal[96] = {};        // (reloadLock)
  uint32_t itemsHeld = 0;           // item lines counted in the budget (changed through it only)
  std::atomic<bool> loadedOnce{false};
  Histogram histogram{0.0, 1000.0, 1.0};
  IndexTable* nextTable = nullptr;
};

class IndexCurve;

// An index table of numbers for an IndexCurve; loads at once. Each load
// tells the curve subscribers (0).
class CurveTable : public IndexTable {
 public:
  CurveTable(const char* name, IndexCurve* curve);
  ~CurveTable() override;

  // The straight line through the two points around v (extrapolated from
  // the end points); mode 0: x = index, y = value; mode 1: x = value,
  // y = index. ReadLock held, at least two items.
  double interpolate(int mode, double v) const;

 protected:
  void* scanf_item(const char* text) override;
  void scanf_complete() override;
  void print_item(const void* data, char* buffer, size_t size) const override;

 private:
  friend class IndexCurve;
  IndexCurve* curve;
  // The point LookUp found last (for the next Invers); ReadLock held.
  bool found = false;
  int32_t foundKey = 0;
  double foundValue = 0.0;
};

class IndexCurve : public ZelCurve {
 public:
  static constexpr double kInterpolate = -9998.0;
  static constexpr double kPassThrough = -9999.0;

  // mode: kInterpolate, kPassThrough or the result for an unmatched x.
  IndexCurve(const char* name, double mode, double tolerance, bool quiet);
  // Stops the table's file events first, so no reload tells the
  // subscribers about a curve being destroyed.
  ~IndexCurve() override;

  double LookUp(double x) const override;
  double Invers(double y) const override;
  bool IsCoherent() const override { return mode == kInterpolate; }
  bool IsBilinear() const override { return false; }
  double GetMinX() const override;
  double GetMaxX() const override;

  const char* GetFileName() const { return table->GetFileName(); }
  // The settings it was made with.
  double Mode() const { return mode; }
  double Tolerance() const { return tolerance; }
  bool Quiet() const { return quiet; }
  // The exact-match search: position of the first point in file order whose
  // index lies within the tolerance of x, -1 when none (ReadLock held).
  // A narrow tolerance asks the key index; a wide one scans the points.
  int Match(double x) const;
  CurveTable& Table() const { return *table; }

 private:
  std::unique_ptr<CurveTable> table;
  double mode;
  double tolerance;
  bool quiet;
};

// "fatit [clear]": the access-time histogram of every index table.
class FileAccessTimeItCmd : public UserCmd {
 public:
  FileAccessTimeItCmd();
  int Execute(TokenList& words, FILE* in, FILE* out) override;

  static void Join(IndexTable* t);
  static void Leave(IndexTable* t);
};

// Creates the command on the first call.
FileAccessTimeItCmd* FileAccessTimeItCmdInit();
