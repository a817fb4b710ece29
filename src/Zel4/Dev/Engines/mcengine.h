// The instruction engine: moves a process between numbered states (0 to
// 255) by running instruction modules ("<name>.mod", run by StrelParser).
// Its index table file (indextable.h, in the index-table directory) maps
// each number to two module names, "<key>,<enter>, <leave>": the module
// that enters the state and the one that leaves it. Names are 1 to 31
// letters and digits; a line with a longer or other name is refused when
// the table loads (event 3261 "syntax error").
//
// A write of "Request" n (0 to 255) while idle and enabled, with n not the
// current number or "Force" set, queues the engine on the "BatchEngine"
// task (zelbatch.h), which runs the leave module of the current number
// (skipped when n is current and "Force" is 2), then, for n other than 0,
// the enter module of n; "Current" becomes n when that succeeds. A number
// missing from the table logs event 3256 with the table's file name. A
// failing leave module ends the run with "Current" 0 and n not entered.
// Requests while a run is queued or running are refused. Disabling while
// busy cancels the running module.
//
// Signals: 1 Enable, 3 "Request", 4 "Pending" (number being entered), 5
// "Current", 6 "Prepare" (read answers true once "2KMode" was set, value
// untouched; write always accepted), 7 "Force" (0 to 2). A direct write
// (connections) is a write of "Request". Parameter 1 "2KMode" (0 or 1),
// answered only once set.
//
// Threads: writes and reads from any thread (state under a lock); the
// modules run on the engine task. The destructor cancels a running module
// and waits for the run to end.
#pragma once

#include <cstdint>
#include <mutex>

#include "Zel4/Dev/Engines/zelbatch.h"
#include "Zel4/Dev/zeldevice.h"
#include "Zel4/Sup/indextable.h"
#include "Zel4/Sup/strelparser.h"
#include "lib/core/cfg/cfgtemplates.h"
#include "OS/locks.h"

class McEngine : public ZelDevice, public ZelBatch, public IndexTable {
 public:
  static constexpr int kSignalLast = 7;
  static constexpr int kParamLast = 1;
  static constexpr int kSigEnable = 1;
  static constexpr int kSigRequest = 3;
  static constexpr int kSigPending = 4;
  static constexpr int kSigCurrent = 5;
  static constexpr int kSigPrepare = 6;
  static constexpr int kSigForce = 7;
  static constexpr int kPar2KMode = 1;
  static constexpr int kNumberMax = 255;
  static constexpr unsigned kModuleNameMax = 31;

  enum State { Idle = 0, Busy = 1, Cancelled = 2 };

  // One table item: the module names without ".mod".
  struct Item {
    char enter[kModuleNameMax + 1];
    char leave[kModuleNameMax + 1];
  };

  // Registers the device over the index table named file and loads it.
  McEngine(const dstr& name, const char* file);
  // Stops file events, cancels a running module (a queued run starts
  // none) and waits for the run to end.
  ~McEngine() override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  // A write of "Request"; a refused one says so on the ZelClampNote.
  void DirectWrite(double value) override;
  // A write of "Request" too (the protocol's timed owner write), so that
  // every path treats a request alike.
  bool TrigWrite(double value, uint32_t time) override;

  void ExecuteBatch() override;

  // Parses an item text "<enter>, <leave>": false for anything else,
  // names longer than kModuleNameMax included.
  static bool ParseItem(const char* text, Item* item);

  // The index table's name as configured.
  const char* TableName() const { return tableName; }
  State EngineState() const;

 protected:
  void* scanf_item(const char* text) override;
  void print_item(const void* data, char* buffer, size_t size) const override;

 private:
  enum Event { EvEnable = 0, EvRequest = 1, EvPrepare = 2 };
  bool HandleEvent(Event ev, int value);
  // Runs the enter or leave module of number n; false when it failed or n
  // is not in the table.
  bool ExecuteSequence(int n, bool enter);

  char tableName[IndexTable::kPathMax + 1] = {};
  StrelParser parser;
  // A field below, read under the lock.
  int32_t Locked(const int32_t McEngine::*field) const;

  mutable Mutex lock;   // the fields below
  bool enabled = true;
  int mode2k = 0;            // 0 never set, 1 off, 2 on
  int32_t request = 0;
  int32_t pending = 0;
  int32_t current = 0;
  int32_t force = 0;
  State state = Idle;
  bool closing = false;      // the destructor runs: no module starts
};

// "MCENGINE": name, use_file (the index table; required, empty fails
// without a message of its own; a name the index tables refuse is
// reported with the refusal). Write-back: use_file.
template <> const char* const CfgType<McEngine>::TypeName;
template <> McEngine* CfgType<McEngine>::Create() const;
template <> bool CfgType<McEngine>::Recall(McEngine* obj) const;
