// The batch device: a client runs one of up to 100 numbered shell batch
// files by writing its number to "Command" and reads the shell's result
// code from "Result". The file name comes from the "use_file" pattern: its
// first run of '$' stands for the number, zero-padded to the run's length
// ("job$$.bat": command 7 runs "job07.bat"). Everything else in the pattern
// is taken literally ('%' included); a pattern without '$' names one file
// for every command (logged once as event 3261 "format error").
//
// Signals: 4 "Command" (read: last command, -1 before the first; write 0
// to 99 starts that batch), 5 "Result" (read: result of the last batch, -1
// while it runs; -3 when no file could be opened or made). Writes to other
// signals are refused. Parameter 3 "AutoGen" (0 or 1): a missing file is
// made from file 0 as a template (file 0 itself is made empty), each made
// file logged as event 3260.
//
// One batch of a device at a time: a write while its batch is queued or
// running is refused, as is a number above 99 (no event). The batch runs on
// the "BatchEngine" task (zelbatch.h) through the shell's batch runner,
// echo off; it takes at least 500 ms.
//
// Threads: writes and reads from any thread; ExecuteBatch on the engine.
// The destructor waits for a queued or running batch of the device.
#pragma once

#include <atomic>
#include <cstdint>

#include "OS/semaphore.h"
#include "Zel4/Dev/Engines/zelbatch.h"
#include "Zel4/Dev/zeldevice.h"
#include "lib/core/cfg/cfgtemplates.h"

class BatchDevice : public ZelDevice, public ZelBatch {
 public:
  static constexpr int kSignalLast = 5;
  static constexpr int kParamLast = 3;
  static constexpr int kSigCommand = 4;
  static constexpr int kSigResult = 5;
  static constexpr int kParAutoGen = 3;
  static constexpr int kCommandMax = 99;
  static constexpr int kNoFile = -3;
  // Longest pattern and file name.
  static constexpr unsigned kNameMax = 63;
  // A batch lasts at least this long (ms).
  static constexpr uint32_t kMinRunMs = 500;
  // Longest template line copied at once.
  static constexpr unsigned kCopyLine = 120;

  // Registers the device. The pattern should have passed CheckPattern; a
  // longer one is cut to kNameMax characters.
  BatchDevice(const dstr& name, const char* pattern);
  // Waits for the device's batch to end, then unregisters it.
  ~BatchDevice() override;

  // Null when pattern can make the batch file names, else why not (empty,
  // longer than kNameMax characters).
  static const char* CheckPattern(const char* pattern);

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }

  void ExecuteBatch() override;

  // The file name of command n (0 to 99).
  dstr FileName(int n) const;
  const char* Pattern() const { return pattern; }
  bool AutoGen() const { return autoGen.load(); }

 private:
  // Starts batch value (0 to 99) unless one is queued or running.
  bool Start(double value);
  FILE* OpenOrMake(const dstr& file, int n);

  char pattern[kNameMax + 1] = {};
  // The pattern split around its '$' run; width 0: no run.
  char prefix[kNameMax + 1] = {};
  char suffix[kNameMax + 1] = {};
  unsigned width = 0;
  Semaphore busy{1, 1};   // held while a batch is queued or running
  std::atomic<bool> autoGen{false};
  std::atomic<int32_t> command{-1};
  std::atomic<int32_t> result{0};
};

// "BATCHENGINE": name, use_file (required; empty fails without a message of
// its own; one longer than 63 characters: "file name too long").
// Write-back: use_file.
template <> const char* const CfgType<BatchDevice>::TypeName;
template <> BatchDevice* CfgType<BatchDevice>::Create() const;
template <> bool CfgType<BatchDevice>::Recall(BatchDevice* obj) const;
