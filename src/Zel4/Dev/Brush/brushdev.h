// The brush device: applies a brush (a numbered set of up to five process
// values) from its brush tables to up to five output channels at once, and
// the global brush table "global.bt" it keeps beside its numbered tables.
//
// Signals: 2 "Table" (index of the current table; writing n loads table n
// and resets the brush number), 3 "Number" (the brush applied last; writing
// n applies brush n), 4 to 8 "Param1" to "Param5" (value k of the current
// brush; writing sends value x factor to channel k), 9 "Changed" (1 while
// the current table is valid and was read from a new or changed file).
// Parameters: 1 "Tables", 2 "Brushes", 3 "Channels" (read only), 4
// "SysLag" (ms added to every channel write), 5 to 9 "Offset1" to
// "Offset5" (channel factor in %). Connections 4 to 8: channels 1 to 5.
//
// Brush numbers above 900 are looked up in the global table first (brush
// n - 900), then in the current table.
//
// Threads: brush writes come from protocol, shell and timed-job threads;
// table loads run on the delegate worker (brushtab.h); the global table is
// reloaded on the file-watch thread. Tables are never changed in place: a
// reload builds a new table and swaps it in under a short lock, and every
// reader holds the table it took (shared_ptr) while it uses its brushes.
// Channel slots, factors, SysLag and the brush number are single atomic
// words or doubles.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "Zel4/Dev/zelinput.h"
#include "Zel4/Sup/brushtab.h"
#include "lib/core/cfg/cfgtemplates.h"
#include "lib/core/sys/fswatch.h"
#include "OS/locks.h"

// The global table "<dir>/global.bt", reloaded on every change of the file
// (file-watch thread) or on Reload().
class GlobalTab : public FsWatch {
 public:
  // Loads the table and watches its file.
  explicit GlobalTab(const dstr& dir);
  // Stops the watch first, so no reload follows.
  ~GlobalTab() override;

  void FileEvent(const FSEVENT* event) override;
  // Reads the file into a new table and makes it the table (none when the
  // file is missing or invalid). Reloads run one at a time.
  void Reload();
  // The table (null when none); the holder may use it for as long as it
  // holds it, whatever reloads happen meanwhile.
  std::shared_ptr<const BrushTab> Table() const;
  const dstr& Path() const { return path; }

 private:
  dstr path;
  Mutex reloadMx;       // one reload at a time
  mutable Mutex slotMx;  // table
  std::shared_ptr<const BrushTab> table;
};

class BrushDevice : public ZelInputDevice {
 public:
  static constexpr int kSignalLast = 9;
  static constexpr int kParamLast = 10;
  static constexpr int kChannels = 5;
  static constexpr int kSigTable = 2;
  static constexpr int kSigNumber = 3;
  static constexpr int kSigFirstParam = 4;   // 4 to 8
  static constexpr int kSigChanged = 9;
  static constexpr int kFirstChannelConn = 4;  // 4 to 8
  static constexpr int kParTables = 1;
  static constexpr int kParBrushes = 2;
  static constexpr int kParChannels = 3;
  static constexpr int kParSysLag = 4;
  static constexpr int kParFirstOffset = 5;  // 5 to 9
  static constexpr uint32_t kGlobalBase = 900;
  static constexpr double kSkip = -999.0;    // a brush value that leaves its channel alone

  // Registers the device over the table directory dir (made when missing):
  // channels empty with factor 1, global table loaded, table 0 current.
  // The cache of table file times is "<dir>/<name>.cache", with any
  // character of the name that could leave dir replaced by '_'.
  BrushDevice(const dstr& name, const dstr& dir);
  ~BrushDevice() override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  // 4 to 8: the unit of the channel's signal.
  int SignalUnit(int sig) const override;
  // 4 to 8: read the current brush's channel value (false for an empty
  // channel); a write sends value x factor to the channel, SysLag later.
  bool Read(int sig, double* value) const override;
  bool Write(int sig, double value, uint32_t time) override;
  // 1: accepted and ignored; 4 to 8: channel dev (null: empty) on signal
  // peerConn; else the input device's connections.
  bool SetConnection(int conn, ZelDevice* dev, int peerConn) override;
  ZelDevice* GetConnection(int conn, const char** name, int* peerConn) override;
  // Applies brush n for time t (+ SysLag) and passes n on to the mirror.
  // A brush that is not found (or a value that is no brush number) logs
  // event 3269 and fails, leaving the brush and the outputs as they were; a
  // brush whose channel refused its value fails too (the other channels
  // took theirs). Either says why on a ZelClampNote.
  bool TrigWrite(double value, uint32_t time) override;
  // The same, applied now: a brush that is not found or not taken is a
  // refusal on the ZelClampNote.
  void DirectWrite(double value) override;

  // Applies brush n at time t: false when the brush does not exist (see
  // the class comment for where it is looked up; nothing is written then);
  // *taken tells whether every channel took its value.
  bool SetBrush(uint32_t n, uint32_t t, bool* taken = nullptr);
  // The global table when asked for and valid, else the current table; the
  // empty zero table when there is none. Never null.
  std::shared_ptr<const BrushTab> BrushTable(bool global) const;
  // Channels connected before the first empty one.
  int NumChannels() const;
  uint32_t BrushNumber() const { return brushNo.load(std::memory_order_acquire); }
  BrushTabCollection& BrushTables() { return tables; }
  GlobalTab& Global() { return global; }
  const dstr& Directory() const { return dir; }

  // The device when its signal 2 is "Table" and it is a brush device, else
  // null.
  static BrushDevice* SafeCast(ZelDevice* dev);
  // The cache file name for a device name: "<name>.cache" with '/', '\\'
  // and control characters replaced by '_', so it always names a file in
  // the table directory itself.
  static dstr CacheName(const char* deviceName);

 private:
  struct Channel {
    std::atomic<ZelDevice*> dev{&ZelDevice::DummyDevice};
    std::atomic<int32_t> sig{3};
    std::atomic<double> factor{1.0};
  };
  // The brush n would be taken from (held by *holder); null when not found.
  const BrushPar* Lookup(uint32_t n, std::shared_ptr<const BrushTab>* holder) const;
  // The brush of a written value for time: false, with event 3269 or a
  // channel's refusal and the reason on a ZelClampNote, when it did not land.
  bool Apply(double value, uint32_t time);
  bool LoadTable(uint32_t n);
  // Loads table value (a whole number); logs event 3269 for any other value.
  bool SelectTable(double value);
  template <int K>
  static bool GetOffset(const ZelDevice& d, double* value);
  template <int K>
  static bool SetOffset(ZelDevice& d, double value);

  const dstr dir;
  BrushTabCollection tables;
  GlobalTab global;
  Channel channels[kChannels];
  std::atomic<int32_t> sysLag{0};
  std::atomic<uint32_t> brushNo{0};
};

// "BRUSHDEVICE": name, optional "use_file" (the table directory; "." when
// absent or empty). Write-back: "use_file" when it is not ".".
template <> const char* const CfgType<BrushDevice>::TypeName;
template <> BrushDevice* CfgType<BrushDevice>::Create() const;
template <> bool CfgType<BrushDevice>::Recall(BrushDevice* obj) const;
