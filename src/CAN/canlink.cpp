// CAN links, their consumers and the receive task.
#include "CAN/canlink.h"

#include <pthread.h>

#include <mutex>

#include "OS/clock.h"
#include "OS/cpushare.h"
#include "OS/log.h"
#include "lib/core/sys/zel_assert.h"

namespace {

constexpr char kTaskName[] = "Link Consumer";
// The receive task's share of one CPU at its priority (percent): frames that
// peers send without end are handled beyond it outside the real-time
// classes, so that they cannot hold up the lower real-time tasks.
constexpr unsigned kSharePercent = 20;
constexpr int kTaskPriority = 35;
// The on time and the off time of a flashing LED, so one flash cycle lasts one second.
constexpr uint16_t kFlashMs = 500;
constexpr unsigned kLedCheckMs = 250;

}  // namespace

// ---------------------------------------------------------------- LINK_BASE

LINK_BASE::LINK_BASE(CAN_CONTROLLER& c, LED& r, LED& g, LINK_FLAGS& f)
    : controller(c), flags(f), red(r), green(g) {
  // Every id starts without a consumer until set_connection_id or claim_connection_id stores one.
  for (auto& u : users) u.store(nullptr, std::memory_order_relaxed);
  // Made last: the task's constructor starts the thread, which at once reads the controller, the
  // flags and the users table, so these must already be built.
  task = std::make_unique<LINK_CONSUMER_TASK>(*this);
}

LINK_BASE::~LINK_BASE() {
  Assert(flags.shutdown);
  // Close before reset: with read_timeout -1 a waiting Read would otherwise never return, and the
  // task's WaitFinished would block forever; after Close the loop sees the shutdown flag and Main
  // ends.
  controller.Close();
  task.reset();
}

LINK_CONSUMER* LINK_BASE::get_user(uint32_t id) const {
  return id <= CAN_MAX_ID ? users[id].load(std::memory_order_acquire) : nullptr;
}

// ledMx keeps a state change from interleaving with the led_check sequence; the default branch
// shows NETWORK_CRITICAL and every unknown state as red on.
void LINK_BASE::update_network_leds() {
  std::lock_guard<Mutex> lk(ledMx);
  switch (networkState.load()) {
    case NETWORK_NOT_ON_LINE:
      red.set(false);
      green.set(false);
      break;
    case NETWORK_ON_LINE:
      red.set(false);
      green.pulse(kFlashMs, kFlashMs);
      break;
    case NETWORK_CONNECTED:
      red.set(false);
      green.set(true);
      break;
    case NETWORK_TIMED_OUT:
      green.set(false);
      red.pulse(kFlashMs, kFlashMs);
      break;
    default:
      green.set(false);
      red.set(true);
      break;
  }
}

void LINK_BASE::set_network_state(int32_t state) {
  networkState = state;
  update_network_leds();
}

void LINK_BASE::led_check() {
  std::lock_guard<Mutex> lk(ledMx);
  red.set(false);
  green.set(true);
  linuxHlpSleep(kLedCheckMs);
  green.set(false);
  red.set(true);
  linuxHlpSleep(kLedCheckMs);
  red.set(false);
}

bool LINK_BASE::OnReceiveTask() const {
  // False while the task is not yet assigned during construction, and on every other thread.
  return task && pthread_equal(pthread_self(), task->ThreadId());
}

void LINK_BASE::Dispatch(uint32_t index, const CAN_MESSAGE& message) {
  LINK_CONSUMER* c = users[index].load(std::memory_order_acquire);
  if (!c) return;
  // Announce the hand-over, then look again: a remover clears the entry
  // before it looks at inFlight, so one of the two sees the other.
  inFlight.store(c, std::memory_order_seq_cst);
  // A consumer whose entry was cleared between the two loads is not called, and dispatched counts
  // only real hand-overs.
  if (users[index].load(std::memory_order_seq_cst) == c) {
    c->consume_data(message);
    dispatched.fetch_add(1, std::memory_order_relaxed);
  }
  inFlight.store(nullptr, std::memory_order_seq_cst);
  // Wakes every WaitNotDispatching blocked on this consumer.
  inFlight.notify_all();
}

void LINK_BASE::WaitNotDispatching(LINK_CONSUMER* c) {
  // Waiting here for its own hand-over would never end.
  if (OnReceiveTask()) return;   // the hand-over in progress is the caller's own
  for (LINK_CONSUMER* now = inFlight.load(std::memory_order_seq_cst); now == c;
       now = inFlight.load(std::memory_order_seq_cst))
    inFlight.wait(now, std::memory_order_seq_cst);
}

