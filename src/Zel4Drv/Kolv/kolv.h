// The Kolv pressure-regulation unit on the second CAN controller, spoken to
// with its own protocol (kolvframes.h), as process devices:
//   Kolv       the unit ("can<port>/<manager>"): owns the controller, its
//              receive task (named after the manager, priority 45), the
//              supervision and the unit job "Kolv" (bring-up, errors,
//              channel initialisation); also shown as a virtual node;
//   KolvIp     I/P channel 1..3 ("…/IP<n>"), a triggered output whose set
//              value leaves in frame 353;
//   KolvPs     pressure sensor PS1..3 or differential sensor DPS1..2.
//   KolvTrigger  the high-level job "KolvTrigger" that writes frame 353
//              2 ms after a set value changed.
//
// Threads: the receive task stores what the unit reports (atomics, the
// error area under errMx) and hands each reply to the command in flight
// (cmdMx, a leaf held for a moment). One command is in flight at a time:
// the unit job's, which the job sends and whose reply a later run takes
// (the reply, or its time running out, arms the job), so that the job never
// waits for the unit; or a device read's (SendAndReceive), which waits for
// its reply on the reading thread, the readers one at a time (reqMx, never
// held by the receive task or the job). The set values are stored under
// setMx (a leaf) and written from the job thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "CAN/can.h"
#include "OS/alarm.h"
#include "OS/locks.h"
#include "OS/semaphore.h"
#include "OS/task.h"
#include "Zel4/Dev/zelinput.h"
#include "Zel4/Dev/zeloutput.h"
#include "Zel4/Dev/zeltrigdevice.h"
#include "Zel4/Dev/zelvnode.h"
#include "Zel4/Sup/supervision.h"
#include "Zel4Drv/Kolv/kolvframes.h"
#include "lib/util/sup/led.h"

class Kolv;
class KolvIp;

// Writes frame 353 on the high job level.
class KolvTrigger : public AlarmJob {
 public:
  explicit KolvTrigger(Kolv& unit);
  ~KolvTrigger() override;
  // Stores channel's raw word; a change arms the job for now + 2 ms.
  // Returns the number of the last change stored, for Written.
  uint32_t SetIpValue(unsigned channel, uint16_t raw);
  uint16_t Raw(unsigned channel) const;
  // Whether a frame 353 has left with the words of change number change or
  // a later one: 1 it has, -1 the frame meant to carry them could not be
  // written (the next SetIpValue then sends the words again, changed or
  // not), 0 not yet. Does not wait.
  int Written(uint32_t change) const;
  void StartJob() override;

 private:
  Kolv& unit;
  mutable Mutex setMx;
  uint16_t raw[kolv::kChannels] = {kolv::kChannelOff, kolv::kChannelOff, kolv::kChannelOff};
  uint32_t changes = 0;                // under setMx
  std::atomic<uint32_t> written{0};    // the last change a frame carried
  std::atomic<uint32_t> failed{0};     // the last change whose frame failed
};

class Kolv : public ZelInOutDevice, public ZelAlarm, public ZelVirtualNode, public AlarmJob {
 public:
  enum : int {
    kSigRefPres = 3, kSigSupplyPress = 4, kSigBoardTemp = 5, kSigSensTemp = 6, kSigSupply3V = 7,
    kSigSupply12V = 8, kSigSupply24V = 9, kSigSupply5V = 10, kSigErrState = 11,
  };
  enum : int { kParUsUnits = 3, kParVersion = 4 };
  static constexpr int kTaskPriority = 45;
  static constexpr int32_t kCheckPeriodMs = 100;
  // A run of the unit job sends no further command once it has run this
  // long. The job never waits for the unit: it sends a command and returns,
  // and the reply (or its time running out) arms it again; a channel's
  // initialisation likewise looks for its set value's frame run by run. So
  // a run takes what its own work takes, however late the unit answers, if
  // at all, or however many reports it sends.
  static constexpr uint32_t kJobBudgetMs = 40;
  static constexpr unsigned kErrorStep = 0;
  static constexpr unsigned kJobSteps = 1 + kolv::kChannels;

  // controller and leds are the factory's; the unit owns them from here.
  Kolv(const dstr& name, unsigned port, const char* managerName, CAN_CONTROLLER& controller, LED* led1,
       LED* led2);
  ~Kolv() override;
  void OnRegistered() override;
  void OnRetire() override;

  // The device's name (the job's name is "Kolv").
  using ZelInOutDevice::Name;
  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  int SignalUnit(int sig) const override;
  int ParamUnit(int par) const override;
  bool DefParam(int par, double* def, double* min, double* max) const override;
  void CheckState(int32_t elapsed) override;
  void StartJob() override;

