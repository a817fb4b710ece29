// Purge supervision of the explosion-protected booth: the device
// "PurgeStatus" shows the Stov FPGA's purge state, turns the purge error
// bits into event-log errors every 500 ms (and acknowledges them), and while
// the booth still purges keeps the configuration-load deadline of this board
// and of the other boards of the system on DeviceNet long enough for the
// purge to end.
//
// FPGA words: 80 the purge inputs ("Safety/InPort9"), 81 the seconds of
// purging still to go, 82 the purge state (one-hot, bits 0-4), 630 the
// purge error register, 631 its acknowledge (writing 1 to a bit clears it).
//
// Threads: the error step and the deadline run on the low-priority alarm
// job thread ("PurgeStatus", every 500 ms). The search for the other boards
// and the commands sent to them take up to seconds per board, so they run
// on a thread of their own ("PurgeDist"): the job only hands a pass to it and
// starts the next one once the last has ended. The board masks are the
// distribution thread's alone; the countdown is atomic (start-up sets it).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "OS/alarm.h"
#include "OS/semaphore.h"
#include "OS/task.h"
#include "Zel4/Dev/zeldevice.h"
#include "Zel4Drv/Bsp/fpgaarea.h"

namespace stov {

// What the distribution asks of the field bus. The program's is DeviceNet
// (DeviceNetPurgeNet); tests give their own.
class PurgeNet {
 public:
  virtual ~PurgeNet() = default;
  // The MAC ids present on the port (bit n = MAC n); false when the port has
  // no DeviceNet.
  virtual bool Present(int port, uint64_t* mask) = 0;
  // The product code of the node's identity; 0 when it cannot be asked.
  virtual uint16_t ProductCode(int port, int mac) = 0;
  // This board's MAC id.
  virtual int OwnMac() = 0;
  // Runs the shell line on the node, its answer going to out; 0 success.
  virtual int RemoteCommand(int port, int mac, const char* line, FILE* out) = 0;
};

// The DeviceNet search (node search, then the identity's product code of
// each node through an explicit connection) and the command pipes.
PurgeNet& DeviceNetPurgeNet();

class PurgeStatus : public ZelDevice, public AlarmJob {
 public:
  static constexpr uint32_t kStepMs = 500;
  // Steps between two distribution passes (20 s).
  static constexpr int32_t kPassSteps = 40;
  static constexpr int32_t kCountdownOff = -1;
  // Seconds added to the purge timer for the deadline, and the shortfall a
  // deadline may have before it is moved (ms).
  static constexpr uint32_t kExtraSeconds = 120;
  static constexpr uint32_t kSlackMs = 30000;
  static constexpr int kPorts = 2;

  // FPGA words.
  static constexpr unsigned kInPort9 = 80;
  static constexpr unsigned kTimerWord = 81;
  static constexpr unsigned kStateWord = 82;
  static constexpr unsigned kErrorWord = 630;
  static constexpr unsigned kAckWord = 631;
  // Bits of word 80.
  static constexpr unsigned kNonEx = 8;
  static constexpr unsigned kDualSensor = 9;
  static constexpr unsigned kPurgedOk = 15;

  // The FPGA's words through fpga (word n at byte offset 2n); net for the
  // distribution. The job is armed once the device is published.
  PurgeStatus(FpgaArea fpga, PurgeNet& net);
  ~PurgeStatus() override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  // Signals 3-16 only.
  bool Read(int sig, double* value) const override;
  // 84 for every signal outside 3-10.
  int SignalUnit(int sig) const override;

  // Starts the distribution: the countdown of the device "PurgeStatus", when
  // it exists, becomes 0 (a pass at the next step); one made later starts
  // with 0.
  static void SuperviseCfgTimeout();
  // Devices made from now on start unsupervised (tests).
  static void ForgetSupervision();
  // One distribution pass: PURGED_OK ends the passes for good; otherwise the
  // own deadline is moved when it is short, the pass over the other boards
  // is handed to the distribution thread, and the next pass comes 40 steps
  // later. While the thread still works on the last pass, nothing is done
  // and the countdown stays 0 (the pass is tried again at the next step).
  void SetCfgTimeout();
  // The 500 ms step: errors, then the countdown; re-arms itself.
  void StartJob() override;

  int32_t Countdown() const { return countdown.load(); }
  int32_t ErrorCode() const { return errorCode.load(); }
  // True while the distribution thread works on a pass.
  bool Distributing() const { return busy.load(); }
  // The board mask of a port (1, 2) saved by the last pass.
  uint64_t SavedMask(int port) const;

 protected:
  void OnWhole() override;
  void OnRetire() override;

 private:
  class Distributor;
  struct Pass {
    uint32_t seconds = 0;   // T
    bool deadlineMoved = false;
  };

  uint16_t Word(unsigned n) const;
  bool InBit(unsigned bit) const { return (Word(kInPort9) >> bit) & 1u; }
  int PurgeState() const;
  int CfgTime() const;
  void ErrorStep();
  // The distribution thread's part of a pass.
  void Distribute(const Pass& pass);
  // The boards of this system on the port (product code 12 or 13), this one
  // left out.
  uint64_t ZelBoards(int port);

  FpgaArea fpga;
  PurgeNet& net;
  std::atomic<int32_t> errorCode{0};
  std::atomic<int32_t> countdown{kCountdownOff};
  std::atomic<bool> busy{false};
  std::atomic<uint64_t> savedMask[kPorts] = {};
  Pass pending;   // written by the job before busy is set, read by the thread
  Distributor* distributor = nullptr;
};

}  // namespace stov
