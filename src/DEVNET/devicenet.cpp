// The DeviceNet object: duplicate MAC id check, bus-off settings, the
// predefined master/slave connection set and the node search.
#include "DEVNET/devicenet.h"

#include <mutex>

#include "DEVNET/ackhandler.h"
#include "DEVNET/connection.h"
#include "DEVNET/dncodec.h"
#include "DEVNET/msgrtr.h"
#include "DEVNET/ucmm.h"
#include "OS/clock.h"
#include "OS/semaphore.h"
#include "lib/core/sys/zel_assert.h"
#include "lib/core/sys/whole.h"

namespace {

constexpr uint32_t kStdIdMask = 0x7FF;
constexpr uint8_t kCheckLength = 7;
constexpr uint8_t kResponseFlag = 0x80;
constexpr uint8_t kMaxMac = 63;
constexpr uint8_t kNoMaster = 255;
constexpr uint8_t kCountedTimeouts = 2;   // time-outs after a seen request that put the node on line
constexpr uint8_t kRequestsToSee = 2;
constexpr uint32_t kWhoSteps = 100;       // 1 ms steps of a node search
constexpr uint32_t kWhoMaxAgeMs = 20000;
constexpr uint8_t kAttrMac = 1, kAttrBaud = 2, kAttrBusOffInterrupt = 3, kAttrBusOffCounter = 4;
constexpr uint8_t kAdditionalChoice = 2;      // additional code: the allocation choice
constexpr uint8_t kAdditionalResource = 4;    // additional code: no connection
constexpr uint8_t kAdditionalOtherMaster = 1;
constexpr uint8_t kChoiceCosSuppressed = DEVICE_NET_O::kChoiceCos | DEVICE_NET_O::kChoiceAckSuppression;
constexpr uint8_t kMaxBaudCode = 2;

// Identifiers of the predefined set and the check.
uint16_t DnetGroup1Id(uint8_t message, uint8_t mac) { return static_cast<uint16_t>(message * 64 + mac); }
uint16_t DnetGroup2Id(uint8_t mac, uint8_t message) { return static_cast<uint16_t>(0x400 + mac * 8 + message); }
uint16_t DnetCheckId(uint8_t mac) { return DnetGroup2Id(mac, 7); }

// The node search's callback while none is asked for: accepts nothing.
class NoNodeWanted final : public DupMacCallback {
 public:
  bool Include(uint8_t, uint8_t const*, uint8_t) override { return false; }
};
NoNodeWanted noNodeWanted;

ASC::DeviceNetResult LengthOf(uint16_t length, uint16_t want) {
  if (length < want) return dn::kNotEnoughData;
  if (length > want) return dn::kTooMuchData;
  return dn::kSuccess;
}

bool Answer(ASC::DeviceNetResult r, uint8_t additionalCode, uint8_t* general, uint8_t* additional) {
  if (r == dn::kSuccess) return true;
  *general = r;
  *additional = additionalCode;
  return false;
}

}  // namespace

// Actions: 0 communication fault, 1 clear the count and send a request,
// 2 send a request, 3 send a response, 4 nothing, 5 state 2 and count up,
// 6 nothing.
uint8_t const DEVICE_NET_O::action_table[6][5] = {
    // states: non-existent, sending, waiting, fault, on line
    {1, 6, 6, 6, 6},   // start
    {6, 5, 6, 6, 6},   // own request seen
    {6, 0, 0, 6, 3},   // request received
    {6, 4, 2, 6, 4},   // time-out
    {1, 1, 1, 1, 1},   // restart
    {6, 0, 0, 6, 0},   // response received or link error
};

struct DEVICE_NET_O::Impl {
  explicit Impl(uint16_t network) : classObject(new DEVICE_NET_C(network)) {}

  // The check: event handling under checkMx (the task and the receive task).
  Mutex checkMx;
  uint8_t seen = 0;   // own requests seen on the bus since the last request count reset
  Semaphore answer{0, 1};
  Semaphore restart{0, 1};
  // Set with a signal of restart when a duplicate was found while on line.
  std::atomic<bool> offBus{false};

