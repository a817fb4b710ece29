// iDrive servo drives on the drive link of a DeviceNet network (see
// idrvcodec.h for the frames).
//
// VNET is the link side of one drive: its identifiers on the link, the
// cyclic telegrams, parameter read and write and the position bookkeeping;
// it shows the drive as a node of the virtual port. iDrive is the servo
// device on top of it; iDriveManager makes drives by name ("mac5/iDrive",
// "can2/mac5/iDrive").
//
// Threads:
// - VNET::consume_data runs on the link's receive task: it only stores
//   telegram values (atomics, the position book under a leaf mutex) and
//   hands replies to the request waiting for them.
// - One request awaits its reply at a time (the request slot, slotMx: a
//   leaf held for a moment, also by the receive task). Requests that wait
//   for their reply (GetDataValue, SetDataValue with wait) come from the
//   shell, the supervisor thread and device access, one at a time under the
//   request mutex, and wait at most 20 ms for the reply (and first for a
//   request of the drive job in flight, at most its own 20 ms).
// - The drive job "VNET" (medium job level) never waits for the drive: it
//   sends one request (BeginJob) and returns; the reply, or the end of its
//   wait, arms the job again, and the next run takes the outcome
//   (CollectJob). So a late, silent or flooding drive holds no other job of
//   its level.
// - CheckState runs in the supervisor's low pass and never waits for a
//   reply.
// - The servo operations of ZelServo send without waiting for the reply;
//   the reads of position, speed and torque take stored values only, so the
//   regulator cycle never waits for the bus.
// A drive lives for the process once made (the manager never retires it);
// the destructor is for tests and stops the job and supervision first.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "CAN/canlink.h"
#include "CAN/canmsgbuf.h"
#include "DEVNET/devnet.h"
#include "Dnext/idrvcodec.h"
#include "OS/alarm.h"
#include "OS/locks.h"
#include "OS/semaphore.h"
#include "Zel4/Dev/zelfxdevmanager.h"
#include "Zel4/Dev/zelservo.h"
#include "Zel4/Dev/zelvnode.h"
#include "Zel4/Sup/supervision.h"

class iDrive;

class VNET : public LINK_CONSUMER, public ZelVirtualNode {
 public:
  // How long a parameter request waits for its reply.
  static constexpr int32_t kReplyWaitMs = 20;
  // The period of the drive's cyclic telegrams.
  static constexpr uint32_t kMonitorPeriodMs = 16;
  static constexpr uint32_t kNoStatus = 0xFFFF;

  VNET(LINK_BASE& link, uint16_t network, uint8_t mac);
  ~VNET() override;

  // Takes base + 2 .. base + 5 when base + 0 .. base + 5 are all free;
  // false (nothing taken) otherwise.
  bool ClaimIds();
  // Takes base + 1, where the telegrams come.
  bool ClaimTelegrams();

  // Sends through the drive's paced buffer once there is one, else straight
  // to the controller.
  bool Send(CAN_MESSAGE const& m);
  void SetBuffer(CanMsgBuf* buffer) { msgBuf.store(buffer, std::memory_order_release); }

  // Reads a parameter; the reply's size (1, 2 or 4), 0 when none came.
  uint8_t GetDataValue(uint8_t param, uint32_t* value);
  // Writes a parameter of size bytes; with wait, true only once the drive
  // replied.
  bool SetDataValue(bool wait, uint8_t param, uint32_t value, uint8_t size);
  // Asks for a parameter without waiting (the status word is stored when
  // it comes).
  bool Request(uint8_t param);

  // The drive job's requests. BeginJob sends a read of param (read) or a
  // write of value in size bytes and returns at once: kSent (its number in
  // *seq; its reply arms the job set by SetReplyJob), kBusy (another
  // request awaits its reply or the slot: try again shortly) or kFailed
  // (not sent). CollectJob takes the outcome of request seq: 1 answered
  // (*value, *size; kept for the job though a waiting request took the slot
  // after the reply), -1 unanswered (its wait ran out, or the slot went to
  // another request after it), 0 still waiting (until JobDeadline).
  enum class Sent { kSent, kBusy, kFailed };
  Sent BeginJob(bool read, uint8_t param, uint32_t value, uint8_t size, uint32_t* seq);
  int CollectJob(uint32_t seq, uint32_t* value, uint8_t* size);
  uint32_t JobDeadline() const;
  void SetReplyJob(AlarmJob* job) { replyJob.store(job, std::memory_order_release); }

  void consume_data(CAN_MESSAGE const& m) override;

