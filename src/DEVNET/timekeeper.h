// The time keeper of a DeviceNet network (class 0x68, instance 1): all
// nodes of the cabinet keep one wall clock.
//
// The clock master produces its real-time clock once a second in one CAN
// frame of group 1 message 0 under its own MAC id; every other node (a slave)
// consumes that frame through an I/O connection whose consumed path is
// attribute 2 of its own time keeper and synchronises its real-time clock to
// it, corrected by the time between reception and processing.
//
// Clock frame (8 bytes): the seconds, then the nanoseconds of
// RealTimeClock::TsNow at sending, each 32 bits little-endian.
//
// Attributes (Set_Attribute_Single only; a Get of any attribute answers
// 0x14):
//   1  clock master MAC id, 1 byte: SetMacId.
//   2  date and time, exactly the 8 bytes of the clock frame:
//      SetDateAndTime.
//
// States: unconfigured (no connection), master (producing connection and
// the trigger job "Timekeeper"), slave (consuming connection, the CAN
// controller's expedited receiver, the one-second supervision timer).
//
// Threads and locks:
// - consume_data runs on the CAN link's receive task (under the
//   controller's lock, see can.h) and only stamps the reception time under
//   rxMx, a leaf mutex that is never held across another call;
// - attribute 2 arrives from the consuming connection (receive task), the
//   attributes also from explicit requests (connection tasks);
// - the trigger job runs on the job thread of level 1 and raises itself to
//   priority 50 while it samples the clock and writes the frame;
// - the supervision timer (Trig) runs on the timer thread;
// - the connection is looked at and replaced under the Connection class's
//   Guard, which keeps it from being deleted meanwhile; the stack tells the
//   object of its deletion (Disconnect) under the same Guard.
// RemoteSetup blocks its caller on the network (open and one request); it
// holds no lock of the tree or the Connection class while it waits.
//
// Lifetime: made and published once per network by the start-up (Create);
// kept for the process. A test that destroys one does so before its stack.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>

#include "CAN/can.h"
#include "DEVNET/asc.h"
#include "OS/alarm.h"
#include "OS/locks.h"

class CONNECTION_C;
class CONNECTION_O;
class EXP_CONNECTION_CLIENT;
class TIME_KEEPER_O;

// The master's timed job: distributes the clock and re-arms itself 1000 ms
// after each run.
class TimeKeeperTrigger final : public AlarmJob {
 public:
  explicit TimeKeeperTrigger(TIME_KEEPER_O& keeper);
  ~TimeKeeperTrigger() override;
  void StartJob() override;

 private:
  TIME_KEEPER_O& keeper;
};

class TIME_KEEPER_O final : public ASC, public CAN_MESSAGE_SERVER, public Alarm {
 public:
  static constexpr uint16_t kClass = 0x68;
  static constexpr uint16_t kInstance = 1;
  static constexpr uint8_t kAttrMaster = 1;
  static constexpr uint8_t kAttrDateAndTime = 2;
  static constexpr uint16_t kFrameSize = 8;
  static constexpr uint32_t kPeriodMs = 1000;
  // The priority of the trigger job while it samples and sends.
  static constexpr int kSendPriority = 50;
  // Supervision: seconds without a clock frame above which the real-time
  // clock counts as not synchronised; the count starts there.
  static constexpr int32_t kMissLimit = 4;
  // RemoteSetup's explicit connection.
  static constexpr uint16_t kRemoteRateMs = 2500;

  // Instance 1 of class 0x68 on the network (not yet in the tree).
  explicit TIME_KEEPER_O(uint16_t network);
  ~TIME_KEEPER_O() override;

  // Makes and publishes the time keeper of a network: the stack's
  // creator hook. False when the network has one already or no node.
  static bool Create(uint16_t network);
  // The time keeper of a network, null when none.
  static TIME_KEEPER_O* Find(uint16_t network);

  // Makes the node with MAC id mac the clock master: the own MAC id makes
  // this node the master, another one makes it that master's slave. 0, or
  // 0x20 (mac above 63), 0x10 (no Connection class), 0x02 (the master's id
  // or the slave's connection could not be had), 0x0B (already the slave
  // of that master), 0x0F (the slave of another master), 0x1F (a
  // connection that is no clock connection, or the expedited receiver of
  // the controller is taken).
  DeviceNetResult SetMacId(uint8_t mac);
  // Makes node mac consume this node's clock: Set attribute 1 of its time
  // keeper to the own MAC id over client (null: a temporary client of this
  // network). True when the remote node took it.
  bool RemoteSetup(uint8_t mac, EXP_CONNECTION_CLIENT* client);
  // Synchronises the real-time clock to a received clock frame (8 bytes).
  void SetDateAndTime(uint8_t const* data);
  // The master's step, once a second: the first step makes the producing
  // connection, every later one sends the clock frame.
  void DistributeClock();
  // True when the node is the master (its connection only produces).
  bool MasterMode() const;
  // The seconds counted without a clock frame.
  int32_t Misses() const { return misses.load(); }

  // The clock frame's bytes of a time, and the time of the bytes.
  static void EncodeClock(timespec const& t, uint8_t out[kFrameSize]);
  static timespec DecodeClock(uint8_t const in[kFrameSize]);

  // ASC
  static std::span<DnAttr<TIME_KEEPER_O> const> Attributes();
  int instanceReset(int type) override;
  DeviceNetResult SetAttributeSingle(uint8_t attribute, uint8_t const* data, uint16_t length) override;
  DeviceNetResult GetAttributeSingle(uint8_t attribute, uint8_t* buffer, uint16_t* length) override;
  void Disconnect(DnConnection* connection, DisconnectReason reason) override;
  // CAN_MESSAGE_SERVER: a clock frame has just been read.
  void consume_data(CAN_MESSAGE const& message) override;
  // Alarm: the slave's supervision, once a second.
  void Trig() override;

 private:
  // The expedited receiver of id with the controller (registered already
  // counts as done).
  bool Expedite(uint16_t id);

  CONNECTION_C* const cls;   // null: the time keeper cannot work
  std::atomic<uint16_t> producedId;
  std::atomic<CONNECTION_O*> connection{nullptr};
  std::atomic<uint16_t> expeditedId{0xFFFF};   // the id registered with the controller
  std::atomic<int32_t> misses{kMissLimit};
  std::atomic<bool> stopping{false};   // the destructor runs: Trig re-arms no more
  // The reception time of the last clock frame (clock_ns), under rxMx.
  Mutex rxMx;
  int64_t rxNs = 0;
  bool rxValid = false;
  std::unique_ptr<TimeKeeperTrigger> trigger;   // the master's, made once
};