void LINK_BASE::Handle(CAN_MESSAGE& message) {
  if (message.length > 8) {
    Log::Msg(Log::Error, kTaskName, "Can#%d : message.dlc = %d", controller.Number(), message.length);
    // Cut so that no consumer reads past data[7].
    message.length = 8;
  }
  const uint32_t id = message.id;
  // Example: an echo 0x60123 gives index 0x123 and goes only to that id's consumer, not to the
  // expedited server; an echo whose low bits give 2037 passes the test but is dropped by the index
  // check.
  if (id <= CAN_MAX_ID || (id & ~zelplat::kCanSffMask) == CAN_PSEUDO_ECHO) {
    uint32_t index = id & zelplat::kCanSffMask;
    if (id <= CAN_MAX_ID) controller.DeliverExpedited(message);
    if (index <= CAN_MAX_ID) Dispatch(index, message);
  } else if (id == CAN_PSEUDO_BUS_OFF) {
    controller.bus_off();
    set_network_state(NETWORK_CRITICAL);
    Log::Msg(Log::Warning, kTaskName, "Can#%d : bus off", controller.Number());
  } else if (id == CAN_PSEUDO_ERROR) {
    Log::Msg(Log::Warning, kTaskName, "Can#%d : %s (%d)", controller.Number(),
             controller.ErrorMessage(message.data[0]), message.data[1]);
  } else {
    // For example, any id from 2032 up to 0x3FFFF.
    Log::Msg(Log::Error, kTaskName, "Can#%d : unrecognized data : %u", controller.Number(), id);
  }
}

// ---------------------------------------------------------------- LINK_CONSUMER_TASK

LINK_CONSUMER_TASK::LINK_CONSUMER_TASK(LINK_BASE& l)
    : Task(kTaskName, kTaskPriority, l.flags.stack_size), link(l) {
  ReleaseStart();
}

// Blocks until Main returns, so the link stays whole while the task still reads it.
LINK_CONSUMER_TASK::~LINK_CONSUMER_TASK() { WaitFinished(); }

void LINK_CONSUMER_TASK::Main() {
  CpuShare share(kSharePercent);
  share.Attach();
  while (!link.flags.shutdown.load()) {
    share.Account();
    CAN_MESSAGE message;
    // A Read that gives false loops back, so the shutdown flag is tested again before the next
    // wait.
    if (!link.controller.Read(message, link.flags.read_timeout)) continue;
    link.Handle(message);
  }
}

// ---------------------------------------------------------------- LINK_CONSUMER

LINK_CONSUMER::LINK_CONSUMER(LINK_BASE& link) : base(link) {}

LINK_CONSUMER::~LINK_CONSUMER() { release_connection_ids(); }

void LINK_CONSUMER::ReleaseLocked() {
  int count = 0;
  for (uint32_t id = 0; id <= CAN_MAX_ID; ++id) {
    // Scans all 2032 entries; the count found must equal ids.
    if (base.users[id].load(std::memory_order_relaxed) != this) continue;
    base.controller.release_receive_id(id);
    // The seq_cst store pairs with Dispatch's second load, so a hand-over either sees null or is
    // awaited by WaitNotDispatching.
    base.users[id].store(nullptr, std::memory_order_seq_cst);
    ++count;
  }
  Assert(count == ids);
  ids = 0;
}

void LINK_CONSUMER::set_connection_id(uint32_t connection_id) {
  Assert(connection_id <= CAN_MAX_ID);
  LINK_CONSUMER* previous;
  {
    std::lock_guard<Mutex> lk(base.usersMx);
    previous = base.users[connection_id].load(std::memory_order_relaxed);
    // Example: A holds 0x10 and 0x20, and B sets 0x20: A loses both ids and its ids drops to 0.
    // When the holder is this consumer, it loses its other ids too and then gets this id back.
    if (previous) previous->ReleaseLocked();
    base.users[connection_id].store(this, std::memory_order_release);
    base.controller.set_receive_id(connection_id);
    ids++;
  }
  // The wait runs outside usersMx, so a consume_data that calls these methods is not blocked by
  // it; no wait is needed when the entry comes back to this consumer.
  if (previous && previous != this) base.WaitNotDispatching(previous);
}

bool LINK_CONSUMER::claim_connection_id(uint32_t connection_id) {
  Assert(connection_id <= CAN_MAX_ID);
  std::lock_guard<Mutex> lk(base.usersMx);
  LINK_CONSUMER* const holder = base.users[connection_id].load(std::memory_order_relaxed);
  if (holder == this) return true;
  if (holder != nullptr) return false;
  // No consumer loses an id here, so no wait follows.
  base.users[connection_id].store(this, std::memory_order_release);
  base.controller.set_receive_id(connection_id);
  ids++;
  return true;
}

void LINK_CONSUMER::reset_connection_id(uint32_t connection_id) {
  Assert(connection_id <= CAN_MAX_ID);
  {
    std::lock_guard<Mutex> lk(base.usersMx);
    Assert(ids > 0);
    Assert(base.users[connection_id].load() == this);
    // The controller's reference is dropped before the entry is cleared.
    base.controller.release_receive_id(connection_id);
    base.users[connection_id].store(nullptr, std::memory_order_seq_cst);
    ids--;
  }
  base.WaitNotDispatching(this);
}

void LINK_CONSUMER::release_connection_ids() {
  {
    std::lock_guard<Mutex> lk(base.usersMx);
    ReleaseLocked();
  }
  base.WaitNotDispatching(this);
}
