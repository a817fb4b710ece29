// UltraDrive servo drives on DeviceNet network 1 (see udrvcodec.h for the
// I/O data).
//
// uDrive is the servo device and, as class 0x6B instance = its MAC id, the
// application object of its two I/O connections: the poll connection (each
// poll command carries the control byte, one feedback request and, under
// the acknowledge handshake, one command; the feedback comes back into
// attribute 7) and the change-of-state connection of the drive's status
// (attribute 0). Configuration and slow values go through explicit requests
// to the drive's Parameter Object (class 0x0F, attribute 1).
// UltraDriveManager ("UltraDriveMgr") makes drives by name
// ("mac20/UltraDrive", "can1/mac20/UltraDrive").
//
// Threads and locks:
// - The I/O data (Get/SetAttributeSingle) and Connect/Disconnect come on the
//   connection tasks under the connection's mutex: the drive only touches
//   its poll state under qMx (a leaf) and atomic words, and posts its jobs;
//   connections are looked up and deleted by the jobs only.
// - The regulator thread (MonitorState, CheckState) and the servo
//   operations only queue requests under qMx and post the kick job, which
//   has the poll connection produce soon (never a wait for the bus).
// - The drive's own thread "UltraDrvConn" (low priority) sets the
//   connections up and reads the slow values, every kRetryMs and at once
//   when a connection goes; it waits for the drive's replies there, so no
//   job level waits for the drive, however late or silent it is. It and
//   the parameter writes of device users share the explicit connection
//   under expMx, never taken by a connection task or the regulator thread.
// A drive lives for the process once made (the manager never retires it).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "DEVNET/asc.h"
#include "DEVNET/connection.h"
#include "DEVNET/expclient.h"
#include "Dnext/udrvcodec.h"
#include "OS/alarm.h"
#include "OS/locks.h"
#include "OS/semaphore.h"
#include "OS/task.h"
#include "Zel4/Dev/zelfxdevmanager.h"
#include "Zel4/Dev/zelservo.h"
#include "Zel4/Qal/qalvnode.h"
#include "Zel4/Sup/supervision.h"

class uDrive : public ZelServo, public ASC, public ZelAlarm, public VirtualQalConnection {
 public:
  static constexpr uint32_t kRetryMs = 2000;

  // Identifies the drive (Identity vendor 1, device type 115) through an
  // explicit connection and makes the device; null when a class 0x6B object
  // of the MAC id exists, the drive does not answer or is another device
  // (its allocation is released then).
  static uDrive* CreateSafe(const char* name, uint16_t port, uint8_t mac, ZelFxDevManager::TimeoutHandlerFn handler);
  static uDrive* Find(uint16_t port, uint8_t mac);

  ~uDrive() override;

  // Both publications: the device's, then the DeviceNet object's.
  void Publish();
  void Retire();

  // ---- ZelServo
  void SetDirection(bool clockwise) override;
  bool GetDirection() const override { return direction.load() > 0; }
  void SetMotorOn(bool on) override;
  bool GetMotorOn() const override;
  void SetVelocity(double rpm) override;
  double GetVelocity() const override { return velocity.load(); }
  // The drive takes no position set point over this interface.
  void SetPosition(double) override {}
  double GetPosition() const override;
  void SetTorque(trq_set which, double nm) override;
  double GetTorque(trq_get which) const override;
  bool SetServoType(ZelServoType type) override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  const char* SignalName(int sig) const override;
  bool Write(int sig, double value, uint32_t time) override;
  void MonitorState() override;

  // ---- the drive's state check (each regulator cycle)
  void CheckState(int32_t elapsed) override;

  // ---- requests: queued, the poll connection kicked; false when dropped.
  bool RequestFeedback(uint8_t code);
  bool SendCommandVal(uint8_t code, int32_t value);

  // ---- Parameter Object access (explicit connection; false / 0 when it
  // is not open or the drive refused).
  // size (may be null): the reply's size, 0 on failure.
  uint32_t ExpGetParam(uint16_t n, bool* ok = nullptr, uint8_t* size = nullptr);
  bool ExpSetParam(uint16_t n, uint32_t value, uint8_t size);

  // ---- CIP
  int instanceReset(int) override { return 0; }
  DeviceNetResult SetAttributeSingle(uint8_t attribute, uint8_t const* data, uint16_t length) override;
  DeviceNetResult GetAttributeSingle(uint8_t attribute, uint8_t* buffer, uint16_t* length) override;
  void Connect(DnConnection* connection) override;
  void Disconnect(DnConnection* connection, DisconnectReason reason) override;