  // Bus-off settings.
  std::atomic<uint8_t> busOffInterrupt{0};
  std::atomic<uint8_t> busOffCounter{0};

  // The predefined set: changed under the Connection class mutex; read
  // without it.
  std::atomic<uint8_t> choice{0};
  std::atomic<uint8_t> master{kNoMaster};
  std::atomic<uint8_t> supported{kChoiceExplicit};
  uint16_t parent = 0;
  uint16_t polledConsumedSize = 0;
  path polledConsumedPath;
  uint16_t polledProducedSize = 0;
  path polledProducedPath;
  uint16_t cosProducedSize = 0;
  path cosProducedPath;
  std::unique_ptr<ACKHANDLER_O> ackHandler;

  // The node search.
  Mutex whoMx;
  Mutex callbackMx;   // the callback and the found mask
  DupMacCallback* callback = &noNodeWanted;
  uint64_t found = 0;

  // The class object until it is published (then the tree holds it).
  DEVICE_NET_C* classObject;
  bool classPublished = false;
};

// ---------------------------------------------------------------- DEVICE_NET_C

DEVICE_NET_C::DEVICE_NET_C(uint16_t network) : ASC(network, dn::kDeviceNetClass, 0) {}

bool DEVICE_NET_C::execute(uint8_t service, uint8_t const* request, uint16_t length, uint8_t* reply,
                           uint16_t* replyLength, uint8_t* general, uint8_t* additional) {
  DeviceNetResult r = dn::kServiceNotSupported;
  if (service == dn::kGetAttributeSingle) {
    r = LengthOf(length, 1);
    if (r == dn::kSuccess) r = GetClassRevision(kRevision, request[0], reply, replyLength);
  }
  return Answer(r, dn::kNoAdditional, general, additional);
}

// ---------------------------------------------------------------- DEVICE_NET_O

DEVICE_NET_O::DEVICE_NET_O(CONNECTION_C& c)
    : ASC(c.Network(), dn::kDeviceNetClass, 1),
      LINK_CONSUMER(c.Link()),
      Task("DeviceNet Task", kTaskPriority, kTaskStack),
      cls(c),
      impl(std::make_unique<Impl>(c.Network())) {}

DEVICE_NET_O::~DEVICE_NET_O() {
  Assert(cls.Flags().shutdown && "conn_cls.link.flags.shutdown");
  impl->restart.Signal();
  impl->answer.Signal();
  WaitFinished();
  release_connection_ids();
  {
    // The set goes with its object, before the Acknowledge Handler that its
    // change-of-state connection consumes into.
    CONNECTION_C::Guard g(cls);
    DeleteSetConnection(CONNECTION_O::kCosInstance);
    DeleteSetConnection(CONNECTION_O::kPollInstance);
    DeleteSetConnection(CONNECTION_O::kExplicitInstance);
  }
  impl->ackHandler.reset();
  std::lock_guard<Mutex> g(TreeLock());
  remove();
  if (impl->classPublished) {
    // The class object goes with its instance.
    if (ASC* c = instance(dn::kDeviceNetClass, 0); c == impl->classObject && c->FirstChild() == nullptr)
      delete c;
  } else {
    delete impl->classObject;
  }
}

void DEVICE_NET_O::Publish() {
  {
    std::lock_guard<Mutex> g(TreeLock());
    if (instance(dn::kDeviceNetClass, 0) == nullptr) {
      impl->classObject->Publish();
      impl->classPublished = true;
    } else {
      delete impl->classObject;
      impl->classObject = nullptr;
    }
    ASC::Publish();
    // The change-of-state acknowledgements of the predefined set.
    if (instance(dn::kAckHandlerClass, 1) == nullptr) {
      if (instance(dn::kAckHandlerClass, 0) == nullptr) whole::Make<ACKHANDLER_C>(Network());
      impl->ackHandler = std::make_unique<ACKHANDLER_O>(Network(), CONNECTION_O::kCosInstance);
      impl->ackHandler->Publish();
    }
  }
  ReleaseStart();
}

