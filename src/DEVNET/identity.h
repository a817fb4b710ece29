// The Identity object (class 1): tells the network who the node is, keeps
// the node's status word and device state, shows the state on the
// module-status LED pair (first red, then green) and carries out the Reset
// service.
//
// The Identity object reaches the rest of its stack only through
// IdentityStack, which the stack itself (Devnet) implements: the node
// parameters, the controller's receive ids and send mode, closing the
// connections down, the duplicate MAC id check and the network LEDs.
//
// Threads and locks: the fault and state setters run on their callers'
// tasks, services on the connection tasks, the reset and the self test on
// the low alarm-job thread; all meet on the object's own mutex, which is
// also held while the LEDs are set (an LED never calls back). The reset job
// runs the reset chain and the stack's close-down without that mutex.
#pragma once

#include <cstdint>

#include "DEVNET/asc.h"
#include "DEVNET/dnparam.h"
#include "OS/alarm.h"
#include "OS/locks.h"
#include "lib/util/sup/led.h"

// What the Identity object needs of its stack.
class IdentityStack {
 public:
  virtual uint16_t NetworkNumber() = 0;
  virtual DNParameter& Parameters() = 0;
  // True while the DeviceNet object has a master (status bit "owned").
  virtual bool Owned() = 0;
  // The controller drops all its receive ids (the node stops listening).
  virtual void DropReceiveIds() = 0;
  // The produced id of a connection instance, 0 when there is none.
  virtual uint16_t ProducedIdOf(uint16_t connectionInstance) = 0;
  // The controller sends only on this id (0: nothing restricted).
  virtual void SendMode(uint16_t producedId) = 0;
  // All connections deleted, unconnected messages off.
  virtual void CloseDown() = 0;
  // The duplicate MAC id check starts again.
  virtual void RestartDuplicateMacCheck() = 0;
  // The network LED pair runs its check.
  virtual void NetworkLedCheck() = 0;

 protected:
  ~IdentityStack() = default;
};

// The class object of the Identity objects of a network.
class IDENTITY_C : public ASC {
 public:
  explicit IDENTITY_C(uint16_t network);
  // The next free instance number (1 first).
  uint16_t NextInstance() { return ++count; }
  DeviceNetResult GetAttributeSingle(uint8_t attribute, uint8_t* buffer, uint16_t* length) override;

 private:
  uint16_t count = 0;
};

class IDENTITY_O : public ASC, public AlarmJob {
 public:
  // Status word bits.
  enum StatusBits : uint16_t {
    kOwned = 0x0001,
    kConfigured = 0x0004,
    kMinorRecoverable = 0x0100,
    kMinorUnrecoverable = 0x0200,
    kMajorRecoverable = 0x0400,
    kMajorUnrecoverable = 0x0800,
  };
  enum DeviceState : uint8_t {
    kNonexistent = 0,
    kSelfTesting = 1,
    kStandby = 2,
    kOperational = 3,
    kMajorRecoverableFault = 4,
    kMajorUnrecoverableFault = 5,
  };
  enum LedState : uint8_t { kLedOff = 0, kRedFlashing = 1, kRedOn = 2, kGreenFlashing = 3, kGreenOn = 4 };
  enum IDENTITY_EVENTS : uint8_t {
    kEvMajorRecoverable = 0,
    kEvMajorUnrecoverable = 1,
    kEvResetOrPowerUp = 2,
    kEvStandby = 3,
    kEvOperational = 4,
    kEvFaultCorrected = 5,
  };
  enum Action : uint8_t {
    kSelfTest = 0,
    kToStandby = 1,
    kToOperational = 2,
    kToMajorRecoverable = 3,
    kToMajorUnrecoverable = 4,
    kNothing = 5,
  };
  // Attribute ids.
  enum Attribute : uint8_t {
    kVendorId = 1,
    kDeviceType = 2,
    kProductCode = 3,
    kRevision = 4,
    kStatus = 5,
    kSerialNumber = 6,
    kProductName = 7,
    kState = 8,
  };
  static constexpr int kNoReset = -2;
  // A reset runs this long after it is asked for (plus its delay), so that
  // the reply leaves first.
  static constexpr uint32_t kResetLeadMs = 6;
  // Each colour of the self test.
  static constexpr uint32_t kSelfTestStepMs = 250;
  static constexpr uint16_t kFlashMs = 500;

  // The class object is made with the first Identity object of the network;
  // the object takes the class's next instance number. State nonexistent,
  // then event 2 (standby, green LED flashing). Publish() to join the tree.
  IDENTITY_O(IdentityStack& stack, LED& red, LED& green);
  ~IDENTITY_O() override;

  bool execute(uint8_t service, uint8_t const* request, uint16_t length, uint8_t* reply,
               uint16_t* replyLength, uint8_t* general, uint8_t* additional) override;
  // The attributes, one row each (all read-only).
  static std::span<DnAttr<IDENTITY_O> const> Attributes();
  DeviceNetResult GetAttributeSingle(uint8_t attribute, uint8_t* buffer, uint16_t* length) override;

  // Runs the action of the event in the current state and shows the LED
  // pattern of the resulting state.
  void HandleEvent(IDENTITY_EVENTS event);
  void SetMSLed(LedState state);

  void SetMinorRecoverableFault();
  void SetMinorUnrecoverableFault();
  void SetMajorRecoverableFault();
  void SetMajorUnrecoverableFault();
  void FaultCorrected();
  void SetConfigured();
  void SetStandBy();
  void SetOperational();

  // Resets the node (type 0 keep the parameters, 1 back to out-of-box
  // values) delay ms from now plus kResetLeadMs; the requesting connection
  // instance keeps sending. Nothing when a reset is pending already.
  void reset(int type, uint32_t delay, uint16_t connectionInstance);

  uint16_t Status() const;
  DeviceState State() const;
  bool ResetPending() const;

  // The reset and the self-test steps, on the low alarm-job thread.
  void StartJob() override;

  // The action of each event in each state.
  static Action const actionTable[6][6];

 private:
  void HandleEventLocked(IDENTITY_EVENTS event);
  void SetMSState();
  void SetMSLedLocked(LedState state);
  void RunReset(int type);

  IdentityStack& stack;
  LED& red;
  LED& green;
  mutable Mutex mx;   // the fields below
  uint16_t status = 0;
  uint32_t state = kNonexistent;
  int resetType = kNoReset;
  int selfTestStep = 0;   // 0 none; 1 green shown; 2 red shown
};