  // ---- VirtualQalConnection
  const char* PortType() const override { return "DeviceNet"; }
  QalName PortName() const override { return QalName("can", ASC::Network()); }
  QalName Address() const override { return QalName("mac", Mac()); }
  const char* DeviceName() const override { return deviceName; }
  const char* VendorName() const override { return vendorName; }
  Version DeviceVersion() const override;

  uint8_t Mac() const { return static_cast<uint8_t>(InstanceNo()); }
  bool Online() const { return online.load(); }
  uint64_t DriveErrors() const { return errors.load(); }
  int LastErr() const { return lastErr.load(); }

  // One pass of the connecting thread.
  void Reconnect();

 private:
  // The connecting thread: a pass of Reconnect at once, then kRetryMs after
  // the end of each pass, or sooner when woken.
  class ConnectTask : public Task {
   public:
    explicit ConnectTask(uDrive& d);
    ~ConnectTask() override { Stop(); }
    void Main() override;
    void Wake() { wake.Signal(); }
    // Ends the thread after its pass in progress.
    void Stop();

   private:
    uDrive& drive;
    Semaphore wake{0, 1};
    std::atomic<bool> stop{false};
  };
  class Kick : public AlarmJob {
   public:
    explicit Kick(uDrive& d) : AlarmJob(AlarmJobPriMed, "UltraDriveKick"), drive(d) {}
    ~Kick() override { Cancel(0); }
    void StartJob() override { drive.KickPoll(); }

   private:
    uDrive& drive;
  };

  template <class T, class... A>
  friend T* whole::Make(A&&... args);
  uDrive(const char* name, uint16_t port, uint8_t mac);
  void OnWhole() override;
  void OnRegistered() override;
  void OnRetire() override;

  static uint8_t OpenExplicit(EXP_CONNECTION_CLIENT& client, uint8_t mac, UcmmCallback const& cb);
  bool Initialize();
  void ReleaseStale();
  bool InitOnce();
  bool SetupConnections();
  void DropConnection(std::atomic<uint16_t>& no);
  void ReportLost();
  void StartConnecting();
  void StopConnecting();
  void WakeConnecting();
  void KickPoll();
  void SetControlBit(uint8_t bit, bool on);
  bool FlagSet(int bit) const { return bit > 0 && (Flags() & (1u << bit)) != 0; }

  char deviceName[48] = "UltraDrive";
  char vendorName[32] = {};
  std::atomic<uint32_t> version{0};
  std::atomic<uint16_t> pollNo{0};
  std::atomic<uint16_t> cosNo{0};
  std::atomic<bool> pollLost{false};
  std::atomic<bool> online{false};
  std::atomic<bool> faultPending{true};
  std::atomic<bool> brakeForced{false};
  bool prevMotorOn = false;  // CheckState only
  int faultBit = 0;
  int disableBit = 0;
  std::atomic<int> direction{1};
  std::atomic<double> brakeOnDly{0.0};
  std::atomic<double> brakeOffDly{0.0};
  std::atomic<double> countsPerRev{8000.0};
  std::atomic<double> gear{1.0};
  std::atomic<double> torqueScale{1.0};
  std::atomic<double> torqueLimit1{0.0};
  std::atomic<double> torqueLimit2{0.0};
  std::atomic<double> torque{0.0};
  std::atomic<double> velocity{0.0};
  std::atomic<double> velocitySet{0.0};
  std::atomic<int32_t> lastCounts{0};
  std::atomic<bool> haveCounts{false};
  std::atomic<double> driveTemp{0.0};
  std::atomic<double> motorTemp{0.0};
  std::atomic<double> busVoltage{0.0};
  std::atomic<ZelServoType> servoType{ServoVelocity};
  unsigned slowCycle = 0;  // connecting thread only
  std::atomic<uint64_t> errors{0};
  std::atomic<int> lastErr{0};
  std::atomic<uint8_t> status[udrv::kStatusSize] = {};
  mutable Mutex qMx;       // leaf: the poll state
  udrv::PollState poll;    // under qMx
  Mutex expMx;             // the explicit connection
  EXP_CONNECTION_CLIENT client;  // under expMx
  CONNECTION_C* connections = nullptr;
  Mutex connMx;            // the connecting thread's life (never across a pass)
  std::unique_ptr<ConnectTask> connecting;  // under connMx
  Kick kick{*this};
};

class UltraDriveManager : public ZelFxDevManager {
 public:
  explicit UltraDriveManager(uint16_t port);
  ZelDevice* Create(const dstr& name) override;
  uint16_t Port() const { return port; }
  // The drive of mac: the one of that name, else a new one.
  ZelDevice* Allocate(uint8_t mac);

 private:
  uint16_t const port;
};