bool DEVICE_NET_O::Owned() const { return impl->choice.load() != 0; }
uint8_t DEVICE_NET_O::MasterMac() const { return impl->master.load(); }
uint8_t DEVICE_NET_O::AllocationChoice() const { return impl->choice.load(); }

// ---------------------------------------------------------------- the check

namespace {

// The check message of a node: port, vendor id and serial number.
CAN_MESSAGE CheckMessage(CONNECTION_C& cls, bool response) {
  DNParameter& p = cls.Parameters();
  CAN_MESSAGE m;
  m.id = DnetCheckId(p.MACId());
  m.length = kCheckLength;
  m.data[0] = static_cast<uint8_t>((cls.Controller().Number() + 1) & 0x7F);
  if (response) m.data[0] |= kResponseFlag;
  uint16_t vendor = p.VendorId();
  uint32_t serial = p.SerialNumber();
  m.data[1] = static_cast<uint8_t>(vendor);
  m.data[2] = static_cast<uint8_t>(vendor >> 8);
  for (int i = 0; i < 4; ++i) m.data[3 + i] = static_cast<uint8_t>(serial >> (8 * i));
  return m;
}

}  // namespace

// Runs the action of the event in the current state (under checkMx).
void DEVICE_NET_O::HandleCheckEvent(uint8_t event) {
  std::lock_guard<Mutex> lock(impl->checkMx);
  uint8_t const state = checkState.load();
  if (event > kEvResponseOrLinkError || state > kOnLine) return;
  switch (action_table[event][state]) {
    case 0:   // a duplicate, or the link failed: off the bus
      cls.Controller().bus_off();
      cls.Link().set_network_state(NETWORK_CRITICAL);
      checkState = kCommunicationFault;
      impl->answer.Signal();
      // On line, the connections and the unconnected port go too: the task
      // closes them down (not on the receive task, which may run this).
      if (state == kOnLine) {
        impl->offBus = true;
        impl->restart.Signal();
      }
      break;
    case 1:
      impl->seen = 0;
      [[fallthrough]];
    case 2: {
      // The echo tells when the request has really gone out on the bus.
      CAN_MESSAGE m = CheckMessage(cls, false);
      m.id |= CAN_PSEUDO_ECHO;
      checkState = kSendingRequest;
      cls.Controller().Write(m);
      break;
    }
    case 3:
      cls.Controller().WriteExpedited(CheckMessage(cls, true));
      break;
    case 5:
      checkState = kWaitingResponse;
      if (impl->seen < 255) ++impl->seen;
      break;
    default:
      break;
  }
}

void DEVICE_NET_O::Main() {
  LINK_FLAGS& flags = cls.Flags();
  while (!flags.shutdown) {
    uint16_t const checkId = DnetCheckId(cls.OwnMac());
    cls.Controller().reset();
    set_connection_id(checkId);
    // The checks of the other nodes: which of them come on line.
    for (uint8_t mac = 0; mac <= kMaxMac; ++mac)
      if (mac != cls.OwnMac()) claim_connection_id(DnetCheckId(mac));
    checkState = kNonExistent;
    HandleCheckEvent(kEvStart);
    uint8_t counted = 0;
    while (!flags.shutdown) {
      if (impl->answer.Wait(static_cast<long>(kCheckTimeoutMs))) {
        if (checkState.load() == kCommunicationFault) break;
        continue;
      }
      bool online = false;
      {
        std::lock_guard<Mutex> lock(impl->checkMx);
        uint8_t const state = checkState.load();
        if (state == kCommunicationFault) break;
        if (impl->seen > 0) ++counted;
        if (counted >= kCountedTimeouts && (state == kSendingRequest || state == kWaitingResponse)) {
          checkState = kOnLine;
          online = true;
        }
      }
      if (online) {
        cls.OnLine();
        break;
      }
      // A further request only while fewer than two were seen.
      std::lock_guard<Mutex> lock(impl->checkMx);
      if (checkState.load() == kWaitingResponse && impl->seen >= kRequestsToSee) continue;
      HandleCheckEvent(kEvTimeout);
    }
    // Off line after a duplicate, or on line: either way until a restart.
    if (flags.shutdown) break;
    impl->restart.Wait();
    while (!flags.shutdown && impl->offBus.exchange(false)) {
      // A duplicate of the own MAC id found while on line: every connection
      // and the unconnected port close, the red LED stays on until a restart.
      cls.CloseDown();
      cls.Link().set_network_state(NETWORK_CRITICAL);
      impl->restart.Wait();
    }
    if (flags.shutdown) break;
    cls.OffLine();
    while (impl->answer.Wait(0L)) {
    }
    release_connection_ids();
  }
}

