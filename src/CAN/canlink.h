// CAN links: one CAN controller as the protocol stacks see it, with the
// table that maps each standard identifier 0 .. 2031 to the one consumer
// that receives it, the network-status LED pair and the receive task
// "Link Consumer", which reads every frame and hands it to its consumer.
//
// Every receiving object of a stack (connections, UCMM, the DeviceNet
// object, the QAL link) is a LINK_CONSUMER.
//
// Receive task (priority 35), for each message the controller reads:
// - a length above 8 is logged and cut to 8;
// - an identifier 0 .. 2031, or an own echo (0x60000 + id), goes unchanged to
//   the consumer of (id & 0x7FF), if any; frames without one are dropped;
//   a frame 0 .. 2031 goes first to the controller's expedited server of
//   its id (CAN_CONTROLLER::DeliverExpedited);
// - bus off (0x50000): the controller's bus_off, network state 4 (red LED
//   on), logged;
// - an error (0x40000): logged with the controller's ErrorMessage;
// - anything else is logged as unrecognized.
//
// Threads and ownership:
// - The owner holds the LINK_FLAGS, the controller and the LEDs; all outlive
//   the link. The controller serves this link alone: stopping the link
//   closes it.
// - One receive task calls every consume_data of the link's consumers, in
//   the order the frames arrive. A consumer that needs another thread posts
//   the frame on; consume_data must not block for long.
// - set_connection_id, reset_connection_id and release_connection_ids may
//   be called from any thread, also from a consume_data on the receive task.
//   Once one of them has taken an id from a consumer (or a consumer lost all
//   of its ids to another) and has returned, that consumer is never handed a
//   frame again through those ids: a call made outside the receive task waits
//   for a frame being handed to that consumer at that moment. A consumer
//   may therefore be destroyed once it has released its ids. The caller of
//   such a call must not hold a lock that the consumer's consume_data takes.
// - Consumers are destroyed before their link; the link is destroyed after
//   the owner set the shutdown flag.
// - A derived consumer calls release_connection_ids() first thing in its own
//   destructor (the base destructor does it too, but by then the derived
//   part is gone while a frame may still be handed to it).
// - The network state may be set from any thread; the LED pair follows.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "CAN/can.h"
#include "OS/locks.h"
#include "OS/task.h"
#include "lib/util/sup/led.h"

// Options of a link, fixed by its owner before the link is built.
struct LINK_FLAGS {
  std::atomic<uint8_t> shutdown{0};   // 1 ends the receive task after its current read
  int32_t read_timeout = -1;          // ms passed to the controller's Read; -1 no limit
  uint32_t stack_size = 3000;         // stack of the receive task
};

// Network-status LED states.
enum LINK_NETWORK_STATE : int32_t {
  NETWORK_NOT_ON_LINE = 0,        // both off
  NETWORK_ON_LINE = 1,            // green flashing 500 ms on, 500 ms off
  NETWORK_CONNECTED = 2,          // green on
  NETWORK_TIMED_OUT = 3,          // red flashing 500 ms on, 500 ms off
  NETWORK_CRITICAL = 4,           // red on (bus off, duplicate MAC id; any other value too)
};

class LINK_BASE;
class LINK_CONSUMER_TASK;

class LINK_CONSUMER : public CAN_MESSAGE_SERVER {
 public:
  explicit LINK_CONSUMER(LINK_BASE& link);
  ~LINK_CONSUMER() override;   // release_connection_ids
  LINK_CONSUMER(const LINK_CONSUMER&) = delete;
  LINK_CONSUMER& operator=(const LINK_CONSUMER&) = delete;

  // Makes this consumer the receiver of id (0 .. 2031). When a consumer (this
  // one included) holds the id, that consumer first releases all of its ids.
  void set_connection_id(uint32_t connection_id);
  // Makes this consumer the receiver of id (0 .. 2031) unless another
  // consumer holds it: then false, and nothing changed. Ids this consumer
  // holds stay held (the id itself included).
  bool claim_connection_id(uint32_t connection_id);
  // Gives the id up; the consumer must hold it.
  void reset_connection_id(uint32_t connection_id);
  // Gives up every id that this consumer holds.
  void release_connection_ids();

  int Ids() const { return ids.load(std::memory_order_relaxed); }
  LINK_BASE& Link() const { return base; }

 private:
  friend class LINK_BASE;
  // Under the link's users mutex: clears this consumer's entries.
  void ReleaseLocked();

  LINK_BASE& base;
  std::atomic<int> ids{0};   // changed under the link's users mutex
};

class LINK_BASE final {
 public:
  // Starts the receive task. red and green: the network-status pair (first
  // red, then green); LED::NoLed() where there is none.
  LINK_BASE(CAN_CONTROLLER& controller, LED& red, LED& green, LINK_FLAGS& flags);
  // The shutdown flag must be set; closes the controller, ends the task.
  ~LINK_BASE();
  LINK_BASE(const LINK_BASE&) = delete;
  LINK_BASE& operator=(const LINK_BASE&) = delete;

  // The consumer of an id; null for ids above 2031 and unowned ids.
  LINK_CONSUMER* get_user(uint32_t id) const;

  // Shows the network state on the LED pair.
  void update_network_leds();
  // Stores the network state and shows it.
  void set_network_state(int32_t state);
  int32_t NetworkState() const { return networkState.load(); }
  // Red off and green on for 250 ms, green off and red on for 250 ms, then
  // both off. Sleeps: not for the receive task.
  void led_check();

  CAN_CONTROLLER& Controller() const { return controller; }
  const LINK_FLAGS& Flags() const { return flags; }

  // Frames handed to consumers so far.
  uint64_t Dispatched() const { return dispatched.load(std::memory_order_relaxed); }

 private:
  friend class LINK_CONSUMER;
  friend class LINK_CONSUMER_TASK;

  // The receive task's handling of one message.
  void Handle(CAN_MESSAGE& message);
  // Hands a frame to the consumer of its id, unless that consumer is removed
  // meanwhile.
  void Dispatch(uint32_t index, const CAN_MESSAGE& message);
  // Returns once no frame is being handed to c (at once on the receive task).
  void WaitNotDispatching(LINK_CONSUMER* c);
  bool OnReceiveTask() const;

  CAN_CONTROLLER& controller;
  LINK_FLAGS& flags;
  std::atomic<int32_t> networkState{NETWORK_NOT_ON_LINE};
  LED& red;
  LED& green;
  Mutex ledMx;                                  // one LED update at a time
  std::atomic<LINK_CONSUMER*> users[CAN_ID_COUNT];   // changed under usersMx
  Mutex usersMx;
  std::atomic<LINK_CONSUMER*> inFlight{nullptr};     // the consumer being handed a frame
  std::atomic<uint64_t> dispatched{0};
  std::unique_ptr<LINK_CONSUMER_TASK> task;    // last: started once the rest is built
};

// The receive task of a link.
class LINK_CONSUMER_TASK final : public Task {
 public:
  explicit LINK_CONSUMER_TASK(LINK_BASE& link);
  ~LINK_CONSUMER_TASK() override;
  void Main() override;

 private:
  LINK_BASE& link;
};
