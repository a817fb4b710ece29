// The DeviceNet object (class 3, instance 1) of a stack: decides when the
// node is on line. Its task "DeviceNet Task" runs the duplicate MAC id check
// at start and after each restart, answers other nodes' checks while on
// line, and brings the Connection class on and off line. It keeps the
// bus-off settings, allocates and releases the predefined master/slave
// connection set (services 0x4B and 0x4C) on the application objects that
// the node registered for polled and change-of-state I/O, and finds the
// other nodes with duplicate-MAC requests (Who). It holds the check ids of
// the other nodes too and hands their checks to the UCMM, which so learns
// when another node comes on line anew (its connections then are gone).
//
// Check message: id 0x407 + 8 x MAC, 7 bytes: the physical port number
// (controller number + 1; bit 7 set in a response), the vendor id (2 bytes)
// and the serial number (4 bytes), little-endian.
//
// Threads: the check runs on the DeviceNet task; the events of the receive
// task (echo, requests, responses) run there directly. Services run on the
// connection tasks. Who is serialised by its own mutex and blocks its
// caller for up to about 100 ms.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "CAN/canlink.h"
#include "DEVNET/asc.h"
#include "DEVNET/connection.h"
#include "OS/task.h"

class CONNECTION_C;
class CONNECTION_O;
class ACKHANDLER_O;

// Asked by the node search for each check frame of another MAC id; true
// counts the MAC id as found.
class DupMacCallback {
 public:
  virtual bool Include(uint8_t mac, uint8_t const* data, uint8_t length) = 0;

 protected:
  ~DupMacCallback() = default;
};

// The class object: attribute 1 the revision 2.
class DEVICE_NET_C : public ASC {
 public:
  static constexpr uint16_t kRevision = 2;
  explicit DEVICE_NET_C(uint16_t network);
  bool execute(uint8_t service, uint8_t const* request, uint16_t length, uint8_t* reply,
               uint16_t* replyLength, uint8_t* general, uint8_t* additional) override;
};

class DEVICE_NET_O : public ASC, public LINK_CONSUMER, public Task, public PredefinedSetOwner {
 public:
  enum DEVNET_STATE : uint8_t {
    kNonExistent = 0,
    kSendingRequest = 1,
    kWaitingResponse = 2,
    kCommunicationFault = 3,
    kOnLine = 4,
  };
  enum DEVNET_EVENTS : uint8_t {
    kEvStart = 0,
    kEvOwnRequestSeen = 1,
    kEvRequestReceived = 2,
    kEvTimeout = 3,
    kEvRestart = 4,
    kEvResponseOrLinkError = 5,
  };
  // Allocation choice bits.
  enum : uint8_t {
    kChoiceExplicit = 0x01,
    kChoicePolled = 0x02,
    kChoiceCos = 0x10,
    kChoiceAckSuppression = 0x40,
  };
  static constexpr int kTaskPriority = 30;
  static constexpr unsigned kTaskStack = 1000;
  static constexpr uint32_t kCheckTimeoutMs = 1000;
  // Action by event and state.
  static uint8_t const action_table[6][5];

  // Makes the class object when missing and takes instance 1. Publish()
  // joins the tree and starts the task.
  explicit DEVICE_NET_O(CONNECTION_C& cls);
  // The link's shutdown flag must be set: ends the task.
  ~DEVICE_NET_O() override;
  void Publish();

  bool execute(uint8_t service, uint8_t const* request, uint16_t length, uint8_t* reply,
               uint16_t* replyLength, uint8_t* general, uint8_t* additional) override;
  // The attributes, one row each.
  static std::span<DnAttr<DEVICE_NET_O> const> Attributes();
  DeviceNetResult GetAttributeSingle(uint8_t attribute, uint8_t* buffer, uint16_t* length) override;
  DeviceNetResult SetAttributeSingle(uint8_t attribute, uint8_t const* data, uint16_t length) override;
  int instanceReset(int type) override;

  // The application data of the predefined set.
  void set_polled_io(uint16_t consumedSize, path consumedPath, uint16_t producedSize,
                     path producedPath);
  void set_change_of_state(uint16_t producedSize, path producedPath);

  // The check starts again (the node goes off line first).
  void Restart();
  void link_error();
  bool anyone_established();
  bool paternity_test(uint16_t instance) override;
  void release_my_children(uint16_t instance) override;
  void update_allocation_information();
  // The MAC ids found (bit n = MAC n). Without a callback: the UCMM's node
  // search with both probes, answers up to 20 s old.
  uint64_t Who(uint64_t exclude, DupMacCallback* callback);

  uint8_t CheckState() const { return checkState.load(); }
  bool OnLine() const { return CheckState() == kOnLine; }
  // True while a master holds the predefined set.
  bool Owned() const;
  uint8_t MasterMac() const;
  uint8_t AllocationChoice() const;

  // Receive task.
  void consume_data(CAN_MESSAGE const& message) override;
  // The check.
  void Main() override;

 private:
  struct Impl;
  // The action of a check event in the current check state.
  void HandleCheckEvent(uint8_t event);
  bool get_connection_user(uint32_t id) const;
  // Under the class mutex: the polled or change-of-state connection is
  // established.
  bool IoEstablished() const;
  void DeleteSetConnection(uint16_t instance);
  bool MakePolled(uint16_t producedSize);
  // Services 0x4B and 0x4C; requester: the connection instance the request
  // came on.
  DeviceNetResult Allocate(uint8_t const* request, uint16_t length, uint8_t* reply, uint16_t* replyLength,
                           uint16_t requester, uint8_t* additional);
  DeviceNetResult Release(uint8_t const* request, uint16_t length, uint8_t* additional);

  CONNECTION_C& cls;
  std::atomic<uint8_t> checkState{kNonExistent};
  std::unique_ptr<Impl> impl;
};