bool DEVICE_NET_O::get_connection_user(uint32_t id) const { return Link().get_user(id) == this; }

void DEVICE_NET_O::Restart() {
  {
    std::lock_guard<Mutex> lock(impl->checkMx);
    if (checkState.load() == kSendingRequest) {
      HandleCheckEvent(kEvRestart);
      return;
    }
  }
  impl->restart.Signal();
}

void DEVICE_NET_O::link_error() { HandleCheckEvent(kEvResponseOrLinkError); }

void DEVICE_NET_O::consume_data(CAN_MESSAGE const& message) {
  uint16_t const id = static_cast<uint16_t>(message.id & kStdIdMask);
  bool const echo = (message.id & ~kStdIdMask) == CAN_PSEUDO_ECHO;
  // Only frames on the own check id are events; the checks of other nodes
  // tell the UCMM which of them came on line, and the node search whom it
  // found.
  if (id != DnetCheckId(cls.OwnMac())) {
    if (echo) return;
    uint8_t const mac = static_cast<uint8_t>((id >> 3) & kMaxMac);
    if (message.length == kCheckLength) {
      uint64_t sender = message.data[0] & ~kResponseFlag;
      for (int i = 1; i < kCheckLength; ++i) sender = sender << 8 | message.data[i];
      cls.Ucmm().NoteCheck(mac, (message.data[0] & kResponseFlag) != 0, sender);
    }
    std::lock_guard<Mutex> lock(impl->callbackMx);
    if (impl->callback->Include(mac, message.data, message.length)) impl->found |= uint64_t{1} << mac;
    return;
  }
  if (echo) {
    HandleCheckEvent(kEvOwnRequestSeen);
    return;
  }
  // A check message has 7 bytes; anything else on the id is no request and
  // no answer of another node, and must not take the node off the bus.
  if (message.length != kCheckLength) return;
  HandleCheckEvent((message.data[0] & kResponseFlag) ? kEvResponseOrLinkError : kEvRequestReceived);
}

// ---------------------------------------------------------------- node search

uint64_t DEVICE_NET_O::Who(uint64_t exclude, DupMacCallback* callback) {
  if (callback == nullptr) return cls.Ucmm().Who(exclude, true, kWhoMaxAgeMs);
  std::lock_guard<Mutex> whoLock(impl->whoMx);
  if (!OnLine()) return 0;
  {
    std::lock_guard<Mutex> lock(impl->callbackMx);
    impl->found = 0;
    impl->callback = callback;
  }
  exclude |= uint64_t{1} << (cls.OwnMac() & kMaxMac);
  uint64_t const wanted = ~exclude;
  uint64_t taken = 0;
  uint32_t steps = 0;
  CAN_MESSAGE request = CheckMessage(cls, false);
  for (uint8_t mac = 0; mac <= kMaxMac; ++mac) {
    uint64_t const bit = uint64_t{1} << mac;
    if (exclude & bit) continue;
    uint16_t const id = DnetCheckId(mac);
    // The check ids of other nodes are held while the node watches them;
    // one that another consumer holds is left alone.
    LINK_CONSUMER const* const holder = Link().get_user(id);
    if (holder != nullptr && holder != this) continue;
    if (holder == nullptr) {
      set_connection_id(id);
      taken |= bit;
    }
    request.id = id;
    cls.Controller().Write(request);
    linuxHlpSleep(1);
    ++steps;
  }
  auto foundNow = [this] {
    std::lock_guard<Mutex> lock(impl->callbackMx);
    return impl->found;
  };
  while (steps < kWhoSteps && (foundNow() & wanted) != wanted) {
    linuxHlpSleep(1);
    ++steps;
  }
  for (uint8_t mac = 0; mac <= kMaxMac; ++mac) {
    if (!(taken & (uint64_t{1} << mac))) continue;
    if (get_connection_user(DnetCheckId(mac))) reset_connection_id(DnetCheckId(mac));
    if ((foundNow() & wanted) != wanted) linuxHlpSleep(1);
  }
  std::lock_guard<Mutex> lock(impl->callbackMx);
  impl->callback = &noNodeWanted;
  return impl->found;
}