  // ZelVirtualNode
  const char* PortType() const override { return "KOLV CAN-protocol"; }
  const char* PortName() const override { return portName; }
  const char* AddressPrefix() const override { return managerName; }
  int AddressNumber() const override { return 0; }
  const char* DeviceName() const override { return managerName; }
  const char* VendorName() const override { return "ZEL process control"; }
  Version DeviceVersion() const override;

  // The channel devices (null for another number).
  KolvIp* Ip(unsigned n) const { return n >= 1 && n <= kolv::kChannels ? ips[n - 1].load() : nullptr; }
  void AttachIp(unsigned n, KolvIp* ip);

  // One command, waiting for its reply: 1 when the reply came within 100 ms
  // and repeated the request's bytes (request then holds the reply), else 0.
  // The unit job's command in flight, and the next one when the job waits
  // for the slot, go first. For device reads; the unit job sends its own
  // without waiting.
  int SendAndReceive(CAN_MESSAGE& request);
  bool Write(const CAN_MESSAGE& m) { return controller.Write(m); }
  KolvTrigger& Trigger() { return trigger; }
  // The next watchdog frame is not due before time.
  void PushWatchdog(uint32_t time);

  bool Metric() const { return metric.load(std::memory_order_acquire); }
  ZelUnit PressUnit() const { return Metric() ? kUnitBar : kUnitPsi; }
  bool Connected() const { return connected.load(std::memory_order_acquire); }
  bool Ready() const { return (Status() & 1u) == 0; }
  int CommState() const { return comm.load(std::memory_order_acquire); }
  // Raw word i (0..2) of frame 112 (diff false) or 114 (diff true).
  int16_t SensorRaw(bool diff, unsigned i) const;
  // Error byte of channel 0..2 from the last frame 128.
  uint8_t ChannelErrors(unsigned ch) const;
  bool SupplyLow() const { return supplyLow.load(std::memory_order_acquire); }
  const char* UnitName() const { return Name(); }

  // The receive loop (the unit task's Main).
  void RunLink();
  // Handles one record that Read delivered (or a time-out when m is null);
  // for the loop and the tests.
  void Received(const CAN_MESSAGE* m);
  // Takes one frame apart and stores what it carries.
  void Dispatch(const CAN_MESSAGE& m);

 private:
  class LinkTask;
  void SetComm(int state);
  void LinkReset();
  bool Sleep(uint32_t ms);   // false when stopped meanwhile
  bool ReadPair(const kolv::Command& c, int16_t* a, int16_t* b, unsigned at) const;
  // The command slot: Begin puts request in flight (kSent, with its
  // number in *seq), or finds the slot taken by a command whose reply may
  // still come (kBusy), or cannot send (kFailed: the unit is not on line,
  // the controller refused the frame). Collect takes the outcome of command
  // seq: 1 answered (reply filled in), -1 unanswered (its time ran out, or
  // the slot went to another command after it), 0 still waiting; the slot
  // is free again once it has returned non-zero, or once the command's
  // time has run out without a reply.
  enum class Sent { kSent, kBusy, kFailed };
  // *deadline (when given): the end of the command's wait.
  Sent Begin(const CAN_MESSAGE& request, bool forJob, uint32_t* seq, uint32_t* deadline = nullptr);
  int Collect(uint32_t seq, CAN_MESSAGE* reply);

  // The work of the unit job, one piece a call: the bring-up, the errors
  // (kErrorStep) and the channels' initialisations (1..3). StepDue tells
  // whether a step has work. Advance returns kWait when the job waits (for
  // a reply, a frame or the slot, and is armed for it), kDone when the
  // piece of work ended (work.failed: a command went unanswered), kMore
  // when it can go on at once.
  enum class Next { kWait, kDone, kMore };
  bool StepDue(unsigned step) const;
  Next Advance();
  // Sends the job's command; the work goes on at stage once it has left
  // (or could not), while a device read in flight keeps the stage as it is.
  Next SendJobCommand(const CAN_MESSAGE& m, unsigned stage);
  Next BringUp();
  Next HandleErrors();
  Next InitChannel();
  void StartWork(int kind, unsigned channel);

