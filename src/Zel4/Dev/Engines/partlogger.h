// The part logger: splits the accumulated quantity of an input device (its
// signal 5 "Accu", such as paint volume) into up to 20 slots, one per part
// or job number. A timed write of "SlotNo" selects a slot at its due time
// (zeltrigdevice.h): what the input accumulated since the last change is
// credited to the slot that was current; slot 0 credits nothing.
//
// Signals: 2 "Connect" (1 while the input's signal 5 can be read), 3
// "SlotNo" (current slot; write: timed selection, clamped to 0 to n), 4 to
// 3 + n "SlotAccu1" to "SlotAccu<n>" (credited quantity, for the current
// slot plus what accumulated since the last change; a write of any value
// clears all slots and restarts the current slot's accumulation). The slot
// signals take the unit of the input's signal 5.
// Parameter 2 "MaxVal" is the slot count n: 0 to 20 while no slots exist
// (allocates and clears them); afterwards only the same count is accepted.
// Connection 2 "Input" (the input device, signal 5).
//
// Part log: after every slot change and every clear the slots are written
// to "<device name>.plg" in the working directory, one line
// "SlotAccu<i> <value>" a slot, replaced as a whole through a temporary
// file (never left half written). A device name that would lead out of
// the working directory (a '/' or '\', or a leading '.') gets no part log.
// The file is written on the domain's delegate worker, off the timed-job
// thread.
//
// Threads: TrigNow on the timed-job thread; reads, writes and parameter
// changes from any thread; the slots are guarded by one lock, never held
// while the input is read. Ownership: the input is not owned and must
// outlive the logger.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "Zel4/Dev/zeltrigdevice.h"
#include "lib/core/cfg/cfgtemplates.h"
#include "OS/locks.h"

class PartLogger : public ZelTrigDevice {
 public:
  static constexpr int kSignalLast = 24;
  static constexpr int kParamLast = 2;
  static constexpr int kSigConnect = 2;
  static constexpr int kSigSlotNo = 3;
  static constexpr int kSigFirstSlot = 4;
  static constexpr int kParSlots = 2;
  static constexpr int kConnInput = 2;
  static constexpr int kInputSignal = 5;
  static constexpr unsigned kSlotMax = 20;

  PartLogger(const dstr& name, ZelDevice& input);
  // Stops the timed job and waits for a part log being written.
  ~PartLogger() override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  // The slot signals 4 to 3 + n: "SlotAccuXX" in the unit of the input's
  // signal 5; beyond the slots the base answers.
  const char* SignalName(int sig) const override;
  int SignalUnit(int sig) const override;
  // 2: whether the input reads; the slot signals: read the slot's amount,
  // and a write clears every slot.
  bool Read(int sig, double* value) const override;
  bool Write(int sig, double value, uint32_t time) override;
  bool SetConnection(int conn, ZelDevice* dev, int peerConn) override;
  ZelDevice* GetConnection(int conn, const char** name, int* peerConn) override;

  // Selects slot value (rounded) now.
  void TrigNow(double value) override;

  // The part log's path for a device name into buf: false when the name is
  // no safe file name (SafeFileName), is hidden (leading "."), holds a backslash,
  // or does not fit.
  static bool LogFileName(const char* devName, char* buf, unsigned size);
  // Writes the part log now; false when it could not be written.
  bool SaveLog() const;

  ZelDevice* InputDevice() const { return input.load(); }
  unsigned SlotCount() const;
  unsigned CurrentSlot() const;

 private:
  double ReadInput() const;   // 0 when unreadable
  // Makes value slots (within the range) unless there are some.
  bool MakeSlots(double value);
  void QueueSave();

  std::atomic<ZelDevice*> input;
  mutable Mutex lock;    // the slot state below
  unsigned count = 0;
  double slots[kSlotMax] = {};
  unsigned current = 0;
  double lastReading = 0.0;
  std::atomic<int> savesPending{0};
};

// "PARTLOGGER": name, use_input (device, required: "dev not found").
// Write-back: use_input.
template <> const char* const CfgType<PartLogger>::TypeName;
template <> PartLogger* CfgType<PartLogger>::Create() const;
template <> bool CfgType<PartLogger>::Recall(PartLogger* obj) const;
