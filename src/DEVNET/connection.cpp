// The Connection class and its connections: set-up, attributes, the state
// machine of services and events, watchdog and deletion, and the data
// transfer of every connection (reassembly, acknowledges, fragmented
// sending, I/O production).
#include "DEVNET/connection.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "CAN/can.h"
#include "DEVNET/connxfer.h"
#include "DEVNET/dncodec.h"
#include "DEVNET/dnids.h"
#include "DEVNET/msgrtr.h"
#include "OS/clock.h"
#include "OS/cpushare.h"
#include "OS/log.h"
#include "OS/mailbox.h"
#include "OS/task.h"
#include "lib/core/lang/byteorder.h"
#include "lib/core/sys/zel_assert.h"
#include "lib/core/sys/whole.h"

namespace {

// The connection tasks of a network: "ConnClass <network>.<n>", n from 0,
// so that each one has a name of its own in the task list and in the
// operating system (which keeps 15 characters).
constexpr char kTaskNameFormat[] = "ConnClass %u.%u";
// Source names handed to Log::Msg: this one tags messages of a single connection, the next one
// tags messages of the class itself.
constexpr char kConnSource[] = "CONNECTION_O";
constexpr char kClassSource[] = "CONNECTION_C";
// Highest instance number. The table has kMaxInstance + 1 slots so an instance number can index it
// directly. Instance 0 is never handed out: Post and RunEvent use it to mean every connection.
constexpr uint16_t kMaxInstance = 255;
// Upper bound for the produced and consumed size attributes. 256 is accepted and 257 is refused
// with an invalid attribute value.
constexpr uint16_t kSizeLimit = 256;
// How long consume_data, on the receive task, waits for a connection's mutex before it parks the
// frame in the backlog instead.
constexpr long kConsumeWaitMs = 10;
// A timer whose event found the mailbox full tries again after this long.
constexpr uint32_t kRepostMs = 10;
// Expected packet rate that every explicit connection starts with. Through set_wd_timer this gives
// a watchdog of 4 * 2500 = 10000 ms.
constexpr uint16_t kDefaultPacketRate = 2500;

// Event of the mailbox: 8 bytes.
struct ConnEvent {
  // Instance 0 addresses every connection in the table (RunEvent loops over them all).
  uint16_t instance;
  uint8_t event;
  uint8_t spare;
  // Compared with the connection's own serial in RunEvent, so an event left over for a deleted
  // connection does not reach a new one that reuses the number.
  uint32_t serial;
};
// The mailbox is built with sizeof(ConnEvent) as its message size. This pins the layout at the 8
// bytes that sender and receiver both copy.
static_assert(sizeof(ConnEvent) == 8);

// Action by state and event. Event 11 (a peer's connection not set up in
// time, or whose explicit connection went) deletes it unless it is set up.
// Event 12 works off the backlog of received frames in every state (a frame
// for a connection no longer established is dropped as on arrival).
constexpr uint8_t kEventCount = 13;
// Indexed [state][event]; each entry is an Action. handle_event falls back to kActVendor for a
// state of 6 or more, or an event of kEventCount or more. Row 0 answers every event but the
// backlog with kActVendor. As an example, kActions[3][6] is 7 (kActWatchdog), while kActions[4][6]
// is 12, so the same event in state 4 only returns a vendor-specific error.
constexpr uint8_t kActions[6][kEventCount] = {
    {12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 15},
    {12, 2, 3, 4, 11, 6, 12, 12, 12, 11, 14, 14, 15},
    {12, 2, 3, 4, 11, 6, 12, 12, 12, 11, 14, 14, 15},
    {12, 2, 3, 4, 5, 11, 7, 8, 9, 13, 14, 0, 15},
    {12, 2, 3, 4, 5, 11, 12, 12, 12, 13, 14, 0, 15},
    {12, 2, 3, 4, 5, 11, 12, 8, 9, 13, 14, 0, 15},
};

// The values stored in kActions; run_action switches on them, and any value outside this list gets
// a vendor-specific error there.
enum Action : uint8_t {
  kActNothing = 0,
  kActNotSupported = 1,
  kActDelete = 2,
  kActSet = 3,
  kActGet = 4,
  kActReset = 5,
  kActApply = 6,
  kActWatchdog = 7,
  kActAckTimeout = 8,
  kActProduce = 9,
  kActNoObject = 10,
  kActStateConflict = 11,
  kActVendor = 12,
  kActExplicit = 13,
  kActDeleteNow = 14,
  kActBacklog = 15,
};

using enum dn::ConnectionAttr;

// The states in which a set of a connection attribute is allowed (the
// states mask of its row): bit n state n of a predefined connection (poll,
// change of state), bit 8 + n state n of any other I/O connection, and
// kOnExplicit for an explicit messaging connection in any state.
constexpr uint32_t kOnExplicit = 1u << 16;
// Sets one bit per listed state. For example {1, 3, 4} gives 0x02 | 0x08 | 0x10 = 0x1A.
constexpr uint32_t Predefined(std::initializer_list<int> states) {
  uint32_t m = 0;
  for (int n : states) m |= 1u << n;
  return m;
}
// Same mask moved up by 8 bits: Other({1}) is 0x200.
constexpr uint32_t Other(std::initializer_list<int> states) { return Predefined(states) << 8; }
// State 1 for both kinds of I/O connection: 0x002 | 0x200 = 0x202. Used by the trigger, size and
// path rows.
constexpr uint32_t kConfiguring = Predefined({1}) | Other({1});

// True when id is one that node mac allocates for its own connections:
// group 1, 2 or 3, a message id that the group allocates, carrying mac.
bool IdOfNode(uint16_t id, uint8_t mac) {
  uint8_t group = 0, message = 0, source = 0, destination = 0;
  // A mac beyond kMaxMac, or an id that does not split into its fields, counts as not the node's.
  if (mac > dnid::kMaxMac || !decompose_connection_id(id, &group, &message, &source, &destination)) return false;
  if (!dnid::ValidMessage(group, message)) return false;
  // Rebuilding the id from its own group and message but with mac gives the same id only when the
  // id's node field already held mac; an id carrying another node gives a different value.
  return compose_connection_id(group, message, mac) == id;
}

// Length that the path-length attributes report: 2 bytes per segment (type and one value byte).
// 0xFFFF marks a level as absent, so class only gives 2, class and instance give 4, and all three
// give 6.
uint8_t ShortPathLength(ASC::path const& p) {
  if (p.cls == 0xFFFF) return 0;
  if (p.instance == 0xFFFF) return 2;
  if (p.attribute == 0xFFFF) return 4;
  return 6;
}

}  // namespace

// ---------------------------------------------------------------- tasks and timers

class CONNECTION_TASK final : public Task {
 public:
  // Share of one CPU that CpuShare in Main grants each connection task before it leaves the
  // real-time classes.
  static constexpr unsigned kSharePercent = 15;

  // Main reads cls and mailbox, so both are bound in the initializer list before the body calls
  // ReleaseStart.
  CONNECTION_TASK(CONNECTION_C& c, MailBox& box, char const* name)
      : Task(name, CONNECTION_C::kTaskPriority, CONNECTION_C::kTaskStack), cls(c), mailbox(box) {
    ReleaseStart();
  }
  // Main only returns once it sees the shutdown flag. ~CONNECTION_C posts one wake message per
  // task before clearing the tasks, so this wait can end.
  ~CONNECTION_TASK() override { WaitFinished(); }
  void Main() override;

 private:
  CONNECTION_C& cls;
  MailBox& mailbox;
};

// One of a connection's timers: posts its event; when the mailbox is full it
// tries again shortly, so no time-out is lost for good.
class CONNECTION_O::CONNECTION_TIMER final : public AlarmJob {
 public:
  // The instance and serial are copied in, so the posted event names this connection's generation.
  // RunEvent drops it if the number has since been reused.
  CONNECTION_TIMER(char const* name, CONNECTION_C& c, uint16_t inst, uint32_t ser, uint8_t ev)
      : AlarmJob(AlarmJobPriHi, name), cls(c), instance(inst), serial(ser), event(ev) {}
  // Cancelled on destruction so the job cannot fire into a freed connection.
  ~CONNECTION_TIMER() override { Cancel(0); }
  void StartJob() override {
    // A full mailbox re-arms the job kRepostMs later. This repeats until Post succeeds or the
    // timer is cancelled.
    if (!cls.Post(instance, serial, event)) Set(linuxHlpClockMs() + kRepostMs);
  }

 private:
  CONNECTION_C& cls;
  uint16_t instance;
  uint32_t serial;
  uint8_t event;
};

// Events of a connection that found the mailbox full outside a timer (a
// complete request, a deferred deletion): posted again shortly until they
// get in.
class CONNECTION_O::REPOST_TIMER final : public AlarmJob {
 public:
  REPOST_TIMER(CONNECTION_C& c, uint16_t inst, uint32_t ser)
      : AlarmJob(AlarmJobPriHi, "repost"), cls(c), instance(inst), serial(ser) {}
  ~REPOST_TIMER() override { Cancel(0); }
  // Posts ev, or keeps it for the timer.
  void Post(uint8_t ev) {
    if (cls.Post(instance, serial, ev)) return;
    pending.fetch_or(static_cast<uint16_t>(1u << ev));
    Set(linuxHlpClockMs() + kRepostMs, 1);
  }
  void StartJob() override {
    // exchange(0) takes every pending bit at once. Bits that Post sets from other threads during
    // the loop stay in pending for the next run.
    uint16_t const events = pending.exchange(0);
    uint16_t failed = 0;
    for (uint8_t ev = 0; ev < 16; ++ev)
      if ((events & (1u << ev)) && !cls.Post(instance, serial, ev)) failed = static_cast<uint16_t>(failed | (1u << ev));
    // Only the events that failed again go back. For example, with pending 0x1800 (events 11 and
    // 12), if 11 gets in and 12 does not, pending becomes 0x1000 and the timer is re-armed.
    if (failed != 0) {
      pending.fetch_or(failed);
      Set(linuxHlpClockMs() + kRepostMs);
    }
  }

 private:
  CONNECTION_C& cls;
  uint16_t instance;
  uint32_t serial;
  // Bit n stands for event n, still to be posted.
  std::atomic<uint16_t> pending{0};
};

// ---------------------------------------------------------------- state

struct CONNECTION_C::Impl {
  // Shared by all connection tasks of the class; each message is one ConnEvent.
  MailBox mailbox{sizeof(ConnEvent), CONNECTION_C::kMailboxEvents};
  // The constructor turns 0 into 1, so Publish always starts at least one task.
  unsigned taskCount = 1;
  std::vector<std::unique_ptr<CONNECTION_TASK>> tasks;
  // Where make_instance_no starts its search for a free dynamic number; CloseDown sets it back to
  // kFirstDynamicInstance.
  uint16_t nextInstance = CONNECTION_C::kFirstDynamicInstance;   // under classMx
  // Indexed by instance number; slot 0 is never filled by make_instance_no. Range-for loops over
  // the table still visit slot 0 and skip it as null.
  CONNECTION_O* table[kMaxInstance + 1] = {};                     // under classMx
  // Each new connection takes ++serials, so serials start at 1.
  std::atomic<uint32_t> serials{0};
  // Keeps the "mailbox full" warning to one per run of failures; the next successful Send clears
  // it.
  std::atomic<bool> fullLogged{false};
  // Events posted and not yet run to their end (those in the mailbox and
  // the one a task runs).
  std::atomic<unsigned> unrun{0};
  // Destroyed while an event of theirs ran on this thread: freed once it
  // has returned (under classMx).
  std::vector<CONNECTION_O*> graveyard;
};