// ---------------------------------------------------------------- attributes

bool DEVICE_NET_O::execute(uint8_t service, uint8_t const* request, uint16_t length, uint8_t* reply,
                           uint16_t* replyLength, uint8_t* general, uint8_t* additional) {
  DeviceNetResult r;
  uint8_t add = dn::kNoAdditional;
  switch (service) {
    case dn::kGetAttributeSingle:
      r = LengthOf(length, 1);
      if (r == dn::kSuccess) r = GetAttributeSingle(request[0], reply, replyLength);
      break;
    case dn::kSetAttributeSingle:
      r = length < 1 ? DeviceNetResult{dn::kNotEnoughData}
                     : SetAttributeSingle(request[0], request + 1, static_cast<uint16_t>(length - 1));
      *replyLength = 0;
      break;
    case dn::kAllocateService:
      r = Allocate(request, length, reply, replyLength, *general, &add);
      break;
    case dn::kReleaseService:
      r = Release(request, length, &add);
      *replyLength = 0;
      break;
    default:
      r = dn::kServiceNotSupported;
      break;
  }
  return Answer(r, add, general, additional);
}

std::span<DnAttr<DEVICE_NET_O> const> DEVICE_NET_O::Attributes() {
  using D = DEVICE_NET_O;
  static constexpr DnAttr<D> kRows[] = {
      // MAC id and baud rate: parameters that cannot store one refuse the
      // set before its data is looked at.
      {.id = kAttrMac, .access = dnattr::kGetSet, .width = 1,
       .read = [](D& d) -> uint32_t { return d.cls.Parameters().MACId(); },
       .write = [](D& d, uint32_t v) -> DeviceNetResult {
         if (v > kMaxMac) return dn::kInvalidAttributeValue;
         return d.cls.Parameters().SetMACId(static_cast<uint8_t>(v)) == 0 ? dn::kSuccess : dn::kAttributeNotSettable;
       },
       .allow = [](D& d, DnAttr<D> const&) -> DeviceNetResult {
         DNParameter& p = d.cls.Parameters();
         return p.SetMACId(p.MACId()) == 0 ? dn::kSuccess : dn::kAttributeNotSettable;
       }},
      {.id = kAttrBaud, .access = dnattr::kGetSet, .width = 1,
       .read = [](D& d) -> uint32_t { return d.cls.Parameters().BaudRate(); },
       .write = [](D& d, uint32_t v) -> DeviceNetResult {
         if (v > kMaxBaudCode) return dn::kInvalidAttributeValue;
         return d.cls.Parameters().SetBaudRate(static_cast<DNBaudRates>(v)) == 0 ? dn::kSuccess
                                                                                 : dn::kAttributeNotSettable;
       },
       .allow = [](D& d, DnAttr<D> const&) -> DeviceNetResult {
         DNParameter& p = d.cls.Parameters();
         return p.SetBaudRate(static_cast<DNBaudRates>(p.BaudRate())) == 0 ? dn::kSuccess
                                                                             : dn::kAttributeNotSettable;
       }},
      {.id = kAttrBusOffInterrupt, .access = dnattr::kGetSet, .width = 1,
       .read = [](D& d) -> uint32_t { return d.impl->busOffInterrupt.load(); },
       .write = [](D& d, uint32_t v) -> DeviceNetResult {
         if (v > 1) return dn::kInvalidAttributeValue;
         d.impl->busOffInterrupt = static_cast<uint8_t>(v);
         return dn::kSuccess;
       }},
      // Any set clears the counter, whatever its data.
      {.id = kAttrBusOffCounter, .access = dnattr::kGetSet,
       .encode = [](D& d, uint8_t* buffer, uint16_t* length) { return PutFixed(1, d.impl->busOffCounter.load(), buffer, length); },
       .decode = [](D& d, uint8_t const*, uint16_t) -> DeviceNetResult {
         d.impl->busOffCounter = 0;
         return dn::kSuccess;
       }},
      // Allocation choice, then the master's MAC id.
      {.id = dn::kAttrAllocation, .width = 2, .read = [](D& d) -> uint32_t {
         d.update_allocation_information();
         return d.impl->choice.load() | static_cast<uint32_t>(d.impl->master.load()) << 8;
       }},
  };
  return kRows;
}

