// The curve store: the numbered XY curves of one device, kept in curve files
// "<calibration dir><device>.cNN" (one number a line: minimum X, maximum X,
// then the Y of every point) and written back by one background job, the
// CurveSaver, at most every five minutes or at once after a structural
// change (a curve created, deleted or resized).
//
// Threads: stores are made and destroyed by configuration; FindOrCreate,
// Delete, SetSize and the static look-ups may be called from any thread and
// take the global store lock. The saver runs on the low job thread under the
// same lock. The regulator only uses the curves themselves, which guard
// their own points (xycurve.h); it never takes the store lock.
#pragma once

#include <cstdint>
#include <vector>

#include "OS/alarm.h"
#include "lib/core/sys/filestamp.h"
#include "Zel4/Sup/xycurve.h"

class ZelDevice;

class CurveMan {
 public:
  // Longest curve-file path (directory, device name and ".cNN"); a path
  // that does not fit is refused (the curve is neither read nor written),
  // never cut, since a cut name would be another device's file.
  static constexpr unsigned kPathMax = 127;
  // Saver period when nothing asks for a run sooner.
  static constexpr uint32_t kSavePeriodMs = 300000;
  // At most this many numbers are read from a curve file (62 points).
  static constexpr unsigned kMaxNumbers = 64;
  // Stores of curve pairs (the curve-learning regulators): curve numbers
  // 0 to kPairedNumbers - 1, each with its partner n + kPairedNumbers, so
  // such a store is made with kPairedCount slots. The shell's curve listing
  // uses the same numbers.
  static constexpr unsigned kPairedNumbers = 32;
  static constexpr unsigned kPairedCount = 2 * kPairedNumbers;

  enum State : int { Saved = 0, Deleted = 1, Created = 2 };

  // count curve slots of dev; slot 0 holds first (owned from now on, may
  // be null), the others start empty. Each slot whose file exists is loaded
  // from it (first as the prototype). Joins the store list and arms the
  // saver (made with the first store) for five minutes from now.
  CurveMan(const ZelDevice& dev, unsigned count, XyCurve* first);
  // Deletes the curves, leaves the list; the last store deletes the saver.
  ~CurveMan();
  CurveMan(const CurveMan&) = delete;
  CurveMan& operator=(const CurveMan&) = delete;

  // Point count and filter window of the curves (those of curve 0; 0 when
  // there is none). Changing them changes every live curve; a new count
  // posts "points changed" for each curve and saves at once.
  unsigned GetSize() const;
  void SetSize(unsigned n);
  unsigned GetFltBuf() const;
  void SetFltBuf(unsigned k);

  // The slot's curve (deleted ones too), null out of range or empty.
  XyCurve* FindExisting(unsigned i) const;
  // The live curve i, made from curve 0's shape (a straight line between
  // its end values) when missing or deleted; saves at once. Null out of
  // range or without a curve 0.
  XyCurve* FindOrCreate(unsigned i);
  // Marks curve i deleted (its file goes at the next saver run, at once);
  // false out of range, empty or already deleted.
  bool Delete(unsigned i);
  // Runs the saver at once.
  void UpdateAll();

  const ZelDevice& Device() const { return dev; }
  unsigned Count() const { return static_cast<unsigned>(slots.size()); }
  State SlotState(unsigned i) const;

  // The curve file of curve i into buf (kPathMax + 1 bytes); false when the
  // device name is no safe file name (SafeFileName) or the path does not
  // fit.
  bool CurvePath(unsigned i, char* buf) const;

  static CurveMan* Find(const ZelDevice* dev);
  // By device name, ignoring case; null for null.
  static CurveMan* Find(const char* name);
  // List order, newest first; null gives the first.
  static CurveMan* FindNext(const CurveMan* after);
  // The store and number of a live curve; null when not held or deleted.
  static CurveMan* FindOwner(const XyCurve* curve, unsigned& index);
  // Reads a curve file into curve (resized and re-ranged) or, when curve is
  // null, into a new one made by prototype->Allocate. False (nothing
  // changes) for a file of fewer than 3 points or a missing file.
  static bool LoadCurve(const char* path, XyCurve*& curve, XyCurve* prototype);

 private:
  friend class CurveSaver;
  struct Slot {
    XyCurve* curve = nullptr;
    State state = Deleted;
    FileStamp time;   // of the file when last read or written
  };
  // One saver pass over this store (store lock held).
  void Save();
  void StartSaver();

  const ZelDevice& dev;
  CurveMan* next = nullptr;
  std::vector<Slot> slots;
};

// The one background writer of curve files (low job level, job name
// "CurveSaver"), made with the first store and deleted with the last.
class CurveSaver : public AlarmJob {
 public:
  CurveSaver();
  ~CurveSaver() override;
  // For every store: reports new curves, removes the files of deleted ones,
  // takes over files changed from outside and writes the curves that differ
  // from their files. Re-arms for five minutes later.
  void StartJob() override;
  // The process's saver, null without a store.
  static CurveSaver* Instance();
};

// Reads up to CurveMan::kMaxNumbers numbers of a curve file into out; their
// count, or -1 for a file that cannot be opened (event "open failed" unless
// quiet) and -2 for fewer than 5 numbers (event "too few points").
int ReadCurveFile(const char* path, double* out, bool quiet);