// Each task takes events from the shared mailbox and runs them one at a time through RunEvent,
// which holds the class Guard for the whole event.
void CONNECTION_TASK::Main() {
  // Peers can keep a connection thread busy without end (explicit
  // requests): beyond its share of one CPU it runs outside the
  // real-time classes, behind the lower real-time tasks.
  CpuShare share(kSharePercent);
  share.Attach();
  for (;;) {
    share.Account();
    ConnEvent e{};
    // A failed receive ends the task only once shutdown is set; otherwise it simply waits again.
    if (!mailbox.Receive(&e, -1)) {
      if (cls.Flags().shutdown.load()) return;
      continue;
    }
    // Checked after every message too, so the wake messages from ~CONNECTION_C end the task
    // instead of being run.
    if (cls.Flags().shutdown.load()) return;
    cls.RunEvent(e.instance, e.serial, e.event);
    // Decremented only after RunEvent returns, so PendingEvents still counts the event while it
    // runs. Release order pairs with the acquire in PendingEvents, so a caller that sees the count
    // drop also sees the event's effects.
    cls.impl->unrun.fetch_sub(1, std::memory_order_release);
  }
}

// Frames received while the connection's mutex was busy. One writer (the
// link's receive task) and one reader at a time (the holder of the
// connection's mutex): no lock of its own.
class FrameBacklog {
 public:
  // Only the receive task calls this. head and tail count without bound, and t - head is the
  // number of frames held. Unsigned subtraction keeps that count right when the 32-bit counters
  // wrap.
  bool Push(CAN_MESSAGE const& f) {
    uint32_t const t = tail.load(std::memory_order_relaxed);
    if (t - head.load(std::memory_order_acquire) >= CONNECTION_O::kBacklogFrames) return false;
    // The frame is copied into its slot before tail is published with release, so Pop, which loads
    // tail with acquire, reads a whole frame.
    frames[t % CONNECTION_O::kBacklogFrames] = f;
    tail.store(t + 1, std::memory_order_release);
    return true;
  }
  // Only the holder of the connection's mutex calls this; an equal head and tail means the backlog
  // is empty.
  bool Pop(CAN_MESSAGE* f) {
    uint32_t const h = head.load(std::memory_order_relaxed);
    if (h == tail.load(std::memory_order_acquire)) return false;
    *f = frames[h % CONNECTION_O::kBacklogFrames];
    // head moves on only after the copy, so Push cannot reuse the slot while it is still being
    // read.
    head.store(h + 1, std::memory_order_release);
    return true;
  }

 private:
  CAN_MESSAGE frames[CONNECTION_O::kBacklogFrames];
  std::atomic<uint32_t> head{0};
  std::atomic<uint32_t> tail{0};
};

// Every per-connection value, held behind a pointer. Apart from the atomics and the const serial,
// fields are used under mx.
struct CONNECTION_O::State_ {
  // Every timer carries the instance and serial, so its event reaches only this generation of the
  // connection.
  State_(CONNECTION_C& c, uint16_t instance, uint32_t ser)
      : serial(ser),
        wdTimer("wd_timer", c, instance, ser, EV_WATCHDOG),
        txTimer("tx_timer", c, instance, ser, EV_FRAGMENT_ACK_TIMEOUT),
        trigTimer("transTrigTimer", c, instance, ser, EV_TRANSMISSION_TRIGGER),
        cfgTimer("cfg_timer", c, instance, ser, EV_NOT_SET_UP),
        repost(c, instance, ser) {}

  // Mutable so the const getters can lock it.
  mutable Mutex mx{LockRank::DnConnection};
  uint32_t const serial;
  // Atomic because State() and update_network_state read it without taking mx.
  std::atomic<uint8_t> state{NON_EXISTENT};
  uint8_t instanceType = IO_CONNECTION;
  uint8_t bodyFormat = 0;
  uint8_t group = 0;
  uint16_t remoteInstance = 0;
  // Receives replies to requests sent with transmit_exp; set by the last transmit_exp call.
  EXP_MESSAGE_USER* client = nullptr;
  // The low 6 bits are the peer's MAC (RemoteMac and RequesterMac mask with 0x3F). consume_frame
  // ORs in the transaction bit of the last received frame, and replies carry header & 0x7F.
  uint8_t header = 0;
  // Transmit side.
  uint8_t tx[kBufferSize] = {};
  uint16_t txLength = 0;
  uint16_t txSent = 0;          // bytes out before the fragment in flight is counted
  uint8_t fragState = 0;        // 0 idle / first, 1 middle, 2 last sent
  // Count of the fragment last sent; got_ack ignores acknowledges with any other count.
  uint8_t fragCount = 0;
  // 0 or 1: fragment_ack_timeout resends the in-flight fragment once, then gives up the message.
  uint8_t retry = 0;
  // Copy of the last fragment sent, kept so a resend repeats exactly the same bytes.
  uint8_t inFlight[8] = {};
  uint8_t inFlightLength = 0;
  // Receive side.
  FrameBacklog backlog;
  connxfer::FragmentAssembler assembler;
  // The explicit message is copied out of the assembler here, so the connection task can run it
  // later while the assembler takes new frames.
  uint8_t rx[kBufferSize] = {};
  uint16_t rxLength = 0;        // kRxComplete marks a whole message
  // Passed to the assembler, and used to stretch the first watchdog period to at least
  // kFirstMessageWatchdogMs.
  bool noMessageYet = true;
  // Time of the last production attempt that passed the inhibit check; private_transmit_io
  // measures the inhibit time from it.
  uint32_t lastProduction = 0;
  // Raised for each production refused by the inhibit time and lowered for each that passes. While
  // it is above 0, the next production is scheduled one inhibit time ahead instead of one packet
  // interval.
  uint32_t heldBack = 0;
  // Objects found from the produced and consumed paths; data is read from producing and written to
  // consuming. They may be the same object.
  ASC* producing = nullptr;
  ASC* consuming = nullptr;
  // Attributes.
  uint8_t trigger = 0xFF;
  uint16_t producedId = kNoId;
  uint16_t consumedId = kNoId;
  // High nibble selects the produced id's group in apply_attributes; the low nibble value 1 lets a
  // server allocate its consumed id. 0xFF selects neither.
  uint8_t commChar = 0xFF;
  uint16_t producedSize = 0;
  uint16_t consumedSize = 0;
  // 0 turns off both the watchdog and the timed production.
  uint16_t packetRate = 0;
  path producedPath;
  path consumedPath;
  // Minimum ms between two productions.
  uint16_t inhibit = 0;
  uint8_t watchdogAction = TRANSITION_TO_TIMED_OUT;
  // Set by Delete at once, before the deletion event it posts has run.
  std::atomic<bool> deletePending{false};
  int busy = 0;   // depth of handle_event on the thread that holds mx
  // The peer that made the connection and the explicit connection it came
  // through (set once under the class mutex).
  uint8_t owner = CONNECTION_C::kNoPeer;
  uint16_t parent = 0;
  uint32_t parentSerial = 0;
  bool peerId = false;   // the consumed id was set by a peer: never taken from another receiver
  uint8_t requester = CONNECTION_C::kNoPeer;   // of the request being handled

  // Watchdog: EV_WATCHDOG when no frame has come for the watchdog period.
  CONNECTION_TIMER wdTimer;
  // Posts EV_FRAGMENT_ACK_TIMEOUT when a fragment of an explicit message goes unacknowledged.
  CONNECTION_TIMER txTimer;
  // Drives production: at the packet rate, at the end of an inhibit time, or at once after
  // establishment.
  CONNECTION_TIMER trigTimer;
  // Time limit for a peer to set up a connection it created. Refreshed by each attribute set from
  // the owner and cancelled once established.
  CONNECTION_TIMER cfgTimer;
  // For events posted outside a timer; retries them while the mailbox is full.
  REPOST_TIMER repost;
};

namespace {
// A flag above any length below 0x400, kept in rxLength next to the length. For example, a
// complete 12-byte message is stored as 0x40C, and explicit_message masks it back with 0x3FF.
constexpr uint16_t kRxComplete = 0x400;
}

// ---------------------------------------------------------------- CONNECTION_C

CONNECTION_C::Guard::Guard(CONNECTION_C const& c) : cls(c) {
  // The tree lock first, then classMx, and released in reverse. Code that needs both goes through
  // Guard so the order stays the same everywhere.
  PTRLST::TreeLock().lock();
  cls.classMx.lock();
}
CONNECTION_C::Guard::~Guard() {
  cls.classMx.unlock();
  PTRLST::TreeLock().unlock();
}

// Tasks are not started here but in Publish, once the class and router are published.
CONNECTION_C::CONNECTION_C(uint16_t network, DNParameter& p, CAN_CONTROLLER& c, LED& red, LED& green,
                           LINK_FLAGS& f, bool predefinedSet, unsigned taskCount)
    : ASC(network, dn::kConnectionClass, 0), parameters(p), controller(c), flags(f), impl(std::make_unique<Impl>()) {
  impl->taskCount = taskCount == 0 ? 1 : taskCount;
  link = std::make_unique<LINK_BASE>(c, red, green, f);
  ucmm = UcmmPort::Make(*this, predefinedSet);
  router = std::make_unique<MSGRTR>(network);
  controller.reset_receive_ids();
  uint8_t const rate = p.BaudRate();
  // A stored rate beyond CAN_BAUD_500K falls back to CAN_BAUD_125K.
  controller.set_baudrate(rate <= CAN_BAUD_500K ? static_cast<CAN_BAUD_RATE>(rate) : CAN_BAUD_125K);
}

CONNECTION_C::~CONNECTION_C() {
  // The link's shutdown flag must be set first, or the tasks would not stop.
  Assert(flags.shutdown.load());
  // One empty message per task wakes it to see the shutdown flag.
  ConnEvent wake{};
  for (size_t i = 0; i < impl->tasks.size(); ++i) impl->mailbox.Send(&wake, -1);
  // Each task's destructor waits for its thread, so no event runs after this line.
  impl->tasks.clear();
  // The controller is reset before the connections go, so no frame reaches one while it is being
  // deleted.
  controller.reset();
  {
    Guard g(*this);
    for (uint16_t n = 1; n <= kMaxInstance; ++n) {
      CONNECTION_O* c = impl->table[n];
      // DeleteObject takes a reference and nulls it; only the local copy is cleared, and the table
      // slot is cleared inside.
      if (c != nullptr) DeleteObject(c);
    }
    // Frees any connection that DeleteObject moved to the graveyard because its busy count was
    // above 0.
    Reap();
  }
  if (ucmm) ucmm->DisableConnection();
  remove();
  ucmm.reset();
  router.reset();
  link.reset();
}

void CONNECTION_C::Publish() {
  {
    // Class and router are published together under the tree lock before any task exists to run
    // events.
    std::lock_guard<Mutex> g(TreeLock());
    ASC::Publish();
    router->Publish();
  }
  for (unsigned i = 0; i < impl->taskCount; ++i) {
    char name[32];
    // Gives "ConnClass <network>.<n>"; snprintf keeps it within the 32-byte buffer.
    snprintf(name, sizeof name, kTaskNameFormat, static_cast<unsigned>(Network()), i);
    impl->tasks.push_back(std::make_unique<CONNECTION_TASK>(*this, impl->mailbox, name));
  }
}

CONNECTION_C* CONNECTION_C::Of(uint16_t network) {
  // Returns null when nothing is registered as instance 0 of the class on that network, or when it
  // is not a CONNECTION_C.
  return dynamic_cast<CONNECTION_C*>(ASC::instance(network, dn::kConnectionClass, 0));
}

void CONNECTION_C::OnLine() {
  controller.send_mode(0);
  ucmm->initialize();
  ucmm->EnableConnection();
  Guard g(*this);
  // The network state becomes on line only after the controller and UCMM port are ready.
  link->set_network_state(NETWORK_ON_LINE);
}

void CONNECTION_C::OffLine() { link->set_network_state(NETWORK_NOT_ON_LINE); }