ASC::DeviceNetResult DEVICE_NET_O::GetAttributeSingle(uint8_t attribute, uint8_t* buffer, uint16_t* length) {
  return GetByRows(Attributes(), *this, attribute, buffer, length);
}

ASC::DeviceNetResult DEVICE_NET_O::SetAttributeSingle(uint8_t attribute, uint8_t const* data, uint16_t length) {
  return SetByRows(Attributes(), *this, attribute, data, length);
}

int DEVICE_NET_O::instanceReset(int) {
  impl->busOffInterrupt = 0;
  impl->busOffCounter = 0;
  {
    // Tree before class, as every deletion takes them.
    CONNECTION_C::Guard g(cls);
    impl->choice = 0;
    impl->master = kNoMaster;
    impl->parent = 0;
  }
  std::lock_guard<Mutex> lock(impl->checkMx);
  checkState = kNonExistent;
  return 0;
}

// ---------------------------------------------------------------- the predefined set

void DEVICE_NET_O::set_polled_io(uint16_t consumedSize, path consumedPath, uint16_t producedSize,
                                 path producedPath) {
  std::lock_guard<Mutex> g(cls.ClassLock());
  impl->polledConsumedSize = consumedSize;
  impl->polledConsumedPath = consumedPath;
  impl->polledProducedSize = producedSize;
  impl->polledProducedPath = producedPath;
  impl->supported |= kChoicePolled;
}

void DEVICE_NET_O::set_change_of_state(uint16_t producedSize, path producedPath) {
  std::lock_guard<Mutex> g(cls.ClassLock());
  impl->cosProducedSize = producedSize;
  impl->cosProducedPath = producedPath;
  impl->supported |= kChoiceCosSuppressed;
}

namespace {

bool IsState(CONNECTION_O* c, uint8_t state) { return c != nullptr && c->State() == state; }

}  // namespace

void DEVICE_NET_O::update_allocation_information() {
  std::lock_guard<Mutex> g(cls.ClassLock());
  uint8_t choice = impl->choice;
  CONNECTION_O* exp = cls.Connection(CONNECTION_O::kExplicitInstance);
  CONNECTION_O* poll = cls.Connection(CONNECTION_O::kPollInstance);
  if (!IsState(exp, CONNECTION_O::ESTABLISHED)) choice &= static_cast<uint8_t>(~kChoiceExplicit);
  if (!IsState(poll, CONNECTION_O::CONFIGURING) && !IsState(poll, CONNECTION_O::ESTABLISHED))
    choice &= static_cast<uint8_t>(~kChoicePolled);
  if (cls.Connection(CONNECTION_O::kCosInstance) == nullptr)
    choice &= static_cast<uint8_t>(~kChoiceCosSuppressed);
  impl->choice = choice;
  if (choice == 0) impl->master = kNoMaster;
}

bool DEVICE_NET_O::anyone_established() {
  std::lock_guard<Mutex> g(cls.ClassLock());
  uint8_t const choice = impl->choice;
  return ((choice & kChoicePolled) &&
          IsState(cls.Connection(CONNECTION_O::kPollInstance), CONNECTION_O::ESTABLISHED)) ||
         ((choice & kChoiceCos) &&
          IsState(cls.Connection(CONNECTION_O::kCosInstance), CONNECTION_O::ESTABLISHED));
}