  uint8_t Mac() const { return mac; }
  uint16_t Network() const { return network; }
  uint32_t Telegrams() const { return telegrams.load(std::memory_order_acquire); }
  uint32_t OtherFrames() const { return others.load(std::memory_order_acquire); }
  uint32_t PositionUpdates() const { return positions.load(std::memory_order_acquire); }
  uint32_t StatusWord() const { return status.load(std::memory_order_acquire); }
  void ClearStatusWord() { status.store(kNoStatus, std::memory_order_release); }

  double Speed() const { return speed.load(std::memory_order_acquire); }
  int16_t TorqueRaw() const { return torque.load(std::memory_order_acquire); }
  // Revolutions now, from the last count and the speed.
  double FinePosition() const;
  bool HasPosition() const;
  void SetDirectionFlag(bool on) { direction.store(on, std::memory_order_release); }
  void SetFirmware(uint32_t v) { firmware.store(v, std::memory_order_release); }
  uint32_t Firmware() const { return firmware.load(std::memory_order_acquire); }
  // Sets the type text from the drive's type number (before the node is
  // shown).
  void SetTypeNumber(uint32_t type);

  // ZelVirtualNode
  const char* PortType() const override { return "DeviceNet"; }
  const char* PortName() const override { return portName; }
  const char* AddressPrefix() const override { return "mac"; }
  int AddressNumber() const override { return mac; }
  const char* DeviceName() const override { return typeText; }
  const char* VendorName() const override { return vendor; }
  Version DeviceVersion() const override;
  void ShowNode() { Show(); }
  void NodeOnline(bool on) { SetOnline(on); }

 private:
  uint16_t const network;
  uint8_t const mac;
  char portName[12];
  char typeText[32];
  char vendor[64];
  std::atomic<CanMsgBuf*> msgBuf{nullptr};
  // Takes the slot for a waiting request of param (waits while the job's
  // request is in flight, at most its wait); its number.
  uint32_t TakeSlot(uint8_t param);
  // Waits for the reply of request seq when it was sent (until the end of
  // its wait) and frees the slot; the reply's size, 0 when none came.
  uint8_t EndWait(uint32_t seq, uint32_t* value, bool sent);

  Mutex requestMx;
  Semaphore replySem{0, 1};
  std::atomic<AlarmJob*> replyJob{nullptr};
  std::atomic<bool> othersWait{false};   // a waiting request wants the slot
  mutable Mutex slotMx;                  // leaf: the slot below only
  int32_t awaited = -1;                  // the parameter the slot awaits, -1 none
  bool slotJob = false;                  // the slot is the drive job's
  uint32_t slotSeq = 0;                  // the number of the slot's last request
  uint32_t slotDeadline = 0;             // when its wait ends
  uint32_t answeredSeq = 0;              // the last waiting request answered
  uint32_t replyValue = 0;               // and its reply
  uint8_t replySize = 0;
  uint32_t jobAnsweredSeq = 0;           // the last job request answered
  uint32_t jobValue = 0;                 // and its reply, until collected
  uint8_t jobSize = 0;
  std::atomic<uint32_t> telegrams{0};
  std::atomic<uint32_t> others{0};
  std::atomic<uint32_t> positions{0};
  std::atomic<uint32_t> status{kNoStatus};
  std::atomic<double> speed{0.0};
  std::atomic<int16_t> torque{0};
  std::atomic<bool> direction{true};
  std::atomic<uint32_t> firmware{0};
  mutable Mutex posMx;          // leaf: the book only
  idrv::PositionBook book;      // under posMx
};

class iDrive : public ZelServo, public ZelAlarm {
 public:
  // Supervision period.
  static constexpr int32_t kCheckPeriodMs = 200;
  static constexpr uint32_t kRetryMs = 2000;
  static constexpr uint32_t kFaultPollMs = 100;

  // The drive of a network and MAC id: waits for the network's UCMM, makes
  // the link side, waits for the drive's status word in rounds of 200 ms
  // (asking handler, when given, whether to go on). Null when it gave up.
  static iDrive* CreateSafe(const char* name, uint16_t network, uint8_t mac,
                            ZelFxDevManager::TimeoutHandlerFn handler);

  ~iDrive() override;