void CONNECTION_C::CloseDown() {
  controller.reset();
  // Instance 0 reaches every connection through RunEvent's loop; each state row of kActions
  // decides what the event does there.
  Post(0, 0, CONNECTION_O::EV_DELETE_NOW);
  {
    Guard g(*this);
    // Numbers are handed out from the start again after close-down.
    impl->nextInstance = kFirstDynamicInstance;
  }
  ucmm->DisableConnection();
}

void CONNECTION_C::update_network_state() {
  // Only classMx is taken here; each connection's state is read from its atomic, without that
  // connection's mutex.
  std::lock_guard<Mutex> g(classMx);
  int32_t const now = link->NetworkState();
  // Off line and critical states are left as they are; connections never change them.
  if (now == NETWORK_NOT_ON_LINE || now == NETWORK_CRITICAL) return;
  bool timedOut = false, established = false;
  for (CONNECTION_O* c : impl->table) {
    if (c == nullptr) continue;
    uint8_t const s = c->st->state.load();
    if (s == CONNECTION_O::TIMED_OUT && c->st->instanceType == CONNECTION_O::IO_CONNECTION) timedOut = true;
    if (s == CONNECTION_O::ESTABLISHED) established = true;
  }
  // A timed-out I/O connection outranks an established one. For example, one established explicit
  // connection plus one timed-out I/O connection gives NETWORK_TIMED_OUT; only explicit ones
  // established gives NETWORK_CONNECTED.
  int32_t const next = timedOut ? NETWORK_TIMED_OUT : established ? NETWORK_CONNECTED : NETWORK_ON_LINE;
  if (next != now) link->set_network_state(next);
}

bool CONNECTION_C::make_instance_no(uint16_t* n) {
  std::lock_guard<Mutex> g(classMx);
  // No instance number is handed out while off line, so no connection is created then.
  if (link->NetworkState() == NETWORK_NOT_ON_LINE) return false;
  if (*n != 0) {
    // A number given by the caller must be a predefined one below kFirstDynamicInstance. It is
    // returned unchecked; NewConnection refuses it if taken.
    Assert(*n < kFirstDynamicInstance && "instance_no < 6");
    return true;
  }
  uint16_t candidate = impl->nextInstance;
  // kMaxInstance tries visit every dynamic number at least once, wrapping from kMaxInstance back
  // to kFirstDynamicInstance.
  for (int tries = 0; tries < kMaxInstance; ++tries) {
    if (candidate > kMaxInstance || candidate < kFirstDynamicInstance) candidate = kFirstDynamicInstance;
    if (impl->table[candidate] == nullptr) {
      // The search start becomes the number just taken. The next search finds it occupied and
      // moves on from there.
      impl->nextInstance = candidate;
      *n = candidate;
      return true;
    }
    ++candidate;
  }
  return false;
}

// Every caller holds the class Guard, so the number found is still free when it is entered in the
// table.
CONNECTION_O* CONNECTION_C::NewConnection(uint16_t instance) {
  uint16_t n = instance;
  if (!make_instance_no(&n)) return nullptr;
  if (impl->table[n] != nullptr) return nullptr;
  // The CONNECTION_O constructor takes the next serial, so this generation differs from any
  // earlier one with the same number.
  auto* c = whole::Make<CONNECTION_O>(*this, n);
  impl->table[n] = c;
  return c;
}

// Creates a blank I/O connection in the configuring state, initialized under its own mutex.
CONNECTION_O* CONNECTION_C::CreateObject(uint16_t instance) {
  Guard g(*this);
  CONNECTION_O* c = NewConnection(instance);
  if (c != nullptr) {
    std::lock_guard<Mutex> lk(c->st->mx);
    c->initialize_io_object();
  }
  return c;
}

CONNECTION_O* CONNECTION_C::CreateObject(uint16_t producedId, uint16_t consumedId, uint8_t group,
                                         uint8_t bodyFormat, uint8_t mac, uint16_t remoteInstance, bool server,
                                         uint16_t instance) {
  // Only explicit messaging groups 1 to 4, body formats 0 to 3 and a 6-bit MAC are accepted.
  Assert(group >= 1 && group <= 4 && "msg_group >= 1 && msg_group <= 4");
  Assert(bodyFormat < 4 && "msg_body_format_local < 4");
  Assert(mac < 0x40 && "msg_header_mac_id < 0x40");
  Guard g(*this);
  // A server connection with a number of its own is one that a peer opened.
  bool const peer = server && instance == 0;
  if (peer && consumedId <= CAN_MAX_ID) {
    // An explicit connection that the same peer made and that consumes the
    // id it opens on now is one that the peer has given up (its UCMM hands
    // an id to one connection at a time): it took this node for come on
    // line anew, or stopped waiting for a reply. It goes at once, before it
    // counts against the peer's share, and before a late reply of it mixes
    // with the new connection's frames on the same id.
    std::vector<CONNECTION_O*> givenUp;
    for (CONNECTION_O* other : impl->table)
      if (other != nullptr && other->st->owner == mac && other->st->instanceType == CONNECTION_O::MESSAGING_CONNECTION &&
          other->st->consumedId == consumedId)
        givenUp.push_back(other);
    for (CONNECTION_O* other : givenUp) DeleteObject(other);
  }
  // The share is checked after the given-up connections have gone, so they do not count against
  // it.
  if (peer && PeerConnections(mac) >= kMaxPeerConnections) return nullptr;
  CONNECTION_O* c = NewConnection(instance);
  if (c == nullptr) return nullptr;
  // No parent: a connection opened directly through the UCMM is not removed when another explicit
  // connection goes.
  if (peer) c->made_by_peer(mac, nullptr);
  // Whoever consumed that id before gives it up.
  if (consumedId <= CAN_MAX_ID) {
    for (CONNECTION_O* other : impl->table)
      if (other != nullptr && other != c && other->st->consumedId == consumedId) other->release_connection_ids();
  }
  // Set-up runs under the new connection's mutex, so no frame or event sees it half initialized.
  std::lock_guard<Mutex> lk(c->st->mx);
  c->initialize_exp_msg_object(producedId, consumedId, group, bodyFormat, mac, remoteInstance, server);
  return c;
}

CONNECTION_O* CONNECTION_C::CreateObject(uint16_t consumedId, uint16_t consumedSize, path consumedPath,
                                         uint16_t producedId, uint16_t producedSize, path producedPath,
                                         uint8_t trigger, uint16_t instance) {
  // Bit 0x80 marks a server; low nibble class 2 or 3 moves data both ways. For example, 0x82
  // consumes and produces, while 0x00 only produces.
  bool const server = (trigger & 0x80) != 0;
  bool const both = (trigger & 0x0F) == 2 || (trigger & 0x0F) == 3;
  bool const consumes = server || both;
  bool const produces = !server || both;
  // Only the ids of the directions actually used must be valid CAN ids.
  if ((consumes && consumedId > CAN_MAX_ID) || (produces && producedId > CAN_MAX_ID)) return nullptr;
  Guard g(*this);
  CONNECTION_O* c = NewConnection(instance);
  if (c == nullptr) return nullptr;
  std::lock_guard<Mutex> lk(c->st->mx);
  c->initialize_io_object();
  CONNECTION_O::State_& s = *c->st;
  s.trigger = trigger;
  s.consumedId = consumedId;
  s.consumedSize = consumedSize;
  s.producedId = producedId;
  s.producedSize = producedSize;
  if (consumes) c->set_consumed_connection_path(consumedPath);
  if (produces) c->set_produced_connection_path(producedPath);
  // Predefined poll and change-of-state connections stay as set here. Any other is applied at
  // once, with the result ignored.
  if (instance != CONNECTION_O::kPollInstance && instance != CONNECTION_O::kCosInstance) {
    uint16_t p, q;
    uint8_t failing;
    c->apply_attributes(&p, &q, &failing);
  }
  return c;
}

CONNECTION_O* CONNECTION_C::CreateObject(uint16_t id, uint16_t size, path p, uint8_t trigger, uint16_t instance) {
  // Only transport class 0, a single direction: a server consumes on id and a client produces on
  // it.
  Assert((trigger & 0x0F) == 0);
  if (id > CAN_MAX_ID) return nullptr;
  bool const server = (trigger & 0x80) != 0;
  return server ? CreateObject(id, size, p, CONNECTION_O::kNoId, 0, undef_path, trigger, instance)
                : CreateObject(CONNECTION_O::kNoId, 0, undef_path, id, size, p, trigger, instance);
}

void CONNECTION_C::DeleteObject(CONNECTION_O*& connection) {
  // The caller's pointer is nulled first, so it does not dangle whatever path this takes.
  CONNECTION_O* c = connection;
  connection = nullptr;
  if (c == nullptr) return;
  Guard g(*this);
  // Found by its address alone: a connection that is gone already is not
  // touched.
  uint16_t n = 1;
  while (n <= kMaxInstance && impl->table[n] != c) ++n;
  // A pointer not in the table belongs to a connection already deleted, so nothing is done.
  if (n > kMaxInstance) return;
  {
    std::lock_guard<Mutex> lk(c->st->mx);
    // Torn down under its own mutex, so no frame or event handler is inside it meanwhile.
    c->destroy();
    impl->table[n] = nullptr;
    // busy above 0 means handle_event of this connection is on the stack of this thread; deleting
    // now would free the object it is still running in.
    if (c->st->busy > 0) {
      // Its own event runs on this thread: freed when that returns.
      impl->graveyard.push_back(c);
      return;
    }
  }
  // Deleted after the connection's lock_guard has gone out of scope, because the destructor
  // destroys that mutex.
  delete c;
}