  const unsigned port;
  char portName[12];
  char managerName[16];
  CAN_CONTROLLER& controller;
  LED* const led1;
  LED* const led2;
  std::atomic<bool> stop{false};
  Semaphore stopSem{0, 1};
  std::atomic<bool> metric{true};
  std::atomic<bool> connected{false};
  bool firstAttempt = true;          // unit job only
  bool wasUp = false;                // unit job only
  bool quietErrors = false;          // unit job only: errors found at bring-up
  unsigned nextStep = 0;             // unit job only: the step a run starts with
  // The unit job's piece of work in progress (unit job only).
  struct Work {
    enum Kind : int { kNone, kBringUp, kErrors, kChannel };
    int kind = kNone;
    unsigned stage = 0;
    unsigned channel = 0;           // kChannel: 1..3
    bool failed = false;            // a command went unanswered
    bool anyRegister = false, anyBit = false;
    uint8_t area[kolv::kErrorAreaSize] = {};   // kErrors: what is acknowledged
    uint32_t change = 0;            // kChannel: the set value's change number
    // kChannel: when its set value's frame may count, and by when; a
    // command: by when its reply must have come.
    uint32_t notBefore = 0, until = 0;
    bool waiting = false;           // a command is in flight
    uint32_t seq = 0;               // its number
    int outcome = 0;                // its outcome (Collect), once taken
    CAN_MESSAGE reply;              // its reply
  } work;
  std::atomic<bool> jobWantsSlot{false};
  bool nodeOnline = false;           // supervision only
  std::atomic<int> comm{0};
  std::atomic<int> errorSkip{5};
  bool readFailSaid = false;         // receive task only
  std::atomic<int16_t> refRaw{0}, supplyRaw{0};
  std::atomic<int16_t> sensors[3] = {}, diffSensors[3] = {};
  mutable Mutex errMx;               // the error area (leaf)
  uint8_t errorArea[kolv::kErrorAreaSize] = {};
  // The command in flight (under cmdMx, a leaf).
  struct InFlight {
    bool busy = false;
    bool forJob = false;
    bool got = false;
    uint32_t seq = 0;
    uint32_t deadline = 0;
    CAN_MESSAGE request;
    CAN_MESSAGE reply;
  };
  mutable Mutex cmdMx;
  InFlight cmd;
  uint32_t cmdSeq = 0;               // under cmdMx
  mutable Semaphore replySem{0, 1};  // a reader's reply came
  mutable Mutex reqMx;               // one device read at a time
  std::atomic<KolvIp*> ips[kolv::kChannels] = {};
  std::atomic<double> minValBar{5.0};
  std::atomic<bool> supplyLow{false};
  int supplySlot = -1;
  std::atomic<uint16_t> versionMajor{0}, versionMinor{0};
  std::atomic<uint32_t> nextWatchdog{0};
  KolvTrigger trigger;
  std::unique_ptr<LinkTask> task;
};

class KolvIp : public ZelTrigDevice {
 public:
  enum : int { kSigSent = 6, kSigPilot = 8, kSigErrState = 9 };
  enum : int { kParZeroOutput = 6, kParDeadEnd = 7, kParIntMode = 8, kParSilent = 9 };

  KolvIp(const dstr& name, Kolv& unit, unsigned channel);
  ~KolvIp() override;
  void OnRegistered() override;
  void OnRetire() override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  int SignalUnit(int sig) const override;
  int ParamUnit(int par) const override;
  bool DefParam(int par, double* def, double* min, double* max) const override;
  bool Write(int sig, double value, uint32_t time) override;
  ZelDevice* GetConnection(int conn, const char** name, int* peerConn) override;
  void Notify(bool set, int bit) override;
  void TrigNow(double value) override;

  unsigned Channel() const { return channel; }   // 1..3
  bool NeedsInit() const { return needsInit.load(std::memory_order_acquire); }
  void FlagInit() { needsInit.store(true, std::memory_order_release); }
  // After a successful initialisation: the flag and "InitError" cleared.
  void InitDone();
  bool DeadEnd() const { return deadEnd.load(std::memory_order_acquire); }
  unsigned IntMode() const { return intMode.load(std::memory_order_acquire); }
  bool Silent() const { return silent.load(std::memory_order_acquire); }
  // "MaxVal" from bar to psi or back (a change of "US-Units").
  void ConvertUnits(bool toMetric);

 private:
  Kolv& unit;
  const unsigned channel;
  std::atomic<bool> needsInit{true};
  std::atomic<bool> deadEnd{false};
  std::atomic<uint32_t> intMode{0};
  std::atomic<bool> silent{false};
  std::atomic<double> zeroOutput{0.0};
  std::atomic<double> sent{0.0};
  int initSlot = -1;
};

class KolvPs : public ZelInputDevice {
 public:
  // diff: a differential sensor (frame 114); index 0..2.
  KolvPs(const dstr& name, Kolv& unit, bool diff, unsigned index);
  ~KolvPs() override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  int SignalUnit(int sig) const override;
  int ParamUnit(int par) const override;
  uint32_t Status() const override;
  ZelDevice* GetConnection(int conn, const char** name, int* peerConn) override;
  void MonitorState() override;

 private:
  Kolv& unit;
  const bool diff;
  const unsigned index;
};
