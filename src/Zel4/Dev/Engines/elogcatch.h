// The event catcher: turns chosen error events of the event log into a
// device signal. Its definition file holds one catch definition a line,
// "<number> [\"<pattern>\"]": the number is module x 10000 + code (10000
// or less, or no number: the line is ignored), the pattern a wildcard text
// of up to 31 characters compared, ignoring case, with the event's first
// argument when that is a text (else with ""); no pattern means "*". Lines
// are read up to 128 characters.
//
// An error event (type 3) that matches a definition sets the time of the
// last match to the event's time; "Active" is 1 for 15 s after it. The file
// is watched: every change loads it again, so edits take effect while the
// program runs and removed lines stop matching.
//
// Threads: Notify runs in every thread that posts an event; reloads on the
// "fsnotify" thread. A reload builds a complete new list and swaps it in
// under a short lock that Notify takes only to pick up the list: a reader
// keeps the list it picked up until it is done, so it never meets an entry
// freed or half written by a reload.
//
// Bounds: a definition file of more than kFileMax bytes is not read, and
// the definitions of all catchers together stay within kDefBudget (36 bytes
// each; every error event is compared with each). Both are checked before a
// load allocates anything: the configuration refuses such a file with the
// reason, and a later change past them keeps the list in use and says why
// (event 3261 with the file).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "OS/elog.h"
#include "Zel4/Dev/zeldevice.h"
#include "lib/core/cfg/cfgtemplates.h"
#include "lib/core/sys/fswatch.h"
#include "OS/locks.h"

// One catch definition.
struct CatchDef {
  static constexpr unsigned kPatternMax = 31;
  int32_t number = 0;                  // module x 10000 + code
  char pattern[kPatternMax + 1] = {};  // wildcards allowed
};

class ElogCatcher : public ElogSubscriber, public FsWatch {
 public:
  static constexpr unsigned kLineMax = 128;
  static constexpr int32_t kNumberMin = 10000;   // numbers must be above
  static constexpr uint32_t kStartAge = 3600000;  // ms before construction
  static constexpr int64_t kFileMax = 64 * 1024;   // bytes of a definition file
  static constexpr uint32_t kDefBudget = 4096;     // definitions of all catchers

  // Subscribes at once; no definitions until Initialize.
  ElogCatcher();
  // Unsubscribes and stops watching before anything else goes.
  ~ElogCatcher() override;

  // Loads the file at path and watches it. False when the watch cannot be
  // set or the file gives no definition (the watch stays when it was set).
  bool Initialize(const char* path);

  void Notify(uint32_t time, int module, int type, int code, int count, TagVaList* args) override;
  void FileEvent(const FSEVENT* event) override;

  // Reads the file at path into a new list; the list in use is replaced by
  // it as a whole. Returns the number of definitions read. A file past the
  // bounds leaves the list in use (Refusal() says why).
  unsigned Load(const char* path);
  // Null when the file at path fits the bounds beside the definitions
  // that catchers hold now (held: those of the file's own catcher, which a
  // load replaces), else why not, written to why. A missing file fits.
  static const char* CheckFile(const char* path, uint32_t held, char* why, size_t size);
  // Why the last load was refused, "" when it was not.
  const char* Refusal() const { return refusal; }
  // Definitions all catchers hold now.
  static uint32_t DefsTaken();
  // Parses one line into def; false for a line to ignore.
  static bool ParseLine(const char* line, CatchDef* def);

  uint32_t LastMatch() const { return lastMatch.load(); }
  unsigned ListSize() const;

 private:
  using List = std::vector<CatchDef>;
  std::shared_ptr<const List> Current() const;
  // Definitions in f from where it stands; with out, the first limit of
  // them are parsed into it.
  static uint32_t Scan(FILE* f, List* out = nullptr, uint32_t limit = 0);

  char path[kFsNotifyPathMax + 1] = {};
  mutable Mutex listLock;      // the pointer below; held only to copy or swap it
  std::shared_ptr<const List> list;
  Mutex loadLock;              // one load at a time
  char refusal[96] = {};       // (loadLock)
  uint32_t defsHeld = 0;       // counted in the budget (changed through it only)
  std::atomic<uint32_t> lastMatch;
};

// The device: signal 3 "Active" (1 while less than 15 s have passed since
// the last match), parameter 3 "ListSize" (definitions loaded; read only).
// A file that cannot be watched or gives no definition is logged ("failed
// to watch '<path>'", text log, under the device name); the device works
// all the same, and when the watch was set it picks the file up at its
// next change.
class ElogCatchDevice : public ZelDevice {
 public:
  static constexpr int kSignalLast = 4;
  static constexpr int kParamLast = 3;
  static constexpr int kSigActive = 3;
  static constexpr int kParListSize = 3;
  static constexpr uint32_t kActiveMs = 15000;

  ElogCatchDevice(const dstr& name, const char* file);
  ~ElogCatchDevice() override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }

  const char* FileName() const { return file; }
  ElogCatcher& Catcher() { return catcher; }

 private:
  char file[kFsNotifyPathMax + 1] = {};
  ElogCatcher catcher;
};

// "ELOGCATCHER": name, use_file (required; a name longer than the watch
// can take: "file name too long"). Write-back: use_file.
template <> const char* const CfgType<ElogCatchDevice>::TypeName;
template <> ElogCatchDevice* CfgType<ElogCatchDevice>::Create() const;
template <> bool CfgType<ElogCatchDevice>::Recall(ElogCatchDevice* obj) const;