// Runs under the Guard after each event; only connections whose handle_event has returned are
// freed. An erased element is not skipped, because i stays put.
void CONNECTION_C::Reap() {
  auto& g = impl->graveyard;
  for (size_t i = 0; i < g.size();) {
    if (g[i]->st->busy > 0) {
      ++i;
      continue;
    }
    delete g[i];
    g.erase(g.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

CONNECTION_O* CONNECTION_C::Connection(uint16_t instance) const {
  std::lock_guard<Mutex> g(classMx);
  // 0 and numbers above kMaxInstance give null.
  return instance >= 1 && instance <= kMaxInstance ? impl->table[instance] : nullptr;
}

// Counts explicit and I/O connections alike, whatever their state.
unsigned CONNECTION_C::PeerConnections(uint8_t mac) const {
  std::lock_guard<Mutex> g(classMx);
  unsigned n = 0;
  for (CONNECTION_O* c : impl->table)
    if (c != nullptr && c->st->owner == mac) ++n;
  return n;
}

uint8_t CONNECTION_C::RequesterMac(uint16_t instance) const {
  std::lock_guard<Mutex> g(classMx);
  CONNECTION_O* c = instance >= 1 && instance <= kMaxInstance ? impl->table[instance] : nullptr;
  if (c == nullptr) return kNoPeer;
  std::lock_guard<Mutex> lk(c->st->mx);
  // Only an explicit connection names a peer: the MAC in the low 6 bits of its header. I/O
  // connections give kNoPeer.
  return c->st->instanceType == CONNECTION_O::MESSAGING_CONNECTION ? static_cast<uint8_t>(c->st->header & 0x3F)
                                                                    : kNoPeer;
}

bool CONNECTION_C::Post(uint16_t instance, uint32_t serial, uint8_t event) {
  ConnEvent e{instance, event, 0, serial};
  // Raised before Send, so a task that takes and runs the event at once cannot lower the count
  // below zero.
  impl->unrun.fetch_add(1, std::memory_order_relaxed);
  // Send is called with a wait of 0; on failure the caller decides whether to retry (both timer
  // kinds do).
  if (impl->mailbox.Send(&e, 0)) {
    impl->fullLogged.store(false, std::memory_order_relaxed);
    return true;
  }
  impl->unrun.fetch_sub(1, std::memory_order_relaxed);
  if (!impl->fullLogged.exchange(true))
    Log::Msg(Log::Warning, kClassSource, "mailbox full ; event %u for instance %u not posted", event, instance);
  return false;
}

bool CONNECTION_C::PostEvent(uint16_t instance, uint8_t event) {
  uint32_t serial = 0;
  // Instance 0 is broadcast with serial 0; otherwise the current serial is read so the event
  // belongs to the connection as it is now.
  if (instance != 0) {
    std::lock_guard<Mutex> g(classMx);
    CONNECTION_O* c = instance <= kMaxInstance ? impl->table[instance] : nullptr;
    // An unknown instance, or one above kMaxInstance, posts nothing and returns false.
    if (c == nullptr) return false;
    serial = c->st->serial;
  }
  return Post(instance, serial, event);
}

unsigned CONNECTION_C::PendingEvents() const { return impl->unrun.load(std::memory_order_acquire); }

void CONNECTION_C::RunEventOn(CONNECTION_O* c, uint8_t event) {
  uint8_t reply[8];
  // Events carry no request; the reply goes to an 8-byte scratch buffer and is discarded, like the
  // error codes.
  uint16_t replyLength = sizeof reply;
  uint8_t general = 0, additional = dn::kNoAdditional;
  c->handle_event(event, nullptr, 0, reply, &replyLength, &general, &additional);
  // A connection that deleted itself during the event is freed here, now that handle_event has
  // returned.
  Reap();
}

void CONNECTION_C::RunEvent(uint16_t instance, uint32_t serial, uint8_t event) {
  if (event == CONNECTION_O::EV_NONE) return;
  // The whole event runs holding the tree lock and classMx, so creation, deletion and other events
  // wait for it.
  Guard g(*this);
  if (instance == 0) {
    // The slot is read again on each pass, so connections deleted by earlier iterations are
    // skipped.
    for (uint16_t n = 1; n <= kMaxInstance; ++n)
      if (CONNECTION_O* c = impl->table[n]) RunEventOn(c, event);
    return;
  }
  CONNECTION_O* c = instance <= kMaxInstance ? impl->table[instance] : nullptr;
  // An event of a connection that is gone (or whose number was reused) is
  // dropped.
  if (c == nullptr || c->st->serial != serial) return;
  RunEventOn(c, event);
}

bool CONNECTION_C::execute(uint8_t service, uint8_t const* request, uint16_t length, uint8_t* reply,
                           uint16_t* replyLength, uint8_t* general, uint8_t* additional) {
  // Get Attribute Single on the class takes at most the attribute byte.
  if (service == dn::kGetAttributeSingle && length > 1) {
    *general = dn::kTooMuchData;
    return false;
  }
  if (service == dn::kCreate) {
    // The router names the explicit connection of the request in *general.
    uint16_t const requester = *general;
    DeviceNetResult r = dn::kTooMuchData;
    uint16_t instance = 0;
    // Create takes no data and needs room for the 2-byte instance number; any request data gives
    // too much data.
    if (length == 0) r = *replyLength < 2 ? DeviceNetResult{dn::kReplyDataTooLarge} : CreateFor(requester, &instance);
    if (r != dn::kSuccess) {
      *general = r;
      *additional = dn::kNoAdditional;
      return false;
    }
    // Instance number in little-endian order: instance 7 answers 07 00.
    put_le16(reply, instance);
    *replyLength = 2;
    return true;
  }
  return ASC::execute(service, request, length, reply, replyLength, general, additional);
}

ASC::DeviceNetResult CONNECTION_C::GetAttributeSingle(uint8_t attribute, uint8_t* buffer, uint16_t* length) {
  return GetClassRevision(kRevision, attribute, buffer, length);
}

// Create without a router requester has no owning peer, so no share check and no set-up time limit
// apply.
ASC::DeviceNetResult CONNECTION_C::Create(uint8_t const*, uint16_t length, uint16_t* instance, uint8_t*,
                                          uint16_t* replyLength) {
  if (length != 0) return dn::kTooMuchData;
  DeviceNetResult r = CreateFor(0, instance);
  if (r == dn::kSuccess) *replyLength = 0;
  return r;
}

// Runs under the Guard, so the share counted here cannot change before the new connection is
// registered.
ASC::DeviceNetResult CONNECTION_C::CreateFor(uint16_t requester, uint16_t* instance) {
  Guard g(*this);
  uint8_t const mac = RequesterMac(requester);
  if (mac != kNoPeer && PeerConnections(mac) >= kMaxPeerConnections) return dn::kResourceUnavailable;
  CONNECTION_O* c = CreateObject(0);
  if (c == nullptr) return dn::kResourceUnavailable;
  if (mac != kNoPeer) {
    // The requesting explicit connection becomes the parent, so the new connection goes with it
    // until it is set up.
    c->made_by_peer(mac, impl->table[requester]);
    // Unless apply_attributes establishes it first, cfgTimer posts EV_NOT_SET_UP after
    // kConfiguringTimeoutMs.
    c->st->cfgTimer.Set(linuxHlpClockMs() + kConfiguringTimeoutMs);
  }
  *instance = c->InstanceNo();
  return dn::kSuccess;
}

// ---------------------------------------------------------------- CONNECTION_O

CONNECTION_O::CONNECTION_O(CONNECTION_C& c, uint16_t instance)
    : ASC(c.Network(), dn::kConnectionClass, instance),
      LINK_CONSUMER(c.Link()),
      cls(c),
      st(std::make_unique<State_>(c, instance, ++c.impl->serials)) {}

CONNECTION_O::~CONNECTION_O() {
  // No frame may reach the half-destroyed object, no timer fire into it.
  release_connection_ids();
  st->wdTimer.Cancel(0);
  st->txTimer.Cancel(0);
  st->trigTimer.Cancel(0);
  st->cfgTimer.Cancel(0);
  st->repost.Cancel(0);
  remove();
}

// Reads the atomic, without the mutex, unlike the other getters.
uint8_t CONNECTION_O::State() const { return st->state.load(); }
uint8_t CONNECTION_O::InstanceType() const {
  std::lock_guard<Mutex> g(st->mx);
  return st->instanceType;
}
// The getters take mx, so none of them may be called while another thread holds it for long.
uint8_t CONNECTION_O::BodyFormat() const {
  std::lock_guard<Mutex> g(st->mx);
  return st->bodyFormat;
}
uint8_t CONNECTION_O::RemoteMac() const {
  std::lock_guard<Mutex> g(st->mx);
  return st->header & 0x3F;
}
uint16_t CONNECTION_O::RemoteInstance() const {
  std::lock_guard<Mutex> g(st->mx);
  return st->remoteInstance;
}
uint8_t CONNECTION_O::Group() const {
  std::lock_guard<Mutex> g(st->mx);
  return st->group;
}
uint16_t CONNECTION_O::ConsumedConnectionId() const {
  std::lock_guard<Mutex> g(st->mx);
  return st->consumedId;
}
uint16_t CONNECTION_O::ProducedConnectionSize() const {
  std::lock_guard<Mutex> g(st->mx);
  return st->producedSize;
}
uint16_t CONNECTION_O::ConsumedConnectionSize() const {
  std::lock_guard<Mutex> g(st->mx);
  return st->consumedSize;
}
uint16_t CONNECTION_O::ProducedConnectionId() const {
  std::lock_guard<Mutex> g(st->mx);
  return st->producedId;
}
uint16_t CONNECTION_O::ExpectedPacketRate() const {
  std::lock_guard<Mutex> g(st->mx);
  return st->packetRate;
}
uint8_t CONNECTION_O::WatchdogTimeoutAction() const {
  std::lock_guard<Mutex> g(st->mx);
  return st->watchdogAction;
}
uint32_t CONNECTION_O::HeldBackProductions() const {
  std::lock_guard<Mutex> g(st->mx);
  return st->heldBack;
}
bool CONNECTION_O::DeletePending() const { return st->deletePending.load(); }
// A fragmented send is in progress while fragState is not 0.
bool CONNECTION_O::TransmitBusy() const {
  std::lock_guard<Mutex> g(st->mx);
  return st->fragState != 0;
}

// Bit 0x80 clear means client. An unset trigger (0xFF) has that bit set, so it does not count as
// client.
bool CONNECTION_O::IsClient() const { return (st->trigger & 0x80) == 0; }
// A server consumes, and so does a client of class 2 or 3. For example, 0x03 consumes while 0x00
// does not.
bool CONNECTION_O::Consumes() const {
  if (st->trigger == 0xFF) return false;
  return (st->trigger & 0x80) != 0 || (st->trigger & 0x0F) != 0;
}
// A client produces, and so does a server of class 2 or 3. For example, 0x80 only consumes.
bool CONNECTION_O::Produces() const {
  if (st->trigger == 0xFF) return false;
  return (st->trigger & 0x80) == 0 || (st->trigger & 0x0F) != 0;
}

// ---- set-up

void CONNECTION_O::initialize_exp_msg_object(uint16_t producedId, uint16_t consumedId, uint8_t group,
                                             uint8_t bodyFormat, uint8_t mac, uint16_t remoteInstance,
                                             bool server) {
  State_& s = *st;
  s.instanceType = MESSAGING_CONNECTION;
  s.producedId = producedId;
  s.consumedId = consumedId;
  s.group = group;
  s.bodyFormat = bodyFormat;
  s.header = mac;
  s.remoteInstance = remoteInstance;
  // Server 0x83 and client 0x23: class 3 in both cases.
  s.trigger = server ? 0x83 : 0x23;
  switch (group) {
    case 1:
      s.commChar = 0x00;
      break;
    case 2:
      s.commChar = server ? 0x21 : 0x12;
      break;
    case 3:
      s.commChar = 0x33;
      break;
    default:
      s.commChar = 0xFF;
      break;
  }
  // Explicit connections accept messages up to the full buffer in both directions.
  s.producedSize = kBufferSize;
  s.consumedSize = kBufferSize;
  s.packetRate = kDefaultPacketRate;
  s.watchdogAction = AUTO_DELETE;
  s.producedPath = undef_path;
  s.consumedPath = undef_path;
  s.inhibit = 0;
  // An explicit connection is established at once. The network state, consumed id and watchdog
  // then follow from that state.
  s.state = ESTABLISHED;
  if (consumedId <= CAN_MAX_ID) set_connection_id(consumedId);
  cls.update_network_state();
  // Runs after the state is set, because set_wd_timer only acts in the established and
  // deferred-delete states.
  set_wd_timer();
}

// Returns the connection to an unconfigured I/O connection: no trigger, no ids and no paths.
void CONNECTION_O::initialize_io_object() {
  State_& s = *st;
  s.instanceType = IO_CONNECTION;
  s.state = CONFIGURING;
  s.trigger = 0xFF;
  s.producedId = kNoId;
  s.consumedId = kNoId;
  s.commChar = 0xFF;
  s.producedSize = 0;
  s.consumedSize = 0;
  s.packetRate = 0;
  s.watchdogAction = TRANSITION_TO_TIMED_OUT;
  s.producedPath = undef_path;
  s.consumedPath = undef_path;
  s.inhibit = 0;
}

bool CONNECTION_O::take_consumed_id() {
  State_& s = *st;
  // Any id held so far is dropped first, so the connection never holds two consumed ids.
  if (Ids() > 0) release_connection_ids();
  // Nothing to register counts as success: a producer only, or no consumed id yet.
  if (!Consumes() || s.consumedId > CAN_MAX_ID) return true;
  // A peer's id is never taken from another receiver.
  if (s.peerId) return claim_connection_id(s.consumedId);
  set_connection_id(s.consumedId);
  return true;
}

void CONNECTION_O::made_by_peer(uint8_t mac, CONNECTION_O const* parent) {
  st->owner = mac;
  if (parent != nullptr) {
    st->parent = parent->InstanceNo();
    // The parent's serial is kept next to its number, so a later connection reusing that number is
    // not taken for the parent in destroy.
    st->parentSerial = parent->st->serial;
  }
}

ASC::DeviceNetResult CONNECTION_O::peer_may_consume(uint8_t requester, uint16_t id) const {
  State_ const& s = *st;
  if (id > CAN_MAX_ID) return dn::kInvalidParameter;
  // Only ids of the requester, and of the peer that made the connection.
  if (!IdOfNode(id, requester) || requester == cls.OwnMac()) return dn::kInvalidParameter;
  // A connection made by a peer takes ids only from that peer.
  if (s.owner != CONNECTION_C::kNoPeer && s.owner != requester) return dn::kInvalidParameter;
  LINK_CONSUMER const* holder = Link().get_user(id);
  // An id already consumed by another receiver is refused as unavailable.
  if (holder != nullptr && holder != this) return dn::kResourceUnavailable;
  return dn::kSuccess;
}

// Checks the configuration, allocates missing ids from the UCMM, and then moves the connection to
// waiting or established. The ids it ends up with are reported even while waiting.
ASC::DeviceNetResult CONNECTION_O::apply_attributes(uint16_t* producedId, uint16_t* consumedId, uint8_t* failing) {
  std::lock_guard<Mutex> g(st->mx);
  State_& s = *st;
  *failing = 0;
  // An unset trigger is reported as the failing attribute.
  if (s.trigger == 0xFF) {
    *failing = kAttrTrigger;
    return dn::kInvalidAttributeValue;
  }
  bool const consumes = Consumes();
  bool const produces = Produces();
  // The consistency checks run only in the configuring state; a waiting connection is applied
  // again without them.
  if (s.state == CONFIGURING) {
    // With a packet rate set, the inhibit time may not exceed it. For example, a rate of 100 with
    // an inhibit of 150 is refused.
    if (s.packetRate != 0 && s.inhibit > s.packetRate) {
      *failing = kAttrInhibit;
      return dn::kInvalidAttributeValue;
    }
    if (produces && s.producing == nullptr) {
      *failing = kAttrProducedPath;
      return dn::kInvalidAttributeValue;
    }
    if (consumes && s.consuming == nullptr) {
      *failing = kAttrConsumedPath;
      return dn::kInvalidAttributeValue;
    }
  }
  UcmmPort& u = *cls.ucmm;
  // A server consuming with low nibble 1 gets a group 2 consumed id allocated here.
  if (!IsClient() && consumes && s.consumedId == kNoId && (s.commChar & 0x0F) == 1)
    s.consumedId = u.allocate_connection_id(2, false);
  if (produces && s.producedId == kNoId) {
    // Maps the high nibble to a group: 0 to group 1, 2 to group 2, 3 to group 3; nibble 1 and
    // anything above 3 allocate nothing. For example, commChar 0x21 allocates a group 2 produced
    // id.
    uint8_t const groups[4] = {1, 0, 2, 3};
    uint8_t const hi = s.commChar >> 4;
    if (hi < 4 && groups[hi] != 0) s.producedId = u.allocate_connection_id(groups[hi], false);
  }
  // An id still missing in a used direction leaves the connection waiting for it.
  bool const waiting = (consumes && s.consumedId == kNoId) || (produces && s.producedId == kNoId);
  // A consumed id set by a peer must still be free of other receivers when the connection goes
  // live.
  if (!waiting && consumes && s.peerId) {
    LINK_CONSUMER const* holder = Link().get_user(s.consumedId);
    if (holder != nullptr && holder != this) {
      *failing = kAttrConsumedId;
      return dn::kResourceUnavailable;
    }
  }
  if (waiting) {
    s.state = WAITING_FOR_CONNECTION_ID;
  } else {
    s.state = ESTABLISHED;
    s.cfgTimer.Cancel(1);
    take_consumed_id();
    // Sets the last production one inhibit time back, so the first production is not held back.
    s.lastProduction = linuxHlpClockMs() - s.inhibit;
    cls.update_network_state();
    if (s.producing != nullptr) s.producing->Connect(this);
    if (s.consuming != nullptr && s.consuming != s.producing) s.consuming->Connect(this);
    // Production starts on its own only for a producer that is not answering.
    if (produces && IsClient()) s.trigTimer.Set(linuxHlpClockMs());
    set_wd_timer();
  }
  *producedId = s.producedId;
  *consumedId = s.consumedId;
  return dn::kSuccess;
}

// ---- watchdog

void CONNECTION_O::set_wd_timer() {
  State_& s = *st;
  uint8_t const state = s.state.load();
  // A connection that is not established or deferred-delete gets no watchdog.
  if (state != ESTABLISHED && state != DEFERRED_DELETE) return;
  // A zero packet rate, or a connection that does not consume, stops the watchdog.
  if (s.packetRate == 0 || !Consumes()) {
    s.wdTimer.Cancel(1);
    return;
  }
  // Four packet intervals. For example, a rate of 100 gives 400 ms; before the first message the
  // time is raised to kFirstMessageWatchdogMs when that is longer.
  uint32_t timeout = 4u * s.packetRate;
  if (s.noMessageYet && timeout < kFirstMessageWatchdogMs) timeout = kFirstMessageWatchdogMs;
  s.wdTimer.Set(linuxHlpClockMs() + timeout);
}

void CONNECTION_O::watchdog_timeout() {
  State_& s = *st;
  DisconnectReason const why = s.watchdogAction == AUTO_DELETE ? kWatchdogAutoDelete : kWatchdogExpired;
  // The connected objects are told first, with the reason chosen by the action.
  if (s.producing != nullptr) s.producing->Disconnect(this, why);
  if (s.consuming != nullptr && s.consuming != s.producing) s.consuming->Disconnect(this, why);
  PredefinedSetOwner* d = cls.DeviceNet();
  switch (s.watchdogAction) {
    case TRANSITION_TO_TIMED_OUT:
      s.state = TIMED_OUT;
      cls.update_network_state();
      if (d != nullptr) d->release_my_children(InstanceNo());
      break;
    case AUTO_DELETE: {
      // A local copy, because DeleteObject nulls its argument. Inside handle_event busy is above
      // 0, so the object goes to the graveyard and this frame returns safely.
      CONNECTION_O* self = this;
      cls.DeleteObject(self);
      break;
    }
    case AUTO_RESET:
      set_wd_timer();
      break;
    default:
      // When paternity_test holds for this instance, the connection waits in the deferred-delete
      // state; otherwise it is deleted now.
      if (d != nullptr && d->paternity_test(InstanceNo())) {
        s.state = DEFERRED_DELETE;
      } else {
        CONNECTION_O* self = this;
        cls.DeleteObject(self);
      }
      break;
  }
}

// ---- deletion

void CONNECTION_O::destroy() {
  State_& s = *st;
  // The state goes first, so update_network_state below no longer counts this connection.
  s.state = NON_EXISTENT;
  if (PredefinedSetOwner* d = cls.DeviceNet()) d->release_my_children(InstanceNo());
  release_connection_ids();
  s.wdTimer.Cancel(1);
  s.txTimer.Cancel(1);
  s.trigTimer.Cancel(1);
  s.cfgTimer.Cancel(1);
  s.repost.Cancel(1);
  uint16_t const n = InstanceNo();
  // Connections that a peer made through this one and has not set up go
  // with it.
  if (s.instanceType == MESSAGING_CONNECTION) {
    for (CONNECTION_O* c : cls.impl->table) {
      if (c == nullptr || c == this || c->st->parent != n || c->st->parentSerial != s.serial) continue;
      c->st->repost.Post(EV_NOT_SET_UP);
    }
  }
  // Predefined connections do not give their ids back to the UCMM.
  if (n != kPollInstance && n != kCosInstance) {
    if (s.producedId <= CAN_MAX_ID) cls.ucmm->deallocate_connection_id(s.producedId);
    if (s.consumedId <= CAN_MAX_ID) cls.ucmm->deallocate_connection_id(s.consumedId);
  }
  cls.update_network_state();
  remove();
  // The objects are disconnected last, after ids and timers are gone, so no data moves through the
  // connection anymore.
  if (s.producing != nullptr) s.producing->Disconnect(this, kConnectionDeleted);
  if (s.consuming != nullptr && s.consuming != s.producing) s.consuming->Disconnect(this, kConnectionDeleted);
}

// Deferred to an event so the connection is not freed in the middle of a service that is using it;
// DeletePending tells callers at once.
void CONNECTION_O::Delete() {
  st->deletePending = true;
  st->repost.Post(EV_DELETE_NOW);
}

void CONNECTION_O::reset() {
  std::lock_guard<Mutex> g(st->mx);
  State_& s = *st;
  // A timed-out connection is brought back as if newly established. A deferred-delete connection
  // only returns to established; an established one only restarts its watchdog.
  switch (s.state.load()) {
    case TIMED_OUT:
      s.state = ESTABLISHED;
      cls.update_network_state();
      if (s.instanceType == IO_CONNECTION) {
        if (s.producing != nullptr) s.producing->Connect(this);
        if (s.consuming != nullptr && s.consuming != s.producing) s.consuming->Connect(this);
        if (Produces() && IsClient()) s.trigTimer.Set(linuxHlpClockMs());
      }
      set_wd_timer();
      break;
    case DEFERRED_DELETE:
      s.state = ESTABLISHED;
      set_wd_timer();
      break;
    case ESTABLISHED:
      set_wd_timer();
      break;
    default:
      break;
  }
}

// ---- services and events

bool CONNECTION_O::execute(uint8_t service, uint8_t const* request, uint16_t length, uint8_t* reply,
                           uint16_t* replyLength, uint8_t* general, uint8_t* additional) {
  uint8_t event;
  switch (service) {
    case dn::kReset:
      event = EV_RESET;
      break;
    case dn::kDelete:
      event = EV_DELETE;
      break;
    case dn::kApplyAttributes:
      event = EV_APPLY;
      break;
    case dn::kGetAttributeSingle:
      event = EV_GET_ATTRIBUTE;
      break;
    case dn::kSetAttributeSingle:
      event = EV_SET_ATTRIBUTE;
      break;
    default:
      return ASC::execute(service, request, length, reply, replyLength, general, additional);
  }
  // The router names the explicit connection of the request in *general.
  uint8_t const requester = cls.RequesterMac(*general);
  return handle_event(event, request, length, reply, replyLength, general, additional, requester);
}

bool CONNECTION_O::handle_event(uint8_t event, uint8_t const* request, uint16_t length, uint8_t* reply,
                                uint16_t* replyLength, uint8_t* general, uint8_t* additional,
                                uint8_t requester) {
  // Held for the whole action, which may nest back into this connection through the setters and
  // getters.
  std::lock_guard<Mutex> g(st->mx);
  State_& s = *st;
  uint8_t const state = s.state.load();
  // For example, state 1 with event 5 gives kActions[1][5] = 6, kActApply.
  uint8_t const action = state < 6 && event < kEventCount ? kActions[state][event] : uint8_t{kActVendor};
  // Each attribute set of the owner gives a connection being set up time
  // again.
  if (event == EV_SET_ATTRIBUTE && requester != CONNECTION_C::kNoPeer && requester == s.owner &&
      (state == CONFIGURING || state == WAITING_FOR_CONNECTION_ID))
    s.cfgTimer.Set(linuxHlpClockMs() + CONNECTION_C::kConfiguringTimeoutMs);
  // Saved and restored so a nested call made under another requester leaves the outer one in
  // place.
  uint8_t const outer = s.requester;
  s.requester = requester;
  // While busy is above 0, DeleteObject leaves this object to the graveyard instead of freeing it
  // under this frame.
  ++s.busy;
  bool const ok = run_action(action, request, length, reply, replyLength, general, additional);
  --s.busy;
  s.requester = outer;
  return ok;
}

bool CONNECTION_O::run_action(uint8_t action, uint8_t const* request, uint16_t length, uint8_t* reply,
                              uint16_t* replyLength, uint8_t* general, uint8_t* additional) {
  auto fail = [&](uint8_t g, uint8_t a = dn::kNoAdditional) {
    *general = g;
    *additional = a;
    return false;
  };
  switch (action) {
    case kActNothing:
      return true;
    case kActNotSupported:
      return fail(dn::kServiceNotSupported);
    case kActNoObject:
      return fail(dn::kObjectDoesNotExist);
    case kActStateConflict:
      return fail(dn::kObjectStateConflict);
    case kActVendor:
      return fail(dn::kVendorSpecific, 3);
    case kActDelete:
      *replyLength = 0;
      Delete();
      return true;
    case kActSet: {
      if (length < 1) return fail(dn::kNotEnoughData);
      // Read before the set, because the reply length is overwritten below.
      uint16_t const capacity = *replyLength;
      uint8_t const attribute = request[0];
      DeviceNetResult r = SetAttributeSingle(attribute, request + 1, static_cast<uint16_t>(length - 1));
      if (r != dn::kSuccess) return fail(r);
      *replyLength = 0;
      // The packet rate and the inhibit time answer the value now stored.
      if (attribute == kAttrPacketRate || attribute == kAttrInhibit) {
        *replyLength = capacity;
        // The reply reads back the stored value, so the peer sees what was actually kept.
        if (DeviceNetResult g = GetAttributeSingle(attribute, reply, replyLength)) return fail(g);
      }
      return true;
    }
    case kActGet: {
      if (length < 1) return fail(dn::kNotEnoughData);
      if (length > 1) return fail(dn::kTooMuchData);
      DeviceNetResult r = GetAttributeSingle(request[0], reply, replyLength);
      return r == dn::kSuccess ? true : fail(r);
    }
    case kActReset:
      if (length != 0) return fail(dn::kTooMuchData);
      reset();
      *replyLength = 0;
      return true;
    case kActApply: {
      if (length != 0) return fail(dn::kTooMuchData);
      uint16_t p = kNoId, c = kNoId;
      uint8_t failing = 0;
      DeviceNetResult r = apply_attributes(&p, &c, &failing);
      // The failing attribute number goes out as the additional code.
      if (r != dn::kSuccess) return fail(r, failing);
      uint16_t const capacity = *replyLength;
      *replyLength = capacity;
      DataEncoder enc(reply, replyLength);
      // Reply: the produced id, then the consumed id.
      enc += p;
      enc += c;
      return enc.Overflow() ? fail(dn::kReplyDataTooLarge) : true;
    }
    case kActWatchdog:
      watchdog_timeout();
      return true;
    case kActAckTimeout:
      fragment_ack_timeout();
      return true;
    case kActProduce:
      private_transmit_io(nullptr, 0);
      return true;
    case kActExplicit:
      explicit_message();
      return true;
    case kActBacklog:
      consume_backlog();
      return true;
    case kActDeleteNow: {
      CONNECTION_O* self = this;
      cls.DeleteObject(self);
      return true;
    }
    default:
      return fail(dn::kVendorSpecific, 3);
  }
}

// ---- attributes

template <auto Field, auto Setter>
constexpr DnAttr<CONNECTION_O> CONNECTION_O::FieldRow(uint8_t id, uint32_t states) {
  using Value = std::remove_reference_t<decltype(std::declval<State_&>().*Field)>;
  // width is the field's size, so a uint8_t field takes 1 byte and a uint16_t field 2. The write
  // narrows the value to the field type and then calls the setter, which checks access again.
  return {.id = id,
          .access = dnattr::kGetSet,
          .width = static_cast<uint8_t>(sizeof(Value)),
          .read = [](CONNECTION_O& c) -> uint32_t { return c.st.get()->*Field; },
          .write = [](CONNECTION_O& c, uint32_t v) { return (c.*Setter)(static_cast<Value>(v)); },
          .allow = Allowed,
          .states = states};
}

// Paths are set only while configuring; decode refuses an empty path before the setter sees it.
template <auto Field, auto Setter>
constexpr DnAttr<CONNECTION_O> CONNECTION_O::PathRow(uint8_t id) {
  return {.id = id,
          .access = dnattr::kGetSet,
          .encode = [](CONNECTION_O& c, uint8_t* b, uint16_t* n) { return PutPath(c.st.get()->*Field, b, n); },
          .decode =
              [](CONNECTION_O& c, uint8_t const* d, uint16_t n) {
                path p;
                DeviceNetResult r = TakePath(d, n, &p);
                return r != dn::kSuccess ? r : (c.*Setter)(p);
              },
          .allow = Allowed,
          .states = kConfiguring};
}

std::span<DnAttr<CONNECTION_O> const> CONNECTION_O::Attributes() {
  using C = CONNECTION_O;
  // Predefined connections in state 2 and any other I/O connection in states 1 to 5: 0x0004 |
  // 0x3E00 = 0x3E04.
  static constexpr uint32_t kWaiting = Predefined({2}) | Other({1, 2, 3, 4, 5});
  // 0x1A | 0x3A00 | kOnExplicit = 0x13A1A; the only rows also settable on explicit connections.
  static constexpr uint32_t kConfiguredOrRunning = Predefined({1, 3, 4}) | Other({1, 3, 4, 5}) | kOnExplicit;
  // The state and type rows have no write function; the inhibit row does not include kOnExplicit.
  static constexpr DnAttr<C> kRows[] = {
      {.id = kAttrState, .width = 1, .read = [](C& c) -> uint32_t { return c.st->state.load(); }},
      {.id = kAttrType, .width = 1, .read = [](C& c) -> uint32_t { return c.st->instanceType; }},
      FieldRow<&State_::trigger, &C::set_transportClass_trigger>(kAttrTrigger, kConfiguring),
      FieldRow<&State_::producedId, &C::set_produced_connection_id>(kAttrProducedId, kWaiting),
      FieldRow<&State_::consumedId, &C::set_consumed_connection_id>(kAttrConsumedId, kWaiting),
      FieldRow<&State_::commChar, &C::set_initial_comm_characteristics>(kAttrCommChar, Other({1})),
      FieldRow<&State_::producedSize, &C::set_produced_connection_size>(kAttrProducedSize, kConfiguring),
      FieldRow<&State_::consumedSize, &C::set_consumed_connection_size>(kAttrConsumedSize, kConfiguring),
      FieldRow<&State_::packetRate, &C::set_expected_packet_rate>(kAttrPacketRate, kConfiguredOrRunning),
      FieldRow<&State_::watchdogAction, &C::set_watchdog_timeout_action>(kAttrWatchdogAction,
                                                                          kConfiguredOrRunning),
      {.id = kAttrProducedPathLength, .width = 2,
       .read = [](C& c) -> uint32_t { return ShortPathLength(c.st->producedPath); }},
      PathRow<&State_::producedPath, &C::set_produced_connection_path>(kAttrProducedPath),
      {.id = kAttrConsumedPathLength, .width = 2,
       .read = [](C& c) -> uint32_t { return ShortPathLength(c.st->consumedPath); }},
      PathRow<&State_::consumedPath, &C::set_consumed_connection_path>(kAttrConsumedPath),
      FieldRow<&State_::inhibit, &C::set_production_inhibit_time>(kAttrInhibit,
                                                                  Predefined({1, 3, 4}) | Other({1, 3, 4, 5})),
  };
  return kRows;
}

ASC::DeviceNetResult CONNECTION_O::Allowed(CONNECTION_O& c, DnAttr<CONNECTION_O> const& row) {
  State_ const& s = *c.st;
  // An explicit connection can set only rows carrying kOnExplicit, whatever its state.
  if (s.instanceType == MESSAGING_CONNECTION)
    return (row.states & kOnExplicit) ? dn::kSuccess : dn::kAttributeNotSettable;
  uint16_t const n = c.InstanceNo();
  bool const predefined = n == kPollInstance || n == kCosInstance;
  uint8_t const state = s.state.load();
  // The predefined connections take their characteristics from the
  // allocation: never settable while they are configured.
  if (row.id == kAttrCommChar && predefined && state == CONFIGURING) return dn::kAttributeNotSettable;
  // For example, the poll instance in state 2 uses bit 0x4 and another I/O connection in state 2
  // uses 0x400; both are in kWaiting. A state of 6 or more gives no bit and a state conflict.
  uint32_t const bit = state < 6 ? 1u << (predefined ? state : state + 8) : 0;
  return (row.states & bit) ? dn::kSuccess : dn::kObjectStateConflict;
}

ASC::DeviceNetResult CONNECTION_O::CheckSetAccess(uint8_t attribute) {
  DnAttr<CONNECTION_O> const* row = FindRow(Attributes(), attribute);
  // An attribute without a row is reported as not supported.
  return row == nullptr ? DeviceNetResult{dn::kAttributeNotSupported} : SetAllowed(*row, *this);
}

ASC::DeviceNetResult CONNECTION_O::GetAttributeSingle(uint8_t attribute, uint8_t* buffer, uint16_t* length) {
  std::lock_guard<Mutex> g(st->mx);
  return GetByRows(Attributes(), *this, attribute, buffer, length);
}

ASC::DeviceNetResult CONNECTION_O::SetAttributeSingle(uint8_t attribute, uint8_t const* data, uint16_t length) {
  std::lock_guard<Mutex> g(st->mx);
  return SetByRows(Attributes(), *this, attribute, data, length);
}

ASC::DeviceNetResult CONNECTION_O::PutPath(path const& p, uint8_t* buffer, uint16_t* length) {
  // A negative result means the buffer was too small.
  int const n = EncodePath(p, buffer, *length);
  if (n < 0) return dn::kReplyDataTooLarge;
  *length = static_cast<uint16_t>(n);
  return dn::kSuccess;
}

ASC::DeviceNetResult CONNECTION_O::TakePath(uint8_t const* data, uint16_t length, path* p) {
  // An empty path is refused here, before DecodePath.
  if (length < 1) return dn::kNotEnoughData;
  return DecodePath(data, length, p);
}

ASC::DeviceNetResult CONNECTION_O::set_transportClass_trigger(uint8_t v) {
  std::lock_guard<Mutex> g(st->mx);
  if (DeviceNetResult r = CheckSetAccess(kAttrTrigger)) return r;
  bool const client = (v & 0x80) == 0;
  // Refuses 0xFF, class 1, any class with bits 0x0C set (4 to 15), and client production trigger
  // bits above 0x20. For example, 0x83 passes, 0x81 fails on class 1, and 0x30 fails as a client.
  if (v == 0xFF || (v & 0x0F) == 1 || (v & 0x0C) != 0 || (client && (v & 0x70) > 0x20))
    return dn::kInvalidAttributeValue;
  // The change-of-state instance must stay a client.
  if (InstanceNo() == kCosInstance && !client) return dn::kInvalidAttributeValue;
  st->trigger = v;
  return dn::kSuccess;
}

ASC::DeviceNetResult CONNECTION_O::set_produced_connection_id(uint16_t v) {
  std::lock_guard<Mutex> g(st->mx);
  if (DeviceNetResult r = CheckSetAccess(kAttrProducedId)) return r;
  if (v > CAN_MAX_ID) return dn::kInvalidParameter;
  st->producedId = v;
  return dn::kSuccess;
}

ASC::DeviceNetResult CONNECTION_O::set_consumed_connection_id(uint16_t v) {
  std::lock_guard<Mutex> g(st->mx);
  if (DeviceNetResult r = CheckSetAccess(kAttrConsumedId)) return r;
  if (v > CAN_MAX_ID) return dn::kInvalidParameter;
  State_& s = *st;
  bool const peer = s.requester != CONNECTION_C::kNoPeer;
  if (peer) {
    if (DeviceNetResult r = peer_may_consume(s.requester, v)) return r;
  }
  uint8_t const state = s.state.load();
  bool const live = state == ESTABLISHED || state == TIMED_OUT || state == DEFERRED_DELETE;
  // A live consumer gets its new id from a peer without a gap: the old id is kept until the new
  // one is claimed.
  if (peer && live && Consumes()) {
    // The new id first, so that a refusal leaves the old one in place.
    uint16_t const old = s.consumedId;
    if (!claim_connection_id(v)) return dn::kResourceUnavailable;
    if (old != v && old <= CAN_MAX_ID && Link().get_user(old) == this) reset_connection_id(old);
    s.consumedId = v;
    s.peerId = true;
    return dn::kSuccess;
  }
  // Otherwise the old id is dropped and the new one is registered only if the connection is live.
  if (Ids() > 0) release_connection_ids();
  s.consumedId = v;
  s.peerId = peer;
  if (live) take_consumed_id();
  return dn::kSuccess;
}

ASC::DeviceNetResult CONNECTION_O::set_initial_comm_characteristics(uint8_t v) {
  std::lock_guard<Mutex> g(st->mx);
  if (DeviceNetResult r = CheckSetAccess(kAttrCommChar)) return r;
  // Each nibble must be 0 to 3, or 15 for none. For example, 0x21 and 0xFF pass and 0x41 fails.
  auto ok = [](uint8_t n) { return n <= 3 || n == 15; };
  if (!ok(v >> 4) || !ok(v & 0x0F)) return dn::kInvalidParameter;
  st->commChar = v;
  return dn::kSuccess;
}

ASC::DeviceNetResult CONNECTION_O::set_produced_connection_size(uint16_t v) {
  std::lock_guard<Mutex> g(st->mx);
  if (DeviceNetResult r = CheckSetAccess(kAttrProducedSize)) return r;
  if (v > kSizeLimit) return dn::kInvalidAttributeValue;
  st->producedSize = v;
  return dn::kSuccess;
}

ASC::DeviceNetResult CONNECTION_O::set_consumed_connection_size(uint16_t v) {
  std::lock_guard<Mutex> g(st->mx);
  if (DeviceNetResult r = CheckSetAccess(kAttrConsumedSize)) return r;
  if (v > kSizeLimit) return dn::kInvalidAttributeValue;
  st->consumedSize = v;
  return dn::kSuccess;
}

ASC::DeviceNetResult CONNECTION_O::set_expected_packet_rate(uint16_t v) {
  std::lock_guard<Mutex> g(st->mx);
  if (DeviceNetResult r = CheckSetAccess(kAttrPacketRate)) return r;
  State_& s = *st;
  s.packetRate = v;
  uint8_t const state = s.state.load();
  uint16_t const n = InstanceNo();
  // On a predefined connection, setting the packet rate while configuring applies the connection;
  // the result of that is ignored.
  if ((n == kPollInstance || n == kCosInstance) && state == CONFIGURING) {
    uint16_t p, c;
    uint8_t failing;
    apply_attributes(&p, &c, &failing);
  } else if (state == ESTABLISHED) {
    // A client producer runs on the new rate from now on, and 0 stops its timed production.
    if (s.instanceType == IO_CONNECTION && Produces() && IsClient()) {
      if (v != 0)
        s.trigTimer.Set(linuxHlpClockMs() + v);
      else
        s.trigTimer.Cancel(1);
    }
    set_wd_timer();
  }
  return dn::kSuccess;
}

ASC::DeviceNetResult CONNECTION_O::set_watchdog_timeout_action(uint8_t v) {
  std::lock_guard<Mutex> g(st->mx);
  if (DeviceNetResult r = CheckSetAccess(kAttrWatchdogAction)) return r;
  // Explicit connections accept only auto delete or deferred delete; I/O connections accept values
  // up to AUTO_RESET.
  bool const ok = st->instanceType == MESSAGING_CONNECTION ? (v == AUTO_DELETE || v == DEFERRED_DELETE_ACTION)
                                                           : v <= AUTO_RESET;
  if (!ok) return dn::kInvalidAttributeValue;
  st->watchdogAction = v;
  return dn::kSuccess;
}

ASC::DeviceNetResult CONNECTION_O::set_produced_connection_path(path p) {
  std::lock_guard<Mutex> g(st->mx);
  if (DeviceNetResult r = CheckSetAccess(kAttrProducedPath)) return r;
  // Class and instance must be given and name an existing object; the attribute may be absent.
  ASC* o = p.cls == 0xFFFF || p.instance == 0xFFFF ? nullptr : instance(p.cls, p.instance);
  if (o == nullptr) return dn::kInvalidAttributeValue;
  st->producedPath = p;
  st->producing = o;
  return dn::kSuccess;
}

ASC::DeviceNetResult CONNECTION_O::set_consumed_connection_path(path p) {
  std::lock_guard<Mutex> g(st->mx);
  if (DeviceNetResult r = CheckSetAccess(kAttrConsumedPath)) return r;
  ASC* o = p.cls == 0xFFFF || p.instance == 0xFFFF ? nullptr : instance(p.cls, p.instance);
  if (o == nullptr) return dn::kInvalidAttributeValue;
  st->consumedPath = p;
  st->consuming = o;
  return dn::kSuccess;
}

ASC::DeviceNetResult CONNECTION_O::set_production_inhibit_time(uint16_t v) {
  std::lock_guard<Mutex> g(st->mx);
  if (DeviceNetResult r = CheckSetAccess(kAttrInhibit)) return r;
  // Not compared with the packet rate here; apply_attributes checks that while configuring.
  st->inhibit = v;
  return dn::kSuccess;
}

// ---- path codec

int CONNECTION_O::EncodePath(path const& p, uint8_t* out, uint16_t cap) {
  uint16_t n = 0;
  // One segment per level. A value up to 0xFF takes 2 bytes (type, value); a larger one takes 3
  // (type + 1, then little-endian). It fails when cap would be exceeded.
  auto segment = [&](uint8_t shortType, uint16_t v) {
    uint16_t const need = v <= 0xFF ? 2 : 3;
    if (n + need > cap) return false;
    if (v <= 0xFF) {
      out[n++] = shortType;
      out[n++] = static_cast<uint8_t>(v);
    } else {
      out[n++] = static_cast<uint8_t>(shortType + 1);
      put_le16(out + n, v);
      n = static_cast<uint16_t>(n + 2);
    }
    return true;
  };
  // The first 0xFFFF level ends the path. For example, class 4, instance 0x100, attribute 3
  // encodes as 20 04 25 00 01 30 03, 7 bytes.
  if (p.cls == 0xFFFF) return 0;
  if (!segment(0x20, p.cls)) return -1;
  if (p.instance == 0xFFFF) return n;
  if (!segment(0x24, p.instance)) return -1;
  if (p.attribute == 0xFFFF) return n;
  if (!segment(0x30, p.attribute)) return -1;
  return n;
}

ASC::DeviceNetResult CONNECTION_O::DecodePath(uint8_t const* data, uint16_t length, path* p) {
  path out;
  uint16_t i = 0;
  while (i < length) {
    uint8_t const seg = data[i++];
    uint16_t* field;
    // The segment type is in the upper 6 bits, the value size in the lower 2.
    switch (seg & 0xFC) {
      case 0x20:
        field = &out.cls;
        break;
      case 0x24:
        field = &out.instance;
        break;
      case 0x30:
        field = &out.attribute;
        break;
      default:
        return dn::kInvalidAttributeValue;
    }
    uint8_t const size = seg & 3;
    if (size == 3) return dn::kInvalidParameter;
    // Size 0 takes one byte, size 1 two little-endian bytes, and size 2 four bytes of which the
    // first two are read.
    uint16_t const bytes = size == 0 ? 1 : size == 1 ? 2 : 4;
    // A value cut off by the end of the data is refused.
    if (length - i < bytes) return dn::kInvalidParameter;
    *field = bytes == 1 ? data[i] : get_le16(data + i);
    i = static_cast<uint16_t>(i + bytes);
  }
  *p = out;
  return dn::kSuccess;
}

// ---------------------------------------------------------------- data transfer

void CONNECTION_O::log_defrag(CAN_MESSAGE const& f, char const* kind, uint8_t error, uint16_t soFar) {
  Log::Msg(Log::Warning, kConnSource, "can#%d (%x); defrag error %s (%s), count:%u, dlc:%u data:%x %x %x %x %x %x %x %x",
           cls.Controller().Number(), f.id & 0x7FF, kind,
           connxfer::DefragErrorName(static_cast<connxfer::DefragError>(error)), soFar, f.length, f.data[0],
           f.data[1], f.data[2], f.data[3], f.data[4], f.data[5], f.data[6], f.data[7]);
}

void CONNECTION_O::send_frame(uint8_t const* data, uint8_t length) {
  // Without a produced id nothing is sent.
  if (st->producedId > CAN_MAX_ID) return;
  CAN_MESSAGE m;
  m.id = st->producedId;
  m.length = length;
  if (length > 0) std::memcpy(m.data, data, length);
  cls.Controller().Write(m);
}

void CONNECTION_O::send_ack(uint8_t ackByte, uint8_t status) {
  // Three bytes: header with the fragmented bit set, the acknowledge byte, and the status.
  uint8_t const frame[3] = {static_cast<uint8_t>(st->header | connxfer::kFragmentedBit), ackByte, status};
  send_frame(frame, 3);
}

void CONNECTION_O::consume_data(CAN_MESSAGE const& frame) {
  // Runs on the link's receive task, which may wait only kConsumeWaitMs for the connection.
  if (!st->mx.Take(kConsumeWaitMs)) {
    // The receive task waits no longer: the frame waits in the backlog for
    // the next receive or the connection task. A frame dropped here would
    // take its whole message with it.
    if (st->backlog.Push(frame))
      st->repost.Post(EV_BACKLOG);
    else
      Log::Msg(Log::Warning, kConnSource, "busy ; must skip message : canid = %x", frame.id);
    return;
  }
  // Adopts the mutex taken by Take, so it is released on return.
  std::lock_guard<Mutex> g(st->mx, std::adopt_lock);
  // The backlog is drained first, so frames are consumed in the order they arrived.
  consume_backlog();
  consume_frame(frame);
}

void CONNECTION_O::consume_backlog() {
  CAN_MESSAGE f;
  while (st->backlog.Pop(&f)) consume_frame(f);
}

void CONNECTION_O::consume_frame(CAN_MESSAGE const& frame) {
  State_& s = *st;
  uint8_t const state = s.state.load();
  // Frames are dropped unless the connection is established or in deferred delete.
  if (state != ESTABLISHED && state != DEFERRED_DELETE) return;
  // A length above 8 is capped at the 8 data bytes a CAN frame holds.
  uint8_t const n = frame.length > 8 ? 8 : frame.length;
  uint16_t const before = s.assembler.Length();
  if (s.instanceType == MESSAGING_CONNECTION) {
    if (n >= 1) s.header = static_cast<uint8_t>((s.header & 0x3F) | (frame.data[0] & connxfer::kTransactionBit));
    connxfer::DefragStep step = s.assembler.Explicit(frame.data, n, s.consumedSize, s.noMessageYet);
    if (step.error != connxfer::DefragError::kNone && step.logError)
      log_defrag(frame, "exp", static_cast<uint8_t>(step.error), before);
    if (step.sendAck) send_ack(step.ackByte, step.ackStatus);
    if (step.gotAck) got_ack(step.gotAckCount, step.gotAckStatus);
    if (step.complete) {
      std::memcpy(s.rx, s.assembler.Data(), s.assembler.Length());
      s.rxLength = static_cast<uint16_t>(s.assembler.Length() | kRxComplete);
      s.assembler.Clear();
      s.noMessageYet = false;
      // The request is run later by a connection task, not on the receive task.
      s.repost.Post(EV_EXPLICIT_MESSAGE);
    }
    // Any frame on an explicit connection in deferred delete brings it back to established.
    if (state == DEFERRED_DELETE) s.state = ESTABLISHED;
  } else {
    connxfer::DefragStep step = s.assembler.Io(frame.data, n, s.consumedSize, s.noMessageYet);
    if (step.error != connxfer::DefragError::kNone && step.logError)
      log_defrag(frame, "i/o", static_cast<uint8_t>(step.error), before);
    if (step.complete) {
      s.noMessageYet = false;
      DeviceNetResult r = dn::kObjectDoesNotExist;
      if (s.consuming != nullptr)
        r = s.consuming->SetAttributeSingleEx(static_cast<uint8_t>(s.consumedPath.attribute), s.assembler.Data(),
                                              s.assembler.Length(), this);
      uint8_t const cl = s.trigger & 0x0F;
      // A server of class 2 or 3 answers each accepted message with a production at once.
      if (r == dn::kSuccess && !IsClient() && (cl == 2 || cl == 3)) private_transmit_io(nullptr, 0);
      s.assembler.Clear();
    }
  }
  // Each frame, complete or not, restarts the watchdog.
  set_wd_timer();
}

void CONNECTION_O::explicit_message() {
  State_& s = *st;
  // Nothing is done unless a whole message waits, so a repeated event is harmless.
  if ((s.rxLength & kRxComplete) == 0) return;
  uint16_t const length = s.rxLength & 0x3FF;
  s.rxLength = 0;
  if (length == 0) return;
  // A response goes to the client of transmit_exp; a request goes to the router.
  if (s.rx[0] & dn::kResponseBit) {
    if (s.client != nullptr) s.client->response_exp(s.rx, length);
    return;
  }
  // A new request cancels any fragmented reply still in progress.
  s.txTimer.Cancel(1);
  s.fragState = 0;
  // The reply buffer is at least MSGRTR::kMinReply and at most kBufferSize, whatever the produced
  // size.
  uint16_t replyLength = s.producedSize < MSGRTR::kMinReply ? MSGRTR::kMinReply : s.producedSize;
  if (replyLength > kBufferSize) replyLength = kBufferSize;
  cls.Router().execute(s.bodyFormat, s.rx, length, s.tx, &replyLength, InstanceNo());
  s.txLength = replyLength;
  // More than 7 bytes is fragmented. Up to 7 fits one frame after the header byte: for example, a
  // 5-byte reply goes out as a 6-byte frame.
  if (replyLength > 7) {
    s.txSent = 0;
    transmit_fragmentation(false);
  } else if (replyLength > 0) {
    uint8_t frame[8];
    // The header with bit 7 cleared: an unfragmented frame.
    frame[0] = static_cast<uint8_t>(s.header & 0x7F);
    std::memcpy(frame + 1, s.tx, replyLength);
    send_frame(frame, static_cast<uint8_t>(replyLength + 1));
    s.txLength = 0;
  }
}

void CONNECTION_O::transmit_fragmentation(bool retry) {
  State_& s = *st;
  // The acknowledge timer runs before the frame goes out: the acknowledge
  // may come at once.
  if (retry) {
    s.txTimer.Set(linuxHlpClockMs() + kFragmentAckMs);
    send_frame(s.inFlight, s.inFlightLength);
    return;
  }
  // An explicit message sends one fragment per call and the next on its acknowledge; I/O sends
  // every fragment in this loop without acknowledges.
  bool const expl = s.instanceType == MESSAGING_CONNECTION;
  uint8_t const chunk = expl ? connxfer::kExplicitChunk : connxfer::kIoChunk;
  do {
    bool last = false;
    uint8_t const fb = connxfer::NextFragmentByte(s.txLength, s.txSent, s.fragCount, chunk, &last);
    uint16_t const left = static_cast<uint16_t>(s.txLength - s.txSent);
    uint8_t const part = static_cast<uint8_t>(left < chunk ? left : chunk);
    uint8_t n = 0;
    if (expl) s.inFlight[n++] = static_cast<uint8_t>(s.header | connxfer::kFragmentedBit);
    s.inFlight[n++] = fb;
    std::memcpy(s.inFlight + n, s.tx + s.txSent, part);
    s.inFlightLength = static_cast<uint8_t>(n + part);
    // The count that got_ack matches: the low 6 bits of the fragment byte, or 0 for an only
    // fragment.
    s.fragCount = fb == connxfer::kOnlyFragment ? 0 : (fb & 0x3F);
    s.txSent = static_cast<uint16_t>(s.txSent + part);
    s.fragState = last ? 2 : 1;
    s.retry = 0;
    if (expl) s.txTimer.Set(linuxHlpClockMs() + kFragmentAckMs);
    send_frame(s.inFlight, s.inFlightLength);
  } while (!expl && s.fragState != 2);
  // An I/O send finishes within this call, so the transmit side is idle again at once.
  if (!expl) {
    s.fragState = 0;
    s.txLength = 0;
  }
}

void CONNECTION_O::got_ack(uint8_t count, uint8_t status) {
  State_& s = *st;
  // Acknowledges that arrive while idle, or that carry another count, are ignored.
  if (s.fragState == 0 || count != s.fragCount) return;
  if (status != 0 || s.fragState == 2) {
    // Done, or the peer refused the message.
    s.txTimer.Cancel(1);
    s.fragState = 0;
    s.txLength = 0;
    return;
  }
  transmit_fragmentation(false);
}

void CONNECTION_O::fragment_ack_timeout() {
  State_& s = *st;
  if (s.fragState == 0) return;
  // The first time-out resends the same fragment; the second gives up the message.
  if (s.retry == 0) {
    s.retry = 1;
    transmit_fragmentation(true);
    return;
  }
  s.fragState = 0;
  s.txLength = 0;
}

int CONNECTION_O::transmit_exp(EXP_MESSAGE_USER* client, uint8_t service, uint16_t clsId, uint16_t inst,
                               uint8_t const* data, uint16_t length, EXP_USER_PROTOCOL const* protocol) {
  std::lock_guard<Mutex> g(st->mx);
  State_& s = *st;
  Assert(s.instanceType == MESSAGING_CONNECTION && "this->instance_type == MESSAGING_CONNECTION");
  Assert(client != nullptr && "originator_local != __null");
  // Refused while a fragmented message is still going out.
  if (s.fragState != 0) return -1;
  uint8_t msg[kBufferSize];
  uint16_t n = 0;
  msg[n++] = service;
  // Body format 0 sends class and instance in one byte each, 1 a one-byte class and two-byte
  // instance, 2 both in two bytes, 3 a two-byte class and one-byte instance.
  bool const wideClass = s.bodyFormat == 2 || s.bodyFormat == 3;
  bool const wideInstance = s.bodyFormat == 1 || s.bodyFormat == 2;
  if (wideClass) {
    put_le16(msg + n, clsId);
    n = static_cast<uint16_t>(n + 2);
  } else {
    msg[n++] = static_cast<uint8_t>(clsId);
  }
  if (wideInstance) {
    put_le16(msg + n, inst);
    n = static_cast<uint16_t>(n + 2);
  } else {
    msg[n++] = static_cast<uint8_t>(inst);
  }
  uint16_t const head = protocol != nullptr ? protocol->request_header : 0;
  uint16_t const tail = protocol != nullptr ? protocol->request_trailer : 0;
  uint32_t const total = uint32_t{n} + head + length + tail;
  // The whole message must fit both the produced size and the buffer. For example, format 0 with
  // two data bytes makes 5 bytes and one 6-byte frame.
  if (total > s.producedSize || total > kBufferSize) return -1;
  if (head) std::memcpy(msg + n, protocol->buffer, head);
  n = static_cast<uint16_t>(n + head);
  if (length) std::memcpy(msg + n, data, length);
  n = static_cast<uint16_t>(n + length);
  // The trailer follows the header in protocol->buffer.
  if (tail) std::memcpy(msg + n, protocol->buffer + head, tail);
  n = static_cast<uint16_t>(n + tail);
  // Stored before the state check, so a refused send still leaves client set.
  s.client = client;
  if (s.state.load() != ESTABLISHED) return -1;
  std::memcpy(s.tx, msg, n);
  s.txLength = n;
  if (n <= 7) {
    uint8_t frame[8];
    frame[0] = static_cast<uint8_t>(s.header & 0x7F);
    std::memcpy(frame + 1, msg, n);
    send_frame(frame, static_cast<uint8_t>(n + 1));
    s.txLength = 0;
  } else {
    s.txSent = 0;
    transmit_fragmentation(false);
  }
  return 0;
}

int CONNECTION_O::private_transmit_io(uint8_t const* data, uint16_t length) {
  std::lock_guard<Mutex> g(st->mx);
  State_& s = *st;
  Assert(s.instanceType == IO_CONNECTION && "this->instance_type == IO_CONNECTION");
  uint32_t const now = linuxHlpClockMs();
  // The signed difference keeps the check right when the ms clock wraps. For example, with an
  // inhibit of 50, last at 1000 and now at 1020, 20 < 50, so production is held back and
  // re-triggered at 1050.
  if (s.inhibit != 0 && static_cast<int32_t>(now - s.lastProduction) < static_cast<int32_t>(s.inhibit)) {
    ++s.heldBack;
    s.trigTimer.Set(s.lastProduction + s.inhibit);
    return -1;
  }
  if (s.heldBack > 0) --s.heldBack;
  // Set even if the production below fails, so the inhibit time counts from this attempt.
  s.lastProduction = now;
  if (s.state.load() != ESTABLISHED || s.producing == nullptr) return -1;
  // A produced size of 0 sends an empty frame.
  if (s.producedSize == 0) {
    send_frame(nullptr, 0);
  } else {
    uint16_t n = length;
    if (data == nullptr) {
      // Without data, the produced attribute is read into the transmit buffer, up to kBufferSize.
      n = kBufferSize;
      if (s.producing->GetAttributeSingle(static_cast<uint8_t>(s.producedPath.attribute), s.tx, &n) != dn::kSuccess)
        return -1;
    } else {
      if (n > kBufferSize) return -1;
      std::memcpy(s.tx, data, n);
    }
    if (n > s.producedSize) return -1;
    s.txLength = n;
    // A produced size above 8 always uses fragmentation, even for short data.
    if (s.producedSize > 8) {
      s.txSent = 0;
      transmit_fragmentation(false);
    } else {
      send_frame(s.tx, static_cast<uint8_t>(n));
    }
  }
  s.producing->AttributeSingleProduced();
  if (InstanceNo() == kCosInstance && s.consuming != nullptr && s.consuming != s.producing)
    s.consuming->AttributeSingleProduced();
  if (IsClient() && s.packetRate != 0)
    s.trigTimer.Set(now + (s.heldBack > 0 ? s.inhibit : s.packetRate));
  return 0;
}

int CONNECTION_O::transmit_io(uint8_t const* data, uint16_t length) {
  {
    std::lock_guard<Mutex> g(st->mx);
    // Only a client I/O connection with production trigger bits (0x70) set may be sent to on
    // demand.
    if (st->instanceType != IO_CONNECTION || !IsClient() || (st->trigger & 0x70) == 0) return -1;
  }
  // The mutex is released first; private_transmit_io takes it again.
  return private_transmit_io(data, length);
}

void CONNECTION_O::transmit_kick() {
  std::lock_guard<Mutex> g(st->mx);
  if (st->instanceType != IO_CONNECTION || !IsClient() || (st->trigger & 0x70) == 0) return;
  // Schedules a production one inhibit time from now, instead of producing on the caller's thread.
  st->trigTimer.Set(linuxHlpClockMs() + st->inhibit);
}