bool DEVICE_NET_O::IoEstablished() const {
  return IsState(cls.Connection(CONNECTION_O::kPollInstance), CONNECTION_O::ESTABLISHED) ||
         IsState(cls.Connection(CONNECTION_O::kCosInstance), CONNECTION_O::ESTABLISHED);
}

bool DEVICE_NET_O::paternity_test(uint16_t instance) {
  std::lock_guard<Mutex> g(cls.ClassLock());
  return instance != 0 && instance == impl->parent && IoEstablished();
}

void DEVICE_NET_O::release_my_children(uint16_t instance) {
  CONNECTION_C::Guard g(cls);
  if (IoEstablished()) return;
  if (instance != 0 && instance == impl->parent) {
    DeleteSetConnection(CONNECTION_O::kCosInstance);
    DeleteSetConnection(CONNECTION_O::kPollInstance);
    impl->choice &= static_cast<uint8_t>(~(kChoicePolled | kChoiceCosSuppressed));
    if (impl->choice == 0) impl->master = kNoMaster;
  } else if (instance != CONNECTION_O::kPollInstance && instance != CONNECTION_O::kCosInstance) {
    if (impl->parent != 0 && IsState(cls.Connection(impl->parent), CONNECTION_O::DEFERRED_DELETE))
      DeleteSetConnection(impl->parent);
  }
}

// Under the class mutex.
void DEVICE_NET_O::DeleteSetConnection(uint16_t instance) {
  CONNECTION_O* c = cls.Connection(instance);
  if (c != nullptr) cls.DeleteObject(c);
}

ASC::DeviceNetResult DEVICE_NET_O::Allocate(uint8_t const* request, uint16_t length, uint8_t* reply,
                                            uint16_t* replyLength, uint16_t requester, uint8_t* additional) {
  CONNECTION_C::Guard g(cls);
  if (impl->polledConsumedPath.Undefined()) return dn::kServiceNotSupported;
  if (DeviceNetResult r = LengthOf(length, 2)) return r;
  uint8_t const choice = request[0];
  uint8_t const master = request[1];
  if (master > kMaxMac) return dn::kInvalidParameter;
  if (impl->choice != 0 && impl->master != master) {
    *additional = kAdditionalOtherMaster;
    return dn::kObjectStateConflict;
  }
  update_allocation_information();
  *additional = kAdditionalChoice;
  if (choice & impl->choice) return dn::kAlreadyInState;
  if (choice == 0) return dn::kInvalidAttributeValue;
  if (choice & ~impl->supported) return dn::kResourceUnavailable;
  if (choice == kChoiceAckSuppression) return dn::kInvalidAttributeValue;
  *additional = kAdditionalResource;

  uint8_t const own = cls.OwnMac();
  if (choice & kChoiceExplicit) {
    DeleteSetConnection(CONNECTION_O::kExplicitInstance);
    if (!cls.CreateObject(DnetGroup2Id(own, 3), DnetGroup2Id(own, 4), 2, cls.Router().get_msg_body_format(),
                          master, 0, true, CONNECTION_O::kExplicitInstance))
      return dn::kResourceUnavailable;
  }
  if (choice & kChoicePolled) {
    if (impl->choice & kChoiceCos) return dn::kResourceUnavailable;
    DeleteSetConnection(CONNECTION_O::kPollInstance);
    if (!MakePolled(impl->polledProducedSize)) return dn::kResourceUnavailable;
  }
  if (choice & kChoiceCos) {
    DeleteSetConnection(CONNECTION_O::kCosInstance);
    if (IsState(cls.Connection(CONNECTION_O::kPollInstance), CONNECTION_O::TIMED_OUT))
      DeleteSetConnection(CONNECTION_O::kPollInstance);
    bool const suppressed = (choice & kChoiceAckSuppression) != 0;
    if (cls.Connection(CONNECTION_O::kPollInstance) == nullptr) {
      bool made;
      if (suppressed) {
        // Only consumes the master's polled data.
        CONNECTION_O* c = cls.CreateObject(DnetGroup2Id(own, 5), impl->polledConsumedSize,
                                           impl->polledConsumedPath, CONNECTION_O::kNoId, 0, undef_path,
                                           0x80, CONNECTION_O::kPollInstance);
        if (c) c->set_initial_comm_characteristics(0x01);
        made = c != nullptr;
      } else {
        made = MakePolled(0);
      }
      if (!made) return dn::kResourceUnavailable;
    }
    CONNECTION_O* cos;
    if (suppressed) {
      cos = cls.CreateObject(DnetGroup1Id(13, own), impl->cosProducedSize, impl->cosProducedPath, 0x10,
                             CONNECTION_O::kCosInstance);
      if (cos) {
        cos->set_initial_comm_characteristics(0x0F);
        cos->set_production_inhibit_time(0);
      }
    } else {
      // The master acknowledges each production to the Acknowledge Handler.
      ACKHANDLER_O* ack = dynamic_cast<ACKHANDLER_O*>(instance(dn::kAckHandlerClass, 1));
      if (ack == nullptr) return dn::kResourceUnavailable;
      ack->SetProducerAppObject(impl->cosProducedPath);
      cos = cls.CreateObject(DnetGroup2Id(own, 2), 0, path(ack, 0xFFFF), DnetGroup1Id(13, own),
                             impl->cosProducedSize, impl->cosProducedPath, 0x13, CONNECTION_O::kCosInstance);
    }
    if (cos == nullptr) return dn::kResourceUnavailable;
  }
  impl->parent = cls.Connection(CONNECTION_O::kExplicitInstance) != nullptr ? uint16_t{CONNECTION_O::kExplicitInstance}
                                                                           : requester;
  impl->choice |= choice;
  impl->master = master;
  DataEncoder enc(reply, replyLength);
  enc += cls.Router().get_msg_body_format();
  *additional = dn::kNoAdditional;
  return enc;
}