  // ---- ZelServo
  void SetDirection(bool clockwise) override;
  bool GetDirection() const override { return clockwise.load(std::memory_order_acquire); }
  void SetMotorOn(bool on) override { SetCtrlBit(0, on, false); }
  bool GetMotorOn() const override { return (ctrlWord.load(std::memory_order_acquire) & 1u) != 0; }
  void SetVelocity(double rpm) override;
  double GetVelocity() const override { return vnet->Speed(); }
  void SetPosition(double rev) override;
  double GetPosition() const override { return vnet->FinePosition(); }
  void SetTorque(trq_set which, double nm) override;
  double GetTorque(trq_get which) const override;
  bool SetServoType(ZelServoType type) override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }

  // ---- supervision and the drive job
  void CheckState(int32_t elapsed) override;
  // The drive job: the start-up of the drive (until the first step that
  // fails), then a fault's alarm text and reset, then an overheat's end;
  // never waits for the drive.
  void StartAlarmJob();

  // Sets or clears a control-word bit and writes the word; with pulse the
  // kept word goes back to the bit's previous sense without a write.
  bool SetCtrlBit(int bit, bool on, bool pulse);
  // A bit of the drive's status word (false while none came).
  bool GetCtrlBit(int bit) const;

  VNET& Link() const { return *vnet; }
  bool Ready() const { return (Flags() & 1u) == 0; }
  double OverheatLimit() const { return overheatLim.load(std::memory_order_acquire); }

 private:
  class DriveJob : public AlarmJob {
   public:
    explicit DriveJob(iDrive& d) : AlarmJob(AlarmJobPriMed, "VNET"), drive(d) {}
    ~DriveJob() override { Cancel(0); }
    void StartJob() override { drive.StartAlarmJob(); }

   private:
    iDrive& drive;
  };

  template <class T, class... A>
  friend T* whole::Make(A&&... args);
  iDrive(const char* name, std::unique_ptr<VNET> vnet);
  void OnWhole() override;
  void OnRegistered() override;
  void OnRetire() override;
  void ArmJob(uint32_t delayMs, bool keep);
  bool WriteParam(uint8_t param, uint32_t value, uint8_t size) { return vnet->SetDataValue(true, param, value, size); }
  // The job's request of its current step: 1 answered (work.value,
  // work.size), -1 not (unanswered, or not sent), 0 the job waits for the
  // reply, the end of its wait or the slot (and is armed for it). The
  // request is sent on the first call; later calls take its outcome.
  int Exchange(bool read, uint8_t param, uint32_t value = 0, uint8_t size = 0);
  // The next piece of the start-up of the drive: 1 done, -1 failed at a
  // step, 0 waiting.
  int InitStep();
  bool ReadCached(uint8_t param, std::atomic<double>& cache, double div, double* value) const;

  std::unique_ptr<VNET> vnet;
  std::unique_ptr<CanMsgBuf> buffer;
  DriveJob job{*this};
  std::atomic<uint16_t> ctrlWord{0};
  std::atomic<bool> clockwise{true};
  std::atomic<uint8_t> servoByte{2};
  std::atomic<double> torqueScale{1.0};
  std::atomic<double> torqueMax1{0.0};
  std::atomic<double> torqueMax2{0.0};
  std::atomic<double> torqueLimit{0.0};
  std::atomic<double> powerOffDly{0.0};
  std::atomic<double> brakeOffDly{0.0};
  std::atomic<double> overheatLim{80.0};
  std::atomic<double> dspVersion{0.0};
  // Last values read of signals 10 to 12 (the regulator thread gets these).
  mutable std::atomic<double> forceBrake{0.0};
  mutable std::atomic<double> driveTemp{0.0};
  mutable std::atomic<double> driveVolt{0.0};
  // Supervision (supervisor thread) and job state.
  uint32_t lastTelegrams = 0;       // CheckState only
  int32_t overTorqueChecks = 0;     // CheckState only
  std::atomic<bool> alarmMarked{false};
  std::atomic<bool> lastUp{false};
  int faultBit = 0;
  int overTorqueBit = 0;
  int overheatBit = 0;
  // The drive job's work in progress (job thread only): the start-up (its
  // step), the alarm read of a fault, the temperature read of an overheat.
  struct Work {
    enum Phase : int { kIdle, kInit, kFault, kHeat };
    int phase = kIdle;
    unsigned step = 0;
    bool alarmRead = false;
    bool inFlight = false;
    uint32_t seq = 0;
    uint32_t value = 0;
    uint8_t size = 0;
    double scale = 1.0;
    uint32_t firmware = 0;
  } work;
};

class iDriveManager : public ZelFxDevManager {
 public:
  explicit iDriveManager(uint16_t network);
  ZelDevice* Create(const dstr& name) override;
  uint16_t Network() const { return network; }

 private:
  uint16_t const network;
};

// The drive of a network and MAC id; null when none was made.
iDrive* FindIDrive(uint16_t network, uint8_t mac);
