// The Acknowledge Handler (class 0x2B, instance 1): supervises the
// acknowledgements that a master sends for the change-of-state data of the
// predefined connection set, and asks the producing application object to
// send again when one is missing.
//
// After each production of the handled connection (AttributeSingleProduced)
// the timer "ACK_TIMER" is armed for the acknowledge time (16 ms at
// start); an acknowledge (consumed data, SetAttributeSingle) cancels it.
// When it expires and the retry count is below the retry limit (1 at
// start), the producing object gets AckTimerExpired (it produces again) and
// the count grows; at the limit the count returns to 0 and no retry follows.
//
// Threads and locks: the connection tasks (productions, acknowledges,
// services, Connect/Disconnect) and the high alarm-job thread (the timer)
// meet on the handler's own mutex. The timer body looks the producing
// object up by its path when it fires (an object gone meanwhile is not
// called) and calls it holding no lock, so that it may produce, and so arm
// the timer again, at once; the stack deletes an application object only
// after its connections are gone. Disconnect and acknowledges only disarm
// the timer; they never wait for a running body (which may be waiting for
// the connection they run on).
#pragma once

#include <cstdint>

#include "DEVNET/asc.h"
#include "OS/alarm.h"
#include "OS/locks.h"

class ACKHANDLER_O;

// The class object of the network's Acknowledge Handler.
class ACKHANDLER_C : public ASC {
 public:
  explicit ACKHANDLER_C(uint16_t network) : ASC(network, dn::kAckHandlerClass, 0) {}
  // Attribute 1: the revision 1; other services 0x08.
  DeviceNetResult GetAttributeSingle(uint8_t attribute, uint8_t* buffer, uint16_t* length) override;
};

class ACKHANDLER_O : public ASC {
 public:
  enum Attribute : uint8_t { kAckTimer = 1, kRetryLimit = 2, kCosInstance = 3 };
  static constexpr uint16_t kDefaultAckTimerMs = 16;
  static constexpr uint8_t kDefaultRetryLimit = 1;

  // The network's handler when there is one (published); else a new one for
  // the connection instance (the class object made when missing), published.
  static ACKHANDLER_O* FindOrCreate(uint16_t network, uint16_t connectionInstance);

  ACKHANDLER_O(uint16_t network, uint16_t connectionInstance);
  ~ACKHANDLER_O() override;

  // The producing application object becomes the object the path names.
  void SetProducerAppObject(path p);

  bool execute(uint8_t service, uint8_t const* request, uint16_t length, uint8_t* reply,
               uint16_t* replyLength, uint8_t* general, uint8_t* additional) override;
  // The attributes, one row each.
  static std::span<DnAttr<ACKHANDLER_O> const> Attributes();
  DeviceNetResult GetAttributeSingle(uint8_t attribute, uint8_t* buffer, uint16_t* length) override;
  // Any set is first an acknowledge: the timer is cancelled and the retry
  // count cleared. Then attributes 1 to 3 take their values.
  DeviceNetResult SetAttributeSingle(uint8_t attribute, uint8_t const* data, uint16_t length) override;
  void AttributeSingleProduced() override;
  void Connect(DnConnection* connection) override;
  void Disconnect(DnConnection* connection, DisconnectReason reason) override;

  // Timer expiry, on the high alarm-job thread.
  void Retry();

  uint16_t AckTimer() const;
  uint8_t RetryLimit() const;
  uint8_t RetryCount() const;
  uint16_t CosInstance() const;
  bool Connected() const;
  bool TimerArmed() const { return timer.Armed(); }

 private:
  class ACK_TIMER : public AlarmJob {
   public:
    explicit ACK_TIMER(ACKHANDLER_O& h) : AlarmJob(AlarmJobPriHi, "ACK_TIMER"), handler(h) {}
    ~ACK_TIMER() override { Cancel(0); }
    void StartJob() override { handler.Retry(); }

   private:
    ACKHANDLER_O& handler;
  };

  mutable Mutex mx;   // the fields below
  uint16_t ackTimer = kDefaultAckTimerMs;
  uint8_t retryLimit = kDefaultRetryLimit;
  uint16_t cosInstance;
  bool connected = false;
  uint8_t retryCount = 0;
  path producer = undef_path;
  ACK_TIMER timer{*this};
};