// Under the class mutex: the polled connection of the set, producing
// producedSize bytes.
bool DEVICE_NET_O::MakePolled(uint16_t producedSize) {
  uint8_t const own = cls.OwnMac();
  CONNECTION_O* c = cls.CreateObject(DnetGroup2Id(own, 5), impl->polledConsumedSize, impl->polledConsumedPath,
                                     DnetGroup1Id(15, own), producedSize, impl->polledProducedPath, 0x83,
                                     CONNECTION_O::kPollInstance);
  if (c == nullptr) return false;
  c->set_initial_comm_characteristics(0x01);
  return true;
}

ASC::DeviceNetResult DEVICE_NET_O::Release(uint8_t const* request, uint16_t length, uint8_t* additional) {
  CONNECTION_C::Guard g(cls);
  if (impl->polledConsumedPath.Undefined()) return dn::kServiceNotSupported;
  if (DeviceNetResult r = LengthOf(length, 1)) return r;
  uint8_t const choice = request[0];
  *additional = kAdditionalChoice;
  if (choice == 0) return dn::kInvalidAttributeValue;
  if (choice & ~impl->supported) return dn::kResourceUnavailable;
  // A polled or change-of-state connection that timed out may be released
  // even when its bit was already cleared.
  uint8_t missing = static_cast<uint8_t>(choice & ~impl->choice);
  if ((missing & kChoicePolled) &&
      IsState(cls.Connection(CONNECTION_O::kPollInstance), CONNECTION_O::TIMED_OUT))
    missing &= static_cast<uint8_t>(~kChoicePolled);
  if ((missing & kChoiceCosSuppressed) &&
      IsState(cls.Connection(CONNECTION_O::kCosInstance), CONNECTION_O::TIMED_OUT))
    missing &= static_cast<uint8_t>(~kChoiceCosSuppressed);
  if (missing) return dn::kAlreadyInState;
  *additional = dn::kNoAdditional;
  if (choice & kChoiceExplicit)
    if (CONNECTION_O* c = cls.Connection(CONNECTION_O::kExplicitInstance)) c->Delete();
  if (choice & kChoicePolled) DeleteSetConnection(CONNECTION_O::kPollInstance);
  if (choice & kChoiceCos) DeleteSetConnection(CONNECTION_O::kCosInstance);
  impl->choice &= static_cast<uint8_t>(~choice);
  update_allocation_information();
  return dn::kSuccess;
}
